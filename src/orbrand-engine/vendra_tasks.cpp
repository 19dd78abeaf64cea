// The held Vendra tasks as small state machines kept in the store: claimed → running → (waiting →
// resumed →) completed, or failed, cancelled or gone. Each step sends the service what it has to
// hear and saves every change of status, lease or seq at once.

#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"

namespace orbrand_engine::vendra {
namespace {

using detail::log;
using orbrand_vendra::Done;
using orbrand_vendra::Failure;
using Outcome = orbrand_vendra::Reply<Done>;

// The checks use a strict greater-than, so a step exactly 90 seconds after the last message sends
// nothing and the next later one does.
constexpr std::chrono::seconds report_interval{90};
// Joined with the ulid, this makes the trigger under which the run and its actions are stored.
// `summary` cuts the same prefix off again to find the task.
constexpr std::string_view trigger_prefix = "vendra:";

// With these statuses the service no longer lets this session have the task, so `step` drops it. A
// refusal with another status is returned as an error and the task stays held.
bool gone_status(std::uint16_t status) { return status == 404 || status == 409 || status == 410; }

orbrand_vendra::Message system_message(std::uint32_t seq, std::string text) {
  return orbrand_vendra::Message{.seq = seq, .type = "system", .tool = std::nullopt, .content = std::move(text)};
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  return fmt::format("{}", fmt::join(parts, between));
}

}  // namespace

// Takes each held task one step further. The first failure that does not mean a lost task ends the
// pass, so tasks after it wait for the next call.
base::Result<void> Session::step() {
  // A link that is not wired to the engine's bots holds its tasks without stepping them.
  if (!link_.engine().turn_with) return {};
  // The keys are copied because `step_one` can erase its task from `running_`, which would
  // invalidate an iterator standing on that entry.
  std::vector<std::string> ulids;
  ulids.reserve(running_.size());
  for (const auto& [ulid, held] : running_) ulids.push_back(ulid);

  for (const auto& ulid : ulids) {
    auto found = running_.find(ulid);
    if (found == running_.end()) continue;
    const std::string bot = found->second.task.bot_id;
    auto done = step_one(found->second);
    if (done.ok()) continue;

    const Failure& failure = done.failure();
    const auto* refused = failure.refused();
    if (!refused || !gone_status(refused->status)) return failure.error();
    log()->info("vendra: task {} is gone: {}", ulid, failure.to_string());
    // The interrupt goes by bot, not by task. Only in "running" is the bot's work taken to be this
    // task's; a claimed task may be waiting behind other work, which must go on.
    if (auto still = running_.find(ulid); still != running_.end() && still->second.task.status == "running") {
      if (link_.engine().interrupt) (void)link_.engine().interrupt(bot);
    }
    forget(ulid);
  }
  return {};
}

// Works from the saved status, so a failed call leaves the task where it was and the next step
// tries again from there. `held` is a reference into `running_` and is dead after `forget`.
Outcome Session::step_one(Running& held) {
  // A copy, because `forget` reads its argument again after erasing the entry that owns
  // `held.task.ulid`.
  const std::string ulid = held.task.ulid;
  const std::string trigger = std::string(trigger_prefix) + ulid;
  const std::optional<std::string> lease = held.task.lease.value_or("");
  const std::string bot = held.task.bot_id;
  // True for whatever run the bot has, not just this task's. It is asked afresh each time, since
  // the answer changes within one step.
  const auto busy = [&] { return link_.shared()->run_of(bot).has_value(); };
  const auto now = link_.options().clock();

  if (held.task.status == "claimed") {
    if (busy()) {
      if (now - held.last > report_interval) {
        const std::uint32_t seq = ++held.task.seq;
        // The time moves before the send, so if the send fails and the task stays held, the next
        // attempt comes after another interval and not on the next step.
        held.last = now;
        const std::vector<orbrand_vendra::Message> waiting{
            system_message(seq, "Waiting for the bot to finish what it is doing.")};
        auto sent = client_.messages(ulid, lease, waiting);
        if (!sent.ok()) return sent.failure();
        save(held.task);
      }
      return Done{};
    }
    auto started = client_.start(ulid, lease);
    if (!started.ok()) return started.failure();
    // A true value is a request to cancel. It is acknowledged before the bot has been given the
    // prompt, so there is nothing to interrupt.
    if (started.value()) {
      auto acknowledged = client_.cancel_ack(ulid, lease);
      if (!acknowledged.ok()) return acknowledged.failure();
      forget(ulid);
      return Done{};
    }
    // The trigger goes along with the prompt so that `run_for_trigger` and `actions_for_trigger`
    // can later find what came of it. On an error the status stays "claimed".
    if (auto turned = link_.engine().turn_with(bot, held.task.prompt, trigger); !turned)
      return Failure(std::move(turned).error());
    // `turn_with` succeeding is not taken as proof of a run; only a bot that is now busy moves the
    // task to "running".
    if (busy()) {
      held.task.status = "running";
      // The clock is read again so that the report interval counts from the start of the run, not
      // from the start of this step.
      held.last = link_.options().clock();
      save(held.task);
      return Done{};
    }
    auto failed = client_.fail(ulid, lease, "The bot could not start.", false);
    if (!failed.ok()) return failed.failure();
    log()->warn("vendra: bot {} could not start task {}", bot, ulid);
    forget(ulid);
    return Done{};
  }

  if (held.task.status == "running") {
    // Queued messages already show progress, so this one is added only to an empty queue. With
    // `last` at 0 s and seq 5, a step at 91 s queues message 6.
    if (now - held.last > report_interval && held.queue.empty())
      held.queue.push_back(system_message(++held.task.seq, "Still working."));
    // Twice: the messages read so far, and once the run has ended, those it wrote after this
    // pass read the events, so they all reach the service before the task waits or completes.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        // The end of the run is checked before the events are read. The other way round, events
        // written between the read and the check would be missed.
        if (busy()) return Done{};
        read_events();
      }
      if (held.queue.empty()) continue;
      const auto batch = std::exchange(held.queue, {});
      held.last = now;
      auto sent = client_.messages(ulid, lease, batch);
      if (!sent.ok()) return sent.failure();
      save(held.task);
      // As with `start`, true asks to cancel. The bot is interrupted first, so the service hears
      // the acknowledgement only after the stop was asked for.
      if (sent.value()) {
        if (link_.engine().interrupt) (void)link_.engine().interrupt(bot);
        auto acknowledged = client_.cancel_ack(ulid, lease);
        if (!acknowledged.ok()) return acknowledged.failure();
        forget(ulid);
        return Done{};
      }
    }

