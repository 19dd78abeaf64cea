// The connection to the daemon: connecting (or starting the daemon), writing request lines, and
// the reader thread that turns the daemon's lines into Incoming items.

#include "orbrand_app/client.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "channel.hpp"
#include "daemon_start.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/login_item.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand::client {

void MessageDeleter::operator()(orbrand_ipc::ServerMessage* message) const noexcept { delete message; }

base::Result<Incoming> read_line(std::string_view line) {
  auto message = TRY(orbrand_ipc::read_server_message(line));
  return Incoming::message(MessagePtr(new orbrand_ipc::ServerMessage(std::move(message))));
}

struct Client::State {
  Fd socket;  // the connected descriptor: requests go out here, one line at a time
  std::mutex writing;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> closing{false};  // set before the client shuts the socket down
  std::thread reader;
};

namespace {

constexpr std::size_t read_size = 65536;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Looked up at each use, so a capture registered later by a test still sees the lines.
std::shared_ptr<spdlog::logger> client_log() { return log::target("orbrand::client"); }

enum class Outcome { Next, ReceiverGone, NotUtf8 };

Outcome handle_line(std::string_view line, detail::Channel& channel) {
  auto parsed = read_line(line);
  if (!parsed.ok()) {
    // The reader refuses text that is not UTF-8, so only a refused line needs the check.
    if (!base::utf8::is_valid(line)) return Outcome::NotUtf8;
    // The rendering for logs gives texts from the line by their size only: a line may hold a token.
    client_log()->warn("unreadable message from orbrandd: {}", parsed.error().to_log_string());
    return Outcome::Next;
  }
  return channel.push(std::move(parsed).value()) ? Outcome::Next : Outcome::ReceiverGone;
}

// Reads lines until the stream ends, a read fails or a line is not UTF-8, then delivers Closed.
// Returns early, without Closed, when nobody receives any more.
void read_lines(Fd fd, detail::Channel& channel, const std::atomic<bool>& closing) {
  std::string buffer;
  std::size_t line_start = 0;
  std::size_t scanned = 0;
  while (true) {
    while (const void* found = std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      std::string_view line(buffer.data() + line_start, end - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      switch (handle_line(line, channel)) {
        case Outcome::Next: break;
        case Outcome::ReceiverGone: return;
        case Outcome::NotUtf8: channel.close(); return;
      }
      line_start = scanned = end + 1;
    }
    if (line_start > 0) {
      buffer.erase(0, line_start);
      line_start = 0;
    }
    scanned = buffer.size();
    buffer.resize(scanned + read_size);
    ssize_t got;
    do {
      got = ::read(fd.get(), buffer.data() + scanned, read_size);
    } while (got < 0 && errno == EINTR);
    buffer.resize(scanned + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got > 0) continue;
    if (got < 0 && !closing.load()) client_log()->debug("reading from orbrandd: {}", system_error_text(errno));
    // A last line without a line feed is still a line, unless the client cut the connection.
    if (got == 0 && !buffer.empty() && !closing.load()) {
      if (handle_line(buffer, channel) == Outcome::ReceiverGone) return;
    }
    channel.close();
    return;
  }
}

void reader_body(Fd fd, std::shared_ptr<detail::Channel> channel, const std::atomic<bool>& closing) {
  ::pthread_setname_np(::pthread_self(), "orbrandd-reader");
  try {
    read_lines(std::move(fd), *channel, closing);
  } catch (const std::exception& error) {
    // Only running out of memory can land here; the connection ends rather than the app.
    client_log()->error("reading from orbrandd: {}", error.what());
    channel->close();
  }
}

}  // namespace

Client::Client(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

Client::~Client() {
  if (!state_) return;
  // Both ways: the daemon sees the end, and the blocked reader wakes and ends.
  state_->closing.store(true);
  ::shutdown(state_->socket.get(), SHUT_RDWR);
  if (state_->reader.joinable()) state_->reader.join();
}

base::Result<Connection> Client::connect(const ConnectOptions& options) {
  const auto socket = orbrand_ipc::socket_path();
  auto stream = connect_socket(socket);
  if (!stream.ok()) {
    const bool managed = options.managed.value_or(login_item::MANAGED.load(std::memory_order_acquire));
    if (managed) {
      stream = wait_for(socket, options.managed_wait, options.pause);
      if (!stream.ok()) {
        if (options.kickstart) {
          options.kickstart();
        } else {
          login_item::kickstart(false);
        }
        stream = wait_for(socket, options.kicked_wait, options.pause);
      }
    } else {
      const auto folder = options.app_dir.empty() ? own_folder() : std::optional(options.app_dir);
      StartedDaemon started(socket);
      TRY(started.start(folder.value_or(std::filesystem::path()), orbrand_ipc::home()));
      if (options.starting) options.starting();
      stream = started.wait(socket, options.started_wait, options.pause);
    }
  }
  Fd connected = TRY(std::move(stream));

  Fd duplicate(::fcntl(connected.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return base::fail(system_error_text(errno));
  auto channel = std::make_shared<detail::Channel>();
  auto state = std::make_unique<State>();
  state->socket = std::move(connected);
  try {
    state->reader = std::thread(reader_body, std::move(duplicate), channel, std::cref(state->closing));
  } catch (const std::system_error& error) {
    return base::fail(error.code().message());
  }
  std::unique_ptr<Client> client(new Client(std::move(state)));
  // The reply comes on the channel like any other; the caller's first request gets id 2.
  client->send(orbrand_ipc::Request::Hello{orbrand_ipc::protocol_version});
  return Connection{std::move(client), Receiver(std::move(channel))};
}

std::uint64_t Client::send(orbrand_ipc::Request request) {
  const std::uint64_t id = state_->counter.fetch_add(1) + 1;
  const auto line = orbrand_ipc::encode(orbrand_ipc::ClientMessage{id, std::move(request)});
  if (!line.ok()) {
    client_log()->warn("writing to orbrandd: {}", line.error().to_log_string());
    return id;
  }
  std::lock_guard lock(state_->writing);
  std::size_t written = 0;
  while (written < line->size()) {
    // No SIGPIPE when the daemon has gone: the failure is logged like any other.
    const ssize_t sent = ::send(state_->socket.get(), line->data() + written, line->size() - written, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      client_log()->warn("writing to orbrandd: {}",
                         sent == 0 ? std::string("failed to write whole buffer") : system_error_text(errno));
      break;
    }
    written += static_cast<std::size_t>(sent);
  }
  return id;
}

}  // namespace orbrand::client
