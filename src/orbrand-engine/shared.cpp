// The engine's shared state: broadcasting, the bot's thread, notifications, the queues and the
// per-bot and per-run sets.

#include "orbrand_engine/shared.hpp"

#include <utility>

#include "orbrand_engine/team.hpp"
#include "orbrand_ipc/protocol.hpp"

namespace orbrand_engine {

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

base::Result<void> Shared::append(std::string_view bot, const tavik_core::model::ItemContent& item) {
  auto stored = store_->lock()->append_item(bot, item);
  if (!stored) return std::move(stored).error();
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Item{std::string(bot), std::move(stored).value()}));
  return emit_bot(bot);
}

base::Result<void> Shared::emit_bot(std::string_view bot) {
  auto read = store_->lock()->bot(bot);
  if (!read) return std::move(read).error();
  emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{std::move(read).value()}));
  return {};
}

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

template <class Map>
std::optional<typename Map::mapped_type> find_in(Map& map, std::string_view key) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::string> Shared::run_of(std::string_view bot) { return find_in(*runs_.lock(), bot); }

void Shared::set_run(std::string_view bot, std::string_view run) {
  runs_.lock()->insert_or_assign(std::string(bot), std::string(run));
}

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
bool Shared::start_replay(std::string_view bot, Replay replay) {
  return replays_.lock()->emplace(std::string(bot), std::move(replay)).second;
}
std::optional<Replay> Shared::end_replay(std::string_view bot) {
  auto replays = replays_.lock();
  auto found = replays->find(std::string(bot));
  if (found == replays->end()) return std::nullopt;
  auto taken = std::move(found->second);
  replays->erase(found);
  return taken;
}

bool Shared::start_batch(std::string_view bot, replay::Batch batch) {
  return instruction_tests_.lock()->emplace(std::string(bot), std::move(batch)).second;
}
void Shared::remove_batch(std::string_view bot) { instruction_tests_.lock()->erase(std::string(bot)); }

std::optional<Shared::NextReplay> Shared::next_of_batch(std::string_view bot) {
  auto batches = instruction_tests_.lock();
  auto found = batches->find(std::string(bot));
  if (found == batches->end() || found->second.runs.empty()) return std::nullopt;
  NextReplay next{std::move(found->second.runs.front()), found->second.instructions};
  found->second.runs.pop_front();
  return next;
}

std::optional<Shared::BatchStep> Shared::batch_replay_ended(std::string_view bot, bool identical) {
  auto batches = instruction_tests_.lock();
  auto found = batches->find(std::string(bot));
  if (found == batches->end()) return std::nullopt;
  auto& batch = found->second;
  if (identical) ++batch.same;
  BatchStep step{batch.runs.empty(), batch.total, batch.same};
  if (step.done) batches->erase(found);
  return step;
}

bool Shared::testing_skill(std::string_view bot) {
  const auto run = run_of(bot);
  if (!run) return false;
  auto trigger = store_->lock()->run_trigger(*run);
  return trigger && *trigger && (*trigger)->starts_with("skill-test:");
}

void Shared::restart_after_turn(std::string_view bot) { restart_after_turn_.lock()->insert(std::string(bot)); }
bool Shared::take_restart_after_turn(std::string_view bot) {
  return restart_after_turn_.lock()->erase(std::string(bot)) > 0;
}

}  // namespace orbrand_engine
