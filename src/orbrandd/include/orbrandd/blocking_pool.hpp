#pragma once
// The daemon's threads for blocking work are the shared pool of base.

#include "base/blocking_pool.hpp"

namespace orbrandd {

using BlockingPool = base::BlockingPool;

}  // namespace orbrandd
