// The activity line of a working bot and the tool texts it is made of.

#include "orbrand_app/activity.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/json_nlohmann.hpp"
#include "base/letters.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::view {
namespace {

using namespace std::string_view_literals;
namespace model = tavik_core::model;

// The gateway's tools reach the agents under this prefix.
constexpr std::string_view gateway_prefix = "mcp__orbrand__";
// An argument longer than this many characters is cut.
constexpr std::size_t argument_limit = 45;

// The trimmed text of a member that is a string with something besides white space.
std::optional<std::string> non_blank(const nlohmann::ordered_json& object, std::string_view member) {
  // A missing member, one of another type and a blank string all give nullopt, so callers can
  // simply try their next choice.
  const auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A search text wins over the dates. Otherwise the range is shown with its open side left empty:
// "1 May – 8 May", "1 May –" or "– 8 May".
std::optional<std::string> inbox_argument(const nlohmann::ordered_json& input) {
  if (auto query = non_blank(input, "query")) return query;
  auto since = non_blank(input, "since");
  auto before = non_blank(input, "before");
  if (since && before) return *since + " – " + *before;
  if (since) return *since + " –";
  if (before) return "– " + *before;
  return std::nullopt;
}

// Accepts one string or a list of them.
std::optional<std::string> recipients(const nlohmann::ordered_json& input) {
  const auto to = input.find("to");
  if (to == input.end()) return std::nullopt;
  if (to->is_string()) return to->get<std::string>();
  if (!to->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& entry : *to) {
    // Entries that are not strings are skipped, and `first` changes after a string has been added,
    // so ["a", 7, "b"] gives "a, b" with no stray comma.
    if (!entry.is_string()) continue;
    if (!first) joined += ", ";
    joined += entry.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// Picks the one argument worth showing. `name` must already be without the gateway prefix, or the
// currency_rate comparison would miss. The inbox, send and draft tools return their own answer
// even when it is nothing, and do not go on to the general list of members.
std::optional<std::string> chosen_argument(std::string_view name, const nlohmann::ordered_json& input) {
  if (name.ends_with("_list_inbox")) return inbox_argument(input);
  if (name.ends_with("_send") || name.ends_with("_create_draft")) return recipients(input);
  if (name == "currency_rate") {
    auto currency = non_blank(input, "currency");
    if (!currency) return std::nullopt;
    auto upper = base::utf8::upper_case(*currency);
    // If upper-casing fails, the trimmed text is shown as it was given.
    return upper.ok() ? std::move(upper).value() : std::move(*currency);
  }
  // The order is the priority: an input with both a title and a url shows the title.
  for (const std::string_view member : {"save_as"sv, "name"sv, "title"sv, "url"sv, "label"sv, "query"sv}) {
    if (auto value = non_blank(input, member)) return value;
  }
  return std::nullopt;
}

// One line, at most `argument_limit` characters: longer ones keep one less and end in "…".
std::string one_line(std::string text) {
  // Replacing single bytes is sound in UTF-8, where a byte below 0x80 is not part of a longer
  // character. A "\r\n" becomes two spaces.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::size_t characters = 0;
  std::size_t cut = text.size();  // where the first argument_limit - 1 characters end
  for (std::size_t at = 0; at < text.size();) {
    // Reached with 44 characters counted, so `cut` is the byte where the 45th begins. A text of 45
    // characters is returned whole; one of 46 keeps 44 and gets the ellipsis, which makes 45
    // again.
    if (characters == argument_limit - 1) cut = at;
    // Called to move `at` past one character. A bad sequence moves it too and counts as one, so
    // the loop ends on any input.
    base::utf8::decode(text, at);
    ++characters;
  }
  if (characters <= argument_limit) return text;
  text.resize(cut);
  text += "…";
  return text;
}

// The catalogue key a table gives a name; empty when the table has none.
template <std::size_t N>
std::string_view key_in(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                        std::string_view name) {
  for (const auto& [entry, key] : table) {
    if (entry == name) return key;
  }
  return {};
}

// Takes the verb after the connector, such as "list_inbox". A verb without an entry falls back to
// the general text, so the result is not empty, unlike that of past_key, where empty tells
// tool_label to show the tool's name.
std::string_view present_key(std::string_view verb) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> keys{{
      {"save", "app.tools.now.save"},
      {"send", "app.tools.now.send"},
      {"rate", "app.tools.now.rate"},
      {"update", "app.tools.now.remember"},
      {"remember", "app.tools.now.remember"},
      {"archive", "app.tools.now.archive"},
      {"list_inbox", "app.tools.now.list_inbox"},
      {"read_message", "app.tools.now.read_message"},
      {"create_draft", "app.tools.now.create_draft"},
      {"read_attachment", "app.tools.now.read_attachment"},
      {"save_attachment", "app.tools.now.save_attachment"},
  }};
  const std::string_view key = key_in(keys, verb);
  return key.empty() ? "app.tools.now.other" : key;
}

// The past-tense label of a tool by its verb; empty for a verb without one.
std::string_view past_key(std::string_view verb) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> keys{{
      {"save", "app.tools.save"},
      {"rate", "app.tools.rate"},
      {"send", "app.tools.send"},
      {"list", "app.tools.list"},
      {"create", "app.tools.create"},
      {"update", "app.tools.remember"},
      {"remember", "app.tools.remember"},
      {"forget", "app.tools.forget"},
      {"delete", "app.tools.delete"},
      {"archive", "app.tools.archive"},
      {"list_inbox", "app.tools.list_inbox"},
      {"read_message", "app.tools.read_message"},
      {"create_draft", "app.tools.create_draft"},
      {"read_attachment", "app.tools.read_attachment"},
      {"save_attachment", "app.tools.save_attachment"},
      {"propose_decision", "app.tools.propose_decision"},
  }};
  return key_in(keys, verb);
}

// The label of a browser tool, matched on the whole name; empty for one without a label.
std::string_view browser_key(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> keys{{
      {"browser_open", "app.tools.browser.open"},
      {"browser_read", "app.tools.browser.look"},
      {"browser_snapshot", "app.tools.browser.look"},
      {"browser_fill", "app.tools.browser.fill"},
      {"browser_type", "app.tools.browser.fill"},
      {"browser_back", "app.tools.browser.back"},
      {"browser_click", "app.tools.browser.click"},
      {"browser_click_at", "app.tools.browser.click"},
      {"browser_screenshot", "app.tools.browser.screenshot"},
      {"browser_request_login", "app.tools.browser.request_login"},
  }};
  return key_in(keys, name);
}

// "{what} ({service})" for a tool of a mail service, else the label alone.
std::string with_service(orbrand_i18n::Lang lang, std::string_view name, std::string label) {
  // Needs the name without the gateway prefix, since service_of reads the part before the first
  // underscore. "gmail_send" gets "Gmail" added, while "files_" names give no service and keep the
  // bare label.
  const auto service = service_of(name);
  if (!service) return label;
  return orbrand_i18n::format(lang, "app.tools.with_service", {{"what", label}, {"service", *service}});
}

// Tells which kinds of item may decide the activity text. Others are passed over, so that a later
// item of another kind does not hide the tool call or thought before it.
bool kind_shows(const model::ItemContent& content) {
  return std::holds_alternative<model::Assistant>(content) || std::holds_alternative<model::Thinking>(content) ||
         std::holds_alternative<model::ToolUse>(content) || std::holds_alternative<model::ToolResult>(content) ||
         std::holds_alternative<model::Approval>(content);
}

// Whole seconds from `from` to `to`, cut toward zero.
std::int64_t whole_seconds(base::Instant from, base::Instant to) {
  std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  // Both are widened to a signed type before the subtraction, so the difference can be negative.
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos()) - static_cast<std::int64_t>(from.nanos());
  // From 10.9 to 12.1 the seconds differ by 2 and the nanos by -0.8 billion, so 1 whole second has
  // passed. The next line mirrors this for a negative span: from 12.1 to 10.9 gives -1.
  if (seconds > 0 && nanos < 0) return seconds - 1;
  if (seconds < 0 && nanos > 0) return seconds + 1;
  return seconds;
}

}  // namespace

