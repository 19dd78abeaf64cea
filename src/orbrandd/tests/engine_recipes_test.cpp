// Bots as recipes and installed packs, asked through the request dispatch's engine adapter of a
// started engine over a real store: export and import with their name choice and left-out
// routines, and packs signed at test time (openssl) installed, reinstalled, updated and
// removed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "orbrand_engine/packs.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace recipe = orbrand_ipc::recipe;
using orbrand_ipc::Condition;
using testing::ElementsAre;

// Each test runs its own engine over a database in a temporary home, and asks it through ops as a
// request would. The two environment variables are member initialisers, so they are in place
// before the constructor body starts the engine.
struct Daemon {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  std::shared_ptr<orbrandd::EngineOperations> ops;

  Daemon() {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    // Starting the engine is asynchronous work, so the test thread runs it to its end here. MUST
    // then takes the engine out of the result, and the tests never see a half-started one.
    engine = MUST(runtime.block_on(std::move(start)));
    ops = orbrandd::engine_operations(engine);
  }
  // The order matters: ops was built on the engine and goes first, then this fixture's hold on the
  // engine, and the runtime is left last, because the engine was started on it.
  ~Daemon() {
    ops.reset();
    engine.reset();
    runtime.leave();
  }

  std::string bot(const std::string& name) {
    return MUST(ops->create_bot(orbrand_ipc::NewBot{name, "", "", std::nullopt, std::nullopt})).id;
  }
  // Sorted, so that tests can compare whole lists without depending on the order in which the
  // store gives the bots. Deleted bots are not among them.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& bot : MUST(ops->bots())) out.push_back(bot.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order of items and drops whatever is not a notice. The tests take back() as the
  // newest one, which needs at least one notice to be there. At most 200 items are asked for.
  std::vector<std::string> notices(const std::string& bot) {
    std::vector<std::string> out;
    for (const auto& item : MUST(ops->items(bot, std::nullopt, 200)))
      if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back(notice->text);
    return out;
  }
  // Takes the recipe as text, so parsing is part of what is tried. A refusal at either step fails
  // in MUST, so tests that expect a refusal call import_recipe themselves.
  orbrand_ipc::Bot imported(const std::string& text, bool rehearsal = true) {
    return MUST(ops->import_recipe(MUST(recipe::Recipe::parse(text)), rehearsal));
  }
};

// The notice expected last in a bot imported with rehearsal on. It is the English text, which is
// why the fixture sets the language first.
const std::string made_rehearsal =
    "\xF0\x9F\x93\xA6 Made from a recipe. It starts in rehearsal: it reads for real and only writes down what it would "
    "do. Look at what it would have done, connect what it needs, and turn rehearsal off in its settings when you "
    "trust it.";
// The same notice for an import with rehearsal off: nothing about rehearsal, only about
// connecting.
const std::string made_plain = "\xF0\x9F\x93\xA6 Made from a recipe. Connect what it needs in its settings.";

