// The local webhook server, written directly on TCP: its answers are fixed to the byte, it reads
// one request per connection and it must not let a client hold a connection or memory without
// bound.

#include "orbrand_engine/webhook.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "orbrand_browser/lib.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/routine.hpp"

namespace orbrand_engine::webhook {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// 0 while no server is bound.
std::atomic<std::uint32_t> bound{0};

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("orbrand_engine::webhook")) return named;
  if (auto engine = spdlog::get("orbrand_engine")) return engine;
  return spdlog::default_logger();
}

// Asio opens and accepts without close-on-exec; the agents and browsers the daemon starts must
// not inherit the server's sockets.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A decimal number with an optional leading "+", nothing else.
template <class N>
std::optional<N> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  N value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A Content-Length value: decimal digits only (leading zeros are digits too) that fit in 64 bits.
// A sign, a blank inside, an empty value or a larger number is no length at all.
std::optional<std::uint64_t> read_length(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool blank(std::string_view line) { return base::utf8::trim_white_space(line).empty(); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The words of a line split on white space; missing ones empty.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  auto next = [&line]() -> std::string_view {
    const auto start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) {
      line = {};
      return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(" \t\r\n\v\f"), line.size());
    const auto word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  const auto method = next();
  const auto path = next();
  return {method, path};
}

struct Answer {
  std::string_view status;
  std::string_view body;
};
constexpr Answer usage{"404 Not Found", "POST /hooks/<token>\n"};
constexpr Answer bad_length{"400 Bad Request", "Bad Content-Length\n"};
constexpr Answer bad_coding{"400 Bad Request", "Bad Transfer-Encoding\n"};
constexpr Answer unread_coding{"501 Not Implemented", "Transfer-Encoding not supported\n"};
constexpr Answer too_large{"413 Payload Too Large", "Too large\n"};
constexpr Answer no_routine{"404 Not Found", "No routine has this webhook\n"};
constexpr Answer received{"202 Accepted", "Received\n"};
constexpr Answer failed{"500 Internal Server Error", "Error\n"};

std::string answer_text(const Answer& answer) {
  return "HTTP/1.1 " + std::string(answer.status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(answer.body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(answer.body);
}

// Why a connection ended without an answer; logged at debug level.
struct Dropped {
  std::string reason;
};

// One client's connection with its 8192-byte read buffer.
class Connection {
 public:
  Connection(tcp::socket& socket, const Limits& limits) : socket_(socket), limits_(limits) {}

  // One line up to and including its line feed, or what is left at the end of the stream.
  asio::awaitable<std::variant<std::string, Dropped>> line() {
    for (;;) {
      const auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed + 1);
        buffer_.erase(0, feed + 1);
        co_return checked(std::move(line));
      }
      if (buffer_.size() >= limits_.line)
        co_return Dropped{"a line longer than " + std::to_string(limits_.line) + " bytes"};
      if (ended_) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        co_return checked(std::move(line));
      }
      if (auto read = co_await fill(); read) co_return *read;
    }
  }

  // Exactly `length` bytes: what the buffer holds first, then the stream.
  asio::awaitable<std::variant<std::string, Dropped>> body(std::size_t length) {
    std::string body;
    body.reserve(length);
    while (body.size() < length) {
      if (buffer_.empty()) {
        if (ended_)
          co_return Dropped{"the body ended after " + std::to_string(body.size()) + " of " + std::to_string(length) +
                            " bytes"};
        if (auto read = co_await fill(); read) co_return *read;
        continue;
      }
      const auto take = std::min(length - body.size(), buffer_.size());
      body.append(buffer_, 0, take);
      buffer_.erase(0, take);
    }
    co_return body;
  }

 private:
  static std::variant<std::string, Dropped> checked(std::string line) {
    if (!base::utf8::is_valid(line)) return Dropped{"a line that is not UTF-8"};
    return line;
  }

  // Reads more into the buffer; a read error is why the connection ends.
  asio::awaitable<std::optional<Dropped>> fill() {
    std::array<char, 8192> chunk;
    const auto room = std::min(chunk.size(), chunk.size() - std::min(chunk.size(), buffer_.size()));
    const auto into = asio::buffer(chunk.data(), std::max<std::size_t>(room, 1));
    auto [error, n] = co_await socket_.async_read_some(into, tuple);
    if (error == asio::error::eof) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (error) co_return Dropped{error.message()};
    buffer_.append(chunk.data(), n);
    co_return std::nullopt;
  }

  tcp::socket& socket_;
  const Limits& limits_;
  std::string buffer_;
  bool ended_ = false;
};

