// The bridge to orbrand-local: finding the program, the request and answer on its standard input
// and output, time and size limits, the availability check and the two uses, against the built
// orbrand-local and fake ones written in Python.

#include "orbrand_engine/local_model.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.hpp"
#include "fake_local.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace lm = orbrand_engine::local_model;
using engine_tests::FakeAnswers;
using engine_tests::FakeLocal;
using namespace std::chrono_literals;

namespace {

// Generous: only a broken bridge waits this long, and a loaded machine may start Python slowly.
constexpr auto test_limit = 30s;

base::json::Value check_request() { return MUST(base::json::Value::parse(R"({"check":true})")); }

std::string error_of(const base::Result<std::string>& result) {
  return result.ok() ? "no error, the text " + *result : result.error().to_string();
}

// Whether every child this test started was reaped: none is left, running or ended. Each test
// runs in a process of its own, and the oracles it runs are reaped by their helper.
bool no_child_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class LocalModel : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }

  // A fake in a folder of its own, named by ORBRAND_LOCAL_MODEL while the test runs.
  FakeLocal& use_fake(const FakeAnswers& answers) {
    fakes_.push_back(std::make_unique<FakeLocal>(home_.path() / ("fake" + std::to_string(fakes_.size())), answers));
    named_.emplace_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOCAL_MODEL",
                                                                     fakes_.back()->program().c_str()));
    return *fakes_.back();
  }

  testing_support::TempHome home_;
  std::vector<std::unique_ptr<FakeLocal>> fakes_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> named_;
};

TEST_F(LocalModel, TheBuiltProgramAnswersUnavailable) {
  testing_support::ScopedEnv named("ORBRAND_LOCAL_MODEL", ORBRAND_LOCAL_PROGRAM);
  lm::Availability availability(test_limit);
  EXPECT_FALSE(availability.get());
  EXPECT_EQ(error_of(lm::generate("Be brief.", "Hello", test_limit)), "no on-device language model on this system");
  EXPECT_EQ(lm::summary(std::string(300, 'a'), availability, test_limit), std::nullopt);
}

