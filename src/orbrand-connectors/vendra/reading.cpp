// The Vendra tools: their list, the rules the read and write tools share (the issue key, the
// status, hours, an issue's line and the order of a list), and the four tools that only read. An
// answer of another shape than expected reads as empty, and every missing field takes its
// default, so nothing the service sends makes a tool throw.

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_connectors/vendra.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::vendra {
namespace {

using Json = nlohmann::ordered_json;
using base::json::lenient::at;
using base::json::lenient::signed_of;
using base::json::lenient::string_or;
using tool_parts::described;
using tool_parts::object_schema;
using tool_parts::string_property;

// Starts with a space because tool() appends it straight onto a description that already ends its
// sentence.
constexpr std::string_view approval = " It is queued for the user's approval and only done if they approve.";
constexpr std::size_t most_issues = 300;
constexpr std::size_t most_entries = 500;

// Lets callers loop over a field without first checking its shape. The reference returned is
// either the argument itself or one static empty array, so the argument has to outlive the loop:
// the callers keep the parsed answer in a local for that reason.
const Json& array_or_empty(const Json& json) {
  static const Json empty = Json::array();
  return json.is_array() ? json : empty;
}

// The separator goes in front of each part but the first, so no parts give an empty text and a
// single part comes back unchanged.
std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += between;
    out += parts[i];
  }
  return out;
}

// Plain comparisons, unlike std::isalpha, do not depend on the locale and are defined for negative
// char values, so the bytes of a non-ASCII letter simply count as no letter.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The test for empty text is needed because std::all_of is true for an empty range: without it
// "ACM-" would pass is_key, and so would no key at all.
bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), ascii_digit); }

// Accepts a bare number such as 231, or a prefix that starts with a letter and goes on in letters
// and digits, then a dash and digits, such as ACM-231 or A1-5. read_issue puts the key into a
// request path without encoding it, so letting in further characters here would mean encoding them
// there.
bool is_key(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return all_digits(text);
  const std::string_view prefix = text.substr(0, dash);
  if (prefix.empty() || !ascii_letter(prefix.front())) return false;
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return ascii_letter(c) || ascii_digit(c); }))
    return false;
  // Splitting at the first dash means that a second one is refused: "ACM-2-3" leaves "2-3" here,
  // which is not all digits.
  return all_digits(text.substr(dash + 1));
}

// A YYYY-MM-DD date that exists.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text) {
  // The exact length comes first, so that the fixed positions read below are inside the text. A
  // timestamp such as 2025-03-08T10:00 is refused here too.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
    const std::string_view digits = text.substr(at, length);
    // Refuses signs and spaces before from_chars runs. At most four digits are left, which fit an
    // unsigned, so its error result need not be looked at.
    if (!all_digits(digits)) return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // Digits alone do not make a date: 2025-02-30 gets this far and is refused by ok(), which knows
  // the lengths of months and leap years.
  if (!date.ok()) return std::nullopt;
  return date;
}

// A smaller number is more urgent. A missing priority, or a word not listed here, gives 4 and so
// comes after low.
int priority_rank(const Json& priority) {
  const std::string text = string_or(priority, "");
  if (text == "urgent") return 0;
  if (text == "high") return 1;
  if (text == "medium") return 2;
  if (text == "low") return 3;
  return 4;
}

// Takes both dates as day counts, so the difference is right across months and years. With today
// 2025-03-10, a due date of 2025-03-08 gives d = -2 and "2 days overdue (due 2025-03-08)",
// 2025-03-11 gives "due tomorrow", and 2025-03-15 gives "due 2025-03-15 (in 5 days)".
std::string due_phrase(const std::string& due, std::chrono::year_month_day today) {
  const auto date = parse_day(due);
  // Text that is no plain date is still shown as the service sent it rather than dropped.
  if (!date) return "due " + due;
  const auto d = (std::chrono::sys_days(*date) - std::chrono::sys_days(today)).count();
  if (d == 0) return "due today";
  if (d == 1) return "due tomorrow";
  if (d < 0) return std::to_string(-d) + " day" + (-d >= 2 ? "s" : "") + " overdue (due " + due + ")";
  return "due " + due + " (in " + std::to_string(d) + " days)";
}

// Built from statuses(), so the refusal names the same words that known_status accepts and the
// schema lists.
std::string statuses_text() {
  std::vector<std::string> all;
  for (const auto status : statuses()) all.emplace_back(status);
  return "`status` is one of " + joined(all, ", ");
}

