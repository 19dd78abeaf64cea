#pragma once
// What the rule suggestions read of the store: the key a decided proposal counts toward, and a
// bot's policy alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/policy.hpp"

namespace orbrand_store {

class Store;

// The key a proposal of `klass` to `recipients` counts toward: "draft", "internal", or "send:"
// and the domain of mail to one domain, compared however its recipients wrote it; none for the
// classes that never get a suggestion and for mail to no domain or to several.
std::optional<std::string> suggestion_key(orbrand_policy::ActionClass klass, const std::vector<std::string>& recipients);

// The bot's policy alone, without the figures a whole read of the bot adds up; an unknown bot
// fails as `Store::bot` does.
base::Result<orbrand_policy::Policy> bot_policy(Store& store, std::string_view bot);

}  // namespace orbrand_store
