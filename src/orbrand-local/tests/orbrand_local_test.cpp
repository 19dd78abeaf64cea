// orbrand-local as the daemon meets it: the built program fed whole inputs on its standard input,
// its answer read by Python's json as an outside reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

const std::string program = ORBRAND_LOCAL_PROGRAM;
const std::string not_a_request = R"({"error":"not a request","unavailable":false})";
const std::string unavailable = R"({"error":"no on-device language model on this system","unavailable":true})";

// Reads the answer (standard input) with Python's json and compares it with the expected object
// (first argument): one compact object and one line feed, nothing else.
constexpr const char* check_answer = R"(
import json, sys
out = sys.stdin.buffer.read()
want = json.loads(sys.argv[1])
problems = []
if not out.endswith(b"\n") or out.count(b"\n") != 1:
    problems.append("not one line")
try:
    got = json.loads(out.decode("utf-8"))
except Exception as e:
    print("unreadable: %s: %r" % (e, out)); sys.exit(0)
if got != want:
    problems.append("answer %r" % (got,))
if json.dumps(got, separators=(",", ":"), ensure_ascii=False).encode() != out.rstrip(b"\n"):
    problems.append("not compact")
print("; ".join(problems) or "ok")
)";

TEST(OrbrandLocal, AnswersEveryInputWithOneLineAndStatusZero) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"empty input", "", not_a_request},
      {"only white space", " \n\t ", not_a_request},
      {"an array", "[]", not_a_request},
      {"not JSON", "prompt: hello", not_a_request},
      {"a prompt that is a number", R"({"prompt":5})", not_a_request},
      {"instructions that are an array", R"({"instructions":[]})", not_a_request},
      {"a check that is a text", R"({"check":"yes"})", not_a_request},
      {"a check that is a number", R"({"check":1})", not_a_request},
      {"text that is not UTF-8", "{\"prompt\":\"\xff\"}", not_a_request},
      {"two objects", "{}{}", not_a_request},
      {"deep nesting alone", deep, not_a_request},
      {"a check", R"({"check":true})", unavailable},
      {"a check that is false", R"({"check":false})", unavailable},
      {"an empty object", "{}", unavailable},
      {"null prompt and another member", R"({"prompt":null,"x":1})", unavailable},
      {"a generation request", R"({"instructions":"Be brief.","prompt":"Hei på deg 👋"})", unavailable},
      {"white space around it", "\n {\"check\":null} \n", unavailable},
      {"deep nesting under another member", "{\"x\":" + deep + "}", unavailable},
      {"a long prompt", R"({"prompt":")" + std::string(std::size_t{3} << 20, 'a') + R"("})", unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing_support::run({program}, c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.want + "\n");
    EXPECT_EQ(testing_support::run({"/usr/bin/python3", "-c", check_answer, c.want}, run.out).out, "ok\n");
  }
}

TEST(OrbrandLocal, ExitsZeroWhenNobodyReadsItsAnswer) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The answer goes to a pipe whose reading end is already closed.
  const auto run = testing_support::python(R"(
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.argv[1]], input=b"{}", stdout=w)
print(p.returncode)
)",
                                           {program});
  EXPECT_EQ(run.out, "0\n") << run.err;
}

}  // namespace
