// The cases view against the real daemon: a claude bot (the scripted stand-in,
// src/orbrandd/tests/fixtures/scripted_claude.py) opens a case naming two other bots and makes
// three test mails in it. The queue's case heading approves all three with two presses; a note
// written on the case page comes back with the daemon's case event; the case closed leaves the
// list and comes back muted among the closed ones; its export reaches the opener as the case
// folder, with a zip beside it that holds the case's PDF.

#include <gtest/gtest.h>

#include <QColor>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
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

class CasesRealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PROGRAM("/usr/bin/unzip");
    REQUIRE_REAL_DAEMON();
    claude_ = std::make_unique<ui_testing::ScriptedClaude>(home_.path());
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
    for (const char* name : {"Innboks", "Regnskap", "Byggeleder"}) {
      bots_.push_back(daemon_.created_bot(name, "claude", error));
      ASSERT_FALSE(bots_.back().empty()) << error;
    }

    opener_ = std::make_unique<ui_testing::RecordingOpener>(home_.path());
    app_ = ui_testing::start_app(home_.path());
    opener_->share();
    ASSERT_NE(window(), nullptr);
    ASSERT_TRUE(wait_until([&] { return view()->view().is_connected(); }, 60s));
  }
  void TearDown() override {
    opener_.reset();
    app_.reset();
  }

  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  std::string text(const QString& name) const { return ui_testing::text_of(window(), name).toStdString(); }
  // A colour of the theme, as the QML reads it.
  QColor style(const QString& role) const {
    QQmlExpression expression(qmlContext(window()), nullptr, "Style." + role);
    return expression.evaluate().value<QColor>();
  }
  // Presses the item, scrolled into view first when it is on the case page.
  void press(const QString& name) {
    QQuickItem* item = wait_for_item(window(), name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    QQuickItem* scroller = find(window(), "case-detail");
    if (scroller != nullptr && scroller->isAncestorOf(item)) {
      item = ui_testing::reveal(window(), name, "case-detail");
      ASSERT_NE(item, nullptr) << name.toStdString();
    }
    click(item);
  }

  // The result data of one request to the daemon, else null.
  json asked(const json& request) const {
    const auto replies = daemon_.ask({request.dump()});
    if (replies.size() != 2 || !replies[1].contains("result")) return {};
    return replies[1]["result"].value("data", json());
  }
  // The daemon's records of the case's proposals.
  std::vector<json> actions_of(const std::string& case_id) const {
    std::vector<json> found;
    const json listed = asked({{"id", 2}, {"method", "actions"}, {"params", {{"bot", nullptr}, {"all", true}}}});
    for (const auto& action : listed.is_array() ? listed : json::array())
      if (action.value("case", json()) == case_id) found.push_back(action);
    return found;
  }
  testing_support::TempHome home_;
  std::unique_ptr<ui_testing::ScriptedClaude> claude_;
  ui_testing::RealDaemon daemon_;
  std::vector<std::string> bots_;
  std::unique_ptr<ui_testing::RecordingOpener> opener_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(CasesRealDaemonTest, ApprovedFromTheQueueNotedClosedShownAgainAndExported) {
  // The agent opens the case with the two other bots and proposes three mails in it.
  json steps = json::array({{{"call", "cases_open"},
                             {"arguments", {{"title", "Storgata 12: varmekabler"}, {"bots", {"Regnskap", "Byggeleder"}}}}}});
  for (const char* to : {"kari@example.no", "per@example.no", "ola@example.no"})
    steps.push_back({{"call", "testpost_send"},
                     {"arguments", {{"to", {to}}, {"subject", "Tilbud"}, {"body", "Her er tilbudet."}}}});
  steps.push_back({{"end", true}});
  const json send = {{"id", 2},
                     {"method", "send"},
                     {"params", {{"bot", bots_[0]}, {"text", "Start saken\nemit: " + steps.dump()}}}};
  ASSERT_FALSE(daemon_.ask({send.dump()}).empty());
  std::string case_id;
  ASSERT_TRUE(wait_until(
      [&] {
        const json listed = asked({{"id", 2}, {"method", "cases"}, {"params", {{"all", false}}}});
        if (!listed.is_array() || listed.empty()) return false;
        case_id = listed[0]["id"];
        return actions_of(case_id).size() == 3;
      },
      120s))
      << "no case with three proposals";
  const json opened_case = asked({{"id", 2}, {"method", "case"}, {"params", {{"id", case_id}}}});
  ASSERT_TRUE(opened_case.is_object());
  std::vector<std::string> members = opened_case["case"]["members"].get<std::vector<std::string>>();
  std::sort(members.begin(), members.end());
  std::vector<std::string> all_three = bots_;
  std::sort(all_three.begin(), all_three.end());
  EXPECT_EQ(members, all_three);

  // The queue's case heading: the first press arms, the second decides all three.
  const QString id = QString::fromStdString(case_id);
  ASSERT_TRUE(wait_until([&] { return view()->view().pending_count() == 3; }, 60s));
  click(wait_for_item(window(), "queue"));
  ASSERT_NE(wait_for_item(window(), "case-group-text-" + id), nullptr);
  ASSERT_TRUE(wait_until([&] { return text("approve-case-" + id) == "Approve all 3"; })) << text("approve-case-" + id);
  steps_.shot(window(), "queue");
  press("approve-case-" + id);
  ASSERT_TRUE(wait_until([&] { return text("approve-case-" + id) == "Press again to approve all 3"; }));
  EXPECT_EQ(actions_of(case_id)[0]["status"], "pending") << "one press decides nothing";
  press("approve-case-" + id);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto actions = actions_of(case_id);
        return std::all_of(actions.begin(), actions.end(),
                           [](const json& action) { return action["status"] == "done"; });
      },
      60s))
      << json(actions_of(case_id)).dump();
  for (const auto& action : actions_of(case_id)) EXPECT_EQ(action["decided_via"], "app") << action.dump();
  ASSERT_TRUE(wait_until([&] { return view()->view().pending_count() == 0; }));

  // A note on the case page shows once the daemon's case event brought it.
  click(wait_for_item(window(), "cases"));
  ASSERT_TRUE(wait_until([&] { return text("case-page-title") == "Storgata 12: varmekabler"; }, 30s));
  const QString note = "Called the plumber, he comes Friday";
  ASSERT_NE(wait_for_item(window(), "case-note-input"), nullptr);
  QQuickItem* input = ui_testing::reveal(window(), "case-note-input", "case-detail");
  ASSERT_NE(input, nullptr);
  click(input);
  ASSERT_TRUE(wait_until([&] { return input->hasActiveFocus(); }));
  for (const QChar c : note) QTest::keyClick(window(), c.toLatin1());
  press("case-note");
  const auto note_shown = [&] {
    for (int at = 0; at < 20; ++at)
      if (ui_testing::text_of(window(), QString("note-%1").arg(at)) == note) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(note_shown, 30s)) << text("case-note-error");
  const json detail = asked({{"id", 2}, {"method", "case"}, {"params", {{"id", case_id}}}});
  EXPECT_NE(detail["entries"].dump().find(note.toStdString()), std::string::npos) << detail.dump();
  steps_.shot(window(), "note");

  // The case picked from the list at the first size, then the window shrunk to its smallest as a
  // user drags its corner: the case takes the whole view with the way back above it, every text
  // whole and every control in reach; and back at the first size, list and case side by side.
  press("case-" + id);
  ASSERT_TRUE(wait_until([&] { return text("case-page-title") == "Storgata 12: varmekabler"; }, 30s));
  for (const QSize size : {QSize(1100, 720), QSize(720, 480), QSize(1100, 720)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    ASSERT_TRUE(ui_testing::resize_through(window(), size));
    QQuickItem* cases = ui_testing::drawn(window(), "cases-view");
    ASSERT_NE(cases, nullptr);
    EXPECT_EQ(ui_testing::cut_report(cases), "");
    EXPECT_EQ(ui_testing::reach_report(cases), "");
    steps_.shot(window(), "case at " + std::to_string(size.width()));
  }

  // Closed: it leaves the list; shown again among the closed ones, muted.
  ASSERT_TRUE(wait_until([&] { return text("case-status") == "Close the case"; })) << text("case-status");
  press("case-status");
  ASSERT_TRUE(wait_until([&] { return find(window(), "case-" + id) == nullptr; }, 30s));
  EXPECT_EQ(asked({{"id", 2}, {"method", "case"}, {"params", {{"id", case_id}}}})["case"]["status"], "closed");
  EXPECT_EQ(text("closed-cases"), "Show closed cases");
  press("closed-cases");
  ASSERT_NE(wait_for_item(window(), "case-" + id, 30s), nullptr);
  QQuickItem* title = find(window(), "case-title-" + id);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("color").value<QColor>(), style("muted"));
  steps_.shot(window(), "closed");

  // Exported: the opener gets the case's folder, and the zip beside it holds the case's PDF.
  press("case-" + id);
  ASSERT_TRUE(wait_until([&] { return text("case-page-title") == "Storgata 12: varmekabler"; }, 30s));
  press("case-export");
  ASSERT_TRUE(wait_until([&] { return !opener_->opened().empty(); }, 60s));
  const fs::path folder = opener_->opened().back();
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  fs::path archive = folder;
  archive += ".zip";
  ASSERT_TRUE(fs::exists(archive)) << archive;
  const auto listed = testing_support::run({"/usr/bin/unzip", "-l", archive.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  bool pdf = false;
  for (const auto& file : fs::directory_iterator(folder)) {
    if (file.path().extension() != ".pdf") continue;
    pdf = true;
    EXPECT_NE(listed.out.find(folder.filename().string() + "/" + file.path().filename().string()), std::string::npos)
        << listed.out;
  }
  EXPECT_TRUE(pdf) << "no PDF in " << folder;
  steps_.shot(window(), "exported");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
