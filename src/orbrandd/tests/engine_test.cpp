// The engine as serve starts it, on a temporary home with the memory vault: the connectors in
// their order with a test connector in one slot, a working gateway reached by the MCP SDK's own
// client, the protected ports, approvals carried out at their time, keep-awake at start, the
// errors that stop a start, and the shutdown of live sessions.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine_doubles.hpp"
#include "log_lines.hpp"
#include "orbrand_browser/lib.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_engine/webhook.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_provider/session.hpp"
#include "testing/as_user.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/log_capture.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_connectors::testing::TestConnector;
using orbrandd::Engine;
namespace fs = std::filesystem;

using orbrandd_test::notes_connector;
using orbrandd_test::StubSession;

struct Home {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "47999"};
  fs::path file = home.path() / "orbrand.db";
  orbrand_store::Store open() { return MUST(orbrand_store::Store::open(file)); }
  void sql(const std::string& script) {
    const auto run = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, script);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
};

struct Started {
  Home h;
  orbrandd::Runtime runtime;
  std::shared_ptr<TestConnector> notes = notes_connector();
  std::string bot;
  std::shared_ptr<Engine> engine;

  explicit Started(std::function<void(orbrand_store::Store&)> before = {}, orbrandd::BlockingPool::Limits pool = {})
      : runtime(orbrandd::Runtime::Options{.threads = 2, .blocking = pool}) {
    auto store = h.open();
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Notes", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    if (before) before(store);
    orbrandd::StartOptions options;
    options.in_slot["files"] = notes;
    auto start = Engine::start(h.home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~Started() {
    engine.reset();
    runtime.leave();
  }

  // A note to ann@example.com waiting for the user: its proposal.
  orbrand_store::Proposed propose_note() {
    return MUST(engine->with_store([&](orbrand_store::Store& store) {
      orbrand_ipc::Proposal card;
      card.title = "Send a note";
      return store.propose(orbrand_store::NewAction{bot, std::nullopt, "notes_send", card, "note-1",
                                                    MUST(base::json::Value::parse(R"({"to":"ann@example.com"})")),
                                                    orbrand_policy::ActionClass::Send});
    }));
  }
};

// Waits, bounded, for what other threads of the engine make true.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return false;
}

TEST(EngineStart, AWorkingGateway) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  const orbrandd_test::LogLines log;
  Started s;
  auto& engine = *s.engine;

