/*
 * Parses the JSON that tests feed in and turns what comes out into strings they can compare. A
 * single event gets its line from describe_old, which picks the wording by the event's type;
 * describe hands that line and the event to provider_test::record_pair and returns its result. The
 * vector forms of describe and dump apply the single form to the elements in order. Expected
 * strings in the tests depend on this wording, so a change to a line here has to be made there
 * too.
 */
#pragma once
// Shared by the Agent Client Protocol tests: JSON from text, and events written as one line of
// text each, so that a whole sequence compares in one table row.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "event_lines.hpp"

#include "base/json_nlohmann.hpp"
#include "acp_state.hpp"

namespace acp_test {

using tavik_provider::acp::Json;
using tavik_provider::events::ProviderEvent;

// Throws on text that isn't JSON, so a slip in a test's literal fails that test. Json keeps
// members in the order they were written, which the tests rely on when they compare dumped frames
// as text.
inline Json json(std::string_view text) { return Json::parse(text); }

inline std::string dump(const base::json::Value& value) { return value.dump(); }

// The dash sets a missing text apart from an empty one, as in "SessionStarted s model=-".
inline std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "-"; }

// One line per event; the duration of TurnEnded is left out (it is a measured time).
inline std::string describe_old(const ProviderEvent& event) {
  using E = ProviderEvent;
  // The lambda is compiled once for each event type. if constexpr discards the branches of other
  // types, which would not compile because they use fields this type lacks.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionStarted>) {
          return "SessionStarted " + e.session_id + " model=" + optional_text(e.model);
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          return "TextDelta " + e.text;
        } else if constexpr (std::is_same_v<T, E::ThinkingDelta>) {
          return "ThinkingDelta " + e.text;
        } else if constexpr (std::is_same_v<T, E::Message>) {
          return "Message " + e.text + (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          return "Thinking " + e.text;
        } else if constexpr (std::is_same_v<T, E::ToolUse>) {
          return "ToolUse " + e.id + " " + e.name + " " + dump(e.input) +
                 (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
        } else if constexpr (std::is_same_v<T, E::ToolOutputDelta>) {
          return "ToolOutputDelta " + e.tool_use_id + " " + e.output;
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          return "ToolResult " + e.tool_use_id + " " + e.text + (e.is_error ? " error" : "");
        } else if constexpr (std::is_same_v<T, E::Permission>) {
          const auto& r = e.request;
          return "Permission " + r.request_id + " " + r.tool_name + " " + optional_text(r.tool_use_id) + " " +
                 optional_text(r.description) + " " + dump(r.input) + " " + dump(r.permission_suggestions);
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          // Cost and context counts appear only when set; the four token counts always do, as
          // input/output/cache read/cache write. The cost is written as a JSON number, so 2 shows
          // as "2.0": "Usage cost=2.0 used=1 0/0/0/0".
          std::string out = "Usage";
          if (e.cost_usd) out += " cost=" + base::json::Value(*e.cost_usd).dump();
          if (e.context_tokens) out += " used=" + std::to_string(*e.context_tokens);
          if (e.context_window) out += " size=" + std::to_string(*e.context_window);
          return out + " " + std::to_string(e.input_tokens) + "/" + std::to_string(e.output_tokens) + "/" +
                 std::to_string(e.cache_read_tokens) + "/" + std::to_string(e.cache_write_tokens);
        } else if constexpr (std::is_same_v<T, E::TurnEnded>) {
          // Says that a cost is set, not how much it is.
          return "TurnEnded " + optional_text(e.error) + (e.is_error ? " error" : "") +
                 (e.cost_usd ? " cost" : "");
        } else if constexpr (std::is_same_v<T, E::Commands>) {
          // Empty parts leave their bars standing, as in "Commands review|Review|"; an empty list
          // gives just "Commands".
          std::string out = "Commands";
          for (const auto& c : e.commands) out += " " + c.name + "|" + c.description + "|" + c.argument_hint;
          return out;
        } else if constexpr (std::is_same_v<T, E::Models>) {
          std::string out = "Models";
          for (const auto& m : e.models) out += " " + m.value + "=" + m.display_name;
          return out;
        } else if constexpr (std::is_same_v<T, E::Warning>) {
          return "Warning " + e.text;
        } else if constexpr (std::is_same_v<T, E::Exited>) {
          return "Exited " + optional_text(e.text);
        } else {
          // An event type without a branch above still compiles and shows up as this text in the
          // comparison.
          return "unexpected event";
        }
      },
      event.variant());
}

inline std::string describe(const ProviderEvent& event) { return provider_test::record_pair(describe_old(event), event, provider_test::Durations::measured); }

inline std::vector<std::string> describe(const std::vector<ProviderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline std::vector<std::string> dump(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.dump());
  return out;
}

}  // namespace acp_test
