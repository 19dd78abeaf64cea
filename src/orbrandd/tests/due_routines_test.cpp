// Due routines on a started engine over a real store, the test mailbox and real folders: the
// turn a routine gives its bot (through the scripted stand-in for Claude Code, which echoes what
// it is told and runs the tool calls of an "emit:" line), busy bots, conditions with and without
// news, failing checks, the daily budget, and what is remembered so news is handed over once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine_doubles.hpp"
#include "orbrand_engine/webhook.hpp"
#include "orbrand_store/cases.hpp"
#include <nlohmann/json.hpp>
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_ipc::Condition;
using orbrandd::Engine;
namespace fs = std::filesystem;
namespace model = tavik_core::model;

// Replaces a file that is already there and makes the folders above it. The stream is a temporary,
// closed at the end of the statement, so the content is on disk before the next step of a test
// looks for it.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Takes a time with its offset, such as "2026-01-05T07:00:00Z", so fixed times do not depend on
// the zone that World sets.
base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }

// The opening of a routine's message, spelled out here word for word so that a change of the
// engine's wording shows up. It is described in English, as World sets that language. The news, if
// there is some, and the routine's own prompt come after it and are added by each test.
std::string frame(const orbrand_ipc::Routine& routine) {
  return "[Orbrand] Your routine «" + routine.name + "» (" +
         orbrand_ipc::describe_routine(orbrand_i18n::Lang::En, routine) +
         ") is due. Do it now; the user is probably not watching, so finish with a short summary of what you did and "
         "what waits for them.";
}

// The markers around outside content carry hex digits that a test can't know beforehand;
// "external-3fa9" and "external-07bc" both become "external-N", so texts can be compared.
std::string unfenced(const std::string& text) {
  return std::regex_replace(text, std::regex("external-[0-9a-f]+"), "external-N");
}

