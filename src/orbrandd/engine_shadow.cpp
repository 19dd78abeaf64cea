// Rehearsal reports and shadow mode: what a rehearsed run would have done, posted when it ends;
// the comparison of what a mail bot would have done with what the user did; the turn that asks
// the bot to adjust its instructions, and the test of what it proposed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <spdlog/spdlog.h>

#include <chrono>

#include "orbrand_engine/rehearsal.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_engine/shadow.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "turn_parts.hpp"

namespace orbrandd {

namespace shadow = orbrand_engine::shadow;
using turns::append_notice;
using turns::text_of;

namespace {

// Runs the test of the proposed instructions on the blocking pool; a failure is told in the
// bot's thread, never to a caller.
boost::asio::awaitable<void> test_in_background(std::shared_ptr<Engine> engine, std::string bot, std::string action) {
  auto test = [engine, action] { return engine->test_instructions(action); };
  auto tested = co_await blocking_retried(test, "bot " + bot + ": testing the proposed instructions");
  if (tested) co_return;
  const std::string why = tested.error().to_string();
  if (auto posted = append_notice(*engine->shared(), bot, why, true); !posted)
    log()->warn("bot {}: the instruction test's failure: {}", bot, posted.error().to_string());
}

}  // namespace

void Engine::report_rehearsal(const std::string& bot, const std::string& run) {
  struct Seen {
    bool reported = false;
    std::vector<orbrand_ipc::Action> simulated;
  };
  auto seen = with_store([&](orbrand_store::Store& store) {
    Seen out;
    if (auto record = store.bot(bot)) {
      if (record.value().rehearsal) {
        out.reported = true;
      } else if (auto trigger = store.run_trigger(run); trigger && trigger.value()) {
        out.reported = orbrand_engine::rehearsal::reported(false, &*trigger.value());
      }
    }
    if (!out.reported) return out;
    if (auto simulated = store.simulated(run)) out.simulated = std::move(simulated).value();
    return out;
  });
  if (!seen.reported) return;
  auto text = orbrand_engine::rehearsal::report(seen.simulated, orbrand_i18n::CURRENT.get());
  if (auto posted = append_notice(*shared_, bot, std::move(text), false); !posted)
    log()->debug("bot {}: the rehearsal report: {}", bot, posted.error().to_string());
}

base::Result<shadow::Tally> Engine::shadow_tally(const std::string& bot) {
  struct Seen {
    std::vector<orbrand_engine::replay::Call> calls;
    std::vector<orbrand_ipc::Action> proposals;
  };
  const auto now = base::Instant::now();
  const auto cutoff = now.plus_seconds(-shadow::window_seconds).value_or(base::Instant::min());
  auto seen = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Seen> {
    TRY(store.bot(bot));
    Seen out;
    out.calls = TRY(orbrand_engine::replay::calls_in(store, bot, cutoff, now));
    out.proposals = TRY(store.actions_since(bot, cutoff));
    return out;
  }));
  // The mailboxes are asked without the store's lock, one mail after another.
  return shadow::compare(shadow::mails_read(seen.calls), shadow::intents_of(seen.proposals),
                         shadow::fate_from(connectors_, bot));
}

base::Result<void> Engine::shadow_report(const std::string& bot) {
  const auto tally = TRY(shadow_tally(bot));
  return append_notice(*shared_, bot, shadow::report(tally, orbrand_i18n::CURRENT.get()), false);
}

base::Result<void> Engine::shadow_adjust(const std::string& bot) {
  const auto tally = TRY(shadow_tally(bot));
  const auto lines = shadow::adjustment_prompt(tally);
  if (lines.empty()) return base::fail(text_of("daemon.shadow.no_differences"));
  return turn_with(bot, shadow::adjustment_request(tally, lines), {}, {}, "shadow");
}

void Engine::test_adjustment(const std::string& bot, const std::string& run) {
  auto proposed = with_store([&](orbrand_store::Store& store) -> base::Result<std::optional<std::string>> {
    for (const auto& action : TRY(store.actions(bot, true))) {
      if (action.run == run && action.tool == "instructions_propose" &&
          action.status == orbrand_ipc::ActionStatus::Pending)
        return action.id;
    }
    return std::nullopt;
  });
  if (!proposed) {
    log()->warn("bot {}: the proposed adjustment: {}", bot, proposed.error().to_string());
    return;
  }
  if (!proposed.value()) return;
  auto test = test_in_background(shared_from_this(), bot, *proposed.value());
  boost::asio::co_spawn(executor_, std::move(test), boost::asio::detached);
}

}  // namespace orbrandd
