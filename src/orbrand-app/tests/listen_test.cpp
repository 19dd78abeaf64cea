// The speech helper runner and dictation against a scripted stand-in for orbrand-listen
// (tests/fakes/listen_helper.py, run by /usr/bin/python3): the lines it writes, how it is found,
// started, stopped and ended, and what the composer makes of its words.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "orbrand_app/composer.hpp"
#include "orbrand_app/listen.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace composer = orbrand::view::composer;
using orbrand::listen::Heard;
using orbrand::listen::Listening;
using Kind = orbrand::listen::Heard::Kind;
using namespace std::chrono_literals;

// Runs the speech reader against a child process that plays a script. Script writes the lines to
// play into a file and names it in the environment, so it has to exist before the helper starts.
// What the helper prints is parsed into Heard values, the reader rings the Bell, and the test then
// collects the values with take(), or lets composer::take_heard put them into the text. What the
// helper was given comes back through the record file. The parsing of single lines, the search for
// the helper and the joining of words are also tested without a child process.
const fs::path fake_helper() { return testing_support::source_dir() / "tests/fakes/listen_helper.py"; }

// Tells a waiting test that the reader has news.
struct Bell {
  std::mutex mutex;
  std::condition_variable rung;
  int rings = 0;
  // The callback keeps a pointer to this Bell, so the Bell has to outlive its use by the reader.
  std::function<void()> wake() {
    return [this] {
      std::lock_guard lock(mutex);
      ++rings;
      rung.notify_all();
    };
  }
  // done is called again and again and may have effects such as taking values, so it has to gather
  // them across calls. It runs on the test's own thread, without the mutex held.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    // One deadline for the whole wait, so that frequent rings cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mutex);
      // A ring that falls between done() and this wait is missed, so no single wait lasts longer
      // than 100 ms before done is asked again. Once the deadline has passed, done gets one last
      // call and its answer is the result.
      if (rung.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 100ms)) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return done();
    }
    return true;
  }
};

