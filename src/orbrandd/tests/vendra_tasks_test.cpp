// Vendra tasks end to end: the started engine's link thread against the fake Vendra daemon API,
// the bot a Claude bot whose agent is the scripted stand-in under the real sandbox, proposing
// mails to the test mailbox. The task is claimed, run, waits for approval and is completed,
// whether the proposals are approved in the app or in Vendra, across a restart of the engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "orbrand_i18n/lang.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_proof.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrand_engine/vendra.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orbrandd::Engine;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
namespace http_fake = testing_support::http_fake;

// Given to the fake at its start and to the engine in `connect`; the two must be the same.
constexpr const char* token = "vdt_TASKS4711";

// The engine runs inside the test process and reads its settings from the environment, so the
// ScopedEnv members must be in place before the constructor's body starts it. Members are built in
// the order written, and several take paths from those above them. The destructor stops the engine
// before any member goes.
struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  // HOME leads to the second temporary folder, so nothing is read from or written to the real one.
  // `user` must stay declared above this line.
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv tick{"ORBRAND_VENDRA_TICK_MS", "20"};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  // The sandbox helper comes from the build tree, so it has to be built before these tests run.
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  // One file for three uses: the engine's store, the store opened again after a restart, and the
  // sqlite3 program in `sql`.
  fs::path file = home.path() / "orbrand.db";
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  testing_support::FakeService fake{"vendra", {"--token", token}};
  std::string bot;
  // Null between `stop` and the next `start`.
  std::shared_ptr<Engine> engine;

  World() {
    // The tests compare texts word for word, so the language is fixed before anything writes one.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(file));
    // The bot is made while the test still owns the store; `start` then moves the store into the
    // engine. The id kept here is what the task in `give_task` names as its agent.
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    start(std::move(store));
  }
  ~World() { stop(); }

  void start(orbrand_store::Store store) {
    auto started = Engine::start(home.path(), std::move(store));
    engine = MUST(runtime.block_on(std::move(started)));
  }
  void stop() {
    // Lets `stop` run twice, as when the destructor follows a stop that has already happened.
    if (!engine) return;
    engine->shutdown();
    engine.reset();
  }
  // The daemon stopped and started again on the same home.
  void restart() {
    stop();
    start(MUST(orbrand_store::Store::open(file)));
  }

  // A separate sqlite3 process reads the file while the engine runs, so this shows what is stored,
  // not what the engine holds in memory. Columns are joined by `|` and each row ends with a
  // newline, as in `waiting|1`.
  std::string sql(const std::string& statement) const {
    const auto ran = testing_support::run({"/usr/bin/sqlite3", file.string(), statement});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  ordered_json requests() const { return ordered_json::parse(http_fake::requests(fake.url())); }
  // The recorded calls to the task's route, oldest first.
  std::vector<ordered_json> calls(const std::string& route) const {
    // The path must match in full: `start` finds `/api/daemon/tasks/T1/start` and no other task's
    // call.
    std::vector<ordered_json> out;
    for (const auto& request : requests())
      if (request["path"] == "/api/daemon/tasks/T1/" + route) out.push_back(request);
    return out;
  }
  // Waits, bounded, until the route was called.
  bool wait_for(const std::string& route, int seconds = 120) const {
    // Looks at the whole record, so it returns at once for a route called earlier: it tells that a
    // call was made at some time, not that a new one came.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!calls(route).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The fake records the body as text, so it is parsed a second time.
  static ordered_json body(const ordered_json& request) { return ordered_json::parse(std::string(request["body"])); }
  // The name is compared exactly, with its capitals. A request without the header gives nullopt,
  // which differs from an empty lease.
  static std::optional<std::string> lease(const ordered_json& request) {
    for (const auto& header : request["headers"])
      if (header[0] == "X-Vendra-Lease") return std::string(header[1]);
    return std::nullopt;
  }

  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    // Goes through the engine's own store access, as the engine may be writing at the same time.
    // The limit of 1000 is far above what a test here produces.
    auto items = MUST(engine->with_store([&](orbrand_store::Store& s) { return s.items(bot, std::nullopt, 1000); }));
    for (const auto& item : items)
      if (const auto* notice = std::get_if<model::Notice>(&item.content)) out.push_back(notice->text);
    return out;
  }
  // The trigger is `vendra:` and the task's id, the same text that the run stores, so it finds the
  // proposals made for this task.
  std::vector<orbrand_ipc::Action> proposals() const {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.actions_for_trigger("vendra:T1"); }));
  }

  // The fake hands out the task whose issue makes the scripted agent propose two mails, then connect.
  void give_task() {
    // The issue's description carries the agent's script: two tool calls, then a closing message,
    // then the end. The text after `ack` returns later in the completed task's summary.
    const std::string emit =
        R"(emit: [{"call":"testpost_send","arguments":{"to":["kari@kollega.example"],"subject":"Offer","body":"Here it is."}},)"
        R"({"call":"testpost_send","arguments":{"to":["bo@kollega.example"],"subject":"Offer","body":"Here it is too."}},)"
        R"({"ack":"sent both for approval"},{"end":true}])";
    // `external_id` is the bot's id in this store, which ties the task to the bot. `lease-1` is
    // the lease expected on the start call.
    const ordered_json task = {{"id", "T1"},
                               {"lease_token", "lease-1"},
                               {"agent", {{"external_id", bot}, {"name", "Post"}}},
                               {"workspace", {{"slug", "acme"}}},
                               {"issue", {{"identifier", "ACME-7"}, {"title", "Send the offer"}, {"description", emit}}}};
    // Scripted before connecting, since the link thread may ask for a task as soon as it has a
    // token.
    http_fake::script(fake.url(), ordered_json::array({{{"status", 200},
                                                        {"json", {{"data", task}}},
                                                        {"path", "/api/daemon/tasks/claim"}}})
                                      .dump());
    (void)MUST(engine->vendra().connect(fake.url(), token));
  }
};

