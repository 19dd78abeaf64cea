#pragma once
// What the routine engine and the period summary ask about cases.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/instant.hpp"

namespace orbrand_store {

// The most characters one case entry may hold, after trimming.
inline constexpr std::size_t case_entry_limit = 4000;
// `cases` returns at most this many.
inline constexpr std::size_t cases_listed = 200;

// An entry written in one of a bot's open cases by someone else.
struct CaseChange {
  std::string case_id;
  std::optional<std::string> bot;  // none: the user or the system wrote it
  base::Instant created_at;

  friend bool operator==(const CaseChange&, const CaseChange&) = default;
};

// An open case of a bot in which nothing has happened for a while.
struct StalledCase {
  std::string case_id;
  base::Instant updated_at;

  friend bool operator==(const StalledCase&, const StalledCase&) = default;
};

// Cases opened and cases closed in a period.
struct CaseCounts {
  std::uint32_t opened = 0;
  std::uint32_t closed = 0;  // counted at their last update

  friend bool operator==(const CaseCounts&, const CaseCounts&) = default;
};

}  // namespace orbrand_store
