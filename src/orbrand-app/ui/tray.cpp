#include "orbrand_app/ui/tray.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <optional>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::tray {
namespace {

constexpr int sizes[] = {22, 32, 64};

bool on_ui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

QColor ink() { return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText); }

class Tray : public QObject {
 public:
  Tray() : menu_(new QMenu) {
    waiting_ = menu_->addAction(QString());
    menu_->addSeparator();
    open_ = menu_->addAction(QString());
    quit_ = menu_->addAction(QString());
    // Shown beside the entry; the key itself is the app's key binding, never this action's.
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::WidgetShortcut);
    connect(waiting_, &QAction::triggered, this, [] { clicked(TrayAction::Queue); });
    connect(open_, &QAction::triggered, this, [] { clicked(TrayAction::Open); });
    connect(quit_, &QAction::triggered, this, [] { clicked(TrayAction::Quit); });
    // A panel's primary click on the icon itself brings the app forward; the menu has the rest.
    connect(&icon_, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) clicked(TrayAction::Open);
    });
    icon_.setContextMenu(menu_);
    show_face();
    QCoreApplication::instance()->installEventFilter(this);
  }

  ~Tray() override {
    if (menu_) delete menu_.data();
  }

  QSystemTrayIcon& icon() { return icon_; }

  void set_count(std::uint64_t count) {
    count_ = count;
    show_face();
  }

  // Texts looked up anew at each update, so the menu follows a change of language.
  void show_face() {
    const Face face = tray::face(count_, orbrand_i18n::CURRENT.get());
    set_text(waiting_, face.waiting);
    set_text(open_, face.open);
    set_text(quit_, face.quit);
    if (icon_.toolTip() != waiting_->text()) icon_.setToolTip(waiting_->text());
    const std::string shown = badge(face);
    const QColor colour = ink();
    if (drawn_ && shown == drawn_badge_ && colour == drawn_ink_) return;
    const QIcon mark(QString::fromLatin1(mark_resource));
    QIcon picture_icon;
    for (const int size : sizes) picture_icon.addPixmap(QPixmap::fromImage(picture(mark, colour, shown, size)));
    icon_.setIcon(picture_icon);
    drawn_ = true;
    drawn_badge_ = shown;
    drawn_ink_ = colour;
  }

  void push(TrayAction action) {
    clicks_.push_back(action);
    schedule();
  }

  void start_loop() {
    looping_ = true;
    schedule();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // A switch between light and dark: the mark takes the new text colour.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) show_face();
    return false;
  }

 private:
  static void set_text(QAction* action, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    if (action->text() != wanted) action->setText(wanted);
  }

  void schedule() {
    if (!looping_ || scheduled_ || clicks_.empty()) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] { take_clicks(); });
  }

  void take_clicks() {
    scheduled_ = false;
    while (!clicks_.empty()) {
      const TrayAction action = clicks_.front();
      clicks_.pop_front();
      App* app = App::instance();
      if (app == nullptr) continue;
      switch (action) {
        case TrayAction::Queue: app->router().route(true); break;
        case TrayAction::Open: app->router().route(false); break;
        case TrayAction::Quit: app->quit(); break;
      }
    }
  }

  QPointer<QMenu> menu_;
  QSystemTrayIcon icon_;
  QAction* waiting_ = nullptr;
  QAction* open_ = nullptr;
  QAction* quit_ = nullptr;
  std::optional<std::uint64_t> count_;
  bool drawn_ = false;
  std::string drawn_badge_;
  QColor drawn_ink_;
  std::deque<TrayAction> clicks_;
  bool looping_ = false;
  bool scheduled_ = false;
};

// The one item, on the UI thread only; kept until the application goes.
Tray* the_tray = nullptr;
bool install_tried = false;

}  // namespace

bool install() {
  if (!on_ui_thread() || install_tried) return false;
  install_tried = true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log::target("orbrand::tray")->info("no tray on this desktop: the app runs without its tray item");
    return false;
  }
  the_tray = new Tray;
  the_tray->setParent(QCoreApplication::instance());
  the_tray->icon().show();
  return true;
}

void spawn_loop() {
  if (on_ui_thread() && the_tray != nullptr) the_tray->start_loop();
}

void set_pending(std::uint64_t count) {
  if (!on_ui_thread() || the_tray == nullptr) return;
  the_tray->set_count(count);
}

void clicked(TrayAction action) {
  if (!on_ui_thread() || the_tray == nullptr) return;
  the_tray->push(action);
}

QSystemTrayIcon* installed() { return the_tray != nullptr ? &the_tray->icon() : nullptr; }

QImage picture(const QIcon& mark, const QColor& ink, const std::string& badge, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPixmap drawn = mark.isNull() ? QPixmap() : mark.pixmap(QSize(size, size), 1.0);
  if (!drawn.isNull()) {
    painter.drawPixmap(QRect(0, 0, size, size), drawn);
  } else {
    // Without the built-in mark, a plain disc still shows where the item is.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(size * 0.1, size * 0.1, size * 0.8, size * 0.8));
  }
  // One colour, the desktop's text colour, wherever the mark is.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), ink);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (!badge.empty()) {
    const QString text = QString::fromStdString(badge);
    QFont font = QGuiApplication::font();
    font.setBold(true);
    font.setPixelSize(std::max(7, static_cast<int>(size * 0.42)));
    const QFontMetricsF metrics(font);
    const qreal height = size * 0.56;
    const qreal width = std::min<qreal>(size, std::max(height, metrics.horizontalAdvance(text) + height * 0.5));
    const QRectF pill(size - width, 0, width, height);
    // A clear rim around the pill keeps the number apart from the mark.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    const qreal rim = std::max(1.0, size / 22.0);
    painter.drawRoundedRect(pill.adjusted(-rim, -rim, rim, rim), height / 2 + rim, height / 2 + rim);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setBrush(QColor(0xd9, 0x30, 0x25));
    painter.drawRoundedRect(pill, height / 2, height / 2);
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(pill, Qt::AlignCenter, text);
  }
  painter.end();
  return image;
}

}  // namespace orbrand::tray
