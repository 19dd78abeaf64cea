// The seven GitHub tools that only read: their argument readers, the requests, and the plain
// text each answer becomes. An answer of another shape than expected reads as empty, and every
// missing field takes its default, so nothing GitHub sends makes a tool throw.

#include <algorithm>
#include <charconv>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/github.hpp"

namespace orbrand_connectors::github {
namespace {

using Json = nlohmann::ordered_json;

// These four are the limits handed to cut(). Each one bounds a single text and not the whole
// answer, so a long thread can still come to the issue's limit plus one comment limit for every
// comment shown.
constexpr std::size_t issue_body_limit = 8000;
constexpr std::size_t comment_limit = 4000;
constexpr std::size_t pull_body_limit = 6000;
constexpr std::size_t notes_limit = 600;

// Static, so that a reference to it stays valid after the call.
const Json& null_json() {
  static const Json null;
  return null;
}

// Gives null for a missing key and also when `json` is no object, so lookups can be nested without
// checks: the login of a user that is null is just null again. The reference points into `json`,
// which must outlive it.
const Json& member(const Json& json, std::string_view key) {
  if (!json.is_object()) return null_json();
  const auto found = json.find(key);
  return found == json.end() ? null_json() : *found;
}

const Json& member(const base::json::Value& value, std::string_view key) { return member(base::json::raw(value), key); }

// The fallback replaces anything that is not a string, numbers included; an empty string is kept
// as it is.
std::string string_or(const Json& json, std::string_view fallback = {}) {
  return json.is_string() ? json.get<std::string>() : std::string(fallback);
}

std::string field(const Json& json, std::string_view key, std::string_view fallback = {}) {
  return string_or(member(json, key), fallback);
}

// A value written as its compact JSON text: a number as its digits, a missing one as "null".
std::string json_text(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// GitHub can send a null user, and the text then says "someone".
std::string author_of(const Json& item) { return field(member(item, "user"), "login", "someone"); }

// Only a real JSON true counts; the string "true" or a 1 does not.
bool is_true(const Json& json, std::string_view key) {
  const Json& value = member(json, key);
  return value.is_boolean() && value.get<bool>();
}

// Lets callers loop over any answer: an object or a null becomes an empty list. The result is a
// reference, into `json` or to the static array.
const Json& array_or_empty(const Json& json) {
  static const Json empty = Json::array();
  return json.is_array() ? json : empty;
}

std::string joined(const std::vector<std::string>& lines, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += between;
    out += lines[i];
  }
  return out;
}

// Labels without a string name are skipped, so they leave no empty place between the commas.
std::string names_of(const Json& labels) {
  std::vector<std::string> out;
  for (const auto& label : array_or_empty(labels))
    if (member(label, "name").is_string()) out.push_back(member(label, "name").get<std::string>());
  return joined(out, ", ");
}

// GitHub lists pull requests among the issues and marks them with a `pull_request` key, which is
// what decides the kind. A line reads like "#12 [issue, open] Login fails — by someone — labels:
// bug — 3 comments — updated …", and the labels part disappears when there are none.
std::string line_of(const Json& item) {
  const std::string kind = item.is_object() && item.contains("pull_request") ? "PR" : "issue";
  const std::string labels = names_of(member(item, "labels"));
  return "#" + json_text(member(item, "number")) + " [" + kind + ", " + field(item, "state") + "] " +
         field(item, "title") + " — by " + author_of(item) + " — " + (labels.empty() ? "" : "labels: " + labels + " — ") +
         json_text(member(item, "comments")) + " comments — updated " + field(item, "updated_at");
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The characters allowed here and in name_fits() need no escaping, which is why callers can put
// the repo into a path without encode().
bool owner_fits(std::string_view owner) {
  if (owner.empty() || owner.size() > 39) return false;
  return std::all_of(owner.begin(), owner.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// The names "." and ".." are made of allowed characters but mean a step within a path, so they are
// ruled out by name.
bool name_fits(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// A trimmed, non-blank string argument, or none.
std::optional<std::string> trimmed_text(const base::json::Value& args, std::string_view name) {
  const Json& value = member(args, name);
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = base::utf8::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Without a line break, find() gives npos and substr() takes the whole text. The carriage return
// of a CRLF ending is dropped too.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Outcome whole_text(std::string text) { return Outcome::Outside{"github", std::move(text)}; }

// Search results name their repository only through its address, so the part after "/repos/" is
// taken: an address ending in /repos/octo/website gives octo/website. Without the marker the
// result is empty.
std::string repository_of(const Json& item) {
  const std::string url = field(item, "repository_url");
  constexpr std::string_view marker = "/repos/";
  const auto start = url.find(marker);
  if (start == std::string::npos) return {};
  const auto from = start + marker.size();
  const auto second = url.find(marker, from);
  return url.substr(from, second == std::string::npos ? std::string::npos : second - from);
}

// A hash shorter than seven characters is shown as nothing, since it cannot give a full short
// form.
std::string commit_line(const Json& commit) {
  const std::string sha = field(commit, "sha");
  const std::string shown = base::count_characters(sha) < 7 ? std::string() : std::string(base::first_characters(sha, 7));
  const std::string subject = first_line(field(member(commit, "commit"), "message"));
  // The linked account's login comes first. GitHub sends no account when it cannot match the
  // commit to one, and then the name written in the commit itself is used, or "someone" without
  // that.
  std::string author = field(member(commit, "author"), "login");
  if (!member(member(commit, "author"), "login").is_string())
    author = field(member(member(commit, "commit"), "author"), "name", "someone");
  return shown + " " + subject + " — " + author;
}

std::string release_block(const Json& release) {
  // Draft is tested first, so a draft that is also marked as a pre-release is shown as a draft.
  const std::string status = is_true(release, "draft")        ? "draft"
                             : is_true(release, "prerelease") ? "pre-release"
                                                              : "published";
  std::string date = field(release, "published_at");
  // A draft has no publication date yet, so its creation date stands in.
  if (!member(release, "published_at").is_string()) date = field(release, "created_at");
  return field(release, "tag_name") + " — " + field(release, "name") + " — " + status + " — " + date + "\n" +
         cut(field(release, "body"), notes_limit);
}

}  // namespace

// Returns the trimmed text once both halves fit, so the result can go straight into a path. Both
// the reading tools and the proposals go through this check.
base::Result<std::string> repo(const base::json::Value& args) {
  const auto given = trimmed_text(args, "repo");
  if (!given) return base::fail("missing `repo`");
  const auto slash = given->find('/');
  // The split is at the first slash, and a name may not contain one, so octo/web/site fails on the
  // name "web/site". An empty half fails as well.
  if (slash == std::string::npos || !owner_fits(std::string_view(*given).substr(0, slash)) ||
      !name_fits(std::string_view(*given).substr(slash + 1)))
    return base::fail("`repo` is the owner and the name, like octo/website, not «" + *given + "»");
  return *given;
}

// Accepts 12, "12", "#12" and " #12 ", as a model may write the number in any of these ways. Zero,
// negative numbers, fractions and text such as "12a" all give the same error.
base::Result<std::uint64_t> number(const base::json::Value& args) {
  const auto wrong = [] { return base::fail("missing `number`, the issue's or pull request's number"); };
  const Json& value = member(args, "number");
  std::uint64_t read = 0;
  if (value.is_number_unsigned()) {
    read = value.get<std::uint64_t>();
  } else if (value.is_string()) {
    std::string_view text = base::utf8::trim_white_space(value.get_ref<const std::string&>());
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // from_chars does not take a plus sign, so one is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Ruling out everything but digits here leaves overflow as the one way the conversion below
    // can fail.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return wrong();
    // A value beyond 64 bits, such as 18446744073709551616, sets `error` and is refused instead of
    // wrapping round.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
    if (error != std::errc() || end != text.data() + text.size()) return wrong();
  } else {
    return wrong();
  }
  // Zero is refused for both forms, because GitHub's numbers start at 1; plain_name() uses 0 to
  // stand for an invalid one.
  if (read == 0) return wrong();
  return read;
}

// With a fallback of 30 and a top of 100, 0 becomes 1, 500 becomes 100, and a missing, negative or
// text value gives 30. `top` must be at least 1, or clamp() is undefined.
std::uint64_t max_of(const base::json::Value& args, std::uint64_t fallback, std::uint64_t top) {
  const Json& value = member(args, "max");
  if (!value.is_number_unsigned()) return fallback;
  return std::clamp<std::uint64_t>(value.get<std::uint64_t>(), 1, top);
}

std::uint64_t max(const base::json::Value& args) { return max_of(args, 20, 50); }

std::string names(const base::json::Value& labels) { return names_of(base::json::raw(labels)); }

std::string query(const form::Pairs& pairs) { return form::encode(pairs); }

// Escapes one segment of a path, so a slash is escaped too: "bug/ui" becomes "bug%2Fui", and "é",
// two bytes in UTF-8, becomes "%C3%A9". Characters such as & and + pass unchanged, so query values
// go through query() instead.
std::string encode(std::string_view text) {
  // These two have nothing to escape, yet as a segment they would point at another path, so they
  // become empty.
  if (text == "." || text == "..") return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view escaped = " \"#%/<>?\\^`{}";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, and a byte above 0x7f would then be negative: the range test would go
    // wrong and the shift would give no valid index into `hex`.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || escaped.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string issue_line(const base::json::Value& item) { return line_of(base::json::raw(item)); }

// Each branch checks its arguments, asks GitHub and turns the answer into text. Lists go through
// external(), which puts a sentence in place of an empty result; issues and pull requests go
// through whole_text(), as their heading is there in any case.
base::Result<Outcome> GitHub::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "github_list_repos") {
    const auto answer = TRY(get(bot, "user/repos?per_page=50&sort=pushed"));
    std::vector<std::string> lines;
    for (const auto& repository : array_or_empty(base::json::raw(answer)))
      lines.push_back(field(repository, "full_name") + " — " + (is_true(repository, "private") ? "private" : "public") +
                      " — " + json_text(member(repository, "open_issues_count")) + " open issues and PRs — " +
                      field(repository, "description"));
    return external(joined(lines, "\n"), "No repositories.");
  }
  if (tool == "github_list_issues") {
    const std::string at = TRY(repo(args));
    const std::string state_given = string_or(member(args, "state"));
    // Any other state, a missing one included, falls back to open instead of failing the call.
    const std::string state = state_given == "closed" || state_given == "all" ? state_given : "open";
    form::Pairs pairs = {{"state", state}, {"sort", "updated"}, {"per_page", std::to_string(max_of(args, 30, 100))}};
    // Sent as one comma-separated value, and left out when there are none, so that no empty filter
    // is sent.
    if (const std::string labels = joined(arg_list(args, "labels"), ","); !labels.empty())
      pairs.emplace_back("labels", labels);
    if (const Json& since = member(args, "since"); since.is_string())
      pairs.emplace_back("since", base::utf8::trim_white_space(since.get_ref<const std::string&>()));
    const auto answer = TRY(get(bot, "repos/" + at + "/issues?" + query(pairs)));
    std::vector<std::string> lines;
    for (const auto& item : array_or_empty(base::json::raw(answer))) lines.push_back(line_of(item));
    return external(joined(lines, "\n"), "No issues or pull requests.");
  }
  if (tool == "github_search") {
    auto search = trimmed_text(args, "query");
    if (!search) return base::fail("missing `query`");
    // The repo is optional here, but one that is given and invalid fails the call instead of
    // silently widening the search to all of GitHub. A valid one is added to the query text, as in
    // "crash repo:octo/website".
    if (member(args, "repo").is_string()) *search += " repo:" + TRY(repo(args));
    const auto answer = TRY(get(bot, "search/issues?" + query({{"q", *search}, {"per_page", std::to_string(max(args))}})));
    std::vector<std::string> lines;
    // A search wraps its results in an object under `items`, whereas the lists above are bare
    // arrays. The repository goes directly before the number, giving octo/website#12.
    for (const auto& item : array_or_empty(member(answer, "items")))
      lines.push_back(repository_of(item) + line_of(item));
    return external(joined(lines, "\n"), "Nothing found.");
  }
  if (tool == "github_read_issue") {
    const std::string at = TRY(repo(args));
    const std::uint64_t n = TRY(number(args));
    // One lookup serves both requests. Both are needed: if the comments cannot be read, the tool
    // fails rather than show an issue that seems to have none.
    const std::string held = TRY(token(bot));
    const std::string path = "repos/" + at + "/issues/" + std::to_string(n);
    const auto issue = TRY(request(held, Method::Get, path, std::nullopt));
    // Only one page is fetched, so `max` is also the largest number of comments shown.
    const auto comments = TRY(
        request(held, Method::Get, path + "/comments?per_page=" + std::to_string(max_of(args, 30, 100)), std::nullopt));
    const Json& json = base::json::raw(issue);
    const Json& reason = member(json, "state_reason");
    const Json& body = member(json, "body");
    // The reason appears in brackets only when GitHub gives one, as in "closed (not_planned)". A
    // body of null becomes "(no text)", while an empty string stays empty.
    std::string text = at + "#" + std::to_string(n) + ": " + field(json, "title") + "\nState: " + field(json, "state") +
                       (reason.is_string() ? " (" + reason.get<std::string>() + ")" : "") + "\nBy: " + author_of(json) +
                       "\nLabels: " + names_of(member(json, "labels")) +
                       "\nCreated: " + field(json, "created_at") + "\n\n" +
                       (body.is_string() ? cut(body.get_ref<const std::string&>(), issue_body_limit) : "(no text)");
    for (const auto& comment : array_or_empty(base::json::raw(comments)))
      text += "\n\n— " + author_of(comment) + " at " + field(comment, "created_at") + ":\n" +
              cut(field(comment, "body"), comment_limit);
    return whole_text(std::move(text));
  }
  if (tool == "github_read_pull") {
    const std::string at = TRY(repo(args));
    const std::uint64_t n = TRY(number(args));
    return whole_text(TRY(read_pull(bot, at, n)));
  }
  if (tool == "github_commits") {
    const std::string at = TRY(repo(args));
    const std::uint64_t most = max_of(args, 50, 250);
    const auto to = trimmed_text(args, "to");
    const auto from = trimmed_text(args, "from");
    std::vector<std::string> lines;
    // With `from`, the two points are compared, and `to` defaults to HEAD; without it, the commits
    // are simply listed. Both names are encoded since a branch name may contain a slash.
    if (from) {
      const auto answer =
          TRY(get(bot, "repos/" + at + "/compare/" + encode(*from) + "..." + encode(to.value_or("HEAD"))));
      const Json& commits = array_or_empty(member(answer, "commits"));
      // Keeps the end of the list, which is where the newest commits are: of 120 commits with
      // `max` 50, the first 70 are skipped. The comparison comes first because the unsigned
      // subtraction would wrap round for a short list.
      const std::size_t skip = commits.size() > most ? commits.size() - most : 0;
      for (std::size_t i = skip; i < commits.size(); ++i) lines.push_back(commit_line(commits[i]));
    } else {
      // `max` may be as high as 250 for a comparison, but this list is one page of at most 100, so
      // 250 gives 100 here.
      form::Pairs pairs = {{"per_page", std::to_string(std::min<std::uint64_t>(most, 100))}};
      // Not passed through encode(), because query() already encodes the value and it would be
      // escaped twice.
      if (to) pairs.emplace_back("sha", *to);
      const auto answer = TRY(get(bot, "repos/" + at + "/commits?" + query(pairs)));
      for (const auto& commit : array_or_empty(base::json::raw(answer))) lines.push_back(commit_line(commit));
    }
    return external(joined(lines, "\n"), "No commits.");
  }
  if (tool == "github_releases") {
    const std::string at = TRY(repo(args));
    const auto answer = TRY(get(bot, "repos/" + at + "/releases?per_page=" + std::to_string(max_of(args, 5, 20))));
    std::vector<std::string> blocks;
    for (const auto& release : array_or_empty(base::json::raw(answer))) blocks.push_back(release_block(release));
    return external(joined(blocks, "\n\n"), "No releases.");
  }
  // Must stay after the reading tools, whose names begin the same way. The five tools that act in
  // the user's name end up here, since they are carried out by execute() and not by this method.
  if (tool.starts_with("github_")) return base::fail(std::string(tool) + " waits for the user's approval");
  return base::fail("unknown tool " + std::string(tool));
}

// Makes up to three requests with a token looked up once. The pull request and its files are
// required, and an error in either ends the call. `at` and `n` go into the path as they are, so
// the caller must have checked them with repo() and number().
base::Result<std::string> GitHub::read_pull(std::string_view bot, const std::string& at, std::uint64_t n) const {
  const std::string held = TRY(token(bot));
  const std::string path = "repos/" + at + "/pulls/" + std::to_string(n);
  const auto pull = TRY(request(held, Method::Get, path, std::nullopt));
  // One page of 100 files, so the count in the heading, which comes from the pull request itself,
  // can be higher than the number of files listed.
  const auto files = TRY(request(held, Method::Get, path + "/files?per_page=100", std::nullopt));
  const Json& json = base::json::raw(pull);
  // A merged pull request has the state "closed", just like a rejected one, so the mark is what
  // tells them apart. Merged is tested before draft.
  const std::string mark = is_true(json, "merged") ? " (merged)" : is_true(json, "draft") ? " (draft)" : "";
  const Json& body = member(json, "body");
  std::string text = at + "#" + std::to_string(n) + " (pull request): " + field(json, "title") +
                     "\nState: " + field(json, "state") + mark + "\nBy: " + author_of(json) + "\nFrom " +
                     field(member(json, "head"), "label") + " into " + field(member(json, "base"), "ref") + "\n+" +
                     json_text(member(json, "additions")) + " −" + json_text(member(json, "deletions")) + " in " +
                     json_text(member(json, "changed_files")) + " files\n\n" +
                     (body.is_string() ? cut(body.get_ref<const std::string&>(), pull_body_limit) : "(no text)") +
                     "\n\nFiles:";
  for (const auto& file : array_or_empty(base::json::raw(files)))
    text += "\n- " + field(file, "filename") + " (" + field(file, "status") + ", +" +
            json_text(member(file, "additions")) + " −" + json_text(member(file, "deletions")) + ")";

  // The checks are a bonus: a pull request whose check runs cannot be read is still shown.
  const Json& sha = member(member(json, "head"), "sha");
  // The check runs belong to a commit, not to the pull request, so they are asked for by the hash
  // of its head; without a hash the section is left out.
  if (sha.is_string()) {
    // Kept as a result and not passed through TRY, which would return the error and lose the text
    // built so far.
    const auto checks = request(held, Method::Get,
                                "repos/" + at + "/commits/" + encode(sha.get_ref<const std::string&>()) +
                                    "/check-runs?per_page=50",
                                std::nullopt);
    if (checks) {
      const Json& runs = array_or_empty(member(checks.value(), "check_runs"));
      // No heading without entries, so a repository that has no checks shows no empty section.
      if (!runs.empty()) {
        text += "\n\nChecks:";
        for (const auto& run : runs) {
          // The conclusion is null until a run has finished, and its status is shown in the
          // meantime, as in "build: in_progress".
          const Json& conclusion = member(run, "conclusion");
          text += "\n- " + field(run, "name") + ": " +
                  (conclusion.is_string() ? conclusion.get<std::string>() : field(run, "status"));
        }
      }
    }
  }
  return text;
}

}  // namespace orbrand_connectors::github
