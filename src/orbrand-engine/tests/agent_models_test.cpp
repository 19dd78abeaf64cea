// The model lists of the agent families, tavik's table and its cache.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fakes.hpp"
#include "orbrand_engine/agent/models.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_tests::AgentWorld;
using engine_tests::Behaviour;
using orbrand_ipc::AgentKind;
using orbrand_ipc::ModelChoice;
using Models = std::vector<ModelChoice>;

// Serves both as the parser's input and as what the fakes print. The third column is there to be
// dropped, and the length enters the arithmetic of the 1 MiB row.
constexpr std::string_view table = "provider   model              context\n"
                                   "anthropic  claude-sonnet-4-5  200k\n"
                                   "openai     gpt-5              400k\n";
// What the table must give: the first two words of the lines after the header, in their order.
const Models table_rows = {{"anthropic", "claude-sonnet-4-5"}, {"openai", "gpt-5"}};

// A fake that only writes `out`; rows that need more change the returned value.
Behaviour prints(std::string out) {
  Behaviour behaviour;
  behaviour.out = std::move(out);
  return behaviour;
}

// Turns a success into a text no failure is expected to have, so a comparison fails with a
// readable message and error() is not called on a good result.
std::string error_of(const base::Result<Models>& result) { return result.ok() ? "(no error)" : result.error().to_string(); }

// Ended and reaped (by whoever is its parent now), within a bounded wait.
bool gone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew in each round, because the process can vanish between two looks. No file, or
    // none that can be read, counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The line has the form "123 (python3) S 1 ...". The name may itself contain blanks and
    // brackets, so the state is found from the last ") ", two characters on.
    std::string line;
    if (!std::getline(stat, line)) return true;
    // A zombie runs no more; it waits for its new parent to reap it.
    if (const auto state = line.rfind(") "); state != std::string::npos && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Nothing is installed beforehand, and both lists must still come back.
TEST(Models, FixedListsRunNothing) {
  AgentWorld world;
  orbrand_engine::ModelCache cache;
  EXPECT_EQ(MUST(orbrand_engine::models(AgentKind::Claude, cache, world.runs())),
            (Models{{"anthropic", "opus"}, {"anthropic", "sonnet"}, {"anthropic", "haiku"}}));
  EXPECT_EQ(MUST(orbrand_engine::models(AgentKind::Grok, cache, world.runs())),
            (Models{{"xai", "grok-build-0.1"}, {"xai", "grok-4.7"}, {"xai", "grok-code-fast-1"}}));
  // The fixed lists bypass the cache: filling it here would give the next question about Tavik
  // another family's models.
  EXPECT_EQ(cache.fresh(), std::nullopt);
}

// The parser on plain text, without a process. The first line that begins with "provider" opens
// the table; after it, a line with at least two words gives a row and others are skipped.
TEST(ParseModelTable, OneTable) {
  struct Case {
    std::string name;
    std::string text;
    Models want;
  };
  // In the Unicode row, U+00A0 and U+3000 both split, so "x" is a third word and is ignored. In
  // the CR row the last line ends in a bare CR, which must not stay on "gpt-5".
  const std::vector<Case> cases = {
      {"a plain table", std::string(table), table_rows},
      {"no header", "anthropic  claude-sonnet-4-5\n", {}},
      {"an indented header is no header", " provider  model\nanthropic  opus\n", {}},
      {"banner lines before the header",
       "Tavik 1.4.2\nwarning: offline mode\nprovider model\nxai grok-4\n", {{"xai", "grok-4"}}},
      {"one-word and blank lines skipped", "provider model\n\nanthropic\n   \nxai grok-4\n", {{"xai", "grok-4"}}},
      {"further columns ignored", "provider model a b c\nopenai gpt-5 1 2 3 4\n", {{"openai", "gpt-5"}}},
      {"duplicates kept", "provider model\nxai grok-4\nxai grok-4\n", {{"xai", "grok-4"}, {"xai", "grok-4"}}},
      {"CR dropped", "provider model\r\nxai grok-4\r\nopenai gpt-5\r", {{"xai", "grok-4"}, {"openai", "gpt-5"}}},
      {"tabs and runs of blanks", "provider\tmodel\n\t xai \t grok-4 \n", {{"xai", "grok-4"}}},
      {"Unicode white space splits", "provider model\nxai\u00a0grok-4\u3000x\n", {{"xai", "grok-4"}}},
      {"the header word may run on", "providers and models\nxai grok-4\n", {{"xai", "grok-4"}}},
      {"a second header is a row", "provider model\nprovider model\n", {{"provider", "model"}}},
      {"the header as the last line", "provider model", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrand_engine::agent::parse_model_table(c.text), c.want);
  }
}

class TavikModels : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }
  // GoogleTest makes a new fixture object for each test, so recorded calls start from nothing in
  // each.
  AgentWorld world_;
};

