#pragma once
// The key-list fixture (catalogue_keys.txt) and the checks that hold the catalogue files to it.
// Shared by the catalogue tests and the benchmark.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_i18n/catalogues.hpp"

namespace catalogue_keys {

struct Key {
  std::string name;                       // last segment only
  std::vector<std::string> placeholders;  // in the order the English text first uses them
};

struct Table {
  std::string path;  // full dotted path, "app.queue.waiting"
  bool plural = false;
  std::vector<Key> keys;
};

struct KeyList {
  std::vector<Table> tables;

  // Every full key of one file ("app" or "daemon") in file order, with its placeholders.
  std::vector<std::pair<std::string, std::vector<std::string>>> keys_of(std::string_view file) const;
};

base::Result<KeyList> parse_key_list(std::string_view text);
// The fixture from the source tree.
base::Result<KeyList> read_key_list();

// The placeholders of a text in first-use order, each once; false when a brace stands outside a
// placeholder.
bool placeholders_in(std::string_view text, std::vector<std::string>& names);

// The full keys of a catalogue file in source order, found by a line scan (the parser's tables
// are sorted). Fails on a line that is not a comment, a blank, a table header or a key with a
// one-line basic string value.
base::Result<std::vector<std::string>> scan_keys(const orbrand_i18n::CatalogueFile& file);

// Everything wrong with a set of four catalogue files measured against the key list, one line per
// problem; empty when they hold exactly the listed keys, tables, order and placeholders.
std::vector<std::string> check_catalogues(std::span<const orbrand_i18n::CatalogueFile> files,
                                          const KeyList& list);

// A complete catalogue file of made-up texts holding every listed key of `file` with its
// placeholders: a stand-in of full size for checks and measurements.
std::string synthetic_file(const KeyList& list, orbrand_i18n::Lang lang, std::string_view file);

}  // namespace catalogue_keys
