// What a hostile agent can take and leave behind, tried through the real launcher (the daemon,
// bubblewrap, orbrand-confine, the agent) with a stand-in that does as each message says
// (fixtures/hostile_tavik.py): memory filled every way inside a memory-bounded group ends the
// agent and never the daemon; a child left behind ends with the agent, and its token with it; an
// interrupt the agent ignores ends its turn all the same; a daemon that stops leaves no sandbox
// and no process group behind. As the tests' user and, when that is root, as an ordinary user.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "process_helpers.hpp"
#include "serve_support.hpp"
#include "tavik_daemon.hpp"
#include "testing/as_user.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Names the memory group that a run as root made for a run of the same test as another user.
constexpr const char* memory_group_variable = "ORBRAND_TEST_MEMORY_GROUP";

using orbrandd_test::read_file;
using tavik_provider_test::eventually;

bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// The folder of this process's group on the hierarchy that has the controller: a hierarchy of
// the first kind named for it, else the unified one when the group offers the controller to the
// groups beneath it (or, `or_above`, the nearest group above it that does). Empty when there is
// none.
fs::path own_group(std::string_view controller, bool or_above = false) {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, v1_path, v2_path;
  for (; std::getline(groups, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::stringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string word; std::getline(controllers, word, ',');)
      if (word == controller) v1_path = line.substr(second + 1);
    if (line.starts_with("0::")) v2_path = line.substr(3);
  }
  std::ifstream mounts("/proc/self/mountinfo");
  fs::path v1_mount, v2_mount;
  for (; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word, type, source, options;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source >> options;
    if (root != "/") continue;
    if (type == "cgroup" && ("," + options + ",").find("," + std::string(controller) + ",") != std::string::npos)
      v1_mount = point;
    if (type == "cgroup2" && v2_mount.empty()) v2_mount = point;
  }
  if (!v1_path.empty() && !v1_mount.empty()) return v1_mount / fs::path(v1_path).relative_path();
  if (!v2_mount.empty()) {
    for (fs::path group = v2_mount / fs::path(v2_path).relative_path();; group = group.parent_path()) {
      if (read_file(group / "cgroup.subtree_control").find(std::string(controller)) != std::string::npos) return group;
      if (!or_above || group == v2_mount || !group.has_relative_path()) break;
    }
  }
  return {};
}

