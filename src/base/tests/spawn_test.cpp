// The one way a child starts: from the keeper thread, so that a child that dies with its parent
// outlives the worker thread that asked for it (Linux sends the parent-death signal when the
// starting *thread* ends; setpriv gives the child that signal the way bwrap --die-with-parent does
// for every sandboxed agent), and set back to what the process had before it lowered its OOM
// score and raised its descriptor limit, with no signal blocked or ignored, the parent itself
// never changing meanwhile. What a child starts with is read by the child, in /proc.

#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/oom_score.hpp"
#include "own_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using own_process::in_child;
using own_process::own_score;
using own_process::set_own_score;

// Whether the child has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether the child ends within `tries` looks, 50 ms apart.
bool ends_within(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ended(pid);
}

std::string comm(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// Starts `sleep 600` tied to its parent with SIGKILL, from a thread that ends right after.
pid_t start_from_worker(bool keeper) {
  pid_t pid = -1;
  std::thread worker([&] {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/sleep", "600"};
    auto pointers = base::spawn_pointers(argv);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int code = keeper ? base::Spawn().own_group().start(&pid, pointers[0], pointers.data(), environ)
                            : ::posix_spawn(&pid, pointers[0], nullptr, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(code, 0);
    // The worker stays until setpriv has tied the child and run sleep, so that its end comes after.
    for (int i = 0; i < 600 && comm(pid) != "sleep"; ++i) std::this_thread::sleep_for(50ms);
  });
  worker.join();
  return pid;
}

void end(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

TEST(Spawn, AChildTiedToItsParentOutlivesTheThreadThatAskedForIt) {
  // The fault this guards against: started from the worker itself, the child dies with it.
  const pid_t direct = start_from_worker(false);
  ASSERT_GT(direct, 0);
  const bool died = ends_within(direct, 600);
  end(direct);
  ASSERT_TRUE(died) << "setpriv --pdeathsig did not tie the child to its starting thread";

  const pid_t kept = start_from_worker(true);
  ASSERT_GT(kept, 0);
  // setpriv has had ample time to exec sleep, and the worker is gone: the child must still run.
  const bool kept_died = ends_within(kept, 20);
  end(kept);
  EXPECT_FALSE(kept_died);
}

// A child that dies with its parent ends when the parent is killed, as a converter must when the
// daemon is; without it the child lives on. The parent is a process of its own, under a reaper
// that takes its orphans in and reads how they ended.
TEST(Spawn, AChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
  for (const bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "dies with its parent" : "not tied");
    in_child([tied]() -> std::string {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "no subreaper";
      int report[2];
      if (::pipe(report) != 0) return "no pipe";
      const pid_t parent = ::fork();
      if (parent < 0) return "no fork";
      if (parent == 0) {
        std::vector<std::string> argv = {"/usr/bin/sleep", "600"};
        auto pointers = base::spawn_pointers(argv);
        base::Spawn spawn;
        spawn.close_from(3);
        if (tied) spawn.die_with_parent();
        pid_t pid = -1;
        if (spawn.start(&pid, pointers[0], pointers.data(), environ) != 0) pid = -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::kill(::getpid(), SIGKILL);
      }
      ::close(report[1]);
      pid_t child = -1;
      const bool read = ::read(report[0], &child, sizeof child) == sizeof child;
      ::close(report[0]);
      ::waitpid(parent, nullptr, 0);
      if (!read || child <= 0) return "the child was not started";
      // The orphan is this reaper's now: it ends at once when tied, and is still there after a
      // while when not.
      int status = 0;
      pid_t done = 0;
      for (int i = 0; i < (tied ? 1200 : 20) && done == 0; ++i) {
        done = ::waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(50ms);
      }
      if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return tied ? "the child outlived its parent" : "";
      }
      if (!tied) return "the child ended with its parent though not tied to it";
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "" : "the child ended otherwise";
    });
  }
}

TEST(Spawn, ManyThreadsSpawnAtOnceAndEveryChildIsTheirs) {
  std::vector<std::thread> threads;
  std::vector<pid_t> pids(16, -1);
  std::vector<int> codes(16, -1);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> argv = {"/usr/bin/true"};
      auto pointers = base::spawn_pointers(argv);
      codes[i] = base::Spawn().own_group().start(&pids[i], pointers[0], pointers.data(), environ);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(codes[i], 0) << i;
    int status = -1;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]) << i;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
  }
  // A program that cannot be started, or a step that cannot be taken, is the caller's error code,
  // and the child that tried is reaped.
  std::vector<std::string> argv = {"/nonexistent/program"};
  auto pointers = base::spawn_pointers(argv);
  pid_t pid = -1;
  EXPECT_EQ(base::Spawn().start(&pid, pointers[0], pointers.data(), environ), ENOENT);
  std::vector<std::string> cat = {"/bin/cat"};
  auto cat_pointers = base::spawn_pointers(cat);
  EXPECT_EQ(base::Spawn().open(0, "/nonexistent/input", O_RDONLY).start(&pid, cat_pointers[0], cat_pointers.data(), environ),
            ENOENT);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// What /bin/cat, started now, prints of the files (its own /proc/self ones among them).
