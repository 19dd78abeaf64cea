// The Tavik Workspace connector against tests/fakes/workspace_mcp.py on 127.0.0.1: every request
// the fake answered is read back, so a test sees exactly what went over the wire. The app's state
// database is made by the sqlite3 program.

#include "orbrand_connectors/workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/fake_service.hpp"
#include "peer_endings.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using base::json::Value;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;
using namespace orbrand_connectors::workspace;
using namespace std::chrono_literals;
namespace fake = testing_support::http_fake;

// The gateway test both requires this program and runs it through the shell, so one constant keeps
// the check and the command on the same path.
constexpr const char* sqlite3_program = "/usr/bin/sqlite3";
// Sixty-four hex digits, the length that parse_pasted takes for a token. The fake is started with
// this value and SetUp stores the same one for bot b1, so b1's calls are accepted without further
// setup.
const std::string token(64, 'a');
// Expected when a tool call is answered with 401. Pairing has a different text for a token the app
// does not know, checked in APastedClientMustBeKnownAndMayStartThreads.
const std::string pair_again =
    "Tavik Workspace does not know the token any more: pair a full-access client again in Tavik Workspace → "
    "Settings → Agents & MCP, and connect it in the bot's settings.";
// Expected when call_tool or a follow-up finds nobody listening on the port. try_token
// deliberately differs: it must report the library's own text for the same refused connection.
const std::string not_running = "Tavik Workspace is not running: open it, then try again.";
// Expected from gateway_url when it has no override, no usable port in the database and no stored
// URL to fall back on.
const std::string no_gateway = "Tavik Workspace has not started its gateway on this computer: open Tavik Workspace once.";
// Expected from try_token whenever the answer is JSON but lists no tool object named exactly
// create_thread, including when the answer is a JSON-RPC error.
const std::string read_only =
    "That client has read-only access: pair a full-access client instead, so the bots can start threads (each one "
    "only after you approve it).";

