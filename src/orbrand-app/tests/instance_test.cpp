// One app per user: the first start's lock and socket, later starts handing their links over,
// what is left behind by a start that was killed, and how the lines are cut.

#include "orbrand_app/instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <variant>

#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace instance = orbrand::instance;

// Checks how instance::claim settles which start is the running one. It gives First with a
// listening socket, HandedOver once the links are written to that socket, Alone with a reason when
// no channel can be made, or an error when the lock is held and nobody answers. The starts all
// happen in this process, so a First must stay alive while later claims hand over to it, and
// read_next then plays the running app by accepting what is already waiting. Lines and same_user
// are tested by themselves at the end.
mode_t mode_of(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Accepts the next waiting connection and reads it to its end.
std::string read_next(int listener) {
  int fd = -1;
  // A failed accept is tried again every 10 ms, 2000 times, so the wait for a connection lasts
  // about 20 seconds before it gives up.
  for (int tries = 0; tries < 2000 && fd < 0; ++tries) {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) ::usleep(10000);
  }
  // Returned as text rather than reported here, so that the caller's comparison fails and shows
  // it.
  if (fd < 0) return "<nothing came>";
  std::string text;
  char buffer[4096];
  // read gives 0 only once the other end is closed, so the loop collects the whole message even
  // when it comes in pieces.
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

TEST(Instance, TheFirstStartListensAndLaterStartsHandTheirLinksToIt) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0755);
  // With a mask of 0 and a folder that starts at 0755, the strict modes expected below can come
  // only from claim itself. The mask belongs to the whole process, so it is put back right after
  // the call.
  const ::mode_t mask = ::umask(0);

  auto first = MUST(instance::claim(home.path(), {"orbrand://queue"}));
  ::umask(mask);
  ASSERT_TRUE(std::holds_alternative<instance::First>(first));
  // Refers into first, so it must not be used after first is assigned anew further down.
  const auto& listening = std::get<instance::First>(first);
  EXPECT_EQ(listening.socket(), home.path() / "run" / "orbrand-app.sock");
  EXPECT_EQ(mode_of(home.path() / "run"), 0700u);
  EXPECT_EQ(mode_of(listening.socket()), 0600u);
  EXPECT_EQ(mode_of(home.path()), 0700u);

  // A second start hands its links over, one a line; one without links sends an empty line.
  auto second = MUST(instance::claim(home.path(), {"orbrand://queue/", "https://example.org/a b", "two\nlines"}));
  // A flock belongs to the open file and not to the process, so a second claim in the same process
  // finds the lock taken just as another program would.
  EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(second));
  // The line feed inside "two\nlines" becomes a space; otherwise that link would arrive as two.
  EXPECT_EQ(read_next(listening.listener()), "orbrand://queue/\nhttps://example.org/a b\ntwo lines\n");
  auto third = MUST(instance::claim(home.path(), {""}));
  EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(third));
  EXPECT_EQ(read_next(listening.listener()), "\n");

  // The first start going away takes its socket along and lets the lock go: the next start is
  // the first again.
  first = instance::Claim(instance::HandedOver{});
  // symlink_status looks at the name itself, so even a link to nowhere left there would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "run" / "orbrand-app.sock")));
  auto again = MUST(instance::claim(home.path(), {}));
  EXPECT_TRUE(std::holds_alternative<instance::First>(again));
}

TEST(Instance, WhatAKilledStartLeftBehindIsReplaced) {
  testing_support::TempHome home;
  const fs::path socket = home.path() / "run" / "orbrand-app.sock";
  fs::create_directories(socket.parent_path());
  // A socket file nobody listens on, and the lock file, as a killed start leaves them.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    // bind creates the file and closing the descriptor leaves it there. Without a listen call
    // nobody can connect to it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // The file alone means nothing: the lock on it is what counts, and the kernel lets that go when
  // its holder dies.
  std::ofstream(home.path() / "run" / "orbrand-app.lock") << "";
  auto claimed = MUST(instance::claim(home.path(), {}));
  ASSERT_TRUE(std::holds_alternative<instance::First>(claimed));
  // A handover that arrives proves that the new socket really replaced the dead one.
  auto handed = MUST(instance::claim(home.path(), {"orbrand://queue"}));
  EXPECT_TRUE(std::holds_alternative<instance::HandedOver>(handed));
  EXPECT_EQ(read_next(std::get<instance::First>(claimed).listener()), "orbrand://queue\n");
}

