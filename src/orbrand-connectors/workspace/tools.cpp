// The fifteen Tavik Workspace tools the agent's model reads, and the eleven that run at once:
// each maps to one tool of the coding app with the arguments built afresh from the agent's.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::workspace {
namespace {

using Json = nlohmann::ordered_json;

// Starts with a space because spec() appends it straight to a finished sentence.
constexpr std::string_view approval = " It is queued for the user's approval and only done if they approve.";
constexpr std::string_view project_said = "id, name or folder, from list_projects";
constexpr std::string_view path_said = "File, relative to the project";

// The schema of a text argument. Without a description the key is left out rather than sent empty.
Json text(std::string_view description = {}) {
  Json out = {{"type", "string"}};
  if (!description.empty()) out["description"] = description;
  return out;
}

Json flag(std::string_view description) { return {{"type", "boolean"}, {"description", description}}; }

// A text argument limited to the listed values, in the order given.
Json choice(std::initializer_list<std::string_view> values) {
  Json out = {{"type", "string"}, {"enum", Json::array()}};
  for (const auto value : values) out["enum"].push_back(value);
  return out;
}

// A whole-number argument. Without a top there is no "maximum" in the schema, as for line numbers:
// whole(1) accepts 1 and up.
Json whole(int bottom, std::optional<int> top = std::nullopt) {
  Json out = {{"type", "integer"}, {"minimum", bottom}};
  if (top) out["maximum"] = *top;
  return out;
}

// One argument of a tool while its schema is put together. The name is a view, so it has to point
// at text that lasts until spec() has copied it; the literals in tools() do.
struct Argument {
  std::string_view name;
  Json schema;
  bool required = false;
};

// Turns one row of tools() into the full tool: "why" becomes "workspace_why", and the arguments
// are split into the schema's properties and its list of required names. `asks` only adds the
// sentence about approval to the description. What makes call() refuse a tool is
// waits_for_approval(), so a new tool of that kind needs both.
ToolSpec spec(std::string_view word, ActionClass klass, std::string_view description, std::vector<Argument> arguments,
              bool asks = false) {
  Json properties = Json::object();
  std::vector<std::string> required;
  for (auto& argument : arguments) {
    // The schema is moved out of the argument, while its name and required mark stay usable for
    // the next line.
    properties[std::string(argument.name)] = std::move(argument.schema);
    if (argument.required) required.emplace_back(argument.name);
  }
  std::string said(description);
  if (asks) said += approval;
  return tool_parts::tool("workspace_" + std::string(word), std::move(said),
                          tool_parts::object_schema(std::move(properties), std::move(required)), klass);
}

// The four tools only `execute` carries out.
bool waits_for_approval(std::string_view tool) {
  // Has to match the tools marked `asks` in tools() and the branches of execute(). A name listed
  // here without such a branch would fall through to call() and be refused even after approval.
  return tool == "workspace_start" || tool == "workspace_send" || tool == "workspace_who_broke_it" ||
         tool == "workspace_undo_instruction";
}

// Returns a reference into args or to the shared null, so args must outlive it. Callers cannot
// tell a missing name from an explicit null.
const Json& member(const Json& args, std::string_view name) {
  static const Json null;
  if (!args.is_object()) return null;
  const auto found = args.find(name);
  return found == args.end() ? null : *found;
}

// Passes values on as they are, with no check of type or range. Missing and null ones are left
// out, so the app sees no key for them.
void copy(const Json& args, Json& out, std::initializer_list<std::string_view> names) {
  for (const auto name : names)
    if (const Json& value = member(args, name); !value.is_null()) out[std::string(name)] = value;
}

// A whole JSON number of at least 0 (no fraction, no exponent, no sign).
std::optional<std::uint64_t> counted(const Json& value) {
  // Numbers parsed from text as non-negative come as unsigned, while ones set from a signed
  // integer in code do not, hence the two checks. 12 passes; -1, 12.0 and "12" give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Pulls a number into low..high, and uses `otherwise` when there is no usable one. With 500, 50000
// and 12000, a given 100 becomes 500, 90000 becomes 50000, and "many" or -5 becomes 12000.
std::uint64_t bounded(const Json& value, std::uint64_t low, std::uint64_t high, std::uint64_t otherwise) {
  const auto given = counted(value);
  if (!given) return otherwise;
  return std::clamp(*given, low, high);
}

// Blank text counts as missing. Trimming serves the check alone, and the id is returned exactly as
// it was given.
base::Result<std::string> thread_of(const Json& args) {
  const Json& value = member(args, "thread_id");
  if (!value.is_string() || base::utf8::trim_white_space(value.get_ref<const std::string&>()).empty())
    return base::fail("missing `thread_id`");
  return value.get<std::string>();
}

}  // namespace

std::string_view Workspace::id() const { return "workspace"; }

std::string Workspace::label() const { return "Tavik Workspace"; }

// Having an account is all that decides whether a bot gets these tools; no request is made to the
// app.
bool Workspace::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

// The check runs a project's own command, though its class in tools() is Internal, so it is
// singled out here by name.
bool Workspace::always_ask(std::string_view tool) const { return tool == "workspace_who_broke_it"; }

// Builds the list anew on each call. Every name here also has to stand in the `known` list of
// call(), or the model is offered a tool that is then refused as unknown. The ranges and choices
// are what the model is told; call() enforces a range itself just for reading a thread and for
// waiting.
std::vector<ToolSpec> Workspace::tools() const {
  using enum ActionClass;
  std::vector<ToolSpec> out;
  out.push_back(spec("symbols", Read,
                     "Look up a symbol in a project's code index in Tavik Workspace, without starting an agent: where "
                     "a function, method, class or type is defined (file:line with its signature) and where it is "
                     "used. Use it to name the exact place in a task before proposing workspace_start.",
                     {{"project", text(project_said), true},
                      {"name", text("The symbol's name; case-insensitive"), true},
                      {"mode", choice({"definitions", "references", "all"})},
                      {"exact", flag("Whole name only (default true)")},
                      {"path", text("Only files under this folder")},
                      {"limit", whole(1, 200)}}));
  // Path and symbol are both optional in the schema, and call() forwards whichever are given
  // without demanding one of them.
  out.push_back(spec("history", Read,
                     "Which earlier agent turns in Tavik Workspace wrote a file or a symbol: thread, message, agent "
                     "and date, newest first, and the file's git log. What was tried before, and why.",
                     {{"project", text(project_said), true},
                      {"path", text(path_said)},
                      {"symbol", text("A function, class or type, instead of a path")}}));
  out.push_back(spec("why", Read,
                     "Why a line of code is there: the thread and the message that had an agent write it, what the "
                     "agent said afterwards, and git blame.",
                     {{"project", text(project_said), true}, {"path", text(path_said), true}, {"line", whole(1), true}}));
  out.push_back(spec("search", Read,
                     "Search every thread in Tavik Workspace: what was asked, what the agents answered and did. How "
                     "something was solved or decided before, or an earlier error and its fix.",
                     {{"query", text("Words that must all occur, or \"an exact phrase\""), true},
                      {"project", text(project_said)},
                      {"limit", whole(1, 100)}}));
  out.push_back(spec("error_origin", Read,
                     "Where a Laravel project's latest errors come from: the errors in storage/logs, each with the "
                     "line in the app's own code it failed on and the instruction (thread, agent, message) that had "
                     "an agent write it. Only for Laravel projects.",
                     {{"project", text(project_said), true}, {"limit", whole(1, 10)}}));
  // Internal rather than Read, because asking starts a chat that uses the user's model. It still
  // runs without approval, and call() sets its time limit.
  out.push_back(spec("ask_author", Internal,
                     "Ask the agent that wrote a line of code why, when workspace_why does not say: Tavik Workspace "
                     "starts a short read-only chat with that agent, picked up where the turn that wrote the line "
                     "ended, and returns its answer. It uses the user's model and tokens, so use it only when the "
                     "reason matters to what you do. The answer is what the agent says it meant, not a guarantee.",
                     {{"project", text(project_said), true},
                      {"path", text(path_said), true},
                      {"line", whole(1), true},
                      {"question", text("What you want to know (default: why the line is the way it is)")}}));
  // Marked as asking, so the description ends with the approval sentence, and the tool is carried
  // out by execute() alone.
  out.push_back(spec("who_broke_it", Internal,
                     "When a project's checks fail: find the earlier instruction whose turn made them fail. Tavik "
                     "Workspace runs the project's own check command against the folder as it was before each "
                     "earlier turn, in a temporary checkout (the working tree is not touched), halving the range, and "
                     "names that message, its thread and the failing output. Takes a while.",
                     {{"project", text(project_said), true}}, true));
  // The one Destructive tool. The numbering from 1 is told to the model both in the description
  // and by the schema's minimum.
  out.push_back(spec("undo_instruction", Destructive,
                     "Take back one earlier instruction in a thread in Tavik Workspace: what its turn changed in the "
                     "folder is undone, what came after stays, and files that do not merge are left and listed. "
                     "`instruction` counts the user's messages in the thread from 1.",
                     {{"thread_id", text(), true}, {"instruction", whole(1), true}}, true));
  // Neither argument is required, so the model may name a thread, a project, both or none, and
  // what is given goes to the app as it is.
  out.push_back(spec("changes", Read,
                     "What a thread's branch changes, by the instructions behind it: the lines it adds compared with "
                     "main, grouped by the message that had an agent write them, with whether the checks passed and "
                     "the files. Use it when a task you started is done, to say what was done.",
                     {{"thread_id", text("The thread whose folder to look at")}, {"project", text(project_said)}}));
  out.push_back(spec("list_projects", Read, "The projects in Tavik Workspace, where coding agents work: id, name, folder.", {}));
  out.push_back(spec("list_threads", Read,
                     "Threads in Tavik Workspace, each a coding agent's task: id, title, project, status.",
                     {{"project", text("Only this project: id, name or folder")}}));
  // The range 500 to 50000 repeats the bounds in call(), so the two should be changed together.
  out.push_back(spec("read_thread", Read, "The latest part of a thread's conversation in Tavik Workspace.",
                     {{"thread_id", text(), true}, {"max_chars", whole(500, 50000)}}));
  // The limit of 300 seconds is the "five minutes" of the description and the upper bound in
  // call(). The follower threads ask for longer waits on a path of their own.
  out.push_back(spec("wait", Read,
                     "Wait for a thread in Tavik Workspace to finish its turn or need the user, at most five minutes, "
                     "and get its status and last reply. You need not wait: the user's thread here is told when a "
                     "thread you started is done.",
                     {{"thread_id", text(), true}, {"timeout_seconds", whole(1, 300)}}));
  // Only project and prompt are required. execute() makes a title from the prompt when none is
  // given, and turns the worktree on unless it is told false.
  out.push_back(spec("start", Send,
                     "Give a coding task to an agent in Tavik Workspace: a new thread in a project, in a Git worktree "
                     "of its own unless told otherwise. Write the task in full: what to change, why, how to know it "
                     "works, and whether to open a pull request with gh. You are told when it is done.",
                     {{"project", text(project_said), true},
                      {"prompt", text(), true},
                      {"title", text()},
                      {"provider", choice({"claude", "codex", "tavik", "gemini", "cursor", "opencode", "pi"})},
                      {"worktree", flag("A worktree of its own; default true")}},
                     true));
  // Both arguments are required here and asked for again in execute(), which fails before anything
  // is sent if one cannot be read.
  out.push_back(spec("send", Send, "Write to a thread in Tavik Workspace, to answer it or steer it.",
                     {{"thread_id", text(), true}, {"text", text(), true}}, true));
  return out;
}

// Runs a tool that needs no approval: checks the name, builds the app's arguments from the
// agent's, sends them and wraps the answer. An error at any step is returned at once.
base::Result<Outcome> Workspace::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  // This list is what lets the last branch below stand for workspace_ask_author without a test. A
  // name added here without a branch of its own would be sent to the app as that tool.
  static constexpr std::string_view known[] = {
      "workspace_symbols",          "workspace_history", "workspace_why",           "workspace_search",
      "workspace_error_origin",     "workspace_ask_author", "workspace_who_broke_it", "workspace_undo_instruction",
      "workspace_changes",          "workspace_list_projects", "workspace_list_threads", "workspace_read_thread",
      "workspace_wait",             "workspace_start", "workspace_send"};
  if (std::find(std::begin(known), std::end(known), tool) == std::end(known))
    return base::fail("unknown tool " + std::string(tool));
  // Comes after the check for unknown names, so a misspelt tool is reported as unknown and not as
  // waiting for approval.
  if (waits_for_approval(tool)) return base::fail(std::string(tool) + " waits for the user's approval");

