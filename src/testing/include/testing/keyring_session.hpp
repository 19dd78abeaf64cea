#pragma once
// A private session bus with a GNOME keyring on it, for tests of the Secret Service:
// `dbus-run-session` with a bus configuration that starts no service by itself, running
// `gnome-keyring-daemon --foreground --components=secrets`, under throwaway HOME and XDG folders.
// While the object lives, this process's DBUS_SESSION_BUS_ADDRESS names its bus; when it goes,
// the keyring and the bus end and are reaped. Every wait is bounded.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace testing_support {

namespace keyring_programs {
inline constexpr const char* dbus_run_session = "/usr/bin/dbus-run-session";
inline constexpr const char* gnome_keyring_daemon = "/usr/bin/gnome-keyring-daemon";
inline constexpr const char* secret_tool = "/usr/bin/secret-tool";
inline constexpr const char* dbus_send = "/usr/bin/dbus-send";
}  // namespace keyring_programs

struct KeyringOptions {
  // Start the keyring unlocked, its password on standard input (`--unlock`). Without it a
  // keyring made by an earlier session in the same folder stays locked.
  bool unlock = true;
  std::string password = "orbrand-test-keyring";
  // The folder holding HOME, the XDG folders and the keyrings; empty: a new one, removed when
  // the session ends. Given: kept, so a later session finds the same keyrings.
  std::filesystem::path folder{};
};

class KeyringSession {
 public:
  explicit KeyringSession(KeyringOptions options = {});
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Whether the bus and the keyring are up; error() says why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }

  // "NAME=value" entries for a child process that must reach this keyring (secret-tool, a second
  // test process).
  std::vector<std::string> environment() const;

  // Runs `secret-tool args...` on this bus and reaps it.
  RunOutput secret_tool(const std::vector<std::string>& args, const std::string& input = {}) const;

  // Ends the keyring and the bus now; the address stays set, naming a bus that is gone.
  void stop();

  // A new, empty folder for a KeyringOptions::folder shared by two sessions; the caller removes it.
  static std::filesystem::path make_folder();

 private:
  bool start(const KeyringOptions& options);

  std::filesystem::path folder_;
  bool remove_folder_ = false;
  pid_t session_pid_ = -1;  // dbus-run-session, our child
  pid_t bus_pid_ = -1;      // its bus daemon, ours to reap once dbus-run-session has ended
  int input_ = -1;          // its standard input: closing it ends the keyring and the bus
  std::string address_;
  std::string error_;
  std::optional<ScopedEnv> bus_env_;
};

}  // namespace testing_support

// Skips the test (or fails it under CI=true) unless the programs a KeyringSession runs are here.
#define REQUIRE_KEYRING_PROGRAMS()                                                \
  do {                                                                            \
    REQUIRE_PROGRAM(::testing_support::keyring_programs::dbus_run_session);       \
    REQUIRE_PROGRAM(::testing_support::keyring_programs::gnome_keyring_daemon);   \
    REQUIRE_PROGRAM(::testing_support::keyring_programs::secret_tool);            \
    REQUIRE_PROGRAM(::testing_support::keyring_programs::dbus_send);              \
  } while (0)
