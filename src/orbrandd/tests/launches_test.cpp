// What each program the daemon starts is given, seen from inside it: a python3 stand-in in the
// real program's place writes what it finds in /proc (its descriptors, environment, arguments,
// parent-death signal, OOM score, blocked and ignored signals, process group) before it answers
// as the real one would. The daemon's process meanwhile ignores SIGPIPE and holds a secret and
// variables that change what a program runs in its environment, as a daemon may.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/child.hpp"
#include "base/json.hpp"
#include "orbrand_browser/browser.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_engine/desktop.hpp"
#include "orbrand_engine/keep_awake.hpp"
#include "orbrand_engine/local_model.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrandd/login_path.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* secret = "ORBRAND_GOOGLE_CLIENT_SECRET";
// Variables that change what a program runs; planted in the daemon's environment.
constexpr const char* steering[] = {"PYTHONPATH", "BASH_ENV"};

// The stand-in: what it was given, written to `report` first thing, then its answer. A shell
// reads the signals first, since python3 ignores some of its own as it starts.
void write_stand_in(const fs::path& program, const fs::path& report, const std::string& answer) {
  const fs::path python = program.string() + ".py";
  std::ofstream(program) << "#!/bin/sh\n"
                            "while read -r key value; do\n"
                            "  case $key in SigBlk:) blocked=$value;; SigIgn:) ignored=$value;; esac\n"
                            "done < /proc/$$/status\n"
                            "export LAUNCH_SIGNALS=\"$blocked $ignored\"\n"
                            "exec /usr/bin/python3 -I "
                         << python.string() << " \"$0\" \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(python) << "import ctypes, json, os, sys\n"
                           "fds = {}\n"
                           "for name in os.listdir('/proc/self/fd'):\n"
                           "    try: fds[name] = os.readlink('/proc/self/fd/' + name)\n"
                           "    except OSError: pass\n"
                           "blocked, ignored = os.environ.pop('LAUNCH_SIGNALS').split()\n"
                           "death = ctypes.c_int(0)\n"
                           "ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(death), 0, 0, 0)\n"
                           "seen = {'argv': sys.argv[1:], 'env': dict(os.environ), 'fds': sorted(int(fd) for fd in fds),\n"
                           "        'death': death.value, 'oom': int(open('/proc/self/oom_score_adj').read()),\n"
                           "        'blocked': int(blocked, 16), 'ignored': int(ignored, 16),\n"
                           "        'own_group': os.getpgid(0) == os.getpid()}\n"
                           "with open('"
                        << report.string() << ".part', 'w') as out: json.dump(seen, out)\n"
                        << "os.rename('" << report.string() << ".part', '" << report.string() << "')\n"
                        << answer;
}

struct Row {
  const char* name;     // the program's file name
  std::string answer;   // what the stand-in does after its report (python)
  std::function<void(const fs::path& folder, const fs::path& program)> launch;
  std::set<int> descriptors = {0, 1, 2};
  bool dies_with_daemon = true;
  bool oom_first = false;
  bool own_group = true;
  bool minimal_environment = false;  // the daemon's environment is not handed on at all
  std::vector<std::string> arguments = {};  // when given, what follows the program's path
};

