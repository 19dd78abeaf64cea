#pragma once
// The program's entry: the mode, the process set-up before any thread exists, the runtime, and
// a failure reported as "Error: …" with its causes and exit status 1.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "orbrandd/login_path.hpp"

namespace orbrandd {

// No words, or "serve" first (exactly; later words do not matter).
bool serve_mode(const std::vector<std::string>& words);

// What standard error shows for a failure: "Error: " and the message, then, when there are
// causes, a blank line, "Caused by:" and each cause indented by four spaces (numbered from 0
// when there are two or more); a line feed at the end.
std::string error_report(const base::Error& error);

// Every word must be UTF-8 text; the first that is not fails, naming its place.
base::Result<void> check_words(const std::vector<std::string>& words);

// In serve mode, starts this program again (the same process, the same words) with the C
// library's per-thread caches of freed blocks turned off, which the library reads only as a
// process starts; the daemon's children are given the environment as it was. Returns when the
// process runs with that setting already, the user chose the cache's size, or it cannot start
// again. Called first thing in `main`, before any thread exists.
void start_without_thread_caches(int argc, char** argv);

struct ServeOptions;
// What serve mode runs with, made once it is chosen.
using ServeOptionsMaker = base::Result<ServeOptions> (*)();

// The whole program: returns its exit status.
int entry(int argc, char** argv);
// The same with serve mode's options made by `serve_options` (the test daemon's).
int entry(int argc, char** argv, ServeOptionsMaker serve_options);
// The same with the login shell asked as `login` says (the test daemon's time limit).
int entry(int argc, char** argv, ServeOptionsMaker serve_options, const LoginPathOptions& login);

}  // namespace orbrandd
