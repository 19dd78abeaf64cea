// Exchange rates against a fake of Norges Bank's data service: the request, the texts, the last
// business day, rates per 100 units, the forms of the CSV answer, the service's errors and
// silence, the cache in the settings table as sqlite3 reads it, and the arguments refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "orbrand_engine/currency.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_engine::currency::Currency;
using Json = nlohmann::json;

// Norges Bank's fake, the daemon's store and the currency connector over them.
struct Rates {
  // The service starts through its member initializer before this body runs, so its address is
  // known here. The connector is built before the variable is set, so the tests rely on the
  // address being looked up at the call. The 700 ms limit is what ends the call to a service that
  // stays silent.
  Rates() : tz("Europe/Oslo"), currency(world.shared, {.timeout = std::chrono::milliseconds(700)}) {
    EXPECT_TRUE(service.ok()) << service.error();
    api.emplace("ORBRAND_NORGES_BANK_API", service.url().c_str());
  }

  // Folds the connector's outcome into one text or one error. MUST covers only the parsing of the
  // arguments, so a call that fails comes back to the test as a value it can compare.
  base::Result<std::string> ask(std::string_view args) {
    auto outcome = currency.call("bot", "currency_rate", MUST(base::json::Value::parse(args)));
    if (!outcome) return std::move(outcome).error();
    return std::move(outcome).value().into_text();
  }
  // Turns both results into one string, so a single comparison covers them: an unexpected success
  // shows up as "no error: " and its text in the failure message.
  std::string error(std::string_view args) {
    const auto got = ask(args);
    return got ? "no error: " + got.value() : got.error().to_string();
  }
  // The paths asked of the fake, oldest first.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : Json::parse(testing_support::http_fake::requests(service.url())))
      out.push_back(request["path"]);
    return out;
  }
  // What sqlite3 reads in the settings table under the key.
  std::string cached(const std::string& key) const {
    // A separate process reads the database file, so the check doesn't lean on the store's own
    // reading. The key is spliced into the SQL and must hold no single quote. A row is printed
    // with a newline after it; a missing key prints nothing and still exits with 0, which is how
    // the tests see that nothing was cached.
    const auto run = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(),
                                           "SELECT value FROM settings WHERE key = '" + key + "'"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }

  // Declaration order matters: the connector is built from world.shared and so comes last, which
  // also makes it the first to be destroyed.
  shared_test::World world;
  testing_support::ScopedTz tz;
  testing_support::FakeService service{"norges_bank"};
  // Optional because the value needs the service's address, which the constructor body fills in
  // after checking that the fake is up.
  std::optional<testing_support::ScopedEnv> api;
  Currency currency;
};

// Today in Oslo, as Python's zoneinfo tells it.
std::string today_in_oslo() {
  const auto run = testing_support::python(
      "import datetime, zoneinfo\nprint(datetime.datetime.now(zoneinfo.ZoneInfo('Europe/Oslo')).date().isoformat())");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The first ten characters are the YYYY-MM-DD day; this drops the newline that print adds.
  return run.out.substr(0, 10);
}

