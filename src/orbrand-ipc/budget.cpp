/*
 * Accepts a finite daily budget of zero or more; a negative amount, an infinity or a NaN gives an
 * error that quotes the value.
 */
#include "orbrand_ipc/budget.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>

namespace orbrand_ipc {

base::Result<void> check_daily_budget(double usd) {
  if (std::isfinite(usd) && usd >= 0) return {};
  char shown[32];
  const auto written = std::to_chars(std::begin(shown), std::end(shown), usd);
  // to_chars writes no terminator, so the end pointer bounds the text.
  return base::fail("a daily budget is an amount of dollars, zero or more, not " + std::string(shown, written.ptr));
}

}  // namespace orbrand_ipc
