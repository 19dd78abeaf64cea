// Written forms, reader defaults, array and object forms, copies and the small conversions of
// the shared records.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_repair.hpp"
#include "records_fixtures.hpp"

namespace {

using namespace orbrand_ipc;
using namespace records_test;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;

// One written form: what the writer made, what it must make, and whether that text reads back
// as the same value.
struct Exact {
  // Handed to SCOPED_TRACE in the loop, so a failing row is identified by this text rather than by
  // its place in the array.
  std::string_view name;
  std::string written;
  // A view, not a copy. The rows are all built before the loop reads them, so the text must
  // outlive the call to exact(); string literals do, a temporary std::string would not.
  std::string_view want;
  std::string read_back;  // "" when it read back equal
};

// Builds one row by running both directions independently: the value is written, and the wanted
// text, not the text just written, is read. A writer that drifts therefore shows in `written`
// alone, while a reader that drifts shows in `read_back`.
template <class T>
Exact exact(std::string_view name, const T& value, std::string_view want) {
  // T cannot be deduced from the text, so it is named here; it is the type of the value passed in,
  // which is why variant rows wrap their alternative in Trigger{...} or BrowserCommand{...}.
  auto back = base::json::read<T>(want);
  // The error branch comes first because `*back` may only be dereferenced once ok() holds. A
  // failed read keeps its message, and a successful one is compared with T's own ==.
  std::string read_back = !back.ok() ? back.error().to_string() : *back == value ? "" : "a different value";
  return {name, base::json::write(value), want, std::move(read_back)};
}

// Pins the exact bytes, so member order, which absent members become null and which vanish, and
// the form of numbers are all part of the contract. Changing any of them in a writer means
// changing the row here.
TEST(Records, WrittenFormsAreExactAndReadBackEqual) {
  BotPatch rehearsal_only;
  rehearsal_only.rehearsal = true;
  // Copied from the previous patch, so the two rows differ in one thing only: the second text
  // gains "mail_alias":null between rehearsal and confidential.
  BotPatch rehearsal_clearing_alias = rehearsal_only;
  // The field has two levels of absence. Left alone, the member is missing from the text; with the
  // outer level set and the inner one empty, it is written as null. Assigning std::nullopt here
  // would empty the outer level and so ask for no change.
  rehearsal_clearing_alias.mail_alias.emplace();  // set to none: clear it
  BotPatch setting_clearables;
  // The inner optional is spelled out so that it is plain which level is being set: outer present,
  // inner holding a value, which writes the value itself.
  setting_clearables.model = std::optional<std::string>("grok-4");
  // 2^64 - 1, the largest value the type holds. It must come out digit for digit; a detour through
  // double would round it up to 18446744073709551616.
  setting_clearables.run_token_budget = std::optional<std::uint64_t>(18446744073709551615u);
  // A whole number in a double field is written with a fraction, 3 as 3.0, so the text still shows
  // which fields are floating point.
  setting_clearables.daily_budget_usd = std::optional<double>(3);
  // An empty list is a value here, written as [], and differs from an unset field, which the other
  // patches write as null.
  setting_clearables.browser_domains = std::vector<std::string>{};
  setting_clearables.agent = AgentKind::Grok;

  // Both times are optional and an unset one is left out instead of written as null, so this gives
  // a single member and a default WaitingTimes gives {}.
  WaitingTimes expire_only;
  expire_only.expire_hours = 72;

  // Shows the two treatments of emptiness side by side: the unset subject is written as null,
  // while the empty attachments and flags do not appear at all.
  Proposal plain_proposal;
  plain_proposal.title = "Post a comment";
  plain_proposal.body = "Looks good";

  NewBot new_bot{"Kari", "Books meetings", "", std::nullopt, std::nullopt};

  // Left at its defaults, found is false and the texts are empty, yet each member is still
  // written, with null for vat and founded.
  OrgStatus unknown_org;
  // Positional order is open, url, title, user_in_control, recording, refused. The refused list
  // appears in the text only when it has an entry, so the default BrowserState row has no such
  // member.
  BrowserState one_refused{true, "https://example.no/", "Example", false, true, {"ads.example.com"}};

  // In the action rows, result and the later times stay as null when unset, but decided_via,
  // decided_by, case and reject_reason are left out. The payload keeps b before a, so members are
  // not sorted. One literal uses the delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain R"(...)" early. Doubles show a fraction even when
  // whole: 10 becomes 10.0 and -120 becomes -120.0.
  const Exact cases[] = {
      exact("rehearsal-only patch", rehearsal_only,
            R"({"name":null,"role":null,"instructions":null,"policy":null,"browser_domains":null,"agent":null,)"
            R"("delegates":null,"rehearsal":true,"confidential":null,"redact_ids":null})"),
      exact("rehearsal patch clearing the alias", rehearsal_clearing_alias,
            R"({"name":null,"role":null,"instructions":null,"policy":null,"browser_domains":null,"agent":null,)"
            R"("delegates":null,"rehearsal":true,"mail_alias":null,"confidential":null,"redact_ids":null})"),
      exact("patch setting the clearable fields", setting_clearables,
            R"({"name":null,"role":null,"instructions":null,"model":"grok-4","policy":null,)"
            R"("run_token_budget":18446744073709551615,"daily_budget_usd":3.0,"browser_domains":[],"agent":"grok",)"
            R"("delegates":null,"rehearsal":null,"confidential":null,"redact_ids":null})"),
      exact("empty vendra status", VendraStatus{},
            R"({"server":null,"workspace":null,"connected":false,"error":null,"tasks":0})"),
      exact("waiting times, expiry only", expire_only, R"({"expire_hours":72})"),
      exact("waiting times, neither", WaitingTimes{}, "{}"),
      exact("pending action in no case", pending_action(),
            R"({"id":"0190a5c3-0000-7000-8000-000000000001","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
            R"("run":"0190a5c3-0000-7000-8000-0000000000aa","tool":"gmail_send","class":"send",)"
            R"("payload":{"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2},)"
            R"("proposal":{"title":"Send mail to Kari","recipients":["Kari Nordmann <kari@example.no>"],)"
            R"("subject":"Hei","body":"Takk!"},"status":"pending","result":null,"created_at":"2025-03-01T10:00:00Z",)"
            R"("decided_at":null,"executed_at":null,"execute_at":null})"),
      exact("action decided in vendra, rejected, in a case", decided_action(),
            R"({"id":"0190a5c3-0000-7000-8000-000000000001","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
            R"("run":"0190a5c3-0000-7000-8000-0000000000aa","tool":"gmail_send","class":"send",)"
            R"("payload":{"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2},)"
            R"("proposal":{"title":"Send mail to Kari","recipients":["Kari Nordmann <kari@example.no>"],)"
            R"x("subject":"Hei","body":"Takk!","attachments":["faktura.pdf (12 KB)"],)x"
            R"("flags":[{"kind":"first_recipient","value":"kari@example.no","detail":""},)"
            R"({"kind":"account_changed","value":"1234.56.78903","detail":"example.no","previous":"9876.54.32109"}]},)"
            R"("status":"rejected","result":"taken back","created_at":"2025-03-01T10:00:00Z",)"
            R"("decided_at":"2025-03-01T10:05:00Z","executed_at":"2025-03-01T10:06:00Z",)"
            R"("execute_at":"2025-03-01T10:07:00Z","decided_via":"vendra","decided_by":"Ola",)"
            R"("case":"0190a5c3-0000-7000-8000-0000000000cc","reject_reason":"wrong_recipient"})"),
      exact("proposal with only title, recipients, subject, body", plain_proposal,
            R"({"title":"Post a comment","recipients":[],"subject":null,"body":"Looks good"})"),
      exact("routine trigger", Trigger{trigger::Routine{"Morning mail", "Answer it"}},
            R"({"kind":"routine","name":"Morning mail","prompt":"Answer it"})"),
      exact("vendra trigger whose task is gone", Trigger{trigger::Vendra{}}, R"({"kind":"vendra","task":null})"),
      exact("message trigger", Trigger{trigger::Message{}}, R"({"kind":"message"})"),
      exact("task trigger", Trigger{trigger::Task{"Kari", "Find the invoice"}},
            R"({"kind":"task","from":"Kari","task":"Find the invoice"})"),
      exact("action outside any run", Trigger{trigger::Other{""}}, R"({"kind":"other","trigger":""})"),
      exact("quiet bot", quiet_bot(),
            R"({"id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","name":"Post","role":"Answers mail",)"
            R"("instructions":"Never pay anything.","agent":"claude","model":null,"color":3,"status":"idle",)"
            R"("last_line":null,"pending":0,"last_activity_at":null,"created_at":"2025-03-01T08:15:30Z",)"
            R"("policy":{"rules":[]},"run_token_budget":null,"daily_budget_usd":null,"spent_today_usd":0.0,)"
            R"("browser_domains":[],"delegates":false,"rehearsal":false,"mail_alias":null,"confidential":[],)"
            R"("redact_ids":true})"),
      exact("busy bot, run_started_at last", busy_bot(),
            R"({"id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","name":"Post","role":"Answers mail",)"
            R"("instructions":"Never pay anything.","agent":"claude","model":"anthropic/claude-sonnet","color":3,)"
            R"("status":"running","last_line":"Sent the invoice to Kari.","pending":2,)"
            R"("last_activity_at":"2025-03-02T09:00:00.120Z","created_at":"2025-03-01T08:15:30Z",)"
            R"("policy":{"rules":[{"class":"send","decision":"propose"},)"
            R"({"class":"send","recipient_domain":"*.example.no","decision":"allow"}]},)"
            R"("run_token_budget":1000000,"daily_budget_usd":2.5,"spent_today_usd":0.75,)"
            R"("browser_domains":["example.no","finn.no"],"delegates":true,"rehearsal":true,)"
            R"("mail_alias":"post@example.no","confidential":["lawyer.no","salary"],"redact_ids":false,)"
            R"("run_started_at":"2025-03-02T09:00:01.000001Z"})"),
      exact("new bot naming no agent or model", new_bot,
            R"({"name":"Kari","role":"Books meetings","instructions":"","agent":null,"model":null})"),
      exact("agent info", AgentInfo{AgentKind::Tavik, true, false, "Not signed in"},
            R"({"kind":"tavik","installed":true,"logged_in":false,"detail":"Not signed in"})"),
      exact("agent stats", AgentStats{"claude", "", 4, 3, 2, 0.125, 5, 3, 1, 1},
            R"({"agent":"claude","model":"","runs":4,"completed":3,"untouched":2,"cost_usd":0.125,)"
            R"("proposals":5,"approved_unchanged":3,"approved_edited":1,"rejected":1})"),
      exact("model choice, provider first", ModelChoice{"anthropic", "claude-opus"},
            R"({"provider":"anthropic","id":"claude-opus"})"),
      exact("explanation", full_explanation(),
            R"({"action":"0190a5c3-0000-7000-8000-000000000001",)"
            R"("trigger":{"kind":"routine","name":"Morning mail","prompt":"Answer what came in overnight"},)"
            R"("asked":["Answer Kari"],"steps":[{"at":"2025-03-01T09:59:00Z","tool":"gmail_read","class":"read",)"
            R"("decision":"allow","detail":"read 3 mails","ok":true},{"at":"2025-03-01T10:00:00Z",)"
            R"("tool":"gmail_send","class":null,"decision":null,"detail":"","ok":false}],)"
            R"("said":["I drafted an answer."],"decision":"propose","reason":{"kind":"domain_rule",)"
            R"("domain":"*.example.no"},"decided_then":"allow","audit_intact":true})"),
      exact("explanation with nothing to show", Explanation{"a1", Trigger{trigger::Other{""}}, {}, {}, {},
                                                            Decision::Allow, orbrand_policy::reason::Default{},
                                                            std::nullopt, false},
            R"({"action":"a1","trigger":{"kind":"other","trigger":""},"asked":[],"steps":[],"said":[],)"
            R"("decision":"allow","reason":{"kind":"default"},"decided_then":null,"audit_intact":false})"),
      exact("browser state, nothing refused", BrowserState{}, R"({"open":false,"url":"","title":"","user_in_control":false,"recording":false})"),
      exact("browser state, one refused host", one_refused,
            R"({"open":true,"url":"https://example.no/","title":"Example","user_in_control":false,)"
            R"("recording":true,"refused":["ads.example.com"]})"),
      exact("watch command", BrowserCommand{browser_command::Watch{true}}, R"({"do":"watch","on":true})"),
      exact("mouse command", BrowserCommand{browser_command::Mouse{"mouseWheel", 10, 20.5, "none", 0, 0, -120}},
            R"({"do":"mouse","kind":"mouseWheel","x":10.0,"y":20.5,"button":"none","clicks":0,"dx":0.0,"dy":-120.0})"),
      exact("named key", BrowserCommand{browser_command::Key{"Enter", std::nullopt, 8}},
            R"({"do":"key","key":"Enter","text":null,"modifiers":8})"),
      exact("back command", BrowserCommand{browser_command::Back{}}, R"({"do":"back"})"),
      exact("connection", Connection{"b1", "gmail", "kari@example.no", at("2025-03-01T10:00:00.5Z")},
            R"({"bot":"b1","connector":"gmail","account":"kari@example.no","connected_at":"2025-03-01T10:00:00.500Z"})"),
      exact("phone", PhoneInfo{"p1", "Kari's phone", at("2025-03-01T10:00:00Z")},
            R"({"id":"p1","name":"Kari's phone","paired_at":"2025-03-01T10:00:00Z"})"),
      exact("memory", Memory{"m1", "b1", "Kari prefers mornings", "bot", true, at("2025-03-01T10:00:00Z")},
            R"({"id":"m1","bot":"b1","text":"Kari prefers mornings","written_by":"bot","after_outside_text":true,)"
            R"("updated_at":"2025-03-01T10:00:00Z"})"),
      exact("skill with empty texts", Skill{"s1", "b1", "Pay", "Open\nPay", "", "", "", at("2025-03-01T10:00:00Z")},
            R"({"id":"s1","bot":"b1","name":"Pay","steps":"Open\nPay","check":"","boundary":"","on_failure":"",)"
            R"("updated_at":"2025-03-01T10:00:00Z"})"),
      exact("organisation unknown to the register", unknown_org,
            R"({"found":false,"name":"","deleted":false,"bankrupt":false,"winding_up":false,"vat":null,"founded":null})"),
  };
  // The array is complete by now, with every write and read already done, and EXPECT does not stop
  // the loop, so one run reports each row that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.want);
    // Compared with "" rather than tested as a flag, so a failure prints the reader's message or
    // the note that the value differed.
    EXPECT_EQ(c.read_back, "");
  }
}

