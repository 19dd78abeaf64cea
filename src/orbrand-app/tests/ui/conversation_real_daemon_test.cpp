// A conversation with a bot from the app against the real daemon: the bot is of agent `claude`,
// played by the scripted stand-in (src/orbrandd/tests/fixtures/scripted_claude.py), which acts on
// the steps in a line "emit: [...]" of the message the composer sends. Covered: pasted files and
// typed text arriving as the user item, the agent's deltas and items in order, tool rows from
// the test mailbox (done and failed), a Markdown answer whose link goes through the opener, the
// turn summary, a slow tool shown while it runs and stopped, a failed run tried again, and a
// daemon stopped and started again while the window is open.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QTest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "real_daemon.hpp"
#include "scripted_claude.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;
namespace model = tavik_core::model;

// A raw output line of the agent: an assistant message with the text.
json said(const std::string& id, const std::string& text) {
  return {{"line",
           {{"type", "assistant"},
            {"message", {{"id", id}, {"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}},
            {"parent_tool_use_id", nullptr},
            {"session_id", "scripted-session-1"}}}};
}

// A raw output line of the agent: a piece of the answer being written.
json delta(const std::string& text) {
  return {{"line",
           {{"type", "stream_event"},
            {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}},
            {"parent_tool_use_id", nullptr}}}};
}

// A raw output line of the agent: a call of one of the bot's tools whose result does not come.
json calling(const std::string& id, const std::string& tool) {
  return {{"line",
           {{"type", "assistant"},
            {"message",
             {{"id", "msg_" + id},
              {"role", "assistant"},
              {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "mcp__orbrand__" + tool}, {"input", json::object()}}})}}},
            {"parent_tool_use_id", nullptr},
            {"session_id", "scripted-session-1"}}}};
}

class ConversationRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_REAL_DAEMON();
    claude_ = std::make_unique<ui_testing::ScriptedClaude>(home_.path());
    user_ = claude_->user();
    start_daemon();
    std::string error;
    bot_ = daemon_->created_bot("Scout", "claude", error);
    ASSERT_FALSE(bot_.empty()) << error;

    opener_ = std::make_unique<ui_testing::RecordingOpener>(home_.path());
    app_ = ui_testing::start_app(home_.path());
    opener_->share();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->view().is_connected(); }, 60s));
  }
  void TearDown() override {
    opener_.reset();
    app_.reset();
    daemon_.reset();
  }

  void start_daemon() {
    daemon_ = std::make_unique<ui_testing::RealDaemon>();
    std::string error;
    ASSERT_TRUE(daemon_->start(home_.path(), error)) << error;
  }

  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  const orbrand::view::State& state() const { return view()->view().state(); }
  const std::vector<model::TranscriptItem>* items() const {
    const auto found = state().threads.find(bot_);
    return found == state().threads.end() ? nullptr : &found->second.items;
  }
  // The index of the first item of the kind at or after `from` that meets the test, if any.
  template <class T>
  std::optional<std::size_t> item_at(std::size_t from, const std::function<bool(const T&)>& test = [](const T&) {
    return true;
  }) const {
    const auto* all = items();
    if (all == nullptr) return std::nullopt;
    for (std::size_t at = from; at < all->size(); ++at) {
      if (const auto* content = std::get_if<T>(&(*all)[at].content); content != nullptr && test(*content)) return at;
    }
    return std::nullopt;
  }
  bool running() const {
    for (const auto& bot : state().bots)
      if (bot.id == bot_) return bot.status == orbrand_ipc::BotStatus::Running;
    return false;
  }
  std::string status() const { return running() ? "running" : "not running"; }
  // The item inside `parent` with the object name, or with the text when the name is empty.
  static QQuickItem* child(QQuickItem* parent, const QString& name, const QString& text = {}) {
    if (parent == nullptr) return nullptr;
    for (QQuickItem* item : parent->findChildren<QQuickItem*>()) {
      if (!name.isEmpty() && item->objectName() == name) return item;
      if (name.isEmpty() && item->property("text").toString() == text) return item;
    }
    return nullptr;
  }
  QQuickItem* at_row(std::size_t row, const QString& name) {
    QMetaObject::invokeMethod(find(window(), "thread-list"), "revealJump", Q_ARG(QVariant, QVariant(int(row))));
    wait_until([&] { return find(window(), name) != nullptr; }, 60s);
    return find(window(), name);
  }
  QString text_at(std::size_t row, const QString& name) {
    QQuickItem* item = at_row(row, name);
    return item ? item->property("text").toString() : QString("<missing " + name + ">");
  }
  // Opens the bot's thread and returns its composer.
  QQuickItem* open_bot() {
    QQuickItem* row = wait_for_item(window(), QString::fromStdString("bot-" + bot_), 30s);
    if (row == nullptr) return nullptr;
    click(row);
    if (!wait_until([&] { return view()->page() == "thread"; })) return nullptr;
    return wait_for_item(window(), "composer");
  }
  // Types the message into the composer, its lines apart by Shift+Enter, and sends it with Enter.
  void send(QQuickItem* composer, const std::vector<std::string>& lines) {
    click(composer);
    for (std::size_t at = 0; at < lines.size(); ++at) {
      if (at > 0) QTest::keyClick(window(), Qt::Key_Return, Qt::ShiftModifier);
      for (const char c : lines[at]) QTest::keyClick(window(), c);
    }
    QTest::keyClick(window(), Qt::Key_Return);
  }
  // The line that gives the scripted agent its steps, in ASCII so that it can be typed key by key.
  static std::string steps_line(const json& steps) { return "emit: " + steps.dump(-1, ' ', true); }

  testing_support::TempHome home_;
  fs::path user_;
  std::unique_ptr<ui_testing::ScriptedClaude> claude_;
  std::unique_ptr<ui_testing::RealDaemon> daemon_;
  std::string bot_;
  std::unique_ptr<ui_testing::RecordingOpener> opener_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(ConversationRealDaemonTest, PastedFilesTextToolRowsAnswerAndSummary) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  const fs::path papers = user_ / "papers";
  fs::create_directories(papers);
  std::ofstream(papers / "invoice.txt") << "Invoice A-1: 120 kr";
  std::ofstream(papers / "notes.txt") << "Pay before Friday";

  // Two files pasted as a file list become the outgoing files.
  auto* list = new QMimeData;
  list->setUrls({QUrl::fromLocalFile(QString::fromStdString((papers / "invoice.txt").string())),
                 QUrl::fromLocalFile(QString::fromStdString((papers / "notes.txt").string()))});
  QGuiApplication::clipboard()->setMimeData(list);
  click(composer);
  QTest::keyClick(window(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return state().composer_files.size() == 2; })) << state().composer_files.size();

  const std::string answer =
      "Here is what I found:\n\n| Invoice | Sum |\n|---|---|\n| A-1 | 120 |\n\nSee [the invoice](https://example.com/a-1).";
  const json steps = json::array({delta("Here is "), delta("what I found"),
                                  {{"call", "testpost_list_inbox"}},
                                  {{"call", "testpost_read_message"}, {"arguments", {{"id", "no-such-message"}}}},
                                  {{"call", "documents_save"},
                                   {"arguments", {{"name", "report.txt"}, {"content", "Invoice A-1: 120 kr"}}}},
                                  said("msg_answer", answer), {{"end", true}}});
  send(composer, {"Look at these", steps_line(steps)});

  // The user item: the text as typed and the two files.
  ASSERT_TRUE(wait_until([&] { return item_at<model::User>(0).has_value(); }, 60s));
  const std::size_t user_row = *item_at<model::User>(0);
  const auto& user = std::get<model::User>((*items())[user_row].content);
  EXPECT_EQ(user.text, "Look at these\n" + steps_line(steps));
  ASSERT_EQ(user.attachments.size(), 2u);
  EXPECT_EQ(user.attachments[0].name, "invoice.txt");
  EXPECT_EQ(user.attachments[1].name, "notes.txt");
  EXPECT_TRUE(state().composer_files.empty());
  steps_.shot(window(), "sent");

  // The turn ends; its items came in the order the agent wrote them.
  ASSERT_TRUE(wait_until([&] { return item_at<model::TurnSummary>(user_row).has_value(); }, 120s))
      << "the turn did not end; bot status " << status();
  const auto listed = item_at<model::ToolUse>(user_row, [](const model::ToolUse& use) {
    return use.name == "mcp__orbrand__testpost_list_inbox";
  });
  const auto read = item_at<model::ToolUse>(user_row, [](const model::ToolUse& use) {
    return use.name == "mcp__orbrand__testpost_read_message";
  });
  const auto answered = item_at<model::Assistant>(user_row, [&](const model::Assistant& said) { return said.text == answer; });
  const auto summary = item_at<model::TurnSummary>(user_row);
  ASSERT_TRUE(listed && read && answered && summary);
  EXPECT_LT(*listed, *read);
  EXPECT_LT(*read, *answered);
  EXPECT_LT(*answered, *summary);
  EXPECT_FALSE(std::get<model::TurnSummary>((*items())[*summary].content).is_error);

  // The tool rows: the inbox listed, the missing message failed.
  EXPECT_EQ(text_at(*listed, QString("tool-label-%1").arg(*listed)), "Looked through the inbox (Testpost)");
  EXPECT_EQ(text_at(*listed, QString("tool-mark-%1").arg(*listed)), "✓");
  EXPECT_EQ(text_at(*read, QString("tool-mark-%1").arg(*read)), "✗");
  steps_.shot(window(), "tool-rows");
  EXPECT_EQ(text_at(*summary, QString("summary-mark-%1").arg(*summary)), "✓");

  // The saved file: its notice names it below the home folder and carries the badge.
  const auto saved = item_at<model::Notice>(user_row, [](const model::Notice& notice) {
    return notice.text.starts_with("📄 Saved ~/") && notice.text.ends_with("/report.txt");
  });
  ASSERT_TRUE(saved.has_value());
  const std::string told = std::get<model::Notice>((*items())[*saved].content).text;
  const fs::path written = user_ / told.substr(told.find("~/") + 2);
  EXPECT_TRUE(fs::exists(written)) << written;
  EXPECT_EQ(text_at(*saved, QString("saved-text-%1").arg(*saved)).toStdString(), told);
  EXPECT_TRUE(at_row(*saved, QString("saved-badge-%1").arg(*saved))->isVisible());
  steps_.shot(window(), "saved-file");

  // The Markdown answer: a table, and the link through the opener.
  const QString md = "md-" + QString::fromStdString((*items())[*answered].id.to_string());
  QQuickItem* markdown = at_row(*answered, md);
  ASSERT_NE(markdown, nullptr);
  EXPECT_TRUE(markdown->property("text").toString().contains("<table"));
  steps_.shot(window(), "answer");
  const std::optional<QPointF> on_link = ui_testing::link_point(markdown, "https://example.com/a-1");
  ASSERT_TRUE(on_link.has_value());
  QTest::mouseClick(window(), Qt::LeftButton, {}, markdown->mapToScene(*on_link).toPoint());
  ASSERT_TRUE(wait_until([&] { return !opener_->opened().empty(); }));
  EXPECT_EQ(opener_->opened().back(), "https://example.com/a-1");
}

