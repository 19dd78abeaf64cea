// Finding and starting a bot's browser behind its guard: the version probe, the exact arguments
// and environment (recorded by a wrapper around Debian's Chromium), the page set-up, closing the
// whole process group, failed starts, and the guard's checks seen from a real page.

#include "orbrand_browser/browser.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "testing/fake_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_browser;
using namespace std::chrono_literals;
using base::json::from_raw;
using base::json::raw;
namespace fs = std::filesystem;

// FindChrome expects this path at the front of chrome_paths(), and the recording wrapper runs it,
// so the three have to agree.
constexpr const char* chromium_binary = "/usr/lib/chromium/chromium";

// A file that can't be opened gives an empty string, not an error. The /proc scans below count on
// this, since a process may end between the listing and the read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before the mode changes and before a caller runs it. The body brings its own line ends.
fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
  const auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A final line end adds no empty element: "a\nb\n" gives two lines. An argument that itself held a
// line end would show up as two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Processes (not yet zombies) whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process folders in /proc have names made of digits alone; entries such as "self" or
    // "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. In "42 (a) b) S 1 42", skipping two characters from there reaches
    // the state S, then parent 1 and group 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    // A zombie has ended already and just waits to be reaped, so it does not count as a member
    // still running.
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Looks for the text in the command line of each live process. Arguments are separated there by
// NUL bytes, so the text has to lie within one argument, as a profile path does within
// --user-data-dir. A match in a zombie does not count.
bool running_with(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(entry.path() / "cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') return true;
  }
  return false;
}

// Tries the condition about every 50 ms until the limit, then once more, so that a change during
// the last sleep still counts. The condition runs many times and must bear that; its own running
// time comes on top of the limit.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(FindChrome, EnvironmentFirstThenTheFirstThatExists) {
  testing_support::TempHome home;
  const auto present = script(home.path(), "present", "exit 0\n");
  {
    // A variable that is set but empty still decides: the result is the empty string, although the
    // candidate passed in exists.
    testing_support::ScopedEnv named("ORBRAND_CHROME", "");
    EXPECT_EQ(find_chrome({present.string()}), "");
  }
  {
    // The named path is returned without a check that it exists; a wrong one shows up when the
    // browser is started.
    testing_support::ScopedEnv named("ORBRAND_CHROME", "/no/such/browser");
    EXPECT_EQ(find_chrome(), "/no/such/browser");
  }
  testing_support::ScopedEnv unset("ORBRAND_CHROME", nullptr);
  // Both the script and /bin/sh exist, so the order of the list decides. When none exists the
  // result is nullopt, which stays distinct from the empty string above.
  EXPECT_EQ(find_chrome({"/no/such/a", present.string(), "/bin/sh"}), present.string());
  EXPECT_EQ(find_chrome({"/no/such/a"}), std::nullopt);
  EXPECT_EQ(chrome_paths().front(), chromium_binary);
}

TEST(VersionProbe, MajorVersionAndUserAgent) {
  struct Row {
    std::string_view output;
    std::uint32_t major;
  };
  // The rows pin down the rule: the first word whose part before the first dot is a 32-bit
  // unsigned number wins, with one leading plus allowed. ".5" has nothing before its dot, "v1" and
  // "-3" are no such numbers, and 4294967296 is one too large, so the next words 9, 44 and 12 are
  // taken. With no fitting word the answer is 150.
  const Row rows[] = {
      {"Google Chrome 131.0.1.2", 131}, {".5 9.1", 9},           {"", 150},
      {"Chromium browser", 150},        {"Chromium 156.0.8078.149 \n", 156}, {"Brave +7.1", 7},
      {"4294967295.1", 4294967295u},    {"4294967296.1 12", 12}, {"++3.0 x1.2 5", 5},
      {"v1.2 -3.0\t44", 44},
  };
  for (const auto& row : rows) EXPECT_EQ(major_version(row.output), row.major) << row.output;
  // Just the major version varies; the other three parts stay zero and the platform is a Mac
  // whatever the machine.
  EXPECT_EQ(user_agent(131),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");

  testing_support::TempHome home;
  EXPECT_EQ(probe_version(script(home.path(), "chrome", "echo 'Google Chrome 131.0.1.2'\n").string()), 131u);
  EXPECT_EQ(probe_version(script(home.path(), "dots", "printf '.5 9.1'\n").string()), 9u);
  // A program that prints nothing and fails, and one that can't be started at all, both end in the
  // same fallback of 150 as unreadable output.
  EXPECT_EQ(probe_version(script(home.path(), "quiet", "exit 3\n").string()), 150u);
  EXPECT_EQ(probe_version((home.path() / "missing").string()), 150u);
  REQUIRE_PROGRAM(chromium_binary);
  // The expected number comes from the package database, so the test keeps up with the installed
  // Chromium: a version starting "156.0." is cut at its first dot to 156.
  const auto packaged = testing_support::run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "chromium"});
  ASSERT_EQ(packaged.exit_code, 0);
  EXPECT_EQ(probe_version(chromium_binary), std::stoul(packaged.out.substr(0, packaged.out.find('.'))));
}

