// The Agent Client Protocol session against agents: a scripted one on the reference SDK (which
// checks every frame we send, answering -32602 when one does not fit), and a raw scripted one for
// what the SDK will not send. Every frame the client wrote is also checked against the protocol's
// JSON schema shipped with the SDK.

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "acp_helpers.hpp"
#include "acp_run.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/acp.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace acp_test;
using acp_test::AgentRun;
using acp_test::fixtures;
using namespace std::chrono_literals;
using tavik_provider::McpServer;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::ProviderKind;
using tavik_provider::SessionConfig;
namespace acp = tavik_provider::acp;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// ---- the scripted agent on the SDK ----

struct Scenario {
  // Becomes part of the gtest name, so it must be unique and use only letters and digits.
  std::string name;      // the test's name
  std::string scenario;  // the agent script's
  // Runs before the agent starts, so it can also put files in the working folder. Null when the
  // default configuration will do.
  std::function<void(SessionConfig&, AgentRun&)> configure;
  // Runs once the start has succeeded, though the session itself may not exist yet.
  std::function<void(AgentRun&)> run;
};

// gtest prints a parameter with this; without it a failure would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

const tavik_provider::events::Prompt hello{"hello", {}};

bool is_permission(const ProviderEvent& e) { return std::holds_alternative<ProviderEvent::Permission>(e.variant()); }

// The four kinds of MCP entry: HTTP with a token, stdio, HTTP with a stdio fallback, HTTP alone.
std::vector<McpServer> four_servers() {
  // The order matters, because the expected mcpServers lists are compared as text. Only "files"
  // and "bridged" carry a command line, so only these two can reach an agent that takes no HTTP
  // servers.
  return {
      McpServer{"orbrand", "http://127.0.0.1:9/mcp", "gw-token", {}, {}, std::nullopt, std::nullopt},
      McpServer{"files", "", "", {{"ROOT", "/srv"}}, {}, std::nullopt,
                tavik_provider::CommandLine{"/usr/bin/true", {"--stdio"}}},
      McpServer{"bridged", "http://127.0.0.1:8/mcp", "", {}, {{"X-Key", "k"}}, tavik_provider::CommandLine{"/usr/bin/env", {"bridge"}},
                std::nullopt},
      McpServer{"http-only", "http://127.0.0.1:7/mcp", "", {}, {}, std::nullopt, std::nullopt},
  };
}

// Shared by the cases where the wanted mode or model needs no request. Comparing the whole method
// list proves that neither session/set_mode nor session/set_model was sent between the new session
// and the prompt.
void no_set_mode(AgentRun& r) {
  r.until_event<ProviderEvent::SessionStarted>();
  ASSERT_TRUE(r.session->send(hello).ok());
  r.until_event<ProviderEvent::TurnEnded>();
  EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/new", "session/prompt"}));
}

