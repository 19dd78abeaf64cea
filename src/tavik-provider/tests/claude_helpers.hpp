/*
 * Turns provider events into comparable text and loads recorded program output for the tests to
 * replay. describe_old picks a format by the event's type, using the small formatters for optional
 * values and long texts; describe hands that text and the event to provider_test::record_pair and
 * returns its result, for one event or for a list in order. fixture_lines is independent of this
 * and supplies the input side. Nothing here keeps state of its own, and the functions are inline
 * or templates so that several test programs' sources can include them.
 */
#pragma once
// Shared by the Claude Code tests: one line of text per event, so that expected event lists read
// as tables, and the recorded output lines of the real program.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_lines.hpp"

#include "tavik_provider/events.hpp"
#include "testing/support.hpp"

namespace claude_test {

using tavik_provider::events::ProviderEvent;

// Absent reads "-", while a present but empty text reads as nothing, so the two stay apart in a
// table.
inline std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "-"; }

// Floating-point values go through %g, which drops trailing zeros and keeps six significant
// digits: 0.25 reads "0.25" where std::to_string would give "0.250000". Integers are printed in
// full.
template <class T>
std::string optional_number(const std::optional<T>& number) {
  if (!number) return "-";
  if constexpr (std::is_floating_point_v<T>) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", *number);
    return buffer;
  } else {
    return std::to_string(*number);
  }
}

// Long texts (a sub-agent's hand-back) are cut: the table shows which text, not all of it.
inline std::string quoted(const std::string& text, std::size_t limit = 48) {
  // The limit counts bytes, without the quotes and dots: 48 bytes appear whole, 49 are cut to 48
  // plus "...". A cut can fall inside a multi-byte UTF-8 character, and a difference behind it
  // does not show.
  if (text.size() <= limit) return "'" + text + "'";
  return "'" + text.substr(0, limit) + "...'";
}

