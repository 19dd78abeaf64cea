/*
 * Replays a bot's calls from a recent window against its current policy and a candidate one, and
 * reports where the answer changes between asking the user and not asking. What is needed from the
 * store is taken out first, under one lock. The proposals then yield two lookups, the user's marks
 * by call fingerprint and the recipients already dealt with, and the pass over the calls consults
 * both.
 */
#include "orbrand_engine/preview.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orbrand_engine/replay.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_policy/explain.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_engine::preview {
namespace {

using orbrand_policy::Decision;

struct Kept {
  orbrand_ipc::Action action;
  std::optional<base::json::Value> original;  // the arguments as first proposed, when edited
};

}  // namespace

base::Result<orbrand_ipc::RulePreview> rules(orbrand_store::SharedStore& shared_store,
                                             const orbrand_gateway::Gateway& gateway, std::string_view bot,
                                             const orbrand_policy::Policy& policy, base::Instant now) {
  // The product is taken in 64 bits. A cutoff that cannot be represented becomes the earliest
  // instant, so the window opens fully instead of failing.
  const base::Instant cutoff = now.plus_seconds(-std::int64_t{days} * 86'400).value_or(base::Instant::min());

  orbrand_policy::Policy current;
  std::vector<replay::Call> calls;
  std::vector<Kept> kept;
  {
    // Held to the end of this block, also when a TRY returns early; the summaries and policy
    // decisions below run without the lock.
    auto store = shared_store.lock();
    current = TRY(store->bot(bot)).policy;
    calls = TRY(replay::calls_in(*store, bot, cutoff, now));
    // Of the bot's newest 500 proposals (the app's list), those of the window, newest first: only
    // the window's are read.
    auto made = TRY(store->actions_since(bot, cutoff));
    for (auto action = made.rbegin(); action != made.rend() && kept.size() < 500; ++action) {
      // Must come before the action is moved from, as it needs the id. A lookup that fails counts
      // as no edit.
      auto original = store->original_payload(action->id);
      kept.push_back(Kept{std::move(*action), original ? std::move(original).value() : std::nullopt});
    }
  }

  // What the user did with each proposal, by the fingerprint of the call as the bot made it;
  // read newest first, so the oldest proposal of a call has the last word.
  std::unordered_map<std::string, std::string> marks;
  std::unordered_set<std::string> known;
  for (const auto& [action, original] : kept) {
    if (action.status == orbrand_ipc::ActionStatus::Done) {
      for (const auto& to : action.proposal.recipients) known.insert(orbrand_gateway::flags::bare(to));
    }
    const auto summary = gateway.summarize_call(bot, action.tool, original ? *original : action.payload);
    // A call that cannot be summarised gets no mark, though its recipients were noted above.
    if (!summary) continue;
    // Rejection is tested first, so a proposal both edited and rejected counts as rejected. One
    // that is neither writes nothing: it leaves a newer "rejected" in place, while an older edit
    // replaces it.
    if (action.status == orbrand_ipc::ActionStatus::Rejected) {
      marks.insert_or_assign(summary->fingerprint, "rejected");
    } else if (original) {
      marks.insert_or_assign(summary->fingerprint, "edit");
    }
  }

  orbrand_ipc::RulePreview out;
  out.days = days;
  std::unordered_set<std::string> earlier;
  for (const auto& call : calls) {
    if (call.failed) continue;
    const auto summary = gateway.summarize_call(bot, call.tool, call.args);
    if (!summary || summary->klass == orbrand_policy::ActionClass::Read) continue;
    ++out.calls;
    const auto recipients = gateway.recipients(bot, call.tool, call.args);
    const Decision now_decision = orbrand_policy::explain(summary->klass, current, recipients).decision;
    const Decision then_decision = orbrand_policy::explain(summary->klass, policy, recipients).decision;

    // True when a recipient is neither in `known` nor in a call counted before this one; skipped
    // calls add nothing to `earlier`.
    bool first = false;
    std::vector<std::string> bare;
    bare.reserve(recipients.size());
    for (const auto& to : recipients) {
      bare.push_back(orbrand_gateway::flags::bare(to));
      if (!known.contains(bare.back()) && !earlier.contains(bare.back())) first = true;
    }
    earlier.insert(bare.begin(), bare.end());

    // A switch between two decisions that both differ from Propose shows only in the count of
    // calls.
    if (now_decision == Decision::Propose && then_decision != Decision::Propose) {
      orbrand_ipc::PreviewItem item;
      item.title = summary->title;
      item.at = call.at;
      item.first_recipient = first;
      if (auto mark = marks.find(summary->fingerprint); mark != marks.end()) item.was = mark->second;
      out.unasked.push_back(std::move(item));
    } else if (now_decision != Decision::Propose && then_decision == Decision::Propose) {
      ++out.asked;
    }
  }
  return out;
}

}  // namespace orbrand_engine::preview
