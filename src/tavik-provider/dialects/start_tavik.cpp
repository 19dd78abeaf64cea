// Kind `tavik` starts the maker's agent in its RPC mode.

#include "tavik_provider/dialects.hpp"
#include "tavik_provider/tavik.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_tavik(SessionConfig config) { return tavik::TavikSession::start(std::move(config)); }

}  // namespace tavik_provider::dialects
