#pragma once
// How a changed policy would have treated a bot's tool calls of the last 30 days, set beside
// the policy in force: the calls that waited for the user and would have gone without asking,
// and how many would newly have waited.

#include <cstdint>
#include <string_view>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_policy/policy.hpp"

namespace orbrand_store {
class SharedStore;
}
namespace orbrand_gateway {
class Gateway;
}

namespace orbrand_engine::preview {

// How far back a preview looks.
inline constexpr std::uint32_t days = 30;

// The preview of `policy` for the bot at `now`. Takes the store's lock for its reads only and
// asks the gateway about the calls with the lock released.
base::Result<orbrand_ipc::RulePreview> rules(orbrand_store::SharedStore& store, const orbrand_gateway::Gateway& gateway,
                                             std::string_view bot, const orbrand_policy::Policy& policy,
                                             base::Instant now);

}  // namespace orbrand_engine::preview
