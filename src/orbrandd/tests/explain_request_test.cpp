// The requests `explain` and `preview_rules` answered by the orbrandd program itself over a store
// seeded beforehand (a manual run with the user's message, a read and a send), the reply lines
// read by python3's json with their member order, `orbrandd why` printing the explanation, and
// every request that names a bot answering for an unknown one.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using Json = nlohmann::ordered_json;
namespace model = tavik_core::model;

struct Seeded {
  std::string bot;
  std::string action;
};

Seeded seed(const fs::path& database) {
  auto store = MUST(orbrand_store::Store::open(database));
  Seeded s;
  s.bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Inbox", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  MUST(store.append_item(s.bot, model::User{.text = "Answer Kari's question"}));
  const auto run = MUST(store.start_run(MUST(store.bot(s.bot)), "manual"));
  MUST(store.append_item(s.bot, model::ToolUse{"t1", "mcp__orbrand__testpost_read_message",
                                               MUST(base::json::Value::parse(R"({"id":"m1"})")), std::nullopt}));
  MUST(store.append_item(s.bot, model::ToolResult{"t1", "Can you come on Friday?", false}));
  MUST(store.audit({.kind = "tool_call", .bot_id = s.bot, .run_id = run, .tool = "testpost_read_message",
                    .klass = "read", .decision = "allow", .detail = "read m1", .ok = true}));
  MUST(store.append_item(s.bot, model::Assistant{"I will propose an answer.", std::nullopt}));
  MUST(store.append_item(s.bot, model::ToolUse{"t2", "mcp__orbrand__testpost_send",
                                               MUST(base::json::Value::parse(R"({"to":"kari@example.no"})")),
                                               std::nullopt}));
  MUST(store.audit({.kind = "tool_call", .bot_id = s.bot, .run_id = run, .tool = "testpost_send",
                    .klass = "send", .decision = "propose", .detail = "proposed", .ok = true}));
  orbrand_store::NewAction a;
  a.bot = s.bot;
  a.run = run;
  a.tool = "testpost_send";
  a.proposal.title = "Answer Kari";
  a.proposal.recipients = {"kari@example.no"};
  a.payload = MUST(base::json::Value::parse(R"({"to":"kari@example.no"})"));
  a.content_hash = "answer";
  a.klass = orbrand_policy::ActionClass::Send;
  s.action = MUST(store.propose(a)).action.id;
  MUST(store.append_item(s.bot, model::ToolResult{"t2", "Waiting for the user.", false}));
  return s;
}

// What python3's json finds in a reply line: the members of the explanation in order, and the
// values the test looks at.
constexpr std::string_view reader = R"py(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise SystemExit("a member given twice")
    return dict(items, _order=keys)
reply = json.loads(sys.stdin.read(), object_pairs_hook=pairs)
result = reply["result"]
data = result["data"]
print(result["type"])
print(",".join(data["_order"]))
print(data["trigger"]["kind"], json.dumps(data["asked"]), json.dumps([s["tool"] for s in data["steps"]]))
print(",".join(data["steps"][0]["_order"]))
print(json.dumps(data["said"]), data["decision"], data["reason"]["kind"], data["decided_then"], data["audit_intact"])
)py";

// A client of the served daemon past its hello, asking one request at a time: the reply's line,
// events before it passed over.
class Asking {
 public:
  explicit Asking(const Child& daemon) : daemon_(daemon), client_(run_folder() / "orbrandd.sock") {
    EXPECT_TRUE(client_.send(hello_request));
    EXPECT_TRUE(client_.read_line());
  }
  std::string ask(std::string method, Json params) {
    const Json request = {{"id", ++id_}, {"method", std::move(method)}, {"params", std::move(params)}};
    EXPECT_TRUE(client_.send(request.dump() + "\n"));
    for (;;) {
      const auto line = client_.read_line(std::chrono::seconds(120));
      EXPECT_TRUE(line) << daemon_.err();
      if (!line) return "{}";
      if (!line->starts_with(R"({"kind":"event")")) return *line;
    }
  }

 private:
  const Child& daemon_;
  Client client_;
  int id_ = 1;
};

