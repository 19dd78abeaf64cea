#pragma once
// Signing an agent family in for Orbrand: Claude Code's `setup-token` dialogue in a terminal
// window for the user, Grok Build's `grok login` with the daemon's own Grok folder, and the
// threads that wait for those programs to end.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_ipc/agent.hpp"

namespace orbrand_engine {

// Debian's terminal program, x-terminal-emulator, on PATH (or in /usr/bin); none without one.
std::optional<std::filesystem::path> find_terminal();

class SignIns;

// Starts the sign-in of the family and returns at once: tavik is refused (it uses the user's own
// login); claude opens the terminal program on `claude setup-token`, whose token the user then
// pastes (set_claude_token); grok runs `grok login` and, when it ends, takes grok out of the
// refused logins (on success) and sends the fresh status list as the `agents` event. The programs
// are watched by `sign_ins`.
base::Result<void> agent_login(orbrand_ipc::AgentKind kind, const std::filesystem::path& home,
                               orbrand_store::SharedStore& store, orbrand_vault::Vault& vault,
                               const EventSink& events, SignIns& sign_ins, const ProgramRuns& runs = {});

// The sign-in programs under way, each waited for by a thread of its own, and reaped when it
// ends. The engine owns one and destroys it before the store and the vault, which the threads
// use when a sign-in ends: destroying it ends every `grok login` still running, leaves terminal
// windows open (they are the user's), and joins every thread.
class SignIns {
 public:
  using FindTerminal = std::function<std::optional<std::filesystem::path>()>;

  explicit SignIns(FindTerminal terminal = find_terminal);
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // How many sign-in programs are still waited for.
  std::size_t running() const;

  struct State;

 private:
  friend base::Result<void> agent_login(orbrand_ipc::AgentKind kind, const std::filesystem::path& home,
                                        orbrand_store::SharedStore& store, orbrand_vault::Vault& vault,
                                        const EventSink& events, SignIns& sign_ins, const ProgramRuns& runs);
  std::unique_ptr<State> state_;
};

}  // namespace orbrand_engine
