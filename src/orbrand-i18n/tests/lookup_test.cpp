/*
 * Checks how texts are found, filled in and put in the singular or plural, how language codes are
 * read, and how TOML tables become dotted keys. The lookup, format and plural tables run on a
 * small catalogue set parsed once from the strings below and passed in explicitly. The last two
 * tests call the overloads that take no set, and so read the process's own catalogues. Table rows
 * are traced, so a failure says which row broke.
 */
#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "orbrand_i18n/catalogues.hpp"
#include "flatten.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace {

using namespace orbrand_i18n;

// A catalogue set made for these cases, so they hold whatever the shipped texts become.
constexpr std::string_view en_app = R"(# English test texts
[test]
greet = "Hello {name}!"
pair = "{a}{b}"
doubled = "{{count}}"
unclosed = "{count} and {"
closing_first = "} {count}"
open_space = "{ {count}"
numbers = "{i}|{u}|{d}"
only_english = "English only"
items.one = "One item"
items.other = "{count} items in {place}"

[queue]
waiting.one = "1 approval waiting"
)";
// The value begins with a space, which the lookup and format cases below expect to get back
// untrimmed.
constexpr std::string_view en_daemon = R"(# English test texts
[replay]
with_model = " with the model {model}"
)";
// Holds fewer keys than the English text: only_english and items.other are missing, so asking for
// them in Norwegian must reach English. The form waiting.other is in neither language, so it must
// come back as a key.
constexpr std::string_view nb_app = R"(# Norwegian test texts
[test]
greet = "Hei {name}!"
items.one = "Ett element"

[queue]
waiting.one = "1 godkjenning venter"
)";
constexpr std::string_view nb_daemon = "# Norwegian test texts\n";

const Catalogues& test_catalogues() {
  // Initialised on the first call only; later calls return the same object, so the reference stays
  // valid between tests.
  static const Catalogues loaded = [] {
    // The first field becomes the first part of each key: greet under [test] in "app" is found as
    // app.test.greet.
    const CatalogueFile files[] = {{"app", Lang::En, en_app},
                                   {"daemon", Lang::En, en_daemon},
                                   {"app", Lang::Nb, nb_app},
                                   {"daemon", Lang::Nb, nb_daemon}};
    auto parsed = parse_catalogues(files);
    // An ASSERT_ macro returns void and cannot stand in a lambda that returns a value. EXPECT_
    // records the failure, and the next line then gives an empty set instead of calling value() on
    // an error.
    EXPECT_TRUE(parsed.ok()) << parsed.error().to_string();
    return parsed.ok() ? std::move(parsed).value() : Catalogues{};
  }();
  return loaded;
}

