/*
 * Starts a program in a process group of its own, collects what it writes and records how and when
 * it ended, and also finds the running descendants of the calling process through /proc. Once the
 * program has started, the constructor leaves three threads at work: two readers append its
 * standard output and error to strings, and a reaper notes its exit. They share their results
 * under one mutex and announce each change on one condition variable, on which the waiting methods
 * sleep. The destructor ends whatever still runs and joins the three threads.
 */
#include "child.hpp"
#include "testing/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

extern char** environ;

namespace orbrandd_test {

namespace {

// Empty when it cannot be read: a process may end while its /proc files are read, and reading
// them then fails ("No such process"), which the stream reports by throwing.
std::string whole_file(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<Descendant> descendants() {
  std::map<int, int> parent;
  std::map<int, Descendant> seen;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = whole_file(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // fields are read after the last one: "42 (a) b) S 7" gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::stoi(name)] = ppid;
    seen[std::stoi(name)] = Descendant{state, whole_file(entry.path() / "cmdline")};
  }
  std::vector<Descendant> out;
  // Climbs from each process through its parents until it meets the caller, which is itself left
  // out. A parent missing from the table reads as 0 and ends the climb; the limit of 64 hops ends
  // it too should the entries, read at different moments, form a loop.
  for (const auto& [pid, what] : seen)
    for (int at = parent[pid], hops = 0; at > 1 && hops < 64; at = parent[at], ++hops)
      if (at == ::getpid()) {
        out.push_back(what);
        break;
      }
  return out;
}

Child::Child(ChildOptions options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // An option without a value removes the inherited variable; one with a value adds or replaces
  // it.
  for (const auto& [name, value] : options.environment) {
    if (value)
      environment[name] = *value;
    else
      environment.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // These point into the strings of entries and options.argv, so neither may change before
  // posix_spawn has returned.
  std::vector<char*> env_pointers, arg_pointers;
  for (auto& entry : entries) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  for (auto& arg : options.argv) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec leaves the child only the copies made on its standard output and error. A stray
  // write end held elsewhere would keep a reader from seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so whatever it starts is killed with it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Blocked and ignored signals are inherited across exec, so both are reset here; otherwise a
  // SIGTERM ignored by the caller would be ignored by the child as well.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawn(&pid_, options.argv.at(0).c_str(), &actions, &attributes, arg_pointers.data(),
                                    env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    // Tells the destructor that there is no process to kill and no thread to join.
    pid_ = -1;
    start_error_ = "starting " + options.argv.at(0) + ": " + std::strerror(spawned);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  out_reader_ = std::thread([this, fd = out[0]] { read_into(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_into(fd, &err_); });
  reaper_ = std::thread([this] {
    // Noted while the child is still a zombie, so its number (and group) cannot be reused while
    // the destructor may still signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    // An exit code is kept as it is and a death by signal becomes 128 plus its number, as in a
    // shell: SIGKILL, 9, gives 137.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    ended_at_ = std::chrono::steady_clock::now();
    int status = 0;
    // Reaping releases the process number, so it happens under the same lock that set the status:
    // whoever finds no status under that lock still has a valid number.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    changed_.notify_all();
  });
}

void Child::read_into(int fd, std::string* sink) {
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The timeout lets the thread notice a request to stop even while some process that outlived
    // the child keeps the pipe open and silent.
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0) {
      std::lock_guard lock(mutex_);
      if (stop_reading_) break;
      continue;
    }
    if (polled < 0 && errno == EINTR) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --open_outputs_;
  changed_.notify_all();
}

Child::~Child() {
  if (pid_ <= 0) return;
  {
    std::lock_guard lock(mutex_);
    // The negative number addresses the whole group.
    if (!status_) ::kill(-pid_, SIGKILL);  // with whatever it started in its group
    stop_reading_ = true;
  }
  // The lock has been released by now, since the threads need it to finish.
  reaper_.join();
  out_reader_.join();
  err_reader_.join();
}

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Child::wait_for_out(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The whole output so far is searched each time, so text that came earlier or was split between
  // two reads is found too.
  return changed_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
}

bool Child::wait_for_err(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
}

std::size_t Child::count_in_err(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, because the
  // search advances by its length.
  for (auto at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size())) ++count;
  return count;
}

// Gives nothing if the child is still running at the limit. After an exit it may take up to ten
// seconds beyond the limit, waiting for both readers to finish.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return status_.has_value(); })) return std::nullopt;
  // Something it started may hold its output open; its own last words come at once.
  changed_.wait_for(lock, 10s, [&] { return open_outputs_ == 0; });
  return status_;
}

bool Child::ended() const {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

// Meaningful only once the child has ended, as the reaper sets it together with the status.
std::chrono::steady_clock::time_point Child::ended_at() const {
  std::lock_guard lock(mutex_);
  return ended_at_;
}

void Child::signal(int number) const {
  std::lock_guard lock(mutex_);
  // Reaches the child alone, unlike the destructor's kill, so a test can see how the child treats
  // its own children.
  if (!status_) ::kill(pid_, number);
}

std::string daemon_program() { return (testing_support::binary_dir() / "src/orbrandd/orbrandd").string(); }

}  // namespace orbrandd_test
