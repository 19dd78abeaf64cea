// The activity line of a running bot whose current run has 20 items, in a thread of 10,000 items
// against one of only those 20: the line looks at the run alone, so the two should cost the same.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_app/view.hpp"

namespace {

namespace model = tavik_core::model;

const base::Instant run_start = *base::Instant::from_unix(1740816000);

// A thread of `total` items whose last 20 are the run going on: the user's message, then tool
// calls with their results and a last call still running.
orbrand::view::Thread thread_of(int total) {
  orbrand::view::Thread thread;
  thread.items.reserve(static_cast<std::size_t>(total));
  const int before = total - 20;
  for (int i = 0; i < total; ++i) {
    model::TranscriptItem item;
    item.seq = i + 1;
    const bool in_run = i >= before;
    item.created_at = *base::Instant::from_unix(run_start.unix_seconds() + (in_run ? i - before : i - before - 3600));
    const int step = i - before;
    if (!in_run || step == 0) {
      item.content = model::User{.text = "Look through the inbox for the invoices of March"};
    } else if (step % 2 == 1) {
      item.content = model::ToolUse{.tool_use_id = "t" + std::to_string(i),
                                    .name = "mcp__orbrand__gmail_list_inbox",
                                    .input = *base::json::Value::parse(R"({"query":"invoice march"})")};
    } else {
      item.content = model::ToolResult{.tool_use_id = "t" + std::to_string(i - 1), .content = "3 messages"};
    }
    thread.items.push_back(std::move(item));
  }
  return thread;
}

void activity_line(benchmark::State& state) {
  const orbrand::view::Thread thread = thread_of(static_cast<int>(state.range(0)));
  orbrand_ipc::Bot bot;
  bot.id = "a";
  bot.status = orbrand_ipc::BotStatus::Running;
  bot.run_started_at = run_start;
  const base::Instant now = *base::Instant::from_unix(run_start.unix_seconds() + 65);
  for (auto _ : state) {
    auto line = orbrand::view::activity_line(bot, &thread, now, orbrand_i18n::Lang::En);
    benchmark::DoNotOptimize(line);
  }
  state.SetLabel(std::to_string(thread.items.size()) + " items, 20 in the run");
}
BENCHMARK(activity_line)->Arg(20)->Arg(10000);

}  // namespace
