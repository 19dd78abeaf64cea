// Shadow mode's tally through the engine: the bot's reads and rehearsed proposals go through the
// real tool gateway and land in its thread as an agent's calls would; the test mailbox answers
// what became of its mails from its files, changed as the user would change them, and the
// scripted test connector in the gmail slot gives the answers the test mailbox cannot (gone or
// kept, answered or not or unknown, an error).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/shadow.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
namespace shadow = orbrand_engine::shadow;
using orbrand_connectors::testing::TestConnector;

// The subjects of the test mailbox's seeded mails.
const std::string kari = "Kan vi flytte møtet til torsdag?";
// The expected tallies name mails by subject: this is m2 and the invoice below is m4, so both must
// match the seeded mails character for character.
const std::string newsletter = "50 % på alt – bare i dag!";
const std::string invoice = "Faktura 1043";

// A whole engine on its own temporary folders, with one bot, made afresh for each case. Fields are
// initialised in the order they are written: the folders come first because the environment values
// take their paths, and the environment is set before the runtime and the engine start.
struct World {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv folders{"ORBRAND_FOLDERS", (user.path() / "Orbrand").c_str()};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<TestConnector> gmail;
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;
  // Counts tool calls over all runs of one World, so a rehearsal that follows a real run does not
  // hand out the same tool use id again.
  int uses = 0;

  explicit World(const Json& gmail_description) {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    gmail = MUST(TestConnector::from_json(gmail_description.dump()));
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    // The bot is made while the store is still in hand. The engine takes the store over below, and
    // from then on the test reaches it through with_store.
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Sorter", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    orbrandd::StartOptions options;
    // The engine gets the same connector object that the field keeps, so the test can read
    // afterwards which calls were made to it.
    options.in_slot["gmail"] = gmail;
    auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  // The engine is shut down and let go while the runtime that started it is still there; leaving
  // the runtime comes last.
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }

  template <class F>
  auto store(F&& call) {
    return engine->with_store(std::forward<F>(call));
  }

  // One run of the bot, in rehearsal or not, whose agent makes the calls one after another; each
  // call and its answer go into the thread as the agent's events would put them there.
  void run(const Json& calls, bool rehearsal) {
    // The flag is switched before the run starts, and start_run takes the record that update_bot
    // gives back, so it sees the bot as patched. The flag stays as set after the run: a rehearsal
    // leaves the bot rehearsing.
    orbrand_ipc::BotPatch patch;
    patch.rehearsal = rehearsal;
    const auto record = MUST(store([&](orbrand_store::Store& s) { return s.update_bot(bot, patch); }));
    const auto id = MUST(store([&](orbrand_store::Store& s) { return s.start_run(record, "manual"); }));
    // The engine learns of the run before the first call and of its end after the last, so the
    // gateway meets the calls while the bot has a current run.
    engine->shared()->set_run(bot, id);
    for (const auto& call : calls) {
      const std::string use = "toolu_" + std::to_string(++uses);
      const auto arguments = base::json::from_raw(call["arguments"]);
      // The use goes into the thread before the call is made, and its result after, under the same
      // id. The thread has the tool's prefixed name while the gateway takes the bare one.
      MUST(store([&](orbrand_store::Store& s) {
        return s.append_item(bot, model::ToolUse{use, "mcp__orbrand__" + std::string(call["name"]), arguments,
                                                 std::nullopt});
      }));
      const auto out = engine->gateway().core()->call(bot, std::string(call["name"]), arguments);
      // A failed call leaves its error message as the answer. A successful one leaves its text, or
      // this placeholder when the output is not text.
      std::string answer = out ? "(a picture)" : out.error().message();
      if (out)
        if (const auto* text = std::get_if<tavik_mcp::Output::Text>(&*out)) answer = text->text;
      // The last value marks the result as an error, so a failed read such as that of m99 is in
      // the thread but can be told from a mail that was read.
      MUST(store([&](orbrand_store::Store& s) { return s.append_item(bot, model::ToolResult{use, answer, !out}); }));
    }
    engine->shared()->end_run(bot);
    MUST(store([&](orbrand_store::Store& s) { return s.finish_run(id, "done", std::nullopt, std::nullopt); }));
  }

  fs::path mailbox() const { return home.path() / "testpost"; }
};

