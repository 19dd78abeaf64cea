// The live browser view and the login card in process, with the real QML on the offscreen
// platform against the fake daemon, which plays the bot's browser: its states after each command,
// pictures (real JPEGs, and bytes that are none), refused hosts, and the question item a bot's
// browser tool asks the user to sign in with. Checked on the request lines the fake records.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/live_view.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

constexpr std::string_view login_id = "login:0190a5c5-1111-7000-8000-000000000001";

// A picture of the page in one colour, as the daemon sends it.
std::string jpeg_base64(const QColor& color) {
  QImage image(1280, 800, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return bytes.toBase64().toStdString();
}

json event(std::string_view kind, json members) {
  json line = {{"kind", "event"}, {"event", kind}};
  line.update(members);
  return line;
}
json state(bool user, bool recording, std::vector<std::string> refused = {}) {
  return event("browser", {{"bot", "a"},
                           {"state",
                            {{"open", true},
                             {"url", "https://portal.example.no/\u0001login?next=<b>"},
                             {"title", "<i>Sign in</i> · Portal"},
                             {"user_in_control", user},
                             {"recording", recording},
                             {"refused", refused}}}});
}
json frame(std::string jpeg) {
  return event("frame", {{"bot", "a"}, {"jpeg", std::move(jpeg)}, {"width", 1280}, {"height", 800}});
}
json line(const json& value) { return {{"line", value.dump()}}; }
json when_browser(json command, json steps) {
  return {{"method", "browser"}, {"params", {{"command", std::move(command)}}}, {"steps", std::move(steps)}};
}

json script() {
  const json bot = {{"id", "a"},           {"name", "Innboks"},  {"role", "Reads the mail"},
                    {"instructions", ""},  {"agent", "tavik"},   {"color", 1},
                    {"status", "waiting"}, {"created_at", "2025-03-01T08:00:00Z"},
                    {"browser_domains", {"example.com"}}};
  const json question = {
      {"id", "0190a5c5-0000-7000-8000-000000000001"},
      {"thread_id", "0190a5c2-0000-7000-8000-000000000000"},
      {"seq", 1},
      {"content",
       {{"kind", "question"},
        {"request",
         {{"request_id", login_id},
          {"kind", "confirm"},
          {"title", "Sign in needed"},
          {"questions",
           {{{"question", "Please sign in to the portal"},
             {"header", ""},
             {"options", json::array()},
             {"multi_select", false},
             {"prefill", ""},
             {"multiline", false}}}},
          {"input", {{"site", "portal.example.no"}}}}},
        {"answer", nullptr}}},
      {"created_at", "2025-03-01T09:00:00Z"}};
  json user_item = question;
  user_item["id"] = "0190a5c5-0000-7000-8000-000000000002";
  user_item["seq"] = 2;
  user_item["content"] = {{"kind", "user"}, {"text", "I've signed in to portal.example.no. Go on."}};

  // Many refused hosts, the first two drawn first: one that may be allowed, one that may not.
  std::vector<std::string> refused = {"cdn.example.net", "bad host"};
  for (int i = 0; i < 998; ++i) refused.push_back("t" + std::to_string(i) + ".tracker.example");

  return {
      {"replies",
       {{"list_bots", {{"result", {{"type", "bots"}, {"data", {bot}}}}}},
        {"items", {{"result", {{"type", "items"}, {"data", {question}}}}}}}},
      {"after", {{"send", {line(event("item", {{"bot", "a"}, {"item", user_item}}))}}}},
      {"when",
       {when_browser({{"do", "watch"}, {"on", true}},
                     {line(state(false, false, refused)), line(frame(jpeg_base64(Qt::red)))}),
        when_browser({{"do", "control"}, {"user", true}, {"record", false}}, {line(state(true, false))}),
        // Showing how: a frame that is no picture, a cut one, then a new real one.
        when_browser({{"do", "control"}, {"user", true}, {"record", true}},
                     {line(state(true, true)), line(frame("bm90IGEgSlBFRw==")), {{"mark", "bad frame"}}}),
        when_browser({{"do", "control"}, {"user", false}},
                     {line(state(false, false)), line(frame(jpeg_base64(Qt::blue)))})}}};
}

TEST(LivePictures, BytesThatAreNoPictureAreRefusedAndNothingIsKept) {
  orbrand::LivePictures pictures;
  const QByteArray good = QByteArray::fromBase64(QByteArray::fromStdString(jpeg_base64(Qt::green)));
  ASSERT_TRUE(pictures.prepare("w-1", std::string_view(good.constData(), static_cast<std::size_t>(good.size()))));
  QSize size;
  EXPECT_EQ(pictures.requestImage("w-1", &size, {}).pixelColor(640, 400).green(), 255);
  EXPECT_EQ(size, QSize(1280, 800));

  // A JPEG header that claims a picture of 60000 × 60000: more than the decoder will hold.
  QByteArray huge = good;
  const qsizetype sof = huge.indexOf("\xff\xc0");
  ASSERT_GE(sof, 0);
  huge[sof + 5] = '\xea';
  huge[sof + 6] = '\x60';
  huge[sof + 7] = '\xea';
  huge[sof + 8] = '\x60';
  std::string noise(50u << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"empty", ""},
      {"not a picture", "not a JPEG at all"},
      {"a PNG", [] {
         QByteArray png;
         QBuffer buffer(&png);
         buffer.open(QIODevice::WriteOnly);
         QImage(4, 4, QImage::Format_RGB32).save(&buffer, "PNG");
         return png.toStdString();
       }()},
      {"50 MB of noise", noise},
      {"60000 x 60000", huge.toStdString()},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_FALSE(pictures.prepare("w-2", bytes)) << name;
    EXPECT_TRUE(pictures.requestImage("w-2", &size, {}).isNull()) << name;
  }
  // A picture cut short may be drawn in part or refused, but never breaks anything.
  pictures.prepare("w-3", std::string_view(good.constData(), static_cast<std::size_t>(good.size() / 2)));
  pictures.release("w-3");
  EXPECT_EQ(pictures.size(), 1u);
  pictures.release("w-1");
  EXPECT_EQ(pictures.size(), 0u);
}

