#pragma once
// The away summary's panel as QML draws it, and its three actions.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

class AwayPanel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  // The queue button's text; empty while nothing waits.
  Q_PROPERTY(QString queue READ queue NOTIFY changed)
  Q_PROPERTY(QString spent READ spent NOTIFY changed)
  // {bot, name, color, letter, state, label, line} per row.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  using QObject::QObject;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  bool shown() const;
  QString title() const;
  QString queue() const;
  QString spent() const;
  QVariantList rows() const;

  Q_INVOKABLE void close();
  Q_INVOKABLE void openQueue();
  Q_INVOKABLE void openBot(const QString& bot);

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<ViewModel> view_;
};

}  // namespace orbrand
