// Bots: creating, patching, reading and listing them, the site-list cleaning, the agent's resume
// id and the settings, with the sqlite3 program as an outside reader and writer of the file.

#include <cstdint>
#include <functional>
#include <limits>

#include "bots_fixtures.hpp"
#include "orbrand_store/domains.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::AgentKind;
using orbrand_ipc::Bot;
using orbrand_ipc::BotPatch;
using orbrand_ipc::BotStatus;
using orbrand_policy::ActionClass;
using orbrand_policy::Decision;
using orbrand_policy::Policy;
using orbrand_policy::Rule;

// Gives a result's error text, or a fixed phrase when the call worked. An unexpected success then
// shows up as a readable mismatch against the wanted message, and error() is called only on a
// failed result.
std::string error_of(const auto& result) { return result.ok() ? std::string("(no error)") : result.error().to_string(); }

// The colour follows from how many bots exist, going round after 8, and archived rows stay in that
// count. A new bot's colour therefore does not shift when others are archived.
TEST(StoreBots, ColoursGoRoundAndCountArchivedBots) {
  StoreWithClock s;
  std::vector<int> colours;
  for (int i = 0; i < 8; ++i) colours.push_back(s.make_bot("Bot " + std::to_string(i)).color);
  EXPECT_EQ(colours, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // What deleting a bot does: the row stays, archived, and still counts.
  exec(s.store, "UPDATE bots SET archived = 1 WHERE name IN ('Bot 2', 'Bot 5')");
  // Eight rows exist, two of them archived. Counting them all gives 8, which goes round to 0;
  // counting only the live ones would give 6. The tenth bot then finds nine rows and gets 1.
  EXPECT_EQ(s.make_bot("Ninth").color, 0);
  EXPECT_EQ(s.make_bot("Tenth").color, 1);
}

TEST(StoreBots, CreateTrimsAndTakesTheDefaults) {
  StoreWithClock s;
  // The quarter second shows that fractions of a second survive, both in the returned bot and in
  // the thread's created_at text below.
  s.clock.set(at("2025-03-10T07:00:00.250+00:00"));
  // The text around the words mixes ASCII white space with U+00A0 and U+2003, so trimming that
  // knew only ASCII would leave the instructions unequal to "Be brief.".
  auto made = s.store.create_bot({.name = "  Ada \n", .role = "\t Bookkeeper ", .instructions = "\u00a0Be brief.\u2003",
                                  .agent = std::nullopt, .model = std::nullopt});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // Each field is spelled out, so a changed default fails here. The id alone is copied from the
  // result, since it cannot be known beforehand; its shape is checked separately below.
  const Bot want{
      .id = made->id,
      .name = "Ada",
      .role = "Bookkeeper",
      .instructions = "Be brief.",
      .agent = AgentKind::Tavik,
      .model = std::nullopt,
      .color = 0,
      .status = BotStatus::Idle,
      .last_line = std::nullopt,
      .pending = 0,
      .last_activity_at = std::nullopt,
      .created_at = at("2025-03-10T07:00:00.250+00:00"),
      .policy = {},
      .run_token_budget = 1000000,
      .daily_budget_usd = std::nullopt,
      .spent_today_usd = 0,
      .browser_domains = {},
      .delegates = false,
      .rehearsal = false,
      .mail_alias = std::nullopt,
      .confidential = {},
      .redact_ids = true,
      .run_started_at = std::nullopt,
  };
  EXPECT_EQ(*made, want);
  // 32 hex digits and 4 hyphens make 36 characters. The version digit opens the third group: 8
  // digits, a hyphen, 4 digits and a hyphen come before it, which puts it at index 14.
  EXPECT_EQ(made->id.size(), 36u);
  EXPECT_EQ(made->id[14], '7') << "a version-7 UUID: " << made->id;
  // The bot that create_bot returns has to equal the one read back from the file, so a caller need
  // not read again after creating.
  auto read = s.store.bot(made->id);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, *made);
  // Creating a bot also makes its one thread, which carries the bot's own id as both id and bot_id
  // and the same creation time. The two comparisons in the query come back as 1 when true.
  EXPECT_EQ(rows(s.store, "SELECT id = bot_id, id = '" + made->id + "', created_at FROM threads"),
            "1|1|2025-03-10T07:00:00.250+00:00\n");
  // These are the raw column values of a new bot. agent_session and archived have no field in Bot,
  // so only SQL shows them; an empty policy is an object, while the two empty lists are arrays.
  EXPECT_EQ(rows(s.store, "SELECT agent_session, archived, policy, browser_domains, confidential FROM bots"),
            "NULL|0|{}|[]|[]\n");
}

// Covers the two optional choices at creation: an agent left out becomes Tavik, and a model that
// holds nothing but white space counts as no model.
TEST(StoreBots, CreateChoosesAgentAndModel) {
  struct Case {
    const char* name;
    std::optional<AgentKind> agent;
    std::optional<std::string> model;
    AgentKind want_agent;
    std::optional<std::string> want_model;
  };
  // The blank test on a model does not change what is kept: "   " becomes no model, but " m1 "
  // stays " m1 " with both spaces. This differs from name, role and instructions, which are stored
  // trimmed.
  const Case cases[] = {
      {"nothing given", std::nullopt, std::nullopt, AgentKind::Tavik, std::nullopt},
      {"agent given", AgentKind::Grok, std::nullopt, AgentKind::Grok, std::nullopt},
      {"model of spaces", AgentKind::Claude, "   ", AgentKind::Claude, std::nullopt},
      {"model of Unicode spaces", std::nullopt, "\u00a0\u2003", AgentKind::Tavik, std::nullopt},
      {"empty model", std::nullopt, "", AgentKind::Tavik, std::nullopt},
      {"model kept with its spaces", std::nullopt, " m1 ", AgentKind::Tavik, " m1 "},
  };
  StoreWithClock s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's label doubles as the bot's name, which is enough to satisfy the rule that a name
    // may not be blank.
    auto made = s.store.create_bot({.name = c.name, .agent = c.agent, .model = c.model});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(made->agent, c.want_agent);
    EXPECT_EQ(made->model, c.want_model);
    auto read = s.store.bot(made->id);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, *made);
  }
}

