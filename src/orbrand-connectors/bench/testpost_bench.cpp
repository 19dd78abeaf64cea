// The test mailbox on a large hand-made inbox (10,000 messages, about 20 MB): listing, the
// engine's search and new-mail questions, each beside parsing the same file with the record
// reader alone; and a send onto a 5 MB outbox with and without the sync of the safe write.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::testpost::Message;
using orbrand_connectors::testpost::Sent;
using orbrand_connectors::testpost::Testpost;

// Takes the file byte for byte; the empty braces stand for the end-of-stream iterator.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture that big() makes once and every benchmark here shares. The initialiser of `folder`
// reads `home`, so `home` must stay declared above it.
struct Big {
  testing_support::TempHome home;
  fs::path folder = home.path() / "testpost";
  std::shared_ptr<Testpost> testpost;
  std::string outbox;  // about 5 MB

  Big() {
    fs::create_directories(folder);
    std::vector<Message> messages;
    const std::string paragraph =
        "Hei, her er status for prosjektet denne uka. Vi har levert første del og venter på tilbakemelding fra "
        "kunden før vi går videre med resten. ";
    for (int i = 0; i < 10'000; ++i) {
      Message m;
      m.id = "m" + std::to_string(i);
      // The remainders spread the values without any randomness, so each run sees the same inbox.
      // Message 100 gets sender 3 (100 % 97), week 48 and project 9.
      m.from = "Avsender " + std::to_string(i % 97) + " <a" + std::to_string(i % 97) + "@kunde.example>";
      m.to = {"du@orbrand.example"};
      m.subject = "Status uke " + std::to_string(i % 52) + " – prosjekt " + std::to_string(i % 13);
      for (int p = 0; p < 14; ++p) m.body += paragraph;
      char day[40];
      // Days stop at 28, so every month gets a valid date. Message 30 becomes
      // 2025-07-03T06:30:00+00:00, which is 25 characters and fits the buffer.
      std::snprintf(day, sizeof day, "2025-%02d-%02dT%02d:%02d:00+00:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
      m.received_at = day;
      m.archived = i % 10 == 0;
      messages.push_back(std::move(m));
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before open() is given the folder below.
    std::ofstream(folder / "inbox.json", std::ios::binary) << base::json::write_pretty(messages);
    std::vector<Sent> sent;
    // Counts each entry as roughly 2,200 bytes instead of measuring the text: the loop ends at
    // 2,273 entries, the first count whose product reaches 5,000,000.
    for (int i = 0; sent.size() * 2200 < 5'000'000; ++i)
      sent.push_back({{"a@x.example"}, "Re: status", std::string(2000, 'x'), "m" + std::to_string(i), "2025-01-01T00:00:00+00:00", {}});
    outbox = base::json::write_pretty(sent);
    testpost = Testpost::open(folder).value();
  }
};

// A function-local static, so the costly inbox is built on the first call. Benchmarks call this
// before their timed loop, which keeps the building out of the figures.
Big& big() {
  static Big made;
  return made;
}

void ParseInboxAlone(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) {
    // The file read is timed together with the parse.
    const auto text = read_file(b.folder / "inbox.json");
    auto messages = base::json::read<std::vector<Message>>(text);
    benchmark::DoNotOptimize(messages);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(b.folder / "inbox.json")) / 1e6;
}
BENCHMARK(ParseInboxAlone)->Unit(benchmark::kMillisecond);

void ListInbox(benchmark::State& state) {
  auto& b = big();
  const auto args = base::json::Value::parse("{}").value();
  for (auto _ : state) benchmark::DoNotOptimize(b.testpost->call("bot", "testpost_list_inbox", args));
}
BENCHMARK(ListInbox)->Unit(benchmark::kMillisecond);

void FindMail(benchmark::State& state) {
  auto& b = big();
  orbrand_connectors::MailSearch search;
  // This phrase stands in the subject of each message whose number leaves 7 when divided by 13,
  // which is 769 of the 10,000.
  search.query = "prosjekt 7";
  for (auto _ : state) benchmark::DoNotOptimize(b.testpost->find_mail("bot", search, 50));
}
BENCHMARK(FindMail)->Unit(benchmark::kMillisecond);

void NewMail(benchmark::State& state) {
  auto& b = big();
  // Months 6 to 12 lie after this instant, which makes 5,831 of the 10,000 messages.
  const auto since = base::Instant::parse_rfc3339("2025-06-01T00:00:00Z").value();
  for (auto _ : state) benchmark::DoNotOptimize(b.testpost->new_mail("bot", since));
}
BENCHMARK(NewMail)->Unit(benchmark::kMillisecond);

// One send onto the 5 MB outbox; the outbox is put back between sends.
void SendOntoBigOutbox(benchmark::State& state) {
  auto& b = big();
  // The argument comes from Arg() below: 1 turns the sync on, 0 turns it off.
  b.testpost->set_sync_writes(state.range(0) != 0);
  const auto args = base::json::Value::parse(R"({"to":"a@x.example","subject":"S","body":"B"})").value();
  for (auto _ : state) {
    // Rewriting about 5 MB must not count as part of the send, so the clock stands still until the
    // file is closed again.
    state.PauseTiming();
    std::ofstream(b.folder / "outbox.json", std::ios::binary | std::ios::trunc) << b.outbox;
    state.ResumeTiming();
    auto sent = b.testpost->execute("bot", "testpost_send", args);
    if (!sent) state.SkipWithError(sent.error().to_string().c_str());
  }
  // The mailbox outlives this benchmark, so the setting is put back for whatever runs next.
  b.testpost->set_sync_writes(true);
  state.SetLabel(state.range(0) != 0 ? "with fsync (built)" : "without fsync");
}
BENCHMARK(SendOntoBigOutbox)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
