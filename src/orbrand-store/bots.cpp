// Bots, the one thread of each, the agent's resume id, and the loose settings.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/utf8.hpp"
#include "bot_row.hpp"
#include "orbrand_ipc/budget.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/domains.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_store/waiting.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::AgentKind;
using orbrand_ipc::Bot;
using orbrand_ipc::BotPatch;
using orbrand_ipc::NewBot;

constexpr std::int64_t new_bot_token_budget = 1'000'000;

// Today's cost as its bare definition: the runs of the stored start times around today (?2 and
// ?3, the day widened by three hours on each side so a clock change within it cannot push one of
// its runs out) whose local date is today. Every run in that range goes through date(), so it is
// what a read costs only when the local day is not one plain span of stored times.
constexpr std::string_view cost_by_local_date =
    "(SELECT TOTAL(" ORBRAND_NANO_COST("cost_usd") ") / 1e9 FROM runs WHERE runs.bot_id = bots.id "
    "AND runs.started_at >= ?2 AND runs.started_at < ?3 "
    "AND date(runs.started_at, 'localtime') = date(?1, 'localtime'))";

// Today's cost when the local day is the span [?2, ?3) of stored times: its whole UTC hours
// [?5, ?6) from the hourly totals, the pieces of hours before and after them ([?2, ?7) and
// [?8, ?3)) from the runs themselves.
constexpr std::string_view cost_by_hours =
    "((SELECT TOTAL(cost) FROM run_totals WHERE run_totals.bot_id = bots.id "
    "AND run_totals.hour >= ?5 AND run_totals.hour < ?6) + "
    "(SELECT TOTAL(" ORBRAND_NANO_COST("cost_usd") ") FROM runs WHERE runs.bot_id = bots.id "
    "AND runs.started_at >= ?2 AND runs.started_at < ?7) + "
    "(SELECT TOTAL(" ORBRAND_NANO_COST("cost_usd") ") FROM runs WHERE runs.bot_id = bots.id "
    "AND runs.started_at >= ?8 AND runs.started_at < ?3)) / 1e9";

// The 23 expressions every read of a bot selects, in the order `bot_row` reads them; the three
// figures are computed from the bot's proposals and runs at reading. ?1 is the clock's now; ?4
// the bot's id where one bot is read; the others bound today's runs as the cost figure says.
std::string bot_columns(std::string_view cost) {
  return "SELECT id, name, role, instructions, agent, model, color, status, last_line, last_activity_at, created_at, "
         "(SELECT COUNT(*) FROM actions WHERE actions.bot_id = bots.id AND actions.status = 'pending'), "
         "policy, run_token_budget, daily_budget_usd, " +
         std::string(cost) +
         ", browser_domains, delegates, rehearsal, mail_alias, confidential, redact_ids, "
         "(SELECT started_at FROM runs WHERE runs.bot_id = bots.id AND runs.status = 'running' "
         "ORDER BY started_at DESC LIMIT 1) "
         "FROM bots ";
}

// The stored start times between which the runs of `now`'s local day lie: that day widened by
// three hours on each side, so that a clock change within the day cannot push one of its runs
// out. It only lets the runs_bot index narrow the scan; the local-date comparison decides.
std::pair<std::string, std::string> local_day_range(base::Instant now) {
  const auto seconds = static_cast<std::time_t>(now.unix_seconds());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {time_text(base::Instant::min()), time_text(base::Instant::max())};
  const std::int64_t since_midnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  constexpr std::int64_t margin = 3 * 3600;
  const auto start = now.plus_seconds(-since_midnight - margin);
  const auto end = now.plus_seconds(86400 - since_midnight + margin);
  return {time_text(start.value_or(base::Instant::min())), time_text(end.value_or(base::Instant::max()))};
}

// The local calendar date of a time, as SQLite's 'localtime' finds it (the C library's).
std::optional<std::tuple<int, int, int>> local_date(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return std::tuple(local.tm_year, local.tm_mon, local.tm_mday);
}

