/*
 * Checks how the login shell's PATH reaches the process: a shell is chosen, run so that it reads
 * its profile, and what it prints is merged in front of the current PATH. The first tests call
 * these steps directly, on tables of texts and on real bash and dash. The later ones go through
 * LoginPathQuestion, which asks in the background while readers of base::search_path wait for the
 * answer. Environment, child processes and log belong to the whole process, so the tests set
 * variables through scoped objects and take a LogLines mark before the step they check.
 */
#include "orbrandd/login_path.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/search_path.hpp"
#include "log_lines.hpp"
#include "tavik_provider/find_executable.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orbrandd::login_shell;
using orbrandd::merge_paths;
using orbrandd::path_from_login_shell;

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// a shell is started on it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary HOME whose .profile the login shells read (bash reads it when it has no
// .bash_profile, dash always does).
class ShellHome {
 public:
  ShellHome() : home_env_("HOME", temp_.path().c_str()) {}
  void profile(const std::string& text) { write_file(temp_.path() / ".profile", text); }
  const fs::path& path() const { return temp_.path(); }

 private:
  // Declared before home_env_, which is initialised from its path; in the other order HOME would
  // be read from an object not yet built.
  testing_support::TempHome temp_;
  testing_support::ScopedEnv home_env_;
};

TEST(LoginPath, MergesTheShellsPathWithTheCurrentOne) {
  struct Case {
    const char* name;
    const char* shell_path;
    const char* current;
    const char* want;
  };
  // The shell's text is kept exactly, and entries of the current PATH follow if they are neither
  // empty nor already there. With "/a:/b" and "/usr/bin:/a::/usr/bin", the first /usr/bin is
  // added, /a is known, the empty entry goes and the second /usr/bin is a repeat, which leaves
  // "/a:/b:/usr/bin".
  const Case cases[] = {
      {"the usual case", "/opt/homebrew/bin:/usr/bin:/bin", "/usr/bin:/bin:/usr/sbin:/sbin",
       "/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"repeats and empty entries of the current PATH go", "/a:/b", "/usr/bin:/a::/usr/bin", "/a:/b:/usr/bin"},
      {"the shell's own entries stay as they are", "/a::/a", "", "/a::/a"},
      {"nothing current", "/a", "", "/a"},
      {"a trailing colon is an empty entry of the shell's", "/a:", "/b", "/a::/b"},
      {"entries compare as exact texts", "/a/", "/a:/A", "/a/:/a:/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_paths(c.shell_path, c.current), c.want);
  }
}

TEST(LoginPath, ChoosesTheShell) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> account;
    const char* want;
  };
  // SHELL is tried first, then the account's shell, then /bin/sh; a candidate counts only if it is
  // an absolute path in valid UTF-8. The byte 0xff occurs in no UTF-8 text.
  const Case cases[] = {
      {"SHELL as it is", "/bin/dash", "/bin/bash", "/bin/dash"},
      {"SHELL not absolute", "zsh", "/bin/bash", "/bin/bash"},
      {"SHELL empty", "", "/bin/bash", "/bin/bash"},
      {"SHELL unset", std::nullopt, "/bin/bash", "/bin/bash"},
      {"SHELL not UTF-8", "/bin/\xff", "/bin/bash", "/bin/bash"},
      {"no usable shell in the user database", "zsh", "bash", "/bin/sh"},
      {"no user database entry", std::nullopt, std::nullopt, "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_shell(c.variable, c.account), c.want);
  }
}

// The process's own choice, with python's pwd module telling the user database's shell.
TEST(LoginPath, FallsBackToTheUsersShell) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const auto answer = testing_support::python("import os, pwd; print(pwd.getpwuid(os.getuid()).pw_shell, end='')");
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  // The same rule applied to the machine's own account entry: an empty or relative shell there
  // must also end at /bin/sh.
  const std::string want = !answer.out.empty() && answer.out.front() == '/' ? answer.out : "/bin/sh";
  for (const char* value : {"zsh", ""}) {
    testing_support::ScopedEnv shell("SHELL", value);
    EXPECT_EQ(login_shell(), want) << "SHELL=" << value;
  }
  testing_support::ScopedEnv shell("SHELL", "/bin/dash");
  EXPECT_EQ(login_shell(), "/bin/dash");
}

