/*
 * Expires proposals that have waited too long for the user, reminds of those still waiting, and
 * words the message with which one bot hands a task to another. The two waiting times are settings
 * in the store, read with defaults and changed one by one. `tend` takes them with the current
 * time, expires first and only then asks the store whom to remind, so the second query sees the
 * result of the first. A mark in the store keeps a proposal from being reminded of twice, and is
 * taken back when the reminder reached nobody.
 */
#include "orbrand_engine/waiting.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#include "orbrand_engine/notify.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/mandate.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine::waiting {

namespace {

// An unsigned decimal with an optional leading "+" and nothing else around it.
template <class T>
std::optional<T> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The first character must be a digit, so a lone "+", "++5" and " 5" are refused before the
  // conversion.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "+24" gives 24, while "24h" stops at the "h" and gives
  // nothing. So does 4294967296 for a 32-bit type, as it is out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::shared_ptr<spdlog::logger> waiting_log() {
  // Looked up on each call, so a logger registered later is picked up. The most specific name
  // wins.
  if (auto registered = spdlog::get("orbrand_engine::waiting")) return registered;
  if (auto registered = spdlog::get("orbrand_engine")) return registered;
  return spdlog::default_logger();
}

// Never fails: a store error, a missing setting and unreadable text all give the fallback. A
// stored 0 is readable and is kept, and `tend` takes it as off.
std::uint32_t stored_hours(orbrand_store::Store& store, std::string_view key, std::uint32_t fallback) {
  const auto text = store.setting(key);
  if (!text || !text.value()) return fallback;
  return read_hours(*text.value()).value_or(fallback);
}

}  // namespace

std::chrono::seconds tick_period(const char* value) {
  if (value == nullptr) return default_period;
  const auto seconds = unsigned_decimal<std::uint64_t>(value);
  // A period of 0 cannot drive a timer; one too large for the clock is no period either.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  // `largest` is 9223372036, the most whole seconds whose nanoseconds fit in a signed 64-bit
  // number. "30" gives 30 seconds; "0", "-5" and 9223372037 give the default.
  if (!seconds || *seconds == 0 || *seconds > largest) return default_period;
  return std::chrono::seconds(static_cast<std::int64_t>(*seconds));
}

std::chrono::seconds tick_period_from_environment() { return tick_period(std::getenv("ORBRAND_TICK_SECONDS")); }

std::optional<std::uint32_t> read_hours(std::string_view text) { return unsigned_decimal<std::uint32_t>(text); }

// Both fields are always set here, so with these times only a 0 switches a part of `tend` off.
orbrand_ipc::WaitingTimes read_times(orbrand_store::Store& store) {
  return orbrand_ipc::WaitingTimes{stored_hours(store, remind_setting, default_remind_hours),
                                   stored_hours(store, expire_setting, default_expire_hours)};
}

// An absent field leaves its setting alone. The answer is read back from the store, so it holds
// both times even when one was changed.
base::Result<orbrand_ipc::WaitingTimes> change_times(orbrand_store::Store& store,
                                                     const orbrand_ipc::WaitingTimes& change) {
  if (change.remind_hours) TRY(store.set_setting(remind_setting, std::to_string(*change.remind_hours)));
  if (change.expire_hours) TRY(store.set_setting(expire_setting, std::to_string(*change.expire_hours)));
  return read_times(store);
}

base::Instant cutoff(base::Instant now, std::uint32_t hours) {
  // Hours reaching back before the earliest instant are clamped to it, so a huge setting means a
  // very long wait and not an error.
  return now.minus(std::chrono::hours(hours)).value_or(base::Instant::min());
}

