// The Codex dialect's entry in the start table.

#include "tavik_provider/codex.hpp"
#include "tavik_provider/dialects.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_codex(SessionConfig config) { return codex::CodexSession::start(std::move(config)); }

}  // namespace tavik_provider::dialects
