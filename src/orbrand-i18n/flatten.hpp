#pragma once
// Turns a parsed TOML value into dotted keys. Private to the library and its tests, and kept
// apart from the other headers because it brings in the TOML parser's.

#include <string_view>

#include <toml++/toml.h>

#include "orbrand_i18n/catalogues.hpp"

namespace orbrand_i18n {

// Adds every string under `value` to `map`, under `prefix` joined by dots with the table path.
// Any other scalar or array is stored as its TOML text. A later store replaces an earlier one.
void flatten(std::string_view prefix, const toml::node& value, KeyMap& map);

}  // namespace orbrand_i18n
