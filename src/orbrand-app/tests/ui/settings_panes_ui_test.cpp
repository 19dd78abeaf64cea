// The General, Statistics and Industry packs panes of the Settings window in process, with the
// real QML on the offscreen platform against the fake daemon: what each pane asks when shown,
// each on a connection of its own, what it draws from the answers, and what its controls send.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <clocale>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/settings_panes.hpp"
#include "orbrand_app/ui/texts.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/fake_daemon.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbrand::settings_window::GeneralSettings;
using orbrand::settings_window::PacksSettings;
using orbrand::settings_window::SettingsView;
using orbrand::settings_window::StatisticsSettings;
using ui_testing::click;
using ui_testing::find;
using ui_testing::reveal;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// The first line expected on each of the panes' own connections. It carries id 1, which is why the
// expected request lines below carry id 2. connections_with compares both lines byte for byte, so
// key order and spacing matter here.
const std::string HELLO_LINE = R"({"id":1,"method":"hello","params":{"version":1}})";

// These helpers take a null item, as find gives for a name that is not there, and return an empty
// text, an invalid colour or false. A check that something is not shown therefore passes both for
// a hidden item and for one that does not exist; where the difference matters, the tests compare
// find with nullptr.
QString text_of(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }
QColor color_of(QQuickItem* item) { return item ? item->property("color").value<QColor>() : QColor(); }
// A key the theme does not have gives an invalid colour, which equals what color_of returns for a
// missing item. The key must therefore be spelled as the theme spells it for a colour check to
// mean something.
QColor theme_color(const char* key) { return orbrand::Theme::instance()->colors().value(key).value<QColor>(); }
// isVisible also takes hidden parents into account, but not whether the item is scrolled into
// view. That is why the tests call reveal before they click.
bool shown(QQuickItem* item) { return item != nullptr && item->isVisible(); }

// A program that appends its one argument and a line feed to a file: the opener's handler.
fs::path recording_program(const fs::path& folder, const fs::path& record) {
  const fs::path program = folder / "record-open";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before it is made executable and run. The shell appends, so several openings leave one line
  // each in order. The record path stands in single quotes and must not contain one itself.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

std::string read_file(const fs::path& path) {
  // A file that does not exist leaves the stream failed and both iterators equal, so the result is
  // the empty string. Before the first opening is recorded, opened() thus reads as empty and does
  // not fail.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns the temporary home, the fake daemon in it and the app that talks to it. A test calls start,
// which leaves the Settings window open, then shows a pane with open_at. A test that needs several
// scripts resets app_ and then fake_ before it calls start again. What was sent is read from the
// fake's records, and what was drawn is read from items found by name in window_.
class PanesTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }

  void TearDown() override {
    // set_shared was given the bare pointer of recording_, so the app's own opener is put back
    // before recording_ is destroyed. app_ is null when start failed before it made the app.
    if (app_) orbrand::opener::set_shared(&app_->opener());
    recording_.reset();
    app_.reset();
    fake_.reset();
    // The language is shared by the whole process and one test switches it to Norwegian. Without
    // this the tests after it would compare English texts with Norwegian ones.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    orbrand::language_changed();
  }

  // The fake is up before the app starts, and the window is exposed before a test sends clicks or
  // keys to it. The script is JSON: "replies" gives a method's answer, null there means silence,
  // "after" lists steps for a method and "when" chooses steps by the parameters. With the default,
  // "{}", the panes' requests get no answer.
  void start(const std::string& script = "{}") {
    // Each fake counts its connections from 1: a record of an earlier one would mix with its own.
    std::filesystem::remove(home_.path() / "fake-daemon.jsonl");
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path(), script);
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    app_ = ui_testing::start_app(home_.path());
    app_->settings().open();
    window_ = app_->settings().open_window();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  }

  // Opening files goes to a recording program from here on.
  void record_opening() {
    // The app is left as it is and just the shared opener changes, so what a pane opens goes
    // through the real opening code and ends as a line in this file. A test waits with
    // recording_->idle_within before it reads the file, because the program runs on its own.
    opened_ = home_.path() / "opened.txt";
    orbrand::opener::Config config;
    config.program = recording_program(home_.path(), opened_);
    recording_ = std::make_unique<orbrand::opener::Opener>(config);
    orbrand::opener::set_shared(recording_.get());
  }
  std::string opened() { return read_file(opened_); }

  SettingsView* view() const { return app_->settings().view(); }
  // The three pane objects are read from the window's QML properties on each call, so window_ must
  // be a live window. Tests use them for what a click cannot do, such as setting a month directly,
  // or to read state that is not drawn, such as pack_to_remove.
  GeneralSettings* general() const { return window_->property("general").value<GeneralSettings*>(); }
  StatisticsSettings* statistics() const { return window_->property("statistics").value<StatisticsSettings*>(); }
  PacksSettings* packs() const { return window_->property("packs").value<PacksSettings*>(); }

  // The connections (other than the main window's) that carried hello and then exactly this line.
  std::vector<int> connections_with(const std::string& line) const {
    // Lines from several connections are mixed in the records, so they are first gathered by
    // connection, in the order they came.
    std::map<int, std::vector<std::string>> by_conn;
    for (const auto& entry : fake_->records())
      if (entry.kind == "line") by_conn[entry.conn].push_back(entry.text);
    // The whole list of lines must match, not just a part of it. A connection with hello and A
    // counts for A, while one with hello, A and B counts for neither. The map is ordered, so the
    // numbers come out ascending.
    std::vector<int> found;
    for (const auto& [conn, lines] : by_conn)
      if (lines == std::vector<std::string>{HELLO_LINE, line}) found.push_back(conn);
    return found;
  }
  // Polls until at least this many connections have carried the line, and gives false if the wait
  // runs out. Records stay for the life of the fake, so a second identical request is expected as
  // two in total, not as one more.
  bool sent(const std::string& line, std::size_t times = 1) const {
    return wait_until([&] { return connections_with(line).size() >= times; });
  }
  // The request lines of one method sent on connections of their own, in the order received.
  std::vector<std::string> requests_of(const std::string& method) const {
    // Looks at the lines of every connection, whatever else that connection carried. The name is
    // matched together with its quotes, so "packs" does not find a check_packs line. Tests use
    // this to count requests, including to show that none or no further one was sent.
    std::vector<std::string> found;
    for (const auto& entry : fake_->records())
      if (entry.kind == "line" && entry.text.find("\"method\":\"" + method + "\"") != std::string::npos)
        found.push_back(entry.text);
    return found;
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the daemon and
  // the app that work in it.
  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  std::unique_ptr<orbrand::App> app_;
  // Borrowed from the app's settings and set by start. It must not be used between app_.reset()
  // and the next start.
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<orbrand::opener::Opener> recording_;
  fs::path opened_;
  ui_testing::Steps steps_;
};

// --- General ---------------------------------------------------------------------------------

const std::vector<std::string> GENERAL_ASKS = {
    R"({"id":2,"method":"keep_awake","params":{"on":null}})",
    R"({"id":2,"method":"waiting_times","params":{}})",
    R"({"id":2,"method":"local_model","params":{"on":null}})",
    R"({"id":2,"method":"mastodon_server","params":{"server":null}})",
    R"({"id":2,"method":"x_premium","params":{"on":null}})",
};

