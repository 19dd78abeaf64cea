/*
 * Turns the routine form into a schedule with an optional condition, applies presses to the form,
 * and builds the chips and the panel from the state. The press handlers change the form held in
 * the view's state and then render; without a form they do nothing, and toggling a routine needs
 * no form at all. Saving runs the form through schedule(), which either yields what the create
 * request needs or a message to show. The routines map is only read here: toggling, deleting and
 * creating go out as requests.
 */
#include "orbrand_app/routines.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::routines {

namespace {

namespace sched = tavik_core::orchestration;
namespace request = orbrand_ipc::request;

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

// One or more ASCII digits after at most one "+", within 32 bits; nothing else reads.
std::optional<std::uint32_t> read_unsigned(std::string_view text) {
  // "+7" reads as 7, while "+" and "++7" are refused, since just one sign is taken off before the
  // digits are checked.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is within 32 bits before the next multiplication and
    // the 64-bit sum cannot wrap. 4294967295 passes and 4294967296 is refused, however many digits
    // follow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Splits at the first colon and writes the time back in a fixed form: "7:5" becomes "07:05". A
// second colon lands in the minute part and fails there, as does a space beside the colon.
std::optional<std::string> read_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = read_unsigned(text.substr(0, colon));
  const auto minute = read_unsigned(text.substr(colon + 1));
  // The two empty checks come first because the comparisons read the values. "24:00" is refused;
  // the last time accepted is "23:59".
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
  return fmt::format("{:02}:{:02}", *hour, *minute);
}

// Handles the kinds that run at a time of day. The time is checked before the days, so when both
// are wrong the message is about the time.
base::Result<Made> time_kind(const RoutineForm& form, orbrand_i18n::Lang lang) {
  const std::string text = trimmed(form.time.text);
  const auto time = read_time(text);
  if (!time) return base::fail(orbrand_i18n::format(lang, "app.routines.bad_time", {{"time", text}}));
  Made made;
  // The days text is read only when the box is ticked, so a leftover bad value in it does not stop
  // a routine that makes no use of it. From 1 to 90 days are accepted.
  if (form.case_stalled) {
    const std::string days_text = trimmed(form.days.text);
    const auto days = read_unsigned(days_text);
    if (!days || *days < 1 || *days > 90) {
      return base::fail(orbrand_i18n::format(lang, "app.routines.bad_days", {{"days", days_text}}));
    }
    made.condition = orbrand_ipc::condition::CaseStalled{.days = *days};
  }
  switch (form.every) {
    case Every::Day:
      made.schedule = sched::Daily{.time = *time, .tz = {}};
      break;
    case Every::Week:
      made.schedule = sched::Weekly{.weekday = form.weekday, .time = *time, .tz = {}};
      break;
    // Covers Every::Weekday. Minutes would land here too, so schedule() has to take that kind out
    // beforehand.
    default:
      made.schedule = sched::Weekdays{.time = *time, .tz = {}};
      break;
  }
  return made;
}

// The view's form when it belongs to a routine panel at all.
RoutineForm* form_of(Orbrand& view) {
  auto& form = view.state().routine_form;
  // Points into the view's own state, so what the handlers write through it stays there. Null
  // tells them that there is no form to change.
  return form ? &*form : nullptr;
}

}  // namespace

// The entry to all checks of the form's timing. Conditions follow the kind: new mail and changed
// cases count only for intervals, a stalled case only for the time-of-day kinds, and a tick
// belonging to the other kind is ignored.
base::Result<Made> schedule(const RoutineForm& form, orbrand_i18n::Lang lang) {
  if (form.every != Every::Minutes) return time_kind(form, lang);
  const std::string text = trimmed(form.minutes.text);
  const auto minutes = read_unsigned(text);
  // From 5 minutes to 1440, which is a full day; "4" and "1441" both give the message with the
  // text as typed.
  if (!minutes || *minutes < 5 || *minutes > 1440) {
    return base::fail(orbrand_i18n::format(lang, "app.routines.bad_minutes", {{"minutes", text}}));
  }
  Made made{.schedule = sched::Interval{.minutes = *minutes}, .condition = std::nullopt};
  // A routine carries one condition at most. The toggles keep these two flags from being on
  // together; if both were, new mail would win.
  if (form.new_mail) {
    made.condition = orbrand_ipc::condition::NewMail{};
  } else if (form.case_changed) {
    made.condition = orbrand_ipc::condition::CaseChanged{};
  }
  return made;
}

