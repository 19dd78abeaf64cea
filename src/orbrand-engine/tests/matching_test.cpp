// Receipt matching against the test mailbox's real JSON files: the one search of a call, the
// windows of days, candidates by score then distance, the mailbox's refusals, each mail read
// once, amounts in the mail, in an attachment or in the currency paid, the reading budget on a
// clock the test moves, the whole answer, and the errors in their order.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "base/json_value.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_engine/matching.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"
#include "testing/workbooks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbrand_engine::matching;
using orbrand_connectors::Connector;
using orbrand_connectors::MailSearch;

// The test mailbox with every question the matching asks written down, and a set of message ids
// whose reading it refuses as a mailbox with an alias rule does.
class Recorder final : public Connector {
 public:
  explicit Recorder(std::shared_ptr<orbrand_connectors::testpost::Testpost> inner) : inner_(std::move(inner)) {}

  std::string_view id() const override { return inner_->id(); }
  std::string label() const override { return inner_->label(); }
  std::vector<orbrand_connectors::ToolSpec> tools() const override { return inner_->tools(); }
  bool available_for(std::string_view bot) const override { return inner_->available_for(bot); }
  // The question is noted before the refusal is decided, so the log also shows ids that were
  // turned down. Ids in `refused` are answered here and never reach the inner mailbox; other ids
  // get the inner mailbox's own answer.
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override {
    const auto id = id_of(args);
    note("refuse " + std::string(tool) + " " + id);
    if (refused.contains(id)) return "That message was not sent to your address: you only see and handle mail sent there.";
    return inner_->refuse(bot, tool, args);
  }
  orbrand_connectors::ServiceAnswer<std::vector<orbrand_connectors::MailHit>> find_mail(
      std::string_view bot, const MailSearch& search, std::uint32_t limit) const override {
    // The log line carries just the limit; the search itself is kept in `searches`, so a test can
    // check its fields one by one.
    note("find_mail " + std::to_string(limit));
    searches.push_back(search);
    return inner_->find_mail(bot, search, limit);
  }
  orbrand_connectors::ServiceAnswer<orbrand_connectors::Attachment> attachment(std::string_view bot,
                                                                               std::string_view message_id,
                                                                               std::string_view file_name) const override {
    // Both the message id and the file name are noted, so a test can tell which of a mail's
    // several attachments was fetched.
    note("attachment " + std::string(message_id) + " " + std::string(file_name));
    return inner_->attachment(bot, message_id, file_name);
  }
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override {
    note("call " + std::string(tool) + " " + id_of(args));
    // The hook runs after the read is noted and before the mail is handed back, so time added here
    // counts as spent on this read. An empty std::function is skipped, since calling it would
    // throw.
    if (on_read) on_read();
    return inner_->call(bot, tool, args);
  }
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override {
    return inner_->describe(bot, tool, args);
  }

  // Returns a copy made under the lock, so the caller can walk through it without holding the
  // mutex.
  std::vector<std::string> log() const {
    const std::lock_guard held(mutex_);
    return log_;
  }
  // Keeps the lines that start with `operation`, in the order they were noted: "call" gives "call
  // testpost_read_message m1" and the like. The match is by prefix, so no operation name may begin
  // with another one.
  std::vector<std::string> log_of(std::string_view operation) const {
    std::vector<std::string> out;
    for (const auto& line : log())
      if (line.starts_with(operation)) out.push_back(line);
    return out;
  }

  // Message ids to turn down. Fill it before the match is started.
  std::set<std::string> refused;
  std::function<void()> on_read;
  // Mutable because find_mail is const in the Connector interface, yet has to record what it was
  // asked.
  mutable std::vector<MailSearch> searches;

 private:
  // Cuts the id out of the compact JSON text instead of reading the value. For {"id":"m1"} the key
  // is found at 1, the value starts 6 characters later at 7 and the next quote is at 9, which
  // leaves 2 characters, "m1". Without a string `id` the result is empty. An id containing a quote
  // would be cut short, so the test ids are plain words.
  static std::string id_of(const base::json::Value& args) {
    const auto text = args.dump();
    const auto at = text.find("\"id\":\"");
    return at == std::string::npos ? std::string() : text.substr(at + 6, text.find('"', at + 6) - at - 6);
  }
  // Const so that the const overrides can call it; the log and its mutex are mutable for the same
  // reason.
  void note(std::string line) const {
    const std::lock_guard held(mutex_);
    log_.push_back(std::move(line));
  }

