#pragma once
// Where an appearance reaches the windows: the `Theme` every window draws with (colours, fonts,
// sizes, through bindings), the registry of themes, `themes::apply`, and the record in force,
// `CurrentAppearance`, installed at start by `settings_window::init`.

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <string_view>
#include <QtQml/qqmlregistration.h>

#include "orbrand_app/prefs.hpp"
#include "orbrand_app/themes.hpp"

class QJSEngine;
class QQmlEngine;

namespace orbrand {

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  // The 72 colour keys ("background", "primary.hover.background", …) as colours.
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
  Q_PROPERTY(QString uiFont READ ui_font NOTIFY changed)
  Q_PROPERTY(qreal uiSize READ ui_size NOTIFY changed)
  Q_PROPERTY(QString monoFont READ mono_font NOTIFY changed)
  Q_PROPERTY(qreal monoSize READ mono_size NOTIFY changed)

 public:
  // The one theme of the process, which every window's QML shows.
  static Theme* instance();
  static Theme* create(QQmlEngine*, QJSEngine*);

  QString name() const { return name_; }
  bool dark() const { return dark_; }
  QVariantMap colors() const { return colors_; }
  QString ui_font() const { return ui_font_; }
  qreal ui_size() const { return ui_size_; }
  QString mono_font() const { return mono_font_; }
  qreal mono_size() const { return mono_size_; }

  void set(const themes::Look& look);

 signals:
  void changed();

 private:
  // Only through instance(): QML must not make one of its own.
  explicit Theme(QObject* parent) : QObject(parent) {}

  QString name_;
  bool dark_ = false;
  QVariantMap colors_;
  QString ui_font_;
  qreal ui_size_ = 16;
  QString mono_font_;
  qreal mono_size_ = 15;
};

// The look every window draws with, taken from the theme in force: a change of theme, font or
// size reaches each window through bindings on these.
class Style : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor raised READ raised NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(QColor text READ text NOTIFY changed)
  Q_PROPERTY(QColor muted READ muted NOTIFY changed)
  Q_PROPERTY(QColor active READ active NOTIFY changed)
  Q_PROPERTY(QColor accent READ accent NOTIFY changed)
  Q_PROPERTY(QColor onAccent READ on_accent NOTIFY changed)
  Q_PROPERTY(QColor danger READ danger NOTIFY changed)
  Q_PROPERTY(QColor warning READ warning NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ font_family NOTIFY changed)
  Q_PROPERTY(QString monoFamily READ mono_family NOTIFY changed)
  Q_PROPERTY(int baseSize READ base_size NOTIFY changed)
  Q_PROPERTY(int smallSize READ small_size NOTIFY changed)
  Q_PROPERTY(int extraSmallSize READ extra_small_size NOTIFY changed)

 public:
  static Style* create(QQmlEngine*, QJSEngine*);

  QColor background() const { return color("background"); }
  QColor surface() const { return color("sidebar.background"); }
  QColor raised() const { return color("muted.background"); }
  QColor border() const { return color("border"); }
  QColor text() const { return color("foreground"); }
  QColor muted() const { return color("muted.foreground"); }
  QColor active() const { return color("list.hover.background"); }
  QColor accent() const { return color("primary.background"); }
  QColor on_accent() const { return color("primary.foreground"); }
  QColor danger() const { return color("danger.foreground"); }
  QColor warning() const { return color("warning.foreground"); }
  QColor success() const { return color("success.foreground"); }
  QString font_family() const;
  QString mono_family() const;
  int base_size() const;
  int small_size() const;        // seven eighths of the base
  int extra_small_size() const;  // three quarters of the base

 signals:
  void changed();

 private:
  // Only through instance(): QML must not make one of its own.
  explicit Style(QObject* parent) : QObject(parent) {}
  QColor color(const char* key) const;
};

// A "#rrggbb" or "#rrggbbaa" colour of the theme tables; transparent when unreadable.
QColor theme_color(std::string_view text);

}  // namespace orbrand

namespace orbrand::themes {

// The process's registry; "Default Light" only, until init registers the app's themes.
ThemeRegistry& registry();

// Applies the appearance: the theme it names (the system's choice for "Automatisk"), its fonts
// and sizes, then redraws every window. The record itself is not changed.
void apply(const prefs::Appearance& appearance, bool system_dark);

}  // namespace orbrand::themes

namespace orbrand::settings_window {

// The appearance step of the start-up: registers the themes, loads the preferences, sets the UI
// language, applies the record and installs it as the one in force.
void init();

// The record in force (the defaults before init); replaced, never changed in place.
prefs::Appearance current_appearance();
void set_current_appearance(prefs::Appearance appearance);

// The change step of every Appearance control: changes a copy of the record in force, clamps the
// size, saves, applies with the system's appearance of now and installs it.
void change_appearance(const std::function<void(prefs::Appearance&)>& change);

// A colour of `rgb_hex` as Qt's colour.
QColor to_color(const Hsla& colour);

}  // namespace orbrand::settings_window
