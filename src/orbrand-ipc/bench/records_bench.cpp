// Reading and writing the records that cross the socket with every event, against nlohmann's own
// parse and dump of the same text in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/bot.hpp"

namespace {

// For the literal times in this file only: value() is taken without a check for a failed parse.
base::Instant at(std::string_view text) { return base::Instant::parse_rfc3339(text).value(); }

// An action whose arguments are a mail of about 2 KB.
std::string action_text() {
  std::string body;
  for (int i = 0; body.size() < 1800; ++i) body += "Line " + std::to_string(i) + ": thanks for the invoice, æøå. ";
  // nlohmann reads a braced list of pairs that each start with a string as an object, and other
  // lists as arrays. The empty cc list therefore says array() outright. The payload mixes strings,
  // nested objects, null, a boolean, a whole number and a floating one, so the generic value
  // reader meets the different kinds.
  nlohmann::ordered_json payload = {
      {"to", {"kari@example.no", "Ola Nordmann <ola@example.no>"}},
      {"cc", nlohmann::ordered_json::array()},
      {"subject", "Re: Faktura 2025-031"},
      {"body", body},
      {"attachments", {{{"name", "faktura.pdf"}, {"size", 12345}}, {{"name", "kvittering.png"}, {"size", 2.5e5}}}},
      {"reply_to", nullptr},
      {"draft", false},
  };
  orbrand_ipc::Action action;
  action.id = "0190a5c3-0000-7000-8000-000000000001";
  action.bot = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
  action.run = "0190a5c3-0000-7000-8000-0000000000aa";
  action.tool = "gmail_send";
  action.klass = orbrand_policy::ActionClass::Send;
  // The action holds the project's own JSON value, so the nlohmann tree is passed over as text and
  // parsed again.
  action.payload = base::json::Value::parse(payload.dump()).value();
  action.proposal.title = "Send mail to Kari";
  action.proposal.recipients = {"kari@example.no", "Ola Nordmann <ola@example.no>"};
  action.proposal.subject = "Re: Faktura 2025-031";
  // The mail body stands in both the payload and the proposal, so the record's text carries it
  // twice.
  action.proposal.body = body;
  action.proposal.flags = {{orbrand_ipc::FlagKind::FirstRecipient, "ola@example.no", "", std::nullopt}};
  action.status = orbrand_ipc::ActionStatus::Scheduled;
  action.created_at = at("2025-03-01T10:00:00Z");
  action.decided_at = at("2025-03-01T10:05:00.120Z");
  action.execute_at = at("2025-03-01T10:06:00Z");
  action.decided_via = orbrand_ipc::DecidedVia::Rule;
  // The text comes from the project's own writer, and both libraries are then measured on exactly
  // these bytes.
  return base::json::write(action);
}

// Fills many of the bot's fields, the optional times and the lists among them, so the measured
// record is a full one rather than a mostly empty one.
std::string bot_text() {
  orbrand_ipc::Bot bot;
  bot.id = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
  bot.name = "Post";
  bot.role = "Answers mail and books meetings";
  bot.instructions = "Answer customers politely in Norwegian. Never pay anything. Ask before sending outside.";
  bot.agent = orbrand_ipc::AgentKind::Claude;
  bot.model = "anthropic/claude-sonnet";
  bot.color = 5;
  bot.status = orbrand_ipc::BotStatus::Running;
  bot.last_line = "Sent the invoice to Kari.";
  bot.pending = 3;
  bot.last_activity_at = at("2025-03-02T09:00:00.120Z");
  bot.created_at = at("2025-03-01T08:15:30Z");
  // Six rules with the patterns *.example0.no to *.example5.no; with the one after the loop the
  // policy has seven.
  for (int i = 0; i < 6; ++i) {
    bot.policy.rules.push_back({orbrand_policy::ActionClass::Send, "*.example" + std::to_string(i) + ".no",
                                orbrand_policy::Decision::AllowLogged});
  }
  // The rule without a pattern makes the record cover the empty optional too.
  bot.policy.rules.push_back({orbrand_policy::ActionClass::Internal, std::nullopt, orbrand_policy::Decision::Allow});
  bot.run_token_budget = 1000000;
  bot.daily_budget_usd = 2.5;
  bot.spent_today_usd = 0.75;
  bot.browser_domains = {"example.no", "finn.no", "altinn.no"};
  bot.delegates = true;
  bot.mail_alias = "post@example.no";
  bot.confidential = {"lawyer.no", "salary", "lønn"};
  bot.run_started_at = at("2025-03-02T09:00:01Z");
  return base::json::write(bot);
}

// Times the read together with freeing its result, since value dies at the end of each pass.
// nlohmann_parse does the same, which keeps the pair comparable.
template <class T>
void read_record(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = base::json::read<T>(text);
    benchmark::DoNotOptimize(value);
  }
  // Total bytes over all passes: 1000 passes over a text of 2000 bytes count as 2000000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Reads the record once before the timing, then writes that same value on each pass.
template <class T>
void write_record(benchmark::State& state, const std::string& text) {
  const T value = base::json::read<T>(text).value();
  for (auto _ : state) {
    // A new string on each pass puts its allocation inside the timing, as in nlohmann_dump.
    std::string out = base::json::write(value);
    benchmark::DoNotOptimize(out);
  }
  // Throughput is counted on the input text's size, in nlohmann_dump too, so both writers are
  // divided by the same number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void nlohmann_dump(benchmark::State& state, const std::string& text) {
  // Parsed outside the loop, so only the dump is timed.
  const auto value = nlohmann::ordered_json::parse(text);
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Built on the first call and kept, so the four benchmarks of a record work on one identical text
// and its building stays outside the timed loops.
const std::string& action() {
  static const std::string text = action_text();
  return text;
}
const std::string& bot() {
  static const std::string text = bot_text();
  return text;
}

void BM_ActionRead(benchmark::State& s) { read_record<orbrand_ipc::Action>(s, action()); }
void BM_ActionNlohmannParse(benchmark::State& s) { nlohmann_parse(s, action()); }
void BM_ActionWrite(benchmark::State& s) { write_record<orbrand_ipc::Action>(s, action()); }
void BM_ActionNlohmannDump(benchmark::State& s) { nlohmann_dump(s, action()); }
void BM_BotRead(benchmark::State& s) { read_record<orbrand_ipc::Bot>(s, bot()); }
void BM_BotNlohmannParse(benchmark::State& s) { nlohmann_parse(s, bot()); }
void BM_BotWrite(benchmark::State& s) { write_record<orbrand_ipc::Bot>(s, bot()); }
void BM_BotNlohmannDump(benchmark::State& s) { nlohmann_dump(s, bot()); }

// Each benchmark is registered next to its nlohmann counterpart, so the pairs stand together in
// the report.
BENCHMARK(BM_ActionRead);
BENCHMARK(BM_ActionNlohmannParse);
BENCHMARK(BM_ActionWrite);
BENCHMARK(BM_ActionNlohmannDump);
BENCHMARK(BM_BotRead);
BENCHMARK(BM_BotNlohmannParse);
BENCHMARK(BM_BotWrite);
BENCHMARK(BM_BotNlohmannDump);

}  // namespace
