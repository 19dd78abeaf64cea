// The Mail on Mac connector against tests/fakes/applemail.py, the stand-in that answers the ten
// scripts' contracts over Maildir folders and logs every call: listings (which scripts run with
// which arguments, the filters, the lines), reading, attachments, the engine's questions, the
// refusals, the cards and sending, with what reached the outbox read back by Python's email
// package (strict policy) and mblaze's mshow.

#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "base/sha256.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::MailSearch;
using orbrand_connectors::MessageFate;
using orbrand_connectors::Outcome;
using orbrand_connectors::applemail::AppleMail;
using orbrand_connectors::applemail::LS;
using testing_support::ScopedEnv;
using namespace std::chrono_literals;

// Whether a time the connector gave stands for a message dated `real`, in an answer to a call that
// took `took`. The connector adds each age to the time it read before starting the script, and
// the stand-in counts ages from its own start, so a given time comes early by at most as long as
// the call took (and the age's rounding), and never late.
bool stands_for(base::Instant given, base::Instant real, std::chrono::nanoseconds took) {
  // `early` is how far the given time lies before the real one. A difference that cannot be
  // computed becomes the largest duration, which fails the upper bound. For a call that took 0.5
  // s, a time 1.4 s early passes (1.4 <= 1.5) and one 1.6 s early does not; a second of lateness
  // is allowed for rounding.
  const auto early = real.since(given).value_or(std::chrono::nanoseconds::max());
  return early >= -std::chrono::nanoseconds(1s) && early <= took + 1s;
}

// How long a call took, on the row's own clock.
template <class F>
std::chrono::nanoseconds timed(F&& call) {
  // The callable runs once and its result is dropped, so callers store what they need through a
  // captured reference. If the clock gives no difference, the answer is zero, which leaves
  // `stands_for` only its one second of slack.
  const auto asked = base::Instant::now();
  call();
  return base::Instant::now().since(asked).value_or(std::chrono::nanoseconds(0));
}

// Mail counts as sent here by its To or its Cc: in the fixture m1 and m4 carry the address in To,
// m5 only in Cc, and m2 and m3 not at all.
constexpr const char* alias = "kvittering@firma.no";

// "kari" has the alias, "ola" none; "none" is not connected to Mail.
class Bots final : public orbrand_connectors::Accounts {
 public:
  // Empty until World's constructor points it at a real directory. Attachments named in a mail are
  // looked up under it.
  fs::path folder;
  std::optional<std::string> account_for(std::string_view bot) const override {
    if (bot == "none") return std::nullopt;
    return std::string("Mail");
  }
  std::optional<std::string> alias_for(std::string_view bot) const override {
    if (bot == "kari") return std::string(alias);
    return std::nullopt;
  }
  std::optional<fs::path> folder_for(std::string_view) const override { return folder; }
};

base::json::Value value(const Json& json) { return base::json::from_raw(json); }

// One file in the fixture. World writes it as `key:2,flags` in the box's `cur` folder, the Maildir
// naming in which S marks a message as seen and R as replied to.
struct Message {
  std::string account;  // the account's folder
  std::string box;      // "inbox" or "archive"
  std::string key;      // Maildir order
  std::string flags;
  std::string text;
};

std::string plain(const std::string& headers, const std::string& body) {
  return headers + "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body;
}

std::string with_file(const std::string& headers, const std::string& body, const std::string& name,
                      const std::string& content) {
  // The newline before each boundary line belongs to the boundary and not to the part, so the
  // attachment's bytes are exactly `content`. TheEnginesQuestions compares them without any
  // trimming and relies on this.
  return headers +
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
         "charset=utf-8\n\n" +
         body + "\n--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"" + name + "\"\n\n" +
         content + "\n--b--\n";
}

// The sender is written with an HTML entity on purpose: listings, reads and search hits are all
// expected to show a plain ampersand.
const std::string m1_headers =
    "From: Butikk &amp; Co <post@butikk.no>\nTo: kvittering@firma.no\nSubject: Kvittering okt\n"
    "Date: Sat, 03 Oct 2026 10:00:00 +0000\nMessage-ID: <m1@x.no>\n";
const std::string m4_headers =
    "From: Butikk <post@butikk.no>\nTo: kvittering@firma.no\nSubject: Kvittering sep\n"
    "Date: Thu, 03 Sep 2026 10:00:00 +0000\nMessage-ID: <m4@x.no>\n";

// Each message is there for an edge. m1 lies in both the inbox and the archive under one
// Message-ID, and only its inbox copy is unread; m2 is flagged as replied to; m3 has no Date; m4
// is only archived; m5 reaches the bot's address through Cc. The body of m5 puts three two-byte
// letters after 150 characters, so a cut counted in bytes gives a different text from one counted
// in characters.
std::vector<Message> mailboxes() {
  return {
      {"privat", "inbox", "k2", "", with_file(m1_headers, "Takk for handelen", "kvittering.txt", "Sum 100 kr")},
      {"privat", "inbox", "k1", "RS",
       plain("From: Ola <ola@x.no>\nTo: kari@privat.no\nSubject: Hei\nDate: Mon, 05 Oct 2026 09:00:00 +0000\n"
             "Message-ID: <m2@x.no>\n",
             "Hei Kari")},
      {"privat", "inbox", "k3", "S",
       plain("From: Per <per@x.no>\nTo: kari@privat.no\nSubject: Uten dato\nMessage-ID: <m3@x.no>\n", "Ingen dato")},
      {"privat", "archive", "a1", "S", with_file(m1_headers, "Takk for handelen", "kvittering.txt", "Sum 100 kr")},
      {"privat", "archive", "a2", "S", with_file(m4_headers, "September", "kvittering-sep.txt", "Sum 50 kr")},
      {"jobb", "inbox", "j1", "S",
       plain("From: Sjef <sjef@jobb.no>\nTo: kari@jobb.no\nCc: kvittering@firma.no\nSubject: Møte\n"
             "Date: Sun, 04 Oct 2026 12:00:00 +0000\nMessage-ID: <m5@x.no>\n",
             std::string(150, 'a') + "æøå" + std::string(150, 'b'))},
  };
}