class LiveViewUiTest : public ui_testing::MainWindowTest {
 protected:
  void open_thread() {
    start(script().dump());
    QQuickItem* row = wait_for_item(window(), "bot-a");
    ASSERT_NE(row, nullptr);
    click(row);
    ASSERT_NE(wait_for_item(window(), "bot-computer"), nullptr);
  }

  // The requests of the method, oldest first, without their ids.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> out;
    for (const auto& text : fake_->lines(1)) {
      json request = json::parse(text);
      if (request.at("method") != method) continue;
      request.erase("id");
      out.push_back(std::move(request));
    }
    return out;
  }
  std::vector<json> commands() const {
    std::vector<json> out;
    // Moves are left out: the pointer resting over the picture may report some.
    for (auto& request : sent("browser")) {
      if (request["params"]["command"].value("kind", "") != "mouseMoved") out.push_back(request["params"]["command"]);
    }
    return out;
  }
  bool commands_end_with(const std::vector<json>& tail) const {
    const auto all = commands();
    return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size()));
  }

  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(window(), name); }
  QObject* live() const {
    QQuickItem* pane = find(window(), "live-view");
    if (pane == nullptr) return nullptr;
    for (QObject* child : pane->findChildren<QObject*>()) {
      if (child->metaObject()->className() == std::string("orbrand::LiveView")) return child;
    }
    return nullptr;
  }
  // The pictures the window's image provider holds, whether a view is open or not.
  int held() const {
    QQmlEngine* engine = qmlEngine(window());
    auto* pictures = engine ? dynamic_cast<orbrand::LivePictures*>(engine->imageProvider("orbrand-live")) : nullptr;
    return pictures ? static_cast<int>(pictures->size()) : -1;
  }
  QString picture() const { return live() ? live()->property("picture").toString() : QString(); }
  QColor centre_colour() {
    QQuickItem* image = find(window(), "computer-picture");
    const QImage shot = window()->grabWindow();
    const QPointF centre = image->mapToScene(QPointF(image->width() / 2, image->height() / 2));
    return shot.pixelColor(centre.toPoint());
  }
};

