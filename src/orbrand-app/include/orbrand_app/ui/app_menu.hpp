#pragma once
// The app menu: one menu "Orbrand" at the top of the main window with "Settings…" and "Quit
// Orbrand", each beside its key binding. Choosing an entry dispatches its action as the key does.
// `set_menus` builds it in the current language; the language switch calls it again, and the
// menu changes at once.

#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace orbrand {

class AppMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString title READ title CONSTANT)
  // The entries in order, each {"name", "text", "keys", "action"}.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)

 public:
  // The one menu of the process, which every window's QML shows.
  static AppMenu* instance();
  static AppMenu* create(QQmlEngine*, QJSEngine*);

  QString title() const { return QStringLiteral("Orbrand"); }
  QVariantList entries() const { return entries_; }

  // Builds the entries anew in the current language, with the keystrokes the app has bound.
  void rebuild();
  // Dispatches the entry's action from the window, as its key binding would.
  Q_INVOKABLE void choose(const QString& action, QQuickWindow* window);

 signals:
  void changed();

 private:
  explicit AppMenu(QObject* parent = nullptr);
  QVariantList entries_;
};

// Installs the app menu, or rebuilds it after a change of language.
void set_menus();

}  // namespace orbrand
