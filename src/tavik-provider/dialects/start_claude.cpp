// Kind `claude` starts a Claude Code session.

#include "tavik_provider/claude.hpp"
#include "tavik_provider/dialects.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_claude(SessionConfig config) { return claude::ClaudeSession::start(std::move(config)); }

}  // namespace tavik_provider::dialects
