// The routines tools: a bot's own routines made, listed and deleted through the gateway.

#include "orbrand_engine/routines_tools.hpp"

#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/files.hpp"
#include "orbrand_engine/routines.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand_engine::routines {

namespace {

using Json = nlohmann::ordered_json;
using orbrand_connectors::arg_str;
using orbrand_ipc::Condition;

// Lets a bot manage its own routines by tool calls and words the proposal card for such a call.
// Routines::call sends each tool name to its method, which reads the JSON arguments, does the work
// through the shared routine functions, and answers in English text for the model. The notices and
// cards are in the current language instead. The schemas and descriptions are what the model sees,
// so they have to agree with what schedule_from and condition_from accept.
constexpr std::string_view create_description =
    "Set up a routine: you are given `prompt` again on a schedule, also when the user's window is closed. Use it "
    "when the user asks for something to happen regularly.";
// None of the examples has a `tz`; schedule_from adds the machine's zone to those that need one,
// which is what makes the last sentence true.
constexpr std::string_view schedule_description =
    R"(One of: {"kind":"daily","time":"07:00"}, {"kind":"weekdays","time":"07:00"}, )"
    R"({"kind":"weekly","weekday":0,"time":"08:00"} (0 = Monday), {"kind":"interval","minutes":60}, )"
    R"({"kind":"once","at":"2026-10-20T07:00:00Z"}, {"kind":"cron","expr":"0 7 * * 1-5"}. )"
    R"(Times are the user's local time.)";
// The defaults told here, 15 minutes and 7 days, are set again in condition_from, and the two
// places have to agree.
constexpr std::string_view only_when_description =
    R"("new_mail": at those times, run only if mail has come to your inbox since the last look. Orbrand checks )"
    R"(without you, so a quiet inbox costs nothing. Pair it with an interval such as every 10 minutes. )"
    R"("run_finished": run right after another bot (`after_bot`) finishes a run; you get its last reply. )"
    R"("webhook": run right after something on this computer calls the routine's webhook; you get the address back, )"
    R"(and the request's body when it runs. For these two, `schedule` is when else to look, e.g. once a day. )"
    R"("new_files": at those times, run only if files have come to ~/Orbrand/<folder> (made for you); you get )"
    R"(their names, and tools to read them and move them to Done. Pair it with an interval. "before_meeting": at )"
    R"(those times, run only if a meeting in your calendar starts within `minutes` (15 by default); you get the )"
    R"(meeting, once. Pair it with an interval of about 5 minutes. "case_changed": at those times, run only if )"
    R"(another bot or the user wrote in a case you are in; you get which cases. Pair it with an interval such as )"
    R"(every 15 minutes. "case_stalled": at those times, run only if an open case you are in has had nothing new )"
    R"(for `days` (7 by default); each stillness once. Pair it with a daily or weekday schedule.)";

// An empty description leaves the member out altogether, as for the `id` of routines_delete.
Json property(std::string_view type, std::string_view description) {
  Json made = Json::object();
  made["type"] = type;
  if (!description.empty()) made["description"] = description;
  return made;
}

// The members that belong to a single `only_when` kind are not marked as required, since a schema
// this flat cannot tie them to that kind; condition_from checks them when the kind calls for them.
base::json::Value create_schema() {
  Json properties = Json::object();
  properties["name"] = property("string", R"(Short name, e.g. "Morgensortering")");
  properties["prompt"] = property("string", "What to do each time, written as an instruction to yourself");
  properties["schedule"] = property("object", schedule_description);
  Json only_when = Json::object();
  only_when["type"] = "string";
  // Each name here needs its branch in condition_from, which refuses names it does not know.
  only_when["enum"] = Json::array(
      {"new_mail", "run_finished", "webhook", "new_files", "before_meeting", "case_changed", "case_stalled"});
  only_when["description"] = only_when_description;
  properties["only_when"] = std::move(only_when);
  properties["days"] = property("integer", "For case_stalled: how many days without news, 1 to 90");
  properties["minutes"] = property("integer", "For before_meeting: how long before, 1 to 240");
  properties["after_bot"] = property("string", "For run_finished: the other bot's name");
  properties["folder"] = property("string", R"(For new_files: the folder's name, e.g. "Utlegg")");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"name", "prompt", "schedule"});
  return base::json::from_raw(std::move(schema));
}

// The tool takes no arguments, since the bot is known from the call, but the schema still has to
// be an object.
base::json::Value list_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  return base::json::from_raw(std::move(schema));
}

base::json::Value delete_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object({{"id", property("string", "")}});
  schema["required"] = Json::array({"id"});
  return base::json::from_raw(std::move(schema));
}

