// Replays of a bot's earlier runs and tests of proposed instructions: starting a replay in its own
// agent session, answering its reads from the recording (through the shared state), setting the
// two runs side by side when it ends, and moving an instruction test on to its next run.

#include <spdlog/spdlog.h>

#include "orbrand_engine/cases.hpp"
#include "orbrand_engine/replay_runs.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_provider/session.hpp"
#include "turn_parts.hpp"

namespace orbrandd {

namespace replay = orbrand_engine::replay;
using turns::append_notice;
using turns::text_of;

namespace {

// What the store gives for a replay before anything is launched.
struct Earlier {
  orbrand_store::RunInfo run;
  std::vector<replay::Call> calls;
  std::string prompt;
  orbrand_ipc::Bot bot;
};

}  // namespace

replay::Summarize Engine::summarizer(const std::string& bot) {
  return [this, bot](std::string_view tool, const base::json::Value& args) {
    return gateway_->summarize_call(bot, tool, args);
  };
}

base::Result<std::string> Engine::prompt_of(const orbrand_store::RunInfo& run) {
  return with_store([&](orbrand_store::Store& store) { return replay::prompt_of(store, run); });
}

bool Engine::drop_live(const std::string& bot) {
  // Revoked and shut down under the lock, so no turn picks up the dying session.
  auto live = live_.lock();
  auto found = live->find(bot);
  if (found == live->end()) return true;
  // Messages that wait for an ended agent's end go to a fresh agent with that end.
  if (found->second.session && found->second.session->ended() && !found->second.held.empty()) return false;
  gateway_->revoke(found->second.token);
  if (found->second.session) found->second.session->shutdown();
  live->erase(found);
  return true;
}

base::Result<void> Engine::replay(const std::string& of, const std::optional<std::string>& instructions,
                                  const std::optional<std::string>& model) {
  auto earlier = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Earlier> {
    std::string run_id = of;
    if (auto proposal = store.action(of); proposal && proposal.value().run) run_id = *proposal.value().run;
    auto info = TRY(store.run_info(run_id));
    if (!info) return base::fail(text_of("daemon.replay.no_run", {{"id", of}}));
    if (info->trigger.starts_with("replay:")) return base::fail(text_of("daemon.replay.not_again"));
    if (!info->ended_at) return base::fail(text_of("daemon.replay.running"));
    Earlier out;
    out.calls = TRY(replay::calls_in(store, info->bot_id, info->started_at, *info->ended_at));
    out.prompt = TRY(replay::prompt_of(store, *info));
    out.bot = TRY(store.bot(info->bot_id));
    out.run = std::move(*info);
    return out;
  }));
  const std::string bot = earlier.bot.id;
  auto reads = replay::reads_of(std::move(earlier.calls), summarizer(bot));

  const std::string busy = text_of("daemon.replay.busy");
  if (shared_->run_of(bot)) return base::fail(busy);

  auto copy = earlier.bot;
  std::string changes;
  if (instructions) {
    copy.instructions = *instructions;
    changes += text_of("daemon.replay.with_instructions");
  }
  if (model) {
    copy.model = *model;
    changes += text_of("daemon.replay.with_model", {{"model", *model}});
  }

  // Taken before the old session goes, so that a second replay or a turn meeting this one is
  // refused rather than let in.
  if (!shared_->start_replay(bot, replay::Replay(earlier.run, replay::Recording(std::move(reads)))))
    return base::fail(busy);
  if (!drop_live(bot)) {
    shared_->end_replay(bot);
    return base::fail(busy);
  }

  // From the launch on, `live` stays locked until the session is in it or let go.
  auto live = live_.lock();
  auto launched = launch(copy, false);
  if (!launched) {
    shared_->end_replay(bot);
    return std::move(launched).error();
  }
  Live session = std::move(launched).value();

  // A failure after the launch leaves nothing behind: no replay, no run, no session.
  std::optional<std::string> run;
  auto undo = [&](base::Error error) -> base::Result<void> {
    gateway_->revoke(session.token);
    if (session.session) session.session->shutdown();
    shared_->end_replay(bot);
    if (run) {
      run_ended(*run);
      const std::string why = error.to_string();
      auto ended = with_store([&](orbrand_store::Store& store) {
        return store.finish_run(*run, "failed", std::nullopt, why);
      });
      shared_->end_run(bot);  // free once the store holds the run's end, as at a turn's end
      if (!ended) log()->error("bot {}: {}", bot, ended.error().to_string());
    }
    return error;
  };

  const std::string started = text_of("daemon.replay.started",
                                      {{"time", orbrand_engine::cases::day(earlier.run.started_at)}, {"changes", changes}});
  if (auto posted = append_notice(*shared_, bot, started, false); !posted) return undo(posted.error());

  auto recorded = with_store([&](orbrand_store::Store& store) { return store.start_run(copy, "replay:" + earlier.run.id); });
  if (!recorded) return undo(recorded.error());
  run = recorded.value();
  shared_->set_run(bot, *run);

  // Running is stored before the agent has the prompt, so a quick end of the turn is never
  // overwritten by it.
  auto running = set_status(bot, orbrand_ipc::BotStatus::Running);
  auto tokenized = shared_->tokenize(bot, earlier.prompt);
  const tavik_provider::events::Prompt message{std::move(tokenized.text), {}};
  if (auto sent = session.session->send(message); !sent) {
    auto undone = undo(sent.error());
    if (auto failed = set_status(bot, orbrand_ipc::BotStatus::Failed); !failed)
      log()->error("bot {}: {}", bot, failed.error().to_string());
    return undone;
  }
  live->insert_or_assign(bot, std::move(session));
  return running;
}

