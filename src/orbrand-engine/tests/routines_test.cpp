// Routines made, listed, switched and deleted by the engine's operations and by a bot's routines
// tools, on a real store: what is stored, what the apps and the bot's thread are told, and the
// texts a bot reads.

#include "orbrand_engine/routines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/routines_tools.hpp"
#include "orbrand_ipc/event.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"

namespace {

namespace routines = orbrand_engine::routines;
namespace orchestration = tavik_core::orchestration;
using orbrand_ipc::Condition;
using orbrand_ipc::Event;
using testing_support::ScopedEnv;

// The texts of the notices in the bot's thread, oldest first.
std::vector<std::string> notices(shared_test::World& world, const std::string& bot) {
  // Asks for at most 100 items and passes over those that are not notices. A test that fills a
  // thread beyond that limit could not count on seeing its notices here.
  std::vector<std::string> out;
  for (const auto& item : MUST(world.store->lock()->items(bot, std::nullopt, 100)))
    if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back(notice->text);
  return out;
}

// An operation may publish other events beside the one a test is about. Filtering by name lets the
// tests count one kind, with the order of arrival kept.
std::vector<Event> events_of_kind(const std::vector<Event>& events, std::string_view kind) {
  std::vector<Event> out;
  for (const auto& event : events)
    if (event.name() == kind) out.push_back(event);
  return out;
}

base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// What the tests set for the whole program: the zone, an unset port and a folder root of their own.
struct Environment {
  // Members are built in the order of their declaration, not of this list. `folders` needs `home`,
  // which refers into `world`, and `folders_env` needs `folders`, so moving any of them up would
  // read a member before it exists.
  Environment() : folders(home.path() / "Orbrand") {}
  ScopedEnv zone{"TZ", "Europe/Oslo"};
  // A null value unsets the variable, which is why the addresses expected below show the default
  // port 47811 whatever the machine has set.
  ScopedEnv port{"ORBRAND_WEBHOOK_PORT", nullptr};
  // Comes after the zone and the port, so the world is built while they are in force and is
  // destroyed before they are put back.
  shared_test::World world;
  testing_support::TempHome& home = world.home;
  std::filesystem::path folders;
  // Names the folder root without making it. The directory appears when a routine that watches a
  // folder is created.
  ScopedEnv folders_env{"ORBRAND_FOLDERS", folders.c_str()};
  // The bots whose idle agent an operation restarted.
  std::vector<std::string> restarted;
  // Captures `this`, so an Environment has to stay where it was built: in a copy the callback
  // would still write to the first object's list.
  std::function<void(const std::string&)> restart = [this](const std::string& who) { restarted.push_back(who); };
};

// Each accepted case is checked in four places, which must agree: the routine returned, the one in
// the store, the event to the apps and the notice in the thread. A refused case must leave the
// thread and the events as they were.
TEST(RoutineOperations, CreateStoresWhatTheStoreAcceptsAndTellsTheAppsAndTheThread) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  auto events = world.shared->channels().events.subscribe();
  auto& restarted = env.restarted;
  const auto& restart = env.restart;

