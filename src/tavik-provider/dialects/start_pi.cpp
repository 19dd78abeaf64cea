// Kind `pi` starts pi in the maker's agent's RPC dialect.

#include "tavik_provider/dialects.hpp"
#include "tavik_provider/tavik.hpp"

namespace tavik_provider::dialects {

base::Result<Started> start_pi(SessionConfig config) { return tavik::TavikSession::start_pi(std::move(config)); }

}  // namespace tavik_provider::dialects