// Privat names an archive mailbox and Jobb does not, which is what makes archiving from Jobb fail.
// Gammel is switched off and must not show up among the accounts. `ids` gives each Message-ID its
// Mail number, so both copies of m1 share 101.
const Json accounts_json = Json::parse(R"({
  "accounts": [
    {"name": "Privat", "addresses": ["kari@privat.no"], "enabled": true, "folder": "privat", "archive": "Archive"},
    {"name": "Jobb", "addresses": ["kari@jobb.no"], "enabled": true, "folder": "jobb"},
    {"name": "Gammel", "addresses": ["kari@gammel.no"], "enabled": false, "folder": "gammel"}],
  "ids": {"m1@x.no": 101, "m2@x.no": 102, "m3@x.no": 103, "m4@x.no": 104, "m5@x.no": 105}})");

// The dates of the fixture's messages, which listed times are compared against.
const std::vector<std::pair<std::string, std::string>> dates = {
    {"2026-10-03T10:00:00+00:00", "m1"}, {"2026-10-05T09:00:00+00:00", "m2"}, {"2026-09-03T10:00:00+00:00", "m4"},
    {"2026-10-04T12:00:00+00:00", "m5"}};

// Members are initialised in the order written: `fixture` and `temporary` need `home`, and
// `tmpdir` needs `temporary`. The environment variables hold for the whole process, so while a
// second World is alive, scripts started by either one work on the newer fixture.
struct World {
  testing_support::TempHome home;
  // Days such as `since` and `before` are then read the same way on any machine, whatever its own
  // time zone.
  ScopedEnv tz{"TZ", "UTC"};
  fs::path fixture = home.path() / "mail";
  fs::path temporary = home.path() / "tmp";
  ScopedEnv tmpdir{"TMPDIR", temporary.c_str()};
  std::unique_ptr<ScopedEnv> program;
  std::unique_ptr<ScopedEnv> fixture_env;
  std::shared_ptr<Bots> bots = std::make_shared<Bots>();
  std::unique_ptr<AppleMail> mail;

  // The script's path and fixture are set in the environment, then the folders and messages are
  // written, and the connector is made last. Both boxes are created for every account, even one
  // whose JSON names no archive, so that case differs only in its settings.
  explicit World(const std::vector<Message>& messages = mailboxes(), const Json& accounts = accounts_json) {
    const auto stand_in = testing_support::source_dir() / "tests/fakes/applemail.py";
    program = std::make_unique<ScopedEnv>("ORBRAND_APPLEMAIL", stand_in.c_str());
    fixture_env = std::make_unique<ScopedEnv>("ORBRAND_APPLEMAIL_FIXTURE", fixture.c_str());
    fs::create_directories(temporary);
    for (const auto& account : accounts["accounts"])
      for (const char* box : {"inbox", "archive"})
        for (const char* sub : {"cur", "new", "tmp"})
          fs::create_directories(fixture / account["folder"].get<std::string>() / box / sub);
    std::ofstream(fixture / "accounts.json") << accounts.dump();
    for (const auto& m : messages)
      std::ofstream(fixture / m.account / m.box / "cur" / (m.key + ":2," + m.flags)) << m.text;
    bots->folder = home.path() / "Post";
    fs::create_directories(bots->folder);
    mail = std::make_unique<AppleMail>(bots);
  }

  // The scripts run, with their arguments, since the last look.
  std::vector<Json> calls() {
    // Reading also removes the log, so a bare `calls()` in a test throws away what was logged so
    // far and the next look starts from nothing. With no log file the loop does not run, the
    // removal does nothing, and the result is empty.
    std::vector<Json> out;
    std::ifstream in(fixture / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    fs::remove(fixture / "log.jsonl");
    return out;
  }
  // Empties the log as `calls()` does, so a test can ask for either the names or the arguments of
  // a set of calls, not both.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call["script"]);
    return out;
  }
  // Keys are script names, or `*` for every script; values give the error text to print (`stderr`)
  // or the seconds to wait (`sleep`). A new call replaces the whole file, and the failures stay in
  // force until then.
  void fail(const Json& failures) { std::ofstream(fixture / "fail.json") << failures.dump(); }

  // Flattens an outcome into one string to compare: a failure starts with `error: `, and text that
  // comes from outside starts with its source in brackets, as in `[Mail] `. A missing prefix
  // therefore shows that the connector gave the text as its own words.
  std::string call(std::string_view bot, std::string_view tool, const Json& args) {
    const auto outcome = mail->call(bot, tool, value(args));
    if (!outcome) return "error: " + outcome.error().to_string();
    const auto* outside = std::get_if<Outcome::Outside>(&outcome.value().variant());
    return (outside ? "[" + outside->source + "] " : std::string()) + outcome.value().text();
  }
  // A listing with each time put back to the message date it stands for.
  std::string listing(std::string_view bot, const Json& args) {
    // Times in a listing shift a little with each run, so they cannot be compared as text. Each
    // one is swapped for the fixture date it stands for: 09:59:59.7 in a call that took 0.4 s is
    // 0.3 s early and becomes 10:00:00.
    std::string text;
    const auto took = timed([&] { text = call(bot, "applemail_list_inbox", args); });
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), time);
    std::size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(at, it->position() - at);
      std::string shown = it->str();
      const auto listed = MUST(base::Instant::parse_rfc3339(shown));
      // The fixture dates lie more than a day apart, so a short call can match one of them at
      // most. A time that matches none stays as it was shown, and the comparison in the test then
      // fails with the odd time visible.
      for (const auto& [date, _] : dates) {
        const auto real = MUST(base::Instant::parse_rfc3339(date));
        if (stands_for(listed, real, took)) shown = date;
      }
      out += shown;
      at = it->position() + it->length();
    }
    // Adds what follows the last time. Without any time in the text `at` is still 0, so errors and
    // the empty-inbox sentence come back whole.
    return out + text.substr(at);
  }
  // The connector makes its attachment folder under TMPDIR, which World points here, so anything
  // still listed after a call was left behind.
  std::vector<std::string> left_in_temporary() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(temporary)) out.push_back(entry.path().filename());
    return out;
  }
};