// Blankness is judged after Unicode trimming, so U+00A0 and U+3000 make a blank name just as
// spaces and tabs do.
TEST(StoreBots, CreateRefusesABlankNameAndWritesNothing) {
  StoreWithClock s;
  for (const char* name : {"", "   ", "\t\n", "\u00a0\u3000"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(s.store.create_bot({.name = name})), "a bot needs a name");
  }
  // Both tables are counted after all four refusals, so a bot or a thread left behind by any one
  // of them would show.
  EXPECT_EQ(rows(s.store, "SELECT (SELECT COUNT(*) FROM bots), (SELECT COUNT(*) FROM threads)"), "0|0\n");
}

// A thread that cannot be made takes the bot with it: no bot without its thread.
TEST(StoreBots, CreateIsAllOrNothing) {
  REQUIRE_PROGRAM(sqlite3_program);
  StoreWithClock s;
  s.make_bot("Before");
  // The trigger lets the bot's own insert through and fails the thread's. RAISE(ABORT) undoes only
  // the statement that hit it and leaves the surrounding transaction open, so the bot's row
  // disappears only if the store rolls the whole transaction back.
  sqlite_cli_ok(s.file,
                "CREATE TRIGGER threads_refused BEFORE INSERT ON threads "
                "BEGIN SELECT RAISE(ABORT, 'no more threads'); END;");
  EXPECT_EQ(error_of(s.store.create_bot({.name = "After"})), "no more threads");
  // Another process reads the file here, so it sees committed rows only: the bot "Before" and its
  // single thread, with no trace of "After".
  EXPECT_EQ(sqlite_cli_ok(s.file, "SELECT name FROM bots; SELECT COUNT(*) FROM threads;", true), "Before\n1\n");
  // The handle is still usable: no transaction was left open.
  exec(s.store, "DROP TRIGGER threads_refused");
  // The name that was refused a moment ago now works, which also shows that the failed attempt
  // left no row or lock in the way.
  EXPECT_TRUE(s.store.create_bot({.name = "After"}).ok());
}

// A bot with every field away from its default, so a patch that changes one field shows that
// the others stay.
BotPatch full_patch() {
  // The nullable fields are wrapped in an optional of their own, because a patch has to tell
  // "leave alone" (field absent) from "clear" (field present but empty). A field added to BotPatch
  // needs a value here that differs from its default, or the merge test cannot notice that the
  // field was lost.
  return BotPatch{
      .name = "Full",
      .role = "Role",
      .instructions = "Instructions",
      .model = std::optional<std::string>("m"),
      .policy = Policy{{Rule{ActionClass::Send, "firma.no", Decision::Allow}}},
      .run_token_budget = std::optional<std::uint64_t>(5000),
      .daily_budget_usd = std::optional<double>(2.5),
      .browser_domains = std::vector<std::string>{"a.no"},
      .agent = AgentKind::Claude,
      .delegates = true,
      .rehearsal = true,
      .mail_alias = std::optional<std::string>("post@firma.no"),
      .confidential = std::vector<std::string>{"lønn"},
      .redact_ids = false,
  };
}

