// The loopback sign-in on 127.0.0.1: how long after the browser's redirect arrives the token
// request reaches the token endpoint (a bare endpoint in this program, so only our side is
// measured), and a whole begin → redirect → tokens round trip against the Google fake, beside
// curl making the same two requests (the authorisation address, then the code exchange) directly.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/fd.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orbrand_connectors::oauth::OAuthClient;

// Times the loopback sign-in in three ways. The first benchmark plays the browser itself and reads
// the token request's arrival from TokenEndpoint, a small server on its own thread; the second
// lets curl follow the redirects through a shared fake Google; the third has curl make the two
// requests without the client. In the first two, finish runs on another thread, because it waits
// for the redirect that the benchmark's own thread must cause.
base::Fd listener(std::uint16_t& port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // then reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) std::abort();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &size);
  port = ntohs(a.sin_port);
  return fd;
}

// send may take only part of the text, so the sent part is cut off and the rest tried again: of
// 100 bytes with 60 taken, 40 remain. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that would end the program; on an error the rest is dropped without a report.
void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A token endpoint that notes when each request's head arrived and answers with a token.
class TokenEndpoint {
 public:
  TokenEndpoint() : fd_(listener(port_)), thread_([this] { serve(); }) {}
  ~TokenEndpoint() {
    // Set before the shutdown, which makes the blocked accept fail: the serving thread then goes
    // back to its loop condition and finds it true. The join comes before the members are
    // destroyed, since the thread uses them.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  Clock::time_point arrived() const { return Clock::time_point(Clock::duration(arrived_.load())); }

 private:
  // Takes one connection at a time and closes it after one answer, as client goes out of scope at
  // the end of each round.
  void serve() {
    while (!stop_) {
      base::Fd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string got;
      char buffer[4096];
      // Reads up to the blank line that ends the head. The search covers all that has been
      // received, so an end mark split over two reads is still found.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      // Stored before the answer is sent, so once finish has its tokens the time of this request
      // can already be read.
      arrived_ = Clock::now().time_since_epoch().count();
      const std::string body = R"({"access_token":"a","refresh_token":"r"})";
      send_all(client.get(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
  }

  // Must stand before fd_: listener writes the port while fd_ is being initialised, and a later
  // initialiser would set it back to 0.
  std::uint16_t port_ = 0;
  base::Fd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> arrived_{0};
  // Last, so the thread starts only when the socket and both atomics exist.
  std::thread thread_;
};

std::string query_member(const std::string& url, std::string_view name) {
  return orbrand_connectors::form::first(orbrand_connectors::form::decode(url.substr(url.find('?') + 1)), name)
      .value_or("");
}

// From the redirect's first byte on the loopback port to the token request at the endpoint.
void BM_RedirectToTokenRequest(benchmark::State& state) {
  TokenEndpoint endpoint;
  OAuthClient client;
  client.client_id = "bench";
  // Never requested here; begin builds its address on it, and the loop only reads the state from
  // that.
  client.auth_url = "http://127.0.0.1:9/auth";
  client.token_url = endpoint.url();
  client.redirect_host = "127.0.0.1";
  for (auto _ : state) {
    auto begun = client.begin({"scope"}).value();
    const std::string redirect = begun.pending.redirect_uri();
    // The state comes from the address begin made, so the redirect carries this round's own value.
    const std::string request = "GET /?code=c&state=" + query_member(begun.url, "state") + " HTTP/1.1\r\n\r\n";
    // The task refers to begun, which is safe to do because finished is declared later: its
    // destructor waits for the task and runs before begun is destroyed.
    auto finished = std::async(std::launch::async, [&] { return begun.pending.finish(std::chrono::seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the wait is under way, as in a real sign-in

    base::Fd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1))));
    // Taken before connect, so setting up the connection counts too.
    const auto sent = Clock::now();
    if (::connect(browser.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    send_all(browser.get(), request);
    // Waiting here also ensures that arrived below belongs to this round's token request and not
    // to the one before.
    if (!finished.get().ok()) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(endpoint.arrived() - sent).count());
  }
}
// Manual time leaves the 20 ms sleep out of the result. The count is fixed because the library
// would otherwise choose it from the short measured times, while 30 rounds already sleep for 600
// ms.
BENCHMARK(BM_RedirectToTokenRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Started on first use and shared by both benchmarks below, which call it before their loops, so
// its start is not timed.
testing_support::FakeService& google() {
  static testing_support::FakeService fake("google", {"--client-id", "bench"});
  if (!fake.ok()) std::abort();
  return fake;
}

// begin, the browser (curl -sL) through the fake to the loopback page, and the code exchange.
void BM_SignInRoundTrip(benchmark::State& state) {
  OAuthClient client;
  client.client_id = "bench";
  client.auth_url = google().url() + "/o/oauth2/v2/auth";
  client.token_url = google().url() + "/token";
  client.redirect_host = "127.0.0.1";
  for (auto _ : state) {
    auto begun = client.begin({"scope"}).value();
    auto finished = std::async(std::launch::async, [&] { return begun.pending.finish(std::chrono::seconds(30)); });
    // With -L curl follows the fake's redirect to the loopback port, where finish is waiting; the
    // page it gets is thrown away.
    testing_support::run({"/usr/bin/curl", "-sL", "-o", "/dev/null", "--max-time", "30", begun.url});
    if (!finished.get().ok()) std::abort();
  }
}
BENCHMARK(BM_SignInRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

// curl alone: the authorisation address (its redirect not followed), then the code exchange.
void BM_CurlSameTwoRequests(benchmark::State& state) {
  // Made once and used in every round; the address carries only its challenge, and the verifier
  // itself goes out with the code exchange.
  const std::string verifier = orbrand_connectors::oauth::random_token(48);
  const std::string auth = google().url() + "/o/oauth2/v2/auth?" +
                           orbrand_connectors::form::encode({{"client_id", "bench"},
                                                             {"redirect_uri", "http://127.0.0.1:1"},
                                                             {"response_type", "code"},
                                                             {"scope", "scope"},
                                                             {"code_challenge", orbrand_connectors::oauth::code_challenge(verifier)},
                                                             {"code_challenge_method", "S256"},
                                                             {"state", "s"}});
  for (auto _ : state) {
    // The body goes to /dev/null and -w prints the redirect's address, so the captured output is
    // that address alone. Nothing has to listen on port 1, as the redirect is not followed.
    const auto redirect =
        testing_support::run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{redirect_url}", "--max-time", "30", auth});
    // OAuth requires the redirect_uri and client_id of the first request again here, and the
    // verifier must match the challenge sent there.
    const std::string form = orbrand_connectors::form::encode({{"grant_type", "authorization_code"},
                                                               {"code", query_member(redirect.out, "code")},
                                                               {"code_verifier", verifier},
                                                               {"redirect_uri", "http://127.0.0.1:1"},
                                                               {"client_id", "bench"}});
    const auto tokens = testing_support::run(
        {"/usr/bin/curl", "-s", "--max-time", "30", "-d", form, google().url() + "/token"});
    // Without -f curl exits with 0 even on an HTTP error, so the body is checked for a token
    // instead.
    if (tokens.out.find("access_token") == std::string::npos) std::abort();
  }
}
BENCHMARK(BM_CurlSameTwoRequests)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
