/*
 * Runs table rows of command lines against a fake daemon and compares exit status, both output
 * streams and the request lines received. The reply helpers build lines with the protocol's own
 * writer, so expected text follows its format.
 */
#include "command_cases.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "child.hpp"
#include "support/fake_daemon.hpp"

namespace orbrandd_test {

testing_support::RunOutput run_orbrandd(const std::vector<std::string>& words, const std::string& input,
                                        const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv{daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::run(argv, input, extra_env);
}

std::string reply_line(std::uint64_t id, orbrand_ipc::Response result) {
  using namespace orbrand_ipc;
  auto line = write_server_message(ServerMessage{Reply{id, std::move(result), std::nullopt}});
  line.pop_back();
  return line;
}

std::string result_json(orbrand_ipc::Response result) {
  const auto line = reply_line(0, std::move(result));
  // The tail from "result": still carries the message's closing brace, so only an opening one is
  // added; the id 0 is cut away with the front.
  return "{" + line.substr(line.find("\"result\":"));
}

void run_command_cases(const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    std::optional<testing_support::ScopedEnv> tz;
    if (!c.tz.empty()) tz.emplace("TZ", c.tz.c_str());
    app_testing::FakeDaemon fake(home.path(), c.script);
    // A failed assertion returns from this function, so the rows after it do not run.
    ASSERT_TRUE(fake.ok()) << fake.error();
    const auto ran = run_orbrandd(c.words, c.input);
    EXPECT_EQ(ran.exit_code, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(fake.lines(), c.sent);
    // An empty list of lines would also fit a connection that sent nothing, so the records are
    // searched for an accepted one.
    if (c.sent.empty()) {
      for (const auto& entry : fake.records()) EXPECT_NE(entry.kind, "accepted") << "a usage failure connected";
    }
  }
}

}  // namespace orbrandd_test
