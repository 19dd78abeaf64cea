// A pasted Claude Code token: reading it out of the text, keeping it, and handing it to sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_fakes.hpp"
#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using engine_tests::AgentWorld;
using orbrand_ipc::AgentInfo;
using orbrand_ipc::AgentKind;

const std::string token = "sk-ant-oat01-" + std::string(40, 'A') + "_b-" + std::string(50, '9') + "-xyzAA";
const std::string not_a_token = "That is not a token from claude setup-token: it begins sk-ant-oat";

std::string error_of(const base::Error& error) { return error.to_string(); }

std::string lookup_grok_not_installed() {
  return orbrand_i18n::lookup(orbrand_i18n::Lang::En, "daemon.agent.grok_not_installed");
}

TEST(ClaudeTokenFrom, OneTable) {
  const std::string part1 = token.substr(0, 40), part2 = token.substr(40, 40), part3 = token.substr(80);
  const std::string forty = "sk-ant-oat01-" + std::string(27, 'x');
  struct Case {
    std::string name;
    std::string pasted;
    std::optional<std::string> want;  // none: not a token
  };
  const std::vector<Case> cases = {
      {"the token alone", token, token},
      {"the whole setup-token dialogue",
       "\u2713 Long-lived authentication token created successfully!\n\nYour OAuth token (valid for 1 year):\n\n" +
           token + "\n\nStore this token securely. You won't be able to see it again.\n\nUse this token by setting: "
                   "export CLAUDE_CODE_OAUTH_TOKEN=<token>\n",
       token},
      {"wrapped over three lines", "Your OAuth token:\n" + part1 + "\n" + part2 + "\n" + part3 + "\n\nStore it.\n", token},
      {"wrapped lines indented, CR LF ends", "  " + part1 + " \r\n\t" + part2 + "\r\n " + part3 + "\r\n", token},
      {"a following line with a blank ends it", token + "\nStore this token securely.\n", token},
      {"a following line with a full stop ends it", part1 + part2 + "\n" + part3 + ".\n", part1 + part2},
      {"a trailing full stop is cut", "Here it is: " + token + ".", token},
      {"a run ended inside its line does not go on", token + " \u2190 yours\n" + std::string(50, 'Z') + "\n", token},
      {"the prefix alone, the rest wrapped", "sk-ant-oat\n" + token.substr(10) + "\n", token},
      {"after an assignment", "export CLAUDE_CODE_OAUTH_TOKEN=" + token + "\n", token},
      {"the first line holding the prefix wins",
       "first: sk-ant-oat01-" + std::string(40, 'f') + "\nsecond: " + token + "\n",
       "sk-ant-oat01-" + std::string(40, 'f')},
      {"bytes that are not UTF-8 around it", "\xff\xfe " + token + " \xc3\n", token},
      {"exactly 40 characters", forty, forty},
      {"39 characters", forty.substr(0, 39), std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \n\t\n", std::nullopt},
      {"another kind of key", "sk-ant-api03-" + std::string(80, 'k'), std::nullopt},
      {"the prefix cut by a character", "sk-ant-o at01-" + std::string(80, 'k'), std::nullopt},
      {"a short run ended by a blank does not go on", "sk-ant-oat01-abc is yours\n" + std::string(80, 'k'),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = orbrand_engine::claude_token_from(c.pasted);
    if (c.want) {
      EXPECT_EQ(MUST(got), *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(error_of(got.error()), not_a_token);
    }
  }
}

// What keeping a token touched, seen from outside.
struct Seen {
  std::vector<std::string> restarted;
  std::vector<std::vector<AgentInfo>> sent;
};

class SetClaudeToken : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    for (const auto& [name, kind] : std::vector<std::pair<std::string, AgentKind>>{
             {"Ada", AgentKind::Claude}, {"Bo", AgentKind::Tavik}, {"Cy", AgentKind::Claude}, {"Di", AgentKind::Grok}}) {
      const auto bot = MUST(world_.store().lock()->create_bot({name, "role", "instructions", kind, std::nullopt}));
      if (kind == AgentKind::Claude) claude_bots_.insert(bot.id);
    }
    world_.set(orbrand_engine::refused_setting, R"(["claude","grok"])");
  }

  base::Result<std::vector<AgentInfo>> keep(std::string_view pasted, orbrand_vault::Vault& vault) {
    return orbrand_engine::set_claude_token(
        pasted, world_.home(), world_.store(), vault,
        [this](orbrand_ipc::Event event) { seen_.sent.push_back(std::get<orbrand_ipc::Event::Agents>(event).agents); },
        [this](const std::string& bot) { seen_.restarted.push_back(bot); }, world_.runs());
  }
  base::Result<std::vector<AgentInfo>> keep(std::string_view pasted) { return keep(pasted, world_.vault()); }

  std::optional<std::string> kept_in_vault() {
    return MUST(world_.vault().get(orbrand_engine::claude_token_service, orbrand_engine::claude_token_account));
  }
  fs::path credentials() const { return world_.claude_folder() / ".credentials.json"; }

  AgentWorld world_;
  std::set<std::string> claude_bots_;
  Seen seen_;
};

TEST_F(SetClaudeToken, KeepsItAndRestartsOnlyClaudeBots) {
  struct Case {
    std::string name;
    bool credentials_link;
  };
  for (const auto& c : {Case{"a credentials file", false}, Case{"a credentials link", true}}) {
    SCOPED_TRACE(c.name);
    seen_ = {};
    const fs::path target = world_.user_home() / "target.json";
    engine_tests::write_file(target, "{}");
    if (c.credentials_link) {
      fs::create_directories(world_.claude_folder());
      fs::create_symlink(target, credentials());
    } else {
      engine_tests::write_file(credentials(), R"({"claudeAiOauth": {}})");
    }

    const auto agents = MUST(keep("Your OAuth token:\n\n" + token + "\n\nStore this token securely.\n"));
    EXPECT_EQ(kept_in_vault(), token);
    EXPECT_EQ(world_.setting(orbrand_engine::claude_token_kept_setting), "1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(credentials())));
    EXPECT_TRUE(fs::exists(target));  // a link goes, not what it names
    EXPECT_EQ(world_.setting(orbrand_engine::refused_setting), R"(["grok"])");
    EXPECT_EQ(std::set<std::string>(seen_.restarted.begin(), seen_.restarted.end()), claude_bots_);
    EXPECT_EQ(seen_.restarted.size(), claude_bots_.size());
    ASSERT_EQ(seen_.sent.size(), 1u);
    EXPECT_EQ(seen_.sent[0], agents);
    EXPECT_EQ(agents, (std::vector<AgentInfo>{{AgentKind::Tavik, false, false, "Not installed"},
                                              {AgentKind::Claude, false, true, "Connected with a long-lived token"},
                                              {AgentKind::Grok, false, false, lookup_grok_not_installed()}}));
  }
}

TEST_F(SetClaudeToken, EachFailingStepKeepsTheStepsBefore) {
  std::vector<std::string> errors;
  // Not a token: nothing at all happens.
  auto refused = keep("here: sk-ant-oat01-short");
  ASSERT_FALSE(refused.ok());
  errors.push_back(error_of(refused.error()));
  EXPECT_EQ(error_of(refused.error()), not_a_token);
  EXPECT_EQ(kept_in_vault(), std::nullopt);
  EXPECT_EQ(world_.setting(orbrand_engine::claude_token_kept_setting), std::nullopt);

  // The vault fails: its error, nothing after it.
  engine_tests::FailingVault failing;
  refused = keep(token, failing);
  ASSERT_FALSE(refused.ok());
  errors.push_back(error_of(refused.error()));
  EXPECT_EQ(error_of(refused.error()), "the keyring did not answer");
  EXPECT_EQ(world_.setting(orbrand_engine::claude_token_kept_setting), std::nullopt);

  // The setting cannot be written: the store's error, the token already kept.
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  const auto database = (world_.home() / "orbrand.db").string();
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", database,
                                  "CREATE TRIGGER no_kept BEFORE INSERT ON settings WHEN NEW.key = 'claude_token_kept' "
                                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"})
                .exit_code,
            0);
  engine_tests::write_file(credentials(), "{}");
  refused = keep(token);
  ASSERT_FALSE(refused.ok());
  errors.push_back(error_of(refused.error()));
  EXPECT_NE(error_of(refused.error()).find("disk full"), std::string::npos) << error_of(refused.error());
  EXPECT_EQ(kept_in_vault(), token);
  EXPECT_EQ(world_.setting(orbrand_engine::claude_token_kept_setting), std::nullopt);
  EXPECT_TRUE(fs::exists(credentials()));

  // The bots cannot be read: the store's error; everything before it is done, nobody restarted.
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", database,
                                  "DROP TRIGGER no_kept; ALTER TABLE bots RENAME TO bots_gone;"})
                .exit_code,
            0);
  refused = keep(token);
  ASSERT_FALSE(refused.ok());
  errors.push_back(error_of(refused.error()));
  EXPECT_NE(error_of(refused.error()).find("bots"), std::string::npos) << error_of(refused.error());
  EXPECT_EQ(world_.setting(orbrand_engine::claude_token_kept_setting), "1");
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_EQ(world_.setting(orbrand_engine::refused_setting), R"(["grok"])");
  EXPECT_TRUE(seen_.restarted.empty());
  EXPECT_TRUE(seen_.sent.empty());

  // No error repeats what was pasted.
  for (const auto& error : errors) EXPECT_EQ(error.find("sk-ant-oat01"), std::string::npos) << error;
}

