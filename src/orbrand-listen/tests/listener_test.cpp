// The listener's rules with a stand-in sound and recogniser, on a short clock: what stops the
// listening, which line ends it, and that the end is one whole line however the threads race.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.hpp"
#include "orbrand_listen/output.hpp"
#include "testing/support.hpp"

namespace orbrand_listen_test {
namespace {

using namespace std::chrono_literals;
using orbrand_listen::json_line;
using orbrand_listen::Timing;
using Lines = std::vector<std::string>;

// json_line() ends its text with a line feed, which Outcome::lines leaves out, so it is taken off
// before comparing.
std::string line(std::string_view key, std::string_view value) {
  std::string text = json_line(key, value);
  text.pop_back();
  return text;
}

// A clock ten times quicker than the program's, with the limit and the closer out of the way
// unless a test brings them in.
Timing quick() { return {.check_every = 10ms, .pause = 250ms, .limit = 30s, .closer_delay = 30s}; }

// Upper bounds only guard against a rule that never fires; a loaded machine may be slow.
constexpr auto slack = 10s;

// The last entry reached wins: with {5, "go"} and {20, "go forward"}, buffers 1 to 4 give "", 5 to
// 19 give "go", and 20 onwards "go forward". Entries must therefore stand in rising order of
// buffer. The list is captured by value, so the script can outlive this call.
std::function<std::string(int)> words(std::vector<std::pair<int, std::string>> from_buffer) {
  return [from_buffer](int buffer) {
    std::string text;
    for (const auto& [from, said] : from_buffer)
      if (buffer >= from) text = said;
    return text;
  };
}

// At 2 ms a buffer the last change comes after about 40 ms. The input stays open and empty and the
// limit is 30 s away, so the 250 ms pause is what has to stop the sound.
TEST(Listener, APauseAfterSomeWordsStopsTheSound) {
  FakeSource source;
  FakeRecogniser recogniser({.hypothesis = words({{5, "go"}, {20, "go forward"}})});
  const auto run = dictate(source, recogniser, quick(), {});
  EXPECT_EQ(run.lines, (Lines{line("partial", "go"), line("partial", "go forward"), line("final", "go forward")}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.ended_with, 0);
  EXPECT_EQ(run.stops, 1);
  ASSERT_TRUE(run.stopped_at && recogniser.last_change());
  // Both times come from the fakes themselves and use the same clock, so the lower bound shows
  // that the stop did not come before the pause was over.
  const auto quiet = *run.stopped_at - *recogniser.last_change();
  EXPECT_GE(quiet, quick().pause);
  EXPECT_LT(quiet, quick().pause + slack);
}

// The changing words move on every third buffer, roughly every 6 ms, which is far shorter than the
// 250 ms pause.
TEST(Listener, SilenceFromTheStartRunsToTheLimit) {
  struct Case {
    std::string name;
    std::function<std::string(int)> hypothesis;
  };
  // Neither silence before the first words nor words that never pause stop the sound early.
  const std::vector<Case> cases = {
      {"silence", [](int) { return std::string(); }},
      {"words that keep changing", [](int buffer) { return "word " + std::to_string(buffer / 3); }},
  };
  Timing timing = quick();
  // More than three times the pause, so a stop wrongly caused by the pause would fail the lower
  // bound below.
  timing.limit = 800ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    FakeRecogniser recogniser({.hypothesis = c.hypothesis});
    const auto run = dictate(source, recogniser, timing, {});
    ASSERT_FALSE(run.lines.empty());
    // No final_text is scripted, so end() delivers the last hypothesis, which can still be asked
    // for after the run. The number of partial lines depends on timing, so only the last line is
    // compared.
    EXPECT_EQ(run.lines.back(), line("final", recogniser.hypothesis()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stops, 1);
    ASSERT_TRUE(run.stopped_at);
    EXPECT_GE(*run.stopped_at - run.started, timing.limit);
    EXPECT_LT(*run.stopped_at - run.started, timing.limit + slack);
  }
  // The loop looked at the last line alone; this run shows that silence yields no partial line at
  // all.
  FakeSource source;
  FakeRecogniser recogniser({});
  EXPECT_EQ(dictate(source, recogniser, timing, {}).lines, Lines{line("final", "")});
}

TEST(Listener, AnyLineOrTheEndOfInputStopsTheSound) {
  struct Case {
    std::string name;
    Input input;
    bool stops = true;  // false: nothing but the limit may stop it
  };
  // One mebibyte is far more than a pipe holds by default, so the feed arrives only if the
  // listener keeps draining what comes before it.
  const std::string long_line(std::size_t{1} << 20, 'x');
  // The bytes that are not text begin with a zero, so their length of 10 is given outright; from
  // the pointer alone the string would be empty. The 200000 extra feeds may stay unread, and the
  // feeder drops what is left once the run is over.
  const std::vector<Case> cases = {
      {"the app's stop line", {.bytes = "stop\n"}},
      {"another line", {.bytes = "anything\n"}},
      {"an empty line", {.bytes = "\n"}},
      {"input closed at once", {.close = true}},
      {"a line without its feed, then the end", {.bytes = "stop", .close = true}},
      {"bytes that are not text", {.bytes = std::string("\0\xff\xfe\x01 stop\n", 10)}},
      {"a megabyte before the feed", {.bytes = long_line + "\n"}},
      {"more lines after the first", {.bytes = "stop\n" + std::string(200000, '\n')}},
      {"the line comes later", {.bytes = "stop\n", .after = 150ms}},
      {"a line without its feed, input left open", {.bytes = "stop"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timing timing = quick();
    // 20 s lies beyond the 10 s slack, so a run that merely reached the limit cannot pass as
    // stopped by its input. The case that has to reach the limit gets 1 s to keep it short.
    timing.limit = c.stops ? 20s : 1s;
    FakeSource source;
    FakeRecogniser recogniser({});
    const auto run = dictate(source, recogniser, timing, c.input);
    // The default script hears nothing, so the lines are the same in each case and the input
    // decides only when the sound stops.
    EXPECT_EQ(run.lines, Lines{line("final", "")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stops, 1);
    ASSERT_TRUE(run.stopped_at);
    if (c.stops)
      EXPECT_LT(*run.stopped_at - run.started, slack);
    else
      EXPECT_GE(*run.stopped_at - run.started, timing.limit);
  }
}

// end() blocks here until the end hook releases it, so the last line has to come from elsewhere
// while it waits. That line carries the last hypothesis, "go", and the "too late" that end()
// returns afterwards must not appear.
TEST(Listener, TheCloserEndsARecogniserThatNeverDelivers) {
  Timing timing = quick();
  timing.closer_delay = 300ms;
  FakeSource source;
  FakeRecogniser recogniser({.hypothesis = words({{1, "go"}}), .ending = Ending::Never});
  // 100 ms leaves time for "go" to be written as a partial line, yet comes before the 250 ms pause
  // could stop the sound.
  const auto run = dictate(source, recogniser, timing, {.bytes = "stop\n", .after = 100ms});
  EXPECT_EQ(run.lines, (Lines{line("partial", "go"), line("final", "go")}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.ends, 1);
  ASSERT_TRUE(run.stopped_at && run.ended_at);
  EXPECT_GE(*run.ended_at - *run.stopped_at, timing.closer_delay);
  EXPECT_LT(*run.ended_at - *run.stopped_at, timing.closer_delay + slack);
}

// An error line with status 1 is expected where capture or recognition breaks before any words.
// Once there are words they are kept as the final line with status 0. A failure in end() alone is
// no error even with nothing heard: the final line is just empty.
TEST(Listener, FailuresEndInOneErrorOrFinalLine) {
  struct Case {
    std::string name;
    Script script;
    std::optional<int> capture_fails_at;
    Lines want;
    int status;
  };
  const auto go = words({{1, "go"}});
  const std::vector<Case> cases = {
      {"the recogniser cannot start", {.fail_start = true}, {}, {line("error", "speech recognition failed: no decoder")}, 1},
      {"the first buffer fails", {.fail_at_buffer = 1}, {}, {line("error", "speech recognition failed: search failed")}, 1},
      {"a later buffer fails with nothing heard", {.fail_at_buffer = 30}, {},
       {line("error", "speech recognition failed: search failed")}, 1},
      {"a buffer fails after words", {.hypothesis = go, .fail_at_buffer = 30}, {},
       {line("partial", "go"), line("final", "go")}, 0},
      {"the end fails with nothing heard", {.ending = Ending::Fail}, {}, {line("final", "")}, 0},
      {"the end fails after words", {.hypothesis = go, .ending = Ending::Fail}, {},
       {line("partial", "go"), line("final", "go")}, 0},
      {"the capture breaks at once", {}, 1,
       {line("error", "the microphone could not start: Connection terminated")}, 1},
      {"the capture breaks after words", {.hypothesis = go}, 30, {line("partial", "go"), line("final", "go")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source(std::chrono::milliseconds(2), c.capture_fails_at);
    FakeRecogniser recogniser(c.script);
    // Buffer or read 30 falls near 60 ms, so those failures come well before this stop line. The
    // silent case whose end() fails needs the line, as it has no words to start a pause and would
    // otherwise run to the 30 s limit.
    const auto run = dictate(source, recogniser, quick(), {.bytes = "stop\n", .after = 300ms});
    EXPECT_EQ(run.lines, c.want);
    EXPECT_EQ(run.status, c.status);
    // The status handed to the end hook and the one run() returns have to agree.
    EXPECT_EQ(run.ended_with, c.status);
    EXPECT_EQ(run.ends, 1);
  }
}

// Bytes as hexadecimal digits, to hand any bytes to Python on its command line.
std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  // Unsigned bytes keep both indexes within 0 to 15: 0xc3 gives "c" and "3". A negative char would
  // shift to a negative index, outside the digits.
  for (const unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

TEST(Listener, TextThatIsNotUtf8IsRepairedInEveryLine) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Well-formed and malformed UTF-8 side by side: the repair must leave the first untouched and
  // put in as many replacement characters as Python does for the second.
  const std::string said = "caf\xc3\xa9 \xff\xfe ok \xe2\x82 \xed\xa0\x80 \xf0\x9f\x98\x80 \xc0\xaf";
  FakeSource source;
  FakeRecogniser recogniser({.hypothesis = words({{1, said}})});
  const auto run = dictate(source, recogniser, quick(), {});
  // Python reads the lines and compares each text with its own repair of the same bytes.
  const auto checked = testing_support::python(R"(
import json, sys
said = bytes.fromhex(sys.argv[1]).decode("utf-8", "replace")
lines = sys.stdin.buffer.read().decode("utf-8").splitlines()
got = [json.loads(l) for l in lines]
print("ok" if got == [{"partial": said}, {"final": said}] else "got %r, want %r" % (got, said))
)",
                                               {hex(said)}, run.out);
  EXPECT_EQ(checked.out, "ok\n") << checked.err;
}

TEST(Listener, ARecogniserRacingTheCloserEndsInExactlyOneLastLine) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The closer may write at the very moment the recogniser delivers, while partial lines are
  // still flowing; a thousand runs must each end in one whole final line, and nothing after it.
  Timing timing = quick();
  // With no delay the closer is due as soon as the sound stops, just when the recogniser is asked
  // for its end.
  timing.closer_delay = 0ms;
  timing.check_every = 1ms;
  std::string all;
  int bad_status = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The pace runs through 0, 50 and so on up to 300 microseconds and starts again, attempt 8
    // giving 50, so the stop falls at varying points among the buffers.
    FakeSource source(std::chrono::microseconds(attempt % 7 * 50));
    // The text changes with each buffer, which keeps partial lines coming up to the stop.
    FakeRecogniser recogniser({.hypothesis = [](int buffer) { return "word " + std::to_string(buffer); }});
    // Odd attempts send a stop line and leave the input open; even ones close it without a byte,
    // so both ways of stopping meet the race.
    const auto run = dictate(source, recogniser, timing, {.bytes = attempt % 2 ? "stop\n" : "", .close = attempt % 2 == 0});
    // Counted rather than expected here, so a broken rule shows as one failure and not as up to a
    // thousand.
    if (run.status != 0 || run.ended_with != 0 || run.ends != 1) ++bad_status;
    all += run.out;
    // The marker follows each run, even one that wrote nothing, so the script can split them; it
    // drops the empty piece after the last marker. A last line without its feed would run into the
    // marker and be reported.
    all += "=== end of run\n";
  }
  EXPECT_EQ(bad_status, 0);
  const auto checked = testing_support::python(R"(
import json, sys
runs = sys.stdin.buffer.read().decode("utf-8").split("=== end of run\n")[:-1]
problems = []
for number, run in enumerate(runs):
    if not run.endswith("\n"):
        problems.append("run %d: output does not end in a line feed" % number); continue
    kinds = []
    for text in run[:-1].split("\n"):
        try:
            line = json.loads(text)
        except ValueError:
            problems.append("run %d: not JSON: %r" % (number, text)); continue
        if not isinstance(line, dict) or len(line) != 1 or not isinstance(list(line.values())[0], str):
            problems.append("run %d: not one text: %r" % (number, text)); continue
        kinds.append(list(line)[0])
    ends = [k for k in kinds if k in ("final", "error")]
    if len(ends) != 1 or kinds[-1] != "final":
        problems.append("run %d: lines %r" % (number, kinds))
print("%d runs: %s" % (len(runs), "; ".join(problems[:5]) or "ok"))
)",
                                               {}, all);
  // The number of runs is part of the comparison, so a run lost in the splitting fails the test
  // too.
  EXPECT_EQ(checked.out, "1000 runs: ok\n") << checked.err;
}

}  // namespace
}  // namespace orbrand_listen_test
