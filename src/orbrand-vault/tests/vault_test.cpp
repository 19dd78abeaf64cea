// One table of cases run against both vaults: the memory vault, and the Secret Service on a
// private session bus with a GNOME keyring.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_vault/vault.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_vault::Vault;
using testing_support::KeyringSession;
using testing_support::ScopedEnv;
using namespace std::string_literals;

enum class Kind { memory, secret_service };

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::memory ? "Memory" : "SecretService";
}

// The vault as the daemon gets it: default_vault() with ORBRAND_VAULT set for this test.
class BothVaults : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::secret_service) {
      REQUIRE_KEYRING_PROGRAMS();
      keyring_.emplace();
      ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    }
    choice_.emplace("ORBRAND_VAULT", GetParam() == Kind::memory ? "memory" : nullptr);
    vault_ = orbrand_vault::default_vault();
    if (GetParam() == Kind::memory)
      ASSERT_NE(dynamic_cast<orbrand_vault::Memory*>(vault_.get()), nullptr);
    else
      ASSERT_NE(dynamic_cast<orbrand_vault::SecretService*>(vault_.get()), nullptr);
  }
  void TearDown() override {
    vault_.reset();
    choice_.reset();
    keyring_.reset();
  }

  std::optional<KeyringSession> keyring_;
  std::optional<ScopedEnv> choice_;
  std::shared_ptr<Vault> vault_;
};

enum class Op { get, set, delete_ };

struct Step {
  Op op;
  std::string service;
  std::string account;
  std::string value{};                       // for set
  std::optional<std::string> want{};         // for get: the value, or none
};

struct Case {
  std::string_view name;
  std::vector<Step> steps;
};

std::string mebibyte() {
  std::string text;
  text.reserve(1 << 20);
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += static_cast<char>('a' + i % 26);
  text.resize(1 << 20);
  return text;
}

const std::string claude = "no.orbrand.claude";
const std::string unicode = "æøå Ærøskøbing — 日本語 🙂👩🏽‍💻 \u200f עברית \u0301e\u0000after-nul \u00ad\U0010FFFD"s;

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"get of an item never stored is none", {{Op::get, claude, "oauth-token", {}, std::nullopt}}},
      {"set then get gives the value",
       {{Op::set, claude, "oauth-token", "sk-ant-oat01-abc"}, {Op::get, claude, "oauth-token", {}, "sk-ant-oat01-abc"}}},
      {"set twice keeps the second value",
       {{Op::set, claude, "oauth-token", "first"},
        {Op::set, claude, "oauth-token", "second"},
        {Op::get, claude, "oauth-token", {}, "second"}}},
      {"get after delete is none",
       {{Op::set, claude, "oauth-token", "gone soon"},
        {Op::delete_, claude, "oauth-token"},
        {Op::get, claude, "oauth-token", {}, std::nullopt}}},
      {"delete of a missing item succeeds",
       {{Op::delete_, claude, "never-there"}, {Op::delete_, "no.orbrand.nothing", "nobody"}}},
      {"set after delete stores again",
       {{Op::set, claude, "oauth-token", "one"},
        {Op::delete_, claude, "oauth-token"},
        {Op::set, claude, "oauth-token", "two"},
        {Op::get, claude, "oauth-token", {}, "two"}}},
      {"an empty value comes back empty",
       {{Op::set, "no.orbrand.github", "me", ""}, {Op::get, "no.orbrand.github", "me", {}, ""}}},
      {"a value of 1 MiB comes back byte-equal",
       {{Op::set, "no.orbrand.google", "big", mebibyte()}, {Op::get, "no.orbrand.google", "big", {}, mebibyte()}}},
      {"any Unicode text comes back byte-equal, NUL included",
       {{Op::set, "no.orbrand.teams", "ünïcødé 🙂", unicode}, {Op::get, "no.orbrand.teams", "ünïcødé 🙂", {}, unicode}}},
      {"service and account both name the item",
       {{Op::set, "no.orbrand.vendra", "https://a.example", "token a"},
        {Op::set, "no.orbrand.vendra", "https://b.example", "token b"},
        {Op::set, "no.orbrand.vendra-api", "https://a.example", "api a"},
        {Op::delete_, "no.orbrand.vendra", "https://b.example"},
        {Op::get, "no.orbrand.vendra", "https://a.example", {}, "token a"},
        {Op::get, "no.orbrand.vendra", "https://b.example", {}, std::nullopt},
        {Op::get, "no.orbrand.vendra-api", "https://a.example", {}, "api a"}}},
      {"an account differing only in case or space is another item",
       {{Op::set, "no.orbrand.microsoft", "Ola@Example.no", "upper"},
        {Op::get, "no.orbrand.microsoft", "ola@example.no", {}, std::nullopt},
        {Op::get, "no.orbrand.microsoft", "Ola@Example.no ", {}, std::nullopt},
        {Op::get, "no.orbrand.microsoft", "Ola@Example.no", {}, "upper"}}},
  };
  return table;
}