// Each row is one test: its name, the scenario passed to the agent script, the changes to the
// configuration, and the checks. JSON is compared as dumped text, so the order of members is
// pinned along with their values.
const Scenario scenarios[] = {
    {"NoLoadSessionButResume", "basic",
     [](SessionConfig& c, AgentRun&) { c.resume = "old-session"; },
     [](AgentRun& r) {
       // The id asked for is dropped without an error: the session that starts is the agent's new
       // one, and no session/load was tried.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::SessionStarted>()), (Lines{"SessionStarted s-new model=-"}));
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/new"}));
       EXPECT_EQ(r.client_requests("initialize").at(0).dump(),
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
                 R"("clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},)"
                 R"("clientInfo":{"name":"tavik-workspace","version":"1.19.5"}}})");
       EXPECT_EQ(r.client_requests("session/new").at(0)["params"].dump(),
                 R"({"cwd":")" + r.cwd.string() + R"(","mcpServers":[]})");
     }},
    {"LoadRefused", "load_refused",
     [](SessionConfig& c, AgentRun&) {
       // Both are set because they interact: whether the instructions are sent depends on whether
       // the old session could be loaded.
       c.resume = "old-session";
       c.instructions = "Be brief.";
     },
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       // The refused load leaves no trace in the events; the caller sees an ordinary start under
       // the new id.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()),
                 (Lines{"SessionStarted s-new model=-", "TurnEnded -"}));
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/load", "session/new", "session/prompt"}));
       EXPECT_EQ(r.client_requests("session/load").at(0)["params"]["sessionId"], "old-session");
       // A new session has not seen the instructions, so they go ahead of the user's text, as a
       // block of their own in the first prompt.
       EXPECT_EQ(r.client_requests("session/prompt").at(0)["params"]["prompt"].dump(),
                 R"([{"type":"text","text":"<system-instructions>\nBe brief.\n</system-instructions>"},{"type":"text","text":"hello"}])");
     }},
    {"LoadAccepted", "load_accepted",
     [](SessionConfig& c, AgentRun&) {
       c.resume = "old-session";
       c.instructions = "Be brief.";
     },
     [](AgentRun& r) {
       // The commands come before SessionStarted, so what the agent announces while loading is
       // passed on and not held back. The session keeps the id that was asked for.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::SessionStarted>()),
                 (Lines{"Commands review|Review the branch|branch name plan|Make a plan|",
                        "SessionStarted old-session model=-"}));
       ASSERT_TRUE(r.session->send(hello).ok());
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()), (Lines{"TurnEnded -"}));
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/load", "session/prompt"}));
       // No instructions block here, although instructions are configured: a loaded session gets
       // the prompt alone.
       EXPECT_EQ(r.client_requests("session/prompt").at(0)["params"].dump(),
                 R"({"sessionId":"old-session","prompt":[{"type":"text","text":"hello"}]})");
     }},
    {"McpHttpOn", "mcp_http",
     [](SessionConfig& c, AgentRun&) { c.mcp_servers = four_servers(); },
     [](AgentRun& r) {
       r.until_event<ProviderEvent::SessionStarted>();
       // With HTTP offered, every entry that has a URL goes over HTTP, "bridged" too, despite its
       // fallback. The token "gw-token" becomes an Authorization header, and the stdio entry is
       // written without a "type" member.
       EXPECT_EQ(r.client_requests("session/new").at(0)["params"]["mcpServers"].dump(),
                 R"([{"type":"http","name":"orbrand","url":"http://127.0.0.1:9/mcp","headers":[{"name":"Authorization","value":"Bearer gw-token"}]},)"
                 R"({"name":"files","command":"/usr/bin/true","args":["--stdio"],"env":[{"name":"ROOT","value":"/srv"}]},)"
                 R"({"type":"http","name":"bridged","url":"http://127.0.0.1:8/mcp","headers":[{"name":"X-Key","value":"k"}]},)"
                 R"({"type":"http","name":"http-only","url":"http://127.0.0.1:7/mcp","headers":[]}])");
     }},
    {"McpHttpOff", "basic",
     [](SessionConfig& c, AgentRun&) { c.mcp_servers = four_servers(); },
     [](AgentRun& r) {
       r.until_event<ProviderEvent::SessionStarted>();
       // Without HTTP, "orbrand" and "http-only" have no command to run and are left out, so four
       // entries become two. "bridged" switches to its fallback command, and its X-Key header is
       // not carried over into env.
       EXPECT_EQ(r.client_requests("session/new").at(0)["params"]["mcpServers"].dump(),
                 R"([{"name":"files","command":"/usr/bin/true","args":["--stdio"],"env":[{"name":"ROOT","value":"/srv"}]},)"
                 R"({"name":"bridged","command":"/usr/bin/env","args":["bridge"],"env":[]}])");
     }},
    {"ModesFullAccess", "modes",
     [](SessionConfig& c, AgentRun&) { c.permission_mode = PermissionMode::FullAccess; },
     [](AgentRun& r) {
       r.until_event<ProviderEvent::SessionStarted>();
       ASSERT_TRUE(r.session->send(hello).ok());
       r.until_event<ProviderEvent::TurnEnded>();
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/new", "session/set_mode", "session/prompt"}));
       // The id must be spelled as this agent expects it. The raw agent below is sent "Yolo" for
       // the same permission mode, so a fixed string in the client would fail one of the two.
       EXPECT_EQ(r.client_requests("session/set_mode").at(0)["params"].dump(), R"({"sessionId":"s-new","modeId":"YOLO"})");
     }},
    {"ModesAskIsCurrent", "modes", [](SessionConfig& c, AgentRun&) { c.permission_mode = PermissionMode::Ask; }, no_set_mode},
    {"ModesAcceptEditsUnmatched", "modes",
     [](SessionConfig& c, AgentRun&) { c.permission_mode = PermissionMode::AcceptEdits; }, no_set_mode},
    {"ModelsDiffer", "models",
     [](SessionConfig& c, AgentRun&) { c.model = "m-b"; },
     [](AgentRun& r) {
       // SessionStarted names the model the agent began with, m-a, not the m-b that was asked for.
       // The list gains an entry with an empty id, shown as Default.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::Models>()),
                 (Lines{"SessionStarted s-new model=m-a", "Models =Default m-a=Model A m-b=Model B"}));
       ASSERT_TRUE(r.session->send(hello).ok());
       r.until_event<ProviderEvent::TurnEnded>();
       // The model is changed before the prompt goes out, so the first turn already runs on m-b.
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/new", "session/set_model", "session/prompt"}));
       EXPECT_EQ(r.client_requests("session/set_model").at(0)["params"].dump(), R"({"sessionId":"s-new","modelId":"m-b"})");
     }},
    {"ModelsSame", "models", [](SessionConfig& c, AgentRun&) { c.model = "m-a"; }, no_set_mode},
    {"TwoSendsBeforeTheSession", "queued",
     [](SessionConfig& c, AgentRun&) {
       c.permission_mode = PermissionMode::FullAccess;
       c.model = "m-b";
       c.instructions = "Be brief.";
     },
     [](AgentRun& r) {
       // Sent with no wait for SessionStarted, so both prompts have to be queued.
       ASSERT_TRUE(r.session->send({"first", {}}).ok());
       ASSERT_TRUE(r.session->send({"second", {{"image/png", "iVBORw0KGgo="}}}).ok());
       // Guards the premise: had a session id been there already, the checks below could pass
       // without the queue being used.
       ASSERT_FALSE(r.session->session_id()) << "the agent answered before both were queued";
       // The count makes this wait for the second turn's end; stopping at the first could miss the
       // second prompt.
       r.until_event<ProviderEvent::TurnEnded>(2);
       // Mode and model both go out before the first queued prompt, and the prompts keep the order
       // in which they were sent.
       EXPECT_EQ(r.client_methods(), (Lines{"initialize", "session/new", "session/set_mode", "session/set_model",
                                            "session/prompt", "session/prompt"}));
       const auto prompts = r.client_requests("session/prompt");
       EXPECT_EQ(prompts.at(0)["params"]["prompt"].dump(),
                 R"([{"type":"text","text":"<system-instructions>\nBe brief.\n</system-instructions>"},{"type":"text","text":"first"}])");
       // The instructions went with "first" and are not repeated. The image follows the text, with
       // its base64 data unchanged.
       EXPECT_EQ(prompts.at(1)["params"]["prompt"].dump(),
                 R"([{"type":"text","text":"second"},{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"}])");
     }},
    {"Permissions", "permission", nullptr,
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       // The counter lives in the closure, hence mutable. Waiting for the third request leaves all
       // three open at once, so the answers below must be matched by id and not by arrival.
       const auto events = r.until([permissions = 0](const ProviderEvent& e) mutable {
         return is_permission(e) && ++permissions == 3;
       });
       // Each call is announced before its permission request.
       Lines order;
       std::map<std::string, std::string> keys;  // tool call id -> request id
       for (const auto& e : events) {
         if (auto* use = std::get_if<ProviderEvent::ToolUse>(&e.variant())) order.push_back("use " + use->id);
         if (auto* p = std::get_if<ProviderEvent::Permission>(&e.variant())) {
           order.push_back("ask " + p->request.tool_use_id.value_or("-"));
           // The answers below need the session's own request ids, which the checks reach through
           // the tool call's id.
           keys[p->request.tool_use_id.value_or("-")] = p->request.request_id;
           EXPECT_TRUE(p->request.request_id.starts_with("acp-")) << p->request.request_id;
         }
       }
       EXPECT_EQ(order, (Lines{"use call-1", "ask call-1", "use call-2", "ask call-2", "use call-3", "ask call-3"}));
       // Index 1 is the first event after SessionStarted. The agent's "path" is kept, while
       // "file_path" and "description" are added to it.
       EXPECT_EQ(describe(events.at(1)), R"(ToolUse call-1 Edit {"path":"notes.md","description":"Write notes.md","file_path":"notes.md"})");

       // An unknown id is accepted and ignored; the frame count at the end shows that nothing was
       // sent for it.
       EXPECT_TRUE(r.session->respond_permission("acp-unknown", PermissionReply::Allow{}).ok());
       EXPECT_TRUE(r.session->respond_permission(keys["call-1"], PermissionReply::Allow{}).ok());
       EXPECT_TRUE(r.session->respond_permission(keys["call-2"], PermissionReply::AllowForSession{}).ok());
       EXPECT_TRUE(r.session->respond_permission(keys["call-3"], PermissionReply::Deny{"not now"}).ok());
       // Only the first answer counts. This Allow succeeds as a call, but the agent still gets the
       // denial, as its result below shows.
       EXPECT_TRUE(r.session->respond_permission(keys["call-3"], PermissionReply::Allow{}).ok()) << "answered once";
       r.until_event<ProviderEvent::TurnEnded>();
       EXPECT_EQ(r.answer_for_tool_call("call-1")["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"once-1"}})");
       // The reply was for the whole session, yet the option selected is the one-time "once-2".
       // The full access case below lands on the same option for this call.
       EXPECT_EQ(r.answer_for_tool_call("call-2")["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"once-2"}})");
       // The denial reaches the agent as a cancelled outcome, without an option id; the text "not
       // now" is not part of the answer.
       EXPECT_EQ(r.answer_for_tool_call("call-3")["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
       // Five replies were given but only three answers went out, so 3 + 3 = 6 also rules out
       // frames for the unknown id and the repeated one.
       EXPECT_EQ(r.frames("client").size(), 6u) << "initialize, session/new, session/prompt, three answers";
     }},
    {"PermissionsFullAccess", "permission",
     [](SessionConfig& c, AgentRun&) { c.permission_mode = PermissionMode::FullAccess; },
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       // Under full access the session answers by itself: the caller sees neither the permission
       // requests nor tool uses for them.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()),
                 (Lines{"SessionStarted s-new model=-", "TurnEnded -"}));
       // The lasting option is preferred where it can be used, and call-2 falls back to its
       // one-time option.
       EXPECT_EQ(r.answer_for_tool_call("call-1")["result"]["outcome"]["optionId"], "always-1");
       EXPECT_EQ(r.answer_for_tool_call("call-2")["result"]["outcome"]["optionId"], "once-2");
       EXPECT_EQ(r.answer_for_tool_call("call-3")["result"]["outcome"]["optionId"], "always-3");
     }},
    {"InterruptWithTwoWaiting", "interrupt", nullptr,
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       // Both requests must be open before the interrupt, or there would be fewer than two to
       // cancel.
       r.until([permissions = 0](const ProviderEvent& e) mutable { return is_permission(e) && ++permissions == 2; });
       ASSERT_TRUE(r.session->interrupt().ok());
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()), (Lines{"TurnEnded -"}));
       const auto frames = r.frames("client");
       // The frames are initialize, session/new and session/prompt at 0 to 2, the two permission
       // answers at 3 and 4, and the cancel at 5.
       ASSERT_EQ(frames.size(), 6u);
       // An answer has no "method", which tells it from a request. Both have to precede the
       // cancel, so that the agent is not left waiting on a permission.
       for (int i : {3, 4}) {
         EXPECT_FALSE(frames[i].contains("method"));
         EXPECT_EQ(frames[i]["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
       }
       // There is no "id", because session/cancel is a notification and gets no reply; the end of
       // the turn is what confirms it.
       EXPECT_EQ(frames[5].dump(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-new"}})");
       // The agent's own record of the answers, which shows that they arrived as well as that they
       // were written.
       EXPECT_EQ(r.outcomes().dump(),
                 R"([{"result":{"outcome":{"outcome":"cancelled"}}},{"result":{"outcome":{"outcome":"cancelled"}}}])");
     }},
    {"FileAndTerminalRequests", "requests",
     [](SessionConfig&, AgentRun& r) {
       // Five short lines, so that a partial read can be told from a full one by its content.
       std::ofstream(r.cwd / "five.txt") << "one\ntwo\nthree\nfour\nfive\n";
     },
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       r.until_event<ProviderEvent::TurnEnded>();
       const Json outcomes = r.outcomes();
       ASSERT_EQ(outcomes.size(), 4u) << outcomes.dump();
       EXPECT_EQ(outcomes[0].dump(), R"({"result":{"content":"three\nfour"}})");
       EXPECT_EQ(outcomes[1].dump(), R"({"result":{"content":"one\ntwo\nthree\nfour\nfive\n"}})");
       EXPECT_EQ(outcomes[2].dump(), R"({"result":{}})");
       // The configuration step made only five.txt, so the write itself had to create the folder
       // "made".
       EXPECT_EQ(read_file(r.cwd / "made/new.txt"), "made");
       // -32601 is JSON-RPC's "method not found". It fits the capabilities sent at the start,
       // where terminal is false.
       EXPECT_EQ(outcomes[3].dump(), R"({"error":{"code":-32601,"message":"method not supported: terminal/create"}})");
     }},
    {"NoClientFiles", "requests",
     [](SessionConfig& c, AgentRun& r) {
       // Turns off both halves of file access, reading and writing, in what is announced and in
       // what is answered.
       c.no_client_files = true;
       std::ofstream(r.cwd / "five.txt") << "one\n";
     },
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       r.until_event<ProviderEvent::TurnEnded>();
       // The agent script sends its requests whatever was announced, which is why the refusals
       // below need checking too.
       EXPECT_EQ(r.client_requests("initialize").at(0)["params"]["clientCapabilities"].dump(),
                 R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})");
       const Json outcomes = r.outcomes();
       ASSERT_EQ(outcomes.size(), 4u) << outcomes.dump();
       // The file exists and could be read, so the error comes from the setting and not from a
       // failed read.
       EXPECT_EQ(outcomes[0].dump(), R"({"error":{"code":-32601,"message":"fs/read_text_file is not offered"}})");
       EXPECT_EQ(outcomes[2].dump(), R"({"error":{"code":-32601,"message":"fs/write_text_file is not offered"}})");
       EXPECT_FALSE(fs::exists(r.cwd / "made"));
     }},
    {"WriteInPlanMode", "requests",
     [](SessionConfig& c, AgentRun& r) {
       c.permission_mode = PermissionMode::Plan;
       std::ofstream(r.cwd / "five.txt") << "one\n";
     },
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       r.until_event<ProviderEvent::TurnEnded>();
       const Json outcomes = r.outcomes();
       ASSERT_EQ(outcomes.size(), 4u) << outcomes.dump();
       // A different code from the -32601 above: writing is offered in this mode, but this write
       // is refused.
       EXPECT_EQ(outcomes[2]["error"]["code"], -32003);
       // The message names the resolved path, so the expected text starts from the canonical
       // folder; a temporary folder can lie behind a symbolic link.
       EXPECT_EQ(outcomes[2]["error"]["message"],
                 (fs::canonical(r.cwd) / "made/new.txt").string() + ": the thread is in plan mode, which doesn't change files");
       EXPECT_FALSE(fs::exists(r.cwd / "made"));
     }},
    {"ToolCallsOfEveryKind", "tools", nullptr,
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       auto events = describe(r.until_event<ProviderEvent::TurnEnded>());
       const std::string w = fs::canonical(r.cwd).string();  // as the agent sees its folder
       // Deltas come as they arrive, and the complete Thinking and Message follow once, before the
       // first tool use. Later text makes a second Message before the turn ends. Tool output is
       // cumulative: bash-1 reports "ok 1", then "ok 1\nnot ok 2", so a reader must replace the
       // earlier text and not append. A new file has a null old_string, and its text appears as
       // both new_string and content.
       EXPECT_EQ(events, (Lines{
                             "SessionStarted s-new model=-",
                             "ThinkingDelta Look first.",
                             "TextDelta Reading ",
                             "TextDelta the file.",
                             "Thinking Look first.",
                             "Message Reading the file.",
                             R"(ToolUse read-1 Read {"description":"Read five.txt","file_path":")" + w + R"(/five.txt"})",
                             "ToolOutputDelta read-1 one\ntwo",
                             "ToolResult read-1 one\ntwo",
                             R"(ToolUse edit-1 Edit {"description":"Edit five.txt","file_path":")" + w +
                                 R"(/five.txt","old_string":"one","new_string":"uno"})",
                             "ToolOutputDelta edit-1 Edited " + w + "/five.txt",
                             "ToolResult edit-1 Edited " + w + "/five.txt",
                             R"(ToolUse write-1 Write {"description":"Create new.txt","file_path":")" + w +
                                 R"(/new.txt","old_string":null,"new_string":"fresh","content":"fresh"})",
                             "ToolOutputDelta write-1 Edited " + w + "/new.txt",
                             "ToolResult write-1 Edited " + w + "/new.txt",
                             R"(ToolUse grep-1 Grep {"description":"TODO","pattern":"TODO"})",
                             R"(ToolResult grep-1 {"matches":0})",
                             R"(ToolUse bash-1 Bash {"command":"make test","description":"Run the tests"})",
                             "ToolOutputDelta bash-1 ok 1",
                             "ToolOutputDelta bash-1 ok 1\nnot ok 2",
                             "ToolResult bash-1 ok 1\nnot ok 2 error",
                             R"(ToolUse fetch-1 WebFetch {"description":"https://example.test/doc","url":"https://example.test/doc"})",
                             "ToolResult fetch-1 fetched",
                             R"(ToolUse other-1 Think it over {"description":"Think it over"})",
                             "ToolResult other-1 ",
                             "TextDelta All done.",
                             "Message All done.",
                             "TurnEnded -",
                         }));
     }},
    {"PlanTwiceThenChanged", "plan", nullptr,
     [](AgentRun& r) {
       ASSERT_TRUE(r.session->send(hello).ok());
       auto events = r.until_event<ProviderEvent::TurnEnded>();
       // Plans arrive as uses of a tool, so they are picked out of the turn by type; another kind
       // of tool use here would upset the count.
       std::vector<ProviderEvent::ToolUse> plans;
       for (const auto& e : events)
         if (auto* use = std::get_if<ProviderEvent::ToolUse>(&e.variant())) plans.push_back(*use);
       ASSERT_EQ(plans.size(), 2u);
       EXPECT_EQ(plans[0].name, "TodoWrite");
       // The plan's text fills both "content" and "activeForm".
       EXPECT_EQ(dump(plans[0].input),
                 R"({"todos":[{"content":"Write the parser","activeForm":"Write the parser","status":"in_progress"},)"
                 R"({"content":"Test it","activeForm":"Test it","status":"pending"}]})");
       // Each plan event carries the full list, not just the entry whose status changed.
       EXPECT_EQ(dump(plans[1].input),
                 R"({"todos":[{"content":"Write the parser","activeForm":"Write the parser","status":"completed"},)"
                 R"({"content":"Test it","activeForm":"Test it","status":"pending"}]})");
       EXPECT_TRUE(plans[0].id.starts_with("plan-") && plans[1].id.starts_with("plan-"));
       // A changed plan is a tool use of its own, under a new id, and not an update of the first.
       EXPECT_NE(plans[0].id, plans[1].id);
     }},
    {"UsageAndStopReasons", "usage", nullptr,
     [](AgentRun& r) {
       // The prompt's text picks the stop reason under test, which lets one session go through
       // three of them.
       ASSERT_TRUE(r.session->send({"max_tokens", {}}).ok());
       // Reaching the token limit ends the turn with a note but not as an error, unlike the
       // refusal below. This Usage has the cost and the context size, while its token counts stay
       // at zero.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()),
                 (Lines{"SessionStarted s-new model=-", "Usage cost=0.25 used=1200 size=200000 0/0/0/0",
                        "TurnEnded Stopped: the output token limit was reached."}));
       ASSERT_TRUE(r.session->send({"refusal", {}}).ok());
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()),
                 (Lines{"Usage cost=0.25 used=1200 size=200000 0/0/0/0", "TurnEnded The agent refused to continue. error"}));
       ASSERT_TRUE(r.session->send({"end_turn", {}}).ok());
       // The token counts come in a second Usage event, 10/4/3/2, apart from the cost. The refusal
       // before it did not stop the session from taking another prompt.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::TurnEnded>()),
                 (Lines{"Usage cost=0.25 used=1200 size=200000 0/0/0/0", "Usage 10/4/3/2", "TurnEnded -"}));
     }},
    {"InitializeRefused", "init_error", nullptr,
     [](AgentRun& r) {
       // The start itself had succeeded, as the runner asserts, so a refused handshake reaches the
       // caller as an Exited event and not as a failed call.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::Exited>()),
                 (Lines{"Exited The agent refused to start: this agent speaks another version"}));
       // The client stops after the refusal and does not go on to ask for a session.
       EXPECT_EQ(r.client_methods(), (Lines{"initialize"}));
     }},
    {"NoSessionId", "no_session_id", nullptr,
     [](AgentRun& r) {
       // An answer that lacks the id ends the session, since later requests could not name it.
       EXPECT_EQ(describe(r.until_event<ProviderEvent::Exited>()),
                 (Lines{"Exited Could not start an agent session: no session id"}));
     }},
};