  // The connectors in their order, the test connector in its slot, the mail list shared.
  ASSERT_EQ(engine.connectors().size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) {
    if (orbrandd::connector_ids[i] == "files") {
      EXPECT_EQ(engine.connectors()[i], s.notes);
    } else if (orbrandd::connector_ids[i] == "testpost") {
      // The test mailbox, opened in the home folder and offered to a bot without mail accounts.
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 6u);
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
      EXPECT_TRUE(std::filesystem::exists(s.h.home.path() / "testpost" / "inbox.json"));
    } else if (orbrandd::connector_ids[i] == "documents") {
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 2u);
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "routines") {
      // Built in: every bot has its routines tools.
      EXPECT_EQ(engine.connectors()[i]->id(), "routines");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 3u);
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "github") {
      // Built here: its tools are offered only to a bot connected to GitHub.
      EXPECT_EQ(engine.connectors()[i]->id(), "github");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 12u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "vendra") {
      // Built here: its tools are offered only to a bot connected to Vendra's REST interface.
      EXPECT_EQ(engine.connectors()[i]->id(), "vendra");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 7u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "workspace") {
      // Built here: its tools are offered only to a bot connected to Tavik Workspace.
      EXPECT_EQ(engine.connectors()[i]->id(), "workspace");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 15u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "browser") {
      // The browser tools, offered only to a bot with sites.
      EXPECT_EQ(engine.connectors()[i]->id(), "browser");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 10u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (const std::string_view id = orbrandd::connector_ids[i];
               id == "approvals" || id == "memory" || id == "instructions" || id == "skills" || id == "cases") {
      // The bots' own tools and the case tools, offered to every bot.
      EXPECT_EQ(engine.connectors()[i]->id(), id);
      EXPECT_FALSE(engine.connectors()[i]->tools().empty());
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
    } else if (const std::string_view id = orbrandd::connector_ids[i]; id == "mail" || id == "currency") {
      // Receipt matching (for a bot with a mailbox: the test mailbox here) and exchange rates.
      EXPECT_EQ(engine.connectors()[i]->id(), id);
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 1u);
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "team") {
      // The colleagues' tools, for bots that may give tasks only.
      EXPECT_EQ(engine.connectors()[i]->id(), "team");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 2u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "gmail") {
      // Gmail, with its tools, for bots connected to a Google account only.
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 6u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "applemail") {
      // Mail on Mac, for bots connected to the Mail app only.
      EXPECT_EQ(engine.connectors()[i]->id(), "applemail");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 6u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "outlook" || orbrandd::connector_ids[i] == "teams") {
      // Outlook and Teams, for bots signed in to a Microsoft account only.
      EXPECT_EQ(engine.connectors()[i]->id(), orbrandd::connector_ids[i]);
      EXPECT_EQ(engine.connectors()[i]->tools().size(), orbrandd::connector_ids[i] == "outlook" ? 6u : 3u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "pack") {
      // The pack files tools, for the bots of an installed pack only.
      EXPECT_EQ(engine.connectors()[i]->label(), "Pack");
      EXPECT_EQ(engine.connectors()[i]->tools().size(), 3u);
      EXPECT_FALSE(engine.connectors()[i]->available_for(s.bot));
    } else if (orbrandd::connector_ids[i] == "calendar" || orbrandd::connector_ids[i] == "social") {
      // The calendar (here the test mailbox's) and social posts, offered to this bot.
      EXPECT_EQ(engine.connectors()[i]->id(), orbrandd::connector_ids[i]);
      EXPECT_EQ(engine.connectors()[i]->tools().size(), orbrandd::connector_ids[i] == "calendar" ? 2u : 1u);
      EXPECT_TRUE(engine.connectors()[i]->available_for(s.bot));
    } else {
      ADD_FAILURE() << "no row for the slot " << orbrandd::connector_ids[i];
    }
  }
  ASSERT_EQ(engine.mail_list().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(engine.mail_list()[i], engine.connectors()[i + 1]);
  EXPECT_EQ(engine.mail_list()[3]->id(), "testpost");

  // Logged, and the daemon's three ports barred to the browsers, in order.
  const std::string url = "http://127.0.0.1:" + std::to_string(engine.gateway().port()) + "/mcp";
  EXPECT_EQ(engine.gateway().url(), url);
  EXPECT_TRUE(log.logged("info gateway on " + url));
  EXPECT_EQ(orbrand_browser::protected_ports(),
            (std::vector<std::uint16_t>{engine.gateway().port(), engine.egress_proxy().port(), 47999}));

  // The SDK's client with a token the gateway issued: the test connectors' tools, the routines and
  // documents tools and the bots' own, and a
  // proposal that reaches the apps' event channel.
  auto events = engine.channels().events.subscribe();
  const std::string token = engine.gateway().issue(s.bot);
  const auto run = testing_support::run_mcp_script(
      url, Json::array({{{"connect", token}},
                        {{"list", true}},
                        {{"call", "notes_send"}, {"arguments", {{"to", "ann@example.com"}, {"text", "hi"}}}}})
               .dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json out = Json::parse(run.out);
  std::vector<std::string> names;
  for (const auto& tool : out[1]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"testpost_list_inbox", "testpost_read_message", "testpost_read_attachment",
                                             "testpost_create_draft", "testpost_archive", "testpost_send",
                                             "calendar_book", "calendar_list", "routines_create", "routines_list", "routines_delete", "approvals_list",
                                             "approvals_propose_decision", "memory_list", "memory_remember",
                                             "memory_update", "memory_forget", "cases_list", "cases_read", "cases_open", "cases_write", "cases_attach", "cases_close", "notes_list", "notes_send",
                                             "mail_match_transactions", "currency_rate",
                                             "documents_save", "documents_save_attachment", "instructions_propose",
                                             "skills_propose", "social_post"}));
  EXPECT_FALSE(out[2].contains("error")) << out[2];

  bool proposed = false;
  for (int i = 0; i < 50 && !proposed; ++i) {
    auto got = events.receive_for(1s);
    if (!got) continue;
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      proposed = (**line).find("\"action\"") != std::string::npos && (**line).find("notes_send") != std::string::npos;
  }
  EXPECT_TRUE(proposed);
  EXPECT_TRUE(s.notes->calls("execute").empty());
}

