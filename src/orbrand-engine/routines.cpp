// Making and keeping routines, schedules read from what a model wrote, and the machine's time
// zone.

#include "orbrand_engine/routines.hpp"

#include <string_view>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/files.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/webhook.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine::routines {

namespace orchestration = tavik_core::orchestration;

// Turns a schedule written as JSON into a checked one and carries routines through being made,
// switched on or off, and deleted. Making and deleting go through told, which changes the store
// and appends the bot's notice under one lock; the events go out after it returns. Switching only
// emits the routine's event and leaves no notice. Schedules without a zone get the machine's, or
// UTC when that has no name.
std::string local_tz() {
  std::string name = base::local_zone().name();
  return name.empty() ? std::string("UTC") : name;
}

// Errors come back as text that names the argument, so whoever wrote the schedule can correct it.
base::Result<orchestration::Schedule> schedule_from(const base::json::Value& arguments) {
  const auto& args = base::json::raw(arguments);
  if (!args.is_object() || !args.contains("schedule")) return base::fail("missing `schedule`");
  // This is a copy, so adding `tz` below leaves the caller's arguments as they were.
  auto given = args.at("schedule");
  if (given.is_object()) {
    const auto kind = given.find("kind");
    // Only kinds tied to a time of day get a zone: {"kind":"daily","time":"07:00"} gains `tz`,
    // while interval and once do not. A `tz` that is present is left alone, whatever its value.
    if (kind != given.end() && kind->is_string() && !given.contains("tz")) {
      const auto& name = kind->get_ref<const std::string&>();
      // The JSON object keeps its members in a vector, so adding `tz` can move them and leave
      // `kind` and `name` dangling. Neither may be read after this line.
      if (name == "daily" || name == "weekdays" || name == "weekly" || name == "cron") given["tz"] = local_tz();
    }
  }
  auto read = base::json::read_json<orchestration::Schedule>(given);
  if (!read) return base::fail("`schedule` is not valid: " + read.error().to_string());
  auto schedule = std::move(read).value();
  if (auto valid = schedule.validate(); !valid) return base::fail(valid.error().to_string());
  // On is a kind the type can hold and may well have passed the checks above, but it is not a
  // time, so it is refused here by itself.
  if (std::holds_alternative<orchestration::On>(schedule))
    return base::fail(
        "`schedule` must be a time: once, interval, daily, weekdays, weekly or cron. For new mail or a webhook, use "
        "`only_when`.");
  return schedule;
}

// Covers schedules that did not come through schedule_from. The test for a `tz` member is made at
// compile time for each kind, so a new kind with that member is covered without a change here.
orchestration::Schedule with_local_zone(orchestration::Schedule schedule) {
  std::visit(
      [](auto& kind) {
        if constexpr (requires { kind.tz; })
          if (kind.tz.empty()) kind.tz = local_tz();
      },
      static_cast<orchestration::Schedule::Variant&>(schedule));
  return schedule;
}

// This overload works on a store that is already locked, as inside told's callbacks. The one
// taking Shared locks for itself, and calling it there would ask for the lock a second time while
// told still holds it.
std::string named(orbrand_store::Store& store, orbrand_i18n::Lang lang, const orbrand_ipc::Routine& routine) {
  const orbrand_ipc::BotNameResolver name_of = [&store](std::string_view bot) -> std::optional<std::string> {
    auto found = store.bot(bot);
    if (!found) return std::nullopt;
    return found.value().name;
  };
  return orbrand_ipc::describe_routine_in(lang, routine, name_of);
}

std::string named(Shared& shared, orbrand_i18n::Lang lang, const orbrand_ipc::Routine& routine) {
  auto locked = shared.store()->lock();
  return named(*locked, lang, routine);
}

// The text begins with a space and is empty without a webhook, so callers can append it to a
// sentence unconditionally.
std::string webhook_note(const orbrand_ipc::Routine& routine) {
  const auto* hook = routine.condition ? std::get_if<orbrand_ipc::Condition::Webhook>(&*routine.condition) : nullptr;
  if (!hook) return {};
  return " (webhook: POST http://127.0.0.1:" + std::to_string(webhook::address_port()) + "/hooks/" + hook->token + ")";
}

std::string folder_refusal(std::string_view folder) {
  return "«" + std::string(base::utf8::trim_white_space(folder)) +
         "» cannot be a folder's name: one plain name, like \"Utlegg\"";
}

