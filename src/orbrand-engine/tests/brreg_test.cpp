// The business register look-up against a fake register on 127.0.0.1 in the register's public
// JSON form, and the engine's organisation hook that caches it for a day.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orbrand_engine/brreg.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"

namespace {

using namespace shared_test;
using orbrand_engine::brreg::Unit;
using orbrand_ipc::OrgStatus;

// The fake register, and the paths it was asked for.
struct Register {
  // The variable is cleared before the service starts and set only afterwards, since the address
  // is not known until then. That is why `api` is optional and filled in here, and the members'
  // order matters.
  Register() : env("ORBRAND_BRREG_API", nullptr) {
    EXPECT_TRUE(service.ok()) << service.error();
    api.emplace("ORBRAND_BRREG_API", service.url().c_str());
  }
  // Asks the fake itself for its record, in order of arrival. The helper's own requests are not
  // part of that list, so counts can be compared exactly. If curl fails, the empty output makes
  // the parser throw.
  std::vector<std::string> paths() const {
    const auto out = testing_support::run({"/usr/bin/curl", "-s", "--max-time", "10", service.url() + "/__fake__/requests"});
    std::vector<std::string> got;
    for (const auto& request : nlohmann::json::parse(out.out)) got.push_back(request["path"]);
    return got;
  }
  // The record grows for as long as the service runs; without a reset, later checks would see
  // earlier paths too.
  void reset() const {
    testing_support::run({"/usr/bin/curl", "-s", "--max-time", "10", "-X", "POST", service.url() + "/__fake__/reset"});
  }

  testing_support::ScopedEnv env;
  testing_support::FakeService service{"brreg_api"};
  std::optional<testing_support::ScopedEnv> api;
};

// A row has one of three outcomes: a non-empty error means the fetch failed, no unit means it
// succeeded and the number is unknown, and otherwise the unit is compared whole.
struct FetchRow {
  std::string name;
  std::string kind;
  std::string number;
  std::optional<Unit> unit;  // none: the register does not know it
  std::string error;         // the whole error, or a part of it for client errors
};

// The first member is set to true, meaning found. A default OrgStatus{} therefore stands for a
// number the register does not know, which is different from having no status at all.
OrgStatus status(std::string name, bool deleted, bool bankrupt, bool winding_up, std::optional<bool> vat,
                 std::optional<std::string> founded) {
  return OrgStatus{true, std::move(name), deleted, bankrupt, winding_up, vat, std::move(founded)};
}

TEST(Brreg, FetchReadsTheRegistersAnswers) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  Register reg;
  // An unknown number, a deleted unit and a failed request are kept apart: the 410 rows are found
  // and marked deleted even when their body is of no use, whereas a 200 that is not JSON is an
  // error.
  const std::vector<FetchRow> rows = {
      {"a main unit in good standing", "enheter", "923609016",
       Unit{status("Fjordkraft Demo ASA", false, false, false, true, "1972-09-18"), std::nullopt}},
      {"the registration date stands in for the founding date; forced winding-up", "enheter", "911111111",
       Unit{status("Nystartet AS", false, false, true, false, "2026-11-02"), std::nullopt}},
      {"fields of the wrong type count as absent", "enheter", "933333333",
       Unit{status("", true, false, false, std::nullopt, std::nullopt), std::nullopt}},
      {"a sub-unit is no main unit", "enheter", "973000001", std::nullopt, ""},
      {"a sub-unit names its company and reads no founding date or VAT", "underenheter", "973000001",
       Unit{status("Konkursbo Avd Bergen", false, false, false, std::nullopt, std::nullopt), "922222222"}},
      {"a sub-unit being wound up", "underenheter", "973000002",
       Unit{status("Frittstående Avd", false, false, true, std::nullopt, std::nullopt), std::nullopt}},
      {"410 with a JSON body keeps its name and parent only", "enheter", "999000410",
       Unit{status("Borte AS", true, false, false, std::nullopt, std::nullopt), "923609016"}},
      {"410 with a body that is not JSON", "enheter", "999000411",
       Unit{status("", true, false, false, std::nullopt, std::nullopt), std::nullopt}},
      {"410 with an empty body", "enheter", "999000412",
       Unit{status("", true, false, false, std::nullopt, std::nullopt), std::nullopt}},
      {"200 with JSON that is no object gives the empty values", "enheter", "999000201",
       Unit{status("", false, false, false, std::nullopt, std::nullopt), std::nullopt}},
      {"200 whose body is not JSON", "enheter", "999000200", std::nullopt, "not JSON"},
      {"a 500", "enheter", "999000500", std::nullopt, "the register answered 500"},
      {"a 503 with its bare number", "enheter", "999000503", std::nullopt, "the register answered 503"},
      {"a number that would leave its path segment stays in it", "enheter", "../underenheter/973000001", std::nullopt,
       ""},
  };
  const orbrand_engine::brreg::HttpClient client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = orbrand_engine::brreg::fetch(client, row.kind, row.number);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.ok());
      // The register's status answers are worded by the engine and compared exactly. Other
      // messages may hold details from the parser or client, so only a part is looked for.
      if (row.error.starts_with("the register answered")) {
        EXPECT_EQ(got.error().to_string(), row.error);
      } else {
        EXPECT_NE(got.error().to_string().find(row.error), std::string::npos) << got.error().to_string();
      }
      // A failed result has no value to read, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got.value(), row.unit);
  }
  const auto paths = reg.paths();
  // One request for each row: fetch() neither retries after a 500 or 503 nor follows a sub-unit to
  // its company.
  ASSERT_EQ(paths.size(), rows.size());
  EXPECT_EQ(paths.front(), "/enheter/923609016");
  // The slashes are sent as %2F, so the number stays a single segment. Left as they were, they
  // would turn the path into /underenheter/973000001 and return a unit of the other kind.
  EXPECT_EQ(paths.back(), "/enheter/..%2Funderenheter%2F973000001");
}