TEST_F(ConversationRealDaemonTest, ASlowToolIsShownWhileItRunsAndStopEndsIt) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  send(composer, {"Check the inbox", steps_line(json::array({calling("toolu_slow", "testpost_list_inbox"),
                                                            {{"until_interrupt", "stopped by the user"}}}))});

  // While the call runs: the row's dot and the live line with a time that grows.
  QQuickItem* row = wait_for_item(window(), QString::fromStdString("bot-" + bot_));
  ASSERT_NE(row, nullptr);
  QQuickItem* dot = child(row, "running-dot");
  QQuickItem* line = child(row, "bot-line");
  ASSERT_TRUE(dot && line);
  const auto row_line = [&] { return line->property("text").toString(); };
  ASSERT_TRUE(wait_until([&] {
    return item_at<model::ToolUse>(0).has_value() && row_line().startsWith("Looking through the inbox (Testpost)… · ");
  }, 60s)) << row_line().toStdString();
  EXPECT_TRUE(dot->isVisible());
  const QString first = row_line();
  ASSERT_TRUE(wait_until([&] { return row_line() != first; }, 30s)) << first.toStdString();
  EXPECT_TRUE(row_line().startsWith("Looking through the inbox (Testpost)… · ")) << row_line().toStdString();
  steps_.shot(window(), "running");

  // Stop: the agent is interrupted and the bot stops.
  click(wait_for_item(window(), "bot-stop"));
  ASSERT_TRUE(wait_until([&] { return item_at<model::Assistant>(0, [](const model::Assistant& said) {
                                  return said.text == "interrupted: 1";
                                }).has_value(); }, 60s));
  ASSERT_TRUE(wait_until([&] { return !running(); }, 60s)) << status();
  EXPECT_TRUE(wait_until([&] { return !dot->isVisible(); }));
  steps_.shot(window(), "stopped");
}