std::optional<long> local_offset(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// The seconds [from, to) whose local date is `now`'s, when they are one span: every instant in
// it has today's date and none around it has. None when the zone changes its offset more than
// once within three hours of the day, when its one change splits the day (a clock going back
// across midnight), or outside the years SQLite converts with the C library as they are.
std::optional<std::pair<std::int64_t, std::int64_t>> computed_local_day_span(base::Instant now) {
  const auto t = static_cast<std::time_t>(now.unix_seconds());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr || local.tm_year < 71 || local.tm_year > 136) return std::nullopt;
  const auto today = std::tuple(local.tm_year, local.tm_mon, local.tm_mday);
  std::tm midnight{};
  midnight.tm_year = local.tm_year;
  midnight.tm_mon = local.tm_mon;
  midnight.tm_mday = local.tm_mday;
  midnight.tm_isdst = -1;
  std::tm next = midnight;
  ++next.tm_mday;
  const std::time_t from = std::mktime(&midnight);
  const std::time_t to = std::mktime(&next);
  if (from == -1 || to == -1 || to <= from || to - from > 30 * 3600) return std::nullopt;
  if (local_date(from) != today || local_date(from - 1) == today || local_date(to - 1) != today ||
      local_date(to) == today)
    return std::nullopt;
  // Offsets change hours apart, so an hourly look over the day and its margins finds each change;
  // the first second of the new offset is then found by halving.
  constexpr std::time_t margin = 3 * 3600;
  const std::time_t first = from - margin;
  const std::time_t last = to + margin;
  std::optional<long> offset = local_offset(first);
  std::optional<std::time_t> change;
  std::time_t before = first;
  for (std::time_t at = std::min(first + 3600, last);; at = std::min(at + 3600, last)) {
    const std::optional<long> here = local_offset(at);
    if (!offset || !here) return std::nullopt;
    if (*here != *offset) {
      if (change) return std::nullopt;
      std::time_t low = before, high = at;
      while (high - low > 1) {
        const std::time_t middle = low + (high - low) / 2;
        (local_offset(middle) == offset ? low : high) = middle;
      }
      change = high;
      offset = here;
    }
    before = at;
    if (at == last) break;
  }
  // Around the change today's seconds must stay one span: the change lies inside it, or at one of
  // its ends, or today is wholly on one side of it.
  if (change) {
    const bool today_before = local_date(*change - 1) == today;
    const bool today_after = local_date(*change) == today;
    if (today_before != today_after && *change != (today_before ? to : from)) return std::nullopt;
  }
  return std::pair<std::int64_t, std::int64_t>(from, to);
}

// What the C library's local zone follows: TZ's text when TZ is set (the library reads its zone
// again only when that text changes), else the file /etc/localtime, which it reads again when the
// file's identity or time of change differs. Taken here by one stat of the file at most.
class ZoneSource {
 public:
  static ZoneSource now() {
    ZoneSource source;
    if (const char* tz = std::getenv("TZ")) {
      source.tz_ = tz;
      return source;
    }
    struct stat file {};
    if (::stat("/etc/localtime", &file) == 0)
      source.file_ = FileIdentity{file.st_dev,          file.st_ino,           file.st_size,
                                  file.st_mtim.tv_sec, file.st_mtim.tv_nsec, file.st_ctim.tv_sec,
                                  file.st_ctim.tv_nsec};
    return source;
  }

  friend bool operator==(const ZoneSource&, const ZoneSource&) = default;

 private:
  struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified_seconds, modified_nanos, changed_seconds, changed_nanos;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  std::optional<std::string> tz_;
  std::optional<FileIdentity> file_;
};