class AcpScenario : public ::testing::TestWithParam<Scenario> {};

// Runs one row: the Node agent script is started with the row's scenario, the row's checks drive
// the session, and the frames are then checked against the schema.
TEST_P(AcpScenario, Run) {
  const fs::path node = REQUIRE_PEER_NODE();
  REQUIRE_PEER(testing_support::peers::acp_sdk);
  REQUIRE_PYTHON_MODULE("jsonschema");
  const Scenario& s = GetParam();

  AgentRun run;
  SessionConfig config;
  config.program = node;
  config.args = {fixtures + "agent.mjs", s.scenario};
  config.cwd = run.cwd;
  config.env = {{"ACP_PEERS", testing_support::peers_folder().string()}, {"ACP_RECORD", run.record.string()}};
  // Comes after the defaults, so that a row can override them, and before the start, which takes
  // the configuration away.
  if (s.configure) s.configure(config, run);
  auto started = run.start(ProviderKind::CustomAcp, std::move(config));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // A failed ASSERT inside the row returns from its lambda only, so the protocol check below still
  // runs.
  s.run(run);
  run.check_protocol();
}

// The last argument names each test after its row in place of a bare index.
INSTANTIATE_TEST_SUITE_P(ScriptedAgent, AcpScenario, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.name; });

