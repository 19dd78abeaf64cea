#pragma once
// Receipt matching: a bank's transaction list (CSV or an Excel workbook) read into transactions,
// and the bot's tool `mail_match_transactions` that pairs each transaction with the mail that
// carries its receipt, searching the mailbox once per call. Amounts are whole hundredths.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::matching {

// At most this many transactions are read from one list.
inline constexpr std::size_t transaction_limit = 2000;
// At most this many mails come back from the one search of a call.
inline constexpr std::uint32_t search_limit = 3000;
// Reading mails for their amounts stops once this much time has passed since the search.
inline constexpr std::chrono::seconds reading_budget{90};

// One row of the list that had a day and an amount.
struct Transaction {
  std::optional<std::int64_t> original;  // the absolute amount in the currency paid, when given
  std::string text;                      // the text cell, trimmed
  std::size_t row = 0;                   // as a spreadsheet shows it: the heading row is 1
  std::int64_t amount = 0;               // signed; money out of the account is negative
  std::chrono::year_month_day date;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The columns of a list, as indexes into its heading row.
struct Columns {
  std::size_t date = 0;
  std::size_t text = 0;
  std::optional<std::size_t> amount;
  std::optional<std::size_t> out;
  std::optional<std::size_t> in;
  std::optional<std::size_t> original;

  friend bool operator==(const Columns&, const Columns&) = default;
};

// The words of a text that can name a counterpart: lower case, split at every character that is
// not a Unicode letter or digit, at least 3 characters, not only the digits 0 to 9, no stop word;
// sorted by bytes, without repeats.
std::vector<std::string> names(std::string_view text);

// An amount in a bank's cell with its sign: "-1 490,00", "1 490,00-" and "(1 490,00)" are
// -149000, "kr 1 490,-" is 149000; none without a digit or a readable amount.
std::optional<std::int64_t> signed_amount(std::string_view text);

// The day an instant falls on in the local time zone.
std::chrono::year_month_day local_day(base::Instant instant);
// A day as YYYY-MM-DD.
std::string day_text(std::chrono::year_month_day day);

// A day written YYYY-MM-DD (month and day may lack their leading zero); none otherwise.
std::optional<std::chrono::year_month_day> iso_day(std::string_view text);

// A statement's day in one of its six layouts (only the cell's first word is read).
std::optional<std::chrono::year_month_day> statement_day(std::string_view cell);

// The columns found in the heading row (each heading trimmed and lower-cased), with the headings
// `named` gives (a JSON object of `date`, `text`, `amount`, `original`) taking precedence; the
// call's error text when a named heading or a needed column is missing.
base::Result<Columns> columns(const std::vector<std::string>& headings, const base::json::Value& named);

// One record of a list's CSV: its fields, or why the reader rejected it.
struct Record {
  std::size_t row = 0;  // counted as a spreadsheet shows the file: empty lines are rows too
  std::vector<std::string> fields;
  std::optional<std::string> error;
};

// RFC 4180 records with the given separator, LF or CRLF line ends, rows of any length and empty
// lines passed over. A record whose quoted field is not closed, or has text after its closing
// quote, is rejected whole; reading goes on at the next line.
std::vector<Record> read_records(std::string_view text, char separator);

// The separator the first line uses most: ";" over tab and ",", tab over ",", else ",".
char separator_of(std::string_view text);

// The bytes of a list as the text its rows are read from: an .xlsx or .xlsm workbook's first
// sheet as CSV, valid UTF-8 without leading byte-order marks, anything else read as ISO 8859-1.
base::Result<std::string> list_text(std::string_view file_name, std::string_view bytes);

// The days a call asks for; either may be open.
struct Period {
  std::optional<std::chrono::year_month_day> from;
  std::optional<std::chrono::year_month_day> to;
};

// The transactions of a list's text, in list order, at most `transaction_limit`; rows without a
// day, outside the period or without an amount are skipped. The call's error text otherwise.
base::Result<std::vector<Transaction>> transactions(std::string_view text, const base::json::Value& named,
                                                    const Period& period);

// The time the reading budget is measured on; tests pass a clock they move.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The matching connector (id "mail"): one read-only tool over the first mailbox of `mail` that
// serves the bot.
class Matching final : public orbrand_connectors::Connector {
 public:
  Matching(std::filesystem::path home, std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail,
           std::shared_ptr<Shared> shared, Clock clock = {});

  std::string_view id() const override { return "mail"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The newest file of that name among the files the user sent the bot in the chat, by its name in
  // the bot's chat folder; none when there is none.
  std::optional<std::string> list(std::string_view bot, std::string_view file_name) const;
  // The transactions of the list a call names (its `file`, `from`, `to` and `columns`).
  base::Result<std::vector<Transaction>> read_list(std::string_view bot, const base::json::Value& args,
                                                   const Period& period) const;

 private:
  base::Result<std::string> match(std::string_view bot, const base::json::Value& args) const;
  // The folder of the bot's chat files, reached from the home without following a link.
  std::optional<base::Folder> chat_folder(std::string_view bot) const;

  std::filesystem::path home_;
  std::vector<std::shared_ptr<orbrand_connectors::Connector>> mail_;
  std::shared_ptr<Shared> shared_;
  Clock clock_;
};

// One hit of the search with what candidate selection needs of it, made once per call.
struct IndexedHit {
  std::int64_t day = 0;  // the local day it was received, in days since 1970-01-01
  std::vector<std::string> names;
};

// A hit that may carry a transaction's receipt: its index among the hits, how many of the
// transaction's names it shares and how many days lie between.
struct Candidate {
  std::size_t hit = 0;
  std::size_t score = 0;
  std::int64_t distance = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The hits of one search with an index of their names, so that each transaction looks only at the
// mails that share a name with it. One call's own: one thread at a time.
class HitIndex {
 public:
  explicit HitIndex(std::vector<IndexedHit> hits);
  // The candidates of a transaction on `day` with these names, as a heap that `next` takes the
  // best from: by score, then by distance, then in the mailbox's order.
  std::vector<Candidate> candidates(const std::vector<std::string>& names, std::int64_t day, std::int64_t days_before,
                                    std::int64_t days_after) const;
  // The best candidate left, taken out; none when none is left.
  static std::optional<Candidate> next(std::vector<Candidate>& candidates);
  // Whether `a` ranks before `b`.
  static bool better(const Candidate& a, const Candidate& b);

 private:
  std::vector<IndexedHit> hits_;
  std::vector<std::string> sorted_;                   // every distinct mail name
  // Per sorted name, the (local day, hit) of the hits that have it, in that order.
  std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> holders_;
  // Scratch of `candidates`, kept between transactions so that none allocates them anew: the
  // score per hit (0 between calls), which transaction name last counted the hit, and the hits
  // scored.
  mutable std::vector<std::size_t> score_;
  mutable std::vector<std::uint64_t> seen_;
  mutable std::uint64_t mark_ = 0;
  mutable std::vector<std::size_t> touched_;
};

}  // namespace orbrand_engine::matching