// "mcp__orbrand__gmail_send" becomes "gmail_send", and a name without the prefix comes back as it
// is. The result points into the caller's text.
std::string_view own_name(std::string_view name) {
  if (name.starts_with(gateway_prefix)) name.remove_prefix(gateway_prefix.size());
  return name;
}

// Expects a name that has been through own_name; with the prefix still on, the part before the
// first underscore would be "mcp" and match nothing. The part must match in full and in lower
// case.
std::optional<std::string> service_of(std::string_view name) {
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view connector = name.substr(0, underscore);
  if (connector == "gmail") return "Gmail";
  if (connector == "outlook") return "Outlook";
  if (connector == "testpost") return "Testpost";
  if (connector == "applemail") return "Mail";
  return std::nullopt;
}

// Goes from the raw tool input to a short text for display: the prefix is removed, chosen_argument
// picks a value, and one_line flattens and shortens it. Input that is not a JSON object gives
// nullopt here, so the helpers can look up members freely.
std::optional<std::string> key_argument(std::string_view name, const base::json::Value& input) {
  const nlohmann::ordered_json& object = base::json::raw(input);
  if (!object.is_object()) return std::nullopt;
  auto argument = chosen_argument(own_name(name), object);
  if (!argument) return std::nullopt;
  return one_line(std::move(*argument));
}

