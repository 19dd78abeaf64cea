#pragma once
// The texts for people as QML sees them: `Texts.t("app.queue.title")` in the current language.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace orbrand {

class Texts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The key's text, else its English text, else the key.
  Q_INVOKABLE QString t(const QString& key) const;
  // The key's text with its `{name}` placeholders filled from `args`.
  Q_INVOKABLE QString format(const QString& key, const QVariantMap& args) const;
};

}  // namespace orbrand