    // Reached only when the bot is no longer busy. The store is locked for this one call, not
    // while the service is being asked.
    auto run = link_.shared()->store()->lock()->run_for_trigger(trigger);
    if (!run) return Failure(std::move(run).error());
    if (!run.value()) {
      auto failed = client_.fail(ulid, lease, "The run did not start.", true);
      if (!failed.ok()) return failed.failure();
      forget(ulid);
      return Done{};
    }
    if (run.value()->status != "completed") {
      auto failed = client_.fail(ulid, lease, "The run ended: " + run.value()->status + ".", false);
      if (!failed.ok()) return failed.failure();
      forget(ulid);
      return Done{};
    }
    auto decided = decisions(trigger);
    if (!decided) return Failure(std::move(decided).error());
    // A completed run can leave actions open. Without any, the task completes at once on the lease
    // it still has and never enters "waiting".
    if (decided->pending.empty()) return finish(ulid, trigger);

    auto actions = link_.shared()->store()->lock()->actions_for_trigger(trigger);
    if (!actions) return Failure(std::move(actions).error());
    std::vector<orbrand_ipc::Action> pending;
    // Narrower than `decided->pending`, which also holds scheduled and executing actions. With
    // "Send offer" scheduled and "Pay bill" pending, the summary names both, but the details cover
    // only "Pay bill".
    for (auto& action : actions.value())
      if (action.status == orbrand_ipc::ActionStatus::Pending) pending.push_back(std::move(action));
    const orbrand_vendra::Waiting waiting{.waiting_for = "approval",
                                          .summary = "Waiting for approval in Orbrand: " + joined(decided->pending, "; "),
                                          .options = {},
                                          .details = details(pending)};
    auto awaited = client_.await_person(ulid, lease, waiting);
    if (!awaited.ok()) return awaited.failure();
    held.task.status = "waiting";
    // A waiting task has no lease. `resume` is called with the daemon's id instead and brings a
    // new one.
    held.task.lease.reset();
    save(held.task);
    return Done{};
  }

  if (held.task.status == "waiting") {
    auto decided = decisions(trigger);
    if (!decided) return Failure(std::move(decided).error());
    // Scheduled and executing actions count as pending too, so the task resumes only when every
    // action has an outcome, not as soon as the last one is answered.
    if (!decided->pending.empty()) return Done{};
    auto actions = link_.shared()->store()->lock()->actions_for_trigger(trigger);
    if (!actions) return Failure(std::move(actions).error());
    // One action decided through Vendra is enough to make this false, even if the others were
    // decided elsewhere.
    bool in_runtime = true;
    for (const auto& action : actions.value())
      if (action.decided_via == orbrand_ipc::DecidedVia::Vendra) in_runtime = false;

    auto resumed = client_.resume(ulid, settings_.daemon_id, in_runtime);
    if (!resumed.ok()) return resumed.failure();
    auto& answer = resumed.value();
    if (answer.answer) {
      // An answer handled from a heartbeat has done its work; one never handled came too late.
      if (handled_.erase(answer_key(*answer.answer)) == 0) too_late(bot, who_answered(*answer.answer));
    }
    if (answer.cancel_requested) {
      // Uses the lease from this answer, because the held one was dropped when the wait began.
      auto acknowledged = client_.cancel_ack(ulid, answer.lease_token);
      if (!acknowledged.ok()) return acknowledged.failure();
      forget(ulid);
      return Done{};
    }
    // Saved before `finish`, so if completing fails, the next step only completes again and does
    // not resume a second time.
    held.task.status = "resumed";
    held.task.lease = answer.lease_token;
    save(held.task);
    return finish(ulid, trigger);
  }

  if (held.task.status == "resumed") return finish(ulid, trigger);
  return Done{};
}

