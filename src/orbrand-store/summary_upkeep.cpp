// Debian's SQLite is built with the pre-update hook; its declarations are behind this switch.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "summary_upkeep.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string_view>

#include "orbrand_store/columns.hpp"
#include "sqlite.hpp"
#include "summary_filler.hpp"

namespace orbrand_store {
namespace {

// Beyond this many noted hours or runs (a bot deleted with its year of runs, say) the next
// add-up takes every hour instead.
constexpr std::size_t most_noted = 20000;

// The writers of this process still open: a row of this process is that of a live writer only
// when it is listed here.
struct LiveWriters {
  std::mutex mutex;
  std::set<std::string> writers;
};
LiveWriters& live_writers() {
  static LiveWriters live;
  return live;
}

// When a process began, in clock ticks after boot (the 22nd field of its stat file); none when it
// is gone.
std::optional<std::int64_t> process_start(std::int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses of its own.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(name_end + 1);
  // After the name: the state is field 3, the start time field 22.
  for (int field = 3; field < 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::int64_t started = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), started).ec != std::errc()) return std::nullopt;
  return started;
}

// Whether the writer of a row in `summary_writers` may still have changes it has not added up.
bool writer_alive(const std::string& writer, std::int64_t pid, std::int64_t started) {
  if (pid == ::getpid()) {
    auto& live = live_writers();
    std::lock_guard lock(live.mutex);
    return live.writers.contains(writer);
  }
  // A process of another user is not ours to look at, but it is there.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const auto now_started = process_start(pid);
  return !now_started || *now_started == started;
}

// An hour's text ("2025-03-01T10") as a time, or none for text that does not read as one.
std::optional<std::chrono::sys_time<std::chrono::hours>> hour_time(std::string_view text) {
  if (text.size() != 13 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
    if (error != std::errc() || end != text.data() + at + length) return std::nullopt;
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2);
  if (!year || !month || !day || !hour || *hour > 23) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour);
}

std::string hour_text(std::chrono::sys_time<std::chrono::hours> time) {
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(days);
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>((time - days).count()));
  return text;
}

base::Result<int> column_number(sqlite3* db, std::string_view table, std::string_view column) {
  const auto found = TRY(sql::query_value<std::int64_t>(
      db, "SELECT cid FROM pragma_table_info(?1) WHERE name = ?2", table, column));
  if (!found) return base::fail("no column " + std::string(column) + " in " + std::string(table));
  return static_cast<int>(*found);
}

// What a proposal of this status and edit counts as: 0 nothing (waiting or rehearsed), 1 only as
// touching its run (edited while waiting or rehearsed), 2 approved unchanged, 3 approved edited,
// 4 rejected, 5 decided otherwise, 6 decided otherwise and edited.
int proposal_kind(sqlite3_value* status, sqlite3_value* edited) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(status));
  const std::string_view s = text ? text : "";
  const bool changed = sqlite3_value_int64(edited) != 0;
  if (s == "pending" || s == "simulated") return changed ? 1 : 0;
  if (s == "done" || s == "executing" || s == "uncertain") return changed ? 3 : 2;
  if (s == "rejected") return 4;
  return changed ? 6 : 5;
}

bool same(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT:
      return sqlite3_value_double(a) == sqlite3_value_double(b);
    default:
      return sqlite3_value_bytes(a) == sqlite3_value_bytes(b) &&
             std::string_view(static_cast<const char*>(sqlite3_value_blob(a)), sqlite3_value_bytes(a)) ==
                 std::string_view(static_cast<const char*>(sqlite3_value_blob(b)), sqlite3_value_bytes(b));
  }
}

}  // namespace

SummaryUpkeep::SummaryUpkeep()
    : writer_(std::to_string(::getpid()) + ":" + new_id()) {
  auto& live = live_writers();
  std::lock_guard lock(live.mutex);
  live.writers.insert(writer_);
}

SummaryUpkeep::~SummaryUpkeep() {
  unwatch();
  auto& live = live_writers();
  std::lock_guard lock(live.mutex);
  live.writers.erase(writer_);
}

base::Result<bool> SummaryUpkeep::enter(sqlite3* db) {
  struct Row {
    std::string writer;
    std::int64_t pid;
    std::int64_t started;
  };
  const auto rows = TRY(sql::query_rows(db, "SELECT writer, pid, started FROM summary_writers",
                                        [](const sql::Row& row) -> base::Result<Row> {
                                          sql::RowReader read(row);
                                          return read.finish(Row{read.get<std::string>(0), read.get<std::int64_t>(1),
                                                                 read.get<std::int64_t>(2)});
                                        }));
  bool gone = false;
  for (const Row& row : rows) {
    if (writer_alive(row.writer, row.pid, row.started)) continue;
    TRY(sql::execute(db, "DELETE FROM summary_writers WHERE writer = ?1", row.writer));
    gone = true;
  }
  TRY(sql::execute(db, "INSERT INTO summary_writers (writer, pid, started) VALUES (?1, ?2, ?3)", writer_,
                   static_cast<std::int64_t>(::getpid()), process_start(::getpid()).value_or(0)));
  return gone;
}

