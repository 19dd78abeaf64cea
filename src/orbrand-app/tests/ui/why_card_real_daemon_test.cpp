// The why card against the real daemon (orbrandd-testing, the daemon with a test connector whose
// tool an agent reaches through the gateway; the MCP SDK's own client stands in for the agent):
// a proposal the tool call made waits in the app's queue, its explanation comes from the daemon's
// audit log, approving it decides it there, its audit record is written and opened (the PDF read
// back with pdftotext), and a replay the daemon refuses leaves the daemon's text as the notice.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickItem>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_app/why.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

class WhyCardRealDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    orbrand::opener::set_shared(nullptr);
    app_.reset();
    opener_.reset();
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.terminate();
      if (!daemon_.waitForFinished(30000)) {
        daemon_.kill();
        daemon_.waitForFinished(10000);
      }
    }
  }
  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }
  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The proposals waiting in the window, oldest first.
  std::vector<std::string> waiting() const {
    std::vector<std::string> ids;
    for (const auto* action : orbrand::view::pending(view()->view().state().actions)) ids.push_back(action->id);
    return ids;
  }

  testing_support::TempHome home_;
  QProcess daemon_;
  fs::path opened_;
  std::unique_ptr<orbrand::opener::Opener> opener_;
  std::unique_ptr<orbrand::App> app_;
  ui_testing::Steps steps_;
};

TEST_F(WhyCardRealDaemonTest, ExplanationDecisionAuditRecordAndReplay) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PROGRAM("/usr/bin/pdftotext");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  const fs::path program = testing_support::binary_dir() / "src" / "orbrandd" / "orbrandd-testing";
  if (!fs::exists(program)) {
    if (testing_support::in_ci()) FAIL() << "orbrandd-testing is not built";
    GTEST_SKIP() << "skipped: orbrandd-testing is not built";
  }
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  testing_support::ScopedEnv no_socket("ORBRAND_SOCKET", nullptr);
  std::string bot;
  {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Scout", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }
  const fs::path description = home_.path() / "connector.json";
  std::ofstream(description) << R"({"id":"testpost","label":"Test mail","tools":[
      {"name":"testpost_send","class":"send","description":"Sends a test mail",
       "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}}}]})";
  const fs::path gateway_file = home_.path() / "gateway.txt";
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("ORBRAND_TEST_CONNECTOR", QString::fromStdString(description.string()));
  environment.insert("ORBRAND_TEST_GATEWAY", QString::fromStdString(gateway_file.string()));
  environment.insert("ORBRAND_TEST_BOT", QString::fromStdString(bot));
  environment.insert("ORBRAND_LOGIN_PATH", "off");
  environment.remove("ORBRAND_LOG_TO_FILE");
  daemon_.setProcessEnvironment(environment);
  daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  daemon_.start(QString::fromStdString(program.string()), {"serve"});
  ASSERT_TRUE(daemon_.waitForStarted(30000));
  ASSERT_TRUE(wait_until([&] { return fs::exists(gateway_file); }, 60s)) << "the daemon wrote no gateway file";
  std::ifstream in(gateway_file);
  std::string url, token;
  ASSERT_TRUE(std::getline(in, url) && std::getline(in, token));

  // Two outward calls: each becomes a proposal waiting for the user.
  const auto called = testing_support::run_mcp_script(
      url, Json::array({{{"connect", token}},
                        {{"call", "testpost_send"}, {"arguments", {{"to", "kari@example.no"}, {"body", "Hei Kari"}}}},
                        {{"call", "testpost_send"}, {"arguments", {{"to", "ola@example.no"}, {"body", "Hei Ola"}}}}})
               .dump());
  ASSERT_EQ(called.exit_code, 0) << called.err;

  opened_ = home_.path() / "opened.txt";
  const fs::path opener_program = home_.path() / "xdg-open";
  std::ofstream(opener_program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
  fs::permissions(opener_program, fs::perms::owner_all);
  app_ = ui_testing::start_app(home_.path());
  orbrand::opener::Config config;
  config.program = opener_program;
  opener_ = std::make_unique<orbrand::opener::Opener>(config);
  orbrand::opener::set_shared(opener_.get());
  ASSERT_NE(window(), nullptr);
  ASSERT_TRUE(wait_until([&] { return view()->view().is_connected() && waiting().size() == 2; }, 60s))
      << called.out;
  const QString first = QString::fromStdString(waiting()[0]);
  const QString second = QString::fromStdString(waiting()[1]);

  click(wait_for_item(window(), "queue"));
  QQuickItem* why = wait_for_item(window(), "why-" + first);
  ASSERT_NE(why, nullptr);
  click(why);
  ASSERT_NE(wait_for_item(window(), "why-rule-" + first, 30s), nullptr);
  steps_.shot(window(), "why-card");
  EXPECT_EQ(text_of("why-rule-" + first), "No rule covers this, so Send keeps its default: wait for you.");
  EXPECT_EQ(text_of("why-audit-" + first), "The audit log checks out.");
  EXPECT_FALSE(text_of("why-started-" + first).isEmpty());
  // Waiting in the queue: no audit record offered.
  EXPECT_FALSE(ui_testing::shown(window(), "proof-" + first));

  // Approved in the queue: the daemon decides it and reports it.
  click(wait_for_item(window(), "approve-" + first));
  ASSERT_TRUE(wait_until([&] {
    const auto& actions = view()->view().state().actions;
    const auto held = actions.find(first.toStdString());
    return held != actions.end() && held->second.status != orbrand_ipc::ActionStatus::Pending;
  }, 60s));

  // Its audit record: written by the daemon, opened here, and it names the proposal.
  orbrand::view::why::proof(view()->view(), first.toStdString());
  ASSERT_TRUE(wait_until([&] {
    const auto& notices = view()->view().state().notices;
    const auto notice = notices.find(first.toStdString());
    return notice != notices.end() && notice->second != "Writing the audit record…";
  }, 60s));
  EXPECT_EQ(view()->view().state().notices.at(first.toStdString()),
            "Audit record saved in the Audit records folder; it opens now.");
  ASSERT_TRUE(opener_->idle_within(30s));
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, 30s));
  const std::string pdf = opened().front();
  EXPECT_TRUE(fs::path(pdf).is_absolute()) << pdf;
  const auto text = testing_support::run({"/usr/bin/pdftotext", pdf, "-"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find(first.toStdString()), std::string::npos) << text.out;

  // A replay of the second: whatever the daemon answers stands as its notice.
  orbrand::view::why::replay(view()->view(), second.toStdString());
  ASSERT_TRUE(wait_until([&] { return view()->view().state().notices.contains(second.toStdString()); }, 60s));
  EXPECT_FALSE(view()->view().state().notices.at(second.toStdString()).empty());
  steps_.shot(window(), "decided");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
