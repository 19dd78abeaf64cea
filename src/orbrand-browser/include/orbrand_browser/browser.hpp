#pragma once
// A bot's own headless browser: found, started behind its guard proxy with a profile of its own,
// driven over the DevTools pipe on one page, and stopped with all its helper processes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_browser/cdp.hpp"
#include "orbrand_browser/guard.hpp"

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

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // A DevTools call addressed to the page; blocks for its result.
  base::Result<Json> page(std::string_view method, Json params);
  // Kills the browser's process group and reaps the browser; later calls do nothing.
  void close();
  void set_domains(std::vector<std::string> domains);
  std::vector<std::string> domains() const;

  const std::string& session() const { return session_; }
  const std::shared_ptr<Cdp>& cdp() const { return cdp_; }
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
  std::unique_ptr<Watchers> watchers_;
};

}  // namespace orbrand_browser
