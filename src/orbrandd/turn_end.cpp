// The end of a bot's turn and of its agent session, the answer to a bot that delegated a task,
// the bot woken after its coding thread, the routines woken after a bot's run, and restarting an
// agent between turns.

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <spdlog/spdlog.h>

#include "orbrand_engine/agent/status.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/turn_end.hpp"
#include "turn_parts.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "tavik_provider/session.hpp"

namespace orbrandd {

namespace asio = boost::asio;
namespace model = tavik_core::model;
using turns::append_notice;
using turns::text_of;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  const std::string low = lower(text);
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return low.find(marker) != std::string::npos; });
}

constexpr std::array<std::string_view, 9> login_markers = {
    "token revoked",      "token has been revoked", "authentication_error",
    "failed to authenticate", "invalid api key",    "invalid x-api-key",
    "please run /login",  "please log in again",    "not logged in"};
constexpr std::array<std::string_view, 8> network_markers = {
    "connection error", "fetch failed", "econnrefused", "econnreset",
    "enotfound",        "etimedout",    "network error", "socket hang up"};

// The reasons a delegated task failed, by the index its callers give.
constexpr std::array<std::string_view, 3> task_failure_keys = {"daemon.team.not_started", "daemon.team.run_failed",
                                                               "daemon.team.agent_stopped"};

// Collects the errors of the steps that go on after a failure: each is logged, the first is
// the handling's result.
class Steps {
 public:
  explicit Steps(std::string_view bot) : bot_(bot) {}
  // True when the step went well.
  bool check(const base::Result<void>& step) {
    if (step) return true;
    log()->error("bot {}: {}", bot_, step.error().to_string());
    if (!first_) first_ = step.error();
    return false;
  }
  template <class T>
  std::optional<T> value(base::Result<T> step) {
    if (step) return std::move(step).value();
    check(base::Result<void>(step.error()));
    return std::nullopt;
  }
  base::Result<void> result() && {
    if (first_) return std::move(*first_);
    return {};
  }

 private:
  std::string_view bot_;
  std::optional<base::Error> first_;
};

std::string agent_name(orbrand_ipc::AgentKind agent) {
  return agent == orbrand_ipc::AgentKind::Grok ? "Grok Build" : "Claude Code";
}

}  // namespace

bool login_failure(std::string_view error) { return holds_any(error, login_markers); }

bool network_failure(std::string_view error) { return holds_any(error, network_markers); }

std::string unreachable_reason(std::string_view error) {
  const std::string low = lower(error);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return low.find(w) != std::string::npos; });
  };
  if (has({"lookup", "nodename", "resolve", "dns"})) return text_of("daemon.agent.reason_dns");
  if (has({"timed out"})) return text_of("daemon.agent.reason_timeout");
  if (has({"refused"})) return text_of("daemon.agent.reason_refused");
  if (has({"unreachable", "no route", "network is down"})) return text_of("daemon.agent.reason_network");
  return std::string(error);
}