// A script for the fake helper in a folder of its own, named to it through FAKE_LISTEN_SCRIPT.
class Script {
 public:
  explicit Script(const nlohmann::json& script) {
    nlohmann::json full = script;
    full["record"] = (home_.path() / "record.json").string();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a helper can read it.
    std::ofstream(home_.path() / "script.json") << full.dump();
    env_.emplace("FAKE_LISTEN_SCRIPT", (home_.path() / "script.json").c_str());
  }
  // The helper's arguments once it has written them.
  nlohmann::json args() const {
    std::ifstream in(home_.path() / "record.json");
    return in ? nlohmann::json::parse(in, nullptr, false)["args"] : nlohmann::json();
  }
  // Gives an empty string while the file does not exist.
  std::string input() const {
    std::ifstream in(home_.path() / "record.json.stdin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path& folder() const { return home_.path(); }

 private:
  // Declared before env_ and so destroyed after it: the variable is put back before the folder it
  // points into goes.
  testing_support::TempHome home_;
  std::optional<testing_support::ScopedEnv> env_;
};

// Everything the reader delivers until it ends.
std::vector<Heard> all_heard(Listening& listening, Bell& bell) {
  // Gathered across calls, since the bell asks several times and each take() brings only what is
  // new.
  std::vector<Heard> heard;
  EXPECT_TRUE(bell.wait_for([&] {
    for (auto& value : listening.take()) heard.push_back(std::move(value));
    return listening.closed();
  }));
  return heard;
}

#define REQUIRE_FAKE_HELPER() REQUIRE_PROGRAM("/usr/bin/python3")

TEST(ListenLines, WhatEachLineSays) {
  struct Case {
    std::string_view line;
    std::optional<Heard> heard;
  };
  // The keys are tried in the order final, partial, error, and one whose value is not a string is
  // passed over: {"partial":3,"error":"e"} is an error, while {"partial":3} says nothing. An empty
  // string is still a value, so {"final":""} ends the dictation with no words. JSON that is not an
  // object counts like no JSON at all.
  const std::vector<Case> cases = {
      {R"({"final":"x","partial":"y"})", Heard{Kind::Final, "x"}},
      {R"({"partial":"go forward"})", Heard{Kind::Partial, "go forward"}},
      {R"({"partial":3})", std::nullopt},
      {R"({"partial":3,"error":"e"})", Heard{Kind::Error, "e"}},
      {R"({"error":"no microphone","final":null})", Heard{Kind::Error, "no microphone"}},
      {R"({"final":""})", Heard{Kind::Final, ""}},
      {R"(["partial","x"])", std::nullopt},
      {R"("partial")", std::nullopt},
      {"not json", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrand::listen::heard_from_line(c.line), c.heard) << c.line;
}

TEST(ListenHelper, FoundByTheVariableElseBesideTheApp) {
  testing_support::TempHome home;
  const fs::path app = home.path() / "app";
  fs::create_directories(app);
  EXPECT_EQ(orbrand::listen::helper_from("/nowhere/listen", app), fs::path("/nowhere/listen"));  // unchecked
  // A variable that is set but empty still counts as set, so the app's folder is not searched.
  EXPECT_EQ(orbrand::listen::helper_from("", app), fs::path(""));
  // nullptr stands for an unset variable, and the app's folder has no helper in it yet.
  EXPECT_EQ(orbrand::listen::helper_from(nullptr, app), std::nullopt);
  EXPECT_EQ(orbrand::listen::helper_from(nullptr, std::nullopt), std::nullopt);
  fs::create_directories(app / "orbrand-listen");  // a folder of that name does not count
  EXPECT_EQ(orbrand::listen::helper_from(nullptr, app), std::nullopt);
  fs::remove(app / "orbrand-listen");
  // Written without the execute permission, and still found below: the search asks only for a
  // file, and whether it can run shows at the start.
  std::ofstream(home.path() / "real") << "#!/bin/sh\n";
  fs::create_symlink(home.path() / "real", app / "orbrand-listen");  // links are followed
  // The path of the link comes back, not that of its target.
  EXPECT_EQ(orbrand::listen::helper_from(nullptr, app), app / "orbrand-listen");

  EXPECT_EQ(orbrand::listen::locale_id(orbrand_i18n::Lang::Nb), "nb-NO");
  EXPECT_EQ(orbrand::listen::locale_id(orbrand_i18n::Lang::En), "en-US");
  testing_support::ScopedEnv set("ORBRAND_LISTEN", (home.path() / "missing").c_str());
  // True although the file is missing, because the variable is taken unchecked. The error comes
  // from start.
  EXPECT_TRUE(orbrand::listen::available());
  const auto started = Listening::start([] {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "No such file or directory");
}

TEST(ListenHelper, LinesInOrderUntilTheFinalOne) {
  REQUIRE_FAKE_HELPER();
  // Lines that say nothing are skipped without ending the reading. In the last but one, final wins
  // over partial, and as it is final, the line after it is not delivered.
  Script script({{"lines",
                  {R"({"partial":"go"})", "junk", R"({"partial":3})", "[1]", R"({"partial":"go forward"})",
                   R"({"final":"go forward ten","partial":"no"})", R"({"partial":"after the end"})"}},
                 {"then", "exit"}});
  Bell bell;
  auto listening = MUST(Listening::start_program(fake_helper(), "nb-NO", bell.wake()));
  const std::vector<Heard> heard = all_heard(*listening, bell);
  EXPECT_EQ(heard, (std::vector<Heard>{{Kind::Partial, "go"}, {Kind::Partial, "go forward"}, {Kind::Final, "go forward ten"}}));
  // The locale is the helper's only argument.
  EXPECT_EQ(script.args(), nlohmann::json::array({"nb-NO"}));
  listening->end();  // the rest of its output is not read: the read end closed with the reader
}

TEST(ListenHelper, LongLinesAreSkippedAndBadBytesEnd) {
  REQUIRE_FAKE_HELPER();
  // 2 MiB without a line end, then the end of that line and a sound one; then a line that is
  // not UTF-8 ends the reading.
  Script script({{"lines",
                  {nlohmann::json{{"raw", std::string(2 * 1024 * 1024, 'x')}}, R"({"partial":"lost"})",
                   R"({"partial":"kept"})", nlohmann::json{{"raw", "{\"partial\":\"\u00ff\"}\n"}},
                   R"({"final":"never"})"}},
                 {"then", "exit"}});
  Bell bell;
  auto listening = MUST(Listening::start_program(fake_helper(), "en-US", bell.wake()));
  const std::vector<Heard> heard = all_heard(*listening, bell);
  // The long run has no line end of its own, so "lost" is the tail of the same line and is dropped
  // with it. Reading goes on at the next line, which gives "kept". The bad bytes, unlike the long
  // line, end the reading, so "never" does not arrive.
  EXPECT_EQ(heard, (std::vector<Heard>{{Kind::Partial, "kept"}}));
}

TEST(ListenHelper, StopWritesOnceAndTheDropKillsOnlyAHelperStillRunning) {
  REQUIRE_FAKE_HELPER();
  struct Case {
    std::string_view then;
    bool killed;
  };
  // One helper leaves when asked to stop, the other ignores it and has to be killed.
  for (const auto& c : std::vector<Case>{{"quit", false}, {"ignore", true}}) {
    SCOPED_TRACE(c.then);
    Script script({{"lines", {R"({"partial":"ready"})"}}, {"then", c.then}});
    Bell bell;
    auto listening = MUST(Listening::start_program(fake_helper(), "en-US", bell.wake()));
    // Waits for the first line, so that the helper is known to be running before it is told to
    // stop.
    ASSERT_TRUE(bell.wait_for([&] { return !listening->take().empty(); }));
    listening->stop();
    listening->stop();
    if (!c.killed) {
      // Without this wait, end() could find the helper still on its way out and kill it, and the
      // case would fail by chance.
      ASSERT_TRUE(bell.wait_for([&] { return listening->closed(); }));  // it has ended
    }
    // Read before end(), since the check further down needs the number after the child is gone.
    const pid_t pid = listening->pid();
    const auto ended = listening->end();
    EXPECT_EQ(ended.killed, c.killed);
    if (c.killed) {
      // WTERMSIG has a meaning only when WIFSIGNALED holds, so that is asked first.
      EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == SIGKILL) << ended.status;
    } else {
      EXPECT_TRUE(WIFEXITED(ended.status)) << ended.status;
    }
    // Two calls of stop(), but one line on the helper's input. It is read after end(), when the
    // helper can write no more.
    EXPECT_EQ(script.input(), "stop\n");
    // Reaped: no such child any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(listening->end().killed, c.killed);  // the same answer again
  }
}

TEST(Dictation, TheComposerFollowsTheHelper) {
  REQUIRE_FAKE_HELPER();
  testing_support::ScopedEnv helper("ORBRAND_LISTEN", fake_helper().c_str());
  struct Case {
    std::string_view name;
    std::string base;
    nlohmann::json script;
    std::string last;
    std::optional<std::string> error;
    bool focus;
  };
  // Each partial replaces the one before and is joined to the text from before the start. In the
  // first case the text goes from "Kjære deg, go forward" back to "Kjære deg, go" and ends with
  // the final words; the space and line feed after the comma shrink to one space.
  const std::vector<Case> cases = {
      {"after typed text, one space; a partial shrinks", "Kjære deg, \n",
       {{"lines", {R"({"partial":"go forward"})", R"({"partial":" go "})", R"({"final":" go forward ten meters "})"}}},
       "Kjære deg, go forward ten meters", std::nullopt, true},
      {"an empty composer: the words alone", "",
       {{"lines", {R"({"partial":"hello"})", R"({"final":"hello there"})"}}}, "hello there", std::nullopt, true},
      {"an error keeps the text", "draft",
       {{"lines", {R"({"partial":"half"})", R"({"error":"no microphone"})"}}}, "draft half", "no microphone",
       true},
      {"output ending without a final line ends it quietly", "draft",
       {{"lines", {R"({"partial":"one"})", R"({"partial":"one two"})"}}, {"then", "exit"}}, "draft one two",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.script);
    app_testing::Window w;
    // Set before the start, because the words heard are added to the text as it stands then.
    w.view.state().composer.text = c.base;
    w.view.state().listen_error = "an earlier failure";
    Bell bell;
    composer::toggle_listen(w.view, bell.wake());
    ASSERT_TRUE(composer::listening(w.view.state()));
    // A new start clears the error of an earlier one.
    EXPECT_FALSE(w.view.state().listen_error);
    bool focus = false;
    ASSERT_TRUE(bell.wait_for([&] {
      // take_heard stands first so that it runs on every call. With focus in front, a true value
      // would skip it and the rest would not be taken.
      focus = composer::take_heard(w.view) || focus;
      return !composer::listening(w.view.state());
    }));
    EXPECT_EQ(w.view.state().composer.text, c.last);
    EXPECT_EQ(w.view.state().listen_error, c.error);
    // A final line and an error both ask for the focus; output that just ends does not.
    EXPECT_EQ(focus, c.focus);
    EXPECT_EQ(script.args(), nlohmann::json::array({"en-US"}));
  }
}

TEST(Dictation, SecondClickAsksToFinishAndStaysUntilTheFinalLine) {
  REQUIRE_FAKE_HELPER();
  testing_support::ScopedEnv helper("ORBRAND_LISTEN", fake_helper().c_str());
  Script script({{"lines", {R"({"partial":"so far"})"}}, {"then", "final"}, {"final", "all of it"}});
  app_testing::Window w;
  Bell bell;
  composer::toggle_listen(w.view, bell.wake());
  // Waits until the first words are in the composer, so the second click meets a helper that is
  // running.
  ASSERT_TRUE(bell.wait_for([&] {
    composer::take_heard(w.view);
    return w.view.state().composer.text == "so far";
  }));
  // The text was empty at the start, and the final words are joined to that text, so what is typed
  // here is replaced by "all of it".
  w.view.state().composer.text = "typed meanwhile";
  // While the helper listens, the same call asks it to stop instead of starting another.
  composer::toggle_listen(w.view, bell.wake());
  EXPECT_TRUE(composer::listening(w.view.state()));  // until the helper's last line
  ASSERT_TRUE(bell.wait_for([&] {
    composer::take_heard(w.view);
    return !composer::listening(w.view.state());
  }));
  EXPECT_EQ(w.view.state().composer.text, "all of it");
  EXPECT_EQ(script.input(), "stop\n");
}

TEST(Dictation, StartFailuresAreShownAsTheyAre) {
  testing_support::TempHome home;
  struct Case {
    std::optional<std::string> variable;
    std::string error;
  };
  const fs::path folder = home.path() / "a folder";
  fs::create_directories(folder);
  const fs::path plain = home.path() / "plain";
  std::ofstream(plain) << "not a program";
  // The system's own message is shown in each case. A file without the execute permission and a
  // folder both give "Permission denied", and the space in the folder's name does not split the
  // path.
  for (const auto& c : std::vector<Case>{{(home.path() / "missing").string(), "No such file or directory"},
                                         {plain.string(), "Permission denied"},
                                         {folder.string(), "Permission denied"}}) {
    SCOPED_TRACE(*c.variable);
    testing_support::ScopedEnv helper("ORBRAND_LISTEN", c.variable->c_str());
    app_testing::Window w;
    w.view.state().composer.text = "kept";
    // An empty callback is enough, as no reader comes to run.
    composer::toggle_listen(w.view, [] {});
    EXPECT_FALSE(composer::listening(w.view.state()));
    EXPECT_EQ(w.view.state().listen_error, c.error);
    // A failed start leaves the text alone.
    EXPECT_EQ(w.view.state().composer.text, "kept");
  }
  // No helper at all (this test program has none beside it).
  testing_support::ScopedEnv unset("ORBRAND_LISTEN", nullptr);
  app_testing::Window w;
  composer::toggle_listen(w.view, [] {});
  EXPECT_EQ(w.view.state().listen_error, "orbrand-listen is not beside the app");
}

TEST(Dictation, JoiningTable) {
  struct Case {
    std::string_view base, heard, joined;
  };
  // Blanks at the end of the base and around the heard words go, and one space joins the two only
  // if both have something left: "Hei" with blanks stays "Hei", and two blanks give "". Blanks at
  // the front of the base and inside it stay, so "  inne  i  " with "x" gives "  inne  i x". The
  // no-break space U+00A0 counts as a blank too, and as it takes two bytes in UTF-8, trimming has
  // to go by characters.
  for (const auto& c : std::vector<Case>{{"Hei", "du", "Hei du"},
                                         {"Hei \n\t", "  du  ", "Hei du"},
                                         {"Hei\u00A0", "du", "Hei du"},
                                         {"", " du ", "du"},
                                         {"Hei", "  ", "Hei"},
                                         {" \n", " ", ""},
                                         {"  inne  i  ", "x", "  inne  i x"}}) {
    EXPECT_EQ(composer::joined(c.base, c.heard), c.joined) << c.base << "|" << c.heard;
  }
}

}  // namespace