TEST(ExplainRequest, TheDaemonExplainsAProposalAndPreviewsRules) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const Seeded s = seed(home.path() / "orbrand.db");

  Child daemon(served_daemon("47998", {{"TZ", "UTC"}}));
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  Asking asking(daemon);
  auto ask = [&](std::string method, Json params) { return asking.ask(std::move(method), std::move(params)); };

  const auto explained = testing_support::python(std::string(reader), {}, ask("explain", {{"action", s.action}}));
  ASSERT_EQ(explained.exit_code, 0) << explained.err;
  EXPECT_EQ(explained.out,
            "explanation\n"
            "action,trigger,asked,steps,said,decision,reason,decided_then,audit_intact\n"
            "message [\"Answer Kari's question\"] [\"testpost_read_message\", \"testpost_send\"]\n"
            "at,tool,class,decision,detail,ok\n"
            "[\"I will propose an answer.\"] propose default None True\n");

  const Json unknown = Json::parse(ask("explain", {{"action", "nope"}}));
  EXPECT_EQ(unknown.value("error", ""), "no proposal nope");

  const Json preview = Json::parse(ask("preview_rules", {{"bot", s.bot}, {"policy", {{"rules", Json::array()}}}}));
  ASSERT_TRUE(preview.contains("result")) << preview.dump();
  EXPECT_EQ(preview["result"]["type"], "rule_preview");
  EXPECT_EQ(preview["result"]["data"]["days"], 30);
  const Json no_bot = Json::parse(ask("preview_rules", {{"bot", "nope"}, {"policy", {{"rules", Json::array()}}}}));
  EXPECT_EQ(no_bot.value("error", ""), "no bot nope");

  const auto why = testing_support::run({daemon_program(), "why", s.action}, {}, {"TZ=UTC"});
  EXPECT_EQ(why.exit_code, 0) << why.err;
  for (const std::string part :
       {"Started by your message.", "Answer Kari's question", "testpost_read_message  read m1", "testpost_send",
        "I will propose an answer.", "The audit log checks out."}) {
    EXPECT_NE(why.out.find(part), std::string::npos) << part << "\n" << why.out;
  }

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), std::optional<int>(0)) << daemon.err();
}


fs::path seven_reasons() { return testing_support::source_dir() / "src/orbrandd/tests/seven_reasons.py"; }

