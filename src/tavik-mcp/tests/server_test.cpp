// The server over raw sockets: routing, the JSON-RPC answers, the request reader's leniency and
// its bounds, and the server's life.

#include "tavik_mcp/server.hpp"

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "testing/support.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "crowd_host.hpp"
#include "fake_host.hpp"
#include "socket_client.hpp"
#include "tavik_mcp/request.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_mcp_test::CrowdHost;
using tavik_mcp_test::FakeHost;
using tavik_mcp_test::post;
using tavik_mcp_test::RawClient;

// Captures the library's debug log.
const testing_support::LogCapture& log_sink() {
  static const testing_support::LogCapture capture("tavik_mcp", 256, "%v");
  return capture;
}

bool logged(std::string_view text) { return log_sink().logged(text); }

struct Parsed {
  std::string status;
  std::vector<std::string> headers;
  std::string body;
};

// Splits an answer and checks the one shape every answer has: exactly Content-Type,
// Content-Length and "Connection: close", in that order, with values that fit the body.
Parsed parse_response(const std::string& wire) {
  Parsed p;
  const auto end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << wire;
  if (end == std::string::npos) return p;
  p.body = wire.substr(end + 4);
  std::string head = wire.substr(0, end);
  std::size_t pos = 0;
  std::vector<std::string> lines;
  while (pos <= head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    lines.push_back(head.substr(pos, next - pos));
    pos = next + 2;
  }
  EXPECT_EQ(lines.at(0).rfind("HTTP/1.1 ", 0), 0u);
  p.status = lines.at(0).substr(9);
  p.headers.assign(lines.begin() + 1, lines.end());
  const std::vector<std::string> want = {
      std::string("Content-Type: ") + (p.body.empty() ? "text/plain" : "application/json"),
      "Content-Length: " + std::to_string(p.body.size()), "Connection: close"};
  EXPECT_EQ(p.headers, want);
  return p;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_sink();
    host = std::make_shared<FakeHost>();
    auto started = tavik_mcp::Server::start(0, host);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    server.emplace(std::move(started).value());
  }

  Parsed ask(std::string_view request) {
    auto answer = tavik_mcp_test::exchange(server->port(), request);
    EXPECT_TRUE(answer.has_value()) << "no answer in time";
    EXPECT_FALSE(answer->empty()) << "closed unanswered";
    return parse_response(answer.value_or(""));
  }

  // The connection closes without a byte of answer.
  void expect_unanswered(std::string_view request, bool close_writing = true) {
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(request);
    if (close_writing) client.close_writing();
    auto answer = client.read_all();
    ASSERT_TRUE(answer.has_value()) << "the server kept the connection open";
    EXPECT_EQ(*answer, "");
  }

  std::shared_ptr<FakeHost> host;
  std::optional<tavik_mcp::Server> server;
};

const std::string tools_list_body =
    R"({"jsonrpc":"2.0","id":"a","result":{"tools":[)"
    R"({"name":"echo","description":"Says it back","inputSchema":{"type":"object","properties":{"text":{"type":"string"}}}},)"
    R"({"name":"picture","description":"A picture","inputSchema":{"type":"object"}},)"
    R"({"name":"broken","description":"Always fails","inputSchema":{"type":"object"}}]}})";

const std::string initialize_result_tail =
    R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"orbrand","version":"1.2.3"},"instructions":"Use the tools."}})";