base::Result<void> SummaryUpkeep::watch(sqlite3* db) {
  runs_ = RunColumns{TRY(column_number(db, "runs", "id")),      TRY(column_number(db, "runs", "bot_id")),
                     TRY(column_number(db, "runs", "started_at")), TRY(column_number(db, "runs", "agent")),
                     TRY(column_number(db, "runs", "model")),   TRY(column_number(db, "runs", "status")),
                     TRY(column_number(db, "runs", "cost_usd"))};
  proposals_ = ProposalColumns{TRY(column_number(db, "actions", "run_id")),
                               TRY(column_number(db, "actions", "created_at")),
                               TRY(column_number(db, "actions", "status")), TRY(column_number(db, "actions", "edited"))};
  watched_ = db;
  sqlite3_preupdate_hook(db, &SummaryUpkeep::noted, this);
  return {};
}

void SummaryUpkeep::unwatch() {
  if (watched_ != nullptr) sqlite3_preupdate_hook(watched_, nullptr, nullptr);
  watched_ = nullptr;
}

std::optional<std::chrono::steady_clock::time_point> SummaryUpkeep::waiting_since() const {
  if (!everything_ && noted_count() == 0) return std::nullopt;
  return first_noted_;
}

void SummaryUpkeep::noted(void* self, sqlite3* db, int op, const char* schema, const char* table, sqlite3_int64,
                          sqlite3_int64) {
  auto* upkeep = static_cast<SummaryUpkeep*>(self);
  if (upkeep->everything_ || std::string_view(schema) != "main") return;
  const std::string_view name = table;
  if (name != "runs" && name != "actions") return;
  if (!upkeep->waiting_since()) upkeep->first_noted_ = std::chrono::steady_clock::now();
  if (name == "runs") upkeep->note_run(db, op);
  if (name == "actions") upkeep->note_proposal(db, op);
  if (upkeep->noted_count() > most_noted) {
    upkeep->forget();
    upkeep->everything_ = true;
  }
}

std::size_t SummaryUpkeep::noted_count() const {
  std::size_t count = 0;
  for (const auto& hours : hours_) count += hours.size();
  return count + proposals_of_.size() + untouched_of_.size();
}

void SummaryUpkeep::forget() {
  for (auto& hours : hours_) hours.clear();
  proposals_of_.clear();
  untouched_of_.clear();
  everything_ = false;
}

void SummaryUpkeep::note_hour(Noted which, sqlite3_value* time) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(time));
  if (text != nullptr) hours_[static_cast<int>(which)].insert(std::string(std::string_view(text).substr(0, 13)));
}

void SummaryUpkeep::note_run_id(std::set<std::string>& runs, sqlite3_value* id) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(id));
  if (text != nullptr) runs.insert(text);
}

namespace {

sqlite3_value* column_of(sqlite3* db, bool old, int number) {
  sqlite3_value* value = nullptr;
  if (old)
    sqlite3_preupdate_old(db, number, &value);
  else
    sqlite3_preupdate_new(db, number, &value);
  return value;
}

}  // namespace

// A run counts in its hour's totals by its bot, status and cost, and in its agent and model's by
// those and its untouched proposals; its decided proposals count under its agent and model in
// the hours they were made in.
void SummaryUpkeep::note_run(sqlite3* db, int op) {
  const auto column = [db](bool old, int number) { return column_of(db, old, number); };
  if (op != SQLITE_UPDATE) {
    const bool old = op == SQLITE_DELETE;
    note_hour(Noted::runs, column(old, runs_.started_at));
    note_run_id(proposals_of_, column(old, runs_.id));
    return;
  }
  const auto changed = [&](int number) { return !same(column(true, number), column(false, number)); };
  if (changed(runs_.id) || changed(runs_.agent) || changed(runs_.model)) {
    note_run_id(proposals_of_, column(true, runs_.id));
    note_run_id(proposals_of_, column(false, runs_.id));
  } else if (!changed(runs_.status) && !changed(runs_.cost_usd) && !changed(runs_.bot_id) &&
             !changed(runs_.started_at)) {
    return;
  }
  note_hour(Noted::runs, column(true, runs_.started_at));
  note_hour(Noted::runs, column(false, runs_.started_at));
}