  std::shared_ptr<orbrand_connectors::testpost::Testpost> inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> log_;
};

// One mail of the test inbox as JSON.
std::string mail(std::string_view id, std::string_view from, std::string_view subject, std::string_view body,
                 std::string_view received, std::string_view attachments = "[]", bool archived = false) {
  // The text values go through the JSON writer, so quotes and line feeds in them stay valid.
  // `attachments` is pasted in as it stands and must already be a JSON array.
  return std::string(R"({"id":)") + base::json::Value(id).dump() + R"(,"from":)" + base::json::Value(from).dump() +
         R"(,"to":["du@orbrand.example"],"subject":)" + base::json::Value(subject).dump() + R"(,"body":)" +
         base::json::Value(body).dump() + R"(,"received_at":)" + base::json::Value(received).dump() +
         R"(,"archived":)" + (archived ? "true" : "false") + R"(,"attachments":)" + std::string(attachments) + "}";
}

// The bot "Regnskap" with its folder, the test mailbox behind the recorder, and a reading clock
// the test moves.
struct Bookkeeping {
  // The members are initialised in the order they are declared below, whatever the order here.
  // `inbox.json` is written in the body, after the mailbox is opened and the matching is built, so
  // the mails must be picked up when a search is made.
  explicit Bookkeeping(const std::vector<std::string>& inbox)
      : user(world.home.path() / "me"),
        home_env("HOME", user.c_str()),
        folders_env("ORBRAND_FOLDERS", (user / "Orbrand").c_str()),
        tz("Europe/Oslo"),
        bot(world.bot("Regnskap")),
        testpost(MUST(orbrand_connectors::testpost::Testpost::open(world.home.path() / "testpost"))),
        mailbox(std::make_shared<Recorder>(testpost)),
        matching(world.home.path(), {mailbox}, world.shared,
                 [seconds = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load())); }) {
    // The folder has to exist before `statement` writes into it; an ofstream creates no
    // directories and would fail without a word.
    fs::create_directories(folder());
    std::string json = "[";
    // Commas go between the mails and not after the last; an empty `inbox` gives the valid empty
    // list [].
    for (std::size_t i = 0; i < inbox.size(); ++i) json += (i > 0 ? "," : "") + inbox[i];
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a test goes on.
    std::ofstream(world.home.path() / "testpost" / "inbox.json") << json << "]";
  }
  fs::path folder() const { return user / "Orbrand" / "Regnskap"; }
  // The header is row 1 of the file, so the first line of `rows` appears as "row 2" in the
  // answers. A later call replaces the whole list. Rows end in a semicolon when the fourth column,
  // the amount in foreign currency, is empty.
  void statement(const std::string& rows) {
    std::ofstream(folder() / "konto.csv") << "Dato;Tekst;Beløp;Valutabeløp\n" << rows;
  }
  // Runs the tool as a bot would and returns its text. An error of the tool comes back as the
  // error, so tests can unwrap with MUST, and an outcome of a kind other than Outside also becomes
  // an error. The source label is checked on each successful call, with EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  base::Result<std::string> match(std::string_view args = R"({"file":"konto.csv"})") {
    auto outcome = matching.call(bot, "mail_match_transactions", MUST(base::json::Value::parse(args)));
    if (!outcome) return std::move(outcome).error();
    const auto* outside = std::get_if<orbrand_connectors::Outcome::Outside>(&outcome.value().variant());
    if (outside == nullptr) return base::fail("not outside text");
    EXPECT_EQ(outside->source, "the mailbox, matched with the transaction list");
    return outside->text;
  }

  // The order of these members matters. `user` is built from the world's home, the environment and
  // time zone are set before the bot and the mailbox are made, and `seconds` exists before the
  // clock given to `matching` captures it. Destruction runs the other way, so `matching` goes
  // first and the world last.
  shared_test::World world;
  fs::path user;
  testing_support::ScopedEnv home_env;
  testing_support::ScopedEnv folders_env;
  testing_support::ScopedTz tz;
  std::string bot;
  // The reading clock in whole seconds, shared by the clock function and by a test's `on_read`. It
  // stands still at 1000 until a test adds to it.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<orbrand_connectors::testpost::Testpost> testpost;
  std::shared_ptr<Recorder> mailbox;
  Matching matching;
};

// The fixed end of the answer. It begins with the blank line that parts it from the last section,
// so expected texts append it directly.
constexpr std::string_view closing =
    "\n\nSave a receipt with documents_save_attachment (id, the attachment's name, save_as, folder); for one with its "
    "amount only in the mail, read it to see what it is. A foreign amount: currency_rate.";

