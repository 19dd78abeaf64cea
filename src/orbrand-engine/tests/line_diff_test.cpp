// The line diff on the card of an instructions change: the rendered cards of the cases a user
// meets, and over many random pairs, the entries checked against Python's own longest common
// subsequence.

#include "orbrand_engine/line_diff.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "orbrand_i18n/lang.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_engine::line_diff::Entry;
using orbrand_engine::line_diff::Mark;

// Both ends are included and every line ends in a line feed: numbered(12, 21) gives ten lines.
std::string numbered(int from, int to, std::string_view prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> card_lines(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string> out;
  const std::string card = orbrand_engine::line_diff::card(old_text, new_text);
  // A view into `card`, which is why the card is kept in a named variable for as long as the loop
  // runs.
  std::string_view rest = card;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    out.emplace_back(rest.substr(0, feed));
    // The last line has no line feed. Without this break npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return out;
}

TEST(LineDiff, CardsOfTheChangesAUserMeets) {
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  // Removed lines are marked with the minus sign U+2212, not the hyphen of the keyboard, while
  // added ones have the plain "+".
  const std::string minus = "\u2212 ";
  std::vector<std::string> six_hundred;
  // With no line in common, all 600 removals come before the first addition.
  for (int i = 1; i <= 600; ++i) six_hundred.push_back(minus + "old " + std::to_string(i));
  for (int i = 1; i <= 600; ++i) six_hundred.push_back("+ new " + std::to_string(i));
  struct Case {
    std::string name;
    std::string old_text;
    std::string new_text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one line replaced", "A\nB\nC", "A\nX\nC", {"  A", minus + "B", "+ X", "  C"}},
      {"line 11 of 21 replaced",
       numbered(1, 21),
       numbered(1, 10) + "eleven\n" + numbered(12, 21),
       {"  … 8 unchanged lines …", "  line 9", "  line 10", minus + "line 11", "+ eleven", "  line 12", "  line 13",
        "  … 8 unchanged lines …"}},
      {"identical texts", numbered(1, 21), numbered(1, 21), {"  … 21 unchanged lines …"}},
      {"line endings of either kind", "A\r\nB\r\nC\r\n", "A\nX\nC", {"  A", minus + "B", "+ X", "  C"}},
      {"the same lines with either ending", "A\r\nB\r\n", "A\nB", {"  … 2 unchanged lines …"}},
      {"every line of 600 replaced", numbered(1, 600, "old "), numbered(1, 600, "new "), six_hundred},
      {"removals first on a tie", "a\nb", "b\na", {minus + "a", "  b", "+ a"}},
      {"from nothing", "", "A\n", {"+ A"}},
      {"to nothing", "A\nB\n", "", {minus + "A", minus + "B"}},
      {"an empty line is a line", "A\n\nB", "A\nB", {"  A", minus + "", "  B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_lines(c.old_text, c.new_text), c.want);
  }
  EXPECT_EQ(orbrand_engine::line_diff::card("", ""), "");

  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto norwegian = card_lines(numbered(1, 5), numbered(1, 5));
  ASSERT_EQ(norwegian.size(), 1u);
  // As the wording is left to the translation, only two things are required: it is not the English
  // one, and the count is in it.
  EXPECT_NE(norwegian[0], "  … 5 unchanged lines …");
  EXPECT_NE(norwegian[0].find('5'), std::string::npos);
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// Over 1000 random pairs of short texts: each side's lines come back from the entries, and the
// unchanged entries are as many as the longest common subsequence Python finds.
TEST(LineDiff, EntriesKeepBothTextsAndFindTheLongestCommonSubsequence) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The seed is fixed and the standard defines this generator's numbers, so every run tests the
  // same pairs.
  std::mt19937 random(57);
  // So few words make common lines and ties frequent. The empty line and " a" must be kept apart
  // from the others, since lines are compared without trimming.
  const std::vector<std::string> words = {"a", "b", "c", "d", "", " a"};
  nlohmann::json pairs = nlohmann::json::array();
  std::vector<std::size_t> unchanged;
  for (int n = 0; n < 1000; ++n) {
    std::vector<std::string> sides[2];
    std::string texts[2];
    for (int side = 0; side < 2; ++side) {
      // From 0 to 13 lines, so empty texts occur on either side.
      const int count = static_cast<int>(random() % 14);
      for (int i = 0; i < count; ++i) {
        const std::string& word = words[random() % words.size()];
        sides[side].push_back(word);
        // The ending is drawn for each line but not stored in `sides`, so the entries must come
        // back without "\r\n" or "\n".
        texts[side] += word + (random() % 4 == 0 ? "\r\n" : "\n");
      }
    }
    const auto entries = orbrand_engine::line_diff::entries(texts[0], texts[1]);
    std::vector<std::string> old_back;
    std::vector<std::string> new_back;
    std::size_t same = 0;
    for (const Entry& entry : entries) {
      if (entry.mark != Mark::added) old_back.emplace_back(entry.line);
      if (entry.mark != Mark::removed) new_back.emplace_back(entry.line);
      if (entry.mark == Mark::unchanged) ++same;
    }
    // This alone would also hold for a diff that removes every old line and adds every new one;
    // the count of unchanged lines is what rules that out.
    ASSERT_EQ(old_back, sides[0]) << n;
    ASSERT_EQ(new_back, sides[1]) << n;
    unchanged.push_back(same);
    // Grows in step with `unchanged`, so the nth answer belongs to the nth pair, and one run of
    // Python serves them all.
    pairs.push_back(nlohmann::json::array({nlohmann::json(sides[0]), nlohmann::json(sides[1])}));
  }
  // table[i][j] is the length for the lines from i and from j onward, filled from the ends, with a
  // row and a column of zeros to start from; table[0][0] is the answer. For "a, b" against "b, a"
  // it is 1. Only lengths are compared, because several subsequences can be equally long.
  const std::string oracle = R"(
import json, sys
out = []
for a, b in json.load(sys.stdin):
    table = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a) - 1, -1, -1):
        for j in range(len(b) - 1, -1, -1):
            table[i][j] = table[i + 1][j + 1] + 1 if a[i] == b[j] else max(table[i + 1][j], table[i][j + 1])
    out.append(table[0][0])
print(json.dumps(out))
)";
  const auto ran = testing_support::python(oracle, {}, pairs.dump());
  ASSERT_EQ(ran.exit_code, 0) << ran.err << ran.out;
  const auto want = nlohmann::json::parse(ran.out).get<std::vector<std::size_t>>();
  EXPECT_EQ(unchanged, want);
}

}  // namespace