// A browser program that writes its arguments and environment to files, then becomes Chromium.
fs::path recording_wrapper(const fs::path& folder) {
  // The arguments are written before --no-sandbox is put in front for root, so args.txt holds
  // exactly what the caller passed, one per line. Each run overwrites both files, leaving those of
  // the latest start. The exec keeps the process id and the inherited descriptors, which the
  // debugging pipe needs.
  return script(folder, "recording-chrome",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (folder / "args.txt").string() + "'\n"
                "env > '" + (folder / "env.txt").string() + "'\n"
                "if [ \"$(id -u)\" = 0 ]; then set -- --no-sandbox \"$@\"; fi\n"
                "exec " + chromium_binary + " \"$@\"\n");
}

// Runs an expression in the page and returns its value as JSON, waiting first if it is a promise.
// A failed command comes back as its error text, so a comparison fails with the reason in view; a
// result without a value, such as undefined, becomes null.
Json evaluate(Browser& browser, const std::string& expression) {
  nlohmann::ordered_json params = {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply = browser.page("Runtime.evaluate", from_raw(std::move(params)));
  if (!reply) return Json(reply.error().to_string());
  return from_raw(raw(*reply)["result"].value("value", nlohmann::ordered_json()));
}

// The reply comes before the page has finished loading, so callers wait for the title or another
// sign. A navigation that fails is still a successful command: its reply carries errorText.
Json navigate(Browser& browser, const std::string& url) {
  auto reply = browser.page("Page.navigate", from_raw({{"url", url}}));
  if (!reply) return Json(reply.error().to_string());
  return *reply;
}

TEST(Launch, RealChromiumWithExactArgumentsAndOnePage) {
  REQUIRE_PROGRAM(chromium_binary);
  testing_support::TempHome home;
  const auto wrapper = recording_wrapper(home.path());
  testing_support::ScopedEnv chrome("ORBRAND_CHROME", wrapper.c_str());
  testing_support::ScopedEnv secret("ORBRAND_TOKEN_FOR_TEST", "do-not-pass");
  testing_support::ScopedEnv fonts("FONTCONFIG_PATH", "/etc/fonts");
  // A temporary folder of the test's own lets it check where the browser's socket lies and, after
  // closing, that nothing is left behind. The variable has to be set before the launch, for the
  // browser to inherit it.
  const auto temporary = home.path() / "tmp";
  fs::create_directories(temporary);
  testing_support::ScopedEnv tmpdir("TMPDIR", temporary.c_str());
  const auto profile = home.path() / "browsers" / "bot-1";
  const auto found = find_chrome();
  ASSERT_TRUE(found);
  const std::string program = *found;
  auto browser = MUST(Browser::launch(program, profile, {"127.0.0.1"}));
  EXPECT_TRUE(port_protected(browser->proxy_port()));

  const auto args = lines(read_file(home.path() / "args.txt"));
  // Chromium is asked directly here, not through the wrapper, because another run of the wrapper
  // would overwrite the recorded files.
  const std::string major =
      std::to_string(major_version(testing_support::run({chromium_binary, "--version"}).out));
  const std::vector<std::string> expected = {
      "--headless=new",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
      "CertificateTransparencyComponentUpdater",
      "--password-store=basic",
      "--window-size=1280,800",
      "--user-agent=Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
          major + ".0.0.0 Safari/537.36",
      "--proxy-server=http://127.0.0.1:" + std::to_string(browser->proxy_port()),
      "--proxy-bypass-list=<-loopback>",
      "--disable-quic",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--dns-prefetch-disable",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--no-pings",
      "--metrics-recording-only",
      "about:blank"};
  EXPECT_EQ(args, expected);
  const auto env = read_file(home.path() / "env.txt");
  // The search is for the prefix, so it covers both ORBRAND_CHROME and the token set above. The
  // two checks after it show that the environment is filtered rather than emptied.
  EXPECT_EQ(env.find("ORBRAND_"), std::string::npos) << env;
  EXPECT_NE(env.find("FONTCONFIG_PATH=/etc/fonts"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME="), std::string::npos) << env;

  // The page listed by the browser was used, not a second one made.
  auto targets = MUST(call_and_wait(*browser->cdp(), "Target.getTargets", from_raw(nlohmann::ordered_json::object())));
  int pages = 0;
  // Adds one for each target of type "page"; workers and other targets are left out of the count.
  for (const auto& info : raw(targets)["targetInfos"]) pages += info.value("type", "") == "page";
  EXPECT_EQ(pages, 1) << targets.dump();
  EXPECT_EQ(evaluate(*browser, "window.innerWidth"), Json(1280.0));
  EXPECT_EQ(evaluate(*browser, "window.innerHeight"), Json(800.0));
  // Element 8 is the --user-agent argument and its prefix "--user-agent=" is 13 characters long,
  // so the page must report exactly the rest.
  EXPECT_EQ(evaluate(*browser, "navigator.userAgent"), Json(expected[8].substr(13)));

  // The browser's single-instance socket lies in a folder of its own in the temporary folder.
  const auto socket = fs::read_symlink(profile / "SingletonSocket");
  // The link names <temporary>/<folder>/SingletonSocket: the first parent is the socket's folder,
  // the second the temporary folder.
  EXPECT_EQ(socket.parent_path().parent_path(), temporary);
  EXPECT_TRUE(fs::is_directory(socket.parent_path()));

  // Closing ends every process of the browser's group, reaps the browser once and removes the
  // socket's folder, which the browser removes only when it ends by itself.
  const pid_t group = browser->pid();
  // Stops the test on zero or a negative number, for which kill() below would ask about a whole
  // group or about every process instead of the browser.
  ASSERT_GT(group, 0);
  EXPECT_GT(group_members(group).size(), 1u);
  browser->close();
  EXPECT_EQ(browser->pid(), -1);
  // The browser's child processes may take a moment longer to disappear than the browser itself,
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return group_members(group).empty(); })) << group_members(group).size();
  EXPECT_EQ(::kill(group, 0), -1);  // reaped: no such process
  EXPECT_TRUE(fs::is_empty(temporary));
  // Closing twice is allowed, and a command sent after closing gives an error instead of waiting
  // for a reply.
  browser->close();
  EXPECT_FALSE(browser->page("Runtime.evaluate", from_raw({{"expression", "1"}})));
  // Kept in a variable because the object is gone when the check runs: the guard's port must leave
  // the protected list along with the browser.
  const auto guard_port = browser->proxy_port();
  browser.reset();
  EXPECT_FALSE(port_protected(guard_port));
  fs::remove_all(profile);
}

