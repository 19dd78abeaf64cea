// Debian's Python as an independent reader and writer of the protocol's lines.

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_ipc/protocol.hpp"
#include "protocol_fixtures.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using namespace protocol_test;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<std::string> string_corpus() {
  std::vector<std::string> out;
  for (char32_t c = 0; c < 0x20; ++c) {
    std::string s = "a";
    append_utf8(s, c);
    out.push_back(s + "b");
  }
  out.insert(out.end(), {"\"", "\\", "/", "\x7f", "\u2028\u2029", "æøå ÆØÅ", "🎉 👍🏽", "", "\\\"\\n", "«»"});
  std::mt19937 random(12);  // fixed: the corpus is the same on every run
  std::uniform_int_distribution<std::uint32_t> scalar(1, 0x10FFFF - 0x800);
  std::uniform_int_distribution<int> length(1, 12);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int k = length(random); k > 0; --k) {
      char32_t c = scalar(random);
      if (c >= 0xD800) c += 0x800;  // scalar values only: no surrogates
      if (i % 3 == 0) c %= 0x100;   // every third string mostly ASCII and Latin-1
      append_utf8(s, c);
    }
    out.push_back(s);
  }
  return out;
}

// The text's JSON form as the server's writer puts it into a line.
std::string written_text(const std::string& text) {
  const std::string line = write_server_message(ServerMessage(Event(Event::Delta{"b", text})));
  const std::string head = R"({"kind":"event","event":"delta","bot":"b","text":)";
  EXPECT_EQ(line.substr(0, head.size()), head);
  return line.substr(head.size(), line.size() - head.size() - 2);  // less "}\n"
}

TEST(ProtocolOracle, StringsAreWrittenAsPythonWritesThem) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto corpus = string_corpus();
  std::string input;
  for (const auto& s : corpus) input += hex(s) + "\n";
  const auto python = testing_support::python(R"PY(
import json, sys
for line in sys.stdin.read().split("\n")[:-1]:
    text = bytes.fromhex(line).decode("utf-8")
    print(json.dumps(text, ensure_ascii=False, separators=(",", ":")).encode("utf-8").hex())
)PY",
                                              {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream lines(python.out);
  for (const auto& s : corpus) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(hex(written_text(s)), want) << "for the text " << hex(s);
  }
}

// Python's view of each line: the member names of the line's object and of its params, result
// or data object, whether a member came twice, and its own compact writing when the line holds
// no floating-point number (Python writes those in forms of its own).
constexpr const char* shapes = R"PY(
import json, sys
class Obj(list):
    pass
for line in sys.stdin.read().split("\n")[:-1]:
    repeated = []
    has_float = []
    def pairs(items):
        names = [k for k, _ in items]
        if len(set(names)) != len(names):
            repeated.append(",".join(names))
        return Obj(items)
    def floats(text):
        has_float.append(True)
        return float(text)
    value = json.loads(line, object_pairs_hook=pairs, parse_float=floats)
    top = dict(value)
    inner = top["params"] if "params" in top else top["result"] if "result" in top else None
    print(",".join(k for k, _ in value))
    print(",".join(k for k, _ in inner) if isinstance(inner, Obj) else "-")
    print("repeated" if repeated else "unique")
    def plain(v):
        if isinstance(v, Obj):
            return {k: plain(x) for k, x in v}
        if isinstance(v, list):
            return [plain(x) for x in v]
        return v
    if has_float:
        print("-")
    else:
        print(json.dumps(plain(value), ensure_ascii=False, separators=(",", ":")))
)PY";

struct Shape {
  std::string top;
  std::string inner;
  std::string repeated;
  std::string redumped;
};

std::vector<Shape> python_shapes(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line;
  const auto python = testing_support::python(shapes, {}, input);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  std::istringstream out(python.out);
  std::vector<Shape> result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Shape s;
    std::getline(out, s.top);
    std::getline(out, s.inner);
    std::getline(out, s.repeated);
    std::getline(out, s.redumped);
    result.push_back(s);
  }
  return result;
}

// The field names of a params record, in declaration order, straight from its description.
template <class A>
std::vector<std::string_view> declared_names() {
  std::vector<std::string_view> names;
  if constexpr (requires { base::json::describe<A>.fields; }) {
    base::json::describe<A>.fields.apply([&](const auto&... f) { (names.push_back(f.name), ...); });
  } else if constexpr (requires { base::json::describe<A>.is_newtype; }) {
    names = declared_names<NewBot>();
  }
  return names;
}

// Whether the written names keep the declared order (some may be left out).
bool in_declared_order(const std::string& written, const std::vector<std::string_view>& declared) {
  std::size_t next = 0;
  std::istringstream names(written);
  for (std::string name; std::getline(names, name, ',');) {
    while (next < declared.size() && declared[next] != name) ++next;
    if (next == declared.size()) return false;
    ++next;
  }
  return true;
}

std::string line_without_feed(std::string line) {
  line.pop_back();
  return line;
}

TEST(ProtocolOracle, GoldenRequestLinesKeepTheirKeyOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto lines = golden_lines("requests.jsonl");
  const auto seen = python_shapes(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const bool unit = seen[i].inner == "-";
    EXPECT_EQ(seen[i].top, unit ? "id,method" : "id,method,params");
    const auto message = read_client_message(line_without_feed(lines[i])).value();
    const auto declared = std::visit([](const auto& p) { return declared_names<std::remove_cvref_t<decltype(p)>>(); },
                                     static_cast<const RequestVariant&>(message.request));
    EXPECT_EQ(unit, declared.empty());
    if (!unit) {
      EXPECT_TRUE(in_declared_order(seen[i].inner, declared)) << seen[i].inner;
    }
    EXPECT_EQ(seen[i].repeated, "unique");
    if (seen[i].redumped != "-") {
      EXPECT_EQ(seen[i].redumped, line_without_feed(lines[i]));
    }
  }
}

TEST(ProtocolOracle, GoldenReplyAndEventLinesKeepTheirKeyOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> lines = golden_lines("replies.jsonl");
  lines.push_back(write_server_message(Reply{9, Response::Spoken{"x"}, "no bot b1"}));
  const auto event_lines = golden_lines("events.jsonl");
  lines.insert(lines.end(), event_lines.begin(), event_lines.end());
  const auto seen = python_shapes(lines);
  std::size_t redumped = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(seen[i].repeated, "unique");
    if (seen[i].redumped != "-") {
      EXPECT_EQ(seen[i].redumped, line_without_feed(lines[i]));
      ++redumped;
    }
  }
  for (std::size_t i = 0; i < 43; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(seen[i].top, "kind,id,result");
    EXPECT_EQ(seen[i].inner, lines[i].find("\"type\":\"ok\"") != std::string::npos ? "type" : "type,data");
  }
  EXPECT_EQ(seen[43].top, "kind,id,result,error");
  for (std::size_t i = 0; i < event_lines.size(); ++i) {
    const auto message = read_server_message(line_without_feed(event_lines[i])).value();
    const auto& event = std::get<Event>(message);
    std::string want = "kind,event";
    std::visit(
        [&](const auto& e) {
          for (auto name : declared_names<std::remove_cvref_t<decltype(e)>>()) want += "," + std::string(name);
        },
        static_cast<const EventVariant&>(event));
    EXPECT_EQ(seen[44 + i].top, want) << lines[44 + i];
  }
  EXPECT_GT(redumped, 40u);  // most lines hold no float
}

}  // namespace
