#pragma once
// What the thread list's rows show beyond an item's own text, as model roles: the row's kind, the
// tool-call line and its mark, the saved-file line and its badge, the queued note, the Markdown
// of answers (made once per item and seq), sent files, turn summaries, learned-rule cards and the
// highlight of a search jump. Rows that were drawn are remembered with what they showed, so that
// each render reports changed only the rows whose look moved (a result came, the run ended, a
// saved file went away).

#include <QHash>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orbrand_app/markdown.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand {

namespace view {
class ToolResults;
}

class ThreadRows {
 public:
  enum Role {
    RowKind = Qt::UserRole + 100, Queued, Files, Html, Rich, ToolIcon, ToolLabel, ToolArgument, ToolMark,
    ToolRunning, SavedPath, SavedLast, SummaryMark, SummaryText, IsError, RuleReason, RuleText, Outcome,
    Highlighted, RequestId, StreamedHtml, StreamedRich
  };
  static constexpr int first_role = RowKind;
  static QHash<int, QByteArray> role_names();

  ThreadRows();
  ~ThreadRows();

  // The value of a role for row `row` of the selected bot's thread (`row` below its items).
  QVariant data(const view::Orbrand& view, const std::string& bot, int row, int role);
  // The streamed answer of the last row.
  QVariant streamed(const view::Orbrand& view, const std::string& bot, int role);

  // A new render: what was worked out for the thread's state may be stale.
  void next_render();
  // The rows drawn whose look changed since they were drawn; they are remembered anew.
  std::vector<int> moved(const view::Orbrand& view, const std::string& bot);
  // A row's drawing went away; another bot's thread forgets all.
  void forget(int row) { shown_.erase(row); }
  void clear();

 private:
  const view::ToolResults& results(const view::Thread& thread);
  std::optional<std::size_t> last_saved(const view::Thread& thread);
  std::string look(const view::Orbrand& view, const std::string& bot, int row);
  const markdown::Rendered& rendered(const tavik_core::model::TranscriptItem& item, const std::string& text);

  std::unique_ptr<view::ToolResults> results_;
  const view::Thread* results_of_ = nullptr;
  std::optional<std::optional<std::size_t>> last_saved_;
  std::map<int, std::string> shown_;  // drawn rows and what they showed
  // The Markdown of each answer by item id, with the seq it was made for.
  std::unordered_map<std::string, std::pair<std::int64_t, markdown::Rendered>> markdown_;
  std::string streamed_source_;
  markdown::Rendered streamed_;
};

}  // namespace orbrand
