// Connections of bots to services, and facts met in outside text: bank accounts per
// counterparty, invoices per supplier, and business-register records.

#include "base/json.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::Connection;
using orbrand_ipc::OrgStatus;

// The positions follow the column list in `connections`; a column put in between there shifts the
// ones read here.
base::Result<Connection> connection_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(Connection{
      .bot = read.get<std::string>(0),
      .connector = read.get<std::string>(1),
      .account = read.get<std::string>(2),
      .connected_at = read.get<base::Instant>(3),
  });
}

// The amount is read as a whole number of hundredths, so 12550 stands for 125.50 and no rounding
// comes in.
base::Result<SeenInvoice> invoice_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(SeenInvoice{
      .number = read.get<std::string>(0),
      .amount = read.get<std::int64_t>(1),
      .first_seen = read.get<base::Instant>(2),
  });
}

// Both directions of `seen` read (the other side, first_seen).
base::Result<SeenPair> seen_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(SeenPair{
      .other = read.get<std::string>(0),
      .first_seen = read.get<base::Instant>(1),
  });
}

// A record that cannot be read counts as never fetched: the caller asks the register again and
// overwrites it. Never an error.
base::Result<std::optional<StoredOrganisation>> organisation_row(const sql::Row& row) {
  // Failures are tested here by hand instead of with TRY, which would pass them on and turn a
  // damaged record into an error.
  auto text = row.text(0);
  if (!text) return std::optional<StoredOrganisation>();
  auto status = base::json::read<OrgStatus>(*text);
  auto fetched_at = row.get<base::Instant>(1);
  // Both parts are needed: without its fetch time a readable status could not be judged for age.
  if (!status || !fetched_at) return std::optional<StoredOrganisation>();
  return std::optional<StoredOrganisation>(StoredOrganisation{std::move(*status), *fetched_at});
}

}  // namespace

// None means the bot has no connection on this connector; a failed query is an error instead.
base::Result<std::optional<std::string>> Store::connection(std::string_view bot, std::string_view connector) {
  return sql::query_value<std::string>(impl_->db(), "SELECT account FROM connections WHERE bot_id = ?1 AND connector = ?2",
                                       bot, connector);
}

base::Result<std::vector<Connection>> Store::connections(std::string_view bot) {
  return sql::query_rows(impl_->db(),
                         "SELECT bot_id, connector, account, connected_at FROM connections WHERE bot_id = ?1 "
                         "ORDER BY connector",
                         connection_row, bot);
}

// A bot holds one account per connector. Connecting again replaces the account and restarts the
// connection time, rather than adding a second row.
base::Result<void> Store::set_connection(std::string_view bot, std::string_view connector, std::string_view account) {
  return sql::execute(impl_->db(),
                      "INSERT INTO connections (bot_id, connector, account, connected_at) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (bot_id, connector) DO UPDATE SET account = ?3, connected_at = ?4",
                      bot, connector, account, now());
}

// Removing a connection that does not exist gives none and deletes nothing.
base::Result<std::optional<RemovedConnection>> Store::remove_connection(std::string_view bot,
                                                                        std::string_view connector) {
  // The account has to be read before the delete: the row is its only source here, and both the
  // check for other users and the result need it.
  auto account = TRY(connection(bot, connector));
  if (!account) return std::optional<RemovedConnection>();
  TRY(sql::execute(impl_->db(), "DELETE FROM connections WHERE bot_id = ?1 AND connector = ?2", bot, connector));
  // The bot's own row is gone: only other bots count.
  const bool still_used = TRY(connection_used(connector, *account));
  // If two bots share an account on one connector, removing the first gives true and removing the
  // second gives false. The account is moved out only now, after the check has used it.
  return std::optional<RemovedConnection>(RemovedConnection{std::move(*account), still_used});
}

// Counts the connections of all bots, so a caller asking about the others must first delete its
// own bot's row, as `remove_connection` does.
base::Result<bool> Store::connection_used(std::string_view connector, std::string_view account) {
  const auto count = TRY(sql::query_value<std::int64_t>(
      impl_->db(), "SELECT COUNT(*) FROM connections WHERE connector = ?1 AND account = ?2", connector, account));
  return count.value_or(0) > 0;
}

base::Result<void> Store::see_account(std::string_view counterparty, std::string_view account) {
  // One statement, so two meetings of the same pair cannot lose the first one's time.
  return sql::execute(impl_->db(),
                      "INSERT INTO accounts_seen (domain, account, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
                      "ON CONFLICT (domain, account) DO UPDATE SET last_seen = ?3",
                      counterparty, account, now());
}

// The amount is part of the key. Number 17 seen at 50000 and later at 52000 makes two rows, each
// with its own first time, while the same three values seen again only move last_seen.
base::Result<void> Store::see_invoice(std::string_view supplier, std::string_view number, std::int64_t amount) {
  return sql::execute(impl_->db(),
                      "INSERT INTO invoices_seen (supplier, number, amount, first_seen, last_seen) "
                      "VALUES (?1, ?2, ?3, ?4, ?4) "
                      "ON CONFLICT (supplier, number, amount) DO UPDATE SET last_seen = ?4",
                      supplier, number, amount, now());
}

// One number may come back several times with different amounts, and the rows have no set order.
base::Result<std::vector<SeenInvoice>> Store::invoices_of(std::string_view supplier) {
  return sql::query_rows(impl_->db(), "SELECT number, amount, first_seen FROM invoices_seen WHERE supplier = ?1",
                         invoice_row, supplier);
}

base::Result<std::vector<SeenPair>> Store::seen(SeenBy by, std::string_view key) {
  // The statement is chosen here from the direction; callers never hand over query text.
  const std::string_view statement = by == SeenBy::Counterparty
                                         ? "SELECT account, first_seen FROM accounts_seen WHERE domain = ?1"
                                         : "SELECT domain, first_seen FROM accounts_seen WHERE account = ?1";
  // Both statements select the other side first and the time second, so one row reader serves
  // either direction. A key never met gives an empty list.
  return sql::query_rows(impl_->db(), statement, seen_row, key);
}

// Two cases end as none: no row for the number, and a row that `organisation_row` could not read.
// An error from the query itself is still passed on.
base::Result<std::optional<StoredOrganisation>> Store::organisation(std::string_view number) {
  auto found = TRY(sql::query_row(impl_->db(), "SELECT status, fetched_at FROM organisations WHERE number = ?1",
                                  organisation_row, number));
  if (!found) return std::optional<StoredOrganisation>();
  // Unwraps only the outer optional, which says a row was found; the inner one may still be empty.
  return std::move(*found);
}

// Status and fetch time are replaced together, so a fresh time never stands beside an old record.
// This is also how an unreadable record gets overwritten.
base::Result<void> Store::save_organisation(std::string_view number, const OrgStatus& status) {
  return sql::execute(impl_->db(),
                      "INSERT INTO organisations (number, status, fetched_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(number) DO UPDATE SET status = ?2, fetched_at = ?3",
                      number, json_text(status), now());
}

}  // namespace orbrand_store
