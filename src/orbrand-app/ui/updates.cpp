#include "orbrand_app/ui/updates.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJSEngine>
#include <QQuickWindow>
#include <QThreadPool>
#include <QTimer>

#include <memory>

#include <spdlog/spdlog.h>

#include "../daemon_start.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/login_item.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"

namespace orbrand {
namespace {

UpdateConfig& config() {
  static UpdateConfig held;
  return held;
}

std::optional<updater::Latest>& available_slot() {
  static std::optional<updater::Latest> held;
  return held;
}

// An install started from the UI runs until it ends; another request meanwhile does nothing.
bool install_started = false;

// Runs `work` on the background pool and `done` with its outcome on the UI thread.
template <typename T>
void in_background(std::function<T()> work, std::function<void(T)> done) {
  QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)] {
    auto outcome = std::make_shared<T>(work());
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [outcome, done] { done(std::move(*outcome)); }, Qt::QueuedConnection);
  });
}

void redraw_all() {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) quick->update();
}

// A find of any check: the newest release replaces the one before, and every window redraws.
void found(const updater::Latest& release) { set_update_available(release); }

using CheckOutcome = base::Result<std::optional<updater::Latest>>;

// One look of the periodic task, and the next one a period after it ended.
void look_once() {
  const auto limit = config().limit;
  in_background<CheckOutcome>([limit] { return updater::check(limit); },
                              [](CheckOutcome outcome) {
                                if (!outcome.ok()) {
                                  log::target("orbrand::updater")
                                      ->info("looking for an update: {}", outcome.error().to_string());
                                } else if (*outcome) {
                                  found(**outcome);
                                }
                                QTimer::singleShot(config().period, QCoreApplication::instance(), &look_once);
                              });
}

QString qtext(std::string_view key) {
  return QString::fromStdString(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key));
}

}  // namespace

void configure_updates(UpdateConfig config_) { config() = std::move(config_); }

const std::optional<updater::Latest>& update_available() { return available_slot(); }

void set_update_available(std::optional<updater::Latest> release) {
  available_slot() = std::move(release);
  emit Updates::instance()->changed();
  redraw_all();
}

bool update_installable() { return updater::can_install(config().install); }

Updates* Updates::instance() {
  static QPointer<Updates> held;
  if (!held) held = new Updates;
  if (held->parent() == nullptr && QCoreApplication::instance() != nullptr) held->setParent(QCoreApplication::instance());
  return held;
}

Updates* Updates::create(QQmlEngine*, QJSEngine*) {
  Updates* updates = instance();
  QJSEngine::setObjectOwnership(updates, QJSEngine::CppOwnership);
  return updates;
}

QString Updates::version() const {
  return available() ? QString::fromStdString(update_available()->version) : QString();
}

void Updates::install() {
  if (const auto& release = update_available()) settings_window::install_update(*release);
}

void look_for_update() { look_once(); }

