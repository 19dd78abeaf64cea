/*
 * Runs a session bus of its own with gnome-keyring's Secret Service on it, in one folder, and
 * takes both down again. The constructor picks the folder and calls start, which writes the bus
 * configuration, spawns dbus-run-session around a small shell script, reads the bus address from
 * the script's output and asks the bus until the keyring is there. The open write end of the
 * script's input, input_, keeps the session alive, and stop closes it and reaps the children.
 * environment and secret_tool rest on address_, so they serve only after start has read it.
 */
#include "testing/keyring_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long the bus and the keyring may take to come up on a loaded machine, and to go.
constexpr auto start_limit = 120s;
// Holds for each wait in stop, not for the whole: two waits for the session and two for the bus
// can add up to 40 s.
constexpr auto stop_limit = 10s;

// The session bus of a desktop, less the service folders: nothing is started on demand (no
// second keyring, no prompter), so a test sees only the programs it started.
std::string bus_configuration(const fs::path& folder) {
  // With unix:dir= the daemon makes a socket under a random name in that folder, so the address
  // cannot be known beforehand and start has to read it from the session's output.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + (folder / "bus").string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" + (folder / "services").string() + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "  <limit name=\"max_message_size\">1000000000</limit>\n"
         "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
         "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
         "</busconfig>\n";
}

// Polls, since waitpid has no time limit of its own. True also when waitpid fails for another
// reason than EINTR, as with ECHILD for a process that is not, or no longer, a child; false means
// the process was still running at the deadline.
bool wait_reaped(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The bus daemon among dbus-run-session's children. dbus-run-session signals it to end but does
// not wait for it, so this process (a subreaper, see start) inherits it and reaps it.
pid_t bus_daemon_of(pid_t session) {
  // The kernel lists the process ids of the children here, separated by blanks. If the file cannot
  // be read the loop does not run, and the -1 makes stop skip the bus.
  const auto children = "/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children";
  std::ifstream list(children);
  pid_t child = 0;
  while (list >> child) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "dbus-daemon") return child;
  }
  return -1;
}

}  // namespace

// create_directory gives false for a name that exists already, so the folder returned is one this
// call made. After 100 failed tries the path is empty, which the constructor reports.
fs::path KeyringSession::make_folder() {
  std::random_device random;
  const auto base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("orbrand-keyring-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, ec);
      return candidate;
    }
  }
  return {};
}

