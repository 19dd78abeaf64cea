#pragma once
// A program started by a test or a benchmark (the daemon itself, the old daemon, flock): its
// output collected while it runs, its end noted the moment it comes, and on destruction killed
// with everything it started and reaped. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbrandd_test {

using namespace std::chrono_literals;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] an absolute path
  // Changes to the test's environment: a value sets, nothing removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

// One process below this one: its state letter from /proc (Z for a zombie) and its command line
// with the arguments separated by NUL bytes.
struct Descendant {
  char state = 0;
  std::string command_line;
};
// This process's descendants, however deep.
std::vector<Descendant> descendants();

class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds the text; false when the limit passes first.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds limit = 60s) const;
  bool wait_for_err(std::string_view text, std::chrono::milliseconds limit = 60s) const;
  // How often standard error holds the text.
  std::size_t count_in_err(std::string_view text) const;

  // The exit status (128 + signal when a signal ended it), or nothing while it still runs
  // after the limit. Once it has ended, what it wrote last is read before this returns.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) const;
  bool ended() const;
  std::chrono::steady_clock::time_point ended_at() const;

  void signal(int number) const;

 private:
  void read_into(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::string start_error_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_, err_;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point ended_at_{};
  bool stop_reading_ = false;
  int open_outputs_ = 2;
  std::thread reaper_, out_reader_, err_reader_;
};

// The orbrandd program of this build.
std::string daemon_program();

}  // namespace orbrandd_test