// A tool that asks every time is explained as asked, whatever the rules would give; a tool
// without that keeps the rules' own words. Its explanation and its signed audit record keep the
// rules' own reason and say that the tool always asks in a member of their own, so a reader that
// knows only the seven reasons and skips what it does not know reads both.
TEST(ExplainRequest, ToolsThatAlwaysAskAreExplainedAsAsked) {
  REQUIRE_PYTHON_MODULE("nacl");
  testing_support::TempHome home;
  struct Row {
    const char* tool;
    orbrand_policy::ActionClass klass;
    std::string_view rules;  // the line `why` prints about the decision
    std::string_view read;   // what the seven-reason reader reads in its explanation
  };
  const std::string_view always = "Under the bot's rules it asks first: the tool always asks, whatever the rules say.";
  const Row rows[] = {
      {"instructions_propose", orbrand_policy::ActionClass::Internal, always, "propose default True"},
      {"skills_propose", orbrand_policy::ActionClass::Internal, always, "propose default True"},
      {"social_post", orbrand_policy::ActionClass::Send, always, "propose class_rule True"},
      {"workspace_who_broke_it", orbrand_policy::ActionClass::Internal, always, "propose default True"},
      {"testpost_archive", orbrand_policy::ActionClass::Internal,
       "Under the bot's rules it goes without asking, logged: no rule, so the default.", "allow_logged default False"},
      {"testpost_send", orbrand_policy::ActionClass::Send, "Under the bot's rules it goes without asking: a rule for the class.",
       "allow class_rule False"},
  };
  std::vector<std::string> actions;
  {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    const auto bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Inbox", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt}));
    orbrand_ipc::BotPatch patch;
    patch.policy = orbrand_policy::Policy{{{orbrand_policy::ActionClass::Send, std::nullopt, orbrand_policy::Decision::Allow}}};
    (void)MUST(store.update_bot(bot.id, patch));
    const auto run = MUST(store.start_run(MUST(store.bot(bot.id)), "manual"));
    for (const auto& row : rows) {
      MUST(store.audit({.kind = "tool_call", .bot_id = bot.id, .run_id = run, .tool = row.tool,
                        .klass = std::string(orbrand_policy::wire_name(row.klass)), .decision = "propose",
                        .detail = "proposed", .ok = true}));
      orbrand_store::NewAction a;
      a.bot = bot.id;
      a.run = run;
      a.tool = row.tool;
      a.proposal.title = row.tool;
      a.payload = MUST(base::json::Value::parse("{}"));
      a.content_hash = row.tool;
      a.klass = row.klass;
      actions.push_back(MUST(store.propose(a)).action.id);
    }
  }
  const fs::path folders = home.path() / "folders";
  Child daemon(served_daemon("0", {{"TZ", "UTC"}, {"ORBRAND_FOLDERS", folders.string()}}));
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].tool);
    const auto why = testing_support::run({daemon_program(), "why", actions[i]}, {}, {"TZ=UTC"});
    EXPECT_EQ(why.exit_code, 0) << why.err;
    EXPECT_NE(why.out.find("\n" + std::string(rows[i].rules) + "\n"), std::string::npos) << why.out;
    // Asked then as now: nothing has changed since.
    const bool asks = rows[i].rules == always;
    EXPECT_EQ(why.out.find("the rules have changed since") == std::string::npos, asks) << why.out;
  }

  Asking asking(daemon);
  auto ask = [&](std::string method, Json params) { return asking.ask(std::move(method), std::move(params)); };
  std::string explained, wanted;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    explained += ask("explain", {{"action", actions[i]}}) + "\n";
    wanted += std::string(rows[i].read) + "\n";
  }
  const auto read = testing_support::run({"/usr/bin/python3", seven_reasons().string(), "explain"}, explained);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, wanted);

  // The signed record of the decided proposal: read by the same reader, checked by verify-proof.
  const auto rejected = testing_support::run({daemon_program(), "reject", actions[0]});
  ASSERT_EQ(rejected.exit_code, 0) << rejected.err;
  const Json proof = Json::parse(ask("proof", {{"action", actions[0]}}));
  ASSERT_TRUE(proof.contains("result")) << proof.dump();
  const std::string record = proof["result"]["data"]["json"];
  const auto record_read = testing_support::run({"/usr/bin/python3", seven_reasons().string(), "record", record});
  EXPECT_EQ(record_read.exit_code, 0) << record_read.err;
  EXPECT_EQ(record_read.out, "propose default True\n");
  const auto verified = testing_support::run({daemon_program(), "verify-proof", record}, {}, {"ORBRAND_VAULT=memory"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("The signature checks out")) << verified.out;

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), std::optional<int>(0)) << daemon.err();
}

