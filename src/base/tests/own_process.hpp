#pragma once
// What the tests of a process's own state share: its OOM score read and set through /proc, and a
// child process of the test in which to change that state.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace own_process {

inline int own_score() {
  std::ifstream file("/proc/self/oom_score_adj");
  int score = 0;
  file >> score;
  return score;
}

inline bool set_own_score(int score) {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(score);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Runs `steps` in a child process of the test (they change the process's own score, limits or
// signals), which reports what went wrong first on its standard error and ends with 1, or, when
// `steps` gives nothing, ends with 0.
template <class Steps>
void in_child(Steps&& steps) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string wrong = steps();
    if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
    std::_Exit(wrong.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace own_process