// The caller words `when`, and so decides whether another bot's name appears in the notice.
std::string created_notice(const orbrand_ipc::Routine& routine, const std::string& when) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.routine.created",
                              {{"name", routine.name}, {"when", when}, {"webhook", webhook_note(routine)}});
}

std::string deleted_notice(const orbrand_ipc::Routine& routine) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.routine.deleted", {{"name", routine.name}});
}

// Both callbacks run with the lock held, so they have to use the store they are given. `text` runs
// after `change` and sees the routine as the store returned it.
base::Result<Told> told(Shared& shared,
                        const std::function<base::Result<orbrand_ipc::Routine>(orbrand_store::Store&)>& change,
                        const std::function<std::string(orbrand_store::Store&, const orbrand_ipc::Routine&)>& text) {
  auto locked = shared.store()->lock();
  orbrand_store::Store& store = *locked;
  std::optional<Told> made;
  TRY(store.together([&]() -> base::Result<void> {
    auto routine = TRY(change(store));
    tavik_core::model::Notice notice;
    notice.text = text(store, routine);
    auto item = TRY(store.append_item(routine.bot, tavik_core::model::ItemContent(std::move(notice))));
    // Set as the last step, so `made` holds a value whenever the work succeeded, which the
    // dereference at the end relies on.
    made = Told{std::move(routine), std::move(item)};
    return {};
  }));
  return std::move(*made);
}

// Meant for after told has returned, when the notice is stored and the lock released.
void announce(Shared& shared, const Told& told) {
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::Item{told.routine.bot, told.notice}));
  (void)shared.emit_bot(told.routine.bot);
}

base::Result<orbrand_ipc::Routine> create(Shared& shared, std::string_view bot, std::string_view name,
                                          std::string_view prompt, orchestration::Schedule schedule,
                                          const std::optional<orbrand_ipc::Condition>& condition,
                                          const std::function<void(const std::string& bot)>& restart_idle_agent) {
  // Done before anything is stored, so the store is handed a schedule whose zone is filled in.
  schedule = with_local_zone(std::move(schedule));
  // A recipe names the folder too: one plain name keeps it inside the folder of bot folders. The
  // folder is there before the routine that watches it.
  const auto* files = condition ? std::get_if<orbrand_ipc::Condition::NewFiles>(&*condition) : nullptr;
  if (files) {
    if (!orbrand_ipc::valid_folder(files->folder)) return base::fail(folder_refusal(files->folder));
    TRY(files::folder(files->folder));
  }
  const auto made = TRY(told(
      shared,
      [&](orbrand_store::Store& store) { return store.create_routine(bot, name, prompt, schedule, condition, "user"); },
      // The notice names no other bot: "when another bot finishes".
      [](orbrand_store::Store&, const orbrand_ipc::Routine& routine) {
        return created_notice(routine, orbrand_ipc::describe_routine(orbrand_i18n::CURRENT.get(), routine));
      }));
  // An empty function would throw if called, hence the second test. Restarting comes after told,
  // so a routine that could not be made restarts nothing.
  if (files && restart_idle_agent) restart_idle_agent(made.routine.bot);
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{made.routine}));
  announce(shared, made);
  return made.routine;
}

base::Result<std::vector<orbrand_ipc::Routine>> list(Shared& shared, const std::optional<std::string>& bot) {
  return shared.store()->lock()->routines(bot);
}

// The lock is held only for the statement that changes the store, not while the event goes out.
base::Result<orbrand_ipc::Routine> set_enabled(Shared& shared, std::string_view id, bool enabled) {
  auto routine = TRY(shared.store()->lock()->set_routine_enabled(id, enabled));
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{routine}));
  return routine;
}

// Deletes by id alone, whichever bot owns the routine; the bots' own tool checks the owner first.
// The deleted routine is returned, which is where the notice and the event get its name and bot.
base::Result<orbrand_ipc::Routine> remove(Shared& shared, std::string_view id) {
  const auto taken = TRY(told(
      shared, [&](orbrand_store::Store& store) { return store.delete_routine(id); },
      [](orbrand_store::Store&, const orbrand_ipc::Routine& routine) { return deleted_notice(routine); }));
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::RoutineDeleted{taken.routine.id, taken.routine.bot}));
  announce(shared, taken);
  return taken.routine;
}

}  // namespace orbrand_engine::routines
