// The test mailbox's tools, cards, sends and the engine's mailbox questions, called as the
// gateway and the engine call them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_i18n/lang.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Accounts;
using orbrand_connectors::MailSearch;
using orbrand_connectors::Outcome;
using orbrand_connectors::testpost::Testpost;

// Gives the raw bytes, so two readings can be compared to show that a file did not change. A file
// that cannot be opened reads as an empty string, not as an error, which is why the tests ask
// `fs::exists` when they mean that nothing was written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// in place before the next call reads it. Folders are not created and a failed write is not
// reported, so the parent folder must exist first.
void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
base::json::Value value(const Json& json) { return base::json::from_raw(json); }

// The engine's answers: aliases and folders per bot.
class FixedAccounts final : public Accounts {
 public:
  // Public so that a test can fill them in after the mailbox has been given this object; both
  // sides share the same pointer, so a later entry counts from the next question on. `std::less<>`
  // lets `find` take a `string_view` without building a string.
  std::map<std::string, std::string, std::less<>> aliases;
  std::map<std::string, fs::path, std::less<>> folders;
  std::optional<std::string> account_for(std::string_view) const override { return std::nullopt; }
  // No entry means that the bot has no address of its own, and such a bot sees mail to any
  // address. An entry narrows it to mail sent there.
  std::optional<std::string> alias_for(std::string_view bot) const override {
    const auto found = aliases.find(bot);
    return found == aliases.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<fs::path> folder_for(std::string_view bot) const override {
    const auto found = folders.find(bot);
    return found == folders.end() ? std::nullopt : std::optional(found->second);
  }
};

// One mailbox in a temporary home for each test. The order of the members matters: `folder` is
// computed from `home`, so `home` must be declared before it, and being declared first it is also
// destroyed last, after the mailbox that uses the folder.
struct Mailbox {
  testing_support::TempHome home;
  fs::path folder = home.path() / "testpost";
  std::shared_ptr<Testpost> testpost;
  std::shared_ptr<FixedAccounts> accounts = std::make_shared<FixedAccounts>();

