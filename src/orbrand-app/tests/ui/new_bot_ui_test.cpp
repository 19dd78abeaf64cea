// The welcome page and the new-bot designer in process, with the real QML on the offscreen
// platform against the fake daemon: the agent rows, a bot suggested and created with its
// routine, built-in recipes and picked recipe and pack files (signed by openssl) previewed and
// sent, and a bot exported through the save dialog; each checked on the request lines the fake
// daemon records and, for the export, on the file python3's json reads back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QQuickItem>
#include <QTest>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "real_daemon.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

using nlohmann::json;
using ui_testing::click;
using ui_testing::find;
using ui_testing::wait_for_item;
using ui_testing::wait_until;

const char* const agents_reply =
    R"({"type":"agents","data":[{"kind":"tavik","installed":true,"logged_in":true,"detail":"x"},)"
    R"({"kind":"claude","installed":true,"logged_in":false,"detail":"x"},)"
    R"({"kind":"grok","installed":false,"logged_in":false,"detail":"x"}]})";

const char* const suggestion_reply =
    R"({"type":"suggestion","data":{"bot":{"name":"Post","role":"Answers mail","instructions":"Be brief.\nNever pay.",)"
    R"("agent":null,"model":null},"routine":{"name":"Mail","prompt":"Answer it","schedule":{"kind":"interval","minutes":15},)"
    R"("condition":{"kind":"new_mail"}}}})";

const std::string pack_payload =
    R"({"id":"no.acme.office","version":"1.2.0","name":"Acme office","description":"For offices",)"
    R"("recipes":[{"orbrand_recipe":1,"name":"Post","delegates":true},{"orbrand_recipe":1,"name":"Quiet"}],)"
    R"("confidential":["salary"],"files":{"knowledge/a.md":"A","templates/t.md":"T"}})";

std::string pack_file(const orbrand_ipc_testing::OpensslKey* key) {
  return orbrand_ipc_testing::pack_file(pack_payload, key);
}

// The main view's logger, captured before any window makes it.
const testing_support::LogCapture& view_log() {
  static const testing_support::LogCapture capture("orbrand::view", 64, "%l %v");
  return capture;
}

class NewBotUiTest : public ui_testing::MainWindowTest {
 protected:
  void SetUp() override {
    view_log();
    MainWindowTest::SetUp();
  }
  void TearDown() override {
    orbrand_ipc_testing::forget_trusted_publishers();
    MainWindowTest::TearDown();
  }

  // The fake answers list_bots with the bots, agents as given, and the script's other replies.
  void start_with(const std::string& bots, const std::string& replies = "", const char* agents = agents_reply) {
    std::string script = fmt::format(R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}})", bots);
    if (agents != nullptr) script += fmt::format(R"(,"agents":{{"result":{}}})", agents);
    if (!replies.empty()) script += "," + replies;
    start(script + "}}");
  }

  // The requests of the method the window's connection sent, oldest first.
  std::vector<json> sent(std::string_view method) const {
    std::vector<json> out;
    for (const auto& line : fake_->lines(1)) {
      json request = json::parse(line);
      if (request.at("method") == method) out.push_back(std::move(request));
    }
    return out;
  }

  QString text_of(const QString& name) const { return ui_testing::text_of(window(), name); }
  bool shown(const QString& name) const { return ui_testing::shown(window(), name); }
  QString page() const { return view()->page(); }

  void press(const QString& name, const QString& scroller) {
    ASSERT_NE(wait_for_item(window(), name), nullptr) << name.toStdString();
    QQuickItem* item = ui_testing::reveal(window(), name, scroller);
    ASSERT_NE(item, nullptr) << name.toStdString();
    click(item);
  }

  // Types into the focused input as the user would.
  void type(const QString& text) {
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }

  // Answers the file dialog of that name with the path, as the user choosing it would.
  void choose(const QString& dialog_name, const std::filesystem::path& path) {
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == dialog_name && widget->isVisible()) dialog = qobject_cast<QFileDialog*>(widget);
      }
      return dialog != nullptr;
    })) << dialog_name.toStdString();
    // The user types the whole path into the file name field and presses the dialog's button.
    auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name_field, nullptr);
    name_field->setText(QString::fromStdString(path.string()));
    static_cast<QDialog*>(dialog)->accept();  // the dialog's own accept, as its Open or Save button
  }
};