  struct Case {
    std::string_view name;
    orchestration::Schedule schedule;
    std::optional<Condition> condition;
    // In the refused rows this is a filler, since the loop goes on to the next case before
    // comparing it.
    orchestration::Schedule stored;
    std::string notice;  // "" when the store refuses
    std::string error;
  };
  // The zone is filled in only where a schedule has one and it was left empty: Daily gets
  // Europe/Oslo from TZ, Cron keeps New York, Interval has none. The Once lies at 1,000,000,000
  // seconds, in September 2001, so no run is left for it.
  const Case cases[] = {
      {"an empty zone becomes the machine's", orchestration::Daily{"07:00", ""}, std::nullopt,
       orchestration::Daily{"07:00", "Europe/Oslo"}, "⏱ Created routine «R» – every day at 07:00", ""},
      {"a zone given stays", orchestration::Cron{"0 7 * * 1-5", "America/New_York"}, std::nullopt,
       orchestration::Cron{"0 7 * * 1-5", "America/New_York"}, "⏱ Created routine «R» – cron «0 7 * * 1-5»", ""},
      {"a schedule without a zone passes", orchestration::Interval{10}, Condition::NewMail{},
       orchestration::Interval{10}, "⏱ Created routine «R» – every 10 minutes when new mail has come", ""},
      {"the store's refusal is the answer", orchestration::Once{*base::Instant::from_unix(1'000'000'000)}, std::nullopt,
       orchestration::Interval{1}, "", "the schedule never runs"},
      {"the store checks its own bot", orchestration::Interval{10}, Condition::RunFinished{bot},
       orchestration::Interval{1}, "", "a bot cannot wait for itself to finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)shared_test::drain(events);
    // Together with the drain just before, this marks the state ahead of the case, so that what is
    // found afterwards was caused by this case alone.
    const auto before = notices(world, bot).size();
    // The name is given with blanks around it and must be stored without them, as "R".
    auto made = routines::create(*world.shared, bot, " R ", "Do it", c.schedule, c.condition, restart);
    const auto told = shared_test::drain(events);
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().to_string(), c.error);
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(notices(world, bot).size(), before);
      continue;
    }
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made.value().schedule, c.stored);
    EXPECT_EQ(made.value().name, "R");
    // Tells routines made by the app's operation from those a bot makes with its tool, which are
    // stored with "bot".
    EXPECT_EQ(made.value().created_by, "user");
    // Reading it back shows that the value returned is the routine as stored, with the filled-in
    // zone and trimmed name, and not merely what was asked for.
    EXPECT_EQ(MUST(world.store->lock()->routine(made.value().id)), made.value());
    ASSERT_EQ(events_of_kind(told, "routine").size(), 1u);
    EXPECT_EQ(std::get<Event::Routine>(events_of_kind(told, "routine")[0]).routine, made.value());
    EXPECT_EQ(notices(world, bot).back(), c.notice);
  }
  // None of the cases watches a folder, so no agent needed a restart.
  EXPECT_TRUE(restarted.empty());
  // Five cases were tried and two refused, which leaves three. An unknown bot gives an empty list
  // and not an error.
  EXPECT_EQ(MUST(routines::list(*world.shared, bot)).size(), 3u);
  EXPECT_TRUE(MUST(routines::list(*world.shared, std::string("someone else"))).empty());
}

// The condition goes in without a token and comes back with one, made during creation. The notice
// carries the whole address, so the user can copy it from the thread.
TEST(RoutineOperations, AWebhookRoutineGetsItsTokenAndItsAddressInTheNotice) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  const auto made = MUST(routines::create(*world.shared, bot, "Hook", "Read the call", orchestration::Interval{60},
                                          Condition::Webhook{""}, {}));
  const auto& token = std::get<Condition::Webhook>(*made.condition).token;
  // 32 hexadecimal digits are 128 bits. The next check finds no character outside the lower-case
  // digits, so the token can stand in an address without escaping.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(notices(world, bot).back(),
            "⏱ Created routine «Hook» – when the webhook is called (webhook: POST http://127.0.0.1:47811/hooks/" +
                token + ")");
  // The port is read when the note is written, not when the routine is made: the same routine now
  // shows another address. A leading plus sign is accepted and not printed.
  ScopedEnv port("ORBRAND_WEBHOOK_PORT", "+8080");
  EXPECT_EQ(routines::webhook_note(made), " (webhook: POST http://127.0.0.1:8080/hooks/" + token + ")");
  // The same routine with another condition gives an empty note, so the note can be appended to a
  // text without asking first what kind of condition it is.
  auto plain = made;
  plain.condition = Condition::NewMail{};
  EXPECT_EQ(routines::webhook_note(plain), "");
}

// Goes through three outcomes on one bot: a folder made, a name refused, and a file system that
// fails. After the last two the store, the thread and the list of restarts must still show the
// first routine alone.
TEST(RoutineOperations, ANewFilesRoutineMakesItsFolderOrSaysWhyNot) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  auto events = world.shared->channels().events.subscribe();
  auto& restarted = env.restarted;
  const auto& restart = env.restart;

  const auto made = MUST(routines::create(*world.shared, bot, "Receipts", "File them", orchestration::Interval{15},
                                          Condition::NewFiles{"Utlegg"}, restart));
  EXPECT_TRUE(std::filesystem::is_directory(env.folders / "Utlegg"));
  // The bot is restarted once, through the callback, after its new folder exists.
  EXPECT_EQ(restarted, std::vector<std::string>{bot});
  EXPECT_EQ(shared_test::kinds(events_of_kind(shared_test::drain(events), "routine")),
            std::vector<std::string>{"routine"});

  // A name that is a path is refused before anything is stored.
  auto refused = routines::create(*world.shared, bot, "Up", "File them", orchestration::Interval{15},
                                  Condition::NewFiles{"../up"}, restart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "«../up» cannot be a folder's name: one plain name, like \"Utlegg\"");
  // The root is "Orbrand" inside the home folder, so "../up" would have landed beside it, at "up"
  // in the home folder itself.
  EXPECT_FALSE(std::filesystem::exists(env.folders.parent_path() / "up"));
  EXPECT_EQ(MUST(routines::list(*world.shared, bot)).size(), 1u);

  // A folder root that is a file: the file system's error, and as with any error nothing stored and
  // nothing told, so that asking again does not make the routine twice.
  std::filesystem::remove_all(env.folders);
  // Puts a plain file where the root should be, so making a folder below it must fail. The stream
  // is a temporary, closed at the end of the statement, before the routine is asked for.
  std::ofstream(env.folders) << "not a folder";
  const auto before = notices(world, bot);
  auto failed = routines::create(*world.shared, bot, "More", "File them", orchestration::Interval{15},
                                 Condition::NewFiles{"Reiser"}, restart);
  ASSERT_FALSE(failed);
  // The message comes from the system and may have more around it, so only the telling part is
  // looked for.
  EXPECT_NE(failed.error().to_string().find("Not a directory"), std::string::npos) << failed.error().to_string();
  EXPECT_TRUE(shared_test::drain(events).empty());
  EXPECT_EQ(notices(world, bot), before);
  const auto stored = MUST(routines::list(*world.shared, bot));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, made.id);
  // Still the restart of the first routine: neither the refused nor the failed attempt touched the
  // agent.
  EXPECT_EQ(restarted.size(), 1u);
}

