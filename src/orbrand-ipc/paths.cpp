/*
 * Works out where the program finds its home folder, its socket, its database and its folders
 * directory. Each function takes its variables and the account's home through a PathEnvironment,
 * so a caller can pass lookups of its own; the overloads without an argument use those of the
 * process. A location's own variable, where it has one, replaces the whole derived path. Paths are
 * only put together here: nothing is created or checked on disk.
 */
#include "orbrand_ipc/paths.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/account.hpp"

namespace orbrand_ipc {
namespace {

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  // Only an absent variable gives nullopt and lets the fallback run; one set to empty text counts
  // as set.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> process_account_home() {
  auto account = base::current_account();
  if (!account) return std::nullopt;
  return std::move(account->home);
}

// The user's home folder: HOME, else the user database. Without one the program cannot go on.
std::filesystem::path user_home(const PathEnvironment& environment) {
  if (auto home = environment.variable("HOME")) return std::filesystem::path(std::move(*home));
  if (auto home = environment.account_home()) return std::filesystem::path(std::move(*home));
  std::fputs("no home directory\n", stderr);
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so the message is
  // flushed by hand first.
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

PathEnvironment PathEnvironment::of_process() { return PathEnvironment{process_variable, process_account_home}; }

std::filesystem::path home(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_HOME")) return std::filesystem::path(std::move(*value));
  return user_home(environment) / ".orbrand";
}

// Without ORBRAND_SOCKET the socket follows ORBRAND_HOME: with /srv/o there it is
// /srv/o/run/orbrandd.sock.
std::filesystem::path socket_path(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_SOCKET")) return std::filesystem::path(std::move(*value));
  return home(environment) / "run" / "orbrandd.sock";
}

std::filesystem::path database_path(const PathEnvironment& environment) { return home(environment) / "orbrand.db"; }

// Built on the user's home, not on home(), so ORBRAND_HOME does not move it: HOME=/home/a gives
// /home/a/Orbrand whatever ORBRAND_HOME holds.
std::filesystem::path folders_dir(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_FOLDERS")) return std::filesystem::path(std::move(*value));
  return user_home(environment) / "Orbrand";
}

// These read the environment anew at each call and keep no result, so a variable changed between
// two calls changes the path.
std::filesystem::path home() { return home(PathEnvironment::of_process()); }
std::filesystem::path socket_path() { return socket_path(PathEnvironment::of_process()); }
std::filesystem::path database_path() { return database_path(PathEnvironment::of_process()); }
std::filesystem::path folders_dir() { return folders_dir(PathEnvironment::of_process()); }

}  // namespace orbrand_ipc
