#pragma once
// What a sanitizer keeps resident beyond its padding and shadow, for the rows that bound memory.

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "testing/support.hpp"

namespace testing_support {

// What AddressSanitizer's quarantine keeps resident, in KiB: freed blocks (256 MiB of them) with
// their redzones and shadow, held until later allocations push them out, so that memory a process
// has freed is not seen given back. A row that bounds what a process keeps adds it to its
// allowance; it is 0 without that sanitizer.
inline constexpr std::size_t sanitizer_quarantine_kib = under_address_sanitizer ? 384 * 1024 : 0;

// The TSAN_OPTIONS of a child whose memory a row measures, the test's own kept: ThreadSanitizer
// replaces the allocator and keeps freed pages and the shadow of every page touched until the
// process ends, so the row would measure the sanitizer, not what the child still holds. With
// these its allocator gives freed pages back at once and the shadow is dropped every two
// seconds; a race within those two seconds is still reported. Nothing without that sanitizer.
inline std::optional<std::string> measured_memory_tsan_options() {
  if (!under_thread_sanitizer) return std::nullopt;
  const char* inherited = std::getenv("TSAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ':';
  return options + "allocator_release_to_os_interval_ms=100:flush_memory_ms=2000";
}

}  // namespace testing_support
