// Texts whose wording is fixed elsewhere in the product (descriptions, site messages, class
// labels, plural and format rows), checked verbatim in each language that fixes them.

#include <gtest/gtest.h>

#include <string>

#include "orbrand_i18n/catalogues.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace {

using namespace orbrand_i18n;

// One key and the exact text expected for it in each language. Either text may be left empty by
// itself, but a row with both empty would check nothing.
struct Quote {
  // The full dotted key: catalogue name, table path, and for plural forms the suffix .one or
  // .other.
  std::string_view key;
  // Empty: the English is not checked, as in the confirm_approve rows, where only the Norwegian is
  // given.
  std::string_view en;
  std::string_view nb;  // empty: no fixed Norwegian wording
};

// StandVerbatim walks the whole array, so a new row needs no other change. Texts are compared in
// full, placeholders and spaces included: the percent format is "{value}%" in English but "{value}
// %" in Norwegian, and losing that space fails the test.
const Quote quotes[] = {
    // Formats.
    {"app.format.decimal", ".", ","},
    {"app.time.date", "%b %-d", "%-d.%-m."},
    {"app.time.hours", "{hours} h", "{hours} t"},
    {"app.time.minutes", "{minutes} min", "{minutes} min"},
    {"app.time.seconds", "{seconds} s", "{seconds} s"},
    {"app.stats.percent", "{value}%", "{value} %"},
    // Plural forms.
    {"app.queue.waiting.one", "1 approval waiting", "1 godkjenning venter"},
    {"app.queue.waiting.other", "{count} approvals waiting", "{count} godkjenninger venter"},
    {"daemon.spoken.waiting.one", "One proposal is waiting for you:", ""},
    {"daemon.spoken.waiting.other", "{count} proposals are waiting for you:", ""},
    {"daemon.approval.confirm_approve.one", "", "Godkjenne {count} forslag?"},
    {"daemon.approval.confirm_approve.other", "", "Godkjenne {count} forslag?"},
    // Schedules and weekdays.
    {"daemon.schedule.once", "once, {date}", "én gang {date}"},
    {"daemon.schedule.date_format", "%b %-d at %H:%M", "%-d.%-m. kl. %H:%M"},
    {"daemon.schedule.hourly", "every hour", "hver time"},
    {"daemon.schedule.hours", "every {hours} hours", "hver {hours}. time"},
    {"daemon.schedule.minutes", "every {minutes} minutes", "hvert {minutes}. minutt"},
    {"daemon.schedule.daily", "every day at {time}", "hver dag kl. {time}"},
    {"daemon.schedule.weekdays", "every weekday at {time}", "hver ukedag kl. {time}"},
    {"daemon.schedule.weekly", "every {day} at {time}", "hver {day} kl. {time}"},
    {"daemon.schedule.cron", "cron «{expr}»", "cron «{expr}»"},
    {"daemon.schedule.new_mail", "{when} when new mail has come", "{when} når det har kommet ny e-post"},
    {"daemon.schedule.after_bot", "when {name} finishes", "når {name} er ferdig"},
    {"daemon.schedule.after_other_bot", "when another bot finishes", "når en annen bot er ferdig"},
    {"daemon.schedule.webhook", "when the webhook is called", "når webhooken kalles"},
    {"daemon.schedule.new_files", "{when} when files have come to ~/Orbrand/{folder}",
     "{when} når det har kommet filer i ~/Orbrand/{folder}"},
    {"daemon.schedule.case_changed", "{when} when someone else has written in one of its cases",
     "{when} når noen andre har skrevet i en av sakene den er med i"},
    {"daemon.schedule.case_stalled", "{when} when a case it is in has stood still for {days} days",
     "{when} når en sak den er med i har stått stille i {days} dager"},
    {"daemon.schedule.before_meeting", "{when} when a meeting is {minutes} minutes away",
     "{when} når det er {minutes} minutter til et møte"},
    {"daemon.weekday.monday", "Monday", "mandag"},
    {"daemon.weekday.tuesday", "Tuesday", "tirsdag"},
    {"daemon.weekday.wednesday", "Wednesday", "onsdag"},
    {"daemon.weekday.thursday", "Thursday", "torsdag"},
    {"daemon.weekday.friday", "Friday", "fredag"},
    {"daemon.weekday.saturday", "Saturday", "lørdag"},
    {"daemon.weekday.sunday", "Sunday", "søndag"},
    // The activity summary.
    {"daemon.summary.heading", "What the bots did from {from} to {to}:", ""},
    {"daemon.summary.mails_read", "Mails read: {count}", ""},
    {"daemon.summary.files_read", "Attachments and files read: {count}", ""},
    {"daemon.summary.files_done", "Files handled and moved to Done: {count}", ""},
    {"daemon.summary.documents", "Documents made: {count}", ""},
    {"daemon.summary.drafts", "Drafts written: {count}", ""},
    {"daemon.summary.archived", "Mails archived: {count}", ""},
    {"daemon.summary.sent", "Mails and messages sent, after approval or by your rules: {count}", ""},
    {"daemon.summary.cases_opened", "Cases opened: {count}", ""},
    {"daemon.summary.cases_closed", "Cases closed: {count}", ""},
    {"daemon.summary.decided",
     "Proposals decided: {count} ({unchanged} approved as they were, {edited} after editing, "
     "{rejected} rejected)",
     ""},
    {"daemon.summary.warned",
     "Proposals the card warned about (an account number changed or wrong, an organisation the "
     "register does not know or that has stopped, a lookalike domain): {count}, of them rejected: "
     "{rejected}",
     ""},
    {"daemon.summary.cost", "Runs: {runs}, at ${cost} for the models", ""},
    // Site messages.
    {"daemon.sites.use_commas", "«{word}» is not a website. Separate the sites with commas.", ""},
    {"daemon.sites.not_a_site", "«{word}» is not a website", ""},
    // Action class labels.
    {"daemon.class.read", "Read", ""},
    {"daemon.class.draft", "Draft", ""},
    {"daemon.class.internal", "Change internally", ""},
    {"daemon.class.send", "Send", ""},
    {"daemon.class.finance", "Finance", ""},
    {"daemon.class.destructive", "Delete and publish", ""},
};

