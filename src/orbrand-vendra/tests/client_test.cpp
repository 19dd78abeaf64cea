// The daemon link's client against the fake Vendra daemon API (tests/fakes/vendra.py on the
// scriptable HTTP fake): addresses, headers, answers and errors as the engine side sees them.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_answer.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_vendra/client.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrand_vendra {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

using testing_support::http_fake::control;

// Unwraps a reply or throws with the failure's full text, which GoogleTest reports as a failure of
// the running test. The reply is taken by value so that its content can be moved out.
template <class T>
T must_reply(Reply<T> reply) {
  if (!reply.ok()) throw std::runtime_error("call failed: " + reply.failure().to_string());
  return std::move(reply).value();
}
// Variadic so that a call with commas outside parentheses, as in a braced list, still arrives
// whole.
#define MUST_REPLY(...) must_reply(__VA_ARGS__)

// GoogleTest builds a new fixture for each test, so each one starts its own fake service, and
// requests or scripts do not carry over between tests.
class VendraClient : public testing::Test {
 protected:
  // The word MARKER makes the token easy to find in captured text, which TokenNeverShows relies
  // on.
  static constexpr const char* token = "tok-MARKER-4711";

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. It must precede reset(), which
    // needs the address of a running fake.
    ASSERT_TRUE(fake.ok()) << fake.error();
    reset();
  }

  void reset() const { control(fake.url() + "/__fake__/reset"); }
  // Takes an array with one object per answer. An object may hold a status, a "json" or raw
  // "body", a delay, or a path with a way to cut the connection.
  void script(const ordered_json& answers) const { control(fake.url() + "/__fake__/script", answers.dump()); }
  // The ordered JSON type keeps the members as they were recorded, so dumps and comparisons do not
  // depend on sorting.
  ordered_json requests() const { return ordered_json::parse(control(fake.url() + "/__fake__/requests", {}, false)); }

  Client client(std::chrono::milliseconds limit = Client::default_limit) const {
    // The blanks, trailing slash and line break around address and token are deliberate.
    // HeadersPathsAndBodies expects the bare token in its header, so the trimming is exercised
    // wherever this helper is used.
    return MUST(Client::create(" " + fake.url() + "/ ", std::string("  ") + token + "\n", "0.38.2", limit));
  }

  testing_support::FakeService fake{"vendra", {"--token", token}};
};

TEST_F(VendraClient, ServerAddresses) {
  // Outer blanks and all three trailing slashes go before the API path is added, giving the same
  // base as the plain address below.
  EXPECT_EQ(MUST(Client::create(" https://v.example/// ", "t", "1")).base(), "https://v.example/api/daemon");
  EXPECT_EQ(MUST(Client::create("https://v.example", "t", "1")).base(), "https://v.example/api/daemon");

  struct Row {
    std::string server;
    bool accepted;
    std::string named;  // the trimmed address the refusal names
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/", true, ""},
      {"http://127.0.0.1", true, ""},
      {"http://localhost", true, ""},
      {"http://localhost/vendra/", true, ""},
      {"http://v.example", false, "http://v.example"},
      {"HTTPS://v.example", false, "HTTPS://v.example"},
      {"///", false, ""},
      {" \t ", false, ""},
      {"http://localhost.attacker.example", false, "http://localhost.attacker.example"},
      {"http://127.0.0.1.attacker.example/", false, "http://127.0.0.1.attacker.example"},
      {"http://localhost@attacker.example", false, "http://localhost@attacker.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    auto made = Client::create(row.server, "t", "1");
    EXPECT_EQ(made.ok(), row.accepted);
    if (!made.ok()) {
      EXPECT_EQ(made.error().to_string(), "Vendra must be reached over https (or on this machine): " + row.named);
    }
  }
  // The language is process-wide state. It is set back before the first assertion, because a
  // failing ASSERT leaves the test at once and would leave later tests in Norwegian.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  auto norwegian = Client::create("http://v.example/", "t", "1");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  ASSERT_FALSE(norwegian.ok());
  EXPECT_EQ(norwegian.error().to_string(), "Vendra må nås over https (eller lokalt): http://v.example");
}

// The header lines of a recorded request, names lowered.
std::vector<std::pair<std::string, std::string>> headers_of(const ordered_json& request) {
  // A list of pairs instead of a map keeps the order and any repeated header, both of which the
  // comparison should notice.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request.at("headers")) {
    std::string name = h.at(0).get<std::string>();
    // The cast to unsigned char is needed because tolower has undefined behaviour for negative
    // values other than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, h.at(1).get<std::string>());
  }
  return out;
}