TEST(Launch, FakeBrowserWithoutPageGetsExactlyOneMadeInOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const auto fake = (testing_support::source_dir() / "src/orbrand-browser/tests/fake_chrome.py").string();
  // The mode word comes before the browser's own arguments, so the fake reads it first.
  const auto program = script(home.path(), "fake", "exec /usr/bin/python3 '" + fake + "' no-targets \"$@\"\n");
  const auto profile = home.path() / "profile";
  auto browser = MUST(Browser::launch(program.string(), profile, {"example.org"}));
  EXPECT_EQ(browser->session(), "session-of-made-about:blank");
  // The whole recorded list is compared, so a second Target.createTarget, a missing step or a
  // changed order would each fail.
  const std::vector<std::string> methods = {"Target.getTargets",  "Target.createTarget",
                                            "Target.attachToTarget", "Page.enable",
                                            "Emulation.setDeviceMetricsOverride",
                                            "Page.addScriptToEvaluateOnNewDocument", "Fetch.enable",
                                            "Network.enable"};
  EXPECT_EQ(lines(read_file(profile / "methods.txt")), methods);
  EXPECT_EQ(browser->domains(), std::vector<std::string>{"example.org"});
  // A new list replaces the old one; example.org is no longer in it.
  browser->set_domains({"a.test", "b.test"});
  EXPECT_EQ(browser->domains(), (std::vector<std::string>{"a.test", "b.test"}));
  const auto mode = fs::status(profile).permissions();
  // The mask can be read just by setting it, so it is set to zero and put back at once. With a
  // mask of 022 the profile folder is expected to have mode 0755.
  const auto mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(mode), 0777u & ~mask);
}

