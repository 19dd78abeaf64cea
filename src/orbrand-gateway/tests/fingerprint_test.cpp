// The call fingerprint: member order does not count, array order does; Debian's python3 computes
// the same digest over the same canonical text for a thousand generated argument values.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_gateway/fingerprint.hpp"
#include "support.hpp"

namespace {

using gateway_test::json;
using Json = nlohmann::ordered_json;
using orbrand_gateway::canonical;
using orbrand_gateway::fingerprint;

TEST(Fingerprint, MemberOrderDoesNotCountArrayOrderDoes) {
  const auto a = fingerprint("mail_send", json(R"({"b":1,"a":{"d":[2,1],"c":null}})"));
  EXPECT_EQ(a, fingerprint("mail_send", json(R"({"a":{"c":null,"d":[2,1]},"b":1})")));
  EXPECT_NE(fingerprint("mail_send", json("[1,2]")), fingerprint("mail_send", json("[2,1]")));
  EXPECT_NE(a, fingerprint("mail_draft", json(R"({"b":1,"a":{"d":[2,1],"c":null}})"))) << "the tool counts";
  // The zero byte keeps the name apart from the text: "a" + "1" is not "a1" + "".
  EXPECT_NE(fingerprint("a", json("1")), fingerprint("a1", json(R"("")")));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

TEST(Fingerprint, CanonicalForm) {
  const auto value = json(R"({"to":["b@x","a@x"],"Subject":"Hi","body":{"z":1,"é":2,"e":3,"ab":4,"a":5},"":0})");
  const auto sorted = canonical(value);
  EXPECT_EQ(sorted.dump(), R"({"":0,"Subject":"Hi","body":{"a":5,"ab":4,"e":3,"z":1,"é":2},"to":["b@x","a@x"]})");
  EXPECT_EQ(sorted.dump(), value.dump(base::json::MemberOrder::by_name));
  EXPECT_EQ(fingerprint("t", sorted), fingerprint("t", value));
  EXPECT_EQ(canonical(json("[3,1,2]")).dump(), "[3,1,2]");
  EXPECT_EQ(canonical(json(R"("x")")).dump(), R"("x")");
}

// The digests python3 makes of (name, JSON text) pairs, one per line of `lines`.
std::vector<std::string> python_digests(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string input;
  for (const auto& [name, text] : pairs) input += Json::array({name, text}).dump() + "\n";
  const auto run = testing_support::python(
      "import hashlib, json, sys\n"
      "for line in sys.stdin:\n"
      "    name, text = json.loads(line)\n"
      "    value = json.loads(text)\n"
      "    canon = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(hashlib.sha256(name.encode('utf-8') + b'\\0' + canon.encode('utf-8')).hexdigest())\n",
      {}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// Argument values of every shape a tool call can carry: nested objects and arrays, control
// characters, text beyond ASCII, member names that are prefixes of others, 64-bit integers.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  Json value(int depth) {
    const int kind = pick(depth >= 5 ? 5 : 8);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return integer();
      case 3: return text();
      case 4: return text();
      case 5:
      case 6: {
        Json object = Json::object();
        for (int n = pick(6); n > 0; --n) object[key()] = value(depth + 1);
        return object;
      }
      default: {
        Json array = Json::array();
        for (int n = pick(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
    }
  }

  std::string key() {
    static const char* const keys[] = {"a", "ab", "abc", "b", "B", "", "to", "To", "é", "e\xcc\x81", "\xe6\xbc\xa2",
                                       "\xf0\x9f\x98\x80", "a\x01", "z", "\x7f", "a b"};
    return keys[pick(std::size(keys))];
  }

  std::string text() {
    static const char* const pieces[] = {"plain", " ", "\"", "\\", "/", "\n", "\r", "\t", "\b", "\f", "\x01",
                                         "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xef\xbf\xbf",
                                         "\xf0\x9f\x98\x80", "\xe6\xbc\xa2\xe5\xad\x97", "</script>", "0"};
    std::string out;
    if (pick(8) == 0) out += static_cast<char>(pick(32));  // any control character
    for (int n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
    return out;
  }

  Json integer() {
    switch (pick(6)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return std::numeric_limits<std::uint64_t>::max();
      case 2: return static_cast<std::int64_t>(random_());
      case 3: return static_cast<std::uint64_t>(random_());
      case 4: return -static_cast<std::int64_t>(pick(1000));
      default: return pick(1000);
    }
  }

  int pick(std::size_t below) { return static_cast<int>(random_() % below); }

 private:
  std::mt19937_64 random_;
};

TEST(Fingerprint, AgreesWithPythonOverGeneratedArguments) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Generator generate(20250301);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> ours;
  for (int i = 0; i < 1000; ++i) {
    Json args = i % 10 == 0 ? generate.value(0) : Json::object();
    if (!args.is_structured()) args = Json::object({{"value", args}});
    for (int n = generate.pick(6); n > 0 && args.is_object(); --n) args[generate.key()] = generate.value(1);
    const std::string name = i % 7 == 0 ? "files_" + generate.text() : "mail_send";
    const auto value = base::json::from_raw(args);
    pairs.emplace_back(name, value.dump());
    ours.push_back(fingerprint(name, value));
  }
  const auto theirs = python_digests(pairs);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(ours[i], theirs[i]) << "value " << i << ": " << pairs[i].second;
  }
}

TEST(Fingerprint, Doubles) {
  // Written in the shortest form that reads back the same double; kept apart from the python
  // comparison, whose float formatting is its own.
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "1.5"},   {0.1, "0.1"},     {1.0, "1.0"},         {-0.0, "-0.0"},        {1e300, "1e300"},
      {1e-7, "1e-7"}, {5e-324, "5e-324"}, {123456789.0, "123456789.0"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {-7.574497173490914e+20, "-7.574497173490914e20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const base::json::Value value(c.value);
    EXPECT_EQ(value.dump(base::json::MemberOrder::by_name), c.text);
    EXPECT_EQ(base::json::from_raw(Json::parse(c.text)).dump(), c.text) << "and reads back as the same double";
  }
  if (!testing_support::have_program("/usr/bin/python3")) return;
  // The digest is that of the text: python3 given the text itself as a string agrees.
  const auto run = testing_support::python(
      "import hashlib, sys\n"
      "for line in sys.stdin:\n"
      "    print(hashlib.sha256(b't\\0' + line.rstrip('\\n').encode()).hexdigest())\n",
      {}, [&] {
        std::string in;
        for (const auto& c : cases) in += std::string("[") + c.text + "]\n";
        return in;
      }());
  std::istringstream lines(run.out);
  for (const auto& c : cases) {
    std::string digest;
    std::getline(lines, digest);
    EXPECT_EQ(fingerprint("t", base::json::from_raw(Json::array({c.value}))), digest) << c.text;
  }
}

TEST(Fingerprint, AnyShapeWithoutThrowing) {
  // As deep as the reader lets a value be.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(fingerprint("t", json(deep)).size(), 64u);
  Json deeper = Json::array();
  for (int i = 0; i < 10000; ++i) deeper = Json::array({std::move(deeper)});
  EXPECT_EQ(fingerprint("t", base::json::from_raw(std::move(deeper))).size(), 64u) << "a value built by hand deeper still";

  // Text that is not UTF-8, in a value built by hand, counts as repaired.
  Json broken = Json::object();
  broken["b\xff"] = "x\xc3";
  broken["a"] = "ok";
  EXPECT_EQ(fingerprint("t", base::json::from_raw(broken)),
            fingerprint("t", json("{\"a\":\"ok\",\"b\xef\xbf\xbd\":\"x\xef\xbf\xbd\"}")));
  // A number no JSON text can hold is written as null.
  EXPECT_EQ(fingerprint("t", base::json::from_raw(Json::array({std::nan("")}))), fingerprint("t", json("[null]")));
}

}  // namespace
