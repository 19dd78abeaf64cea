#pragma once
// Where the daemon, its command line and the app keep things. Nothing here touches the disk:
// callers create what they need.
//
// Environment values are taken as the bytes they are (no UTF-8 needed), and a variable set to
// "" is used as it stands. When a default needs the user's home folder and there is none, the
// program stops with "no home directory".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orbrand_ipc {

// ORBRAND_HOME, else the user's home folder's ".orbrand".
std::filesystem::path home();
// ORBRAND_SOCKET, else home()/run/orbrandd.sock.
std::filesystem::path socket_path();
// home()/orbrand.db; ORBRAND_HOME moves it.
std::filesystem::path database_path();
// ORBRAND_FOLDERS, else the user's home folder's "Orbrand" (ORBRAND_HOME does not move it).
std::filesystem::path folders_dir();

// What the path functions read, so tests can supply it.
struct PathEnvironment {
  // The value of an environment variable, or nothing when it is not set.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The home folder in the user database for the current user, or nothing.
  std::function<std::optional<std::string>()> account_home;

  // The process's environment and the user database.
  static PathEnvironment of_process();
};

std::filesystem::path home(const PathEnvironment& environment);
std::filesystem::path socket_path(const PathEnvironment& environment);
std::filesystem::path database_path(const PathEnvironment& environment);
std::filesystem::path folders_dir(const PathEnvironment& environment);

}  // namespace orbrand_ipc
