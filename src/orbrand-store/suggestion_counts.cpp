// The rule suggestions' counts of a bot's window: whole hours from the table the writes keep
// (summaries.sql), and the window's first, partial hour from the proposals themselves; the
// proposals alone while the table is being filled or on a file without it.

#include "orbrand_store/suggestion_counts.hpp"

#include "orbrand_policy/mailbox.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_policy::ActionClass;

// The key of the proposal whose class and recipients (the JSON list, or null) are the two
// arguments; null where it counts toward none or its recipients do not read as a list of texts.
void suggestion_key_of(sqlite3_context* context, int, sqlite3_value** values) {
  const auto text = [&](int index) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(values[index]));
    return bytes ? std::optional<std::string_view>(std::in_place, bytes, sqlite3_value_bytes(values[index]))
                 : std::nullopt;
  };
  const auto class_text = text(0);
  const auto klass = class_text ? orbrand_policy::action_class_from_wire(*class_text) : std::nullopt;
  std::optional<std::string> key;
  if (klass && *klass != ActionClass::Send) key = suggestion_key(*klass, {});
  if (klass && *klass == ActionClass::Send) {
    if (const auto list = text(1)) {
      if (auto recipients = base::json::read<std::vector<std::string>>(*list)) key = suggestion_key(*klass, *recipients);
    }
  }
  if (!key) return sqlite3_result_null(context);
  sqlite3_result_text(context, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
}

// A bot's counted proposals from the window's start (?2) on, each with its key and share.
#define ORBRAND_COUNTED_ROWS                                                                              \
  "SELECT " ORBRAND_SUGGESTION_KEY " AS key, (" ORBRAND_SUGGESTION_SHARE ") = 1 AS approved, ("        \
  ORBRAND_SUGGESTION_SHARE ") = 2 AS changed FROM actions a WHERE a.bot_id = ?1 AND a.created_at >= ?2 " \
  "AND (" ORBRAND_SUGGESTION_SHARE ") <> 0"
#define ORBRAND_BY_KEY " WHERE key IS NOT NULL GROUP BY key HAVING SUM(approved) + SUM(changed) > 0 ORDER BY key"

// The table's hours after the window's first (?3), and that hour's rows up to its end (?4).
constexpr std::string_view from_table =
    "SELECT key, SUM(approved), SUM(changed) FROM (SELECT key, approved, changed FROM suggestion_totals "
    "WHERE bot_id = ?1 AND hour > ?3 UNION ALL " ORBRAND_COUNTED_ROWS " AND a.created_at < ?4)" ORBRAND_BY_KEY;
constexpr std::string_view from_rows =
    "SELECT key, SUM(approved), SUM(changed) FROM (" ORBRAND_COUNTED_ROWS ")" ORBRAND_BY_KEY;

#undef ORBRAND_COUNTED_ROWS
#undef ORBRAND_BY_KEY

base::Result<SuggestionCount> count_row(const sql::Row& row) {
  SuggestionCount count;
  count.key = TRY(row.get<std::string>(0));
  if (count.key.starts_with("send:")) {
    count.klass = ActionClass::Send;
    count.domain = count.key.substr(5);
  } else if (const auto klass = orbrand_policy::action_class_from_wire(count.key)) {
    count.klass = *klass;
  }
  count.approved = static_cast<std::uint32_t>(TRY(row.get<std::int64_t>(1)));
  count.changed = static_cast<std::uint32_t>(TRY(row.get<std::int64_t>(2)));
  return count;
}

}  // namespace

std::optional<std::string> suggestion_key(ActionClass klass, const std::vector<std::string>& recipients) {
  switch (klass) {
    case ActionClass::Draft:
    case ActionClass::Internal:
      return std::string(orbrand_policy::wire_name(klass));
    case ActionClass::Send:
      break;
    default:
      return std::nullopt;
  }
  if (recipients.empty()) return std::nullopt;
  std::optional<std::string> domain;
  for (const auto& recipient : recipients) {
    const auto mailbox = orbrand_policy::Mailbox::parse(recipient);
    if (!mailbox) return std::nullopt;
    const auto at = mailbox->address.rfind('@');
    // Mail to one domain counts together however its recipients wrote it.
    std::string compared = orbrand_policy::comparable_domain(
        at == std::string::npos ? std::string_view{} : std::string_view(mailbox->address).substr(at + 1));
    if (compared.empty()) return std::nullopt;
    if (domain && *domain != compared) return std::nullopt;
    domain = std::move(compared);
  }
  return "send:" + *domain;
}

base::Result<void> add_suggestion_key(sqlite3* db) {
  if (sqlite3_create_function_v2(db, "suggestion_key", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, suggestion_key_of, nullptr, nullptr, nullptr) != SQLITE_OK)
    return sql::last_error(db);
  return {};
}

base::Result<std::vector<SuggestionCount>> Store::suggestion_counts(std::string_view bot, base::Instant since) {
  const Period period = period_of(since, since);
  const SummaryRead read = impl_->read_summaries();
  if (read.use())
    return sql::query_rows(impl_->db(), from_table, count_row, bot, period.from, period.from_hour,
                           period.from_hour_end);
  return sql::query_rows(impl_->db(), from_rows, count_row, bot, period.from);
}

base::Result<orbrand_policy::Policy> bot_policy(Store& store, std::string_view bot) {
  auto policy = TRY(sql::query_row(
      detail::StoreAccess::connection(store), "SELECT policy FROM bots WHERE id = ?1",
      [](const sql::Row& row) -> base::Result<orbrand_policy::Policy> {
        sql::RowReader read(row);
        return read.finish(read.json<orbrand_policy::Policy>(0));
      },
      bot));
  if (!policy) return base::fail("no bot " + std::string(bot));
  return std::move(*policy);
}

}  // namespace orbrand_store
