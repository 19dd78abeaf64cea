// Starting an Agent Client Protocol agent and the session's operations. Every operation changes
// the state under its lock, builds its frames there, and writes them only after the lock is
// released.

#include <chrono>

#include "acp_json.hpp"
#include "base/json_nlohmann.hpp"
#include "acp_state.hpp"
#include "tavik_provider/find_executable.hpp"

namespace tavik_provider::acp {

namespace {

// Starts the agent as a child process, sends initialize, and from then on shares one locked state
// with the callback that reads the child's output. The rest of the opening is driven by the
// agent's answers in handle_message, not by start(). Operations used before the session exists
// store their wish in the state, and session_opened applies it. An operation returns once its
// frame is written or stored; what the agent makes of it arrives later as events.
base::Result<void> write(const process::OwnedProcess& process, Json frame) {
  return process->write(base::json::from_raw(std::move(frame)));
}

// A configured program is used as it stands, without a search. A kind with no program name of its
// own must have one configured. Both failure texts tell the user how to put things right.
base::Result<std::filesystem::path> program_of(ProviderKind kind, const SessionConfig& config) {
  if (config.program) return *config.program;
  const KindProgram program = kind_program(kind);
  if (program.searched.empty()) return base::fail("Set the agent command in Settings → Providers");
  if (auto found = find_executable(program.searched)) return *found;
  return base::fail(std::string(program.display_name) + " (`" + std::string(program.searched) +
                    "`) was not found on PATH — install with `" + std::string(program.install_hint) + "`");
}

// Configured arguments replace the default and are not added to it. The default is passed as a
// single argument, so Gemini gets just "--experimental-acp".
std::vector<std::string> arguments_of(ProviderKind kind, const SessionConfig& config) {
  if (!config.args.empty()) return config.args;
  const KindProgram program = kind_program(kind);
  if (program.default_args.empty()) return {};
  return {std::string(program.default_args)};
}

// Announces what the agent may ask of the client. Terminals are declined here, in line with
// agent_request, which answers their methods with an error.
Json initialize_params(bool file_access) {
  Json fs = Json::object();
  fs["readTextFile"] = file_access;
  fs["writeTextFile"] = file_access;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  Json info = Json::object();
  info["name"] = "tavik-workspace";
  info["version"] = "1.19.5";
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(info);
  return params;
}

}  // namespace

base::Result<AcpSession::Started> AcpSession::start(ProviderKind kind, SessionConfig config) {
  auto program = TRY(program_of(kind, config));
  auto shared = std::make_shared<SharedState>(State::of(config));
  auto slot = std::make_shared<ProcessSlot>();

  process::Spawn spawn;
  spawn.program = std::move(program);
  spawn.args = arguments_of(kind, config);
  spawn.launch = process::Launch::of(config);
  spawn.cwd = config.cwd;
  // Moved out only after State::of, arguments_of and Launch::of have been given the whole config;
  // below this only no_client_files is read.
  spawn.env = std::move(config.env);
  // The callback owns a share of both state and slot, so a line that arrives while the session is
  // going away still finds them alive.
  spawn.on_line = [shared, slot](base::json::Value line) { return handle_message(base::json::raw(line), *shared, *slot); };
  auto spawned = TRY(process::JsonlProcess::spawn(std::move(spawn)));

  {
    std::lock_guard lock(slot->mutex);
    // A plain pointer that owns nothing; the destructor clears it. It must be set before
    // initialize goes out, because the answer makes handle_message write the next frame through
    // the slot.
    slot->process = spawned.process.get();
  }
  auto session = std::make_unique<AcpSession>(shared, slot, process::OwnedProcess(std::move(spawned.process)));
  // On failure the session goes, which shuts the child down.
  TRY(session->request("initialize", base::json::from_raw(initialize_params(!config.no_client_files)),
                       Pending::Initialize{}));
  return Started{std::move(session), std::move(spawned.events)};
}

AcpSession::AcpSession(std::shared_ptr<SharedState> shared, std::shared_ptr<ProcessSlot> slot,
                       process::OwnedProcess process)
    : shared_(std::move(shared)), slot_(std::move(slot)), process_(std::move(process)) {}

AcpSession::~AcpSession() {
  // The child is killed first, so a reply the reader is writing fails instead of holding the
  // slot; then the slot lets go before the process does.
  if (process_.shared()) process_->shutdown();
  std::lock_guard lock(slot_->mutex);
  slot_->process = nullptr;
}

// The pending entry exists before the write starts, so a quick answer is still recognised.
base::Result<void> AcpSession::request(std::string_view method, base::json::Value params, Pending kind) const {
  Json frame;
  {
    auto state = shared_->lock();
    frame = request_frame(state, method, std::move(base::json::raw(params)), std::move(kind));
  }
  return write(process_, std::move(frame));
}

std::optional<std::string> AcpSession::session_id() const {
  return shared_->lock()->session_id;
}

// Before the session is open the prompt is only queued, and success is returned though nothing has
// been written. Afterwards it goes out at once, with a turn entry whose start time turn_ended uses
// for the duration.
base::Result<void> AcpSession::send(const events::Prompt& prompt) const {
  Json frame;
  {
    auto state = shared_->lock();
    Json blocks = prompt_blocks(prompt);
    if (!state->session_id) {
      // Sent once the session exists, in this order.
      state->queue.push_back(std::move(blocks));
      return {};
    }
    Json params = Json::object();
    params["sessionId"] = *state->session_id;
    params["prompt"] = with_instructions(state, std::move(blocks));
    frame = request_frame(state, "session/prompt", std::move(params), Pending::Turn{std::chrono::steady_clock::now()});
  }
  return write(process_, std::move(frame));
}

// Sent as one more prompt with its own turn, by the same path as any other.
base::Result<void> AcpSession::steer(const events::Prompt& prompt) const { return send(prompt); }

base::Result<void> AcpSession::respond_permission(std::string request_id, PermissionReply reply) const {
  std::optional<WaitingPermission> waiting;
  {
    auto state = shared_->lock();
    auto& permissions = state->permissions;
    // Removing the entry under the lock lets a request be answered only once, even if interrupt
    // runs at the same time. An unknown or already answered id is no error and sends nothing.
    if (auto found = permissions.find(request_id); found != permissions.end()) {
      waiting = std::move(found->second);
      permissions.erase(found);
    }
  }
  if (!waiting) return {};

  // Each reply has a preferred kind and a second best. Allow takes "allow_once" and settles for
  // "allow_always"; a denial takes "reject_once", then "reject_always". If neither is offered the
  // outcome is cancelled.
  const auto [first, second] = std::visit(
      [](const auto& r) -> std::pair<std::string_view, std::string_view> {
        using Reply = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<Reply, PermissionReply::Allow>) return {"allow_once", "allow_always"};
        if constexpr (std::is_same_v<Reply, PermissionReply::AllowForSession>) return {"allow_always", "allow_once"};
        return {"reject_once", "reject_always"};  // the deny message has no place in the protocol
      },
      static_cast<const PermissionReply::Variant&>(reply));

