#pragma once
// The engine's small background tasks, each draining one queue on the daemon's runtime one item
// at a time, and the callback that feeds the coding-done queue from the coding app's threads.
// Heavy (Asio): the engine and its tests only.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/asio_ready.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/workspace_finished.hpp"
#include "orbrand_engine/queue.hpp"
#include "orbrand_sandbox/egress.hpp"

namespace orbrand_engine {

using orbrand_connectors::workspace::Finished;

// The last allowed connection of each bot's agent that reached nothing: bot → (host, reason).
struct Unreached {
  std::string host;
  std::string reason;
  friend bool operator==(const Unreached&, const Unreached&) = default;
};
using UnreachableMap = base::Guarded<std::map<std::string, Unreached, std::less<>>>;

using EgressEvents = Queue<orbrand_sandbox::egress::EgressEvent>;

// One event of the egress proxy: logged at info level (when that level is on) and, when the
// allow-list let it through but it moved nothing and failed, kept as the bot's unreached host.
void note_egress(const orbrand_sandbox::egress::EgressEvent& event, UnreachableMap& unreachable);

// Until the proxy, holder of the only sender, is gone.
boost::asio::awaitable<void> egress_log_task(EgressEvents::Receiver events, std::shared_ptr<UnreachableMap> unreachable);

// Takes each item in turn and awaits `call(owner, item)` before the next; ends when the queue is
// closed, or when the owner is gone (holding no share of it in between, so the task never keeps
// it alive).
template <class Owner, class Item, class Call>
boost::asio::awaitable<void> drain_task(std::weak_ptr<Owner> owner, typename Queue<Item>::Receiver items,
                                        Call call) {
  for (;;) {
    auto item = co_await base::receive(items);
    if (!item) co_return;
    auto held = owner.lock();
    if (!held) co_return;
    co_await call(*held, std::move(*item));
  }
}

// The coding-done task's handling of one failed wake: "waking {bot} after Tavik Workspace: …".
void log_coding_done_failure(const Finished& finished, const base::Error& error);

// What the callback for finished coding threads needs of the engine's shared state.
struct CodingDoneSinks {
  std::function<void(const std::string& bot, const std::string& message)> notify;
  std::function<base::Result<void>(const std::string& bot, const std::string& text)> append_notice;
  Queue<Finished>::Sender queue;
};

// The first line of the text (without a carriage return before the line feed).
std::string_view first_line(std::string_view text);

// Tells the user (the first line) and the bot's thread (the whole text), then queues the record
// for the bot's next turn when the thread ended "idle" or "failed".
orbrand_connectors::workspace::OnFinished coding_done_callback(CodingDoneSinks sinks);

}  // namespace orbrand_engine
