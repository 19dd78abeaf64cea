#pragma once
// The engine's shared state: what the engine's tasks, the request handlers and the tool gateway
// hold together for the daemon's life. The store behind its one lock, the two broadcast channels
// to the connected apps, the queues into the engine's own tasks, the notifier, and the small
// per-bot and per-run sets a run and the gateway's hooks consult.
//
// Each set or map has a mutex of its own, held for one look-up or change only; no operation
// holds two of them, or one of them and the store's, at once, and none is held while an event is
// broadcast, a queue fed or a notification handed over. It implements the gateway's hooks.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_engine/event_channels.hpp"
#include "orbrand_engine/notifier.hpp"
#include "orbrand_engine/queue.hpp"
#include "orbrand_engine/replay_runs.hpp"
#include "orbrand_gateway/hooks.hpp"
#include "orbrand_store/shared_store.hpp"

namespace orbrand_ipc {
struct Event;
struct Flag;
}  // namespace orbrand_ipc

namespace tavik_core::model {
struct ItemContent;
}

namespace orbrand_engine {

// A proposal handed to the scheduled-action task: carried out at its time, or at once without
// one.
struct ScheduledAction {
  std::string proposal;
  std::optional<base::Instant> at;

  friend bool operator==(const ScheduledAction&, const ScheduledAction&) = default;
};

// A replay of a bot's recorded run under way.
using Replay = replay::Replay;

// The limits of a delegated task named by a run's trigger (team::bound_of unless a test says).
using BoundOf = std::function<std::optional<orbrand_policy::Bound>(orbrand_store::Store&, std::string_view trigger)>;

// The warning sentence of one flag in the current language.
std::string flag_warning(const orbrand_ipc::Flag& flag);
// The text with one "⚠ " line per flag of the proposal's card, then one "📎 " line naming its
// attachments; the text unchanged when it has neither.
std::string with_warnings(std::string text, const orbrand_ipc::Action& proposal);

class Shared final : public orbrand_gateway::Hooks {
 public:
  // The receiving ends of the engine's queues, for the tasks that drain them.
  struct Receivers {
    Queue<ScheduledAction>::Receiver scheduled;
    Queue<std::string>::Receiver restarts;
    Queue<std::string>::Receiver batches;
  };
  struct Made {
    std::shared_ptr<Shared> shared;
    Receivers receivers;
  };

  // Once, at engine start.
  static Made make(std::shared_ptr<orbrand_store::SharedStore> store, std::shared_ptr<Notifier> notifier,
                   BoundOf bound_of = {});

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // --- the store, the channels, the notifier and the queues ---

  const std::shared_ptr<orbrand_store::SharedStore>& store() const noexcept { return store_; }
  EventChannels& channels() noexcept { return channels_; }
  const std::shared_ptr<Notifier>& notifier() const noexcept { return notifier_; }

  // A `frame` event on the frames channel, any other on the events channel; dropped when no app
  // is subscribed.
  void emit(const orbrand_ipc::Event& event);
  // Stores the item at the end of the bot's thread, then emits `item` and the bot. A store
  // refusal comes back and nothing is emitted.
  base::Result<void> append(std::string_view bot, const tavik_core::model::ItemContent& item);
  // A notice of the text at the end of the bot's thread, for each pair of bot and text, as `append`
  // of each in turn but in one store transaction: each stored notice is emitted with its bot, each
  // bot read once after the commit. A notice the store refuses is logged and skipped.
  struct Notice {
    std::string bot;
    std::string text;
  };
  void append_notices(std::span<const Notice> notices);
  // Reads the bot and emits it.
  base::Result<void> emit_bot(std::string_view bot);
  // After a proposal left the waiting: stores the item (if any) at the end of the bot's thread,
  // reads the bot once, sets a bot that waited for the user idle when nothing of it waits any
  // more, and emits the item and the bot. The store's refusal of the item comes back, after the
  // bot was set and emitted all the same.
  base::Result<void> settled(std::string_view bot, const std::optional<tavik_core::model::ItemContent>& item);
  // Titled with the bot's name ("Orbrand" for a bot that cannot be read); nothing is sent while
  // the user is present. Never waits for the sending.
  void notify(std::string_view bot, std::string_view text, std::optional<std::string> proposal = std::nullopt);

  // False once the scheduled-action task is gone.
  bool schedule(ScheduledAction action);
  bool request_restart(std::string bot);
  bool request_batch(std::string bot);
  // Wakes the tick task at once.
  void wake_tick() { tick_.ring(); }
  Signal& tick_signal() noexcept { return tick_; }

  // --- runs and what they met ---

  // The run now going on for the bot.
  std::optional<std::string> run_of(std::string_view bot);
  void set_run(std::string_view bot, std::string_view run);
  // The bot's run ended: its run, outside-text mark and notice mark go.
  void end_run(std::string_view bot);

  // Whether the bot's run has read outside text, the user's demonstration included.
  bool read_outside_this_run(std::string_view bot);
  // The same without the user's demonstration: the steps the user recorded may become a skill in
  // the run they were handed to, but nothing else from outside may.
  bool read_outside_besides_demonstration(std::string_view bot);
  // The bot's run was handed the user's demonstration, whose steps hold the pages' texts.
  void read_demonstration(std::string_view bot);
  void forget_read_outside(std::string_view bot);

