// Suggesting a bot over the socket: a daemon served in this process on a temporary home, the
// on-device model a fake orbrand-local, the designer agent a scripted stand-in for the maker's
// agent (fixtures/designer_stand_in.py) started under the real sandbox behind the egress proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_wrapper.hpp"
#include "child.hpp"
#include "fake_local.hpp"
#include "log_lines.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/serve.hpp"
#include "serve_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every log line of this program, whichever logger wrote it: the engine's and the daemon's own
// by name, anything else through the default logger.
struct AllLogs {
  // Takes over the default logger when it is constructed, so it has to exist before the lines it
  // should catch are written.
  AllLogs() {
    auto logger = std::make_shared<spdlog::logger>("default", ring);
    logger->set_level(spdlog::level::debug);
    // Level and text only, without a time, so that tests can compare whole lines.
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  // The lines are joined logger by logger and not by time, so the result is good for searching but
  // says nothing about order between loggers.
  std::vector<std::string> lines() const {
    auto all = ring->last_formatted();
    for (auto& line : engine.lines()) all.push_back(line);
    for (auto& line : daemon.lines()) all.push_back(line);
    return all;
  }
  // Initialised before the constructor's body runs, although it is written below it, so the
  // default logger can be built on it.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000);
  testing_support::LogCapture engine{"orbrand_engine", 20000, "%l %v"};
  orbrandd_test::LogLines daemon;
};
// Made on the first call and shared by all tests of the program, so it also holds lines of earlier
// tests.
AllLogs& logs() {
  static AllLogs all;
  return all;
}
// The value does not matter: initialising it calls logs(), which puts the capture in place before
// the tests run.
const bool logs_from_the_start = (logs(), true);

// Gives an empty string when the file cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Whether every designer child is gone (reaped, not a zombie), waiting a little for the group's
// last members to die.
bool designers_reaped() {
  for (int i = 0; i < 200; ++i) {
    bool left = false;
    for (const auto& [state, line] : orbrandd_test::descendants())
      left = left || state == 'Z' || line.find("designer_stand_in") != std::string::npos;
    if (!left) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Options {
  std::optional<engine_tests::FakeAnswers> local{};  // none: the on-device model is off
  std::chrono::seconds deadline{60};
};

// The daemon in this process, its designer the stand-in.
class Daemon {
 public:
  // The environment fields are set before this body runs. Only the on-device model's variable
  // depends on the options, so it is filled in here, still ahead of the daemon's start.
  explicit Daemon(Options options = {}) {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    fs::create_directories(user_.path() / ".tavik" / "agent");
    if (options.local) {
      local_.emplace(user_.path() / "local", *options.local);
      local_env_.emplace("ORBRAND_LOCAL_MODEL", local_->program().c_str());
    } else {
      local_env_.emplace("ORBRAND_LOCAL_MODEL", "off");
    }
    orbrandd::ServeOptions serve = orbrandd_test::short_waits();
    serve.start.suggestion_deadline = options.deadline;
    // Called with the engine once serve() has made it, which is how the test gets hold of it. The
    // lock guards engine_ against a test calling engine() at the same time.
    serve.operations = [this](std::shared_ptr<orbrandd::Engine> engine) {
      std::lock_guard lock(mutex_);
      // Kept as a weak pointer, so this class does not prolong the engine's life beyond serve().
      engine_ = engine;
      return orbrandd::engine_operations(std::move(engine));
    };
    daemon_ = std::make_unique<orbrandd_test::InProcessDaemon>(std::move(serve));
  }
  // The engine ends with serve(), on its runtime: only serve holds it.
  ~Daemon() { daemon_.reset(); }

  bool listening() const { return daemon_->wait_listening(); }
  fs::path socket() const { return orbrandd_test::run_folder() / "orbrandd.sock"; }
  // Null before the hook has run and again once serve() has let the engine go. Callers wait for
  // listening() first.
  std::shared_ptr<orbrandd::Engine> engine() {
    std::lock_guard lock(mutex_);
    return engine_.lock();
  }
  const fs::path& home() const { return home_.path(); }
  const fs::path& user() const { return user_.path(); }
  fs::path designer_tmp() const { return home_.path() / "bots" / "designer" / "work" / "tmp"; }
  const std::optional<engine_tests::FakeLocal>& local() const { return local_; }
  // The designer's provider is taken from this file, and with it the hosts it may reach, so write
  // it before sending the request it should apply to.
  void set_tavik_settings(const std::string& json) { write_file(user_.path() / ".tavik/agent/settings.json", json); }

 private:
  testing_support::TempHome user_;
  testing_support::TempHome home_;  // the last one made is ORBRAND_HOME
  testing_support::ScopedEnv socket_env_{"ORBRAND_SOCKET", nullptr};
  testing_support::ScopedEnv vault_{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook_{"ORBRAND_WEBHOOK_PORT", "0"};
  // Takes its value from user_, so it must stay below that field.
  testing_support::ScopedEnv user_home_{"HOME", user_.path().c_str()};
  testing_support::ScopedEnv tavik_dir_{"TAVIK_CODING_AGENT_DIR", nullptr};
  testing_support::ScopedEnv agent_{
      "ORBRAND_AGENT_TAVIK",
      (testing_support::source_dir() / "src/orbrandd/tests/fixtures/designer_stand_in.py").c_str()};
  testing_support::ScopedEnv confine_{"ORBRAND_CONFINE",
                                      (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  // Making a Daemon sets this variable too, so script() has to be called after the Daemon is made,
  // as the tests do.
  testing_support::ScopedEnv script_{"MOCK_DESIGNER", nullptr};
  std::optional<engine_tests::FakeLocal> local_;
  std::optional<testing_support::ScopedEnv> local_env_;
  std::mutex mutex_;
  std::weak_ptr<orbrandd::Engine> engine_;
  // Declared last and so destroyed before the folders, the environment and the mutex that the
  // running daemon uses.
  std::unique_ptr<orbrandd_test::InProcessDaemon> daemon_;
};

// One client; asks one request at a time and keeps the events that come meanwhile.
class Asker {
 public:
  explicit Asker(const Daemon& daemon) : client_(daemon.socket()) {}
  // Sends the request; `reply` takes its answer.
  void send(const std::string& method, const Json& params) {
    Json line = {{"id", ++id_}, {"method", method}};
    // A null stands for a request without parameters, and the member is then left out of the line.
    if (!params.is_null()) line["params"] = params;
    // A fatal assertion needs a function that returns nothing, and it ends only this function: the
    // caller goes on to wait for its reply.
    ASSERT_TRUE(client_.send(line.dump() + "\n"));
  }
  // The reply to the last request (its "result" or "error" member), null when none came in time.
  Json reply(std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Short reads let the loop look at the overall limit again even when the daemon is silent.
      auto line = client_.read_line(1s);
      if (!line) continue;
      auto message = Json::parse(*line);
      // On a message that is not const, looking up a missing member yields null, so a line without
      // "kind" is simply not an event.
      if (message["kind"] == "event") {
        events_.push_back(message);
        continue;
      }
      // Only the latest request's id matches; a reply to an earlier one is dropped.
      if (message["id"] == id_) return message;
    }
    return nullptr;
  }
  Json ask(const std::string& method, const Json& params, std::chrono::seconds limit = 120s) {
    send(method, params);
    return reply(limit);
  }
  // Waits, bounded, for an event line.
  std::optional<Json> event(std::chrono::seconds limit = 30s) {
    // Events that came while reply() was waiting are handed out first, oldest first, before the
    // socket is read.
    if (!events_.empty()) {
      auto first = events_.front();
      events_.erase(events_.begin());
      return first;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
      if (auto line = client_.read_line(1s)) {
        auto message = Json::parse(*line);
        if (message["kind"] == "event") return message;
        // A reply met here is set aside and reply() will not find it later. Tests use
        // early_replies() to show that none came too soon.
        replies_.push_back(message);
      }
    return std::nullopt;
  }
  std::vector<Json> early_replies() const { return replies_; }

 private:
  orbrandd_test::Client client_;
  std::uint64_t id_ = 0;
  std::vector<Json> events_;
  std::vector<Json> replies_;
};

std::string error_of(const Json& reply) { return reply.contains("error") ? reply["error"].get<std::string>() : ""; }
// Returns a reference into the reply, so the reply must outlive its use. Call it only on a
// successful reply, since a const lookup needs the members to exist.
const Json& suggestion_of(const Json& reply) { return reply["result"]["data"]; }

// The stand-in's answer script.
void script(const Json& steps) { testing_support::set_env("MOCK_DESIGNER", steps.dump().c_str()); }

// The weekday here is 6 while the requests that get this answer say Friday. The tests expect 4, so
// an answer passed on unchanged would fail them.
constexpr std::string_view weekly_answer =
    R"({"name": "Weekly report", "role": "Writes the report", "instructions": "- be short", "routine": {"name": "Report", "prompt": "write it", "schedule": {"kind": "weekly", "weekday": 6, "time": "08:00"}, "only_when": null}})";

TEST(SuggestBot, ABlankDescriptionStartsNothing) {
  Daemon d({.local = engine_tests::FakeAnswers{}});
  ASSERT_TRUE(d.listening());
  Asker a(d);
  EXPECT_EQ(error_of(a.ask("suggest_bot", {{"description", "  \n \n\t "}})), "describe the role first");
  // The model is switched on in this test, so an empty list of starts means that it was not asked,
  // and the missing folder below that no designer was set up either.
  EXPECT_TRUE(d.local()->starts().empty());
  EXPECT_FALSE(fs::exists(d.home() / "bots" / "designer"));
}

TEST(SuggestBot, TheOnDeviceModelsReadableAnswerStartsNoAgent) {
  engine_tests::FakeAnswers answers;
  // The text before the JSON is part of the test: the bot must be found in an answer that does not
  // start with it.
  answers.generate = Json({{"text", "Here:\n" + std::string(weekly_answer)}}).dump();
  Daemon d({.local = answers});
  ASSERT_TRUE(d.listening());
  Asker a(d);
  const auto reply = a.ask("suggest_bot", {{"description", "  A report every Friday  "}});
  ASSERT_EQ(error_of(reply), "");
  const auto& s = suggestion_of(reply);
  EXPECT_EQ(s["bot"]["name"], "Weekly report");
  EXPECT_EQ(s["bot"]["agent"], nullptr);
  EXPECT_EQ(s["routine"]["schedule"]["weekday"], 4) << "the weekday the user named";
  EXPECT_EQ(s["routine"]["condition"], nullptr);
  // The model got the designer instructions and the trimmed description.
  const auto asked = Json::parse(d.local()->last_input());
  EXPECT_NE(asked.dump().find("You design AI colleagues for Orbrand."), std::string::npos) << asked.dump();
  // The closing quote right after "Friday" and the line breaks right before "A" prove that the
  // outer spaces were trimmed. The breaks are escaped because the search is in dumped JSON.
  EXPECT_NE(asked.dump().find("The user's description:\\n\\nA report every Friday\""), std::string::npos)
      << asked.dump();
  EXPECT_FALSE(fs::exists(d.home() / "bots" / "designer"));
}

TEST(SuggestBot, ProseFromTheOnDeviceModelGoesToTheDesigner) {
  engine_tests::FakeAnswers answers;
  answers.generate = R"({"text":"You want an inbox bot, I think."})";
  Daemon d({.local = answers});
  ASSERT_TRUE(d.listening());
  script({{"messages", {R"({"name": "Inbox"})"}}});
  // The capture is shared by the whole program, so the count taken here marks where this test's
  // own lines begin.
  const auto before = logs().engine.lines().size();
  Asker a(d);
  const auto reply = a.ask("suggest_bot", {{"description", "sort my mail"}});
  ASSERT_EQ(error_of(reply), "");
  EXPECT_EQ(suggestion_of(reply)["bot"]["name"], "Inbox");
  std::vector<std::string> noted;
  const auto lines = logs().engine.lines();
  for (std::size_t i = before; i < lines.size(); ++i)
    if (lines[i].find("the on-device model's suggestion: ") != std::string::npos)
      noted.push_back(lines[i].substr(0, lines[i].find_last_not_of('\n') + 1));
  // One line, at info level: an answer without a bot is noted once and then the designer takes
  // over.
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0], "info the on-device model's suggestion: the agent's answer held no bot to suggest");
  EXPECT_TRUE(designers_reaped());
}

TEST(SuggestBot, TheDesignersOutcomes) {
  struct Row {
    const char* name;
    Json script;
    std::string name_or_error;  // "name: …" for a suggestion, else the error (or its end after "…")
    // Only the silent agent gets a short deadline, so that the row ends after about 3 seconds.
    std::chrono::seconds deadline = 120s;
  };
  // In the first row the messages are joined with nothing between them: "In" and "box" become the
  // name Inbox. The row that exits without text shows the opposite: a complete bot in a message
  // does not count if the agent stops before its turn is over.
  const Row rows[] = {
      {"JSON in two messages", {{"messages", {"{\"name\": \"In", "box\", \"role\": \"mail\"}"}}}, "name: Inbox"},
      {"a failed turn with its text", {{"messages", {"{"}}, {"then", "fail"}, {"error", "the model is overloaded"}},
       "the model is overloaded"},
      {"a failed turn without text", {{"then", "fail"}, {"error", ""}}, "the agent failed"},
      {"an exit with its text", {{"then", "exit_text"}, {"stderr", "no key for the model"}}, "…no key for the model"},
      {"an exit without text", {{"messages", {R"({"name": "Lost"})"}}, {"then", "exit"}}, "the agent stopped"},
      {"an empty answer", {{"messages", Json::array()}}, "the agent's answer held no bot to suggest"},
      {"silence past the deadline", {{"then", "hang"}}, "the suggestion took too long", 3s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The deadline is fixed when the daemon starts, so each row needs its own. Without an
    // on-device model the request goes straight to the designer.
    Daemon d({.deadline = row.deadline});
    ASSERT_TRUE(d.listening());
    script(row.script);
    Asker a(d);
    const auto reply = a.ask("suggest_bot", {{"description", "sort my mail"}});
    // A reply that never came is null and has no "error" member, so error_of() alone would take it
    // for a success.
    ASSERT_FALSE(reply.is_null());
    if (row.name_or_error.starts_with("name: ")) {
      ASSERT_EQ(error_of(reply), "");
      EXPECT_EQ(suggestion_of(reply)["bot"]["name"], row.name_or_error.substr(6));
    } else if (row.name_or_error.starts_with("…")) {
      // The ellipsis takes more than one byte, so its own size is used to cut it off. The rest
      // need only occur somewhere in the error.
      EXPECT_THAT(error_of(reply), testing::HasSubstr(row.name_or_error.substr(std::string("…").size())));
    } else {
      EXPECT_EQ(error_of(reply), row.name_or_error);
    }
    EXPECT_TRUE(designers_reaped());
  }
}

TEST(SuggestBot, TheConnectionKeepsGettingEventsAndOthersAreServed) {
  Daemon d;
  ASSERT_TRUE(d.listening());
  Asker waiting(d);
  EXPECT_EQ(error_of(waiting.ask("subscribe", nullptr)), "");
  script({{"report", true}, {"hold", "go"}, {"messages", {R"({"name": "Held"})"}}});
  waiting.send("suggest_bot", {{"description", "sort my mail"}});
  // At most 1200 rounds of 50 ms, a minute. The folder's appearance shows that the request has got
  // as far as setting up the designer, which is then held until "go" exists.
  for (int i = 0; i < 1200 && !fs::exists(d.designer_tmp()); ++i) std::this_thread::sleep_for(50ms);

  // Another connection is served meanwhile, and an event reaches the waiting one.
  Asker other(d);
  const auto hello = other.ask("hello", {{"version", 1}});
  EXPECT_EQ(hello["result"]["type"], "hello");
  // Emitted straight into the engine, so the event does not depend on what any bot does.
  d.engine()->shared()->emit(orbrand_ipc::Event(orbrand_ipc::Event::Delta{"b1", "while waiting"}));
  const auto event = waiting.event();
  ASSERT_TRUE(event) << testing::PrintToString(logs().lines());
  EXPECT_EQ((*event)["event"], "delta");
  // event() would have set aside a suggestion that arrived ahead of the event, so an empty list
  // shows that the request was still open.
  EXPECT_TRUE(waiting.early_replies().empty()) << "the suggestion was answered before its agent did";

  // Releases the held designer. The suggestion is still the last request on this connection, so
  // reply() matches its id.
  write_file(d.designer_tmp() / "go", "");
  const auto reply = waiting.reply();
  ASSERT_EQ(error_of(reply), "");
  EXPECT_EQ(suggestion_of(reply)["bot"]["name"], "Held");
  EXPECT_TRUE(designers_reaped());
}

// The reports of the held designers: (egress key, secret, what the proxy said to the CONNECT).
std::vector<std::tuple<std::string, std::string, std::string>> reports(const Daemon& d, std::size_t count) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (int i = 0; i < 2400; ++i) {
    // The folder is read anew in each round, so what the last round found is thrown away first.
    out.clear();
    if (fs::exists(d.designer_tmp()))
      for (const auto& entry : fs::directory_iterator(d.designer_tmp())) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("report-") || !name.ends_with(".json")) continue;
        const auto report = Json::parse(read_file(entry.path()));
        std::smatch m;
        // Copied into a named string because the match results point into it.
        const std::string proxy = report["proxy"];
        EXPECT_TRUE(std::regex_match(proxy, m, std::regex("http://([^:]+):([0-9a-f]{64})@127\\.0\\.0\\.1:[0-9]+")))
            << proxy;
        out.emplace_back(m[1], m[2], report.value("refused", ""));
      }
    // When time runs out, fewer reports than asked for are returned, so callers check the size.
    // Their order is that of the folder, not that of the requests.
    if (out.size() >= count) break;
    std::this_thread::sleep_for(50ms);
  }
  return out;
}

TEST(SuggestBot, EachDesignerRunHasItsOwnEgressKeyAndSecret) {
  Daemon d;
  ASSERT_TRUE(d.listening());
  const auto egress_held = d.engine()->egress();
  auto& egress = *egress_held;

  // No provider named: the designer may reach no host at all.
  script({{"report", true}, {"hold", "go"}, {"messages", {R"({"name": "First"})"}}});
  Asker first(d);
  first.send("suggest_bot", {{"description", "sort my mail"}});
  const auto alone = reports(d, 1);
  ASSERT_EQ(alone.size(), 1u);
  const auto [key0, secret0, refused0] = alone[0];
  EXPECT_EQ(key0, "designer-1");
  // The key and the secret are the right ones and the run is still held, so the refusal is due to
  // the empty list of hosts.
  EXPECT_FALSE(egress.allows(key0, secret0, "api.anthropic.com", 443));
  write_file(d.designer_tmp() / "go", "");
  EXPECT_EQ(suggestion_of(first.reply())["bot"]["name"], "First");
  // Both clean-ups are needed before the next round: a leftover "go" would release the new
  // designers at once, and an old report would be counted among theirs.
  fs::remove(d.designer_tmp() / "go");
  for (const auto& entry : fs::directory_iterator(d.designer_tmp())) fs::remove(entry.path());

  // Two at once, both on the provider's hosts, each with its own key and secret.
  d.set_tavik_settings(R"({"defaultProvider": "anthropic"})");
  // The connection to a host outside the provider's list is tried by the designer itself, and its
  // report carries the proxy's answer.
  script({{"report", true}, {"hold", "go"}, {"connect", "off-list.test:443"}, {"messages", {R"({"name": "Both"})"}}});
  Asker one(d);
  Asker two(d);
  one.send("suggest_bot", {{"description", "sort my mail"}});
  two.send("suggest_bot", {{"description", "sort my mail"}});
  const auto held = reports(d, 2);
  ASSERT_EQ(held.size(), 2u) << testing::PrintToString(logs().lines());
  const auto& [key1, secret1, refused1] = held[0];
  const auto& [key2, secret2, refused2] = held[1];
  EXPECT_NE(key1, key2);
  EXPECT_NE(secret1, secret2);
  // The first run used up designer-1. Which of the two requests got which number is open, so
  // either is accepted.
  for (const auto& key : {key1, key2}) EXPECT_THAT(key, testing::AnyOf("designer-2", "designer-3"));
  EXPECT_TRUE(egress.allows(key1, secret1, "api.anthropic.com", 443));
  EXPECT_TRUE(egress.allows(key2, secret2, "api.anthropic.com", 443));
  // A key is good only with its own secret: the other run's secret does not fit, nor does the bare
  // name without a number.
  EXPECT_FALSE(egress.allows(key1, secret2, "api.anthropic.com", 443));
  EXPECT_FALSE(egress.allows(std::string("designer"), secret1, "api.anthropic.com", 443));
  EXPECT_EQ(refused1, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused2, "HTTP/1.1 403 Forbidden");

  write_file(d.designer_tmp() / "go", "");
  EXPECT_EQ(suggestion_of(one.reply())["bot"]["name"], "Both");
  EXPECT_EQ(suggestion_of(two.reply())["bot"]["name"], "Both");
  EXPECT_TRUE(designers_reaped());
  // A run that is over lets nothing through any more.
  EXPECT_FALSE(egress.allows(key1, secret1, "api.anthropic.com", 443));

  std::size_t refusals = 0;
  for (const auto& line : logs().lines()) {
    // Searches all lines caught since the program started, so a secret written by any of the
    // captured loggers fails the test.
    for (const auto& secret : {secret0, secret1, secret2}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (line.find("REFUSED off-list.test:443 for Some(\"designer-") != std::string::npos) ++refusals;
  }
  // One refusal for each of the two designers that tried the host.
  EXPECT_EQ(refusals, 2u);
}

}  // namespace

namespace {

// The real pi as the designer: a wrapper named by the tavik variable starts the fake Messages
// API inside the sandbox (whose only host port is the proxy's) and points pi at it.
TEST(SuggestBot, PiAsTheDesigner) {
  const fs::path pi = REQUIRE_PEER(testing_support::peers::pi);
  const fs::path node = REQUIRE_PEER_NODE();
  // The client below waits 240 seconds, longer than this deadline, so a slow run comes back as the
  // daemon's own error and not as a missing reply.
  Daemon d({.deadline = 180s});
  ASSERT_TRUE(d.listening());
  const fs::path folder = d.user() / "pi-wrapper";
  fs::create_directories(folder);
  // Written by the fake API from within the sandbox and read by the test, so it lies in the
  // designer's own folder.
  const fs::path record = d.designer_tmp() / "api.jsonl";
  nlohmann::ordered_json config = orbrandd_test::pi_behind_fake_api(node, pi, d.designer_tmp() / "api.log");
  config["files"][".pi/agent/settings.json"] = R"({"defaultProvider":"fake","defaultModel":"m"})";
  const testing_support::ScopedEnv agent("ORBRAND_AGENT_TAVIK", orbrandd_test::behind_fake_api(folder, config).c_str());
  const testing_support::ScopedEnv fake_script(
      "MOCK_FAKE_API", Json({"--reply", "Here it is: " + std::string(weekly_answer), "--record", record.string()}).dump().c_str());

  Asker a(d);
  const auto reply = a.ask("suggest_bot", {{"description", "a report every Friday"}}, 240s);
  ASSERT_EQ(error_of(reply), "") << "the fake's log: " << read_file(d.designer_tmp() / "api.log");
  const auto& s = suggestion_of(reply);
  EXPECT_EQ(s["bot"]["name"], "Weekly report");
  // The same correction as with the on-device model: the answer says 6, the user said Friday, and
  // 4 is expected.
  EXPECT_EQ(s["routine"]["schedule"]["weekday"], 4);
  // The model was asked with the designer instructions and the user's words.
  const std::string asked = read_file(record);
  EXPECT_NE(asked.find("You design AI colleagues for Orbrand."), std::string::npos);
  EXPECT_NE(asked.find("a report every Friday"), std::string::npos);
  EXPECT_TRUE(designers_reaped());
}

}  // namespace
