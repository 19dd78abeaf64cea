#pragma once
// Key contexts and the dispatch of key bindings. An element declares a context with
// `KeyContext.name: "Queue"` and handles actions with `KeyContext.actions: [...]` and
// `KeyContext.onTriggered`. A key press in any window of the app is matched against the keymap
// with the contexts that hold the focus; the action then goes to the innermost element that
// handles it, else to the app-wide handler registered for it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "orbrand_app/keys.hpp"

class QKeyEvent;
class QQuickItem;
class QQuickWindow;

namespace orbrand {

class KeyContextAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString name READ name WRITE set_name NOTIFY name_changed)
  Q_PROPERTY(QStringList actions READ actions WRITE set_actions NOTIFY actions_changed)

 public:
  using QObject::QObject;

  QString name() const { return name_; }
  void set_name(const QString& name);
  QStringList actions() const { return actions_; }
  void set_actions(const QStringList& actions);

 signals:
  void name_changed();
  void actions_changed();
  // An action this element handles was dispatched to it.
  void triggered(const QString& action);

 private:
  QString name_;
  QStringList actions_;
};

class KeyContext : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("KeyContext is only an attached property")
  QML_ATTACHED(KeyContextAttached)

 public:
  static KeyContextAttached* qmlAttachedProperties(QObject* object) { return new KeyContextAttached(object); }
};

// Watches every key press of the app (as an event filter of the application).
class KeyDispatcher : public QObject {
  Q_OBJECT

 public:
  explicit KeyDispatcher(QObject* parent = nullptr);

  // Registration: the bindings in order, then the app-wide handlers by action name.
  void add_bindings(std::span<const keys::Binding> bindings) { keymap_.add(bindings); }
  void set_handler(std::string_view action, std::function<void()> handler);
  const keys::Keymap& keymap() const noexcept { return keymap_; }

  // Runs an action as a key binding would, from the focus of `window` (or app-wide only when
  // null). False when nothing handles it.
  bool dispatch(std::string_view action, QQuickWindow* window);

  // The keystroke text of a key event, or empty for a key no binding can name.
  static std::string keystroke_of(const QKeyEvent& event);

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  // After an action ran: by an element (`by_element`) or by its app-wide handler.
  void dispatched(const QString& action, bool by_element);

 private:
  keys::Keymap keymap_;
  std::map<std::string, std::function<void()>, std::less<>> handlers_;
};

}  // namespace orbrand