#define REQUIRE_STAND_IN() REQUIRE_PROGRAM("/usr/bin/python3")

// The form of a listed line: the id is Mail's number, a colon and the Message-ID without its angle
// brackets, then sender, subject and time. The unread mark and the attachment count appear only
// where they apply.
const std::string m1_line =
    "[101:m1@x.no] Butikk & Co <post@butikk.no> — Kvittering okt — 2026-10-03T10:00:00+00:00 (unread) 📎 1";
const std::string m2_line = "[102:m2@x.no] Ola <ola@x.no> — Hei — 2026-10-05T09:00:00+00:00";
// With no date the time is empty but its separator stays, so the line ends in a dash and a space.
const std::string m3_line = "[103:m3@x.no] Per <per@x.no> — Uten dato — ";
const std::string m4_line = "[104:m4@x.no] Butikk <post@butikk.no> — Kvittering sep — 2026-09-03T10:00:00+00:00 📎 1";
const std::string m5_line = "[105:m5@x.no] Sjef <sjef@jobb.no> — Møte — 2026-10-04T12:00:00+00:00";

std::string lines(std::initializer_list<std::string> each) {
  std::string out = "[Mail] ";
  // 7 is the length of `[Mail] `: while `out` holds only that prefix no newline is added, and each
  // later line gets one in front.
  for (const auto& line : each) out += (out.size() > 7 ? "\n" : "") + line;
  return out;
}

TEST(AppleMailConnector, ListingsTakeTheRoadTheirFiltersNeed) {
  REQUIRE_STAND_IN();
  World w;
  EXPECT_EQ(w.listing("ola", Json::object()), lines({m2_line, m5_line, m1_line, m3_line}))
      << "newest first, a message without a date last, the sender's entities undone";
  const auto plain = w.calls();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["args"], Json::array({"20"}));
  EXPECT_EQ(plain[0]["script"], "list");

  // The number asked for is kept within 1 to 50: 0 becomes 1 and 80 becomes 50. A negative number,
  // a fraction or a number given as a string is not taken at all and falls back to the default of
  // 20.
  const std::pair<Json, std::string> limits[] = {{0, "1"},   {80, "50"},  {-3, "20"},
                                                 {2.5, "20"}, {"10", "20"}, {7, "7"}};
  for (const auto& [max, j] : limits) {
    w.call("ola", "applemail_list_inbox", {{"max", max}});
    const auto ran = w.calls();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0]["args"], Json::array({j})) << max.dump();
  }
  EXPECT_EQ(w.listing("ola", {{"max", 1}}), lines({m2_line})) << "J lines at most";
  w.calls();

  // `include_archive` alone is a filter: the index, then the details of the chosen keys.
  EXPECT_EQ(w.listing("ola", {{"include_archive", true}}), lines({m2_line, m5_line, m1_line, m4_line}))
      << "m1, in the inbox and the archive under one Mail id, is listed once; m3 has no time for the index";
  auto ran = w.calls();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0]["script"], "index");
  EXPECT_EQ(ran[0]["args"], Json::array({"1"}));
  EXPECT_EQ(ran[1]["script"], "details");
  // A key is the mailbox's number, the message's place in it and Mail's id. m2 has the lowest
  // Maildir key in the first inbox, hence `1:1:102`; m4 is second in the archive, which is the
  // third box, hence `3:2:104`. The keys go out newest first, joined by LS in one argument.
  const std::string keys = std::string("1:1:102") + LS + "2:1:105" + LS + "1:2:101" + LS + "3:2:104";
  EXPECT_EQ(ran[1]["args"], Json::array({keys, "1"}));

  // Case does not matter in the query. m1 of 3 October lies within the days given, and m4 would
  // match too but is in the archive, which was not asked for; that is the `0` passed to both
  // scripts.
  EXPECT_EQ(w.listing("ola", {{"query", "KVITTERING"}, {"since", "2026-09-01"}, {"before", "2026-10-04"}}),
            lines({m1_line}));
  ran = w.calls();
  EXPECT_EQ(ran[0]["args"], Json::array({"0"}));
  EXPECT_EQ(ran[1]["args"], Json::array({"1:2:101", "0"}));

  // With only_with_attachments, min(3·J, 60) candidates before the filter.
  EXPECT_EQ(w.listing("ola", {{"only_with_attachments", true}, {"include_archive", true}, {"max", 1}}),
            lines({m1_line}));
  ran = w.calls();
  EXPECT_EQ(ran[1]["args"][0], std::string("1:1:102") + LS + "2:1:105" + LS + "1:2:101");

  EXPECT_EQ(w.call("ola", "applemail_list_inbox", {{"query", "ingenting"}}), "[Mail] No mail matches.");
  EXPECT_EQ(w.scripts(), std::vector<std::string>{"index"}) << "no key wanted: no details asked for";
  // A day that cannot be read is answered with an error instead of being ignored, since a dropped
  // filter would list mail nobody asked for.
  EXPECT_EQ(w.call("ola", "applemail_list_inbox", {{"since", "3. oktober"}}),
            "error: `since` is a day as YYYY-MM-DD, not «3. oktober»");
}