// A null parameter asks for a value and a real one sets it, so the same method appears in both
// kinds of line. The script answers none of the five requests, so what is checked here is the pane
// with every value absent.
TEST_F(PanesTest, GeneralAsksFiveThingsEachOnItsOwnConnectionAndShowsAbsentValuesUntilAnswered) {
  start();
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  for (const auto& line : GENERAL_ASKS) EXPECT_TRUE(sent(line)) << line;
  // Five different numbers show more than that the requests were apart: had one of the five been
  // asked twice, its second connection would have made six.
  std::set<int> conns;
  for (const auto& line : GENERAL_ASKS)
    for (int conn : connections_with(line)) conns.insert(conn);
  EXPECT_EQ(conns.size(), 5U);

  // No answer comes: both toggles read Off, no chip is lit, the model row has only its text.
  for (const char* toggle : {"keep-awake", "x-premium"}) {
    EXPECT_EQ(text_of(find(window_, toggle)), "Off") << toggle;
    EXPECT_FALSE(find(window_, toggle)->property("selected").toBool()) << toggle;
  }
  // The chips for 0 are in the list on purpose. 0 is a real setting, so a missing value must not
  // light remind-0 or expire-0 as if the daemon had answered 0.
  for (const char* chip : {"remind-0", "remind-1", "remind-4", "remind-24", "expire-0", "expire-24", "expire-72",
                           "expire-168"})
    EXPECT_FALSE(find(window_, chip)->property("selected").toBool()) << chip;
  EXPECT_TRUE(shown(find(window_, "local-missing")));
  EXPECT_EQ(text_of(find(window_, "local-missing")),
            "Not on Linux: this computer has no on-device model to suggest bots or shorten notifications.");
  EXPECT_EQ(find(window_, "local-header")->property("title").toString(), "ON-DEVICE SUMMARIES");
  EXPECT_EQ(find(window_, "local-header")->property("blurb").toString(), "");
  EXPECT_FALSE(shown(find(window_, "local-model")));
  EXPECT_EQ(text_of(find(window_, "mastodon")), "");
  EXPECT_FALSE(shown(find(window_, "mastodon-error")));
  steps_.shot(window_, "general-unanswered");

  // An absent value counts as false: the toggle asks to turn it on.
  click(reveal(window_, "keep-awake"));
  // The first press has had no answer, so the value is still absent and the second press asks for
  // true again. Had the toggle flipped by itself, this press would have sent false, and the count
  // of two below would not be reached.
  click(reveal(window_, "keep-awake"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"keep_awake","params":{"on":true}})", 2));
  click(reveal(window_, "x-premium"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"x_premium","params":{"on":true}})"));
  EXPECT_EQ(text_of(find(window_, "keep-awake")), "Off");

  // When the daemon goes without answering, every connection ends and nothing changes.
  fake_.reset();
  // A fixed wait, because there is no event to poll for when the point is that nothing changes.
  QTest::qWait(300);
  EXPECT_EQ(text_of(find(window_, "keep-awake")), "Off");
}

TEST_F(PanesTest, GeneralFillsFieldsFromAnswersAndEachControlSendsOnlyItsOwnValue) {
  start(R"({"replies":{
    "keep_awake":{"result":{"type":"keep_awake","data":true}},
    "waiting_times":{"result":{"type":"waiting_times","data":{"remind_hours":4,"expire_hours":72}}},
    "local_model":{"result":{"type":"local_model","data":{"available":true,"on":true}}},
    "mastodon_server":{"result":{"type":"mastodon_server","data":"mastodon.social"}},
    "x_premium":{"result":{"type":"x_premium","data":false}}}})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  // The answers come on separate connections and in no fixed order, so the wait takes one sign
  // from each before anything else is checked. The x_premium answer is left out because it is
  // false, and that reads "Off" just as an absent value does.
  ASSERT_TRUE(wait_until([&] {
    return text_of(find(window_, "keep-awake")) == "On" && text_of(find(window_, "mastodon")) == "mastodon.social" &&
           shown(find(window_, "local-model")) && find(window_, "expire-72")->property("selected").toBool() &&
           find(window_, "remind-4")->property("selected").toBool();
  }));
  EXPECT_TRUE(find(window_, "keep-awake")->property("selected").toBool());
  EXPECT_EQ(text_of(find(window_, "x-premium")), "Off");
  EXPECT_EQ(text_of(find(window_, "local-model")), "On");
  EXPECT_FALSE(shown(find(window_, "local-missing")));
  // remind-4 and expire-72 were seen lit in the wait above, so a total of two shows that the other
  // six chips are dark.
  int lit = 0;
  for (const char* chip : {"remind-0", "remind-1", "remind-4", "remind-24", "expire-0", "expire-24", "expire-72",
                           "expire-168"})
    lit += find(window_, chip)->property("selected").toBool() ? 1 : 0;
  EXPECT_EQ(lit, 2);
  // The number in an item's name is the hours sent, while the label is made for reading: 1 becomes
  // "1 h", 0 becomes "Never", and 168, which is 7 times 24, becomes "7 d".
  EXPECT_EQ(text_of(find(window_, "remind-1")), "1 h");
  EXPECT_EQ(text_of(find(window_, "expire-0")), "Never");
  EXPECT_EQ(text_of(find(window_, "expire-168")), "7 d");
  steps_.shot(window_, "general-answered");

  struct Control {
    const char* name;
    const char* line;
  };
  // The expected values follow from the answers above. Keep awake and the local model are on, so a
  // press sends false; x_premium is off, so a press sends true. A chip sends just its own one of
  // the two waiting times, so choosing a reminder cannot overwrite the expiry with an old value.
  const Control controls[] = {
      {"keep-awake", R"({"id":2,"method":"keep_awake","params":{"on":false}})"},
      {"x-premium", R"({"id":2,"method":"x_premium","params":{"on":true}})"},
      {"local-model", R"({"id":2,"method":"local_model","params":{"on":false}})"},
      {"remind-0", R"({"id":2,"method":"waiting_times","params":{"remind_hours":0}})"},
      {"remind-24", R"({"id":2,"method":"waiting_times","params":{"remind_hours":24}})"},
      {"expire-0", R"({"id":2,"method":"waiting_times","params":{"expire_hours":0}})"},
      {"expire-168", R"({"id":2,"method":"waiting_times","params":{"expire_hours":168}})"},
  };
  for (const auto& control : controls) {
    click(reveal(window_, control.name));
    EXPECT_TRUE(sent(control.line)) << control.name;
  }

  // Showing the pane again puts the daemon's server over what was typed.
  general()->set_mastodon("typed.example");
  EXPECT_EQ(text_of(find(window_, "mastodon")), "typed.example");
  // The detour through another pane makes General be shown anew, which sends its asks again. The
  // text was put in before that ask, so the answer may replace it; text typed while an ask is
  // under way is kept, as a later test shows.
  app_->settings().open_at("appearance");
  app_->settings().open_at("general");
  EXPECT_TRUE(wait_until([&] { return text_of(find(window_, "mastodon")) == "mastodon.social"; }));
}

// The asks hold no thread while they wait: with the global pool down to one thread, and that
// thread busy for the whole row, the five still go out at once and each value shows on its own.
TEST_F(PanesTest, GeneralAsksGoOutAtOnceWithTheGlobalPoolDownToOneBusyThread) {
  QThreadPool* pool = QThreadPool::globalInstance();
  // The pool belongs to the whole process, so its size is remembered for the tests that come
  // after.
  const int threads = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task occupies the one thread until release is set. Work queued on the global pool during
  // the test would wait behind it, so a request that needed the pool would not go out in time. The
  // future is captured by copy, which keeps its state alive in the task.
  pool->start([released] { released.wait(); });
  // Puts the pool back however the test ends, including when an ASSERT returns early. The promise
  // must be set before waitForDone, which would otherwise wait forever for the blocked task. It is
  // declared after release, so release still exists when it runs.
  struct Restore {
    QThreadPool* pool;
    int threads;
    std::promise<void>& release;
    ~Restore() {
      release.set_value();
      pool->waitForDone();
      pool->setMaxThreadCount(threads);
    }
  } restore{pool, threads, release};

  // Two answers come; the other three never do.
  start(R"({"replies":{
    "keep_awake":{"result":{"type":"keep_awake","data":true}},
    "mastodon_server":{"result":{"type":"mastodon_server","data":"mastodon.social"}}}})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  for (const auto& line : GENERAL_ASKS) EXPECT_TRUE(sent(line)) << line;
  EXPECT_TRUE(wait_until([&] {
    return text_of(find(window_, "keep-awake")) == "On" && text_of(find(window_, "mastodon")) == "mastodon.social";
  }));
  EXPECT_EQ(text_of(find(window_, "x-premium")), "Off");
}

