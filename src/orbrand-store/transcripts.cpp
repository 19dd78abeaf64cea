// A bot's thread: appending items with the next sequence number while keeping the bot's
// one-line status, replacing an item in place, and the readers.

#include <algorithm>
#include <limits>
#include <variant>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "characters.hpp"
#include "store_impl.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_store {
namespace {

using tavik_core::model::ItemContent;
using tavik_core::model::TranscriptItem;

// The longest `last_line`, in code points.
constexpr std::size_t line_length = 140;

// Shared by every reader of whole items; `item_row` reads it by position.
constexpr std::string_view item_columns = "SELECT id, thread_id, seq, content, created_at FROM transcript_items ";

base::Result<base::Uuid> uuid_column(const sql::Row& row, int index) {
  auto id = base::Uuid::parse(TRY(row.text(index)));
  if (!id) return conversion_error(index, id.error().to_string());
  return std::move(id).value();
}

base::Result<TranscriptItem> item_row(const sql::Row& row) {
  auto content = tavik_core::model::read_content(TRY(row.text(3)));
  if (!content) return conversion_error(3, content.error().to_string());
  sql::RowReader read(row);
  return read.finish(TranscriptItem{
      .id = read.take(uuid_column(row, 0)),
      .thread_id = read.take(uuid_column(row, 1)),
      .seq = read.get<std::int64_t>(2),
      .content = std::move(content).value(),
      .created_at = read.get<base::Instant>(4),
  });
}

// The text an item shows in the bot list: what the user wrote, a top-level answer (a
// sub-agent's answer is not the bot talking), or an error the system reported.
const std::string* telling_text(const ItemContent& content) {
  using namespace tavik_core::model;
  if (const auto* user = std::get_if<User>(&content)) return &user->text;
  if (const auto* answer = std::get_if<Assistant>(&content)) {
    return answer->parent_tool_use_id ? nullptr : &answer->text;
  }
  if (const auto* notice = std::get_if<Notice>(&content)) return notice->is_error ? &notice->text : nullptr;
  return nullptr;
}

// The first line that is not blank, trimmed and cut to 140 characters; none without one.
std::optional<std::string> last_line(const ItemContent& content) {
  const std::string* text = telling_text(content);
  if (text == nullptr) return std::nullopt;
  return detail::first_line(*text, line_length);
}

base::Error no_item(std::int64_t seq) { return base::fail("no item " + std::to_string(seq)); }

// Rows come newest first so the limit keeps the newest; the caller wants them oldest first.
std::vector<TranscriptItem> oldest_first(std::vector<TranscriptItem> items) {
  std::reverse(items.begin(), items.end());
  return items;
}

}  // namespace