// The braces make a JSON object, because each inner pair starts with a string. The arguments stay
// nested JSON here; run() turns them into the raw form that the gateway takes.
Json call(const std::string& name, const Json& arguments) { return {{"name", name}, {"arguments", arguments}}; }
Json read(const std::string& mailbox, const std::string& id) {
  return call(mailbox + "_read_message", {{"id", id}});
}
Json archive(const std::string& mailbox, const std::string& id) { return call(mailbox + "_archive", {{"id", id}}); }
// The inner braces around the recipient make an array of one. The in_reply_to id is what ties this
// mail to the one it answers.
Json answer(const std::string& to, const std::string& id) {
  return call("testpost_send", {{"to", {to}}, {"subject", "Re"}, {"body", "Ja."}, {"in_reply_to", id}});
}

// What the user did in the test mailbox after the runs.
struct UserDid {
  std::vector<std::string> archived;
  std::vector<std::string> answered;
  std::vector<std::string> deleted;
};

// Rewrites the mailbox's files in place of the user. The inbox must already exist and hold JSON,
// since parsing an empty text throws.
void apply(const fs::path& mailbox, const UserDid& did) {
  const auto inbox_path = mailbox / "inbox.json";
  std::ifstream in(inbox_path);
  const auto before = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto among = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  Json after = Json::array();
  for (auto mail : before) {
    const std::string id = mail["id"];
    // Deletion is looked at first, so an id in both lists is gone rather than archived. A deleted
    // mail leaves no trace in the file, and the mailbox then answers that there is no such
    // message.
    if (among(did.deleted, id)) continue;
    if (among(did.archived, id)) mail["archived"] = true;
    after.push_back(std::move(mail));
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on file
  // before anything asks the mailbox again.
  std::ofstream(inbox_path, std::ios::trunc) << after.dump();
  if (did.answered.empty()) return;
  // The new outbox replaces the old one whole, and a case without answers returns above and leaves
  // it as it was.
  Json outbox = Json::array();
  for (const auto& id : did.answered)
    outbox.push_back({{"to", {"someone@example.com"}},
                      {"subject", "Re"},
                      {"body", "Svar."},
                      {"in_reply_to", id},
                      {"sent_at", "2026-01-01T00:00:00Z"},
                      {"attachments", Json::array()}});
  std::ofstream(mailbox / "outbox.json", std::ios::trunc) << outbox.dump();
}

// The gmail slot's test connector: a read tool answering per message, an archive tool, and the
// scripted fates.
Json gmail_with(const Json& reads, const Json& fates) {
  Json by_id = Json::object();
  // Maps each message id to a text answer, so reading g1 gives exactly the headers that the case
  // wrote for g1.
  for (const auto& [id, text] : reads.items()) by_id[id] = {{"kind", "text"}, {"text", text}};
  return {{"id", "gmail"},
          {"fates", fates},
          {"tools",
           {{{"name", "gmail_read_message"}, {"by_id", by_id}}, {{"name", "gmail_archive"}, {"class", "internal"}}}}};
}

// Both answers are known and are no. This differs from a null, which means the mailbox cannot
// tell, and from an id without a fate; both of those count as unchecked.
Json kept() { return {{"gone", false}, {"answered", false}}; }

TEST(ShadowTallyThroughTheEngine, WhatTheBotWouldHaveDoneBesideWhatTheUserDid) {
  // Longer than a subject may be in the tally: the expected entry has only the first 80 of these
  // 100 characters.
  const std::string long_subject(100, 'a');
  std::string twelve_lines;
  // These lines push From down to the thirteenth line and Subject to the fourteenth. The expected
  // tally still has the subject, but no row for c.com.
  for (int i = 0; i < 12; ++i) twelve_lines += "X-Line: " + std::to_string(i) + "\n";
  // 60 letters and ".example" make a domain of 68 characters. The expected tally lists the mail's
  // subject but has no sender row for it.
  const std::string far_domain = std::string(60, 'd') + ".example";
  Json nine_reads = Json::object(), nine_fates = Json::object(), nine_archives = Json::array();
  std::vector<std::string> nine_subjects;
  // Reads and archives alternate here, so the check on the order of questions must pick the reads
  // out by name.
  for (int i = 1; i <= 9; ++i) {
    const std::string id = "g" + std::to_string(i);
    nine_reads[id] = "From: news@shop.example\nSubject: Offer " + std::to_string(i);
    nine_fates[id] = kept();
    nine_archives.push_back(read("gmail", id));
    nine_archives.push_back(archive("gmail", id));
    nine_subjects.push_back("Offer " + std::to_string(i));
  }

  struct Case {
    const char* name;
    Json gmail;
    Json rehearsed;
    Json acted;  // a run outside rehearsal
    UserDid user;
    // Counts and lists that a case leaves out keep their defaults. The four numbers of a by_sender
    // row are, in order: would archive, you archived, would reply, you replied. Senders go by
    // domain, but a gmail.com sender by the whole address in lower case.
    shadow::Tally want;
    std::vector<std::string> logged;
  };
  // Worked example, the fourth case: eight mails are read. The user archived m1, g2 and g3, which
  // makes user_archived 3; the bot would have archived m1 and g3, so both_archived is 2 and only
  // g2 is listed as a difference. The bot would have answered m4 and the user answered m2, one
  // difference each way.
  const Case cases[] = {
      {"nothing read", gmail_with(Json::object(), Json::object()), Json::array(), Json::array(), {}, {}},
      {"a mail read twice counts once, a failed read not, a mail of a real proposal not at all",
       gmail_with(Json::object(), Json::object()),
       {read("testpost", "m1"), read("testpost", "m1"), read("testpost", "m99"), archive("testpost", "m1")},
       {read("testpost", "m2"), answer("nyhetsbrev@nettbutikken.example", "m2")},  // waits for the user
       {},
       {.would_archive = {kari}, .mails_read = 1, .by_sender = {{"kollega.example", {1, 0, 0, 0}}}}},
      {"subjects and senders",
       gmail_with({{"g1", "From: Ann <ann@b.com>\nSubject: " + long_subject},
                   {"g2", "From: Ola <Ola.Nordmann@Gmail.com>\nno subject here"},
                   {"g3", twelve_lines + "From: c@c.com\nSubject: Late sender"},
                   {"g4", "From: x@" + far_domain + "\nSubject: Long sender"},
                   {"g5", "From: root@localhost\nSubject: No full stop"}},
                  {{"g1", kept()}, {"g2", kept()}, {"g3", kept()}, {"g4", kept()}, {"g5", kept()}}),
       {read("gmail", "g1"), read("gmail", "g2"), read("gmail", "g3"), read("gmail", "g4"), read("gmail", "g5"),
        archive("gmail", "g1"), archive("gmail", "g2"), archive("gmail", "g3"), archive("gmail", "g4"),
        archive("gmail", "g5")},
       Json::array(),
       {},
       {.would_archive = {std::string(80, 'a'), "g2", "Late sender", "Long sender", "No full stop"},
        .mails_read = 5,
        .by_sender = {{"b.com", {1, 0, 0, 0}}, {"ola.nordmann@gmail.com", {1, 0, 0, 0}}}}},
      {"what became of the mails",
       gmail_with({{"g1", "From: a@a.org\nSubject: Unknown"},
                   {"g2", "From: a@a.org\nSubject: Gone, answer unknown"},
                   {"g3", "From: a@a.org\nSubject: Gone as it would"},
                   {"g4", "From: a@a.org\nSubject: Mailbox down"}},
                  {{"g2", {{"gone", true}, {"answered", nullptr}}},
                   {"g3", {{"gone", true}, {"answered", nullptr}}},
                   {"g4", {{"error", "mailbox down"}}}}),
       {read("testpost", "m1"), read("testpost", "m2"), read("testpost", "m3"), read("testpost", "m4"),
        read("gmail", "g1"), read("gmail", "g2"), read("gmail", "g3"), read("gmail", "g4"), archive("testpost", "m1"),
        answer("per.hansen@leverandor.example", "m4"), archive("gmail", "g3")},
       Json::array(),
       {.archived = {"m1"}, .answered = {"m2"}, .deleted = {"m3"}},
       {.you_archived = {"Gone, answer unknown"},
        .would_reply = {invoice},
        .you_replied = {newsletter},
        .mails_read = 8,
        .user_archived = 3,
        .both_archived = 2,
        .user_replied = 1,
        .unchecked = 5,  // m3, g1 and g4 wholly, g2 and g3 their answers
        .by_sender = {{"a.org", {0, 1, 0, 0}},
                      {"leverandor.example", {0, 0, 1, 0}},
                      {"nettbutikken.example", {0, 0, 0, 1}}}},
       {"shadow: testpost m3: no message m3", "shadow: gmail g4: mailbox down"}},
      {"differences only where no sender is known",
       gmail_with({{"g1", "From: root@localhost\nSubject: Local"}, {"g2", "Subject: Nobody"}},
                  {{"g1", kept()}, {"g2", {{"gone", true}, {"answered", false}}}}),
       {read("gmail", "g1"), read("gmail", "g2"), archive("gmail", "g1")},
       Json::array(),
       {},
       {.would_archive = {"Local"}, .you_archived = {"Nobody"}, .mails_read = 2, .user_archived = 1}},
      {"nine differences", gmail_with(nine_reads, nine_fates), nine_archives, Json::array(), {},
       {.would_archive = nine_subjects, .mails_read = 9, .by_sender = {{"shop.example", {9, 0, 0, 0}}}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log("orbrand_engine", 100);
    World w(c.gmail);
    // The real run goes first, so the bot is back in rehearsal when the tally is taken. Its mail
    // m2 is read in this run alone, and the proposal to answer it keeps it out of the count.
    if (!c.acted.empty()) w.run(c.acted, false);
    w.run(c.rehearsed, true);
    if (!c.acted.empty()) {
      const auto pending = MUST(w.store([&](orbrand_store::Store& s) { return s.actions(w.bot, false); }));
      ASSERT_EQ(pending.size(), 1u) << "the real run's proposal waits for the user";
    }
    // This must come between the runs and the tally: the rehearsed reads need the mails in the
    // inbox, and the tally asks the mailbox what has become of them.
    apply(w.mailbox(), c.user);

    const auto tally = MUST(w.engine->shadow_tally(w.bot));
    // Compared one by one, so that a failure names the figure that is off. The lists must also
    // match in order.
    EXPECT_EQ(tally.mails_read, c.want.mails_read);
    EXPECT_EQ(tally.user_archived, c.want.user_archived);
    EXPECT_EQ(tally.both_archived, c.want.both_archived);
    EXPECT_EQ(tally.user_replied, c.want.user_replied);
    EXPECT_EQ(tally.both_replied, c.want.both_replied);
    EXPECT_EQ(tally.unchecked, c.want.unchecked);
    EXPECT_EQ(tally.would_archive, c.want.would_archive);
    EXPECT_EQ(tally.you_archived, c.want.you_archived);
    EXPECT_EQ(tally.would_reply, c.want.would_reply);
    EXPECT_EQ(tally.you_replied, c.want.you_replied);
    EXPECT_EQ(tally.by_sender, c.want.by_sender);
    for (const auto& line : c.logged) EXPECT_TRUE(log.logged(line)) << line;

    // Each mail's mailbox was asked once, in the order the mails were first read.
    std::vector<std::string> asked;
    for (const auto& fate : w.gmail->calls("message_fate")) asked.push_back(fate.arguments.dump());
    // Only the scripted connector records its calls, so mails of the test mailbox are not compared
    // here. No case reads a gmail mail twice, so the reads need no thinning out. The questions
    // were collected before the report below is asked for.
    std::vector<std::string> gmail_read;
    for (const auto& made : c.rehearsed)
      if (made["name"] == "gmail_read_message") gmail_read.push_back(Json({{"id", made["arguments"]["id"]}}).dump());
    EXPECT_EQ(asked, gmail_read);

    // The report the thread gets is the tally's.
    MUST(w.engine->shadow_report(w.bot));
    const auto items = MUST(w.store([&](orbrand_store::Store& s) { return s.items(w.bot, std::nullopt, 1000); }));
    // Guards the call to back(), which needs at least one item. The report is expected as the
    // newest item of the thread.
    ASSERT_FALSE(items.empty());
    const auto* notice = std::get_if<model::Notice>(&items.back().content);
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->is_error);
    EXPECT_EQ(notice->text, shadow::report(tally, orbrand_i18n::Lang::En));
    if (c.want.mails_read == 0) {
      // Searching backwards from position 0 can match only at the start, so this checks how the
      // text begins.
      EXPECT_EQ(notice->text.rfind("👥 Shadow mode: the bot has read no mail in the last 14 days", 0), 0u);
    }
    // Nothing to adjust without a sender that differs: the error, and no turn.
    if (c.want.by_sender.empty()) {
      // This also covers the case with differences from senders that cannot be named: its lists
      // are not empty, but by_sender is.
      const auto adjusted = w.engine->shadow_adjust(w.bot);
      ASSERT_FALSE(adjusted);
      EXPECT_EQ(adjusted.error().message(),
                "Shadow mode found nothing to adjust: where the bot read mail from a known sender, it would have "
                "done as you did.");
      // "manual" is the trigger that run() gave, so seeing it here shows that the refused
      // adjustment started no run of its own.
      EXPECT_EQ(MUST(w.store([&](orbrand_store::Store& s) { return s.last_run_trigger(w.bot); })), "manual");
    }
    // Nine reads occur in one case only. Its report names eight differences and sums up the ninth
    // as "1 more", so the ninth subject must not appear.
    if (c.want.mails_read == 9) {
      EXPECT_NE(notice->text.find("• would archive, you kept: Offer 8\n…and 1 more"), std::string::npos) << notice->text;
      EXPECT_EQ(notice->text.find("Offer 9"), std::string::npos) << notice->text;
    }
  }
}

}  // namespace
