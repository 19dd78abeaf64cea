// A daemon stopped between any two commits of a call, a decision or a carrying out: whatever
// reached the file, every change in it has its audit entry, none has two, no entry tells of a
// change that is not there, and the chain is whole. A stop is made by refusing every commit of the
// store's connection from the k-th on, which leaves the file exactly as a kill just before that
// commit would; k runs over every commit the step makes.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "call_support.hpp"
#include "orbrand_gateway/texts.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace {

using namespace gateway_test;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;
using orbrand_policy::ActionClass;

orbrand_gateway::Connectors stop_connectors() {
  return {connector(R"({"id":"mail","tools":[
        {"name":"mail_send","class":"send","recipients":["ann@example.com"],"describe":{"title":"Mail to Ann"},
         "execute":{"kind":"text","text":"sent"}},
        {"name":"mail_broken","class":"send","describe":{"title":"Broken mail"},
         "execute":{"kind":"error","message":"the server is down"}},
        {"name":"mail_draft","class":"draft","describe":{"title":"A draft"},
         "answer":{"kind":"text","text":"drafted"}}]})")};
}

// Refuses every commit of the store's connection from the `cut`-th one on, counted from its
// making; with no cut, only counts them.
class CutCommits {
 public:
  CutCommits(orbrand_store::SharedStore& store, std::optional<int> cut)
      : db_(orbrand_store::detail::StoreAccess::connection(*store.lock())), cut_(cut) {
    sqlite3_commit_hook(db_, &CutCommits::on_commit, this);
  }
  ~CutCommits() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  CutCommits(const CutCommits&) = delete;
  CutCommits& operator=(const CutCommits&) = delete;

  int asked() const { return asked_; }

 private:
  static int on_commit(void* self) {
    auto& me = *static_cast<CutCommits*>(self);
    ++me.asked_;
    return me.cut_ && me.asked_ >= *me.cut_ ? 1 : 0;
  }

  sqlite3* db_;
  std::optional<int> cut_;
  int asked_ = 0;
};

// What the file says, as a list of faults: each proposal's entries against its state, each call
// of the ledger against its entry, and the chain.
std::string entry_faults(const std::filesystem::path& file) {
  auto store = MUST(orbrand_store::Store::open_readonly(file));
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  namespace sql = orbrand_store::sql;
  std::string out;
  if (auto whole = store.verify_audit(); !whole.ok()) out += whole.error().to_string() + "\n";

  struct Entries {
    std::map<std::string, int> count;  // "decision:approved", "execution", ...
  };
  std::map<std::string, Entries> of;  // by short id
  const auto entries = MUST(sql::query_rows(
      db, "SELECT kind, COALESCE(decision, ''), detail FROM audit_log WHERE kind IN ('decision', 'execution')",
      [](const sql::Row& row) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                        TRY(row.get<std::string>(2))};
      }));
  for (const auto& entry : entries) {
    // The short id follows the decision's words, or begins an execution's detail.
    const std::string& detail = entry[2];
    std::string id = detail.substr(0, detail.find(':'));
    for (const std::string_view words : {"approved ", "rejected ", "undid ", "set aside unanswered "})
      if (entry[0] == "decision" && detail.starts_with(words)) id = detail.substr(words.size(), 6);
    ++of[id].count[entry[0] == "execution" ? "execution" : "decision:" + entry[1]];
  }
  const auto actions = MUST(sql::query_rows(
      db, "SELECT id, status, COALESCE(result, ''), COALESCE(decided_via, '') FROM actions",
      [](const sql::Row& row) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                        TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3))};
      }));
  for (const auto& action : actions) {
    const std::string& status = action[1];
    const bool undone = status == "rejected" && action[2] == "Taken back before it went.";
    std::map<std::string, int> want;
    // What a rule lets go has the entry of its call, not one of a decision.
    const bool approved = status == "scheduled" || status == "executing" || status == "done" ||
                          status == "failed" || status == "uncertain" || undone;
    if (approved && action[3] != "rule") want["decision:approved"] = 1;
    if (status == "rejected") want[undone ? "decision:undo" : "decision:rejected"] = 1;
    if (status == "expired") want["decision:expired"] = 1;
    if (status == "done" || status == "failed") want["execution"] = 1;
    const std::string id = orbrand_gateway::short_id(action[0]);
    auto& got = of[id].count;
    if (got != want) {
      out += "proposal " + id + " " + status + ":";
      for (const auto& [kind, n] : got) out += " " + kind + "×" + std::to_string(n);
      out += "\n";
    }
    of.erase(id);
  }
  for (const auto& [id, left] : of) out += "entries of no proposal " + id + "\n";

  // A call that ended (its step no longer started) has its one entry; one cut short has none.
  const auto calls = MUST(sql::query_value<std::int64_t>(
      db, "SELECT COUNT(*) FROM audit_log WHERE kind = 'tool_call' AND detail NOT LIKE 'repeated call%'"));
  const auto ended = MUST(sql::query_value<std::int64_t>(db, "SELECT COUNT(*) FROM run_steps WHERE status <> 'started'"));
  if (calls.value_or(0) != ended.value_or(0))
    out += std::to_string(calls.value_or(0)) + " call entries, " + std::to_string(ended.value_or(0)) + " calls ended\n";
  // Every proposal here came from a call of its tool, whose entry tells of it.
  const auto unlogged = MUST(sql::query_rows(
      db,
      "SELECT tool || ': ' || COUNT(*) || ' proposals' FROM actions a GROUP BY bot_id, tool HAVING COUNT(*) > "
      "(SELECT COUNT(*) FROM audit_log l WHERE l.kind = 'tool_call' AND l.ok AND l.bot_id = a.bot_id "
      "AND l.tool = a.tool)",
      [](const sql::Row& row) { return row.get<std::string>(0); }));
  for (const auto& line : unlogged) out += line + " without their calls' entries\n";
  return out;
}