  // Opening a new folder fills it with starting messages, among them the m1 and m2 that tests use
  // without writing an inbox. The language is set here because the expected texts are English and
  // `CURRENT` is shared state that another test may have changed.
  Mailbox() {
    testpost = MUST(Testpost::open(folder));
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    testpost->set_accounts(accounts);
  }
  base::Result<Outcome> call(std::string_view tool, const Json& args, std::string_view bot = "bot") {
    return testpost->call(bot, tool, value(args));
  }
  // Gives one string whether the call worked or not, so a failed comparison shows the reason. The
  // prefix keeps an error from passing for an answer; `error` below does the same the other way
  // round.
  std::string text(std::string_view tool, const Json& args, std::string_view bot = "bot") {
    auto got = call(tool, args, bot);
    if (!got) return "error: " + got.error().to_string();
    return got.value().text();
  }
  std::string error(std::string_view tool, const Json& args, std::string_view bot = "bot") {
    auto got = call(tool, args, bot);
    return got ? "no error: " + got.value().text() : got.error().to_string();
  }
};

// Builds a message whose sender, subject and body all carry the id, so a listing line shows which
// message it came from.
Json message(std::string id, std::string received_at, Json extra = Json::object()) {
  Json out = {{"id", id}, {"from", "F " + id + " <f@x.example>"}, {"to", {"du@orbrand.example"}},
              {"subject", "S " + id}, {"body", "B " + id}, {"received_at", received_at}};
  // `extra` wins over the defaults: a key that is already there is replaced, such as `to`, and a
  // new one is added, such as `archived` or `attachments`.
  out.update(extra);
  return out;
}

TEST(TestpostTools, TheSixToolsAsTheBotSeesThem) {
  Mailbox box;
  const auto tools = box.testpost->tools();
  ASSERT_EQ(tools.size(), 6u);
  // The opening brace is part of this text and the closing one comes after `max`, so the expected
  // schema below needs to add just the brace of the outer object.
  const std::string filters =
      R"({"query":{"type":"string","description":"Words that must all be in the subject or the sender"},)"
      R"("since":{"type":"string","description":"Only mail that came on or after this day, YYYY-MM-DD"},)"
      R"("before":{"type":"string","description":"Only mail that came before this day, YYYY-MM-DD"},)"
      R"("include_archive":{"type":"boolean","description":"Look in the archive too, not only the inbox"},)"
      R"("only_with_attachments":{"type":"boolean","description":"Only mail with attachments"},)"
      R"("max":{"type":"integer","minimum":1,"maximum":50}})";
  const std::string list = R"({"type":"array","items":{"type":"string"}})";
  const std::vector<std::tuple<std::string, std::string, std::string, orbrand_policy::ActionClass>> expected = {
      {"testpost_list_inbox",
       "List the messages in the inbox (not archived), newest first: id, sender, subject, a short preview, 📎 and how "
       "many attachments. Narrow it with `query`, `since`, `before`, `include_archive` and `only_with_attachments`.",
       R"({"type":"object","properties":)" + filters + "}", orbrand_policy::ActionClass::Read},
      {"testpost_read_message", "Read one message in full.",
       R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})", orbrand_policy::ActionClass::Read},
      {"testpost_read_attachment",
       "Read an attachment of a message, by the name read_message lists: a PDF as its text (a scanned one as a "
       "picture of its first page), a picture as a picture, an Excel sheet (.xlsx) as CSV, an EHF invoice as what it "
       "says, a text file as text. To keep the file itself, use documents_save_attachment.",
       R"({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"}},"required":["id","name"]})",
       orbrand_policy::ActionClass::Read},
      {"testpost_create_draft", "Save a draft reply or new mail. Nothing is sent.",
       R"({"type":"object","properties":{"to":)" + list +
           R"(,"subject":{"type":"string"},"body":{"type":"string"},"in_reply_to":{"type":"string","description":"id of the message this answers"}},"required":["to","subject","body"]})",
       orbrand_policy::ActionClass::Draft},
      {"testpost_archive", "Archive a message (moves it out of the inbox).",
       R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})",
       orbrand_policy::ActionClass::Internal},
      {"testpost_send",
       "Send a mail in the user's name, with files from your folder if you give `attachments`. It is queued for the "
       "user's approval and only sent if they approve.",
       R"({"type":"object","properties":{"to":)" + list +
           R"(,"subject":{"type":"string"},"body":{"type":"string"},"in_reply_to":{"type":"string"},"attachments":)" +
           orbrand_connectors::attachments_schema().dump() + R"(},"required":["to","subject","body"]})",
       orbrand_policy::ActionClass::Send},
  };
  // Walks both lists by index, which the size check above makes possible, so the order of the
  // tools is part of what is tested. Schemas are compared as dumped text, so the order of their
  // keys counts too.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(std::get<0>(expected[i]));
    EXPECT_EQ(tools[i].name, std::get<0>(expected[i]));
    EXPECT_EQ(tools[i].description, std::get<1>(expected[i]));
    EXPECT_EQ(tools[i].schema.dump(), std::get<2>(expected[i]));
    EXPECT_EQ(tools[i].klass, std::get<3>(expected[i]));
  }
  EXPECT_EQ(box.testpost->id(), "testpost");
  EXPECT_EQ(box.testpost->label(), "Test mail");
  // The label follows the language at the moment it is asked for, not the one in force when the
  // mailbox was opened. The id stays the same in both.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  EXPECT_EQ(box.testpost->label(), "Testpost");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

