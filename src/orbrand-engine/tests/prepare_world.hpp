#pragma once
// The world of the run preparation tests: a daemon home H, a user home with its Tavik folder U,
// a PATH of the test's own, the agent variables cleared, and the orbrand-confine of this build.
// Everything goes back with the object.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "orbrand_engine/agent/prepare.hpp"
#include "testing/support.hpp"

namespace prepare_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An executable file.
inline void write_program(const fs::path& path, std::string_view content) {
  write_file(path, content);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline bool is_link(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

inline orbrand_ipc::Bot bot(orbrand_ipc::AgentKind kind, std::optional<std::string> model = std::nullopt,
                            std::string id = "0190c2a4-0000-7000-8000-0000000000b1") {
  orbrand_ipc::Bot b;
  b.id = std::move(id);
  b.name = "Ledger";
  b.role = "keeps the books";
  b.instructions = "Answer briefly.";
  b.agent = kind;
  b.model = std::move(model);
  return b;
}

class World {
 public:
  World() {
    set("HOME", user_home().c_str());
    set("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
    set("ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str());
    set("LANG", "C.UTF-8");
    // Where the user's home puts it, named so that no test reaches a real home without HOME.
    set("ORBRAND_FOLDERS", folders().c_str());
    for (const char* name : {"TAVIK_CODING_AGENT_DIR", "ORBRAND_AGENT_CLAUDE", "ORBRAND_AGENT_GROK",
                             "ORBRAND_AGENT_TAVIK", "XDG_RUNTIME_DIR", "LC_ALL", "LC_CTYPE", "USER", "LOGNAME",
                             "SHELL", "TZ"})
      set(name, nullptr);
    for (const auto& folder : {home(), user_home(), bin(), user_tavik()}) fs::create_directories(folder);
  }

  ~World() {
    // Last set, first restored: a variable set twice ends with its value from before the world.
    while (!env_.empty()) env_.pop_back();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root() / "H"; }
  fs::path user_home() const { return root() / "user"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path user_tavik() const { return user_home() / ".tavik" / "agent"; }
  fs::path folders() const { return user_home() / "Orbrand"; }
  fs::path bot_folder(const orbrand_ipc::Bot& b) const { return home() / "bots" / b.id; }

  void set(const char* name, const char* value) {
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value));
  }

  // A signed-in user: both sign-in files in U.
  void sign_in() const {
    write_file(user_tavik() / "auth.json", R"({"anthropic":{"type":"api_key","key":"sk-user"}})");
    write_file(user_tavik() / "models.json", R"({"providers":{}})");
  }

  base::Result<orbrand_engine::agent::Prepared> prepare(const orbrand_ipc::Bot& b,
                                                        const std::vector<std::string>& tools = {},
                                                        const orbrand_engine::agent::Known& known = {},
                                                        std::vector<std::uint16_t> ports = {},
                                                        std::optional<std::string> proxy = std::nullopt,
                                                        std::optional<std::string> session = std::nullopt) const {
    return orbrand_engine::agent::prepare(home(), b, std::move(session), proxy, tools, known, ports);
  }

 private:
  testing_support::TempHome root_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
};

}  // namespace prepare_test