TEST_F(ServerTest, RoutesAndAnswers) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping_answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    std::string_view name;
    std::string request;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"trailing slash", post(ping, "Bearer secret", "/mcp/"), "404 Not Found", ""},
      {"path in capitals", post(ping, "Bearer secret", "/MCP"), "404 Not Found", ""},
      {"query is not part of the path", post(ping, "Bearer secret", "/mcp?x=1&y"), "200 OK", ping_answer},
      {"bare question mark", post(ping, "Bearer secret", "/mcp?"), "200 OK", ping_answer},
      {"GET", post(ping, "Bearer secret", "/mcp", "GET"), "405 Method Not Allowed", ""},
      {"post in lower case", post(ping, "Bearer secret", "/mcp", "post"), "405 Method Not Allowed", ""},
      {"404 before 405", post(ping, "Bearer secret", "/x", "GET"), "404 Not Found", ""},
      {"405 before 401", post(ping, "", "/mcp", "DELETE"), "405 Method Not Allowed", ""},
      {"no Authorization", post(ping, ""), "401 Unauthorized", ""},
      {"scheme in lower case", post(ping, "bearer secret"), "401 Unauthorized", ""},
      {"Bearer without space", post(ping, "Bearer"), "401 Unauthorized", ""},
      {"Bearer glued to the token", post(ping, "Bearersecret"), "401 Unauthorized", ""},
      {"wrong token", post(ping, "Bearer nope"), "401 Unauthorized", ""},
      {"401 before the body is looked at", post("not json", "Bearer nope"), "401 Unauthorized", ""},
      {"header name in any case",
       "POST /mcp HTTP/1.1\r\naUtHoRiZaTiOn: Bearer secret\r\ncontent-LENGTH: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "200 OK", ping_answer},
      {"first Authorization wins",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer nope\r\nAuthorization: Bearer secret\r\nContent-Length: " +
           std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "401 Unauthorized", ""},
      {"no version word, header without colon, plus sign in Content-Length",
       "POST /mcp\r\nthis line has no colon\r\n  Authorization :  Bearer secret  \r\nContent-Length: +" +
           std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "200 OK", ping_answer},
      {"LF-only line ends", "POST /mcp HTTP/1.1\nAuthorization: Bearer secret\nContent-Length: " + std::to_string(ping.size()) + "\n\n" + ping,
       "200 OK", ping_answer},
      {"unreadable Content-Length is no body",
       "POST /mcp HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 12x\r\n\r\n", "400 Bad Request", "-32700"},
      {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "202 Accepted", ""},
      {"id null", post(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), "202 Accepted", ""},
      {"a bare number", post("5"), "202 Accepted", ""},
      {"a bare string", post(R"("ping")"), "202 Accepted", ""},
      {"empty batch", post("[]"), "202 Accepted", ""},
      {"batch of notifications", post(R"([{"method":"a"},7])"), "202 Accepted", ""},
      {"batch: ping, notification, tools/list",
       post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":"a","method":"tools/list","params":{"cursor":"z"}}])"),
       "200 OK", "[" + ping_answer + "," + tools_list_body + "]"},
      {"empty body", post(""), "400 Bad Request", "-32700"},
      {"not JSON", post("{"), "400 Bad Request", "-32700"},
      {"a second message after a NUL", post(std::string(ping) + '\0' + ping), "400 Bad Request", "-32700"},
      {"a number beyond 64 bits", post(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"n":123456789012345678901234567890}})"),
       "400 Bad Request", "-32700"},
      {"initialize echoes a string version",
       post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"), "200 OK",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1999-01-01",)" + initialize_result_tail},
      {"initialize echoes an empty version", post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":""}})"),
       "200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"",)" + initialize_result_tail},
      {"initialize with a number", post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":3}})"),
       "200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + initialize_result_tail},
      {"initialize without params", post(R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"initialize"})"), "200 OK",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{"protocolVersion":"2025-06-18",)" + initialize_result_tail},
      {"unknown method", post(R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})"), "200 OK",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {"method case matters", post(R"({"jsonrpc":"2.0","id":2,"method":"Ping"})"), "200 OK",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {"method not a string", post(R"({"jsonrpc":"2.0","id":2,"method":5})"), "200 OK",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: "}})"},
      {"unlisted tool", post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Echo"}})"), "200 OK",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: Echo"}})"},
      {"tool name not a string", post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":1}})"), "200 OK",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool: "}})"},
      {"text tool", post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":2}}})"),
       "200 OK", R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"echo: {\"b\":1,\"a\":2}"}],"isError":false}})"},
      {"image tool", post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"picture"}})"), "200 OK",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"image","data":"aGVsbG8=","mimeType":"image/png"},{"type":"text","text":"a tiny picture"}],"isError":false}})"},
      {"failing tool", post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"broken","arguments":{}}})"), "200 OK",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"writing the note: disk full"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed got = ask(c.request);
    EXPECT_EQ(got.status, c.status);
    if (c.body == "-32700") {
      EXPECT_EQ(got.body.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")", 0), 0u) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body);
    }
  }
}

// `count` copies of `member` as a JSON array.
std::string batch_of(std::size_t count, std::string_view member) {
  std::string batch = "[";
  for (std::size_t i = 0; i < count; ++i) (batch += i ? "," : "") += member;
  return batch + "]";
}

// The requests among a batch's members: objects with an id that is not null.
std::size_t requests_in(const nlohmann::ordered_json& batch) {
  std::size_t count = 0;
  for (const auto& member : batch) count += member.is_object() && member.contains("id") && !member["id"].is_null();
  return count;
}