TEST(TestpostTools, ListingTheInbox) {
  // Python works out the previews, so the expected cut at 80 characters is made independently of
  // the code under test.
  REQUIRE_PROGRAM("/usr/bin/python3");
  Mailbox box;
  const auto seeded = box.testpost->inbox();
  const auto listed = box.call("testpost_list_inbox", Json::object());
  ASSERT_TRUE(listed) << listed.error().to_string();
  // A listing carries text written by senders, so it must come back as the `Outside` alternative,
  // naming its source. This has to be an ASSERT, since `std::get` on the next line throws if
  // another alternative is held.
  ASSERT_TRUE(std::holds_alternative<Outcome::Outside>(listed.value().variant()));
  EXPECT_EQ(std::get<Outcome::Outside>(listed.value().variant()).source, "testpost");
  std::string expected;
  // The lines are added in the order `inbox()` gives, with no attachment mark and nothing skipped.
  // The expectation therefore depends on the starting messages being newest first, not archived
  // and without attachments.
  for (const auto& m : seeded) {
    // The first 80 characters (the seed's bodies have æ, ø and å), line feeds as spaces.
    const auto ran = testing_support::python("import sys; print(sys.stdin.read()[:80].replace('\\n', ' '), end='')",
                                             {}, m.body);
    expected += (expected.empty() ? "" : "\n") + ("[" + m.id + "] " + m.from + " — " + m.subject + " — " + ran.out);
  }
  EXPECT_EQ(listed.value().text(), expected);

  // Newest first by the stored text; a time that does not read is never listed, yet can be read.
  Json inbox = Json::array();
  inbox.push_back(message("old", "2025-01-01T08:00:00Z"));
  // The é is character 80 but takes bytes 80 and 81, so a cut by bytes would split it. The preview
  // must end with the whole é and drop the line feed and "more". The two attachments give the "📎
  // 2" at the end of the line.
  inbox.push_back(message("clip", "2025-01-03T08:00:00Z",
                          {{"attachments", {{{"name", "a.pdf"}, {"text", "x"}}, {{"name", "b.txt"}, {"text", "y"}}}},
                           {"body", std::string(79, 'x') + "é\nmore"}}));
  inbox.push_back(message("bad", "yesterday"));
  inbox.push_back(message("gone", "2025-01-04T08:00:00Z", {{"archived", true}}));
  // The mailbox is already open and has answered a listing, so this also shows that a change to
  // the file on disk is seen by the next call.
  write_file(box.folder / "inbox.json", inbox.dump());
  EXPECT_EQ(box.text("testpost_list_inbox", Json::object()),
            "[clip] F clip <f@x.example> — S clip — " + std::string(79, 'x') + "é 📎 2\n"
            "[old] F old <f@x.example> — S old — B old");
  EXPECT_EQ(box.text("testpost_read_message", {{"id", "bad"}}),
            "From: F bad <f@x.example>\nTo: du@orbrand.example\nSubject: S bad\nDate: yesterday\n\nB bad");
  EXPECT_EQ(box.text("testpost_read_message", {{"id", "clip"}}).substr(0, 40), "From: F clip <f@x.example>\nTo: du@orbran");
  EXPECT_NE(box.text("testpost_read_message", {{"id", "clip"}}).find("é\nmore"), std::string::npos)
      << "the whole body when read";
  // "gone" is dated 4 January, a day after "clip", so it comes first as soon as the archive is
  // included.
  EXPECT_EQ(box.text("testpost_list_inbox", {{"include_archive", true}}).substr(0, 7), "[gone] ");
  // A filter that leaves nothing has its own answer, different from the "The inbox is empty."
  // given when no filter was used.
  EXPECT_EQ(box.text("testpost_list_inbox", {{"query", "nothing like it"}}), "No mail matches.");

  // The limit: 0 gives 1, 500 gives 50, a text gives 50.
  inbox = Json::array();
  // Sixty messages, ten more than the largest limit, so that the cap of 50 can be seen. They share
  // one time, so their order can come only from the file.
  for (int i = 0; i < 60; ++i) inbox.push_back(message("n" + std::to_string(i), "2025-02-01T08:00:00Z"));
  write_file(box.folder / "inbox.json", inbox.dump());
  // Counts messages by line feeds: each message takes one line and the last has no line feed after
  // it, hence the plus one.
  const auto lines = [&](const Json& args) {
    const auto text = box.text("testpost_list_inbox", args);
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  EXPECT_EQ(lines({{"max", 0}}), 1);
  EXPECT_EQ(lines({{"max", 7}}), 7);
  EXPECT_EQ(lines({{"max", 500}}), 50);
  EXPECT_EQ(lines({{"max", "10"}}), 50);
  // A negative number is not raised to 1 as 0 is, and a fraction is not rounded; both are treated
  // like the text above and give the default of 50.
  EXPECT_EQ(lines({{"max", -3}}), 50);
  EXPECT_EQ(lines({{"max", 2.5}}), 50);
  EXPECT_EQ(box.text("testpost_list_inbox", {{"max", 1}}).substr(0, 5), "[n0] ") << "equal times keep file order";
  // A day that cannot be read is an error that quotes the value. Ignoring the filter would show
  // the bot more mail than it asked for without telling it.
  EXPECT_EQ(box.error("testpost_list_inbox", {{"since", "1st of May"}}), "`since` is a day as YYYY-MM-DD, not «1st of May»");
}

TEST(TestpostTools, ABotWithItsOwnAddressSeesOnlyMailSentThere) {
  Mailbox box;
  // Mixed case on purpose. The refusal repeats the address as written here, while the message
  // further down is addressed to it in lower case and must still match.
  box.accounts->aliases["bot"] = "Lise@Bot.example";
  EXPECT_EQ(box.text("testpost_list_inbox", Json::object()), "The inbox is empty.");
  const std::string refusal =
      "That message was not sent to your address Lise@Bot.example: you only see and handle mail sent there.";
  // Each way of naming a message is covered: `id`, an `id` with spaces around it, which are
  // trimmed before the lookup, and `in_reply_to` when sending. Without the last one, a bot could
  // answer mail it may not see.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"testpost_read_message", {{"id", "m1"}}},
           {"testpost_archive", {{"id", " m1 "}}},
           {"testpost_send", {{"to", "a@x.example"}, {"in_reply_to", "m1"}}},
       }) {
    EXPECT_EQ(box.testpost->refuse("bot", tool, value(args)), refusal) << tool;
  }
  EXPECT_EQ(box.testpost->refuse("bot", "testpost_read_message", value(Json{{"id", "m9"}})), std::nullopt)
      << "an id that names no message is the tool's to report";
  // This bot has no alias, so the same message is not refused.
  EXPECT_EQ(box.testpost->refuse("other", "testpost_read_message", value(Json{{"id", "m1"}})), std::nullopt);
  // The address stands inside a display name, so the comparison must look at the part between the
  // angle brackets, not at the whole text.
  Json inbox = Json::array({message("mine", "2025-01-01T08:00:00Z", {{"to", {"Lise <lise@bot.example>"}}})});
  write_file(box.folder / "inbox.json", inbox.dump());
  EXPECT_EQ(box.text("testpost_list_inbox", Json::object()).substr(0, 7), "[mine] ");
  EXPECT_EQ(box.testpost->refuse("bot", "testpost_read_message", value(Json{{"id", "mine"}})), std::nullopt);
}

