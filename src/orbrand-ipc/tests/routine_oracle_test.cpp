// Peers that read our written records. Python's json module reads every written record as valid
// JSON with no member given twice, and writes it back compactly to the very same text: member
// order, escapes (the snippet's U+0002 and U+0003 included) and numbers agree.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/summary.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
namespace orchestration = tavik_core::orchestration;

// Each record carries something a writer could get wrong: control characters, quotes, backslashes,
// letters beyond ASCII, integers at the ends of their range, or doubles that need many digits or
// an exponent.
std::vector<std::string> written_samples() {
  const base::Instant t = *base::Instant::from_unix(1741185000, 123'456'000);
  std::vector<std::string> texts;
  // Paired by index with the schedules below: the loop runs to the size of this list and uses the
  // same index there, so both need eight entries. A ninth condition alone would read past the end
  // of the schedules.
  const std::vector<std::optional<Condition>> conditions = {
      std::nullopt,
      Condition::NewMail{},
      Condition::RunFinished{"0193a1b2-0000-7000-8000-000000000002"},
      Condition::Webhook{"0123456789abcdef0123456789abcdef"},
      Condition::NewFiles{"Kvitteringer \"2025\"\\ø"},
      Condition::BeforeMeeting{240},
      Condition::CaseChanged{},
      Condition::CaseStalled{90},
  };
  const std::vector<orchestration::Schedule> schedules = {
      orchestration::Once{t},
      orchestration::Interval{90},
      orchestration::Daily{"07:30", "Europe/Oslo"},
      orchestration::Weekdays{"08:00", ""},
      orchestration::Weekly{2, "08:00", "GB"},
      orchestration::Cron{"0 9 * * 1-5", "Pacific/Apia"},
      orchestration::On{orchestration::IssueOpened{"bug"}},
      orchestration::On{orchestration::AppError{}},
  };
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    // Even positions are enabled and created by "user", odd ones disabled and created by "bot", so
    // both values of each occur.
    Routine r{"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "b", "Morgen\tpost", "Sorter «ny» e-post\n", schedules[i],
              conditions[i], i % 2 == 0, std::nullopt, t, i % 2 == 0 ? "user" : "bot", t};
    texts.push_back(base::json::write(r));
  }
  Case c{"c", "Tak", CaseStatus::Closed, {"b1", "b2"}, std::nullopt, t, t, 4294967295u};
  texts.push_back(base::json::write(c));
  // The smallest 64-bit integer is built by subtraction, because 9223372036854775808 does not fit
  // a signed 64-bit literal and the minus sign would only apply after it.
  CaseDetail detail{c, {CaseEntry{-9223372036854775807 - 1, std::nullopt, CaseEntryKind::Fact, "kontonummer", "1234.56.78903",
                                  true, t}},
                    {}};
  texts.push_back(base::json::write(detail));
  Summary s;
  s.from = t;
  s.to = t;
  // In binary doubles this sum is 0.30000000000000004, so a writer that rounds to fewer than 17
  // digits gives a text other than Python's.
  s.cost_usd = 0.1 + 0.2;
  s.runs = 4294967295u;
  texts.push_back(base::json::write(s));
  // JSON allows DEL unescaped and Python leaves it raw here, so the writer must too. Python gives
  // the double as 1e-07, which the script shortens to 1e-7.
  texts.push_back(base::json::write(AwayEntry{"b", AwayState::NeedsYou, "Svar fra \x7f Kari", 3, 1e-7, 2}));
  // A hex escape takes every hex digit that follows it, so the literals are split: \x02 joined to
  // "faktura" would swallow the f and the a.
  texts.push_back(base::json::write(SearchHit{"b", "i", 9223372036854775807, t,
                                              "… \x02" "faktura\x03 fra \x02" "Acme\x03 … \x01\x1f"}));
  texts.push_back(base::json::write(RuleSuggestion{"send:example.no", orbrand_policy::ActionClass::Send, "example.no", 5}));
  texts.push_back(base::json::write(RulePreview{30, 7, {PreviewItem{"Send", t, true, "edited"}}, 1}));
  texts.push_back(base::json::write(
      Suggestion{NewBot{"Faktura", "", "", std::nullopt, std::nullopt},
                 SuggestedRoutine{"n", "p", orchestration::Weekdays{"07:00", "Europe/Oslo"}, Condition::NewMail{}}}));
  return texts;
}

TEST(RoutineRecordsOracle, PythonReadsAndWritesTheSameText) {
  REQUIRE_PYTHON_MODULE("json");
  const std::vector<std::string> texts = written_samples();
  std::ostringstream input;
  // One record per line works because line breaks inside strings are written as escapes; a raw one
  // would cut the record in two.
  for (const auto& text : texts) input << text << '\n';
  // The last piece of the split is the empty text after the final newline, hence [:-1]. The
  // exponent pattern runs over strings too: the ids hold 7e5 and 2e3, which it leaves alone, but a
  // sample string with 7e05 would come out as 7e5 and fail the comparison.
  const char* script = R"(
import json, re, sys
def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated member")
    return dict(pairs)
for line in sys.stdin.read().split("\n")[:-1]:
    value = json.loads(line, object_pairs_hook=no_repeats)
    # Python writes exponents as e-07 and e+21; the shortest form that reads back is e-7 and e21.
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    print(re.sub(r'(?<=[0-9])e\+?(-?)0*(?=[0-9])', r'e\1', text))
)";
  const auto result = testing_support::python(script, {}, input.str());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  for (const auto& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, text);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// The store finds routines by top-level members of its condition column; SQLite's own JSON
// functions find them in the text we write.
TEST(RoutineRecordsOracle, SqliteFindsTheConditionMembers) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  struct Case {
    Condition condition;
    std::string_view want;  // kind|token|bot
  };
  const Case cases[] = {
      {Condition::Webhook{"0123456789abcdef0123456789abcdef"}, "webhook|0123456789abcdef0123456789abcdef|"},
      {Condition::RunFinished{"0193a1b2-0000-7000-8000-000000000002"}, "run_finished||0193a1b2-0000-7000-8000-000000000002"},
      {Condition::RunFinished{"it's \"quoted\""}, "run_finished||it's \"quoted\""},
      {Condition::NewMail{}, "new_mail||"},
  };
  std::string sql;
  for (const auto& c : cases) {
    std::string quoted;
    // SQL escapes a quote by doubling it, so it's becomes it''s. The backslashes of the JSON
    // escapes need nothing, as SQL strings give them no meaning.
    for (char ch : base::json::write(c.condition)) {
      quoted += ch;
      if (ch == '\'') quoted += '\'';
    }
    const std::string text = "'" + quoted + "'";
    // json_extract gives NULL for an absent member, and joining NULL to text makes the whole row
    // NULL, so token and bot fall back to the empty string. The kind has no fallback because each
    // condition writes one.
    sql += "SELECT json_extract(" + text + ", '$.kind') || '|' || ifnull(json_extract(" + text +
           ", '$.token'), '') || '|' || ifnull(json_extract(" + text + ", '$.bot'), '');\n";
  }
  const auto result = testing_support::run({"/usr/bin/sqlite3", ":memory:"}, sql);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, c.want);
  }
}

}  // namespace
