// The store tests' second process.
//   peer append FILE N   appends N audit rows through Store::audit, then prints "done"
//   peer hold FILE       begins a write transaction with one new setting, prints "held", and
//                        commits when its standard input ends
//   peer fill FILE N     opens the store read-write, which begins a fill of its summary tables an
//                        hour at a time, prints "filling" inside the Nth span's transaction and
//                        stays there until killed; prints "filled" if the fill ends before
//   peer churn FILE SEED opens the store read-write and writes runs and proposals through it at
//                        random for ever, some in transactions of several writes, printing
//                        "wrote" after each write, until it is killed
//   peer open-limited FILE BYTES
//                        opens the store read-write while no file it writes may grow past
//                        BYTES, as on a full disk, and prints the error (or "opened")

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "orbrand_store/store.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"
#include "summary_history.hpp"

namespace {

int fail(const std::string& message) {
  std::cerr << "peer: " << message << "\n";
  return 1;
}

int append(const char* file, long count) {
  auto store = orbrand_store::Store::open(file);
  if (!store) return fail(store.error().to_string());
  for (long i = 0; i < count; ++i) {
    orbrand_store::AuditEntry entry{.kind = "tool_call",
                                    .bot_id = "peer-bot",
                                    .run_id = "peer-run-" + std::to_string(i % 7),
                                    .tool = "mail_send",
                                    .klass = "send",
                                    .decision = i % 2 == 0 ? std::optional<std::string>("propose") : std::nullopt,
                                    .detail = "appended by the peer, row " + std::to_string(i),
                                    .ok = i % 3 != 0};
    if (auto done = store->audit(entry); !done) return fail(done.error().to_string());
  }
  std::cout << "done" << std::endl;
  return 0;
}

int hold(const char* file) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READWRITE, nullptr);
  orbrand_store::sql::Connection connection(raw);
  if (opened != SQLITE_OK) return fail(sqlite3_errmsg(raw));
  if (auto begun = orbrand_store::sql::execute_batch(
          raw, "PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');");
      !begun)
    return fail(begun.error().to_string());
  std::cout << "held" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  if (auto done = orbrand_store::sql::execute_batch(raw, "COMMIT"); !done) return fail(done.error().to_string());
  return 0;
}

int fill(const char* file, long spans) {
  long seen = 0;
  const auto inside_span = [&](const std::string&) {
    if (++seen != spans) return;
    std::cout << "filling" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  };
  auto store = orbrand_store::Store::open(file, {.summary_fill_hours = 1,
                                                 .summary_fill_pause = std::chrono::milliseconds(0),
                                                 .inside_summary_fill = inside_span});
  if (!store) return fail(store.error().to_string());
  orbrand_store::detail::StoreAccess::wait_for_summaries(*store);
  std::cout << "filled" << std::endl;
  return 0;
}

int churn(const char* file, unsigned seed) {
  store_tests::SummaryHistory history(seed);
  auto store = orbrand_store::Store::open(file, {.clock = history.clock()});
  if (!store) return fail(store.error().to_string());
  if (auto resumed = history.resume(*store); !resumed) return fail(resumed.error().to_string());
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(*store);
  for (unsigned round = 0;; ++round) {
    // Every third round is a transaction of five writes, so a kill may land inside one.
    const bool together = round % 3 == 0;
    if (together)
      if (auto begun = orbrand_store::sql::execute_batch(db, "BEGIN IMMEDIATE"); !begun)
        return fail(begun.error().to_string());
    for (int write = 0; write < (together ? 5 : 1); ++write) {
      if (auto written = history.write(*store, 1, false); !written) return fail(written.error().to_string());
      std::cout << "wrote" << std::endl;
    }
    if (together)
      if (auto done = orbrand_store::sql::execute_batch(db, "COMMIT"); !done) return fail(done.error().to_string());
  }
}

int open_limited(const char* file, long bytes) {
  // Past the limit a write fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return fail("setrlimit");
  auto store = orbrand_store::Store::open(file);
  std::cout << (store ? std::string("opened") : store.error().to_string()) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "append" && argc == 4) return append(argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "hold" && argc == 3) return hold(argv[2]);
  if (command == "fill" && argc == 4) return fill(argv[2], std::strtol(argv[3], nullptr, 10));
  if (command == "churn" && argc == 4) return churn(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  if (command == "open-limited" && argc == 4) return open_limited(argv[2], std::strtol(argv[3], nullptr, 10));
  return fail("usage: peer append FILE N | peer hold FILE | peer fill FILE N | peer churn FILE SEED | peer open-limited FILE BYTES");
}
