#include "orbrandd/handover.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <spdlog/spdlog.h>
#include <string>
#include <variant>
#include <vector>

#include "base/spawn.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/folders.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/unix_socket.hpp"

extern char** environ;

namespace orbrandd {
namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Socket = boost::asio::local::stream_protocol::socket;

// A reply line longer than this is not a version.
constexpr std::size_t line_limit = 1 << 20;

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

boost::asio::awaitable<std::optional<Socket>> connect(const std::filesystem::path& path) {
  auto endpoint = socket_endpoint(path);
  if (!endpoint) co_return std::nullopt;
  Socket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code opened;
  socket.open(boost::asio::local::stream_protocol(), opened);
  if (opened) co_return std::nullopt;
  close_on_exec(socket.native_handle());
  auto [error] = co_await socket.async_connect(*endpoint, as_tuple(use_awaitable));
  if (error) co_return std::nullopt;
  co_return std::move(socket);
}

void close(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

// The version of the first `hello` reply among the lines; nothing at the end of the stream.
boost::asio::awaitable<std::optional<std::string>> read_hello(Socket& socket) {
  std::string buffer;
  for (;;) {
    auto [error, length] = co_await boost::asio::async_read_until(
        socket, boost::asio::dynamic_buffer(buffer, line_limit), '\n', as_tuple(use_awaitable));
    if (error) co_return std::nullopt;
    std::string_view line(buffer.data(), length - 1);
    if (auto message = orbrand_ipc::read_server_message(line)) {
      if (const auto* reply = std::get_if<orbrand_ipc::Reply>(&*message); reply && reply->result)
        if (const auto* hello = std::get_if<orbrand_ipc::response::Hello>(&*reply->result))
          co_return hello->daemon_version;
    }
    buffer.erase(0, length);
  }
}

// Runs /bin/kill with the arguments and waits for it: its exit status, or -1 when it could not
// be started. A blocking job.
int run_kill(const std::string& signal, pid_t pid, bool quiet) {
  base::Spawn start;
  start.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (quiet) start.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  // Nothing else of this process's goes with it, whatever flags a library opened it with.
  start.close_from(STDERR_FILENO + 1);
  std::string program = "/bin/kill", flag = signal, target = std::to_string(pid);
  char* argv[] = {program.data(), flag.data(), target.data(), nullptr};
  pid_t child = -1;
  const int spawned = start.start(&child, program.c_str(), argv, environ);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hello's reply, or nothing once the timer ends first. The one that ends cancels the other
// from its own thread, and Asio's cancellation must not run beside the operation it cancels: the
// caller runs this on a strand, where both take turns.
boost::asio::awaitable<std::variant<std::optional<std::string>, std::monostate>> hello_before(
    Socket& socket, boost::asio::steady_timer& timer) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (read_hello(socket) || timer.async_wait(use_awaitable));
}

boost::asio::awaitable<void> send_signal(const char* signal, pid_t pid) {
  auto send = [signal, pid] { return run_kill(signal, pid, false); };
  co_await blocking(send);
}

boost::asio::awaitable<bool> alive(pid_t pid) {
  auto ask = [pid] { return run_kill("-0", pid, true); };
  co_return co_await blocking(ask) == 0;
}

}  // namespace

boost::asio::awaitable<bool> wait_for_socket(std::filesystem::path socket, int attempts,
                                             std::chrono::milliseconds spacing) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) co_await sleep_for(spacing);
    if (auto connected = co_await connect(socket)) {
      close(*connected);
      co_return true;
    }
  }
  co_return false;
}

boost::asio::awaitable<std::optional<RunningDaemon>> running(std::filesystem::path path,
                                                              std::chrono::milliseconds limit) {
  auto connected = co_await connect(path);
  if (!connected) co_return std::nullopt;
  Socket& socket = *connected;
  const auto peer = peer_credentials(socket.native_handle());
  // Only a process of this user is taken for a daemon to stop: anyone could listen on a path
  // given in ORBRAND_SOCKET.
  if (!peer || peer->pid <= 0 || peer->uid != ::getuid()) {
    close(socket);
    co_return std::nullopt;
  }
  auto greeting = orbrand_ipc::encode(
      orbrand_ipc::ClientMessage{1, orbrand_ipc::Request{orbrand_ipc::request::Hello{orbrand_ipc::protocol_version}}});
  auto [write_error, written] =
      co_await boost::asio::async_write(socket, boost::asio::buffer(greeting.value()), as_tuple(use_awaitable));
  if (write_error) {
    close(socket);
    co_return std::nullopt;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto reading = hello_before(socket, timer);
  auto answer = co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(reading), use_awaitable);
  close(socket);
  if (answer.index() != 0 || !std::get<0>(answer)) co_return std::nullopt;
  co_return RunningDaemon{peer->pid, std::move(*std::get<0>(answer))};
}

boost::asio::awaitable<void> stop(pid_t pid, std::filesystem::path socket, HandOverWaits waits) {
  co_await send_signal("-TERM", pid);
  for (int check = 0; check < waits.term_checks; ++check) {
    if (!co_await alive(pid)) co_return;
    co_await sleep_for(waits.check_spacing);
  }
  log()->warn("orbrandd (pid {}) did not stop when asked; stopping it", pid);
  co_await send_signal("-KILL", pid);
  for (int check = 0; check < waits.kill_checks; ++check) {
    if (!co_await alive(pid)) break;
    co_await sleep_for(waits.check_spacing);
  }
  remove_socket_file(socket);
}

}  // namespace orbrandd
