// An audit record's lines: which lines, in which order, of which kind, with which words, in
// English and Norwegian Bokmål, with times in Europe/Oslo.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "orbrand_engine/proof_text.hpp"
#include "proof_fixtures.hpp"
#include "proof_text_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace proof = orbrand_engine::proof;
namespace pdf = orbrand_engine::proof_pdf;
using orbrand_i18n::Lang;
using proof_fixtures::at;
using proof_text_fixtures::key;
using proof_text_fixtures::one;
using proof_text_fixtures::proposal;
using proof_text_fixtures::record;
using proof_text_fixtures::shown;

// Runs describe with a constant key and computer name and flattens the result, so the tests
// compare strings. The default path has folders and spaces in it, while the record's last line
// should show just the file name in quotes.
std::vector<std::string> lines_of(const proof::ProofContent& content, Lang lang,
                                  const std::string& path = "/home/ola/Audit records/Audit record X.json") {
  return shown(proof::describe(content, key, path, "studio", lang));
}

// The line after the first one equal to `after`; "" when there is none.
std::string line_after(const std::vector<std::string>& lines, std::string_view prefix) {
  // The match is by prefix, so a caller can give the start of a line whose rest varies. Stopping
  // one short of the end means that a match on the last line also counts as none. The sum on the
  // left avoids subtracting from an unsigned size of 0.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return lines[i + 1];
  return "";
}

// An absent line gives an empty string, which differs from the full lines the tests expect, so the
// comparison fails instead of passing unnoticed.
std::string first_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return l;
  return "";
}

// Pins the complete order of the lines for a record with all its sections filled in. The body
// appears trimmed but keeps its inner line break in one line. A source whose last flag is false is
// marked "(!)". An audit entry's decision is left out when its summary already begins with that
// word, which is why entry 2 has two spaces after "proposal" while entry 1 spells out "propose".
TEST(ProofText, WholeRecordInEnglish) {
  // describe is given no time zone, so the expected times hold only while this object lives. In
  // March Oslo is one hour ahead, and 09:10 UTC becomes 10:10.
  testing_support::ScopedTz tz("Europe/Oslo");
  const auto content = record();
  // The hashes come from the fixture's entries, so the expected lines follow them and need no
  // copied constants. The reference is valid as long as content is.
  const auto& audit = content.actions[0].audit;
  const std::vector<std::string> want = {
      "title: Audit record",
      "text: Made 02.03.2026 10:00:00 by Orbrand 0.38.2 on this computer, from what it recorded.",
      "text: It shows what Orbrand recorded about these proposals: what started them, what the bot did and read "
      "first, what the card pointed out, what was decided and when. It is not a statement that anything complies "
      "with a law or a standard.",
      "text: Orbrand runs under the account Ola Nordmann (ola) on studio: what is decided in the app or the "
      "terminal is decided by whoever is signed in to it.",
      "gap",
      "heading: Reply to Kari: invoice 1042",
      "text: Bot: Inbox \u00B7 Kind: Send \u00B7 Status: carried out",
      "text: Proposal 0190f0aa-1111-7000-8000-0000000abcde",
      "text: Proposed 01.03.2026 10:10:00 \u00B7 decided 01.03.2026 10:15:02 in the app \u00B7 carried out "
      "01.03.2026 10:15:03",
      "text: Started by the routine \u00ABMorning mail\u00BB:",
      "indented: Answer the invoices that came overnight.",
      "text: You wrote:",
      "indented: Svar Kari",
      "gap",
      "text: What was decided on:",
      "indented: To: kari@example.no, per@example.no",
      "indented: Subject: Re: faktura 1042",
      "indented: Hei Kari,\nbetalt i dag.",
      "text: Result: sent",
      "gap",
      "text: What the card pointed out (checked without a model):",
      "indented: \u26A0 First mail to kari@example.no",
      "indented: \u26A0 The account number changed",
      "text: The bot's rules: asks first: a rule for mail to example.no",
      "gap",
      "text: What the bot did before proposing it, with a SHA-256 of what came back:",
      "indented: 10:09:58  mail_search  {\"q\":\"faktura\",\"limit\":5}",
      "indented:     sha256 " + std::string(64, 'a'),
      "indented: 10:09:59  mail_read (!)  {\"id\":\"m1\"}",
      "indented:     sha256 " + std::string(64, 'b'),
      "gap",
      "text: The audit log's entries for it:",
      "indented: #1 10:15:01 tool_call propose mail_search q=faktura",
      "indented:     hash " + audit[0].hash,
      "indented: #2 10:15:02 proposal  propose: Reply to Kari",
      "indented:     hash " + audit[1].hash,
      "heading: The audit log",
      "text: The audit log's chain of hashes checked out from its first entry to its last when this was made.",
      "text: Its newest entry then: #2, hash " + audit[1].hash + ".",
      "text: Signed with this computer's audit record key, fingerprint 39f7 13d0 a644 253f (orbrandd proof key shows "
      "it).",
      "text: Check it with: orbrandd verify-proof \"Audit record X.json\"",
  };
  EXPECT_EQ(lines_of(content, Lang::En), want);
  EXPECT_EQ(proof::footer(content, Lang::En), "Orbrand audit record, made 02.03.2026 10:00:00 (Orbrand 0.38.2)");
}