TEST(Recipes, AnExportedBotComesBackAsASecondBotWithItsSettingsAndRoutines) {
  Daemon d;
  const auto id = d.bot("mybot");
  const auto helper = d.bot("Helper");
  orbrand_ipc::BotPatch patch;
  patch.role = "Answers mail";
  patch.instructions = "Be brief.";
  patch.agent = orbrand_ipc::AgentKind::Claude;
  // The two layers of optional keep "leave this field alone" apart from "set it to none". The
  // budgets below are wrapped in the same way.
  patch.model = std::optional<std::optional<std::string>>(std::string("claude-sonnet-4-5"));
  patch.policy = orbrand_policy::Policy{{{orbrand_policy::ActionClass::Send, "example.no", orbrand_policy::Decision::Allow}}};
  patch.run_token_budget = std::optional<std::optional<std::uint64_t>>(std::uint64_t{5000});
  patch.daily_budget_usd = std::optional<std::optional<double>>(2.5);
  patch.browser_domains = std::vector<std::string>{"example.no"};
  patch.delegates = true;
  MUST(d.ops->update_bot(id, patch));
  const tavik_core::orchestration::Schedule daily = tavik_core::orchestration::Daily{"08:00", "Europe/Oslo"};
  const tavik_core::orchestration::Schedule every = tavik_core::orchestration::Interval{30};
  MUST(d.ops->create_routine(id, "Morning", "Read the mail", daily, std::nullopt));
  // The condition holds the helper's id here. Ids mean nothing in another store, so the export
  // must turn it into a name and the import must turn that back into an id.
  MUST(d.ops->create_routine(id, "After", "Check", every, Condition(Condition::RunFinished{helper})));
  // The token is passed in empty and filled in when the routine is made. The returned routine
  // carries the real one, which the checks below need.
  const auto hook = MUST(d.ops->create_routine(id, "Hook", "Take it", every, Condition(Condition::Webhook{""})));
  const auto off = MUST(d.ops->create_routine(id, "Off", "Sleep", every, std::nullopt));
  MUST(d.ops->set_routine_enabled(off.id, false));

  const auto exported = MUST(d.ops->export_recipe(id));
  EXPECT_EQ(exported.name, "mybot");
  // Four, so the switched-off routine is exported too. The size is asserted because the next lines
  // index into the list.
  ASSERT_EQ(exported.routines.size(), 4u);
  EXPECT_EQ(exported.routines[1].condition, Condition(Condition::RunFinished{"Helper"}));
  EXPECT_EQ(exported.routines[2].condition, Condition(Condition::Webhook{""}));
  // A webhook's token is a secret of this one bot and must not be in the written recipe. An empty
  // token would be found at position 0, so this check also fails if none was made.
  EXPECT_EQ(recipe::write(exported).find(std::get<Condition::Webhook>(*hook.condition).token), std::string::npos);

  const auto copy = MUST(d.ops->import_recipe(exported, true));
  // The original still holds the name "mybot", so the copy gets the first free number after it.
  EXPECT_EQ(copy.name, "mybot 2");
  // Read back from the store rather than compared with the patch, so that whatever update_bot did
  // to the values counts for both sides.
  const auto original = MUST(d.engine->with_store([&](orbrand_store::Store& s) { return s.bot(id); }));
  EXPECT_EQ(copy.role, original.role);
  EXPECT_EQ(copy.instructions, original.instructions);
  EXPECT_EQ(copy.agent, original.agent);
  EXPECT_EQ(copy.model, original.model);
  EXPECT_EQ(copy.policy, original.policy);
  EXPECT_EQ(copy.run_token_budget, original.run_token_budget);
  EXPECT_EQ(copy.daily_budget_usd, original.daily_budget_usd);
  EXPECT_EQ(copy.browser_domains, original.browser_domains);
  EXPECT_EQ(copy.delegates, original.delegates);
  // Rehearsal comes from the second argument of import_recipe, so it is not compared with the
  // original.
  EXPECT_TRUE(copy.rehearsal);
  const auto routines = MUST(d.ops->routines(copy.id));
  ASSERT_EQ(routines.size(), 4u);
  // Pairs the routines by position, so the import has to make them in the order of the recipe.
  for (std::size_t i = 0; i < routines.size(); ++i) {
    EXPECT_EQ(routines[i].name, exported.routines[i].name);
    EXPECT_EQ(routines[i].prompt, exported.routines[i].prompt);
    EXPECT_EQ(routines[i].schedule, exported.routines[i].schedule);
    EXPECT_TRUE(routines[i].enabled);  // the switched-off one comes back as a new routine
  }
  EXPECT_EQ(routines[1].condition, Condition(Condition::RunFinished{helper}));  // found by its name
  // The recipe carried an empty token, so the import must have made a new one. If both bots shared
  // a token, one address would stand for two routines.
  const auto& token = std::get<Condition::Webhook>(*routines[2].condition).token;
  EXPECT_FALSE(token.empty());
  EXPECT_NE(token, std::get<Condition::Webhook>(*hook.condition).token);
  EXPECT_EQ(d.notices(copy.id).back(), made_rehearsal);

  EXPECT_EQ(d.ops->export_recipe("x").error().to_string(), "no bot x");
}