base::Result<void> Engine::turn_ended(const std::string& bot, const tavik_provider::events::provider_event::TurnEnded& e) {
  // A failing step must not leave the bot in a run for good (later messages would be steered
  // into a finished turn and "Try again" would do nothing), so every step runs.
  Steps steps(bot);
  auto store_call = [&](auto call) { return with_store(call); };

  const auto newest = steps.value(store_call([&](orbrand_store::Store& store) { return store.items(bot, std::nullopt, 1); }));

  bool login = false;
  bool network = false;
  if (e.is_error && e.error) {
    login = login_failure(*e.error);
    network = network_failure(*e.error);
    bool repeated = false;
    if (newest && !newest->empty()) {
      if (const auto* notice = std::get_if<model::Notice>(&newest->back().content))
        repeated = notice->is_error && notice->text == *e.error;
    }
    if (!repeated) steps.check(append_notice(*shared_, bot, *e.error, true));
  }

  std::optional<orbrand_engine::Unreached> unreached;
  {
    auto map = unreachable_->lock();
    if (auto found = map->find(bot); found != map->end()) {
      unreached = found->second;
      map->erase(found);
    }
  }
  if (e.is_error) {
    if (unreached) {
      steps.check(append_notice(
          *shared_, bot,
          text_of("daemon.agent.unreachable", {{"host", unreached->host}, {"reason", unreachable_reason(unreached->reason)}}),
          true));
    } else if (network) {
      steps.check(append_notice(*shared_, bot, text_of("daemon.agent.connection_failed"), true));
    }
  } else {
    last_turns_.lock()->erase(bot);
  }

  const auto record = steps.value(store_call([&](orbrand_store::Store& store) { return store.bot(bot); }));
  if (record && orbrand_engine::set_refused(*shared_->store(), record->agent, login)) {
    if (login) {
      const std::string text = record->agent == orbrand_ipc::AgentKind::Tavik
                                   ? text_of("daemon.agent.login_refused_tavik")
                                   : text_of("daemon.agent.login_refused_fix", {{"agent", agent_name(record->agent)}});
      steps.check(append_notice(*shared_, bot, text, true));
    }
    shared_->emit(orbrand_ipc::Event(
        orbrand_ipc::Event::Agents{orbrand_engine::all_agents(home_, *shared_->store(), *vault_)}));
  }

  model::TurnSummary summary;
  summary.duration_ms = e.duration_ms;
  summary.cost_usd = e.cost_usd;
  summary.is_error = e.is_error;
  // From the summary until the bot is free, a message waits for that and then starts a run of its
  // own: steered in now (as `send`, which answers the summary at once, would be) it would reach an
  // agent that is done with its turn. The bot is free again only once the store holds how its run
  // ended: whoever finds it free (a Vendra task's loop) reads the run's end, never a run still
  // "running".
  std::optional<std::string> run;
  {
    auto live = live_.lock();
    steps.check(shared_->append(bot, model::ItemContent(std::move(summary))));
    run = shared_->run_of(bot);
    if (run) {
      run_ended(*run);
      steps.check(store_call([&](orbrand_store::Store& store) {
        return store.finish_run(*run, e.is_error ? "failed" : "completed", e.cost_usd, std::nullopt);
      }));
    }
    shared_->end_run(bot);
  }
  if (run) {
    const auto trigger =
        steps.value(store_call([&](orbrand_store::Store& store) { return store.run_trigger(*run); })).value_or(std::nullopt);
    if (e.is_error) {
      shared_->notify(bot, text_of("daemon.agent.run_failed"));
    } else if (trigger && trigger->starts_with("routine:")) {
      // The summary is asked of the on-device model on a thread of its own, so a slow model never
      // holds up the end of the turn; without one the bot's last line tells.
      std::string fallback =
          record && record->last_line && !record->last_line->empty() ? *record->last_line : text_of("daemon.routine.done");
      auto reply = steps.value(store_call([&](orbrand_store::Store& store) { return store.last_reply(bot); }));
      notify_routine_done(bot, std::move(fallback), reply && *reply ? **reply : std::string());
    }
    report_rehearsal(bot, *run);
    end_replay(bot, *run);
    if (!e.is_error && trigger && *trigger == "shadow") test_adjustment(bot, *run);
    if (!e.is_error) steps.check(wake_waiting(bot, trigger));
    if (trigger && trigger->starts_with("delegation:"))
      steps.check(task_ended(trigger->substr(std::string_view("delegation:").size()), !e.is_error, 1));
  }

  if (phone_turns_.lock()->erase(bot) > 0) reply_to_phone(bot);

  orbrand_ipc::BotStatus status = orbrand_ipc::BotStatus::Idle;
  if (e.is_error) {
    status = orbrand_ipc::BotStatus::Failed;
  } else if (record && record->pending > 0) {
    status = orbrand_ipc::BotStatus::Waiting;
  }
  steps.check(settle_status(bot, status));

  const bool after_turn = shared_->take_restart_after_turn(bot);
  const bool after_run = restart_after_run_.lock()->erase(bot) > 0;
  if (after_turn || after_run) restart_idle_agent(bot);
  return std::move(steps).result();
}

