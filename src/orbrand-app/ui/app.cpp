#include "orbrand_app/ui/app.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QScreen>
#include <QTimer>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_app/actions.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/login_item.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/desktop_bus.hpp"
#include "orbrand_app/ui/startup_slots.hpp"
#include "orbrand_app/ui/system_appearance.hpp"
#include "orbrand_app/urls.hpp"

namespace orbrand {
namespace {

App* the_app = nullptr;

void centre_on_default_display(QQuickWindow& window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  window.setPosition(area.x() + (area.width() - window.width()) / 2, area.y() + (area.height() - window.height()) / 2);
}

// The program's own path as text, or nothing when it cannot be read.
std::optional<std::string> own_program_text() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return base::utf8::repair(program.native());
}

// Takes the menus out of the window's menu bars, for a window about to be deleted. A bar deleted
// with its menus still in it deletes each menu's title button while the button is still in the
// bar's row, and the button, half destroyed, is announced hidden to the accessibility bus: with a
// screen reader listening, Qt Quick crashes there. Taken out first, a title button leaves the row
// while the bar is whole, and is then deleted with the rest.
void take_out_menus(QQuickWindow& window) {
  for (QObject* bar : window.findChildren<QObject*>()) {
    if (!bar->inherits("QQuickMenuBar")) continue;
    for (QObject* menu = bar; menu != nullptr;) {
      menu = nullptr;
      QMetaObject::invokeMethod(bar, "takeMenu", QGenericReturnArgument("QQuickMenu*", &menu), Q_ARG(int, 0));
    }
  }
}

// Deletes a window of the app, its menus first.
void delete_window(QQuickWindow* window) {
  take_out_menus(*window);
  delete window;
}

}  // namespace

App::App(AppOptions options)
    : options_(std::move(options)),
      router_([this] { return make_main_window(); }),
      settings_(engine_) {
  if (!options_.opener.show_item) options_.opener.show_item = desktop::show_item;
  opener_ = std::make_unique<opener::Opener>(options_.opener);
  settings_.set_connect_options(options_.connect);
  opener::set_shared(opener_.get());
  the_app = this;
}

App::~App() {
  QCoreApplication::instance()->removeEventFilter(&keys_);
  if (router_.main_window() && router_.main_window()->window) delete_window(router_.main_window()->window);
  if (QQuickWindow* settings = settings_.open_window()) delete settings;
  opener::set_shared(nullptr);
  if (the_app == this) the_app = nullptr;
}

App* App::instance() noexcept { return the_app; }

void App::take_out_closing_menus() {
  if (auto* window = qobject_cast<QQuickWindow*>(sender())) take_out_menus(*window);
}

void App::deliver_urls(const QStringList& urls) {
  for (const auto& url : urls) urls_.push_back(url);
  if (url_task_started_) QTimer::singleShot(0, this, [this] { take_urls(); });
}

void App::take_urls() {
  // One at a time, in the order the desktop handed them over.
  while (!urls_.empty()) {
    const QString url = urls_.front();
    urls_.pop_front();
    const bool queue = queue_requested(url.toStdString());
    log::target("orbrand")->debug("routing a link (queue: {})", queue);
    router_.route(queue);
  }
}

void App::start() {
  if (started_) return;
  started_ = true;
  // 1. The component library: the QML engine this app made.
  // 2. The stored appearance; the automatic theme follows the system while the main window exists.
  settings_window::init();
  QObject::connect(SystemAppearance::instance(), &SystemAppearance::changed, this, [this](bool dark) {
    if (!router_.main_window() || !router_.main_window()->window) return;
    const prefs::Appearance current = settings_window::current_appearance();
    if (current.theme == prefs::AUTOMATIC) themes::apply(current, dark);
  });
  // 3. Key bindings: the app-wide ones, then the settings window's.
  keys_.add_bindings(keys::app_bindings());
  keys_.add_bindings(keys::settings_bindings());
  QCoreApplication::instance()->installEventFilter(&keys_);
  // 4. The daemon's login item (blocks while it runs).
  login_item::register_item();
  // 5. The main window.
  router_.open_main_window();
  // 6. The menu-bar item.
  if (tray::install()) tray::spawn_loop();
  // 7. The URL task: what arrived while launching is handled now, after the main window.
  url_task_started_ = true;
  QTimer::singleShot(0, this, [this] { take_urls(); });
  // 8. The waiting-count watcher.
  watch_pending();
  // 9. The update look, only for an installed app.
  if (const auto program = own_program_text(); program && program->find(".app/") != std::string::npos)
    look_for_update();
  // 10. The app-wide action handlers.
  register_handlers();
  // 11. The app menu.
  set_menus();
  // 12. To the front.
  if (router_.main_window() && router_.main_window()->window) {
    router_.main_window()->window->raise();
    router_.main_window()->window->requestActivate();
  }
}

void App::quit() {
  if (options_.quit) {
    options_.quit();
  } else {
    QCoreApplication::quit();
  }
}

void App::register_handlers() {
  keys_.set_handler(view::Quit, [this] { quit(); });
  keys_.set_handler(view::OpenSettings, [this] { settings_.open(); });
  const auto on_main_view = [this](void (ViewModel::*operation)()) {
    return [this, operation] {
      router_.in_main_window([operation](ViewModel& view, QQuickWindow&) { (view.*operation)(); });
    };
  };
  keys_.set_handler(view::TogglePalette, on_main_view(&ViewModel::togglePalette));
  keys_.set_handler(view::NewBotAction, on_main_view(&ViewModel::openNewBot));
  keys_.set_handler(view::OpenQueue, on_main_view(&ViewModel::showQueue));
  keys_.set_handler(view::OpenFolder, on_main_view(&ViewModel::openFolder));
  keys_.set_handler(view::FocusSearch, on_main_view(&ViewModel::focusSearch));
}

base::Result<MainWindow> App::make_main_window() {
  QQmlComponent component(&engine_, options_.main_window);
  if (component.isError()) return base::fail(component.errorString().trimmed().toStdString());
  auto* view = new ViewModel(options_.connect);
  QObject* made = component.createWithInitialProperties({{QStringLiteral("view"), QVariant::fromValue(view)}});
  auto* window = qobject_cast<QQuickWindow*>(made);
  if (window == nullptr) {
    delete made;
    delete view;
    const QString why = component.isError() ? component.errorString().trimmed()
                                            : QStringLiteral("the main window's root is not a window");
    return base::fail(why.toStdString());
  }
  view->setParent(window);
  QObject::connect(view, &ViewModel::settings_requested, this, [this] { settings_.open(); });
  QObject::connect(view, &ViewModel::settings_pane_requested, this, [this](const QString& pane) { settings_.open_at(pane); });
  // A closed main window is gone, its menus taken out at once; the next routing opens a new one.
  // Connected by name: the close event's type is not public.
  QObject::connect(window, SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(take_out_closing_menus()));
  QObject::connect(window, SIGNAL(closing(QQuickCloseEvent*)), window, SLOT(deleteLater()));
  centre_on_default_display(*window);
  window->show();
  return MainWindow{window, view};
}

}  // namespace orbrand