// The number added is the lowest free one from 2 upwards: with "A" and "A 2" taken the import gets
// "A 3", but with "A" and "A 3" taken it fills the gap with "A 2".
TEST(Recipes, TheImportedNameIsTrimmedAndMadeUnique) {
  struct Case {
    std::vector<std::string> existing;
    std::vector<std::string> archived;
    std::string recipe_name;
    std::string made;
  };
  // The "inbox" row shows that ASCII letters clash whatever their case, while the new bot keeps
  // the recipe's own spelling. The "Gone" row shows that a deleted bot's name is free again.
  const Case cases[] = {
      {{"A", "A 2"}, {}, "A", "A 3"},
      {{"A", "A 3"}, {}, "A", "A 2"},
      {{"inbox"}, {}, "Inbox", "Inbox 2"},
      {{"\xC3\xA6re"}, {}, "\xC3\x86re", "\xC3\x86re"},  // non-ASCII case differences do not clash
      {{}, {"Gone"}, "Gone", "Gone"},
      {{}, {}, "  Trim \t", "Trim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    // A new home and store for each row, as bots left from an earlier row would change which names
    // are taken.
    Daemon d;
    for (const auto& name : c.existing) d.bot(name);
    // The bot is made first and then deleted, which leaves the name behind on a bot that no longer
    // counts.
    for (const auto& name : c.archived) MUST(d.ops->delete_bot(d.bot(name)));
    // The name goes through the JSON writer, which adds the quotes and escapes. The tab in "  Trim
    // \t" may not stand raw inside a JSON string.
    const auto made = d.imported(R"({"orbrand_recipe":1,"name":)" + base::json::Value(c.recipe_name).dump() + "}");
    EXPECT_EQ(made.name, c.made);
  }
}

TEST(Recipes, RoutinesThatCannotBeMadeAreLeftOutAndNamed) {
  testing_support::LogCapture log("orbrand_engine::recipes", 50);
  Daemon d;
  // This bot does two things: it pushes the imported bot to "Post 2", and it is the bot that the
  // routine "Waits" finds, under "post" in another case.
  d.bot("Post");
  // Of the nine routines only the first can be made. The second names an unknown bot, six have a
  // folder name that is refused (among them DONE, a leading dot, separators and 65 characters),
  // and the last has an empty prompt.
  const auto made = d.imported(R"({"orbrand_recipe":1,"name":"Post","routines":[
    {"name":"Waits","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"run_finished","bot":"post"}},
    {"name":"Nobody","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"run_finished","bot":"Nobody"}},
    {"name":"Done","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":"DONE"}},
    {"name":"Dot","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":".x"}},
    {"name":"Slash","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":"a/b"}},
    {"name":"Colon","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":"a:b"}},
    {"name":"Back","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":"a\\b"}},
    {"name":"Long","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"new_files","folder":")" +
                                std::string(65, 'x') + R"("}},
    {"name":"Empty","prompt":"","schedule":{"kind":"interval","minutes":5},"condition":null}]})",
                                false);
  EXPECT_EQ(made.name, "Post 2");
  EXPECT_FALSE(made.rehearsal);
  const auto routines = MUST(d.ops->routines(made.id));
  // Routines that cannot be made do not fail the import. The bot stays with those that could.
  ASSERT_EQ(routines.size(), 1u);
  EXPECT_EQ(routines[0].name, "Waits");
  // The names left out stand in the order of the recipe, in one notice together with the usual
  // text, here the plain one since rehearsal is off.
  EXPECT_EQ(d.notices(made.id).back(),
            made_plain + "\nLeft out: Nobody, Done, Dot, Slash, Colon, Back, Long, Empty (they wait for a bot you do "
                         "not have, or could not be made).");
  // The empty prompt leaves its reason in the log, after the colon. The routine waiting for an
  // unknown bot is told of in the notice but leaves no such line.
  EXPECT_TRUE(log.logged("recipe routine «Empty»: ")) << testing::PrintToString(log.lines());
  EXPECT_FALSE(log.logged("recipe routine «Nobody»"));

  // Waiting for its own name with no other bot of that name: left out.
  const auto alone = d.imported(R"({"orbrand_recipe":1,"name":"Solo","routines":[
    {"name":"Self","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"run_finished","bot":"Solo"}}]})");
  // The new bot is not a match for its own name, so the condition finds nobody and the routine is
  // dropped, while the bot itself is made.
  EXPECT_TRUE(MUST(d.ops->routines(alone.id)).empty());
}

