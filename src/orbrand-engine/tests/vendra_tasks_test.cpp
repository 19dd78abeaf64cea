// Vendra tasks as bot runs against the fake daemon API and a real store: the task's states from
// claim to completion, failure, cancel and loss, what the service hears on the way, answers that
// people give in Vendra, and the texts that describe the pending proposals there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"
#include "base/utf8.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"
#include "vendra_world.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vendra_test;
namespace vendra = orbrand_engine::vendra;
namespace model = tavik_core::model;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_policy::ActionClass;

// What the fake engine was asked, and how it behaves.
struct Asked {
  std::vector<std::tuple<std::string, std::string, std::string>> turns;  // bot, prompt, trigger
  std::vector<std::string> interrupts;
  // In order: the proposal's id, whether it was approved, who answered, and their comment if there
  // was one.
  std::vector<std::tuple<std::string, bool, std::string, std::optional<std::string>>> decisions;
  std::vector<std::string> announced;
  bool runs_start = true;  // false: the turn leaves a notice and no run, as for a spent budget
};

// The session, the store and the HTTP calls are real, while the engine is a set of lambdas that
// record what they are asked. Passes are called by hand under a manual clock. A run ends when the
// test calls end_run(), so the test decides what the session finds at its next pass.
class VendraTasks : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    auto options = VendraWorld::fast();
    options.clock = clock.clock();
    world.make_link(std::move(options));
    // The calls belong to the link, so they have to be given to every new link before a session on
    // it hands out a turn.
    world.link->use_engine(engine_calls());
    (void)MUST(world.link->connect(world.fake.url(), token));
    settings = *vendra::settings(world.home.path());
    ada = world.bot("Ada");
    session = MUST(vendra::Session::start(*world.link, settings, handled));
    world.reset();
  }

  // Turns start real runs in the store; decisions go through the store as the gateway's would.
  vendra::EngineCalls engine_calls() {
    vendra::EngineCalls calls;
    calls.turn_with = [this](const std::string& bot, const std::string& prompt,
                             const std::string& trigger) -> base::Result<void> {
      // Recorded before anything can go wrong, so a test sees the request even when no run comes
      // of it.
      asked.turns.emplace_back(bot, prompt, trigger);
      // Reports success although no run was started. The session can't learn this from the result
      // and has to notice that the bot has no run.
      if (!asked.runs_start) return {};
      auto locked = world.store->lock();
      // The trigger is stored with the run. It is what ties a run and its proposals to the task,
      // as in "vendra:T1".
      const auto run = TRY(locked->start_run(TRY(locked->bot(bot)), trigger));
      world.shared->set_run(bot, run);
      return {};
    };
    // Just records the request. The run goes on until the test ends it, so a test that provokes an
    // interrupt has to call end_run() before the bot is free again.
    calls.interrupt = [this](const std::string& bot) -> base::Result<void> {
      asked.interrupts.push_back(bot);
      return {};
    };
    calls.decide_by = [this](const std::string& id, bool approve, const std::string& who,
                             const std::optional<std::string>& reason) -> base::Result<orbrand_ipc::Action> {
      asked.decisions.emplace_back(id, approve, who, reason);
      auto locked = world.store->lock();
      // The stored proposal is handed back unchanged, which means approval without edits.
      const auto card = TRY(locked->action(id)).proposal;
      auto decided = approve ? TRY(locked->approve(id, std::nullopt, card, std::nullopt, DecidedVia::Vendra, who))
                             : TRY(locked->reject(id, DecidedVia::Vendra, who));
      // An empty result from the store means that the proposal was decided already; the caller
      // gets this as a failure.
      if (!decided) return base::fail("proposal " + id + " is no longer waiting");
      if (!approve) return *decided;
      // Comes after the approval has been stored, so the decision stands although the call reports
      // an error.
      if (fail_carrying_out) return base::fail("the mailbox is full");
      return locked->finish_action(id, ActionStatus::Done, "sent");
    };
    calls.announce_rule_suggestions = [this](const std::string& bot) { asked.announced.push_back(bot); };
    return calls;
  }

  static ordered_json task_json(const std::string& ulid, const std::string& bot) {
    return {{"id", ulid},
            {"lease_token", "lease-1"},
            {"agent", {{"external_id", bot}, {"name", "Ada"}}},
            {"workspace", {{"slug", "acme"}}},
            {"issue", {{"identifier", "ACME-7"}, {"title", "Answer the supplier"}}}};
  }

  // The fake hands out the task at the next claim; one pass takes it in and steps it.
  void claim(const std::string& ulid) {
    // The answer is scripted before the pass, and the same pass also steps the new task. If the
    // bot is free, its turn has been given by the time claim() returns.
    world.script(ordered_json::array(
        {{{"status", 200}, {"json", {{"data", task_json(ulid, ada)}}}, {"path", "/api/daemon/tasks/claim"}}}));
    pass();
  }

  // One pass some time after the last, everything due.
  void pass(std::chrono::nanoseconds after = 1s) {
    // The default of 1 s is enough for a claim and for sending queued messages. Tests that need a
    // heartbeat, or a longer silence, give their own time.
    clock.advance(after);
    ASSERT_TRUE(MUST(session->pass()));
  }

  // The recorded requests to the task's route, oldest first.
  std::vector<ordered_json> calls(const std::string& ulid, const std::string& action) const {
    std::vector<ordered_json> out;
    for (const auto& request : world.requests())
      if (request["path"] == "/api/daemon/tasks/" + ulid + "/" + action) out.push_back(request);
    return out;
  }
  static ordered_json body(const ordered_json& request) { return ordered_json::parse(std::string(request["body"])); }
  // Headers are recorded as pairs of name and value. No value means that the request carried no
  // lease, which is different from an empty one.
  static std::optional<std::string> lease(const ordered_json& request) {
    for (const auto& header : request["headers"])
      if (header[0] == "X-Vendra-Lease") return std::string(header[1]);
    return std::nullopt;
  }
  // The task routes called, in order, without the task's own prefix.
  std::vector<std::string> task_paths(const std::string& ulid) const {
    std::vector<std::string> out;
    // The trailing slash keeps a task whose id merely begins with this one out of the list.
    const std::string prefix = "/api/daemon/tasks/" + ulid + "/";
    for (const auto& request : world.requests()) {
      const std::string path = request["path"];
      if (path.starts_with(prefix)) out.push_back(path.substr(prefix.size()));
    }
    return out;
  }

  std::optional<orbrand_store::VendraTask> stored(const std::string& ulid) const {
    for (auto& task : MUST(world.store->lock()->vendra_tasks()))
      if (task.ulid == ulid) return task;
    return std::nullopt;
  }

  // A statement run by the sqlite3 program on the daemon's database.
  std::string sql(const std::string& statement) const {
    // A separate program reads or changes the file, so the tests see what was really written and
    // can bring about states the store offers no call for. Callers that can't do without it use
    // REQUIRE_PROGRAM first.
    const auto ran = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(), statement});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  // An empty string when the bot has no run.
  std::string run_of(const std::string& bot) const { return world.shared->run_of(bot).value_or(""); }
  // The bot's run ends with the status and cost, as the engine ends it.
  void end_run(const std::string& bot, const std::string& status, std::optional<double> cost = std::nullopt) {
    // The id is fetched first, because shared->end_run() makes the bot free and run_of() would
    // then have nothing to return.
    const auto run = run_of(bot);
    MUST(world.store->lock()->finish_run(run, status, cost, std::nullopt));
    world.shared->end_run(bot);
  }

  // The proposal is filed under the bot's current run, and through that run's trigger under the
  // task. So it has to be made between claim() and end_run().
  orbrand_ipc::Action propose(const std::string& title, ActionClass klass = ActionClass::Send,
                              std::vector<orbrand_ipc::Flag> flags = {}, std::string tool = "testpost_send") {
    orbrand_store::NewAction action;
    action.bot = ada;
    action.run = run_of(ada);
    action.tool = std::move(tool);
    action.klass = klass;
    action.payload = MUST(base::json::Value::parse("{}"));
    action.proposal.title = title;
    action.proposal.recipients = {"bo@example.com"};
    action.proposal.body = "Hello Bo";
    action.proposal.flags = std::move(flags);
    // The title serves as the hash, so proposals with different titles have different hashes.
    // Tests that loop over rows put the task's id into the title for this.
    action.content_hash = title;
    return MUST(world.store->lock()->propose(action)).action;
  }
  void approve_in_app(const std::string& id, DecidedVia via = DecidedVia::App) {
    auto locked = world.store->lock();
    const auto card = MUST(locked->action(id)).proposal;
    // Approves and then finishes the action, so that it ends as done and not as approved but still
    // open.
    ASSERT_TRUE(MUST(locked->approve(id, std::nullopt, card, std::nullopt, via, std::nullopt)));
    (void)MUST(locked->finish_action(id, ActionStatus::Done, "sent"));
  }

  // The notices of the bot's thread, oldest first.
  std::vector<std::string> notices() const {
    // Read from the store, so this covers what the bot's thread keeps, not the events that were
    // sent about it.
    std::vector<std::string> out;
    for (const auto& item : MUST(world.store->lock()->items(ada, std::nullopt, 1000)))
      if (const auto* notice = std::get_if<model::Notice>(&item.content)) out.push_back(notice->text);
    return out;
  }

  // A task held and waiting for a person over the given proposals: claimed, run, completed.
  void waiting_over(const std::string& ulid, const std::function<void()>& proposals) {
    // The order matters: the claim starts the run, the proposals need that run, and once it has
    // completed the next pass finds them pending and makes the task wait instead of completing it.
    claim(ulid);
    proposals();
    end_run(ada, "completed");
    pass();
    ASSERT_EQ(session->running().at(ulid).task.status, "waiting");
    // Drops the calls made so far, among them the one that told the service about the wait. A test
    // that wants to look at that one has to go through the steps itself.
    world.reset();
  }

  // A heartbeat that brings the answers, in the next pass.
  void answer(const ordered_json& answers) {
    world.script(ordered_json::array(
        {{{"status", 200}, {"json", {{"answers", answers}}}, {"path", "/api/daemon/heartbeat"}}}));
    // An hour makes sure that the heartbeat is due, which is what carries the answers.
    pass(1h);
  }
  // The time of the answer is part of its identity: the session remembers it as the task's id and
  // the time, as in "N1 t1". Two answers to one task need different times to count as two.
  static ordered_json approval(const std::string& ulid, const std::string& decision, const std::string& who,
                               std::optional<std::string> comment = std::nullopt, const std::string& at = "t1") {
    ordered_json out = {{"task", ulid}, {"waiting_for", "approval"}, {"decision", decision},
                        {"answered_by", {{"name", who}}}, {"answered_at", at}};
    if (comment) out["comment"] = *comment;
    return out;
  }

  VendraWorld world;
  ManualClock clock;
  vendra::Settings settings;
  // Keys of the answers already dealt with. It belongs to the fixture, so it survives when a test
  // replaces the session.
  std::set<std::string> handled;
  Asked asked;
  bool fail_carrying_out = false;
  std::string ada;
  std::unique_ptr<vendra::Session> session;
};