// An exact comparison: "Done" or "in progress" is refused, not corrected.
bool known_status(std::string_view text) {
  const auto& all = statuses();
  return std::find(all.begin(), all.end(), text) != all.end();
}

Json issue_key_property() { return described(string_property(), "Vendra's key, like ACM-231"); }

// The schema offers the allowed words to the caller as an enum, but status() and my_issues check
// the word again, so neither relies on the schema having been followed.
Json status_property() {
  Json out = string_property();
  out["enum"] = Json::array();
  for (const auto status : statuses()) out["enum"].push_back(status);
  return out;
}

// Adds the "vendra_" prefix to the name, so tools() passes the bare word while is_read_tool and
// call() compare the full name. A Send tool also gets the approval sentence at the end of its
// description.
ToolSpec tool(std::string_view word, ActionClass klass, std::string_view description, Json properties,
              std::vector<std::string> required) {
  std::string said(description);
  if (klass == ActionClass::Send) said += approval;
  return tool_parts::tool("vendra_" + std::string(word), std::move(said),
                          object_schema(std::move(properties), std::move(required)), klass);
}

// Decides what call() will run. The names have to match those that tools() registers as Read: a
// new Read tool left out here would be listed and then refused as waiting for approval.
bool is_read_tool(std::string_view tool) {
  return tool == "vendra_my_issues" || tool == "vendra_search" || tool == "vendra_read_issue" ||
         tool == "vendra_my_time";
}

}  // namespace

// The one list of statuses behind the schema, the check and the refusal text. The views point at
// string literals and the vector is static, so references and views taken from it stay valid.
const std::vector<std::string_view>& statuses() {
  static const std::vector<std::string_view> all = {"backlog", "todo", "in_progress", "in_review",
                                                    "on_hold", "done", "canceled"};
  return all;
}

// Brings the ways a key may be given to one form. The number 231 becomes "231", and " #acm-231 "
// is trimmed, loses its "#" and comes out as "ACM-231". A missing key or one of another type
// leaves the text empty, which is_key refuses.
base::Result<std::string> issue(const base::json::Value& args) {
  const Json& given = at(base::json::raw(args), "issue");
  std::string cleaned;
  if (given.is_number()) {
    // Negative numbers and fractions are written out as they are and then fail is_key: -5 has an
    // empty prefix before the dash, and 2.5 holds a dot.
    cleaned = given.dump();
  } else if (given.is_string()) {
    std::string_view text = base::utf8::trim_white_space(given.get_ref<const std::string&>());
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    cleaned = std::string(text);
  }
  if (!is_key(cleaned)) return base::fail("`issue` is Vendra's key, like ACM-231, not «" + cleaned + "»");
  // Done after the check, when letters can only be ASCII, so shifting a to z is enough.
  for (char& c : cleaned)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return cleaned;
}

base::Result<std::string> status(const base::json::Value& args) {
  std::string given = TRY(arg_str(args, "status"));
  if (!known_status(given)) return base::fail(statuses_text());
  return given;
}

// Under an hour only minutes are shown, and a zero rest is left out: 45 gives "45m", 60 gives
// "1h", 90 gives "1h 30m" and 0 gives "0m".
std::string hours(std::int64_t minutes) {
  if (minutes >= -59 && minutes <= 59) return std::to_string(minutes) + "m";
  const std::int64_t whole = minutes / 60;
  const std::int64_t rest = minutes % 60;
  if (rest == 0) return std::to_string(whole) + "h";
  return std::to_string(whole) + "h " + std::to_string(rest) + "m";
}

// Zero-padded to the form that parse_day reads, so the text can go into a query and sorts by date.
// The buffer has room for the ten characters and the closing zero, and snprintf would cut a longer
// text rather than write past it.
std::string day_text(std::chrono::year_month_day day) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return out;
}

// The day on the local calendar, not the UTC one: near midnight the two differ, and "due today"
// would be off by a day. The clock is floored to whole seconds before the zone turns it into local
// time.
std::chrono::year_month_day local_today() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const base::LocalTime local = base::local_zone().local_time(now);
  return {std::chrono::year(local.year), std::chrono::month(local.month), std::chrono::day(local.day)};
}

