// The feed check on the engine, and its watcher: a task on the runtime that waits on a timer and
// runs each check on the blocking pool, so no thread is held while it sleeps and the task ends
// with the runtime.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orbrand_engine/pack_feed.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"

namespace orbrandd {
namespace {

namespace asio = boost::asio;
namespace packs = orbrand_engine::packs;

// Sleeps until the first check, then after each check sleeps the period. A check on request
// runs beside it and moves nothing. The engine is held only while a check runs, or waits for the
// thread it was refused.
asio::awaitable<void> watch(std::weak_ptr<Engine> weak, packs::FeedTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto wait = timing.first;; wait = timing.every) {
    timer.expires_after(wait);
    boost::system::error_code stopped;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, stopped));
    if (stopped) co_return;
    auto engine = weak.lock();
    if (!engine) co_return;
    auto check = [engine] { return engine->check_packs(); };
    const auto checked = co_await blocking_retried(check, "looking for newer packs");
    if (!checked) packs::log_failed_check(checked.error());
  }
}

}  // namespace

base::Result<std::vector<orbrand_ipc::pack::PackInfo>> Engine::check_packs() {
  const bool saved = TRY(packs::check_feed(home_, pack_checks_stopped_.get()));
  auto listed = TRY(packs());
  if (saved) shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Packs{listed}));
  return listed;
}

void Engine::watch_packs() {
  auto task = watch(weak_from_this(), packs::feed_timing());
  asio::co_spawn(executor_, std::move(task), asio::detached);
}

}  // namespace orbrandd
