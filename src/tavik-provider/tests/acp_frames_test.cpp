// What the Agent Client Protocol client writes: mode choice, prompt blocks, the instructions
// block, MCP server entries, error texts of answers, and the list readers.

#include <gtest/gtest.h>

#include "acp_helpers.hpp"
#include "held_state.hpp"
#include "tavik_provider/acp.hpp"

namespace {

using namespace acp_test;
using tavik_provider::CommandLine;
using tavik_provider::McpServer;
using tavik_provider::PermissionMode;
namespace acp = tavik_provider::acp;

// The modes' candidates are tried in their own order, and the answer is the agent's spelling of
// the first one it offers: {"edit", "autoEdit"} gives "autoEdit" for accept edits. Only letter
// case is forgiven, so "YOLO" matches while "planning" and "full_access" find nothing. No match
// gives nullopt instead of a nearby mode.
TEST(AcpModeFor, Candidates) {
  struct Case {
    std::string_view name;
    std::vector<std::string> modes;
    PermissionMode mode;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing offered", {}, PermissionMode::Ask, std::nullopt},
      {"ask takes default", {"default", "YOLO"}, PermissionMode::Ask, "default"},
      {"full access: the agent's spelling of yolo", {"default", "YOLO"}, PermissionMode::FullAccess, "YOLO"},
      {"accept edits without a match", {"default", "YOLO"}, PermissionMode::AcceptEdits, std::nullopt},
      {"candidate order beats offer order", {"edit", "autoEdit"}, PermissionMode::AcceptEdits, "autoEdit"},
      {"first candidate wins", {"auto", "bypassPermissions"}, PermissionMode::FullAccess, "bypassPermissions"},
      {"plan", {"default", "Plan"}, PermissionMode::Plan, "Plan"},
      {"no prefix matching", {"planning"}, PermissionMode::Plan, std::nullopt},
      {"letter case only for ASCII letters", {"full_access"}, PermissionMode::FullAccess, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acp::mode_for(c.modes, c.mode), c.want);
  }
}

TEST(AcpKindProgram, Table) {
  using tavik_provider::ProviderKind;
  EXPECT_EQ(acp::kind_program(ProviderKind::Gemini).default_args, "--experimental-acp");
  EXPECT_EQ(acp::kind_program(ProviderKind::Cursor).searched, "cursor-agent");
  EXPECT_EQ(acp::kind_program(ProviderKind::OpenCode).install_hint, "npm install -g opencode-ai");
  EXPECT_EQ(acp::kind_program(ProviderKind::CustomAcp).searched, "");
  EXPECT_EQ(acp::kind_program(ProviderKind::CustomAcp).display_name, "Custom agent (ACP)");
}

// request_frame takes the next id and notes in pending what was asked, so that the answer, which
// carries just the id, can be understood later. It only builds the frame; sending is left to the
// caller.
TEST(AcpFrames, RequestIdsRiseAndAreRecordedFirst) {
  provider_test::Held<acp::State> state = provider_test::held(acp::State{});
  const Json first = acp::request_frame(state, "session/new", json(R"({"cwd":"/w","mcpServers":[]})"),
                                        acp::Pending::NewSession{});
  const Json second = acp::request_frame(state, "session/set_mode", json(R"({"sessionId":"s","modeId":"m"})"),
                                         acp::Pending::Setting{});
  EXPECT_EQ(first.dump(), R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  EXPECT_EQ(second["id"], 2);
  // Counting starts at 1, so two requests leave 3 as the next id.
  EXPECT_EQ(state->next_id, 3u);
  // Stops the test before at(), which throws for a missing key.
  ASSERT_EQ(state->pending.size(), 2u);
  EXPECT_EQ(state->pending.at(1), acp::Pending(acp::Pending::NewSession{}));
  EXPECT_EQ(state->pending.at(2), acp::Pending(acp::Pending::Setting{}));

  // The agent's own request id is copied with its JSON type: the string "a-1" stays a string and 7
  // stays a number.
  EXPECT_EQ(acp::result_frame(json(R"("a-1")"), nullptr).dump(), R"({"jsonrpc":"2.0","id":"a-1","result":null})");
  EXPECT_EQ(acp::error_frame(json("7"), -32601, "method not supported: x").dump(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not supported: x"}})");
}

TEST(AcpFrames, PromptBlocksAndInstructions) {
  // The text block is written even when the text is empty, and the images follow in their given
  // order with their data unchanged.
  tavik_provider::events::Prompt prompt{"", {{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}}};
  EXPECT_EQ(acp::prompt_blocks(prompt).dump(),
            R"([{"type":"text","text":""},{"type":"image","data":"iVBO","mimeType":"image/png"},)"
            R"({"type":"image","data":"/9j/","mimeType":"image/jpeg"}])");

  tavik_provider::SessionConfig config;
  config.instructions = "  Be brief.\n";
  auto state = provider_test::held(acp::State::of(config));
  // Set by hand because no session was opened here. It marks that the instructions are still to be
  // sent with the next prompt.
  state->fresh = true;
  const Json blocks = acp::prompt_blocks({"hi", {}});
  // Sent untrimmed, once.
  EXPECT_EQ(acp::with_instructions(state, blocks).dump(),
            R"([{"type":"text","text":"<system-instructions>\n  Be brief.\n\n</system-instructions>"},)"
            R"({"type":"text","text":"hi"}])");
  EXPECT_FALSE(state->fresh);
  // The call above cleared fresh, so the same blocks now pass through unchanged, although the
  // instructions are still set.
  EXPECT_EQ(acp::with_instructions(state, blocks), blocks);

  // Instructions made of white space count as none: State::of leaves them unset, and no empty
  // block is put in front of the prompt.
  config.instructions = " \n\t ";
  auto blank = provider_test::held(acp::State::of(config));
  EXPECT_FALSE(blank->instructions);
  blank->fresh = true;
  EXPECT_EQ(acp::with_instructions(blank, blocks), blocks);
  EXPECT_FALSE(blank->fresh) << "cleared on every call";
}

// The presence of the error member decides, not its value, so a null error is still an error. A
// string message is taken as it is; anything else gives the whole error as JSON text, which is why
// "plain" keeps its quotes.
TEST(AcpFrames, RpcError) {
  struct Case {
    std::string_view answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{}})", std::nullopt},
      {R"({"id":1,"error":{"code":-32000,"message":"auth required"}})", "auth required"},
      {R"({"id":1,"error":{"code":-32000,"message":5}})", R"({"code":-32000,"message":5})"},
      {R"({"id":1,"error":"plain"})", R"("plain")"},
      {R"({"id":1,"error":null})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(acp::rpc_error(json(c.answer)), c.want);
  }
}

TEST(AcpFrames, McpServerEntries) {
  // Filled by position: name, url, token, env, headers, fallback command, own command. With a
  // token the only header sent is "Authorization: Bearer tok"; X-Ignored is there to show that the
  // server's own headers are then left out.
  McpServer http{"orbrand", "http://127.0.0.1:9/mcp", "tok", {}, {{"X-Ignored", "1"}}, std::nullopt, std::nullopt};
  // Without a token the server's own headers are sent, in their order.
  McpServer headers_only{"docs", "http://127.0.0.1:8/mcp", "", {}, {{"X-A", "1"}, {"X-B", "2"}}, std::nullopt,
                         std::nullopt};
  // A copy, so the fallback and env added below don't change http, which the table also uses.
  McpServer with_fallback = http;
  with_fallback.stdio_fallback = CommandLine{"/usr/bin/bridge", {"--port", "9"}};
  with_fallback.env = {{"NOT", "sent"}};
  McpServer stdio{"files", "", "", {{"ROOT", "/w"}, {"MODE", "ro"}}, {}, std::nullopt,
                  CommandLine{"/usr/bin/files-mcp", {"--stdio"}}};

  struct Case {
    std::string_view name;
    // A reference to one of the servers above, which therefore have to outlive the table.
    const McpServer& server;
    bool http_mcp;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http with a token", http, true,
       R"({"type":"http","name":"orbrand","url":"http://127.0.0.1:9/mcp","headers":[{"name":"Authorization","value":"Bearer tok"}]})"},
      {"http with headers", headers_only, true,
       R"({"type":"http","name":"docs","url":"http://127.0.0.1:8/mcp","headers":[{"name":"X-A","value":"1"},{"name":"X-B","value":"2"}]})"},
      {"no http support, no fallback: left out", http, false, std::nullopt},
      {"no http support: the fallback, without env", with_fallback, false,
       R"({"name":"orbrand","command":"/usr/bin/bridge","args":["--port","9"],"env":[]})"},
      {"http support beats the fallback", with_fallback, true,
       R"({"type":"http","name":"orbrand","url":"http://127.0.0.1:9/mcp","headers":[{"name":"Authorization","value":"Bearer tok"}]})"},
      {"stdio with its env", stdio, false,
       R"({"name":"files","command":"/usr/bin/files-mcp","args":["--stdio"],"env":[{"name":"ROOT","value":"/w"},{"name":"MODE","value":"ro"}]})"},
      {"stdio stays stdio", stdio, true,
       R"({"name":"files","command":"/usr/bin/files-mcp","args":["--stdio"],"env":[{"name":"ROOT","value":"/w"},{"name":"MODE","value":"ro"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = acp::mcp_server_entry(c.server, c.http_mcp);
    // Whole texts are compared, so the order of members counts too. A stdio entry has no "type"
    // member, while an http entry begins with it.
    EXPECT_EQ(entry ? std::optional<std::string>(entry->dump()) : std::nullopt, c.want);
  }

  provider_test::Held<acp::State> state = provider_test::held(acp::State{});
  // A server without an entry is skipped, not sent half filled: with http off, two of these three
  // drop out. With http on, all three come in the order given here.
  state->mcp_servers = {http, stdio, headers_only};
  EXPECT_EQ(acp::mcp_servers(state).size(), 1u) << "only the stdio server without http support";
  state->http_mcp = true;
  const Json all = acp::mcp_servers(state);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "orbrand");
  EXPECT_EQ(all[1]["name"], "files");
  EXPECT_EQ(all[2]["name"], "docs");
}

TEST(AcpFrames, ListReaders) {
  // Of the five elements, {"name":5} and "x" are skipped for want of a string name. All leading
  // slashes go, so "//review" becomes "review" and "/" leaves an empty name that is still listed.
  // A description or hint of the wrong type reads as empty.
  const auto commands = acp::available_commands(json(
      R"([{"name":"//review","description":"Review","input":{"hint":"branch"}},{"name":5},"x",)"
      R"({"name":"plain","description":7,"input":{"hint":null}},{"name":"/"}])"));
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (tavik_provider::events::SlashCommand{"review", "Review", "branch"}));
  EXPECT_EQ(commands[1], (tavik_provider::events::SlashCommand{"plain", "", ""}));
  EXPECT_EQ(commands[2], (tavik_provider::events::SlashCommand{"", "", ""}));
  EXPECT_TRUE(acp::available_commands(json(R"({"name":"x"})")).empty());

  // Unlike the commands, nothing is skipped: four elements give four entries, and the bare 3
  // becomes a blank one. activeForm repeats content, and a status that is missing or not a string
  // reads as "pending".
  EXPECT_EQ(acp::plan_entries(json(R"([{"content":"Write","status":"in_progress"},{"content":"Test"},3,{"status":1}])"))
                .dump(),
            R"([{"content":"Write","activeForm":"Write","status":"in_progress"},)"
            R"({"content":"Test","activeForm":"Test","status":"pending"},)"
            R"({"content":"","activeForm":"","status":"pending"},{"content":"","activeForm":"","status":"pending"}])");
  EXPECT_EQ(acp::plan_entries(json("null")).dump(), "[]");

  // Only objects with a string id count, so two of the five elements remain.
  EXPECT_EQ(acp::available_modes(json(R"([{"id":"default"},{"id":3},"yolo",{"name":"x"},{"id":"plan"}])")),
            (std::vector<std::string>{"default", "plan"}));
}

}  // namespace
