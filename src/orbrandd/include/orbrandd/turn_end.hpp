#pragma once
// How the end of a failed turn is told to the user: which error texts mean a refused login or a
// network that could not be reached, and why a host could not be reached, in plain words.

#include <string>
#include <string_view>

namespace orbrandd {

// Whether the error text (any case) says that the agent program's login was refused.
bool login_failure(std::string_view error);
// Whether the error text (any case) says that the agent could not reach the network.
bool network_failure(std::string_view error);
// The reason a host could not be reached, in the user's language, from the connection error
// that the egress proxy recorded; an error it cannot place comes back unchanged.
std::string unreachable_reason(std::string_view error);

}  // namespace orbrandd
