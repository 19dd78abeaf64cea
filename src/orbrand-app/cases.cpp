// The cases view's presses, the case page's lists and the case-wide decisions.

#include "orbrand_app/cases.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/utf8.hpp"
#include "orbrand_app/approval.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::cases {
namespace {

namespace request = orbrand_ipc::request;

}  // namespace

// Without a connection the press does nothing. The pick is stored only while a case view exists,
// but the request for the case goes out either way.
void pick_case(Orbrand& view, const std::string& id) {
  if (!view.is_connected()) return;
  if (auto& open = view.state().case_view) open->picked = id;
  view.send(request::Case{.id = id});
  view.render();
}

// The view is opened before the pick, because pick_case stores the id only in an existing case
// view.
void open_case(Orbrand& view, const std::string& id) {
  view.open_cases();
  pick_case(view, id);
}

void new_case(Orbrand& view) {
  auto& open = view.state().case_view;
  if (!view.is_connected() || !open) return;
  // Copied out before the input is cleared below. A title of nothing but white space sends no
  // request and leaves the input as typed.
  const std::string title(base::utf8::trim_white_space(open->title_input.text));
  if (title.empty()) return;
  if (const auto sent = view.send(request::NewCase{.title = title})) open->awaiting_new_case = sent;
  open->title_input.text.clear();
  view.render();
}

void toggle_closed(Orbrand& view) {
  if (!view.is_connected()) return;
  auto& open = view.state().case_view;
  if (open) {
    open->show_closed = !open->show_closed;
    // The flag is flipped first, so the request carries the new value: from false, the list is
    // asked for with all = true.
    view.send(request::Cases{.all = open->show_closed});
  }
  view.render();
}

void title_typed(Orbrand& view, std::string text) {
  if (auto& open = view.state().case_view) open->title_input.text = std::move(text);
}

void note_typed(Orbrand& view, std::string text) {
  if (auto& open = view.state().case_view) open->note_input.text = std::move(text);
}

// Status and member changes share one request. A note is left out here because write_note has to
// remember its request for answered.
void update_case(Orbrand& view, const std::string& id, Change change) {
  if (!view.is_connected()) return;
  view.send(request::UpdateCase{.id = id,
                                .status = change.status,
                                .add_member = std::move(change.add_member),
                                .remove_member = std::move(change.remove_member),
                                .note = std::nullopt});
  view.render();
}

void write_note(Orbrand& view) {
  auto& open = view.state().case_view;
  // The note goes to the case whose detail is loaded, so without a detail there is no id to send
  // it to.
  if (!view.is_connected() || !open || !open->detail) return;
  std::string note(base::utf8::trim_white_space(open->note_input.text));
  if (note.empty()) return;
  const auto sent = view.send(request::UpdateCase{.id = open->detail->case_.id,
                                                  .status = std::nullopt,
                                                  .add_member = std::nullopt,
                                                  .remove_member = std::nullopt,
                                                  .note = note});
  // The request number and the text are kept as a pair, so that answered can tell which reply
  // belongs to the note and give the text back on an error. The request above holds its own copy,
  // so this one can be moved.
  if (sent) open->sent_note.emplace(*sent, std::move(note));
  open->note_error.reset();
  open->note_input.text.clear();
  view.render();
}

// Only the reply to the remembered note counts. With request 7 remembered, a reply to 8 changes
// nothing, a reply to 7 without an error just empties the slot, and one with an error also sets
// note_error.
void answered(CasesView& open, std::uint64_t request, const std::optional<std::string>& error) {
  if (!open.sent_note || open.sent_note->first != request) return;
  // The text is moved out first, since the reset on the next line destroys the pair that holds it.
  std::string note = std::move(open.sent_note->second);
  open.sent_note.reset();
  if (!error) return;
  // The user's text is not lost: it comes back unless something new was typed meanwhile.
  if (open.note_input.text.empty()) open.note_input.text = std::move(note);
  open.note_error = *error;
}

void export_case(Orbrand& view, const std::string& id) {
  if (!view.is_connected()) return;
  view.send(request::ExportCase{.id = id});
  view.render();
}

void open_document(Orbrand& view, const std::string& path) {
  // The platform's opener refuses anything but an absolute path.
  view.open_path(path);
}

// Bulk buttons need at least two proposals; below that the default Buttons go back without labels.
// With a count of 3 and this case armed, the approve label is the confirming one with 3 filled in.
Buttons case_buttons(const std::optional<std::string>& confirm_case, const std::string& id, std::size_t count,
                     orbrand_i18n::Lang lang) {
  Buttons buttons;
  if (count < 2) return buttons;
  buttons.shown = true;
  // An unset confirm_case equals no id, so nothing is armed then.
  buttons.armed = confirm_case == id;
  buttons.approve = orbrand_i18n::format(lang, buttons.armed ? "app.cases.approve_all_confirm" : "app.cases.approve_all",
                                         {{"count", static_cast<std::uint64_t>(count)}});
  buttons.reject = orbrand_i18n::lookup(lang, "app.cases.reject_all");
  return buttons;
}

