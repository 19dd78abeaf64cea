#pragma once
// The app's side of updates: the newest release a check found this run (`UpdateAvailable`), the
// periodic look, and the About pane's update block with its check and install. Checks and
// installs run off the UI thread; their outcomes are applied on it, and dropped when the settings
// window they belong to has closed.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

#include "orbrand_app/ui/settings_window.hpp"
#include "orbrand_app/updater.hpp"

namespace orbrand {

// How the app checks and installs; the app keeps the defaults, tests shorten the waits and point
// the install at a folder and a key of their own.
struct UpdateConfig {
  std::chrono::milliseconds period = std::chrono::hours(6);  // from the end of one look to the next
  std::chrono::milliseconds limit = updater::http_limit;
  updater::InstallOptions install;
};
void configure_updates(UpdateConfig config);

// The newest release a check found during this run; nothing until the first find.
const std::optional<updater::Latest>& update_available();
// Sets or clears the waiting release and redraws the windows, as a check that finds one does.
void set_update_available(std::optional<updater::Latest> release);
// Whether this copy can install a release itself (it runs from an install); one run from where it
// was built is offered no install, only told that the release is out.
bool update_installable();

// What other windows bind to: whether a release waits, and its version.
class Updates : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(bool installable READ installable NOTIFY changed)

 public:
  static Updates* instance();
  static Updates* create(class QQmlEngine*, class QJSEngine*);

  bool available() const { return update_available().has_value(); }
  bool installable() const { return update_installable(); }
  QString version() const;
  // Installs the waiting release through the settings window (the palette's item).
  Q_INVOKABLE void install();

 signals:
  void changed();
};

// Looks for a newer release now and then every period after the previous look ended, for the
// life of the app. Only started from an install.
void look_for_update();

namespace settings_window {

// The update block's state for one settings window.
class UpdateState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::settings_window::SettingsView* view READ view WRITE set_view NOTIFY viewChanged)
  // "idle", "looking", "up_to_date", "ready", "installing" or "failed".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // Whether the Ready release is offered to install here (see update_installable).
  Q_PROPERTY(bool installable READ installable NOTIFY changed)

 public:
  enum class Kind { Idle, Looking, UpToDate, Ready, Installing, Failed };

  explicit UpdateState(QObject* parent = nullptr) : QObject(parent) {}

  SettingsView* view() const { return view_; }
  void set_view(SettingsView* view);
  Kind kind() const { return kind_; }
  QString state() const;
  QString status() const;
  QString version() const;
  bool failed() const { return kind_ == Kind::Failed; }
  bool installable() const { return update_installable(); }
  const std::optional<updater::Latest>& ready() const { return ready_; }

  // Starts a check for this window, whatever the state.
  Q_INVOKABLE void check();
  // Installs the Ready release.
  Q_INVOKABLE void install();
  // Installs this release; does nothing while an install runs.
  void install_release(updater::Latest release);
  // What showing the About pane does: a check unless one or an install runs.
  void shown();

 signals:
  void changed();
  void viewChanged();

 private:
  void set(Kind kind, std::optional<updater::Latest> ready = {}, QString failure = {});

  QPointer<SettingsView> view_;
  Kind kind_ = Kind::Idle;
  std::optional<updater::Latest> ready_;
  QString failure_;
};

// The palette's entry: opens the settings window at About and installs the release there.
void install_update(const updater::Latest& release);

}  // namespace settings_window
}  // namespace orbrand
