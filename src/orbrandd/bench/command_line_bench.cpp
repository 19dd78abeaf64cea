// The command line's own times, measured on the built program: `orbrandd status` against an idle
// daemon beside the same program failing at once on a missing socket; `send` from exec to the
// first streamed text on standard output, against the real daemon whose bot's agent (a stand-in
// for the maker's agent under the real sandbox) streams at once, and against a stand-in daemon
// (tests/fakes/fake_daemon.py) that streams at once; `verify-audit` on the realistic store's
// 1M-entry audit chain beside the store's own walk of the same chain in this process, and beside
// the floor under both: the bare walk, the same SELECT stepped with its columns read, nothing
// hashed; and the sqlite3 program's walk of the same columns, a whole program run as the command
// is. Good is the command within 1.25 times the walk.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child.hpp"
#include "command_line.hpp"
#include <sqlite3.h>

#include "orbrand_store/store.hpp"
#include "realistic_store.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orbrandd_test::Child;
using orbrandd_test::ChildOptions;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One command run to its end: the wall time from exec to the moment its end was seen.
double timed_command(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {orbrandd_test::daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto started = Clock::now();
  Child command(ChildOptions{argv, {}});
  command.wait_exit();
  return seconds_between(started, command.ended_at());
}

// The real daemon serving an empty home; the same status request every time.
void StatusOnAnIdleDaemon(benchmark::State& state) {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  Child daemon(ChildOptions{{orbrandd_test::daemon_program(), "serve"},
                            {{"ORBRAND_LOGIN_PATH", "off"}, {"ORBRAND_SOCKET", std::nullopt}}});
  if (!daemon.wait_for_err("listening on")) return state.SkipWithError("no listening line");
  for (auto _ : state) state.SetIterationTime(timed_command({"status"}));
  daemon.signal(SIGTERM);
  daemon.wait_exit();
}

void StatusFailingFastOnAMissingSocket(benchmark::State& state) {
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  for (auto _ : state) state.SetIterationTime(timed_command({"status"}));
}

// From exec of `send` to its first streamed text on standard output, the bot's agent warm (its
// first turn is not timed).
void SendToTheFirstDeltaOnTheRealDaemon(benchmark::State& state) {
  testing_support::TempHome user;  // first: the later temporary home is ORBRAND_HOME
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  testing_support::ScopedEnv user_home("HOME", user.path().c_str());
  testing_support::ScopedEnv webhook("ORBRAND_WEBHOOK_PORT", "0");
  testing_support::ScopedEnv confine("ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str());
  fs::create_directories(user.path() / ".tavik" / "agent");
  const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/mailing_tavik.py";
  Child daemon(ChildOptions{{orbrandd_test::daemon_program(), "serve"},
                            {{"ORBRAND_LOGIN_PATH", "off"},
                             {"ORBRAND_LOCAL_MODEL", "off"},
                             {"ORBRAND_SOCKET", std::nullopt},
                             {"ORBRAND_AGENT_TAVIK", agent.string()}}});
  if (!daemon.wait_for_err("listening on")) return state.SkipWithError("no listening line");
  const auto made = testing_support::run({orbrandd_test::daemon_program(), "new", "Bench"});
  if (made.exit_code != 0 || made.out.empty()) return state.SkipWithError(made.err.c_str());
  const std::string bot = made.out.substr(0, made.out.size() - 1);
  if (const auto first = testing_support::run({orbrandd_test::daemon_program(), "send", bot, "wake up"});
      first.out.find("heard") == std::string::npos)
    return state.SkipWithError(("no first turn: " + first.err).c_str());
  for (auto _ : state) {
    const auto started = Clock::now();
    Child command(ChildOptions{{orbrandd_test::daemon_program(), "send", bot, "hi"}, {}});
    if (!command.wait_for_out("heard")) return state.SkipWithError("no streamed text");
    state.SetIterationTime(seconds_between(started, Clock::now()));
    command.wait_exit();
  }
  daemon.signal(SIGTERM);
  daemon.wait_exit();
}

// The same against the stand-in daemon: what the command line itself takes.
void SendToTheFirstDelta(benchmark::State& state) {
  testing_support::TempHome home;
  using namespace command_line_test;
  const std::string ok = R"({"result":{"type":"ok"}})";
  app_testing::FakeDaemon fake(
      home.path(), script({{"subscribe", ok}, {"send", ok}}, "send",
                          {event_line(orbrand_ipc::Event{orbrand_ipc::event::Delta{"b1", "Hello"}}),
                           item_line("b1", tavik_core::model::TurnSummary{})}));
  if (!fake.ok()) return state.SkipWithError(fake.error().c_str());
  for (auto _ : state) {
    const auto started = Clock::now();
    Child command(ChildOptions{{orbrandd_test::daemon_program(), "send", "b1", "hi"}, {}});
    if (!command.wait_for_out("Hello")) return state.SkipWithError("no streamed text");
    state.SetIterationTime(seconds_between(started, Clock::now()));
    command.wait_exit();
  }
}

// The realistic store (made once, kept in the build folder) linked in as a home's database.
struct AuditHome {
  testing_support::TempHome home;
  bool ready = false;
  explicit AuditHome(benchmark::State& state) {
    auto made = orbrand_store::bench::make_realistic_home(home.path(), orbrand_store::bench::RealisticHome::reading);
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
    ready = true;
  }
};

void VerifyAuditCommandOn1M(benchmark::State& state) {
  AuditHome audit(state);
  if (!audit.ready) return;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (audit.home.path() / "nobody.sock").c_str());
  for (auto _ : state) state.SetIterationTime(timed_command({"verify-audit"}));
}

void VerifyAuditInProcessOn1M(benchmark::State& state) {
  AuditHome audit(state);
  if (!audit.ready) return;
  for (auto _ : state) {
    auto store = orbrand_store::Store::open_readonly(audit.home.path() / "orbrand.db");
    if (!store) return state.SkipWithError(store.error().to_string().c_str());
    auto walked = store->verify_audit();
    if (!walked) return state.SkipWithError(walked.error().to_string().c_str());
    benchmark::DoNotOptimize(*walked);
  }
}

void BareWalkOn1M(benchmark::State& state) {
  AuditHome audit(state);
  if (!audit.ready) return;
  const fs::path file = audit.home.path() / "orbrand.db";
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return state.SkipWithError("open");
    sqlite3_stmt* walk = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash "
                       "FROM audit_log WHERE id > 0 ORDER BY id",
                       -1, &walk, nullptr);
    std::size_t bytes = 0;
    std::int64_t rows = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) {
      for (int i = 1; i < 12; ++i)
        if (i != 9 && sqlite3_column_type(walk, i) != SQLITE_NULL) {
          (void)sqlite3_column_text(walk, i);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(walk, i));
        }
      ++rows;
    }
    sqlite3_finalize(walk);
    sqlite3_close_v2(db);
    if (rows != 1'000'000) return state.SkipWithError("not a million rows");
    benchmark::DoNotOptimize(bytes);
  }
}

// The same walk by the sqlite3 program, a whole program run like the command: the twelve columns
// of every entry in id order, written to /dev/null in its plain list form.
void Sqlite3ProgramWalkOn1M(benchmark::State& state) {
  AuditHome audit(state);
  if (!audit.ready) return;
  const std::string file = (audit.home.path() / "orbrand.db").string();
  const std::string walk =
      "SELECT id, at, kind, bot_id, run_id, tool, class, decision, detail, ok, prev_hash, hash "
      "FROM audit_log WHERE id > 0 ORDER BY id";
  for (auto _ : state) {
    const auto started = Clock::now();
    Child program(ChildOptions{{"/usr/bin/sh", "-c", "exec /usr/bin/sqlite3 -readonly \"$0\" \"$1\" > /dev/null", file, walk},
                               {}});
    program.wait_exit();
    state.SetIterationTime(seconds_between(started, program.ended_at()));
  }
}

}  // namespace

BENCHMARK(StatusOnAnIdleDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(StatusFailingFastOnAMissingSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(SendToTheFirstDeltaOnTheRealDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(SendToTheFirstDelta)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(VerifyAuditCommandOn1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(VerifyAuditInProcessOn1M)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BareWalkOn1M)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Sqlite3ProgramWalkOn1M)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
