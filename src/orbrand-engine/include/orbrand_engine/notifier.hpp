#pragma once
// Notifications to the user: desktop banners and pushes to the paired phone. This one keeps the
// presence count the app connections raise and lower, and records what it would send; sending
// for real comes with the notification service.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbrand_engine {

// One notification as handed to the notifier.
struct Note {
  std::string title;
  std::string text;
  std::optional<std::string> proposal;  // gives a phone push its approve and reject buttons

  friend bool operator==(const Note&, const Note&) = default;
};

class Notifier {
 public:
  // App connections whose window says the user is at the machine; while above zero nothing is
  // sent.
  std::atomic<unsigned>& presence() noexcept { return presence_; }
  bool user_present() const noexcept { return presence_.load(std::memory_order_relaxed) > 0; }

  // Hands the notification over and returns at once.
  void send_then(Note note);

  // What was handed over so far, oldest first.
  std::vector<Note> sent() const;

 private:
  std::atomic<unsigned> presence_{0};
  mutable std::mutex mutex_;
  std::vector<Note> sent_;
};

}  // namespace orbrand_engine
