// The login item against a fake systemctl (tests/fakes/systemctl.py, answering as each case
// tells it and recording every call), the desktop file's link and handler through the real
// xdg-mime, and, where a user manager runs, the real unit under the real systemd.

#include "orbrand_app/login_item.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orbrand_app/client.hpp"
#include "support/fake_daemon.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace login_item = orbrand::login_item;
using login_item::Outcome;

const testing_support::LogCapture& login_log() {
  static const testing_support::LogCapture capture("orbrand::login_item", 4096, "%l %v");
  return capture;
}

std::size_t lines_before = 0;

// The lines logged since the last call, without the debug ones.
std::vector<std::string> new_log_lines() {
  const auto all = login_log().lines();
  std::vector<std::string> fresh;
  for (auto line = all.begin() + static_cast<std::ptrdiff_t>(std::min(lines_before, all.size())); line != all.end(); ++line) {
    std::string text = *line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // What the user would see at the default level.
    if (text.rfind("debug ", 0) != 0) fresh.push_back(std::move(text));
  }
  lines_before = all.size();
  return fresh;
}

constexpr const char* unit = "no.orbrand.orbrandd.service";

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary user (HOME and the XDG folders in the test's home), an install folder as the
// install step lays it out, and the fake systemctl given to the login item.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    login_log();
    new_log_lines();
    login_item::MANAGED.store(false);
    user_ = home_.path() / "user";
    fs::create_directories(user_);
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("HOME", user_.c_str()));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("XDG_CONFIG_HOME", (user_ / ".config").c_str()));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("XDG_DATA_HOME", (user_ / ".local/share").c_str()));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("XDG_DATA_DIRS", (home_.path() / "no-data").c_str()));
    env_.push_back(std::make_unique<testing_support::ScopedEnv>("XDG_CONFIG_DIRS", (home_.path() / "no-config").c_str()));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
      env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, nullptr));

    app_ = home_.path() / "install" / "Orbrand.app";
    fs::create_directories(app_ / "bin");
    std::ofstream(app_ / "bin" / "orbrand") << "#!/bin/sh\n";
    fs::permissions(app_ / "bin" / "orbrand", fs::perms::owner_all);
    fs::create_directories(user_ / ".config");
    unit_ = app_ / "share" / "systemd" / "user" / unit;
    fs::create_directories(unit_.parent_path());
    std::ofstream(unit_) << "[Service]\nExecStart=/bin/true\n";

    record_ = home_.path() / "systemctl.jsonl";
    script_ = home_.path() / "systemctl-script.json";
    systemctl_ = home_.path() / "systemctl";
    std::ofstream(systemctl_) << "#!/bin/sh\nexec /usr/bin/python3 '" << testing_support::source_dir().string()
                              << "/tests/fakes/systemctl.py' --script '" << script_.string() << "' --record '"
                              << record_.string() << "' \"$@\"\n";
    fs::permissions(systemctl_, fs::perms::owner_all);
    answer("{}");
    configure();
  }

  void TearDown() override {
    login_item::configure({});
    login_item::MANAGED.store(false);
  }

  void configure(std::chrono::milliseconds limit = 10s) {
    login_item::Config config;
    config.program = app_ / "bin" / "orbrand";
    config.systemctl = systemctl_;
    config.limit = limit;
    login_item::configure(config);
  }

  void answer(const std::string& answers) {
    std::ofstream(script_) << R"({"answers":)" << answers << "}";
    fs::remove(record_);
    fs::remove(record_.string() + ".state");
  }

  // The calls since the last answer(), each as its words after the program's name.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      std::string words;
      const auto call = nlohmann::json::parse(line);
      for (const auto& word : call["argv"]) words += (words.empty() ? "" : " ") + word.get<std::string>();
      out.push_back(words);
    }
    return out;
  }

  testing_support::TempHome home_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  fs::path user_;
  fs::path app_;
  fs::path unit_;
  fs::path record_;
  fs::path script_;
  fs::path systemctl_;
};

const std::string is_enabled = std::string("--user is-enabled ") + unit;
const std::string is_running = "--user is-system-running";
const std::string enable_now = std::string("--user enable --now ") + unit;

