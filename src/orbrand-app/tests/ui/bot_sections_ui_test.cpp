// The lower sections of a bot's settings page and the routine chips, with the real QML on a real
// X display (the runner, tests/e2e/session.sh, makes one) against the fake daemon: what each
// section shows from the daemon's lists, the requests its presses send, and the pairing code read
// back by /usr/bin/zbarimg from a screenshot of the display.

#include <gtest/gtest.h>

#include <QColor>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string bot(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"id":"{}","name":"{}","role":"","instructions":"","agent":"tavik","color":1,)"
                     R"("status":"idle","created_at":"2025-03-01T08:00:00Z"}})",
                     id, name);
}

std::string routine(std::string_view id, std::string_view name, bool enabled, std::string_view created,
                    std::string_view schedule, std::string_view condition = "null") {
  return fmt::format(R"({{"id":"{}","bot":"a","name":"{}","prompt":"Go","schedule":{},"condition":{},"enabled":{},)"
                     R"("next_run_at":null,"last_run_at":null,"created_by":"user","created_at":"{}"}})",
                     id, name, schedule, condition, enabled ? "true" : "false", created);
}

std::string result(std::string_view type, std::string_view data) {
  return fmt::format(R"({{"result":{{"type":"{}","data":{}}}}})", type, data);
}

// A daemon line that the window takes whatever request it answers.
std::string unasked(std::string_view type, std::string_view data) {
  return fmt::format(R"({{"line":{}}})",
                     app_testing::quoted(fmt::format(R"({{"kind":"reply","id":900,"result":{{"type":"{}","data":{}}}}})", type, data)));
}

const std::string weekdays_0915 = R"({"kind":"weekdays","time":"09:15","tz":"Europe/Oslo"})";
const std::string hourly = R"({"kind":"interval","minutes":60})";

