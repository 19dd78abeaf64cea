/*
 * Tests the key list, the checks built on it and the catalogue loader. The list from the source
 * tree is read once and shared: some tests pin its contents, and the fault cases use it to
 * generate complete sets of made-up files, change one of them and look for the matching report
 * line. The compiled-in files are then checked against that list, against their source files and
 * against an independent parse in Python. A change to the wording of the generated texts or report
 * lines has to be made here too, since several cases quote them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "catalogue_keys.hpp"
#include "orbrand_i18n/catalogues.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_i18n;
using catalogue_keys::KeyList;

// Read on first use and kept for the whole run. A failed read is recorded against the test that
// asked first, and an empty list stands in so that later tests can still run.
const KeyList& key_list() {
  static const KeyList list = [] {
    auto read = catalogue_keys::read_key_list();
    EXPECT_TRUE(read.ok()) << read.error().to_string();
    return read.ok() ? std::move(read).value() : KeyList{};
  }();
  return list;
}

TEST(KeyList, HoldsTheListedCounts) {
  struct Want {
    std::string_view file;
    std::size_t tables, sub_tables, keys;
  };
  const Want wants[] = {{"app", 43, 11, 659}, {"daemon", 44, 17, 477}};
  for (const auto& want : wants) {
    SCOPED_TRACE(want.file);
    std::size_t tables = 0, sub_tables = 0;
    for (const auto& table : key_list().tables) {
      // The dot keeps the match to a whole first segment. One dot in a path makes a table, as in
      // app.common, and two or more a sub-table, as in app.queue.waiting; app's 43 and 11
      // therefore add up to 54 tables.
      if (!table.path.starts_with(std::string(want.file) + ".")) continue;
      bool sub = std::count(table.path.begin(), table.path.end(), '.') > 1;
      ++(sub ? sub_tables : tables);
    }
    EXPECT_EQ(tables, want.tables);
    EXPECT_EQ(sub_tables, want.sub_tables);
    EXPECT_EQ(key_list().keys_of(want.file).size(), want.keys);
  }

  std::vector<std::string> plurals;
  for (const auto& table : key_list().tables) {
    if (table.plural) plurals.push_back(table.path);
  }
  const std::vector<std::string> want_plurals = {
      "app.queue.waiting",      "app.activity.steps",  "daemon.check.mail",
      "daemon.check.meetings",  "daemon.check.chats",  "daemon.check.repos",
      "daemon.check.assigned",  "daemon.check.projects", "daemon.approval.confirm_approve",
      "daemon.approval.confirm_reject", "daemon.spoken.waiting"};
  EXPECT_EQ(plurals, want_plurals);
}

TEST(KeyList, RefusesMalformedLines) {
  const char* bad[] = {
      "app.common cancel",                     // no colon
      "app: cancel",                           // a file is not a table
      "app.common: cancel, cancel",            // key twice
      "app.common: cancel {Count}",            // placeholder not lower snake case
      "app.common: cancel count",              // placeholder without braces
      "app.queue.waiting (plural): one, two",  // plural forms are one and other
      "app.common: a\napp.common: b",          // table twice
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(catalogue_keys::parse_key_list(text).ok());
  }
}

// Four complete catalogue files of made-up texts, in the order of the compiled-in table.
struct SyntheticSet {
  std::string texts[4];
  CatalogueFile files[4];

  SyntheticSet() {
    // The cases below pick files by these indexes: 0 is English app, 1 English daemon, 2 Norwegian
    // app and 3 Norwegian daemon.
    const std::pair<std::string_view, Lang> rows[] = {
        {"app", Lang::En}, {"daemon", Lang::En}, {"app", Lang::Nb}, {"daemon", Lang::Nb}};
    for (int i = 0; i < 4; ++i) {
      texts[i] = catalogue_keys::synthetic_file(key_list(), rows[i].second, rows[i].first);
      files[i] = {rows[i].first, rows[i].second, texts[i]};
    }
  }
  // files holds views into this object's own texts; a copy's views would still point at the
  // original's strings.
  SyntheticSet(const SyntheticSet&) = delete;

  // Replaces the whole line of the text of `key` in file `index`.
  void replace_line(int index, std::string_view key, std::string_view line) {
    std::string& text = texts[index];
    // The character after the key, a quote or a space and brace, keeps a key from matching a
    // longer one that begins with it, as "off" would in "offline".
    std::size_t at = text.find(" for " + std::string(key) + "\"");
    if (at == std::string::npos) at = text.find(" for " + std::string(key) + " {");
    ASSERT_NE(at, std::string::npos) << key;
    std::size_t begin = text.rfind('\n', at) + 1;
    // The newline itself stays, so an empty replacement leaves a blank line and later line numbers
    // hold.
    std::size_t end = text.find('\n', at);
    text.replace(begin, end - begin, line);
    // The edit may move the string's storage and change its length, so the view is taken again.
    files[index].text = text;
  }
  void set_text(int index, std::string text) {
    texts[index] = std::move(text);
    files[index].text = texts[index];
  }
};

std::string all(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& problem : problems) out.append(problem).append("\n");
  return out;
}

TEST(CatalogueCheck, AcceptsACompleteSetAndNamesEachFault) {
  {
    SyntheticSet set;
    EXPECT_EQ(all(catalogue_keys::check_catalogues(set.files, key_list())), "");
  }
  struct Case {
    const char* name;
    std::function<void(SyntheticSet&)> change;
    std::string_view want;  // one line of the report
  };
  // The listed total is HoldsTheListedCounts' to pin; here only the one text too many counts.
  const std::size_t listed = key_list().keys_of("app").size() + key_list().keys_of("daemon").size();
  // With the pinned counts this reads "nb: 1137 texts, 1136 listed", from 659 + 477. It needs a
  // name because the case below keeps just a view of it.
  const std::string one_too_many =
      "nb: " + std::to_string(listed + 1) + " texts, " + std::to_string(listed) + " listed";
  // The first two cases make the same change and look for the two passes' separate lines, one from
  // the maps and one from the line scan. The multi-line and literal strings are valid TOML, so
  // they get past the parser and it is the scan that refuses them. For the broken file the wanted
  // text stops after the path, as the rest is the parser's wording.
  const Case cases[] = {
      {"a plural form missing in Norwegian",
       [](SyntheticSet& s) { s.replace_line(3, "daemon.spoken.waiting.other", ""); },
       "nb daemon.spoken.waiting.other: no text"},
      {"missing key seen by the line scan",
       [](SyntheticSet& s) { s.replace_line(3, "daemon.spoken.waiting.other", ""); },
       "locales/nb/daemon.toml: missing daemon.spoken.waiting.other"},
      {"keys out of order",
       [](SyntheticSet& s) {
         const std::string cancel = "cancel = \"Text for app.common.cancel\"\n";
         const std::string save = "save = \"Text for app.common.save\"\n";
         std::string text = s.texts[0];
         // Needs the two lines to stand next to each other with cancel first; otherwise find gives
         // npos and replace throws out_of_range.
         text.replace(text.find(cancel + save), cancel.size() + save.size(), save + cancel);
         s.set_text(0, text);
       },
       "locales/en/app.toml: out of order at app.common.save, where app.common.cancel belongs"},
      {"a renamed placeholder in Norwegian",
       [](SyntheticSet& s) { s.replace_line(2, "app.time.hours", "hours = \"{hour} t\""); },
       "nb app.time.hours: placeholders {hour}, listed {hours}"},
      {"English placeholders in another order",
       [](SyntheticSet& s) {
         s.replace_line(0, "app.routines.chip", "chip = \"{schedule}: {name}\"");
       },
       "en app.routines.chip: placeholders {schedule}{name}, listed {name}{schedule}"},
      {"Norwegian may reorder placeholders",
       [](SyntheticSet& s) {
         s.replace_line(2, "app.routines.chip", "chip = \"{schedule}: {name}\"");
       },
       ""},
      {"a stray brace",
       [](SyntheticSet& s) { s.replace_line(1, "daemon.sites.not_a_site", "not_a_site = \"{word} }\""); },
       "en daemon.sites.not_a_site: a brace outside a placeholder"},
      {"an empty text",
       [](SyntheticSet& s) { s.replace_line(1, "daemon.routine.done", "done = \"\""); },
       "en daemon.routine.done: empty"},
      {"a multi-line string",
       [](SyntheticSet& s) { s.replace_line(3, "daemon.routine.done", "done = \"\"\"x\ny\"\"\""); },
       "locales/nb/daemon.toml line 7: the value is not a one-line basic string"},
      {"a literal string",
       [](SyntheticSet& s) { s.replace_line(2, "app.common.save", "save = 'x'"); },
       "locales/nb/app.toml line 5: the value is not a one-line basic string"},
      {"a key too many",
       [](SyntheticSet& s) {
         // The second line lands in the same table as an unlisted key, raising the Norwegian total
         // by one while off keeps a text.
         s.replace_line(2, "app.common.off", "off = \"av\"\nextra = \"x\"");
       },
       one_too_many},
      {"no opening comment",
       [](SyntheticSet& s) { s.set_text(0, s.texts[0].substr(s.texts[0].find('\n') + 1)); },
       "locales/en/app.toml: does not open with a comment"},
      {"a file that does not parse",
       [](SyntheticSet& s) { s.set_text(1, "# broken\n[routine\n"); },
       "locales/en/daemon.toml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticSet set;
    c.change(set);
    std::string report = all(catalogue_keys::check_catalogues(set.files, key_list()));
    // An empty string is found in every report, so a case that wants no problems needs an exact
    // comparison.
    if (c.want.empty()) {
      EXPECT_EQ(report, "");
    } else {
      EXPECT_NE(report.find(c.want), std::string::npos) << report;
    }
  }
}

// Disabled until the full catalogue texts are merged; the placeholder files hold only a few keys.
TEST(Catalogues, HoldExactlyTheListedKeys) {
  auto problems = catalogue_keys::check_catalogues(catalogue_files(), key_list());
  const std::size_t shown = std::min<std::size_t>(problems.size(), 60);
  std::string report = all({problems.begin(), problems.begin() + shown});
  if (shown < problems.size()) report += "… and " + std::to_string(problems.size() - shown) + " more\n";
  EXPECT_TRUE(problems.empty()) << report;
}

TEST(Catalogues, ParseFailureNamesTheFile) {
  const CatalogueFile files[] = {{"app", Lang::En, "# fine\n[a]\nb = \"c\"\n"},
                                 {"daemon", Lang::Nb, "# broken\nkey = \"never closed\n"}};
  auto parsed = parse_catalogues(files);
  ASSERT_FALSE(parsed.ok());
  const std::string message = parsed.error().to_string();
  EXPECT_TRUE(message.starts_with("locales/nb/daemon.toml: ")) << message;
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;

  // Runs the load in a child process, since it ends the program, and matches the pattern against
  // standard error.
  EXPECT_DEATH(load_catalogues(files), "^locales/nb/daemon\\.toml: .*line 2");
}

TEST(Catalogues, FilesAreTheFourInOrder) {
  auto files = catalogue_files();
  ASSERT_EQ(files.size(), 4u);
  const char* paths[] = {"locales/en/app.toml", "locales/en/daemon.toml", "locales/nb/app.toml",
                         "locales/nb/daemon.toml"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(files[i].path(), paths[i]);
    // The compiled-in text is the file in the source tree, byte for byte.
    std::ifstream in(testing_support::source_dir() / "src/orbrand-i18n" / paths[i], std::ios::binary);
    // The stream buffer iterators keep white space and line ends. The extra parentheses stop the
    // line from being read as a function declaration.
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(files[i].text, source) << paths[i];
  }
}

// Python's own TOML reader, flattened to dotted keys, must agree with what our loader builds.
TEST(Catalogues, LoaderAgreesWithPythonTomllib) {
  REQUIRE_PYTHON_MODULE("tomllib");
  testing_support::TempHome dir;
  auto parsed = parse_catalogues(catalogue_files());
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();

  nlohmann::json ours = nlohmann::json::object();
  nlohmann::json paths = nlohmann::json::array();
  for (Lang lang : LANGS) {
    // Made an object at once, so a language without keys is written as {} and not null, which the
    // script could not iterate.
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, text] : parsed->of(lang)) map[key] = text;
    ours[std::string(lang.code())] = map;
  }
  int index = 0;
  for (const CatalogueFile& file : catalogue_files()) {
    auto path = dir.path() / ("catalogue" + std::to_string(index++) + ".toml");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << file.text;
    paths.push_back({path.string(), std::string(file.lang.code()), std::string(file.file)});
  }
  auto ours_path = dir.path() / "ours.json";
  std::ofstream(ours_path, std::ios::binary) << ours.dump();

  // Goes over the union of both key sets, so a key present on one side shows up as None on the
  // other. A value that is not a string becomes a tuple, which equals no text of ours and so
  // counts as a difference.
  const std::string script = R"(
import json, sys, tomllib
files = json.loads(sys.argv[1])
theirs = {"en": {}, "nb": {}}
def flatten(prefix, value, into):
    if isinstance(value, dict):
        for name, child in value.items():
            flatten(prefix + "." + name, child, into)
    elif isinstance(value, str):
        into[prefix] = value
    else:
        into[prefix] = ("not a string", repr(value))
for path, lang, name in files:
    with open(path, "rb") as f:
        flatten(name, tomllib.load(f), theirs[lang])
with open(sys.argv[2], encoding="utf-8") as f:
    ours = json.load(f)
bad = 0
for lang in ("en", "nb"):
    for key in sorted(set(theirs[lang]) | set(ours[lang])):
        if theirs[lang].get(key) != ours[lang].get(key):
            bad += 1
            print(lang, key, "python:", repr(theirs[lang].get(key)), "ours:", repr(ours[lang].get(key)))
print("keys", len(theirs["en"]), len(theirs["nb"]))
sys.exit(1 if bad else 0)
)";
  auto result = testing_support::python(script, {paths.dump(), ours_path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The closing count shows that the script reached its end and saw as many keys per language as
  // our loader.
  EXPECT_NE(result.out.find("keys " + std::to_string(parsed->of(Lang::En).size()) + " " +
                            std::to_string(parsed->of(Lang::Nb).size())),
            std::string::npos)
      << result.out << result.err;
}

}  // namespace