// The name stays the sub-unit's, a warning on either side counts, and VAT and founding date come
// from the company. Here winding-up comes from the unit, and deleted and bankrupt from the
// company, so all three are set.
TEST(Brreg, WithCompanyMergesASubUnitWithItsCompany) {
  const auto unit = status("Avd Bergen", false, false, true, std::nullopt, std::nullopt);
  const auto company = status("Holding AS", true, true, false, true, "2001-05-01");
  EXPECT_EQ(orbrand_engine::brreg::with_company(unit, company),
            status("Avd Bergen", true, true, true, true, "2001-05-01"));
  // A company in good order does not clear the unit's own winding-up, and its VAT value of false
  // is carried over as a known no, not as unknown.
  EXPECT_EQ(orbrand_engine::brreg::with_company(unit, status("Fine AS", false, false, false, false, std::nullopt)),
            status("Avd Bergen", false, false, true, false, std::nullopt));
}

TEST(Brreg, WithoutTheVariableTheRegistersOwnApiIsAsked) {
  testing_support::ScopedEnv unset("ORBRAND_BRREG_API", nullptr);
  EXPECT_EQ(orbrand_engine::brreg::base_url(), "https://data.brreg.no/enhetsregisteret/api");
  // The byte 0xff cannot occur in UTF-8. Such a value is treated as if it were unset instead of
  // being used in part.
  testing_support::ScopedEnv bad("ORBRAND_BRREG_API", "http://127.0.0.1:1/\xff");
  EXPECT_EQ(orbrand_engine::brreg::base_url(), "https://data.brreg.no/enhetsregisteret/api");
}

// `status` and `cached` go together: a row that is cached has a status, which the loop relies on
// when it reads it.
struct LookupRow {
  std::string name;
  std::string number;
  std::optional<OrgStatus> status;  // none: nothing can be said now
  std::vector<std::string> asked;   // the register's paths, in order
  bool cached = true;
  std::string logged;  // a part of the info line, when one is logged
};