TEST_F(NewBotUiTest, WelcomeRowsAndARecipeMadeWithoutRehearsal) {
  start_with("");
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown("welcome-agent-2"); }));
  EXPECT_FALSE(shown("welcome-agents-looking"));
  const QString want[3][3] = {{"✓", "Tavik", "ready"},
                              {"•", "Claude Code", "installed: connect it in a bot's settings"},
                              {"–", "Grok Build", "not installed"}};
  for (int i = 0; i < 3; ++i) {
    const QString n = QString::number(i);
    EXPECT_EQ(text_of("welcome-agent-mark-" + n), want[i][0]);
    EXPECT_EQ(text_of("welcome-agent-name-" + n), want[i][1]);
    EXPECT_EQ(text_of("welcome-agent-status-" + n), want[i][2]);
  }
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(shown("welcome-step-" + QString::number(i)));
  EXPECT_EQ(text_of("welcome-recipe-0"), "Inbox Manager");
  EXPECT_EQ(text_of("welcome-recipe-3"), "Dev Desk");
  steps_.shot(window(), "welcome");

  press("welcome-recipe-1", "welcome");
  ASSERT_TRUE(wait_until([&] { return shown("recipe-preview"); }));
  EXPECT_EQ(page(), "new-bot");
  EXPECT_EQ(text_of("recipe-title"), "Make «Expense Manager» from a recipe?");
  EXPECT_EQ(find(window(), "recipe-asks")->property("asking").toBool(), true);
  EXPECT_TRUE(shown("recipe-instructions"));
  EXPECT_LE(find(window(), "recipe-instructions")->height(), 220);
  steps_.shot(window(), "recipe preview");
  press("recipe-rehearsal", "recipe-preview");
  ASSERT_TRUE(wait_until([&] { return text_of("recipe-rehearsal").startsWith("☐"); }));
  press("recipe-make", "recipe-preview");
  ASSERT_TRUE(wait_until([&] { return sent("import_bot").size() == 1; }));
  const json made = sent("import_bot")[0].at("params");
  EXPECT_EQ(made.at("rehearsal"), false);
  EXPECT_EQ(made.at("recipe").at("name"), "Expense Manager");
  EXPECT_EQ(made.at("recipe").at("routines").at(0).at("condition"), json::parse(R"({"kind":"new_files","folder":"Utlegg"})"));
  ASSERT_TRUE(wait_until([&] { return page() == "welcome"; }));
}

TEST_F(NewBotUiTest, LookingForAgentsUntilAListComes) {
  start_with("", "", nullptr);
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown("welcome-agents-looking"); }));
  EXPECT_EQ(text_of("welcome-agents-looking"), "Looking for agents…");
  EXPECT_EQ(find(window(), "welcome-agent-0"), nullptr);
}

TEST_F(NewBotUiTest, SuggestedAndCreatedWithItsRoutine) {
  start_with("", fmt::format(R"("suggest_bot":{{"result":{}}},"create_bot":{{"result":{{"type":"bot","data":{}}}}})",
                             suggestion_reply, app_testing::bot_json("n1")));
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  press("welcome-describe", "welcome");
  ASSERT_NE(wait_for_item(window(), "new-bot-main"), nullptr);
  QQuickItem* description = wait_for_item(window(), "input-description");
  ASSERT_TRUE(wait_until([&] { return description->hasActiveFocus(); }));
  EXPECT_FALSE(shown("with-routine"));
  type("  sorts my mail ");
  press("suggest-bot", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return text_of("input-name") == "Post"; }));
  EXPECT_EQ(sent("suggest_bot").at(0).at("params").at("description"), "sorts my mail");
  EXPECT_EQ(text_of("suggest-bot"), "Suggest");
  EXPECT_EQ(text_of("input-instructions"), "Be brief.\nNever pay.");
  EXPECT_EQ(text_of("with-routine"), "☑ Create the routine «Mail» – every 15 minutes when new mail has arrived");
  steps_.shot(window(), "suggested");

  press("create-bot", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return sent("create_routine").size() == 1; }));
  const json bot = sent("create_bot").at(0).at("params");
  EXPECT_EQ(bot.at("name"), "Post");
  EXPECT_EQ(bot.at("instructions"), "Be brief.\nNever pay.");
  const json routine = sent("create_routine").at(0).at("params");
  EXPECT_EQ(routine.at("bot"), "n1");
  EXPECT_EQ(routine.at("condition"), json::parse(R"({"kind":"new_mail"})"));
  ASSERT_TRUE(wait_until([&] { return page() == "thread"; }));
  EXPECT_EQ(view()->selected(), "n1");
}