TEST_F(ConversationRealDaemonTest, TheAnswerShowsAsItIsWritten) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  send(composer, {"Write it", steps_line(json::array({delta("Still "), delta("looking"), delta(" at it"),
                                                     {{"until_interrupt", "stopped by the user"}}}))});
  ASSERT_TRUE(wait_until([&] { return item_at<model::User>(0).has_value(); }, 60s));

  // The pieces show joined in the order they came.
  ASSERT_TRUE(wait_until([&] {
    QQuickItem* streaming = find(window(), "streaming");
    return streaming != nullptr && streaming->isVisible() && streaming->property("text").toString().contains("Still looking at it");
  }, 60s));
  steps_.shot(window(), "streaming");
  click(wait_for_item(window(), "bot-stop"));
  ASSERT_TRUE(wait_until([&] { return !running(); }, 60s));
}

TEST_F(ConversationRealDaemonTest, AFailedRunIsTriedAgain) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  send(composer, {"Sum the invoices", steps_line(json::array({{{"fail", "the model is overloaded"}}}))});
  ASSERT_TRUE(wait_until([&] { return ui_testing::shown(window(), "failed-run"); }, 60s)) << status();
  EXPECT_NE(child(find(window(), "failed-run"), "", "The last run failed."), nullptr);
  QQuickItem* retry = find(window(), "bot-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->property("text").toString(), "Try again");
  steps_.shot(window(), "failed");

  // The same message goes to the agent again and fails again: a second summary.
  const auto summaries = [&] {
    std::size_t count = 0;
    for (const auto& item : *items()) count += std::holds_alternative<model::TurnSummary>(item.content) ? 1 : 0;
    return count;
  };
  ASSERT_EQ(summaries(), 1u);
  click(retry);
  ASSERT_TRUE(wait_until([&] { return summaries() == 2; }, 60s)) << status();
}

TEST_F(ConversationRealDaemonTest, AStoppedDaemonIsNoticedAndTryAgainReconnects) {
  QQuickItem* composer = open_bot();
  ASSERT_NE(composer, nullptr);
  send(composer, {"Hello"});
  ASSERT_TRUE(wait_until([&] { return item_at<model::TurnSummary>(0).has_value(); }, 60s)) << status();
  const std::size_t loaded = items()->size();
  const model::TranscriptItem* first = &items()->front();

  // Stopped with SIGTERM: the window says the connection was lost.
  daemon_.reset();
  ASSERT_TRUE(wait_until([&] { return view()->page() == "down"; }, 60s));
  ASSERT_NE(wait_for_item(window(), "reconnect"), nullptr);
  EXPECT_TRUE(text_of("link-down-text").startsWith("The connection to orbrandd was lost"))
      << text_of("link-down-text").toStdString();
  steps_.shot(window(), "lost");

  // Started again: Try again reconnects and the thread is the one already loaded.
  start_daemon();
  click(wait_for_item(window(), "reconnect"));
  ASSERT_TRUE(wait_until([&] { return view()->view().is_connected() && view()->page() == "thread"; }, 60s));
  ASSERT_NE(items(), nullptr);
  EXPECT_EQ(items()->size(), loaded);
  EXPECT_EQ(&items()->front(), first) << "the loaded thread was fetched again";
  steps_.shot(window(), "reconnected");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
