// Summaries, schedules and routines as sentences, in both languages and the local time zone.

#include "orbrand_ipc/describe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using orbrand_i18n::Lang;
namespace orchestration = tavik_core::orchestration;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not outlive a change to the environment. TZ belongs to the whole process, so a guard affects
  // everything that runs while it lives. It changes only the variable and does not call tzset.
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", value, 1);
  }
  // A variable that was unset before is removed again rather than set to an empty text, because
  // the C library treats the two differently. Later tests then see the zone they would have had
  // without this one.
  ~ScopedTz() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // A copy would restore TZ when it is destroyed, while the first guard is still meant to hold its
  // zone.
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty text.
  std::optional<std::string> previous_;
};

base::Instant at(std::string_view text) { return base::Instant::parse_rfc3339(text).value(); }

// The end is exclusive: it is midnight on 1 April, and the heading names 31.03. as the last day.
// That holds in UTC, so tests that compare the heading set TZ first. The counts keep their
// defaults, which the tests below rely on being zero.
Summary march() {
  Summary s;
  s.from = at("2025-03-01T00:00:00Z");
  s.to = at("2025-04-01T00:00:00Z");
  return s;
}

// Counts left at zero get no line, so only mails, sent and runs follow the heading. Both languages
// use the same date form and the same dollar amount with a full stop.
TEST(DescribeSummary, MarchInUtc) {
  ScopedTz tz("UTC");
  Summary s = march();
  s.mails_read = 12;
  s.sent = 3;
  s.runs = 4;
  s.cost_usd = 1.5;
  EXPECT_EQ(describe_summary(Lang::En, s),
            "What the bots did from 01.03.2025 to 31.03.2025:\n"
            "Mails read: 12\n"
            "Mails and messages sent, after approval or by your rules: 3\n"
            "Runs: 4, at $1.50 for the models");
  EXPECT_EQ(describe_summary(Lang::Nb, s),
            "Hva botene gjorde fra 01.03.2025 til 31.03.2025:\n"
            "E-poster lest: 12\n"
            "E-poster og meldinger sendt, etter godkjenning eller etter reglene dine: 3\n"
            "Kjøringer: 4, for $1.50 til modellene");
}

// Each field gets a value of its own, so two swapped fields would show up. The lines do not follow
// the order of assignment here: documents, 5, come before drafts, 4.
TEST(DescribeSummary, LinesAndTheirOrder) {
  ScopedTz tz("UTC");
  Summary all = march();
  all.runs = 21;
  all.cost_usd = 12.5;
  all.mails_read = 1;
  all.files_read = 2;
  all.files_done = 3;
  all.drafts = 4;
  all.documents = 5;
  all.archived = 6;
  all.sent = 7;
  all.proposals_decided = 8;
  all.approved_unchanged = 9;
  all.approved_edited = 10;
  all.rejected = 11;
  all.warned = 12;
  all.warned_rejected = 13;
  all.cases_opened = 14;
  // The largest 32-bit unsigned value, which would print as -1 if it were handled as a signed
  // number on the way.
  all.cases_closed = 4294967295u;
  EXPECT_EQ(describe_summary(Lang::En, all),
            "What the bots did from 01.03.2025 to 31.03.2025:\n"
            "Mails read: 1\n"
            "Attachments and files read: 2\n"
            "Files handled and moved to Done: 3\n"
            "Documents made: 5\n"
            "Drafts written: 4\n"
            "Mails archived: 6\n"
            "Mails and messages sent, after approval or by your rules: 7\n"
            "Cases opened: 14\n"
            "Cases closed: 4294967295\n"
            "Proposals decided: 8 (9 approved as they were, 10 after editing, 11 rejected)\n"
            "Proposals the card warned about (an account number changed or wrong, an organisation the register does not "
            "know or that has stopped, a lookalike domain): 12, of them rejected: 13\n"
            "Runs: 21, at $12.50 for the models");

  // The decided and warned lines hang on their own counts, not on the counts beneath them.
  Summary quiet = march();
  // proposals_decided and warned stay at zero, so neither line is written and the 3, 2, 1 and 5
  // set here must not appear anywhere.
  quiet.approved_unchanged = 3;
  quiet.approved_edited = 2;
  quiet.rejected = 1;
  quiet.warned_rejected = 5;
  // The runs line is written even at zero, so a summary of a quiet period is more than its
  // heading.
  EXPECT_EQ(describe_summary(Lang::En, quiet),
            "What the bots did from 01.03.2025 to 31.03.2025:\n"
            "Runs: 0, at $0.00 for the models");
  EXPECT_EQ(describe_summary(Lang::Nb, quiet),
            "Hva botene gjorde fra 01.03.2025 til 31.03.2025:\n"
            "Kjøringer: 0, for $0.00 til modellene");
}