// Binary mode keeps the bytes unconverted, which matters because the gateway test compares a
// database file before and after it was read.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the Value type that the connector's methods take. Expected and scripted JSON uses Json
// instead, an ordered_json that keeps keys in insertion order, so its dump() can be compared as
// text, key order included.
Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Links bots to vault accounts from a plain map. The fixture and the connector share one instance
// through a shared_ptr, so a test can link another bot after the Workspace was constructed by
// adding an entry to accounts.
class Bots final : public orbrand_connectors::Accounts {
 public:
  // The transparent comparator std::less<> lets find() take the string_view directly, without
  // building a std::string for the lookup.
  std::map<std::string, std::string, std::less<>> accounts;
  // The returned string names an entry in the vault, not the token itself. An unknown bot gives
  // nullopt, which the connector reports as the bot not being connected.
  std::optional<std::string> account_for(std::string_view bot) const override {
    const auto found = accounts.find(bot);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// What the follow-ups handed the engine, waited for with a bound.
class Received {
 public:
  // The returned function captures this, so the Received object must outlive whoever holds the
  // callback. The lock lets it run on a follow-up's thread while the test thread is blocked in
  // wait_for.
  OnFinished callback() {
    return [this](Finished finished) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(finished));
      changed_.notify_all();
    };
  }
  // Returns a copy of what has arrived once count is reached or the limit has passed, so a caller
  // must check the size before indexing. Records are not removed between calls: a test that has
  // already taken one must ask for 2 to see the next. A limit of 0s turns it into an immediate
  // look.
  std::vector<Finished> wait_for(std::size_t count, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Finished> got_;
};

// The fake records headers as [name, value] pairs. The name is compared with its exact case and
// the first match wins; the "(absent)" text makes a missing header readable in a failed EXPECT_EQ.
std::string header(const Json& request, std::string_view name) {
  for (const auto& pair : request["headers"])
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  return "(absent)";
}

// A tools/call answer with the given result.
std::string result(const Json& value) {
  // A script for the fake is a list of answers, one per request, so even a single answer is
  // wrapped in an array.
  return Json::array({{{"status", 200}, {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", value}}}}}).dump();
}
// One bare answer, not yet a script: callers collect several of them in an array. The text sits in
// a content list with one entry, the shape from which the connector extracts its result.
Json text_answer(std::string_view text) {
  return {{"status", 200},
          {"json", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}}};
}
// Tools/call answers, one per text, oldest first.
std::string text_results(std::initializer_list<std::string_view> texts) {
  Json out = Json::array();
  for (const auto text : texts) out.push_back(text_answer(text));
  return out.dump();
}

// Runs a real connector against the fake over HTTP, with an in-memory vault and one linked bot,
// b1. Without a script the fake answers a tool call with the text "ok", so tests script it just
// where the answer matters.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    ASSERT_TRUE(app.ok()) << app.error();
    // With the override set, gateway_url returns the fake's address before it looks at a database
    // or a stored URL. It is set here and not in the member's initializer so that app.ok() has
    // been asserted before the URL is used.
    endpoint.emplace("ORBRAND_WORKSPACE_MCP", (app.url() + "/mcp").c_str());
    // The secret is stored with a null URL, so the endpoint the connector ends up with can come
    // from the override alone.
    MUST(vault->set(vault_service, vault_account, secret(token, std::nullopt)));
    bots->accounts["b1"] = std::string(vault_account);
  }
  // Follow-ups are stopped while the fake and the receiver still exist. The language is a
  // process-wide setting that one test changes, so it is put back even when that test fails
  // half-way.
  void TearDown() override {
    workspace.stop();
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  }

  // Scripts add up: a second call appends its answers after those not yet used, which the send
  // test relies on. Tests that loop over cases call fake::reset first, so leftovers from one case
  // do not answer the next.
  void answer(std::string_view answers) { fake::script(app.url(), std::string(answers)); }
  // Requests come oldest first and cover what was sent since the last fake::reset. A request whose
  // answer is still being delayed is already listed, which the stopping test depends on.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (auto& request : Json::parse(fake::requests(app.url()))) out.push_back(std::move(request));
    return out;
  }
  // The "params" of each tools/call sent: {"name", "arguments"}.
  std::vector<Json> calls() const {
    // The body arrives as a JSON string and is parsed again here, so the arguments are seen in the
    // order in which the connector wrote them.
    std::vector<Json> out;
    for (const auto& request : requests()) out.push_back(Json::parse(request["body"].get<std::string>())["params"]);
    return out;
  }
  // Folds the three possible outcomes, an error, another kind of result and outside text, into one
  // string that a single EXPECT_EQ can compare. On the way it checks that the text is labelled
  // with its source.
  std::string outside_text(const base::Result<Outcome>& got) {
    if (!got) return "error: " + got.error().message();
    const auto* outside = std::get_if<Outcome::Outside>(&got.value().variant());
    if (!outside) return "not outside text";
    EXPECT_EQ(outside->source, "tavik workspace");
    return outside->text;
  }

  testing_support::TempHome home;
  testing_support::FakeService app{"workspace_mcp", {"--token", token}};
  std::optional<testing_support::ScopedEnv> endpoint;
  std::shared_ptr<orbrand_vault::Memory> vault = std::make_shared<orbrand_vault::Memory>();
  std::shared_ptr<Bots> bots = std::make_shared<Bots>();
  Received received;
  // Declared last on purpose: members are destroyed in reverse order, so the connector goes first,
  // while the receiver its callback points to, the vault, the bots and the fake are still alive.
  // Moving it above them would also use vault and bots before they are constructed.
  Workspace workspace{vault, bots, received.callback()};
};

// ---- the link ----------------------------------------------------------------------------

struct StateDb {
  // Creates the app's database in the given folder with a single settings row, mcp_port. The file
  // is made by the real sqlite3 program, so the connector reads a genuine SQLite file.
  std::filesystem::path folder;
  std::filesystem::path db() const { return folder / "state.db"; }
  // value_sql is an SQL expression, not a bare value, so a case can store text or an integer. The
  // value column has no declared type, hence SQLite keeps the kind it was given. The old file is
  // removed first, because CREATE TABLE would fail on a database that already has the table. The
  // function returns void because ASSERT_EQ requires it.
  void make(const std::string& value_sql) {
    std::filesystem::create_directories(folder);
    std::filesystem::remove(db());
    const std::string sql = "CREATE TABLE settings(key TEXT PRIMARY KEY, value);"
                            "INSERT INTO settings VALUES('mcp_port', " + value_sql + ");";
    const std::string command = std::string(sqlite3_program) + " '" + db().string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// Makes an SQL text literal. Nothing is escaped, so the text must not contain a single quote.
std::string sql_text(std::string_view text) { return "'" + std::string(text) + "'"; }

TEST(WorkspaceGateway, TheOverrideThenThePortInTheAppsDatabaseThenTheStoredUrl) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const auto folder = home.path() / "tavik";
  // A null value unsets the variable. It has to be absent here, because the override would
  // otherwise win before the database is considered.
  testing_support::ScopedEnv no_override("ORBRAND_WORKSPACE_MCP", nullptr);
  testing_support::ScopedEnv tavik("TAVIK_HOME", folder.c_str());
  const std::optional<std::string> stored = "http://127.0.0.1:9/mcp";
  const std::string port = "http://127.0.0.1:8123/mcp";
  // Each case is looked up twice: once with a stored URL to fall back on and once without. A
  // usable port gives the same address both times; a rejected one gives the stored URL first and
  // the no-gateway error second.
  struct Case {
    std::string value_sql;
    std::string with_stored;
    std::string without;
  };
  // The port must be stored as text and be a number from 0 to 65535, with surrounding whitespace
  // and a leading plus allowed. So "\n8123\t" gives port 8123 and "0" gives port 0, while 70000 is
  // out of range and "81 23" has a gap inside; both fall back. The number 8123 stored as an SQL
  // integer falls back too.
  const Case cases[] = {
      {sql_text(" \"8123\" "), port, port},
      {sql_text("+8123"), port, port},
      {sql_text("\n8123\t"), port, port},
      {sql_text("0"), "http://127.0.0.1:0/mcp", "http://127.0.0.1:0/mcp"},
      {"8123", *stored, no_gateway},  // an SQL integer
      {sql_text("70000"), *stored, no_gateway},
      {sql_text("-1"), *stored, no_gateway},
      {sql_text("port"), *stored, no_gateway},
      {sql_text(""), *stored, no_gateway},
      {sql_text("81 23"), *stored, no_gateway},
  };
  StateDb state{folder};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_sql);
    state.make(c.value_sql);
    // Contents and time are taken after make and before both lookups, so a write by either lookup
    // would show. The time catches a rewrite with identical bytes.
    const auto bytes_before = read_file(state.db());
    const auto time_before = std::filesystem::last_write_time(state.db());
    const auto with = gateway_url(stored);
    const auto without = gateway_url(std::nullopt);
    EXPECT_EQ(with ? with.value() : with.error().message(), c.with_stored);
    EXPECT_EQ(without ? without.value() : without.error().message(), c.without);
    // Read only: the file is untouched and nothing appears beside it.
    EXPECT_EQ(read_file(state.db()), bytes_before);
    EXPECT_EQ(std::filesystem::last_write_time(state.db()), time_before);
    // SQLite can put journal files next to a database it opens, and any such file left behind
    // would appear in this listing.
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"state.db"});
  }

  {  // The override wins, as it stands, without the database being read.
    // The database holds a usable port here, so taking the sources in the wrong order would show
    // up as port 8123 instead of the override.
    state.make(sql_text("8123"));
    for (const char* value : {"", "not a url", "http://127.0.0.1:1/x"}) {
      testing_support::ScopedEnv set("ORBRAND_WORKSPACE_MCP", value);
      EXPECT_EQ(MUST(gateway_url(stored)), value);
    }
  }
  {  // No database at all; then neither TAVIK_HOME nor HOME.
    // With TAVIK_HOME still set but the file gone, the lookup must fall through to the stored URL
    // and not fail. The same holds below when no folder can be worked out at all, and there the
    // missing stored URL finally gives the error.
    std::filesystem::remove(state.db());
    EXPECT_EQ(MUST(gateway_url(stored)), *stored);
    testing_support::ScopedEnv no_tavik("TAVIK_HOME", nullptr);
    testing_support::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(MUST(gateway_url(stored)), *stored);
    EXPECT_EQ(gateway_url(std::nullopt).error().message(), no_gateway);
  }
  {  // HOME/.tavik when TAVIK_HOME is not set.
    testing_support::ScopedEnv no_tavik("TAVIK_HOME", nullptr);
    testing_support::ScopedEnv at_home("HOME", home.path().c_str());
    // TAVIK_HOME names the data folder itself, whereas HOME is its parent and .tavik is appended
    // to it. The database is therefore made one level below the temporary home.
    StateDb dotted{home.path() / ".tavik"};
    dotted.make(sql_text("4242"));
    EXPECT_EQ(MUST(gateway_url(std::nullopt)), "http://127.0.0.1:4242/mcp");
  }
}

