// The daemon's heartbeat: the tick task and its pass (due routines, waiting proposals set aside
// or reminded, delegated tasks started) with the rest after it, the waiting times, the
// scheduled-action task, and the notification of a finished routine run.

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/asio_ready.hpp"
#include "base/join_later.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_engine/waiting.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/tick.hpp"

namespace orbrandd {

namespace asio = boost::asio;
using orbrand_engine::Queue;
using orbrand_engine::ScheduledAction;

namespace {

std::shared_ptr<spdlog::logger> engine_log() {
  if (auto registered = spdlog::get("orbrand_engine")) return registered;
  return spdlog::default_logger();
}

// The tick task's timer, shared with the ring that cuts its wait short; the ring only ever
// reaches it through the task's lane, and not at all once the task is gone.
struct TickWait {
  explicit TickWait(const asio::any_io_executor& lane) : timer(lane) {}
  asio::steady_timer timer;
};

class CutWaitShort final : public base::Waker {
 public:
  explicit CutWaitShort(const std::shared_ptr<TickWait>& wait) : wait_(wait), lane_(wait->timer.get_executor()) {}
  void wake() override {
    if (wait_.expired()) return;
    asio::post(lane_, [wait = wait_] {
      if (auto held = wait.lock()) held->timer.cancel();
    });
  }

 private:
  std::weak_ptr<TickWait> wait_;
  asio::any_io_executor lane_;
};

class DoNothing final : public base::Waker {
 public:
  void wake() override {}
};

// When the task's frame goes (the runtime is left), the signal lets go of the ring that holds the
// task's lane, so no executor of a runtime that is gone stays behind in it.
class ForgetRing {
 public:
  explicit ForgetRing(orbrand_engine::Signal& signal) : signal_(signal) {}
  ForgetRing(const ForgetRing&) = delete;
  ForgetRing& operator=(const ForgetRing&) = delete;
  ~ForgetRing() { signal_.notify_when_ready(std::make_unique<DoNothing>()); }

 private:
  orbrand_engine::Signal& signal_;
};

// On the tick's own lane: the timer wakes the lane's one thread, which runs the pass itself, so a
// tick wakes that thread and none of the runtime's.
asio::awaitable<void> tick_loop(orbrand_engine::Signal& signal, std::chrono::steady_clock::duration period,
                                TickPass pass) {
  const auto lane = co_await asio::this_coro::executor;
  auto wait = std::make_shared<TickWait>(lane);
  const ForgetRing forget(signal);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // A ring is taken before a due tick; the other stays for the next round.
    if (!signal.try_receive()) {
      if (std::chrono::steady_clock::now() < deadline) {
        wait->timer.expires_at(deadline);
        signal.notify_when_ready(std::make_unique<CutWaitShort>(wait));
        boost::system::error_code cut;
        co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, cut));
        continue;
      }
      deadline += period;
    }
    try {
      if (auto done = pass(); !done) engine_log()->error("routines: {}", done.error().to_string());
    } catch (const std::exception& failure) {
      engine_log()->error("routines: {}", failure.what());
    } catch (...) {
      engine_log()->error("routines: the pass failed with an exception of unknown kind");
    }
  }
}

