#pragma once
// A bot's routines on its settings page and in its conversation header, without any drawing: the
// routine form's check that turns its inputs into a schedule and a condition, the operations its
// buttons and the routine rows call, and the chips, rows and form texts the page lays out.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::view::routines {

// What a valid form describes.
struct Made {
  tavik_core::orchestration::Schedule schedule;
  std::optional<orbrand_ipc::Condition> condition;

  friend bool operator==(const Made&, const Made&) = default;
};

// The schedule and condition the form describes, or the message that says why it describes none.
// Reads the form only.
base::Result<Made> schedule(const RoutineForm& form, orbrand_i18n::Lang lang);

// The bot's routines from the view's map, oldest first.
std::vector<const orbrand_ipc::Routine*> of_bot(const State& state, const std::string& bot);

// The operations. Those that send do nothing while not connected; each renders.
void toggle_routine(Orbrand& view, const std::string& id);
void press_delete(Orbrand& view, const std::string& id);
void open_form(Orbrand& view);
void cancel(Orbrand& view);
void choose_every(Orbrand& view, Every every);
void choose_weekday(Orbrand& view, std::uint8_t weekday);
void toggle_new_mail(Orbrand& view);
void toggle_case_changed(Orbrand& view);
void toggle_case_stalled(Orbrand& view);
void save(Orbrand& view);

// A chip in the conversation header: "routine-<id>".
struct Chip {
  std::string id;
  std::string routine;
  std::string text;
  bool paused = false;  // drawn muted
};

// The chips of the bot's routines; another bot named in a description is found in the view's bots.
std::vector<Chip> chips(const State& state, const std::string& bot, orbrand_i18n::Lang lang);

struct Row {
  std::string routine;
  std::string name;
  std::string description;  // muted; another bot is never named
  std::string toggle_id;    // "routine-toggle-<id>"
  std::string toggle_label;
  std::string delete_id;    // "routine-delete-<id>"
  std::string delete_label;
  bool delete_warning = false;  // the second press is awaited
};

struct Choice {
  std::string id;
  std::string label;
  bool on = false;
};

// The panel under the skills: rows (or the empty text), then the form or its "routine-new" button,
// then the form's message.
struct Panel {
  std::string title;
  std::optional<std::string> empty;
  std::vector<Row> rows;
  bool form_open = false;  // the form of this bot is shown, else "routine-new"
  std::string new_label;
  std::vector<Choice> kinds;     // every-weekday, every-day, every-week, every-minutes
  std::vector<Choice> weekdays;  // weekday-0 … weekday-6, only for Week
  std::vector<Choice> conditions;  // the minutes kind's two, or the stood-still one
  bool show_days = false;
  std::optional<std::string> message;
};

Panel panel(const State& state, const std::string& bot, orbrand_i18n::Lang lang);

}  // namespace orbrand::view::routines