// Each case starts from a new bot with full_patch applied, then applies its own patch. The wanted
// bot is a copy of the full one with a single change, so a field that was reset or overwritten by
// accident makes the comparison fail.
TEST(StoreBots, UpdateMergesEachFieldOfThePatch) {
  struct Case {
    const char* name;
    BotPatch patch;
    std::function<void(Bot&)> change;  // applied to the bot before the patch gives what is wanted
  };
  // SQLite integers are signed 64-bit, so this is the largest token budget a column can hold,
  // although the field itself is unsigned.
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"empty patch", {}, [](Bot&) {}},
      {"name trimmed", {.name = "  New name "}, [](Bot& b) { b.name = "New name"; }},
      {"role trimmed", {.role = " r "}, [](Bot& b) { b.role = "r"; }},
      {"role cleared", {.role = "  "}, [](Bot& b) { b.role = ""; }},
      {"instructions trimmed", {.instructions = "\n do it \n"}, [](Bot& b) { b.instructions = "do it"; }},
      {"model cleared", {.model = std::optional<std::string>()}, [](Bot& b) { b.model.reset(); }},
      {"model kept with spaces", {.model = std::optional<std::string>(" m2 ")}, [](Bot& b) { b.model = " m2 "; }},
      {"model of spaces clears", {.model = std::optional<std::string>("  ")}, [](Bot& b) { b.model.reset(); }},
      {"policy replaced",
       {.policy = Policy{{Rule{ActionClass::Draft, std::nullopt, Decision::AllowLogged}}}},
       [](Bot& b) { b.policy = Policy{{Rule{ActionClass::Draft, std::nullopt, Decision::AllowLogged}}}; }},
      {"policy emptied", {.policy = Policy{}}, [](Bot& b) { b.policy = {}; }},
      {"budget cleared", {.run_token_budget = std::optional<std::uint64_t>()}, [](Bot& b) { b.run_token_budget.reset(); }},
      {"budget set", {.run_token_budget = std::optional<std::uint64_t>(42)}, [](Bot& b) { b.run_token_budget = 42; }},
      {"largest budget", {.run_token_budget = std::optional<std::uint64_t>(largest)},
       [largest](Bot& b) { b.run_token_budget = largest; }},
      {"daily budget cleared", {.daily_budget_usd = std::optional<double>()}, [](Bot& b) { b.daily_budget_usd.reset(); }},
      {"daily budget set", {.daily_budget_usd = std::optional<double>(0.125)}, [](Bot& b) { b.daily_budget_usd = 0.125; }},
      {"sites cleaned", {.browser_domains = std::vector<std::string>{"https://B.no/x", "*.c.no.", "word"}},
       [](Bot& b) { b.browser_domains = {"b.no", "c.no"}; }},
      {"sites emptied", {.browser_domains = std::vector<std::string>{}}, [](Bot& b) { b.browser_domains = {}; }},
      {"agent", {.agent = AgentKind::Grok}, [](Bot& b) { b.agent = AgentKind::Grok; }},
      {"delegates", {.delegates = false}, [](Bot& b) { b.delegates = false; }},
      {"rehearsal", {.rehearsal = false}, [](Bot& b) { b.rehearsal = false; }},
      {"redact ids", {.redact_ids = true}, [](Bot& b) { b.redact_ids = true; }},
      {"alias cleared", {.mail_alias = std::optional<std::string>()}, [](Bot& b) { b.mail_alias.reset(); }},
      {"alias trimmed and lower-cased", {.mail_alias = std::optional<std::string>("  ÅSE@Firma.NO ")},
       [](Bot& b) { b.mail_alias = "åse@firma.no"; }},
      // Lowered, "ẞ" would become "ß": straße.de, another domain than the strasse.de written here.
      {"alias that lowering would move to another domain, kept as written",
       {.mail_alias = std::optional<std::string>("Post@STRAẞE.DE")}, [](Bot& b) { b.mail_alias = "Post@STRAẞE.DE"; }},
      {"alias of spaces clears", {.mail_alias = std::optional<std::string>(" \t ")}, [](Bot& b) { b.mail_alias.reset(); }},
      {"confidential trimmed, blanks dropped, order and repeats kept",
       {.confidential = std::vector<std::string>{" b ", "", "a", "  ", "b"}},
       [](Bot& b) { b.confidential = {"b", "a", "b"}; }},
      {"confidential emptied", {.confidential = std::vector<std::string>{}}, [](Bot& b) { b.confidential = {}; }},
  };
  StoreWithClock s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bot for each case keeps the cases independent, so they can be reordered or removed
    // freely although they share one store.
    const Bot made = s.make_bot("Start");
    auto full = s.store.update_bot(made.id, full_patch());
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    // The starting point is what the store returned for the full patch, so the comparison is about
    // the second patch alone.
    Bot want = *full;
    c.change(want);
    auto updated = s.store.update_bot(made.id, c.patch);
    ASSERT_TRUE(updated.ok()) << updated.error().to_string();
    EXPECT_EQ(*updated, want);
    // The returned bot and the stored one are checked separately, since an update could report the
    // right values and still write others.
    EXPECT_EQ(*s.store.bot(made.id), want);
  }
}

