// The fast JSON reader against nlohmann's: for every text the two must build the same tree or
// refuse it with the same message, and the census of the text must count that tree or refuse the
// text alike. The texts are those a hand-written reader gets wrong (odd bytes, limits, escapes,
// UTF-8, number edges) and generated ones, damaged at random.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_census.hpp"
#include "base/json_detail.hpp"

namespace {

using namespace std::string_literals;
using base::json::ParseOptions;
using base::json::detail::Document;
using base::json::detail::Kind;
using base::json::detail::max_depth;
using base::json::detail::Node;

// The text as a C string literal would show it, so a failing case can be pasted back.
std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xA0 would be negative, fail the
    // range test below and index `hex` out of bounds.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7f) {
      // Closed and reopened so a following hex digit is not read into the escape.
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
      out += "\" \"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A long text shown by its start and its size, so one failure does not fill the screen.
std::string shown(std::string_view text) {
  constexpr std::size_t most = 400;
  if (text.size() <= most) return escaped(text);
  // The cut is made before escaping, so 400 counts bytes of the text and the output may be several
  // times longer: one unprintable byte takes seven characters, as in \xA0" ". The size given is
  // that of the whole text.
  return escaped(text.substr(0, most)) + "… (" + std::to_string(text.size()) + " bytes)";
}

// Seventeen significant digits tell any two different doubles apart when printed, and the bit
// pattern also separates NaNs, which print alike. The longest output is 24 characters of number
// and 24 of bits, so 64 bytes leave room.
std::string float_text(double value) {
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.17g (bits %016llx)", value,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return digits;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. The "?" is reached only by a value outside those listed.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::negative: return "negative";
    case Kind::natural: return "natural";
    case Kind::floating: return "floating";
    case Kind::string: return "string";
    case Kind::object: return "object";
    case Kind::array: return "array";
  }
  return "?";
}

// Empty when the fast reader's tree is the reference's, else the first node and field that
// differ. Offsets into the strings buffer may differ; the texts they name may not.
std::string tree_difference(const Document& fast, const Document& reference) {
  if (fast.has_duplicates != reference.has_duplicates) {
    return "has_duplicates is " + std::to_string(fast.has_duplicates) + ", the reference has " +
           std::to_string(reference.has_duplicates);
  }
  if (fast.from_text != reference.from_text) return "from_text differs";
  // Compares the address as well as the size: a tree that refers to a copy of the text fails here
  // even if the bytes are equal. Both documents must therefore have been read from the same view,
  // as `disagreement` does.
  if (fast.source.data() != reference.source.data() || fast.source.size() != reference.source.size()) {
    return "source is not the text read";
  }
  // Must come before the loop, which runs to the size of `fast.nodes` and indexes both vectors
  // with it.
  if (fast.nodes.size() != reference.nodes.size()) {
    return std::to_string(fast.nodes.size()) + " nodes, the reference has " + std::to_string(reference.nodes.size());
  }
  for (std::size_t i = 0; i < fast.nodes.size(); ++i) {
    const Node& a = fast.nodes[i];
    const Node& b = reference.nodes[i];
    const std::string where = "node " + std::to_string(i) + " (" + kind_name(b.kind) + "): ";
    // One reporter for all field types, chosen at compile time: texts are escaped and shortened,
    // doubles are shown with their bits, and everything else goes through to_string, so a bool
    // appears as 0 or 1.
    auto differs = [&](const char* field, const auto& ours, const auto& theirs) {
      std::string out = where + field + " is ";
      if constexpr (std::is_convertible_v<decltype(ours), std::string_view>) {
        out += shown(ours) + ", the reference has " + shown(theirs);
      } else if constexpr (std::is_same_v<std::decay_t<decltype(ours)>, double>) {
        out += float_text(ours) + ", the reference has " + float_text(theirs);
      } else {
        out += std::to_string(ours) + ", the reference has " + std::to_string(theirs);
      }
      return out;
    };
    // Checked first because the switch further down picks the field by the reference's kind alone
    // and reads that same field from both nodes.
    if (a.kind != b.kind) return where + "kind is " + kind_name(a.kind);
    if (a.count != b.count) return differs("count", a.count, b.count);
    if (a.next != b.next) return differs("next", a.next, b.next);
    if (a.begin != b.begin) return differs("begin", a.begin, b.begin);
    if (a.end != b.end) return differs("end", a.end, b.end);
    if (fast.key(a) != reference.key(b)) return differs("key", fast.key(a), reference.key(b));
    switch (b.kind) {
      case Kind::boolean:
        if (a.boolean != b.boolean) return differs("boolean", a.boolean, b.boolean);
        break;
      case Kind::negative:
        if (a.negative != b.negative) return differs("negative", a.negative, b.negative);
        break;
      case Kind::natural:
        if (a.natural != b.natural) return differs("natural", a.natural, b.natural);
        break;
      case Kind::floating:
        // Bits are compared instead of values because == holds 0.0 and -0.0 equal, and a reader
        // that lost the sign of "-0.0" would pass.
        if (std::bit_cast<std::uint64_t>(a.floating) != std::bit_cast<std::uint64_t>(b.floating)) {
          return differs("floating", a.floating, b.floating);
        }
        break;
      case Kind::string:
        if (fast.text(a) != reference.text(b)) return differs("string", fast.text(a), reference.text(b));
        break;
      // Null, object and array have no value of their own to compare here; their count, next,
      // begin, end and key were compared above.
      default:
        break;
    }
  }
  return {};
}

