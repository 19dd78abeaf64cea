#pragma once
// Columns that hold a value as compact JSON text.

#include <string>

#include "base/json.hpp"
#include "sqlite.hpp"

namespace orbrand_store {

// The text at a column position read as one JSON value of type T, with nothing but white space
// around it; anything else is a conversion error at that position.
template <class T>
base::Result<T> json_column(const sql::Row& row, int index) {
  const std::string_view text = TRY(row.text(index));
  auto value = base::json::read<T>(text);
  if (!value) return conversion_error(index, value.error().to_string());
  return std::move(value).value();
}

}  // namespace orbrand_store
