// The queue of lines for one client: a line written at once from the reader's thread never
// overtakes a line already waiting or cuts into one the writer is writing, and what the socket
// did not take of it goes out before anything put on the queue after it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orbrandd/outgoing.hpp"

namespace {

using orbrandd::Outgoing;
using orbrandd::OutgoingLine;

OutgoingLine line(std::string text, bool reply = false) {
  return {std::make_shared<const std::string>(std::move(text)), false, reply};
}

// A socket that takes at most `room` bytes of the next write, and keeps what it took.
struct Socket {
  std::size_t room = 1 << 20;
  std::string taken;
  int writes = 0;
  Outgoing::Write write() {
    return [this](std::string_view bytes) {
      ++writes;
      const std::size_t n = std::min(room, bytes.size());
      taken.append(bytes.substr(0, n));
      return n;
    };
  }
};

// What the writer takes next and has still to write, joined.
std::string take_all(Outgoing& queue) {
  std::vector<OutgoingLine> batch;
  queue.take(batch, 1 << 20);
  std::string joined;
  for (const auto& taken : batch) joined += taken.bytes->substr(taken.sent);
  return joined;
}

TEST(Outgoing, ALineWrittenAtOnceKeepsItsPlace) {
  struct Row {
    const char* name;
    // What happens before the reply is sent: "e" pushes an event line, "t" has the writer take
    // what waits (and leaves it being written), "w" says the writer wrote it.
    std::string before;
    std::size_t room;
    bool written_at_once;
    std::string written;  // by the reply's own write
    std::string then;     // what the writer takes afterwards
  };
  const Row rows[] = {
      {"nothing waits: the reply goes out whole", "", 1 << 20, true, "reply\n", ""},
      {"an event waits: the reply waits behind it", "e", 1 << 20, false, "", "event\nreply\n"},
      {"the writer is writing: the reply waits", "et", 1 << 20, false, "", "reply\n"},
      {"the writer has written: the reply goes out", "etw", 1 << 20, true, "reply\n", ""},
      {"the socket is full: the whole reply waits", "", 0, false, "", "reply\nlater\n"},
      {"the socket takes part: the rest waits ahead of later lines", "", 3, false, "rep", "ly\nlater\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto queue = std::make_shared<Outgoing>(1 << 20, nullptr);
    Outgoing::Sender sender(queue);
    for (char step : row.before) {
      if (step == 'e') {
        ASSERT_TRUE(sender.push(line("event\n")));
      } else if (step == 't') {
        EXPECT_EQ(take_all(*queue), "event\n");
      } else if (step == 'w') {
        queue->written(6);
      }
    }
    Socket socket;
    socket.room = row.room;
    const auto sent = sender.send_now(line("reply\n", true), socket.write());
    EXPECT_EQ(sent, row.written_at_once ? Outgoing::Sent::written : Outgoing::Sent::waiting);
    EXPECT_EQ(socket.taken, row.written);
    // Never a write at all while a line waits or is being written.
    EXPECT_EQ(socket.writes, row.before == "e" || row.before == "et" ? 0 : 1);
    if (row.room < 6) {
      ASSERT_TRUE(sender.push(line("later\n")));
    }
    EXPECT_EQ(take_all(*queue), row.then);
  }
}

TEST(Outgoing, NothingIsWrittenOnceTheWriterHasEnded) {
  auto queue = std::make_shared<Outgoing>(1 << 20, nullptr);
  Outgoing::Sender sender(queue);
  queue->writer_ended();
  Socket socket;
  EXPECT_EQ(sender.send_now(line("reply\n", true), socket.write()), Outgoing::Sent::refused);
  EXPECT_EQ(socket.writes, 0);
}

}  // namespace