// What a reader makes of a text: "" when it read as the wanted value.
struct Reads {
  std::string_view name;
  // Carries the reader's error, or the written form of the wrong value, so a failure can be
  // understood without a debugger.
  std::string outcome;
};

// The type to read is deduced from `want`, so the third argument picks the reader: a bare
// AgentKind::Grok reads an enumeration, Trigger{...} reads the whole variant.
template <class T>
Reads reads(std::string_view name, std::string_view text, const T& want) {
  auto got = base::json::read<T>(text);
  // Returns before `*got` is touched, since there is no value to dereference after a failed read.
  if (!got.ok()) return {name, got.error().to_string()};
  // An unequal value is written back out, which shows what the reader filled in or dropped.
  return {name, *got == want ? "" : "read as " + base::json::write(*got)};
}

// Same check as reads(), but from a JSON value instead of directly from text. The rows that give
// an enumeration's position as a number, such as "kind":6 or "do":5, go through here.
template <class T>
Reads reads_value(std::string_view name, std::string_view text, const T& want) {
  auto got = base::json::read_value<T>(json(text));
  if (!got.ok()) return {name, got.error().to_string()};
  return {name, *got == want ? "" : "read as " + base::json::write(*got)};
}

// Covers what the reader accepts beyond what the writer makes: members left out, members in
// another order, unknown members, arrays by position, and enumerations given as one-member
// objects.
TEST(Records, ReadersFillDefaultsAndTakeOtherForms) {
  // The other members keep what quiet_bot() holds, so the row proves those are also the reader's
  // defaults. One is not the usual zero value: redact_ids must come out true when the text leaves
  // it out.
  Bot eight_fields = quiet_bot();
  eight_fields.role = "";
  eight_fields.instructions = "";

  // For the clearable fields, a null in the text must set the outer optional and leave the inner
  // one empty. For name, null means the same as leaving the member out, so that row expects an
  // untouched BotPatch.
  BotPatch clears_model;
  clears_model.model.emplace();
  BotPatch no_browser;
  // This field has one level only, so emplace() makes an empty list, the value that [] must read
  // as, and not an unset field.
  no_browser.browser_domains.emplace();
  BotPatch no_token_limit;
  no_token_limit.run_token_budget.emplace();

  // Starts from the pending action and removes what the text leaves out. It also serves the row
  // with the extra "colour" member, which therefore proves that unknown members change nothing.
  Action sparse = pending_action();
  sparse.run.reset();
  sparse.payload = base::json::Value();  // JSON null
  // Run and payload stay as in pending_action(), so that row has to supply both in its text.
  // Status and reason arrive as {"rejected":{}} and {"wrong_recipient":null}, the two spellings of
  // a variant without data.
  Action rejected = pending_action();
  rejected.status = ActionStatus::Rejected;
  rejected.reject_reason = RejectReason::WrongRecipient;

  Proposal title_only;
  title_only.title = "t";

  // An object left open: it ends in a comma, and each row adds payload and status, and run where
  // wanted, before action_rest. It is a std::string so that + can join it to literals.
  const std::string action_head =
      R"({"id":"0190a5c3-0000-7000-8000-000000000001","bot":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
      R"("tool":"gmail_send","class":"send",)";
  // Holds no closing brace, so a row must append "}" after it. Its place at the end also puts the
  // proposal after the status, unlike the writer's order.
  const std::string action_rest =
      R"("proposal":{"title":"Send mail to Kari","recipients":["Kari Nordmann <kari@example.no>"],)"
      R"("subject":"Hei","body":"Takk!"},"created_at":"2025-03-01T10:00:00Z")";
  // Values stand in the writer's order, id first and created_at twelfth, so null is needed to hold
  // the place of an unset model or last line. Everything from policy onward is left off and takes
  // its default.
  const std::string quiet_bot_array =
      R"(["0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","Post","Answers mail","Never pay anything.","claude",null,3,)"
      R"("idle",null,0,null,"2025-03-01T08:15:30Z"])";
  // The proposal is itself given as an array of title, recipients, subject and body, so positions
  // work at both levels. The twelve values end at executed_at; execute_at, the thirteenth, is left
  // off and reads as unset.
  const std::string pending_action_array =
      R"(["0190a5c3-0000-7000-8000-000000000001","0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d",)"
      R"("0190a5c3-0000-7000-8000-0000000000aa","gmail_send","send",)"
      R"({"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2},)"
      R"(["Send mail to Kari",["Kari Nordmann <kari@example.no>"],"Hei","Takk!"],"pending",null,)"
      R"("2025-03-01T10:00:00Z",null,null])";

  // For the variants the tag may stand anywhere in the object, comes first in an array, and
  // decides which other members matter: a message trigger ignores "prompt":3 even though the type
  // is wrong for a prompt. The six-value mouse array stops after clicks, so dx and dy read as 0.
  // The step at 10:00 with offset +01:00 equals 09:00 UTC, since times compare as instants.
  const Reads cases[] = {
      reads("bot with only the eight required fields",
            R"({"created_at":"2025-03-01T08:15:30Z","status":"idle","color":3,"agent":"claude","instructions":"",)"
            R"("role":"","name":"Post","id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d"})",
            eight_fields),
      reads("bot as an array of its first twelve values", quiet_bot_array, quiet_bot()),
      reads("new bot as an array of five values", R"(["Kari","Books meetings","",null,null])",
            NewBot{"Kari", "Books meetings", "", std::nullopt, std::nullopt}),
      reads("new bot without agent and model", R"({"name":"Kari","role":"Books meetings","instructions":""})",
            NewBot{"Kari", "Books meetings", "", std::nullopt, std::nullopt}),
      reads("patch {} changes nothing", "{}", BotPatch{}),
      reads("patch null model clears it", R"({"model":null})", clears_model),
      reads("patch null name leaves it", R"({"name":null})", BotPatch{}),
      reads("patch [] sites takes the browser away", R"({"browser_domains":[]})", no_browser),
      reads("patch null token budget removes the limit", R"({"run_token_budget":null})", no_token_limit),
      reads("action without run, result and later times; payload null",
            action_head + R"("payload":null,"status":"pending",)" + action_rest + "}", sparse),
      reads("action with an unknown extra member",
            action_head + R"("payload":null,"status":"pending","colour":"red",)" + action_rest + "}", sparse),
      reads("reject reason as a one-member object with null",
            action_head + R"("run":"0190a5c3-0000-7000-8000-0000000000aa","payload":)" +
                R"({"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2},"status":{"rejected":{}},)" +
                R"("reject_reason":{"wrong_recipient":null},)" + action_rest + "}",
            rejected),
      reads("action as an array of its first twelve values", pending_action_array, pending_action()),
      reads("proposal with only a title", R"({"title":"t"})", title_only),
      reads("proposal as an array of one value", R"(["t"])", title_only),
      reads("flag without detail and previous", R"({"value":"kari@example.no","kind":"first_recipient"})",
            Flag{FlagKind::FirstRecipient, "kari@example.no", "", std::nullopt}),
      reads("flag as an array of two values", R"(["lookalike","kari@examp1e.no"])",
            Flag{FlagKind::Lookalike, "kari@examp1e.no", "", std::nullopt}),
      reads("vendra trigger without task", R"({"kind":"vendra"})", Trigger{trigger::Vendra{}}),
      reads("message trigger with extra members", R"({"name":"x","kind":"message","prompt":3})",
            Trigger{trigger::Message{}}),
      reads("trigger with the kind last", R"({"name":"n","prompt":"p","kind":"routine"})",
            Trigger{trigger::Routine{"n", "p"}}),
      reads("trigger as an array", R"(["task_reply","Kari"])", Trigger{trigger::TaskReply{"Kari"}}),
      reads_value("trigger kind as its number from a parsed value", R"({"kind":6,"thread":"t9"})",
                  Trigger{trigger::Workspace{"t9"}}),
      reads("step without class and decision",
            R"({"at":"2025-03-01T10:00:00Z","tool":"gmail_send","detail":"","ok":false})",
            ExplainStep{at("2025-03-01T10:00:00Z"), "gmail_send", std::nullopt, std::nullopt, "", false}),
      reads("step as an array of six values", R"(["2025-03-01T10:00:00+01:00","t","draft","allow_logged","d",true])",
            ExplainStep{at("2025-03-01T09:00:00Z"), "t", ActionClass::Draft, Decision::AllowLogged, "d", true}),
      reads("browser state without recording and refused",
            R"({"open":true,"url":"","title":"","user_in_control":true})",
            BrowserState{true, "", "", true, false, {}}),
      reads("watch off", R"({"do":"watch","on":false})", BrowserCommand{browser_command::Watch{false}}),
      reads("control with only user", R"({"do":"control","user":true})",
            BrowserCommand{browser_command::Control{true, false}}),
      reads("mouse with kind, x and y only", R"({"do":"mouse","kind":"mouseMoved","x":10,"y":20})",
            BrowserCommand{browser_command::Mouse{"mouseMoved", 10.0, 20.0, "", 0, 0, 0}}),
      reads("key with only key", R"({"do":"key","key":"Enter"})",
            BrowserCommand{browser_command::Key{"Enter", std::nullopt, 0}}),
      reads("key with null text", R"({"do":"key","key":"Enter","text":null})",
            BrowserCommand{browser_command::Key{"Enter", std::nullopt, 0}}),
      reads("back with a url", R"({"do":"back","url":"https://example.no/"})",
            BrowserCommand{browser_command::Back{}}),
      reads("do after the other members", R"({"url":"https://example.no/","do":"open"})",
            BrowserCommand{browser_command::Open{"https://example.no/"}}),
      reads("command as an array, defaults left off", R"(["mouse","mousePressed",1.5,2,"left",1])",
            BrowserCommand{browser_command::Mouse{"mousePressed", 1.5, 2, "left", 1, 0, 0}}),
      reads_value("do as the number 5 from a parsed value", R"({"do":5})", BrowserCommand{browser_command::Back{}}),
      reads("vendra status with connected and tasks only", R"({"connected":true,"tasks":0})",
            VendraStatus{std::nullopt, std::nullopt, true, std::nullopt, 0}),
      reads("waiting times {}", "{}", WaitingTimes{}),
      reads("skill without check, boundary, on_failure",
            R"({"id":"s1","bot":"b1","name":"Pay","steps":"Open","updated_at":"2025-03-01T10:00:00Z"})",
            Skill{"s1", "b1", "Pay", "Open", "", "", "", at("2025-03-01T10:00:00Z")}),
      reads("organisation with found only", R"({"found":true})",
            OrgStatus{true, "", false, false, false, std::nullopt, std::nullopt}),
      reads("organisation as an array of one value", "[true]",
            OrgStatus{true, "", false, false, false, std::nullopt, std::nullopt}),
      reads("agent kind as a one-member object with {}", R"({"grok":{}})", AgentKind::Grok),
      reads("bot status as a one-member object with null", R"({"interrupted":null})", BotStatus::Interrupted),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome, "");
  }
}

