#pragma once
// The channel between a connection's reader thread (its only sender) and the receiver. Private
// to the client.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "orbrand_app/client.hpp"

namespace orbrand::client::detail {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Incoming> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> wake;

  // Never waits for the receiver. False when no receiver is left; the item is then dropped.
  bool push(Incoming item);
  // The reader has ended: delivers Closed; after what is left the receiver learns it is closed.
  void close();
};

}  // namespace orbrand::client::detail