// The pointers lead into state.routines, so they are good only until that map changes; use the
// list at once and do not keep it.
std::vector<const orbrand_ipc::Routine*> of_bot(const State& state, const std::string& bot) {
  std::vector<const orbrand_ipc::Routine*> out;
  for (const auto& [id, routine] : state.routines) {
    if (routine.bot == bot) out.push_back(&routine);
  }
  // The map has no order of its own; equal times fall back to the id so the order holds still.
  std::sort(out.begin(), out.end(), [](const orbrand_ipc::Routine* a, const orbrand_ipc::Routine* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return a->id < b->id;
  });
  return out;
}

// Asks for the opposite of the state held now. The map is not touched here, so the row keeps its
// old label until the state itself changes.
void toggle_routine(Orbrand& view, const std::string& id) {
  if (!view.is_connected()) return;
  const auto found = view.state().routines.find(id);
  if (found == view.state().routines.end()) return;
  view.send(request::SetRoutineEnabled{.id = id, .enabled = !found->second.enabled});
  view.render();
}

// Deleting takes two presses on the same routine: the first stores its id, the second sends the
// request. A press on another routine moves the question there instead of deleting either.
void press_delete(Orbrand& view, const std::string& id) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  if (form->confirm_delete == id) {
    // Cleared before the connection is checked, so a second press while disconnected withdraws the
    // question and sends nothing.
    form->confirm_delete.reset();
    if (view.is_connected()) view.send(request::DeleteRoutine{.id = id});
  } else {
    form->confirm_delete = id;
  }
  view.render();
}

void open_form(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  form->open = true;
  form->message.reset();
  view.render();
}

// Hides the form and drops its message but leaves the typed text, which is there again when the
// form is opened.
void cancel(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  form->open = false;
  form->message.reset();
  view.render();
}

void choose_every(Orbrand& view, Every every) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  // Only a change into Week starts over at 0, which the panel labels as Monday. Pressing Week
  // again keeps the day already chosen.
  if (every == Every::Week && form->every != Every::Week) form->weekday = 0;
  form->every = every;
  view.render();
}

void choose_weekday(Orbrand& view, std::uint8_t weekday) {
  RoutineForm* form = form_of(view);
  // The panel offers 0 to 6; a larger number is dropped before it can reach the form and, from
  // there, a weekly schedule.
  if (form == nullptr || weekday > 6) return;
  form->every = Every::Week;
  form->weekday = weekday;
  view.render();
}

void toggle_new_mail(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  form->new_mail = !form->new_mail;
  // Cleared whichever way the press goes, so that at most one of the two interval conditions is
  // on.
  form->case_changed = false;
  view.render();
}

void toggle_case_changed(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  form->case_changed = !form->case_changed;
  form->new_mail = false;
  view.render();
}

void toggle_case_stalled(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (form == nullptr) return;
  form->case_stalled = !form->case_stalled;
  view.render();
}

// Needs both a connection and a form. If a check fails, the form stays open with its text and a
// message; name and prompt are checked ahead of the schedule.
void save(Orbrand& view) {
  RoutineForm* form = form_of(view);
  if (!view.is_connected() || form == nullptr) return;
  const auto lang = orbrand_i18n::CURRENT.get();
  std::string name = trimmed(form->name.text);
  std::string prompt = trimmed(form->prompt.text);
  // An earlier complaint goes first, so it is not left standing after a save that succeeds.
  form->message.reset();
  if (name.empty() || prompt.empty()) {
    form->message = orbrand_i18n::lookup(lang, "app.routines.missing");
  } else if (auto made = schedule(*form, lang); !made) {
    form->message = made.error().message();
  } else {
    // Keeps what send returns in the form. The name and prompt sent are trimmed copies, so
    // clearing the fields below does not affect the request.
    form->pending = view.send(request::CreateRoutine{.bot = form->bot,
                                                     .name = std::move(name),
                                                     .prompt = std::move(prompt),
                                                     .schedule = std::move(made->schedule),
                                                     .condition = std::move(made->condition)});
    // Only these two texts are emptied; kind, time, interval and conditions stay as the starting
    // point for the next routine.
    form->name.text.clear();
    form->prompt.text.clear();
    form->open = false;
  }
  view.render();
}

