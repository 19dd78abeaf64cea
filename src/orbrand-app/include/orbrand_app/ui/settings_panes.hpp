#pragma once
// The state behind three panes of the Settings window, each an object the window makes once and
// keeps as long as it lives: General (the daemon's machine-wide settings and the shortcut
// files), Statistics (the month summary and the 30-day table) and Industry packs. Each attaches
// to the window's view, asks the daemon when its pane is shown, and changes its fields only on
// the UI thread when an answer comes; every request travels on a connection of its own.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orbrand_app/ask.hpp"
#include "orbrand_app/settings_panes.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_ipc/summary.hpp"

namespace orbrand_ipc::pack {
struct PackInfo;
}  // namespace orbrand_ipc::pack

namespace orbrand::settings_window {

class GeneralSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(SettingsView* view READ view WRITE set_view NOTIFY viewChanged)
  // Absent (undefined) until the daemon answers.
  Q_PROPERTY(QVariant awake READ awake NOTIFY changed)
  // Why the daemon could not keep the machine awake ("" while nothing failed); the switch then
  // reads off.
  Q_PROPERTY(QString awakeError READ awake_error NOTIFY changed)
  Q_PROPERTY(QVariant remindHours READ remind_hours NOTIFY changed)
  Q_PROPERTY(QVariant expireHours READ expire_hours NOTIFY changed)
  Q_PROPERTY(QVariant xPremium READ x_premium NOTIFY changed)
  // The on-device model row: a toggle only when the daemon says the model is there.
  Q_PROPERTY(bool localAvailable READ local_available NOTIFY changed)
  Q_PROPERTY(bool localOn READ local_on NOTIFY changed)
  // The Mastodon field as the user edits it, and the daemon's refusal under it ("" for none).
  Q_PROPERTY(QString mastodon READ mastodon WRITE set_mastodon NOTIFY mastodonChanged)
  Q_PROPERTY(QString mastodonError READ mastodon_error NOTIFY changed)

 public:
  explicit GeneralSettings(QObject* parent = nullptr);

  SettingsView* view() const { return view_; }
  void set_view(SettingsView* view);
  QVariant awake() const;
  QString awake_error() const;
  QVariant remind_hours() const;
  QVariant expire_hours() const;
  QVariant x_premium() const;
  bool local_available() const { return local_ && local_->first; }
  bool local_on() const { return local_ && local_->second; }
  QString mastodon() const { return mastodon_; }
  // The user's edit of the field.
  void set_mastodon(const QString& text);
  QString mastodon_error() const;

  // The five requests: an absent value asks, a present one sets.
  void keep_awake(std::optional<bool> on);
  void waiting_times(orbrand_ipc::WaitingTimes times);
  void local_model(std::optional<bool> on);
  void mastodon_server(std::optional<std::string> server);
  void set_x_premium(std::optional<bool> on);
  // What showing the pane asks, in this order.
  void ask_all();

  // The controls: each sends the negation of the shown value, or the chip's hours.
  Q_INVOKABLE void toggleKeepAwake();
  Q_INVOKABLE void toggleXPremium();
  Q_INVOKABLE void toggleLocalModel();
  Q_INVOKABLE void pickRemind(int hours);
  Q_INVOKABLE void pickExpire(int hours);
  Q_INVOKABLE void saveMastodon();

  // The shortcut files of the current language, listed now: [{name, path}]. The program whose
  // install folder holds them is the running one unless `set_executable` named another.
  Q_INVOKABLE QVariantList siriShortcuts() const;
  Q_INVOKABLE void addToSiri(int index) const;
  void set_executable(std::filesystem::path program) { executable_ = std::move(program); }

 signals:
  void viewChanged();
  void changed();
  void mastodonChanged();

 private:
  // Runs the request; `apply` sees the reply's result, or nothing for any other outcome that
  // reached the daemon. A failed connect calls nothing.
  void request(const orbrand_ipc::Request& request, std::function<void(GeneralSettings&, const Answer&)> apply);
  // The field's text as the daemon gave it, which is no edit of the user's.
  void show_mastodon(const QString& text);