inline std::string describe_old(const ProviderEvent& event) {
  // The branches must be `if constexpr`, because each one names members that the other event types
  // lack. The last `else` stands for Exited; a new event type needs its own branch before it, or
  // it fails to compile there, or reads as "Exited" if it happens to have a fitting `text`.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProviderEvent::SessionStarted>) {
          return "SessionStarted " + e.session_id + " model=" + optional_text(e.model);
        } else if constexpr (std::is_same_v<E, ProviderEvent::TextDelta>) {
          return "TextDelta " + quoted(e.text);
        } else if constexpr (std::is_same_v<E, ProviderEvent::ThinkingDelta>) {
          return "ThinkingDelta " + quoted(e.text);
        } else if constexpr (std::is_same_v<E, ProviderEvent::Message>) {
          return "Message " + quoted(e.text) + " parent=" + optional_text(e.parent_tool_use_id);
        } else if constexpr (std::is_same_v<E, ProviderEvent::Thinking>) {
          return "Thinking " + quoted(e.text);
        } else if constexpr (std::is_same_v<E, ProviderEvent::ToolUse>) {
          return "ToolUse " + e.id + " " + e.name + " parent=" + optional_text(e.parent_tool_use_id) + " " +
                 e.input.dump();
        } else if constexpr (std::is_same_v<E, ProviderEvent::ToolOutputDelta>) {
          return "ToolOutputDelta " + e.tool_use_id + " " + quoted(e.output);
        } else if constexpr (std::is_same_v<E, ProviderEvent::ToolResult>) {
          return "ToolResult " + e.tool_use_id + (e.is_error ? " error " : " ") + quoted(e.text);
        } else if constexpr (std::is_same_v<E, ProviderEvent::Permission>) {
          // The input is shown whole, but the suggestions are cut at 24 bytes, enough to tell
          // their kind of JSON and its beginning.
          const auto& r = e.request;
          return "Permission " + r.request_id + " " + r.tool_name + " use=" + optional_text(r.tool_use_id) +
                 " description=" + optional_text(r.description) + " " + r.input.dump() + " " +
                 quoted(r.permission_suggestions.dump(), 24);
        } else if constexpr (std::is_same_v<E, ProviderEvent::Question>) {
          std::string out = "Question " + e.request.request_id;
          for (const auto& q : e.request.questions) out += " " + quoted(q.question);
          return out;
        } else if constexpr (std::is_same_v<E, ProviderEvent::Usage>) {
          // Cost, context and window can be absent and then read "-"; the four token counts are
          // plain numbers and read 0.
          return "Usage cost=" + optional_number(e.cost_usd) + " context=" + optional_number(e.context_tokens) +
                 " window=" + optional_number(e.context_window) + " in=" + std::to_string(e.input_tokens) +
                 " out=" + std::to_string(e.output_tokens) + " read=" + std::to_string(e.cache_read_tokens) +
                 " write=" + std::to_string(e.cache_write_tokens);
        } else if constexpr (std::is_same_v<E, ProviderEvent::TurnEnded>) {
          // "failed" comes from is_error alone, so a failed turn without an error text reads
          // "error=- failed".
          return "TurnEnded ms=" + optional_number(e.duration_ms) + " cost=" + optional_number(e.cost_usd) +
                 " error=" + optional_text(e.error) + (e.is_error ? " failed" : "");
        } else if constexpr (std::is_same_v<E, ProviderEvent::Commands>) {
          // Gives the count and the first command as name|description|hint. Differences in later
          // commands show up only as a changed count.
          std::string out = "Commands " + std::to_string(e.commands.size());
          if (!e.commands.empty())
            out += " first=" + e.commands[0].name + "|" + quoted(e.commands[0].description, 24) + "|" +
                   e.commands[0].argument_hint;
          return out;
        } else if constexpr (std::is_same_v<E, ProviderEvent::Agents>) {
          // Marks that an agent has an argument hint without showing its text.
          std::string out = "Agents";
          for (const auto& a : e.agents) out += " " + a.name + (a.argument_hint.empty() ? "" : "+hint");
          return out;
        } else if constexpr (std::is_same_v<E, ProviderEvent::Models>) {
          std::string out = "Models";
          // An option with an empty value, such as the default one, reads " =Default".
          for (const auto& m : e.models) out += " " + m.value + "=" + m.display_name;
          return out;
        } else if constexpr (std::is_same_v<E, ProviderEvent::Queue>) {
          return "Queue " + std::to_string(e.messages.size());
        } else if constexpr (std::is_same_v<E, ProviderEvent::Compacting>) {
          return std::string("Compacting ") + (e.active ? "on" : "off");
        } else if constexpr (std::is_same_v<E, ProviderEvent::Retrying>) {
          return "Retrying " + e.message;
        } else if constexpr (std::is_same_v<E, ProviderEvent::RateLimited>) {
          return "RateLimited at=" + optional_number(e.resets_at);
        } else if constexpr (std::is_same_v<E, ProviderEvent::Notice>) {
          return "Notice " + e.text;
        } else if constexpr (std::is_same_v<E, ProviderEvent::Warning>) {
          return "Warning " + e.text;
        } else {
          return "Exited " + optional_text(e.text);
        }
      },
      event.variant());
}

// The entry point for tests; the text they compare is what record_pair returns, not describe_old's
// own.
inline std::string describe(const ProviderEvent& event) { return provider_test::record_pair(describe_old(event), event, provider_test::Durations::shown); }

inline std::vector<std::string> describe(const std::vector<ProviderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// The lines of one recorded fixture (src/tavik-provider/tests/fixtures/claude/{name}.jsonl).
inline std::vector<std::string> fixture_lines(const std::string& name) {
  const std::string path =
      (testing_support::source_dir() / "src/tavik-provider/tests/fixtures/claude" / (name + ".jsonl")).string();
  std::ifstream in(path);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. With
  // a missing fixture the loop reads nothing and the caller gets an empty list beside the failure.
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace claude_test
