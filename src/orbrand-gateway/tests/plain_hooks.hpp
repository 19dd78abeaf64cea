#pragma once
// Hooks of a bot outside any run, for the gateway's tests and benchmarks.

#include "orbrand_gateway/hooks.hpp"

namespace gateway_test {

using PlainHooks = orbrand_gateway::PlainHooks;

}  // namespace gateway_test