TEST(TestpostTools, ArchivingAndDrafting) {
  Mailbox box;
  // Archiving twice gives the same answer both times; a message that is already archived is not an
  // error.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(box.text("testpost_archive", {{"id", "m2"}}), "Message m2 is archived.");
  EXPECT_EQ(box.text("testpost_list_inbox", Json::object()).find("[m2]"), std::string::npos);
  EXPECT_NE(box.text("testpost_list_inbox", {{"include_archive", true}}).find("[m2]"), std::string::npos);
  EXPECT_EQ(box.error("testpost_archive", {{"id", "m9"}}), "no message m9");
  // An id of nothing but spaces is empty once trimmed and counts as missing, rather than as an id
  // that names no message.
  EXPECT_EQ(box.error("testpost_archive", {{"id", "  "}}), "missing `id`");

  EXPECT_EQ(box.error("testpost_create_draft", {{"to", "a@x.example"}, {"body", "B"}}), "missing `subject`");
  EXPECT_FALSE(fs::exists(box.folder / "drafts.json")) << "nothing written";
  // A draft may lack recipients, unlike a mail that is to be sent: `to` is then stored as an empty
  // list. With no drafts file yet the number is 0 + 1, so d1.
  EXPECT_EQ(box.text("testpost_create_draft", {{"subject", "S"}, {"body", "B"}}), "Draft d1 saved. Nothing was sent.");
  EXPECT_EQ(Json::parse(read_file(box.folder / "drafts.json"))[0]["to"], Json::array());
  // The number of a new draft comes from how many entries the file holds, not from the ids in it:
  // three entries give d4, although one of them is called d99. The other two are not even objects,
  // and must neither stop the save nor be dropped.
  write_file(box.folder / "drafts.json", R"([1, "x", {"id": "d99"}])");
  EXPECT_EQ(box.text("testpost_create_draft", {{"to", "a@x.example"}, {"subject", "S"}, {"body", "B"}}),
            "Draft d4 saved. Nothing was sent.");
  const auto drafts = Json::parse(read_file(box.folder / "drafts.json"));
  EXPECT_EQ(drafts.size(), 4u);
  EXPECT_EQ(drafts[1], "x") << "entries of any shape survive";

  // `call` runs what a bot may do at once. Sending goes through `execute` instead, so here it gets
  // the same answer as a tool that does not exist.
  EXPECT_EQ(box.error("testpost_send", {{"to", "a@x.example"}, {"subject", "S"}, {"body", "B"}}),
            "testpost_send cannot be run directly");
  EXPECT_EQ(box.error("testpost_forward", Json::object()), "testpost_forward cannot be run directly");
  EXPECT_EQ(box.error("testpost_read_attachment", Json::object()), "missing `name`");
}