  const auto option_id = choose_option(waiting->options, first, second);
  return write(process_, result_frame(waiting->id, permission_outcome(option_id)));
}

// Accepts any answer and sends nothing; no handler here raises a question.
base::Result<void> AcpSession::answer_question(std::string, QuestionAnswer) const { return {}; }

// Open permission requests are answered as cancelled before the turn itself is, so the agent is
// not left waiting on them. They are moved out and cleared under the lock, so a late reply from
// the user finds nothing.
base::Result<void> AcpSession::interrupt() const {
  std::vector<WaitingPermission> waiting;
  std::optional<std::string> session_id;
  {
    auto state = shared_->lock();
    for (auto& [key, permission] : state->permissions) waiting.push_back(std::move(permission));
    state->permissions.clear();
    session_id = state->session_id;
  }
  for (const auto& permission : waiting) TRY(write(process_, result_frame(permission.id, permission_outcome(std::nullopt))));
  if (!session_id) return {};
  // A notification has no id and gets no pending entry. The turn still ends through the answer to
  // its own session/prompt.
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "session/cancel";
  notification["params"] = Json{{"sessionId", *session_id}};
  return write(process_, std::move(notification));
}

base::Result<void> AcpSession::set_permission_mode(PermissionMode mode) const {
  Json frame;
  {
    auto state = shared_->lock();
    // Stored even when no frame follows: session_opened applies it once the session exists, and
    // permission_request checks it for full access whatever modes the agent offers.
    state->mode = mode;
    const auto mode_id = mode_for(state->modes, mode);
    if (!state->session_id || !mode_id) return {};
    Json params = Json::object();
    params["sessionId"] = *state->session_id;
    params["modeId"] = *mode_id;
    frame = request_frame(state, "session/set_mode", std::move(params), Pending::Setting{});
  }
  return write(process_, std::move(frame));
}

base::Result<void> AcpSession::set_model(std::optional<std::string> model) const {
  if (!model || model->empty()) return {};
  Json frame;
  {
    auto state = shared_->lock();
    // Kept for session_opened if there is no session yet. An empty model returned above, so it
    // does not overwrite an earlier choice.
    state->model = *model;
    if (!state->session_id) return {};
    Json params = Json::object();
    params["sessionId"] = *state->session_id;
    params["modelId"] = *model;
    frame = request_frame(state, "session/set_model", std::move(params), Pending::Setting{});
  }
  return write(process_, std::move(frame));
}

// Returns true for any effort and sends nothing to the agent.
base::Result<bool> AcpSession::set_effort(std::optional<std::string>) const { return true; }

// The command travels as ordinary prompt text, so it queues before the session opens and counts as
// a turn.
base::Result<void> AcpSession::compact() const { return send(events::Prompt{"/compact", {}}); }

// Nothing to ask for: usage comes with the agent's updates and at the end of a turn.
base::Result<void> AcpSession::refresh_usage() const { return {}; }

void AcpSession::shutdown() const { process_->shutdown(); }

// An empty handle reads as not ended instead of being dereferenced.
bool AcpSession::ended() const { return process_.shared() && process_->ended(); }

}  // namespace tavik_provider::acp
