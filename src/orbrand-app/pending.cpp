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

void Unlisted::start(std::optional<std::uint64_t> pending, std::size_t listed) {
  count_ = pending && *pending > listed ? static_cast<std::size_t>(*pending - listed) : 0;
  replied_ = base::Instant::now();
  oldest_ = replied_;
}

bool Unlisted::take(const orbrand_ipc::Action& action) {
  if (count_ == 0 || action.created_at > oldest_) return false;
  if (action.status != orbrand_ipc::ActionStatus::Pending && !(action.decided_at && *action.decided_at >= replied_)) {
    return false;
  }
  --count_;
  return true;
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
    named_.clear();
    for (const auto& action : listed->data)
      if (action.status == orbrand_ipc::ActionStatus::Pending) ids_.insert(action.id);
    unlisted_.reset(listed->pending, ids_.size(), listed->data);
    if (unlisted_.count() > 0)
      for (const auto& action : listed->data) named_.insert(action.id);
    return Seen::Count;
  }
  const auto& event = std::get<orbrand_ipc::Event>(message);
  const auto* changed = std::get_if<orbrand_ipc::Event::Action>(&event);
  if (changed == nullptr) return Seen::Nothing;
  const orbrand_ipc::Action& action = changed->action;
  // Only the first word of a proposal can be about one of those left out; one that now waits
  // among the ids is counted there instead.
  if (unlisted_.count() > 0 && named_.insert(action.id).second) unlisted_.take(action);
  if (action.status == orbrand_ipc::ActionStatus::Pending) {
    ids_.insert(action.id);
  } else {
    ids_.erase(action.id);
  }
  return Seen::Count;
}

}  // namespace orbrand::pending
