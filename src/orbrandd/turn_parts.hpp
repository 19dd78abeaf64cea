#pragma once
// What the daemon's turn sources share: texts in the user's language and notices in a thread.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/agent.hpp"
#include "tavik_agent_types/provider_kind.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrandd::turns {

std::string text_of(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args = {});
base::Result<void> append_notice(orbrand_engine::Shared& shared, std::string_view bot, std::string text,
                                 bool is_error);
// The session dialect that runs the agent kind.
tavik_agent_types::ProviderKind provider_kind(orbrand_ipc::AgentKind agent);

}  // namespace orbrandd::turns
