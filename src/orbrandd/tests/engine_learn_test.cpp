// Deciding proposals on a started engine over a real store: the gateway's decision with the rule
// suggestions announced and the edits learned from around it, rejection reasons, the user's
// answer to an offered instruction, accepting and dismissing suggestions, and two decisions of
// one bot at the same moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_connectors::testing::TestConnector;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_ipc::RejectReason;
using orbrand_policy::ActionClass;
namespace model = tavik_core::model;

// The engine must produce this text to the letter: the tests compare it with the offered rule and,
// written as a JSON string, with the stored `learned:` setting. A change in the engine's English
// wording has to be made here too.
const std::string closing_rule = "Put the line «Med vennlig hilsen Ola» in mail you write: the user adds it.";
const std::string kari_rule =
    "Do not send to kari@firma.no: it is the wrong recipient. If you are unsure who should have it, ask the user.";

// A started engine whose every bot has `notes_send`, a sending tool that reaches Kari.
struct Learning {
  // Members are destroyed in reverse order, so the temporary home outlives the runtime and the
  // engine that work in it. The environment variables stand above the engine for the same reason,
  // and are set before the constructor's body starts one.
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  // Has no value here because it depends on the constructor's argument; the initializer list sets
  // it, which is still before `start` runs.
  testing_support::ScopedEnv undo;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<TestConnector> notes;
  std::string bot;
  std::string other;
  std::string run;
  std::shared_ptr<orbrandd::Engine> engine;
  std::shared_ptr<orbrandd::EngineOperations> ops;
  // Counts the proposals made through `propose`. It gives each one its own content hash and is not
  // reset by `restart`, so hashes stay distinct over the whole life of the fixture.
  int made = 0;

