#pragma once
// The lower sections of a bot's settings page as QML sees them (connections, memory, skills,
// routines, phone) and the routine chips of a conversation's header: their texts and rows as
// properties, their presses as methods. The pairing code is drawn by an image provider, one
// picture per link.

#include <QObject>
#include <QPointer>
#include <QQuickImageProvider>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

// "image://orbrand-qr/<link as base64url>": the link's QR code with its quiet zone, grey.
class QrPictures : public QQuickImageProvider {
 public:
  static constexpr std::string_view name = "orbrand-qr";

  QrPictures();
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

  // The image source for a link.
  static QString source(std::string_view link);
};

class BotSections : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // The bot of the chips; the sections follow the open settings form's bot.
  Q_PROPERTY(QString bot READ bot WRITE set_bot NOTIFY botChanged)
  Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
  Q_PROPERTY(QVariantMap connections READ connections NOTIFY changed)
  Q_PROPERTY(QVariantMap memory READ memory NOTIFY changed)
  Q_PROPERTY(QVariantMap skills READ skills NOTIFY changed)
  Q_PROPERTY(QVariantMap routines READ routines NOTIFY changed)
  Q_PROPERTY(QVariantMap phone READ phone NOTIFY changed)

 public:
  explicit BotSections(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  QString bot() const { return bot_; }
  void set_bot(const QString& bot);

  QVariantList chips() const;
  QVariantMap connections() const;
  QVariantMap memory() const;
  QVariantMap skills() const;
  QVariantMap routines() const;
  QVariantMap phone() const;

  // Connections, by the daemon's connector ids.
  Q_INVOKABLE void connectService(const QString& connector);
  Q_INVOKABLE void disconnectService(const QString& connector);
  // Memory and skills, by record id.
  Q_INVOKABLE void addMemory();
  Q_INVOKABLE void acceptMemory(const QString& id);
  Q_INVOKABLE void forgetMemory(const QString& id);
  Q_INVOKABLE void testSkill(const QString& id);
  Q_INVOKABLE void deleteSkill(const QString& id);
  // Phone.
  Q_INVOKABLE void setNtfy(bool on);
  Q_INVOKABLE void pairPhone();
  Q_INVOKABLE void removePhone(const QString& id);
  Q_INVOKABLE void setPhoneChat(bool on);
  // Routines: the chips and rows by routine id, the form's choices by their element ids.
  Q_INVOKABLE void toggleRoutine(const QString& id);
  Q_INVOKABLE void deleteRoutine(const QString& id);
  Q_INVOKABLE void openRoutineForm();
  Q_INVOKABLE void cancelRoutine();
  Q_INVOKABLE void choose(const QString& choice);
  Q_INVOKABLE void saveRoutine();
  // Typing into the routine form's "name", "prompt", "time", "minutes" or "days".
  Q_INVOKABLE void setRoutineText(const QString& input, const QString& text);

 signals:
  void viewChanged();
  void botChanged();
  void changed();

 private:
  view::Orbrand* orbrand() const { return view_ ? &view_->view() : nullptr; }
  std::string form_bot() const;
  void register_pictures();
  // Runs `act` on a copy of the form's bot's record with the id, in one of the view's lists by bot.
  template <typename T, typename Act>
  void on_record(view::ById<std::vector<T>> view::State::*lists, const QString& id, Act act) {
    view::Orbrand* v = orbrand();
    if (v == nullptr) return;
    const auto found = (v->state().*lists).find(form_bot());
    if (found == (v->state().*lists).end()) return;
    const std::string wanted = id.toStdString();
    for (const T& record : found->second) {
      if (record.id == wanted) {
        const T copy = record;  // the operation may replace the list
        act(*v, copy);
        return;
      }
    }
  }

  QPointer<ViewModel> view_;
  QString bot_;
  QMetaObject::Connection follow_;
};

}  // namespace orbrand
