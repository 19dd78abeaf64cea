// The installed packs' folder read back: which folders count as packs and in what order, the
// record's reading rules and its written form (checked against Python's json module), and the
// one-line update text.

#include "orbrand_engine/packs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orbrand_i18n/lang.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace packs = orbrand_engine::packs;

// Makes the parent folders first, because an ofstream does not create folders and its failed open
// would pass in silence here. Binary mode keeps the bytes exactly as the test gives them.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Doubles as the record of the listed packs and as the complete case of the strict reading test;
// the listing test looks up bot "B" in it.
const std::string record_text =
    R"({"name":"Regnskap","version":"1.0","publisher":"Acme","verified":"Acme AS","bots":{"B":"b1"},"files":["knowledge/a.md"]})";

TEST(InstalledPacks, OnlyFoldersWithAReadableRecordAreListedInByteOrder) {
  testing_support::TempHome home;
  EXPECT_TRUE(packs::all(home.path()).empty());  // no packs folder at all
  const auto folder = packs::packs_folder(home.path());
  // A plain file beside the pack folders must not turn up in the listing.
  write(folder / "stray.txt", "x");
  // A folder holding a pack file but no installed.json does not count as a pack.
  write(folder / "no.only.packfile" / "pack.orbrandpack", "{}");
  // no.b.x is made before no.a.x, so a listing in the order of creation would fail the checks
  // below.
  write(folder / "no.b.x" / "installed.json", record_text);
  write(folder / "no.a.x" / "installed.json", record_text);
  // The closing brace is left out. A record that does not parse drops its own folder from the list
  // and leaves the others listed.
  write(folder / "no.broken.x" / "installed.json", R"({"name":"x")");
  const auto listed = packs::all(home.path());
  // Asserted rather than expected, since indexing a shorter list below would read past its end.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "no.a.x");
  EXPECT_EQ(listed[1].id, "no.b.x");
  EXPECT_EQ(listed[0].folder, folder / "no.a.x");
  EXPECT_EQ(listed[0].installed.bots.at("B"), "b1");
}

TEST(InstalledPacks, TheRecordIsReadStrictly) {
  testing_support::TempHome home;
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Of the keys, "verified" may be absent and unknown ones may be present; a missing "files", a
  // repeated key or a number where text belongs refuses the whole record.
  const Case cases[] = {
      {"complete", record_text, true},
      {"verified missing reads as null",
       R"({"name":"R","version":"1","publisher":"","bots":{},"files":[]})", true},
      {"unknown keys ignored", R"({"name":"R","version":"1","publisher":"","bots":{},"files":[],"x":1})", true},
      {"files missing", R"({"name":"R","version":"1","publisher":"","bots":{}})", false},
      {"key given twice", R"({"name":"R","name":"S","version":"1","publisher":"","bots":{},"files":[]})", false},
      {"wrong type", R"({"name":"R","version":1,"publisher":"","bots":{},"files":[]})", false},
      {"text after the object", R"({"name":"R","version":"1","publisher":"","bots":{},"files":[]} x)", false},
      {"not UTF-8", "{\"name\":\"\xff\",\"version\":\"1\",\"publisher\":\"\",\"bots\":{},\"files\":[]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is written again for every case, and opening it empties it first, so no text
    // of the case before is left.
    write(home.path() / "p" / "installed.json", c.text);
    const auto read = packs::read_installed(home.path() / "p");
    EXPECT_EQ(read.ok(), c.reads) << (read ? "" : read.error().to_string());
    // The case is picked by its label, so a label changed in the table must be changed here too,
    // or this check is skipped without a word.
    if (read && std::string(c.what) == "verified missing reads as null") {
      EXPECT_FALSE(read.value().verified);
    }
  }
  // A folder that was never made gives a failed result, not an exception.
  EXPECT_FALSE(packs::read_installed(home.path() / "absent"));
}

std::string python_dump(const fs::path& input) {
  // Python parses the file and writes it out again, keeping the order of the keys it read. The
  // comparison therefore covers layout and escaping, not which key comes first. ensure_ascii=False
  // keeps letters such as å as they are.
  const auto dumped = testing_support::python(
      "import json, sys\nr = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "sys.stdout.write(json.dumps(r, indent=2, ensure_ascii=False))\n",
      {input.string()});
  // An EXPECT, because gtest's ASSERT macros return nothing and do not compile in a function
  // returning a string.
  EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
  return dumped.out;
}

TEST(InstalledPacks, TheWrittenRecordIsWhatPythonWritesWithTwoSpaces) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  // Between them the two records hold non-ASCII letters, quotes that need escaping, an absent
  // "verified", and empty lists and maps.
  const packs::Installed records[] = {
      {"Regnskap «å»", "1.10", "Acme \"AS\"", "Acme", {{"Bokfører", "b1"}, {"Assistent", "b2"}}, {"knowledge/a.md", "t/b.txt"}},
      {"Tom", "1", "", std::nullopt, {}, {}},
  };
  // What an earlier build's killed write left goes with the next write.
  write(home.path() / "installed.json.partial", "{\"name\": ");
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    const auto written = packs::write_installed(record);
    // The file must be in place before the next line, where Python reads it back.
    MUST(packs::replace_file(home.path() / "installed.json", written));
    EXPECT_EQ(written, python_dump(home.path() / "installed.json"));
    EXPECT_EQ(MUST(packs::read_installed(home.path())), record);
  }
  EXPECT_FALSE(fs::exists(home.path() / "installed.json.partial"));
  for (const auto& entry : fs::directory_iterator(home.path()))
    EXPECT_EQ(entry.path().filename(), "installed.json") << "nothing but the record is left";
}

