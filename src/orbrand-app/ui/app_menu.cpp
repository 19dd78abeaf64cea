/*
 * Builds the app menu's entries as a list of maps for QML and sends a chosen entry's action back
 * through the app's key dispatcher. The list is a snapshot of the current language and keymap, so
 * rebuild() has to run again after either changes; set_menus() does that from outside.
 */
#include "orbrand_app/ui/app_menu.hpp"

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>
#include <QVariantMap>

#include <string>

#include "orbrand_app/actions.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand {
namespace {

struct Entry {
  const char* name;  // the entry's object name
  const char* text;  // its text's key
  std::string_view action;
};

constexpr Entry entries_in_order[] = {
    {"app-menu-settings", "app.menu.settings", view::OpenSettings},
    {"app-menu-quit", "app.menu.quit", view::Quit},
};

}  // namespace

AppMenu::AppMenu(QObject* parent) : QObject(parent) { rebuild(); }

AppMenu* AppMenu::instance() {
  // Made on first use and kept until the application goes; QML only borrows it.
  static QPointer<AppMenu> menu;
  // The guarded pointer turns null when the application deletes its child, so it never dangles.
  if (!menu) menu = new AppMenu(QCoreApplication::instance());
  return menu;
}

AppMenu* AppMenu::create(QQmlEngine*, QJSEngine*) {
  AppMenu* menu = instance();
  QJSEngine::setObjectOwnership(menu, QJSEngine::CppOwnership);
  return menu;
}

void AppMenu::rebuild() {
  const auto lang = orbrand_i18n::CURRENT.get();
  App* app = App::instance();
  QVariantList made;
  for (const auto& entry : entries_in_order) {
    QVariantMap item;
    item.insert(QStringLiteral("name"), QString::fromLatin1(entry.name));
    item.insert(QStringLiteral("text"), QString::fromStdString(orbrand_i18n::lookup(lang, entry.text)));
    // Stays empty when no App exists yet or the action has no keystroke; the entry is listed
    // either way.
    QString keys;
    if (app != nullptr) {
      if (const auto keystroke = app->keys().keymap().keystroke_for(entry.action))
        keys = QString::fromStdString(keys::display(*keystroke));
    }
    item.insert(QStringLiteral("keys"), keys);
    item.insert(QStringLiteral("action"), QString::fromLatin1(entry.action.data(), static_cast<qsizetype>(entry.action.size())));
    made.append(item);
  }
  // An unchanged list emits nothing, which spares QML from rebuilding its menu.
  if (made == entries_) return;
  entries_ = std::move(made);
  emit changed();
}

void AppMenu::choose(const QString& action, QQuickWindow* window) {
  // Without an App the choice is dropped.
  if (App* app = App::instance()) app->keys().dispatch(action.toStdString(), window);
}

void set_menus() { AppMenu::instance()->rebuild(); }

}  // namespace orbrand
