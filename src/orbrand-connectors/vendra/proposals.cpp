// The three Vendra tools that act in the user's name (a comment, a status, logged time): whether a
// call may be proposed, its card, and carrying it out once approved. A card is always made, with
// the bare key when the service cannot name the issue.

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/vendra.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::vendra {
namespace {

using Json = nlohmann::ordered_json;
using base::json::lenient::signed_of;
using base::json::lenient::string_of;
using base::json::lenient::string_or;
using tool_parts::format;
namespace lenient = base::json::lenient;

// Absent, not a string, or arguments that are no object all give nothing, so a card can be built
// from malformed arguments without throwing.
std::optional<std::string> string_argument(const base::json::Value& args, std::string_view name) {
  const Json& json = base::json::raw(args);
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find(name);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The gate for both refuse and execute. A tool added here also needs its own branch in execute,
// where whatever is not a status or logged time is posted as a comment.
bool names_an_issue(std::string_view tool) {
  return tool == "vendra_comment" || tool == "vendra_set_status" || tool == "vendra_log_time";
}

// The card; `at` names the issue.
orbrand_ipc::Proposal proposal(std::string_view tool, const base::json::Value& args, const std::string& at,
                               std::chrono::year_month_day today) {
  // Missing arguments become empty text, and a missing day becomes today.
  orbrand_ipc::Proposal card;
  if (tool == "vendra_comment") {
    card.title = format("daemon.vendra_api.comment", {{"at", at}});
    card.body = string_argument(args, "body").value_or("");
  } else if (tool == "vendra_set_status") {
    card.title =
        format("daemon.vendra_api.set_status", {{"at", at}, {"status", string_argument(args, "status").value_or("")}});
  } else if (tool == "vendra_log_time") {
    card.title =
        format("daemon.vendra_api.log_time", {{"duration", string_argument(args, "duration").value_or("")},
                                              {"at", at},
                                              {"day", string_argument(args, "spent_on").value_or(day_text(today))}});
    card.body = string_argument(args, "note").value_or("");
  } else {
    card.title = std::string(tool);
  }
  return card;
}

}  // namespace

// Looks at the arguments alone and asks the service nothing. Tools outside the three pass
// unchecked; a missing comment body or duration is found only in execute.
std::optional<std::string> Vendra::refuse(std::string_view, std::string_view tool,
                                          const base::json::Value& args) const {
  if (!names_an_issue(tool)) return std::nullopt;
  if (auto key = issue(args); !key) return key.error().message();
  if (tool == "vendra_set_status")
    if (auto checked = status(args); !checked) return checked.error().message();
  return std::nullopt;
}

orbrand_ipc::Proposal Vendra::describe(std::string_view bot, std::string_view tool,
                                       const base::json::Value& args) const {
  // Stays empty when the arguments name no issue. With a title the card reads like "AB-12 «Fix
  // login»"; a failed request is ignored here, as the title is only a help to the reader.
  std::string named;
  if (const auto key = issue(args)) {
    named = *key;
    if (const auto answer = api(bot, Method::Get, "issues/" + *key, std::nullopt))
      if (const auto* title = string_of(lenient::at(base::json::raw(answer.value()), {"data", "title"})))
        named += " «" + *title + "»";
  }
  return proposal(tool, args, named, today_());
}

// Makes no request, so the issue appears by its key alone, unlike in describe.
std::string Vendra::title_offline(std::string_view, std::string_view tool, const base::json::Value& args) const {
  return proposal(tool, args, issue(args).value_or(std::string()), today_()).title;
}

base::Result<std::string> Vendra::execute(std::string_view bot, std::string_view tool,
                                          const base::json::Value& args) const {
  // Checked again at the moment of acting, so execute does not depend on refuse having been called
  // before.
  if (auto reason = refuse(bot, tool, args)) return base::fail(*reason);
  // Needed as well, because refuse lets through a tool it does not know.
  if (!names_an_issue(tool)) return base::fail(std::string(tool) + " is not carried out");
  const std::string key = TRY(issue(args));

  if (tool == "vendra_set_status") {
    // The value status() returns is both sent and reported, so the confirmation names what was
    // really set.
    const std::string wanted = TRY(status(args));
    const Json payload = {{"status", wanted}};
    TRY(api(bot, Method::Patch, "issues/" + key, base::json::from_raw(payload)));
    return format("daemon.done.vendra_status", {{"key", key}, {"status", wanted}});
  }
  if (tool == "vendra_log_time") {
    const auto duration = string_argument(args, "duration");
    // Trimmed only to see whether anything is there; the text is sent as it was written.
    if (!duration || base::utf8::trim_white_space(*duration).empty()) return base::fail("missing `duration`");
    Json payload = {{"duration", *duration}};
    if (const auto spent_on = string_argument(args, "spent_on"))
      payload["spent_on"] = base::utf8::trim_white_space(*spent_on);
    // A note of white space alone is left out of the request.
    if (const auto note = string_argument(args, "note")) {
      const std::string_view trimmed = base::utf8::trim_white_space(*note);
      if (!trimmed.empty()) payload["note"] = trimmed;
    }
    const auto answer =
        TRY(api(bot, Method::Post, "issues/" + key + "/time", base::json::from_raw(std::move(payload))));
    // The confirmation uses the minutes and day the service answered with, not the text that was
    // asked for.
    const Json& data = lenient::at(base::json::raw(answer), "data");
    const std::int64_t minutes = signed_of(lenient::at(data, "minutes")).value_or(0);
    const std::string day = string_or(lenient::at(data, "spent_on"), day_text(today_()));
    return format("daemon.done.vendra_logged", {{"time", hours(minutes)}, {"key", key}, {"day", day}});
  }
  // Only a comment is left at this point. A missing body fails here, before anything is posted.
  const std::string body = TRY(arg_str(args, "body"));
  const Json payload = {{"body", body}};
  TRY(api(bot, Method::Post, "issues/" + key + "/comments", base::json::from_raw(payload)));
  return format("daemon.done.vendra_comment", {{"key", key}});
}

}  // namespace orbrand_connectors::vendra