TEST(WorkspacePaste, TheTokenAndTheLoopbackEndpointAreFoundInWhatTheUserPasted) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url = "http://127.0.0.1:8123/mcp";
  struct Case {
    std::string pasted;
    std::optional<Pasted> expected;
  };
  const Case cases[] = {
      {hex, Pasted{hex, std::nullopt}},
      {upper, Pasted{hex, std::nullopt}},
      {hex.substr(1), std::nullopt},
      {hex + "a", std::nullopt},
      {"no token here " + url, std::nullopt},
      {R"({"mcpServers":{"tavik":{"url":")" + url + R"(","headers":{"Authorization":"Bearer )" + hex + R"("}}}})",
       Pasted{hex, url}},
      {"claude mcp add --transport http tavik url=" + url + " --header 'Authorization: Bearer " + hex + "'",
       Pasted{hex, url}},
      {"tavik, " + url + ", Bearer " + hex, Pasted{hex, url}},
      {"Bearer " + hex + "\u00a0" + url + "\u2003", Pasted{hex, url}},
      {hex + " http://127.0.0.1:8123/mcp/", Pasted{hex, std::nullopt}},
      {hex + " http://localhost:8123/mcp", Pasted{hex, std::nullopt}},
      {hex.substr(1) + "-" + hex, Pasted{hex, std::nullopt}},  // the short run does not count, the next does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    EXPECT_EQ(parse_pasted(c.pasted), c.expected);
  }
  // This is the exact text kept in the vault. A missing URL is written as null, not left out.
  EXPECT_EQ(secret(hex, url), R"({"token":")" + hex + R"(","url":")" + url + R"("})");
  EXPECT_EQ(secret(hex, std::nullopt), R"({"token":")" + hex + R"(","url":null})");
}

TEST_F(WorkspaceTest, LoginReadsTheBotsLinkAndItsErrorsAreTheCallsErrors) {
  EXPECT_EQ(workspace.tool("nobody", "list_projects", json("{}")).error().message(),
            "the bot is not connected to Tavik Workspace");
  // b2 is now linked, but to a vault account with no entry. That and the unreadable entry stored
  // next give the same message, since connecting again cures both.
  bots->accounts["b2"] = "other";
  EXPECT_EQ(workspace.tool("b2", "list_projects", json("{}")).error().message(),
            "no Tavik Workspace token in the keyring: connect it again");
  MUST(vault->set(vault_service, "other", "not json"));
  EXPECT_EQ(workspace.tool("b2", "list_projects", json("{}")).error().message(),
            "no Tavik Workspace token in the keyring: connect it again");
  MUST(vault->set(vault_service, "other", R"({"url":null})"));  // no token: the app answers 401
  EXPECT_EQ(workspace.tool("b2", "list_projects", json("{}")).error().message(), pair_again);
  // An entry that parses but lacks a token is not stopped locally: the request goes out with an
  // empty bearer value, and the app's 401 becomes the pair-again text.
  EXPECT_EQ(header(requests().back(), "Authorization"), "Bearer ");
  // login returns the endpoint together with the token. The stored URL is null, so the endpoint
  // must be the override's.
  EXPECT_EQ(MUST(workspace.login("b1")), std::pair(app.url() + "/mcp", token));
}