// One step through the gateway on a world made for it: `make` prepares the world (uncut), `step`
// is what is cut.
struct CutScript {
  std::string name;
  bool window = true;
  orbrand_policy::Policy policy{};
  bool rehearsal = false;
  std::function<void(CallWorld&, const std::string& bot, std::vector<std::string>& ids)> make;
  std::function<void(CallWorld&, const std::string& bot, const std::vector<std::string>& ids)> step;
};

// A call of the bot's agent in its run.
void agent_call(CallWorld& w, const std::string& bot, const std::string& tool, std::string_view args) {
  (void)w.core->call(bot, tool, json(args));
}

std::string waiting_proposal(CallWorld& w, const std::string& bot, std::string_view args) {
  agent_call(w, bot, "mail_send", args);
  for (const auto& action : w.actions(bot))
    if (action.status == ActionStatus::Pending) return action.id;
  return "";
}

void approve_in_app(CallWorld& w, const std::string& id) {
  (void)w.core->decide(id, true, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt);
}

TEST(Stops, ACutAtAnyCommitLeavesEveryChangeWithItsOneEntry) {
  orbrand_policy::Policy lets_send;
  lets_send.rules.push_back({.klass = ActionClass::Send, .decision = orbrand_policy::Decision::Allow});
  const std::vector<CutScript> scripts = {
      {.name = "a call proposed", .step = [](auto& w, auto& bot, auto&) { agent_call(w, bot, "mail_send", "{}"); }},
      {.name = "a call a rule lets go, into the undo window",
       .policy = lets_send,
       .step = [](auto& w, auto& bot, auto&) { agent_call(w, bot, "mail_send", "{}"); }},
      {.name = "a call a rule lets go without a window",
       .window = false,
       .policy = lets_send,
       .step = [](auto& w, auto& bot, auto&) { agent_call(w, bot, "mail_send", "{}"); }},
      {.name = "a rehearsed call",
       .rehearsal = true,
       .step = [](auto& w, auto& bot, auto&) { agent_call(w, bot, "mail_send", "{}"); }},
      {.name = "a draft made at once", .step = [](auto& w, auto& bot, auto&) { agent_call(w, bot, "mail_draft", "{}"); }},
      {.name = "a rejection",
       .make = [](auto& w, auto& bot, auto& ids) { ids.push_back(waiting_proposal(w, bot, "{}")); },
       .step = [](auto& w, auto&, auto& ids) {
         (void)w.core->decide(ids[0], false, std::nullopt, std::nullopt, DecidedVia::App, std::nullopt);
       }},
      {.name = "an approval into the undo window",
       .make = [](auto& w, auto& bot, auto& ids) { ids.push_back(waiting_proposal(w, bot, "{}")); },
       .step = [](auto& w, auto&, auto& ids) { approve_in_app(w, ids[0]); }},
      {.name = "an approval carried out at once",
       .window = false,
       .make = [](auto& w, auto& bot, auto& ids) { ids.push_back(waiting_proposal(w, bot, "{}")); },
       .step = [](auto& w, auto&, auto& ids) { approve_in_app(w, ids[0]); }},
      {.name = "an approval whose carrying out fails",
       .window = false,
       .make =
           [](auto& w, auto& bot, auto& ids) {
             agent_call(w, bot, "mail_broken", "{}");
             ids.push_back(w.actions(bot).at(0).id);
           },
       .step = [](auto& w, auto&, auto& ids) { approve_in_app(w, ids[0]); }},
      {.name = "an edited approval",
       .window = false,
       .make = [](auto& w, auto& bot, auto& ids) { ids.push_back(waiting_proposal(w, bot, "{}")); },
       .step =
           [](auto& w, auto&, auto& ids) {
             (void)w.core->decide(ids[0], true, json(R"({"to":"bo@example.com"})"), std::nullopt, DecidedVia::App,
                                  std::nullopt);
           }},
      {.name = "a scheduled proposal carried out at its time",
       .make =
           [](auto& w, auto& bot, auto& ids) {
             ids.push_back(waiting_proposal(w, bot, "{}"));
             approve_in_app(w, ids[0]);
             w.clock->fetch_add(30);
           },
       .step = [](auto& w, auto&, auto& ids) { (void)w.core->execute_scheduled(ids[0]); }},
      {.name = "an undo",
       .make =
           [](auto& w, auto& bot, auto& ids) {
             ids.push_back(waiting_proposal(w, bot, "{}"));
             approve_in_app(w, ids[0]);
           },
       .step = [](auto& w, auto&, auto& ids) { (void)w.core->undo(ids[0]); }},
      {.name = "an expiry",
       .make = [](auto& w, auto& bot, auto& ids) { ids.push_back(waiting_proposal(w, bot, "{}")); },
       .step = [](auto& w, auto&, auto& ids) { (void)w.core->expire(ids[0]); }},
      {.name = "an expiry of a batch",
       .make =
           [](auto& w, auto& bot, auto& ids) {
             for (const char* args : {R"({"n":1})", R"({"n":2})", R"({"n":3})"})
               ids.push_back(waiting_proposal(w, bot, args));
           },
       .step = [](auto& w, auto&, auto& ids) { (void)w.core->expire_all(ids, [](auto) {}); }},
  };
  int rounds = 0;
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    // The commits the step makes when nothing stops it, then a cut at each of them and after the last.
    int commits = 0;
    for (int cut = 0; cut <= commits + 1; ++cut) {
      SCOPED_TRACE("cut at commit " + std::to_string(cut));
      testing_support::ScopedEnv window("ORBRAND_UNDO_SECONDS", script.window ? "30" : "0");
      CallWorld world(stop_connectors());
      const std::string bot = world.bot({.run = "run-1", .policy = script.policy, .rehearsal = script.rehearsal});
      std::vector<std::string> ids;
      if (script.make) script.make(world, bot, ids);
      {
        CutCommits counted(*world.store, cut == 0 ? std::nullopt : std::optional<int>(cut));
        script.step(world, bot, ids);
        if (cut == 0) commits = counted.asked();
      }
      if (cut == 0) ASSERT_GT(commits, 0);
      ++rounds;
      EXPECT_EQ(entry_faults(world.db()), "");
    }
  }
  RecordProperty("rounds", rounds);
}

}  // namespace
