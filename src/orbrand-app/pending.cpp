// The waiting set applied from the daemon's messages: the one other file of the app, beside the
// client, that reads the wire model.

#include "orbrand_app/pending.hpp"

#include <type_traits>
#include <variant>

#include "orbrand_ipc/protocol.hpp"

namespace orbrand::pending {

void ask(client::Client& client) {
  client.send(orbrand_ipc::Request::Subscribe{});
  client.send(orbrand_ipc::Request::Actions{std::nullopt, false});
}

Waiting::Seen Waiting::apply(const client::Incoming& item) {
  if (item.is_closed()) return Seen::Closed;
  const orbrand_ipc::ServerMessage& message = *item.message();
  if (const auto* reply = std::get_if<orbrand_ipc::Reply>(&message)) {
    // Any `actions` reply on this connection counts, whatever its id; an error changes nothing.
    if (!reply->result) return Seen::Nothing;
    const auto* listed = std::get_if<orbrand_ipc::Response::Actions>(&*reply->result);
    if (listed == nullptr) return Seen::Nothing;
    ids_.clear();
    for (const auto& action : listed->data)
      if (action.status == orbrand_ipc::ActionStatus::Pending) ids_.insert(action.id);
    return Seen::Count;
  }
  const auto& event = std::get<orbrand_ipc::Event>(message);
  const auto* changed = std::get_if<orbrand_ipc::Event::Action>(&event);
  if (changed == nullptr) return Seen::Nothing;
  if (changed->action.status == orbrand_ipc::ActionStatus::Pending) {
    ids_.insert(changed->action.id);
  } else {
    ids_.erase(changed->action.id);
  }
  return Seen::Count;
}

}  // namespace orbrand::pending