// Bot "a" (the one whose page opens) with two routines listed newest first, one waiting for bot
// "b"'s runs; gmail connected; a held-back and an accepted memory; one skill; notifications off
// with a phone paired; the daemon's answers to the page's presses.
std::string script(std::string_view pairing_url = "https://pair.example.test/p#k=Zx9") {
  const std::string routines =
      app_testing::list({routine("r2", "After sorting", true, "2025-03-02T08:00:00Z", hourly,
                                 R"({"kind":"run_finished","bot":"b"})"),
                         routine("r1", "Morning", true, "2025-03-01T08:00:00Z", weekdays_0915)});
  const std::string paused = routine("r1", "Morning", false, "2025-03-01T08:00:00Z", weekdays_0915);
  return fmt::format(
      R"({{"replies":{{)"
      R"("list_bots":{},"routines":{},)"
      R"("connections":{},"memories":{},"skills":{},)"
      R"("ntfy":{},"phones":{},"phone_chat":{},)"
      R"("pair_phone":{},)"
      R"("connect_token":{{"error":"GitHub refused the token: Bad credentials"}},)"
      R"("test_skill":{{"error":"The skill test failed: no browser"}},)"
      R"("create_routine":{{"error":"a routine named «Deadlines» exists"}}}},)"
      R"("after":{{"set_routine_enabled":[{{"line":{}}}]}},)"
      R"("when":[{{"method":"ntfy","params":{{"enable":true}},"steps":[{}]}}]}})",
      result("bots", app_testing::list({bot("a", "Innboks"), bot("b", "Inbox Manager")})), result("routines", routines),
      result("connections",
             R"([{"bot":"a","connector":"gmail","account":"post@example.no","connected_at":"2025-03-01T08:15:30Z"}])"),
      result("memories",
             R"([{"id":"m1","bot":"a","text":"Kari is the accountant.","written_by":"bot","after_outside_text":true,)"
             R"("updated_at":"2025-03-01T08:15:30Z"},)"
             R"({"id":"m2","bot":"a","text":"Invoices go to Kari.","written_by":"user","after_outside_text":false,)"
             R"("updated_at":"2025-03-01T08:15:30Z"}])"),
      result("skills", R"([{"id":"s1","bot":"a","name":"Fetch invoices","steps":"Open the portal\nDownload it\n\n   \n",)"
                       R"("check":"","boundary":"","on_failure":"","updated_at":"2025-03-01T08:15:30Z"}])"),
      result("ntfy", R"({"server":null,"topic":null})"),
      result("phones", R"([{"id":"p1","name":"Kari's phone","paired_at":"2025-03-01T12:00:00Z"}])"),
      result("phone_chat", "false"),
      result("phone_pairing",
             fmt::format(R"({{"url":{},"until":"2025-03-01T12:10:00Z"}})", app_testing::quoted(pairing_url))),
      app_testing::quoted(fmt::format(R"({{"kind":"event","event":"routine","routine":{}}})", paused)),
      unasked("ntfy", R"({"server":"https://ntfy.example.test","topic":"orbrand-7f3a"})"));
}

class BotSectionsTest : public ui_testing::MainWindowTest, public ui_testing::PageUser {
 protected:
  QQuickWindow* page_window() const override { return window(); }

  void SetUp() override {
    MainWindowTest::SetUp();
    if (std::getenv("DISPLAY") == nullptr) {
      if (testing_support::in_ci()) FAIL() << "no display: run under tests/e2e/session.sh";
      GTEST_SKIP() << "skipped: no display";
    }
  }

  // Selects bot "a" and opens its settings page once the daemon's lists are in.
  void open_page(const std::string& daemon_script) {
    ASSERT_NO_FATAL_FAILURE(open_thread(daemon_script));
    click(wait_for_item(window(), "bot-settings"));
    ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
    ASSERT_TRUE(wait_until([&] { return shown("accept-m1") && shown("skill-test-s1"); }));
  }

  // Selects bot "a": its conversation with the routine chips in the header.
  void open_thread(const std::string& daemon_script) {
    start(daemon_script);
    QQuickItem* row = wait_for_item(window(), "bot-a");
    ASSERT_NE(row, nullptr);
    click(row);
    ASSERT_NE(wait_for_item(window(), "routine-r1"), nullptr) << "the chips come with the routines";
  }

  std::string text_of(const QString& name) const { return ui_testing::text_of(window(), name).toStdString(); }
  bool starts(const QString& name, std::string_view prefix) const { return text_of(name).starts_with(prefix); }
  QColor colour(const QString& name) const {
    QQuickItem* item = find(window(), name);
    return item ? item->property("color").value<QColor>() : QColor();
  }
  std::string kind(const QString& name) const {
    QQuickItem* item = find(window(), name);
    return item ? item->property("kind").toString().toStdString() : std::string();
  }
  // A colour of the theme, as the QML reads it.
  QColor style(const QString& role) const {
    QQmlExpression expression(qmlContext(window()), nullptr, "Style." + role);
    return expression.evaluate().value<QColor>();
  }

  // The params of the requests of the method the window sent, oldest first.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> out;
    for (const auto& line : fake_->lines(1)) {
      json request = json::parse(line);
      if (request.at("method") == method) out.push_back(request.value("params", json()));
    }
    return out;
  }
};

TEST_F(BotSectionsTest, ConnectionsRowsTokensAndTheConnectChoice) {
  open_page(script());
  const struct {
    const char* connector;
    const char* state;
    const char* button;
    bool token;
  } rows[] = {
      {"outlook", "Not connected", "outlook-connect", false},
      {"gmail", "Connected to post@example.no", "gmail-disconnect", false},
      {"teams", "Not connected", "teams-connect", false},
      {"github", "Not connected", "github-connect", true},
      {"workspace", "Not connected", "workspace-connect", true},
      {"vendra", "Not connected", "vendra-connect", true},
  };
  QQuickItem* previous = nullptr;
  for (const auto& row : rows) {
    const QString connector = row.connector;
    SCOPED_TRACE(row.connector);
    EXPECT_EQ(text_of("connection-state-" + connector), row.state);
    EXPECT_TRUE(shown(row.button));
    EXPECT_EQ(shown("input-token-" + connector), row.token);
    // The rows stand in the table's order, top to bottom.
    QQuickItem* item = find(window(), "connection-" + connector);
    ASSERT_NE(item, nullptr);
    if (previous != nullptr) {
      EXPECT_GT(item->mapToScene({0, 0}).y(), previous->mapToScene({0, 0}).y());
    }
    previous = item;
  }
  // A mailbox is connected: the one-mailbox blurb, and no blurb for gmail (it has none) while
  // the others not connected keep theirs.
  EXPECT_TRUE(starts("connections-mail-blurb", "One mailbox per bot"));
  EXPECT_TRUE(starts("connections-blurb-0", "GitHub:"));
  // Mail on Mac is not offered on Linux.
  EXPECT_EQ(find(window(), "connection-applemail"), nullptr);
  EXPECT_FALSE(shown("applemail-connect"));
  EXPECT_FALSE(shown("connect-notice"));

  // GitHub with an empty field asks for a plain connect; workspace's empty field earns the hint
  // and sends nothing.
  press("github-connect");
  ASSERT_TRUE(wait_until([&] { return sent("connect").size() == 1; }));
  EXPECT_EQ(sent("connect")[0], json::parse(R"({"bot":"a","connector":"github"})"));
  press("workspace-connect");
  ASSERT_TRUE(wait_until([&] { return shown("connect-notice"); }));
  EXPECT_TRUE(starts("connect-notice", "Pair a full-access client")) << text_of("connect-notice");
  EXPECT_TRUE(sent("connect_token").empty());

  // A typed token shows as dots and goes as typed, trimmed; the daemon's refusal is the notice.
  QQuickItem* token = reveal("input-token-github");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->property("echoMode").toInt(), 2) << "password echo";
  type("input-token-github", " ghp_Secret42 ");
  EXPECT_NE(token->property("displayText").toString(), "ghp_Secret42");
  EXPECT_FALSE(token->property("displayText").toString().contains("Secret"));
  steps_.shot(window(), "token-typed");
  press("github-connect");
  ASSERT_TRUE(wait_until([&] { return sent("connect_token").size() == 1; }));
  EXPECT_EQ(sent("connect_token")[0]["token"], "ghp_Secret42");
  EXPECT_EQ(sent("connect_token")[0]["connector"], "github");
  ASSERT_TRUE(wait_until([&] { return text_of("connect-notice") == "GitHub refused the token: Bad credentials"; }));
  EXPECT_EQ(sent("connect").size(), 1u);

  // Disconnect on the connected row.
  press("gmail-disconnect");
  ASSERT_TRUE(wait_until([&] { return sent("disconnect").size() == 1; }));
  EXPECT_EQ(sent("disconnect")[0]["connector"], "gmail");
  steps_.shot(window(), "connections");
}

TEST_F(BotSectionsTest, MemoryAndSkills) {
  open_page(script());
  // The held-back memory waits for Accept, in the warning colour; the accepted one only has Delete.
  EXPECT_EQ(text_of("held-back-m1"), "Written after outside text – not used until you accept it");
  EXPECT_EQ(colour("held-back-m1"), style("warning"));
  EXPECT_FALSE(shown("held-back-m2"));
  EXPECT_FALSE(shown("accept-m2"));
  EXPECT_TRUE(shown("forget-m2"));
  EXPECT_FALSE(shown("memory-empty"));

  press("accept-m1");
  ASSERT_TRUE(wait_until([&] { return sent("save_memory").size() == 1; }));
  EXPECT_EQ(sent("save_memory")[0], json::parse(R"({"bot":"a","id":"m1","text":"Kari is the accountant."})"));
  press("forget-m2");
  ASSERT_TRUE(wait_until([&] { return sent("delete_memory").size() == 1; }));
  EXPECT_EQ(sent("delete_memory")[0]["id"], "m2");

  // A blank text sends nothing and stays; a text goes trimmed, as a new memory.
  type("input-memory", "   ");
  press("memory-add");
  QTest::qWait(200);
  EXPECT_EQ(sent("save_memory").size(), 1u);
  EXPECT_EQ(text_of("input-memory"), "   ");
  type("input-memory", "  Kari likes PDF  ");
  press("memory-add");
  ASSERT_TRUE(wait_until([&] { return sent("save_memory").size() == 2; }));
  EXPECT_EQ(sent("save_memory")[1]["id"], nullptr);
  EXPECT_EQ(sent("save_memory")[1]["text"], "Kari likes PDF");
  ASSERT_TRUE(wait_until([&] { return text_of("input-memory").empty(); }));

  // Two lines with text, an empty one and one of spaces: two steps. A failed test shows in the
  // danger colour.
  EXPECT_EQ(text_of("skill-steps-s1"), "2 steps");
  EXPECT_FALSE(shown("skill-notice"));
  press("skill-test-s1");
  ASSERT_TRUE(wait_until([&] { return text_of("skill-notice") == "The skill test failed: no browser"; }));
  EXPECT_EQ(colour("skill-notice"), style("danger"));
  EXPECT_EQ(sent("test_skill").size(), 1u);
  press("skill-delete-s1");
  ASSERT_TRUE(wait_until([&] { return sent("delete_skill").size() == 1; }));
  reveal("settings-skills");
  steps_.shot(window(), "memory-and-skills");
}


// Scans a screenshot of the whole display with /usr/bin/zbarimg: what it read, one code a line.
std::string scan_display(const std::filesystem::path& folder, const std::string& step) {
  const auto picture = folder / (step + ".png");
  const auto taken = testing_support::run({"/usr/bin/import", "-window", "root", picture.string()});
  if (taken.exit_code != 0) return "<no screenshot: " + taken.err + ">";
  return testing_support::run({"/usr/bin/zbarimg", "--raw", "-q", picture.string()}).out;
}

TEST_F(BotSectionsTest, PhoneOffThenOnWithPairedPhones) {
  open_page(script());
  // Off: the heading, Off, Turn on and the blurb, though a phone is paired.
  EXPECT_EQ(text_of("phone-state"), "Off");
  EXPECT_TRUE(shown("ntfy-on"));
  EXPECT_TRUE(starts("phone-blurb", "Proposals come with Approve and Reject buttons."));
  for (const char* hidden : {"phone-signed", "pair-phone", "remove-phone-p1", "phone-chat", "phone-pairing"})
    EXPECT_FALSE(shown(hidden)) << hidden;

  press("ntfy-on");
  ASSERT_TRUE(wait_until([&] { return shown("ntfy-off") && !sent("ntfy").empty(); }));
  EXPECT_EQ(sent("ntfy").back()["enable"], true);
  // The address comes with the daemon's answer.
  ASSERT_TRUE(wait_until([&] {
    return text_of("phone-state") == "On: subscribe to https://ntfy.example.test/orbrand-7f3a in the ntfy app";
  })) << text_of("phone-state");
  EXPECT_EQ(text_of("pair-phone"), "Pair another");
  EXPECT_TRUE(starts("phone-signed-text", "Decisions from the phone count only signed"));
  EXPECT_EQ(text_of("phone-paired-p1"), "paired 01.03.2025");
  EXPECT_FALSE(shown("phone-pairing"));

  // The chat switch turns at once; removing a phone asks the daemon.
  EXPECT_EQ(text_of("phone-chat"), "Off");
  press("phone-chat");
  ASSERT_TRUE(wait_until([&] { return text_of("phone-chat") == "On"; }));
  // The switch turns before the request reaches the daemon (the page's first phone_chat only asks,
  // without "on").
  ASSERT_TRUE(wait_until([&] {
    const auto lines = sent("phone_chat");
    return !lines.empty() && lines.back().contains("on") && !lines.back()["on"].is_null();
  }));
  EXPECT_EQ(sent("phone_chat").back()["on"], true);
  press("remove-phone-p1");
  ASSERT_TRUE(wait_until([&] { return sent("remove_phone").size() == 1; }));
  EXPECT_EQ(sent("remove_phone")[0]["id"], "p1");
  reveal("settings-phone");
  steps_.shot(window(), "phone-on");
}

TEST_F(BotSectionsTest, ThePairingCodeOnScreenScansBackToTheLink) {
  REQUIRE_PROGRAM("/usr/bin/import");
  REQUIRE_PROGRAM("/usr/bin/zbarimg");
  std::string long_url = "https://pair.example.test/phone?offer=";
  while (long_url.size() < 300) long_url += "Ab3-_9zQ";
  long_url.resize(300);
  // Far beyond what any code holds: no code, the rest of the row as usual.
  std::string too_long = "https://pair.example.test/phone?offer=" + std::string(3000, 'x');
  const struct {
    std::string url;
    bool code;
  } cases[] = {{"https://p.no/a?k=Zx9", true}, {long_url, true}, {too_long, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.size());
    app_.reset();
    fake_.reset();
    open_page(script(c.url));
    press("ntfy-on");
    ASSERT_TRUE(wait_until([&] { return shown("pair-phone"); }));
    press("pair-phone");
    ASSERT_TRUE(wait_until([&] { return shown("phone-pairing"); }));
    EXPECT_TRUE(starts("phone-scan", "Scan the code with the phone's camera"));
    EXPECT_EQ(text_of("phone-until"), "The code holds until 13:10.");
    QQuickItem* code = find(window(), "phone-qr");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->isVisible(), c.code);
    if (!c.code) continue;
    reveal("phone-pairing");
    ASSERT_TRUE(wait_until([&] { return code->property("status").toInt() == 1; })) << "the picture is ready";
    // Whole 3 px cells and 12 px of quiet zone on each side, drawn at its own size.
    const int side = static_cast<int>(code->width());
    EXPECT_EQ(side, static_cast<int>(code->height()));
    EXPECT_EQ((side - 24) % 3, 0) << side;
    QTest::qWait(300);  // the frame reaches the display
    const auto shot = steps_.shot(window(), "pairing-" + std::to_string(++round));
    EXPECT_EQ(scan_display(shot.parent_path(), "display-" + std::to_string(round)), c.url + "\n");
  }
}