replay::Comparison Engine::compare(const std::string& bot, const std::vector<replay::Call>& then,
                                   const std::vector<replay::Call>& now) {
  const auto summarize = summarizer(bot);
  return replay::compare(replay::outward(then, summarize), replay::outward(now, summarize));
}

void Engine::end_replay(const std::string& bot, const std::string& run) {
  const auto replaying = shared_->end_replay(bot);
  if (!replaying) return;
  drop_live(bot);

  struct Runs {
    std::vector<replay::Call> then;
    std::vector<replay::Call> now;
  };
  const auto& earlier = replaying->run;
  auto read = with_store([&](orbrand_store::Store& store) -> base::Result<Runs> {
    const auto ended = TRY(store.run_info(run));
    if (!ended) return base::fail("no run " + run);
    Runs out;
    const auto now = base::Instant::now();
    out.then = TRY(replay::calls_in(store, bot, earlier.started_at, earlier.ended_at.value_or(now)));
    out.now = TRY(replay::calls_in(store, bot, ended->started_at, ended->ended_at.value_or(now)));
    return out;
  });

  bool identical = false;
  std::string text;
  if (read) {
    const auto comparison = compare(bot, read.value().then, read.value().now);
    identical = comparison.identical();
    text = replay::report(earlier.started_at, comparison);
  } else {
    text = read.error().to_string();
  }
  if (auto posted = append_notice(*shared_, bot, text, false); !posted)
    log()->warn("bot {}: the replay's report: {}", bot, posted.error().to_string());

  const auto step = shared_->batch_replay_ended(bot, identical);
  if (!step) return;
  if (!step->done) {
    shared_->request_batch(bot);
    return;
  }
  const auto done = text_of("daemon.replay.test_done",
                            {{"total", step->total}, {"same", step->same}, {"other", step->total - step->same}});
  if (auto posted = append_notice(*shared_, bot, done, false); !posted)
    log()->warn("bot {}: the test's summary: {}", bot, posted.error().to_string());
}

base::Result<std::size_t> Engine::test_instructions(const std::string& action) {
  struct Test {
    std::string bot;
    std::string text;
    std::vector<std::string> runs;
  };
  auto test = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Test> {
    const auto proposal = TRY(store.action(action));
    if (proposal.tool != "instructions_propose") return base::fail(text_of("daemon.replay.test_not_instructions"));
    Test out{proposal.bot, replay::instructions_of(proposal.payload), {}};
    for (auto& id : TRY(store.recent_runs(proposal.bot, replay::test_runs + 1))) {
      if (proposal.run && id == *proposal.run) continue;
      if (out.runs.size() < replay::test_runs) out.runs.push_back(std::move(id));
    }
    return out;
  }));
  if (test.runs.empty()) return base::fail(text_of("daemon.replay.test_no_runs"));

  const std::size_t count = test.runs.size();
  replay::Batch batch{test.text, {test.runs.begin() + 1, test.runs.end()}, count, 0};
  if (!shared_->start_batch(test.bot, std::move(batch))) return base::fail(text_of("daemon.replay.busy"));
  if (auto posted = append_notice(*shared_, test.bot, text_of("daemon.replay.test_started", {{"runs", count}}), false);
      !posted) {
    shared_->remove_batch(test.bot);
    return posted.error();
  }
  if (auto started = replay(test.runs.front(), test.text, std::nullopt); !started) {
    shared_->remove_batch(test.bot);
    return started.error();
  }
  return count;
}

void Engine::replay_next(const std::string& bot) {
  const auto next = shared_->next_of_batch(bot);
  if (!next) return;
  auto started = replay(next->run, next->instructions, std::nullopt);
  if (started) return;
  shared_->remove_batch(bot);
  if (auto posted = append_notice(*shared_, bot, started.error().to_string(), true); !posted)
    log()->warn("bot {}: {}", bot, posted.error().to_string());
}

boost::asio::awaitable<void> Engine::next_in_batch(std::string bot) {
  // A replay launches an agent and waits for the store: on the blocking pool.
  auto self = shared_from_this();
  auto next = [self, bot] { self->replay_next(bot); };
  co_await blocking_retried(next, "bot " + bot + ": the batch's next replay");
}

}  // namespace orbrandd