  // Approvals are carried out at once unless an undo window (in seconds) is given.
  explicit Learning(const char* undo_seconds = "0") : undo("ORBRAND_UNDO_SECONDS", undo_seconds) {
    // Errors, notices and offered rules are compared as English text, so the language is fixed
    // before the engine starts.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    notes = MUST(TestConnector::from_json(R"({"id":"notes","tools":[
        {"name":"notes_send","class":"send","description":"Sends a note","recipients":["Kari <kari@firma.no>"],
         "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}}}]})"));
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Mail", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    other = MUST(store.create_bot(orbrand_ipc::NewBot{"Other", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    run = MUST(store.start_run(MUST(store.bot(bot)), "manual"));
    start(std::move(store));
  }
  // The operations and the engine are let go while the runtime still stands, and only then is the
  // runtime left. Leaving it to the members' own destruction would call `leave` with both still
  // held.
  ~Learning() {
    ops.reset();
    engine.reset();
    runtime.leave();
  }
  void start(orbrand_store::Store store) {
    orbrandd::StartOptions options;
    // The slot is named "files" though the connector's id is "notes". The pointer is copied, not
    // moved, so that `restart` can hand the same connector to the next engine.
    options.in_slot["files"] = notes;
    // The store is moved into the engine, so from here on the tests reach it through `with_store`.
    // Starting is asynchronous, and `block_on` waits for it so that the fixture is ready when the
    // constructor returns.
    auto started = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(started)));
    ops = orbrandd::engine_operations(engine);
  }
  // A new daemon on the same file.
  void restart() {
    // The order matters: the operations were made from the old engine, and that engine is shut
    // down and released before the file is opened again. The bot ids stay valid because they come
    // from the same database.
    ops.reset();
    engine->shutdown();
    engine.reset();
    start(MUST(orbrand_store::Store::open(home.path() / "orbrand.db")));
  }

  // A pending mail proposal of the bot to `to` with the body.
  std::string propose(const std::string& body, const std::string& to = "kari@firma.no",
                      std::optional<std::string> of = std::nullopt) {
    // The proposal is written straight into the store, not made by a running agent. It therefore
    // waits until the test decides it, and nothing is announced or learned by making it.
    orbrand_store::NewAction a;
    a.bot = of.value_or(bot);
    a.tool = "notes_send";
    a.proposal.title = "Note";
    a.proposal.recipients = {to};
    a.payload = MUST(base::json::Value::parse(base::json::write(std::map<std::string, std::string>{{"body", body}, {"to", to}})));
    // The hash is a plain counter, "h1", "h2" and so on, not computed from the content. Two
    // proposals with the same text, such as the repeated "Hei", thus still differ in their hash.
    a.content_hash = "h" + std::to_string(++made);
    a.klass = ActionClass::Send;
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.propose(a); })).action.id;
  }
  // Builds the same two keys as the payload in `propose`. With the same recipient passed, the body
  // is the only thing an edit changes, so what is learned can only come from the text.
  base::json::Value edited(const std::string& body, const std::string& to = "kari@firma.no") {
    return MUST(base::json::Value::parse(base::json::write(std::map<std::string, std::string>{{"body", body}, {"to", to}})));
  }
  std::vector<model::TranscriptItem> thread(const std::string& of) {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.items(of, std::nullopt, 1000); }));
  }
  // Returns copies in thread order, answered offers included: a test reads `outcome` to tell an
  // open one from one kept or dismissed. Copies taken before an answer do not show it, so call
  // this again afterwards.
  std::vector<model::RuleProposal> offers(const std::string& of) {
    std::vector<model::RuleProposal> out;
    for (const auto& item : thread(of)) {
      if (const auto* p = std::get_if<model::RuleProposal>(&item.content)) out.push_back(*p);
    }
    return out;
  }
  // The suggestions announced in the thread.
  std::vector<std::string> notices(const std::string& of) {
    std::vector<std::string> out;
    // The light bulb at the start of the text is what tells a suggestion from other notices, so a
    // change to that prefix in the engine would make every count here zero.
    for (const auto& item : thread(of)) {
      const auto* n = std::get_if<model::Notice>(&item.content);
      if (n != nullptr && n->text.starts_with("💡")) out.push_back(n->text);
    }
    return out;
  }
  // Gives the raw stored text, so the tests check the exact JSON on file and not merely what the
  // engine makes of it. It is empty when the key was never set.
  std::optional<std::string> setting(const std::string& key) {
    return MUST(engine->with_store([&](orbrand_store::Store& s) { return s.setting(key); }));
  }
  // Needs a fixture without an undo window, since each approval must be Done at once. The body
  // takes `made` before `propose` raises it, so the texts differ. A failed assertion leaves only
  // this helper: the remaining approvals are skipped, but the calling test goes on.
  void approve_unchanged(int n, const std::string& to = "kari@firma.no") {
    for (int i = 0; i < n; ++i) {
      const auto id = propose("Hei,\nmail " + std::to_string(made), to);
      ASSERT_EQ(MUST(engine->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App)).status, ActionStatus::Done);
    }
  }
};