TEST_F(WorkspaceTest, ACallIsOneBareJsonRpcPostAndItsAnswerBecomesTextOrAnError) {
  EXPECT_EQ(MUST(workspace.tool("b1", "symbols", json(R"({"project":"p","name":"x"})"))), "ok");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/mcp");
  // Compared as raw text, so the key order, the absence of spaces and the fixed id 1 are all part
  // of what is checked. The caller's arguments must pass through unchanged.
  EXPECT_EQ(sent[0]["body"],
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"symbols","arguments":{"project":"p","name":"x"}}})");
  std::vector<std::string> names;
  for (const auto& pair : sent[0]["headers"]) names.push_back(pair[0]);
  // The whole list is compared, in order, so an extra header such as User-Agent or Accept added by
  // the HTTP library would fail the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
  EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + token);
  EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");

  struct Case {
    std::string name;
    std::string scripted;
    std::string expected;  // "error: …" for an error
  };
  // The mere presence of an error key makes the call fail, even when it is null and a result
  // stands beside it; its message is used if it is a string, otherwise the text is "refused". A
  // result without a usable content list is a success with empty text. Apart from 401 the status
  // does not decide: a 500 that carries a result still yields "fine".
  const Case cases[] = {
      {"401", R"([{"status":401,"body":"Unauthorized"}])", "error: " + pair_again},
      {"not JSON", R"([{"status":200,"body":"Bad Gateway"}])", "error: Tavik Workspace: "},
      {"error null beside a result", R"([{"status":200,"json":{"error":null,"result":{"content":[]}}}])",
       "error: Tavik Workspace: refused"},
      {"error with a message", R"([{"status":200,"json":{"error":{"code":-1,"message":"no such project"}}}])",
       "error: Tavik Workspace: no such project"},
      {"error with a number message", R"([{"status":200,"json":{"error":{"message":7}}}])",
       "error: Tavik Workspace: refused"},
      {"no content", result(Json::object()), ""},
      {"content not a list", result({{"content", "text"}}), ""},
      {"result not an object", result("text"), ""},
      {"an array answer", R"([{"status":200,"json":[1,2]}])", ""},
      {"a 500 with a result", R"([{"status":500,"json":{"result":{"content":[{"text":"fine"}]}}}])", "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.scripted);
    const auto got = workspace.tool("b1", "list_projects", json("{}"));
    const std::string said = got ? got.value() : "error: " + got.error().message();
    // The words after the prefix come from the JSON parser, so the test requires that something
    // follows without fixing what it says.
    if (c.name == "not JSON")
      EXPECT_TRUE(said.starts_with(c.expected) && said.size() > c.expected.size()) << said;
    else
      EXPECT_EQ(said, c.expected);
  }

  // Entries that carry a text are joined with a newline, and the image and the loose string are
  // skipped, giving "one\ntwo". An entry does not need a type: the 500 case above has none and
  // still counts.
  const Json mixed = {{"content", Json::array({{{"type", "text"}, {"text", "one"}},
                                                {{"type", "image"}, {"data", "…"}},
                                                "loose",
                                                {{"type", "text"}, {"text", "two"}}})}};
  answer(result(mixed));
  EXPECT_EQ(MUST(workspace.tool("b1", "list_projects", json("{}"))), "one\ntwo");
  // The same content with isError set must come back as an error holding the joined text, so what
  // the app said about the failure is not lost.
  Json failed = mixed;
  failed["isError"] = true;
  answer(result(failed));
  EXPECT_EQ(workspace.tool("b1", "list_projects", json("{}")).error().message(), "Tavik Workspace: one\ntwo");
}

TEST_F(WorkspaceTest, TransportFailuresNameTheAppOrTheLibrary) {
  // Nothing listens on an unused port, so the connection is refused. That one failure is turned
  // into the advice to open the app; an unparsable URL below keeps the library's explanation.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/mcp";
  EXPECT_EQ(call_tool(nobody, token, "list_projects", json("{}")).error().message(), not_running);
  const auto bad = call_tool("not a url", token, "list_projects", json("{}"));
  EXPECT_TRUE(bad.error().message().starts_with("Tavik Workspace: ")) << bad.error().message();
  EXPECT_NE(bad.error().message(), not_running);

  {  // try_token: the library's text even for a refused connection
    // try_token takes a token and an optional stored URL, not an endpoint, so the dead address has
    // to reach it through the override.
    testing_support::ScopedEnv gone("ORBRAND_WORKSPACE_MCP", nobody.c_str());
    const auto refused = try_token(token, std::nullopt);
    EXPECT_TRUE(refused.error().message().starts_with("Tavik Workspace: ")) << refused.error().message();
    EXPECT_NE(refused.error().message(), not_running);
  }
}

TEST_F(WorkspaceTest, APastedClientMustBeKnownAndMayStartThreads) {
  MUST(try_token(token, std::nullopt));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Pairing is checked with tools/list, which sends no params and starts nothing in the app. The
  // default answer of the fake includes create_thread, so this first attempt passes.
  EXPECT_EQ(sent[0]["body"], R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(try_token(std::string(64, 'b'), std::nullopt).error().message(),
            "Tavik Workspace does not know that token. Pair a client in Tavik Workspace → Settings → Agents & MCP and "
            "copy it from there.");
  // The token is known here, but neither tool creates threads, so the client is refused as
  // read-only.
  const std::string reading = R"([{"status":200,"json":{"result":{"tools":[{"name":"list_threads"},{"name":"why"}]}}}])";
  answer(reading);
  EXPECT_EQ(try_token(token, std::nullopt).error().message(), read_only);
  answer(R"([{"status":200,"json":{"error":{"message":"x"}}}])");
  EXPECT_EQ(try_token(token, std::nullopt).error().message(), read_only);
  // Only an object whose name matches exactly counts. The bare string create_thread and the name
  // with a trailing space are both near misses, so the client is still treated as read-only.
  answer(R"([{"status":200,"json":{"result":{"tools":["create_thread",{"name":"create_thread "}]}}}])");
  EXPECT_EQ(try_token(token, std::nullopt).error().message(), read_only);
  answer(R"([{"status":200,"body":"<html>"}])");
  EXPECT_TRUE(try_token(token, std::nullopt).error().message().starts_with("Tavik Workspace: "));
}

// ---- the catalogue and the calls that run at once ----------------------------------------

TEST_F(WorkspaceTest, TheCatalogueIsTheGoldenListAndOnlyWhoBrokeItAlwaysAsks) {
  // The golden file holds one JSON object per line. Whole lists are compared, so adding, removing
  // or reordering a tool, or changing a word of a description, means changing that file as well.
  std::ifstream in(std::filesystem::path(ORBRAND_CONNECTORS_TESTS_DIR) / "workspace_tools.jsonl");
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) golden.push_back(line);
  std::vector<std::string> got;
  for (const auto& spec : workspace.tools()) {
    // Keys must be added in the order the golden lines use, because the objects are compared as
    // dumped text. The schema is parsed again so that it is printed by the same library as the
    // rest.
    Json line = {{"name", spec.name},
                 {"description", spec.description},
                 {"class", std::string(orbrand_policy::wire_name(spec.klass))},
                 {"schema", Json::parse(spec.schema.dump())}};
    got.push_back(line.dump());
  }
  EXPECT_EQ(got, golden);
  // The name must match in full: a trailing space or a missing workspace_ prefix gives false. Undo
  // and start give false as well, although both are refused by call and need approval.
  for (const auto& [name, asks] : std::vector<std::pair<std::string, bool>>{{"workspace_who_broke_it", true},
                                                                            {"workspace_who_broke_it ", false},
                                                                            {"who_broke_it", false},
                                                                            {"workspace_undo_instruction", false},
                                                                            {"workspace_start", false}})
    EXPECT_EQ(workspace.always_ask(name), asks) << name;
  EXPECT_TRUE(workspace.available_for("b1"));
  EXPECT_FALSE(workspace.available_for("nobody"));
  EXPECT_EQ(workspace.id(), "workspace");
  EXPECT_EQ(workspace.label(), "Tavik Workspace");
}

