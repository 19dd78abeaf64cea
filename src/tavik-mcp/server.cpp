// The accept thread, one thread per connection, and the hand-written request reader. The reader
// follows what agents actually send (no version word needed, header lines without ":" skipped,
// "+" in Content-Length), which a stock HTTP parser would refuse.
//
// The server owns every thread it starts: the accept thread joins the connection threads that
// have finished as it goes, and releasing the server joins the accept thread and the rest, so an
// orderly stop of the daemon can wait for all of them.

#include "tavik_mcp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "tavik_mcp/request.hpp"

namespace tavik_mcp {

using Clock = std::chrono::steady_clock;

// What a running server owns: its listener, the accept thread, and one entry per connection
// thread that has not been joined yet.
struct Server::Running {
  Running(Limits l, std::shared_ptr<Handler> h, base::Fd listening, base::Pipe wake)
      : limits(l), handler(std::move(h)), listener(std::move(listening)), wake(std::move(wake)) {}

  struct Connection {
    base::Fd socket;  // closed only once its thread is joined, so a cut never hits a reused number
    std::thread thread;
    bool done = false;
  };

  const Limits limits;
  const std::shared_ptr<Handler> handler;
  base::Fd listener;
  base::Pipe wake;  // written once when the server is released
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable changed;  // a connection finished, or the server stops
  bool stopping = false;
  std::list<Connection> connections;

  std::size_t serving() const {
    std::size_t count = 0;
    for (const auto& c : connections) count += c.done ? 0 : 1;
    return count;
  }
  // Joins the connection threads that have finished and closes their sockets.
  void join_finished() {
    std::list<Connection> finished;
    {
      std::lock_guard lock(mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
  }
};

namespace {

using base::system_error;

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// ---------------------------------------------------------------------------------------------
// Reading one request

class Reader {
 public:
  Reader(int fd, const Limits& limits) : fd_(fd), limits_(limits), deadline_(Clock::now() + limits.request_timeout) {}

  // One line up to and including its line feed, or what is left at the end of the stream;
  // nothing when the stream ended before any byte.
  base::Result<std::optional<std::string>> line() {
    std::size_t searched = 0;  // bytes after pos_ known to hold no line feed
    for (;;) {
      auto lf = buffer_.find('\n', pos_ + searched);
      if (lf != std::string::npos) {
        if (lf - pos_ > limits_.max_line) return base::fail("a line longer than " + std::to_string(limits_.max_line) + " bytes");
        std::string out = buffer_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        return std::optional<std::string>(std::move(out));
      }
      if (buffer_.size() - pos_ > limits_.max_line)
        return base::fail("a line longer than " + std::to_string(limits_.max_line) + " bytes");
      searched = buffer_.size() - pos_;
      if (eof_) {
        if (pos_ == buffer_.size()) return std::optional<std::string>();
        std::string out = buffer_.substr(pos_);
        pos_ = buffer_.size();
        return std::optional<std::string>(std::move(out));
      }
      TRY(fill(limits_.max_line + 1));
    }
  }

  base::Result<std::string> exactly(std::size_t count) {
    while (buffer_.size() - pos_ < count) {
      if (eof_) return base::fail("the body ends before its Content-Length");
      TRY(fill(count - (buffer_.size() - pos_)));
    }
    std::string out = buffer_.substr(pos_, count);
    pos_ += count;
    return out;
  }

 private:
  base::Result<void> fill(std::size_t wanted) {
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t chunk = std::clamp<std::size_t>(wanted, 8192, 1 << 20);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return base::fail("the request took longer than " + std::to_string(limits_.request_timeout.count()) + " ms");
      const auto wait = std::min(left, limits_.read_timeout);
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      if (ready == 0) {
        if (wait < left) return base::fail("no bytes for " + std::to_string(limits_.read_timeout.count()) + " ms");
        continue;  // the whole-request deadline is reported above
      }
      const std::size_t old = buffer_.size();
      buffer_.resize(old + chunk);
      const ssize_t got = ::recv(fd_, buffer_.data() + old, chunk, 0);
      buffer_.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return system_error(errno);
      }
      if (got == 0) eof_ = true;
      return {};
    }
  }

  int fd_;
  const Limits& limits_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

bool white_at(std::string_view text, std::size_t& pos) {
  std::size_t next = pos;
  auto cp = base::utf8::decode(text, next);
  if (!cp || !base::utf8::is_white_space(*cp)) return false;
  pos = next;
  return true;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && white_at(text, pos)) {
    }
    const std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t probe = pos;
      if (white_at(text, probe)) break;
      base::utf8::decode(text, pos);
    }
    if (pos > start) out.push_back(text.substr(start, pos - start));
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (white_at(text, pos)) continue;
    base::utf8::decode(text, pos);
    end = pos;
  }
  return text.substr(0, end);
}

// An unsigned decimal with an optional "+"; anything else, or a value too large, reads as 0.
std::size_t content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

base::Result<std::string> utf8_line(Reader& reader, bool& ended) {
  auto line = TRY(reader.line());
  ended = !line;
  if (!line) return std::string();
  if (!base::utf8::is_valid(*line)) return base::fail("a line that is not UTF-8");
  return std::move(*line);
}