std::string child_reads(std::vector<std::string> files) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  files.insert(files.begin(), "/bin/cat");
  auto pointers = base::spawn_pointers(files);
  pid_t pid = -1;
  const int code = base::Spawn().dup2(out[1], 1).close_from(3).start(&pid, pointers[0], pointers.data(), environ);
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; code == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (code != 0) return "not started: " + std::to_string(code);
  ::waitpid(pid, nullptr, 0);
  return said;
}

// The value after `key` on its line of /proc/self/status or /proc/self/limits text.
std::string field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key)) {
      std::istringstream rest(line.substr(key.size()));
      std::string value;
      rest >> value;
      return value;
    }
  return "(none)";
}

// A process that lowered its OOM score, raised its descriptor limit, ignores SIGPIPE, handles
// SIGUSR1 and blocks SIGTERM: its child starts with the score and the limit from before, nothing
// blocked and nothing ignored; the process itself keeps what it set.
TEST(Spawn, AChildStartsWithWhatTheProcessChangedForItselfSetBack) {
  in_child([]() -> std::string {
    const int raised = std::min(own_score() + 500, 1000);
    if (!set_own_score(raised)) return "cannot raise the score";
    const auto lowered = base::oom_score::lower_own(raised - 400);
    if (!lowered || *lowered >= raised) return "cannot lower the score";
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max <= 512) return "the hard descriptor limit leaves no room";
    files.rlim_cur = 512;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "cannot lower the descriptor limit";
    base::raise_descriptor_limit();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGUSR1, [](int) {});
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

    const std::string said = child_reads({"/proc/self/oom_score_adj", "/proc/self/limits", "/proc/self/status"});
    if (std::atoi(said.c_str()) != raised) return "the child's score is not the one from before: " + said;
    if (field(said, "Max open files") != "512") return "the child's descriptor limit: " + field(said, "Max open files");
    if (field(said, "SigBlk:") != "0000000000000000") return "the child has signals blocked: " + field(said, "SigBlk:");
    if (field(said, "SigIgn:") != "0000000000000000") return "the child ignores signals: " + field(said, "SigIgn:");
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (own_score() != *lowered || now.rlim_cur != now.rlim_max) return "the process gave up what it set";
    return {};
  });
}

// The process keeps its lowered score while it starts children: at no moment is it a candidate
// of the OOM killer's like any other, as it would be if it gave its score up to start each one.
TEST(Spawn, TheProcessKeepsItsScoreWhileChildrenStart) {
  in_child([]() -> std::string {
    const int raised = std::min(own_score() + 500, 1000);
    if (!set_own_score(raised)) return "cannot raise the score";
    const auto lowered = base::oom_score::lower_own(raised - 400);
    if (!lowered || *lowered >= raised) return "cannot lower the score";
    std::atomic<bool> done{false};
    constexpr int none = -2000;  // no score at all
    std::atomic<int> other{none};
    std::thread watcher([&] {
      while (!done)
        if (const int seen = own_score(); seen != *lowered) other = seen;
    });
    std::vector<std::string> argv = {"/bin/true"};
    auto pointers = base::spawn_pointers(argv);
    std::string wrong;
    for (int i = 0; i < 200 && wrong.empty(); ++i) {
      pid_t pid = -1;
      if (base::Spawn().start(&pid, pointers[0], pointers.data(), environ) != 0) wrong = "not started";
      ::waitpid(pid, nullptr, 0);
    }
    done = true;
    watcher.join();
    if (other != none) return "the process had the score " + std::to_string(other.load()) + " meanwhile";
    return wrong;
  });
}

}  // namespace
