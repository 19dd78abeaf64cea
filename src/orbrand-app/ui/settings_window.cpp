/*
 * Builds the settings window from QML and backs it with a view object that reads and changes the
 * user's appearance choices. SettingsWindows keeps one live window with its view, raises it on a
 * repeated open and lets it be deleted on close. The view keeps no copy of the appearance: a
 * choice goes through change_appearance and is then announced by signal, so that the new value can
 * be read back. Showing a pane runs its hook if one is set, and requests to the daemon go through
 * ask.
 */
#include "orbrand_app/ui/settings_window.hpp"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <algorithm>
#include <cmath>
#include <memory>

#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/prefs.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/app_menu.hpp"
#include "orbrand_app/ui/appearance.hpp"
#include "orbrand_app/ui/daemon_calls.hpp"
#include "orbrand_app/ui/texts.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::settings_window {
namespace {

// A path may hold bytes that are not UTF-8, while fromStdString reads UTF-8, so repair comes
// first. The result is for display and may no longer name the file.
QString path_text(const std::filesystem::path& path) {
  return QString::fromStdString(base::utf8::repair(path.native()));
}

QStringList to_list(const std::vector<std::string>& names) {
  QStringList out;
  for (const auto& name : names) out.append(QString::fromStdString(name));
  return out;
}

}  // namespace

SettingsView::SettingsView(client::ConnectOptions connect, QObject* parent)
    : QObject(parent), connect_(std::move(connect)) {
  // The installed families, asked once for the window's life: sorted, without duplicates.
  std::vector<std::string> families;
  for (const auto& family : QFontDatabase::families()) families.push_back(family.toStdString());
  std::sort(families.begin(), families.end());
  // unique drops equal neighbours alone, so the sort above has to come first.
  families.erase(std::unique(families.begin(), families.end()), families.end());
  const auto code = prefs::installed(prefs::CODE_FONTS, families);
  auto ui = prefs::installed(prefs::UI_FONTS, families);
  ui.insert(ui.end(), code.begin(), code.end());
  code_fonts_ = to_list(code);
  fonts_ = to_list(ui);
}

QStringList SettingsView::panes() const {
  QStringList out;
  for (const char* pane : PANES) out.append(QString::fromLatin1(pane));
  return out;
}

QString SettingsView::theme() const { return QString::fromStdString(current_appearance().theme); }
QString SettingsView::ui_font() const { return QString::fromStdString(current_appearance().ui_font); }
QString SettingsView::mono_font() const { return QString::fromStdString(current_appearance().mono_font); }
qreal SettingsView::font_size() const { return current_appearance().font_size; }
// Taken from the texts in force and not from the saved appearance, so within chooseLanguage it
// gives the old code until CURRENT is set.
QString SettingsView::language() const { return QString::fromUtf8(orbrand_i18n::CURRENT.get().code()); }
QString SettingsView::size_text() const {
  // No decimals, as printf rounds: 16.5 shows as 16.
  return QString::asprintf("%.0f pt", static_cast<double>(current_appearance().font_size));
}

QColor SettingsView::paletteColor(const QString& theme, const QString& slot) const {
  const auto* row = themes::find_def(theme.toStdString());
  const auto named = themes::slot_named(slot.toStdString());
  if (row == nullptr || !named) return to_color(rgb_hex(""));
  return to_color(rgb_hex((*row)[*named]));
}

QColor SettingsView::hexColor(const QString& text) const { return to_color(rgb_hex(text.toStdString())); }

QString SettingsView::version() const { return QStringLiteral(ORBRAND_VERSION); }
QString SettingsView::home() const { return path_text(orbrand_ipc::home()); }
QString SettingsView::socket() const { return path_text(orbrand_ipc::socket_path()); }
QString SettingsView::appearance_file() const { return path_text(prefs::file()); }

void SettingsView::show(const QString& pane) {
  const QStringList known = panes();
  // An unknown name changes nothing and sends no signal.
  if (!known.contains(pane)) return;
  // pane_ is set before the signal and the hook, so both see the new pane; shown comes last, after
  // the hook has returned.
  pane_ = pane;
  emit paneChanged();
  const auto run = [this](const std::function<void(SettingsView&)>& hook) {
    if (hook) hook(*this);
  };
  if (pane == QLatin1String("general")) run(on_general);
  if (pane == QLatin1String("packs")) run(on_packs);
  if (pane == QLatin1String("statistics")) run(on_statistics);
  if (pane == QLatin1String("about")) run(on_about);
  emit shown(pane);
}

void SettingsView::close() { emit closeRequested(); }

void SettingsView::changed_appearance() { emit appearanceChanged(); }

