#pragma once
// Lenient reading of the agent's JSON: a member that is missing or of another type reads as
// absent, never as a failure.

#include "base/json_lenient.hpp"
#include "acp_state.hpp"

namespace tavik_provider::acp::detail {

using base::json::lenient::at;
using base::json::lenient::member;
using base::json::lenient::number_of;
using base::json::lenient::path;
using base::json::lenient::string_of;
using base::json::lenient::unsigned_of;

}  // namespace tavik_provider::acp::detail
