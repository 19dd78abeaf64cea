// The run environment of a confined agent.

#include "orbrand_sandbox/env.hpp"

#include <cstdlib>

#include "base/search_path.hpp"
#include "base/utf8.hpp"

namespace orbrand_sandbox::env {

// Builds the variable list from nothing rather than by filtering the daemon's environment, so a
// variable not named here, such as a key the daemon holds, is not in the result.
tavik_provider::Pairs for_run(const std::filesystem::path& home, const std::filesystem::path& tmp,
                              const std::optional<std::string>& proxy) {
  tavik_provider::Pairs pairs;
  base::search_path::wait();  // the agent finds its tools on the login shell's PATH
  for (const char* name : {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "USER", "LOGNAME", "SHELL", "TZ"}) {
    const char* value = std::getenv(name);
    // An unset variable is left out, not passed as empty; a value with invalid UTF-8 is dropped
    // whole, unlike the paths below, which are repaired.
    if (value != nullptr && base::utf8::is_valid(value)) pairs.emplace_back(name, value);
  }
  pairs.emplace_back("HOME", base::utf8::repair(home.native()));
  const std::string temporary = base::utf8::repair(tmp.native());
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) pairs.emplace_back(name, temporary);
  if (proxy) {
    // Programs differ in which spelling they read, so both are set.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      pairs.emplace_back(name, *proxy);
    for (const char* name : {"NO_PROXY", "no_proxy"}) pairs.emplace_back(name, "127.0.0.1,localhost,::1");
  }
  return pairs;
}

}  // namespace orbrand_sandbox::env