TEST(AppleMailConnector, ABotWithItsOwnAddressSeesOnlyMailSentThere) {
  REQUIRE_STAND_IN();
  World w;
  EXPECT_EQ(w.listing("kari", Json::object()), lines({m5_line, m1_line})) << "To or Cc, in the plain list too";
  // The recipients are not known from the index, so more candidates than J are fetched and
  // checked. Here m1 and m4 both match and both go to the details script, and the result is then
  // cut to one line.
  EXPECT_EQ(w.listing("kari", {{"query", "kvittering"}, {"include_archive", true}, {"max", 1}}), lines({m1_line}));
  const auto ran = w.calls();
  // One `list` from the first listing, then `index` and `details` from the second, so the last
  // entry holds the keys.
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2]["args"][0], std::string("1:2:101") + LS + "3:2:104") << "up to 3·J candidates";

  // The same empty mailboxes give two answers: the plain list can say that the inbox is empty,
  // while a filtered listing only knows that nothing matched.
  World empty(std::vector<Message>{});
  EXPECT_EQ(empty.call("ola", "applemail_list_inbox", Json::object()), "[Mail] The inbox is empty.");
  EXPECT_EQ(empty.call("ola", "applemail_list_inbox", {{"include_archive", true}}), "[Mail] No mail matches.");
}

TEST(AppleMailConnector, ReadingAMessageAndItsAttachment) {
  REQUIRE_STAND_IN();
  World w;
  // Stops right after `Date: `, so the way the date is written is left open; the rest of the
  // message is checked from its end.
  const std::string m1 =
      "[Mail] From: Butikk & Co <post@butikk.no>\nTo: kvittering@firma.no\nCc: \nSubject: Kvittering okt\nDate: ";
  const std::string read = w.call("ola", "applemail_read_message", {{"id", "101:m1@x.no"}});
  EXPECT_TRUE(read.starts_with(m1)) << read;
  // One blank line more or less after the body is accepted, as the number of line breaks there is
  // not part of what is tested.
  EXPECT_TRUE(read.ends_with("\n\nTakk for handelen\n\n\nAttachments (read with read_attachment): kvittering.txt") ||
              read.ends_with("\n\nTakk for handelen\n\nAttachments (read with read_attachment): kvittering.txt"))
      << read;
  EXPECT_EQ(w.call("ola", "applemail_read_message", {{"id", "5:x"}}),
            "error: Mail: There is no message 5:x in the inbox or the archive.");
  // An id of nothing but spaces counts as missing, before any script could be asked for it.
  EXPECT_EQ(w.call("ola", "applemail_read_message", {{"id", "  "}}), "error: missing `id`");

  const std::string attachment = w.call("ola", "applemail_read_attachment", {{"id", "101:m1@x.no"}, {"name", "kvittering.txt"}});
  EXPECT_NE(attachment.find("From: Butikk & Co <post@butikk.no>\nAttachment: kvittering.txt\n\nSum 100 kr"),
            std::string::npos)
      << attachment;
  EXPECT_EQ(w.call("ola", "applemail_read_attachment", {{"id", "101:m1@x.no"}, {"name", "nope.pdf"}}),
            "error: Mail: The message has no attachment «nope.pdf».");
  EXPECT_TRUE(w.left_in_temporary().empty()) << "the private folder is gone after success and failure";
  // With both arguments absent the name is reported first; only a call that has a name gets to the
  // complaint about the id.
  EXPECT_EQ(w.call("ola", "applemail_read_attachment", Json::object()), "error: missing `name`");
  EXPECT_EQ(w.call("ola", "applemail_read_attachment", {{"name", "a"}}), "error: missing `id`");

  // The folder is private and only ever a fresh one.
  w.calls();
  // The words `execution error: ` in front and the number in parentheses at the end are cut away,
  // so the user sees `Mail: boom`.
  w.fail({{"attachment", {{"stderr", "execution error: boom (1)"}}}});
  const auto script = testing_support::source_dir() / "tests/fakes/applemail.py";
  const auto spy = w.home.path() / "spy.sh";
  // The wrapper notes the permissions of the folder that holds its fourth argument, the file the
  // attachment is to be saved in, and then hands over to the fake with the same arguments. It has
  // to look during the call, because the folder is gone afterwards. The stream is a temporary, so
  // the file is written and closed before it is run.
  std::ofstream(spy) << "#!/bin/sh\nif [ \"$1\" = attachment ]; then stat -c %a \"$(dirname \"$4\")\" > \""
                     << (w.home.path() / "mode").string() << "\"; fi\nexec " << script.string() << " \"$@\"\n";
  fs::permissions(spy, fs::perms::owner_all);
  // The connector was made before this line, so the wrapper only takes effect because the variable
  // is read when a script is started.
  ScopedEnv spied("ORBRAND_APPLEMAIL", spy.c_str());
  EXPECT_EQ(w.call("ola", "applemail_read_attachment", {{"id", "101:m1@x.no"}, {"name", "kvittering.txt"}}),
            "error: Mail: boom");
  std::string mode;
  std::ifstream(w.home.path() / "mode") >> mode;
  EXPECT_EQ(mode, "700");
  EXPECT_TRUE(w.left_in_temporary().empty());
}

