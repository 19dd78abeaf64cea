/*
 * Opens web addresses and absolute paths by running one configured program, on a worker thread so
 * that callers do not wait. The public methods check their argument and queue a job; the worker
 * runs the jobs, starts the program, and sleeps in poll until a new job arrives or a child ends.
 * The mutex guards the job queue, the count of unfinished work and the stop flag, while the list
 * of children is touched by the worker alone. The free functions at the end pass calls to one
 * shared opener, which has to be registered with set_shared first.
 */
#include "orbrand_app/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "orbrand_app/fd.hpp"
#include "orbrand_app/log.hpp"

extern char** environ;

namespace orbrand::opener {
namespace {

std::shared_ptr<spdlog::logger> opener_log() { return log::target("orbrand::opener"); }

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The part of a refused URL that the log may show: its scheme, when it looks like one. The rest
// may hold a token.
std::string_view scheme_of(std::string_view url) noexcept {
  // A colon at the start, or more than 32 characters in, is not taken as the end of a scheme. For
  // "mailto:x" the result is "mailto"; it is a view into url and is valid only as long as that
  // text.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return "(no scheme)";
  for (char c : url.substr(0, colon)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '-' || c == '.';
    if (!allowed) return "(no scheme)";
  }
  return url.substr(0, colon);
}

// Does not own the opener. It is atomic because it may be set on one thread and read on another,
// and it is null until set_shared is called.
std::atomic<Opener*> shared_opener{nullptr};

}  // namespace

bool openable_url(std::string_view url) noexcept {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator + 3 >= url.size()) return false;
  const auto scheme = url.substr(0, separator);
  return ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https");
}

// A zero byte is refused because the path reaches the program as a C string, which would end there
// and name a different file.
bool openable_path(const std::filesystem::path& path) noexcept {
  const auto& text = path.native();
  return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 0xF];
    }
  }
  return uri;
}

struct Opener::Impl {
  struct Child {
    pid_t pid;
    Fd pidfd;
  };

  // Read by the worker without the lock, so it must not change once the thread runs.
  Config config;
  std::mutex mutex;
  // Notified when the unfinished count falls; idle_within waits on it.
  std::condition_variable settled;
  std::deque<std::function<void()>> jobs;
  std::size_t unfinished = 0;  // jobs queued or running, and children not yet reaped
  bool stopping = false;
  // Lets other threads interrupt the worker's poll. It does not block, so draining it cannot stall
  // the worker.
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::vector<Child> children;  // the worker's own
  std::thread worker;

  // The thread starts in the body, when the other members are ready, because run uses them
  // immediately.
  explicit Impl(Config given) : config(std::move(given)) { worker = std::thread([this] { run(); }); }