// ---- the raw scripted agent ----

SessionConfig raw_config(AgentRun& run, std::string scenario) {
  // The scenario travels in the environment and not in the arguments, which leaves args free for
  // the start tests to replace.
  SessionConfig config;
  config.program = "/usr/bin/python3";
  config.args = {fixtures + "raw_agent.py"};
  config.cwd = run.cwd;
  config.env = {{"ACP_SCENARIO", std::move(scenario)}, {"ACP_RECORD", run.record.string()}};
  return config;
}

// Option ids are strings in the protocol. Numeric ones are still shown to the caller, but they are
// not sent back as a choice.
TEST(AcpRawAgent, NumericOptionIdsAreNeverChosen) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  AgentRun run;
  ASSERT_TRUE(run.start(ProviderKind::CustomAcp, raw_config(run, "numeric_option")).ok());
  ASSERT_TRUE(run.session->send(hello).ok());
  const auto events = run.until([permissions = 0](const ProviderEvent& e) mutable {
    return is_permission(e) && ++permissions == 2;
  });
  // The request id is "acp-" followed by the agent's own JSON-RPC id, here 101; the replies below
  // rely on that.
  EXPECT_EQ(describe(events.back()),
            R"(Permission acp-101 Bash n2 Only numbers {"description":"Only numbers","command":"Only numbers"} )"
            R"([{"optionId":6,"name":"Allow","kind":"allow_once"},{"optionId":7,"name":"Always","kind":"allow_always"}])");
  ASSERT_TRUE(run.session->respond_permission("acp-100", PermissionReply::Allow{}).ok());
  ASSERT_TRUE(run.session->respond_permission("acp-101", PermissionReply::AllowForSession{}).ok());
  run.until_event<ProviderEvent::TurnEnded>();
  // The answer repeats the agent's id as the number 100, and the plain Allow selects the string id
  // "always".
  EXPECT_EQ(run.answer_for_tool_call("n1").dump(),
            R"({"jsonrpc":"2.0","id":100,"result":{"outcome":{"outcome":"selected","optionId":"always"}}})");
  // Both options of n2, 6 and 7, are numbers, so there is nothing to select and the allowing reply
  // goes out as cancelled.
  EXPECT_EQ(run.answer_for_tool_call("n2").dump(), R"({"jsonrpc":"2.0","id":101,"result":{"outcome":{"outcome":"cancelled"}}})");
}