namespace settings_window {

void UpdateState::set_view(SettingsView* view) {
  if (view_ == view) return;
  view_ = view;
  if (view != nullptr) {
    // The palette's install reaches the block through the window's view.
    view->setProperty("updateState", QVariant::fromValue<QObject*>(this));
    QPointer<UpdateState> self(this);
    view->on_about = [self](SettingsView&) {
      if (self) self->shown();
    };
  }
  emit viewChanged();
}

QString UpdateState::state() const {
  switch (kind_) {
    case Kind::Idle: return QStringLiteral("idle");
    case Kind::Looking: return QStringLiteral("looking");
    case Kind::UpToDate: return QStringLiteral("up_to_date");
    case Kind::Ready: return QStringLiteral("ready");
    case Kind::Installing: return QStringLiteral("installing");
    case Kind::Failed: return QStringLiteral("failed");
  }
  return {};
}

QString UpdateState::status() const {
  switch (kind_) {
    case Kind::Idle: return {};
    case Kind::Looking: return qtext("app.update.looking");
    case Kind::UpToDate: return qtext("app.update.up_to_date");
    case Kind::Ready:
      // A copy that cannot install the release says where it is updated instead.
      return QString::fromStdString(orbrand_i18n::format(orbrand_i18n::CURRENT.get(),
                                                         installable() ? "app.update.ready" : "app.update.from_build",
                                                         {{"version", ready_->version}}));
    case Kind::Installing: return qtext("app.update.installing");
    case Kind::Failed: return failure_;
  }
  return {};
}

QString UpdateState::version() const { return ready_ ? QString::fromStdString(ready_->version) : QString(); }

void UpdateState::set(Kind kind, std::optional<updater::Latest> ready, QString failure) {
  kind_ = kind;
  ready_ = std::move(ready);
  failure_ = std::move(failure);
  emit changed();
}

void UpdateState::shown() {
  if (kind_ == Kind::Looking || kind_ == Kind::Installing) return;
  check();
}

void UpdateState::check() {
  set(Kind::Looking);
  QPointer<UpdateState> self(this);
  const auto limit = config().limit;
  in_background<CheckOutcome>([limit] { return updater::check(limit); },
                              [self](CheckOutcome outcome) {
                                // A closed window drops the result, and UpdateAvailable stays.
                                if (!self || !self->view_) return;
                                if (!outcome.ok()) {
                                  // The transfer's own words ("Failed to connect to … after 0 ms")
                                  // go to the log; the pane says what it means and what to do.
                                  log::target("orbrand::updater")
                                      ->warn("checking for updates: {}", outcome.error().to_string());
                                  self->set(Kind::Failed, {}, qtext("app.update.check_failed"));
                                } else if (*outcome) {
                                  found(**outcome);
                                  self->set(Kind::Ready, **outcome);
                                } else {
                                  self->set(Kind::UpToDate);
                                }
                              });
}

void UpdateState::install() {
  if (ready_) install_release(*ready_);
}

void UpdateState::install_release(updater::Latest release) {
  if (install_started || updater::install_running()) return;
  install_started = true;
  set(Kind::Installing);
  QPointer<UpdateState> self(this);
  const updater::InstallOptions options = config().install;
  using Installed = base::Result<std::filesystem::path>;
  in_background<Installed>(
      [release = std::move(release), options] { return updater::install(release, options); },
      [self](Installed outcome) {
        const auto failed = [self](const base::Error& error) {
          install_started = false;
          if (self && self->view_) self->set(Kind::Failed, {}, QString::fromStdString(error.to_string()));
        };
        if (!outcome.ok()) return failed(outcome.error());
        const std::filesystem::path bundle = *outcome;
        // The new daemon: the service manager restarts it, or the new program is started as the
        // client starts one, and the daemon's own version hand-over retires the old one.
        if (login_item::MANAGED.load(std::memory_order_acquire)) {
          login_item::kickstart(true);
        } else if (auto started = client::start_daemon(bundle / "bin", orbrand_ipc::home()); !started.ok()) {
          log::target("orbrand::updater")->warn("starting the new daemon: {}", started.error().to_string());
        }
        // The new app: it takes over the single-instance socket once this one lets go of it.
        App* app = App::instance();
        if (app != nullptr) app->release_instance();
        if (auto started = client::start_program(bundle / "bin" / "orbrand"); !started.ok())
          return failed(started.error());
        if (app != nullptr) app->quit();
      });
}

void install_update(const updater::Latest& release) {
  App* app = App::instance();
  if (app == nullptr) return;
  app->settings().open_at(QStringLiteral("about"));
  SettingsView* view = app->settings().view();
  if (view == nullptr) return;
  if (auto* state = qobject_cast<UpdateState*>(view->property("updateState").value<QObject*>()))
    state->install_release(release);
}

}  // namespace settings_window
}  // namespace orbrand
