// What an update changes, the preview of an opened pack, and the installed pack's record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbrand_ipc/pack.hpp"
#include "pack_fixtures.hpp"
#include "testing/must.hpp"

namespace {

using namespace pack_test;
using orbrand_ipc::pack::changes;
using orbrand_ipc::pack::FileChange;
using orbrand_ipc::pack::Pack;
using orbrand_ipc::pack::PackChanges;
using orbrand_ipc::pack::PackInfo;
using Lines = std::vector<std::string>;

// Sets nothing but the name, which is what the comparison of bots goes by.
orbrand_ipc::recipe::Recipe bot(const std::string& name) {
  orbrand_ipc::recipe::Recipe recipe;
  recipe.name = name;
  return recipe;
}

// The common base for both sides of a comparison: a test alters one copy, and whatever it leaves
// alone must not turn up in the result. The changes member holds the release notes that come out
// as PackChanges::notes.
Pack sample() {
  Pack pack;
  pack.id = "no.acme.pack";
  pack.version = "1.0.0";
  pack.name = "Acme";
  pack.recipes = {bot("Post"), bot("Books")};
  pack.files["knowledge/a.md"] = "first\nsecond\nthird\n";
  pack.files["templates/b.txt"] = "Dear {name},\r\nregards";
  pack.changes = {"Better templates", "Fewer words"};
  return pack;
}

// Both ends are included and every line ends in a line feed, so numbered(1, 20) gives twenty
// lines.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(PackChanges, AgainstItself) {
  const auto pack = sample();
  const auto same = changes(pack, pack);
  // The fields stand in the order from, version, notes, added, removed, changed, new_bots. Notes
  // are filled even when nothing else differs.
  EXPECT_EQ(same, (PackChanges{"1.0.0", "1.0.0", {"Better templates", "Fewer words"}, {}, {}, {}, {}}));
}

