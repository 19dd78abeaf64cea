// Opening pack files: every check in the order `open` makes them, and bad input of every kind.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "pack_fixtures.hpp"
#include "testing/must.hpp"

namespace {

using namespace pack_test;
using orbrand_ipc::pack::open;

struct Case {
  std::string name;
  std::string text;
  std::string error;  // empty: it opens
};

// Runs one row through open. The assert returns from this function only, so after a failed row the
// caller's loop goes on with the next one.
void expect(const Case& c) {
  SCOPED_TRACE(c.name);
  auto opened = open(c.text);
  if (c.error.empty()) {
    // The streamed part is evaluated only when the check fails, so error() is not called on a pack
    // that opened.
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  } else {
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), c.error);
  }
}

// Builds the files member as text from a list instead of a map, so that the entries keep the order
// the test gives them, which may differ from path order.
std::string files(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (const auto& [path, text] : entries) {
    // A size of 1 means only the brace has been written, so the first entry gets no comma before
    // it.
    if (out.size() > 1) out += ',';
    out += json_string(path) + ":" + json_string(text);
  }
  return out + "}";
}

std::string with_files(const std::vector<std::pair<std::string, std::string>>& entries) {
  return file(payload({{"files", files(entries)}}));
}

// A pack is read in two stages: the file around it, then the payload, which is JSON inside a
// string. Rows with two faults fix which check comes first: a payload of "{}" lacks required
// members, yet version 2 is what gets reported, and a blank name wins over an empty recipe list.
TEST(PackOpen, ChecksInOrder) {
  // The prefix tells which stage failed, and columns count within that stage's own text. The sound
  // payload is 100 characters long, so in payload() + " x" the x stands at column 102 of the
  // payload, wherever the payload lies in the file.
  const std::string not_a_pack = "not a Orbrand pack: ";
  const std::string unreadable = "the pack's content cannot be read: ";
  // Repeated members are reported at different places. In the file it is the end of the second
  // key, column 32; in the payload it is the opening brace of the object that holds them, column 1
  // for the payload itself and 65 for its first recipe.
  std::vector<Case> cases = {
      {"empty text", "", not_a_pack + "EOF while parsing a value at line 1 column 0"},
      {"a JSON array", "[]", not_a_pack + "invalid type: sequence, expected struct PackFile at line 1 column 1"},
      {"no payload", R"({"orbrand_pack":1})", not_a_pack + "missing field `payload` at line 1 column 18"},
      {"a repeated key", R"({"orbrand_pack":1,"orbrand_pack":1,"payload":"{}"})",
       not_a_pack + "duplicate field `orbrand_pack` at line 1 column 32"},
      {"a signature without publisher", file(payload(), R"({"key":"00","sig":"AA=="})"),
       not_a_pack + "missing field `publisher` at line 1 column 188"},
      {"a signature that is no object", file(payload(), R"("x")"),
       not_a_pack + "invalid type: string \"x\", expected struct PackSignature at line 1 column 166"},
      {"text after the file", file(payload()) + " {}", not_a_pack + "trailing characters at line 1 column 153"},
      {"version 2", R"({"orbrand_pack":2,"payload":"{}"})", "a pack of version 2; this Orbrand reads version 1"},
      {"version 0", R"({"orbrand_pack":0,"payload":"{}"})", "a pack of version 0; this Orbrand reads version 1"},
      {"a negative version", R"({"orbrand_pack":-1,"payload":"{}"})",
       not_a_pack + "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {"a fractional version", R"({"orbrand_pack":1.5,"payload":"{}"})",
       not_a_pack + "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {"a version beyond 32 bits", R"({"orbrand_pack":4294967297,"payload":"{}"})",
       not_a_pack + "invalid value: integer `4294967297`, expected u32 at line 1 column 26"},
      {"a payload followed by more text", file(payload() + " x"), unreadable + "trailing characters at line 1 column 102"},
      {"a payload followed by a second value", file(payload() + " {}"), unreadable + "trailing characters at line 1 column 102"},
      {"a payload that is an array", file("[]"), unreadable + "invalid type: sequence, expected struct Pack at line 1 column 1"},
      {"a payload without recipes", file(payload({{"recipes", std::nullopt}})),
       unreadable + "missing field `recipes` at line 1 column 53"},
      {"a payload member twice", file(payload({{"name", json_string("A")}, {"name", json_string("B")}})),
       unreadable + "duplicate field `name` at line 1 column 1"},
      {"an unknown payload member twice", file(payload({{"x", "1"}, {"x", "2"}})),
       unreadable + "duplicate field `x` at line 1 column 1"},
      {"a recipe without a name", file(payload({{"recipes", R"([{"orbrand_recipe":1}])"}})),
       unreadable + "missing field `name` at line 1 column 84"},
      {"a recipe member twice", file(payload({{"recipes", R"([{"orbrand_recipe":1,"name":"a","name":"b"}])"}})),
       unreadable + "duplicate field `name` at line 1 column 65"},
      {"a file that is no text", file(payload({{"files", R"({"knowledge/a.md":1})"}})),
       unreadable + "invalid type: integer `1`, expected a string at line 1 column 127"},
  };

  // An id needs a dot but may begin or end with one. The last id here is 99 letters and a dot,
  // exactly the 100 characters allowed.
  for (const std::string& id : std::vector<std::string>{"no.acme.pack", "acme.x", ".x", "a-b.c-d", std::string(99, 'a') + "."})
    cases.push_back({"id " + id, file(payload({{"id", json_string(id)}})), ""});
  // Dots alone are not enough, and nothing is trimmed or lowered first: a blank at either end or
  // one capital letter refuses the id. The last one is 101 characters long.
  for (const std::string& id : std::vector<std::string>{"noacme", "No.acme.pack", "no.acme_pack", "no.acme.pack ", " no.acme.pack", "no.æøå.pack",
                               "no/acme.pack", "", ".", "..", std::string(100, 'a') + "."})
    cases.push_back({"id «" + id + "»", file(payload({{"id", json_string(id)}})),
                     "the pack's id «" + id + "» is not like no.publisher.pack"});

  cases.push_back({"a blank name before no recipes", file(payload({{"name", json_string(" \t ")}, {"recipes", "[]"}})),
                   "the pack has no name"});
  // Blank is judged by Unicode white space, so an ideographic space and a no-break space do not
  // make a name.
  cases.push_back({"a name of Unicode spaces", file(payload({{"name", json_string("\u3000\u00a0")}})), "the pack has no name"});
  cases.push_back({"no recipes", file(payload({{"recipes", "[]"}})), "the pack has no bots"});
  // The first recipe is sound, which shows that the later ones are checked too.
  cases.push_back({"a recipe of version 2",
                   file(payload({{"recipes", R"([{"orbrand_recipe":1,"name":"A"},{"orbrand_recipe":2,"name":"B"}])"}})),
                   "a recipe of version 2; this Orbrand reads version 1"});
  cases.push_back({"a recipe with a blank name", file(payload({{"recipes", R"([{"orbrand_recipe":1,"name":"  "}])"}})),
                   "the recipe's bot has no name"});

  // Subfolders, blanks and letters beyond ASCII are accepted, and two dots inside a component do
  // no harm.
  for (const std::string& path : std::vector<std::string>{"knowledge/a.md", "templates/brev/mal.txt", "knowledge/æ ø/å.md", "knowledge/a..md"})
    cases.push_back({"path " + path, with_files({{path, "text"}}), ""});
  // The top folder must match in case and have something below it. Empty components, components
  // that start with a dot, backslashes and control characters are refused.
  for (const std::string& path : std::vector<std::string>{
           "knowledge", "templates", "docs/a.md", "/knowledge/a.md", "knowledge//a.md", "knowledge/a/", "knowledge/../a.md",
        "knowledge/.a.md", "knowledge/./a.md", "knowledge\\a.md", "Knowledge/a.md", "knowledge/a\\b.md",
        std::string("knowledge/a\0.md", 16), "knowledge/a\t.md", "knowledge/a\x7f.md", "knowledge/a\x1b.md", ""})
    cases.push_back({"path «" + path + "»", with_files({{path, "text"}}),
                     "the pack's file «" + path + "» is not under knowledge/ or templates/"});
  // The docs path is written second but reported, since paths are checked in sorted order and
  // "docs" comes before "knowledge" and "templates".
  cases.push_back({"the first bad path in path order",
                   with_files({{"templates/z/", "x"}, {"docs/a.md", "x"}, {"knowledge/a.md", "x"}}),
                   "the pack's file «docs/a.md» is not under knowledge/ or templates/"});
  // The 5 MB file is over the limit by itself, yet the message is about the path.
  cases.push_back({"a bad path wins over the size",
                   with_files({{"knowledge/a.md", std::string(5 * 1024 * 1024, 'a')}, {"../b", "x"}}),
                   "the pack's file «../b» is not under knowledge/ or templates/"});

  // The limit is on the sum of all files, so it is split over two: half and half is accepted, and
  // one byte more in the second file is refused.
  const std::size_t half = orbrand_ipc::pack::max_files_bytes / 2;
  cases.push_back({"files of exactly 4 MB", with_files({{"knowledge/a.md", std::string(half, 'a')},
                                                         {"templates/b.txt", std::string(half, 'b')}}),
                   ""});
  cases.push_back({"one byte more", with_files({{"knowledge/a.md", std::string(half, 'a')},
                                                {"templates/b.txt", std::string(half + 1, 'b')}}),
                   "the pack's files are more than 4 MB"});
  // Here ø takes two bytes, so the second file has half characters but half + 1 bytes. Counted in
  // characters, the files would just fit.
  cases.push_back({"bytes, not characters, count",
                   with_files({{"knowledge/a.md", std::string(half, 'a')},
                               {"templates/b.txt", std::string(half - 1, 'b') + "ø"}}),
                   "the pack's files are more than 4 MB"});
  cases.push_back({"no files", file(payload({{"files", std::nullopt}})), ""});

  for (const auto& c : cases) expect(c);
}

