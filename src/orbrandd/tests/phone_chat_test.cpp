// Chat from the phone on a started engine: the message reaches the bot it names (the scripted
// stand-in for Claude Code under the real sandbox) after a notice, and the bot's answer is pushed
// to the phone when its turn ends, through the fake ntfy server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "log_lines.hpp"
#include "orbrand_engine/phone_listener.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace model = tavik_core::model;

// Drives an engine inside the test process and checks it from two sides: the pushes recorded by
// the fake server and the transcript items in the store. Messages go straight into the engine's
// reply handler, so no listener has to receive them first. Each test builds its own ChatWorld with
// two bots and switches chat on itself where it needs it. Turns run in the background, so positive
// checks poll up to a limit, while checks that nothing was pushed wait for the turn to end and a
// little longer.
const orbrandd_test::LogLines from_the_start;

// Member order matters: the folders and environment settings come first, so they are in place
// before the runtime and engine start, and are undone only after both are gone. The user folder
// must precede the HOME setting that takes its path.
struct ChatWorld {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv notify{"ORBRAND_NOTIFY", "off"};
  testing_support::ScopedEnv local_model{"ORBRAND_LOCAL_MODEL", "off"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  testing_support::FakeService ntfy{"ntfy"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  // These hold bot ids, not names; the store and engine calls take the id, while phone messages
  // use the name.
  std::string inbox;
  std::string notes;
  std::shared_ptr<orbrandd::Engine> engine;

  ChatWorld() {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    // The bots are created while the store is still owned here. It is then moved into the engine,
    // and later reads go through with_store.
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    const auto make = [&](const char* name) {
      return MUST(store.create_bot(orbrand_ipc::NewBot{name, "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    };
    inbox = make("Inbox Manager");
    notes = make("Notes");
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(start)));
    MUST(engine->ntfy(true, ntfy.url()));
  }
  ~ChatWorld() {
    // The engine is shut down and this reference dropped while the runtime still exists; only then
    // is the runtime left.
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  // A message on the reply topic as the listener hands it over, sent now.
  void from_phone(const std::string& text) {
    engine->phone_reply({text, base::Instant::now().unix_seconds()});
  }
  // The pushes the server was sent: (title, message), oldest first.
  std::vector<std::pair<std::string, std::string>> pushes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : Json::parse(testing_support::http_fake::requests(ntfy.url()))) {
      // Other requests are skipped before their body is parsed, since parsing throws on text that
      // is not JSON.
      if (request["method"] != "POST") continue;
      const auto body = Json::parse(request["body"].get<std::string>());
      out.emplace_back(body["title"], body["message"]);
    }
    return out;
  }
  // Looks 20 times a second, so 60 seconds means 1200 looks. Title and message must both match
  // exactly, and a push recorded before the call counts too.
  bool wait_for_push(const std::pair<std::string, std::string>& push, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      for (const auto& seen : pushes())
        if (seen == push) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<model::TranscriptItem> items(const std::string& bot) {
    return MUST(engine->with_store([&](orbrand_store::Store& store) { return store.items(bot, std::nullopt, 100); }));
  }
};

TEST(PhoneChat, AMessageReachesTheNamedBotAndItsAnswerThePhone) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  ChatWorld w;

  // Off until the user allows it.
  orbrandd_test::LogLines off;
  w.from_phone("inbox manager: what is waiting?");
  EXPECT_TRUE(off.logged("a message from the phone, but the phone may not write to the bots"));
  EXPECT_TRUE(w.items(w.inbox).empty());

  EXPECT_TRUE(MUST(w.engine->phone_chat(true)));
  // Capitals and stray spaces are deliberate: the name must still match, and the stored text must
  // come out trimmed as "what is waiting?".
  w.from_phone("  INBOX manager :  what is waiting? ");
  ASSERT_TRUE(w.wait_for_push({"Inbox Manager", "heard: what is waiting?"}));
  const auto items = w.items(w.inbox);
  // The notice, the user's message and at least one item from the agent's turn; the checks below
  // index the first two.
  ASSERT_GE(items.size(), 3u);
  const auto* notice = std::get_if<model::Notice>(&items[0].content);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, "📱 From your phone");
  const auto* user = std::get_if<model::User>(&items[1].content);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->text, "what is waiting?");
  EXPECT_TRUE(w.items(w.notes).empty());

  // A turn the user began on the desktop is not answered on the phone.
  const auto before = w.pushes().size();
  MUST(w.engine->send_with(w.inbox, "and now?", {}));
  // Waits up to 60 seconds (1200 times 50 ms) for the run to end; the extra 300 ms gives a wrongly
  // sent push time to show up.
  for (int i = 0; i < 1200 && w.engine->shared()->run_of(w.inbox); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.pushes().size(), before);

  // A phone turn whose agent stops: the next desktop turn is not answered on the phone either.
  w.from_phone(R"(Inbox Manager: emit: [{"exit": 1}])");
  const auto failed = [&] {
    return MUST(w.engine->with_store([&](orbrand_store::Store& store) { return store.bot(w.inbox); })).status ==
           orbrand_ipc::BotStatus::Failed;
  };
  for (int i = 0; i < 1200 && !failed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(failed());
  // Counted as soon as the status reads Failed, so the push about the stop may be included already
  // or may still arrive.
  const auto after_exit = w.pushes().size();
  MUST(w.engine->send_with(w.inbox, "after the stop", {}));
  // The status can still read Failed from the stopped turn, so the absence of a run alone does not
  // show that the new turn is over.
  for (int i = 0; i < 1200 && (w.engine->shared()->run_of(w.inbox) || failed()); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  std::size_t answers = 0;
  for (const auto& [title, message] : w.pushes()) answers += message.find("after the stop") != std::string::npos;
  EXPECT_EQ(answers, 0u);
  EXPECT_LE(w.pushes().size(), after_exit + 1);  // at most the "agent stopped" notification
}

TEST(PhoneChat, WhatCannotReachABotIsToldOnThePhone) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  ChatWorld w;
  MUST(w.engine->phone_chat(true));
  // The bots in the store's order.
  std::string names;
  // The names are joined in the order the store returns them, so the expected push assumes no
  // order. The length check holds either way: 13 + 2 + 5 = 20.
  for (const auto& bot : MUST(w.engine->with_store([](orbrand_store::Store& store) { return store.bots(); })))
    names += (names.empty() ? "" : ", ") + bot.name;
  EXPECT_EQ(names.size(), std::string("Inbox Manager, Notes").size());
  const std::pair<std::string, std::string> which = {
      "Orbrand", "Write the bot's name first: «Inbox Manager: what is waiting?». Your bots: " + names};
  // No colon at all, a known name with only blanks after it, and a name no bot has: each gets the
  // same hint.
  for (const std::string text : {"what is waiting?", "inbox manager:   ", "nobody: hello"}) {
    SCOPED_TRACE(text);
    // The expected push is identical in each round, so without clearing the record an earlier one
    // would satisfy the wait.
    testing_support::http_fake::reset(w.ntfy.url());
    w.from_phone(text);
    EXPECT_TRUE(w.wait_for_push(which, 10));
  }
  // A send that fails: the bot is being replayed.
  ASSERT_TRUE(w.engine->shared()->start_replay(w.notes, orbrand_engine::Replay{"run-1"}));
  w.from_phone("notes: write it down");
  bool told = false;
  for (int i = 0; i < 1200 && !told; ++i, std::this_thread::sleep_for(50ms))
    for (const auto& [title, message] : w.pushes()) told = told || (title == "Orbrand" && message.starts_with("Notes: "));
  EXPECT_TRUE(told);

  // Unsigned chat the server kept from before the daemon started is not handed over again.
  orbrandd_test::LogLines replayed;
  // Chat is allowed here and the bot exists, so only the timestamp, an hour back, can be why the
  // message is dropped.
  w.engine->phone_reply({"inbox manager: old news", base::Instant::now().unix_seconds() - 3600});
  EXPECT_TRUE(replayed.logged("phone: a message from before the daemon started is not handed to the bots again"));
  EXPECT_TRUE(w.items(w.inbox).empty());
}

TEST(PhoneChat, OfTwoBotsOfTheNameTheLastInTheStoresOrderIsTaken) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  ChatWorld w;
  MUST(w.engine->phone_chat(true));
  const auto twin = MUST(w.engine->with_store([](orbrand_store::Store& store) {
    return store.create_bot(orbrand_ipc::NewBot{"INBOX MANAGER", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
  }));
  // Each match overwrites the one before, leaving the later of the two, whichever was created
  // first.
  std::string last;
  for (const auto& bot : MUST(w.engine->with_store([](orbrand_store::Store& store) { return store.bots(); })))
    if (bot.id == twin.id || bot.id == w.inbox) last = bot.id;
  const std::string other = last == w.inbox ? twin.id : w.inbox;
  w.from_phone("Inbox Manager: which one?");
  for (int i = 0; i < 1200 && w.items(last).size() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(w.items(last).size(), 3u);
  EXPECT_TRUE(w.items(other).empty());
}

}  // namespace
