/*
 * Plays the browser's side of a DevTools pipe pair. The constructor opens three pipes and starts a
 * thread that polls for commands and for a stop byte, cuts the input at NULs, records each
 * command, wakes waiters and then calls the script. Writes go out under write_mutex_, so the test
 * and the script can both write without mixing their bytes; mutex_ guards the recorded commands
 * alone. The script runs with neither lock held, so it may call reply, write, exit or commands.
 */
#include "fake_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace browser_testing {
namespace {

// The -1 marks an end as closed or handed over, so closing it again does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

FakeBrowser::FakeBrowser(Script script) : script_(std::move(script)) {
  // A write into a connection that has gone must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  make_pipe(from_browser_);
  make_pipe(to_browser_);
  make_pipe(stop_);
  // Started last, because run uses the pipes at once.
  thread_ = std::thread([this] { run(); });
}

FakeBrowser::~FakeBrowser() {
  const char stop = 1;
  (void)!::write(stop_[1], &stop, 1);
  // Joined before the descriptors are closed, so the thread never polls a number that has been
  // closed or reused.
  thread_.join();
  for (int* fd : {&from_browser_[0], &from_browser_[1], &to_browser_[0], &to_browser_[1], &stop_[0], &stop_[1]}) {
    close_fd(*fd);
  }
}

int FakeBrowser::from_browser() {
  const int fd = from_browser_[0];
  from_browser_[0] = -1;
  return fd;
}

int FakeBrowser::to_browser() {
  const int fd = to_browser_[1];
  to_browser_[1] = -1;
  return fd;
}

void FakeBrowser::write(std::string_view message) {
  std::string bytes(message);
  bytes += '\0';
  write_raw(bytes);
}

void FakeBrowser::write_raw(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  // A full pipe makes write block or take only a part; the lock is held until the whole message is
  // out, so exit cannot cut it.
  while (!bytes.empty() && from_browser_[1] >= 0) {
    const ssize_t wrote = ::write(from_browser_[1], bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void FakeBrowser::reply(std::uint64_t id, const nlohmann::json& result) {
  write(nlohmann::json{{"id", id}, {"result", result}}.dump());
}

void FakeBrowser::exit() {
  std::lock_guard lock(write_mutex_);
  close_fd(from_browser_[1]);
}

std::vector<std::string> FakeBrowser::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeBrowser::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

void FakeBrowser::run() {
  std::string pending;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{to_browser_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t got = ::read(to_browser_[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the connection has gone
    pending.append(chunk, static_cast<std::size_t>(got));
    // What follows the last NUL stays in `pending` until a later read completes it.
    for (auto end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
      std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      {
        std::lock_guard lock(mutex_);
        // Recorded before parsing, so text that is not JSON counts as a command too.
        commands_.push_back(text);
      }
      arrived_.notify_all();
      // With exceptions turned off, bad JSON gives a discarded value, and the script is not called
      // for it.
      auto command = nlohmann::json::parse(text, nullptr, false);
      if (script_ && !command.is_discarded()) script_(*this, command);
    }
  }
}

}  // namespace browser_testing