// Follows a mail along its path: `prepare` fixes the attachments, `describe` makes the card from
// the prepared arguments, and `execute` sends those same arguments. Each step must get the value
// from `prepare`, not the bot's own arguments, or the check for changed files has nothing to
// compare with.
TEST(TestpostTools, SendingWithAFileOfTheBotsFolder) {
  Mailbox box;
  const fs::path bot_folder = box.home.path() / "Orbrand" / "Scout";
  fs::create_directories(bot_folder);
  write_file(bot_folder / "rapport.txt", "the report");
  box.accounts->folders["bot"] = bot_folder;

  // The text is split at the comma and blank parts are dropped, which leaves no one to send to.
  // That must fail before the outbox is written, so its file must not exist afterwards.
  const auto nobody = box.testpost->execute("bot", "testpost_send", value(Json{{"to", " , "}, {"subject", "S"}, {"body", "B"}}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().to_string(), "no recipients");
  EXPECT_FALSE(fs::exists(box.folder / "outbox.json"));

  // `to` is one text with two addresses, which must become a list of two. The `cc` is not in the
  // tool's schema and must not turn up among the recipients.
  const Json args = {{"to", "a@x.example, b@x.example"}, {"cc", "c@x.example"}, {"subject", "Re: torsdag"},
                     {"body", "Ja, det passer."}, {"in_reply_to", "m1"}, {"attachments", {"rapport.txt"}}};
  EXPECT_EQ(box.testpost->recipients("testpost_send", value(args)),
            (std::vector<std::string>{"a@x.example", "b@x.example"}));
  EXPECT_EQ(box.testpost->recipients("testpost_create_draft", value(Json{{"to", {"k@x.example"}}})),
            std::vector<std::string>{"k@x.example"});
  // These arguments do hold a `to`, but reading a message addresses nobody, so the answer depends
  // on the tool and not just on the arguments.
  EXPECT_TRUE(box.testpost->recipients("testpost_read_message", value(args)).empty());

  // Turns the bare file name into an object that records the file as it is now. The size is 10
  // because "the report" is ten bytes long.
  const auto prepared = box.testpost->prepare("bot", "testpost_send", value(args));
  const auto& pinned = base::json::raw(prepared)["attachments"];
  ASSERT_EQ(pinned.size(), 1u) << prepared.dump();
  EXPECT_EQ(pinned[0]["name"], "rapport.txt");
  EXPECT_EQ(pinned[0]["size"], 10);

  const auto card = box.testpost->describe("bot", "testpost_send", prepared);
  EXPECT_EQ(card.title, "Send mail to a@x.example, b@x.example");
  EXPECT_EQ(card.recipients, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  EXPECT_EQ(card.subject, "Re: torsdag");
  EXPECT_EQ(card.body, "Ja, det passer.");
  EXPECT_EQ(card.attachments, orbrand_connectors::attachment_lines(prepared));
  EXPECT_EQ(card.attachments.size(), 1u);
  EXPECT_TRUE(card.flags.empty());

  EXPECT_EQ(MUST(box.testpost->execute("bot", "testpost_send", prepared)), "Sent to a@x.example, b@x.example");
  const auto outbox = box.testpost->outbox();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].to, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  EXPECT_EQ(outbox[0].in_reply_to, "m1");
  EXPECT_EQ(outbox[0].attachments, std::vector<std::string>{"rapport.txt"});
  EXPECT_FALSE(box.testpost->inbox()[0].archived) << "the inbox is not touched";

  // The file changed after approval: nothing is sent.
  const std::string before = read_file(box.folder / "outbox.json");
  // The prepared arguments are the ones that were just sent successfully, so the file is the only
  // thing that differs. The outbox is then compared byte for byte, to show that the failed send
  // left no entry behind.
  write_file(bot_folder / "rapport.txt", "the report, changed");
  const auto changed = box.testpost->execute("bot", "testpost_send", prepared);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().to_string().find("changed, added or removed after the mail was approved"), std::string::npos);
  EXPECT_EQ(read_file(box.folder / "outbox.json"), before);

  // A file outside the bot's folder is refused before anything is proposed.
  EXPECT_TRUE(box.testpost->refuse("bot", "testpost_send", value(Json{{"to", "a@x.example"}, {"attachments", "../x"}})));
}

