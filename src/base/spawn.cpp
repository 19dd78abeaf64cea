// Starting a child from the keeper thread, set back to what this process had before it changed
// itself. The child is a clone sharing this process's memory until it runs the program (as
// posix_spawn makes one), so it can set itself back before the exec without the parent ever
// changing its own score or limits meanwhile; it makes system calls only, and allocates nothing.

#include "base/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/oom_score.hpp"

namespace base {

Spawn& Spawn::dup2(int from, int to) {
  steps_.push_back({Step::Kind::Dup2, to, from});
  return *this;
}

Spawn& Spawn::open(int fd, std::string path, int flags) {
  steps_.push_back({Step::Kind::Open, fd, -1, flags, std::move(path)});
  return *this;
}

Spawn& Spawn::close_from(int fd) {
  steps_.push_back({Step::Kind::CloseFrom, fd});
  return *this;
}

Spawn& Spawn::chdir(std::filesystem::path folder) {
  steps_.push_back({Step::Kind::Chdir, -1, -1, 0, folder.native()});
  return *this;
}

Spawn& Spawn::own_group() {
  own_group_ = true;
  return *this;
}

Spawn& Spawn::die_with_parent() {
  die_with_parent_ = true;
  return *this;
}

Spawn& Spawn::oom_first() {
  oom_first_ = true;
  return *this;
}

std::vector<char*> spawn_pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace {

// The descriptor limit before raise_descriptor_limit raised it.
struct Raised {
  std::mutex mutex;
  std::optional<rlimit> before;
};

Raised& raised() {
  static auto* made = new Raised();  // never destroyed: a child may be started while the program exits
  return *made;
}

// Everything the child reads, made before the clone: the child allocates nothing.
struct Plan {
  const std::vector<Spawn::Step>* steps;
  bool own_group;
  pid_t parent;  // this process, when the child dies with it; 0 otherwise
  const char* path;
  char* const* argv;
  char* const* envp;
  std::optional<rlimit> files;
  char score[16];
  std::size_t score_length = 0;  // none when there is no score to set back
  int error = 0;                 // written by the child when it fails before the exec
};

// The kernel's own form of a signal action (the C library's differs), which the child sets
// without the library: a sanitizer's interceptors must not run in it, on the parent's memory.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The system call, its errno on failure, without the C library's wrappers.
__attribute__((no_sanitize("address", "thread", "undefined"), always_inline)) inline long call(
    long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

[[noreturn]] void fail_child(Plan& plan) {
  plan.error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// What runs in the clone, between it and the exec: system calls only.
__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* argument) {
  Plan& plan = *static_cast<Plan*>(argument);
  // No handler of the parent's may run here, on its memory: each goes back to its default, and so
  // do the ignored ones, as a freshly started program expects them. All are blocked until then.
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelAction now{};
    if (call(SYS_rt_sigaction, signal, 0, reinterpret_cast<long>(&now), 8) != 0 || now.handler == SIG_DFL) continue;
    const KernelAction by_default{SIG_DFL, 0, nullptr, 0};
    call(SYS_rt_sigaction, signal, reinterpret_cast<long>(&by_default), 0, 8);
  }
  if (plan.own_group && call(SYS_setpgid, 0, 0) != 0) fail_child(plan);
  // The signal comes when the starting thread ends, which is the keeper, as long as the process.
  // A parent gone before it was asked for has left the child to another: it ends at once.
  if (plan.parent != 0 && (call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || call(SYS_getppid) != plan.parent))
    fail_child(plan);
  for (const auto& step : *plan.steps) {
    switch (step.kind) {
      case Spawn::Step::Kind::Dup2:
        if (step.from == step.fd) {
          if (call(SYS_fcntl, step.fd, F_SETFD, 0) != 0) fail_child(plan);
        } else if (call(SYS_dup3, step.from, step.fd, 0) < 0) {
          fail_child(plan);
        }
        break;
      case Spawn::Step::Kind::Open: {
        const long opened = call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(step.path.c_str()), step.flags, 0);
        if (opened < 0) fail_child(plan);
        if (opened != step.fd) {
          if (call(SYS_dup3, opened, step.fd, 0) < 0) fail_child(plan);
          call(SYS_close, opened);
        }
        break;
      }
      case Spawn::Step::Kind::CloseFrom:
        if (call(SYS_close_range, step.fd, ~0U, 0) != 0) {
          // A kernel before close_range: each one up to the limit.
          rlimit files{};
          if (errno != ENOSYS || call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files)) != 0)
            fail_child(plan);
          for (rlim_t fd = static_cast<rlim_t>(step.fd); fd < files.rlim_cur; ++fd) call(SYS_close, static_cast<long>(fd));
        }
        break;
      case Spawn::Step::Kind::Chdir:
        if (call(SYS_chdir, reinterpret_cast<long>(step.path.c_str())) != 0) fail_child(plan);
        break;
    }
  }
  if (plan.files && call(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&*plan.files), 0) != 0)
    fail_child(plan);
  // Raising one's own score needs no privilege; a child that kept the daemon's would be the last
  // thing the OOM killer takes.
  if (plan.score_length > 0) {
    const long own = call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/oom_score_adj"), O_WRONLY | O_CLOEXEC);
    if (own < 0) fail_child(plan);
    if (call(SYS_write, own, reinterpret_cast<long>(plan.score), static_cast<long>(plan.score_length)) !=
        static_cast<long>(plan.score_length))
      fail_child(plan);
    call(SYS_close, own);
  }
  const unsigned long none = 0;
  call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  call(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
       reinterpret_cast<long>(plan.envp));
  fail_child(plan);
}

}  // namespace
}  // namespace base