base::Result<void> Engine::exited(const std::string& bot, const std::string& token,
                                  const tavik_provider::events::provider_event::Exited& e) {
  if (ignored_interrupt_.lock()->erase(token) > 0) {
    tavik_provider::events::provider_event::Exited told = e;
    told.text = text_of("daemon.agent.interrupt_ignored", {{"seconds", interrupt_grace.count()}});
    return exited(bot, token, told);
  }
  // Only the session that holds this token is gone; a newer one of the bot stays. A session
  // already taken out (a shutdown, a restart) leaves the run to whoever took it.
  std::optional<Live> ended;
  std::optional<std::string> run;
  Steps steps(bot);
  // What the agent says nothing of: it cut its run short all the same.
  const std::string quietly = e.quietly ? *e.quietly : text_of("daemon.agent.stopped_unknown");
  {
    // Held until the run's end is stored, so that a message meanwhile finds either the bot free
    // or a run whose agent is still there, never a run whose agent is gone.
    auto live = live_.lock();
    auto found = live->find(bot);
    if (found != live->end() && found->second.token == token) {
      ended = std::move(found->second);
      live->erase(found);
    }
    if (ended) {
      // Whatever the agent did of its run before it ended (a mail sent, a proposal, a memory)
      // stays done: the run fails and the user decides whether to try again. Giving its
      // messages to a fresh agent would do it all a second time.
      run = shared_->run_of(bot);
      if (run) {
        run_ended(*run);
        steps.check(with_store([&](orbrand_store::Store& store) {
          return store.finish_run(*run, "failed", std::nullopt, e.text ? e.text : std::optional<std::string>(quietly));
        }));
      }
      shared_->end_run(bot);  // free once the store holds the run's end, as at a turn's end
    }
  }
  gateway_->revoke(token);
  if (!ended) return {};
  phone_turns_.lock()->erase(bot);  // its next answer is not the phone's

  if (run) {
    report_rehearsal(bot, *run);
    end_replay(bot, *run);
    const auto trigger =
        steps.value(with_store([&](orbrand_store::Store& store) { return store.run_trigger(*run); })).value_or(std::nullopt);
    if (trigger && trigger->starts_with("delegation:"))
      steps.check(task_ended(trigger->substr(std::string_view("delegation:").size()), false, 2));
  }
  if (e.text) {
    shared_->notify(bot, text_of("daemon.agent.stopped", {{"error", *e.text}}));
    steps.check(append_notice(*shared_, bot, *e.text, true));
  } else if (run) {
    // Without an error the run would end in silence: the thread, and whoever follows it (`send`
    // waits for a turn's summary or an error notice), would never learn that it failed.
    const std::string stopped = text_of("daemon.agent.stopped_in_run", {{"how", quietly}});
    shared_->notify(bot, stopped);
    steps.check(append_notice(*shared_, bot, stopped, true));
  }
  if (e.text || run) steps.check(settle_status(bot, orbrand_ipc::BotStatus::Failed));
  // The messages that came once the agent had ended never reached it: each is a turn of a
  // fresh agent, in the order they came.
  for (auto& held : ended->held)
    steps.check(turn_with(bot, std::move(held.prompt), std::move(held.pictures), std::move(held.outside), held.trigger));
  return std::move(steps).result();
}