// The titles of the two proposals. They return word for word in the waiting summary, the notice
// and the final summary.
constexpr const char* kari = "Send mail to kari@kollega.example";
constexpr const char* bo = "Send mail to bo@kollega.example";

// Claimed, started, mirrored and left waiting for approval of the two mails.
void until_waiting(World& w) {
  // An ASSERT in this helper leaves only the helper, so callers must check HasFatalFailure before
  // they go on.
  ASSERT_TRUE(w.fake.ok()) << w.fake.error();
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  w.give_task();
  ASSERT_TRUE(w.wait_for("await")) << ordered_json(w.requests()).dump();

  ASSERT_EQ(w.calls("start").size(), 1u);
  EXPECT_EQ(World::lease(w.calls("start")[0]), "lease-1");
  // The run is already completed while the task waits: the wait for approval is kept in the task's
  // row, not in an open run.
  const auto runs = w.sql("SELECT trigger, status FROM runs");
  EXPECT_EQ(runs, "vendra:T1|completed\n");

  // The mirrored messages in order with rising seq: the tool names without the agent's prefix.
  std::vector<std::uint32_t> seqs;
  // Collected over all calls, because the messages may be spread over several requests.
  std::vector<std::string> tools;
  for (const auto& request : w.calls("messages")) {
    const auto sent = World::body(request);
    for (const auto& message : sent["messages"]) {
      seqs.push_back(message["seq"]);
      if (message["type"] == "tool") tools.push_back(message["tool"]);
    }
  }
  // Sorted alone would accept 1, 2, 2; the search for equal neighbours rules that out. Together
  // they ask for strictly rising numbers.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"testpost_send", "testpost_send"}));

  const auto awaited = World::body(w.calls("await")[0]);
  EXPECT_EQ(awaited["waiting_for"], "approval");
  EXPECT_EQ(awaited["summary"], std::string("Waiting for approval in Orbrand: ") + kari + "; " + bo);
  EXPECT_THAT(std::string(awaited["details"]),
              testing::StartsWith("What the bot wants to do. Approve or deny it here or in Orbrand"));
  EXPECT_THAT(std::string(awaited["details"]), testing::HasSubstr("To: kari@kollega.example"));
  // A waiting task holds no lease; sqlite prints the true `lease IS NULL` as 1.
  EXPECT_EQ(w.sql("SELECT status, lease IS NULL FROM vendra_tasks"), "waiting|1\n");
}

TEST(VendraTaskRuns, ApprovedInTheAppTheTaskIsCompleted) {
  World w;
  until_waiting(w);
  if (HasFatalFailure()) return;
  const auto proposals = w.proposals();
  ASSERT_EQ(proposals.size(), 2u);
  // Both are decided, one by one, as a user would in the app; the summary below must list the two
  // of them.
  for (const auto& proposal : proposals)
    (void)MUST(w.engine->decide(proposal.id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App));

  ASSERT_TRUE(w.wait_for("complete"));
  // `runtime` stands for a decision made on this side; the next test gets `vendra` for an answer
  // from the service.
  EXPECT_EQ(World::body(w.calls("resume")[0])["answered_via"], "runtime");
  const auto completed = w.calls("complete")[0];
  // The lease from the claim was given up during the wait, so the completion must carry the newer
  // one.
  EXPECT_EQ(World::lease(completed), "lease-2");
  // The agent's closing text, a blank line, then one line for each proposal in the order they were
  // made.
  EXPECT_EQ(World::body(completed)["result"]["summary"],
            std::string("ack sent both for approval\n\nDecided:\n- Approved: ") + kari + "\n- Approved: " + bo + "\n");
  EXPECT_EQ(w.sql("SELECT count(*) FROM vendra_tasks"), "0\n");
}

