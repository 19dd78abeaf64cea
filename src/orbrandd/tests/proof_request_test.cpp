// The `proof` request answered by the orbrandd program itself, serving a temporary home with the
// memory vault over a store seeded beforehand: the replies, the two files with python3-nacl and
// pdftotext as their readers, and the notice left in the bot's thread.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/version.hpp"
#include "serve_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using Json = nlohmann::ordered_json;

// Prepares a store with one pending and one rejected proposal, then has a daemon process serve
// that same file and asks it for audit records over its socket. Refused requests come first, then
// a record for a period and one for a single proposal, each read back with outside programs. The
// store is used by one side at a time: seeding ends before the daemon starts, and the notices are
// read only after it has exited.
struct Seeded {
  std::string bot;
  std::string pending;
  std::string decided;
};

Seeded seed(const fs::path& database) {
  auto store = MUST(orbrand_store::Store::open(database));
  Seeded s;
  s.bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Inbox", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  // The title doubles as the content hash, so the two proposals differ in both.
  auto make = [&](const std::string& title, const std::optional<std::string>& run) {
    orbrand_store::NewAction a;
    a.bot = s.bot;
    a.run = run;
    a.tool = "testpost_send";
    a.proposal.title = title;
    a.content_hash = title;
    a.klass = orbrand_policy::ActionClass::Send;
    return MUST(store.propose(a)).action;
  };
  s.pending = make("Still waiting", std::nullopt).id;
  // The decided one was made in a run the user started, after reading a mail.
  MUST(store.append_item(s.bot, tavik_core::model::User{.text = "Answer Kari"}));
  // The run id ties the audit row and the proposal below together; the record later reports this
  // run's trigger as "message".
  const auto run = MUST(store.start_run(MUST(store.bot(s.bot)), "manual"));
  // The id "t1" joins this call to its result. The name has a prefix here but not in the audit
  // row, and the record is expected to show the short form for both.
  MUST(store.append_item(s.bot, tavik_core::model::ToolUse{"t1", "mcp__orbrand__testpost_read_message",
                                                           MUST(base::json::Value::parse(R"({"id":"m1"})")),
                                                           std::nullopt}));
  MUST(store.append_item(s.bot, tavik_core::model::ToolResult{"t1", "Can you come?", false}));
  MUST(store.audit({.kind = "tool_call", .bot_id = s.bot, .run_id = run, .tool = "testpost_read_message",
                    .klass = "read", .decision = "allow", .detail = "read m1", .ok = true}));
  // Proposed after the read, so that the read counts as a step leading to it. Rejecting it is
  // enough to make it decided.
  const auto decided = make("Answer Kari", run);
  (void)MUST(store.reject(decided.id, orbrand_ipc::DecidedVia::App, std::nullopt));
  s.decided = decided.id;
  return s;
}