TEST(AppleMailConnector, TheEnginesQuestions) {
  REQUIRE_STAND_IN();
  World w;
  MailSearch receipts;
  receipts.query = "kvittering";
  receipts.include_archive = true;
  // The outer optional says whether the bot has Mail at all, and the result inside it whether Mail
  // answered; hence a dereference within MUST.
  const auto hits = MUST(*w.mail->find_mail("ola", receipts, 10));
  ASSERT_EQ(hits.size(), 2u);
  // Hits carry Mail's number with nothing after the colon, and an unknown attachment count is an
  // empty optional, not 0, so a caller must not read it as "no attachments".
  EXPECT_EQ(hits[0].id, "101:");
  EXPECT_EQ(hits[0].from, "Butikk & Co <post@butikk.no>");
  EXPECT_EQ(hits[0].subject, "Kvittering okt");
  EXPECT_EQ(hits[0].attachments, std::nullopt);
  EXPECT_EQ(hits[1].id, "104:");
  EXPECT_EQ(MUST(*w.mail->find_mail("ola", receipts, 1)).size(), 1u);
  EXPECT_EQ(w.calls()[0]["args"], Json::array({"1"}));

  const auto since = MUST(base::Instant::parse_rfc3339("2026-10-04T00:00:00Z"));
  // From 4 October at midnight only m5 and m2 are new, and the newest comes first. m1 of the day
  // before is left out, as is m3, which has no date to compare.
  std::vector<base::Instant> arrivals;
  const auto took = timed([&] { arrivals = MUST(*w.mail->new_mail("ola", since)); });
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_TRUE(stands_for(arrivals[0], MUST(base::Instant::parse_rfc3339("2026-10-05T09:00:00Z")), took))
      << arrivals[0].to_rfc3339_offset();
  EXPECT_TRUE(stands_for(arrivals[1], MUST(base::Instant::parse_rfc3339("2026-10-04T12:00:00Z")), took))
      << arrivals[1].to_rfc3339_offset();
  // The marker file stays for the rest of the test, and the questions below are still answered
  // with it in place.
  std::ofstream(w.fixture / "not_running") << "";
  EXPECT_TRUE(MUST(*w.mail->new_mail("ola", since)).empty()) << "Mail not running: nothing new, no error";

  // The first value is whether the message has left the inbox, the second whether it was replied
  // to. m2 carries the R flag and m1 does not. Once a message is out of the inbox the second value
  // is unknown, and an id that cannot be a message gives the same answer as one that was archived.
  EXPECT_EQ(MUST(*w.mail->message_fate("ola", "102:m2@x.no")), (MessageFate{false, true}));
  EXPECT_EQ(MUST(*w.mail->message_fate("ola", "101:m1@x.no")), (MessageFate{false, false}));
  EXPECT_EQ(MUST(*w.mail->message_fate("ola", "104:m4@x.no")), (MessageFate{true, std::nullopt})) << "archived";
  EXPECT_EQ(MUST(*w.mail->message_fate("ola", "abc")), (MessageFate{true, std::nullopt}));

  const auto fetched = MUST(*w.mail->attachment("kari", "101:m1@x.no", "kvittering.txt"));
  EXPECT_EQ(std::string(fetched.data.begin(), fetched.data.end()), "Sum 100 kr");
  w.calls();
  // m2 went to another of the user's addresses. The message is read first to learn its recipients,
  // and the refusal comes before the attachment's name matters.
  EXPECT_EQ(w.mail->attachment("kari", "102:m2@x.no", "x.txt")->error().to_string(),
            "That message was not sent to your address kvittering@firma.no: you only see and handle mail sent there.");
  EXPECT_EQ(w.scripts(), std::vector<std::string>{"read"}) << "refused before any fetch";

  // Mail's own error -600, for an application that is not running, gets a fixed sentence in place
  // of the script's words, and both kinds of question use it.
  w.fail({{"*", {{"stderr", "execution error: Mail got an error: Application isn't running. (-600)"}}}});
  EXPECT_EQ(w.mail->message_fate("ola", "1:x")->error().to_string(), "Mail did not answer. Is it open?");
  EXPECT_EQ(w.mail->find_mail("ola", receipts, 5)->error().to_string(), "Mail did not answer. Is it open?");

  EXPECT_FALSE(w.mail->find_mail("none", receipts, 5));
  EXPECT_FALSE(w.mail->new_mail("none", since));
  EXPECT_FALSE(w.mail->message_fate("none", "1:x"));
  EXPECT_FALSE(w.mail->attachment("none", "1:x", "a"));
  // The two calls logged are the failed ones just above; the four questions from the bot without
  // Mail added none.
  EXPECT_TRUE(w.calls().size() == 2u) << "a bot without Mail asks nothing";
  EXPECT_FALSE(w.mail->available_for("none"));
  EXPECT_TRUE(w.mail->available_for("ola"));
}

TEST(AppleMailConnector, RefusalsAndCards) {
  REQUIRE_STAND_IN();
  World w;
  // Here `none` is only the text for "not refused"; it has nothing to do with the bot of that
  // name.
  const auto refuse = [&](std::string_view bot, const Json& args) {
    return w.mail->refuse(bot, "applemail_send", value(args)).value_or("none");
  };
  // The recipient check applies only to a bot with its own address, so for this one the answer
  // comes without a script run.
  EXPECT_EQ(refuse("ola", {{"in_reply_to", "102:m2@x.no"}}), "none");
  EXPECT_TRUE(w.calls().empty()) << "no address of its own: nothing read";
  EXPECT_EQ(refuse("kari", {{"in_reply_to", "102:m2@x.no"}}),
            "That message was not sent to your address kvittering@firma.no: you only see and handle mail sent there.");
  EXPECT_EQ(refuse("kari", {{"id", "105:m5@x.no"}}), "none") << "sent to the address as Cc";
  // When the message cannot be read its recipients cannot be checked, so the failure itself
  // becomes the refusal and the action does not go ahead.
  EXPECT_EQ(refuse("kari", {{"id", "5:gone"}}), "Mail: There is no message 5:gone in the inbox or the archive.");
  EXPECT_NE(refuse("ola", {{"attachments", {"../etc/passwd"}}}), "none") << "files outside the bot's folder";

  // Recipient lists may be a JSON array or a single string; both forms are mixed here and must
  // give the same kind of card.
  const Json mail = {{"to", {"Kari <kari@x.no>"}}, {"cc", "c@x.no"}, {"bcc", {"b@x.no"}}, {"subject", "Hei"},
                     {"body", "Tekst"}};
  for (const char* tool : {"applemail_send", "applemail_create_draft"}) {
    const auto card = w.mail->describe("ola", tool, value(mail));
    // Everyone who would get the mail is named, Bcc included and with display names kept, so the
    // person approving it sees all the recipients.
    EXPECT_EQ(card.title, "Send mail to Kari <kari@x.no>, c@x.no, b@x.no") << tool;
    EXPECT_EQ(card.recipients, (std::vector<std::string>{"Kari <kari@x.no>", "c@x.no", "b@x.no"}));
    EXPECT_EQ(card.subject, "Hei");
    EXPECT_EQ(card.body, "Tekst");
  }
  w.calls();
  const auto archive = w.mail->describe("ola", "applemail_archive", value({{"id", "105:m5@x.no"}}));
  EXPECT_EQ(archive.title, "Archive «Møte» from Sjef <sjef@jobb.no>");
  // 150 + 3 + 47 = 200 characters, which are 203 bytes in UTF-8. A cut at 200 bytes would keep
  // only 44 of the last letter.
  EXPECT_EQ(archive.body, std::string(150, 'a') + "æøå" + std::string(47, 'b')) << "200 characters, not bytes";
  // A card is made even when the message is gone or the id is not a string; the title then falls
  // back to a general one instead of failing.
  EXPECT_EQ(w.mail->describe("ola", "applemail_archive", value({{"id", "9:nope"}})).title, "Archive a mail");
  EXPECT_EQ(w.mail->describe("ola", "applemail_archive", value({{"id", 9}})).title, "Archive a mail");
  w.calls();
  EXPECT_EQ(w.mail->title_offline("ola", "applemail_archive", value({{"id", "105:m5@x.no"}})), "Archive a mail");
  EXPECT_EQ(w.mail->title_offline("ola", "applemail_send", value(mail)), "Send mail to Kari <kari@x.no>, c@x.no, b@x.no");
  EXPECT_TRUE(w.calls().empty()) << "offline titles run no script";
  // For a tool it does not know, the card shows the tool's name and the raw arguments, so nothing
  // is hidden from the one who approves.
  const auto other = w.mail->describe("ola", "applemail_x", value({{"a", 1}}));
  EXPECT_EQ(other.title, "applemail_x");
  EXPECT_EQ(other.body, R"({"a":1})");
}

