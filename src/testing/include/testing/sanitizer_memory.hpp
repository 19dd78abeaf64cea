#pragma once
// What a sanitizer keeps resident beyond its padding and shadow, for the rows that bound memory.

#include <cstddef>

#include "testing/support.hpp"

namespace testing_support {

// What AddressSanitizer's quarantine keeps resident, in KiB: freed blocks (256 MiB of them) with
// their redzones and shadow, held until later allocations push them out, so that memory a process
// has freed is not seen given back. A row that bounds what a process keeps adds it to its
// allowance; it is 0 without that sanitizer.
inline constexpr std::size_t sanitizer_quarantine_kib = under_address_sanitizer ? 384 * 1024 : 0;

}  // namespace testing_support
