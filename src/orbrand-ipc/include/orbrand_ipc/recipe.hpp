#pragma once
// A recipe: one bot as a small JSON document that travels between installations, in files, on
// the socket and inside packs. It never carries the bot's id, thread, memories, sign-ins,
// connections or webhook keys. Every recipe enters through `Recipe::parse`; `asks` lists, for
// the user to see before the bot is made, what it would do beyond the defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/condition.hpp"
#include "orbrand_ipc/repeats.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/policy.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_ipc::recipe {

// The format version this build writes and reads.
inline constexpr std::uint32_t recipe_version = 1;

// Inside a recipe a `run_finished` condition names the other bot by its name, not its id, and
// a `webhook` condition's token is empty: a key never travels.
struct RecipeRoutine {
  std::string name;
  std::string prompt;
  tavik_core::orchestration::Schedule schedule;
  std::optional<Condition> condition;  // none: the schedule alone starts it

  friend bool operator==(const RecipeRoutine&, const RecipeRoutine&) = default;
};

namespace ask {

// Mail to one domain goes out without asking.
struct Sends {
  std::string domain;
  bool logged = false;
  friend bool operator==(const Sends&, const Sends&) = default;
};
// A whole class of actions goes without asking (`internal`, or `send` to any domain).
struct Class {
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Internal;
  bool logged = false;
  friend bool operator==(const Class&, const Class&) = default;
};
struct Browser {
  std::vector<std::string> sites;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Delegates {
  friend bool operator==(const Delegates&, const Delegates&) = default;
};
// A routine that runs by itself; `when` is its schedule already put into words.
struct Runs {
  std::string name;
  std::string when;
  friend bool operator==(const Runs&, const Runs&) = default;
};
struct Webhook {
  std::string name;  // the routine's
  friend bool operator==(const Webhook&, const Webhook&) = default;
};
struct Folder {
  std::string folder;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct NoDailyLimit {
  friend bool operator==(const NoDailyLimit&, const NoDailyLimit&) = default;
};

}  // namespace ask

// One thing a recipe asks for beyond the defaults. Held in memory only: clients get the texts of
// `describe_ask`.
struct Ask : std::variant<ask::Sends, ask::Class, ask::Browser, ask::Delegates, ask::Runs, ask::Webhook, ask::Folder,
                          ask::NoDailyLimit> {
  using Variant = std::variant<ask::Sends, ask::Class, ask::Browser, ask::Delegates, ask::Runs, ask::Webhook,
                               ask::Folder, ask::NoDailyLimit>;
  using Variant::Variant;

  using Sends = ask::Sends;
  using Class = ask::Class;
  using Browser = ask::Browser;
  using Delegates = ask::Delegates;
  using Runs = ask::Runs;
  using Webhook = ask::Webhook;
  using Folder = ask::Folder;
  using NoDailyLimit = ask::NoDailyLimit;

  friend bool operator==(const Ask&, const Ask&) = default;
};

struct Recipe {
  std::uint32_t orbrand_recipe = recipe_version;
  std::string name;
  std::string role;
  std::string instructions;
  std::optional<AgentKind> agent;    // none: the bot has none set
  std::optional<std::string> model;  // carried unchanged
  orbrand_policy::Policy policy;
  std::optional<std::uint64_t> run_token_budget;  // none: no limit for a run
  std::optional<double> daily_budget_usd;         // none: no daily limit; not finite: written as null
  std::vector<std::string> browser_domains;
  bool delegates = false;
  std::vector<RecipeRoutine> routines;

  // Reads and checks a recipe's text: "not a bot recipe: <the reader's fault and its place>",
  // then the version, then a blank name. Otherwise the recipe exactly as read.
  static base::Result<Recipe> parse(std::string_view text);

  // The checks after reading, for a recipe that was read as part of something else: the version,
  // then the name. The same messages as `parse`.
  base::Result<void> check() const;

  // What the recipe asks for beyond the defaults, in the order the user should read it. The
  // language only puts the routines' schedules into words.
  std::vector<Ask> asks(orbrand_i18n::Lang lang) const;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// The sentence for one ask, from the catalogue key "daemon.recipe.ask.<kind>".
std::string describe_ask(orbrand_i18n::Lang lang, const Ask& ask);

// The recipe's JSON with all twelve keys: compact for the socket, indented for files.
std::string write(const Recipe& recipe);
std::string write_pretty(const Recipe& recipe);

}  // namespace orbrand_ipc::recipe

template <>
inline constexpr auto base::json::describe<orbrand_ipc::recipe::RecipeRoutine> = orbrand_ipc::refusing_repeats(
    base::json::record("RecipeRoutine", base::json::field("name", &orbrand_ipc::recipe::RecipeRoutine::name),
                       base::json::field("prompt", &orbrand_ipc::recipe::RecipeRoutine::prompt),
                       base::json::field("schedule", &orbrand_ipc::recipe::RecipeRoutine::schedule),
                       base::json::field("condition", &orbrand_ipc::recipe::RecipeRoutine::condition))
        .without_array_form());

template <>
inline constexpr auto base::json::describe<orbrand_ipc::recipe::Recipe> = orbrand_ipc::refusing_repeats(
    base::json::record(
        "Recipe", base::json::field("orbrand_recipe", &orbrand_ipc::recipe::Recipe::orbrand_recipe),
        base::json::field("name", &orbrand_ipc::recipe::Recipe::name),
        base::json::field("role", &orbrand_ipc::recipe::Recipe::role, base::json::default_when_missing),
        base::json::field("instructions", &orbrand_ipc::recipe::Recipe::instructions, base::json::default_when_missing),
        base::json::field("agent", &orbrand_ipc::recipe::Recipe::agent),
        base::json::field("model", &orbrand_ipc::recipe::Recipe::model),
        base::json::field("policy", &orbrand_ipc::recipe::Recipe::policy, base::json::default_when_missing),
        base::json::field("run_token_budget", &orbrand_ipc::recipe::Recipe::run_token_budget),
        base::json::field("daily_budget_usd", &orbrand_ipc::recipe::Recipe::daily_budget_usd),
        base::json::field("browser_domains", &orbrand_ipc::recipe::Recipe::browser_domains,
                          base::json::default_when_missing),
        base::json::field("delegates", &orbrand_ipc::recipe::Recipe::delegates, base::json::default_when_missing),
        base::json::field("routines", &orbrand_ipc::recipe::Recipe::routines, base::json::default_when_missing))
        .without_array_form());

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::recipe::Recipe);