TEST_F(WorkspaceTest, EachToolSendsOnlyItsOwnArgumentsWithTheirBounds) {
  struct Case {
    std::string tool;
    std::string args;
    std::string sent;  // {"name","arguments"} of the call, or "" when nothing is sent
    // Defaulted so that cases which do send something can leave it out; it is read just for those
    // where sent is empty.
    std::string error = {};
  };
  // Whole timeouts are clamped to 1 to 300 and lengths to 500 to 50000, so 1000 becomes 300 and
  // 100 characters become 500. Negative, fractional or quoted timeouts are not clamped but
  // replaced by the default: -5 gives 120, not 1. ask_author sends 300 even when asked for 10.
  // Arguments are written in the tool's own order and unknown ones dropped. A thread_id of spaces
  // counts as missing, yet " id " is sent untrimmed. A null limit is left out, while "many" is
  // passed on for the app to judge.
  const Case cases[] = {
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":0})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":1}})"},
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":45})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":45}})"},
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":1000})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":300}})"},
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":-5})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":120}})"},
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":30.5})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":120}})"},
      {"workspace_wait", R"({"thread_id":"t","timeout_seconds":"30"})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":120}})"},
      {"workspace_wait", R"({"timeout_seconds":5,"thread_id":"t"})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":5}})"},
      {"workspace_wait", R"({"thread_id":"t"})", R"({"name":"wait_for_thread","arguments":{"thread_id":"t","timeout_seconds":120}})"},
      {"workspace_read_thread", R"({"thread_id":"t","max_chars":100})", R"({"name":"read_thread","arguments":{"thread_id":"t","max_chars":500}})"},
      {"workspace_read_thread", R"({"thread_id":"t","max_chars":20000})", R"({"name":"read_thread","arguments":{"thread_id":"t","max_chars":20000}})"},
      {"workspace_read_thread", R"({"thread_id":"t","max_chars":999999})", R"({"name":"read_thread","arguments":{"thread_id":"t","max_chars":50000}})"},
      {"workspace_read_thread", R"({"thread_id":"t"})", R"({"name":"read_thread","arguments":{"thread_id":"t","max_chars":12000}})"},
      {"workspace_read_thread", R"({"thread_id":" id "})", R"({"name":"read_thread","arguments":{"thread_id":" id ","max_chars":12000}})"},
      {"workspace_read_thread", R"({"thread_id":"   "})", "", "missing `thread_id`"},
      {"workspace_wait", R"({"thread_id":42})", "", "missing `thread_id`"},
      {"workspace_wait", R"({"thread_id":null})", "", "missing `thread_id`"},
      {"workspace_wait", R"([1])", "", "missing `thread_id`"},
      {"workspace_ask_author", R"({"timeout_seconds":10,"question":"why?","line":3,"path":"a.php","project":"p","x":1})",
       R"({"name":"ask_author","arguments":{"project":"p","path":"a.php","line":3,"question":"why?","timeout_seconds":300}})"},
      {"workspace_list_threads", R"({"project":7})", R"({"name":"list_threads","arguments":{}})"},
      {"workspace_list_threads", R"({"project":"web"})", R"({"name":"list_threads","arguments":{"project":"web"}})"},
      {"workspace_list_projects", R"({"project":"web","limit":3})", R"({"name":"list_projects","arguments":{}})"},
      {"workspace_list_projects", R"("odd")", R"({"name":"list_projects","arguments":{}})"},
      {"workspace_search", R"({"limit":null,"extra":1,"project":"web","query":"a \"b\""})",
       R"({"name":"search_threads","arguments":{"query":"a \"b\"","project":"web"}})"},
      {"workspace_search", R"({"limit":"many"})", R"({"name":"search_threads","arguments":{"limit":"many"}})"},
      {"workspace_symbols", R"({"limit":0,"path":"src","exact":false,"mode":"all","name":"X","project":"p","y":2})",
       R"({"name":"symbols","arguments":{"project":"p","name":"X","mode":"all","exact":false,"path":"src","limit":0}})"},
      {"workspace_history", R"({"symbol":"S","project":"p","path":null})", R"({"name":"history","arguments":{"project":"p","symbol":"S"}})"},
      {"workspace_why", R"({"line":"9","path":"a","project":"p"})", R"({"name":"why","arguments":{"project":"p","path":"a","line":"9"}})"},
      {"workspace_error_origin", R"({"limit":2,"project":"p"})", R"({"name":"error_origin","arguments":{"project":"p","limit":2}})"},
      {"workspace_changes", R"({"project":"p","thread_id":"t"})", R"({"name":"changes_by_instruction","arguments":{"thread_id":"t","project":"p"}})"},
      {"workspace_start", R"({"project":"p","prompt":"x"})", "", "workspace_start waits for the user's approval"},
      {"workspace_send", R"({})", "", "workspace_send waits for the user's approval"},
      {"workspace_who_broke_it", R"({})", "", "workspace_who_broke_it waits for the user's approval"},
      {"workspace_undo_instruction", R"({})", "", "workspace_undo_instruction waits for the user's approval"},
      {"workspace_Wait", R"({"thread_id":"t"})", "", "unknown tool workspace_Wait"},
      {"github_search", R"({})", "", "unknown tool github_search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Clears recorded requests, so the count below belongs to this case alone.
    fake::reset(app.url());
    const auto got = workspace.call("b1", c.tool, json(c.args));
    const auto sent = calls();
    // An empty sent means the tool is refused before anything goes over the wire. This covers
    // missing arguments, unknown names and the four tools that wait for approval, which call turns
    // away whatever their arguments are.
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(got ? std::string("ok") : got.error().message(), c.error);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].dump(), c.sent);
      // A successful answer must be wrapped as outside text, not returned as the connector's own
      // words.
      EXPECT_EQ(outside_text(got), "ok");
    }
  }
}

