// list_bots of many bots with long instructions (20 KB each, lines, quotes and Norwegian letters
// in them), asked of the built daemon over its socket until the whole reply line is read, beside
// its floor in the same run: writing that reply's JSON line from the bots it carries. The round
// trip should follow the reply's size: for 5,000 bots at most three times the floor, and 500
// bots at most a tenth of 5,000. The figures side by side are printed at the end: the medians of
// rounds that take the four in turn, so that a machine busier for a while weighs on all of them.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "child.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t instructions_bytes = 20 * 1024;

std::string instructions() {
  const std::string paragraph =
      "Answer the customer politely and check the invoice number against the ledger before you write.\n"
      "Never send money: propose it, and say \"why\" in one line. Kari Nordmann p\u00e5 Bl\u00e5b\u00e6rveien "
      "f\u00e5r svar innen fredag.\n";
  std::string text;
  while (text.size() < instructions_bytes) text += paragraph;
  text.resize(instructions_bytes);
  // Never end inside a letter of two bytes.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// A home whose store holds `bots` bots, served by the built daemon.
struct Home {
  testing_support::TempHome home;
  std::unique_ptr<orbrandd_test::Child> daemon;
  std::string error;

  explicit Home(int bots) {
    if (auto made = orbrand_store::Store::open(home.path() / "orbrand.db"); !made) {
      error = made.error().to_string();
      return;
    }
    sqlite3* db = nullptr;
    sqlite3_open((home.path() / "orbrand.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* bot = nullptr;
    sqlite3_stmt* thread = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bots (id, name, instructions, agent, created_at) VALUES (?1, ?2, ?3, 'claude', ?4)",
                       -1, &bot, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO threads (id, bot_id, created_at) VALUES (?1, ?1, ?2)", -1, &thread, nullptr);
    const std::string text = instructions();
    for (int i = 0; i < bots && error.empty(); ++i) {
      char id[40], at[40];
      std::snprintf(id, sizeof id, "%08x-0000-7000-8000-%012x", i, i);
      std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02dZ", i / 3600 % 24, i / 60 % 60, i % 60);
      const std::string name = "Bot " + std::to_string(i);
      sqlite3_bind_text(bot, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(bot, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(bot, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_text(bot, 4, at, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(thread, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(thread, 2, at, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(bot) != SQLITE_DONE || sqlite3_step(thread) != SQLITE_DONE) error = sqlite3_errmsg(db);
      sqlite3_reset(bot);
      sqlite3_reset(thread);
    }
    sqlite3_finalize(bot);
    sqlite3_finalize(thread);
    sqlite3_exec(db, error.empty() ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (!error.empty()) return;
    daemon = std::make_unique<orbrandd_test::Child>(orbrandd_test::served_daemon("0", {{"ORBRAND_NOTIFY", "off"}}));
    if (!daemon->wait_for_err("listening on", std::chrono::seconds(120))) error = "the daemon did not start";
  }
  fs::path socket() const { return home.path() / "run" / "orbrandd.sock"; }
  ~Home() {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    daemon->wait_exit();
  }
};

// One connection to the daemon; a line is read with large reads into a buffer kept from line to
// line, each read searched only where it is new. A reply of 100 MB copied out, or read into a
// buffer grown afresh for each, would cost this client as much as the daemon's writing of it.
class Connection {
 public:
  explicit Connection(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd_ = base::Fd();
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next line, valid until the next call.
  std::optional<std::string_view> line() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t scanned = 0;
    for (;;) {
      if (const void* found = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
        begin_ = at + 1;
        return std::string_view(buffer_.data(), at);
      }
      scanned = end_;
      if (buffer_.size() - end_ < chunk) buffer_.resize(std::max(buffer_.size() * 2, end_ + chunk));
      const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
      if (n <= 0) return std::nullopt;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static constexpr std::size_t chunk = 1 << 20;
  base::Fd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // where the bytes after the last line handed out start
  std::size_t end_ = 0;    // where what was read ends
};

std::map<int, std::unique_ptr<Home>>& homes() {
  static std::map<int, std::unique_ptr<Home>> made;
  return made;
}

Home& home_of(int bots) {
  auto& made = homes()[bots];
  if (!made) made = std::make_unique<Home>(bots);
  return *made;
}

// The reply line of one list_bots, to write again for the floor.
std::map<int, std::string>& replies() {
  static std::map<int, std::string> kept;
  return kept;
}

// One connection's list_bots, from the request to the reply's line read whole.
struct Asking {
  Connection connection;
  std::string error;

  explicit Asking(const Home& home) : connection(home.socket()) {
    if (!connection.send("{\"id\":1,\"method\":\"hello\",\"params\":{\"version\":1}}\n") || !connection.line())
      error = "no hello";
    // One list untimed first: a daemon opens its handle for lists at its first, and this client's
    // buffer grows to the line's size once; neither is part of what each list costs.
    else if (!list())
      error = "no first list";
  }
  // The seconds the list took, and its reply kept; none when it failed.
  std::optional<double> list(std::string* kept = nullptr) {
    const auto started = Clock::now();
    if (!connection.send("{\"id\":2,\"method\":\"list_bots\"}\n")) return std::nullopt;
    const auto reply = connection.line();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    if (!reply || !reply->starts_with("{\"kind\":\"reply\",\"id\":2,\"result\"")) return std::nullopt;
    if (kept) kept->assign(*reply);
    return took;
  }
};

// The seconds to write the reply's line again from the bots it carries.
double write_again(const orbrand_ipc::ServerMessage& message) {
  const auto started = Clock::now();
  std::string line = orbrand_ipc::write_server_message(message);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  benchmark::DoNotOptimize(line);
  return took;
}

// The mean seconds of a list asked again as soon as the last was read, by number of bots.
std::map<int, double>& back_to_back() {
  static std::map<int, double> kept;
  return kept;
}

void BM_ListBotsOverTheSocket(benchmark::State& state) {
  const int bots = static_cast<int>(state.range(0));
  Home& home = home_of(bots);
  if (!home.error.empty()) return state.SkipWithError(home.error.c_str());
  Asking asking(home);
  if (!asking.error.empty()) return state.SkipWithError(asking.error.c_str());
  std::string reply;
  double seconds = 0;
  for (auto _ : state) {
    const auto took = asking.list(&reply);
    if (!took) return state.SkipWithError("no reply");
    state.SetIterationTime(*took);
    seconds += *took;
  }
  state.counters["reply_MB"] = static_cast<double>(reply.size() + 1) / 1e6;
  replies()[bots] = std::move(reply);
  back_to_back()[bots] = seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListBotsOverTheSocket)->Arg(500)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBotsOverTheSocket)->Arg(5000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: the reply's JSON line written from the bots it carries, in this process.
void BM_WriteTheReplyLine(benchmark::State& state) {
  const int bots = static_cast<int>(state.range(0));
  const auto kept = replies().find(bots);
  if (kept == replies().end()) return state.SkipWithError("no reply read to write again");
  auto message = orbrand_ipc::read_server_message(kept->second);
  if (!message) return state.SkipWithError(message.error().to_string().c_str());
  for (auto _ : state) state.SetIterationTime(write_again(*message));
}
BENCHMARK(BM_WriteTheReplyLine)->Arg(500)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The seconds of each figure in every round, by name and number of bots, for the table at the end.
std::map<std::pair<std::string, int>, std::vector<double>>& rounds() {
  static std::map<std::pair<std::string, int>, std::vector<double>> kept;
  return kept;
}

// Rounds of the four figures in turn: the list of 500 bots and its floor, then 5,000 and its floor.
void BM_InTurn(benchmark::State& state) {
  std::map<int, std::unique_ptr<Asking>> asking;
  std::map<int, orbrand_ipc::ServerMessage> messages;
  for (const int bots : {500, 5000}) {
    Home& home = home_of(bots);
    if (!home.error.empty()) return state.SkipWithError(home.error.c_str());
    asking[bots] = std::make_unique<Asking>(home);
    if (!asking[bots]->error.empty()) return state.SkipWithError(asking[bots]->error.c_str());
    std::string reply;
    if (!asking[bots]->list(&reply)) return state.SkipWithError("no reply");
    auto message = orbrand_ipc::read_server_message(reply);
    if (!message) return state.SkipWithError(message.error().to_string().c_str());
    messages.emplace(bots, std::move(message).value());
  }
  for (auto _ : state) {
    double took = 0;
    for (const int bots : {500, 5000}) {
      const auto listed = asking[bots]->list();
      if (!listed) return state.SkipWithError("no reply");
      rounds()[{"list_bots", bots}].push_back(*listed);
      rounds()[{"floor", bots}].push_back(write_again(messages.at(bots)));
      took += *listed;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_InTurn)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// Honest requests while eight clients ask list_bots at once, each twice: `hello` and `status` on a
// connection of their own, one after the other, until the lists are all read. Their round trips'
// p50, p99 and most are printed at the end.
std::map<std::string, std::vector<double>>& waits() {
  static std::map<std::string, std::vector<double>> kept;
  return kept;
}

void BM_HonestRequestsWhileEightList(benchmark::State& state) {
  const int bots = static_cast<int>(state.range(0));
  Home& home = home_of(bots);
  if (!home.error.empty()) return state.SkipWithError(home.error.c_str());
  const std::string hello = "{\"id\":1,\"method\":\"hello\",\"params\":{\"version\":1}}\n";
  Connection honest(home.socket());
  if (!honest.send(hello) || !honest.line()) return state.SkipWithError("no hello");
  for (auto _ : state) {
    std::atomic<int> listing{8};
    std::atomic<bool> failed{false};
    std::vector<std::thread> listers;
    for (int i = 0; i < 8; ++i)
      listers.emplace_back([&] {
        Connection connection(home.socket());
        bool ok = connection.send(hello) && connection.line();
        for (int round = 0; ok && round < 2; ++round) {
          ok = connection.send("{\"id\":2,\"method\":\"list_bots\"}\n");
          const auto reply = ok ? connection.line() : std::nullopt;
          ok = reply && reply->starts_with("{\"kind\":\"reply\",\"id\":2,\"result\"");
        }
        if (!ok) failed = true;
        --listing;
      });
    const auto started = Clock::now();
    for (std::uint64_t asked = 0; listing.load() > 0 && !failed.load(); ++asked) {
      const bool says_hello = asked % 2 == 0;
      const auto sent = Clock::now();
      if (!honest.send(says_hello ? hello : "{\"id\":3,\"method\":\"status\"}\n") || !honest.line()) {
        failed = true;
        break;
      }
      const double took = std::chrono::duration<double>(Clock::now() - sent).count();
      waits()[says_hello ? "hello" : "status"].push_back(took);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& lister : listers) lister.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (failed) return state.SkipWithError("a list or an honest request failed");
  }
}
BENCHMARK(BM_HonestRequestsWhileEightList)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  const std::size_t middle = seconds.size() / 2;
  return seconds.size() % 2 == 1 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2;
}

void print_figures() {
  std::printf("\nlist_bots beside its floor (writing the reply's JSON line), medians of %zu rounds in turn:\n",
              rounds()[{"list_bots", 5000}].size());
  for (const int bots : {500, 5000}) {
    const double asked = median(rounds()[{"list_bots", bots}]), floor = median(rounds()[{"floor", bots}]);
    std::printf("  %5d bots: list_bots %8.1f ms, floor %8.1f ms, %.2f times the floor\n", bots, asked * 1e3,
                floor * 1e3, floor > 0 ? asked / floor : 0.0);
  }
  const double small = median(rounds()[{"list_bots", 500}]), large = median(rounds()[{"list_bots", 5000}]);
  if (large > 0) std::printf("  500 bots take %.3f of the time of 5,000\n", small / large);
  // In turn, the list of 500 follows 100 MB read and written by others; asked again at once, it
  // finds the daemon as its last list left it.
  const double again_small = back_to_back()[500], again_large = back_to_back()[5000];
  if (again_large > 0)
    std::printf("  asked back to back (means): 500 bots %.1f ms, 5,000 bots %.1f ms, %.3f of the time\n",
                again_small * 1e3, again_large * 1e3, again_small / again_large);
  for (auto& [method, took] : waits()) {
    if (took.empty()) continue;
    std::sort(took.begin(), took.end());
    const auto at = [&](double share) { return took[static_cast<std::size_t>(share * static_cast<double>(took.size() - 1))]; };
    std::printf("  %s while eight clients list 5,000 bots: p50 %.1f ms, p99 %.1f ms, most %.1f ms (%zu asked)\n",
                method.c_str(), at(0.5) * 1e3, at(0.99) * 1e3, took.back() * 1e3, took.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  homes().clear();
  benchmark::Shutdown();
  return 0;
}
