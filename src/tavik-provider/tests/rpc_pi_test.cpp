// The RPC session end to end with the real pi (the pinned peer, run by a Node of 20.6 or later)
// against the fake Anthropic Messages API on 127.0.0.1, in a temporary home whose models.json
// names the fake as the provider "fake". Nothing reaches past the loopback: the environment is
// cleared down to what pi needs, with its start-up network use switched off.

#include <fstream>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "rpc_helpers.hpp"
#include "tavik_provider/tavik.hpp"
#include "testing/fake_service.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace rpc_test;
using tavik_provider::ProviderKind;
using tavik_provider::QuestionAnswer;
using tavik_provider::SessionConfig;

// The limit for each single wait and not for a whole test, so a test with several waits can take
// longer than this.
constexpr auto pi_limit = std::chrono::seconds(60);

// Gives each test its own home and its own session. The order matters: start_fake first, as it
// writes the models.json that pi needs, then start with a config, then opening to use up the first
// answers, and only then prompts.
class PiSession : public ::testing::Test {
 protected:
  // Finds the programs before anything is started; config() builds the command line from the two
  // paths kept here.
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    pi_ = REQUIRE_PEER(testing_support::peers::pi);
    node_ = REQUIRE_PEER_NODE();
  }

  // Starts the fake with `fake_args` and writes the home's models.json for it.
  void start_fake(const std::vector<std::string>& fake_args) {
    // Can be called again in the same test: the new fake replaces the old one, and models.json is
    // rewritten below with the new address.
    fake_ = std::make_unique<testing_support::FakeService>("anthropic_api", fake_args);
    // Stops here so that no models.json is written for a fake that did not start.
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    // An ofstream creates a file but not its directories, so they have to exist first.
    std::filesystem::create_directories(home_.path() / ".pi" / "agent");
    std::filesystem::create_directories(home_.path() / "work");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before pi can read it. Provider "fake" and id "m" make up the "fake/m" used in the tests,
    // and the window of 200000 is the one they expect back.
    std::ofstream(home_.path() / ".pi" / "agent" / "models.json")
        << R"({"providers":{"fake":{"baseUrl":")" << fake_->url()
        << R"(","api":"anthropic-messages","apiKey":"x","models":[{"id":"m","reasoning":true,"contextWindow":200000}]}}})";
  }

  // Returns a new value each time, so a test can add a resume file or extra arguments without
  // affecting its next session.
  SessionConfig config() const {
    SessionConfig config;
    config.program = pi_;
    config.launcher = tavik_provider::CommandLine{node_, {}};
    config.cwd = home_.path() / "work";
    config.model = "fake/m";
    config.clear_env = true;
    // HOME leads pi to the models.json written by start_fake and makes it keep its session files
    // in the temporary home.
    config.env = {{"HOME", home_.path().string()},
                  {"PATH", "/usr/bin:/bin"},
                  {"TZ", "UTC"},
                  {"PI_OFFLINE", "1"},
                  {"PI_TELEMETRY", "0"},
                  {"PI_SKIP_VERSION_CHECK", "1"}};
    return config;
  }

  // Takes the config by value and moves it on, and hands the running session together with its
  // event stream to the caller.
  static tavik_provider::Started start(SessionConfig config) {
    auto started = tavik_provider::start_session(ProviderKind::Pi, std::move(config));
    EXPECT_TRUE(started.ok()) << started.error().to_string();
    return std::move(started).value();
  }

  // The opening answers, up to the model list.
  static std::vector<ProviderEvent> opening(tavik_provider::Started& started) {
    // Takes these events off the stream, so later waits do not meet them again. SessionStarted and
    // Commands arrive before Models and are therefore in the result.
    return events_until(started.events, is<ProviderEvent::Models>, pi_limit);
  }

  // Sends one prompt and collects everything up to the end of its turn, so TurnEnded is the last
  // event returned. An earlier turn must be finished first, or its end would be taken for this
  // one's.
  static std::vector<ProviderEvent> turn(tavik_provider::Started& started, const std::string& text) {
    EXPECT_TRUE(started.session->send({text, {}}).ok());
    return events_until(started.events, is<ProviderEvent::TurnEnded>, pi_limit);
  }

  // Declared before fake_ and so destroyed after it: the fake is gone before the directory it may
  // be recording into.
  testing_support::TempHome home_;
  std::filesystem::path pi_, node_;
  // Empty until start_fake, because the arguments differ from test to test.
  std::unique_ptr<testing_support::FakeService> fake_;
};

