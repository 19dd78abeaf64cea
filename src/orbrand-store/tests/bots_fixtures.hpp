#pragma once
// A store in a temporary home with a clock the test sets, bots made through the store, and a
// local time zone set for one test.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"

namespace store_tests {

struct StoreWithClock {
  testing_support::TempHome home;
  std::filesystem::path file = home.path() / "orbrand.db";
  TestClock clock{at("2025-03-10T07:00:00+00:00")};
  orbrand_store::Store store = [this] { return MUST(orbrand_store::Store::open(file, {.clock = clock.clock()})); }();

  // A bot made through the store; the test stops on a failure.
  orbrand_ipc::Bot make_bot(const std::string& name, std::optional<orbrand_ipc::AgentKind> agent = std::nullopt) {
    auto made = store.create_bot(orbrand_ipc::NewBot{name, "", "", agent, std::nullopt});
    EXPECT_TRUE(made.ok()) << made.error().to_string();
    if (!made) std::abort();
    return *made;
  }
};

// Sets TZ (and makes the C library read it again) while it lives; SQLite's 'localtime' and the
// store's local day both follow it.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) previous_ = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace store_tests
