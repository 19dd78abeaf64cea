// The guard proxy: reading and parsing request heads, deciding, connecting and relaying, on one
// owned I/O thread; name resolution runs on a small owned pool so a slow resolver holds up no
// other connection.

#include "orbrand_browser/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/start_thread.hpp"
#include "base/utf8.hpp"
#include "orbrand_ipc/url.hpp"
#include "spdlog/spdlog.h"

namespace orbrand_browser {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Looked up by name on each call, so a logger registered later is picked up without a restart;
// until then messages go to spdlog's default logger.
std::shared_ptr<spdlog::logger> guard_log() {
  if (auto registered = spdlog::get("orbrand_browser::guard")) return registered;
  return spdlog::default_logger();
}

// Changes ASCII letters only, whatever the locale; the bytes of longer UTF-8 characters lie above
// 'Z' or below 'A' and pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's text, so the result must not outlive it. Text that is all white
// space comes back empty.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional "+" and decimal digits, at most 65,535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value never grows past 65,535 * 10 + 9 = 655,359 and cannot
    // wrap its 32 bits, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::size_t> size_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, because the product itself could wrap. With a 64-bit size_t,
    // 1844674407370955161 followed by 5 is exactly SIZE_MAX and passes; followed by 6 the bound
    // drops to 1844674407370955160 and the number is refused.
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Removes every leading "[" and trailing "]", each side on its own, so "[::1]" and "::1" both give
// "::1". The result is a view into host.
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

constexpr std::string_view reply_200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view reply_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
// Ends after the blank line and states no length: callers append a line of text as the body, and
// closing the connection marks its end.
constexpr std::string_view reply_403 = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
constexpr std::string_view reply_502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
constexpr std::size_t head_room = 65536;

}  // namespace

namespace guard {

// Splits a CONNECT target into a lower-case host and a port, 443 when none is given. "[::1]:8443"
// gives "::1" and 8443; "Example.com" gives "example.com" and 443. A colon with no digits after it
// is an error, not the default port. An IPv6 address needs its brackets, since otherwise the last
// colon is taken as the start of a port.
std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view target) {
  std::string_view host;
  std::uint16_t port = 443;
  if (!target.empty() && target.front() == '[') {
    const auto close = target.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8443" close is 4, so this takes the three characters "::1"; "[]" gives an empty
    // host and is refused below.
    host = target.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    const auto rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      const auto number = port_number(rest.substr(1));
      if (!number) return std::nullopt;
      port = *number;
    }
  } else if (const auto colon = target.rfind(':'); colon != std::string_view::npos) {
    host = target.substr(0, colon);
    if (host.empty()) return std::nullopt;
    const auto number = port_number(target.substr(colon + 1));
    if (!number) return std::nullopt;
    port = *number;
  } else {
    host = target;
    if (host.empty()) return std::nullopt;
  }
  return std::pair{lower(host), port};
}

// Turns a request head into a Connect or a rewritten Plain, or nothing, which serve_one answers
// with 400. The lines are views into head, so head must stay alive until this returns; the result
// owns its own strings.
std::optional<Ask> parse(std::string_view head) {
  if (!base::utf8::is_valid(head)) return std::nullopt;
  std::vector<std::string_view> lines;
  // A head from read_head ends in two line ends, so the split leaves two empty strings at the
  // back; the header loop skips them.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  const std::string_view first = lines.front();
  const auto space1 = first.find(' ');
  if (space1 == std::string_view::npos) return std::nullopt;
  const auto space2 = first.find(' ', space1 + 1);
  // The request line must hold exactly two spaces: one before the target and one before the
  // version.
  if (space2 == std::string_view::npos || first.find(' ', space2 + 1) != std::string_view::npos) return std::nullopt;
  const auto method = first.substr(0, space1);
  const auto target = first.substr(space1 + 1, space2 - space1 - 1);
  const auto version = first.substr(space2 + 1);
  if (method.empty() || target.empty() || !version.starts_with("HTTP/1.")) return std::nullopt;

  // A tunnel needs only its target, so the header lines are neither checked nor passed on.
  if (method == "CONNECT") {
    auto hp = host_port(target);
    if (!hp) return std::nullopt;
    return Connect{std::move(hp->first), hp->second};
  }
  // Requests outside a tunnel must name the whole http URL, as clients send it to a proxy; a bare
  // path has no host to decide on and is refused.
  const auto url = orbrand_ipc::url::parse(target);
  if (!url || url->scheme != "http" || !url->host) return std::nullopt;
  Plain plain;
  plain.host = lower(strip_brackets(url->host->text));
  plain.port = url->port.value_or(80);
  plain.head.reserve(head.size());
  plain.head.append(method).append(" ").append(url->pathname());
  if (url->query) plain.head.append("?").append(*url->query);
  plain.head.append(" ").append(version).append("\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // Without a colon, substr gets npos as its count and takes the whole line as the name.
    const std::string name = lower(trim(line.substr(0, colon)));
    // These headers concern the connection between browser and proxy, so they stop here; the
    // proxy's own Connection header is added after the loop.
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "proxy-authorization")
      continue;
    // plain() forwards the body by counting bytes against Content-Length, so a body framed in
    // another way cannot be relayed and the request is refused.
    if (name == "transfer-encoding") return std::nullopt;
    if (name == "content-length") {
      if (colon == std::string_view::npos) return std::nullopt;
      const auto length = size_number(trim(line.substr(colon + 1)));
      if (!length) return std::nullopt;
      plain.length = *length;
    }
    plain.head.append(line).append("\r\n");
  }
  // Asks the server to close after its answer. plain() relies on that: it reads until the server
  // ends the stream and does not parse the response.
  plain.head.append("Connection: close\r\n\r\n");
  return plain;
}