TEST(AcpRawAgent, MalformedMembersFallBack) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  AgentRun run;
  ASSERT_TRUE(run.start(ProviderKind::CustomAcp, raw_config(run, "malformed")).ok());
  ASSERT_TRUE(run.session->send(hello).ok());
  Lines events = describe(run.until_event<ProviderEvent::TurnEnded>());
  for (auto& line : events)
    if (line.starts_with("ToolUse plan-")) line = "ToolUse PLAN" + line.substr(line.find(' ', 8));
  // Bad members cost only themselves, and the turn still ends normally. A tool use without usable
  // members gets an empty id and the name Tool, plan entries become empty and pending, and Usage
  // shows just the one number that could be read.
  EXPECT_EQ(events, (Lines{
                        "SessionStarted raw model=-",
                        "TextDelta kept",
                        "Message kept",
                        R"(ToolUse  Tool {"description":"Tool"})",
                        R"(ToolUse m1 Read {"description":"Tool"})",
                        "ToolResult m1 ",
                        R"(ToolUse PLAN TodoWrite {"todos":[{"content":"","activeForm":"","status":"pending"},{"content":"","activeForm":"","status":"pending"}]})",
                        "Usage used=7 0/0/0/0",
                        "Commands x||",
                        "TurnEnded -",
                    }));
}

