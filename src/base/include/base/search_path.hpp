#pragma once
// The PATH on which programs are found. The daemon serves while the user's login shell is still
// being asked for its PATH; until that answer is in, whoever looks for a program on PATH or hands
// PATH to a child waits for it, so nothing is looked for on the bare PATH the daemon started with.
// Outside the daemon nothing is ever expected and every call returns at once.

#include <optional>
#include <string>

namespace base::search_path {

// PATH is about to change: from now on `wait` blocks until `settle`. `waiting`, when given, is
// called by each wait that has to block, before it blocks (the daemon logs it).
void expect(void (*waiting)() = nullptr);
// PATH is final: set to `path` when given, then every waiter goes on.
void settle(const std::optional<std::string>& path);
// Returns once PATH is final; at once when no change is expected.
void wait();
// The final PATH; nothing when it is unset.
std::optional<std::string> get();

// Sets an environment variable while other threads may read the environment: an existing one is
// replaced in place (setenv keeps the old text); a new one goes into a copy of the array that
// takes the old one's place in one store, since growing it with realloc could free it under a
// reader. Every array and text made for that stays allocated until the program ends.
void set_variable(const char* name, const char* value);

}  // namespace base::search_path
