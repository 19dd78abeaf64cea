#pragma once
// The command line's audit-record, service, setting, skill, recipe, pack and summary commands:
// each takes the words as the command table read them (the command word first) and is called
// once the table's least word count holds. Heavy (Asio): daemon sources only.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "command_words.hpp"

namespace orbrandd::admin {

using commands::Args;
using Done = boost::asio::awaitable<base::Result<void>>;

// Audit records; these two never connect to the daemon.
Done verify_proof(const Args& args);
Done proof(const Args& args);

// Services and settings.
Done connect(const Args& args);
Done disconnect(const Args& args);
Done claude_token(const Args& args);
Done check(const Args& args);
Done vendra(const Args& args);
Done ntfy(const Args& args);
Done social(const Args& args);
Done skill(const Args& args);

// Recipes, packs and summaries; `pack preview` never connects.
Done export_bot(const Args& args);
Done import_bot(const Args& args);
Done pack(const Args& args);
Done summary(const Args& args);

inline constexpr const char* proof_usage =
    "usage: orbrandd proof <proposal> | orbrandd proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>] | "
    "orbrandd proof key";
inline constexpr const char* social_usage = "usage: orbrandd social mastodon-server [<server>] | x-premium [on|off]";
inline constexpr const char* skill_usage = "usage: orbrandd skill list <bot> | test <id> | remove <id>";

}  // namespace orbrandd::admin
