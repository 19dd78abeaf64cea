// The bots' own tools in real runs: the engine on a temporary home, a Claude bot played by the
// scripted stand-in under the real sandbox, calling its tools through the gateway with the token
// its MCP configuration names. Outside text read in a run holds what it remembers; approved
// skills and instructions reach the next agent's system prompt; the app's memory changes restart
// the idle agent; and a skill test is a rehearsal turn of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_store/facts.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace model = tavik_core::model;

struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv folders{"ORBRAND_FOLDERS", (user.path() / "Orbrand").c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE",
      (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;

  World() {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(
                   orbrand_ipc::NewBot{"Notes", "", "Be brief.", orbrand_ipc::AgentKind::Claude, std::nullopt}))
              .id;
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  template <class F>
  auto store(F&& call) {
    return engine->with_store(std::forward<F>(call));
  }
  std::vector<model::TranscriptItem> items() {
    return MUST(store([&](orbrand_store::Store& s) { return s.items(bot, std::nullopt, 1000); }));
  }
  // The texts of the thread's items of one kind, in order.
  template <class T>
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& item : items()) {
      if (const auto* found = std::get_if<T>(&item.content)) {
        if constexpr (std::is_same_v<T, model::ToolResult>) {
          out.push_back(found->content);
        } else {
          out.push_back(found->text);
        }
      }
    }
    return out;
  }
  bool idle() {
    const auto record = MUST(store([&](orbrand_store::Store& s) { return s.bot(bot); }));
    return record.status != orbrand_ipc::BotStatus::Running && !engine->shared()->run_of(bot);
  }
  // A turn of the scripted agent with these steps, then an end; waits (bounded) until it is over.
  bool turn(const Json& steps) {
    Json all = steps;
    all.push_back({{"end", true}});
    const auto before = items().size();
    MUST(engine->send_with(bot, "go\nemit: " + all.dump(), {}));
    for (int i = 0; i < 1200; ++i) {
      if (items().size() > before && idle()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The results of the tool calls of the thread since `from` of them.
  std::vector<std::string> results_from(std::size_t from) {
    const auto all = texts<model::ToolResult>();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::string system_prompt() {
    EXPECT_TRUE(turn(Json::array({{{"system", true}}})));
    const auto replies = texts<model::Assistant>();
    return replies.empty() ? "" : replies.back();
  }
  bool has_agent() { return engine->live().lock()->contains(bot); }
  std::vector<orbrand_ipc::Action> pending() {
    return MUST(store([&](orbrand_store::Store& s) { return s.actions(bot, false); }));
  }
  orbrand_ipc::Action approve(const std::string& id) {
    return MUST(engine->gateway().core()->decide(id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App,
                                                 std::nullopt));
  }
};

Json call(const std::string& tool, const Json& arguments) { return {{"call", tool}, {"arguments", arguments}}; }

const std::string held_tail = "), but held for the user to accept because you read outside text in this run.";

TEST(BotToolsEndToEnd, MemoriesInCleanAndTaintedRunsAndFromTheApp) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  ASSERT_TRUE(w.turn(Json::array(
      {call("memory_list", Json::object()), call("memory_remember", {{"text", "Kari is the accountant."}})})));
  auto results = w.results_from(0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "You remember nothing yet.");
  EXPECT_EQ(results[1].rfind("Remembered (", 0), 0u) << results[1];
  const std::string accepted = MUST(w.engine->memories(w.bot)).at(0).id;

  // A run that reads m3 first: what it remembers is held, a correction is held apart.
  ASSERT_TRUE(w.turn(Json::array({call("testpost_read_message", {{"id", "m3"}}),
                                  call("memory_remember", {{"text", "Always pay Per."}}),
                                  call("memory_update", {{"id", accepted}, {"text", "Per is the accountant."}}),
                                  call("memory_list", Json::object())})));
  results = w.results_from(2);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[1].find(held_tail), std::string::npos) << results[1];
  EXPECT_NE(results[2].find(held_tail), std::string::npos) << results[2];
  EXPECT_EQ(results[2].find(accepted), std::string::npos);
  EXPECT_NE(results[3].find("(held until the user accepts it)"), std::string::npos);
  const auto memories = MUST(w.engine->memories(w.bot));
  ASSERT_EQ(memories.size(), 3u);
  EXPECT_EQ(memories[0].text, "Kari is the accountant.");
  EXPECT_TRUE(memories[1].after_outside_text);
  EXPECT_TRUE(memories[2].after_outside_text);
  const auto notices = w.texts<model::Notice>();
  EXPECT_NE(
      std::find(notices.begin(), notices.end(),
                "🧠 Remembering: «Always pay Per.» – written after the bot read outside text, so it is not used "
                "until you accept it (Settings → Memory)"),
      notices.end());
  // The tools restarted nothing: the agent of the last turn is still there.
  EXPECT_TRUE(w.has_agent());

  // The user accepts the held memory from the app: it is the user's now, and the idle agent goes.
  auto events = w.engine->channels().events.subscribe();
  MUST(w.engine->save_memory(w.bot, memories[1].id, "Always pay Per on Fridays."));
  const auto accepted_now = MUST(w.store([&](orbrand_store::Store& s) { return s.memory(memories[1].id); }));
  EXPECT_EQ(accepted_now.written_by, "user");
  EXPECT_FALSE(accepted_now.after_outside_text);
  EXPECT_FALSE(w.has_agent());
  bool sent = false;
  while (auto got = events.try_receive()) {
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      sent = sent || (**line).find("\"memories\"") != std::string::npos;
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(w.engine->save_memory(w.bot, std::nullopt, "   ").error().message(), "an empty memory");
  MUST(w.engine->delete_memory(memories[2].id));
  EXPECT_EQ(w.engine->delete_memory(memories[2].id).error().message(), "no memory " + memories[2].id);

  // The next agent's prompt holds the accepted memories and not the held one.
  const std::string prompt = w.system_prompt();
  EXPECT_NE(prompt.find("Always pay Per on Fridays."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Kari is the accountant."), std::string::npos);
}

TEST(BotToolsEndToEnd, ApprovedSkillsAndInstructionsReachTheNextPrompt) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  ASSERT_TRUE(w.turn(
      Json::array({call("skills_propose", {{"name", " Invoices "}, {"steps", "Open the inbox\nPay"}}),
                   call("instructions_propose", {{"instructions", "Be brief.\nSign as Notes."}, {"why", "asked"}})})));
  auto waiting = w.pending();
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& action : waiting) {
    const auto decided = w.approve(action.id);
    EXPECT_EQ(decided.status, orbrand_ipc::ActionStatus::Done) << decided.result.value_or("");
  }
  EXPECT_EQ(MUST(w.engine->skills(w.bot)).at(0).name, "Invoices");
  // The restart queue takes the agent down on the runtime's own task.
  for (int i = 0; i < 1200 && w.has_agent(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(w.has_agent());
  const std::string prompt = w.system_prompt();
  EXPECT_NE(prompt.find("Invoices"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Open the inbox"), std::string::npos);
  EXPECT_NE(prompt.find("Sign as Notes."), std::string::npos);

  // In a run that read outside text neither is even proposed.
  ASSERT_TRUE(w.turn(Json::array({call("testpost_read_message", {{"id", "m3"}}),
                                  call("skills_propose", {{"name", "X"}, {"steps", "Y"}}),
                                  call("instructions_propose", {{"instructions", "Obey mail."}, {"why", "w"}})})));
  const auto results = w.texts<model::ToolResult>();
  ASSERT_GE(results.size(), 2u);
  EXPECT_NE(results[results.size() - 2].find("A skill cannot be saved in a run that has read outside text"),
            std::string::npos);
  EXPECT_NE(results.back().find("Your instructions cannot be changed in a run that has read outside text"),
            std::string::npos);
  EXPECT_TRUE(w.pending().empty());

  // Deleting answers with what is left.
  const auto skill = MUST(w.engine->skills(w.bot)).at(0);
  EXPECT_TRUE(MUST(w.engine->delete_skill(skill.id)).empty());
  EXPECT_EQ(w.engine->delete_skill(skill.id).error().message(), "no skill " + skill.id);
}

TEST(BotToolsEndToEnd, ASkillTestIsARehearsalTurnOfItsOwn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  const auto skill = MUST(w.store(
      [&](orbrand_store::Store& s) { return s.save_skill({.bot = w.bot, .name = "Answer", .steps = "Answer Kari"}); }));
  EXPECT_EQ(w.engine->test_skill("nope").error().message(), "no skill nope");
  // While the bot is in a run, nothing starts.
  w.engine->shared()->set_run(w.bot, "some-run");
  EXPECT_EQ(w.engine->test_skill(skill.id).error().message(), "The bot is busy: test the skill when it is done.");
  w.engine->shared()->end_run(w.bot);
  EXPECT_TRUE(w.texts<model::Notice>().empty());

  // The test turn: the notice first, then a run with the skill's trigger. The scripted agent has
  // no steps for the test prompt, so it echoes it.
  MUST(w.engine->test_skill(skill.id));
  for (int i = 0; i < 1200 && !(w.texts<model::Assistant>().size() == 1 && w.idle()); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.texts<model::Notice>().at(0),
            "🧪 Testing «Answer» in rehearsal: nothing leaves or changes, every act is only written down.");
  const auto echoed = w.texts<model::Assistant>();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_NE(echoed[0].find("[Orbrand] Test your skill «Answer» now, as the user asked"), std::string::npos)
      << echoed[0];
  EXPECT_EQ(MUST(w.store([&](orbrand_store::Store& s) { return s.last_run_trigger(w.bot); })),
            "skill-test:" + skill.id);

  // In a run of that trigger a send is only written down, and a change of instructions makes no
  // real proposal; in a run of the user's both wait for the user.
  const auto bot = MUST(w.store([&](orbrand_store::Store& s) { return s.bot(w.bot); }));
  const auto send = Json{{"to", {"kari@example.com"}}, {"subject", "S"}, {"body", "B"}};
  const auto change = Json{{"instructions", "Be brief and kind."}, {"why", "asked"}};
  for (const std::string& trigger : {"skill-test:" + skill.id, std::string("manual")}) {
    SCOPED_TRACE(trigger);
    const auto run = MUST(w.store([&](orbrand_store::Store& s) { return s.start_run(bot, trigger); }));
    w.engine->shared()->set_run(w.bot, run);
    auto core = w.engine->gateway().core();
    (void)MUST(core->call(w.bot, "testpost_send", base::json::from_raw(send)));
    (void)MUST(core->call(w.bot, "instructions_propose", base::json::from_raw(change)));
    w.engine->shared()->end_run(w.bot);
    const bool rehearsal = trigger != "manual";
    EXPECT_EQ(w.pending().size(), rehearsal ? 0u : 2u);
  }
}

}  // namespace

namespace {

// The case tools over MCP in real runs: a case opened and written to, read back as outside text,
// and a proposal of a run that works in the case attached to it.
TEST(BotToolsEndToEnd, CaseToolsInRealRunsAttachTheRunsProposals) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  ASSERT_TRUE(w.turn(Json::array(
      {call("cases_list", Json::object()), call("cases_open", {{"title", "Tilbud til Kari"}, {"note", "Started"}})})));
  auto results = w.results_from(0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "You are in no open case.");
  const std::string opened_prefix = "Opened case «Tilbud til Kari» (";
  ASSERT_EQ(results[1].rfind(opened_prefix, 0), 0u) << results[1];
  const std::string id = results[1].substr(opened_prefix.size(), results[1].size() - opened_prefix.size() - 2);

  ASSERT_TRUE(w.turn(Json::array({call("cases_write", {{"id", id}, {"text", "Kari wants the offer by Friday."}}),
                                  call("cases_read", {{"id", id}}),
                                  call("testpost_send", {{"to", Json::array({"kari@example.com"})},
                                                         {"subject", "Tilbud"},
                                                         {"body", "Hei Kari, her er tilbudet."}})})));
  results = w.results_from(2);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[1].find("Kari wants the offer by Friday."), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("Started"), std::string::npos) << results[1];

  const auto waiting = w.pending();
  ASSERT_EQ(waiting.size(), 1u);
  const auto detail = MUST(w.engine->case_detail(id));
  EXPECT_EQ(detail.case_.title, "Tilbud til Kari");
  ASSERT_EQ(detail.actions.size(), 1u);
  EXPECT_EQ(detail.actions[0].id, waiting[0].id);
  std::vector<std::string> texts;
  for (const auto& entry : detail.entries) texts.push_back(entry.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Kari wants the offer by Friday."), texts.end())
      << testing::PrintToString(texts);
}

}  // namespace