TEST_F(LoginItemTest, RegistrationFollowsWhatSystemctlSays) {
  const std::string link = "--user link " + unit_.string();
  struct Case {
    std::string_view name;
    std::string answers;
    Outcome outcome;
    bool managed;
    std::vector<std::string> calls;
    std::string error;  // the error line, or nothing
  };
  const Case cases[] = {
      {"enabled while a manager runs",
       R"({"is-enabled":[{"out":"enabled\n"}],"is-system-running":[{"out":"running\n"}]})",
       Outcome::Enabled, true, {is_enabled, is_running}, ""},
      {"a degraded manager runs too",
       R"({"is-enabled":[{"out":"enabled\n"}],"is-system-running":[{"out":"degraded\n","status":1}]})",
       Outcome::Enabled, true, {is_enabled, is_running}, ""},
      {"disabled, then linked and enabled",
       R"({"is-enabled":[{"out":"disabled\n","status":1},{"out":"enabled\n"}],"is-system-running":[{"out":"running\n"}],
           "enable":[{"err":"Created symlink /x → /y.\n"}]})",
       Outcome::Enabled, true, {is_enabled, link, enable_now, is_enabled, is_running}, ""},
      {"not found at all, then linked and enabled",
       R"({"is-enabled":[{"err":"Failed to get unit file state for no.orbrand.orbrandd.service: No such file or directory\n","status":1},{"out":"enabled\n"}],
           "is-system-running":[{"out":"starting\n","status":1}]})",
       Outcome::Enabled, true, {is_enabled, link, enable_now, is_enabled, is_running}, ""},
      {"enabled, but still disabled after",
       R"({"is-enabled":[{"out":"disabled\n","status":1}]})",
       Outcome::Failed, false, {is_enabled, link, enable_now, is_enabled}, "error login item: status disabled"},
      {"linking fails",
       R"({"is-enabled":[{"out":"disabled\n","status":1}],"link":[{"err":"Failed to link unit: Permission denied\n","status":1}]})",
       Outcome::Failed, false, {is_enabled, link}, "error login item: Failed to link unit: Permission denied"},
      {"enabling fails without a word",
       R"({"is-enabled":[{"out":"disabled\n","status":1}],"enable":[{"status":4}]})",
       Outcome::Failed, false, {is_enabled, link, enable_now},
       std::string("error login item: systemctl --user enable --now ") + unit + " exited with status 4"},
      {"output that is not UTF-8 is repaired in the log",
       R"({"is-enabled":[{"out":"disabled\n","status":1}],"enable":[{"err_hex":"4661696c65643a20ff0a","status":1}]})",
       Outcome::Failed, false, {is_enabled, link, enable_now}, "error login item: Failed: \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    login_item::MANAGED.store(false);
    answer(c.answers);
    new_log_lines();
    EXPECT_EQ(login_item::register_item(), c.outcome);
    EXPECT_EQ(login_item::MANAGED.load(), c.managed);
    EXPECT_EQ(calls(), c.calls);
    std::vector<std::string> errors;
    for (const auto& line : new_log_lines())
      if (line.rfind("error ", 0) == 0 || line.rfind("warning ", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

// A container or a CI machine: no user manager. systemctl links and enables the unit, then
// cannot reach the manager to start it; from then on the unit reads "enabled". The daemon is
// never managed, at this start or any later one, so the app keeps starting it itself.
TEST_F(LoginItemTest, WithoutAUserManagerTheDaemonIsNeverManaged) {
  const std::string link = "--user link " + unit_.string();
  answer(R"({"is-enabled":[{"out":"disabled\n","status":1},{"out":"enabled\n"}],
             "is-system-running":[{"out":"offline\n","status":1}],
             "enable":[{"err":"Created symlink /u/.config/systemd/user/default.target.wants/no.orbrand.orbrandd.service → /a.\nFailed to connect to bus: No medium found\n","status":1}]})");
  for (const char* start : {"first start", "second start", "third start"}) {
    SCOPED_TRACE(start);
    fs::remove(record_);
    EXPECT_EQ(login_item::register_item(), Outcome::Failed);
    EXPECT_FALSE(login_item::MANAGED.load());
    EXPECT_TRUE(login_log().logged("error login item: Failed to connect to bus: No medium found"));
    if (std::string_view(start) == "first start") {
      EXPECT_EQ(calls(), (std::vector<std::string>{is_enabled, link, enable_now}));
    } else {
      EXPECT_EQ(calls(), (std::vector<std::string>{is_enabled, is_running, link, enable_now}));
    }
  }
}

TEST_F(LoginItemTest, NothingIsAskedOutsideAnInstall) {
  const std::vector<fs::path> programs = {
      home_.path() / "build" / "src" / "orbrandd" / "orbrand",  // a build run in place
      "/orbrand",                                                // too few folders above it
      "orbrand",
  };
  fs::create_directories(home_.path() / "build" / "src" / "orbrandd");
  for (const auto& program : programs) {
    SCOPED_TRACE(program.string());
    login_item::Config config;
    config.program = program;
    config.systemctl = systemctl_;
    login_item::configure(config);
    EXPECT_EQ(login_item::register_item(), Outcome::NotInstalled);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(login_item::MANAGED.load());
  }
  // A folder where the unit should be is no unit either.
  configure();
  fs::remove(unit_);
  fs::create_directories(unit_);
  EXPECT_EQ(login_item::register_item(), Outcome::NotInstalled);
  EXPECT_TRUE(calls().empty());
}

TEST_F(LoginItemTest, TheOldDeveloperUnitIsRemovedFirst) {
  const fs::path old = user_ / ".config" / "systemd" / "user" / "no.orbrand.daemon.service";
  const std::string enabled = R"({"is-enabled":[{"out":"enabled\n"}],"is-system-running":[{"out":"running\n"}],
                                  "disable":[{"err":"Failed to disable unit\n","status":1}]})";
  const std::string disable_old = "--user disable --now no.orbrand.daemon.service";

  // Its disabling fails, and the file goes all the same.
  fs::create_directories(old.parent_path());
  std::ofstream(old) << "[Service]\n";
  answer(enabled);
  new_log_lines();
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_EQ(calls(), (std::vector<std::string>{disable_old, is_enabled, is_running}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{"info removed the developer LaunchAgent " + old.string()});

  // A link to nowhere is removed too.
  fs::create_symlink(home_.path() / "gone.service", old);
  answer(enabled);
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_EQ(calls().front(), disable_old);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));

  // One that cannot be deleted is reported, and the registration goes on.
  fs::create_directories(old / "keep");
  answer(enabled);
  new_log_lines();
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_EQ(calls(), (std::vector<std::string>{disable_old, is_enabled, is_running}));
  const auto logged = new_log_lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "warning removing " + old.string() + ": Directory not empty");
  fs::remove_all(old);

  // Without HOME the old unit is not looked for.
  std::ofstream(old) << "[Service]\n";
  {
    testing_support::ScopedEnv no_home("HOME", nullptr);
    answer(enabled);
    EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
    EXPECT_EQ(calls(), (std::vector<std::string>{is_enabled, is_running}));
    EXPECT_TRUE(fs::exists(old));
  }
}