base::Result<void> Engine::task_ended(const std::string& delegation, bool success, int reason) {
  struct Ended {
    orbrand_store::Delegation task;
    std::string reply;
    std::string name;
  };
  // Only the first to end a task goes on: a run that ended before the tick saw it start must not
  // be reported a second time as one that could not start.
  auto ending = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<std::optional<Ended>> {
    Ended out;
    out.task = TRY(store.delegation(delegation));
    std::optional<std::string> reply;
    if (success) reply = TRY(store.last_reply(out.task.to_bot));
    if (!TRY(store.end_delegation(delegation, success ? "done" : "failed", reply))) return std::optional<Ended>();
    out.reply = reply.value_or("");
    out.name = TRY(store.bot(out.task.to_bot)).name;
    return std::optional<Ended>(std::move(out));
  }));
  if (!ending) return {};
  auto& ended = *ending;

  const std::string_view key =
      task_failure_keys[static_cast<std::size_t>(std::clamp(reason, 0, static_cast<int>(task_failure_keys.size()) - 1))];
  const std::string notice = success ? text_of("daemon.team.reply", {{"name", ended.name}})
                                     : text_of("daemon.team.failed", {{"name", ended.name}, {"error", text_of(key)}});
  TRY(append_notice(*shared_, ended.task.from_bot, notice, !success));

  std::string prompt;
  OutsideTexts outside;
  if (success) {
    const std::string source = "bot " + ended.name;
    prompt = "[Orbrand] " + ended.name + " finished the task you gave it («" + ended.task.task + "»). Its reply:\n\n" +
             orbrand_gateway::wrap_external(source, ended.reply);
    outside.emplace_back(source, ended.reply);
  } else {
    // The agent reads English whatever the user's language.
    prompt = "[Orbrand] " + ended.name + " could not do the task you gave it («" + ended.task.task +
             "»): " + orbrand_i18n::format(orbrand_i18n::Lang::En, key, {}) + ".";
  }
  TRY(turn_with(ended.task.from_bot, std::move(prompt), {}, std::move(outside), "delegation-reply:" + delegation));
  shared_->wake_tick();
  return {};
}

base::Result<void> Engine::coding_done(const orbrand_engine::Finished& finished) {
  // The record's status word decides; its text is a whole sentence for the user.
  const std::string outcome = finished.status == std::optional<std::string>("failed") ? "failed" : "is done";
  const std::string prompt =
      "[Orbrand] The coding task «" + finished.title + "» you started in Tavik Workspace (thread " + finished.thread +
      ") " + outcome + ". The agent's last reply:\n\n" + orbrand_gateway::wrap_external("tavik workspace", finished.reply) +
      "\n\nSee what it changed with workspace_changes (thread_id " + finished.thread +
      ") and read more with workspace_read_thread if you need to. Then take the next step your instructions give, "
      "each as a proposal: for example a comment on the issue with the pull request, the task moved on, or a word to "
      "whoever reported it. If there is nothing more to do, say so in a line.";
  return turn_with(finished.bot, prompt, {}, OutsideTexts{{"tavik workspace", finished.reply}},
                   "workspace:" + finished.thread);
}

base::Result<void> Engine::wake_waiting(const std::string& bot, const std::optional<std::string>& trigger) {
  auto woken = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<std::vector<orbrand_ipc::Routine>> {
    if (trigger && trigger->starts_with("routine:")) {
      // Routines started by a finished run never wake further ones, so two bots cannot wake
      // each other for ever. A routine that no longer reads does not stop the wake.
      if (auto routine = store.routine(std::string_view(*trigger).substr(8));
          routine && routine->condition && std::holds_alternative<orbrand_ipc::condition::RunFinished>(*routine->condition))
        return std::vector<orbrand_ipc::Routine>{};
    }
    return store.wake_routines_after(bot);
  }));
  for (auto& routine : woken) shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Routine{std::move(routine)}));
  return {};
}

void Engine::restart_idle_agent(const std::string& bot) {
  // The token is revoked and the session shut down under the lock, so no turn picks up the
  // dying session. Whether the bot is in a run is read under that lock too: a turn starting
  // meanwhile holds it from its launch until its run is set, and a session shut down in its run
  // would leave the run without an end.
  auto live = live_.lock();
  if (shared_->run_of(bot)) {
    restart_after_run_.lock()->insert(bot);
    return;
  }
  auto found = live->find(bot);
  if (found == live->end()) return;
  // An agent that has ended with messages waiting for its end is left to that end: it gives
  // them to a fresh agent, which is what the restart is for.
  if (found->second.session->ended() && !found->second.held.empty()) return;
  gateway_->revoke(found->second.token);
  found->second.session->shutdown();
  live->erase(found);
}

