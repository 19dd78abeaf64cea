#pragma once
// The reader of one bot row, for the store's own sources and benchmarks.

#include "orbrand_ipc/bot.hpp"
#include "sqlite.hpp"

namespace orbrand_store::detail {

// Fills a `Bot` by position from the 23 expressions of the bot column list: id, name, role,
// instructions, agent, model, color, status, last_line, last_activity_at, created_at, the
// pending count, policy, run_token_budget, daily_budget_usd, today's cost, browser_domains,
// delegates, rehearsal, mail_alias, confidential, redact_ids and the running start.
base::Result<orbrand_ipc::Bot> bot_row(const sql::Row& row);

}  // namespace orbrand_store::detail