// A decided proposal counts in its hour's totals under its run's agent and model, and a rejected
// or edited one makes its run's hour count the run as touched.
void SummaryUpkeep::note_proposal(sqlite3* db, int op) {
  const auto column = [db](bool old, int number) { return column_of(db, old, number); };
  const auto kind = [&](bool old) {
    return proposal_kind(column(old, proposals_.status), column(old, proposals_.edited));
  };
  // Whether a proposal of this kind counts in the proposal totals, and whether it touches its run.
  const auto counts = [](int kind) { return kind >= 2; };
  const auto touches = [](int kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 6; };
  const auto note = [&](bool old, int kind) {
    if (counts(kind)) note_hour(Noted::proposals, column(old, proposals_.created_at));
    if (touches(kind)) note_run_id(untouched_of_, column(old, proposals_.run_id));
  };
  if (op != SQLITE_UPDATE) {
    const bool old = op == SQLITE_DELETE;
    note(old, kind(old));
    return;
  }
  const int was = kind(true);
  const int is = kind(false);
  const bool moved = !same(column(true, proposals_.run_id), column(false, proposals_.run_id)) ||
                     !same(column(true, proposals_.created_at), column(false, proposals_.created_at));
  if (moved) {
    note(true, was);
    note(false, is);
    return;
  }
  if (was != is && (counts(was) || counts(is))) note_hour(Noted::proposals, column(false, proposals_.created_at));
  if (touches(was) != touches(is)) note_run_id(untouched_of_, column(false, proposals_.run_id));
}

base::Result<void> SummaryUpkeep::add_up_hours(sqlite3* db, const std::set<std::string>& hours,
                                               SummaryTables tables) {
  // Hours that follow each other are added up as one span, each with its days.
  for (auto at = hours.begin(); at != hours.end();) {
    const auto first = hour_time(*at);
    if (!first) {
      // A time that does not read as one sorts anywhere: everything from it on.
      TRY(add_up_span(db, *at, std::nullopt, at->substr(0, 10), std::nullopt, tables));
      ++at;
      continue;
    }
    auto end = *first + std::chrono::hours(1);
    for (++at; at != hours.end() && *at == hour_text(end); ++at) end += std::chrono::hours(1);
    const std::string next_day =
        hour_text(std::chrono::floor<std::chrono::days>(end - std::chrono::hours(1)) + std::chrono::days(1));
    TRY(add_up_span(db, hour_text(*first), hour_text(end), hour_text(*first).substr(0, 10), next_day.substr(0, 10),
                    tables));
  }
  return {};
}

base::Result<void> SummaryUpkeep::add_up_noted(sqlite3* db) {
  if (everything_) return add_up_span(db, "", std::nullopt, "", std::nullopt);
  auto& run_hours = hours_[static_cast<int>(Noted::runs)];
  auto& stats_hours = hours_[static_cast<int>(Noted::untouched)];
  auto& proposal_hours = hours_[static_cast<int>(Noted::proposals)];
  // The hours of a run's proposals, and the hour of a run whose proposals touched it.
  const auto resolve = [db](const std::set<std::string>& runs, std::string_view sql,
                            std::set<std::string>& hours) -> base::Result<void> {
    if (runs.empty()) return {};
    auto hours_of = TRY(sql::Statement::prepare(db, sql));
    for (const std::string& run : runs) {
      TRY(hours_of.bind(1, run));
      while (TRY(hours_of.step())) {
        const auto hour = hours_of.row().text(0);
        if (hour) hours.insert(std::string(*hour));
      }
      TRY(hours_of.reset());
    }
    return {};
  };
  TRY(resolve(proposals_of_, "SELECT substr(created_at, 1, 13) FROM actions WHERE run_id = ?1", proposal_hours));
  TRY(resolve(untouched_of_, "SELECT substr(started_at, 1, 13) FROM runs WHERE id = ?1", stats_hours));
  // A run's hour adds up its runs per agent and model as well.
  for (const std::string& hour : run_hours) stats_hours.erase(hour);
  TRY(add_up_hours(db, run_hours, SummaryTables(static_cast<int>(SummaryTables::run_totals) |
                                                static_cast<int>(SummaryTables::run_stats))));
  TRY(add_up_hours(db, stats_hours, SummaryTables::run_stats));
  TRY(add_up_hours(db, proposal_hours, SummaryTables::proposal_totals));
  return {};
}

base::Result<bool> SummaryUpkeep::add_up(sqlite3* db) {
  if (!waiting_since()) return true;
  if (sqlite3_get_autocommit(db) == 0) return false;
  auto transaction = TRY(sql::Transaction::immediate(db));
  TRY(add_up_noted(db));
  // The row goes back in if a hand took it out.
  TRY(sql::execute(db, "INSERT OR IGNORE INTO summary_writers (writer, pid, started) VALUES (?1, ?2, ?3)", writer_,
                   static_cast<std::int64_t>(::getpid()), process_start(::getpid()).value_or(0)));
  TRY(transaction.commit());
  forget();
  return true;
}

base::Result<void> SummaryUpkeep::close(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) return base::fail("a transaction is still open");
  auto transaction = TRY(sql::Transaction::immediate(db));
  if (waiting_since()) TRY(add_up_noted(db));
  TRY(sql::execute(db, "DELETE FROM summary_writers WHERE writer = ?1", writer_));
  TRY(transaction.commit());
  forget();
  return {};
}

}  // namespace orbrand_store
