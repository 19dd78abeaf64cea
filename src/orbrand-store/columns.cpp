#include "orbrand_store/columns.hpp"

#include "base/uuid.hpp"

namespace orbrand_store {

std::string new_id() { return base::Uuid::v7().to_string(); }

base::Result<base::Instant> timestamp(std::string_view text) { return base::Instant::parse_rfc3339(text); }

base::Error conversion_error(int index, std::string_view message) {
  return base::fail("Conversion error from type Text at index: " + std::to_string(index) + ", " + std::string(message));
}

namespace detail {

std::string unknown_text_message(std::string_view text, const std::string_view* accepted, std::size_t count) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected ";
  if (count == 0) return message + "nothing";
  message += count == 1 ? "`" : "one of `";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) message += "`, `";
    message += accepted[i];
  }
  return message + "`";
}

}  // namespace detail
}  // namespace orbrand_store
