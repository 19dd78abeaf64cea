#pragma once
// What a working bot is doing, in one line: tool names and tool-call inputs turned into short
// texts, the items of the run going on, and the line the sidebar and the thread's last row show.
// Nothing here draws; the texts come from the catalogues in the language given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/instant.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/bot.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace base::json {
class Value;
}

namespace orbrand::view {

struct Thread;

// A tool's own name, without the prefix under which the gateway's tools reach the agents
// ("mcp__orbrand__gmail_send" -> "gmail_send").
std::string_view own_name(std::string_view name);

// The mail service a tool belongs to, by the connector id before its name's first underscore
// ("gmail_send" -> "Gmail").
std::optional<std::string> service_of(std::string_view name);

// The one argument of a tool call worth showing, on one line and at most 45 characters; nothing
// when the input is not an object or the tool's rule finds nothing.
std::optional<std::string> key_argument(std::string_view name, const base::json::Value& input);

// The present-tense label of a tool being run ("Reading an email (Gmail)").
std::string tool_now(orbrand_i18n::Lang lang, std::string_view name);

// The past-tense label of a tool call ("Looked through the inbox (Gmail)"); a tool without a
// label is named as it is.
std::string tool_label(orbrand_i18n::Lang lang, std::string_view name);

// The name of the icon a tool call is drawn with ("mail", "send", … "wrench").
std::string_view tool_icon(std::string_view name);

// The items of the run going on: a tail of the thread's items (oldest first), possibly empty.
std::span<const tavik_core::model::TranscriptItem> run_items(
    std::span<const tavik_core::model::TranscriptItem> items, const orbrand_ipc::Bot& bot);

// A run's length as the lists show it: "0:05", "59:59", "1:01:01"; a negative one is "0:00".
std::string elapsed_text(std::int64_t seconds);

struct ActivityLine {
  std::string text;         // what the bot does now
  std::uint64_t steps = 0;  // tool calls in the run
  std::int64_t elapsed = 0;  // whole seconds since the run started; 0 without a start

  friend bool operator==(const ActivityLine&, const ActivityLine&) = default;
};

// The line of a running bot (nothing for any other status), given its thread (null when the view
// holds none) and the time now.
std::optional<ActivityLine> activity_line(const orbrand_ipc::Bot& bot, const Thread* thread, base::Instant now,
                                          orbrand_i18n::Lang lang);

// "1 step" / "3 steps", " · " and the elapsed time: the activity box's right-hand text.
std::string activity_counts(const ActivityLine& line, orbrand_i18n::Lang lang);

}  // namespace orbrand::view