// Absent or 0 hours skip that half. An error ends the pass at once; what was done before it stays
// done, and the next pass queries the store anew.
base::Result<void> tend(Shared& shared, const Expire& expire, const orbrand_ipc::WaitingTimes& times,
                        base::Instant now) {
  const auto lang = orbrand_i18n::CURRENT.get();
  const auto& store = shared.store();

  if (times.expire_hours && *times.expire_hours != 0) {
    const auto hours = *times.expire_hours;
    const auto old = TRY(store->lock()->waiting_since(cutoff(now, hours)));
    // The notices come from the actions `expire` hands over, not from the ids asked for, since a
    // proposal may have been decided since the query. The hours named are the setting, not the
    // time really waited.
    const auto tell = [&](std::span<const orbrand_ipc::Action> expired) {
      std::vector<Shared::Notice> notices;
      notices.reserve(expired.size());
      for (const auto& action : expired)
        notices.push_back({action.bot, orbrand_i18n::format(lang, "daemon.approval.expired",
                                                            {{"title", action.proposal.title},
                                                             {"hours", std::to_string(hours)}})});
      shared.append_notices(notices);
    };
    // In batches, each one transaction: the store is held for one batch at a time, so a request
    // that comes in while thousands expire waits for a batch, not for all of them.
    constexpr std::size_t batch = 256;
    // With 600 old proposals the batches are 256, 256 and 88.
    for (std::size_t from = 0; from < old.size(); from += batch) {
      std::vector<std::string> ids;
      ids.reserve(std::min(batch, old.size() - from));
      for (std::size_t at = from; at < old.size() && at < from + batch; ++at) ids.push_back(old[at].id);
      TRY(expire(ids, tell));
    }
  }

  if (times.remind_hours && *times.remind_hours != 0) {
    const auto old = TRY(store->lock()->waiting_unreminded(cutoff(now, *times.remind_hours)));
    for (const auto& proposal : old) {
      // Marked before the notification is sent, because `follow_up` may clear the mark as soon as
      // sending ends; marking afterwards could undo that.
      TRY(store->lock()->mark_reminded(proposal.id));
      // Whole hours, rounded down: 21000 seconds, or 5 h 50 min, is told as 5. Less than an hour
      // is told as 1, never 0.
      const std::int64_t waited = now.seconds_since(proposal.created_at) / 3600;
      const std::int64_t hours = waited < 1 ? 1 : waited;
      const std::string text = orbrand_i18n::format(
          lang, "daemon.approval.reminder", {{"title", proposal.proposal.title}, {"hours", std::to_string(hours)}});
      std::string title = "Orbrand";
      // If the bot cannot be looked up, the reminder still goes out under the general title.
      if (auto bot = store->lock()->bot(proposal.bot)) title = std::move(bot.value().name);

      // The mark goes again when the reminder reached nobody, so a later pass tries anew. The
      // follow-up may run after the engine is gone: it holds the store only weakly.
      std::weak_ptr<orbrand_store::SharedStore> weak = store;
      auto follow_up = [weak, id = proposal.id](bool reached) {
        if (reached) return;
        if (auto held = weak.lock()) (void)held->lock()->clear_reminded(id);
      };
      auto& notifier = *shared.notifier();
      // No notification goes to a user who is present. It counts as not reached, so the mark is
      // cleared and a later pass can remind once the user is away.
      if (notifier.user_present()) {
        follow_up(false);
      } else {
        notifier.send_then(notify::Notification{std::move(title), with_warnings(text, proposal), proposal.id},
                           std::move(follow_up));
      }
      waiting_log()->info("reminding of {} after {} h", proposal.id, hours);
    }
  }
  return {};
}

// The limits stand outside the wrapped part, so they read as Orbrand's words and only the task
// text as the other bot's. `Own` adds no sentence, and an absent `only_to` or `max_tokens` adds
// none either. A `Look` task with 5000 tokens gets two: the one on looking and the one on tokens.
std::string task_message(std::string_view asker, const orbrand_store::Delegation& task) {
  std::string limits;
  switch (task.mandate) {
    case orbrand_policy::Mandate::Look:
      limits = " You were given it only to look: read what you need; anything else you do waits for the user.";
      break;
    case orbrand_policy::Mandate::Draft:
      limits = " You were given it to read and write drafts; anything more waits for the user.";
      break;
    case orbrand_policy::Mandate::Own: break;
  }
  if (task.only_to) limits += " Mail to anyone outside " + *task.only_to + " waits for the user.";
  if (task.max_tokens)
    limits += " The task may use " + std::to_string(*task.max_tokens) + " tokens; it is stopped after that.";
  const std::string name(asker);
  return "[Orbrand] " + name +
         ", another of the user's bots, gives you a task. Do it as your own work, under your own rules and never "
         "further than " +
         name + " may go itself; your reply goes back to " + name + "." + limits + "\n\n" +
         orbrand_gateway::wrap_external("bot " + name, task.task);
}

}  // namespace orbrand_engine::waiting