// The last local day found in the process and the zone it was found in. Every second of the
// span has the same local date, so while the zone stays and the clock stays in the span, working
// the day out again gives the same span. One for the whole process, not one per thread: a zone
// that changes and changes back is then seen by the next read, which works the day out again and
// so has the C library read the zone again, as every read did before.
struct LastLocalDay {
  ZoneSource zone;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

std::optional<std::pair<std::int64_t, std::int64_t>> local_day_span(base::Instant now) {
  static std::mutex mutex;
  static std::optional<LastLocalDay> last;
  ZoneSource zone = ZoneSource::now();
  const std::int64_t t = now.unix_seconds();
  std::lock_guard lock(mutex);
  if (last && last->from <= t && t < last->to && last->zone == zone) return std::pair(last->from, last->to);
  // Working it out afresh also makes the C library read the zone again (mktime does), which
  // SQLite's 'localtime' then follows.
  const auto span = computed_local_day_span(now);
  if (span) last = LastLocalDay{std::move(zone), span->first, span->second};
  else last.reset();
  return span;
}

std::string time_at(std::int64_t seconds) {
  return time_text(base::Instant::from_unix(seconds).value_or(base::Instant::min()));
}

// What one read of bots binds: the statement and ?1 to ?3 and, by hours, ?5 to ?8 (?4 is the
// bot's id).
struct BotRead {
  bool by_hours = false;
  const std::string* columns = nullptr;
  std::string now;
  std::string from;
  std::string to;
  std::string first_hour;
  std::string end_hour;
  std::string whole_from;
  std::string whole_to;
};

BotRead bot_read(base::Instant now, bool summaries) {
  // Worked out also for the rows: a zone that changed is read again by the C library there, which
  // SQLite's 'localtime' then follows as well.
  const auto span = local_day_span(now);
  if (!summaries || !span) {
    auto [start, end] = local_day_range(now);
    static const std::string columns = bot_columns(cost_by_local_date);
    return BotRead{false, &columns, time_text(now), std::move(start), std::move(end), {}, {}, {}, {}};
  }
  const auto [from, to] = *span;
  const std::int64_t whole_from = (from + 3599) / 3600 * 3600;
  const std::int64_t whole_to = std::max(whole_from, to / 3600 * 3600);
  std::string first = time_at(whole_from);
  std::string end = time_at(whole_to);
  static const std::string columns = bot_columns(cost_by_hours);
  return BotRead{true,           &columns,           time_text(now),   time_at(from), time_at(to),
                 first.substr(0, 13), end.substr(0, 13), std::move(first), std::move(end)};
}

// The bots `rest` (a WHERE clause and an order) selects, with their figures, each handed to
// `take` as it is read.
base::Result<void> read_bots(sqlite3* db, const BotRead& read, std::string_view rest, std::optional<std::string_view> id,
                             const std::function<void(Bot&&)>& take) {
  auto statement = TRY(sql::Statement::prepare(db, *read.columns + std::string(rest)));
  TRY(statement.bind_all(read.now, read.from, read.to));
  if (id) TRY(statement.bind(4, *id));
  if (read.by_hours) {
    TRY(statement.bind(5, read.first_hour));
    TRY(statement.bind(6, read.end_hour));
    TRY(statement.bind(7, read.whole_from));
    TRY(statement.bind(8, read.whole_to));
  }
  while (TRY(statement.step())) take(TRY(detail::bot_row(statement.row())));
  return {};
}

base::Result<std::vector<Bot>> read_bots(sqlite3* db, const BotRead& read, std::string_view rest,
                                         std::optional<std::string_view> id) {
  std::vector<Bot> bots;
  TRY(read_bots(db, read, rest, id, [&](Bot&& bot) { bots.push_back(std::move(bot)); }));
  return bots;
}

// The listed bots: not archived, the most recently active (or created) first.
constexpr std::string_view listed_bots = "WHERE archived = 0 ORDER BY COALESCE(last_activity_at, created_at) DESC";

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

// A model name is kept exactly as given, spaces included, when it holds anything but white space.
std::optional<std::string> model_or_none(const std::string& model) {
  if (base::utf8::trim_white_space(model).empty()) return std::nullopt;
  return model;
}

// The bot with the patch merged in, or the refusal of the patch.
base::Result<Bot> merged(Bot bot, const BotPatch& patch) {
  if (patch.name) {
    std::string name = trimmed(*patch.name);
    // Only a new name is checked: a bot named before the check can still have its other
    // settings changed by a client that sends its whole form back.
    if (name != bot.name) TRY(orbrand_ipc::check_name(name));
    bot.name = std::move(name);
  }
  if (bot.name.empty()) return base::fail("a bot needs a name");
  if (patch.role) bot.role = trimmed(*patch.role);
  if (patch.instructions) bot.instructions = trimmed(*patch.instructions);
  if (patch.model) bot.model = *patch.model ? model_or_none(**patch.model) : std::nullopt;
  if (patch.policy) bot.policy = *patch.policy;
  if (patch.run_token_budget) {
    // The column is a signed 64-bit integer: a larger budget would wrap to a negative one.
    const auto& budget = *patch.run_token_budget;
    if (budget && *budget > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::fail("a token budget can be at most 9223372036854775807 tokens");
    bot.run_token_budget = budget;
  }
  if (patch.daily_budget_usd) {
    if (const auto& budget = *patch.daily_budget_usd) TRY(orbrand_ipc::check_daily_budget(*budget));
    bot.daily_budget_usd = *patch.daily_budget_usd;
  }
  if (patch.browser_domains) bot.browser_domains = *patch.browser_domains;
  bot.browser_domains = clean_domains(bot.browser_domains);
  if (patch.agent) bot.agent = *patch.agent;
  if (patch.delegates) bot.delegates = *patch.delegates;
  if (patch.rehearsal) bot.rehearsal = *patch.rehearsal;
  if (patch.redact_ids) bot.redact_ids = *patch.redact_ids;
  if (patch.mail_alias) {
    bot.mail_alias.reset();
    if (const auto& alias = *patch.mail_alias) {
      // In lower case, but never lowered into another domain ("STRAẞE.DE" is strasse.de).
      std::string lowered = orbrand_policy::lowered_address(base::utf8::trim_white_space(*alias));
      if (!lowered.empty()) bot.mail_alias = std::move(lowered);
    }
  }
  if (patch.confidential) {
    bot.confidential.clear();
    for (const auto& entry : *patch.confidential) {
      std::string kept = trimmed(entry);
      if (!kept.empty()) bot.confidential.push_back(std::move(kept));
    }
  }
  return bot;
}

// What is left of one site entry, or "" when nothing is.
std::string clean_domain(std::string_view entry) {
  entry = base::utf8::trim_white_space(entry);
  while (entry.starts_with("https://")) entry.remove_prefix(8);
  while (entry.starts_with("http://")) entry.remove_prefix(7);
  entry = entry.substr(0, entry.find('/'));
  while (entry.starts_with("*.")) entry.remove_prefix(2);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  std::string host(entry);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.find('.') == std::string::npos && host != "localhost") return {};
  return host;
}

// `bot`, just written with the JSON texts given, as reading its row gives it: the JSON columns
// are their texts read back (a read is lenient, and takes what the writer made of odd strings),
// the agent its stored name read back, and a daily budget of -0 is 0, as SQLite stores a whole
// REAL as an integer. The failures are those of a read, at the same column positions.
base::Result<Bot> as_read_back(Bot bot, std::string_view policy, std::string_view domains,
                               std::string_view confidential) {
  bot.agent = TRY(parse<AgentKind>(4, enum_text(bot.agent)));
  bot.policy = TRY(json<orbrand_policy::Policy>(12, policy));
  if (bot.daily_budget_usd && *bot.daily_budget_usd == 0) bot.daily_budget_usd = 0.0;
  bot.browser_domains = TRY(json<std::vector<std::string>>(16, domains));
  bot.confidential = TRY(json<std::vector<std::string>>(20, confidential));
  return bot;
}

}  // namespace

