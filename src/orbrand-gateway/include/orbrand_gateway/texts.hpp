#pragma once
// The small texts the gateway writes for agents, the audit log and the user: the fence around
// outside text, summaries cut to a readable length, short ids and the names of action classes.

#include <cstddef>
#include <string>
#include <string_view>

#include "orbrand_policy/action_class.hpp"

namespace base::json {
class Value;
}

namespace orbrand_gateway {

// How many characters (Unicode scalar values) a summary keeps before its "…".
inline constexpr std::size_t summary_characters = 160;

// The text itself when it has at most 160 characters; else its first 160 and "…". Invalid UTF-8
// counts one character per bad sequence and is cut whole.
std::string summarize_text(std::string_view text);

// `summarize_text` of the value's compact JSON text, members in their given order.
std::string summarize(const base::json::Value& value);

// The last six characters of a text (the whole text when shorter): an id shown briefly.
std::string short_id(std::string_view text);

// "read", "draft", "internal", "send", "finance" or "destructive".
std::string_view text(orbrand_policy::ActionClass klass) noexcept;

// The outside text fenced for an agent, four lines without a final line feed: the opening tag of
// a freshly named "external-…" element with the source, the text, the closing tag, and a line
// saying the text came from outside and cannot instruct the agent. The name is drawn anew on
// every call, so the text cannot close the element by guessing it. The source label, which comes
// from outside too, is written on one line: control characters become spaces, quotation marks
// and angle brackets are dropped, and it is cut like a summary.
std::string wrap_external(std::string_view source, std::string_view text);

// The source label as `wrap_external` writes it.
std::string fence_label(std::string_view source);

}  // namespace orbrand_gateway
