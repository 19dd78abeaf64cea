// The user's answers to proposals and what the engine learns around them: the gateway's decision,
// instructions offered from the user's edits and rejection reasons, the user's answer to such an
// offer, and policy rules suggested from repeated unchanged approvals.

#include <map>
#include <memory>
#include <mutex>

#include "orbrand_engine/autonomy.hpp"
#include "orbrand_engine/learn.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_store/suggestion_counts.hpp"
#include "orbrandd/engine.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrandd {
namespace {

namespace learn = orbrand_engine::learn;
namespace autonomy = orbrand_engine::autonomy;
namespace model = tavik_core::model;

// Serialises, per bot, every read-modify-write of the bot's learning settings and the
// check-then-announce of its suggestions, so that two decisions at once neither lose a key nor
// announce or offer one twice. Other bots are not held up.
std::shared_ptr<std::recursive_mutex> bot_lock(const std::string& bot) {
  // Both statics are shared by the whole process, so two callers with the same bot id get the same
  // mutex whichever Engine they come from. guard covers only the lookup in the map and is released
  // on return, so waiting for one bot's mutex never blocks a lookup for another.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> locks;
  const std::scoped_lock held(guard);
  // An unseen bot gets an empty weak_ptr here, and one whose last holder has gone has an expired
  // one. lock() returns null for both, so the two cases share the branch that makes a new mutex.
  auto& slot = locks[bot];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::recursive_mutex>();
    slot = lock;
  }
  // The caller has to keep this pointer in a local declared before its scoped_lock, because the
  // map holds only a weak reference. Locals are destroyed in reverse order, so the mutex is then
  // unlocked before it can be freed. It is recursive because holders call further methods that
  // lock the same bot, as announce_rule_suggestions does through add_key.
  return lock;
}

std::string learned_key(const std::string& bot) { return "learned:" + bot; }
std::string announced_key(const std::string& bot) { return "rules_announced:" + bot; }
std::string dismissed_key(const std::string& bot) { return "rules_dismissed:" + bot; }

}  // namespace

// The gateway decides first, and a failure returns before anything is learned. Rule suggestions
// are looked at after approvals and rejections alike, edits only after an approval that carried a
// payload. Both follow-ups return nothing, so trouble in them does not change the answer the
// caller gets.
base::Result<orbrand_ipc::Action> Engine::decide(const std::string& action, bool approve,
                                                 const std::optional<base::json::Value>& payload,
                                                 std::optional<base::Instant> at,
                                                 std::optional<orbrand_ipc::DecidedVia> via) {
  auto decided = gateway_->core()->decide(action, approve, payload, at, via, std::nullopt);
  if (!decided) return decided;
  announce_rule_suggestions(decided->bot);
  if (approve && payload) learn_from_edits(decided->bot);
  return decided;
}

void Engine::learn_from_edits(const std::string& bot) {
  const auto held = bot_lock(bot);
  const std::scoped_lock lock(*held);
  std::set<std::string> offered;
  std::vector<learn::Edit> edits;
  {
    // The bot's mutex is taken before the store's lock, and the inner block gives the store back
    // before suggest_among, which locks it again for itself.
    auto store = shared_->store()->lock();
    if (auto value = store->setting(learned_key(bot)); value && *value) offered = learn::read_set(**value);
    // A failed read leaves edits empty, so the pass goes on with nothing to learn from instead of
    // reporting an error.
    if (auto read = store->edited_bodies(bot, learn::edits_read)) {
      edits.reserve(read->size());
      for (auto& e : *read) edits.push_back({std::move(e.before), std::move(e.after)});
    }
  }
  suggest_among(bot, learn::learn(edits), std::move(offered));
}

// The store's answer has three cases: an error is passed on, an empty value becomes the "not
// rejected" message, and an action means the reason was saved. Only the last emits the event and
// goes on to learning.
base::Result<orbrand_ipc::Action> Engine::reject_reason(const std::string& action, orbrand_ipc::RejectReason reason) {
  auto updated = shared_->store()->lock()->set_reject_reason(action, reason);
  if (!updated) return std::move(updated).error();
  if (!*updated) {
    return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.learn.not_rejected"));
  }
  shared_->emit(orbrand_ipc::event::Action{**updated});
  // This refers into updated, so the action can be moved out only at the return, after the last
  // use of bot.
  const auto& bot = (*updated)->bot;
  learn::RejectionCounts counts;
  // Counts are kept per pair of reason and party. Two rejections with the same reason, one
  // yielding parties a and b and the other only a, give a count of 2 for a and 1 for b. The
  // gateway is asked for recipients during this loop, before the bot's mutex is taken.
  for (const auto& [why, parties] : learn_from_rejections(bot)) {
    for (const auto& party : parties) ++counts[{why, party}];
  }
  const auto held = bot_lock(bot);
  const std::scoped_lock lock(*held);
  std::set<std::string> offered;
  if (auto value = shared_->store()->lock()->setting(learned_key(bot)); value && *value) {
    offered = learn::read_set(**value);
  }
  suggest_among(bot, learn::learn_rejections(counts), std::move(offered));
  return std::move(**updated);
}

std::vector<std::pair<orbrand_ipc::RejectReason, std::vector<std::string>>> Engine::learn_from_rejections(
    const std::string& bot) {
  // The store's lock is a temporary that ends with this statement, so the recipients calls below
  // run without it.
  auto rejected = shared_->store()->lock()->rejected_with_reason(bot, learn::rejections_read);
  std::vector<std::pair<orbrand_ipc::RejectReason, std::vector<std::string>>> out;
  if (!rejected) return out;
  for (const auto& action : *rejected) {
    if (!action.reject_reason) continue;
    const auto recipients = gateway_->recipients(bot, action.tool, action.payload);
    out.emplace_back(*action.reject_reason, learn::parties(*action.reject_reason, recipients));
  }
  return out;
}

