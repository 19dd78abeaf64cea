/*
 * Lets a holder take more only when its own limit, the shared pool and the total all allow it; a
 * refusal changes no count.
 */
#include "base/shares.hpp"

namespace base {

std::optional<Shares::Refusal> Shares::take(std::size_t& held, std::size_t more) {
  if (more > bounds_.most || held > bounds_.most - more) return Refusal::most;
  const std::size_t pooled = beyond_floor(held + more) - beyond_floor(held);
  if (pooled > bounds_.pool || pooled_ > bounds_.pool - pooled) return Refusal::pool;
  if (more > bounds_.total || held_ > bounds_.total - more) return Refusal::total;
  held += more;
  held_ += more;
  pooled_ += pooled;
  return std::nullopt;
}

// `less` must not exceed `held`, or the unsigned subtraction wraps.
void Shares::give_back(std::size_t& held, std::size_t less) {
  pooled_ -= beyond_floor(held) - beyond_floor(held - less);
  held -= less;
  held_ -= less;
}

}  // namespace base
