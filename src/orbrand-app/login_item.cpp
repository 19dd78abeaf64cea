// The daemon's systemd user unit: registering it at start-up, and asking the user's service
// manager to start or restart the daemon.

#include "orbrand_app/login_item.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_app/log.hpp"
#include "run_program.hpp"

namespace orbrand::login_item {
namespace {

namespace fs = std::filesystem;

std::mutex config_mutex;
Config current_config;

Config config() {
  std::lock_guard lock(config_mutex);
  return current_config;
}

std::shared_ptr<spdlog::logger> logger() { return log::target("orbrand::login_item"); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The first line of a tool's answer, trimmed, as text for logs and comparisons.
std::string first_line(std::string_view output) {
  output = trim(output);
  if (const auto end = output.find('\n'); end != std::string_view::npos) output = trim(output.substr(0, end));
  return base::utf8::repair(output);
}

// The last line a tool wrote: where systemctl says what failed, after the lines of what it did.
std::string last_line(std::string_view output) {
  output = trim(output);
  if (const auto start = output.rfind('\n'); start != std::string_view::npos) output = trim(output.substr(start + 1));
  return base::utf8::repair(output);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return base::utf8::repair(text);
}

// Runs a tool to its end (or its limit); nothing when it could not be started.
std::optional<Ran> run_tool(const Config& config, const std::vector<std::string>& argv) {
  auto ran = run_program(argv, config.limit);
  if (!ran.ok()) {
    logger()->debug("running {}: {}", base::utf8::repair(argv.front()), ran.error().message());
    return std::nullopt;
  }
  if (ran->timed_out)
    logger()->warn("{} did not finish within {} ms and was stopped", joined(argv), config.limit.count());
  return std::move(ran).value();
}

std::optional<Ran> systemctl(const Config& config, std::vector<std::string> words) {
  words.insert(words.begin(), {config.systemctl.string(), "--user"});
  return run_tool(config, words);
}

// A systemctl step that must succeed; its failure is what it said last.
base::Result<void> systemctl_step(const Config& config, std::vector<std::string> words) {
  const std::string command = "systemctl --user " + joined(words);
  const auto ran = systemctl(config, std::move(words));
  if (!ran) return base::fail("cannot run " + base::utf8::repair(config.systemctl.string()));
  if (ran->timed_out) return base::fail(command + " did not finish in time");
  if (ran->status == 0) return {};
  if (auto said = last_line(ran->err); !said.empty()) return base::fail(std::move(said));
  return base::fail(command + " exited with status " + std::to_string(ran->status));
}

struct Status {
  bool enabled = false;
  std::string text;  // what stands instead of "enabled"
};

// Enabled: the unit is enabled and a user manager runs to act on it. Without a manager (a
// container, a CI machine) an enabled unit starts nothing, so the app must start the daemon.
Status read_status(const Config& config) {
  const auto enabled = systemctl(config, {"is-enabled", unit_name});
  const std::string state = enabled ? first_line(enabled->out) : std::string();
  if (state != "enabled") return {false, state.empty() ? "unknown" : state};
  const auto running = systemctl(config, {"is-system-running"});
  const std::string manager = running ? first_line(running->out) : std::string();
  if (manager == "running" || manager == "degraded" || manager == "starting") return {true, state};
  return {false, "enabled, but the user's service manager is " + (manager.empty() ? "unknown" : manager)};
}

// A folder named by an XDG variable when it is absolute, else the given one below HOME; nothing
// without HOME.
std::optional<fs::path> user_folder(const char* variable, const char* below_home) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return fs::path(set);
  return fs::path(home) / below_home;
}

void remove_old_unit(const Config& config) {
  const auto config_home = user_folder("XDG_CONFIG_HOME", ".config");
  if (!config_home) return;
  const fs::path old = *config_home / "systemd" / "user" / old_unit_name;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(old, error))) return;
  // Stopped and unlinked first; whatever systemctl says, the file goes.
  systemctl(config, {"disable", "--now", old_unit_name});
  fs::remove(old, error);
  if (error) {
    logger()->warn("removing {}: {}", base::utf8::repair(old.string()), error.message());
  } else {
    logger()->info("removed the developer LaunchAgent {}", base::utf8::repair(old.string()));
  }
}

