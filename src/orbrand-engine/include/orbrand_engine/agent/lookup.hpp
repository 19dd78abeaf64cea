#pragma once
// Where the agent programs are: Grok Build's install folders, the PATH a script agent needs to
// find the interpreter its `#!/usr/bin/env` line names, and the message for a program that is not
// installed. Each call reads the daemon's environment and the disk afresh and writes nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tavik_provider/find_executable.hpp"

namespace orbrand_engine::agent {

// The first regular file named "grok" (links followed; the execute bit is not looked at) in the
// folders of PATH, then, when HOME is set, in ".grok/bin", ".local/bin", ".npm-global/bin" and
// ".bun/bin" below it, then in the system folders. None when there is none.
std::optional<std::filesystem::path> find_grok();
std::optional<std::filesystem::path> find_grok(std::span<const std::filesystem::path> system_folders);

// A complete PATH for the agent program at `program`: the folder that holds the interpreter its
// `#!/usr/bin/env` line names, then the daemon's PATH unchanged. None when the program needs no
// change (a native program, a fixed interpreter path, an interpreter already on PATH) or when
// nothing can be said (unreadable program, interpreter not found, a folder holding ":"). Reads
// at most 256 bytes of the program with one read and lists the version folders of one interpreter
// at most once.
std::optional<std::string> path_for(const std::filesystem::path& program);
std::optional<std::string> path_for(const std::filesystem::path& program,
                                    std::span<const std::filesystem::path> system_folders);

// The not-installed error, in the daemon's current language: "Claude Code (`claude`) is not on
// the PATH".
base::Error missing(std::string_view agent, std::string_view program);

}  // namespace orbrand_engine::agent
