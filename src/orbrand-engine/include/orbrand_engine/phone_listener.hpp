#pragma once
// The phone listener: one thread that follows the reply topic on the ntfy server for as long as
// it lives, resuming after the last message it saw, and hands each message to its handler on that
// thread, one at a time in the server's order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <atomic>
#include <thread>

#include "base/instant.hpp"
#include "base/result.hpp"

namespace orbrand_engine::notify {

class Notifier;

// One message of the reply topic: its text and the server's time stamp (Unix seconds).
struct ReplyMessage {
  std::string text;
  std::optional<std::int64_t> time;
};

class PhoneListener {
 public:
  using Handler = std::function<void(const ReplyMessage&)>;
  // While pushes are off the thread sleeps until the notifier's settings change, whenever that is.
  struct Options {
    std::chrono::milliseconds reconnect{2000};  // after a stream ended or failed
  };
  // The longest line kept; a longer one is skipped to its line feed.
  static constexpr std::size_t line_limit = 1024 * 1024;

  // Follows nothing until start().
  PhoneListener(std::shared_ptr<Notifier> notifier, Handler handler, Options options);
  PhoneListener(std::shared_ptr<Notifier> notifier, Handler handler)
      : PhoneListener(std::move(notifier), std::move(handler), Options{}) {}
  PhoneListener(const PhoneListener&) = delete;
  PhoneListener& operator=(const PhoneListener&) = delete;
  // Stops and joins the thread (an open stream is cut within a second).
  ~PhoneListener();
  // Starts the thread once. The reason when the system refuses it (the user out of processes,
  // say): a later call may start it. A stopped listener starts nothing.
  base::Result<void> start();
  void stop();

  // When the listener was made, with the engine: unsigned chat older than this is a replay of an
  // earlier life, while what came after it is this one's, even where the thread started later.
  base::Instant started() const { return started_; }

 private:
  struct Core;
  struct Stream;
  base::Instant started_;
  // What the thread uses, owned with it: a thread left running by its own last owner still
  // finds it there.
  std::shared_ptr<Core> core_;
  // Set as the thread's last step.
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace orbrand_engine::notify
