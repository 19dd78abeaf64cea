#pragma once
// Keeping the summary tables in step with the store's own writes of runs and proposals.
//
// A write that moves a figure takes its row's share out of the tables before it changes the row
// and adds the row's share back after, in the same transaction: the tables are right at every
// commit, for every handle, and no reader has to add anything up first. Shares are whole numbers
// (costs in nano-dollars), so taking one away leaves exactly what the other rows add up to. The
// statements are short upserts by primary key, prepared at each call like the store's other
// statements; no trigger is compiled into the writes themselves.

#include <sqlite3.h>

#include <string_view>

#include "base/result.hpp"

// A run's cost as the summary tables count it: whole nano-dollars, none as nothing. Readers of
// the rows add up the same, so a figure is the same whether it comes from the rows or the tables.
#define ORBRAND_NANO_COST(column) "CAST(round(COALESCE(" column ", 0) * 1e9) AS INTEGER)"

namespace orbrand_store {

// What of a row a write moves: a run's own figures (its hour and day per bot, its hour per agent
// and model), a decided proposal's figures, or whether the run a proposal belongs to still counts
// as untouched (completed, none of its proposals rejected or edited), or what the rejection of a
// proposal took from that (one untouched run less, when the proposal was the first of its run to
// be rejected or edited; added after the rejection): one statement where the run's untouched share
// taken out before the write and added back after it would be two.
enum class Share { run, proposal, untouched, rejection };

struct ShareOf {
  Share share;
  std::string_view id;  // the run's id, or the proposal's
};

// Adds the row's share (sign 1) or takes it away (sign -1). A row the share does not count (a
// waiting proposal, one of no run, a run not completed) changes nothing.
base::Result<void> add_share(sqlite3* db, const ShareOf& of, int sign);

}  // namespace orbrand_store