TEST(EngineStart, ApprovalsAreCarriedOutAtTheirTime) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Started s;
  auto& engine = *s.engine;
  auto events = engine.channels().events.subscribe();
  const auto run = testing_support::run_mcp_script(
      engine.gateway().url(),
      Json::array({{{"connect", engine.gateway().issue(s.bot)}},
                   {{"call", "notes_send"}, {"arguments", {{"to", "ann@example.com"}}}}})
          .dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto pending = MUST(engine.with_store([](orbrand_store::Store& store) { return store.actions(std::nullopt, false); }));
  ASSERT_EQ(pending.size(), 1u);
  const auto at = base::Instant::now().plus(std::chrono::seconds(1));
  MUST(engine.gateway().core()->decide(pending[0].id, true, std::nullopt, at, orbrand_ipc::DecidedVia::App,
                                       std::nullopt));
  // Not carried out before its time; then once, by the scheduled-action task.
  EXPECT_TRUE(s.notes->calls("execute").empty());
  for (int i = 0; i < 600 && s.notes->calls("execute").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.notes->calls("execute").size(), 1u);
  EXPECT_GE(base::Instant::now(), *at);
}

// The tasks that live as long as the daemon, each refused a thread once the pool's threads have
// started and retired (the user out of processes, a fork bomb say): an approval due at its time,
// the next replay of an instruction test, the wake after a coding task and the test of proposed
// instructions each say once that they wait for a thread, and each is carried out once processes
// are there again.
TEST(EngineStart, ItsTasksOutlastARefusedThread) {
  if (!testing_support::in_own_program_as_bounded_user("EngineStart.ItsTasksOutlastARefusedThread")) return;
  const orbrandd_test::LogLines log;
  const testing_support::LogCapture engine_log{"orbrand_engine", 256};
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  Started s({}, {.max_threads = 8, .idle = 50ms});
  auto& engine = *s.engine;
  const auto proposed = s.propose_note();
  MUST(engine.with_store([&](orbrand_store::Store& store) {
    orbrand_ipc::Proposal card;
    card.title = "New instructions";
    return store.propose(orbrand_store::NewAction{s.bot, "run-1", "instructions_propose", card, "instructions-1",
                                                  MUST(base::json::Value::parse(R"({"instructions":"Be brief."})")),
                                                  orbrand_policy::ActionClass::Internal});
  }));
  ASSERT_TRUE(eventually([&] { return s.runtime.blocking_pool().threads() == 0; }));

  const std::string refused = ": no thread could be started: Resource temporarily unavailable";
  const std::string waits[] = {"scheduled action " + proposed.action.id + refused,
                               "bot ghost: the batch's next replay" + refused,
                               "waking bot ghost after Tavik Workspace" + refused,
                               "bot " + s.bot + ": testing the proposed instructions" + refused};
  {
    testing_support::NoMoreProcesses none;
    MUST(engine.gateway().core()->decide(proposed.action.id, true, std::nullopt,
                                         base::Instant::now().plus(std::chrono::milliseconds(100)),
                                         orbrand_ipc::DecidedVia::App, std::nullopt));
    ASSERT_TRUE(engine.shared()->start_batch("ghost", {"Be brief.", {"no-such-run"}, 1, 0}));
    ASSERT_TRUE(engine.shared()->request_batch("ghost"));
    engine.on_finished()(orbrand_engine::Finished{"ghost", "th-1", "Fix", "Done.", "«Fix» is done", "idle"});
    engine.test_adjustment(s.bot, "run-1");
    for (const auto& wait : waits) EXPECT_TRUE(log.wait_for(wait)) << wait << testing::PrintToString(log.lines());
  }
  EXPECT_TRUE(eventually([&] { return s.notes->calls("execute").size() == 1; }));
  // The batch's replay ran, failed on its run and ended the test; the wake ran for a bot there is not.
  EXPECT_TRUE(eventually([&] { return engine.shared()->start_batch("ghost", {"Again.", {"run"}, 1, 0}); }));
  EXPECT_TRUE(eventually([&] { return engine_log.logged("waking ghost after Tavik Workspace: "); }))
      << testing::PrintToString(engine_log.lines());
  // The instruction test ran and found no earlier run to replay, which the bot's thread says.
  EXPECT_TRUE(eventually([&] {
    for (const auto& item : MUST(engine.with_store([&](orbrand_store::Store& store) { return store.items(s.bot, std::nullopt, 100); })))
      if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content);
          notice && notice->text == "There is no earlier run to test the instructions against yet.")
        return true;
    return false;
  }));
  for (const auto& wait : waits) EXPECT_EQ(log.count(wait), 1u) << wait;
  EXPECT_EQ(s.notes->calls("execute").size(), 1u);
}