  QPointer<SettingsView> view_;
  std::optional<bool> awake_;
  std::optional<std::string> awake_error_;
  std::optional<orbrand_ipc::WaitingTimes> waiting_;
  std::optional<std::pair<bool, bool>> local_;  // available, on
  std::optional<bool> x_premium_;
  QString mastodon_;
  std::uint64_t mastodon_edits_ = 0;  // the user's edits of the field so far
  std::optional<std::string> mastodon_error_;
  std::filesystem::path executable_;
};

class StatisticsSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(SettingsView* view READ view WRITE set_view NOTIFY viewChanged)
  // The table: "loading", "error", "empty" or "rows"; the error's text; the rows
  // [{name, model, runs, untouched, approved, cost}].
  Q_PROPERTY(QString statsState READ stats_state NOTIFY changed)
  Q_PROPERTY(QString statsError READ stats_error NOTIFY changed)
  Q_PROPERTY(QVariantList statsRows READ stats_rows NOTIFY changed)
  // The month card.
  Q_PROPERTY(QString monthTitle READ month_title NOTIFY changed)
  Q_PROPERTY(bool currentMonth READ current_month NOTIFY changed)
  Q_PROPERTY(QString summaryState READ summary_state NOTIFY changed)  // "loading", "error", "ready"
  Q_PROPERTY(QString summaryError READ summary_error NOTIFY changed)
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)  // [{count, label, warning}]
  Q_PROPERTY(QString decidedLine READ decided_line NOTIFY changed)
  Q_PROPERTY(QString warnedLine READ warned_line NOTIFY changed)
  Q_PROPERTY(QString costLine READ cost_line NOTIFY changed)
  Q_PROPERTY(QString recordNotice READ record_notice NOTIFY changed)

 public:
  // The period the table covers, in days.
  static constexpr std::uint32_t DAYS = 30;

  explicit StatisticsSettings(QObject* parent = nullptr);

  SettingsView* view() const { return view_; }
  void set_view(SettingsView* view);
  QString stats_state() const;
  QString stats_error() const;
  QVariantList stats_rows() const;
  QString month_title() const;
  bool current_month() const;
  QString summary_state() const;
  QString summary_error() const;
  QVariantList tiles() const;
  QString decided_line() const;
  QString warned_line() const;
  QString cost_line() const;
  QString record_notice() const { return record_notice_ ? QString::fromStdString(*record_notice_) : QString(); }

  Month shown_month() const { return shown_; }
  void set_shown_month(Month month) { shown_ = month; }

  // What selecting the pane does: empty the table and ask for it and for the shown month.
  void shown();
  void load_stats();
  void load_summary();
  Q_INVOKABLE void stepMonth(int step);
  Q_INVOKABLE void copySummary() const;
  Q_INVOKABLE void recordMonth();

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<SettingsView> view_;
  std::optional<std::variant<std::vector<orbrand_ipc::AgentStats>, StatsError>> stats_;
  Month shown_;
  std::optional<std::variant<orbrand_ipc::Summary, StatsError>> summary_;
  std::optional<std::string> record_notice_;
};

class PacksSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(SettingsView* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  // One map per pack, with its card's texts and its update block's (null when none waits).
  Q_PROPERTY(QVariantList packs READ packs NOTIFY changed)
  Q_PROPERTY(QString packToRemove READ pack_to_remove NOTIFY changed)
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit PacksSettings(QObject* parent = nullptr);
  ~PacksSettings() override;

  SettingsView* view() const { return view_; }
  void set_view(SettingsView* view);
  bool loaded() const { return packs_ != nullptr; }
  QVariantList packs() const;
  QString pack_to_remove() const { return pack_to_remove_ ? QString::fromStdString(*pack_to_remove_) : QString(); }
  QString notice() const { return packs_notice_ ? QString::fromStdString(*packs_notice_) : QString(); }
  bool busy() const { return packs_busy_; }

  void packs_request(const orbrand_ipc::Request& request);
  // What selecting the pane does: forget a first Remove press and ask for the list.
  void shown();

  Q_INVOKABLE void checkPacks();
  Q_INVOKABLE void updatePack(const QString& id);
  Q_INVOKABLE void removePack(const QString& id);

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<SettingsView> view_;
  std::unique_ptr<std::vector<orbrand_ipc::pack::PackInfo>> packs_;
  std::optional<std::string> pack_to_remove_;
  std::optional<std::string> packs_notice_;
  bool packs_busy_ = false;
};

}  // namespace orbrand::settings_window
