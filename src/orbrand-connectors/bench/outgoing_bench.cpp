// Pinning outgoing attachments against coreutils' sha256sum over the same files, the send-time
// check of the same list, and the mail filter over many messages.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_connectors/mail.hpp"
#include "orbrand_connectors/outgoing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orbrand_connectors;

constexpr int files = 100;
constexpr std::size_t file_size = 26'214'400 / files;

// 100 files of random bytes, 25 MB together, made once and removed at exit.
struct Fixture {
  fs::path root;
  fs::path bot;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "orbrand-outgoing-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    bot = root / "Kari";
    fs::create_directories(bot / "Bilag");
    std::mt19937_64 random(7);
    std::string content(file_size, '\0');
    for (int i = 0; i < files; ++i) {
      for (auto& c : content) c = static_cast<char>(random());
      std::ofstream(bot / "Bilag" / ("f" + std::to_string(100 + i) + ".pdf"), std::ios::binary) << content;
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

const base::json::Value args = base::json::Value::parse(R"({"attachments":"Bilag"})").value();

// First in the program, so the growth of the peak resident size is this work's own.
void PinHundredFiles(benchmark::State& state) {
  const auto& f = fixture();
  const long before = peak_kb();
  for (auto _ : state) {
    auto pinned = prepare_attachments(f.bot, args);
    benchmark::DoNotOptimize(pinned);
  }
  state.counters["peak_growth_kb"] = static_cast<double>(peak_kb() - before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files * file_size));
}
BENCHMARK(PinHundredFiles)->Unit(benchmark::kMillisecond);

// The same files through /usr/bin/sha256sum, a child started and reaped each round.
void Sha256sumSameFiles(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<std::string> argv_text = {"/usr/bin/sha256sum"};
  for (const auto& entry : fs::directory_iterator(f.bot / "Bilag")) argv_text.push_back(entry.path().string());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("sha256sum could not be started");
      break;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files * file_size));
}
BENCHMARK(Sha256sumSameFiles)->Unit(benchmark::kMillisecond);

// The send-time check: every file read again into memory and compared with what was pinned.
void OutgoingHundredFiles(benchmark::State& state) {
  const auto& f = fixture();
  const auto pinned = prepare_attachments(f.bot, args);
  for (auto _ : state) {
    auto sent = outgoing(f.bot, pinned);
    if (!sent) state.SkipWithError(sent.error().message().c_str());
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(files * file_size));
}
BENCHMARK(OutgoingHundredFiles)->Unit(benchmark::kMillisecond);

// 10,000 messages through a query of two words and a day, in a zone with clock changes.
void MatchesTenThousand(benchmark::State& state) {
  ::setenv("TZ", "Europe/Oslo", 1);
  struct Message {
    std::string subject;
    std::string sender;
    base::Instant received;
  };
  std::vector<Message> messages;
  std::mt19937 random(3);
  const char* words[] = {"Faktura", "mars", "Møte", "kvittering", "Taxi", "reise", "budsjett", "Ærlig"};
  for (int i = 0; i < 10'000; ++i) {
    messages.push_back({std::string(words[random() % 8]) + " " + words[random() % 8] + " " + std::to_string(i),
                        "Kari Nordmann <kari" + std::to_string(i % 50) + "@x.example>",
                        *base::Instant::from_unix(1'735'689'600 + static_cast<std::int64_t>(random() % 31'536'000))});
  }
  MailSearch search;
  search.query = "faktura MARS";
  search.since = std::chrono::year_month_day{std::chrono::year(2025), std::chrono::March, std::chrono::day(1)};
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& m : messages) found += search.matches(m.subject, m.sender, m.received) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(MatchesTenThousand)->Unit(benchmark::kMicrosecond);

}  // namespace
