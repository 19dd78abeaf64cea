// Starting `codex app-server`: its command line with the MCP servers as configuration overrides,
// its environment, and the session's operations.

#include <cstdio>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "codex_json.hpp"
#include "tavik_provider/find_executable.hpp"

namespace tavik_provider::codex {

namespace {

// The ranges are written out because std::isalnum depends on the locale and could accept letters
// that a bare TOML key does not allow. An empty name is not bare either and has to be quoted.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An argument list as a TOML array of basic strings; the same text as compact JSON except where
// JSON would leave a byte (DEL) that TOML does not allow in a string.
std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += toml_string(items[i]);
  }
  out += ']';
  return out;
}

// Puts the parts together without quoting anything: the key must already have gone through
// toml_key and the value must be finished TOML. Key "docs" and setting "command" with a quoted
// "npx" give mcp_servers.docs.command="npx".
std::string override_of(const std::string& key, std::string_view setting, const std::string& value) {
  return "mcp_servers." + key + "." + std::string(setting) + "=" + value;
}

}  // namespace

std::string toml_string(std::string_view text) {
  // Repaired before the loop, which copies bytes from 0x80 up unchanged and so relies on them
  // being valid UTF-8.
  const std::string repaired = base::utf8::is_valid(text) ? std::string(text) : base::utf8::repair(text);
  std::string out;
  out.reserve(repaired.size() + 2);
  out += '"';
  for (const char c : repaired) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for control characters below 0x20; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return toml_string(key);
}

