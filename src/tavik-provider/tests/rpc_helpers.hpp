/*
 * Turns provider events into single lines of text and collects them from a live channel, so that a
 * test can compare a run with a list of strings. A test typically waits with events_until, which
 * gathers events until a predicate accepts one, and then passes the list to describe or picks out
 * one kind with all_of. Recorded scenarios are read from fixture files under the source folder.
 * The waiting and reading helpers report trouble as non-fatal test failures and still return what
 * they have, so callers must cope with a short or empty list.
 */
#pragma once
// Shared by the RPC dialect's tests: one line of text per event, so that expected event lists
// read as tables; the recorded pi lines; the scripted `tavik` stand-in; waiting for events.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_lines.hpp"

#include "base/json_value.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/events.hpp"
#include "testing/support.hpp"

namespace rpc_test {

using namespace std::chrono_literals;
using tavik_provider::events::ProviderEvent;

// Dumping the text as a JSON string escapes line breaks and quotes, which keeps an event on one
// line and makes an empty text visible as "".
inline std::string quoted(const std::string& text) { return base::json::Value(text).dump(); }

// An absent value prints as a bare dash. A string holding a dash prints with quotes around it, so
// the two cannot be confused.
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return quoted(*value);
  } else {
    return base::json::Value(*value).dump();
  }
}

inline std::string kind_name(tavik_agent_types::QuestionKind kind) {
  switch (kind) {
    case tavik_agent_types::QuestionKind::Choice: return "choice";
    case tavik_agent_types::QuestionKind::Confirm: return "confirm";
    case tavik_agent_types::QuestionKind::Text: return "text";
  }
  // The switch has no default; a value that matches none of its cases ends up here.
  return "?";
}

// One line per event. A turn's duration varies from run to run, so only its presence shows.
inline std::string describe_old(const ProviderEvent& event) {
  using E = ProviderEvent;
  // The branches use `if constexpr` because each reads members that other event types lack; with a
  // plain `if`, the lambda would not compile for them.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionStarted>) {
          return "SessionStarted " + quoted(e.session_id) + " model=" + optional_text(e.model);
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          return "TextDelta " + quoted(e.text);
        } else if constexpr (std::is_same_v<T, E::ThinkingDelta>) {
          return "ThinkingDelta " + quoted(e.text);
        } else if constexpr (std::is_same_v<T, E::Message>) {
          return "Message " + quoted(e.text) + (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          return "Thinking " + quoted(e.text);
        } else if constexpr (std::is_same_v<T, E::ToolUse>) {
          return "ToolUse " + e.id + " " + e.name + " " + e.input.dump() +
                 (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::ToolOutputDelta>) {
          return "ToolOutputDelta " + e.tool_use_id + " " + quoted(e.output);
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          return "ToolResult " + e.tool_use_id + " " + quoted(e.text) + (e.is_error ? " error" : "");
        } else if constexpr (std::is_same_v<T, E::Permission>) {
          // Only the request id is shown, so a test that cares about the rest of the request must
          // look at the event itself.
          return "Permission " + e.request.request_id;
        } else if constexpr (std::is_same_v<T, E::Question>) {
          std::string out = "Question " + kind_name(e.request.kind) + " " + e.request.request_id + " " +
                            quoted(e.request.title);
          // Each question adds one bracketed group. A multi-select question with two options reads
          // ["Which?" header="H" options="A":"x","B":"" prefill="" multi].
          for (const auto& q : e.request.questions) {
            out += " [" + quoted(q.question) + " header=" + quoted(q.header) + " options=";
            for (std::size_t i = 0; i < q.options.size(); ++i)
              out += (i ? "," : "") + quoted(q.options[i].label) + ":" + quoted(q.options[i].description);
            out += " prefill=" + quoted(q.prefill) + (q.multiline ? " multiline" : "") +
                   (q.multi_select ? " multi" : "") + "]";
          }
          return out;
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          // Cost, context and window may be absent and then print as a dash; the four token counts
          // are plain numbers and are always printed.
          return "Usage cost=" + optional_text(e.cost_usd) + " context=" + optional_text(e.context_tokens) +
                 " window=" + optional_text(e.context_window) + " in=" + std::to_string(e.input_tokens) +
                 " out=" + std::to_string(e.output_tokens) + " cache_read=" + std::to_string(e.cache_read_tokens) +
                 " cache_write=" + std::to_string(e.cache_write_tokens);
        } else if constexpr (std::is_same_v<T, E::TurnEnded>) {
          // The error text and the failed mark come from separate fields, so either can appear
          // without the other. The first literal is wrapped in std::string because two character
          // pointers cannot be added.
          return std::string("TurnEnded ") + (e.duration_ms ? "timed" : "untimed") +
                 " cost=" + optional_text(e.cost_usd) + " error=" + optional_text(e.error) +
                 (e.is_error ? " failed" : "");
        } else if constexpr (std::is_same_v<T, E::Commands>) {
          // The argument hint is appended unquoted and left out when empty: a command may read
          // plan:"Make a plan":goal, or end after its description.
          std::string out = "Commands";
          for (const auto& c : e.commands)
            out += " " + c.name + ":" + quoted(c.description) + (c.argument_hint.empty() ? "" : ":" + c.argument_hint);
          return out;
        } else if constexpr (std::is_same_v<T, E::Agents>) {
          // The line carries the number of agents, so a change in their names or order does not
          // show.
          return "Agents " + std::to_string(e.agents.size());
        } else if constexpr (std::is_same_v<T, E::Models>) {
          std::string out = "Models";
          for (const auto& m : e.models) out += " " + quoted(m.value) + ":" + quoted(m.display_name);
          return out;
        } else if constexpr (std::is_same_v<T, E::Queue>) {
          std::string out = "Queue";
          for (const auto& m : e.messages) out += " " + quoted(m);
          return out;
        } else if constexpr (std::is_same_v<T, E::Compacting>) {
          return std::string("Compacting ") + (e.active ? "on" : "off");
        } else if constexpr (std::is_same_v<T, E::Retrying>) {
          return "Retrying " + quoted(e.message) + " " + std::to_string(e.attempt) + "/" +
                 std::to_string(e.max_attempts);
        } else if constexpr (std::is_same_v<T, E::RateLimited>) {
          return "RateLimited " + optional_text(e.resets_at);
        } else if constexpr (std::is_same_v<T, E::Notice>) {
          return "Notice " + quoted(e.text) + (e.is_error ? " error" : "");
        } else if constexpr (std::is_same_v<T, E::Warning>) {
          return "Warning " + quoted(e.text);
        } else {
          // This last branch takes whatever type was not matched above. A new event type needs its
          // own branch before it, or it will be reported as Exited or fail to compile for want of
          // a fitting `text`.
          return "Exited " + optional_text(e.text);
        }
      },
      event.variant());
}

