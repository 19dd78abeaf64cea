// The replies' half of the wire model: every reply kind is read and written here, and only here.

#include <utility>

#include "protocol_parts.hpp"

namespace orbrand_ipc {

std::string_view Response::type() const noexcept { return base::json::describe<Response>.tag_of(*this); }

namespace detail {

void write_reply_members(std::string& out, const Reply& reply) {
  base::json::describe<Reply>.write_members(out, reply, false);
}

base::Result<ServerMessage> read_reply(const base::json::Held& held) {
  // Replies name null "unit value", as their readers always have.
  auto reply = TRY(held.read<Reply>(base::json::Held::root,
                                    {.null_wording = base::json::NullWording::unit_value, .as_held_value = true}));
  return ServerMessage(std::move(reply));
}

}  // namespace detail
}  // namespace orbrand_ipc