TEST(AppleMailConnector, ComposeArguments) {
  World w;
  std::ofstream(w.bots->folder / "faktura.txt") << "Faktura 1";
  struct Case {
    const char* what;
    Json args;
    std::string result;  // the eight arguments joined by " | ", or "error: …"
  };
  // Separates the entries within one argument, as a comma would be ambiguous next to names that
  // contain one.
  const std::string ls(1, LS);
  // Names are dropped and bare addresses kept; a comma inside a quoted name does not split it.
  // Blank text is only tested for, not trimmed: a subject of three spaces is refused, while one
  // with a space at each end is passed on unchanged. An `in_reply_to` that is not a string becomes
  // empty, and one of spaces goes through as it is. Cc cannot replace To.
  const Case cases[] = {
      {"names and bare addresses", {{"to", "Kari <kari@x.no>, ola@y.no"}, {"subject", "Hei"}, {"body", "B"}},
       "draft | kari@x.no" + ls + "ola@y.no |  |  | Hei | B |  | "},
      {"every list", {{"to", {"a@x.no"}}, {"cc", {"\"C, D\" <c@x.no>"}}, {"bcc", "b@x.no"}, {"subject", " Hi "}, {"body", "B"}},
       "draft | a@x.no | c@x.no | b@x.no |  Hi  | B |  | "},
      {"not an address", {{"to", {"kari"}}, {"subject", "Hei"}, {"body", "B"}}, "error: «kari» is not an email address"},
      {"no dot after the at sign", {{"to", {"a@x.no"}}, {"cc", {"kari@x"}}, {"subject", "Hei"}, {"body", "B"}},
       "error: «kari@x» is not an email address"},
      {"Cc alone", {{"to", Json::array()}, {"cc", {"a@x.no"}}, {"subject", "Hei"}, {"body", "B"}}, "error: no recipients"},
      {"a subject of spaces", {{"to", {"a@x.no"}}, {"subject", "   "}, {"body", "B"}}, "error: missing `subject`"},
      {"no body", {{"to", {"a@x.no"}}, {"subject", "Hei"}}, "error: missing `body`"},
      {"in_reply_to a number", {{"to", {"a@x.no"}}, {"subject", "S"}, {"body", "B"}, {"in_reply_to", 5}},
       "draft | a@x.no |  |  | S | B |  | "},
      {"in_reply_to spaces", {{"to", {"a@x.no"}}, {"subject", "S"}, {"body", "B"}, {"in_reply_to", "  "}},
       "draft | a@x.no |  |  | S | B |    | "},
  };
  for (const auto& c : cases) {
    // The mode is handed through as the first of the eight arguments; after it come To, Cc, Bcc,
    // subject, body, the message replied to, and the files.
    const auto got = w.mail->compose_args("ola", "draft", value(c.args));
    std::string text;
    if (!got) {
      text = "error: " + got.error().to_string();
    } else {
      EXPECT_EQ(got.value().size(), 8u) << c.what;
      for (std::size_t i = 0; i < got.value().size(); ++i) text += (i ? " | " : "") + got.value()[i];
    }
    EXPECT_EQ(text, c.result) << c.what;
  }
  const auto pinned = w.mail->prepare("ola", "applemail_send",
                                      value({{"to", {"a@x.no"}}, {"subject", "S"}, {"body", "B"}, {"attachments", {"faktura.txt"}}}));
  // `prepare` has to come first when there are attachments, as it turns the names in the bot's
  // folder into pinned files. The script then gets an absolute path with symbolic links resolved,
  // whatever directory it is started in.
  const auto args = MUST(w.mail->compose_args("ola", "send", pinned));
  EXPECT_EQ(args[7], fs::canonical(w.bots->folder / "faktura.txt").string());
}

