// The Agent Client Protocol dialect is not part of this build yet; its session replaces this start.

#include "tavik_provider/dialects.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_acp(ProviderKind, SessionConfig) {
  return base::fail("Agent Client Protocol sessions are not available in this build");
}

}  // namespace tavik_provider::dialects
