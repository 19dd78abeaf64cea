// The opener: what it hands on and what it drops, revealing through the file manager or the
// folder, the real xdg-open finding a recording handler, and every child reaped.

#include "orbrand_app/opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "support/fake_daemon.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand::opener::Opener;

// The static capture is built on the first call and lives until the process ends, so lines from
// earlier tests stay in it. The pattern puts the level before the message, which is why the
// expected texts begin with "warning ".
const testing_support::LogCapture& opener_log() {
  static const testing_support::LogCapture capture("orbrand::opener", 1024, "%l %v");
  return capture;
}

// A file that was never written gives an empty list, since the first getline fails; a program that
// never ran thus shows up as a mismatch in the comparison.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A program that writes its arguments, one line per run, to a file beside it.
std::filesystem::path recording_program(const std::filesystem::path& folder) {
  const auto program = folder / "record-open";
  // `$*` joins the arguments with spaces into one line, and `>>` lets several runs add to the same
  // file. The stream is a temporary, closed at the end of this statement; a script still open for
  // writing could not be executed.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (folder / "opened").string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

TEST(Opener, OnlyWebAddressesAndAbsolutePathsAreHandedOn) {
  struct Case {
    std::string_view text;
    bool url;
    bool path;
  };
  // No text passes both checks. The scheme counts in either case, a scheme with nothing after it
  // is refused, and the bare root is a valid path.
  const Case cases[] = {
      {"https://example.org/invoice?id=7", true, false},
      {"http://127.0.0.1:8080/", true, false},
      {"HTTPS://EXAMPLE.ORG", true, false},
      {"https://", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"orbrand-evil://run", false, false},
      {"vnc://host", false, false},
      {"-x", false, false},
      {"--help", false, false},
      {"relative/path", false, false},
      {"/home/kari/Orbrand/Post/invoice.pdf", false, true},
      {"/", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orbrand::opener::openable_url(c.text), c.url);
    EXPECT_EQ(orbrand::opener::openable_path(std::filesystem::path(std::string(c.text))), c.path);
  }
}

TEST(Opener, RefusedTextsNeverReachTheProgramAndAreLoggedWithoutTheirContent) {
  // Called only to have the capture in place before the opener logs, as this test may be the first
  // or the only one to run.
  opener_log();
  testing_support::TempHome home;
  const auto program = recording_program(home.path());
  {
    Opener opener({.program = program});
    // Every refused text carries the same marker word, so one search of the log at the end covers
    // addresses, paths and reveals alike.
    for (std::string_view refused : {"file:///etc/passwd?token=hunter2", "javascript:hunter2()",
                                     "orbrand-evil://hunter2", "-xhunter2"})
      opener.open_url(std::string(refused));
    opener.open_path("-xhunter2");
    opener.open_path("relative/hunter2");
    opener.reveal("hunter2/file");
    // The space, `?` and `&` must arrive unchanged; a shell in between would cut the address at
    // the `&`. The PDF below is never created, so a path is handed on without having to exist.
    opener.open_url("https://example.org/a b?c=d&e");
    opener.open_path(home.path() / "a file.pdf");
    ASSERT_TRUE(opener.idle_within(60s));
  }
  // The two programs run side by side, so their lines come in either order.
  auto opened = read_lines(home.path() / "opened");
  // After sorting, the path comes first, because `/` orders before the `h` of https.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{(home.path() / "a file.pdf").string(), "https://example.org/a b?c=d&e"}));
  EXPECT_TRUE(opener_log().logged("warning not opening an address of scheme file: only http and https"));
  EXPECT_TRUE(opener_log().logged("warning not opening an address of scheme javascript:"));
  EXPECT_TRUE(opener_log().logged("warning not opening an address of scheme orbrand-evil:"));
  EXPECT_TRUE(opener_log().logged("warning not opening a path that is not absolute"));
  EXPECT_TRUE(opener_log().logged("warning not showing a path that is not absolute"));
  EXPECT_FALSE(opener_log().logged("hunter2"));
  EXPECT_TRUE(app_testing::own_children().empty());
}

TEST(Opener, RevealAsksTheFileManagerElseOpensTheFolder) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const auto program = recording_program(home.path());
  // The spaces, the dash and the Norwegian letters all need percent-encoding as UTF-8 bytes: a
  // space becomes %20 and æ becomes %C3%A6.
  const auto file = home.path() / "Post" / "faktura nr 7 – æøå.pdf";
  std::mutex mutex;
  std::vector<std::string> asked;
  bool manager_answers = true;
  // The callback holds references to the mutex, the list and the flag, so these are declared
  // before the opener and outlive it.
  Opener opener({.program = program, .show_item = [&](const std::string& uri) -> base::Result<void> {
                   std::lock_guard lock(mutex);
                   asked.push_back(uri);
                   if (manager_answers) return {};
                   return base::fail("The name org.freedesktop.FileManager1 was not provided by any .service files");
                 }});
  opener.reveal(file);
  ASSERT_TRUE(opener.idle_within(60s));
  {
    // The flag changes only once the first reveal is done, or that one could see the refusal too.
    // The lock ends with this block; held across the next reveal, it would block the callback and
    // the opener would never become idle.
    std::lock_guard lock(mutex);
    manager_answers = false;
  }
  opener.reveal(file);
  ASSERT_TRUE(opener.idle_within(60s));

  // Python's own file URI of the path is the oracle for the encoding.
  const auto oracle = testing_support::python("import pathlib,sys; print(pathlib.PurePosixPath(sys.argv[1]).as_uri())",
                                              {file.string()});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::lock_guard lock(mutex);
  // The substr drops the newline that print adds. Two equal entries show that the file manager is
  // asked at each reveal, while the single line in "opened" shows that the folder is opened only
  // when it fails.
  EXPECT_EQ(asked, (std::vector<std::string>{oracle.out.substr(0, oracle.out.size() - 1),
                                             oracle.out.substr(0, oracle.out.size() - 1)}));
  EXPECT_EQ(read_lines(home.path() / "opened"), std::vector<std::string>{file.parent_path().string()});
}

