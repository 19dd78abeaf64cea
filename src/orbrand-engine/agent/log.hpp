#pragma once
// The logger of the agent code: the engine's own ("orbrand_engine" when one is registered, a
// test's, else the default one).

#include "../log.hpp"

namespace orbrand_engine::agent::detail {

using orbrand_engine::detail::log;

}  // namespace orbrand_engine::agent::detail