// Sends each time through a whole Connection, reading and then writing it, so what is pinned is
// the behaviour of a time inside a record.
TEST(Records, TimesReadAnyOffsetAndWriteUtcWithTheFewestFractionDigits) {
  struct Case {
    std::string_view given;
    std::string_view written;
  };
  // The written fraction has none, three, six or nine digits, whichever is the shortest that loses
  // nothing: .12 becomes .120, .000001 stays, .000 disappears. Offsets are folded into UTC, so
  // 10:00 at -00:30 becomes 10:30 and 11:00 at +01:00 becomes 10:00.
  const Case cases[] = {
      {"2025-03-01T11:00:00+01:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.120Z", "2025-03-01T10:00:00.120Z"},
      {"2025-03-01T10:00:00.12Z", "2025-03-01T10:00:00.120Z"},
      {"2025-03-01T10:00:00.000001Z", "2025-03-01T10:00:00.000001Z"},
      {"2025-03-01T10:00:00.000000001-00:30", "2025-03-01T10:30:00.000000001Z"},
      {"2025-03-01T10:00:00.000Z", "2025-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // connected_at is the last member, so the text can be closed right after the given time. The
    // view is turned into a std::string because + does not join a std::string_view to a string
    // here.
    const std::string text = R"({"bot":"b","connector":"c","account":"a","connected_at":")" + std::string(c.given) + "\"}";
    auto read = base::json::read<Connection>(text);
    // ASSERT, because the next line dereferences the result. It leaves the whole test, so rows
    // after a failed read are not tried.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(base::json::write(*read),
              R"({"bot":"b","connector":"c","account":"a","connected_at":")" + std::string(c.written) + "\"}");
  }
}

