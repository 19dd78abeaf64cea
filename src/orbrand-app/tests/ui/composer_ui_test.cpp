// The composer in process, with the real QML on the offscreen platform against the fake daemon:
// files dropped on the conversation (a synthetic drop of text/uri-list), the chips, the keys that
// send, the text area's growth, and dictation through a scripted stand-in for orbrand-listen.

#include <gtest/gtest.h>

#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

// The list_bots reply holds one idle bot with id "a", which gives the row "bot-a" that open_bot
// waits for. The adjacent raw literals join into a single JSON string.
const std::string one_bot =
    R"({"replies":{"list_bots":{"result":{"type":"bots","data":[{"id":"a","name":"Innboks","role":"",)"
    R"("instructions":"","agent":"claude","color":1,"status":"idle","created_at":"2025-03-01T08:00:00Z"}]}}}})";

// Each test calls open_bot first and then drives the window with synthetic events. Results are
// read back from the QML items by object name and from the request lines the fake daemon received.
class ComposerUiTest : public ui_testing::MainWindowTest {
 protected:
  // The window with bot "a" selected and its composer.
  QQuickItem* open_bot() {
    start(one_bot);
    QQuickItem* row = wait_for_item(window(), "bot-a");
    // A gtest ASSERT needs a void function, so a missing row is passed on as null and the caller
    // asserts on the result.
    if (row == nullptr) return nullptr;
    click(row);
    return wait_for_item(window(), "composer");
  }
  // Parses the received lines afresh on each call, so it can be polled inside wait_until. The
  // params come back in the order the requests arrived.
  std::vector<json> sends() const {
    std::vector<json> out;
    for (const auto& line : fake_->lines(1)) {
      json request = json::parse(line);
      if (request["method"] == "send") out.push_back(request["params"]);
    }
    return out;
  }
  // A drag of file URIs entering the conversation, moving over it and dropped there.
  void drag_over(const QByteArray& uri_list, bool drop) {
    QQuickItem* target = find(window(), "conversation");
    // The events go to the window and not to the item, so the centre of the conversation is turned
    // into scene coordinates.
    const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    mime_.setData("text/uri-list", uri_list);
    // Qt Quick settles which item takes the drag on the enter event, so it has to come before the
    // move and the drop. sendEvent delivers at once, which is why events on the stack are enough.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime_, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime_, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &move);
    // Without a drop no leave event follows either, so the drag stays over the conversation and
    // its highlight can be checked.
    if (!drop) return;
    QDropEvent dropped(at, Qt::CopyAction, &mime_, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &dropped);
  }
  // The keys land in whichever item has the focus, so the composer must have it first. QTest maps
  // a plain char only within ASCII, hence "Kjaere" further down.
  void type(std::string_view text) {
    for (const char c : text) QTest::keyClick(window(), c);
  }
  static QString tooltip_of(QQuickItem* item) {
    // ToolTip.text is an attached property; its name resolves only through the imports of the
    // item's own QML context.
    return QQmlProperty(item, "ToolTip.text", qmlContext(item)).read().toString();
  }
  QString composer_text() const { return find(window(), "composer")->property("text").toString(); }

  // Drag events keep a bare pointer to their data, so it lives in the fixture and outlasts each of
  // them.
  QMimeData mime_;
};

