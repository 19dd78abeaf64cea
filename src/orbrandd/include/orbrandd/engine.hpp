#pragma once
// The engine the daemon serves. Until the engine proper exists this is a stand-in with the
// engine's start and shutdown: it keeps the home folder and the engine's shared state (the store,
// the two event channels, the notifier with the count of present clients, the gateway's hooks)
// for the connections, and says when it is shut down. The daemon names the engine only through `Engine`, so putting the
// engine proper in its place is the one alias below. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrandd/event_channels.hpp"

namespace orbrandd {

class StandInEngine {
 public:
  // Takes over the home folder and the opened store; gives the one shared engine.
  static boost::asio::awaitable<base::Result<std::shared_ptr<StandInEngine>>> start(std::filesystem::path home,
                                                                                     orbrand_store::Store store);

  // The daemon's orderly stop, called once while connections may still be open; a second call
  // does nothing. Reports no failure.
  void shutdown();

  const std::filesystem::path& home() const { return home_; }

  // Runs `call` with the store, held under its mutex for the whole call: the store is one
  // connection that one thread uses at a time.
  template <class F>
  auto with_store(F&& call) {
    auto locked = shared_->store()->lock();
    return std::forward<F>(call)(*locked);
  }

  // The tool gateway, started with the engine; it has no connectors until the engine proper
  // builds them.
  orbrand_gateway::Gateway& gateway() { return *gateway_; }

  // What the engine's tasks, the requests and the gateway hold together.
  const std::shared_ptr<orbrand_engine::Shared>& shared() const { return shared_; }

  // What the engine broadcasts to subscribed clients.
  EventChannels& channels() { return shared_->channels(); }
  // Clients that said their window is in use.
  std::atomic<unsigned>& present_clients() { return shared_->notifier()->presence(); }

  StandInEngine(std::filesystem::path home, orbrand_engine::Shared::Made shared, orbrand_gateway::Gateway gateway);

 private:
  std::filesystem::path home_;
  std::shared_ptr<orbrand_engine::Shared> shared_;
  // Held until the engine's tasks that drain them exist; a queue whose receiver is gone refuses.
  orbrand_engine::Shared::Receivers receivers_;
  std::optional<orbrand_gateway::Gateway> gateway_;
  std::once_flag shut_down_;
};

using Engine = StandInEngine;

}  // namespace orbrandd
