// The test build's seams of `pack::open`: these strong definitions replace the library's weak,
// empty ones in every program that links orbrand_ipc_testing.

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "../pack_seams.hpp"
#include "orbrand_ipc_testing/pack.hpp"

namespace {

std::mutex publishers_mutex;
std::vector<orbrand_ipc::pack::Publisher> publishers;
std::atomic<std::uint64_t> steps{0};

}  // namespace

namespace orbrand_ipc::pack::seams {

std::vector<Publisher> extra_publishers() {
  std::lock_guard lock(publishers_mutex);
  return publishers;
}

void signature_step() noexcept { steps.fetch_add(1, std::memory_order_relaxed); }

}  // namespace orbrand_ipc::pack::seams

namespace orbrand_ipc_testing {

void trust_publisher(std::string name, std::string key) {
  std::lock_guard lock(publishers_mutex);
  publishers.push_back({std::move(name), std::move(key)});
}

void forget_trusted_publishers() {
  std::lock_guard lock(publishers_mutex);
  publishers.clear();
}

std::uint64_t signature_steps() { return steps.load(std::memory_order_relaxed); }

}  // namespace orbrand_ipc_testing