TEST_F(NewBotUiTest, TheWelcomePageAndTheDesignerFitTheWindowInBothLanguages) {
  for (const char* language : {"en", "nb"}) {
    for (const QSize size : {QSize(1100, 720), QSize(720, 480)}) {
      const std::string where = std::string(language) + " " + std::to_string(size.width()) + "×" +
                                std::to_string(size.height());
      SCOPED_TRACE(where);
      // The app takes its language from its settings file at start.
      std::ofstream(home_.path() / "app.json") << R"({"language": ")" << language << R"("})";
      start_with("");
      ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
      EXPECT_EQ(window()->minimumSize(), QSize(720, 480));
      window()->resize(size);
      ASSERT_TRUE(wait_until([&] { return window()->size() == size; }));
      ASSERT_TRUE(wait_until([&] { return shown("welcome-agent-2"); }));
      EXPECT_EQ(ui_testing::cut_report(find(window(), "welcome")), "");
      steps_.shot(window(), "welcome " + where);

      view()->openNewBot();
      ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
      EXPECT_EQ(ui_testing::cut_report(find(window(), "new-bot-main")), "");
      // The multi-line fields are framed.
      for (const char* name : {"input-description", "input-instructions"}) {
        auto* frame = find(window(), name)->property("background").value<QQuickItem*>();
        ASSERT_NE(frame, nullptr) << name;
        EXPECT_TRUE(frame->isVisible()) << name;
        EXPECT_GE(frame->property("border").value<QObject*>()->property("width").toReal(), 1) << name;
      }
      steps_.shot(window(), "designer " + where);
      app_.reset();
      fake_.reset();
    }
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// Focus and where it is: the focused item's name, or its nearest named ancestor's.
QString focused_name(QQuickWindow* window) {
  for (QQuickItem* item = window->activeFocusItem(); item != nullptr; item = item->parentItem())
    if (!item->objectName().isEmpty()) return item->objectName();
  return QString();
}

TEST_F(NewBotUiTest, TheKeyboardWalksTheDesignerFromCtrlNToCreate) {
  start_with("", fmt::format(R"("create_bot":{{"result":{{"type":"bot","data":{}}}}})", app_testing::bot_json("n1")));
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  // The smallest window, where Create is furthest below the fold.
  window()->resize(window()->minimumSize());
  window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
  ui_testing::press(window(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  ASSERT_TRUE(wait_until([&] { return focused_name(window()) == "input-description"; }));
  QQuickItem* screen = find(window(), "new-bot-main");
  QQuickItem* create = find(window(), "create-bot");
  const auto on_screen = [&](QQuickItem* item) {
    const QRectF shown_part = screen->mapRectToScene(QRectF(0, 0, screen->width(), screen->height()));
    return shown_part.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
  };
  EXPECT_FALSE(on_screen(create));
  // The screen says there is more below it.
  QQuickItem* bar = nullptr;
  for (auto* candidate : screen->findChildren<QQuickItem*>())
    if (candidate->inherits("QQuickScrollBar") && candidate->property("orientation").toInt() == Qt::Vertical)
      bar = candidate;
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  auto* handle = bar->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(wait_until([&] { return handle->opacity() > 0; }));
  type("sorts my mail");

  // Tab by Tab to Create, typing where the fields are; no Tab is typed into any of them.
  std::vector<QString> walked;
  for (int presses = 0; presses < 40 && focused_name(window()) != "create-bot"; ++presses) {
    ui_testing::press(window(), Qt::Key_Tab);
    walked.push_back(focused_name(window()));
    if (walked.back() == "input-name") type("Post");
    if (walked.back() == "input-instructions") {
      type("Be brief");
      // Ctrl+Tab types a tab where one is wanted.
      ui_testing::press(window(), Qt::Key_Tab, Qt::ControlModifier);
      EXPECT_EQ(focused_name(window()), "input-instructions");
    }
  }
  ASSERT_EQ(focused_name(window()), "create-bot") << QStringList(walked.begin(), walked.end()).join(" ").toStdString();
  const auto at = [&](const QString& name) { return std::find(walked.begin(), walked.end(), name) - walked.begin(); };
  EXPECT_EQ(walked.front(), "suggest-bot");
  EXPECT_LT(at("input-name"), at("input-role"));
  EXPECT_LT(at("input-role"), at("input-instructions"));
  EXPECT_EQ(walked[walked.size() - 2], "cancel-bot");
  EXPECT_EQ(text_of("input-description"), "sorts my mail");
  EXPECT_EQ(text_of("input-instructions"), "Be brief\t");
  // The designer scrolled to Create.
  ASSERT_TRUE(wait_until([&] { return on_screen(create); }));
  steps_.shot(window(), "create-focused");

  // Shift+Tab goes back, out of a multi-line field too.
  ui_testing::press(window(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused_name(window()), "cancel-bot");
  find(window(), "input-instructions")->forceActiveFocus();
  ui_testing::press(window(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused_name(window()), "input-role");
  EXPECT_EQ(text_of("input-instructions"), "Be brief\t");

  // Back to Create and pressed with the space bar.
  create->forceActiveFocus(Qt::TabFocusReason);
  ui_testing::press(window(), Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return sent("create_bot").size() == 1; }));
  const json bot = sent("create_bot").at(0).at("params");
  EXPECT_EQ(bot.at("name"), "Post");
  EXPECT_EQ(bot.at("instructions"), "Be brief\t");

  // The new bot's thread opens, and what the user types at once is its first message.
  ASSERT_TRUE(wait_until([&] { return page() == "thread"; }));
  type("Hello");
  EXPECT_EQ(focused_name(window()), "composer");
  EXPECT_EQ(text_of("composer"), "Hello");
  steps_.shot(window(), "typed-after-create");
}

TEST_F(NewBotUiTest, WaitingAndRefusedSuggestions) {
  start_with("", R"("suggest_bot":{"error":"the designer is busy: try «later»"})");
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  view()->openNewBot();
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  ASSERT_TRUE(wait_until([&] { return find(window(), "input-description")->hasActiveFocus(); }));
  type("mail");
  press("suggest-bot", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-error"); }));
  EXPECT_TRUE(text_of("new-bot-error").startsWith("No suggestion this time (the designer is busy: try «later»)."))
      << text_of("new-bot-error").toStdString();
  EXPECT_EQ(text_of("suggest-bot"), "Suggest");
  steps_.shot(window(), "refused");

  // A suggestion that has not come yet: the button says so and can be pressed again.
  view()->view().state().new_bot->asked = 999;
  view()->view().render();
  ASSERT_TRUE(wait_until([&] { return text_of("suggest-bot") == "Suggesting…"; }));
  press("cancel-bot", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return page() == "welcome"; }));
  EXPECT_TRUE(sent("create_bot").empty());
}

TEST_F(NewBotUiTest, PickedPacksAndFilesFromTheOpenDialog) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  const orbrand_ipc_testing::OpensslKey key(home_.path(), "publisher");
  orbrand_ipc_testing::trust_publisher("Acme Publishing", key.key());
  const auto signed_path = home_.path() / "signed.orbrand.json";
  const auto unsigned_path = home_.path() / "unsigned.orbrand.json";
  const std::string signed_text = pack_file(&key);
  const std::string unsigned_text = pack_file(nullptr);
  std::ofstream(signed_path, std::ios::binary) << signed_text;
  std::ofstream(unsigned_path, std::ios::binary) << unsigned_text;
  const auto fifo = home_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  start_with("");
  ASSERT_NE(wait_for_item(window(), "welcome"), nullptr);
  view()->openNewBot();
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  type("my words");

  // A FIFO: the unreadable line on the main screen, the typed text kept, nothing sent.
  press("import-recipe", "new-bot-main");
  choose("open-recipe", fifo);
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-error"); }));
  EXPECT_EQ(text_of("new-bot-error"), "Could not read the recipe: not a regular file");

  struct Case {
    std::filesystem::path path;
    const std::string* text;
    bool verified;
    QString trust;
    bool rehearsal;
  };
  const Case cases[] = {
      {signed_path, &signed_text, true, "Published by Acme Publishing, verified", true},
      {unsigned_path, &unsigned_text, false,
       "Not signed by a publisher Orbrand knows: install it only if you trust where it came from", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    if (!view()->new_bot_open()) {
      view()->openNewBot();
      ASSERT_TRUE(wait_until([&] { return find(window(), "input-description")->hasActiveFocus(); }));
      type("my words");
    }
    ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
    press("import-recipe", "new-bot-main");
    choose("open-recipe", c.path);
    ASSERT_TRUE(wait_until([&] { return shown("pack-preview"); }));
    EXPECT_EQ(text_of("pack-title"), "Install «Acme office» 1.2.0?");
    EXPECT_EQ(text_of("pack-trust"), c.trust);
    EXPECT_EQ(find(window(), "pack-trust-icon")->property("name").toString(),
              c.verified ? "check-circle" : "warning");
    EXPECT_EQ(text_of("pack-bots"), "It makes these bots (2):");
    EXPECT_EQ(text_of("pack-files"), "It brings 1 files of knowledge and 1 templates, which only its bots can read.");
    EXPECT_EQ(text_of("pack-confidential"), "Confidential to its bots: salary");
    steps_.shot(window(), c.verified ? "verified pack" : "unverified pack");
    if (!c.rehearsal) {
      // Cancel returns to the main screen with the typed text; the pack comes again unticked.
      press("pack-cancel", "pack-preview");
      ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
      EXPECT_EQ(text_of("input-description"), "my words");
      press("import-recipe", "new-bot-main");
      choose("open-recipe", c.path);
      ASSERT_TRUE(wait_until([&] { return shown("pack-preview"); }));
      press("pack-rehearsal", "pack-preview");
      ASSERT_TRUE(wait_until([&] { return text_of("pack-rehearsal").startsWith("☐"); }));
    }
    const std::size_t before = sent("install_pack").size();
    press("pack-install", "pack-preview");
    ASSERT_TRUE(wait_until([&] { return sent("install_pack").size() == before + 1; }));
    const json params = sent("install_pack").back().at("params");
    EXPECT_EQ(params.at("pack"), *c.text);
    EXPECT_EQ(params.at("rehearsal"), c.rehearsal);
    ASSERT_TRUE(wait_until([&] { return !view()->new_bot_open(); }));
  }
}

TEST_F(NewBotUiTest, ExportedWhereTheSaveDialogPoints) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string recipe =
      R"({"orbrand_recipe":1,"name":"A/B: C","role":"r","instructions":"- one\n- two","agent":null,"model":null,)"
      R"("policy":{"rules":[]},"run_token_budget":1000,"daily_budget_usd":2.5,"browser_domains":[],"delegates":false,)"
      R"("routines":[]})";
  start_with(app_testing::bot_json("a"), fmt::format(R"("export_bot":{{"result":{{"type":"recipe","data":{}}}}})", recipe));
  QQuickItem* row = wait_for_item(window(), "bot-a");
  ASSERT_NE(row, nullptr);
  click(row);
  press("bot-settings", "settings");
  ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
  press("settings-export", "settings");
  const auto file = home_.path() / "chosen.orbrand.json";
  choose("save-recipe", file);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }));
  EXPECT_EQ(sent("export_bot").at(0).at("params").at("bot"), "a");
  const auto check = testing_support::python(
      "import json, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "assert text.endswith('}\\n'), 'line feed'\n"
      "assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False) + '\\n', 'indent'\n"
      "sys.stdout.write(json.dumps(json.loads(text), separators=(',', ':'), ensure_ascii=False))\n",
      {file.string()});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, recipe);

  // A folder that does not exist: only the warning in the log.
  press("settings-export", "settings");
  const auto nowhere = home_.path() / "missing" / "x.orbrand.json";
  choose("save-recipe", nowhere);
  ASSERT_TRUE(wait_until([&] { return view_log().logged("warning saving the recipe to " + nowhere.string() + ": "); }));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// The real orbrandd on a fresh home: the welcome page, a bot made through the designer, and, as