// A failed start does not throw; it leaves its reason in error_. A folder named in the options is
// kept at the end, while one made here is marked for removal.
KeyringSession::KeyringSession(KeyringOptions options) {
  folder_ = options.folder;
  if (folder_.empty()) {
    folder_ = make_folder();
    remove_folder_ = true;
  }
  if (folder_.empty()) {
    error_ = "cannot make a folder for the keyring";
    return;
  }
  if (!start(options)) {
    if (error_.empty()) error_ = "the keyring did not start";
    // The session's standard error goes to this file, so it tells what the programs themselves
    // complained of.
    std::ifstream log(folder_ / "session.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (!text.empty()) error_ += "; its log:\n" + text;
    stop();
  }
}

// The session ends first, so that its programs no longer write into the folder while it is being
// removed.
KeyringSession::~KeyringSession() {
  stop();
  bus_env_.reset();
  if (remove_folder_ && !folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::vector<std::string> KeyringSession::environment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (folder_ / "home").string(),
          "XDG_RUNTIME_DIR=" + (folder_ / "run").string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
          "XDG_CONFIG_HOME=" + (folder_ / "config").string(), "XDG_CACHE_HOME=" + (folder_ / "cache").string()};
}

RunOutput KeyringSession::secret_tool(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {keyring_programs::secret_tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, environment());
}

bool KeyringSession::start(const KeyringOptions& options) {
  for (const char* sub : {"home", "run", "data", "config", "cache", "bus", "services"}) {
    std::error_code ec;
    fs::create_directories(folder_ / sub, ec);
    // The XDG base directory specification wants the runtime folder open to its owner alone.
    fs::permissions(folder_ / sub, fs::perms::owner_all, ec);
  }
  const fs::path config = folder_ / "session.conf";
  {
    // The block closes the stream, which flushes the file before the bus daemon is started to read
    // it.
    std::ofstream out(config, std::ios::trunc);
    out << bus_configuration(folder_);
    if (!out) {
      error_ = "cannot write " + config.string();
      return false;
    }
  }

  // The shell starts the keyring (the password, if any, read from the first line of its input),
  // prints the bus address and waits for the end of its input: when this process closes it, or
  // ends in any way, the shell ends the keyring and dbus-run-session ends the bus.
  std::string keyring = std::string(keyring_programs::gnome_keyring_daemon) + " --foreground --components=secrets";
  // IFS= and -r keep blanks and backslashes of the password, and printf adds no newline, because
  // --unlock takes its input up to the end as the password. The keyring's own output is thrown
  // away so that the address is the first line printed. $! is the last process of the pipeline,
  // the keyring, and waiting for it keeps the bus up until it has gone.
  const std::string script =
      (options.unlock ? "IFS= read -r password; printf '%s' \"$password\" | " + keyring + " --unlock"
                      : keyring + " </dev/null") +
      " >/dev/null & keyring=$!; printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; "
      "while IFS= read -r line; do :; done; kill $keyring 2>/dev/null; wait $keyring";
  std::vector<std::string> argv = {keyring_programs::dbus_run_session, "--config-file=" + config.string(), "--",
                                   "/bin/sh", "-c", script};

  // The session's own HOME and XDG folders, and no display for a prompt to open on.
  const auto replaced = [](std::string_view entry) {
    // The equals sign makes the prefix match whole names: "HOME=" takes out HOME but leaves a
    // variable such as HOMEPAGE.
    for (std::string_view name : {"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=",
                                  "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
      if (entry.starts_with(name)) return true;
    return false;
  };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env_store.emplace_back(*e);
  // address_ is not known yet, and dbus-run-session sets the variable for the script itself.
  for (auto& entry : environment())
    if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_store.push_back(entry);

  // Orphans of our children (the bus daemon, once dbus-run-session ends) come to this process,
  // so that it can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Close-on-exec matters for in[1]: a child that inherited it would hold the script's input open,
  // and closing input_ would no longer end the session. The dup2 actions give the child copies
  // without the flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const int log = ::open((folder_ / "session.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (log >= 0) posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a session that will not end can be killed whole.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child, which is why stop can signal -session_pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (auto& a : argv) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (auto& e : env_store) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  const int rc = posix_spawn(&session_pid_, argv[0].c_str(), &actions, &attributes, arg_ptrs.data(),
                             env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (log >= 0) ::close(log);
  if (rc != 0) {
    session_pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    error_ = "starting " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  input_ = in[1];
  if (options.unlock) {
    // The newline ends the script's read: "abc" is sent as four bytes. The pipe stays open
    // afterwards, as its end is the signal to stop.
    const std::string line = options.password + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(input_, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }

  // The first line: the bus address.
  std::string line;
  // One deadline covers both the address and the wait for the keyring below.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file can show here because this process closed its own copy of out[1] after the
    // spawn; it means the session ended without a full line.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  address_ = line.substr(0, line.find('\n'));
  if (line.find('\n') == std::string::npos || address_.empty()) {
    error_ = "dbus-run-session gave no bus address";
    return false;
  }
  // Looked up while dbus-run-session lives, because the daemon is no longer listed as its child
  // once it has ended.
  bus_pid_ = bus_daemon_of(session_pid_);

  // Ready when the keyring owns the Secret Service's name on the bus.
  const std::vector<std::string> ask = {keyring_programs::dbus_send, "--session", "--dest=org.freedesktop.DBus",
                                        "--print-reply", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.secrets"};
  while (true) {
    const RunOutput answer = run(ask, {}, {"DBUS_SESSION_BUS_ADDRESS=" + address_});
    if (answer.exit_code == 0 && answer.out.find("boolean true") != std::string::npos) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the keyring did not appear on the bus within " + std::to_string(start_limit.count()) + " s";
      return false;
    }
    int status = 0;
    if (::waitpid(session_pid_, &status, WNOHANG) == session_pid_) {
      // That waitpid reaped the session, so its number may be given to another process; stop must
      // not signal it.
      session_pid_ = -1;
      error_ = "the bus and the keyring ended before the keyring appeared on the bus";
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
  return true;
}

// Can run twice, after a failed start and again from the destructor, since the descriptor and the
// process ids are reset to -1. Closing the input lets the script end in order; the whole group is
// killed only when that takes too long.
void KeyringSession::stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (session_pid_ <= 0) return;
  if (!wait_reaped(session_pid_, stop_limit)) {
    ::kill(-session_pid_, SIGKILL);
    wait_reaped(session_pid_, stop_limit);
  }
  session_pid_ = -1;
  // Comes after the session's end, for only then is the daemon a child of this process. Asked
  // earlier, waitpid would fail with ECHILD and wait_reaped would return true at once.
  if (bus_pid_ > 0 && !wait_reaped(bus_pid_, stop_limit)) {
    ::kill(bus_pid_, SIGKILL);
    wait_reaped(bus_pid_, stop_limit);
  }
  bus_pid_ = -1;
}

}  // namespace testing_support