TEST_F(PiSession, StartAndTurn) {
  start_fake({"--thinking", "Let me think."});
  auto started = start(config());
  const auto first = opening(started);
  const auto sessions = all_of<ProviderEvent::SessionStarted>(first);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].session_id.starts_with((home_.path() / ".pi/agent/sessions/").string())) << sessions[0].session_id;
  EXPECT_TRUE(sessions[0].session_id.ends_with(".jsonl")) << sessions[0].session_id;
  EXPECT_EQ(sessions[0].model, "fake/m");
  EXPECT_EQ(all_of<ProviderEvent::Commands>(first).size(), 1u);
  // opening stops at the Models event, which makes it the last one.
  EXPECT_EQ(describe(first.back()), R"(Models "":"Default" "fake/m":"m")");

  const auto events = turn(started, "Say hi");
  std::string streamed;
  // The deltas joined together must equal the finished message, with nothing lost or repeated
  // between them.
  for (const auto& delta : all_of<ProviderEvent::TextDelta>(events)) streamed += delta.text;
  EXPECT_EQ(streamed, "Hello from the fake model.");
  EXPECT_EQ(all_of<ProviderEvent::Thinking>(events).size(), 1u);
  const auto messages = all_of<ProviderEvent::Message>(events);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Hello from the fake model.");
  const auto usage = all_of<ProviderEvent::Usage>(events);
  ASSERT_EQ(usage.size(), 1u);
  // The input count depends on the prompt pi builds around the text, so only its presence is
  // checked.
  EXPECT_GT(usage[0].input_tokens, 0u);
  EXPECT_EQ(usage[0].output_tokens, 7u);
  EXPECT_EQ(usage[0].context_window, 200000u);
  const auto& ended = std::get<ProviderEvent::TurnEnded>(events.back().variant());
  EXPECT_TRUE(ended.duration_ms);
  EXPECT_FALSE(ended.is_error);
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.cost_usd, std::nullopt) << "the fake model has no price";
}

TEST_F(PiSession, UsageModelEffortCompaction) {
  start_fake({});
  auto started = start(config());
  opening(started);
  // A finished turn is needed first: it gives the conversation some context to report and
  // something to compact. Its own Usage event is used up here and does not count below.
  turn(started, "Say hi");

  ASSERT_TRUE(started.session->refresh_usage().ok());
  ASSERT_TRUE(started.session->set_model("fake/m").ok());
  auto effort = started.session->set_effort("low");
  ASSERT_TRUE(effort.ok());
  EXPECT_TRUE(*effort);
  ASSERT_TRUE(started.session->compact().ok());
  // Waits for either kind, since compaction reports success as a notice and a refused command
  // comes as a warning. Waiting for the notice alone would run into the time limit on a refusal.
  auto events = events_until(
      started.events,
      [](const ProviderEvent& e) { return is<ProviderEvent::Notice>(e) || is<ProviderEvent::Warning>(e); }, pi_limit);
  // Once the figures are asked for again, every earlier answer has come.
  ASSERT_TRUE(started.session->refresh_usage().ok());
  auto more = events_until(started.events, is<ProviderEvent::Usage>, pi_limit);
  events.insert(events.end(), more.begin(), more.end());

  // Successful set_model and set_effort commands give no event, so the absence of warnings is what
  // shows that they were accepted.
  EXPECT_TRUE(all_of<ProviderEvent::Warning>(events).empty()) << ::testing::PrintToString(describe(events));
  const auto usage = all_of<ProviderEvent::Usage>(events);
  // One for each refresh_usage.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].context_window, 200000u);
  EXPECT_GT(usage[0].context_tokens.value_or(0), 0u);
  // The session figures report a cost of zero, unlike TurnEnded, which leaves the cost out for
  // this unpriced model.
  EXPECT_EQ(usage[0].cost_usd, 0.0);
  const auto notices = all_of<ProviderEvent::Notice>(events);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].text.starts_with("Compacted the conversation (")) << notices[0].text;
  EXPECT_FALSE(notices[0].is_error);
  // One for the start of the compaction and one for its end.
  EXPECT_EQ(all_of<ProviderEvent::Compacting>(events).size(), 2u);
}

TEST_F(PiSession, InterruptWhileTheModelStreams) {
  start_fake({"--hold-on", "HOLD"});
  auto started = start(config());
  opening(started);
  ASSERT_TRUE(started.session->send({"HOLD on", {}}).ok());
  // The first piece of text proves that the answer is under way, so the interrupt falls inside the
  // turn and not before it.
  events_until(started.events, is<ProviderEvent::TextDelta>, pi_limit);
  ASSERT_TRUE(started.session->interrupt().ok());
  const auto events = events_until(started.events, is<ProviderEvent::TurnEnded>, pi_limit);
  const auto& ended = std::get<ProviderEvent::TurnEnded>(events.back().variant());
  EXPECT_TRUE(ended.is_error);
  ASSERT_TRUE(ended.error);
  // The error is pi's own message if it gives one; "Interrupted" is what the parser puts in for an
  // aborted turn without a message.
  EXPECT_TRUE(*ended.error == "This operation was aborted" || *ended.error == "Interrupted") << *ended.error;
  EXPECT_TRUE(ended.duration_ms);
}