TEST(RoutineOperations, SwitchingAndDeletingTellTheApps) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  const auto made =
      MUST(routines::create(*world.shared, bot, "Daily", "Sum up", orchestration::Interval{30}, std::nullopt, {}));
  // Subscribed after the creation, so that its event is not in the queue and the first drain shows
  // the switch alone.
  auto events = world.shared->channels().events.subscribe();

  const auto off = MUST(routines::set_enabled(*world.shared, made.id, false));
  EXPECT_FALSE(off.enabled);
  // The routine returned is the stored one after the change, so a caller need not read it again.
  EXPECT_EQ(off, MUST(world.store->lock()->routine(made.id)));
  auto told = shared_test::drain(events);
  // The whole queue is compared here, not one kind: switching publishes this single event and
  // nothing beside it.
  ASSERT_EQ(shared_test::kinds(told), std::vector<std::string>{"routine"});
  EXPECT_EQ(std::get<Event::Routine>(told[0]).routine, off);

  MUST(routines::remove(*world.shared, made.id));
  told = shared_test::drain(events);
  // Guards the index below. The deletion comes first in the queue, and other events may follow it.
  ASSERT_FALSE(told.empty());
  // The event carries the bot's id beside the routine's, because after the removal the store has
  // no routine left from which to look the bot up.
  EXPECT_EQ(std::get<Event::RoutineDeleted>(told[0]), (Event::RoutineDeleted{made.id, bot}));
  EXPECT_EQ(notices(world, bot).back(), "⏱ Deleted routine «Daily»");
  EXPECT_TRUE(MUST(routines::list(*world.shared, std::nullopt)).empty());

  // An empty id is handled like an unknown one, so its message simply ends after "no routine ".
  for (const std::string_view id : {"nope", ""}) {
    const std::string want = "no routine " + std::string(id);
    EXPECT_EQ(routines::remove(*world.shared, id).error().to_string(), want);
    EXPECT_EQ(routines::set_enabled(*world.shared, id, true).error().to_string(), want);
  }
  // Failed changes are not announced, so the apps are not led to refresh something that stayed as
  // it was.
  EXPECT_TRUE(shared_test::drain(events).empty());
}

// ---- the routines tools

std::size_t bytes(const nlohmann::ordered_json& value) { return value.get_ref<const std::string&>().size(); }

// Holds what a bot is shown of its tools. Short descriptions are compared as text and long ones by
// their length in bytes, where a character outside ASCII counts more than one, so a change of
// wording has to be followed by new numbers here.
TEST(RoutinesTools, ListsTheThreeToolsWithTheirSchemas) {
  Environment env;
  const routines::Routines connector(env.world.shared);
  EXPECT_EQ(connector.id(), "routines");
  EXPECT_EQ(connector.label(), "Routines");
  const auto tools = connector.tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "routines_create");
  EXPECT_EQ(tools[0].klass, orbrand_policy::ActionClass::Internal);
  EXPECT_EQ(tools[0].description.size(), 161u);
  EXPECT_EQ(tools[1].name, "routines_list");
  EXPECT_EQ(tools[1].description, "List your routines.");
  EXPECT_EQ(tools[1].klass, orbrand_policy::ActionClass::Read);
  EXPECT_EQ(tools[2].name, "routines_delete");
  EXPECT_EQ(tools[2].description, "Delete one of your routines.");
  EXPECT_EQ(tools[2].klass, orbrand_policy::ActionClass::Internal);

  const auto& create = base::json::raw(tools[0].schema);
  EXPECT_EQ(create["required"].dump(), R"(["name","prompt","schedule"])");
  // The schema keeps its members in the order they were written, and that order is checked too; a
  // sorted object would begin with "after_bot".
  std::vector<std::string> order;
  for (const auto& [key, value] : create["properties"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"name", "prompt", "schedule", "only_when", "days", "minutes", "after_bot",
                                             "folder"}));
  const auto& properties = create["properties"];
  EXPECT_EQ(bytes(properties["name"]["description"]), 34u);
  EXPECT_EQ(bytes(properties["schedule"]["description"]), 285u);
  EXPECT_EQ(bytes(properties["only_when"]["description"]), 1228u);
  EXPECT_EQ(bytes(properties["folder"]["description"]), 47u);
  // The first 31 characters reach into the first choice: 25 for the type and the opening of the
  // list, then six for the quote and "new_m". This holds the order of the members as well as which
  // choice leads.
  EXPECT_EQ(properties["only_when"].dump().substr(0, 31), R"({"type":"string","enum":["new_m)");
  // A tool without arguments still has an object schema with an empty "properties", not null or a
  // missing member.
  EXPECT_EQ(base::json::raw(tools[1].schema).dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(base::json::raw(tools[2].schema).dump(),
            R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})");
}

