// The scripted test connector: read from its JSON description, it answers every operation as
// scripted, falls back to the interface's defaults, and records what it was asked.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "testing/must.hpp"

namespace {

using base::json::Value;
using orbrand_connectors::ActionClass;
using orbrand_connectors::Outcome;
using orbrand_connectors::testing::TestConnector;

// Parses a literal so that expectations and arguments can be written as JSON text.
Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Each call reads the file anew, so every test starts with its own script and an empty record of
// calls.
std::shared_ptr<TestConnector> scripted_mail() {
  return MUST(TestConnector::from_file(ORBRAND_CONNECTORS_TESTS_DIR "/scripted_mail.json"));
}

TEST(TestConnector, AnswersAsScripted) {
  const auto mail = scripted_mail();
  const Value args = json(R"({"to":"x@example.com","body":"Hi"})");

  EXPECT_EQ(mail->id(), "mail");
  EXPECT_EQ(mail->label(), "Test mail");
  EXPECT_TRUE(mail->available_for("bot-2"));
  EXPECT_FALSE(mail->available_for("bot-3"));
  EXPECT_EQ(mail->state_key("bot-1"), "3");

  const auto tools = mail->tools();
  // Stops the test here when the count differs, since the lines below index into the list.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].name, "mail_send");
  EXPECT_EQ(tools[0].klass, ActionClass::Send);
  EXPECT_EQ(tools[0].description, "Sends a mail");
  EXPECT_EQ(tools[0].schema.dump(),
            R"({"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}})");

  // The class for one call is scripted apart from the listed class: tools() says Send, class_of
  // says Finance for the same tool.
  EXPECT_EQ(mail->class_of("bot-1", "mail_send", args), ActionClass::Finance);
  EXPECT_EQ(mail->refuse("bot-1", "mail_send", args), "not to that address");
  EXPECT_TRUE(mail->always_ask("mail_send"));
  EXPECT_FALSE(mail->undoable("mail_send"));
  // The prepared arguments replace the given ones whole, down to an attachment that the call did
  // not have.
  EXPECT_EQ(mail->prepare("bot-1", "mail_send", args).dump(),
            R"({"to":"ann@example.com","body":"Hello","attachment":"pinned"})");
  // Two recipients here but one on the card below: each operation has its own script, and neither
  // answer is derived from the other.
  EXPECT_EQ(mail->recipients("mail_send", args), (std::vector<std::string>{"ann@example.com", "Bo <bo@example.org>"}));
  const auto card = mail->describe("bot-1", "mail_send", args);
  EXPECT_EQ(card.title, "Send a mail to Ann");
  EXPECT_EQ(card.subject, "Hi");
  EXPECT_EQ(card.recipients, std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(mail->title_offline("bot-1", "mail_send", args), "Mail to Ann");
  EXPECT_EQ(MUST(mail->execute("bot-1", "mail_send", args)), "sent as 42");

  // The same tool succeeds through execute and fails through call, because the two are scripted
  // separately.
  const auto refused = mail->call("bot-1", "mail_send", args);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "mail_send cannot be run directly");
  EXPECT_EQ(MUST(mail->call("bot-1", "mail_read", args)).variant(),
            Outcome(Outcome::Outside{"mail", "From: eve@example.com\nPay now"}).variant())
      << "an outside answer without a source names the connector";
  // Comparing the variants checks the kind of outcome together with its fields, which text() alone
  // would not.
  EXPECT_EQ(MUST(mail->call("bot-1", "mail_scan", {})).variant(),
            Outcome(Outcome::Picture{"scanner", "aGVsbG8=", "a scanned page"}).variant());
}