std::string toml_table(const Pairs& pairs) {
  // A later pair replaces an earlier one of the same name in its place.
  std::vector<std::pair<std::string_view, std::string_view>> unique;
  // A=1, B=2, A=3 gives {A = "3", B = "2"}. The views in the list point into the caller's pairs,
  // which outlive it.
  for (const auto& [name, value] : pairs) {
    bool replaced = false;
    for (auto& kept : unique) {
      if (kept.first == name) {
        kept.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.emplace_back(name, value);
  }
  std::string out = "{";
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_key(unique[i].first);
    out += " = ";
    out += toml_string(unique[i].second);
  }
  out += '}';
  return out;
}

std::string token_variable(std::size_t n) {
  if (n <= 1) return "TAVIK_MCP_TOKEN";
  return "TAVIK_MCP_TOKEN_" + std::to_string(n);
}

// The arguments are the subcommand, then the configuration's own, then one "-c" with its
// assignment per MCP setting. The environment starts as the configuration's, and the token
// variables are appended to it.
Invocation invocation(const SessionConfig& config) {
  Invocation out;
  out.args.push_back("app-server");
  out.args.insert(out.args.end(), config.args.begin(), config.args.end());
  out.env = config.env;
  std::size_t tokens = 0;
  auto add = [&](std::string assignment) {
    out.args.push_back("-c");
    out.args.push_back(std::move(assignment));
  };
  for (const auto& server : config.mcp_servers) {
    const std::string key = toml_key(server.name);
    // A server with a command is started as a program, and its url is not looked at.
    if (server.command) {
      add(override_of(key, "command", toml_string(base::utf8::repair(server.command->program.string()))));
      add(override_of(key, "args", toml_array(server.command->args)));
      if (!server.env.empty()) add(override_of(key, "env", toml_table(server.env)));
    } else if (!server.token.empty()) {
      // Each server its own variable: with one shared name the child would see only the last
      // token and send it to every server.
      const std::string variable = token_variable(++tokens);
      add(override_of(key, "url", toml_string(server.url)));
      add(override_of(key, "bearer_token_env_var", toml_string(variable)));
      // The arguments carry just the variable's name; the token itself reaches the child through
      // its environment. The counter moves on for servers with a token alone, so one without a
      // token between two others leaves no gap in the numbers.
      out.env.emplace_back(variable, server.token);
    } else {
      add(override_of(key, "url", toml_string(server.url)));
      if (!server.headers.empty()) add(override_of(key, "http_headers", toml_table(server.headers)));
    }
  }
  return out;
}

CodexSession::CodexSession(process::OwnedProcess process, std::shared_ptr<SessionState> state,
                           std::shared_ptr<ProcessSlot> slot)
    : process_(std::move(process)), state_(std::move(state)), slot_(std::move(slot)) {}

CodexSession::~CodexSession() {
  // The child is killed first, so a frame the reader is writing fails instead of holding the
  // slot; then the slot lets go before the process does.
  if (process_.shared()) process_->shutdown();
  // Taking the mutex waits out a write that is under way. Once the slot is empty, the raw pointer
  // that start put there can no longer be reached through it; process_ is released after this
  // body, as members are destroyed last.
  std::lock_guard lock(slot_->mutex);
  slot_->write = nullptr;
}

// The state and the slot exist before the child because its line handler needs both. Then the
// child is spawned, the slot filled and "initialize" written, in that order, so the frames that
// answer Codex's reply already have a writer.
base::Result<Started> CodexSession::start(SessionConfig config) {
  std::filesystem::path program;
  // A configured program is taken as it is; the search for "codex" runs just without one.
  if (config.program) {
    program = *config.program;
  } else if (auto found = find_executable("codex")) {
    program = std::move(*found);
  } else {
    return base::fail(std::string(not_found_text));
  }

  Invocation invoked = invocation(config);
  auto shared = std::make_shared<SessionState>(State::of(config));
  auto slot = std::make_shared<ProcessSlot>();

  process::Spawn spawn;
  spawn.program = program;
  spawn.args = std::move(invoked.args);
  spawn.launch = process::Launch::of(config);
  spawn.cwd = config.cwd;
  spawn.env = std::move(invoked.env);
  // The handler holds shared pointers of its own, so the state and the slot stay alive for the
  // reader even after the session is gone. It does not refer to the session, which does not exist
  // yet.
  spawn.on_line = [shared, slot](base::json::Value line) { return handle_message(line, *shared, *slot); };
  auto spawned = TRY(process::JsonlProcess::spawn(std::move(spawn)));

  {
    std::lock_guard lock(slot->mutex);
    // Used only under the slot's lock, which the session takes to empty the slot before the
    // child goes: the reader never keeps the process alive.
    process::JsonlProcess* child = spawned.process.get();
    slot->write = [child](const base::json::Value& frame) -> base::Result<void> { return child->write(frame); };
  }
  // Made before the first write: if that write fails, the early return destroys the session, whose
  // destructor shuts the child down and empties the slot.
  auto session = std::make_unique<CodexSession>(process::OwnedProcess(spawned.process), shared, slot);
  base::json::Value initialize;
  {
    auto state = shared->lock();
    initialize = initialize_frame(state);
  }
  TRY(spawned.process->write(initialize));
  return Started{std::move(session), std::move(spawned.events)};
}

// Runs the decision with the state locked and writes its frames once the inner block has released
// the lock. A write that blocks on the child therefore does not keep the reader from taking the
// state.
template <class Decide>
base::Result<void> CodexSession::decide_and_write(Decide&& decide) const {
  std::vector<base::json::Value> frames;
  {
    auto state = state_->lock();
    frames = decide(state);
  }
  // The first failed write ends the loop and is returned; later frames are not written, and what
  // the decision changed in the state stays changed.
  for (const auto& frame : frames) TRY(process_->write(frame));
  return {};
}

base::Result<void> CodexSession::send(const events::Prompt& prompt) const {
  return decide_and_write([&](LockedState& state) { return send_frames(state, prompt); });
}

base::Result<void> CodexSession::steer(const events::Prompt& prompt) const {
  return decide_and_write([&](LockedState& state) { return steer_frames(state, prompt); });
}

base::Result<void> CodexSession::respond_permission(std::string request_id, PermissionReply reply) const {
  return decide_and_write([&](LockedState& state) { return permission_frames(state, request_id, reply); });
}

base::Result<void> CodexSession::answer_question(std::string request_id, QuestionAnswer answer) const {
  return decide_and_write([&](LockedState& state) { return answer_frames(state, request_id, answer); });
}

base::Result<void> CodexSession::interrupt() const {
  // Waiting requests are cancelled first, and if that cannot be written the interrupt is not sent.
  // The second decision locks the state anew, so it sees a turn that ended in the meantime as
  // over.
  TRY(decide_and_write([](LockedState& state) { return cancel_waiting_frames(state); }));
  return decide_and_write([](LockedState& state) { return interrupt_frames(state); });
}

base::Result<void> CodexSession::set_permission_mode(PermissionMode mode) const {
  // Changes the state alone and writes nothing to the child; the same holds for the model and the
  // effort below.
  state_->lock()->permission_mode = mode;
  return {};
}

base::Result<void> CodexSession::set_model(std::optional<std::string> model) const {
  // An empty name counts as none, the rule that the start's values follow too.
  state_->lock()->model = (model && !model->empty()) ? std::move(model) : std::nullopt;
  return {};
}

base::Result<bool> CodexSession::set_effort(std::optional<std::string> effort) const {
  state_->lock()->effort = (effort && !effort->empty()) ? std::move(effort) : std::nullopt;
  return true;
}

base::Result<void> CodexSession::compact() const {
  return decide_and_write([](LockedState& state) { return compact_frames(state); });
}

void CodexSession::shutdown() const { process_->shutdown(); }

// A session without a process reports false; the check comes first so that an empty process_ is
// not followed.
bool CodexSession::ended() const { return process_.shared() && process_->ended(); }

}  // namespace tavik_provider::codex
