#include "base/oom_score.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

#include "base/fd.hpp"

namespace base::oom_score {

namespace {

constexpr const char* own = "/proc/self/oom_score_adj";

Result<int> read_own() {
  const Fd fd(::open(own, O_RDONLY | O_CLOEXEC));
  if (!fd) return system_error(errno).context(std::string("reading ") + own);
  char text[16] = {};
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return system_error(got < 0 ? errno : EIO).context(std::string("reading ") + own);
  int score = 0;
  std::from_chars(text, text + got, score);
  return score;
}

// 0, or the errno of the refusal (EACCES below the least score this process may have).
int write_own(int score) {
  const Fd fd(::open(own, O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  const std::string text = std::to_string(score);
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
}

// The score before the first `lower_own` that lowered it.
struct Lowered {
  std::mutex mutex;
  bool lowered = false;
  int before = 0;
};

Lowered& lowered() {
  static auto* made = new Lowered();  // never destroyed: a child may be started while the program exits
  return *made;
}

}  // namespace

Result<int> lower_own(int wanted) {
  const int before = TRY(read_own());
  if (wanted >= before) return before;
  // The kernel refuses a score below the least one this process may have, and says nothing of
  // that least: the lowest accepted score lies between `wanted` and `before`.
  int refused = wanted - 1;
  int accepted = before;
  if (const int code = write_own(wanted); code == 0) {
    accepted = wanted;
  } else if (code != EACCES) {
    return system_error(code).context(std::string("writing ") + own);
  } else {
    refused = wanted;
  }
  while (accepted - refused > 1) {
    const int middle = refused + (accepted - refused) / 2;
    if (write_own(middle) == 0) {
      accepted = middle;
    } else {
      refused = middle;
    }
  }
  if (accepted < before) {
    auto& state = lowered();
    std::lock_guard lock(state.mutex);
    // A second lowering keeps the score from before the first.
    if (!state.lowered) state.before = before;
    state.lowered = true;
  }
  return accepted;
}

std::optional<int> for_children() {
  auto& state = lowered();
  std::lock_guard lock(state.mutex);
  if (!state.lowered) return std::nullopt;
  return state.before;
}

}  // namespace base::oom_score
