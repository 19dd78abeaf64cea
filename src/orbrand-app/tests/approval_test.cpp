// The approval queue and card without a window: the queue's order and headers, the card's status
// lines, warnings, body lines and controls by state, the subject and editable-field rules, the
// later choices against Python's zoneinfo, and the buttons' requests as the daemon would read them
// (the edited payload compared with Python's json).

#include "orbrand_app/approval.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include <string>
#include <vector>

#include "orbrand_app/view.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace approval = orbrand::view::approval;
using approval::Controls;
using approval::Tone;
using app_testing::Window;
using orbrand_i18n::Lang;
using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_policy::ActionClass;

base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }
base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// Gives a mail proposal of the class Send that belongs to no case unless one is named. The status
// is left at its default, so tests that depend on another state set it themselves.
Action make(std::string id, std::string created, std::optional<std::string> case_id = std::nullopt) {
  Action action;
  action.id = std::move(id);
  action.bot = "a";
  action.tool = "gmail_send";
  action.klass = ActionClass::Send;
  action.created_at = at(created);
  action.case_id = std::move(case_id);
  action.proposal.title = "Send";
  return action;
}

// A row without an action is a case header, written as "[X 2]" for two proposals in case X.
// Headers and proposals can then be compared as one list, order included.
std::vector<std::string> ids(const std::vector<approval::QueueRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    out.push_back(row.action ? row.action->id : fmt::format("[{} {}]", row.case_id, row.count));
  return out;
}