TEST_F(LiveViewUiTest, WatchTakeOverDriveThePageAndGiveBack) {
  open_thread();
  // Opening: watch on; the first state and picture come.
  click(find(window(), "bot-computer"));
  ASSERT_TRUE(wait_until([&] { return commands_end_with({{{"do", "watch"}, {"on", true}}}); }));
  ASSERT_TRUE(wait_until([&] { return !picture().isEmpty(); }));
  ASSERT_TRUE(wait_until([&] { return text_of("computer-title") == "<i>Sign in</i> · Portal"; }));
  EXPECT_EQ(find(window(), "computer-title")->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(text_of("computer-url"), QString::fromUtf8("https://portal.example.no/\x01login?next=<b>"));
  EXPECT_EQ(text_of("computer-status"), "The bot is in control. Take over to click and type yourself, e.g. to sign in.");
  EXPECT_TRUE(shown("computer-take-over"));
  EXPECT_TRUE(shown("computer-show"));
  EXPECT_FALSE(shown("computer-give-back"));
  EXPECT_FALSE(shown("computer-waiting"));
  EXPECT_EQ(held(), 1);
  ASSERT_TRUE(wait_until([&] { return centre_colour().red() > 200 && centre_colour().blue() < 60; }));
  steps_.shot(window(), "watching");

  // Refused hosts: an allow button for a host the sites accept, plain text for one they do not.
  QQuickItem* allow = wait_for_item(window(), "allow-cdn.example.net");
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->property("text").toString(), "Allow cdn.example.net");
  EXPECT_NE(find(window(), "refused-bad host"), nullptr);
  EXPECT_EQ(find(window(), "allow-bad host"), nullptr);
  click(allow);
  ASSERT_TRUE(wait_until([&] { return !sent("update_bot").empty(); }));
  const json update = sent("update_bot").back()["params"];
  EXPECT_EQ(update["id"], "a");
  EXPECT_EQ(update["patch"]["browser_domains"], json({"example.com", "cdn.example.net"}));

  // Before taking over, a click on the picture sends nothing but takes the focus.
  QQuickItem* page = find(window(), "computer-page");
  ASSERT_NE(page, nullptr);
  const auto before = commands().size();
  click(page);
  ASSERT_TRUE(wait_until([&] { return page->hasActiveFocus(); }));
  QTest::keyClick(window(), Qt::Key_A);
  QTest::qWait(200);
  EXPECT_EQ(commands().size(), before);

  // Take over: the daemon reports the user in control; input goes to the page.
  click(find(window(), "computer-take-over"));
  ASSERT_TRUE(wait_until([&] { return shown("computer-give-back"); }));
  EXPECT_TRUE(wait_until([&] { return commands_end_with({{{"do", "control"}, {"user", true}, {"record", false}}}); }));
  EXPECT_FALSE(shown("computer-take-over"));
  EXPECT_FALSE(shown("computer-show"));
  EXPECT_EQ(text_of("computer-status"),
            "You're in control. The bot sees nothing and can't do anything here until you give it back.");
  ASSERT_TRUE(wait_until([&] { return page->hasActiveFocus(); }));
  steps_.shot(window(), "in-control");

  // The middle of the area is the middle of the page, whatever the scale (within the click's
  // rounding to whole window pixels).
  click(page);
  ASSERT_TRUE(wait_until([&] { return commands().size() >= before + 3; }));
  const auto all = commands();
  ASSERT_GE(all.size(), 2u);
  const json& press = all[all.size() - 2];
  const json& release = all.back();
  EXPECT_EQ(press["kind"], "mousePressed") << json(all).dump();
  EXPECT_EQ(release["kind"], "mouseReleased");
  for (const json* event : {&press, &release}) {
    EXPECT_EQ((*event)["button"], "left");
    EXPECT_EQ((*event)["clicks"], 1);
    EXPECT_NEAR((*event)["x"].get<double>(), 640, 2);
    EXPECT_NEAR((*event)["y"].get<double>(), 400, 2);
  }

  QTest::keyClick(window(), 'A', Qt::ShiftModifier);
  QTest::keyClick(window(), Qt::Key_Left);
  ASSERT_TRUE(wait_until([&] {
    return commands_end_with({{{"do", "key"}, {"key", "a"}, {"text", "A"}, {"modifiers", 8}},
                              {{"do", "key"}, {"key", "ArrowLeft"}, {"text", nullptr}, {"modifiers", 0}}});
  })) << json(commands()).dump();

  // Show the bot how needs the bot in control first: give back, then show.
  click(find(window(), "computer-give-back"));
  ASSERT_TRUE(wait_until([&] { return shown("computer-show"); }));
  EXPECT_TRUE(wait_until([&] { return commands_end_with({{{"do", "control"}, {"user", false}, {"record", false}}}); }));
  // The new picture replaces the old one, which leaves the provider.
  ASSERT_TRUE(wait_until([&] { return centre_colour().blue() > 200 && centre_colour().red() < 60; }));
  EXPECT_EQ(held(), 1);
  const QString blue = picture();

  click(find(window(), "computer-show"));
  ASSERT_TRUE(wait_until([&] {
    return text_of("computer-status").startsWith("Recording what you do.") && fake_->saw_mark("bad frame");
  }));
  // A frame that is no picture keeps the one shown.
  QTest::qWait(300);
  EXPECT_EQ(picture(), blue);
  EXPECT_EQ(held(), 1);
  EXPECT_GT(centre_colour().blue(), 200);
  steps_.shot(window(), "recording");

  // Closing while in control gives back first, then stops watching, and drops the pictures.
  click(find(window(), "computer-close"));
  ASSERT_TRUE(wait_until([&] { return !view()->live_open(); }));
  EXPECT_TRUE(wait_until([&] {
    return commands_end_with({{{"do", "control"}, {"user", false}, {"record", false}}, {{"do", "watch"}, {"on", false}}});
  })) << json(commands()).dump();
  EXPECT_FALSE(shown("live-view"));
  ASSERT_TRUE(wait_until([&] { return held() == 0; })) << held();
  // Opened again, it starts from the daemon's next picture alone.
  click(find(window(), "bot-computer"));
  ASSERT_TRUE(wait_until([&] { return !picture().isEmpty() && picture() != blue; })) << picture().toStdString();
  EXPECT_EQ(held(), 1);
}