// A started engine with one bot, on its own database, home and user folder. The environment
// members come before `engine`, and the engine is started in the constructor's body, so it finds
// all of them set.
struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  // Times in messages are local ones: 07:00 UTC in January reads as 08:00 in Oslo.
  testing_support::ScopedEnv zone{"TZ", "Europe/Oslo"};
  // With port 0 the number is not known beforehand; the webhook tests ask `bound_port()` for the
  // one in use.
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  fs::path folders = user.path() / "Orbrand";
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", folders.c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  testing_support::LogCapture log{"orbrand_engine", 200};
  fs::path file = home.path() / "orbrand.db";
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<Engine> engine;

  // `no_mail`: the four mail slots hold connectors that serve nobody's mail or calendar.
  explicit World(bool no_mail = false, std::optional<double> budget_spent = std::nullopt) {
    // Set before the engine starts, because the tests compare notices and messages with English
    // text.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(file));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Notes", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    // The same amount is set as the daily budget and booked as the cost of a finished run, so the
    // budget is used up exactly: 2.5 gives a limit of $2.50 with $2.50 spent. This must be done
    // before the store is moved into the engine.
    if (budget_spent) {
      orbrand_ipc::BotPatch patch;
      patch.daily_budget_usd = *budget_spent;
      const auto record = MUST(store.update_bot(bot, patch));
      const auto run = MUST(store.start_run(record, "manual"));
      MUST(store.finish_run(run, "done", *budget_spent, std::nullopt));
    }
    orbrandd::StartOptions options;
    if (no_mail)
      for (const auto* slot : {"gmail", "outlook", "applemail", "testpost"})
        options.in_slot[slot] = orbrandd_test::notes_connector();
    auto start = Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  // The engine is shut down and destroyed before the runtime is left. The members go after that,
  // so the folders and the environment outlive the engine.
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  // The routine runs every 10 minutes counted from now, so it is not due yet when made; the tests
  // pass a later time to `run_due_routines` instead of waiting.
  orbrand_ipc::Routine routine(const std::string& name, const std::string& prompt,
                               std::optional<Condition> condition = std::nullopt) {
    // Goes through the engine's own store, since the one opened in the constructor was moved into
    // it.
    return MUST(engine->with_store([&](orbrand_store::Store& store) {
      return store.create_routine(bot, name, prompt, tavik_core::orchestration::Interval{10}, condition, "user");
    }));
  }
  orbrand_ipc::Routine stored(const std::string& id) {
    return MUST(engine->with_store([&](orbrand_store::Store& store) { return store.routine(id); }));
  }
  std::optional<base::Instant> watermark(const std::string& id) {
    return MUST(engine->with_store([&](orbrand_store::Store& store) { return store.routine_watermark(id); }));
  }
  // Reads the database from a separate process, read-only. The answer is the raw output of
  // sqlite3: a value is followed by a line end, which the expected strings include, and a key
  // without a row gives an empty string.
  std::string setting(const std::string& key) {
    const auto run = testing_support::run(
        {"/usr/bin/sqlite3", "-readonly", file.string(), "SELECT value FROM settings WHERE key = '" + key + "'"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  void set_setting(const std::string& key, const std::string& value) {
    MUST(engine->with_store([&](orbrand_store::Store& store) { return store.set_setting(key, value); }));
  }

  template <class T>
  std::vector<std::string> texts() {
    return texts<T>(bot);
  }
  // Collects the items of one kind from a bot's thread, in the order the store gives them and at
  // most 1000 items deep. A tool use is represented by its name, the other kinds by their text.
  template <class T>
  std::vector<std::string> texts(const std::string& of) {
    std::vector<std::string> out;
    for (const auto& item :
         MUST(engine->with_store([&](orbrand_store::Store& store) { return store.items(of, std::nullopt, 1000); })))
      if (const auto* found = std::get_if<T>(&item.content)) {
        // Decided while compiling, so a kind needs only the member that its own branch reads.
        if constexpr (std::is_same_v<T, model::ToolUse>)
          out.push_back(found->name);
        else
          out.push_back(found->text);
      }
    return out;
  }
  std::string reply_with(std::string_view text, int seconds = 60) { return reply_of(bot, text, seconds); }
  // Looks every 50 ms for the given number of seconds (60 gives 1200 tries) and returns the first
  // reply that holds the text, or an empty string when time runs out. A reply from an earlier turn
  // matches too, so a test must wait for words that only the new turn can bring.
  std::string reply_of(const std::string& of, std::string_view text, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      for (const auto& reply : texts<model::Assistant>(of))
        if (reply.find(text) != std::string::npos) return reply;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  bool idle(int seconds = 60) { return idle_of(bot, seconds); }
  // Waits until the bot has no run, and returns false if it still has one when time runs out. It
  // returns true at once for a bot that has not started, so it belongs after the step that starts
  // the turn. A later pass would otherwise skip the bot as busy.
  bool idle_of(const std::string& of, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (!engine->shared()->run_of(of)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::size_t count(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }));
  }
};

// An hour from now every routine made now (every 10 minutes) is due.
base::Instant later(int minutes) { return *base::Instant::now().plus_seconds(minutes * 60); }

// Both routines belong to one bot and are due in the same pass. The first starts a turn, which
// makes the bot busy when the second's turn comes; the second is then logged and moved on to its
// next time, not queued.
TEST(DueRoutines, ARoutineWithoutConditionRunsAndASecondOfTheBusyBotIsSkipped) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  const auto first = w.routine("Morgen", "Sort the inbox.");
  const auto second = w.routine("Kveld", "Write the summary.");
  // Kept in a variable, because `later` reads the clock at each call and `last_run_at` is compared
  // with this exact instant below.
  const auto now = later(60);
  // Subscribed before the pass, so the events that the pass itself sends are not missed.
  auto events = w.engine->channels().events.subscribe();
  MUST(w.engine->run_due_routines(now));
  // Each routine as now stored goes to the apps.
  std::size_t routine_events = 0;
  // Tries at most 200 times 100 ms, about 20 seconds. Other events may come in between; those
  // about a routine are recognised by the two keys in their JSON text.
  for (int i = 0; i < 200 && routine_events < 2; ++i) {
    auto got = events.receive_for(100ms);
    if (!got) continue;
    if (const auto* line = std::get_if<orbrandd::EventLine>(&*got))
      if ((**line).find("\"routine\"") != std::string::npos && (**line).find("\"next_run_at\"") != std::string::npos)
        ++routine_events;
  }
  EXPECT_EQ(routine_events, 2u);

  // The scripted agent answers with what it was told, so its reply shows the message that the
  // engine built.
  const auto reply = w.reply_with("heard: ");
  EXPECT_NE(reply.find(frame(first) + "\n\nSort the inbox."), std::string::npos) << reply;
  EXPECT_EQ(w.texts<model::Notice>().front(), "⏱ Routine «Morgen» started");
  EXPECT_TRUE(w.log.logged("routine " + second.id + " skipped: its bot is busy"));
  EXPECT_EQ(MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.last_run_trigger(w.bot); })),
            std::optional<std::string>("routine:" + first.id));
  const auto ran = w.stored(first.id), skipped = w.stored(second.id);
  // The time recorded is the one given to the pass, not that of the clock.
  EXPECT_EQ(ran.last_run_at, std::optional<base::Instant>(now));
  EXPECT_GT(*ran.next_run_at, now);
  // A skipped routine does not count as run, yet its next time is past this pass, so it doesn't
  // come up again at once.
  EXPECT_EQ(skipped.last_run_at, std::nullopt);
  EXPECT_GT(*skipped.next_run_at, now);
  ASSERT_TRUE(w.idle());

  // Retrying the bot's routine turn gives the same message again.
  MUST(w.engine->retry(w.bot));
  ASSERT_TRUE(w.idle());
  std::size_t framed = 0;
  for (const auto& text : w.texts<model::Assistant>()) framed += text.find(frame(first)) != std::string::npos;
  EXPECT_GE(framed, 1u);
}