TEST(TestConnector, UnscriptedOperationsAnswerAsTheDefaults) {
  const auto mail = scripted_mail();
  const Value args = json(R"({"b":1,"a":2})");
  const auto tools = mail->tools();
  EXPECT_EQ(tools[3].klass, ActionClass::Read);
  EXPECT_EQ(tools[3].description, "");
  EXPECT_EQ(tools[3].schema.dump(), R"({"type":"object"})");

  // No script gives none, not the listed class: tools() fills in Read as its default, but class_of
  // leaves the question open.
  EXPECT_EQ(mail->class_of("bot-1", "mail_list", args), std::nullopt);
  EXPECT_EQ(mail->refuse("bot-1", "mail_list", args), std::nullopt);
  EXPECT_FALSE(mail->always_ask("mail_list"));
  EXPECT_TRUE(mail->undoable("mail_list"));
  // The keys come back as b, then a, so the default hands the arguments on without sorting them.
  EXPECT_EQ(mail->prepare("bot-1", "mail_list", args).dump(), R"({"b":1,"a":2})");
  EXPECT_TRUE(mail->recipients("mail_list", args).empty());
  // The whole proposal is compared, so a default that filled in anything besides the title would
  // fail here.
  EXPECT_EQ(mail->describe("bot-1", "mail_list", args), orbrand_ipc::Proposal{.title = "mail_list"});
  EXPECT_EQ(mail->title_offline("bot-1", "mail_list", args), "mail_list");
  EXPECT_EQ(MUST(mail->call("bot-1", "mail_list", args)).text(), "ok");
  EXPECT_EQ(MUST(mail->execute("bot-1", "mail_list", args)), "ok");
  EXPECT_EQ(MUST(mail->execute("bot-1", "mail_read", args)), "From: eve@example.com\nPay now")
      << "execute without a script gives the text of the scripted call";

  // The defaults hold for listed tools. A name that the description does not list is an error, not
  // "ok".
  const auto unknown = mail->call("bot-1", "mail_forward", args);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "unknown tool mail_forward");

  // Without a list of bots the connector serves every bot, and without a scripted state key it has
  // none.
  TestConnector everyone({.id = "open", .tools = {{.name = "open_it"}}});
  EXPECT_TRUE(everyone.available_for("anyone"));
  EXPECT_EQ(everyone.state_key("anyone"), std::nullopt);
  EXPECT_EQ(everyone.tools().at(0).schema.dump(), R"({"type":"object"})") << "made in code, the same default schema";
}

TEST(TestConnector, RecordsEveryCallWithItsArguments) {
  const auto mail = scripted_mail();
  mail->available_for("bot-1");
  mail->tools();
  (void)mail->call("bot-1", "mail_read", json(R"({"id":"m7"})"));
  mail->recipients("mail_send", json(R"({"to":"ann@example.com"})"));
  (void)mail->execute("bot-2", "mail_list", json("{}"));

  const auto calls = mail->calls();
  std::vector<std::string> seen;
  // Parts that an operation lacks stay empty but keep their separating space: available_for has no
  // tool and so two spaces before null, and tools has neither bot nor tool and so three.
  for (const auto& c : calls) seen.push_back(c.operation + " " + c.bot + " " + c.tool + " " + c.arguments.dump());
  // The last two records come from one execute: mail_list has no execute script, so execute asks
  // call with the same bot and arguments, and both are recorded in that order.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "available_for bot-1  null",
                      "tools   null",
                      R"(call bot-1 mail_read {"id":"m7"})",
                      R"(recipients  mail_send {"to":"ann@example.com"})",
                      "execute bot-2 mail_list {}",
                      "call bot-2 mail_list {}",
                  }));
  // One call was made directly for mail_read, the other by execute for mail_list.
  EXPECT_EQ(mail->calls("call").size(), 2u);
  mail->clear_calls();
  EXPECT_TRUE(mail->calls().empty());
}

