// The approval queue's order, the approval card's texts and controls, and the handlers of its
// buttons. The handlers never wait for the daemon: what it decides comes back as an updated
// proposal or a reply through the dispatch, and the card draws that.

#include "orbrand_app/approval.hpp"

#include <array>
#include <chrono>
#include <unordered_map>

#include "base/json_nlohmann.hpp"
#include "base/time_format.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::approval {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::FlagKind;
using orbrand_policy::ActionClass;

// A proposal from this tool has its body coloured as a list of changes and shown whole, gets the
// pen icon whatever its class, and is the only kind that offers the Test button.
constexpr std::string_view instruction_tool = "instructions_propose";
constexpr std::string_view social_tool = "social_post";
constexpr std::int64_t day_seconds = 86'400;

// These classes share two treatments: body_lines never shortens their text, and controls offers
// them the Later button.
bool outward(ActionClass klass) {
  return klass == ActionClass::Send || klass == ActionClass::Finance || klass == ActionClass::Destructive;
}

// The member's value when the payload is an object holding a string under `key`.
const std::string* string_member(const nlohmann::ordered_json& json, std::string_view key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return nullptr;
  // The pointer looks into the json itself and nothing is copied, so it holds only while that
  // payload lives and the member is not replaced.
  return found->get_ptr<const std::string*>();
}

// Rounds down to whole days, also before 1970. C++ division cuts toward zero, so second -1 would
// land on day 0 together with second 1; the negative remainder takes one off and gives day -1,
// while -86,400 divides evenly and stays at -1.
std::int64_t utc_day(base::Instant instant) {
  const std::int64_t seconds = instant.unix_seconds();
  return seconds / day_seconds - (seconds % day_seconds < 0 ? 1 : 0);
}

std::string_view reason_key(orbrand_ipc::RejectReason reason) {
  switch (reason) {
    case orbrand_ipc::RejectReason::NotToAnswer: return "app.approval.reason_not_to_answer";
    case orbrand_ipc::RejectReason::WrongRecipient: return "app.approval.reason_wrong_recipient";
    case orbrand_ipc::RejectReason::HandledByMe: return "app.approval.reason_handled_by_me";
  }
  // Reached only by a value outside the enum. The switch has no default label, so a compiler can
  // warn when a new reason lacks its text.
  return "app.approval.reason_not_to_answer";
}

// A local 08:00 on the day `days` after the local date of `now`, when the zone has it.
std::optional<base::Instant> eight_oclock(const base::LocalTime& today, int days, const base::TimeZone& zone) {
  using namespace std::chrono;
  // The days are added to a day count, not to the day of the month, so month and year carry over:
  // 31 January plus 1 becomes 1 February.
  const sys_days day =
      sys_days(year_month_day{year(today.year), month(today.month), std::chrono::day(today.day)}) + std::chrono::days(days);
  const year_month_day date(day);
  const base::LocalTime at{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                           static_cast<unsigned>(date.day()), 8, 0, 0};
  const auto instant = zone.instant_of(at);
  if (!instant) return std::nullopt;
  return base::Instant::from_sys_seconds(*instant);
}

}  // namespace

// Keeps the waiting order but pulls the members of a case up to where its first one stands. With A
// and B as cases and x without one, A1, x, B1, A2 becomes A1, A2, x, B1.
std::vector<const Action*> queue_order(const std::vector<const Action*>& waiting) {
  // The members of each case, in the waiting order: one pass, so that 10,000 proposals over 100
  // cases cost no more per proposal than 1,000.
  std::unordered_map<std::string_view, std::vector<const Action*>> by_case;
  // The keys are views of the actions' own case ids, so the actions must stay in place while the
  // map is used.
  for (const Action* action : waiting)
    if (action->case_id) by_case[*action->case_id].push_back(action);
  std::vector<const Action*> order;
  order.reserve(waiting.size());
  for (const Action* action : waiting) {
    if (!action->case_id) {
      order.push_back(action);
      continue;
    }
    auto group = by_case.find(*action->case_id);
    if (group == by_case.end() || group->second.empty()) continue;  // placed with its first member
    order.insert(order.end(), group->second.begin(), group->second.end());
    // The emptied group stays in the map as the mark that this case is placed. Without it each
    // later member would insert the whole group again.
    group->second.clear();
  }
  return order;
}

