#pragma once
// The Outlook readers on Graph's answers as parsed, without copying them into values first: for
// the loops that read every message of a page. Private to the connectors library.

#include <string>
#include <string_view>

#include "gmail/members.hpp"

namespace orbrand_connectors::outlook::raw {

using gmail::members::Json;

// As `outlook::person`.
std::string person(const Json& recipient);
// As `outlook::to_alias_of`.
bool to_alias_of(std::string_view alias, const Json& message);

}  // namespace orbrand_connectors::outlook::raw
