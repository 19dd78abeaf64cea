// The documents tools within their bounds: each conversion made by orbrand-convert, the same
// document as the engine's own writers make, a conversion past its memory, time or size bound
// failing with the bound's text and leaving no file and no process, a saved attachment read in the
// helper, interrupts and the daemon's stop ending the helper, conversions taking turns across bots,
// and a nearly full disk, never the user's own files in the folder, refusing what would be added.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_engine/documents.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orbrand_engine::documents;
using shared_test::World;

fs::path helper_program() { return testing_support::binary_dir() / "src/orbrandd/orbrand-convert"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in a folder, hidden ones too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The processes this program started that are still there, ended but unreaped ones included.
std::set<pid_t> children() {
  std::set<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) pids.insert(pid);
  }
  return pids;
}

// Waits (at most a minute, whatever the machine) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string save_args(std::string_view name, std::string_view content, nlohmann::json more = nlohmann::json::object()) {
  more["name"] = name;
  more["content"] = content;
  return more.dump();
}

// The bot "Regnskap" and its documents connector with the given bounds and helper.
struct Desk {
  explicit Desk(ConversionBounds conversions = {}, KeepFree keep_free = {}, const fs::path& helper = helper_program(),
                std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail = {})
      : user(world.home.path() / "me"),
        home_env("HOME", user.c_str()),
        folders_env("ORBRAND_FOLDERS", (user / "Orbrand").c_str()),
        convert_env("ORBRAND_CONVERT", helper.c_str()),
        bot(world.bot("Regnskap")),
        documents(world.shared, std::move(mail), conversions, keep_free) {
    fs::create_directories(this->folder());
  }

  base::Result<std::string> call(std::string_view tool, std::string_view args, const std::string& bot) {
    auto outcome = documents.call(bot, tool, MUST(base::json::Value::parse(args)));
    if (!outcome) return std::move(outcome).error();
    return std::move(outcome).value().into_text();
  }
  base::Result<std::string> call(std::string_view tool, std::string_view args) { return call(tool, args, bot); }
  base::Result<std::string> save(std::string_view name, std::string_view content) {
    return call("documents_save", save_args(name, content));
  }
  fs::path folder() const { return user / "Orbrand" / "Regnskap"; }

  World world;
  fs::path user;
  testing_support::ScopedEnv home_env;
  testing_support::ScopedEnv folders_env;
  testing_support::ScopedEnv convert_env;
  std::string bot;
  Documents documents;
};

std::string outcome_text(const base::Result<std::string>& result) {
  return result ? result.value() : result.error().to_string();
}

