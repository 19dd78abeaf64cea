// The news of a routine as the bot reads it, one row per kind, in the zone Europe/Oslo.

#include "orbrand_engine/happened.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "orbrand_gateway/texts.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_engine::Happened;
namespace happened = orbrand_engine::happened;

// Times are given in UTC, while the texts below show them in the zone set by the test.
base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }

// The fence's random name made the same, so expected texts can be written out.
std::string unfenced(const std::string& text) {
  // The pattern takes lower-case hex digits only, so a text already holding external-N passes
  // through unchanged.
  return std::regex_replace(text, std::regex("external-[0-9a-f]+"), "external-N");
}
// The expected fence comes from the gateway's own wrap_external. A row therefore checks which
// source and which text are wrapped, and leaves the wording of the fence itself open.
std::string fenced(std::string_view source, std::string_view text) {
  return unfenced(orbrand_gateway::wrap_external(source, text));
}

TEST(RoutineNews, EachKindReadsAsTheBotIsTold) {
  // Has to be in force before any text is made, because clock times and dates are written in local
  // time.
  testing_support::ScopedEnv zone{"TZ", "Europe/Oslo"};
  // 07:00 UTC is 08:00 in Oslo in winter.
  const auto since = at("2026-12-14T07:00:00Z");
  // Shown as 09:05 in Oslo. Mail and changed cases are told with the start of the period, finished
  // runs and webhook calls with its end.
  const auto until = at("2026-12-14T08:05:00Z");
  std::vector<std::string> bodies;
  // Twenty bodies, numbered 5 to 24, for a row that reports 25 calls. The count is larger than the
  // list, and the text must then speak of "the last 20" instead of "each request's body".
  for (int i = 5; i < 25; ++i) bodies.push_back("call " + std::to_string(i));
  std::string joined_bodies;
  // The separator goes between bodies and not before the first, as the empty check shows.
  for (const auto& body : bodies) joined_bodies += (joined_bodies.empty() ? "" : "\n\n---\n\n") + body;
  // The rows take their expected text from this meeting's describe(), so they check how meetings
  // are joined and introduced, not how one is described.
  orbrand_connectors::Meeting meeting{"ev1", "Styremøte", at("2026-12-14T09:00:00Z"), at("2026-12-14T10:00:00Z"),
                                      "kari@firma.example", {"ola@firma.example"}, "Rom 2", ""};

  // A row holds a name for the failure message, the news, and the full text expected. The news is
  // written as its kind, a count, and the start and end of the period.
  struct Case {
    std::string name;
    Happened news;
    // The count and the list can differ. In "case changed" the count is 3 but two cases are
    // listed, and the text says 2, so there the number comes from the list. In "25 calls" the text
    // gives the count itself. The date in "stalled" crosses midnight: 23:30 UTC on 1 December is
    // 00:30 on the 2nd in Oslo, hence 02.12.2026.
    std::string expected;
  } cases[] = {
      {"one mail", {happened::NewMail{}, 1, since, until}, " One new mail came to the inbox since 08:00; look at those."},
      {"two mails", {happened::NewMail{}, 2, since, until}, " 2 new mails came to the inbox since 08:00; look at those."},
      {"run finished",
       {happened::RunFinished{"Scout", "Alt er sendt."}, 1, since, until},
       " Scout finished a run at 09:05. Its last reply:\n\n" + fenced("bot Scout", "Alt er sendt.")},
      {"one webhook call",
       {happened::Webhook{{"{\"a\":1}"}}, 1, since, until},
       " Its webhook was called (once), last at 09:05. The request's body:\n\n" + fenced("webhook", "{\"a\":1}")},
      {"every body kept",
       {happened::Webhook{{"x", "y"}}, 2, since, until},
       " Its webhook was called (2 times), last at 09:05. Each request's body, oldest first:\n\n" +
           fenced("webhook", "x\n\n---\n\ny")},
      {"25 calls",
       {happened::Webhook{bodies}, 25, since, until},
       " Its webhook was called (25 times), last at 09:05. The bodies of the last 20, oldest first:\n\n" +
           fenced("webhook", joined_bodies)},
      {"files",
       {happened::NewFiles{"Bilag", {"a.pdf", "b.png"}}, 2, since, until},
       " 2 new files came to the folder «Bilag» (~/Orbrand/Bilag). Their names:\n\n" + fenced("files", "a.pdf\nb.png") +
           "\n\nRead each with files_read, and move each one you have handled to Done with files_done."},
      {"one file",
       {happened::NewFiles{"Bilag", {"a.pdf"}}, 1, since, until},
       " One new file came to the folder «Bilag» (~/Orbrand/Bilag). Their names:\n\n" + fenced("files", "a.pdf") +
           "\n\nRead each with files_read, and move each one you have handled to Done with files_done."},
      {"meeting",
       {happened::BeforeMeeting{{meeting}}, 1, since, until},
       " A meeting starts soon:\n\n" + fenced("calendar", meeting.describe())},
      {"two meetings",
       {happened::BeforeMeeting{{meeting, meeting}}, 2, since, until},
       " 2 meetings start soon:\n\n" + fenced("calendar", meeting.describe() + "\n\n---\n\n" + meeting.describe())},
      {"case changed",
       {happened::CaseChanged{{{"c1", {"the user", "Scout"}}, {"c2", {"Scout"}}}}, 3, since, until},
       " Since 08:00, others wrote in 2 cases you are in:\n- c1 (by the user, Scout)\n- c2 (by Scout)\n\nRead each with "
       "cases_read and do what falls to you there. If nothing does, say so in a line."},
      {"one case changed",
       {happened::CaseChanged{{{"c1", {"the user"}}}}, 1, since, until},
       " Since 08:00, others wrote in one case you are in:\n- c1 (by the user)\n\nRead each with cases_read and do what "
       "falls to you there. If nothing does, say so in a line."},
      {"stalled",
       {happened::CaseStalled{7, {{"c1", at("2026-12-01T23:30:00Z")}}}, 1, since, until},
       " One open case you are in has had nothing new for 7 days or more:\n- c1 (last changed 02.12.2026)\n\nRead each "
       "with cases_read and do what falls to you: a reminder to whoever it waits for, as a proposal, or a word to the "
       "user. If nothing does, say so in a line."},
      {"two stalled",
       {happened::CaseStalled{3, {{"c1", at("2026-12-01T10:00:00Z")}, {"c2", at("2026-12-05T10:00:00Z")}}}, 2, since, until},
       " 2 open cases you are in have had nothing new for 3 days or more:\n- c1 (last changed 01.12.2026)\n- c2 (last "
       "changed 05.12.2026)\n\nRead each with cases_read and do what falls to you: a reminder to whoever it waits for, "
       "as a proposal, or a word to the user. If nothing does, say so in a line."},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was. Only
  // the actual text needs unfenced here, since the expected fences were already evened out in
  // fenced().
  for (const auto& c : cases) EXPECT_EQ(unfenced(orbrand_engine::news_text(c.news)), c.expected) << c.name;
}

}  // namespace
