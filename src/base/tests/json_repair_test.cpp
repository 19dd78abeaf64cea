/*
 * Checks that repairing a value's text in place ends at the same value as writing it and reading
 * it back. The types in repair_test put text in plain, optional, listed, mapped and union members,
 * and the describe specializations after them tell the toolkit how to reach it. The tests break
 * strings by hand, write the value while it is still broken, repair it and compare. That order
 * matters: the writer repairs as it writes, so text written before the repair is an independent
 * answer to check against.
 */
#include "base/json_repair.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/json_union.hpp"

namespace repair_test {

enum class Tone { calm, loud };
// Text sits here as a plain member, an optional, a list, map keys and values, and inside a
// free-form value; tone and count hold none and must come through unchanged.
struct Note {
  std::string text;
  std::optional<std::string> from;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
  Tone tone = Tone::calm;
  int count = 0;
  base::json::Value data;
};
struct Quiet {};
struct Said {
  std::string words;
};
using Event = std::variant<Quiet, Said>;
// Neither Log nor Note has operator==, so the test compares written text instead of values.
struct Log {
  std::vector<Note> notes;
  Event last;
};

// One record holding every member kind the writer writes, unions nested in unions included.
struct Label {
  std::string text;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Shout {
  std::string words;
  std::vector<Label> echoes;
  friend bool operator==(const Shout&, const Shout&) = default;
};
struct Hush {
  friend bool operator==(const Hush&, const Hush&) = default;
};
using Speech = std::variant<Hush, Label, Shout>;  // adjacently tagged: unit, newtype, record
struct Passed {
  std::string text;
  friend bool operator==(const Passed&, const Passed&) = default;
};
struct Failed {
  std::vector<std::string> reasons;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Verdict = std::variant<Passed, Failed>;  // externally tagged newtypes
struct Turn {
  std::optional<Speech> said;
  Verdict verdict;
  friend bool operator==(const Turn&, const Turn&) = default;
};
struct Calm {
  friend bool operator==(const Calm&, const Calm&) = default;
};
using Step = std::variant<Calm, Turn>;  // internally tagged, holding the other two
// The defaulted comparison works only if every member type can be compared, so each small type
// above needs its own operator==.
struct Everything {
  Label label;
  std::pair<std::string, Tone> pair;
  std::optional<std::optional<std::string>> twice;
  std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
  // A std::map key cannot be changed in place, so after a repair the entries have to be looked up
  // by their repaired names.
  std::map<std::string, std::map<std::string, Step>> steps;
  std::vector<Speech> speeches;
  Verdict verdict;
  base::json::Value data;
  friend bool operator==(const Everything&, const Everything&) = default;
};

}  // namespace repair_test

// These specializations stand outside repair_test because each has to be declared in a namespace
// that encloses base::json, and before the first use that would instantiate it.
template <>
inline constexpr auto base::json::describe<repair_test::Label> = base::json::newtype(&repair_test::Label::text);
template <>
inline constexpr auto base::json::describe<repair_test::Shout> = base::json::record(
    "Shout", base::json::field("words", &repair_test::Shout::words), base::json::field("echoes", &repair_test::Shout::echoes));
// The names follow the order of the alternatives: hush for Hush, label for Label, shout for Shout.
// Speech is only an alias, so the description belongs to the std::variant type itself.
template <>
inline constexpr auto base::json::describe<repair_test::Speech> =
    base::json::adjacently_tagged<repair_test::Speech>("Speech", "type", "data", "hush", "label", "shout");
template <>
inline constexpr auto base::json::describe<repair_test::Passed> = base::json::newtype(&repair_test::Passed::text);
template <>
inline constexpr auto base::json::describe<repair_test::Failed> = base::json::newtype(&repair_test::Failed::reasons);
template <>
inline constexpr auto base::json::describe<repair_test::Verdict> =
    base::json::externally_tagged<repair_test::Verdict>("Verdict", "Passed", "Failed");
template <>
inline constexpr auto base::json::describe<repair_test::Turn> = base::json::record(
    "Turn", base::json::field("said", &repair_test::Turn::said), base::json::field("verdict", &repair_test::Turn::verdict));
template <>
inline constexpr auto base::json::describe<repair_test::Step> =
    base::json::tagged_union<repair_test::Step>("Step", "kind", "calm", "turn");
template <>
inline constexpr auto base::json::describe<repair_test::Everything> = base::json::record(
    "Everything", base::json::field("label", &repair_test::Everything::label),
    base::json::field("pair", &repair_test::Everything::pair), base::json::field("twice", &repair_test::Everything::twice),
    base::json::field("pairs", &repair_test::Everything::pairs), base::json::field("steps", &repair_test::Everything::steps),
    base::json::field("speeches", &repair_test::Everything::speeches),
    base::json::field("verdict", &repair_test::Everything::verdict), base::json::field("data", &repair_test::Everything::data));

template <>
inline constexpr auto base::json::describe<repair_test::Tone> =
    base::json::enumeration<repair_test::Tone>("calm", "loud");
template <>
inline constexpr auto base::json::describe<repair_test::Note> = base::json::record(
    "Note", base::json::field("text", &repair_test::Note::text), base::json::field("from", &repair_test::Note::from),
    base::json::field("tags", &repair_test::Note::tags), base::json::field("extra", &repair_test::Note::extra),
    base::json::field("tone", &repair_test::Note::tone), base::json::field("count", &repair_test::Note::count),
    base::json::field("data", &repair_test::Note::data));
template <>
inline constexpr auto base::json::describe<repair_test::Said> =
    base::json::record("Said", base::json::field("words", &repair_test::Said::words));
template <>
inline constexpr auto base::json::describe<repair_test::Event> =
    base::json::tagged_union<repair_test::Event>("Event", "kind", "quiet", "said");
template <>
inline constexpr auto base::json::describe<repair_test::Log> = base::json::record(
    "Log", base::json::field("notes", &repair_test::Log::notes), base::json::field("last", &repair_test::Log::last));

namespace {

using namespace repair_test;
using base::json::raw;

TEST(JsonRepair, EveryTextOfADescribedRecordBecomesValidUtf8) {
  Note note;
  // C3 opens a two-byte sequence that the end of the string cuts off, which gives one replacement
  // character.
  note.text = "a\xC3";
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  note.from = "\xFF" "b";
  // E2 82 is the start of a three-byte sequence; the unfinished piece counts as one error, so a
  // single replacement character stands for both bytes.
  note.tags = {"ok", "\xE2\x82"};
  note.extra = {{"k\x80", "v\x80"}};
  note.count = 3;
  // Parsed from valid text first and broken through raw afterwards, since the parser refuses
  // invalid UTF-8.
  raw(note.data) = nlohmann::ordered_json::parse(R"({"z":["x"],"y":{"w":"v"}})");
  raw(note.data)["z"][0] = "x\xC0";
  // F5 occurs nowhere in UTF-8. ED A0 80 spells a surrogate, which UTF-8 forbids: A0 cannot follow
  // ED, so each of the three bytes is replaced on its own and three characters are expected.
  raw(note.data)["y"]["w\xF5"] = "\xED\xA0\x80";
  // 28 is an ordinary parenthesis and not a continuation byte, so only C3 is replaced and the
  // parenthesis stays.
  Log log{{note, Note{}}, Said{"\xC3\x28"}};

  const std::string written = base::json::write(log);
  base::json::repair_text(log);

  const Note& n = log.notes[0];
  EXPECT_EQ(n.text, "a\uFFFD");
  EXPECT_EQ(*n.from, "\uFFFD" "b");
  EXPECT_EQ(n.tags, (std::vector<std::string>{"ok", "\uFFFD"}));
  EXPECT_EQ(n.extra, (std::map<std::string, std::string>{{"k\uFFFD", "v\uFFFD"}}));
  EXPECT_EQ(n.count, 3);
  EXPECT_EQ(n.data.dump(), "{\"z\":[\"x\uFFFD\"],\"y\":{\"w\":\"v\",\"w\uFFFD\":\"\uFFFD\uFFFD\uFFFD\"}}");
  EXPECT_EQ(std::get<Said>(log.last).words, "\uFFFD(");
  // The repaired value is exactly what its text, written before the repair, reads back as.
  EXPECT_EQ(base::json::write(log), written);
  auto back = base::json::read<Log>(written);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(base::json::write(*back), written);
}

// Every kind of member, at every depth, comes back repaired: the repaired value equals what its
// text (written before the repair, which repairs as it writes) reads back as.
TEST(JsonRepair, ReachesEveryMemberKindAtAnyDepth) {
  const std::string bad = "x\xC3";
  const std::string fixed = "x\uFFFD";
  Everything e;
  e.label = {bad};
  e.pair = {bad, Tone::loud};
  e.twice = std::optional<std::string>(bad);
  e.pairs = {{bad, {"ok", bad}}};
  // Broken text in five places at once: both map keys, the words, an echo and a failure reason,
  // the last three inside unions nested in Step.
  e.steps[bad][bad] = Turn{Speech(Shout{bad, {Label{bad}}}), Verdict(Failed{{bad}})};
  e.steps["calm"]["too"] = Calm{};
  e.speeches = {Hush{}, Label{bad}, Shout{bad, {}}};
  e.verdict = Passed{bad};
  raw(e.data) = nlohmann::ordered_json::object();
  raw(e.data)[bad] = nlohmann::ordered_json::array({bad});

  const std::string written = base::json::write(e);
  // Shows that the writer did replace something; otherwise two equal but untouched texts would
  // pass the next comparison.
  EXPECT_NE(written.find(fixed), std::string::npos);
  base::json::repair_text(e);
  EXPECT_EQ(base::json::write(e), written);
  auto back = base::json::read<Everything>(written);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // This comparison catches a missed member. Equal text is not enough, because writing repairs
  // whatever is still broken in e; *back came from valid text, so e has to match it as a value.
  EXPECT_EQ(*back, e);

  // Spot checks, one per kind, so a failure names the kind that was missed.
  EXPECT_EQ(e.label.text, fixed);
  EXPECT_EQ(e.pair.first, fixed);
  EXPECT_EQ(**e.twice, fixed);
  EXPECT_EQ(e.pairs[0].second[1], fixed);
  // Asserted first because operator[] below would quietly insert an empty map for a missing key.
  ASSERT_EQ(e.steps.count(fixed), 1u);
  const Turn& turn = std::get<Turn>(e.steps[fixed].at(fixed));
  EXPECT_EQ(std::get<Shout>(*turn.said).echoes[0].text, fixed);
  EXPECT_EQ(std::get<Failed>(turn.verdict).reasons[0], fixed);
  EXPECT_EQ(std::get<Label>(e.speeches[1]).text, fixed);
  EXPECT_EQ(std::get<Passed>(e.verdict).text, fixed);
  EXPECT_EQ(e.data.dump(), "{\"" + fixed + "\":[\"" + fixed + "\"]}");
}

// Two different raw names both become n plus U+FFFD. The member inserted first keeps its value, 1,
// and the second is dropped, so no duplicate is left that the parser would refuse.
TEST(JsonRepair, MemberNamesThatBecomeEqualKeepTheFirst) {
  base::json::Value v = base::json::Value::parse(R"({"a":1})").value();
  raw(v)["n\x80"] = 1;
  raw(v)["n\xFF"] = 2;
  base::json::repair_value_text(v);
  EXPECT_EQ(v.dump(), "{\"a\":1,\"n\uFFFD\":1}");
}

TEST(JsonRepair, DeepFreeFormValuesAndValidTextAreLeftWhole) {
  nlohmann::ordered_json deep = "\xC3";
  // Each round moves the nest into a new one-element array; a copy would walk the whole nest
  // again, and recursively.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  base::json::Value v;
  raw(v) = std::move(deep);
  base::json::repair_value_text(v);  // no recursion, so no stack overflow
  const nlohmann::ordered_json* inner = &raw(v);
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(inner->get<std::string>(), "\uFFFD");
  // Release it without the library's own recursion getting deep either.
  raw(v) = nullptr;

  // The umlauts take two bytes and the Japanese characters three, so this shows that valid
  // multi-byte text passes untouched.
  Note fine;
  fine.text = "Grüße, 日本";
  Note copy = fine;
  base::json::repair_text(copy);
  EXPECT_EQ(copy.text, fine.text);
}

TEST(JsonRepair, ReadingAHandBuiltValueRepairsItsText) {
  base::json::Value v;
  // Reading a value skips the text parser, so broken strings can reach the reader, which has to
  // repair them itself, member names inside data included.
  raw(v) = nlohmann::ordered_json::parse(R"({"text":"x","from":null,"tags":[],"extra":{},"tone":"calm","count":1,"data":{}})");
  raw(v)["text"] = "bad \xC3";
  raw(v)["tags"].push_back("\xFF");
  raw(v)["data"]["k\x80"] = "v\x80";
  auto note = base::json::read_value<Note>(v);
  ASSERT_TRUE(note.ok()) << note.error().to_string();
  EXPECT_EQ(note->text, "bad \uFFFD");
  EXPECT_EQ(note->tags, std::vector<std::string>{"\uFFFD"});
  EXPECT_EQ(note->data.dump(), "{\"k\uFFFD\":\"v\uFFFD\"}");
}

}  // namespace