// A browser may send events before its reply to the command that enables them; the fake sends
// two paused requests before it answers Fetch.enable and a request of the page before it answers
// Network.enable. Neither may be lost: the listed page goes on, the file: address fails, and the
// guard's later refusal of the page's host is reported while another unlisted host is not.
TEST(Launch, EventsSentBeforeTheEnablingReplyAreNotLost) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/curl");
  testing_support::TempHome home;
  const auto fake = (testing_support::source_dir() / "src/orbrand-browser/tests/fake_chrome.py").string();
  const auto program = script(home.path(), "fake", "exec /usr/bin/python3 '" + fake + "' eager \"$@\"\n");
  const auto profile = home.path() / "profile";
  // Declared before the browser so that they outlive it, since locals are destroyed in reverse
  // order and the callback uses both. The callback may run on another thread, so changes is
  // touched under the lock, and reported() hands out a copy.
  std::mutex changes_mutex;
  std::vector<std::string> changes;
  auto browser = MUST(Browser::launch(program.string(), profile, {"example.org"}, [&](const std::string& host) {
    std::lock_guard lock(changes_mutex);
    changes.push_back(host);
  }));
  const auto reported = [&] {
    std::lock_guard lock(changes_mutex);
    return changes;
  };

  const std::vector<std::string> set_up = {"Target.getTargets",  "Target.createTarget",
                                           "Target.attachToTarget", "Page.enable",
                                           "Emulation.setDeviceMetricsOverride",
                                           "Page.addScriptToEvaluateOnNewDocument", "Fetch.enable"};
  std::vector<std::string> methods;
  // Waits for ten lines: the seven set-up commands, two answers to paused requests and
  // Network.enable. The answers may be written after launch() has returned, so one read would not
  // do.
  EXPECT_TRUE(eventually([&] {
    methods = lines(read_file(profile / "methods.txt"));
    return methods.size() >= set_up.size() + 3;
  }));
  // Without this stop, a short list would send the iterators below past its end.
  ASSERT_GE(methods.size(), set_up.size());
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + static_cast<long>(set_up.size())), set_up);
  // After Fetch.enable, in any order: the answers to both paused requests and Network.enable.
  std::vector<std::string> after(methods.begin() + static_cast<long>(set_up.size()), methods.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"Fetch.continueRequest listed", "Fetch.failRequest file",
                                             "Network.enable"}));

  const std::string proxy = "http://127.0.0.1:" + std::to_string(browser->proxy_port());
  for (const std::string host : {"asked.test", "other.test"}) {
    // The empty --noproxy value keeps a no_proxy setting in the environment from sending curl
    // around the guard.
    const auto refused =
        testing_support::run({"/usr/bin/curl", "-s", "--noproxy", "", "-x", proxy, "http://" + host + "/x.png"});
    EXPECT_EQ(refused.out, "Not one of the bot's sites.\n") << host;
  }
  // First wait for the report that must come, then give an unwanted second one time to arrive, so
  // that the exact comparison means something.
  EXPECT_TRUE(eventually([&] { return !reported().empty(); }));
  std::this_thread::sleep_for(1500ms);  // past the time a refusal waits for the page's request
  EXPECT_EQ(reported(), std::vector<std::string>{"asked.test"});
}