TEST(Instance, WhenTheChannelCannotBeMadeTheStartRunsAlone) {
  testing_support::TempHome home;
  // Something that is not a socket where the socket goes stays, and the start runs alone.
  const fs::path socket = home.path() / "run" / "orbrand-app.sock";
  fs::create_directories(socket.parent_path());
  std::ofstream(socket) << "the user's";
  auto claimed = MUST(instance::claim(home.path(), {}));
  ASSERT_TRUE(std::holds_alternative<instance::Alone>(claimed));
  // Only a leftover socket is cleared away. A regular file stays, so bind fails on the taken name
  // and that error becomes the reason.
  EXPECT_EQ(std::get<instance::Alone>(claimed).reason, "binding " + socket.string() + ": Address already in use");
  std::ifstream kept(socket);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "the user's");

  // A home below a regular file.
  std::ofstream(home.path() / "file") << "";
  auto under_file = MUST(instance::claim(home.path() / "file" / "home", {}));
  ASSERT_TRUE(std::holds_alternative<instance::Alone>(under_file));
  // Only the system's error text is looked for, so the words in front of it may change.
  EXPECT_NE(std::get<instance::Alone>(under_file).reason.find("Not a directory"), std::string::npos);
}

TEST(Instance, ARunningStartThatDoesNotListenIsAnError) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "run");
  const int lock = ::open((home.path() / "run" / "orbrand-app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Holds the lock as a running start would, but makes no socket to connect to.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto claimed = instance::claim(home.path(), {"orbrand://queue"}, 300ms);
  // A held lock means that another start is running, so the answer is an error and not Alone.
  ASSERT_FALSE(claimed.ok());
  // claim keeps trying until its limit is over, since a start that has just taken the lock may not
  // listen yet.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(claimed.error().to_string(), "handing the links to the running Orbrand: No such file or directory");
  ::close(lock);
}

TEST(Instance, LinesAreCutAt4KiB) {
  // Must stay longer than line_limit, or the cases that expect a cut would test nothing.
  const std::string long_line(5000, 'x');
  const std::string exact(instance::line_limit, 'y');
  struct Case {
    std::string_view name;
    std::vector<std::string> feeds;
    std::vector<std::string> lines;
  };
  // Each feed stands for one read. If line_limit is 4096, as the test's name says, the case cut
  // across reads keeps 4000 characters of the first feed and 96 of the second, and drops the other
  // 904. The byte 0xff comes out as U+FFFD, written EF BF BD. The literals are split after their
  // hex escapes because a following b would be read as one more hex digit.
  const Case cases[] = {
      {"one line", {"orbrand://queue\n"}, {"orbrand://queue"}},
      {"split across reads", {"orbr", "and://qu", "eue\nnext\n"}, {"orbrand://queue", "next"}},
      {"carriage return before the line feed", {"a\r\nb\r\n"}, {"a", "b"}},
      {"a last line without a line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"nothing at all", {}, {}},
      {"a line of exactly the limit", {exact + "\n"}, {exact}},
      {"a longer line is cut", {long_line + "\nnext\n"}, {std::string(instance::line_limit, 'x'), "next"}},
      {"cut across reads", {long_line.substr(0, 4000), long_line.substr(4000) + "\n"}, {std::string(instance::line_limit, 'x')}},
      {"not UTF-8", {"a\xff" "b\n"}, {"a\xEF\xBF\xBD" "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance::Lines lines;
    std::vector<std::string> out;
    // The same object takes all feeds, as it has to keep an unfinished line from one to the next.
    for (const auto& feed : c.feeds) lines.feed(feed, out);
    // Delivers a last line that had no line feed, like the b of "a\nb". After a complete line, or
    // after no input, it adds nothing.
    lines.finish(out);
    EXPECT_EQ(out, c.lines);
  }
}

TEST(Instance, OnlyThePeersOfTheSameUserCount) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends of the pair were made by this process, so the peer is the same user.
  EXPECT_TRUE(instance::same_user(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
  // A descriptor whose peer cannot be asked counts as another user.
  EXPECT_FALSE(instance::same_user(-1));
}

}  // namespace