TEST(DueRoutines, NewMailIsHandedOverOnceFromTheWatermark) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  // Two routines with the same condition: each has its own watermark, so what one hands over is
  // still news to the other.
  const auto mail = w.routine("Post", "Answer what needs answering.", Condition(Condition::NewMail{}));
  const auto fresh = w.routine("Ny", "Look.", Condition(Condition::NewMail{}));
  // 08:00 in Oslo; the mails at 09:00 and 09:05, and one before the watermark.
  MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.set_routine_watermark(mail.id, at("2026-01-05T07:00:00Z")); }));
  // A new routine does not take mail older than itself as news, so the mark is set back by hand
  // for this one too. Without it the dated mails below would not count.
  MUST(w.engine->with_store([&](orbrand_store::Store& s) { return s.set_routine_watermark(fresh.id, at("2026-01-05T07:00:00Z")); }));
  // With the mark at 07:00 UTC the mail of 06:00 is left out, and those of 08:00 and 08:05 make
  // the two new ones.
  write_file(w.home.path() / "testpost" / "inbox.json",
             R"([{"id":"a","from":"kari@x.example","to":[],"subject":"A","body":"a","received_at":"2026-01-05T06:00:00Z"},
                 {"id":"b","from":"kari@x.example","to":[],"subject":"B","body":"b","received_at":"2026-01-05T08:00:00Z"},
                 {"id":"c","from":"kari@x.example","to":[],"subject":"C","body":"c","received_at":"2026-01-05T08:05:00Z"}])");
  // The second routine is of the same bot: busy while the first's turn goes on.
  MUST(w.engine->run_due_routines(later(60)));
  const auto reply = w.reply_with("new mails");
  EXPECT_NE(reply.find(frame(mail) + " 2 new mails came to the inbox since 08:00; look at those.\n\nAnswer what needs "
                                     "answering."),
            std::string::npos)
      << reply;
  // The mark moves to the time of the newest mail handed over, 08:05, and not to the time of the
  // pass, which would pass over mail that arrives in between.
  EXPECT_EQ(w.watermark(mail.id), std::optional<base::Instant>(at("2026-01-05T08:05:00Z")));
  ASSERT_TRUE(w.idle());

  // No news since: advanced silently, nothing run.
  const auto before = w.stored(mail.id);
  const auto notices = w.texts<model::Notice>().size();
  MUST(w.engine->run_due_routines(later(120)));
  EXPECT_EQ(w.stored(mail.id).last_run_at, before.last_run_at);
  // Compared with 119 minutes, not 120, because `later` reads the clock again here: a moment has
  // gone by since the pass, and the next time is only known to be after the pass itself.
  EXPECT_GT(*w.stored(mail.id).next_run_at, later(119));
  EXPECT_EQ(w.watermark(mail.id), std::optional<base::Instant>(at("2026-01-05T08:05:00Z")));
  // The other routine, now with its bot free, finds the same two mails.
  ASSERT_TRUE(w.idle());
  // The one notice more is that of the second routine; the first had no news and wrote nothing in
  // the thread.
  EXPECT_EQ(w.texts<model::Notice>().size(), notices + 1);
}

TEST(DueRoutines, MailOlderThanTheRoutineIsNoNews) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w;
  write_file(w.home.path() / "testpost" / "inbox.json",
             R"([{"id":"a","from":"kari@x.example","to":[],"subject":"A","body":"a","received_at":"2020-01-05T06:00:00Z"}])");
  // The mail from 2020 is already in the inbox when the routine is made, and the mark is left as
  // the store set it.
  const auto mail = w.routine("Post", "Answer.", Condition(Condition::NewMail{}));
  MUST(w.engine->run_due_routines(later(60)));
  // A check without news leaves no trace in the thread and no last run, but the routine still
  // moves on to its next time.
  EXPECT_TRUE(w.texts<model::Notice>().empty());
  EXPECT_EQ(w.stored(mail.id).last_run_at, std::nullopt);
  EXPECT_GT(*w.stored(mail.id).next_run_at, later(59));
}