// The same record in the other language. The labels, the kinds and the statuses are translated,
// while what people and bots wrote, such as the title, the checks and the prompt, stays as it was.
TEST(ProofText, WholeRecordInNorwegian) {
  testing_support::ScopedTz tz("Europe/Oslo");
  auto content = record();
  // The English test has the chain intact, so this one takes the other branch and expects the
  // warning that it was broken.
  content.audit_intact = false;
  const auto& audit = content.actions[0].audit;
  const std::vector<std::string> want = {
      "title: Revisjonsbilag",
      "text: Laget 02.03.2026 10:00:00 av Orbrand 0.38.2 p\u00E5 denne maskinen, fra det den registrerte.",
      "text: Det viser hva Orbrand registrerte om disse forslagene: hva som startet dem, hva boten gjorde og leste "
      "f\u00F8rst, hva kortet p\u00E5pekte, hva som ble bestemt og n\u00E5r. Det er ikke en bekreftelse p\u00E5 at "
      "noe oppfyller en lov eller en standard.",
      "text: Orbrand kj\u00F8rer under kontoen Ola Nordmann (ola) p\u00E5 studio: det som avgj\u00F8res "
      "i appen eller i terminalen, avgj\u00F8res av den som er logget inn p\u00E5 den.",
      "gap",
      "heading: Reply to Kari: invoice 1042",
      "text: Bot: Inbox \u00B7 Type: Sende \u00B7 Status: utf\u00F8rt",
      "text: Forslag 0190f0aa-1111-7000-8000-0000000abcde",
      "text: Foresl\u00E5tt 01.03.2026 10:10:00 \u00B7 avgjort 01.03.2026 10:15:02 i appen \u00B7 utf\u00F8rt "
      "01.03.2026 10:15:03",
      "text: Startet av rutinen \u00ABMorning mail\u00BB:",
      "indented: Answer the invoices that came overnight.",
      "text: Du skrev:",
      "indented: Svar Kari",
      "gap",
      "text: Det som ble avgjort:",
      "indented: Til: kari@example.no, per@example.no",
      "indented: Emne: Re: faktura 1042",
      "indented: Hei Kari,\nbetalt i dag.",
      "text: Resultat: sent",
      "gap",
      "text: Det kortet p\u00E5pekte (sjekket uten modell):",
      "indented: \u26A0 First mail to kari@example.no",
      "indented: \u26A0 The account number changed",
      "text: Botens regler: sp\u00F8r f\u00F8rst: en regel for e-post til example.no",
      "gap",
      "text: Det boten gjorde f\u00F8r forslaget, med SHA-256 av det som kom tilbake:",
      "indented: 10:09:58  mail_search  {\"q\":\"faktura\",\"limit\":5}",
      "indented:     sha256 " + std::string(64, 'a'),
      "indented: 10:09:59  mail_read (!)  {\"id\":\"m1\"}",
      "indented:     sha256 " + std::string(64, 'b'),
      "gap",
      "text: Revisjonsloggens oppf\u00F8ringer for det:",
      "indented: #1 10:15:01 tool_call propose mail_search q=faktura",
      "indented:     hash " + audit[0].hash,
      "indented: #2 10:15:02 proposal  propose: Reply to Kari",
      "indented:     hash " + audit[1].hash,
      "heading: Revisjonsloggen",
      "text: Hashkjeden i revisjonsloggen var BRUTT da dette ble laget: kj\u00F8r orbrandd verify-audit.",
      "text: Nyeste oppf\u00F8ring da: #2, hash " + audit[1].hash + ".",
      "text: Signert med revisjonsbilag-n\u00F8kkelen til denne maskinen, fingeravtrykk 39f7 13d0 a644 253f (orbrandd "
      "proof key viser det).",
      "text: Kontroller med: orbrandd verify-proof \"Audit record X.json\"",
  };
  EXPECT_EQ(lines_of(content, Lang::Nb), want);
  EXPECT_EQ(proof::footer(content, Lang::Nb),
            "Revisjonsbilag fra Orbrand, laget 02.03.2026 10:00:00 (Orbrand 0.38.2)");
}

