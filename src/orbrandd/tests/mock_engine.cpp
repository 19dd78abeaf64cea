#include "mock_engine.hpp"

namespace orbrandd_test {

// Out of line, so the mock's many methods are compiled here once rather than in every test.
MockEngine::MockEngine() = default;
MockEngine::~MockEngine() = default;

base::Broadcast<orbrandd::EventLine>::Receiver MockEngine::subscribe_events() {
  ++event_subscriptions_;
  auto receiver = channels_.events.subscribe();
  if (after_event_subscription) after_event_subscription();
  return receiver;
}

base::Broadcast<orbrandd::EventLine>::Receiver MockEngine::subscribe_frames() {
  ++frame_subscriptions_;
  return channels_.frames.subscribe();
}

}  // namespace orbrandd_test