namespace detail {

base::Result<Bot> bot_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(Bot{
      .id = read.get<std::string>(0),
      .name = read.get<std::string>(1),
      .role = read.get<std::string>(2),
      .instructions = read.get<std::string>(3),
      .agent = read.get<AgentKind>(4),
      .model = read.get<std::optional<std::string>>(5),
      .color = read.get<std::uint8_t>(6),
      .status = read.get<orbrand_ipc::BotStatus>(7),
      .last_line = read.get<std::optional<std::string>>(8),
      .pending = read.get<std::uint32_t>(11),
      .last_activity_at = read.get<std::optional<base::Instant>>(9),
      .created_at = read.get<base::Instant>(10),
      .policy = read.json<orbrand_policy::Policy>(12),
      // A negative budget (only another program can write one) fails here instead of turning
      // into an enormous unsigned one.
      .run_token_budget = read.get<std::optional<std::uint64_t>>(13),
      .daily_budget_usd = read.get<std::optional<double>>(14),
      .spent_today_usd = read.get<double>(15),
      .browser_domains = read.json<std::vector<std::string>>(16),
      .delegates = read.get<bool>(17),
      .rehearsal = read.get<bool>(18),
      .mail_alias = read.get<std::optional<std::string>>(19),
      .confidential = read.json<std::vector<std::string>>(20),
      .redact_ids = read.get<bool>(21),
      .run_started_at = read.get<std::optional<base::Instant>>(22),
  });
}

}  // namespace detail