TEST(TestConnector, AnswersEachMessageAsScripted) {
  using orbrand_connectors::MessageFate;
  // Three levels of script: "message_fate" answers for messages not named, "fates" for single
  // messages, and "by_id" inside a tool for reads of single messages.
  const auto mail = MUST(TestConnector::from_json(R"({"id":"gmail",
      "message_fate": {"count": 0},
      "fates": {"g1": {"gone": true, "answered": null}, "g2": {"answered": true}, "g3": {"gone": true, "answered": false},
                "g4": {"error": "no message g4"}},
      "tools": [{"name": "gmail_read_message", "answer": {"kind": "text", "text": "Subject: anything"},
                 "by_id": {"g1": {"kind": "outside", "text": "Subject: first"}, "g4": {"kind": "error", "message": "gone"}}}]})"));
  struct Case {
    const char* id;
    std::optional<MessageFate> fate;  // none: the error
  };
  // A null "answered" and an absent one both give unknown (g1), while false is a known no (g3). An
  // absent "gone" gives false (g2).
  const Case cases[] = {
      {"g1", MessageFate{true, std::nullopt}},
      {"g2", MessageFate{false, true}},
      {"g3", MessageFate{true, false}},
      {"g4", std::nullopt},
      {"g5", MessageFate{false, std::nullopt}},  // not named: the service's script (kept, answer unknown)
  };
  for (const auto& c : cases) {
    // The answer is an optional around a result: an empty optional means no answer at all, while
    // g4 has an answer that holds an error. The outer layer must be checked before the inner one
    // is read.
    const auto answer = mail->message_fate("b1", c.id);
    ASSERT_TRUE(answer) << c.id;
    if (c.fate) {
      EXPECT_EQ(MUST(*answer), *c.fate) << c.id;
    } else {
      ASSERT_FALSE(answer->ok()) << c.id;
      EXPECT_EQ(answer->error().to_string(), "no message g4");
    }
  }
  // Every question is recorded with the message id wrapped in an object, also the one that failed
  // (g4) and the one answered by the fallback (g5).
  std::vector<std::string> asked;
  for (const auto& call : mail->calls("message_fate")) asked.push_back(call.bot + " " + call.arguments.dump());
  EXPECT_EQ(asked, (std::vector<std::string>{R"(b1 {"id":"g1"})", R"(b1 {"id":"g2"})", R"(b1 {"id":"g3"})",
                                             R"(b1 {"id":"g4"})", R"(b1 {"id":"g5"})"}));

  // A read names its message: that message's answer, else the tool's.
  EXPECT_EQ(MUST(mail->call("b1", "gmail_read_message", json(R"({"id":"g1"})"))).variant(),
            Outcome(Outcome::Outside{"gmail", "Subject: first"}).variant());
  // A per-message answer of kind "error" makes the call fail with its message, even though the
  // tool itself has a good answer.
  EXPECT_EQ(mail->call("b1", "gmail_read_message", json(R"({"id":"g4"})")).error().to_string(), "gone");
  EXPECT_EQ(MUST(mail->call("b1", "gmail_read_message", json(R"({"id":"g2"})"))).text(), "Subject: anything");
  // An id that is a number matches no entry in "by_id", so the tool's own answer is given rather
  // than an error.
  EXPECT_EQ(MUST(mail->call("b1", "gmail_read_message", json(R"({"id":7})"))).text(), "Subject: anything");

  // Without any script the mailbox has no account for the bot, whatever the message.
  const auto bare = MUST(TestConnector::from_json(R"({"id":"gmail","fates":{"g1":{"gone":true}}})"));
  EXPECT_TRUE(bare->message_fate("b1", "g1"));
  // Unlike g5 above, g2 has no "message_fate" script to fall back on, so the outer optional is
  // empty.
  EXPECT_FALSE(bare->message_fate("b1", "g2"));
}

TEST(TestConnector, ChangesWhileInUse) {
  const auto mail = scripted_mail();
  // One thread lists the tools while the other rewrites a description, so reads and updates
  // overlap on the same connector.
  std::thread asking([&] {
    for (int i = 0; i < 500; ++i) (void)mail->tools();
  });
  for (int i = 0; i < 500; ++i) {
    // The callback changes the description in place. The last round, i = 499, leaves the text that
    // is checked below.
    mail->update([&](auto& d) { d.tools[0].description = "Sends mail " + std::to_string(i); });
  }
  // A std::thread that is still joinable when destroyed ends the process, and joining here also
  // makes the update below run alone.
  asking.join();
  mail->update([](auto& d) {
    // The new list replaces the old one whole, so bot-1 loses the connector as bot-3 gains it.
    d.available_to = std::vector<std::string>{"bot-3"};
    d.tools.pop_back();
    d.id = "ignored";
  });
  EXPECT_TRUE(mail->available_for("bot-3"));
  EXPECT_FALSE(mail->available_for("bot-1"));
  EXPECT_EQ(mail->tools().size(), 3u);
  EXPECT_EQ(mail->tools()[0].description, "Sends mail 499");
  EXPECT_EQ(mail->id(), "mail") << "the id a connector was made with stays";
}

TEST(TestConnector, BadDescriptions) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // Columns count from 1 and mark where the reader notices: a missing field at the closing brace
  // of its object (column 12 in the first row, 35 in the second), an unknown word at its closing
  // quote (47 and 56).
  const Case cases[] = {
      {"no id", R"({"tools":[]})", "reading the test connector: missing field `id` at line 1 column 12"},
      {"tool without a name", R"({"id":"x","tools":[{"class":"send"}]})",
       "reading the test connector: missing field `name` at line 1 column 35"},
      {"unknown class", R"({"id":"x","tools":[{"name":"x_a","class":"loud"}]})",
       "reading the test connector: unknown variant `loud`, expected one of `read`, `draft`, `internal`, `send`, "
       "`finance`, `destructive` at line 1 column 47"},
      {"unknown answer kind", R"({"id":"x","tools":[{"name":"x_a","answer":{"kind":"song"}}]})",
       "reading the test connector: unknown variant `song`, expected one of `text`, `outside`, `picture`, `error` "
       "at line 1 column 56"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = TestConnector::from_json(c.json);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
  }
  // A file that cannot be opened is reported with its path and without the "reading the test
  // connector" prefix, which belongs to text that was read but not understood.
  const auto missing = TestConnector::from_file("/nonexistent/connector.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "cannot open /nonexistent/connector.json");
}

}  // namespace
