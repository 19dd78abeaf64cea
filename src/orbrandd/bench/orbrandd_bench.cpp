// The daemon's own times, measured on the built program as a session starts it: exec to the
// listening line on an empty home (login PATH off) beside the same program's exec-and-exit in
// command mode, and on a home with 100k transcript items and 100k audit entries; the hand-over
// from an old daemon that stops when asked, against that daemon's own exit; SIGTERM to exit
// when idle.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orbrandd_test::Child;
using orbrandd_test::ChildOptions;

// Both points come from the steady clock, so a change of the system time can't bend a measurement.
double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The words follow the program's name in argv: none starts the daemon itself, while a word such as
// "Serve" takes the command path. The login PATH lookup is off in both, so the two times can be
// compared.
std::unique_ptr<Child> start_daemon(const std::vector<std::string>& words = {}) {
  std::vector<std::string> argv = {orbrandd_test::daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return std::make_unique<Child>(ChildOptions{argv,
                                              {{"ORBRAND_LOGIN_PATH", "off"},
                                               {"ORBRAND_SOCKET", std::nullopt},
                                               {"ORBRAND_LOG_TO_FILE", std::nullopt},
                                               {"SPDLOG_LEVEL", std::nullopt}}});
}

// Waits for the exit as well, so that the daemon is gone before the caller's temporary home is
// removed and the next iteration starts.
void stop(Child& daemon) {
  daemon.signal(SIGTERM);
  daemon.wait_exit();
}

// A store with 100k transcript items of one bot and a 100k-entry audit chain, made once and kept
// in the build folder; each run copies it.
fs::path store_with_history() {
  // The static runs the lambda once per process, and the exists check below spares later processes
  // the work. If the lambda throws, nothing is kept and the next call tries again.
  static const fs::path made = [] {
    const fs::path folder = fs::path(ORBRAND_BINARY_DIR) / "bench-data";
    const fs::path path = folder / "orbrandd-100k-items-100k-audit-v1.db";
    if (fs::exists(path)) return path;
    fs::create_directories(folder);
    // Built under another name and renamed only when complete, so a run that breaks off can't
    // leave a half-filled store where the exists check would accept it.
    const fs::path partial = path.string() + ".partial";
    std::error_code ignored;
    // Leftovers of a broken run go first, the -wal and -shm files too: SQLite could otherwise
    // apply an old log to the new database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix, ignored);
    std::fprintf(stderr, "making the store with 100k items and 100k audit entries once: %s\n", path.c_str());
    {
      auto store = orbrand_store::Store::open(partial);
      if (!store) throw std::runtime_error(store.error().to_string());
      auto bot = store->create_bot({"Bench", "bookkeeper", "", std::nullopt, std::nullopt});
      if (!bot) throw std::runtime_error(bot.error().to_string());
      // Audit entries go through the store's own audit() one at a time, so that the chain is made
      // by the code that keeps it. Dividing by 10 puts ten entries in each run: 0 to 9 in run-0,
      // 99999 in run-9999.
      for (int i = 0; i < 100000; ++i) {
        orbrand_store::AuditEntry entry{"tool_call", bot->id, "run-" + std::to_string(i / 10), "mail_search", "read",
                                        "allow", "{\"query\":\"invoice " + std::to_string(i) + "\"}", true};
        if (auto written = store->audit(entry); !written) throw std::runtime_error(written.error().to_string());
      }
      // A second connection to the same file, so that the items can be inserted by one SQL
      // statement instead of 100k calls.
      sqlite3* db = nullptr;
      sqlite3_open(partial.c_str(), &db);
      // The recursive query counts i from 1 to 100000. Each row's id ends in i as 12 hex digits
      // (100000 gives 0000000186a0), odd rows are the assistant's and even rows the user's, and
      // created_at moves on one second per row, so seq and time agree in order.
      const std::string items =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
          "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) "
          "SELECT printf('00000000-0001-7000-8000-%012x', i), '" + bot->id + "', i, "
          "CASE i % 2 WHEN 0 THEN '{\"kind\":\"user\",\"text\":\"please look at invoice ' || i || ' before the meeting\"}' "
          "ELSE '{\"kind\":\"assistant\",\"text\":\"I found invoice ' || i || ' and drafted a reply for you.\"}' END, "
          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1704067200 + i, 'unixepoch') FROM n";
      char* error = nullptr;
      if (sqlite3_exec(db, ("BEGIN;" + items + ";COMMIT;").c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is copied before sqlite3_free releases it, and the exception is thrown from
        // the copy.
        const std::string text = error ? error : "items";
        sqlite3_free(error);
        sqlite3_close(db);
        throw std::runtime_error(text);
      }
      // Moves what is still in the write-ahead log into the main file. The rename below and the
      // copies made by the benchmark take only that file and would lose rows left in the log.
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    // Reached after the block above has closed both the store and the second connection, so no
    // open handle follows the file to its new name.
    fs::rename(partial, path);
    return path;
  }();
  return made;
}

void CommandModeExecAndExit(benchmark::State& state) {
  testing_support::TempHome home;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto command = start_daemon({"Serve"});  // an unknown command: the whole command-mode path
    command->wait_exit();
    // The end is the moment recorded for the child's exit, not the moment this thread got round to
    // reading it.
    state.SetIterationTime(seconds_between(started, command->ended_at()));
  }
}

// Each iteration has a fresh home, so every start meets the same state and not what the daemon
// before it left behind.
void ExecToListening(benchmark::State& state, bool with_history) {
  for (auto _ : state) {
    testing_support::TempHome home;
    // Done before the clock is read, so neither the copy nor the first making of the store counts
    // as start-up time.
    if (with_history) fs::copy_file(store_with_history(), home.path() / "orbrand.db");
    const auto started = Clock::now();
    auto daemon = start_daemon();
    if (!daemon->wait_for_err("listening on")) {
      state.SkipWithError("no listening line");
      return;
    }
    // Taken as soon as the line has been seen on the daemon's stderr; stopping it afterwards is
    // outside the measured time.
    state.SetIterationTime(seconds_between(started, Clock::now()));
    stop(*daemon);
  }
}

// From exec of the new daemon to its listening line, and that line against the moment the old
// daemon's own exit was seen.
void HandOverFromAnObedientOldDaemon(benchmark::State& state) {
  // Sum over all iterations, in seconds, of the time from the old daemon's exit to the new one's
  // listening line.
  double beyond_exit = 0;
  for (auto _ : state) {
    testing_support::TempHome home;
    orbrandd_test::OldDaemon old("0.37.9");
    if (!old.ready()) {
      state.SkipWithError("the old daemon did not start");
      return;
    }
    const auto started = Clock::now();
    auto daemon = start_daemon();
    if (!daemon->wait_for_err("listening on")) {
      state.SkipWithError("no listening line");
      return;
    }
    // Read before waiting for the old daemon, so that this wait can't lengthen the hand-over time.
    const auto listening = Clock::now();
    old.child().wait_exit();
    // Negative when the new daemon's line was seen before the old one's exit.
    beyond_exit += seconds_between(old.child().ended_at(), listening);
    state.SetIterationTime(seconds_between(started, listening));
    stop(*daemon);
  }
  // The mean in milliseconds: a sum of 0.020 s over 5 iterations gives 4.
  state.counters["beyond_old_exit_ms"] = benchmark::Counter(beyond_exit * 1000 / static_cast<double>(state.iterations()));
}

void SigtermToExitWhenIdle(benchmark::State& state) {
  for (auto _ : state) {
    testing_support::TempHome home;
    auto daemon = start_daemon();
    if (!daemon->wait_for_err("listening on")) {
      state.SkipWithError("no listening line");
      return;
    }
    // Gives work that goes on after the listening line time to settle, so that the signal meets an
    // idle daemon.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto signalled = Clock::now();
    daemon->signal(SIGTERM);
    daemon->wait_exit();
    state.SetIterationTime(seconds_between(signalled, daemon->ended_at()));
  }
}

BENCHMARK(CommandModeExecAndExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
// The captured value is with_history; the name beside it tells the two variants apart in the
// output.
BENCHMARK_CAPTURE(ExecToListening, empty_home, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(ExecToListening, history_100k, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(HandOverFromAnObedientOldDaemon)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SigtermToExitWhenIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