TEST(Matching, TheWholeAnswerFromOneSearch) {
  // Four of these five mails lie in the searched days; m5 from 1 April does not, which is why the
  // answer counts 4. In m3 the amount is missing from the body and stands in two attachments, of
  // which the .bin one must be passed over.
  Bookkeeping book({
      mail("m1", "Tornvang AS <post@tornvang.no>", "Kvittering 1043", "Sum å betale: 1 490,00 kr", "2026-05-14T09:00:00+02:00"),
      mail("m2", "Figma <billing@figma.com>", "Your receipt", "Amount paid: USD 120.00", "2026-05-15T23:30:00+02:00"),
      mail("m3", "Kiwi Grünerløkka <kvittering@kiwi.no>", "Din handel", "Takk for handelen.", "2026-05-16T12:00:00+02:00",
           R"([{"name":"vilkår.bin","text":"89,90 kr"},{"name":"kvittering.txt","text":"Totalt 89,90 kr"},{"name":"annen.txt","text":"Totalt 12,00 kr"}])"),
      mail("m4", "Elkjøp <ordre@elkjop.no>", "Ordre 55", "Totalt 999,00 kr", "2026-05-18T08:00:00+02:00",
           R"([{"name":"ordre.txt","text":"Totalt 999,00 kr"}])", true),
      mail("m5", "Kiwi <info@kiwi.no>", "Ukens tilbud", "Kjøp 3 betal for 2", "2026-04-01T10:00:00+02:00"),
  });
  // One row for each way a match can end. Row 3 fits through its currency amount, USD 120.00, as 1
  // 301,50 is nowhere in the mail. Row 5 finds Tornvang's mail three days earlier but not 500,00,
  // so it is only likely. Row 6 shares no name with a mail. Row 7 has its amount both in the body
  // and in the attachment, and the answer names the mail.
  book.statement(
      "14.05.2026;VISA 1234 Tornvang AS OSLO;-1 490,00;\n"
      "15.05.2026;Figma;-1 301,50;USD 120.00\n"
      "16.05.2026;Kiwi Grünerløkka;-89,90;\n"
      "17.05.2026;Tornvang;-500,00;\n"
      "18.05.2026;Overføring 1234;-50,00;\n"
      "19.05.2026;Elkjøp;-999,00;\n");
  // The whole text is compared, so a change to wording, order, spacing or number format shows up
  // here.
  const auto text = MUST(book.match());
  EXPECT_EQ(text,
            "6 transactions from 2026-05-14 to 2026-05-19; 4 mails searched from 2026-05-09 to 2026-06-02.\n"
            "\nSure: the amount is in the mail or its attachment (4):\n"
            "- row 2 · 2026-05-14 · -1 490,00 · VISA 1234 Tornvang AS OSLO → id m1 · Tornvang AS <post@tornvang.no> · "
            "«Kvittering 1043» · 2026-05-14 · the amount is in the mail\n"
            "- row 3 · 2026-05-15 · -1 301,50 · Figma → id m2 · Figma <billing@figma.com> · «Your receipt» · 2026-05-15 · "
            "the amount is in the mail\n"
            "- row 4 · 2026-05-16 · -89,90 · Kiwi Grünerløkka → id m3 · Kiwi Grünerløkka <kvittering@kiwi.no> · "
            "«Din handel» · 2026-05-16 · the amount is in the attachment «kvittering.txt»\n"
            "- row 7 · 2026-05-19 · -999,00 · Elkjøp → id m4 · Elkjøp <ordre@elkjop.no> · «Ordre 55» · 2026-05-18 · "
            "the amount is in the mail"
            "\n\nLikely: name and date fit, the amount not found (1):\n"
            "- row 5 · 2026-05-17 · -500,00 · Tornvang → id m1 · Tornvang AS <post@tornvang.no> · «Kvittering 1043» · "
            "2026-05-14"
            "\n\nNo mail found (1):\n"
            "- row 6 · 2026-05-18 · -50,00 · Overføring 1234" +
                std::string(closing));
  // One search for the whole period, the archive included; m1 read once for two transactions;
  // of m3 only the first readable attachment fetched.
  ASSERT_EQ(book.mailbox->searches.size(), 1u);
  // The window runs from 5 days before the first transaction to 14 days after the last: 14 May
  // gives 9 May, and 19 May gives 2 June. `before` is exclusive, hence 3 June, while the answer's
  // header names 2 June as the last day.
  const auto& search = book.mailbox->searches[0];
  EXPECT_EQ(search.since, std::chrono::year_month_day(std::chrono::year(2026), std::chrono::May, std::chrono::day(9)));
  EXPECT_EQ(search.before, std::chrono::year_month_day(std::chrono::year(2026), std::chrono::June, std::chrono::day(3)));
  // Without the archive m4 would not be found, and row 7 would have no mail.
  EXPECT_TRUE(search.include_archive);
  EXPECT_FALSE(search.only_with_attachments);
  // No query is sent: one search fetches the period's mails for all the transactions, and names
  // are compared afterwards.
  EXPECT_FALSE(search.query);
  EXPECT_EQ(book.mailbox->log_of("find_mail"), std::vector<std::string>{"find_mail 3000"});
  // Mails are read in the order of the transactions that first need them. Row 5 adds no line, as
  // m1 was already read for row 2.
  EXPECT_EQ(book.mailbox->log_of("call"),
            (std::vector<std::string>{"call testpost_read_message m1", "call testpost_read_message m2",
                                      "call testpost_read_message m3", "call testpost_read_message m4"}));
  // The attachment of m4 is fetched although its body already holds the amount.
  EXPECT_EQ(book.mailbox->log_of("attachment"),
            (std::vector<std::string>{"attachment m3 kvittering.txt", "attachment m4 ordre.txt"}));
  // Five transactions have a candidate but the mailbox is asked about four mails, so the answer
  // for m1 is kept as well as its text.
  EXPECT_EQ(book.mailbox->log_of("refuse").size(), 4u);
}

