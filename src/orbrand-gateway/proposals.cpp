// Turning an outward call into a proposal for the user, or into an action a rule lets go after
// the undo window.

#include <utility>

#include "log.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/fingerprint.hpp"
#include "orbrand_gateway/texts.hpp"

namespace orbrand_gateway {
namespace {

using orbrand_ipc::ActionStatus;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// What the agent is told about the proposal the store gave back.
std::string queued_text(const orbrand_ipc::Action& action, bool is_new) {
  const std::string id = short_id(action.id);
  const std::string& title = action.proposal.title;
  switch (is_new ? ActionStatus::Pending : action.status) {
    case ActionStatus::Scheduled:
      return "Already approved (" + id + "): " + title + " is carried out shortly. Do not do it again.";
    case ActionStatus::Executing:
    case ActionStatus::Done:
      return "Already done (" + id + "): " + title + " was approved and carried out earlier. Do not do it again.";
    case ActionStatus::Rejected:
      return "The user rejected this exact proposal (" + id + ") earlier. Do not propose it again unless they ask.";
    case ActionStatus::Uncertain:
      return title + " (" + id +
             ") was being carried out when Orbrand stopped or lost the service's answer, so it may already have "
             "happened. The user has been asked to check. Do not do it again; tell the user.";
    default:
      // Pending, and what the store never gives back as a twin.
      return "Queued for the user's approval (" + id + "): " + title +
             ". Nothing has been done yet; it happens only if the user approves. Tell the user what is waiting for "
             "them.";
  }
}

}  // namespace

orbrand_ipc::Proposal Core::card(std::string_view bot, const std::optional<std::string>& run,
                                 const orbrand_connectors::Connector& connector, std::string_view tool,
                                 orbrand_policy::ActionClass klass, const base::json::Value& args) {
  orbrand_ipc::Proposal proposal = connector.describe(bot, tool, args);
  proposal.flags = flags_for(bot, run, connector, tool, args);
  if (auto leak = confidential_leak(bot, klass, connector.recipients(tool, args)))
    proposal.flags.push_back(
        {orbrand_ipc::FlagKind::Confidential, joined(leak->recipients), std::move(leak->what), std::nullopt});
  return proposal;
}

orbrand_ipc::Action Core::in_case(orbrand_store::Store& store, const std::optional<std::string>& case_id,
                                  orbrand_ipc::Action action, bool is_new) {
  if (!is_new || !case_id) return action;
  if (store.set_action_case(action.id, *case_id).ok()) action.case_id = *case_id;
  return action;
}

Core::Written Core::written_with(const std::function<base::Result<std::string>(orbrand_store::Store&)>& writes,
                                 const Closing& closing) {
  std::optional<base::Result<std::string>> text;
  auto store = store_->lock();
  auto kept = store->together([&]() -> base::Result<void> {
    text = writes(*store);
    if (closing) closing(*store, *text);
    return {};
  });
  if (kept.ok()) return {std::move(*text), true};
  // Nothing of it reached the file: the call still gets its ledger step and audit entry, with the
  // failure.
  const base::Error failed = base::fail(kept.error().message());
  if (closing) {
    const auto closed = store->together([&]() -> base::Result<void> {
      closing(*store, failed);
      return {};
    });
    if (!closed.ok()) detail::log()->error("audit log: {}", closed.error().to_string());
  }
  return {base::Result<std::string>(failed), false};
}

base::Result<std::string> Core::propose(std::string_view bot, const std::optional<std::string>& run,
                                        const orbrand_connectors::Connector& connector, std::string_view tool,
                                        orbrand_policy::ActionClass klass, const base::json::Value& args,
                                        const Closing& closing) {
  // The connector may pin what the call refers to (an attachment's version); the card, the
  // stored arguments and the hash all cover what it prepared.
  base::json::Value prepared = connector.prepare(bot, tool, args);
  orbrand_store::NewAction action{.bot = std::string(bot), .run = run, .tool = std::string(tool),
                                  .proposal = card(bot, run, connector, tool, klass, prepared),
                                  .content_hash = fingerprint(tool, prepared), .payload = std::move(prepared),
                                  .klass = klass};
  const std::optional<std::string> case_id = hooks_->case_of(bot);
  std::optional<orbrand_store::Proposed> stored;
  auto written = written_with(
      [&](orbrand_store::Store& store) -> base::Result<std::string> {
        auto proposed = store.propose(action);
        if (!proposed.ok()) return base::fail(proposed.error().message());
        proposed.value().action = in_case(store, case_id, std::move(proposed.value().action), proposed.value().is_new);
        stored = std::move(proposed.value());
        return queued_text(stored->action, stored->is_new);
      },
      closing);
  if (written.kept && stored) hooks_->action_changed(stored->action, stored->is_new);
  return std::move(written.text);
}

base::Result<std::string> Core::schedule_unasked(std::string_view bot, const std::optional<std::string>& run,
                                                 const orbrand_connectors::Connector& connector,
                                                 std::string_view tool, orbrand_policy::ActionClass klass,
                                                 const base::json::Value& args, std::chrono::seconds window,
                                                 const Closing& closing) {
  // The user's rule already allowed it: the card as the connector gives it, without warnings.
  orbrand_store::NewAction action{.bot = std::string(bot), .run = run, .tool = std::string(tool),
                                  .proposal = connector.describe(bot, tool, args),
                                  .content_hash = fingerprint(tool, args), .payload = args, .klass = klass};
  const std::optional<std::string> case_id = hooks_->case_of(bot);
  // What the engine hears of once the writes are kept: the scheduled action, or a new proposal
  // left waiting for the user when its approval failed.
  std::optional<orbrand_ipc::Action> told;
  auto written = written_with(
      [&](orbrand_store::Store& store) -> base::Result<std::string> {
        auto stored = store.propose(action);
        if (!stored.ok()) return base::fail(stored.error().message());
        const bool is_new = stored.value().is_new;
        const orbrand_ipc::Action proposal = in_case(store, case_id, std::move(stored.value().action), is_new);
        auto approved = [&]() -> base::Result<std::optional<orbrand_ipc::Action>> {
          const auto at = store.now().plus(window);
          if (!at) return base::fail("the undo window ends beyond the last time this system can write");
          return store.approve(proposal.id, std::nullopt, proposal.proposal, at, orbrand_ipc::DecidedVia::Rule,
                               std::nullopt);
        }();
        if (!approved.ok()) {
          // The proposal now waits for the user; the engine must hear of it to show and notify it.
          if (is_new) told = proposal;
          return base::fail(approved.error().message());
        }
        if (!approved.value())
          return "Already done or decided (" + short_id(proposal.id) + "): " + proposal.proposal.title + ".";
        told = *approved.value();
        return "Allowed by the user's rules (" + short_id(told->id) + "): " + told->proposal.title + " goes out in " +
               std::to_string(window.count()) +
               " seconds unless the user takes it back. It is logged; do not do it again.";
      },
      closing);
  if (written.kept && told) hooks_->action_changed(*told, true);
  return std::move(written.text);
}

}  // namespace orbrand_gateway
