#pragma once
// A bot's settings page as QML sees it: the open form's inputs and the page's texts and rows as
// properties, and the page's callbacks as methods. It follows the main view it is given.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/bot_settings.hpp"
#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class BotSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // Whether a form is open; the other properties are empty otherwise.
  Q_PROPERTY(bool open READ open NOTIFY changed)
  // Each input by name ("name", "role", …, "token-github"): {text, placeholder}.
  Q_PROPERTY(QVariantMap inputs READ inputs NOTIFY changed)
  // The form's flags, notices and error, and the page's texts and rows.
  Q_PROPERTY(QVariantMap form READ form NOTIFY changed)
  Q_PROPERTY(QVariantMap page READ page NOTIFY changed)

 public:
  explicit BotSettings(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  bool open() const;
  QVariantMap inputs() const;
  QVariantMap form() const;
  QVariantMap page() const;

  // Typing: the form's input takes the text; nothing is sent.
  Q_INVOKABLE void setText(const QString& input, const QString& text);
  Q_INVOKABLE void save();
  Q_INVOKABLE void exportRecipe();
  Q_INVOKABLE void finishPreview(bool goOn);
  Q_INVOKABLE void remove();
  Q_INVOKABLE void close();
  // The class and the decision by their wire names.
  Q_INVOKABLE void setDecision(const QString& klass, const QString& decision);
  Q_INVOKABLE void chooseModel(const QString& model);
  // Agents by their wire names.
  Q_INVOKABLE void chooseAgent(const QString& agent);
  Q_INVOKABLE void agentLogin(const QString& agent);
  Q_INVOKABLE void setChief(bool on);
  Q_INVOKABLE void setRehearsal(bool on);
  Q_INVOKABLE void setRedact(bool on);
  Q_INVOKABLE void shadow(bool adjust);
  Q_INVOKABLE void decideSuggestion(const QString& key, bool accept);
  // Takes the typed token, else the clipboard's text.
  Q_INVOKABLE void claudeToken();

 signals:
  void viewChanged();
  void changed();

 private:
  const settings::SettingsForm* current() const;
  settings::Handlers handlers() const;

  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
};

}  // namespace orbrand