// Makes five calls and then compares what the fake recorded, by position. Adding or moving a call
// shifts the indexes used in the path list, the lease cases and the body checks.
TEST_F(VendraClient, HeadersPathsAndBodies) {
  const Client c = client();
  EXPECT_TRUE(c.register_agents("D1", "Kari's Mac", {{"bot-1", "Writer", std::nullopt}}).ok());
  // The id holds slashes, dots and a question mark. They must arrive percent-encoded, so that the
  // id stays one path segment and cannot change which address is called.
  EXPECT_FALSE(MUST_REPLY(c.start("01J/../x?y", std::nullopt)));
  // An empty lease is not the same as none: this call must send the lease header with an empty
  // value, while the start call above sends no such header.
  EXPECT_TRUE(c.await_person("T1", std::string(), Waiting{"w", "s", {}, std::nullopt}).ok());
  EXPECT_TRUE(c.complete("T1", std::string("L1"), "done", 0.5).ok());
  EXPECT_EQ(MUST_REPLY(c.resume("T1", "D1", true)).lease_token, "lease-2");

  const ordered_json seen = requests();
  // Fatal on purpose, since the code below indexes the list up to 4.
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::string> paths = {"/api/daemon/register", "/api/daemon/tasks/01J%2F%2E%2E%2Fx%3Fy/start",
                                          "/api/daemon/tasks/T1/await", "/api/daemon/tasks/T1/complete",
                                          "/api/daemon/tasks/T1/resume"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(seen[i].at("method"), "POST");
    EXPECT_EQ(seen[i].at("path"), paths[i]);
    auto headers = headers_of(seen[i]);
    // Only the transport's own Host and Content-Length besides the client's headers, in order.
    std::erase_if(headers, [](const auto& h) { return h.first == "host" || h.first == "content-length"; });
    // The whole list is compared, so a missing, extra or reordered header fails the test. The
    // lease header, when there is one, stands between accept and content-type.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"authorization", std::string("Bearer ") + token},
        {"x-vendra-client", "orbrandd/0.38.2"},
        {"x-vendra-client-capabilities", "await,actors,answers"},
        {"accept", "application/json"},
    };
    if (i == 2) expected.emplace_back("x-vendra-lease", "");
    if (i == 3) expected.emplace_back("x-vendra-lease", "L1");
    expected.emplace_back("content-type", "application/json");
    EXPECT_EQ(headers, expected);
  }
  // Pins the exact bytes: keys in the order of the field descriptions, no spaces, and no
  // "description" key for the actor that has none.
  EXPECT_EQ(seen[0].at("body"),
            R"({"daemon_id":"D1","name":"Kari's Mac","version":"0.38.2","providers":["orbrand"],)"
            R"("capabilities":{"sandbox":"confined"},"agents":[{"external_id":"bot-1","name":"Writer"}]})");
  EXPECT_EQ(seen[1].at("body"), "{}");
  // 0.5 dollars times 1,000,000 gives the 500000 expected here.
  EXPECT_EQ(seen[3].at("body"), R"({"result":{"summary":"done","usage":{"cost_micros":500000}}})");
  EXPECT_EQ(seen[4].at("body"), R"({"daemon_id":"D1","answered_via":"runtime"})");
}

