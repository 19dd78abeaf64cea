// The new-bot designer on a main view without a window: its presses and the lines they send, the
// built-in recipes, picked recipe and pack files (signed by openssl, read from real files,
// FIFOs, devices and sparse files), the previews' texts, the welcome page's agent rows and the
// export request.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_value.hpp"
#include "orbrand_app/new_bot.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace new_bot = orbrand::view::new_bot;
using app_testing::bot_json;
using app_testing::error_line;
using app_testing::reply_line;
using app_testing::Window;

std::string en(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::Lang::En, key); }

std::string json_string(std::string_view text) { return base::json::Value(text).dump(); }

const std::string suggestion_with_mail =
    R"({"bot":{"name":"Post","role":"Answers mail","instructions":"Be brief.","agent":"claude","model":"m"},)"
    R"("routine":{"name":"Mail","prompt":"Answer","schedule":{"kind":"interval","minutes":15},)"
    R"("condition":{"kind":"new_mail"}}})";

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using orbrand_ipc_testing::pack_file;

const std::string two_bot_payload =
    R"({"id":"no.acme.office","version":"1.2.0","name":"Acme office","publisher":"Acme","description":"For offices",)"
    R"("recipes":[{"orbrand_recipe":1,"name":"Post","policy":{"rules":[{"class":"send","recipient_domain":"acme.no","decision":"allow"}]}},)"
    R"({"orbrand_recipe":1,"name":"Quiet"}],"confidential":["salary","acme-internal"],)"
    R"("files":{"knowledge/a.md":"A","knowledge/b.md":"B","templates/t.md":"T"}})";

TEST(NewBotDesigner, SuggestAndCreate) {
  Window w;
  w.view.open_new_bot();
  auto& form = *w.view.state().new_bot;

  // A blank description sends nothing; a described one goes trimmed and the button waits.
  form.description.text = " \n\t ";
  new_bot::suggest(w.view);
  EXPECT_TRUE(w.sent().empty());
  form.description.text = "  Sorts my mail\n";
  form.error = "earlier";
  new_bot::suggest(w.view);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{
                          R"({"id":14,"method":"suggest_bot","params":{"description":"Sorts my mail"}})"}));
  EXPECT_EQ(form.asked, 14u);
  EXPECT_FALSE(form.error);
  // A second Suggest replaces the first: only its reply counts.
  new_bot::suggest(w.view);
  w.sent();
  w.take(reply_line(14, "suggestion", suggestion_with_mail));
  EXPECT_EQ(w.view.state().new_bot->asked, 15u);
  EXPECT_EQ(w.view.state().new_bot->name.text, "");
  w.view.state().new_bot->name.text = "typed";
  w.take(reply_line(15, "suggestion", suggestion_with_mail));
  EXPECT_FALSE(w.view.state().new_bot->asked);
  EXPECT_EQ(w.view.state().new_bot->name.text, "Post");
  EXPECT_EQ(new_bot::routine_line(*w.view.state().new_bot->routine, true),
            "☑ Create the routine «Mail» – every 15 minutes when new mail has arrived");
  new_bot::toggle_routine(w.view);
  EXPECT_FALSE(w.view.state().new_bot->keep_routine);
  new_bot::toggle_routine(w.view);

  // The daemon's error text, unchanged, inside the sentence that says what to do next.
  new_bot::suggest(w.view);
  w.sent();
  w.take(error_line(16, "the model said «no»:  twice"));
  EXPECT_EQ(w.view.state().new_bot->error,
            "No suggestion this time (the model said «no»:  twice). Say a little more about the work in the "
            "description and press Suggest again, or fill in the name, role and instructions below yourself.");
  EXPECT_FALSE(w.view.state().new_bot->asked);

  // Create: a name of spaces sends nothing; texts otherwise go exactly as typed.
  w.view.state().new_bot->name.text = "   ";
  new_bot::create(w.view);
  EXPECT_TRUE(w.sent().empty());
  w.view.state().new_bot->name.text = "  Post ";
  w.view.state().new_bot->role.text = " role ";
  w.view.state().new_bot->instructions.text = "\n- one\n";
  new_bot::create(w.view);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{
                          R"({"id":17,"method":"create_bot","params":{"name":"  Post ","role":" role ","instructions":"\n- one\n","agent":null,"model":null}})"}));
  ASSERT_TRUE(w.view.state().creating);
  EXPECT_EQ(w.view.state().creating->first, 17u);
  EXPECT_TRUE(w.view.state().creating->second);
  EXPECT_TRUE(w.view.new_bot_open());  // unchanged while the request is under way

  // A second Create before the reply without the routine: the first bot gets none, the second
  // would; Cancel meanwhile does not stop the reply from selecting.
  w.view.state().new_bot->keep_routine = false;
  new_bot::create(w.view);
  w.sent();
  EXPECT_EQ(w.view.state().creating->first, 18u);
  EXPECT_FALSE(w.view.state().creating->second);
  new_bot::cancel(w.view);
  EXPECT_FALSE(w.view.new_bot_open());
  w.take(reply_line(17, "bot", bot_json("first")));
  EXPECT_TRUE(w.view.state().creating);  // waits for the second
  EXPECT_EQ(w.view.state().selected, "first");
  w.take(reply_line(18, "bot", bot_json("second")));
  EXPECT_FALSE(w.view.state().creating);
  EXPECT_EQ(w.view.state().selected, "second");
  for (const auto& line : w.sent()) EXPECT_EQ(line.find("create_routine"), std::string::npos) << line;
}