// Tries IPv4 first, then IPv6. The copy supplies the terminating zero inet_pton needs, which a
// string_view does not promise. An IPv4 address fills just the first four bytes.
std::optional<Ip> Ip::parse(std::string_view text) {
  const std::string copy(text);
  Ip ip;
  if (::inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v4 = false;
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string Ip::text() const {
  // INET6_ADDRSTRLEN is large enough for either family, and the zeroed buffer makes a failed
  // conversion come out as an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

namespace {

// Sorts the four bytes of an IPv4 address, highest first as they travel on the network. Loopback,
// link-local, multicast, 0.x.x.x and broadcast count as this computer, the private and shared
// ranges as the local network.
Place inside_v4(const std::uint8_t* b) {
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) || b[0] == 0 ||
      (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255))
    return Place::this_mac;
  // The masks keep the prefix bits of the second byte: 172.31 passes, as 31 & 0xF0 is 16, while
  // 172.32 gives 32 and does not. In the same way 100.64 to 100.127 match and 100.128 does not.
  if (b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 64) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
      (b[0] == 192 && b[1] == 168))
    return Place::local_network;
  return Place::elsewhere;
}

bool zeros(const std::uint8_t* from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (from[i] != 0) return false;
  return true;
}

}  // namespace

// Places an address by its leading bytes. An IPv6 form with an IPv4 address inside is judged by
// that inner address, so writing a local address in another form does not change its place.
Place inside(const Ip& address) {
  const auto* b = address.bytes.data();
  if (address.v4) return inside_v4(b);
  if (zeros(b, 15) && (b[15] == 0 || b[15] == 1)) return Place::this_mac;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return Place::this_mac;      // fe80::/10
  if (b[0] == 0xff) return Place::this_mac;                               // ff00::/8
  if ((b[0] & 0xFE) == 0xfc) return Place::local_network;                 // fc00::/7
  // Forms that carry an IPv4 address reach it: mapped, IPv4-compatible, NAT64 and 6to4.
  if (zeros(b, 10) && b[10] == 0xff && b[11] == 0xff) return inside_v4(b + 12);
  // The last four bytes are the IPv4 address here and in the mapped and NAT64 forms.
  if (zeros(b, 12)) return inside_v4(b + 12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(b + 4, 8)) return inside_v4(b + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return inside_v4(b + 2);
  return Place::elsewhere;
}

// Blocks until the system resolver answers, so it must not run on the I/O thread. Addresses keep
// the order getaddrinfo gives, which is the order serve_one tries them in.
base::Result<std::vector<Ip>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets alone keeps getaddrinfo from repeating each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0)
    return base::Error(::gai_strerror(code));
  std::vector<Ip> out;
  for (auto* at = found; at; at = at->ai_next) {
    Ip ip;
    if (at->ai_family == AF_INET) {
      // Copied out in network byte order, the order inside() reads, and before the list that owns
      // it is freed.
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr, 4);
    } else if (at->ai_family == AF_INET6) {
      ip.v4 = false;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(found);
  return out;
}