  const Json& given = base::json::raw(args);
  // Starts empty and takes over just the names each branch lists, so an extra argument made up by
  // the model does not reach the app.
  Json out = Json::object();
  // The app's name for the tool, which is not always the agent's name without its prefix: search
  // becomes search_threads, and changes becomes changes_by_instruction.
  std::string_view app;
  if (tool == "workspace_list_projects") {
    app = "list_projects";
  } else if (tool == "workspace_list_threads") {
    app = "list_threads";
    // A project that is not text is dropped here, and the app is then asked without a project.
    if (const Json& project = member(given, "project"); project.is_string()) out["project"] = project;
  } else if (tool == "workspace_read_thread") {
    app = "read_thread";
    // The app is not asked at all when the thread id is missing or blank.
    out["thread_id"] = TRY(thread_of(given));
    out["max_chars"] = bounded(member(given, "max_chars"), 500, 50000, 12000);
  } else if (tool == "workspace_search") {
    app = "search_threads";
    // Required arguments are not checked on the branches that copy: a missing query is simply left
    // out, and the answer to that is the app's.
    copy(given, out, {"query", "project", "limit"});
  } else if (tool == "workspace_symbols") {
    app = "symbols";
    copy(given, out, {"project", "name", "mode", "exact", "path", "limit"});
  } else if (tool == "workspace_history") {
    app = "history";
    copy(given, out, {"project", "path", "symbol"});
  } else if (tool == "workspace_why") {
    app = "why";
    copy(given, out, {"project", "path", "line"});
  } else if (tool == "workspace_error_origin") {
    app = "error_origin";
    copy(given, out, {"project", "limit"});
  } else if (tool == "workspace_changes") {
    app = "changes_by_instruction";
    copy(given, out, {"thread_id", "project"});
  } else if (tool == "workspace_wait") {
    app = "wait_for_thread";
    out["thread_id"] = TRY(thread_of(given));
    // Without a usable number the wait is 120 seconds; 0 becomes 1 and 900 becomes 300.
    out["timeout_seconds"] = bounded(member(given, "timeout_seconds"), 1, 300, 120);
  } else {  // workspace_ask_author
    app = "ask_author";
    copy(given, out, {"project", "path", "line", "question"});
    // Fixed at 300 seconds. The name is not among those copied, so a timeout given by the agent
    // has no effect.
    out["timeout_seconds"] = 300;
  }
  // The built arguments are moved into the request, so `out` is not to be used after this.
  std::string answer = TRY(this->tool(bot, app, base::json::from_raw(std::move(out))));
  // The answer is wrapped as Outside with the app's name as its source, which keeps it apart from
  // text produced here. execute() turns the same outcome into plain text.
  return Outcome(Outcome::Outside{"tavik workspace", std::move(answer)});
}

}  // namespace orbrand_connectors::workspace