// Looped over by `expect_agreement` and by the generated test. The census is compared only under
// the second entry, so dropping that one would leave every census check in `disagreement` unrun
// without a failure.
constexpr ParseOptions both_options[] = {{}, {.keep_duplicates = true}};

// What a tree holds, as the census of its text should count it.
base::json::Census counted(const Document& doc) {
  base::json::Census census;
  // One node stands for one value; a member's name belongs to the node of its value and adds none.
  // {"a":1,"a":2} thus counts 3: the object and two numbers.
  census.values = doc.nodes.size();
  std::vector<std::uint32_t> open_until;  // `next` of each open container
  for (std::uint32_t i = 0; i < doc.nodes.size(); ++i) {
    while (!open_until.empty() && open_until.back() <= i) open_until.pop_back();
    const Node& n = doc.nodes[i];
    if (n.kind == Kind::array || n.kind == Kind::object) {
      // `next` is taken as the index just past the container's last descendant, so the stack holds
      // exactly the containers around node i. For {"a":[1,{"b":null}],"c":"x"} the nodes are
      // object (next 6), array (next 5), 1, object (next 5), null, "x". At node 3 the stack is 6,
      // 5, 5, which gives depth 3; at node 5 both fives are popped before "x" is looked at.
      open_until.push_back(n.next);
      census.depth = std::max(census.depth, open_until.size());
    }
  }
  // Only a top-level array has an element count, and it counts direct children: [[0,0,0],[],0]
  // gives 3 elements though it holds 7 values. at() throws on a tree without nodes, so this is to
  // be called only for a text that was accepted.
  if (doc.nodes.at(0).kind == Kind::array) census.elements = doc.nodes[0].count;
  return census;
}

// The test on `elements` asks whether a count is present, not whether it is above zero: an empty
// array reads "0 elements", and "no array" is kept for the other top-level values.
std::string census_text(const base::json::Census& c) {
  return std::to_string(c.values) + " values, " + std::to_string(c.depth) + " deep, " +
         (c.elements ? std::to_string(*c.elements) + " elements" : "no array");
}

// Empty when the census agrees with the reference reader that keeps duplicates (the census does
// not look for them): the same counts, or the same refusal, except that the census counts
// nesting the reader refuses.
std::string census_disagreement(std::string_view text, const Document& reference, const base::Result<void>& read) {
  const auto census = base::json::census(text);
  if (read.ok()) {
    if (!census.ok()) return "census refused with \"" + census.error().to_string() + "\"; the reader accepted it";
    if (*census != counted(reference)) {
      return "census counts " + census_text(*census) + "; the tree holds " + census_text(counted(reference));
    }
    return {};
  }
  if (read.error().message().starts_with("recursion limit exceeded")) {
    // The reader stops at the nesting limit and the census may go on, so the census may accept the
    // text, or refuse it for something found further in, such as brackets left unclosed. What it
    // may not do is accept it while counting a depth within the limit, since the reader would then
    // have had no cause to refuse.
    if (census.ok() && census->depth <= max_depth) return "census accepted it " + census_text(*census) + " deep";
    return {};
  }
  if (census.ok()) return "census accepted it; the reader refused it with: " + read.error().to_string();
  // Both forms of the error are compared, so a difference that shows only in the log text is
  // caught too.
  if (census.error().to_string() != read.error().to_string() || census.error().to_log_string() != read.error().to_log_string()) {
    return "census refused with \"" + census.error().to_string() + "\"; the reader says \"" + read.error().to_string() + "\"";
  }
  return {};
}

// Empty when both readers treat the text alike under these options. `fast` is reused from text
// to text, so a reader that leaves something of the last tree behind shows here.
std::string disagreement(std::string_view text, ParseOptions options, Document& fast, bool* accepted = nullptr) {
  Document reference;
  const auto expected = base::json::detail::parse_reference(text, reference, options);
  const auto got = base::json::detail::parse(text, fast, options);
  // Set from the reference's verdict before the first return, so the caller's tally is right even
  // when the readers disagree.
  if (accepted) *accepted = expected.ok();
  const std::string mode = options.keep_duplicates ? " (keeping duplicates)" : "";
  // The census counts a repeated member like any other, so only the tree that keeps duplicates can
  // be held against it. Its disagreement is returned before the two readers are compared.
  if (options.keep_duplicates) {
    if (std::string census = census_disagreement(text, reference, expected); !census.empty()) return census;
  }
  // Acceptance is settled first: below this point either both results hold an error or both
  // documents hold a tree, so neither error() nor the nodes are read from the wrong outcome. After
  // two refusals the trees are not compared.
  if (got.ok() != expected.ok()) {
    return (got.ok() ? "accepted; the reference refused it with: " + expected.error().to_string()
                     : "refused with \"" + got.error().to_string() + "\"; the reference accepted it") +
           mode;
  }
  if (!expected.ok()) {
    if (got.error().to_string() != expected.error().to_string()) {
      return "refused with \"" + got.error().to_string() + "\"; the reference says \"" +
             expected.error().to_string() + "\"" + mode;
    }
    if (got.error().to_log_string() != expected.error().to_log_string()) {
      return "log text \"" + got.error().to_log_string() + "\"; the reference's is \"" +
             expected.error().to_log_string() + "\"" + mode;
    }
    return {};
  }
  const std::string difference = tree_difference(fast, reference);
  // An empty difference means agreement to the callers, so the mode may be added only to one that
  // is not empty.
  return difference.empty() ? difference : difference + mode;
}

