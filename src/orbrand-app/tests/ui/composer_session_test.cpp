// The composer on a real X display with a session bus of its own (the runner, tests/e2e/session.sh,
// makes both): xclip puts content on the clipboard and xdotool presses Ctrl+V in the composer;
// Ctrl+Enter outside the composer shows the bot's newest saved file through a fake file manager
// (tests/fakes/file_manager.py on the bus), else opens its folder through a recording program.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/desktop_bus.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string bots_script(std::string_view items) {
  return fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{{"id":"a","name":"Kunder: mars",)"
      R"("role":"","instructions":"","agent":"claude","color":1,"status":"idle",)"
      R"("created_at":"2025-03-01T08:00:00Z"}}]}}}},"items":{{"result":{{"type":"items","data":{}}}}}}}}})",
      items);
}

class ComposerSessionTest : public ui_testing::MainWindowTest {
 protected:
  QQuickItem* open_bot(const std::string& items = "[]") {
    start(bots_script(items));
    QQuickItem* row = wait_for_item(window(), "bot-a");
    if (row == nullptr) return nullptr;
    click(row);
    return wait_for_item(window(), "composer");
  }
  // Puts content on the clipboard with xclip, which serves it until it is replaced.
  void put_on_clipboard(const QString& target, const QByteArray& bytes) {
    end_xclip();
    xclip_ = std::make_unique<QProcess>();
    xclip_->start("/usr/bin/xclip", {"-quiet", "-selection", "clipboard", "-t", target, "-i"});
    ASSERT_TRUE(xclip_->waitForStarted(10000));
    xclip_->write(bytes);
    xclip_->closeWriteChannel();
    // xclip owns the selection once its input has ended.
    ASSERT_TRUE(wait_until([&] {
      const auto targets = testing_support::run({"/usr/bin/xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"});
      return targets.out.find(target.toStdString()) != std::string::npos;
    }, 20s));
  }
  void end_xclip() {
    if (!xclip_) return;
    xclip_->kill();
    xclip_->waitForFinished(10000);
    xclip_.reset();
  }
  // Ctrl+V from the X server, as a keyboard would.
  void paste_with_xdotool() {
    const auto pressed = testing_support::run({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+v"});
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
  }
  QString composer_text() const { return find(window(), "composer")->property("text").toString(); }
  QStringList chips() const {
    QStringList names;
    for (int i = 0;; ++i) {
      QQuickItem* name = find(window(), QString("chip-name-%1").arg(i));
      if (name == nullptr) return names;
      names << name->property("text").toString();
    }
  }
  void TearDown() override {
    end_xclip();
    orbrand::opener::set_shared(nullptr);
    MainWindowTest::TearDown();
    opener_.reset();
  }

  std::unique_ptr<QProcess> xclip_;
  std::unique_ptr<orbrand::opener::Opener> opener_;
};

TEST_F(ComposerSessionTest, PastingPicturesFilesAndText) {
  REQUIRE_DISPLAY();
  REQUIRE_PROGRAM("/usr/bin/xclip");
  REQUIRE_PROGRAM("/usr/bin/xdotool");
  // Pasted pictures are saved in the temporary folder: this test's own, which goes with it.
  testing_support::ScopedEnv temporary("TMPDIR", home_.path().c_str());
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  composer->forceActiveFocus();
  ASSERT_TRUE(wait_until([&] { return composer->hasActiveFocus(); }));

  QByteArray png;
  {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
  }
  const fs::path own = fs::path(QDir::tempPath().toStdString()) / fmt::format("orbrand-{}", ::getuid());

  // A PNG picture: saved under the local time and attached; nothing pasted as text.
  put_on_clipboard("image/png", png);
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return chips().size() == 1; }, 30s));
  EXPECT_TRUE(chips()[0].startsWith("Pasted picture ")) << chips()[0].toStdString();
  EXPECT_TRUE(chips()[0].endsWith(".png"));
  EXPECT_EQ(composer_text(), "");
  const auto attached = view()->view().state().composer_files;
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(fs::path(attached[0]).parent_path(), own);
  std::ifstream saved(attached[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), png.toStdString());
  steps_.shot(window(), "picture");

  // A WebP picture: the notice; plain text then pastes as usual.
  put_on_clipboard("image/webp", "RIFF\x10\0\0\0WEBPVP8 ");
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return find(window(), "composer-notice")->isVisible(); }, 30s));
  EXPECT_EQ(find(window(), "composer-notice")->property("text").toString(),
            "That picture cannot be sent: save it as PNG or JPEG first");
  EXPECT_EQ(composer_text(), "");
  put_on_clipboard("UTF8_STRING", "vanlig tekst");
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return composer_text() == "vanlig tekst"; }, 30s)) << composer_text().toStdString();
  EXPECT_EQ(chips().size(), 1);

  // A file list: through the same checks as a drop.
  const fs::path notes = home_.path() / "møte notater.txt";
  std::ofstream(notes) << "notes";
  put_on_clipboard("text/uri-list", QByteArray("file://") +
                                        QUrl::toPercentEncoding(QString::fromStdString(notes.string()), "/") + "\r\n");
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return chips().size() == 2; }, 30s));
  EXPECT_EQ(chips()[1], "møte notater.txt");
  EXPECT_EQ(composer_text(), "vanlig tekst");

  // Two kinds at once, offered by this app itself (xclip offers one): a PNG with text attaches
  // the picture and pastes nothing; a WebP with text tells of the picture and pastes the text.
  end_xclip();
  const auto offer = [](const QString& picture_kind, const QByteArray& picture, const QString& text) {
    auto* data = new QMimeData;
    data->setData(picture_kind, picture);
    data->setText(text);
    QGuiApplication::clipboard()->setMimeData(data);
  };
  offer("image/png", png, "ord");
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return chips().size() == 3; }, 30s));
  EXPECT_EQ(composer_text(), "vanlig tekst");
  offer("image/webp", "RIFF\x10\0\0\0WEBPVP8 ", " og mer");
  paste_with_xdotool();
  ASSERT_TRUE(wait_until([&] { return composer_text() == "vanlig tekst og mer"; }, 30s)) << composer_text().toStdString();
  EXPECT_EQ(find(window(), "composer-notice")->property("text").toString(),
            "That picture cannot be sent: save it as PNG or JPEG first");
  EXPECT_EQ(chips().size(), 3);
  steps_.shot(window(), "pasted");
}