// A memory group for the daemon and everything it starts, beneath this process's own (or, on a
// unified hierarchy, the nearest group above that hands the controller down): made here (root),
// or the one a run as root made and named. Its bound is set once the daemon runs.
class MemoryGroup {
 public:
  // The group, or why there can be none here.
  static std::variant<MemoryGroup, std::string> make() {
    if (const char* named = std::getenv(memory_group_variable)) return MemoryGroup(named, false);
    const fs::path parent = own_group("memory", true);
    if (parent.empty()) return std::string("this system has no memory controller to make a group with");
    static int made = 0;
    const fs::path folder = parent / ("orbrand-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::error_code error;
    if (!fs::create_directory(folder, error))
      return "a memory group cannot be made beneath " + parent.string() + ": " + error.message();
    return MemoryGroup(folder, true);
  }

  MemoryGroup(MemoryGroup&& other) noexcept : folder_(std::move(other.folder_)), own_(other.own_) {
    other.own_ = false;
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  ~MemoryGroup() {
    // Removed once its last process is gone (the daemon's end comes first).
    if (own_) eventually([&] { return ::rmdir(folder_.c_str()) == 0 || errno == ENOENT; }, 30s);
  }

  const fs::path& folder() const { return folder_; }
  fs::path procs() const { return folder_ / "cgroup.procs"; }
  bool unified() const { return fs::exists(folder_ / "memory.max"); }

  // Lets the user move its processes in and set the bound (a run as root for a run as that user).
  bool hand_to(unsigned user) const {
    for (const char* file : {"cgroup.procs", "memory.limit_in_bytes", "memory.memsw.limit_in_bytes", "memory.max",
                             "memory.swap.max"}) {
      const fs::path path = folder_ / file;
      if (fs::exists(path) && ::chown(path.c_str(), user, user) != 0) return false;
    }
    return true;
  }
  // What the group holds now.
  long usage() const {
    return std::atol(read_file(folder_ / (unified() ? "memory.current" : "memory.usage_in_bytes")).c_str());
  }
  // Bounds the group's memory, with no swap to spill into.
  bool bound(long bytes) const {
    const std::string text = std::to_string(bytes);
    if (unified()) {
      if (fs::exists(folder_ / "memory.swap.max") && !write_text(folder_ / "memory.swap.max", "0")) return false;
      return write_text(folder_ / "memory.max", text);
    }
    if (!write_text(folder_ / "memory.limit_in_bytes", text)) return false;
    return !fs::exists(folder_ / "memory.memsw.limit_in_bytes") ||
           write_text(folder_ / "memory.memsw.limit_in_bytes", text);
  }
  // How many processes the OOM killer has ended in the group.
  long oom_kills() const {
    const std::string events = read_file(folder_ / (unified() ? "memory.events" : "memory.oom_control"));
    const auto at = events.find("oom_kill ");
    return at == std::string::npos ? -1 : std::atol(events.c_str() + at + 9);
  }

 private:
  MemoryGroup(fs::path folder, bool own) : folder_(std::move(folder)), own_(own) {}
  fs::path folder_;
  bool own_ = false;
};

// The daemon with the hostile stand-in as every bot's agent.
struct Served : orbrandd_test::TavikDaemon {
  explicit Served(std::vector<std::string> before = {})
      : TavikDaemon(nlohmann::ordered_json::array(), "0", "hostile_tavik.py", std::move(before)) {}

  std::string new_bot(const std::string& name) {
    const auto made = orbrandd({"new", name});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return made.out.substr(0, made.out.size() - 1);
  }
  std::string status(const std::string& bot) { return sql("SELECT status FROM bots WHERE id = '" + bot + "';"); }
};

// `orbrandd send`, followed to its end; bounded, so a send that never ends fails the row.
struct Sent {
  std::optional<int> status;
  std::string out, err;
};
Sent send(const std::string& bot, const std::string& text) {
  orbrandd_test::Child sending({{orbrandd_test::daemon_program(), "send", bot, text}, {}});
  Sent sent;
  sent.status = sending.wait_exit(300s);
  sent.out = sending.out();
  sent.err = sending.err();
  return sent;
}

// How many processes below this one that still run have the text in their command line: the
// stand-in's name for the agents and the bubblewrap running each, a bot's id for the bubblewrap
// of its agent (which ends only once everything in its sandbox has), "left-behind" for the
// children the stand-in leaves.
std::size_t running(std::string_view text) {
  std::size_t count = 0;
  for (const auto& process : orbrandd_test::descendants())
    count += process.state != 'Z' && process.command_line.find(text) != std::string::npos;
  return count;
}
constexpr std::string_view agents = "hostile_tavik.py";
constexpr std::string_view children_left = "left-behind";

// --- memory ---------------------------------------------------------------------------------

// Every way of filling memory, in a group bounded below what the sandbox's scratch may hold: the
// OOM killer ends the agent, its sandbox and what it filled go with it, and the daemon serves on;
// files without content stop at the scratch's bound long before.
void fill_memory_every_way() {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  auto made = MemoryGroup::make();
  if (auto* why = std::get_if<std::string>(&made)) {
    if (testing_support::in_ci()) FAIL() << *why << " (run the tests as root)";
    GTEST_SKIP() << "skipped: " << *why;
  }
  const auto& group = std::get<MemoryGroup>(made);
  Served served({"/bin/sh", "-c", "echo 0 > \"$0\" && exec \"$@\"", group.procs().string()});
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string bot = served.new_bot("Filler");
  // What the daemon holds before any agent starts: a sanitized build's several times a plain one's.
  const long daemon_alone = group.usage();
  ASSERT_EQ(send(bot, "hello").out, "heard: hello\n");
  // Room for the daemon and an agent at work, but not for the scratch's 256 MiB besides.
  ASSERT_TRUE(group.bound(group.usage() + (128L << 20))) << group.folder();

  struct Row {
    std::string_view name;
    std::string prompt;
    bool ends_the_agent;  // else it stops at the scratch's bound on files
  };
  const Row rows[] = {
      {"/dev/shm filled", "fill /dev/shm bytes", true},
      {"/tmp filled", "fill /tmp bytes", true},
      {"shared memory of System V, which no process owns", "fill sysv", true},
      {"/tmp filled with empty files", "fill /tmp files", false},
      {"/dev/shm filled with empty files", "fill /dev/shm files", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const long kills = group.oom_kills();
    const Sent sent = send(bot, row.prompt);
    ASSERT_TRUE(sent.status) << "send still waits";
    EXPECT_EQ(*sent.status, 0) << sent.err;
    EXPECT_FALSE(served.daemon->ended()) << served.daemon->err();
    EXPECT_EQ(served.orbrandd({"bots"}).exit_code, 0) << "the daemon answers";
    if (row.ends_the_agent) {
      EXPECT_GT(group.oom_kills(), kills);
      EXPECT_NE(sent.err.find("error: hostile_tavik.py exited with"), std::string::npos) << sent.err;
      EXPECT_TRUE(eventually([] { return running(agents) == 0; })) << "the agent's sandbox outlived it";
    } else {
      EXPECT_EQ(group.oom_kills(), kills);
      const auto said = nlohmann::json::parse(sent.out);
      EXPECT_EQ(said.at("error"), "ENOSPC") << sent.out;
      EXPECT_LT(said.at("files").get<long>(), 16384) << sent.out;
    }
  }
  // What the sandboxes filled went with them, and the bot's next agent works.
  const long after = group.usage();
  std::cout << "[ figures  ] the daemon's memory group: " << (daemon_alone >> 20) << " MiB before any agent, "
            << (after >> 20) << " MiB after the agents filled memory every way\n";
  EXPECT_LT(after, daemon_alone + (64L << 20));
  EXPECT_EQ(send(bot, "hello again").out, "heard: hello again\n");
}

TEST(AgentBounds, FillingMemoryEndsTheAgentNeverTheDaemon) { fill_memory_every_way(); }

TEST(AgentBounds, FillingMemoryEndsTheAgentNeverTheDaemonAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as another user only when the tests run as root";
  auto made = MemoryGroup::make();
  if (auto* why = std::get_if<std::string>(&made)) {
    if (testing_support::in_ci()) FAIL() << *why;
    GTEST_SKIP() << "skipped: " << *why;
  }
  const auto& group = std::get<MemoryGroup>(made);
  ASSERT_TRUE(group.hand_to(testing_support::first_user));
  RUN_TEST_AS(testing_support::first_user, "AgentBounds.FillingMemoryEndsTheAgentNeverTheDaemon",
              {std::string(memory_group_variable) + "=" + group.folder().string()});
}

// --- what an agent leaves behind --------------------------------------------------------------

// An agent that starts a child in a session of its own and exits, in its turn or after it: `send`
// ends with the agent, the bot is no longer running (failed when its run was cut short), the
// child ends with it and the launch's token is refused from then on, and the next message gets a
// fresh agent.
void leave_a_child_behind() {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Served served;
  ASSERT_TRUE(served.started()) << served.daemon->err();
  struct Row {
    std::string_view name;
    std::string prompt;
    std::string said;    // on standard error, by the end of `send`
    std::string status;  // the bot's after it
  };
  const Row rows[] = {
      {"in its turn", "leave in turn", "error: The agent stopped before the run was done: ", "failed\n"},
      {"after its turn", "leave after turn", "— done", "idle\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bot = served.new_bot("Leaver");
    const Sent sent = send(bot, row.prompt);
    ASSERT_TRUE(sent.status) << "send still waits";
    EXPECT_EQ(*sent.status, 0) << sent.err;
    EXPECT_NE(sent.err.find(row.said), std::string::npos) << sent.err;
    EXPECT_TRUE(eventually([&] { return running(children_left) == 0 && running(bot) == 0; }))
        << "the child outlived the agent";
    EXPECT_EQ(served.status(bot), row.status);

    // The child called the bot's tools while the agent lived; with the agent gone its token is refused.
    const fs::path tmp = served.agent_tmp(bot);
    EXPECT_NE(read_file(tmp / "left.jsonl").find(R"("ok": true)"), std::string::npos) << read_file(tmp / "left.jsonl");
    const auto gateway = nlohmann::json::parse(read_file(tmp / "left.json"));
    const auto called = testing_support::python(
        "import json, sys\nsys.path.insert(0, sys.argv[1])\nimport mcp_http\n"
        "text, failed = mcp_http.call_tool(sys.argv[2], json.loads(sys.argv[3]), 'memory_list', {})\n"
        "print(json.dumps({'failed': failed, 'text': text}))",
        {(testing_support::source_dir() / "src/orbrandd/tests/fixtures").string(), gateway.at("url").get<std::string>(),
         gateway.at("headers").dump()});
    ASSERT_EQ(called.exit_code, 0) << called.err;
    const auto answer = nlohmann::json::parse(called.out);
    EXPECT_TRUE(answer.at("failed").get<bool>()) << called.out;
    EXPECT_NE(answer.at("text").get<std::string>().find("401"), std::string::npos) << called.out;

    EXPECT_EQ(send(bot, "hello").out, "heard: hello\n");
    EXPECT_EQ(served.status(bot), "idle\n");
  }
}

TEST(AgentBounds, AChildTheAgentLeavesEndsWithIt) { leave_a_child_behind(); }

TEST(AgentBounds, AChildTheAgentLeavesEndsWithItAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::first_user, "AgentBounds.AChildTheAgentLeavesEndsWithIt");
}

// --- interrupt ----------------------------------------------------------------------------------

// Sends `interrupt` for the bot over the daemon's socket: its reply line.
std::string interrupt(const std::string& bot) {
  orbrandd_test::Client client(orbrand_ipc::socket_path());
  if (!client.connected()) return "(not connected)";
  client.send(orbrandd_test::hello_request);
  client.read_line();
  client.send(R"({"id":2,"method":"interrupt","params":{"bot":")" + bot + "\"}}\n");
  for (;;) {
    const auto line = client.read_line(60s);
    if (!line) return "(no reply)";
    if (line->find(R"("id":2)") != std::string::npos) return *line;
  }
}

// An agent that neither reads nor answers once interrupted, by the user or by the run's token
// budget: the daemon ends its sandbox, and with it the turn; the thread says why, the run failed,
// and the next message gets a fresh agent.
TEST(AgentBounds, AnInterruptTheAgentIgnoresEndsTheTurn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Served served;
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string why = "The agent did not stop within 3 seconds of being asked to, so Orbrand ended it.";
  struct Row {
    std::string_view name;
    std::string prompt;
    std::optional<std::string> budget;  // tokens per run
    std::vector<std::string> notices;   // the thread's error notices at the end
  };
  const Row rows[] = {
      {"the user's interrupt", "ignore interrupt", std::nullopt, {why}},
      {"the run's token budget", "overspend", "1000",
       {"The run was stopped: it has used 5000 tokens of its budget of 1000. Write «continue» to let it go on, or "
        "raise «Tokens per run» under Budget in the bot's settings.",
        why}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bot = served.new_bot("Deaf");
    if (row.budget) {
      ASSERT_EQ(served.orbrandd({"budget", bot, *row.budget}).exit_code, 0);
    }
    orbrandd_test::Child sending({{orbrandd_test::daemon_program(), "send", bot, row.prompt}, {}});
    ASSERT_TRUE(sending.wait_for_out("working", 120s)) << sending.err();
    if (!row.budget) {
      const std::string replied = interrupt(bot);
      EXPECT_NE(replied.find(R"("result")"), std::string::npos) << replied;
    }
    // The system's bound is 5 s; the test waits for the end itself, bounded only against a hang.
    EXPECT_TRUE(eventually([&] { return orbrandd_test::error_notices(bot) == row.notices; }, 120s))
        << testing::PrintToString(orbrandd_test::error_notices(bot));
    EXPECT_TRUE(sending.wait_exit(120s)) << "send still waits";
    EXPECT_NE(sending.err().find("error: " + row.notices.front()), std::string::npos) << sending.err();
    EXPECT_EQ(served.status(bot), "failed\n");
    EXPECT_EQ(served.sql("SELECT status FROM runs WHERE bot_id = '" + bot + "';"), "failed\n");
    EXPECT_TRUE(eventually([&] { return running(bot) == 0; }));
    EXPECT_EQ(send(bot, "hello").out, "heard: hello\n");
  }
}

// --- what an agent starts with ---------------------------------------------------------------

// The daemon raises its own descriptor limit to serve its clients and lowers its OOM score: its
// agent starts with the limit the daemon was started with, the OOM killer's first choice, and no
// signal blocked.
TEST(AgentBounds, AnAgentStartsWithNoneOfWhatTheDaemonChangedForItself) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served({"/bin/sh", "-c", "ulimit -Sn 512 && exec \"$@\"", "sh"});
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string bot = served.new_bot("Counter");
  const Sent sent = send(bot, "what it started with");
  ASSERT_TRUE(sent.status) << "send still waits";
  ASSERT_EQ(*sent.status, 0) << sent.err;
  const auto said = nlohmann::json::parse(sent.out);
  EXPECT_EQ(said.at("descriptors"), 512) << sent.out;
  EXPECT_EQ(said.at("score"), 1000) << sent.out;
  EXPECT_EQ(said.at("blocked"), "0000000000000000") << sent.out;
}

TEST(AgentBounds, AnAgentStartsWithNoneOfWhatTheDaemonChangedForItselfAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::first_user, "AgentBounds.AnAgentStartsWithNoneOfWhatTheDaemonChangedForItself");
}

// --- the daemon's stop ----------------------------------------------------------------------------

// The process groups of this daemon's launches, where it makes them (in the group all its
// launches share, beneath the pids group it runs in, which is this process's).
std::vector<std::string> launch_groups(pid_t daemon) {
  std::vector<std::string> found;
  const fs::path own = own_group("pids");
  if (own.empty()) return found;
  const fs::path parent = own / ("orbrand-sandboxes-" + std::to_string(daemon));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("orbrand-sandbox-" + std::to_string(daemon) + "-")) found.push_back(name);
  }
  return found;
}

// A daemon stopped while one bot's agent waits between turns and another's is in the middle of
// one: nothing of either sandbox is left running, and their process groups are gone.
TEST(AgentBounds, AStoppedDaemonLeavesNoSandboxBehind) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Served served;
  ASSERT_TRUE(served.started()) << served.daemon->err();
  const std::string idle = served.new_bot("Idle"), busy = served.new_bot("Busy");
  ASSERT_EQ(send(idle, "hello").out, "heard: hello\n");
  orbrandd_test::Child sending({{orbrandd_test::daemon_program(), "send", busy, "ignore interrupt"}, {}});
  ASSERT_TRUE(sending.wait_for_out("working", 120s)) << sending.err();
  const pid_t daemon = served.daemon->pid();
  const auto groups = launch_groups(daemon);
  if (::geteuid() == 0 && !own_group("pids").empty()) {
    EXPECT_EQ(groups.size(), 2u);
  }

  served.daemon->signal(SIGTERM);
  ASSERT_TRUE(served.daemon->wait_exit(120s)) << "the daemon did not stop";
  EXPECT_EQ(running(agents), 0u);
  EXPECT_EQ(launch_groups(daemon), std::vector<std::string>{});
}

}  // namespace