TEST_F(LoginItemTest, AHangingSystemctlIsStoppedAndTheStartGoesOn) {
  configure(1s);
  answer(R"({"is-enabled":[{"out":"disabled\n","sleep":60}],"link":[{"sleep":60}]})");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(login_item::register_item(), Outcome::Failed);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2s);   // both waited for their limit
  EXPECT_LT(took, 30s);  // and neither for its minute
  EXPECT_TRUE(login_log().logged(std::string("warning ") + systemctl_.string() + " --user is-enabled " + unit +
                                 " did not finish within 1000 ms and was stopped"));
  EXPECT_TRUE(login_log().logged("error login item: systemctl --user link " + unit_.string() +
                                 " did not finish in time"));
  EXPECT_FALSE(login_item::MANAGED.load());
  // Nothing of the fake is left running: each was killed with its process group and reaped.
  EXPECT_TRUE(app_testing::own_children().empty());
}

TEST_F(LoginItemTest, KickStartStartsOrRestartsTheUnitAndIgnoresTheAnswer) {
  answer(R"({"start":[{"out":"noise\n","err":"Job failed\n","status":3}],"restart":[{"status":1}]})");
  new_log_lines();
  login_item::kickstart(false);
  login_item::kickstart(true);
  EXPECT_EQ(calls(), (std::vector<std::string>{std::string("--user start ") + unit, std::string("--user restart ") + unit}));
  EXPECT_EQ(new_log_lines(), std::vector<std::string>{});
}