// A whole number from 1 to `most`, `otherwise` when absent or null, none for anything else.
std::optional<std::uint32_t> whole_number(const Json& args, const char* name, std::uint32_t otherwise,
                                          std::uint32_t most) {
  const auto found = args.find(name);
  if (found == args.end() || found->is_null()) return otherwise;
  // Fractions and strings are refused, even 7.0 and "7", rather than rounded or parsed.
  if (!found->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so each is read as its own type.
  // The range is checked in 64 bits before narrowing: 4294967297 is refused, where a cast made
  // first would turn it into 1.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value < 1 || value > most) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 1 || value > most) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Text that cannot be lowered is compared as it stands. Names have to pass through here on both
// sides of a comparison.
std::string lower(std::string_view text) {
  auto lowered = base::utf8::lower_case(text);
  return lowered ? std::move(lowered).value() : std::string(text);
}

// The condition `only_when` names, made ready to store (a new_files folder is made here); none
// without one.
base::Result<std::optional<Condition>> condition_from(Shared& shared, const base::json::Value& arguments) {
  const auto& args = base::json::raw(arguments);
  const auto found = args.is_object() ? args.find("only_when") : args.end();
  // A value that is absent, not a string or empty means no condition and raises no error.
  // Arguments that are no object also end here, because `found` is then the end iterator.
  if (found == args.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    return std::optional<Condition>();
  const auto& kind = found->get_ref<const std::string&>();
  if (kind == "new_mail") return std::optional<Condition>(Condition::NewMail{});
  // No token is set here; webhook_note takes it from the routine that the store returns.
  if (kind == "webhook") return std::optional<Condition>(Condition::Webhook{});
  if (kind == "case_changed") return std::optional<Condition>(Condition::CaseChanged{});
  if (kind == "new_files") {
    // Trimmed before the check, so the name that is tested, made as a folder and stored is one and
    // the same.
    const std::string folder(base::utf8::trim_white_space(TRY(arg_str(arguments, "folder"))));
    if (!orbrand_ipc::valid_folder(folder)) return base::fail(folder_refusal(folder));
    TRY(files::folder(folder));
    return std::optional<Condition>(Condition::NewFiles{folder});
  }
  if (kind == "case_stalled") {
    // With the limits given, no `days` gives 7, 90 is accepted, and 0 or 91 gives none and so the
    // error below.
    const auto days = whole_number(args, "days", 7, 90);
    if (!days) return base::fail("days is a whole number from 1 to 90");
    return std::optional<Condition>(Condition::CaseStalled{*days});
  }
  if (kind == "before_meeting") {
    const auto minutes = whole_number(args, "minutes", 15, 240);
    if (!minutes) return base::fail("minutes is a whole number from 1 to 240");
    return std::optional<Condition>(Condition::BeforeMeeting{*minutes});
  }
  if (kind == "run_finished") {
    // Spaces around the name and its letter case do not matter. `who` is lowered once here, and
    // each bot's name is lowered in the loop; an id has to equal the lowered text exactly.
    const std::string who = lower(base::utf8::trim_white_space(TRY(arg_str(arguments, "after_bot"))));
    const auto bots = TRY(shared.store()->lock()->bots());
    // The condition keeps the bot's id, whether the model gave the id or the name, so it does not
    // hang on the name. The first match in the store's order wins.
    for (const auto& bot : bots)
      if (bot.id == who || lower(bot.name) == who) return std::optional<Condition>(Condition::RunFinished{bot.id});
    return base::fail("no bot is called «" + who + "»");
  }
  return base::fail("unknown `only_when`: " + kind);
}

// A routine without a next run reads as "never" instead of as an empty time.
std::string local_minute(const std::optional<base::Instant>& at) {
  if (!at) return "never";
  return base::format_time("%Y-%m-%d %H:%M", base::local_zone().local_time(at->to_sys_seconds()));
}

}  // namespace

Routines::Routines(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Looked up on each call, so the label follows a change of the current language.
std::string Routines::label() const {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connector.routines");
}

// The names have to match those tested in call and describe. Only listing is classed as Read,
// since the other two change what is stored.
std::vector<orbrand_connectors::ToolSpec> Routines::tools() const {
  using orbrand_connectors::ActionClass;
  return {
      {"routines_create", std::string(create_description), create_schema(), ActionClass::Internal},
      {"routines_list", "List your routines.", list_schema(), ActionClass::Read},
      {"routines_delete", "Delete one of your routines.", delete_schema(), ActionClass::Internal},
  };
}

base::Result<orbrand_connectors::Outcome> Routines::call(std::string_view bot, std::string_view tool,
                                                         const base::json::Value& args) const {
  // Starts as the error for an unknown tool, so a name that matches no branch falls through to it.
  // The calls below reach the class's own create, list and remove, which hide the namespace's
  // functions of the same names.
  base::Result<std::string> text = base::fail("unknown tool " + std::string(tool));
  if (tool == "routines_create")
    text = create(bot, args);
  else if (tool == "routines_list")
    text = list(bot);
  else if (tool == "routines_delete")
    text = remove(bot, args);
  if (!text) return std::move(text).error();
  return orbrand_connectors::Outcome(orbrand_connectors::Outcome::Text{std::move(text).value()});
}

// All arguments are read before the store is changed, and the first one that cannot be used ends
// the call with its error.
base::Result<std::string> Routines::create(std::string_view bot, const base::json::Value& args) const {
  auto schedule = TRY(schedule_from(args));
  auto condition = TRY(condition_from(*shared_, args));
  const auto name = TRY(arg_str(args, "name"));
  const auto prompt = TRY(arg_str(args, "prompt"));
  // Filled inside told's callback, where the locked store is at hand to look up bot names. The
  // model's answer needs the English wording, while the notice made beside it needs the user's
  // language.
  std::string when_en;
  const auto made = TRY(told(
      *shared_,
      [&](orbrand_store::Store& store) {
        // The last argument records that a bot made the routine; the namespace's create passes
        // "user" there.
        return store.create_routine(bot, name, prompt, schedule, condition, "bot");
      },
      [&](orbrand_store::Store& store, const orbrand_ipc::Routine& routine) {
        when_en = named(store, orbrand_i18n::Lang::En, routine);
        return created_notice(routine, named(store, orbrand_i18n::CURRENT.get(), routine));
      }));
  const auto& routine = made.routine;
  // The bot is in the middle of the turn that made this call, so the restart is put off until that
  // turn is over.
  if (condition && std::holds_alternative<Condition::NewFiles>(*condition)) shared_->restart_after_turn(bot);
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{routine}));
  announce(*shared_, made);
  // Built from the stored routine, which carries the id, the webhook's token and the next run,
  // none of which the arguments had.
  return "Created routine " + routine.id + " «" + routine.name + "»: " + when_en + "." + webhook_note(routine) +
         " Next run " + local_minute(routine.next_run_at) + ".";
}

base::Result<std::string> Routines::list(std::string_view bot) const {
  const auto routines = TRY(shared_->store()->lock()->routines(std::string(bot)));
  if (routines.empty()) return std::string("No routines.");
  std::string text;
  for (const auto& routine : routines) {
    if (!text.empty()) text += "\n";
    // Takes the lock anew for each routine, which works because the lock used to read the list was
    // given up at the end of that statement.
    text += routine.id + " «" + routine.name + "»: " + named(*shared_, orbrand_i18n::Lang::En, routine) +
            (routine.enabled ? "" : " (paused)") + " — " + routine.prompt;
  }
  return text;
}

base::Result<std::string> Routines::remove(std::string_view bot, const base::json::Value& args) const {
  const auto id = TRY(arg_str(args, "id"));
  const auto taken = TRY(told(
      *shared_,
      [&](orbrand_store::Store& store) -> base::Result<orbrand_ipc::Routine> {
        // Looked up under the same lock as the deletion, so the routine whose owner was checked is
        // the one that goes.
        const auto found = TRY(store.routine(id));
        // Another bot's routine is not there for this bot.
        if (found.bot != bot) return base::fail("no routine " + id);
        return store.delete_routine(id);
      },
      [](orbrand_store::Store&, const orbrand_ipc::Routine& routine) { return deleted_notice(routine); }));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::RoutineDeleted{taken.routine.id, taken.routine.bot}));
  announce(*shared_, taken);
  return "Deleted routine «" + taken.routine.name + "».";
}

