// Shadow mode's comparison over 200 read mails whose mailbox answers each fate after 20 ms,
// against 200 plain 20 ms waits in the same run: the comparison should cost nothing beyond the
// mailbox's own time. And the rehearsal report of a run with 500 rehearsed proposals, made at
// every run end of a rehearsing bot.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_engine/rehearsal.hpp"
#include "orbrand_engine/shadow.hpp"

namespace {

namespace shadow = orbrand_engine::shadow;
using orbrand_connectors::MessageFate;
using orbrand_connectors::ServiceAnswer;

// Shared by both mailbox benchmarks, whose times can only be compared while they wait for the same
// number of mails.
constexpr int mails = 200;
constexpr auto mailbox_time = std::chrono::milliseconds(20);

// Builds the recorded read calls with ids m0, m1 and so on, and senders spread over 17 domains.
std::vector<orbrand_engine::replay::Call> reads_of(int count) {
  std::vector<orbrand_engine::replay::Call> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = "m" + std::to_string(i);
    out.push_back({base::Instant{}, "testpost_read_message", base::json::Value::parse(R"({"id":")" + id + "\"}").value(),
                   "From: Sender " + std::to_string(i) + " <s@firm" + std::to_string(i % 17) +
                       ".example>\nTo: me@home.example\nSubject: Mail number " + std::to_string(i) + "\n\nBody.",
                   false});
  }
  return out;
}

void BM_ShadowTally200(benchmark::State& state) {
  const auto calls = reads_of(mails);
  std::vector<orbrand_ipc::Action> proposals;
  // Every third mail gets an archive proposal: 0, 3, up to 198, which makes 67. The ids are formed
  // as in reads_of, so each proposal points at a mail that was read.
  for (int i = 0; i < mails; i += 3) {
    orbrand_ipc::Action archive;
    archive.tool = "testpost_archive";
    archive.status = orbrand_ipc::ActionStatus::Simulated;
    archive.payload = base::json::Value::parse(R"({"id":"m)" + std::to_string(i) + "\"}").value();
    proposals.push_back(std::move(archive));
  }
  // The answer depends only on the id's length, so it is the same in each iteration: m5 gives true
  // and false, m42 false and true, m123 true and false.
  const shadow::Fate fate = [](std::string_view, std::string_view id) -> ServiceAnswer<MessageFate> {
    std::this_thread::sleep_for(mailbox_time);
    return base::Result<MessageFate>(MessageFate{id.size() % 2 == 0, id.size() % 3 == 0});
  };
  for (auto _ : state) {
    // Picking out the mails and the intents is inside the timed loop, so their cost counts towards
    // the comparison's.
    auto tally = shadow::compare(shadow::mails_read(calls), shadow::intents_of(proposals), fate);
    benchmark::DoNotOptimize(tally);
  }
}
// The count is fixed because the library otherwise chooses it by CPU time, and a sleeping thread
// uses almost none, so it would ask for far too many passes.
BENCHMARK(BM_ShadowTally200)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor for the comparison above: 200 waits of 20 ms one after another take at least 4
// seconds.
void BM_MailboxAlone200(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < mails; ++i) std::this_thread::sleep_for(mailbox_time);
  }
}
BENCHMARK(BM_MailboxAlone200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RehearsalReport500(benchmark::State& state) {
  std::vector<orbrand_ipc::Action> simulated(500);
  for (std::size_t i = 0; i < simulated.size(); ++i) {
    // Walks through the action classes in turn, so the report has proposals of each class to deal
    // with.
    simulated[i].klass = orbrand_policy::all_action_classes[i % orbrand_policy::all_action_classes.size()];
    simulated[i].proposal.title = "Proposal number " + std::to_string(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_engine::rehearsal::report(simulated, orbrand_i18n::Lang::En));
}
BENCHMARK(BM_RehearsalReport500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
