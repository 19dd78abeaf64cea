#include "orbrand_ipc/routine.hpp"

namespace orbrand_ipc {

base::Result<Routine> read_routine(const base::json::Value& value) { return base::json::read_value<Routine>(value); }

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::Routine);
