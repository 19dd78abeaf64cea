#pragma once
// What the tests of the engine's shared state share: a real store in a temporary home whose
// clock the test moves, the shared state made over it, subscribers of its channels, and the
// engine's log captured.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/event.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace shared_test {

// The engine's logger, captured for the whole test program.
testing_support::LogCapture& engine_log();

struct World {
  World();

  // A new bot with the patch applied; its id.
  std::string bot(const std::string& name = "Ada", const orbrand_ipc::BotPatch& patch = {});
  // The shared state anew over the same store, as after a restart of the daemon.
  void restart();
  base::Instant now() const { return *base::Instant::from_unix(clock->load()); }

  testing_support::TempHome home;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'765'000'000);
  std::shared_ptr<orbrand_store::SharedStore> store;
  // What the shared state handed to the notifier, oldest first; nothing is shown or pushed.
  std::vector<orbrand_engine::Notification> sent() const { return *handed->lock(); }
  std::shared_ptr<base::Guarded<std::vector<orbrand_engine::Notification>>> handed =
      std::make_shared<base::Guarded<std::vector<orbrand_engine::Notification>>>();
  std::shared_ptr<orbrand_engine::Notifier> notifier = std::make_shared<orbrand_engine::Notifier>(
      orbrand_engine::Notifier::Options{.witness = [handed = handed](const orbrand_engine::Notification& sent) {
        handed->lock()->push_back(sent);
      }},
      std::nullopt);
  std::shared_ptr<orbrand_engine::Shared> shared;
  std::optional<orbrand_engine::Shared::Receivers> receivers;
};

// The events a channel's receiver holds now, read back from their lines.
std::vector<orbrand_ipc::Event> drain(base::Broadcast<orbrand_engine::EventLine>::Receiver& receiver);
// The kinds of those events, such as "item", "bot".
std::vector<std::string> kinds(const std::vector<orbrand_ipc::Event>& events);

}  // namespace shared_test
