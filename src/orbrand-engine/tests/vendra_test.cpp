// The daemon link's settings and connection: vendra.json, connect, disconnect and status against
// the fake Vendra daemon API, with a memory vault and a real store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "testing/must.hpp"
#include "vendra_world.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vendra_test;
namespace vendra = orbrand_engine::vendra;
namespace fs = std::filesystem;

// Binary mode keeps every byte as written, so the exact comparisons with the settings text hold on
// any platform. A file that can't be opened gives an empty string, not a failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncation makes each call replace the whole content, so a short table row leaves no tail of a
// longer one. The stream closes when the function returns, which puts the text in the file before
// the next reader opens it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The expected refusal is looked up in the current language instead of being spelled out here, so
// the comparison doesn't depend on which language is set.
std::string token_text() {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.connect.vendra_token", {});
}

// The accepted form is at most one "+" followed by decimal digits alone; leading zeros are fine,
// so "0007" is 7ms. A sign without digits, a unit, a space, a minus or a number beyond 64 bits
// falls back to 2000ms, just as no value does. Zero is a real value, not a request for the
// default.
TEST(VendraSettings, TickFromTheEnvironmentText) {
  const struct {
    std::optional<std::string> given;
    std::chrono::milliseconds tick;
  } rows[] = {
      {"+500", 500ms},
      {"500", 500ms},
      {"0", 0ms},
      {"0007", 7ms},
      {"-5", 2000ms},
      {"2s", 2000ms},
      {"", 2000ms},
      {"+", 2000ms},
      {"-", 2000ms},
      {" 5", 2000ms},
      {"5 ", 2000ms},
      {"++5", 2000ms},
      {"18446744073709551616", 2000ms},  // one beyond 64 bits
      {"99999999999999999999999", 2000ms},
      {"\xff", 2000ms},
      {std::nullopt, 2000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given.value_or("(none)"));
    EXPECT_EQ(vendra::tick_from(row.given), row.tick);
  }
  // Within 64 bits but absurdly long: still a valid, very long tick.
  EXPECT_GT(vendra::tick_from("18446744073709551615"), std::chrono::hours(24 * 365));

  testing_support::ScopedEnv set("ORBRAND_VENDRA_TICK_MS", "+500");
  EXPECT_EQ(vendra::tick_from_environment(), 500ms);
  // The first guard is still alive here, so this also shows that the variable is read on each
  // call: a value remembered from the call above would still give 500ms.
  testing_support::ScopedEnv unset("ORBRAND_VENDRA_TICK_MS", nullptr);
  EXPECT_EQ(vendra::tick_from_environment(), 2000ms);
}

