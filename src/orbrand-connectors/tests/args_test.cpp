/*
 * Table tests for pulling values out of a tool call's JSON arguments and for the small text rules
 * around mail: alias matching, search wording, note length and media types. Each test keeps its
 * cases in a local table, names the running case with SCOPED_TRACE and compares the result with a
 * literal. The three argument readers are also run over odd_shapes(), where they have to give
 * their ordinary empty or missing answer. One further test puts the same headers to Python's
 * address parser and compares the two verdicts.
 */
#include "orbrand_connectors/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using base::json::Value;
using namespace orbrand_connectors;

Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Arguments of shapes no tool expects, each of which every reader must take without failing.
std::vector<Value> odd_shapes() {
  // 120 opening and 120 closing brackets make one array nested 120 deep. It goes through json()
  // like any other case, so the parser has to accept that depth before a reader sees it.
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += "[";
  for (int i = 0; i < 120; ++i) deep += "]";
  std::string huge = "[";
  // The first element goes in without a comma, so the text is 100,000 ones with 99,999 commas
  // between them and stays valid JSON.
  for (int i = 0; i < 100'000; ++i) huge += i == 0 ? "1" : ",1";
  huge += "]";
  // The last shape puts the odd values under `to` and `id`, the names the readers look up, so a
  // reader meets a value of the wrong type there and not just an absent member.
  return {Value(), json("3"), json(R"("to")"), json("[]"), json(deep), json(huge),
          json(R"({"to":)" + deep + R"(,"id":)" + huge + "}")};
}

TEST(ArgStr, Table) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::optional<std::string> want;  // none: "missing `to`"
  };
  const Case cases[] = {
      {"a word", R"({"to":"ann"})", "ann"},
      {"spaces kept around a word", R"({"to":" word "})", " word "},
      {"only spaces", R"({"to":"   "})", std::nullopt},
      {"only a no-break space and a tab", R"({"to":"\u00a0\t"})", std::nullopt},
      {"empty", R"({"to":""})", std::nullopt},
      {"absent", R"({"subject":"x"})", std::nullopt},
      {"a number", R"({"to":3})", std::nullopt},
      {"an array", R"({"to":["ann"]})", std::nullopt},
      {"null", R"({"to":null})", std::nullopt},
      {"not an object", R"(["to","ann"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = arg_str(json(c.args), "to");
    if (c.want) {
      EXPECT_EQ(MUST(got), *c.want);
    } else {
      // ASSERT ends the test here, because error() on the next line may only be asked of a failed
      // result.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "missing `to`");
    }
  }
  for (const auto& odd : odd_shapes()) EXPECT_EQ(arg_str(odd, "to").error().message(), "missing `to`");
}

TEST(ArgList, Table) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::vector<std::string> want;
  };
  // A single string is split at commas and an array is not. "a,, b," gives the pieces "a", "", "
  // b" and "", which trim to "a" and "b" once the empty ones are dropped, while the element "a,b"
  // stays whole. Array elements that are blank or no strings are skipped without spoiling their
  // neighbours.
  const Case cases[] = {
      {"commas, an empty piece and a trailing comma", R"({"to":"a,, b,"})", {"a", "b"}},
      {"array of a string, a number and a blank", R"({"to":["x", 3, " "]})", {"x"}},
      {"array elements trimmed, order kept", R"({"to":[" b ","a"]})", {"b", "a"}},
      {"a comma inside an array element is kept", R"({"to":["a,b"]})", {"a,b"}},
      {"one string", R"({"to":" ann@x.example "})", {"ann@x.example"}},
      {"a number", R"({"to":3})", {}},
      {"an object", R"({"to":{"a":"b"}})", {}},
      {"only commas", R"({"to":",,,"})", {}},
      {"absent", R"({})", {}},
      {"nested arrays are not strings", R"({"to":[["a"]]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arg_list(json(c.args), "to"), c.want);
  }
  for (const auto& odd : odd_shapes()) EXPECT_TRUE(arg_list(odd, "to").empty());
}

