// A bound shared by many holders: each keeps its floor whatever the others hold, beyond it takes
// from the shared pool, never holds more than its most, and all stay under the total.

#include "base/shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>

namespace {

using Refusal = base::Shares::Refusal;

// Each step takes (or gives back, when negative) for one of three holders.
TEST(Shares, EachBoundAtItsEdge) {
  struct Step {
    std::string_view name;
    int holder;
    long amount;
    std::optional<Refusal> refused;
    std::size_t held, pooled;  // all together, after the step
  };
  const Step steps[] = {
      {"a up to its floor", 0, 2, std::nullopt, 2, 0},
      {"a beyond its floor takes from the pool", 0, 2, std::nullopt, 4, 2},
      {"a past its most", 0, 1, Refusal::most, 4, 2},
      {"b beyond its floor in one take", 1, 3, std::nullopt, 7, 3},
      {"c takes within its floor though the pool is spent", 2, 1, std::nullopt, 8, 3},
      {"c beyond its floor, the pool spent", 2, 2, Refusal::pool, 8, 3},
      {"a gives back what it took beyond its floor", 0, -2, std::nullopt, 6, 1},
      {"c now takes from the pool", 2, 2, std::nullopt, 8, 2},
      {"b past the total", 1, 1, Refusal::total, 8, 2},
      {"b gives back to below its floor", 1, -2, std::nullopt, 6, 1},
      {"one take past the most, whatever else holds", 2, 99, Refusal::most, 6, 1},
  };
  base::Shares shares({.floor = 2, .pool = 3, .most = 4, .total = 8});
  std::array<std::size_t, 3> held{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto& mine = held[static_cast<std::size_t>(step.holder)];
    const std::size_t before = mine;
    if (step.amount < 0) {
      shares.give_back(mine, static_cast<std::size_t>(-step.amount));
    } else {
      EXPECT_EQ(shares.take(mine, static_cast<std::size_t>(step.amount)), step.refused);
      if (step.refused) {
        EXPECT_EQ(mine, before) << "a refused take holds nothing";
      }
    }
    EXPECT_EQ(shares.held(), step.held);
    EXPECT_EQ(shares.pooled(), step.pooled);
  }
}

// Random takes and gives of many holders against sums made afresh: a take is let in exactly when
// every bound holds afterwards, and the counts always equal the sums.
TEST(Shares, AgreesWithSumsMadeAfresh) {
  const base::Shares::Bounds bounds{.floor = 5, .pool = 17, .most = 12, .total = 40};
  base::Shares shares(bounds);
  std::array<std::size_t, 9> held{};
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    auto& mine = held[random() % held.size()];
    if (random() % 3 == 0 && mine > 0) {
      shares.give_back(mine, 1 + random() % mine);
    } else {
      const std::size_t more = random() % 8;
      std::array<std::size_t, 9> after = held;
      after[static_cast<std::size_t>(&mine - held.data())] += more;
      std::size_t total = 0, pooled = 0;
      for (const std::size_t h : after) {
        total += h;
        pooled += h > bounds.floor ? h - bounds.floor : 0;
      }
      const bool fits = mine + more <= bounds.most && pooled <= bounds.pool && total <= bounds.total;
      ASSERT_EQ(!shares.take(mine, more).has_value(), fits) << "step " << i;
    }
    std::size_t total = 0, pooled = 0;
    for (const std::size_t h : held) {
      total += h;
      pooled += h > bounds.floor ? h - bounds.floor : 0;
    }
    ASSERT_EQ(shares.held(), total) << "step " << i;
    ASSERT_EQ(shares.pooled(), pooled) << "step " << i;
  }
}

}  // namespace