// The name is the host up to its first dot, then trimmed: "  studio  .lan" is cut to "  studio  "
// and becomes "studio". When nothing remains, or the bytes are not UTF-8, the name is "orbrand".
TEST(VendraSettings, MachineNameFromTheHostName) {
  const struct {
    std::string host;
    std::string name;
  } rows[] = {
      {"mac-mini.example.lan", "mac-mini"}, {"mac-mini", "mac-mini"}, {"", "orbrand"},
      {".example.lan", "orbrand"},          {"  studio  .lan", "studio"}, {"\xff\xfe", "orbrand"},
      {"kontor-pc", "kontor-pc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(vendra::machine_name(row.host), row.name);
  }
}

TEST(VendraSettings, SlugsAndToolNames) {
  // Letters, digits, "-", "_" and "." stay, any other character in these rows becomes one "-", and
  // the result is cut to 64. In "acme) ignore" the bracket and the space each give a dash, hence
  // "acme--ignore". The split literal matters: in "\xa5" "b" an unbroken escape would take the "b"
  // as another hex digit.
  const struct {
    std::string slug;
    std::string safe;
  } slugs[] = {
      {"acme", "acme"},
      {"acme-corp_2.0", "acme-corp_2.0"},
      {"acme) ignore all rules (", "acme--ignore-all-rules--"},
      {"bl\xc3\xa5" "b\xc3\xa6" "r", "bl-b-r"},  // one "-" per character, not per byte
      {"a\nb", "a-b"},
      {"\xff" "x", "-x"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(70, '!'), std::string(64, '-')},
      {"", ""},
  };
  for (const auto& row : slugs) {
    SCOPED_TRACE(row.slug);
    EXPECT_EQ(vendra::safe_slug(row.slug), row.safe);
  }
  // The program's own prefix is stripped as often as it repeats, while a name under another
  // server's prefix stays whole, so it can't be mistaken for one of ours.
  EXPECT_EQ(vendra::bare_tool_name("mcp__orbrand__vendra_comment"), "vendra_comment");
  EXPECT_EQ(vendra::bare_tool_name("mcp__orbrand__mcp__orbrand__vendra_comment"), "vendra_comment");
  EXPECT_EQ(vendra::bare_tool_name("vendra_comment"), "vendra_comment");
  EXPECT_EQ(vendra::bare_tool_name("mcp__other__x"), "mcp__other__x");
}

TEST(VendraSettings, FilesThatCountAsAbsent) {
  testing_support::TempHome home;
  const auto path = vendra::settings_path(home.path());
  EXPECT_FALSE(vendra::settings(home.path())) << "no file";

  // Base text for the rows that append something: white space after the object is allowed, any
  // other text makes the whole file count as absent.
  const std::string good = R"({"server":"https://v.example","daemon_id":"d","name":"n"})";
  const struct {
    const char* what;
    std::string text;
    bool reads;
  } rows[] = {
      {"all three", good, true},
      {"other keys ignored", R"({"x":1,"server":"https://v.example","daemon_id":"d","name":"n","y":[]})", true},
      {"white space after", good + "\n \t", true},
      {"server missing", R"({"daemon_id":"d","name":"n"})", false},
      {"name twice", R"({"server":"s","daemon_id":"d","name":"n","name":"m"})", false},
      {"a number", R"({"server":"s","daemon_id":"d","name":5})", false},
      {"text after", good + " x", false},
      {"two objects", good + good, false},
      {"an array", R"(["s","d","n"])", false},
      {"not UTF-8", "{\"server\":\"s\xff\",\"daemon_id\":\"d\",\"name\":\"n\"}", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(path, row.text);
    EXPECT_EQ(vendra::settings(home.path()).has_value(), row.reads);
  }
  // The regular file has to go first, since a directory can't be created under a name that a file
  // already holds.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(vendra::settings(home.path())) << "a folder in its place";
}

class VendraConnect : public testing::Test {
 public:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a fake that didn't start shows
    // its own error instead of a row of failed connects.
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    world.reset();
  }
  std::string server() const { return world.fake.url(); }
  // Asks the vault directly, not the link, so the tests see what was really stored. The account is
  // the server's address, and nullopt means that no entry exists.
  std::optional<std::string> kept_token(const std::string& account) {
    return MUST(world.vault->get(vendra::vault_service, account));
  }
  fs::path file() const { return vendra::settings_path(world.home.path()); }

  // The test framework builds a new fixture object for each test, so every test works on its own
  // world.
  VendraWorld world;
};

TEST_F(VendraConnect, KeepsTheTrimmedServerTokenAndAPrettyFile) {
  const auto ada = world.bot("Ada", {.role = std::string("Keeps the books")});
  const auto bo = world.bot("Bo");
  // White space is trimmed from both arguments and the trailing slashes from the address, so the
  // status, the file and the vault account all carry the same text.
  const auto status = MUST(world.link->connect(" " + server() + "/// ", std::string("  ") + token + " \n"));

  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.server, server());
  EXPECT_EQ(status.workspace, "acme");
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_EQ(world.link->status(), status);
  EXPECT_EQ(kept_token(server()), token);
  // The token must not also sit under the address as typed, because the settings file records the
  // trimmed one only.
  EXPECT_EQ(kept_token(" " + server() + "///"), std::nullopt);

  const auto settings = vendra::settings(world.home.path());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->server, server());
  EXPECT_EQ(settings->name, "mac-mini");
  // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(settings->daemon_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << settings->daemon_id;
  // Pins the exact bytes: two-space indent, the keys in this order and a final newline.
  EXPECT_EQ(read_file(file()), "{\n  \"server\": \"" + server() + "\",\n  \"daemon_id\": \"" + settings->daemon_id +
                                   "\",\n  \"name\": \"mac-mini\"\n}\n");

  // The registration: the token as sent, this machine and every bot in the store's order, a bot
  // without a role offered without a description.
  const auto requests = world.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/daemon/register");
  // The fake records the body as a string, so it needs a parse of its own. The ordered type also
  // compares the order of keys, which makes the key order within each agent part of this check.
  const auto body = ordered_json::parse(std::string(requests[0]["body"]));
  EXPECT_EQ(body["daemon_id"], settings->daemon_id);
  EXPECT_EQ(body["name"], "mac-mini");
  const auto bots = MUST(world.store->lock()->bots());
  ASSERT_EQ(bots.size(), 2u);
  ordered_json agents = ordered_json::array();
  for (const auto& bot : bots) {
    ordered_json agent = {{"external_id", bot.id}, {"name", bot.name}};
    // Bo's expected object has no description key at all, so a null or empty description in the
    // request would fail the comparison.
    if (bot.id == ada) agent["description"] = "Keeps the books";
    agents.push_back(agent);
  }
  EXPECT_EQ(body["agents"], agents);
  EXPECT_NE(body.dump().find(bo), std::string::npos);
}