TEST_F(ComposerUiTest, DroppedFilesBecomeChipsAndTheKeysSend) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  const fs::path files = home_.path() / "files";
  fs::create_directories(files);
  // The extension in capitals checks that the picture is recognised whatever the case.
  const fs::path picture = files / "Photo.JPG";
  {
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "JPEG"));
  }
  // The temporary streams close at the end of their statements, so the contents are on disk before
  // the drop.
  std::ofstream(files / "notes.txt") << "notes";
  std::ofstream(files / "README") << "no extension";
  // The slash is left out of the percent-encoding so the paths keep their separators. README
  // stands between the two good files, so a refused file that left a gap in the chip numbers would
  // show.
  const QByteArray list = QByteArray("file://") + QUrl::toPercentEncoding(QString::fromStdString(picture.string()), "/") +
                          "\r\nfile://" + QUrl::toPercentEncoding(QString::fromStdString((files / "README").string()), "/") +
                          "\r\nfile://" + QUrl::toPercentEncoding(QString::fromStdString((files / "notes.txt").string()), "/") +
                          "\r\n";

  // While the files are over the conversation it takes the highlight.
  drag_over(list, false);
  ASSERT_TRUE(wait_until([&] { return find(window(), "drop-highlight")->isVisible(); }));
  steps_.shot(window(), "dragged-over");
  drag_over(list, true);
  // The second chip's button exists only once both accepted files are in.
  ASSERT_NE(wait_for_item(window(), "outgoing-1"), nullptr);
  EXPECT_FALSE(find(window(), "drop-highlight")->isVisible());
  EXPECT_EQ(find(window(), "chip-name-0")->property("text").toString(), "Photo.JPG");
  EXPECT_EQ(find(window(), "chip-name-1")->property("text").toString(), "notes.txt");
  EXPECT_TRUE(find(window(), "thumbnail-0")->isVisible());
  // The picture itself is drawn (Image.Ready).
  EXPECT_TRUE(wait_until([&] { return find(window(), "thumbnail-0")->property("status").toInt() == 1; }))
      << find(window(), "thumbnail-0")->property("status").toInt();
  // The text file's thumbnail item exists but is hidden, so visibility is tested and not null.
  EXPECT_FALSE(find(window(), "thumbnail-1")->isVisible());
  EXPECT_LE(find(window(), "chip-name-0")->width(), 180);
  EXPECT_EQ(find(window(), "composer-notice")->property("text").toString(),
            "Orbrand cannot read «README»: pictures, PDF and text files can be sent");
  EXPECT_EQ(tooltip_of(find(window(), "outgoing-0")), "Do not send");
  steps_.shot(window(), "chips");

  // Each chip's button says which file it takes away; taken away from the keyboard, the focus
  // goes back to the message, not to the top of the window with the chip.
  EXPECT_EQ(ui_testing::accessible_name(find(window(), "outgoing-0")), "Do not send: Photo.JPG");
  EXPECT_EQ(ui_testing::accessible_name(find(window(), "outgoing-1")), "Do not send: notes.txt");
  // Tab as the focus reason imitates arriving by keyboard; Space then presses the button.
  find(window(), "outgoing-0")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(window(), Qt::Key_Space);
  // Chips are renumbered from zero: with two of them, removing number 0 makes "outgoing-1" vanish
  // and notes.txt become number 0.
  ASSERT_TRUE(wait_until([&] { return find(window(), "outgoing-1") == nullptr; }));
  EXPECT_EQ(find(window(), "chip-name-0")->property("text").toString(), "notes.txt");
  EXPECT_TRUE(composer->hasActiveFocus());

  // Blank text without files does nothing; Shift+Enter breaks the line; Enter sends.
  composer->forceActiveFocus();
  type("Hei");
  QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
  type("du");
  ASSERT_TRUE(wait_until([&] { return composer_text() == "Hei\ndu"; })) << composer_text().toStdString();
  QTest::keyClick(window(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return sends().size() == 1; }));
  // Only notes.txt is listed, as the picture's chip was removed before sending.
  EXPECT_EQ(sends()[0], (json{{"bot", "a"}, {"text", "Hei\ndu"}, {"files", {(files / "notes.txt").string()}}}));
  EXPECT_TRUE(wait_until([&] { return composer_text().isEmpty() && find(window(), "outgoing-0") == nullptr; }));
  EXPECT_FALSE(find(window(), "composer-notice")->isVisible());

  QTest::keyClick(window(), Qt::Key_Space);
  QTest::keyClick(window(), Qt::Key_Return);
  // Nothing visible marks a message that was not sent, so a fixed wait gives a wrong send time to
  // arrive.
  QTest::qWait(200);
  EXPECT_EQ(sends().size(), 1u);  // only white space: kept, not sent
  type("igjen");
  QTest::keyClick(window(), Qt::Key_Return, Qt::ControlModifier);  // Ctrl+Enter sends here
  ASSERT_TRUE(wait_until([&] { return sends().size() == 2; }));
  // The leading space is the one kept from the blank attempt. With no files attached the request
  // has no "files" key at all.
  EXPECT_EQ(sends()[1], (json{{"bot", "a"}, {"text", " igjen"}}));
  steps_.shot(window(), "sent");

  // The text area grows with its lines, up to ten.
  QQuickItem* scroller = find(window(), "composer-scroller");
  const qreal one_line = scroller->height();
  // Three breaks make four lines, which must stand taller than three times the single-line height.
  for (int i = 0; i < 3; ++i) QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return scroller->height() > 3 * one_line; }));
  const qreal four_lines = scroller->height();
  // Thirty more breaks make 34 lines, far past the limit, yet the height must stay below twelve
  // single lines.
  for (int i = 0; i < 30; ++i) QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
  ASSERT_TRUE(wait_until([&] { return scroller->height() > four_lines; }));
  EXPECT_LT(scroller->height(), 12 * one_line);
  steps_.shot(window(), "ten-lines");
}

