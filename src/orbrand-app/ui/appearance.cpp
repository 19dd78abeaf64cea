/*
 * Holds the current appearance and carries it to the windows. A change is saved, resolved with the
 * theme registry and the system's dark setting into a look, and set on the shared Theme object,
 * whose signal Style passes on to QML. Style keeps no values of its own and reads Theme each time.
 * init() has to run before the stored appearance takes effect; until then Theme serves its light
 * default.
 */
#include "orbrand_app/ui/appearance.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQuickWindow>
#include <QWindow>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <spdlog/spdlog.h>

#include "orbrand_app/log.hpp"
#include "orbrand_app/ui/system_appearance.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand {

Theme* Theme::instance() {
  // Made on first use and kept until the application goes; QML only borrows it.
  static QPointer<Theme> theme;
  if (!theme) {
    theme = new Theme(QCoreApplication::instance());
    // Until an appearance is applied the windows draw with the light default.
    theme->set(themes::look_of(prefs::Appearance{}, false, themes::registry(),
                               QFontDatabase::systemFont(QFontDatabase::GeneralFont).family().toStdString()));
  }
  return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  Theme* theme = instance();
  QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
  return theme;
}

// Each field is replaced before the single signal goes out, so listeners never read a mix of old
// and new. A look without a theme leaves an empty name and no colours, and counts as light.
void Theme::set(const themes::Look& look) {
  QVariantMap colors;
  if (look.theme != nullptr)
    for (const auto& [key, value] : look.theme->colors) colors.insert(QString::fromStdString(key), theme_color(value));
  name_ = look.theme != nullptr ? QString::fromStdString(look.theme->name) : QString();
  dark_ = look.theme != nullptr && look.theme->dark;
  colors_ = std::move(colors);
  ui_font_ = QString::fromStdString(look.ui_font);
  ui_size_ = look.ui_size;
  mono_font_ = QString::fromStdString(look.mono_font);
  mono_size_ = look.mono_size;
  emit changed();
}

Style* Style::create(QQmlEngine*, QJSEngine*) {
  // Made on first use and kept until the application goes; QML only borrows it.
  static QPointer<Style> style;
  if (!style) {
    style = new Style(QCoreApplication::instance());
    // Style's values are derived from Theme, so its own signal has to follow Theme's or bindings
    // to Style would go stale.
    QObject::connect(Theme::instance(), &Theme::changed, style, &Style::changed);
  }
  QJSEngine::setObjectOwnership(style, QJSEngine::CppOwnership);
  return style;
}

// A key the theme lacks gives an invalid QColor.
QColor Style::color(const char* key) const {
  return Theme::instance()->colors().value(QLatin1String(key)).value<QColor>();
}

QString Style::font_family() const { return Theme::instance()->ui_font(); }
QString Style::mono_family() const { return Theme::instance()->mono_font(); }
int Style::base_size() const { return static_cast<int>(std::lround(Theme::instance()->ui_size())); }
// The smaller sizes are fractions of the interface size, rounded to whole numbers: 16 gives 14
// here and 12 for the extra small one.
int Style::small_size() const { return static_cast<int>(std::lround(Theme::instance()->ui_size() * 7 / 8)); }
int Style::extra_small_size() const { return static_cast<int>(std::lround(Theme::instance()->ui_size() * 3 / 4)); }

// Reads "#rrggbb" or "#rrggbbaa": "#ff8000" gives 255, 128, 0, and "#ff800080" the same colour
// with alpha 128. Other text gives transparent.
QColor theme_color(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return QColor(Qt::transparent);
  if (text.front() != '#') return QColor(Qt::transparent);
  std::uint32_t value = 0;
  const auto read = std::from_chars(text.data() + 1, text.data() + text.size(), value, 16);
  // The end pointer is checked as well, because from_chars stops without an error at the first
  // character that is not a hex digit, as in "#12g456".
  if (read.ec != std::errc() || read.ptr != text.data() + text.size()) return QColor(Qt::transparent);
  // The tables write the alpha last ("#rrggbbaa"); Qt's texts put it first.
  if (text.size() == 7) return QColor(int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
  return QColor(int((value >> 24) & 0xff), int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
}

}  // namespace orbrand

namespace orbrand::themes {

ThemeRegistry& registry() {
  static ThemeRegistry the_registry;
  return the_registry;
}

// Resolves the appearance and pushes it to Theme, the application font and the open Quick windows.
// It neither saves the appearance nor records it as current; callers do that.
void apply(const prefs::Appearance& appearance, bool system_dark) {
  const QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  const Look look = look_of(appearance, system_dark, registry(), system.family().toStdString());
  orbrand::Theme::instance()->set(look);
  // Controls that name no font of their own take the application's.
  QFont font = QGuiApplication::font();
  font.setFamilies({QString::fromStdString(look.ui_font)});
  font.setPointSizeF(look.ui_size);
  QGuiApplication::setFont(font);
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) quick->update();
}

}  // namespace orbrand::themes

namespace orbrand::settings_window {
namespace {

prefs::Appearance& current() {
  static prefs::Appearance record;
  return record;
}

}  // namespace

void init() {
  // Themes are loaded before apply(), which looks them up in the registry. A failed load is logged
  // and startup goes on.
  if (auto registered = themes::registry().load(themes::theme_set_document()); !registered.ok())
    log::target("orbrand::themes")->error("registering themes: {}", registered.error().to_string());
  prefs::Appearance loaded = prefs::load();
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::from_code(loaded.language));
  themes::apply(loaded, SystemAppearance::instance()->dark());
  // Moved last, since the language and apply() still read the loaded record.
  current() = std::move(loaded);
}

prefs::Appearance current_appearance() { return current(); }

void set_current_appearance(prefs::Appearance appearance) { current() = std::move(appearance); }

// The change is made on a copy, so current() keeps the old record until the new one has been saved
// and applied. The size is clamped after the callback, whatever it set.
void change_appearance(const std::function<void(prefs::Appearance&)>& change) {
  prefs::Appearance copy = current();
  change(copy);
  copy.font_size = prefs::clamp_size(copy.font_size);
  prefs::save(copy);
  themes::apply(copy, SystemAppearance::instance()->dark());
  current() = std::move(copy);
}

QColor to_color(const Hsla& colour) {
  // Float rounding may put a component a hair outside 0 to 1, which Qt refuses.
  const auto unit = [](float value) { return std::clamp(value, 0.0F, 1.0F); };
  return QColor::fromHslF(unit(colour.h), unit(colour.s), unit(colour.l), unit(colour.a));
}

}  // namespace orbrand::settings_window
