// tools/list of a bot with 23 connectors and about 150 tools, against the bare MCP round trip with
// a trivial host in the same run; tool calls through the whole pipeline (a read, a proposing call,
// eight agent sessions calling at once) against the trivial host's call; and the fingerprint of a 1 MB argument object against SHA-256 of
// as many bytes.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "round_trips.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_gateway/fingerprint.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "plain_hooks.hpp"
#include "socket_client.hpp"
#include "tavik_mcp/handle.hpp"

namespace {

using Json = nlohmann::ordered_json;
using orbrand_connectors::testing::TestConnector;

const std::string list_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// Round trips of one request; the size of the last answer is reported beside the times.
void round_trips(benchmark::State& state, std::uint16_t port, const std::string& request) {
  std::size_t bytes = 0;
  mcp_bench::timed_loop(state, [&]() -> std::size_t {
    const auto answer = tavik_mcp_test::exchange(port, request);
    if (!answer || answer->find("200 OK") == std::string::npos) return 0;
    return bytes = answer->size();
  });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// A connector's worth of tools with schemas the size real tools have.
std::shared_ptr<TestConnector> family_member(int n, int tools) {
  Json description = {{"id", "c" + std::to_string(n)}, {"label", "Connector " + std::to_string(n)}};
  Json list = Json::array();
  for (int t = 0; t < tools; ++t) {
    Json properties = Json::object();
    for (const char* argument : {"id", "query", "to", "body", "max"})
      properties[argument] = {{"type", "string"}, {"description", std::string("The ") + argument + " of the call"}};
    list.push_back({{"name", "c" + std::to_string(n) + "_tool" + std::to_string(t)},
                    {"class", t % 3 == 0 ? "send" : "read"},
                    {"description", "Does step " + std::to_string(t) + " of what this connector offers, as one line."},
                    {"schema", {{"type", "object"}, {"properties", properties}, {"required", {"id"}}}}});
  }
  description["tools"] = list;
  return TestConnector::from_json(description.dump()).value();
}


// 23 connectors, 12 of 7 tools and 11 of 6: 150 tools.
orbrand_gateway::Connectors family() {
  orbrand_gateway::Connectors connectors;
  for (int n = 0; n < 23; ++n) connectors.push_back(family_member(n, n < 12 ? 7 : 6));
  return connectors;
}

// A store in a scratch folder, removed at exit; the list never touches it.
std::shared_ptr<orbrand_store::SharedStore> scratch_store() {
  static const struct Scratch {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("orbrand-gateway-bench-" + std::to_string(::getpid()));
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } scratch;
  static int opened = 0;
  auto store = orbrand_store::Store::open(scratch.folder / ("orbrand-" + std::to_string(++opened) + ".db"));
  if (!store.ok()) return nullptr;
  return std::make_shared<orbrand_store::SharedStore>(std::move(store).value());
}

void BM_ToolsListOf150Tools(benchmark::State& state) {
  auto store = scratch_store();
  if (!store) return state.SkipWithError("no store");
  auto gateway = orbrand_gateway::Gateway::start(store, family(), std::make_shared<gateway_test::PlainHooks>());
  if (!gateway.ok()) return state.SkipWithError("no gateway");
  state.counters["tools"] = static_cast<double>(gateway->core()->tools_for("bot").size());
  const std::string token = gateway->issue("bot");
  round_trips(state, gateway->port(), tavik_mcp_test::post(list_body, "Bearer " + token));
}
BENCHMARK(BM_ToolsListOf150Tools)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolsListTrivialHost(benchmark::State& state) {
  auto server = tavik_mcp::Server::start(0, std::make_shared<mcp_bench::Trivial>());
  if (!server.ok()) return state.SkipWithError("no server");
  round_trips(state, server->port(), tavik_mcp_test::post(list_body, "Bearer t"));
}
BENCHMARK(BM_ToolsListTrivialHost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Where the time of the list goes, without the socket: the host's list alone (0), then the
// JSON-RPC answer made from it (1), then that answer written as text (2).
void BM_ToolsListInProcess(benchmark::State& state) {
  auto store = scratch_store();
  if (!store) return state.SkipWithError("no store");
  orbrand_gateway::Core core(store, family(), std::make_shared<gateway_test::PlainHooks>(), std::nullopt);
  const auto message = base::json::Value::parse(list_body).value();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(core.tools("bot"));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(tavik_mcp::handle(core, "bot", message));
    } else {
      benchmark::DoNotOptimize(tavik_mcp::handle(core, "bot", message)->dump());
    }
  }
}
BENCHMARK(BM_ToolsListInProcess)->ArgName("stage")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// --- tool calls ---

std::string call_body(const std::string& tool, const Json& args) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
      .dump();
}

std::shared_ptr<TestConnector> call_connector() {
  return TestConnector::from_json(R"({"id":"mail","tools":[
      {"name":"mail_read","answer":{"kind":"text","text":"one mail"}},
      {"name":"mail_send","class":"send","recipients":["ann@example.com"],"describe":{"title":"Mail to Ann"}}]})")
      .value();
}

// A bot in the store: proposals belong to one.
std::string new_bot(orbrand_store::SharedStore& store) {
  orbrand_ipc::NewBot bot;
  bot.name = "Bench";
  auto made = store.lock()->create_bot(bot);
  return made.ok() ? made.value().id : std::string();
}

