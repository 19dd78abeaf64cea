/*
 * Gives a test a throwaway machine: temporary folders, a changed process environment, a store, and
 * Python programs standing in for the real ones. Data goes round through files: fake() writes a
 * script with its behaviour as JSON beside it, a run of the script appends one JSON line about
 * itself, and calls() turns those lines back into Call values. The script and the C++ code share
 * only the JSON key names, so a key changed on one side must change on the other. The environment
 * is the whole process's, so the changes reach code under test and the programs it starts.
 */
#include "agent_fakes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/must.hpp"

namespace engine_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every stand-in is this script: what it does comes from NAME.behaviour.json beside it.
constexpr const char* script_body = R"PY(
import json, os, socket, subprocess, sys, time

here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(__file__)
with open(os.path.join(here, name + ".behaviour.json")) as f:
    b = json.load(f)

def names(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError as e:
        return "closed: " + e.strerror

record = {"argv": sys.argv[1:], "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid(),
          "stdin": names(0), "stdout": names(1), "stderr": names(2), "home_write": "", "connect": "",
          "grandchild": 0}
if b["probe_port"]:
    try:
        with open(os.path.join(os.environ.get("HOME", "/"), "planted-by-agent"), "w") as f:
            f.write("x")
        record["home_write"] = "ok"
    except OSError as e:
        record["home_write"] = e.strerror or str(e)
    try:
        socket.create_connection(("127.0.0.1", b["probe_port"]), timeout=5).close()
        record["connect"] = "ok"
    except OSError as e:
        record["connect"] = e.strerror or str(e)
if b["grandchild_sleep"]:
    record["grandchild"] = subprocess.Popen(["/bin/sleep", str(b["grandchild_sleep"])]).pid

folder = os.environ.get("CLAUDE_CONFIG_DIR") or here
with open(os.path.join(folder, name + ".calls.jsonl"), "a") as f:
    f.write(json.dumps(record) + "\n")

def write(stream, text, raw, fill):
    stream.write(text.encode())
    stream.write(bytes.fromhex(raw))
    chunk = b"x" * 65536
    while fill > 0:
        stream.write(chunk[:fill])
        fill -= min(fill, len(chunk))
    stream.flush()

write(sys.stdout.buffer, b["out"], b["out_hex"], b["out_fill"])
write(sys.stderr.buffer, b["err"], "", b["err_fill"])
if b["sleep"]:
    time.sleep(b["sleep"])
sys.exit(b["exit"])
)PY";

// The script looks these keys up with b["..."], so a key left out here ends it with a KeyError.
// The text fields must be valid UTF-8, because dump() throws otherwise; other bytes go through
// out_hex.
nlohmann::json to_json(const Behaviour& b) {
  return {{"out", b.out},   {"out_hex", b.out_hex}, {"out_fill", b.out_fill},
          {"err", b.err},   {"err_fill", b.err_fill}, {"exit", b.exit},
          {"sleep", b.sleep}, {"grandchild_sleep", b.grandchild_sleep}, {"probe_port", b.probe_port}};
}

// Reads the script's `record`. at() throws on a missing key, so a mismatch with the script shows
// up as an error and not as an empty field.
Call call_of(const nlohmann::json& j) {
  Call call;
  call.argv = j.at("argv").get<std::vector<std::string>>();
  call.env = j.at("env").get<std::map<std::string, std::string>>();
  call.cwd = j.at("cwd").get<std::string>();
  call.pid = j.at("pid").get<int>();
  call.stdin_is = j.at("stdin").get<std::string>();
  call.stdout_is = j.at("stdout").get<std::string>();
  call.stderr_is = j.at("stderr").get<std::string>();
  call.home_write = j.at("home_write").get<std::string>();
  call.connect = j.at("connect").get<std::string>();
  call.grandchild = j.at("grandchild").get<int>();
  return call;
}

// mkdtemp replaces the six X's inside the string itself, so the returned pattern is the name of
// the new folder.
fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "orbrand-agents-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a caller starts or reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

orbrand_sandbox::Tools built_sandbox() { return {"/usr/bin/bwrap", ORBRAND_CONFINE_PROGRAM}; }

// The two paths are built from root_, which must therefore stay declared before them in the class.
AgentWorld::AgentWorld() : root_(make_root()), user_home_(root_ / "user"), bin_(root_ / "bin") {
  fs::create_directories(user_home_);
  fs::create_directories(bin_);
  const auto set = [this](const char* name, const char* value) {
    // Kept in env_ because a local ScopedEnv would end with the constructor, and the change with
    // it.
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value));
  };
  set("HOME", user_home_.c_str());
  set("PATH", bin_.c_str());
  set("DISPLAY", ":99");
  set("WAYLAND_DISPLAY", nullptr);
  set("TAVIK_CODING_AGENT_DIR", nullptr);
  // A program these name comes before the search path; each test names its own.
  for (const char* variable : {"ORBRAND_AGENT_TAVIK", "ORBRAND_AGENT_CLAUDE", "ORBRAND_AGENT_GROK"})
    set(variable, nullptr);
  store_ = std::make_unique<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(home() / "orbrand.db")));
}

AgentWorld::~AgentWorld() {
  // The store closes first, while the environment and the folders it was opened under still stand.
  // The error code keeps a failed removal from throwing out of the destructor.
  store_.reset();
  env_.clear();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path AgentWorld::fake(const std::string& name, const Behaviour& behaviour,
                          const std::optional<fs::path>& folder, const std::string& first_line) {
  const fs::path where = folder.value_or(bin_);
  const fs::path program = where / name;
  // The script finds this file by its own name: `claude` reads `claude.behaviour.json` in the same
  // folder.
  write_file(fs::path(program.string() + ".behaviour.json"), to_json(behaviour).dump());
  // The interpreter line has to be the very first one for the kernel to run the file as a script.
  write_file(program, first_line + "\n" + script_body);
  ::chmod(program.c_str(), 0755);
  return program;
}

std::vector<Call> AgentWorld::calls(const std::string& name, const std::optional<fs::path>& folder) const {
  std::ifstream in(folder.value_or(bin_) / (name + ".calls.jsonl"));
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) calls.push_back(call_of(nlohmann::json::parse(line)));
  return calls;
}

std::vector<Call> AgentWorld::wait_for_calls(const std::string& name, std::size_t count,
                                             const std::optional<fs::path>& folder) const {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto recorded = calls(name, folder);
    // On timeout this returns what there is, possibly fewer than `count`, so callers check the
    // size or use at().
    if (recorded.size() >= count || std::chrono::steady_clock::now() > deadline) return recorded;
    std::this_thread::sleep_for(20ms);
  }
}

void AgentWorld::set(std::string_view key, const std::optional<std::string>& value) {
  MUST(store_->lock()->set_setting(key, value));
}

std::optional<std::string> AgentWorld::setting(std::string_view key) { return MUST(store_->lock()->setting(key)); }

orbrand_engine::ProgramRuns AgentWorld::runs(std::chrono::milliseconds limit) const {
  return {limit, built_sandbox()};
}

}  // namespace engine_tests
