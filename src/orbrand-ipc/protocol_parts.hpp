#pragma once
// What the envelope code needs of the halves of the wire model, each compiled in its own source
// file so that requests, replies and events build side by side (protocol_requests.cpp,
// protocol_request_reader.cpp, protocol_request_params.cpp, protocol_replies.cpp and
// protocol_events.cpp). Private to the library.

#include <string>

#include "base/json_held.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand_ipc::detail {

// Members read after the envelope: as parts of an already parsed value, without positions.
inline constexpr base::json::ReadOptions member_options{.null_wording = base::json::NullWording::automatic,
                                                       .as_held_value = true};

// A line may name a member twice; the readers refuse a known one and skip an unknown one.
inline constexpr base::json::ParseOptions line_options{.keep_duplicates = true};

// The members of a reply or an event after the envelope's "kind" (each with its leading comma).
void write_reply_members(std::string& out, const Reply& reply);
void write_event_members(std::string& out, const Event& event);

// The reply or event a parsed line holds, read from the line's root object. The message is made
// here too, so the envelope's own file never builds one of the kinds.
base::Result<ServerMessage> read_reply(const base::json::Held& held);
base::Result<ServerMessage> read_event(const base::json::Held& held);

}  // namespace orbrand_ipc::detail
