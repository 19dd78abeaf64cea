#pragma once
// Rule suggestions: kinds of proposal the user keeps approving without a change, each offered as
// a rule that lets such proposals go without asking, logged. Computed from the counts the store
// keeps of decided proposals.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_policy/policy.hpp"
#include "orbrand_store/proposals.hpp"

namespace orbrand_engine::autonomy {

// The window of decisions that count.
inline constexpr std::int64_t window_seconds = 5'184'000;  // 60 days
// Unchanged approvals that make a suggestion.
inline constexpr std::uint32_t approvals_needed = 10;

// The suggestions, ordered by key, from the counts of a bot's window: keys with at least ten
// unchanged approvals, no edit or rejection, not dismissed, and that the policy would still ask.
std::vector<orbrand_ipc::RuleSuggestion> suggestions(const std::vector<orbrand_store::SuggestionCount>& counts,
                                                     const std::set<std::string>& dismissed,
                                                     const orbrand_policy::Policy& policy);

// The notice that announces a suggestion in the bot's thread.
std::string announcement(const orbrand_ipc::RuleSuggestion& suggestion, orbrand_i18n::Lang lang);

}  // namespace orbrand_engine::autonomy
