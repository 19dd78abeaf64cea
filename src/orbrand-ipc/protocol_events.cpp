// The events' half of the wire model: every event kind is read and written here, and only here.

#include <memory>
#include <utility>

#include "protocol_parts.hpp"

namespace orbrand_ipc {

Event::Event() = default;
Event::Event(const Event&) = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(const Event&) = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

std::string_view Event::name() const noexcept { return base::json::describe<Event>.tag_of(*this); }

std::shared_ptr<const std::string> write_event(const Event& event) {
  return std::make_shared<const std::string>(write_server_message(ServerMessage(event)));
}

namespace detail {

void write_event_members(std::string& out, const Event& event) {
  base::json::describe<Event>.write_members(out, event, false);
}

base::Result<ServerMessage> read_event(const base::json::Held& held) {
  // Events name null "null", as their readers always have.
  auto event = TRY(held.read<Event>(base::json::Held::root,
                                    {.null_wording = base::json::NullWording::null, .as_held_value = true}));
  return ServerMessage(std::move(event));
}

}  // namespace detail
}  // namespace orbrand_ipc
