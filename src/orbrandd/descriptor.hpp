#pragma once
// The daemon's descriptors have the one owner the whole tree uses.

#include "base/fd.hpp"

namespace orbrandd::detail {
using Descriptor = base::Fd;
}  // namespace orbrandd::detail