// far as the daemon serves them, a built-in recipe made in rehearsal with its routine, a signed
// pack installed from the import button and a bot exported where the save dialog points.
class RealDaemonNewBotTest : public NewBotUiTest {
 protected:
  void SetUp() override {
    NewBotUiTest::SetUp();
    REQUIRE_REAL_DAEMON();
    std::string error;
    ASSERT_TRUE(daemon_.start(home_.path(), error)) << error;
  }
  void TearDown() override {
    app_.reset();
    NewBotUiTest::TearDown();
  }

  ui_testing::RealDaemon daemon_;
};

TEST_F(RealDaemonNewBotTest, WelcomeDesignerRecipesPacksAndExport) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  app_ = ui_testing::start_app(home_.path());
  ASSERT_NE(window(), nullptr);
  ASSERT_NE(wait_for_item(window(), "welcome", std::chrono::seconds(60)), nullptr);
  ASSERT_TRUE(wait_until([&] { return shown("welcome-agent-0"); }, std::chrono::seconds(60)));
  steps_.shot(window(), "welcome of a fresh home");

  // A bot made through the designer reaches the daemon and is selected.
  press("welcome-describe", "welcome");
  ASSERT_TRUE(wait_until([&] { return find(window(), "input-description")->hasActiveFocus(); }));
  QQuickItem* name = wait_for_item(window(), "input-name");
  click(name);
  ASSERT_TRUE(wait_until([&] { return name->hasActiveFocus(); }));
  type("Post");
  press("create-bot", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return page() == "thread"; }, std::chrono::seconds(60)));
  const json made = daemon_.bots();
  ASSERT_EQ(made.size(), 1u) << made.dump();
  EXPECT_EQ(made[0]["name"], "Post");
  EXPECT_EQ(view()->selected().toStdString(), made[0]["id"].get<std::string>());

  // Inbox Manager from the built-in list, in rehearsal, with its routine.
  view()->openNewBot();
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  press("built-in-0", "new-bot-main");
  ASSERT_TRUE(wait_until([&] { return shown("recipe-preview"); }));
  press("recipe-make", "recipe-preview");
  ASSERT_TRUE(wait_until([&] { return daemon_.bots().size() == 2; }, std::chrono::seconds(60)));
  // The app leaves the page once the reply is in; only then is it opened again below.
  ASSERT_TRUE(wait_until([&] { return !view()->new_bot_open(); }, std::chrono::seconds(60)));
  for (const auto& bot : daemon_.bots()) {
    if (bot["name"] == "Inbox Manager") {
      EXPECT_EQ(bot["rehearsal"], true);
    }
  }

  // A signed pack installed from the import button.
  const orbrand_ipc_testing::OpensslKey key(home_.path(), "publisher");
  orbrand_ipc_testing::trust_publisher("Acme Publishing", key.key());
  const auto path = home_.path() / "signed.orbrand.json";
  std::ofstream(path, std::ios::binary) << pack_file(&key);
  const std::size_t before = daemon_.bots().size();
  // The events of the bot just made (its routine, its notes) come in first and settle.
  wait_until([] { return false; }, std::chrono::seconds(2));
  view()->openNewBot();
  ASSERT_TRUE(wait_until([&] { return shown("new-bot-main"); }));
  wait_until([] { return false; }, std::chrono::seconds(1));
  press("import-recipe", "new-bot-main");
  choose("open-recipe", path);
  ASSERT_TRUE(wait_until([&] { return shown("pack-preview"); }));
  wait_until([] { return false; }, std::chrono::seconds(1));
  press("pack-install", "pack-preview");
  ASSERT_TRUE(wait_until([&] { return daemon_.bots().size() == before + 2; }, std::chrono::seconds(60)))
      << testing::PrintToString(view_log().lines()) << daemon_.bots().dump();

  // The selected bot exported where the dialog points.
  press("bot-settings", "settings");
  ASSERT_NE(wait_for_item(window(), "settings"), nullptr);
  press("settings-export", "settings");
  const auto file = home_.path() / "exported.orbrand.json";
  choose("save-recipe", file);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; },
                         std::chrono::seconds(60)));
  const auto check = testing_support::python(
      "import json, sys\nprint(json.load(open(sys.argv[1], encoding='utf-8'))['name'])\n", {file.string()});
  // The bot selected last (the app selects each bot it makes) is the one exported.
  std::string selected;
  for (const auto& bot : daemon_.bots())
    if (bot["id"] == view()->selected().toStdString()) selected = bot["name"].get<std::string>();
  EXPECT_EQ(check.out, selected + "\n") << check.err;
  steps_.shot(window(), "done");
}

}  // namespace

int main(int argc, char** argv) { return ui_testing::run(argc, argv); }
