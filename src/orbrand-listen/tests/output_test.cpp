// The helper's lines: their JSON as Python reads it, and the rule that the final or error line is
// the last one, whole, whatever the reader on the other end does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_listen/output.hpp"
#include "testing/support.hpp"

namespace orbrand_listen_test {
namespace {

using orbrand_listen::json_line;
using orbrand_listen::Output;

TEST(Output, LinesAreCompactJsonThatPythonReadsBack) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::vector<std::string> texts = {
      "",
      "go forward ten meters",
      "\"quoted\" and \\ back",
      "line\nbreak\ttab\r\x01\x1f",
      "Blåbærsyltetøy på brødskiva, 😀",
      "</script> & <b>",
      std::string(70000, 'a'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string written = json_line("partial", text);
    // Python's compact form of the object it read must be the very bytes written.
    const auto checked = testing_support::python(R"(
import json, sys
raw = sys.stdin.buffer.read()
want = sys.argv[1]
if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
    print("not one line"); sys.exit()
got = json.loads(raw)
if got != {"partial": want}:
    print("read %r" % (got,)); sys.exit()
compact = json.dumps(got, separators=(",", ":"), ensure_ascii=False).encode()
print("ok" if compact == raw[:-1] else "not compact: %r" % raw)
)",
                                                 {text}, written);
    EXPECT_EQ(checked.out, "ok\n") << checked.err;
  }
}

TEST(Output, NothingIsWrittenAfterTheLastLine) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  std::vector<int> ends;
  Output output(pipe[1], [&](int status) { ends.push_back(status); });
  output.say_partial("go");
  output.say_error("the microphone could not start: Broken");
  output.say_final("go");
  output.say_partial("go forward");
  output.say_error("again");
  ::close(pipe[1]);
  std::string out(4096, '\0');
  out.resize(static_cast<std::size_t>(::read(pipe[0], out.data(), out.size())));
  ::close(pipe[0]);
  EXPECT_EQ(out, "{\"partial\":\"go\"}\n{\"error\":\"the microphone could not start: Broken\"}\n");
  EXPECT_EQ(ends, std::vector<int>{1});
  EXPECT_EQ(output.status(), 1);
}

TEST(Output, AFullPipeDelaysTheLastLineButKeepsItWhole) {
  // A standard output left non-blocking and full: the line waits for room rather than being
  // cut or dropped.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK), 0);
  std::string filled;
  const std::string block(4096, 'x');
  while (::write(pipe[1], block.data(), block.size()) > 0) filled += block;
  std::vector<int> ends;
  Output output(pipe[1], [&](int status) { ends.push_back(status); });
  const std::string text(20000, 'w');
  std::thread writer([&] { output.say_final(text); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
      if (out.size() >= filled.size() + text.size() + 13) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (output.ended() && out.size() < filled.size()) break;
    }
  }
  writer.join();
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_EQ(out, filled + "{\"final\":\"" + text + "\"}\n");
  EXPECT_EQ(ends, std::vector<int>{0});
}

TEST(Output, AReaderThatIsGoneStillLetsTheProcessEnd) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);
  std::vector<int> ends;
  Output output(pipe[1], [&](int status) { ends.push_back(status); });
  output.say_partial("go");
  output.say_final("go");
  ::close(pipe[1]);
  EXPECT_EQ(ends, std::vector<int>{0});
}

}  // namespace
}  // namespace orbrand_listen_test
