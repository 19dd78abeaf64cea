// Claude Code's command line, environment and MCP configuration, computed from a configuration.

#include <gtest/gtest.h>

#include "tavik_provider/claude.hpp"

namespace {

using tavik_provider::CommandLine;
using tavik_provider::McpServer;
using tavik_provider::Pairs;
using tavik_provider::PermissionMode;
using tavik_provider::SessionConfig;
using Args = std::vector<std::string>;

// Expected at the front of each argument list below; the lists are compared whole, so a changed
// order fails as well as a changed flag.
const Args fixed = {"-p",        "--input-format",       "stream-json", "--output-format",         "stream-json",
                    "--verbose", "--include-partial-messages", "--permission-prompt-tool", "stdio"};

// The default `skip` matches a default SessionConfig, where no_skip_permissions is off; a case
// that turns it on must pass false. The switch stands between the fixed part and `tail`.
Args with_fixed(const Args& tail, bool skip = true) {
  Args out = fixed;
  if (skip) out.emplace_back("--allow-dangerously-skip-permissions");
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Leaves `command` unset, which makes this an HTTP server. An empty token means that no
// Authorization header is expected and the given headers show instead.
McpServer http(std::string name, std::string url, std::string token = {}, Pairs headers = {}) {
  McpServer server;
  server.name = std::move(name);
  server.url = std::move(url);
  server.token = std::move(token);
  server.headers = std::move(headers);
  return server;
}

// Leaves url and token at their defaults; the program makes it a stdio server.
McpServer stdio(std::string name, std::string program, Args args, Pairs env) {
  McpServer server;
  server.name = std::move(name);
  server.command = CommandLine{std::move(program), std::move(args)};
  server.env = std::move(env);
  // Claude Code has no use for the fallback; it must not show.
  server.stdio_fallback = CommandLine{"/usr/bin/fallback", {"--x"}};
  return server;
}

TEST(ClaudeCommandLine, Arguments) {
  struct Case {
    std::string_view name;
    SessionConfig config;
    Args want;
  };
  // Builds a case's configuration from the defaults plus one change, so each table row names just
  // the fields that matter to it.
  auto config = [](auto&& change) {
    SessionConfig c;
    change(c);
    return c;
  };
  // Empty values are not treated alike. An empty model or effort drops its flag, but an empty
  // `resume` still gives "--resume" with an empty argument, because being set is what counts
  // there. `fork` has an effect only together with `resume`. Instructions made of blanks, the
  // no-break space U+00A0 included, are dropped, while others go through untouched, padding and
  // newline too.
  const Case cases[] = {
      {"defaults", {}, with_fixed({})},
      {"no_skip_permissions", config([](SessionConfig& c) { c.no_skip_permissions = true; }), with_fixed({}, false)},
      {"model and effort", config([](SessionConfig& c) { c.model = "opus", c.effort = "high"; }),
       with_fixed({"--model", "opus", "--effort", "high"})},
      {"empty model and effort are absent", config([](SessionConfig& c) { c.model = "", c.effort = ""; }), with_fixed({})},
      {"mode ask adds nothing", config([](SessionConfig& c) { c.permission_mode = PermissionMode::Ask; }),
       with_fixed({})},
      {"mode accept_edits", config([](SessionConfig& c) { c.permission_mode = PermissionMode::AcceptEdits; }),
       with_fixed({"--permission-mode", "acceptEdits"})},
      {"mode plan", config([](SessionConfig& c) { c.permission_mode = PermissionMode::Plan; }),
       with_fixed({"--permission-mode", "plan"})},
      {"mode full_access", config([](SessionConfig& c) { c.permission_mode = PermissionMode::FullAccess; }),
       with_fixed({"--permission-mode", "bypassPermissions"})},
      {"resume empty", config([](SessionConfig& c) { c.resume = ""; }), with_fixed({"--resume", ""})},
      {"resume with fork", config([](SessionConfig& c) { c.resume = "abc", c.fork = true; }),
       with_fixed({"--resume", "abc", "--fork-session"})},
      {"fork alone", config([](SessionConfig& c) { c.fork = true; }), with_fixed({})},
      {"instructions blank", config([](SessionConfig& c) { c.instructions = " \t\n\u00a0"; }), with_fixed({})},
      {"instructions padded", config([](SessionConfig& c) { c.instructions = "  Be brief.\n"; }),
       with_fixed({"--append-system-prompt", "  Be brief.\n"})},
      {"args and extra_args are not Claude Code's to place",
       config([](SessionConfig& c) { c.args = {"--own"}, c.extra_args = {"--extra"}; }), with_fixed({})},
      {"everything, in order",
       config([](SessionConfig& c) {
         // The order of these assignments has no influence: the expected list follows the
         // program's own order, with the MCP configuration after the session flags and the
         // instructions last.
         c.no_skip_permissions = true, c.model = "sonnet", c.effort = "low", c.permission_mode = PermissionMode::Plan;
         c.resume = "s1", c.fork = true, c.instructions = "Hi";
         c.mcp_servers = {http("orbrand", "http://127.0.0.1:9/mcp", "t")};
       }),
       [] {
         // The token "t" from the configuration must come out as the ${TAVIK_MCP_TOKEN}
         // placeholder. The final false leaves out the skip switch, since this case sets
         // no_skip_permissions.
         Args want = with_fixed({"--model", "sonnet", "--effort", "low", "--permission-mode", "plan", "--resume", "s1",
                                 "--fork-session", "--mcp-config",
                                 R"({"mcpServers":{"orbrand":{"type":"http","url":"http://127.0.0.1:9/mcp",)"
                                 R"("headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"}}}})",
                                 "--append-system-prompt", "Hi"},
                                false);
         return want;
       }()},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tavik_provider::claude::invocation(c.config).args, c.want);
  }
}

// Checks the two results of mcp_config_text together: the JSON text, which holds placeholders, and
// the variables that carry the real tokens. A placeholder without its variable, or the reverse,
// would leave a server without its token.
TEST(ClaudeCommandLine, McpConfiguration) {
  struct Case {
    std::string_view name;
    std::vector<McpServer> servers;
    std::string want;
    Pairs tokens;
  };
  // Repeated names keep the first place and take the last value: env A=1, B=2, A=3 becomes
  // {"A":"3","B":"2"}, and servers a, b, a become the new a, then b. Variables are numbered over
  // the servers that remain and have a token, so in a, plain, b the last one gets _2, not _3. The
  // byte 0xFF is not valid UTF-8 and becomes U+FFFD, written EF BF BD, since JSON text must be
  // valid Unicode.
  const Case cases[] = {
      {"the gateway: the token stays out of the text",
       {http("orbrand", "http://127.0.0.1:4000/mcp", "s3cret")},
       R"({"mcpServers":{"orbrand":{"type":"http","url":"http://127.0.0.1:4000/mcp",)"
       R"("headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"}}}})",
       {{"TAVIK_MCP_TOKEN", "s3cret"}}},
      {"stdio",
       {stdio("files", "/usr/bin/mcp-files", {"--root", "/tmp"}, {{"A", "1"}, {"B", "2"}, {"A", "3"}})},
       R"({"mcpServers":{"files":{"type":"stdio","command":"/usr/bin/mcp-files","args":["--root","/tmp"],)"
       R"("env":{"A":"3","B":"2"}}}})",
       {}},
      {"stdio program path that is not UTF-8", {stdio("odd", "/opt/\xff/mcp", {}, {})},
       "{\"mcpServers\":{\"odd\":{\"type\":\"stdio\",\"command\":\"/opt/\xEF\xBF\xBD/mcp\",\"args\":[],\"env\":{}}}}", {}},
      {"http with headers and no token",
       {http("docs", "https://example.test/mcp", "", {{"X-Key", "k"}, {"X-Other", "o"}})},
       R"({"mcpServers":{"docs":{"type":"http","url":"https://example.test/mcp","headers":{"X-Key":"k","X-Other":"o"}}}})",
       {}},
      {"a token hides the headers", {http("a", "http://a/mcp", "t", {{"X-Key", "k"}})},
       R"({"mcpServers":{"a":{"type":"http","url":"http://a/mcp","headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"}}}})",
       {{"TAVIK_MCP_TOKEN", "t"}}},
      {"each token its own variable",
       {http("a", "http://a/mcp", "ta"), http("plain", "http://p/mcp"), http("b", "http://b/mcp", "tb")},
       R"({"mcpServers":{"a":{"type":"http","url":"http://a/mcp","headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"}},)"
       R"("plain":{"type":"http","url":"http://p/mcp","headers":{}},)"
       R"("b":{"type":"http","url":"http://b/mcp","headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN_2}"}}}})",
       {{"TAVIK_MCP_TOKEN", "ta"}, {"TAVIK_MCP_TOKEN_2", "tb"}}},
      {"a repeated name: the later value in the first place, and no variable for the replaced token",
       {http("a", "http://old/mcp", "old"), http("b", "http://b/mcp"), http("a", "http://new/mcp", "new")},
       R"({"mcpServers":{"a":{"type":"http","url":"http://new/mcp","headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"}},)"
       R"("b":{"type":"http","url":"http://b/mcp","headers":{}}}})",
       {{"TAVIK_MCP_TOKEN", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list per row, so that one row's tokens can't appear in the next.
    Pairs tokens;
    EXPECT_EQ(tavik_provider::claude::mcp_config_text(c.servers, &tokens), c.want);
    // Compares names, values and order, and for rows without tokens that nothing was added.
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(ClaudeCommandLine, Environment) {
  const std::string entry(tavik_provider::claude::entrypoint);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(entry.rfind("sdk-", 0), 0u) << entry;
  struct Case {
    std::string_view name;
    Pairs env;
    std::vector<McpServer> servers;
    Pairs want;
  };
  // The list is joined, not merged: a name given twice stays twice, in the order entry point,
  // configured env, tokens. In the last row the stdio server between the two HTTP ones uses up no
  // number, so "tok2" lands in TAVIK_MCP_TOKEN_2, and its own K=v stays out of this list because
  // it belongs to that server's configuration.
  const Case cases[] = {
      {"only the entry point", {}, {}, {{"CLAUDE_CODE_ENTRYPOINT", entry}}},
      {"then env, in order", {{"HOME", "/h"}, {"CLAUDE_CODE_ENTRYPOINT", "mine"}}, {},
       {{"CLAUDE_CODE_ENTRYPOINT", entry}, {"HOME", "/h"}, {"CLAUDE_CODE_ENTRYPOINT", "mine"}}},
      {"then the tokens, after env",
       {{"TAVIK_MCP_TOKEN", "from env"}},
       {http("orbrand", "http://127.0.0.1:1/mcp", "tok1"), stdio("s", "/bin/s", {}, {{"K", "v"}}),
        http("other", "http://127.0.0.1:2/mcp", "tok2")},
       {{"CLAUDE_CODE_ENTRYPOINT", entry},
        {"TAVIK_MCP_TOKEN", "from env"},
        {"TAVIK_MCP_TOKEN", "tok1"},
        {"TAVIK_MCP_TOKEN_2", "tok2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    config.env = c.env;
    config.mcp_servers = c.servers;
    const auto invocation = tavik_provider::claude::invocation(config);
    EXPECT_EQ(invocation.env, c.want);
    // Other users of a machine can commonly read a process's arguments, so the token texts must be
    // absent from each one. The search has something to find in the last row, the one that sets
    // these tokens.
    for (const auto& arg : invocation.args) {
      EXPECT_EQ(arg.find("tok1"), std::string::npos) << "a token on the command line: " << arg;
      EXPECT_EQ(arg.find("tok2"), std::string::npos) << "a token on the command line: " << arg;
    }
  }
}

}  // namespace
