#include "base/json_repair.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"

namespace repair_test {

enum class Tone { calm, loud };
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
struct Log {
  std::vector<Note> notes;
  Event last;
};

}  // namespace repair_test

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
  note.text = "a\xC3";
  note.from = "\xFF" "b";
  note.tags = {"ok", "\xE2\x82"};
  note.extra = {{"k\x80", "v\x80"}};
  note.count = 3;
  raw(note.data) = nlohmann::ordered_json::parse(R"({"z":["x"],"y":{"w":"v"}})");
  raw(note.data)["z"][0] = "x\xC0";
  raw(note.data)["y"]["w\xF5"] = "\xED\xA0\x80";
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

TEST(JsonRepair, MemberNamesThatBecomeEqualKeepTheFirst) {
  base::json::Value v = base::json::Value::parse(R"({"a":1})").value();
  raw(v)["n\x80"] = 1;
  raw(v)["n\xFF"] = 2;
  base::json::repair_value_text(v);
  EXPECT_EQ(v.dump(), "{\"a\":1,\"n\uFFFD\":1}");
}

TEST(JsonRepair, DeepFreeFormValuesAndValidTextAreLeftWhole) {
  nlohmann::ordered_json deep = "\xC3";
  for (int i = 0; i < 100000; ++i) deep = nlohmann::ordered_json::array({std::move(deep)});
  base::json::Value v;
  raw(v) = std::move(deep);
  base::json::repair_value_text(v);  // no recursion, so no stack overflow
  const nlohmann::ordered_json* inner = &raw(v);
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(inner->get<std::string>(), "\uFFFD");
  // Release it without the library's own recursion getting deep either.
  raw(v) = nullptr;

  Note fine;
  fine.text = "Grüße, 日本";
  Note copy = fine;
  base::json::repair_text(copy);
  EXPECT_EQ(copy.text, fine.text);
}

TEST(JsonRepair, ReadingAHandBuiltValueRepairsItsText) {
  base::json::Value v;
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
