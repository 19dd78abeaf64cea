// Desktop banners through the real notify-send, received by a fake notification service on a
// private session bus (tests/fakes/notifications.py): what the user sees is what was sent.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/notify.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Reads the fake service's log, one JSON object a line. A log that does not exist yet gives an
// empty list, so the count before the first banner is 0.
std::vector<Json> calls(const fs::path& log) {
  std::vector<Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

TEST(Banner, TheNotificationServiceShowsTheTextLiterally) {
  REQUIRE_PROGRAM("/usr/bin/notify-send");
  REQUIRE_PROGRAM("/usr/bin/dbus-run-session");
  REQUIRE_PYTHON_MODULE("dbus");
  REQUIRE_PYTHON_MODULE("gi");
  testing_support::TempHome home;
  const fs::path log = home.path() / "notify.jsonl";
  testing_support::FakeService service("notifications", {"--log", log.string()});
  ASSERT_TRUE(service.ok()) << service.error();
  // Points notify-send at the private bus, so the service must be up before this; its socket path
  // is known only then.
  testing_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + service.socket_path()).c_str());
  testing_support::ScopedEnv path("PATH", "/usr/bin:/bin");

  struct Row {
    const char* name;
    std::string title;
    std::string message;
    std::string body;  // as the service receives it: markup characters as entities
  };
  // Titles and bodies that a shell, an option parser or a markup reader would change. In the third
  // row the text holds a backslash and an n, in the last a real line feed. Markup is turned into
  // entities in the body but not in the title.
  const Row rows[] = {
      {"plain", "Ada", "Waiting for you: Mail to Ann", "Waiting for you: Mail to Ann"},
      {"quotes and backslashes", "Ada \"the bot\" \\ ", "say \"hi\" \\ C:\\temp\\x", "say \"hi\" \\ C:\\temp\\x"},
      {"a typed \\n stays two characters", "Ada", "one\\ntwo", "one\\ntwo"},
      {"a title like an option", "-u critical", "--help", "--help"},
      {"markup", "<b>Ada</b>", "<b>bold</b> & more", "&lt;b&gt;bold&lt;/b&gt; &amp; more"},
      {"a real line feed", "Ada", "one\ntwo", "one\ntwo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log grows through all the rows, so the count taken here shows that one banner adds
    // exactly one call.
    const auto before = calls(log).size();
    EXPECT_TRUE(orbrand_engine::notify::system_notification(row.title, row.message));
    const auto got = calls(log);
    // Must stop on failure, as `back()` on an empty list is undefined.
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back()["app_name"], "Orbrand");
    EXPECT_EQ(got.back()["summary"], row.title);
    EXPECT_EQ(got.back()["body"], row.body);
  }
}

TEST(Banner, WithoutANotificationServiceNothingReachedTheUser) {
  REQUIRE_PROGRAM("/usr/bin/notify-send");
  testing_support::TempHome home;
  // Nothing listens at this path in the fresh home, so notify-send starts but cannot deliver, and
  // the function has to report false.
  testing_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str());
  testing_support::ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_FALSE(orbrand_engine::notify::system_notification("Ada", "nobody hears this"));
}

}  // namespace