TEST(Recipes, ARefusedSettingsUpdateTakesTheBotBack) {
  Daemon d;
  // The address is well-formed JSON and passes parsing, so the refusal comes from the import, when
  // the settings are applied.
  const auto refused = d.ops->import_recipe(
      MUST(recipe::Recipe::parse(R"({"orbrand_recipe":1,"name":"Web","browser_domains":["not a site"]})")), true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), testing::HasSubstr("is not a website"));
  // The caller got an error and no id, so a bot left behind would be one that nobody asked for.
  EXPECT_TRUE(d.names().empty());

  auto version_two = MUST(recipe::Recipe::parse(R"({"orbrand_recipe":1,"name":"V"})"));
  // Set on the parsed recipe rather than in the text, so that it is import_recipe itself that must
  // turn down the version.
  version_two.orbrand_recipe = 2;
  EXPECT_FALSE(d.ops->import_recipe(version_two, true));
  EXPECT_TRUE(d.names().empty());

  // No run budget and no agent in the recipe: none, and the store's default agent.
  const auto plain = d.imported(R"({"orbrand_recipe":1,"name":"Plain","agent":null,"run_token_budget":null})");
  EXPECT_EQ(plain.run_token_budget, std::nullopt);
  EXPECT_EQ(plain.agent, orbrand_ipc::AgentKind::Tavik);
}

// A write that fails after the bot is made (here the last notice, refused by a trigger another
// connection adds) takes back the whole import: no bot, no settings, no routine, no notice, not even
// an archived row, and the next import of the same recipe gets the plain name.
TEST(Recipes, AnImportThatFailsPartWayLeavesNothing) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Daemon d;
  const std::string text = R"({"orbrand_recipe":1,"name":"Payer","daily_budget_usd":2,
      "routines":[{"name":"Morning","prompt":"Pay","schedule":{"kind":"interval","minutes":60}}]})";
  // Runs one statement from a separate sqlite3 process on the database file the engine has open,
  // so it sees only what has been committed.
  const auto sql = [&](const std::string& statement) {
    const auto ran = testing_support::run({"/usr/bin/sqlite3", (d.home.path() / "orbrand.db").string(), statement});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  };
  // One line with three numbers, for example "1 1 1" for a bot with one routine and one transcript
  // item. It counts raw rows, so an archived bot shows here although names() would not list it.
  const std::string counts =
      "SELECT (SELECT count(*) FROM bots) || ' ' || (SELECT count(*) FROM routines) || ' ' || "
      "(SELECT count(*) FROM transcript_items);";
  const std::string before = sql(counts);
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves earlier writes of the
  // same transaction standing. The bot and its routine go away only if the import rolls them back
  // itself.
  sql("CREATE TRIGGER refuse_notices BEFORE INSERT ON transcript_items BEGIN SELECT RAISE(ABORT, 'disk full'); END;");

  const auto refused = d.ops->import_recipe(MUST(recipe::Recipe::parse(text)), false);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), testing::HasSubstr("disk full"));
  // Compared with the line read before the import, so the check holds whatever rows a fresh store
  // starts with.
  EXPECT_EQ(sql(counts), before);
  EXPECT_TRUE(d.names().empty());

  sql("DROP TRIGGER refuse_notices;");
  const auto made = d.imported(text, false);
  // Not "Payer 2": the failed import did not keep the name taken.
  EXPECT_EQ(made.name, "Payer");
  EXPECT_EQ(made.daily_budget_usd, 2.0);
  EXPECT_EQ(MUST(d.ops->routines(made.id)).size(), 1u);
}

// ---- packs ----

std::string recipe_json(const std::string& name) { return R"({"orbrand_recipe":1,"name":")" + name + R"("})"; }

// Builds the JSON of a pack whose id stays the same, so that different versions meet as updates of
// one another. files must be a JSON object, extra must begin with its own comma, and bot names are
// inserted unescaped.
std::string payload(const std::string& version, const std::vector<std::string>& bots,
                    const std::string& files = "{}", const std::string& extra = "") {
  std::string recipes;
  // The comma is put before each recipe but the first, told by the text still being empty.
  for (const auto& bot : bots) recipes += (recipes.empty() ? "" : ",") + recipe_json(bot);
  return R"({"id":"no.acme.regnskap","version":")" + version + R"(","name":"Regnskap","publisher":"Acme","recipes":[)" +
         recipes + R"(],"files":)" + files + extra + "}";
}

// Reads with the engine's own reader, and a file that cannot be read fails the test.
std::string file_text(const fs::path& file) { return MUST(orbrand_engine::packs::read_text(file)); }

