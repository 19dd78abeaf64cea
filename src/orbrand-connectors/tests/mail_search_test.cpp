/*
 * Checks how a mail search is read from JSON arguments, described as a schema and applied to a
 * mail's subject, sender and time of arrival, and how a meeting and an attachment are turned into
 * text. Tables of cases drive most of it, with SCOPED_TRACE naming the row that failed. Days and
 * clock times depend on the process's time zone, so a ScopedTz is set before a search is matched
 * or a meeting described. Where the zone rules matter, Python's zoneinfo works out the expected
 * values from the same instants, so they do not rest on the C++ code under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orbrand_connectors/attachment.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/mail.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using base::json::Value;
using orbrand_connectors::Attachment;
using orbrand_connectors::MailSearch;
using orbrand_connectors::Meeting;
using orbrand_connectors::Outcome;
namespace chr = std::chrono;

Value json(std::string_view text) { return MUST(Value::parse(text)); }

chr::year_month_day day(int y, unsigned m, unsigned d) { return {chr::year(y), chr::month(m), chr::day(d)}; }

base::Instant at(std::string_view rfc3339) { return MUST(base::Instant::parse_rfc3339(rfc3339)); }

TEST(MailSearchFromArgs, Table) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::optional<MailSearch> want;  // none: the error below
    std::string_view error = "";
  };
  // A value of the wrong type counts as not given, while text that is not a day is an error:
  // 20250301 as a number is ignored, 2025-13-01 as text is refused. The February rows show that
  // the calendar is consulted and not just the pattern, since the 30th fails and the 29th passes
  // in a leap year. Texts are trimmed first, and the error quotes the trimmed form.
  const Case cases[] = {
      {"not an object", R"(["query"])", MailSearch{}},
      {"a number", "7", MailSearch{}},
      {"everything", R"({"query":" faktura mars ","since":"2025-03-01","before":" 2025-04-01 ","include_archive":true,"only_with_attachments":true})",
       MailSearch{.query = "faktura mars", .since = day(2025, 3, 1), .before = day(2025, 4, 1), .include_archive = true,
                  .only_with_attachments = true}},
      {"blank query and empty since", R"({"query":"  ","since":""})", MailSearch{}},
      {"month 13", R"({"since":"2025-13-01"})", std::nullopt, "`since` is a day as YYYY-MM-DD, not «2025-13-01»"},
      {"the trimmed value quoted", R"({"before":" 1 March "})", std::nullopt, "`before` is a day as YYYY-MM-DD, not «1 March»"},
      {"30 February", R"({"since":"2025-02-30"})", std::nullopt, "`since` is a day as YYYY-MM-DD, not «2025-02-30»"},
      {"a time after the day", R"({"since":"2025-02-03T10:00"})", std::nullopt,
       "`since` is a day as YYYY-MM-DD, not «2025-02-03T10:00»"},
      {"29 February of a leap year", R"({"since":"2024-02-29"})", MailSearch{.since = day(2024, 2, 29)}},
      {"days of other types ignored", R"({"since":20250301,"before":null})", MailSearch{}},
      {"flags only for true", R"({"include_archive":"true","only_with_attachments":1})", MailSearch{}},
      {"query of another type ignored", R"({"query":["a"]})", MailSearch{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = MailSearch::from_args(json(c.args));
    if (c.want) {
      // Compares whole searches, so a row also claims that the members it does not name kept their
      // defaults.
      EXPECT_EQ(MUST(got), *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(MailSearchSchema, ExactText) {
  // The comparison is of the dumped text, so the order of the members counts as well as their
  // content. The argument ends up as the description of query and nowhere else.
  EXPECT_EQ(MailSearch::schema("Gmail search words").dump(),
            R"({"query":{"type":"string","description":"Gmail search words"},)"
            R"("since":{"type":"string","description":"Only mail that came on or after this day, YYYY-MM-DD"},)"
            R"("before":{"type":"string","description":"Only mail that came before this day, YYYY-MM-DD"},)"
            R"("include_archive":{"type":"boolean","description":"Look in the archive too, not only the inbox"},)"
            R"("only_with_attachments":{"type":"boolean","description":"Only mail with attachments"},)"
            R"("max":{"type":"integer","minimum":1,"maximum":50}})");
}

TEST(MailSearchMatches, WordsInSubjectOrSender) {
  const testing_support::ScopedTz tz("Europe/Oslo");
  const base::Instant when = at("2025-03-10T12:00:00Z");
  struct Case {
    std::string_view name;
    std::string query;
    std::string_view subject;
    std::string_view sender;
    bool want;
  };
  const Case cases[] = {
      {"two words, two spaces, another order and case", "Faktura  MARS", "mars faktura", "a@b.example", true},
      {"a word only in the sender", "kari", "Faktura", "Kari Nordmann <kari@x.example>", true},
      {"one word missing", "faktura april", "Faktura mars", "a@b.example", false},
      {"a part of a word", "aktu", "Faktura", "", true},
      {"full case mapping", "STRASSE", "Straße", "", false},
      {"Norwegian letters", "ÆRE ØL", "øl og ære", "", true},
      {"a word across the join of subject and sender", "turakari", "faktura", "kari@x.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailSearch search{.query = c.query};
    EXPECT_EQ(search.matches(c.subject, c.sender, when), c.want);
  }
  EXPECT_TRUE(MailSearch{}.matches("", "", when));
}

// The local day of each instant comes from Python's zoneinfo; `since` takes that day and refuses
// the next, `before` refuses that day and takes the next.
TEST(MailSearchMatches, DaysInTheLocalZoneAgreeWithZoneinfo) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  const testing_support::ScopedTz tz("Europe/Oslo");
  // Several instants sit right on local midnight. 2025-03-01T22:59:59Z is the last second of 1
  // March in Oslo and 23:00:00Z the first of 2 March, at one hour ahead of UTC; in summer, at two
  // hours ahead, the day turns at 22:00Z, as on 2026-06-30.
  const std::vector<std::string> instants = {
      "2025-03-01T23:30:00Z", "2025-03-01T22:59:59Z", "2025-03-01T23:00:00Z", "2025-03-30T00:30:00Z",
      "2025-03-30T22:30:00Z", "2025-10-25T22:30:00Z", "2025-10-26T23:00:00Z", "2024-12-31T23:00:00Z",
      "2026-06-30T22:00:00Z"};
  std::ostringstream lines;
  for (const auto& i : instants) lines << i << '\n';
  // Each line printed holds the local day and the day after it, with timedelta carrying over the
  // ends of months and years. The Z is rewritten as +00:00 because fromisoformat in older Pythons
  // does not take a Z.
  const auto run = testing_support::python(
      "import sys\nfrom datetime import datetime, timedelta\nfrom zoneinfo import ZoneInfo\n"
      "z = ZoneInfo('Europe/Oslo')\n"
      "for line in sys.stdin.read().split():\n"
      "  d = datetime.fromisoformat(line.replace('Z', '+00:00')).astimezone(z).date()\n"
      "  n = d + timedelta(days=1)\n"
      "  print(d.year, d.month, d.day, n.year, n.month, n.day)\n",
      {}, lines.str());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream out(run.out);
  for (const auto& i : instants) {
    SCOPED_TRACE(i);
    int y = 0, ny = 0;
    unsigned m = 0, d = 0, nm = 0, nd = 0;
    ASSERT_TRUE(out >> y >> m >> d >> ny >> nm >> nd);
    const base::Instant received = at(i);
    EXPECT_TRUE(MailSearch{.since = day(y, m, d)}.matches("s", "f", received));
    EXPECT_FALSE(MailSearch{.since = day(ny, nm, nd)}.matches("s", "f", received));
    EXPECT_FALSE(MailSearch{.before = day(y, m, d)}.matches("s", "f", received));
    EXPECT_TRUE(MailSearch{.before = day(ny, nm, nd)}.matches("s", "f", received));
  }
  // The case the day rule exists for: late evening UTC is already the next day in Oslo.
  const base::Instant late = at("2025-03-01T23:30:00Z");
  // This instant is 00:30 on 2 March in Oslo. Compared by its UTC day, 1 March, both results would
  // be the other way round.
  EXPECT_TRUE(MailSearch{.since = day(2025, 3, 2)}.matches("s", "f", late));
  EXPECT_FALSE(MailSearch{.before = day(2025, 3, 2)}.matches("s", "f", late));
}

TEST(MeetingDescribe, Lines) {
  const testing_support::ScopedTz tz("Europe/Oslo");
  struct Case {
    std::string_view name;
    Meeting meeting;
    std::string want;
  };
  const Meeting base_meeting{.id = "e1",
                             .subject = "Budsjett",
                             .start = at("2025-03-10T08:00:00Z"),
                             .end = at("2025-03-10T09:30:00Z"),
                             .organizer = "kari@x.example",
                             .attendees = {"a@x.example", "b@x.example"}};
  // Both times are one hour ahead of the UTC instants above, since 10 March comes before summer
  // time starts. There is no location line because base_meeting sets no location.
  const std::string five =
      "Subject: Budsjett\nStart: Monday 2025-03-10 09:00\nEnd: Monday 2025-03-10 10:30\n"
      "Organizer: kari@x.example\nAttendees: a@x.example, b@x.example";
  Meeting spaces = base_meeting;
  spaces.notes = "  \n\t ";
  Meeting full = base_meeting;
  full.location = "Rom 3";
  full.notes = "\n  Ta med tall.\nOg kaffe.  ";
  Meeting nobody = base_meeting;
  nobody.attendees.clear();
  nobody.location = " ";
  // Notes are trimmed at both ends before they are checked for emptiness, so blanks alone add
  // nothing, while inner line feeds stay. A location is not trimmed: a single space still gives
  // its line, which then ends in two spaces.
  const Case cases[] = {
      {"empty location, notes of spaces: five lines", spaces, five},
      {"location and trimmed notes", full, five + "\nLocation: Rom 3\n\nTa med tall.\nOg kaffe."},
      {"no attendees, a location of a space", nobody,
       "Subject: Budsjett\nStart: Monday 2025-03-10 09:00\nEnd: Monday 2025-03-10 10:30\n"
       "Organizer: kari@x.example\nAttendees: \nLocation:  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.meeting.describe(), c.want);
  }
}

// Start and end across both clock changes of 2026 are written as Python writes them in the same zone.
TEST(MeetingDescribe, LocalTimesAgreeWithZoneinfo) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  // In Oslo one second turns 01:59:59 into 03:00:00 on 29 March, and 00:30Z and 01:30Z on 25
  // October are both written 02:30. New York lies behind UTC, so 2026-03-29T00:59:59Z is still
  // Saturday 28 March there, at 20:59.
  const std::vector<std::string> instants = {"2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z", "2026-03-28T23:30:00Z",
                                             "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z", "2026-10-25T02:00:00Z",
                                             "2026-12-31T23:15:00Z"};
  for (const char* zone : {"Europe/Oslo", "America/New_York"}) {
    const testing_support::ScopedTz tz(zone);
    std::ostringstream lines;
    for (const auto& i : instants) lines << i << '\n';
    const auto run = testing_support::python(
        "import sys\nfrom datetime import datetime\nfrom zoneinfo import ZoneInfo\n"
        "z = ZoneInfo(sys.argv[1])\n"
        "days = ['Monday','Tuesday','Wednesday','Thursday','Friday','Saturday','Sunday']\n"
        "for line in sys.stdin.read().split():\n"
        "  t = datetime.fromisoformat(line.replace('Z', '+00:00')).astimezone(z)\n"
        "  print(days[t.weekday()] + t.strftime(' %Y-%m-%d %H:%M'))\n",
        {zone}, lines.str());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream out(run.out);
    for (const auto& i : instants) {
      SCOPED_TRACE(std::string(zone) + " " + i);
      std::string want;
      ASSERT_TRUE(std::getline(out, want));
      const Meeting meeting{.subject = "s", .start = at(i), .end = at(i)};
      const std::string text = meeting.describe();
      // Start and end are the same instant, so one line from Python serves twice. The line feeds
      // around it make the match cover whole lines: seconds written after the minutes would fail
      // it.
      EXPECT_NE(text.find("\nStart: " + want + "\nEnd: " + want + "\n"), std::string::npos) << text;
    }
  }
}

TEST(AttachmentOfMessage, HandsOnToTheAttachmentReader) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"kvittering.txt", "Taxi 240 kr"},
      {"data.csv", "a,b\n1,2\n"},
      {"program.exe", "MZ"},
      {"", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment attachment{.data = std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()),
                                .from = "Kari <kari@x.example>"};
    const std::string heading = "From: Kari <kari@x.example>\nAttachment: " + std::string(c.name) + "\n\n";
    const auto got = attachment.read(c.name, "gmail");
    const auto want = orbrand_connectors::attachment::read(c.name, c.bytes, heading, "gmail");
    // The two calls must agree in failing as well as in succeeding, so the rows need not say which
    // file names can be read.
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(got.value(), want.value());
      // One row has its outcome written out, since the comparison above would also pass if both
      // calls were wrong in the same way.
      if (c.name == "kvittering.txt") {
        EXPECT_EQ(got.value(), Outcome(Outcome::Outside{"gmail", heading + std::string(c.bytes)}));
      }
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
  }
}

}  // namespace