// Three conditions that each fail in their own way in one pass. A failing check is logged and does
// not stop the routines after it.
TEST(DueRoutines, FailingChecksAreLoggedAndKeepTheWatermark) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  World w(true);
  const auto mail = w.routine("Post", "Answer.", Condition(Condition::NewMail{}));
  const auto meeting = w.routine("Møte", "Prepare.", Condition(Condition::BeforeMeeting{30}));
  const auto files = w.routine("Bilag", "Book.", Condition(Condition::NewFiles{"Bilag"}));
  // A plain file takes the place of the folder that holds the bots' folders, so the folder «Bilag»
  // can't be made under it.
  write_file(w.folders, "a file where the folders should be");
  const auto mark = w.watermark(mail.id);
  MUST(w.engine->run_due_routines(later(60)));
  const auto lines = w.log.lines();
  // Each reason is expected exactly once, so a check that is repeated within the pass, or logged
  // twice, would show.
  EXPECT_EQ(w.count(lines, "routine " + mail.id + ": the bot has no mailbox"), 1u);
  EXPECT_EQ(w.count(lines, "routine " + meeting.id + ": the bot has no calendar"), 1u);
  EXPECT_EQ(w.count(lines, "routine " + files.id + ": making the folder"), 1u);
  EXPECT_EQ(w.watermark(mail.id), mark);
  // A failed check is not a run, but the routine is moved on, so it is tried again at its next
  // time and not in a tight loop.
  for (const auto& id : {mail.id, meeting.id, files.id}) {
    EXPECT_EQ(w.stored(id).last_run_at, std::nullopt);
    EXPECT_GT(*w.stored(id).next_run_at, later(59));
  }
  EXPECT_TRUE(w.texts<model::Notice>().empty());
}

TEST(DueRoutines, ASpentBudgetCountsAsRunAndTheNewsIsNotOfferedAgain) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  // The bot starts with a budget of $2.50 and $2.50 already spent, which is enough to count as
  // used up.
  World w(false, 2.5);
  const auto files = w.routine("Bilag", "Book.", Condition(Condition::NewFiles{"Bilag"}));
  write_file(w.folders / "Bilag" / "a.pdf", "a");
  const auto now = later(60);
  MUST(w.engine->run_due_routines(now));
  // The budget is looked at after the routine has been announced, so the thread holds both the
  // start and the reason why nothing followed.
  EXPECT_EQ(w.texts<model::Notice>(),
            (std::vector<std::string>{"⏱ Routine «Bilag» started", "The day's budget ($2.50) is used up ($2.50 today), "
                                                                    "so routine:" + files.id + " did not run."}));
  EXPECT_EQ(w.stored(files.id).last_run_at, std::optional<base::Instant>(now));
  // The file is recorded as seen although no agent looked at it.
  EXPECT_EQ(w.setting("files_seen:" + files.id), "[\"a.pdf\"]\n");
  // With a.pdf in the seen-set the second pass finds no news, so the user isn't told about the
  // budget again for the same file; the two notices stay two.
  MUST(w.engine->run_due_routines(later(120)));
  EXPECT_EQ(w.texts<model::Notice>().size(), 2u);
}

