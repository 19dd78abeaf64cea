#pragma once
// The daemon as the user's systemd service. An installed app ships the unit
// no.orbrand.orbrandd.service under its share/systemd/user folder; at every start the app links
// and enables it with `systemctl --user`, so that the user's service manager starts orbrandd at
// login and keeps it available. MANAGED records that the manager runs the daemon, so the
// daemon client asks it to start the daemon (kickstart) instead of starting the program itself.
// The same step makes the installed desktop file the handler of orbrand:// links.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orbrand::login_item {

inline constexpr const char* unit_name = "no.orbrand.orbrandd.service";
// The unit an earlier developer set-up kept in the user's own unit folder.
inline constexpr const char* old_unit_name = "no.orbrand.daemon.service";
inline constexpr const char* desktop_file_name = "no.orbrand.Orbrand.desktop";
inline constexpr const char* link_mime_type = "x-scheme-handler/orbrand";

// True once the service manager runs the daemon: set at most once, by the registration, and
// never set back. Written with release and read with acquire ordering.
inline std::atomic<bool> MANAGED{false};

// What the registration and the kick-start run; tests point them at stand-ins.
struct Config {
  // The app's program; nothing means the running one.
  std::optional<std::filesystem::path> program;
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::filesystem::path xdg_mime = "/usr/bin/xdg-mime";
  // A tool still running after this is killed, and the step goes on.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

// Replaces the process's configuration (a test hook; the app keeps the defaults).
void configure(Config config);

// How the registration ended.
enum class Outcome {
  NotInstalled,  // not run from an install: nothing was asked of the service manager
  Enabled,       // the manager runs the daemon; MANAGED is set
  Failed,        // logged as "login item: …"; MANAGED stays as it was
};

// The registration step of the start-up: removes the old developer unit, then links and
// enables the daemon's unit unless the manager runs it already, and links the desktop file.
// Blocks while the tools run; every failure is logged, none stops the start-up.
Outcome register_item();

// Asks the service manager to start the daemon, or to restart it when `restart`, and returns when
// systemctl has ended (its output and status play no part).
void kickstart(bool restart);

// The folder of an install, two levels above the program (…/Orbrand.app/bin/orbrand), or
// nothing when the path has fewer levels.
std::optional<std::filesystem::path> contents_folder(const std::filesystem::path& program);

}  // namespace orbrand::login_item
