/*
 * Defines the daemon's version text once, from ORBRAND_VERSION.
 */
#include "orbrandd/version.hpp"

namespace orbrandd {

const std::string_view VERSION = ORBRAND_VERSION;

}  // namespace orbrandd
