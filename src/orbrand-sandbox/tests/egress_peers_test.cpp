// Real clients and a real TLS server through the egress proxy: Debian's curl (with a proxy URL,
// and with nothing but the run environment's proxy variables) and openssl s_client, against
// openssl s_server on 127.0.0.2 with a throwaway P-256 certificate. Taps on both sides of the
// proxy record every byte, so the tunnel is shown to carry TLS untouched and the events' counts
// are checked against what each side saw.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "egress_helpers.hpp"
#include "orbrand_sandbox/env.hpp"
#include "testing/must.hpp"

extern char** environ;

namespace {

using namespace egress_test;
namespace fs = std::filesystem;

// A program run in the background with its output in a pipe; killed and reaped with the object.
class Background {
 public:
  // Standard output and error share one pipe. Both of its ends are close-on-exec, but the copies
  // that dup2 makes at 1 and 2 are not, so the child keeps just those. If the pipe cannot be made,
  // pid_ and out_ stay -1 and the destructor has nothing to do.
  explicit Background(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which outlive the call; the list has to end with
    // a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn returns an error number and may leave the pid unspecified, so a failure is
    // turned back into -1 for the destructor's test.
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed, the child holds the last one, so reads meet the end of
    // the pipe once the child is gone.
    out_ = out[0];
  }
  ~Background() {
    // The test matters: kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // A signal can interrupt the wait; without the retry the killed child would stay behind as a
      // zombie.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Reads output until a line starting with `prefix` (bounded); that line, or nothing.
  std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Whole lines already buffered are looked at before more is read. Lines that do not match
      // are thrown away, while an unfinished one stays in output_ for the next read: "ACCEPT
      // 127.0" waits there until its line feed arrives.
      for (std::size_t end; (end = output_.find('\n')) != std::string::npos;) {
        std::string line = output_.substr(0, end);
        output_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Zero is a time-out and -1 may be an interrupting signal; either way the deadline is
      // checked again at the top.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// A TCP forwarder on `ip`:0 to `target_port` on `target_ip` that records both streams of each
// connection, one connection after another.
class Tap {
 public:
  struct Streams {
    std::string sent;      // from the connecting side
    std::string received;  // to the connecting side
  };

  // The handler keeps the target_ip pointer and not a copy of the text, so the string has to
  // outlive the tap; the tests pass literals.
  Tap(const char* ip, const char* target_ip, std::uint16_t target_port)
      : listener_([this, target_ip, target_port](int from) { serve(from, target_ip, target_port); }, 0, ip) {}

  std::uint16_t port() const { return listener_.port(); }

  // The streams of the connections that have ended, waiting (bounded) for `count` of them.
  std::vector<Streams> ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    // When the wait runs out, fewer than `count` entries come back, so callers taking back() rely
    // on at least one connection having ended.
    changed_.wait_for(lock, 30s, [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  void serve(int from, const char* target_ip, std::uint16_t target_port) {
    // A target that cannot be reached still leaves an entry with two empty streams, so ended()
    // counts the connection all the same.
    const int to = connect_to(target_port, target_ip);
    Streams streams;
    if (to >= 0) {
      forward(from, to, streams);
      ::close(to);
    }
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(streams));
    changed_.notify_all();
  }

  // Both directions until both ended (half-closes passed on), bounded.
  static void forward(int from, int to, Streams& streams) {
    // Index 0 is the connecting side and index 1 the target, so `1 - side` is always the opposite
    // end and records[side] holds what that side sent.
    int ends[2] = {from, to};
    std::string* records[2] = {&streams.sent, &streams.received};
    bool open[2] = {true, true};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
      // A finished side asks for no events, yet poll may still report a hang-up or error on it;
      // the open[] check below skips those.
      pollfd p[2] = {{ends[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {ends[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, 200) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (!open[side] || p[side].revents == 0) continue;
        char buffer[16384];
        const ssize_t n = ::read(ends[side], buffer, sizeof buffer);
        if (n > 0) {
          records[side]->append(buffer, static_cast<std::size_t>(n));
          sandbox_test::write_all(ends[1 - side], std::string_view(buffer, static_cast<std::size_t>(n)));
        } else {
          // An end or an error closes one direction only. Passing it on as a half-close lets the
          // other direction finish, which a reply sent after the request's end depends on.
          open[side] = false;
          ::shutdown(ends[1 - side], SHUT_WR);
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Streams> ended_;
  sandbox_test::HostListener listener_;  // last: its thread stops before the rest goes
};

// Gives 64 lower-case hex digits, the same on each run. Since 7 and 16 share no factor, the index
// walks through all 16 digits before repeating: 3, 10, 1, 8 give "3a18".
std::string hex_secret() {
  std::string secret;
  for (int i = 0; i < 64; ++i) secret += "0123456789abcdef"[(i * 7 + 3) % 16];
  return secret;
}

TEST(EgressPeers, CurlAndOpensslThroughTheProxy) {
  REQUIRE_PROGRAM("/usr/bin/openssl");
  REQUIRE_PROGRAM("/usr/bin/curl");
  REQUIRE_PROGRAM("/usr/bin/env");
  testing_support::TempHome home;
  const fs::path cert = home.path() / "c.pem", key = home.path() / "k.pem";
  // curl checks an IP address against the certificate's subjectAltName, so the address has to be
  // there and not just in the subject. -nodes leaves the key unencrypted, so s_server starts
  // without asking for a passphrase.
  const auto made = testing_support::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                          "-days", "2", "-subj", "/CN=orbrand-test", "-addext",
                                          "subjectAltName=IP:127.0.0.2"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Port 0 lets the system choose, and the ACCEPT line tells which port it was. -www answers each
  // request with a status page that quotes the server's command line, which the rows look for.
  Background server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.2:0", "-cert", cert, "-key", key, "-www"});
  const auto accepting = server.line_starting("ACCEPT ");
  ASSERT_TRUE(accepting.has_value()) << "s_server did not start";
  const auto server_port = static_cast<std::uint16_t>(std::stoi(accepting->substr(accepting->rfind(':') + 1)));

  // client -> client tap -> proxy -> server tap (127.0.0.2) -> s_server
  Tap server_tap("127.0.0.2", "127.0.0.2", server_port);
  Events events;
  const auto policy = std::make_shared<TestPolicy>();
  const std::string secret = hex_secret();
  // The list names the tap's port and not s_server's, because the tap is what the proxy connects
  // to.
  policy->set("b1", secret, {{"127.0.0.2"}, {server_tap.port()}});
  // Differs from b1's secret in the first digit only, 3 against f, so the b2 row below, which
  // presents b1's secret, fails on both the secret and the host.
  policy->set("b2", "f" + secret.substr(1), {{"example.org"}, {443}});
  // Declared after the events and the policy, so its threads are joined before either goes away.
  Runtime runtime;
  auto proxy = MUST(egress::EgressProxy::start(runtime.executor(), policy, events.sender()));
  Tap client_tap("127.0.0.1", "127.0.0.1", proxy.port());

  const std::string target = "127.0.0.2:" + std::to_string(server_tap.port());
  const std::string via = "127.0.0.1:" + std::to_string(client_tap.port());
  const auto curl = [&](const std::string& user) {
    return testing_support::run({"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert", cert, "--proxy",
                                 "http://" + user + "@" + via, "https://" + target + "/"});
  };
  // env -i starts curl with an empty environment, so the variables from for_run are its only way
  // to learn of the proxy; no --proxy is given.
  const auto env_curl = [&] {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const auto& [name, value] : orbrand_sandbox::env::for_run(home.path(), home.path(), "http://b1:" + secret + "@" + via))
      argv.push_back(name + "=" + value);
    for (const char* word : {"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert"}) argv.push_back(word);
    argv.push_back(cert);
    argv.push_back("https://" + target + "/");
    return testing_support::run(argv);
  };
  // -ign_eof keeps s_client reading after its input has ended, so the page still arrives, and
  // -verify_return_error turns a bad certificate into a failed run.
  const auto s_client = [&] {
    return testing_support::run({"/usr/bin/openssl", "s_client", "-proxy", via, "-proxy_user", "b1", "-proxy_pass",
                                 "pass:" + secret, "-connect", target, "-CAfile", cert, "-verify_return_error",
                                 "-quiet", "-ign_eof"},
                                "GET / HTTP/1.0\r\n\r\n");
  };

  struct Row {
    std::string name;
    std::function<testing_support::RunOutput()> client;
    bool tunnel;  // else refused with 403
  };
  const std::vector<Row> rows = {
      {"curl as b1", [&] { return curl("b1:" + secret); }, true},
      {"curl as b2", [&] { return curl("b2:" + secret); }, false},
      {"curl with a wrong secret", [&] { return curl("b1:x"); }, false},
      {"curl with the run environment only", env_curl, true},
      {"openssl s_client", s_client, true},
  };
  // `taken` counts every row's connection, `tunnels` only those that reach the server tap. After
  // the three curl rows with credentials they stand at 3 and 1, and the fourth row makes them 4
  // and 2.
  std::size_t taken = 0, tunnels = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ran = row.client();
    const auto event = events.next(taken);
    ASSERT_TRUE(event.has_value()) << "no event";
    // next() has already raised `taken`, so this waits until this row's connection has closed on
    // both sides and its streams are complete.
    const auto client_side = client_tap.ended(taken).back();
    if (!row.tunnel) {
      EXPECT_NE(ran.exit_code, 0);
      if (row.name.starts_with("curl")) {
        EXPECT_NE(ran.err.find("CONNECT tunnel failed, response 403"), std::string::npos) << ran.err;
      }
      EXPECT_EQ(client_side.received, refusal("403 Forbidden"));
      EXPECT_FALSE(event->allowed);
      EXPECT_EQ(event->reason, "not on the allowlist");
      continue;
    }
    ++tunnels;
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find("s_server -accept 127.0.0.2:0"), std::string::npos) << ran.out << ran.err;
    // What the client sent: its CONNECT head (HTTP/1.1 from curl, HTTP/1.0 from s_client), then TLS.
    const std::size_t head_end = client_side.sent.find("\r\n\r\n");
    // Has to stop the test here, as npos + 4 would wrap round to 3 and the comparison below would
    // start inside the head.
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(client_side.sent.starts_with("CONNECT " + target + " HTTP/1.")) << client_side.sent.substr(0, head_end);
    EXPECT_TRUE(client_side.received.starts_with(established));
    const auto server_side = server_tap.ended(tunnels).back();
    // Compared inside EXPECT_TRUE so that a mismatch does not print kilobytes of binary TLS.
    EXPECT_TRUE(server_side.sent == client_side.sent.substr(head_end + 4)) << "TLS passes untouched, up";
    EXPECT_TRUE(server_side.received == client_side.received.substr(established.size()))
        << "TLS passes untouched, down";
    EXPECT_EQ(event->bot, "b1");
    EXPECT_EQ(event->host, "127.0.0.2");
    EXPECT_EQ(event->port, server_tap.port());
    EXPECT_TRUE(event->allowed);
    EXPECT_EQ(event->reason, std::nullopt);
    // The counts cover the tunnel alone: neither the CONNECT head nor the 200 is in them, so they
    // equal what the server tap saw.
    EXPECT_EQ(event->up, server_side.sent.size());
    EXPECT_EQ(event->down, server_side.received.size());
    EXPECT_GT(event->up, 0u);
    EXPECT_GT(event->down, 0u);
  }
  // Leaves time for a surplus event, which the loop would not notice after the last row.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events.size(), rows.size()) << "one event per connection";
}

}  // namespace
