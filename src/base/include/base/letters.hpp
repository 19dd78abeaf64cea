#pragma once
// Letters for people's names and labels: full Unicode upper-casing, the counterpart of
// base::utf8::lower_case, and the Alphabetic property (kept apart so that the widely included
// utf8.hpp stays as it is).

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base::utf8 {

// Full Unicode upper-casing in the root locale ("ß" -> "SS", "é" -> "É"). Fails only when the
// case mapper does.
Result<std::string> upper_case(std::string_view text);

// The Unicode Alphabetic property (letters, and the marks and numerals that count as such).
bool is_alphabetic(char32_t cp) noexcept;

}  // namespace base::utf8