// Each operation of the session interface, before and after the session exists.
TEST(AcpRawAgent, Operations) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  AgentRun run;
  ASSERT_TRUE(run.start(ProviderKind::CustomAcp, raw_config(run, "operations")).ok());
  const auto& s = *run.session;
  // Before the session: a compaction is queued like a prompt; settings are only kept.
  ASSERT_TRUE(s.compact().ok());
  // An empty model sends no request, now or once the session exists, as the list of sent frames
  // shows.
  ASSERT_TRUE(s.set_model("").ok());
  ASSERT_TRUE(s.set_permission_mode(PermissionMode::Ask).ok());
  // The queued compaction is a turn like any other, so its end also shows that the session now
  // exists.
  run.until_event<ProviderEvent::TurnEnded>();
  EXPECT_EQ(s.session_id(), "raw");

  ASSERT_TRUE(s.set_permission_mode(PermissionMode::FullAccess).ok());
  ASSERT_TRUE(s.set_permission_mode(PermissionMode::AcceptEdits).ok()) << "not offered: nothing sent";
  ASSERT_TRUE(s.set_model("m-x").ok());
  // Going back to no model sends nothing either: m-x is the only model id among the frames.
  ASSERT_TRUE(s.set_model(std::nullopt).ok());
  auto effort = s.set_effort("high");
  ASSERT_TRUE(effort.ok());
  // The call reports true although no frame goes to the agent for it.
  EXPECT_TRUE(*effort);
  // This and the usage refresh succeed without sending anything.
  EXPECT_TRUE(s.answer_question("q-1", tavik_agent_types::QuestionAnswer{}).ok());
  EXPECT_TRUE(s.refresh_usage().ok());
  // Steering text reaches this agent as an ordinary session/prompt.
  ASSERT_TRUE(s.steer({"more", {}}).ok());
  run.until_event<ProviderEvent::TurnEnded>();

  Lines sent;
  // Answers have no method, and the two opening requests are covered elsewhere. What remains is
  // everything the operations sent, so an unexpected request would show up as an extra line.
  for (const auto& f : run.frames("client"))
    if (f.contains("method") && f["method"] != "initialize" && f["method"] != "session/new") sent.push_back(f["params"].dump());
  EXPECT_EQ(sent, (Lines{R"({"sessionId":"raw","prompt":[{"type":"text","text":"/compact"}]})",
                         R"({"sessionId":"raw","modeId":"Yolo"})", R"({"sessionId":"raw","modelId":"m-x"})",
                         R"({"sessionId":"raw","prompt":[{"type":"text","text":"more"}]})"}));

  // Afterwards a send fails at once with a fixed message instead of being queued, and an interrupt
  // fails too.
  s.shutdown();
  const auto closed = s.send(hello);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "the session is closed");
  EXPECT_FALSE(s.interrupt().ok());
}

