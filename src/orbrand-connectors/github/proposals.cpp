// The five GitHub tools that act in the user's name: whether a call may be proposed, its card,
// and carrying it out once approved. A release is only ever made as a draft.

#include <functional>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/github.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_connectors::github {
namespace {

using Json = nlohmann::ordered_json;

// The same five names are branches in proposal() and execute(). A tool missing here would skip the
// checks in refuse() and count as one that needs no proposal.
bool is_outward(std::string_view tool) {
  return tool == "github_comment" || tool == "github_label" || tool == "github_close" ||
         tool == "github_create_issue" || tool == "github_draft_release";
}

// These three need a valid `number` besides the repo; the other two create something that has no
// number yet.
bool names_an_issue(std::string_view tool) {
  return tool == "github_comment" || tool == "github_label" || tool == "github_close";
}

std::string text_of(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

// The reference points into `args`, or to the static null when there is nothing to point at, so
// `args` must outlive it. A missing argument and an explicit null look the same to the caller.
const Json& argument(const base::json::Value& args, std::string_view name) {
  static const Json null;
  const Json& json = base::json::raw(args);
  if (!json.is_object()) return null;
  const auto found = json.find(name);
  return found == json.end() ? null : *found;
}

// Neither trims nor rejects an empty string; only a missing value or another type gives none.
// Callers that need real text check for that themselves.
std::optional<std::string> string_argument(const base::json::Value& args, std::string_view name) {
  const Json& value = argument(args, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Runs after the change has been made on GitHub, so an answer without a link gives an empty string
// instead of an error that would make the finished call look failed.
std::string url_of(const base::json::Value& answer) {
  const Json& json = base::json::raw(answer);
  if (!json.is_object()) return {};
  const auto found = json.find("html_url");
  return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

// A missing reason compares unequal to the text, so anything but exactly "not_planned" closes the
// issue as completed.
bool not_planned(const base::json::Value& args) { return string_argument(args, "reason") == "not_planned"; }

// The card; `at` names the issue of the comment, label and close cards.
orbrand_ipc::Proposal proposal(std::string_view tool, const base::json::Value& args,
                               const std::function<std::string()>& at) {
  // `at` is a function and not a string so that it runs only in the three branches that show an
  // issue. describe() passes one that asks GitHub, and the cards for a new issue or a release cost
  // no request.
  orbrand_ipc::Proposal card;
  // An invalid repo leaves a gap in the title but still gives a card; rejecting the call is the
  // work of refuse().
  const std::string at_repo = repo(args).value_or(std::string());
  if (tool == "github_comment") {
    card.title = text_of("daemon.github.comment", {{"at", at()}});
    card.body = string_argument(args, "body").value_or("");
  } else if (tool == "github_label") {
    card.title = text_of("daemon.github.label", {{"at", at()}});
    std::vector<std::string> lines;
    // Adding bug and ui while removing old gives two lines, "+ bug, ui" and "− old". A side with
    // no labels gets no line.
    if (const auto added = arg_list(args, "add"); !added.empty()) lines.push_back("+ " + joined(added));
    if (const auto removed = arg_list(args, "remove"); !removed.empty()) lines.push_back("− " + joined(removed));
    // At most two entries can be here, one for each side, so the last case is exactly two.
    card.body = lines.empty() ? std::string() : lines.size() == 1 ? lines[0] : lines[0] + "\n" + lines[1];
  } else if (tool == "github_close") {
    card.title = text_of(not_planned(args) ? "daemon.github.close_not_planned" : "daemon.github.close", {{"at", at()}});
    card.body = string_argument(args, "comment").value_or("");
  } else if (tool == "github_create_issue") {
    card.title = text_of("daemon.github.create_issue", {{"repo", at_repo}});
    card.subject = string_argument(args, "title").value_or("");
    card.body = string_argument(args, "body").value_or("");
  } else if (tool == "github_draft_release") {
    const std::string tag = string_argument(args, "tag").value_or("");
    card.title = text_of("daemon.github.draft_release", {{"repo", at_repo}, {"tag", tag}});
    // Without a name the card has no subject; execute() then uses the tag as the release's name,
    // and the tag is already in the title.
    if (auto name = string_argument(args, "name"); name && !name->empty()) card.subject = std::move(*name);
    card.body = string_argument(args, "body").value_or("");
  } else {
    // An unknown tool still gets a card, titled with its bare name.
    card.title = std::string(tool);
  }
  return card;
}

// "{repo}#{number}", with an invalid repo read as empty and an invalid number as 0.
std::string plain_name(const base::json::Value& args) {
  return repo(args).value_or(std::string()) + "#" + std::to_string(number(args).value_or(0));
}

}  // namespace

// None means there is no objection, which is also the answer for the tools that only read. Only
// the repo and the number are checked, without any request; a missing body, title or tag comes up
// in execute().
std::optional<std::string> GitHub::refuse(std::string_view, std::string_view tool, const base::json::Value& args) const {
  if (!is_outward(tool)) return std::nullopt;
  if (auto checked = repo(args); !checked) return checked.error().message();
  if (names_an_issue(tool)) {
    if (auto checked = number(args); !checked) return checked.error().message();
  }
  return std::nullopt;
}

orbrand_ipc::Proposal GitHub::describe(std::string_view bot, std::string_view tool,
                                       const base::json::Value& args) const {
  // Asks GitHub for the issue's title so that the user sees what the number stands for. Any
  // failure, be it no token, no network or an odd answer, falls back to the plain name, so the
  // card does not depend on the request.
  const auto named = [&]() -> std::string {
    const std::string plain = plain_name(args);
    const auto at = repo(args);
    const auto n = number(args);
    if (!at || !n) return plain;  // nothing to read at a path that names no issue
    const auto issue = get(bot, "repos/" + *at + "/issues/" + std::to_string(*n));
    if (!issue) return plain;
    const Json& json = base::json::raw(issue.value());
    if (!json.is_object()) return plain;
    const auto title = json.find("title");
    // An empty title is treated like a missing one; otherwise the name would end in empty
    // quotation marks.
    if (title == json.end() || !title->is_string() || title->get_ref<const std::string&>().empty()) return plain;
    // For issue 12 this reads like octo/website#12 «Login fails».
    return plain + " «" + title->get<std::string>() + "»";
  };
  return proposal(tool, args, named);
}

// Builds the same card as describe() but with the plain name, so no request is made, and keeps
// only its title.
std::string GitHub::title_offline(std::string_view, std::string_view tool, const base::json::Value& args) const {
  return proposal(tool, args, [&] { return plain_name(args); }).title;
}

namespace {

// A later step that failed after an earlier one had changed the issue: the call is neither done
// nor undone, so it is not a plain failure that the user would approve again as a whole.
base::Error partly_done(const std::string& done, const base::Error& failure) {
  return base::fail(done + ", but the rest failed: " + failure.to_string()).with_outcome_unknown();
}

}  // namespace

// Reads everything again from `args`, not from the card. Each branch checks its required arguments
// before its first request, so a bad argument fails with nothing changed on GitHub.
base::Result<std::string> GitHub::execute(std::string_view bot, std::string_view tool,
                                          const base::json::Value& args) const {
  // The checks are repeated here, so that carrying out a call does not rely on refuse() having
  // been asked earlier.
  if (auto reason = refuse(bot, tool, args)) return base::fail(*reason);
  const std::string at = TRY(repo(args));

  if (tool == "github_comment") {
    const std::uint64_t n = TRY(number(args));
    const std::string body = TRY(arg_str(args, "body"));
    const Json payload = {{"body", body}};
    const auto answer =
        TRY(send(bot, Method::Post, "repos/" + at + "/issues/" + std::to_string(n) + "/comments", base::json::from_raw(payload)));
    return text_of("daemon.done.github_comment", {{"url", url_of(answer)}});
  }
  if (tool == "github_label") {
    const std::uint64_t n = TRY(number(args));
    const std::string issue = "repos/" + at + "/issues/" + std::to_string(n);
    const auto added = arg_list(args, "add");
    const auto removed = arg_list(args, "remove");
    const std::string done = text_of("daemon.done.github_labels", {{"at", at + "#" + std::to_string(n)}});
    // Nothing to add or remove counts as done, before the token is even looked up.
    if (added.empty() && removed.empty()) return done;
    // Fetched once for all the label requests, since there is one for each removed label.
    const std::string held = TRY(token(bot));
    // Tells a plain failure from a partial one: it becomes true once a request has altered the
    // issue.
    bool changed = false;
    if (!added.empty()) {
      const Json payload = {{"labels", added}};
      // This is the first request, so if it fails nothing has changed and the plain error is
      // right.
      TRY(request(held, Method::Post, issue + "/labels", base::json::from_raw(payload)));
      changed = true;
    }
    // Each label goes in its own request because the path names a single label. With stale and old
    // to remove, a failure on old after stale has gone is reported as partly done.
    for (const auto& label : removed) {
      // The label is one segment of the path and may hold spaces or slashes: "help wanted" is sent
      // as "help%20wanted".
      auto gone = request(held, Method::Delete, issue + "/labels/" + encode(label), std::nullopt);
      // GitHub answers 404 for a label that is not on the issue: that one is already as asked.
      // Only the status counts, since an error's text also carries GitHub's own message.
      if (!gone && !gone.error().message().starts_with("GitHub answered 404 ")) {
        if (!changed) return std::move(gone).error();
        return partly_done("Some labels on " + at + "#" + std::to_string(n) + " are changed", gone.error());
      }
      // A label that was not there (404) leaves this as it was, so when only such labels came
      // before a failure, the failure stays a plain one.
      changed = changed || gone.ok();
    }
    return done;
  }
  if (tool == "github_close") {
    const std::uint64_t n = TRY(number(args));
    const std::string issue = "repos/" + at + "/issues/" + std::to_string(n);
    bool commented = false;
    // The comment is optional here: a failed read of the argument means closing without one,
    // whereas github_comment returns that failure.
    if (auto comment = arg_str(args, "comment")) {
      const Json payload = {{"body", *comment}};
      // The comment goes first, so if it cannot be posted the issue stays open and the whole call
      // can be tried again.
      TRY(send(bot, Method::Post, issue + "/comments", base::json::from_raw(payload)));
      commented = true;
    }
    const Json payload = {{"state", "closed"}, {"state_reason", not_planned(args) ? "not_planned" : "completed"}};
    // Once the comment is posted, repeating the whole call would post it twice; that is why a
    // failure after it is reported as partly done.
    if (auto closed = send(bot, Method::Patch, issue, base::json::from_raw(payload)); !closed) {
      if (!commented) return std::move(closed).error();
      return partly_done("The comment is posted on " + at + "#" + std::to_string(n), closed.error());
    }
    return text_of("daemon.done.github_closed", {{"at", at + "#" + std::to_string(n)}});
  }
  if (tool == "github_create_issue") {
    const std::string title = TRY(arg_str(args, "title"));
    // The body is sent as an empty string when missing, while the labels are left out altogether
    // unless some were given.
    Json payload = {{"title", title}, {"body", string_argument(args, "body").value_or("")}};
    if (const auto labels = arg_list(args, "labels"); !labels.empty()) payload["labels"] = labels;
    const auto answer = TRY(send(bot, Method::Post, "repos/" + at + "/issues", base::json::from_raw(std::move(payload))));
    const Json& json = base::json::raw(answer);
    // The key is tested first because reading a missing key of a const JSON object with [] is
    // undefined.
    const Json number_given = json.is_object() && json.contains("number") ? json["number"] : Json();
    // Written as JSON text, so 12 becomes "12" and a missing number "null". The replace handler
    // keeps dump() from throwing on a string that is not valid UTF-8.
    const std::string shown = number_given.dump(-1, ' ', false, Json::error_handler_t::replace);
    return text_of("daemon.done.github_opened", {{"number", shown}, {"url", url_of(answer)}});
  }
  if (tool == "github_draft_release") {
    const auto tag = string_argument(args, "tag");
    // A tag of white space alone counts as missing.
    if (!tag || base::utf8::trim_white_space(*tag).empty()) return base::fail("missing `tag`");
    auto name = string_argument(args, "name");
    // A missing or empty name falls back to the tag, so tag v1.2 alone gives a release named v1.2.
    // The draft flag is fixed and no argument can change it.
    Json payload = {{"tag_name", *tag},
                    {"name", name && !name->empty() ? *name : *tag},
                    {"body", string_argument(args, "body").value_or("")},
                    {"draft", true}};
    // A blank target is left out instead of being sent empty, which leaves the choice to GitHub.
    if (const auto target = string_argument(args, "target")) {
      const std::string_view trimmed = base::utf8::trim_white_space(*target);
      if (!trimmed.empty()) payload["target_commitish"] = trimmed;
    }
    const auto answer = TRY(send(bot, Method::Post, "repos/" + at + "/releases", base::json::from_raw(std::move(payload))));
    return text_of("daemon.done.github_release", {{"tag", *tag}, {"url", url_of(answer)}});
  }
  // Reached by tools that refuse() lets through because they are not among the five.
  return base::fail(std::string(tool) + " is not carried out");
}

}  // namespace orbrand_connectors::github