// Each text under both options, alone and as the start of a longer buffer: a reader must stop at
// the end of its text whatever follows it in memory.
void expect_agreement(const std::vector<std::string>& texts) {
  Document fast;
  for (const std::string& text : texts) {
    // The added bytes are chosen to carry on what the text leaves open. Read past its end, 1
    // becomes 10e5, and the unclosed ["a","b becomes the complete array ["a","b0e5"].
    const std::string longer = text + "0e5\"]}";
    for (const bool followed : {false, true}) {
      // Both arms end up as a view, so the text itself is not copied. `longer` is declared outside
      // the inner loops and outlives the view into it.
      const std::string_view view = followed ? std::string_view(longer).substr(0, text.size()) : text;
      for (const ParseOptions options : both_options) {
        const std::string difference = disagreement(view, options, fast);
        if (!difference.empty()) {
          ADD_FAILURE() << difference << "\n  text: " << shown(text) << (followed ? " (followed by more bytes)" : "");
        }
      }
    }
  }
}

// Also serves to repeat a piece when `close` is empty: nested(64, "0,", "0", "") gives 65 zeros
// with commas between them. The result need not be valid JSON; the nesting test leaves out the
// closers on purpose.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// An object of `members` members named k0, k1, …, with the names in `repeats` given again after
// member `at`.
std::string object_with(std::size_t members, std::size_t at, const std::vector<std::string>& repeats) {
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    // `at` counts members from 1, so 0, or a number above `members`, adds no repeats. The repeats
    // are one-element arrays while the plain members are numbers, which shows in the tree which of
    // the two was kept. A name may also come before its own turn: with 25 members and `at` 24, k24
    // is given early and the regular k24 that follows is the repeat.
    if (i + 1 == at) {
      for (const std::string& name : repeats) out += ",\"" + name + "\":[" + std::to_string(i) + "]";
    }
  }
  return out + "}";
}

// The s suffix keeps a literal's full length where it holds a NUL, which would otherwise end the
// text. Literals such as "\xA0" "1" are split because the 1 would be read as another hex digit of
// the escape. A byte order mark is tried at the start, after a blank, doubled, cut short, inside
// an array and inside a string.
TEST(JsonParseAgreement, WhiteSpaceAndByteOrderMarks) {
  expect_agreement({
      " \t\n\r[ \t\n\r1 \t\n\r, \r\n2\n]\n\r\t ",
      "\r\n{\r\n  \"a\" :\t1 ,\n\"b\"\n:\n[ ]\r\n}\r\n",
      "\v1", "1\v", "[1,\v2]", "\f{}", "{}\f", "{\"a\":\f1}",
      "\0"s, "\0 1"s, "1\0"s, "[1\0]"s, "{\"a\"\0:1}"s,
      "\xA0" "1", "1\xA0", "[\xA0]", "\xC2\xA0" "1", "[1,\xC2\xA0" "2]",
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF" "1", "\xEF\xBB\xBF \"x\"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      " \xEF\xBB\xBF{}", "[\xEF\xBB\xBF]", "\xEF\xBB{}", "\xEF{}", "\xEF\xBB", "\xEF", "\xEF\xBF\xBF{}",
      "\xFE\xFF{}", "\xFF\xFE{}", "\"\xEF\xBB\xBF\"",
      "", " ", " \t\n\r ", "\n\n\n", "\r", "[1,\n2,\n x]", "{\r\n\"a\":\r\n tru}", "\n\n   ]",
  });
}

TEST(JsonParseAgreement, Nesting) {
  std::vector<std::string> texts = {
      "[]", "{}", "[[]]", "[{}]", "{\"a\":{}}", "{\"a\":[]}", "[[],[[]],{},[{}]]", "{\"a\":{\"b\":{}},\"c\":[[],{}]}",
      "[ [ ] , { } ]", "[[]", "[]]", "[{]", "{[}", "{\"a\":[}", "[}", "{]", "[[[[", "]]]]", "{{", "}}",
  };
  // Copied into a size_t so that the four depths in the braced list below have one type, which the
  // range-based for needs.
  const std::size_t limit = max_depth;
  // The depths lie on both sides of the limit and far beyond it, where a reader that recursed once
  // per level without stopping could run out of stack. Some shapes go deeper than `depth`: with {}
  // inside there is one container more, and the mixed [{"a": shape has two per step, so it makes 2
  // * depth + 1.
  for (const std::size_t depth : {limit - 1, limit, limit + 1, std::size_t{100000}}) {
    texts.push_back(nested(depth, "[", "", "]"));
    texts.push_back(nested(depth, "[", "1", "]"));
    texts.push_back(nested(depth, "[", "{}", "]"));
    texts.push_back(nested(depth, "{\"a\":", "null", "}"));
    texts.push_back(nested(depth, "[{\"a\":", "[]", "}]"));
    texts.push_back(nested(depth, "[", "", ""));
    texts.push_back(nested(depth, "[", "", "]") + "]");
  }
  // Many nodes and a long string grow the buffers past what a reader reserves up front.
  std::string wide = "[";
  // Each run of three pieces makes five nodes: an object and its member, a number, an array and
  // its element. With the outer array and the closing null that is 2000 * 5 + 2 = 10002 nodes.
  // Each piece ends in a comma, so the null is needed to close the list properly.
  for (int i = 0; i < 6000; ++i) wide += (i % 3 == 0 ? "{\"k\":\"v\"}," : i % 3 == 1 ? "-12.5e3," : "[true],");
  texts.push_back(wide + "null]");
  // The first escape comes after 100000 plain bytes, so a reader that begins decoding only there
  // must still bring over all that came before.
  texts.push_back("\"" + std::string(100000, 'x') + "\\n\\u00e6\"");
  texts.push_back("{\"" + std::string(70000, 'k') + "\":\"" + std::string(70000, 'v') + "\"}");
  expect_agreement(texts);
}

