#pragma once
// The two places where a test build looks into `pack::open`: publishers trusted beside the
// built-in one, and a count of signature steps. The library's own definitions are weak and do
// nothing; the test-only library orbrand_ipc_testing replaces them when a program links it, so a
// program without it (the daemon, the app) trusts the built-in publisher alone.

#include <vector>

#include "orbrand_ipc/pack.hpp"

namespace orbrand_ipc::pack::seams {

// Publishers trusted after the built-in ones; none unless a test added some.
std::vector<Publisher> extra_publishers();

// Called each time `open` reaches its signature step.
void signature_step() noexcept;

}  // namespace orbrand_ipc::pack::seams
