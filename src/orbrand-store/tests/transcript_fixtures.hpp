#pragma once
// Helpers for the transcript and search tests: bots, a statement log on a handle's connection,
// and short item contents.

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace store_tests {

// A new bot with its thread; archived as the engine archives a deleted bot.
inline std::string make_bot(orbrand_store::Store& store, bool archived = false) {
  auto bot = store.create_bot(orbrand_ipc::NewBot{.name = "Bot", .role = "", .instructions = "", .agent = {}, .model = {}});
  EXPECT_TRUE(bot.ok()) << bot.error().to_string();
  if (!bot.ok()) return {};
  if (archived) exec(store, "UPDATE bots SET archived = 1 WHERE id = '" + bot->id + "'");
  return bot->id;
}

// Every statement the connection starts while the log lives, as SQLite's trace hook reports it
// (statements run inside triggers included, prefixed with "--").
class StatementLog {
 public:
  explicit StatementLog(orbrand_store::Store& store) : db_(connection(store)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::note, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }
  std::size_t count_starting_with(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& s : statements_) n += s.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() { statements_.clear(); }

 private:
  static int note(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->statements_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

inline tavik_core::model::ItemContent user(std::string text) {
  return tavik_core::model::User{.text = std::move(text)};
}
inline tavik_core::model::ItemContent answer(std::string text) {
  return tavik_core::model::Assistant{.text = std::move(text)};
}

}  // namespace store_tests
