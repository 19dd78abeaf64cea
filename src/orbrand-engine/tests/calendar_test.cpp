// The calendar tools: times as bots write them (checked against Python's zoneinfo), meetings from
// arguments, listing and booking through the first mail connector with a calendar (the test
// mailbox, Gmail against the fake Google, scripted connectors for the order), and the card.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json_nlohmann.hpp"
#include "gmail_accounts.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/calendar.hpp"
#include "orbrand_engine/testpost_slot.hpp"
#include "orbrand_vault/vault.hpp"
#include "shared_support.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace calendar = orbrand_engine::calendar;
using Json = nlohmann::ordered_json;
using orbrand_connectors::ActionClass;
using orbrand_connectors::Meeting;
using orbrand_connectors::testing::TestConnector;
using testing_support::ScopedEnv;

// The connector's methods take the project's own JSON value, so the literals in these tests pass
// through here first.
base::json::Value args(const Json& json) { return base::json::from_raw(json); }

// Success gives an empty string, so a test can expect "" where a call should work and the error
// text where it should not.
std::string error_of(const base::Result<orbrand_connectors::Outcome>& outcome) {
  return outcome ? "" : outcome.error().to_string();
}

// Wall-clock texts in Europe/Oslo as Python's zoneinfo reads them (fold 0: the earlier of a
// repeated time), one Unix time a line, or "none" for a time the clocks skip.
std::vector<std::string> python_instants(const std::vector<std::string>& texts) {
  // A line ending in Z, or with a sign six characters from the end as in +02:00, carries its own
  // offset and is converted directly. Other lines are Oslo time and make a round trip through UTC:
  // 02:30 on 29 March 2026 comes back as 03:30, differs from what went in, and prints none.
  std::string script =
      "import sys, datetime, zoneinfo\n"
      "z = zoneinfo.ZoneInfo('Europe/Oslo')\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    if line.endswith('Z') or line[-6] in '+-':\n"
      "        print(int(datetime.datetime.fromisoformat(line.replace('Z', '+00:00')).timestamp())); continue\n"
      "    naive = datetime.datetime.fromisoformat(line)\n"
      "    local = naive.replace(tzinfo=z)\n"
      "    back = local.astimezone(datetime.timezone.utc).astimezone(z).replace(tzinfo=None)\n"
      "    print(int(local.timestamp()) if back == naive else 'none')\n";
  std::string input;
  for (const auto& text : texts) input += text + "\n";
  const auto out = testing_support::run({"/usr/bin/python3", "-c", script}, input);
  // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning a vector
  // can't do.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Python works as an independent reference, so the expected Unix times are not worked out by hand
// or by the code under test.
TEST(CalendarTime, LocalAndOffsetTimesAsZoneinfoReadsThem) {
  REQUIRE_PYTHON_MODULE("zoneinfo");
  testing_support::ScopedTz oslo("Europe/Oslo");
  // 02:30 on 25 October 2026 happens twice in Oslo, and the earlier one, still summer time, is
  // expected: 00:30 UTC, not 01:30. The January time covers the winter offset of one hour.
  const std::vector<std::string> readable = {
      "2026-10-20 10:00",          "2026-10-20T10:00",          "2026-10-20 10:00:30",
      "2026-10-20T10:00:30",       "2026-10-20T10:00:00+02:00", "2026-10-20T10:00:00Z",
      "2026-10-20T10:00:00-05:30", "2026-10-25 02:30",          "2026-01-05 23:59:59",
  };
  const auto want = python_instants(readable);
  // The two lists are paired by index below, so a missing line of output must stop the test here.
  ASSERT_EQ(want.size(), readable.size());
  for (std::size_t i = 0; i < readable.size(); ++i) {
    SCOPED_TRACE(readable[i]);
    // The blanks in front and the newline behind check that surrounding whitespace is ignored.
    const auto read = calendar::time("  " + readable[i] + "\n");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::to_string(read->unix_seconds()), want[i]);
  }
  // The skipped hour, which zoneinfo confirms does not exist, and texts that are no time.
  EXPECT_EQ(python_instants({"2026-03-29 02:30"}), std::vector<std::string>{"none"});
  // The accepted shapes are narrow: an offset needs the seconds too, so 10:00+02:00 is refused
  // while 10:00:00+02:00 above is read. A date alone, 30 February and 24:00 are refused as well,
  // not rounded to a nearby time.
  for (const std::string text : {"2026-03-29 02:30", "2026-10-20T10:00+02:00", "2026-10-20", "20.10.2026 10:00",
                                 "2026-10-20 10:00 +02:00", "2026-02-30 10:00", "2026-10-20 24:00", "", "tomorrow"}) {
    SCOPED_TRACE(text);
    const auto read = calendar::time(" " + text + " ");
    ASSERT_FALSE(read);
    // The message quotes the text without the blanks added above, and shows the form to use, so a
    // bot can correct its call.
    EXPECT_EQ(read.error().to_string(), "«" + text + "» is not a time: write it as 2026-10-20 10:00");
  }
}