TEST_P(BothVaults, CaseTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(c.name));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case Op::get: {
          const auto got = MUST(vault_->get(step.service, step.account));
          ASSERT_EQ(got.has_value(), step.want.has_value());
          if (got) {
            ASSERT_EQ(got->size(), step.want->size());
            ASSERT_TRUE(*got == *step.want);
          }
          break;
        }
        case Op::set:
          MUST(vault_->set(step.service, step.account, step.value));
          break;
        case Op::delete_:
          MUST(vault_->delete_(step.service, step.account));
          break;
      }
    }
    // Each case starts from an empty vault.
    for (const auto& step : c.steps) MUST(vault_->delete_(step.service, step.account));
  }
}

// Eight threads, each 100 mixed operations on one shared item and on an item of its own. Every
// value read must be one that some thread wrote, whole; at the end each own item holds its
// thread's last value.
TEST_P(BothVaults, ThreadsLeaveEveryItemWhole) {
  constexpr int threads = 8, rounds = 100;
  const auto value_of = [](int thread, int round) {
    std::string v = "thread " + std::to_string(thread) + " round " + std::to_string(round) + " ";
    while (v.size() < 300) v += "æ" + std::to_string(thread * 1000 + round);
    return v + "|end";
  };
  const auto whole = [&](const std::string& v) {
    for (int t = 0; t < threads; ++t)
      for (int r = 0; r < rounds; ++r)
        if (v == value_of(t, r)) return true;
    return false;
  };
  std::atomic<int> failures{0};
  std::vector<std::string> errors(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = "account " + std::to_string(t);
      for (int r = 0; r < rounds; ++r) {
        base::Result<void> done;
        switch ((t + r) % 5) {
          case 0:
            done = vault_->set("no.orbrand.shared", "one", value_of(t, r));
            break;
          case 1: {
            auto got = vault_->get("no.orbrand.shared", "one");
            if (!got.ok()) done = std::move(got).error();
            else if (*got && !whole(**got)) done = base::fail("a damaged shared value: " + **got);
            break;
          }
          case 2:
            done = vault_->delete_("no.orbrand.shared", "one");
            break;
          default: {
            done = vault_->set("no.orbrand.own", own, value_of(t, r));
            if (!done.ok()) break;
            auto got = vault_->get("no.orbrand.own", own);
            if (!got.ok()) done = std::move(got).error();
            else if (!*got || **got != value_of(t, r)) done = base::fail("own item lost its value");
            break;
          }
        }
        if (!done.ok()) {
          if (failures.fetch_add(1) == 0) errors[t] = done.error().to_string();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0) << [&] {
    std::string all;
    for (const auto& e : errors) all += e.empty() ? "" : e + "\n";
    return all;
  }();
  for (int t = 0; t < threads; ++t) {
    int last = -1;
    for (int r = 0; r < rounds; ++r)
      if ((t + r) % 5 >= 3) last = r;
    const auto got = MUST(vault_->get("no.orbrand.own", "account " + std::to_string(t)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, value_of(t, last));
  }
  const auto shared = MUST(vault_->get("no.orbrand.shared", "one"));
  if (shared) {
    EXPECT_TRUE(whole(*shared)) << *shared;
  }
}

INSTANTIATE_TEST_SUITE_P(Vaults, BothVaults, ::testing::Values(Kind::memory, Kind::secret_service), kind_name);

TEST(DefaultVault, OnlyExactlyMemoryChoosesTheMemoryVault) {
  struct Row {
    const char* name;
    const char* value;  // nullptr: unset
    bool memory;
  };
  const Row rows[] = {
      {"unset", nullptr, false},       {"memory", "memory", true},     {"capital M", "Memory", false},
      {"space before", " memory", false}, {"space after", "memory ", false}, {"empty", "", false},
      {"not UTF-8", "\xff\xfememory", false}, {"upper case", "MEMORY", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv choice("ORBRAND_VAULT", row.value);
    // Making the keyring vault touches no bus, so this holds without one.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orbrand-no-bus");
    const auto vault = orbrand_vault::default_vault();
    ASSERT_NE(vault, nullptr);
    EXPECT_EQ(dynamic_cast<orbrand_vault::Memory*>(vault.get()) != nullptr, row.memory);
    EXPECT_EQ(dynamic_cast<orbrand_vault::SecretService*>(vault.get()) != nullptr, !row.memory);
  }
}

TEST(MemoryVault, TwoMemoryVaultsAreApart) {
  orbrand_vault::Memory a, b;
  MUST(a.set("no.orbrand.claude", "oauth-token", "in a"));
  EXPECT_EQ(MUST(b.get("no.orbrand.claude", "oauth-token")), std::nullopt);
  EXPECT_EQ(MUST(a.get("no.orbrand.claude", "oauth-token")), std::optional<std::string>("in a"));
}

}  // namespace