TEST(PackOpen, KeepsWhatItRead) {
  const std::string text = file(payload({
      {"publisher", json_string("Acme AS")},
      {"description", json_string("Bots for accounting")},
      {"industry", json_string("accounting")},
      {"confidential", R"(["salary","@bank.no"])"},
      {"files", R"({"templates/b.txt":"B","knowledge/a.md":"first","knowledge/a.md":"second"})"},
      {"changes", R"(["New templates"])"},
      {"unknown", R"({"anything":[1,2]})"},
  }));
  const auto opened = MUST(open(text));
  const auto& pack = opened.pack;
  EXPECT_EQ(pack.id, "no.acme.pack");
  EXPECT_EQ(pack.version, "1.0.0");
  EXPECT_EQ(pack.name, "Acme");
  EXPECT_EQ(pack.publisher, "Acme AS");
  EXPECT_EQ(pack.description, "Bots for accounting");
  EXPECT_EQ(pack.industry, "accounting");
  ASSERT_EQ(pack.recipes.size(), 1u);
  // The recipe inside a pack must equal the one that the recipe parser makes of the same text on
  // its own.
  EXPECT_EQ(pack.recipes[0], MUST(orbrand_ipc::recipe::Recipe::parse(minimal_recipe)));
  EXPECT_EQ(pack.confidential, (std::vector<std::string>{"salary", "@bank.no"}));
  // The one map where a repeated name is allowed: the second text stays. Paths in byte order.
  std::vector<std::pair<std::string, std::string>> walked(pack.files.begin(), pack.files.end());
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, std::string>>{{"knowledge/a.md", "second"},
                                                                      {"templates/b.txt", "B"}}));
  EXPECT_EQ(pack.changes, (std::vector<std::string>{"New templates"}));
  EXPECT_EQ(opened.verified, std::nullopt);

  // Members the pack leaves out take their defaults.
  const auto bare = MUST(open(file(payload())));
  // Only publisher and the three containers are checked here; id, version, name and recipes are
  // the members the sound payload always carries by default.
  EXPECT_EQ(bare.pack.publisher, "");
  EXPECT_TRUE(bare.pack.files.empty());
  EXPECT_TRUE(bare.pack.confidential.empty());
  EXPECT_TRUE(bare.pack.changes.empty());
  // White space around the file and the payload is allowed.
  EXPECT_EQ(MUST(open(" \n\t" + file(" \n" + payload() + "\r\n ") + "\n ")), bare);
}