// The cases go in as JSON, as from a bot, and cover both the reading of the arguments and the
// store's own refusals. A value that is absent or of no use is either given a default or answered
// with a text the bot can act on.
TEST(RoutinesTools, CreateReadsEveryArgumentAsTheBotMeantIt) {
  Environment env;
  ScopedEnv utc("TZ", "UTC");
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  // The blank and the capitals in this name matter: the row " inbox MANAGER " has to find it, so
  // names are compared trimmed and without regard to case.
  const auto other = world.bot("Inbox Manager");
  const routines::Routines connector(world.shared);
  // The schedule shared by most rows. It is put last in the object, which is why those rows end in
  // a comma before it and add the closing brace after it.
  const std::string every = R"("schedule":{"kind":"interval","minutes":10})";

  struct Case {
    std::string_view name;
    std::string args;
    std::optional<Condition> condition;  // stored when `error` is empty
    // Empty where the call must succeed; otherwise the exact text the bot reads.
    std::string error;
  };
  // Left out, minutes become 15; null days become 7. The ends 240 and 90 are accepted, while 0,
  // 241 and 91 are refused, and 2.5, 5.5 and "7" are not rounded or converted. The array [1,2]
  // lacks all required arguments, and the answer names the schedule, the first one found missing.
  const Case cases[] = {
      {"no condition", R"({"name":"A","prompt":"p",)" + every + "}", std::nullopt, ""},
      {"an empty only_when is none", R"({"name":"A","prompt":"p","only_when":"",)" + every + "}", std::nullopt, ""},
      {"only_when not a string is none", R"({"name":"A","prompt":"p","only_when":7,)" + every + "}", std::nullopt, ""},
      {"new mail", R"({"name":"A","prompt":"p","only_when":"new_mail",)" + every + "}", Condition::NewMail{}, ""},
      {"case changed", R"({"name":"A","prompt":"p","only_when":"case_changed",)" + every + "}",
       Condition::CaseChanged{}, ""},
      {"before_meeting without minutes", R"({"name":"A","prompt":"p","only_when":"before_meeting",)" + every + "}",
       Condition::BeforeMeeting{15}, ""},
      {"before_meeting 240", R"({"name":"A","prompt":"p","only_when":"before_meeting","minutes":240,)" + every + "}",
       Condition::BeforeMeeting{240}, ""},
      {"minutes 0", R"({"name":"A","prompt":"p","only_when":"before_meeting","minutes":0,)" + every + "}", std::nullopt,
       "minutes is a whole number from 1 to 240"},
      {"minutes 241", R"({"name":"A","prompt":"p","only_when":"before_meeting","minutes":241,)" + every + "}",
       std::nullopt, "minutes is a whole number from 1 to 240"},
      {"minutes 5.5", R"({"name":"A","prompt":"p","only_when":"before_meeting","minutes":5.5,)" + every + "}",
       std::nullopt, "minutes is a whole number from 1 to 240"},
      {"case_stalled with days null",
       R"({"name":"A","prompt":"p","only_when":"case_stalled","days":null,)" + every + "}", Condition::CaseStalled{7},
       ""},
      {"days 90", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":90,)" + every + "}",
       Condition::CaseStalled{90}, ""},
      {"days 0", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":0,)" + every + "}", std::nullopt,
       "days is a whole number from 1 to 90"},
      {"days 91", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":91,)" + every + "}", std::nullopt,
       "days is a whole number from 1 to 90"},
      {"days 2.5", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":2.5,)" + every + "}", std::nullopt,
       "days is a whole number from 1 to 90"},
      {"days as text", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":"7",)" + every + "}", std::nullopt,
       "days is a whole number from 1 to 90"},
      {"days negative", R"({"name":"A","prompt":"p","only_when":"case_stalled","days":-3,)" + every + "}", std::nullopt,
       "days is a whole number from 1 to 90"},
      {"another bot by name",
       R"({"name":"A","prompt":"p","only_when":"run_finished","after_bot":" inbox MANAGER ",)" + every + "}",
       Condition::RunFinished{other}, ""},
      {"another bot by id",
       R"({"name":"A","prompt":"p","only_when":"run_finished","after_bot":")" + other + R"(",)" + every + "}",
       Condition::RunFinished{other}, ""},
      {"no such bot", R"({"name":"A","prompt":"p","only_when":"run_finished","after_bot":" Nobody ",)" + every + "}",
       std::nullopt, "no bot is called «nobody»"},
      {"itself", R"({"name":"A","prompt":"p","only_when":"run_finished","after_bot":"ada",)" + every + "}",
       std::nullopt, "a bot cannot wait for itself to finish"},
      {"run_finished without after_bot", R"({"name":"A","prompt":"p","only_when":"run_finished",)" + every + "}",
       std::nullopt, "missing `after_bot`"},
      {"unknown only_when", R"({"name":"A","prompt":"p","only_when":"x",)" + every + "}", std::nullopt,
       "unknown `only_when`: x"},
      {"a folder name that cannot be",
       R"({"name":"A","prompt":"p","only_when":"new_files","folder":" done ",)" + every + "}", std::nullopt,
       "«done» cannot be a folder's name: one plain name, like \"Utlegg\""},
      {"a path for a folder", R"({"name":"A","prompt":"p","only_when":"new_files","folder":"../x",)" + every + "}",
       std::nullopt, "«../x» cannot be a folder's name: one plain name, like \"Utlegg\""},
      {"new_files without folder", R"({"name":"A","prompt":"p","only_when":"new_files",)" + every + "}", std::nullopt,
       "missing `folder`"},
      {"an event schedule", R"({"name":"A","prompt":"p","schedule":{"kind":"on","event":{"kind":"ci_failed"}}})",
       std::nullopt,
       "`schedule` must be a time: once, interval, daily, weekdays, weekly or cron. For new mail or a webhook, use "
       "`only_when`."},
      {"no schedule", R"({"name":"A","prompt":"p"})", std::nullopt, "missing `schedule`"},
      {"a schedule that never runs",
       R"({"name":"A","prompt":"p","schedule":{"kind":"once","at":"2001-01-01T00:00:00Z"}})", std::nullopt,
       "the schedule never runs"},
      {"blank name", R"({"name":"  ","prompt":"p",)" + every + "}", std::nullopt, "missing `name`"},
      {"prompt not text", R"({"name":"A","prompt":5,)" + every + "}", std::nullopt, "missing `prompt`"},
      {"arguments not an object", R"([1,2])", std::nullopt, "missing `schedule`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = MUST(world.store->lock()->routines(bot)).size();
    auto called = connector.call(bot, "routines_create", json(c.args));
    const auto after = MUST(world.store->lock()->routines(bot));
    if (!c.error.empty()) {
      ASSERT_FALSE(called);
      EXPECT_EQ(called.error().to_string(), c.error);
      // A refused call leaves no routine behind, even where the arguments could be read and the
      // store was the one to refuse.
      EXPECT_EQ(after.size(), before);
      continue;
    }
    ASSERT_TRUE(called) << called.error().to_string();
    ASSERT_EQ(after.size(), before + 1);
    // Relies on the store listing the newest routine last. The check on the text below, with this
    // id in it, would show if another had been picked.
    const auto& stored = after.back();
    EXPECT_EQ(stored.condition, c.condition);
    EXPECT_EQ(stored.created_by, "bot");
    // "Created routine " has 16 characters, followed by the id. The rest of the answer varies with
    // the case and is compared in the next test.
    EXPECT_EQ(called.value().text().substr(0, 16 + stored.id.size()), "Created routine " + stored.id);
  }
}

// Follows four routines made by the tool, each with another kind of condition, and compares the
// full answer to the bot with the notice or the effect outside it.
TEST(RoutinesTools, CreateAnswersWithTheRoutineAndTellsTheAppsAndTheThread) {
  Environment env;
  // Takes the place of Oslo for this test. The zone is read at the time of the call, so the daily
  // routine below is stored with UTC although the world was built under the other zone.
  ScopedEnv utc("TZ", "UTC");
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  const auto other = world.bot("Inbox Manager");
  const routines::Routines connector(world.shared);
  auto events = world.shared->channels().events.subscribe();

  // 2025-12-06T05:46:40Z; ten minutes on is 05:56:40.
  auto called =
      connector.call(bot, "routines_create",
                     json(R"({"name":" Check ","prompt":"Look","schedule":{"kind":"interval","minutes":10}})"));
  auto stored = MUST(world.store->lock()->routines(bot)).back();
  // The result is moved out, since `called` is assigned again for each following call. The next
  // run is shown to the minute: 05:56:40 becomes 05:56.
  EXPECT_EQ(MUST(std::move(called)).text(),
            "Created routine " + stored.id + " «Check»: every 10 minutes. Next run 2025-12-06 05:56.");
  auto told = shared_test::drain(events);
  ASSERT_EQ(events_of_kind(told, "routine").size(), 1u);
  EXPECT_EQ(std::get<Event::Routine>(events_of_kind(told, "routine")[0]).routine, stored);
  EXPECT_EQ(notices(world, bot).back(), "⏱ Created routine «Check» – every 10 minutes");

  // The other bot is named, to the bot and in the thread.
  called = connector.call(bot, "routines_create",
                          json(R"({"name":"After","prompt":"Go on","only_when":"run_finished","after_bot":"Inbox )"
                               R"(Manager","schedule":{"kind":"daily","time":"23:00"}})"));
  stored = MUST(world.store->lock()->routines(bot)).back();
  EXPECT_EQ(stored.schedule, (orchestration::Schedule(orchestration::Daily{"23:00", "UTC"})));
  // With this condition the sentence names the event in place of the schedule, and the daily 23:00
  // is seen only in the next run. The clock stands at 05:46 that morning, so it still falls on the
  // same day.
  EXPECT_EQ(MUST(std::move(called)).text(),
            "Created routine " + stored.id + " «After»: when Inbox Manager finishes. Next run 2025-12-06 23:00.");
  EXPECT_EQ(notices(world, bot).back(), "⏱ Created routine «After» – when Inbox Manager finishes");

  called = connector.call(bot, "routines_create",
                          json(R"({"name":"Hook","prompt":"Read","only_when":"webhook","schedule":)"
                               R"({"kind":"once","at":"2030-01-01T08:00:00Z"}})"));
  stored = MUST(world.store->lock()->routines(bot)).back();
  // The token is not known beforehand, so it is taken from the stored routine and used to build
  // the address the bot must have been told.
  const auto& token = std::get<Condition::Webhook>(*stored.condition).token;
  EXPECT_EQ(MUST(std::move(called)).text(), "Created routine " + stored.id +
                                                " «Hook»: when the webhook is called. (webhook: POST "
                                                "http://127.0.0.1:47811/hooks/" +
                                                token + ") Next run 2030-01-01 08:00.");

  // A watched folder is made under its trimmed name, and the bot's agent restarts after its run.
  EXPECT_FALSE(world.shared->take_restart_after_turn(bot));
  called = connector.call(bot, "routines_create",
                          json(R"({"name":"Receipts","prompt":"File","only_when":"new_files","folder":" Utlegg ",)"
                               R"("schedule":{"kind":"interval","minutes":15}})"));
  ASSERT_TRUE(called) << called.error().to_string();
  stored = MUST(world.store->lock()->routines(bot)).back();
  EXPECT_EQ(stored.condition, (std::optional<Condition>(Condition::NewFiles{"Utlegg"})));
  EXPECT_TRUE(std::filesystem::is_directory(env.folders / "Utlegg"));
  // The bot is in the middle of its own run when it calls the tool, so the restart is noted for
  // later and not made at once as through the app's callback. The mark belongs to the bot that
  // asked, not to the other one.
  EXPECT_TRUE(world.shared->take_restart_after_turn(bot));
  EXPECT_FALSE(world.shared->take_restart_after_turn(other));
}

