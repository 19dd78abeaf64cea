// Events as one-line texts for the tests of every dialect.

#include "event_lines.hpp"

#include <type_traits>
#include <variant>

#include "base/json_value.hpp"

namespace provider_test {
namespace {

using tavik_provider::events::ProviderEvent;

// JSON quoting keeps line breaks and quotes inside a value escaped, so an event stays on one line.
std::string text(const std::string& value) { return base::json::Value(value).dump(); }
// Goes through the JSON writer because std::to_string prints a fixed six decimals and would show a
// cost of 0.0000004 as 0.000000.
std::string number(double value) { return base::json::Value(value).dump(); }

// The leading space belongs to the member, so an absent value adds nothing at all and callers can
// simply concatenate. Name model with value m1 gives model="m1" after one space.
std::string optional_member(std::string_view name, const std::optional<std::string>& value) {
  return value ? " " + std::string(name) + "=" + text(*value) : std::string();
}

// Leaves out only an absent count; a count of zero is present and prints as, for example,
// context=0.
template <class I>
std::string optional_count(std::string_view name, const std::optional<I>& value) {
  return value ? " " + std::string(name) + "=" + std::to_string(*value) : std::string();
}

// With no default label, a compiler that warns about unhandled enumerators can point here when a
// kind is added. A value outside the three cases prints as a question mark.
std::string question_kind(tavik_agent_types::QuestionKind kind) {
  switch (kind) {
    case tavik_agent_types::QuestionKind::Choice: return "choice";
    case tavik_agent_types::QuestionKind::Confirm: return "confirm";
    case tavik_agent_types::QuestionKind::Text: return "text";
  }
  return "?";
}

// Shared by the Commands and Agents events. A command named build with description "Make" and hint
// "target" gives Commands build:"Make":"target"; an empty hint drops the last part, and an empty
// list leaves the bare kind.
std::string commands(std::string_view kind, const std::vector<tavik_provider::events::SlashCommand>& list) {
  std::string out(kind);
  for (const auto& c : list) {
    out += " " + c.name + ":" + text(c.description);
    if (!c.argument_hint.empty()) out += ":" + text(c.argument_hint);
  }
  return out;
}

}  // namespace

// The length is 5 for the prefix plus 32 lowercase hex digits. codex_test has its own copy of this
// test, and the two must agree for both describe functions to mask the same ids.
bool is_plan_id(const std::string& id) {
  if (!id.starts_with("plan-") || id.size() != 5 + 32) return false;
  for (const char c : id.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The generic lambda is compiled once per event kind. if constexpr discards the branches for other
// kinds, which is necessary because they name members that this kind may not have.
std::string describe(const ProviderEvent& event, Durations durations) {
  using E = ProviderEvent;
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionStarted>) {
          return "SessionStarted " + e.session_id + optional_member("model", e.model);
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          return "TextDelta " + text(e.text);
        } else if constexpr (std::is_same_v<T, E::ThinkingDelta>) {
          return "ThinkingDelta " + text(e.text);
        } else if constexpr (std::is_same_v<T, E::Message>) {
          return "Message " + text(e.text) + (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          return "Thinking " + text(e.text);
        } else if constexpr (std::is_same_v<T, E::ToolUse>) {
          // A plan id is random, so it is replaced by a fixed text that tests can compare. The
          // parent, when there is one, comes after the input.
          return "ToolUse " + (is_plan_id(e.id) ? std::string("plan-<uuid>") : e.id) + " " + e.name + " " +
                 e.input.dump() + (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::ToolOutputDelta>) {
          return "ToolOutputDelta " + e.tool_use_id + " " + text(e.output);
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          return "ToolResult " + e.tool_use_id + " " + text(e.text) + (e.is_error ? " error" : "");
        } else if constexpr (std::is_same_v<T, E::Permission>) {
          const auto& r = e.request;
          // An absent tool use or description leaves no trace in the line, unlike Describer in
          // codex_test, which writes none for both.
          return "Permission " + r.request_id + " " + r.tool_name + (r.tool_use_id ? " use=" + *r.tool_use_id : "") +
                 optional_member("description", r.description) + " " + r.input.dump() +
                 (r.permission_suggestions.is_null() ? "" : " suggestions=" + r.permission_suggestions.dump());
        } else if constexpr (std::is_same_v<T, E::Question>) {
          const auto& r = e.request;
          // Builds the line in steps: id, kind and title first, then one bracket per question with
          // its options before the prefill and the flags. A question without options still gets
          // its bracket.
          std::string out = "Question " + r.request_id + " " + question_kind(r.kind) + " title=" + text(r.title);
          for (const auto& q : r.questions) {
            out += " [" + text(q.question) + " header=" + text(q.header);
            for (const auto& o : q.options) out += " " + text(o.label) + ":" + text(o.description);
            if (!q.prefill.empty()) out += " prefill=" + text(q.prefill);
            if (q.multiline) out += " multiline";
            if (q.multi_select) out += " multi";
            out += "]";
          }
          return out;
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          return "Usage in=" + std::to_string(e.input_tokens) + " out=" + std::to_string(e.output_tokens) +
                 " cache_read=" + std::to_string(e.cache_read_tokens) +
                 " cache_write=" + std::to_string(e.cache_write_tokens) + optional_count("context", e.context_tokens) +
                 optional_count("window", e.context_window) + (e.cost_usd ? " cost=" + number(*e.cost_usd) : "");
        } else if constexpr (std::is_same_v<T, E::TurnEnded>) {
          std::string out = "TurnEnded";
          // When durations are not shown, the word timed still records that one was present,
          // without a number that changes between runs: 1520 gives duration=1520 or just timed.
          if (e.duration_ms) out += durations == Durations::shown ? " duration=" + std::to_string(*e.duration_ms) : " timed";
          if (e.cost_usd) out += " cost=" + number(*e.cost_usd);
          out += optional_member("error", e.error);
          if (e.is_error) out += " failed";
          return out;
        } else if constexpr (std::is_same_v<T, E::Commands>) {
          return commands("Commands", e.commands);
        } else if constexpr (std::is_same_v<T, E::Agents>) {
          return commands("Agents", e.agents);
        } else if constexpr (std::is_same_v<T, E::Models>) {
          std::string out = "Models";
          for (const auto& m : e.models) out += " " + text(m.value) + ":" + text(m.display_name);
          return out;
        } else if constexpr (std::is_same_v<T, E::Queue>) {
          std::string out = "Queue";
          for (const auto& m : e.messages) out += " " + text(m);
          return out;
        } else if constexpr (std::is_same_v<T, E::Compacting>) {
          return std::string("Compacting ") + (e.active ? "on" : "off");
        } else if constexpr (std::is_same_v<T, E::Retrying>) {
          return "Retrying " + text(e.message) + " " + std::to_string(e.attempt) + "/" + std::to_string(e.max_attempts);
        } else if constexpr (std::is_same_v<T, E::RateLimited>) {
          return "RateLimited" + optional_count("resets_at", e.resets_at);
        } else if constexpr (std::is_same_v<T, E::Notice>) {
          return "Notice " + text(e.text) + (e.is_error ? " error" : "");
        } else if constexpr (std::is_same_v<T, E::Warning>) {
          return "Warning " + text(e.text);
        } else {
          // The condition depends on T, so it is evaluated only for a kind that reached this last
          // branch. A new event kind without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, E::Exited>, "every event kind has a line");
          return "Exited" + (e.text ? " " + text(*e.text) : std::string());
        }
      },
      event.variant());
}

std::vector<std::string> describe(const std::vector<ProviderEvent>& events, Durations durations) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(describe(e, durations));
  return out;
}

}  // namespace provider_test

// TEMPORARY
#include <cstdlib>
#include <fstream>
#include <mutex>
namespace provider_test {
// Returns the given line unchanged in all cases. With ORBRAND_DESCRIBE_MAP set, it also appends
// that line and this file's describe text for the same event to the named file.
std::string record_pair(std::string old_line, const tavik_provider::events::ProviderEvent& event, Durations durations) {
  static std::mutex m;
  if (const char* file = std::getenv("ORBRAND_DESCRIBE_MAP")) {
    // Keeps threads of this process from mixing their lines. The stream is declared after the lock
    // and so is destroyed first, which writes out its buffer while the lock is still held.
    std::lock_guard lock(m);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    // Both columns are quoted once more as JSON, so a tab inside a text is escaped and the raw tab
    // can only be the separator. Message "hi" is written as "Message \"hi\"".
    out << base::json::Value(old_line).dump() << "\t" << base::json::Value(describe(event, durations)).dump() << "\n";
  }
  return old_line;
}
}  // namespace provider_test
