#pragma once
// The Agent Client Protocol session: JSON-RPC 2.0 with the agent, one object per line on its
// standard input and output. Serves Gemini CLI, Cursor Agent, OpenCode and any agent program the
// user names. The session opens itself from the agent's answers (initialize, then session/new or
// session/load, then the mode, the model and the prompts that were queued meanwhile); the reader
// side lives in the dialect's own acp_state.hpp.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_provider/channel.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/process.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::acp {

// The kind of a request that waits for its answer; it decides how the answer is read.
namespace pending {
struct Initialize {
  friend bool operator==(const Initialize&, const Initialize&) = default;
};
struct NewSession {
  friend bool operator==(const NewSession&, const NewSession&) = default;
};
struct LoadSession {
  std::string session_id;  // the one being resumed
  friend bool operator==(const LoadSession&, const LoadSession&) = default;
};
struct Turn {
  std::chrono::steady_clock::time_point built;  // for the turn's duration
  friend bool operator==(const Turn&, const Turn&) = default;
};
struct Setting {  // session/set_mode, session/set_model
  friend bool operator==(const Setting&, const Setting&) = default;
};
}  // namespace pending

struct Pending : std::variant<pending::Initialize, pending::NewSession, pending::LoadSession, pending::Turn,
                              pending::Setting> {
  using Variant =
      std::variant<pending::Initialize, pending::NewSession, pending::LoadSession, pending::Turn, pending::Setting>;
  using Initialize = pending::Initialize;
  using NewSession = pending::NewSession;
  using LoadSession = pending::LoadSession;
  using Turn = pending::Turn;
  using Setting = pending::Setting;
  using Variant::Variant;
  friend bool operator==(const Pending&, const Pending&) = default;
};

// The agent program of each kind; custom_acp has none of these.
struct KindProgram {
  std::string_view searched;      // the command looked up when the configuration names none
  std::string_view default_args;  // one word, or empty
  std::string_view display_name;
  std::string_view install_hint;
};
KindProgram kind_program(ProviderKind kind);

// The agent's own mode id for a permission mode: the first candidate of the mode that an offered
// id equals, ASCII letters compared without case, spelled as the agent offers it.
std::optional<std::string> mode_for(std::span<const std::string> modes, PermissionMode mode);

struct State;  // the session's state (the dialect's own acp_state.hpp)
using SharedState = base::Guarded<State>;  // the State and its lock
struct ProcessSlot;  // the process, once there is one, for the reader's replies

class AcpSession final : public AgentSession {
 public:
  struct Started;

  // Starts the program of `kind` (the configuration's program when it names one) and writes
  // `initialize`; the rest of the opening follows the agent's answers. Failures: no program was
  // configured for custom_acp, the program was not found, it could not be started, or
  // `initialize` could not be written.
  static base::Result<Started> start(ProviderKind kind, SessionConfig config);

  AcpSession(std::shared_ptr<SharedState> shared, std::shared_ptr<ProcessSlot> slot,
             process::OwnedProcess process);
  ~AcpSession() override;

  // Builds the request under the state lock, recording its kind, and writes it after the lock is
  // released.
  base::Result<void> request(std::string_view method, base::json::Value params, Pending kind) const;
  // The agent's session id, once session/new or session/load succeeded.
  std::optional<std::string> session_id() const;

  base::Result<void> send(const events::Prompt& prompt) const override;
  base::Result<void> steer(const events::Prompt& prompt) const override;
  base::Result<void> respond_permission(std::string request_id, PermissionReply reply) const override;
  base::Result<void> answer_question(std::string request_id, QuestionAnswer answer) const override;
  base::Result<void> interrupt() const override;
  base::Result<void> set_permission_mode(PermissionMode mode) const override;
  base::Result<void> set_model(std::optional<std::string> model) const override;
  base::Result<bool> set_effort(std::optional<std::string> effort) const override;
  base::Result<void> compact() const override;
  base::Result<void> refresh_usage() const override;
  void shutdown() const override;
  bool ended() const override;

 private:
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<ProcessSlot> slot_;
  process::OwnedProcess process_;
};

struct AcpSession::Started {
  std::unique_ptr<AcpSession> session;
  EventReceiver events;
};

}  // namespace tavik_provider::acp