// Ownership goes by the bot the routine belongs to, not by who made it: these routines come from
// the app's operation, and the bot may list and delete its own all the same.
TEST(RoutinesTools, ListAndDeleteSeeOnlyTheBotsOwnRoutines) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  const auto other = world.bot("Bo");
  const routines::Routines connector(world.shared);
  EXPECT_EQ(MUST(connector.call(bot, "routines_list", json("{}"))).text(), "No routines.");

  const auto first = MUST(routines::create(*world.shared, bot, "Morning", "Sort the mail", orchestration::Interval{60},
                                           Condition::NewMail{}, {}));
  // Weekdays count from Monday as 0, so 4 is the Friday in the list below.
  const auto second =
      MUST(routines::create(*world.shared, bot, "Weekly", "Sum up", orchestration::Weekly{4, "16:00", "UTC"}, {}, {}));
  const auto theirs =
      MUST(routines::create(*world.shared, other, "Theirs", "Not yours", orchestration::Interval{5}, {}, {}));
  MUST(routines::set_enabled(*world.shared, second.id, false));
  // One line for each routine, in the order they were made, without a line break at the end. An
  // interval of 60 minutes is written "every hour", and a paused routine stays in the list with a
  // mark.
  EXPECT_EQ(MUST(connector.call(bot, "routines_list", json("{}"))).text(),
            first.id + " «Morning»: every hour when new mail has come — Sort the mail\n" + second.id +
                " «Weekly»: every Friday at 16:00 (paused) — Sum up");

  auto events = world.shared->channels().events.subscribe();
  // Another bot's routine gets the same answer as an id that does not exist, so the tool does not
  // reveal that it is there. The check after it shows that the routine was left as it was.
  auto refused = connector.call(bot, "routines_delete", json(R"({"id":")" + theirs.id + R"("})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "no routine " + theirs.id);
  EXPECT_EQ(MUST(world.store->lock()->routine(theirs.id)), theirs);
  EXPECT_EQ(connector.call(bot, "routines_delete", json(R"({"id":"nope"})")).error().to_string(), "no routine nope");
  // An id of blanks counts as missing here, before the store is asked; the operation itself
  // answers an empty id with "no routine ".
  EXPECT_EQ(connector.call(bot, "routines_delete", json(R"({"id":" "})")).error().to_string(), "missing `id`");
  EXPECT_TRUE(shared_test::drain(events).empty());

  // The answer and the notice give the name although the routine is gone by then, so it has to be
  // read before the deletion.
  EXPECT_EQ(MUST(connector.call(bot, "routines_delete", json(R"({"id":")" + first.id + R"("})"))).text(),
            "Deleted routine «Morning».");
  const auto told = shared_test::drain(events);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(std::get<Event::RoutineDeleted>(told[0]), (Event::RoutineDeleted{first.id, bot}));
  EXPECT_EQ(notices(world, bot).back(), "⏱ Deleted routine «Morning»");
  EXPECT_EQ(connector.call(bot, "routines_rename", json("{}")).error().to_string(), "unknown tool routines_rename");
}

// Replaces one argument at a time by each odd shape: 8 arguments and 13 shapes make 104 calls.
// Whatever comes in, a call must either add one whole routine or give an error text and add
// nothing.
TEST(RoutinesTools, ArgumentsOfAnyShapeGiveATextAndNothingHalfMade) {
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  (void)world.bot("Bo");
  const routines::Routines connector(world.shared);
  // Carries all eight arguments of the schema at once, also those its condition does not call for,
  // so that each of them gets its turn.
  const auto full = base::json::raw(json(
      R"({"name":"A","prompt":"p","schedule":{"kind":"weekly","weekday":2,"time":"08:00"},"only_when":"case_stalled",)"
      R"("days":3,"minutes":20,"after_bot":"Bo","folder":"Utlegg"})"));
  // Some shapes fit certain places: "Bo" is a real bot, and "new_files" as the condition brings
  // the folder into use. 1e300 is a number too large for any integer type, so it must be turned
  // away before a conversion.
  const std::vector<nlohmann::ordered_json> shapes = {nullptr, true, 0, -1, 1.5, 1e300, "", " ", "x", "Bo", "new_files",
                                                      nlohmann::ordered_json::array({1, "a"}),
                                                      nlohmann::ordered_json::object({{"kind", "daily"}})};
  std::size_t made = 0;
  for (const auto& [key, value] : full.items()) {
    for (const auto& shape : shapes) {
      // A fresh copy each time, so that exactly one argument differs from the full set.
      auto args = full;
      args[key] = shape;
      SCOPED_TRACE(args.dump());
      const auto given = base::json::from_raw(args);
      const auto before = MUST(world.store->lock()->routines(bot)).size();
      const auto called = connector.call(bot, "routines_create", given);
      const auto after = MUST(world.store->lock()->routines(bot)).size();
      if (called) {
        EXPECT_EQ(after, before + 1);
        ++made;
      } else {
        // The error is what the bot gets to read, so an empty one would leave it without a reason.
        EXPECT_FALSE(called.error().to_string().empty());
        EXPECT_EQ(after, before);
      }
      (void)connector.describe(bot, "routines_create", given);
      (void)connector.call(bot, "routines_delete", given);
    }
  }
  // Without this the test would also pass if each call were refused, and the branch for a routine
  // made would go unchecked.
  EXPECT_GT(made, 0u);
}

// A routine's change and its notice are one write, by the apps' operations and by a bot's tools
// alike: when the notice cannot be stored (here refused by a trigger another connection adds), the
// change is refused whole, nothing is told, and no routine is left that the thread never mentions.
TEST(RoutineChanges, AChangeWhoseNoticeCannotBeStoredIsNotMade) {
  // The trigger is added with the sqlite3 program, so the test depends on it being installed.
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Environment env;
  auto& world = env.world;
  const auto bot = world.bot("Ada");
  const routines::Routines connector(world.shared);
  // Made before the trigger exists, because its own notice would be refused as well.
  const auto kept =
      MUST(routines::create(*world.shared, bot, "Kept", "Sort the mail", orchestration::Interval{60}, {}, {}));
  // An ASSERT returns from the function it stands in, so the lambda returns nothing and a failure
  // here leaves the lambda, not the test.
  const auto sql = [&](const std::string& statement) {
    const auto ran = testing_support::run({"/usr/bin/sqlite3", (world.home.path() / "orbrand.db").string(), statement});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  };
  // Notices are inserted into this table. SQLite's ABORT undoes the statement that failed but
  // keeps the transaction open, so the routine's own row disappears only if the code under test
  // rolls the whole change back.
  sql("CREATE TRIGGER refuse_notices BEFORE INSERT ON transcript_items BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto events = world.shared->channels().events.subscribe();
  const auto before = notices(world, bot);

  struct Row {
    std::string_view name;
    // The operations return different types; wrapping them to give no value on success lets one
    // table hold the four.
    std::function<base::Result<void>()> change;
  };
  const Row rows[] = {
      {"made by the app",
       [&]() -> base::Result<void> {
         // TRY hands the error on to the loop, while a change that went through would return
         // success and fail the assertion there.
         TRY(routines::create(*world.shared, bot, "New", "Go", orchestration::Interval{5}, {}, {}));
         return {};
       }},
      {"made by the bot",
       [&]() -> base::Result<void> {
         TRY(connector.call(bot, "routines_create",
                            json(R"({"name":"New","prompt":"Go","schedule":{"kind":"interval","minutes":5}})")));
         return {};
       }},
      {"deleted by the app",
       [&]() -> base::Result<void> {
         TRY(routines::remove(*world.shared, kept.id));
         return {};
       }},
      {"deleted by the bot",
       [&]() -> base::Result<void> {
         TRY(connector.call(bot, "routines_delete", json(R"({"id":")" + kept.id + R"("})")));
         return {};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto changed = row.change();
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().to_string().find("disk full"), std::string::npos) << changed.error().to_string();
    // One comparison serves the four rows: a creation must not have left "New", and a deletion
    // must not have taken "Kept". As nothing changes, each row starts from the same state as the
    // one before.
    EXPECT_EQ(MUST(world.store->lock()->routines(bot)), std::vector<orbrand_ipc::Routine>{kept});
    EXPECT_TRUE(shared_test::drain(events).empty());
  }
  sql("DROP TRIGGER refuse_notices;");
  EXPECT_EQ(notices(world, bot), before);
}

// The card is built from the arguments as they stand, before they are checked, so it must cope
// with what a creation would refuse. The bot here is not in the store, so a card does not depend
// on finding it.
TEST(RoutinesTools, CardsNameTheRoutineAndItsSchedule) {
  Environment env;
  const routines::Routines connector(env.world.shared);
  struct Case {
    std::string_view tool;
    std::string args;
    std::string title;
    std::string body;
  };
  // A name that is absent or not a text becomes "routine", while an empty one is kept as it is. A
  // schedule that cannot be read leaves nothing after the dash, and a prompt that is not a text
  // gives an empty body.
  const Case cases[] = {
      {"routines_create", R"({"name":"Morning","prompt":"Sort","schedule":{"kind":"daily","time":"07:00"}})",
       "Create routine «Morning» – every day at 07:00", "Sort"},
      {"routines_create", R"({"prompt":"Sort","schedule":{"kind":"interval","minutes":10},"only_when":"new_mail"})",
       "Create routine «routine» – every 10 minutes when new mail has come", "Sort"},
      {"routines_create", R"({"name":"","schedule":{"kind":"interval","minutes":10},"only_when":"webhook"})",
       "Create routine «» – every 10 minutes", ""},
      {"routines_create", R"({"name":5,"prompt":["x"],"schedule":"daily"})", "Create routine «routine» – ", ""},
      {"routines_create", R"("just text")", "Create routine «routine» – ", ""},
      {"routines_delete", R"({"id":"x"})", "Delete routine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto card = connector.describe("bot", c.tool, json(c.args));
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.body, c.body);
    EXPECT_TRUE(card.recipients.empty());
    // The title made offline must match the one on the card, so the same action reads alike in
    // both places.
    EXPECT_EQ(connector.title_offline("bot", c.tool, json(c.args)), c.title);
  }
}

}  // namespace
