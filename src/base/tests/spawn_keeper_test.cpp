// A child that dies with its parent must outlive the worker thread that started it: Linux sends
// the parent-death signal when the starting *thread* ends. setpriv gives the child that signal
// the way bwrap --die-with-parent does for every sandboxed agent.

#include "base/spawn_keeper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn_attributes.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Whether the child has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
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
    const base::GroupSpawnAttributes attributes;
    const int code = keeper ? base::spawn_from_keeper(&pid, pointers[0], nullptr, attributes.get(), pointers.data(), environ)
                            : ::posix_spawn(&pid, pointers[0], nullptr, attributes.get(), pointers.data(), environ);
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

TEST(SpawnKeeper, AChildTiedToItsParentOutlivesTheThreadThatAskedForIt) {
  // The fault this guards against: started from the worker itself, the child dies with it.
  const pid_t direct = start_from_worker(false);
  ASSERT_GT(direct, 0);
  bool died = false;
  for (int i = 0; i < 600 && !died; ++i) {
    died = ended(direct);
    if (!died) std::this_thread::sleep_for(50ms);
  }
  end(direct);
  ASSERT_TRUE(died) << "setpriv --pdeathsig did not tie the child to its starting thread";

  const pid_t kept = start_from_worker(true);
  ASSERT_GT(kept, 0);
  // setpriv has had ample time to exec sleep, and the worker is gone: the child must still run.
  bool kept_died = false;
  for (int i = 0; i < 20 && !kept_died; ++i) {
    kept_died = ended(kept);
    if (!kept_died) std::this_thread::sleep_for(50ms);
  }
  end(kept);
  EXPECT_FALSE(kept_died);
}

TEST(SpawnKeeper, ManyThreadsSpawnAtOnceAndEveryChildIsTheirs) {
  std::vector<std::thread> threads;
  std::vector<pid_t> pids(16, -1);
  std::vector<int> codes(16, -1);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> argv = {"/usr/bin/true"};
      auto pointers = base::spawn_pointers(argv);
      const base::GroupSpawnAttributes attributes;
      codes[i] = base::spawn_from_keeper(&pids[i], pointers[0], nullptr, attributes.get(), pointers.data(), environ);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(codes[i], 0) << i;
    int status = -1;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]) << i;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
  }
  // A program that cannot be started is the caller's error code, as from posix_spawn.
  std::vector<std::string> argv = {"/nonexistent/program"};
  auto pointers = base::spawn_pointers(argv);
  pid_t pid = -1;
  EXPECT_EQ(base::spawn_from_keeper(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ), ENOENT);
}

}  // namespace
