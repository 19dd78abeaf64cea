#pragma once
// How orbrand-confine fails: one line on standard error and exit status 126, so the session's
// exit text names the cause.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace confine {

inline constexpr int failed = 126;

// Also the agent's side of the fork ends here: _Exit runs nothing the parent set up.
[[noreturn]] inline void fail(const std::string& cause) {
  std::fprintf(stderr, "orbrand-confine: %s\n", cause.c_str());
  std::_Exit(failed);
}

[[noreturn]] inline void fail_with(const std::string& cause, int code) { fail(cause + ": " + std::strerror(code)); }

}  // namespace confine
