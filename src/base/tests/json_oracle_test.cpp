// Debian's Python as an independent judge of what the toolkit writes and reads.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "json_samples.hpp"
#include "testing/support.hpp"

namespace {

using namespace samples;

// External programs serve as a second opinion on the number and string forms the toolkit writes.
// Each test writes values, feeds them line by line to Python or Node on standard input, and checks
// the lines that come back. Answers are matched to inputs by position, so the number of lines is
// checked before any is compared. Doubles travel together with their bit pattern, which makes the
// comparison exact and tells -0.0 from 0.0.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns 5000 finite doubles: a fixed list of edge cases, random bit patterns up to 2500 values,
// then amounts with two decimals for the rest.
std::vector<double> sample_doubles() {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.1,
                                0.3,
                                1.0 / 3.0,
                                100.0,
                                1e15,
                                1e16,
                                1e21,
                                1e22,
                                1e-7,
                                0.0001,
                                123456789012345680.0,
                                9007199254740993.0,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                5e-324,
                                2.2250738585072009e-308};
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  // Random bit patterns cover every exponent; random decimals cover the everyday values.
  while (values.size() < 2500) {
    // Infinities and NaNs among the bit patterns are dropped because JSON can't express them. The
    // loop counts kept values, so dropped ones are replaced.
    const double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) values.push_back(d);
  }
  // Rounding in hundredths gives amounts such as 12.35 from 12.3456: times 100 is 1234.56, rounded
  // 1235, divided again 12.35.
  std::uniform_real_distribution<double> money(-100000.0, 100000.0);
  while (values.size() < 5000) values.push_back(std::round(money(random) * 100.0) / 100.0);
  return values;
}

// Python reads each double we wrote and says whether it is the same value with the same
// significant digits as its own shortest form; we read Python's form back.
TEST(JsonOracle, DoublesAgreeWithPython) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::vector<double> values = sample_doubles();
  std::string input;
  // A line holds the written text, a space and the bits as a decimal integer. The script splits on
  // that space, rebuilds the bits from the text and compares them before looking at digits.
  for (const double d : values) {
    input += base::json::write(d);
    input += ' ';
    input += std::to_string(std::bit_cast<std::uint64_t>(d));
    input += '\n';
  }
  // `digits` drops the sign, exponent, point and outer zeros, so only the significant digits
  // count: `1e21` and Python's `1e+21` both become `1`, as do `1e-4` and `0.0001`. A zero would
  // leave nothing, hence the fallback to '0'. More digits than the shortest form needs would show
  // up as a difference.
  const char* script = R"PY(
import struct, sys
def digits(text):
    mantissa = text.lower().lstrip('-').split('e')[0].replace('.', '')
    return mantissa.strip('0') or '0'
for line in sys.stdin:
    ours, bits = line.split()
    value = float(ours)
    if struct.unpack('<Q', struct.pack('<d', value))[0] != int(bits):
        print('VALUE', ours, repr(value)); continue
    if digits(ours) != digits(repr(value)):
        print('DIGITS', ours, repr(value)); continue
    print(repr(value))
)PY";
  const auto out = testing_support::python(script, {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Capital V and D occur only in the script's VALUE and DIGITS reports; Python writes finite
    // floats with a lower-case `e`.
    ASSERT_EQ(lines[i].find_first_of("VD"), std::string::npos) << "python disagrees";
    // Python's spelling differs from ours, for example `1e+21` or `1e-07`, so this also covers
    // reading exponents with a plus sign or a leading zero.
    auto back = base::json::read<double>(lines[i]);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Comparing bits rather than values keeps the sign of zero in the check.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(values[i]));
  }
}

// Numbers that need an exponent are written without a "+" or leading zeros in it, and both
// Python's json module and Node's JSON.parse read each back as the same double.
TEST(JsonOracle, ExponentFormsReadBackInPythonAndNode) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/node");
  // The rows include the point where the notation changes: 0.001 stays plain while 0.0001 becomes
  // `1e-4`. A large whole value written plainly keeps its `.0`.
  const std::pair<double, std::string_view> cases[] = {
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {0.0001, "1e-4"},
      {1e22, "1e22"},
      {-1.2345e-100, "-1.2345e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-7.574497173490914e+20, "-7.574497173490914e20"},
      {123456789012345680.0, "123456789012345680.0"},
      {0.001, "0.001"},
  };
  std::string input;
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(base::json::write(value), want);
    input += base::json::write(value) + ' ' + std::to_string(std::bit_cast<std::uint64_t>(value)) + '\n';
  }
  // The type check matters because Python's json module reads a number without a point or exponent
  // as an integer. `123456789012345680.0` must come back as a float.
  const char* python = R"PY(