// What the profile's SingletonSocket link names when the browser is closed: the folder goes only
// when it lies directly in the temporary folder, and then only with the browser's two entries.
TEST(Launch, ClosingRemovesOnlyTheSocketFolderInTheTemporaryFolder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const auto fake = (testing_support::source_dir() / "src/orbrand-browser/tests/fake_chrome.py").string();
  const auto program = script(home.path(), "fake", "exec /usr/bin/python3 '" + fake + "' no-targets \"$@\"\n");
  const auto temporary = home.path() / "tmp";
  const auto elsewhere = home.path() / "elsewhere";
  testing_support::ScopedEnv tmpdir("TMPDIR", temporary.c_str());
  struct Row {
    std::string_view name;
    fs::path folder;           // where the socket's folder is made, with the browser's two entries
    std::string_view link;     // the last part the link names in it
    std::string_view another;  // a further entry made in the folder, if any
    // False means that the folder itself stays, not that its content does: the row with notes.txt
    // still loses the browser's two entries.
    bool folder_goes;
  };
  // Each later row departs from the first in one point. In the last one the link's folder lies in
  // tmp/sub, so its parent is not the temporary folder itself, though that is further up the path.
  const Row rows[] = {
      {"the browser's own", temporary / "org.chromium.Chromium.a1", "SingletonSocket", "", true},
      {"holding something else", temporary / "org.chromium.Chromium.b2", "SingletonSocket", "notes.txt", false},
      {"outside the temporary folder", elsewhere / "org.chromium.Chromium.c3", "SingletonSocket", "", false},
      {"not naming a socket", temporary / "org.chromium.Chromium.d4", "SingletonCookie", "", false},
      {"deeper in the temporary folder", temporary / "sub" / "org.chromium.Chromium.e5", "SingletonSocket", "",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(row.folder);
    for (const char* entry : {"SingletonSocket", "SingletonCookie"}) std::ofstream(row.folder / entry) << "x";
    if (!row.another.empty()) std::ofstream(row.folder / row.another) << "mine";
    // Each row has a profile of its own, named after its socket folder, so a link left by an
    // earlier row can't be in the way.
    const auto profile = home.path() / "profiles" / row.folder.filename();
    auto browser = MUST(Browser::launch(program.string(), profile, {"example.org"}));
    // The link can be made once the profile folder exists, so after the launch, and must be there
    // before close(), which follows it.
    fs::create_symlink(row.folder / row.link, profile / "SingletonSocket");
    browser->close();
    EXPECT_EQ(fs::exists(row.folder), !row.folder_goes);
    if (!row.folder_goes) {
      // Of the folders that stay, the one with a further entry has lost the browser's two files;
      // the others, whose link did not qualify, must be untouched.
      const bool emptied = !row.another.empty();
      EXPECT_EQ(fs::exists(row.folder / "SingletonSocket"), !emptied);
      EXPECT_EQ(fs::exists(row.folder / "SingletonCookie"), !emptied);
    }
    if (!row.another.empty()) EXPECT_EQ(read_file(row.folder / row.another), "mine");
  }
  // Without the link there is nothing to remove.
  auto browser = MUST(Browser::launch(program.string(), home.path() / "profiles" / "none", {"example.org"}));
  browser->close();
  EXPECT_TRUE(fs::exists(temporary / "org.chromium.Chromium.b2" / "notes.txt"));
}

TEST(Launch, FailedStartsStopEverything) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const auto fake = (testing_support::source_dir() / "src/orbrand-browser/tests/fake_chrome.py").string();
  // Comparing with the list from before, not with an empty one, keeps the test independent of
  // ports protected elsewhere in the process. After each failed start the guard's port must be
  // gone again.
  const auto before = protected_ports();

  const auto missing = (home.path() / "no-such-browser").string();
  auto started = Browser::launch(missing, home.path() / "p1", {});
  ASSERT_FALSE(started);
  // The beginning of the message is enough, because what follows the colon is the reason for the
  // failure and may differ between systems.
  EXPECT_TRUE(started.error().to_string().starts_with("starting " + missing + ": ")) << started.error().to_string();
  EXPECT_EQ(protected_ports(), before);

  const auto exits = script(home.path(), "exits", "exec /usr/bin/python3 '" + fake + "' exit \"$@\"\n");
  const auto began = std::chrono::steady_clock::now();
  started = Browser::launch(exits.string(), home.path() / "p2", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "the browser did not start");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);  // the pipe's end, not the whole wait
  EXPECT_EQ(protected_ports(), before);

  const auto silent = script(home.path(), "silent", "exec /usr/bin/python3 '" + fake + "' silent \"$@\"\n");
  LaunchOptions quick;
  quick.attempts = 100;  // the stand-in must have read the first command, even on a loaded machine
  quick.pause = 50ms;
  const auto profile = home.path() / "p3";
  started = Browser::launch(silent.string(), profile, {}, {}, quick);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "the browser did not start");
  // The silent fake read one command and never answered, so the set-up must not have gone on to a
  // second.
  EXPECT_EQ(read_file(profile / "methods.txt"), "Target.getTargets\n");
  // The profile's path is part of the browser's arguments and belongs to this start alone, so a
  // match would mean that the fake was left running.
  EXPECT_FALSE(running_with(profile.string()));
  EXPECT_EQ(protected_ports(), before);
}

