// Debian's curl in the sandbox, with the run environment: HTTPS goes to the proxy named there (a
// listed port) as CONNECT, loopback goes straight to its own listed port.

#include <mutex>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "orbrand_sandbox/env.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "process_helpers.hpp"
#include "sandbox_helpers.hpp"
#include "tavik_provider/process.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sandbox_test;

// An HTTP listener that keeps each request's head and answers with `reply`.
class HeadKeeper {
 public:
  explicit HeadKeeper(std::string reply)
      : reply_(std::move(reply)), listener_([this](int connection) { serve(connection); }) {}

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Reads until the blank line that ends a head, the peer's end or 20 seconds, whichever comes
  // first. The poll wakes every 200 ms, so a silent client cannot hold the loop past the deadline.
  void serve(int connection) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{connection, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Only the request line is kept; without a CRLF the search gives npos and everything read so
      // far is kept. It is stored before the reply goes out, so once curl has its answer, heads()
      // already holds the request.
      std::lock_guard lock(mutex_);
      heads_.push_back(head.substr(0, head.find("\r\n")));
    }
    write_all(connection, reply_);
  }

  std::string reply_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  HostListener listener_;  // last: its thread stops before the rest goes
};

TEST(Curl, ProxiedHttpsAndDirectLoopback) {
  REQUIRE_SANDBOX();
  REQUIRE_PROGRAM("/usr/bin/curl");
  HeadKeeper proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HeadKeeper web("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  testing_support::TempHome bot;
  fs::create_directories(bot.path() / "home");
  fs::create_directories(bot.path() / "tmp");

  orbrand_sandbox::seatbelt::Confinement confinement =
      orbrand_sandbox::seatbelt::writable(orbrand_sandbox::seatbelt::Confinement{}, bot.path());
  // Both listeners have to be listed, because the script's two requests go to different ports: the
  // CONNECT to the first, the plain GET to the second.
  confinement.ports = {proxy.port(), web.port()};
  const auto launcher = MUST(confinement.launcher(built_tools()));
  tavik_provider::SessionConfig config;
  config.clear_env = true;
  config.env = orbrand_sandbox::env::for_run(bot.path() / "home", bot.path() / "tmp",
                                             "http://127.0.0.1:" + std::to_string(proxy.port()));
  launcher.configure(config);

  // Both curl runs end up in a single printed line, as [exit code, stdout] for each, because the
  // test takes one message per line and wants exactly one. capture_output keeps curl's own error
  // text out of that stream.
  const std::string script =
      "import json, subprocess, sys\n"
      "def run(url):\n"
      "    r = subprocess.run(['/usr/bin/curl', '-sS', '--max-time', '20', url], capture_output=True, text=True)\n"
      "    return [r.returncode, r.stdout]\n"
      "print(json.dumps({'proxied': run('https://example.test/'), 'direct': run(sys.argv[1])}))";
  tavik_provider::process::Spawn spawn;
  spawn.program = "/usr/bin/python3";
  // With -c the script itself is not counted, so the URL behind it arrives as sys.argv[1].
  spawn.args = {"-c", script, "http://127.0.0.1:" + std::to_string(web.port()) + "/"};
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.cwd = bot.path();
  spawn.env = config.env;
  spawn.on_line = tavik_provider_test::message_per_line();
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  const auto got = tavik_provider_test::all_events(events, std::chrono::seconds(60));
  const auto lines = tavik_provider_test::messages(got);
  ASSERT_EQ(lines.size(), 1u) << tavik_provider_test::exit_text(got).value_or("");
  const auto result = nlohmann::json::parse(lines[0]);

  // The single entry shows two things: the https URL reached the proxy as CONNECT, and the
  // loopback request did not go there as well.
  EXPECT_EQ(proxy.heads(), std::vector<std::string>{"CONNECT example.test:443 HTTP/1.1"});
  // 56 is curl's exit code for a failure while receiving, which it also gives when a proxy turns
  // down the CONNECT.
  EXPECT_EQ(result.at("proxied").at(0).get<int>(), 56) << "curl reports the refused tunnel";
  // The bare path marks a direct request; one sent by way of a proxy would carry the whole URL in
  // this line.
  EXPECT_EQ(web.heads(), std::vector<std::string>{"GET / HTTP/1.1"});
  EXPECT_EQ(result.at("direct"), nlohmann::json::parse(R"([0, "hello"])"));
}

}  // namespace