// Where a decision was made is stored as the client said it, and not at all when it did not say:
// a script's decision is not credited to the app, in the proposal nor in its audit entry.
TEST(EngineDecide, WhereItWasMadeIsStoredAsSaidOrNotAtAll) {
  Learning l;
  const struct {
    const char* name;
    bool approve;
    std::optional<DecidedVia> via;
    std::string said;  // how the audit entry ends
  } cases[] = {
      {"approved, not said where", true, std::nullopt, ""},
      {"rejected, not said where", false, std::nullopt, ""},
      {"approved in the terminal", true, DecidedVia::Terminal, " in the terminal"},
      {"rejected in the app", false, DecidedVia::App, " in the app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = l.propose(std::string("Hei ") + c.name);
    EXPECT_EQ(MUST(l.ops->decide(id, c.approve, std::nullopt, std::nullopt, c.via)).decided_via, c.via);
    // Both records are read in one visit to the store. A failing `TRY` returns from the lambda
    // with the error, and the outer `MUST` then reports it.
    const auto [stored, decision] = MUST(l.engine->with_store(
        [&](orbrand_store::Store& s) -> base::Result<std::pair<orbrand_ipc::Action, orbrand_store::AuditRecord>> {
          auto action = TRY(s.action(id));
          // The newest decision entry, past the execution an approval is followed by.
          for (auto at = TRY(s.audit_head())->id; at > 0; --at) {
            // Ids are tried from the head down to 1, and an id without a record is passed over.
            // Each case makes just one decision, so the first "decision" entry met belongs to the
            // case at hand.
            auto record = TRY(s.audit_record(at));
            if (record && record->kind == "decision") return std::pair{std::move(action), std::move(*record)};
          }
          return base::fail("no decision in the audit log");
        }));
    EXPECT_EQ(stored.decided_via, c.via);
    // "approved <the proposal's short id>" and where, when that was said.
    const std::string head = c.approve ? "approved " : "rejected ";
    ASSERT_TRUE(decision.detail.starts_with(head)) << decision.detail;
    // For "approved ab12 in the terminal" the search starts at 9, just past "approved ", and finds
    // the space after the id, which leaves " in the terminal". With nothing after the id, `find`
    // gives npos; `min` turns that into the length and the result is empty, where npos itself
    // would make `substr` throw.
    const std::string where =
        decision.detail.substr(std::min(decision.detail.find(' ', head.size()), decision.detail.size()));
    EXPECT_EQ(where, c.said) << decision.detail;
  }
}

TEST(EngineDecide, DecisionsAnnounceAndApprovalsWithEditsLearn) {
  Learning l;
  // Subscribed before the first decision, so that the offer's event is already in the queue when
  // the test looks for it further down.
  auto events = l.engine->channels().events.subscribe();
  // Two approvals that add the closing line, then a rejection: nothing yet.
  for (int i = 0; i < 2; ++i) {
    const auto id = l.propose("Hei Kari,\nTakk " + std::to_string(i));
    const auto done = MUST(l.ops->decide(id, true, l.edited("Hei Kari,\nTakk " + std::to_string(i) +
                                                               "\nMed vennlig hilsen Ola"),
                                         std::nullopt, DecidedVia::App));
    EXPECT_EQ(done.status, ActionStatus::Done);
    EXPECT_EQ(done.decided_via, DecidedVia::App);
  }
  const auto rejected = l.propose("Hei Kari,\nTakk 2");
  EXPECT_EQ(MUST(l.engine->decide(rejected, false, std::nullopt, std::nullopt, DecidedVia::App)).status,
            ActionStatus::Rejected);
  EXPECT_TRUE(l.offers(l.bot).empty());

  // A decision that fails at the gateway is returned unchanged: nothing announced or learned.
  const auto before = l.thread(l.bot).size();
  // The edit holds the same closing line, so it would have been the third example had it been
  // learned from. The offer must wait for the next edit that goes through.
  const auto again = l.engine->decide(rejected, true, l.edited("x\nMed vennlig hilsen Ola"), std::nullopt,
                                      DecidedVia::App);
  ASSERT_FALSE(again);
  EXPECT_EQ(l.thread(l.bot).size(), before);

  // The third edit brings the offer, once.
  const auto third = l.propose("Hei Kari,\nTakk 3");
  MUST(l.engine->decide(third, true, l.edited("Hei Kari,\nTakk 3\nMed vennlig hilsen Ola"), std::nullopt,
                        DecidedVia::App));
  const auto offered = l.offers(l.bot);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0], (model::RuleProposal{closing_rule, "You added «Med vennlig hilsen Ola» in 3 of your last edits.",
                                             std::nullopt, std::nullopt}));
  // The offer must be the newest item in the thread once `decide` has returned. In its serialized
  // form the object closes right after the reason: the two unset optionals are left out, not
  // written as null.
  const auto item = l.thread(l.bot).back();
  std::string wire;
  MUST(item.serialize(wire));
  EXPECT_NE(wire.find(R"({"kind":"rule_proposal","rule":"Put the line «Med vennlig hilsen Ola» in mail you write: )"
                      R"(the user adds it.","reason":"You added «Med vennlig hilsen Ola» in 3 of your last edits."})"),
            std::string::npos)
      << wire;
  // The setting is kept per bot and holds a JSON array of the rules already offered. It is what
  // the fourth edit is checked against, so that the same rule is not offered twice.
  EXPECT_EQ(l.setting("learned:" + l.bot), "[" + base::json::write(closing_rule) + "]");
  bool broadcast = false;
  // `try_receive` does not wait, so the event has to be queued by the time `decide` returned. The
  // loop ends at an empty queue or after 200 events, whichever comes first.
  for (int i = 0; i < 200 && !broadcast; ++i) {
    auto got = events.try_receive();
    if (!got) break;
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got)) {
      broadcast = (**line).find("rule_proposal") != std::string::npos;
    }
  }
  EXPECT_TRUE(broadcast);

  // A fourth edit finds the same pattern: not offered again.
  const auto fourth = l.propose("Hei Kari,\nTakk 4");
  MUST(l.engine->decide(fourth, true, l.edited("Hei Kari,\nTakk 4\nMed vennlig hilsen Ola"), std::nullopt,
                        DecidedVia::App));
  EXPECT_EQ(l.offers(l.bot).size(), 1u);

  // A learned value that does not parse counts as empty and is rewritten; the other bot gets the
  // same instruction offered anew.
  for (int i = 0; i < 3; ++i) {
    const auto id = l.propose("Hallo,\nsak " + std::to_string(i), "kari@firma.no", l.other);
    MUST(l.engine->decide(id, true, l.edited("Hallo,\nsak " + std::to_string(i) + "\nMed vennlig hilsen Ola"),
                          std::nullopt, DecidedVia::App));
    // The broken value is planted after the first edit, so it is in place when the third edit
    // brings the offer. That the offer still comes, and a valid array replaces the value, shows
    // that one bad setting does not stop the learning for good.
    if (i == 0) MUST(l.engine->with_store([&](orbrand_store::Store& s) {
      return s.set_setting("learned:" + l.other, std::string("{broken"));
    }));
  }
  EXPECT_EQ(l.offers(l.other).size(), 1u);
  EXPECT_EQ(l.setting("learned:" + l.other), "[" + base::json::write(closing_rule) + "]");
}

