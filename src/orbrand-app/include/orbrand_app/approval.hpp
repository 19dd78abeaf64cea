#pragma once
// The approval queue and the approval card without drawing: the queue's order, what a card shows
// of a proposal (status line, warnings, body lines, which controls it offers), the later choices,
// the two rules that find a payload's subject and editable text, and the payload an edited
// approval sends. The card's buttons act through the operations at the end, on the main view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/local_zone.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/explain.hpp"

namespace orbrand::view {

class Orbrand;

namespace approval {

// The open edit form of one approval card: at most one in the whole window.
struct EditForm {
  std::string id;  // the proposal being edited
  std::string subject;
  std::string body;
  std::string subject_placeholder;
};

// A proposal's card state, borrowed from the view for one drawing.
struct CardContext {
  enum class Why { Closed, Asked, Ready };
  const EditForm* edit = nullptr;  // only when it edits this proposal
  bool later_open = false;
  Why why = Why::Closed;
  const orbrand_ipc::Explanation* explanation = nullptr;  // while Ready
  const std::string* notice = nullptr;
};

// The queue's drawing order: the waiting proposals (oldest first, as `pending` gives them) with
// those of one case moved up to the first of them, in their own order.
std::vector<const orbrand_ipc::Action*> queue_order(const std::vector<const orbrand_ipc::Action*>& waiting);

// One row of the drawn queue: a case's header (no action) before the first of its proposals, or
// a proposal.
struct QueueRow {
  const orbrand_ipc::Action* action = nullptr;
  std::string case_id;    // a header's case
  std::size_t count = 0;  // a header's number of waiting proposals
};
std::vector<QueueRow> queue_rows(const std::vector<const orbrand_ipc::Action*>& waiting);

// The header of a case group: its title, or the catalogue's "a case" when the case is unknown.
std::string case_header(std::string_view title_or_empty, bool known, std::size_t count, orbrand_i18n::Lang lang);

// The payload field holding the proposal's subject, or none.
std::optional<std::string> subject_field(const orbrand_ipc::Proposal& proposal, const base::json::Value& payload);
// The payload field holding the editable text, or none.
std::optional<std::string> editable_field(const base::json::Value& payload);

// A colour of the theme, by role.
enum class Tone { Text, Muted, Primary, Warning, Success, Danger };
std::string_view tone_name(Tone tone) noexcept;

struct StatusLine {
  std::string text;
  Tone tone = Tone::Warning;
};
// The card's status line; without an action it reads as waiting.
StatusLine status_line(const orbrand_ipc::Action* action, const base::TimeZone& zone, base::Instant now,
                       orbrand_i18n::Lang lang);

// The text of one warning.
std::string flag_text(const orbrand_ipc::Flag& flag, orbrand_i18n::Lang lang);

struct BodyLine {
  std::string text;
  Tone tone = Tone::Text;
  bool struck = false;
};
// The body box's lines; the last is a muted "…" when lines were left out.
std::vector<BodyLine> body_lines(const orbrand_ipc::Proposal& proposal, const orbrand_ipc::Action* action);

// "file-pen", "archive" or "send".
std::string_view header_icon(const orbrand_ipc::Action* action);

// Which controls a card offers.
struct Controls {
  bool why = false;
  bool edit_form = false;  // the inputs and "Approve edited"
  bool subject_input = false;
  bool undo = false;
  bool later_choices = false;
  bool reasons = false;
  bool buttons = false;  // the row below, while pending and not editing
  bool later = false;
  bool edit = false;
  bool test = false;
  friend bool operator==(const Controls&, const Controls&) = default;
};
Controls controls(const orbrand_ipc::Action* action, const CardContext& context, base::Instant now);

// One "Later…" choice: its label and the instant it goes at.
struct LaterChoice {
  std::string key;
  base::Instant at;
  friend bool operator==(const LaterChoice&, const LaterChoice&) = default;
};
// The choices offered now: in an hour, tomorrow at 08:00 and the coming Monday at 08:00 (local),
// each 08:00 that the zone skips left out.
std::vector<LaterChoice> later_choices(base::Instant now, const base::TimeZone& zone);

// The grey text of an edit form's subject while it is empty.
std::string subject_placeholder(orbrand_i18n::Lang lang);
// The form Edit opens for the action: its subject and body seeds.
EditForm open_form(const orbrand_ipc::Action& action, orbrand_i18n::Lang lang);
// The payload "Approve edited" sends: the action's payload with the subject and the body put in
// place, exactly as typed; a payload that is not an object goes unchanged.
base::json::Value edited_payload(const orbrand_ipc::Action& action, std::string_view subject, std::string_view body);

// The proposal a card shows: the action's, else the thread item's value read as one, else empty.
orbrand_ipc::Proposal shown_proposal(const orbrand_ipc::Action* action, const base::json::Value* item);

// The card's state for the proposal, from the view.
CardContext card(const Orbrand& view, const std::string& id);

// The one place that sends a plain yes or no on a proposal.
void decide_via(Orbrand& view, std::string id, bool approve, orbrand_ipc::DecidedVia via);

// The card's buttons.
void toggle_why(Orbrand& view, const std::string& id);
void edit(Orbrand& view, const std::string& id);
void cancel_edit(Orbrand& view);
// The open form's inputs changed (nothing renders: the inputs already show it).
void edit_typed(Orbrand& view, std::string subject, std::string body);
void approve_edited(Orbrand& view);
void toggle_later(Orbrand& view, const std::string& id);
void later(Orbrand& view, const std::string& id, base::Instant at);
void reason(Orbrand& view, const std::string& id, orbrand_ipc::RejectReason reason);
void undo(Orbrand& view, const std::string& id);
void test_instructions(Orbrand& view, const std::string& id);

}  // namespace approval
}  // namespace orbrand::view