// A stand-in for orbrand-convert: it writes "<pid> <kind>" to `started`, then waits for a line on
// the FIFO `go` and makes the file it was asked for; "forever" leaves out the FIFO and sleeps.
struct StandIn {
  explicit StandIn(bool forever = false) {
    fs::create_directories(folder.path());
    if (::mkfifo(go().c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    std::ofstream script(program());
    script << "#!/bin/sh\n"
           << "echo \"$$ $1\" >> '" << started().string() << "'\n"
           << (forever ? "exec /bin/sleep 600\n" : "read line < '" + go().string() + "'\n")
           << ": > \"/proc/self/fd/3/$2\"\n";
    script.close();
    fs::permissions(program(), fs::perms::owner_all);
  }
  fs::path program() const { return folder.path() / "stand-in"; }
  fs::path started() const { return folder.path() / "started"; }
  fs::path go() const { return folder.path() / "go"; }

  // The "<pid> <kind>" lines of the stand-ins started so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(started());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  pid_t pid(std::size_t index) const { return static_cast<pid_t>(std::stol(lines().at(index))); }
  // Lets the one stand-in that waits make its file and end.
  void release() const { std::ofstream(go()) << "go\n"; }

  testing_support::TempHome folder;
};

// Gone for good: not running and reaped (a zombie still answers a signal).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The package's members by name, as python's zipfile reads them, in hexadecimal.
std::string members(const fs::path& package, const std::string& leave_out) {
  const auto run = testing_support::python(
      "import sys, zipfile, json\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({n: z.read(n).hex() for n in sorted(z.namelist()) if n != sys.argv[2]}))\n",
      {package.string(), leave_out});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

TEST(DocumentsConversions, TheHelperMakesTheSameDocumentsAsTheWriters) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Desk desk;
  std::ofstream(desk.folder() / "Taxi.pdf") << "%PDF";
  const std::string markdown =
      "# Rapport\n\nTekst med **fet**, *kursiv* og `kode`. Blåbær ÆØÅ.\n\n"
      "| Dato | Beløp |\n|---|--:|\n| 14.05.2026 | 1 490,00 |\n\n- ett\n- to\n\n[lenke](https://example.com)\n";
  const std::string csv = "Dato;Beløp;Bilag\n14.05.2026;1 490,00;Taxi.pdf\n15.05.2026;75;Kaffe\n";
  const fs::path own = desk.world.home.path() / "own";
  fs::create_directories(own);
  std::ofstream(own / "Taxi.pdf") << "%PDF";
  struct Case {
    std::string_view kind;
    const std::string& text;
  };
  for (const Case c : {Case{"docx", markdown}, Case{"odt", markdown}, Case{"rtf", markdown}, Case{"xlsx", csv}}) {
    SCOPED_TRACE(std::string(c.kind));
    const std::string name = "Rapport." + std::string(c.kind);
    const auto args = save_args(name, c.text, c.kind == "xlsx" ? nlohmann::json{{"totals", {"Beløp"}}} : nlohmann::json::object());
    EXPECT_EQ(outcome_text(desk.call("documents_save", args)), "Saved ~/Orbrand/Regnskap/" + name + ".");
    if (c.kind == "xlsx") {
      MUST(from_csv(c.text, own / name, {"Beløp"}));
    } else {
      MUST(from_markdown(c.text, c.kind, own / name));
    }
    if (c.kind == "rtf") {
      EXPECT_EQ(read_file(desk.folder() / name), read_file(own / name));
    } else {
      // Only the workbook's time of making may differ.
      EXPECT_EQ(members(desk.folder() / name, "docProps/core.xml"), members(own / name, "docProps/core.xml"));
    }
  }
  EXPECT_TRUE(children().empty());
}

TEST(DocumentsConversions, PastABoundTheCallFailsAndLeavesNothing) {
  // Cells a GitHub table adds to every short row: 48 kB of Markdown asks for tens of millions.
  const std::string wide_table = "|" + [] {
    std::string header, separator, rows;
    for (int i = 0; i < 2000; ++i) header += "a|", separator += "-|";
    for (int i = 0; i < 20000; ++i) rows += "x\n";
    return header + "\n|" + separator + "\n" + rows;
  }();
  std::string letters;
  while (letters.size() < 600'000) letters += "æøå ";
  struct Case {
    std::string_view label;
    ConversionBounds bounds;
    std::string_view name;
    const std::string& content;
    std::string want;
  };
  const Case cases[] = {
      {"file size", {.file_size = 1u << 20}, "Brev.rtf", letters,
       "the document is too large to make: it would be larger than 1 MB"},
      // Last: the address sanitizer leaves no bound on memory.
      {"memory", {.memory = 256u << 20}, "Bred.docx", wide_table,
       "the document is too large to make: it needs more than 256 MB of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    if (c.label == "memory" && testing_support::under_address_sanitizer)
      GTEST_SKIP() << "the address sanitizer's shadow takes more address space than any memory bound allows";
    Desk desk(c.bounds);
    EXPECT_EQ(outcome_text(desk.save(c.name, c.content)), c.want);
    EXPECT_TRUE(names_in(desk.folder()).empty());
    EXPECT_TRUE(children().empty());
  }
}

TEST(DocumentsConversions, AHelperPastItsTimeIsEndedAndReaped) {
  const StandIn stand_in(true);
  Desk desk({.time = 1s}, {}, stand_in.program());
  EXPECT_EQ(outcome_text(desk.save("Rapport.docx", "# Hei")), "the document took too long to make: more than 1 s");
  ASSERT_EQ(stand_in.lines().size(), 1u);
  EXPECT_TRUE(gone(stand_in.pid(0)));
  EXPECT_TRUE(names_in(desk.folder()).empty());
}

TEST(DocumentsConversions, InterruptAndStopEndTheHelperAndTheWaitingCalls) {
  const StandIn stand_in(true);
  Desk desk({.time = 60s}, {}, stand_in.program());
  // The first call runs; the second waits for its turn, since a bot makes one document at a time.
  auto first = std::async(std::launch::async, [&] { return outcome_text(desk.save("A.docx", "a")); });
  ASSERT_TRUE(eventually([&] { return stand_in.lines().size() == 1; }));
  auto second = std::async(std::launch::async, [&] { return outcome_text(desk.save("B.odt", "b")); });
  const std::string interrupted = "the document was not made: your run was interrupted";
  // Another bot's call goes on.
  const auto other_bot = desk.world.bot("Annen");
  auto other = std::async(std::launch::async,
                          [&] { return outcome_text(desk.call("documents_save", save_args("C.rtf", "c"), other_bot)); });
  ASSERT_TRUE(eventually([&] { return stand_in.lines().size() == 2; }));

  desk.documents.stop(desk.bot);
  EXPECT_EQ(first.get(), interrupted);
  EXPECT_EQ(second.get(), interrupted);
  EXPECT_TRUE(gone(stand_in.pid(0)));
  EXPECT_EQ(stand_in.lines().size(), 2u);  // the waiting call never started its helper
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);

  // The daemon's stop ends the rest, and nothing starts after it.
  desk.documents.stop_all();
  EXPECT_EQ(other.get(), "the document was not made: Orbrand is stopping");
  EXPECT_TRUE(gone(stand_in.pid(1)));
  EXPECT_EQ(outcome_text(desk.save("D.docx", "d")), "the document was not made: Orbrand is stopping");
  EXPECT_EQ(stand_in.lines().size(), 2u);
  EXPECT_TRUE(children().empty());
}

TEST(DocumentsConversions, AnAttachmentSavedIsReadInTheHelper) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // A 56 kB PDF whose one page draws 16 MB of text: read in the daemon's own memory it took a
  // minute and a gigabyte; the file is saved all the same when its reading passes a bound.
  testing_support::TempHome mail_home;
  const fs::path mailbox = mail_home.path() / "testpost";
  const auto testpost = MUST(orbrand_connectors::testpost::Testpost::open(mailbox));
  const auto made = testing_support::python(
      "import sys, zlib\n"
      "content = zlib.compress(b'BT /F1 12 Tf 72 712 Td (' + b'a' * 50 + b') Tj ET\\n' * 200000, 9)\n"
      "objects = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',\n"
      "  b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',\n"
      "  b'<< /Length %d /Filter /FlateDecode >>\\nstream\\n' % len(content) + content + b'\\nendstream']\n"
      "out, offsets = b'%PDF-1.4\\n', []\n"
      "for number, body in enumerate(objects, 1):\n"
      "  offsets.append(len(out)); out += b'%d 0 obj\\n' % number + body + b'\\nendobj\\n'\n"
      "table = len(out)\n"
      "out += b'xref\\n0 5\\n0000000000 65535 f \\n' + b''.join(b'%010d 00000 n \\n' % o for o in offsets)\n"
      "out += b'trailer\\n<< /Size 5 /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % table\n"
      "open(sys.argv[1], 'wb').write(out)\n",
      {(mailbox / "faktura.pdf").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::ofstream(mailbox / "inbox.json") << R"([{"id":"m1","from":"per@leverandor.example","to":["du@orbrand.example"],)"
                                           R"("subject":"Faktura","body":"Vedlagt.","received_at":"2025-10-01T08:00:00+00:00",)"
                                           R"("attachments":[{"name":"Faktura.pdf","file":"faktura.pdf"}]}])";
  const StandIn stand_in(true);
  Desk desk({.time = 1s}, {}, stand_in.program(), {testpost});
  EXPECT_EQ(outcome_text(desk.call("documents_save_attachment", R"({"id":"m1","name":"Faktura.pdf"})")),
            "Saved «Faktura.pdf» as ~/Orbrand/Regnskap/Faktura.pdf.");
  EXPECT_EQ(read_file(desk.folder() / "Faktura.pdf"), read_file(mailbox / "faktura.pdf"));
  ASSERT_EQ(stand_in.lines().size(), 1u);
  EXPECT_TRUE(stand_in.lines()[0].ends_with(" read"));
  EXPECT_TRUE(gone(stand_in.pid(0)));
  EXPECT_TRUE(children().empty());
}

TEST(DocumentsConversions, BotsTakeTurnsAndAWaitHasItsBound) {
  const StandIn stand_in;
  const testing_support::ScopedEnv convert("ORBRAND_CONVERT", stand_in.program().c_str());
  testing_support::TempHome folder;
  Conversions conversions({.at_once = 1, .wait = 600s});
  const auto make = [&](std::string bot, std::string kind) {
    return std::async(std::launch::async, [&conversions, bot, kind, &folder] {
      const auto target = folder.path() / (bot + "-" + kind + "." + kind);
      auto made = conversions.make(bot, kind, "text", {}, target);
      return made ? std::string("made") : made.error().to_string();
    });
  };
  // The first of bot A's three calls runs; B asks last but goes next, having waited longest.
  auto a1 = make("A", "docx");
  ASSERT_TRUE(eventually([&] { return stand_in.lines().size() == 1; }));
  auto a2 = make("A", "odt");
  ASSERT_TRUE(eventually([&] { return conversions.waiting() == 1; }));
  auto a3 = make("A", "rtf");
  ASSERT_TRUE(eventually([&] { return conversions.waiting() == 2; }));
  auto b1 = make("B", "xlsx");
  ASSERT_TRUE(eventually([&] { return conversions.waiting() == 3; }));
  const std::vector<std::string> order = {" docx", " xlsx", " odt", " rtf"};
  for (std::size_t n = 0; n < order.size(); ++n) {
    ASSERT_TRUE(eventually([&] { return stand_in.lines().size() == n + 1; }));
    EXPECT_TRUE(stand_in.lines()[n].ends_with(order[n])) << stand_in.lines()[n];
    stand_in.release();
  }
  for (auto* call : {&a1, &a2, &a3, &b1}) EXPECT_EQ(call->get(), "made");
  EXPECT_EQ(conversions.running() + conversions.waiting(), 0u);

  // A call that cannot have its turn within the wait fails with the bound in its text.
  Conversions busy({.at_once = 1, .wait = 100ms});
  auto running = std::async(std::launch::async, [&] {
    return busy.make("A", "docx", "text", {}, folder.path() / "held.docx").ok();
  });
  ASSERT_TRUE(eventually([&] { return busy.running() == 1; }));
  const auto refused = busy.make("B", "docx", "text", {}, folder.path() / "refused.docx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Orbrand is making other documents (1 at once, 1 of each bot): try again in a moment");
  stand_in.release();
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(children().empty());
}

// What the user keeps in the bot's folder never stops the bot saving: thousands of pictures in a
// folder of it, or gigabytes of their own beside it. Only the disk's last free bytes and its last
// free files are kept, for every writer of the disk. No disk has a petabyte or 2^62 files free.
TEST(DocumentsRoom, OnlyTheDisksLastRoomRefusesWhatWouldBeAdded) {
  const auto ten_thousand_pictures = [](const fs::path& folder) {
    fs::create_directories(folder / "Bilder");
    for (int i = 0; i < 10'000; ++i) std::ofstream(folder / "Bilder" / ("IMG_" + std::to_string(i) + ".jpg")) << "jpg";
  };
  // Sparse: five gigabytes as the folder's listing counts them, none of them on the disk.
  const auto five_gigabytes = [](const fs::path& folder) {
    std::ofstream(folder / "Ferie.mov") << "mov";
    fs::resize_file(folder / "Ferie.mov", std::uintmax_t{5} << 30);
  };
  const auto nothing = [](const fs::path&) {};
  struct Case {
    std::string_view label;
    std::function<void(const fs::path&)> users_own;
    KeepFree keep_free;
    std::string_view args;
    std::string want;
  };
  const Case cases[] = {
      {"ten thousand of the user's pictures in a folder of it", ten_thousand_pictures, {},
       R"({"name":"b.md","content":"x"})", "Saved ~/Orbrand/Regnskap/b.md."},
      {"and a sheet into that very folder", ten_thousand_pictures, {},
       R"({"name":"b.csv","content":"x","folder":"Bilder"})", "Saved ~/Orbrand/Regnskap/Bilder/b.csv."},
      {"five gigabytes of the user's own beside it", five_gigabytes, {},
       R"({"name":"a.md","content":"x","append":true})", "Added to ~/Orbrand/Regnskap/a.md."},
      {"the disk's last bytes", nothing, {.bytes = std::uint64_t{1} << 50},
       R"({"name":"b.md","content":"x"})",
       "the disk is nearly full: saving this would leave less than 1048576 GB free; ask the user to make room"},
      {"the disk's last files", nothing, {.bytes = 0, .files = std::uint64_t{1} << 62},
       R"({"name":"b.md","content":"x"})",
       "the disk is nearly full: saving this would leave room for fewer than 4611686018427387904 files; ask the "
       "user to make room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    Desk desk({}, c.keep_free);
    c.users_own(desk.folder());
    EXPECT_EQ(outcome_text(desk.call("documents_save", c.args)), c.want);
  }
}

}  // namespace