// A daemon that answers garbage, closes halfway through an answer or never answers: each value
// stays absent, the other answers still show, and the window closes with its calls still waiting.
TEST_F(PanesTest, GeneralSurvivesGarbageHalfAnswersAndSilenceAndClosesWhileWaiting) {
  // Four kinds of trouble at once. keep_awake gets a line that is not JSON, waiting_times gets the
  // front of an answer and then a closed connection, x_premium and local_model get nothing, and
  // mastodon_server gets a proper answer that must still show.
  start(R"({"replies":{
    "keep_awake":null,
    "waiting_times":null,
    "x_premium":null,
    "mastodon_server":{"result":{"type":"mastodon_server","data":"mastodon.social"}}},
    "after":{
      "keep_awake":[{"line":"{this is not json"}],
      "waiting_times":[{"raw":"{\"kind\":\"reply\",\"id\":2,\"result\":{\"type\":\"waiting_ti"},{"close":true}]}})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  for (const auto& line : GENERAL_ASKS) EXPECT_TRUE(sent(line)) << line;
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "mastodon")) == "mastodon.social"; }));
  EXPECT_EQ(text_of(find(window_, "keep-awake")), "Off");
  EXPECT_EQ(text_of(find(window_, "x-premium")), "Off");
  for (const char* chip : {"remind-0", "remind-4", "expire-0", "expire-72"})
    EXPECT_FALSE(find(window_, chip)->property("selected").toBool()) << chip;
  EXPECT_FALSE(shown(find(window_, "mastodon-error")));

  // The pane still works: a toggle sends its value.
  click(reveal(window_, "x-premium"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"x_premium","params":{"on":true}})"));

  // Closing the window ends every connection still waiting for its answer.
  const auto silent = connections_with(R"({"id":2,"method":"x_premium","params":{"on":null}})");
  // The toggle pressed above sent "on":true, so the line with null still belongs to just one
  // connection. Its number is taken before the window closes, to ask the fake about that very
  // connection afterwards.
  ASSERT_EQ(silent.size(), 1U);
  app_->settings().close();
  EXPECT_TRUE(wait_until([&] { return app_->settings().open_window() == nullptr; }));
  // The script neither answers nor closes this connection, so an end of file on it can only come
  // from the app's side.
  EXPECT_TRUE(wait_until([&] { return fake_->saw_eof(silent.front()); }));
}

// The fake gives the same host whatever it is asked, so the cleaning is the daemon's part. The
// app's part is to send the text untouched, with its outer spaces, capitals and path, and then to
// show the host in the answer.
TEST_F(PanesTest, MastodonSaveSendsTheTextAsTypedAndShowsTheCleanedHostOrTheRefusal) {
  start(R"({"replies":{"mastodon_server":{"result":{"type":"mastodon_server","data":"mastodon.social"}}}})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "mastodon")) == "mastodon.social"; }));

  general()->set_mastodon("");
  auto* field = reveal(window_, "mastodon");
  // Key events go to the item that has the focus. Typing through the window, and not through
  // set_mastodon, checks the way from the field to the pane object, which the next EXPECT reads.
  field->forceActiveFocus();
  for (const char key : std::string(" https://Mastodon.Social/@me ")) QTest::keyClick(window_, key);
  EXPECT_EQ(general()->mastodon(), " https://Mastodon.Social/@me ");
  click(reveal(window_, "mastodon-save"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"mastodon_server","params":{"server":" https://Mastodon.Social/@me "}})"));
  // The field showed this host at the start too, but the typed text had replaced it, so seeing it
  // again means that the save's answer was put in.
  EXPECT_TRUE(wait_until([&] { return text_of(find(window_, "mastodon")) == "mastodon.social"; }));

  // Saving an empty field sends the empty text.
  general()->set_mastodon("");
  click(reveal(window_, "mastodon-save"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"mastodon_server","params":{"server":""}})"));
}

// Answers the test lets go one at a time: what the user types before one arrives is kept, and a
// save's answer still puts the cleaned host in the field when nothing was typed after the save.
TEST_F(PanesTest, AMastodonAnswerThatComesLateLeavesWhatIsBeingTypedAlone) {
  // Two gates: the script's wait_for steps hold an answer back until the file of that name is
  // there, and the test makes the file when it wants the answer to come.
  const fs::path asked_go = home_.path() / "answer-ask";
  const fs::path saved_go = home_.path() / "answer-save";
  // Builds one script step whose "line" is itself JSON text inside a JSON string, hence the
  // escaped quotes. The id is 2 to match the request that follows hello. The host is put in as it
  // is, so it must need no escaping.
  const auto reply = [](const std::string& host) {
    return R"({"line":"{\"kind\":\"reply\",\"id\":2,\"result\":{\"type\":\"mastodon_server\",\"data\":\")" + host +
           R"(\"}}"})";
  };
  // The null for mastodon_server silences the plain reply, so its answers come from "when", chosen
  // by the exact server text. The first ask and the first save wait at their gates; the second
  // save, with the extra x, is answered at once.
  start(R"({"replies":{
    "keep_awake":{"result":{"type":"keep_awake","data":true}},
    "waiting_times":{"result":{"type":"waiting_times","data":{"remind_hours":4,"expire_hours":72}}},
    "local_model":{"result":{"type":"local_model","data":{"available":true,"on":true}}},
    "x_premium":{"result":{"type":"x_premium","data":true}},
    "mastodon_server":null},
    "when":[
      {"method":"mastodon_server","params":{"server":null},"steps":[{"wait_for":")" + asked_go.string() + R"("},)" +
        reply("stored.example") + R"(]},
      {"method":"mastodon_server","params":{"server":"https://Mastodon.Example/@me"},"steps":[{"wait_for":")" +
        saved_go.string() + R"("},)" + reply("mastodon.example") + R"(]},
      {"method":"mastodon_server","params":{"server":"https://Mastodon.Example/@mex"},"steps":[)" +
        reply("mastodon.example") + R"(]}]})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  // Every other answer is in, so the next change of the pane is the Mastodon answer's.
  ASSERT_TRUE(wait_until([&] {
    return text_of(find(window_, "keep-awake")) == "On" && text_of(find(window_, "x-premium")) == "On" &&
           shown(find(window_, "local-model")) && find(window_, "remind-4")->property("selected").toBool();
  }));
  ASSERT_TRUE(sent(R"({"id":2,"method":"mastodon_server","params":{"server":null}})"));

  auto* field = reveal(window_, "mastodon");
  field->forceActiveFocus();
  const auto type = [&](const std::string& keys) {
    for (const char key : keys) QTest::keyClick(window_, key);
  };
  // The stored server arrives after typing began.
  type("https://Ma");
  {
    // The spy is made after the typing, so changes caused by the keys are not counted and the
    // first one it sees is taken as the late answer.
    QSignalSpy answered(general(), &GeneralSettings::changed);
    std::ofstream(asked_go).put('\n');
    ASSERT_TRUE(wait_until([&] { return answered.count() > 0; }, 30s));
  }
  // The change signal has shown that the answer was taken in, so this is not a look that came too
  // early. The answer held "stored.example", and the half-typed text has stayed.
  EXPECT_EQ(text_of(field).toStdString(), "https://Ma");
  type("stodon.Example/@me");
  EXPECT_EQ(general()->mastodon().toStdString(), "https://Mastodon.Example/@me");

  // A save's answer that comes after more typing leaves the typing too.
  click(reveal(window_, "mastodon-save"));
  ASSERT_TRUE(sent(R"({"id":2,"method":"mastodon_server","params":{"server":"https://Mastodon.Example/@me"}})"));
  // The click on Save may have moved the focus, so it is given back before the extra key.
  field->forceActiveFocus();
  type("x");
  {
    // The same trick for the save's answer: the field has gained an x since the request went, so
    // it no longer holds what was saved and "mastodon.example" must not replace it.
    QSignalSpy answered(general(), &GeneralSettings::changed);
    std::ofstream(saved_go).put('\n');
    ASSERT_TRUE(wait_until([&] { return answered.count() > 0; }, 30s));
  }
  EXPECT_EQ(text_of(field).toStdString(), "https://Mastodon.Example/@mex");

  // Saved with nothing typed after it, the cleaned host replaces the text.
  click(reveal(window_, "mastodon-save"));
  // This save sent the text ending in "@mex", which the third "when" entry answers without a gate.
  // No key followed it, so this time the answer goes into the field.
  EXPECT_TRUE(wait_until([&] { return text_of(field) == "mastodon.example"; }, 30s));
  EXPECT_FALSE(shown(find(window_, "mastodon-error")));
}

TEST_F(PanesTest, AMastodonRefusalShowsInTheDangerColourKeepsTheTextAndClearsAtTheNextCall) {
  // Every answer waits a little, so what a click does before the answer can be seen.
  start(R"({"replies":{"mastodon_server":{"error":"«not a host» is not a Mastodon server"}},
            "after":{"hello":[{"sleep":0.4}]}})");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  // The fake refuses the pane's first ask as well, so an error is already on show before Save is
  // pressed. That is what lets the check after the click see it being cleared.
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "mastodon-error")); }));

  general()->set_mastodon("not a host");
  click(reveal(window_, "mastodon-save"));
  // Cleared before the request goes.
  EXPECT_FALSE(shown(find(window_, "mastodon-error")));
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "mastodon-error")); }));
  EXPECT_EQ(text_of(find(window_, "mastodon-error")).toStdString(), "«not a host» is not a Mastodon server");
  EXPECT_EQ(color_of(find(window_, "mastodon-error")), theme_color("danger.foreground"));
  // A refusal carries no host, so the field keeps what the user wrote and it can be corrected.
  EXPECT_EQ(text_of(find(window_, "mastodon")), "not a host");
  steps_.shot(window_, "mastodon-refused");
}

