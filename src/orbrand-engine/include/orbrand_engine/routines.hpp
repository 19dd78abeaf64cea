#pragma once
// Making and keeping routines: the engine's operations behind the apps' requests and recipe
// import, and the helpers they share with the bots' routines tools and the readers of
// model-written routines (a schedule out of a tool's or a model's JSON, the machine's own time
// zone, a routine described with its bots' names, and a webhook routine's address).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/condition.hpp"
#include "orbrand_ipc/routine.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_engine {
class Shared;
}
namespace orbrand_store {
class Store;
}

namespace orbrand_engine::routines {

// The name of the machine's time zone ("Europe/Oslo"); "UTC" when it cannot be read.
std::string local_tz();

// The schedule in the `schedule` member of a tool's arguments. A clock schedule (daily,
// weekdays, weekly, cron) given without `tz` runs in the machine's zone; a `tz` given as ""
// stays as it is. The errors are meant for the model that wrote the arguments: "missing
// `schedule`", "`schedule` is not valid: " and the reader's message, the schedule's own
// objection, or the refusal of an event schedule.
base::Result<tavik_core::orchestration::Schedule> schedule_from(const base::json::Value& arguments);

// The schedule with an empty `tz` replaced by `local_tz()`; other schedules unchanged.
tavik_core::orchestration::Schedule with_local_zone(tavik_core::orchestration::Schedule schedule);

// When the routine runs, in the language, naming the bot a run_finished routine waits for. The
// store's lock is held for the whole description.
std::string named(Shared& shared, orbrand_i18n::Lang lang, const orbrand_ipc::Routine& routine);

// " (webhook: POST http://127.0.0.1:{port}/hooks/{token})" for a webhook routine, with the port
// the server is bound to (else the one it will ask for); "" for any other routine.
std::string webhook_note(const orbrand_ipc::Routine& routine);

// "«{folder}» cannot be a folder's name: one plain name, like "Utlegg"", the name trimmed.
std::string folder_refusal(std::string_view folder);

// Stores the routine with its notice in the bot's thread, then tells the apps. A new_files folder
// that is not one plain name is refused first, and the folder is made before anything is stored:
// an error, the store's refusals among them, leaves nothing stored and nothing told.
// `restart_idle_agent` is called for the bot of a new_files routine so that its next turn knows
// the folder.
base::Result<orbrand_ipc::Routine> create(Shared& shared, std::string_view bot, std::string_view name,
                                          std::string_view prompt, tavik_core::orchestration::Schedule schedule,
                                          const std::optional<orbrand_ipc::Condition>& condition,
                                          const std::function<void(const std::string& bot)>& restart_idle_agent);
// The routines of the bot, or of every bot, oldest first.
base::Result<std::vector<orbrand_ipc::Routine>> list(Shared& shared, const std::optional<std::string>& bot);
// Switched on or off, its next time counted from now; the apps are told.
base::Result<orbrand_ipc::Routine> set_enabled(Shared& shared, std::string_view id, bool enabled);
// Deleted; the apps and the bot's thread are told. A failing notice is an error after the
// routine is gone.
base::Result<orbrand_ipc::Routine> remove(Shared& shared, std::string_view id);

// The text of the notice "⏱ Created routine …", `when` the routine's time as told.
std::string created_notice(const orbrand_ipc::Routine& routine, const std::string& when);
// The text of the notice "⏱ Deleted routine …".
std::string deleted_notice(const orbrand_ipc::Routine& routine);

// A routine's change and the notice in its bot's thread that tells the user of it, written in one
// transaction under one hold of the store: a daemon ending between the two never leaves a routine
// its thread does not mention, nor a notice of a change that was not made. `change` makes the
// change and returns the routine; `text` words the notice. Nothing is emitted.
struct Told {
  orbrand_ipc::Routine routine;
  tavik_core::model::TranscriptItem notice;
};
base::Result<Told> told(Shared& shared,
                        const std::function<base::Result<orbrand_ipc::Routine>(orbrand_store::Store&)>& change,
                        const std::function<std::string(orbrand_store::Store&, const orbrand_ipc::Routine&)>& text);
// Emits the stored notice and its bot; the routine's own event is the caller's, before this.
void announce(Shared& shared, const Told& told);
// When the routine runs, in the language, naming the bot a run_finished routine waits for, read
// from the store the caller holds.
std::string named(orbrand_store::Store& store, orbrand_i18n::Lang lang, const orbrand_ipc::Routine& routine);

}  // namespace orbrand_engine::routines