TEST_F(ComposerSessionTest, CtrlEnterShowsTheNewestSavedFileElseTheFolder) {
  REQUIRE_DISPLAY();
  REQUIRE_PYTHON_MODULE("dbus");
  REQUIRE_PYTHON_MODULE("gi");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const fs::path record = home_.path() / "file-manager.jsonl";
  testing_support::FakeService manager("file_manager", {"--record", record.string()},
                                       {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  ASSERT_TRUE(manager.ok()) << manager.error();
  // Opened folders go to a recording program in place of xdg-open.
  const fs::path opened = home_.path() / "opened.txt";
  const fs::path program = home_.path() / "xdg-open";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);

  const fs::path folders = home_.path() / "Orbrand";
  testing_support::ScopedEnv folders_env("ORBRAND_FOLDERS", folders.c_str());
  const fs::path report = home_.path() / "out" / "rapport mars.pdf";
  fs::create_directories(report.parent_path());
  std::ofstream(report) << "%PDF-1.4";
  const std::string items = fmt::format(
      R"([{{"id":"0190a5c5-0000-7000-8000-000000000001","thread_id":"0190a5c2-0000-7000-8000-000000000000",)"
      R"("seq":1,"content":{{"kind":"notice","text":{},"is_error":false}},"created_at":"2025-03-01T09:00:00Z"}}])",
      app_testing::quoted("📄 Saved " + report.string()));
  QQuickItem* composer = open_bot(items);
  ASSERT_NE(composer, nullptr);
  orbrand::opener::Config config;
  config.program = program;
  config.show_item = orbrand::desktop::show_item;
  opener_ = std::make_unique<orbrand::opener::Opener>(config);
  orbrand::opener::set_shared(opener_.get());
  ASSERT_TRUE(wait_until([&] { return view()->view().state().threads.count("a") == 1 &&
                                      view()->view().state().threads.at("a").loaded; }));

  // In the composer Ctrl+Enter sends; elsewhere it shows the file.
  find(window(), "thread-list")->forceActiveFocus();
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  // The file manager's record is whole once its line ends.
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(record);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find('\n') != std::string::npos;
      },
      30s));
  std::ifstream shown(record);
  std::string line;
  ASSERT_TRUE(std::getline(shown, line));
  EXPECT_EQ(json::parse(line)["uris"], json::array({orbrand::opener::file_uri(report)}));

  // Without the file: the bot's folder, once it exists.
  fs::remove(report);
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  const fs::path folder = folders / "Kunder- mars";
  fs::create_directories(folder);
  ui_testing::press(window(), Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(opener_->idle_within(30s));
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 30s));
  std::ifstream folders_opened(opened);
  std::vector<std::string> lines;
  for (std::string l; std::getline(folders_opened, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{folder.string()}));
}

