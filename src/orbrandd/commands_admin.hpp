#pragma once
// The command line's audit-record, service, setting, skill, recipe, pack and summary commands:
// each takes all the words (the command word first) and is called by the command table once
// the table's least word count holds. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orbrandd::admin {

using Words = std::vector<std::string>;
using Done = boost::asio::awaitable<base::Result<void>>;

// Audit records; these two never connect to the daemon.
Done verify_proof(const Words& words);
Done proof(const Words& words);

// Services and settings.
Done connect(const Words& words);
Done disconnect(const Words& words);
Done claude_token(const Words& words);
Done check(const Words& words);
Done vendra(const Words& words);
Done ntfy(const Words& words);
Done social(const Words& words);
Done skill(const Words& words);

// Recipes, packs and summaries; `pack preview` never connects.
Done export_bot(const Words& words);
Done import_bot(const Words& words);
Done pack(const Words& words);
Done summary(const Words& words);

inline constexpr const char* proof_usage =
    "usage: orbrandd proof <proposal> | orbrandd proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>] | "
    "orbrandd proof key";
inline constexpr const char* social_usage = "usage: orbrandd social mastodon-server [<server>] | x-premium [on|off]";
inline constexpr const char* skill_usage = "usage: orbrandd skill list <bot> | test <id> | remove <id>";

}  // namespace orbrandd::admin
