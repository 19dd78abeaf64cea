// Cases, summaries, away reports and search hits: the written forms, reader defaults, the array
// form and the enumerations' refusals.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/summary.hpp"

namespace {

using namespace orbrand_ipc;

// What a client makes of a record in a reply: the written form of what was read, or the error.
template <class T>
std::string outcome(std::string_view text) {
  // Goes through a parsed value rather than reading the text directly, so the errors expected in
  // the tables carry no line or column; the last test covers the direct route.
  auto value = base::json::Value::parse(text);
  // Malformed JSON and a value that does not fit the record both come back behind "error: ", so a
  // row needs one wanted string for either result.
  if (!value.ok()) return "error: " + value.error().to_string();
  auto read = base::json::read_value<T>(*value);
  // Writing what was read makes defaults visible: a member missing from the input shows up in the
  // output with the value the reader gave it.
  return read.ok() ? base::json::write(*read) : "error: " + read.error().to_string();
}

// Hides the record of the same name inside this namespace, which is why the rows for that record
// spell out orbrand_ipc::Case.
struct Case {
  std::string_view name;
  // A plain function pointer, filled with an instance of outcome<T>. The record type disappears
  // from the row, so one table can mix rows for several records.
  std::string (*read)(std::string_view);
  // Owned, because many inputs are joined together from pieces while the table is being built.
  std::string input;
  std::string want;  // the written form, or the error after "error: "
};

// Runs the rows in order and carries on after a mismatch, so one call reports each row that fails.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.input), c.want);
  }
}

// For inputs only: the second time has the short fraction .5, which the writer turns into .500, so
// wanted texts spell their times out. There is no comma at either end; the surrounding text
// supplies it.
const std::string times = R"("created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-02T08:00:00.5Z")";

// Covers the reader's tolerance and its refusals. Several differently shaped inputs must come to
// the same written form.
TEST(CaseRecords, Reading) {
  const std::string full = R"({"id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","title":"Roof repair","status":"open",)"
                           R"("members":["b1","b2"],"opened_by":"b1",)" + times + R"(,"entries":3})";
  // The common target of the rows that leave out opened_by, give it as null, give the status as an
  // object or use the array form. It has "entries":0 although none of those inputs mentions a
  // count.
  const std::string user_opened = R"({"id":"c","title":"t","status":"closed","members":[],"opened_by":null,)" +
                                  std::string(R"("created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-02T08:00:00.500Z")") +
                                  R"(,"entries":0})";
  // A bad value is reported even when other members are missing, so {"status":"Closed"} gives the
  // variant error. Positions cannot be skipped in an array: with opened_by left out, the first
  // time is taken for it, and six values fall short of the seven required. Adding a null at the
  // end makes up the number but puts null where updated_at belongs, hence the time error. Only the
  // eighth value, the count, may be left off, and a ninth is refused.
  check({
      {"written as read", outcome<orbrand_ipc::Case>, full,
       R"({"id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","title":"Roof repair","status":"open","members":["b1","b2"],)"
       R"("opened_by":"b1","created_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-02T08:00:00.500Z","entries":3})"},
      {"without entries, without opened_by", outcome<orbrand_ipc::Case>,
       R"({"id":"c","title":"t","status":"closed","members":[],)" + times + "}", user_opened},
      {"opened_by null", outcome<orbrand_ipc::Case>,
       R"({"id":"c","title":"t","status":"closed","members":[],"opened_by":null,)" + times + "}", user_opened},
      {"without members", outcome<orbrand_ipc::Case>, R"({"id":"c","title":"t","status":"open",)" + times + "}",
       "error: missing field `members`"},
      {"status in capitals", outcome<orbrand_ipc::Case>, R"({"status":"Closed"})",
       "error: unknown variant `Closed`, expected one of `open`, `closed`"},
      {"status as the number 1", outcome<orbrand_ipc::Case>, R"({"status":1})",
       "error: invalid type: integer `1`, expected string or map"},
      {"status as the number 2", outcome<orbrand_ipc::Case>, R"({"status":2})",
       "error: invalid type: integer `2`, expected string or map"},
      {"status as a one-member object", outcome<orbrand_ipc::Case>,
       R"({"id":"c","title":"t","status":{"closed":{}},"members":[],)" + times + "}", user_opened},
      {"status object with a value", outcome<orbrand_ipc::Case>, R"({"status":{"closed":true}})",
       "error: invalid type: boolean `true`, expected unit"},
      {"entries negative", outcome<orbrand_ipc::Case>, R"({"entries":-1})", "error: invalid value: integer `-1`, expected u32"},
      {"array form without the count", outcome<orbrand_ipc::Case>,
       R"(["c","t","closed",[],null,"2025-03-01T08:00:00Z","2025-03-02T08:00:00.5Z"])", user_opened},
      {"array form, opened_by cannot be left out before a later member", outcome<orbrand_ipc::Case>,
       R"(["c","t","closed",[],"2025-03-01T08:00:00Z","2025-03-02T08:00:00.5Z"])",
       "error: invalid length 6, expected struct Case with at least 7 elements"},
      {"array form, values stand by position", outcome<orbrand_ipc::Case>,
       R"(["c","t","closed",[],"2025-03-01T08:00:00Z","2025-03-02T08:00:00.5Z",null])",
       "error: invalid type: unit value, expected an RFC 3339 formatted date and time string"},
      {"array form too long", outcome<orbrand_ipc::Case>,
       R"(["c","t","closed",[],null,"2025-03-01T08:00:00Z","2025-03-02T08:00:00.5Z",0,1])",
       "error: invalid length 9, expected fewer elements in array"},
      {"a case is an object", outcome<orbrand_ipc::Case>, "true", "error: invalid type: boolean `true`, expected struct Case"},
  });
}

