#pragma once
// Telling the user: a desktop banner through notify-send and a push to the phone through an ntfy
// server, both for one notification, each notification on a short-lived thread of its own so a
// slow server or a hung banner never holds up the engine.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_engine/ntfy_settings.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine::notify {

// What one notification says.
struct Notification {
  std::string title;                  // the bot's name, or "Orbrand" for the system's own messages
  std::string message;                // the body
  std::optional<std::string> action;  // a proposal the phone may decide: only then the push has buttons

  friend bool operator==(const Notification&, const Notification&) = default;
};

// The time a banner program or a push may take before it counts as failed.
inline constexpr std::chrono::milliseconds send_limit = std::chrono::seconds(15);

// The maker's phone page, where a paired phone signs its decisions.
inline constexpr std::string_view maker_phone_page = "https://orbrand.no/orbrand/phone";

// ORBRAND_PHONE_PAGE when it is set and valid UTF-8, else the maker's phone page; read anew at
// every call.
std::string phone_page();

// The body as notify-send must be given it so that it shows literally: notify-send applies C
// escapes to the body ("\n" becomes a line feed) and the notification service reads it as markup,
// so backslashes are doubled and "&", "<" and ">" become entities.
std::string banner_body(std::string_view message);

// One desktop banner: `notify-send -a Orbrand -- <title> <body>` found on PATH, run without a
// shell, its input from the null device and its output discarded, killed and reaped after
// `limit`. True only when it exited 0 within the limit.
bool system_notification(std::string_view title, std::string_view message, std::chrono::milliseconds limit = send_limit);

class Notifier {
 public:
  using FollowUp = std::function<void(bool reached)>;

  struct Options {
    bool banners = false;  // whether desktop banners are shown
    std::chrono::milliseconds limit = send_limit;
    // Called on the caller's thread with every notification handed over for sending, before its
    // thread starts; lets the engine's tests see what was sent without a desktop or a server.
    std::function<void(const Notification&)> witness;
  };

  // The daemon's notifier: banners unless ORBRAND_NOTIFY is exactly "off", pushes with the
  // settings given.
  static std::shared_ptr<Notifier> make(std::optional<NtfySettings> settings);

  // A quiet one: no banners, no pushes until settings are given.
  Notifier();
  Notifier(Options options, std::optional<NtfySettings> settings);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // The current push settings, a copy.
  std::optional<NtfySettings> ntfy() const;
  void set_ntfy(std::optional<NtfySettings> settings);
  // Calls `changed` after every later set_ntfy, on the thread that set them, for as long as the
  // notifier lives: a follower of the settings waits for this instead of looking again and again.
  void watch_ntfy(std::function<void()> changed);

  bool banners() const noexcept;

  // App connections whose window says the user is at the machine; while above zero the engine
  // sends nothing.
  std::atomic<unsigned>& presence() noexcept;
  bool user_present() const noexcept;
  // Whether at least one phone is paired: its pushes then open the phone page instead of
  // carrying plain Approve and Reject buttons.
  std::atomic<bool>& paired() noexcept;

  // On a new thread: the banner (when banners are on), then the push (when pushes are on), then
  // `follow_up` with whether either reached the user.
  void send_then(Notification notification, FollowUp follow_up);
  // On a new thread: the push only.
  void send_to_phone(Notification notification);

  // One push with the settings given, on the calling thread; the failure as text.
  base::Result<void> publish(const NtfySettings& settings, const Notification& notification);

  // Waits until no send thread of this notifier runs any more, at most `limit`; whether none runs.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Core;
  // Starts one detached thread running `work`, counted while it runs; false when none could be
  // started (the work is then not done).
  bool start_send(std::function<void()> work);

  std::shared_ptr<Core> core_;
};

// Reads or changes the push settings: `enable` false deletes the setting "ntfy" and stops pushes;
// true keeps the settings in force when their server is byte for byte the one given, else stores
// fresh ones (a new topic, no token); absent changes nothing. Gives the settings now in force. A
// store error is returned with the notifier left as it was.
base::Result<std::optional<NtfySettings>> change_ntfy(orbrand_store::SharedStore& store, Notifier& notifier,
                                                      std::optional<bool> enable,
                                                      const std::optional<std::string>& server);

}  // namespace orbrand_engine::notify