std::string issue_line(const base::json::Value& issue_value, std::chrono::year_month_day today) {
  const Json& json = base::json::raw(issue_value);
  std::string line = string_or(at(json, "id"), "?") + " [" + string_or(at(json, "status"), "?") + ", " +
                     string_or(at(json, "priority"), "none") + "] " + string_or(at(json, "title"), "");
  if (const Json& project = at(json, {"project", "name"}); project.is_string())
    line += " — " + project.get<std::string>();
  if (const Json& due = at(json, "due_date"); due.is_string())
    line += " — " + due_phrase(due.get<std::string>(), today);
  const std::int64_t spent = signed_of(at(json, "spent_minutes")).value_or(0);
  const std::int64_t estimate = signed_of(at(json, "estimate_minutes")).value_or(0);
  // Spent time is set against the estimate only when that is above zero; otherwise it stands
  // alone, and an issue with neither gets no hours at all.
  if (estimate > 0)
    line += " — " + hours(spent) + " of " + hours(estimate) + " logged";
  else if (spent > 0)
    line += " — " + hours(spent) + " logged";
  return line;
}

// The sort key of a list. An issue due 2025-03-01 with high priority gives 0, "2025-03-01", 1, and
// one with neither gives 1, "", 4. The leading 0 or 1 keeps a missing date, whose empty text would
// sort first, apart from real dates. YYYY-MM-DD text compares in date order, so it is not parsed.
Rank rank(const base::json::Value& issue_value) {
  const Json& json = base::json::raw(issue_value);
  const Json& due = at(json, "due_date");
  return {due.is_string() ? 0 : 1, string_or(due, ""), priority_rank(at(json, "priority"))};
}

std::vector<ToolSpec> Vendra::tools() const {
  using enum ActionClass;
  std::vector<ToolSpec> out;
  Json properties = Json::object();
  properties["status"] = described(status_property(), "Only this status, done ones too");
  out.push_back(tool("my_issues", Read,
                     "The user's open issues in Vendra, assigned to them: overdue and due soon first, with status, "
                     "priority, project, due date and hours logged against the estimate.",
                     std::move(properties), {}));
  // The object before was moved into the tool, so properties has to be given a fresh value before
  // each reuse.
  properties = Json::object();
  properties["query"] = string_property();
  out.push_back(tool("search", Read, "Search issues in the Vendra workspace by words, also in their comments.",
                     std::move(properties), {"query"}));
  properties = Json::object();
  properties["issue"] = issue_key_property();
  out.push_back(tool("read_issue", Read, "An issue in Vendra with its description, acceptance criteria and comments.",
                     std::move(properties), {"issue"}));
  properties = Json::object();
  properties["from"] = string_property();
  properties["to"] = string_property();
  out.push_back(tool("my_time", Read,
                     "The time the user logged in Vendra, per day and issue (`from`, `to` as YYYY-MM-DD; default "
                     "today), and a timer if one runs.",
                     std::move(properties), {}));
  // The tools from here on are Send: they are listed with the others, but call() refuses to run
  // them.
  properties = Json::object();
  properties["issue"] = issue_key_property();
  properties["body"] = string_property();
  out.push_back(tool("comment", Send, "Comment on an issue in Vendra in the user's name.", std::move(properties),
                     {"issue", "body"}));
  properties = Json::object();
  properties["issue"] = issue_key_property();
  properties["status"] = status_property();
  out.push_back(tool("set_status", Send, "Move an issue in Vendra to another status.", std::move(properties),
                     {"issue", "status"}));
  properties = Json::object();
  properties["issue"] = issue_key_property();
  properties["duration"] = string_property();
  properties["spent_on"] = string_property();
  properties["note"] = string_property();
  out.push_back(tool("log_time", Send,
                     "Log the user's time on an issue in Vendra: `duration` like 1h 30m, `spent_on` (default today), "
                     "a short `note`. Only hours the user told you; never guess them.",
                     std::move(properties), {"issue", "duration"}));
  return out;
}

// Runs the read tools and refuses the rest, with one message for names that carry the prefix and
// another for unknown ones. A failure inside a tool is passed on through TRY, so an Outcome is
// made only from a finished text.
base::Result<Outcome> Vendra::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (!is_read_tool(tool)) {
    if (tool.starts_with("vendra_")) return base::fail(std::string(tool) + " waits for the user's approval");
    return base::fail("unknown tool " + std::string(tool));
  }
  std::string text;
  if (tool == "vendra_my_issues")
    text = TRY(my_issues(bot, args));
  else if (tool == "vendra_search")
    text = TRY(search(bot, args));
  else if (tool == "vendra_read_issue")
    text = TRY(read_issue(bot, args));
  else
    text = TRY(my_time(bot, args));
  return Outcome::Outside{"vendra", std::move(text)};
}

