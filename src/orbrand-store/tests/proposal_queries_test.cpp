// Every query over proposals, runs and the audit log's tool calls, against one fixture store:
// two bots, proposals in every status, runs in every status and audit rows of several kinds.
// What the store cannot reach itself (an uncertain proposal, a run interrupted at start-up, a
// decided row without a decision time) is written with the sqlite3 program.

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "orbrand_store/waiting.hpp"
#include "proposal_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_store::Store;


// Times of 2025-03-01 as "HH:MM:SS"; others in full.
base::Instant t(const char* time) {
  // A clock time such as "09:00:00" has 8 characters and gets the date in front.
  // "2025-02-28T07:00:00" has 19 and only gains the "Z", so both forms are read as UTC.
  const std::string text(time);
  return at(((text.size() <= 8 ? "2025-03-01T" + text : text) + "Z").c_str());
}
std::string short_time(base::Instant instant) {
  std::string text = orbrand_store::time_text(instant);
  // "2025-03-01T10:00:00+00:00" has 25 characters: 11 of date and 6 of offset are cut, leaving the
  // 8 from index 11, "10:00:00". A time on another day stays in full, so a wrong date shows in the
  // comparison.
  if (text.rfind("2025-03-01T", 0) == 0 && text.ends_with("+00:00")) text = text.substr(11, text.size() - 17);
  return text;
}

// Builds one history of runs, proposals and audit rows, and maps the ids the store hands out to
// short names that expected results can spell out. The constructor runs build(), which goes
// through the private helpers. Those that write to the store set the clock first, so the order of
// calls need not follow the order of times. A direct store call in build() whose time matters
// needs its own now() before it.
class Fixture {
 public:
  ClockedStore s;
  // Bound to a member of s, so s has to stay declared above it.
  Store& store = s.store;

  // build() runs in the constructor's body, when the maps declared further down are already
  // constructed and remember() can fill them.
  Fixture() { build(); }

  // The fixture's name of a proposal or run id.
  std::string name(const std::string& id) const {
    // An id the fixture never named comes back with a question mark, so an unexpected row shows up
    // in the compared text instead of ending the query.
    auto found = names_.find(id);
    return found != names_.end() ? found->second : "?" + id;
  }
  // An unknown name throws std::out_of_range. While building, this means a run or proposal has to
  // be remembered before a later step refers to it.
  std::string id(const std::string& name) const { return ids_.at(name); }
  std::string names(const std::vector<Action>& actions) const {
    std::string out;
    for (const auto& a : actions) out += (out.empty() ? "" : " ") + name(a.id);
    return out;
  }

 private:
  std::map<std::string, std::string> names_, ids_;

  // Keeps both directions: build() and the queries look ids up by name, and the results are turned
  // back from ids to names.
  void remember(const std::string& name, const std::string& id) {
    names_[id] = name;
    ids_[name] = id;
  }
  // The clock may go backwards: the proposals of 08:01 are written after runs that ended at 15:05.
  void now(const char* time) { s.clock.set(t(time)); }

  void start(const char* name, const char* bot, const char* trigger, const char* time) {
    now(time);
    orbrand_ipc::Bot b;
    b.id = bot;
    b.agent = orbrand_ipc::AgentKind::Claude;
    b.model = "sonnet";
    remember(name, MUST(store.start_run(b, trigger)));
  }
  // A cost of none stands for a run that ended without a known cost, as r3 and r5 do.
  void end(const char* name, const char* time, const char* status, std::optional<double> cost,
           std::optional<std::string> error = std::nullopt) {
    now(time);
    MUST(store.finish_run(id(name), status, cost, error));
  }
  // propose_new expects a new proposal for each call, so a hash is used once per bot. The two bots
  // share h1 to h5, which also checks that one bot's hash does not match the other's.
  void propose(const char* name, const char* time, orbrand_store::NewAction action) {
    now(time);
    remember(name, propose_new(store, action).id);
  }
  // The run is given by its fixture name and must have been started already; a null run makes a
  // proposal that belongs to none.
  orbrand_store::NewAction send(const char* bot, const char* hash, std::vector<std::string> to, const char* body,
                                const char* run) {
    auto action = mail(bot, hash, to, body != nullptr ? body : "",
                       run != nullptr ? std::optional<std::string>(id(run)) : std::nullopt);
    // A null body leaves the "body" key out of the arguments altogether, which differs from an
    // empty body. Only pa5 uses this, to give edited_bodies a pair it has to drop.
    if (body == nullptr) action.payload = json("{\"to\":" + base::json::write(to) + "}");
    return action;
  }
  // Approves as the app would. `edited` holds the complete replacement arguments as JSON, `due`
  // makes the proposal a scheduled one, and `card_to` gives the recipients of the card that goes
  // with an edit.
  void approve(const char* name, const char* time, std::optional<std::string> edited = std::nullopt,
               std::optional<base::Instant> due = std::nullopt, std::vector<std::string> card_to = {}) {
    now(time);
    // Without an edit this card has no recipients, yet sent_recipients still expects ann and bob
    // from pa3. An unedited approval therefore has to keep the card that was proposed.
    const orbrand_ipc::Proposal card{.title = "Send", .recipients = card_to};
    auto edit = edited ? std::optional<base::json::Value>(json(*edited)) : std::nullopt;
    // A false result means that the proposal was not approved. Throwing stops the build there,
    // since each later expectation rests on this state.
    if (!MUST(store.approve(id(name), edit, card, due, DecidedVia::App, std::nullopt)))
      throw std::runtime_error("not approved");
  }
  void finish(const char* name, const char* time, ActionStatus status, const char* result) {
    now(time);
    MUST(store.finish_action(id(name), status, result));
  }
  void reject(const char* name, const char* time) {
    now(time);
    // As with an approval, a refused rejection ends the build rather than leaving a half-made
    // history behind.
    if (!MUST(store.reject(id(name), DecidedVia::App, std::nullopt))) throw std::runtime_error("not rejected");
  }

