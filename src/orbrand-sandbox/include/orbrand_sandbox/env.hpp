#pragma once
// The whole environment of a confined agent program: a few harmless variables of the user's
// login, its home and temporary folders, and the egress proxy when there is one.

#include <filesystem>
#include <optional>
#include <string>

#include "tavik_provider/session.hpp"

namespace orbrand_sandbox::env {

// PATH, LANG, LC_ALL, LC_CTYPE, USER, LOGNAME, SHELL and TZ from the daemon's environment when
// set and valid UTF-8; HOME, TMPDIR, TMP and TEMP from the arguments (invalid UTF-8 replaced);
// with a proxy address the four proxy variables and NO_PROXY/no_proxy for loopback.
tavik_provider::Pairs for_run(const std::filesystem::path& home, const std::filesystem::path& tmp,
                              const std::optional<std::string>& proxy);

}  // namespace orbrand_sandbox::env
