/*
 * Converts between request lines and request objects with the protocol's own codec, so tests can
 * write and compare requests as text.
 */
#include "support/wire.hpp"

#include <utility>

#include "orbrand_ipc/protocol.hpp"
#include "testing/must.hpp"

namespace app_testing {

orbrand::client::Incoming incoming(std::string_view line) { return MUST(orbrand::client::read_line(line)); }

std::uint64_t RecordingSender::send(orbrand_ipc::Request request) {
  const std::uint64_t id = next_id_++;
  std::string line = MUST(orbrand_ipc::encode(orbrand_ipc::ClientMessage{id, std::move(request)}));
  // The trailing newline goes, so a line can equal its literal in start_up_requests().
  if (!line.empty() && line.back() == '\n') line.pop_back();
  lines_.push_back(std::move(line));
  return id;
}

// Empties the list but leaves the id counter alone, so ids keep rising.
std::vector<std::string> RecordingSender::take_lines() { return std::exchange(lines_, {}); }

std::uint64_t send_line(orbrand::view::Sender& sender, std::string_view line) {
  auto message = MUST(orbrand_ipc::read_client_message(line));
  // The id in the line is dropped; the sender gives its own.
  return sender.send(std::move(message.request));
}

std::shared_ptr<const orbrand_ipc::Request> request_of(std::string_view line) {
  auto message = MUST(orbrand_ipc::read_client_message(line));
  return std::make_shared<const orbrand_ipc::Request>(std::move(message.request));
}

}  // namespace app_testing
