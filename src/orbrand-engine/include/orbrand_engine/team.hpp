#pragma once
// Tasks one bot delegates to another: the limits a delegated run works under.

#include <optional>
#include <string_view>

#include "orbrand_policy/explain.hpp"

namespace orbrand_store {
class Store;
}

namespace orbrand_engine::team {

// The limits of the delegated task the run's trigger names; none for any other trigger ("manual",
// a routine, a webhook...). Until delegation exists no trigger names a task.
std::optional<orbrand_policy::Bound> bound_of(orbrand_store::Store& store, std::string_view trigger);

}  // namespace orbrand_engine::team
