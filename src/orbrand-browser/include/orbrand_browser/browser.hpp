#pragma once
// A bot's own headless browser: found, started behind its guard proxy with a profile of its own,
// driven over the DevTools pipe on one page, and stopped with all its helper processes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_browser/cdp.hpp"
#include "orbrand_browser/guard.hpp"
#include "orbrand_browser/page.hpp"

namespace orbrand_browser {

// Where a browser program is looked for when ORBRAND_CHROME is not set, in order. The program
// itself comes before Debian's /usr/bin/chromium, a shell wrapper that adds flags of its own.
std::vector<std::string> chrome_paths();

// ORBRAND_CHROME when set, whatever it holds; else the first of `paths` that exists.
std::optional<std::string> find_chrome(const std::vector<std::string>& paths = chrome_paths());

// The major version from a `--version` output: the first word whose part before its first "." is
// a decimal number below 2^32 (one leading "+" allowed); 150 when none is.
std::uint32_t major_version(std::string_view output);
// Runs the program with "--version" and reads its major version; 150 when it cannot run.
std::uint32_t probe_version(const std::string& program);

std::string user_agent(std::uint32_t major);

// The browser's arguments (without the program), in order.
std::vector<std::string> launch_arguments(const std::filesystem::path& profile, std::string_view user_agent,
                                          std::uint16_t proxy_port);

// The environment a browser gets: only the named variables of this process's environment that it
// needs, never one of Orbrand's own.
std::vector<std::string> browser_environment();

// Starts the program in a process group of its own with the browser's environment, standard
// streams on the null device, `three` and `four` as its descriptors 3 and 4 (when not -1) and
// standard output on `out` (when not -1); every other descriptor is closed in the child. The
// descriptors given must be 5 or above.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments, int three, int four,
                          int out);

struct LaunchOptions {
  guard::Options guard;
  CdpOptions cdp;
  // The browser's first answer is awaited at most attempts × pause.
  int attempts = 100;
  std::chrono::milliseconds pause = std::chrono::milliseconds(100);
  // How long an opened page is given to report that it loaded.
  std::chrono::milliseconds load_limit = std::chrono::seconds(20);
};

class Browser {
 public:
  // Called with each host the guard refused that the page itself asked for.
  using Changes = std::function<void(const std::string& host)>;

  // Starts the guard and the browser and brings the browser to one attached page whose
  // navigations are checked against the site list. Blocks until the browser answers.
  static base::Result<std::shared_ptr<Browser>> launch(const std::string& program,
                                                       const std::filesystem::path& profile,
                                                       std::vector<std::string> domains, Changes changes = {},
                                                       LaunchOptions options = {});

  // A record around a connection already attached to a page, with no process or guard of its
  // own (a browser started elsewhere, or a stand-in).
  static std::shared_ptr<Browser> adopt(std::shared_ptr<Cdp> cdp, std::string session,
                                        std::vector<std::string> domains, LaunchOptions options = {});

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A DevTools call addressed to the page; blocks for its result.
  base::Result<Json> page(std::string_view method, Json params);
  // Kills the browser's process group, reaps the browser and removes what only its own end
  // would have; later calls do nothing.
  void close();
  void set_domains(std::vector<std::string> domains);
  std::vector<std::string> domains() const;

  // Reading the page. `eval` gives the script's value (null when undefined; a promise's settled
  // value), or "page script failed: …"; `location` the page's address and title.
  base::Result<Json> eval(std::string_view expression);
  base::Result<std::pair<std::string, std::string>> location();
  // Frames go to `frames`, each acknowledged before it is forwarded, until the browser stops
  // sending or the receiving end is gone.
  base::Result<void> start_screencast(FrameSender frames);
  base::Result<void> stop_screencast();

  // Input. `key` and `mouse` never wait for the browser; `press` clicks at a point of the page's
  // view and waits for the page to settle.
  void key(std::string_view key, std::optional<std::string_view> text, std::uint32_t modifiers);
  void mouse(std::string_view type, std::string_view button, std::uint32_t click_count, double x, double y,
             double delta_x = 0, double delta_y = 0);
  base::Result<void> press(double x, double y);
  void wait_for_quiet();

  // Snapshots, and the element a ref or a point names. A ref wins over a point.
  base::Result<Snapshot> snapshot();
  base::Result<Target> target(std::string_view ref);
  base::Result<Target> target_at(double x, double y);
  base::Result<std::vector<FormField>> form_fields(std::optional<std::string_view> ref,
                                                   std::optional<std::pair<double, double>> point);

  // Page actions for the bot: only listed sites are opened, and no password or code field is
  // ever typed into.
  base::Result<std::pair<std::string, std::string>> navigate(std::string_view url);
  void wait_for_load(cdp::Subscription& subscription);
  base::Result<std::string> text();
  base::Result<void> fill(std::string_view ref, std::string_view text);
  base::Result<Target> click(std::string_view ref);
  base::Result<Target> click_at(double x, double y);
  base::Result<void> type_text(std::string_view text);
  // The page's view as base64 JPEG, as the browser gave it.
  base::Result<std::string> screenshot();

  // Scripts evaluated in the page so far.
  std::uint64_t evaluations() const { return evaluations_; }

  const std::string& session() const { return session_; }
  const std::shared_ptr<Cdp>& cdp() const { return cdp_; }
  // The guard's port; 0 for an adopted record, which has no guard.
  std::uint16_t proxy_port() const;
  // The browser's process id (also its process group), or -1 once closed.
  pid_t pid() const;

  struct Watchers;

 private:
  Browser() = default;

  std::string session_;
  std::shared_ptr<Cdp> cdp_;
  std::shared_ptr<Sites> domains_;
  std::unique_ptr<Guard> guard_;
  mutable std::mutex child_mutex_;
  pid_t child_ = -1;
  std::filesystem::path profile_;  // of a launched browser, with its child
  std::unique_ptr<Watchers> watchers_;
  std::chrono::milliseconds load_limit_ = std::chrono::seconds(20);
  std::atomic<std::uint64_t> evaluations_{0};
};

}  // namespace orbrand_browser
