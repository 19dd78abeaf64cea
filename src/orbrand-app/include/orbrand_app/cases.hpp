#pragma once
// The cases view and the case page without drawing: picking and making cases, the list's rows,
// what a case's page shows (facts, documents, notes, its proposals merged with the window's own
// copies, member and add chips), the changes the page sends, and the case-wide approve and
// reject that the page and the approval queue's case groups share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/case.hpp"

namespace orbrand::view {

class Orbrand;

namespace cases {

struct CasesView;

// The list's click: shows the case once its details come; nothing while not connected.
void pick_case(Orbrand& view, const std::string& id);
// The queue's case heading: the cases view opens on that case.
void open_case(Orbrand& view, const std::string& id);
// "new-case": a new case with the trimmed title; a blank title sends nothing.
void new_case(Orbrand& view);
// "closed-cases": shows or hides the closed cases, asking for the list again.
void toggle_closed(Orbrand& view);
// The inputs changed (nothing renders: the inputs already show it).
void title_typed(Orbrand& view, std::string text);
void note_typed(Orbrand& view, std::string text);

// One change of a case: its status, a bot added or a bot taken out.
struct Change {
  std::optional<orbrand_ipc::CaseStatus> status;
  std::optional<std::string> add_member;
  std::optional<std::string> remove_member;
};
void update_case(Orbrand& view, const std::string& id, Change change);
// "case-note": writes the trimmed note on the shown case; a blank note sends nothing. The note
// sent last is kept until its answer: refused, it comes back into the input with the daemon's
// text under it, unless something was typed since.
void write_note(Orbrand& view);
// The answer to a request of the view: a refused note comes back.
void answered(CasesView& view, std::uint64_t request, const std::optional<std::string>& error);
// "case-export": asks for the case package; the reply's path is opened.
void export_case(Orbrand& view, const std::string& id);
// A document's row: its path goes to the opener, which takes absolute paths only.
void open_document(Orbrand& view, const std::string& path);

// The case-wide buttons of a case with `count` waiting proposals: none below two.
struct Buttons {
  bool shown = false;
  bool armed = false;  // the approve button waits for its second press
  std::string approve;
  std::string reject;
};
Buttons case_buttons(const std::optional<std::string>& confirm_case, const std::string& id, std::size_t count,
                     orbrand_i18n::Lang lang);
// "approve-case-<id>" (twice) and "reject-case-<id>": one decide per proposal of the case waiting
// in the window's copy at the time of the deciding press.
void decide_case(Orbrand& view, const std::string& id, bool approve);

// The name a file or folder path is shown by: its last component, ignoring trailing "/" and
// "."; the whole text when there is none or it ends in "..".
std::string document_name(std::string_view path);

// One row of the case list.
struct ListRow {
  std::string id;
  std::string title;
  bool closed = false;
  bool shown = false;  // its page is the one shown
  std::vector<const orbrand_ipc::Bot*> members;  // the member bots the window knows, in order
  std::string when;
};

using Bots = std::unordered_map<std::string, const orbrand_ipc::Bot*>;
Bots bots_by_id(const std::vector<orbrand_ipc::Bot>& bots);

// What a case page shows, derived once per change of the detail or the window's proposals.
struct Page {
  const orbrand_ipc::Case* case_ = nullptr;
  std::vector<const orbrand_ipc::CaseEntry*> facts;  // the last per key, by key bytes
  std::vector<const orbrand_ipc::CaseEntry*> documents;
  std::vector<const orbrand_ipc::CaseEntry*> notes;  // notes and status lines
  std::vector<const orbrand_ipc::Action*> waiting;   // oldest first
  std::vector<const orbrand_ipc::Action*> decided;   // oldest first
  std::vector<std::string> members;  // member ids, in order
  std::vector<std::string> others;   // the window's other bots, in the window's order
};
Page derive(const orbrand_ipc::CaseDetail& detail, const std::unordered_map<std::string, orbrand_ipc::Action>& actions,
            const std::vector<orbrand_ipc::Bot>& bots);

// A writer's name: "you" for none, a known bot's name, else the id.
std::string who(const std::optional<std::string>& bot, const Bots& bots, orbrand_i18n::Lang lang);

}  // namespace cases
}  // namespace orbrand::view