// A turn whose agent cannot start hands nothing over: the reason stays in the thread, and the
// file and the webhook calls are offered again at the next due time, once the agent starts.
TEST(DueRoutines, NewsOfATurnThatNeverStartedIsOfferedAgain) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/curl");
  World w;
  // A second bot, so that the file routine and the webhook routine do not keep each other busy and
  // both get a turn in the same pass.
  const auto hooked = MUST(w.engine->with_store([&](orbrand_store::Store& store) {
    return store.create_bot(orbrand_ipc::NewBot{"Krok", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
  }));
  const auto files = w.routine("Bilag", "Book.", Condition(Condition::NewFiles{"Bilag"}));
  const auto hook = MUST(w.engine->with_store([&](orbrand_store::Store& store) {
    return store.create_routine(hooked.id, "Krok", "Handle the calls.", tavik_core::orchestration::Interval{10},
                                Condition(Condition::Webhook{""}), "user");
  }));
  write_file(w.folders / "Bilag" / "taxi.pdf", "Taxi 240 kr");
  const auto port = orbrand_engine::webhook::bound_port();
  ASSERT_TRUE(port);
  // The token is read from the routine as the store returned it; in the /hooks/ path it tells
  // which routine a call is for.
  const auto token = std::get<Condition::Webhook>(*hook.condition).token;
  for (const auto* body : {"call-1", "call-2"})
    ASSERT_EQ(testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "--data", body,
                                    "http://127.0.0.1:" + std::to_string(*port) + "/hooks/" + token})
                  .exit_code,
              0);
  // Taken after both calls came in, so a later difference can only come from the handing over.
  const auto mark = w.watermark(hook.id);

  {
    // Lives only for this block: the pass inside it looks for the sandbox program at a path that
    // does not exist, and the later pass gets World's own value back.
    const testing_support::ScopedEnv no_sandbox{"ORBRAND_CONFINE", "/nonexistent/confine"};
    MUST(w.engine->run_due_routines(later(60)));
  }
  // Looked at without waiting: the failed start has been dealt with before the pass returns, and
  // neither bot is left with a run.
  for (const auto& [bot, name] : {std::pair{w.bot, "Bilag"}, std::pair{hooked.id, "Krok"}}) {
    SCOPED_TRACE(name);
    const auto notices = w.texts<model::Notice>(bot);
    ASSERT_EQ(notices.size(), 2u) << testing::PrintToString(notices);
    EXPECT_EQ(notices[0], std::string("⏱ Routine «") + name + "» started");
    EXPECT_NE(notices[1].find("sandbox"), std::string::npos) << notices[1];
    EXPECT_FALSE(w.engine->shared()->run_of(bot));
  }
  // Nothing is recorded as seen, which is what makes the same file news at the next due time.
  EXPECT_EQ(w.setting("files_seen:" + files.id), "");
  EXPECT_EQ(w.watermark(hook.id), mark);
  for (const auto& id : {files.id, hook.id}) {
    EXPECT_EQ(w.stored(id).last_run_at, std::nullopt);
    EXPECT_GT(*w.stored(id).next_run_at, later(59)) << "moved on to its next time";
  }

  // The agent starts now: the same file and both calls are handed over, and recorded.
  const auto now = later(120);
  MUST(w.engine->run_due_routines(now));
  EXPECT_NE(unfenced(w.reply_with("One new file came")).find("taxi.pdf"), std::string::npos);
  const auto calls = unfenced(w.reply_of(hooked.id, "Its webhook was called"));
  EXPECT_NE(calls.find("(2 times)"), std::string::npos) << calls;
  // The calls wait in the order they came, and both bodies are handed over in one message with a
  // rule between them.
  EXPECT_NE(calls.find("call-1\n\n---\n\ncall-2"), std::string::npos) << calls;
  ASSERT_TRUE(w.idle());
  ASSERT_TRUE(w.idle_of(hooked.id));
  EXPECT_EQ(w.setting("files_seen:" + files.id), "[\"taxi.pdf\"]\n");
  // A missing mark counts as the earliest instant, so the check holds for a first mark as well and
  // fails if none was written.
  EXPECT_GT(w.watermark(hook.id).value_or(base::Instant::min()), mark.value_or(base::Instant::min()));
  for (const auto& id : {files.id, hook.id}) EXPECT_EQ(w.stored(id).last_run_at, std::optional<base::Instant>(now));

  // Retried after its turn went well, the routine takes the news that came since, and records it.
  write_file(w.folders / "Bilag" / "hotel.pdf", "Hotel 1200 kr");
  MUST(w.engine->retry(w.bot));
  EXPECT_NE(unfenced(w.reply_with("hotel.pdf")).find("One new file came"), std::string::npos);
  ASSERT_TRUE(w.idle());
  // The new name is added to the set and the earlier one stays, as taxi.pdf still lies in the
  // folder.
  EXPECT_EQ(w.setting("files_seen:" + files.id), "[\"hotel.pdf\",\"taxi.pdf\"]\n");
}

TEST(DueRoutines, FilesAreHandledEndToEndAndAFilePutBackIsNewsAgain) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  const auto prompt =
      R"(emit: [{"call": "files_read", "arguments": {"name": "a.txt"}}, {"call": "files_done", "arguments": {"name": "a.txt"}}, )"
      R"({"call": "files_done", "arguments": {"name": "b.txt"}}, {"echo": true}, {"end": true}])";
  const auto files = w.routine("Bilag", prompt, Condition(Condition::NewFiles{"Bilag"}));
  write_file(w.folders / "Bilag" / "a.txt", "Beløp 120 kr");
  write_file(w.folders / "Bilag" / "b.txt", "Beløp 80 kr");
  // A seen-set that is not JSON reads as empty and is replaced.
  w.set_setting("files_seen:" + files.id, "{not json");
  MUST(w.engine->run_due_routines(later(60)));
  const auto reply = unfenced(w.reply_with("heard: "));
  EXPECT_NE(reply.find(" 2 new files came to the folder «Bilag» (~/Orbrand/Bilag). Their names:"), std::string::npos)
      << reply;
  EXPECT_NE(reply.find("a.txt\nb.txt"), std::string::npos) << reply;
  ASSERT_TRUE(w.idle());
  // Tool names as the agent sees them, with the server's prefix, in the order of the script.
  EXPECT_EQ(w.texts<model::ToolUse>(), (std::vector<std::string>{"mcp__orbrand__files_read", "mcp__orbrand__files_done", "mcp__orbrand__files_done"}));
  // A finished file is moved into the folder Done beside it, where it no longer counts as waiting.
  EXPECT_TRUE(fs::exists(w.folders / "Bilag" / "Done" / "a.txt"));
  EXPECT_TRUE(fs::exists(w.folders / "Bilag" / "Done" / "b.txt"));
  // Both names are there although the files have left: the set holds what was handed over, and is
  // trimmed only at the next check.
  EXPECT_EQ(w.setting("files_seen:" + files.id), "[\"a.txt\",\"b.txt\"]\n");

  // Nothing waits: no news, and the files that left are forgotten.
  const auto notices = w.texts<model::Notice>().size();
  MUST(w.engine->run_due_routines(later(120)));
  EXPECT_EQ(w.texts<model::Notice>().size(), notices);
  // Names no longer in the folder are dropped even when there is no news. Without this a.txt would
  // still count as seen when it is put back below.
  EXPECT_EQ(w.setting("files_seen:" + files.id), "[]\n");

  // Put back under the same name: news again.
  write_file(w.folders / "Bilag" / "a.txt", "Beløp 120 kr");
  MUST(w.engine->run_due_routines(later(180)));
  EXPECT_NE(w.reply_with("One new file came").find("«Bilag»"), std::string::npos);
  ASSERT_TRUE(w.idle());
}