TEST(ApprovalQueue, CasesStayTogetherOldestFirst) {
  struct Case {
    const char* name;
    std::vector<Action> waiting;  // oldest first
    std::vector<std::string> want;
  };
  // In the first case D is younger than C but comes before it, because B has already opened case X
  // and D joins B there. C, which belongs to no case, waits until that group is finished. Two
  // interleaved cases are ordered by their oldest proposals, and within a case the order by age is
  // kept. "x" and "X" are two cases, each with its own header.
  const Case cases[] = {
      {"a case is drawn where its oldest proposal stands",
       {make("A", "2025-03-01T08:00:00Z"), make("B", "2025-03-01T09:00:00Z", "X"),
        make("C", "2025-03-01T10:00:00Z"), make("D", "2025-03-01T11:00:00Z", "X")},
       {"A", "[X 2]", "B", "D", "C"}},
      {"two cases interleaved",
       {make("A", "2025-03-01T08:00:00Z", "Y"), make("B", "2025-03-01T09:00:00Z", "X"),
        make("C", "2025-03-01T10:00:00Z", "Y"), make("D", "2025-03-01T11:00:00Z", "X")},
       {"[Y 2]", "A", "C", "[X 2]", "B", "D"}},
      {"no cases keeps the order", {make("A", "2025-03-01T08:00:00Z"), make("B", "2025-03-01T09:00:00Z")},
       {"A", "B"}},
      {"case ids compare exactly", {make("A", "2025-03-01T08:00:00Z", "x"), make("B", "2025-03-01T09:00:00Z", "X")},
       {"[x 1]", "A", "[X 1]", "B"}},
      {"nothing waiting", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue is given pointers, not copies. They point into the case table, which stays
    // unchanged while the rows are built and compared.
    std::vector<const Action*> waiting;
    for (const auto& action : c.waiting) waiting.push_back(&action);
    EXPECT_EQ(ids(approval::queue_rows(waiting)), c.want);
  }
}

TEST(ApprovalQueue, CaseHeaderTexts) {
  // The markup in the title comes through as plain characters, neither interpreted nor escaped.
  // When the flag is false, as on the next line, a general wording takes the place of the title.
  EXPECT_EQ(approval::case_header("Tax <b>2024</b>", true, 2, Lang::En), "In the case «Tax <b>2024</b>»: 2 waiting");
  EXPECT_EQ(approval::case_header("", false, 1, Lang::En), "In the case «a case»: 1 waiting");
}

TEST(ApprovalCard, StatusLines) {
  // Oslo is one hour ahead of UTC at this time of year, so 21:30:05 UTC is expected as 22:30:05.
  const auto oslo = *base::TimeZone::named("Europe/Oslo");
  const base::Instant now = at("2025-03-01T08:00:00Z");  // a Saturday
  struct Case {
    const char* name;
    ActionStatus status;
    std::optional<orbrand_ipc::RejectReason> reason;
    std::optional<std::string> execute_at;
    std::string want;
    Tone tone;
  };
  using R = orbrand_ipc::RejectReason;
  // A reason replaces the text but not the tone, which still follows the status: a done action
  // with a reason stays in the success tone. A scheduled action ignores the reason. Whether it
  // goes today is decided by the UTC day: 23:30 UTC on the same day gives the time alone, while
  // 00:10 UTC on the next day gives weekday, date and time without seconds.
  const Case cases[] = {
      {"pending", ActionStatus::Pending, {}, {}, "Waiting for you", Tone::Warning},
      {"simulated", ActionStatus::Simulated, {}, {}, "Rehearsal – not done", Tone::Muted},
      {"executing", ActionStatus::Executing, {}, {}, "In progress…", Tone::Muted},
      {"done", ActionStatus::Done, {}, {}, "Done", Tone::Success},
      {"failed", ActionStatus::Failed, {}, {}, "Failed", Tone::Danger},
      {"rejected", ActionStatus::Rejected, {}, {}, "Rejected", Tone::Muted},
      {"uncertain", ActionStatus::Uncertain, {}, {}, "Uncertain – check", Tone::Danger},
      {"expired", ActionStatus::Expired, {}, {}, "Set aside, unanswered", Tone::Muted},
      {"rejected with a reason", ActionStatus::Rejected, R::WrongRecipient, {}, "Rejected: Wrong recipient",
       Tone::Muted},
      {"pending with a reason keeps its colour", ActionStatus::Pending, R::HandledByMe, {}, "Rejected: I'll handle it",
       Tone::Warning},
      {"done with a reason", ActionStatus::Done, R::NotToAnswer, {}, "Rejected: Not one to answer", Tone::Success},
      {"scheduled today", ActionStatus::Scheduled, {}, "2025-03-01T21:30:05Z", "Goes at 22:30:05", Tone::Primary},
      // Past midnight in Oslo but still today in UTC: the time alone.
      {"scheduled today in UTC, tomorrow locally", ActionStatus::Scheduled, {}, "2025-03-01T23:30:00Z",
       "Goes at 00:30:00", Tone::Primary},
      {"scheduled on a later UTC day", ActionStatus::Scheduled, {}, "2025-03-03T07:00:00Z", "Goes at Mon 03.03. 08:00",
       Tone::Primary},
      {"scheduled ignores a reason", ActionStatus::Scheduled, R::WrongRecipient, "2025-03-02T00:10:00Z",
       "Goes at Sun 02.03. 01:10", Tone::Primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Action action = make("p", "2025-03-01T07:00:00Z");
    action.status = c.status;
    action.reject_reason = c.reason;
    // The time is filled in just for the scheduled cases. The other statuses are tested without
    // one.
    if (c.execute_at) action.execute_at = at(*c.execute_at);
    const auto line = approval::status_line(&action, oslo, now, Lang::En);
    EXPECT_EQ(line.text, c.want);
    EXPECT_EQ(line.tone, c.tone);
  }
  // A card can be drawn for a proposal whose action is not at hand. It then reads like a pending
  // one.
  const auto unknown = approval::status_line(nullptr, oslo, now, Lang::En);
  EXPECT_EQ(unknown.text, "Waiting for you");
  EXPECT_EQ(unknown.tone, Tone::Warning);
}

TEST(ApprovalCard, FlagTexts) {
  using K = orbrand_ipc::FlagKind;
  struct Case {
    orbrand_ipc::Flag flag;
    std::string want;
  };
  // The three strings of a flag change meaning with its kind. The second can be a source, the
  // address that is resembled, or a keyword that picks the wording. Keywords are compared with
  // case and unknown ones fall back: "KID" gets the account text, "gone?" gets the text for an
  // organisation not in the register, and an empty invoice keyword gets the one for an unusual
  // amount. A missing third string leaves a gap in the sentence, as in "gave  before" with its two
  // spaces. A confidential flag without a recipient says that the recipients cannot be seen.
  const Case cases[] = {
      {{K::Outside, "4000 kr", "the mail from bank.no", {}}, "«4000 kr» comes from the mail from bank.no, not from you"},
      {{K::FirstRecipient, "ola@x.no", "", {}}, "Nothing has been sent to ola@x.no before"},
      {{K::Lookalike, "ola@examp1e.no", "ola@example.no", {}}, "ola@examp1e.no looks like ola@example.no, which you use"},
      {{K::AccountChanged, "1234.56.78903", "x.no", "9876.54.32109"},
       "The account number 1234.56.78903 is new from x.no, whose mail gave 9876.54.32109 before"},
      {{K::AccountChanged, "1234.56.78903", "x.no", {}},
       "The account number 1234.56.78903 is new from x.no, whose mail gave  before"},
      {{K::BadCheckDigit, "123", "kid", {}}, "The KID 123 does not add up (neither MOD10 nor MOD11)"},
      {{K::BadCheckDigit, "NO93", "iban", {}}, "The IBAN NO93 does not add up: its check digits are wrong"},
      {{K::BadCheckDigit, "9", "organisation", {}},
       "The organisation number 9 does not add up: its check digit is wrong"},
      {{K::BadCheckDigit, "12", "account", {}}, "The account number 12 does not add up: its check digit is wrong"},
      {{K::BadCheckDigit, "12", "KID", {}}, "The account number 12 does not add up: its check digit is wrong"},
      {{K::Confidential, "a@b.com", "mail", {}},
       "This bot read confidential mail in the last 24 hours; this goes outside your domain, to a@b.com"},
      {{K::Confidential, "", "files", {}},
       "This bot read confidential files in the last 24 hours; this goes outside your domain, to recipients Orbrand "
       "cannot see"},
      {{K::Organisation, "Acme AS", "new", "2025-02-01"},
       "Acme AS was founded 2025-02-01, less than two months ago: make sure it is who it says before you pay"},
      {{K::Organisation, "Acme AS", "deleted", {}}, "Acme AS is deleted from the Brønnøysund register: the company is dissolved"},
      {{K::Organisation, "Acme AS", "not_vat", {}}, "Acme AS charges VAT here, but is not in the VAT register"},
      {{K::Organisation, "Acme AS", "bankrupt", {}}, "Acme AS is bankrupt, says the Brønnøysund register"},
      {{K::Organisation, "Acme AS", "winding_up", {}}, "Acme AS is being wound up, says the Brønnøysund register"},
      {{K::Organisation, "999", "unknown", {}}, "The organisation number 999 is not in the Brønnøysund register"},
      {{K::Organisation, "999", "gone?", {}}, "The organisation number 999 is not in the Brønnøysund register"},
      {{K::NationalId, "2", "", {}},
       "It holds 2 national ID number(s): the bot wrote them as tokens, and Orbrand put them back here. Check who it "
       "goes to"},
      {{K::Invoice, "77", "amount_changed", "1 200 kr"},
       "Invoice 77 was read before with another amount, 1 200 kr: has it been changed?"},
      {{K::Invoice, "77", "double", "76"},
       "Invoice 77 is for the same amount as invoice 76 from the same sender, read less than two weeks before: is it "
       "billed twice?"},
      {{K::Invoice, "77", "unusual", "300 kr"},
       "Invoice 77 is more than three times what this sender usually invoices (300 kr)"},
      {{K::Invoice, "77", "", {}}, "Invoice 77 is more than three times what this sender usually invoices ()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(approval::flag_text(c.flag, Lang::En), c.want);
  }
}

// Writes one row for each body line: "~" if it is struck through, then the tone's name, a bar and
// the text. The newline at the end is added here and is not part of the line.
std::string body_of(const std::vector<approval::BodyLine>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += fmt::format("{}{}|{}\n", line.struck ? "~" : "", approval::tone_name(line.tone), line.text);
  return out;
}

TEST(ApprovalCard, BodyLines) {
  // Twelve lines are well over the limit of four. The newline goes before each line but the first,
  // so the text has no empty line at its end.
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("{}line {}", i > 1 ? "\n" : "", i);
  // These are the expected outputs in body_of's format: the whole text, and the first four lines
  // to which the cases add the muted ellipsis.
  std::string twelve_shown, four_shown;
  for (int i = 1; i <= 12; ++i) twelve_shown += fmt::format("text|line {}\n", i);
  for (int i = 1; i <= 4; ++i) four_shown += fmt::format("text|line {}\n", i);
  struct Case {
    const char* name;
    std::string tool;
    ActionClass klass;
    std::string payload;
    std::string body;
    std::string want;
  };
  // The whole body shows for a send, for a social post and when the payload has an editable field.
  // Other proposals show four lines and then "…", which is left out when there are exactly four.
  // In "a\r\nb\r" the first carriage return stands before a line feed and goes, but the last one
  // has no line feed after it and stays in the text. An instruction change is coloured by its
  // first character, and its removed lines begin with the minus sign U+2212, so a line starting
  // with an ordinary hyphen is muted like unchanged text.
  const Case cases[] = {
      {"a send shows every line", "gmail_send", ActionClass::Send, "{}", twelve, twelve_shown},
      {"a draft without an editable field shows four and …", "gmail_draft", ActionClass::Draft, "{}", twelve,
       four_shown + "muted|…\n"},
      {"a draft with an editable field shows all", "gmail_draft", ActionClass::Draft, R"({"text":"x"})", twelve,
       twelve_shown},
      {"exactly four lines show no …", "gmail_draft", ActionClass::Draft, "{}", "line 1\nline 2\nline 3\nline 4",
       four_shown},
      {"carriage returns before line feeds go", "gmail_draft", ActionClass::Draft, "{}", "a\r\nb\r", "text|a\ntext|b\r\n"},
      {"an empty body gives no lines", "gmail_send", ActionClass::Send, "{}", "", ""},
      {"a social post shows all", "social_post", ActionClass::Internal, "{}", twelve, twelve_shown},
      {"an instruction change colours by prefix", "instructions_propose", ActionClass::Internal, "{}",
       "+ Answer in Norwegian\n\u2212 Answer in English\nSign as Kari\n- a hyphen is no minus",
       "success|+ Answer in Norwegian\n~danger|\u2212 Answer in English\nmuted|Sign as Kari\nmuted|- a hyphen is no minus\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Action action = make("p", "2025-03-01T07:00:00Z");
    action.tool = c.tool;
    action.klass = c.klass;
    action.payload = json(c.payload);
    action.proposal.body = c.body;
    EXPECT_EQ(body_of(approval::body_lines(action.proposal, &action)), c.want);
  }
  // Without an action only four lines show.
  orbrand_ipc::Proposal proposal;
  // Without an action neither the class nor the payload is known, so the short form is used even
  // for a text that a send would show whole.
  proposal.body = twelve;
  EXPECT_EQ(body_of(approval::body_lines(proposal, nullptr)), four_shown + "muted|…\n");
}

TEST(ApprovalCard, ControlsByState) {
  const base::Instant now = at("2025-03-02T12:00:00Z");
  // The cases marked as editing point the card's context at this form. In the others the pointer
  // is null, which means that no form is open on the card.
  const approval::EditForm form{"p", "", "", ""};
  struct Case {
    const char* name;
    ActionStatus status;
    bool editing;
    bool later_open;
    std::optional<std::string> decided_at;
    bool with_reason;
    Controls want;
  };
  // Flags that are not named keep their defaults. An open form replaces the button row and also
  // hides the later choices, even though later_open is set in that case. A scheduled action offers
  // undo whether or not a form is open. The reasons are offered for a day after a rejection: now
  // is 12:00, so 13:00 the day before is 23 hours ago and still inside, while 11:00 is 25 hours
  // ago and outside. With no decision time, or with a reason already given, they are not offered.
  const Case cases[] = {
      {"pending", ActionStatus::Pending, false, false, {}, false,
       {.why = true, .buttons = true, .later = true, .edit = true}},
      {"pending with later open", ActionStatus::Pending, false, true, {}, false,
       {.why = true, .later_choices = true, .buttons = true, .later = true, .edit = true}},
      {"pending, editing", ActionStatus::Pending, true, true, {}, false,
       {.why = true, .edit_form = true, .subject_input = true}},
      {"scheduled", ActionStatus::Scheduled, false, false, {}, false, {.why = true, .undo = true}},
      {"scheduled while a form is open", ActionStatus::Scheduled, true, false, {}, false, {.why = true, .undo = true}},
      {"rejected 23 h ago without a reason", ActionStatus::Rejected, false, false, "2025-03-01T13:00:00Z", false,
       {.why = true, .reasons = true}},
      {"rejected 25 h ago without a reason", ActionStatus::Rejected, false, false, "2025-03-01T11:00:00Z", false,
       {.why = true}},
      {"rejected 23 h ago with a reason", ActionStatus::Rejected, false, false, "2025-03-01T13:00:00Z", true,
       {.why = true}},
      {"rejected without a decision time", ActionStatus::Rejected, false, false, {}, false, {.why = true}},
      {"done", ActionStatus::Done, false, true, "2025-03-02T11:00:00Z", false, {.why = true}},
      {"expired", ActionStatus::Expired, false, false, {}, false, {.why = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Action action = make("p", "2025-03-01T07:00:00Z");
    // The payload has both a subject that equals the proposal's and a text body, so the edit
    // button and the subject input are possible wherever the state allows them.
    action.payload = json(R"({"to":"a@b.no","subject":"Hi","body":"Hello"})");
    action.proposal.subject = "Hi";
    action.status = c.status;
    if (c.decided_at) action.decided_at = at(*c.decided_at);
    if (c.with_reason) action.reject_reason = orbrand_ipc::RejectReason::NotToAnswer;
    approval::CardContext context;
    context.edit = c.editing ? &form : nullptr;
    context.later_open = c.later_open;
    EXPECT_EQ(approval::controls(&action, context, now), c.want);
  }
  // With no action there is nothing to decide on, so the result is a default Controls, without
  // even the "why" that the states above have.
  EXPECT_EQ(approval::controls(nullptr, {}, now), Controls{});

  // The button row by tool, class and payload.
  Action post = make("p", "2025-03-01T07:00:00Z");
  // An instruction change gets the button for testing it, but neither later nor edit. Its status
  // is the default, which behaves as pending here.
  post.tool = "instructions_propose";
  post.klass = ActionClass::Internal;
  EXPECT_EQ(approval::controls(&post, {}, now), (Controls{.why = true, .buttons = true, .test = true}));
}

TEST(ApprovalCard, SubjectAndEditableFields) {
  struct Case {
    const char* name;
    std::optional<std::string> subject;
    std::string payload;
    std::optional<std::string> subject_field;
    std::optional<std::string> editable_field;
  };
  // The subject's field is first looked for by value: the key among subject, title and name whose
  // text equals the proposal's subject. If none does, a key called subject is taken whatever its
  // type, so both 5 and null are accepted. The editable field must hold a string, so "body":7 is
  // passed over and text is used instead. Where both are strings, body comes before text. A
  // payload that is not an object has neither field.
  const Case cases[] = {
      {"subject and body", "Hi", R"({"subject":"Hi","body":"x"})", "subject", "body"},
      {"subject found under title", "Hi", R"({"subject":"Other","title":"Hi","text":"x"})", "title", "text"},
      {"subject found under name", "Hi", R"({"title":"Hx","name":"Hi","prompt":"x"})", "name", "prompt"},
      {"an unequal subject falls back to a subject field", "Hi", R"({"subject":5,"comment":"x"})", "subject", "comment"},
      {"an unequal subject without a subject field", "Hi", R"({"title":"Ho"})", {}, {}},
      {"no subject but a subject field", {}, R"({"subject":null,"body":7,"text":"x"})", "subject", "text"},
      {"no subject, no field", {}, R"({"title":"x","body":["x"]})", {}, {}},
      {"body wins over text", {}, R"({"text":"a","body":"b"})", {}, "body"},
      {"an array payload", "Hi", R"(["subject","body"])", {}, {}},
      {"a string payload", "Hi", R"("Hi")", {}, {}},
      {"a null payload", "Hi", "null", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orbrand_ipc::Proposal proposal;
    proposal.subject = c.subject;
    const auto payload = json(c.payload);
    EXPECT_EQ(approval::subject_field(proposal, payload), c.subject_field);
    EXPECT_EQ(approval::editable_field(payload), c.editable_field);
  }
}

// The instants of Python's zoneinfo for the local wall-clock times, one per line as Unix seconds,
// or "none" for a time the zone skips (a fold-0 time that does not survive the round trip).
std::vector<std::string> zoneinfo_instants(const std::string& zone, const std::vector<std::string>& locals) {
  // Setting tzinfo leaves fold at 0, so a repeated hour means its first occurrence. A time in a
  // gap comes back from UTC as a different wall-clock time, and that is how a skipped time is
  // recognised. The tzinfo is removed before comparing, so that the clock readings are compared
  // and not the instants.
  std::string program =
      "import sys, datetime, zoneinfo\n"
      "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
      "for text in sys.argv[2:]:\n"
      "    t = datetime.datetime.fromisoformat(text).replace(tzinfo=z)\n"
      "    back = t.astimezone(datetime.timezone.utc).astimezone(z)\n"
      "    print(int(t.timestamp()) if back.replace(tzinfo=None) == t.replace(tzinfo=None) else 'none')\n";
  // With -c, sys.argv[0] is "-c" itself, so the zone arrives as argv[1] and the local times from
  // argv[2] on.
  std::vector<std::string> argv{"/usr/bin/python3", "-c", program, zone};
  argv.insert(argv.end(), locals.begin(), locals.end());
  const auto run = testing_support::run(argv);
  // An ASSERT cannot be used in a function that returns a value. If the script fails, the caller
  // notices that there are too few lines before it reads any by index.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ApprovalCard, LaterChoices) {
  // The expected instants are worked out by this interpreter, so the need for it is stated before
  // any case runs.
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    const char* name;
    std::string zone;
    std::string now;  // UTC
    std::vector<std::string> keys;
    std::vector<std::string> locals;  // the local times zoneinfo turns into the choices' instants
  };
  // The first choice is one hour of elapsed time from now, with the seconds kept: 23:59:59 gives
  // 00:59:59. The others are 08:00 on the local clock, tomorrow and on the next Monday after
  // today. On a Sunday the last two fall on the same instant and both stay in the list. In New
  // York the clocks change overnight, so tomorrow's 08:00 is 12:00 UTC, where the day before it
  // would have been 13:00.
  const Case cases[] = {
      {"Sunday 23:30 in Oslo", "Europe/Oslo", "2025-03-02T22:30:00Z",
       {"app.approval.later_hour", "app.approval.later_tomorrow", "app.approval.later_monday"},
       {"2025-03-03T00:30:00", "2025-03-03T08:00:00", "2025-03-03T08:00:00"}},
      {"on a Monday the Monday choice is a week ahead", "Europe/Oslo", "2025-03-03T06:00:00Z",
       {"app.approval.later_hour", "app.approval.later_tomorrow", "app.approval.later_monday"},
       {"2025-03-03T08:00:00", "2025-03-04T08:00:00", "2025-03-10T08:00:00"}},
      {"across the spring change in New York", "America/New_York", "2025-03-08T15:00:00Z",
       {"app.approval.later_hour", "app.approval.later_tomorrow", "app.approval.later_monday"},
       {"2025-03-08T11:00:00", "2025-03-09T08:00:00", "2025-03-10T08:00:00"}},
      // 30 December 2011 did not exist in Apia: tomorrow's 08:00 is left out and the rest close up.
      {"a skipped 08:00 in Apia", "Pacific/Apia", "2011-12-30T09:30:00Z",
       {"app.approval.later_hour", "app.approval.later_monday"}, {"2011-12-31T00:30:00", "2012-01-02T08:00:00"}},
      {"UTC", "UTC", "2025-03-05T23:59:59Z",
       {"app.approval.later_hour", "app.approval.later_tomorrow", "app.approval.later_monday"},
       {"2025-03-06T00:59:59", "2025-03-06T08:00:00", "2025-03-10T08:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = base::TimeZone::named(c.zone);
    // The zone is dereferenced on the next line, so the case has to stop here if the name is not
    // known.
    ASSERT_TRUE(zone);
    const auto choices = approval::later_choices(at(c.now), *zone);
    const auto want = zoneinfo_instants(c.zone, c.locals);
    // Both sizes are asserted before the loop, which uses one index for the choices, the keys and
    // the instants.
    ASSERT_EQ(choices.size(), c.keys.size());
    ASSERT_EQ(want.size(), c.keys.size());
    for (std::size_t i = 0; i < choices.size(); ++i) {
      EXPECT_EQ(choices[i].key, c.keys[i]);
      // The instants are compared as text because the helper may answer "none". A choice at a time
      // that the zone skips could then not pass.
      EXPECT_EQ(std::to_string(choices[i].at.unix_seconds()), want[i]) << c.locals[i];
    }
  }
  // The skipped day itself, as zoneinfo sees it.
  EXPECT_EQ(zoneinfo_instants("Pacific/Apia", {"2011-12-30T08:00:00"}), std::vector<std::string>{"none"});
}

// A proposal line for the fake dispatch.
std::string proposal(std::string_view id, std::string_view payload, std::string_view subject = "null",
                     std::string_view body = "", std::string_view status = "pending",
                     std::string_view created = "2025-03-01T10:00:00Z") {
  // The payload and the subject are inserted as raw JSON, so a caller writes quotes around a
  // subject and the default null is a real null. The body is plain text and is quoted here.
  // Doubled braces are how fmt writes a single one.
  return fmt::format(
      R"({{"id":"{}","bot":"a","run":null,"tool":"gmail_send","class":"send","payload":{},)"
      R"("proposal":{{"title":"Send","recipients":[],"subject":{},"body":{},"attachments":[],"flags":[]}},)"
      R"("status":"{}","result":null,"created_at":"{}","decided_at":null,"executed_at":null,"execute_at":null}})",
      id, payload, subject, app_testing::quoted(body), status, created);
}

// Python's dict keeps the order of the keys, and the compact separators leave no spaces, so the
// result can be compared byte for byte with a sent request. Without ensure_ascii=False, letters
// outside ASCII would come out as escapes.
std::string python_dump(std::string_view literal) {
  const auto run = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import sys, json\nprint(json.dumps(json.loads(sys.argv[1]), ensure_ascii=False, separators=(',', ':')))",
       std::string(literal)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Removes the newline that print adds. If there is no output, find_last_not_of gives npos and
  // adding 1 wraps to 0, so the result is empty and substr stays in range.
  return run.out.substr(0, run.out.find_last_not_of('\n') + 1);
}

TEST(ApprovalActions, EditedPayloadKeepsOrderAndText) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    const char* name;
    std::string payload;
    std::string subject;   // the proposal's subject, as JSON
    std::string body;      // the proposal's body
    std::string seed_subject, seed_body;
    std::string typed_subject, typed_body;
    std::string want;  // a Python literal of the expected payload, in order
  };
  // The seeds are what the form holds when it opens, and the typed texts are what replaces them.
  // Without an editable field the form starts from the proposal's shown body, and the new text is
  // added as "body" after the existing keys. Without a subject field the form's subject starts
  // empty and what is typed there is dropped, as with "ignored". Spaces and newlines at the end of
  // the typed text are kept. An array has no field to write to, so it is sent as it came.
  const Case cases[] = {
      {"subject and body replaced in place", R"({"to":"a@b.no","subject":"Hi","body":"Hello","cc":[1,{"x":null}]})",
       R"("Hi")", "Hello", "Hi", "Hello", "Hi there  ", "Hello\n\n",
       R"({"to":"a@b.no","subject":"Hi there  ","body":"Hello\n\n","cc":[1,{"x":null}]})"},
      {"subject under title", R"({"title":"Invoice","text":"Pay","n":1.5})", R"("Invoice")", "Pay", "Invoice", "Pay",
       "Invoice 2", "Pay now", R"({"title":"Invoice 2","text":"Pay now","n":1.5})"},
      {"no editable field: body added at the end", R"({"subject":"Hi","to":"x"})", R"("Hi")", "Shown body", "Hi",
       "Shown body", "Hi", "New body", R"({"subject":"Hi","to":"x","body":"New body"})"},
      {"a subject field that is no string is replaced", R"({"subject":3,"body":"b"})", "null", "b", "", "b", "S",
       "b", R"({"subject":"S","body":"b"})"},
      {"no subject field: the subject input is not sent", R"({"message":"m","comment":"c"})", "null", "c", "", "c",
       "ignored", "c2", R"({"message":"m","comment":"c2"})"},
      {"a payload that is not an object goes unchanged", R"(["a",1])", R"("Hi")", "Body", "", "Body", "x", "y",
       R"(["a",1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.take(app_testing::event_line("action", "\"action\":" + proposal("p1", c.payload, c.subject, c.body)));
    // Takes out whatever was sent before the edit, so that the single line expected below can be
    // the approval and nothing else.
    w.sent();
    approval::edit(w.view, "p1");
    // The form is dereferenced on the following lines, so the case stops here if it did not open.
    ASSERT_TRUE(w.view.state().edit);
    EXPECT_EQ(w.view.state().edit->subject, c.seed_subject);
    EXPECT_EQ(w.view.state().edit->body, c.seed_body);
    approval::edit_typed(w.view, c.typed_subject, c.typed_body);
    // Approving both sends the decision and closes the form. The form has to be open and filled
    // first, because the payload is built from what it holds.
    approval::approve_edited(w.view);
    EXPECT_FALSE(w.view.state().edit);
    const auto lines = w.sent();
    ASSERT_EQ(lines.size(), 1u);
    // The whole line is compared as text, so a change in the order of the keys or in how a number
    // is written, such as 1.5, would fail. The id 14 is the first one free in a newly opened
    // window.
    const std::string want = fmt::format(R"({{"id":14,"method":"decide","params":{{"action":"p1","approve":true,)"
                                         R"("payload":{},"via":"app"}}}})",
                                         python_dump(c.want));
    EXPECT_EQ(lines[0], want);
  }
}

TEST(ApprovalActions, EditFormIsOnePerWindow) {
  Window w;
  w.take(app_testing::event_line("action", "\"action\":" + proposal("p1", R"({"body":"one"})")));
  w.take(app_testing::event_line("action", "\"action\":" + proposal("p2", R"({"body":"two"})")));
  approval::edit(w.view, "p1");
  approval::edit_typed(w.view, "", "typed into one");
  // Opening p2 replaces the form of p1 along with what was typed there, without asking and without
  // sending anything.
  approval::edit(w.view, "p2");
  ASSERT_TRUE(w.view.state().edit);
  EXPECT_EQ(w.view.state().edit->id, "p2");
  EXPECT_EQ(w.view.state().edit->body, "two");
  // The window has one form, and a card is given it only when the form belongs to that card's
  // proposal. The other card therefore gets null and shows its ordinary buttons.
  EXPECT_EQ(approval::card(w.view, "p1").edit, nullptr);
  EXPECT_NE(approval::card(w.view, "p2").edit, nullptr);
  // Edit on a proposal the view no longer has does nothing.
  approval::edit(w.view, "gone");
  // An unknown id leaves the form that is already open as it was, so what is typed there is not
  // lost.
  EXPECT_EQ(w.view.state().edit->id, "p2");
  approval::edit(w.view, "p1");
  EXPECT_EQ(w.view.state().edit->body, "one");  // what was typed before is gone
  approval::cancel_edit(w.view);
  EXPECT_FALSE(w.view.state().edit);
  // Opening, typing, switching and cancelling stay in the window. The daemon hears nothing until
  // an approval.
  EXPECT_TRUE(w.sent().empty());
}

TEST(ApprovalActions, ButtonsSendTheirRequests) {
  const base::Instant later_at = at("2025-03-03T07:00:00Z");
  // The press is made on a window that holds two pending proposals, "old" and "new". The lines
  // sent are compared first, and the check then looks at the state that is left.
  struct Case {
    const char* name;
    bool connected;
    std::function<void(Window&)> press;
    std::vector<std::string> want;
    std::function<void(Window&)> check;
  };
  const Case cases[] = {
      {"reject the top", true, [](Window& w) { w.view.decide_first(false); },
       {R"({"id":14,"method":"decide","params":{"action":"old","approve":false,"payload":null,"via":"app"}})"}, nullptr},
      {"approve the top", true, [](Window& w) { w.view.decide_first(true); },
       {R"({"id":14,"method":"decide","params":{"action":"old","approve":true,"payload":null,"via":"app"}})"}, nullptr},
      {"the top while not connected", false, [](Window& w) { w.view.decide_first(true); }, {}, nullptr},
      {"approve a card", true,
       [](Window& w) { approval::decide_via(w.view, "new", true, orbrand_ipc::DecidedVia::App); },
       {R"({"id":14,"method":"decide","params":{"action":"new","approve":true,"payload":null,"via":"app"}})"}, nullptr},
      {"a later choice", true,
       [&](Window& w) {
         // The row has to be open before a choice is made in it. Choosing sends an approval with
         // the field "at", which a plain approval does not have, and closes the row again.
         approval::toggle_later(w.view, "new");
         EXPECT_TRUE(approval::card(w.view, "new").later_open);
         approval::later(w.view, "new", later_at);
       },
       {R"({"id":14,"method":"decide","params":{"action":"new","approve":true,"payload":null,"at":"2025-03-03T07:00:00Z","via":"app"}})"},
       [](Window& w) { EXPECT_FALSE(w.view.state().open_choice); }},
      {"a later choice while not connected still closes the row", false,
       [&](Window& w) {
         approval::toggle_later(w.view, "new");
         approval::later(w.view, "new", later_at);
       },
       {}, [](Window& w) { EXPECT_FALSE(w.view.state().open_choice); }},
      {"later toggles and moves", true,
       [](Window& w) {
         // The view remembers one open row. Opening it on "new" therefore closes it on "old", and
         // the second press on "new" closes it altogether. None of this sends a request.
         approval::toggle_later(w.view, "old");
         approval::toggle_later(w.view, "new");
         EXPECT_FALSE(approval::card(w.view, "old").later_open);
         approval::toggle_later(w.view, "new");
       },
       {}, [](Window& w) { EXPECT_FALSE(w.view.state().open_choice); }},
      {"a reason", true, [](Window& w) { approval::reason(w.view, "new", orbrand_ipc::RejectReason::WrongRecipient); },
       {R"({"id":14,"method":"reject_reason","params":{"action":"new","reason":"wrong_recipient"}})"}, nullptr},
      {"a reason while not connected", false,
       [](Window& w) { approval::reason(w.view, "new", orbrand_ipc::RejectReason::HandledByMe); }, {}, nullptr},
      {"undo", true, [](Window& w) { approval::undo(w.view, "new"); },
       {R"({"id":14,"method":"undo","params":{"action":"new"}})"}, nullptr},
      {"test on the last runs", true,
       [](Window& w) {
         w.view.state().notices["new"] = "an earlier answer";
         approval::test_instructions(w.view, "new");
       },
       {R"({"id":14,"method":"test_instructions","params":{"action":"new"}})"},
       [](Window& w) {
         // Sending the test removes the old notice and stores the request's id with the proposal.
         // The reply carries just the id, so this entry is what leads the answer back to the right
         // card.
         EXPECT_FALSE(w.view.state().notices.contains("new"));
         EXPECT_EQ(w.view.state().replay_requests.at(14), "new");
         // The daemon's acceptance sets the notice again.
         w.take(app_testing::reply_line(14, "ok"));
         EXPECT_EQ(w.view.state().notices.at("new"), "Replaying. The comparison comes in the thread.");
       }},
      {"test while not connected keeps the notice", false,
       [](Window& w) {
         // With no connection no request goes out, so the earlier answer has to stay: nothing
         // would come to take its place.
         w.view.state().notices["new"] = "an earlier answer";
         approval::test_instructions(w.view, "new");
       },
       {}, [](Window& w) { EXPECT_EQ(w.view.state().notices.at("new"), "an earlier answer"); }},
      {"why twice asks once", true,
       [](Window& w) {
         // The first press asks the daemon and marks the card as waiting for the answer. The
         // second one closes the explanation, so the single explain request comes from the first.
         approval::toggle_why(w.view, "new");
         EXPECT_EQ(approval::card(w.view, "new").why, approval::CardContext::Why::Asked);
         approval::toggle_why(w.view, "new");
       },
       {R"({"id":14,"method":"explain","params":{"action":"new"}})"},
       [](Window& w) { EXPECT_EQ(approval::card(w.view, "new").why, approval::CardContext::Why::Closed); }},
      {"why while not connected opens nothing", false, [](Window& w) { approval::toggle_why(w.view, "new"); }, {},
       [](Window& w) { EXPECT_EQ(approval::card(w.view, "new").why, approval::CardContext::Why::Closed); }},
      {"approve edited while not connected closes the form", false,
       [](Window& w) {
         // The form closes even though the approval could not be sent, so what was typed in it is
         // gone. The proposal itself is not decided.
         approval::edit(w.view, "new");
         approval::approve_edited(w.view);
       },
       {}, [](Window& w) { EXPECT_FALSE(w.view.state().edit); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    // "new" arrives first but was created two hours after "old". That the top decision goes to
    // "old" shows that the queue goes by creation time and not by arrival.
    w.take(app_testing::event_line("action", "\"action\":" + proposal("new", R"({"body":"b"})", "null", "b", "pending",
                                                                      "2025-03-01T11:00:00Z")));
    w.take(app_testing::event_line("action", "\"action\":" + proposal("old", "{}", "null", "", "pending",
                                                                      "2025-03-01T09:00:00Z")));
    w.sent();
    // The connection is ended after both proposals have arrived, so the view still holds them and
    // the buttons have something to act on. What is tested is then the missing connection and not
    // an empty queue.
    if (!c.connected) w.take("");  // the connection's reading ended
    c.press(w);
    EXPECT_EQ(w.sent(), c.want);
    // Cases that have nothing to look at afterwards pass nullptr, which makes an empty
    // std::function. Calling one would throw std::bad_function_call.
    if (c.check) c.check(w);
  }
  // With nothing waiting, the keys send nothing.
  Window empty;
  empty.view.decide_first(true);
  empty.view.decide_first(false);
  EXPECT_TRUE(empty.sent().empty());
}

TEST(ApprovalCard, HeaderIcons) {
  struct Case {
    std::string tool;
    ActionClass klass;
    std::string_view want;
  };
  // The tool name is looked at before the class: instructions_propose is Internal like notes_file,
  // but gets the pen and not the archive box. Drafts get the pen as well. The remaining classes,
  // Read among them, share the send icon.
  const Case cases[] = {
      {"instructions_propose", ActionClass::Internal, "file-pen"}, {"gmail_draft", ActionClass::Draft, "file-pen"},
      {"notes_file", ActionClass::Internal, "archive"},              {"gmail_send", ActionClass::Send, "send"},
      {"bank_pay", ActionClass::Finance, "send"},                    {"files_delete", ActionClass::Destructive, "send"},
      {"web_read", ActionClass::Read, "send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Action action = make("p", "2025-03-01T07:00:00Z");
    action.tool = c.tool;
    action.klass = c.klass;
    EXPECT_EQ(approval::header_icon(&action), c.want);
  }
  // Without an action neither tool nor class is known, and the icon is the same one that most
  // classes fall back to.
  EXPECT_EQ(approval::header_icon(nullptr), "send");
}

TEST(ApprovalCard, ShownProposalFallsBackToEmpty) {
  // With no action the proposal is read from this JSON value. The markup in the title has to come
  // out unchanged, as plain text.
  const auto read = json(R"({"title":"Send <b>x</b>","recipients":[],"subject":"S","body":"B","attachments":["a.pdf"],"flags":[]})");
  const auto shown = approval::shown_proposal(nullptr, &read);
  EXPECT_EQ(shown.title, "Send <b>x</b>");
  EXPECT_EQ(shown.attachments, std::vector<std::string>{"a.pdf"});
  // A title that is a string is required. If it is missing or has another type, the whole proposal
  // is given up, so the body in {"body":"no title"} is not shown either. Values that are not
  // objects end the same way, with an empty proposal and not an error.
  for (const char* value : {"null", "[]", R"({"body":"no title"})", R"("text")", R"({"title":5})"}) {
    SCOPED_TRACE(value);
    const auto other = json(value);
    EXPECT_EQ(approval::shown_proposal(nullptr, &other), orbrand_ipc::Proposal{});
  }
}

}  // namespace