TEST(Matching, WindowsOfDays) {
  // The mail arrived 6 days before the one transaction, a single day outside the default window of
  // 5 days.
  Bookkeeping book({mail("m1", "Tornvang <a@tornvang.no>", "Kvittering", "", "2026-05-08T12:00:00+02:00")});
  book.statement("14.05.2026;Tornvang;-1,00;\n");
  // `candidate` tells whether the mail of 8 May falls inside the window and so takes the
  // transaction out of "No mail found".
  struct Case {
    std::string_view args;
    std::string_view header;
    bool candidate;
  };
  // Whole numbers out of range are moved to the nearest bound: -3 becomes 0, 99 days before
  // becomes 30 (14 April), and 100 days after becomes 60 (13 July). A value that is no usable
  // integer gives the default 5: the fraction 6.0, the string "6", and 18446744073709551615, which
  // is too large for a signed 64-bit number. Had 6.0 been taken as 6, the mail would have been
  // found.
  const Case cases[] = {
      {R"({"file":"konto.csv","days_before":5})", "0 mails searched from 2026-05-09 to 2026-05-28.", false},
      {R"({"file":"konto.csv","days_before":6})", "1 mails searched from 2026-05-08 to 2026-05-28.", true},
      {R"({"file":"konto.csv","days_before":-3,"days_after":100})", "0 mails searched from 2026-05-14 to 2026-07-13.", false},
      {R"({"file":"konto.csv","days_before":99,"days_after":-1})", "1 mails searched from 2026-04-14 to 2026-05-14.", true},
      {R"({"file":"konto.csv","days_before":6.0})", "0 mails searched from 2026-05-09 to 2026-05-28.", false},
      {R"({"file":"konto.csv","days_before":"6"})", "0 mails searched from 2026-05-09 to 2026-05-28.", false},
      {R"({"file":"konto.csv","days_before":18446744073709551615})", "0 mails searched from 2026-05-09 to 2026-05-28.", false},
  };
  // Every section header stands even at 0.
  EXPECT_EQ(MUST(book.match()),
            "1 transactions from 2026-05-14 to 2026-05-14; 0 mails searched from 2026-05-09 to 2026-05-28.\n"
            "\nSure: the amount is in the mail or its attachment (0):\n"
            "\n\nLikely: name and date fit, the amount not found (0):\n"
            "\n\nNo mail found (1):\n- row 2 · 2026-05-14 · -1,00 · Tornvang" +
                std::string(closing));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto text = MUST(book.match(c.args));
    EXPECT_NE(text.find(c.header), std::string::npos) << text;
    // The two sides agree when the transaction is missing from the last section exactly in the
    // cases where the mail is a candidate.
    EXPECT_EQ(text.find("No mail found (1)") == std::string::npos, c.candidate) << text;
  }
}