// The reply of the newest turn that holds the text, fences made alike.
TEST(DueRoutines, WebhookCallsThroughTheServerAndAnotherBotsFinishedRun) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/curl");
  World w;
  const auto hook = w.routine("Krok", "Handle the calls.", Condition(Condition::Webhook{""}));
  const auto token = std::get<Condition::Webhook>(*hook.condition).token;
  const auto port = orbrand_engine::webhook::bound_port();
  ASSERT_TRUE(port);
  // Bodies run from body-00 to body-24, five more than a message carries, so the cut can be seen.
  for (int i = 0; i < 25; ++i) {
    char body[16];
    std::snprintf(body, sizeof body, "body-%02d", i);
    const auto posted = testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data",
                                              body, "http://127.0.0.1:" + std::to_string(*port) + "/hooks/" + token});
    ASSERT_EQ(posted.exit_code, 0) << posted.err;
  }
  MUST(w.engine->run_due_routines(later(60)));
  const auto reply = unfenced(w.reply_with("Its webhook was called"));
  EXPECT_NE(reply.find(" Its webhook was called (25 times), last at "), std::string::npos) << reply;
  EXPECT_NE(reply.find("The bodies of the last 20, oldest first:"), std::string::npos) << reply;
  // Of 25 calls the last 20 are body-05 to body-24; the count still says 25, while body-04 and
  // those before it are left out.
  EXPECT_NE(reply.find("body-05\n\n---\n\nbody-06"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("body-04"), std::string::npos) << reply;
  ASSERT_TRUE(w.idle());
  // Read once the turn is over, to compare with the mark after a pass in which no call has come.
  const auto after = w.watermark(hook.id);
  MUST(w.engine->run_due_routines(later(120)));
  EXPECT_EQ(w.watermark(hook.id), after) << "no call since: nothing handed over";

  // Another bot's completed run, with its last reply.
  const auto scout = MUST(w.engine->with_store([&](orbrand_store::Store& store) {
    return store.create_bot(orbrand_ipc::NewBot{"Scout", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
  }));
  // Made before the other bot's run is finished, so that run falls after the routine's beginning
  // and counts as news.
  const auto waiting = w.routine("Etter", "Go on from there.", Condition(Condition::RunFinished{scout.id}));
  // The reply and the finished run are written straight into the thread and the store, so no agent
  // has to be started for Scout.
  MUST(w.engine->shared()->append(scout.id, model::ItemContent(model::Assistant{"Fant tre fakturaer."})));
  MUST(w.engine->with_store([&](orbrand_store::Store& store) -> base::Result<void> {
    const auto run = TRY(store.start_run(scout, "manual"));
    return store.finish_run(run, "completed", 0.0, std::nullopt);
  }));
  MUST(w.engine->run_due_routines(later(180)));
  const auto finished = unfenced(w.reply_with("Scout finished a run at", 5));
  EXPECT_NE(finished.find("Fant tre fakturaer."), std::string::npos) << finished << testing::PrintToString(w.log.lines());
  EXPECT_NE(finished.find("bot Scout"), std::string::npos) << finished;
  ASSERT_TRUE(w.idle());
  EXPECT_TRUE(w.stored(waiting.id).last_run_at);
}

// A meeting is remembered by its id together with its start, so the same meeting is handed over
// once and again only if it is moved.
TEST(DueRoutines, MeetingsAreHandedOverOnceAndAgainWhenMoved) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  const auto soon = w.routine("Møte", "Prepare the meeting.", Condition(Condition::BeforeMeeting{30}));
  // Starts 90 minutes from now. The pass at 70 is 20 minutes ahead of it, within the 30 minutes of
  // the condition.
  orbrand_connectors::Meeting meeting{"", "Styremøte", later(90), later(150), "", {}, "Rom 2", ""};
  // The fourth of the mail connectors is the test mailbox, which keeps its events in the
  // calendar.json read below.
  const auto testpost = w.engine->mail_list()[3];
  ASSERT_TRUE(testpost->create_event(w.bot, meeting));
  // An entry older than a day goes at the next recording; a broken one reads as nothing.
  w.set_setting("meetings_seen:" + soon.id, R"({"old@2020-01-01T00:00:00+00:00":"2020-01-01T00:00:00+00:00"})");
  MUST(w.engine->run_due_routines(later(70)));
  EXPECT_NE(w.reply_with("A meeting starts soon").find("Styremøte"), std::string::npos);
  ASSERT_TRUE(w.idle());
  // The id is given out when the event is created, so the test has to take it from the file.
  auto calendar = nlohmann::json::parse(std::ifstream(w.home.path() / "testpost" / "calendar.json"));
  ASSERT_EQ(calendar.size(), 1u);
  const std::string id = calendar[0]["id"];
  const auto start = meeting.start.to_rfc3339_offset();
  EXPECT_NE(start.find("+00:00"), std::string::npos);
  // The key is the id and the start joined by "@", and the value is the start alone. The entry
  // from 2020 is gone, as the set is written whole.
  EXPECT_EQ(w.setting("meetings_seen:" + soon.id), "{\"" + id + "@" + start + "\":\"" + start + "\"}\n");

  const auto notices = w.texts<model::Notice>().size();
  // Five minutes before the start the meeting is still within the 30 minutes, so only the
  // remembered entry keeps it from being news.
  MUST(w.engine->run_due_routines(later(85)));
  EXPECT_EQ(w.texts<model::Notice>().size(), notices) << "the same meeting is not news twice";

  // The new start makes a new key, and the pass at 95 is five minutes before it.
  calendar[0]["start"] = later(100).to_rfc3339();
  std::ofstream(w.home.path() / "testpost" / "calendar.json") << calendar.dump();
  MUST(w.engine->run_due_routines(later(95)));
  EXPECT_EQ(w.texts<model::Notice>().size(), notices + 1) << "moved to another start: news again";
  ASSERT_TRUE(w.idle());
}

// Two routines of one bot watch the same case in different ways: one for entries by others, one
// for the time since the last change whoever made it.
TEST(DueRoutines, CasesChangedByOthersAndCasesStandingStill) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  const auto scout = MUST(w.engine->with_store([&](orbrand_store::Store& store) {
    return store.create_bot(orbrand_ipc::NewBot{"Scout", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
  }));
  const auto changed = w.routine("Saker", "Look at the cases.", Condition(Condition::CaseChanged{}));
  const auto stalled = w.routine("Stille", "Nudge the cases.", Condition(Condition::CaseStalled{1}));
  const auto the_case = MUST(w.engine->with_store([&](orbrand_store::Store& store) {
    return store.open_case("Faktura 1042", std::nullopt, {w.bot, scout.id});
  }));
  // An entry without an author is the user's; with a bot's id it is that bot's.
  const auto write = [&](const std::optional<std::string>& by, const std::string& text) {
    MUST(w.engine->with_store([&](orbrand_store::Store& store) {
      return store.add_case_entry(the_case.id, by, orbrand_ipc::CaseEntryKind::Note, std::nullopt, text, false);
    }));
  };
  write(std::nullopt, "Purret én gang.");
  write(scout.id, "Kunden svarte ikke.");
  write(w.bot, "Own entries are not news.");
  write(std::nullopt, "Igjen.");
  MUST(w.engine->run_due_routines(later(60)));
  const auto reply = w.reply_with("others wrote in");
  // The user wrote twice but is named once, and the bot's own entry adds no name, so three entries
  // by others become "the user, Scout".
  EXPECT_NE(reply.find(" others wrote in one case you are in:\n- " + the_case.id + " (by the user, Scout)\n\n"),
            std::string::npos)
      << reply;
  ASSERT_TRUE(w.idle());

  // Two days on, the case has stood still for its one day: handed over once.
  const auto days = [](int n) { return later(n * 24 * 60); };
  MUST(w.engine->run_due_routines(days(2)));
  EXPECT_NE(w.reply_with("had nothing new for 1 days or more").find("- " + the_case.id + " (last changed "),
            std::string::npos);
  ASSERT_TRUE(w.idle());
  // The record holds the case id with a time, and is kept as raw text to see later that it was
  // replaced.
  const auto seen = w.setting("stalled_seen:" + stalled.id);
  EXPECT_NE(seen.find("\"" + the_case.id + "\":\""), std::string::npos) << seen;
  const auto notices = w.texts<model::Notice>().size();
  // A day further on the case has stood still even longer, but nothing was written in between, so
  // it is the stillness already handed over.
  MUST(w.engine->run_due_routines(days(3)));
  EXPECT_EQ(w.texts<model::Notice>().size(), notices) << "still the same stillness";
  // Changed by the bot itself (not news for case_changed) and still again: news for case_stalled.
  write(w.bot, "Sendt ny purring.");
  MUST(w.engine->run_due_routines(days(5)));
  // Just one notice more: the bot's own entry starts a new stillness for the second routine and is
  // not news for the first.
  EXPECT_EQ(w.texts<model::Notice>().size(), notices + 1);
  ASSERT_TRUE(w.idle());
  EXPECT_NE(w.setting("stalled_seen:" + stalled.id), seen);
  EXPECT_TRUE(w.stored(changed.id).last_run_at);
}

// Unlike a failing check, a store that can't record what was handed over ends the pass with an
// error, and the routines after it are left as they were.
TEST(DueRoutines, AStoreErrorWhileRecordingEndsThePassAndLeavesTheRestDue) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/curl");
  World w;
  // Made first, so it is handled before the plain routine, which shows whether the pass went on.
  const auto hook = w.routine("Krok", "Handle the call.", Condition(Condition::Webhook{""}));
  const auto plain = w.routine("Etterpå", "Tidy up.");
  const auto token = std::get<Condition::Webhook>(*hook.condition).token;
  const auto port = orbrand_engine::webhook::bound_port();
  ASSERT_TRUE(port);
  ASSERT_EQ(testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "--data", "ping",
                                  "http://127.0.0.1:" + std::to_string(*port) + "/hooks/" + token})
                .exit_code,
            0);
  const auto mark = w.watermark(hook.id);
  // Put into the database from outside: it refuses every change of a routine's watermark and
  // leaves other writes alone, so the pass gets as far as recording.
  const auto trigger = testing_support::run(
      {"/usr/bin/sqlite3", w.file.string(),
       "CREATE TRIGGER refuse BEFORE UPDATE OF watermark ON routines BEGIN SELECT RAISE(ABORT, 'watermark refused'); END;"});
  ASSERT_EQ(trigger.exit_code, 0) << trigger.err;

  const auto now = later(60);
  // Kept as a result and not unwrapped with MUST, because the error is what the test looks for.
  auto pass = w.engine->run_due_routines(now);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().to_string().find("watermark refused"), std::string::npos) << pass.error().to_string();
  EXPECT_EQ(w.watermark(hook.id), mark);
  // The routine is still due, so its call is not lost: a message may be handed over twice, but not
  // dropped.
  EXPECT_LE(*w.stored(hook.id).next_run_at, now) << "not advanced: due again";
  // The whole record is compared, so a changed next time or last run would show.
  EXPECT_EQ(w.stored(plain.id), plain) << "not yet handled: untouched";
  // The first turn has to end before the next pass, or the bot would be busy and its routine
  // skipped.
  ASSERT_TRUE(w.idle());

  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", w.file.string(), "DROP TRIGGER refuse;"}).exit_code, 0);
  MUST(w.engine->run_due_routines(later(61)));
  EXPECT_GT(*w.watermark(hook.id), *mark) << "the same call handed over again, now recorded";
  EXPECT_GT(*w.stored(hook.id).next_run_at, later(61));
  ASSERT_TRUE(w.idle());
}