TEST(CalendarTime, LocalFormats) {
  testing_support::ScopedTz oslo("Europe/Oslo");
  // 07:05 UTC in January is 08:05 in Oslo. The small day, month and hour also show that the
  // leading zeros are kept.
  const auto at = MUST(base::Instant::parse_rfc3339("2026-01-05T07:05:00Z"));
  EXPECT_EQ(calendar::local(at, "%d.%m."), "05.01.");
  EXPECT_EQ(calendar::local(at, "%d.%m.%Y"), "05.01.2026");
  EXPECT_EQ(calendar::local(at, "%H:%M"), "08:05");
}

TEST(CalendarMeeting, FromArgumentsOfAnyShape) {
  testing_support::ScopedTz oslo("Europe/Oslo");
  const auto start = MUST(calendar::time("2026-10-20 10:00"));
  // Ends are worked out from the parsed start, so a case states its length in minutes: after(75)
  // is 11:15.
  const auto after = [&](std::int64_t minutes) { return *start.plus_seconds(minutes * 60); };
  const Json base_args = {{"subject", " Lunsj "}, {"start", "2026-10-20 10:00"}};
  // Copies the valid arguments and overwrites or adds the given keys, so a case differs from a
  // good booking in the named fields alone.
  const auto with = [&](Json extra) {
    Json out = base_args;
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  };
  struct Case {
    std::string name;
    Json given;
    std::string error;  // "" when it reads
    base::Instant end{};
    std::vector<std::string> attendees;
  };
  // A whole number of minutes outside 5 to 1440 is an error, but a value of the wrong kind falls
  // back to 30: a fraction, a text, or 18 quintillion, which is more than a signed 64-bit integer
  // holds. A readable `end` wins before minutes is checked, so minutes 4 does no harm beside it;
  // an `end` that is no string is ignored. Attendees may be a list or one comma-separated text,
  // and are lowercased before the check, which is why the refused guest is quoted in small
  // letters. `start` is checked before `subject`.
  const Case cases[] = {
      {"30 minutes by default", base_args, "", after(30)},
      {"minutes 4", with({{"minutes", 4}}), "minutes is from 5 to 1440"},
      {"minutes 1441", with({{"minutes", 1441}}), "minutes is from 5 to 1440"},
      {"minutes negative", with({{"minutes", -30}}), "minutes is from 5 to 1440"},
      {"minutes 5", with({{"minutes", 5}}), "", after(5)},
      {"minutes 1440", with({{"minutes", 1440}}), "", after(1440)},
      {"minutes 2.5 is the default", with({{"minutes", 2.5}}), "", after(30)},
      {"minutes as text is the default", with({{"minutes", "90"}}), "", after(30)},
      {"minutes beyond 64 bits is the default", with({{"minutes", Json(std::uint64_t{18'000'000'000'000'000'000u})}}),
       "", after(30)},
      {"end overrides minutes", with({{"end", "2026-10-20 11:15"}, {"minutes", 4}}), "", after(75)},
      {"end equal to start", with({{"end", "2026-10-20 10:00"}}), "the meeting ends before it starts"},
      {"end before start", with({{"end", "2026-10-20 09:00"}}), "the meeting ends before it starts"},
      {"end unreadable", with({{"end", "later"}}), "«later» is not a time: write it as 2026-10-20 10:00"},
      {"end not a string is minutes", with({{"end", 5}, {"minutes", 60}}), "", after(60)},
      {"display name refused", with({{"attendees", {"Guest <guest@x.example>"}}}),
       "«guest <guest@x.example>» is not an address"},
      {"no at sign", with({{"attendees", "kari"}}), "«kari» is not an address"},
      {"capitals, blanks and a comma list", with({{"attendees", "GUEST@X.EXAMPLE, ,ola@y.example"}}), "", after(30),
       {"guest@x.example", "ola@y.example"}},
      {"empty attendee dropped", with({{"attendees", {"", "  ", "a@b.example"}}}), "", after(30), {"a@b.example"}},
      {"missing start", {{"subject", "x"}}, "missing `start`"},
      {"start not a string", {{"subject", "x"}, {"start", 5}}, "missing `start`"},
      {"missing subject", {{"start", "2026-10-20 10:00"}}, "missing `subject`"},
      {"arguments not an object", Json::array({1, 2}), "missing `start`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = calendar::meeting(args(c.given));
    // A case that expects an error has no meeting to compare, so it ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->start, start);
    EXPECT_EQ(read->end, c.end);
    EXPECT_EQ(read->attendees, c.attendees);
    // The given subject is " Lunsj ", so this checks the trimming in every case that reads.
    EXPECT_EQ(read->subject, "Lunsj");
    // Arguments carry no id; a booking gets one such as c1 when a mailbox stores it.
    EXPECT_EQ(read->id, "");
    EXPECT_EQ(read->organizer, "");
  }
  const auto full = MUST(calendar::meeting(args(with({{"location", " Rom 2 "}, {"notes", "\n Agenda "}}))));
  EXPECT_EQ(full.location, "Rom 2");
  EXPECT_EQ(full.notes, "Agenda");
  // Optional texts of the wrong type become empty and don't fail the booking, unlike `start`,
  // where a number counts as missing.
  const auto odd = MUST(calendar::meeting(args(with({{"location", 7}, {"notes", Json::array()}}))));
  EXPECT_EQ(odd.location, "");
  EXPECT_EQ(odd.notes, "");
}

// The class decides whether a booking waits for the user, so it must follow from the arguments
// alone, before any calendar is involved.
TEST(CalendarMeeting, ABookingWithAttendeesIsSending) {
  // No mail connectors at all: classing a call, naming its recipients and listing the tools need
  // no mailbox.
  const calendar::Calendar connector({});
  // Blank attendees, or a value that is neither text nor list, count as none, so such a booking is
  // not raised to Send. The recipients keep their capitals here, while calendar::meeting
  // lowercases them.
  const struct {
    Json given;
    std::optional<ActionClass> klass;
    std::vector<std::string> recipients;
  } cases[] = {
      {{{"attendees", {"Kari@X.example"}}}, ActionClass::Send, {"Kari@X.example"}},
      {{{"attendees", "a@x.example, b@x.example"}}, ActionClass::Send, {"a@x.example", "b@x.example"}},
      {{{"attendees", {"", " "}}}, std::nullopt, {}},
      {Json::object(), std::nullopt, {}},
      {{{"attendees", 5}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(connector.class_of("b", "calendar_book", args(c.given)), c.klass);
    EXPECT_EQ(connector.recipients("calendar_book", args(c.given)), c.recipients);
    // The same arguments given to calendar_list change nothing: attendees count for a booking, not
    // for a listing.
    EXPECT_EQ(connector.class_of("b", "calendar_list", args(c.given)), std::nullopt);
    EXPECT_TRUE(connector.recipients("calendar_list", args(c.given)).empty());
  }
  const auto tools = connector.tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "calendar_book");
  // Internal is the class of the tool itself; class_of above overrides it with Send when there are
  // attendees.
  EXPECT_EQ(tools[0].klass, ActionClass::Internal);
  EXPECT_EQ(base::json::raw(tools[0].schema)["required"], Json({"subject", "start"}));
  EXPECT_EQ(tools[1].name, "calendar_list");
  EXPECT_EQ(tools[1].klass, ActionClass::Read);
  EXPECT_EQ(connector.call("b", "calendar_move", args(Json::object())).error().to_string(),
            "unknown tool calendar_move");
}

// The test mailbox's calendar in a temporary home, for a bot without other mail connections.
struct TestCalendar : shared_test::World {
  testing_support::ScopedTz oslo{"Europe/Oslo"};
  std::shared_ptr<orbrand_connectors::testpost::Testpost> testpost;
  // The bot is made by the base class, which is complete before this member is initialised.
  std::string ada = bot("Ada");

  // Runs after the members are set up, so the mailbox is opened with the zone already in place.
  TestCalendar() { testpost = MUST(orbrand_engine::open_testpost(home.path(), store)); }

  // Replaces the whole calendar file behind the open mailbox. The tests call this after the
  // constructor, so they depend on the mailbox reading the file when it is asked. The temporary
  // stream closes at the end of the statement, before anything reads it.
  void meetings(const Json& entries) {
    std::ofstream(home.path() / "testpost" / "calendar.json") << entries.dump();
  }
  Json stored() const {
    std::ifstream in(home.path() / "testpost" / "calendar.json");
    return Json::parse(in);
  }
};

// Times are written in UTC, as in the file the mailbox keeps; the length is given in minutes.
Json entry(std::string id, std::string subject, base::Instant start, std::int64_t minutes) {
  return {{"id", id}, {"subject", subject}, {"start", start.to_rfc3339()},
          {"end", start.plus_seconds(minutes * 60)->to_rfc3339()}};
}

TEST(CalendarList, DaysAreClampedAndTheFirstCalendarAnswers) {
  TestCalendar w;
  // The listing counts from the present moment, so the meetings are placed relative to it. 36
  // hours falls outside one day but inside two; 13 and 15 days lie on either side of the upper
  // limit.
  const auto now = base::Instant::now();
  w.meetings(Json::array({entry("c1", "Soon", *now.plus_seconds(36 * 3600), 30),
                          entry("c2", "Later", *now.plus_seconds(13 * 24 * 3600), 60),
                          entry("c3", "Too late", *now.plus_seconds(15 * 24 * 3600), 60)}));
  const calendar::Calendar connector({w.testpost});
  const auto list = [&](Json given) { return connector.call(w.ada, "calendar_list", args(given)); };
  // Zero and negative days are raised to 1, and a text or a fraction is read as the default, also
  // 1, so "3" does not reach the meeting 36 hours away. 20 is cut to a limit that includes day 13
  // but not day 15. The number beyond 64 signed bits counts as very large and gets the same limit,
  // unlike minutes in a booking, where it falls back to the default.
  struct Case {
    Json days;
    std::vector<std::string> subjects;  // empty: the empty answer
    std::string empty;
  } cases[] = {
      {0, {}, "No meetings in the next 1 day(s)."},
      {-3, {}, "No meetings in the next 1 day(s)."},
      {"3", {}, "No meetings in the next 1 day(s)."},
      {1.5, {}, "No meetings in the next 1 day(s)."},
      {2, {"Soon"}},
      {20, {"Soon", "Later"}},
      {Json(std::uint64_t{18'000'000'000'000'000'000u}), {"Soon", "Later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.dump());
    const auto listed = list({{"days", c.days}});
    ASSERT_TRUE(listed) << listed.error().to_string();
    // The listing must come back marked as outside text with its source, since meeting texts can
    // be written by other people.
    const auto* outside = std::get_if<orbrand_connectors::Outcome::Outside>(&listed->variant());
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(outside->source, "calendar");
    if (c.subjects.empty()) {
      EXPECT_EQ(outside->text, c.empty);
      continue;
    }
    // The expected text is built from the mailbox's own meetings in their order, so this checks
    // which are chosen and how they are joined, not how one is worded.
    std::string want;
    for (const auto& m : w.testpost->calendar()) {
      if (std::find(c.subjects.begin(), c.subjects.end(), m.subject) == c.subjects.end()) continue;
      if (!want.empty()) want += "\n\n---\n\n";
      want += m.describe();
    }
    EXPECT_EQ(outside->text, want);
  }
  // Without `days` the listing covers one day.
  EXPECT_EQ(std::get<orbrand_connectors::Outcome::Outside>(list(Json::object())->variant()).text,
            "No meetings in the next 1 day(s).");
  EXPECT_EQ(std::get<orbrand_connectors::Outcome::Outside>(list({{"days", 20}})->variant()).text.find("Too late"),
            std::string::npos);
  EXPECT_TRUE(connector.available_for(w.ada));
}

TEST(CalendarList, TheMailConnectorsAreAskedInTheirOrder) {
  testing_support::ScopedTz oslo("Europe/Oslo");
  // Builds a connector whose answers are written in JSON; a call left out of the description
  // stands for a connector without that ability.
  const auto made = [](Json description) { return MUST(TestConnector::from_json(description.dump())); };
  const auto no_calendar = made({{"id", "gmail"}});
  const auto failing = made({{"id", "outlook"}, {"meetings", {{"error", "the calendar may not be read"}}},
                             {"create_event", {{"error", "the calendar may not be written"}}}});
  const auto answering = made({{"id", "testpost"}, {"meetings", {{"count", 2}}}, {"create_event", {{"count", 1}}}});
  // Mail on Mac is available to mac-bot alone and has no calendar.
  const auto mac = made({{"id", "applemail"}, {"available_to", {"mac-bot"}}});
  const Json book = {{"subject", "S"}, {"start", "2026-10-20 10:00"}};
  // An error is an answer too: in the first case the failing connector ends the search, although a
  // working calendar stands after it. Only connectors without a calendar are passed over, and when
  // none is left the bot is told so. Listing and booking follow the same order.
  struct Case {
    std::string name;
    calendar::MailConnectors mail;
    std::string list_error;
    std::string book_answer;  // "error: …" for an error
  } cases[] = {
      {"the first that answers decides, its error too", {no_calendar, failing, mac, answering},
       "the calendar may not be read", "error: the calendar may not be written"},
      {"the ones without calendar are skipped", {no_calendar, mac, answering}, "", "created by testpost"},
      {"none answers", {no_calendar, mac}, "you are not connected to a mailbox with a calendar",
       "error: you are not connected to a mailbox with a calendar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const calendar::Calendar connector(c.mail);
    EXPECT_EQ(error_of(connector.call("b", "calendar_list", args({{"days", 2}}))), c.list_error);
    // execute carries out a booking directly, without the gateway's approval step.
    const auto booked = connector.execute("b", "calendar_book", args(book));
    EXPECT_EQ(booked ? *booked : "error: " + booked.error().to_string(), c.book_answer);
  }
  const auto listed = MUST(calendar::Calendar({no_calendar, answering}).call("b", "calendar_list", args({{"days", 2}})));
  const auto text = std::get<orbrand_connectors::Outcome::Outside>(listed.variant()).text;
  // The scripted calendar's two meetings, each as it describes itself, in its order.
  const auto separator = text.find("\n\n---\n\n");
  ASSERT_NE(separator, std::string::npos);
  // The two scripted meetings describe themselves alike, so the halves around the separator must
  // match. The 7 is its length: two newlines, three dashes, two newlines.
  EXPECT_EQ(text.substr(0, separator), text.substr(separator + 7));
  // rfind with position 0 looks at the start alone, so this means that the text begins with
  // "Subject: ".
  EXPECT_EQ(text.substr(0, separator).rfind("Subject: ", 0), 0u) << text;
  // Mail on Mac alone: the tools are offered, and every call says there is no calendar.
  const calendar::Calendar only_mac({mac});
  EXPECT_TRUE(only_mac.available_for("mac-bot"));
  EXPECT_FALSE(only_mac.available_for("other"));
  EXPECT_EQ(error_of(only_mac.call("mac-bot", "calendar_list", args(Json::object()))),
            "you are not connected to a mailbox with a calendar");
}

TEST(CalendarCard, OverlapsNotesAndTheOfflineTitle) {
  TestCalendar w;
  const auto at = [](const char* text) { return MUST(calendar::time(text)); };
  // Set around a booking from 10:00 to 11:00. Standup and Review cut into it; Before ends at
  // exactly 10:00 and After starts at exactly 11:00, and touching is no overlap. Yesterday has the
  // same hours on another day, so comparing the clock time alone would wrongly report it.
  w.meetings(Json::array({entry("c1", "Standup", at("2026-10-20 09:45"), 30),
                          entry("c2", "Before", at("2026-10-20 09:00"), 60),
                          entry("c3", "Review", at("2026-10-20 10:30"), 60),
                          entry("c4", "After", at("2026-10-20 11:00"), 30),
                          entry("c5", "Yesterday", at("2026-10-19 10:00"), 60)}));
  const calendar::Calendar connector({w.testpost});
  const Json booking = {{"subject", "Lunsj"},       {"start", "2026-10-20 10:00"}, {"minutes", 60},
                        {"attendees", {"A@x.example", "b@x.example"}}, {"location", "Kantina"},
                        {"notes", "Ta med kaffe"}};
  const auto card = connector.describe(w.ada, "calendar_book", args(booking));
  EXPECT_EQ(card.title, "Book «Lunsj» on 20.10. at 10:00");
  // The card shows the lowercased addresses, the same form that is stored when the booking is
  // carried out.
  EXPECT_EQ(card.recipients, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  // The subject stands in the title, so the card's own subject field stays unset.
  EXPECT_EQ(card.subject, std::nullopt);
  EXPECT_EQ(card.body,
            "20.10.2026, 10:00–11:00\n"
            "With: a@x.example, b@x.example\n"
            "Where: Kantina\n"
            "⚠ Overlaps «Standup», 09:45–10:15\n"
            "⚠ Overlaps «Review», 10:30–11:30\n"
            "\n"
            "Ta med kaffe");
  // The title worked out without asking a calendar must match the card's, or one action would
  // appear under two names.
  EXPECT_EQ(connector.title_offline(w.ada, "calendar_book", args(booking)), card.title);

  // With no attendees, place or notes, their lines disappear, and so does the blank line before
  // the notes.
  const Json bare = {{"subject", "Alone"}, {"start", "2026-10-20 12:00"}};
  EXPECT_EQ(connector.describe(w.ada, "calendar_book", args(bare)).body, "20.10.2026, 12:00–12:30");
  const Json unclear = {{"subject", "Lunsj"}, {"start", "next week"}};
  // An unreadable time still gives a card, with nothing but a title: comparing the whole proposal
  // shows that the other fields are left at their defaults.
  EXPECT_EQ(connector.describe(w.ada, "calendar_book", args(unclear)),
            (orbrand_ipc::Proposal{.title = "Book a meeting (the time is unclear)"}));
  EXPECT_EQ(connector.title_offline(w.ada, "calendar_book", args(unclear)), "Book a meeting (the time is unclear)");

  // A calendar that fails leaves out only the overlap lines; the offline title asks none.
  const auto failing = MUST(TestConnector::from_json(R"({"id":"gmail","meetings":{"error":"down"}})"));
  const calendar::Calendar down({failing});
  EXPECT_EQ(down.describe(w.ada, "calendar_book", args(bare)).body, "20.10.2026, 12:00–12:30");
  // describe has just asked this connector for its meetings; without clearing, that call would be
  // counted against title_offline below.
  failing->clear_calls();
  EXPECT_EQ(down.title_offline(w.ada, "calendar_book", args(bare)), "Book «Alone» on 20.10. at 12:00");
  EXPECT_TRUE(failing->calls("meetings").empty());

  // Approved, the booking lands in the test calendar.
  EXPECT_EQ(MUST(connector.execute(w.ada, "calendar_book", args(booking))),
            "Put in the calendar (c6); the attendees are invited.");
  // The calendar held c1 to c5, so the booking is the sixth entry, at index 5. 10:00 in Oslo is
  // summer time in October before the change, stored as 08:00 UTC.
  const Json stored = w.stored();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[5]["subject"], "Lunsj");
  EXPECT_EQ(stored[5]["start"], "2026-10-20T08:00:00Z");
  EXPECT_EQ(stored[5]["end"], "2026-10-20T09:00:00Z");
  EXPECT_EQ(stored[5]["attendees"], Json({"a@x.example", "b@x.example"}));
}

TEST(CalendarGmail, ABotConnectedToGmailListsAndBooksWithGoogle) {
  REQUIRE_PYTHON_MODULE("oauthlib");
  REQUIRE_PROGRAM("/usr/bin/curl");
  testing_support::TempHome home;
  testing_support::ScopedTz oslo("Europe/Oslo");
  ScopedEnv vault_env("ORBRAND_VAULT", "memory");
  // An hour ahead lies inside the one-day listing below, whenever the test runs.
  const auto soon = *base::Instant::now().plus_seconds(3600);
  // Events in the form Google's calendar uses, with the title under `summary` and the times under
  // `dateTime`.
  const Json events = Json::array({{{"id", "e1"},
                                    {"summary", "Planlegging"},
                                    {"start", {{"dateTime", soon.to_rfc3339()}}},
                                    {"end", {{"dateTime", soon.plus_seconds(1800)->to_rfc3339()}}}}});
  // Must be written before the fake starts, as its path is handed over on the command line.
  std::ofstream(home.path() / "mailbox.json") << Json{{"messages", Json::object()}, {"events", events}}.dump();
  testing_support::LoggedFake google(home.path(), "google",
                                     {"--client-id", "orbrand-test.apps.googleusercontent.com", "--client-secret",
                                      "g-secret", "--messages", (home.path() / "mailbox.json").string()});
  // Both addresses can be set only now, because the fake's address is known once it runs.
  ScopedEnv gmail_api("ORBRAND_GMAIL_API", google.url().c_str());
  ScopedEnv gcal_api("ORBRAND_GCAL_API", google.url().c_str());
  auto vault = std::make_shared<orbrand_vault::Memory>();
  // The connector finds this refresh token under the account's name and can trade it for an access
  // token, so no sign-in takes place.
  MUST(vault->set(orbrand_connectors::gmail::vault_service, gmail_test::account, "stored-refresh"));
  auto accounts = std::make_shared<gmail_test::FixedAccounts>();
  accounts->folder = home.path();
  const orbrand_connectors::oauth::OAuthClient client{.client_id = "orbrand-test.apps.googleusercontent.com",
                                                      .client_secret = "g-secret",
                                                      .auth_url = google.url() + "/o/oauth2/v2/auth",
                                                      .token_url = google.url() + "/token",
                                                      .redirect_host = "127.0.0.1"};
  // The scripted answer for the token endpoint. It has to be in place before the connector's first
  // call, which needs an access token.
  const Json token = Json::array({{{"path", "/token"}, {"json", {{"access_token", "at"}, {"expires_in", 3600}}}}});
  const auto scripted = testing_support::run(
      {"/usr/bin/curl", "-s", "-X", "POST", "--data-binary", token.dump(), google.url() + "/__fake__/script"});
  ASSERT_EQ(scripted.exit_code, 0) << scripted.err;
  auto gmail = std::make_shared<orbrand_connectors::gmail::Gmail>(client, vault, accounts);
  const auto later = MUST(TestConnector::from_json(R"({"id":"testpost","meetings":{"count":3}})"));
  const calendar::Calendar connector({gmail, later});

  const auto listed = MUST(connector.call("ola", "calendar_list", args({{"days", 1}})));
  EXPECT_NE(listed.text().find("Planlegging"), std::string::npos) << listed.text();
  // Google answered, so the second connector was not asked.
  EXPECT_TRUE(later->calls("meetings").empty());

  const Json booking = {{"subject", "Lunsj"}, {"start", "2026-10-20 10:00"}, {"attendees", {"A@X.example"}}};
  EXPECT_EQ(MUST(connector.execute("ola", "calendar_book", args(booking))),
            "Put in the calendar (event-1); Google has invited the attendees.");
  // Takes the latest request in the fake's log, so it must be read before the connector is called
  // again.
  const Json last = Json::parse(google.requests().back());
  EXPECT_EQ(last["method"], "POST");
  // sendUpdates=all is what makes Google send the invitations that the answer above reports.
  EXPECT_EQ(last["path"], "/calendar/v3/calendars/primary/events?sendUpdates=all");
  // The log keeps the request body as text inside the JSON line, so it is parsed a second time.
  const Json body = Json::parse(last["body"].get<std::string>());
  EXPECT_EQ(body["start"]["dateTime"], "2026-10-20T08:00:00Z");
  EXPECT_EQ(body["attendees"], Json::parse(R"([{"email":"a@x.example"}])"));
  // A bot without Google goes on to the next calendar.
  EXPECT_EQ(error_of(connector.call("none", "calendar_list", args(Json::object()))), "");
  // Exactly one call: the bot without Google caused it, and the earlier listing for ola added
  // none.
  EXPECT_EQ(later->calls("meetings").size(), 1u);
}

}  // namespace