// The daemon programs started here are double-forked; as subreaper the test reaps them.
class ManagedDaemonTest : public LoginItemTest {
 protected:
  void SetUp() override {
    LoginItemTest::SetUp();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    app_testing::end_own_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    LoginItemTest::TearDown();
  }
};

// Managed: the client waits, asks the manager (here the fake, which starts the fake daemon) once,
// and connects; it never starts the program beside the app.
TEST_F(ManagedDaemonTest, AManagedDaemonIsStartedThroughTheManager) {
  const fs::path fake_daemon = testing_support::source_dir() / "tests/fakes/fake_daemon.py";
  const fs::path socket = home_.path() / "run" / "orbrandd.sock";
  const fs::path daemon_record = home_.path() / "daemon.jsonl";
  testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", socket.c_str());
  const nlohmann::json start = {{"spawn", {"/usr/bin/python3", fake_daemon.string(), "--socket", socket.string(),
                                           "--record", daemon_record.string()}}};
  answer(nlohmann::json{{"is-enabled", {{{"out", "enabled\n"}}}},
                        {"is-system-running", {{{"out", "running\n"}}}},
                        {"start", {start}}}
             .dump());
  ASSERT_EQ(login_item::register_item(), Outcome::Enabled);
  ASSERT_TRUE(login_item::MANAGED.load());

  orbrand::client::ConnectOptions options;
  options.app_dir = app_testing::make_folder(home_.path(), "empty-app");  // nothing to start here
  const auto started = std::chrono::steady_clock::now();
  auto connection = MUST(orbrand::client::Client::connect(options));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);  // the first wait before asking
  EXPECT_EQ(calls(), (std::vector<std::string>{is_enabled, is_running, std::string("--user start ") + unit}));
  ASSERT_TRUE(app_testing::eventually([&] {
    for (const auto& entry : app_testing::read_record(daemon_record))
      if (entry.kind == "line") return true;
    return false;
  }));
  EXPECT_FALSE(fs::exists(home_.path() / "logs"));  // the app started nothing itself
}

TEST_F(ManagedDaemonTest, UnmanagedTheClientStartsTheDaemonItself) {
  login_item::Config config;
  config.program = home_.path() / "build" / "orbrand";
  config.systemctl = systemctl_;
  login_item::configure(config);
  EXPECT_EQ(login_item::register_item(), Outcome::NotInstalled);
  EXPECT_TRUE(calls().empty());

  const auto app = app_testing::make_folder(home_.path(), "app");
  app_testing::place_fake_orbrandd(app);
  const auto record = home_.path() / "daemon.jsonl";
  testing_support::ScopedEnv socket_env("ORBRAND_SOCKET", (home_.path() / "run" / "orbrandd.sock").c_str());
  testing_support::ScopedEnv record_env("ORBRAND_FAKE_DAEMON_RECORD", record.c_str());
  orbrand::client::ConnectOptions options;
  options.app_dir = app;
  options.started_wait = 20s;
  auto connection = MUST(orbrand::client::Client::connect(options));
  EXPECT_TRUE(app_testing::read_started(record).has_value());
  EXPECT_TRUE(calls().empty());
}

// The desktop file of the install, linked into the user's applications folder, and the app made
// the handler of orbrand:// links only while no other handler is chosen; the real xdg-mime
// answers.
TEST_F(LoginItemTest, TheDesktopFileIsLinkedAndHandlesLinksUnlessAnotherDoes) {
  REQUIRE_PROGRAM("/usr/bin/xdg-mime");
  const fs::path file = app_ / "share" / "applications" / "no.orbrand.Orbrand.desktop";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Orbrand\nExec=" << (app_ / "bin" / "orbrand").string()
                      << " %u\nMimeType=x-scheme-handler/orbrand;\n";
  const fs::path applications = user_ / ".local" / "share" / "applications";
  const fs::path link = applications / "no.orbrand.Orbrand.desktop";
  const fs::path mimeapps = user_ / ".config" / "mimeapps.list";
  const auto handler = [] {
    return testing_support::run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/orbrand"}).out;
  };
  answer(R"({"is-enabled":[{"out":"enabled\n"}],"is-system-running":[{"out":"running\n"}]})");

  // No handler yet: the link is made and the app becomes the handler.
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), file);
  EXPECT_EQ(handler(), "no.orbrand.Orbrand.desktop\n");
  EXPECT_NE(read_file(mimeapps).find("x-scheme-handler/orbrand=no.orbrand.Orbrand.desktop"), std::string::npos);

  // A link an older install left elsewhere moves to this one.
  fs::remove(link);
  fs::create_symlink(home_.path() / "old" / "no.orbrand.Orbrand.desktop", link);
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_EQ(fs::read_symlink(link), file);

  // Another handler chosen by the user stays.
  std::ofstream(applications / "other.desktop") << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
                                                   "MimeType=x-scheme-handler/orbrand;\n";
  std::ofstream(mimeapps) << "[Default Applications]\nx-scheme-handler/orbrand=other.desktop\n";
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_EQ(handler(), "other.desktop\n");

  // The user's own copy in place of the link is left as it is.
  fs::remove(link);
  std::ofstream(link) << "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true\n";
  EXPECT_EQ(login_item::register_item(), Outcome::Enabled);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_NE(read_file(link).find("Name=Mine"), std::string::npos);
}

