#pragma once
// The world of the agent status and sign-in tests: a daemon home, a user home and a PATH of their
// own, /usr/bin/python3 stand-ins for claude, tavik, grok and the terminal that record how they
// were run and do what the test chose, a store and a memory vault.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbrand_engine/agent/status.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/support.hpp"

namespace engine_tests {

// What a stand-in does when run, in this order: probes, starts a grandchild, records its call,
// writes its outputs, sleeps, exits.
struct Behaviour {
  std::string out;                // standard output, as text
  std::string out_hex;            // then these bytes
  std::size_t out_fill = 0;       // then this many "x"
  std::string err;
  std::size_t err_fill = 0;
  int exit = 0;
  double sleep = 0;               // seconds
  double grandchild_sleep = 0;    // a /bin/sleep of this long, left running in its group
  int probe_port = 0;             // tries to write in HOME and to connect to this host port
};

// One recorded run of a stand-in.
struct Call {
  std::vector<std::string> argv;  // without the program
  std::map<std::string, std::string> env;
  std::string cwd;
  int pid = 0;
  std::string stdin_is, stdout_is, stderr_is;  // what the descriptors name ("/dev/null", "pipe:[…]")
  std::string home_write, connect;             // a probe's outcomes: "ok" or the error
  int grandchild = 0;                          // the pid of the grandchild it left running
};

class AgentWorld {
 public:
  // Sets ORBRAND_HOME, HOME, PATH (the world's bin folder only), DISPLAY; unsets
  // TAVIK_CODING_AGENT_DIR, WAYLAND_DISPLAY and the ORBRAND_AGENT_ variables. Everything goes
  // back with the object.
  AgentWorld();
  ~AgentWorld();

  const std::filesystem::path& home() const { return daemon_home_.path(); }  // H
  const std::filesystem::path& user_home() const { return user_home_; }
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path claude_folder() const { return home() / "agents" / "claude"; }
  std::filesystem::path grok_folder() const { return home() / "agents" / "grok"; }
  // The user's own folder of the tavik agent (HOME/.tavik/agent).
  std::filesystem::path user_tavik_folder() const { return user_home_ / ".tavik" / "agent"; }

  // Writes the stand-in `name` into `folder` (the bin folder when none) with the behaviour; the
  // behaviour can be changed by writing it again. `first_line` is its interpreter line.
  std::filesystem::path fake(const std::string& name, const Behaviour& behaviour = {},
                             const std::optional<std::filesystem::path>& folder = std::nullopt,
                             const std::string& first_line = "#!/usr/bin/python3");
  // Every call of a stand-in recorded so far. Claude Code records into its configuration folder
  // (the only one it may write), the others beside themselves.
  std::vector<Call> calls(const std::string& name,
                                    const std::optional<std::filesystem::path>& folder = std::nullopt) const;
  // Waits (bounded) until the stand-in has recorded `count` calls.
  std::vector<Call> wait_for_calls(const std::string& name, std::size_t count,
                                             const std::optional<std::filesystem::path>& folder = std::nullopt) const;

  orbrand_store::SharedStore& store() { return *store_; }
  orbrand_vault::Memory& vault() { return vault_; }
  void set(std::string_view key, const std::optional<std::string>& value);
  std::optional<std::string> setting(std::string_view key);

  // Runs with a short limit and this build's sandbox programs.
  orbrand_engine::ProgramRuns runs(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  std::filesystem::path root_;
  testing_support::TempHome daemon_home_;
  std::filesystem::path user_home_;
  std::filesystem::path bin_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  std::unique_ptr<orbrand_store::SharedStore> store_;
  orbrand_vault::Memory vault_;
};

// A vault whose every call fails, as a locked keyring's would.
class FailingVault final : public orbrand_vault::Vault {
 public:
  base::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return base::fail("the keyring did not answer");
  }
  base::Result<void> set(std::string_view, std::string_view, std::string_view) override {
    return base::fail("the keyring did not answer");
  }
  base::Result<void> delete_(std::string_view, std::string_view) override {
    return base::fail("the keyring did not answer");
  }
};

// bubblewrap and this build's orbrand-confine.
orbrand_sandbox::Tools built_sandbox();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace engine_tests

// The sandbox must work where the tests run; under CI=true it not working is a failure.
#define REQUIRE_AGENT_SANDBOX()                                                                           \
  do {                                                                                                    \
    REQUIRE_PROGRAM("/usr/bin/bwrap");                                                                    \
    REQUIRE_PROGRAM("/usr/bin/python3");                                                                  \
    if (auto _available = ::orbrand_sandbox::available(::engine_tests::built_sandbox()); !_available) {   \
      if (::testing_support::in_ci()) FAIL() << _available.error().to_string();                          \
      GTEST_SKIP() << "skipped: " << _available.error().to_string();                                      \
    }                                                                                                     \
  } while (0)