// A mailbox that finds mail outside the window (as a real one may, by its own day boundaries)
// still gives no candidate there; scores outrank distance.
TEST(Matching, ScoresBeforeDistanceAndTheMailboxsRefusals) {
  // "far" is 6 days off but matches both words of the name, while "near" and "third" match just
  // Nordlys, at 0 and 1 days.
  Bookkeeping book({
      mail("near", "Nordlys <a@nordlys.no>", "Hei", "", "2026-05-14T12:00:00+02:00"),
      mail("far", "Nordlys Kafé <b@nordlys.no>", "Kvittering kafé", "", "2026-05-20T12:00:00+02:00"),
      mail("third", "Nordlys <c@nordlys.no>", "Kvittering", "", "2026-05-13T12:00:00+02:00"),
  });
  book.statement("14.05.2026;Nordlys Kafé;-1,00;\n");
  auto text = MUST(book.match());
  EXPECT_NE(text.find("- row 2 · 2026-05-14 · -1,00 · Nordlys Kafé → id far"), std::string::npos) << text;
  // The best score is read first and equal scores go by distance, so "near" comes second. Two
  // mails are read for the transaction, and "third" is left alone.
  EXPECT_EQ(book.mailbox->log_of("call"),
            (std::vector<std::string>{"call testpost_read_message far", "call testpost_read_message near"}));

  // The first candidate refused: the second and third are read, and asking stops there.
  Bookkeeping refusing({
      mail("a", "Nordlys <a@nordlys.no>", "1", "", "2026-05-14T12:00:00+02:00"),
      mail("b", "Nordlys <b@nordlys.no>", "2", "", "2026-05-15T12:00:00+02:00"),
      mail("c", "Nordlys <c@nordlys.no>", "3", "", "2026-05-16T12:00:00+02:00"),
      mail("d", "Nordlys <d@nordlys.no>", "4", "", "2026-05-17T12:00:00+02:00"),
  });
  // Set before the match, so the nearest candidate is turned down the first time it is asked for.
  refusing.mailbox->refused = {"a"};
  // Two rows with the same text and day have the same candidates, which shows that refusals and
  // reads are shared between transactions.
  refusing.statement("14.05.2026;Nordlys;-1,00;\n14.05.2026;Nordlys;-2,00;\n");
  text = MUST(refusing.match());
  // A refused mail does not use up one of the two reads, so c is asked for after b. Each id is
  // asked about once although both rows need it, and d is not reached.
  EXPECT_EQ(refusing.mailbox->log_of("refuse"),
            (std::vector<std::string>{"refuse testpost_read_message a", "refuse testpost_read_message b",
                                      "refuse testpost_read_message c"}));
  EXPECT_EQ(refusing.mailbox->log_of("call"),
            (std::vector<std::string>{"call testpost_read_message b", "call testpost_read_message c"}));
  // Neither amount is in b or c, and a refusal among the candidates does not push a transaction
  // down to "No mail found".
  EXPECT_NE(text.find("Likely: name and date fit, the amount not found (2):"), std::string::npos) << text;
}

TEST(Matching, NameMatchingByPrefix) {
  // The subjects, bodies and days are alike, so the sender's name alone decides which mail fits.
  Bookkeeping book({
      mail("m1", "Tornvangbutikken <a@x.no>", "Hei", "", "2026-05-14T12:00:00+02:00"),
      mail("m2", "Abcdef <b@x.no>", "Hei", "", "2026-05-14T12:00:00+02:00"),
  });
  // "torn" (4 bytes) begins a mail name; "abc" (3 bytes) matches only itself; "tornvangbutikken
  // oslo" begins with no mail name of 3 bytes or less; "abcdefgh" begins with "abcdef".
  book.statement("14.05.2026;Torn;-1,00;\n14.05.2026;Abc;-1,00;\n14.05.2026;Abcdefgh;-1,00;\n");
  const auto text = MUST(book.match());
  // Here the statement's word is the shorter one; in row 4 it is the longer one, so the prefix may
  // lie on either side.
  EXPECT_NE(text.find("- row 2 · 2026-05-14 · -1,00 · Torn → id m1"), std::string::npos) << text;
  // The count and the line feed after the name pin this row as the sole one in its section.
  EXPECT_NE(text.find("No mail found (1):\n- row 3 · 2026-05-14 · -1,00 · Abc\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- row 4 · 2026-05-14 · -1,00 · Abcdefgh → id m2"), std::string::npos) << text;
}

