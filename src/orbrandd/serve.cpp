#include "orbrandd/serve.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/oom_score.hpp"
#include "orbrand_ipc/pack_version.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/connection.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/folders.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/sizes.hpp"
#include "orbrandd/unix_socket.hpp"
#include "orbrandd/version.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Acceptor = asio::local::stream_protocol::acceptor;
using boost::system::error_code;

struct Places {
  std::filesystem::path home;
  std::filesystem::path socket;
  std::filesystem::path run_folder;
};

// The run folder and the home folder made and closed to others, the socket's folder made.
base::Result<void> prepare_folders(const Places& places) {
  TRY(make_folders(places.run_folder));
  TRY(restrict(places.home));
  TRY(restrict(places.run_folder));
  if (places.socket.has_parent_path()) TRY(make_folders(places.socket.parent_path()));
  return {};
}

// Bound, closed to other users and listening. The mode is set before listening, so no client
// can connect while the socket file still has the mode the file-creation mask gave it.
base::Result<Acceptor> listen_at(const asio::any_io_executor& executor, const std::filesystem::path& socket) {
  const std::string context = "binding " + socket.string();
  auto endpoint = TRY_CONTEXT(context, socket_endpoint(socket));
  Acceptor acceptor(executor);
  error_code error;
  acceptor.open(asio::local::stream_protocol(), error);
  if (!error) {
    close_on_exec(acceptor.native_handle());
    acceptor.bind(endpoint, error);
  }
  if (error) return base::fail(error.message()).context(context);
  if (::chmod(socket.c_str(), 0600) != 0) return base::fail(std::strerror(errno));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail(error.message()).context(context);
  return acceptor;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Accepts clients of this user until accepting fails for good; gives that failure.
asio::awaitable<error_code> accept_loop(Acceptor& acceptor, std::shared_ptr<EngineOperations> engine,
                                        std::chrono::milliseconds pause, ConnectionLimits limits) {
  const uid_t own_user = ::getuid();
  bool warned = false;
  for (;;) {
    auto [error, peer] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted || !accept_failure_passes(error)) co_return error;
      // One warning for a burst of failures; it passes when descriptors or memory are free again.
      if (!warned) log()->warn("accepting a connection: {}; trying again", error.message());
      warned = true;
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(as_tuple(use_awaitable));
      const bool stopping = co_await cancelled();
      if (stopping) co_return asio::error::operation_aborted;
      continue;
    }
    warned = false;
    close_on_exec(peer.native_handle());
    const auto credentials = peer_credentials(peer.native_handle());
    if (!credentials) continue;  // closed without a word
    if (credentials->uid != own_user) {
      log()->warn("refused a connection from another user");
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), connection(std::move(peer), engine, limits), asio::detached);
  }
}

// The signal's number; 0 when the signals cannot be watched, which counts as a signal.
asio::awaitable<int> signalled(asio::signal_set& signals, bool watching) {
  if (!watching) co_return 0;
  auto [error, number] = co_await signals.async_wait(as_tuple(use_awaitable));
  co_return error ? 0 : number;
}

// Accepts until accepting fails for good or a signal comes. The one that ends first cancels the
// other from its own thread, and Asio's cancellation must not run beside the operation it
// cancels: the caller runs this on a strand, where both take turns.
asio::awaitable<std::variant<error_code, int>> accept_until_signalled(Acceptor& acceptor, asio::signal_set& signals,
                                                                      bool watching,
                                                                      std::shared_ptr<EngineOperations> engine,
                                                                      const ServeOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (accept_loop(acceptor, std::move(engine), options.accept_pause, options.limits) ||
                      signalled(signals, watching));
}

// What the daemon asks of the OOM killer: to be taken last, but not never (a daemon that itself
// took all memory must still end). The agents' sandboxes are its first choice (orbrand-confine).
constexpr int daemon_oom_score = -900;

// Lowers the daemon's OOM score as far as the kernel lets it: root all the way; an ordinary user
// only down to the least score a privileged process gave the session (mostly none at all). Its
// children start with the score it had before.
void last_for_the_oom_killer() {
  const auto score = base::oom_score::lower_own(daemon_oom_score);
  if (!score) {
    log()->warn("the OOM killer's order: {}", score.error().to_string());
  } else if (*score > daemon_oom_score) {
    log()->info("the daemon's OOM score stays at {}: only a privileged process may lower it further; the agents' "
                "sandboxes are still taken first",
                *score);
  } else {
    log()->info("the daemon's OOM score is {}: the OOM killer takes it last", *score);
  }
}

// Holds the single-instance lock past serve's return, until the runtime serve ran on is gone.
// Its end comes after every task, every connection among them, and every blocking job has let go
// of the engine, and so after the store is closed: a daemon that takes the lock the moment it is
// free never opens the database while this one still closes it.
class LockHeldToTheEnd : public asio::execution_context::service {
 public:
  using key_type = LockHeldToTheEnd;
  static asio::execution_context::id id;

  explicit LockHeldToTheEnd(asio::execution_context& context) : service(context) {}
  void keep(LockFile lock) { locks_.push_back(std::move(lock)); }

 private:
  void shutdown() override {}
  std::vector<LockFile> locks_;
};

asio::execution_context::id LockHeldToTheEnd::id;