TEST(EngineDecide, TenUnchangedApprovalsAreAnnouncedOnce) {
  Learning l;
  l.approve_unchanged(9);
  EXPECT_TRUE(l.notices(l.bot).empty());
  l.approve_unchanged(1);
  const std::string notice =
      "💡 10 mails to firma.no have been approved without a change. In the bot's settings you can let such go "
      "without asking, logged.";
  EXPECT_EQ(l.notices(l.bot), std::vector<std::string>{notice});
  l.approve_unchanged(2);
  EXPECT_EQ(l.notices(l.bot), std::vector<std::string>{notice});
  // A key is the action class and the domain joined by a colon. Being in this list only stops a
  // second notice: the suggestion itself is still listed below, with its count grown to 12.
  EXPECT_EQ(l.setting("rules_announced:" + l.bot), R"(["send:firma.no"])");
  const auto listed = MUST(l.ops->rule_suggestions(l.bot));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (orbrand_ipc::RuleSuggestion{"send:firma.no", ActionClass::Send, "firma.no", 12}));
}

// The tenth approval waits out its undo window before it counts: the notice comes when it is
// carried out, with no later decision to bring it, and only once.
TEST(EngineDecide, TheTenthApprovalIsAnnouncedOnceItsUndoWindowEnds) {
  Learning l("1");
  // Subscribing must come before the approvals, since with a window of one second the first of
  // them may be carried out while the loop is still running.
  auto events = l.engine->channels().events.subscribe();
  std::vector<std::string> approved;
  for (int i = 0; i < 10; ++i) {
    approved.push_back(l.propose("Hei,\nmail " + std::to_string(i)));
    EXPECT_EQ(MUST(l.engine->decide(approved.back(), true, std::nullopt, std::nullopt, DecidedVia::App)).status,
              ActionStatus::Scheduled);
  }
  bool announced = false;
  // Each wait lasts one second at most, so the deadline is checked even when no event comes. The
  // two minutes are only a ceiling for slow machines; the loop ends at the first line that carries
  // the notice.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !announced && std::chrono::steady_clock::now() < until;) {
    const auto got = events.receive_for(std::chrono::seconds(1));
    if (!got) continue;
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      announced = (**line).find("have been approved without a change") != std::string::npos;
  }
  ASSERT_TRUE(announced);
  for (const auto& id : approved)
    EXPECT_EQ(MUST(l.engine->with_store([&](orbrand_store::Store& s) { return s.action(id); })).status,
              ActionStatus::Done);
  EXPECT_EQ(l.notices(l.bot),
            std::vector<std::string>{"💡 10 mails to firma.no have been approved without a change. In the bot's "
                                     "settings you can let such go without asking, logged."});
}

