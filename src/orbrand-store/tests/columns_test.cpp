// Column encodings: time texts, ids, enumeration texts, flags, and whole-read failures.

#include <algorithm>
#include <random>

#include "fixtures.hpp"
#include "orbrand_store/columns.hpp"
#include "testing/must.hpp"

namespace local {
// A small enumeration and record of this test, described for JSON as the real ones are, which
// is all the store needs to keep them in columns.
enum class Via { app, chat, phone, terminal, rule, unanswered, vendra };
// Equality by members lets the JSON test compare a record it has read in a single expectation.
struct Note {
  std::string title;
  std::vector<std::string> tags;
  friend bool operator==(const Note&, const Note&) = default;
};
}  // namespace local

// A specialization has to stand in a namespace that encloses base::json and before its first use,
// hence between the two namespaces. The texts follow the order of Via's values; the checks of app
// and vendra, the first and the last, would show a shifted list.
template <>
inline constexpr auto base::json::describe<local::Via> =
    base::json::enumeration<local::Via>("app", "chat", "phone", "terminal", "rule", "unanswered", "vendra");
// The order of the fields here is the order in which json_text writes them. Both are required when
// reading: a text without tags fails.
template <>
inline constexpr auto base::json::describe<local::Note> =
    base::json::record("Note", base::json::field("title", &local::Note::title),
                       base::json::field("tags", &local::Note::tags));