// Forgets the task only once the service has accepted the completion; until then it stays held
// with its status and lease. The cost is left out when there is no run or the run has none.
Outcome Session::finish(const std::string& ulid, const std::string& trigger) {
  const auto found = running_.find(ulid);
  if (found == running_.end()) return Failure(base::fail("vendra task " + ulid + " is not held"));
  auto run = link_.shared()->store()->lock()->run_for_trigger(trigger);
  if (!run) return Failure(std::move(run).error());
  const std::optional<double> cost = run.value() ? run.value()->cost_usd : std::nullopt;
  auto text = summary(trigger);
  if (!text) return Failure(std::move(text).error());
  const std::optional<std::string> lease = found->second.task.lease.value_or("");
  auto completed = client_.complete(ulid, lease, *text, cost);
  if (!completed.ok()) return completed.failure();
  forget(ulid);
  return Done{};
}

// Must run while the task is still held, as the bot is found through `running_`. The reply "All
// set." with one approved action "Pay rent" gives "All set.", a blank line, "Decided:" and "-
// Approved: Pay rent".
base::Result<std::string> Session::summary(const std::string& trigger) {
  const auto decided = TRY(decisions(trigger));
  std::string bot;
  if (trigger.starts_with(trigger_prefix)) {
    if (auto found = running_.find(trigger.substr(trigger_prefix.size())); found != running_.end())
      bot = found->second.task.bot_id;
  }
  const auto reply = TRY(link_.shared()->store()->lock()->last_reply(bot));
  std::string text(base::utf8::trim_white_space(reply.value_or("")));
  if (!decided.decided.empty()) {
    text += "\n\nDecided:\n";
    for (const auto& line : decided.decided) text += "- " + line + "\n";
  }
  return text;
}

// Sorts the actions of a trigger into titles still open and finished sentences, keeping their
// order. An empty `pending` is what lets a task complete.
base::Result<Decisions> Session::decisions(const std::string& trigger) {
  const auto actions = TRY(link_.shared()->store()->lock()->actions_for_trigger(trigger));
  Decisions out;
  using Status = orbrand_ipc::ActionStatus;
  for (const auto& action : actions) {
    const std::string& title = action.proposal.title;
    // Filled only when the decision came through Vendra with a name, and used only for approved
    // and rejected actions.
    std::string via;
    if (action.decided_via == orbrand_ipc::DecidedVia::Vendra && action.decided_by && !action.decided_by->empty())
      via = " in Vendra by " + *action.decided_by;
    switch (action.status) {
      case Status::Pending:
      case Status::Scheduled:
      case Status::Executing:
        out.pending.push_back(title);
        break;
      case Status::Simulated:
        out.decided.push_back("Rehearsed only, not done: " + title);
        break;
      case Status::Done:
        out.decided.push_back("Approved" + via + ": " + title);
        break;
      case Status::Rejected:
        out.decided.push_back("Rejected" + via + ": " + title);
        break;
      case Status::Expired:
        out.decided.push_back("Not answered in time, not done: " + title);
        break;
      // Both get the same words, so the summary claims neither that the action was done nor that
      // it was not.
      case Status::Failed:
      case Status::Uncertain:
        out.decided.push_back("Approved, outcome unknown: " + title);
        break;
    }
  }
  return out;
}

// `ulid` must not refer into the entry being erased, since it is read once more for the store.
void Session::forget(const std::string& ulid) {
  running_.erase(ulid);
  // A row left behind comes back with the next session and is stepped again from its status.
  (void)link_.shared()->store()->lock()->forget_vendra_task(ulid);
}

}  // namespace orbrand_engine::vendra