// What the engine suggests after each kind of history of a bot's decisions, restarts and rules.
TEST(EngineDecide, RuleSuggestionsFollowEveryChange) {
  using Step = std::function<void(Learning&)>;
  // The count and the address are captured by value because the step is stored in a case and run
  // long after this call has returned.
  const auto approvals = [](int n, std::string to = "kari@firma.no") {
    return Step([n, to](Learning& l) { l.approve_unchanged(n, to); });
  };
  const Step rejected = [](Learning& l) {
    MUST(l.engine->decide(l.propose("Hei"), false, std::nullopt, std::nullopt, DecidedVia::App));
  };
  // The explicit time an hour ahead opens an undo window although the fixture's own is zero.
  // Without it the approval would be carried out at once and `undo` would have nothing to take
  // back.
  const Step undone = [](Learning& l) {
    const auto id = l.propose("Hei");
    const auto later = *base::Instant::now().plus_seconds(3600);
    ASSERT_EQ(MUST(l.engine->decide(id, true, std::nullopt, later, DecidedVia::App)).status, ActionStatus::Scheduled);
    ASSERT_EQ(MUST(l.ops->undo(id)).status, ActionStatus::Rejected);
  };
  // Time is handed in, not waited for: the waiting proposals are tended as if it were 100 hours
  // after this one was created, which is late enough for it to expire.
  const Step expired = [](Learning& l) {
    const auto id = l.propose("Hei");
    const auto created = MUST(l.engine->with_store([&](orbrand_store::Store& s) { return s.action(id); })).created_at;
    MUST(l.engine->tend_waiting(MUST(l.engine->waiting_times({})), *created.plus_seconds(100 * 3600)));
  };
  // Uses the same domain as the default recipient on purpose. Were the counts shared between bots,
  // the case would end at 21 instead of 11.
  const Step other_bot = [](Learning& l) {
    for (int i = 0; i < 10; ++i)
      MUST(l.engine->decide(l.propose("Hei", "ola@firma.no", l.other), true, std::nullopt, std::nullopt,
                            DecidedVia::App));
  };
  const Step archived = [](Learning& l) { MUST(l.engine->delete_bot(l.bot)); };
  const Step restarted = [](Learning& l) { l.restart(); };
  // The rule covers sending to the nabo domain only. That suggestion has to go, as the bot no
  // longer asks there, while the one for the firma domain goes on counting.
  const Step a_rule = [](Learning& l) {
    orbrand_ipc::BotPatch patch;
    patch.policy = orbrand_policy::Policy{{{ActionClass::Send, "nabo.no", orbrand_policy::Decision::Allow}}};
    MUST(l.engine->update_bot(l.bot, patch));
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<orbrand_ipc::RuleSuggestion> want;
  };
  const auto firma = [](std::uint32_t n) {
    return orbrand_ipc::RuleSuggestion{"send:firma.no", ActionClass::Send, "firma.no", n};
  };
  const auto nabo = [](std::uint32_t n) {
    return orbrand_ipc::RuleSuggestion{"send:nabo.no", ActionClass::Send, "nabo.no", n};
  };
  // The counts are chosen so that a wrong one shows. In the restart case 6, 4 and 1 approvals make
  // 11; history added again on top of kept counts would give more. In the two-domain case the
  // rejection goes to the firma domain, so only nabo keeps its 10.
  const Case cases[] = {
      {"approvals one by one", {approvals(9), approvals(1), approvals(2)}, {firma(12)}},
      {"approvals to two domains, then a rejection", {approvals(10), approvals(10, "per@nabo.no"), rejected},
       {nabo(10)}},
      {"a rejection", {approvals(10), rejected}, {}},
      {"an approval taken back in its undo window", {approvals(10), undone}, {}},
      {"expiry changes no count", {approvals(10), expired, approvals(1)}, {firma(11)}},
      {"another bot's decisions", {approvals(10), other_bot, approvals(1)}, {firma(11)}},
      {"a restart reads the history once", {approvals(6), restarted, approvals(4), restarted, approvals(1)}, {firma(11)}},
      {"a deleted bot keeps its counts", {approvals(10), archived, approvals(1)}, {firma(11)}},
      {"a rule for a domain", {approvals(10), approvals(10, "per@nabo.no"), a_rule, approvals(1)}, {firma(11)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case means a new home and store, so no count or setting carries over
    // from the case before.
    Learning l;
    for (const auto& step : c.steps) step(l);
    EXPECT_EQ(MUST(l.ops->rule_suggestions(l.bot)), c.want);
  }
}

TEST(EngineDecide, RuleSuggestionsAcceptedAndDismissed) {
  Learning l;
  EXPECT_EQ(l.ops->rule_suggestions("0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d").error().to_string(),
            "no bot 0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d");
  l.approve_unchanged(10);
  l.approve_unchanged(10, "per@nabo.no");
  ASSERT_EQ(MUST(l.ops->rule_suggestions(l.bot)).size(), 2u);

  // A key not suggested cannot be accepted; any key can be dismissed.
  EXPECT_EQ(l.ops->decide_rule_suggestion(l.bot, "send:annet.no", true).error().to_string(),
            "That suggestion no longer holds.");
  // Dismissing does not ask whether the key is suggested, so this one is simply stored. The broken
  // value planted next replaces it, which is why it is absent from the setting checked below.
  MUST(l.ops->decide_rule_suggestion(l.bot, "send:annet.no", false));

  // A broken dismissed setting reads empty and is overwritten by the next key.
  MUST(l.engine->with_store([&](orbrand_store::Store& s) {
    // The start of this text is a valid array naming the nabo key. A reader that stopped there
    // would hide that suggestion; both are still listed, so the value is taken whole or not at
    // all.
    return s.set_setting("rules_dismissed:" + l.bot, std::string(R"(["send:nabo.no"] trailing)"));
  }));
  ASSERT_EQ(MUST(l.ops->rule_suggestions(l.bot)).size(), 2u);
  MUST(l.ops->decide_rule_suggestion(l.bot, "send:nabo.no", false));
  EXPECT_EQ(l.setting("rules_dismissed:" + l.bot), R"(["send:nabo.no"])");
  auto left = MUST(l.ops->rule_suggestions(l.bot));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "send:firma.no");

  // Accepting appends one allow_logged rule after the others; the key leaves the list.
  orbrand_ipc::BotPatch patch;
  // A rule for another class, with no domain, is set first so that accepting can be seen to add to
  // the policy and not replace it.
  patch.policy = orbrand_policy::Policy{{{ActionClass::Draft, std::nullopt, orbrand_policy::Decision::Propose}}};
  MUST(l.engine->update_bot(l.bot, patch));
  MUST(l.ops->decide_rule_suggestion(l.bot, "send:firma.no", true));
  const auto policy = MUST(l.engine->with_store([&](orbrand_store::Store& s) { return s.bot(l.bot); })).policy;
  EXPECT_EQ(policy.rules, (std::vector<orbrand_policy::Rule>{
                              {ActionClass::Draft, std::nullopt, orbrand_policy::Decision::Propose},
                              {ActionClass::Send, "firma.no", orbrand_policy::Decision::AllowLogged}}));
  // Empty for two different reasons: the firma key is now covered by the accepted rule, and the
  // nabo key was dismissed.
  EXPECT_TRUE(MUST(l.ops->rule_suggestions(l.bot)).empty());
}

TEST(EngineDecide, RejectionReasonsTeachAboutParties) {
  Learning l;
  const auto pending = l.propose("Hei");
  // A proposal still waiting and an id that does not exist get the same answer.
  for (const auto& id : {pending, std::string("0190a5c3-0000-7000-8000-000000000001")}) {
    EXPECT_EQ(l.ops->reject_reason(id, RejectReason::WrongRecipient).error().to_string(),
              "Only a rejected proposal can be given a reason.");
  }
  const auto done = l.propose("Hei igjen");
  MUST(l.engine->decide(done, true, std::nullopt, std::nullopt, DecidedVia::App));
  EXPECT_FALSE(l.ops->reject_reason(done, RejectReason::WrongRecipient));
  EXPECT_FALSE(MUST(l.engine->with_store([&](orbrand_store::Store& s) { return s.action(pending); })).reject_reason);

  auto events = l.engine->channels().events.subscribe();
  std::vector<std::string> rejected;
  for (int i = 0; i < 3; ++i) {
    rejected.push_back(l.propose("Sak " + std::to_string(i)));
    MUST(l.engine->decide(rejected.back(), false, std::nullopt, std::nullopt, DecidedVia::App));
  }
  // A second reason replaces the first, and only the current one counts.
  EXPECT_EQ(MUST(l.ops->reject_reason(rejected[0], RejectReason::HandledByMe)).reject_reason, RejectReason::HandledByMe);
  MUST(l.ops->reject_reason(rejected[1], RejectReason::WrongRecipient));
  MUST(l.ops->reject_reason(rejected[2], RejectReason::WrongRecipient));
  EXPECT_TRUE(l.offers(l.bot).empty());
  // Until now two of the three rejections count, because the first one's reason was another.
  // Changing that reason makes it the third, so the offer comes from the correction and not from a
  // new rejection.
  const auto updated = MUST(l.ops->reject_reason(rejected[0], RejectReason::WrongRecipient));
  EXPECT_EQ(updated.reject_reason, RejectReason::WrongRecipient);
  const auto offered = l.offers(l.bot);
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].rule, kari_rule);
  EXPECT_EQ(offered[0].reason, "You rejected 3 proposals to kari@firma.no as the wrong recipient.");
  // The reason must reach clients as well. Both fragments have to be in the same line, so an
  // action event from the rejections, which carried no reason yet, does not pass.
  bool action_event = false;
  while (auto got = events.try_receive()) {
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got)) {
      action_event = action_event || ((**line).find(R"("event":"action")") != std::string::npos &&
                                      (**line).find(R"("reject_reason":"wrong_recipient")") != std::string::npos);
    }
  }
  EXPECT_TRUE(action_event);
}

