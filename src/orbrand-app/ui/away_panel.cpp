/*
 * Offers the away panel to QML as properties and passes its presses on to the away functions. The
 * text and row getters build the panel anew from the view's state through panel_of(), so they
 * share no cached copy and follow the current language. A change of the view is forwarded as
 * changed(), which is the cue to read them again.
 */
#include "orbrand_app/ui/away_panel.hpp"

#include <QVariantMap>

#include "orbrand_app/away.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand {
namespace {

QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// A missing view gives an empty optional, which the getters turn into empty strings or an empty
// list.
std::optional<view::away::Panel> panel_of(ViewModel* view) {
  if (view == nullptr) return std::nullopt;
  return view::away::panel(view->view().state(), orbrand_i18n::CURRENT.get());
}

// QML compares these words, so they must stay as they are. A value outside the four gives an empty
// string.
QString state_name(orbrand_ipc::AwayState state) {
  switch (state) {
    case orbrand_ipc::AwayState::NeedsYou: return QStringLiteral("needs_you");
    case orbrand_ipc::AwayState::Failed: return QStringLiteral("failed");
    case orbrand_ipc::AwayState::Working: return QStringLiteral("working");
    case orbrand_ipc::AwayState::Finished: return QStringLiteral("finished");
  }
  return {};
}

}  // namespace

void AwayPanel::set_view(ViewModel* view) {
  if (view_ == view) return;
  if (view_) QObject::disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  // Signal is tied to signal, so a change of the view reaches QML without a slot between.
  if (view_) QObject::connect(view_, &ViewModel::changed, this, &AwayPanel::changed);
  emit viewChanged();
  emit changed();
}

// Looks only at whether the state has an away entry and builds no texts.
bool AwayPanel::shown() const { return view_ && view_->view().state().away.has_value(); }

QString AwayPanel::title() const {
  const auto panel = panel_of(view_.data());
  return panel ? qtext(panel->title) : QString();
}

QString AwayPanel::queue() const {
  const auto panel = panel_of(view_.data());
  // The queue line is optional even when there is a panel; an empty string stands for both cases.
  return panel && panel->queue ? qtext(*panel->queue) : QString();
}

QString AwayPanel::spent() const {
  const auto panel = panel_of(view_.data());
  return panel ? qtext(panel->spent) : QString();
}

// The bot key carries the id that openBot() expects back.
QVariantList AwayPanel::rows() const {
  QVariantList out;
  const auto panel = panel_of(view_.data());
  if (!panel) return out;
  for (const auto& row : panel->rows) {
    out.push_back(QVariantMap{{QStringLiteral("bot"), qtext(row.bot)},
                              {QStringLiteral("name"), qtext(row.name)},
                              {QStringLiteral("color"), qtext(row.color)},
                              {QStringLiteral("letter"), qtext(row.letter)},
                              {QStringLiteral("state"), state_name(row.state)},
                              {QStringLiteral("label"), qtext(row.label)},
                              {QStringLiteral("line"), qtext(row.line)}});
  }
  return out;
}

void AwayPanel::close() {
  if (view_) view::away::close(view_->view());
}

void AwayPanel::openQueue() {
  if (view_) view::away::open_queue(view_->view());
}

void AwayPanel::openBot(const QString& bot) {
  if (view_) view::away::open_bot(view_->view(), bot.toStdString());
}

}  // namespace orbrand
