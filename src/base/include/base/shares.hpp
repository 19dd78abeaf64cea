#pragma once
// A bound that many holders take from together (the bots' agents, say), shaped so that neither one
// holder nor all but one of them together can shut the last one out. Each holder may take up to
// its floor whatever the others hold; what it takes beyond its floor comes from a pool that all
// holders share, and no holder holds more than its most; everything held stays under the total.
// The floor is sure for as many holders as (total - pool) / floor at once.
// Not safe for use from several threads at once: its owner locks around it.

#include <cstddef>
#include <optional>

namespace base {

class Shares {
 public:
  struct Bounds {
    std::size_t floor;  // what each holder may take whatever the others hold
    std::size_t pool;   // what all holders together may take beyond their floors
    std::size_t most;   // what one holder may hold
    std::size_t total;  // what all holders together may hold
  };
  // The bound a take would pass.
  enum class Refusal { most, pool, total };

  explicit Shares(Bounds bounds) : bounds_(bounds) {}

  // Takes `more` for a holder that holds `held` now, its count kept by the caller (it grows by
  // `more`); nothing is taken when a bound would be passed, and the refusal names the bound.
  std::optional<Refusal> take(std::size_t& held, std::size_t more);
  // Gives back `less` of what a holder that holds `held` took.
  void give_back(std::size_t& held, std::size_t less);

  const Bounds& bounds() const { return bounds_; }
  // What all holders hold together, and what of it is beyond their floors.
  std::size_t held() const { return held_; }
  std::size_t pooled() const { return pooled_; }

 private:
  std::size_t beyond_floor(std::size_t held) const { return held > bounds_.floor ? held - bounds_.floor : 0; }

  const Bounds bounds_;
  std::size_t held_ = 0;
  std::size_t pooled_ = 0;
};

}  // namespace base
