#include "orbrand_i18n/lang.hpp"

#include <string>

#include "base/utf8.hpp"

namespace orbrand_i18n {

Lang Lang::from_code(std::string_view code) noexcept {
  if (!base::utf8::is_valid(code)) return En;
  std::string_view trimmed = base::utf8::trim_white_space(code);
  // No Norwegian code is longer than "norsk"; anything longer is English without copying it.
  if (trimmed.size() > 5) return En;
  char lower[5];
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, trimmed.size());
  for (std::string_view nb : {"nb", "no", "nn", "nb-no", "norsk"}) {
    if (folded == nb) return Nb;
  }
  return En;
}

}  // namespace orbrand_i18n
