#pragma once
// The main view's lists as QML reads them: the bots of the sidebar, the rows of the selected
// bot's thread, and the proposals waiting for the user. Each follows the view at every render
// and reports row inserts, moves, changes and removals, never a reset for a single message, so an
// open list keeps its scroll position while items stream in.

#include <QAbstractListModel>

#include <string>
#include <unordered_map>
#include <vector>

#include "orbrand_app/ui/thread_rows.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand {

// A list of records named by keys: follows the wanted keys with row operations.
class KeyedListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit KeyedListModel(const view::Orbrand& view, QObject* parent = nullptr)
      : QAbstractListModel(parent), view_(view) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;

 protected:
  // Brings the rows to the wanted keys; then every row in `changed` (all rows with `all`) is
  // reported changed.
  void follow(const std::vector<std::string>& wanted, const std::vector<std::string>& changed, bool all);
  // The key of a row, or null outside the rows.
  const std::string* key(const QModelIndex& index) const;

  const view::Orbrand& view_;
  std::vector<std::string> keys_;
};

// The bots the sidebar lists: those that pass the search filter, in the view's order. Rows whose
// texts change with the clock (the time, the run's activity) are reported changed, never made anew.
class BotListModel : public KeyedListModel {
  Q_OBJECT

 public:
  enum Role {
    Id = Qt::UserRole + 1, Name, BotRole, Color, Status, LastLine, Pending,
    AvatarColor, Letter, Running, Failed, When, SecondLine
  };
  using KeyedListModel::KeyedListModel;

  void sync(const view::Changes& changes);
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  // What each listed bot's row showed of the clock-driven texts.
  std::unordered_map<std::string, std::string> shown_;
};

// The approval queue's rows in drawing order: each case's header ("case") before its proposals
// ("proposal").
class ProposalListModel : public KeyedListModel {
  Q_OBJECT

 public:
  enum Role { Id = Qt::UserRole + 1, Bot, Tool, Title, Body, CreatedAt, RowKind, CaseId, Count };
  using KeyedListModel::KeyedListModel;

  void sync(const view::Changes& changes);
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

// One row per item of the selected bot's thread, oldest first, and a last row for the answer
// being streamed. Its rows follow the view's `sync_list`.
class ThreadModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    ItemId = Qt::UserRole + 1, Seq, Kind, Text, Last, Streamed,
    // The last row's activity box of the running bot.
    Activity, ActivityText, ActivityCounts, ActivityDim, BotId
  };
  explicit ThreadModel(view::Orbrand& view, QObject* parent = nullptr) : QAbstractListModel(parent), view_(view) {}

  void sync(const view::Changes& changes);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // A row's drawing went away.
  Q_INVOKABLE void forget(int row) { cells_.forget(row); }
  // What clicks on rows do, through the app's checked opener: a saved file shown in the file
  // manager, a sent file opened, a link of an answer opened (the web only).
  Q_INVOKABLE void reveal(const QString& path) const;
  Q_INVOKABLE void openFile(const QString& path) const;
  Q_INVOKABLE void openLink(const QString& url) const;

 private:
  view::Orbrand& view_;
  mutable ThreadRows cells_;
  std::string bot_;  // the bot the rows are for
  int rows_ = 0;
  std::string activity_shown_;  // what the last row showed of the activity
};

}  // namespace orbrand