// A real page behind the guard: fixture pages load, other schemes and unlisted pages fail inside the
// browser, refusals the page caused are reported once, and the site list and protected ports
// hold from the next request on.
TEST(Launch, GuardSeenFromARealPage) {
  REQUIRE_PROGRAM(chromium_binary);
  REQUIRE_PROGRAM("/usr/bin/curl");
  testing_support::LogCapture log("orbrand_browser", 256);
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();
  testing_support::TempHome home;
  const auto wrapper = (testing_support::source_dir() / "tests/peers/chromium").string();
  std::mutex changes_mutex;
  std::vector<std::string> changes;
  auto browser = MUST(Browser::launch(wrapper, home.path() / "profile", {"127.0.0.1"}, [&](const std::string& host) {
    std::lock_guard lock(changes_mutex);
    changes.push_back(host);
  }));
  const auto reported = [&] {
    std::lock_guard lock(changes_mutex);
    return changes;
  };
  // While the page is loading the expression gives false, which equals no title, so a title counts
  // only once its document is complete.
  const auto title_is = [&](const std::string& title) {
    return eventually([&] { return evaluate(*browser, "document.readyState === 'complete' && document.title") == Json(title); });
  };

  const auto fixture = pages.url() + "/";
  EXPECT_FALSE(raw(navigate(*browser, fixture)).contains("errorText"));
  EXPECT_TRUE(title_is("fixture"));

  for (const std::string address : {"file:///etc/hostname"}) {
    const auto reply = navigate(*browser, address);
    // The command itself succeeds; the refusal shows in errorText as Chromium's name for a request
    // blocked by the client.
    EXPECT_EQ(raw(reply).value("errorText", ""), "net::ERR_BLOCKED_BY_CLIENT") << reply.dump();
    EXPECT_TRUE(log.logged("browser: refused " + address)) << address;
  }
  // Chromium commits data: documents without pausing them, so they are stopped at their start:
  // nothing of them is parsed and none of their scripts runs, at the top or in a frame.
  const std::string data_page = "data:text/html,<title>data</title><script>document.title='ran'</script><p>x</p>";
  navigate(*browser, data_page);
  EXPECT_TRUE(eventually([&] { return log.logged("browser: refused " + data_page); }));
  // Two things must hold together: the data: address has become the page's location, and loading
  // has come to an end. Checking sooner could still see the fixture.
  EXPECT_TRUE(eventually([&] {
    return evaluate(*browser, "location.protocol === 'data:' && document.readyState") == Json("complete");
  }));
  // The title is neither 'data', which parsing would set, nor 'ran', which the script would set,
  // and there is not even a root element.
  EXPECT_EQ(evaluate(*browser, "JSON.stringify([location.protocol, document.title, document.documentElement === null])"),
            Json(R"(["data:","",true])"));
  // Back to the fixture, because the next check needs a document with a body to add the frame to.
  navigate(*browser, fixture);
  EXPECT_TRUE(title_is("fixture"));
  // The promise settles with 'ran' if the frame's script sends its message within 1.5 seconds.
  // Otherwise it gives the frame's contentDocument, which is null for a data: frame, as its origin
  // differs from the page's. So "null" shows both that the frame moved to the data: address and
  // that its script stayed silent.
  EXPECT_EQ(evaluate(*browser, R"(new Promise(done => {
      addEventListener('message', () => done('ran'));
      const frame = document.createElement('iframe');
      frame.src = "data:text/html,<script>parent.postMessage(1, '*')</script><p>inside</p>";
      document.body.append(frame);
      setTimeout(() => done(String(frame.contentDocument)), 1500);
    }))"),
            Json("null"));
  // The address has 5016 characters, but the log keeps the first 120 and an ellipsis: the 16 of
  // "data:text/plain," and 104 times y.
  const auto long_data = "data:text/plain," + std::string(5000, 'y');
  navigate(*browser, long_data);
  EXPECT_TRUE(eventually([&] { return log.logged("browser: refused " + long_data.substr(0, 120) + "…"); }));

  // The host asked for by another client through the guard is refused but never reported.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(browser->proxy_port());
  // This has to come before the page asks for the same host below: afterwards the list would no
  // longer be empty and could not show that curl's request went unreported.
  const auto other = testing_support::run(
      {"/usr/bin/curl", "-s", "--noproxy", "", "-x", proxy, "http://unlisted.invalid/x.png"});
  EXPECT_EQ(other.out, "Not one of the bot's sites.\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(reported().empty());

  navigate(*browser, pages.url() + "/refused");
  EXPECT_TRUE(title_is("refused"));
  EXPECT_TRUE(eventually([&] { return !reported().empty(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"unlisted.invalid"});

  // A port put on the protected list cannot be reached from the page.
  EXPECT_TRUE(title_is("refused"));
  {
    protect_port(pages.port());
    OwnPort own(pages.port());
    // The page fetches from its own origin, so the browser lets the script read the status and the
    // text of the refusal.
    EXPECT_EQ(evaluate(*browser, "fetch(location.origin + '/').then(async r => r.status + ' ' + await r.text())"),
              Json("403 127.0.0.1 is Orbrand's own.\n"));
  }

  // A new site list holds for the next navigation and the next connection.
  browser->set_domains({"example.org"});
  // The same address is tried in two ways: the navigation is stopped inside the browser, and
  // curl's request, which never passes through the page, is refused by the guard itself.
  EXPECT_EQ(raw(navigate(*browser, fixture)).value("errorText", ""), "net::ERR_BLOCKED_BY_CLIENT");
  const auto via_guard = testing_support::run({"/usr/bin/curl", "-s", "--noproxy", "", "-x", proxy, fixture});
  EXPECT_EQ(via_guard.out, "Not one of the bot's sites.\n");
  browser->set_domains({"127.0.0.1"});
  EXPECT_FALSE(raw(navigate(*browser, fixture)).contains("errorText"));
  EXPECT_TRUE(title_is("fixture"));
  // The browser goes first, so that it no longer writes to the profile while the folder is being
  // removed.
  browser.reset();
  fs::remove_all(home.path() / "profile");
}

}  // namespace
