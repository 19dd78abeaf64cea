/*
 * Runs a daemon program as a child process and talks to it as newline-separated JSON over a Unix
 * socket. start() sets the environment the child inherits, spawns it and polls with ask({}) until
 * the hello is answered, so it has to come before the other calls. The query methods each build on
 * ask(), which opens a new connection per call and keeps no state between calls. The destructor
 * ends the child.
 */
#include "real_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "harness.hpp"

extern char** environ;

namespace ui_testing {

using nlohmann::json;

namespace {

std::filesystem::path program(const std::string& name = "orbrandd") {
  return testing_support::binary_dir() / "src" / "orbrandd" / name;
}

}  // namespace

bool RealDaemon::built() { return std::filesystem::exists(program()); }

bool RealDaemon::built(const std::string& name) { return std::filesystem::exists(program(name)); }

bool RealDaemon::start(const std::filesystem::path& home, std::string& error) {
  env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_SOCKET", nullptr));
  env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_VAULT", "memory"));
  env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOGIN_PATH", "off"));
  env_.push_back(std::make_unique<testing_support::ScopedEnv>("ORBRAND_LOG_STYLE", "never"));
  socket_ = home / "run" / "orbrandd.sock";
  log_ = home / "daemon.out";
  // File actions run in the child in the order added: stdout must be on the log before stderr is
  // duplicated from it.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const std::string path = program(program_).string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("serve"), nullptr};
  const int spawned = posix_spawn(&daemon_, path.c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself. The pid is then unspecified, so it goes back to
  // -1 and the destructor leaves it alone.
  if (spawned != 0) {
    daemon_ = -1;
    error = program_ + " did not start";
    return false;
  }
  // An empty request list still sends hello, so a non-empty result means the daemon accepts
  // connections and answers. On a timeout the child keeps running until the destructor.
  if (wait_until([&] { return !ask({}).empty(); }, std::chrono::seconds(90))) return true;
  error = "orbrandd did not answer: " + testing_support::run({"/usr/bin/cat", log_.string()}).out;
  return false;
}

RealDaemon::~RealDaemon() {
  // Also keeps kill() from getting -1, which would signal every process it may.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once reaped, so the blocking
  // wait below is needed only after SIGKILL.
  const bool ended =
      wait_until([&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, &status, 0);
  }
}

std::vector<json> RealDaemon::ask(const std::vector<std::string>& requests) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
  std::vector<json> replies;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return replies;
  }
  std::string out = R"({"id":1,"method":"hello","params":{"version":1}})" "\n";
  for (const auto& request : requests) out += request + "\n";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  // Hello takes id 1, so callers number their requests from 2 in order: one request makes this 2,
  // none makes it 1.
  const std::uint64_t last = requests.size() + 1;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // The short poll lets the loop check its deadline while the daemon is silent.
    if (::poll(&ready, 1, 200) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // A read may end inside a line or hold several; the unfinished tail stays in the buffer for
    // the next read.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // Without exceptions, a malformed line parses to a discarded value, which is no object and
      // is skipped.
      json message = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (message.is_object() && message.value("kind", "") == "reply") {
        done = message.value("id", std::uint64_t{0}) == last;
        replies.push_back(std::move(message));
      }
    }
  }
  ::close(fd);
  return done ? replies : std::vector<json>{};
}

json RealDaemon::bots() const {
  for (const auto& reply : ask({R"({"id":2,"method":"list_bots"})"})) {
    if (reply.value("id", 0) == 2 && reply.contains("result")) return reply["result"]["data"];
  }
  // An unreachable daemon and an error reply also end here, as an empty list.
  return json::array();
}

json RealDaemon::bot_record(const std::string& id) const {
  for (const auto& bot : bots()) {
    if (bot["id"] == id) return bot;
  }
  return {};
}

std::string RealDaemon::created_bot(const std::string& name, const std::string& agent, std::string& error) const {
  const json create = {{"id", 2},
                       {"method", "create_bot"},
                       {"params", {{"name", name}, {"role", ""}, {"instructions", ""}, {"agent", agent}}}};
  const auto replies = ask({create.dump()});
  // Replies are hello's and then create_bot's, or none at all.
  if (replies.size() != 2) {
    error = "no reply to create_bot";
    return {};
  }
  if (!replies[1].contains("result")) {
    error = replies[1].dump();
    return {};
  }
  return replies[1]["result"]["data"]["id"].get<std::string>();
}

}  // namespace ui_testing
