// The app on a session bus of its own: the file manager asked to show an item (a fake
// FileManager1 written with python3-dbus), and the opener falling back to the folder when no file
// manager answers. One test: a process keeps its first session bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/desktop_bus.hpp"
#include "support/fake_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;

// A private session bus, started before this process first talks to one.
class DesktopBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/dbus-daemon");
    REQUIRE_PYTHON_MODULE("dbus");
    REQUIRE_PYTHON_MODULE("gi");
    // The bus daemon detaches itself; as subreaper this process gets it back and reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto started = testing_support::run({"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1",
                                               "--print-pid=1"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    std::istringstream lines(started.out);
    std::string address;
    std::getline(lines, address);
    lines >> bus_pid_;
    ASSERT_GT(bus_pid_, 0);
    bus_env_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    address_ = address;
  }

  void TearDown() override {
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  testing_support::TempHome home_;
  pid_t bus_pid_ = -1;
  std::string address_;
  std::unique_ptr<testing_support::ScopedEnv> bus_env_;
};

TEST_F(DesktopBusTest, TheFileManagerShowsRevealedItems) {
  const auto program = home_.path() / "record-open";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home_.path() / "opened").string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto file = home_.path() / "Post" / "invoice 7.pdf";

  // No file manager on the bus: the call fails and the folder opens instead.
  {
    orbrand::opener::Opener opener({.program = program, .show_item = orbrand::desktop::show_item});
    opener.reveal(file);
    ASSERT_TRUE(opener.idle_within(30s));
  }
  std::ifstream opened(home_.path() / "opened");
  std::string line;
  ASSERT_TRUE(std::getline(opened, line));
  EXPECT_EQ(line, file.parent_path().string());

  // With one, it is asked to show the item, and nothing is opened.
  const auto record = home_.path() / "file-manager.jsonl";
  testing_support::FakeService manager("file_manager", {"--record", record.string()},
                                       {"DBUS_SESSION_BUS_ADDRESS=" + address_});
  ASSERT_TRUE(manager.ok()) << manager.error();
  EXPECT_TRUE(orbrand::desktop::show_item(orbrand::opener::file_uri(file)).ok());
  ASSERT_TRUE(app_testing::eventually([&] { return std::filesystem::exists(record); }));
  std::ifstream recorded(record);
  ASSERT_TRUE(std::getline(recorded, line));
  EXPECT_EQ(line, R"({"uris": [")" + orbrand::opener::file_uri(file) + R"("], "startup_id": ""})");
}

}  // namespace