std::vector<std::string> clean_domains(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (const auto& entry : entries) {
    std::string host = clean_domain(entry);
    if (!host.empty()) kept.push_back(std::move(host));
  }
  // std::string compares as unsigned bytes.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

base::Result<Bot> Store::create_bot(const NewBot& new_bot) {
  sqlite3* db = impl_->db();
  std::string name = trimmed(new_bot.name);
  if (name.empty()) return base::fail("a bot needs a name");
  TRY(orbrand_ipc::check_name(name));
  const std::string id = new_id();
  const base::Instant created_at = now();
  // Archived bots count too, so the colours go round whatever was deleted.
  const std::int64_t count = TRY(sql::query_value<std::int64_t>(db, "SELECT COUNT(*) FROM bots")).value_or(0);

  Bot bot{
      .id = id,
      .name = std::move(name),
      .role = trimmed(new_bot.role),
      .instructions = trimmed(new_bot.instructions),
      .agent = new_bot.agent.value_or(AgentKind::Tavik),
      .model = new_bot.model ? model_or_none(*new_bot.model) : std::nullopt,
      .color = static_cast<std::uint8_t>(count % 8),
      .status = orbrand_ipc::BotStatus::Idle,
      .last_line = std::nullopt,
      .pending = 0,
      .last_activity_at = std::nullopt,
      .created_at = created_at,
      .policy = {},
      .run_token_budget = new_bot_token_budget,
      .daily_budget_usd = std::nullopt,
      .spent_today_usd = 0,
      .browser_domains = {},
      .delegates = false,
      .rehearsal = false,
      .mail_alias = std::nullopt,
      .confidential = {},
      .redact_ids = true,
      .run_started_at = std::nullopt,
  };

  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  TRY(sql::execute(db,
                   "INSERT INTO bots (id, name, role, instructions, agent, model, color, created_at, run_token_budget) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   bot.id, bot.name, bot.role, bot.instructions, bot.agent, bot.model, bot.color, bot.created_at,
                   new_bot_token_budget));
  TRY(sql::execute(db, "INSERT INTO threads (id, bot_id, created_at) VALUES (?1, ?1, ?2)", bot.id, bot.created_at));
  TRY(transaction.commit());
  return bot;
}

base::Result<Bot> Store::update_bot(std::string_view id, const BotPatch& patch) {
  const Bot stored = TRY(bot(id));
  return update_bot(stored, patch);
}

base::Result<Bot> Store::update_bot(const Bot& stored, const BotPatch& patch) {
  sqlite3* db = impl_->db();
  const std::string& id = stored.id;
  Bot bot = TRY(merged(stored, patch));
  const std::string policy = json_text(bot.policy);
  const std::string domains = json_text(bot.browser_domains);
  const std::string confidential = json_text(bot.confidential);
  TRY(sql::execute(db,
                   "UPDATE bots SET name = ?2, role = ?3, instructions = ?4, model = ?5, policy = ?6, "
                   "run_token_budget = ?7, daily_budget_usd = ?8, browser_domains = ?9, agent = ?10, "
                   "delegates = ?11, rehearsal = ?12, mail_alias = ?13, confidential = ?14, redact_ids = ?15 "
                   "WHERE id = ?1",
                   id, bot.name, bot.role, bot.instructions, bot.model, policy, bot.run_token_budget,
                   bot.daily_budget_usd, domains, bot.agent, bot.delegates, bot.rehearsal, bot.mail_alias,
                   confidential, bot.redact_ids));
  if (sqlite3_changes(db) == 0) return base::fail("no bot " + id);
  // A resume id of one agent program means nothing to another.
  if (patch.agent && *patch.agent != stored.agent) TRY(set_agent_session(id, std::nullopt));
  // The bot as a read of it now gives it, without that read: the row holds exactly the values
  // just written, and nothing else a read selects (status, last line, times, colour, the pending
  // count, today's cost, the running start) can have moved since `stored` was read on this handle.
  // The values whose stored form is not the value itself come back the way a read turns them.
  return as_read_back(std::move(bot), policy, domains, confidential);
}

base::Result<Bot> Store::bot(std::string_view id) {
  const SummaryRead read = impl_->read_summaries();
  auto found = TRY(read_bots(impl_->db(), bot_read(now(), read.use()), "WHERE id = ?4", id));
  if (found.empty()) return base::fail("no bot " + std::string(id));
  return std::move(found.front());
}

base::Result<std::vector<Bot>> Store::bots() {
  const SummaryRead read = impl_->read_summaries();
  return read_bots(impl_->db(), bot_read(now(), read.use()), listed_bots, std::nullopt);
}

base::Result<void> Store::each_bot(const std::function<void(Bot&&)>& take) {
  const SummaryRead read = impl_->read_summaries();
  return read_bots(impl_->db(), bot_read(now(), read.use()), listed_bots, std::nullopt, take);
}

base::Result<std::int64_t> Store::listed_bot_count() {
  // Spells the condition of bots_listed, so only that small index is walked.
  return TRY(sql::query_value<std::int64_t>(impl_->db(), "SELECT COUNT(*) FROM bots WHERE archived = 0")).value_or(0);
}

base::Result<std::vector<std::string>> running_bot_names(Store& store) {
  // The bots' other columns stay unread: a bot's instructions may fill pages of their own.
  return sql::query_rows(
      detail::StoreAccess::connection(store),
      "SELECT name FROM bots WHERE archived = 0 AND status = 'running' "
      "ORDER BY COALESCE(last_activity_at, created_at) DESC",
      [](const sql::Row& row) { return row.get<std::string>(0); });
}

base::Result<void> Store::archive_bot(std::string_view id) {
  sqlite3* db = impl_->db();
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  TRY(sql::execute(db, "UPDATE bots SET archived = 1 WHERE id = ?1", id));
  TRY(sql::execute(db, "UPDATE routines SET enabled = 0 WHERE bot_id = ?1", id));
  return transaction.commit();
}

base::Result<void> Store::set_status(std::string_view id, orbrand_ipc::BotStatus status) {
  return sql::execute(impl_->db(), "UPDATE bots SET status = ?2 WHERE id = ?1", id, status);
}

base::Result<std::optional<std::string>> Store::agent_session(std::string_view id) {
  auto session =
      TRY(sql::query_value<std::optional<std::string>>(impl_->db(), "SELECT agent_session FROM bots WHERE id = ?1", id));
  return session.value_or(std::nullopt);
}

base::Result<void> Store::set_agent_session(std::string_view id, const std::optional<std::string>& session) {
  return sql::execute(impl_->db(), "UPDATE bots SET agent_session = ?2 WHERE id = ?1", id, session);
}

base::Result<std::optional<std::string>> Store::setting(std::string_view key) {
  return sql::query_value<std::string>(impl_->db(), "SELECT value FROM settings WHERE key = ?1", key);
}

base::Result<void> Store::set_setting(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return sql::execute(impl_->db(), "DELETE FROM settings WHERE key = ?1", key);
  return sql::execute(impl_->db(),
                      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2",
                      key, *value);
}

}  // namespace orbrand_store