// What update_bot gives is what a read of the bot right after gives, field by field and in the
// record's JSON (which tells -0 from 0), for patches of every field, odd values among them, on a
// bot whose figures, status, last line and times are all set.
TEST(StoreBots, UpdateGivesWhatAFreshReadGives) {
  // Oslo is one hour ahead of UTC on this date, so the local day of 10 March begins at 23:00 UTC
  // on 9 March. Being declared before the store, the zone is restored only after the store has
  // been closed.
  LocalZone zone("Europe/Oslo");
  StoreWithClock s;
  s.clock.set(at("2025-03-10T07:00:00+00:00"));
  const Bot made = s.make_bot("Busy", AgentKind::Tavik);
  const std::string id = made.id;
  exec(s.store, "UPDATE bots SET status = 'running', last_line = 'Working.', last_activity_at = "
                "'2025-03-10T06:59:00+00:00', agent_session = 'resume-1' WHERE id = '" + id + "'");
  // The start times sit on both sides of local midnight. r1 at 23:30 UTC is 00:30 on 10 March in
  // Oslo and counts as today; r3 at 22:30 UTC is 23:30 the evening before and does not. r2 is
  // still running, has no cost yet and supplies run_started_at.
  exec(s.store, "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at) VALUES "
                "('r1', '" + id + "', 'manual', 'completed', 'tavik', 0.25, '2025-03-09T23:30:00+00:00'), "
                "('r2', '" + id + "', 'manual', 'running', 'tavik', NULL, '2025-03-10T06:30:00.5+00:00'), "
                "('r3', '" + id + "', 'manual', 'completed', 'tavik', 1.5, '2025-03-09T22:30:00+00:00')");
  // One pending action, so that the bot's pending count is not zero when the two reads are
  // compared.
  exec(s.store, "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) "
                "VALUES ('a1', '" + id + "', 'mail_send', 'send', '{}', '{\"title\":\"t\"}', 'a1', 'pending', "
                "'2025-03-10T06:00:00+00:00')");
  // Written past the store's own writes, which keep the summary tables.
  orbrand_store::detail::StoreAccess::add_up_summaries(s.store);
  // Values the store would not write itself: sites that need cleaning and a policy with an unknown
  // key. The first case, an empty patch, has to return them as they read after the rewrite, not as
  // they were stored.
  exec(s.store, "UPDATE bots SET browser_domains = '[\"Docs.X.no/a\",\"a.no\",\"intranet\"]', "
                "policy = '{\"note\":1,\"rules\":[]}' WHERE id = '" + id + "'");

  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    BotPatch patch;
  };
  // The cases run in order on one bot and each builds on the row the last one left. "agent the
  // same" is only the same because the case before it chose Grok, so moving cases changes what
  // they test.
  const Case cases[] = {
      {"empty patch: the stored sites cleaned, the lenient policy rewritten", {}},
      {"every field", full_patch()},
      {"texts trimmed", {.name = " \u00a0Ny\t", .role = " r ", .instructions = "\n gjør det \n"}},
      {"role and instructions cleared", {.role = "  ", .instructions = ""}},
      // A role is no name: its control characters stay; a name may not hold them.
      {"odd bytes kept", {.name = std::string("a\xff" "b"), .role = "\x01 tab\t inside"}},
      {"model with spaces", {.model = std::optional<std::string>(" m2 ")}},
      {"model of spaces", {.model = std::optional<std::string>("  ")}},
      {"model cleared", {.model = std::optional<std::string>()}},
      {"policy of two rules",
       {.policy = Policy{{Rule{ActionClass::Send, "firma.no", Decision::Allow},
                          Rule{ActionClass::Destructive, std::string(""), Decision::Propose}}}}},
      {"policy with odd bytes in a domain", {.policy = Policy{{Rule{ActionClass::Send, "x\xff.no", Decision::Allow}}}}},
      {"policy emptied", {.policy = Policy{}}},
      {"largest token budget", {.run_token_budget = std::optional<std::uint64_t>(largest)}},
      {"token budget cleared", {.run_token_budget = std::optional<std::uint64_t>()}},
      {"daily budget of a fraction", {.daily_budget_usd = std::optional<double>(0.1)}},
      {"daily budget of whole dollars", {.daily_budget_usd = std::optional<double>(1e15)}},
      {"daily budget of a tiny amount", {.daily_budget_usd = std::optional<double>(5e-324)}},
      {"daily budget of -0", {.daily_budget_usd = std::optional<double>(-0.0)}},
      {"daily budget cleared", {.daily_budget_usd = std::optional<double>()}},
      {"sites needing cleaning",
       {.browser_domains = std::vector<std::string>{"https://B.no/x", "*.c.no.", "word", "b.no", " Ø.no "}}},
      {"sites emptied", {.browser_domains = std::vector<std::string>{}}},
      {"agent changed, which clears the resume id", {.agent = AgentKind::Grok}},
      {"agent the same", {.agent = AgentKind::Grok}},
      {"flags", {.delegates = false, .rehearsal = false, .redact_ids = true}},
      {"alias lower-cased", {.mail_alias = std::optional<std::string>("  ÅSE@Firma.NO ")}},
      {"alias of spaces", {.mail_alias = std::optional<std::string>(" \t ")}},
      {"alias cleared", {.mail_alias = std::optional<std::string>()}},
      {"confidential with blanks, quotes and odd bytes",
       {.confidential = std::vector<std::string>{" b ", "", "\"sitat\"", "  ", "b", "x\xfey", "ctl\x02"}}},
      {"confidential emptied", {.confidential = std::vector<std::string>{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = s.store.update_bot(id, c.patch);
    ASSERT_TRUE(updated.ok()) << updated.error().to_string();
    // The fresh read follows each update at once, before the next case changes the row, so any
    // value that update_bot computes differently from what it stored shows up under that case's
    // name.
    auto fresh = s.store.bot(id);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    EXPECT_EQ(*updated, *fresh);
    EXPECT_EQ(base::json::write(*updated), base::json::write(*fresh));
  }
  // The figures and the fields no patch touches were there to compare.
  const Bot last = *s.store.bot(id);
  EXPECT_EQ(last.pending, 1u);
  // Only r1's 0.25 falls on the local day. Reckoned by UTC days the sum would be 0, as both
  // finished runs started on 9 March there, and with r3 wrongly included it would be 1.75.
  EXPECT_EQ(last.spent_today_usd, 0.25);
  EXPECT_EQ(last.run_started_at, at("2025-03-10T06:30:00.5+00:00"));
  EXPECT_EQ(last.status, BotStatus::Running);
  EXPECT_EQ(last.last_line, "Working.");
  // The bot began as Tavik with "resume-1" set; the "every field" case moved it to Claude, and a
  // change of agent drops the resume id.
  EXPECT_EQ(*s.store.agent_session(id), std::nullopt);
}

// The bot as read just before, given back with its row gone since: the update finds no bot.
TEST(StoreBots, UpdateOfABotReadBeforeItsRowWentFindsNoBot) {
  StoreWithClock s;
  const Bot made = s.make_bot("Gone");
  exec(s.store, "DELETE FROM bots WHERE id = '" + made.id + "'");
  // The bot itself is passed here, not its id. The copy in hand still looks complete, so the error
  // has to come from the row being absent, and it reads the same as for an unknown id.
  EXPECT_EQ(error_of(s.store.update_bot(made, {.role = "x"})), "no bot " + made.id);
}

// A refused patch is refused whole. Some cases pair the bad field with a good one, such as a new
// role, so that a partial write would be seen.
TEST(StoreBots, UpdateRefusesAndLeavesTheRowAsItWas) {
  struct Case {
    const char* name;
    BotPatch patch;
    const char* want;
  };
  // 9223372036854775808 fits the unsigned field but not SQLite's signed integer. Stored without a
  // check it would wrap to a negative number, which the reading side refuses as out of range.
  constexpr std::uint64_t too_large = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // The messages for refused names make the offending character visible: a line feed is shown as ␊
  // and U+202E as <U+202E>, so the error text itself neither breaks over lines nor turns around.
  const Case cases[] = {
      {"blank name", {.name = "  ", .role = "other"}, "a bot needs a name"},
      {"empty name", {.name = "", .mail_alias = std::optional<std::string>("x@y.no")}, "a bot needs a name"},
      {"budget one above the largest", {.role = "other", .run_token_budget = std::optional<std::uint64_t>(too_large)},
       "a token budget can be at most 9223372036854775807 tokens"},
      {"largest unsigned budget", {.run_token_budget = std::optional<std::uint64_t>(UINT64_MAX)},
       "a token budget can be at most 9223372036854775807 tokens"},
      {"a name with a line feed", {.name = "Kept\nSecond", .role = "other"},
       "«Kept␊Second» cannot be a name: names hold no line breaks, tabs or other control characters, nor "
       "characters that turn text around"},
      {"a name turned around", {.name = "Kept\u202Egnp.exe"},
       "«Kept<U+202E>gnp.exe» cannot be a name: names hold no line breaks, tabs or other control characters, nor "
       "characters that turn text around"},
  };
  StoreWithClock s;
  const Bot made = s.make_bot("Kept");
  ASSERT_TRUE(s.store.update_bot(made.id, full_patch()).ok());
  // The whole row is kept as text, including the columns that Bot does not carry, so a change to
  // any column is noticed after each refusal.
  const std::string before = rows(s.store, "SELECT * FROM bots");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(s.store.update_bot(made.id, c.patch)), c.want);
    EXPECT_EQ(rows(s.store, "SELECT * FROM bots"), before);
  }
  EXPECT_EQ(error_of(s.store.update_bot("no-such-id", {.name = "x"})), "no bot no-such-id");
  EXPECT_EQ(error_of(s.store.bot("no-such-id")), "no bot no-such-id");
}