// Counts the packs events and takes every waiting event out of the receiver, so each call covers
// only what came since the last one. Calls that ignore the result are there to start the next
// count from zero.
std::size_t packs_events(base::Broadcast<orbrandd::EventLine>::Receiver& events) {
  std::size_t count = 0;
  // Ends as soon as nothing is waiting and never blocks, so the event must already be sent when
  // the operation returns. Whatever is received that is not an event line is passed over.
  while (auto got = events.try_receive())
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      if ((*line)->find(R"("event":"packs")") != std::string::npos) ++count;
  return count;
}

TEST(Packs, InstallReinstallUpdateAndRemove) {
  REQUIRE_PROGRAM("/usr/bin/openssl");
  Daemon d;
  const orbrand_ipc_testing::OpensslKey key(d.home.path(), "publisher");
  // Trusted under the name "Acme AS" while the pack calls its publisher "Acme". The two differ so
  // that the checks can tell which one is shown as verified.
  orbrand_ipc_testing::trust_publisher("Acme AS", key.key());
  // Subscribed before the first install, as the counts below start with that one.
  auto events = d.ops->subscribe_events();
  EXPECT_TRUE(MUST(d.ops->packs()).empty());

  const auto v10 = orbrand_ipc_testing::pack_file(
      payload("1.0", {"Bokfører", "Assistent"}, R"({"knowledge/a.md":"a","templates/b.txt":"b"})",
              R"(,"confidential":["Lonn","bank.no"])"),
      &key);
  const auto info = MUST(d.ops->install_pack(v10, true));
  EXPECT_EQ(info.id, "no.acme.regnskap");
  EXPECT_EQ(info.verified, "Acme AS");
  EXPECT_EQ(info.files, 2u);
  // The payload lists Bokfører first, so these names do not follow the order of the recipes.
  EXPECT_THAT(info.bot_names, ElementsAre("Assistent", "Bokfører"));
  // One event for the whole install, not one for each bot made.
  EXPECT_EQ(packs_events(events), 1u);
  const auto folder = d.home.path() / "packs" / "no.acme.regnskap";
  // The pack is kept byte for byte as it came, signature included.
  EXPECT_EQ(file_text(folder / "pack.orbrandpack"), v10);
  EXPECT_EQ(file_text(folder / "files" / "knowledge" / "a.md"), "a");
  // The record must survive being read and written again unchanged, which fails if the reader
  // drops a field that the writer knows.
  const auto record = file_text(folder / "installed.json");
  // The written form itself is checked against Python's json module with the record's own tests.
  EXPECT_EQ(record, orbrand_engine::packs::write_installed(MUST(orbrand_engine::packs::read_installed(folder))));
  EXPECT_EQ(record.back(), '}');
  // The publisher here is the name the key is trusted under, and the 2 is the number of files in
  // the pack.
  const std::string from = "From the pack «Regnskap» (published by Acme AS, verified). It can read the pack's 2 files "
                           "of knowledge and templates.";
  for (const auto& bot : info.bots) {
    EXPECT_EQ(d.notices(bot).back(), from);
    const auto made = MUST(d.engine->with_store([&](orbrand_store::Store& s) { return s.bot(bot); }));
    EXPECT_TRUE(made.rehearsal);
    // The pack's confidential words are added to each of its bots, and exactly once.
    EXPECT_EQ(std::count(made.confidential.begin(), made.confidential.end(), "Lonn"), 1);
  }

  // The same file again: nothing made, nothing told.
  const auto notices_before = d.notices(info.bots[0]).size();
  // The same ids come back in the same order, so the pack is recognised as already installed.
  EXPECT_EQ(MUST(d.ops->install_pack(v10, true)).bots, info.bots);
  EXPECT_EQ(d.notices(info.bots[0]).size(), notices_before);
  EXPECT_EQ(d.names().size(), 2u);
  // Still counted as one: this is what the reinstall with new bots gives when the earlier events
  // have been taken.
  EXPECT_EQ(packs_events(events), 1u);

  // A deleted bot is made again, alone.
  MUST(d.ops->delete_bot(info.bots[0]));
  const auto again = MUST(d.ops->install_pack(v10, true));
  // The new bot takes the place of the deleted one in the list, and the other keeps both its id
  // and its place.
  EXPECT_NE(again.bots[0], info.bots[0]);
  EXPECT_EQ(again.bots[1], info.bots[1]);
  EXPECT_EQ(d.names().size(), 2u);
  packs_events(events);

  // 1.1 with notes and a new recipe: the old bots told of the update, the new one made.
  const auto v11 = orbrand_ipc_testing::pack_file(
      payload("1.1", {"Bokfører", "Assistent", "Revisor"}, R"({"knowledge/a.md":"a2"})", R"(,"changes":["A","B"])"));
  // Packed without a key, over a signed version. It is accepted, but the verified name is gone and
  // is not carried over from 1.0.
  const auto updated = MUST(d.ops->install_pack(v11, false));
  EXPECT_EQ(updated.verified, std::nullopt);
  ASSERT_EQ(updated.bots.size(), 3u);
  // The two changes given in the pack are joined with a dot between them. A pack that gives none
  // gets a list of changed files instead, as seen further down.
  EXPECT_EQ(d.notices(again.bots[1]).back(), "The pack «Regnskap» was updated from 1.0 to 1.1: A · B");
  EXPECT_EQ(d.notices(updated.bots[2]).back(),
            "From the pack «Regnskap» (not signed by a publisher Orbrand knows). It can read the pack's 1 files of "
            "knowledge and templates.");
  // Version 1.1 does not have this file, so an update must also remove what the old version put
  // there.
  EXPECT_FALSE(fs::exists(folder / "files" / "templates" / "b.txt"));
  EXPECT_EQ(packs_events(events), 1u);

  // A waiting update: kept while newer, described, installed by update_pack, then gone.
  std::ofstream(folder / "update.orbrandpack", std::ios::binary)
      << orbrand_ipc_testing::pack_file(payload("1.2", {"Bokfører"}, R"({"knowledge/a.md":"a3"})"));
  // The stream above is a temporary that closes at the end of its statement, so the waiting pack
  // is whole on disk by now. Installing 1.1 again leaves it alone, because 1.2 is newer.
  EXPECT_EQ(MUST(d.ops->install_pack(v11, false)).update->version, "1.2");
  EXPECT_TRUE(fs::exists(folder / "update.orbrandpack"));
  // The version it would update from is the installed one.
  EXPECT_EQ(MUST(d.ops->packs())[0].update->from, "1.1");
  packs_events(events);
  // Needs only the id, as the pack is taken from the waiting file. The answer is the list of
  // installed packs after the update.
  const auto after = MUST(d.ops->update_pack("no.acme.regnskap"));
  EXPECT_EQ(after[0].version, "1.2");
  EXPECT_FALSE(after[0].update);
  EXPECT_FALSE(fs::exists(folder / "update.orbrandpack"));
  EXPECT_EQ(packs_events(events), 1u);

  // An older version over it is allowed, and a waiting one that is not newer is deleted.
  std::ofstream(folder / "update.orbrandpack", std::ios::binary)
      << orbrand_ipc_testing::pack_file(payload("0.9", {"Bokfører"}));
  // 0.9 is not newer than the 1.0 now installed, so the waiting file goes, though going from 1.2
  // to 1.0 by an explicit install is fine.
  EXPECT_EQ(MUST(d.ops->install_pack(v10, true)).version, "1.0");
  EXPECT_FALSE(fs::exists(folder / "update.orbrandpack"));
  // This pack names no changes, so they are worked out from the files: a.md goes from "a3" to "a",
  // and b.txt was not in 1.2 at all. The notice reaches the same bot as before, so it was found
  // again and not made anew.
  EXPECT_EQ(d.notices(again.bots[1]).back(),
            "The pack «Regnskap» was updated from 1.2 to 1.0: changed knowledge/a.md, templates/b.txt");
  packs_events(events);

  // Each row keeps its operation as a function, so that one loop can check that it fails and with
  // which words. The id is repeated as given, and one that looks like a path is answered like any
  // unknown id.
  const struct {
    const char* what;
    std::function<base::Result<std::vector<orbrand_ipc::pack::PackInfo>>()> call;
    std::string error;
  } refusals[] = {
      {"nothing waiting", [&] { return d.ops->update_pack("no.acme.regnskap"); },
       "no newer version of «no.acme.regnskap» is waiting"},
      {"a path for an id", [&] { return d.ops->update_pack("../x"); }, "no newer version of «../x» is waiting"},
      {"another case", [&] { return d.ops->remove_pack("no.acme.Regnskap"); }, "no pack «no.acme.Regnskap» is installed"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    const auto answer = refusal.call();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), refusal.error);
  }
  // rfind with position 0 looks only at the start, so this asks whether the message begins with
  // "not a ".
  EXPECT_EQ(d.ops->install_pack("{", true).error().to_string().rfind("not a ", 0), 0u);
  // None of the four refused calls may tell listeners that the packs changed.
  EXPECT_EQ(packs_events(events), 0u);

  EXPECT_TRUE(MUST(d.ops->remove_pack("no.acme.regnskap")).empty());
  EXPECT_FALSE(fs::exists(folder));
  // Assistent, Bokfører and Revisor. Bots also stay when a later version of the pack no longer
  // lists them, as 1.2 did with two of these.
  EXPECT_EQ(d.names().size(), 3u);  // the bots stay
  EXPECT_EQ(packs_events(events), 1u);
  // The trusted keys are not held by the fixture, so they are dropped here to keep them from
  // counting in later tests.
  orbrand_ipc_testing::forget_trusted_publishers();
}

