#pragma once
// The desktop's light or dark preference, read from the settings portal on the session bus
// (org.freedesktop.appearance color-scheme: 1 is dark, anything else light) and followed through
// its SettingChanged signal. Without a bus or a portal it is light.

#include <QObject>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace orbrand {

class SystemAppearance : public QObject {
  Q_OBJECT

 public:
  // The one watcher of the process, made and subscribed on first use.
  static SystemAppearance* instance();

  bool dark() const noexcept { return dark_; }

  // Dark for the portal's value 1 (as an unsigned or signed integer, inside any number of
  // variants); light for every other value or type.
  static bool dark_from(const QVariant& value);

 signals:
  void changed(bool dark);

 private slots:
  // The portal's SettingChanged (namespace, key, value).
  void setting_changed(const QDBusMessage& message);

 private:
  explicit SystemAppearance(QObject* parent);
  void set_dark(bool dark);

  bool dark_ = false;
};

}  // namespace orbrand
