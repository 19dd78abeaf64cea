#include "orbrandd/entry.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "base/spawn.hpp"
#include "base/utf8.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/sqlite_process.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/commands.hpp"
#include "orbrandd/login_path.hpp"
#include "orbrandd/run.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/serve.hpp"

namespace orbrandd {

bool serve_mode(const std::vector<std::string>& words) { return words.empty() || words.front() == "serve"; }

std::string error_report(const base::Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i] + "\n";
  }
  return out;
}

base::Result<void> check_words(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!base::utf8::is_valid(words[i]))
      return base::fail("word " + std::to_string(i + 1) + " of the command line is not valid UTF-8 text");
  return {};
}

namespace {

constexpr const char* tunables = "GLIBC_TUNABLES";
constexpr std::string_view thread_cache_size = "glibc.malloc.tcache_count";
// What the user's environment held in `tunables` before the start again: "unset", or "set:" and
// the value.
constexpr const char* tunables_before = "ORBRAND_GLIBC_TUNABLES_BEFORE";

}  // namespace

// Each thread keeps up to seven freed blocks of each small size for itself. The runtime's threads,
// busy all day, end a day of fifty agents holding thousands of them, each keeping a page resident
// among pages that are otherwise free, which no trim gives back: about 8 MiB of the 29 a day left.
// The threads take their blocks from the arena under its lock instead, at no CPU the day shows.
void start_without_thread_caches(int argc, char** argv) {
  if (const char* before = std::getenv(tunables_before)) {
    const std::string_view was(before);
    if (was.starts_with("set:"))
      ::setenv(tunables, before + 4, 1);
    else
      ::unsetenv(tunables);
    ::unsetenv(tunables_before);
    return;
  }
  if (!serve_mode(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc))) return;
  const char* current = std::getenv(tunables);
  const std::string user = current != nullptr ? current : "";
  if (user.find(thread_cache_size) != std::string::npos) return;
  // Ours first: the library cuts the variable it shows the process after the first setting.
  const std::string setting = std::string(thread_cache_size) + "=0" + (user.empty() ? "" : ":" + user);
  ::setenv(tunables_before, current != nullptr ? ("set:" + user).c_str() : "unset", 1);
  ::setenv(tunables, setting.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Not started again: the daemon runs with the caches, its children with the user's environment.
  if (current != nullptr)
    ::setenv(tunables, user.c_str(), 1);
  else
    ::unsetenv(tunables);
  ::unsetenv(tunables_before);
}

int entry(int argc, char** argv) { return entry(argc, argv, nullptr); }

int entry(int argc, char** argv, ServeOptionsMaker serve_options) { return entry(argc, argv, serve_options, {}); }

int entry(int argc, char** argv, ServeOptionsMaker serve_options, const LoginPathOptions& login) {
  // Left to itself the allocator gives each thread that allocates while another does an arena of
  // its own, up to eight a processor core, and each arena keeps what was freed in it: a day of
  // fifty agents, their readers and the MCP connections ends with 64 arenas holding several times
  // what is in use. A few arenas serve the daemon's threads as fast. Settled before any thread.
  ::mallopt(M_ARENA_MAX, 4);
  orbrand_store::leave_sqlite_memory_statistics_off();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool serving = serve_mode(words);
  // Only a serving daemon rests its store; a command's stores keep SQLite's own caches.
  if (serving) orbrand_store::keep_pages_clients_read();
  // Asked before anything of serving is set up: output to the terminal, no daemon started.
  if (const auto usage = serving ? serve_help(words) : std::nullopt) {
    std::fputs(usage->c_str(), stdout);
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  if (serving && std::getenv("ORBRAND_LOG_TO_FILE") != nullptr) redirect_output_to_log_file(orbrand_ipc::home());
  install_logger();
  // Asked beside serving: a slow login profile must not keep clients from the socket. Made
  // before the runtime's threads exist; the PATH it sets is what every later child inherits.
  std::optional<LoginPathQuestion> login_path;
  if (serving) {
    // Every client holds a descriptor; no child starts with the raised limit.
    base::raise_descriptor_limit();
    // OpenSSL reads its configuration file once, at its first use, through a descriptor opened
    // without close-on-exec: read now, before any thread exists, no child can inherit it.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    login_path.emplace(login);
  }

  // No thread for the question (the user out of processes): the runtime could not start either.
  base::Result<void> result = login_path ? login_path->started() : base::Result<void>{};
  if (result) {
    try {
      // One thread of the blocking pool stays however long the daemon is idle: the user's first
      // read after a minute away would otherwise start a thread and fault in its stack and heap
      // anew. The others a burst of agents' calls started (a hundred and more, each with its
      // stack) go half a minute after it.
      Runtime runtime(Runtime::Options{.blocking = {.idle = std::chrono::seconds(30), .kept = 1}});
      result = runtime.block_on(serve_options ? run(words, serve_options) : run(words));
      runtime.leave();
    } catch (const std::exception& failure) {
      result = base::fail(failure.what());
    }
  }
  login_path.reset();  // a shell still asked is given up: the daemon has ended
  spdlog::shutdown();  // flushes the log before the report
  if (result) return EXIT_SUCCESS;
  std::fputs(error_report(result.error()).c_str(), stderr);
  std::fflush(stderr);
  return EXIT_FAILURE;
}

}  // namespace orbrandd