// ---- the start ----

struct StartCase {
  std::string_view name;
  ProviderKind kind;
  // When empty, the kind's default arguments are used; otherwise these take their place.
  std::vector<std::string> args;
  std::vector<std::string> want;  // the agent's arguments after the program's path
};

TEST(AcpStart, Arguments) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // All but the custom kind have defaults of their own. The extra arguments "-m flash" come last
  // in each case, even when args replace the default.
  const StartCase cases[] = {
      {"gemini's default", ProviderKind::Gemini, {}, {"--experimental-acp", "-m", "flash"}},
      {"cursor's default", ProviderKind::Cursor, {}, {"acp", "-m", "flash"}},
      {"opencode's default", ProviderKind::OpenCode, {}, {"acp", "-m", "flash"}},
      {"custom has none", ProviderKind::CustomAcp, {}, {"-m", "flash"}},
      {"args replace the default", ProviderKind::Gemini, {"--acp", "--quiet"}, {"--acp", "--quiet", "-m", "flash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun run;
    SessionConfig config = raw_config(run, "start");
    // The launcher runs the recording agent, which gets the program's path as its first argument.
    config.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {fixtures + "raw_agent.py"}};
    // Nothing needs to exist at this path, because the launcher is what gets run and the path is
    // only passed on.
    config.program = "/opt/agents/gemini";
    config.args = c.args;
    config.extra_args = {"-m", "flash"};
    ASSERT_TRUE(run.start(c.kind, std::move(config)).ok());
    // The agent records how it was started and then refuses, so the session ends by itself and the
    // record is complete.
    EXPECT_EQ(describe(run.until_event<ProviderEvent::Exited>()), (Lines{"Exited The agent refused to start: recorded"}));
    const auto start = run.frames("start");
    ASSERT_EQ(start.size(), 1u);
    std::vector<std::string> argv = start[0]["argv"];
    // argv[0] is the agent script and argv[1] the program's path, so the agent's own arguments
    // begin at index 2.
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[1], "/opt/agents/gemini");
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), c.want);
    // A process sees its working folder with symbolic links resolved, hence the canonical path.
    EXPECT_EQ(start[0]["cwd"], fs::canonical(run.cwd).string());
  }
}