TEST_F(PanesTest, TheSiriSectionListsTheInstallsShortcutFilesAndOpensOne) {
  start();
  const fs::path install = home_.path() / "Orbrand.app";
  const fs::path en = install / "share" / "Shortcuts" / "en";
  const fs::path nb = install / "share" / "Shortcuts" / "nb";
  fs::create_directories(en);
  fs::create_directories(nb);
  // Five files of which two count. "notes.txt" has another ending, "Status.Shortcut" differs in
  // case and ".shortcut" has no name before its ending. "a.b.shortcut" loses just its last ending
  // and becomes "a.b". The rows come with capitals before small letters, so "Status" stands first
  // although the list here starts with "a.b".
  for (const char* file : {"a.b.shortcut", "Status.shortcut", "notes.txt", "Status.Shortcut", ".shortcut"})
    std::ofstream(en / file) << "x";
  std::ofstream(nb / "Hva venter.shortcut") << "x";
  // The shortcut folders are found from the program's own place: from bin/orbrand up to the
  // install folder and down to share/Shortcuts and the language. Setting the path lets the test
  // stand in a made-up install.
  general()->set_executable(install / "bin" / "orbrand");
  record_opening();

  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  EXPECT_EQ(text_of(find(window_, "siri-name-0")), QString::fromUtf8("«Status»"));
  EXPECT_EQ(text_of(find(window_, "siri-name-1")), QString::fromUtf8("«a.b»"));
  EXPECT_EQ(find(window_, "siri-name-2"), nullptr);
  EXPECT_EQ(text_of(find(window_, "siri-1")), "Add");
  EXPECT_EQ(find(window_, "siri-header")->property("blurb").toString(), "Ask Orbrand with your voice");
  EXPECT_TRUE(text_of(find(window_, "siri-note")).startsWith("Then ask Orbrand by voice"));
  steps_.shot(window_, "siri");

  click(reveal(window_, "siri-1"));
  // The handler is a separate process, so its record is read once the opener has nothing left
  // running.
  ASSERT_TRUE(recording_->idle_within(60s));
  EXPECT_EQ(opened(), (en / "a.b.shortcut").string() + "\n");

  // In Norwegian the nb folder's files.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  orbrand::language_changed();
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "siri-name-0")) == QString::fromUtf8("«Hva venter»"); }));
  EXPECT_EQ(find(window_, "siri-name-1"), nullptr);

  // Without the folder: no rows and the note that they come with the installed app.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  orbrand::language_changed();
  general()->set_executable(home_.path() / "elsewhere" / "bin" / "orbrand");
  app_->settings().open_at("appearance");
  app_->settings().open_at("general");
  ASSERT_NE(wait_for_item(window_, "general-pane"), nullptr);
  EXPECT_EQ(find(window_, "siri-name-0"), nullptr);
  EXPECT_EQ(find(window_, "siri-0"), nullptr);
  // Without them, one line says Linux has none.
  EXPECT_EQ(text_of(find(window_, "siri-note")),
            "Not on Linux: this computer has no voice shortcuts. Ask Orbrand in its window or from the phone.");
  EXPECT_EQ(find(window_, "siri-header")->property("title").toString(), "VOICE SHORTCUTS");
  EXPECT_EQ(find(window_, "siri-header")->property("blurb").toString(), "");
}

// --- Statistics and the month summary ---------------------------------------------------------

const char* const STATS_REPLY = R"({"result":{"type":"stats","data":[
  {"agent":"grok","model":"","runs":9,"completed":8,"untouched":1,"cost_usd":1234.5,"proposals":3,"approved_unchanged":2,"approved_edited":0,"rejected":1},
  {"agent":"Claude","model":"opus-4","runs":4294967295,"completed":3,"untouched":3,"cost_usd":1e12,"proposals":0,"approved_unchanged":0,"approved_edited":0,"rejected":0},
  {"agent":"claude","model":"sonnet","runs":0,"completed":0,"untouched":0,"cost_usd":0,"proposals":0,"approved_unchanged":0,"approved_edited":0,"rejected":0}]}})";

const char* const SUMMARY_REPLY = R"({"result":{"type":"summary","data":{"from":"2025-03-01T00:00:00Z",
  "to":"2025-04-01T00:00:00Z","runs":4,"cost_usd":1234.5,"mails_read":4294967295,"files_read":3,"files_done":1,
  "drafts":2,"documents":0,"archived":5,"sent":1,"proposals_decided":3,"approved_unchanged":1,"approved_edited":1,
  "rejected":1,"warned":2,"warned_rejected":1,"cases_opened":1,"cases_closed":0}}})";