Json read_report(const fs::path& report) {
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

TEST(Launches, EachChildGetsOnlyWhatItNeedsAndGoesWithTheDaemon) {
  testing_support::TempHome home;
  // The daemon's own state, none of which a child may take over.
  testing_support::ScopedEnv planted_secret(secret, "planted-secret");
  testing_support::ScopedEnv python_path("PYTHONPATH", "/nonexistent/planted");
  testing_support::ScopedEnv bash_env("BASH_ENV", "/nonexistent/planted");
  struct sigaction before {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  // A descriptor a library left without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  const std::vector<Row> rows = {
      {"login-shell", "print('/launch/bin', end='')\n",
       [](const fs::path&, const fs::path& program) {
         EXPECT_EQ(orbrandd::path_from_login_shell(program.string(), std::nullopt), "/launch/bin");
       }},
      {"notify-send", "",
       [](const fs::path& folder, const fs::path&) {
         const std::string path = folder.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
         testing_support::ScopedEnv on_path("PATH", path.c_str());
         EXPECT_TRUE(orbrand_engine::notify::system_notification("-h", "--help"));
       },
       {0, 1, 2}, true, false, true, false,
       {"-a", "Orbrand", "--", "-h", "--help"}},
      {"xdg-open", "",
       [](const fs::path&, const fs::path& program) {
         orbrand_engine::desktop::Programs programs;
         programs.opener = program;
         const auto opened = orbrand_engine::desktop::open(programs, "https://example.com/-h");
         ASSERT_TRUE(opened.ok()) << opened.error().to_string();
         EXPECT_TRUE(*opened);
       },
       {0, 1, 2}, false},
      {"orbrand-local", "print('{\"available\": true}')\n",
       [](const fs::path& folder, const fs::path&) {
         const auto answer = orbrand_engine::local_model::ask(base::json::Value::parse("{\"check\":true}").value(), 30s,
                                                              {.folder = folder});
         ASSERT_TRUE(answer.ok()) << answer.error().to_string();
       },
       {0, 1, 2}, true, false, false},
      {"convert", "",
       [](const fs::path& folder, const fs::path&) {
         std::ofstream(folder / "-h.png") << "not a picture";
         const auto made = orbrand_connectors::attachment::picture(folder / "-h.png", {.folder = folder});
         EXPECT_FALSE(made.ok());  // the stand-in makes no picture
       },
       {0, 1, 2}, true, true, true, true},
      {"mail-script", "print('answer')\n",
       [](const fs::path&, const fs::path& program) {
         testing_support::ScopedEnv stand_in("ORBRAND_APPLEMAIL", program.c_str());
         const auto ran = orbrand_connectors::applemail::run("accounts", {"-e", "--"}, {});
         ASSERT_TRUE(ran.ok()) << ran.error().to_string();
       },
       {0, 1, 2}, true, false, true, false,
       {"accounts", "-e", "--"}},
      {"tavik", "print('model')\n",
       [](const fs::path&, const fs::path& program) {
         orbrand_engine::agent::child::Command command;
         command.program = program;
         command.args = {"--list-models"};
         const auto ran = orbrand_engine::agent::child::run(command, 30s);
         ASSERT_TRUE(ran.ok()) << ran.error().to_string();
       }},
      {"grok", "",
       [](const fs::path&, const fs::path& program) {
         orbrand_engine::agent::child::Command command;
         command.program = program;
         command.args = {"login"};
         auto started = orbrand_engine::agent::child::Process::start(command);
         ASSERT_TRUE(started.ok()) << started.error().to_string();
         EXPECT_TRUE(started->wait(-1).has_value());
       }},
      {"x-terminal-emulator", "",
       [](const fs::path&, const fs::path& program) {
         orbrand_engine::agent::child::Command command;
         command.program = program;
         command.outlives_daemon = true;  // the user's own window
         auto started = orbrand_engine::agent::child::Process::start(command);
         ASSERT_TRUE(started.ok()) << started.error().to_string();
         EXPECT_TRUE(started->wait(-1).has_value());
       },
       {0, 1, 2}, false},
      {"chromium", "print('Chromium 123.0.6312.105')\n",
       [](const fs::path&, const fs::path& program) {
         EXPECT_EQ(orbrand_browser::probe_version(program.string()), 123u);
       },
       {0, 1, 2}, true, true, true, true,
       {"--version"}},
      {"systemd-inhibit",
       "import time\nprint('" + std::string(orbrand_engine::KeepAwake::held_line) + "', flush=True)\ntime.sleep(600)\n",
       [](const fs::path&, const fs::path& program) {
         orbrand_engine::KeepAwake awake(program);
         const auto held = awake.apply(true);
         ASSERT_TRUE(held.ok()) << held.error().to_string();
         EXPECT_TRUE(awake.apply(false).ok());
       },
       // It holds the machine awake no longer than the daemon lives: its command follows the
       // daemon's process, and ends with it.
       {0, 1, 2}, false},
  };

  const int own_score = std::stoi([] {
    std::ifstream in("/proc/self/oom_score_adj");
    std::string text;
    std::getline(in, text);
    return text;
  }());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = home.path() / (std::string(row.name) + "-stand-in");
    fs::create_directories(folder);
    const fs::path program = folder / row.name;
    const fs::path report = folder / "report.json";
    write_stand_in(program, report, row.answer);

    row.launch(folder, program);
    ASSERT_TRUE(fs::exists(report)) << "the stand-in was not started";
    const Json seen = read_report(report);
    ASSERT_TRUE(seen.is_object());

    EXPECT_EQ(seen["fds"].get<std::set<int>>(), row.descriptors);
    EXPECT_EQ(seen["death"].get<int>(), row.dies_with_daemon ? SIGKILL : 0);
    EXPECT_EQ(seen["oom"].get<int>(), row.oom_first ? 1000 : own_score);
    EXPECT_EQ(seen["blocked"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(seen["ignored"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(seen["own_group"].get<bool>(), row.own_group);
    const auto& env = seen["env"];
    EXPECT_FALSE(env.contains(secret)) << "the daemon's secret reached the child";
    for (const char* name : steering) EXPECT_EQ(env.contains(name), !row.minimal_environment) << name;
    if (!row.arguments.empty()) {
      auto argv = seen["argv"].get<std::vector<std::string>>();
      argv.erase(argv.begin());
      EXPECT_EQ(argv, row.arguments);
    }
  }

  ::close(leaked);
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