// A read that runs at once: the pipeline with one audit entry.
void BM_CallRead(benchmark::State& state) {
  auto store = scratch_store();
  if (!store) return state.SkipWithError("no store");
  auto gateway = orbrand_gateway::Gateway::start(store, {call_connector()}, std::make_shared<gateway_test::PlainHooks>());
  if (!gateway.ok()) return state.SkipWithError("no gateway");
  const std::string token = gateway->issue("bot");
  round_trips(state, gateway->port(),
              tavik_mcp_test::post(call_body("mail_read", {{"id", "m1"}}), "Bearer " + token));
}
BENCHMARK(BM_CallRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A send that becomes a new proposal every time (its arguments differ): card, warnings, the
// store's transaction and the audit entry chained to the last.
void BM_CallProposing(benchmark::State& state) {
  auto store = scratch_store();
  if (!store) return state.SkipWithError("no store");
  auto gateway = orbrand_gateway::Gateway::start(store, {call_connector()}, std::make_shared<gateway_test::PlainHooks>());
  if (!gateway.ok()) return state.SkipWithError("no gateway");
  const std::string bearer = "Bearer " + gateway->issue(new_bot(*store));
  std::int64_t n = 0;
  std::size_t bytes = 0;
  mcp_bench::timed_loop(state, [&]() -> std::size_t {
    const auto request = tavik_mcp_test::post(call_body("mail_send", {{"to", "ann@example.com"}, {"n", ++n}}), bearer);
    const auto answer = tavik_mcp_test::exchange(gateway->port(), request);
    if (!answer || answer->find("Queued for the user") == std::string::npos) {
      if (answer) state.SkipWithError(answer->substr(answer->size() > 400 ? answer->size() - 400 : 0).c_str());
      return 0;
    }
    return bytes = answer->size();
  });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CallProposing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CallTrivialHost(benchmark::State& state) {
  auto server = tavik_mcp::Server::start(0, std::make_shared<mcp_bench::Trivial>());
  if (!server.ok()) return state.SkipWithError("no server");
  round_trips(state, server->port(), tavik_mcp_test::post(call_body("noop", Json::object()), "Bearer t"));
}
BENCHMARK(BM_CallTrivialHost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Sessions (one bot each) calling at once, 40 calls each per iteration, half reads and half new
// proposals: calls per second. Reads take the store's lock only for their audit entry.
void BM_CallsFromSessionsAtOnce(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  auto store = scratch_store();
  if (!store) return state.SkipWithError("no store");
  auto gateway = orbrand_gateway::Gateway::start(store, {call_connector()}, std::make_shared<gateway_test::PlainHooks>());
  if (!gateway.ok()) return state.SkipWithError("no gateway");
  std::vector<std::string> bearers;
  for (int s = 0; s < sessions; ++s) bearers.push_back("Bearer " + gateway->issue(new_bot(*store)));
  constexpr int calls = 40;
  std::atomic<std::int64_t> failed{0};
  std::int64_t round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::jthread> threads;
    for (int s = 0; s < sessions; ++s) {
      threads.emplace_back([&, s] {
        for (int c = 0; c < calls; ++c) {
          const Json args = {{"to", "ann@example.com"}, {"round", round}, {"call", c}};
          const auto body = c % 2 ? call_body("mail_send", args) : call_body("mail_read", args);
          const auto answer = tavik_mcp_test::exchange(gateway->port(), tavik_mcp_test::post(body, bearers[s]));
          if (!answer || answer->find("\"isError\":false") == std::string::npos) ++failed;
        }
      });
    }
  }
  if (failed > 0) state.SkipWithError("a call failed");
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * sessions * calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallsFromSessionsAtOnce)->ArgName("sessions")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 1 MB of arguments in two shapes. Many members: a mail with a long body, 200 recipients
// and thousands of small rows whose members come in no particular order (the writer's worst
// case: many small strings and numbers, many objects to order). Mostly text: one mail whose body
// is the megabyte.
const base::json::Value& megabyte(bool many_members) {
  static const auto make = [](bool many) {
    std::mt19937_64 random(7);
    Json args = Json::object();
    args["to"] = Json::array();
    for (int i = 0; i < 200; ++i) args["to"].push_back("person" + std::to_string(i) + "@example.com");
    std::string body;
    while (body.size() < (many ? 300'000u : 990'000u)) body += "Dear all, the numbers for March are in: ÆØÅ æøå.\n\t";
    args["body"] = body;
    std::size_t size = args.dump().size();
    Json rows = Json::array();
    while (many && size < 1'000'000) {
      Json row = Json::object();
      for (const char* key : {"zeta", "amount", "Account", "id", "note", "a", "ab"})
        row[key] = random() % 2 ? Json(std::to_string(random())) : Json(random() % 100000);
      size += row.dump().size() + 1;
      rows.push_back(std::move(row));
    }
    if (many) args["rows"] = std::move(rows);
    return base::json::from_raw(std::move(args));
  };
  static const base::json::Value members = make(true), text = make(false);
  return many_members ? members : text;
}

void BM_Fingerprint1MB(benchmark::State& state) {
  const auto& args = megabyte(state.range(0) == 1);
  const std::size_t size = args.dump().size();
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_gateway::fingerprint("mail_send", args));
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Fingerprint1MB)->ArgName("many_members")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Sha256OfAsManyBytes(benchmark::State& state) {
  const std::string bytes = megabyte(state.range(0) == 1).dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OfAsManyBytes)->ArgName("many_members")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