// Real login shells reading a profile in a temporary HOME.
TEST(LoginPath, AsksRealLoginShells) {
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> current;
    std::optional<std::string> want;
  };
  // A want of nullopt means that the output is no usable PATH and the caller keeps what it has.
  // Otherwise the whole output counts, less the white space around it, so a greeting without a
  // line end sticks to the first entry: "hi" and "/bin:/usr/bin" become "hi/bin:/usr/bin". The
  // doubled backslash leaves \377 for the shell's printf to turn into the byte 0xff.
  const Case cases[] = {
      {"a normal profile", "PATH=/opt/tools/bin:/usr/bin:/bin; export PATH\n", "/usr/bin:/bin:/usr/sbin:/sbin",
       "/opt/tools/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"merged without the current repeats", "PATH=/a:/b\n", "/usr/bin:/a::/usr/bin", "/a:/b:/usr/bin"},
      {"the shell's entries uncleaned", "PATH=/a::/a\n", "", "/a::/a"},
      {"no current PATH", "PATH=/a:/b\n", std::nullopt, "/a:/b"},
      {"an empty PATH changes nothing", "PATH=\n", "/usr/bin", std::nullopt},
      {"a PATH without a slash changes nothing", "PATH=bin:sbin\n", "/usr/bin", std::nullopt},
      {"output that is not UTF-8 changes nothing", "PATH=$(printf '/a\\377')\n", "/usr/bin", std::nullopt},
      {"a failing exit status still counts", "PATH=/a:/b\ntrap 'exit 3' EXIT\n", "/usr/bin", "/a:/b:/usr/bin"},
      {"a greeting without a line end", "printf hi\nPATH=/bin:/usr/bin\n", "/sbin", "hi/bin:/usr/bin:/sbin"},
      {"white space around is dropped", "PATH=' /a:/b '\n", "/c", "/a:/b:/c"},
  };
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    REQUIRE_PROGRAM(shell);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      ShellHome home;
      home.profile(c.profile);
      orbrandd_test::LogLines log;
      EXPECT_EQ(path_from_login_shell(shell, c.current), c.want);
      // The message is evaluated only when the check fails, so front() is never called on an empty
      // list.
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
  }
}

TEST(LoginPath, AShellThatCannotStartIsAWarning) {
  orbrandd_test::LogLines log;
  EXPECT_EQ(path_from_login_shell("/nonexistent/shell", "/usr/bin"), std::nullopt);
  EXPECT_EQ(log.count("warning reading the login shell's PATH: No such file or directory"), 1u);
}