std::string tool_now(orbrand_i18n::Lang lang, std::string_view name) {
  name = own_name(name);
  // Browser tools share one text while they run; tool_label has separate ones for them.
  if (name.starts_with("browser_")) return orbrand_i18n::lookup(lang, "app.tools.now.browser");
  std::string_view key;
  if (name.starts_with("files_")) {
    key = "app.tools.now.files";
  } else if (name.starts_with("cases_")) {
    key = "app.tools.now.cases";
  } else if (name.starts_with("pack_")) {
    key = "app.tools.now.pack";
  } else {
    const auto underscore = name.find('_');
    // Splits at the first underscore, so "gmail_list_inbox" gives the verb "list_inbox". A name
    // without an underscore is taken as the verb itself.
    key = present_key(underscore == std::string_view::npos ? name : name.substr(underscore + 1));
  }
  return with_service(lang, name, orbrand_i18n::lookup(lang, key));
}

// Gives the label in the past tense. A tool with no entry in the tables is shown by its own name,
// without the gateway prefix, rather than by a general text as in tool_now.
std::string tool_label(orbrand_i18n::Lang lang, std::string_view name) {
  name = own_name(name);
  if (name.starts_with("browser_")) {
    const std::string_view key = browser_key(name);
    return key.empty() ? std::string(name) : orbrand_i18n::lookup(lang, key);
  }
  if (name.starts_with("files_")) return orbrand_i18n::lookup(lang, "app.tools.files");
  if (name.starts_with("cases_")) return orbrand_i18n::lookup(lang, "app.tools.cases");
  if (name.starts_with("pack_")) return orbrand_i18n::lookup(lang, "app.tools.pack");
  const auto underscore = name.find('_');
  const std::string_view key = past_key(underscore == std::string_view::npos ? name : name.substr(underscore + 1));
  if (key.empty()) return std::string(name);
  return with_service(lang, name, orbrand_i18n::lookup(lang, key));
}

std::string_view tool_icon(std::string_view name) {
  name = own_name(name);
  // Looks for the last underscore, where the labels use the first: "gmail_list_inbox" gives
  // "inbox" and "gmail_create_draft" gives "draft", whatever connector or verb stands before.
  const auto underscore = name.rfind('_');
  const std::string_view tail = underscore == std::string_view::npos ? name : name.substr(underscore + 1);
  if (tail == "send") return "send";
  if (tail == "message" || tail == "inbox") return "mail";
  if (tail == "archive") return "archive";
  if (tail == "draft") return "file-pen";
  // The longer browser prefixes must come before the plain "browser", which would match them as
  // well. "browser_click" also covers "browser_click_at".
  if (name.starts_with("browser_request_login")) return "log-in";
  if (name.starts_with("browser_click")) return "mouse-pointer-click";
  if (name.starts_with("browser")) return "globe";
  if (name.starts_with("routines")) return "clock";
  if (name.starts_with("memory")) return "brain";
  return "wrench";
}