namespace store_tests {
namespace {

using orbrand_store::Store;
using orbrand_store::sql::Row;
using orbrand_store::sql::RowReader;

// The result is unwrapped without a check, so the arguments must lie in the range from_unix
// accepts. The tests stay within the years 1 to 9999.
base::Instant instant(std::int64_t seconds, std::int64_t nanos) { return *base::Instant::from_unix(seconds, nanos); }

TEST(StoreColumns, TimeTexts) {
  struct Case {
    const char* name;
    base::Instant time;
    const char* want;
  };
  const std::int64_t t = 1740816930;  // 2025-03-01T08:15:30Z
  // The fraction takes the fewest digits out of none, three, six and nine that hold the value
  // exactly: 250,000,000 ns becomes .250, 5,000 ns becomes .000005, and 7 ns needs all nine.
  const Case cases[] = {
      {"whole second: no fraction", instant(t, 0), "2025-03-01T08:15:30+00:00"},
      {"250 ms: three digits", instant(t, 250'000'000), "2025-03-01T08:15:30.250+00:00"},
      {"5 µs: six digits", instant(t, 5'000), "2025-03-01T08:15:30.000005+00:00"},
      {"7 ns: nine digits", instant(t, 7), "2025-03-01T08:15:30.000000007+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrand_store::time_text(c.time), c.want);
    // A failed read turns into a default Instant, which is none of the wanted times, so it fails
    // the comparison.
    EXPECT_EQ(orbrand_store::timestamp(c.want).value_or(base::Instant()), c.time);
  }
}

TEST(StoreColumns, TimesWithAnyOffsetReadAsUtc) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // An offset is subtracted to reach UTC: 08:15:30.5 at +00:20 is 07:55:30.500, and 00:10 at
  // -01:00 is 01:10. A fraction of one digit is read but written back with three.
  const Case cases[] = {
      {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T08:15:30+02:00", "2025-03-01T06:15:30+00:00"},
      {"2025-03-01T08:15:30.5+00:20", "2025-03-01T07:55:30.500+00:00"},
      {"2025-03-01T00:10:00-01:00", "2025-03-01T01:10:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = orbrand_store::timestamp(c.text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(orbrand_store::time_text(*read), c.utc);
  }
}

// Python's datetime reads our texts as the same instants, and text order is time order, also
// between a text with a fraction and one without.
TEST(StoreColumns, TimeTextsAgreeWithPythonAndSortAsTime) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<base::Instant> instants;
  for (int i = 0; i < 400; ++i) {
    // The bounds are the first second of year 1 and the last of year 9999, the range Python's
    // datetime can hold.
    const std::int64_t seconds = std::uniform_int_distribution<std::int64_t>(-62135596800, 253402300799)(random);
    std::int64_t nanos = 0;
    // A hundred instants for each width of the fraction: none, whole milliseconds, whole
    // microseconds and single nanoseconds.
    switch (i % 4) {
      case 0: nanos = 0; break;
      case 1: nanos = std::uniform_int_distribution<std::int64_t>(0, 999)(random) * 1'000'000; break;
      case 2: nanos = std::uniform_int_distribution<std::int64_t>(0, 999'999)(random) * 1'000; break;
      default: nanos = std::uniform_int_distribution<std::int64_t>(0, 999'999'999)(random); break;
    }
    instants.push_back(instant(seconds, nanos));
    // A neighbour within the same second, with and without a fraction.
    instants.push_back(instant(seconds, 0));
  }
  std::string input;
  std::string want;
  for (const auto& t : instants) {
    input += orbrand_store::time_text(t) + "\n";
    // Python's datetime stops at microseconds, so the last three digits of the nanoseconds are
    // dropped here as well. The nanoseconds count forward also before 1970: second -1 with
    // 500,000,000 ns gives -1,000,000 + 500,000 = -500,000.
    const std::int64_t micros = t.unix_seconds() * 1'000'000 + t.nanos() / 1'000;
    want += std::to_string(micros) + "\n";
  }
  // The sum is made from whole days, seconds and microseconds, because total_seconds() returns a
  // float and could lose the last digits for years far from 1970.
  const auto out = testing_support::python(
      "import sys, datetime\n"
      "epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
      "for line in sys.stdin.read().split():\n"
      "    d = datetime.datetime.fromisoformat(line) - epoch\n"
      "    print((d.days * 86400 + d.seconds) * 1000000 + d.microseconds)\n",
      {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, want);

  // Even positions compare an instant with its own second without a fraction, odd ones with an
  // unrelated time. The order holds in the text because '+' sorts before '.' and before the
  // digits, so 30+00:00 comes before 30.250+00:00. Equal neighbours must be less in neither form.
  for (std::size_t i = 0; i + 1 < instants.size(); ++i) {
    const auto& a = instants[i];
    const auto& b = instants[i + 1];
    EXPECT_EQ(a < b, orbrand_store::time_text(a) < orbrand_store::time_text(b))
        << orbrand_store::time_text(a) << " " << orbrand_store::time_text(b);
  }
}

TEST(StoreColumns, NewIdsAreLowerCaseUuidVersion7) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::string input;
  for (int i = 0; i < 50; ++i) {
    const std::string id = orbrand_store::new_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << id;
    input += id + "\n";
  }
  // Python's UUID also accepts upper case, braces and missing hyphens, so comparing str(u) with
  // the input is what pins the exact spelling. A failed assertion ends the script with a non-zero
  // code and puts the id in its error output.
  const auto out = testing_support::python(
      "import sys, uuid\n"
      "for s in sys.stdin.read().split():\n"
      "    u = uuid.UUID(s)\n"
      "    assert str(u) == s and u.version == 7 and u.variant == uuid.RFC_4122, s\n"
      "print('ok')\n",
      {}, input);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "ok\n");
}

// Reads the single row of `SELECT ?1, ?2, ?3` with the given texts through `read`.
template <class Read>
auto read_texts(Store& store, const std::vector<std::string>& texts, Read read) {
  // Needs at least three texts, as at() throws for a missing one. The result is the list of rows,
  // here a single one, or the failure of read.
  return orbrand_store::sql::query_rows(
      connection(store), "SELECT ?1, ?2, ?3", read, texts.at(0), texts.at(1), texts.at(2));
}

TEST(StoreColumns, EnumerationTextsAreExact) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  EXPECT_EQ(orbrand_store::enum_text(local::Via::app), "app");
  EXPECT_EQ(orbrand_store::enum_text(local::Via::vendra), "vendra");

  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Reading neither folds case nor trims, and an empty text gets no default value: each near miss
  // fails and is quoted in the message.
  const Case cases[] = {
      {"app", ""},
      {"unanswered", ""},
      {"App",
       "Conversion error from type Text at index: 2, unknown variant `App`, expected one of `app`, `chat`, `phone`, "
       "`terminal`, `rule`, `unanswered`, `vendra`"},
      {"app ", "Conversion error from type Text at index: 2, unknown variant `app `, expected one of `app`, `chat`, "
               "`phone`, `terminal`, `rule`, `unanswered`, `vendra`"},
      {"", "Conversion error from type Text at index: 2, unknown variant ``, expected one of `app`, `chat`, `phone`, "
           "`terminal`, `rule`, `unanswered`, `vendra`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text under test goes into the third column behind two fillers, so the index 2 in the
    // messages shows that the column asked for is the one named.
    auto read = read_texts(store, {"x", "y", c.text}, [](const Row& row) { return row.get<local::Via>(2); });
    if (*c.error == 0) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      // Writing the value again must give the text it was read from.
      EXPECT_EQ(orbrand_store::enum_text(read->at(0)), c.text);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

// One unreadable row fails the whole query: no list comes back with the row skipped.
TEST(StoreColumns, OneUnreadableRowFailsTheWholeRead) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  // Rows 2 and 4 can be read and row 3 holds a time that cannot. The queries below pick pairs of
  // them by number.
  exec(store,
       "CREATE TABLE t (n INTEGER, via TEXT, at TEXT, flag INTEGER);"
       "INSERT INTO t VALUES (1, 'app', '2025-01-01T00:00:00+00:00', 1),"
       " (2, 'chat', '2025-01-01T00:00:00+02:00', 2), (3, 'phone', 'yesterday', 0), (4, 'rule', NULL, 0);");
  struct Row4 {
    local::Via via;
    std::optional<base::Instant> at;
    bool flag;
  };
  auto read_row = [](const Row& row) -> base::Result<Row4> {
    RowReader read(row);
    // The braces evaluate the three reads from left to right and before finish is called, so
    // finish can turn a failure in any of them into the failure of the row.
    return read.finish(Row4{read.get<local::Via>(1), read.get<std::optional<base::Instant>>(2), read.get<bool>(3)});
  };
  const char* query = "SELECT n, via, at, flag FROM t WHERE n IN (?1, ?2) ORDER BY n";

  auto good = orbrand_store::sql::query_rows(connection(store), query, read_row, 2, 4);
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_TRUE(good->at(0).flag) << "a flag of 2 reads as true";
  // Midnight at +02:00 is 22:00 UTC on the day before, here also in the year before.
  EXPECT_EQ(good->at(0).at, at("2024-12-31T22:00:00Z"));
  // A NULL is no failure where the type read is optional.
  EXPECT_EQ(good->at(1).at, std::nullopt);
  EXPECT_FALSE(good->at(1).flag);

  // Row 1 is sound and comes first by the ORDER BY. It is still not returned once row 3 fails on
  // 'yesterday'.
  auto bad = orbrand_store::sql::query_rows(connection(store), query, read_row, 1, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind("Conversion error from type Text at index: 2, ", 0), 0u)
      << bad.error().to_string();

  // A value of the wrong storage type has a message of its own, with the column's name, apart from
  // the one for a text that does not convert. A bool is read from an integer, and via holds text.
  auto wrong_type = orbrand_store::sql::query_rows(
      connection(store), "SELECT via FROM t WHERE n = 1",
      [](const Row& row) { return row.get<bool>(0); });
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().to_string(), "Invalid column type Text at index: 0, name: via");
}

// A JSON column is one value of the expected shape with nothing but white space around it.
TEST(StoreColumns, JsonColumnsReadWholeOrNotAtAll) {
  testing_support::TempHome home;
  Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Both texts that read give the same record. The others show that nothing is read in part: what
  // follows the first value is not ignored, a missing member is not filled in, and empty text is
  // not an empty record.
  const Case cases[] = {
      {"compact", R"({"title":"a","tags":["x","y"]})", true},
      {"white space around", " \t\r\n{\"title\":\"a\",\"tags\":[\"x\",\"y\"]}\n ", true},
      {"an object followed by a word", R"({"title":"a","tags":["x","y"]} word)", false},
      {"two values", R"({"title":"a","tags":[]}{})", false},
      {"wrong shape", R"(["a"])", false},
      {"a missing member", R"({"title":"a"})", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constant in front puts the JSON text in column 1, which is the index the failures name.
    auto read = orbrand_store::sql::query_rows(
        connection(store), "SELECT 1, ?1", [](const Row& row) { return row.json<local::Note>(1); }, c.text);
    if (c.reads) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(read->at(0), (local::Note{"a", {"x", "y"}}));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().to_string().rfind("Conversion error from type Text at index: 1, ", 0), 0u)
          << read.error().to_string();
    }
  }
  // Written compact, in declaration order.
  EXPECT_EQ(orbrand_store::json_text(local::Note{"a", {"x"}}), R"({"title":"a","tags":["x"]})");
}

}  // namespace
}  // namespace store_tests
