// A period's audit record over a store of 500 decided proposals in a month and an audit log of
// 100,000 entries, beside one walk of the whole audit chain on the same store; and the record of
// one proposal. Two stores: every entry of the log a tool call of one of the runs (the record
// quotes all 100,000), and 20 tool calls a run among entries of no run (it quotes 10,000).
// Explanations and recorded calls come from a fixed double, so the figures are the writer's own:
// store reads, the chain check, the texts, signing and the files.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orbrand_engine/proof_write.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
namespace proof = orbrand_engine::proof;

// 500 proposals with 200 entries each make the log of 100,000; both stores keep this total, and
// only the share of tool calls differs.
constexpr int proposals = 500;
constexpr int entries_per_proposal = 200;

// Gives the same answer for every action and ignores the store, so neither a model nor a search
// for recorded calls adds its time to the writer's figures.
class Fixed final : public proof::Explanations {
 public:
  base::Result<orbrand_ipc::Explanation> explain(std::string_view action) override {
    orbrand_ipc::Explanation e;
    e.action = std::string(action);
    e.trigger = orbrand_ipc::trigger::Message{};
    e.asked = {"Answer the mail"};
    return e;
  }
  base::Result<std::vector<std::vector<proof::RecordedCall>>> calls_in(orbrand_store::Store&, std::string_view,
                                                                       std::span<const proof::Window> windows) override {
    // One inner list per window, in the order of the windows. Its single call is stamped with the
    // window's own start, which ties it to the period asked for.
    std::vector<std::vector<proof::RecordedCall>> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i)
      out[i].push_back({windows[i].from, "mail_read", {}, "a mail of a few words", false});
    return out;
  }
};

// Stops the whole program on a failed step, in release builds too, where an assert would vanish; a
// half-filled store or a failed write would otherwise still give a figure.
void check(bool ok) {
  if (!ok) std::abort();
}

// Fills a store once in its constructor and keeps it for all the benchmarks that ask for the same
// number of calls per run. The benchmarks only read the proposals and the log; the records written
// are cleared between iterations.
struct Fixture {
  fs::path folder;
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  // Kept as a member so that the receivers live as long as the shared state they were made with,
  // not just until the constructor returns.
  std::optional<orbrand_engine::Shared::Receivers> receivers;
  std::optional<proof::Writer> writer;
  std::string bot;
  // Id of the first proposal made, the one BM_OneProposalRecord writes about.
  std::string one;
  base::Instant from = *base::Instant::from_unix(1'772'323'200);  // 2026-03-01
  base::Instant to = *base::Instant::from_unix(1'775'001'600);    // 2026-04-01

  // The process id and the number of calls are both in the folder's name, because the two fixtures
  // can be alive in one process and must not open the same database.
  explicit Fixture(int calls_per_run)
      : folder(fs::temp_directory_path() / ("orbrand-proof-write-bench-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(calls_per_run))) {
    fs::create_directories(folder);
    // The time lives on the heap because the store keeps a copy of the lambda after the
    // constructor has returned. Writing through the pointer moves the store's clock, so entries
    // get dates in the month without any waiting.
    auto clock = std::make_shared<std::int64_t>(from.unix_seconds());
    auto opened = orbrand_store::Store::open(folder / "orbrand.db",
                                             {.clock = [clock] { return *base::Instant::from_unix(*clock); }});
    check(opened.ok());
    store = std::make_shared<orbrand_store::SharedStore>(std::move(opened).value());
    auto made = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>());
    shared = made.shared;
    receivers.emplace(std::move(made.receivers));
    auto locked = store->lock();
    auto created = locked->create_bot(orbrand_ipc::NewBot{"Inbox", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt});
    check(created.ok());
    bot = created.value().id;
    // Runs start 5,000 seconds apart: the last, p = 499, starts at 2,495,000 seconds, inside the
    // month's 2,678,400. Each run moves the clock only 70 seconds on, so time never steps back
    // from one run to the next.
    for (int p = 0; p < proposals; ++p) {
      *clock = from.unix_seconds() + p * 5000;
      auto run = locked->start_run(created.value(), "manual");
      check(run.ok());
      // With 200 calls per run this loop writes every entry and the next one none; with 20 it
      // writes 20 and the next one 180, which leaves 500 * 20 = 10,000 entries for the record to
      // quote.
      for (int c = 0; c < calls_per_run; ++c) {
        orbrand_store::AuditEntry entry{"tool_call", bot, run.value(), "mail_read", "read", "allow",
                                        "read mail " + std::to_string(c), true};
        check(locked->audit(entry).ok());
      }
      for (int e = calls_per_run; e < entries_per_proposal; ++e) {
        // No bot and no run, so the entry lengthens the chain but belongs to no proposal's run.
        orbrand_store::AuditEntry entry{"setting", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, "changed setting " + std::to_string(e), true};
        check(locked->audit(entry).ok());
      }
      *clock += 10;
      // Proposed 10 seconds after the run's start and decided 60 seconds later, so the two moments
      // differ.
      orbrand_store::NewAction a;
      a.bot = bot;
      a.run = run.value();
      a.tool = "mail_send";
      a.proposal.title = "Answer " + std::to_string(p);
      a.content_hash = std::to_string(p);
      a.klass = orbrand_policy::ActionClass::Send;
      auto proposed = locked->propose(a);
      check(proposed.ok());
      *clock += 60;
      auto approved = locked->approve(proposed.value().action.id, std::nullopt, a.proposal, std::nullopt,
                                      orbrand_ipc::DecidedVia::App, std::nullopt);
      // Needs both a call without error and a true value in its result; either one missing would
      // leave a proposal undecided.
      check(approved.ok() && approved.value());
      if (p == 0) one = proposed.value().action.id;
    }
    // Records go to a subfolder of their own, apart from the database, so that clear_records can
    // delete them and leave the store as it is.
    writer.emplace(proof::WriterSetup{shared, std::make_shared<orbrand_vault::Memory>(), std::make_shared<Fixed>(),
                                      "bench", folder / "folders"});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void clear_records() {
    std::error_code ec;
    fs::remove_all(folder / "folders", ec);
  }
};

// Each store is built on first use, before the timed loop of the benchmark that asks, and kept
// until the program ends. Only 200 selects the first; any other argument gets the store with 20
// calls per run.
Fixture& fixture(int calls_per_run) {
  if (calls_per_run == entries_per_proposal) {
    static Fixture all(entries_per_proposal);
    return all;
  }
  static Fixture some(20);
  return some;
}

void BM_VerifyWholeChain(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Starting at 0 with the start hash walks the chain from its first entry. The lock is taken
    // anew in each iteration and is part of the time.
    auto walked = f.store->lock()->verify_audit_from(0, orbrand_store::audit_start_hash);
    check(walked.ok());
    benchmark::DoNotOptimize(walked);
  }
}
BENCHMARK(BM_VerifyWholeChain)->Arg(200)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_PeriodRecord(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto written = f.writer->proof_of_period(f.bot, f.from, f.to);
    check(written.ok());
    // Deleting the files is not the writer's work, so it is left out of the time; each iteration
    // then starts without the records of the one before.
    state.PauseTiming();
    f.clear_records();
    state.ResumeTiming();
  }
  state.counters["proposals"] = proposals;
}
BENCHMARK(BM_PeriodRecord)->Arg(200)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_OneProposalRecord(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto written = f.writer->proof_of_action(f.one);
    check(written.ok());
    state.PauseTiming();
    f.clear_records();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneProposalRecord)->Arg(200)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