// The designer closes when a recipe is made; the bot shows when the daemon has made it, unless
// the user has opened the designer again meanwhile (making takes a moment on a busy machine):
// then the bot waits in the sidebar and the designer stays open.
TEST(NewBotDesigner, ABotMadeFromARecipeShowsUnlessTheDesignerWasOpenedAgain) {
  for (const bool opened_again : {false, true}) {
    SCOPED_TRACE(opened_again);
    Window w;
    new_bot::open_with_recipe(w.view, 0);
    new_bot::make_bot(w.view);
    EXPECT_FALSE(w.view.new_bot_open());
    ASSERT_TRUE(w.view.state().importing);
    const std::uint64_t asked = *w.view.state().importing;
    if (opened_again) w.view.open_new_bot();
    w.take(reply_line(asked, "bot", bot_json("made")));
    EXPECT_EQ(w.view.new_bot_open(), opened_again);
    EXPECT_EQ(w.view.state().selected == "made", !opened_again);
    // Shown, it is opened for typing, as a bot made with Create is.
    EXPECT_EQ(w.view.state().composer_focus, opened_again ? 0u : 1u);
    EXPECT_EQ(w.view.state().bots.size(), 1u);
    EXPECT_FALSE(w.view.state().importing);
  }
}

TEST(NewBotDesigner, TwoCreatesTheSecondRoutineBelongsToTheSecondBot) {
  Window w;
  w.view.open_new_bot();
  w.view.state().new_bot->asked = 40;
  w.take(reply_line(40, "suggestion", suggestion_with_mail));
  w.view.state().new_bot->keep_routine = false;
  new_bot::create(w.view);  // 14, no routine
  w.view.state().new_bot->keep_routine = true;
  new_bot::create(w.view);  // 15, the routine
  w.sent();
  w.take(reply_line(14, "bot", bot_json("first")));
  for (const auto& line : w.sent()) EXPECT_EQ(line.find("create_routine"), std::string::npos) << line;
  w.take(reply_line(15, "bot", bot_json("second")));
  bool routine_for_second = false;
  for (const auto& line : w.sent()) {
    if (line.find("create_routine") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("bot":"second")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("condition":{"kind":"new_mail"})"), std::string::npos) << line;
    routine_for_second = true;
  }
  EXPECT_TRUE(routine_for_second);
  EXPECT_EQ(w.view.state().selected, "second");
  EXPECT_FALSE(w.view.new_bot_open());
}

TEST(NewBotDesigner, OfflineLateAndLanguage) {
  // Not connected: Suggest and Create do nothing.
  Window offline(false);
  offline.view.open_new_bot();
  offline.view.state().new_bot->description.text = "mail";
  offline.view.state().new_bot->name.text = "Post";
  new_bot::suggest(offline.view);
  new_bot::create(offline.view);
  EXPECT_FALSE(offline.view.state().new_bot->asked);
  EXPECT_FALSE(offline.view.state().creating);

  // A late suggestion after reopening is ignored; the fresh form stays empty.
  Window w;
  w.view.open_new_bot();
  w.view.state().new_bot->description.text = "mail";
  new_bot::suggest(w.view);
  w.view.open_new_bot();
  w.take(reply_line(14, "suggestion", suggestion_with_mail));
  EXPECT_EQ(w.view.state().new_bot->name.text, "");
  EXPECT_FALSE(w.view.state().new_bot->routine);

  // Placeholders follow the language: a form opened in Norwegian shows English ones once the
  // language is English.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  w.view.open_new_bot();
  EXPECT_EQ(w.view.state().new_bot->name.placeholder,
            orbrand_i18n::lookup(orbrand_i18n::Lang::Nb, "app.new_bot.name_placeholder"));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  w.view.render();
  EXPECT_EQ(w.view.state().new_bot->name.placeholder, en("app.new_bot.name_placeholder"));
}

TEST(NewBotDesigner, BuiltInRecipesPickedAndMade) {
  Window w;
  // The welcome page's second button: a fresh designer with the second recipe picked.
  new_bot::open_with_recipe(w.view, 1);
  ASSERT_TRUE(w.view.state().new_bot->recipe);
  EXPECT_EQ(w.view.state().new_bot->recipe->name, "Expense Manager");
  new_bot::cancel_recipe(w.view);
  // Picking clears the error line; a second pick after cancelling shows the second.
  w.view.state().new_bot->error = "Could not read the recipe: x";
  new_bot::pick_built_in(w.view, 3);
  EXPECT_FALSE(w.view.state().new_bot->error);
  EXPECT_EQ(w.view.state().new_bot->recipe->name, "Dev Desk");
  new_bot::pick_built_in(w.view, 4);  // no such recipe: nothing changes
  EXPECT_EQ(w.view.state().new_bot->recipe->name, "Dev Desk");
  new_bot::cancel_recipe(w.view);
  new_bot::pick_built_in(w.view, 0);

  // The preview: the asks of Inbox Manager's routine, its instructions line by line.
  const auto screen = new_bot::recipe_screen(*w.view.state().new_bot->recipe, true);
  EXPECT_EQ(screen.title, "Make «Inbox Manager» from a recipe?");
  EXPECT_EQ(screen.role, "Keeps the inbox in order and drafts the replies");
  EXPECT_EQ(screen.asks_title, en("app.recipe.asks"));
  ASSERT_FALSE(screen.asks.empty());
  ASSERT_EQ(screen.instructions.size(), 4u);
  EXPECT_EQ(screen.instructions[3], "- Finish with a short list: what you archived, what waits for approval, what needs the user.");
  EXPECT_EQ(screen.rehearsal, "☑ " + en("app.recipe.rehearsal"));

  // Rehearsal off, Make: import_bot with the recipe, and the designer closes.
  new_bot::toggle_rehearsal(w.view);
  new_bot::make_bot(w.view);
  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind(R"({"id":14,"method":"import_bot","params":{"recipe":{"orbrand_recipe":1,"name":"Inbox Manager",)", 0), 0u)
      << sent[0];
  EXPECT_NE(sent[0].find(R"(,"rehearsal":false}})"), std::string::npos) << sent[0];
  EXPECT_FALSE(w.view.new_bot_open());
}

