#include "orbrand_app/ui/texts.hpp"

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>

#include <string>
#include <vector>

#include "orbrand_app/keys.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand {

Texts* Texts::instance() {
  // Made on first use and kept until the application goes; QML only borrows it.
  static QPointer<Texts> texts;
  if (!texts) texts = new Texts(QCoreApplication::instance());
  return texts;
}

Texts* Texts::create(QQmlEngine*, QJSEngine*) {
  Texts* texts = instance();
  QJSEngine::setObjectOwnership(texts, QJSEngine::CppOwnership);
  return texts;
}

QString Texts::lang() const { return QString::fromUtf8(orbrand_i18n::CURRENT.get().code()); }

void language_changed() { emit Texts::instance()->langChanged(); }

QString Texts::t(const QString& key) const {
  return QString::fromStdString(keys::text(orbrand_i18n::CURRENT.get(), key.toStdString()));
}

QString Texts::format(const QString& key, const QVariantMap& args) const {
  // The arguments refer to their texts, so the texts are kept alive beside them.
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(args.size());
  values.reserve(args.size());
  for (auto it = args.begin(); it != args.end(); ++it) {
    names.push_back(it.key().toStdString());
    values.push_back(it.value().toString().toStdString());
  }
  std::vector<orbrand_i18n::Arg> filled;
  for (std::size_t i = 0; i < names.size(); ++i) filled.push_back({names[i], values[i]});
  return QString::fromStdString(
      orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key.toStdString(), std::span<const orbrand_i18n::Arg>(filled)));
}

}  // namespace orbrand
