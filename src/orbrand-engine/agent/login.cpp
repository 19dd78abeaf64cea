// Starting the sign-ins of the agent families, and waiting for them in the background.

#include "orbrand_engine/agent/login.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/child.hpp"
#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "agent/log.hpp"
#include "agent/preparing.hpp"
#include "base/beneath.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/agent/lookup.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "tavik_provider/find_executable.hpp"
#include "tavik_provider/process.hpp"

namespace orbrand_engine {

namespace fs = std::filesystem;
namespace child = agent::child;

// What runs when a watched program has ended, on its thread, with its raw wait status (none when
// something else reaped it).
using Ended = std::function<void(std::optional<int> status)>;

struct SignIns::State {
  struct Watch {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  FindTerminal find_terminal;
  int stop = -1;  // an eventfd, readable once the owner goes
  mutable std::mutex mutex;
  std::list<Watch> watches;

  explicit State(FindTerminal terminal) : find_terminal(std::move(terminal)) {
    stop = ::eventfd(0, EFD_CLOEXEC);
  }

  ~State() {
    const std::uint64_t one = 1;
    // Cannot fail for an eventfd far below its maximum.
    if (stop >= 0) {
      [[maybe_unused]] const auto wrote = ::write(stop, &one, sizeof one);
    }
    std::list<Watch> all;
    {
      std::lock_guard lock(mutex);
      all.swap(watches);
    }
    for (auto& watch : all) watch.thread.join();
    if (stop >= 0) ::close(stop);
  }

  // Waits for the program on a thread of its own. When the owner goes first, the program is let
  // go (a window of the user's) or killed and reaped.
  base::Result<void> watch(child::Process process, bool let_go_at_stop, Ended ended) {
    // Without the descriptor nothing could end the wait when the owner goes.
    if (stop < 0) return base::fail("no descriptor to end the wait for a sign-in");
    std::lock_guard lock(mutex);
    std::erase_if(watches, [](Watch& watch) {
      if (!watch.done) return false;
      watch.thread.join();
      return true;
    });
    auto& watch = watches.emplace_back();
    try {
      watch.thread = std::thread(
          [stop = stop, process = std::move(process), let_go_at_stop, ended = std::move(ended), &watch]() mutable {
            if (const auto end = process.wait(stop)) {
              try {
                ended(end->status);
              } catch (const std::exception& error) {
                agent::detail::log()->error("after a sign-in ended: {}", error.what());
              }
            } else if (let_go_at_stop) {
              process.let_go();
            }
            // What the end holds (a sign-in's own folder) goes before the sign-in counts as ended.
            ended = nullptr;
            watch.done = true;
          });
    } catch (const std::system_error& error) {
      watches.pop_back();
      return base::fail(error.code().message()).context("starting the thread that waits for a sign-in");
    }
    return {};
  }
};

std::optional<fs::path> find_terminal() {
  static const fs::path system[] = {"/usr/bin"};
  return tavik_provider::find_executable("x-terminal-emulator", system);
}

SignIns::SignIns(FindTerminal terminal) : state_(std::make_unique<State>(std::move(terminal))) {}
SignIns::~SignIns() = default;

std::size_t SignIns::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& watch : state_->watches) count += watch.done ? 0 : 1;
  return count;
}

namespace {

using orbrand_ipc::AgentKind;

bool has_display() { return agent::detail::variable("DISPLAY") || agent::detail::variable("WAYLAND_DISPLAY"); }

// Claude Code's `setup-token` in a terminal window: the program and its words are the terminal's
// arguments after -e (Debian's x-terminal-emulator takes them as separate words), so no shell
// reads the path.
base::Result<void> claude_login(SignIns::State& sign_ins) {
  const auto program = TRY(agent::detail::family_program(AgentKind::Claude));
  const auto terminal = sign_ins.find_terminal ? sign_ins.find_terminal() : std::nullopt;
  if (!terminal || !has_display())
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.agent.no_terminal",
                                           {{"program", base::utf8::repair(program.native())}}));

  child::Command command;
  command.program = *terminal;
  command.args = {"-e", program.native(), "setup-token"};
  command.outlives_daemon = true;
  auto process = TRY_CONTEXT("starting " + terminal->string(), child::Process::start(command));
  return sign_ins.watch(std::move(process), true, [](std::optional<int> status) {
    if (status && *status != 0)
      agent::detail::log()->warn("the terminal of Claude Code's sign-in ended with {}",
                                 tavik_provider::process::exit_status_text(*status));
  });
}

}  // namespace

