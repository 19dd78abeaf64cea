// Reading and writing records against nlohmann's own parse and dump of the same text.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_detail.hpp"
#include "../tests/json_samples.hpp"

namespace {

using namespace samples;

// An action whose payload is a mail draft of about 2 KB, as tool calls carry them.
std::string action_text() {
  // The ordered variant keeps keys in the order they are set, so the text comes out the same on
  // every run.
  nlohmann::ordered_json payload;
  payload["to"] = {"kari.nordmann@example.no", "ola@example.com"};
  // Spelled out because plain braces would not make an empty array.
  payload["cc"] = nlohmann::ordered_json::array();
  payload["subject"] = "Re: invoice 2024-117 and the meeting on Thursday";
  // Whole sentences are added until the body reaches 1500 bytes. The text has multi-byte
  // characters, so string handling is measured on more than ASCII.
  std::string body;
  while (body.size() < 1500) body += "Hei! Takk for sist. Her er et utkast til svaret på fakturaen – «ærlig talt» ok. ";
  payload["body"] = body;
  // A braced list becomes an object when each element is a pair that starts with a string, and an
  // array otherwise: here, an array of two objects.
  payload["attachments"] = {{{"name", "faktura.pdf"}, {"size", 48213}}, {{"name", "notes.txt"}, {"size", 912}}};
  payload["options"] = {{"draft", false}, {"priority", 2}, {"score", 0.75}};
  Action action;
  action.id = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6b";
  action.run = "0190a3b4-5c6d-7e8f-9a0b-1c2d3e4f5a6c";
  // Goes through text to get from nlohmann's tree to a base::json::Value; the dump is valid JSON,
  // so the result is used unchecked.
  action.payload = *base::json::Value::parse(payload.dump());
  // Carries the body a second time, so the long string appears twice in the record's text.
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

// A small record of short strings and numbers, where the fixed cost of a call weighs more than in
// the action's text.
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

// A page of 100 messages as Microsoft Graph lists a mailbox (about 90 KB), the largest text a
// connector reads often.
std::string graph_page_text() {
  static const char* const names[] = {"Kari Nordmann", "Ola Håkonsen", "Bjørn Ærøe", "Siri Løvås", "Per Åsmund"};
  static const char* const subjects[] = {"Møte om budsjettet for neste år", "Re: Faktura 2024-117",
                                         "Ærlig talt: når kommer leveransen?", "Påminnelse: årsmøte på torsdag",
                                         "Fwd: Oppdaterte tegninger fra arkitekten"};
  // Graph cuts the preview at 255 characters.
  const std::string words =
      "Hei! Takk for sist. Jeg så på forslaget ditt og synes det ser bra ut, men vi må nok få på plass en avtale "
      "om økonomien før vi går videre – «så fort som mulig». Kan du sende meg de siste tallene før møtet på "
      "torsdag? Vi sees i kantina, hilsen Åse";
  std::string preview;
  // Counts characters, not bytes: the inner loop copies a lead byte and then its continuation
  // bytes (10xxxxxx), so "ø" is two bytes but counts once. A cut by bytes could split a character,
  // and nlohmann's dump throws on invalid UTF-8. The loop also ends where the words do, if that
  // comes first.
  for (std::size_t at = 0, characters = 0; at < words.size() && characters < 255; ++characters) {
    do preview += words[at++];
    while (at < words.size() && (static_cast<unsigned char>(words[at]) & 0xC0) == 0x80);
  }
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    nlohmann::ordered_json message;
    // The index inside the text keeps the hundred ids distinct.
    message["id"] = "AAMkAGI2THVSAAA0ZjQ1LTk3YzItNGQ3My04ZWVkLTVlMmM0NWU1NjEzZABGAAAAAACRLmcqS6BFR5hPLuTDrHPaBwCL"
                    "hM8wFn8eR4xWt5pJAAAAAAEMAACLhM8wFn8eR4xWt5pJAAAUAO1kAAA" + n + "AAA=";
    message["subject"] = subjects[i % 5];
    message["from"] = {{"emailAddress", {{"address", "avsender" + n + "@bedrift-eksempel.no"}, {"name", names[i % 5]}}}};
    // Days run from 10 to 27 and minutes from 10 to 59, so both always have two digits and need no
    // zero padding.
    message["receivedDateTime"] = "2024-06-" + std::to_string(10 + i % 18) + "T08:" + std::to_string(10 + i % 50) + ":00Z";
    message["bodyPreview"] = preview;
    nlohmann::ordered_json to = nlohmann::ordered_json::array();
    // One to five recipients: message 7 gets three, as 7 % 5 is 2 and r runs from 0 to 2.
    for (int r = 0; r <= i % 5; ++r) {
      to.push_back({{"emailAddress", {{"address", "mottaker" + std::to_string(r) + "@bedrift-eksempel.no"}}}});
    }
    message["toRecipients"] = to;
    message["ccRecipients"] = nlohmann::ordered_json::array();
    message["hasAttachments"] = i % 4 == 0;
    messages.push_back(message);
  }
  nlohmann::ordered_json page;
  page["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#users('me')/messages";
  page["value"] = messages;
  page["@odata.nextLink"] = "https://graph.microsoft.com/v1.0/me/messages?$top=100&$skip=100";
  return page.dump();
}

// Lease and parse as a record read does, so both readers pay for the same tree.
void parse_graph_page(benchmark::State& state,
                      base::Result<void> (*parse)(std::string_view, base::json::detail::Document&,
                                                  base::json::ParseOptions)) {
  // Built once outside the loop, so making the page is not timed.
  const std::string text = graph_page_text();
  for (auto _ : state) {
    // Leased anew in each iteration, so the cost of the lease is part of the result for both
    // parsers.
    auto doc = base::json::detail::lease_document();
    benchmark::DoNotOptimize(parse(text, *doc, {}));
  }
  // Iterations times the text's size lets the library report bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_ParseGraphPage(benchmark::State& state) { parse_graph_page(state, base::json::detail::parse); }

// Runs through the same harness as BM_ParseGraphPage, so the two results differ only by the parse
// function.
void BM_ParseGraphPageReference(benchmark::State& state) {
  parse_graph_page(state, base::json::detail::parse_reference);
}

// Measures the whole way from text to a filled Action, not just the parse.
void BM_ReadAction(benchmark::State& state) {
  const std::string text = action_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::read<Action>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

// Stops at nlohmann's generic tree and fills no Action, so it does less than BM_ReadAction on the
// same text.
void BM_NlohmannParseAction(benchmark::State& state) {
  const std::string text = action_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteAction(benchmark::State& state) {
  // Read back once before the loop, so only the writing is timed.
  const Action action = *base::json::read<Action>(action_text());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::write(action));
}

// Dumps a tree parsed from the text that BM_WriteAction's record is read from, so both start from
// the same data.
void BM_NlohmannDumpAction(benchmark::State& state) {
  const auto json = nlohmann::ordered_json::parse(action_text());
  for (auto _ : state) benchmark::DoNotOptimize(json.dump());
}

void BM_ReadBot(benchmark::State& state) {
  const std::string text = bot_text();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::read<Bot>(text));
}

// The counterpart of BM_ReadBot, again ending at the generic tree.
void BM_NlohmannParseBot(benchmark::State& state) {
  const std::string text = bot_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}

void BM_WriteBot(benchmark::State& state) {
  // Taken from the same text that BM_NlohmannDumpBot parses, so the two write the same record.
  const Bot bot = *base::json::read<Bot>(bot_text());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::write(bot));
}

void BM_NlohmannDumpBot(benchmark::State& state) {
  const auto json = nlohmann::ordered_json::parse(bot_text());
  for (auto _ : state) benchmark::DoNotOptimize(json.dump());
}

// Benchmarks run in the order they are registered, which puts each one right before its nlohmann
// or reference counterpart in the output.
BENCHMARK(BM_ParseGraphPage);
BENCHMARK(BM_ParseGraphPageReference);
BENCHMARK(BM_ReadAction);
BENCHMARK(BM_NlohmannParseAction);
BENCHMARK(BM_WriteAction);
BENCHMARK(BM_NlohmannDumpAction);
BENCHMARK(BM_ReadBot);
BENCHMARK(BM_NlohmannParseBot);
BENCHMARK(BM_WriteBot);
BENCHMARK(BM_NlohmannDumpBot);

}  // namespace