TEST_F(LiveViewUiTest, TheLoginCardOpensTheBrowserAndTellsTheBotWhenDone) {
  open_thread();
  const QString open = QString::fromStdString("login-open-" + std::string(login_id));
  const QString done = QString::fromStdString("login-done-" + std::string(login_id));
  QQuickItem* open_button = wait_for_item(window(), open);
  ASSERT_NE(open_button, nullptr);
  EXPECT_TRUE(shown(done));
  EXPECT_FALSE(shown(QString::fromStdString("login-state-" + std::string(login_id))));
  steps_.shot(window(), "waiting card");
  // A thread may ask for several sign-ins: the buttons say which one they finish.
  EXPECT_EQ(ui_testing::accessible_name(open_button), "Open the browser: portal.example.no");
  EXPECT_EQ(ui_testing::accessible_name(find(window(), done)), "Done, continue: portal.example.no");

  click(open_button);
  ASSERT_TRUE(wait_until([&] { return view()->live_open() && shown("computer-give-back"); }));
  EXPECT_TRUE(wait_until([&] {
    return commands_end_with({{{"do", "watch"}, {"on", true}}, {{"do", "control"}, {"user", true}, {"record", false}}});
  }));

  click(find(window(), done));
  ASSERT_TRUE(wait_until([&] { return !sent("send").empty(); }));
  EXPECT_EQ(sent("send").back()["params"], json({{"bot", "a"}, {"text", "I've signed in to portal.example.no. Go on."}}));
  EXPECT_TRUE(wait_until([&] { return commands_end_with({{{"do", "control"}, {"user", false}, {"record", false}}}); }));
  // The user's message follows the card: it is done and its buttons go; the view stays open.
  ASSERT_TRUE(wait_until([&] { return shown(QString::fromStdString("login-state-" + std::string(login_id))); }));
  EXPECT_FALSE(shown(done));
  EXPECT_FALSE(shown(open));
  EXPECT_TRUE(view()->live_open());
  steps_.shot(window(), "done card");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
