/*
 * A test world keeps a real store in a temporary home and can rebuild the shared state over it
 * without losing what is stored. Tests subscribe to a channel, act through the shared state and
 * then drain the receiver. Draining parses the broadcast lines back into events, so tests compare
 * events and not text.
 */
#include "shared_support.hpp"

#include <variant>

#include "orbrand_ipc/protocol.hpp"
#include "testing/must.hpp"

namespace shared_test {

testing_support::LogCapture& engine_log() {
  static testing_support::LogCapture capture("orbrand_engine", 256);
  return capture;
}

World::World() {
  (void)engine_log();
  // The store's clock holds its own reference to the counter, so it follows a test's changes and
  // cannot dangle.
  auto source = clock;
  store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(
      home.path() / "orbrand.db", {.clock = [source] { return *base::Instant::from_unix(source->load()); }})));
  restart();
}

void World::restart() {
  receivers.reset();
  auto made = orbrand_engine::Shared::make(store, notifier);
  shared = std::move(made.shared);
  receivers.emplace(std::move(made.receivers));
}

std::string World::bot(const std::string& name, const orbrand_ipc::BotPatch& patch) {
  auto locked = store->lock();
  orbrand_ipc::NewBot wanted;
  wanted.name = name;
  const auto made = MUST(locked->create_bot(wanted));
  (void)MUST(locked->update_bot(made.id, patch));
  return made.id;
}

std::vector<orbrand_ipc::Event> drain(base::Broadcast<orbrand_engine::EventLine>::Receiver& receiver) {
  std::vector<orbrand_ipc::Event> out;
  while (auto got = receiver.try_receive()) {
    // Only the first alternative carries a line; whatever else the receiver reports is skipped,
    // not failed on.
    if (auto* line = std::get_if<0>(&*got)) {
      std::string_view text = **line;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      auto message = MUST(orbrand_ipc::read_server_message(text));
      auto* event = std::get_if<orbrand_ipc::Event>(&message);
      if (event) out.push_back(std::move(*event));
    }
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<orbrand_ipc::Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(event.name());
  return out;
}

}  // namespace shared_test