TEST(ProofRequest, TheDaemonWritesTheRecordAndTellsTheThread) {
  REQUIRE_PYTHON_MODULE("nacl");
  REQUIRE_PROGRAM("/usr/bin/pdftotext");
  testing_support::TempHome home;
  const fs::path folders = home.path() / "folders";
  const Seeded s = seed(home.path() / "orbrand.db");

  // The folder setting keeps the written files inside the temporary home, and the time zone
  // decides which days appear in their names.
  Child daemon(served_daemon("47999", {{"ORBRAND_FOLDERS", folders.string()}, {"TZ", "Europe/Oslo"}}));
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  Client client(run_folder() / "orbrandd.sock");
  // The reply to the greeting is read off here, so that the next line read belongs to the first
  // request.
  ASSERT_TRUE(client.send(hello_request));
  ASSERT_TRUE(client.read_line());
  int id = 1;
  // Sends one request and takes the next line as its answer. With no line it returns null, which
  // contains no "result", so the assertions further down stop the test.
  auto ask = [&](Json params) {
    Json request = {{"id", ++id}, {"method", "proof"}, {"params", std::move(params)}};
    EXPECT_TRUE(client.send(request.dump() + "\n"));
    const auto line = client.read_line(std::chrono::seconds(120));
    EXPECT_TRUE(line) << daemon.err();
    return line ? Json::parse(*line) : Json();
  };

  struct Refused {
    std::string name;
    Json params;
    std::string error;
  };
  const std::vector<Refused> refusals = {
      {"neither proposal nor start", Json::object(), "an audit record of what: a proposal, or from when"},
      {"a pending proposal", {{"action", s.pending}},
       "That proposal has not been decided yet: an audit record is of what was decided."},
      {"an unknown proposal", {{"action", "nope"}}, "no proposal nope"},
      {"an unknown bot", {{"bot", "nope"}, {"from", "2026-01-01T00:00:00Z"}}, "no bot nope"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    const Json reply = ask(row.params);
    EXPECT_EQ(reply.value("error", ""), row.error) << reply.dump();
  }
  // No refusal may leave a file, and the one read below must therefore come from the next request.
  EXPECT_FALSE(fs::exists(folders / "Audit records" / "Audit record Inbox 2026-01-01\u20132026-01-31.json"));

  // In Oslo winter time, 23:00 UTC on 31 December is midnight on 1 January, so the file name
  // starts at 2026-01-01; in UTC it would start a day earlier.
  const Json reply = ask({{"bot", s.bot}, {"from", "2025-12-31T23:00:00Z"}, {"to", "2026-01-31T12:00:00Z"}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["type"], "proof");
  const fs::path records = folders / "Audit records";
  const fs::path pdf = records / "Audit record Inbox 2026-01-01\u20132026-01-31.pdf";
  const fs::path json = records / "Audit record Inbox 2026-01-01\u20132026-01-31.json";
  EXPECT_EQ(reply["result"]["data"], Json({{"pdf", pdf.string()}, {"json", json.string()}}));

  const auto nacl = testing_support::run(
      {"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-engine/tests/proof_nacl.py").string(),
       json.string(), "orbrand", "scope.kind", "scope.bot", "actions", "audit_intact"});
  EXPECT_EQ(nacl.exit_code, 0) << nacl.err;
  // The values are printed in the order the fields were asked for. The action list is empty
  // because the seeded rejection is made while the test runs, not in the January asked for.
  EXPECT_EQ(nacl.out, std::string(orbrandd::VERSION) + " period " + s.bot + " [] True\n");
  const auto text = testing_support::run({"/usr/bin/pdftotext", pdf.string(), "-"});
  EXPECT_NE(text.out.find("Nothing was decided in this period."), std::string::npos) << text.out;

  // A decided proposal's record holds its explanation and the calls the bot made before it.
  const Json one = ask({{"action", s.decided}});
  ASSERT_TRUE(one.contains("result")) << one.dump();
  const fs::path one_json = one["result"]["data"]["json"].get<std::string>();
  // Numbers in a field path pick list entries, so "actions.0.steps.0.tool" is the first step of
  // the first action. The decision reads "propose" although the proposal was rejected.
  const auto quoted = testing_support::run(
      {"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-engine/tests/proof_nacl.py").string(),
       one_json.string(), "scope.kind", "actions.0.trigger.kind", "actions.0.asked", "actions.0.steps.0.tool",
       "actions.0.sources.0.tool", "actions.0.sources.0.ok", "actions.0.decision", "audit_intact"});
  EXPECT_EQ(quoted.exit_code, 0) << quoted.err;
  EXPECT_EQ(quoted.out, "action message ['Answer Kari'] testpost_read_message testpost_read_message True propose True\n");

  // The clean exit is awaited before the store is opened again, so the notices are read once the
  // daemon has finished with it.
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait_exit(), std::optional<int>(0)) << daemon.err();

  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  std::vector<std::string> notices;
  for (const auto& item : MUST(store.items(s.bot, std::nullopt, 50)))
    if (auto* n = std::get_if<tavik_core::model::Notice>(&item.content)) notices.push_back(n->text);
  // Exactly two notices, in the order of the accepted requests; the four refusals leave none in
  // the thread.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "🧾 Audit record saved: " + pdf.string() + ", with the signed " + json.filename().string() +
                             " beside it.",
                         "🧾 Audit record saved: " + one["result"]["data"]["pdf"].get<std::string>() +
                             ", with the signed " + one_json.filename().string() + " beside it."}));
}

}  // namespace
