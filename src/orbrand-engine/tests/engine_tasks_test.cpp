// The batch, restart and coding-done tasks on a runtime, and the callback for finished coding
// threads: items handled one at a time and in order, nothing called once the engine is gone, a
// failure logged and passed over, a closed queue ending the task quietly.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <mutex>

#include "engine_log.hpp"
#include "orbrand_engine/engine_tasks.hpp"
#include "engine_runtime.hpp"
#include "testing/must.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_engine::Finished;

// Stands in for the engine: records what it was asked, fails the items it is told to.
struct Owner {
  inline static std::atomic<int> wakes{0};
  std::mutex mutex;
  std::vector<std::string> calls;
  boost::asio::awaitable<base::Result<void>> wake(std::string item) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(item);
    }
    ++wakes;
    if (item.starts_with("fail")) co_return base::fail("no session for " + item);
    co_return base::Result<void>{};
  }
};

using Items = orbrand_engine::Queue<std::string>;

Finished finished(std::string bot, std::string text = {}, std::optional<std::string> status = std::nullopt) {
  return Finished{std::move(bot), "thread-1", "Fix it", "the last reply", std::move(text), std::move(status)};
}

// The coding-done task's body as the engine spawns it.
boost::asio::awaitable<void> coding_done_like(std::weak_ptr<Owner> owner, Items::Receiver items) {
  auto call = [](Owner& o, std::string item) -> boost::asio::awaitable<void> {
    if (auto woke = co_await o.wake(item); !woke) orbrand_engine::log_coding_done_failure(finished(item), woke.error());
  };
  co_await orbrand_engine::drain_task<Owner, std::string>(std::move(owner), std::move(items), call);
}

TEST(EngineTasks, HandleItemsInOrderAndGoOnAfterAFailure) {
  const engine_test::EngineLog log;
  engine_test::Runtime runtime(2);
  auto owner = std::make_shared<Owner>();
  auto [tx, rx] = Items::make();
  for (const char* item : {"b1", "fail-b2", "b3"}) tx.send(item);
  auto task = coding_done_like(owner, std::move(rx));
  auto ended = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  { auto closing = std::move(tx); }  // the queue closes once its last sender goes
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"b1", "fail-b2", "b3"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning waking fail-b2 after Tavik Workspace: no session for fail-b2"});
}

TEST(EngineTasks, EndWithoutCallingOnceTheEngineIsGone) {
  engine_test::Runtime runtime(1);
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto [tx, rx] = Items::make();
  auto task = coding_done_like(weak, std::move(rx));
  auto ended = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  const int before = Owner::wakes.load();
  owner.reset();  // the engine goes while its queue is still open
  tx.send("b1");
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Owner::wakes.load(), before);
  EXPECT_FALSE(tx.send("b2"));  // the task has let go of its receiver
}

TEST(CodingDoneCallback, NotifiesNotesAndQueuesOnlyAnEndedThread) {
  const engine_test::EngineLog log;
  struct Seen {
    std::vector<std::pair<std::string, std::string>> notified, noted;
  };
  auto seen = std::make_shared<Seen>();
  auto [tx, rx] = orbrand_engine::Queue<Finished>::make();
  auto callback = orbrand_engine::coding_done_callback({
      .notify = [seen](const std::string& bot, const std::string& line) { seen->notified.emplace_back(bot, line); },
      .append_notice =
          [seen](const std::string& bot, const std::string& text) -> base::Result<void> {
        if (bot == "broken") return base::fail("disk I/O error");
        seen->noted.emplace_back(bot, text);
        return {};
      },
      .queue = tx,
  });
  struct Row {
    const char* bot;
    const char* text;
    std::optional<std::string> status;
    const char* line;
    bool queued;
  };
  const Row rows[] = {
      {"b1", "«Fix it» is done\r\n\nAll tests pass.", "idle", "«Fix it» is done", true},
      {"b2", "«Fix it» failed\n\nIt broke.", "failed", "«Fix it» failed", true},
      {"b3", "«Fix it» waits for approval", "waitingOnApproval", "«Fix it» waits for approval", false},
      {"b4", "Tavik Workspace, «Fix it»: connection refused", std::nullopt,
       "Tavik Workspace, «Fix it»: connection refused", false},
      {"broken", "«Fix it» is done\n\nx", "idle", "«Fix it» is done", true},
  };
  for (const auto& row : rows) callback(finished(row.bot, row.text, row.status));
  std::vector<std::string> queued;
  while (auto got = rx.try_receive()) queued.push_back((*got)->bot);
  std::vector<std::string> expected_queued;
  for (const auto& row : rows) {
    EXPECT_NE(std::find(seen->notified.begin(), seen->notified.end(), std::pair<std::string, std::string>(row.bot, row.line)),
              seen->notified.end())
        << row.bot;
    if (std::string(row.bot) != "broken") {
      EXPECT_NE(std::find(seen->noted.begin(), seen->noted.end(), std::pair<std::string, std::string>(row.bot, row.text)),
                seen->noted.end())
          << row.bot;
    }
    if (row.queued) expected_queued.push_back(row.bot);
  }
  EXPECT_EQ(queued, expected_queued);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning telling broken about Tavik Workspace: disk I/O error"});

  // A closed queue drops the record; the user is still told.
  { auto gone = std::move(rx); }
  callback(finished("b5", "done", "idle"));
  EXPECT_EQ(seen->notified.back(), (std::pair<std::string, std::string>("b5", "done")));
}

TEST(CodingDoneCallback, FirstLine) {
  const std::pair<const char*, const char*> rows[] = {
      {"one", "one"}, {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"\nrest", ""}, {"a\rb\nc", "a\rb"}, {"", ""}};
  for (const auto& [text, line] : rows) EXPECT_EQ(orbrand_engine::first_line(text), line) << text;
}

}  // namespace