base::Result<void> Engine::interrupt(const std::string& bot) {
  // A document the bot is having made is given up with the turn.
  for (const auto& connector : connectors_)
    if (auto documents = std::dynamic_pointer_cast<orbrand_engine::documents::Documents>(connector)) documents->stop(bot);
  // An unknown bot has no live session, so nothing happens, as for an idle one. The run ends
  // when the agent reports the end of the interrupted turn, when its sandbox is ended, or with
  // the end of an agent that has just gone, which has no turn left to stop.
  auto live = live_.lock();
  auto found = live->find(bot);
  if (found == live->end()) return {};
  // What waits for the agent's end is stopped with it: the end hands none of it to a fresh
  // agent. A message after the stop is given anew.
  found->second.held.clear();
  if (found->second.session->ended()) return {};
  // Armed before the agent is asked: one that does not read its input holds the request (and
  // `live`) until then.
  if (const auto run = shared_->run_of(bot)) end_unless_stopped(bot, found->second, *run);
  return found->second.session->interrupt();
}

void Engine::end_unless_stopped(const std::string& bot, const Live& live, const std::string& run) {
  auto timer = std::make_shared<asio::steady_timer>(executor_, interrupt_grace);
  std::weak_ptr<tavik_provider::AgentSession> session = live.session;
  timer->async_wait([weak = weak_from_this(), timer, session, bot, token = live.token,
                     run](const boost::system::error_code& error) {
    auto engine = weak.lock();
    auto ignoring = session.lock();
    if (error || !engine || !ignoring || engine->shared_->run_of(bot) != run) return;
    log()->warn("bot {}: the agent did not stop within {} s of an interrupt: its sandbox is ended", bot,
                interrupt_grace.count());
    engine->ignored_interrupt_.lock()->insert(token);
    // Without `live`, which a write to an agent that does not read may hold until the kill; the
    // session's end then comes as for any agent that ends (`exited`).
    ignoring->shutdown();
  });
}

base::Result<void> Engine::retry(const std::string& bot) {
  if (shared_->run_of(bot)) return {};
  TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));
  restart_idle_agent(bot);

  // A task from another bot or from Vendra is not repeated: it has its own answer path.
  std::optional<LastTurn> last;
  {
    auto turns = last_turns_.lock();
    if (auto found = turns->find(bot); found != turns->end() && !found->second.trigger.starts_with("delegation:") &&
                                       !found->second.trigger.starts_with("vendra:"))
      last = found->second;
  }
  const std::string retrying = text_of("daemon.agent.retrying");
  if (last) {
    TRY(append_notice(*shared_, bot, retrying, false));
    return turn_with(bot, std::move(last->text), std::move(last->pictures), std::move(last->outside), last->trigger);
  }

  struct Fallback {
    std::optional<orbrand_ipc::Routine> routine;
    std::optional<std::string> text;
  };
  auto fallback = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Fallback> {
    Fallback out;
    const auto trigger = TRY(store.last_run_trigger(bot));
    out.text = TRY(store.last_user_text(bot));
    // A routine that no longer reads falls back to the last user text.
    if (trigger && trigger->starts_with("routine:"))
      if (auto routine = store.routine(std::string_view(*trigger).substr(8))) out.routine = std::move(routine).value();
    return out;
  }));
  if (fallback.routine) {
    TRY(append_notice(*shared_, bot, retrying, false));
    // The routine's news not yet handed over goes with it, and counts as handed over once it has.
    const auto now = base::Instant::now();
    std::optional<orbrand_engine::Happened> news;
    if (auto checked = fresh(*fallback.routine, now))
      news = std::move(checked).value();
    else
      log()->warn("routine {}: {}", fallback.routine->id, checked.error().to_string());
    const auto outcome = TRY(run_routine(*fallback.routine, news));
    if (news && counts_as_run(outcome)) TRY(record_news(*fallback.routine, *news, now));
    return {};
  }
  if (fallback.text) {
    TRY(append_notice(*shared_, bot, retrying, false));
    return turn_with(bot, *fallback.text, {}, {}, "manual");
  }
  TRY(append_notice(*shared_, bot, text_of("daemon.agent.nothing_to_retry"), false));
  return set_status(bot, orbrand_ipc::BotStatus::Idle);
}

}  // namespace orbrandd