TEST(InstalledPacks, TheUpdateIsToldByNotesElseByPaths) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  orbrand_ipc::pack::PackChanges with_notes;
  with_notes.notes = {"A", "B"};
  // An added path is set as well and is missing from the expected text: notes win over paths.
  with_notes.added = {"x"};
  EXPECT_EQ(packs::told(with_notes), "A \u00b7 B");
  orbrand_ipc::pack::PackChanges paths;
  paths.changed = {{"knowledge/a.md", {}, {}}};
  paths.added = {"templates/b.txt"};
  paths.removed = {"knowledge/c.md"};
  // Paths of the three kinds share the one word "changed" and come in the order changed, added,
  // removed.
  EXPECT_EQ(packs::told(paths), "changed knowledge/a.md, templates/b.txt, knowledge/c.md");
  EXPECT_EQ(packs::told({}), "its knowledge and templates are as they were");
}

TEST(InstalledPacks, NamesCompareIgnoringOnlyAsciiCase) {
  EXPECT_TRUE(packs::same_ignoring_ascii_case("Inbox", "inbox"));
  // The two letters differ only in case, yet their second bytes, 0x86 and 0xA6, are outside ASCII
  // and are compared as they stand.
  EXPECT_FALSE(packs::same_ignoring_ascii_case("\xC3\x86re", "\xC3\xA6re"));  // Æ and æ
  EXPECT_FALSE(packs::same_ignoring_ascii_case("A", "A 2"));
}

TEST(InstalledPacks, AFailedFilesWriteKeepsTheOldTree) {
  testing_support::TempHome home;
  MUST(packs::write_files(home.path(), {{"knowledge/a.md", "old"}}));
  // A path whose folder is taken by a file cannot be written.
  write(home.path() / "files.new" / "x", "stale");
  // The first entry makes knowledge/a.md a file and the second needs it as a folder, so the set
  // cannot be written whole.
  const auto failed = packs::write_files(home.path(), {{"knowledge/a.md", "new"}, {"knowledge/a.md/b", "y"}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(MUST(packs::read_text(home.path() / "files" / "knowledge" / "a.md")), "old");
  // A write that succeeds replaces the whole tree: knowledge is gone, and so is the stale
  // files.new.
  MUST(packs::write_files(home.path(), {{"t/b.txt", "b"}}));
  EXPECT_FALSE(fs::exists(home.path() / "files" / "knowledge"));
  EXPECT_FALSE(fs::exists(home.path() / "files.new"));
  // An empty set leaves no files folder at all, not an empty one.
  MUST(packs::write_files(home.path(), {}));
  EXPECT_FALSE(fs::exists(home.path() / "files"));
}

TEST(InstalledPacks, OnePackIdHasOneLock) {
  const auto a = packs::lock_of("no.a.x");
  // If every call made a lock of its own, two callers working on one pack would not keep each
  // other out.
  EXPECT_EQ(a, packs::lock_of("no.a.x"));
  EXPECT_NE(a, packs::lock_of("no.b.x"));
}

}  // namespace