void SettingsView::chooseTheme(const QString& value) {
  // The lambda holds value by reference, so change_appearance has to run it before returning; the
  // other choices below rely on this too.
  change_appearance([&](prefs::Appearance& a) { a.theme = value.toStdString(); });
  changed_appearance();
}

void SettingsView::chooseUiFont(const QString& family) {
  change_appearance([&](prefs::Appearance& a) { a.ui_font = family.toStdString(); });
  changed_appearance();
}

void SettingsView::chooseMonoFont(const QString& family) {
  change_appearance([&](prefs::Appearance& a) { a.mono_font = family.toStdString(); });
  changed_appearance();
}

void SettingsView::stepSize(int step) {
  // Whole sizes, halves away from zero: 16.5 goes to 18 and to 16.
  change_appearance([&](prefs::Appearance& a) { a.font_size = std::round(a.font_size + static_cast<float>(step)); });
  changed_appearance();
}

void SettingsView::chooseLanguage(const QString& code) {
  // A code other than nb falls back to English, and the code of the resulting Lang is saved and
  // sent: de is stored as the code of Lang::En, not as de.
  const orbrand_i18n::Lang lang = code == QLatin1String("nb") ? orbrand_i18n::Lang::Nb : orbrand_i18n::Lang::En;
  const std::string stored(lang.code());
  change_appearance([&](prefs::Appearance& a) { a.language = stored; });
  changed_appearance();
  // CURRENT has to change before language_changed: that signal makes QML read Texts again, and
  // Texts looks its strings up by CURRENT.
  orbrand_i18n::CURRENT.set(lang);
  send_language(connect_, stored);
  set_menus();
  // Every open window's texts: the QML bindings, and the main view's own texts.
  language_changed();
  // The chips show the language in force, which changed only now.
  emit appearanceChanged();
  if (App* app = App::instance())
    if (const auto& main = app->router().main_window(); main && main->view) main->view->languageChanged();
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) quick->update();
}

// The view is handed to done as an argument, so a caller needs no captured pointer that could
// outlive the window.
void SettingsView::ask(const orbrand_ipc::Request& request, std::function<void(SettingsView&, Answer)> done) {
  QPointer<SettingsView> self(this);
  daemon_calls::ask(this, connect_, request, [self, done = std::move(done)](Answer answer) {
    // A closed window drops the outcome.
    if (self) done(*self, std::move(answer));
  });
}

// The application object is passed where ask passes the view, so the request is not tied to the
// settings window's life.
void send_language(const client::ConnectOptions& options, const std::string& code) {
  // The daemon is given a moment to answer before the connection closes, so that closing never
  // overtakes the request; the outcome is not shown anywhere.
  daemon_calls::ask(QCoreApplication::instance(), options, orbrand_ipc::request::SetLanguage{code}, [](Answer) {},
                    std::chrono::seconds(2));
}

SettingsWindows::SettingsWindows(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

void SettingsWindows::open() {
  // window_ empties itself when the window is deleted, so a set pointer means a window to bring
  // forward.
  if (window_) {
    window_->show();
    window_->raise();
    window_->requestActivate();
    return;
  }
  // The view has no parent until the window exists, so the failure branch below has to delete it
  // by hand.
  auto* view = new SettingsView(connect_);
  QQmlComponent component(&engine_, QUrl(QStringLiteral("qrc:/Orbrand/SettingsWindow.qml")));
  // view is set before the QML bindings are first evaluated; set after creation, they would start
  // without a view.
  QObject* made = component.createWithInitialProperties({{QStringLiteral("view"), QVariant::fromValue(view)}});
  auto* window = qobject_cast<QQuickWindow*>(made);
  if (window == nullptr) {
    delete made;
    delete view;
    log::target("orbrand")->error("opening settings: {}", component.errorString().trimmed().toStdString());
    return;
  }
  view->setParent(window);
  // A window closed by its close button is gone: the next open makes a new one. Connected by
  // name: the close event's type is not public.
  QObject::connect(window, SIGNAL(closing(QQuickCloseEvent*)), window, SLOT(deleteLater()));
  QObject::connect(view, &SettingsView::closeRequested, this, [this] { close(); });
  window_ = window;
  view_ = view;
  window->show();
  window->raise();
  window->requestActivate();
}

void SettingsWindows::open_at(const QString& pane) {
  open();
  // open can fail and leave view_ empty, so the pane is then not shown.
  if (view_) view_->show(pane);
}

void SettingsWindows::close() {
  // Both pointers are cleared before the window closes, so an open that follows at once builds a
  // new window and does not raise one already waiting for deletion.
  QPointer<QQuickWindow> window = window_;
  window_.clear();
  view_.clear();
  if (window) window->close();
}

}  // namespace orbrand::settings_window
