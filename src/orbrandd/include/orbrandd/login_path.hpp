#pragma once
// The PATH of the user's login shell. A daemon started by the session manager gets a bare PATH;
// the user's own programs (agents, git, browsers) are found through the PATH their login shell
// sets up, asked for once at start. A slow profile must not hold up serving: the shell is asked
// beside it, and whoever looks for a program waits for the answer (base/search_path.hpp).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace orbrandd {

struct LoginPathOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(5);  // the shell is killed after this
  std::chrono::milliseconds poll = std::chrono::milliseconds(50);
  // Set when the answer is no longer wanted: the shell is killed with what it started, reaped,
  // and nothing is logged. Looked at between two polls.
  const std::atomic<bool>* stop = nullptr;
};

// The shell to ask: SHELL when it is valid text, not empty and absolute; else the user
// database's shell when it is absolute; else /bin/sh.
std::string login_shell(std::optional<std::string_view> shell_variable, std::optional<std::string_view> account_shell);
// The same for this process's SHELL and user.
std::string login_shell();

// The login shell's entries first, as they stand (empty ones and repeats included), then each
// entry of the current PATH that is not empty and not yet in the list.
std::string merge_paths(std::string_view shell_path, std::string_view current_path);

// Runs `shell -l -c 'printf '%s' "$PATH"'` and gives the PATH to set, or nothing to keep the
// current one: the shell could not start (a warning), did not end in time (killed with what it
// started, reaped, a warning), or printed nothing with a "/" in it (silently). Its exit status
// does not matter. `current_path` is none when PATH is unset or not valid text.
std::optional<std::string> path_from_login_shell(const std::string& shell, std::optional<std::string_view> current_path,
                                                 const LoginPathOptions& options = {});

// Serve mode's start-up step: unless ORBRAND_LOGIN_PATH is exactly "off", asks the login shell on
// a thread of its own while the daemon goes on to serve, then sets PATH and logs "PATH from the
// login shell" when it found one. From the start until the answer is in (or the shell was given
// up), finding a program on PATH waits for it, and each such wait logs "waiting for the login
// shell's PATH". Made before any other thread exists.
class LoginPathQuestion {
 public:
  // When no thread can be started for the question, nothing is asked and started() says why.
  explicit LoginPathQuestion(LoginPathOptions options = {});
  // A shell still running is killed with what it started and reaped; PATH then stays.
  ~LoginPathQuestion();
  LoginPathQuestion(const LoginPathQuestion&) = delete;
  LoginPathQuestion& operator=(const LoginPathQuestion&) = delete;

  // Fails when the question could not be put: the daemon cannot start a thread.
  base::Result<void> started() const;

 private:
  std::optional<std::string> failure_;
  std::unique_ptr<std::atomic<bool>> stop_ = std::make_unique<std::atomic<bool>>(false);
  std::thread asking_;
};

}  // namespace orbrandd