// Checked in the language's own map: a Norwegian text equal to the English one must not pass by
// falling back.
std::string own_text(Lang lang, std::string_view key) {
  // A reference into the process's catalogues, so the map is not copied for each key.
  const KeyMap& map = catalogues().of(lang);
  // The map is const, so a search must not insert; find also takes the view without first building
  // a string from it.
  auto it = map.find(key);
  // A missing key gives a marker that equals no expected text here, so the comparison fails and
  // shows what is wrong, where at() would throw and end the test at the first gap.
  return it == map.end() ? "(no text)" : it->second;
}

// Goes through the table first and then the month names, whose keys are built from a number.
// EXPECT_ is used throughout, so one wrong text does not hide those after it.
TEST(QuotedTexts, StandVerbatim) {
  for (const auto& quote : quotes) {
    SCOPED_TRACE(quote.key);
    // An empty expectation skips the language; it does not claim that the catalogue lacks the
    // text.
    if (!quote.en.empty()) {
      EXPECT_EQ(own_text(Lang::En, quote.key), quote.en);
    }
    // A separate condition, not an else: a row with both wordings is checked once in each
    // language.
    if (!quote.nb.empty()) {
      EXPECT_EQ(own_text(Lang::Nb, quote.key), quote.nb);
    }
  }

  // Both arrays must stay in calendar order with twelve names each, since the month number picks
  // the element.
  const char* english[] = {"January", "February", "March",     "April",   "May",      "June",
                           "July",    "August",   "September", "October", "November", "December"};
  const char* norwegian[] = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                             "juli",   "august",  "september", "oktober", "november", "desember"};
  // Keys count from 1 and the arrays from 0: month 3 reads app.summary.month_3 and expects element
  // 2, "March" and "mars".
  for (int month = 1; month <= 12; ++month) {
    const std::string key = "app.summary.month_" + std::to_string(month);
    SCOPED_TRACE(key);
    EXPECT_EQ(own_text(Lang::En, key), english[month - 1]);
    EXPECT_EQ(own_text(Lang::Nb, key), norwegian[month - 1]);
  }
}

// The table above checks the stored forms; this checks that a count picks the right one and is
// filled in. In Norwegian, 12 takes app.queue.waiting.other, "{count} godkjenninger venter", and
// becomes "12 godkjenninger venter".
TEST(QuotedTexts, PluralExamplesThroughPlural) {
  EXPECT_EQ(plural(Lang::En, "app.queue.waiting", 1), "1 approval waiting");
  EXPECT_EQ(plural(Lang::Nb, "app.queue.waiting", 12), "12 godkjenninger venter");
  // This form spells the number as a word and has no placeholder, so the count only chooses it.
  EXPECT_EQ(plural(Lang::En, "daemon.spoken.waiting", 1), "One proposal is waiting for you:");
  // Here the singular form does hold {count}, so the 1 must be filled in by plural itself, with no
  // arguments from the caller.
  EXPECT_EQ(plural(Lang::Nb, "daemon.approval.confirm_approve", 1), "Godkjenne 1 forslag?");
}

// These are appended to other texts, so their leading spaces matter.
TEST(QuotedTexts, LeadingSpacesSurviveLookupAndFormat) {
  struct Case {
    std::string_view key;
    // The exact number of leading spaces, neither a minimum nor a maximum.
    std::size_t spaces;
  };
  const Case cases[] = {{"daemon.instructions.unchanged", 2},
                        {"daemon.replay.with_instructions", 1},
                        {"daemon.replay.with_model", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A translation that drops or adds a leading space would run into the text before it or leave
    // a gap, so each language in LANGS is held to the same number.
    for (Lang lang : LANGS) {
      // Both ways of getting the text are tried. The same two arguments serve all three keys,
      // because format ignores an argument the text does not name.
      for (const std::string& text :
           {lookup(lang, c.key), format(lang, c.key, {{"model", "m"}, {"lines", 3}})}) {
        // The index of the first character that is not a space equals the number of spaces before
        // it. An empty text, or one of spaces alone, gives npos and fails too.
        EXPECT_EQ(text.find_first_not_of(' '), c.spaces) << text;
      }
    }
  }
}

}  // namespace