TEST_F(TavikModels, RunsOfflineWithTheInterpretersPath) {
  // Installed where PATH does not reach, behind an interpreter that only its own folder holds.
  const fs::path folder = world_.user_home() / ".local" / "bin";
  // create_symlink makes no parent folders, so this comes first.
  fs::create_directories(folder);
  // The name fakepython exists in this folder alone, so env can start the script only if the
  // child's PATH has the folder added.
  fs::create_symlink("/usr/bin/python3", folder / "fakepython");
  world_.fake("tavik", prints(std::string(table)), folder, "#!/usr/bin/env fakepython");

  EXPECT_EQ(MUST(orbrand_engine::agent::tavik_models(world_.runs())), table_rows);
  const auto calls = world_.calls("tavik", folder);
  // An ASSERT, as calls[0] is read right after.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"--list-models"});
  EXPECT_EQ(calls[0].env.at("TAVIK_OFFLINE"), "1");
  // The interpreter's folder goes in front of the daemon's own PATH, which is kept.
  EXPECT_EQ(calls[0].env.at("PATH"), folder.string() + ":" + world_.bin().string());
  EXPECT_EQ(calls[0].env.at("HOME"), world_.user_home().string());
  // Reading from it ends at once, so a program that asks for input does not wait.
  EXPECT_EQ(calls[0].stdin_is, "/dev/null");
}

// The program ORBRAND_AGENT_TAVIK names is the one a Tavik bot's run runs: its table is the one
// listed, with no tavik on the search path and before one that is there.
TEST_F(TavikModels, TheProgramTheVariableNamesIsAsked) {
  const fs::path elsewhere = world_.user_home() / "stand-ins";
  // Both the name and the folder differ from what a search for tavik would find.
  const auto named = world_.fake("tavik-dev", prints(std::string(table)), elsewhere);
  testing_support::ScopedEnv variable("ORBRAND_AGENT_TAVIK", named.c_str());
  EXPECT_EQ(MUST(orbrand_engine::agent::tavik_models(world_.runs())), table_rows);
  // Now a tavik with another table can be found as well; the answer must not change to its one
  // row.
  world_.fake("tavik", prints("provider model\nxai grok-4\n"));
  EXPECT_EQ(MUST(orbrand_engine::agent::tavik_models(world_.runs())), table_rows);
  // Two questions, two runs: tavik_models keeps nothing itself. The caching lies in models() with
  // its ModelCache.
  EXPECT_EQ(world_.calls("tavik-dev", elsewhere).size(), 2u);
  EXPECT_TRUE(world_.calls("tavik").empty());
}

