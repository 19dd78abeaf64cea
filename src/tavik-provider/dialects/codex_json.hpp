#pragma once
// What the Codex dialect's sources share: the lenient reader of what Codex sends, the
// permission-mode table, and the notification handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "codex_state.hpp"

namespace tavik_provider::codex::detail {

using Json = nlohmann::ordered_json;

// What Codex sends is read leniently: a member of another type reads as missing.
using base::json::lenient::at;
using base::json::lenient::has_member;
using base::json::lenient::string_of;
using base::json::lenient::string_or;
using base::json::lenient::unsigned_of;

// Empty or only white space.
bool is_blank(std::string_view text);

std::string_view approval_policy(PermissionMode mode);
std::string_view sandbox_mode(PermissionMode mode);
Json sandbox_policy(PermissionMode mode);

inline Json& raw_of(base::json::Value& value) { return base::json::raw(value); }
inline const Json& raw_of(const base::json::Value& value) { return base::json::raw(value); }
inline base::json::Value value_of(Json json) { return base::json::from_raw(std::move(json)); }

// Turns one notification into events, keeping the per-item state later ones need.
void handle_notification(State& state, std::string_view method, const Json& params, std::vector<ProviderEvent>& events);

}  // namespace tavik_provider::codex::detail
