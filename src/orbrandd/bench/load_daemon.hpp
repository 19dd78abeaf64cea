#pragma once
// The bench daemon of orbrandd-load (load_daemon.cpp): serves on ORBRAND_SOCKET until SIGTERM.

#include <string>
#include <vector>

namespace orbrandd_load {

// The daemon's flags after the word "daemon"; the process's exit status.
int run_daemon(const std::vector<std::string>& args);

}  // namespace orbrandd_load
