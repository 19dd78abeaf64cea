#pragma once
// The wire model for the app's tests, in one file so that no test compiles it again: daemon
// lines read into the messages the connection's reader delivers, and a sender that records each
// request as the line the connection would write.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/client.hpp"
#include "orbrand_app/view.hpp"

namespace app_testing {

// The message of one daemon line, as the reader would deliver it. A line the wire model refuses
// fails the test.
orbrand::client::Incoming incoming(std::string_view line);

// Records every request as its encoded line, without the line feed, and answers with ids counted
// from `first_id` (the connection's own hello takes 1).
class RecordingSender : public orbrand::view::Sender {
 public:
  explicit RecordingSender(std::uint64_t first_id = 2) : next_id_(first_id) {}

  std::uint64_t send(orbrand_ipc::Request request) override;

  const std::vector<std::string>& lines() const noexcept { return lines_; }
  // The lines recorded since the last call.
  std::vector<std::string> take_lines();
  // The id the next request gets.
  std::uint64_t next_id() const noexcept { return next_id_; }

 private:
  std::uint64_t next_id_;
  std::vector<std::string> lines_;
};

// Sends the request of a request line (its own id is not used) and returns the id it got.
std::uint64_t send_line(orbrand::view::Sender& sender, std::string_view line);

// The request of a request line (its id is not used).
std::shared_ptr<const orbrand_ipc::Request> request_of(std::string_view line);

}  // namespace app_testing