TEST_F(BotSectionsTest, RoutineChipsAndPanel) {
  open_thread(script());
  // Chips in the header, oldest first, the other bot named by its name.
  EXPECT_EQ(text_of("routine-r1"), "Morning · every weekday at 09:15");
  EXPECT_EQ(text_of("routine-r2"), "After sorting · when Inbox Manager finishes");
  ASSERT_NE(find(window(), "routine-r2"), nullptr);
  EXPECT_LT(find(window(), "routine-r1")->x(), find(window(), "routine-r2")->x());
  EXPECT_EQ(colour("routine-r1-text"), style("text"));
  steps_.shot(window(), "chips");

  // A chip pauses: the request carries the opposite, the label follows the daemon's changed
  // routine.
  click(find(window(), "routine-r1"));
  ASSERT_TRUE(wait_until([&] { return sent("set_routine_enabled").size() == 1; }));
  EXPECT_EQ(sent("set_routine_enabled")[0], json::parse(R"({"id":"r1","enabled":false})"));
  ASSERT_TRUE(wait_until([&] { return text_of("routine-r1") == "Morning · every weekday at 09:15 · paused"; }));
  EXPECT_EQ(colour("routine-r1-text"), style("muted"));

  // The panel, oldest first, never names another bot.
  click(wait_for_item(window(), "bot-settings"));
  ASSERT_NE(wait_for_item(window(), "routine-row-r2"), nullptr);
  EXPECT_EQ(text_of("routine-description-r2"), "when another bot finishes");
  ASSERT_NE(reveal("routine-row-r1"), nullptr);
  EXPECT_LT(find(window(), "routine-row-r1")->mapToScene({0, 0}).y(), find(window(), "routine-row-r2")->mapToScene({0, 0}).y());
  EXPECT_EQ(text_of("routine-toggle-r1"), "Resume");
  EXPECT_EQ(text_of("routine-toggle-r2"), "Pause");
  EXPECT_FALSE(shown("routines-empty"));
  press("routine-toggle-r2");
  ASSERT_TRUE(wait_until([&] { return sent("set_routine_enabled").size() == 2; }));
  EXPECT_EQ(sent("set_routine_enabled")[1], json::parse(R"({"id":"r2","enabled":false})"));

  // Delete needs a second press on the same row; pressing another moves the mark.
  press("routine-delete-r1");
  ASSERT_TRUE(wait_until([&] { return text_of("routine-delete-r1") == "Delete it?"; }));
  press("routine-delete-r2");
  ASSERT_TRUE(wait_until([&] { return text_of("routine-delete-r2") == "Delete it?"; }));
  EXPECT_EQ(text_of("routine-delete-r1"), "Delete");
  press("routine-delete-r2");
  ASSERT_TRUE(wait_until([&] { return sent("delete_routine").size() == 1; }));
  EXPECT_EQ(sent("delete_routine")[0]["id"], "r2");
  EXPECT_EQ(text_of("routine-delete-r2"), "Delete");

  // The form: Weekly picks Monday, a day can be chosen; a bad time keeps everything typed.
  EXPECT_FALSE(shown("routine-form"));
  press("routine-new");
  ASSERT_TRUE(wait_until([&] { return shown("routine-form"); }));
  EXPECT_EQ(kind("every-weekday"), "primary");
  EXPECT_FALSE(shown("weekday-0"));
  press("every-week");
  ASSERT_TRUE(wait_until([&] { return shown("weekday-0"); }));
  EXPECT_EQ(kind("weekday-0"), "primary");
  press("weekday-2");
  ASSERT_TRUE(wait_until([&] { return kind("weekday-2") == "primary"; }));
  type("routine-name", "Deadlines");
  type("routine-prompt", "List the deadlines");
  type("routine-time", "7 :30");
  press("routine-save");
  ASSERT_TRUE(wait_until([&] { return text_of("routine-message") == "«7 :30» is not a time: write it like 08:00"; }));
  EXPECT_TRUE(sent("create_routine").empty());
  EXPECT_EQ(text_of("routine-name"), "Deadlines");

  // Stood still for some days; then a valid save goes out whole, and the daemon's refusal opens
  // the form again with its words, name and prompt cleared.
  EXPECT_FALSE(shown("routine-days"));
  press("routine-case-stalled");
  ASSERT_TRUE(wait_until([&] { return shown("routine-days"); }));
  EXPECT_EQ(text_of("routine-days"), "7");
  type("routine-days", "14");
  type("routine-time", "8:5");
  reveal("routine-form");
  steps_.shot(window(), "routine-form");
  press("routine-save");
  ASSERT_TRUE(wait_until([&] { return sent("create_routine").size() == 1; }));
  EXPECT_EQ(sent("create_routine")[0].dump(),
            json::parse(R"({"bot":"a","name":"Deadlines","prompt":"List the deadlines",)"
                        R"("schedule":{"kind":"weekly","weekday":2,"time":"08:05","tz":""},)"
                        R"("condition":{"kind":"case_stalled","days":14}})")
                .dump());
  ASSERT_TRUE(wait_until([&] { return text_of("routine-message") == "a routine named «Deadlines» exists"; }));
  EXPECT_TRUE(shown("routine-form"));
  EXPECT_EQ(text_of("routine-name"), "");
  EXPECT_EQ(text_of("routine-time"), "8:5");
  reveal("routine-message");
  steps_.shot(window(), "routine-refused");

  // Cancel closes the form; the button opens it again.
  press("routine-cancel");
  ASSERT_TRUE(wait_until([&] { return shown("routine-new") && !shown("routine-form"); }));
  EXPECT_FALSE(shown("routine-message"));
}

}  // namespace

int main(int argc, char** argv) {
  // The display the runner made; local times in one zone.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  ::setenv("TZ", "Europe/Oslo", 1);
  return ui_testing::run(argc, argv);
}
