// The engine's shared state: broadcasting, the bot's thread, notifications, the queues and the
// per-bot and per-run sets.

#include "orbrand_engine/shared.hpp"

#include <algorithm>
#include <utility>

#include "log.hpp"
#include "orbrand_engine/team.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine {

using orbrand_ipc::ActionStatus;

// Holds the state that the engine's parts share: the store, the event channels, three work queues,
// and sets and maps keyed by bot or by run, each behind a lock of its own. `make` keeps the
// sending ends of the queues inside the object and hands the receiving ends to its caller, filling
// in a default notifier and bound lookup when none is given. Changes to a conversation go to the
// store first and are broadcast from what the store returned. The store's lock is let go before an
// event is sent or the notifier is called. The per-run marks live until the matching forget or end
// call, so whoever starts a run, replay or batch must also end it.
Shared::Made Shared::make(std::shared_ptr<orbrand_store::SharedStore> store, std::shared_ptr<Notifier> notifier,
                          BoundOf bound_of) {
  auto [scheduled, scheduled_rx] = Queue<ScheduledAction>::make();
  auto [restarts, restarts_rx] = Queue<std::string>::make();
  auto [batches, batches_rx] = Queue<std::string>::make();
  if (!notifier) notifier = std::make_shared<Notifier>();
  if (!bound_of) bound_of = &team::bound_of;
  std::shared_ptr<Shared> shared(new Shared(std::move(store), std::move(notifier), std::move(bound_of),
                                            std::move(scheduled), std::move(restarts), std::move(batches)));
  return Made{std::move(shared), Receivers{std::move(scheduled_rx), std::move(restarts_rx), std::move(batches_rx)}};
}

Shared::Shared(std::shared_ptr<orbrand_store::SharedStore> store, std::shared_ptr<Notifier> notifier,
               BoundOf bound_of, Queue<ScheduledAction>::Sender scheduled, Queue<std::string>::Sender restarts,
               Queue<std::string>::Sender batches)
    : store_(std::move(store)),
      scheduled_(std::move(scheduled)),
      restarts_(std::move(restarts)),
      batches_(std::move(batches)),
      notifier_(std::move(notifier)),
      bound_of_(std::move(bound_of)) {}

Shared::~Shared() = default;

void Shared::emit(const orbrand_ipc::Event& event) { channels_.emit(event); }

// Broadcasts the item as the store returned it, then the bot read afresh, so a listener sees the
// item before the bot's new state. The lock lasts only for the statement that stores. An error
// from the last step comes after the item is stored and sent, so an error here does not mean that
// nothing was written.
base::Result<void> Shared::append(std::string_view bot, const tavik_core::model::ItemContent& item) {
  auto stored = store_->lock()->append_item(bot, item);
  if (!stored) return std::move(stored).error();
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Item{std::string(bot), std::move(stored).value()}));
  return emit_bot(bot);
}

namespace {

// Each bot of the batch read once, in the order first met; a bot that cannot be read is left out
// and logged.
std::vector<orbrand_ipc::Bot> read_each(orbrand_store::Store& store, const std::vector<std::string>& bots) {
  // Takes the open store rather than locking it, so the caller must already hold the lock for as
  // long as the reading lasts.
  std::vector<orbrand_ipc::Bot> read;
  for (const auto& bot : bots) {
    if (auto one = store.bot(bot)) read.push_back(std::move(one).value());
    else detail::log()->error("reading bot {}: {}", bot, one.error().to_log_string());
  }
  return read;
}

void add_once(std::vector<std::string>& bots, std::string_view bot) {
  if (std::find(bots.begin(), bots.end(), bot) == bots.end()) bots.emplace_back(bot);
}

// The pointer leads into the given vector and holds only while that vector is neither changed nor
// destroyed.
const orbrand_ipc::Bot* find_bot(const std::vector<orbrand_ipc::Bot>& read, std::string_view id) {
  for (const auto& bot : read)
    if (bot.id == id) return &bot;
  return nullptr;
}

}  // namespace