// A proposal can become text directly or go through a Value first. Both routes must agree, or the
// same record would look different depending on how it was sent.
TEST(Records, ProposalAsValueHasTheSameMembersOrderAndOmissions) {
  // This fixture has both attachments and flags. Resetting the subject and clearing one list puts
  // the three cases into one value: a null that is kept, an empty list that is dropped, and a
  // filled list that is written.
  Proposal p = decided_action().proposal;
  p.subject.reset();
  p.attachments.clear();
  const base::json::Value value = base::json::to_value(p);
  // Stops here if the value is of another kind, since the member loop and the lookup by name below
  // assume an object.
  ASSERT_TRUE(value.is_object());
  std::string keys;
  // Joins the names in the order the value stores them, each followed by a comma. One comparison
  // then checks presence, absence and order together, which is why the wanted text also ends in a
  // comma.
  for (const auto& member : base::json::raw(value).items()) keys += member.key() + ",";
  EXPECT_EQ(keys, "title,recipients,subject,body,flags,");
  // The key list shows that subject is there; this shows that it is null and not an empty string.
  EXPECT_TRUE(base::json::raw(value)["subject"].is_null());
  // Byte for byte the same text by both routes, which also rules out a value type that sorts its
  // members.
  EXPECT_EQ(value.dump(), base::json::write(p));
  auto back = base::json::read_value<Proposal>(value);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, p);
}