TEST(NamedIds, Table) {
  struct Case {
    std::string_view args;
    std::vector<std::string> want;
  };
  // `id` comes before `in_reply_to` whatever their order in the object, as the second row shows.
  // Values are trimmed, and one that is blank or no string is left out while the other still
  // counts.
  const Case cases[] = {
      {R"({"id":"  m1  ","in_reply_to":""})", {"m1"}},
      {R"({"in_reply_to":" m2","id":"m1"})", {"m1", "m2"}},
      {R"({"id":7,"in_reply_to":"m2"})", {"m2"}},
      {R"({"id":" ","in_reply_to":null})", {}},
      {R"("m1")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(named_ids(json(c.args)), c.want);
  }
  for (const auto& odd : odd_shapes()) EXPECT_TRUE(named_ids(odd).empty());
}

TEST(ToAlias, Table) {
  struct Case {
    std::string_view name;
    std::string_view alias;
    std::vector<std::string> headers;
    bool want;
  };
  const Case cases[] = {
      {"padded capitals against a display name, second address", " Bot@X.Example ",
       {"Someone <a@b.example>, The Bot <bot@x.example>"}, true},
      {"a longer address holding the alias", "bot@x.example", {"bot@x.example.evil.example"}, false},
      {"the alias as a local part of another", "bot@x.example", {"mybot@x.example"}, false},
      {"in the second header", "bot@x.example", {"a@b.example", "Cc Person <BOT@x.example>"}, true},
      {"unparsable pieces skipped", "bot@x.example", {"<<broken, bot@x.example"}, true},
      {"only unparsable pieces", "bot@x.example", {"bot@x.example <", "no address"}, false},
      {"full case mapping of the alias", "BØT@X.EXAMPLE", {"bøt@x.example"}, true},
      // Mail names an international domain in its ASCII form as often as not.
      {"the header's domain in its ASCII form", "faktura@blåbær.no", {"Faktura <faktura@xn--blbr-roah.no>"}, true},
      {"the alias's domain in its ASCII form", "faktura@XN--BLBR-ROAH.NO", {"faktura@BLÅBÆR.no"}, true},
      {"another domain stays another", "post@straße.de", {"post@strasse.de"}, false},
      {"no headers", "bot@x.example", {}, false},
      {"blank alias matches nothing", "  ", {"a@b.example"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_alias(c.alias, c.headers), c.want);
  }
}

// Python's own address parser reads the simple headers of the table to the same addresses.
TEST(ToAlias, AgreesWithPythonsAddressParser) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    std::string_view alias;
    std::string_view header;
  };
  // The third header has a comma inside a quoted display name, which must not be taken for the end
  // of an address.
  const Case cases[] = {
      {" Bot@X.Example ", "Someone <a@b.example>, The Bot <bot@x.example>"},
      {"bot@x.example", "bot@x.example.evil.example"},
      {"bot@x.example", "\"Bot, The\" <x@y.example>, bot@x.example"},
      {"a@b.example", "Ann <A@B.example>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Alias and header travel as program arguments, so their quotes and angle brackets need no
    // escaping in the script. Python strips and lower-cases the alias itself, while to_alias below
    // gets it raw.
    const auto run = testing_support::python(
        "import sys\nfrom email.utils import getaddresses\n"
        "alias = sys.argv[1].strip().lower()\n"
        "print(any(a.lower() == alias for _, a in getaddresses([sys.argv[2]])))",
        {std::string(c.alias), std::string(c.header)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // print() ends its line, so the expected words carry the newline as well.
    EXPECT_EQ(to_alias(c.alias, {std::string(c.header)}) ? "True\n" : "False\n", run.out);
  }
}

TEST(NothingFound, Table) {
  const auto day = std::chrono::year_month_day{std::chrono::year(2025), std::chrono::March, std::chrono::day(1)};
  struct Case {
    std::string_view name;
    MailSearch search;
    std::string_view want;
  };
  // Each row after the first sets a single field, so a field that nothing_found forgot to look at
  // would show up as "The inbox is empty." in its own row. Including the archive widens the
  // search, yet it too rules out that sentence.
  const Case cases[] = {
      {"the empty search", {}, "The inbox is empty."},
      {"archive alone", {.include_archive = true}, "No mail matches."},
      {"attachments alone", {.only_with_attachments = true}, "No mail matches."},
      {"a query", {.query = "faktura"}, "No mail matches."},
      {"a since day", {.since = day}, "No mail matches."},
      {"a before day", {.before = day}, "No mail matches."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nothing_found(c.search), c.want);
  }
}

TEST(Notes, CountsCharactersNotBytes) {
  // Repeats a whole piece, since std::string's fill constructor takes one byte and "ø" is two.
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::string want;
  };
  // The limit is 2000 characters and the ellipsis comes on top of it. 2000 "ø" are 4000 bytes and
  // pass whole; 2001 emoji are 8004 bytes and keep 8000, so no character is split. White space at
  // the ends is removed first: the 2004 characters of the trimmed row become 2000 and get no
  // ellipsis.
  const Case cases[] = {
      {"2000 kept whole", times("a", 2000), times("a", 2000)},
      {"2001 cut", times("a", 2001), times("a", 2000) + "…"},
      {"2000 two-byte letters kept", times("ø", 2000), times("ø", 2000)},
      {"2001 four-byte letters cut on a character", times("😀", 2001), times("😀", 2000) + "…"},
      {"trimmed before counting", "  " + times("a", 2000) + "\n ", times("a", 2000)},
      {"blank", " \t\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notes(c.text), c.want);
  }
}

TEST(MimeOf, EveryRowOfTheTable) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // What follows the last dot decides, in any case of letters: "x.tar.gz" counts as gz, and a
  // folder in front of the name changes nothing. Without an extension, with an empty one or with
  // one outside the table, the answer is application/octet-stream; "htm" is outside it although
  // "html" is a row.
  const Case cases[] = {
      {"notes.md", "text/plain"},
      {"a.txt", "text/plain"},
      {"run.log", "text/plain"},
      {"rows.csv", "text/csv"},
      {"rows.tsv", "text/tab-separated-values"},
      {"page.html", "text/html"},
      {"data.json", "application/json"},
      {"invoice.xml", "application/xml"},
      {"letter.rtf", "application/rtf"},
      {"A.PDF", "application/pdf"},
      {"photo.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},
      {"p.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"scan.tif", "image/tiff"},
      {"scan.tiff", "image/tiff"},
      {"IMG_1.HEIC", "image/heic"},
      {"Kostnader okt.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"brev.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"brev.odt", "application/vnd.oasis.opendocument.text"},
      {"x.tar.gz", "application/octet-stream"},
      {"x.htm", "application/octet-stream"},
      {"x", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"Bilag okt/2026-10-03 Taxi.pdf", "application/pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_of(c.name), c.want);
  }
}

}  // namespace