namespace agent {
namespace {

// The most a file the sign-in leaves may hold to be kept.
constexpr std::size_t sign_in_file_limit = std::size_t{1} << 20;

// A folder of one sign-in's own in H/sign-ins, which no agent reaches; taken away with the object.
class SignInFolder {
 public:
  static base::Result<std::shared_ptr<SignInFolder>> make(const fs::path& home, std::string_view family) {
    const fs::path all = home / "sign-ins";
    auto within = TRY(base::Folder::made_at(home, all, 0700).context("creating " + all.string()));
    if (::fchmod(within.fd(), 0700) != 0) return base::fail(std::strerror(errno)).context("creating " + all.string());
    // Those of daemons that have ended (named by their process) go first.
    for (const auto& left : within.entries().value_or(std::vector<std::string>{})) {
      const auto dash = left.find('-');
      const pid_t owner = dash == std::string::npos ? 0 : static_cast<pid_t>(std::atol(left.c_str() + dash + 1));
      std::error_code ignored;
      if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) fs::remove_all(all / left, ignored);
    }
    static std::atomic<std::uint64_t> made{0};
    const std::string name =
        std::string(family) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    auto folder = TRY(within.make(name, 0700).context("creating " + (all / name).string()));
    return std::shared_ptr<SignInFolder>(new SignInFolder(std::move(folder)));
  }
  ~SignInFolder() {
    std::error_code ignored;
    fs::remove_all(folder_.path(), ignored);
  }
  SignInFolder(const SignInFolder&) = delete;
  SignInFolder& operator=(const SignInFolder&) = delete;

  const base::Folder& folder() const { return folder_; }

 private:
  explicit SignInFolder(base::Folder folder) : folder_(std::move(folder)) {}
  base::Folder folder_;
};

// What a finished sign-in left in its own folder (its files beside the daemon's settings) into the
// agents' folder, each replacing the one there.
base::Result<void> keep_sign_in(const base::Folder& from, const base::Folder& agents) {
  for (const auto& name : TRY(from.entries())) {
    struct stat status {};
    if (name == "config.toml" || name.starts_with(".") ||
        ::fstatat(from.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    const auto content = detail::small_file(from.through(name), sign_in_file_limit);
    if (!content) return base::fail("reading " + from.path(name).string());
    TRY(detail::clear_way(agents, name));
    TRY(detail::replace_file(agents, name, *content, true).context("writing " + agents.path(name).string()));
  }
  return {};
}

struct GrokSignIn {
  child::Process process;
  std::shared_ptr<SignInFolder> own;
};

// `grok login`, its standard streams on the null device. The daemon's Grok folder is every Grok
// agent's to write: a program run outside the sandbox must read nothing an agent put there, so the
// sign-in runs with a folder of its own as its home, holding the daemon's settings alone, and what
// it leaves there goes into the Grok folder once it succeeded.
base::Result<GrokSignIn> grok_login(const fs::path& home) {
  const auto program = TRY(detail::family_program(AgentKind::Grok));
  TRY(detail::make_agent_folder(home, "grok"));
  auto own = TRY(SignInFolder::make(home, "grok"));
  TRY(detail::replace_file(own->folder(), "config.toml", grok_config));

  child::Command command;
  command.program = program;
  command.args = {"login"};
  command.env = {{"GROK_HOME", own->folder().path().native()}};
  auto process = TRY_CONTEXT("starting grok login", child::Process::start(command));
  return GrokSignIn{std::move(process), std::move(own)};
}

}  // namespace
}  // namespace agent

base::Result<void> agent_login(AgentKind kind, const fs::path& home, orbrand_store::SharedStore& store,
                               orbrand_vault::Vault& vault, const EventSink& events, SignIns& sign_ins,
                               const ProgramRuns& runs) {
  switch (kind) {
    case AgentKind::Tavik:
      return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.agent.tavik_own_login"));
    case AgentKind::Claude: return claude_login(*sign_ins.state_);
    case AgentKind::Grok: break;
  }
  auto started = TRY(agent::grok_login(home));
  Ended ended = [home, &store, &vault, events, runs, own = std::move(started.own)](std::optional<int> status) {
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      auto kept = [&]() -> base::Result<void> {
        const auto agents = TRY(agent::detail::make_agent_folder(home, "grok"));
        return agent::keep_sign_in(own->folder(), agents);
      }();
      if (kept) {
        set_refused(store, AgentKind::Grok, false);
      } else {
        agent::detail::log()->warn("keeping Grok Build's sign-in: {}", kept.error().to_string());
      }
    }
    auto agents = all_agents(home, store, vault, runs);
    if (events) events(orbrand_ipc::Event(orbrand_ipc::Event::Agents{std::move(agents)}));
  };
  return sign_ins.state_->watch(std::move(started.process), false, std::move(ended));
}

}  // namespace orbrand_engine
