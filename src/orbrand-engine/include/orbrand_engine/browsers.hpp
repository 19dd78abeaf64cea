#pragma once
// The bots' own browsers as the daemon keeps them: at most one running browser per bot, started
// on first use and handed to every later user with the bot's current site list, closed after
// standing idle, and announced to the apps. The apps watch a browser's pictures, take it over
// with mouse and keys, and record what the user does there as short steps for the bot.
//
// Every map and set has a mutex of its own, held for map work only; only `open` is held while a
// browser gets a new site list or is closed, and `recording` is taken before `demonstrations`.
// The browser operations block, so the callers run these on threads that may wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "orbrand_browser/browser.hpp"
#include "orbrand_ipc/browser.hpp"

namespace orbrand_engine {

class Shared;

// The words of the text joined by single spaces; past 80 characters, the first 80 and "…".
std::string short_label(std::string_view text);
// The address up to its first "?" or "#".
std::string plain_address(std::string_view address);

// The idle time from ORBRAND_BROWSER_IDLE_SECONDS: a decimal number of seconds below 2^64 with
// at most one leading "+"; 600 when unset or anything else.
std::uint64_t idle_seconds_from(const char* value);
// How many answers a starting browser is waited for, from ORBRAND_BROWSER_START_SECONDS (read as
// the idle time is, at most a day): the seconds over the launch's pause; the launch's own count
// when unset, 0 or anything else. Tests on a busy machine give Chromium longer than a user's.
int start_attempts_from(const char* value, const orbrand_browser::LaunchOptions& launch);

// The form field that has the focus: its label and whether what is typed there is a secret.
struct FocusedField {
  std::string label;
  bool secret = false;
};
// Asks the page which field has the focus; none when the body has it, nothing has it or the
// page's answer cannot be read.
std::optional<FocusedField> focused_field(orbrand_browser::Browser& browser);

// One demonstration being recorded: step texts, oldest first, the first "Started at …".
struct Recording {
  struct Typing {
    std::string label;
    std::string text;
    bool secret = false;
  };
  std::vector<std::string> steps;
  std::string last;  // the page last written down, without query and fragment
  std::optional<Typing> typing;

  static Recording starting_at(std::string_view address);
  // Writes pending typing as a step; a secret's text never appears.
  void flush_typing();
  // The browser is on this page: a new one is written as "Came to …".
  void seen(std::string_view address);
  // A press at the point, on the element there if the page named one.
  void clicked(double x, double y, const std::optional<orbrand_browser::Target>& element);
  // One key sent while the field (if any) had the focus.
  void typed(std::string_view key, const std::optional<std::string>& text, std::uint32_t modifiers,
             const std::optional<FocusedField>& field);
};

struct BrowsersOptions {
  // How often the idle closer looks.
  std::chrono::milliseconds tick = std::chrono::seconds(30);
  // The clock of `used` and of idleness.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Where a browser program is looked for when ORBRAND_CHROME is not set.
  std::vector<std::string> chrome_paths = orbrand_browser::chrome_paths();
  orbrand_browser::LaunchOptions launch;
};

class Browsers : public std::enable_shared_from_this<Browsers> {
 public:
  using Clock = std::chrono::steady_clock;

  // Once, at engine start. Reads the idle time and starts the idle closer and the announcer;
  // fails when their threads cannot start.
  static base::Result<std::shared_ptr<Browsers>> make(std::shared_ptr<Shared> shared, std::filesystem::path home,
                                                      BrowsersOptions options = {});
  // Stops the closer, the announcer and the frame forwarders, and closes every browser.
  ~Browsers();
  Browsers(const Browsers&) = delete;
  Browsers& operator=(const Browsers&) = delete;

  // The bot's running browser, started first when it has none, with the store's current site
  // list. "the bot has no sites it may use" for a bot without sites (or unknown).
  base::Result<std::shared_ptr<orbrand_browser::Browser>> get(const std::string& bot);
  // The bot's stored site list; empty when it cannot be read.
  std::vector<std::string> domains(const std::string& bot);
  bool in_user_control(const std::string& bot);
  orbrand_ipc::BrowserState state(const std::string& bot);
  // Sends the bot's state to the subscribed apps.
  void announce(const std::string& bot);
  // The same, by the announcer thread: the caller does not wait for the page.
  void announce_soon(const std::string& bot);
  // The running browser guards the new list from its next check, and the apps hear of it; a bot
  // without a browser picks it up at its next start.
  void sites_changed(const std::string& bot, std::vector<std::string> sites);
  // No announcement follows either.
  void close(const std::string& bot);
  void close_all();

  // One command of an app on the bot's browser; the browser's state after it.
  base::Result<orbrand_ipc::BrowserState> command(const std::string& bot, const orbrand_ipc::BrowserCommand& command);
  // The bot's finished demonstration, handed out once.
  std::optional<std::vector<std::string>> take_demonstration(const std::string& bot);

  // One pass of the idle closer: closes the browsers idle past the idle time that nobody watches
  // or controls, then announces each. The bots closed.
  std::vector<std::string> close_idle();
  std::uint64_t idle_seconds() const { return idle_seconds_; }
  // The bot's running browser, if any, without starting one.
  std::shared_ptr<orbrand_browser::Browser> running(const std::string& bot);
  // Puts a browser started elsewhere in place as the bot's running browser.
  void adopt(const std::string& bot, std::shared_ptr<orbrand_browser::Browser> browser);

  struct Inbox;

 private:
  Browsers(std::shared_ptr<Shared> shared, std::filesystem::path home, BrowsersOptions options);

  struct Open {
    std::shared_ptr<orbrand_browser::Browser> browser;
    Clock::time_point used;
  };
  struct Forwarder {
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };

  void touch(const std::string& bot);
  base::Result<void> watch(const std::string& bot, bool on);
  void control(const std::string& bot, bool on, bool record, base::Result<void>& failed);
  base::Result<void> mouse(const std::string& bot, const orbrand_ipc::browser_command::Mouse& mouse);
  base::Result<void> key(const std::string& bot, const orbrand_ipc::browser_command::Key& key);
  void stop_forwarder(const std::string& bot);
  void closer_loop();
  // Tells the idle closer a browser is open, so it looks again a tick from now.
  void wake_closer();
  void announcer_loop();

  std::shared_ptr<Shared> shared_;
  std::filesystem::path home_;
  BrowsersOptions options_;
  std::uint64_t idle_seconds_ = 600;

  std::mutex open_mutex_;
  std::map<std::string, Open> open_;
  // One gate per bot, so two first uses of one bot launch once while other bots launch beside.
  std::mutex gates_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> gates_;
  std::mutex control_mutex_;
  std::set<std::string> control_;
  std::mutex watching_mutex_;
  std::set<std::string> watching_;
  std::mutex recording_mutex_;
  std::map<std::string, Recording> recording_;
  std::mutex demonstrations_mutex_;
  std::map<std::string, std::vector<std::string>> demonstrations_;
  std::mutex forwarders_mutex_;
  std::map<std::string, Forwarder> forwarders_;

  // Refused hosts and the bots waiting to be announced, shared with the browsers' reporters.
  std::shared_ptr<Inbox> inbox_;

  std::mutex stop_mutex_;
  std::condition_variable stop_told_;
  bool stopping_ = false;
  bool closer_has_work_ = false;  // a browser is open or was opened since the closer last looked
  std::thread closer_;
  std::thread announcer_;
};

}  // namespace orbrand_engine