TEST(EngineDecide, AnsweringAnOffer) {
  Learning l;
  for (int i = 0; i < 3; ++i) {
    const auto id = l.propose("Sak " + std::to_string(i));
    MUST(l.engine->decide(id, false, std::nullopt, std::nullopt, DecidedVia::App));
    MUST(l.ops->reject_reason(id, RejectReason::WrongRecipient));
  }
  // The second offer is appended by hand, so that one can be kept and one dismissed. It lands
  // after the learned one, which makes `seqs[0]` the recipient rule and `seqs[1]` this one.
  MUST(l.engine->with_store([&](orbrand_store::Store& s) {
    return s.append_item(l.bot, model::RuleProposal{"Another rule", "Why", std::nullopt, std::nullopt});
  }));
  std::vector<std::int64_t> seqs;
  for (const auto& item : l.thread(l.bot)) {
    if (std::holds_alternative<model::RuleProposal>(item.content)) seqs.push_back(item.seq);
  }
  ASSERT_EQ(seqs.size(), 2u);
  const auto notice_seq = MUST(l.engine->with_store([&](orbrand_store::Store& s) {
                            return s.append_item(l.bot, model::Notice{"hello", false});
                          })).seq;

  // Keeping an offer saves its rule word for word as a memory of the bot, and marks the offer.
  // Dismissing the other only marks it, so the number of memories stays at one.
  MUST(l.ops->decide_learned(l.bot, seqs[0], true));
  const auto memories = MUST(l.engine->memories(l.bot));
  ASSERT_EQ(memories.size(), 1u);
  EXPECT_EQ(memories[0].text, kari_rule);
  MUST(l.ops->decide_learned(l.bot, seqs[1], false));
  EXPECT_EQ(MUST(l.engine->memories(l.bot)).size(), 1u);
  const auto offered = l.offers(l.bot);
  EXPECT_EQ(offered[0].outcome, model::RuleOutcome::Instructions);
  EXPECT_EQ(offered[1].outcome, model::RuleOutcome::Dismissed);

  // Answered once, kept or dropped; an item that is no suggestion; a number the thread has not
  // reached: each is a suggestion answered already, and nothing changes.
  for (const auto seq : {seqs[0], seqs[1], notice_seq, std::int64_t{999}}) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(l.ops->decide_learned(l.bot, seq, true).error().to_string(),
              "That suggestion has been answered already.");
  }
  EXPECT_EQ(MUST(l.engine->memories(l.bot)).size(), 1u);

  // A memory that cannot be saved (longer than a memory may be) leaves the offer open.
  const auto too_long = MUST(l.engine->with_store([&](orbrand_store::Store& s) {
                          return s.append_item(l.bot, model::RuleProposal{std::string(2500, 'x'), "Why", std::nullopt,
                                                                          std::nullopt});
                        })).seq;
  EXPECT_FALSE(l.ops->decide_learned(l.bot, too_long, true));
  // The outcome must still be unset: were the offer marked before the memory is saved, a failed
  // save would lose the rule with no way to answer again. The dismissal at the end succeeds for
  // the same text because it saves nothing.
  const auto still = MUST(l.engine->with_store([&](orbrand_store::Store& s) { return s.item(l.bot, too_long); }));
  EXPECT_FALSE(std::get<model::RuleProposal>(still.content).outcome);
  EXPECT_EQ(MUST(l.engine->memories(l.bot)).size(), 1u);
  MUST(l.ops->decide_learned(l.bot, too_long, false));
}

