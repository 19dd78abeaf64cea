#pragma once
// The texts for people as QML sees them: `Texts.t("app.queue.title")` in the current language.
// `Texts` (qml/Texts.qml) reads `TextLookup.lang` in every lookup, so each binding that shows a
// text is evaluated again when the language changes (`language_changed`).

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace orbrand {

class Texts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(TextLookup)
  QML_SINGLETON
  // The current language's code; changes with it.
  Q_PROPERTY(QString lang READ lang NOTIFY langChanged)

 public:
  // The one lookup of the process, which every engine shares.
  static Texts* instance();
  static Texts* create(QQmlEngine*, QJSEngine*);

  QString lang() const;

  // The key's text, else its English text, else the key.
  Q_INVOKABLE QString t(const QString& key) const;
  // The key's text with its `{name}` placeholders filled from `args`.
  Q_INVOKABLE QString format(const QString& key, const QVariantMap& args) const;

 signals:
  void langChanged();

 private:
  // Only through instance(): QML must not make one of its own.
  explicit Texts(QObject* parent) : QObject(parent) {}
};

// Tells every shown text that the current language changed.
void language_changed();

}  // namespace orbrand