// A profile that hangs: the shell and what it started are killed after the limit, the shell is
// reaped, and PATH stays.
TEST(LoginPath, AShellThatDoesNotAnswerIsKilled) {
  REQUIRE_PROGRAM("/bin/bash");
  ShellHome home;
  // The profile notes the process id of its background sleep, so that the test can follow a
  // grandchild it cannot wait for; the closing wait keeps the shell itself from answering.
  home.profile("sleep 60 & echo $! > \"$HOME/sleeper\"\nwait\n");
  orbrandd_test::LogLines log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(path_from_login_shell("/bin/bash", "/usr/bin"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  // A little under the 5 s limit to allow for timer slack. The upper bound lies below the 60 s of
  // the sleep, so simply outwaiting the sleep would fail.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(log.count("warning the login shell did not answer within 5 s; keeping the PATH orbrandd was started with"),
            1u);
  EXPECT_EQ(log.lines().size(), 1u);

  int status = 0;
  // With WNOHANG a running child gives 0 and an unreaped one its process id; only a process with
  // no children at all gets -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left unreaped";
  EXPECT_EQ(errno, ECHILD);
  std::string sleeper;
  std::ifstream(home.path() / "sleeper") >> sleeper;
  // Without a process id the path below would be /proc//stat, the system-wide file, which always
  // exists.
  ASSERT_FALSE(sleeper.empty());
  // Killed with the shell: soon gone, or a zombie waiting for its new parent to reap it.
  const auto gone = [&] {
    std::ifstream stat("/proc/" + sleeper + "/stat");
    std::string line;
    // The state letter follows the program name in brackets, so ") Z " marks a zombie; a file that
    // cannot be read means the process is gone.
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "sleep " << sleeper << " outlived its login shell";
}

// Serve mode's step: "off" exactly skips the shell; the PATH found is set and logged.
TEST(LoginPath, TakesThePathUnlessOff) {
  testing_support::TempHome folder;
  const fs::path mark = folder.path() / "asked";
  const fs::path shell = folder.path() / "shell";
  write_file(shell, "#!/bin/sh\n: > \"" + mark.string() + "\"\nprintf '%s' /from/shell\n");
  ::chmod(shell.c_str(), 0700);
  testing_support::ScopedEnv shell_env("SHELL", shell.c_str());
  testing_support::ScopedEnv path_env("PATH", "/usr/bin:/bin");

  {
    testing_support::ScopedEnv setting("ORBRAND_LOGIN_PATH", "off");
    orbrandd_test::LogLines log;
    { orbrandd::LoginPathQuestion question; }
    base::search_path::wait();
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
    EXPECT_TRUE(log.lines().empty());
  }
  for (const char* setting_value : {"OFF", "no", ""}) {
    SCOPED_TRACE(setting_value);
    // Each round starts without the proof file and with the plain PATH; /from/shell left over from
    // the round before would satisfy the PATH check even if nothing was asked.
    fs::remove(mark);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    testing_support::ScopedEnv setting("ORBRAND_LOGIN_PATH", setting_value);
    orbrandd_test::LogLines log;
    orbrandd::LoginPathQuestion question;
    // The merged value can only come from a read that waited for the shell, so the proof file must
    // exist by the next line.
    EXPECT_EQ(base::search_path::get(), "/from/shell:/usr/bin:/bin");
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_TRUE(log.wait_for("info PATH from the login shell"));
  }
}

// A login shell held back on a pipe: the question is asked beside whatever runs meanwhile, and a
// program that only the login shell's PATH reaches is looked for once the answer is in, not on
// the PATH the process started with.
TEST(LoginPath, FindingAProgramWaitsForTheShellsAnswer) {
  testing_support::TempHome folder;
  const fs::path tools = folder.path() / "tools";
  fs::create_directories(tools);
  write_file(tools / "orbrand-test-tool", "#!/bin/sh\n");
  ::chmod((tools / "orbrand-test-tool").c_str(), 0700);
  const fs::path answer = folder.path() / "answer";
  // Opening a FIFO for reading blocks until someone opens it for writing, which holds the shell
  // back until the test writes the answer.
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  const fs::path shell = folder.path() / "shell";
  write_file(shell, "#!/bin/sh\nread path < \"" + answer.string() + "\"\nprintf '%s' \"$path\"\n");
  ::chmod(shell.c_str(), 0700);
  testing_support::ScopedEnv shell_env("SHELL", shell.c_str());
  testing_support::ScopedEnv path_env("PATH", "/usr/bin:/bin");
  testing_support::ScopedEnv setting("ORBRAND_LOGIN_PATH", nullptr);
  testing_support::ScopedEnv home_env("HOME", folder.path().c_str());

  orbrandd_test::LogLines log;
  // Long enough for any machine: only the answer ends the wait here.
  orbrandd::LoginPathQuestion question({.limit = std::chrono::hours(1)});
  std::optional<fs::path> found;
  // The search runs in its own thread because it blocks until the answer, which this thread has
  // yet to give.
  std::thread looking([&] { found = tavik_provider::find_executable("orbrand-test-tool", {}); });
  // Seeing this line first proves that the search began before there was an answer.
  ASSERT_TRUE(log.wait_for("info waiting for the login shell's PATH"));
  EXPECT_FALSE(log.logged("PATH from the login shell"));
  // The line end completes the shell's read.
  std::ofstream(answer) << tools.string() << ":/usr/bin\n";
  // The join also makes it sound to read found, which the other thread wrote.
  looking.join();
  EXPECT_EQ(found, tools / "orbrand-test-tool");
  // The shell gave the tools folder and /usr/bin; of the old "/usr/bin:/bin" only /bin is new and
  // is added at the end.
  EXPECT_STREQ(std::getenv("PATH"), (tools.string() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(log.count("info PATH from the login shell"), 1u);
}

// The daemon ends while its login shell still runs: the shell and what it started are killed
// and reaped at once, not after the time limit, quietly, and a late reader goes on.
TEST(LoginPath, AShellStillAskedAtTheEndIsGivenUp) {
  REQUIRE_PROGRAM("/bin/bash");
  ShellHome home;
  const fs::path started = home.path() / "started";
  // The file appears once the profile is being read, so the question ends while a shell is surely
  // running.
  home.profile(": > \"$HOME/started\"\nsleep 3600 &\nwait\n");
  testing_support::ScopedEnv shell_env("SHELL", "/bin/bash");
  testing_support::ScopedEnv path_env("PATH", "/usr/bin:/bin");
  testing_support::ScopedEnv setting("ORBRAND_LOGIN_PATH", nullptr);
  orbrandd_test::LogLines log;
  {
    // The limit and the sleep are both an hour, so neither can end the shell in time for this
    // test; leaving the block has to.
    orbrandd::LoginPathQuestion question({.limit = std::chrono::hours(1)});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(started));
  }
  // Must return although no answer ever came, with PATH as it was.
  base::search_path::wait();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
