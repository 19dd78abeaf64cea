/*
 * Tests the reports of what a bot would have done when its actions were only simulated, and the
 * comparison of those actions with what the user did with the same mail. Finished tool calls
 * become reads, proposed actions become intents, and compare joins the two by mailbox and mail id,
 * asking a callback for the fate of each mail it still needs to check. The resulting tally feeds a
 * report to the user and a prompt to the bot. Expected texts are written out in full, so a changed
 * word, separator or line order fails here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "orbrand_engine/rehearsal.hpp"
#include "orbrand_engine/shadow.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "base/characters.hpp"

namespace {

namespace shadow = orbrand_engine::shadow;
namespace rehearsal = orbrand_engine::rehearsal;
using orbrand_connectors::MessageFate;
using orbrand_i18n::Lang;
using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_policy::ActionClass;

// Builds an action as a run would leave it. The default status is Simulated because nearly every
// case is about something that was not carried out; pass Done to get an action that really
// happened.
Action proposal(std::string tool, ActionClass klass, std::string title, std::string args = "{}",
                ActionStatus status = ActionStatus::Simulated) {
  Action out;
  out.tool = std::move(tool);
  out.klass = klass;
  out.proposal.title = std::move(title);
  out.payload = MUST(base::json::Value::parse(args));
  out.status = status;
  return out;
}

// ---- Rehearsal reports ----------------------------------------------------------------------

TEST(RehearsalReport, OnlyRehearsalsAndSkillTestsAreReported) {
  // The origin is passed as a pointer because a run may have none. The flag alone is enough for a
  // report; without it the origin decides, and a routine's run gives no report.
  const std::string skill = "skill-test:invoices", routine = "routine:r1";
  EXPECT_TRUE(rehearsal::reported(true, nullptr));
  EXPECT_TRUE(rehearsal::reported(false, &skill));
  EXPECT_FALSE(rehearsal::reported(false, &routine));
  EXPECT_FALSE(rehearsal::reported(false, nullptr));
}

// The report has a count per action class, then the titles, and the titles stop at twelve.
// Thirteen and twelve actions sit on either side of that limit.
TEST(RehearsalReport, CountsByClassHighestFirstAndListsTwelve) {
  std::vector<Action> thirteen;
  for (int i = 1; i <= 13; ++i) thirteen.push_back(proposal("testpost_send", ActionClass::Send, "Mail " + std::to_string(i)));
  // Drops the last of the thirteen, leaving exactly as many as the list holds, so that case must
  // end without an "…and 1 more" line.
  std::vector<Action> twelve(thirteen.begin(), thirteen.end() - 1);
  const std::vector<Action> mixed = {
      proposal("testpost_send", ActionClass::Send, "Mail to Ann"),
      proposal("files_delete", ActionClass::Destructive, "Delete report.pdf"),
      proposal("testpost_send", ActionClass::Send, "Mail to Bo"),
  };
  // Shared by both cases at the limit: the same twelve lines are expected, and the thirteenth
  // title shows up only in the count of the rest.
  std::string twelve_lines;
  for (int i = 1; i <= 12; ++i) twelve_lines += "\n• Mail " + std::to_string(i);

  struct Case {
    const char* name;
    std::vector<Action> simulated;
    Lang lang;
    std::string want;
  };
  // In the mixed cases the delete is passed in second place but comes first in both the counts and
  // the titles. The two mails keep the order they were passed in, Ann before Bo.
  const Case cases[] = {
      {"only read", {}, Lang::En, "🎭 Rehearsal: this run would have done nothing but read."},
      {"only read, Norwegian", {}, Lang::Nb, orbrand_i18n::lookup(Lang::Nb, "daemon.rehearsal.nothing")},
      {"thirteen", thirteen, Lang::En,
       "🎭 Rehearsal, so nothing was done. This run would have:\nSend: 13" + twelve_lines + "\n…and 1 more"},
      {"twelve", twelve, Lang::En, "🎭 Rehearsal, so nothing was done. This run would have:\nSend: 12" + twelve_lines},
      {"classes", mixed, Lang::En,
       "🎭 Rehearsal, so nothing was done. This run would have:\nDelete and publish: 1 · Send: 2\n"
       "• Delete report.pdf\n• Mail to Ann\n• Mail to Bo"},
      {"classes, Norwegian", mixed, Lang::Nb,
       orbrand_i18n::lookup(Lang::Nb, "daemon.rehearsal.report") + "\n" +
           std::string(orbrand_policy::label(ActionClass::Destructive, Lang::Nb)) + ": 1 · " +
           std::string(orbrand_policy::label(ActionClass::Send, Lang::Nb)) +
           ": 2\n• Delete report.pdf\n• Mail to Ann\n• Mail to Bo"},
  };
  for (const auto& c : cases) EXPECT_EQ(rehearsal::report(c.simulated, c.lang), c.want) << c.name;
  // The Norwegian expectations are built from the same lookup the report may use, so they would
  // still match if the lookup fell back to English. This check makes sure the two texts differ.
  EXPECT_NE(orbrand_i18n::lookup(Lang::Nb, "daemon.rehearsal.report"),
            orbrand_i18n::lookup(Lang::En, "daemon.rehearsal.report"));
}

// ---- Which mails were read ------------------------------------------------------------------

orbrand_engine::replay::Call read(std::string tool, std::string args, std::string answer, bool failed = false) {
  // The arguments may be any valid JSON, not just an object, which lets the tests pass an array or
  // a numeric id as a malformed call.
  return {base::Instant::now(), std::move(tool), MUST(base::json::Value::parse(args)), std::move(answer), failed};
}

TEST(ShadowMails, DistinctSuccessfulReadsOfMailConnectors) {
  // A read counts once per mailbox and id, with the id trimmed: " m1 " and "m1" are the same mail.
  // The same id in another mailbox is a different mail, so eight calls leave two reads.
  const std::vector<orbrand_engine::replay::Call> calls = {
      read("testpost_read_message", R"({"id":" m1 "})", "From: Ann <ann@example.com>\nSubject: Hello"),
      read("testpost_read_message", R"({"id":"m1"})", "Subject: again"),           // read twice: counted once
      read("testpost_read_message", R"({"id":"m2"})", "Subject: broken", true),     // failed
      read("testpost_read_message", R"({"id":7})", "Subject: number id"),           // id not a string
      read("testpost_read_message", R"(["m3"])", "Subject: not an object"),
      read("notes_read_message", R"({"id":"m4"})", "Subject: not mail"),
      read("testpost_list_inbox", R"({"id":"m5"})", "Subject: not a read"),
      read("gmail_read_message", R"({"id":"m1"})", "Subject: other mailbox"),      // another key
  };
  const auto reads = shadow::mails_read(calls);
  // Stops the test on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].mailbox, "testpost");
  EXPECT_EQ(reads[0].id, "m1");
  // The first read of a mail wins: the second call for m1 carried the subject "again".
  EXPECT_EQ(reads[0].subject, "Hello");
  EXPECT_EQ(reads[0].sender, "example.com");
  EXPECT_EQ(reads[1].mailbox, "gmail");
  EXPECT_EQ(reads[1].subject, "other mailbox");
}

TEST(ShadowMails, SubjectAndSenderOfAnAnswer) {
  std::string eleven_lines;
  for (int i = 0; i < 11; ++i) eleven_lines += "X-Line: " + std::to_string(i) + "\n";
  const std::string long_subject(100, 'a');
  // 60 letters plus the 8 of ".example" give a domain of 68 characters, which is too long to be
  // kept as a sender.
  const std::string long_domain = std::string(60, 'd') + ".example";
  struct Case {
    const char* name;
    std::string answer;
    std::string subject;
    std::optional<std::string> sender;
  };
  // Without a usable subject the mail's id, m9, stands in for it. The sender is the lowercased
  // domain, except at a public mail provider, where the domain would cover unrelated people and
  // the whole address is kept. A domain without a full stop gives no sender.
  const Case cases[] = {
      {"plain", "From: Bo Berg <bo@Firma.NO>\nSubject:  Invoice 12 \n\nBody", "Invoice 12", "firma.no"},
      {"public provider", "From: \"Ann, Friend\" <Ann@Gmail.com>\nSubject: Hi", "Hi", "ann@gmail.com"},
      {"no headers", "just a body\nwithout labels", "m9", std::nullopt},
      {"empty subject", "Subject:   \nFrom: x@y.org", "m9", "y.org"},
      {"long subject", "Subject: " + long_subject, std::string(80, 'a'), std::nullopt},
      {"subject in characters", "Subject: " + std::string(100, '\xc3') , "", std::nullopt},
      {"From on line 12", eleven_lines + "From: a@b.com\nSubject: s", "s", "b.com"},
      {"From below line 12", eleven_lines + "\nFrom: a@b.com\nSubject: s", "s", std::nullopt},
      {"sender too long", "From: a@" + long_domain, "m9", std::nullopt},
      {"no full stop", "From: root@localhost", "m9", std::nullopt},
      {"no address", "From: Ann Berg", "m9", std::nullopt},
      {"odd punctuation", "From:<<,\"a@c.io\">>,,", "m9", "c.io"},
  };
  for (const auto& c : cases) {
    const auto got = shadow::read_of("testpost", "m9", c.answer);
    // This case is checked by its properties rather than by its text, so the empty subject in the
    // table is not compared. Counting characters matters because a replacement character takes
    // three bytes in UTF-8: 80 of them are 240 bytes.
    if (std::string_view(c.name) == "subject in characters") {
      // Invalid UTF-8 is repaired: 80 replacement characters, never a cut inside one.
      EXPECT_EQ(base::count_characters(got.subject), 80u) << c.name;
      EXPECT_TRUE(base::utf8::is_valid(got.subject)) << c.name;
    } else {
      EXPECT_EQ(got.subject, c.subject) << c.name;
    }
    EXPECT_EQ(got.sender, c.sender) << c.name;
  }
}

TEST(ShadowMails, ProposalsSayWhatTheBotWouldHaveDone) {
  // An archive names its mail in "id", while a mail sent or drafted names the one it answers in
  // "in_reply_to". Labelling is neither, so m3 must turn up in none of the lists, and neither must
  // m5, whose tool belongs to no mailbox.
  const std::vector<Action> proposals = {
      proposal("testpost_archive", ActionClass::Internal, "", R"({"id":"m1"})"),
      proposal("testpost_send", ActionClass::Send, "", R"({"in_reply_to":"m2","to":"a@b.com"})"),
      proposal("gmail_create_draft", ActionClass::Draft, "", R"({"in_reply_to":"g1"})"),
      proposal("testpost_label", ActionClass::Internal, "", R"({"id":"m3"})"),
      proposal("testpost_archive", ActionClass::Internal, "", R"({"id":"m4"})", ActionStatus::Done),
      proposal("notes_archive", ActionClass::Internal, "", R"({"id":"m5"})"),
  };
  const auto intents = shadow::intents_of(proposals);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(intents.archive, (Pairs{{"testpost", "m1"}}));
  // A draft counts as a reply just as a sent mail does, and the order of the proposals is kept.
  EXPECT_EQ(intents.reply, (Pairs{{"testpost", "m2"}, {"gmail", "g1"}}));
  // An action that was Done goes here instead of into the archive list, so that compare can leave
  // the mail out.
  EXPECT_EQ(intents.acted, (Pairs{{"testpost", "m4"}}));
}

// ---- The comparison -------------------------------------------------------------------------

using Answer = orbrand_connectors::ServiceAnswer<MessageFate>;

TEST(ShadowTally, SetsWhatTheBotWouldHaveDoneBesideWhatTheUserDid) {
  // Must exist before compare runs, or the line logged for the failing mailbox would not be
  // captured.
  testing_support::LogCapture log("orbrand_engine", 50);
  // Each subject names the outcome its mail stands for, so the expected lists further down can be
  // read without looking up ids.
  const std::vector<shadow::Read> reads = {
      {"testpost", "m1", "Both archived", "a.com"},
      {"testpost", "m2", "Unknown state", "a.com"},
      {"testpost", "m3", "Mailbox error", "a.com"},
      {"testpost", "m4", "Gone, answer unknown", "a.com"},
      {"testpost", "m5", "Kept, would archive", "b.com"},
      {"testpost", "m6", "User answered", std::nullopt},
      {"testpost", "m7", "Handled for real", "a.com"},
      {"testpost", "m8", "Would answer", "b.com"},
      {"testpost", "m9", "Kept, answer unknown", "b.com"},
  };
  shadow::Intents intents;
  intents.archive = {{"testpost", "m1"}, {"testpost", "m5"}};
  intents.reply = {{"testpost", "m8"}};
  intents.acted = {{"testpost", "m7"}};
  std::vector<std::string> asked;
  // An answer has three levels: no answer at all (m2), an error (m3), or a fate. Within a fate,
  // the first value says whether the mail is gone and the second whether it was answered, which
  // may itself be unknown (m4, m9).
  const std::map<std::string, Answer> fates = {
      {"m1", MessageFate{true, false}},
      {"m2", std::nullopt},
      {"m3", base::Result<MessageFate>(base::fail("no message m3"))},
      {"m4", MessageFate{true, std::nullopt}},
      {"m5", MessageFate{false, false}},
      {"m6", MessageFate{false, true}},
      {"m7", MessageFate{true, true}},
      {"m8", MessageFate{false, false}},
      {"m9", MessageFate{false, std::nullopt}},
  };
  const auto tally = shadow::compare(reads, intents, [&](std::string_view mailbox, std::string_view id) {
    asked.emplace_back(id);
    EXPECT_EQ(mailbox, "testpost");
    return fates.at(std::string(id));
  });
  // m7 is never asked about: the bot handled it for real, so its state says nothing about what the
  // user chose. That also makes the count of mails read 8 rather than 9.
  EXPECT_EQ(asked, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m8", "m9"}));
  EXPECT_EQ(tally.mails_read, 8u);
  // m1 and m4 are the mails found gone. An unknown answer on m4 does not stop it from counting as
  // archived.
  EXPECT_EQ(tally.user_archived, 2u);
  EXPECT_EQ(tally.both_archived, 1u);
  EXPECT_EQ(tally.user_replied, 1u);
  EXPECT_EQ(tally.both_replied, 0u);
  // m9 is not among them, although its answer is unknown too: it was not gone.
  EXPECT_EQ(tally.unchecked, 3u);  // m2, m3, and m4's answer
  EXPECT_EQ(tally.would_archive, (std::vector<std::string>{"Kept, would archive"}));
  EXPECT_EQ(tally.you_archived, (std::vector<std::string>{"Gone, answer unknown"}));
  EXPECT_EQ(tally.would_reply, (std::vector<std::string>{"Would answer"}));
  EXPECT_EQ(tally.you_replied, (std::vector<std::string>{"User answered"}));
  // The four numbers are, in order: only the bot would archive, only the user archived, only the
  // bot would answer, only the user answered. Agreement on m1 adds nothing to a.com, and m6 has no
  // sender, so it gets no row.
  const std::map<std::string, shadow::BySender> by_sender = {{"a.com", {0, 1, 0, 0}}, {"b.com", {1, 0, 1, 0}}};
  EXPECT_EQ(tally.by_sender, by_sender);
  EXPECT_TRUE(log.logged("shadow: testpost m3: no message m3"));

  // Differences are listed by kind, not in the order the mails were read: m5, m4, m8, m6.
  EXPECT_EQ(shadow::report(tally, Lang::En),
            "👥 Shadow mode, the last 14 days: the bot read 8 mails, did nothing, and is set beside what you did with them.\n"
            "Archived: you archived 2; it would have archived 1 of them.\n"
            "It would also have archived 1 you kept.\n"
            "Answered: you answered 1; it would have answered 0 of them.\n"
            "It would also have answered 1 you did not.\n"
            "3 could not be checked in full (moved or deleted, or the mailbox did not answer).\n"
            "\n"
            "Where it would have done otherwise:\n"
            "• would archive, you kept: Kept, would archive\n"
            "• you archived, it would not: Gone, answer unknown\n"
            "• would answer, you did not: Would answer\n"
            "• you answered, it would not: User answered");
  // This text speaks to the bot, so "you" is the bot here, while in the report "you" is the user.
  // Counts of zero are left out, and the rest are joined by semicolons.
  EXPECT_EQ(shadow::adjustment_prompt(tally),
            "- a.com: 1 the user archived, you would not have\n"
            "- b.com: 1 you would have archived, the user kept; 1 you would have answered, the user did not");
}

TEST(ShadowTally, ReportsAndPrompts) {
  EXPECT_EQ(shadow::report({}, Lang::En),
            "👥 Shadow mode: the bot has read no mail in the last 14 days, so there is nothing to compare. Put it in "
            "rehearsal and let it run on the inbox (a routine on new mail does it).");
  EXPECT_NE(shadow::report({}, Lang::Nb), shadow::report({}, Lang::En));

  // Nine differences: eight listed, one counted; no extra lines when nothing was extra.
  std::vector<shadow::Mail> mails;
  // Of the four flags only the first is set, meaning the user archived the mail and the bot would
  // not have, so each of the nine is a difference.
  for (int i = 1; i <= 9; ++i) mails.push_back({"S" + std::to_string(i), std::nullopt, true, false, false, false});
  const auto nine = shadow::count(mails);
  // The "It would also have" lines and the line about unchecked mails are missing because their
  // counts are zero, whereas the two main lines stay even with zeros.
  std::string want =
      "👥 Shadow mode, the last 14 days: the bot read 9 mails, did nothing, and is set beside what you did with them.\n"
      "Archived: you archived 9; it would have archived 0 of them.\n"
      "Answered: you answered 0; it would have answered 0 of them.\n\nWhere it would have done otherwise:";
  for (int i = 1; i <= 8; ++i) want += "\n• you archived, it would not: S" + std::to_string(i);
  want += "\n…and 1 more";
  EXPECT_EQ(shadow::report(nine, Lang::En), want);
  // Differences only for mails without a sender: nothing to adjust.
  EXPECT_EQ(shadow::adjustment_prompt(nine), "");

  // Filled in by hand to test the texts apart from the counting. The totals feed the "Overall"
  // sentence and the rows feed the lines per sender; quiet.org has only zeros and must give no
  // line.
  shadow::Tally two;
  two.user_archived = 3;
  two.both_archived = 1;
  two.user_replied = 2;
  two.by_sender = {{"example.com", {2, 0, 0, 1}}, {"quiet.org", {}}};
  const auto lines = shadow::adjustment_prompt(two);
  EXPECT_EQ(lines, "- example.com: 2 you would have archived, the user kept; 1 the user answered, you would not have");
  EXPECT_EQ(shadow::adjustment_request(two, lines),
            "[Orbrand] Shadow mode: the user compared what you would have done with the mail you read in rehearsal "
            "over the last 14 days with what they did with the same mail. Orbrand counted where you differed, by "
            "sender (only the sender's domain, or the address at a free-mail service; nothing from the mails "
            "themselves):\n- example.com: 2 you would have archived, the user kept; 1 the user answered, you would "
            "not have\n\nOverall the user archived 3 and you would have archived 1 of them; the user answered 2 and "
            "you would have answered 0 of them.\n\nIf a lasting rule in your instructions would make you do as the "
            "user did, propose it with instructions_propose: keep the rest of your instructions as they are, and say "
            "in `why` which senders it is about. It will be tested on your last runs. If there is no clear pattern, "
            "say so and propose nothing.");
}

TEST(ShadowTally, AsksOnlyTheMailboxOfTheMailInTheConnectorOrder) {
  using orbrand_connectors::testing::TestConnector;
  auto no_account = MUST(TestConnector::from_json(R"({"id":"gmail"})"));
  auto notes = MUST(TestConnector::from_json(R"({"id":"notes","message_fate":{"count":1}})"));
  auto gmail = MUST(TestConnector::from_json(R"({"id":"gmail","message_fate":{"count":1}})"));
  auto failing = MUST(TestConnector::from_json(R"({"id":"outlook","message_fate":{"error":"mailbox down"}})"));
  auto after_failing = MUST(TestConnector::from_json(R"({"id":"outlook","message_fate":{"count":0}})"));
  // The order of this list matters: two pairs share an id, and which of each pair gets to answer
  // depends on its place.
  const auto fate = shadow::fate_from({no_account, notes, gmail, failing, after_failing}, "b1");
  const auto asked = [](const TestConnector& connector) {
    std::size_t n = 0;
    // Adds 1 for each matching call. The bot is part of the condition, so this also proves that
    // the bot given to fate_from reaches the connector.
    for (const auto& call : connector.calls()) n += call.operation == "message_fate" && call.bot == "b1";
    return n;
  };

  // The first connector has no account for the bot; the next one with the mailbox's id answers.
  const auto gone = fate("gmail", "g1");
  // Two checks are needed: the first that there is an answer at all, the second that it is a value
  // and not an error.
  ASSERT_TRUE(gone && *gone);
  EXPECT_TRUE(gone->value().gone);
  // The connector without an account was asked first, and its lack of an answer let the search go
  // on to the next one.
  EXPECT_EQ(asked(*no_account), 1u);
  EXPECT_EQ(asked(*gmail), 1u);
  EXPECT_EQ(asked(*notes), 0u);
  // An error is the answer: the connectors after it are not asked.
  const auto error = fate("outlook", "o1");
  ASSERT_TRUE(error && !*error);
  EXPECT_EQ(error->error().message(), "mailbox down");
  EXPECT_EQ(asked(*after_failing), 0u);
  // No connector of the mailbox: no answer.
  EXPECT_FALSE(fate("testpost", "m1"));
}

TEST(ShadowTally, MailboxOfATool) {
  EXPECT_EQ(shadow::mailbox_of("gmail_read_message"), "gmail");
  EXPECT_EQ(shadow::mailbox_of("applemail_archive"), "applemail");
  EXPECT_EQ(shadow::mailbox_of("testpost_send"), "testpost");
  // The whole part before the underscore must be a known mailbox. Beginning with "outlook" is not
  // enough.
  EXPECT_EQ(shadow::mailbox_of("outlookish_send"), std::nullopt);
  // A mailbox name alone, without an underscore and an operation, is not a tool of that mailbox.
  EXPECT_EQ(shadow::mailbox_of("gmail"), std::nullopt);
}

}  // namespace