TEST(NewBotImport, IsPack) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"orbrand_pack":1,"payload":"{}"})", true},
      {R"({"name":"x","note":"\"orbrand_pack\""})", false},  // escaped quotes inside a string
      {R"({"name":"x \\","orbrand_pack":1})", true},           // an escaped backslash before a real quote
      {R"({"orbrand_recipe":1,"name":"orbrand_pack"})", true},  // the quoted word anywhere counts
      {R"(orbrand_pack)", false},
      {R"("orbrand_pack")", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(new_bot::is_pack(text), want) << text;
}

class NewBotFiles : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = home_.path(); }
  void TearDown() override { orbrand_ipc_testing::forget_trusted_publishers(); }

  // Picks the file through the open dialog and returns the designer's error, if any.
  std::optional<std::string> pick(Window& w, const std::filesystem::path& path) {
    new_bot::pick_recipe(w.view);
    EXPECT_FALSE(w.platform.open_dialogs.empty());
    if (w.platform.open_dialogs.empty()) return std::nullopt;
    auto chosen = std::move(w.platform.open_dialogs.back());
    w.platform.open_dialogs.pop_back();
    chosen(path);
    return w.view.state().new_bot ? w.view.state().new_bot->error : std::nullopt;
  }

  testing_support::TempHome home_;
  std::filesystem::path folder_;
};

