#pragma once
// The app's side of the speech helper orbrand-listen: finding it, starting it for the language to
// recognise, reading its JSON lines on a thread of its own into `Heard` values, asking it to
// finish, and ending it. The main window keeps one `Listening` while dictation is on.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "orbrand_app/fd.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand::listen {

// One line of the helper.
struct Heard {
  enum class Kind { Partial, Final, Error };
  Kind kind = Kind::Partial;
  std::string text;

  friend bool operator==(const Heard&, const Heard&) = default;
};

// What one line says: the first of "final", "partial" and "error" present with a string value.
// Nothing for a line that is not a JSON object or has none of them.
std::optional<Heard> heard_from_line(std::string_view line);

// Lines longer than this are skipped whole: a helper gone wrong cannot fill the app's memory.
inline constexpr std::size_t max_line = 1024 * 1024;

// The helper: `variable` (ORBRAND_LISTEN's value) as given when set, else "orbrand-listen" in
// `own_folder` when that is a regular file (links followed).
std::optional<std::filesystem::path> helper_from(const char* variable,
                                                 const std::optional<std::filesystem::path>& own_folder);
// The same for this process.
std::optional<std::filesystem::path> helper();
bool available();

// The locale the helper recognises: "nb-NO" for Norwegian, else "en-US".
std::string_view locale_id(orbrand_i18n::Lang lang) noexcept;

// "orbrand-listen is not beside the app"
inline constexpr std::string_view no_helper = "orbrand-listen is not beside the app";

// One running helper. Dropping it ends the helper: `stop`, a pause of 50 ms, SIGKILL when it
// still runs, and it is reaped; the reader thread is joined.
class Listening {
 public:
  // How the helper ended.
  struct Ended {
    int status = -1;      // the wait status, or -1 when it could not be collected
    bool killed = false;  // SIGKILL was sent
  };

  // Starts `program` with the locale as its one argument, standard error to /dev/null. `wake`
  // runs on the reader thread after each value and when the reader ends; it may only hand the
  // news on. Fails with the system's error text.
  static base::Result<std::unique_ptr<Listening>> start_program(const std::filesystem::path& program,
                                                                std::string_view locale, std::function<void()> wake);
  // The helper found by `helper`, for the app's language; fails with `no_helper` when none.
  static base::Result<std::unique_ptr<Listening>> start(std::function<void()> wake);

  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // Writes "stop\n" and closes the helper's input; later calls do nothing.
  void stop();
  // The values the reader delivered since the last call, in order.
  std::deque<Heard> take();
  // The reader has ended (after a Final or Error line, or at the end of the output) and every
  // value was taken.
  bool closed();
  pid_t pid() const noexcept { return pid_; }
  // Ends the helper as dropping does, and says how; later calls return the same.
  Ended end();

 private:
  Listening(pid_t pid, Fd input, Fd output, std::function<void()> wake);
  void read_loop(Fd output);
  void deliver(std::optional<Heard> heard, bool last);

  pid_t pid_;
  Fd input_;
  Fd cancel_;  // an eventfd that stops the reader
  std::mutex mutex_;
  std::deque<Heard> values_;
  bool reader_done_ = false;
  std::function<void()> wake_;
  std::optional<Ended> ended_;
  std::thread reader_;
};

}  // namespace orbrand::listen
