// Receipt matching's own costs: candidate selection for 2,000 transactions against 3,000 mails
// beside computing the names of those 5,000 texts alone (good: at most 3 times), reading a
// 2,000-row statement beside its CSV parse alone (good: at most 2 times), and a whole call over
// the test mailbox, which searches the mailbox once whatever the number of transactions.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_value.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_engine/matching.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_engine::matching;

constexpr int transactions_count = 2000;
// Together with transactions_count this sets the size of every benchmark below except the short
// run of BM_WholeCall.
constexpr int hits_count = 3000;

// A town's shops: about 400 of them, each seen in five transactions and among 3,000 mails that
// include newsletters, with names that share beginnings ("Kiwi", "Kiwi Torshov") as shops' do.
std::string shop(int i) {
  static const char* const chains[] = {"Tornvang", "Kiwi", "Rema", "Figma", "Elkjøp", "Nordlys", "Grünerløkka",
                                       "Bakeri", "Apotek", "Sirkel", "Vinmonopolet", "Posten", "Ruter"};
  static const char* const places[] = {"Torshov", "Majorstuen", "Storo", "Sentrum", "Bryn", "Lysaker", "Nydalen",
                                       "Tøyen", "Grorud", "Skøyen", "Ullevål", "Vika", "Ryen", "Økern", "Kalbakken",
                                       "Sagene", "Frogner", "Bislett", "Løren", "Helsfyr", "Etterstad", "Holmlia",
                                       "Furuset", "Stovner", "Vinderen", "Smestad", "Manglerud", "Ensjø", "Ulven",
                                       "Hasle", "Carl Berner"};
  // The chain changes with every step and the place with every thirteenth, so shop(14) is "Kiwi
  // Majorstuen". The names repeat after 13 * 31 = 403 steps. A change to either list must be
  // carried into these numbers and into the 403 below.
  return std::string(chains[i % 13]) + " " + places[(i / 13) % 31];
}
// With 2,000 transactions the first 388 shops come up five times and the last 15 four times.
std::string transaction_text(int i) { return "VISA 4321 " + shop(i % 403) + " AS OSLO"; }
// Since 7 and 600 share no factor, every 600 mails take each number below 600 once. Numbers from
// 403 wrap round: mail 58 gives 406, which is shop 3 again. So shops 0 to 196 get ten mails each
// and the others five. The address differs in every mail.
std::string hit_text(int i) {
  return shop((i * 7) % 600) + " <kvittering@" + std::to_string(i) + ".example> Kvittering " + std::to_string(i);
}

