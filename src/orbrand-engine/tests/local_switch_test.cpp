// The user's switch of on-device summaries, kept in the store as `local_model_off`, and the pair
// (available, on) that the daemon reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_local.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_store/shared_store.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace lm = orbrand_engine::local_model;
using engine_tests::FakeLocal;
using namespace std::chrono_literals;

namespace {

constexpr auto test_limit = 30s;  // only a broken bridge waits this long

// Only home_'s folder exists when store_ is initialised, so the file opened here is a new database
// for each test.
orbrand_store::Store open_store(const std::filesystem::path& path) { return MUST(orbrand_store::Store::open(path)); }

class LocalSwitch : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }

  std::filesystem::path database() const { return home_.path() / "orbrand.db"; }

  // The raw text of the setting, or nothing when it is unset; the lock is taken for this one read.
  std::optional<std::string> stored() { return MUST(store_.lock()->setting(lm::off_setting)); }
  // An empty value clears the setting, which is how a case returns to the state before any switch
  // was set.
  void store(const std::optional<std::string>& value) { MUST(store_.lock()->set_setting(lm::off_setting, value)); }

  // Declared first because the database and the fake both live under it. Members are destroyed in
  // reverse order, so the folder outlasts the open store.
  testing_support::TempHome home_;
  orbrand_store::SharedStore store_{open_store(database())};
  // A model that is there, counting its checks.
  FakeLocal fake_{home_.path() / "fake", {}};
  // Must come after fake_, whose program path it puts into the environment.
  testing_support::ScopedEnv named_{"ORBRAND_LOCAL_MODEL", fake_.program().c_str()};
};

// For each row: write `before`, call local_model with `on`, then compare both the returned pair
// and what the store now holds.
TEST_F(LocalSwitch, SetsThenReportsAvailableAndOn) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    // Empty only reads; false writes "1" and true clears the setting.
    std::optional<bool> on;
    // Shows whether the call wrote: a stored "no" survives a read but becomes "1" when summaries
    // are turned off again.
    std::optional<std::string> after;
    lm::State want;
  };
  const std::vector<Case> cases = {
      {"read while on", std::nullopt, std::nullopt, std::nullopt, {true, true}},
      {"read while off", "1", std::nullopt, "1", {true, false}},
      {"any value is off", "no", std::nullopt, "no", {true, false}},
      {"turned off", std::nullopt, false, "1", {true, false}},
      {"turned off again", "no", false, "1", {true, false}},
      {"turned on", "1", true, std::nullopt, {true, true}},
      {"turned on again", std::nullopt, true, std::nullopt, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.before);
    // A new one for each row, so that the seven rows add up to seven starts. The rows that are off
    // start the model too, since the pair has to say whether it is available.
    lm::Availability availability(test_limit);
    EXPECT_EQ(MUST(lm::local_model(store_, c.on, availability)), c.want);
    EXPECT_EQ(stored(), c.after);
  }
  // One check per fresh availability, none more for the second read of it.
  EXPECT_EQ(fake_.starts().size(), cases.size());
}

// local_on, unlike local_model, needs only one answer, so a stored "off" settles it without
// starting the model.
TEST_F(LocalSwitch, OffNeedsNoCheck) {
  store("1");
  lm::Availability availability(test_limit);
  EXPECT_FALSE(lm::local_on(store_, availability));
  EXPECT_TRUE(fake_.starts().empty());

  // The same Availability is used again: the earlier false came from the switch and was not kept
  // as the model's answer, so the first check happens now.
  store(std::nullopt);
  EXPECT_TRUE(lm::local_on(store_, availability));
  EXPECT_EQ(fake_.starts().size(), 1u);
}

// When the setting cannot be read, local_on goes on as if it were unset and lets the model decide.
TEST_F(LocalSwitch, AnUnreadableSettingLeavesTheModelsAnswer) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  const auto dropped = testing_support::run({"/usr/bin/sqlite3", database().string()}, "DROP TABLE settings;");
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  // Proves that the drop by another process reached the store already open here. Otherwise the
  // test could pass merely because the setting was unset.
  ASSERT_FALSE(store_.lock()->setting(lm::off_setting).ok());

  lm::Availability availability(test_limit);
  EXPECT_TRUE(lm::local_on(store_, availability));
  EXPECT_EQ(fake_.starts().size(), 1u);
}

TEST_F(LocalSwitch, WithoutTheModelSummariesAreOffWhateverTheSwitch) {
  // Replaces the fake named by the fixture for the length of this test.
  testing_support::ScopedEnv built("ORBRAND_LOCAL_MODEL", ORBRAND_LOCAL_PROGRAM);
  lm::Availability availability(test_limit);
  // Turning on succeeds as a call, yet `on` comes back false: it needs the model as well as the
  // switch.
  EXPECT_EQ(MUST(lm::local_model(store_, true, availability)), (lm::State{false, false}));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(lm::local_on(store_, availability));
}

TEST_F(LocalSwitch, AFailedWriteIsTheStoresError) {
  auto readonly = orbrand_store::SharedStore(MUST(orbrand_store::Store::open_readonly(database())));
  // The same write made directly gives the error to expect, so its wording is not repeated here.
  const auto refused = readonly.lock()->set_setting(lm::off_setting, "1");
  ASSERT_FALSE(refused.ok());
  // Clearing is a write too, so turning on must fail even though nothing is stored.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    lm::Availability availability(test_limit);
    const auto result = lm::local_model(readonly, on, availability);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), refused.error().to_string());
  }
  // Nothing after the write is done.
  EXPECT_TRUE(fake_.starts().empty());
}

}  // namespace
