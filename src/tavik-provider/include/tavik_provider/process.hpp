#pragma once
// The child process every dialect runs its agent in: one JSON value per line on standard input
// and output. A dialect supplies the program, its arguments and environment, a line handler that
// turns one parsed output line into events, and an event hook; its state lives in what those two
// capture.
//
// The child leads its own process group. Shutting down kills the whole group, and so does the
// child's own end, so that nothing it started (a shell command, a stdio MCP server, the agent
// behind a launcher) keeps the output open. A launcher must keep its children in that group or
// tie them to itself (bwrap: --die-with-parent).
//
// Writing to a child that has gone must fail rather than kill the daemon, so the first spawn
// sets SIGPIPE to be ignored in this process when it still has its default action; children get
// the default back.
//
// The process owns its two reader threads and joins them when it goes, so whoever releases the
// last hold on it knows that nothing of the child is left running. A line handler or event hook
// must therefore never hold the process itself (a dialect writes its replies through a slot the
// session empties before it lets go), or the process would be released on its own reader.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_provider/channel.hpp"
#include "tavik_provider/events.hpp"
#include "tavik_provider/session.hpp"

namespace tavik_provider::process {

// How the child is launched, taken from a session's configuration.
struct Launch {
  std::vector<std::string> args;  // the configuration's extra_args
  std::optional<CommandLine> launcher;
  std::optional<HandOff> hand_off;  // dup2ed onto the child's fd 3; its keep-alive held until the reap
  bool clear_env = false;

  static Launch of(const SessionConfig& config);
};

// One parsed output line in, its events out, in order. Runs on the output reader thread.
using LineHandler = std::function<std::vector<events::ProviderEvent>(base::json::Value line)>;
// Sees each event just before it is sent. Runs on the output reader thread.
using EventHook = std::function<void(const events::ProviderEvent& event)>;

// Output lines longer than this are skipped with a warning (on either stream).
inline constexpr std::size_t max_line_bytes = std::size_t{64} << 20;
// Standard-error lines kept for the exit text.
inline constexpr std::size_t tail_lines = 20;

struct Spawn {
  std::filesystem::path program;  // the agent program
  std::vector<std::string> args;  // the dialect's arguments
  Launch launch;
  std::filesystem::path cwd;  // empty: the daemon's own
  Pairs env;                  // set in order after clear_env; a later pair wins
  LineHandler on_line;
  EventHook on_event;  // may be empty
};

class JsonlProcess {
 public:
  struct Spawned;

  // Starts the child and its two reader threads ("{label}-stdout", "{label}-stderr", the label
  // being the program's file name). Failures: "starting {program}" with the system error, a
  // pipe that cannot be made ("stdin", "stdout", "stderr"), a thread that cannot be started.
  static base::Result<Spawned> spawn(Spawn spawn);

  JsonlProcess(const JsonlProcess&) = delete;
  JsonlProcess& operator=(const JsonlProcess&) = delete;
  // Shuts the child down and returns once both reader threads have ended: they get a moment to
  // take the child's last output and send `Exited`, and are then stopped (output that a program
  // outside the child's group keeps open is not waited for).
  ~JsonlProcess();

  // Writes the value as one compact line. When this returns the whole line is in the pipe.
  base::Result<void> write(const base::json::Value& value);
  // Closes the input and kills the child's process group if the child has not been reaped; never
  // waits. A second call finds the input closed and only kills what still runs. The output
  // reader reaps the child and sends `Exited`.
  void shutdown();

  pid_t pid() const noexcept { return pid_; }

  // Whether the child has exited, reaped or not. Never waits.
  bool exited();
  // Whether the child can take no more input: it has exited, or a write found no reader left on
  // its input. Never waits.
  bool ended() { return input_gone_ || exited(); }

  // Used by the output reader.
  struct Internals;
  struct Readers;

 private:
  JsonlProcess(pid_t pid, base::Fd pidfd, base::Fd stdin_fd, std::shared_ptr<const void> keep_alive);
  void kill_group_if_unreaped();

  const pid_t pid_;
  const base::Fd pidfd_;  // empty where the kernel offers none; the reader then polls

  std::mutex stdin_mutex_;
  base::Fd stdin_;  // empty once closed
  // Set when a write met EPIPE; read without the input's lock, which a blocked write holds.
  std::atomic<bool> input_gone_{false};

  std::mutex child_mutex_;
  std::optional<int> status_;  // the raw wait status once reaped
  bool wait_failed_ = false;
  std::shared_ptr<const void> keep_alive_;  // the hand-off's, let go once the child is reaped

  std::unique_ptr<Readers> readers_;  // the reader threads and what they share

  friend struct Internals;
};

struct JsonlProcess::Spawned {
  std::shared_ptr<JsonlProcess> process;
  EventReceiver events;
};

// The session's hold on its child: shuts it down when the session goes. Dialect sessions keep
// their process in one of these.
class OwnedProcess {
 public:
  OwnedProcess() = default;
  explicit OwnedProcess(std::shared_ptr<JsonlProcess> process) : process_(std::move(process)) {}
  OwnedProcess(OwnedProcess&&) noexcept = default;
  OwnedProcess& operator=(OwnedProcess&& other) noexcept {
    if (this != &other) {
      reset();
      process_ = std::move(other.process_);
    }
    return *this;
  }
  ~OwnedProcess() { reset(); }

  JsonlProcess* operator->() const noexcept { return process_.get(); }
  JsonlProcess& operator*() const noexcept { return *process_; }
  // For the dialect's process slot, which its reader writes replies through.
  const std::shared_ptr<JsonlProcess>& shared() const noexcept { return process_; }

 private:
  void reset() {
    if (process_) process_->shutdown();
    process_.reset();
  }
  std::shared_ptr<JsonlProcess> process_;
};

// "exit status: 2", "signal: 9 (SIGKILL)": a raw wait status as the exit text shows it.
std::string exit_status_text(int status);

}  // namespace tavik_provider::process
