#pragma once
// Full Unicode case mapping in the root locale, for the readers' lower- and upper-case forms:
// a process running under a Turkish locale must still map "I" to "i".

#include <string>
#include <string_view>

namespace orbrand_gateway::detail {

// The text must be valid UTF-8; ASCII text takes a short path.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace orbrand_gateway::detail