// ---- proposals -----------------------------------------------------------------------------

TEST_F(WorkspaceTest, CardsNameWhatWouldBeDoneInTheCurrentLanguage) {
  struct Case {
    std::string tool;
    std::string args;
    orbrand_ipc::Proposal card;
  };
  const std::string bisect =
      "Tavik Workspace runs the project's own check command against the folder as it was before each earlier turn, "
      "in a temporary checkout (your working tree is not touched), until it finds the turn where the checks went "
      "from passing to failing. It takes a while: each step runs the checks.";
  // A card is drawn even from incomplete arguments: a project of 3 leaves the title's end blank,
  // and instruction 2.5 is shown as 0, although execute refuses such an instruction. An empty
  // title gives no subject, whereas a single space is kept as one. A tool without a card of its
  // own, such as workspace_list_threads, falls back to the card for writing to a thread.
  const Case cases[] = {
      {"workspace_start", R"({"project":"web","prompt":"Fix it\nnow","title":"Fix"})",
       {.title = "Start a thread in Tavik Workspace: web", .subject = "Fix", .body = "Fix it\nnow"}},
      {"workspace_start", R"({"project":3,"title":""})", {.title = "Start a thread in Tavik Workspace: ", .body = ""}},
      {"workspace_start", R"({"title":" "})", {.title = "Start a thread in Tavik Workspace: ", .subject = " "}},
      {"workspace_who_broke_it", R"({"project":"web"})",
       {.title = "Find which earlier instruction broke the checks: web", .body = bisect}},
      {"workspace_undo_instruction", R"({"thread_id":"th-1","instruction":3})",
       {.title = "Take back instruction 3 in a thread in Tavik Workspace",
        .body = "What the turn after message 3 of thread th-1 changed in its folder is undone; what came after it "
                "stays. Files changed since in ways that do not merge are left as they are and listed, to finish by "
                "hand."}},
      {"workspace_undo_instruction", R"({"instruction":2.5})",
       {.title = "Take back instruction 0 in a thread in Tavik Workspace",
        .body = "What the turn after message 0 of thread  changed in its folder is undone; what came after it "
                "stays. Files changed since in ways that do not merge are left as they are and listed, to finish by "
                "hand."}},
      {"workspace_send", R"({"thread_id":"t","text":"Go on"})", {.title = "Write to a thread in Tavik Workspace", .body = "Go on"}},
      {"workspace_list_threads", R"({})", {.title = "Write to a thread in Tavik Workspace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(workspace.describe("b1", c.tool, json(c.args)), c.card);
    // The title alone must equal the one on the full card, so a caller may use either for the same
    // proposal.
    EXPECT_EQ(workspace.title_offline("b1", c.tool, json(c.args)), c.card.title);
  }
  // Drawing cards must not contact the app, since nothing has been approved at that point.
  EXPECT_TRUE(requests().empty());
}

TEST_F(WorkspaceTest, AnApprovedStartSendsTheTaskAndFollowsTheNewThread) {
  const std::string line80(80, 'x');
  struct Case {
    std::string args;
    std::string sent;
    std::string title;
  };
  // A blank title is replaced by the prompt's first line, cut to 60 characters: the 80 x's become
  // 60, and "Fix the login\r\nsecond line" loses everything from the \r on. A title that was given
  // is not cut, so all 80 remain. worktree is true unless it is the boolean false; the string
  // "false" does not turn it off. A provider that is not a string is dropped.
  const Case cases[] = {
      {R"({"project":"web","prompt":"Fix the login\r\nsecond line","title":"  "})",
       R"({"project":"web","prompt":"Fix the login\r\nsecond line","title":"Fix the login","worktree":true})",
       "Fix the login"},
      {R"({"project":"web","prompt":")" + line80 + R"(","worktree":"false","provider":"codex"})",
       R"({"project":"web","prompt":")" + line80 + R"(","title":")" + line80.substr(0, 60) +
           R"(","worktree":true,"provider":"codex"})",
       line80.substr(0, 60)},
      {R"({"project":"web","prompt":"p","title":")" + line80 + R"(","worktree":false,"provider":7})",
       R"({"project":"web","prompt":"p","title":")" + line80 + R"(","worktree":false})", line80},
  };
  // Does two jobs: it names the thread and, once incremented, is the number of records expected so
  // far. The first round uses th-0 and then waits for 1 record.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fake::reset(app.url());
    const std::string thread = "th-" + std::to_string(index++);
    // The first answer goes to create_thread and must be JSON text holding the thread_id; the
    // second goes to the wait that the follow-up sends by itself.
    answer(text_results({R"({"thread_id":")" + thread + R"("})", "Status: idle\nLast reply: Done."}));
    EXPECT_EQ(MUST(workspace.execute("b1", "workspace_start", json(c.args))),
              "Started «" + c.title + "» in Tavik Workspace (thread " + thread +
                  "). The thread here is told when it is done.");
    const auto got = received.wait_for(index);
    ASSERT_EQ(got.size(), index);
    EXPECT_EQ(got.back().thread, thread);
    EXPECT_EQ(got.back().title, c.title);
    // Read after wait_for has returned, so the follow-up's request is certain to be among them.
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["name"], "create_thread");
    EXPECT_EQ(sent[0]["arguments"].dump(), c.sent);
    // The follow-up asks for a wait of 3600, well above the 300 allowed to a bot that calls
    // workspace_wait. It does not go through that tool's bounds.
    EXPECT_EQ(sent[1].dump(), R"({"name":"wait_for_thread","arguments":{"thread_id":")" + thread +
                                  R"(","timeout_seconds":3600}})");
  }

  fake::reset(app.url());
  // An answer without a thread_id cannot be followed, so it becomes an error that quotes what the
  // app said.
  answer(text_results({"Created a thread."}));
  EXPECT_EQ(workspace.execute("b1", "workspace_start", json(R"({"project":"web","prompt":"p"})")).error().message(),
            "Tavik Workspace answered: Created a thread.");
  EXPECT_EQ(workspace.execute("b1", "workspace_start", json(R"({"project":" ","prompt":"p"})")).error().message(),
            "missing `project`");
  EXPECT_EQ(workspace.execute("b1", "workspace_start", json(R"({"project":"web"})")).error().message(),
            "missing `prompt`");
  EXPECT_EQ(calls().size(), 1u);  // no follow-up, no call for the missing arguments
  EXPECT_EQ(workspace.following(), 0u);
}