// Tests see what record_pair returns for the line and the event, and the list overload below also
// goes through here, so both forms give the same text.
inline std::string describe(const ProviderEvent& event) { return provider_test::record_pair(describe_old(event), event, provider_test::Durations::measured); }

inline std::vector<std::string> describe(const std::vector<ProviderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline std::filesystem::path source_path(const std::string& relative) {
  return testing_support::source_dir() / relative;
}

inline std::filesystem::path stand_in() {
  return source_path("src/tavik-provider/tests/fixtures/tavik_stand_in.py");
}

// The name must include its extension; recorded_lines adds `.jsonl` to a scenario itself.
inline std::filesystem::path pi_fixture(const std::string& name) {
  return source_path("src/tavik-provider/tests/fixtures/pi/" + name);
}

// The recorded lines of one pi scenario, as written.
inline std::vector<std::string> recorded_lines(const std::string& scenario) {
  std::ifstream in(pi_fixture(scenario + ".jsonl"));
  // An ASSERT cannot be used in a function that returns a value. After a missing file the loop
  // reads nothing and the caller gets an empty list.
  EXPECT_TRUE(in) << "missing fixture " << scenario;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Events until one meets `last` (kept), failing the test when none does in time.
inline std::vector<ProviderEvent> events_until(tavik_provider::EventReceiver& events,
                                               const std::function<bool(const ProviderEvent&)>& last,
                                               std::chrono::milliseconds limit = 120s) {
  std::vector<ProviderEvent> out;
  // One deadline covers the whole wait, so a steady stream of unwanted events cannot extend it.
  // The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The cast drops fractions, so less than a millisecond left counts as zero and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On a timeout the events gathered so far are returned, so the last one need not be the
    // awaited one and the list may be empty.
    if (left.count() <= 0 || !events.wait_for(left)) {
      ADD_FAILURE() << "the awaited event did not come within " << limit.count() << " ms; got:\n"
                    << ::testing::PrintToString(describe(out));
      return out;
    }
    auto event = events.try_receive();
    if (!event) {
      // Closure is looked at only after a receive has come back empty, so events still queued are
      // handed over before the channel is reported as closed.
      if (events.is_closed()) {
        ADD_FAILURE() << "the channel closed before the awaited event; got:\n"
                      << ::testing::PrintToString(describe(out));
        return out;
      }
      // A wake-up with neither an event nor a closed channel goes round again with the remaining
      // time recomputed.
      continue;
    }
    out.push_back(std::move(*event));
    // The predicate is given the stored element because `event` has been moved from by now.
    if (last(out.back())) return out;
  }
}

// An instance such as is<ProviderEvent::TurnEnded> has the signature events_until expects and can
// be passed as its predicate.
template <class T>
bool is(const ProviderEvent& event) {
  return std::holds_alternative<T>(event.variant());
}

// The matches are copied in their original order, so they outlive the list they came from; no
// match gives an empty vector.
template <class T>
std::vector<T> all_of(const std::vector<ProviderEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<T>(&e.variant())) out.push_back(*x);
  return out;
}

}  // namespace rpc_test