// Returns the tail of `items` that belongs to the current run, as a view that is valid while the
// items stay in place. It walks back from the end and stops at the first item that is too old or,
// when the start is not known, at the last turn summary. The items are therefore expected in time
// order. For a start at 100.5 the limit is 98.5, and an item at exactly 98.5 is included; without
// a usable limit the whole list is taken.
std::span<const model::TranscriptItem> run_items(std::span<const model::TranscriptItem> items,
                                                 const orbrand_ipc::Bot& bot) {
  std::size_t start = items.size();
  if (bot.run_started_at) {
    // Items a moment older than the run's start belong to it: the user's message is written
    // just before the run is recorded as started.
    const auto threshold = base::Instant::from_unix(bot.run_started_at->unix_seconds() - 2,
                                                    static_cast<std::int64_t>(bot.run_started_at->nanos()));
    while (start > 0 && !(threshold && items[start - 1].created_at < *threshold)) --start;
  } else {
    while (start > 0 && !std::holds_alternative<model::TurnSummary>(items[start - 1].content)) --start;
  }
  return items.subspan(start);
}

std::string elapsed_text(std::int64_t seconds) {
  // A negative span, as when the clock has been set back, shows as 0:00.
  if (seconds < 0) seconds = 0;
  const std::int64_t hours = seconds / 3600;
  const std::int64_t minutes = seconds / 60 % 60;
  // Minutes are not padded below an hour: 65 gives "1:05", while 3725 gives "1:02:05".
  if (hours == 0) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds % 60);
}

// Builds the status line of a running bot, or nothing for any other status. Text being streamed
// comes first, then the newest item of the run that kind_shows accepts; with no such item the bot
// counts as starting. A null thread is allowed and behaves like an empty run.
std::optional<ActivityLine> activity_line(const orbrand_ipc::Bot& bot, const Thread* thread, base::Instant now,
                                          orbrand_i18n::Lang lang) {
  if (bot.status != orbrand_ipc::BotStatus::Running) return std::nullopt;
  ActivityLine line;
  if (bot.run_started_at) line.elapsed = whole_seconds(*bot.run_started_at, now);
  const auto run = thread == nullptr ? std::span<const model::TranscriptItem>()
                                     : run_items(std::span<const model::TranscriptItem>(thread->items), bot);
  const model::TranscriptItem* newest = nullptr;
  for (const auto& item : run) {
    // Tool calls are counted when made, whether or not their result has come.
    if (std::holds_alternative<model::ToolUse>(item.content)) ++line.steps;
    // Keeps the last match, so after the loop this is the newest. It points into the thread's
    // items, which must not change while the line is built.
    if (kind_shows(item.content)) newest = &item;
  }
  if (thread != nullptr && !thread->streamed.empty()) {
    line.text = orbrand_i18n::lookup(lang, "app.activity.writing");
  } else if (newest == nullptr) {
    line.text = orbrand_i18n::lookup(lang, "app.activity.starting");
  } else if (const auto* call = std::get_if<model::ToolUse>(&newest->content)) {
    // A result placed after the call would itself be the newest item, so this search finds one
    // that stands before it in the list. Matching by id keeps the result of another call from
    // counting as this one's.
    bool answered = false;
    for (const auto& item : run) {
      const auto* result = std::get_if<model::ToolResult>(&item.content);
      if (result != nullptr && result->tool_use_id == call->tool_use_id) {
        answered = true;
        break;
      }
    }
    if (answered) {
      line.text = orbrand_i18n::lookup(lang, "app.activity.after_tool");
    } else {
      // Both helpers take the full tool name and strip the prefix themselves.
      const std::string what = tool_now(lang, call->name);
      const auto argument = key_argument(call->name, call->input);
      line.text = argument ? orbrand_i18n::format(lang, "app.activity.tool_with", {{"what", what}, {"argument", *argument}})
                           : orbrand_i18n::format(lang, "app.activity.tool", {{"what", what}});
    }
  } else if (std::holds_alternative<model::ToolResult>(newest->content) ||
             std::holds_alternative<model::Approval>(newest->content)) {
    line.text = orbrand_i18n::lookup(lang, "app.activity.after_tool");
  } else {
    // What is left is assistant text or thinking, the other two kinds that kind_shows accepts.
    line.text = orbrand_i18n::lookup(lang, "app.activity.thinking");
  }
  return line;
}

// Joins the step count, worded by the catalogue's plural rules, and the time: 65 seconds end the
// text in " · 1:05".
std::string activity_counts(const ActivityLine& line, orbrand_i18n::Lang lang) {
  return orbrand_i18n::plural(lang, "app.activity.steps", static_cast<std::int64_t>(line.steps)) + " · " +
         elapsed_text(line.elapsed);
}

}  // namespace orbrand::view