struct Request {
  std::string method;
  std::string path;
  std::optional<std::uint64_t> length;
  bool length_unreadable = false;  // some Content-Length line was not a length, or two differ
  // The last coding the Transfer-Encoding lines name ("" when they name none); none without them.
  std::optional<std::string> transfer_coding;
};

// The last element of a comma-separated header value, trimmed; empty when it names none.
std::string_view last_element(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.rfind(',');
    const auto element = base::utf8::trim_white_space(value.substr(comma == std::string_view::npos ? 0 : comma + 1));
    if (!element.empty()) return element;
    value = value.substr(0, comma == std::string_view::npos ? 0 : comma);
  }
  return {};
}

asio::awaitable<std::variant<Request, Dropped>> read_head(Connection& connection, const Limits& limits) {
  Request request;
  auto first = co_await connection.line();
  if (auto* dropped = std::get_if<Dropped>(&first)) co_return std::move(*dropped);
  const auto [method, path] = first_two_words(std::get<std::string>(first));
  request.method = method;
  request.path = path;
  for (std::size_t lines = 0;;) {
    auto read = co_await connection.line();
    if (auto* dropped = std::get_if<Dropped>(&read)) co_return std::move(*dropped);
    const std::string_view line = std::get<std::string>(read);
    if (blank(line)) break;  // the empty line, or the end of the stream
    if (++lines > limits.header_lines)
      co_return Dropped{"more than " + std::to_string(limits.header_lines) + " header lines"};
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = base::utf8::trim_white_space(line.substr(0, colon));
    const auto value = base::utf8::trim_white_space(line.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "content-length")) {
      // The same length given twice frames the body one way; two different ones do not.
      const auto length = read_length(value);
      if (!length || (request.length && *request.length != *length)) request.length_unreadable = true;
      request.length = length;
    } else if (equals_ignoring_ascii_case(name, "transfer-encoding")) {
      const auto last = last_element(value);
      if (!last.empty() || !request.transfer_coding) request.transfer_coding = std::string(last);
    }
  }
  co_return request;
}