// Writes the whole batch under one lock, gathers the events and sends them after the lock is gone.
// Bots are read once, after the last write, so each bot event shows the state after the whole
// batch: notices to A, A and B cost two bot reads and send item, A, item, A, item, B.
void Shared::append_notices(std::span<const Notice> notices) {
  std::vector<std::pair<std::string, orbrand_ipc::Event>> stored;
  std::vector<std::string> bots;
  std::vector<orbrand_ipc::Bot> read;
  {
    auto store = store_->lock();
    auto written = store->together([&]() -> base::Result<void> {
      for (const auto& notice : notices) {
        tavik_core::model::Notice content;
        content.text = notice.text;
        auto item = store->append_item(notice.bot, tavik_core::model::ItemContent(std::move(content)));
        if (!item) {
          detail::log()->error("a notice to bot {}: {}", notice.bot, item.error().to_log_string());
          // A notice that fails is logged and passed over; the function given to `together` still
          // returns success, so the other notices are kept.
          continue;
        }
        stored.emplace_back(notice.bot, orbrand_ipc::Event(orbrand_ipc::Event::Item{notice.bot, std::move(item).value()}));
        add_once(bots, notice.bot);
      }
      return {};
    });
    // When the group as a whole fails, the gathered events are dropped, so listeners are not told
    // of items from a write that did not succeed.
    if (!written) {
      detail::log()->error("notices: {}", written.error().to_log_string());
      return;
    }
    read = read_each(*store, bots);
  }
  for (const auto& [bot, item] : stored) {
    emit(item);
    // A bot that could not be read still gets its item event, only without the bot event after it.
    if (const auto* found = find_bot(read, bot)) emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{*found}));
  }
}

// Handles a batch with one store lock and one read per bot, but only when no action in it has a
// status listed below. A single Scheduled action among five sends all five through
// `action_changed`, one by one. An empty span counts as plain and sends nothing.
void Shared::actions_changed(std::span<const orbrand_ipc::Action> actions) {
  // What calls for more than the bot's status and its event goes the way of one proposal.
  const bool plain = std::all_of(actions.begin(), actions.end(), [](const orbrand_ipc::Action& action) {
    return action.status != ActionStatus::Pending && action.status != ActionStatus::Scheduled &&
           action.status != ActionStatus::Done && action.status != ActionStatus::Failed &&
           action.status != ActionStatus::Uncertain;
  });
  if (!plain) {
    for (const auto& action : actions) action_changed(action, false);
    return;
  }
  std::vector<std::string> bots;
  for (const auto& action : actions) add_once(bots, action.bot);
  std::vector<orbrand_ipc::Bot> read;
  {
    auto store = store_->lock();
    read = read_each(*store, bots);
    // A bot left waiting for nothing is idle again, as after each proposal on its own.
    for (auto& bot : read) {
      if (bot.status != orbrand_ipc::BotStatus::Waiting || bot.pending != 0) continue;
      // The copy turns idle only if the store accepted the change, so the event sent below agrees
      // with what is stored.
      if (store->set_status(bot.id, orbrand_ipc::BotStatus::Idle)) bot.status = orbrand_ipc::BotStatus::Idle;
    }
  }
  for (const auto& action : actions) {
    emit(orbrand_ipc::Event(orbrand_ipc::Event::Action{action}));
    if (const auto* found = find_bot(read, action.bot)) emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{*found}));
  }
}

base::Result<void> Shared::emit_bot(std::string_view bot) {
  auto read = store_->lock()->bot(bot);
  if (!read) return std::move(read).error();
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{std::move(read).value()}));
  return {};
}

// Sends nothing while the user is present. A bot that cannot be read does not stop the
// notification; it goes out under the default title. The inner block lets go of the store before
// the notifier is asked, and the result of sending is ignored.
void Shared::notify(std::string_view bot, std::string_view text, std::optional<std::string> proposal) {
  std::string title = "Orbrand";
  {
    auto read = store_->lock()->bot(bot);
    if (read) title = std::move(read.value().name);
  }
  if (notifier_->user_present()) return;
  notifier_->send_then(Notification{std::move(title), std::string(text), std::move(proposal)}, [](bool) {});
}

bool Shared::schedule(ScheduledAction action) { return scheduled_.send(std::move(action)); }
bool Shared::request_restart(std::string bot) { return restarts_.send(std::move(bot)); }
bool Shared::request_batch(std::string bot) { return batches_.send(std::move(bot)); }

