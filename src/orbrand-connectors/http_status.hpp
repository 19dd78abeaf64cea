#pragma once
// The reason phrases of HTTP status codes, for error texts that name an answer as a server would.
// Private to the connectors library.

#include <string_view>

namespace orbrand_connectors {

// The registered phrase of the status ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(long status);

}  // namespace orbrand_connectors