TEST(AppleMailConnector, SendingWhatWasApproved) {
  REQUIRE_STAND_IN();
  REQUIRE_PROGRAM("/usr/bin/mshow");
  World w;
  std::ofstream(w.bots->folder / "faktura.txt") << "Faktura 1";
  fs::create_directories(w.bots->folder / "Bilag");
  // The length is given because the text holds a zero byte, where a plain C string would end:
  // eight characters, a newline, the zero and one byte that is not valid UTF-8 make 11. It shows
  // that attachments are carried as bytes.
  std::ofstream(w.bots->folder / "Bilag" / "taxi.pdf", std::ios::binary) << std::string("%PDF-1.4\n\x00\xff", 11);
  const Json proposed = {{"to", {"Kari <kari@x.no>"}},
                         {"cc", "ola@y.no"},
                         {"bcc", {"arkiv@x.no"}},
                         {"subject", "Re: Hei ✓"},
                         {"body", "Hei Ola,\ntorsdag passer.\n"},
                         {"in_reply_to", "102:m2@x.no"},
                         {"attachments", {"faktura.txt", "Bilag"}}};
  ASSERT_FALSE(w.mail->refuse("ola", "applemail_send", value(proposed)));
  // Turns the proposal into what is approved and sent: the folder `Bilag` is replaced by the file
  // in it, so two names become two files, each with its SHA-256. The card and `execute` must both
  // get this value, not the proposal.
  const auto pinned = w.mail->prepare("ola", "applemail_send", value(proposed));
  const auto card = w.mail->describe("ola", "applemail_send", pinned);
  EXPECT_EQ(card.attachments.size(), 2u);

  // The ordinary way to call a tool refuses to send. Only `execute` does it, and the count of one
  // file in the outbox below shows that this attempt left nothing.
  EXPECT_EQ(w.call("ola", "applemail_send", proposed), "error: applemail_send cannot be run directly");
  EXPECT_EQ(MUST(w.mail->execute("ola", "applemail_send", pinned)), "Sent to Kari <kari@x.no>, ola@y.no, arkiv@x.no");
  std::vector<fs::path> sent;
  for (const auto& entry : fs::recursive_directory_iterator(w.fixture / "outbox"))
    if (entry.is_regular_file()) sent.push_back(entry.path());
  ASSERT_EQ(sent.size(), 1u);

  // With the strict policy Python raises an error on a malformed message instead of repairing it,
  // so the exit code is a check of its own. Text parts come back as strings and are encoded again
  // before hashing, to compare with hashes taken over the files' bytes.
  const auto read = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import email, email.policy, hashlib, json, sys\n"
       "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.strict)\n"
       "files = {p.get_filename(): hashlib.sha256(p.get_content() if isinstance(p.get_content(), bytes) else "
       "p.get_content().encode()).hexdigest() for p in m.iter_attachments()}\n"
       "print(json.dumps([m['To'], m['Cc'], m['Bcc'], m['Subject'], m['In-Reply-To'], "
       "m.get_body(('plain',)).get_content(), files]))\n",
       sent[0].string()});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  Json files = Json::object();
  for (const auto& attached : base::json::raw(pinned)["attachments"]) {
    const std::string name = attached["name"];
    // Keeps the part after the last slash. For a name without one, `rfind` gives `npos`, and
    // adding 1 wraps to 0, so the whole name is kept.
    files[name.substr(name.rfind('/') + 1)] = attached["sha256"];
  }
  // `ordered_json` compares objects in order, so the attachments must also come in the order they
  // were pinned. The reply header holds the Message-ID part of the id, back in angle brackets.
  EXPECT_EQ(Json::parse(read.out), Json::array({"kari@x.no", "ola@y.no", "arkiv@x.no", "Re: Hei ✓", "<m2@x.no>",
                                                "Hei Ola,\ntorsdag passer.\n", files}));
  // A second, independent reader: it must find both attachments in the part tree and decode the
  // subject's non-ASCII mark.
  const auto tree = testing_support::run({"/usr/bin/mshow", "-t", sent[0].string()});
  ASSERT_EQ(tree.exit_code, 0) << tree.err;
  EXPECT_NE(tree.out.find("faktura.txt"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("taxi.pdf"), std::string::npos) << tree.out;
  const auto subject = testing_support::run({"/usr/bin/mshow", "-q", "-h", "subject", sent[0].string()});
  EXPECT_EQ(subject.out, "Subject: Re: Hei ✓\n");

  // A pinned file changed after approval: nothing reaches Mail.
  w.calls();
  // The new text has the same length as the old, so a check of size alone would miss the change;
  // the pinned hash does not.
  std::ofstream(w.bots->folder / "faktura.txt") << "Faktura 2";
  EXPECT_EQ(w.mail->execute("ola", "applemail_send", pinned).error().to_string(),
            "an attachment was changed, added or removed after the mail was approved, so nothing was sent. Propose it "
            "again.");
  EXPECT_TRUE(w.calls().empty());

  // A draft needs no approval and goes through the ordinary call. The answer has no source in
  // brackets, as it is the connector's own text and not mail content.
  EXPECT_EQ(w.call("ola", "applemail_create_draft", {{"to", {"a@x.no"}}, {"subject", "Utkast"}, {"body", "B"}}),
            "The draft is open in Mail for the user. Nothing was sent.");
  EXPECT_EQ(w.calls()[0]["args"][0], "draft");
  EXPECT_FALSE(fs::is_empty(w.fixture / "drafts" / "new"));
}

TEST(AppleMailConnector, Archiving) {
  REQUIRE_STAND_IN();
  World w;
  EXPECT_EQ(MUST(w.mail->execute("ola", "applemail_archive", value({{"id", "102:m2@x.no"}}))),
            "Message 102:m2@x.no is archived (in Archive).");
  // Asks again afterwards, to see that the message really left the inbox and was not merely
  // reported as archived.
  EXPECT_EQ(MUST(*w.mail->message_fate("ola", "102:m2@x.no")), (MessageFate{true, std::nullopt}));
  EXPECT_EQ(w.call("ola", "applemail_archive", {{"id", "105:m5@x.no"}}),
            "error: Mail: The account «Jobb» has no archive mailbox. Make one called Archive in Mail.");
  EXPECT_EQ(w.call("ola", "applemail_archive", Json::object()), "error: missing `id`");
}