// Rows written before these rules, or by another program: an empty patch brings the site list
// in line and leaves everything else, the agent's resume id included.
TEST(StoreBots, EmptyPatchRewritesTheSameValuesAndCleansTheStoredSites) {
  StoreWithClock s;
  const Bot made = s.make_bot("Old");
  // Written by plain SQL to get past the store's cleaning. The confidential list holds a padded
  // entry and an empty one, which a patch of that field would have trimmed and dropped.
  exec(s.store,
       "UPDATE bots SET browser_domains = '[\"Docs.X.no/a\",\"a.no\",\"a.no\",\"intranet\"]', "
       "confidential = '[\" spaced \",\"\"]', agent_session = 'resume-1', status = 'waiting', "
       "last_line = 'Done.', last_activity_at = '2025-03-10T06:00:00+00:00' WHERE id = '" + made.id + "'");
  // The columns an empty patch must not touch. archived and agent_session are among them because
  // comparing two Bot values would not reveal a change to either.
  const std::string untouched = "SELECT status, color, last_line, last_activity_at, created_at, archived, agent_session "
                                "FROM bots";
  const std::string before = rows(s.store, untouched);
  // Read before the update, when the sites still come back as stored. Only the site list is then
  // replaced: "Docs.X.no/a" becomes docs.x.no, the repeated a.no is merged, "intranet" is dropped,
  // and the rest is sorted.
  Bot want = *s.store.bot(made.id);
  want.browser_domains = {"a.no", "docs.x.no"};
  auto updated = s.store.update_bot(made.id, {});
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  EXPECT_EQ(*updated, want);
  // Cleaning on an empty patch is for the sites only; the confidential entries keep their spaces
  // and the blank one stays.
  EXPECT_EQ(updated->confidential, (std::vector<std::string>{" spaced ", ""}));
  EXPECT_EQ(rows(s.store, untouched), before);
  EXPECT_EQ(*s.store.agent_session(made.id), "resume-1");
}

// A resume id is kept for as long as the agent stays the same. The two updates that must keep it
// come before the switch, because the switch leaves nothing to check.
TEST(StoreBots, SwitchingTheAgentClearsTheResumeId) {
  StoreWithClock s;
  const Bot made = s.make_bot("Switch", AgentKind::Claude);
  ASSERT_TRUE(s.store.set_agent_session(made.id, "resume-1").ok());
  // Naming the agent the bot already has is not a switch: what counts is whether the value
  // changes, not whether the patch mentions it.
  ASSERT_TRUE(s.store.update_bot(made.id, {.agent = AgentKind::Claude}).ok());
  EXPECT_EQ(*s.store.agent_session(made.id), "resume-1") << "the same agent again keeps it";
  ASSERT_TRUE(s.store.update_bot(made.id, {.name = "Renamed"}).ok());
  EXPECT_EQ(*s.store.agent_session(made.id), "resume-1") << "no agent in the patch keeps it";
  auto switched = s.store.update_bot(made.id, {.agent = AgentKind::Grok});
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  EXPECT_EQ(switched->agent, AgentKind::Grok);
  EXPECT_EQ(*s.store.agent_session(made.id), std::nullopt);
}

