// The queue of lines for one client: a line written at once from the reader's thread never
// overtakes a line already waiting or cuts into one the writer is writing, and what the socket
// did not take of it goes out before anything put on the queue after it; a reply sent in parts
// goes out whole before the lines pushed while it lasted.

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

// A reply sent in parts keeps the lines pushed meanwhile behind its end, and none of them is
// written at once while it lasts; left unfinished it closes the connection.
TEST(Outgoing, AReplySentInPartsIsWholeBeforeAnythingElse) {
  struct Row {
    const char* name;
    // "p" sends the next part, "e" pushes an event, "E" pushes one written at once where it may
    // be, "t" has the writer take what waits, "d" ends the reply, "x" drops it unfinished.
    std::string steps;
    std::string taken;  // what the writer took at each "t", joined by "|"
    bool closed;
  };
  const Row rows[] = {
      {"events wait for the end", "pet" "pdt", "p1|p2e1", false},
      {"an event that could go at once waits too", "pEt" "dt", "p1|E1", false},
      {"events before the first part go first", "ept" "pdt", "e1p1|p2", false},
      {"a reply left unfinished closes the connection", "pet" "x", "p1", true},
      {"nothing sent, nothing begun: dropping it closes nothing", "ex" "t", "e1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool shut = false;
    auto queue = std::make_shared<Outgoing>(1 << 20, [&] { shut = true; });
    Outgoing::Sender sender(queue);
    auto stream = std::make_unique<Outgoing::ReplyStream>(sender);
    Socket socket;
    int parts = 0, events = 0;
    std::string taken;
    for (char step : row.steps) {
      if (step == 'p') {
        EXPECT_TRUE(stream->send("p" + std::to_string(++parts)));
      } else if (step == 'e') {
        EXPECT_TRUE(sender.push(line("e" + std::to_string(++events))));
      } else if (step == 'E') {
        EXPECT_EQ(sender.send_now(line("E" + std::to_string(++events)), socket.write()), Outgoing::Sent::waiting);
      } else if (step == 't') {
        taken += take_all(*queue) + "|";
        queue->written(0);
      } else if (step == 'd') {
        stream->end();
      } else if (step == 'x') {
        stream.reset();
      }
    }
    if (!taken.empty()) taken.pop_back();
    EXPECT_EQ(taken, row.taken);
    EXPECT_EQ(socket.writes, 0);
    EXPECT_EQ(shut, row.closed);
    EXPECT_EQ(sender.push(line("later")), !row.closed);
  }
}

TEST(Outgoing, TheLinesWaitingBehindAReplyCountTowardsTheLimit) {
  bool shut = false;
  auto queue = std::make_shared<Outgoing>(100, [&] { shut = true; });
  Outgoing::Sender sender(queue);
  Outgoing::ReplyStream stream(sender);
  ASSERT_TRUE(stream.send(std::string(60, 'p')));
  EXPECT_TRUE(sender.push(line(std::string(30, 'e'))));
  EXPECT_FALSE(sender.push(line(std::string(30, 'e'))));
  EXPECT_TRUE(shut);
  EXPECT_FALSE(stream.send("more"));
}

// The buffer of a part written is handed back for a later part; none is kept while its part
// still waits.
TEST(Outgoing, APartWrittenLendsItsBufferToTheNext) {
  auto queue = std::make_shared<Outgoing>(1 << 20, nullptr);
  Outgoing::Sender sender(queue);
  Outgoing::ReplyStream stream(sender);
  std::string part(1000, 'p');
  part.reserve(64 * 1024);
  const char* buffer = part.data();
  ASSERT_TRUE(stream.send(std::move(part)));
  EXPECT_LT(stream.room().capacity(), 64u * 1024);
  {
    std::vector<OutgoingLine> batch;
    queue->take(batch, 1 << 20);
    queue->written(1000);
  }
  std::string room = stream.room();
  EXPECT_TRUE(room.empty());
  EXPECT_GE(room.capacity(), 64u * 1024);
  EXPECT_EQ(room.data(), buffer);
  stream.end();
}

}  // namespace