// The three rows are in order neither by runs nor by cost, so a table that sorted them by either
// would fail here. One count is the largest 32-bit unsigned number, which would come out negative
// if it passed through a signed int.
TEST_F(PanesTest, TheStatisticsTableShowsTheRowsInTheOrderReceived) {
  start(std::string(R"({"replies":{"stats":)") + STATS_REPLY + R"(,"summary":)" + SUMMARY_REPLY + "}}");
  app_->settings().open_at("statistics");
  ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "stats-row-2")); }));
  EXPECT_TRUE(shown(find(window_, "stats-header")));
  EXPECT_FALSE(shown(find(window_, "stats-loading")));
  struct Row {
    const char* name;
    const char* model;
    const char* runs;
    const char* untouched;
    const char* approved;
    const char* cost;
  };
  // Untouched is a share of the completed runs, not of all runs: 1 of 8 is 12.5 %, shown as 13%,
  // where 1 of 9 would give 11%. With nothing completed or proposed a dash stands in place of a
  // division by zero. An empty model reads "default model", and an agent name is replaced by its
  // display name only when its case matches too. The cost of 1e12 is written out in full.
  const Row rows[] = {
      {"Grok Build", "default model", "9", "13%", "67% (2 of 3)", "$1234.50"},
      {"Claude", "opus-4", "4294967295", "100%", "\u2013 (0 of 0)", "$1000000000000.00"},
      {"Claude Code", "sonnet", "0", "\u2013", "\u2013 (0 of 0)", "$0.00"},
  };
  for (int i = 0; i < 3; ++i) {
    const QString row = "stats-row-" + QString::number(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(find(window_, row + "-name")), QString::fromUtf8(rows[i].name));
    EXPECT_EQ(text_of(find(window_, row + "-model")), QString::fromUtf8(rows[i].model));
    EXPECT_EQ(text_of(find(window_, row + "-runs")), QString::fromUtf8(rows[i].runs));
    EXPECT_EQ(text_of(find(window_, row + "-untouched")), QString::fromUtf8(rows[i].untouched));
    EXPECT_EQ(text_of(find(window_, row + "-approved")), QString::fromUtf8(rows[i].approved));
    EXPECT_EQ(text_of(find(window_, row + "-cost")), QString::fromUtf8(rows[i].cost));
  }
  EXPECT_EQ(find(window_, "stats-row-3"), nullptr);
  EXPECT_TRUE(sent(R"({"id":2,"method":"stats","params":{"days":30}})"));

  // The summary card from the same answers: nine tiles, the warned count in the warning colour.
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "summary-cost")); }));
  // Tile 0 holds mails_read and tile 8 holds warned. Tile 7 is checked beside them to show that
  // the warning colour is not given to the tiles in general.
  EXPECT_EQ(text_of(find(window_, "summary-tile-0-count")), "4294967295");
  EXPECT_EQ(text_of(find(window_, "summary-tile-8-count")), "2");
  EXPECT_EQ(color_of(find(window_, "summary-tile-8-count")), theme_color("warning.foreground"));
  EXPECT_NE(color_of(find(window_, "summary-tile-7-count")), theme_color("warning.foreground"));
  EXPECT_EQ(text_of(find(window_, "summary-decided")),
            "Proposals decided: 3, of them 1 approved as they were, 1 after editing and 1 rejected.");
  EXPECT_TRUE(shown(find(window_, "summary-warned")));
  EXPECT_EQ(text_of(find(window_, "summary-cost")), "Runs: 4. The models cost $1234.50.");
  EXPECT_TRUE(shown(find(window_, "summary-copy")));
  steps_.shot(window_, "statistics");

  // Showing the pane again empties the table and asks again.
  app_->settings().open_at("statistics");
  // Two in total, one from each showing of the pane.
  EXPECT_TRUE(sent(R"({"id":2,"method":"stats","params":{"days":30}})", 2));
}

// Runs of an ordinary month: numbers narrower than the headings above them, and a model named in
// full.
const char* const EVERYDAY_STATS_REPLY = R"({"result":{"type":"stats","data":[
  {"agent":"claude","model":"claude-sonnet-4-5-20250929","runs":9,"completed":8,"untouched":6,"cost_usd":3.5,"proposals":3,"approved_unchanged":2,"approved_edited":0,"rejected":1},
  {"agent":"tavik","model":"","runs":2,"completed":2,"untouched":2,"cost_usd":0,"proposals":0,"approved_unchanged":0,"approved_edited":0,"rejected":0}]}})";

// Two sets of numbers, two languages and two window sizes give eight layouts, with a new app for
// each pair of numbers and language. A text that is cut without being expected to be makes the
// report non-empty and names the item.
TEST_F(PanesTest, StatisticsFitsTheWindowInBothLanguages) {
  // The headings wrap between their words where the window is narrow, over the largest numbers
  // as over an ordinary month's; beside the largest numbers a model may be cut with an ellipsis.
  struct Case {
    const char* name;
    const char* stats;
    std::vector<std::string> meant;
  };
  // These are cuts that may happen, not ones that must. The list holds the English and the
  // Norwegian name for row 0, of which a run can meet just one.
  const std::vector<std::string> models_cut = {
      "stats-row-0-model «default model»: elided", "stats-row-0-model «standardmodell»: elided",
      "stats-row-1-model «opus-4»: elided", "stats-row-2-model «sonnet»: elided"};
  const Case cases[] = {{"largest", STATS_REPLY, models_cut},
                        {"everyday", EVERYDAY_STATS_REPLY, {"stats-row-0-model «claude-sonnet-4-5-20250929»: elided"}}};
  for (const Case& c : cases) {
    for (const orbrand_i18n::Lang lang : {orbrand_i18n::Lang::En, orbrand_i18n::Lang::Nb}) {
      // The app takes its language from its settings file at start.
      std::ofstream(home_.path() / "app.json") << R"({"language": ")" << lang.code() << R"("})";
      start(std::string(R"({"replies":{"stats":)") + c.stats + R"(,"summary":)" + SUMMARY_REPLY + "}}");
      app_->settings().open_at("statistics");
      ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
      // Row 1 is the last row that both sets of numbers have; waiting for row 2 would fail for the
      // everyday one.
      ASSERT_TRUE(wait_until([&] { return shown(find(window_, "stats-row-1")); }));
      ASSERT_TRUE(wait_until([&] { return shown(find(window_, "summary-cost")); }));
      EXPECT_EQ(window_->minimumSize(), QSize(720, 520));
      for (const QSize size : {QSize(1100, 720), window_->minimumSize()}) {
        const std::string where = std::string(c.name) + " " + std::string(lang.code()) + " " + std::to_string(size.width()) +
                                  "×" + std::to_string(size.height());
        SCOPED_TRACE(where);
        window_->resize(size);
        // A resize takes effect through the event loop, so the layout is measured after the window
        // reports its new size.
        ASSERT_TRUE(wait_until([&] { return window_->size() == size; }));
        EXPECT_EQ(ui_testing::cut_report(find(window_, "statistics-pane"), c.meant), "");
        ui_testing::reveal(window_, "stats-table");
        steps_.shot(window_, "statistics " + where);
      }
      // The app goes before the daemon it is connected to, as in TearDown. The next round starts
      // both anew, since the language is read at start.
      app_.reset();
      fake_.reset();
    }
  }
}

// The process locale as Qt sets it at start under LANG=nb_NO.UTF-8, from a locale compiled into
// a temporary folder (Debian generates none by default); the old one comes back at the end.
class NorwegianProcessLocale {
 public:
  // The environment is changed by the members before the body runs, because setlocale with an
  // empty name reads it there. LC_ALL and LC_NUMERIC are cleared as both take precedence over LANG
  // and could keep the decimal point from changing.
  explicit NorwegianProcessLocale(const fs::path& folder)
      : locpath_("LOCPATH", folder.c_str()),
        lang_("LANG", "nb_NO.UTF-8"),
        all_("LC_ALL", nullptr),
        numeric_("LC_NUMERIC", nullptr) {
    // With a null name setlocale changes nothing and returns the current name. The text belongs to
    // the C library and a later call may overwrite it, so it is copied into a string before the
    // locale is switched.
    const char* before = std::setlocale(LC_ALL, nullptr);
    before_ = before ? before : "C";
    // The output folder is named after the value given to LANG, and LOCPATH points at its parent,
    // so that is where the C library finds the new locale.
    const auto made = testing_support::run(
        {"/usr/bin/localedef", "-i", "nb_NO", "-f", "UTF-8", (folder / "nb_NO.UTF-8").string()});
    made_ = made.exit_code == 0 ? std::string() : made.err;
    if (made_.empty() && std::setlocale(LC_ALL, "") == nullptr) made_ = "setlocale refused nb_NO.UTF-8";
  }
  ~NorwegianProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  // Empty once the locale is in force.
  const std::string& error() const { return made_; }

 private:
  testing_support::ScopedEnv locpath_;
  testing_support::ScopedEnv lang_;
  testing_support::ScopedEnv all_;
  testing_support::ScopedEnv numeric_;
  std::string before_;
  std::string made_;
};

