#pragma once
// The app's descriptors have the one owner the whole tree uses.

#include "base/fd.hpp"

namespace orbrand {
using Fd = base::Fd;
}  // namespace orbrand