// Each part edits a copy through a nested container, optional or JSON tree, then checks the
// original. Storage shared between the two would let the edit show through.
TEST(Records, CopiesAreDeep) {
  const Bot bot = busy_bot();
  Bot copy = bot;
  // The second rule is the one with a recipient domain in the fixture, so this changes a string
  // two containers down.
  copy.policy.rules[1].recipient_domain = "other.no";
  copy.browser_domains.push_back("x.no");
  // Changes the string inside the optional in place; assigning a new optional would not show
  // whether the two share their contents.
  copy.model->append("-mini");
  // Compared with a freshly built fixture, not with `copy`, so a change that reached both values
  // would still be caught.
  EXPECT_EQ(bot, busy_bot());
  // Guards the check before it: if the edits had no effect, or == ignored these fields, the
  // originals would match for the wrong reason.
  EXPECT_NE(copy, bot);

  const Action action = decided_action();
  Action action_copy = action;
  // raw() gives access to the underlying JSON tree, so this grows an array inside the payload
  // itself, the place where a shallow copy would be shared.
  base::json::raw(action_copy.payload)["to"].push_back("ola@example.no");
  action_copy.proposal.flags[0].detail = "changed";
  EXPECT_EQ(action, decided_action());
  // States the payload's text outright, so this part does not depend on how == compares JSON
  // values.
  EXPECT_EQ(base::json::write(action.payload), R"({"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2})");

  const VendraStatus status{"https://vendra.example", "Team", true, std::nullopt, 4};
  VendraStatus status_copy = status;
  // assign() rewrites the existing string, so the original's server would change as well if the
  // copy only referred to it.
  status_copy.server->assign("elsewhere");
  EXPECT_EQ(*status.server, "https://vendra.example");
}