TEST_F(PanesTest, CostsKeepTheirPointUnderANorwegianProcessLocale) {
  REQUIRE_PROGRAM("/usr/bin/localedef");
  fs::create_directories(home_.path() / "locale");
  // Made before start, so the app starts and writes its costs with the locale in force. It goes
  // out of scope at the end of the test body, before TearDown.
  NorwegianProcessLocale locale(home_.path() / "locale");
  ASSERT_EQ(locale.error(), "");
  // The locale is the one that gave "$0,00": its decimal mark is a comma.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  start(std::string(R"({"replies":{"stats":)") + STATS_REPLY + R"(,"summary":)" + SUMMARY_REPLY + "}}");
  app_->settings().open_at("statistics");
  ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "stats-row-2")); }));
  // Formatting that follows the C locale would give "$1234,50" here.
  EXPECT_EQ(text_of(find(window_, "stats-row-0-cost")), "$1234.50");
  EXPECT_EQ(text_of(find(window_, "stats-row-2-cost")), "$0.00");
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "summary-cost")); }));
  EXPECT_EQ(text_of(find(window_, "summary-cost")), "Runs: 4. The models cost $1234.50.");
  steps_.shot(window_, "statistics-nb-locale");
}

TEST_F(PanesTest, StatisticsWhileAskingAfterARefusalAndWithNoRuns) {
  struct Case {
    const char* name;
    std::string script;
    const char* shown_item;
    const char* text;
  };
  // A refusal shows the daemon's own words, while a connection closed early and an answer of the
  // wrong type get texts of the app's. An empty list is not an error and has an item of its own.
  // None of the scripts answers the summary, which is why its copy button is expected to be hidden
  // in all five cases.
  const Case cases[] = {
      {"no answer yet", R"({})", "stats-loading", "Fetching…"},
      {"refused", R"({"replies":{"stats":{"error":"the store is busy"}}})", "stats-error", "the store is busy"},
      {"closed before the reply", R"({"replies":{"stats":null},"after":{"stats":[{"close":true}]}})", "stats-error",
       "orbrandd did not answer"},
      {"another kind", R"({"replies":{"stats":{"result":{"type":"keep_awake","data":true}}}})", "stats-error",
       "unexpected answer"},
      {"no runs", R"({"replies":{"stats":{"result":{"type":"stats","data":[]}}}})", "stats-empty",
       "No runs in the last 30 days."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.script);
    app_->settings().open_at("statistics");
    ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, c.shown_item)); }));
    EXPECT_EQ(text_of(find(window_, c.shown_item)), QString::fromUtf8(c.text));
    if (std::string_view(c.shown_item) == "stats-error") {
      EXPECT_EQ(color_of(find(window_, "stats-error")), theme_color("danger.foreground"));
    }
    EXPECT_FALSE(shown(find(window_, "stats-header")));
    // The card has nothing to copy while its summary is missing.
    EXPECT_FALSE(shown(find(window_, "summary-copy")));
    EXPECT_TRUE(shown(find(window_, "summary-record")));
    steps_.shot(window_, std::string("stats-") + c.name);
    app_.reset();
    fake_.reset();
  }
}

// The local midnights python3's zoneinfo gives for a month and the next, as the wire writes them.
std::pair<std::string, std::string> oracle_midnights(int year, int month) {
  // A second opinion on the app's month bounds, worked out by Python's time zone data and not by
  // the app's code. December rolls over into January of the next year. For March 2025 in Oslo it
  // gives 2025-02-28T23:00:00Z and 2025-03-31T22:00:00Z, since summer time began within the month.
  const auto out = testing_support::python(R"(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
z = ZoneInfo("Europe/Oslo")
y, m = int(sys.argv[1]), int(sys.argv[2])
ny, nm = (y + 1, 1) if m == 12 else (y, m + 1)
for d in (datetime(y, m, 1, tzinfo=z), datetime(ny, nm, 1, tzinfo=z)):
    print(d.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
)",
                                              {std::to_string(year), std::to_string(month)});
  // The two printed lines are read as two words. If the script printed nothing, both stay empty,
  // which the caller checks before it compares.
  std::istringstream lines(out.out);
  std::pair<std::string, std::string> midnights;
  lines >> midnights.first >> midnights.second;
  return midnights;
}

// Reads a string value out of a request line without parsing the JSON. The 4 stands for the two
// quotes around the name, the colon and the quote that opens the value: for "from" the value
// starts 8 characters after the match. A missing field, or one that is null, gives an empty text.
// The value ends at the next quote, so it must hold no escaped one.
std::string field_of(const std::string& line, const std::string& name) {
  const auto at = line.find("\"" + name + "\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return line.substr(start, line.find('"', start) - start);
}

TEST_F(PanesTest, TheMonthSummaryAsksForLocalMidnightsStepsBackAndRecordsTheMonth) {
  // The zone is set before the app starts and matches the one the Python script uses; otherwise
  // the two would disagree on where a month begins.
  const testing_support::ScopedTz tz("Europe/Oslo");
  // The pause at hello holds the answers back for a moment, so the loading line and the notice
  // about writing can be seen before they are replaced.
  start(std::string(R"({"replies":{"summary":)") + SUMMARY_REPLY +
        R"(,"proof":{"result":{"type":"proof","data":{"pdf":")" + (home_.path() / "Audit records" / "m.pdf").string() +
        R"(","json":"/x/m.json"}}}},"after":{"hello":[{"sleep":0.3}]}})");
  record_opening();
  app_->settings().open_at("statistics");
  ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
  EXPECT_TRUE(shown(find(window_, "summary-loading")));

  const auto now = orbrand::settings_window::local_month(base::Instant::now());
  const QString name = orbrand::Texts::instance()->t("app.summary.month_" + QString::number(now.month));
  EXPECT_EQ(text_of(find(window_, "month-title")), name + " so far");
  EXPECT_FALSE(shown(find(window_, "month-on")));
  ASSERT_TRUE(wait_until([&] { return requests_of("summary").size() == 1; }));
  const auto current = oracle_midnights(now.year, now.month);
  ASSERT_FALSE(current.first.empty());
  const std::string first = requests_of("summary")[0];
  EXPECT_EQ(field_of(first, "from"), current.first) << first;
  // The current month ends now, before its last midnight.
  EXPECT_LT(field_of(first, "to"), current.second) << first;

  // A month back: its title carries the year, the forward button is there, and both bounds are
  // local midnights.
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "summary-copy")); }));
  click(reveal(window_, "summary-record"));
  EXPECT_EQ(text_of(find(window_, "record-notice")), QString::fromUtf8("Writing the audit record…"));
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "record-notice")) == "Saved in Audit records; it opens now."; }));
  const auto proof = requests_of("proof");
  ASSERT_EQ(proof.size(), 1U);
  // The search stops at the start of the month. The end is the moment of the request, which the
  // test cannot know exactly.
  EXPECT_NE(proof[0].find(R"("params":{"action":null,"bot":null,"from":")" + current.first + "\""), std::string::npos)
      << proof[0];
  ASSERT_TRUE(recording_->idle_within(60s));
  // The path comes from the fake's reply and no such file is made here; the recording program just
  // notes the argument it was given.
  EXPECT_EQ(opened(), (home_.path() / "Audit records" / "m.pdf").string() + "\n");

  click(reveal(window_, "month-back"));
  // The notice and the copy button belonged to the month just left. Both must go at once and not
  // linger until the new month's answer is in.
  EXPECT_FALSE(shown(find(window_, "record-notice")));
  EXPECT_FALSE(shown(find(window_, "summary-copy")));
  const auto back = orbrand::settings_window::step_month(now, -1, now).value();
  const QString back_name = orbrand::Texts::instance()->t("app.summary.month_" + QString::number(back.month));
  EXPECT_EQ(text_of(find(window_, "month-title")), back_name + " " + QString::number(back.year));
  EXPECT_TRUE(shown(find(window_, "month-on")));
  ASSERT_TRUE(wait_until([&] { return requests_of("summary").size() == 2; }));
  const auto previous = oracle_midnights(back.year, back.month);
  // A month that is over has two fixed ends, so here both can be compared exactly, unlike for the
  // current month.
  EXPECT_EQ(field_of(requests_of("summary")[1], "from"), previous.first);
  EXPECT_EQ(field_of(requests_of("summary")[1], "to"), previous.second);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "summary-copy")); }));

  // Forward again ends at the current month; one more step does nothing.
  click(reveal(window_, "month-on"));
  EXPECT_EQ(text_of(find(window_, "month-title")), name + " so far");
  EXPECT_FALSE(shown(find(window_, "month-on")));
  // The forward button is hidden at the current month, so the step is called directly to show that
  // the pane object holds the limit too, not just the button.
  statistics()->stepMonth(1);
  EXPECT_EQ(statistics()->shown_month(), now);
  ASSERT_TRUE(wait_until([&] { return requests_of("summary").size() == 3; }));
  // Three requests are right: the first showing, the step back and the step forward. The wait
  // gives a wrong fourth one time to arrive before the count is taken again.
  QTest::qWait(200);
  EXPECT_EQ(requests_of("summary").size(), 3U);
}

