// What the tool gateway asks the engine about a bot and its run, and what it tells it about
// proposals. No hook reports an error: a store failure reads as "nothing known".

#include <utility>

#include "base/json.hpp"
#include "log.hpp"
#include "orbrand_engine/brreg.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine {
namespace {

using orbrand_ipc::ActionStatus;

constexpr std::string_view instructions_propose = "instructions_propose";
// How long a register answer is trusted.
constexpr std::int64_t organisation_kept_seconds = 86'400;

tavik_core::model::ItemContent approval_card(const orbrand_ipc::Action& proposal) {
  tavik_core::model::Approval card;
  card.request_id = proposal.id;
  card.tool_name = proposal.tool;
  card.description = proposal.proposal.title;
  // title, recipients, subject, body, then attachments and flags only when there are any.
  card.input = base::json::to_value(proposal.proposal);
  return tavik_core::model::ItemContent(std::move(card));
}

tavik_core::model::ItemContent result_notice(const orbrand_ipc::Action& proposal) {
  // Done, failed, or uncertain: sent, but its service's answer was lost.
  const bool done = proposal.status == ActionStatus::Done;
  const bool failed = proposal.status == ActionStatus::Failed;
  tavik_core::model::Notice notice;
  notice.text = std::string(done ? "✓" : failed ? "✗" : "?") + " " + proposal.proposal.title + ": " +
                proposal.result.value_or(std::string());
  notice.is_error = !done;
  return tavik_core::model::ItemContent(std::move(notice));
}

}  // namespace

std::optional<std::string> Shared::current_run(std::string_view bot) { return run_of(bot); }

orbrand_policy::Policy Shared::policy(std::string_view bot) {
  auto read = store_->lock()->bot(bot);
  if (!read) return {};
  return std::move(read.value().policy);
}

bool Shared::rehearsal(std::string_view bot) {
  if (replaying(bot) || testing_skill(bot)) return true;
  auto read = store_->lock()->bot(bot);
  return read && read.value().rehearsal;
}

bool Shared::proposed_in_rehearsal(std::string_view bot, std::string_view tool) {
  return tool == instructions_propose && !replaying(bot) && !testing_skill(bot);
}

std::optional<orbrand_gateway::Recorded> Shared::recorded(std::string_view bot, std::string_view tool,
                                                          const base::json::Value& args) {
  auto replays = replays_.lock();
  auto found = replays->find(std::string(bot));
  if (found == replays->end()) return std::nullopt;
  return found->second.recording.answer(tool, args);
}

std::optional<orbrand_policy::Bound> Shared::bound(std::string_view bot) {
  const auto run = run_of(bot);
  if (!run) return std::nullopt;
  auto store = store_->lock();
  auto trigger = store->run_trigger(*run);
  if (!trigger || !trigger.value()) return std::nullopt;
  return bound_of_(*store, *trigger.value());
}

void Shared::action_changed(const orbrand_ipc::Action& action, bool is_new) {
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Action{action}));
  base::Result<void> recorded;
  if (action.status == ActionStatus::Pending) {
    if (is_new) {
      const auto lang = orbrand_i18n::CURRENT.get();
      auto text = with_warnings(
          orbrand_i18n::format(lang, "daemon.approval.waiting", {{"title", action.proposal.title}}), action);
      notify(action.bot, text, action.id);
      recorded = append(action.bot, approval_card(action));
    } else {
      recorded = emit_bot(action.bot);
    }
  } else {
    if (action.status == ActionStatus::Scheduled) schedule(ScheduledAction{action.id, action.execute_at});
    std::optional<tavik_core::model::ItemContent> item;
    if (is_new)
      item = approval_card(action);
    else if (action.status == ActionStatus::Done || action.status == ActionStatus::Failed ||
             action.status == ActionStatus::Uncertain)
      item = result_notice(action);
    recorded = settled(action.bot, item);
  }
  if (!recorded) detail::log()->error("recording proposal {}: {}", action.id, recorded.error().to_log_string());
}

base::Result<void> Shared::settled(std::string_view bot, const std::optional<tavik_core::model::ItemContent>& item) {
  // The bot is read once, after the item: the item moves its last line, and the decision its
  // pending count, which says whether a bot that waited for the user has nothing left to wait for.
  // An item the store refuses still leaves the bot's status right.
  std::optional<base::Result<tavik_core::model::TranscriptItem>> stored;
  orbrand_ipc::Bot read;
  {
    auto store = store_->lock();
    if (item) stored = store->append_item(bot, *item);
    auto now = store->bot(bot);
    if (!now) return stored && !*stored ? std::move(*stored).error() : std::move(now).error();
    read = std::move(now).value();
    if (read.status == orbrand_ipc::BotStatus::Waiting && read.pending == 0 &&
        store->set_status(bot, orbrand_ipc::BotStatus::Idle))
      read.status = orbrand_ipc::BotStatus::Idle;
  }
  if (stored && *stored)
    emit(orbrand_ipc::Event(orbrand_ipc::Event::Item{std::string(bot), std::move(*stored).value()}));
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{std::move(read)}));
  if (stored && !*stored) return std::move(*stored).error();
  return {};
}

void Shared::read_outside(std::string_view bot) { read_outside_.lock()->insert(std::string(bot)); }

std::optional<std::string> Shared::case_of(std::string_view bot) {
  const auto run = run_of(bot);
  if (!run) return std::nullopt;
  return run_case(*run);
}

std::optional<orbrand_ipc::OrgStatus> Shared::organisation(std::string_view number) {
  {
    auto store = store_->lock();
    auto cached = store->organisation(number);
    if (cached && cached.value() && store->now().seconds_since(cached.value()->fetched_at) < organisation_kept_seconds)
      return std::move(cached.value()->status);
  }
  const brreg::HttpClient client;
  const auto failed = [&](const base::Error& error) {
    detail::log()->info("brreg: {}: {}", number, error.to_log_string());
    return std::nullopt;
  };
  auto main_unit = brreg::fetch(client, "enheter", number);
  if (!main_unit) return failed(main_unit.error());
  orbrand_ipc::OrgStatus status;
  if (main_unit.value()) {
    status = std::move(main_unit.value()->status);
  } else {
    auto sub_unit = brreg::fetch(client, "underenheter", number);
    if (!sub_unit) return failed(sub_unit.error());
    if (!sub_unit.value()) {
      status = orbrand_ipc::OrgStatus{};
    } else if (!sub_unit.value()->parent) {
      status = std::move(sub_unit.value()->status);
    } else {
      auto parent = brreg::fetch(client, "enheter", *sub_unit.value()->parent);
      if (!parent) return failed(parent.error());
      status = parent.value() ? brreg::with_company(std::move(sub_unit.value()->status), parent.value()->status)
                              : std::move(sub_unit.value()->status);
    }
  }
  (void)store_->lock()->save_organisation(number, status);
  return status;
}

}  // namespace orbrand_engine
