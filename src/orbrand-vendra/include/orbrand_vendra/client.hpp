#pragma once
// The daemon's HTTPS client of Vendra's daemon API: one blocking JSON POST per operation, no state
// between calls, no retries and no log lines. Errors are returned; a refusal keeps its status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_vendra/records.hpp"

namespace orbrand_vendra {

// The build's version text, which the daemon passes as the client's version.
std::string_view daemon_version() noexcept;

// An answer whose status lies outside 200 to 299.
struct Refused {
  std::uint16_t status = 0;
  std::string message;

  // "Vendra answered 404: gone"
  std::string text() const;
  // "Refused { status: 404, message: \"gone\" }"
  std::string debug() const;
  friend bool operator==(const Refused&, const Refused&) = default;
};

// The error of a link operation: a refusal, which a caller can tell apart, or any other failure
// (with its causes).
class Failure {
 public:
  Failure(base::Error error) : value_(std::move(error)) {}
  Failure(Refused refused) : value_(std::move(refused)) {}

  const Refused* refused() const noexcept { return std::get_if<Refused>(&value_); }
  // The failure as an error: a refusal gives its text.
  base::Error error() const;
  // Its own message, without causes.
  std::string message() const { return error().message(); }
  std::string to_string() const { return error().to_string(); }

 private:
  std::variant<base::Error, Refused> value_;
};

// A value or a Failure.
template <class T>
class Reply {
 public:
  Reply(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Reply(Failure failure) : data_(std::in_place_index<1>, std::move(failure)) {}
  Reply(base::Error error) : data_(std::in_place_index<1>, Failure(std::move(error))) {}
  Reply(Refused refused) : data_(std::in_place_index<1>, Failure(std::move(refused))) {}

  bool ok() const noexcept { return data_.index() == 0; }
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  const Failure& failure() const& { return std::get<1>(data_); }

 private:
  std::variant<T, Failure> data_;
};

struct Done {};

// A prepared POST: the address, the header lines, and the reason it cannot be sent, if any.
struct Request {
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> unsendable;
};

class Client {
 public:
  static constexpr std::chrono::milliseconds default_limit{30'000};

  // Refuses a server that is neither https nor http on this machine, naming the trimmed text in
  // the current language. `limit` bounds every request.
  static base::Result<Client> create(std::string_view server, std::string_view token, std::string_view version,
                                     std::chrono::milliseconds limit = default_limit);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& base() const noexcept { return base_; }
  const std::string& version() const noexcept { return version_; }
  // The fields by name with the token hidden.
  std::string debug() const;

  // Building blocks.
  Request post(std::string_view path, const std::optional<std::string>& lease) const;
  // No value for a 204 answer.
  Reply<std::optional<base::json::Value>> send(const Request& request, std::string_view body) const;
  Reply<bool> ack(std::string_view path, const std::optional<std::string>& lease, std::string_view body) const;

  Reply<Registered> register_agents(std::string_view daemon_id, std::string_view name,
                                    const std::vector<Actor>& actors) const;
  Reply<Beat> heartbeat(std::string_view daemon_id) const;
  Reply<std::optional<Task>> claim(std::string_view daemon_id) const;
  Reply<bool> start(std::string_view task, const std::optional<std::string>& lease) const;
  Reply<bool> messages(std::string_view task, const std::optional<std::string>& lease,
                       const std::vector<Message>& messages) const;
  Reply<Done> await_person(std::string_view task, const std::optional<std::string>& lease,
                           const Waiting& waiting) const;
  Reply<Resumed> resume(std::string_view task, std::string_view daemon_id, bool in_runtime) const;
  Reply<Done> complete(std::string_view task, const std::optional<std::string>& lease, std::string_view summary,
                       std::optional<double> cost) const;
  Reply<Done> fail(std::string_view task, const std::optional<std::string>& lease, std::string_view error,
                   bool retryable) const;
  Reply<Done> cancel_ack(std::string_view task, const std::optional<std::string>& lease) const;

 private:
  struct Transport;
  Client(std::string base, std::string token, std::string version, std::unique_ptr<Transport> transport);
  std::string task_path(std::string_view task, std::string_view action) const;

  std::string base_;
  std::string token_;
  std::string version_;
  std::unique_ptr<Transport> transport_;
};

// Whether a server text passes: "https://", or http on 127.0.0.1 or localhost followed by the end,
// a port or a path (never another host that merely begins the same way).
bool server_allowed(std::string_view trimmed) noexcept;

// A task id as one path segment: every byte but letters, digits, "-", "_" and "~" percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace orbrand_vendra
