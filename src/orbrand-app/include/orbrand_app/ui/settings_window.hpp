#pragma once
// The Settings window: only one is ever open (the remembered window, `OpenWindow`); opening again
// brings it to the front on its pane. Its view, `SettingsView`, holds the selected pane and the
// installed font lists, draws the About pane's facts, runs the Appearance pane's change step and
// makes the window's one-request daemon calls. Its root declares the key context "Settings",
// where CloseSettings closes the window.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

#include "orbrand_app/ask.hpp"
#include "orbrand_app/client.hpp"

class QQmlEngine;

namespace orbrand::settings_window {

// The panes in sidebar order, by their ids.
inline constexpr const char* PANES[] = {"appearance", "general", "packs", "statistics", "about"};

class SettingsView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the settings window")
  Q_PROPERTY(QString pane READ pane NOTIFY paneChanged)
  Q_PROPERTY(QStringList panes READ panes CONSTANT)
  // The interface font choices (installed UI candidates, then the code ones) and the code ones.
  Q_PROPERTY(QStringList fonts READ fonts CONSTANT)
  Q_PROPERTY(QStringList codeFonts READ code_fonts CONSTANT)
  // The record in force, as the pane draws it.
  Q_PROPERTY(QString theme READ theme NOTIFY appearanceChanged)
  Q_PROPERTY(QString uiFont READ ui_font NOTIFY appearanceChanged)
  Q_PROPERTY(QString monoFont READ mono_font NOTIFY appearanceChanged)
  Q_PROPERTY(qreal fontSize READ font_size NOTIFY appearanceChanged)
  Q_PROPERTY(QString language READ language NOTIFY appearanceChanged)
  // The size in force with no decimals and " pt".
  Q_PROPERTY(QString sizeText READ size_text NOTIFY appearanceChanged)
  // The About pane's facts and the footer's path; paths not in UTF-8 show U+FFFD.
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString home READ home CONSTANT)
  Q_PROPERTY(QString socket READ socket CONSTANT)
  Q_PROPERTY(QString appearanceFile READ appearance_file CONSTANT)

 public:
  explicit SettingsView(client::ConnectOptions connect, QObject* parent = nullptr);

  QString pane() const { return pane_; }
  QStringList panes() const;
  QStringList fonts() const { return fonts_; }
  QStringList code_fonts() const { return code_fonts_; }
  QString theme() const;
  QString ui_font() const;
  QString mono_font() const;
  qreal font_size() const;
  QString language() const;
  QString size_text() const;
  QString version() const;
  QString home() const;
  QString socket() const;
  QString appearance_file() const;

  // Selects the pane and asks the daemon again for what it shows (every time, also when it was
  // selected already).
  Q_INVOKABLE void show(const QString& pane);
  // The handler of CloseSettings: forgets the remembered window, then closes it.
  Q_INVOKABLE void close();

  // The Appearance pane's controls: each saves, applies and redraws before it returns.
  Q_INVOKABLE void chooseTheme(const QString& value);
  Q_INVOKABLE void chooseUiFont(const QString& family);  // empty: the system font
  Q_INVOKABLE void chooseMonoFont(const QString& family);
  Q_INVOKABLE void stepSize(int step);                   // +1 or -1, to a whole size
  Q_INVOKABLE void chooseLanguage(const QString& code);  // "en" or "nb"

  // A colour of the theme table ("Nord", "accent"), and a hex colour, through rgb_hex.
  Q_INVOKABLE QColor paletteColor(const QString& theme, const QString& slot) const;
  Q_INVOKABLE QColor hexColor(const QString& text) const;

  // The window-task form of a one-request call: no thread waits for the reply (daemon_calls);
  // `done` runs on the UI thread with the outcome, unless this view is gone by then.
  void ask(const orbrand_ipc::Request& request, std::function<void(SettingsView&, Answer)> done);

  // The panes' requests when shown; the panes that need the daemon fill them in.
  std::function<void(SettingsView&)> on_general;
  std::function<void(SettingsView&)> on_packs;
  std::function<void(SettingsView&)> on_statistics;
  std::function<void(SettingsView&)> on_about;

 signals:
  void paneChanged();
  void appearanceChanged();
  void shown(const QString& pane);
  void closeRequested();

 private:
  void changed_appearance();

  client::ConnectOptions connect_;
  QString pane_ = QStringLiteral("appearance");
  QStringList fonts_;
  QStringList code_fonts_;
};

// The remembered Settings window.
class SettingsWindows : public QObject {
  Q_OBJECT

 public:
  SettingsWindows(QQmlEngine& engine, QObject* parent = nullptr);

  // Sets how the windows' calls reach the daemon.
  void set_connect_options(client::ConnectOptions options) { connect_ = std::move(options); }

  // Brings the open window to the front, or opens a new one on Appearance.
  void open();
  // `open`, then shows the pane in it.
  void open_at(const QString& pane);
  // Forgets the remembered window, then closes it.
  void close();
  // The open settings window and its view, or null.
  QQuickWindow* open_window() const { return window_; }
  SettingsView* view() const { return view_; }

 private:
  QQmlEngine& engine_;
  client::ConnectOptions connect_;
  QPointer<QQuickWindow> window_;
  QPointer<SettingsView> view_;
};

// Sends the language to the daemon on a connection of its own without holding a thread: connect,
// send set_language, close at its reply or after two seconds. Any failure is dropped.
void send_language(const client::ConnectOptions& options, const std::string& code);

}  // namespace orbrand::settings_window