// Puts a header row before each case. A header has a null action, the case id and the number of
// members; a proposal's row has its action, an empty id and 0. A1, A2, x gives header (A, 2), A1,
// A2, x.
std::vector<QueueRow> queue_rows(const std::vector<const Action*>& waiting) {
  const std::vector<const Action*> order = queue_order(waiting);
  std::vector<QueueRow> rows;
  rows.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Action* action = order[i];
    // A header is due where the case id differs from that of the row before, which also holds
    // after a proposal without a case. Since queue_order puts the members side by side, a case
    // gets one header, and the look-ahead from 1 counts all its members.
    if (action->case_id && (i == 0 || order[i - 1]->case_id != action->case_id)) {
      std::size_t count = 1;
      while (i + count < order.size() && order[i + count]->case_id == action->case_id) ++count;
      rows.push_back({nullptr, *action->case_id, count});
    }
    rows.push_back({action, {}, 0});
  }
  return rows;
}

// When `known` is false the title is ignored and a general wording takes its place.
std::string case_header(std::string_view title, bool known, std::size_t count, orbrand_i18n::Lang lang) {
  const std::string shown = known ? std::string(title) : orbrand_i18n::lookup(lang, "app.cases.a_case");
  return orbrand_i18n::format(lang, "app.cases.in_case", {{"title", shown}, {"count", static_cast<std::uint64_t>(count)}});
}

// Finds which payload member holds the subject, so that open_form reads and edited_payload writes
// the same one. A member whose string equals the proposal's subject wins: subject "Offer" with the
// payload {"title": "Offer"} gives "title". No match falls back to a "subject" member if there is
// one, otherwise to nothing.
std::optional<std::string> subject_field(const orbrand_ipc::Proposal& proposal, const base::json::Value& payload) {
  const auto& json = base::json::raw(payload);
  if (!json.is_object()) return std::nullopt;
  if (proposal.subject) {
    for (const std::string_view key : {"subject", "title", "name"}) {
      const std::string* value = string_member(json, key);
      if (value != nullptr && *value == *proposal.subject) return std::string(key);
    }
  }
  // Only the presence is tested here, so the member need not be a string; open_form reads it
  // through string_member and then leaves the form's subject unfilled.
  if (json.contains("subject")) return std::string("subject");
  return std::nullopt;
}

// The order of the keys is their priority: with strings under both "body" and "text", "body" is
// edited. The Edit button, the form, the edited payload and the full-length body all depend on
// this one choice, so a new key takes effect in all of them.
std::optional<std::string> editable_field(const base::json::Value& payload) {
  const auto& json = base::json::raw(payload);
  for (const std::string_view key : {"body", "text", "prompt", "comment"})
    if (string_member(json, key) != nullptr) return std::string(key);
  return std::nullopt;
}

std::string_view tone_name(Tone tone) noexcept {
  switch (tone) {
    case Tone::Text: return "text";
    case Tone::Muted: return "muted";
    case Tone::Primary: return "primary";
    case Tone::Warning: return "warning";
    case Tone::Success: return "success";
    case Tone::Danger: return "danger";
  }
  return "text";
}

