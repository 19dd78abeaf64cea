// The appearance preferences in "app.json": what a file of any content loads as, the exact text
// written, the write that never leaves half a file, and the installed-font filter.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <random>

#include "orbrand_app/prefs.hpp"
#include "orbrand_i18n/lang.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

using orbrand::prefs::Appearance;

// Starts from the defaults and applies one change, so an expected record states just what differs
// from them. It takes a plain function pointer, so the lambdas passed in cannot capture anything.
Appearance with(void (*change)(Appearance&)) {
  Appearance a;
  change(a);
  return a;
}

// Binary mode keeps the bytes as they are on disk, for exact comparison. A file that cannot be
// opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the text is on its way to
// the file before the next line reads it. An existing file is replaced.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Made on the first call and shared from then on. A test that checks for a warning must call this
// before the save that causes it.
const testing_support::LogCapture& prefs_log() {
  static const testing_support::LogCapture capture("orbrand::prefs", 64, "%l %v");
  return capture;
}

TEST(Prefs, AFileLoadsAsItsRecordOrAsTheDefaultsWhole) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the binary case holds a zero byte in its 10
    // bytes.
    std::string text;
    Appearance expected;
  };
  const Appearance defaults;
  // Two outcomes are told apart. A size that is a readable number is moved into 11 to 22: 30
  // becomes 22, 8.5 becomes 11, and 16.5 stays. Anything malformed gives up the whole record: in
  // the case with text after the brace the theme "Nord" could be read, yet the defaults come back.
  // So 1e300 is limited to 22, while 1e999, too large for a double, gives the defaults. The
  // 100,000 nested brackets must not exhaust the stack.
  const std::vector<Case> cases = {
      {"only a size above the range", R"({"font_size": 30})", with([](Appearance& a) { a.font_size = 22; })},
      {"only a size below the range", R"({"font_size": 8.5})", with([](Appearance& a) { a.font_size = 11; })},
      {"a fraction in range stays", R"({"font_size": 16.5})", with([](Appearance& a) { a.font_size = 16.5F; })},
      {"a huge size", R"({"font_size": 1e300})", with([](Appearance& a) { a.font_size = 22; })},
      {"a huge negative size", R"({"font_size": -1e300})", with([](Appearance& a) { a.font_size = 11; })},
      {"theme key twice", R"({"theme": "Nord", "theme": "Darcula"})", defaults},
      {"size as text", R"({"font_size": "16"})", defaults},
      {"null theme", R"({"theme": null})", defaults},
      {"text after the brace", R"({"theme": "Nord"} x)", defaults},
      {"empty", "", defaults},
      {"white space only", " \n ", defaults},
      {"a number alone", "16", defaults},
      {"six elements", R"(["Nord", "", "Menlo", 16, "en", 1])", defaults},
      {"a name as a number", R"({"mono_font": 5})", defaults},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\xff", 10), defaults},
      {"out-of-range exponent", R"({"font_size": 1e999})", defaults},
      {"deep nesting", R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}", defaults},
      {"an extra key beside the theme", R"({"theme": "Nord", "window": {"w": [1, 2]}})",
       with([](Appearance& a) { a.theme = "Nord"; })},
      {"an array of one", R"(["Nord"])", with([](Appearance& a) { a.theme = "Nord"; })},
      {"a full array", R"(["Darcula", "Inter", "Hack", 12.5, "nb"])",
       with([](Appearance& a) { a = Appearance{"Darcula", "Inter", "Hack", 12.5F, "nb"}; })},
      {"language kept as written", R"({"language": "NB"})", with([](Appearance& a) { a.language = "NB"; })},
  };
  for (const auto& c : cases) {
    const Appearance loaded = orbrand::prefs::parse(c.text);
    EXPECT_EQ(loaded, c.expected) << c.name;
  }
  // "NB" selects Norwegian as the language reader takes it.
  EXPECT_EQ(orbrand_i18n::Lang::from_code(orbrand::prefs::parse(R"({"language": "NB"})").language),
            orbrand_i18n::Lang::Nb);
}