TEST_F(ComposerUiTest, DictationWritesIntoTheComposer) {
  // Both variables are set before open_bot starts the app, and the named guards hold them until
  // the test ends.
  testing_support::ScopedEnv helper("ORBRAND_LISTEN",
                                    (testing_support::source_dir() / "tests/fakes/listen_helper.py").c_str());
  // The second partial is shorter than the first, so text that was only appended to or extended
  // would fail the test.
  std::ofstream(home_.path() / "script.json")
      << json{{"record", (home_.path() / "record.json").string()},
              {"lines", {R"({"partial":"go forward"})", R"({"partial":"go"})"}},
              {"pause", 0.3},
              {"then", "final"},
              {"final_pause", 1.5},
              {"final", "go forward ten meters"}}
             .dump();
  testing_support::ScopedEnv script("FAKE_LISTEN_SCRIPT", (home_.path() / "script.json").c_str());
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  QQuickItem* listen = wait_for_item(window(), "listen");
  ASSERT_NE(listen, nullptr);
  const auto icon = [&] { return QQmlProperty::read(listen, "icon.source").toString(); };
  EXPECT_TRUE(icon().endsWith("mic.svg")) << icon().toStdString();
  EXPECT_EQ(tooltip_of(listen), "Speak instead of typing: the words go into the box, and Enter sends them");
  composer->forceActiveFocus();
  // The typed trailing space separates the dictated words, which are expected directly after it.
  type("Kjaere deg ");
  click(listen);
  ASSERT_TRUE(wait_until([&] { return icon().endsWith("circle-stop.svg"); }));
  EXPECT_EQ(tooltip_of(listen), "Listening… click to stop (it also stops after a pause)");
  // The partial lines replace each other after the typed text.
  ASSERT_TRUE(wait_until([&] { return composer_text() == "Kjaere deg go forward"; }, 30s)) << composer_text().toStdString();
  ASSERT_TRUE(wait_until([&] { return composer_text() == "Kjaere deg go"; }, 30s)) << composer_text().toStdString();
  steps_.shot(window(), "listening");
  // A second click asks to finish; the look stays until the final line.
  click(listen);
  // Checked without waiting, because the stop icon must still be there right after the click,
  // before the final text arrives.
  EXPECT_TRUE(icon().endsWith("circle-stop.svg"));
  // The final text replaces the last partial "go" and leaves the typed words alone.
  ASSERT_TRUE(wait_until([&] { return composer_text() == "Kjaere deg go forward ten meters"; }, 30s))
      << composer_text().toStdString();
  ASSERT_TRUE(wait_until([&] { return icon().endsWith("mic.svg"); }));
  // The click was on the listen button, so the focus has to come back for Enter to send the
  // dictated text.
  EXPECT_TRUE(wait_until([&] { return composer->hasActiveFocus(); }));
  EXPECT_FALSE(find(window(), "listen-error")->isVisible());
  steps_.shot(window(), "heard");
}

TEST_F(ComposerUiTest, NoHelperNoButton) {
  testing_support::ScopedEnv helper("ORBRAND_LISTEN", nullptr);
  ASSERT_NE(open_bot(), nullptr);
  // The button is still in the item tree without a helper, so the test requires it to exist and be
  // hidden.
  QQuickItem* listen = find(window(), "listen");
  ASSERT_NE(listen, nullptr);
  EXPECT_FALSE(listen->isVisible());
  // isVisible also counts hidden parents; a visible send button shows that the window's controls
  // are on view and that listen is missing by itself.
  EXPECT_TRUE(find(window(), "send")->isVisible());
}

}  // namespace

// Qt Quick windows need a QGuiApplication first, so the harness runs the tests in place of gtest's
// stock main.
int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
