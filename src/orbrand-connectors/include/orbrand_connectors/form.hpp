#pragma once
// The application/x-www-form-urlencoded form that OAuth token requests and address queries use,
// written and read the way a browser's URLSearchParams writes and reads it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbrand_connectors::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Names and values joined by "=" and "&": letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string encode(const Pairs& pairs);

// The pairs of a query or form body: "+" is a space, "%XX" a byte (a "%" without two hex digits
// stays), invalid UTF-8 reads as U+FFFD; empty pieces between "&" are skipped.
Pairs decode(std::string_view text);

// The value of the first pair with the name.
std::optional<std::string> first(const Pairs& pairs, std::string_view name);

}  // namespace orbrand_connectors::form