// Python's str.lower() is the full Unicode lower-casing the alias follows.
TEST(StoreBots, MailAliasIsLowerCasedAsPythonDoes) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The capital sharp s stands before the "@" here and is lowered like any other letter. The merge
  // test covers the other case, where it stands in the domain and the alias is kept as written.
  const std::vector<std::string> aliases = {
      "ÅSE@Firma.NO",          // Latin-1 capitals
      "ΟΔΥΣΣΕΥΣ@ITHAKA.GR",    // final sigma before "@", medial ones inside
      "ΣΟΦΙΑ@X.GR",            // a sigma at the start stays medial
      "İLKNUR@X.TR",           // capital I with dot: two code points in lower case
      "ẞTRASSE@X.DE",          // capital sharp s
      "ǅORĐE@X.RS",            // a title-case letter
      "ДМИТРИЙ@X.RU",
  };
  StoreWithClock s;
  const Bot made = s.make_bot("Alias");
  std::string stored = "[";
  for (const auto& alias : aliases) {
    // The added spaces make every alias go through trimming as well; Python gets the list without
    // them, so both sides should end up with the same text.
    auto updated = s.store.update_bot(made.id, {.mail_alias = std::optional<std::string>(" " + alias + " ")});
    ASSERT_TRUE(updated.ok()) << updated.error().to_string();
    ASSERT_TRUE(updated->mail_alias.has_value());
    // The store's answers are gathered as one compact JSON array. The text starts as "[", so a
    // length above 1 means an entry is already there and a comma is due.
    stored += (stored.size() > 1 ? "," : "") + base::json::write(*updated->mail_alias);
  }
  stored += "]";
  std::string input = "[";
  for (const auto& alias : aliases) input += (input.size() > 1 ? "," : "") + base::json::write(alias);
  input += "]";
  // ensure_ascii=False and the tight separators make Python write the same bytes as the array
  // built above: raw UTF-8 and no spaces. Without them the comparison would fail on format, not on
  // lower-casing.
  auto python = testing_support::python(
      "import json, sys\n"
      "print(json.dumps([a.lower() for a in json.load(sys.stdin)], ensure_ascii=False, separators=(',', ':')))",
      {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  // print ends its output with a line feed, so one is added to the store's side.
  EXPECT_EQ(stored + "\n", python.out);
}

TEST(StoreBots, CleanDomains) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one host written six ways, a word, localhost and a blank",
       {"https://Docs.Example.COM/path/x", "*.docs.example.com", "docs.example.com.", "intranet", "localhost", "  "},
       {"docs.example.com", "localhost"}},
      {"schemes repeated", {"https://https://x.no/a"}, {"x.no"}},
      {"http after https", {"https://http://x.no"}, {"x.no"}},
      {"wildcards and dots repeated", {"*.*.x.no."}, {"x.no"}},
      {"trailing dots", {"x.no..."}, {"x.no"}},
      {"a port stays", {"http://Intra.Firma.no:8443/app", "x.no:80"}, {"intra.firma.no:8443", "x.no:80"}},
      {"localhost with a port is a single word", {"localhost:8080"}, {}},
      {"byte order, capitals before lower case only after lowering", {"b.no", "B.no", "a.no", "ø.no", "z.no"},
       {"a.no", "b.no", "z.no", "ø.no"}},
      {"non-ASCII capitals stay", {"ÆRE.no"}, {"Ære.no"}},
      {"a scheme in capitals is not one", {"HTTPS://x.no"}, {}},
      {"localhost in capitals", {"LOCALHOST", "localhost."}, {"localhost"}},
      {"query kept before a slash", {"x.no?a=1/b"}, {"x.no?a=1"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrand_store::clean_domains(c.entries), c.want);
  }
}

