// TavikSession: starting the maker's agent or pi in RPC mode, and the commands its operations
// write.

#include <string>
#include <utility>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "tavik_provider/find_executable.hpp"
#include "tavik_provider/tavik.hpp"

namespace tavik_provider::tavik {

namespace {

using Json = nlohmann::ordered_json;

base::json::Value object_of(Json json) { return base::json::from_raw(std::move(json)); }

base::json::Value typed(std::string_view type) { return object_of(Json::object({{"type", type}})); }

// Prompt and steer share this shape and differ only in the type. The images member is written even
// when there are none, as an empty array.
base::json::Value message_command(std::string_view type, const events::Prompt& prompt) {
  Json command = Json::object();
  command["type"] = type;
  command["message"] = prompt.text;
  command["images"] = base::json::raw(images(prompt.images));
  return object_of(std::move(command));
}

}  // namespace

// A configured program is taken as it is, without a search; a missing one shows up only when the
// process is started. The MCP variables are appended after the caller's own environment entries.
base::Result<Started> TavikSession::start(SessionConfig config) {
  std::filesystem::path program;
  if (config.program) {
    program = *config.program;
  } else if (auto found = find_executable("tavik")) {
    program = std::move(*found);
  } else {
    return base::fail(std::string(tavik_not_found));
  }
  const Pairs servers = mcp_environment(config.mcp_servers);
  config.env.insert(config.env.end(), servers.begin(), servers.end());
  return start_with(std::move(program), std::move(config));
}

// Same steps as start, except that no MCP variables are added to the environment.
base::Result<Started> TavikSession::start_pi(SessionConfig config) {
  std::filesystem::path program;
  if (config.program) {
    program = *config.program;
  } else if (auto found = find_executable("pi")) {
    program = std::move(*found);
  } else {
    return base::fail(std::string(pi_not_found));
  }
  return start_with(std::move(program), std::move(config));
}

base::Result<Started> TavikSession::start_with(std::filesystem::path program, SessionConfig config) {
  return start_with(std::move(program), std::move(config), process::JsonlProcess::spawn);
}

// The spawner is a parameter so that the process can be supplied by the caller. Arguments, launch
// settings and folder are read from the configuration before its environment is moved out.
base::Result<Started> TavikSession::start_with(std::filesystem::path program, SessionConfig config,
                                               const Spawner& spawner) {
  process::Spawn spawn;
  spawn.program = std::move(program);
  spawn.args = arguments(config);
  spawn.launch = process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = std::move(config.env);
  // The lambda owns the parser and is mutable because the parser keeps turn state between lines.
  // Each process gets its own.
  spawn.on_line = [parser = RpcParser()](base::json::Value line) mutable { return parser.parse(line); };
  auto spawned = TRY(spawner(std::move(spawn)));

  auto session = std::make_unique<TavikSession>(std::move(spawned.process));
  // Asks for what the receiver needs first. The answers are not awaited: they arrive as ordinary
  // lines, which the parser turns into SessionStarted, Commands and Models events.
  for (const auto& [type, name] : {std::pair{"get_state", "state"}, std::pair{"get_commands", "commands"},
                                   std::pair{"get_available_models", "models"}}) {
    if (auto written = session->command(typed(type), name); !written.ok()) {
      // The process is already running, so it is shut down before the error is returned.
      session->shutdown();
      return std::move(written).error();
    }
  }
  return Started{std::move(session), std::move(spawned.events)};
}

TavikSession::TavikSession(std::shared_ptr<process::JsonlProcess> process) : process_(std::move(process)) {}

base::Result<void> TavikSession::write(const base::json::Value& line) const {
  // Once the agent has gone its input is closed for good, whatever the pipe reports.
  if (process_->exited()) return base::fail("the session is closed");
  auto written = process_->write(line);
  // The agent can exit between the check above and the write. The pipe's error is then replaced,
  // so callers see the same text in both cases.
  if (!written.ok() && process_->exited()) return base::fail("the session is closed");
  return written;
}

// Gives the frame an id made of the name and a running number, such as "prompt_7", and writes it.
// The number is taken in one atomic step, so concurrent callers never share an id. It is used up
// even if the frame is rejected or the write fails.
base::Result<void> TavikSession::command(base::json::Value frame, std::string_view name) const {
  const std::uint64_t number = next_command_.fetch_add(1);
  Json& object = base::json::raw(frame);
  if (!object.is_object()) return base::fail("a command must be a JSON object");
  // ordered_json keeps a replaced member in its place and adds a new one last.
  object["id"] = std::string(name) + "_" + std::to_string(number);
  return write(frame);
}

base::Result<void> TavikSession::send(const events::Prompt& prompt) const {
  return command(message_command("prompt", prompt), "prompt");
}

base::Result<void> TavikSession::steer(const events::Prompt& prompt) const {
  return command(message_command("steer", prompt), "steer");
}

// The parser produces no permission requests, so there is nothing to answer and the call just
// succeeds.
base::Result<void> TavikSession::respond_permission(std::string, PermissionReply) const { return {}; }

base::Result<void> TavikSession::answer_question(std::string request_id, QuestionAnswer answer) const {
  Json response = Json::object();
  response["type"] = "extension_ui_response";
  response["id"] = std::move(request_id);
  std::visit(
      [&](const auto& given) {
        using Given = std::decay_t<decltype(given)>;
        if constexpr (std::is_same_v<Given, QuestionAnswer::Answers>) {
          // Only the first answer is sent, which matches the single question the parser puts into
          // each request. An empty list becomes an empty string.
          response["value"] = given.answers.empty() ? std::string() : given.answers.front();
        } else if constexpr (std::is_same_v<Given, QuestionAnswer::Confirmed>) {
          response["confirmed"] = given.confirmed;
        } else {
          // Every other kind of answer is sent as a cancellation.
          response["cancelled"] = true;
        }
      },
      static_cast<const QuestionAnswer::Variant&>(answer));
  // The agent's own request id, not a command id.
  return write(object_of(std::move(response)));
}

base::Result<void> TavikSession::interrupt() const { return command(typed("abort"), "abort"); }

// Nothing is written to the agent; the call reports success for any mode.
base::Result<void> TavikSession::set_permission_mode(PermissionMode) const { return {}; }

// Splits at the first slash only, so "a/b/c" gives provider "a" and model id "b/c". No model, or
// an id without a slash, is a success that sends nothing and keeps the current model.
base::Result<void> TavikSession::set_model(std::optional<std::string> model) const {
  if (!model) return {};
  const auto slash = model->find('/');
  if (slash == std::string::npos) return {};
  Json frame = Json::object();
  frame["type"] = "set_model";
  frame["provider"] = model->substr(0, slash);
  frame["modelId"] = model->substr(slash + 1);
  return command(object_of(std::move(frame)), "set_model");
}

// No effort or an empty one sends nothing and still returns true. True otherwise means that the
// command was written, not that the agent accepted it.
base::Result<bool> TavikSession::set_effort(std::optional<std::string> effort) const {
  if (!effort || effort->empty()) return true;
  Json frame = Json::object();
  frame["type"] = "set_thinking_level";
  frame["level"] = *effort;
  TRY(command(object_of(std::move(frame)), "thinking"));
  return true;
}

base::Result<void> TavikSession::compact() const { return command(typed("compact"), "compact"); }

// Success means only that the question was written; the figures arrive later as a Usage event.
base::Result<void> TavikSession::refresh_usage() const { return command(typed("get_session_stats"), "stats"); }

void TavikSession::shutdown() const { process_->shutdown(); }

bool TavikSession::ended() const { return process_->ended(); }

}  // namespace tavik_provider::tavik
