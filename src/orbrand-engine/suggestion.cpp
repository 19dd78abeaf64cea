// The designer instructions, the reading of a model's suggestion and the weekday correction.

#include "orbrand_engine/suggestion.hpp"

#include <array>
#include <optional>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_engine/routines.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::suggestion {

namespace {

using Json = nlohmann::ordered_json;

std::string text(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args = {}) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

std::string trimmed_text(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return std::string(base::utf8::trim_white_space(found->get_ref<const std::string&>()));
}

// Monday first; each day's English and Norwegian names, in lower case.
constexpr std::array<std::array<std::string_view, 2>, 7> weekday_names{{
    {"monday", "mandag"},
    {"tuesday", "tirsdag"},
    {"wednesday", "onsdag"},
    {"thursday", "torsdag"},
    {"friday", "fredag"},
    {"saturday", "lørdag"},
    {"sunday", "søndag"},
}};

}  // namespace

const std::string_view instructions =
    "You design AI colleagues for Orbrand. The user describes, in their own words, a role they want a bot for. "
    "Propose the bot. Reply with JSON only, no prose, in this shape:\n"
    "{\"name\": \"short name, like Inbox Manager\", \"role\": \"one line\", \"instructions\": \"bullet points in the "
    "user's language: what to do, how, and what never to do\", \"routine\": null or {\"name\": \"\u2026\", "
    "\"prompt\": \"what to do each time\", \"schedule\": {\"kind\": \"daily\"|\"weekdays\", \"time\": \"07:00\"} or "
    "{\"kind\": \"weekly\", \"weekday\": 0, \"time\": \"08:00\"} (weekday 0 is Monday, 4 is Friday, 6 is Sunday) or "
    "{\"kind\": \"interval\", \"minutes\": 60}, \"only_when\": null or \"new_mail\"}}\n"
    "Suggest a routine only when the role is regular work. For work on incoming mail, an interval of 10 minutes with "
    "\"only_when\": \"new_mail\" runs only when mail has come, and costs nothing otherwise. The bot can read and draft "
    "mail, archive, remember and set routines; anything sent in the user's name waits for their approval, so do not "
    "promise otherwise.";

std::string prompt(std::string_view description) {
  return "The user's description:\n\n" + std::string(description);
}

base::Result<orbrand_ipc::Suggestion> parse_suggestion(std::string_view answer) {
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return base::fail(text("daemon.suggest.nothing_back"));
  auto parsed = base::json::Value::parse(answer.substr(first, last - first + 1));
  if (!parsed) return base::fail(text("daemon.suggest.unreadable", {{"error", parsed.error().to_string()}}));
  static const Json no_object = Json::object();
  const Json& value = base::json::raw(*parsed).is_object() ? base::json::raw(*parsed) : no_object;

  orbrand_ipc::Suggestion suggestion;
  suggestion.bot.name = trimmed_text(value, "name");
  if (suggestion.bot.name.empty()) return base::fail(text("daemon.suggest.no_name"));

  if (const auto routine = value.find("routine"); routine != value.end() && routine->is_object()) {
    const auto schedule = routine->find("schedule");
    Json arguments = Json::object();
    arguments["schedule"] = schedule == routine->end() ? Json() : *schedule;
    auto read = routines::schedule_from(base::json::from_raw(std::move(arguments)));
    if (!read) return base::fail(text("daemon.suggest.routine", {{"error", read.error().to_string()}}));
    orbrand_ipc::SuggestedRoutine suggested;
    suggested.schedule = std::move(read).value();
    const auto name = routine->find("name");
    suggested.name = name != routine->end() && name->is_string() ? name->get<std::string>()
                                                                 : text("daemon.routine.default_name");
    const auto prompt = routine->find("prompt");
    if (prompt != routine->end() && prompt->is_string()) suggested.prompt = prompt->get<std::string>();
    const auto only_when = routine->find("only_when");
    if (only_when != routine->end() && only_when->is_string() && only_when->get_ref<const std::string&>() == "new_mail")
      suggested.condition = orbrand_ipc::Condition(orbrand_ipc::Condition::NewMail{});
    suggestion.routine = std::move(suggested);
  }

  suggestion.bot.role = trimmed_text(value, "role");
  suggestion.bot.instructions = trimmed_text(value, "instructions");
  return suggestion;
}

void fix_weekday(orbrand_ipc::Suggestion& suggestion, std::string_view description) {
  if (!suggestion.routine) return;
  auto* weekly = std::get_if<tavik_core::orchestration::Weekly>(&suggestion.routine->schedule);
  if (weekly == nullptr) return;
  // Text that is not UTF-8 is repaired first, so a stray byte cannot hide the day's name.
  auto lowered = base::utf8::lower_case(base::utf8::repair(description));
  if (!lowered) return;
  std::optional<std::uint8_t> named;
  for (std::size_t day = 0; day < weekday_names.size(); ++day) {
    bool found = false;
    for (const auto name : weekday_names[day]) found = found || lowered->find(name) != std::string::npos;
    if (!found) continue;
    if (named) return;  // two days or more
    named = static_cast<std::uint8_t>(day);
  }
  if (named) weekly->weekday = *named;
}

std::optional<base::Result<std::string>> DesignerAnswer::take(const tavik_provider::events::ProviderEvent& event) {
  using E = tavik_provider::events::ProviderEvent;
  const auto told = [](const std::optional<std::string>& given, std::string_view key) {
    if (given && !base::utf8::trim_white_space(*given).empty()) return base::fail(*given);
    return base::fail(text(key));
  };
  const E::Variant& kind = event;
  if (const auto* message = std::get_if<E::Message>(&kind)) {
    text_ += message->text;
  } else if (const auto* ended = std::get_if<E::TurnEnded>(&kind)) {
    if (!ended->is_error) return base::Result<std::string>(std::move(text_));
    return base::Result<std::string>(told(ended->error, "daemon.suggest.agent_failed"));
  } else if (const auto* exited = std::get_if<E::Exited>(&kind)) {
    return base::Result<std::string>(told(exited->text, "daemon.suggest.agent_stopped"));
  }
  return std::nullopt;
}

base::Error DesignerAnswer::stopped() { return base::fail(text("daemon.suggest.agent_stopped")); }

void note_on_device_failure(std::string_view full_text) {
  detail::log()->info("the on-device model's suggestion: {}", full_text);
}

}  // namespace orbrand_engine::suggestion
