/*
 * Turns a failed MUST into a std::runtime_error whose text holds the expression, the place and the
 * error.
 */
#include "testing/must.hpp"

#include <stdexcept>

namespace testing_support {

void must_failed(const char* expression, const base::Error& error, const char* file, int line) {
  throw std::runtime_error(std::string("MUST(") + expression + ") failed at " + file + ":" +
                           std::to_string(line) + ": " + error.to_string());
}

}  // namespace testing_support
