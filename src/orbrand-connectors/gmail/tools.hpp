#pragma once
// What the Gmail connector's tools, mailbox questions and calendar share inside the library.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_connectors::gmail {

class Gmail;

// The mail schema of the draft and send tools; `bcc` only for sending.
base::json::Value mail_schema(bool with_bcc);

// The message's `payload`, null when it has none.
base::json::Value payload_of(const base::json::Value& message);

// The string `id` of each object in a list answer's `messages`, in the answer's order.
std::vector<std::string> listed_ids(const base::json::Value& answer);

// GET "messages/{id}{query}" for every id, a few at a time, the answers in the ids' order. Every
// id is checked first, before any request; the first failure in the ids' order is the answer and
// nothing else is kept.
base::Result<std::vector<base::json::Value>> fetch_each(const Gmail& gmail, std::string_view bot,
                                                        const std::vector<std::string>& ids, std::string_view query);

// A message's `internalDate`: a decimal text of milliseconds since 1970, an optional sign first.
std::optional<std::int64_t> internal_millis(const base::json::Value& message);

}  // namespace orbrand_connectors::gmail