TEST(Prefs, AMissingFileGivesTheDefaultsAndCreatesNothing) {
  testing_support::TempHome home;
  const Appearance loaded = orbrand::prefs::load();
  EXPECT_EQ(loaded, Appearance{});
  // The values are spelled out besides the comparison above, which would still hold if a default
  // were changed by mistake.
  EXPECT_EQ(loaded.theme, "Default Light");
  EXPECT_EQ(loaded.ui_font, "");
  EXPECT_EQ(loaded.mono_font, "JetBrains Mono");
  EXPECT_EQ(loaded.font_size, 16.0F);
  EXPECT_EQ(loaded.language, "en");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "app.json"));

  // A file that is not UTF-8 loads as the defaults and is left as it is.
  write_file(home.path() / "app.json", "{\"theme\": \"N\xff\"}");
  // The byte 0xFF cannot occur in UTF-8, so the text is refused as a whole.
  EXPECT_EQ(orbrand::prefs::load(), Appearance{});
  EXPECT_EQ(read_file(home.path() / "app.json"), "{\"theme\": \"N\xff\"}");
}

TEST(Prefs, TheDefaultRecordIsWrittenAsSevenLines) {
  testing_support::TempHome home;
  orbrand::prefs::save(Appearance{});
  // The exact bytes matter: the order of the keys, the two-space indent, a size with its fraction
  // even when whole, and no newline after the brace.
  EXPECT_EQ(read_file(home.path() / "app.json"),
            "{\n"
            "  \"theme\": \"Default Light\",\n"
            "  \"ui_font\": \"\",\n"
            "  \"mono_font\": \"JetBrains Mono\",\n"
            "  \"font_size\": 16.0,\n"
            "  \"language\": \"en\"\n"
            "}");
  EXPECT_EQ(orbrand::prefs::load(), Appearance{});
}

TEST(Prefs, WrittenFilesReadBackInPythonAndHere) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  // A fixed seed, so a failing size comes up again on the next run.
  std::mt19937 random(89);
  std::uniform_real_distribution<float> size(11.0F, 22.0F);
  // The hand-picked records cover a size with no exact binary form, the upper limit, empty names,
  // and text that needs escaping or lies outside ASCII.
  std::vector<Appearance> records = {
      Appearance{"Nord", "Inter", "JetBrains Mono", 11.7F, "nb"},
      Appearance{"Automatisk", "", "", 22.0F, "en"},
      Appearance{"Q\"uote\\d\n", "Fämily ✓", "Tab\there", 13.25F, "NB"},
  };
  for (int i = 0; i < 20; ++i) records.push_back(Appearance{"Darcula", "", "Hack", size(random), "en"});
  for (const auto& record : records) {
    orbrand::prefs::save(record);
    const std::string text = read_file(home.path() / "app.json");
    EXPECT_NE(text.back(), '\n');
    // Compares the size exactly, so the digits written must be enough to give back the same float.
    EXPECT_EQ(orbrand::prefs::load(), record) << text;
    // Python's reading: the same texts, and a size that is the same 32-bit float.
    const auto python = testing_support::python(
        "import json, struct, sys\n"
        "v = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "assert list(v) == ['theme', 'ui_font', 'mono_font', 'font_size', 'language'], list(v)\n"
        "assert [v['theme'], v['ui_font'], v['mono_font'], v['language']] == sys.argv[2:], v\n"
        "print(repr(struct.unpack('f', struct.pack('f', v['font_size']))[0]))\n",
        {(home.path() / "app.json").string(), record.theme, record.ui_font, record.mono_font, record.language});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    char expected_size[40];
    // The float is widened to a double first, as Python does when unpacking, so both sides print
    // the shortest digits of the same double: 11.7F gives 11.699999809265137.
    const auto end = std::to_chars(expected_size, expected_size + sizeof expected_size,
                                   static_cast<double>(record.font_size));
    std::string expected_repr(expected_size, end.ptr);
    // Python prints a whole float with ".0" and to_chars does not: 22 becomes 22.0 here.
    if (expected_repr.find_first_of(".e") == std::string::npos) expected_repr += ".0";
    EXPECT_EQ(python.out, expected_repr + "\n") << text;
  }
  // The float's own shortest form, not the double's.
  orbrand::prefs::save(Appearance{"Default Light", "", "Menlo", 11.7F, "en"});
  // The file holds 11.7, not the 11.699999809265137 that the same value has as a double.
  EXPECT_NE(read_file(home.path() / "app.json").find("\"font_size\": 11.7,"), std::string::npos);
}

