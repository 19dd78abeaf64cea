// The first start as `make run` makes it: no daemon serves the home, the app starts the orbrandd
// of the build beside it, and that daemon's login shell takes 8 s to give its PATH. The window
// says it is starting the daemon, connects once the daemon listens, and never shows the page for
// a daemon that cannot be reached, neither then nor while the shell is still being waited for.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QObject>
#include <QQuickWindow>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "real_daemon.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the window showed at one change of its view.
struct Seen {
  QString page;
  bool starting = false;
  QString text;  // the connecting page's text while it shows
};

class FirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REAL_DAEMON();
    // The daemon is started detached; as subreaper this test gets it back and reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    app_.reset();
    // Stopped as the user's session would stop it, so that it gives up its login shell itself.
    for (const auto& child : app_testing::own_children()) ::kill(child.pid, SIGTERM);
    ui_testing::wait_until([] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return app_testing::own_children().empty();
    });
    app_testing::end_own_children();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The user's home first: each temporary home names itself ORBRAND_HOME, the last wins.
  testing_support::TempHome user_;
  testing_support::TempHome home_;
  testing_support::ScopedEnv user_home_{"HOME", user_.path().c_str()};
  testing_support::ScopedEnv socket_{"ORBRAND_SOCKET", nullptr};
  testing_support::ScopedEnv vault_{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv login_path_{"ORBRAND_LOGIN_PATH", nullptr};
  testing_support::ScopedEnv local_model_{"ORBRAND_LOCAL_MODEL", "off"};
  testing_support::ScopedEnv log_style_{"ORBRAND_LOG_STYLE", "never"};
  std::unique_ptr<orbrand::App> app_;
};

TEST_F(FirstStartTest, TheAppWaitsForTheDaemonItStartsWhileItsLoginShellIsSlow) {
  const fs::path shell = user_.path() / "slow-shell";
  std::ofstream(shell) << "#!/bin/sh\nsleep 8\nprintf '%s' /usr/bin:/bin\n";
  fs::permissions(shell, fs::perms(0700));
  testing_support::ScopedEnv shell_env("SHELL", shell.c_str());

  orbrand::AppOptions options;
  options.connect.app_dir = testing_support::binary_dir() / "src" / "orbrandd";
  app_ = std::make_unique<orbrand::App>(std::move(options));
  app_->start();
  const auto& recorded = app_->router().main_window();
  ASSERT_TRUE(recorded);
  orbrand::ViewModel* view = recorded->view.data();
  QQuickWindow* window = recorded->window.data();
  ASSERT_NE(view, nullptr);

  std::vector<Seen> seen;
  const auto note = [&] {
    seen.push_back({view->page(), view->starting(),
                    view->page() == "connecting" ? ui_testing::text_of(window, "connecting-text") : QString()});
  };
  note();
  QObject::connect(view, &orbrand::ViewModel::changed, view, note);
  const auto log = home_.path() / "logs" / "orbrandd.log";
  ASSERT_TRUE(ui_testing::wait_until([&] { return view->connected(); }, 120s)) << read_file(log);

  const auto starting_text =
      QString::fromStdString(orbrand_i18n::lookup(orbrand_i18n::Lang::En, "app.connection.starting"));
  bool said_starting = false;
  for (const auto& one : seen) {
    EXPECT_NE(one.page, "down") << "the error page showed while the daemon started";
    said_starting = said_starting || (one.page == "connecting" && one.starting && one.text == starting_text);
  }
  EXPECT_TRUE(said_starting) << "the window never said it was starting orbrandd";

  // The shell is given up after its time; the window stays with the daemon all the while.
  const auto given_up = [&] { return read_file(log).find("login shell did not answer") != std::string::npos; };
  ASSERT_TRUE(ui_testing::wait_until(given_up, 120s)) << read_file(log);
  EXPECT_TRUE(view->connected());
  for (const auto& one : seen) EXPECT_NE(one.page, "down");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