TEST(CurrencyRate, TextsAndRequests) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Rates rates;
  struct Case {
    std::string_view args;
    std::string want;
  };
  // The cases share one cache, so their order counts: the second fetches USD for 2026-05-14 and
  // the next two must be answered without a request. An amount given as the string "12.5" is
  // passed over and no conversion is printed. The amount is multiplied by the rate and rounded to
  // two decimals: 12.5 * 10.1234 = 126.5425 gives 126.54, and 3 * 10.1014 = 30.3042 gives 30.30.
  const Case cases[] = {
      {R"({"currency":"USD","date":"2026-05-17","amount":12.5})",
       "Norges Bank, USD on 2026-05-15 (the last business day on or before 2026-05-17): 1 USD = 10.1234 NOK. "
       "12.50 USD = 126.54 NOK. A card used abroad is charged 1-2.5 % above this."},
      {R"({"currency":"usd","date":"2026-05-14"})", "Norges Bank, USD on 2026-05-14: 1 USD = 10.1014 NOK."},
      {R"({"currency":" Usd ","date":" 2026-05-14 ","amount":"12.5"})",
       "Norges Bank, USD on 2026-05-14: 1 USD = 10.1014 NOK."},
      {R"({"currency":"USD","date":"2026-05-14","amount":3})",
       "Norges Bank, USD on 2026-05-14: 1 USD = 10.1014 NOK. 3.00 USD = 30.30 NOK. A card used abroad is charged 1-2.5 "
       "% above this."},
      {R"({"currency":"JPY","date":"2026-05-16"})",
       "Norges Bank, JPY on 2026-05-15 (the last business day on or before 2026-05-16): 1 JPY = 0.6850 NOK."},
      {R"({"currency":"SEK","date":"2026-05-15"})",
       "Norges Bank, SEK on 2026-05-14 (the last business day on or before 2026-05-15): 1 SEK = 0.9512 NOK."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(rates.error(c.args), "no error: " + c.want);
  }
  const auto paths = rates.paths();
  ASSERT_FALSE(paths.empty());
  // The period asked for starts ten days before the day wanted, so that weekends and holidays
  // still leave a business day in it: 2026-05-17 gives 2026-05-07.
  EXPECT_EQ(paths[0], "/B.USD.NOK.SP?format=csv&startPeriod=2026-05-07&endPeriod=2026-05-17&locale=en&bom=exclude");
  // 2026-05-14 was fetched once and then answered from the cache.
  EXPECT_EQ(std::count(paths.begin(), paths.end(),
                       "/B.USD.NOK.SP?format=csv&startPeriod=2026-05-04&endPeriod=2026-05-14&locale=en&bom=exclude"),
            1);
  // Six cases make four requests: USD for two different days, JPY and SEK. The other two are the
  // cached repeats.
  EXPECT_EQ(paths.size(), 4u);
}

TEST(CurrencyRate, ThePastIsCachedAndTodayIsNot) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PYTHON_MODULE("zoneinfo");
  Rates rates;
  const auto first = MUST(rates.ask(R"({"currency":"USD","date":"2026-05-17"})"));
  // The key holds the day asked for and the value holds the day the rate is from, so a repeated
  // question can still name the last business day without a new request.
  EXPECT_EQ(rates.cached("rate:USD:2026-05-17"), "[\"2026-05-15\",10.1234]\n");
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"USD","date":"2026-05-17"})")), first);
  EXPECT_EQ(rates.paths().size(), 1u);

  // A cached value that does not read is fetched anew and written over.
  for (const auto* bad : {"garbage", "[\"2026-05-15\"]", "[\"15.05.2026\",1]", "[\"2026-05-15\",\"1\"]"}) {
    SCOPED_TRACE(bad);
    // Clears the recorded requests, so the count of one below belongs to this pass alone.
    testing_support::http_fake::reset(rates.service.url());
    // The four values fail in different ways: not JSON, no rate, a day in another form, and a rate
    // that is a string. The key is for 2026-05-16, which nothing above has cached.
    MUST(rates.world.store->lock()->set_setting("rate:USD:2026-05-16", std::string(bad)));
    EXPECT_EQ(MUST(rates.ask(R"({"currency":"USD","date":"2026-05-16"})")),
              "Norges Bank, USD on 2026-05-15 (the last business day on or before 2026-05-16): 1 USD = 10.1234 NOK.");
    EXPECT_EQ(rates.paths().size(), 1u);
    EXPECT_EQ(rates.cached("rate:USD:2026-05-16"), "[\"2026-05-15\",10.1234]\n");
  }

  // Today (no date, or a blank one) is fetched every time and never kept.
  testing_support::http_fake::reset(rates.service.url());
  const auto today = today_in_oslo();
  const std::string want = "Norges Bank, TOD on " + today + ": 1 TOD = 2.5000 NOK. 2.00 TOD = 5.00 NOK. A card used "
                           "abroad is charged 1-2.5 % above this.";
  // Three ways of giving no usable day: left out, blank, and a number instead of a string. All
  // mean today, and the three requests counted below show that none was answered from the cache.
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"TOD","amount":2})")), want);
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"TOD","date":"  ","amount":2.0})")), want);
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"TOD","date":7,"amount":2})")), want);
  EXPECT_EQ(rates.paths().size(), 3u);
  EXPECT_EQ(rates.cached("rate:TOD:" + today), "");

  // Kroner need no look-up at all.
  testing_support::http_fake::reset(rates.service.url());
  // The rate is 1 by definition, so the text is made without the service or the cache. 99.999 is
  // printed as 100.00 on both sides, and the sentence about card charges is left out for kroner.
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"nok","date":"2026-05-17","amount":99.999})")),
            "Norges Bank, NOK on 2026-05-17: 1 NOK = 1.0000 NOK. 100.00 NOK = 100.00 NOK.");
  EXPECT_EQ(MUST(rates.ask(R"({"currency":"NOK"})")), "Norges Bank, NOK on " + today + ": 1 NOK = 1.0000 NOK.");
  EXPECT_TRUE(rates.paths().empty());
  EXPECT_EQ(rates.cached("rate:NOK:2026-05-17"), "");
}

