// The conversation's rows in process, with the real QML on the offscreen platform against the
// fake daemon: a recorded run with sent files, tool calls that succeeded, failed, run now and were
// left by an earlier run, saved files and their badge, a Markdown answer with a table, a link and
// hostile parts (which must make no request of a recording HTTP fake), a turn summary, learned
// rules, the card places, queued notes and the highlight of a jump. Clicks go to a recording
// opener program and file manager.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "harness.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

std::string item_id(int row) { return fmt::format("0190a5c5-0000-7000-8000-{:012}", row + 1); }

// Item `row` (seq row + 1) with its content, made `offset` seconds after the run's start.
std::string item(int row, std::string_view content, base::Instant run_start, std::int64_t offset) {
  const auto made = base::Instant::from_unix(run_start.unix_seconds() + offset, run_start.nanos());
  return fmt::format(R"({{"id":"{}","thread_id":"0190a5c2-0000-7000-8000-000000000000","seq":{},)"
                     R"("content":{},"created_at":"{}"}})",
                     item_id(row), row + 1, content, made->to_rfc3339());
}

std::string call(std::string_view id, std::string_view name, std::string_view input) {
  return fmt::format(R"({{"kind":"tool_use","tool_use_id":"{}","name":"{}","input":{}}})", id, name, input);
}
std::string result(std::string_view id, bool error) {
  return fmt::format(R"({{"kind":"tool_result","tool_use_id":"{}","content":"","is_error":{}}})", id, error);
}
std::string notice(std::string_view text, bool error = false) {
  return fmt::format(R"({{"kind":"notice","text":{},"is_error":{}}})", app_testing::quoted(text), error);
}
std::string question(std::string_view id) {
  return fmt::format(R"({{"kind":"question","request":{{"request_id":"{}","kind":"confirm","title":"",)"
                     R"("questions":[],"input":null}},"answer":null}})",
                     id);
}
std::string rule(std::string_view outcome) {
  return fmt::format(R"({{"kind":"rule_proposal","rule":"Always answer invoices in Norwegian",)"
                     R"("reason":"You wrote in Norwegian twice"{}}})",
                     outcome.empty() ? std::string() : fmt::format(R"(,"outcome":"{}")", outcome));
}

class ThreadRowsUiTest : public ui_testing::MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    files_ = home_.path() / "user";
    fs::create_directories(files_);
    record_ = home_.path() / "opened.txt";
    program_ = home_.path() / "open.sh";
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    orbrand::opener::set_shared(nullptr);
    MainWindowTest::TearDown();
    opener_.reset();
  }

  // The app's clicks go to the recording program and file manager from here on.
  void record_opening() {
    orbrand::opener::Config config;
    config.program = program_;
    config.show_item = [this](const std::string& uri) -> base::Result<void> {
      std::lock_guard lock(shown_mutex_);
      shown_.push_back(uri);
      return {};
    };
    opener_ = std::make_unique<orbrand::opener::Opener>(config);
    orbrand::opener::set_shared(opener_.get());
  }
  std::vector<std::string> opened() {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> shown_items() {
    std::lock_guard lock(shown_mutex_);
    return shown_;
  }

  QQuickItem* list() const { return find(window(), "thread-list"); }
  // Scrolls the row into view the way a search jump does, then waits for the named item.
  QQuickItem* at_row(int row, const QString& name) {
    QMetaObject::invokeMethod(list(), "revealJump", Q_ARG(QVariant, QVariant(row)));
    wait_until([&] { return find(window(), name) != nullptr; }, 60s);
    return find(window(), name);
  }
  QString text_at(int row, const QString& name) {
    QQuickItem* item = at_row(row, name);
    return item ? item->property("text").toString() : QString("<missing " + name + ">");
  }
  long sent(std::string_view method, std::string_view params) const {
    const std::string tail = fmt::format(R"("method":"{}","params":{}}})", method, params);
    const auto lines = fake_->lines(1);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(tail); });
  }

  fs::path files_;
  fs::path record_;
  fs::path program_;
  std::unique_ptr<orbrand::opener::Opener> opener_;
  std::mutex shown_mutex_;
  std::vector<std::string> shown_;
};

