#pragma once
// Starting the daemon program that sits beside the app. Private to the client.

#include <filesystem>

#include "base/result.hpp"

namespace orbrand::client {

// Starts `<app_dir>/orbrandd` with no arguments in a process group of its own, standard input
// from /dev/null and both outputs appended to `<home>/logs/orbrandd.log`, and returns once it
// runs (or could not be started). The app keeps no handle to it.
base::Result<void> start_daemon(const std::filesystem::path& app_dir, const std::filesystem::path& home);

// Starts the program with no arguments in a session of its own, standard input from /dev/null
// and both outputs to it, and returns once it runs (or could not be started). Nothing of the app
// stays attached to it.
base::Result<void> start_program(const std::filesystem::path& program);

}  // namespace orbrand::client
