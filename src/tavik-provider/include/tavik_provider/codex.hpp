#pragma once
// The Codex dialect: `codex app-server`, spoken to in JSON-RPC lines without a "jsonrpc" member.
// Requests are {"id","method","params"}, replies to Codex's own requests {"id","result"} (or
// "error"), notifications {"method"}.
//
// The session's state, its frames and the reading of what Codex sends live in the dialect's own
// codex_state.hpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "tavik_provider/process.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::codex {

struct State;  // the session's state (the dialect's own codex_state.hpp)
using SessionState = base::Guarded<State>;  // the State and the lock that guards it
struct ProcessSlot;  // where the output reader writes its frames

class CodexSession final : public AgentSession {
 public:
  // Finds and starts `codex app-server`, writes "initialize" (id 1) and returns without waiting
  // for an answer. Failures: Codex not found, the child not started, "initialize" not written.
  static base::Result<Started> start(SessionConfig config);

  CodexSession(process::OwnedProcess process, std::shared_ptr<SessionState> state, std::shared_ptr<ProcessSlot> slot);
  ~CodexSession() override;

  base::Result<void> send(const events::Prompt& prompt) const override;
  base::Result<void> steer(const events::Prompt& prompt) const override;
  base::Result<void> respond_permission(std::string request_id, PermissionReply reply) const override;
  base::Result<void> answer_question(std::string request_id, QuestionAnswer answer) const override;
  base::Result<void> interrupt() const override;
  base::Result<void> set_permission_mode(PermissionMode mode) const override;
  base::Result<void> set_model(std::optional<std::string> model) const override;
  base::Result<bool> set_effort(std::optional<std::string> effort) const override;
  base::Result<void> compact() const override;
  base::Result<void> refresh_usage() const override { return {}; }
  void shutdown() const override;
  bool ended() const override;

 private:
  // Decides under the state lock, then writes what was decided; the first failed write ends it.
  template <class Decide>
  base::Result<void> decide_and_write(Decide&& decide) const;

  process::OwnedProcess process_;
  std::shared_ptr<SessionState> state_;
  std::shared_ptr<ProcessSlot> slot_;
};

// The text start fails with when no program is configured and none is found.
inline constexpr std::string_view not_found_text =
    "Codex (`codex`) was not found on PATH — install with `npm install -g @openai/codex`";

}  // namespace tavik_provider::codex
