// The daemon link's records: reading answers by the service's rules, the request bodies byte for
// byte, and the three functions that never fail (cut, Waiting::body, answers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json_answer.hpp"
#include "orbrand_vendra/records.hpp"
#include "testing/must.hpp"

namespace orbrand_vendra {
namespace {

// Duplicate members are settled by this parse, before a read function sees the value, so the tests
// of repeated members below cover the parse and the reader together.
base::json::Value parsed(std::string_view text) { return MUST(base::json::parse_last_value_wins(text)); }

// Members without the enclosing braces, so that a test can splice them into a larger object.
// Whatever is appended after them has to bring its own leading comma.
constexpr std::string_view agent = R"("agent":{"name":"Ada"},"workspace":{"slug":"acme"})";

// The id is followed by a comma at once, so `members` must not be empty or the text is no longer
// JSON.
std::string task_text(std::string_view members) { return "{\"id\":\"T1\"," + std::string(members) + "}"; }

// One row per reading rule: the answer, and either the message of the failed read or a check of
// what was read.
TEST(VendraRecords, TaskReadingRules) {
  struct Row {
    std::string what;
    std::string text;
    std::string error;  // empty: the read succeeds
  };
  const std::string base_members(agent);
  // Each row breaks one member and leaves the others readable, so the message can only come from
  // that member. Null criteria are refused here, while an issue without criteria reads as an empty
  // list in the next test.
  const Row rows[] = {
      {"agent missing", task_text(R"("workspace":{"slug":"acme"})"), "missing field `agent`"},
      {"acceptance criteria null",
       task_text(base_members + R"(,"issue":{"identifier":"V-1","title":"t","acceptance_criteria":null})"),
       "invalid type: null, expected a sequence"},
      {"name of wrong type", task_text(R"("agent":{"name":5},"workspace":{"slug":"acme"})"),
       "invalid type: integer `5`, expected a string"},
      {"issue of wrong type", task_text(base_members + R"(,"issue":"V-1")"),
       "invalid type: string \"V-1\", expected struct Issue"},
      {"criteria holding a number",
       task_text(base_members + R"(,"issue":{"identifier":"V-1","title":"t","acceptance_criteria":["a",1]})"),
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto task = read_task(parsed(row.text));
    ASSERT_FALSE(task.ok());
    // Only the start of the message is pinned; text that follows it does not fail the row.
    EXPECT_THAT(task.error().to_string(), testing::StartsWith(row.error));
  }
}

TEST(VendraRecords, TaskAbsentMembersAndDuplicates) {
  // lease and issue missing; unknown members ignored.
  const Task bare = MUST(read_task(parsed(task_text(std::string(agent) + R"(,"extra":[1,{"x":null}])"))));
  EXPECT_EQ(bare.id, "T1");
  EXPECT_FALSE(bare.lease_token);
  EXPECT_FALSE(bare.issue);
  EXPECT_EQ(bare.agent.name, "Ada");
  EXPECT_FALSE(bare.agent.external_id);

  // For these two members an explicit null reads the same as leaving them out.
  const Task null_issue = MUST(read_task(parsed(task_text(std::string(agent) + R"(,"issue":null,"lease_token":null)"))));
  EXPECT_FALSE(null_issue.issue);
  EXPECT_FALSE(null_issue.lease_token);

  const Task with_issue = MUST(read_task(parsed(task_text(
      std::string(agent) + R"(,"lease_token":"L","issue":{"identifier":"V-1","title":"t","priority":null})"))));
  // An empty optional never equals a string, so this checks presence and value at once.
  EXPECT_EQ(with_issue.lease_token, "L");
  // Has to stop the test on failure, as the next line dereferences the issue.
  ASSERT_TRUE(with_issue.issue);
  EXPECT_TRUE(with_issue.issue->acceptance_criteria.empty());

  // A member given twice counts once with the last value, also inside nested objects.
  const Task twice = MUST(read_task(parsed(
      R"({"id":"first","agent":{"name":"A","name":"B"},"workspace":{"slug":"s"},"id":"second"})")));
  EXPECT_EQ(twice.id, "second");
  EXPECT_EQ(twice.agent.name, "B");
  // The last value counts even where the first would not read.
  EXPECT_TRUE(read_task(parsed(task_text(std::string(agent) + R"(,"issue":5,"issue":null)"))).ok());
}

TEST(VendraRecords, AnswerResumedAndAck) {
  // A null decision means none yet, and a missing answered_by leaves a default one with an empty
  // name. An explicit null for answered_by is refused further down.
  const Answer plain = MUST(read_answer(parsed(R"({"task":"T","waiting_for":"w","decision":null})")));
  EXPECT_EQ(plain.answered_by.name, "");
  EXPECT_FALSE(plain.decision);

  const Answer full = MUST(read_answer(parsed(
      R"({"task":"T","waiting_for":"w","decision":"deny","comment":"no","answered_by":{"name":"Kari"},"answered_at":"x"})")));
  EXPECT_EQ(full.decision, Verdict::deny);
  EXPECT_EQ(full.answered_by.name, "Kari");

  auto maybe = read_answer(parsed(R"({"task":"T","waiting_for":"w","decision":"maybe"})"));
  ASSERT_FALSE(maybe.ok());
  EXPECT_EQ(maybe.error().to_string(), "unknown variant `maybe`, expected `approve` or `deny`");
  // The log form replaces the received word by its length, 5 bytes for `maybe`, so text sent by
  // the service does not end up in a log through this error.
  EXPECT_EQ(maybe.error().to_log_string(), "unknown variant (5 bytes), expected `approve` or `deny`");

  auto by_null = read_answer(parsed(R"({"task":"T","waiting_for":"w","answered_by":null})"));
  ASSERT_FALSE(by_null.ok());
  EXPECT_EQ(by_null.error().to_string(), "invalid type: null, expected struct AnsweredBy");

  // The lease is required here, unlike in a task, where it may be missing or null.
  auto no_lease = read_resumed(parsed(R"({"cancel_requested":true})"));
  ASSERT_FALSE(no_lease.ok());
  EXPECT_EQ(no_lease.error().to_string(), "missing field `lease_token`");
  const Resumed resumed = MUST(read_resumed(parsed(R"({"lease_token":"L2","answer":null})")));
  EXPECT_FALSE(resumed.cancel_requested);
  EXPECT_FALSE(resumed.answer);

  EXPECT_FALSE(MUST(read_ack(parsed("{}"))).cancel_requested);
  EXPECT_TRUE(MUST(read_ack(parsed(R"({"cancel_requested":true})"))).cancel_requested);
  // An ack needs no member, yet it must still be an object: these four values are refused although
  // `{}` is accepted.
  for (const char* refused : {"null", "\"x\"", "3", "true"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(read_ack(parsed(refused)).ok());
  }

  const Registered registered = MUST(read_registered(parsed(R"({"workspace":{"slug":"acme"}})")));
  EXPECT_EQ(registered.workspace.slug, "acme");
  EXPECT_TRUE(registered.agents.empty());
}

TEST(VendraRecords, AnswersOfAHeartbeatReply) {
  // None of these holds an array under `answers`, and each gives an empty list instead of an
  // error. The last has an object where the array belongs, which is not taken as a single answer.
  for (const char* empty : {"{}", R"({"answers":null})", "[]", "\"answers\"", R"({"answers":{"task":"T"}})"}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(answers(parsed(empty)).empty());
  }
  // Entries are read one by one, and a bad one is dropped without losing its neighbours. B lacks
  // waiting_for, D has an unknown decision, E a null answered_by, and the last two are not
  // objects, so A and C remain, in their order.
  const auto three = answers(parsed(R"({"answers":[
      {"task":"A","waiting_for":"w1"},
      {"task":"B"},
      {"task":"C","waiting_for":"w3","decision":"approve"},
      {"task":"D","waiting_for":"w4","decision":"perhaps"},
      {"task":"E","waiting_for":"w5","answered_by":null},
      null, 7]})"));
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].task, "A");
  EXPECT_EQ(three[1].task, "C");
  EXPECT_EQ(three[1].decision, Verdict::approve);
}

TEST(VendraRecords, Cut) {
  struct Row {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters, not bytes, and includes the ellipsis: six letters cut at 4 keep
  // three and add it. At 0 the ellipsis still appears, so the result is then one character over
  // the limit; a text that fits, even an empty one at 0, comes back unchanged.
  const Row rows[] = {
      {"abcdef", 4, "abc\u2026"},  {"abcdef", 6, "abcdef"}, {"abcdef", 7, "abcdef"},
      {"abcdef", 0, "\u2026"},     {"abcdef", 1, "\u2026"}, {"", 0, ""},
      {"bl\u00e5b\u00e6r", 6, "bl\u00e5b\u00e6r"},  // eight bytes, six characters
      {"bl\u00e5b\u00e6r", 4, "bl\u00e5\u2026"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text + " at " + std::to_string(row.max));
    EXPECT_EQ(cut(row.text, row.max), row.expected);
  }
}

TEST(VendraRecords, WaitingBody) {
  Waiting waiting{"approval:1", std::string(2001, 's'), {}, std::string("   \t")};
  // The 2,001 letters become 1,999 and the ellipsis, 2,000 characters in all. Empty options and
  // details of nothing but whitespace are left out of the body.
  EXPECT_EQ(waiting.body().dump(), R"({"waiting_for":"approval:1","summary":")" + std::string(1999, 's') + "\u2026\"}");

  waiting.summary = "Send it?";
  waiting.details = " see below ";
  // Thirteen options, of which the third and sixth are blank. Blanks go before the limit of ten is
  // applied: eleven are left, so o11 is still sent and o12 is dropped. With the limit first, the
  // list would end at o9.
  for (int i = 0; i < 13; ++i) waiting.options.push_back(i == 2 || i == 5 ? " " : "o" + std::to_string(i));
  // One over the limit of 200 characters for an option, so 199 and the ellipsis are expected.
  waiting.options[0] = std::string(201, 'x');
  const std::string expected_options = "\"" + std::string(199, 'x') + "\u2026\",\"o1\",\"o3\",\"o4\",\"o6\",\"o7\",\"o8\",\"o9\",\"o10\",\"o11\"";
  // Details that are not blank keep their outer spaces; whitespace matters only in deciding
  // whether to send them.
  EXPECT_EQ(waiting.body().dump(),
            R"({"waiting_for":"approval:1","summary":"Send it?","details":" see below ","options":[)" + expected_options + "]}");
  EXPECT_EQ(await_body(waiting), waiting.body().dump());

  // When only blanks are given, the whole member disappears instead of being sent as an empty
  // array.
  waiting.options = {"", "  "};
  waiting.details.reset();
  EXPECT_EQ(waiting.body().dump(), R"({"waiting_for":"approval:1","summary":"Send it?"})");
}

TEST(VendraRecords, BodiesByteForByte) {
  // Whole strings are compared, so the order of members is part of the check. The second bot has
  // no description, and its member is left out, not written as null.
  EXPECT_EQ(register_body("D1", "Kari's Mac", "0.38.2",
                          {{"bot-1", "Writer", "Writes drafts"}, {"bot-2", "Reader", std::nullopt}}),
            R"({"daemon_id":"D1","name":"Kari's Mac","version":"0.38.2","providers":["orbrand"],)"
            R"("capabilities":{"sandbox":"confined"},"agents":[{"external_id":"bot-1","name":"Writer",)"
            R"("description":"Writes drafts"},{"external_id":"bot-2","name":"Reader"}]})");
  EXPECT_EQ(daemon_id_body("D1"), R"({"daemon_id":"D1"})");
  EXPECT_EQ(messages_body({{7, "text", std::nullopt, std::nullopt}, {8, "tool", "shell", "ls \"a\"\n"}}),
            R"({"messages":[{"seq":7,"type":"text"},{"seq":8,"type":"tool","tool":"shell","content":"ls \"a\"\n"}]})");
  EXPECT_EQ(resume_body("D1", true), R"({"daemon_id":"D1","answered_via":"runtime"})");
  EXPECT_EQ(resume_body("D1", false), R"({"daemon_id":"D1","answered_via":"vendra"})");
  EXPECT_EQ(fail_body("broke", true), R"({"error":"broke","retryable":true})");
  EXPECT_EQ(complete_body("ok", 0.25), R"({"result":{"summary":"ok","usage":{"cost_micros":250000}}})");

  struct Cost {
    std::optional<double> dollars;
    std::string usage;  // empty: no usage member
  };
  // Dollars become whole millionths: 0.0000025 is 2.5 of them and is written as 3, where dropping
  // the fraction would give 2. Negative zero counts as a cost of 0, without a sign. A negative,
  // infinite, NaN or absent cost removes the usage member altogether, and the summary is still
  // sent.
  const Cost costs[] = {
      {0.0000025, R"("usage":{"cost_micros":3})"},
      {0.25, R"("usage":{"cost_micros":250000})"},
      {-0.0, R"("usage":{"cost_micros":0})"},
      {-0.01, ""},
      {std::numeric_limits<double>::infinity(), ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::nullopt, ""},
  };
  for (const auto& cost : costs) {
    SCOPED_TRACE(cost.dollars ? std::to_string(*cost.dollars) : "none");
    EXPECT_EQ(complete_body("ok", cost.dollars),
              R"({"result":{"summary":"ok")" + (cost.usage.empty() ? "" : "," + cost.usage) + "}}");
  }
}

}  // namespace
}  // namespace orbrand_vendra