// A null action is drawn as pending. Otherwise the status picks text and tone, and two cases add
// to the text: a scheduled action its time, a rejected one its reason.
StatusLine status_line(const Action* action, const base::TimeZone& zone, base::Instant now, orbrand_i18n::Lang lang) {
  if (action == nullptr) return {orbrand_i18n::lookup(lang, "app.approval.pending"), Tone::Warning};
  struct Row {
    std::string_view key;
    Tone tone;
  };
  // Indexed by the numeric value of ActionStatus, so the rows must follow the order of the enum; a
  // swapped pair would show wrong texts without any error. A value past the ninth row makes `at`
  // throw.
  static constexpr std::array<Row, 9> rows{{
      {"app.approval.pending", Tone::Warning},
      {"app.approval.scheduled", Tone::Primary},
      {"app.approval.simulated", Tone::Muted},
      {"app.approval.executing", Tone::Muted},
      {"app.approval.done", Tone::Success},
      {"app.approval.failed", Tone::Danger},
      {"app.approval.rejected", Tone::Muted},
      {"app.approval.uncertain", Tone::Danger},
      {"app.approval.expired", Tone::Muted},
  }};
  const Row& row = rows.at(static_cast<std::size_t>(action->status));
  if (action->status == ActionStatus::Scheduled) {
    std::string time;
    // Without an execution time the text is still formatted, with an empty time.
    if (action->execute_at) {
      // The day is compared in UTC; the time is shown in the local zone.
      const bool today = utc_day(*action->execute_at) == utc_day(now);
      const base::LocalTime local = zone.local_time(action->execute_at->to_sys_seconds());
      // Something due on the same day shows as 14:30:05, with seconds; on another day the weekday
      // and date come first and the seconds go, as in Tue 05.03. 14:30.
      time = base::format_time(today ? "%H:%M:%S" : "%a %d.%m. %H:%M", local);
    }
    return {orbrand_i18n::format(lang, row.key, {{"time", time}}), row.tone};
  }
  // The reason changes only the text; the tone remains that of the status row.
  if (action->reject_reason) {
    const std::string reason = orbrand_i18n::lookup(lang, reason_key(*action->reject_reason));
    return {orbrand_i18n::format(lang, "app.approval.rejected_because", {{"reason", reason}}), row.tone};
  }
  return {orbrand_i18n::lookup(lang, row.key), row.tone};
}

// The kind selects the sentence, and for some kinds the detail word selects among several. Where
// the detail is itself part of the sentence, such as a source or a known address, flag.detail is
// inserted as it is.
std::string flag_text(const orbrand_ipc::Flag& flag, orbrand_i18n::Lang lang) {
  const std::string_view detail = orbrand_ipc::detail_word(flag);
  const std::string previous = flag.previous.value_or(std::string());
  const auto say = [&](std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
    return orbrand_i18n::format(lang, key, args);
  };
  switch (flag.kind) {
    case FlagKind::Outside:
      return say("app.approval.flag.outside", {{"value", flag.value}, {"source", flag.detail}});
    case FlagKind::FirstRecipient: return say("app.approval.flag.first_recipient", {{"value", flag.value}});
    case FlagKind::Lookalike:
      return say("app.approval.flag.lookalike", {{"value", flag.value}, {"known", flag.detail}});
    case FlagKind::AccountChanged:
      return say("app.approval.flag.account_changed",
                 {{"value", flag.value}, {"domain", flag.detail}, {"old", previous}});
    case FlagKind::BadCheckDigit: {
      // The last branch takes every other detail word, so an unfamiliar one reads as a bad account
      // number.
      const std::string_view key = detail == "kid"            ? "app.approval.flag.bad_kid"
                                   : detail == "iban"         ? "app.approval.flag.bad_iban"
                                   : detail == "organisation" ? "app.approval.flag.bad_org"
                                                              : "app.approval.flag.bad_account";
      return say(key, {{"value", flag.value}});
    }
    case FlagKind::Confidential: {
      const std::string to =
          flag.value.empty() ? orbrand_i18n::lookup(lang, "app.approval.flag.unknown_recipients") : flag.value;
      return say("app.approval.flag.confidential", {{"source", flag.detail}, {"to", to}});
    }
    case FlagKind::Organisation: {
      // Handled before the others because its sentence also needs a date, which this kind carries
      // in `previous`.
      if (detail == "new") return say("app.approval.flag.org_new", {{"value", flag.value}, {"date", previous}});
      const std::string_view key = detail == "deleted"      ? "app.approval.flag.org_deleted"
                                   : detail == "not_vat"    ? "app.approval.flag.org_not_vat"
                                   : detail == "bankrupt"   ? "app.approval.flag.org_bankrupt"
                                   : detail == "winding_up" ? "app.approval.flag.org_winding_up"
                                                            : "app.approval.flag.org_unknown";
      return say(key, {{"value", flag.value}});
    }
    case FlagKind::NationalId: return say("app.approval.flag.national_id", {{"count", flag.value}});
    case FlagKind::Invoice: {
      const std::string_view key = detail == "amount_changed" ? "app.approval.flag.invoice_amount_changed"
                                   : detail == "double"       ? "app.approval.flag.invoice_double"
                                                              : "app.approval.flag.invoice_unusual";
      return say(key, {{"value", flag.value}, {"previous", previous}});
    }
  }
  // A kind outside the enum still shows its raw value.
  return flag.value;
}

