// Mail on Mac without Mail: the readers of the scripts' answers (records, list fields, entities,
// ages, counts, listings, the index and its choice, a read message), the runner against small
// programs that stand where osascript would (arguments, input, output, error texts, the time
// limit and what is left after it) and the script texts' contracts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "orbrand_connectors/applemail.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace applemail = orbrand_connectors::applemail;
using applemail::FS;
using applemail::LS;
using applemail::RS;
using orbrand_connectors::MailSearch;
using testing_support::ScopedEnv;
using namespace std::chrono_literals;

using Records = std::vector<std::vector<std::string>>;

// Joins the parts the way a script's answer does, with the separator between parts and none at the
// end. The flag, rather than a test for an empty result, keeps a leading empty part: {"", "x"}
// gives the separator and then x.
std::string fields(std::initializer_list<std::string_view> parts, char separator = FS) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += separator;
    first = false;
    out += part;
  }
  return out;
}

// The moment that ages count from, 2026-09-21T14:13:20.250 in UTC. The quarter second is there so
// the tests can see whether a fraction survives the arithmetic; the dates expected below all rest
// on this value.
const base::Instant reference = *base::Instant::from_unix(1'790'000'000, 250'000'000);

// Separators divide and do not terminate, so a lone RS gives two records of one empty field, while
// an empty answer gives no record at all. Spaces and empty fields come back untouched.
TEST(AppleMailReaders, RecordsListFieldsAndEntities) {
  struct Case {
    std::string answer;
    Records records;
  };
  // Starting from a std::string makes each + append a character; a bare literal plus FS would move
  // a pointer instead.
  const std::string a_b_c = std::string("a") + FS + "b" + RS + "c";
  const Case cases[] = {
      {"", {}},
      {"a", {{"a"}}},
      {std::string("a") + RS, {{"a"}, {""}}},
      {a_b_c, {{"a", "b"}, {"c"}}},
      {std::string(1, RS), {{""}, {""}}},
      {std::string("a") + FS + FS + "b", {{"a", "", "b"}}},
      {" x " + std::string(1, FS), {{" x ", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(applemail::records(c.answer), c.records) << c.answer;

  EXPECT_TRUE(applemail::list("").empty());
  // Unlike records, a list drops its empty pieces, so a lone separator yields nothing. Spaces
  // around a piece still stay.
  EXPECT_TRUE(applemail::list(std::string(1, LS)).empty());
  EXPECT_EQ(applemail::list(std::string(" a ") + LS + LS + "b" + LS), (std::vector<std::string>{" a ", "b"}));

  // The doubled cases guard the order of replacement. Undoing &amp; first and the others
  // afterwards would turn &amp;lt; into < instead of &lt;.
  const std::pair<std::string, std::string> entities[] = {
      {"A &amp; B", "A & B"},
      {"&lt;kari@x.no&gt;", "<kari@x.no>"},
      {"&quot;Kari&quot; &#39;K&#39;", "\"Kari\" 'K'"},
      {"&amp;lt;", "&lt;"},  // one level only
      {"&amp;amp;", "&amp;"},
      {"no entities", "no entities"},
      {"&unknown; &", "&unknown; &"},
  };
  for (const auto& [in, out] : entities) EXPECT_EQ(applemail::unescaped(in), out) << in;
}

TEST(AppleMailReaders, AgesAndCounts) {
  // Pairs an age text with the seconds it stands for, or nullopt where it must be refused. A sign
  // and surrounding spaces are accepted; a fraction, trailing letters, a second sign or a sign
  // alone are not.
  const std::pair<std::string, std::optional<std::int64_t>> ages[] = {
      {"0", 0},   {"-60", -60},     {" -60 ", -60}, {"+5", 5},  {"", std::nullopt}, {"-", std::nullopt},
      {"+", std::nullopt}, {"1.5", std::nullopt}, {"12a", std::nullopt}, {"--1", std::nullopt},
      {"99999999999999999999", std::nullopt},  // beyond 64 bits
      {"-9223372036854775808", std::nullopt},  // fits the number, not the time type
  };
  for (const auto& [text, seconds] : ages) {
    const auto at = applemail::when(text, reference);
    // A refused text ends its turn here, because the checks below read through the optional.
    if (!seconds) {
      EXPECT_FALSE(at) << text;
      continue;
    }
    ASSERT_TRUE(at) << text;
    EXPECT_EQ(at->unix_seconds(), reference.unix_seconds() + *seconds) << text;
    EXPECT_EQ(at->nanos(), reference.nanos()) << "the reference's fraction stays";
  }
  // A count has no way to report failure, so whatever is not a whole number from zero up reads as
  // 0. 18446744073709551616 is 2 to the 64th, one more than the type holds.
  const std::pair<std::string, std::uint64_t> counts[] = {
      {"2", 2}, {" +3 ", 3}, {"abc", 0}, {"", 0}, {"-1", 0}, {"3x", 0}, {"18446744073709551616", 0}, {"0", 0}};
  for (const auto& [text, n] : counts) EXPECT_EQ(applemail::count_of(text), n) << text;
}

// Builds one listing row of nine fields, the fewest that listed accepts. The eighth is fixed; to
// and cc may each hold several addresses joined by LS.
std::string shown(std::string_view id, std::string_view sender, std::string_view subject, std::string_view age,
                  std::string_view unread, std::string_view to, std::string_view cc, std::string_view count) {
  return fields({id, sender, subject, age, unread, to, cc, "Privat", count});
}

TEST(AppleMailReaders, ListedRowsAndTheirLines) {
  const std::string answer =
      shown("1:a@x", "A &amp; B <a@x.no>", "A &amp; B", "-3600", "1", std::string("me@x.no") + LS + "you@x.no",
            "cc@x.no", "2") +
      RS + shown("2:b@x", "B", "no date", "", "0", "", "", "abc") + RS + fields({"3:short", "too", "few"}) + RS +
      shown("4:c@x", "C", "newer", "-60", "0", "", "", " +3 ");
  // Four rows go in as 1, 2, 3, 4. The third has only three fields and falls out; the others come
  // back as 4 (60 seconds old), 1 (an hour old) and 2 (no time).
  const auto rows = applemail::listed(answer, reference);
  ASSERT_EQ(rows.size(), 3u) << "a row shorter than nine fields is dropped";
  EXPECT_EQ(rows[0].id, "4:c@x") << "newest first";
  EXPECT_EQ(rows[0].attachments, 3u);
  EXPECT_EQ(rows[1].sender, "A & B <a@x.no>") << "the sender's entities are undone";
  EXPECT_EQ(rows[1].subject, "A &amp; B") << "the subject is kept";
  // The two address fields end up in one list, to before cc.
  EXPECT_EQ(rows[1].recipients, (std::vector<std::string>{"me@x.no", "you@x.no", "cc@x.no"}));
  EXPECT_TRUE(rows[1].unread);
  EXPECT_EQ(rows[2].id, "2:b@x") << "an unknown time sorts last";
  EXPECT_EQ(rows[2].attachments, 0u);
  EXPECT_FALSE(rows[2].received);

  // An age of -3600 against the reference gives 13:13:20.250, so the reference's fraction shows in
  // the line. The mark for unread and the attachment count come last, in that order.
  EXPECT_EQ(applemail::line_of(rows[1]), "[1:a@x] A & B <a@x.no> — A &amp; B — 2026-09-21T13:13:20.250+00:00 (unread) 📎 2");
  // With no time the last dash and its space remain and nothing follows them; a read message
  // without attachments adds no marks either.
  EXPECT_EQ(applemail::line_of(rows[2]), "[2:b@x] B — no date — ");
  auto whole = rows[2];
  whole.received = base::Instant::from_unix(1'790'000'000);
  whole.unread = true;
  EXPECT_EQ(applemail::line_of(whole), "[2:b@x] B — no date — 2026-09-21T14:13:20+00:00 (unread)");
  // The fraction's width follows the value: none for a whole second, three digits for 250
  // milliseconds as above, six for this single microsecond.
  whole.received = base::Instant::from_unix(1'790'000'000, 1000);
  EXPECT_EQ(applemail::line_of(whole), "[2:b@x] B — no date — 2026-09-21T14:13:20.000001+00:00 (unread)");
}

TEST(AppleMailReaders, TheIndexAndWhatAFilterWants) {
  // A search's since is a calendar day, so which messages it lets through depends on the time
  // zone. Pinning UTC keeps the last check the same on every machine.
  testing_support::ScopedTz utc("UTC");
  // Rows: an inbox message, the same Mail id in the archive, an older one, one without a time,
  // one too short.
  const std::string answer = fields({"11", "-100", "Kvittering okt", "Butikk &amp; Co", "1:1"}) + RS +
                             fields({"11", "-100", "Kvittering okt", "Butikk &amp; Co", "2:4"}) + RS +
                             fields({"12", "-86400", "Kvittering sep", "Butikk", "1:2"}) + RS +
                             fields({"13", "", "Kvittering", "Butikk", "1:3"}) + RS +
                             fields({"14", "-5", "short"}) + RS + fields({"15", "-50", "Hei", "Kari", "1:5"});
  // Of the six rows, 13 falls out for want of a time and 14 for want of fields. The message with
  // Mail id 11 keeps both its rows here; doubles are settled only later, by wanted.
  const auto rows = applemail::indexed(answer, reference);
  ASSERT_EQ(rows.size(), 4u);
  // The key is the row's last field, a colon and its Mail id: 1:1 and 11 make 1:1:11. The sender's
  // entities are undone here too.
  EXPECT_EQ(rows[0], (applemail::IndexRow{"1:1:11", *reference.plus_seconds(-100), "Kvittering okt", "Butikk & Co"}));

  MailSearch receipts;
  // Matching ignores case, as the subjects begin with a capital. Rows 1:1:11 and 2:4:11 share Mail
  // id 11, and the one met first stands for both.
  receipts.query = "kvittering";
  EXPECT_EQ(applemail::wanted(rows, receipts, 10), (std::vector<std::string>{"1:1:11", "1:2:12"}))
      << "one Mail id met twice is chosen once";
  // The limit counts chosen messages after the newest-first ordering, so 1 leaves the
  // 100-second-old receipt and not the day-old one.
  EXPECT_EQ(applemail::wanted(rows, receipts, 1), (std::vector<std::string>{"1:1:11"}));
  // A search with nothing set takes every message, newest first: 50 seconds, 100 seconds, then a
  // day.
  EXPECT_EQ(applemail::wanted(rows, MailSearch{}, 10), (std::vector<std::string>{"1:5:15", "1:1:11", "1:2:12"}));
  MailSearch co;
  // CO is found only in the sender, Butikk & Co, and okt only in the subject, so the row is met by
  // the two fields together.
  co.query = "CO okt";
  EXPECT_EQ(applemail::wanted(rows, co, 10), (std::vector<std::string>{"1:1:11"})) << "the words meet the sender too";
  MailSearch later;
  // Message 12 is a day older than the reference and so falls on 20 September, outside the range;
  // 15 and 11 both fall on the 21st.
  later.since = std::chrono::year{2026} / 9 / 21;
  EXPECT_EQ(applemail::wanted(rows, later, 10), (std::vector<std::string>{"1:5:15", "1:1:11"}));
}

TEST(AppleMailReaders, AReadMessage) {
  // Eight fields in order: sender, to, cc, subject, age, body, attachments and a last one that is
  // not checked below. The body mixes three kinds of line ending and holds a doubly escaped
  // entity.
  const std::string answer = fields({"Kari &lt;kari@x.no&gt;", std::string("me@x.no") + LS + "you@x.no", "", "Møte",
                                     "-60", "Linje 1\r\nLinje 2\rLinje 3\n\r\n&amp;lt;", std::string("a.pdf") + LS + "b.txt",
                                     "1"});
  const auto read = MUST(applemail::read_answer(answer, reference));
  EXPECT_EQ(read.sender, "Kari <kari@x.no>");
  EXPECT_EQ(read.to, (std::vector<std::string>{"me@x.no", "you@x.no"}));
  EXPECT_TRUE(read.cc.empty());
  // CR LF must count as one line end and a lone CR as another. Replacing CR by itself first would
  // double the breaks after Linje 1. Entities are undone by one level, as elsewhere.
  EXPECT_EQ(read.body, "Linje 1\nLinje 2\nLinje 3\n\n&lt;");
  EXPECT_EQ(read.attachments, (std::vector<std::string>{"a.pdf", "b.txt"}));
  EXPECT_EQ(read.received, reference.plus_seconds(-60));

  // One field short of a full answer. This is an error, whereas a listing silently drops its short
  // rows.
  const std::string seven = fields({"a", "b", "c", "d", "e", "f", "g"});
  EXPECT_EQ(applemail::read_answer(seven, reference).error().to_string(), "Mail gave back something unexpected.");
}

// ---- The runner. ----

struct Programs {
  testing_support::TempHome home;
  // Puts an executable script in the temporary home and returns its path, ready for the
  // environment variable or the runner to point at.
  fs::path write(const std::string& name, const std::string& text) {
    const auto path = home.path() / name;
    // The unnamed stream closes at the end of this statement. The file must be closed before it is
    // run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    // Without the execute bit the program could not be started.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST(AppleMailRunner, WhatTheProgramGetsAndWhatComesBack) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Programs p;
  // Reports its arguments and input as JSON, so that empty and spaced arguments stay
  // distinguishable. Its read returns only at end of input, so a runner that left the input open
  // would hang here.
  const auto echo = p.write("echo.py",
                            "#!/usr/bin/python3\n"
                            "import json, sys\n"
                            "got = sys.stdin.read()\n"
                            "sys.stdout.write(json.dumps({'argv': sys.argv[1:], 'stdin': got}) + '\\n')\n");
  // While this variable names a program, run starts it in place of osascript and passes the
  // script's name as the first argument, without looking the name up.
  ScopedEnv program("ORBRAND_APPLEMAIL", echo.c_str());
  const auto answer = MUST(applemail::run("any-name", {"one two", "", "«3»"}));
  EXPECT_EQ(answer, R"({"argv": ["any-name", "one two", "", "\u00ab3\u00bb"], "stdin": ""})")
      << "each argument as it is, the name unchecked, the input empty and closed, one line feed dropped";

  struct Case {
    const char* what;
    std::string out;  // printf format of the standard output
    std::string err;
    int exit;
    std::string result;  // the answer, or "error: " and its text
  };
  // The refusal -1743 is looked for before -600, and both before the general form. That form keeps
  // what follows "execution error: ", or the whole text if the marker is absent, then trims it and
  // drops one closing parenthesised number. Byte 377 octal is not valid UTF-8 and becomes U+FFFD;
  // its expected literal is split so that the b is not read as another hex digit.
  const Case cases[] = {
      {"two line feeds keep one", "a\\n\\n", "", 0, "a\n"},
      {"none to drop", "a", "", 0, "a"},
      {"invalid UTF-8 repaired", "a\\377b\\n", "", 0, "a\xEF\xBF\xBD" "b"},
      {"standard error ignored on success", "ok\\n", "execution error: x (1)", 0, "ok"},
      {"automation refused", "", "execution error: Not authorized to send Apple events to Mail. (-1743)", 1,
       "error: macOS has not let Orbrand use Mail. The user allows it in System Settings › Privacy & Security › "
       "Automation, under Orbrand."},
      {"automation before not running", "", "execution error: Mail got an error: x (-600) (-1743)", 1,
       "error: macOS has not let Orbrand use Mail. The user allows it in System Settings › Privacy & Security › "
       "Automation, under Orbrand."},
      {"not running", "", "execution error: Mail got an error: Application isn't running. (-600)", 1,
       "error: Mail did not answer. Is it open?"},
      {"connection gone", "", "execution error: Connection is invalid. (-609)", 1,
       "error: Mail did not answer. Is it open?"},
      {"a script's own error", "", "-:1:2: execution error: There is no message 5:x in the inbox or the archive. (1404)\n",
       1, "error: Mail: There is no message 5:x in the inbox or the archive."},
      {"an earlier parenthesis kept", "", "execution error: Mail (the app) failed (sadly) (1404)", 1,
       "error: Mail: Mail (the app) failed (sadly)"},
      {"no closing parenthesis at the end", "", "execution error: Mail (the app) failed", 1,
       "error: Mail: Mail (the app) failed"},
      {"no marker", "", "  something broke (12)  ", 1, "error: Mail: something broke"},
      {"nothing written", "", "", 3, "error: Mail: "},
  };
  // FIXED_OUT is used as the printf format, so its \n and \377 become real bytes. FIXED_ERR goes
  // through %s and comes out exactly as written.
  const auto fixed = p.write("fixed.sh",
                             "#!/bin/sh\n"
                             "printf \"$FIXED_OUT\"\n"
                             "printf '%s' \"$FIXED_ERR\" >&2\n"
                             "exit $FIXED_EXIT\n");
  ScopedEnv fixed_program("ORBRAND_APPLEMAIL", fixed.c_str());
  for (const auto& c : cases) {
    ScopedEnv out("FIXED_OUT", c.out.c_str());
    ScopedEnv err("FIXED_ERR", c.err.c_str());
    ScopedEnv status("FIXED_EXIT", std::to_string(c.exit).c_str());
    const auto ran = applemail::run("list", {});
    // Folding a failure into text lets one table cover both outcomes, and an unexpected error
    // shows its message in the failed comparison.
    EXPECT_EQ(ran ? ran.value() : "error: " + ran.error().to_string(), c.result) << c.what;
  }

  // A program that cannot be started gives the system's own text for the failure, not the text of
  // an exit status.
  ScopedEnv missing("ORBRAND_APPLEMAIL", (p.home.path() / "no-such-program").c_str());
  EXPECT_EQ(applemail::run("list", {}).error().to_string(), "Mail: No such file or directory");
}

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// true means the process has ended and has also been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(AppleMailRunner, AScriptThatOverstaysIsEndedWithWhatItStarted) {
  Programs p;
  // The script and a grandchild that holds its output open, both sleeping far past the limit,
  // which leaves them ample time to write their numbers on a busy machine.
  const auto slow = p.write("slow.sh",
                            "#!/bin/sh\n"
                            "sleep 600 &\n"
                            "echo $! > \"$PIDS.child\"\n"
                            "echo $$ > \"$PIDS\"\n"
                            "sleep 600\n");
  const auto pids = p.home.path() / "pids";
  ScopedEnv program("ORBRAND_APPLEMAIL", slow.c_str());
  ScopedEnv where("PIDS", pids.c_str());
  // Taken before the run, so that a helper thread left behind would show as a higher count
  // afterwards.
  const auto before = testing_support::own_resources().threads;
  const auto started = std::chrono::steady_clock::now();
  const auto ran = applemail::run("list", {"20"}, applemail::Runner{.limit = 10s});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran.error().to_string(), "Mail took too long to answer.");
  // The lower bound shows the limit was given in full. The upper one is far below the 600-second
  // sleeps, so the script cannot simply have finished, yet leaves room for a slow machine.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(testing_support::own_resources().threads, before) << "the waiting thread ended";

  // Zero marks a number that could not be read. It must not reach gone, because kill with pid 0
  // addresses the caller's own process group.
  pid_t script = 0, grandchild = 0;
  std::ifstream(pids) >> script;
  std::ifstream(pids.string() + ".child") >> grandchild;
  ASSERT_GT(script, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(script)) << "killed and reaped: no zombie left";
  bool grandchild_gone = false;
  // The grandchild is not this process's child, so another process reaps it, at a time the test
  // cannot know. Polling lasts about 120 seconds at most, still well short of its 600-second
  // sleep, so it cannot pass by ending naturally.
  for (int i = 0; i < 6000 && !(grandchild_gone = gone(grandchild)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(grandchild_gone) << "its group went with it";
}

TEST(AppleMailRunner, ThroughOsascriptTheScriptGoesOnStandardInput) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Programs p;
  const auto record = p.home.path() / "recorded.json";
  // Writes what it received beside itself, as osascript.json, and prints a fixed word to serve as
  // the answer.
  const auto recorder = p.write("osascript",
                                "#!/usr/bin/python3\n"
                                "import json, sys\n"
                                "got = sys.stdin.read()\n"
                                "json.dump({'argv': sys.argv[1:], 'stdin': got}, open(sys.argv[0] + '.json', 'w'))\n"
                                "print('recorded')\n");
  // With no program named in the environment, run takes the osascript path from the runner.
  ScopedEnv program("ORBRAND_APPLEMAIL", nullptr);
  const applemail::Runner runner{.osascript = recorder};

  // On this path the name selects a script text, so an unknown one is refused before any process
  // starts; the absent record file confirms it.
  EXPECT_EQ(applemail::run("x", {}, runner).error().to_string(), "no script x");
  EXPECT_FALSE(fs::exists(p.home.path() / "osascript.json")) << "nothing started";

  // The name read does not reach the program as an argument. It gets a dash, which tells osascript
  // to take the script from standard input, and then the caller's arguments.
  EXPECT_EQ(MUST(applemail::run("read", {"5:abc@x"}, runner)), "recorded");
  std::ifstream in(p.home.path() / "osascript.json");
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Python decodes the JSON escapes, then prints the arguments on the first line and the script
  // text after it byte for byte, so the comparison below can be exact.
  const auto parsed = testing_support::python(
      "import json, sys\nr = json.loads(sys.stdin.read())\n"
      "print(json.dumps(r['argv']))\nsys.stdout.write(r['stdin'])",
      {}, recorded);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
  // The prelude goes first, and a line feed keeps its last line apart from the script's first.
  const std::string expected_input = std::string(applemail::prelude()) + "\n" + std::string(*applemail::script("read"));
  EXPECT_EQ(parsed.out, "[\"-\", \"5:abc@x\"]\n" + expected_input);

  // The real path on this system: there is no osascript on Linux.
  if (!fs::exists("/usr/bin/osascript")) {
    EXPECT_EQ(orbrand_connectors::applemail::AppleMail::check_access().error().to_string(),
              "Mail: No such file or directory");
  }
}

TEST(AppleMailScripts, EachScriptKeepsItsContract) {
  // UNTESTED against Mail here: these check the texts' fixed parts only.
  const std::string prelude(applemail::prelude());
  // The readers split on these same control characters, so the separators in the script texts and
  // in the C++ constants must change together.
  for (const char* handler : {"property RS : character id 30", "property FS : character id 31",
                              "property LS : character id 29", "on joined(", "on clean(", "on cleanList(",
                              "on split(", "on inboxes(", "on archives(", "on found(", "on idOf(", "on shown(",
                              "on addresses(", "character id 28", "with timeout of 300 seconds"})
    EXPECT_NE(prelude.find(handler), std::string::npos) << handler;
  // The two raw literals join into one needle, so the mailbox names are checked with their order
  // and punctuation as well.
  EXPECT_NE(prelude.find(R"({"Archive", "Arkiv", "Archives", "Arkivert", "All Mail", "Alle e-poster", )"
                         R"("[Gmail]/All Mail", "[Gmail]/Alle e-poster"})"),
            std::string::npos);
  // The runner cuts this down to the sentence a user sees, dropping the marker before it and the
  // number after it.
  EXPECT_NE(prelude.find(R"(error "There is no message " & theId & " in the inbox or the archive." number 1404)"),
            std::string::npos);

  for (auto name : applemail::script_names) {
    const auto text = applemail::script(name);
    // Stops the test here if a listed name has no text, since the lines after it read through the
    // optional.
    ASSERT_TRUE(text) << name;
    EXPECT_NE(text->find("on run argv"), std::string_view::npos) << name;
  }
  EXPECT_FALSE(applemail::script("x"));
  // Pairs a script with a piece of text it must contain. A name may come up several times, once
  // for each piece.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"attachment", R"(error "The message has no attachment «" & wantedName & "»." number 1404)"},
      {"archive", R"(error "The account «" & accountName & "» has no archive mailbox. Make one called Archive in Mail." number 1405)"},
      {"compose", R"("Mail did not take the text as approved, so nothing was sent.")"},
      {"compose", R"("Mail did not take the attachments as approved, so nothing was sent.")"},
      {"compose", R"("Mail did not take the recipients as approved, so nothing was sent.")"},
      {"compose", R"(error "Mail did not send it." number 1406)"},
      {"compose", "error theText number 1406"},
      {"compose", "character id 65532"},
      {"compose", "considering case"},
      {"dates", R"(if application "Mail" is not running then return "")"},
      {"index", "with timeout of 300 seconds"},
      {"fate", R"(return "gone")"},
  };
  for (const auto& [name, needle] : errors)
    EXPECT_NE(applemail::script(name)->find(needle), std::string_view::npos) << name << ": " << needle;
  // Script and prelude together fit a pipe's buffer, so writing never waits for the reader.
  for (auto name : applemail::script_names)
    EXPECT_LT(applemail::prelude().size() + 1 + applemail::script(name)->size(), 65'536u) << name;
}

}  // namespace