orbrand_ipc::Proposal Routines::describe(std::string_view, std::string_view tool, const base::json::Value& args) const {
  const auto lang = orbrand_i18n::CURRENT.get();
  orbrand_ipc::Proposal card;
  if (tool == "routines_delete") {
    card.title = orbrand_i18n::lookup(lang, "daemon.routine.propose_delete");
  } else {
    const auto& raw = base::json::raw(args);
    // Gives null both for a missing member and for arguments that are no object, so the uses below
    // need only one test.
    const auto member = [&raw](const char* name) -> const Json* {
      if (!raw.is_object()) return nullptr;
      const auto found = raw.find(name);
      return found == raw.end() ? nullptr : &*found;
    };
    const auto* name = member("name");
    const std::string shown_name =
        name && name->is_string() ? name->get<std::string>() : orbrand_i18n::lookup(lang, "daemon.routine.unnamed");
    // The same reader as in create, so the card describes the schedule, zone included, that the
    // call would store. Its error is dropped here and comes up when the call is made.
    const auto schedule = schedule_from(args);
    std::string when = schedule ? orbrand_ipc::describe_schedule_in(lang, schedule.value()) : std::string();
    const auto* only_when = member("only_when");
    if (only_when && only_when->is_string() && only_when->get_ref<const std::string&>() == "new_mail")
      when = orbrand_i18n::format(lang, "daemon.schedule.new_mail", {{"when", when}});
    card.title = orbrand_i18n::format(lang, "daemon.routine.propose_create", {{"name", shown_name}, {"when", when}});
  }
  // Runs for both tools, so the body stays empty for a deletion that gives only an `id`.
  const auto* prompt = [&]() -> const Json* {
    const auto& raw = base::json::raw(args);
    if (!raw.is_object()) return nullptr;
    const auto found = raw.find("prompt");
    return found == raw.end() || !found->is_string() ? nullptr : &*found;
  }();
  if (prompt) card.body = prompt->get<std::string>();
  return card;
}

}  // namespace orbrand_engine::routines
