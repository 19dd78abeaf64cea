#pragma once
// The live browser view as QML sees it: the pictures behind an image provider, the view's texts
// and buttons (LiveView), the picture area that takes the user's mouse and keys (LivePicture),
// and the login card of a thread row (LoginCardModel). Each follows the main view it is given.

#include <QImage>
#include <QMetaObject>
#include <QMutex>
#include <QPointer>
#include <QQuickImageProvider>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "orbrand_app/ui/view_model.hpp"

namespace orbrand {

// The decoded pictures of every window's live view, by "<window>-<identity>". A picture is
// decoded once, when it is prepared, and served from here until it is released.
class LivePictures : public QQuickImageProvider {
 public:
  static constexpr std::string_view name = "orbrand-live";

  LivePictures();
  // Decodes the JPEG under the id; false, keeping nothing, when it is no picture.
  bool prepare(const QString& id, std::string_view jpeg);
  void release(const QString& id);
  std::size_t size() const;

  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

 private:
  mutable QMutex mutex_;
  std::unordered_map<QString, QImage> pictures_;
};

class LiveView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  // Whether the view is open for the selected bot.
  Q_PROPERTY(bool open READ open NOTIFY changed)
  // title, url, userInControl, recording, waiting, status, and refused: [{host, allowed, label}].
  Q_PROPERTY(QVariantMap shown READ shown NOTIFY changed)
  // The picture to draw ("image://orbrand-live/…"), else empty.
  Q_PROPERTY(QString picture READ picture NOTIFY changed)

 public:
  explicit LiveView(QObject* parent = nullptr);
  ~LiveView() override;

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  bool open() const;
  QVariantMap shown() const;
  QString picture() const { return picture_; }

  Q_INVOKABLE void takeOver(bool on, bool record);
  Q_INVOKABLE void close();
  Q_INVOKABLE void allow(const QString& host);

 signals:
  void viewChanged();
  void changed();
  // The picture should take the keyboard focus.
  void focusRequested();

 private:
  // The drawing's step: the waiting frame becomes the picture, released ones leave the provider.
  void prepare();
  QString id_of(std::uint64_t identity) const;
  LivePictures* pictures();

  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  QString picture_;
  std::uint64_t focus_seen_ = 0;
  QPointer<LivePictures> pictures_;  // owned by the QML engine
  QString prefix_;
};

// The picture area: forwards the user's mouse and keys to the watched bot's page.
class LivePicture : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)

 public:
  explicit LivePicture(QQuickItem* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);

 signals:
  void viewChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  void write_bounds();
  void follow();
  void pressed(QMouseEvent* event, std::uint32_t clicks);

  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  std::uint32_t clicks_ = 1;  // of the last press, for its release
  QPointF last_hover_{-1, -1};
};

// One login card of the selected bot's thread.
class LoginCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(orbrand::ViewModel* view READ view WRITE set_view NOTIFY viewChanged)
  Q_PROPERTY(int row READ row WRITE set_row NOTIFY viewChanged)
  // requestId, title, question, site, done; empty when the row is no login question.
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)

 public:
  explicit LoginCardModel(QObject* parent = nullptr);

  ViewModel* view() const { return view_; }
  void set_view(ViewModel* view);
  int row() const { return row_; }
  void set_row(int row);
  QVariantMap card() const;

  Q_INVOKABLE void openBrowser();
  Q_INVOKABLE void finish();

 signals:
  void viewChanged();
  void changed();

 private:
  QPointer<ViewModel> view_;
  QMetaObject::Connection follow_;
  int row_ = -1;
};

}  // namespace orbrand