TEST(AppleMailConnector, TheToolsAndTheAccounts) {
  REQUIRE_STAND_IN();
  World w;
  std::vector<std::string> names;
  for (const auto& tool : w.mail->tools()) names.push_back(tool.name);
  // The order counts here: the checks below pick the listing, draft and send tools by the
  // positions 0, 3 and 5.
  EXPECT_EQ(names, (std::vector<std::string>{"applemail_list_inbox", "applemail_read_message",
                                             "applemail_read_attachment", "applemail_create_draft",
                                             "applemail_archive", "applemail_send"}));
  // Kept in a variable because `send` refers into it; a reference into a temporary list would
  // dangle.
  const auto tools = w.mail->tools();
  const Json& send = base::json::raw(tools[5].schema);
  // `back()` is the property added last, which holds only because the JSON type keeps insertion
  // order. Bcc is a plain list without a description, and the draft tool does not offer it.
  EXPECT_EQ(send["properties"].back(), Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  EXPECT_EQ(std::prev(send["properties"].end()).key(), "bcc");
  EXPECT_FALSE(base::json::raw(tools[3].schema)["properties"].contains("bcc"));
  EXPECT_EQ(base::json::raw(tools[0].schema)["properties"]["query"]["description"],
            "Words that must all be in the subject or the sender, e.g. \"Databutikken\" or \"kvittering\"");
  EXPECT_EQ(w.mail->label(), "Mail on Mac");
  EXPECT_EQ(w.mail->id(), "applemail");

  // A static call that uses no connector object: what it sees depends on the environment World has
  // set. The disabled account is left out.
  const auto accounts = MUST(AppleMail::check_access());
  EXPECT_EQ(accounts, (std::vector<orbrand_connectors::applemail::Account>{{"Privat", {"kari@privat.no"}},
                                                                          {"Jobb", {"kari@jobb.no"}}}));
  // From here the newer World's environment is in force, so `check_access` sees one disabled
  // account and returns an empty list, which is not an error.
  World disabled(std::vector<Message>{}, Json::parse(R"({"accounts": [{"name": "Gammel", "addresses": ["a@b.no"], "enabled": false,
                                                   "folder": "gammel"}]})"));
  EXPECT_TRUE(MUST(AppleMail::check_access()).empty());
  // Error -1743 is macOS refusing automation; it gets its own sentence that tells the user where
  // to allow it.
  disabled.fail({{"accounts", {{"stderr", "execution error: Not authorized to send Apple events to Mail. (-1743)"}}}});
  EXPECT_EQ(AppleMail::check_access().error().to_string(),
            "macOS has not let Orbrand use Mail. The user allows it in System Settings › Privacy & Security › "
            "Automation, under Orbrand.");
}

}  // namespace

namespace {

TEST(AppleMailConnector, AMailThatDoesNotAnswerInTime) {
  REQUIRE_STAND_IN();
  using namespace std::chrono_literals;
  World w;
  // The limit leaves the stand-in ample time to start and record its call on a busy machine; its
  // sleep is far longer than the limit and the bound below.
  // An approved send cut off this way may have gone before Mail stopped answering: its outcome is
  // not known, so it is not carried out as a plain failure.
  w.fail({{"list", {{"sleep", 600}}}, {"compose", {{"sleep", 600}}}});
  // Shares the bots and the fixture with `w`, so its calls end up in the log that `w` reads; only
  // the time limit differs.
  AppleMail slow(w.bots, orbrand_connectors::applemail::Runner{.limit = 10s});
  // Listing and sending return different types, so each is wrapped to give a plain text result and
  // both go through the same checks.
  const struct Case {
    const char* what;
    std::function<base::Result<std::string>()> run;
  } cases[] = {
      {"listing",
       [&]() -> base::Result<std::string> {
         auto listed = slow.call("ola", "applemail_list_inbox", value(Json::object()));
         if (!listed) return std::move(listed).error();
         return std::move(listed).value().into_text();
       }},
      {"sending", [&] {
         return slow.execute("ola", "applemail_send", value({{"to", {"a@x.no"}}, {"subject", "S"}, {"body", "B"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = testing_support::own_resources().threads;
    // Looking empties the log, so the count is 0 in both rounds and the run must log exactly one
    // call.
    const auto calls_before = w.calls().size();
    const auto started = std::chrono::steady_clock::now();
    const auto got = c.run();
    // The lower bound shows that the limit was really waited for, the upper one that the script's
    // 600 seconds were not.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Mail took too long to answer.");
    EXPECT_TRUE(got.error().outcome_unknown());
    EXPECT_EQ(testing_support::own_resources().threads, before) << "the waiting thread ended";
    const auto ran = w.calls();
    ASSERT_EQ(ran.size(), calls_before + 1);
    const pid_t pid = ran.back()["pid"];
    // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
    // but not waited for would still be found, so ESRCH shows that both were done.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "killed and reaped";
  }
}

}  // namespace

namespace {

TEST(AppleMailConnector, SeveralBotsAskMailAtOnce) {
  REQUIRE_STAND_IN();
  World w;
  // The answer of a single bot is the measure for the four below. It goes through `listing`, since
  // raw times would differ from call to call.
  const std::string alone = w.listing("ola", Json::object());
  // Sized before the threads start, so the vector does not move and each thread writes only its
  // own element, without a lock.
  std::vector<std::string> answers(4);
  {
    // A `jthread` joins when it is destroyed, so leaving the block waits for all four and the
    // answers are complete when they are compared.
    std::vector<std::jthread> bots;
    for (std::size_t i = 0; i < answers.size(); ++i)
      bots.emplace_back([&, i] { answers[i] = w.listing("ola", Json::object()); });
  }
  for (const auto& answer : answers) EXPECT_EQ(answer, alone);
}

}  // namespace