// An install whose bots were made but whose record was not written (the daemon killed between the
// two, here a record that cannot be written) makes no second bot when it is installed again: the
// bots it made are found, recorded and told once where they came from.
TEST(Packs, AnInstallEndedBeforeItsRecordFindsItsBotsAgain) {
  Daemon d;
  const auto file = orbrand_ipc_testing::pack_file(payload("1", {"Bokfører", "Assistent"}));
  const auto folder = d.home.path() / "packs" / "no.acme.regnskap";
  // A folder with something in it stands where the record should be written, so that write fails
  // after the earlier steps have gone through.
  fs::create_directories(folder / "installed.json" / "in the way");
  ASSERT_FALSE(d.ops->install_pack(file, true));
  // The install answered with an error, yet its bots exist. This is the state that the second
  // install has to cope with.
  ASSERT_THAT(d.names(), ElementsAre("Assistent", "Bokfører"));
  const auto first = MUST(d.ops->bots());

  fs::remove_all(folder / "installed.json");
  const auto info = MUST(d.ops->install_pack(file, true));
  EXPECT_THAT(info.bot_names, ElementsAre("Assistent", "Bokfører"));
  EXPECT_THAT(d.names(), ElementsAre("Assistent", "Bokfører"));
  for (const auto& bot : first) {
    // Looks for the ids, since equal names alone would not show that these are the same bots.
    EXPECT_NE(std::find(info.bots.begin(), info.bots.end(), bot.id), info.bots.end()) << bot.name;
    const auto told = d.notices(bot.id);
    const auto from_the_pack = [](const std::string& text) { return text.starts_with("From the pack"); };
    // Exactly one: neither left untold because the first install broke off, nor told twice because
    // the pack was installed twice.
    EXPECT_EQ(std::count_if(told.begin(), told.end(), from_the_pack), 1) << bot.name;
  }

  // Once recorded, a deleted bot is made again as before, not found again.
  MUST(d.ops->delete_bot(first[0].id));
  const auto again = MUST(d.ops->install_pack(file, true));
  // The old id must be gone from the record, and the count below shows that a new bot took its
  // place.
  EXPECT_EQ(std::find(again.bots.begin(), again.bots.end(), first[0].id), again.bots.end());
  EXPECT_EQ(d.names().size(), 2u);
}

TEST(Packs, APackWithoutFilesHasNoFilesFolder) {
  Daemon d;
  // payload is called without files here, so the pack has an empty files object.
  MUST(d.ops->install_pack(orbrand_ipc_testing::pack_file(payload("1", {"Solo"})), true));
  const auto folder = d.home.path() / "packs" / "no.acme.regnskap";
  EXPECT_TRUE(fs::exists(folder / "installed.json"));
  EXPECT_TRUE(fs::exists(folder / "pack.orbrandpack"));
  // An empty folder is not made either, so code that looks for the folder must accept that it is
  // missing.
  EXPECT_FALSE(fs::exists(folder / "files"));
  EXPECT_EQ(MUST(orbrand_engine::packs::read_installed(folder)).files.size(), 0u);
}

}  // namespace