TEST_F(NewBotFiles, BadFilesEndInTheUnreadableLine) {
  const auto unreadable = [](std::string_view error) {
    return orbrand_i18n::format(orbrand_i18n::Lang::En, "app.recipe.unreadable", {{"error", std::string(error)}});
  };
  write(folder_ / "binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18));
  write(folder_ / "latin1.json", "{\"orbrand_recipe\":1,\"name\":\"Bl\xe5\"}");
  {
    // A sparse file of 3 GB: refused by its size, never read.
    const int fd = ::open((folder_ / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3LL * 1024 * 1024 * 1024), 0);
    ::close(fd);
  }
  std::filesystem::create_symlink("/dev/zero", folder_ / "zero.json");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  write(folder_ / "deep.json", std::string(10000, '[') + std::string(10000, ']'));
  write(folder_ / "deep-pack.json", R"({"orbrand_pack":1,"payload":)" + std::string(10000, '[') + std::string(10000, ']') + "}");
  write(folder_ / "no-name.json", R"({"orbrand_recipe":1,"name":"  "})");
  write(folder_ / "recipe-with-key.json", R"({"orbrand_recipe":1,"name":"x","orbrand_pack":1})");
  write(folder_ / "no-bots.orbrand.json", pack_file(R"({"id":"no.acme.x","version":"1","name":"X","recipes":[]})"));

  struct Case {
    std::string file;
    std::string error;  // empty: only that some error shows
  };
  const Case cases[] = {
      {"binary", "the file is not UTF-8 text"},
      {"latin1.json", "the file is not UTF-8 text"},
      {"sparse", "the file is larger than 16 MiB"},
      {"zero.json", "not a regular file"},
      {"fifo", "not a regular file"},
      {"missing.json", "No such file or directory"},
      {"deep.json", ""},
      {"deep-pack.json", ""},
      {"no-name.json", "the recipe's bot has no name"},
      {"recipe-with-key.json", ""},
      {"no-bots.orbrand.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Window w;
    w.view.open_new_bot();
    w.view.state().new_bot->name.text = "typed";
    const auto error = pick(w, folder_ / c.file);
    ASSERT_TRUE(error);
    if (!c.error.empty()) {
      EXPECT_EQ(*error, unreadable(c.error));
    } else {
      EXPECT_EQ(error->rfind(unreadable(""), 0), 0u) << *error;
      EXPECT_GT(error->size(), unreadable("").size());
    }
    EXPECT_FALSE(w.view.state().new_bot->recipe);
    EXPECT_FALSE(w.view.state().new_bot->pack);
    EXPECT_EQ(w.view.state().new_bot->name.text, "typed");
    EXPECT_TRUE(w.sent().empty());  // nothing goes before a preview
  }

  // A recipe holding the pack key is taken for a pack: pack::open's own message.
  Window w;
  w.view.open_new_bot();
  const auto text = R"({"orbrand_recipe":1,"name":"x","orbrand_pack":1})";
  EXPECT_EQ(*pick(w, folder_ / "recipe-with-key.json"), unreadable(orbrand_ipc::pack::open(text).error().to_string()));
}

TEST_F(NewBotFiles, SignedAndUnsignedPacksPreviewAndInstall) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  const orbrand_ipc_testing::OpensslKey key(folder_, "publisher");
  orbrand_ipc_testing::trust_publisher("Acme Publishing", key.key());
  const std::string signed_pack = pack_file(two_bot_payload, &key);
  const std::string unsigned_pack = pack_file(two_bot_payload);
  write(folder_ / "signed.orbrand.json", signed_pack);
  write(folder_ / "unsigned.orbrand.json", unsigned_pack);

  struct Case {
    std::string file;
    const std::string* text;
    bool verified;
    std::string trust;
  };
  const Case cases[] = {
      {"signed.orbrand.json", &signed_pack, true, "Published by Acme Publishing, verified"},
      {"unsigned.orbrand.json", &unsigned_pack, false, en("app.pack.unverified")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Window w;
    w.view.open_new_bot();
    EXPECT_FALSE(pick(w, folder_ / c.file));
    const auto& form = *w.view.state().new_bot;
    ASSERT_TRUE(form.pack);
    EXPECT_EQ(form.pack->first, *c.text);
    const auto screen = new_bot::pack_screen(form.pack->second, form.rehearsal);
    EXPECT_EQ(screen.title, "Install «Acme office» 1.2.0?");
    EXPECT_EQ(screen.verified, c.verified);
    EXPECT_EQ(screen.trust, c.trust);
    EXPECT_EQ(screen.description, "For offices");
    EXPECT_EQ(screen.bots_title, "It makes these bots (2):");
    ASSERT_EQ(screen.bots.size(), 2u);
    EXPECT_EQ(screen.bots[0].name, "Post");
    EXPECT_EQ(screen.bots[0].asks_title, en("app.recipe.asks"));
    EXPECT_EQ(screen.bots[0].asks.size(), 1u);
    EXPECT_EQ(screen.bots[1].asks_title, en("app.recipe.nothing"));
    EXPECT_TRUE(screen.bots[1].asks.empty());
    EXPECT_EQ(screen.files, "It brings 2 files of knowledge and 1 templates, which only its bots can read.");
    EXPECT_EQ(screen.confidential, "Confidential to its bots: salary, acme-internal");
    EXPECT_NE(screen.never.find("3 files go to its folder"), std::string::npos) << screen.never;

    // Install sends the file's whole text unchanged, with the rehearsal choice.
    new_bot::install_pack(w.view);
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"id":14,"method":"install_pack","params":{"pack":)" + json_string(*c.text) +
                           R"(,"rehearsal":true}})");
    EXPECT_FALSE(w.view.new_bot_open());
  }
}

TEST_F(NewBotFiles, PreviewsShareRehearsalAndCancelKeepsTheInputs) {
  write(folder_ / "pack.orbrand.json", pack_file(two_bot_payload));
  write(folder_ / "blank.orbrand.json", R"({"orbrand_recipe":1,"name":"Blank","instructions":" \n "})");
  Window w;
  w.view.open_new_bot();
  w.view.state().new_bot->description.text = "my words";
  new_bot::pick_built_in(w.view, 0);
  new_bot::toggle_rehearsal(w.view);
  new_bot::cancel_recipe(w.view);
  EXPECT_FALSE(pick(w, folder_ / "pack.orbrand.json"));
  EXPECT_EQ(new_bot::pack_screen(w.view.state().new_bot->pack->second, w.view.state().new_bot->rehearsal).rehearsal,
            "☐ " + en("app.recipe.rehearsal"));
  // A recipe picked over a pack replaces it; blank instructions show no rows and nothing is asked.
  EXPECT_FALSE(pick(w, folder_ / "blank.orbrand.json"));
  EXPECT_FALSE(w.view.state().new_bot->pack);
  const auto screen = new_bot::recipe_screen(*w.view.state().new_bot->recipe, false);
  EXPECT_TRUE(screen.instructions.empty());
  EXPECT_TRUE(screen.asks.empty());
  EXPECT_EQ(screen.asks_title, en("app.recipe.nothing"));
  new_bot::cancel_recipe(w.view);
  EXPECT_EQ(w.view.state().new_bot->description.text, "my words");

  // Not connected: Make and Install do nothing and the preview stays.
  Window offline(false);
  offline.view.open_new_bot();
  new_bot::pick_built_in(offline.view, 2);
  new_bot::make_bot(offline.view);
  EXPECT_TRUE(offline.view.state().new_bot->recipe);

  // A file chosen after the designer closed is dropped; a cancelled dialog changes nothing.
  new_bot::pick_recipe(w.view);
  new_bot::cancel(w.view);
  w.platform.open_dialogs.back()(folder_ / "pack.orbrand.json");
  EXPECT_FALSE(w.view.new_bot_open());
  w.view.open_new_bot();
  new_bot::pick_recipe(w.view);
  w.platform.open_dialogs.back()(std::nullopt);
  EXPECT_FALSE(w.view.state().new_bot->error);
  EXPECT_FALSE(w.view.state().new_bot->recipe);
  EXPECT_TRUE(w.sent().empty());
}

TEST(NewBotExport, OnlyTheLastExportIsSaved) {
  Window w;
  new_bot::export_recipe(w.view);  // none selected
  EXPECT_TRUE(w.sent().empty());
  w.take(reply_line(901, "bots", "[" + bot_json("a") + "]"));
  w.sent();
  new_bot::export_recipe(w.view);
  new_bot::export_recipe(w.view);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":15,"method":"export_bot","params":{"bot":"a"}})",
                                                R"({"id":16,"method":"export_bot","params":{"bot":"a"}})"}));
  w.take(reply_line(15, "recipe", R"({"orbrand_recipe":1,"name":"First"})"));
  EXPECT_TRUE(w.platform.dialogs.empty());
  w.take(reply_line(16, "recipe", R"({"orbrand_recipe":1,"name":"A/B: C"})"));
  ASSERT_EQ(w.platform.dialogs.size(), 1u);
  EXPECT_EQ(w.platform.dialogs[0].name, "A-B- C.orbrand.json");

  EXPECT_FALSE(w.view.state().exporting);
  // The link lost: nothing is sent.
  w.take("");
  new_bot::export_recipe(w.view);
  EXPECT_TRUE(w.sent().empty());
  EXPECT_FALSE(w.view.state().exporting);
}

