/*
 * Puts six mail questions to four scripted connectors and checks that the first one to give an
 * answer or an error ends the search, leaving the later ones unasked. A table of questions is
 * crossed with a table of cases: the question says which script to set and how to ask, the case
 * says what each slot's script gives. Since the questions return different types, reduce flattens
 * them all to a Got that one set of checks can compare. The position in `slots` ties everything
 * together: it is the order of asking, the source of the scripted count and the way back to a
 * connector's id.
 */
#include "orbrand_engine/mail_questions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "orbrand_connectors/testing/test_connector.hpp"

namespace {

namespace mq = orbrand_engine::mail_questions;
using orbrand_connectors::testing::Description;
using orbrand_connectors::testing::ScriptedService;
using orbrand_connectors::testing::TestConnector;
using Script = std::optional<ScriptedService>;

// Order matters: cases list their scripts by this index, and two questions turn a list's length
// back into an id through it.
constexpr std::string_view slots[] = {"gmail", "outlook", "applemail", "testpost"};

// What one question gave, reduced to what the order decides: none, an error text, or which
// connector answered.
struct Got {
  // True for an error as well, since an error also ends the search.
  bool answered = false;
  std::string error;
  std::string by;  // the answering connector's id, as its answer shows it
};

struct Question {
  // Also the key under which the test connector's calls are looked up, so it must match the name
  // recorded there.
  std::string_view name;
  // Points at the one member of Description that scripts this question, which lets a single loop
  // set up any of them.
  std::optional<ScriptedService> Description::*script;
  std::function<Got(const mq::MailConnectors&)> ask;
};

// An answer has two layers: empty means no connector had one, and inside it lies either an error
// or a value. `by` runs on a value only, so it may rely on the scripted content being there.
template <class T, class By>
Got reduce(const mq::Answer<T>& answer, const By& by) {
  if (!answer) return {};
  if (!*answer) return {true, answer->error().message(), {}};
  return {true, {}, by(answer->value())};
}

const base::Instant t0 = *base::Instant::from_unix(1'750'000'000);

const Question questions[] = {
    {"find_mail", &Description::find_mail,
     [](const mq::MailConnectors& mail) {
       // A hit's id starts with its connector's id and a hyphen, so the part before the first
       // hyphen names who answered.
       return reduce(mq::find_mail(mail, "bot-1", {}, 10), [](const auto& hits) {
         return hits.front().id.substr(0, hits.front().id.find('-'));
       });
     }},
    {"attachment", &Description::attachment,
     [](const mq::MailConnectors& mail) {
       return reduce(mq::attachment(mail, "bot-1", "m1", "a.pdf"), [](const auto& a) { return a.from; });
     }},
    {"new_mail", &Description::new_mail,
     [](const mq::MailConnectors& mail) {
       // The scripted count tells the answering slot apart: slot i answers with i + 1 instants.
       return reduce(mq::new_mail(mail, "bot-1", t0),
                     [](const auto& times) { return std::string(slots[times.size() - 1]); });
     }},
    {"message_fate", &Description::message_fate,
     [](const mq::MailConnectors& mail) {
       return reduce(mq::message_fate(mail, "bot-1", "m1"), [](const auto& fate) { return fate.gone ? "gone" : "kept"; });
     }},
    {"meetings", &Description::meetings,
     [](const mq::MailConnectors& mail) {
       // As with new_mail, the length tells the slot: three meetings give slots[2], "applemail".
       return reduce(mq::meetings(mail, "bot-1", t0, t0),
                     [](const auto& list) { return std::string(slots[list.size() - 1]); });
     }},
    {"create_event", &Description::create_event,
     [](const mq::MailConnectors& mail) {
       // Drops the first 11 characters of the scripted text, leaving the connector's id.
       return reduce(mq::create_event(mail, "bot-1", {}), [](const auto& text) { return text.substr(11); });
     }},
};

TEST(MailQuestions, FirstAnswerInSlotOrderCounts) {
  const Script none;
  // Slot i must be given i + 1, or the questions that count their results would name the wrong
  // slot.
  const auto answer = [](std::uint32_t count) { return Script(ScriptedService{.count = count}); };
  const auto error = [](std::string text) { return Script(ScriptedService{.error = std::move(text)}); };
  struct Case {
    std::string_view name;
    // An empty script makes that connector give none, but it is still asked and its call counted.
    Script scripts[4];
    std::size_t asked;        // how many slots, from the first, were asked
    std::optional<std::size_t> answered_by;
    std::string error;
  };
  // In "outlook answers before applemail", slot 0 gives none and slot 1 answers with a count of 2,
  // so two slots are asked. new_mail then returns two instants, slots[1] is "outlook", and slots 2
  // and 3 must show no call.
  const Case cases[] = {
      {"all none", {none, none, none, none}, 4, std::nullopt, ""},
      {"gmail answers, the rest unasked", {answer(1), answer(2), answer(3), answer(4)}, 1, 0, ""},
      {"gmail none, testpost answers", {none, none, none, answer(4)}, 4, 3, ""},
      {"outlook answers before applemail", {none, answer(2), answer(3), none}, 2, 1, ""},
      {"an error is the answer", {none, error("Gmail is down"), answer(3), answer(4)}, 2, std::nullopt,
       "Gmail is down"},
      {"gmail's error stops testpost", {error("token expired"), none, none, answer(4)}, 1, std::nullopt,
       "token expired"},
  };
  for (const auto& question : questions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(question.name) + ": " + std::string(c.name));
      mq::MailConnectors mail;
      // Keeps the pointers as TestConnector, so that calls() can be read after the question is
      // asked.
      std::vector<std::shared_ptr<TestConnector>> counted;
      for (std::size_t i = 0; i < 4; ++i) {
        Description description{.id = std::string(slots[i])};
        // Only the question under test is scripted; the others keep their defaults.
        description.*question.script = c.scripts[i];
        counted.push_back(std::make_shared<TestConnector>(std::move(description)));
        mail.push_back(counted.back());
      }
      const Got got = question.ask(mail);
      for (std::size_t i = 0; i < 4; ++i) {
        // Exactly one call, so asking the same connector twice fails as well.
        EXPECT_EQ(counted[i]->calls(question.name).size(), i < c.asked ? 1u : 0u) << slots[i];
      }
      EXPECT_EQ(got.answered, c.answered_by.has_value() || !c.error.empty());
      EXPECT_EQ(got.error, c.error);
      if (c.answered_by) {
        // A fate names no connector; the slots' calls above show which one answered.
        EXPECT_EQ(got.by, question.name == "message_fate" ? std::string("gone") : std::string(slots[*c.answered_by]));
      }
    }
  }
}

// With no one to ask, the result is the empty outer layer and not an error, for a search as for a
// question that creates something.
TEST(MailQuestions, NoMailConnectorsIsNone) {
  const mq::MailConnectors none;
  EXPECT_FALSE(mq::find_mail(none, "bot-1", {}, 5).has_value());
  EXPECT_FALSE(mq::create_event(none, "bot-1", {}).has_value());
}

}  // namespace
