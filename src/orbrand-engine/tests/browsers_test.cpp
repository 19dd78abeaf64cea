// The bots' browsers with Debian's Chromium behind the guard: start and reuse, launch gates,
// idle closing on an injected clock, announcements, the apps' commands and the steps recorded
// while the user drives a fixture page.

#include "orbrand_engine/browsers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_engine::Browsers;
using orbrand_engine::BrowsersOptions;
namespace cmd = orbrand_ipc::browser_command;
namespace fs = std::filesystem;

// Only the gate: a test with REQUIRE_PROGRAM(chromium) needs this binary to be installed. What is
// launched comes from ORBRAND_CHROME, which BrowserWorld points at the wrapper in tests/peers.
const char* const chromium = "/usr/lib/chromium/chromium";

// Whitespace of any kind, the no-break space included, collapses to one space and is trimmed at
// both ends. The limit is 80 characters, not bytes: "ø" and 79 "a" are 81 bytes and still fit, and
// only the 81st character, "æ", is replaced by the ellipsis. Exactly 80 characters get no
// ellipsis.
TEST(BrowserLabels, ShortLabelsAndPlainAddresses) {
  const std::string hundred(100, 'w');
  const struct {
    std::string text;
    std::string label;
  } labels[] = {
      {"  Log   in  ", "Log in"},
      {"\n\tSend\r\n now \n", "Send now"},
      {"Log\u00a0\u00a0in", "Log in"},
      {"", ""},
      {" \n ", ""},
      {hundred, std::string(80, 'w') + "…"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {"ø" + std::string(79, 'a') + "æ", "ø" + std::string(79, 'a') + "…"},
  };
  for (const auto& row : labels) EXPECT_EQ(orbrand_engine::short_label(row.text), row.label) << row.text;

  // The cut is at whichever of "?" and "#" comes first, so "#top?x" goes as a whole, and an
  // address that is nothing but a query becomes empty.
  const struct {
    const char* address;
    const char* plain;
  } addresses[] = {
      {"https://x.test/login?next=/a#top", "https://x.test/login"},
      {"https://x.test/login#top?x", "https://x.test/login"},
      {"https://x.test/a/b", "https://x.test/a/b"},
      {"", ""},
      {"?q", ""},
  };
  for (const auto& row : addresses) EXPECT_EQ(orbrand_engine::plain_address(row.address), row.plain) << row.address;
}

// The value is all digits with at most one leading plus; anything else, surrounding spaces
// included, gives the default of 600. Zero is a valid value here. The largest 64-bit number is
// still read, while one more overflows and falls back to 600 instead of wrapping or clamping.
TEST(BrowserLabels, IdleSecondsFromTheEnvironment) {
  const struct {
    const char* value;
    std::uint64_t seconds;
  } rows[] = {
      {"120", 120},   {"+90", 90},  {"0", 0},        {"abc", 600},  {"-5", 600},
      {"", 600},      {"+", 600},   {"++5", 600},    {" 5", 600},   {"5 ", 600},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 600},
      {"99999999999999999999999", 600},  {nullptr, 600},
  };
  // The message needs the fallback word because the last row's value is a null pointer, which must
  // not be streamed as a C string.
  for (const auto& row : rows)
    EXPECT_EQ(orbrand_engine::idle_seconds_from(row.value), row.seconds) << (row.value ? row.value : "unset");
}

// The time a starting browser is given, as answers at the launch's pause (100 ms, 100 answers).
TEST(BrowserLabels, StartSecondsFromTheEnvironment) {
  // Seconds are divided by the pause: 120 s at 100 ms is 1200 answers. Unlike the idle time, "0"
  // counts as unusable here and keeps the default of 100. Large values are capped at one day,
  // 86400 s or 864,000 answers, which also keeps the result within an int.
  const orbrand_browser::LaunchOptions launch;
  const struct {
    const char* value;
    int attempts;
  } rows[] = {
      {"120", 1200}, {"+1", 10},   {"0", 100},     {"abc", 100},          {"-5", 100},
      {"", 100},     {nullptr, 100}, {"86400", 864'000}, {"18446744073709551615", 864'000},
  };
  for (const auto& row : rows)
    EXPECT_EQ(orbrand_engine::start_attempts_from(row.value, launch), row.attempts) << (row.value ? row.value : "unset");
  // One second holds no whole pause of three seconds, so the division alone would give 0 and the
  // browser would never be asked.
  orbrand_browser::LaunchOptions slow_pause;
  slow_pause.pause = std::chrono::seconds(3);
  EXPECT_EQ(orbrand_engine::start_attempts_from("1", slow_pause), 1) << "never below one answer";
}

