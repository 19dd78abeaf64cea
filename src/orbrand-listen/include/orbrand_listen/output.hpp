#pragma once
// The helper's standard output: JSON lines with one key, `partial`, `final` or `error`. One lock
// serialises the lines; each line, newline included, leaves in one write; the final or error line
// is the last one, and the end hook runs while the lock is still held, so nothing can follow it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orbrand_listen {

// {"key":"value"} and a line feed, compact UTF-8; bytes that are not UTF-8 become U+FFFD. An object
// that cannot be written becomes {}.
std::string json_line(std::string_view key, std::string_view value);

class Output {
 public:
  // `ended` is called with the exit status (0 after final, 1 after error) under the lock; the
  // program ends the process there.
  Output(int fd, std::function<void(int status)> ended);

  void say_partial(std::string_view text);
  void say_final(std::string_view text);
  void say_error(std::string_view message);

  bool ended() const;
  std::optional<int> status() const;

 private:
  void say(std::string_view key, std::string_view value, std::optional<int> ending);

  mutable std::mutex mutex_;
  int fd_;
  std::function<void(int)> ended_;
  std::optional<int> status_;
};

}  // namespace orbrand_listen