// The search goes from the asked language to English to the key itself, so a caller gets some text
// even for an unknown key. A table path such as app.test holds no text of its own and counts as
// missing.
TEST(Lookup, FallsBackToEnglishThenToTheKey) {
  struct Case {
    const char* name;
    Lang lang;
    std::string_view key;
    std::string_view want;
  };
  const Case cases[] = {
      {"own text", Lang::Nb, "app.test.greet", "Hei {name}!"},
      {"English text", Lang::En, "app.test.greet", "Hello {name}!"},
      {"only English holds it", Lang::Nb, "app.test.only_english", "English only"},
      {"nobody holds it", Lang::Nb, "app.test.nowhere", "app.test.nowhere"},
      {"nobody holds it, English", Lang::En, "daemon.schedule.hourly.x", "daemon.schedule.hourly.x"},
      {"a table is not a text", Lang::En, "app.test", "app.test"},
      {"leading space kept", Lang::En, "daemon.replay.with_model", " with the model {model}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup(test_catalogues(), c.lang, c.key), c.want);
  }
}

// Filling is a single pass: with a = "{b}" and b = "B", "{a}{b}" gives "{b}B", since an inserted
// value is not read again. Doubled braces are no escape: in "{{count}}" the inner pair is the
// placeholder and the outer braces are copied, so 3 gives "{3}". A placeholder without an argument
// stays as it stands.
TEST(Format, FillsPlaceholdersAndCopiesEverythingElse) {
  struct Case {
    const char* name;
    std::string_view key;
    std::vector<Arg> args;
    std::string_view want;
  };
  const std::string owned = "s";  // outlives the cases, as arguments must
  const Case cases[] = {
      {"no arguments: unchanged", "app.test.greet", {}, "Hello {name}!"},
      {"argument fills", "app.test.greet", {{"name", "Ada"}}, "Hello Ada!"},
      {"unnamed argument ignored", "app.test.greet", {{"name", "Ada"}, {"other", 1}}, "Hello Ada!"},
      {"first of two same-named wins", "app.test.greet", {{"name", "Ada"}, {"name", "Bo"}},
       "Hello Ada!"},
      {"name compared byte for byte", "app.test.greet", {{"Name", "Ada"}, {"name ", "Bo"}},
       "Hello {name}!"},
      {"value holding a placeholder is verbatim", "app.test.pair", {{"a", "{b}"}, {"b", "B"}},
       "{b}B"},
      {"doubled opening brace", "app.test.doubled", {{"count", 3}}, "{3}"},
      {"opening brace never closed", "app.test.unclosed", {{"count", 3}}, "3 and {"},
      {"closing brace before a placeholder", "app.test.closing_first", {{"count", 3}}, "} 3"},
      {"opening brace before a placeholder", "app.test.open_space", {{"count", 3}}, "{ 3"},
      {"integers in plain decimal", "app.test.numbers",
       {{"i", std::numeric_limits<std::int64_t>::min()},
        {"u", std::numeric_limits<std::uint64_t>::max()},
        {"d", -2.5}},
       "-9223372036854775808|18446744073709551615|-2.5"},
      {"reals without exponent", "app.test.numbers",
       {{"i", short{7}}, {"u", 0u}, {"d", 1e20}}, "7|0|100000000000000000000"},
      {"small real", "app.test.numbers", {{"i", 0}, {"u", 1ul}, {"d", 0.001}}, "0|1|0.001"},
      {"text kinds", "app.test.pair", {{"a", owned}, {"b", std::string_view("v")}}, "sv"},
      {"missing key comes back as itself", "app.test.none", {{"name", "x"}}, "app.test.none"},
      {"leading space survives", "daemon.replay.with_model", {{"model", "m"}},
       " with the model m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(test_catalogues(), Lang::En, c.key, c.args), c.want);
  }
}

TEST(Plural, CountPicksTheFormAndFillsFirst) {
  struct Case {
    const char* name;
    Lang lang;
    std::string_view key;
    std::int64_t count;
    std::vector<Arg> args;
    std::string_view want;
  };
  const Case cases[] = {
      {"one, spelled out, count ignored", Lang::En, "app.test.items", 1, {}, "One item"},
      {"zero is other", Lang::En, "app.test.items", 0, {{"place", "A"}}, "0 items in A"},
      {"two is other", Lang::En, "app.test.items", 2, {{"place", "A"}}, "2 items in A"},
      {"minus one is other", Lang::En, "app.test.items", -1, {{"place", "A"}}, "-1 items in A"},
      {"count beats a caller's count", Lang::En, "app.test.items", 5,
       {{"count", 99}, {"place", "A"}}, "5 items in A"},
      {"Norwegian form", Lang::Nb, "app.test.items", 1, {}, "Ett element"},
      {"form missing in Norwegian: English", Lang::Nb, "app.test.items", 4, {{"place", "B"}},
       "4 items in B"},
      {"form missing everywhere: the key and suffix", Lang::Nb, "app.queue.waiting", 2, {},
       "app.queue.waiting.other"},
      {"one form present", Lang::Nb, "app.queue.waiting", 1, {}, "1 godkjenning venter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plural(test_catalogues(), c.lang, c.key, c.count, c.args), c.want);
  }
}

// White space around the code and ASCII case do not matter, but the rest must match as a whole:
// "nb-NO" is Norwegian, "nb_NO" and "nynorsk" are not. Empty text and broken UTF-8 give English
// rather than an error.
TEST(Lang, FromCode) {
  struct Case {
    std::string_view code;
    Lang want;
  };
  const Case cases[] = {
      {"nb", Lang::Nb},
      {" NB ", Lang::Nb},
      {"nb-NO", Lang::Nb},
      {"Norsk", Lang::Nb},
      {"nn", Lang::Nb},
      {"No", Lang::Nb},
      {"\t\xC2\xA0nb\xE3\x80\x80\n", Lang::Nb},  // Unicode white space around it
      {"nb_NO", Lang::En},
      {"nynorsk", Lang::En},
      {"en-US", Lang::En},
      {"", Lang::En},
      {"   ", Lang::En},
      {"n b", Lang::En},
      {"\xEF\xBD\x8E\xEF\xBD\x82", Lang::En},  // full-width letters are not folded
      {"nb\xFF", Lang::En},
      {"\xC3", Lang::En},
      {"nb \xE3\x80", Lang::En},
      {std::string_view("nb\0", 3), Lang::En},
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that do not print, so the rows with a NUL or broken UTF-8 can
    // still be told apart in a failure.
    SCOPED_TRACE(testing::PrintToString(std::string(c.code)));
    EXPECT_EQ(Lang::from_code(c.code), c.want);
  }
  EXPECT_EQ(Lang(Lang::En).code(), "en");
  EXPECT_EQ(Lang(Lang::Nb).code(), "nb");
}

// Expects the starting value, so nothing may set CURRENT earlier in the same process.
TEST(Lang, CurrentStartsEnglishAndIsReplacedWhole) {
  EXPECT_EQ(CURRENT.get(), Lang::En);
  CURRENT.set(Lang::Nb);
  EXPECT_EQ(CURRENT.get(), Lang::Nb);
  // CURRENT is shared by the whole process; English is put back for whatever runs after this.
  CURRENT.set(Lang::En);
}

// Names along the path are joined with dots after the prefix: c under [a.b] becomes p.a.b.c, and
// the dotted key sub.deep under [a] becomes p.a.sub.deep. Strings are stored without their quotes.
TEST(Flatten, JoinsTablePathsAndKeepsOtherValuesAsToml) {
  toml::table document = toml::parse(R"(
top = "t"
[a]
s = "x"
n = 5
f = 1.5
flag = true
list = [1, 2]
day = 1979-05-27
sub.deep = "y"
[a.b]
c = "z"
)");
  KeyMap map;
  flatten("p", document, map);
  const KeyMap want = {{"p.top", "t"},    {"p.a.s", "x"},       {"p.a.n", "5"},
                       {"p.a.f", "1.5"},  {"p.a.flag", "true"}, {"p.a.list", "[ 1, 2 ]"},
                       {"p.a.day", "1979-05-27"}, {"p.a.sub.deep", "y"}, {"p.a.b.c", "z"}};
  EXPECT_EQ(map, want);

  // Flattening into a map that already holds a key replaces its value, so the later document wins.
  flatten("p", toml::parse(R"(top = "later")"), map);
  EXPECT_EQ(map.at("p.top"), "later");
}

// Each ctest case runs in a process of its own, so these lookups are the process's first.
TEST(Catalogues, EightThreadsFirstLookupAgree) {
  constexpr int threads = 8;
  // Each worker counts down and waits for the rest, so the first lookups come as close together as
  // possible. The count must equal the number of workers, or they would wait for ever.
  std::latch start(threads);
  // Sized before the threads start, so each writes only its own element and no lock is needed.
  std::vector<std::string> got(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value, because the loop counter changes while the threads run.
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = lookup(Lang::Nb, "daemon.schedule.hourly");
    });
  }
  // Joining comes before reading: it makes the workers' writes visible here.
  for (auto& worker : workers) worker.join();
  for (const auto& text : got) EXPECT_EQ(text, "hver time");
  // The same address twice: catalogues() hands out one shared object, not a new set for each call.
  EXPECT_EQ(&catalogues(), &catalogues());
}

TEST(Catalogues, ProcessLookupFallsBackToTheKey) {
  EXPECT_EQ(lookup(Lang::Nb, "daemon.schedule.nowhere"), "daemon.schedule.nowhere");
  // The suffix is added before the search, so the key that comes back carries it.
  EXPECT_EQ(plural(Lang::En, "daemon.nowhere", 2), "daemon.nowhere.other");
  EXPECT_EQ(format(Lang::En, "daemon.schedule.weekly", {{"day", "Monday"}, {"time", "08:00"}}),
            "every Monday at 08:00");
}

}  // namespace