// Looks at what follows the header's gap. A record of a single proposal goes straight to its
// heading, while a period or a case first gets a line with the count. With a count of 0 there is
// one more line saying so, and then the audit log's heading. A case without proposals uses the
// period's wording for that line.
TEST(ProofText, ScopeLines) {
  testing_support::ScopedTz tz("Europe/Oslo");
  // Both ends are midnight in Oslo, but summer time starts in between: 23:00 UTC on 28 February is
  // 1 March at one hour ahead, and 22:00 UTC on 31 March is 1 April at two hours ahead.
  const auto period = proof::scope::Period{std::nullopt, at("2026-02-28T23:00:00Z"), at("2026-03-31T22:00:00Z")};
  const auto kase = proof::scope::Case{"case-1", "Faktura 1042"};
  struct Case {
    std::string name;
    proof::Scope scope;
    int proposals;
    Lang lang;
    std::vector<std::string> want;  // the lines after the header's gap, up to the first heading
  };
  const Case cases[] = {
      {"one proposal: its heading follows the gap", proof::scope::Action{"a"}, 1, Lang::En,
       {"heading: Reply to Kari: invoice 1042"}},
      {"a period without proposals", period, 0, Lang::En,
       {"text: Every proposal decided from 01.03.2026 00:00:00 to 01.04.2026 00:00:00: 0.",
        "text: Nothing was decided in this period.", "heading: The audit log"}},
      {"a period without proposals, Norwegian", period, 0, Lang::Nb,
       {"text: Alle forslag som ble avgjort fra 01.03.2026 00:00:00 til 01.04.2026 00:00:00: 0.",
        "text: Ingenting ble avgjort i denne perioden.", "heading: Revisjonsloggen"}},
      {"a period of two", period, 2, Lang::En,
       {"text: Every proposal decided from 01.03.2026 00:00:00 to 01.04.2026 00:00:00: 2.",
        "heading: Reply to Kari: invoice 1042"}},
      {"a case without proposals says the same", kase, 0, Lang::En,
       {"text: Every proposal decided in the case \u00ABFaktura 1042\u00BB: 0.",
        "text: Nothing was decided in this period.", "heading: The audit log"}},
      {"a case of two, Norwegian", kase, 2, Lang::Nb,
       {"text: Alle forslag som ble avgjort i saken \u00ABFaktura 1042\u00BB: 2.",
        "heading: Reply to Kari: invoice 1042"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = record();
    content.scope = c.scope;
    // A copy, because assign must not be given a reference to an element of the vector it is
    // replacing.
    const auto first = content.actions[0];
    // A count of 0 empties the list. The audit head stays as it was, since it belongs to the
    // record and not to the proposals.
    content.actions.assign(static_cast<std::size_t>(c.proposals), first);
    const auto lines = lines_of(content, c.lang);
    std::size_t gap = 0;
    while (gap < lines.size() && lines[gap] != "gap") ++gap;
    // Covers two things: that a gap was found at all, and that enough lines follow it for the
    // slice below to stay inside the vector.
    ASSERT_LT(gap + c.want.size(), lines.size());
    const std::vector<std::string> got(lines.begin() + static_cast<std::ptrdiff_t>(gap) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(gap + 1 + c.want.size()));
    EXPECT_EQ(got, c.want);
    // Shows that each copy of the proposal gets a heading of its own, also beyond the lines
    // compared above.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "heading: Reply to Kari: invoice 1042"), c.proposals);
  }
}

// The line is built from up to three parts: proposed, decided and carried out. The way of deciding
// adds its own phrase to the middle part, and a named person is added after it in the Vendra case.
// With a decision time but no way of deciding the part ends after the time, and without a decision
// time the whole part is gone.
TEST(ProofText, TimeLineByWayOfDeciding) {
  testing_support::ScopedTz tz("Europe/Oslo");
  using Via = orbrand_ipc::DecidedVia;
  struct Case {
    std::optional<Via> via;
    std::optional<std::string> decided_by;
    bool decided;
    bool executed;
    std::string en;
    std::string nb;
  };
  const std::string p_en = "Proposed 01.03.2026 10:10:00", p_nb = "Foresl\u00E5tt 01.03.2026 10:10:00";
  // Ends in a space for the phrase that follows. The case without a way of deciding therefore
  // spells out its text instead of using this piece.
  const std::string d_en = " \u00B7 decided 01.03.2026 10:15:02 ", d_nb = " \u00B7 avgjort 01.03.2026 10:15:02 ";
  const Case cases[] = {
      {Via::App, {}, true, false, p_en + d_en + "in the app", p_nb + d_nb + "i appen"},
      {Via::Chat, {}, true, false, p_en + d_en + "on the confirmation card in the chat",
       p_nb + d_nb + "p\u00E5 bekreftelseskortet i chatten"},
      {Via::Phone, {}, true, false, p_en + d_en + "from the phone", p_nb + d_nb + "fra telefonen"},
      {Via::Terminal, {}, true, false, p_en + d_en + "in the terminal", p_nb + d_nb + "i terminalen"},
      {Via::Rule, {}, true, false, p_en + d_en + "by your own rule (logged, with time to undo)",
       p_nb + d_nb + "av din egen regel (logget, med tid til \u00E5 angre)"},
      {Via::Unanswered, {}, true, false, p_en + d_en + "by nobody: set aside unanswered",
       p_nb + d_nb + "av ingen: satt til side ubesvart"},
      {Via::Vendra, {}, true, false, p_en + d_en + "in Vendra", p_nb + d_nb + "i Vendra"},
      {Via::Vendra, "Kari Nordmann", true, false, p_en + d_en + "in Vendra, by Kari Nordmann",
       p_nb + d_nb + "i Vendra, av Kari Nordmann"},
      {{}, {}, true, false, p_en + " \u00B7 decided 01.03.2026 10:15:02", p_nb + " \u00B7 avgjort 01.03.2026 10:15:02"},
      {{}, {}, false, false, p_en, p_nb},
      {Via::App, {}, true, true, p_en + d_en + "in the app \u00B7 carried out 01.03.2026 10:15:03",
       p_nb + d_nb + "i appen \u00B7 utf\u00F8rt 01.03.2026 10:15:03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    auto action = proposal();
    action.decided_via = c.via;
    action.decided_by = c.decided_by;
    // The fixture has both times set, so a case without one has to remove it.
    if (!c.decided) action.decided_at.reset();
    if (!c.executed) action.executed_at.reset();
    // The times come directly after the line with the proposal's id, so that line is used to find
    // them whatever they say.
    EXPECT_EQ(line_after(lines_of(one(action), Lang::En), "text: Proposal "), "text: " + c.en);
    EXPECT_EQ(line_after(lines_of(one(action), Lang::Nb), "text: Forslag "), "text: " + c.nb);
  }
}

// One row for each text a trigger can give here. A routine and a task carry words of their own, so
// their line ends in a colon and those words follow indented. A Vendra task reads the same with or
// without an id, and a trigger of the open kind with an empty name means that the proposal was not
// made in a run.
TEST(ProofText, TriggerTexts) {
  testing_support::ScopedTz tz("Europe/Oslo");
  namespace t = orbrand_ipc::trigger;
  struct Case {
    orbrand_ipc::Trigger trigger;
    std::string en;
    std::string nb;
    std::string quote;  // the indented line after it, or "" when the next line is not one
  };
  const Case cases[] = {
      {t::Message{}, "Started by your message.", "Startet av meldingen din.", ""},
      {t::Routine{"Morgenpost", "Read the mail."}, "Started by the routine \u00ABMorgenpost\u00BB:",
       "Startet av rutinen \u00ABMorgenpost\u00BB:", "Read the mail."},
      {t::Vendra{"task-7"}, "Started by a Vendra task.", "Startet av en Vendra-oppgave.", ""},
      {t::Vendra{}, "Started by a Vendra task.", "Startet av en Vendra-oppgave.", ""},
      {t::Task{"Bookkeeper", "Check invoice 1042."}, "Started by a task from Bookkeeper:",
       "Startet av en oppgave fra Bookkeeper:", "Check invoice 1042."},
      {t::TaskReply{"Bookkeeper"}, "Started by Bookkeeper's answer to its task.",
       "Startet av svaret fra Bookkeeper p\u00E5 oppgaven.", ""},
      {t::Replay{}, "A replay of an earlier run.", "En replay av en tidligere kj\u00F8ring.", ""},
      {t::Workspace{"th-9"}, "Started when the coding task in Tavik Workspace (thread th-9) was done.",
       "Startet da kodeoppdraget i Tavik Workspace (tr\u00E5d th-9) ble ferdig.", ""},
      {t::Other{"webhook"}, "Started by webhook.", "Startet av webhook.", ""},
      {t::Other{""}, "Not made in a run.", "Ikke laget i en kj\u00F8ring.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    auto action = proposal();
    action.trigger = c.trigger;
    // What the user wrote would otherwise come right after the trigger, and the check below for a
    // gap would find that instead.
    action.asked.clear();
    for (const Lang lang : {Lang::En, Lang::Nb}) {
      const auto lines = lines_of(one(action), lang);
      const std::string want = lang == Lang::En ? c.en : c.nb;
      // Found in two steps: the id line leads to the line of times, and that line in full leads to
      // the trigger's line.
      const std::string times = line_after(lines, lang == Lang::En ? "text: Proposal " : "text: Forslag ");
      EXPECT_EQ(line_after(lines, times), "text: " + want);
      // Checks that the quote is there when expected and also that nothing follows when it is not:
      // the next line is then the gap before what was decided on.
      EXPECT_EQ(line_after(lines, "text: " + want), c.quote.empty() ? "gap" : "indented: " + c.quote);
    }
  }
}

// The text has two independent halves. The decision gives the words before the colon, where a
// logged permission adds "logged", and the reason gives the words after it. Domain reasons name
// their domain, but a narrower mandate is mentioned without saying which one it was.
TEST(ProofText, RuleTexts) {
  testing_support::ScopedTz tz("Europe/Oslo");
  using D = orbrand_policy::Decision;
  namespace r = orbrand_policy::reason;
  struct Case {
    D decision;
    orbrand_policy::Reason reason;
    std::string en;
    std::string nb;
  };
  const Case cases[] = {
      {D::Propose, r::Locked{}, "asks first: money and deleting always ask",
       "sp\u00F8r f\u00F8rst: penger og sletting sp\u00F8r alltid"},
      {D::Allow, r::Default{}, "goes without asking: no rule, so the default",
       "g\u00E5r uten \u00E5 sp\u00F8rre: ingen regel, s\u00E5 standarden"},
      {D::AllowLogged, r::ClassRule{}, "goes without asking, logged: a rule for the kind",
       "g\u00E5r uten \u00E5 sp\u00F8rre, logget: en regel for typen"},
      {D::Allow, r::DomainRule{"firma.no"}, "goes without asking: a rule for mail to firma.no",
       "g\u00E5r uten \u00E5 sp\u00F8rre: en regel for e-post til firma.no"},
      {D::Propose, r::Giver{}, "asks first: a task from a bot that may not do it without asking",
       "sp\u00F8r f\u00F8rst: en oppgave fra en bot som ikke kan gj\u00F8re det uten \u00E5 sp\u00F8rre"},
      {D::Propose, r::Mandate{orbrand_policy::Mandate::Draft}, "asks first: a task given with a narrower mandate",
       "sp\u00F8r f\u00F8rst: en oppgave gitt med et smalere mandat"},
      {D::Propose, r::OnlyTo{"kunde.no"}, "asks first: a task given to mail only kunde.no",
       "sp\u00F8r f\u00F8rst: en oppgave gitt for e-post bare til kunde.no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    auto action = proposal();
    action.decision = c.decision;
    action.reason = c.reason;
    // Found by its label and not by its position, since the number of lines above it depends on
    // the checks.
    EXPECT_EQ(first_starting(lines_of(one(action), Lang::En), "text: The bot's rules: "),
              "text: The bot's rules: " + c.en);
    EXPECT_EQ(first_starting(lines_of(one(action), Lang::Nb), "text: Botens regler: "),
              "text: Botens regler: " + c.nb);
  }
}

// Kind and status share one line, so a row tests one of each at once. The rows cover nine
// statuses. There are fewer kinds, so Send is repeated. The proposal's times are left as they are,
// because this line does not depend on them.
TEST(ProofText, StatusAndClassTexts) {
  testing_support::ScopedTz tz("Europe/Oslo");
  using S = orbrand_ipc::ActionStatus;
  using C = orbrand_policy::ActionClass;
  struct Case {
    S status;
    C klass;
    std::string en;
    std::string nb;
  };
  const Case cases[] = {
      {S::Done, C::Send, "Kind: Send \u00B7 Status: carried out", "Type: Sende \u00B7 Status: utf\u00F8rt"},
      {S::Failed, C::Finance, "Kind: Finance \u00B7 Status: failed", "Type: \u00D8konomi \u00B7 Status: feilet"},
      {S::Rejected, C::Destructive, "Kind: Delete and publish \u00B7 Status: rejected",
       "Type: Slette og publisere \u00B7 Status: avvist"},
      {S::Uncertain, C::Internal, "Kind: Change internally \u00B7 Status: uncertain: it may or may not have happened",
       "Type: Endre internt \u00B7 Status: usikker: det kan ha skjedd eller ikke"},
      {S::Scheduled, C::Draft, "Kind: Draft \u00B7 Status: approved, waiting to be carried out",
       "Type: Utkast \u00B7 Status: godkjent, venter p\u00E5 \u00E5 bli utf\u00F8rt"},
      {S::Executing, C::Read, "Kind: Read \u00B7 Status: being carried out",
       "Type: Lese \u00B7 Status: blir utf\u00F8rt"},
      {S::Pending, C::Send, "Kind: Send \u00B7 Status: waiting", "Type: Sende \u00B7 Status: venter"},
      {S::Simulated, C::Send, "Kind: Send \u00B7 Status: rehearsed", "Type: Sende \u00B7 Status: generalpr\u00F8ve"},
      {S::Expired, C::Send, "Kind: Send \u00B7 Status: set aside, unanswered",
       "Type: Sende \u00B7 Status: satt til side, ubesvart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    auto action = proposal();
    action.status = c.status;
    action.klass = c.klass;
    EXPECT_EQ(first_starting(lines_of(one(action), Lang::En), "text: Bot: "), "text: Bot: Inbox \u00B7 " + c.en);
    EXPECT_EQ(first_starting(lines_of(one(action), Lang::Nb), "text: Bot: "), "text: Bot: Inbox \u00B7 " + c.nb);
  }
}

// The limit is 4,000 characters and the note comes on top of it, so a cut text is longer than the
// limit. Exactly 4,000 characters pass unchanged, and one more brings the cut.
TEST(ProofText, LongTextsAreCut) {
  testing_support::ScopedTz tz("Europe/Oslo");
  const std::string note_en = "\u2026 (cut short here; the JSON file has all of it)";
  const std::string note_nb = "\u2026 (kuttet her; JSON-filen har alt)";
  // Appended piece by piece because the letter takes two bytes in UTF-8, which a string of one
  // repeated char cannot hold. The result is 4,000 characters in 8,000 bytes, so a limit counted
  // in bytes would cut it in half.
  const std::string o4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\u00F8";
    return s;
  }();
  struct Case {
    std::string name;
    std::string text;
    Lang lang;
    std::string want;
  };
  const Case cases[] = {
      {"4,000 characters whole", std::string(4000, 'x'), Lang::En, std::string(4000, 'x')},
      {"4,001 characters cut", std::string(4001, 'x'), Lang::En, std::string(4000, 'x') + note_en},
      {"characters, not bytes", o4000 + "\u00E5", Lang::Nb, o4000 + note_nb},
      {"4,000 two-byte characters whole", o4000, Lang::Nb, o4000},
      {"empty", "", Lang::En, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proof::cut(c.lang, c.text), c.want);
  }

  // Every quoted text goes through the cut: the body (trimmed first), the result, what the user
  // wrote, and the routine's prompt.
  auto action = proposal();
  // Shows that trimming comes first. If the cut came first, the three white space characters in
  // front would use up part of the limit and only 3,997 b's would be left.
  action.proposal.body = "\n  " + std::string(4001, 'b') + " \n";
  action.result = std::string(4001, 'r');
  action.asked = {std::string(4001, 'a')};
  action.trigger = orbrand_ipc::trigger::Routine{"R", std::string(4001, 'p')};
  const auto lines = lines_of(one(action), Lang::En);
  EXPECT_EQ(line_after(lines, "text: What was decided on:"),
            "indented: To: kari@example.no, per@example.no");
  // The body has no label of its own, so it is found as the line after the subject.
  EXPECT_EQ(line_after(lines, "indented: Subject: "), "indented: " + std::string(4000, 'b') + note_en);
  // The result stands on the same line as its label, and the label does not count towards the
  // 4,000.
  EXPECT_EQ(first_starting(lines, "text: Result: "), "text: Result: " + std::string(4000, 'r') + note_en);
  EXPECT_EQ(line_after(lines, "text: You wrote:"), "indented: " + std::string(4000, 'a') + note_en);
  EXPECT_EQ(line_after(lines, "text: Started by the routine"), "indented: " + std::string(4000, 'p') + note_en);
}

// The first line of the section stays even when there is nothing to put under it. Recipients, body
// and result are left out when empty or absent, and a body of white space alone, the no-break
// space included, is trimmed to nothing. The subject differs: an empty one still gets its line,
// and only an absent one is left out.
TEST(ProofText, WhatWasDecidedOn) {
  testing_support::ScopedTz tz("Europe/Oslo");
  struct Case {
    std::string name;
    std::vector<std::string> recipients;
    std::optional<std::string> subject;
    std::string body;
    std::optional<std::string> result;
    std::vector<std::string> want;  // from "What was decided on:" to the gap after it
  };
  const Case cases[] = {
      {"everything", {"a@x.no"}, "S", "B", "done",
       {"text: What was decided on:", "indented: To: a@x.no", "indented: Subject: S", "indented: B",
        "text: Result: done", "gap"}},
      {"nothing but the heading line", {}, std::nullopt, " \n\t\u00A0 ", std::nullopt,
       {"text: What was decided on:", "gap"}},
      {"an empty subject is still a subject", {}, "", "", std::nullopt,
       {"text: What was decided on:", "indented: Subject: ", "gap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto action = proposal();
    action.proposal.recipients = c.recipients;
    action.proposal.subject = c.subject;
    action.proposal.body = c.body;
    action.result = c.result;
    const auto lines = lines_of(one(action), Lang::En);
    const auto start = std::find(lines.begin(), lines.end(), "text: What was decided on:");
    ASSERT_NE(start, lines.end());
    // The expected lists end with the gap, so an extra line anywhere in the section fails the
    // comparison.
    EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(c.want.size())), c.want);
  }
}

// Covers the edges of three sections: no checks, source arguments that are long or cannot be
// written as JSON, and audit entries with unusual fields. The expected list runs on to the next
// heading, so nothing may appear between the sections besides the one gap.
TEST(ProofText, ChecksSourcesAndAuditEntries) {
  testing_support::ScopedTz tz("Europe/Oslo");
  auto action = proposal();
  // With no checks the section is still there and says "Nothing.", so a reader can tell that none
  // were raised.
  action.checks.clear();
  // The first arguments are 302 characters as JSON, two quotes and 300 u's. The first 200 are
  // therefore the opening quote and 199 u's, with no closing quote and no note about the cut.
  action.sources = {
      {at("2026-03-01T09:09:58Z"), "web_fetch", base::json::Value(std::string(300, 'u')), std::string(64, 'c'), true},
      {at("2026-07-01T08:00:00.9Z"), "calc", base::json::Value(std::numeric_limits<double>::infinity()),
       std::string(64, 'd'), false},
  };
  // The summary is 10 characters over what a line shows, so 160 of its 170 z's are expected.
  auto unreadable = proof_fixtures::entry(3, "", "proposal", std::string(170, 'z'));
  // A time that cannot be read as one is printed as it stands, where the others show a local time
  // of day.
  unreadable.at = "yesterday";
  auto no_decision = proof_fixtures::entry(4, "", "note", "a note");
  // Leaves the decision's place empty, which gives the two spaces after "note" in the expected
  // line.
  no_decision.decision.reset();
  // The decision's word is in this summary but not at its start, so it must still be printed in
  // its own place.
  auto decision_not_first = proof_fixtures::entry(5, "", "approved", "approved by you, propose");
  action.audit = {unreadable, no_decision, decision_not_first};

  const auto lines = lines_of(one(action), Lang::En);
  EXPECT_EQ(line_after(lines, "text: What the card pointed out (checked without a model):"), "indented: Nothing.");
  EXPECT_EQ(line_after(lines_of(one(action), Lang::Nb), "text: Det kortet p\u00E5pekte (sjekket uten modell):"),
            "indented: Ingenting.");

  // Compares whole lines, so a change to the wording of this label stops the test at the assertion
  // below.
  const auto sources = std::find(lines.begin(), lines.end(),
                                 "text: What the bot did before proposing it, with a SHA-256 of what came back:");
  ASSERT_NE(sources, lines.end());
  const std::vector<std::string> want = {
      // The arguments are the first 200 characters of their compact JSON text.
      "indented: 10:09:58  web_fetch  \"" + std::string(199, 'u'),
      "indented:     sha256 " + std::string(64, 'c'),
      // Summer time; a number JSON cannot hold leaves the arguments empty.
      "indented: 10:00:00  calc (!)  ",
      "indented:     sha256 " + std::string(64, 'd'),
      "gap",
      "text: The audit log's entries for it:",
      "indented: #3 yesterday proposal propose " + std::string(160, 'z'),
      "indented:     hash " + unreadable.hash,
      "indented: #4 10:15:04 note  a note",
      "indented:     hash " + no_decision.hash,
      "indented: #5 10:15:05 approved propose approved by you, propose",
      "indented:     hash " + decision_not_first.hash,
      "heading: The audit log",
  };
  EXPECT_EQ(std::vector<std::string>(sources + 1, sources + 1 + static_cast<std::ptrdiff_t>(want.size())), want);
}

// A section without content is dropped together with the gap before it. With no sources and no
// audit entries, the line about the rules is therefore followed directly by the audit log's
// heading.
TEST(ProofText, OutsideARunNoSourcesOrAuditLines) {
  testing_support::ScopedTz tz("Europe/Oslo");
  auto action = proposal();
  action.trigger = orbrand_ipc::trigger::Other{""};
  action.asked.clear();
  action.sources.clear();
  // With no entries left, the frame's audit head gets its made-up hash, so the record still has a
  // newest entry to name.
  action.audit.clear();
  const auto lines = lines_of(one(action), Lang::En);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "text: Not made in a run."), 1);
  const auto rules = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("text: The bot's rules: ");
  });
  // The next line reads the element after this one, so the search must have found something first.
  ASSERT_NE(rules, lines.end());
  EXPECT_EQ(*(rules + 1), "heading: The audit log");
}

// Three parts that depend on optional or unusual input: who the account belongs to, what remains
// when there is no audit head, and how the file's name and the key's fingerprint are shown.
TEST(ProofText, AccountHeadAndFile) {
  testing_support::ScopedTz tz("Europe/Oslo");
  const std::string account_en = "text: Orbrand runs under the account ";
  struct Case {
    std::string name;
    std::optional<proof::Account> account;
    std::string shown;  // "" when there is no account line
  };
  const Case cases[] = {
      {"an empty name: the login", proof::Account{"ola", ""}, "ola"},
      {"the name equals the login: the name", proof::Account{"ola", "ola"}, "ola"},
      {"otherwise both", proof::Account{"ola", "Ola Nordmann"}, "Ola Nordmann (ola)"},
      {"no account: no line", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = record();
    content.account = c.account;
    const auto lines = lines_of(content, Lang::En);
    // Index 3 follows the title, the line on when it was made and the line on what it shows.
    // Without an account no empty line is left behind, and the header's gap moves up to this
    // place.
    EXPECT_EQ(lines[3], c.shown.empty() ? "gap" : account_en + c.shown +
                                                     " on studio: what is decided in the app or the terminal is decided by "
                                                     "whoever is signed in to it.");
  }

  auto content = record();
  // Without an audit head the line about the newest entry is left out, so the record ends in four
  // lines here and not five.
  content.audit_head.reset();
  // A path that ends in a slash has no file name, so the command at the end shows an empty pair of
  // quotes.
  const auto lines = lines_of(content, Lang::En, "/tmp/records/");
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "heading: The audit log",
                      "text: The audit log's chain of hashes checked out from its first entry to its last when this "
                      "was made.",
                      "text: Signed with this computer's audit record key, fingerprint 39f7 13d0 a644 253f (orbrandd proof "
                      "key shows it).",
                      "text: Check it with: orbrandd verify-proof \"\""}));
  // A key that is not hexadecimal has no fingerprint.
  const auto unkeyed = shown(proof::describe(content, "not a key", "r.json", "studio", Lang::En));
  // The signing line is the last but one. With no fingerprint its place is empty, which leaves two
  // spaces in a row. The line itself is kept.
  EXPECT_EQ(unkeyed[unkeyed.size() - 2],
            "text: Signed with this computer's audit record key, fingerprint  (orbrandd proof key shows it).");
  // A path without folders is shown unchanged.
  EXPECT_EQ(unkeyed.back(), "text: Check it with: orbrandd verify-proof \"r.json\"");
}

// The zone is passed in directly, so unlike the tests above this one does not set the process's
// zone. Fractions are dropped and not rounded: 09:15:02.999 still shows 02 seconds. The date has
// to follow the zone too: 22:30 UTC in July is 00:30 the next day in Oslo, and 04:00 UTC on 1
// January is still the old year in New York.
TEST(ProofText, LocalTimes) {
  struct Case {
    const char* zone;
    std::string instant;
    std::string want;
  };
  const Case cases[] = {
      {"Europe/Oslo", "2026-03-01T09:15:02.999Z", "01.03.2026 10:15:02"},
      {"Europe/Oslo", "2026-07-01T22:30:00Z", "02.07.2026 00:30:00"},
      {"UTC", "2026-12-31T23:59:59Z", "31.12.2026 23:59:59"},
      {"America/New_York", "2026-01-01T04:00:00Z", "31.12.2025 23:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    const auto zone = base::TimeZone::named(c.zone);
    // The lookup can come back empty for a name it does not know, so it is checked before the zone
    // is used.
    ASSERT_TRUE(zone);
    EXPECT_EQ(proof::local(*zone, at(c.instant)), c.want);
  }
}

}  // namespace