// The steps themselves, fed as a browser would report them: the rules of what is written.
TEST(BrowserRecording, StepsFromClicksKeysAndPages) {
  using orbrand_engine::FocusedField;
  using orbrand_engine::Recording;
  // The second member marks a field as secret; with it set, the step names the field but not what
  // was typed.
  const FocusedField email{"Email", false};
  const FocusedField password{"Password", true};
  // The start address is already cut to its plain form, so a token in a query does not end up in
  // the steps.
  auto r = Recording::starting_at("https://x.test/login?next=1#f");
  // The "a" is taken back by the first Backspace, and the second finds nothing left to remove and
  // is harmless. "ø" and "B" then remain, the latter with modifier 8, which does not stop text
  // from counting. The result is one step, «øB».
  r.typed("a", "a", 0, email);
  r.typed("Backspace", std::nullopt, 0, email);
  r.typed("Backspace", std::nullopt, 0, email);
  r.typed("ø", "ø", 0, email);
  r.typed("b", "B", 8, email);
  r.typed("v", "v", 2, email);        // Control
  r.typed("c", "c", 4, email);        // Meta
  // A key without text that only moves the caret leaves no step and does not split the typing
  // around it.
  r.typed("ArrowLeft", std::nullopt, 0, email);
  r.typed("x", "x", 0, std::nullopt);  // no field has the focus
  r.typed("s", "s3cret", 0, password);
  // A new plain address gives a "Came to" step. The later call differs only in its fragment, so
  // its plain form equals the last one and nothing is added.
  r.seen("https://x.test/next?a");
  // Enter is written as a step of its own even when no field has the focus, unlike the "x" above,
  // which is dropped.
  r.typed("Enter", std::nullopt, 0, std::nullopt);
  r.seen("https://x.test/next#b");
  // Coordinates that are not numbers are written as null, and very large ones as plain digits
  // without an exponent. Without a description of what was hit, the step has the position alone.
  r.clicked(std::nan(""), 1e20, std::nullopt);
  EXPECT_EQ(r.steps, (std::vector<std::string>{
                         "Started at https://x.test/login",
                         "Typed «øB» into «Email»",
                         "Typed into «Password»: a secret, which the user types themselves",
                         "Came to https://x.test/next",
                         "Pressed Enter",
                         "Clicked at (null, 100000000000000000000)",
                     }));
  // Looks through every step, not just the one for the password field, since a secret could also
  // leak into a neighbouring one.
  for (const auto& step : r.steps) EXPECT_EQ(step.find("s3cret"), std::string::npos) << step;
  EXPECT_EQ(r.last, "https://x.test/next");
}

// ---------------------------------------------------------------------------------------------
// With Chromium

// Stands still until the test moves it.
struct Clock {
  // Shared and atomic, because the function handed to Browsers keeps reading it, possibly from the
  // closer's loop, while the test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> function() const {
    // Captures copies: the pointer still leads to the same offset, so a later advance() is seen,
    // and the function does not depend on this Clock staying alive.
    return [offset = offset, start = start] { return start + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds by) { *offset += by.count(); }
};

