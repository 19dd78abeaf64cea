/*
 * Turns TOML catalogue files into one flat map of keys to texts for each language. Parsing reports
 * a bad file as an error with its position, while loading prints that error and aborts. The shared
 * catalogues are loaded on first use and kept for the rest of the program.
 */
#include "orbrand_i18n/catalogues.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "flatten.hpp"

namespace orbrand_i18n {

std::string CatalogueFile::path() const {
  std::string out = "locales/";
  out.append(lang.code()).append("/").append(file).append(".toml");
  return out;
}

void flatten(std::string_view prefix, const toml::node& value, KeyMap& map) {
  if (const toml::table* table = value.as_table()) {
    std::string key;
    for (const auto& [name, child] : *table) {
      // Nested tables become dotted keys: under the prefix "daemon", table "schedule" with entry
      // "weekly" gives daemon.schedule.weekly.
      key.assign(prefix).append(".").append(name.str());
      flatten(key, child, map);
    }
    return;
  }
  std::string text;
  if (const auto* string = value.as_string()) {
    text = string->get();
  } else {
    // Catalogues hold only strings; anything else is kept in its TOML form rather than dropped.
    std::ostringstream out;
    out << toml::toml_formatter{value, toml::format_flags::none};
    text = std::move(out).str();
  }
  // A key met again replaces the earlier text, so the order of the files matters when keys
  // collide.
  map.insert_or_assign(std::string(prefix), std::move(text));
}

base::Result<Catalogues> parse_catalogues(std::span<const CatalogueFile> files) {
  Catalogues result;
  for (const CatalogueFile& file : files) {
    toml::table document;
    try {
      document = toml::parse(file.text, file.path());
    } catch (const toml::parse_error& error) {
      const auto& where = error.source().begin;
      std::string message(error.description());
      message.append(" (line ")
          .append(std::to_string(where.line))
          .append(", column ")
          .append(std::to_string(where.column))
          .append(")");
      // The first file that does not parse ends the work, and the maps filled so far are dropped.
      return base::fail(std::move(message)).context(file.path());
    }
    flatten(file.file, document, result.of(file.lang));
  }
  return result;
}

Catalogues load_catalogues(std::span<const CatalogueFile> files) {
  auto parsed = parse_catalogues(files);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n", parsed.error().to_string().c_str());
    // std::abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return std::move(parsed).value();
}

Catalogues load_catalogues() { return load_catalogues(catalogue_files()); }

const Catalogues& catalogues() {
  // A function-local static: concurrent first callers block until the one load has finished.
  static const Catalogues loaded = load_catalogues();
  return loaded;
}

}  // namespace orbrand_i18n