TEST(VendraTaskRuns, ApprovedInVendraAfterARestartOfTheDaemon) {
  World w;
  until_waiting(w);
  if (HasFatalFailure()) return;

  // The daemon stops and starts again; the task goes on from its stored status. The memory
  // vault forgets the link's token with the engine, so it is given again.
  w.restart();
  (void)MUST(w.engine->vendra().connect(w.fake.url(), token));
  // One answer for the whole task: its single `approve` has to decide both proposals.
  const ordered_json answer = {{"task", "T1"},
                               {"waiting_for", "approval"},
                               {"decision", "approve"},
                               {"comment", "Fine by me"},
                               {"answered_by", {{"name", "Kari Nordmann"}}},
                               {"answered_at", "2026-12-14T10:00:00Z"}};
  // The answer reaches the engine in the reply to a heartbeat; the test itself decides nothing.
  http_fake::script(w.fake.url(), ordered_json::array({{{"status", 200},
                                                        {"json", {{"answers", ordered_json::array({answer})}}},
                                                        {"path", "/api/daemon/heartbeat"}}})
                                      .dump());
  ASSERT_TRUE(w.wait_for("complete"));
  EXPECT_EQ(World::body(w.calls("resume")[0])["answered_via"], "vendra");
  // Two proposals, one notice: the titles are joined by `; ` and the comment follows on a line of
  // its own.
  EXPECT_THAT(w.notices(), testing::Contains(std::string("Approved in Vendra by Kari Nordmann: ") + kari + "; " + bo +
                                             "\nTheir comment: «Fine by me»"));
  for (const auto& proposal : w.proposals()) {
    EXPECT_EQ(proposal.decided_via, orbrand_ipc::DecidedVia::Vendra);
    EXPECT_EQ(proposal.decided_by, "Kari Nordmann");
  }
  EXPECT_EQ(World::body(w.calls("complete")[0])["result"]["summary"],
            std::string("ack sent both for approval\n\nDecided:\n- Approved in Vendra by Kari Nordmann: ") + kari +
                "\n- Approved in Vendra by Kari Nordmann: " + bo + "\n");
  EXPECT_EQ(w.sql("SELECT count(*) FROM vendra_tasks"), "0\n");

  // The audit record of one of them names the person and the way.
  const auto files = MUST(orbrandd::write_proof(*w.engine, w.proposals()[0].id, std::nullopt, std::nullopt, std::nullopt));
  std::ifstream in(files.json);
  const auto record = ordered_json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // The payload is JSON kept as a string inside the record, so it needs its own parse.
  const auto payload = ordered_json::parse(std::string(record["payload"]));
  EXPECT_EQ(payload["actions"][0]["decided_via"], "vendra");
  EXPECT_EQ(payload["actions"][0]["decided_by"], "Kari Nordmann");
}

// A bot whose budget is spent gets a notice instead of a run: the task fails, not to be retried.
TEST(VendraTaskRuns, ABotWithItsBudgetSpentCannotStart) {
  World w;
  ASSERT_TRUE(w.fake.ok()) << w.fake.error();
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  // The engine refuses a triggered turn when spent is at least the budget; with nothing spent, 0
  // >= 0 already holds. Set before the task is handed out, because the bot's row is read when the
  // turn is given.
  w.sql("UPDATE bots SET daily_budget_usd = 0");
  w.give_task();
  ASSERT_TRUE(w.wait_for("fail"));
  // Compared as a whole, so an additional field in the report would fail as well.
  EXPECT_EQ(World::body(w.calls("fail")[0]), (ordered_json{{"error", "The bot could not start."}, {"retryable", false}}));
  // This is the notice `give_turn` writes when it returns OverBudget. It returns before
  // `start_run`, hence no row in `runs` below.
  EXPECT_EQ(w.notices().size(), 1u);
  EXPECT_EQ(w.sql("SELECT count(*) FROM runs"), "0\n");
  EXPECT_EQ(w.sql("SELECT count(*) FROM vendra_tasks"), "0\n");
}

}  // namespace
