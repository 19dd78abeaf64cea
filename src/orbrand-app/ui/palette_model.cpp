/*
 * Flattens the palette's groups of items into rows for a Qt list, with a header row before each
 * group that has a match. A change in the view reaches refresh, which rebuilds the groups only
 * when their input or the language differs, and then refilter, which lays out the rows and selects
 * the first item. The rows hold indexes into groups_, so they must be laid out again whenever the
 * groups are replaced. Moving changes the current row; confirming runs an item through the app's
 * keys and then through the view.
 */
#include "orbrand_app/ui/palette_model.hpp"

#include <algorithm>

#include "orbrand_app/actions.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/updates.hpp"
#include "orbrand_app/view_palette.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand {
namespace {

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The Settings window and the installer, reached through the app's signals and entries.
class AppOutside final : public view::palette_items::Outside {
 public:
  explicit AppOutside(ViewModel& view) : view_(view) {}
  void settings_at(palette::Pane pane) override { emit view_.settings_pane_requested(qtext(palette::pane_name(pane))); }
  void install_update(const updater::Latest& release) override { settings_window::install_update(release); }

 private:
  ViewModel& view_;
};

}  // namespace

PaletteModel::PaletteModel(QObject* parent) : QAbstractListModel(parent) {}

// The old view is disconnected first, so its changes no longer reach this model. The refresh at
// the end brings the rows in line with the new view, or drops the query when there is none.
void PaletteModel::set_view(ViewModel* view) {
  if (view_ == view) return;
  if (view_) QObject::disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_) QObject::connect(view_, &ViewModel::changed, this, &PaletteModel::refresh);
  emit viewChanged();
  refresh();
}

void PaletteModel::set_window(QQuickWindow* window) {
  if (window_ == window) return;
  window_ = window;
  emit windowChanged();
}

void PaletteModel::set_query(const QString& query) {
  if (query_ == query) return;
  query_ = query;
  emit queryChanged();
  refilter();
}

void PaletteModel::refresh() {
  if (!view_ || !view_->view().palette_open()) {
    // Nothing of a closed palette is kept: the next opening starts with an empty query.
    if (!input_ && query_.isEmpty()) return;
    input_.reset();
    set_query(QString());
    return;
  }
  palette::Input input = view::palette_items::input(view_->view(), update_available(), update_installable());
  const orbrand_i18n::Lang lang = orbrand_i18n::CURRENT.get();
  // An equal input in the same language ends here: going on would reset the model and move the
  // selection back to the first item at each change of the view.
  if (input_ && *input_ == input && lang_ == lang) return;
  groups_ = palette::groups(input);
  input_ = std::move(input);
  lang_ = lang;
  refilter();
}

// A header row has item -1 and is added only at its group's first match, so a group without
// matches leaves no header. If only the second group matches, with its items 0 and 2, the rows are
// {1, -1}, {1, 0} and {1, 2}, and current_ becomes 1.
void PaletteModel::refilter() {
  const palette::Filter filter(query_.toStdString());
  beginResetModel();
  rows_.clear();
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    bool header = false;
    const auto& items = groups_[g].items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!filter.matches(items[i])) continue;
      if (!header) rows_.push_back({static_cast<int>(g), -1});
      header = true;
      rows_.push_back({static_cast<int>(g), static_cast<int>(i)});
    }
  }
  const auto first = std::find_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.item >= 0; });
  // With no match current_ is -1, on which move and confirmRow both return.
  current_ = first == rows_.end() ? -1 : static_cast<int>(first - rows_.begin());
  endResetModel();
  emit currentChanged();
}

int PaletteModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PaletteModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  const palette::Group& group = groups_[static_cast<std::size_t>(row.group)];
  if (row.item < 0) {
    switch (role) {
      case Kind: return QStringLiteral("group");
      case Qt::DisplayRole:
      case Label: return qtext(group.title);
      case Selected: return false;
      default: return QString();
    }
  }
  const palette::Item& item = group.items[static_cast<std::size_t>(row.item)];
  switch (role) {
    case Kind: return QStringLiteral("item");
    case Qt::DisplayRole:
    case Label: return qtext(item.label);
    case Icon: return qtext(item.icon);
    case Shortcut: return qtext(keys::display(palette::shortcut(item.action)));
    case Selected: return index.row() == current_;
    // To assistive tools an item says its group too: "Places: Cases" is not the sidebar's row.
    case Spoken:
      return qtext(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "app.a11y.choice",
                                        {{"group", group.title}, {"choice", item.label}}));
    default: return {};
  }
}

QHash<int, QByteArray> PaletteModel::roleNames() const {
  return {{Kind, "kind"},         {Label, "label"},       {Icon, "iconName"},
          {Shortcut, "shortcut"}, {Selected, "selected"}, {Spoken, "spoken"}};
}

// Walks item by item, passing over header rows, and stops at the outermost item instead of
// wrapping round. With the rows header, item, header, item and row 1 current, a step of 5 reaches
// row 3, finds nothing beyond it and ends there.
void PaletteModel::move(int step) {
  if (current_ < 0 || step == 0) return;
  int at = current_;
  const int direction = step > 0 ? 1 : -1;
  for (int left = std::abs(step); left > 0; --left) {
    int next = at + direction;
    while (next >= 0 && next < static_cast<int>(rows_.size()) && rows_[static_cast<std::size_t>(next)].item < 0)
      next += direction;
    if (next < 0 || next >= static_cast<int>(rows_.size())) break;
    at = next;
  }
  if (at == current_) return;
  const int was = current_;
  current_ = at;
  // Only these two rows look different, so the list is told of their Selected role and is not
  // reset.
  emit dataChanged(index(was), index(was), {Selected});
  emit dataChanged(index(at), index(at), {Selected});
  emit currentChanged();
}

void PaletteModel::confirm() { confirmRow(current_); }

void PaletteModel::confirmRow(int at) {
  if (!view_) return;
  if (at < 0 || static_cast<std::size_t>(at) >= rows_.size() || rows_[static_cast<std::size_t>(at)].item < 0) return;
  const Row row = rows_[static_cast<std::size_t>(at)];
  // Copies: the window action and carrying out may rebuild the catalogue.
  const palette::Item item = groups_[static_cast<std::size_t>(row.group)].items[static_cast<std::size_t>(row.item)];
  // Becomes null if the action below destroys the view, which is checked before the item is
  // carried out.
  QPointer<ViewModel> view = view_;
  if (!item.action.empty()) {
    // As if its key stroke had been pressed in the main window.
    App* app = App::instance();
    // Without an app, or when dispatch returns false, the actions named here are called on the
    // view directly.
    if (app == nullptr || !app->keys().dispatch(item.action, window_)) {
      if (item.action == view::NewBotAction) view->openNewBot();
      if (item.action == view::OpenQueue) view->showQueue();
      if (item.action == view::FocusSearch) view->focusSearch();
      if (item.action == view::OpenSettings) view->openSettings();
    }
  }
  if (!view) return;
  AppOutside outside(*view);
  view::palette_items::carry_out(view->view(), item.what, update_available(), outside);
}

void PaletteModel::dismiss() {
  if (view_) view::palette_items::dismiss(view_->view());
}

}  // namespace orbrand
