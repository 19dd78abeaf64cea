#pragma once
// The command palette's list as QML draws it: the catalogue's groups flattened into header and
// item rows, filtered by the query, with one item selected. The catalogue is built again only
// when its inputs change (the window's state, the language, a found update), and filtered again
// when the query does. Confirming runs the item's window action in the main window, then its `Do`.

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <vector>

#include "orbrand_app/palette.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand {

class PaletteModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // The window whose focus the items' window actions start from.
  Q_PROPERTY(QQuickWindow* window READ window WRITE set_window NOTIFY windowChanged)
  Q_PROPERTY(QString query READ query WRITE set_query NOTIFY queryChanged)
  // The selected row (an item row), or -1 when nothing matches.
  Q_PROPERTY(int current READ current NOTIFY currentChanged)
  Q_PROPERTY(bool nothing READ nothing NOTIFY currentChanged)

 public:
  enum Role { Kind = Qt::UserRole + 1, Label, Icon, Shortcut, Selected, Spoken };
  explicit PaletteModel(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QQuickWindow* window() const { return window_; }
  void set_window(QQuickWindow* window);
  QString query() const { return query_; }
  void set_query(const QString& query);
  int current() const { return current_; }
  bool nothing() const { return current_ < 0; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Up and Down: the previous or next item row, staying at the ends.
  Q_INVOKABLE void move(int step);
  // Enter, or a click on a row: carries out that item.
  Q_INVOKABLE void confirm();
  Q_INVOKABLE void confirmRow(int row);
  // Escape, a click on the backdrop.
  Q_INVOKABLE void dismiss();

  // The catalogue's groups as shown now (for tests and the benchmark's like).
  const std::vector<palette::Group>& groups() const noexcept { return groups_; }

 signals:
  void viewChanged();
  void windowChanged();
  void queryChanged();
  void currentChanged();

 private:
  struct Row {
    int group = 0;
    int item = -1;  // -1: the group's header
  };
  void refresh();
  void refilter();

  QPointer<ViewModel> view_;
  QPointer<QQuickWindow> window_;
  QString query_;
  std::optional<palette::Input> input_;  // what `groups_` was built from
  orbrand_i18n::Lang lang_ = orbrand_i18n::Lang::En;
  std::vector<palette::Group> groups_;
  std::vector<Row> rows_;
  int current_ = -1;
};

}  // namespace orbrand