TEST(JsonParseAgreement, DuplicateMembers) {
  std::vector<std::string> texts = {
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"b\":2,\"a\":3}",
      "{\"a\":1,\"b\":2,\"b\":3,\"a\":4}",
      "{\"a\":{\"a\":1},\"b\":{\"a\":2}}",
      "{\"a\":{\"b\":1},\"b\":2}",
      "{\"a\":{\"b\":1,\"b\":2},\"c\":3}",
      "[{\"a\":1},{\"a\":1}]",
      "{\"A\":1,\"\\u0041\":2}",
      "{\"\\u00e6\":1,\"\xC3\xA6\":2}",
      "{\"\":1,\"\":2}",
      "{\"a\\u0000\":1,\"a\":2}",
      "{\"a\\u0000\":1,\"a\\u0000\":2}",
      "{\"\xC3\xA6\xC3\xB8\":1,\"\xC3\xA6\xC3\xB8\":2}",
      "{\"line\\nbreak\":1,\"line\\nbreak\":2}",
      "{\"a\":1,\"a\":2,\"a\":3}",
      "{\"a\":1,\"a\":2,",
      "{\"a\":1,\"a\"",
  };
  // Past 24 members a reader may switch how it looks names up: repeats on either side of the
  // switch, at it, and in nested objects beneath a large one.
  for (const std::size_t members : {23, 24, 25, 26, 40}) {
    texts.push_back(object_with(members, 0, {}));
    texts.push_back(object_with(members, members, {"k0"}));
    texts.push_back(object_with(members, members, {"k" + std::to_string(members - 1)}));
    texts.push_back(object_with(members, 23, {"k3"}));
    // With 23 members this place is never reached, and with 24 the name k24 is new, so neither
    // text has a repeat. From 25 on, the object's own k24 follows and repeats it.
    texts.push_back(object_with(members, 24, {"k24"}));
    texts.push_back(object_with(members, 25, {"k1", "k1"}));
    texts.push_back(object_with(members, 2, {"k0", "x", "x"}));
    // k0 occurs in all three objects, yet that is no repeat, so names leaking from one object to
    // another would show. The last object repeats k29 only when it has 40 members; the smaller
    // ones end before member 30.
    texts.push_back("{\"outer\":" + object_with(members, 0, {}) + ",\"k0\":" + object_with(members, 30, {"k29"}) + "}");
    texts.push_back("[" + object_with(members, 0, {}) + "," + object_with(members, members, {"k5"}) + "]");
  }
  expect_agreement(texts);
}

TEST(JsonParseAgreement, Escapes) {
  std::vector<std::string> texts = {
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u0000\"", "\"a\\u0000b\"", "\"\\u001f\\u001F\\u007f\"", "\"\\u0041\\u00e6\\u00E6\\u20ac\\u20AC\"",
      "\"\\uFFFF\\uffff\\uFEFF\"", "\"\\u0800\\u07ff\\u0080\"",
      "\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\"", "\"\\uD83d\\uDe00\"", "\"\\uDBFF\\uDFFF\"", "\"\\uD800\\uDC00\"",
      "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\uD83D\\uD83D\"", "\"\\uD83D\\n\"", "\"\\uD83D\\\"",
      "\"\\uD83D\\uDE0\"", "\"\\uD83D\\", "\"\\uD83D\\u", "\"\\uDE00\"", "\"\\uDE00\\uD83D\"", "\"x\\uDFFF\"",
      "\"\\x41\"", "\"\\a\"", "\"\\'\"", "\"\\U0041\"", "\"\\0\"", "\"\\ \"", "\"\\\xC3\xA6\"", "\"\\",
      "\"\\\"", "\"\\u\"", "\"\\u1\"", "\"\\u12\"", "\"\\u123\"", "\"\\u12G4\"", "\"\\u-123\"", "\"\\u 123\"",
      "\"\\u", "\"\\u00", "\"\\u0041", "\"abc", "\"", "[\"a\",\"b", "{\"a\\u0041\":\"\\n\"}", "{\"\\uD83D\":1}",
      "{\"\\q\":1}",
  };
  expect_agreement(texts);
}

