// The twelve GitHub tools the agent's model reads: names, descriptions and argument schemas,
// written in a fixed key order so two lists are equal byte for byte.

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/github.hpp"

namespace orbrand_connectors::github {
namespace {

using Json = nlohmann::ordered_json;

// Starts with a space because tool() appends it directly after a description's full stop. It
// reaches the model only with tools of class Send.
constexpr std::string_view approval = " It is queued for the user's approval and only done if they approve.";

// Without a description the key is left out rather than written empty, so text() gives just
// {"type":"string"}.
Json text(std::string_view description = {}) {
  Json out = {{"type", "string"}};
  if (!description.empty()) out["description"] = description;
  return out;
}

// The values keep the order of the call, so swapping two of them changes the bytes of the list
// even though the meaning stays the same.
Json choice(std::initializer_list<std::string_view> values) {
  Json out = {{"type", "string"}, {"enum", Json::array()}};
  for (const auto value : values) out["enum"].push_back(value);
  return out;
}

// Both ends are allowed: count(50) gives {"type":"integer","minimum":1,"maximum":50}. The bounds
// are stated to the model here; nothing in this function checks an argument against them.
Json count(int top, std::string_view description = {}) {
  Json out = {{"type", "integer"}, {"minimum", 1}, {"maximum", top}};
  if (!description.empty()) out["description"] = description;
  return out;
}

// The double braces around the inner type matter: they make `items` an object, where a single pair
// would make it an array of two strings.
Json list() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

Json repo_schema() { return text("owner/name, like octo/website"); }

Json number_schema() { return {{"type", "integer"}, {"description", "The issue's or pull request's number"}}; }

// Filled by position in tools() as name, schema, required; leaving out the third value makes the
// argument optional.
struct Argument {
  std::string_view name;
  Json schema;
  bool required = false;
};

// Builds one spec from its parts. The ordered JSON type keeps insertion order, so the order of
// `arguments` is the order of the properties in the output. For the word "comment" the name
// becomes github_comment and `required` becomes ["repo","number","body"].
ToolSpec tool(std::string_view word, ActionClass klass, std::string_view description,
              std::vector<Argument> arguments) {
  // Set to an object explicitly so that a tool without arguments, such as list_repos, still gets
  // `"properties": {}` and not null.
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json required = Json::array();
  for (auto& argument : arguments) {
    // Names must differ within one tool: a repeated name would replace the earlier schema here,
    // yet could be listed twice in `required`.
    schema["properties"][std::string(argument.name)] = std::move(argument.schema);
    if (argument.required) required.push_back(argument.name);
  }
  // The key is written only when it has entries, so list_repos has no `required` at all.
  if (!required.empty()) schema["required"] = std::move(required);
  std::string said(description);
  // The sentence follows from the class, so a tool moved between Read and Send gains or loses it
  // without an edit to its description.
  if (klass == ActionClass::Send) said += approval;
  return ToolSpec{.name = "github_" + std::string(word),
                  .description = std::move(said),
                  .schema = base::json::from_raw(std::move(schema)),
                  .klass = klass};
}

}  // namespace

// Builds the list anew on each call, in the order of the lines below. Moving a line, or an
// argument within one, changes the bytes a caller compares.
std::vector<ToolSpec> GitHub::tools() const {
  using enum ActionClass;
  std::vector<ToolSpec> out;
  out.push_back(tool("list_repos", Read, "The repositories the user's token reaches, the most recently pushed first.", {}));
  out.push_back(tool("list_issues", Read, "Issues and pull requests in a repository, the most recently updated first.",
                     {{"repo", repo_schema(), true},
                      {"state", choice({"open", "closed", "all"})},
                      {"labels", text("Only these labels, comma-separated")},
                      {"since", text("Only updated after this time, ISO 8601")},
                      {"max", count(100)}}));
  // `query` has no description of its own, so the tool's description must explain its syntax.
  // `repo` is optional here and only narrows the search, hence its own text instead of
  // repo_schema().
  out.push_back(tool("search", Read,
                     "Search issues and pull requests with GitHub's search, to find duplicates or what was said "
                     "before: words, and qualifiers like is:open or label:bug.",
                     {{"query", text(), true}, {"repo", text("Only in this repository, owner/name")}, {"max", count(50)}}));
  out.push_back(tool("read_issue", Read, "An issue or pull request with its text and comments, oldest first.",
                     {{"repo", repo_schema(), true}, {"number", number_schema(), true}, {"max", count(100, "Most comments")}}));
  out.push_back(tool("read_pull", Read, "A pull request: what it says, the files it changes, and its checks.",
                     {{"repo", repo_schema(), true}, {"number", number_schema(), true}}));
  // `from` and `to` carry no descriptions; their meaning and the change of order without `from`
  // are told only in the tool's text.
  out.push_back(tool("commits", Read,
                     "Commits, newest last when `from` is given: from a tag, branch or commit to another (default the "
                     "default branch), as for release notes. Without `from`, the latest.",
                     {{"repo", repo_schema(), true}, {"from", text()}, {"to", text()}, {"max", count(250)}}));
  out.push_back(tool("releases", Read,
                     "The latest releases: tag, name, whether it is a draft, when, and the start of its notes.",
                     {{"repo", repo_schema(), true}, {"max", count(20)}}));
  out.push_back(tool("comment", Send, "Comment on an issue or pull request in the user's name.",
                     {{"repo", repo_schema(), true}, {"number", number_schema(), true}, {"body", text(), true}}));
  // Neither `add` nor `remove` is required, since a call may need just one; the schema therefore
  // also admits a call with neither.
  out.push_back(tool("label", Send, "Add or remove labels on an issue or pull request.",
                     {{"repo", repo_schema(), true}, {"number", number_schema(), true}, {"add", list()}, {"remove", list()}}));
  out.push_back(tool("close", Send,
                     "Close an issue as done or not planned (a duplicate is not planned, with a comment naming the "
                     "other), with a comment first if given.",
                     {{"repo", repo_schema(), true},
                      {"number", number_schema(), true},
                      {"reason", choice({"completed", "not_planned"})},
                      {"comment", text()}}));
  out.push_back(tool("create_issue", Send, "Open a new issue in the user's name.",
                     {{"repo", repo_schema(), true}, {"title", text(), true}, {"body", text(), true}, {"labels", list()}}));
  out.push_back(tool("draft_release", Send,
                     "Make a draft release with notes. A draft is not published: the user publishes it on GitHub.",
                     {{"repo", repo_schema(), true},
                      {"tag", text(), true},
                      {"name", text()},
                      {"body", text(), true},
                      {"target", text("The branch or commit a new tag points at")}}));
  return out;
}

}  // namespace orbrand_connectors::github