base::Result<TranscriptItem> Store::append_item(std::string_view bot_id, const ItemContent& content) {
  const base::Uuid thread_id = TRY_CONTEXT("bot id", base::Uuid::parse(bot_id));
  // Content that cannot be written fails before anything is written.
  const std::string content_text = TRY(tavik_core::model::write_content(content));
  const std::optional<std::string> line = last_line(content);
  const base::Instant created_at = now();
  const std::string created_at_text = time_text(created_at);

  sqlite3* db = impl_->db();
  // Immediate, so no other connection appends between reading the highest number and the insert
  // (a savepoint inside the caller's transaction).
  auto transaction = TRY(sql::Transaction::immediate_or_savepoint(db));
  const auto next = TRY(sql::query_value<std::int64_t>(
      db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM transcript_items WHERE thread_id = ?1", bot_id));
  const std::int64_t seq = next.value_or(1);
  const base::Uuid id = base::Uuid::v7();
  TRY(sql::execute(db,
                   "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                   id.to_string(), bot_id, seq, content_text, created_at_text));
  if (line) {
    TRY(sql::execute(db, "UPDATE bots SET last_line = ?2, last_activity_at = ?3 WHERE id = ?1", bot_id, *line,
                     created_at_text));
  }
  TRY(transaction.commit());
  return TranscriptItem{.id = id, .thread_id = thread_id, .seq = seq, .content = content, .created_at = created_at};
}

base::Result<TranscriptItem> Store::replace_item(std::string_view bot_id, std::int64_t seq,
                                                 const ItemContent& content) {
  const std::string content_text = TRY(tavik_core::model::write_content(content));
  sqlite3* db = impl_->db();
  TRY(sql::execute(db, "UPDATE transcript_items SET content = ?3 WHERE thread_id = ?1 AND seq = ?2", bot_id, seq,
                   content_text));
  if (sqlite3_changes(db) == 0) return no_item(seq);
  return item(bot_id, seq);
}

base::Result<std::vector<TranscriptItem>> Store::items(std::string_view bot_id, std::optional<std::int64_t> before,
                                                       std::uint32_t limit) {
  auto rows = TRY(sql::query_rows(impl_->db(),
                                  std::string(item_columns) +
                                      "WHERE thread_id = ?1 AND seq < ?2 ORDER BY seq DESC LIMIT ?3",
                                  item_row, bot_id, before.value_or(std::numeric_limits<std::int64_t>::max()), limit));
  return oldest_first(std::move(rows));
}

// Looked up by its number directly: "the newest item below seq + 1" would overflow at the
// largest number.
base::Result<TranscriptItem> Store::item(std::string_view bot_id, std::int64_t seq) {
  auto found = TRY(sql::query_row(impl_->db(), std::string(item_columns) + "WHERE thread_id = ?1 AND seq = ?2",
                                  item_row, bot_id, seq));
  if (!found) return no_item(seq);
  return std::move(*found);
}

base::Result<std::vector<TranscriptItem>> Store::items_until(std::string_view bot_id, base::Instant until,
                                                             std::uint32_t limit) {
  auto rows = TRY(sql::query_rows(impl_->db(),
                                  std::string(item_columns) +
                                      "WHERE thread_id = ?1 AND created_at <= ?2 ORDER BY seq DESC LIMIT ?3",
                                  item_row, bot_id, time_text(until), limit));
  return oldest_first(std::move(rows));
}

base::Result<std::vector<TranscriptItem>> Store::items_in(std::string_view bot_id, base::Instant from,
                                                          base::Instant until, std::uint32_t limit,
                                                          std::span<const std::string_view> kinds) {
  // The kind leads every stored item, so an item of another kind is known by its first bytes.
  std::string of_kinds;
  for (const std::string_view kind : kinds) {
    if (kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos)
      return base::fail("not an item kind: " + std::string(kind));
    of_kinds += std::string(of_kinds.empty() ? " AND (" : " OR ") + "content LIKE '{\"kind\":\"" + std::string(kind) +
                "\"%'";
  }
  if (!of_kinds.empty()) of_kinds += ")";
  auto rows = TRY(sql::query_rows(impl_->db(),
                                  "SELECT id, thread_id, seq, content, created_at FROM (" + std::string(item_columns) +
                                      "WHERE thread_id = ?1 AND created_at <= ?2 ORDER BY seq DESC LIMIT ?3) "
                                      "WHERE created_at >= ?4" + of_kinds + " ORDER BY seq DESC",
                                  item_row, bot_id, time_text(until), limit, time_text(from)));
  return oldest_first(std::move(rows));
}

base::Result<std::optional<std::string>> Store::last_reply(std::string_view bot_id) {
  auto text = TRY(sql::query_value<std::optional<std::string>>(
      impl_->db(),
      "SELECT json_extract(content, '$.text') FROM transcript_items "
      "WHERE thread_id = ?1 AND json_extract(content, '$.kind') = 'assistant' ORDER BY seq DESC LIMIT 1",
      bot_id));
  return text.value_or(std::nullopt);
}

base::Result<std::optional<std::string>> Store::last_user_text(std::string_view bot_id) {
  auto text = TRY(sql::query_value<std::optional<std::string>>(
                      impl_->db(),
                      "SELECT json_extract(content, '$.text') FROM transcript_items "
                      "WHERE thread_id = ?1 AND json_extract(content, '$.kind') = 'user' ORDER BY seq DESC LIMIT 1",
                      bot_id))
                  .value_or(std::nullopt);
  if (!text || base::utf8::trim_white_space(*text).empty()) return std::optional<std::string>();
  return text;
}

base::Result<std::vector<std::string>> Store::user_texts(std::string_view bot_id, std::uint32_t limit) {
  // The kind leads every stored item, so the other items' content is only looked at, not parsed.
  return sql::query_rows(impl_->db(),
                         "SELECT json_extract(content, '$.text') FROM (SELECT seq, content FROM transcript_items "
                         "WHERE thread_id = ?1 ORDER BY seq DESC LIMIT ?2) "
                         "WHERE content LIKE '{\"kind\":\"user\"%' AND json_extract(content, '$.text') IS NOT NULL "
                         "ORDER BY seq DESC",
                         [](const sql::Row& row) { return row.get<std::string>(0); }, bot_id, limit);
}

}  // namespace orbrand_store