// Asks the runtime for the tick's lane and starts the tick there; refused a thread for it (the
// user out of processes, say), says so once and asks again for as long as the runtime runs.
asio::awaitable<void> start_tick(orbrand_engine::Signal& signal, std::chrono::steady_clock::duration period,
                                 TickPass pass) {
  const auto executor = co_await asio::this_coro::executor;
  for (bool told = false;; told = true) {
    try {
      const auto lane = detail::lane_of_its_own_for(executor, "tick");
      if (!lane) co_return;  // the runtime has left
      auto task = tick_loop(signal, period, std::move(pass));
      asio::co_spawn(lane, std::move(task), asio::detached);
      co_return;
    } catch (const std::system_error& refusal) {
      if (!told) detail::log_refused("the tick", "no thread could be started: " + refusal.code().message());
    }
    asio::steady_timer pause(executor, refused_thread_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One scheduled proposal: wait until its time, then carry it out on the blocking pool. The store
// claims only a proposal whose time has come, so a timer that ends a moment early waits again.
asio::awaitable<void> carry_out(std::weak_ptr<Engine> weak, ScheduledAction action) {
  if (action.at) {
    const auto executor = co_await asio::this_coro::executor;
    for (auto now = base::Instant::now(); now < *action.at; now = base::Instant::now()) {
      const auto left = action.at->since(now).value_or(std::chrono::hours(24));
      asio::steady_timer timer(executor, std::chrono::ceil<std::chrono::milliseconds>(left));
      boost::system::error_code error;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
    }
  } else {
    engine_log()->warn("scheduled action {} has no time: it is carried out only if the store finds it due",
                       action.proposal);
  }
  auto engine = weak.lock();
  if (!engine) co_return;
  // An approval counts towards the rule suggestions only once carried out, so those are
  // announced again now: the one that ended its undo window may be the one that completes a set.
  auto execute = [engine, id = action.proposal]() -> base::Result<std::optional<orbrand_ipc::Action>> {
    auto done = engine->gateway().execute_scheduled(id);
    if (done && *done) engine->announce_rule_suggestions((*done)->bot);
    return done;
  };
  engine.reset();
  try {
    if (auto done = co_await blocking_retried(execute, "scheduled action " + action.proposal); !done)
      engine_log()->error("scheduled action: {}", done.error().to_string());
  } catch (const std::exception& failure) {
    engine_log()->error("scheduled action: {}", failure.what());
  }
}

// Each scheduled action gets a wait of its own, so a late one never holds up an earlier one.
asio::awaitable<void> receive_scheduled(std::weak_ptr<Engine> engine, Queue<ScheduledAction>::Receiver actions) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto action = co_await base::receive(actions);
    if (!action) co_return;
    auto wait = carry_out(engine, std::move(*action));
    asio::co_spawn(executor, std::move(wait), asio::detached);
  }
}

// The actions whose time passed while the daemon was stopped, one after another in their order.
asio::awaitable<void> carry_out_in_order(std::weak_ptr<Engine> engine, std::vector<ScheduledAction> actions) {
  for (auto& action : actions) co_await carry_out(engine, std::move(action));
}

// The allocator keeps what the daemon frees for its next allocations, in as many arenas as threads
// allocated at once, and gives back to the system only the free memory at the top of each beyond
// the pad `serve` sets. A trim hands back every free page inside every arena and the main arena's
// top, which the next allocations then fault in anew; the other arenas' tops keep their pad, which
// only a free in that arena gives back. It is asked only once the process holds more anonymous
// memory than twice what is in use and 2 MiB, so that a read's few pages freed between two reads
// stay where the next read finds them.
void give_back_unused_heap() {
  const struct mallinfo2 heap = ::mallinfo2();
  const std::size_t in_use = heap.uordblks + heap.hblkhd;
  std::size_t size = 0, resident = 0, file_backed = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%zu %zu %zu", &size, &resident, &file_backed) != 3) resident = file_backed = 0;
    std::fclose(statm);
  }
  const std::size_t anonymous = (resident - std::min(resident, file_backed)) * static_cast<std::size_t>(::getpagesize());
  if (anonymous > 2 * in_use + (std::size_t{2} << 20)) ::malloc_trim(0);
}

}  // namespace

void Engine::rest() {
  // What the user read last stays, so the next read after an idle finds its pages as a read asked
  // again does; what a burst, a start or a year's statistics read beyond that goes.
  shared_->store()->lock()->rest();
  // A reader of long bot lists, unless it is reading one now.
  if (auto reader = bots_reader_.try_lock(); reader && (*reader)->store) (*reader)->store->rest();
  // A thread that ended keeps the top of its stack until it is joined, which an idle daemon would
  // otherwise leave to its next job.
  BlockingPool::join_retired_everywhere();
  base::join_finished();
  give_back_unused_heap();
  ++rests_;
}