namespace {

// Returns a copy, because the callers' lock ends with their return statement and a reference into
// the map would outlive it.
template <class Map>
std::optional<typename Map::mapped_type> find_in(Map& map, std::string_view key) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::string> Shared::run_of(std::string_view bot) { return find_in(*runs_.lock(), bot); }

// Replaces a run already recorded for the bot. It leaves the marks for outside reading alone;
// `end_run` is what clears them along with the run.
void Shared::set_run(std::string_view bot, std::string_view run) {
  runs_.lock()->insert_or_assign(std::string(bot), std::string(run));
}

// Takes the run out under the lock and clears the other sets after releasing it, so two locks are
// not held at once. The reading marks are kept by bot and go even if no run was recorded; the
// noticed mark is kept by run and needs the id saved here. Budget marks and run cases are not
// touched, as they have forget calls of their own.
void Shared::end_run(std::string_view bot) {
  std::optional<std::string> run;
  {
    auto runs = runs_.lock();
    if (auto found = runs->find(std::string(bot)); found != runs->end()) {
      run = std::move(found->second);
      runs->erase(found);
    }
  }
  forget_read_outside(bot);
  if (run) forget_noticed_run(*run);
}

// Demonstrations are kept in a set of their own so that a caller can leave them out: the skills
// tool refuses only on the other set, since a skill may come from what the user showed.
bool Shared::read_outside_this_run(std::string_view bot) {
  return read_outside_besides_demonstration(bot) || read_demonstration_.lock()->contains(std::string(bot));
}
bool Shared::read_outside_besides_demonstration(std::string_view bot) {
  return read_outside_.lock()->contains(std::string(bot));
}
void Shared::read_demonstration(std::string_view bot) { read_demonstration_.lock()->insert(std::string(bot)); }
void Shared::forget_read_outside(std::string_view bot) {
  read_outside_.lock()->erase(std::string(bot));
  read_demonstration_.lock()->erase(std::string(bot));
}

// True only for the call that adds the mark, so a caller can react once per run; later calls
// return false until `forget_over_budget`.
bool Shared::mark_over_budget(std::string_view run) { return over_budget_.lock()->insert(std::string(run)).second; }
bool Shared::over_budget(std::string_view run) { return over_budget_.lock()->contains(std::string(run)); }
void Shared::forget_over_budget(std::string_view run) { over_budget_.lock()->erase(std::string(run)); }

void Shared::set_run_case(std::string_view run, std::string_view case_id) {
  run_cases_.lock()->insert_or_assign(std::string(run), std::string(case_id));
}
std::optional<std::string> Shared::run_case(std::string_view run) { return find_in(*run_cases_.lock(), run); }
void Shared::forget_run_case(std::string_view run) { run_cases_.lock()->erase(std::string(run)); }

void Shared::forget_noticed_run(std::string_view run) { noticed_runs_.lock()->erase(std::string(run)); }

bool Shared::replaying(std::string_view bot) { return replays_.lock()->contains(std::string(bot)); }
// A replay already under way for the bot is kept and the call returns false; nothing is
// overwritten.
bool Shared::start_replay(std::string_view bot, Replay replay) {
  return replays_.lock()->emplace(std::string(bot), std::move(replay)).second;
}
// Finding and erasing happen under one lock, so of two callers ending the same replay only one
// receives it.
std::optional<Replay> Shared::end_replay(std::string_view bot) {
  auto replays = replays_.lock();
  auto found = replays->find(std::string(bot));
  if (found == replays->end()) return std::nullopt;
  auto taken = std::move(found->second);
  replays->erase(found);
  return taken;
}

// As with replays, a bot has at most one batch: a second start returns false and leaves the first
// as it was.
bool Shared::start_batch(std::string_view bot, replay::Batch batch) {
  return instruction_tests_.lock()->emplace(std::string(bot), std::move(batch)).second;
}
void Shared::remove_batch(std::string_view bot) { instruction_tests_.lock()->erase(std::string(bot)); }

// Removes the next run from the queue but leaves the batch in the map even when that was the last,
// because `batch_replay_ended` still has to count its result. The instructions are copied, not
// moved, since the later runs need them too.
std::optional<Shared::NextReplay> Shared::next_of_batch(std::string_view bot) {
  auto batches = instruction_tests_.lock();
  auto found = batches->find(std::string(bot));
  if (found == batches->end() || found->second.runs.empty()) return std::nullopt;
  NextReplay next{std::move(found->second.runs.front()), found->second.instructions};
  found->second.runs.pop_front();
  return next;
}

// Call it once for each replay, after `next_of_batch` took it and before the next is taken,
// because done means only that no run is left in the queue. With a total of 3 and the second
// replay differing, the steps are {false, 3, 1}, {false, 3, 1} and {true, 3, 2}.
std::optional<Shared::BatchStep> Shared::batch_replay_ended(std::string_view bot, bool identical) {
  auto batches = instruction_tests_.lock();
  auto found = batches->find(std::string(bot));
  if (found == batches->end()) return std::nullopt;
  auto& batch = found->second;
  if (identical) ++batch.same;
  // The step copies the counts before the erase, which ends the life of the batch they are read
  // from.
  BatchStep step{batch.runs.empty(), batch.total, batch.same};
  if (step.done) batches->erase(found);
  return step;
}

// Judged by the trigger stored with the bot's current run. No run, a failed read or a run without
// a trigger all give false.
bool Shared::testing_skill(std::string_view bot) {
  const auto run = run_of(bot);
  if (!run) return false;
  auto trigger = store_->lock()->run_trigger(*run);
  return trigger && *trigger && (*trigger)->starts_with("skill-test:");
}

void Shared::restart_after_turn(std::string_view bot) { restart_after_turn_.lock()->insert(std::string(bot)); }
// Reading the mark also removes it, so one request leads to one restart.
bool Shared::take_restart_after_turn(std::string_view bot) {
  return restart_after_turn_.lock()->erase(std::string(bot)) > 0;
}

}  // namespace orbrand_engine