TEST(JsonParseAgreement, RawBytesInStrings) {
  std::vector<std::string> texts;
  // JSON forbids the bytes 0x00 to 0x1F unescaped in a string; 0x20 is included as the first one
  // allowed. Each is tried between letters, alone, in a member name and as the last byte of an
  // unclosed string.
  for (int byte = 0; byte <= 0x20; ++byte) {
    // Built from a count and a character so that byte 0 gives a string of length one; from a C
    // string it would be empty.
    const std::string b(1, static_cast<char>(byte));
    texts.push_back("\"a" + b + "b\"");
    texts.push_back("\"" + b + "\"");
    texts.push_back("{\"k" + b + "\":1}");
    texts.push_back("[\"x\",\"" + b);
  }
  texts.push_back("\"a\x7F" "b\"");
  texts.push_back("{\"\x7F\":\"\x7F\"}");
  // Well-formed UTF-8 at the edges of each length, then each kind of ill-formed sequence.
  const std::vector<std::string> sequences = {
      "\xC2\x80", "\xC3\xA6\xC3\xB8\xC3\xA5\xC3\x86\xC3\x98\xC3\x85", "\xDF\xBF", "\xE0\xA0\x80", "\xE2\x82\xAC",
      "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      "\xC0\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB8\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80", "\xFE", "\xFF",
      "\xC3", "\xE2\x82", "\xE2", "\xF0\x9F\x98", "\xF0\x9F", "\xF0", "\x80", "\xBF", "\xC3\xA6\x80",
      "\xC3\xC3\xA6", "\xE2\x28\xA1", "\xE2\x82\x28", "\xF0\x28\x8C\xBC", "\xF0\x90\x28\xBC", "\xC3\x22",
  };
  // Each sequence is closed off by a quote, by a letter, by the end of the text and by a bracket,
  // because a short sequence must be found out whatever comes next. The last two forms put it
  // outside a string. In "\xC3\x22" the second byte is itself a quote, so the string seems to
  // close in the middle of a character.
  for (const std::string& s : sequences) {
    texts.push_back("\"" + s + "\"");
    texts.push_back("[\"a" + s + "b\",1]");
    texts.push_back("{\"" + s + "\":\"" + s + "\"}");
    texts.push_back("\"" + s);
    texts.push_back("[" + s + "]");
    texts.push_back(s);
  }
  expect_agreement(texts);
}

TEST(JsonParseAgreement, Numbers) {
  // Several entries sit right beside a rounding edge. 9007199254740993 is 2^53 + 1, which no
  // double holds: written with .0 or e0 it is a tie and rounds to the even ...992.
  // 2.4703282292062327e-324 is just under half the smallest subnormal and the one ending in 8 just
  // over, so they round to zero and to 5e-324. A 1 with 330 zeros and e-30 is only 1e300, though
  // its digits alone exceed the range.
  std::vector<std::string> numbers = {
      "0", "-0", "-0.0", "0.0", "00", "01", "-01", "-00", "-", "--1", "+1", "1.", "-1.", ".5", "-.5", "1.e5",
      "1e", "1e+", "1e-", "1E-5", "1e5", "1E+5", "1e05", "1e+0", "0e0", "-0e-0", "1.5e3x", "1.5e3.", "1.2.3",
      "1e5e5", "1ee5", "0x10", "1_000", "Infinity", "-Infinity", "NaN", "nan", "123abc",
      "1e400", "-1e400", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e-400", "-1e-400",
      "5e-324", "4e-324", "2e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
      "2.2250738585072011e-308", "2.2250738585072012e-308", "2.2250738585072014e-308",
      "18446744073709551615", "18446744073709551616", "18446744073709551614", "99999999999999999999",
      "-9223372036854775808", "-9223372036854775809", "-9223372036854775807", "9223372036854775807",
      "9223372036854775808", "-18446744073709551615", "-18446744073709551616",
      "9007199254740993", "9007199254740993.0", "9007199254740993e0", "-9007199254740993.0",
      "0.1", "0.3", "1.0", "100", "1e22", "1e23", "123456789012345678901234567890",
      "123456789012345678901234567890.5", "0.1000000000000000055511151231257827021181583404541015625",
      "3.141592653589793238462643383279502884197169399375105820974944592307816406286",
      "0." + std::string(400, '0') + "1", "1" + std::string(400, '0') + ".0", "1" + std::string(330, '0') + "e-30",
      "0." + std::string(30, '0') + "1e330", "1e99999999999999999999", "1e-99999999999999999999",
      "2." + std::string(800, '9'), "-0.000000000000000000000000000001",
  };
  std::vector<std::string> texts;
  // The same number is ended by the end of the text, a bracket, a comma, a brace and a blank,
  // since a number has no closing mark and the reader must find its end from what follows.
  for (const std::string& n : numbers) {
    texts.push_back(n);
    texts.push_back("[" + n + "]");
    texts.push_back("[" + n + ",1]");
    texts.push_back("{\"n\":" + n + "}");
    texts.push_back(" " + n + " ");
  }
  expect_agreement(texts);
}

