#include "orbrand_ipc/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace orbrand_ipc {
namespace {

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> process_account_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  // The buffer doubles on ERANGE up to a sane bound: a real entry is a few hundred bytes.
  while (buffer.size() <= (std::size_t{1} << 20)) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// The user's home folder: HOME, else the user database. Without one the program cannot go on.
std::filesystem::path user_home(const PathEnvironment& environment) {
  if (auto home = environment.variable("HOME")) return std::filesystem::path(std::move(*home));
  if (auto home = environment.account_home()) return std::filesystem::path(std::move(*home));
  std::fputs("no home directory\n", stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

PathEnvironment PathEnvironment::of_process() { return PathEnvironment{process_variable, process_account_home}; }

std::filesystem::path home(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_HOME")) return std::filesystem::path(std::move(*value));
  return user_home(environment) / ".orbrand";
}

std::filesystem::path socket_path(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_SOCKET")) return std::filesystem::path(std::move(*value));
  return home(environment) / "run" / "orbrandd.sock";
}

std::filesystem::path database_path(const PathEnvironment& environment) { return home(environment) / "orbrand.db"; }

std::filesystem::path folders_dir(const PathEnvironment& environment) {
  if (auto value = environment.variable("ORBRAND_FOLDERS")) return std::filesystem::path(std::move(*value));
  return user_home(environment) / "Orbrand";
}

std::filesystem::path home() { return home(PathEnvironment::of_process()); }
std::filesystem::path socket_path() { return socket_path(PathEnvironment::of_process()); }
std::filesystem::path database_path() { return database_path(PathEnvironment::of_process()); }
std::filesystem::path folders_dir() { return folders_dir(PathEnvironment::of_process()); }

}  // namespace orbrand_ipc
