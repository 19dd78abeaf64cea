#include "orbrand_engine/team.hpp"

namespace orbrand_engine::team {

std::optional<orbrand_policy::Bound> bound_of(orbrand_store::Store&, std::string_view) { return std::nullopt; }

}  // namespace orbrand_engine::team