TEST(TestpostTools, ArchiveCards) {
  Mailbox box;
  // The bot gives only an id, so the card has to look the message up to show the user its subject,
  // sender and text.
  auto card = box.testpost->describe("bot", "testpost_archive", value(Json{{"id", "m2"}}));
  EXPECT_EQ(card.title, "Archive «50 % på alt – bare i dag!» from Nettbutikken <nyhetsbrev@nettbutikken.example>");
  EXPECT_EQ(card.body, "Ikke gå glipp av høstsalget. Avmeld deg nederst i e-posten.");
  // An id that names no message, or as below one that is not a text, still gives a card: a general
  // title and an empty body. `describe` returns a card, not a result that can hold an error.
  card = box.testpost->describe("bot", "testpost_archive", value(Json{{"id", "m9"}}));
  EXPECT_EQ(card.title, "Archive a mail");
  EXPECT_EQ(card.body, "");
  card = box.testpost->describe("bot", "testpost_archive", value(Json{{"id", 3}}));
  EXPECT_EQ(card.title, "Archive a mail");
  // A tool with no card of its own falls back to its name as the title and its arguments, dumped
  // as JSON, as the body.
  card = box.testpost->describe("bot", "testpost_create_draft", value(Json{{"subject", "S"}}));
  EXPECT_EQ(card.title, "testpost_create_draft");
  EXPECT_EQ(card.body, R"({"subject":"S"})");
}