// Makes the list from answers already fetched and sends no request itself. Finished issues go
// first, so if nothing else is left the text says that nothing is assigned.
std::string Vendra::my_issues_text(const base::json::Value& me_answer, std::vector<base::json::Value> issues,
                                   bool hide_finished) const {
  if (hide_finished)
    std::erase_if(issues, [](const base::json::Value& item) {
      const Json& given = at(base::json::raw(item), "status");
      return given.is_string() &&
             (given.get_ref<const std::string&>() == "done" || given.get_ref<const std::string&>() == "canceled");
    });
  if (issues.empty()) return "Nothing is assigned to you.";
  // Sorts pairs of rank and position instead of the issues, so each rank is worked out once and no
  // JSON value is moved.
  std::vector<std::pair<Rank, std::size_t>> order;
  order.reserve(issues.size());
  for (std::size_t i = 0; i < issues.size(); ++i) order.emplace_back(rank(issues[i]), i);
  // Compares the rank alone. With a stable sort, issues of equal rank keep the order the service
  // gave them.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const auto today = today_();
  const Json& json = base::json::raw(me_answer);
  std::string out = "Today is " + day_text(today) + ". Assigned to " + string_or(at(json, {"user", "name"}), "you") +
                    " in " + string_or(at(json, {"workspace", "name"}), "Vendra") + ":";
  for (const auto& [key, index] : order) out += "\n" + issue_line(issues[index], today);
  return out;
}

// Takes two steps, because the issue list is filtered by a user id: "me" tells whose token it is,
// and that id goes into the query. Without an id the tool fails rather than ask for a list that is
// not narrowed to the user.
base::Result<std::string> Vendra::my_issues(std::string_view bot, const base::json::Value& args) const {
  const auto who = me(TRY(api(bot, Method::Get, "me", std::nullopt)));
  const auto id = signed_of(at(base::json::raw(who), {"user", "id"}));
  if (!id) return base::fail("Vendra did not say who the token is");
  std::string path = "issues?assignee=user:" + std::to_string(*id);
  const Json& wanted = at(base::json::raw(args), "status");
  if (wanted.is_string()) {
    // Beyond telling the caller what is allowed, this check lets the status go into the path
    // unencoded, since the known words hold just letters and underscores.
    if (!known_status(wanted.get_ref<const std::string&>())) return base::fail(statuses_text());
    path += "&status=" + wanted.get<std::string>();
  }
  auto issues = TRY(all(bot, path, most_issues));
  // Done and canceled issues are left out unless the call names a status. Otherwise asking for
  // "done" would fetch those issues and then drop them all.
  const bool hide_finished = !base::json::raw(args).is_object() || !base::json::raw(args).contains("status");
  return my_issues_text(who, std::move(issues), hide_finished);
}

// One request for up to 25 results, shown in the order of the answer and not sorted by rank. The
// query is free text, so it goes through form::encode: an "&" in it would otherwise start another
// parameter.
base::Result<std::string> Vendra::search(std::string_view bot, const base::json::Value& args) const {
  const std::string query = TRY(arg_str(args, "query"));
  const std::string path = "issues?" + form::encode({{"q", query}, {"per_page", "25"}});
  const auto answer = TRY(api(bot, Method::Get, path, std::nullopt));
  const auto today = today_();
  std::vector<std::string> lines;
  for (const auto& item : array_or_empty(at(base::json::raw(answer), "data")))
    lines.push_back(issue_line(base::json::from_raw(item), today));
  if (lines.empty()) return std::string("Nothing found.");
  return joined(lines, "\n");
}