TEST_F(WorkspaceTest, AnAppThatEndsMidSendGetsTheTextOnceAndTheOutcomeIsUnknown) {
  peer_endings::check({.service = "Tavik Workspace",
                       .path = "/mcp",
                       .script = [&](const Json& answers) { answer(answers.dump()); },
                       .sent = [&] {
                         // Counts send_message alone. Reads through list_projects and the waits of
                         // follow-ups also reach the fake, and counting them would hide whether
                         // the text itself was sent once.
                         const auto sent = calls();
                         return static_cast<std::size_t>(std::count_if(
                             sent.begin(), sent.end(), [](const Json& call) { return call["name"] == "send_message"; }));
                       },
                       .read = [&] { (void)workspace.tool("b1", "list_projects", json("{}")); },
                       .send = [&] {
                         return workspace.execute("b1", "workspace_send", json(R"({"thread_id":"ab-cd","text":"Go on"})"));
                       }});
}

TEST_F(WorkspaceTest, SendUndoAndWhoBrokeItCarryOutTheirOneCall) {
  // The language is looked up when a card is drawn, not when the connector is built: switching it
  // changes the next title. It is set back before the English texts below are compared.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const std::string written_nb = workspace.describe("b1", "workspace_send", json("{}")).title;
  EXPECT_NE(written_nb, "Write to a thread in Tavik Workspace");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);

  // Writing to a thread also starts a follow-up, hence two answers: the first for send_message,
  // the second for its wait.
  answer(text_results({"Sent.", "Status: failed\nLast reply: It broke."}));
  EXPECT_EQ(MUST(workspace.execute("b1", "workspace_send", json(R"({"thread_id":"ab-cd","text":"Go on"})"))),
            "Written to the thread: Sent.");
  const auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // A sent message has no title, so the first eight characters of the thread id stand in. "ab-cd"
  // is shorter and stays whole; further down, 0123456789 becomes 01234567.
  EXPECT_EQ(got[0], (Finished{"b1", "ab-cd", "ab-cd", "It broke.", "Tavik Workspace: «ab-cd» failed.\n\nIt broke.",
                              "failed"}));
  auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"name":"send_message","arguments":{"thread_id":"ab-cd","text":"Go on"}})");

  fake::reset(app.url());
  answer(text_results({"Sent."}));
  // Queued behind "Sent.", so it is the wait and not the send that gets a body which is not JSON.
  // The send succeeds, and the broken wait is reported in a record without a status.
  answer(R"([{"status":200,"body":"gone"}])");
  MUST(workspace.execute("b1", "workspace_send", json(R"({"thread_id":"0123456789","text":"x"})")));
  const auto second = received.wait_for(2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].title, "01234567");
  EXPECT_FALSE(second[1].status);

  struct Case {
    std::string tool;
    std::string args;
    std::string sent;  // "" when nothing is sent
    std::string result;
  };
  // An instruction must be a whole number of 0 or more; "3", 2.5 and -1 are all reported as
  // missing, and nothing is sent. Unlike call, execute accepts the approval tools, and it also
  // runs a plain reading tool such as workspace_list_threads.
  const Case cases[] = {
      {"workspace_undo_instruction", R"({"thread_id":"t","instruction":3})",
       R"({"name":"undo_instruction","arguments":{"thread_id":"t","instruction":3}})", "ok"},
      {"workspace_undo_instruction", R"({"thread_id":"t","instruction":0})",
       R"({"name":"undo_instruction","arguments":{"thread_id":"t","instruction":0}})", "ok"},
      {"workspace_undo_instruction", R"({"thread_id":"t","instruction":"3"})", "", "error: missing `instruction`"},
      {"workspace_undo_instruction", R"({"thread_id":"t","instruction":2.5})", "", "error: missing `instruction`"},
      {"workspace_undo_instruction", R"({"thread_id":"t","instruction":-1})", "", "error: missing `instruction`"},
      {"workspace_undo_instruction", R"({"instruction":1})", "", "error: missing `thread_id`"},
      {"workspace_who_broke_it", R"({"project":"web","x":1})", R"({"name":"who_broke_it","arguments":{"project":"web"}})",
       "ok"},
      {"workspace_who_broke_it", R"({})", "", "error: missing `project`"},
      {"workspace_send", R"({"thread_id":"t"})", "", "error: missing `text`"},
      {"workspace_send", R"({"text":"t"})", "", "error: missing `thread_id`"},
      {"workspace_list_threads", R"({"project":"web"})", R"({"name":"list_threads","arguments":{"project":"web"}})",
       "ok"},
      {"workspace_nothing", R"({})", "", "error: unknown tool workspace_nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    fake::reset(app.url());
    const auto done = workspace.execute("b1", c.tool, json(c.args));
    EXPECT_EQ(done ? done.value() : "error: " + done.error().message(), c.result);
    sent = calls();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      // Exactly one request also shows that these tools, unlike start and send, are not followed
      // by a wait.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].dump(), c.sent);
    }
  }
  EXPECT_EQ(workspace.execute("nobody", "workspace_who_broke_it", json(R"({"project":"web"})")).error().message(),
            "the bot is not connected to Tavik Workspace");
}

