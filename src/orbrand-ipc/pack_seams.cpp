// The library's own, empty, seams (see pack_seams.hpp); weak so that a test build's win.

#include "pack_seams.hpp"

namespace orbrand_ipc::pack::seams {

__attribute__((weak)) std::vector<Publisher> extra_publishers() { return {}; }

__attribute__((weak)) void signature_step() noexcept {}

}  // namespace orbrand_ipc::pack::seams
