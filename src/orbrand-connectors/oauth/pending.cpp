// Waiting for the browser's redirect to the loopback listener. Connections are read side by side,
// each for at most five seconds and its first 8,192 bytes, so that an idle connection (a
// browser's speculative pre-connection, a port scan) neither delays nor ends the sign-in: only
// the request that carries the right state does.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/utf8.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/url.hpp"

namespace orbrand_connectors::oauth {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(100);
constexpr auto read_limit = std::chrono::seconds(5);
constexpr std::size_t line_limit = 8192;
constexpr std::size_t connection_limit = 32;

constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct Connection {
  base::Fd fd;
  Clock::time_point deadline;
  std::string received;
};

std::string page(std::string_view key) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Orbrand</title><body style=\"font:16px -apple-system;margin:4em\">" +
      orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key) + "</body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the whole answer (blocking, at most five seconds) and closes the connection after taking
// what the browser already sent, so that unread request bytes do not turn the close into a reset
// that could hide the page.
void answer_and_close(Connection& connection, std::string_view answer) {
  const int fd = connection.fd.get();
  if (!answer.empty()) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (!answer.empty()) {
      const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      answer.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
  }
  char drain[4096];
  while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  connection.fd.reset();
}

// Errors of accept that belong to one connection that went away, not to the listener.
bool passing_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Pending::Pending(OAuthClient client, std::string redirect_uri, std::string verifier, std::string state, base::Fd v4,
                 base::Fd v6)
    : client_(std::move(client)),
      redirect_uri_(std::move(redirect_uri)),
      verifier_(std::move(verifier)),
      state_(std::move(state)),
      v4_(std::move(v4)),
      v6_(std::move(v6)) {}

base::Result<Tokens> Pending::finish(std::chrono::milliseconds limit) {
  // Whatever way this ends, a browser that calls again reaches nothing.
  struct Closer {
    Pending& self;
    ~Closer() {
      self.v4_.reset();
      self.v6_.reset();
    }
  } closer{*this};
  if (!v4_) return base::fail("the sign-in has already ended");

  const auto deadline = Clock::now() + limit;
  std::deque<Connection> connections;
  std::vector<pollfd> polled;
  for (;;) {
    if (cancelled_->load()) return base::fail("the sign-in was stopped");
    const auto now = Clock::now();
    if (now >= deadline) return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connect.timed_out"));

    // Connections whose five seconds are up are dropped unanswered.
    std::erase_if(connections, [&](const Connection& c) { return !c.fd || c.deadline <= now; });
    auto wake = std::min(deadline, now + poll_interval);
    for (const auto& c : connections) wake = std::min(wake, c.deadline);

    polled.clear();
    polled.push_back({v4_.get(), POLLIN, 0});
    polled.push_back({v6_ ? v6_.get() : -1, POLLIN, 0});
    for (const auto& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
    if (ready < 0 && errno != EINTR) return base::fail(std::string("waiting for the sign-in: ") + std::strerror(errno));
    if (ready <= 0) continue;

    // Read what arrived on the open connections; a first line decides.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!(polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = connections[i];
      char buffer[line_limit];
      const ssize_t n = ::recv(c.fd.get(), buffer, line_limit - c.received.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        c.fd.reset();
        continue;
      }
      c.received.append(buffer, static_cast<std::size_t>(n));
      const auto end = c.received.find('\n');
      if (end == std::string::npos) {
        if (c.received.size() >= line_limit) c.fd.reset();  // no line where a request line would be
        continue;
      }
      std::string_view line(c.received.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!base::utf8::is_valid(line)) {
        c.fd.reset();
        continue;
      }
      const auto first_space = line.find(' ');
      std::string_view target = "/";
      if (first_space != std::string_view::npos) {
        target = line.substr(first_space + 1);
        target = target.substr(0, target.find(' '));
        if (target.empty()) target = "/";
      }
      form::Pairs query;
      if (auto address = orbrand_ipc::url::parse("http://localhost" + std::string(target)); address && address->query)
        query = form::decode(*address->query);
      const auto state = form::first(query, "state");
      if (!state || !same_secret(*state, state_)) {
        answer_and_close(c, not_found);
        continue;
      }
      const auto error = form::first(query, "error");
      const auto code = form::first(query, "code");
      if (error) {
        answer_and_close(c, page("daemon.connect.page_cancelled"));
        return base::fail(OAuthClient::service(client_.token_url) + ": " + *error);
      }
      if (!code) {
        answer_and_close(c, {});
        continue;
      }
      answer_and_close(c, page("daemon.connect.page_connected"));
      connections.clear();
      v4_.reset();
      v6_.reset();
      return client_.token_request(
          {{"grant_type", "authorization_code"}, {"code", *code}, {"code_verifier", verifier_}, {"redirect_uri", redirect_uri_}});
    }

    // Take the connections waiting on the listeners.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}}) {
      if (polled[at].fd < 0 || !(polled[at].revents & POLLIN)) continue;
      for (;;) {
        base::Fd accepted(::accept4(polled[at].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (passing_accept_error(error)) continue;
          return base::fail(std::string("accepting the sign-in's redirect: ") + std::strerror(error));
        }
        if (connections.size() >= connection_limit) connections.pop_front();
        connections.push_back({std::move(accepted), Clock::now() + read_limit, {}});
      }
    }
  }
}

}  // namespace orbrand_connectors::oauth
