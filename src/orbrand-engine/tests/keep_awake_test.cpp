// The keep-awake child against the stored setting: started once, stopped and reaped, started
// again after it was killed from outside, and refused when the program fails at once, with no
// zombie left behind in any case.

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
  EXPECT_EQ(seen, (std::vector<std::string>{"--what=sleep:idle", "--who=Orbrand", seen.at(2), "--mode=block", "tail",
                                            "--pid=" + std::to_string(getpid()), "-f", "/dev/null"}));
  EXPECT_TRUE(seen.at(2).starts_with("--why="));

  // Killed from outside: the next call without a choice, the setting present, starts a new one.
  kill(*first, SIGKILL);
  for (int i = 0; i < 200 && zombies().empty(); ++i) std::this_thread::sleep_for(10ms);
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
      {"fails at once", f.script("fails", "exit 3\n"), "ended at once: it exited with status 3"},
      {"ends at once without a failure", f.script("ends", "exit 0\n"), "ended at once: it exited with status 0"},
  };
  for (const auto& row : rows) {
    MUST(f.store.lock()->set_setting("keep_awake", std::nullopt));
    KeepAwake child(row.program);
    const auto result = orbrand_engine::keep_awake(f.store, child, true);
    ASSERT_FALSE(result) << row.name;
    EXPECT_NE(result.error().to_string().find(row.program.string()), std::string::npos) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(row.error), std::string::npos) << result.error().to_string();
    EXPECT_EQ(f.setting(), "1") << row.name;  // the choice is kept all the same
    EXPECT_FALSE(child.child()) << row.name;
    EXPECT_TRUE(zombies().empty()) << row.name;
  }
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
    EXPECT_NE(result.error().to_string().find("systemd-inhibit ended at once"), std::string::npos)
        << result.error().to_string();
  }
  EXPECT_FALSE(child.child());
  EXPECT_TRUE(zombies().empty());
}

}  // namespace