TEST(TestpostQueries, TheEnginesMailboxQuestions) {
  Mailbox box;
  box.accounts->aliases["aliased"] = "lise@bot.example";
  const auto at = [](std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); };
  // "a" and "d" share a time, and so do "b" and "c", since 08:00 at +01:00 is 07:00 UTC. "b" comes
  // before "c" either way: its stored text is the greater, and it stands earlier in the file. The
  // time of "e" cannot be read, so it must be missing from both searches and arrivals.
  Json inbox = Json::array();
  inbox.push_back(message("a", "2025-01-01T08:00:00Z"));
  inbox.push_back(message("b", "2025-01-02T08:00:00+01:00", {{"archived", true}}));
  inbox.push_back(message("c", "2025-01-02T07:00:00Z", {{"to", {"lise@bot.example"}, }, {"cc", {"x@x.example"}}}));
  inbox.push_back(message("d", "2025-01-01T08:00:00Z", {{"attachments", {{{"name", "f.txt"}, {"text", "x"}}}}}));
  inbox.push_back(message("e", "not a time"));
  write_file(box.folder / "inbox.json", inbox.dump());
  // An answer to "b" that has already been sent, which is what `message_fate` must find below.
  write_file(box.folder / "outbox.json",
             R"([{"to":["f@x.example"],"subject":"Re","body":"r","in_reply_to":"b","sent_at":"2025-01-03T00:00:00Z"}])");

  // Writes each hit as its id and its number of attachments, so "d1 " is message d with one. A
  // mailbox that does not answer at all gives "none", which differs from the empty string of a
  // search without hits.
  const auto ids = [&](std::string_view bot, const MailSearch& search, std::uint32_t limit) {
    std::string out;
    const auto hits = box.testpost->find_mail(bot, search, limit);
    if (!hits) return std::string("none");
    for (const auto& hit : hits->value()) out += hit.id + std::to_string(*hit.attachments) + " ";
    return out;
  };
  struct Row {
    std::string name;
    std::string bot;
    MailSearch search;
    std::uint32_t limit;
    std::string hits;
  };
  // The limit applies after sorting: 2 keeps c and a and drops d, the later of two equals. The
  // words "S c" fit only message c, as no other subject or sender has a "c" in it. For the aliased
  // bot only c is left, even with the archive included.
  const std::vector<Row> rows = {
      {"newest first, equal times in file order", "bot", {}, 10, "c0 a0 d1 "},
      {"archived only when asked", "bot", {.include_archive = true}, 10, "b0 c0 a0 d1 "},
      {"the limit", "bot", {}, 2, "c0 a0 "},
      {"only with attachments", "bot", {.only_with_attachments = true}, 10, "d1 "},
      {"words", "bot", {.query = "S c"}, 10, "c0 "},
      {"the bot's own address", "aliased", {.include_archive = true}, 10, "c0 "},
  };
  for (const auto& row : rows) EXPECT_EQ(ids(row.bot, row.search, row.limit), row.hits) << row.name;

  const auto arrivals = box.testpost->new_mail("bot", at("2025-01-01T08:00:00Z"));
  // Two layers are checked: the outer one says whether the mailbox answers this bot at all, the
  // inner one whether the question succeeded.
  ASSERT_TRUE(arrivals && *arrivals);
  EXPECT_EQ(arrivals->value(), std::vector<base::Instant>{at("2025-01-02T07:00:00Z")})
      << "strictly after, archived left out";
  // Unlike a search, arrivals are not sorted: a, c and d come as they stand in the file, so the
  // first time returned here is not the newest and the last is not either.
  EXPECT_EQ(box.testpost->new_mail("bot", at("2024-01-01T00:00:00Z"))->value(),
            (std::vector<base::Instant>{at("2025-01-01T08:00:00Z"), at("2025-01-02T07:00:00Z"),
                                        at("2025-01-01T08:00:00Z")}))
      << "file order";

  // "b" is gone because it is archived and answered because the outbox holds a mail with its id in
  // `in_reply_to`.
  const auto fate = box.testpost->message_fate("bot", "b");
  ASSERT_TRUE(fate && *fate);
  EXPECT_TRUE(fate->value().gone);
  EXPECT_EQ(fate->value().answered, true);
  EXPECT_EQ(box.testpost->message_fate("bot", "a")->value(), (orbrand_connectors::MessageFate{false, false}));
  // An unknown id is an error inside the answer, not a missing answer; the latter is kept for bots
  // that are not offered this mailbox.
  EXPECT_EQ(box.testpost->message_fate("bot", "zz")->error().to_string(), "no message zz");

  const auto fetched = box.testpost->attachment("bot", "d", "f.txt");
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(fetched->value().from, "F d <f@x.example>");
  // The rule about a bot's own address holds for the engine's questions too, with the same words
  // as the tools use.
  EXPECT_EQ(box.testpost->attachment("aliased", "d", "f.txt")->error().to_string(),
            "That message was not sent to your address lise@bot.example: you only see and handle mail sent there.");

  // Not offered: none for every question.
  box.testpost->set_offered([](std::string_view bot) { return bot != "elsewhere"; });
  EXPECT_FALSE(box.testpost->available_for("elsewhere"));
  EXPECT_TRUE(box.testpost->available_for("bot"));
  EXPECT_FALSE(box.testpost->find_mail("elsewhere", {}, 10));
  EXPECT_FALSE(box.testpost->new_mail("elsewhere", at("2024-01-01T00:00:00Z")));
  EXPECT_FALSE(box.testpost->message_fate("elsewhere", "a"));
  EXPECT_FALSE(box.testpost->attachment("elsewhere", "d", "f.txt"));
  EXPECT_FALSE(box.testpost->meetings("elsewhere", at("2024-01-01T00:00:00Z"), at("2026-01-01T00:00:00Z")));
}

}  // namespace