  // True the first time a run is marked.
  bool mark_over_budget(std::string_view run);
  bool over_budget(std::string_view run);
  void forget_over_budget(std::string_view run);

  void set_run_case(std::string_view run, std::string_view case_id);
  std::optional<std::string> run_case(std::string_view run);
  void forget_run_case(std::string_view run);

  void forget_noticed_run(std::string_view run);

  // Replays of recorded runs.
  bool replaying(std::string_view bot);
  // False when the bot is already being replayed.
  bool start_replay(std::string_view bot, Replay replay);
  // The bot's replay, taken out; none when it was not being replayed.
  std::optional<Replay> end_replay(std::string_view bot);

  // Instruction tests, one per bot. False when the bot has one already.
  bool start_batch(std::string_view bot, replay::Batch batch);
  void remove_batch(std::string_view bot);
  // The next run of the bot's test, taken from its queue, and the text under test; none
  // without a test or with nothing left to replay.
  struct NextReplay {
    std::string run;
    std::string instructions;
  };
  std::optional<NextReplay> next_of_batch(std::string_view bot);
  // A replay of the bot's test ended: counted, and the test removed when it was the last one.
  // None when the bot has no test.
  struct BatchStep {
    bool done = false;  // the test is over and removed
    std::size_t total = 0;
    std::size_t same = 0;
  };
  std::optional<BatchStep> batch_replay_ended(std::string_view bot, bool identical);

  // Whether the bot's current run tests a skill: its stored trigger starts with "skill-test:".
  // No run, no trigger or a store error: no.
  bool testing_skill(std::string_view bot);

  void restart_after_turn(std::string_view bot);
  // Whether the bot was marked; the mark goes.
  bool take_restart_after_turn(std::string_view bot);

  // --- national-ID tokens ---

  struct Tokenized {
    std::string text;
    std::size_t count = 0;  // numbers replaced in this text; one number twice counts twice
  };
  // The text with each identity number replaced by the bot's numbered token.
  Tokenized tokenize(std::string_view bot, std::string_view text);
  // Adds the notice that numbers were taken out to the bot's thread, once per run.
  void redacted_in_run(std::string_view bot, std::size_t count);
  struct Restored {
    base::json::Value value;
    std::size_t count = 0;
  };
  // The arguments with the real numbers for the bot's tokens; none when nothing was put back.
  std::optional<Restored> restore(std::string_view bot, const base::json::Value& args);

  // --- the gateway's hooks ---

  std::optional<std::string> current_run(std::string_view bot) override;
  orbrand_policy::Policy policy(std::string_view bot) override;
  bool rehearsal(std::string_view bot) override;
  bool proposed_in_rehearsal(std::string_view bot, std::string_view tool) override;
  std::optional<orbrand_gateway::Recorded> recorded(std::string_view bot, std::string_view tool,
                                                    const base::json::Value& args) override;
  std::optional<orbrand_policy::Bound> bound(std::string_view bot) override;
  void action_changed(const orbrand_ipc::Action& action, bool is_new) override;
  void actions_changed(std::span<const orbrand_ipc::Action> actions) override;
  void read_outside(std::string_view bot) override;
  std::string redact(std::string_view bot, std::string_view text) override;
  std::optional<base::json::Value> restore_ids(std::string_view bot, const base::json::Value& args) override;
  std::optional<std::string> case_of(std::string_view bot) override;
  std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view number) override;

  ~Shared() override;

 private:
  Shared(std::shared_ptr<orbrand_store::SharedStore> store, std::shared_ptr<Notifier> notifier, BoundOf bound_of,
         Queue<ScheduledAction>::Sender scheduled, Queue<std::string>::Sender restarts,
         Queue<std::string>::Sender batches);

  template <class K, class V>
  using Map = base::Guarded<std::unordered_map<K, V>>;
  using Set = base::Guarded<std::unordered_set<std::string>>;

  std::shared_ptr<orbrand_store::SharedStore> store_;
  EventChannels channels_;
  Queue<ScheduledAction>::Sender scheduled_;
  Queue<std::string>::Sender restarts_;
  Queue<std::string>::Sender batches_;
  Signal tick_;
  std::shared_ptr<Notifier> notifier_;
  BoundOf bound_of_;

  Map<std::string, std::string> runs_;
  Set over_budget_;
  Set read_outside_;
  Set read_demonstration_;
  Map<std::string, std::string> run_cases_;
  Set noticed_runs_;
  // A bot's identity numbers, token n at n - 1 ("" for a token of an earlier daemon life), and
  // where each number stands, so a long list is not searched number by number.
  struct TokenList {
    std::vector<std::string> numbers;
    std::unordered_map<std::string, std::size_t> position;
  };
  Map<std::string, TokenList> id_tokens_;
  Map<std::string, Replay> replays_;
  Map<std::string, replay::Batch> instruction_tests_;
  Set restart_after_turn_;
};

namespace restore {

// The value with each string's tokens whose entry in `tokens` is set replaced by that entry,
// counting each into `counter`; member names, other tokens and placeholders (empty entries) stay.
base::json::Value walk(const base::json::Value& value, const std::vector<std::string>& tokens, std::size_t& counter);

}  // namespace restore

}  // namespace orbrand_engine