// Splits the body into rows, whole or cut to four lines and an ellipsis. It is whole where
// approving has an outward effect, where the text can be edited and for the instruction and social
// tools. Without an action none of these apply, so a long body is cut.
std::vector<BodyLine> body_lines(const orbrand_ipc::Proposal& proposal, const Action* action) {
  const std::string_view tool = action != nullptr ? std::string_view(action->tool) : std::string_view();
  const bool instructions = tool == instruction_tool;
  const bool whole = instructions || tool == social_tool || (action != nullptr && outward(action->klass)) ||
                     (action != nullptr && editable_field(action->payload).has_value());
  std::vector<BodyLine> lines;
  if (proposal.body.empty()) return lines;
  constexpr std::size_t shown_lines = 4;
  std::string_view rest = proposal.body;
  for (;;) {
    // Tested before the next line is taken, so the ellipsis appears only when something follows
    // the fourth line. Four lines without a final newline give four rows; a newline after the
    // fourth already adds the ellipsis.
    if (!whole && lines.size() == shown_lines) {
      lines.push_back({"…", Tone::Muted, false});
      break;
    }
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Only the carriage return of a CRLF pair is dropped; one at the very end of the body, with no
    // newline after it, stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    BodyLine row{std::string(line), Tone::Text, false};
    // Added lines start with a plus, removed ones with the minus sign U+2212. An ordinary hyphen
    // does not match, so a list item such as "- item" remains muted as context. The prefix stays
    // in the text.
    if (instructions) {
      if (line.starts_with("+ ")) {
        row.tone = Tone::Success;
      } else if (line.starts_with("\u2212 ")) {
        row.tone = Tone::Danger;
        row.struck = true;
      } else {
        row.tone = Tone::Muted;
      }
    }
    lines.push_back(std::move(row));
    // The end is tested after the row is stored, so a body shown whole that ends in a newline gets
    // an empty last row.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view header_icon(const Action* action) {
  if (action == nullptr) return "send";
  // The tool is asked before the class, so an instruction proposal keeps the pen even when its
  // class is Internal.
  if (action->tool == instruction_tool || action->klass == ActionClass::Draft) return "file-pen";
  if (action->klass == ActionClass::Internal) return "archive";
  return "send";
}

// Derives what the card offers from the status and from what is open on it. A pending proposal
// shows either the buttons or the edit form, never both; a missing action leaves all controls at
// their defaults.
Controls controls(const Action* action, const CardContext& context, base::Instant now) {
  Controls c;
  if (action == nullptr) return c;
  c.why = true;
  const bool waiting = action->status == ActionStatus::Pending;
  const bool editing = context.edit != nullptr;
  c.edit_form = waiting && editing;
  // The same lookup fills the form and writes the payload, so the input appears only when there is
  // a member to hold the subject.
  c.subject_input = c.edit_form && subject_field(action->proposal, action->payload).has_value();
  c.undo = action->status == ActionStatus::Scheduled;
  c.later_choices = waiting && !editing && context.later_open;
  // A reason can be given once, and only within a day of the rejection: after 86,399 seconds the
  // choices still show, at 86,400 they are gone.
  c.reasons = action->status == ActionStatus::Rejected && !action->reject_reason && action->decided_at &&
              now.seconds_since(*action->decided_at) < day_seconds;
  // Later, Edit and Test below build on this value, so it must be set before them; this is how
  // they all vanish while the form is open.
  c.buttons = waiting && !editing;
  c.later = c.buttons && outward(action->klass);
  c.edit = c.buttons && editable_field(action->payload).has_value();
  c.test = c.buttons && action->tool == instruction_tool;
  return c;
}

// Each choice is left out when its instant cannot be formed, so the list may hold fewer than
// three. The days are counted from the local date, not the UTC one.
std::vector<LaterChoice> later_choices(base::Instant now, const base::TimeZone& zone) {
  std::vector<LaterChoice> choices;
  if (auto hour = now.plus_seconds(3'600)) choices.push_back({"app.approval.later_hour", *hour});
  const base::LocalTime today = zone.local_time(now.to_sys_seconds());
  if (auto tomorrow = eight_oclock(today, 1, zone)) choices.push_back({"app.approval.later_tomorrow", *tomorrow});
  using namespace std::chrono;
  const weekday day{sys_days(year_month_day{year(today.year), month(today.month), std::chrono::day(today.day)})};
  // ISO weekdays run from Monday 1 to Sunday 7, so this is 0 to 6 and the step to Monday is 7 to 1
  // days. On a Wednesday it is 2, and 5 days on is Monday; on a Monday the full 7 lead to next
  // week. On a Sunday this choice and tomorrow's are the same instant.
  const int since_monday = static_cast<int>(day.iso_encoding()) - 1;
  if (auto monday = eight_oclock(today, 7 - since_monday, zone)) choices.push_back({"app.approval.later_monday", *monday});
  return choices;
}

std::string subject_placeholder(orbrand_i18n::Lang lang) {
  return orbrand_i18n::lookup(lang, "app.approval.subject_placeholder");
}

// Copies the texts out of the action, so typing changes only the form. The id ties the form to its
// card and lets approve_edited find the action again.
EditForm open_form(const Action& action, orbrand_i18n::Lang lang) {
  EditForm form;
  form.id = action.id;
  form.subject_placeholder = subject_placeholder(lang);
  const auto& json = base::json::raw(action.payload);
  if (const auto key = subject_field(action.proposal, action.payload)) {
    if (const std::string* value = string_member(json, *key)) form.subject = *value;
  }
  const std::string body_key = editable_field(action.payload).value_or("body");
  const std::string* body = string_member(json, body_key);
  // A payload without an editable string falls back to the body text of the proposal.
  form.body = body != nullptr ? *body : action.proposal.body;
  return form;
}

// Works on a copy and writes the texts back under the keys open_form read them from. With {"to":
// "a", "text": "x"} and the body "y" the result is {"to": "a", "text": "y"}; a payload with no
// editable string gets "body".
base::json::Value edited_payload(const Action& action, std::string_view subject, std::string_view body) {
  base::json::Value payload = action.payload;
  // Assigning by key to an array or a plain value would throw, so such a payload goes back
  // unchanged.
  if (!base::json::raw(payload).is_object()) return payload;
  const auto subject_key = subject_field(action.proposal, action.payload);
  const std::string body_key = editable_field(payload).value_or("body");
  // ordered_json keeps a member in its place when it is assigned, and adds a new one at the end.
  auto& json = base::json::raw(payload);
  if (subject_key) json[*subject_key] = std::string(subject);
  json[body_key] = std::string(body);
  return payload;
}

// The action's own proposal comes first, then the one read from the item. An item that is missing,
// no object or unreadable gives an empty proposal, not an error.
orbrand_ipc::Proposal shown_proposal(const Action* action, const base::json::Value* item) {
  if (action != nullptr) return action->proposal;
  if (item == nullptr || !base::json::raw(*item).is_object()) return {};
  auto read = base::json::read_value<orbrand_ipc::Proposal>(*item);
  return read.ok() ? std::move(read).value() : orbrand_ipc::Proposal{};
}

// Gathers what the state holds for one card. The context points into that state, so use it for the
// drawing at hand and not after a handler has changed the form, the explanations or the notices.
CardContext card(const Orbrand& view, const std::string& id) {
  const State& s = view.state();
  CardContext context;
  if (s.edit && s.edit->id == id) context.edit = &*s.edit;
  context.later_open = s.open_choice == id;
  if (const auto why = s.explanations.find(id); why != s.explanations.end()) {
    // An entry without a value means the question is sent and unanswered; no entry at all means
    // the panel is closed.
    context.why = why->second ? CardContext::Why::Ready : CardContext::Why::Asked;
    if (why->second) context.explanation = &*why->second;
  }
  if (const auto notice = s.notices.find(id); notice != s.notices.end()) context.notice = &notice->second;
  return context;
}

void decide_via(Orbrand& view, std::string id, bool approve, orbrand_ipc::DecidedVia via) {
  view.send(orbrand_ipc::request::Decide{
      .action = std::move(id), .approve = approve, .payload = std::nullopt, .at = std::nullopt, .via = via});
  view.render();
}

// Erasing doubles as the test: a removed entry means the panel was open and is now closed.
// Otherwise the explanation is asked for, and the request's number is kept with the id so that the
// reply can find its card. If nothing could be sent, no entry is made and the panel stays closed.
void toggle_why(Orbrand& view, const std::string& id) {
  State& s = view.state();
  if (s.explanations.erase(id) == 0) {
    if (const auto request = view.send(orbrand_ipc::request::Explain{id})) {
      s.explain_requests[*request] = id;
      s.explanations.emplace(id, std::nullopt);
    }
  }
  view.render();
}

void edit(Orbrand& view, const std::string& id) {
  State& s = view.state();
  const auto found = s.actions.find(id);
  if (found == s.actions.end()) return;
  // The state has room for one form, so opening this one replaces a form open on another card,
  // with what was typed there.
  s.edit = open_form(found->second, orbrand_i18n::CURRENT.get());
  view.render();
}

void cancel_edit(Orbrand& view) {
  view.state().edit.reset();
  view.render();
}

// Typing that arrives after the form has closed is ignored. Unlike the other handlers this one
// does not render.
void edit_typed(Orbrand& view, std::string subject, std::string body) {
  auto& form = view.state().edit;
  if (!form) return;
  form->subject = std::move(subject);
  form->body = std::move(body);
}

void approve_edited(Orbrand& view) {
  State& s = view.state();
  // The form closes whatever happens next.
  const std::optional<EditForm> form = std::exchange(s.edit, std::nullopt);
  if (form && view.is_connected()) {
    // The action is looked up again, so the texts go into its payload as it is now, not as it was
    // when the form opened. If it has gone, nothing is sent.
    const auto found = s.actions.find(form->id);
    if (found != s.actions.end()) {
      view.send(orbrand_ipc::request::Decide{.action = form->id,
                                             .approve = true,
                                             .payload = edited_payload(found->second, form->subject, form->body),
                                             .at = std::nullopt,
                                             .via = orbrand_ipc::DecidedVia::App});
    }
  }
  view.render();
}

void toggle_later(Orbrand& view, const std::string& id) {
  // One id is held for the whole queue, so opening the choices on one card closes them on another.
  auto& choice = view.state().open_choice;
  if (choice == id) {
    choice.reset();
  } else {
    choice = id;
  }
  view.render();
}

// Postponing is an approval with a time attached, not a separate kind of request.
void later(Orbrand& view, const std::string& id, base::Instant at) {
  view.state().open_choice.reset();
  view.send(orbrand_ipc::request::Decide{
      .action = id, .approve = true, .payload = std::nullopt, .at = at, .via = orbrand_ipc::DecidedVia::App});
  view.render();
}

void reason(Orbrand& view, const std::string& id, orbrand_ipc::RejectReason reason) {
  view.send(orbrand_ipc::request::RejectReason{.action = id, .reason = reason});
  view.render();
}

void undo(Orbrand& view, const std::string& id) {
  view.send(orbrand_ipc::request::Undo{id});
  view.render();
}

void test_instructions(Orbrand& view, const std::string& id) {
  State& s = view.state();
  // The old notice goes only once a new test is under way; a failed send leaves it on the card.
  if (const auto request = view.send(orbrand_ipc::request::TestInstructions{id})) {
    s.replay_requests[*request] = id;
    s.notices.erase(id);
  }
  view.render();
}

}  // namespace orbrand::view::approval

namespace orbrand::view {

// Takes the first waiting proposal, which queue_order also leaves in first place. With nothing
// waiting it does nothing.
void Orbrand::decide_first(bool approve) {
  const auto waiting = pending(state_.actions);
  if (waiting.empty()) return;
  approval::decide_via(*this, waiting.front()->id, approve, orbrand_ipc::DecidedVia::App);
}

}  // namespace orbrand::view
