#include "orbrand_engine/documents.hpp"

#include "base/utf8.hpp"

namespace orbrand_engine::documents {

std::string plain(std::string_view text) {
  std::string out(base::utf8::trim_white_space(text));
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '-';
  }
  const auto first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return std::string(base::utf8::trim_white_space(out));
}

}  // namespace orbrand_engine::documents