// Takes every process away from this program, on the thread that logs it, once the daemon logs
// a line holding `text`: the moment inside the engine's start where the user runs out.
class RefuseOnceLogged final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RefuseOnceLogged(std::string text) : text_(std::move(text)) {}
  void release() {
    std::lock_guard lock(mutex_);
    none_.reset();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (refused_ || std::string_view(message.payload.data(), message.payload.size()).find(text_) == std::string::npos)
      return;
    refused_ = true;
    none_.emplace();
  }
  void flush_() override {}

 private:
  std::string text_;
  bool refused_ = false;
  std::optional<testing_support::NoMoreProcesses> none_;
};

// The engine's own threads, refused at its start once the runtime's and the gateway's have
// started (the user out of processes, a runaway build say): the Vendra link and the phone
// listener each say once that they wait, and come up once processes are there again, where
// they stayed off until the next start.
TEST(EngineStart, ItsOwnThreadsComeUpOnceProcessesAreThereAgain) {
  if (!testing_support::in_own_program_as_bounded_user("EngineStart.ItsOwnThreadsComeUpOnceProcessesAreThereAgain"))
    return;
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string token = "vdt_REFUSED4711";
  testing_support::FakeService vendra{"vendra", {"--token", token}};
  testing_support::FakeService ntfy{"ntfy"};
  ASSERT_TRUE(vendra.ok()) << vendra.error();
  ASSERT_TRUE(ntfy.ok()) << ntfy.error();
  const testing_support::ScopedEnv vendra_tick{"ORBRAND_VENDRA_TICK_MS", "20"};
  const testing_support::ScopedEnv no_banners{"ORBRAND_NOTIFY", "off"};
  const orbrandd_test::LogLines log;
  auto refuse = std::make_shared<RefuseOnceLogged>("gateway on ");
  spdlog::get("orbrandd")->sinks().push_back(refuse);
  Started s;
  auto& engine = *s.engine;

  const std::string refused = ": no thread could be started: Resource temporarily unavailable";
  const std::string waits[] = {"the Vendra link" + refused, "the phone listener" + refused};
  for (const auto& wait : waits) EXPECT_TRUE(log.logged(wait)) << wait << testing::PrintToString(log.lines());
  // What they are to do, given while they wait: a linked Vendra, and a phone that answers.
  MUST(engine.vendra().connect(vendra.url(), token));
  const auto pushes = MUST(engine.ntfy(true, ntfy.url()));
  ASSERT_TRUE(pushes);
  const auto proposed = s.propose_note();
  testing_support::http_fake::control(ntfy.url() + "/" + pushes->topic + "-reply", "reject " + proposed.action.id);
  // Several of their tries fall within the refusal, each of which would say it again.
  std::this_thread::sleep_for(3 * orbrandd::refused_thread_pause);
  refuse->release();

  EXPECT_TRUE(eventually([&] {
    for (const auto& request : Json::parse(testing_support::http_fake::requests(vendra.url())))
      if (request["path"] == "/api/daemon/heartbeat") return true;
    return false;
  })) << "the link's session beats";
  EXPECT_TRUE(eventually([&] {
    const auto action = MUST(engine.with_store([&](orbrand_store::Store& store) { return store.action(proposed.action.id); }));
    return action.status == orbrand_ipc::ActionStatus::Rejected;
  })) << "the phone's answer is heard";
  for (const auto& wait : waits) EXPECT_EQ(log.count(wait), 1u) << wait;
}