TEST_F(PanesTest, AMonthWhoseMidnightDoesNotExistAsksNothingAndARecordFailureShowsItsText) {
  const testing_support::ScopedTz tz("America/Havana");
  start(R"({"replies":{"summary":{"error":"no"},"proof":{"error":"the disk is full"}}})");
  app_->settings().open_at("statistics");
  ASSERT_NE(wait_for_item(window_, "statistics-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return requests_of("summary").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "summary-error")) == "no"; }));
  EXPECT_EQ(color_of(find(window_, "summary-error")), theme_color("danger.foreground"));

  click(reveal(window_, "summary-record"));
  ASSERT_TRUE(wait_until([&] { return text_of(find(window_, "record-notice")) == "the disk is full"; }));

  // Havana skipped the midnight between March and April 2012.
  statistics()->set_shown_month({2012, 4});
  statistics()->load_summary();
  statistics()->recordMonth();
  QTest::qWait(300);
  // Both counts are still those from before the month was changed. The notice checked below is
  // also the old one, because no new record was begun to replace it.
  EXPECT_EQ(requests_of("summary").size(), 1U);
  EXPECT_EQ(requests_of("proof").size(), 1U);
  EXPECT_TRUE(shown(find(window_, "summary-loading")));
  EXPECT_EQ(text_of(find(window_, "record-notice")), "the disk is full");
}

// --- Industry packs ---------------------------------------------------------------------------

const char* const TWO_PACKS = R"({"result":{"type":"packs","data":[
  {"id":"no.example.accounting","name":"Accounting","version":"1.2.0","publisher":"Example AS","verified":"Example AS",
   "bots":["b1"],"bot_names":["Post","Bills"],"files":3,
   "update":{"from":"1.2.0","version":"1.3.0","notes":["Faster"],"added":[],"removed":[],
             "changed":[{"path":"knowledge/vat.md","removed":["old"],"added":["new one","new two"]}],"new_bots":[]}},
  {"id":"no.example.law","name":"Law","version":"0.9","publisher":"Someone","verified":null,"bots":[],"bot_names":[],
   "files":12}]}})";