TEST(OrganisationHook, AsksMainUnitsThenSubUnitsThenTheCompanyAndCachesWhatItLearned) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  Register reg;
  World world;
  // The sub-units are asked for only when the number is no main unit, and the company only when
  // the sub-unit names one. For 973000001 that is three requests, and the company 922222222 adds
  // the bankruptcy, VAT and founding date.
  const std::vector<LookupRow> rows = {
      {"a main unit", "923609016", status("Fjordkraft Demo ASA", false, false, false, true, "1972-09-18"),
       {"/enheter/923609016"}},
      {"a sub-unit merged with its bankrupt company", "973000001",
       status("Konkursbo Avd Bergen", false, true, false, true, "2001-05-01"),
       {"/enheter/973000001", "/underenheter/973000001", "/enheter/922222222"}},
      {"a sub-unit without a company", "973000002",
       status("Frittstående Avd", false, false, true, std::nullopt, std::nullopt),
       {"/enheter/973000002", "/underenheter/973000002"}},
      {"a sub-unit whose company is unknown keeps its own record", "973000003",
       status("Foreldreløs Avd", false, false, false, std::nullopt, std::nullopt),
       {"/enheter/973000003", "/underenheter/973000003", "/enheter/900000009"}},
      {"a number nobody knows is remembered as not found", "900000009", OrgStatus{},
       {"/enheter/900000009", "/underenheter/900000009"}},
      {"a company lookup that fails says nothing and keeps nothing", "973000004", std::nullopt,
       {"/enheter/973000004", "/underenheter/973000004", "/enheter/999000500"}, false,
       "brreg: 973000004: the register answered 500"},
      {"a 500 says nothing and keeps nothing", "999000500", std::nullopt, {"/enheter/999000500"}, false,
       "brreg: 999000500: the register answered 500"},
      {"a body that is not JSON says nothing and keeps nothing", "999000200", std::nullopt,
       {"/enheter/999000200"}, false, "brreg: 999000200: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one World but need separate request lists. Number 900000009 is first asked as
    // a company and then for itself; that it is asked again shows that a company's answer is not
    // kept under its own number.
    reg.reset();
    EXPECT_EQ(world.shared->organisation(row.number), row.status);
    EXPECT_EQ(reg.paths(), row.asked);
    // The store is read directly, so what was kept is checked apart from what was returned.
    const auto kept = MUST(world.store->lock()->organisation(row.number));
    EXPECT_EQ(kept.has_value(), row.cached);
    if (kept) {
      EXPECT_EQ(kept->status, *row.status);
      // The world's clock stands still during the rows, so the time of storing can be compared
      // exactly.
      EXPECT_EQ(kept->fetched_at, world.now());
    }
    if (!row.logged.empty()) {
      EXPECT_TRUE(engine_log().logged(row.logged));
    }
  }

  // Within the day the kept record answers without a request, also for "not found"; from 24
  // hours on the register is asked again.
  for (const auto& [elapsed, asked] : std::vector<std::pair<std::int64_t, bool>>{{0, false},
                                                                                 {23 * 3600, false},
                                                                                 {24 * 3600 - 1, false},
                                                                                 {24 * 3600, true}}) {
    SCOPED_TRACE(elapsed);
    // A fresh world for each elapsed time; otherwise a record renewed in one round would change
    // the next.
    World later;
    {
      // The block ends the lock before organisation() is called, which needs the store as well.
      auto locked = later.store->lock();
      // The kept name differs from the register's, so the name alone tells which of the two
      // answered.
      MUST(locked->save_organisation("923609016", status("Cached AS", false, false, false, true, "1999-01-01")));
      MUST(locked->save_organisation("900000009", OrgStatus{}));
    }
    // The clock counts seconds. At 86,399 the record still holds, and at exactly 86,400 it has
    // expired.
    later.clock->fetch_add(elapsed);
    reg.reset();
    const auto main_unit = later.shared->organisation("923609016");
    const auto unknown = later.shared->organisation("900000009");
    if (asked) {
      EXPECT_EQ(main_unit->name, "Fjordkraft Demo ASA");
      // The unknown number costs two requests, as both kinds have to be ruled out again.
      EXPECT_EQ(reg.paths(), (std::vector<std::string>{"/enheter/923609016", "/enheter/900000009",
                                                       "/underenheter/900000009"}));
    } else {
      EXPECT_EQ(main_unit->name, "Cached AS");
      EXPECT_TRUE(reg.paths().empty());
    }
    // The same in both branches: kept as not found, or asked again and still not found.
    EXPECT_EQ(unknown, OrgStatus{});
  }
}

TEST(OrganisationHook, AStalledRegisterIsGivenUpAfterFourSecondsAndAskedAgainNextTime) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  Register reg;
  World world;
  // The fake answers a record after five seconds; the client has given up by then.
  EXPECT_EQ(world.shared->organisation("999000555"), std::nullopt);
  EXPECT_TRUE(engine_log().logged("brreg: 999000555: "));
  // Nothing is kept, not even a record of not found, since silence says nothing about the number.
  EXPECT_EQ(MUST(world.store->lock()->organisation("999000555")), std::nullopt);
  EXPECT_EQ(world.shared->organisation("999000555"), std::nullopt);
  // One request for each of the two calls: the failure was not cached, and a call does not try
  // again by itself.
  EXPECT_EQ(reg.paths().size(), 2u);
}

TEST(OrganisationHook, AMalformedKeptRecordIsAskedAnew) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Register reg;
  World world;
  // Stored at the current time, so its age is no reason to ask again; only the damage below can
  // be.
  MUST(world.store->lock()->save_organisation("923609016", status("Old AS", false, false, false, true, "1999-01-01")));
  // Written to the database file by a separate program, because the store's own save would produce
  // a well-formed status.
  const auto spoiled = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(),
                                             "UPDATE organisations SET status = '{not json' WHERE number = '923609016'"});
  ASSERT_EQ(spoiled.exit_code, 0) << spoiled.err;
  // The unreadable record counts as missing instead of failing the look-up, and one request
  // fetches the unit anew.
  EXPECT_EQ(world.shared->organisation("923609016")->name, "Fjordkraft Demo ASA");
  EXPECT_EQ(reg.paths(), std::vector<std::string>{"/enheter/923609016"});
}

}  // namespace