TEST(CurrencyRate, ErrorsOfTheCallAndOfTheService) {
  Rates rates;
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string want;
  };
  // Codes are trimmed and put in upper case before they are checked, and the message shows that
  // form: " usdt " becomes USDT, and æøå becomes ÆØÅ, which is three letters but still refused.
  // For 2026-06-30 the period starts on 2026-06-20, so the rates from May are out of reach and the
  // answer is that there is none, not an old rate.
  const Case cases[] = {
      {"currency_rates", R"({"currency":"USD"})", "unknown tool currency_rates"},
      {"currency_rate", R"({})", "missing `currency`"},
      {"currency_rate", R"({"currency":"  "})", "missing `currency`"},
      {"currency_rate", R"({"currency":12})", "missing `currency`"},
      {"currency_rate", R"({"currency":"US"})", "«US» is not a currency code such as USD or EUR"},
      {"currency_rate", R"({"currency":" usdt "})", "«USDT» is not a currency code such as USD or EUR"},
      {"currency_rate", R"({"currency":"U$D"})", "«U$D» is not a currency code such as USD or EUR"},
      {"currency_rate", R"({"currency":"æøå"})", "«ÆØÅ» is not a currency code such as USD or EUR"},
      {"currency_rate", R"({"currency":"USD","date":"17.05.2026"})", "`date` is a day as YYYY-MM-DD, not «17.05.2026»"},
      {"currency_rate", R"({"currency":"NON","date":"2026-05-17"})", "Norges Bank has no rate for NON on or before 2026-05-17"},
      {"currency_rate", R"({"currency":"USD","date":"2026-06-30"})", "Norges Bank has no rate for USD on or before 2026-06-30"},
      {"currency_rate", R"({"currency":"USD","date":"2026-04-30"})", "Norges Bank has no rate for USD on or before 2026-04-30"},
      {"currency_rate", R"({"currency":"ERR","date":"2026-05-17"})", "Norges Bank answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Calls the connector directly because ask() fixes the tool's name, and the first case needs a
    // wrong one.
    auto outcome = rates.currency.call("bot", c.tool, MUST(base::json::Value::parse(c.args)));
    EXPECT_EQ(outcome ? "no error" : outcome.error().to_string(), c.want);
  }
  // A failed fetch leaves nothing in the cache.
  EXPECT_EQ(rates.cached("rate:ERR:2026-05-17"), "");

  // A service that never answers is given up at the limit.
  const auto silent = rates.error(R"({"currency":"SLO","date":"2026-05-17"})");
  // Only the start and "timed out" are checked, as the words between them are not this connector's
  // promise.
  EXPECT_TRUE(silent.starts_with("Norges Bank did not answer: ")) << silent;
  EXPECT_NE(silent.find("timed out"), std::string::npos) << silent;

  // Nobody listening at all.
  testing_support::ScopedEnv closed("ORBRAND_NORGES_BANK_API", "http://127.0.0.1:1");
  // A day not asked for earlier in this test, so no cached rate can answer in place of the refused
  // connection.
  const auto refused = rates.error(R"({"currency":"USD","date":"2026-05-13"})");
  EXPECT_TRUE(refused.starts_with("Norges Bank did not answer: ")) << refused;
}