TEST_F(ThreadRowsUiTest, ARecordedRunReadsAsOneColumn) {
  testing_support::FakeService pixels("http_fake");
  ASSERT_TRUE(pixels.ok()) << pixels.error();
  testing_support::ScopedEnv home("HOME", files_.c_str());
  std::ofstream(files_ / "first.txt") << "1";
  std::ofstream(files_ / "second.txt") << "2";
  QImage picture(600, 400, QImage::Format_RGB32);
  picture.fill(QColor("#3B82F6"));
  ASSERT_TRUE(picture.save(QString::fromStdString((files_ / "pic.png").string())));
  std::ofstream(files_ / "report.pdf") << "%PDF";

  const base::Instant run_start = *base::Instant::from_unix(base::Instant::now().unix_seconds() - 10);
  const std::string user_files = fmt::format(
      R"({{"kind":"user","text":"Here are the papers","attachments":[)"
      R"({{"name":"pic.png","path":"{0}/pic.png","media_type":"image/png","size":2048}},)"
      R"({{"name":"report.pdf","path":"{0}/report.pdf","media_type":"application/pdf","size":1572864}},)"
      R"({{"name":"photo.heic","path":"{0}/photo.heic","media_type":"image/heic","size":0}},)"
      R"({{"name":"gone.txt","path":"{0}/gone.txt","media_type":"text/plain","size":1048575}}]}})",
      files_.string());
  const std::string answer = fmt::format(
      "Here is the table:\n\n| Invoice | Sum |\n|---|---|\n| A-1 | 120 |\n\nSee [the invoice](https://example.com/x).\n\n"
      "<img src=\"{0}/pixel\"> ![tracker]({0}/alt.png) ![secret](file:///etc/passwd) <script>alert(1)</script> "
      "[bad](javascript:alert(1)) ~~old~~",
      pixels.url());
  const std::vector<std::string> items = {
      item(0, user_files, run_start, -60),
      item(1, call("t1", "mcp__orbrand__testpost_list_inbox", R"({"query":"invoices"})"), run_start, -60),
      item(2, result("t1", false), run_start, -60),
      item(3, call("t2", "mcp__orbrand__testpost_read_message", R"({"id":"m1"})"), run_start, -60),
      item(4, result("t2", true), run_start, -60),
      item(5, notice("📄 Saved ~/first.txt"), run_start, -60),
      item(6, notice("📄 Saved ~/second.txt"), run_start, -60),
      item(7, fmt::format(R"({{"kind":"assistant","text":{}}})", app_testing::quoted(answer)), run_start, -60),
      item(8, R"({"kind":"turn_summary","duration_ms":12345,"cost_usd":0.5,"is_error":false})", run_start, -60),
      item(9, rule(""), run_start, -60),
      item(10, rule("instructions"), run_start, -60),
      item(11, rule("dismissed"), run_start, -60),
      item(12, question("confirm:send-1"), run_start, -60),
      item(13, question("login:example.com"), run_start, -60),
      item(14, question("login"), run_start, -60),
      item(15, R"({"kind":"approval","request_id":"p1","tool_name":"x","description":null,"input":{},"decision":null})",
           run_start, -60),
      item(16, notice("Could not reach the mail server", true), run_start, -60),
      item(17, call("t0", "mcp__orbrand__memory_update", "{}"), run_start, -60),
      item(18, R"({"kind":"user","text":"sent one second in"})", run_start, 1),
      item(19, call("t3", "mcp__orbrand__gmail_send", R"({"to":["a@example.com"]})"), run_start, 2),
      item(20, R"({"kind":"user","text":"sent three seconds in"})", run_start, 3),
  };
  const std::string bot = fmt::format(
      R"({{"id":"a","name":"Innboks","role":"Reads the mail","instructions":"","agent":"tavik","color":9,)"
      R"("status":"running","created_at":"2025-03-01T08:00:00Z","run_started_at":"{}"}})",
      run_start.to_rfc3339());
  start(fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
                    R"("items":{{"result":{{"type":"items","data":{}}}}}}}}})",
                    bot, app_testing::list(items)));
  record_opening();
  ASSERT_TRUE(wait_until([&] { return view()->thread_list().rowCount() == 22; }));
  ASSERT_NE(wait_for_item(window(), "thread-list"), nullptr);
  steps_.shot(window(), "start");

  // Tool calls: done, failed, left by an earlier run, running now.
  EXPECT_EQ(text_at(1, "tool-label-1"), "Looked through the inbox (Testpost)");
  EXPECT_EQ(text_at(1, "tool-argument-1"), "«invoices»");
  EXPECT_EQ(text_at(1, "tool-mark-1"), "✓");
  EXPECT_EQ(at_row(1, "tool-icon-1")->property("name").toString(), "mail");
  EXPECT_EQ(text_at(3, "tool-label-3"), "Read an email (Testpost)");
  EXPECT_EQ(text_at(3, "tool-mark-3"), "✗");
  EXPECT_NE(at_row(3, "tool-mark-3")->property("color").value<QColor>(),
            at_row(1, "tool-mark-1")->property("color").value<QColor>());
  EXPECT_EQ(text_at(17, "tool-label-17"), "Noted in memory");
  EXPECT_FALSE(at_row(17, "tool-mark-17")->isVisible());
  EXPECT_EQ(text_at(19, "tool-label-19").toStdString(),
            orbrand::view::tool_now(orbrand_i18n::Lang::En, "mcp__orbrand__gmail_send"));
  EXPECT_EQ(text_at(19, "tool-mark-19"), "…");
  // The marks in words for a screen reader, not the names of their signs.
  EXPECT_EQ(ui_testing::accessible_name(at_row(1, "tool-mark-1")), "done");
  EXPECT_EQ(ui_testing::accessible_name(at_row(3, "tool-mark-3")), "failed");
  EXPECT_EQ(ui_testing::accessible_name(at_row(19, "tool-mark-19")), "Working…");
  // Running draws in the text colour, done in the muted one.
  EXPECT_NE(at_row(19, "tool-label-19")->property("color").value<QColor>(),
            at_row(1, "tool-label-1")->property("color").value<QColor>());

  // Queued notes: one second in none, three seconds in one.
  EXPECT_FALSE(at_row(18, "queued-" + QString::fromStdString(item_id(18)))->isVisible());
  EXPECT_TRUE(at_row(20, "queued-" + QString::fromStdString(item_id(20)))->isVisible());

  // Sent files: the picture as a thumbnail within 260×200, the others as chips, in order.
  const QString user = QString::fromStdString(item_id(0));
  QPointer<QQuickItem> thumbnail = at_row(0, "sent-" + user + "-0");
  ASSERT_TRUE(thumbnail);
  ASSERT_TRUE(wait_until([&] { return thumbnail && thumbnail->width() == 260; }));
  EXPECT_LE(thumbnail->height(), 200);
  EXPECT_EQ(text_at(0, "sent-" + user + "-1-text"), "report.pdf · 1.5 MB");
  EXPECT_EQ(text_at(0, "sent-" + user + "-2-text"), "photo.heic · 0 KB");
  EXPECT_EQ(text_at(0, "sent-" + user + "-3-text"), "gone.txt · 1024 KB");
  EXPECT_EQ(text_at(0, "user-" + user), "Here are the papers");
  steps_.shot(window(), "sent-files");
  click(at_row(0, "sent-" + user + "-1"));
  click(at_row(0, "sent-" + user + "-3"));
  ASSERT_TRUE(wait_until([&] { return opened().size() == 2; }));
  // The two programs run side by side, so either may write first.
  const auto files = opened();
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{(files_ / "report.pdf").string(), (files_ / "gone.txt").string()}));
  EXPECT_NE(at_row(0, "sent-" + user + "-3"), nullptr);  // the missing file keeps its tile

  // The Markdown answer: a table and a link, nothing loaded, the link through the opener.
  QPointer<QQuickItem> markdown = at_row(7, "md-" + QString::fromStdString(item_id(7)));
  ASSERT_TRUE(markdown);
  const QString html = markdown->property("text").toString();
  EXPECT_TRUE(html.contains("<table")) << html.toStdString();
  EXPECT_TRUE(html.contains("<del>old</del>")) << html.toStdString();
  EXPECT_FALSE(html.contains("<img")) << html.toStdString();
  EXPECT_FALSE(html.contains("<script")) << html.toStdString();
  EXPECT_FALSE(html.contains("javascript")) << html.toStdString();
  EXPECT_TRUE(html.contains("tracker") && html.contains("secret"));
  steps_.shot(window(), "markdown");
  // Click where the link is drawn.
  const std::optional<QPointF> on_link = ui_testing::link_point(markdown, "https://example.com/x");
  ASSERT_TRUE(on_link.has_value());
  QTest::mouseClick(window(), Qt::LeftButton, {}, markdown->mapToScene(*on_link).toPoint());
  ASSERT_TRUE(wait_until([&] { return opened().size() == 3; }));
  EXPECT_EQ(opened().back(), "https://example.com/x");

  // The turn summary and the learned rules.
  EXPECT_EQ(text_at(8, "summary-mark-8"), "✓");
  EXPECT_EQ(text_at(8, "summary-text-8"), "12.3 s · $0.5000");
  EXPECT_FALSE(at_row(9, "rule-state-10")->isVisible());
  click(at_row(9, "learn-keep-10"));
  click(at_row(9, "learn-no-10"));
  ASSERT_TRUE(wait_until([&] {
    return sent("decide_learned", R"({"bot":"a","seq":10,"keep":true})") == 1 &&
           sent("decide_learned", R"({"bot":"a","seq":10,"keep":false})") == 1;
  }));
  EXPECT_EQ(text_at(10, "rule-state-11"), "Remembered");
  QQuickItem* kept_button = find(window(), "learn-keep-11");
  EXPECT_TRUE(kept_button == nullptr || !kept_button->isVisible());
  EXPECT_EQ(text_at(11, "rule-state-12"), "Not remembered");
  steps_.shot(window(), "rules");

  // The card places, and an empty row for a question that is none of them.
  EXPECT_NE(at_row(12, "confirmation-confirm:send-1"), nullptr);
  EXPECT_NE(at_row(13, "login-login:example.com"), nullptr);
  EXPECT_NE(at_row(15, "approval-p1"), nullptr);
  QQuickItem* empty_row = at_row(14, "row-14");
  ASSERT_NE(empty_row, nullptr);
  EXPECT_EQ(empty_row->height(), 8);
  EXPECT_NE(at_row(16, "notice-16")->property("color").value<QColor>(), QColor());

  // Saved files: the later one carries the badge and a click shows it in the file manager.
  EXPECT_FALSE(at_row(5, "saved-badge-5")->isVisible());
  EXPECT_TRUE(at_row(6, "saved-badge-6")->isVisible());
  EXPECT_EQ(text_at(6, "saved-text-6"), "📄 Saved ~/second.txt");
  steps_.shot(window(), "saved-files");
  click(at_row(6, "saved-text-6"));
  ASSERT_TRUE(wait_until([&] { return shown_items().size() == 1; }));
  EXPECT_EQ(shown_items()[0], orbrand::opener::file_uri(files_ / "second.txt"));
  // The later file goes: at the next update the badge moves up and the later line turns plain.
  fs::remove(files_ / "second.txt");
  view()->view().render();
  ASSERT_TRUE(wait_until([&] {
    QQuickItem* badge = find(window(), "saved-badge-5");
    return badge != nullptr && badge->isVisible() && find(window(), "notice-6") != nullptr;
  }));
  EXPECT_EQ(find(window(), "saved-6"), nullptr);
  // The error notice is drawn in another colour than the plain one.
  EXPECT_NE(at_row(16, "notice-16")->property("color").value<QColor>(),
            at_row(6, "notice-6")->property("color").value<QColor>());
  steps_.shot(window(), "badge-moved");

  // A jump highlights its item.
  EXPECT_EQ(find(window(), "highlight-box"), nullptr);
  view()->view().state().highlight = item_id(8);
  view()->view().render();
  QQuickItem* box = at_row(8, "highlight-box");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->parentItem()->objectName(), "row-8");
  steps_.shot(window(), "highlight");

  // Nothing in the answer reached the recording HTTP fake.
  QTest::qWait(500);
  const auto asked = testing_support::python(
      "import sys, urllib.request\n"
      "print(urllib.request.urlopen(sys.argv[1] + '/__fake__/requests', timeout=20).read().decode())\n",
      {pixels.url()});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(asked.out, "[]\n");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