// The user texts of the last model request the fake received.
std::vector<std::string> last_request_texts(const std::filesystem::path& record) {
  std::ifstream in(record);
  // Each match overwrites last. The latest request is enough, because it carries the conversation
  // so far.
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(R"("path":"/v1/messages")") != std::string::npos) last = line;
  std::vector<std::string> texts;
  // With no matching request the result is an empty list; parsing an empty string would throw.
  if (last.empty()) return texts;
  const auto request = nlohmann::json::parse(last);
  for (const auto& message : request.at("body").at("messages")) {
    if (message.value("role", "") != "user") continue;
    const auto& content = message.at("content");
    // Content may be a plain string or a list of blocks, and both forms are accepted.
    if (content.is_string()) texts.push_back(content.get<std::string>());
    if (content.is_array())
      for (const auto& block : content)
        if (block.value("type", "") == "text") texts.push_back(block.value("text", ""));
  }
  return texts;
}

// Runs a session, ends it and starts another from its file. Resuming must keep the same file and
// forking must make a new one, but in both cases the model has to see the first prompt again.
TEST_F(PiSession, RestartWithTheSessionFile) {
  struct Case {
    std::string_view name;
    bool fork;
  };
  for (const Case c : {Case{"resume", false}, Case{"fork", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one home, so each gets its own record and cannot read the other's requests.
    const auto record = home_.path() / (std::string(c.name) + ".requests.jsonl");
    start_fake({"--record", record.string()});

    std::string session_file;
    {
      auto first = start(config());
      const auto started = all_of<ProviderEvent::SessionStarted>(opening(first));
      ASSERT_EQ(started.size(), 1u);
      session_file = started[0].session_id;
      turn(first, "Remember the word apricot");
      first.session->shutdown();
      // Waits for the process to be gone, so that two of them never work on the session file at
      // once.
      events_until(first.events, is<ProviderEvent::Exited>, pi_limit);
    }

    auto again = config();
    again.resume = session_file;
    again.fork = c.fork;
    auto second = start(std::move(again));
    const auto started = all_of<ProviderEvent::SessionStarted>(opening(second));
    ASSERT_EQ(started.size(), 1u);
    // For resume the comparison must be true, for fork false, which is exactly !c.fork.
    EXPECT_EQ(started[0].session_id == session_file, !c.fork) << started[0].session_id;
    turn(second, "Which word was it?");
    // The first prompt was sent only in the earlier session, so finding it here shows that the
    // history was restored.
    EXPECT_EQ(last_request_texts(record),
              (std::vector<std::string>{"Remember the word apricot", "Which word was it?"}));
  }
}

TEST_F(PiSession, ExtensionQuestionsAndTheirAnswers) {
  start_fake({});
  auto cfg = config();
  cfg.extra_args = {"-e", pi_fixture("ui_extension.ts").string()};
  auto started = start(std::move(cfg));
  const auto commands = all_of<ProviderEvent::Commands>(opening(started));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(describe(ProviderEvent{commands[0]}), R"(Commands orbrand-ask:"Asks one question of every kind")");

  ASSERT_TRUE(started.session->send({"/orbrand-ask", {}}).ok());
  struct Step {
    std::string question;  // the described event, with the request id left out
    QuestionAnswer answer;
  };
  // In the order the extension asks. The answers differ from the first option and from the
  // prefilled texts, so a default passed back by mistake would show in the final notice.
  const Step steps[] = {
      {R"(Question choice "Pick a colour" ["Pick a colour" header="" options="Blue":"","Red":"" prefill=""])",
       QuestionAnswer::Answers{{"Red"}}},
      {R"(Question confirm "Are you sure?" ["Are you sure?" header="This cannot be undone." options= prefill=""])",
       QuestionAnswer::Confirmed{false}},
      {R"(Question text "Your name" ["Your name" header="" options= prefill="Ada"])", QuestionAnswer::Answers{{"Grace"}}},
      {R"(Question text "Your notes" ["Your notes" header="" options= prefill="first line\nsecond line" multiline])",
       QuestionAnswer::Answers{{"edited\ntext"}}},
  };
  for (const auto& step : steps) {
    // The questions come one at a time, so each must be answered before the next wait.
    const auto events = events_until(started.events, is<ProviderEvent::Question>, pi_limit);
    ASSERT_FALSE(events.empty());
    const auto& request = std::get<ProviderEvent::Question>(events.back().variant()).request;
    std::string described = describe(events.back());
    // The id is new on every run. Removing it with the space before it turns 'choice q1 "Pick"'
    // into 'choice "Pick"'.
    described.erase(described.find(request.request_id) - 1, request.request_id.size() + 1);
    EXPECT_EQ(described, step.question);
    ASSERT_TRUE(started.session->answer_question(request.request_id, step.answer).ok());
  }
  // The extension reports what it received, which proves that every answer reached its own
  // question.
  const auto events = events_until(started.events, is<ProviderEvent::Notice>, pi_limit);
  EXPECT_EQ(describe(events.back()),
            R"(Notice "{\"colour\":\"Red\",\"sure\":false,\"name\":\"Grace\",\"notes\":\"edited\\ntext\"}")");
}

}  // namespace
