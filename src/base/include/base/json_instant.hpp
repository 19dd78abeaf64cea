#pragma once
// The JSON form of Instant lives in base/json_time.hpp, with that of Uuid.

#include "base/json_time.hpp"
