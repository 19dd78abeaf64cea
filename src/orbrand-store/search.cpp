// Full-text search over the user's and the assistant's items of every bot.

#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

bool is_letter_or_digit(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The query for the index: every word quoted, the last one also as a prefix ("word"*), all of
// them required. Words are maximal runs of letters and digits; everything else, bytes that are
// not UTF-8 included, separates them and is dropped. A quoted run of letters and digits needs no
// escaping, so nothing the user types can be read as query syntax (NEAR, OR, column filters,
// quotes, stars). Empty when the text holds no word.
std::string search_query(std::string_view text) {
  std::string query;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = base::utf8::decode(text, pos);
    const bool letter = cp && is_letter_or_digit(*cp);
    if (letter && !in_word) query += query.empty() ? "\"" : " \"";
    if (!letter && in_word) query += '"';
    if (letter) query.append(text.substr(start, pos - start));
    in_word = letter;
  }
  if (in_word) query += '"';
  if (!query.empty()) query += '*';
  return query;
}

base::Result<orbrand_ipc::SearchHit> hit_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(orbrand_ipc::SearchHit{
      .bot = read.get<std::string>(0),
      .item = read.get<std::string>(1),
      .seq = read.get<std::int64_t>(2),
      .at = read.get<base::Instant>(3),
      .snippet = read.get<std::string>(4),
  });
}

}  // namespace

base::Result<std::vector<orbrand_ipc::SearchHit>> Store::search(std::string_view text, std::uint32_t limit) {
  const std::string query = search_query(text);
  if (query.empty()) return std::vector<orbrand_ipc::SearchHit>();
  // Snippets: at most 14 tokens, matches between U+0002 and U+0003, "…" where text was left out.
  return sql::query_rows(impl_->db(),
                         "SELECT s.bot_id, s.item_id, t.seq, t.created_at, "
                         "snippet(transcript_search, 0, char(2), char(3), '…', 14) "
                         "FROM transcript_search s JOIN transcript_items t ON t.id = s.item_id "
                         "WHERE transcript_search MATCH ?1 ORDER BY rank LIMIT ?2",
                         hit_row, query, limit);
}

}  // namespace orbrand_store