TEST(WithClaudeToken, OneTable) {
  using Pairs = tavik_provider::Pairs;
  struct Case {
    std::string name;
    AgentKind kind;
    bool kept;
    bool in_vault;
    bool vault_fails;
    Pairs before;
    Pairs after;
  };
  const Pairs plain = {{"PATH", "/usr/bin"}, {"HOME", "/home/ada"}};
  const Pairs with_token = {{"PATH", "/usr/bin"}, {"HOME", "/home/ada"}, {"CLAUDE_CODE_OAUTH_TOKEN", token}};
  const std::vector<Case> cases = {
      {"claude with a kept token", AgentKind::Claude, true, true, false, plain, with_token},
      {"older pairs go, the kept token comes last", AgentKind::Claude, true, true, false,
       {{"CLAUDE_CODE_OAUTH_TOKEN", "old"}, {"PATH", "/usr/bin"}, {"CLAUDE_CODE_OAUTH_TOKEN", "older"},
        {"HOME", "/home/ada"}},
       with_token},
      {"another kind", AgentKind::Grok, true, true, false, plain, plain},
      {"tavik", AgentKind::Tavik, true, true, false, plain, plain},
      {"no setting", AgentKind::Claude, false, true, false, plain, plain},
      {"no vault item", AgentKind::Claude, true, false, false,
       {{"CLAUDE_CODE_OAUTH_TOKEN", "old"}}, {{"CLAUDE_CODE_OAUTH_TOKEN", "old"}}},
      {"the vault fails", AgentKind::Claude, true, true, true, plain, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world;
    if (c.kept) world.set(orbrand_engine::claude_token_kept_setting, "yes");
    if (c.in_vault)
      MUST(world.vault().set(orbrand_engine::claude_token_service, orbrand_engine::claude_token_account, token));
    engine_tests::FailingVault failing;
    orbrand_vault::Vault& vault = c.vault_fails ? static_cast<orbrand_vault::Vault&>(failing) : world.vault();
    tavik_provider::SessionConfig config;
    config.env = c.before;
    orbrand_engine::with_claude_token(c.kind, config, world.store(), vault);
    EXPECT_EQ(config.env, c.after);
  }
}

}  // namespace
