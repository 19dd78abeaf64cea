// Reading and writing records against nlohmann's own parse and dump of the same text.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "../tests/json_samples.hpp"

namespace {

using namespace samples;

// An action whose payload is a mail draft of about 2 KB, as tool calls carry them.
std::string action_text() {
  nlohmann::ordered_json payload;
  payload["to"] = {"kari.nordmann@example.no", "ola@example.com"};
  payload["cc"] = nlohmann::ordered_json::array();
  payload["subject"] = "Re: invoice 2024-117 and the meeting on Thursday";
  std::string body;
  while (body.size() < 1500) body += "Hei! Takk for sist. Her er et utkast til svaret på fakturaen – «ærlig talt» ok. ";
  payload["body"] = body;
  payload["attachments"] = {{{"name", "faktura.pdf"}, {"size", 48213}}, {{"name", "notes.txt"}, {"size", 912}}};
  payload["options"] = {{"draft", false}, {"priority", 2}, {"score", 0.75}};
  Action action;
  action.id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  action.run = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6c";
  action.payload = *base::json::Value::parse(payload.dump());
  action.proposal = Proposal{.title = "Send mail to Kari Nordmann",
                             .recipients = {"kari.nordmann@example.no", "ola@example.com"},
                             .subject = "Re: invoice 2024-117",
                             .body = body,
                             .attachments = {"faktura.pdf (48 KB)"},
                             .flags = {Flag{"first_recipient", "ola@example.com", "", {}}}};
  action.trigger = Routine{"Morning mail", "Answer the mail that came overnight."};
  action.decided_via = Agent::claude;
  return base::json::write(action);
}

std::string bot_text() {
  Bot bot;
  bot.id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  bot.name = "Bookkeeper";
  bot.agent = Agent::claude;
  bot.model = "anthropic/claude-sonnet";
  bot.color = 5;
  bot.pending = 2;
  bot.budget = 1000000;
  bot.spent = 1.25;
  bot.started = Stamp{1718000000};
  return base::json::write(bot);
}

void BM_ReadAction(benchmark::State& state) {
  const std::string text = action_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::read<Action>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_NlohmannParseAction(benchmark::State& state) {
  const std::string text = action_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteAction(benchmark::State& state) {
  const Action action = *base::json::read<Action>(action_text());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::write(action));
}

void BM_NlohmannDumpAction(benchmark::State& state) {
  const auto json = nlohmann::ordered_json::parse(action_text());
  for (auto _ : state) benchmark::DoNotOptimize(json.dump());
}

void BM_ReadBot(benchmark::State& state) {
  const std::string text = bot_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::read<Bot>(text));
}

void BM_NlohmannParseBot(benchmark::State& state) {
  const std::string text = bot_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}

void BM_WriteBot(benchmark::State& state) {
  const Bot bot = *base::json::read<Bot>(bot_text());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::write(bot));
}

void BM_NlohmannDumpBot(benchmark::State& state) {
  const auto json = nlohmann::ordered_json::parse(bot_text());
  for (auto _ : state) benchmark::DoNotOptimize(json.dump());
}

BENCHMARK(BM_ReadAction);
BENCHMARK(BM_NlohmannParseAction);
BENCHMARK(BM_WriteAction);
BENCHMARK(BM_NlohmannDumpAction);
BENCHMARK(BM_ReadBot);
BENCHMARK(BM_NlohmannParseBot);
BENCHMARK(BM_WriteBot);
BENCHMARK(BM_NlohmannDumpBot);

}  // namespace