// Checks three things for the enumerations: the enumerator's position matches its word, the word
// converts back to the same enumerator, and anything other than the exact word is refused.
TEST(Records, WireValuesConvertOnTheirOwnAndDisplayNamesAreForPeople) {
  struct Case {
    std::string_view wire;
    std::string_view display;
  };
  // Row order is enumerator order, because the index is cast to the enumeration. An enumerator
  // inserted in the middle needs its row at the same place, and one added at the end is not
  // covered until a row is added, as the loop runs to the table's size.
  const Case statuses[] = {{"pending", "Pending"},     {"scheduled", "Scheduled"}, {"simulated", "Simulated"},
                           {"executing", "Executing"}, {"done", "Done"},           {"failed", "Failed"},
                           {"rejected", "Rejected"},   {"uncertain", "Uncertain"}, {"expired", "Expired"}};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    const auto status = static_cast<ActionStatus>(i);
    EXPECT_EQ(wire_name(status), statuses[i].wire);
    EXPECT_EQ(display_name(status), statuses[i].display);
    // Going back from the word as well means that two enumerators sharing one word could not both
    // pass.
    EXPECT_EQ(action_status_from_wire(statuses[i].wire).value(), status);
  }
  // Words can recur between enumerations at other positions: failed is 3 here and 5 among the
  // action statuses, so a number has meaning only together with its type.
  const Case bot_statuses[] = {{"idle", "Idle"},
                               {"running", "Running"},
                               {"waiting", "Waiting"},
                               {"failed", "Failed"},
                               {"interrupted", "Interrupted"}};
  for (std::size_t i = 0; i < std::size(bot_statuses); ++i) {
    const auto status = static_cast<BotStatus>(i);
    EXPECT_EQ(wire_name(status), bot_statuses[i].wire);
    EXPECT_EQ(display_name(status), bot_statuses[i].display);
    EXPECT_EQ(bot_status_from_wire(bot_statuses[i].wire).value(), status);
  }
  // Tested by wire word and position only; this loop makes no claim about display names.
  const std::string_view agents[] = {"tavik", "claude", "grok"};
  for (std::size_t i = 0; i < std::size(agents); ++i) {
    EXPECT_EQ(wire_name(static_cast<AgentKind>(i)), agents[i]);
    EXPECT_EQ(agent_kind_from_wire(agents[i]).value(), static_cast<AgentKind>(i));
  }
  const std::string_view vias[] = {"app", "chat", "phone", "terminal", "rule", "unanswered", "vendra"};
  for (std::size_t i = 0; i < std::size(vias); ++i) {
    EXPECT_EQ(wire_name(static_cast<DecidedVia>(i)), vias[i]);
    EXPECT_EQ(decided_via_from_wire(vias[i]).value(), static_cast<DecidedVia>(i));
  }
  const std::string_view reasons[] = {"not_to_answer", "wrong_recipient", "handled_by_me"};
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(wire_name(static_cast<RejectReason>(i)), reasons[i]);
    EXPECT_EQ(reject_reason_from_wire(reasons[i]).value(), static_cast<RejectReason>(i));
  }
  // Nine kinds, from outside at 0 to invoice at 8. The same order returns in the refusal message
  // further down, so reordering the enumeration touches both places.
  const std::string_view kinds[] = {"outside",      "first_recipient", "lookalike",   "account_changed", "bad_check_digit",
                                    "confidential", "organisation",    "national_id", "invoice"};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(wire_name(static_cast<FlagKind>(i)), kinds[i]);
    EXPECT_EQ(flag_kind_from_wire(kinds[i]).value(), static_cast<FlagKind>(i));
  }

  // Display names and other spellings are not wire values; the message is the reader's.
  struct Refused {
    // Owned, because to_string() is called on a temporary error while the row is built; `want` can
    // be a view since it points at a literal.
    std::string got;
    std::string_view want;
  };
  // Matching is exact: a capital, a hyphen for an underscore, or an empty word is refused. The
  // message quotes the input as given, so an empty word leaves two backticks with nothing between
  // them, and lists the accepted words in enumerator order. No line or column follows, as these
  // conversions take a bare word and not JSON text.
  const Refused refused[] = {
      {action_status_from_wire("Done").error().to_string(),
       "unknown variant `Done`, expected one of `pending`, `scheduled`, `simulated`, `executing`, `done`, "
       "`failed`, `rejected`, `uncertain`, `expired`"},
      {bot_status_from_wire("Idle").error().to_string(),
       "unknown variant `Idle`, expected one of `idle`, `running`, `waiting`, `failed`, `interrupted`"},
      {agent_kind_from_wire("codex").error().to_string(),
       "unknown variant `codex`, expected one of `tavik`, `claude`, `grok`"},
      {reject_reason_from_wire("wrong-recipient").error().to_string(),
       "unknown variant `wrong-recipient`, expected one of `not_to_answer`, `wrong_recipient`, `handled_by_me`"},
      {decided_via_from_wire("").error().to_string(),
       "unknown variant ``, expected one of `app`, `chat`, `phone`, `terminal`, `rule`, `unanswered`, `vendra`"},
      {flag_kind_from_wire("Outside").error().to_string(),
       "unknown variant `Outside`, expected one of `outside`, `first_recipient`, `lookalike`, `account_changed`, "
       "`bad_check_digit`, `confidential`, `organisation`, `national_id`, `invoice`"},
  };
  for (const auto& r : refused) EXPECT_EQ(r.got, r.want);
}

