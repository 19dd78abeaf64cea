/*
 * Builds protocol lines and JSON scripts for a fake daemon, then runs the real program against it
 * one case at a time. Replies, events and requests go through the protocol's own writers, and
 * their text is then placed in scripts or expected lists. Each case has its own home, environment
 * settings and fake, all gone before the next case starts.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>
#include <memory>

#include "child.hpp"
#include "support/fake_daemon.hpp"
#include "testing/must.hpp"

namespace command_line_test {

using namespace orbrand_ipc;

testing_support::RunOutput run_orbrandd(const std::vector<std::string>& words, const std::string& input,
                                        const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv{orbrandd_test::daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::run(argv, input, extra_env);
}

std::string reply_line(std::uint64_t id, Response result) {
  auto line = write_server_message(ServerMessage{Reply{id, std::move(result), std::nullopt}});
  line.pop_back();
  return line;
}

std::string result_json(Response result) {
  const auto line = reply_line(0, std::move(result));
  // Needs a "result": key in the written line: without one, find gives npos and substr throws
  // std::out_of_range.
  return "{" + line.substr(line.find("\"result\":"));
}

std::string event_line(Event event) {
  auto line = write_server_message(ServerMessage{std::move(event)});
  line.pop_back();
  return line;
}

std::string item_line(const std::string& bot, tavik_core::model::ItemContent content) {
  tavik_core::model::TranscriptItem item;
  item.content = std::move(content);
  return event_line(Event{event::Item{bot, std::move(item)}});
}

std::string request_line(std::uint64_t id, Request request) {
  auto line = MUST(encode(ClientMessage{id, std::move(request)}));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

Bot bot(std::string id, std::string name, BotStatus status, std::optional<std::string> last_line) {
  Bot made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.status = status;
  made.last_line = std::move(last_line);
  return made;
}

std::string script_with_lines(const std::string& method, const std::vector<std::string>& lines) {
  // The same method is named twice: null holds back its automatic reply, and its arrival then
  // triggers the lines.
  return script({{method, "null"}}, method, lines);
}

// For example, replies {{"m", "null"}}, after "m" and one line x give
// {"replies":{"m":null},"after":{"m":[{"line":"x"},{"close":true}]}}. Reply values are inserted as
// they stand and must already be JSON, while method names and lines are quoted here.
std::string script(const std::vector<std::pair<std::string, std::string>>& replies, const std::string& after,
                   const std::vector<std::string>& lines) {
  std::string text = R"({"replies":{)";
  for (std::size_t i = 0; i < replies.size(); ++i)
    text += (i > 0 ? "," : "") + app_testing::quoted(replies[i].first) + ":" + replies[i].second;
  text += "}";
  // With no method to follow, the lines are ignored and the script holds no close step.
  if (!after.empty()) {
    std::string steps;
    for (const auto& line : lines)
      steps += std::string(steps.empty() ? "" : ",") + R"({"line":)" + app_testing::quoted(line) + "}";
    // Then the daemon goes away, so a command still waiting ends rather than hangs.
    steps += std::string(steps.empty() ? "" : ",") + R"({"close":true})";
    text += R"(,"after":{)" + app_testing::quoted(after) + ":[" + steps + "]}";
  }
  return text + "}";
}

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    // Held by pointer, so a growing vector moves no setting; they last until the case ends.
    std::vector<std::unique_ptr<testing_support::ScopedEnv>> env;
    for (const auto& setting : c.env) {
      // Only the first equals sign splits, so A=b=c sets A to b=c.
      const auto equals = setting.find('=');
      env.push_back(std::make_unique<testing_support::ScopedEnv>(setting.substr(0, equals).c_str(),
                                                                 setting.substr(equals + 1).c_str()));
    }
    // Started after the settings are made and before the program, which needs it to connect to.
    app_testing::FakeDaemon fake(home.path(), c.script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    const auto ran = run_orbrandd(c.words, c.input);
    EXPECT_EQ(ran.exit_code, c.status);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_EQ(fake.lines(), c.sent);
    if (c.sent.empty()) {
      for (const auto& entry : fake.records()) EXPECT_NE(entry.kind, "accepted") << "a usage failure connected";
    }
  }
}

}  // namespace command_line_test