// Decimal to double must round exactly as the reference does: every exponent through random bit
// patterns, written shortest, with 17 digits and with too many or too few digits.
TEST(JsonParseAgreement, RoundingOfManyNumbers) {
  // The seed is fixed, so a failure comes back on the next run.
  std::mt19937_64 random(0x726f756e64);
  std::vector<std::string> texts;
  for (int text = 0; text < 12; ++text) {
    std::string out = "[";
    for (int i = 0; i < 400; ++i) {
      if (i > 0) out += ',';
      const double value = std::bit_cast<double>(random());
      // Infinities and NaNs have no spelling in JSON. A random 64-bit unsigned integer takes their
      // place, so the list keeps its 400 entries and its commas stay right.
      if (!std::isfinite(value)) {
        out += std::to_string(random());
        continue;
      }
      switch (i % 4) {
        case 0:
          base::json::detail::write_double(out, value);
          break;
        case 1: {
          char digits[64];
          std::snprintf(digits, sizeof digits, "%.17g", value);
          out += digits;
          break;
        }
        case 2: {
          char digits[64];
          // Gives 1 to 25 significant digits, from far too few to name the double exactly to more
          // than it needs. At most 32 characters are written: sign, digit, point, 24 decimals and
          // the exponent.
          std::snprintf(digits, sizeof digits, "%.*e", static_cast<int>(random() % 25), value);
          out += digits;
          break;
        }
        default: {
          // Digits with the point anywhere, near the ends of the range now and then.
          std::string mantissa = std::to_string(random()) + std::to_string(random() % 1000);
          // From 1 to the length, so at least one digit stands before the point. At the full
          // length the point lands last, and the 0 added below supplies the digit JSON demands
          // after it.
          const auto point = random() % mantissa.size() + 1;
          mantissa.insert(point, ".");
          if (mantissa.back() == '.') mantissa += '0';
          // Kept below the largest double, which would end the text at this number.
          const int exponent = static_cast<int>(random() % 640) - 340;
          // With `point` digits before the point the mantissa is below 10^point, so this cap keeps
          // the number under 1e307. For example, with 20 digits in front an exponent of 299 is
          // lowered to 287.
          out += mantissa + "e" + std::to_string(std::min(exponent, 307 - static_cast<int>(point)));
          break;
        }
      }
    }
    texts.push_back(out + "]");
    Document whole;
    // Both readers refusing at the same number would count as agreement, and the rest of the list
    // would go untested, so the reference must take the whole text. The message operands are
    // evaluated only on failure, so error() is not asked of a success.
    const auto read = base::json::detail::parse_reference(texts.back(), whole);
    EXPECT_TRUE(read.ok()) << read.error().to_string() << ": some numbers would go unchecked";
  }
  expect_agreement(texts);
}

// A caller bounds a text by its census before reading it, so the census must count the very
// value the reader then reads: after a byte order mark too, and not a value cut short where the
// text goes on.
TEST(JsonCensus, CountsTheValueTheReaderReads) {
  using base::json::Census;
  // 64 times "0," and a last 0 make 65 elements, 66 values with the array itself, in 131 bytes.
  // Cutting at 100 bytes below therefore loses the end of the array.
  const std::string batch = "[" + nested(64, "0,", "0", "") + "]";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Census> want;  // none: refused, as the reader refuses it
  };
  // The counts are values, depth and elements, in that order. A scalar is 0 deep, and the element
  // count is there only when the outermost value is an array, even an empty one.
  const Case cases[] = {
      {"a scalar", "1", Census{1, 0, std::nullopt}},
      {"an empty array", " [ ] ", Census{1, 1, 0}},
      {"an object", R"({"a":[1,{"b":null}],"c":"x"})", Census{6, 3, std::nullopt}},
      {"a batch of 65", batch, Census{66, 1, 65}},
      {"the batch after a byte order mark", "\xEF\xBB\xBF" + batch, Census{66, 1, 65}},
      {"a mark after blanks", " \xEF\xBB\xBF" + batch, std::nullopt},
      {"half a mark", "\xEF\xBB" + batch, std::nullopt},
      {"arrays nested in an array are one element each", "[[0,0,0],[],0]", Census{7, 2, 3}},
      {"nesting past what the reader takes is counted", nested(200, "[", "", "]"), Census{200, 200, 1}},
      {"a member given twice is counted", R"({"a":1,"a":2})", Census{3, 1, std::nullopt}},
      {"a long string is one value", "[\"" + std::string(1 << 20, 'x') + "\"]", Census{2, 1, 1}},
      {"a second value after a NUL", "[0]\0[0,0]"s, std::nullopt},
      {"a number beyond 64 bits", "[123456789012345678901234567890]", std::nullopt},
      {"the end of a batch missing", batch.substr(0, 100), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto census = base::json::census(c.text);
    // An ASSERT, since the lines after it read either the counts or the error according to what
    // was wanted, and the wrong one must not be touched. A mismatch ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(census.ok(), c.want.has_value()) << (census.ok() ? census_text(*census) : census.error().to_string());
    if (c.want) {
      EXPECT_EQ(*census, *c.want) << census_text(*census);
    } else {
      // Goes through the public parse with its default options, and the census must give the very
      // message a caller would get from that.
      const auto read = base::json::Value::parse(c.text);
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(census.error().to_string(), read.error().to_string());
    }
  }
}

// Literals cut short, run on or in the wrong case, commas missing or too many, names that are not
// strings, brackets that do not match, a second value after the first, and comments, which JSON
// does not have. Cut literals end exactly at the end of the view, where a reader comparing four or
// five bytes at once could look too far.
TEST(JsonParseAgreement, LiteralsAndStructure) {
  expect_agreement({
      "true", "false", "null", "[true,false,null]", "{\"t\":true,\"f\":false,\"n\":null}",
      "t", "tr", "tru", "truex", "True", "TRUE", "f", "fals", "falsey", "False", "n", "nu", "nul", "nulll", "Null",
      "[tru]", "[nul]", "[true false]", "{\"a\":tru}", "{\"a\":nul,}", "[truefalse]", "[null1]", "[1true]",
      "[1,]", "[1,,2]", "[,]", "[,1]", "{\"a\":1,}", "{,}", "{,\"a\":1}", "{\"a\":1,,\"b\":2}",
      "[1 2]", "[\"a\" \"b\"]", "{\"a\":1 \"b\":2}", "{\"a\" 1}", "{\"a\"}", "{\"a\":}", "{\"a\"::1}", "{\"a\",1}",
      "{1:2}", "{a:1}", "{'a':1}", "{null:1}", "{\"a\":1]", "[1}", "['a']",
      "{} x", "1 2", "[] []", "{}{}", "\"a\"\"b\"", "1,", "[],", "1 /* c */", "// c\n1", "# c\n1", "1 x", "null,",
      "\"x\"", "1", "-1", "\"\"", "  true  ", "\"a\" ", "[]\n", "x", "]", "}", ":", ",", "\"",
  });
}

