// Reading, checking and writing recipes, and their asks in words. The recipe's reader and writer
// are instantiated here only; the wire model instantiates its own copies where a recipe travels.

#include "orbrand_ipc/recipe.hpp"

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/budget.hpp"
#include "orbrand_ipc/describe.hpp"

namespace orbrand_ipc::recipe {

// Reading and checking are two steps: text that does not read as a recipe fails with the added
// context, while one that reads but breaks a rule fails with check's own message.
base::Result<Recipe> Recipe::parse(std::string_view text) {
  auto read = base::json::read<Recipe>(text);
  if (!read.ok()) return std::move(read).error().context("not a bot recipe");
  TRY(read->check());
  return read;
}

// Stops at the first broken rule, the version before all else, so a recipe of another version is
// reported as that and not by its name or budget.
base::Result<void> Recipe::check() const {
  if (orbrand_recipe != recipe_version) {
    return base::fail("a recipe of version " + std::to_string(orbrand_recipe) + "; this Orbrand reads version " +
                      std::to_string(recipe_version));
  }
  // The trimmed text serves only this test: a name of blanks is refused, and any other keeps its
  // outer blanks.
  if (base::utf8::trim_white_space(name).empty()) return base::fail("the recipe's bot has no name");
  // No budget at all is valid here; asks() then mentions it if the recipe has routines.
  if (daily_budget_usd) TRY(check_daily_budget(*daily_budget_usd));
  return {};
}

// Lists what the recipe wants allowed: policy rules in their own order, then browser sites,
// delegation, routines and the missing limit. Equal asks are not merged, so two rules alike give
// two. Rules of classes other than Internal and Send add nothing, nor do decisions other than
// Allow and AllowLogged.
std::vector<Ask> Recipe::asks(orbrand_i18n::Lang lang) const {
  using orbrand_policy::ActionClass;
  using orbrand_policy::Decision;
  std::vector<Ask> out;
  for (const auto& rule : policy.rules) {
    const bool lets_go = rule.decision == Decision::Allow || rule.decision == Decision::AllowLogged;
    const bool logged = rule.decision == Decision::AllowLogged;
    if (rule.klass == ActionClass::Internal && rule.decision == Decision::Allow) {
      // Changes that stay inside the machine are logged by default; only leaving out the log asks.
      out.push_back(Ask::Class{ActionClass::Internal, false});
    } else if (rule.klass == ActionClass::Send && lets_go) {
      // A rule with a domain asks for that domain alone, one without asks for the whole class:
      // AllowLogged for example.com gives Sends{"example.com", true}, and without a domain
      // Class{Send, true}.
      if (rule.recipient_domain) {
        out.push_back(Ask::Sends{*rule.recipient_domain, logged});
      } else {
        out.push_back(Ask::Class{ActionClass::Send, logged});
      }
    }
  }
  if (!browser_domains.empty()) out.push_back(Ask::Browser{browser_domains});
  if (delegates) out.push_back(Ask::Delegates{});
  for (const auto& routine : routines) {
    // The schedule is put into words here, in the given language, so describe_ask must be called
    // with the same one to avoid a sentence in two languages.
    out.push_back(Ask::Runs{routine.name, describe_schedule_in(lang, routine.schedule)});
    // A routine without a condition asks only to run; a webhook or new-files condition adds a
    // second ask right after it.
    if (!routine.condition) continue;
    if (std::holds_alternative<Condition::Webhook>(*routine.condition)) {
      out.push_back(Ask::Webhook{routine.name});
    } else if (const auto* files = std::get_if<Condition::NewFiles>(&*routine.condition)) {
      out.push_back(Ask::Folder{files->folder});
    }
  }
  // Added once for the whole recipe, however many routines it has.
  if (!routines.empty() && !daily_budget_usd) out.push_back(Ask::NoDailyLimit{});
  return out;
}

std::string describe_ask(orbrand_i18n::Lang lang, const Ask& ask) {
  using orbrand_i18n::format;
  // std::visit needs an overload for every alternative, so a new kind of ask does not compile
  // until it has its text here.
  struct Describe {
    orbrand_i18n::Lang lang;
    std::string operator()(const Ask::Sends& a) const {
      return format(lang, a.logged ? "daemon.recipe.ask.sends_logged" : "daemon.recipe.ask.sends",
                    {{"domain", a.domain}});
    }
    std::string operator()(const Ask::Class& a) const {
      return format(lang, a.logged ? "daemon.recipe.ask.class_logged" : "daemon.recipe.ask.class_unlogged",
                    {{"class", orbrand_policy::label(a.klass, lang)}});
    }
    std::string operator()(const Ask::Browser& a) const {
      std::string sites;
      for (const auto& site : a.sites) {
        // The separator goes before each site but the first: a.com and b.com give "a.com, b.com".
        if (!sites.empty()) sites += ", ";
        sites += site;
      }
      return format(lang, "daemon.recipe.ask.browser", {{"sites", sites}});
    }
    std::string operator()(const Ask::Delegates&) const { return orbrand_i18n::lookup(lang, "daemon.recipe.ask.delegates"); }
    std::string operator()(const Ask::Runs& a) const {
      return format(lang, "daemon.recipe.ask.runs", {{"name", a.name}, {"when", a.when}});
    }
    std::string operator()(const Ask::Webhook& a) const {
      return format(lang, "daemon.recipe.ask.webhook", {{"name", a.name}});
    }
    std::string operator()(const Ask::Folder& a) const {
      return format(lang, "daemon.recipe.ask.folder", {{"folder", a.folder}});
    }
    std::string operator()(const Ask::NoDailyLimit&) const {
      return orbrand_i18n::lookup(lang, "daemon.recipe.ask.no_daily_limit");
    }
  };
  return std::visit(Describe{lang}, static_cast<const Ask::Variant&>(ask));
}

// Neither writer calls check(), so a recipe built in code can be written and still be refused by
// Recipe::parse.
std::string write(const Recipe& recipe) { return base::json::write(recipe); }

std::string write_pretty(const Recipe& recipe) { return base::json::write_pretty(recipe); }

}  // namespace orbrand_ipc::recipe