TEST(DescribeSummary, CostHasTwoDecimalsAndAFullStop) {
  ScopedTz tz("UTC");
  struct Case {
    double cost;
    std::string_view want;
  };
  // 0.125 and 0.375 are exact in binary and so are true ties, which go to the even digit: 0.12 and
  // 0.38. The largest values must come out in full, with no exponent and no digit grouping. The
  // last is the greatest finite double, with 309 digits before the point, so a short fixed buffer
  // would not hold it.
  const Case cases[] = {{0, "0.00"}, {12.5, "12.50"}, {3, "3.00"}, {0.125, "0.12"}, {0.375, "0.38"},
                        {1234567.891, "1234567.89"}, {1e20, "100000000000000000000.00"},
                        {1.7976931348623157e308, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Summary s = march();
    s.cost_usd = c.cost;
    for (Lang lang : orbrand_i18n::LANGS) {
      const std::string text = describe_summary(lang, s);
      // Compares one character more than the amount, the space that follows it in both languages,
      // so a third decimal would fail. Without a "$", find gives npos, npos + 1 wraps to 0, and
      // the comparison fails on the start of the text instead of throwing.
      EXPECT_EQ(text.substr(text.find('$') + 1, c.want.size() + 1), std::string(c.want) + " ");
    }
  }
}

// The end is exclusive in local time, so an end at local midnight belongs to the day before.
TEST(DescribeSummary, HeadingNamesTheLastLocalDay) {
  ScopedTz tz("Europe/Oslo");
  struct Case {
    std::string_view name;
    std::string_view from;
    std::string_view to;
    std::string_view want;
  };
  // Oslo is one hour ahead of UTC in winter and two in summer. 2025-01-31T23:00:00Z is 00:00 on 1
  // February there, so the last day is 31.01., while one second later 1 February has begun and is
  // named. 2025-07-31T22:00:00Z is midnight on 1 August, which gives 31.07. In the last case the
  // period is empty, and the heading names the same day twice.
  const Case cases[] = {
      {"ends exactly at local midnight", "2024-12-31T23:00:00Z", "2025-01-31T23:00:00Z",
       "What the bots did from 01.01.2025 to 31.01.2025:"},
      {"ends one second after local midnight", "2024-12-31T23:00:00Z", "2025-01-31T23:00:01Z",
       "What the bots did from 01.01.2025 to 01.02.2025:"},
      {"summer time", "2025-06-30T22:00:00Z", "2025-07-31T22:00:00Z", "What the bots did from 01.07.2025 to 31.07.2025:"},
      {"the earliest instant", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
       "What the bots did from 01.01.0000 to 01.01.0000:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s;
    s.from = at(c.from);
    s.to = at(c.to);
    const std::string text = describe_summary(Lang::En, s);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.want);
  }
}

// Stored times and cron expressions are shown as they stand, neither tidied nor moved to the local
// zone. Only Once holds an instant, so it alone depends on TZ here.
TEST(DescribeSchedule, EveryKindInBothLanguages) {
  ScopedTz tz("UTC");
  struct Case {
    std::string_view name;
    orchestration::Schedule schedule;
    std::string_view en;
    std::string_view nb;
  };
  // Whole hours are told as hours: 120 / 60 gives 2, while 90 stays in minutes, and 1 gets no
  // singular form. Seconds are cut, not rounded, so 09:05:59.9 reads 09:05. Weekdays count from 0,
  // Monday, to 6, Sunday, and anything above falls back to Monday. The case of 255 shows that this
  // is no wrap-around, as 255 % 7 is 3, a Thursday.
  const Case cases[] = {
      {"once", orchestration::Once{at("2025-03-05T14:30:00Z")}, "once, Mar 5 at 14:30", "én gang 5.3. kl. 14:30"},
      {"once, two-digit day and month", orchestration::Once{at("2025-12-24T09:05:59.9Z")}, "once, Dec 24 at 09:05",
       "én gang 24.12. kl. 09:05"},
      {"an hour", orchestration::Interval{60}, "every hour", "hver time"},
      {"two hours", orchestration::Interval{120}, "every 2 hours", "hver 2. time"},
      {"90 minutes", orchestration::Interval{90}, "every 90 minutes", "hvert 90. minutt"},
      {"1 minute", orchestration::Interval{1}, "every 1 minutes", "hvert 1. minutt"},
      {"the longest interval", orchestration::Interval{4294967295u}, "every 4294967295 minutes", "hvert 4294967295. minutt"},
      {"daily, time as stored, zone never shown", orchestration::Daily{" 9:05", "Europe/Oslo"}, "every day at  9:05",
       "hver dag kl.  9:05"},
      {"weekdays", orchestration::Weekdays{"08:00", "Asia/Tokyo"}, "every weekday at 08:00", "hver ukedag kl. 08:00"},
      {"weekly Wednesday", orchestration::Weekly{2, "08:00", ""}, "every Wednesday at 08:00", "hver onsdag kl. 08:00"},
      {"weekly Monday", orchestration::Weekly{0, "08:00", ""}, "every Monday at 08:00", "hver mandag kl. 08:00"},
      {"weekly Sunday", orchestration::Weekly{6, "08:00", ""}, "every Sunday at 08:00", "hver søndag kl. 08:00"},
      {"weekday 7 is named Monday", orchestration::Weekly{7, "08:00", ""}, "every Monday at 08:00", "hver mandag kl. 08:00"},
      {"weekday 255 too", orchestration::Weekly{255, "08:00", ""}, "every Monday at 08:00", "hver mandag kl. 08:00"},
      {"cron", orchestration::Cron{"*/5 9-17 * * mon-fri", "Europe/Oslo"}, "cron «*/5 9-17 * * mon-fri»",
       "cron «*/5 9-17 * * mon-fri»"},
      {"an event reads in English in both", orchestration::On{orchestration::CiFailed{"main"}}, "When CI fails on main",
       "When CI fails on main"},
      {"an event with a label", orchestration::On{orchestration::IssueOpened{"bug"}}, "When an issue labelled bug is opened",
       "When an issue labelled bug is opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_schedule_in(Lang::En, c.schedule), c.en);
    EXPECT_EQ(describe_schedule_in(Lang::Nb, c.schedule), c.nb);
  }
}

// 23:30 UTC is 00:30 the next day in Oslo and 18:30 the same day in New York, so the date has to
// move with the clock. Each block ends its guard before the next zone is set.
TEST(DescribeSchedule, OnceInTheLocalZone) {
  const orchestration::Schedule once = orchestration::Once{at("2025-03-05T23:30:00Z")};
  {
    ScopedTz tz("Europe/Oslo");
    EXPECT_EQ(describe_schedule_in(Lang::En, once), "once, Mar 6 at 00:30");
    EXPECT_EQ(describe_schedule_in(Lang::Nb, once), "én gang 6.3. kl. 00:30");
  }
  {
    // The leading colon is a form of TZ that the C library accepts before a zone name, so the
    // description must read it the same way.
    ScopedTz tz(":America/New_York");
    EXPECT_EQ(describe_schedule_in(Lang::En, once), "once, Mar 5 at 18:30");
  }
  {
    ScopedTz tz("UTC");
    // The latest instant must still be described. In UTC it stays on 31 December, while a zone
    // further east would carry it into the next year.
    EXPECT_EQ(describe_schedule_in(Lang::En, orchestration::Once{base::Instant::max()}), "once, Dec 31 at 23:59");
  }
}

// The system's own `date`, in the C locale, writes the same local times by the same patterns.
TEST(DescribeSchedule, OnceAgreesWithDate) {
  REQUIRE_PROGRAM("/usr/bin/date");
  // St John's and Kathmandu have offsets that are not whole hours, and Lord Howe moves its clock
  // by only half an hour in summer, so arithmetic in whole hours would fail here.
  const char* zones[] = {"UTC", "Europe/Oslo", "America/St_Johns", "Australia/Lord_Howe", "Asia/Kathmandu"};
  // Among these are 01:00 UTC on 31 March 2024, when summer time starts in Oslo, the last second
  // of 2023 in UTC, where zones disagree on the year, and the start of 2100, which is beyond
  // signed 32-bit seconds.
  const std::int64_t instants[] = {1741185000, 1711846800, 1730595600, 1704067199, 4102444800};
  for (const char* zone : zones) {
    ScopedTz tz(zone);
    for (std::int64_t seconds : instants) {
      SCOPED_TRACE(std::string(zone) + " @" + std::to_string(seconds));
      const orchestration::Schedule once = orchestration::Once{*base::Instant::from_unix(seconds)};
      // The child gets the zone under test by name, and the C locale makes %b give the English
      // month names that the description uses.
      const std::vector<std::string> env = {"LC_ALL=C", std::string("TZ=") + zone};
      const auto en = testing_support::run(
          {"/usr/bin/date", "-d", "@" + std::to_string(seconds), "+once, %b %-d at %H:%M"}, {}, env);
      // The Norwegian words stand in the pattern itself and the date is digits only, so the C
      // locale serves here too. The "-" in %-d and %-m drops the leading zero, giving 5.3. rather
      // than 05.03.
      const auto nb = testing_support::run(
          {"/usr/bin/date", "-d", "@" + std::to_string(seconds), "+én gang %-d.%-m. kl. %H:%M"}, {}, env);
      ASSERT_EQ(en.exit_code, 0) << en.err;
      ASSERT_EQ(nb.exit_code, 0) << nb.err;
      // date ends its output with a line break and the description does not, so one is added
      // before comparing.
      EXPECT_EQ(describe_schedule_in(Lang::En, once) + "\n", en.out);
      EXPECT_EQ(describe_schedule_in(Lang::Nb, once) + "\n", nb.out);
    }
  }
}

// Only the schedule and the condition vary between the cases. The other fields get short fillers,
// which must not turn up in any sentence.
Routine routine(orchestration::Schedule schedule, std::optional<Condition> condition) {
  Routine r;
  r.id = "r";
  r.bot = "b";
  r.name = "n";
  r.prompt = "p";
  r.schedule = std::move(schedule);
  r.condition = std::move(condition);
  r.created_by = "user";
  return r;
}

TEST(DescribeRoutine, ScheduleAndCondition) {
  ScopedTz tz("UTC");
  const orchestration::Schedule wednesday = orchestration::Weekly{2, "08:00", "Europe/Oslo"};
  struct Case {
    std::string_view name;
    std::optional<Condition> condition;
    std::string_view en;
    std::string_view nb;
  };
  // Most conditions are added after the schedule. A finished run and a webhook replace it, so
  // "every Wednesday" is missing from those two. The zone stored in the schedule is not shown, and
  // 08:00 is not converted to the UTC set above.
  const Case cases[] = {
      {"no condition", std::nullopt, "every Wednesday at 08:00", "hver onsdag kl. 08:00"},
      {"new mail", Condition::NewMail{}, "every Wednesday at 08:00 when new mail has come",
       "hver onsdag kl. 08:00 når det har kommet ny e-post"},
      {"another bot, name unknown", Condition::RunFinished{"b2"}, "when another bot finishes", "når en annen bot er ferdig"},
      {"webhook", Condition::Webhook{"abc"}, "when the webhook is called", "når webhooken kalles"},
      {"new files", Condition::NewFiles{"Invoices"}, "every Wednesday at 08:00 when files have come to ~/Orbrand/Invoices",
       "hver onsdag kl. 08:00 når det har kommet filer i ~/Orbrand/Invoices"},
      {"before a meeting", Condition::BeforeMeeting{15}, "every Wednesday at 08:00 when a meeting is 15 minutes away",
       "hver onsdag kl. 08:00 når det er 15 minutter til et møte"},
      {"case changed", Condition::CaseChanged{}, "every Wednesday at 08:00 when someone else has written in one of its cases",
       "hver onsdag kl. 08:00 når noen andre har skrevet i en av sakene den er med i"},
      {"case stalled", Condition::CaseStalled{7}, "every Wednesday at 08:00 when a case it is in has stood still for 7 days",
       "hver onsdag kl. 08:00 når en sak den er med i har stått stille i 7 dager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Routine r = routine(wednesday, c.condition);
    // This form takes no resolver, which is why the bot "b2" can only be called another bot.
    EXPECT_EQ(describe_routine(Lang::En, r), c.en);
    EXPECT_EQ(describe_routine(Lang::Nb, r), c.nb);
  }
}

TEST(DescribeRoutine, ResolverNamesTheOtherBot) {
  // Knows one bot only. For an unknown id it gives nothing, and the sentence then falls back to
  // "another bot" instead of showing the id.
  const BotNameResolver known = [](std::string_view id) -> std::optional<std::string> {
    if (id == "b2") return "Ada";
    return std::nullopt;
  };
  // The hourly schedule is there to be ignored: "every hour" must not appear when the routine
  // waits for another bot.
  const Routine after_ada = routine(orchestration::Interval{60}, Condition::RunFinished{"b2"});
  EXPECT_EQ(describe_routine_in(Lang::En, after_ada, known), "when Ada finishes");
  EXPECT_EQ(describe_routine_in(Lang::Nb, after_ada, known), "når Ada er ferdig");
  const Routine after_gone = routine(orchestration::Interval{60}, Condition::RunFinished{"b3"});
  EXPECT_EQ(describe_routine_in(Lang::En, after_gone, known), "when another bot finishes");
  // Other conditions never ask for a name.
  const BotNameResolver never = [](std::string_view) -> std::optional<std::string> {
    // Marks the test as failed without stopping it. The empty answer lets the description finish,
    // so its sentence is still compared.
    ADD_FAILURE() << "asked for a name";
    return std::nullopt;
  };
  EXPECT_EQ(describe_routine_in(Lang::En, routine(orchestration::Interval{60}, Condition::NewMail{}), never),
            "every hour when new mail has come");
  // The webhook sentence uses neither the schedule nor the token.
  EXPECT_EQ(describe_routine_in(Lang::En, routine(orchestration::On{orchestration::AppError{}}, Condition::Webhook{""}), never),
            "when the webhook is called");
}

}  // namespace
