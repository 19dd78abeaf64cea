#include "orbrand_engine/team.hpp"

#include <cstdint>
#include <limits>

#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrand_policy/mandate.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tool_support.hpp"

namespace orbrand_engine::team {

using namespace tool_support;
using orbrand_connectors::ActionClass;

namespace {

constexpr std::string_view delegated_prefix = "delegation:";
constexpr std::string_view example_domain = "firma.example";
constexpr std::string_view passed_on =
    "This is a task another bot gave you: do it yourself, it cannot be passed on.";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower(std::string_view text) {
  auto lowered = base::utf8::lower_case(text);
  return lowered ? std::move(lowered).value() : ascii_lower(text);
}

// The limits as the model wrote them, each checked; the first refusal is the error.
base::Result<orbrand_store::DelegationLimits> read_limits(const base::json::Value& args) {
  orbrand_store::DelegationLimits limits;
  limits.mandate = orbrand_policy::Mandate::Own;
  if (const auto may = string_member(args, "may")) {
    const std::string value(base::utf8::trim_white_space(*may));
    if (!value.empty()) {
      const auto mandate = orbrand_policy::mandate_from_wire(value);
      if (!mandate || orbrand_policy::wire_name(*mandate) != value)
        return base::fail("may is look, draft or own, not «" + value + "»");
      limits.mandate = *mandate;
    }
  }
  if (const auto only_to = string_member(args, "only_to")) {
    std::string_view value = base::utf8::trim_white_space(*only_to);
    if (!value.empty()) {
      while (value.starts_with('@')) value.remove_prefix(1);
      const std::string domain = ascii_lower(value);
      // The bound is matched as every rule domain is; one no mail can reach would hold back all mail.
      if (!orbrand_policy::valid_rule_domain(domain))
        return base::fail("only_to is a domain such as " + std::string(example_domain) + ", not «" + domain + "»");
      limits.only_to = domain;
    }
  }
  if (const Json* tokens = member(args, "max_tokens"); tokens != nullptr && !tokens->is_null()) {
    // Only a whole number written without sign, fraction or exponent, above 0.
    if (!tokens->is_number_unsigned() || tokens->get<std::uint64_t>() == 0 ||
        tokens->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::fail("max_tokens is a whole number above 0");
    limits.max_tokens = static_cast<std::int64_t>(tokens->get<std::uint64_t>());
  }
  return limits;
}

std::string asked_name(const base::json::Value& args) {
  if (const auto name = string_member(args, "bot")) return *name;
  return lookup("daemon.team.a_colleague");
}

}  // namespace

std::string Team::label() const { return lookup("daemon.connector.team"); }

std::vector<orbrand_connectors::ToolSpec> Team::tools() const {
  return {
      tool("team_list", "The user's other bots: name, role and whether they are busy.", object_schema({}),
           ActionClass::Read),
      tool("team_ask",
           "Give one of the other bots a task, in plain words with what it needs to know. It does the task as its own "
           "work, under its own rules and approvals, and never further than you may go yourself; its reply comes back "
           "to you as a message when it is done; do not wait for it.",
           object_schema(
               {{"bot", property("string", {{"description", "The bot's name, as team_list shows it"}})},
                {"task", property("string")},
                {"may", property("string", {{"enum", Json::array({"look", "draft", "own"})},
                                            {"description",
                                             "How far the task may go without the user: look (only read), draft "
                                             "(read and write drafts), or own (as far as you may yourself; the "
                                             "default). Give no more than the task needs."}})},
                {"only_to", property("string", {{"description", "A domain, e.g. " + std::string(example_domain) +
                                                                    ": mail to anyone else waits for the user, "
                                                                    "whatever the bot's rules say"}})},
                {"max_tokens",
                 property("integer", {{"description", "The tokens the task may use before it is stopped, e.g. 200000"}})}},
               {"bot", "task"}),
           ActionClass::Internal),
  };
}

bool Team::available_for(std::string_view bot) const {
  auto record = shared_->store()->lock()->bot(bot);
  return record && record.value().delegates;
}

std::optional<std::string> Team::refuse(std::string_view bot, std::string_view tool, const base::json::Value&) const {
  if (tool != "team_ask") return std::nullopt;
  const auto run = shared_->run_of(bot);
  if (!run) return std::nullopt;
  const auto trigger = shared_->store()->lock()->run_trigger(*run);
  if (!trigger || !trigger.value() || !trigger.value()->starts_with(delegated_prefix)) return std::nullopt;
  return std::string(passed_on);
}

base::Result<orbrand_connectors::Outcome> Team::call(std::string_view bot, std::string_view tool,
                                                     const base::json::Value& args) const {
  return as_outcome(run(bot, tool, args));
}

base::Result<std::string> Team::execute(std::string_view bot, std::string_view tool,
                                        const base::json::Value& args) const {
  return run(bot, tool, args);
}

base::Result<std::string> Team::run(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  const auto bots = TRY(shared_->store()->lock()->bots());

  if (tool == "team_list") {
    std::string out;
    for (const auto& other : bots) {
      if (other.id == bot) continue;
      const bool busy = shared_->run_of(other.id).has_value() || other.status == orbrand_ipc::BotStatus::Running;
      if (!out.empty()) out += '\n';
      out += "- " + other.name + " — " + other.role + " (" + (busy ? "busy" : "free") + ")";
    }
    return out.empty() ? std::string("There are no other bots.") : out;
  }
  if (tool != "team_ask") return base::fail("unknown tool " + std::string(tool));

  if (auto refused = refuse(bot, tool, args)) return base::fail(std::move(*refused));
  const std::string wanted = lower(base::utf8::trim_white_space(TRY(orbrand_connectors::arg_str(args, "bot"))));
  const std::string task(base::utf8::trim_white_space(TRY(orbrand_connectors::arg_str(args, "task"))));
  if (task.empty()) return base::fail("the task is empty");
  const auto limits = TRY(read_limits(args));

  const orbrand_ipc::Bot* asked = nullptr;
  std::string own_name;
  for (const auto& other : bots) {
    if (other.id == bot) {
      own_name = other.name;
      continue;
    }
    if (asked == nullptr && (other.id == wanted || lower(other.name) == wanted)) asked = &other;
  }
  if (asked == nullptr) return base::fail("no other bot is called «" + wanted + "»; see team_list");

  // The cap and the insert under one hold of the store's lock, so two calls cannot both pass it.
  auto give = [&]() -> base::Result<orbrand_store::Delegation> {
    auto store = shared_->store()->lock();
    const auto open = TRY(store->open_delegations(bot));
    if (open >= max_open_tasks)
      return base::fail("you have " + std::to_string(max_open_tasks) + " tasks out already; wait for their replies");
    return store->delegate(bot, asked->id, task, limits);
  };
  const auto stored = TRY(give());

  tavik_core::model::Notice gave;
  gave.text = format("daemon.team.gave", {{"name", asked->name}, {"task", task}});
  (void)shared_->append(bot, tavik_core::model::ItemContent(std::move(gave)));
  tavik_core::model::Notice from;
  from.text = format("daemon.team.from", {{"name", own_name}, {"task", task}});
  (void)shared_->append(asked->id, tavik_core::model::ItemContent(std::move(from)));
  shared_->wake_tick();
  return "Gave " + asked->name + " the task (" + stored.id + "). Its reply comes to you as a message when it is done.";
}

orbrand_ipc::Proposal Team::describe(std::string_view, std::string_view, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  card.title = format("daemon.team.propose", {{"name", asked_name(args)}});
  card.body = string_member(args, "task").value_or("");
  return card;
}

std::string Team::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  return describe(bot, tool, args).title;
}

std::optional<orbrand_policy::Bound> bound_of(orbrand_store::Store& store, std::string_view trigger) {
  if (!trigger.starts_with(delegated_prefix)) return std::nullopt;
  auto task = store.delegation(trigger.substr(delegated_prefix.size()));
  if (!task) return orbrand_policy::Bound{};
  orbrand_policy::Bound bound;
  if (auto giver = store.bot(task.value().from_bot)) bound.giver_policy = std::move(giver.value().policy);
  bound.only_to = task.value().only_to;
  bound.mandate = task.value().mandate;
  return bound;
}

}  // namespace orbrand_engine::team