// Where a user manager runs, the real unit is registered under the real systemd and orbrandd runs
// under it; the daemon's home is a temporary folder (a drop-in beside the unit), and everything
// is taken back afterwards. A user manager is part of the machine, not something a test can
// install, so without one the test only says why it skipped.
TEST(LoginItemRealManager, TheRealUnitRunsOrbrandd) {
  if (!testing_support::have_program("/usr/bin/systemctl")) GTEST_SKIP() << "skipped: no systemctl on this machine";
  const auto state = testing_support::run({"/usr/bin/systemctl", "--user", "is-system-running"});
  const std::string manager = state.out.substr(0, state.out.find('\n'));
  if (manager != "running" && manager != "degraded")
    GTEST_SKIP() << "skipped: no user manager runs here (systemctl --user is-system-running: "
                 << (manager.empty() ? state.err : manager) << ")";
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home != nullptr);
  const fs::path units = (config_home != nullptr && config_home[0] == '/' ? fs::path(config_home)
                                                                          : fs::path(home) / ".config") /
                         "systemd" / "user";
  const auto existing = testing_support::run({"/usr/bin/systemctl", "--user", "is-enabled", unit});
  if (existing.exit_code == 0 || fs::exists(fs::symlink_status(units / unit)))
    GTEST_SKIP() << "skipped: this user has " << unit << " already; the test leaves it alone";

  testing_support::TempHome daemon_home;
  const fs::path prefix = daemon_home.path() / "install";
  const auto installed = testing_support::run({"/usr/bin/cmake", "--install", testing_support::binary_dir().string(), "--prefix",
                                               prefix.string(), "--strip"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const fs::path drop_in = units / (std::string(unit) + ".d") / "orbrand-test.conf";
  fs::create_directories(drop_in.parent_path());
  std::ofstream(drop_in) << "[Service]\nEnvironment=ORBRAND_HOME=" << daemon_home.path().string()
                         << " ORBRAND_VAULT=memory ORBRAND_LOGIN_PATH=off\n";
  const auto undo = [&] {
    testing_support::run({"/usr/bin/systemctl", "--user", "disable", "--now", unit});
    fs::remove_all(drop_in.parent_path());
    fs::remove(units / unit);
    testing_support::run({"/usr/bin/systemctl", "--user", "daemon-reload"});
  };

  login_item::MANAGED.store(false);
  login_item::Config config;
  config.program = prefix / "Orbrand.app" / "bin" / "orbrand";
  login_item::configure(config);
  const Outcome outcome = login_item::register_item();
  login_item::configure({});
  EXPECT_EQ(outcome, Outcome::Enabled);
  EXPECT_TRUE(login_item::MANAGED.load());
  pid_t daemon = 0;
  EXPECT_TRUE(app_testing::eventually(
      [&] {
        const auto shown = testing_support::run({"/usr/bin/systemctl", "--user", "show", "-p", "MainPID", "--value", unit});
        daemon = static_cast<pid_t>(std::atoi(shown.out.c_str()));
        return daemon > 0 && fs::exists(daemon_home.path() / "run" / "orbrandd.sock");
      },
      30s));
  if (daemon > 0) {
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe", error),
              prefix / "Orbrand.app" / "bin" / "orbrandd");
  }
  undo();
  login_item::MANAGED.store(false);
}

}  // namespace