void spawn_tick(const asio::any_io_executor& executor, orbrand_engine::Signal& signal,
                std::chrono::steady_clock::duration period, TickPass pass) {
  auto task = start_tick(signal, period, std::move(pass));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

void Engine::schedule(const std::shared_ptr<Engine>& engine) {
  const auto period = orbrand_engine::waiting::tick_period_from_environment();
  // The task holds the shared state (whose signal it waits on), never the engine itself.
  std::weak_ptr<Engine> weak = engine;
  auto shared = engine->shared_;
  auto& signal = shared->tick_signal();
  // The rest rides on the tick's own wake, so an idle daemon wakes for nothing else, and a busy one
  // rests as often; a pass that fails still rests.
  TickPass pass = [weak, shared]() -> base::Result<void> {
    auto held = weak.lock();
    if (!held) return {};
    auto passed = held->tick_pass();
    held->rest();
    ++held->tick_passes_;
    return passed;
  };
  spawn_tick(engine->executor_, signal, period, std::move(pass));
}

base::Result<void> Engine::tick_pass() {
  TRY(run_due_routines(base::Instant::now()));
  const auto now = base::Instant::now();
  // Waiting times that cannot be had skip the proposals, never the delegated tasks.
  if (auto times = waiting_times({})) TRY(tend_waiting(*times, now));
  return start_delegations();
}

base::Result<orbrand_ipc::WaitingTimes> Engine::waiting_times(const orbrand_ipc::WaitingTimes& change) {
  return with_store([&](orbrand_store::Store& store) { return orbrand_engine::waiting::change_times(store, change); });
}

base::Result<void> Engine::tend_waiting(const orbrand_ipc::WaitingTimes& times, base::Instant now) {
  auto expire = [this](std::span<const std::string> ids, const orbrand_engine::waiting::Told& told) {
    return gateway_->expire_all(ids, told);
  };
  return orbrand_engine::waiting::tend(*shared_, expire, times, now);
}

base::Result<void> Engine::start_delegations() {
  const auto pending = TRY(with_store([](orbrand_store::Store& store) { return store.pending_delegations(); }));
  for (const auto& task : pending) {
    if (shared_->run_of(task.to_bot)) continue;  // waits for the bot's run to end
    const auto asker = TRY(with_store([&](orbrand_store::Store& store) { return store.bot(task.from_bot); }));
    TRY(with_store([&](orbrand_store::Store& store) { return store.set_delegation(task.id, "running", std::nullopt); }));
    const std::string source = "bot " + asker.name;
    const auto outcome = TRY(give_turn(task.to_bot, orbrand_engine::waiting::task_message(asker.name, task), {},
                                       OutsideTexts{{source, task.task}}, "delegation:" + task.id));
    // A turn refused (a spent budget, a failed launch) ends the task here; a run that started
    // ends it when the run ends.
    if (outcome != TurnOutcome::Given) TRY(task_ended(task.id, false, 0));
  }
  return {};
}

void Engine::run_scheduled(const std::shared_ptr<Engine>& engine, Queue<ScheduledAction>::Receiver actions) {
  std::vector<ScheduledAction> overdue;
  {
    auto store = engine->shared_->store()->lock();
    const auto now = base::Instant::now();
    if (auto stored = store->scheduled_actions()) {
      for (const auto& action : stored.value()) {
        if (action.execute_at && *action.execute_at > now)
          engine->shared_->schedule(ScheduledAction{action.id, action.execute_at});
        else
          overdue.push_back(ScheduledAction{action.id, action.execute_at});
      }
    } else {
      engine_log()->error("scheduled actions: {}", stored.error().to_string());
    }
  }
  if (!overdue.empty()) {
    auto late = carry_out_in_order(engine, std::move(overdue));
    asio::co_spawn(engine->executor_, std::move(late), asio::detached);
  }
  auto task = receive_scheduled(engine, std::move(actions));
  asio::co_spawn(engine->executor_, std::move(task), asio::detached);
}

void Engine::notify_routine_done(const std::string& bot, std::string fallback, std::string last_reply) {
  auto shared = shared_;
  auto work = [shared, bot, fallback = std::move(fallback), last_reply = std::move(last_reply)] {
    std::optional<std::string> body;
    if (orbrand_engine::local_model::local_on(*shared->store())) body = orbrand_engine::local_model::summary(last_reply);
    shared->notify(bot, body ? *body : fallback);
  };
  if (auto started = attempts_.start(nullptr, std::move(work)); !started)
    engine_log()->warn("bot {}: the routine's notification: {}", bot, started.error().to_string());
}

}  // namespace orbrandd