// The two packs are opposites: one is verified, has bots and has an update waiting, while the
// other has no verified publisher, no bots and no update. Each optional part of a card is thus
// seen once present and once absent.
TEST_F(PanesTest, PackCardsShowWhereEachComesFromItsBotsFilesAndWaitingUpdate) {
  start(std::string(R"({"replies":{"packs":)") + TWO_PACKS + "}}");
  app_->settings().open_at("packs");
  ASSERT_NE(wait_for_item(window_, "packs-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "pack-no.example.law")); }));
  EXPECT_TRUE(sent(R"({"id":2,"method":"packs"})"));
  EXPECT_FALSE(shown(find(window_, "packs-loading")));
  EXPECT_FALSE(shown(find(window_, "packs-empty")));

  EXPECT_EQ(text_of(find(window_, "pack-title-no.example.accounting")), "Accounting 1.2.0");
  EXPECT_EQ(text_of(find(window_, "pack-publisher-no.example.accounting")), "From Example AS, verified");
  EXPECT_EQ(color_of(find(window_, "pack-publisher-no.example.accounting")), theme_color("muted.foreground"));
  // "verified" is null for this pack, so the publisher is presented as the pack's own claim, and
  // in the warning colour. A name in "publisher" alone is not enough for the plain wording.
  EXPECT_EQ(text_of(find(window_, "pack-publisher-no.example.law")),
            "Says it is from Someone, but is not signed by a publisher Orbrand knows");
  EXPECT_EQ(color_of(find(window_, "pack-publisher-no.example.law")), theme_color("warning.foreground"));
  EXPECT_EQ(text_of(find(window_, "pack-bots-no.example.accounting")), "Bots: Post, Bills");
  EXPECT_EQ(text_of(find(window_, "pack-bots-no.example.law")), "Its bots have been deleted");
  EXPECT_EQ(text_of(find(window_, "pack-files-no.example.law")),
            QString::fromUtf8("12 knowledge files and templates · no.example.law"));

  // The update block: removed lines before added ones, in the code font; empty lists leave out
  // their lines; the pack without an update has no block.
  EXPECT_TRUE(shown(find(window_, "pack-update-block-no.example.accounting")));
  EXPECT_FALSE(shown(find(window_, "pack-update-block-no.example.law")));
  EXPECT_EQ(text_of(find(window_, "pack-update-title-no.example.accounting")),
            "Version 1.3.0 is ready (you have 1.2.0)");
  EXPECT_EQ(text_of(find(window_, "pack-update-no.example.accounting")), "Update to 1.3.0");
  EXPECT_EQ(text_of(find(window_, "pack-update-note-no.example.accounting-0")), QString::fromUtf8("• Faster"));
  EXPECT_EQ(text_of(find(window_, "pack-change-no.example.accounting-0")), "knowledge/vat.md");
  // The first sign is U+2212, the true minus, and not the hyphen on the keyboard. The one removed
  // line comes first, which is why index 0 alone is expected in the danger colour below.
  const char* const change_lines[] = {"\u2212 old", "+ new one", "+ new two"};
  for (int i = 0; i < 3; ++i) {
    auto* line = find(window_, "pack-change-no.example.accounting-0-" + QString::number(i));
    ASSERT_NE(line, nullptr) << i;
    EXPECT_EQ(text_of(line), QString::fromUtf8(change_lines[i]));
    EXPECT_EQ(color_of(line), theme_color(i == 0 ? "danger.foreground" : "success.foreground")) << i;
    EXPECT_EQ(line->property("font").value<QFont>().family(), orbrand::Theme::instance()->mono_font());
  }
  for (const char* absent : {"pack-update-added-", "pack-update-removed-", "pack-update-bots-"})
    EXPECT_FALSE(shown(find(window_, QString(absent) + "no.example.accounting"))) << absent;
  steps_.shot(window_, "packs");
}

TEST_F(PanesTest, RemovingTakesTwoPressesOnOneCardAndIsForgottenOnReplyOrReshowing) {
  start(std::string(R"({"replies":{"packs":)") + TWO_PACKS + R"(,"remove_pack":{"result":{"type":"packs","data":[
    {"id":"no.example.law","name":"Law","version":"0.9","publisher":"Someone","verified":null,"bots":[],"bot_names":[],"files":12}]}}}})");
  app_->settings().open_at("packs");
  ASSERT_NE(wait_for_item(window_, "packs-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "pack-no.example.law")); }));
  // The mark is one id for the whole pane, not a flag on each card. A first press sets it, a press
  // on another card moves it, and a press on the card that has it sends the request.
  const QString accounting = "pack-remove-no.example.accounting";
  const QString law = "pack-remove-no.example.law";

  click(reveal(window_, accounting));
  EXPECT_EQ(text_of(find(window_, accounting)), "Remove Accounting?");
  EXPECT_TRUE(find(window_, accounting)->property("danger").toBool());
  EXPECT_EQ(color_of(find(window_, accounting)), theme_color("danger.foreground"));
  EXPECT_TRUE(shown(find(window_, "pack-remove-note-no.example.accounting")));
  EXPECT_EQ(text_of(find(window_, law)), "Remove");
  steps_.shot(window_, "remove-armed");

  // The mark moves to another card; nothing is sent.
  click(reveal(window_, law));
  EXPECT_EQ(text_of(find(window_, accounting)), "Remove");
  EXPECT_EQ(text_of(find(window_, law)), "Remove Law?");
  EXPECT_FALSE(shown(find(window_, "pack-remove-note-no.example.accounting")));
  // Reshowing forgets it. The list's reply would forget a mark made before it, so it is awaited.
  app_->settings().open_at("packs");
  // Made after open_at, so changes from the showing itself are not counted, and before the next
  // wait, in which the reply is expected to come in.
  QSignalSpy replied(packs(), &PacksSettings::changed);
  EXPECT_EQ(text_of(find(window_, law)), "Remove");
  ASSERT_TRUE(wait_until([&] { return replied.count() > 0; }));
  EXPECT_TRUE(requests_of("remove_pack").empty());

  click(reveal(window_, accounting));
  click(reveal(window_, accounting));
  EXPECT_TRUE(sent(R"({"id":2,"method":"remove_pack","params":{"id":"no.example.accounting"}})"));
  // The reply to remove_pack is the list of packs that are left. The card goes because its pack is
  // not in that list, and the reply clears the mark as well.
  ASSERT_TRUE(wait_until([&] { return find(window_, "pack-no.example.accounting") == nullptr; }));
  EXPECT_EQ(packs()->pack_to_remove(), "");
  EXPECT_TRUE(shown(find(window_, "pack-no.example.law")));
}

TEST_F(PanesTest, CheckAndUpdateAreBusyUntilTheReplyAndFailuresGoToTheNotice) {
  // Every answer waits a little, so the busy state can be seen.
  start(std::string(R"({"replies":{"packs":)") + TWO_PACKS + R"(,"check_packs":)" + TWO_PACKS +
        R"(,"update_pack":{"error":"no update waits for no.example.accounting"}},"after":{"hello":[{"sleep":1.0}]}})");
  app_->settings().open_at("packs");
  ASSERT_NE(wait_for_item(window_, "packs-pane"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-check")); }));

  click(reveal(window_, "packs-check"));
  EXPECT_TRUE(packs()->busy());
  // One busy flag covers both buttons, so an update cannot be started while a check is under way.
  EXPECT_FALSE(find(window_, "packs-check")->isEnabled());
  EXPECT_FALSE(find(window_, "pack-update-no.example.accounting")->isEnabled());
  // Clicks while busy send nothing; Remove still takes them.
  click(reveal(window_, "packs-check"));
  click(reveal(window_, "pack-update-no.example.accounting"));
  click(reveal(window_, "pack-remove-no.example.law"));
  EXPECT_EQ(packs()->pack_to_remove(), "no.example.law");
  ASSERT_TRUE(wait_until([&] { return !packs()->busy(); }));
  EXPECT_EQ(requests_of("check_packs").size(), 1U);
  EXPECT_TRUE(requests_of("update_pack").empty());
  // The reply forgot the mark.
  EXPECT_EQ(packs()->pack_to_remove(), "");

  click(reveal(window_, "pack-update-no.example.accounting"));
  EXPECT_TRUE(sent(R"({"id":2,"method":"update_pack","params":{"id":"no.example.accounting"}})"));
  ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-notice")); }));
  EXPECT_EQ(text_of(find(window_, "packs-notice")), "no update waits for no.example.accounting");
  EXPECT_EQ(color_of(find(window_, "packs-notice")), theme_color("danger.foreground"));
  // The refusal replaces neither the list nor the cards; it just fills the notice.
  EXPECT_TRUE(shown(find(window_, "pack-no.example.law")));
  steps_.shot(window_, "packs-refused");

  // The notice clears with the next request.
  click(reveal(window_, "packs-check"));
  // Looked at right after the click. The new answer is still held back by the pause at hello, so
  // it is the request that cleared the notice and not the reply.
  EXPECT_FALSE(shown(find(window_, "packs-notice")));
}

TEST_F(PanesTest, PacksPaneEmptyUnexpectedClosedAndUnreachable) {
  {
    SCOPED_TRACE("empty");
    start(R"({"replies":{"packs":{"result":{"type":"packs","data":[]}}}})");
    app_->settings().open_at("packs");
    ASSERT_NE(wait_for_item(window_, "packs-pane"), nullptr);
    EXPECT_TRUE(shown(find(window_, "packs-loading")));
    EXPECT_EQ(text_of(find(window_, "packs-loading")), QString::fromUtf8("Asking…"));
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-empty")); }));
    // With no packs there is nothing to check for updates, so the button is not offered.
    EXPECT_FALSE(shown(find(window_, "packs-check")));
    app_.reset();
    fake_.reset();
  }
  {
    SCOPED_TRACE("unexpected, then closed");
    start(std::string(R"({"replies":{"packs":)") + TWO_PACKS +
          R"(,"check_packs":{"result":{"type":"keep_awake","data":true}},"update_pack":null},
              "after":{"update_pack":[{"close":true}]}})");
    app_->settings().open_at("packs");
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-check")); }));
    click(reveal(window_, "packs-check"));
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-notice")); }));
    EXPECT_EQ(text_of(find(window_, "packs-notice")), "unexpected answer");
    // An answer of the wrong type does not count as an empty list: the cards from the last good
    // one stay.
    EXPECT_TRUE(shown(find(window_, "pack-no.example.accounting")));

    // The mark is set before the request so that the test can see what becomes of it. A proper
    // reply would have cleared it.
    click(reveal(window_, "pack-remove-no.example.law"));
    click(reveal(window_, "pack-update-no.example.accounting"));
    ASSERT_TRUE(wait_until([&] { return !requests_of("update_pack").empty(); }));
    QTest::qWait(300);
    // Nothing changes when the connection ends before the reply.
    EXPECT_EQ(packs()->pack_to_remove(), "no.example.law");
    // The notice from the failed check was cleared when the update was sent, and the closed
    // connection does not bring a new one. The statistics pane differs here, as it shows an error
    // in the same case.
    EXPECT_FALSE(shown(find(window_, "packs-notice")));
    EXPECT_TRUE(shown(find(window_, "pack-no.example.accounting")));
    app_.reset();
    fake_.reset();
  }
  {
    SCOPED_TRACE("unreachable");
    start(std::string(R"({"replies":{"packs":)") + TWO_PACKS + "}}");
    app_->settings().open_at("packs");
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, "pack-no.example.law")); }));
    click(reveal(window_, "pack-remove-no.example.law"));
    fake_.reset();
    // With the daemon gone and its socket file removed, the next connection cannot be made at all.
    // This is a different case from the one above, where it opened and then ended early.
    std::filesystem::remove(home_.path() / "run" / "orbrandd.sock");
    click(reveal(window_, "packs-check"));
    ASSERT_TRUE(wait_until([&] { return shown(find(window_, "packs-notice")); }, 60s));
    EXPECT_FALSE(text_of(find(window_, "packs-notice")).isEmpty());
    // The busy state has to end on a failed connect too, or the buttons would stay disabled and
    // the user could not try again.
    EXPECT_FALSE(packs()->busy());
    // A failed connect keeps the mark.
    EXPECT_EQ(packs()->pack_to_remove(), "no.example.law");
    steps_.shot(window_, "packs-unreachable");
  }
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
