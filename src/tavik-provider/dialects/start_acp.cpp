// Kinds gemini, cursor, open_code and custom_acp start an Agent Client Protocol session.

#include "tavik_provider/acp.hpp"
#include "tavik_provider/dialects.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_acp(ProviderKind kind, SessionConfig config) {
  auto started = TRY(acp::AcpSession::start(kind, std::move(config)));
  return Started{std::move(started.session), std::move(started.events)};
}

}  // namespace tavik_provider::dialects