// A bot that has had no activity is placed by its creation time, so new bots mix with active ones
// in one order.
TEST(StoreBots, ListLeavesOutArchivedBotsAndPutsTheLatestActivityFirst) {
  StoreWithClock s;
  s.clock.set(at("2025-03-10T07:00:00+00:00"));
  const Bot early = s.make_bot("Early");
  s.clock.set(at("2025-03-10T08:00:00+00:00"));
  const Bot middle = s.make_bot("Middle");
  s.clock.set(at("2025-03-10T09:00:00+00:00"));
  const Bot late = s.make_bot("Late");
  // The newest bot is the one that gets archived. If archived bots were not left out, it would
  // head the list, so the mistake could not hide at the end.
  s.clock.set(at("2025-03-10T10:00:00+00:00"));
  const Bot gone = s.make_bot("Gone");
  // Early was created first, at 07:00, but its activity at 09:30 puts it ahead of Late, created at
  // 09:00, and Middle, created at 08:00.
  exec(s.store, "UPDATE bots SET last_activity_at = '2025-03-10T09:30:00+00:00' WHERE id = '" + early.id + "'");
  exec(s.store, "UPDATE bots SET archived = 1 WHERE id = '" + gone.id + "'");
  auto list = s.store.bots();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  std::vector<std::string> names;
  for (const auto& bot : *list) names.push_back(bot.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Early", "Late", "Middle"}));
  EXPECT_EQ((*list)[0].last_activity_at, at("2025-03-10T09:30:00+00:00"));
  auto archived = s.store.bot(gone.id);
  ASSERT_TRUE(archived.ok()) << "an archived bot is still read by id";
  EXPECT_EQ(archived->name, "Gone");
}

// Lists are read on a handle of their own: it sees every write the store's handle committed after
// it was opened, reckons today's cost by the store's clock, and a store without a file has none.
TEST(StoreBots, AReaderOfItsOwnListsWhatTheStoreLists) {
  StoreWithClock s;
  const Bot first = s.make_bot("First");
  // The reader is opened between the two bots on purpose: everything after this line is written by
  // the other handle and has to be seen without reopening.
  orbrand_store::Store reader = MUST(s.store.reader());
  s.clock.set(at("2025-03-10T09:00:00+00:00"));
  const Bot second = s.make_bot("Second");
  exec(s.store, "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at, ended_at) VALUES "
                "('run-1', '" + second.id + "', 'manual', 'completed', 'tavik', 2.5, '2025-03-10T08:00:00+00:00', "
                "'2025-03-10T08:30:00+00:00')");
  // The run was inserted by plain SQL, past the store's writes that keep the summary tables, so
  // the summaries are added up again before the day's cost is read.
  orbrand_store::detail::StoreAccess::add_up_summaries(s.store);
  exec(s.store, "UPDATE bots SET archived = 1 WHERE id = '" + first.id + "'");
  const auto listed = MUST(reader.bots());
  EXPECT_EQ(listed, MUST(s.store.bots()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Second");
  EXPECT_EQ(listed[0].spent_today_usd, 2.5);
  // Only the clock moves; no row changes. At 49 hours after the run's start, the new time is on
  // another day in whatever zone the machine uses, so today's cost must fall to 0.
  s.clock.set(at("2025-03-12T09:00:00+00:00"));
  EXPECT_EQ(MUST(reader.bots())[0].spent_today_usd, 0.0) << "the day the store's clock says";

  // A ":memory:" database belongs to the connection that opened it. A second handle would get an
  // empty database of its own, so asking for a reader has to fail.
  orbrand_store::Store in_memory = MUST(orbrand_store::Store::open(":memory:"));
  EXPECT_FALSE(in_memory.reader().ok());
}

// Rows another program wrote: an unreadable value fails the read of that bot and the whole list,
// naming its position; nothing is guessed.
TEST(StoreBots, UnreadableRowsFailTheirReadNamingThePosition) {
  REQUIRE_PROGRAM(sqlite3_program);
  struct Case {
    const char* name;
    const char* set;
    const char* want;
  };
  // The wanted text is compared as a prefix; most cases stop after the column index and leave the
  // parser's own wording open. The index is the position in the store's own query, so adding or
  // moving a column there changes these numbers. A budget of -1 gets another message: it is a
  // proper integer, but does not fit the unsigned field.
  const Case cases[] = {
      {"unknown agent", "agent = 'codex'",
       "Conversion error from type Text at index: 4, unknown variant `codex`, expected one of `tavik`, `claude`, "
       "`grok`"},
      {"agent in capitals", "agent = 'Tavik'", "Conversion error from type Text at index: 4, unknown variant `Tavik`"},
      {"unknown status", "status = 'sleeping'", "Conversion error from type Text at index: 7, unknown variant"},
      {"bad activity time", "last_activity_at = 'yesterday'", "Conversion error from type Text at index: 9, "},
      {"bad creation time", "created_at = '2025-03-10 07:00'", "Conversion error from type Text at index: 10, "},
      {"two rules keys", "policy = '{\"rules\":[],\"rules\":[]}'", "Conversion error from type Text at index: 12, "},
      {"policy not JSON", "policy = 'allow all'", "Conversion error from type Text at index: 12, "},
      {"policy with a word after it", "policy = '{} x'", "Conversion error from type Text at index: 12, "},
      {"unknown rule class", "policy = '{\"rules\":[{\"class\":\"mail\",\"decision\":\"allow\"}]}'",
       "Conversion error from type Text at index: 12, "},
      {"negative token budget", "run_token_budget = -1", "Integral value out of range at index 13: -1"},
      {"sites not a list", "browser_domains = '{\"a\":1}'", "Conversion error from type Text at index: 16, "},
      {"confidential with a number", "confidential = '[\"a\",1]'", "Conversion error from type Text at index: 20, "},
  };
  StoreWithClock s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the table leaves the new bot as the only row. The UPDATE below can then do without
    // a WHERE, and the list can only fail because of this one bot.
    exec(s.store, "DELETE FROM bots");
    const Bot made = s.make_bot("Broken");
    sqlite_cli_ok(s.file, std::string("UPDATE bots SET ") + c.set + ";");
    const std::string bot_error = error_of(s.store.bot(made.id));
    const std::string list_error = error_of(s.store.bots());
    EXPECT_TRUE(bot_error.starts_with(c.want)) << bot_error;
    // One bad row fails the whole list with exactly the message of the single read, so the broken
    // bot is neither skipped nor returned half filled.
    EXPECT_EQ(list_error, bot_error);
  }
}

// Reading a policy tolerates what it does not know but not what it cannot understand: unknown keys
// are passed over, while broken JSON, a repeated rules key or an unknown class is refused, as the
// test of unreadable rows shows.
TEST(StoreBots, PolicyReadsLeniently) {
  REQUIRE_PROGRAM(sqlite3_program);
  struct Case {
    const char* name;
    const char* stored;
    Policy want;
  };
  // A missing rules key means no rules. Within a rule the order of keys does not matter, and a
  // recipient_domain left out reads as none.
  const Case cases[] = {
      {"the column default", "{}", {}},
      {"other keys only", "{\"version\":2}", {}},
      {"rules beside other keys",
       "{\"note\":\"x\",\"rules\":[{\"decision\":\"propose\",\"class\":\"finance\"}],\"more\":[1]}",
       Policy{{Rule{ActionClass::Finance, std::nullopt, Decision::Propose}}}},
      {"white space around", " \n{\"rules\":[]}\t", {}},
  };
  StoreWithClock s;
  const Bot made = s.make_bot("Lenient");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite_cli_ok(s.file, "UPDATE bots SET policy = '" + std::string(c.stored) + "';");
    auto read = s.store.bot(made.id);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->policy, c.want);
  }
}

