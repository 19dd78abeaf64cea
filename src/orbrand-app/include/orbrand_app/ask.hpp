#pragma once
// One-request daemon calls, as the Settings window makes them: a fresh connection for each
// request, the one request sent (id 2, after hello), messages read until the reply with its id
// (events and other replies dropped), and the connection closed both ways whatever the outcome.
// No time limit and no retry: the exchange ends with the reply, the end of the stream or a failed
// connect.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "orbrand_app/client.hpp"

namespace orbrand::settings_window {

// Why an exchange gave no usable answer.
struct StatsError {
  enum class Kind { NoAnswer, Unexpected, Failed };
  Kind kind = Kind::NoAnswer;
  std::string failure;  // Failed: the connection error with its causes, or the daemon's text
  bool unreached = false;  // Failed because no connection could be made (the daemon never saw it)

  // The text shown: looked up in the current language, or the failure as it came.
  std::string text() const;
  friend bool operator==(const StatsError&, const StatsError&) = default;
};

// The reply that carries a result (a server message holding a reply), or why there is none.
using Answer = std::variant<client::MessagePtr, StatsError>;

// What one item read from the connection means for the request sent under `id`: its answer, or
// nothing yet (an event, another reply). The end of reading is NoAnswer.
std::optional<Answer> settle(client::Incoming& incoming, std::uint64_t id);

// Sends the request on the connection and reads its reply; closes the connection at the end.
Answer exchange(client::Connection connection, const orbrand_ipc::Request& request);

// Connects (starting the daemon as connecting does) and runs the exchange. Blocks: never on the
// UI thread.
Answer ask_daemon(const orbrand_ipc::Request& request, const client::ConnectOptions& options = {});

}  // namespace orbrand::settings_window