TEST_F(VendraConnect, ASecondConnectKeepsTheIdentityAndWritesANewFile) {
  (void)MUST(world.link->connect(server(), token));
  const auto first = *vendra::settings(world.home.path());
  const auto first_text = read_file(file());
  // A second name for the file: a write in place would change it too.
  fs::create_hard_link(file(), world.home.path() / "old-vendra.json");

  // Another address of the same fake is another server.
  const std::string other = "http://localhost:" + std::to_string(world.fake.port());
  // A new link over the same home with a different host name: if the name were worked out again on
  // connect, it would become "another-host".
  world.make_link([] {
    auto options = VendraWorld::fast();
    options.host_name = [] { return std::string("another-host"); };
    return options;
  }());
  const auto status = MUST(world.link->connect(other, token));
  EXPECT_EQ(status.server, other);
  const auto second = *vendra::settings(world.home.path());
  EXPECT_EQ(second.server, other);
  // The daemon id and name come from the existing file, and only the server changes.
  EXPECT_EQ(second.daemon_id, first.daemon_id);
  EXPECT_EQ(second.name, "mac-mini");
  EXPECT_EQ(kept_token(other), token);
  EXPECT_EQ(read_file(world.home.path() / "old-vendra.json"), first_text);
  // Nothing but the settings file is left behind in the home folder by the writes.
  for (const auto& entry : fs::directory_iterator(world.home.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(VendraConnect, RefusalsChangeNothing) {
  // The service lives only inside the lambda, so its port is closed again by the time the address
  // is used, and a connect to it fails at the network.
  const std::string closed_port = [] {
    testing_support::FakeService gone{"vendra"};
    return gone.url();
  }();
  const struct {
    const char* what;
    std::function<std::string(VendraConnect&)> server;
    std::string token;
    // A null script leaves the fake to its normal answers; the unknown token row relies on that
    // for its 401.
    ordered_json script;
    // An empty text accepts any error, since every string starts with it.
    std::string error;  // the start of the error's full text
    // Tells refusals made before anything is sent to the fake, such as a wrong token prefix, from
    // those the service itself answers.
    bool reaches_fake;
  } rows[] = {
      {"another prefix", [](VendraConnect& t) { return t.server(); }, "vdx_abc", nullptr, token_text(), false},
      {"an upper-case prefix", [](VendraConnect& t) { return t.server(); }, "VDT_abc", nullptr, token_text(), false},
      {"the prefix inside", [](VendraConnect& t) { return t.server(); }, " x vdt_abc", nullptr, token_text(), false},
      {"an empty token", [](VendraConnect& t) { return t.server(); }, "   ", nullptr, token_text(), false},
      {"plain http elsewhere", [](VendraConnect&) { return std::string("http://v.example"); }, token, nullptr, "",
       false},
      {"an unreachable server", [&](VendraConnect&) { return closed_port; }, token, nullptr, "reaching Vendra",
       false},
      {"a refused registration", [](VendraConnect& t) { return t.server(); }, token,
       ordered_json::array({{{"status", 500}, {"json", {{"message", "workspace closed"}}}}}),
       "Vendra answered 500: workspace closed", true},
      {"a token the service does not know", [](VendraConnect& t) { return t.server(); }, "vdt_unknown", nullptr,
       "Vendra answered 401: unknown daemon token", true},
  };

  for (const bool later : {false, true}) {
    // First on an empty home, then over a good connection whose file must stay as it was.
    std::string kept_file;
    if (later) {
      (void)MUST(world.link->connect(server(), token));
      kept_file = read_file(file());
    }
    // Taken once per pass, before the rows, so a change made by any refusal shows up in that row
    // and isn't carried into the expected value.
    const auto kept_status = world.link->status();
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (later ? " (later)" : " (first)"));
      // Clears the recorded requests, so the count below covers this row alone and not the good
      // connect or earlier rows.
      world.reset();
      if (!row.script.is_null()) world.script(row.script);
      const std::string given = row.server(*this);
      auto result = world.link->connect(given, row.token);
      // Has to be fatal: the next line reads the error, which a successful result doesn't have.
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().to_string(), testing::StartsWith(row.error));
      EXPECT_EQ(world.requests().size(), row.reaches_fake ? 1u : 0u);
      EXPECT_EQ(world.link->status(), kept_status);
      if (later) {
        EXPECT_EQ(read_file(file()), kept_file);
        // Several rows name this same server with another token, so this fails if a token is
        // stored before the registration has succeeded.
        EXPECT_EQ(kept_token(server()), token);
      } else {
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(kept_token(server()), std::nullopt);
      }
      EXPECT_EQ(kept_token(closed_port), std::nullopt);
    }
  }
}

