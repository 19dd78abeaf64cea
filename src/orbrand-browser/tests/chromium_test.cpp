// The DevTools client against Debian's Chromium over --remote-debugging-pipe: framing, flat
// sessions and event routing as the real browser has them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "orbrand_browser/cdp.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

// Handed to posix_spawn, so the browser gets the environment as it stands at that moment, with the
// test's ScopedEnv changes in it.
extern char** environ;

namespace {

using orbrand_browser::Cdp;
using orbrand_browser::Json;
using namespace std::chrono_literals;
using base::json::raw;

// Checked at the start of the test; the program actually started is the one wrapper() names.
constexpr const char* chromium_binary = "/usr/lib/chromium/chromium";

// ORBRAND_CHROME wins when it is set and not empty; an empty value counts as unset.
std::string wrapper() {
  if (const char* named = std::getenv("ORBRAND_CHROME"); named && *named) return named;
  return (testing_support::source_dir() / "tests/peers/chromium").string();
}

// Chromium with its descriptors 3 and 4 on two pipes; stopped and reaped with the object.
class Chromium {
 public:
  // A failed pipe or spawn is not reported here: spawned_ stays false, and the test must ask
  // spawned() before using the descriptors.
  explicit Chromium(const std::filesystem::path& profile) {
    int commands[2];
    int replies[2];
    // Close-on-exec keeps the test's own ends out of the browser. If it inherited the write end of
    // `commands`, it would never read the end of its input after the client goes.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so the browser keeps exactly 3 and 4.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    const std::string program = wrapper();
    std::vector<std::string> args = {program,
                                      "--headless=new",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profile.string(),
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-gpu",
                                      "--disable-extensions",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--metrics-recording-only",
                                      "--password-store=basic",
                                      "--use-mock-keychain",
                                      "about:blank"};
    // argv points into the strings of `args`, so `args` must not change or go away before the
    // spawn. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number and 0 for success; it does not report through a negative
    // result.
    spawned_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    // The browser's two ends are closed on this side next. If replies[1] stayed open here, the
    // client would not read the end of input when the browser exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(replies[1]);
    to_browser = commands[1];
    from_browser = replies[0];
  }

  // Asks with SIGTERM and polls for up to 200 times 50 ms, about 10 s, then kills and waits
  // without a limit. Either way the process is reaped, so no zombie stays behind.
  ~Chromium() {
    if (!spawned_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      // With WNOHANG this gives 0 while the browser still runs and its pid once it has been
      // reaped.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool spawned() const { return spawned_; }

  // This class does not close these two; the test passes them to Cdp::attach.
  int from_browser = -1;
  int to_browser = -1;

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
};


TEST(Chromium, TargetsSessionsAndEvaluation) {
  REQUIRE_PROGRAM(chromium_binary);
  testing_support::TempHome home;
  testing_support::ScopedEnv no_display("DISPLAY", nullptr);
  testing_support::ScopedEnv own_home("HOME", home.path().c_str());
  testing_support::ScopedEnv own_config("XDG_CONFIG_HOME", (home.path() / "config").c_str());
  testing_support::ScopedEnv own_cache("XDG_CACHE_HOME", (home.path() / "cache").c_str());
  // Chromium ended by a signal leaves its socket's folder in the temporary folder.
  testing_support::ScopedEnv own_temporary("TMPDIR", home.path().c_str());
  // Declared after the home and the environment, so on leaving the test the browser is stopped
  // before either of them is undone.
  Chromium browser(home.path() / "profile");
  ASSERT_TRUE(browser.spawned());
  auto cdp = MUST(Cdp::attach(browser.from_browser, browser.to_browser));
  // Subscribed before anything is attached; the event looked for below could otherwise pass before
  // anyone listened.
  auto events = cdp->events();

  // The browser answers once it is up; the limit is the client's own.
  auto targets = MUST(orbrand_browser::call_and_wait(*cdp, "Target.getTargets", MUST(Json::parse("{}"))));
  ASSERT_TRUE(raw(targets).contains("targetInfos")) << targets.dump();

  auto created = MUST(orbrand_browser::call_and_wait(*cdp, "Target.createTarget",
                                                     MUST(Json::parse(R"({"url":"about:blank"})"))));
  const std::string target = raw(created).value("targetId", "");
  ASSERT_FALSE(target.empty()) << created.dump();

  // With flatten, messages of the session travel on this same connection, marked by a sessionId.
  nlohmann::ordered_json attach_params = {{"targetId", target}, {"flatten", true}};
  auto attached = MUST(orbrand_browser::call_and_wait(*cdp, "Target.attachToTarget", base::json::from_raw(attach_params)));
  const std::string session = raw(attached).value("sessionId", "");
  ASSERT_FALSE(session.empty()) << attached.dump();

  // The browser told the subscription of the new session, routed as an event of the browser.
  bool told = false;
  // Other events may come first and are passed over, up to 200 of them, so a browser that never
  // tells fails the test rather than looping on.
  for (int i = 0; i < 200 && !told; ++i) {
    auto got = events.receive_for(30s);
    ASSERT_TRUE(got.has_value());
    if (got->index() != 0) continue;
    const auto& event = std::get<0>(*got);
    if (event.method == "Target.attachedToTarget" && raw(event.params).value("sessionId", "") == session) {
      told = true;
      // The attach was sent without a session, so the new id stands in the params and the event
      // itself belongs to none.
      EXPECT_FALSE(event.session.has_value());
    }
  }
  EXPECT_TRUE(told);

  auto evaluated = MUST(orbrand_browser::call_and_wait(*cdp, "Runtime.evaluate",
                                                       MUST(Json::parse(R"({"expression":"1+1"})")), session));
  EXPECT_EQ(raw(evaluated)["result"]["value"], 2) << evaluated.dump();

  // A command the page does not know fails with the browser's own message.
  auto unknown = orbrand_browser::call_and_wait(*cdp, "Nothing.here", MUST(Json::parse("{}")), session);
  ASSERT_FALSE(unknown.ok());
  // Only the command's name is looked for, since the rest of the wording is the browser's to
  // change.
  EXPECT_NE(unknown.error().message().find("Nothing.here"), std::string::npos) << unknown.error().message();
}

}  // namespace