TEST(Opener, AFailingProgramIsLoggedAndReaped) {
  opener_log();
  testing_support::TempHome home;
  const auto program = home.path() / "fail-open";
  std::ofstream(program) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Opener opener({.program = program});
  // Twenty quick starts leave many children to collect, so one left behind would show in the
  // own_children check.
  for (int i = 0; i < 20; ++i) opener.open_url("https://example.org/" + std::to_string(i));
  ASSERT_TRUE(opener.idle_within(30s));
  EXPECT_TRUE(opener_log().logged("warning " + program.string() + " ended with status 3"));
  EXPECT_TRUE(app_testing::own_children().empty());

  // Here the program cannot even be started, unlike the one above that runs and exits with 3. The
  // opener must still become idle and log the system's reason.
  Opener missing({.program = home.path() / "no-such-program"});
  missing.open_url("https://example.org/");
  ASSERT_TRUE(missing.idle_within(60s));
  EXPECT_TRUE(opener_log().logged("warning starting " + (home.path() / "no-such-program").string() +
                                  ": No such file or directory"));
}

// The real xdg-open, told by the usual XDG settings to use a recording handler.
TEST(Opener, TheRealXdgOpenReachesTheHandler) {
  REQUIRE_PROGRAM("/usr/bin/xdg-open");
  testing_support::TempHome home;
  const auto data = app_testing::make_folder(home.path(), "data");
  const auto config = app_testing::make_folder(home.path(), "config");
  const auto handler = recording_program(home.path());
  std::filesystem::create_directories(data / "applications");
  // `%u` stands for the one address or path being opened. The inode/directory type makes this
  // handler serve folders as well, which the reveal below relies on.
  std::ofstream(data / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                                             "x-scheme-handler/http=recorder.desktop\ninode/directory=recorder.desktop\n";
  testing_support::ScopedEnv data_home("XDG_DATA_HOME", data.c_str());
  // Replacing the system folders too keeps the machine's installed applications out of the search
  // for a handler.
  testing_support::ScopedEnv data_dirs("XDG_DATA_DIRS", data.c_str());
  testing_support::ScopedEnv config_home("XDG_CONFIG_HOME", config.c_str());
  testing_support::ScopedEnv display("DISPLAY", ":0");  // xdg-open asks handlers only when a display is named
  // These variables, if inherited from the session running the test, could lead xdg-open to a
  // desktop's own opener or to a browser instead of the recorder. All are set before the opener
  // starts any program, since children inherit the environment.
  testing_support::ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  testing_support::ScopedEnv session("DESKTOP_SESSION", nullptr);
  testing_support::ScopedEnv kde("KDE_FULL_SESSION", nullptr);
  testing_support::ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", nullptr);
  testing_support::ScopedEnv browser("BROWSER", nullptr);

  // Built without options, so the default program and the default way of asking a file manager are
  // what is tested.
  Opener opener;
  opener.open_url("https://example.org/invoice?id=7&from=mail");
  // Waiting here fixes the order of the two recorded lines, so they are compared without sorting.
  // The revealed file lies in a folder that exists, as xdg-open refuses missing paths.
  ASSERT_TRUE(opener.idle_within(30s));
  opener.reveal(data / "applications" / "recorder.desktop");  // no file manager: its folder opens
  ASSERT_TRUE(opener.idle_within(30s));
  EXPECT_EQ(read_lines(home.path() / "opened"),
            (std::vector<std::string>{"https://example.org/invoice?id=7&from=mail", (data / "applications").string()}));
  EXPECT_TRUE(app_testing::own_children().empty());
}

}  // namespace