  // The runs come first because the proposals refer to them by name, and the audit rows and the
  // direct SQL come last. A changed time, status or recipient can move the expected text of
  // several cases at once, so check each query that reads the row.
  void build() {
    add_bot(store, "bot-a");
    add_bot(store, "bot-b");

    // The triggers set the runs apart: "manual", two spellings of a routine and one other kind.
    // r3's capital R has to match in recent_runs, which ignores case, but not in
    // actions_for_trigger("routine:r2"), which does not.
    start("r1", "bot-a", "manual", "08:00:00");
    start("r2", "bot-a", "routine:r1", "09:00:00");
    start("r3", "bot-a", "Routine:r2", "10:00:00");
    start("r4", "bot-a", "vendra:t1", "11:00:00");
    start("r5", "bot-a", "manual", "12:00:00");
    start("r6", "bot-a", "manual", "13:00:00");
    start("r7", "bot-a", "routine:r1", "14:00:00");
    // Starts exactly at 09:30, the end of the first runs_between period, so it must be left out
    // there.
    start("r8", "bot-b", "manual", "09:30:00");
    start("r9", "bot-b", "routine:r1", "15:00:00");
    // Ends at 08:05 exactly, the moment given to runs_finished_since, which asks for later ends
    // only. The costs are sums of powers of two, so the totals print exactly.
    end("r1", "08:05:00", "completed", 0.5);
    end("r2", "09:10:00", "completed", 0.25);
    end("r3", "10:01:00", "completed", std::nullopt);
    end("r4", "11:30:00", "completed", 2.0);
    // r5 fails, and r6 is never ended and stays running. With r7, interrupted further down, they
    // give the queries for completed runs something to leave out.
    end("r5", "12:02:00", "failed", std::nullopt, "the agent stopped");
    end("r8", "09:40:00", "completed", 1.0);
    end("r9", "15:05:00", "completed", 0.125);

    // pa1, pa2 and pb1 are never decided and make up the pending list. They are created at 08:01,
    // 08:30 and 08:15, so a list by time has to mix the two bots.
    propose("pa1", "08:01:00", send("bot-a", "h1", {"xi@example.com"}, "Hello", "r1"));
    propose("pa2", "08:30:00", send("bot-a", "h2", {"xi@example.com"}, "Hello", nullptr));
    now("08:40:00");
    // The reminder keeps pa2 out of waiting_unreminded, while waiting_since still returns it.
    MUST(store.mark_reminded(id("pa2")));
    propose("pa3", "08:02:00", send("bot-a", "h3", {"ann@example.com", "bob@example.com"}, "Hello", "r1"));
    // Decided at 08:03 exactly, the end of one decided_between period, which must not include it.
    approve("pa3", "08:03:00");
    finish("pa3", "08:04:00", ActionStatus::Done, "sent");
    propose("pa16", "08:10:00", send("bot-a", "h16", {"ann@example.com"}, "first", "r1"));
    // A changed body with the same recipient: edited_bodies pairs "first" with "second".
    approve("pa16", "08:11:00", R"({"to":["ann@example.com"],"body":"second"})", std::nullopt, {"ann@example.com"});
    finish("pa16", "08:12:00", ActionStatus::Done, "sent");
    propose("pa4", "09:01:00", send("bot-a", "h4", {"ann@example.com", "cy@example.com"}, "old", "r2"));
    approve("pa4", "09:05:00", R"({"to":["ann@example.com","cy@example.com"],"body":"new"})", std::nullopt,
            {"ann@example.com", "cy@example.com"});
    finish("pa4", "09:06:00", ActionStatus::Done, "sent");
    propose("pa5", "09:02:00", send("bot-a", "h5", {"dee@example.com"}, nullptr, "r2"));
    approve("pa5", "09:07:00", R"({"to":["dee@example.org"]})", std::nullopt, {"dee@example.org"});
    propose("pa6", "09:03:00", send("bot-a", "h6", {"fay@example.com"}, "Hello", "r2"));
    // Approved at 09:04, before pa4 at 09:05, though created after it. A list by decision time has
    // to put pa6 first; one by creation time puts pa4 first.
    approve("pa6", "09:04:00", std::nullopt, std::nullopt);
    finish("pa6", "09:08:00", ActionStatus::Failed, "refused");
    propose("pa7", "10:00:00", send("bot-a", "h7", {"eve@example.com"}, "Hello", "r3"));
    reject("pa7", "10:02:00");
    // pa7 and pa8 get a reason and pa17 none, so rejected_with_reason returns two of the three,
    // while suggestion_counts counts all of them.
    MUST(store.set_reject_reason(id("pa7"), orbrand_ipc::RejectReason::WrongRecipient));
    propose("pa8", "10:05:00", send("bot-a", "h8", {"eve@example.com"}, "Hi", "r3"));
    reject("pa8", "10:06:00");
    MUST(store.set_reject_reason(id("pa8"), orbrand_ipc::RejectReason::HandledByMe));
    propose("pa17", "10:10:00", send("bot-a", "h17", {"eve@example.com"}, "Hey", nullptr));
    reject("pa17", "10:11:00");
    // Created the day before and expired at 10:30. It is the last of bot-a's actions, ordered by
    // creation, but comes after pa17 in unreported_decisions, ordered by the time it was settled.
    propose("pa9", "2025-02-28T07:00:00", send("bot-a", "h9", {"gus@example.com"}, "Hello", nullptr));
    now("10:30:00");
    MUST(store.expire(id("pa9")));
    propose("pa10", "11:00:00", send("bot-a", "h10", {"hal@example.com"}, "Hello", "r4"));
    // Due at 12:00, whereas pa15, approved twenty minutes later, is due at 11:50.
    // scheduled_actions has to return pa15 first, which ordering by approval would not do.
    approve("pa10", "11:01:00", std::nullopt, t("12:00:00"));
    now("11:05:00");
    // A rehearsal gets an id and a row like a proposal, so it is listed by actions and
    // actions_for_trigger, but not by unreported_decisions.
    remember("pa11", MUST(store.simulate(send("bot-a", "h11", {"ivy@example.com"}, "Hello", "r4"))).id);
    propose("pa12", "11:10:00", send("bot-a", "h12", {"jo@example.com"}, "Hello", "r4"));
    // Left unfinished on purpose: the SQL below turns it uncertain, and it then belongs to the
    // unreported decisions.
    approve("pa12", "11:11:00");
    propose("pa15", "11:20:00", send("bot-a", "h15", {"kim@example.com"}, "Hello", "r4"));
    approve("pa15", "11:21:00", std::nullopt, t("11:50:00"));

    propose("pb1", "08:15:00", send("bot-b", "h1", {"xi@example.com"}, "Hello", nullptr));
    propose("pb2", "09:31:00", send("bot-b", "h2", {"ann@example.com", "zed@example.com"}, "Hello", "r8"));
    // The edit repeats the proposed arguments word for word. It has to count as an unchanged
    // approval, with no original payload kept.
    approve("pb2", "09:32:00", R"({"to":["ann@example.com","zed@example.com"],"body":"Hello"})", std::nullopt,
            {"ann@example.com", "zed@example.com"});
    finish("pb2", "09:33:00", ActionStatus::Done, "sent");
    auto instructions = send("bot-b", "h3", {}, "Be brief", "r8");
    // A proposal of new instructions has no recipients and another class, so its rejection must
    // not enter suggestion_counts, though decisions_between counts it.
    instructions.tool = "instructions_propose";
    instructions.klass = orbrand_policy::ActionClass::Internal;
    instructions.proposal.title = "New instructions";
    propose("pb3", "09:34:00", instructions);
    reject("pb3", "09:35:00");
    now("15:01:00");
    remember("pb4", MUST(store.simulate(send("bot-b", "h4", {"lu@example.com"}, "Hello", "r9"))).id);
    // Carried out without any recipient, so it adds neither a suggestion key nor a sent recipient.
    propose("pb5", "15:02:00", send("bot-b", "h5", {}, "Hello", "r9"));
    approve("pb5", "15:03:00");
    finish("pb5", "15:04:00", ActionStatus::Done, "noted");

    // Reporting pa3 takes it out of unreported_decisions; the other settled proposals of bot-a
    // stay in.
    const std::vector<std::string> reported = {id("pa3")};
    MUST(store.mark_reported(reported));

    // The tool calls of the audit log.
    struct Call {
      // In the short form that t() completes.
      const char* time;
      const char* kind;
      const char* run;
      // Null here, in klass or in decision is written as no value, for a call without a tool.
      const char* tool;
      const char* klass;
      const char* decision;
      // The labels q1 to q9 tell the rows apart in the text expected from run_calls.
      const char* detail;
      bool ok;
    };
    // Each row tests one rule of the two call queries. q2 was proposed and q4 failed, the
    // connection row is of another kind, q7 has no tool, and q9 lies on the end of the period.
    // That leaves q1, q6 and q8 for mail_search=3 and q3 for calendar_list=1.
    const Call calls[] = {
        {"08:00:30", "tool_call", "r1", "mail_search", "read", "allow", "q1", true},
        {"08:01:00", "tool_call", "r1", "mail_send", "send", "propose", "q2", true},
        {"08:02:00", "tool_call", "r1", "calendar_list", "read", "allow_logged", "q3", true},
        {"08:03:00", "tool_call", "r1", "mail_search", "read", "allow", "q4", false},
        {"08:03:30", "connection", "r1", "mail_search", "read", "allow", "mail connected", true},
        {"08:04:00", "tool_call", "r2", "mail_search", "read", "allow", "q6", true},
        {"08:05:00", "tool_call", "r1", nullptr, nullptr, "allow", "q7", true},
        {"08:06:00", "tool_call", "r1", "mail_search", "read", "allow", "q8", true},
        {"09:00:00", "tool_call", "r8", "mail_search", "read", "allow", "q9", true},
    };
    // std::optional<std::string> must not be built from a null pointer, so null is turned into
    // none first.
    auto text = [](const char* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    for (const Call& c : calls) {
      now(c.time);
      MUST(store.audit(orbrand_store::AuditEntry{.kind = c.kind,
                                               .bot_id = "bot-a",
                                               .run_id = id(c.run),
                                               .tool = text(c.tool),
                                               .klass = text(c.klass),
                                               .decision = text(c.decision),
                                               .detail = c.detail,
                                               .ok = c.ok}));
    }

    // What the store has no operation for: the gateway's start turns an executing proposal
    // uncertain, the engine's start ends a running run as interrupted, and a row from before
    // decision times were kept, with an edit flag but no original arguments and a card without
    // recipients.
    sqlite_cli_ok(s.file(),
                  "UPDATE actions SET status = 'uncertain', result = 'unsure' WHERE id = '" + id("pa12") +
                      "';\n"
                      "UPDATE runs SET status = 'interrupted', ended_at = '2025-03-01T14:30:00+00:00' WHERE id = '" +
                      id("r7") +
                      "';\n"
                      "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, "
                      "result, created_at, edited) VALUES ('legacy', 'bot-a', 'mail_send', 'send', '{}', "
                      "'{\"title\":\"Old\"}', 'h14', 'done', 'sent', '2025-03-01T07:30:00+00:00', 1);\n");
    // Written past the store: the summary tables follow once added up from the rows.
    orbrand_store::detail::StoreAccess::add_up_summaries(store);
    // Known to the cases as pa14. With no decision time, it is placed by its creation at 07:30,
    // ahead of every decision made from 08:00 on.
    remember("pa14", "legacy");
  }
};

std::string show(const std::optional<std::string>& text) { return text ? *text : "none"; }

// One line for each key, as "send:example.com 0/4": approved as proposed, then changed or
// rejected.
std::string counted(const std::vector<orbrand_store::SuggestionCount>& counts) {
  std::string text;
  for (const auto& c : counts) text += c.key + " " + std::to_string(c.approved) + "/" + std::to_string(c.changed) + "\n";
  return text;
}

// Runs each query against one fixture and compares its result as text, so order counts as much as
// content. The cases share the store: a new one must only read, or it changes what later cases
// see.
TEST(StoreProposalQueries, EveryQuery) {
  // The fixture writes its last rows with this program, so the check has to come before the
  // fixture is built.
  REQUIRE_PROGRAM(sqlite3_program);
  Fixture f;
  Store& store = f.store;
  // An empty bot asks for the proposals of all bots.
  const std::optional<std::string_view> everybody;
  const std::optional<std::string_view> bot_a = "bot-a", bot_b = "bot-b";

  struct Case {
    const char* name;
    // Held as a function so that the query runs inside the loop, under the trace with its case's
    // name.
    std::function<std::string()> query;
    const char* want;
  };
  // Expected lists follow each query's order: actions gives the newest first, actions_since and
  // waiting_since the oldest first, and decided_between goes by decision time. Periods include
  // their start and leave out their end.
  const Case cases[] = {
      // Proposals.
      {"actions: bot-a pending", [&] { return f.names(MUST(store.actions(bot_a, false))); }, "pa2 pa1"},
      {"actions: everybody pending", [&] { return f.names(MUST(store.actions(everybody, false))); }, "pa2 pb1 pa1"},
      {"actions: bot-a all", [&] { return f.names(MUST(store.actions(bot_a, true))); },
       "pa15 pa12 pa11 pa10 pa17 pa8 pa7 pa6 pa5 pa4 pa2 pa16 pa3 pa1 pa14 pa9"},
      {"actions: bot-b all", [&] { return f.names(MUST(store.actions(bot_b, true))); }, "pb5 pb4 pb3 pb2 pb1"},
      {"actions_since: from 10:00 on", [&] { return f.names(MUST(store.actions_since("bot-a", t("10:00:00")))); },
       "pa7 pa8 pa17 pa10 pa11 pa12 pa15"},
      {"waiting_since: before 09:00", [&] { return f.names(MUST(store.waiting_since(t("09:00:00")))); }, "pa1 pb1 pa2"},
      {"waiting_since: before 08:15, strict", [&] { return f.names(MUST(store.waiting_since(t("08:15:00")))); }, "pa1"},
      {"waiting_unreminded: before 09:00", [&] { return f.names(MUST(store.waiting_unreminded(t("09:00:00")))); },
       "pa1 pb1"},
      {"decided_between: everybody 08:00 to 09:10",
       [&] { return f.names(MUST(store.decided_between(everybody, t("08:00:00"), t("09:10:00")))); },
       "pa3 pa16 pa6 pa4 pa5"},
      {"decided_between: without a decision time by creation, to is left out",
       [&] { return f.names(MUST(store.decided_between(everybody, t("07:00:00"), t("08:03:00")))); }, "pa14"},
      {"decided_between: bot-b",
       [&] { return f.names(MUST(store.decided_between(bot_b, t("09:00:00"), t("16:00:00")))); }, "pb2 pb3 pb5"},
      {"scheduled_actions: soonest first", [&] { return f.names(MUST(store.scheduled_actions())); }, "pa15 pa10"},
      {"actions_for_trigger: a routine of both bots, rehearsals included",
       [&] { return f.names(MUST(store.actions_for_trigger("routine:r1"))); }, "pa4 pa5 pa6 pb4 pb5"},
      {"actions_for_trigger: vendra", [&] { return f.names(MUST(store.actions_for_trigger("vendra:t1"))); },
       "pa10 pa11 pa12 pa15"},
      {"actions_for_trigger: the trigger's case counts",
       [&] { return f.names(MUST(store.actions_for_trigger("routine:r2"))); }, ""},
      {"rejected_with_reason: latest first", [&] { return f.names(MUST(store.rejected_with_reason("bot-a", 10))); },
       "pa8 pa7"},
      {"rejected_with_reason: limit 1", [&] { return f.names(MUST(store.rejected_with_reason("bot-a", 1))); }, "pa8"},
      {"unreported_decisions: bot-a", [&] { return f.names(MUST(store.unreported_decisions("bot-a"))); },
       "pa14 pa16 pa6 pa4 pa7 pa8 pa17 pa9 pa12"},
      {"unreported_decisions: bot-b", [&] { return f.names(MUST(store.unreported_decisions("bot-b"))); }, "pb2 pb3 pb5"},
      {"simulated: r4", [&] { return f.names(MUST(store.simulated(f.id("r4")))); }, "pa11"},
      {"simulated: r9", [&] { return f.names(MUST(store.simulated(f.id("r9")))); }, "pb4"},
      {"suggestion_counts: bot-a from 09:00, an edit and three rejections",
       [&] { return counted(MUST(store.suggestion_counts("bot-a", t("09:00:00")))); }, "send:example.com 0/4\n"},
      {"suggestion_counts: bot-b leaves out new instructions and a card without recipients",
       [&] { return counted(MUST(store.suggestion_counts("bot-b", t("00:00:00")))); }, "send:example.com 1/0\n"},
      {"edited_bodies: latest decision first, a pair without a body dropped",
       [&] {
         // By decision time the edits are pa5 (09:07), pa4 (09:05) and pa16 (08:11). pa5 has no
         // body and drops out, and so does pa14, which has no original arguments.
         std::string out;
         for (const auto& e : MUST(store.edited_bodies("bot-a", 10))) out += e.before + ">" + e.after + " ";
         return out;
       },
       "old>new first>second "},
      {"edited_bodies: the limit counts before the drop",
       [&] {
         // The two latest edits are pa5 and pa4. pa5 is dropped after the limit is applied, so one
         // pair is left, and pa16 does not move up to fill the place.
         std::string out;
         for (const auto& e : MUST(store.edited_bodies("bot-a", 2))) out += e.before + ">" + e.after + " ";
         return out;
       },
       "old>new "},
      {"original_payload: edited",
       [&] {
         // The arguments as first proposed, with the body "old", although the row now carries the
         // edited ones.
         auto v = MUST(store.original_payload(f.id("pa4")));
         return v ? v->dump() : "none";
       },
       R"({"to":["ann@example.com","cy@example.com"],"body":"old"})"},
      {"original_payload: approved with the same text",
       [&] { return MUST(store.original_payload(f.id("pb2"))) ? "some" : "none"; }, "none"},
      {"original_payload: never edited", [&] { return MUST(store.original_payload(f.id("pa3"))) ? "some" : "none"; },
       "none"},
      {"decisions_between: the morning",
       [&] {
         // The three edits are pa16, pa4 and pa5, and the four rejections pa7, pa8, pa17 and pb3.
         // pa9 expired, which is not a rejection.
         auto d = MUST(store.decisions_between(t("08:00:00"), t("12:00:00")));
         return std::to_string(d.approved_unchanged) + " " + std::to_string(d.approved_edited) + " " +
                std::to_string(d.rejected);
       },
       "5 3 4"},
      {"decisions_between: a row without a decision time, by its creation",
       [&] {
         // pa14 falls into this hour by its creation at 07:30, and its edit flag alone makes it an
         // edited approval.
         auto d = MUST(store.decisions_between(t("07:00:00"), t("08:00:00")));
         return std::to_string(d.approved_unchanged) + " " + std::to_string(d.approved_edited) + " " +
                std::to_string(d.rejected);
       },
       "0 1 0"},
      {"decisions_between: nothing decided",
       [&] {
         // An empty period has to give zeros rather than an error or a missing value.
         auto d = MUST(store.decisions_between(t("2024-01-01T00:00:00"), t("2024-02-01T00:00:00")));
         return std::to_string(d.approved_unchanged) + " " + std::to_string(d.approved_edited) + " " +
                std::to_string(d.rejected);
       },
       "0 0 0"},
      {"sent_recipients: only cards carried out",
       [&] {
         // Sorted here, so the case does not depend on the order the store returns. ann is a
         // recipient of four finished cards and is expected once.
         auto list = MUST(store.sent_recipients());
         std::sort(list.begin(), list.end());
         std::string out;
         for (const auto& r : list) out += r + " ";
         return out;
       },
       "ann@example.com bob@example.com cy@example.com zed@example.com "},

      // Runs.
      {"run_trigger", [&] { return show(MUST(store.run_trigger(f.id("r2")))); }, "routine:r1"},
      {"run_trigger: unknown", [&] { return show(MUST(store.run_trigger("nope"))); }, "none"},
      {"run_started",
       [&] {
         auto r = MUST(store.run_started(f.id("r3")));
         return r ? r->trigger + " " + short_time(r->started_at) : "none";
       },
       "Routine:r2 10:00:00"},
      {"run_started: unknown", [&] { return MUST(store.run_started("nope")) ? "some" : "none"; }, "none"},
      {"run_info: interrupted",
       [&] {
         // The end time comes from the SQL that interrupted the run, not from finish_run.
         auto r = MUST(store.run_info(f.id("r7")));
         return f.name(r->id) + " " + r->bot_id + " " + r->trigger + " " + short_time(r->started_at) + " " +
                (r->ended_at ? short_time(*r->ended_at) : "none");
       },
       "r7 bot-a routine:r1 14:00:00 14:30:00"},
      {"run_info: running",
       [&] {
         auto r = MUST(store.run_info(f.id("r6")));
         return f.name(r->id) + " " + (r->ended_at ? short_time(*r->ended_at) : "none");
       },
       "r6 none"},
      {"run_info: unknown", [&] { return MUST(store.run_info("nope")) ? "some" : "none"; }, "none"},
      {"last_run_trigger: bot-a", [&] { return show(MUST(store.last_run_trigger("bot-a"))); }, "routine:r1"},
      {"last_run_trigger: a bot that never ran", [&] { return show(MUST(store.last_run_trigger("bot-x"))); }, "none"},
      {"run_for_trigger: the latest manual run, still running",
       [&] {
         // The manual runs of both bots compete: r6 at 13:00 is later than r1, r5 and bot-b's r8.
         // That it has neither ended nor cost anything yet must not hide it.
         auto r = MUST(store.run_for_trigger("manual"));
         return f.name(r->id) + " " + r->status + " " + (r->cost_usd ? std::to_string(*r->cost_usd) : "none");
       },
       "r6 running none"},
      {"run_for_trigger: a routine's",
       [&] {
         // r9 of bot-b started at 15:00, after bot-a's r7 and r2 with the same trigger.
         auto r = MUST(store.run_for_trigger("routine:r1"));
         return f.name(r->id) + " " + r->status + " " + (r->cost_usd ? std::to_string(*r->cost_usd) : "none");
       },
       "r9 completed 0.125000"},
      {"run_for_trigger: unknown", [&] { return MUST(store.run_for_trigger("vendra:x")) ? "some" : "none"; }, "none"},
      {"recent_runs: completed, by the user or a routine, any case",
       [&] {
         // r4 is left out for its trigger, r5, r6 and r7 for their status; r3 stays in despite its
         // capital R.
         std::string out;
         for (const auto& id : MUST(store.recent_runs("bot-a", 10))) out += f.name(id) + " ";
         return out;
       },
       "r3 r2 r1 "},
      {"recent_runs: limit 2",
       [&] {
         std::string out;
         for (const auto& id : MUST(store.recent_runs("bot-a", 2))) out += f.name(id) + " ";
         return out;
       },
       "r3 r2 "},
      {"recent_runs: bot-b",
       [&] {
         std::string out;
         for (const auto& id : MUST(store.recent_runs("bot-b", 10))) out += f.name(id) + " ";
         return out;
       },
       "r9 r8 "},
      {"runs_between: from counts, to does not",
       [&] {
         // r1 starts on the first moment and counts; r8 starts at 09:30 and does not. 0.5 + 0.25
         // gives 0.75.
         auto r = MUST(store.runs_between(t("08:00:00"), t("09:30:00")));
         return std::to_string(r.count) + " " + std::to_string(r.cost_usd);
       },
       "2 0.750000"},
      {"runs_between: runs without a cost add nothing",
       [&] {
         // r2 to r9 are eight runs, and four of them have a cost: 0.25 + 2 + 1 + 0.125 = 3.375.
         auto r = MUST(store.runs_between(t("09:00:00"), t("16:00:00")));
         return std::to_string(r.count) + " " + std::to_string(r.cost_usd);
       },
       "8 3.375000"},
      {"runs_between: an empty period",
       [&] {
         auto r = MUST(store.runs_between(t("2024-01-01T00:00:00"), t("2024-02-01T00:00:00")));
         return std::to_string(r.count) + " " + std::to_string(r.cost_usd);
       },
       "0 0.000000"},
      {"runs_finished_since: strictly after, completed only",
       [&] {
         // r1 ended at 08:05 itself and is left out; the failed r5 and the interrupted r7 ended
         // later but were not completed.
         std::string out;
         for (const auto& end : MUST(store.runs_finished_since("bot-a", t("08:05:00")))) out += short_time(end) + " ";
         return out;
       },
       "09:10:00 10:01:00 11:30:00 "},
      {"run_calls: up to and including a time",
       [&] {
         // Unlike the periods elsewhere, the given time is included: q7 at 08:05:00 is returned
         // and q8 at 08:06:00 is not. Failed calls stay in, the connection row does not.
         std::string out;
         for (const auto& c : MUST(store.run_calls(f.id("r1"), t("08:05:00"))))
           out += short_time(c.at) + " " + show(c.tool) + " " + show(c.klass) + " " + show(c.decision) + " " +
                  c.detail + " " + (c.ok ? "ok" : "failed") + "\n";
         return out;
       },
       "08:00:30 mail_search read allow q1 ok\n"
       "08:01:00 mail_send send propose q2 ok\n"
       "08:02:00 calendar_list read allow_logged q3 ok\n"
       "08:03:00 mail_search read allow q4 failed\n"
       "08:05:00 none none allow q7 ok\n"},
      {"tool_calls_between: allowed successful calls with a tool",
       [&] {
         auto counts = MUST(store.tool_calls_between(t("08:00:30"), t("09:00:00")));
         // Sorted by tool, so the expected text does not depend on the order of the counts.
         std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.tool < b.tool; });
         std::string out;
         for (const auto& c : counts) out += c.tool + "=" + std::to_string(c.count) + " ";
         return out;
       },
       "calendar_list=1 mail_search=3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception fails its own case, and the loop goes on with the rest.
    try {
      EXPECT_EQ(c.query(), c.want);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The app's list stops at the 500 newest.
TEST(StoreProposalQueries, ActionsListHoldsAtMost500) {
  ClockedStore s;
  add_bot(s.store, "bot-a");
  // Writes 501 rows, p000 to p500, each created one second after the last. One more than the limit
  // is enough to see that the oldest, p000, is the one dropped.
  exec(s.store,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
       "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) "
       "SELECT printf('p%03d', i), 'bot-a', 'mail_send', 'send', '{}', '{\"title\":\"t\"}', 'h' || i, 'pending', "
       "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1740816000 + i, 'unixepoch') FROM n");
  const std::optional<std::string_view> bots[] = {std::nullopt, "bot-a"};
  for (const auto bot : bots) {
    // Every row is pending and belongs to bot-a, so all four combinations of filters must return
    // the same 500.
    for (const bool all : {false, true}) {
      SCOPED_TRACE(std::string(bot.value_or("everybody")) + (all ? ", all" : ", pending"));
      const auto list = MUST(s.store.actions(bot, all));
      ASSERT_EQ(list.size(), 500u);
      EXPECT_EQ(list.front().id, "p500");
      EXPECT_EQ(list.back().id, "p001");
    }
  }
}

// What waits is counted whole, past the 500 the list holds; only the newest cards are read, and
// proposals that no longer wait never count.
TEST(StoreProposalQueries, WaitingCountsEveryPendingProposal) {
  // No card, a single one, one more than the list's limit, and far more than it.
  for (const int pending : {0, 1, 501, 5000}) {
    SCOPED_TRACE(pending);
    ClockedStore s;
    add_bot(s.store, "bot-a");
    add_bot(s.store, "bot-b");
    // Rows 1 to 20 are settled and the rest pending, shared between the two bots. The settled ones
    // get a creation time 100000 seconds later, past even row 5020, so they would head the titles
    // if the query did not filter by status.
    exec(s.store,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(pending + 20) +
             ") INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) "
             "SELECT printf('p%05d', i), CASE i % 2 WHEN 0 THEN 'bot-a' ELSE 'bot-b' END, 'mail_send', 'send', '{}', "
             "'{\"title\":\"Card ' || i || '\"}', 'h' || i, CASE WHEN i > 20 THEN 'pending' "
             "WHEN i % 3 = 0 THEN 'rejected' WHEN i % 3 = 1 THEN 'done' ELSE 'expired' END, "
             "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1740816000 + CASE WHEN i > 20 THEN i ELSE 100000 + i END, "
             "'unixepoch') FROM n");
    const auto waiting = MUST(orbrand_store::waiting(s.store, 3));
    EXPECT_EQ(waiting.count, pending);
    std::vector<std::string> newest;
    // Counts down from the highest row and stops above row 20. With 501 pending that gives Card
    // 521, 520 and 519; with 1 it gives Card 21 alone, and with 0 nothing.
    for (int i = pending + 20; i > 20 && newest.size() < 3; --i) newest.push_back("Card " + std::to_string(i));
    EXPECT_EQ(waiting.newest_titles, newest);
    // A limit of zero asks for no titles, even when proposals wait.
    EXPECT_EQ(MUST(orbrand_store::waiting(s.store, 0)).newest_titles, std::vector<std::string>{});
  }
}

// The bots at work, in the bot list's order (the most recently active first), archived ones not.
TEST(StoreProposalQueries, RunningBotNamesFollowTheBotList) {
  ClockedStore s;
  add_bot(s.store, "bot-a", "claude", std::nullopt, "running");
  add_bot(s.store, "bot-b", "claude", std::nullopt, "idle");
  add_bot(s.store, "bot-c", "claude", std::nullopt, "running");
  add_bot(s.store, "bot-d", "claude", std::nullopt, "running");
  // The names become A to D, so the result cannot be mistaken for ids. bot-c was active an hour
  // after bot-a and has to come first, against the order of insertion. bot-d is running but
  // archived, and bot-b is idle.
  exec(s.store,
       "UPDATE bots SET name = upper(substr(id, 5)), last_activity_at = CASE id WHEN 'bot-a' THEN "
       "'2025-03-01T08:00:00+00:00' WHEN 'bot-c' THEN '2025-03-01T09:00:00+00:00' END; "
       "UPDATE bots SET archived = 1 WHERE id = 'bot-d'");
  std::vector<std::string> listed;
  for (const auto& bot : MUST(s.store.bots()))
    if (bot.status == orbrand_ipc::BotStatus::Running) listed.push_back(bot.name);
  // Checks the bot list itself against fixed names first. Otherwise the comparison below could
  // pass with both sides wrong in the same way.
  EXPECT_EQ(listed, (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(MUST(orbrand_store::running_bot_names(s.store)), listed);
}

}  // namespace
}  // namespace store_tests