// The line comparison goes by content and count, not position: a moved line gives nothing, while a
// second "b" is reported again. Blank lines and white space at line ends are ignored, but leading
// white space counts. First the table varies one file, then a single pair of packs differs in
// files, bots, version and notes at once.
TEST(PackChanges, FilesAndBots) {
  struct Case {
    std::string name;
    std::string old_text;
    std::string new_text;
    Lines removed;
    Lines added;
  };
  std::vector<Lines> first_twelve(1);
  for (int i = 1; i <= 12; ++i) first_twelve[0].push_back("line " + std::to_string(i));
  const Case cases[] = {
      {"only a blank line more", "a\nb\n", "a\n\nb\n", {}, {}},
      {"only trailing white space and line ends", "a\nb", "a \t\r\nb\r\n\n", {}, {}},
      {"a line moved", "a\nb\nc\n", "c\na\nb\n", {}, {}},
      {"twenty new lines", "", numbered(1, 20), {}, first_twelve[0]},
      {"twenty lines gone", numbered(1, 20), "", first_twelve[0], {}},
      {"duplicates kept", "a\n", "a\nb\nb\n", {}, {"b", "b"}},
      {"a line changed", "first\nsecond\nthird\n", "first\nSecond\nthird\n", {"second"}, {"Second"}},
      {"leading white space counts", "a\n", "  a\n", {"a"}, {"  a"}},
      {"a carriage return alone does not end a line", "a\rb\n", "a\nb\n", {"a\rb"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old_pack = sample();
    auto new_pack = sample();
    // The path is in both packs, so the file must be reported as changed and not as added or
    // removed.
    old_pack.files["knowledge/c.md"] = c.old_text;
    new_pack.files["knowledge/c.md"] = c.new_text;
    const auto made = changes(old_pack, new_pack);
    // A file whose text differs only in blank lines, line ends or line order is still listed, with
    // both line lists empty.
    EXPECT_EQ(made.changed, (std::vector<FileChange>{{"knowledge/c.md", c.removed, c.added}}));
    EXPECT_TRUE(made.added.empty());
    EXPECT_TRUE(made.removed.empty());
  }

  auto old_pack = sample();
  auto new_pack = sample();
  new_pack.version = "1.1.0";
  new_pack.changes = {"One", "Two"};
  new_pack.files.erase("templates/b.txt");
  new_pack.files["templates/z.txt"] = "z";
  // Inserted after templates/z.txt but expected before it: added and removed paths come out in
  // path order.
  new_pack.files["knowledge/0.md"] = "0";
  new_pack.files["knowledge/a.md"] = "first\nsecond\nthird\nfourth\n";
  old_pack.files["templates/0.txt"] = "gone";
  // "Post" and "Books" exist in the old pack and are not reported, although "Post" now stands
  // last. "Post " with its trailing blank counts as another bot.
  new_pack.recipes = {bot("Mail"), bot("Books"), bot("Post "), bot("Post")};
  const auto made = changes(old_pack, new_pack);
  EXPECT_EQ(made.from, "1.0.0");
  EXPECT_EQ(made.version, "1.1.0");
  EXPECT_EQ(made.notes, (Lines{"One", "Two"}));
  EXPECT_EQ(made.added, (Lines{"knowledge/0.md", "templates/z.txt"}));
  EXPECT_EQ(made.removed, (Lines{"templates/0.txt", "templates/b.txt"}));
  EXPECT_EQ(made.changed, (std::vector<FileChange>{{"knowledge/a.md", {}, {"fourth"}}}));
  // A renamed bot is a new one; names compare exactly.
  EXPECT_EQ(made.new_bots, (Lines{"Mail", "Post "}));
}

TEST(PackPreview, WhatTheUserSees) {
  // The files are given out of order to show that the preview sorts them and splits them by their
  // top folder. The industry and the changes are set as well, yet have no place in the preview.
  const std::string text = file(payload({
      {"publisher", json_string("Acme AS")},
      {"description", json_string("For accountants")},
      {"industry", json_string("accounting")},
      {"recipes", R"([{"orbrand_recipe":1,"name":"Post","delegates":true,"browser_domains":["a.no"]},)"
                  R"({"orbrand_recipe":1,"name":"Quiet"}])"},
      {"confidential", R"(["@bank.no"])"},
      {"files", R"({"templates/z.txt":"z","knowledge/b/c.md":"c","knowledge/a.md":"a"})"},
      {"changes", R"(["Never shown"])"},
  }));
  const auto opened = MUST(orbrand_ipc::pack::open(text));
  const auto preview = opened.preview(orbrand_i18n::Lang::En);
  EXPECT_EQ(preview.id, "no.acme.pack");
  EXPECT_EQ(preview.publisher, "Acme AS");
  EXPECT_EQ(preview.verified, std::nullopt);
  EXPECT_EQ(preview.bots.size(), 2u);
  EXPECT_EQ(preview.knowledge, (Lines{"knowledge/a.md", "knowledge/b/c.md"}));
  EXPECT_EQ(preview.templates, (Lines{"templates/z.txt"}));
  // Compares the whole text, so member order, indentation and the null for an unsigned pack are
  // all fixed. A bot is a pair of its name and its asks; the sites come before the tasks although
  // the recipe names delegates first.
  EXPECT_EQ(orbrand_ipc::pack::write_pretty(preview), R"({
  "id": "no.acme.pack",
  "name": "Acme",
  "version": "1.0.0",
  "publisher": "Acme AS",
  "verified": null,
  "description": "For accountants",
  "bots": [
    [
      "Post",
      [
        "Opens these sites in its own browser: a.no",
        "Gives your other bots tasks"
      ]
    ],
    [
      "Quiet",
      []
    ]
  ],
  "knowledge": [
    "knowledge/a.md",
    "knowledge/b/c.md"
  ],
  "templates": [
    "templates/z.txt"
  ],
  "confidential": [
    "@bank.no"
  ]
})");
  // The language decides the asks' texts only.
  const auto norsk = opened.preview(orbrand_i18n::Lang::Nb);
  // Index 1 is the ask about giving tasks, since the ask about sites comes first.
  EXPECT_EQ(norsk.bots[0].second.at(1), "Gir de andre botene dine oppgaver");
  EXPECT_EQ(norsk.knowledge, preview.knowledge);

  const auto bare = MUST(orbrand_ipc::pack::open(file(payload()))).preview(orbrand_i18n::Lang::En);
  EXPECT_TRUE(bare.knowledge.empty());
  EXPECT_TRUE(bare.templates.empty());
}

TEST(PackInfoRecord, ReadsAndWrites) {
  // The unknown member x is passed over and lost on writing. Missing bot_names and verified are
  // read as empty and then written out as [] and null, while a missing update stays out of the
  // text.
  const auto bare = MUST(orbrand_ipc::pack::read_pack_info(
      R"({"id":"no.acme.pack","name":"Acme","version":"1.0.0","publisher":"Acme AS","bots":["b1"],"files":2,"x":[1]})"));
  EXPECT_TRUE(bare.bot_names.empty());
  EXPECT_EQ(bare.verified, std::nullopt);
  EXPECT_EQ(bare.update, std::nullopt);
  EXPECT_EQ(orbrand_ipc::pack::write(bare),
            R"({"id":"no.acme.pack","name":"Acme","version":"1.0.0","publisher":"Acme AS","verified":null,)"
            R"("bots":["b1"],"bot_names":[],"files":2})");

  auto waiting = bare;
  waiting.verified = "Korvanta AS";
  waiting.update = changes(sample(), sample());
  // Comparing the sample with itself gives no changed files, so one is put in by hand to cover the
  // nested object. Its empty added list must still be written.
  waiting.update->changed = {{"knowledge/a.md", {"old"}, {}}};
  const std::string written = orbrand_ipc::pack::write(waiting);
  EXPECT_EQ(written,
            R"({"id":"no.acme.pack","name":"Acme","version":"1.0.0","publisher":"Acme AS","verified":"Korvanta AS",)"
            R"("bots":["b1"],"bot_names":[],"files":2,"update":{"from":"1.0.0","version":"1.0.0",)"
            R"("notes":["Better templates","Fewer words"],"added":[],"removed":[],)"
            R"("changed":[{"path":"knowledge/a.md","removed":["old"],"added":[]}],"new_bots":[]}})");
  // Compact and indented text must both read back to an equal record, update included.
  EXPECT_EQ(MUST(orbrand_ipc::pack::read_pack_info(written)), waiting);
  EXPECT_EQ(MUST(orbrand_ipc::pack::read_pack_info(orbrand_ipc::pack::write_pretty(waiting))), waiting);
  // An update with only its versions reads with empty lists.
  EXPECT_EQ(MUST(orbrand_ipc::pack::read_pack_info(
                     R"({"id":"i","name":"n","version":"2","publisher":"","bots":[],"files":0,)"
                     R"("update":{"from":"1","version":"2"}})"))
                .update,
            (PackChanges{"1", "2", {}, {}, {}, {}, {}}));

  // A missing field is reported at the closing brace of the object that lacks it: column 61 is the
  // end of the first text, column 92 the brace of the inner update. A repeated field is reported
  // where its second key ends. Unlike the lists of an update, added and removed are required in a
  // changed file.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"id":"i","name":"n","version":"1","publisher":"p","bots":[]})", "missing field `files` at line 1 column 61"},
      {R"({"id":"i","name":"n","version":"1","publisher":"p","bots":[],"files":1,"files":2})",
       "duplicate field `files` at line 1 column 78"},
      {R"({"id":"i","name":"n","version":"1","publisher":"p","bots":[],"files":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {R"({"id":"i","name":"n","version":"1","publisher":"p","bots":[],"files":0,"update":{"from":"1"}})",
       "missing field `version` at line 1 column 92"},
      {R"({"id":"i","name":"n","version":"1","publisher":"p","bots":[],"files":0,)"
       R"("update":{"from":"1","version":"2","changed":[{"path":"a","added":[]}]}})",
       "missing field `removed` at line 1 column 140"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    const auto read = orbrand_ipc::pack::read_pack_info(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), error);
  }
}

}  // namespace