// One scripted answer per row and what the operation makes of it.
TEST_F(VendraClient, AnswerTable) {
  const Client c = client();
  using Check = std::function<std::string(const Client&)>;
  // Each check renders the outcome as one line: "ok ...", "refused STATUS: MESSAGE" or "error: CHAIN".
  const auto render = [](const auto& reply, auto&& on_value) -> std::string {
    // on_value turns the success value into text, which lets operations with different result
    // types share one table.
    if (reply.ok()) return "ok " + on_value(reply.value());
    // Asked before the general error, because a refusal carries a status and message of its own
    // that the row wants to see.
    if (const auto* r = reply.failure().refused()) return "refused " + std::to_string(r->status) + ": " + r->message;
    // Gives the outer message only; causes are not part of it. ReachingErrors looks at those
    // separately.
    return "error: " + reply.failure().message();
  };
  const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  const auto nothing = [](const Done&) { return std::string(); };
  const Check start = [&](const Client& k) { return render(k.start("T1", std::string("L")), flag); };
  const Check complete = [&](const Client& k) { return render(k.complete("T1", std::nullopt, "s", std::nullopt), nothing); };
  const Check fail = [&](const Client& k) { return render(k.fail("T1", std::nullopt, "e", false), nothing); };
  const Check cancel = [&](const Client& k) { return render(k.cancel_ack("T1", std::nullopt), nothing); };
  const Check await = [&](const Client& k) {
    return render(k.await_person("T1", std::nullopt, Waiting{"w", "s", {}, std::nullopt}), nothing);
  };
  // Shows both halves of a Beat: "gone 0" for a daemon the service no longer knows, a bare count
  // otherwise.
  const Check beat = [&](const Client& k) {
    return render(k.heartbeat("D1"), [](const Beat& b) {
      return std::string(b.gone ? "gone " : "") + std::to_string(b.answers.size());
    });
  };
  const Check reg = [&](const Client& k) {
    return render(k.register_agents("D1", "n", {}), [](const Registered& r) { return r.workspace.slug; });
  };
  const Check resume = [&](const Client& k) {
    return render(k.resume("T1", "D1", false), [](const Resumed& r) { return r.lease_token; });
  };
  // "none" stands for a claim that succeeded without a task, which must stay distinct from an
  // error.
  const Check claim = [&](const Client& k) {
    return render(k.claim("D1"), [](const std::optional<Task>& t) { return t ? t->id : std::string("none"); });
  };
  struct Row {
    std::string what;
    Check call;
    ordered_json answer;
    std::string expected;
  };
  // Not JSON, so no message can be taken from it and the whole page is expected as the refusal's
  // text.
  const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // Status 204 and an empty 200 differ: the first is a valid answer without content, the second is
  // unreadable. Register and resume need content, so 204 is an error for them, while for claim it
  // means no task. With a repeated key the last value counts, hence "start twice" is false. In
  // "heartbeat answers" the second entry lacks waiting_for and is skipped, which leaves 1.
  const Row rows[] = {
      {"start 204", start, {{"status", 204}}, "ok false"},
      {"start {}", start, {{"status", 200}, {"json", ordered_json::object()}}, "ok false"},
      {"start cancel", start, {{"status", 200}, {"json", {{"cancel_requested", true}}}}, "ok true"},
      {"start twice", start, {{"status", 200}, {"body", R"({"cancel_requested":true,"cancel_requested":false})"}}, "ok false"},
      {"start empty 200", start, {{"status", 200}, {"body", ""}}, "error: reading Vendra's answer"},
      {"start null", start, {{"status", 200}, {"json", nullptr}}, "error: invalid type: null, expected struct Ack"},
      {"complete 204", complete, {{"status", 204}}, "ok "},
      {"complete json", complete, {{"status", 200}, {"json", {1, 2}}}, "ok "},
      {"complete not json", complete, {{"status", 200}, {"body", "done"}}, "error: reading Vendra's answer"},
      {"fail 204", fail, {{"status", 204}}, "ok "},
      {"fail json", fail, {{"status", 201}, {"json", "x"}}, "ok "},
      {"cancel 204", cancel, {{"status", 204}}, "ok "},
      {"cancel json", cancel, {{"status", 200}, {"json", nullptr}}, "ok "},
      {"await 204", await, {{"status", 204}}, "ok "},
      {"await json", await, {{"status", 200}, {"json", {{"ok", true}}}}, "ok "},
      {"await empty", await, {{"status", 200}, {"body", ""}}, "error: reading Vendra's answer"},
      {"404 message", complete, {{"status", 404}, {"json", {{"message", "gone"}}}}, "refused 404: gone"},
      {"502 page", complete, {{"status", 502}, {"body", page}}, "refused 502: " + page},
      {"numeric message", fail, {{"status", 400}, {"body", R"({"message":5})"}}, R"(refused 400: {"message":5})"},
      {"empty refusal", fail, {{"status", 500}, {"body", ""}}, "refused 500: "},
      {"heartbeat 410", beat, {{"status", 410}, {"json", {{"message", "unknown daemon"}}}}, "ok gone 0"},
      {"heartbeat 401", beat, {{"status", 401}, {"json", {{"message", "who?"}}}}, "refused 401: who?"},
      {"heartbeat 204", beat, {{"status", 204}}, "ok 0"},
      {"heartbeat answers", beat,
       {{"status", 200}, {"json", {{"answers", {{{"task", "T"}, {"waiting_for", "w"}}, {{"task", "U"}}}}}}}, "ok 1"},
      {"register 204", reg, {{"status", 204}}, "error: Vendra gave no answer to register"},
      {"register 200", reg, {{"status", 200}, {"json", {{"workspace", {{"slug", "ws"}}}}}}, "ok ws"},
      {"register unreadable", reg, {{"status", 200}, {"json", {{"agents", ordered_json::array()}}}},
       "error: missing field `workspace`"},
      {"resume 204", resume, {{"status", 204}}, "error: Vendra gave no answer to resume"},
      {"claim 204", claim, {{"status", 204}}, "ok none"},
      {"claim data null", claim, {{"status", 200}, {"json", {{"data", nullptr}}}},
       "error: invalid type: null, expected struct Task"},
      {"claim no data", claim, {{"status", 200}, {"json", ordered_json::array()}},
       "error: invalid type: null, expected struct Task"},
      {"claim task", claim,
       {{"status", 200},
        {"json", {{"data", {{"id", "T9"}, {"agent", {{"name", "A"}}}, {"workspace", {{"slug", "s"}}}}}}}},
       "ok T9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The explicit array() matters: nlohmann's JSON turns a braced list made up of pairs that
    // start with a string into an object.
    script(ordered_json::array({row.answer}));
    EXPECT_EQ(row.call(c), row.expected);
  }

  script(ordered_json::array({{{"status", 404}, {"json", {{"message", "gone"}}}}}));
  auto refused = c.complete("T1", std::nullopt, "s", std::nullopt);
  ASSERT_FALSE(refused.ok());
  // Guards the use of the pointer below, which is null for failures that are not refusals.
  ASSERT_TRUE(refused.failure().refused());
  EXPECT_EQ(refused.failure().to_string(), "Vendra answered 404: gone");
  EXPECT_EQ(refused.failure().refused()->debug(), R"(Refused { status: 404, message: "gone" })");
}

TEST_F(VendraClient, ReachingErrors) {
  // No answer within the limit.
  script(ordered_json::array({{{"status", 204}, {"delay", 5}}}));
  // The short limit runs out before the delayed answer comes, so the call ends as a transport
  // error.
  auto late = client(300ms).cancel_ack("T1", std::nullopt);
  ASSERT_FALSE(late.ok());
  // No HTTP answer arrived, so there is no status and the failure must not look like a refusal.
  EXPECT_FALSE(late.failure().refused());
  const base::Error error = late.failure().error();
  EXPECT_EQ(error.message(), "reaching Vendra");
  ASSERT_EQ(error.causes().size(), 1u);
  // Only part of the text is checked, as the cause's full wording includes details that vary, such
  // as the elapsed time.
  EXPECT_THAT(error.causes()[0], testing::HasSubstr("timed out"));

  // A token or lease that would split a header line is never sent.
  const Client c = client();
  // Clears the record of the timed-out call; otherwise the check for an empty request list below
  // would see it.
  reset();
  auto split = c.start("T1", std::string("L\r\nX-Evil: 1"));
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.failure().message(), "reaching Vendra");
  // Shows that the call failed before anything was sent, and not through an answer from the fake.
  EXPECT_TRUE(requests().empty());

  // Nothing listens on the port of a fake that is gone.
  auto other = std::make_unique<testing_support::FakeService>("vendra");
  ASSERT_TRUE(other->ok());
  // Copied before the fake is destroyed, since the object cannot be asked afterwards.
  const std::string url = other->url();
  other.reset();
  auto closed = MUST(Client::create(url, "t", "1")).heartbeat("D1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.failure().message(), "reaching Vendra");
  EXPECT_EQ(closed.failure().error().causes().size(), 1u);
}

// Vendra takes a call and closes the connection without answering, on a connection an earlier
// call left open: the call reached it once and is a failure, never sent a second time.
TEST_F(VendraClient, ACallWhoseAnswerIsLostIsSentOnce) {
  const Client c = client();
  struct Case {
    const char* name;
    const char* path;
    // Reduced to a bool because the three operations return different reply types.
    std::function<bool()> call;  // whether it succeeded
  };
  const Case cases[] = {
      {"claim", "/api/daemon/tasks/claim", [&] { return c.claim("D1").ok(); }},
      {"messages", "/api/daemon/tasks/T1/messages",
       [&] { return c.messages("T1", std::string("L1"), {}).ok(); }},
      {"complete", "/api/daemon/tasks/T1/complete",
       [&] { return c.complete("T1", std::string("L1"), "done", std::nullopt).ok(); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Drops the requests of the previous row, so the count below belongs to this row alone.
    reset();
    (void)c.heartbeat("D1");  // leaves a connection open
    // Scripted after the heartbeat, so that call is answered normally and leaves its connection
    // open. The path ties the cut to the operation under test.
    script(ordered_json::array({{{"path", row.path}, {"cut", "before_answer"}}}));
    EXPECT_FALSE(row.call());
    std::size_t sent = 0;
    // The heartbeat is in the record as well, so only requests to this row's path are counted.
    for (const auto& request : requests()) sent += request["path"] == row.path ? 1 : 0;
    // Zero would mean the call never got out, two that it was repeated. A repeated claim or
    // completion could take effect twice.
    EXPECT_EQ(sent, 1u);
  }
}

// Run at debug level with every logger writing to one place: the token shows nowhere, neither in
// log lines nor in the client's debug form nor in any error.
TEST_F(VendraClient, TokenNeverShows) {
  testing_support::ScopedEnv level("SPDLOG_LEVEL", "debug");
  // Reads SPDLOG_LEVEL at this moment, so the variable has to be set first.
  spdlog::cfg::load_env_levels();
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // A new spdlog logger starts at info level and would drop the debug lines this test wants to
  // inspect.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  std::string seen;
  {
    // The client lives in an inner block, so that whatever it logs while being destroyed is still
    // captured.
    const Client c = client(2s);
    seen += c.debug();
    // Three kinds of failure, one for each call below: a refusal, a body that is not JSON, and an
    // answer that comes after the two-second limit. Each builds its error text in a different way.
    script(ordered_json::array({{{"status", 401}, {"json", {{"message", "no"}}}},
                                {{"status", 200}, {"body", "<html>"}},
                                {{"status", 204}, {"delay", 4}}}));
    seen += c.heartbeat("D1").failure().to_string();
    seen += c.claim("D1").failure().to_string();
    seen += c.start("T1", std::nullopt).failure().to_string();
    // Either outcome will do here, since only the text it produces is searched.
    for (const auto& r : {c.messages("T1", std::string("L"), {{1, "text", std::nullopt, "hi"}})}) {
      seen += r.ok() ? "ok" : r.failure().to_string();
    }
  }
  // The old logger returns before the assertions. The capturing sink refers to the local stream,
  // so it must not stay the default once the test ends.
  spdlog::set_default_logger(previous);
  seen += out.str();
  // This check and the next show that the debug form and the errors really were collected. Without
  // them the search for the marker would also pass on an empty text.
  EXPECT_THAT(seen, testing::HasSubstr("token: Sensitive"));
  EXPECT_THAT(seen, testing::HasSubstr("reaching Vendra"));
  // Looks for the middle part of the token alone, so a shortened or partly masked token is found
  // too.
  EXPECT_THAT(seen, testing::Not(testing::HasSubstr("MARKER")));
  // The token did travel, in its header only.
  const auto seen_requests = requests();
  ASSERT_FALSE(seen_requests.empty());
  EXPECT_THAT(seen_requests.back().dump(), testing::HasSubstr(token));
}

}  // namespace
}  // namespace orbrand_vendra