TEST(WorkspaceEnded, TheStatusLineAndTheLastReply) {
  struct Case {
    std::string answer;
    std::string status;
    std::string reply;
  };
  // The status is read from the first line alone: after "Thread t" the line "Status: failed" is
  // ignored and idle is assumed. The reply is everything behind the first "Last reply:", trimmed
  // at both ends, so "\n  a\nb  " gives "a\nb" and a second marker stays part of the text.
  const Case cases[] = {
      {"Status: idle\nTitle: x\nLast reply: Done.\n", "idle", "Done."},
      {"Status:  needs_approval \r\nLast reply:\n  a\nb  ", "needs_approval", "a\nb"},
      {"Thread t\nStatus: failed\nLast reply: x", "idle", "x"},
      {"", "idle", ""},
      {"Status: interrupted", "interrupted", ""},
      {"Last reply: one Last reply: two", "idle", "one Last reply: two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ended(c.answer), std::pair(c.status, c.reply));
  }
}

TEST_F(WorkspaceTest, AFollowUpWaitsThroughStillRunningAndTellsHowTheThreadEnded) {
  // The é takes two bytes in UTF-8, so the string is 601 bytes long. It must pass uncut, which
  // shows that the limit counts characters and not bytes.
  const std::string long_reply = std::string(599, 'r') + "é";  // 600 characters
  struct Case {
    std::vector<std::string> answers;
    Finished expected;
  };
  // In the message the reply is cut after 600 characters and given an ellipsis, while the record's
  // own reply field keeps all 601. An unknown status such as weird is passed on as it is but
  // worded as done. With no reply, the blank line and the text after it are left out.
  const Case cases[] = {
      {{"Still running…", "Still running…", "Still running…", "Status: idle\nThread: t\nLast reply: Done."},
       {"b1", "t", "Task", "Done.", "Tavik Workspace: «Task» is done.\n\nDone.", "idle"}},
      {{"Status: needs_approval\nLast reply: May I?"},
       {"b1", "t", "Task", "May I?", "Tavik Workspace: «Task» waits for your approval in Tavik Workspace.\n\nMay I?",
        "needs_approval"}},
      {{"Status: interrupted\n"}, {"b1", "t", "Task", "", "Tavik Workspace: «Task» was stopped.", "interrupted"}},
      {{"All done.\nLast reply: Fine."}, {"b1", "t", "Task", "Fine.", "Tavik Workspace: «Task» is done.\n\nFine.", "idle"}},
      {{"Status: weird\nLast reply: " + long_reply + "x"},
       {"b1", "t", "Task", long_reply + "x", "Tavik Workspace: «Task» is done.\n\n" + long_reply + "…", "weird"}},
      {{"Status: idle\nLast reply: " + long_reply},
       {"b1", "t", "Task", long_reply, "Tavik Workspace: «Task» is done.\n\n" + long_reply, "idle"}},
  };
  // The receiver keeps records across cases, so the expected number grows by one with each round.
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.back());
    fake::reset(app.url());
    Json scripted = Json::array();
    for (const auto& text : c.answers) scripted.push_back(text_answer(text));
    answer(scripted.dump());
    const auto began = std::chrono::steady_clock::now();
    workspace.follow("b1", "t", "Task");
    const auto got = received.wait_for(++count);
    ASSERT_EQ(got.size(), count);
    EXPECT_EQ(got.back(), c.expected);
    // One request per scripted answer: the follow-up asks again while told that the thread is
    // still running and ends at the first other answer.
    EXPECT_EQ(calls().size(), c.answers.size());
    // An app that answers "Still running" at once is asked again only after a second.
    if (c.answers.size() > 1) {
      // Three "Still running" answers before the last mean three pauses, so at least 3 seconds
      // must have passed. The bound is a minimum, which a slow machine cannot break.
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(c.answers.size() - 1));
    }
  }

  // The app gone mid-wait: one record with the not-running text and no status.
  fake::reset(app.url());
  answer(text_results({"Still running…"}));
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/mcp";
  {
    // The dead address holds for this block alone, so the test needs the follow-up to take its
    // endpoint while follow is still being called.
    testing_support::ScopedEnv gone("ORBRAND_WORKSPACE_MCP", nobody.c_str());
    workspace.follow("b1", "t", "Task");
  }
  const auto got = received.wait_for(++count);
  ASSERT_EQ(got.size(), count);
  // On failure the error text takes the place of the reply, and the message names the thread
  // without saying how it ended. The empty status tells this apart from a thread that finished.
  EXPECT_EQ(got.back(), (Finished{"b1", "t", "Task", not_running, "Tavik Workspace, «Task»: " + not_running, std::nullopt}));

  // A bot without a link gets no follow-up at all.
  for (int i = 0; i < 6000 && workspace.following() > 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above first lets the previous follow-up leave the count, because its record can
  // arrive before it is taken off. Otherwise the 0 expected below could fail for the wrong reason.
  workspace.follow("nobody", "t", "Task");
  EXPECT_EQ(workspace.following(), 0u);
}

TEST_F(WorkspaceTest, StoppingAbortsTheWaitsAndCallsNoOne) {
  // Both answers are held back longer than the 20-second bound below, so a stop that waited for
  // them to arrive would fail the test.
  answer(R"([{"status":200,"delay":30,"json":{}},{"status":200,"delay":30,"json":{}}])");
  workspace.follow("b1", "t1", "One");
  workspace.follow("b1", "t2", "Two");
  // Waits up to 1200 × 50 ms, one minute, until both requests have reached the fake. Stopping
  // sooner could catch a follow-up before its request, and the aborting of a pending one would go
  // untested.
  for (int i = 0; i < 1200 && calls().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(workspace.following(), 2u);
  const auto began = std::chrono::steady_clock::now();
  workspace.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(workspace.following(), 0u);
  // The zero limit takes what is there right after the stop. An aborted wait must not deliver a
  // record, not even one that reports a failure.
  EXPECT_TRUE(received.wait_for(1, 0s).empty());
  workspace.follow("b1", "t3", "Three");  // none starts after the stop
  EXPECT_EQ(workspace.following(), 0u);
}

}  // namespace
