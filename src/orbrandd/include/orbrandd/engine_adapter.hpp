#pragma once
// The engine as the connections see it: the engine operations (engine_operations.hpp) over the
// daemon's one `Engine`, built once when serving starts.

#include <memory>

#include "orbrandd/engine.hpp"

namespace orbrandd {

class EngineOperations;

std::shared_ptr<EngineOperations> engine_operations(std::shared_ptr<Engine> engine);

}  // namespace orbrandd
