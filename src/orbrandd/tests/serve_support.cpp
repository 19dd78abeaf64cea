/*
 * Gives daemon tests both ends of the daemon's local socket and lock file. A raw client connects,
 * sends bytes and reads lines against a deadline. Child processes play a lock holder or an older
 * daemon, and the daemon itself can be served on a thread of the test program or described as a
 * child with a prepared environment. All of them find each other through paths worked out from the
 * current home, so the home must be settled before any is built.
 */
#include "serve_support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orbrand_ipc/paths.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

using namespace std::chrono_literals;

fs::path run_folder() { return orbrand_ipc::home() / "run"; }
fs::path lock_path() { return run_folder() / "orbrandd.lock"; }

// The version is pasted in unescaped, so it must hold no quote or backslash. No newline is added
// at the end.
std::string hello_reply(std::string_view version) {
  return "{\"kind\":\"reply\",\"id\":1,\"result\":{\"type\":\"hello\",\"data\":{\"version\":1,\"daemon_version\":\"" +
         std::string(version) + "\"}}}";
}

Client::Client(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed address supplies: with
  // Linux's 108 bytes, 107 characters is the longest that fits.
  if (socket.native().size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would end the whole test program with SIGPIPE
    // instead of making this return false.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The socket may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The limit covers the whole line, however many chunks it comes in. At the end of the stream an
// unfinished line is not returned.
std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so a line already received is returned even with no time left.
    // If "a\nb\n" came in one chunk, this call returns "a" and the next returns "b" without
    // polling.
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Bytes that arrive before the end are thrown away, not put in the buffer, so a later read_line
// cannot find them.
bool Client::sees_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as an end too: Linux reports one when the peer closes with our bytes still
    // unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// True only if the full wait passes with nothing to report: arriving bytes make it false just as a
// close does.
bool Client::stays_open(std::chrono::milliseconds wait) {
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) == 0;
}

bool Client::shut(int how) { return ::shutdown(fd_, how) == 0; }

std::optional<std::string> ask_hello(const fs::path& socket) {
  Client client(socket);
  if (!client.connected() || !client.send(hello_request)) return std::nullopt;
  return client.read_line();
}

// The probe takes the lock for a moment itself; any failure to run it also reads as not free.
bool lock_is_free(const fs::path& lock) {
  return testing_support::run({"/usr/bin/flock", "-n", lock.string(), "/bin/true"}).exit_code == 0;
}

std::unique_ptr<Child> hold_lock_elsewhere() {
  std::error_code ignored;
  fs::create_directories(run_folder(), ignored);
  // Without -n the holder waits its turn, so a probe that has the lock just then only delays it.
  // The lock is held for 60 seconds at most.
  auto holder = std::make_unique<Child>(ChildOptions{{"/usr/bin/flock", lock_path().string(), "/bin/sleep", "60"}, {}});
  for (int i = 0; i < 6000 && lock_is_free(lock_path()); ++i) std::this_thread::sleep_for(10ms);
  return holder;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The length counts the folder and its slash: "/tmp/a" and 10 give "/tmp/a/sss". It must be no
// less than these take.
std::string path_of_length(const fs::path& folder, std::size_t bytes) {
  std::string path = (folder / "").string();
  return path + std::string(bytes - path.size(), 's');
}

OldDaemon::OldDaemon(const std::string& version, const std::string& reply, const std::string& on_term)
    : signals_(orbrand_ipc::home() / "old-daemon-signals") {
  std::error_code ignored;
  fs::create_directories(run_folder(), ignored);
  // Emptied before the child starts, so signals() never shows what an earlier run left.
  std::ofstream(signals_).flush();
  child_ = std::make_unique<Child>(ChildOptions{{"/usr/bin/python3", (testing_support::source_dir() / "tests/fakes/old_daemon.py").string(),
                                                 "--socket", orbrand_ipc::socket_path().string(), "--lock",
                                                 lock_path().string(), "--version", version, "--reply", reply,
                                                 "--on-term", on_term, "--signals", signals_.string()},
                                                {}});
  ready_ = child_->started() && child_->wait_for_out("ready\n", 60s);
}

std::string OldDaemon::signals() const { return read_file(signals_); }

orbrandd::ServeOptions short_waits() {
  orbrandd::ServeOptions options;
  options.waits = orbrandd::HandOverWaits{
      .socket_attempts = 10,
      .socket_spacing = 50ms,
      .hello_limit = 2s,
      .term_checks = 60,
      .kill_checks = 60,
      .check_spacing = 50ms,
      .lock_attempts = 60,
      .lock_spacing = 50ms,
  };
  return options;
}

InProcessDaemon::InProcessDaemon(orbrandd::ServeOptions options)
    : runtime_(orbrandd::Runtime::Options{.threads = 2, .blocking = {}}) {
  // Started in the body, once the mutex, condition and result it uses exist.
  thread_ = std::thread([this, options = std::move(options)]() mutable {
    base::Result<void> outcome = runtime_.block_on(orbrandd::serve(std::move(options)));
    // The runtime is left before the result is published, so whoever sees a result knows its tasks
    // and jobs are over.
    runtime_.leave();
    std::lock_guard lock(mutex_);
    result_ = std::move(outcome);
    ended_.notify_all();
  });
}

InProcessDaemon::~InProcessDaemon() {
  // Either it ends by itself, or it listens and is stopped.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!result(10ms) && std::chrono::steady_clock::now() < deadline) {
    // The signal goes to the whole test program, which SIGTERM would end if nothing handled it
    // yet; hence the wait for the daemon to say it listens.
    if (log_.logged("listening on")) {
      terminate();
      break;
    }
  }
  thread_.join();
}

// Hands out a copy, so it can be asked again; nullopt means serving has not ended within the
// limit.
std::optional<base::Result<void>> InProcessDaemon::result(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, limit, [&] { return result_.has_value(); });
  return result_;
}

void InProcessDaemon::terminate() const { ::kill(::getpid(), SIGTERM); }

ChildOptions served_daemon(std::string webhook_port,
                           std::vector<std::pair<std::string, std::optional<std::string>>> extra) {
  ChildOptions options{{daemon_program(), "serve"},
                       {{"ORBRAND_LOGIN_PATH", "off"},
                        {"ORBRAND_SOCKET", std::nullopt},
                        {"ORBRAND_LOG_TO_FILE", std::nullopt},
                        {"ORBRAND_LOG_STYLE", "never"},
                        {"ORBRAND_VAULT", "memory"},
                        {"ORBRAND_WEBHOOK_PORT", std::move(webhook_port)}}};
  // Appended after the defaults, which stay: a variable named in both is listed twice.
  for (auto& variable : extra) options.environment.push_back(std::move(variable));
  return options;
}

}  // namespace orbrandd_test