TEST(Matching, TheReadingBudget) {
  Bookkeeping book({mail("m1", "Alfa <a@x.no>", "", "", "2026-05-14T12:00:00+02:00"),
                    mail("m2", "Beta <b@x.no>", "", "", "2026-05-14T12:00:00+02:00"),
                    mail("m3", "Gamma <c@x.no>", "", "2,00 kr", "2026-05-14T12:00:00+02:00"),
                    mail("m4", "Delta <d@x.no>", "", "", "2026-05-14T12:00:00+02:00")});
  // Each read takes 46 seconds: the first two transactions are read (0 s and 46 s), the rest not.
  book.mailbox->on_read = [seconds = book.seconds] { *seconds += 46; };
  // Gamma's mail does contain 2,00, so that row would be sure if its mail were read. Ingen has no
  // mail at all and stands between two rows that do.
  book.statement(
      "14.05.2026;Alfa;-1,00;\n14.05.2026;Beta;-1,00;\n14.05.2026;Gamma;-2,00;\n14.05.2026;Ingen;-1,00;\n"
      "14.05.2026;Delta;-1,00;\n");
  const auto text = MUST(book.match());
  EXPECT_EQ(book.mailbox->log_of("call").size(), 2u);
  // Running out of time loses no transaction: the two unread rows, Gamma and Delta, keep the
  // candidate found by name and day and are listed with the two that were read.
  EXPECT_NE(text.find("Likely: name and date fit, the amount not found (4):"), std::string::npos) << text;
  EXPECT_NE(text.find("- row 4 · 2026-05-14 · -2,00 · Gamma → id m3 · Gamma <c@x.no> · «» · 2026-05-14\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("No mail found (1):\n- row 5 · 2026-05-14 · -1,00 · Ingen"), std::string::npos) << text;
  // The note counts Gamma and Delta but not Ingen, which had nothing to read. It stands between
  // the last section and the closing text.
  EXPECT_NE(text.find("\n\n2 of the likely were not read for their amount: time ran out. Call again with `from` and "
                      "`to` for those days to check them.\n\nSave a receipt"),
            std::string::npos)
      << text;
}

TEST(Matching, ErrorsInTheirOrder) {
  Bookkeeping book({});
  book.statement("14.05.2026;Tornvang;-1,00;\n");
  // Gives the error as text, or "no error" if the call succeeds, so that an unexpected success
  // shows up as a readable difference.
  const auto error = [&](std::string_view tool, std::string_view args) {
    auto outcome = book.matching.call(book.bot, tool, MUST(base::json::Value::parse(args)));
    return outcome ? std::string("no error") : outcome.error().to_string();
  };
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string want;
  };
  // Several rows hold more than one mistake, and the message shows which is checked first: the
  // days are checked before the file is looked for, so the missing nope.csv goes unmentioned.
  // Spaces around a day are trimmed, and a blank or non-string day counts as not given. The last
  // two rows need a readable list: one has no transaction left from 1 June on, the other names a
  // column the header lacks.
  const Case cases[] = {
      {"mail_match", R"({"from":"x"})", "unknown tool mail_match"},
      {"mail_match_transactions", R"({"from":" 14.05.2026 ","file":"nope.csv"})",
       "`from` is a day as YYYY-MM-DD, not «14.05.2026»"},
      {"mail_match_transactions", R"({"from":"2026-05-01","to":"mai","file":"nope.csv"})",
       "`to` is a day as YYYY-MM-DD, not «mai»"},
      {"mail_match_transactions", R"({"from":" ","to":7,"file":"nope.csv"})",
       "there is no «nope.csv» in your folder or among the files sent in the chat"},
      {"mail_match_transactions", R"({"file":"konto.csv","from":"2026-06-01"})",
       "No transactions with a day and an amount were found in the list (or in the days asked for)."},
      {"mail_match_transactions", R"({"file":"konto.csv","columns":{"text":"Navn"}})",
       "there is no column «Navn» in the first row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error(c.tool, c.args), c.want);
  }
  // None of them touched the mailbox.
  EXPECT_TRUE(book.mailbox->log_of("find_mail").empty());

  using orbrand_connectors::testing::TestConnector;
  const auto args = MUST(base::json::Value::parse(R"({"file":"konto.csv"})"));
  struct Mailbox {
    std::string_view description;
    std::string want;
  };
  // Three ways a mailbox can fail: it is offered to no bot, it is offered but cannot search mail,
  // or its search fails. In the last case the service's own message is passed on unchanged.
  const Mailbox mailboxes[] = {
      {R"({"id":"gmail","available_to":[]})", "you have no mailbox"},
      {R"({"id":"gmail"})", "you have no mailbox to search"},
      {R"({"id":"gmail","find_mail":{"error":"Gmail answered 401 Unauthorized"}})", "Gmail answered 401 Unauthorized"},
  };
  for (const auto& m : mailboxes) {
    SCOPED_TRACE(m.description);
    const Matching matching(book.world.home.path(), {MUST(TestConnector::from_json(m.description))}, book.world.shared);
    // Has force in the first row alone, where the tool must not be available; for the other rows
    // the expression is false whatever `available_for` says.
    EXPECT_FALSE(matching.available_for(book.bot) && m.want == "you have no mailbox");
    // The call is made even where the tool is not available, so `call` has to check the mailbox
    // for itself.
    const auto outcome = matching.call(book.bot, "mail_match_transactions", args);
    EXPECT_EQ(outcome ? std::string("no error") : outcome.error().to_string(), m.want);
  }
}

// A picture, a missing file and an unreadable attachment add no amounts; an EHF invoice in the
// attachment is read and its sender's account noted.
TEST(Matching, AttachmentsThatGiveNoAmount) {
  // The bodies are empty, so an amount can come from an attachment alone. Alfa's picture holds no
  // real image and Beta's file does not exist. Gamma's .bin has the right amount but is passed
  // over for the .txt after it.
  Bookkeeping book({
      mail("m1", "Alfa <a@x.no>", "Kvittering", "", "2026-05-14T12:00:00+02:00",
           R"([{"name":"kvittering.png","text":"not a png"}])"),
      mail("m2", "Beta <b@x.no>", "Kvittering", "", "2026-05-14T12:00:00+02:00",
           R"([{"name":"borte.pdf","file":"borte.pdf"}])"),
      mail("m3", "Gamma <c@x.no>", "Kvittering", "", "2026-05-14T12:00:00+02:00",
           R"([{"name":"notes.bin","text":"1,00 kr"},{"name":"totalt.txt","text":"Totalt 1,00 kr"}])"),
  });
  book.statement("14.05.2026;Alfa;-1,00;\n14.05.2026;Beta;-1,00;\n14.05.2026;Gamma;-1,00;\n");
  const auto text = MUST(book.match());
  // Naming totalt.txt proves that the amount was not taken from notes.bin, which holds the same
  // 1,00.
  EXPECT_NE(text.find("Sure: the amount is in the mail or its attachment (1):\n- row 4 · 2026-05-14 · -1,00 · Gamma → "
                      "id m3 · Gamma <c@x.no> · «Kvittering» · 2026-05-14 · the amount is in the attachment «totalt.txt»"),
            std::string::npos)
      << text;
  // Alfa and Beta stay likely: an attachment that cannot be read neither fails the whole call nor
  // drops its mail.
  EXPECT_NE(text.find("Likely: name and date fit, the amount not found (2):"), std::string::npos) << text;
}

// Statements saved as workbooks by LibreOffice and by openpyxl, in both date systems: their day
// cells are dates, so the transactions are found as from the same list in CSV. A day that is
// text still reads; an empty day and one before the system's first leave their rows out.
TEST(Matching, StatementWorkbooksWithDateCells) {
  REQUIRE_PROGRAM("/usr/bin/soffice");
  REQUIRE_PYTHON_MODULE("openpyxl");
  testing_support::TempHome made;
  std::vector<fs::path> workbooks;
  std::vector<fs::path> sources;
  // The two days are the ones from which a sheet counts its date numbers, so the same calendar day
  // is stored as a different number in each file.
  for (const std::string system : {"1899-12-30", "1904-01-01"}) {
    sources.push_back(made.path() / ("libreoffice-" + system + ".fods"));
    std::ofstream(sources.back()) << testing_support::statement_fods(system);
    workbooks.push_back(made.path() / "out" / ("libreoffice-" + system + ".xlsx"));
  }
  const auto converted = testing_support::convert_with_libreoffice(made.path(), sources, "xlsx");
  // Stops here on failure, since the loop below copies the converted files.
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  for (const std::string system : {"1900", "1904"}) {
    workbooks.push_back(made.path() / ("openpyxl-" + system + ".xlsx"));
    // The script gets the target path and the date system as its arguments. Sheet rows 4 to 6 get
    // a date format by hand, so -1 is a date cell that lies before the first day of either system,
    // while '14.03.2026' stays text.
    const auto written = testing_support::python(
        "import datetime, openpyxl, sys\n"
        "book = openpyxl.Workbook()\n"
        "if sys.argv[2] == '1904':\n"
        "    book.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904\n"
        "sheet = book.active\n"
        "sheet.title = 'Konto'\n"
        "sheet.append(['Dato', 'Tekst', 'Beløp'])\n"
        "sheet.append([datetime.date(2026, 3, 14), 'Acme AS', -149])\n"
        "sheet.append([datetime.datetime(2026, 3, 14, 9, 30), 'Figma', 12.5])\n"
        "sheet.append(['14.03.2026', 'Text date', -1])\n"
        "sheet.append([None, 'No date', -2])\n"
        "sheet.append([-1, 'Before', -3])\n"
        "for row in range(4, 7):\n"
        "    sheet.cell(row=row, column=1).number_format = 'yyyy-mm-dd'\n"
        "book.save(sys.argv[1])\n",
        {workbooks.back().string(), system});
    ASSERT_EQ(written.exit_code, 0) << written.err;
  }

  for (const auto& workbook : workbooks) {
    SCOPED_TRACE(workbook.filename().string());
    // A fresh home for each workbook, so no list or mail is left over from the one before.
    Bookkeeping book({mail("m1", "Acme AS <faktura@acme.no>", "Kvittering", "Sum: 149,00 kr", "2026-03-14T12:00:00+01:00")});
    fs::copy_file(workbook, book.folder() / "konto.xlsx");
    const auto text = MUST(book.match(R"({"file":"konto.xlsx"})"));
    // One expected text serves all four workbooks. Of five data rows, rows 2 to 4 count as
    // transactions; the empty day and the one before the first are left out without an error. The
    // time of day in row 3 is dropped, and 12.5 is written as 12,50.
    EXPECT_EQ(text,
              "3 transactions from 2026-03-14 to 2026-03-14; 1 mails searched from 2026-03-09 to 2026-03-28.\n"
              "\nSure: the amount is in the mail or its attachment (1):\n"
              "- row 2 · 2026-03-14 · -149,00 · Acme AS → id m1 · Acme AS <faktura@acme.no> · «Kvittering» · "
              "2026-03-14 · the amount is in the mail"
              "\n\nLikely: name and date fit, the amount not found (0):\n"
              "\n\nNo mail found (2):\n"
              "- row 3 · 2026-03-14 · 12,50 · Figma\n"
              "- row 4 · 2026-03-14 · -1,00 · Text date" +
                  std::string(closing));
  }
}

TEST(Matching, TheToolAndItsCards) {
  Bookkeeping book({});
  const auto tools = book.matching.tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "mail_match_transactions");
  EXPECT_EQ(tools[0].klass, orbrand_policy::ActionClass::Read);
  // The schema is compared as text, so the order of its properties is pinned too: `file` comes
  // first, then `from`.
  const auto schema = tools[0].schema.dump();
  EXPECT_TRUE(schema.starts_with(R"({"type":"object","properties":{"file":{"type":"string","description":"The list's name, e.g. \"transactions.csv\""},"from":)"))
      << schema;
  // The same upper bound of 30 that a larger `days_before` is cut down to in WindowsOfDays.
  EXPECT_NE(schema.find(R"("days_before":{"type":"integer","minimum":0,"maximum":30,)"), std::string::npos) << schema;
  EXPECT_TRUE(schema.ends_with(R"(,"required":["file"]})")) << schema;
  EXPECT_EQ(book.matching.label(), "Receipts matched");
  const auto args = MUST(base::json::Value::parse(R"({"file": "konto.csv", "days_after": 3})"));
  // The title is the arguments as compact JSON with the keys in their given order; the spaces of
  // the input are gone.
  EXPECT_EQ(book.matching.describe(book.bot, "mail_match_transactions", args).title, R"({"file":"konto.csv","days_after":3})");
  EXPECT_EQ(book.matching.title_offline(book.bot, "mail_match_transactions", args), R"({"file":"konto.csv","days_after":3})");
  EXPECT_TRUE(book.matching.available_for(book.bot));
  // The recorder passes the question on to this same mailbox object, so withdrawing the offer here
  // takes the tool away at once.
  book.testpost->set_offered([](std::string_view) { return false; });
  EXPECT_FALSE(book.matching.available_for(book.bot));
}

}  // namespace
