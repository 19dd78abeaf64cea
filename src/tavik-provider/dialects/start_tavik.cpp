// The Tavik dialect is not part of this build yet; its session replaces this start.

#include "tavik_provider/dialects.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_tavik(SessionConfig) { return base::fail("Tavik sessions are not available in this build"); }

}  // namespace tavik_provider::dialects