TEST(NewBotWelcome, AgentRows) {
  EXPECT_FALSE(new_bot::agent_rows(std::nullopt));
  EXPECT_TRUE(new_bot::agent_rows(std::vector<orbrand_ipc::AgentInfo>{})->empty());
  const std::vector<orbrand_ipc::AgentInfo> agents = {
      {orbrand_ipc::AgentKind::Tavik, true, true, "x"},
      {orbrand_ipc::AgentKind::Claude, true, false, "x"},
      {orbrand_ipc::AgentKind::Grok, false, false, "x"},
  };
  EXPECT_EQ(*new_bot::agent_rows(agents),
            (std::vector<new_bot::AgentRow>{{"✓", "Tavik", "ready"},
                                            {"•", "Claude Code", "installed: connect it in a bot's settings"},
                                            {"–", "Grok Build", "not installed"}}));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto nb = *new_bot::agent_rows(agents);
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  EXPECT_EQ(nb[1].name, "Claude Code");
  EXPECT_EQ(nb[2].status, orbrand_i18n::lookup(orbrand_i18n::Lang::Nb, "app.welcome.agent_missing"));
  // Tavik signs in in its own program, not in a bot's settings, and the line says how.
  const auto tavik = *new_bot::agent_rows(std::vector<orbrand_ipc::AgentInfo>{{orbrand_ipc::AgentKind::Tavik, true, false, "x"}});
  EXPECT_EQ(tavik[0].status,
            "installed, not signed in yet: run `tavik` in a terminal and type /login; the bots can use it after that");
}

}  // namespace