// What the request asks, carried out; none when the connection is to close unanswered.
asio::awaitable<std::variant<Answer, Dropped>> handle(Connection& connection, Shared& shared, const Limits& limits) {
  auto head = co_await read_head(connection, limits);
  if (auto* dropped = std::get_if<Dropped>(&head)) co_return std::move(*dropped);
  const auto& request = std::get<Request>(head);
  // Framing this server cannot read could frame the body in more than one way, so it is refused
  // before anything else, the path's token included, is looked at. No transfer coding is read:
  // chunked as the last one is a coding this server does not implement (501), and any other last
  // coding leaves the body's length unknown (400). A length that is not one (a sign, a word, more
  // than 64 bits), or two different lengths, is a 400 too.
  if (request.transfer_coding)
    co_return equals_ignoring_ascii_case(*request.transfer_coding, "chunked") ? unread_coding : bad_coding;
  if (request.length_unreadable) co_return bad_length;
  constexpr std::string_view prefix = "/hooks/";
  if (request.method != "POST" || !request.path.starts_with(prefix)) co_return usage;
  const std::string token = request.path.substr(prefix.size());
  const std::uint64_t length = request.length.value_or(0);
  if (length > max_body) co_return too_large;

  auto read = co_await connection.body(static_cast<std::size_t>(length));
  if (auto* dropped = std::get_if<Dropped>(&read)) co_return std::move(*dropped);
  const std::string text = base::utf8::repair(std::get<std::string>(read));

  auto recorded = [&] { return shared.store()->lock()->record_webhook(token, text); }();
  if (!recorded) {
    log()->error("webhook: {}", recorded.error().to_string());
    co_return failed;
  }
  if (!recorded.value()) co_return no_routine;
  auto routine = std::move(*recorded.value());
  log()->info("webhook for routine {}", routine.id);
  shared.emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{std::move(routine)}));
  shared.wake_tick();
  co_return received;
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<Shared> shared, Limits limits) {
  const auto executor = co_await asio::this_coro::executor;
  // Past the time limit the socket is closed under the reads, which then fail.
  asio::steady_timer limit(executor, limits.time_limit);
  auto timed_out = std::make_shared<bool>(false);
  limit.async_wait([&socket, timed_out](const error_code& error) {
    if (error) return;
    *timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  });

  Connection connection(socket, limits);
  auto handled = co_await handle(connection, *shared, limits);
  shared.reset();
  if (auto* dropped = std::get_if<Dropped>(&handled)) {
    log()->debug("webhook: {}", *timed_out ? "no whole request within the time limit" : dropped->reason);
    limit.cancel();
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  const std::string text = answer_text(std::get<Answer>(handled));
  const auto out = asio::buffer(text);
  auto [written, n] = co_await asio::async_write(socket, out, tuple);
  limit.cancel();
  if (written) {
    log()->debug("webhook: {}", written.message());
  } else {
    error_code shut;
    socket.shutdown(tcp::socket::shutdown_send, shut);
    if (shut && shut != asio::error::not_connected) log()->debug("webhook: {}", shut.message());
  }
  error_code ignored;
  socket.close(ignored);
}

// Clears the bound port when the server ends (its coroutine is destroyed with the runtime).
struct BoundPort {
  explicit BoundPort(std::uint16_t port) { bound.store(port + 1u); }
  ~BoundPort() { bound.store(0); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
};

}  // namespace

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.size() > 6) return std::nullopt;
  const auto value = read_unsigned<unsigned>(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::uint16_t port() {
  const char* set = std::getenv("ORBRAND_WEBHOOK_PORT");
  return set ? read_port(set).value_or(default_port) : default_port;
}

std::optional<std::uint16_t> bound_port() {
  const auto value = bound.load();
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value - 1);
}

std::uint16_t address_port() { return bound_port().value_or(port()); }

asio::awaitable<void> serve(std::shared_ptr<Shared> shared) {
  const Limits limits;
  co_await serve(std::move(shared), limits);
}

asio::awaitable<void> serve(std::shared_ptr<Shared> shared, Limits limits) {
  const auto executor = co_await asio::this_coro::executor;
  const std::uint16_t wanted = port();
  tcp::acceptor acceptor(executor);
  error_code error;
  tcp::resolver resolver(executor);
  const auto found = resolver.resolve("127.0.0.1", std::to_string(wanted),
                                      tcp::resolver::numeric_host | tcp::resolver::numeric_service, error);
  if (!error) {
    for (const auto& entry : found) {
      error_code attempt;
      acceptor.open(entry.endpoint().protocol(), attempt);
      if (!attempt) close_on_exec(acceptor.native_handle());
      if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
      if (!attempt) acceptor.bind(entry.endpoint(), attempt);
      if (!attempt) acceptor.listen(asio::socket_base::max_listen_connections, attempt);
      error = attempt;
      if (!attempt) break;
      error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (error || !acceptor.is_open()) {
    log()->warn("webhooks: cannot listen on 127.0.0.1:{}: {}", wanted, error ? error.message() : "no address");
    co_return;
  }
  const BoundPort bound_here(acceptor.local_endpoint(error).port());
  // A port the system chose is barred to the bots' browsers like the one asked for.
  orbrand_browser::protect_port(acceptor.local_endpoint(error).port());
  log()->info("webhooks on http://127.0.0.1:{}/hooks/…", port());

  asio::steady_timer pause(executor);
  for (;;) {
    auto [accepted, socket] = co_await acceptor.async_accept(tuple);
    if (accepted == asio::error::operation_aborted) co_return;
    if (accepted) {
      // Out of descriptors, say: the connection stays in the backlog, so accepting again at
      // once would spin.
      if (accepted != asio::error::connection_aborted) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(tuple);
      }
      continue;
    }
    close_on_exec(socket.native_handle());
    // On a strand of its own, so the time limit's handler never runs beside the connection's steps.
    auto task = connection_task(std::move(socket), shared, limits);
    asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
  }
}

}  // namespace orbrand_engine::webhook