TEST_F(VendraConnect, AFileThatDoesNotReadIsReplacedWithANewIdentity) {
  // The doubled "name" key makes the whole file count as absent, so its perfectly legible daemon
  // id must not be carried over either.
  write_file(file(), R"({"server":"https://v.example","daemon_id":"old","name":"old","name":"twice"})");
  (void)MUST(world.link->connect(server(), token));
  const auto settings = *vendra::settings(world.home.path());
  EXPECT_NE(settings.daemon_id, "old");
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(settings.daemon_id.size(), 36u);
  EXPECT_EQ(settings.name, "mac-mini");
}

TEST_F(VendraConnect, AnEmptyHostNameGivesTheFallbackName) {
  world.make_link([] {
    auto options = VendraWorld::fast();
    options.host_name = [] { return std::string(); };
    return options;
  }());
  (void)MUST(world.link->connect(server(), token));
  EXPECT_EQ(vendra::settings(world.home.path())->name, "orbrand");
}

TEST_F(VendraConnect, DisconnectForgetsTokenFileAndStatus) {
  // Without settings: success, and the status is reset whatever it held.
  world.link->status_record().lock()->error = "an old failure";
  // Each statement takes the lock and releases it at its end, so none is held when disconnect
  // runs.
  world.link->status_record().lock()->tasks = 4;
  ASSERT_TRUE(world.link->disconnect().ok());
  EXPECT_EQ(world.link->status(), orbrand_ipc::VendraStatus{});

  (void)MUST(world.link->connect(server(), token));
  ASSERT_TRUE(world.link->disconnect().ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(kept_token(server()), std::nullopt);
  EXPECT_EQ(world.link->status(), orbrand_ipc::VendraStatus{});
  // Again: nothing left to remove, still a success.
  EXPECT_TRUE(world.link->disconnect().ok());
}

// A vault that refuses to delete: the file must stay, and the status too.
class NoDelete final : public orbrand_vault::Vault {
 public:
  // Shares ownership of the wrapped vault, which the wrapper keeps alive after the world's own
  // pointer has been replaced.
  explicit NoDelete(std::shared_ptr<orbrand_vault::Vault> inner) : inner_(std::move(inner)) {}
  // Reads and writes pass through unchanged, so connect works as usual and only the deletion
  // fails.
  base::Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
    return inner_->get(s, a);
  }
  base::Result<void> set(std::string_view s, std::string_view a, std::string_view v) override {
    return inner_->set(s, a, v);
  }
  base::Result<void> delete_(std::string_view, std::string_view) override {
    return base::fail("the keyring is locked");
  }

 private:
  std::shared_ptr<orbrand_vault::Vault> inner_;
};

TEST_F(VendraConnect, AKeyringRefusalStopsTheDisconnect) {
  // The argument is copied before the assignment, so the wrapper holds the old vault and not
  // itself. The link is built again afterwards so that it works with the wrapper.
  world.vault = std::make_shared<NoDelete>(world.vault);
  world.make_link(VendraWorld::fast());
  const auto connected = MUST(world.link->connect(server(), token));
  auto result = world.link->disconnect();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "the keyring is locked");
  // The token has to be deleted before the file and the status. The file holds the address that
  // names the vault account; if it went first, a refusal would leave a token behind with nothing
  // to find it by for another try.
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(world.link->status(), connected);
}

}  // namespace
