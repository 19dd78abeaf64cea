#pragma once
// The one column list and row reader of every read that returns proposals (proposals and cases
// alike), for the store's own sources.

#include <algorithm>
#include <string>
#include <string_view>

#include "orbrand_ipc/action.hpp"
#include "sqlite.hpp"

namespace orbrand_store {

// Read by position by `action_row`; a statement appends its FROM, WHERE and ORDER BY.
inline constexpr std::string_view action_columns =
    "SELECT id, bot_id, run_id, tool, class, payload, proposal, status, result, created_at, decided_at, "
    "executed_at, execute_at, decided_via, case_id, reject_reason, decided_by ";

inline constexpr int action_column_count =
    1 + static_cast<int>(std::ranges::count(action_columns, ','));

// The same columns of the proposal named `a` in a join ("SELECT a.id, a.bot_id, …").
const std::string& action_columns_of_a();

// A column that does not convert fails the row with a conversion error at its position.
base::Result<orbrand_ipc::Action> action_row(const sql::Row& row);

// `action_columns` followed by the rest of the statement.
inline std::string action_query(std::string_view rest) { return std::string(action_columns) + std::string(rest); }

}  // namespace orbrand_store