  // Queue and count change under one lock, so idle_within cannot see a queued job with a count of
  // zero.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      ++unfinished;
    }
    signal_worker();
  }

  // The counter stays readable until the worker drains it, so a signal sent before poll begins is
  // not lost.
  void signal_worker() {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }

  void finished(std::size_t count) {
    {
      std::lock_guard lock(mutex);
      unfinished -= count;
    }
    settled.notify_all();
  }

  // Starts the program with one argument, standard input from /dev/null; the worker reaps it.
  void start(const std::string& argument) {
    const std::string program = config.program.native();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The program opened (a browser, say) lives on after the app: nothing of the app's goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new program inherits the signal mask of the thread that starts it. The empty mask makes
    // sure it does not begin with signals blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // The argument is passed directly, with no shell, so spaces and special characters in it are
    // not interpreted. The casts only satisfy the C signature.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) {
      opener_log()->warn("starting {}: {}", program, system_error_text(rc));
      return;
    }
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      // Without a process descriptor the child is waited for here, on the opener's thread.
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      report(status);
      return;
    }
    {
      std::lock_guard lock(mutex);
      // The child is counted while the job that started it still holds its own count, which run
      // gives back after the job returns. The total therefore does not touch zero in between.
      ++unfinished;
    }
    children.push_back({pid, std::move(pidfd)});
  }

  void report(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) {
      opener_log()->warn("{} ended with status {}", config.program.native(), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      opener_log()->warn("{} ended by signal {}", config.program.native(), WTERMSIG(status));
    }
  }

  // Entry 0 is the wake descriptor, so entry i belongs to child i - 1. That holds only while the
  // list of children is unchanged since polled was built.
  void reap_ended(const std::vector<pollfd>& polled) {
    std::size_t reaped = 0;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      auto& child = children[i - 1];
      int status = 0;
      // The descriptor became ready because the process ended, so this wait returns promptly and
      // frees its process entry.
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      report(status);
      // Marks the child for removal after the loop; erasing it here would shift the later ones
      // away from their poll entries.
      child.pid = -1;
      ++reaped;
    }
    std::erase_if(children, [](const Child& child) { return child.pid < 0; });
    if (reaped > 0) finished(reaped);
  }

  // Each round runs the waiting jobs, decides whether to end, and then sleeps. Jobs queued before
  // the stop are still run, since they are taken before the exit is considered.
  void run() {
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (true) {
      std::deque<std::function<void()>> taken;
      {
        std::lock_guard lock(mutex);
        // Taking the whole queue at once lets the jobs run without the lock, so callers can go on
        // posting.
        taken.swap(jobs);
        // Set once, in the first round that sees the stop, so later rounds do not push the
        // deadline back.
        if (stopping && !give_up) give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      for (auto& job : taken) {
        job();
        finished(1);
      }
      // On stopping, children get up to a second to end so that their status can be logged; after
      // that they are left running.
      if (give_up && (children.empty() || std::chrono::steady_clock::now() >= *give_up)) return;
      std::vector<pollfd> polled;
      polled.push_back({wake.get(), POLLIN, 0});
      for (const auto& child : children) polled.push_back({child.pidfd.get(), POLLIN, 0});
      // While stopping, poll wakes every 50 ms to check the deadline; otherwise it sleeps until
      // something happens.
      const int timeout = give_up ? 50 : -1;
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        opener_log()->error("waiting for opened programs: {}", system_error_text(errno));
        return;
      }
      // Reading resets the counter; without it poll would return at once forever. It comes before
      // the next look at the queue, so a job posted in between is either taken then or signals
      // again.
      if (polled[0].revents != 0) {
        std::uint64_t count = 0;
        ssize_t ignored = ::read(wake.get(), &count, sizeof count);
        (void)ignored;
      }
      reap_ended(polled);
    }
  }
};

Opener::Opener(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// The flag is set before the signal, so the awakened worker sees it. The join must finish before
// impl_ goes, because queued jobs hold plain pointers to it.
Opener::~Opener() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->signal_worker();
  impl_->worker.join();
}

void Opener::open_url(std::string url) {
  if (!openable_url(url)) {
    opener_log()->warn("not opening an address of scheme {}: only http and https addresses are opened", scheme_of(url));
    return;
  }
  impl_->post([impl = impl_.get(), url = std::move(url)] { impl->start(url); });
}

void Opener::open_path(std::filesystem::path path) {
  if (!openable_path(path)) {
    opener_log()->warn("not opening a path that is not absolute");
    return;
  }
  impl_->post([impl = impl_.get(), path = std::move(path)] { impl->start(path.native()); });
}

// Tries the configured show_item first, if there is one, and opens the containing folder when that
// is absent or fails.
void Opener::reveal(std::filesystem::path path) {
  if (!openable_path(path)) {
    opener_log()->warn("not showing a path that is not absolute");
    return;
  }
  impl_->post([impl = impl_.get(), path = std::move(path)] {
    if (impl->config.show_item) {
      auto shown = impl->config.show_item(file_uri(path));
      if (shown.ok()) return;
      opener_log()->debug("the file manager did not show the item ({}); opening its folder", shown.error().to_string());
    }
    // "/a/b" gives "/a"; the root has no folder above it and is opened itself.
    const auto folder = path.has_relative_path() ? path.parent_path() : path;
    impl->start(folder.native());
  });
}

// True once no job or watched child is left, false when the limit passes first. The count is
// checked before waiting, so a limit of zero just asks for the current state.
bool Opener::idle_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->settled.wait_for(lock, limit, [&] { return impl_->unfinished == 0; });
}

// The caller keeps ownership and has to replace the pointer, for instance with null, before
// destroying that opener.
void set_shared(Opener* opener) noexcept { shared_opener.store(opener); }

namespace {
template <class Call>
void on_shared(Call call) {
  if (Opener* opener = shared_opener.load()) {
    call(*opener);
  } else {
    opener_log()->warn("nothing opened: the app has no opener yet");
  }
}
}  // namespace

// Capturing by reference is enough here: the lambda runs before this function returns, and the
// text is moved on into the job.
void open_url(std::string url) { on_shared([&](Opener& opener) { opener.open_url(std::move(url)); }); }
void open_path(std::filesystem::path path) { on_shared([&](Opener& opener) { opener.open_path(std::move(path)); }); }
void reveal(std::filesystem::path path) { on_shared([&](Opener& opener) { opener.reveal(std::move(path)); }); }

}  // namespace orbrand::opener
