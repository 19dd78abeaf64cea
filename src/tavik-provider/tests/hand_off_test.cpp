// A descriptor handed to the child as its fd 3 and more after it: what the child holds, the
// parent's copy closed after the spawn, the keep-alive held until the reap, and a hand-off used
// twice.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process_helpers.hpp"
#include "tavik_provider/process.hpp"
#include "testing/support.hpp"

namespace {

using namespace tavik_provider_test;
using tavik_provider::HandOff;
using tavik_provider::process::JsonlProcess;

struct Pair {
  int parent = -1, child = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    parent = fds[0];
    child = fds[1];
  }
  ~Pair() { ::close(parent); }
};

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }
};

TEST_F(HandOffTest, ChildHoldsItAtThreeAndNothingAbove) {
  // The child lists its descriptors, answers on fd 3 and waits for its input to close.
  const std::string script =
      "import json, os, sys\n"
      "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
      "os.write(3, b'from the child')\n"
      "print(json.dumps(fds), flush=True)\n"
      "sys.stdin.read()";
  Pair pair;
  struct Marker {};
  auto keep_alive = std::make_shared<Marker>();
  std::weak_ptr<Marker> watched = keep_alive;

  tavik_provider::SessionConfig config;
  config.hand_off = HandOff{std::make_shared<HandOff::Descriptor>(pair.child), std::move(keep_alive)};
  auto spawn = python_child(script);
  spawn.launch = tavik_provider::process::Launch::of(config);
  auto result = JsonlProcess::spawn(std::move(spawn));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  auto [process, events] = std::move(result).value();
  EXPECT_EQ(config.hand_off->fd->take(), -1) << "the spawn took the descriptor";

  auto first = next_event(events);
  ASSERT_TRUE(first);
  // The last one is os.listdir's own, open while it lists.
  EXPECT_EQ(messages({*first}), std::vector<std::string>{"[0,1,2,3,4]"});
  char got[64] = {};
  EXPECT_EQ(::recv(pair.parent, got, sizeof got, 0), 14);
  EXPECT_STREQ(got, "from the child");

  config.hand_off.reset();
  EXPECT_FALSE(watched.expired()) << "held while the child runs";
  process->shutdown();
  all_events(events);
  EXPECT_TRUE(watched.expired()) << "let go once the child was reaped";
  // With the child gone and the parent's copy closed, nothing holds the other end.
  EXPECT_EQ(::recv(pair.parent, got, sizeof got, MSG_DONTWAIT), 0);
}

// Descriptors after the first go to 4, 5, … in order, whatever numbers they held in the daemon,
// even numbers that are the places of others.
TEST_F(HandOffTest, MoreDescriptorsFollowInOrder) {
  const std::string script =
      "import json, os, sys\n"
      "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
      "names = [os.readlink('/proc/self/fd/%d' % f) for f in (4, 5)]\n"
      "print(json.dumps([fds, names]), flush=True)\n"
      "sys.stdin.read()";
  Pair pair;
  testing_support::TempHome temp;
  const int first = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Each held at the other's place in the child where those numbers are free here, so that a
  // naive placing would overwrite one.
  auto moved_to = [](int fd, int wanted) {
    if (::fcntl(wanted, F_GETFD) != -1 || ::dup3(fd, wanted, O_CLOEXEC) != wanted) return fd;
    ::close(fd);
    return wanted;
  };
  const int at_five = moved_to(first, 5);
  const int at_four = moved_to(second, 4);
  tavik_provider::SessionConfig config;
  config.hand_off = HandOff{std::make_shared<HandOff::Descriptor>(pair.child), nullptr};
  config.hand_off->more = {std::make_shared<HandOff::Descriptor>(at_five), std::make_shared<HandOff::Descriptor>(at_four)};
  auto spawn = python_child(script);
  spawn.launch = tavik_provider::process::Launch::of(config);
  auto result = JsonlProcess::spawn(std::move(spawn));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  auto [process, events] = std::move(result).value();
  for (const auto& more : config.hand_off->more) EXPECT_EQ(more->take(), -1) << "the spawn took each";
  auto first_line = next_event(events);
  ASSERT_TRUE(first_line);
  EXPECT_EQ(messages({*first_line}),
            std::vector<std::string>{"[[0,1,2,3,4,5,6],[\"" + temp.path().string() + "\",\"/dev/null\"]]"});
  process->shutdown();
  all_events(events);
}

TEST_F(HandOffTest, AHandOffServesOneSpawn) {
  Pair pair;
  tavik_provider::SessionConfig config;
  config.hand_off = HandOff{std::make_shared<HandOff::Descriptor>(pair.child), nullptr};
  auto first = python_child("print('{}')");
  first.launch = tavik_provider::process::Launch::of(config);
  auto started = JsonlProcess::spawn(std::move(first));
  ASSERT_TRUE(started.ok());
  all_events(started.value().events);

  auto second = python_child("print('{}')");
  second.launch = tavik_provider::process::Launch::of(config);
  const auto again = JsonlProcess::spawn(std::move(second));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "the descriptor for the child's fd 3 was already used");
}

TEST_F(HandOffTest, WithoutAHandOffTheChildHasOnlyItsThreeStreams) {
  auto spawn = python_child("import json, os; print(json.dumps(sorted(int(f) for f in os.listdir('/proc/self/fd'))))");
  auto started = JsonlProcess::spawn(std::move(spawn));
  ASSERT_TRUE(started.ok());
  const auto got = messages(all_events(started.value().events));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "[0,1,2,3]") << "the one above 2 is os.listdir's own";
}

}  // namespace