// Random JSON texts, compact or spaced, to be damaged.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t seed) : random_(seed) {}

  // Each choice, including the damage done by the test below, draws from the one generator, so
  // adding or moving a draw changes all texts after it. `n` must not be zero.
  std::uint64_t below(std::uint64_t n) { return random_() % n; }
  // below(100) gives 0 to 99, so 0 is never true and 100 always. A negative percentage would turn
  // into a huge unsigned number and always be true.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  // Follows the grammar, but is not sure to be accepted: a lone surrogate, a number out of range
  // or a repeated name may be in it.
  std::string text(bool spaced) {
    spaced_ = spaced;
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

 private:
  void space(std::string& out) {
    // Returns before drawing, so compact texts spend no random numbers on blanks.
    if (!spaced_) return;
    static constexpr char blanks[] = {' ', '\t', '\n', '\r'};
    for (auto n = below(4); n > 0; --n) out += blanks[below(4)];
  }

  void value(std::string& out, int depth) {
    // Of ten choices the last three are containers. From depth 6 on only the first seven can be
    // drawn, which ends the recursion: containers start at depths 0 to 5, at most six inside one
    // another.
    const auto choice = below(depth < 6 ? 10 : 7);
    if (choice < 2) {
      out += choice == 0 ? (chance(50) ? "true" : "false") : "null";
    } else if (choice < 4) {
      number(out);
    } else if (choice < 7) {
      out += '"';
      string_body(out);
      out += '"';
    } else if (choice < 9) {
      object(out, depth);
    } else {
      array(out, depth);
    }
  }

  void object(std::string& out, int depth) {
    // Now and then past the 24 members where a reader may change how it finds repeats.
    const auto members = chance(8) ? 20 + below(12) : below(6);
    out += '{';
    for (std::uint64_t i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      space(out);
      out += '"';
      key(out, members > 10);
      out += '"';
      space(out);
      out += ':';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    const auto elements = below(6);
    out += '[';
    for (std::uint64_t i = 0; i < elements; ++i) {
      if (i > 0) out += ',';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += ']';
  }

  // Mostly from a small pool so names repeat, some spelled two ways ("A" and "\u0041").
  void key(std::string& out, bool large) {
    static const char* const pool[] = {"a", "b", "id", "A", "\\u0041", "\xC3\xA6\xC3\xB8\xC3\xA5", "\\u00e6\\u00f8\\u00e5",
                                       "", "name", "\\n"};
    // The pool holds names as spelled between the quotes, escapes included. Large objects mostly
    // take theirs from m0 to m39, so with up to 31 members some repeat by chance while most are
    // new, and the look-up has both to deal with.
    if (chance(large ? 15 : 60)) {
      out += pool[below(std::size(pool))];
    } else if (large) {
      out += "m" + std::to_string(below(40));
    } else {
      string_body(out);
    }
  }

  void string_body(std::string& out) {
    // Lower-case digits come first and upper-case ones 16 places on, so adding `upper` to a
    // digit's value picks the case for the whole escape.
    static constexpr char hex[] = "0123456789abcdef0123456789ABCDEF";
    static const char* const escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    for (auto pieces = below(10); pieces > 0; --pieces) {
      switch (below(8)) {
        case 0:
          out += escapes[below(std::size(escapes))];
          break;
        case 1: {
          // \uXXXX outside the surrogates (mostly), with either case of hex digits.
          std::uint32_t unit = static_cast<std::uint32_t>(below(0x10000));
          // Moves a surrogate down out of its range, D83D to C83D for example, and leaves 5 in 100
          // of them as they are, to give halves without a partner.
          if (unit >= 0xD800 && unit < 0xE000 && !chance(5)) unit -= 0x1000;
          const std::size_t upper = chance(50) ? 16 : 0;
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += hex[((unit >> shift) & 15) + upper];
          break;
        }
        case 2: {
          const std::uint32_t point = 0x10000 + static_cast<std::uint32_t>(below(0x100000));
          // The 20 bits above 0x10000 are split into two halves of ten. For U+1F600 the remainder
          // is F600: its upper bits, 3D, give D83D and its lower ones, 200, give DE00.
          const std::uint32_t high = 0xD800 + ((point - 0x10000) >> 10);
          const std::uint32_t low = 0xDC00 + ((point - 0x10000) & 0x3FF);
          const std::size_t upper = chance(50) ? 16 : 0;
          for (const std::uint32_t unit : {high, low}) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[((unit >> shift) & 15) + upper];
          }
          break;
        }
        case 3: {
          // Each start and size make one range: 80 to 7FF, 800 to D7FF, E000 to FFFF and 10000 to
          // 10FFFF. Together they cover all code points past ASCII except the surrogates, and each
          // range is equally likely however small it is.
          static const std::uint32_t starts[] = {0x80, 0x800, 0xE000, 0x10000};
          static const std::uint32_t sizes[] = {0x780, 0xD000, 0x2000, 0x100000};
          const auto range = below(4);
          append_utf8(out, starts[range] + static_cast<std::uint32_t>(below(sizes[range])));
          break;
        }
        case 4:
          out += "\xC3\xA6\xC3\xB8\xC3\xA5";  // æøå
          break;
        default:
          // Printable ASCII other than the quote and backslash, which only come escaped.
          for (auto n = 1 + below(8); n > 0; --n) {
            // Reaches from '!' (0x21) to '~' (0x7E), so it gives no blank and no control
            // character.
            const auto c = static_cast<char>('!' + below(94));
            out += c == '"' || c == '\\' ? 'q' : c;
          }
          break;
      }
    }
  }

  // `point` must be 0x80 or more: there is no one-byte form here, and 0x41 would come out as the
  // overlong C1 81. The last continuation byte is common to all lengths and added at the end.
  // U+20AC gives E2, 82 and then AC.
  static void append_utf8(std::string& out, std::uint32_t point) {
    if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (point & 0x3F));
  }

  void number(std::string& out) {
    static const char* const edges[] = {"-0", "-0.0", "18446744073709551615", "18446744073709551616",
                                        "-9223372036854775808", "-9223372036854775809", "9007199254740993",
                                        "5e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "1e400"};
    if (chance(10)) {
      out += edges[below(std::size(edges))];
      return;
    }
    if (chance(30)) out += '-';
    const auto digits = chance(80) ? below(6) : below(25);
    out += chance(10) ? '0' : static_cast<char>('1' + below(9));
    // JSON allows no digit after a leading zero, so a number that starts with 0 goes straight on
    // to the fraction or exponent. Up to 24 more digits otherwise, which can pass 64 bits.
    if (out.back() != '0') {
      for (auto n = digits; n > 0; --n) out += static_cast<char>('0' + below(10));
    }
    if (chance(35)) {
      out += '.';
      // At least one digit, as JSON needs after the point.
      for (auto n = 1 + (chance(80) ? below(4) : below(22)); n > 0; --n) out += static_cast<char>('0' + below(10));
    }
    if (chance(25)) {
      out += chance(50) ? 'e' : 'E';
      if (chance(60)) out += chance(50) ? '-' : '+';
      // Mostly small, but up to 399, so that some numbers overflow a double or vanish to zero.
      out += std::to_string(chance(85) ? below(30) : below(400));
    }
  }

  std::mt19937_64 random_;
  // Set by `text` for the whole of one text and read by `space`, which saves passing it down
  // through each call.
  bool spaced_ = false;
};

// Every generated text unharmed, then with bytes flipped, cut short at every few bytes (as a view
// of the whole, so the rest of it follows in memory), and with one byte put in or taken out.
TEST(JsonParseAgreement, GeneratedAndDamagedTexts) {
  static constexpr std::string_view inserts = "{}[],:\"\\ -.eE0";
  TextMaker maker(0x6a736f6e61677265);
  Document fast;
  std::size_t checked = 0;
  std::size_t accepted = 0;
  std::size_t failures = 0;
  auto check = [&](std::string_view text) {
    for (const ParseOptions options : both_options) {
      ++checked;
      bool ok = false;
      const std::string difference = disagreement(text, options, fast, &ok);
      accepted += ok ? 1 : 0;
      // The count goes up for each disagreement, but only the first 20 are printed.
      if (!difference.empty() && ++failures <= 20) {
        ADD_FAILURE() << difference << "\n  text: " << escaped(text);
      }
    }
  };
  for (int round = 0; round < 1500; ++round) {
    const std::string whole = maker.text(round % 2 == 1);
    check(whole);
    for (int flip = 0; flip < 3 && !whole.empty(); ++flip) {
      // Starts again from the unharmed text each time, so the damage does not add up.
      std::string damaged = whole;
      auto& byte = damaged[maker.below(damaged.size())];
      // A single flipped bit often gives a near relative, as { (0x7B) becomes [ (0x5B) when bit 5
      // changes; a random byte is more often plain rubbish, and may by chance be the byte already
      // there.
      byte = static_cast<char>(maker.chance(50) ? byte ^ (1 << maker.below(8)) : static_cast<char>(maker.below(256)));
      check(damaged);
    }
    // The added 1 keeps the step above zero for short texts and limits the cuts to six. The random
    // start below the step moves them about from round to round, and a cut at 0 checks the empty
    // text.
    const std::size_t step = whole.size() / 6 + 1;
    for (std::size_t cut = maker.below(step); cut < whole.size(); cut += step) {
      check(std::string_view(whole).substr(0, cut));
    }
    for (int edit = 0; edit < 2; ++edit) {
      std::string longer = whole;
      const char byte = maker.chance(75) ? inserts[maker.below(inserts.size())] : static_cast<char>(maker.below(256));
      // One more place than there are bytes, so the new byte may also go after the last one.
      longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(maker.below(whole.size() + 1)), byte);
      check(longer);
      if (!whole.empty()) {
        std::string shorter = whole;
        shorter.erase(maker.below(shorter.size()), 1);
        check(shorter);
      }
    }
  }
  if (failures > 20) ADD_FAILURE() << failures << " texts in all disagree";
  // The texts must reach both sides, or agreement proves little.
  EXPECT_GT(accepted, checked / 5);
  EXPECT_LT(accepted, checked * 4 / 5);
}

}  // namespace
