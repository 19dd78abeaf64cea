/*
 * Runs a scripted daemon in another process and learns what it did from the JSON lines in its
 * record file. The constructor writes the script, points the environment at the socket and then
 * starts the service. Each query parses the record again, so nothing is cached and a later call
 * can see more, which makes queries fit for polling. The process and thread helpers read /proc, so
 * they need Linux.
 */
#include "fake_daemon.hpp"
#include "testing/support.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace app_testing {

// Ids run from 1 to 13 in sending order, so a request added in the middle renumbers those after it
// and moves the first free id, 14, that tests using Window count on.
const std::vector<std::string>& start_up_requests() {
  static const std::vector<std::string> lines = {
      R"({"id":1,"method":"hello","params":{"version":1}})",
      R"({"id":2,"method":"subscribe"})",
      R"({"id":3,"method":"set_language","params":{"lang":"en"}})",
      R"({"id":4,"method":"list_bots"})",
      R"({"id":5,"method":"agents"})",
      R"({"id":6,"method":"routines","params":{"bot":null}})",
      R"({"id":7,"method":"cases","params":{"all":false}})",
      R"({"id":8,"method":"presence","params":{"active":true}})",
      R"({"id":9,"method":"ntfy","params":{"enable":null,"server":null}})",
      R"({"id":10,"method":"phone_chat","params":{"on":null}})",
      R"({"id":11,"method":"phones"})",
      R"({"id":12,"method":"packs"})",
      R"({"id":13,"method":"actions","params":{"bot":null,"all":true}})",
  };
  return lines;
}

std::vector<Recorded> read_record(const std::filesystem::path& file) {
  std::vector<Recorded> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The last line may still be being written.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    // With exceptions off, a half-written line parses to a discarded value and is skipped; a later
    // call reads it whole. A missing file yields no lines and so an empty result.
    if (value.is_discarded() || !value.is_object()) continue;
    Recorded entry;
    // Without a conn member the entry gets 0, which matches no connection, as they count from 1.
    entry.conn = value.value("conn", 0);
    if (value.contains("started")) {
      entry.kind = "started";
    } else if (value.contains("accepted")) {
      entry.kind = "accepted";
    } else if (value.contains("line")) {
      entry.kind = "line";
      entry.text = value["line"].get<std::string>();
    } else if (value.contains("eof")) {
      entry.kind = "eof";
    } else if (value.contains("mark")) {
      entry.kind = "mark";
      entry.text = value["mark"].get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Gives the first start entry; nullopt means that none can be read yet, which includes a missing
// file.
std::optional<Started> read_started(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("started")) continue;
    const auto& started = value["started"];
    Started out;
    out.argv = started["argv"].get<std::vector<std::string>>();
    out.pid = started["pid"].get<pid_t>();
    out.ppid = started["ppid"].get<pid_t>();
    out.pgid = started["pgid"].get<pid_t>();
    out.stdin_target = started["stdin"].is_string() ? started["stdin"].get<std::string>() : "";
    return out;
  }
  return std::nullopt;
}

// The predicate is tested before the clock, so it runs at least once, and a change during the last
// 10 ms sleep still counts. A slow predicate can overrun the limit.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

FakeDaemon::FakeDaemon(const std::filesystem::path& home, const std::string& script) {
  socket_ = home / "run" / "orbrandd.sock";
  record_ = home / "fake-daemon.jsonl";
  const auto script_file = home / "fake-daemon-script.json";
  // The temporary stream closes at the end of this statement, so the script is written out before
  // the service starts.
  std::ofstream(script_file) << script;
  socket_env_ = std::make_unique<testing_support::ScopedEnv>("ORBRAND_SOCKET", socket_.c_str());
  // The member is declared after socket_env_, so it is destroyed first and the process goes before
  // the variable does.
  service_ = std::make_unique<testing_support::FakeService>(
      "fake_daemon", std::vector<std::string>{"--socket", socket_.string(), "--script", script_file.string(),
                                              "--record", record_.string()});
}

std::vector<std::string> FakeDaemon::lines(int conn) const {
  std::vector<std::string> out;
  for (auto& entry : records())
    if (entry.kind == "line" && entry.conn == conn) out.push_back(std::move(entry.text));
  return out;
}

bool FakeDaemon::saw_eof(int conn) const {
  for (const auto& entry : records())
    if (entry.kind == "eof" && entry.conn == conn) return true;
  return false;
}

bool FakeDaemon::saw_mark(const std::string& name, int conn) const {
  for (const auto& entry : records())
    if (entry.kind == "mark" && entry.conn == conn && entry.text == name) return true;
  return false;
}

std::string quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::filesystem::path place_fake_orbrandd(const std::filesystem::path& folder) {
  const auto target = folder / "orbrandd";
  std::filesystem::copy_file(testing_support::source_dir() / "tests/fakes/fake_daemon.py", target,
                             std::filesystem::copy_options::overwrite_existing);
  // The mode becomes exactly 0750, replacing what the copy brought along.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  return target;
}

std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& name) {
  const auto folder = parent / name;
  std::filesystem::create_directories(folder);
  return folder;
}

// The list is taken once, so a process inherited while the loop runs is left alone. An unreaped
// child keeps its pid, so the kill cannot hit a stranger; a zombie ignores the signal and is
// reaped by waitpid.
void end_own_children() {
  for (const auto& child : own_children()) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
}

std::vector<ChildProcess> own_children() {
  std::vector<ChildProcess> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, text)) continue;
    // "pid (comm) state ppid …": the name may hold spaces and brackets, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the rest is " S 7", giving state S and parent 7.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back({static_cast<pid_t>(std::stoi(name)), state == 'Z'});
  }
  return out;
}

std::size_t thread_count() {
  std::size_t count = 0;
  // The kernel lists one entry per thread here, the main thread included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace app_testing
