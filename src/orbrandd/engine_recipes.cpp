// A bot as a recipe and back: the export reads one consistent state of the store; the import
// makes a bot with a unique name, completes its settings, makes the routines it can and tells
// the user in the new bot's thread what was left out.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "orbrand_engine/files.hpp"
#include "orbrand_engine/routines.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrandd/engine.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrandd {
namespace {

namespace recipe = orbrand_ipc::recipe;
using orbrand_engine::packs::same_ignoring_ascii_case;
using orbrand_ipc::Condition;

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("orbrand_engine::recipes")) return named;
  if (auto engine = spdlog::get("orbrand_engine")) return engine;
  return spdlog::default_logger();
}

// The base itself, else the base with " 2", " 3", … : the first that no bot's name equals.
std::string unique_name(const std::string& base, const std::vector<orbrand_ipc::Bot>& bots) {
  std::string candidate = base;
  for (std::uint64_t counter = 2;; ++counter) {
    const bool taken = std::any_of(bots.begin(), bots.end(), [&](const orbrand_ipc::Bot& bot) {
      return same_ignoring_ascii_case(bot.name, candidate);
    });
    if (!taken) return candidate;
    candidate = base + " " + std::to_string(counter);
  }
}

}  // namespace

base::Result<recipe::Recipe> Engine::export_recipe(const std::string& id) {
  auto locked = shared_->store()->lock();
  orbrand_store::Store& store = *locked;
  const auto bot = TRY(store.bot(id));
  const auto routines = TRY(store.routines(id));
  recipe::Recipe out;
  out.name = bot.name;
  out.role = bot.role;
  out.instructions = bot.instructions;
  out.agent = bot.agent;
  out.model = bot.model;
  out.policy = bot.policy;
  out.run_token_budget = bot.run_token_budget;
  out.daily_budget_usd = bot.daily_budget_usd;
  out.browser_domains = bot.browser_domains;
  out.delegates = bot.delegates;
  for (const auto& routine : routines) {
    recipe::RecipeRoutine travelling{routine.name, routine.prompt, routine.schedule, routine.condition};
    if (travelling.condition) {
      if (auto* finished = std::get_if<Condition::RunFinished>(&*travelling.condition)) {
        // Another installation knows the bot by its name; an unreadable one keeps its id.
        if (auto other = store.bot(finished->bot)) finished->bot = other.value().name;
      } else if (auto* hook = std::get_if<Condition::Webhook>(&*travelling.condition)) {
        hook->token.clear();
      }
    }
    out.routines.push_back(std::move(travelling));
  }
  return out;
}

base::Result<orbrand_ipc::Bot> Engine::import_recipe(const recipe::Recipe& given, bool rehearsal,
                                                     const std::vector<std::string>& confidential,
                                                     const AlsoWritten& also) {
  // A recipe from the socket meets the checks of one read from a file; what writing it would
  // turn into something else (a budget that is no number becomes no limit) is checked first.
  TRY(given.check());
  const auto checked = TRY(recipe::Recipe::parse(recipe::write(given)));
  const auto lang = orbrand_i18n::CURRENT.get();

  // The bot, its settings, its routines and the notices are written together: a bot left
  // half-made (out of rehearsal, without its budgets or the pack's confidential words) would
  // act as nobody asked.
  struct Made {
    orbrand_ipc::Bot bot;
    std::vector<orbrand_ipc::Routine> routines;
    std::vector<tavik_core::model::TranscriptItem> items;
  };
  Made made;
  TRY(with_store([&](orbrand_store::Store& store) {
    return store.together([&]() -> base::Result<void> {
      const auto listed = TRY(store.bots());
      const std::string name = unique_name(std::string(base::utf8::trim_white_space(checked.name)), listed);
      made.bot = TRY(store.create_bot(
          orbrand_ipc::NewBot{name, checked.role, checked.instructions, checked.agent, checked.model}));
      orbrand_ipc::BotPatch settings;
      settings.policy = checked.policy;
      settings.run_token_budget = std::optional<std::optional<std::uint64_t>>(checked.run_token_budget);
      settings.daily_budget_usd = std::optional<std::optional<double>>(checked.daily_budget_usd);
      settings.browser_domains = checked.browser_domains;
      settings.delegates = checked.delegates;
      settings.rehearsal = rehearsal;
      if (!confidential.empty()) {
        settings.confidential = made.bot.confidential;
        for (const auto& entry : confidential) {
          const bool held = std::any_of(settings.confidential->begin(), settings.confidential->end(),
                                        [&](const std::string& have) { return same_ignoring_ascii_case(have, entry); });
          if (!held) settings.confidential->push_back(entry);
        }
      }
      made.bot = TRY(patched(store, made.bot, settings));
      if (also) TRY(also(store, made.bot));

      const auto notice = [&](std::string text) -> base::Result<void> {
        tavik_core::model::Notice item;
        item.text = std::move(text);
        made.items.push_back(TRY(store.append_item(made.bot.id, tavik_core::model::ItemContent(std::move(item)))));
        return {};
      };
      std::vector<std::string> left_out;
      for (const auto& routine : checked.routines) {
        auto condition = routine.condition;
        if (condition) {
          if (auto* finished = std::get_if<Condition::RunFinished>(&*condition)) {
            // The bots listed before this one was made: it cannot wait for itself.
            const auto waited = std::find_if(listed.begin(), listed.end(), [&](const orbrand_ipc::Bot& bot) {
              return same_ignoring_ascii_case(bot.name, finished->bot);
            });
            if (waited == listed.end()) {
              left_out.push_back(routine.name);
              continue;
            }
            finished->bot = waited->id;
          } else if (auto* hook = std::get_if<Condition::Webhook>(&*condition)) {
            hook->token.clear();
          } else if (auto* files = std::get_if<Condition::NewFiles>(&*condition)) {
            if (!orbrand_ipc::valid_folder(files->folder)) {
              left_out.push_back(routine.name);
              continue;
            }
            // The folder is there before the routine that watches it.
            if (auto folder = orbrand_engine::files::folder(files->folder); !folder) {
              log()->warn("recipe routine «{}»: {}", routine.name, folder.error().to_string());
              left_out.push_back(routine.name);
              continue;
            }
          }
        }
        auto created = store.create_routine(made.bot.id, routine.name, routine.prompt,
                                            orbrand_engine::routines::with_local_zone(routine.schedule), condition,
                                            "user");
        if (!created) {
          log()->warn("recipe routine «{}»: {}", routine.name, created.error().to_string());
          left_out.push_back(routine.name);
          continue;
        }
        // The notice names no other bot: "when another bot finishes".
        TRY(notice(orbrand_engine::routines::created_notice(created.value(),
                                                            orbrand_ipc::describe_routine(lang, created.value()))));
        made.routines.push_back(std::move(created).value());
      }

      std::string text =
          orbrand_i18n::lookup(lang, rehearsal ? "daemon.recipe.made_rehearsal" : "daemon.recipe.made");
      if (!left_out.empty()) {
        std::string names;
        for (const auto& routine : left_out) names += (names.empty() ? "" : ", ") + routine;
        text += "\n" + orbrand_i18n::format(lang, "daemon.recipe.left_out", {{"routines", names}});
      }
      return notice(std::move(text));
    });
  }));

  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{made.bot}));
  for (const auto& routine : made.routines) shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{routine}));
  for (auto& item : made.items)
    shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Item{made.bot.id, std::move(item)}));
  auto bot = TRY(shared_->store()->lock()->bot(made.bot.id));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{bot}));
  return bot;
}

}  // namespace orbrandd