void BM_NamesOfAllTexts(benchmark::State& state) {
  for (auto _ : state) {
    // Adding up the sizes gives each result a use, so the calls can't be optimized away. Building
    // the texts is timed as well, as it is in BM_CandidateSelection, which keeps the ratio between
    // the two fair.
    std::size_t total = 0;
    for (int i = 0; i < transactions_count; ++i) total += names(transaction_text(i)).size();
    for (int i = 0; i < hits_count; ++i) total += names(hit_text(i)).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_NamesOfAllTexts)->Unit(benchmark::kMillisecond);

// The same names, then the index over the mails and each transaction's candidates.
void BM_CandidateSelection(benchmark::State& state) {
  for (auto _ : state) {
    // The hits and the index are built anew in each pass, so the measured time is that of a call
    // starting from nothing. The index takes the list over by move.
    std::vector<IndexedHit> hits;
    hits.reserve(hits_count);
    // The days run over 30 consecutive values, 20,580 to 20,609, and the transactions below use
    // the same range, so both sides fall in the same period.
    for (int i = 0; i < hits_count; ++i) hits.push_back(IndexedHit{.day = 20'580 + i % 30, .names = names(hit_text(i))});
    const HitIndex index(std::move(hits));
    std::size_t total = 0;
    // Each transaction's best two, as the call keeps them.
    for (int i = 0; i < transactions_count; ++i) {
      auto candidates = index.candidates(names(transaction_text(i)), 20'580 + i % 30, 5, 14);
      // Counted before HitIndex::next is handed the same list, so the total doesn't depend on what
      // those two calls leave in it.
      total += candidates.size();
      benchmark::DoNotOptimize(HitIndex::next(candidates));
      benchmark::DoNotOptimize(HitIndex::next(candidates));
    }
    benchmark::DoNotOptimize(total);
    // The total starts from zero in each pass and the input is fixed, so this reports the
    // candidates of one pass and not a sum over all of them.
    state.counters["candidates"] = static_cast<double>(total);
  }
}
BENCHMARK(BM_CandidateSelection)->Unit(benchmark::kMillisecond);

// Writes a header and one row per transaction, with the amount in the fourth column and the fifth
// left empty by the closing semicolon. Row 1500 has the date 17.05.2026 and the amount 1500
// 490,00.
std::string statement() {
  std::string text = "Dato;Forklaring;Rentedato;Ut fra konto;Inn på konto\n";
  for (int i = 0; i < transactions_count; ++i)
    text += std::to_string(1 + i % 28) + ".05.2026;" + transaction_text(i) + ";15.05.2026;" + std::to_string(i) +
            " 490,00;\n";
  return text;
}

void BM_StatementCsvParseAlone(benchmark::State& state) {
  const auto text = statement();
  // Finding the separator is timed together with the parse, since it too has to look at the text.
  for (auto _ : state) benchmark::DoNotOptimize(read_records(text, separator_of(text)));
}
BENCHMARK(BM_StatementCsvParseAlone)->Unit(benchmark::kMillisecond);

void BM_StatementRead(benchmark::State& state) {
  const auto text = statement();
  // An empty value made once outside the loop, so each pass reads the statement with the same
  // arguments.
  const base::json::Value none;
  for (auto _ : state) benchmark::DoNotOptimize(MUST(transactions(text, none, {})));
}
BENCHMARK(BM_StatementRead)->Unit(benchmark::kMillisecond);

// The test mailbox counting its searches.
class Counting final : public orbrand_connectors::Connector {
 public:
  // Shares ownership of the wrapped connector, which must not be null: every method goes straight
  // through to it.
  explicit Counting(std::shared_ptr<orbrand_connectors::Connector> inner) : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  std::string label() const override { return inner_->label(); }
  std::vector<orbrand_connectors::ToolSpec> tools() const override { return inner_->tools(); }
  orbrand_connectors::ServiceAnswer<std::vector<orbrand_connectors::MailHit>> find_mail(
      std::string_view bot, const orbrand_connectors::MailSearch& search, std::uint32_t limit) const override {
    // Counted before the call is passed on, so a search that fails counts too.
    ++searches;
    return inner_->find_mail(bot, search, limit);
  }
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override {
    return inner_->refuse(bot, tool, args);
  }
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override {
    // Counts every tool call whatever the tool's name. Calls to refuse and describe are passed on
    // uncounted.
    ++reads;
    return inner_->call(bot, tool, args);
  }
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override {
    return inner_->describe(bot, tool, args);
  }
  // Mutable because the counting methods are const, and atomic so that no count is lost if calls
  // come from several threads.
  mutable std::atomic<int> searches{0};
  mutable std::atomic<int> reads{0};

 private:
  std::shared_ptr<orbrand_connectors::Connector> inner_;
};

// A whole call: 2,000 transactions (or 20) against 3,000 mails of which a few carry receipts.
void BM_WholeCall(benchmark::State& state) {
  // The number comes from the Arg values at the registration. One more line is added to the file
  // below, so the call sees 21 or 2,001 transactions.
  const int count = static_cast<int>(state.range(0));
  shared_test::World world;
  const auto user = world.home.path() / "me";
  // Set before the bot and the Matching object are made, and put back when the function returns.
  // The Oslo zone agrees with the +02:00 of the mails' times in May.
  testing_support::ScopedEnv folders("ORBRAND_FOLDERS", (user / "Orbrand").c_str());
  testing_support::ScopedTz tz("Europe/Oslo");
  const auto bot = world.bot("Regnskap");
  std::filesystem::create_directories(user / "Orbrand" / "Regnskap");
  std::string csv = "Dato;Tekst;Beløp\n";
  // These lines are for 1,00 while every mail speaks of 1 490,00, so none of them has a mail with
  // its amount. Only the Tornvang line after them does.
  for (int i = 0; i < count; ++i) csv += std::to_string(1 + i % 28) + ".05.2026;Kortkjøp " + std::to_string(i) + ";-1,00\n";
  csv += "14.05.2026;Tornvang;-1 490,00\n";
  // The unnamed stream is flushed and closed at the end of the statement, so the file is complete
  // before any call reads it.
  std::ofstream(user / "Orbrand" / "Regnskap" / "konto.csv") << csv;
  const auto folder = world.home.path() / "testpost";
  auto testpost = MUST(orbrand_connectors::testpost::Testpost::open(folder));
  std::string inbox = "[";
  // Puts a comma before every mail but the first and pads the day to two digits: i = 8 gives
  // 2026-05-09 and i = 9 gives 2026-05-10.
  for (int i = 0; i < hits_count; ++i)
    inbox += std::string(i > 0 ? "," : "") + R"({"id":"m)" + std::to_string(i) + R"(","from":"Butikk )" +
             std::to_string(i) + R"( <a@b.example>","to":["du@orbrand.example"],"subject":"Kvittering","body":"1 490,00 kr",)" +
             R"("received_at":"2026-05-)" + (i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28) + R"(T10:00:00+02:00"})";
  // This mail has the name, the amount and the day of the last line in konto.csv. Its leading
  // comma relies on at least one mail before it.
  inbox += R"(,{"id":"t","from":"Tornvang <a@tornvang.no>","to":["du@orbrand.example"],"subject":"Kvittering",)"
           R"("body":"1 490,00 kr","received_at":"2026-05-14T10:00:00+02:00"}])";
  std::ofstream(folder / "inbox.json") << inbox;
  // The pointer is kept here as well as in the connector list, so the counts can be read after the
  // loop.
  auto counting = std::make_shared<Counting>(testpost);
  const Matching matching(world.home.path(), {counting}, world.shared);
  const auto args = MUST(base::json::Value::parse(R"({"file":"konto.csv"})"));
  for (auto _ : state) benchmark::DoNotOptimize(MUST(matching.call(bot, "mail_match_transactions", args)));
  // The counters run over all passes, so they are divided by the passes to give a figure per call.
  // The casts keep the fraction that integer division would drop.
  state.counters["searches_per_call"] = static_cast<double>(counting->searches) / static_cast<double>(state.iterations());
  state.counters["reads_per_call"] = static_cast<double>(counting->reads) / static_cast<double>(state.iterations());
}
// Running both sizes shows how time and reads grow with the transactions, while the searches per
// call should stay the same.
BENCHMARK(BM_WholeCall)->Arg(20)->Arg(transactions_count)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs the benchmarks registered in the program, so a program can hold this
// line just once.
BENCHMARK_MAIN();