// Returns the endpoints to try, or a reason worded to follow the host name in the 403 text. It
// calls resolve, which may block, so reach() runs it on a resolver thread.
std::variant<std::vector<Endpoint>, std::string> reachable(std::string_view host, std::uint16_t port, bool listed,
                                                           const Resolver& resolve) {
  const auto bare = strip_brackets(host);
  // A literal address needs no lookup. It has already passed host_allowed in serve_one; what is
  // refused here is a protected port on this computer.
  if (const auto ip = Ip::parse(bare)) {
    if (inside(*ip) == Place::this_mac && port_protected(port)) return std::string("is Orbrand's own");
    return std::vector<Endpoint>{{*ip, port}};
  }
  auto resolved = resolve(std::string(bare));
  if (!resolved || resolved->empty()) return std::string("could not be found");
  std::vector<Endpoint> out;
  // One refused address refuses the whole name, even if the others lie elsewhere. serve_one
  // connects to the addresses checked here and does not look the name up again, so a later,
  // different answer cannot change the outcome.
  for (const auto& ip : *resolved) {
    switch (inside(ip)) {
      case Place::local_network:
        if (!listed) return std::string("points into the local network");
        break;
      case Place::this_mac:
        return std::string("points into this computer");
      case Place::elsewhere:
        break;
    }
    out.push_back({ip, port});
  }
  return out;
}

}  // namespace guard

struct Guard::Core {
  using Reach = std::variant<std::vector<guard::Endpoint>, std::string>;

  // Declared first so that it is built before the acceptor that refers to it and destroyed after
  // it.
  asio::io_context io;
  // Threads made as resolving needs them: a fixed pool would start its threads at once, and
  // where one of them cannot start it waits for the others forever.
  base::BlockingPool resolvers{{.max_threads = 2, .idle = std::chrono::seconds(10)}};
  tcp::acceptor acceptor{io};
  // Shared with the code that started the guard; the list inside is read under its mutex.
  std::shared_ptr<Sites> domains;
  // Called on the I/O thread, so a slow callback holds up every connection. It may be empty.
  Refused refused;
  // Set in start() before any thread runs and left unchanged after that, so resolver threads read
  // it without a lock. options.resolve can be called from two of them at once.
  guard::Options options;
  // Optional because the port is known only after binding; start() fills it before a Guard exists.
  std::optional<OwnPort> own;
  std::thread thread;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(tcp::socket browser);
  // Returns the host when the site list refuses it, and nothing for every other outcome, including
  // other refusals.
  asio::awaitable<std::optional<std::string>> serve_one(tcp::socket& browser);
  asio::awaitable<Reach> reach(std::string host, std::uint16_t port, bool listed);
};