// A record written before, whose reason for a tool that always asks was a kind of its own, still
// checks out with this build; a reader that knows only the seven reasons refuses it, which is why
// no record is written so any more.
TEST(ExplainRequest, ARecordWithTheAlwaysAsksKindStillChecksOut) {
  REQUIRE_PYTHON_MODULE("nacl");
  testing_support::TempHome home;
  const fs::path record = testing_support::source_dir() / "src/orbrandd/tests/fixtures/always_asks_record.json";
  const auto verified = testing_support::run({daemon_program(), "verify-proof", record.string()}, {},
                                             {"ORBRAND_VAULT=memory", "TZ=UTC"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("The signature checks out")) << verified.out;
  EXPECT_NE(verified.out.find("1 proposal(s); the hashes of all "), std::string::npos) << verified.out;
  const auto read = testing_support::run({"/usr/bin/python3", seven_reasons().string(), "record", record.string()});
  EXPECT_EQ(read.exit_code, 1) << read.err;
  EXPECT_TRUE(read.out.starts_with("refused: unknown variant `always_asks`")) << read.out;
}

// The requests that act on a bot, checking and disconnecting it among them, answer an unknown
// one with "no bot {id}", never with the store's own text; the lists of a bot are empty for it,
// and interrupt, which stops nothing then, answers ok, so a refresh that races a deletion shows
// no error.
TEST(BotRequests, AnUnknownBotIsNamedOrHasNothing) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  (void)seed(home.path() / "orbrand.db");
  Child daemon(served_daemon("0", {{"TZ", "UTC"}}));
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();
  Asking asking(daemon);

  const Json nobody = "nope";
  const Json patch = {{"name", nullptr},          {"role", nullptr},  {"instructions", nullptr},
                      {"policy", nullptr},        {"browser_domains", nullptr}, {"agent", nullptr},
                      {"delegates", nullptr},     {"rehearsal", nullptr}, {"confidential", nullptr},
                      {"redact_ids", nullptr}};
  const std::pair<std::string, Json> requests[] = {
      {"rule_suggestions", {{"bot", nobody}}},
      {"decide_rule_suggestion", {{"bot", nobody}, {"key", "send:example.no"}, {"accept", true}}},
      {"create_routine",
       {{"bot", nobody},
        {"name", "Morning mail"},
        {"prompt", "Answer what came in overnight"},
        {"schedule", {{"kind", "daily"}, {"time", "08:00"}, {"tz", "Europe/Oslo"}}},
        {"condition", nullptr}}},
      {"update_bot", {{"id", nobody}, {"patch", patch}}},
      {"send", {{"bot", nobody}, {"text", "hello"}}},
      {"retry", {{"bot", nobody}}},
      {"delete_bot", {{"bot", nobody}}},
      {"actions", {{"bot", nobody}, {"all", true}}},
      {"save_memory", {{"bot", nobody}, {"id", nullptr}, {"text", "Kari is the accountant."}}},
      {"proof", {{"action", nullptr}, {"bot", nobody}, {"from", "2026-01-01T00:00:00Z"}, {"to", nullptr}}},
      {"shadow_report", {{"bot", nobody}}},
      {"shadow_adjust", {{"bot", nobody}}},
      {"connect", {{"bot", nobody}, {"connector", "gmail"}}},
      {"connect_token", {{"bot", nobody}, {"connector", "github"}, {"token", "ghp_secret"}}},
      {"preview_rules", {{"bot", nobody}, {"policy", {{"rules", Json::array()}}}}},
      {"decide_learned", {{"bot", nobody}, {"seq", -3}, {"keep", true}}},
      {"export_bot", {{"bot", nobody}}},
      {"browser", {{"bot", nobody}, {"command", {{"do", "key"}, {"key", "Enter"}, {"text", nullptr}, {"modifiers", 0}}}}},
      {"disconnect", {{"bot", nobody}, {"connector", "github"}}},
      {"check", {{"bot", nobody}}},
  };
  auto ask = [&](const std::string& method, const Json& params) { return Json::parse(asking.ask(method, params)); };
  for (const auto& [method, params] : requests) {
    SCOPED_TRACE(method);
    const Json reply = ask(method, params);
    EXPECT_EQ(reply.value("error", ""), "no bot nope") << reply.dump();
  }
  struct Answered {
    std::string method;
    Json params;
    Json result;
  };
  const auto empty = [](const char* type) { return Json{{"type", type}, {"data", Json::array()}}; };
  const Json ok = {{"type", "ok"}};
  const Answered answered[] = {
      {"items", {{"bot", nobody}, {"before", nullptr}, {"limit", 50}}, empty("items")},
      {"routines", {{"bot", nobody}}, empty("routines")},
      {"memories", {{"bot", nobody}}, empty("memories")},
      {"skills", {{"bot", nobody}}, empty("skills")},
      {"interrupt", {{"bot", nobody}}, ok},
      {"connections", {{"bot", nobody}}, empty("connections")},
  };
  for (const auto& row : answered) {
    SCOPED_TRACE(row.method);
    const Json reply = ask(row.method, row.params);
    EXPECT_EQ(reply.value("result", Json()), row.result) << reply.dump();
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
  }
  // The command line says the same.
  const auto remembered = testing_support::run({daemon_program(), "remember", "nope", "text"});
  EXPECT_EQ(remembered.exit_code, 1);
  EXPECT_EQ(remembered.err, "Error: no bot nope\n") << remembered.out;

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), std::optional<int>(0)) << daemon.err();
}

}  // namespace