TEST_F(LocalModel, ReadsOnlyTheThreeMembersItKnows) {
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  const std::string exactly_the_limit =
      R"({"text":")" + std::string(lm::answer_limit_bytes - 11, 'x') + R"("})";  // 11: the rest of the object
  ASSERT_EQ(exactly_the_limit.size(), lm::answer_limit_bytes);
  struct Case {
    std::string name;
    std::string answer;
    std::string generated;  // the text, or "error: " and the failure
    bool available;
  };
  const auto parse_error = [](const std::string& answer) {
    return "error: " + base::json::Value::parse(answer).error().to_string();
  };
  const std::vector<Case> cases = {
      {"available", R"({"available":true})", "error: no answer from the on-device model", true},
      {"available as a number", R"({"available":1})", "error: no answer from the on-device model", false},
      {"available as a text", R"({"available":"true"})", "error: no answer from the on-device model", false},
      {"text with spaces", R"({"text":"  hei  "})", "hei", false},
      {"text of spaces", R"({"text":"  "})", "", false},
      {"Unicode white space", "{\"text\":\"\\u00a0hei\\u2003\\n\"}", "hei", false},
      {"text as a number and an error", R"({"text":5,"error":"y"})", "error: y", false},
      {"an error", R"({"error":"x"})", "error: x", false},
      {"an unavailable model", R"({"error":"x","unavailable":true})", "error: x", false},
      {"an error as a number", R"({"error":5})", "error: no answer from the on-device model", false},
      {"an array", "[]", "error: no answer from the on-device model", false},
      {"an empty object", "{}", "error: no answer from the on-device model", false},
      {"not JSON", "hello\n", parse_error("hello\n"), false},
      {"nothing", "", parse_error(""), false},
      {"not UTF-8", "{\"text\":\"\xff\"}", parse_error("{\"text\":\"\xff\"}"), false},
      {"nested too deep", too_deep, parse_error(too_deep), false},
      {"two values", "{}{}", parse_error("{}{}"), false},
      {"longer than a pipe holds", R"({"text":")" + std::string(100 << 10, 'x') + R"("})", std::string(100 << 10, 'x'),
       false},
      {"exactly the size limit", exactly_the_limit, std::string(lm::answer_limit_bytes - 11, 'x'), false},
      {"one byte over the size limit", exactly_the_limit + " ", "error: the on-device model's answer is too long",
       false},
      {"two MiB", R"({"text":")" + std::string(2 << 20, 'x') + R"("})",
       "error: the on-device model's answer is too long", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer to both requests.
    auto& fake = use_fake({.check = c.answer, .generate = c.answer});
    const auto generated = lm::generate("Be brief.", "Hello", test_limit);
    EXPECT_EQ(generated.ok() ? *generated : "error: " + generated.error().to_string(), c.generated);
    lm::Availability availability(test_limit);
    EXPECT_EQ(availability.get(), c.available);
    EXPECT_EQ(fake.starts().size(), 2u);
  }
  EXPECT_TRUE(no_child_left());
}

TEST_F(LocalModel, TheExitStatusIsNotLookedAt) {
  use_fake({.generate = R"({"text":"done"})", .after_reading = "sys.stdout.write('{\"text\":\"done\"}')\n"
                                                              "sys.stdout.flush()\nos._exit(3)"});
  EXPECT_EQ(error_of(lm::generate("", "", test_limit)), "no error, the text done");
}

TEST_F(LocalModel, RequestsAreWrittenExactly) {
  auto& fake = use_fake({});
  const auto answer = MUST(lm::ask(check_request(), test_limit));
  EXPECT_EQ(answer.dump(), R"({"available":true})");
  EXPECT_EQ(fake.last_input(), R"({"check":true})");
  EXPECT_EQ(fake.last_stderr(), "/dev/null");

  MUST(lm::generate("Be brief.", "Hei på deg", test_limit));
  EXPECT_EQ(fake.last_input(), R"({"instructions":"Be brief.","prompt":"Hei på deg"})");
}

TEST_F(LocalModel, TextsOfAnyContentReachTheProgramAsJsonStrings) {
  auto& fake = use_fake({});
  struct Case {
    std::string name;
    std::string instructions;
    std::string prompt;
    std::string want_instructions;  // as Python reads them back
    std::string want_prompt;
  };
  const std::string awkward = "\"quoted\" \\ back\nline\ttab \x01\x1f \u2028 </script> {\"prompt\":1}";
  const std::vector<Case> cases = {
      {"awkward characters", awkward, "æøå 😀" + awkward, awkward, "æøå 😀" + awkward},
      {"bytes that are not UTF-8", "a\xff" "b", "\xc3", "a\uFFFD" "b", "\uFFFD"},
      {"empty texts", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MUST(lm::generate(c.instructions, c.prompt, test_limit));
    // Python reads the request strictly as UTF-8 and writes back the two members in order.
    const auto read = testing_support::python(R"(
import json, sys
raw = sys.stdin.buffer.read()
assert not raw.endswith(b"\n")
request = json.loads(raw.decode("utf-8"))
assert list(request) == ["instructions", "prompt"], list(request)
sys.stdout.buffer.write(json.dumps([request["instructions"], request["prompt"]], ensure_ascii=False).encode())
)",
                                              {}, fake.last_input());
    ASSERT_EQ(read.exit_code, 0) << read.err;
    const auto got = MUST(base::json::Value::parse(read.out));
    const auto want = MUST(base::json::Value::parse("[" + base::json::Value(c.want_instructions).dump() + "," +
                                                    base::json::Value(c.want_prompt).dump() + "]"));
    EXPECT_EQ(got, want) << read.out;
  }
}

TEST_F(LocalModel, FindsTheProgram) {
  testing_support::ScopedEnv unset("ORBRAND_LOCAL_MODEL", nullptr);
  const auto empty = home_.path() / "empty";
  const auto dangling = home_.path() / "dangling";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(dangling);
  std::filesystem::create_symlink(dangling / "gone", dangling / "orbrand-local");
  const FakeLocal fake(home_.path() / "beside", {});

  // Nothing named orbrand-local sits beside the test program.
  EXPECT_EQ(lm::find_program().error().to_string(), "no orbrand-local");
  EXPECT_EQ(lm::find_program({empty}).error().to_string(), "no orbrand-local");
  EXPECT_EQ(lm::find_program({dangling}).error().to_string(), "no orbrand-local");
  EXPECT_EQ(MUST(lm::find_program({fake.program().parent_path()})), fake.program());
  EXPECT_EQ(MUST(lm::ask(check_request(), test_limit, {fake.program().parent_path()})).dump(),
            R"({"available":true})");
  EXPECT_EQ(fake.starts().size(), 1u);

  {
    // The variable wins over the folder; its value is used unchecked.
    testing_support::ScopedEnv named("ORBRAND_LOCAL_MODEL", (empty / "missing").c_str());
    EXPECT_EQ(lm::ask(check_request(), test_limit, {fake.program().parent_path()}).error().to_string(),
              "starting " + (empty / "missing").string() + ": No such file or directory");
  }
  {
    testing_support::ScopedEnv off("ORBRAND_LOCAL_MODEL", "off");
    EXPECT_EQ(lm::find_program({fake.program().parent_path()}).error().to_string(), "no orbrand-local");
    EXPECT_EQ(lm::ask(check_request(), test_limit).error().to_string(), "no orbrand-local");
    EXPECT_EQ(error_of(lm::generate("", "", test_limit)), "no orbrand-local");
    lm::Availability availability(test_limit);
    EXPECT_FALSE(availability.get());
    EXPECT_FALSE(lm::available());  // the process-wide check, made here for the first time
    EXPECT_EQ(lm::summary(std::string(300, 'a'), availability, test_limit), std::nullopt);
  }
  EXPECT_EQ(fake.starts().size(), 1u);
}

TEST_F(LocalModel, AProgramThatNeverAnswersIsKilledAndReaped) {
  // On a loaded machine the fake may not even have begun within the second, so what it notes of
  // its starts is not counted on here.
  use_fake({.after_reading = "time.sleep(120)"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lm::ask(check_request(), 1s).error().to_string(), "the on-device model took too long");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(no_child_left());

  lm::Availability availability(1s);
  EXPECT_FALSE(availability.get());
  EXPECT_TRUE(no_child_left());
}

TEST_F(LocalModel, AProgramThatReadsNothingAndNeverEndsHoldsNoLongRequest) {
  // The request is far larger than a pipe holds, so only the time limit ends the write.
  use_fake({.before_reading = "time.sleep(120)"});
  EXPECT_EQ(error_of(lm::generate("", std::string(4 << 20, 'a'), 1s)), "the on-device model took too long");
  EXPECT_TRUE(no_child_left());
}

TEST_F(LocalModel, AProgramThatEndsWithoutReadingItsInput) {
  // SIGPIPE's default action ends the process: the write to the gone program must not raise it.
  struct sigaction previous {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fallback, &previous);
  auto& fake = use_fake({.before_reading = "os._exit(0)"});
  for (const std::size_t size : {std::size_t{10}, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    const auto generated = lm::generate("", std::string(size, 'a'), test_limit);
    ASSERT_FALSE(generated.ok());
    const auto message = generated.error().to_string();
    // Depending on when it ended: the failed write, or its empty answer.
    EXPECT_TRUE(message == "Broken pipe" || message == base::json::Value::parse("").error().to_string()) << message;
  }
  // A long request cannot have fit into the pipe.
  EXPECT_EQ(error_of(lm::generate("", std::string(4 << 20, 'a'), test_limit)), "Broken pipe");
  EXPECT_EQ(fake.starts().size(), 3u);
  EXPECT_TRUE(no_child_left());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(LocalModel, TheCheckIsMadeOnceForAllCallers) {
  auto& fake = use_fake({.after_reading = "time.sleep(1)"});
  lm::Availability availability(test_limit);
  constexpr int callers = 8;
  std::latch ready(callers);
  std::vector<int> answers(callers, -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = availability.get() ? 1 : 0;
      });
  }
  EXPECT_EQ(answers, std::vector<int>(callers, 1));
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(availability.get());
  EXPECT_TRUE(availability.get());
  EXPECT_EQ(fake.starts().size(), 1u);
}

// Texts of a given length in characters, mixing two-byte letters and four-byte emoji.
std::string characters(std::size_t count) {
  static const std::vector<std::string> pieces = {"æ", "ø", "å", "😀", "a", " "};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += pieces[i % pieces.size()];
  return text;
}

TEST_F(LocalModel, SummariesCountCharactersAndTakeTheStartOfLongTexts) {
  struct Case {
    std::string name;
    std::size_t length;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"at the threshold", 240, std::nullopt},
      {"one over it", 241, "Kort."},
      {"a long reply", 10000, "Kort."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = use_fake({.generate = R"({"text":" Kort. "})"});
    lm::Availability availability(test_limit);
    const std::string text = characters(c.length);
    const auto text_file = home_.path() / "text";
    engine_tests::write_file(text_file, text);
    EXPECT_EQ(lm::summary(text, availability, test_limit), c.want);
    if (!c.want) {
      EXPECT_TRUE(fake.starts().empty());
      continue;
    }
    EXPECT_EQ(fake.starts().size(), 2u);  // the check, then the request
    // Python counts the characters and cuts the prompt.
    const auto oracle = testing_support::python(R"(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
request = json.loads(open(sys.argv[2], encoding="utf-8").read())
print(len(text), request["prompt"] == text[:6000], request["instructions"] == sys.argv[3])
)",
                                                {text_file.string(), (fake.program().parent_path() / "stdin").string(),
                                                 std::string(lm::summary_instructions)});
    EXPECT_EQ(oracle.out, std::to_string(c.length) + " True True\n") << oracle.err;
  }
}

TEST_F(LocalModel, SummariesGiveNoneForNothingOrAFailure) {
  struct Case {
    std::string name;
    FakeAnswers answers;
    std::size_t starts;
  };
  const std::vector<Case> cases = {
      {"an empty text", {.generate = R"({"text":"  "})"}, 2},
      {"an error", {.generate = R"({"error":"x"})"}, 2},
      {"not JSON", {.generate = "no"}, 2},
      {"no model", {.check = R"({"available":false})"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = use_fake(c.answers);
    lm::Availability availability(test_limit);
    EXPECT_EQ(lm::summary(characters(500), availability, test_limit), std::nullopt);
    EXPECT_EQ(fake.starts().size(), c.starts);
  }
}

}  // namespace
