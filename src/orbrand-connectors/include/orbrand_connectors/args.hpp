#pragma once
// Small readers and texts that every connector shares, so that all of them read a tool's
// arguments, tell whether mail was meant for the bot, answer an empty list, shorten notes and
// name file types alike. None keeps state; none throws, whatever shape the arguments have.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/mail.hpp"

namespace orbrand_connectors {

// The text of a string argument as given (untrimmed), when it is not blank; else the error
// "missing `{name}`".
base::Result<std::string> arg_str(const base::json::Value& args, std::string_view name);

// A list argument: a string split at commas, or the string elements of an array; every piece
// trimmed and blank ones dropped. Any other shape, or no member, is the empty list.
std::vector<std::string> arg_list(const base::json::Value& args, std::string_view name);

// The message ids a call names: the trimmed `id` and `in_reply_to`, in that order, each only
// when it is a string that is not blank.
std::vector<std::string> named_ids(const base::json::Value& args);

// Whether any address in the headers (To, Cc …) is the bot's alias, both compared as
// `orbrand_policy::comparable_address` makes them. Pieces the mailbox parser refuses are skipped.
bool to_alias(std::string_view alias, const std::vector<std::string>& addresses);

// The answer for an empty mail list: "No mail matches." when a filter is set, else "The inbox
// is empty.".
std::string nothing_found(const MailSearch& search);

// Longest notes kept whole, in characters.
inline constexpr std::size_t notes_limit = 2000;
// The trimmed text, cut to `notes_limit` characters with "…" after it when longer.
std::string notes(std::string_view text);
// The same with another limit.
std::string cut(std::string_view text, std::size_t limit);

// The media type of a file by the extension of its name; "application/octet-stream" for any
// extension not in the table and for a name without one.
std::string_view mime_of(std::string_view file_name);

}  // namespace orbrand_connectors
