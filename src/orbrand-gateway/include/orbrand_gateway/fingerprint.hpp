#pragma once
// The call fingerprint: what identifies one call of one tool with its arguments, whatever the
// order of their members. The run ledger and the proposals key on it.

#include <string>
#include <string_view>

#include "base/json_value.hpp"

namespace orbrand_gateway {

// The value with every object's members ordered by name, compared byte by byte on the UTF-8 form
// (a name that is a prefix of another first); arrays keep their order.
base::json::Value canonical(const base::json::Value& value);

// 64 lower-case hex digits: the SHA-256 of the tool name, one zero byte and the compact text of
// the canonical arguments. That text escapes only the quotation mark, the backslash and control
// characters, writes integers in decimal and other numbers in the shortest form that reads back
// the same; text that is not UTF-8 is taken as repaired to U+FFFD. Never fails.
std::string fingerprint(std::string_view tool, const base::json::Value& args);

}  // namespace orbrand_gateway