TEST(EngineStart, SettingsAtStart) {
  const orbrandd_test::LogLines log;
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  Started s([](orbrand_store::Store& store) {
    MUST(store.set_setting("language", std::string("nb-NO")));
    MUST(store.set_setting("ntfy", std::string("not json")));
    MUST(store.set_setting("keep_awake", std::string("1")));
  });
  (void)s;
  EXPECT_EQ(orbrand_i18n::CURRENT.get(), orbrand_i18n::Lang::Nb);
  EXPECT_EQ(MUST(s.engine->ntfy(std::nullopt, std::nullopt)), std::nullopt);
  // Where no login manager answers (or no program), keep-awake is one warning and the engine runs.
  const auto warned = log.count("warning keeping this computer awake: ");
  if (warned == 0) {
    EXPECT_TRUE(MUST(s.engine->keep_awake(false)) == false);
  } else {
    EXPECT_EQ(warned, 1u);
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

TEST(EngineStart, KeepAwakeThatCannotStartIsAWarning) {
  const orbrandd_test::LogLines log;
  Home h;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = h.open();
  MUST(store.set_setting("keep_awake", std::string("1")));
  orbrandd::StartOptions options;
  options.keep_awake_program = h.home.path() / "no-such-program";
  auto start = Engine::start(h.home.path(), std::move(store), std::move(options));
  auto engine = MUST(runtime.block_on(std::move(start)));
  EXPECT_EQ(log.count("warning keeping this computer awake: could not start " + (h.home.path() / "no-such-program").string()),
            1u)
      << ::testing::PrintToString(log.lines());
  engine.reset();
  runtime.leave();
}

TEST(EngineStart, StoreErrorsStopTheStart) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  struct Row {
    const char* name;
    const char* sql;
    const char* message;
  };
  const Row rows[] = {
      {"bots", "DROP TABLE bots;", "bots"},
      {"runs", "DROP TABLE runs;", "runs"},
      {"delegations", "DROP TABLE delegations;", "delegations"},
      {"settings", "DROP TABLE settings;", "settings"},
      {"the gateway's proposals", "DROP TABLE actions;", "actions"},
  };
  for (const auto& row : rows) {
    Home h;
    auto store = h.open();
    h.sql(std::string("PRAGMA foreign_keys = OFF;") + row.sql);
    orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 1}};
    auto start = Engine::start(h.home.path(), std::move(store));
    const auto started = runtime.block_on(std::move(start));
    ASSERT_FALSE(started) << row.name;
    EXPECT_NE(started.error().to_string().find(row.message), std::string::npos) << started.error().to_string();
    runtime.leave();
  }
}

TEST(EngineStart, ATestMailboxThatCannotBeOpenedStopsTheStart) {
  Home h;
  auto store = h.open();
  std::ofstream(h.home.path() / "testpost") << "a file where the folder goes";
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 1}};
  auto start = Engine::start(h.home.path(), std::move(store));
  const auto started = runtime.block_on(std::move(start));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("opening the test mailbox in " + (h.home.path() / "testpost").string()),
            std::string::npos)
      << started.error().to_string();
  runtime.leave();
}

TEST(EngineStart, ShutdownEndsLiveSessions) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Started s;
  auto& engine = *s.engine;
  std::atomic<int> shutdowns{0};
  std::vector<std::string> tokens;
  for (const char* bot : {"b1", "b2"}) {
    Json steps = Json::array();
    tokens.push_back(engine.gateway().issue(bot));
    engine.live().lock()->emplace(bot, orbrandd::Live{std::make_shared<StubSession>(shutdowns), tokens.back()});
  }
  engine.shutdown();
  EXPECT_EQ(shutdowns.load(), 2);
  EXPECT_TRUE(engine.live().lock()->empty());
  Json steps = Json::array();
  for (const auto& token : tokens) steps.push_back({{"connect", token}});
  const auto run = testing_support::run_mcp_script(engine.gateway().url(), steps.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& result : Json::parse(run.out)) EXPECT_EQ(result["error"]["code"], 401) << result;

  // Nothing live: a second stop returns at once.
  engine.shutdown();
  EXPECT_EQ(shutdowns.load(), 2);
}

}  // namespace