Outcome enable(const Config& config, const fs::path& unit) {
  auto status = read_status(config);
  if (!status.enabled) {
    auto done = systemctl_step(config, {"link", unit.string()});
    if (done.ok()) done = systemctl_step(config, {"enable", "--now", unit_name});
    if (!done.ok()) {
      logger()->error("login item: {}", done.error().message());
      return Outcome::Failed;
    }
    status = read_status(config);
    if (!status.enabled) {
      logger()->error("login item: status {}", status.text);
      return Outcome::Failed;
    }
  }
  MANAGED.store(true, std::memory_order_release);
  logger()->debug("the user's service manager runs orbrandd");
  return Outcome::Enabled;
}

// The installed desktop file in the user's applications folder, so the desktop knows the app
// and its orbrand:// links; and the app as those links' handler when none is chosen.
void link_desktop_file(const Config& config, const fs::path& contents) {
  std::error_code error;
  const fs::path file = contents / "share" / "applications" / desktop_file_name;
  if (!fs::is_regular_file(file, error)) return;
  const auto data_home = user_folder("XDG_DATA_HOME", ".local/share");
  if (!data_home) return;
  const fs::path folder = *data_home / "applications";
  const fs::path link = folder / desktop_file_name;
  fs::create_directories(folder, error);
  if (error) {
    logger()->warn("linking the desktop file into {}: {}", base::utf8::repair(folder.string()), error.message());
    return;
  }
  const auto found = fs::symlink_status(link, error);
  if (fs::is_symlink(found)) {
    // A link to another place is an older install's; it moves to this one.
    if (fs::read_symlink(link, error) != file) {
      fs::remove(link, error);
      fs::create_symlink(file, link, error);
    }
  } else if (!fs::exists(found)) {
    fs::create_symlink(file, link, error);
  } else {
    logger()->debug("{} is the user's own file; left as it is", base::utf8::repair(link.string()));
  }
  if (error) {
    logger()->warn("linking the desktop file {}: {}", base::utf8::repair(link.string()), error.message());
    return;
  }

  // Chosen when no other is: xdg-mime may name the app already only because its file is the one
  // that lists the scheme, which other desktops do not look at.
  const auto handler = run_tool(config, {config.xdg_mime.string(), "query", "default", link_mime_type});
  if (!handler || handler->timed_out) return;
  if (const auto chosen = first_line(handler->out); !chosen.empty() && chosen != desktop_file_name) return;
  const auto made = run_tool(config, {config.xdg_mime.string(), "default", desktop_file_name, link_mime_type});
  if (made && made->status != 0)
    logger()->warn("making Orbrand the handler of orbrand:// links: {}", last_line(made->err));
}

}  // namespace

void configure(Config config) {
  std::lock_guard lock(config_mutex);
  current_config = std::move(config);
}

std::optional<fs::path> contents_folder(const fs::path& program) {
  const fs::path normal = program.lexically_normal();
  if (!normal.has_parent_path()) return std::nullopt;
  const fs::path folder = normal.parent_path();
  if (folder == normal || !folder.has_parent_path()) return std::nullopt;
  const fs::path contents = folder.parent_path();
  if (contents == folder) return std::nullopt;
  return contents;
}

Outcome register_item() {
  const Config config = login_item::config();
  std::error_code error;
  const fs::path program = config.program ? *config.program : fs::read_symlink("/proc/self/exe", error);
  if (error) return Outcome::NotInstalled;
  const auto contents = contents_folder(program);
  if (!contents) return Outcome::NotInstalled;
  // Only an install ships the unit: a build run in place registers nothing.
  const fs::path unit = *contents / "share" / "systemd" / "user" / unit_name;
  if (!fs::is_regular_file(unit, error)) return Outcome::NotInstalled;

  remove_old_unit(config);
  const Outcome outcome = enable(config, unit);
  link_desktop_file(config, *contents);
  return outcome;
}

void kickstart(bool restart) {
  const Config config = login_item::config();
  systemctl(config, {restart ? "restart" : "start", unit_name});
}

}  // namespace orbrand::login_item
