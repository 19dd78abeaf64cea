#pragma once
// What the serve tests share: a client of the socket, the old daemon (tests/fakes/old_daemon.py),
// serve run in this process with short waits, and util-linux flock asked about the lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "child.hpp"
#include "log_lines.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/serve.hpp"

namespace orbrandd_test {

namespace fs = std::filesystem;

// The daemon's files under the home folder of the test (ORBRAND_HOME).
fs::path run_folder();
fs::path lock_path();

// The reply line to `{"id":1,"method":"hello","params":{"version":1}}` from a daemon of that version.
std::string hello_reply(std::string_view version);
inline constexpr std::string_view hello_request = "{\"id\":1,\"method\":\"hello\",\"params\":{\"version\":1}}\n";

// One connection to a Unix socket, with bounded reads.
class Client {
 public:
  explicit Client(const fs::path& socket);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // The next line, without its line feed; nothing at the end of input or after the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whether the other side closed the connection (reading gives end of input) within the limit.
  bool sees_end(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whether the connection is still open after the wait: nothing to read, no end.
  bool stays_open(std::chrono::milliseconds wait);
  // Shuts one side of the connection or both (SHUT_RD, SHUT_WR, SHUT_RDWR), as shutdown(2) does.
  bool shut(int how);

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Says hello on a new connection; the reply line or nothing.
std::optional<std::string> ask_hello(const fs::path& socket);

// Whether util-linux `flock -n <lock> true` gets the lock at once.
bool lock_is_free(const fs::path& lock);

// util-linux `flock <lock> sleep 60`: the lock held by a process that never listens on the
// socket. Returned once the lock is held.
std::unique_ptr<Child> hold_lock_elsewhere();

std::string read_file(const fs::path& path);

// `orbrandd serve` on the test's home: the memory vault, no login path, plain logs on stderr, the
// default socket, and the webhook on `webhook_port`; `extra` adds or overrides variables.
ChildOptions served_daemon(std::string webhook_port,
                           std::vector<std::pair<std::string, std::optional<std::string>>> extra = {});

// A path in the folder of exactly `bytes` bytes, for the socket path's limit.
std::string path_of_length(const fs::path& folder, std::size_t bytes);

// tests/fakes/old_daemon.py on the lock and socket of ORBRAND_HOME, started and ready.
class OldDaemon {
 public:
  OldDaemon(const std::string& version, const std::string& reply = "hello", const std::string& on_term = "exit");
  bool ready() const { return ready_; }
  const Child& child() const { return *child_; }
  pid_t pid() const { return child_->pid(); }
  // The signals it noted, "TERM" a line each.
  std::string signals() const;

 private:
  fs::path signals_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The hand-over's waits, short: a test spends seconds, not a minute.
orbrandd::ServeOptions short_waits();

// serve() run on a runtime of its own in this process.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(orbrandd::ServeOptions options = short_waits());
  // Stops it with SIGTERM when it listens, and waits for its end.
  ~InProcessDaemon();

  // Waits for "listening on" among the lines logged since it started.
  bool wait_listening(int seconds = 60) const { return log_.wait_for("listening on", seconds); }
  // Its result once serve() returned (and the runtime was left), or nothing after the limit.
  std::optional<base::Result<void>> result(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // SIGTERM to this process, which the daemon watches once it listens.
  void terminate() const;
  const LogLines& log() const { return log_; }

 private:
  LogLines log_;
  orbrandd::Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<base::Result<void>> result_;
  std::thread thread_;
};

}  // namespace orbrandd_test