import json, struct, sys
for line in sys.stdin:
    text, bits = line.split()
    value = json.loads(text)
    print('ok' if isinstance(value, float) and struct.unpack('<Q', struct.pack('<d', value))[0] == int(bits)
          else 'DIFFERENT ' + text)
)PY";
  // The bits are compared as BigInt because a JavaScript number can't hold every 64-bit integer
  // exactly. Write and read both pass `true` for little-endian, so the byte order cancels out.
  const char* node = R"JS(
const lines = require('fs').readFileSync(0, 'utf8').trim().split('\n');
for (const line of lines) {
  const [text, bits] = line.split(' ');
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, JSON.parse(text), true);
  console.log(view.getBigUint64(0, true) === BigInt(bits) ? 'ok' : 'DIFFERENT ' + text);
}
)JS";
  // Both programs get the same input and answer one `ok` per line, so one loop can check them.
  for (const auto& out : {testing_support::python(python, {}, input),
                          testing_support::run({"/usr/bin/node", "-e", node}, input)}) {
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const auto lines = lines_of(out.out);
    // Without the count, an output with lines missing would pass the loop below.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (const auto& line : lines) EXPECT_EQ(line, "ok");
  }
}

// Python's json module, refusing repeated members, finds every written text valid and writes
// the same text again from what it read: the same members, in the same order, the same escapes.
TEST(JsonOracle, PythonReadsEveryWrittenTextInOrder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The zero byte is appended as a character because building a string from a literal stops at the
  // first one. The tail holds bytes that aren't valid UTF-8; the script decodes strictly, so the
  // writer must not let them through unchanged.
  const std::string nasty = std::string("quote \" backslash \\ tab \t newline \n nul ") + '\0' +
                            " \x01\x1f\x7f é ø 😀 \u2028 bad\xff\xc0 end";
  Bot bot;
  bot.id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  bot.name = nasty;
  bot.agent = Agent::grok;
  bot.model = "anthropic/claude";
  bot.color = 255;
  bot.pending = 4294967295u;
  // This is the largest unsigned 64-bit value. Python integers have no fixed size, so it comes
  // back digit for digit.
  bot.budget = 18446744073709551615ull;
  bot.spent = 12.5;
  bot.started = Stamp{1700000000};
  Action action;
  action.id = "a";
  // The names are deliberately out of alphabetical order, and one is empty, so a writer that
  // sorted or dropped members would be noticed.
  action.payload = *base::json::Value::parse(
      R"({"zeta":1,"alpha":[{"y":null,"x":true}],"mid":{"b":-9223372036854775808,"a":"\u0000"},"":"empty name"})");
  action.proposal = Proposal{.title = nasty,
                             .recipients = {"a@x.no", "b@y.no"},
                             .subject = std::nullopt,
                             .body = "b",
                             .attachments = {},
                             .flags = {Flag{"outside", "v", "", "p"}}};
  action.trigger = Routine{"r", nasty};
  action.decided_via = Agent::tavik;
  // The fields sit at or near the limits of their types, `counts` has `z` before `a`, and `holes`
  // mixes an absent element with a present one.
  Numbers numbers{.i8 = -128, .i16 = -32768, .i32 = 2147483647, .i64 = -1, .u16 = 1, .u64 = 2, .f64 = 1e21,
                  .counts = {{"z", 1}, {"a", -2}}, .holes = {std::nullopt, 3}, .extra = base::json::Value(nasty)};

  const std::vector<std::string> texts = {
      base::json::write(bot),
      base::json::write(action),
      base::json::write(numbers),
      base::json::write(Trigger(Vendra{})),
      base::json::write(Command(Mouse{"mouseWheel", 1.5, -2.0, "none", 1})),
      base::json::write(std::vector<Trigger>{Message{}, Other{""}}),
  };
  std::string input;
  // A newline can end a text because line breaks inside strings are written escaped. The script
  // splits on that character alone, since Python's `splitlines` would also break at the U+2028 in
  // the sample string.
  for (const auto& t : texts) input += t + '\n';
  // Python spells an exponent as printf does ("1e+21"); the texts here hold no such letters
  // inside strings, so its numbers are put in the shortest form before the comparison.
  const char* script = R"PY(
import json, re, sys
def no_repeats(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError('repeated member')
    return dict(pairs)
for line in sys.stdin.buffer.read().decode('utf-8', errors='strict').split('\n')[:-1]:
    value = json.loads(line, object_pairs_hook=no_repeats)
    text = json.dumps(value, ensure_ascii=False, separators=(',', ':'))
    print(re.sub(r'(?<=[0-9])e\+?(-?)0*(?=[0-9])', r'e\1', text))
)PY";
  // The hook sees the members as a list of pairs before they become a dict, which would otherwise
  // silently keep the last of two equal names.
  const auto out = testing_support::python(script, {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Equality of the whole text covers member order, escapes and number forms together, because a
    // Python dict keeps the order in which members were read.
    EXPECT_EQ(lines[i], texts[i]);
  }
}

}  // namespace
