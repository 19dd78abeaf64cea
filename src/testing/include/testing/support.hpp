#pragma once
// Helpers shared by the test programs: outside oracles, temporary homes, child programs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// True under CI=true: a missing outside program is then a failure, never a silent skip.
bool in_ci();

// The source tree and the build folder of the test programs. Compiled into this library alone,
// so that the test programs' own files stay the same wherever the tree is cloned (and a compiler
// cache serves a clone in another folder).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Whether the program at an absolute path exists and is executable.
bool have_program(const std::string& path);

struct RunOutput {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program (argv[0] an absolute path) with the given standard input, waits for it and
// reaps it. Extra environment entries ("NAME=value") are added to the test's own environment,
// each in place of an inherited entry of the same name.
RunOutput run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& extra_env = {});

// The user a test runs again as when the tests run as root, to show what an ordinary user's
// daemon does: uid 1000 where the system names such a user, else nobody (65534).
unsigned ordinary_uid();

// Runs `/usr/bin/python3 -c script args...`.
RunOutput python(const std::string& script, const std::vector<std::string>& args = {},
                 const std::string& input = {});

// The threads and open descriptors of this process, to show that something started and stopped
// many times left none of either behind.
struct OwnResources {
  std::size_t threads = 0;
  std::vector<std::string> descriptors;  // "number -> what it refers to", in number order

  friend bool operator==(const OwnResources&, const OwnResources&) = default;
};
OwnResources own_resources();

// While it lives, no thread or process more can start in this program: its RLIMIT_NPROC is 1,
// which every user's count of processes, this one among them, reaches. Then the limit is back.
class NoMoreProcesses {
 public:
  NoMoreProcesses();
  ~NoMoreProcesses();
  NoMoreProcesses(const NoMoreProcesses&) = delete;
  NoMoreProcesses& operator=(const NoMoreProcesses&) = delete;

 private:
  std::uint64_t before_soft_ = 0;
};

// A port on which nothing listens on 127.0.0.1 (bound and closed again).
std::uint16_t unused_port();

// The sanitizers this program was built with (`make sanitize`, `make tsan`).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool under_thread_sanitizer = true;
#else
inline constexpr bool under_thread_sanitizer = false;
#endif
// g++ names no macro for UndefinedBehaviorSanitizer: this asks whether its checks are linked in.
bool under_undefined_sanitizer();

// How many times the memory a process holds grows under its sanitizer: ThreadSanitizer keeps a
// shadow four times the size of every page the program has touched, and a smaller one beside it,
// until the process ends; AddressSanitizer pads every block and holds freed ones a while to catch
// a late use. Rows that bound memory multiply their allowances by it.
inline constexpr std::size_t sanitizer_memory_factor =
    under_thread_sanitizer ? 5 : under_address_sanitizer ? 3 : 1;

// A temporary folder removed with the object; `ORBRAND_HOME` points at it while it lives.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Sets one environment variable (or unsets it, given nullptr) for a scope, then puts the old value back. Threads
// reading the environment meanwhile are safe: a new variable replaces the array instead of growing it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string previous_;
  bool had_previous_ = false;
};

// Sets one environment variable for the rest of the program, as safely as ScopedEnv does.
void set_env(const char* name, const char* value);

// The local time zone for one scope: `TZ` set to the value, or unset for nullptr.
class ScopedTz : public ScopedEnv {
 public:
  explicit ScopedTz(const char* value) : ScopedEnv("TZ", value) {}
};

}  // namespace testing_support

// Skips the test (or fails it under CI=true) when an outside program is missing.
#define REQUIRE_PROGRAM(path)                                                          \
  do {                                                                                 \
    if (!::testing_support::have_program(path)) {                                      \
      if (::testing_support::in_ci()) FAIL() << "missing outside program " << (path);  \
      GTEST_SKIP() << "skipped: missing outside program " << (path);                   \
    }                                                                                  \
  } while (0)

// Skips a row that cannot hold in a program built with a sanitizer (`under` is one of the
// under_*_sanitizer answers above), saying why; everywhere else the row runs.
#define SKIP_UNDER_SANITIZER(under, why)                                      \
  do {                                                                        \
    if (under) GTEST_SKIP() << "skipped under this sanitizer: " << (why);     \
  } while (0)

// REQUIRE_PROGRAM for Debian's python3 plus a module it must import (e.g. "croniter").
#define REQUIRE_PYTHON_MODULE(module)                                                          \
  do {                                                                                         \
    REQUIRE_PROGRAM("/usr/bin/python3");                                                       \
    if (::testing_support::python("import " module).exit_code != 0) {                          \
      if (::testing_support::in_ci()) FAIL() << "missing python3 module " << (module);         \
      GTEST_SKIP() << "skipped: missing python3 module " << (module);                          \
    }                                                                                          \
  } while (0)
