/*
 * Turns key presses into named actions and runs them. eventFilter() names the keystroke, asks the
 * keymap for a binding given the contexts around the focused item, and passes the action to
 * dispatch(). That offers it to the elements from the focus outwards, then to the handler
 * registered for it. A key that leads to no action is left to go on its usual way.
 */
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqml.h>

#include <vector>

#include "orbrand_app/ui/key_context.hpp"

namespace orbrand {
namespace {

// The elements from the focused one out to the root that declare a context or handle actions.
std::vector<KeyContextAttached*> focus_path(QQuickWindow* window) {
  std::vector<KeyContextAttached*> path;
  for (QQuickItem* item = window ? window->activeFocusItem() : nullptr; item != nullptr; item = item->parentItem()) {
    // The false keeps the lookup from creating an attached object, so items that declared nothing
    // are passed over.
    if (auto* attached = qobject_cast<KeyContextAttached*>(qmlAttachedPropertiesObject<KeyContext>(item, false)))
      path.push_back(attached);
  }
  return path;
}

// Letters come out in lower case whatever Shift does, since Shift is reported apart: Key_C is two
// after Key_A and gives "c". A key not named here gives an empty string, which eventFilter() lets
// through.
std::string key_name(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
  switch (key) {
    case Qt::Key_Comma: return ",";
    case Qt::Key_Period: return ".";
    case Qt::Key_Return:
    case Qt::Key_Enter: return "enter";
    case Qt::Key_Backspace: return "backspace";
    case Qt::Key_Escape: return "escape";
    case Qt::Key_Tab: return "tab";
    case Qt::Key_Space: return "space";
    case Qt::Key_Delete: return "delete";
    default: return {};
  }
}

}  // namespace

void KeyContextAttached::set_name(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit name_changed();
}

void KeyContextAttached::set_actions(const QStringList& actions) {
  if (actions == actions_) return;
  actions_ = actions;
  emit actions_changed();
}

KeyDispatcher::KeyDispatcher(QObject* parent) : QObject(parent) {}

// A second handler for the same action replaces the first.
void KeyDispatcher::set_handler(std::string_view action, std::function<void()> handler) {
  handlers_[std::string(action)] = std::move(handler);
}

std::string KeyDispatcher::keystroke_of(const QKeyEvent& event) {
  const std::string name = key_name(event.key());
  if (name.empty()) return {};
  const auto modifiers = event.modifiers();
  return keys::keystroke({.control = modifiers.testFlag(Qt::ControlModifier),
                          .alt = modifiers.testFlag(Qt::AltModifier),
                          .shift = modifiers.testFlag(Qt::ShiftModifier),
                          .super = modifiers.testFlag(Qt::MetaModifier)},
                         name);
}

// The innermost element that lists the action gets it alone, ahead of any registered handler. The
// flag in dispatched() tells the two apart: true for an element, false for a handler.
bool KeyDispatcher::dispatch(std::string_view action, QQuickWindow* window) {
  const QString name = QString::fromUtf8(action.data(), static_cast<qsizetype>(action.size()));
  for (auto* element : focus_path(window)) {
    if (!element->actions().contains(name)) continue;
    emit element->triggered(name);
    emit dispatched(name, true);
    return true;
  }
  const auto handler = handlers_.find(action);
  // An empty handler counts as none, because calling an empty std::function throws.
  if (handler == handlers_.end() || !handler->second) return false;
  handler->second();
  emit dispatched(name, false);
  return true;
}

bool KeyDispatcher::eventFilter(QObject* watched, QEvent* event) {
  // A key press reaches the window first, then the focused item: taken at the window, once.
  if (event->type() != QEvent::KeyPress) return false;
  auto* window = qobject_cast<QQuickWindow*>(watched);
  if (window == nullptr) return false;
  const std::string stroke = keystroke_of(*static_cast<QKeyEvent*>(event));
  // Keys without any binding leave here, before the focus path is walked.
  if (stroke.empty() || !keymap_.bound(stroke)) return false;
  std::vector<std::string> names;
  for (auto* element : focus_path(window))
    if (!element->name().isEmpty()) names.push_back(element->name().toStdString());
  // These views point into the strings of names, which must therefore stay unchanged until
  // resolve() is done. The innermost context comes first.
  const std::vector<std::string_view> contexts(names.begin(), names.end());
  const auto binding = keymap_.resolve(stroke, contexts);
  if (!binding) return false;
  // True stops the key here; false, when nothing took the action, lets the focused item have it.
  return dispatch(binding->action, window);
}

}  // namespace orbrand