void hold_to_the_end(const asio::any_io_executor& executor, LockFile lock) {
  auto& context = asio::query(executor, asio::execution::context);
  asio::use_service<LockHeldToTheEnd>(context).keep(std::move(lock));
}

// From the lock to the end: the store, the engine, the socket, serving, the orderly stop. The
// lock goes last, with the runtime, on every path from here.
asio::awaitable<base::Result<void>> serve_locked(LockFile lock, const Places& places, const ServeOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  hold_to_the_end(executor, std::move(lock));
  last_for_the_oom_killer();
  remove_socket_file(places.socket);

  auto open_store = [path = orbrand_ipc::database_path()] { return orbrand_store::Store::open(path); };
  auto store = co_await blocking(open_store);
  if (!store) co_return std::move(store).error();
  auto started = co_await Engine::start(places.home, std::move(store).value(), options.start);
  if (!started) co_return std::move(started).error();
  std::shared_ptr<Engine> engine = std::move(started).value();
  // The heartbeat: due routines, waiting proposals and delegated tasks, from now on.
  Engine::schedule(engine);

  auto listening = listen_at(executor, places.socket);
  if (!listening) co_return std::move(listening).error();
  Acceptor acceptor = std::move(listening).value();

  // Watched from here on; until now either signal ended the process at once.
  asio::signal_set signals(executor);
  error_code interrupt_error, terminate_error;
  signals.add(SIGINT, interrupt_error);
  signals.add(SIGTERM, terminate_error);
  const bool watching = !interrupt_error && !terminate_error;

  std::shared_ptr<EngineOperations> operations =
      options.operations ? options.operations(engine) : engine_operations(engine);
  log()->info("orbrandd {} listening on {}", VERSION, places.socket.string());
  auto serving = accept_until_signalled(acceptor, signals, watching, operations, options);
  auto outcome = co_await asio::co_spawn(asio::make_strand(executor), std::move(serving), use_awaitable);
  operations.reset();

  error_code ignored;
  acceptor.close(ignored);
  log()->info("stopping");
  engine->shutdown();
  remove_socket_file(places.socket);
  engine.reset();
  if (outcome.index() == 0) co_return base::fail(std::get<0>(outcome).message());
  co_return base::Result<void>{};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds spacing) {
  asio::steady_timer timer(co_await asio::this_coro::executor, spacing);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

// Serves if the lock is free now, and gives what serving came to; nothing while another holds it.
asio::awaitable<std::optional<base::Result<void>>> serve_if_free(LockFile& lock, const Places& places,
                                                                 const ServeOptions& options) {
  auto free_now = lock.try_lock(options.lock);
  if (!free_now) co_return base::Result<void>(std::move(free_now).error());
  if (!*free_now) co_return std::nullopt;
  co_return co_await serve_locked(std::move(lock), places, options);
}

}  // namespace

bool accept_failure_passes(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

asio::awaitable<base::Result<void>> serve(ServeOptions options) {
  // Blocks of a mebibyte or more come from the system and go back to it when freed. Left to
  // itself glibc raises that bound after the first large free, and then a long request line or a
  // large MCP body leaves tens of MiB at the top of a thread's arena, which nothing gives back.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MiB));
  // Fixing that bound also fixes what a free leaves at the top of an arena to 128 KiB: a request
  // that reads a few MiB would then fault its pages in anew every time. Each arena keeps this much
  // at its top instead, and gives back what is beyond it.
  ::mallopt(M_TOP_PAD, static_cast<int>(8 * MiB));
  Places places;
  places.home = orbrand_ipc::home();
  places.socket = orbrand_ipc::socket_path();
  places.run_folder = places.home / "run";

  if (auto prepared = prepare_folders(places); !prepared) co_return std::move(prepared).error();
  auto opened = LockFile::open(places.run_folder / "orbrandd.lock");
  if (!opened) co_return std::move(opened).error();
  LockFile lock = std::move(opened).value();

  if (auto served = co_await serve_if_free(lock, places, options)) co_return std::move(*served);

  // Another daemon holds the lock: ask it, once its socket answers, and take over from an older
  // one. One that is stopping has closed its socket already and lets go of the lock last, so the
  // lock is tried again before each attempt and before leaving: this daemon serves once it is free.
  const HandOverWaits& waits = options.waits;
  for (int attempt = 0; attempt < waits.socket_attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(waits.socket_spacing);
    if (auto served = co_await serve_if_free(lock, places, options)) co_return std::move(*served);
    if (co_await wait_for_socket(places.socket, 1, waits.socket_spacing)) break;
  }
  const auto other = co_await running(places.socket, waits.hello_limit);
  if (!other || !orbrand_ipc::pack::newer(VERSION, other->version)) {
    if (auto served = co_await serve_if_free(lock, places, options)) co_return std::move(*served);
    log()->info("orbrandd is already running ({}); leaving it be", places.socket.string());
    co_return base::Result<void>{};
  }
  log()->info("orbrandd {} (pid {}) is running; this is {}, taking over", other->version, other->pid, VERSION);
  co_await stop(other->pid, places.socket, waits);
  for (int attempt = 0; attempt < waits.lock_attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(waits.lock_spacing);
    if (auto served = co_await serve_if_free(lock, places, options)) co_return std::move(*served);
  }
  log()->info("another orbrandd holds {}; leaving it be", lock.path().string());
  co_return base::Result<void>{};
}

}  // namespace orbrandd
