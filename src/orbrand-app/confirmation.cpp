// The confirmation card's content and its answer.

#include "orbrand_app/confirmation.hpp"

#include "base/json_nlohmann.hpp"

#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::view::confirmation {

// True only for an object whose "approve" is the boolean true. A missing field, the string "true"
// or the number 1 all read as a rejection. The type check must come before get, which throws on a
// value of another type.
bool approves(const base::json::Value& input) {
  const auto& json = base::json::raw(input);
  if (!json.is_object()) return false;
  const auto approve = json.find("approve");
  return approve != json.end() && approve->is_boolean() && approve->get<bool>();
}

// Keeps the listed order and any duplicates, and skips entries that are not strings. Input of the
// wrong shape gives an empty list, so a card then has no lines and a yes decides nothing.
std::vector<std::string> ids(const base::json::Value& input) {
  std::vector<std::string> out;
  const auto& json = base::json::raw(input);
  if (!json.is_object()) return out;
  const auto listed = json.find("ids");
  if (listed == json.end() || !listed->is_array()) return out;
  for (const auto& id : *listed)
    if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

Card card(const tavik_agent_types::QuestionRequest& question,
          const std::unordered_map<std::string, orbrand_ipc::Action>& actions, bool declined, orbrand_i18n::Lang lang) {
  Card shown;
  shown.request_id = question.request_id;
  shown.title = question.title;
  shown.declined = declined;
  if (!question.questions.empty()) shown.header = question.questions.front().header;
  bool waiting = false;
  for (const auto& id : ids(question.input)) {
    const auto held = actions.find(id);
    // An id with no held action gets no line and cannot keep the card open.
    if (held == actions.end()) continue;
    const orbrand_ipc::Action& action = held->second;
    const char* key = "app.confirmation.item_other";
    switch (action.status) {
      case orbrand_ipc::ActionStatus::Pending:
        key = "app.confirmation.item";
        waiting = true;
        break;
      case orbrand_ipc::ActionStatus::Done: key = "app.confirmation.item_done"; break;
      case orbrand_ipc::ActionStatus::Rejected: key = "app.confirmation.item_rejected"; break;
      default: break;
    }
    shown.lines.push_back(orbrand_i18n::format(lang, key, {{"title", action.proposal.title}}));
  }
  // One pending action is enough: with one done and one pending the card stays open, unless it was
  // declined.
  shown.open = !declined && waiting;
  shown.status = orbrand_i18n::lookup(lang, declined ? "app.confirmation.declined" : "app.confirmation.decided");
  shown.confirm = orbrand_i18n::lookup(
      lang, approves(question.input) ? "app.confirmation.confirm_send" : "app.confirmation.confirm_reject");
  return shown;
}

// A no only closes the card: the proposals keep their status. A yes applies the card's one answer,
// approve or reject, to those still pending.
void confirm(Orbrand& view, std::string request_id, const base::json::Value& input, bool yes) {
  if (!yes) {
    view.state().closed_cards.insert(std::move(request_id));
    view.render();
    return;
  }
  const bool approve = approves(input);
  for (const auto& id : ids(input)) {
    // Looked up again in each round, because decide_via gets the view mutable and an iterator kept
    // across that call might no longer hold.
    const auto& actions = view.state().actions;
    const auto held = actions.find(id);
    if (held == actions.end() || held->second.status != orbrand_ipc::ActionStatus::Pending) continue;
    approval::decide_via(view, id, approve, orbrand_ipc::DecidedVia::Chat);
  }
  view.render();
}

}  // namespace orbrand::view::confirmation