TEST_F(TavikModels, WhatTheProgramPrints) {
  struct Case {
    std::string name;
    Behaviour behaviour;
    Models want;
  };
  // Takes the behaviour by value, lets the row change it and gives it back, so a row can be
  // written as one expression.
  const auto with = [](Behaviour behaviour, auto change) {
    change(behaviour);
    return behaviour;
  };
  // The first row also exits with 1: a table that was printed counts whatever the exit status. In
  // the UTF-8 row the hex adds the byte FF and a line feed after "grok-", and FF becomes U+FFFD.
  const std::vector<Case> cases = {
      {"the table on standard error only",
       with({}, [](Behaviour& b) {
         b.err = std::string(table);
         b.exit = 1;
       }),
       table_rows},
      {"a banner on standard output, the table on standard error",
       with(prints("Tavik 1.4.2\n"), [](Behaviour& b) { b.err = std::string(table); }), table_rows},
      {"no table", prints("no providers are signed in\n"), {}},
      {"bytes that are not UTF-8 are replaced",
       with(prints("provider model\nxai grok-"), [](Behaviour& b) { b.out_hex = "ff0a"; }), {{"xai", "grok-\uFFFD"}}},
      {"megabytes of output are cut at 1 MiB",
       with(prints(std::string(table) + "xai "), [](Behaviour& b) {
         // 3 MiB on both streams, so reading only one would leave the child stuck on the other's
         // full pipe. Of the 1 MiB kept, the table and the four bytes of "xai " come first; the
         // rest is one long model name, hence the subtraction in the wanted row.
         b.out_fill = 3 << 20;
         b.err_fill = 3 << 20;
       }),
       {{"anthropic", "claude-sonnet-4-5"}, {"openai", "gpt-5"}, {"xai", std::string((1 << 20) - table.size() - 4, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.fake("tavik", c.behaviour);
    EXPECT_EQ(MUST(orbrand_engine::agent::tavik_models(world_.runs())), c.want);
  }
}

TEST_F(TavikModels, Failures) {
  // Asked before any fake is installed.
  EXPECT_EQ(error_of(orbrand_engine::agent::tavik_models(world_.runs())), "Tavik (`tavik`) is not on the PATH");

  // In a per-user folder any regular file is taken, executable or not.
  const auto tavik = world_.fake("tavik", prints(std::string(table)), world_.user_home() / ".local" / "bin");
  // The file is still found, and the failure comes only when it is started.
  fs::permissions(tavik, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(orbrand_engine::agent::tavik_models(world_.runs())),
            "running tavik --list-models: Permission denied");
  // Taken away so that the lookups below can only find the next fake.
  fs::remove(tavik);

  // Hung, with a grandchild holding its output open: both end at the limit.
  Behaviour hangs = prints(std::string(table));
  // Ten minutes, far beyond the limit and the bounds below, so nothing here can end by itself in
  // time.
  hangs.sleep = 600;
  hangs.grandchild_sleep = 600;
  world_.fake("tavik", hangs);
  // The limit leaves a loaded machine time to start the interpreter and record the call.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(orbrand_engine::agent::tavik_models(world_.runs(10s))), "running tavik --list-models: timed out");
  // Generous for a slow machine, yet well below 600 s: the sleepers were ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  const auto calls = world_.calls("tavik");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(gone(calls[0].pid));
  EXPECT_TRUE(gone(calls[0].grandchild));
}

TEST_F(TavikModels, AGrandchildLeftBehindDoesNotHoldTheAnswer) {
  Behaviour quick = prints(std::string(table));
  // Only the grandchild sleeps; the program itself prints and ends. Waiting for the output to
  // close would therefore last until the limit.
  quick.grandchild_sleep = 600;
  world_.fake("tavik", quick);
  const auto started = std::chrono::steady_clock::now();
  // Well short of the limit: the answer did not wait for the grandchild.
  EXPECT_EQ(MUST(orbrand_engine::agent::tavik_models(world_.runs(180s))), table_rows);
  // Less than the limit of 180 s, so a run that was ended by the limit could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  // The grandchild is ended after a successful run too, not only after a timeout.
  EXPECT_TRUE(gone(world_.calls("tavik").at(0).grandchild));
}

TEST_F(TavikModels, CachedForFiveMinutes) {
  // The cache's clock. The lambda below holds it by reference, and ask() moves it before each
  // question.
  std::chrono::seconds now{1000};
  const auto start = std::chrono::steady_clock::time_point{};
  orbrand_engine::ModelCache cache([&] { return start + now; });
  // The count goes on when the fake is replaced or removed, so the numbers below are totals for
  // the test.
  const auto runs = [&] { return world_.calls("tavik").size(); };
  const auto ask = [&](std::chrono::seconds at) {
    now = at;
    return orbrand_engine::models(AgentKind::Tavik, cache, world_.runs());
  };

  world_.fake("tavik", prints(std::string(table)));
  EXPECT_EQ(MUST(ask(1000s)), table_rows);
  EXPECT_EQ(runs(), 1u);
  // 299 seconds after the fill at 1000, one short of the five minutes.
  EXPECT_EQ(MUST(ask(1299s)), table_rows);
  EXPECT_EQ(runs(), 1u);
  // The clock reads earlier than the fill: served from the cache.
  EXPECT_EQ(MUST(ask(10s)), table_rows);
  EXPECT_EQ(runs(), 1u);

  world_.fake("tavik", prints("provider model\nxai grok-4\n"));
  // Exactly 300 seconds old counts as expired, so the new program is run and its table is stored
  // as of 1300.
  EXPECT_EQ(MUST(ask(1300s)), (Models{{"xai", "grok-4"}}));
  EXPECT_EQ(runs(), 2u);

  // A failure is returned and leaves the cache as it was.
  fs::remove(world_.bin() / "tavik");
  // 400 seconds after that fill, so the program is looked for again, and is gone.
  EXPECT_EQ(error_of(ask(1700s)), "Tavik (`tavik`) is not on the PATH");
  // Back to 200 seconds after the fill at 1300: the old list is still there, neither cleared nor
  // given a new time by the failure.
  EXPECT_EQ(MUST(ask(1500s)), (Models{{"xai", "grok-4"}}));

  // An empty list is kept like any other.
  world_.fake("tavik", prints("nothing here\n"));
  // Expired again, so this is the third run; the next question, 100 seconds later, must not cause
  // a fourth.
  EXPECT_EQ(MUST(ask(2000s)), Models{});
  EXPECT_EQ(MUST(ask(2100s)), Models{});
  EXPECT_EQ(runs(), 3u);

  // The other families never touch it.
  EXPECT_EQ(MUST(ask(2100s)).size(), 0u);
  EXPECT_EQ(MUST(orbrand_engine::models(AgentKind::Claude, cache, world_.runs())).size(), 3u);
  EXPECT_EQ(runs(), 3u);
}

}  // namespace
