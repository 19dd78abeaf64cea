// What the warnings on a proposal cost on a grown store, how long a stalling business register
// holds the card back, and the memory the outside-text record takes at its caps.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_gateway/outside.hpp"
#include "outside_support.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace {

using gateway_test::MailConnector;
using gateway_test::World;

// 10,000 carried-out proposals of one to three recipients, 5,000 met accounts, 500 thread items
// and 64 KB of outside text in the run.
struct Grown {
  World world;
  std::string bot;
  std::string run = "run-1";
  MailConnector connector;
  base::json::Value args;

  // The account 3000 11 11449 and pay@supplier-billing.no also occur in the outside text the
  // constructor records, and 910000004 is the organisation it sets in the hooks. Neither recipient
  // is among the generated personN addresses.
  static base::json::Value payment() {
    return MUST(base::json::Value::parse(
      R"({"to":["Ola <ola@new.no>","kari@family.no"],"subject":"Invoice 4711",)"
      R"("body":"Pay 3000 11 11449, KID: 12345678903. From org.nr 910000004 MVA. Ask pay@supplier-billing.no.",)"
      R"("invoice":"From: a@usual.no\nFakturanummer: 4711\nÅ betale: kr 1 250,00"})"));
  }

  Grown() {
    args = payment();
    world.hooks->set_organisation("910000004", orbrand_ipc::OrgStatus{.found = true, .name = "Firm AS", .vat = true});
    bot = world.bot("Pay the rent to 1234.56.78903 each month. Mail from *.example.no. is ours.");
    for (int i = 0; i < 10'000; ++i) {
      std::vector<std::string> to;
      // i * 3 + r never repeats, so each address is new: i = 5 gives person15 to person17 at
      // domain5.no. The loop makes 19,999 recipients in all.
      for (int r = 0; r <= i % 3; ++r) to.push_back("person" + std::to_string(i * 3 + r) + "@domain" + std::to_string(i % 700) + ".no");
      world.carried_out(bot, to);
    }
    {
      // The block ends the lock before outside_text is called below.
      auto store = world.store->lock();
      // Spreads the accounts over 1,000 senders, five each, and the step of 7 keeps the
      // eleven-digit numbers distinct.
      for (int i = 0; i < 5'000; ++i)
        (void)store->see_account("sender" + std::to_string(i % 1'000) + ".no", std::to_string(10'000'000'000LL + i * 7));
      for (int i = 0; i < 500; ++i) {
        // Every tenth item is the user's: 50 against 450 from the assistant.
        if (i % 10 == 0)
          (void)MUST(store->append_item(bot, tavik_core::model::User{.text = "Please pay invoice " + std::to_string(i)}));
        else
          (void)MUST(store->append_item(bot, tavik_core::model::Assistant{.text = "Done " + std::to_string(i)}));
      }
    }
    std::string text = "From: faktura@supplier.no\nPay 3000 11 11449 or ask pay@supplier-billing.no.\n";
    while (text.size() < 64 * 1024) text += "The quick brown fox pays invoice 12 at https://example.com/pay now. ";
    // Recorded under the same bot and run that BM_FlagsFor passes to flags_for.
    world.core->outside_text(bot, run, "Supplier <faktura@supplier.no>", text);
  }
};

// Filled once, on first use and outside the timed loops; both benchmarks that call it share the
// one store.
Grown& grown() {
  static Grown instance;
  return instance;
}

void BM_FlagsFor(benchmark::State& state) {
  auto& g = grown();
  for (auto _ : state) {
    auto flags = g.world.core->flags_for(g.bot, g.run, g.connector, "mail_send", g.args);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(BM_FlagsFor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's own reads that any warning on recipients needs.
void BM_SentRecipientsAndItems(benchmark::State& state) {
  auto& g = grown();
  for (auto _ : state) {
    // Taken anew in each iteration, so the time includes locking.
    auto store = g.world.store->lock();
    auto sent = store->sent_recipients();
    auto items = store->items(g.bot, std::nullopt, 500);
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SentRecipientsAndItems)->Unit(benchmark::kMillisecond)->UseRealTime();

// Six uncached mentions while every register look-up stalls until its 4-second timeout.
class StallingHooks final : public gateway_test::PlainHooks {
 public:
  std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view) override {
    // Six look-ups one after another would take 24 seconds; a shorter time means they overlap or
    // the wait is cut off.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return std::nullopt;
  }
};

void BM_SixMentionsStallingRegister(benchmark::State& state) {
  testing_support::TempHome home;
  // home is declared first so that the folder outlives the store and the core, which are destroyed
  // before it.
  auto store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(home.path() / "o.db")));
  orbrand_gateway::Core core(store, {}, std::make_shared<StallingHooks>(), std::nullopt);
  MailConnector connector;
  const auto args = MUST(base::json::Value::parse(
      R"({"o":"org 910000004, org 910712713, org 910791907, org 910871099, org 910950282, org 911108666"})"));
  for (auto _ : state) {
    auto flags = core.flags_for("bot", std::nullopt, connector, "mail_send", args);
    benchmark::DoNotOptimize(flags);
  }
}
// A single iteration on a fresh core leaves no earlier look-up to draw on. Real time is needed
// because sleeping threads use almost no CPU time.
BENCHMARK(BM_SixMentionsStallingRegister)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Linux only: the second field of statm is the resident size in pages, hence the multiplication.
// If the file can't be read, the result is 0.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 64 runs, each holding 2,097,152 bytes of whole text and then values up to 4,194,303 bytes.
void BM_OutsideRecordAtItsCaps(benchmark::State& state) {
  std::string whole(orbrand_gateway::Outside::whole_bytes, 'x');
  for (std::size_t i = 0; i + 80 < whole.size(); i += 80) whole[i] = '\n';
  std::string values;
  // Each line is 20 bytes and distinct, so this makes 115,000 addresses. With the 2,097,152 bytes
  // of whole text that comes to 4,397,152, more than a run holds, so the upper cap is reached.
  for (int i = 0; values.size() < 2'300'000; ++i) values += "u" + std::to_string(1'000'000 + i) + "@example.no\n";
  for (auto _ : state) {
    // Read after whole and values are built, so that their own memory stays out of the difference.
    const auto before = resident_bytes();
    {
      orbrand_gateway::Outside outside;
      for (int run = 0; run < 64; ++run) {
        outside.add("run-" + std::to_string(run), "mail", whole);
        outside.add("run-" + std::to_string(run), "mail", values);
      }
      std::size_t held = 0;
      for (const auto& run : outside.runs())
        for (const auto& text : outside.texts(run)) held += text->text.size();
      state.counters["held_MB"] = static_cast<double>(held) / 1e6;
      // Must be read inside this block, while outside still holds its texts.
      state.counters["resident_MB"] = static_cast<double>(resident_bytes() - before) / 1e6;
    }
  }
}
// One iteration, since memory freed by an earlier one could be reused and make the growth look
// smaller.
BENCHMARK(BM_OutsideRecordAtItsCaps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