TEST(Prefs, AFailedWriteKeepsTheOldFileWholeAndWarns) {
  // Starts the capture before the save that is meant to warn.
  prefs_log();
  testing_support::TempHome home;
  const Appearance old{"Nord", "", "Hack", 14.0F, "en"};
  orbrand::prefs::save(old);
  const std::string before = read_file(home.path() / "app.json");

  // A disk that fills up mid-write: the file size limit stops the write after a few bytes.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process when a write passes the limit. Ignored, the write
  // fails with an error instead, which is what the save has to handle.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit alone. The hard one stays, so the process may raise it again. 20 bytes
  // is less than either record needs.
  small.rlim_cur = 20;
  // The limit holds for the whole process, not just for this file, so it is lifted again right
  // after the one save.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  orbrand::prefs::save(Appearance{"Darcula", "Inter", "JetBrains Mono", 18.0F, "nb"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  // Byte for byte the old text: the failed save must not have shortened or partly replaced it.
  EXPECT_EQ(read_file(home.path() / "app.json"), before);
  EXPECT_EQ(orbrand::prefs::load(), old);
  EXPECT_TRUE(prefs_log().logged("warning saving " + (home.path() / "app.json").string() + ": File too large"));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.path())) ++entries;
  // The one entry is app.json itself.
  EXPECT_EQ(entries, 1U);

  // A home that cannot be a folder: the warning, and the app goes on.
  const testing_support::ScopedEnv blocked("ORBRAND_HOME", (home.path() / "app.json" / "below").c_str());
  // The path runs through app.json, a regular file, so no folder can be made there. The save must
  // return normally and leave a warning.
  orbrand::prefs::save(old);
  EXPECT_TRUE(prefs_log().logged("app.json/below/app.json: Not a directory"));
}

// What killed saves left beside the file, this build's and an earlier one's, goes with the next save.
TEST(Prefs, TheNextSaveTakesAwayWhatAKilledOneLeft) {
  testing_support::TempHome home;
  // Two shapes of temporary name, both holding JSON that breaks off, as after a write that was cut
  // short.
  for (const char* left : {".app.json.Ab12Cd", ".app.json.0123456789abcdef.tmp"})
    write_file(home.path() / left, "{\"theme\": ");
  // Shares the start of its name with the temporaries, so a cleanup that went by the prefix alone
  // would delete it.
  write_file(home.path() / ".app.json.keep", "not a temporary");
  orbrand::prefs::save(Appearance{});
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) names.push_back(entry.path().filename());
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".app.json.keep", "app.json"}));
  EXPECT_EQ(orbrand::prefs::load(), Appearance{});
}

TEST(Prefs, AMissingHomeIsMadePrivate) {
  testing_support::TempHome home;
  // Two levels are missing, so the save has to make the parent as well.
  const auto nested = home.path() / "new" / "home";
  const testing_support::ScopedEnv env("ORBRAND_HOME", nested.c_str());
  orbrand::prefs::save(Appearance{});
  EXPECT_EQ(orbrand::prefs::load(), Appearance{});
  const auto perms = std::filesystem::status(nested).permissions();
  // Reading, writing and entering for the owner, and nothing for the group or others. The mask
  // leaves out the special bits, which are not part of this rule.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(Prefs, InstalledKeepsExactMatchesInCandidateOrder) {
  using orbrand::prefs::CODE_FONTS;
  // `installed` is what the system offers and `kept` is what remains of the candidates.
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> kept;
  };
  // Matching is by exact name: "menlo" does not count as "Menlo", and a font outside the
  // candidates is dropped. The order is that of the candidates, so {"Hack", "Menlo"} comes back as
  // Menlo, Hack.
  const std::vector<Case> cases = {
      {{"menlo", "DejaVu Sans Mono"}, {}},
      {{"Hack", "Menlo"}, {"Menlo", "Hack"}},
      {{"Courier New", "Hack", "JetBrains Mono"}, {"JetBrains Mono", "Hack", "Courier New"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrand::prefs::installed(CODE_FONTS, c.installed), c.kept);
}

}  // namespace
