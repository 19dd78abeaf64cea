#pragma once
// The locale catalogues: the four TOML files compiled into the program, and their merged key maps.

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand_i18n {

// Lets maps be searched with a string_view, without building a key string. Deliberately not
// noexcept: libstdc++ then stores each node's hash, so a search compares stored hashes instead
// of hashing every key it passes in the bucket chain.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    return std::hash<std::string_view>{}(key);
  }
};

// Dotted key to text.
using KeyMap = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

// One catalogue file as compiled into the program.
struct CatalogueFile {
  std::string_view file;  // "app" or "daemon": the first key segment
  Lang lang;
  std::string_view text;  // the whole TOML text

  // "locales/<code>/<file>.toml"
  std::string path() const;
};

// The four catalogue files, English then Norwegian, app before daemon.
std::span<const CatalogueFile> catalogue_files() noexcept;

// One key map per language, each holding both files of that language.
struct Catalogues {
  std::array<KeyMap, 2> maps;

  const KeyMap& of(Lang lang) const noexcept { return maps[static_cast<Lang::Value>(lang)]; }
  KeyMap& of(Lang lang) noexcept { return maps[static_cast<Lang::Value>(lang)]; }
};

// Parses and merges the files in order. A file that does not parse fails the whole set with
// "<path>: <parser message>"; nothing partial is returned.
base::Result<Catalogues> parse_catalogues(std::span<const CatalogueFile> files);

// A new catalogue set built from the files. A file that does not parse can only come from a
// faulty build, so the program stops with its message on standard error.
Catalogues load_catalogues(std::span<const CatalogueFile> files);
Catalogues load_catalogues();

// The process's catalogues, loaded from the compiled-in files on first use; concurrent first
// callers wait for the one load. Read-only afterwards.
const Catalogues& catalogues();

}  // namespace orbrand_i18n