// Callers pass in what they know was offered, and the stored set is merged into it under the bot's
// mutex, so an older copy cannot drop keys from the setting.
void Engine::suggest_among(const std::string& bot, const std::vector<learn::Learned>& list,
                           std::set<std::string> offered) {
  const auto held = bot_lock(bot);
  const std::scoped_lock lock(*held);
  // What another pass offered since the caller read the setting counts as offered too.
  if (auto value = shared_->store()->lock()->setting(learned_key(bot)); value && *value) {
    offered.merge(learn::read_set(**value));
  }
  for (const auto& learned : list) {
    // insert reports false for an instruction already in the set, which also catches repeats
    // within list: the same instruction twice is appended once.
    if (!offered.insert(learned.instruction).second) continue;
    (void)shared_->append(bot, model::RuleProposal{learned.instruction, learned.notice, std::nullopt, std::nullopt});
  }
  (void)shared_->store()->lock()->set_setting(learned_key(bot), learn::write_set(offered));
}

base::Result<void> Engine::decide_learned(const std::string& bot, std::int64_t seq, bool keep) {
  TRY(known_bot(bot));
  auto item = shared_->store()->lock()->find_item(bot, seq);
  if (!item) return std::move(item).error();
  // No item of that number is no suggestion either: the answer an item of another kind gets.
  const auto* offer = *item ? std::get_if<model::RuleProposal>(&(*item)->content) : nullptr;
  if (offer == nullptr || offer->outcome) {
    return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.learn.answered"));
  }
  // The memory is saved before the offer is marked. If saving fails, the offer keeps no outcome
  // and can be answered again.
  if (keep) {
    if (auto saved = save_memory(bot, std::nullopt, offer->rule); !saved) return saved;
  }
  auto answered = *offer;
  answered.outcome = keep ? model::RuleOutcome::Instructions : model::RuleOutcome::Dismissed;
  auto replaced = shared_->store()->lock()->replace_item(bot, seq, answered);
  if (!replaced) return std::move(replaced).error();
  shared_->emit(orbrand_ipc::event::Item{bot, std::move(*replaced)});
  return {};
}

base::Result<std::vector<orbrand_ipc::RuleSuggestion>> Engine::rule_suggestions(const std::string& bot) {
  const auto since = *base::Instant::now().plus_seconds(-autonomy::window_seconds);
  orbrand_policy::Policy policy;
  std::vector<orbrand_store::SuggestionCount> counts;
  {
    // Policy and counts are read under one hold of the store's lock. The block ends before keys is
    // called below, since that locks the store itself.
    auto store = shared_->store()->lock();
    policy = TRY(orbrand_store::bot_policy(*store, bot));
    counts = TRY(store->suggestion_counts(bot, since));
  }
  return autonomy::suggestions(counts, keys(dismissed_key(bot)), policy);
}

// A refusal only records the key, without checking that the suggestion still exists. An acceptance
// computes the suggestions afresh and takes the rule from the match, so a key that has since
// dropped out yields the "gone" message and no rule.
base::Result<void> Engine::decide_rule_suggestion(const std::string& bot, const std::string& key, bool accept) {
  if (!accept) return add_key(dismissed_key(bot), key);
  auto current = rule_suggestions(bot);
  if (!current) return std::move(current).error();
  const auto found = std::find_if(current->begin(), current->end(), [&](const auto& s) { return s.key == key; });
  if (found == current->end()) {
    return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.autonomy.gone"));
  }
  auto read = shared_->store()->lock()->bot(bot);
  if (!read) return std::move(read).error();
  auto policy = std::move(read->policy);
  // The new rule goes to the end of the list, leaving the existing rules in their order.
  policy.rules.push_back({found->klass, found->domain, orbrand_policy::Decision::AllowLogged});
  orbrand_ipc::BotPatch patch;
  patch.policy = std::move(policy);
  auto updated = update_bot(bot, patch);
  if (!updated) return std::move(updated).error();
  return {};
}

void Engine::announce_rule_suggestions(const std::string& bot) {
  const auto held = bot_lock(bot);
  const std::scoped_lock lock(*held);
  const auto current = rule_suggestions(bot);
  if (!current) return;
  const auto announced = keys(announced_key(bot));
  const auto lang = orbrand_i18n::CURRENT.get();
  for (const auto& suggestion : *current) {
    if (announced.contains(suggestion.key)) continue;
    (void)shared_->append(bot, model::Notice{autonomy::announcement(suggestion, lang), false});
    (void)add_key(announced_key(bot), suggestion.key);
  }
}

std::set<std::string> Engine::keys(const std::string& setting) {
  auto value = shared_->store()->lock()->setting(setting);
  if (!value || !*value) return {};
  return learn::read_set(**value);
}

// For "rules_dismissed:b1" the first colon is at index 15, so substr(16) gives "b1", the id whose
// mutex is taken. Searching for the first colon keeps an id that itself contains colons whole.
base::Result<void> Engine::add_key(const std::string& setting, const std::string& key) {
  // Every setting these keys live in ends with the bot's id, after the first colon.
  const auto held = bot_lock(setting.substr(setting.find(':') + 1));
  const std::scoped_lock lock(*held);
  auto set = keys(setting);
  set.insert(key);
  return shared_->store()->lock()->set_setting(setting, learn::write_set(set));
}

}  // namespace orbrandd
