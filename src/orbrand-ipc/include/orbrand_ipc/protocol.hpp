#pragma once
// The lines between the app, the command line and the daemon: a client writes one request a
// line, the daemon answers each request it could read with one reply and pushes events to
// subscribed clients. One compact JSON object a line, ended by a line feed.
//
// Heavy (the 77 requests, 43 replies and 16 events): included by the daemon, its command line
// and the app only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/request.hpp"
#include "orbrand_ipc/response.hpp"

namespace orbrand_ipc {

// The protocol version spoken by this build, given in `hello`.
inline constexpr std::uint32_t protocol_version = 1;

// {"id":7,"method":"delete_bot","params":{"bot":"b1"}}: the operation's method and params stand
// beside the id in one object.
struct ClientMessage {
  std::uint64_t id = 0;  // chosen by the client; its reply carries the same number
  Request request;

  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// The answer to one request. The daemon sets exactly one of `result` and `error`; a reader
// keeps whatever the line holds.
struct Reply {
  std::uint64_t id = 0;
  std::optional<Response> result;
  std::optional<std::string> error;

  friend bool operator==(const Reply&, const Reply&) = default;
};

using ServerMessageVariant = std::variant<Reply, Event>;

// {"kind":"reply","id":7,"result":{…}} or {"kind":"event","event":"delta",…}.
struct ServerMessage : ServerMessageVariant {
  using ServerMessageVariant::ServerMessageVariant;
  using ServerMessageVariant::operator=;

  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The line of a request, line feed included. Refused with "protocol types serialize" when the
// request holds a number that is not finite (written as null it would read as "none" or
// "clear") or a file path that is not UTF-8 (a repaired path would name another file).
base::Result<std::string> encode(const ClientMessage& message);

// One request line, without its line end. Refusals are worded for the log: every text from the
// line is given by its size only, since a refused line may hold a token.
base::Result<ClientMessage> read_client_message(std::string_view line);

// The line of a reply or event, line feed included. Never fails: a number that is not finite
// is written as null, text that is not UTF-8 gets U+FFFD.
std::string write_server_message(const ServerMessage& message);

// The line of a reply that lists bots, written one bot at a time as they are read: the bytes
// `write_server_message` gives for the same reply, without the whole list held beside its line.
class BotsReplyLine {
 public:
  explicit BotsReplyLine(std::uint64_t id);

  void add(const Bot& bot);
  // Bytes written and not yet taken.
  std::size_t size() const { return line_.size(); }
  // What is written of the line and not yet taken, to be sent ahead of the rest: the parts taken
  // and what finish() gives, joined in their order, are the line. The line goes on in `room`,
  // emptied, or in a buffer of its own where `room` is the smaller.
  std::string take_part(std::string room = {});
  // The line, line feed included, or its rest after the parts taken; the bots added so far, in
  // their order.
  std::string finish() &&;

 private:
  std::string line_;
  bool empty_ = true;
};

// An event's line, written once and shared by every subscribed connection.
std::shared_ptr<const std::string> write_event(const Event& event);

// One reply or event line, without its line end. A refusal's message is the reader's exact
// text (the command line shows it); its to_log_string() gives every text from the line by its
// size only. Errors found while parsing the line and its `kind` end with " at line L column C";
// errors in the members of a reply or event have no position.
base::Result<ServerMessage> read_server_message(std::string_view line);

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Reply> = base::json::record(
    "Reply",
    base::json::field("id", &orbrand_ipc::Reply::id),
    base::json::field("result", &orbrand_ipc::Reply::result, base::json::omit_when_absent),
    base::json::field("error", &orbrand_ipc::Reply::error, base::json::omit_when_absent));