base::Result<Request> read_request(Reader& reader, const Limits& limits) {
  Request request;
  bool ended = false;
  const std::string first = TRY(utf8_line(reader, ended));
  const auto parts = words(first);
  if (parts.empty()) return base::fail("empty request");
  request.method = parts[0];
  request.target = parts.size() > 1 ? std::string(parts[1]) : std::string("/");

  for (std::size_t count = 0;; ++count) {
    const std::string raw = TRY(utf8_line(reader, ended));
    if (ended) break;
    const std::string_view line = trim_end(raw);
    if (line.empty()) break;
    if (count == limits.max_headers) return base::fail("more than " + std::to_string(limits.max_headers) + " header lines");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(base::utf8::trim_white_space(line.substr(0, colon)),
                                 base::utf8::trim_white_space(line.substr(colon + 1)));
  }

  const auto length_text = request.header("Content-Length");
  const std::size_t length = length_text ? content_length(*length_text) : 0;
  if (length > limits.max_body) return base::fail("request too large");
  request.body = TRY(reader.exactly(length));
  return request;
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::fail("the client stopped reading the answer");
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

void serve(int fd, Handler& handler, const Limits& limits) {
  // Sends are bounded by the same time-out as reads, so a client that never reads cannot keep
  // the thread.
  timeval tv{};
  tv.tv_sec = limits.read_timeout.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((limits.read_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto answered = [&]() -> base::Result<void> {
    Reader reader(fd, limits);
    auto request = TRY(read_request(reader, limits));
    const Response response = route(handler, request);
    return write_all(fd, response.wire());
  }();
  if (!answered.ok()) detail::log()->debug("mcp connection: {}", answered.error().to_string());
  ::shutdown(fd, SHUT_WR);
}

// Waits for a connection or for the server's release; nothing in the latter case.
base::Fd next_connection(Server::Running& running) {
  for (;;) {
    pollfd fds[2] = {{running.listener.get(), POLLIN, 0}, {running.wake.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return {};
    if (fds[1].revents != 0) return {};
    if (fds[0].revents == 0) continue;
    base::Fd socket(::accept4(running.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket) return socket;
    // Out of descriptors or memory: pause briefly instead of spinning on the same error.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void accept_loop(Server::Running& running) {
  name_thread("mcp-server");
  for (;;) {
    running.join_finished();
    {
      std::unique_lock lock(running.mutex);
      running.changed.wait(lock, [&] { return running.serving() < running.limits.max_connections || running.stopping; });
      if (running.stopping) break;
    }
    base::Fd socket = next_connection(running);
    if (!socket) break;
    std::lock_guard lock(running.mutex);
    if (running.stopping) break;
    auto& connection = running.connections.emplace_back();
    connection.socket = std::move(socket);
    try {
      connection.thread = std::thread([&running, &connection] {
        name_thread("mcp-conn");
        serve(connection.socket.get(), *running.handler, running.limits);
        {
          std::lock_guard done(running.mutex);
          connection.done = true;
        }
        running.changed.notify_all();
      });
    } catch (const std::system_error& e) {
      detail::log()->warn("mcp connection: no thread to serve it: {}", e.what());
      running.connections.pop_back();  // closes the socket unanswered
    }
  }
  // New connections are refused from here on; those being served are the owner's to finish.
  running.listener.reset();
}

base::Result<base::Fd> bind_loopback(std::uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return system_error(errno);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return system_error(errno);
  }
  return fd;
}

}  // namespace

base::Result<Server> Server::start(std::uint16_t port, std::shared_ptr<Handler> handler) {
  return start(port, std::move(handler), Limits{});
}

base::Result<Server> Server::start(std::uint16_t port, std::shared_ptr<Handler> handler, Limits limits) {
  auto bound = bind_loopback(port);
  if (!bound.ok()) bound = bind_loopback(0);
  if (!bound.ok()) return std::move(bound).error().context("starting the MCP server");
  base::Fd listener = std::move(bound).value();

  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return system_error(errno);
  auto wake = TRY_CONTEXT("starting the MCP server", base::make_pipe());
  auto running = std::make_unique<Running>(limits, std::move(handler), std::move(listener), std::move(wake));
  try {
    running->acceptor = std::thread(accept_loop, std::ref(*running));
  } catch (const std::system_error& e) {
    detail::log()->warn("starting the MCP server: no accept thread: {}", e.what());
    return base::fail(e.what());
  }
  return Server(ntohs(address.sin_port), std::move(running));
}

Server::Server(std::uint16_t port, std::unique_ptr<Running> running) : port_(port), running_(std::move(running)) {}

Server::Server(Server&& other) noexcept : port_(other.port_), running_(std::move(other.running_)) {}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    port_ = other.port_;
    running_ = std::move(other.running_);
  }
  return *this;
}

Server::~Server() { stop(); }

std::string Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

void Server::stop() noexcept {
  if (!running_) return;
  Running& running = *running_;
  {
    std::lock_guard lock(running.mutex);
    running.stopping = true;
  }
  running.changed.notify_all();
  const char byte = 0;
  while (::write(running.wake.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  running.acceptor.join();

  // Connections being served may finish; past the bound they are cut, which ends any read or
  // write of theirs at once.
  const auto all_done = [&] { return running.serving() == 0; };
  {
    std::unique_lock lock(running.mutex);
    if (!running.changed.wait_for(lock, running.limits.finish_timeout, all_done)) {
      std::size_t cut = 0;
      for (auto& c : running.connections) {
        if (c.done) continue;
        ::shutdown(c.socket.get(), SHUT_RDWR);
        ++cut;
      }
      detail::log()->debug("mcp server: {} connection(s) cut after {} ms", cut, running.limits.finish_timeout.count());
      // A cut connection whose thread is inside a tool call ends only when the call returns.
      if (!running.changed.wait_for(lock, running.limits.finish_timeout, all_done))
        detail::log()->warn("mcp server: waiting for {} connection(s) still in a tool call", running.serving());
    }
  }
  for (auto& c : running.connections) c.thread.join();
  running_.reset();
}

}  // namespace tavik_mcp
