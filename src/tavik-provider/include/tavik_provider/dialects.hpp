#pragma once
// The start of each dialect, and the table start_session dispatches on. Each dialect's start
// lives in its own file under dialects/.

#include "tavik_provider/session.hpp"

namespace tavik_provider {

struct Dialects {
  base::Result<Started> (*claude)(SessionConfig config);
  base::Result<Started> (*tavik)(SessionConfig config);  // the maker's agent, RPC mode
  base::Result<Started> (*pi)(SessionConfig config);     // the same dialect, pi's program
  // Gemini, Cursor, OpenCode and custom programs; the kind picks the program.
  base::Result<Started> (*acp)(ProviderKind kind, SessionConfig config);
  base::Result<Started> (*codex)(SessionConfig config);
};

namespace dialects {
base::Result<Started> start_claude(SessionConfig config);
base::Result<Started> start_tavik(SessionConfig config);
base::Result<Started> start_pi(SessionConfig config);
base::Result<Started> start_acp(ProviderKind kind, SessionConfig config);
base::Result<Started> start_codex(SessionConfig config);
}  // namespace dialects

// The dialects built into this library.
const Dialects& built_in_dialects();

// start_session over another table (tests use one that records the dispatch).
base::Result<Started> start_session_with(const Dialects& table, ProviderKind kind, SessionConfig config);

}  // namespace tavik_provider