// The notice is written before the agent is started, so a thread that can't be written to stops
// the turn at its first step.
TEST(DueRoutines, ANoticeThatCannotBeWrittenGivesNoTurn) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  World w;
  const auto plain = w.routine("Morgen", "Sort the inbox.");
  // Refuses new items in all threads while the rest of the database can still be written, so the
  // routine can be moved on.
  ASSERT_EQ(testing_support::run({"/usr/bin/sqlite3", w.file.string(),
                                  "CREATE TRIGGER refuse BEFORE INSERT ON transcript_items BEGIN SELECT RAISE(ABORT, "
                                  "'thread refused'); END;"})
                .exit_code,
            0);
  const auto now = later(60);
  // The pass itself succeeds: this error concerns one routine and is logged, whereas a refused
  // watermark ends the pass.
  MUST(w.engine->run_due_routines(now));
  EXPECT_TRUE(w.log.logged("routine " + plain.id + ": ")) << testing::PrintToString(w.log.lines());
  EXPECT_TRUE(w.log.logged("thread refused"));
  // The bot must not be left marked as busy, or its later routines would be skipped.
  EXPECT_FALSE(w.engine->shared()->run_of(w.bot));
  EXPECT_TRUE(w.engine->live().lock()->empty()) << "no agent launched";
  // Not counted as run, but moved on to its next time, as with a failed check.
  EXPECT_EQ(w.stored(plain.id).last_run_at, std::nullopt);
  EXPECT_GT(*w.stored(plain.id).next_run_at, now);
}

}  // namespace