TEST(EngineDecide, DecisionsOfOneBotAtOnceLoseNoKey) {
  Learning l;
  l.approve_unchanged(9);
  l.approve_unchanged(9, "per@nabo.no");
  // Eight decisions at the same moment: the tenth of each domain among them.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(l.propose("Hei " + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ids.push_back(l.propose("Hei " + std::to_string(i), "per@nabo.no"));
  // Each thread raises this and then spins until it reads 8, so that none starts its decision
  // before all are running. The number has to match the threads started, or they would spin for
  // ever.
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (const auto& id : ids) {
    threads.emplace_back([&, id] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      (void)l.engine->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App);
    });
  }
  for (auto& t : threads) t.join();
  // One notice per domain, though four decisions in each race past the tenth. The keys are
  // compared in a fixed order while the threads may finish in any, so the stored list must not
  // depend on who came first.
  EXPECT_EQ(l.notices(l.bot).size(), 2u);
  EXPECT_EQ(l.setting("rules_announced:" + l.bot), R"(["send:firma.no","send:nabo.no"])");

  // Eight dismissals of different keys at once all stay.
  threads.clear();
  // Set back to zero, or the new threads would find 8 already reached and not wait for each other.
  // Clearing the vector above is allowed only because the threads were joined: destroying a
  // joinable one ends the program.
  ready = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < 8) std::this_thread::yield();
      // All eight write to the same setting. If one read the list before another had stored its
      // key, the later write would drop that key, and the full list expected below would come up
      // short.
      MUST(l.ops->decide_rule_suggestion(l.bot, "send:d" + std::to_string(i) + ".no", false));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(l.setting("rules_dismissed:" + l.bot),
            R"(["send:d0.no","send:d1.no","send:d2.no","send:d3.no","send:d4.no","send:d5.no","send:d6.no","send:d7.no"])");
}

}  // namespace