// A file that cannot be opened gives an empty string, so a test that expects content fails on its
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A browser program that writes one line per start, waits a little so that starts can overlap,
// then becomes the packaged Chromium through the project's wrapper.
fs::path launch_log_wrapper(const fs::path& folder) {
  // Each start appends its --user-data-dir argument to starts.txt, which tells both how many
  // starts there were and for which bot. The exec at the end replaces the shell, so the process id
  // that the launcher knows is passed on to the wrapper and no shell stays in between.
  const auto path = folder / "counting-chrome";
  // The stream is a temporary and closes at the end of this statement. That matters, as Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n"
                      << "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) echo \"$a\" >> '"
                      << (folder / "starts.txt").string() << "';; esac; done\n"
                      << "sleep 0.5\n"
                      << "exec '" << (testing_support::source_dir() / "tests/peers/chromium").string() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Chromium given two minutes to answer first and a page a minute to load: a busy machine starts it
// slowly, and no row here times either limit.
BrowsersOptions ample() {
  BrowsersOptions options;
  // At the default pause of 100 ms these are 120 s. The page limit is not set here but in make(),
  // so it also holds for tests that bring their own options.
  options.launch.attempts = 1200;
  return options;
}

// Members are built in the order they are declared: the environment first, then the world, and the
// receiver last because it subscribes to the world's channel. A test may put its own
// ORBRAND_CHROME on top for a narrower scope.
struct BrowserWorld {
  BrowserWorld() : chrome("ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str()) {}

  // `tick` 1 h: the tests run the closer's pass themselves.
  std::shared_ptr<Browsers> make(BrowsersOptions options = ample(), std::chrono::milliseconds tick = 1h) {
    // The clock, the tick and the load limit are overwritten whatever the caller passed; of the
    // options used here, only the launch attempts and the browser paths are the caller's.
    options.now = clock.function();
    options.tick = tick;
    options.launch.load_limit = 60s;
    return MUST(Browsers::make(world.shared, world.home.path(), std::move(options)));
  }
  // Draining empties the queue, so a call whose result is ignored serves to forget everything
  // announced so far.
  std::vector<orbrand_ipc::Event> events() { return shared_test::drain(receiver); }
  // Takes every waiting event and keeps only this bot's browser states, in order. Events of other
  // bots and other kinds are lost with the same call, so asking for two bots in a row cannot work.
  std::vector<orbrand_ipc::BrowserState> announced(const std::string& bot) {
    std::vector<orbrand_ipc::BrowserState> out;
    for (auto& event : events())
      if (auto* browser = std::get_if<orbrand_ipc::Event::Browser>(&event); browser && browser->bot == bot)
        out.push_back(browser->state);
    return out;
  }
  // Changes the store only. A running browser learns of it through the next get() or through
  // sites_changed().
  void set_sites(const std::string& bot, std::vector<std::string> sites) {
    (void)MUST(world.store->lock()->update_bot(bot, {.browser_domains = std::move(sites)}));
  }

  testing_support::ScopedEnv chrome;
  testing_support::ScopedEnv fonts{"FONTCONFIG_PATH", "/etc/fonts"};
  shared_test::World world;
  Clock clock;
  base::Broadcast<orbrand_engine::EventLine>::Receiver receiver = world.shared->channels().events.subscribe();
};

// Signal 0 delivers nothing and just asks whether the process exists. A child that has exited but
// was not waited for still exists, so true also means it was reaped.
bool gone(pid_t pid) { return pid < 0 || ::kill(pid, 0) != 0; }

// Follows one bot through the life of its browser; the steps build on each other, and each check
// of announcements relies on the earlier ones having been drained.
TEST(Browsers, StartReuseAndRefusals) {
  REQUIRE_PROGRAM(chromium);
  BrowserWorld w;
  const auto bot = w.world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  const auto bare = w.world.bot("Bare");
  auto browsers = w.make();

  // A bot with no sites and a bot that does not exist are refused with the same words, before any
  // browser is looked for.
  for (const auto& who : {bare, std::string("no-such-bot")})
    EXPECT_EQ(browsers->get(who).error().to_string(), "the bot has no sites it may use") << who;

  {
    // The variable has to be unset as well as the paths replaced, or BrowserWorld's wrapper would
    // be found.
    BrowsersOptions nowhere;
    nowhere.chrome_paths = {"/no/such/browser"};
    testing_support::ScopedEnv unset("ORBRAND_CHROME", nullptr);
    auto none = w.make(std::move(nowhere));
    EXPECT_EQ(none->get(bot).error().to_string(), "found no Chrome or Chromium on this computer");
  }
  {
    // The program exits at once and never answers. Twenty attempts at 100 ms keep the wait to
    // about two seconds instead of the two minutes of ample().
    const auto failing = w.world.home.path() / "failing-chrome";
    std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
    fs::permissions(failing, fs::perms::owner_all);
    testing_support::ScopedEnv bad("ORBRAND_CHROME", failing.c_str());
    BrowsersOptions quick;
    quick.launch.attempts = 20;
    auto broken = w.make(std::move(quick));
    EXPECT_EQ(broken->get(bot).error().to_string(), "the browser did not start");
    // A failed launch leaves no entry behind, so the bot can be tried again later.
    EXPECT_EQ(broken->running(bot), nullptr);
  }
  // Forgets what the refused launches may have announced, so that the count below starts at
  // nothing.
  w.events();

  // The second get() hands out the same browser and brings its domains up to date from the store.
  // Neither the launch nor the reuse is announced by get() itself.
  const auto first = MUST(browsers->get(bot));
  w.set_sites(bot, {"127.0.0.1", "example.org"});
  const auto second = MUST(browsers->get(bot));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->domains(), (std::vector<std::string>{"127.0.0.1", "example.org"}));
  EXPECT_TRUE(w.announced(bot).empty());

  // A refused host the page asked for is announced once.
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();
  const auto refusing = MUST(browsers->command(bot, cmd::Open{pages.url() + "/refused"}));
  EXPECT_EQ(refusing.title, "refused");
  std::vector<orbrand_ipc::BrowserState> seen;
  // The refusal arrives some time after the page has loaded, so it is polled for, up to 1200 × 50
  // ms or one minute. The states are gathered across rounds because each announced() empties the
  // queue.
  for (int i = 0; i < 1200 && seen.size() < 2; ++i) {
    for (auto& state : w.announced(bot)) seen.push_back(state);
    if (seen.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(seen.size(), 2u) << "the command's own and the refusal's";
  EXPECT_EQ(seen[1].refused, std::vector<std::string>{"unlisted.invalid"});
  (void)MUST(browsers->command(bot, cmd::Open{pages.url() + "/refused"}));
  // The host is already in the refused set, so the second visit adds nothing to announce. The wait
  // gives a wrongly repeated event time to arrive before the count.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(w.announced(bot).size(), 1u) << "only the command's own";

  // A site change reaches the running browser and the apps once; the set keeps the host.
  browsers->sites_changed(bot, {"127.0.0.1", "unlisted.invalid"});
  // The new list takes effect from the call's argument; the store still holds the old one at this
  // point.
  EXPECT_EQ(first->domains(), (std::vector<std::string>{"127.0.0.1", "unlisted.invalid"}));
  std::vector<orbrand_ipc::BrowserState> changed;
  for (int i = 0; i < 1200 && changed.empty(); ++i) {
    changed = w.announced(bot);
    if (changed.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(changed.size(), 1u);
  // The refused hosts are filtered against the stored sites when the state is read. Allowing the
  // host hides it, and taking it away again shows it without a new request, because the set was
  // never changed.
  w.set_sites(bot, {"127.0.0.1", "unlisted.invalid"});
  EXPECT_TRUE(browsers->state(bot).refused.empty());
  w.set_sites(bot, {"127.0.0.1"});
  EXPECT_EQ(browsers->state(bot).refused, std::vector<std::string>{"unlisted.invalid"});
  // This bot has no browser open, so there is nothing to update and nothing to tell the apps.
  browsers->sites_changed(bare, {"x.test"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(w.announced(bare).empty());

  // Without sites the open browser is not handed out, yet stays open.
  w.set_sites(bot, {});
  // get() checks the sites each time, also for a browser that is already open, while running()
  // only reports what is open.
  EXPECT_EQ(browsers->get(bot).error().to_string(), "the bot has no sites it may use");
  EXPECT_EQ(browsers->running(bot), first);

  // Deleting closes without an event; shutdown closes every browser.
  const auto pid = first->pid();
  // The test still holds the browser through `first`, so closing has to end the process itself and
  // cannot wait for the last pointer to go.
  browsers->close(bot);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(browsers->running(bot), nullptr);
  // The sites were emptied above, and without them the next get() would be refused.
  w.set_sites(bot, {"127.0.0.1"});
  const auto again = MUST(browsers->get(bot));
  const auto other = w.world.bot("Bo", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  const auto second_bot = MUST(browsers->get(other));
  const pid_t pids[] = {again->pid(), second_bot->pid()};
  browsers->close_all();
  for (const auto p : pids) EXPECT_TRUE(gone(p));
  std::this_thread::sleep_for(300ms);
  // Covers everything since the last drain: the close, the new launch and close_all() have all
  // stayed silent for this bot.
  EXPECT_TRUE(w.announced(bot).empty());
}

// Eight uses of one bot and one of another run at the same time. The wrapper's half second keeps
// the first launch unfinished while the others arrive, so they must join it instead of starting
// their own.
TEST(Browsers, ConcurrentFirstUsesLaunchOncePerBot) {
  REQUIRE_PROGRAM(chromium);
  BrowserWorld w;
  const auto wrapper = launch_log_wrapper(w.world.home.path());
  testing_support::ScopedEnv chrome("ORBRAND_CHROME", wrapper.c_str());
  const auto ada = w.world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  const auto bo = w.world.bot("Bo", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  auto browsers = w.make();
  std::vector<std::future<base::Result<std::shared_ptr<orbrand_browser::Browser>>>> uses;
  // The async policy forces a thread for each use; the default could defer them to get() and run
  // them one after another.
  for (int i = 0; i < 8; ++i) uses.push_back(std::async(std::launch::async, [&] { return browsers->get(ada); }));
  auto bo_use = std::async(std::launch::async, [&] { return browsers->get(bo); });
  std::set<orbrand_browser::Browser*> distinct;
  // Addresses are enough to tell the browsers apart, since Browsers keeps each of them open
  // meanwhile.
  for (auto& use : uses) distinct.insert(MUST(use.get()).get());
  const auto bo_browser = MUST(bo_use.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), bo_browser.get());
  const auto starts = read_file(w.world.home.path() / "starts.txt");
  const auto profile_of = [&](const std::string& bot) {
    return "--user-data-dir=" + (w.world.home.path() / "browsers" / bot).string() + "\n";
  };
  // The total length of both lines, together with finding each of them, proves exactly one start
  // per bot without fixing which came first.
  EXPECT_EQ(starts.size(), profile_of(ada).size() + profile_of(bo).size()) << starts;
  EXPECT_NE(starts.find(profile_of(ada)), std::string::npos) << starts;
  EXPECT_NE(starts.find(profile_of(bo)), std::string::npos) << starts;
}

// The injected clock moves only when the test moves it, so the limit can be checked to the
// nanosecond however long the machine takes.
TEST(Browsers, IdleClosingSparesWatchedAndControlledBrowsers) {
  REQUIRE_PROGRAM(chromium);
  BrowserWorld w;
  testing_support::ScopedEnv idle("ORBRAND_BROWSER_IDLE_SECONDS", "120");
  const auto bot = w.world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  auto browsers = w.make();
  EXPECT_EQ(browsers->idle_seconds(), 120u);
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();

  (void)MUST(browsers->command(bot, cmd::Open{pages.url() + "/refused"}));
  // The refusal must be known before closing, because the closing state is checked for it below.
  for (int i = 0; i < 1200 && browsers->state(bot).refused.empty(); ++i) std::this_thread::sleep_for(50ms);
  // Idle means strictly longer than the limit: at 120 s the browser stays, and one nanosecond more
  // closes it.
  w.clock.advance(120s);
  EXPECT_TRUE(browsers->close_idle().empty()) << "exactly the idle time is not idle";
  w.clock.advance(1ns);
  w.events();
  ASSERT_NE(browsers->running(bot), nullptr);
  // Read while the browser is open, as running() gives null afterwards.
  const auto pid = browsers->running(bot)->pid();
  EXPECT_EQ(browsers->close_idle(), std::vector<std::string>{bot});
  EXPECT_TRUE(gone(pid));
  // An idle close is announced, unlike close() on deletion. The page's address and title are blank
  // in it, but the refused hosts outlive the browser.
  const auto closed = w.announced(bot);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].open);
  EXPECT_EQ(closed[0].url, "");
  EXPECT_EQ(closed[0].title, "");
  EXPECT_EQ(closed[0].refused, std::vector<std::string>{"unlisted.invalid"});

  // Watched and controlled: open past the idle time until both ended.
  (void)MUST(browsers->command(bot, cmd::Watch{true}));
  (void)MUST(browsers->command(bot, cmd::Control{true, false}));
  // Five times the limit, so only being watched or controlled can keep it open.
  w.clock.advance(10min);
  EXPECT_TRUE(browsers->close_idle().empty());
  (void)MUST(browsers->command(bot, cmd::Watch{false}));
  w.clock.advance(10min);
  EXPECT_TRUE(browsers->close_idle().empty()) << "still controlled";
  (void)MUST(browsers->command(bot, cmd::Control{false, false}));
  // Giving back control counts as a use at the current time, so the ten minutes before it no
  // longer matter and a full idle time has to pass again.
  EXPECT_TRUE(browsers->close_idle().empty()) << "the command was a use";
  w.clock.advance(121s);
  EXPECT_EQ(browsers->close_idle(), std::vector<std::string>{bot});
}

// What the user does by hand on the fixture page, as the bot is told it.
// The closer sleeps while no browser is open and wakes when one opens: each browser opened, the
// first or one after an earlier one closed, is closed by the closer's own loop once idle.
TEST(Browsers, TheCloserWakesForEachBrowserOpenedAndClosesItWhenIdle) {
  REQUIRE_PROGRAM(chromium);
  BrowserWorld w;
  testing_support::ScopedEnv idle("ORBRAND_BROWSER_IDLE_SECONDS", "120");
  const auto bot = w.world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  // The closer looks every 20 ms of real time but judges idleness by the injected clock, so
  // nothing closes before the advance.
  auto browsers = w.make(ample(), 20ms);
  // The second round is the one that shows the closer waking again after it had gone back to sleep
  // with no browser open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    (void)MUST(browsers->get(bot));
    // With the clock still, the browser cannot become idle between get() and this line, so
    // running() is not null here.
    const auto pid = browsers->running(bot)->pid();
    // Has to come after get(), which sets the time of last use; moved earlier, the browser would
    // count as just used.
    w.clock.advance(121s);
    for (int i = 0; i < 3000 && browsers->running(bot); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browsers->running(bot), nullptr);
    EXPECT_TRUE(gone(pid));
  }
}

TEST(Browsers, RecordedDemonstrations) {
  REQUIRE_PROGRAM(chromium);
  BrowserWorld w;
  const auto bot = w.world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  auto browsers = w.make();
  testing_support::FakeService pages("pages");
  ASSERT_TRUE(pages.ok()) << pages.error();
  const auto demo = pages.url() + "/demo";
  const auto root = pages.url() + "/";

  // A click is two commands, press and release at the same spot, yet gives a single step in the
  // recording.
  const auto press = [&](double x, double y) {
    (void)MUST(browsers->command(bot, cmd::Mouse{"mousePressed", x, y, "left", 1, 0, 0}));
    (void)MUST(browsers->command(bot, cmd::Mouse{"mouseReleased", x, y, "left", 1, 0, 0}));
  };
  const auto type = [&](const std::string& text) {
    // Goes byte by byte, so the text must be ASCII; a longer character would be sent as broken
    // pieces.
    for (char c : text) (void)MUST(browsers->command(bot, cmd::Key{std::string(1, c), std::string(1, c), 0}));
  };
  // Sends the key without text, as for Tab and Backspace, so it can never add a character to the
  // typed step.
  const auto key = [&](const std::string& name, std::uint32_t modifiers = 0) {
    (void)MUST(browsers->command(bot, cmd::Key{name, std::nullopt, modifiers}));
  };
  // Sets the focus by script instead of by a click, which would add a step of its own to the
  // expected list.
  const auto focus = [&](const std::string& id) {
    (void)MUST(MUST(browsers->get(bot))->eval("document.getElementById('" + id + "').focus()"));
  };
  // Following a link ends some time after the mouse release, so the address is polled for up to a
  // minute.
  const auto at_root = [&] {
    for (int i = 0; i < 1200; ++i) {
      if (browsers->state(bot).url == root) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  const struct {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> steps;
  } rows[] = {
      {"nothing done", [] {}, {}},
      {"a link, then a page change before the next step",
       [&] {
         press(110, 30);
         // Without this wait the second click could hit the old page, where that spot reports
         // nothing. A failed assertion leaves only this function; the row's other checks still
         // run.
         ASSERT_TRUE(at_root());
         press(640, 400);
       },
       {"Clicked «Log in» (a link)", "Came to " + root, "Clicked «fixture page»"}},
      {"an image without alt", [&] { press(412.4, 96.2); }, {"Clicked a img at (412, 96)"}},
      {"where the page reports nothing", [&] { press(640, 400); }, {"Clicked at (640, 400)"}},
      {"typing, then Tab",
       [&] {
         // The three characters merge into one step, which is complete when Tab arrives. Tab is
         // written after it as a key of its own.
         focus("email");
         type("abc");
         key("Tab");
       },
       {"Typed «abc» into «Email»", "Pressed Tab"}},
      {"a password",
       [&] {
         focus("pw");
         type("hunter2");
       },
       {"Typed into «Password»: a secret, which the user types themselves"}},
      {"backspace",
       [&] {
         // "ab" becomes "a" by the Backspace, and "c" makes it "ac"; the correction itself leaves
         // no step.
         focus("email");
         type("ab");
         key("Backspace");
         type("c");
       },
       {"Typed «ac» into «Email»"}},
      {"keys with Control or Meta",
       [&] {
         // Both keys carry text, and it is the modifiers 2 and 4 that keep them out, so a shortcut
         // is not mistaken for typing.
         focus("email");
         (void)MUST(browsers->command(bot, cmd::Key{"a", "a", 2}));
         (void)MUST(browsers->command(bot, cmd::Key{"v", "v", 4}));
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)MUST(browsers->command(bot, cmd::Open{demo + "?from=test#top"}));
    // Drops the events of opening the page, so that the search below sees what this row caused.
    w.events();
    // The first flag takes control and the second turns recording on.
    const auto started = MUST(browsers->command(bot, cmd::Control{true, true}));
    EXPECT_TRUE(started.recording);
    EXPECT_TRUE(started.user_in_control);
    row.act();
    const auto ended = MUST(browsers->command(bot, cmd::Control{false, false}));
    EXPECT_FALSE(ended.recording);
    EXPECT_FALSE(ended.user_in_control);
    // Each recording opens with the page it began on, without the query and fragment the page was
    // opened with.
    std::vector<std::string> want{"Started at " + demo};
    want.insert(want.end(), row.steps.begin(), row.steps.end());
    // The steps can be fetched once control has been given back. Taking them also removes them, so
    // a second call finds none.
    EXPECT_EQ(browsers->take_demonstration(bot), want);
    EXPECT_EQ(browsers->take_demonstration(bot), std::nullopt) << "handed out once";
    // Searches the whole serialised event, so the typed password would be found in any field of
    // it.
    for (auto& event : w.events()) {
      const auto line = base::json::write(event);
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
  }

  // Keys and clicks reach the page only while the user is in control.
  (void)MUST(browsers->command(bot, cmd::Open{demo}));
  (void)MUST(MUST(browsers->get(bot))->eval("document.getElementById('shown').focus()"));
  w.events();
  // The command succeeds and announces the state like any other, but the key does not get to the
  // page: the title is still "demo".
  const auto ignored = MUST(browsers->command(bot, cmd::Key{"x", "x", 0}));
  EXPECT_EQ(ignored.title, "demo");
  EXPECT_EQ(w.announced(bot).size(), 1u);
  (void)MUST(browsers->command(bot, cmd::Control{true, false}));
  (void)MUST(browsers->command(bot, cmd::Key{"o", "o", 0}));
  (void)MUST(browsers->command(bot, cmd::Key{"k", "k", 0}));
  // The title is made of the two keys sent under control, and the ignored "x" is not in it.
  EXPECT_EQ(browsers->state(bot).title, "ok");
  EXPECT_EQ(browsers->take_demonstration(bot), std::nullopt) << "nothing recorded without record";

  // Bad input: no crash, the outcomes the page gives.
  const auto huge = MUST(browsers->command(bot, cmd::Mouse{"mouseMoved", std::nan(""), 1e308, "", 0, 0, 0}));
  EXPECT_TRUE(huge.open);
  (void)MUST(browsers->command(bot, cmd::Key{"x", std::string(1 << 20, 'x'), 0}));
  // A command other than get() meets the same gate, with the same refusal for an unknown bot.
  EXPECT_EQ(browsers->command("no-such-bot", cmd::Back{}).error().to_string(), "the bot has no sites it may use");
  (void)MUST(browsers->command(bot, cmd::Control{false, false}));
}

}  // namespace
