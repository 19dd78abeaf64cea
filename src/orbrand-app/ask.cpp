/*
 * Puts one request to the daemon over its own connection and blocks until the outcome is known.
 * ask_daemon connects, exchange sends and receives, and settle judges each incoming item. The
 * outcome is the reply's message or a StatsError, whose text() gives the wording.
 */
#include "orbrand_app/ask.hpp"

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::settings_window {

std::string StatsError::text() const {
  switch (kind) {
    case Kind::NoAnswer: return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "app.errors.no_answer");
    case Kind::Unexpected: return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "app.errors.unexpected");
    case Kind::Failed: return failure;
  }
  return failure;
}

std::optional<Answer> settle(client::Incoming& incoming, std::uint64_t id) {
  if (incoming.is_closed()) return StatsError{StatsError::Kind::NoAnswer, {}};
  const auto* reply = std::get_if<orbrand_ipc::Reply>(incoming.message());
  // Other messages and replies to other requests settle nothing, so exchange keeps waiting.
  if (reply == nullptr || reply->id != id) return std::nullopt;
  if (reply->result) return incoming.take_message();
  if (reply->error) return StatsError{StatsError::Kind::Failed, *reply->error};
  return StatsError{StatsError::Kind::Unexpected, {}};
}

Answer exchange(client::Connection connection, const orbrand_ipc::Request& request) {
  const std::uint64_t id = connection.client->send(request);
  // This stands if the receiver runs dry before anything settles the request.
  Answer answer = StatsError{StatsError::Kind::NoAnswer, {}};
  while (auto incoming = connection.receiver.receive()) {
    if (auto settled = settle(*incoming, id)) {
      answer = std::move(*settled);
      break;
    }
  }
  // Closed both ways: nobody receives any more, and the socket is shut so the daemon sees the end.
  { auto receiver = std::move(connection.receiver); }
  connection.client.reset();
  return answer;
}

Answer ask_daemon(const orbrand_ipc::Request& request, const client::ConnectOptions& options) {
  auto connected = client::Client::connect(options);
  // A failed connection carries its own error text, which text() returns untranslated.
  if (!connected.ok()) return StatsError{StatsError::Kind::Failed, connected.error().to_string(), true};
  return exchange(std::move(connected).value(), request);
}

}  // namespace orbrand::settings_window