TEST(CaseRecords, Entries) {
  const std::string written =
      R"({"id":-5,"bot":null,"kind":"fact","key":null,"text":"IBAN NO93 8601 1117 947","outside":false,"created_at":"2025-03-01T08:00:00Z"})";
  // A missing `outside` reads as false in an object. In an array it cannot be left out, because
  // created_at stands after it, so all seven values are required there. The first row also turns
  // 09:00 at +01:00 into 08:00 UTC.
  check({
      {"outside missing reads false; bot and key null", outcome<CaseEntry>,
       R"({"id":-5,"kind":"fact","text":"IBAN NO93 8601 1117 947","created_at":"2025-03-01T09:00:00+01:00"})", written},
      {"outside true", outcome<CaseEntry>,
       R"({"id":1,"bot":"b","kind":"note","key":"k","text":"x","outside":true,"created_at":"2025-03-01T08:00:00Z"})",
       R"({"id":1,"bot":"b","kind":"note","key":"k","text":"x","outside":true,"created_at":"2025-03-01T08:00:00Z"})"},
      {"kind in capitals", outcome<CaseEntry>, R"({"kind":"Note"})",
       "error: unknown variant `Note`, expected one of `note`, `fact`, `document`, `status`"},
      {"id beyond i64", outcome<CaseEntry>, R"({"id":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"id with a fraction", outcome<CaseEntry>, R"({"id":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {"array form needs created_at after outside", outcome<CaseEntry>, R"([1,null,"note",null,"x",false])",
       "error: invalid length 6, expected struct CaseEntry with 7 elements"},
      {"array form, every member", outcome<CaseEntry>,
       R"([-5,null,"fact",null,"IBAN NO93 8601 1117 947",false,"2025-03-01T08:00:00Z"])", written},
  });
}

// No member of this record has a default when reading. The test takes the written text apart and
// drops each member in turn, so no list of names has to be kept by hand.
TEST(SummaryRecord, EveryMemberRequired) {
  Summary summary;
  // Seconds since 1970. This and the next value lie 2678400 seconds apart, which is 31 days of
  // 86400, and so give the first of March and the first of April.
  summary.from = *base::Instant::from_unix(1740787200);
  summary.to = *base::Instant::from_unix(1743465600);
  // Two distinct nonzero numbers show that values land under their own names; the counts left
  // alone must be written as 0, not omitted.
  summary.cost_usd = 1.5;
  summary.mails_read = 12;
  const std::string text = base::json::write(summary);
  EXPECT_EQ(text,
            R"({"from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z","runs":0,"cost_usd":1.5,"mails_read":12,)"
            R"("files_read":0,"files_done":0,"drafts":0,"documents":0,"archived":0,"sent":0,"proposals_decided":0,)"
            R"("approved_unchanged":0,"approved_edited":0,"rejected":0,"warned":0,"warned_rejected":0,)"
            R"("cases_opened":0,"cases_closed":0})");
  EXPECT_EQ(outcome<Summary>(text), text);
  // substr(1) drops the opening brace so that an unknown member can go in front. Its value is an
  // array, so the reader has to skip a nested value and not just a single token.
  EXPECT_EQ(outcome<Summary>(R"({"extra":[1,2],)" + text.substr(1)), text);

  // Leave out each member in turn.
  std::vector<std::pair<std::string, std::string>> members;
  // Walks over the text between the outer braces, taking one member off the front each time. This
  // is enough for a flat record whose strings contain no escaped quotes; a nested list or object
  // would be cut at its first comma.
  for (std::string_view rest = std::string_view(text).substr(1, text.size() - 2); !rest.empty();) {
    const auto colon = rest.find(':');
    // Times contain colons, so only the first colon ends the name. For a quoted value the search
    // for the comma starts at the closing quote, otherwise at the colon. The last member has no
    // comma and gives npos, which substr() takes as the rest of the text.
    const auto comma = rest.find(',', rest[colon + 1] == '"' ? rest.find('"', colon + 2) : colon);
    // The name without its quotes, then the whole member. For "runs":0 the colon is at 6, so four
    // characters from position 1 give runs.
    members.emplace_back(std::string(rest.substr(1, colon - 2)), std::string(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // Guards the splitting itself: with a wrong count the loop below would test fewer members than
  // it seems to. A member added to the record changes this number.
  ASSERT_EQ(members.size(), 19u);
  for (std::size_t left_out = 0; left_out < members.size(); ++left_out) {
    SCOPED_TRACE(members[left_out].first);
    std::string without = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i == left_out) continue;
      // The text is longer than 1 once a member follows the brace, so the comma is right even when
      // the first member is the one left out.
      if (without.size() > 1) without += ',';
      without += members[i].second;
    }
    without += '}';
    // Exactly one member is missing, so the error must name that one. The text is printed on
    // failure to show what was read.
    EXPECT_EQ(outcome<Summary>(without), "error: missing field `" + members[left_out].first + "`") << without;
  }
}

// head and counts are fixed, and each row puts its own runs and cost between them, so one number
// varies against an otherwise complete record.
TEST(SummaryRecord, Numbers) {
  const std::string head = R"({"from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z",)";
  const std::string counts = R"("mails_read":0,"files_read":0,"files_done":0,"drafts":0,"documents":0,"archived":0,"sent":0,)"
                             R"("proposals_decided":0,"approved_unchanged":0,"approved_edited":0,"rejected":0,"warned":0,)"
                             R"("warned_rejected":0,"cases_opened":0,"cases_closed":0})";
  // A whole number is accepted for the cost and written back as 3.0, but the reverse does not
  // hold: a count refuses 2.5 as the wrong type and -1 as out of range. Numbers inside quotes are
  // not converted.
  check({
      {"a whole-number cost reads as a double", outcome<Summary>, head + R"("runs":4,"cost_usd":3,)" + counts,
       head + R"("runs":4,"cost_usd":3.0,)" + counts},
      {"runs with a fraction", outcome<Summary>, head + R"("runs":2.5,"cost_usd":3,)" + counts,
       "error: invalid type: floating point `2.5`, expected u32"},
      {"runs negative", outcome<Summary>, head + R"("runs":-1,"cost_usd":3,)" + counts,
       "error: invalid value: integer `-1`, expected u32"},
      {"cost as text", outcome<Summary>, head + R"("runs":1,"cost_usd":"3",)" + counts,
       "error: invalid type: string \"3\", expected f64"},
  });
}

// Only `line` may be left out, and it is then written as null. The refused word "Working" doubles
// as a check of the list of states and their order, since the message names them all.
TEST(AwayRecord, Reading) {
  check({
      {"without line", outcome<AwayEntry>, R"({"bot":"b","state":"needs_you","runs":2,"cost_usd":0.25,"pending":1})",
       R"({"bot":"b","state":"needs_you","line":null,"runs":2,"cost_usd":0.25,"pending":1})"},
      {"every state", outcome<AwayEntry>, R"({"state":"Working"})",
       "error: unknown variant `Working`, expected one of `needs_you`, `failed`, `working`, `finished`"},
      {"without pending", outcome<AwayEntry>, R"({"bot":"b","state":"failed","runs":2,"cost_usd":0})",
       "error: missing field `pending`"},
  });
}

// The snippet contains the control characters 2 and 3 around matched words, and both must survive
// writing and reading.
TEST(SearchHitRecord, SnippetKeepsItsMarkers) {
  // The literal is split after \x02 because a hex escape takes as many hex digits as follow it:
  // joined to "Acme", the A and c would become part of the number.
  SearchHit hit{"b", "item-1", 42, *base::Instant::from_unix(1741185000), "… the \x02" "invoice\x03 from \x02" "Acme\x03 …"};
  const std::string text = base::json::write(hit);
  EXPECT_EQ(text, R"({"bot":"b","item":"item-1","seq":42,"at":"2025-03-05T14:30:00Z",)"
                  R"("snippet":"… the \u0002invoice\u0003 from \u0002Acme\u0003 …"})");
  auto back = base::json::read<SearchHit>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, hit);
  EXPECT_EQ(outcome<SearchHit>(R"({"bot":"b","item":"i","seq":1,"at":"2025-03-05T14:30:00Z"})"),
            "error: missing field `snippet`");
}

// Builds a case with one entry and one action, checks parts of the text, and leaves the rest to a
// full round trip.
TEST(CaseRecords, Detail) {
  CaseDetail detail;
  // The field has a trailing underscore because `case` is a C++ keyword; in the text the member is
  // called "case".
  detail.case_.id = "c";
  detail.case_.title = "Roof repair";
  detail.case_.created_at = *base::Instant::from_unix(1740816000);
  detail.case_.updated_at = detail.case_.created_at;
  detail.entries.push_back(CaseEntry{7, "b1", CaseEntryKind::Document, std::nullopt, "/Users/x/Orbrand/Offer.pdf", true,
                                     detail.case_.created_at});
  Action action;
  action.id = "a";
  action.bot = "b1";
  action.tool = "gmail_send";
  action.klass = orbrand_policy::ActionClass::Send;
  action.proposal.title = "Send the offer";
  action.created_at = detail.case_.created_at;
  // Gives the action a value for its optional case member, so that member takes part in the round
  // trip too.
  action.case_id = "c";
  detail.actions.push_back(action);
  const std::string text = base::json::write(detail);
  // Only the beginning is pinned, up to opened_by, and the text is printed on failure. This keeps
  // the test from depending on each member of the nested records.
  EXPECT_TRUE(text.starts_with(R"({"case":{"id":"c","title":"Roof repair","status":"open","members":[],"opened_by":null,)"))
      << text;
  // The leading comma shows that entries follows another member, and the fragment fixes the order
  // id, bot, kind, key inside an entry.
  EXPECT_NE(text.find(R"(,"entries":[{"id":7,"bot":"b1","kind":"document","key":null,)"), std::string::npos) << text;
  auto back = base::json::read<CaseDetail>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Covers what the two text checks do not, the action among them.
  EXPECT_EQ(*back, detail);

  const std::string the_case = base::json::write(detail.case_);
  // Actions may be missing, in an object or at the end of an array, and are then written as [];
  // entries may not. An error inside the nested case is passed up as it is, naming the first
  // missing member without saying where it was nested.
  check({
      {"without actions", outcome<CaseDetail>, R"({"case":)" + the_case + R"(,"entries":[]})",
       R"({"case":)" + the_case + R"(,"entries":[],"actions":[]})"},
      {"without entries", outcome<CaseDetail>, R"({"case":)" + the_case + R"(,"actions":[]})",
       "error: missing field `entries`"},
      {"array form without actions", outcome<CaseDetail>, "[" + the_case + ",[]]",
       R"({"case":)" + the_case + R"(,"entries":[],"actions":[]})"},
      {"a broken case inside", outcome<CaseDetail>, R"({"case":{"id":"c"},"entries":[]})",
       "error: missing field `title`"},
  });
}

// Optional members left out of these records are written back as null, in the fixed order of the
// record whatever the order of the input. `was` is free text and keeps a word such as "withdrawn",
// whereas class must be one of six exact words. A condition may give its kind as position 0, which
// reads as new_mail; the status of a case refuses numbers.
TEST(SuggestionRecords, Reading) {
  check({
      {"a draft rule has no domain", outcome<RuleSuggestion>, R"({"key":"draft","class":"draft","approved":12})",
       R"({"key":"draft","class":"draft","domain":null,"approved":12})"},
      {"a send rule names its domain", outcome<RuleSuggestion>,
       R"({"approved":3,"domain":"example.no","class":"send","key":"send:example.no"})",
       R"({"key":"send:example.no","class":"send","domain":"example.no","approved":3})"},
      {"class in capitals", outcome<RuleSuggestion>, R"({"key":"draft","class":"Draft","approved":1})",
       "error: unknown variant `Draft`, expected one of `read`, `draft`, `internal`, `send`, `finance`, `destructive`"},
      {"without approved", outcome<RuleSuggestion>, R"({"key":"draft","class":"draft"})",
       "error: missing field `approved`"},
      {"was keeps any text", outcome<PreviewItem>,
       R"({"title":"Send to Kari","at":"2025-03-01T08:00:00Z","first_recipient":true,"was":"withdrawn"})",
       R"({"title":"Send to Kari","at":"2025-03-01T08:00:00Z","first_recipient":true,"was":"withdrawn"})"},
      {"was left out", outcome<PreviewItem>, R"({"title":"t","at":"2025-03-01T08:00:00Z","first_recipient":false})",
       R"({"title":"t","at":"2025-03-01T08:00:00Z","first_recipient":false,"was":null})"},
      {"first_recipient required", outcome<PreviewItem>, R"({"title":"t","at":"2025-03-01T08:00:00Z"})",
       "error: missing field `first_recipient`"},
      {"a preview", outcome<RulePreview>,
       R"({"days":30,"calls":2,"unasked":[{"title":"t","at":"2025-03-01T08:00:00Z","first_recipient":false}],"asked":1})",
       R"({"days":30,"calls":2,"unasked":[{"title":"t","at":"2025-03-01T08:00:00Z","first_recipient":false,"was":null}],"asked":1})"},
      {"a preview without unasked", outcome<RulePreview>, R"({"days":30,"calls":2,"asked":1})",
       "error: missing field `unasked`"},
      {"a suggestion without a routine", outcome<Suggestion>,
       R"({"bot":{"name":"Invoices","role":"","instructions":"","agent":null,"model":null},"routine":null})",
       R"({"bot":{"name":"Invoices","role":"","instructions":"","agent":null,"model":null},"routine":null})"},
      {"routine left out", outcome<Suggestion>,
       R"({"bot":{"name":"Invoices","role":"","instructions":"","agent":null,"model":null}})",
       R"({"bot":{"name":"Invoices","role":"","instructions":"","agent":null,"model":null},"routine":null})"},
      {"a suggested routine with new mail", outcome<Suggestion>,
       R"({"bot":{"name":"I","role":"","instructions":"","agent":null,"model":null},"routine":{"name":"Morning",)"
       R"("prompt":"Sort","schedule":{"kind":"weekdays","time":"07:00","tz":"Europe/Oslo"},"condition":{"kind":"new_mail"}}})",
       R"({"bot":{"name":"I","role":"","instructions":"","agent":null,"model":null},"routine":{"name":"Morning",)"
       R"("prompt":"Sort","schedule":{"kind":"weekdays","time":"07:00","tz":"Europe/Oslo"},"condition":{"kind":"new_mail"}}})"},
      {"a suggested routine's condition may give its kind as a position", outcome<SuggestedRoutine>,
       R"({"name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":0}})",
       R"({"name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_mail"}})"},
      {"condition left out", outcome<SuggestedRoutine>,
       R"({"name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5}})",
       R"({"name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":null})"},
      {"a suggested routine without schedule", outcome<SuggestedRoutine>, R"({"name":"n","prompt":"p"})",
       "error: missing field `schedule`"},
  });
}

// Errors from text carry where the reader stopped.
TEST(CaseRecords, TextErrorsHavePositions) {
  // Reads directly from text, unlike outcome(), so the reader knows where it is. The line break
  // inside the input makes the line number differ from 1.
  auto read = base::json::read<orbrand_ipc::Case>("{\n  \"status\": \"Closed\"\n}");
  ASSERT_FALSE(read.ok());
  // Columns count from 1. On the second line the word Closed with its quotes covers columns 13 to
  // 20, so the position is that of the closing quote, where the whole word has been read and can
  // be refused.
  EXPECT_EQ(read.error().to_string(), "unknown variant `Closed`, expected one of `open`, `closed` at line 2 column 20");
}

}  // namespace