// The real orbrand-listen, started by the app, hears the recording that sound_server.py plays
// into the default source of a PulseAudio of its own.
TEST_F(ComposerSessionTest, TheRealHelperDictatesARecording) {
  REQUIRE_DISPLAY();
  const fs::path recording = "/usr/share/pocketsphinx/test/data/goforward.raw";
  for (const char* program : {"/usr/bin/python3", "/usr/bin/pulseaudio", "/usr/bin/pactl", "/usr/bin/pacat",
                              "/usr/bin/sox"})
    REQUIRE_PROGRAM(program);
  if (!fs::exists(recording)) {
    if (testing_support::in_ci()) FAIL() << "missing " << recording;
    GTEST_SKIP() << "skipped: missing " << recording;
  }
  const fs::path helper = testing_support::binary_dir() / "src/orbrandd/orbrand-listen";
  ASSERT_TRUE(fs::exists(helper)) << helper;
  QProcess sound;
  sound.setProcessChannelMode(QProcess::SeparateChannels);
  sound.start("/usr/bin/python3",
              {QString::fromStdString((testing_support::source_dir() / "src/orbrand-listen/tests/sound_server.py").string()),
               QString::fromStdString(helper.string()), QString::fromStdString(recording.string()), "for-app"});
  ASSERT_TRUE(sound.waitForStarted(10000));
  const auto finish = [&] {
    sound.closeWriteChannel();
    if (!sound.waitForFinished(60000)) {
      sound.kill();
      sound.waitForFinished(10000);
    }
  };
  ASSERT_TRUE(wait_until([&] { return sound.canReadLine() || sound.state() == QProcess::NotRunning; }, 60s));
  const json first = json::parse(sound.readLine().toStdString(), nullptr, false);
  if (first.contains("skip")) {
    finish();
    if (testing_support::in_ci()) FAIL() << first["skip"].get<std::string>();
    GTEST_SKIP() << "skipped: " << first["skip"].get<std::string>();
  }
  ASSERT_TRUE(first.contains("pulse_server")) << first.dump() << sound.readAllStandardError().toStdString();
  testing_support::ScopedEnv server("PULSE_SERVER", first["pulse_server"].get<std::string>().c_str());
  testing_support::ScopedEnv listen("ORBRAND_LISTEN", helper.c_str());

  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  click(wait_for_item(window(), "listen"));
  // The helper ends by itself after the pause that follows the words.
  const bool heard = wait_until([&] { return composer_text() == "go forward ten meters"; }, 180s);
  finish();
  EXPECT_TRUE(heard) << composer_text().toStdString() << " / "
                     << view()->view().state().listen_error.value_or("no error") << " / "
                     << sound.readAllStandardOutput().toStdString();
  EXPECT_TRUE(wait_until([&] { return !view()->view().state().listening; }, 60s));
  steps_.shot(window(), "dictated");
}

}  // namespace

int main(int argc, char** argv) {
  // The display the runner made.
  if (std::getenv("DISPLAY") != nullptr) ::setenv("ORBRAND_UI_PLATFORM", "xcb", 1);
  return ui_testing::run(argc, argv);
}
