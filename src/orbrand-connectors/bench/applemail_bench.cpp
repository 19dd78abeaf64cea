// Mail on Mac: reading an index answer of 20,000 rows (records, indexed, wanted) beside splitting
// the same text at the record and field separators alone; and a filtered listing end to end
// against tests/fakes/applemail.py on 500 messages, with the stand-in's own time for the same two
// scripts measured beside it, so the daemon's share shows.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace applemail = orbrand_connectors::applemail;
using orbrand_connectors::MailSearch;

std::string index_answer(int rows) {
  std::string out;
  for (int i = 0; i < rows; ++i) {
    if (i > 0) out += applemail::RS;
    out += std::to_string(100'000 + i);
    out += applemail::FS;
    // Falls by 60 a row: -60, -120 and so on down to -1,200,000 for the last of 20,000 rows.
    out += std::to_string(-60 * (i + 1));
    out += applemail::FS;
    out += "Kvittering nr " + std::to_string(i) + " fra nettbutikken";
    out += applemail::FS;
    out += "Butikk " + std::to_string(i % 97) + " &amp; Co <post" + std::to_string(i % 97) + "@butikk.example>";
    out += applemail::FS;
    // The second number starts over after 10,000 rows while the first goes up by one, so row 9,999
    // ends in "1:10000" and row 10,000 in "2:1". No two rows share a pair.
    out += std::to_string(1 + i / 10'000) + ":" + std::to_string(1 + i % 10'000);
  }
  return out;
}

// The answer, the clock reading and the search are made before the loop, so the time covers
// `indexed` and `wanted` alone.
void ReadIndex(benchmark::State& state) {
  const std::string answer = index_answer(20'000);
  const auto now = base::Instant::now();
  MailSearch search;
  search.query = "kvittering butikk";
  for (auto _ : state) {
    const auto rows = applemail::indexed(answer, now);
    benchmark::DoNotOptimize(applemail::wanted(rows, search, 60));
  }
  // Reported as bytes so the throughput can be set directly against SplitOnly, which runs on the
  // same text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(ReadIndex)->Unit(benchmark::kMillisecond);

// The gap between this and ReadIndex is what `wanted` costs.
void IndexOnly(benchmark::State& state) {
  const std::string answer = index_answer(20'000);
  const auto now = base::Instant::now();
  for (auto _ : state) benchmark::DoNotOptimize(applemail::indexed(answer, now));
}
BENCHMARK(IndexOnly)->Unit(benchmark::kMillisecond);

// The floor: the same text cut at RS and FS into owned field texts, nothing read.
void SplitOnly(benchmark::State& state) {
  const std::string answer = index_answer(20'000);
  for (auto _ : state) benchmark::DoNotOptimize(applemail::records(answer));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(SplitOnly)->Unit(benchmark::kMillisecond);

// Gives any bot the account "Mail", with no alias and no folder, so the listing needs no
// configuration on disk.
class Bots final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return std::string("Mail"); }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<fs::path> folder_for(std::string_view) const override { return std::nullopt; }
};

void FilteredListing(benchmark::State& state) {
  if (!testing_support::have_program("/usr/bin/python3")) {
    state.SkipWithError("missing /usr/bin/python3");
    return;
  }
  testing_support::TempHome home;
  const fs::path fixture = home.path() / "mail";
  // The three folders of a Maildir. The messages go into cur, and new and tmp stay empty.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(fixture / "privat/inbox" / sub);
  std::ofstream(fixture / "accounts.json")
      << R"({"accounts":[{"name":"Privat","addresses":["kari@privat.no"],"enabled":true,"folder":"privat"}]})";
  for (int i = 0; i < 500; ++i) {
    char name[32];
    // "k0007:2,S" is a Maildir name whose S flag marks the message as seen.
    std::snprintf(name, sizeof name, "k%04d:2,S", i);
    // One subject in five starts with "Kvittering", so 100 of the 500 messages match the query,
    // well above the 20 asked for, and the limit comes into play.
    std::ofstream(fixture / "privat/inbox/cur" / name)
        << "From: Butikk " << i % 7 << " <post@butikk.example>\nTo: kari@privat.no\nSubject: "
        << (i % 5 == 0 ? "Kvittering " : "Nyhetsbrev ") << i << "\nDate: Sat, 03 Oct 2026 10:" << (i / 60) % 60 << ":"
        << i % 60 << " +0000\nMessage-ID: <m" << i << "@x>\n\nHei\n";
  }
  const auto stand_in = testing_support::source_dir() / "tests/fakes/applemail.py";
  // Both variables stay set until the function returns, so the listing and the direct runs below
  // work on the same script and the same mail.
  testing_support::ScopedEnv program("ORBRAND_APPLEMAIL", stand_in.c_str());
  testing_support::ScopedEnv folder("ORBRAND_APPLEMAIL_FIXTURE", fixture.c_str());
  applemail::AppleMail mail(std::make_shared<Bots>());
  const auto args = base::json::Value::parse(R"({"query":"kvittering","max":20})").value();

  using Clock = std::chrono::steady_clock;
  double stand_in_seconds = 0;
  double listing_seconds = 0;
  for (auto _ : state) {
    const auto listed = Clock::now();
    benchmark::DoNotOptimize(mail.call("bot", "applemail_list_inbox", args));
    listing_seconds += std::chrono::duration<double>(Clock::now() - listed).count();
    // Keeps the comparison run out of the benchmark's own time, which would otherwise include the
    // scripts twice.
    state.PauseTiming();
    // The stand-in alone, started the same way for the same two scripts.
    const auto started = Clock::now();
    const auto index = applemail::run("index", {"0"});
    // Same query and same limit as in `args`, so that "details" is asked for a like number of
    // messages.
    const auto keys = applemail::wanted(applemail::indexed(index.value(), base::Instant::now()),
                                        MailSearch{.query = "kvittering"}, 20);
    std::string items;
    // LS goes between keys, not before the first.
    for (const auto& key : keys) items += (items.empty() ? "" : std::string(1, applemail::LS)) + key;
    benchmark::DoNotOptimize(applemail::run("details", {items, "0"}));
    stand_in_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    // Done while the timer is paused, so a log left by one round isn't carried into the next.
    // Removing a file that isn't there is no error.
    fs::remove(fixture / "log.jsonl");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stand_in_ms"] = benchmark::Counter(stand_in_seconds * 1000.0 / n);
  state.counters["daemon_ms"] = benchmark::Counter((listing_seconds - stand_in_seconds) * 1000.0 / n);
}
// Fixed at five rounds, since each one starts outside programs several times over and the
// framework would otherwise pick the number itself.
BENCHMARK(FilteredListing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