namespace {

// Keeps programs started by this process from inheriting the socket, which would hold the
// connection open after the guard closes it. The flags already set are kept.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Drops errors, as a browser that has gone away needs no reply. The bytes are not copied, so the
// caller keeps them alive until the wait is over.
asio::awaitable<void> write_all(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ignored;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

// The head and the bytes after it; nothing when it cannot be read (too long, closed, an error).
asio::awaitable<std::optional<std::pair<std::string, std::string>>> read_head(tcp::socket& socket) {
  std::string buffer;
  buffer.reserve(1024);
  char chunk[4096];
  for (;;) {
    boost::system::error_code error;
    const auto got = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0) co_return std::nullopt;
    // The blank line may be split between two reads, so the search steps back three bytes. If 100
    // bytes end in "\r\n\r" and the next read starts with "\n", searching from 97 finds it without
    // scanning the rest again.
    const auto searched_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(chunk, got);
    if (const auto end = buffer.find("\r\n\r\n", searched_from); end != std::string::npos) {
      // Taken before the resize cuts it off. These bytes already belong to the request body or the
      // tunnel and must be sent on.
      std::string rest = buffer.substr(end + 4);
      buffer.resize(end + 4);
      co_return std::pair{std::move(buffer), std::move(rest)};
    }
    // Checked after the search, so a head that is completed by the last read still counts, up to
    // 65,536 + 4,096 bytes in all.
    if (buffer.size() > head_room) co_return std::nullopt;
  }
}

// A tunnel holds two of these, one for each direction.
constexpr std::size_t relay_buffer = 64 * 1024;

// Copies until the source ends, then shuts down the destination's writing half.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  // Large reads keep the one I/O thread's work per byte low when many tunnels are busy.
  std::vector<char> buffer(relay_buffer);
  for (;;) {
    boost::system::error_code error;
    const auto got = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0) break;
    // The next read waits for this write, so a slow receiver slows the sender and no more than one
    // buffer is held.
    co_await asio::async_write(to, asio::buffer(buffer.data(), got), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  boost::system::error_code ignored;
  // Closing just the sending half passes the end of the stream on while the other direction keeps
  // running.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Relays one request and its answer: the rewritten head, exactly ask.length bytes of body, then
// the response until the server closes.
asio::awaitable<void> plain(tcp::socket& browser, tcp::socket& upstream, const guard::Plain& ask, std::string_view rest) {
  boost::system::error_code error;
  co_await asio::async_write(upstream, asio::buffer(ask.head), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  // With a length of 10 and 4 bytes already read, 4 go out here and the loop fetches 6 more. Bytes
  // beyond the length are not forwarded.
  const auto first = std::min(ask.length, rest.size());
  co_await asio::async_write(upstream, asio::buffer(rest.data(), first), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  std::size_t sent = first;
  std::vector<char> buffer(relay_buffer);
  while (sent < ask.length) {
    const auto want = std::min(ask.length - sent, buffer.size());
    const auto got = co_await browser.async_read_some(asio::buffer(buffer.data(), want), asio::redirect_error(asio::use_awaitable, error));
    // A browser that stops sending early ends the body, but whatever the server answers is still
    // passed back.
    if (error || got == 0) break;
    co_await asio::async_write(upstream, asio::buffer(buffer.data(), got), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    sent += got;
  }
  for (;;) {
    const auto got = co_await upstream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0) break;
    co_await asio::async_write(browser, asio::buffer(buffer.data(), got), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
  browser.shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace

asio::awaitable<void> Guard::Core::accept_loop() {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    // A closed acceptor ends the loop; other errors concern a single connection attempt, and the
    // loop goes on.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    close_on_exec(socket.native_handle());
    asio::co_spawn(io, serve(std::move(socket)), asio::detached);
  }
}

// Owns the browser's socket for the whole exchange, so every way out, an exception included,
// closes it. serve_one only borrows it.
asio::awaitable<void> Guard::Core::serve(tcp::socket browser) {
  try {
    if (auto host = co_await serve_one(browser)) {
      guard_log()->debug("browser: refused a connection to {}", *host);
      if (refused) refused(*host);
    }
  } catch (const std::exception&) {
    // An exchange that failed midway just ends; the browser sees its connection close.
  }
}

asio::awaitable<std::optional<std::string>> Guard::Core::serve_one(tcp::socket& browser) {
  // The whole head within the limit; when it passes, the connection closes without a reply.
  asio::steady_timer head_deadline(io, options.head_limit);
  // The first to finish cancels the other. Index 0 is read_head and index 1 the timer, so any
  // other index than 0 below means the time ran out.
  auto got = co_await (read_head(browser) || head_deadline.async_wait(asio::use_awaitable));
  if (got.index() != 0 || !std::get<0>(got)) co_return std::nullopt;
  auto [head, rest] = std::move(*std::get<0>(got));

  const auto ask = guard::parse(head);
  if (!ask) {
    co_await write_all(browser, reply_400);
    co_return std::nullopt;
  }
  const std::string host = std::visit([](const auto& a) { return a.host; }, *ask);
  const std::uint16_t port = std::visit([](const auto& a) { return a.port; }, *ask);

  bool is_allowed = false;
  bool listed = false;
  {
    // Held just for the lookup and released before the next co_await; a suspended coroutine
    // holding it would block this thread and everyone else using the list.
    std::lock_guard lock(domains->mutex);
    is_allowed = host_allowed(domains->list, host);
  }
  if (!is_allowed) {
    const std::string reply = std::string(reply_403) + "Not one of the bot's sites.\n";
    co_await write_all(browser, reply);
    // Returning the host makes serve() call the refused callback. The refusal below is only logged
    // and answered.
    co_return host;
  }
  {
    std::lock_guard lock(domains->mutex);
    // A listed host may have addresses in the local network; reachable() refuses those for a host
    // that is allowed but not listed.
    listed = host_listed(domains->list, host);
  }

  auto reach = co_await this->reach(host, port, listed);
  if (auto* reason = std::get_if<std::string>(&reach)) {
    guard_log()->warn("browser guard: {} refused: {}", host, *reason);
    const std::string reply = std::string(reply_403) + host + " " + *reason + ".\n";
    co_await write_all(browser, reply);
    co_return std::nullopt;
  }

  tcp::socket upstream(io);
  bool connected = false;
  // One timer for all the addresses together: the limit covers the whole search for a working one,
  // not each attempt.
  asio::steady_timer connect_deadline(io, options.connect_limit);
  for (const auto& endpoint : std::get<std::vector<guard::Endpoint>>(reach)) {
    const auto address = asio::ip::make_address(endpoint.address.text());
    tcp::endpoint to(address, endpoint.port);
    boost::system::error_code error;
    // Each attempt needs a new socket, since async_connect opens it for the address's family and
    // the next address may be of the other one.
    upstream = tcp::socket(io);
    auto attempt = upstream.async_connect(to, asio::redirect_error(asio::use_awaitable, error));
    auto outcome = co_await (std::move(attempt) || connect_deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) break;
    if (!error) {
      connected = true;
      break;
    }
  }
  // Reached both when every address failed and when the time ran out.
  if (!connected) {
    co_await write_all(browser, reply_502);
    co_return std::nullopt;
  }
  close_on_exec(upstream.native_handle());

  if (std::holds_alternative<guard::Connect>(*ask)) {
    // Sent only once the server is connected, because after a 200 the browser treats the
    // connection as the tunnel itself.
    co_await write_all(browser, reply_200);
    boost::system::error_code error;
    // Bytes the browser sent right behind its head come first in the tunnel, so they go out before
    // the copying starts.
    co_await asio::async_write(upstream, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    // Waits for both directions. A read or write error ends a copy normally instead of throwing,
    // so one side finishing does not cancel the other.
    co_await (copy(browser, upstream) && copy(upstream, browser));
  } else {
    co_await plain(browser, upstream, std::get<guard::Plain>(*ask), rest);
  }
  co_return std::nullopt;
}

// Resolution blocks, so it runs on a resolver thread; the answer comes back to the I/O thread.
// Without a thread for it the host is not reached, and the reason says why.
asio::awaitable<Guard::Core::Reach> Guard::Core::reach(std::string host, std::uint16_t port, bool listed) {
  // A timer that never expires serves as a signal: cancelling it wakes the coroutine. Coroutine,
  // job and posted handler share ownership, so it lives until the last of them is done.
  struct Waiting {
    explicit Waiting(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Reach> answer;
  };
  auto waiting = std::make_shared<Waiting>(io);
  auto job = [this, waiting, host, port, listed] {
    auto answer = guard::reachable(host, port, listed, options.resolve);
    // Handing the answer over on the I/O thread means only that thread touches waiting's members,
    // and no lock is needed.
    asio::post(io, [waiting, answer = std::move(answer)]() mutable {
      waiting->answer = std::move(answer);
      waiting->done.cancel();
    });
  };
  if (auto submitted = resolvers.submit(std::move(job)); !submitted) co_return submitted.error().to_string();
  // The answer is posted to this thread, so it cannot come before the wait has begun.
  while (!waiting->answer) co_await waiting->done.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*waiting->answer);
}

Guard::Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Binds, protects the port, queues the accept loop and then starts the thread. A failure on the
// way returns the error and drops the Core with all it has opened.
base::Result<std::unique_ptr<Guard>> Guard::start(std::shared_ptr<Sites> domains, Refused refused,
                                                  guard::Options options) {
  auto core = std::make_shared<Core>();
  core->domains = std::move(domains);
  core->refused = std::move(refused);
  core->options = std::move(options);
  boost::system::error_code error;
  // Listens on loopback only; port 0 lets the system pick a free port, which is read back after
  // binding.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  core->acceptor.open(local.protocol(), error);
  if (!error) core->acceptor.bind(local, error);
  if (!error) core->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::Error(error.message());
  close_on_exec(core->acceptor.native_handle());
  const auto port = core->acceptor.local_endpoint().port();
  // Done before any request can be served, because reachable() checks port_protected to keep
  // requests from reaching the guard through itself.
  protect_port(port);
  core->own.emplace(port);
  // Queued before the thread starts: run() returns at once when the io_context has no work.
  asio::co_spawn(core->io, core->accept_loop(), asio::detached);
  // Holds a plain pointer to io, which stays valid because the destructor joins this thread before
  // the Core is released.
  auto thread = base::start_thread([io = &core->io] { io->run(); });
  if (!thread) return std::move(thread).error();
  core->thread = std::move(*thread);
  return std::unique_ptr<Guard>(new Guard(std::move(core)));
}

Guard::~Guard() {
  // Stop accepting and end every exchange, then join the thread and the resolver pool; the
  // port leaves the protected list last.
  asio::post(core_->io, [core = core_.get()] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
  });
  // Makes run() return without waiting for open exchanges. Their suspended coroutines are
  // destroyed together with io, which closes their sockets.
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
  // After the join no coroutine can submit another job. Jobs use the Core's options and io, so the
  // pool is shut down while the Core still exists.
  core_->resolvers.shut_down();
}

// start() sets own before it creates the Guard, so it is never empty here.
std::uint16_t Guard::port() const { return core_->own->port(); }

}  // namespace orbrand_browser