// Two requests, the issue and then its comments. If either fails the whole tool fails, so an issue
// is not shown as if it had no comments.
base::Result<std::string> Vendra::read_issue(std::string_view bot, const base::json::Value& args) const {
  const std::string key = TRY(issue(args));
  const auto answer = TRY(api(bot, Method::Get, "issues/" + key, std::nullopt));
  const auto comments = TRY(api(bot, Method::Get, "issues/" + key + "/comments", std::nullopt));
  // A reference into answer, which therefore has to stay alive until the text is built.
  const Json& found = at(base::json::raw(answer), "data");
  // Descriptions and comment bodies go through strip_html, and the trim afterwards removes the
  // blank space left at the ends.
  const auto plain = [](const std::string& html) {
    return std::string(base::utf8::trim_white_space(gmail::strip_html(html)));
  };

  std::string out = issue_line(base::json::from_raw(found), today_()) + "\nType: " + string_or(at(found, "type"), "?") +
                    "\nAssignee: " + string_or(at(found, {"assignee", "name"}), "nobody") + "\n\n" +
                    plain(string_or(at(found, "description"), "(no description)"));
  std::vector<std::string> criteria;
  // A criterion may be a plain string or an object with a "text" string; items of another shape
  // are passed over. If none is left, the heading is left out as well.
  for (const auto& item : array_or_empty(at(found, "acceptance_criteria"))) {
    if (item.is_string())
      criteria.push_back(item.get<std::string>());
    else if (const Json& text = at(item, "text"); text.is_string())
      criteria.push_back(text.get<std::string>());
  }
  if (!criteria.empty()) out += "\n\nAcceptance criteria:\n- " + joined(criteria, "\n- ");
  for (const auto& comment : array_or_empty(at(base::json::raw(comments), "data"))) {
    // Skips a comment only when the field is the boolean true, so a missing or oddly typed
    // "withdrawn" leaves the comment in.
    if (const Json& withdrawn = at(comment, "withdrawn"); withdrawn.is_boolean() && withdrawn.get<bool>()) continue;
    out += "\n\n— " + string_or(at(comment, {"author", "name"}), "someone") + " at " +
           string_or(at(comment, "created_at"), "") + ":\n" + plain(string_or(at(comment, "body"), ""));
  }
  return out;
}

// Lists the user's entries by day, with a total above them and a running timer below. Entries are
// grouped here, so their order in the answer matters only within a day.
base::Result<std::string> Vendra::my_time(std::string_view bot, const base::json::Value& args) const {
  const auto today = today_();
  // A missing date, or one that parse_day refuses, becomes today without an error. The heading
  // names the dates used, so the reader can see which days were asked for.
  const auto date_argument = [&](std::string_view name) {
    const Json& given = at(base::json::raw(args), name);
    if (given.is_string())
      if (const auto date = parse_day(base::utf8::trim_white_space(given.get_ref<const std::string&>()))) return *date;
    return today;
  };
  const std::string from = day_text(date_argument("from"));
  const std::string to = day_text(date_argument("to"));
  const auto entries = TRY(all(bot, "time-entries?mine=1&from=" + from + "&to=" + to, most_entries));

  std::map<std::string, std::vector<std::string>> days;  // byte order: "?" after every date
  std::int64_t total = 0;
  for (const auto& entry : entries) {
    const Json& json = base::json::raw(entry);
    const std::int64_t minutes = signed_of(at(json, "minutes")).value_or(0);
    // The issue key if there is one, otherwise the entry's own subject, so time logged without an
    // issue still says what it was for.
    std::string subject = string_or(at(json, "issue"), string_or(at(json, "subject"), ""));
    const Json& note = at(json, "note");
    std::string line = "  " + hours(minutes) + " " + subject + " — " + string_or(at(json, "title"), "");
    if (note.is_string() && !note.get_ref<const std::string&>().empty()) line += " (" + note.get<std::string>() + ")";
    days[string_or(at(json, "spent_on"), "?")].push_back(std::move(line));
    // Saturating, so no list of entries can overflow the sum.
    if (minutes > 0 && total > std::numeric_limits<std::int64_t>::max() - minutes)
      total = std::numeric_limits<std::int64_t>::max();
    else if (minutes < 0 && total < std::numeric_limits<std::int64_t>::min() - minutes)
      total = std::numeric_limits<std::int64_t>::min();
    else
      total += minutes;
  }
  std::string out = "Time you logged from " + from + " to " + to + ": " + hours(total);
  for (const auto& [day, lines] : days) out += "\n" + day + ":\n" + joined(lines, "\n");

  // The timer is an extra: if this request fails, the time already gathered is still returned,
  // without a timer line. That is why the result is tested here and not passed through TRY.
  if (const auto timer = api(bot, Method::Get, "timer", std::nullopt)) {
    const Json& data = at(base::json::raw(timer.value()), "data");
    if (const Json& running = at(data, "issue"); running.is_string())
      out += "\nA timer is running on " + running.get<std::string>() + " since " +
             string_or(at(data, "started_at"), "?") + ".";
  }
  return out;
}

}  // namespace orbrand_connectors::vendra
