// The notification of a finished routine run, with a fake orbrand-local named by
// ORBRAND_LOCAL_MODEL for the whole program (the model's availability is asked once per process):
// with summaries on, the body is the model's summary of the bot's last reply; with them off, the
// bot's last line; a failed run says "The run failed".

#include <gtest/gtest.h>

#include "fake_local.hpp"
#include "testing/peers.hpp"
#include "tick_world.hpp"

namespace {

using tick_world::eventually;
using tick_world::World;
using namespace std::chrono_literals;

// Long enough (over 240 characters once echoed) for the model to be asked.
const std::string long_prompt =
    "Go through the inbox, sort what came overnight into the folders you know, answer nothing yourself, and write "
    "down for the user which mails need an answer today, which can wait until Friday and which are invoices that "
    "must be paid before the end of the month.";

struct Notice : World {
  using World::World;
  std::string run_routine() {
    const auto routine = MUST(engine->with_store([&](orbrand_store::Store& store) {
      return store.create_routine(bot, "Inbox", long_prompt, tavik_core::orchestration::Interval{10}, std::nullopt, "user");
    }));
    MUST(engine->run_due_routines(*base::Instant::now().plus_seconds(3600)));
    EXPECT_NE(reply_with(bot, "heard: "), "");
    EXPECT_TRUE(idle(bot));
    EXPECT_TRUE(eventually([&] { return !shown().empty(); }, 30s));
    EXPECT_TRUE(engine->attempts().wait_idle(30s));
    return routine.id;
  }
};

TEST(RoutineNotice, TheBodyIsTheSummaryWhenSummariesAreOnElseTheLastLine) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome models;
  const engine_tests::FakeLocal fake(models.path() / "local", engine_tests::FakeAnswers{.generate = R"({"text":"Three mails need an answer today."})"});
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "summaries on" : "summaries off");
    Notice w(World::Options{.local_model = fake.program().c_str(), .before = [&](orbrand_store::Store& store, World&) {
      if (!on) MUST(store.set_setting("local_model_off", "1"));
    }});
    w.run_routine();
    const auto record = MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); }));
    ASSERT_EQ(w.shown().size(), 1u);
    if (on) {
      EXPECT_EQ(w.shown()[0], "Notes|Three mails need an answer today.");
      EXPECT_NE(fake.last_input().find("which are invoices that must be paid"), std::string::npos) << fake.last_input();
    } else {
      ASSERT_TRUE(record.last_line);
      EXPECT_EQ(w.shown()[0], "Notes|" + *record.last_line);
    }
  }
}

TEST(RoutineNotice, AModelThatFailsFallsBackToTheLastLine) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome models;
  const engine_tests::FakeLocal fake(models.path() / "local", engine_tests::FakeAnswers{.generate = R"({"error":"out of memory"})"});
  Notice w(World::Options{.local_model = fake.program().c_str()});
  w.run_routine();
  const auto record = MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.bot(w.bot); }));
  ASSERT_TRUE(record.last_line);
  EXPECT_EQ(w.shown(), std::vector<std::string>{"Notes|" + *record.last_line});
}

}  // namespace