std::vector<Chip> chips(const State& state, const std::string& bot, orbrand_i18n::Lang lang) {
  // Captures the state by reference, which is fine because it is used only within this call. An id
  // that matches no bot gives nothing back.
  const orbrand_ipc::BotNameResolver names = [&state](std::string_view id) -> std::optional<std::string> {
    for (const auto& b : state.bots) {
      if (b.id == id) return b.name;
    }
    return std::nullopt;
  };
  std::vector<Chip> out;
  for (const auto* routine : of_bot(state, bot)) {
    const std::string described = orbrand_ipc::describe_routine_in(lang, *routine, names);
    out.push_back(Chip{
        .id = "routine-" + routine->id,
        .routine = routine->id,
        .text = orbrand_i18n::format(lang, routine->enabled ? "app.routines.chip" : "app.routines.chip_paused",
                                     {{"name", orbrand_ipc::shown_name(routine->name)}, {"schedule", described}}),
        .paused = !routine->enabled,
    });
  }
  return out;
}

Panel panel(const State& state, const std::string& bot, orbrand_i18n::Lang lang) {
  const auto text = [lang](std::string_view key) { return orbrand_i18n::lookup(lang, key); };
  // A form that belongs to another bot is treated as absent, so its open state, message and
  // pending delete question do not show up in this bot's panel.
  const RoutineForm* form = state.routine_form && state.routine_form->bot == bot ? &*state.routine_form : nullptr;
  Panel p;
  p.title = text("app.routines.title");
  p.new_label = text("app.routines.new");
  for (const auto* routine : of_bot(state, bot)) {
    const bool confirming = form != nullptr && form->confirm_delete == routine->id;
    p.rows.push_back(Row{
        .routine = routine->id,
        .name = orbrand_ipc::shown_name(routine->name),
        .description = orbrand_ipc::describe_routine(lang, *routine),
        .toggle_id = "routine-toggle-" + routine->id,
        .toggle_label = text(routine->enabled ? "app.routines.pause" : "app.routines.resume"),
        .delete_id = "routine-delete-" + routine->id,
        .delete_label = text(confirming ? "app.routines.delete_confirm" : "app.routines.delete"),
        .delete_warning = confirming,
    });
  }
  if (p.rows.empty()) p.empty = text("app.routines.empty");
  // The title and the rows need no form; everything below describes one, so it is left at its
  // defaults.
  if (form == nullptr) return p;
  p.form_open = form->open;
  p.message = form->message;
  const auto kind = [&](Every every, const char* id, const char* key) {
    p.kinds.push_back(Choice{.id = id, .label = text(key), .on = form->every == every});
  };
  kind(Every::Weekday, "every-weekday", "app.routines.every_weekday");
  kind(Every::Day, "every-day", "app.routines.every_day");
  kind(Every::Week, "every-week", "app.routines.every_week");
  kind(Every::Minutes, "every-minutes", "app.routines.every_minutes");
  if (form->every == Every::Week) {
    // The position is the weekday number, 0 for Monday to 6 for Sunday, the same number that the
    // form stores and a weekly schedule receives. The order must not change.
    static constexpr const char* days[] = {"app.routines.mon", "app.routines.tue", "app.routines.wed",
                                           "app.routines.thu", "app.routines.fri", "app.routines.sat",
                                           "app.routines.sun"};
    for (std::uint8_t i = 0; i < 7; ++i) {
      p.weekdays.push_back(Choice{.id = fmt::format("weekday-{}", i), .label = text(days[i]), .on = form->weekday == i});
    }
  }
  // Offers just the conditions that schedule() reads for the chosen kind, so a box that would have
  // no effect is not shown.
  if (form->every == Every::Minutes) {
    p.conditions.push_back(Choice{.id = "routine-new-mail", .label = text("app.routines.only_new_mail"), .on = form->new_mail});
    p.conditions.push_back(
        Choice{.id = "routine-case-changed", .label = text("app.routines.only_case_changed"), .on = form->case_changed});
  } else {
    p.conditions.push_back(
        Choice{.id = "routine-case-stalled", .label = text("app.routines.only_case_stalled"), .on = form->case_stalled});
    // The days field appears only with its box ticked, which is also the only time its text is
    // checked.
    p.show_days = form->case_stalled;
  }
  return p;
}

}  // namespace orbrand::view::routines
