#pragma once
// The one check of a bot's daily budget, shared by every way a budget comes in: the command line,
// the store's bot changes and recipes (with the packs that carry them).

#include "base/result.hpp"

namespace orbrand_ipc {

// A daily budget in dollars can only be meant when it is a finite number, zero or more: a
// negative one would make every run over budget. Fails with a message that shows the value.
base::Result<void> check_daily_budget(double usd);

}  // namespace orbrand_ipc
