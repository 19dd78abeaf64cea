#pragma once
// The new-bot designer and the welcome page as QML sees them: the designer's inputs, the screen
// it shows and that screen's texts as properties, its presses as methods, and the open dialog the
// import button offers. It follows the main view it is given.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class NewBotModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // "main", "pack" or "recipe"; empty while the designer is closed.
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  // Each input by name ("description", "name", "role", "instructions"): {text, placeholder}.
  Q_PROPERTY(QVariantMap inputs READ inputs NOTIFY changed)
  // The main screen: suggest (the button's text), error (undefined when none), recipes (the
  // built-in recipes' names), routine (the routine row's text, undefined when none).
  Q_PROPERTY(QVariantMap main READ main NOTIFY changed)
  // The pack preview's and the recipe preview's texts; empty on the other screens.
  Q_PROPERTY(QVariantMap pack READ pack NOTIFY changed)
  Q_PROPERTY(QVariantMap recipe READ recipe NOTIFY changed)
  // The welcome page: agents (undefined while none came, else rows {mark, name, status, state}
  // with state "ready", "sign-in" or "missing") and recipes (the built-in recipes' names).
  Q_PROPERTY(QVariantMap welcome READ welcome NOTIFY changed)
  // Grows each time a fresh designer opens: its description takes the focus.
  Q_PROPERTY(int focusRequest READ focus_request NOTIFY changed)

 public:
  explicit NewBotModel(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QString screen() const;
  QVariantMap inputs() const;
  QVariantMap main() const;
  QVariantMap pack() const;
  QVariantMap recipe() const;
  QVariantMap welcome() const;
  int focus_request() const { return view_ ? static_cast<int>(view_->view().state().new_bot_focus) : 0; }

  // Typing: the designer's input takes the text; nothing is sent.
  Q_INVOKABLE void setText(const QString& input, const QString& text);
  Q_INVOKABLE void suggest();
  Q_INVOKABLE void create();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void toggleRoutine();
  Q_INVOKABLE void pickBuiltIn(int index);
  Q_INVOKABLE void openWithRecipe(int index);
  Q_INVOKABLE void importFile();
  Q_INVOKABLE void toggleRehearsal();
  Q_INVOKABLE void cancelPack();
  Q_INVOKABLE void cancelRecipe();
  Q_INVOKABLE void installPack();
  Q_INVOKABLE void makeBot();

 signals:
  void viewChanged();
  void changed();

 private:
  view::Orbrand* target() const { return view_ ? &view_->view() : nullptr; }

  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
};

}  // namespace orbrand