// Fixes the exact stored text, since other programs read these columns: no spaces, keys in a set
// order, and letters such as ø as plain UTF-8, not escaped.
TEST(StoreBots, PolicyAndListsAreStoredAsCompactJson) {
  REQUIRE_PROGRAM(sqlite3_program);
  StoreWithClock s;
  const Bot made = s.make_bot("Json");
  // The second rule has no domain and its key is left out, not written as null. The sites are
  // given as b.no, a.no and stored sorted, while the confidential entries keep their order.
  ASSERT_TRUE(s.store
                  .update_bot(made.id,
                              {.policy = Policy{{Rule{ActionClass::Send, "firma.no", Decision::Allow},
                                                 Rule{ActionClass::Destructive, std::nullopt, Decision::Propose}}},
                               .browser_domains = std::vector<std::string>{"b.no", "a.no"},
                               .confidential = std::vector<std::string>{"lønn", "\"sitat\""}})
                  .ok());
  EXPECT_EQ(sqlite_cli_ok(s.file, "SELECT policy FROM bots; SELECT browser_domains FROM bots; "
                                  "SELECT confidential FROM bots;",
                          true),
            "{\"rules\":[{\"class\":\"send\",\"recipient_domain\":\"firma.no\",\"decision\":\"allow\"},"
            "{\"class\":\"destructive\",\"decision\":\"propose\"}]}\n"
            "[\"a.no\",\"b.no\"]\n"
            "[\"lønn\",\"\\\"sitat\\\"\"]\n");
}

TEST(StoreBots, StatusResumeIdAndSettings) {
  StoreWithClock s;
  const Bot made = s.make_bot("Small");
  const std::string id = made.id;
  // One step of a sequence: a call that has to succeed, then a query with the rows it should have
  // left.
  struct Case {
    const char* name;
    std::function<base::Result<void>()> act;
    const char* query;
    const char* want;
  };
  // The cases run in order on one bot, and the wanted text carries over from earlier ones. Setting
  // the status or resume id of "nobody" succeeds and changes no row, so the query still shows
  // "interrupted" or "r-1"; update_bot, by contrast, reports an unknown id as an error. The
  // lambdas hold id and the store by reference, so both must outlive this table.
  const Case cases[] = {
      {"status set", [&] { return s.store.set_status(id, BotStatus::Interrupted); }, "SELECT status FROM bots",
       "interrupted\n"},
      {"status of no bot", [&] { return s.store.set_status("nobody", BotStatus::Failed); }, "SELECT status FROM bots",
       "interrupted\n"},
      {"resume id set", [&] { return s.store.set_agent_session(id, "r-1"); }, "SELECT agent_session FROM bots",
       "r-1\n"},
      {"resume id of no bot", [&] { return s.store.set_agent_session("nobody", "r-2"); },
       "SELECT agent_session FROM bots", "r-1\n"},
      {"resume id cleared", [&] { return s.store.set_agent_session(id, std::nullopt); },
       "SELECT agent_session FROM bots", "NULL\n"},
      {"setting added", [&] { return s.store.set_setting("language", "nb"); }, "SELECT * FROM settings",
       "language|nb\n"},
      {"setting replaced", [&] { return s.store.set_setting("language", "en"); }, "SELECT * FROM settings",
       "language|en\n"},
      {"absent setting removed", [&] { return s.store.set_setting("other", std::nullopt); }, "SELECT * FROM settings",
       "language|en\n"},
      {"setting removed", [&] { return s.store.set_setting("language", std::nullopt); }, "SELECT * FROM settings", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.act();
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(rows(s.store, c.query), c.want);
  }
  EXPECT_EQ(s.store.bot(id)->status, BotStatus::Interrupted);
  // Reading the resume id of an unknown bot succeeds with none, the same answer as for a bot that
  // has no resume id. A caller cannot use it to find out whether a bot exists.
  EXPECT_EQ(*s.store.agent_session("nobody"), std::nullopt);
  EXPECT_EQ(*s.store.agent_session(id), std::nullopt);
  EXPECT_EQ(*s.store.setting("language"), std::nullopt);
  // An empty string is a value and is stored; only std::nullopt removes a setting. Treating the
  // two alike would make this read come back as none.
  ASSERT_TRUE(s.store.set_setting("empty", "").ok());
  EXPECT_EQ(*s.store.setting("empty"), "");
}

}  // namespace
}  // namespace store_tests