// Approving takes two presses on the same case, rejecting one. With "a" armed, approving "b" arms
// "b" and decides nothing; approving "b" again decides. A rejection clears the arming, whichever
// case it was for.
void decide_case(Orbrand& view, const std::string& id, bool approve) {
  State& s = view.state();
  if (approve && s.confirm_case != id) {
    // The first press only arms this case (and disarms any other).
    s.confirm_case = id;
    view.render();
    return;
  }
  s.confirm_case.reset();
  // Collected first: deciding renders, and the window's proposals may change under a loop.
  std::vector<std::string> waiting;
  for (const auto& [action_id, action] : s.actions) {
    if (action.case_id == id && action.status == orbrand_ipc::ActionStatus::Pending) waiting.push_back(action_id);
  }
  for (auto& action_id : waiting) approval::decide_via(view, std::move(action_id), approve, orbrand_ipc::DecidedVia::App);
  // Needed even when nothing was waiting, since the arming was cleared above.
  view.render();
}

// Gives the last real part of a path: "/a/b/./" loses its slash, then "/.", and yields "b".
std::string document_name(std::string_view path) {
  std::string_view rest = path;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Cutting "/." can bare another slash, as in "a//.", so the loop starts over.
    if (rest.ends_with("/.")) {
      rest.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // A path such as "/" or "/a/.." has no usable last part and is returned whole.
  if (name.empty() || name == "." || name == "..") return std::string(path);
  return std::string(name);
}

// The values point into the given vector, so the result holds only while that vector stays alive
// and unchanged.
Bots bots_by_id(const std::vector<orbrand_ipc::Bot>& bots) {
  Bots out;
  out.reserve(bots.size());
  for (const auto& bot : bots) out.emplace(bot.id, &bot);
  return out;
}

// An entry without a bot is the user's own; an id not found among the bots is shown as it is.
std::string who(const std::optional<std::string>& bot, const Bots& bots, orbrand_i18n::Lang lang) {
  if (!bot) return orbrand_i18n::lookup(lang, "app.cases.you");
  const auto known = bots.find(*bot);
  return known != bots.end() ? known->second->name : *bot;
}

// The page points into detail and actions instead of copying entries and proposals, so both must
// outlive it and keep those elements.
Page derive(const orbrand_ipc::CaseDetail& detail, const std::unordered_map<std::string, orbrand_ipc::Action>& actions,
            const std::vector<orbrand_ipc::Bot>& bots) {
  Page page;
  page.case_ = &detail.case_;
  // The last fact per key; a fact without a key counts under the empty key.
  std::unordered_map<std::string_view, const orbrand_ipc::CaseEntry*> facts;
  for (const auto& entry : detail.entries) {
    switch (entry.kind) {
      case orbrand_ipc::CaseEntryKind::Fact:
        // Later entries replace earlier ones: of two facts with the key "rent", the second is
        // kept.
        facts.insert_or_assign(entry.key ? std::string_view(*entry.key) : std::string_view(), &entry);
        break;
      case orbrand_ipc::CaseEntryKind::Document: page.documents.push_back(&entry); break;
      case orbrand_ipc::CaseEntryKind::Note:
      case orbrand_ipc::CaseEntryKind::Status: page.notes.push_back(&entry); break;
    }
  }
  page.facts.reserve(facts.size());
  for (const auto& [key, entry] : facts) page.facts.push_back(entry);
  const auto key_of = [](const orbrand_ipc::CaseEntry* entry) {
    return entry->key ? std::string_view(*entry->key) : std::string_view();
  };
  // Keys are unique here, so the order is fixed; string_view compares bytes as unsigned chars.
  std::sort(page.facts.begin(), page.facts.end(), [&](const auto* a, const auto* b) { return key_of(a) < key_of(b); });

  // The detail's proposals as the window knows them now, then the window's others of this case.
  std::vector<const orbrand_ipc::Action*> proposals;
  std::unordered_set<std::string_view> listed;
  for (const auto& action : detail.actions) {
    const auto held = actions.find(action.id);
    // The window's copy wins: a proposal still pending in the detail but decided in the window
    // lands in the decided list.
    const orbrand_ipc::Action* shown = held != actions.end() ? &held->second : &action;
    if (listed.insert(shown->id).second) proposals.push_back(shown);
  }
  for (const auto& [id, action] : actions) {
    if (action.case_id == detail.case_.id && !listed.contains(id)) {
      listed.insert(id);
      proposals.push_back(&action);
    }
  }
  // Proposals with equal times keep the order they were collected in, the detail's before the
  // window's others. The split below keeps this order in both lists.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const auto* a, const auto* b) { return a->created_at < b->created_at; });
  for (const auto* action : proposals)
    (action->status == orbrand_ipc::ActionStatus::Pending ? page.waiting : page.decided).push_back(action);

  page.members = detail.case_.members;
  const std::unordered_set<std::string_view> members(page.members.begin(), page.members.end());
  for (const auto& bot : bots)
    if (!members.contains(bot.id)) page.others.push_back(bot.id);
  return page;
}

}  // namespace orbrand::view::cases