// A batch holds at most 64 messages; a larger one is refused whole, before any of it is handled,
// and only a batch's own elements are messages: one nested in it is not handled at all. The
// members counted are those a plain read of the body finds, a byte order mark before it or not.
TEST_F(ServerTest, BatchesAreBounded) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
  const std::string call_answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"echo: {}"}],"isError":false}})";
  const std::string unknown = R"({"jsonrpc":"2.0","id":2,"method":"x"})";
  const std::string unknown_answer = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: x"}})";
  auto refusal = [](std::size_t holds) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a batch holds at most 64 messages; this one holds )" +
           std::to_string(holds) + R"("}})";
  };
  const std::string mark = "\xEF\xBB\xBF";  // a UTF-8 byte order mark
  struct Case {
    std::string_view name;
    std::string body;
    std::string status;
    std::string answer;
    std::size_t calls;  // tools the host ran
  };
  const Case cases[] = {
      {"64 calls", batch_of(64, call), "200 OK", batch_of(64, call_answer), 64},
      {"65 calls", batch_of(65, call), "400 Bad Request", refusal(65), 0},
      {"20,000 calls", batch_of(20'000, call), "400 Bad Request", refusal(20'000), 0},
      {"65 notifications", batch_of(65, R"({"method":"ping"})"), "400 Bad Request", refusal(65), 0},
      {"64 members that are no messages", batch_of(16, R"(1,"x",null,[])"), "202 Accepted", "", 0},
      {"64 requests for no method", batch_of(64, unknown), "200 OK", batch_of(64, unknown_answer), 0},
      {"a batch nested in a batch", "[" + batch_of(2, call) + "," + call + "]", "200 OK", "[" + call_answer + "]", 1},
      {"16,000 calls nested in a batch", "[" + batch_of(16'000, call) + "]", "202 Accepted", "", 0},
      {"20,000 calls nested in a batch: past the values one body may hold", "[" + batch_of(20'000, call) + "]",
       "400 Bad Request",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a request holds at most 100000 JSON values; this one holds 120002"}})",
       0},
      {"65 members and then not JSON", batch_of(65, "1").substr(0, 130), "400 Bad Request", "-32700", 0},
      {"65 members with one given twice", batch_of(65, R"({"id":1,"id":2})"), "400 Bad Request", refusal(65), 0},
      {"65 members after a byte order mark", mark + batch_of(65, "0"), "400 Bad Request", refusal(65), 0},
      {"65 calls after a byte order mark", mark + batch_of(65, call), "400 Bad Request", refusal(65), 0},
      {"64 calls after a byte order mark", mark + batch_of(64, call), "200 OK", batch_of(64, call_answer), 64},
      {"20,000 calls after a byte order mark", mark + batch_of(20'000, call), "400 Bad Request", refusal(20'000), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host->calls().size();
    const Parsed got = ask(post(c.body));
    EXPECT_EQ(got.status, c.status);
    if (c.answer == "-32700") {
      EXPECT_EQ(got.body.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")", 0), 0u) << got.body;
    } else {
      EXPECT_EQ(got.body, c.answer);
    }
    EXPECT_EQ(host->calls().size(), before + c.calls);

    // The members a plain read of the body finds: those the refusal of a batch counts, and
    // otherwise at most 64, each request among them answered.
    const auto plain = base::json::Value::parse(c.body);
    if (got.status == "200 OK" || got.status == "202 Accepted") {
      ASSERT_TRUE(plain.ok() && plain->is_array());
      const auto members = base::json::raw(*plain).size();
      EXPECT_LE(members, tavik_mcp::max_batch);
      const auto answers = got.body.empty() ? 0 : nlohmann::ordered_json::parse(got.body).size();
      EXPECT_EQ(answers, requests_in(base::json::raw(*plain))) << members << " members";
    } else if (got.body.find("a batch holds at most") != std::string::npos && plain.ok()) {
      EXPECT_EQ(got.body, refusal(base::json::raw(*plain).size()));
    }
  }
}

// A body is counted before any tree is made of it: past 100,000 JSON values or 128 levels of
// nesting it is refused whole, like an oversized batch, and nothing of it is handled. Long text
// is one value, so a document as large as a body may be still reaches the host as a string.
TEST_F(ServerTest, WhatOneBodyHoldsIsBounded) {
  // The call's own members are seven values: the message, "jsonrpc", "id", "method", "params",
  // "name" and "arguments" itself; its nesting starts two deep.
  auto call_with = [](std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":)" + std::string(arguments) + "}}";
  };
  auto refusal = [](std::string_view message) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")" + std::string(message) + R"("}})";
  };
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects = "[{}";
  const std::size_t room = 8'388'608 - call_with("").size() - 1;
  while (objects.size() + 3 < room) objects += ",{}";
  objects += "]";
  const std::size_t object_values = 7 + (objects.size() - 1) / 3;
  ASSERT_LE(call_with(objects).size(), 8'388'608u);
  ASSERT_GE(call_with(objects).size(), 8'388'604u);
  const std::string document = "\"" + std::string(8'388'608 - call_with("").size() - 2, 'd') + "\"";

  struct Case {
    std::string_view name;
    std::string body;
    std::string status;
    std::string answer;  // empty: not compared
    std::size_t calls;
  };
  const Case cases[] = {
      {"100,000 values", call_with(batch_of(99'993, "0")), "200 OK", "", 1},
      {"100,001 values", call_with(batch_of(99'994, "0")), "400 Bad Request",
       refusal("a request holds at most 100000 JSON values; this one holds 100001"), 0},
      {"8 MiB of empty objects", call_with(objects), "400 Bad Request",
       refusal("a request holds at most 100000 JSON values; this one holds " + std::to_string(object_values)), 0},
      {"a batch of 64 calls within the values", batch_of(64, call_with(batch_of(1'500, "0"))), "200 OK", "", 64},
      {"a batch of 64 calls past the values together", batch_of(64, call_with(batch_of(1'600, "0"))), "400 Bad Request",
       refusal("a request holds at most 100000 JSON values; this one holds " + std::to_string(1 + 64 * (7 + 1'600))), 0},
      {"nested 128 deep", call_with(nested(126)), "200 OK", "", 1},
      {"nested 129 deep", call_with(nested(127)), "400 Bad Request",
       refusal("a request nests JSON at most 128 deep; this one nests 129 deep"), 0},
      {"nested 50,000 deep", call_with(nested(49'998)), "400 Bad Request",
       refusal("a request nests JSON at most 128 deep; this one nests 50000 deep"), 0},
      {"a document as large as a body", call_with(document), "200 OK", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host->calls().size();
    const Parsed got = ask(post(c.body));
    EXPECT_EQ(got.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer);
    }
    const auto calls = host->calls();
    ASSERT_EQ(calls.size(), before + c.calls);
    // What the host got is the arguments whole.
    if (c.calls == 1) {
      EXPECT_EQ(calls.back().arguments.size() + call_with("").size(), c.body.size());
    }
  }
}

// The budget's bounds at their edges: an identity's part counts the lengths its heads announce
// and its trees, up to its floor whatever the others hold and beyond it from the room all parts
// share; the whole counts bytes as they come and keeps its last eighth for small requests; and an
// identity has so many requests in flight at most. Every share comes back.
TEST(Budget, BoundsAtTheirEdges) {
  constexpr std::size_t MiB = 1 << 20;
  tavik_mcp::Budget budget({.bytes = 8 * MiB,
                            .floor_per_identity = 2 * MiB,
                            .shared_by_identities = MiB,
                            .bytes_per_identity = 3 * MiB,
                            .requests_per_identity = 2});
  auto refusal = [](const auto& taken) { return taken.ok() ? std::string() : taken.error().to_string(); };
  const std::string part = "the requests in flight for one identity may hold 3145728 bytes together; ";
  const std::string shared = "the requests in flight for one identity may hold 2097152 bytes together, and more only "
                             "while all identities hold less than 1048576 beyond theirs (1048576 now); ";
  const std::string large = "the requests in flight of more than 65536 bytes may hold 7340032 bytes together (the rest is kept for smaller ones); ";
  {
    auto a = budget.enter("a", 3 * MiB);
    ASSERT_EQ(refusal(a), "");
    EXPECT_EQ(refusal(budget.enter("a", 1)), part + "3145728 are held and this one needs 1 more");
    EXPECT_EQ(refusal(budget.take("a", 10, 1)), part + "3145728 are held and this one needs 1 more");
    EXPECT_EQ(budget.held(), 0u) << "a head's length is no memory yet";
    // The shared room is a's now: another identity still has its floor, and no more.
    EXPECT_EQ(refusal(budget.enter("f", 2 * MiB + 1)), shared + "0 are held and this one needs 2097153 more");
    EXPECT_EQ(refusal(budget.enter("f", 2 * MiB)), "");

    auto b1 = budget.enter("b", 0);
    auto b2 = budget.enter("b", 0);
    ASSERT_TRUE(b1.ok() && b2.ok());
    EXPECT_EQ(refusal(budget.enter("b", 0)), "at most 2 requests for one identity may be in flight at once");

    ASSERT_EQ(refusal(a->grow(3 * MiB)), "");
    auto c1 = budget.take("c1", MiB, 2 * MiB);
    auto c2 = budget.take("c2", MiB, MiB);
    ASSERT_EQ(refusal(c1), "");
    ASSERT_EQ(refusal(c2), "");
    EXPECT_EQ(budget.held(), 6 * MiB);
    EXPECT_EQ(refusal(budget.take("d", MiB, MiB + 1)), large + "6291456 are held and this one needs 1048577 more");
    // Small requests may use the last eighth.
    auto d1 = budget.take("d", tavik_mcp::Budget::small, MiB + 1);
    auto d2 = budget.take("d", tavik_mcp::Budget::small, MiB - 1);
    ASSERT_EQ(refusal(d1), "");
    ASSERT_EQ(refusal(d2), "");
    EXPECT_EQ(budget.held(), 8 * MiB);
    EXPECT_EQ(refusal(budget.take("e", 0, 1)),
              "the requests in flight may hold 8388608 bytes together; 8388608 are held and this one needs 1 more");
    EXPECT_EQ(budget.held(), 8 * MiB) << "a refused share holds nothing";
  }
  EXPECT_EQ(budget.held(), 0u);
  auto again = budget.enter("a", 3 * MiB);
  EXPECT_TRUE(again.ok() && budget.enter("b", 0).ok() && budget.enter("b", 0).ok()) << "every place and part came back";
}

// One agent that stalls its requests holds up only its own: a head that announces a body holds
// none of the whole budget until the bytes come, the agent's further heads are refused once the
// lengths it announced fill its part or its requests reach their number, and another bot's
// calls, small and large, are answered meanwhile. Its part comes back as its requests end.
TEST_F(ServerTest, OneAgentsStalledRequestsHoldUpOnlyItsOwn) {
  tavik_mcp::Limits limits;
  limits.max_held = 8 << 20;
  limits.max_held_per_identity = 8 << 20;
  limits.max_requests_per_identity = 4;
  auto started = tavik_mcp::Server::start(0, host, limits);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const auto port = started->port();
  auto ask_port = [&](const std::string& request) { return parse_response(tavik_mcp_test::exchange(port, request).value_or("")); };
  auto stalled = [&](std::size_t length) {
    auto client = std::make_unique<RawClient>(port);
    client->send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer other\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(length) + "\r\n\r\n");
    return client;
  };
  auto busy = [](std::string_view why) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")" + std::string(why) + R"(; try again later"}})";
  };

  std::vector<std::unique_ptr<RawClient>> held;
  held.push_back(stalled((8 << 20) - 100));
  ASSERT_EQ(held.back()->read_some(60s), "HTTP/1.1 100 Continue\r\n\r\n");
  {
    SCOPED_TRACE("a length past what is left of the agent's part, refused before its body is sent");
    const Parsed got = parse_response(stalled(101)->read_all(60s).value_or(""));
    EXPECT_EQ(got.status, "503 Service Unavailable");
    EXPECT_EQ(got.body, busy("the requests in flight for one identity may hold 8388608 bytes together; 8388508 are held "
                             "and this one needs 101 more"));
    EXPECT_TRUE(logged("refused with 503 Service Unavailable: the requests in flight for one identity"));
  }
  for (int i = 0; i < 3; ++i) {
    held.push_back(stalled(10));
    ASSERT_EQ(held.back()->read_some(60s), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    SCOPED_TRACE("one request more than the agent may have in flight");
    const Parsed got = ask_port(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "Bearer other"));
    EXPECT_EQ(got.status, "503 Service Unavailable");
    EXPECT_EQ(got.body, busy("at most 4 requests for one identity may be in flight at once"));
  }

  auto call_with_text = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":")";
    return head + std::string(size - head.size() - 3, 't') + R"("}})";
  };
  for (const std::size_t size : {std::size_t{30'000}, std::size_t{1} << 20}) {
    SCOPED_TRACE("another bot's call of " + std::to_string(size) + " bytes");
    const Parsed got = ask_port(post(call_with_text(size)));
    EXPECT_EQ(got.status, "200 OK");
    EXPECT_NE(got.body.find(R"("isError":false)"), std::string::npos) << got.body.substr(0, 200);
  }
  EXPECT_EQ(host->calls().size(), 2u);

  // The stalled requests go; the agent's part comes back once the server has seen them end.
  held.clear();
  std::string answer;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(stalled((8 << 20) - 100));
    answer = held.back()->read_some(60s);
    if (answer.rfind("HTTP/1.1 503 ", 0) != 0) break;
    held.clear();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, "HTTP/1.1 100 Continue\r\n\r\n");
}

// What bodies hold counts in the whole budget as their bytes arrive: a large body that would pass
// it is read to its end and refused, the client reading its 503 rather than a reset, while small
// requests still have the last eighth; once the bytes go, the large call is answered.
TEST_F(ServerTest, BytesThatArrivedCountInTheWholeBudget) {
  tavik_mcp::Limits limits;
  limits.max_held = 8 << 20;
  limits.max_held_per_identity = 8 << 20;
  auto started = tavik_mcp::Server::start(0, host, limits);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const auto port = started->port();
  auto ask_port = [&](const std::string& request) { return parse_response(tavik_mcp_test::exchange(port, request).value_or("")); };
  auto call_with_text = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":")";
    return head + std::string(size - head.size() - 3, 't') + R"("}})";
  };

  // Six MiB of a seven MiB body, the rest never sent.
  auto filler = std::make_unique<RawClient>(port);
  filler->send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer other\r\nContent-Length: 7340032\r\n\r\n");
  filler->send(std::string(6 << 20, 'x'));
  ASSERT_TRUE(tavik_mcp_test::wait_until_all_read(port));

  const std::string large = post(call_with_text(3 << 19));
  {
    SCOPED_TRACE("a large call past the whole budget");
    const Parsed got = ask_port(large);
    EXPECT_EQ(got.status, "503 Service Unavailable");
    EXPECT_EQ(got.body.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"the requests in flight of more than 65536 )"
                             R"(bytes may hold 7340032 bytes together (the rest is kept for smaller ones); )", 0), 0u) << got.body;
    EXPECT_EQ(host->calls().size(), 0u);
  }
  {
    SCOPED_TRACE("a small call in the last eighth");
    EXPECT_EQ(ask_port(post(call_with_text(30'000))).status, "200 OK");
    EXPECT_EQ(host->calls().size(), 1u);
  }

  filler.reset();
  Parsed got = ask_port(large);
  for (int i = 0; i < 1000 && got.status == "503 Service Unavailable"; ++i) {
    std::this_thread::sleep_for(20ms);
    got = ask_port(large);
  }
  EXPECT_EQ(got.status, "200 OK");
  EXPECT_EQ(host->calls().size(), 2u);
}

TEST_F(ServerTest, ToolCallArguments) {
  struct Case {
    std::string_view name;
    std::string params;
    std::string want_arguments;
  };
  const Case cases[] = {
      {"no arguments member", R"({"name":"echo"})", "{}"},
      {"arguments null", R"({"name":"echo","arguments":null})", "null"},
      {"arguments of another type, whole", R"({"name":"echo","arguments":[1,"x",{"z":{}}]})", R"([1,"x",{"z":{}}])"},
      {"members keep their order", R"({"name":"echo","arguments":{"z":1,"a":{"y":2,"b":3}}})", R"({"z":1,"a":{"y":2,"b":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = host->calls().size();
    const Parsed got = ask(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}"));
    EXPECT_EQ(got.status, "200 OK");
    const auto calls = host->calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().identity, "bot-1");
    EXPECT_EQ(calls.back().name, "echo");
    EXPECT_EQ(calls.back().arguments, c.want_arguments);
  }
  ask(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})"));
  ask(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"));
  EXPECT_EQ(host->calls().size(), std::size(cases)) << "an unlisted tool is never called";
}

TEST_F(ServerTest, RequestArrivingInPieces) {
  // One byte at a time: lines and the body are put together across reads.
  const std::string request = post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  RawClient client(server->port());
  ASSERT_TRUE(client.connected());
  for (char c : request) {
    client.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  auto answer = client.read_all();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(parse_response(*answer).body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST_F(ServerTest, BodyAtTheLimitIsRead) {
  // A JSON string that fills the body to exactly the limit.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
  body += std::string(8'388'608 - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), 8'388'608u);
  EXPECT_EQ(ask(post(body)).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_F(ServerTest, FaultyRequestsCloseUnanswered) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view logged;
  };
  const Case cases[] = {
      {"body shorter than its length", post("{}").substr(0, post("{}").size() - 1), "mcp connection: the body ends"},
      {"request line not UTF-8", "POST /mc\xff HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "not UTF-8"},
      {"header line not UTF-8", "POST /mcp HTTP/1.1\r\nX-Name: \xc3\x28\r\n\r\n", "not UTF-8"},
      {"nothing at all", "", "mcp connection: empty request"},
      {"only white space", " \t\r\n", "mcp connection: empty request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_unanswered(c.request);
    // The log line is written just before the close the client saw.
    EXPECT_TRUE(logged(c.logged)) << c.logged;
  }
  // Exactly 100 headers are fine.
  std::string hundred = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 98; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(ask(hundred + "\r\n[]").status, "202 Accepted");
}

// Whatever the head alone decides is answered before a byte of the body is sent: a client that
// is not let in cannot make the server hold its body. The client here sends only the head.
TEST_F(ServerTest, RefusedFromTheHeadWithoutReadingTheBody) {
  const auto head = [](std::string_view first, std::string_view headers) {
    return std::string(first) + "\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
  };
  std::string hundred_and_one;
  for (int i = 0; i < 101; ++i) hundred_and_one += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string_view name;
    std::string request;
    std::string status;
    std::string_view logged;
  };
  const Case cases[] = {
      {"wrong token", head("POST /mcp HTTP/1.1", "Authorization: Bearer nope\r\nContent-Length: 8388608\r\n"),
       "401 Unauthorized", "mcp connection: refused with 401 Unauthorized"},
      {"no token", head("POST /mcp HTTP/1.1", "Content-Length: 8388608\r\n"), "401 Unauthorized", "refused with 401"},
      {"no token, over the body limit", head("POST /mcp HTTP/1.1", "Content-Length: 8388609\r\n"), "401 Unauthorized",
       "refused with 401"},
      {"no token, waiting for 100-continue",
       head("POST /mcp HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 8388608\r\n"), "401 Unauthorized", "refused with 401"},
      {"elsewhere", head("POST /elsewhere HTTP/1.1", "Content-Length: 10\r\n"), "404 Not Found", "refused with 404 Not Found"},
      {"GET", head("GET /mcp HTTP/1.1", "Authorization: Bearer secret\r\nContent-Length: 10\r\n"), "405 Method Not Allowed",
       "refused with 405"},
      {"one byte over the body limit", head("POST /mcp HTTP/1.1", "Authorization: Bearer secret\r\nContent-Length: 8388609\r\n"),
       "413 Payload Too Large", "refused with 413 Payload Too Large: request too large"},
      {"chunked body", head("POST /mcp HTTP/1.1", "Authorization: Bearer secret\r\nTransfer-Encoding: chunked\r\n"),
       "411 Length Required", "refused with 411 Length Required"},
      {"chunked beside a length",
       head("POST /mcp HTTP/1.1", "Authorization: Bearer secret\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       "411 Length Required", "refused with 411 Length Required"},
      {"header line over 8 KiB", head("POST /mcp HTTP/1.1", "X: " + std::string(8200, 'a') + "\r\n"),
       "431 Request Header Fields Too Large", "refused with 431 Request Header Fields Too Large: a line longer than 8192 bytes"},
      {"more than 100 headers", head("POST /mcp HTTP/1.1", hundred_and_one), "431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large: more than 100 header lines"},
      {"request line over 8 KiB", head("POST /" + std::string(8200, 'a') + " HTTP/1.1", ""), "414 URI Too Long",
       "refused with 414 URI Too Long: a line longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);  // and no body: the answer must not wait for one
    auto answer = client.read_all(60s);
    ASSERT_TRUE(answer.has_value()) << "the server waits for the body";
    const Parsed got = parse_response(*answer);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, "");
    EXPECT_TRUE(logged(c.logged)) << c.logged;
  }
  EXPECT_TRUE(host->calls().empty());
}

// A client that asks before sending its body is told to go on only once its head was let in.
TEST_F(ServerTest, ExpectContinue) {
  const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const std::string head = "POST /mcp HTTP/1.1\r\nAuthorization: Bearer secret\r\nExpect: 100-Continue\r\nContent-Length: " +
                           std::to_string(ping.size()) + "\r\n\r\n";
  {
    RawClient client(server->port());
    client.send(head);
    EXPECT_EQ(client.read_some(10s), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send(ping);
    const Parsed got = parse_response(client.read_all().value_or(""));
    EXPECT_EQ(got.status, "200 OK");
    EXPECT_EQ(got.body, R"({"jsonrpc":"2.0","id":3,"result":{}})");
  }
  // A body sent along with the head needs no go-ahead: the answer is the plain one.
  const Parsed got = ask(head + ping);
  EXPECT_EQ(got.body, R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

// A head, a body or an answer that takes too long ends its connection, each with its own line.
TEST_F(ServerTest, EachPhaseHasADeadline) {
  tavik_mcp::Limits limits;
  limits.head_timeout = 400ms;
  limits.body_timeout = 400ms;
  limits.write_timeout = 400ms;
  auto started = tavik_mcp::Server::start(0, host, limits);
  ASSERT_TRUE(started.ok());
  const auto port = started->port();

  // Trickling clients: each byte comes well within the idle limit, the phase does not.
  struct Trickle {
    std::string_view name;
    std::string at_once;
    std::string_view logged;
  };
  const Trickle trickles[] = {
      {"head", "POST /mcp HTTP/1.1\r\n", "mcp connection: the request line and headers took longer than 400 ms"},
      {"body", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 1000\r\n\r\n",
       "mcp connection: the body took longer than 400 ms"},
  };
  for (const auto& t : trickles) {
    SCOPED_TRACE(t.name);
    RawClient client(port);
    client.send(t.at_once);
    bool closed = false;
    for (int i = 0; i < 600 && !closed; ++i) {  // 60 s at most
      client.send("X-Slow: 1\r\n");
      closed = client.readable_within(100ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(client.read_all(60s).value_or("?"), "");
    EXPECT_TRUE(logged(t.logged)) << t.logged;
  }

  // A client that does not read its answer: a few megabytes fill both sides' buffers. Its long
  // body gets the usual time (a loaded machine may take a while to send it).
  tavik_mcp::Limits write_limits;
  write_limits.write_timeout = 400ms;
  auto writing = tavik_mcp::Server::start(0, host, write_limits);
  ASSERT_TRUE(writing.ok());
  RawClient slow(writing->port(), 4096);
  slow.send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
                 std::string(6 << 20, 'x') + R"("}}})"));
  bool logged_in_time = false;
  for (int i = 0; i < 600 && !logged_in_time; ++i) {  // 60 s at most
    std::this_thread::sleep_for(100ms);
    logged_in_time = logged("mcp connection: the answer took longer than 400 ms to write");
  }
  EXPECT_TRUE(logged_in_time);
  auto partial = slow.read_all(60s);
  ASSERT_TRUE(partial.has_value()) << "the connection stayed open";
  EXPECT_LT(partial->size(), std::size_t(6 << 20)) << "the answer was cut";
}

TEST_F(ServerTest, StalledClientsAreDroppedWithoutHarmingOthers) {
  tavik_mcp::Limits limits;
  // The idle limit is fifteen times the trickle's pace, so a busy machine that holds this thread
  // for a while still has the trickle end on the whole request's limit.
  limits.read_timeout = 3000ms;
  limits.request_timeout = 6000ms;
  auto started = tavik_mcp::Server::start(0, host, limits);
  ASSERT_TRUE(started.ok());
  const auto port = started->port();
  const std::string ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");

  RawClient silent(port);  // sends nothing
  RawClient half(port);    // stops in the middle of its body
  half.send(ping.substr(0, ping.size() - 3));
  RawClient trickle(port);  // a byte every 200 ms: each read is in time, the whole request is not

  // Another client is served meanwhile.
  auto answer = tavik_mcp_test::exchange(port, ping);
  ASSERT_TRUE(answer);
  EXPECT_EQ(parse_response(*answer).status, "200 OK");

  // Until the server closes it, never the whole request (6 s take 30 of its bytes).
  for (std::size_t i = 0; i + 1 < ping.size(); ++i) {
    trickle.send(ping.substr(i, 1));
    if (trickle.readable_within(200ms)) break;
  }
  for (RawClient* c : {&silent, &half, &trickle}) {
    auto got = c->read_all(60s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
  }
  EXPECT_TRUE(logged("mcp connection: no bytes for 3000 ms"));
  EXPECT_TRUE(logged("mcp connection: the request took longer than 6000 ms"));
}

// A host whose "echo" waits until the test lets it go.
class GatedHost : public FakeHost {
 public:
  base::Result<tavik_mcp::Output> call(std::string_view identity, std::string_view name, base::json::Value arguments) override {
    if (name == "echo") gate.pass();
    return FakeHost::call(identity, name, std::move(arguments));
  }
  tavik_mcp_test::Gate gate;
};

// Requests beyond the host's threads wait their turn; refusals and slow clients need none.
TEST_F(ServerTest, HostCallsBeyondTheCapWaitTheirTurn) {
  auto gated = std::make_shared<GatedHost>();
  tavik_mcp::Limits limits;
  limits.max_calls = 2;
  auto started = tavik_mcp::Server::start(0, gated, limits);
  ASSERT_TRUE(started.ok());
  const auto port = started->port();
  const std::string ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  const std::string echo = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");

  RawClient slow(port);  // half a head: no host thread for it
  slow.send(ping.substr(0, 10));
  RawClient first(port), second(port);
  first.send(echo);
  second.send(echo);
  ASSERT_TRUE(gated->gate.wait_for_waiting(2));
  RawClient third(port);
  third.send(ping);
  EXPECT_FALSE(third.readable_within(300ms)) << "served beyond the cap";
  auto refused = tavik_mcp_test::exchange(port, post("{}", "Bearer nope"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(parse_response(*refused).status, "401 Unauthorized");

  gated->gate.open();
  for (RawClient* c : {&first, &second, &third}) EXPECT_EQ(parse_response(c->read_all().value_or("")).status, "200 OK");
  slow.send(ping.substr(10));
  EXPECT_EQ(parse_response(slow.read_all().value_or("")).status, "200 OK");
}

// Eight agents that each hold all they may, at the server's own bounds: eleven bodies of 8 MiB
// sent but their last byte, and calls that take the host's threads and never end. Another bot's
// calls up to a MiB are answered meanwhile, at once, and the crowd's calls once they may end.
TEST(ServerCrowd, EightAgentsHoldingAllTheyMayLeaveAnotherItsCalls) {
  log_sink();
  auto host = std::make_shared<CrowdHost>();
  auto started = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const auto port = started->port();
  const tavik_mcp::Limits limits;
  constexpr std::size_t MiB = 1 << 20;
  constexpr int agents = 8;

  std::vector<std::unique_ptr<RawClient>> held, waiting;
  std::size_t bodies = 0;
  for (int agent = 0; agent < agents; ++agent) {
    const std::string token = "Bearer agent-" + std::to_string(agent);
    const std::string wait = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})", token);
    for (int i = 0; i < 16; ++i) {
      waiting.push_back(std::make_unique<RawClient>(port));
      waiting.back()->send(wait);
    }
    for (int i = 0; i < 11; ++i) {
      auto client = std::make_unique<RawClient>(port);
      client->send("POST /mcp HTTP/1.1\r\nAuthorization: " + token +
                   "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(8 * MiB) + "\r\n\r\n");
      if (client->read_some(60s) != "HTTP/1.1 100 Continue\r\n\r\n") continue;  // its part is full
      client->send(std::string(8 * MiB - 1, 'x'));
      held.push_back(std::move(client));
      ++bodies;
    }
  }
  ASSERT_TRUE(tavik_mcp_test::wait_until_all_read(port));
  // Each agent's own floor, and the room they share: never the whole.
  EXPECT_LE(bodies * 8 * MiB, agents * limits.floor_per_identity + limits.shared_by_identities);
  EXPECT_GE(bodies, static_cast<std::size_t>(agents));
  const std::size_t threads = agents * limits.max_calls_per_identity;
  for (int i = 0; i < 2000 && host->gate.waiting() < threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host->gate.waiting(), threads) << "each agent has its share of the host's threads, no more";

  auto call_with_text = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":")";
    return head + std::string(size - head.size() - 3, 't') + R"("}})";
  };
  for (const std::size_t size : {std::size_t{30'000}, MiB / 2, MiB, MiB}) {
    SCOPED_TRACE("the user's bot's call of " + std::to_string(size) + " bytes");
    const Parsed got = parse_response(tavik_mcp_test::exchange(port, post(call_with_text(size), "Bearer agent-user")).value_or(""));
    EXPECT_EQ(got.status, "200 OK") << got.body.substr(0, 300);
    EXPECT_NE(got.body.find(R"("isError":false)"), std::string::npos) << got.body.substr(0, 300);
  }

  // The calls that waited their turn are answered, or refused while their agent's part is full.
  host->gate.open();
  held.clear();
  for (auto& client : waiting) {
    const std::string status = parse_response(client->read_all().value_or("")).status;
    EXPECT_TRUE(status == "200 OK" || status == "503 Service Unavailable") << status;
  }
}

TEST_F(ServerTest, BusyPortBindsAnother) {
  auto second = tavik_mcp::Server::start(server->port(), host);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_NE(second->port(), server->port());
  EXPECT_NE(second->port(), 0);
  EXPECT_EQ(second->endpoint(), "http://127.0.0.1:" + std::to_string(second->port()) + "/mcp");
  EXPECT_EQ(parse_response(*tavik_mcp_test::exchange(second->port(), post(R"({"id":1,"method":"ping"})"))).status, "200 OK");
}

// Releasing lets a request in flight finish, refuses new connections meanwhile, and returns once
// the request has been answered.
TEST_F(ServerTest, ReleasingFinishesInFlightAndRefusesNew) {
  const auto port = server->port();
  const std::string ping = post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  RawClient in_flight(port);
  in_flight.send(ping.substr(0, 20));
  std::this_thread::sleep_for(100ms);
  std::thread releasing([&] { server.reset(); });

  // The accept thread closes the listener right after it wakes; allow it a moment.
  bool refused = false;
  for (int i = 0; i < 3000 && !refused; ++i) {
    RawClient late(port);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);

  in_flight.send(ping.substr(20));
  auto answer = in_flight.read_all();
  releasing.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(parse_response(*answer).body, R"({"jsonrpc":"2.0","id":9,"result":{}})") << *answer;
}

// A connection that does not finish in time is cut, and the release returns within its bound.
TEST_F(ServerTest, ReleasingCutsAStalledConnection) {
  tavik_mcp::Limits limits;
  limits.finish_timeout = 300ms;
  auto started = tavik_mcp::Server::start(0, host, limits);
  ASSERT_TRUE(started.ok());
  std::optional<tavik_mcp::Server> stalled_server(std::move(started).value());
  RawClient stalled(stalled_server->port());
  stalled.send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").substr(0, 15));
  std::this_thread::sleep_for(100ms);

  const auto began = std::chrono::steady_clock::now();
  stalled_server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);  // the read time-out is 30 s
  auto got = stalled.read_all(60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(logged("mcp server: 1 connection(s) cut after 300 ms"));
}

// Started and released again and again while clients keep asking, the server leaves no thread and
// no descriptor behind.
TEST(ServerLife, StartAndReleaseUnderTrafficLeaveNoThreadOrDescriptor) {
  log_sink();
  auto host = std::make_shared<FakeHost>();
  const auto before = testing_support::own_resources();
  const std::string ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  tavik_mcp::Limits limits;
  limits.finish_timeout = 20ms;
  std::size_t answered = 0;
  for (int round = 0; round < 200; ++round) {
    auto started = tavik_mcp::Server::start(0, host, limits);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    std::optional<tavik_mcp::Server> server(std::move(started).value());
    const auto port = server->port();
    std::atomic<std::size_t> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, port] {
        for (int k = 0; k < 3; ++k) {
          auto answer = tavik_mcp_test::exchange(port, ping);
          if (answer && !answer->empty()) ++served;
        }
      });
    }
    RawClient stalled(port);  // never finishes: cut when the server goes
    stalled.send(ping.substr(0, 10));
    if (round % 2 == 0) std::this_thread::sleep_for(2ms);
    server.reset();
    for (auto& t : clients) t.join();
    answered += served;
  }
  EXPECT_GT(answered, 0u);
  // Nothing waits here: releasing the server returned only after its threads had ended.
  EXPECT_EQ(testing_support::own_resources(), before);
}

}  // namespace