TEST_F(VendraTasks, ABusyBotIsWaitedForThenTheRunIsMirroredAndCompleted) {
  // Busy with something else: one waiting message at once, the next only after more than 90 s.
  world.shared->set_run(ada, "other-run");
  // The task is taken in although the bot is occupied, but no turn is given. Of the passes that
  // follow, after 1 ms, 90 s and 1 s more, it is the last that brings the second waiting message.
  claim("T1");
  pass(1ms);
  pass(90s);
  auto waits = calls("T1", "messages");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(body(waits[0]), ordered_json::parse(R"({"messages":[{"seq":1,"type":"system",
      "content":"Waiting for the bot to finish what it is doing."}]})"));
  pass(1s);
  waits = calls("T1", "messages");
  ASSERT_EQ(waits.size(), 2u);
  // Waiting messages take their numbers from the same sequence as the mirrored items, so those
  // start at 3 further down.
  EXPECT_EQ(body(waits[1])["messages"][0]["seq"], 2);
  EXPECT_TRUE(asked.turns.empty());
  EXPECT_EQ(stored("T1")->seq, 2u);

  // Free: started with the lease, the turn given with the prompt and the trigger, running saved.
  world.shared->end_run(ada);
  world.reset();
  pass();
  // The service is told of the start first; in this pass no message goes out with it.
  EXPECT_EQ(task_paths("T1"), std::vector<std::string>{"start"});
  EXPECT_EQ(lease(calls("T1", "start")[0]), "lease-1");
  ASSERT_EQ(asked.turns.size(), 1u);
  EXPECT_EQ(std::get<0>(asked.turns[0]), ada);
  // The turn gets the prompt exactly as it was stored when the task was claimed.
  EXPECT_EQ(std::get<1>(asked.turns[0]), stored("T1")->prompt);
  EXPECT_EQ(std::get<2>(asked.turns[0]), "vendra:T1");
  EXPECT_EQ(stored("T1")->status, "running");

  // Its items go out in order with rising seq, and the stored seq follows.
  world.reset();
  // Three kinds of item in one pass travel in one request, not three, and continue the numbering
  // after the two waiting messages.
  MUST(world.shared->append(ada, model::Assistant{"Looking at it.", std::nullopt}));
  MUST(world.shared->append(
      ada, model::ToolUse{"c1", "mcp__orbrand__testpost_send", MUST(base::json::Value::parse("{}")), std::nullopt}));
  MUST(world.shared->append(ada, model::Notice{.text = "Rate limited", .is_error = true}));
  pass();
  auto sent = calls("T1", "messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), ordered_json::parse(R"({"messages":[
      {"seq":3,"type":"assistant","content":"Looking at it."},
      {"seq":4,"type":"tool","tool":"testpost_send"},
      {"seq":5,"type":"error","content":"Rate limited"}]})"));
  EXPECT_EQ(stored("T1")->seq, 5u);

  // Quiet for more than 90 s: "Still working."
  world.reset();
  // Nothing has been sent for more than 90 s while the run goes on, so a sign of life is sent. It
  // takes a number like any other message.
  pass(91s);
  sent = calls("T1", "messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0]), ordered_json::parse(R"({"messages":[{"seq":6,"type":"system","content":"Still working."}]})"));

  // Completed, one proposal let go by a rule: the trimmed last reply, the decided line, the cost.
  const auto mail = propose("Mail to Bo");
  // Decided by a rule and not by a person. It is not pending when the run ends, so the task
  // completes directly, but it still appears in the summary.
  approve_in_app(mail.id, DecidedVia::Rule);
  MUST(world.store->lock()->append_item(ada, model::Assistant{"  Answered the supplier.  \n", std::nullopt}));
  // The cost goes out in millionths: 0.0421 becomes 42100.
  end_run(ada, "completed", 0.0421);
  world.reset();
  pass();
  const auto completed = calls("T1", "complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(lease(completed[0]), "lease-1");
  EXPECT_EQ(body(completed[0]), ordered_json::parse(R"({"result":{"summary":
      "Answered the supplier.\n\nDecided:\n- Approved: Mail to Bo\n","usage":{"cost_micros":42100}}})"));
  // A completed task leaves the session's memory as well as the store; a row left behind would be
  // taken up again by the next session.
  EXPECT_FALSE(session->running().contains("T1"));

  // The row is gone, as the database itself says.
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  EXPECT_EQ(sql("SELECT count(*) FROM vendra_tasks"), "0\n");
}

TEST_F(VendraTasks, PendingProposalsWaitForAPersonAndResumeWhenDecided) {
  const struct {
    const char* what;
    DecidedVia second_via;
    // What the service should be told about where the answer came from. The first proposal is
    // approved in the app in both rows, so the difference comes from the second: a decision made
    // in Vendra gives "vendra", otherwise it is "runtime".
    const char* answered_via;
  } rows[] = {
      {"both in the app", DecidedVia::App, "runtime"},
      {"one in Vendra", DecidedVia::Vendra, "vendra"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new id for every row, W1 and W2, so that proposals and requests of one row are not
    // mistaken for those of the other.
    const std::string ulid = "W" + std::to_string(++n);
    std::string first, second;
    waiting_over(ulid, [&] {
      first = propose("Mail to Bo " + ulid).id;
      second = propose("Mail to Cy " + ulid).id;
    });
    (void)first;
    // What the person was asked, from the recorded calls of the pass before.
    EXPECT_EQ(stored(ulid)->status, "waiting");
    // The lease is given up while the task waits. That is why going on needs a resume, whose
    // answer brings a new one.
    EXPECT_EQ(stored(ulid)->lease, std::nullopt);

    // One still pending: nothing happens.
    approve_in_app(first);
    // The first approval alone moves nothing: the task stays as it is, without a call, until no
    // proposal is pending.
    pass();
    EXPECT_TRUE(task_paths(ulid).empty());

    approve_in_app(second, row.second_via);
    pass();
    // Both calls happen in one pass: no new turn is given to the bot, since its run was over
    // before the wait began.
    EXPECT_EQ(task_paths(ulid), (std::vector<std::string>{"resume", "complete"}));
    EXPECT_EQ(body(calls(ulid, "resume")[0]),
              (ordered_json{{"daemon_id", settings.daemon_id}, {"answered_via", row.answered_via}}));
    // The lease from the resume is used, not the "lease-1" of the claim.
    EXPECT_EQ(lease(calls(ulid, "complete")[0]), "lease-2");
    EXPECT_FALSE(stored(ulid));
    world.reset();
  }
}

TEST_F(VendraTasks, TheWaitDescribesThePendingProposals) {
  // The steps of waiting_over() are spelled out here because that helper clears the record, and
  // with it the call this test is about.
  claim("T1");
  propose("Mail to Bo");
  propose("Pay the invoice", ActionClass::Finance);
  end_run(ada, "completed");
  world.reset();
  pass();
  const auto awaited = calls("T1", "await");
  ASSERT_EQ(awaited.size(), 1u);
  EXPECT_EQ(lease(awaited[0]), "lease-1");
  const auto sent = body(awaited[0]);
  EXPECT_EQ(sent["waiting_for"], "approval");
  // The summary lists the titles of all pending proposals, also of the one that can't be decided
  // in Vendra.
  EXPECT_EQ(sent["summary"], "Waiting for approval in Orbrand: Mail to Bo; Pay the invoice");
  // With one proposal of each kind the introduction names the exception. The finance proposal
  // shows its title and the reason, while its recipients and text are left out.
  EXPECT_EQ(sent["details"],
            "What the bot wants to do. An answer here decides all of it except what must be approved in Orbrand; "
            "whichever comes first counts.\n\n1. Mail to Bo\nTo: bo@example.com\n\nHello Bo\n\n2. Pay the invoice\n"
            "Must be approved in Orbrand, not here: it is Finance.");
}

TEST_F(VendraTasks, TasksThatEndWithoutCompleting) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  const struct {
    const char* what;
    bool runs_start;
    // Changes the state between the pass that gave the turn and the pass that looks at the
    // outcome.
    std::function<void(VendraTasks&)> then;  // after the turn was given
    std::string error;
    bool retryable;
  } rows[] = {
      {"no run found", true,
       [](VendraTasks& t) {
         // The run is there, but under another trigger.
         t.sql("UPDATE runs SET trigger = 'manual'");
         t.end_run(t.ada, "completed");
       },
       "The run did not start.", true},
      {"interrupted", true, [](VendraTasks& t) { t.end_run(t.ada, "interrupted"); }, "The run ended: interrupted.",
       false},
      {"a notice instead of a run", false, [](VendraTasks&) {}, "The bot could not start.", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string ulid = "F" + std::to_string(++n);
    // Has to be set before claim(), because the turn is already given in that pass.
    asked.runs_start = row.runs_start;
    claim(ulid);
    row.then(*this);
    pass();
    const auto failed = calls(ulid, "fail");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(body(failed[0]), (ordered_json{{"error", row.error}, {"retryable", row.retryable}}));
    EXPECT_FALSE(session->running().contains(ulid));
    // A failed task is removed like a completed one, so it is not taken up again by a later
    // session.
    EXPECT_FALSE(stored(ulid));
    world.reset();
  }
}

TEST_F(VendraTasks, CancelsAreAcknowledgedAndTheTaskForgotten) {
  const struct {
    const char* what;
    const char* route;  // the call that asks to cancel
    bool interrupted;
    // The scripted answer carries "lease-9" on all three routes, but only a resume is meant to
    // bring a new lease. At the start and with messages the acknowledgement goes out under the
    // lease of the claim.
    std::optional<std::string> ack_lease;
  } rows[] = {
      {"at start", "start", false, "lease-1"},
      {"while running", "messages", true, "lease-1"},
      {"at resume", "resume", false, "lease-9"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string ulid = "C" + std::to_string(++n);
    asked.interrupts.clear();
    const std::string route = row.route;
    const ordered_json cancel = {{"status", 200},
                                 {"json", {{"cancel_requested", true}, {"lease_token", "lease-9"}}},
                                 {"path", "/api/daemon/tasks/" + ulid + "/" + route}};
    if (route == "start") {
      // Claim and start happen in one pass, so both answers have to be in place before it.
      world.script(ordered_json::array(
          {{{"status", 200}, {"json", {{"data", task_json(ulid, ada)}}}, {"path", "/api/daemon/tasks/claim"}}, cancel}));
      pass();
      // Turns from earlier rows stay in the list, so what is checked is that the last one does not
      // belong to this task: a cancel at the start comes before the turn.
      EXPECT_TRUE(asked.turns.empty() || std::get<2>(asked.turns.back()) != "vendra:" + ulid);
    } else if (route == "messages") {
      claim(ulid);
      world.script(ordered_json::array({cancel}));
      // Without something to send there would be no messages call, and so no answer that could ask
      // for the cancel.
      MUST(world.shared->append(ada, model::Assistant{"Working.", std::nullopt}));
      pass();
      // The fake engine did not stop the run when it was asked to interrupt, so it is ended here.
      // Otherwise the next row would find the bot busy.
      end_run(ada, "interrupted");
    } else {
      waiting_over(ulid, [&] { propose("Mail to Bo " + ulid); });
      // The helper's callback keeps no id, so the proposal is found again through the trigger of
      // its run. With it approved, the next pass tries to resume.
      approve_in_app(MUST(world.store->lock()->actions_for_trigger("vendra:" + ulid))[0].id);
      world.script(ordered_json::array({cancel}));
      pass();
    }
    const auto acks = calls(ulid, "cancel-ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(lease(acks[0]), row.ack_lease);
    // An interrupt makes sense only while the bot has a run for the task: not before the turn was
    // given, and not after the run completed and the task waited.
    EXPECT_EQ(asked.interrupts.size(), row.interrupted ? 1u : 0u);
    EXPECT_FALSE(session->running().contains(ulid));
    EXPECT_FALSE(stored(ulid));
    world.reset();
  }
}

TEST_F(VendraTasks, ATaskGoneAtTheServiceIsDroppedOtherErrorsEndTheSession) {
  // For these three statuses the task is lost but the session is not: the row goes, the bot is
  // interrupted and the pass still succeeds.
  for (const int status : {404, 409, 410}) {
    SCOPED_TRACE(status);
    const std::string ulid = "G" + std::to_string(status);
    claim(ulid);
    asked.interrupts.clear();
    world.script(ordered_json::array({{{"status", status},
                                       {"json", {{"message", "no such task"}}},
                                       {"path", "/api/daemon/tasks/" + ulid + "/messages"}}}));
    MUST(world.shared->append(ada, model::Assistant{"Working.", std::nullopt}));
    const auto mark = shared_test::engine_log().lines().size();
    pass();  // the session goes on
    EXPECT_THAT(log_since(mark), testing::Contains("vendra: task " + ulid + " is gone: Vendra answered " +
                                                   std::to_string(status) + ": no such task"));
    // The run would go on working for a task that nobody awaits any more, so the bot is stopped.
    EXPECT_EQ(asked.interrupts, std::vector<std::string>{ada});
    EXPECT_FALSE(stored(ulid));
    end_run(ada, "interrupted");
    world.reset();
  }

  // Any other error ends the session; the stored state stays as it was.
  claim("E1");
  // A copy of the whole row, to show below that a failed send changes neither the status nor the
  // seq.
  const auto before = stored("E1");
  world.script(ordered_json::array(
      {{{"status", 500}, {"json", {{"message", "down"}}}, {"path", "/api/daemon/tasks/E1/messages"}}}));
  MUST(world.shared->append(ada, model::Assistant{"Working.", std::nullopt}));
  clock.advance(1s);
  // Called directly, since the helper pass() demands success.
  auto ended = session->pass();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().to_string(), "Vendra answered 500: down");
  EXPECT_EQ(stored("E1"), before);

  // The next session takes it up from its stored status and numbers on from the saved seq.
  session = MUST(vendra::Session::start(*world.link, settings, handled));
  world.reset();
  MUST(world.shared->append(ada, model::Assistant{"Still at it.", std::nullopt}));
  pass();
  const auto sent = calls("E1", "messages");
  ASSERT_EQ(sent.size(), 1u);
  // The message that could not be delivered has not used up a number: the next one sent follows
  // directly on the seq in the store.
  EXPECT_EQ(body(sent[0])["messages"][0]["seq"], before->seq + 1);
}

TEST_F(VendraTasks, AWaitingTaskSurvivesARestartOfTheSession) {
  waiting_over("R1", [&] { propose("Mail to Bo"); });
  // After this the link has no engine calls, so they are handed over again before a session
  // starts.
  world.restart();
  world.link->use_engine(engine_calls());
  session = MUST(vendra::Session::start(*world.link, settings, handled));
  // Taken from the stored row. The wait depends on nothing that was held in memory alone.
  ASSERT_EQ(session->running().at("R1").task.status, "waiting");
  approve_in_app(MUST(world.store->lock()->actions_for_trigger("vendra:R1"))[0].id);
  world.reset();
  pass();
  // The approval came after the restart, and the proposals are still found through the trigger, so
  // the task goes on as if nothing had happened.
  EXPECT_EQ(task_paths("R1"), (std::vector<std::string>{"resume", "complete"}));
}

// ---- answers given in Vendra

TEST_F(VendraTasks, AnswersFromHeartbeats) {
  const struct {
    const char* what;
    std::vector<std::tuple<std::string, ActionClass>> proposals;  // title, class
    std::string decision;
    std::string who;
    std::optional<std::string> comment;
    bool app_first;  // everything approved in the app before the answer
    // Titles that the session should decide through the engine, in the order it asks. Finance is
    // missing from these lists, since it is left to the app.
    std::vector<std::string> decided;
    // The comment is passed on as it came, blanks included, while the notice quotes it trimmed. A
    // comment of blanks alone counts as none.
    std::optional<std::string> reason;
    std::string notice;
  } rows[] = {
      {"two plain mails approved with a comment",
       {{"Mail to Bo", ActionClass::Send}, {"Mail to Cy", ActionClass::Send}},
       "approve", " Kari Nordmann ", " Go ahead ", false,
       {"Mail to Bo", "Mail to Cy"}, " Go ahead ",
       "Approved in Vendra by Kari Nordmann: Mail to Bo; Mail to Cy\nTheir comment: «Go ahead»"},
      {"one of them finance",
       {{"Mail to Bo", ActionClass::Send}, {"Pay Cy", ActionClass::Finance}},
       "approve", "Kari", std::nullopt, false,
       {"Mail to Bo"}, std::nullopt,
       "Approved in Vendra by Kari: Mail to Bo\nKari answered in Vendra, but this waits for you here: Pay Cy"},
      {"only finance pending",
       {{"Pay Cy", ActionClass::Finance}},
       "approve", "Kari", std::nullopt, false,
       {}, std::nullopt,
       "Kari answered in Vendra, but this waits for you here: Pay Cy"},
      {"already approved in the app",
       {{"Mail to Bo", ActionClass::Send}},
       "approve", "Kari", std::nullopt, true,
       {}, std::nullopt,
       "Kari answered in Vendra too, after it had been decided here. Their answer changes nothing."},
      {"an empty name, a rejection with a blank comment",
       {{"Mail to Bo", ActionClass::Send}},
       "deny", "  ", "   ", false,
       {"Mail to Bo"}, std::nullopt,
       "Rejected in Vendra by Someone in Vendra: Mail to Bo"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string ulid = "A" + std::to_string(++n);
    std::map<std::string, std::string> ids;  // title → id
    waiting_over(ulid, [&] {
      // The task's id is added to the title, as in "Mail to Bo A1", so that rows with the same
      // title do not share a hash.
      for (const auto& [title, klass] : row.proposals) ids[title] = propose(title + " " + ulid, klass).id;
    });
    if (row.app_first)
      for (const auto& [title, id] : ids) approve_in_app(id);
    asked.decisions.clear();
    asked.announced.clear();
    const auto notices_before = notices().size();

    // Delivered twice: acted on once.
    answer(ordered_json::array({approval(ulid, row.decision, row.who, row.comment)}));
    // The same task and the same time make the same key, so the second delivery must neither
    // decide again nor post a second notice. This matters most where finance is still pending and
    // the task goes on waiting.
    answer(ordered_json::array({approval(ulid, row.decision, row.who, row.comment)}));

    std::vector<std::string> decided;
    for (const auto& [id, approve, who, reason] : asked.decisions) {
      EXPECT_EQ(approve, row.decision == "approve");
      // The name is trimmed before it is used, and a name of nothing but blanks is replaced by a
      // general one.
      EXPECT_EQ(who, row.who == "  " ? "Someone in Vendra" : base::utf8::trim_white_space(row.who));
      EXPECT_EQ(reason, row.reason);
      for (const auto& [title, known] : ids)
        if (known == id) decided.push_back(title);
    }
    EXPECT_EQ(decided, row.decided);
    // Rule suggestions are announced once for each decision that was made, so not at all when the
    // answer decided nothing.
    EXPECT_EQ(asked.announced, std::vector<std::string>(row.decided.size(), ada));
    for (const auto& title : row.decided) {
      const auto action = MUST(world.store->lock()->action(ids.at(title)));
      EXPECT_EQ(action.decided_via, DecidedVia::Vendra);
    }

    auto expected = row.notice;
    for (const auto& [title, id] : ids) {
      // The table has the bare titles, so the id is inserted behind every occurrence: "Mail to Bo;
      // Mail to Cy" becomes "Mail to Bo A1; Mail to Cy A1". The search then moves past the
      // beginning of the title just handled, so it is not found twice.
      for (auto at = expected.find(title); at != std::string::npos; at = expected.find(title, at + 1)) {
        expected.insert(at + title.size(), " " + ulid);
        at += ulid.size();
      }
    }
    const auto all = notices();
    // One notice for both deliveries, however many proposals the answer covered.
    ASSERT_EQ(all.size(), notices_before + 1);
    EXPECT_EQ(all.back(), expected);

    // Settle the task so that the next row starts alone.
    for (const auto& [title, id] : ids)
      if (MUST(world.store->lock()->action(id)).status == ActionStatus::Pending) approve_in_app(id);
    // With nothing pending any more the task resumes and completes, unless the answer had already
    // led to that.
    pass();
    EXPECT_FALSE(session->running().contains(ulid));
    world.reset();
  }
}

TEST_F(VendraTasks, AnswersThatDecideNothing) {
  waiting_over("N1", [&] { propose("Mail to Bo"); });
  // The bot is free for a second task, as the run of the first has completed and that task is
  // waiting for a person.
  claim("N2");  // held, but running: not waiting for anyone
  ASSERT_EQ(session->running().at("N2").task.status, "running");
  const auto notices_before = notices().size();
  const auto mark = shared_test::engine_log().lines().size();
  auto other = approval("N1", "approve", "Kari", std::nullopt, "t1");
  // The answer is for a kind of question that these tasks do not ask. It is ignored even though it
  // also carries a decision.
  other["waiting_for"] = "input";
  other["text"] = "use the blue one";
  // A different time, because with "t1" this answer would count as the one before it.
  auto undecided = approval("N1", "approve", "Kari", std::nullopt, "t2");
  undecided.erase("decision");
  // All four arrive with one heartbeat, so one that is ignored must not keep the next from being
  // looked at.
  answer(ordered_json::array({other, undecided, approval("ZZ", "approve", "Kari"), approval("N2", "approve", "Kari")}));
  EXPECT_TRUE(asked.decisions.empty());
  EXPECT_EQ(notices().size(), notices_before);
  EXPECT_THAT(log_since(mark),
              testing::IsSupersetOf({
                  "vendra: Kari answered task N1 with input «use the blue one», but it waits for approvals only; ignored",
                  "vendra: Kari's answer to task N1 decides nothing; ignored",
                  "vendra: an answer for task ZZ we do not hold",
                  "vendra: an answer for task N2 we do not hold",
              }));
  // An answer to a waiting task is marked as handled even if it was ignored. One for a task that
  // is unknown or not waiting is not marked, so it is not taken for a repeat should it come again.
  EXPECT_TRUE(handled.contains("N1 t1"));
  EXPECT_FALSE(handled.contains("ZZ t1"));
  EXPECT_FALSE(handled.contains("N2 t1"));
}

TEST_F(VendraTasks, AFailingStoreReadLeavesTheAnswerForLater) {
  waiting_over("S1", [&] { propose("Mail to Bo"); });
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  // Makes each read of the proposals fail while the table with the tasks stays readable. The
  // rename can be undone, so the same data is there for the second half.
  sql("ALTER TABLE actions RENAME TO actions_away");
  // The step of the same pass cannot read the task's proposals either: the session ends.
  world.script(ordered_json::array(
      {{{"status", 200},
        {"json", {{"answers", ordered_json::array({approval("S1", "approve", "Kari")})}}},
        {"path", "/api/daemon/heartbeat"}}}));
  clock.advance(1h);
  EXPECT_THAT(session->pass().error().to_string(), testing::HasSubstr("no such table: actions"));
  // The key is set once the answer has been dealt with. Had it been set before the failed read,
  // the repeat below would be skipped and the person's decision lost.
  EXPECT_FALSE(handled.contains("S1 t1"));
  sql("ALTER TABLE actions_away RENAME TO actions");
  // The same answer with the same time, delivered again now that the table is back, leads to the
  // decision.
  answer(ordered_json::array({approval("S1", "approve", "Kari")}));
  EXPECT_EQ(asked.decisions.size(), 1u);
}

TEST_F(VendraTasks, ResumeAnswersAreMatchedWithTheHandledOnes) {
  // Handled from a heartbeat: its key goes, nothing is posted.
  waiting_over("H1", [&] { propose("Mail to Bo"); });
  answer(ordered_json::array({approval("H1", "approve", "Kari")}));
  ASSERT_TRUE(handled.contains("H1 t1"));
  auto notices_before = notices().size();
  // The heartbeat's pass already resumed it; the same answer comes back with a later resume.
  waiting_over("H2", [&] { propose("Mail to Cy"); });
  // Puts the key there by hand, as if a heartbeat had brought this answer earlier, without the
  // decision and the notice that would come with it.
  handled.insert("H2 t5");
  approve_in_app(MUST(world.store->lock()->actions_for_trigger("vendra:H2"))[0].id);
  notices_before = notices().size();
  // A resume can bring an answer too. This one has the time "t5" and so matches the key above.
  world.script(ordered_json::array({{{"status", 200},
                                     {"json", {{"lease_token", "lease-3"}, {"answer", approval("H2", "approve", "Kari",
                                                                                              std::nullopt, "t5")}}},
                                     {"path", "/api/daemon/tasks/H2/resume"}}}));
  pass();
  // The key is removed once the resume has returned the answer, so the set does not keep it for
  // longer than it is needed.
  EXPECT_FALSE(handled.contains("H2 t5"));
  EXPECT_EQ(notices().size(), notices_before);

  // Never handled: the too-late notice.
  waiting_over("H3", [&] { propose("Mail to Di"); });
  approve_in_app(MUST(world.store->lock()->actions_for_trigger("vendra:H3"))[0].id);
  world.script(ordered_json::array({{{"status", 200},
                                     {"json", {{"lease_token", "lease-3"}, {"answer", approval("H3", "deny", "Kari",
                                                                                              std::nullopt, "t6")}}},
                                     {"path", "/api/daemon/tasks/H3/resume"}}}));
  pass();
  // The key for "t6" is unknown, so the person's answer is news, but the proposal was decided in
  // the app before it. The thread says so, and the rejection has no effect.
  EXPECT_EQ(notices().back(),
            "Kari answered in Vendra too, after it had been decided here. Their answer changes nothing.");
  // The late answer does not hold the task up.
  EXPECT_EQ(task_paths("H3"), (std::vector<std::string>{"resume", "complete"}));
}

TEST_F(VendraTasks, ADecisionThatStandsButFailedToCarryOutCounts) {
  waiting_over("D1", [&] { propose("Mail to Bo"); });
  // The engine will now store the approval and still return an error, as when a mail can't be
  // sent.
  fail_carrying_out = true;
  const auto mark = shared_test::engine_log().lines().size();
  answer(ordered_json::array({approval("D1", "approve", "Kari")}));
  // The notice goes by what the store says about the proposal and not by the result of the call:
  // the person did approve it. The failure goes to the log.
  EXPECT_EQ(notices().back(), "Approved in Vendra by Kari: Mail to Bo");
  EXPECT_THAT(log_since(mark), testing::Contains(testing::HasSubstr("vendra: carrying out ")));
}

// ---- what a person in Vendra is shown

orbrand_ipc::Action card(std::string title, ActionClass klass = ActionClass::Send,
                         std::vector<orbrand_ipc::Flag> flags = {}, std::string tool = "testpost_send",
                         std::string body = "Hello") {
  // A proposal with every field filled that the text for Vendra can show, so that a missing line
  // in the details points to the code and not to the data. It is built in memory, without a store.
  orbrand_ipc::Action action;
  action.tool = std::move(tool);
  action.klass = klass;
  action.proposal.title = std::move(title);
  action.proposal.recipients = {"bo@example.com", "cy@example.com"};
  action.proposal.subject = "Invoice 12";
  action.proposal.body = std::move(body);
  action.proposal.attachments = {"a.pdf (2 KB)"};
  action.proposal.flags = std::move(flags);
  return action;
}

orbrand_ipc::Flag flag(orbrand_ipc::FlagKind kind) { return {kind, "x", "", std::nullopt}; }

TEST(VendraDetails, WhichProposalsAreDecidedOnlyInTheApp) {
  using K = orbrand_ipc::FlagKind;
  const struct {
    const char* what;
    orbrand_ipc::Action proposal;
    // No English text means that the proposal can be decided in Vendra. No Norwegian text means
    // just that this language is not checked for the row.
    std::optional<std::string> en, nb;
  } rows[] = {
      {"finance", card("t", ActionClass::Finance),
       "it is " + std::string(orbrand_policy::label(ActionClass::Finance, orbrand_i18n::Lang::En)),
       "det er " + std::string(orbrand_policy::label(ActionClass::Finance, orbrand_i18n::Lang::Nb))},
      {"destructive", card("t", ActionClass::Destructive),
       "it is " + std::string(orbrand_policy::label(ActionClass::Destructive, orbrand_i18n::Lang::En)), std::nullopt},
      {"instructions", card("t", ActionClass::Internal, {}, "instructions_propose"),
       "it changes the bot's own instructions", "det endrer botens egne instruksjoner"},
      {"look-alike", card("t", ActionClass::Send, {flag(K::Lookalike)}), "Orbrand found something on it to check first",
       "Orbrand fant noe ved det som bør sjekkes først"},
      {"changed account", card("t", ActionClass::Send, {flag(K::AccountChanged)}),
       "Orbrand found something on it to check first", std::nullopt},
      {"check digit", card("t", ActionClass::Send, {flag(K::BadCheckDigit)}),
       "Orbrand found something on it to check first", std::nullopt},
      {"confidential", card("t", ActionClass::Send, {flag(K::Confidential)}),
       "Orbrand found something on it to check first", std::nullopt},
      {"organisation", card("t", ActionClass::Send, {flag(K::Organisation)}),
       "Orbrand found something on it to check first", std::nullopt},
      {"national id", card("t", ActionClass::Send, {flag(K::NationalId)}),
       "Orbrand found something on it to check first", std::nullopt},
      {"invoice", card("t", ActionClass::Send, {flag(K::Invoice)}), "Orbrand found something on it to check first",
       std::nullopt},
      {"outside and first recipient", card("t", ActionClass::Send, {flag(K::Outside), flag(K::FirstRecipient)}),
       std::nullopt, std::nullopt},
      {"plain mail", card("t"), std::nullopt, std::nullopt},
  };
  const auto previous = orbrand_i18n::CURRENT.get();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Set again for every row, because a row with a Norwegian text leaves the language switched.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    EXPECT_EQ(vendra::decided_here(row.proposal), row.en);
    if (row.nb) {
      orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
      EXPECT_EQ(vendra::decided_here(row.proposal), row.nb);
    }
  }
  // Reached also when a row fails, since the loop uses EXPECT and not ASSERT; the other tests of
  // this program count on their language.
  orbrand_i18n::CURRENT.set(previous);
}

TEST(VendraDetails, TheTextShownInVendra) {
  // If no proposal can be decided in Vendra, the introduction says so, and the entry has neither
  // recipients nor text. An empty list gets the same introduction, as it holds nothing that could
  // be decided there.
  const auto only = vendra::details({card("Pay", ActionClass::Finance)});
  EXPECT_EQ(only,
            "What the bot wants to do. It must be approved in Orbrand: an answer here does not decide it.\n\n1. Pay\n"
            "Must be approved in Orbrand, not here: it is Finance.");
  EXPECT_THAT(vendra::details({}), testing::StartsWith("What the bot wants to do. It must be approved in Orbrand"));

  // This kind of flag does not keep a proposal in the app: it is shown as a warning above the
  // text, and the answer in Vendra still counts. The text itself is trimmed.
  const orbrand_ipc::Flag outside{orbrand_ipc::FlagKind::Outside, "NO93 1234", "the mail", std::nullopt};
  const auto intro = vendra::details({card("Mail", ActionClass::Send, {outside}, "testpost_send", "  Hello Bo  ")});
  EXPECT_EQ(intro, "What the bot wants to do. Approve or deny it here or in Orbrand: whichever comes first counts, for "
                   "all of it.\n\n1. Mail\nTo: bo@example.com, cy@example.com\nSubject: Invoice 12\nAttachments: a.pdf "
                   "(2 KB)\n⚠ " + orbrand_engine::flag_warning(outside) + "\n\nHello Bo");

  // A flagged proposal shows only why it waits for the app.
  const auto some = vendra::details(
      {card("Mail"), card("Odd", ActionClass::Send, {flag(orbrand_ipc::FlagKind::Lookalike)})});
  EXPECT_THAT(some, testing::StartsWith("What the bot wants to do. An answer here decides all of it except"));
  EXPECT_THAT(some, testing::EndsWith("\n\n2. Odd\nMust be approved in Orbrand, not here: Orbrand found something on "
                                      "it to check first."));

  // Three remote proposals share 6,000 characters of body; the whole text stops at 8,000.
  const std::string long_body(5000, 'b');
  std::vector<orbrand_ipc::Action> three;
  for (const char* title : {"A", "B", "C"}) three.push_back(card(title, ActionClass::Send, {}, "testpost_send", long_body));
  const auto cut = vendra::details(three);
  // Each of the three gets 6,000 / 3 = 2,000 characters. The mark for the cut is part of that,
  // which leaves 1,999 letters and the ellipsis.
  EXPECT_NE(cut.find("\n\n" + std::string(1999, 'b') + "…\n\n2. B"), std::string::npos);
  std::vector<orbrand_ipc::Action> many;
  // Forty titles of more than 200 characters exceed the 8,000 on their own, so the limit is tested
  // apart from the one on the bodies.
  for (int i = 0; i < 40; ++i)
    many.push_back(card(std::to_string(i) + std::string(200, 't'), ActionClass::Finance, {}, "x", ""));
  many.push_back(card("Long", ActionClass::Send, {}, "testpost_send", std::string(9000, 'z')));
  const auto whole = vendra::details(many);
  // Counts characters, not bytes, by leaving out the bytes that continue a UTF-8 character
  // (10xxxxxx). The closing ellipsis has three bytes but counts once, so size() would give more
  // than 8,000.
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }),
            8000);
  EXPECT_THAT(whole, testing::EndsWith("…"));
}

}  // namespace
