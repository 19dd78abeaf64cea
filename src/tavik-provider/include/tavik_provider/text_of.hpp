#pragma once
// One text for tool-result content, which agents send as a string or as a list of blocks.

#include <string>

#include "base/json_value.hpp"

namespace tavik_provider {

// null: empty; a string: itself; an array: the texts of its "text" blocks and "[image]" for its
// "image" blocks, joined by line feeds, other elements skipped; anything else: its compact JSON.
std::string text_of(const base::json::Value& value);

}  // namespace tavik_provider
