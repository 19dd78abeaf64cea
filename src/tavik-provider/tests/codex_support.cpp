/*
 * Turns provider events into one-line texts for the Codex dialect's tests, and checks protocol
 * messages against the JSON Schema that the Codex program generates. An event goes through
 * std::visit into Describer, and record_pair hands the finished line back. Feeding runs JSON texts
 * through decide on one shared state and collects the resulting events and frames, which describe
 * and dumps can then turn into strings. LogWatch objects share one process-wide log capture and
 * differ only in the position they read from. For schema checks, schema_folder has to come first,
 * because schema_failures passes its folder to the embedded Python script.
 */
#include "codex_support.hpp"
#include "event_lines.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace codex_test {

namespace {

// Dumping as a JSON string escapes quotes and control characters, so a text with a line break
// still fits on one line: a"b becomes "a\"b".
std::string json_text(std::string_view text) { return base::json::Value(text).dump(); }

// An absent text gives the bare word none, while a text that really says none comes out in quotes,
// so the two stay distinct.
std::string optional_text(const std::optional<std::string>& text) { return text ? json_text(*text) : "none"; }

// Accepts "plan-" followed by exactly 32 lowercase hex digits, 37 characters in total. A UUID
// written with dashes or capitals is rejected and would be shown as it stands.
bool is_plan_id(std::string_view id) {
  if (!id.starts_with("plan-") || id.size() != 5 + 32) return false;
  for (const char c : id.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One overload per event kind. std::visit has to be callable with each alternative of the variant,
// so an event kind that no overload accepts stops the build instead of giving an empty line.
struct Describer {
  std::string operator()(const ProviderEvent::SessionStarted& e) const {
    return "SessionStarted " + e.session_id + (e.model ? " model=" + *e.model : "");
  }
  std::string operator()(const ProviderEvent::TextDelta& e) const { return "TextDelta " + json_text(e.text); }
  std::string operator()(const ProviderEvent::ThinkingDelta& e) const { return "ThinkingDelta " + json_text(e.text); }
  std::string operator()(const ProviderEvent::Message& e) const {
    return "Message " + json_text(e.text) + (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "");
  }
  std::string operator()(const ProviderEvent::Thinking& e) const { return "Thinking " + json_text(e.text); }
  // Only the id of a ToolUse is masked; the tool_use_id of an output delta or a result is printed
  // as it comes. The parent stands before the input here, while provider_test::describe puts it
  // after, so the two lines differ for a nested tool call.
  std::string operator()(const ProviderEvent::ToolUse& e) const {
    return "ToolUse " + (is_plan_id(e.id) ? std::string("plan-<uuid>") : e.id) + " " + e.name +
           (e.parent_tool_use_id ? " parent=" + *e.parent_tool_use_id : "") + " " + e.input.dump();
  }
  std::string operator()(const ProviderEvent::ToolOutputDelta& e) const {
    return "ToolOutputDelta " + e.tool_use_id + " " + json_text(e.output);
  }
  std::string operator()(const ProviderEvent::ToolResult& e) const {
    return "ToolResult " + e.tool_use_id + " " + json_text(e.text) + (e.is_error ? " error" : "");
  }
  // A missing tool use or reason is spelled out as none, so these columns are present in the line
  // either way. Suggestions are left out only when they are JSON null; an empty array still shows
  // as suggestions=[].
  std::string operator()(const ProviderEvent::Permission& e) const {
    const auto& r = e.request;
    return "Permission " + r.request_id + " " + r.tool_name + " tool_use=" + r.tool_use_id.value_or("none") +
           " reason=" + optional_text(r.description) + " " + r.input.dump() +
           (r.permission_suggestions.is_null() ? "" : " suggestions=" + r.permission_suggestions.dump());
  }
  // Any kind other than Choice or Text reads as confirm. Each question becomes one bracket:
  // question "Go?" with header "H" and an option "Yes" without description gives ["Go?" "H"
  // "Yes":""], followed by those flags that are set.
  std::string operator()(const ProviderEvent::Question& e) const {
    const auto& r = e.request;
    std::string text = "Question " + r.request_id + " " +
                       (r.kind == tavik_agent_types::QuestionKind::Choice  ? "choice"
                        : r.kind == tavik_agent_types::QuestionKind::Text ? "text"
                                                                           : "confirm") +
                       " title=" + json_text(r.title);
    for (const auto& q : r.questions) {
      text += " [" + json_text(q.question) + " " + json_text(q.header);
      for (const auto& o : q.options) text += " " + json_text(o.label) + ":" + json_text(o.description);
      if (q.multi_select) text += " multi";
      if (q.multiline) text += " multiline";
      if (!q.prefill.empty()) text += " prefill=" + json_text(q.prefill);
      text += "]";
    }
    return text;
  }
  // The four token counts are printed even when zero, whereas the optional values appear only when
  // present. Context tokens are labelled total= here but context= in provider_test::describe. A
  // floating-point cost gets six decimals from std::to_string, so 0.25 reads 0.250000.
  std::string operator()(const ProviderEvent::Usage& e) const {
    std::string text = "Usage in=" + std::to_string(e.input_tokens) + " out=" + std::to_string(e.output_tokens) +
                       " cache_read=" + std::to_string(e.cache_read_tokens) +
                       " cache_write=" + std::to_string(e.cache_write_tokens);
    if (e.context_tokens) text += " total=" + std::to_string(*e.context_tokens);
    if (e.context_window) text += " window=" + std::to_string(*e.context_window);
    if (e.cost_usd) text += " cost=" + std::to_string(*e.cost_usd);
    return text;
  }
  // The error text and the failed flag are independent: a turn can show either one, both or
  // neither.
  std::string operator()(const ProviderEvent::TurnEnded& e) const {
    std::string text = "TurnEnded";
    if (e.duration_ms) text += " duration=" + std::to_string(*e.duration_ms);
    if (e.cost_usd) text += " cost=" + std::to_string(*e.cost_usd);
    if (e.error) text += " error=" + json_text(*e.error);
    if (e.is_error) text += " failed";
    return text;
  }
  // Commands, agents and queued messages show only as counts, so a test comparing these lines
  // notices a changed number of entries but not changed contents.
  std::string operator()(const ProviderEvent::Commands& e) const { return "Commands " + std::to_string(e.commands.size()); }
  std::string operator()(const ProviderEvent::Agents& e) const { return "Agents " + std::to_string(e.agents.size()); }
  std::string operator()(const ProviderEvent::Models& e) const {
    std::string text = "Models";
    for (const auto& m : e.models) text += " " + json_text(m.value) + ":" + json_text(m.display_name);
    return text;
  }
  std::string operator()(const ProviderEvent::Queue& e) const { return "Queue " + std::to_string(e.messages.size()); }
  std::string operator()(const ProviderEvent::Compacting& e) const {
    return std::string("Compacting ") + (e.active ? "on" : "off");
  }
  std::string operator()(const ProviderEvent::Retrying& e) const {
    return "Retrying " + json_text(e.message) + " " + std::to_string(e.attempt) + "/" + std::to_string(e.max_attempts);
  }
  std::string operator()(const ProviderEvent::RateLimited&) const { return "RateLimited"; }
  std::string operator()(const ProviderEvent::Notice& e) const {
    return "Notice " + json_text(e.text) + (e.is_error ? " error" : "");
  }
  std::string operator()(const ProviderEvent::Warning& e) const { return "Warning " + json_text(e.text); }
  std::string operator()(const ProviderEvent::Exited& e) const {
    return "Exited" + (e.text ? " " + json_text(*e.text) : std::string());
  }
};

// Closes every object schema that leaves its members open: an object with "properties" and no
// "additionalProperties" gets "unevaluatedProperties": false, which still counts the members its
// own anyOf/oneOf/allOf branches name; those branches stay open themselves.
constexpr std::string_view schema_script = R"PY(
import json, os, sys
from jsonschema import Draft202012Validator

folder = sys.argv[1]

def close(node, branch_of_object=False):
    if isinstance(node, dict):
        own = 'properties' in node
        for key, value in node.items():
            if key in ('anyOf', 'oneOf', 'allOf') and isinstance(value, list):
                for branch in value:
                    close(branch, own or branch_of_object)
            elif key in ('properties', 'definitions', '$defs', 'patternProperties') and isinstance(value, dict):
                for sub in value.values():
                    close(sub)
            else:
                close(value)
        if own and not branch_of_object and 'additionalProperties' not in node and 'unevaluatedProperties' not in node:
            node['unevaluatedProperties'] = False
    elif isinstance(node, list):
        for item in node:
            close(item)

schemas = {}
def schema_of(name):
    if name not in schemas:
        with open(os.path.join(folder, name), encoding='utf-8') as f:
            schema = json.load(f)
        schema.pop('$schema', None)
        close(schema)
        schemas[name] = schema
    return schemas[name]

# A message is checked against the one branch of a union that names its method, so that a
# failure says what is wrong rather than "not valid under any of the given schemas"; the
# branches differ in their method, so no other branch could accept it.
def validator(name, value):
    schema = schema_of(name)
    method = value.get('method') if isinstance(value, dict) else None
    for branch in schema.get('oneOf', []):
        if branch.get('properties', {}).get('method', {}).get('enum') == [method]:
            return Draft202012Validator(dict(branch, definitions=schema.get('definitions', {})))
    return Draft202012Validator(schema)

failures = 0
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    name, label, text = line.split('\t', 2)
    value = json.loads(text)
    errors = list(validator(name, value).iter_errors(value))
    if errors:
        failures += 1
        said = '; '.join('%s at /%s' % (e.message[:200], '/'.join(map(str, e.absolute_path))) for e in errors[:3])
        print('%s (%s): %s -- %s' % (label, name, said, text[:300]))
print('checked', failures)
)PY";

}  // namespace

// The function returns a value, so GoogleTest's fatal assertions, which need a void function,
// cannot be used. ADD_FAILURE records the message and abort then ends the process, since there is
// no value to hand back.
base::json::Value json(std::string_view text) {
  auto parsed = base::json::Value::parse(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "fixture is not JSON: " << parsed.error().to_string() << "\n" << text;
    std::abort();
  }
  return std::move(parsed).value();
}

namespace {

constexpr std::size_t kept_log_lines = 100'000;

// The function-local static is built once, on the first call, and lives until the program ends.
// Nothing is captured before the first LogWatch exists, so a test has to create its watch before
// the action whose log lines it wants.
const testing_support::LogCapture& process_log_capture() {
  static const testing_support::LogCapture capture = [] {
    // The library registers its logger on first use; this capture takes the name over.
    spdlog::drop("tavik_provider::process");
    return testing_support::LogCapture("tavik_provider::process", kept_log_lines, "%l: %v");
  }();
  return capture;
}

}  // namespace

// Remembers how many lines the shared capture holds now. With 12 lines present the mark is 12, and
// reading starts at index 12, the next line to arrive. Watches can overlap, because none of them
// clears the capture.
LogWatch::LogWatch() : mark_(process_log_capture().lines().size()) {}

// Can be called repeatedly: it reads from the same mark to the current end and does not advance
// the mark. Trailing line endings are cut so that tests can compare the bare text.
std::vector<std::string> LogWatch::lines() const {
  auto all = process_log_capture().lines();
  std::vector<std::string> out;
  for (std::size_t i = mark_; i < all.size(); ++i) {
    // Moving out is fine because `all` is this function's own vector; the capture keeps its lines.
    std::string line = std::move(all[i]);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// The returned text is Describer's line. The shared describe's version is computed only when
// record_pair has a file to write to, and does not affect the result.
std::string describe(const ProviderEvent& event) { return provider_test::record_pair(std::visit(Describer{}, event.variant()), event, provider_test::Durations::shown); }

std::vector<std::string> describe(const std::vector<ProviderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

std::vector<std::string> dumps(const std::vector<base::json::Value>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.dump());
  return out;
}

// The state carries over from one message to the next, so the order of the texts matters. Events
// and frames go into separate lists, each in order of arrival; which event came before which frame
// can no longer be seen. A text that is not JSON aborts the program through json.
tavik_provider::codex::Handled feed(tavik_provider::codex::LockedState& state, const std::vector<std::string>& messages) {
  tavik_provider::codex::Handled all;
  for (const auto& m : messages) {
    auto handled = tavik_provider::codex::decide(state, json(m));
    for (auto& e : handled.events) all.events.push_back(std::move(e));
    for (auto& f : handled.frames) all.frames.push_back(std::move(f));
  }
  return all;
}

// Members not set here keep the defaults of State. Tests can write the fixed thread id and folder
// literally into their expected frames.
tavik_provider::codex::State ready_state() {
  tavik_provider::codex::State state;
  state.cwd = "/work/bot";
  state.thread_id = "th-1";
  state.next_id = 4;
  return state;
}

// Returns the cached folder if it holds ClientRequest.json, and otherwise generates into a private
// work folder and renames the result into place. That file serves as the mark of a complete
// folder. On failure the result is empty and `error` says why.
std::optional<std::filesystem::path> schema_folder(const std::filesystem::path& codex, std::string& error) {
  namespace fs = std::filesystem;
  // One folder per Codex program, made once; concurrent test processes each build their own
  // copy and the first rename wins.
  const fs::path root = testing_support::binary_dir() / "codex-schema";
  // The tag comes from the resolved path, so two symlinks to one program share a folder. The mask
  // limits it to 32 bits, at most ten digits. canonical throws when the path does not exist, so a
  // missing program surfaces as an exception, not through `error`.
  const std::string tag = std::to_string(std::hash<std::string>{}(fs::canonical(codex).string()) & 0xffffffffu);
  const fs::path folder = root / tag;
  if (fs::exists(folder / "ClientRequest.json")) return folder;

  std::error_code ec;
  fs::create_directories(root, ec);
  // The process id keeps concurrent processes out of each other's half-written output. Errors from
  // creating these folders are not looked at here; they show up as a failed generation below.
  const fs::path work = root / (tag + ".partial-" + std::to_string(::getpid()));
  const fs::path home = work / "home";
  fs::create_directories(home, ec);
  const auto generated = testing_support::run(
      {codex.string(), "app-server", "generate-json-schema", "--out", (work / "out").string()}, "",
      {"HOME=" + home.string(), "CODEX_HOME=" + home.string(), "HTTPS_PROXY=http://127.0.0.1:9",
       "HTTP_PROXY=http://127.0.0.1:9", "NO_PROXY=127.0.0.1,localhost"});
  // Exit code 0 alone is not enough: the marker file must exist too, or an incomplete folder would
  // be moved into the cache and reused by later runs.
  if (generated.exit_code != 0 || !fs::exists(work / "out" / "ClientRequest.json")) {
    error = "generate-json-schema failed (" + std::to_string(generated.exit_code) + "): " + generated.err;
    fs::remove_all(work, ec);
    return std::nullopt;
  }
  // Source and target lie under the same root, and the whole directory moves in one step, so other
  // processes do not see a partly filled folder. The error code is ignored because the existence
  // check below decides, whoever made the folder.
  fs::rename(work / "out", folder, ec);  // fails harmlessly when another process was first
  fs::remove_all(work, ec);
  if (!fs::exists(folder / "ClientRequest.json")) {
    error = "schema folder missing after generation: " + folder.string();
    return std::nullopt;
  }
  return folder;
}

// Sends one line per check and reads back one line per failure. An empty list of checks yields no
// failures, because the script then prints just its closing line.
std::vector<std::string> schema_failures(const std::filesystem::path& folder, const std::vector<SchemaCheck>& checks) {
  std::string input;
  // The order is schema, label, JSON, unlike the members of SchemaCheck. The script splits at the
  // first two tabs only, so the JSON may contain tabs but schema and label must not, and none of
  // the three may contain a line break.
  for (const auto& c : checks) input += c.schema + "\t" + c.label + "\t" + c.json + "\n";
  const auto result = testing_support::run({"/usr/bin/python3", "-c", std::string(schema_script), folder.string()}, input);
  std::vector<std::string> failures;
  // An uncaught Python exception, such as a missing schema file or unparsable JSON, ends with a
  // nonzero code. It is reported as a failure so that a check that never ran cannot pass.
  if (result.exit_code != 0) {
    failures.push_back("the schema check did not run: " + result.err);
    return failures;
  }
  std::string_view out = result.out;
  while (!out.empty()) {
    const auto lf = out.find('\n');
    const std::string_view line = out.substr(0, lf);
    // The closing "checked" line is the script's trailer, not a failure. Failure lines begin with
    // the label, so a label must not itself start with "checked ".
    if (!line.starts_with("checked ")) failures.emplace_back(line);
    if (lf == std::string_view::npos) break;
    out.remove_prefix(lf + 1);
  }
  // Without the trailer the script did not reach its end, so missing failure lines would prove
  // nothing even though the exit code was 0.
  if (result.out.find("checked ") == std::string::npos) failures.push_back("the schema check ended early: " + result.err);
  return failures;
}

}  // namespace codex_test
