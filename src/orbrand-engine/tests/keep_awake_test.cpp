// The keep-awake child against the stored setting: started once, stopped and reaped, started
// again after it was killed from outside, and refused whenever the program does not run its
// command under the lock (at once or late), with its words as the reason, the refused wish not
// stored and no zombie left behind in any case.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "orbrand_engine/keep_awake.hpp"
#include "orbrand_engine/startup.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orbrand_engine::KeepAwake;

// Children of this process that ended and were not reaped.
std::vector<pid_t> zombies() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

struct Fixture {
  testing_support::TempHome home;
  orbrand_store::SharedStore store{open(home.path() / "orbrand.db")};

  static orbrand_store::Store open(const fs::path& file) { return MUST(orbrand_store::Store::open(file)); }

  // A stand-in for systemd-inhibit: notes its arguments, drops its options and runs the command.
  fs::path script(const std::string& name, const std::string& body) {
    const auto path = home.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path runs_command() {
    return script("inhibit", "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
                             "exec \"$@\"\n");
  }
  std::optional<std::string> setting() { return MUST(store.lock()->setting("keep_awake")); }
};

TEST(KeepAwake, FollowsTheSetting) {
  Fixture f;
  const auto program = f.runs_command();
  KeepAwake child(program);

  // Nothing stored, nothing asked: no child.
  EXPECT_FALSE(MUST(orbrand_engine::keep_awake(f.store, child, std::nullopt)));
  EXPECT_FALSE(child.child());

  // Two yes: one child, with the arguments that tie it to this process.
  EXPECT_TRUE(MUST(orbrand_engine::keep_awake(f.store, child, true)));
  const auto first = child.child();
  ASSERT_TRUE(first);
  EXPECT_TRUE(MUST(orbrand_engine::keep_awake(f.store, child, true)));
  EXPECT_EQ(child.child(), first);
  EXPECT_EQ(f.setting(), "1");
  std::ifstream args(program.string() + ".args");
  std::vector<std::string> seen;
  for (std::string line; std::getline(args, line);) seen.push_back(line);
  EXPECT_EQ(seen, KeepAwake::arguments(getpid()));
  EXPECT_EQ(seen, (std::vector<std::string>{"--what=sleep:idle", "--who=Orbrand", seen.at(2), "--mode=block", "/bin/sh",
                                            "-c", seen.at(6), "sh", std::to_string(getpid())}));
  EXPECT_TRUE(seen.at(2).starts_with("--why="));
  EXPECT_NE(seen.at(6).find("exec tail --pid=\"$1\" -f /dev/null >/dev/null 2>&1"), std::string::npos) << seen.at(6);

  // Killed from outside: the next call without a choice, the setting present, starts a new one.
  kill(*first, SIGKILL);
  for (int i = 0; i < 6000 && zombies().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(MUST(orbrand_engine::keep_awake(f.store, child, std::nullopt)));
  const auto second = child.child();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(*second));
  EXPECT_TRUE(zombies().empty());

  // The setting removed behind its back: no choice now stops and reaps the running child.
  MUST(f.store.lock()->set_setting("keep_awake", std::nullopt));
  EXPECT_FALSE(MUST(orbrand_engine::keep_awake(f.store, child, std::nullopt)));
  EXPECT_FALSE(child.child());
  EXPECT_FALSE(alive(*second));
  EXPECT_TRUE(zombies().empty());

  // An unreadable value counts by its presence alone.
  MUST(f.store.lock()->set_setting("keep_awake", std::string("\xff not a flag")));
  EXPECT_TRUE(MUST(orbrand_engine::keep_awake(f.store, child, std::nullopt)));
  EXPECT_FALSE(MUST(orbrand_engine::keep_awake(f.store, child, false)));
  EXPECT_EQ(f.setting(), std::nullopt);
  EXPECT_TRUE(zombies().empty());
}

TEST(KeepAwake, AProgramThatCannotHoldTheMachine) {
  Fixture f;
  struct Row {
    const char* name;
    fs::path program;
    const char* error;
  };
  const Row rows[] = {
      {"missing", f.home.path() / "no-such-program", "could not start"},
      {"fails at once", f.script("fails", "echo 'Failed to inhibit: Access denied' >&2\nexit 3\n"),
       "did not keep the machine awake: Failed to inhibit: Access denied (it exited with status 3)"},
      {"ends at once without a word", f.script("ends", "exit 0\n"),
       "did not keep the machine awake: it exited with status 0"},
      // Slow to refuse: however long it takes, it never counts as holding the machine.
      {"refuses late", f.script("late", "sleep 1\necho 'Failed to connect to bus' >&2\nexit 1\n"),
       "did not keep the machine awake: Failed to connect to bus (it exited with status 1)"},
      {"runs without the command", f.script("idle", "exec sleep 0.5\n"),
       "did not keep the machine awake: it exited with status 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MUST(f.store.lock()->set_setting("keep_awake", std::nullopt));
    KeepAwake child(row.program);
    const auto result = orbrand_engine::keep_awake(f.store, child, true);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(row.program.string()), std::string::npos) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(row.error), std::string::npos) << result.error().to_string();
    // Refused, the wish is not kept: the switch reads off.
    EXPECT_EQ(f.setting(), std::nullopt);
    EXPECT_FALSE(child.child());
    EXPECT_TRUE(zombies().empty());
  }

  // A yes stored while the lock could be held stays stored when it cannot be held now, and asking
  // gives the reason, never an "awake".
  MUST(f.store.lock()->set_setting("keep_awake", std::string("1")));
  KeepAwake child(rows[1].program);
  const auto asked = orbrand_engine::keep_awake(f.store, child, std::nullopt);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().to_string().find("Access denied"), std::string::npos) << asked.error().to_string();
  EXPECT_EQ(f.setting(), "1");
}

TEST(KeepAwake, TheSystemsProgram) {
  // With a login manager it holds the machine until stopped; without one (containers, CI) it
  // gives up at once and that is the error, never a reported "awake".
  REQUIRE_PROGRAM(KeepAwake::inhibit_program.string());
  Fixture f;
  KeepAwake child;
  const auto result = child.apply(true);
  if (result) {
    ASSERT_TRUE(child.child());
    EXPECT_TRUE(alive(*child.child()));
    EXPECT_FALSE(MUST(child.apply(false)));
  } else {
    EXPECT_NE(result.error().to_string().find("systemd-inhibit did not keep the machine awake: "), std::string::npos)
        << result.error().to_string();
  }
  EXPECT_FALSE(child.child());
  EXPECT_TRUE(zombies().empty());
}

}  // namespace
