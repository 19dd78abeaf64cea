/*
 * Makes the store's ids, parses its stored times and words the error that the header's reading
 * templates return for a text they refuse.
 */
#include "orbrand_store/columns.hpp"

#include "base/uuid.hpp"

namespace orbrand_store {

std::string new_id() { return base::Uuid::v7().to_string(); }

base::Result<base::Instant> timestamp(std::string_view text) { return base::Instant::parse_rfc3339(text); }

base::Error conversion_error(int index, std::string_view message) {
  return base::fail("Conversion error from type Text at index: " + std::to_string(index) + ", " + std::string(message));
}

}  // namespace orbrand_store