// Some flag kinds have a fixed set of words for their detail, others carry free text. This pins
// which is which, and what an unknown word turns into.
TEST(Records, FlagDetailOutsideTheKindsWordsReadsAsItsFallback) {
  struct Case {
    FlagKind kind;
    std::string_view detail;
    std::string_view word;
  };
  // Unknown details fall back to account for a bad check digit, unknown for an organisation and
  // unusual for an invoice. Matching is case-sensitive, so "KID" becomes account while "kid"
  // stays. Outside and confidential flags pass their detail through unchanged, even when it is
  // empty.
  const Case cases[] = {
      {FlagKind::BadCheckDigit, "kid", "kid"},
      {FlagKind::BadCheckDigit, "iban", "iban"},
      {FlagKind::BadCheckDigit, "KID", "account"},
      {FlagKind::BadCheckDigit, "", "account"},
      {FlagKind::Organisation, "winding_up", "winding_up"},
      {FlagKind::Organisation, "not_vat", "not_vat"},
      {FlagKind::Organisation, "gone", "unknown"},
      {FlagKind::Invoice, "amount_changed", "amount_changed"},
      {FlagKind::Invoice, "triple", "unusual"},
      {FlagKind::Outside, "the mail from Kari", "the mail from Kari"},
      {FlagKind::Confidential, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // The temporary Flag lives until the comparison has finished, so this holds even if the
    // returned word refers to the flag's own detail.
    EXPECT_EQ(detail_word(Flag{c.kind, "v", std::string(c.detail), std::nullopt}), c.word);
  }
}

// Breaks text in several places of a record, each in a different way, and demands that the
// writer's substitution and repair_text() come to the same result.
TEST(Records, OutsideTextWithInvalidUtf8IsRepairedWhereItEntersAndWritesValidJson) {
  Action action = decided_action();
  // C3 announces a second byte, but 28 is an ordinary "(". Only the C3 may be replaced, and the
  // parenthesis must survive.
  action.proposal.body = "Hei \xC3\x28 der";             // a broken two-byte sequence
  // FF occurs nowhere in valid UTF-8, so it counts as one bad byte on its own.
  action.proposal.recipients[0] = "Kari \xFF <kari@example.no>";
  // The length 4 counts bytes: o, k, E2 and 82. The last two begin a three-byte character that
  // never ends, and together they become a single replacement character.
  action.result = std::string("ok\xE2\x82", 4);           // cut off mid-character
  // Surrogates may not be encoded in UTF-8, so A0 cannot follow ED. Unlike the cut-off character
  // above, no part of this forms a valid beginning, and the three bytes become three replacement
  // characters.
  action.proposal.flags[1].previous = "\xED\xA0\x80";     // an encoded surrogate
  base::json::raw(action.payload)["body"] = "Takk\xF0\x9F";
  // A member name can be broken too. No line checks this one by itself; it is covered by the
  // comparison of the whole action with `back`.
  base::json::raw(action.payload)["n\xC0\xAF"] = 1;

  // The writer alone already makes valid JSON that reads back.
  const std::string written = base::json::write(action);
  // Read before the repair and kept, so the repaired action can later be compared with what a
  // receiver would have got from the unrepaired one.
  auto back = base::json::read<Action>(written);
  ASSERT_TRUE(back.ok()) << back.error().to_string();

  // Changes the action in place and has to reach its strings, optionals, lists, nested flags and
  // the JSON payload; the lines below sample each of these.
  base::json::repair_text(action);
  EXPECT_EQ(action.proposal.body, "Hei \uFFFD( der");
  EXPECT_EQ(action.proposal.recipients[0], "Kari \uFFFD <kari@example.no>");
  EXPECT_EQ(*action.result, "ok\uFFFD");
  EXPECT_EQ(*action.proposal.flags[1].previous, "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(base::json::raw(action.payload)["body"], "Takk\uFFFD");
  EXPECT_EQ(*back, action);  // what is held is what the text reads back as
  // Writing again gives the same bytes as before the repair, so repairing early does not alter
  // what is sent.
  EXPECT_EQ(base::json::write(action), written);

  Explanation e = full_explanation();
  // The repair has to find the active alternative of the variant. 80 is a continuation byte with
  // nothing before it, giving one replacement; C1 can never start a character, so C1 BF gives two.
  e.trigger = trigger::Task{"Kari\x80", "find \xC1\xBF"};
  e.said = {"\xFE"};
  base::json::repair_text(e);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // and the comma inside Task{...} would otherwise split the macro's argument.
  EXPECT_EQ(e.trigger, (Trigger{trigger::Task{"Kari\uFFFD", "find \uFFFD\uFFFD"}}));
  EXPECT_EQ(e.said[0], "\uFFFD");
}

}  // namespace