TEST(CurrencyRate, ReadingTheCsv) {
  using orbrand_engine::currency::read_rates;
  using orbrand_engine::currency::Rate;
  const auto day = [](unsigned d) {
    return std::chrono::year_month_day{std::chrono::year(2026), std::chrono::May, std::chrono::day(d)};
  };
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<Rate> want;
  };
  // Columns are found by their names in the header, not by position. UNIT_MULT is a power of ten
  // to divide by: 68,5 with 2 is 68.5 / 100 = 0.685 for one unit. A line that lacks a day or a
  // finite number is skipped and the reading goes on, so among the bad lines only 1e3 is kept, as
  // 1000.
  const Case cases[] = {
      {"plain", "TIME_PERIOD;OBS_VALUE\n2026-05-14;10.5\n", {{day(14), 10.5}}},
      {"a multiplier of 2 and a decimal comma", "UNIT_MULT;TIME_PERIOD;OBS_VALUE\n2;2026-05-14;68,5\n", {{day(14), 0.685}}},
      {"a multiplier that is no number is not used", "UNIT_MULT;TIME_PERIOD;OBS_VALUE\nx;2026-05-14;2\n", {{day(14), 2}}},
      {"a multiplier with its sign", "UNIT_MULT;TIME_PERIOD;OBS_VALUE\n+2;2026-05-14;68.5\n", {{day(14), 0.685}}},
      {"no OBS_VALUE column", "TIME_PERIOD;VALUE\n2026-05-14;1\n", {}},
      {"only a header", "TIME_PERIOD;OBS_VALUE", {}},
      {"empty", "", {}},
      {"lines that do not read", "TIME_PERIOD;OBS_VALUE\n\n2026-05-14\n2026-05-15;NaN\n2026-05-16;1e3\n2026-05-17;;\n",
       {{day(16), 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No tolerance is given, so how the multiplier is applied matters: 68.5 and 100 are exact as
    // doubles, and their quotient rounds to the same double as the literal 0.685, which
    // multiplying by 0.01 doesn't guarantee.
    EXPECT_EQ(read_rates(c.body), c.want);
  }
}

TEST(CurrencyRate, TheToolAndItsCards) {
  Rates rates;
  const auto tools = rates.currency.tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "currency_rate");
  EXPECT_EQ(tools[0].klass, orbrand_policy::ActionClass::Read);
  // The schema is compared as text, so the order of its keys counts as well as their values.
  EXPECT_EQ(tools[0].schema.dump(),
            R"({"type":"object","properties":{"currency":{"type":"string","description":"ISO code: USD, EUR, SEK, GBP, …"},)"
            R"("date":{"type":"string","description":"YYYY-MM-DD; today if left out"},)"
            R"("amount":{"type":"number","description":"An amount in that currency to convert"}},"required":["currency"]})");
  EXPECT_EQ(rates.currency.label(), "Exchange rates");
  const auto args = MUST(base::json::Value::parse(R"({"currency": "USD", "amount": 12.5})"));
  // The title is the arguments written out again: the spaces in the input are gone, while the
  // order of the keys is kept.
  EXPECT_EQ(rates.currency.describe("bot", "currency_rate", args).title, R"({"currency":"USD","amount":12.5})");
  EXPECT_EQ(rates.currency.title_offline("bot", "currency_rate", args), R"({"currency":"USD","amount":12.5})");
  // execute gives the same text as call does. Kroner are used so that the check needs no request.
  EXPECT_EQ(MUST(rates.currency.execute("bot", "currency_rate", MUST(base::json::Value::parse(R"({"currency":"NOK","date":"2026-01-02"})")))),
            "Norges Bank, NOK on 2026-01-02: 1 NOK = 1.0000 NOK.");
}

}  // namespace
