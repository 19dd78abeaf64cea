// The requests `explain` and `preview_rules` answered by the orbrandd program itself over a store
// seeded beforehand (a manual run with the user's message, a read and a send), the reply lines
// read by python3's json with their member order, and `orbrandd why` printing the explanation.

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

TEST(ExplainRequest, TheDaemonExplainsAProposalAndPreviewsRules) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const Seeded s = seed(home.path() / "orbrand.db");

  Child daemon(served_daemon("47998", {{"TZ", "UTC"}}));
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  Client client(run_folder() / "orbrandd.sock");
  ASSERT_TRUE(client.send(hello_request));
  ASSERT_TRUE(client.read_line());
  int id = 1;
  auto ask = [&](std::string method, Json params) {
    Json request = {{"id", ++id}, {"method", std::move(method)}, {"params", std::move(params)}};
    EXPECT_TRUE(client.send(request.dump() + "\n"));
    const auto line = client.read_line(std::chrono::seconds(60));
    EXPECT_TRUE(line) << daemon.err();
    return line.value_or("{}");
  };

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

}  // namespace
