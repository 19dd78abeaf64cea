#pragma once
// The request dispatch: where each of the request kinds runs, which engine operation answers it,
// and which reply its result becomes. Heavy (the wire model): the connection and its tests only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrandd {

class EngineOperations;

enum class Place {
  generic,     // `handle` on the blocking pool
  own_task,    // a blocking-pool task of its own: `own_task`
  connection,  // the connection itself: presence, suggest_bot, browser
};

Place place_of(const orbrand_ipc::Request& request);

enum class Effect {
  answers,  // its reply is all it gives, to the client that asked
  changes,  // it changes what the daemon keeps or does (a bot, a memory, a setting, a run, a file)
};

// What a request of this kind does besides its reply: a client that has gone still has the
// requests that change something carried out, and none of those that only answer.
Effect effect_of(const orbrand_ipc::Request& request);

// Serves a generic request: calls its operation (two for the chained kinds) and makes the reply.
// Blocking; runs on the blocking pool. Given a kind that is not generic, it fails with an
// internal error and calls nothing.
base::Result<orbrand_ipc::Response> handle(EngineOperations& engine, orbrand_ipc::Request request);

// Answers a generic request that needs no waiting, when it can: a hello always, a status when
// the engine knows it at once. Nothing for every other request: it is served by `handle`.
std::optional<base::Result<orbrand_ipc::Response>> answer_at_once(EngineOperations& engine,
                                                                  orbrand_ipc::Request& request);

// Serves one of the ten kinds with a blocking task of their own. `runtime` is handed to the one
// operation that starts asynchronous work (shadow_adjust). Given any other kind, it fails with
// an internal error and calls nothing.
base::Result<orbrand_ipc::Response> own_task(EngineOperations& engine, orbrand_ipc::Request request,
                                             const boost::asio::any_io_executor& runtime);

// Serves suggest_bot or browser, whose operations the connection waits for itself, on the
// runtime. Given any other kind, it fails with an internal error and calls nothing.
boost::asio::awaitable<base::Result<orbrand_ipc::Response>> in_connection(std::shared_ptr<EngineOperations> engine,
                                                                          orbrand_ipc::Request request);

// The failure for an operation that threw instead of returning.
base::Error failed_unexpectedly(std::string_view method, std::string_view what);

// The reply line, line feed included: the result, or the failure's full text ("message: cause:
// cause").
std::string reply_line(std::uint64_t id, base::Result<orbrand_ipc::Response> result);

}  // namespace orbrandd