// The C library's own name for clone, the same function. ThreadSanitizer interposes `clone` and
// takes every call for a fork: it sets its own state up afresh in the child, and a child that
// shares the parent's memory, as ours does until its exec, sets it up afresh for the parent too,
// whose every later access then looks like a race.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* argument, ...);

namespace base {
namespace {

// Clones the child on this thread: 0, or the errno of the failure.
int clone_child(Plan& plan, pid_t* pid) {
  // The child's own stack; it needs little, as posix_spawn's does.
  constexpr std::size_t stack_size = std::size_t{256} << 10;
  void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // Every signal blocked from the clone until the child has set its handlers to their defaults.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::__clone(child_main, static_cast<char*>(stack) + stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, stack_size);
  if (child < 0) return clone_error;
  // The parent goes on once the child has run the program, or ended trying.
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return plan.error;
  }
  *pid = child;
  return 0;
}

// Set once the keeper has gone at the process's end; plain, so it outlives every destructor.
std::atomic<bool> keeper_gone{false};

class Keeper {
 public:
  Keeper() {
    // The keeper takes signals for nobody: whatever the first caller blocked, it blocks all.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  ~Keeper() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    keeper_gone = true;
  }

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Runs the job on the keeper and waits for it; false when the keeper has stopped.
  bool run(const std::function<void()>& job) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return true;
    }
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    // One job at a time: a start is quick (the child shares the memory until it execs).
    idle_.wait(lock, [&] { return job_ == nullptr || stopping_; });
    if (stopping_) return false;
    job_ = &job;
    done_ = false;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    idle_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && !done_); });
      if (job_ != nullptr && !done_) {
        const auto* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        done_ = true;
        finished_.notify_all();
        continue;
      }
      if (stopping_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::condition_variable idle_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Keeper& keeper() {
  static Keeper keeper = [] {
    // A child forked from this process has no keeper thread, only its object: it starts its own.
    ::pthread_atfork(nullptr, nullptr, [] { keeper_gone = true; });
    return Keeper();
  }();
  return keeper;
}

// The keeper, or none when its thread cannot be started (the user out of processes): the next
// caller tries again.
Keeper* try_keeper() {
  try {
    return &keeper();
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace

void start_spawn_keeper() {
  if (!keeper_gone) try_keeper();
}

void raise_descriptor_limit() {
  auto& state = raised();
  std::lock_guard lock(state.mutex);
  rlimit limit{};
  if (state.before || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) state.before = before;
}

namespace {

bool withheld(const char* entry) {
  const std::string_view text(entry);
  for (const std::string_view name : withheld_variables)
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') return true;
  return false;
}

}  // namespace

int Spawn::start(pid_t* pid, const char* path, char* const argv[], char* const envp[]) const {
  // Made here, before the clone: the child allocates nothing.
  std::vector<char*> environment;
  for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry)
    if (!withheld(*entry)) environment.push_back(*entry);
  environment.push_back(nullptr);
  Plan plan{&steps_, own_group_, die_with_parent_ ? ::getpid() : 0, path, argv, environment.data(),
            std::nullopt, {}, 0, 0};
  {
    auto& state = raised();
    std::lock_guard lock(state.mutex);
    plan.files = state.before;
  }
  // Raising one's own score needs no privilege: the child takes the highest itself.
  const std::optional<int> score = oom_first_ ? std::optional<int>(oom_score::highest) : oom_score::for_children();
  if (score) {
    const auto written = std::to_chars(plan.score, plan.score + sizeof plan.score, *score);
    plan.score_length = static_cast<std::size_t>(written.ptr - plan.score);
  }
  int code = 0;
  const std::function<void()> job = [&] { code = clone_child(plan, pid); };
  // Without a keeper (the process's end, or no thread to spare) the caller starts it itself: the
  // start fails the same way when processes ran out, and reports it.
  Keeper* running = keeper_gone ? nullptr : try_keeper();
  if (running == nullptr || !running->run(job)) job();
  return code;
}

}  // namespace base
