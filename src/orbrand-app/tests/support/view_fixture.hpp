#pragma once
// A main view without a window for the app's tests: a platform that records what the view asks
// of it (connections, the menu-bar count, opened addresses and files, clocks, save dialogs,
// renders), a sender that records the request lines, and the daemon's lines built as the daemon
// writes them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/view.hpp"
#include "support/wire.hpp"

namespace app_testing {

class FakePlatform : public orbrand::view::Platform {
 public:
  struct Dialog {
    std::filesystem::path folder;
    std::string name;
    std::function<void(std::optional<std::filesystem::path>)> chosen;
  };

  int connections = 0;
  std::vector<std::size_t> counts;  // every menu-bar count, in order
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> revealed;
  base::Instant clock_now = *base::Instant::from_unix(1740816000);  // 2025-03-01T08:00:00Z
  std::vector<std::function<bool()>> clocks;  // every clock started
  std::vector<Dialog> dialogs;
  std::vector<std::function<void(std::optional<std::filesystem::path>)>> open_dialogs;
  int renders = 0;
  orbrand::view::Changes changes;  // everything the renders reported

  void start_connection() override { ++connections; }
  void set_pending(std::size_t count) override { counts.push_back(count); }
  void open_url(std::string url) override { urls.push_back(std::move(url)); }
  void open_path(std::filesystem::path path) override { paths.push_back(std::move(path)); }
  void reveal_path(std::filesystem::path path) override { revealed.push_back(std::move(path)); }
  base::Instant now() override { return clock_now; }
  void start_clock(std::function<bool()> tick) override { clocks.push_back(std::move(tick)); }
  void choose_save_path(std::filesystem::path folder, std::string name,
                        std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    dialogs.push_back({std::move(folder), std::move(name), std::move(chosen)});
  }
  void choose_open_path(std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    open_dialogs.push_back(std::move(chosen));
  }
  void render(const orbrand::view::Changes& changed) override {
    ++renders;
    changes.merge(changed);
  }
  // Timers wait here until the test runs them (`fire`), in the order they were started.
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };
  std::vector<Timer> timers;
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.push_back({delay, std::move(task)});
  }
  // Runs the timers started so far (not those they start), as if their time had come.
  void fire() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& timer : due) timer.task();
  }
};

// A main view, connected unless asked otherwise, with the start-up requests already taken from
// its sender (the next request gets id 14).
struct Window {
  explicit Window(bool connect = true);

  // Applies one daemon line; an empty line is the end of the connection's reading.
  void take(std::string_view line);
  // The request lines sent since the last call.
  std::vector<std::string> sent() { return sender->take_lines(); }

  FakePlatform platform;
  orbrand::view::Orbrand view{platform};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
};

// The daemon's lines, as it writes them. Bots may have any id; items get UUIDs from their seq.
std::string bot_json(std::string_view id, std::string_view status = "idle", std::string_view activity = "",
                     std::string_view created = "2025-03-01T08:00:00Z");
std::string item_json(std::int64_t seq, std::string_view kind = "user", std::string_view text = "");
std::string action_json(std::string_view id, std::string_view status = "pending",
                        std::string_view created = "2025-03-01T10:00:00Z", std::string_view bot = "a");
std::string case_json(std::string_view id, std::string_view status = "open",
                      std::string_view updated = "2025-03-01T09:00:00Z");
std::string event_line(std::string_view kind, std::string_view members);
std::string reply_line(std::uint64_t id, std::string_view type, std::string_view data = "");
std::string error_line(std::uint64_t id, std::string_view text);
// A list of the texts, joined by commas inside brackets.
std::string list(const std::vector<std::string>& texts);

}  // namespace app_testing