// Each kind of bad input gets one clear message: nothing half read, nothing on standard error,
// no message that repeats the input at length.
TEST(PackOpen, RefusesBadInputWithOneMessage) {
  // The fixed seed gives the same bytes in every run, which the exact error column below depends
  // on.
  std::mt19937_64 random(37);
  std::string garbage(50 * 1024 * 1024, '\0');
  for (auto& byte : garbage) byte = static_cast<char>(random());
  // With an opening brace first, the parser gets into an object and fails on the next byte, where
  // a key should start: hence column 2.
  garbage[0] = '{';

  // Nesting may go 128 levels deep. In the bare file the 129th bracket fails, at column 129. In
  // the payload the object itself is the first level and the brackets start at column 105, so the
  // 128th bracket fails, at column 232. The payload counts its depth from its own start.
  std::string deep_payload = payload({{"x", std::string(200, '[') + std::string(200, ']')}});
  std::string deep_file = std::string(200, '[') + std::string(200, ']');
  std::string invalid_utf8 = file(payload());
  // The bytes go into the finished text, past the JSON writer. "Acme" is found in the name, as the
  // id spells it in lower case.
  invalid_utf8.insert(invalid_utf8.find("Acme"), "\xff\xfe");

  const Case cases[] = {
      {"50 MB of garbage", garbage, "not a Orbrand pack: key must be a string at line 1 column 2"},
      {"a file nested past the depth cap", deep_file, "not a Orbrand pack: recursion limit exceeded at line 1 column 129"},
      {"a payload nested past the depth cap", file(deep_payload),
       "the pack's content cannot be read: recursion limit exceeded at line 1 column 232"},
      {"a version beyond 64 bits", R"({"orbrand_pack":18446744073709551616,"payload":"{}"})",
       "not a Orbrand pack: number out of range at line 1 column 36"},
      {"a payload integer beyond 64 bits", file(payload({{"x", "-99999999999999999999"}})),
       "the pack's content cannot be read: number out of range at line 1 column 125"},
      {"invalid UTF-8 in the file", invalid_utf8, "not a Orbrand pack: invalid UTF-8 in string at line 1 column 88"},
      {"an unpaired surrogate in the file", R"({"orbrand_pack":1,"payload":"\ud800"})",
       "not a Orbrand pack: lone leading surrogate in hex escape at line 1 column 36"},
      {"an unpaired surrogate in the payload", file(payload({{"name", R"("\udc00")"}})),
       "the pack's content cannot be read: lone trailing surrogate in hex escape at line 1 column 53"},
  };
  // The capture spans all rows and is ended by the call after the loop. A failed assert inside
  // expect does not leave this test, so that call is still reached.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) expect(c);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A malformed pack costs no signature work: `open` stops before the signature step.
TEST(PackOpen, ReachesTheSignatureStepOnlyForSoundPacks) {
  const std::string signature_member = signature(std::string(64, 'a'), std::string(86, 'A') + "==");
  // From the third text on, the pack carries a signature, so a step taken too early would show in
  // the counter. The faults cover both stages, up to the file size.
  const std::string malformed[] = {
      "",
      R"({"orbrand_pack":2,"payload":"{}"})",
      file("{", signature_member),
      file(payload({{"id", json_string("NO.ACME")}}), signature_member),
      file(payload({{"recipes", "[]"}}), signature_member),
      file(payload({{"recipes", R"([{"orbrand_recipe":3,"name":"x"}])"}}), signature_member),
      file(payload({{"files", R"({"docs/a":""})"}}), signature_member),
      file(payload({{"files", files({{"knowledge/a", std::string(orbrand_ipc::pack::max_files_bytes + 1, 'a')}})}}),
           signature_member),
  };
  // The count is compared with its value before the loop, so packs opened earlier in the same
  // process make no difference.
  const auto before = orbrand_ipc_testing::signature_steps();
  for (const auto& text : malformed) EXPECT_FALSE(open(text).ok());
  EXPECT_EQ(orbrand_ipc_testing::signature_steps(), before);
  // The same signature member on a sound pack must raise the counter by exactly one; without this,
  // a counter that never moved would pass the check above.
  EXPECT_TRUE(open(file(payload(), signature_member)).ok());
  EXPECT_EQ(orbrand_ipc_testing::signature_steps(), before + 1);
}

}  // namespace