TEST(AcpStart, ProgramChoice) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  {
    SCOPED_TRACE("custom_acp without a program starts nothing");
    AgentRun run;
    SessionConfig config = raw_config(run, "start");
    config.program.reset();
    // A launcher is set, so the failure can only come from the missing program.
    config.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {fixtures + "raw_agent.py"}};
    auto started = run.start(ProviderKind::CustomAcp, std::move(config));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "Set the agent command in Settings → Providers");
    // The agent writes the record when it runs; its absence shows that no process got that far.
    EXPECT_FALSE(fs::exists(run.record));
  }
  {
    SCOPED_TRACE("an empty program is used as it is");
    AgentRun run;
    SessionConfig config = raw_config(run, "start");
    // Empty is not the same as unset: no search is made and no error is given.
    config.program = "";
    // raw_config puts the script's path in args, which would otherwise replace Gemini's default
    // arguments.
    config.args.clear();
    config.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {fixtures + "raw_agent.py"}};
    ASSERT_TRUE(run.start(ProviderKind::Gemini, std::move(config)).ok());
    run.until_event<ProviderEvent::Exited>();
    std::vector<std::string> argv = run.frames("start").at(0)["argv"];
    // The empty program keeps its place as an argument of its own, and the default argument
    // follows it.
    EXPECT_EQ(argv, (std::vector<std::string>{fixtures + "raw_agent.py", "", "--experimental-acp"}));
  }
}

TEST(AcpStart, ProgramNotFound) {
  testing_support::TempHome home;
  // Points PATH at a folder that is not there, and HOME at an empty one, so that programs
  // installed for the current user are not found.
  testing_support::ScopedEnv path("PATH", (home.path() / "empty-bin").c_str());
  testing_support::ScopedEnv user_home("HOME", home.path().c_str());
  struct Case {
    ProviderKind kind;
    std::string want;
  };
  const Case cases[] = {
      {ProviderKind::Gemini, "Gemini CLI (`gemini`) was not found on PATH — install with `npm install -g @google/gemini-cli`"},
      {ProviderKind::Cursor,
       "Cursor Agent (`cursor-agent`) was not found on PATH — install with `curl https://cursor.com/install -fsS | bash`"},
      {ProviderKind::OpenCode, "OpenCode (`opencode`) was not found on PATH — install with `npm install -g opencode-ai`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto program = acp::kind_program(c.kind);
    // These two folders do not depend on PATH or HOME, so a program installed there could be found
    // in spite of the settings above. The skip ends the whole test, including the kinds not yet
    // tried.
    if (fs::exists(fs::path("/usr/local/bin") / program.searched) || fs::exists(fs::path("/opt/homebrew/bin") / program.searched))
      GTEST_SKIP() << program.searched << " is installed in a system folder here";
    SessionConfig config;
    config.cwd = home.path();
    // The program is left unset, which makes the start search for it. The public entry point is
    // called directly, since no agent is expected to run.
    auto started = tavik_provider::start_session(c.kind, std::move(config));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), c.want);
  }
}

}  // namespace
