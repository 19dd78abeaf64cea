// A bot's turn: the user's message with its files, the one door every trigger goes through, the
// launch of the bot's agent and the handling of what the agent sends back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_engine/chat_files.hpp"
#include "orbrand_engine/demonstration.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "turn_parts.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_provider/receiver_awaitable.hpp"
#include "tavik_provider/session.hpp"

namespace orbrandd {

namespace asio = boost::asio;
namespace model = tavik_core::model;
using tavik_provider::events::ImageAttachment;
using tavik_provider::events::ProviderEvent;

namespace turns {

std::string text_of(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

base::Result<void> append_notice(orbrand_engine::Shared& shared, std::string_view bot, std::string text,
                                 bool is_error) {
  model::Notice notice;
  notice.text = std::move(text);
  notice.is_error = is_error;
  return shared.append(bot, model::ItemContent(std::move(notice)));
}

tavik_agent_types::ProviderKind provider_kind(orbrand_ipc::AgentKind agent) {
  switch (agent) {
    case orbrand_ipc::AgentKind::Tavik: return tavik_agent_types::ProviderKind::Tavik;
    case orbrand_ipc::AgentKind::Claude: return tavik_agent_types::ProviderKind::Claude;
    case orbrand_ipc::AgentKind::Grok: return tavik_agent_types::ProviderKind::CustomAcp;
  }
  return tavik_agent_types::ProviderKind::Tavik;
}

}  // namespace turns

namespace {

using turns::provider_kind;

using turns::append_notice;
using turns::text_of;

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// What the user decided on a proposal, as the agent is told it.
std::string outcome_of(const orbrand_ipc::Action& action) {
  using orbrand_ipc::ActionStatus;
  switch (action.status) {
    case ActionStatus::Done: return "approved and carried out";
    case ActionStatus::Failed: return "approved, but it failed";
    case ActionStatus::Rejected:
      if (!action.reject_reason) return "rejected by the user";
      switch (*action.reject_reason) {
        case orbrand_ipc::RejectReason::NotToAnswer: return "rejected by the user: the mail needs no answer";
        case orbrand_ipc::RejectReason::WrongRecipient: return "rejected by the user: the wrong recipient";
        case orbrand_ipc::RejectReason::HandledByMe: return "rejected by the user, who handles it themselves";
      }
      return "rejected by the user";
    case ActionStatus::Expired:
      return "not answered in time, so set aside and not done; propose it again only if it is still needed";
    default: return "interrupted; it may or may not have happened";
  }
}


// Feeds every event of one session to `handle`, one after another, until the session's channel
// closes. A failing event is logged and the next one handled.
asio::awaitable<void> event_task(std::weak_ptr<Engine> weak, std::string bot, std::string token,
                                 tavik_provider::EventReceiver events) {
  for (;;) {
    auto event = co_await tavik_provider::receive(events);
    if (!event) co_return;
    auto engine = weak.lock();
    if (!engine) co_return;
    if (auto handled = engine->handle(bot, token, *event); !handled)
      log()->error("bot {}: {}", bot, handled.error().to_string());
  }
}

}  // namespace

base::Result<void> Engine::send_with(const std::string& bot, const std::string& text,
                                     const std::vector<std::filesystem::path>& files) {
  const std::string trimmed(base::utf8::trim_white_space(text));
  if (files.empty() && trimmed.empty()) return base::fail(text_of("daemon.chat.empty"));
  TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));
  auto checked = TRY(orbrand_engine::chat_files::check(files));

  std::vector<orbrand_engine::chat_files::Kept> kept;
  if (!checked.empty()) kept = TRY(orbrand_engine::chat_files::keep(home_, bot, checked));
  auto block = orbrand_engine::chat_files::block(kept, converters_);

  model::User user;
  user.text = trimmed;
  user.attachments = orbrand_engine::chat_files::records(kept);
  TRY(shared_->append(bot, model::ItemContent(std::move(user))));

  std::string prompt;
  if (block.text.empty()) {
    prompt = trimmed;
  } else if (trimmed.empty()) {
    prompt = std::move(block.text);
  } else {
    prompt = trimmed + "\n\n" + block.text;
  }
  return turn_with(bot, std::move(prompt), std::move(block.pictures), std::move(block.outside), "manual");
}

base::Result<void> Engine::turn_with(const std::string& bot, std::string prompt, std::vector<ImageAttachment> pictures,
                                     OutsideTexts outside, const std::string& trigger) {
  TRY(give_turn(bot, std::move(prompt), std::move(pictures), std::move(outside), trigger));
  return {};
}

base::Result<TurnOutcome> Engine::give_turn(const std::string& bot, std::string prompt,
                                            std::vector<ImageAttachment> pictures, OutsideTexts outside,
                                            const std::string& trigger) {
  if (shared_->replaying(bot)) return base::fail(text_of("daemon.replay.busy"));
  const auto record = TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));

  if (trigger != "manual" && record.daily_budget_usd && record.spent_today_usd >= *record.daily_budget_usd) {
    TRY(append_notice(*shared_, bot,
                      text_of("daemon.routine.budget_spent", {{"budget", two_decimals(*record.daily_budget_usd)},
                                                              {"spent", two_decimals(record.spent_today_usd)},
                                                              {"trigger", trigger}}),
                      true));
    return TurnOutcome::OverBudget;
  }

  // A session let go below, released once `live` is unlocked: its child may take a moment to go.
  std::optional<Live> gone;
  // `live` stays locked until the message is with the session, so one bot never gets two agents;
  // a run begins and ends with it held, so whether this message starts one is decided here.
  std::optional<base::Locked<std::map<std::string, Live>>> live(live_.lock());
  if (!shared_->run_of(bot)) {
    last_turns_.lock()->insert_or_assign(bot, LastTurn{prompt, pictures, outside, trigger});
    unreachable_->lock()->erase(bot);
  }
  auto found = (*live)->find(bot);
  // An agent that ended between runs (it quit, crashed or was killed while idle) takes no
  // message, though its end may still be on its way to `exited`: the new run gets a fresh agent,
  // and that end then finds a newer session and only revokes its own token.
  if (found != (*live)->end() && !shared_->run_of(bot) && found->second.session->ended()) {
    std::vector<Held> waiting = std::move(found->second.held);
    gone = std::move(found->second);
    (*live)->erase(found);
    found = (*live)->end();
    if (!waiting.empty()) {
      // Messages held for that end never reached an agent either, and their run is over: they
      // follow this message to the fresh agent, which its caller finds in a run of its own.
      live.reset();
      auto outcome = give_turn(bot, std::move(prompt), std::move(pictures), std::move(outside), trigger);
      for (auto& held : waiting)
        if (auto given = turn_with(bot, std::move(held.prompt), std::move(held.pictures), std::move(held.outside),
                                   held.trigger);
            !given)
          log()->error("bot {}: {}", bot, given.error().to_string());
      return outcome;
    }
  }
  const bool fresh = found == (*live)->end();
  if (fresh) {
    auto launched = launch(record, true);
    if (!launched) {
      live.reset();
      const auto& error = launched.error();
      TRY(append_notice(*shared_, bot, error.to_string(), true));
      TRY(set_status(bot, orbrand_ipc::BotStatus::Failed));
      return TurnOutcome::NotLaunched;
    }
    found = (*live)->insert_or_assign(bot, std::move(launched).value()).first;
  }
  Live* session = &found->second;

  auto decisions = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<std::vector<orbrand_ipc::Action>> {
    auto actions = TRY(store.unreported_decisions(bot));
    if (actions.empty()) return actions;
    std::vector<std::string> ids;
    for (const auto& action : actions) ids.push_back(action.id);
    TRY(store.mark_reported(ids));
    return actions;
  }));
  if (!decisions.empty()) {
    std::string report = "[Orbrand] Since your last turn, the user decided on your proposals:";
    for (const auto& action : decisions) {
      report += "\n- " + action.proposal.title + ": " + outcome_of(action);
      if (action.result) report += " (" + *action.result + ")";
    }
    prompt = report + "\n\n" + prompt;
  }
  if (auto notice = tool_changes(bot)) prompt = *notice + "\n\n" + prompt;
  if (session->interrupted) {
    session->interrupted = false;
    prompt =
        "Your previous turn was interrupted before it finished. Check what was already done before doing anything "
        "again, then continue.\n\n" +
        prompt;
  }

  auto tokenized = shared_->tokenize(bot, prompt);
  const tavik_provider::events::Prompt message{std::move(tokenized.text), std::move(pictures)};
  auto mark_outside = [&](const std::optional<std::string>& run) {
    bool others = !message.images.empty();
    for (const auto& [source, text] : outside) {
      // Only the engine names this source (a demonstration the user recorded); it lets the run
      // propose a skill of it, which any other outside text still prevents.
      const bool demonstration = source == orbrand_engine::demonstration::source;
      gateway_->core()->outside_text(bot, run, source, text, !demonstration);
      if (demonstration)
        shared_->read_demonstration(bot);
      else
        others = true;
    }
    if (others) shared_->read_outside(bot);
    if (tokenized.count > 0) shared_->redacted_in_run(bot, tokenized.count);
  };

  if (auto run = shared_->run_of(bot)) {
    mark_outside(run);
    // A follow-up the agent took in is part of the run: should the agent end before the run
    // does, the run fails with it. One that comes after the agent's end was seen, or that could
    // not be written for that end, never reached it: it waits for that end, which gives it to a
    // fresh agent, and nothing is refused with "the session is closed".
    const auto hold = [&] {
      session->held.push_back(Held{prompt, message.images, outside, trigger});
      return TurnOutcome::Given;
    };
    if (session->session->ended()) return hold();
    if (auto steered = session->session->steer(message); !steered) {
      if (!session->session->ended()) return std::move(steered).error();
      return hold();
    }
    return TurnOutcome::Given;
  }

  const auto run = TRY(with_store([&](orbrand_store::Store& store) { return store.start_run(record, trigger); }));
  shared_->set_run(bot, run);
  mark_outside(run);
  // Running is stored before the agent has the message, so a quick end of the turn is never
  // overwritten by it.
  auto running = set_status(bot, orbrand_ipc::BotStatus::Running);
  // Once the agent has the message, whatever it does of it is this run's: an end of the agent
  // fails the run, and nothing is given to another agent. Only a message that could not be
  // written because the agent had ended (its input without a reader) never reached it.
  auto sent = session->session->send(message);
  if (!sent && !fresh && session->session->ended()) {
    // The agent ended just as the message came and took none of it: a fresh agent gets it.
    gone = std::move(*session);
    (*live)->erase(bot);
    auto launched = launch(record, true);
    if (launched) {
      session = &(*live)->insert_or_assign(bot, std::move(launched).value()).first->second;
      sent = session->session->send(message);
    } else {
      sent = std::move(launched).error();
    }
  }
  if (!sent) {
    // Nothing will end this run if the session did not take the message: end it here, before a
    // message waiting for `live` could be steered into it.
    const std::string why = sent.error().to_string();
    if (auto ended = end_run(bot, "failed", std::nullopt, why); !ended)
      log()->error("bot {}: {}", bot, ended.error().to_string());
    live.reset();
    if (auto failed = settle_status(bot, orbrand_ipc::BotStatus::Failed); !failed)
      log()->error("bot {}: {}", bot, failed.error().to_string());
    return std::move(sent).error();
  }
  TRY(std::move(running));
  return TurnOutcome::Given;
}

base::Result<Live> Engine::launch(const orbrand_ipc::Bot& bot, bool resume) {
  struct Stored {
    std::optional<std::string> session;
    orbrand_ipc::BotStatus status;
    orbrand_engine::agent::Known known;
  };
  auto stored = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Stored> {
    Stored out;
    if (resume) out.session = TRY(store.agent_session(bot.id));
    out.status = TRY(store.bot(bot.id)).status;
    return out;
  }));
  const auto tools = gateway_->agent_tool_names(bot.id);
  stored.known = TRY(
      with_store([&](orbrand_store::Store& store) { return orbrand_engine::agent::known_of(store, bot.id); }));

  // The proxy knows the bot by the user name and believes it only with this launch's secret.
  const auto secret = TRY(orbrand_engine::BotEgress::new_secret());
  const std::string proxy = "http://" + bot.id + ":" + secret + "@" + egress_proxy_->address();
  const std::string gateway_url = "http://127.0.0.1:" + std::to_string(gateway_->port()) + "/mcp";
  const std::uint16_t ports[] = {egress_proxy_->port(), gateway_->port()};

  auto prepared = TRY(orbrand_engine::agent::prepare(home_, bot, stored.session, proxy, tools, stored.known, ports));
  orbrand_engine::with_claude_token(bot.agent, prepared.config, *shared_->store(), *vault_);

  std::vector<std::string> hosts;
  if (prepared.label)
    for (auto host : orbrand_engine::agent::provider_hosts(*prepared.label)) hosts.emplace_back(host);
  if (hosts.empty()) {
    const std::string label = prepared.label ? "Some(\"" + *prepared.label + "\")" : "None";
    log()->warn("bot {}: no known hosts for provider {}; its agent can reach no model", bot.id, label);
  }
  egress_->set(bot.id, hosts, secret);

  const std::string token = gateway_->issue(bot.id);
  tavik_provider::McpServer server;
  server.name = "orbrand";
  server.url = gateway_url;
  server.token = token;
  prepared.config.mcp_servers = {std::move(server)};

  auto started = tavik_provider::start_session(provider_kind(bot.agent), std::move(prepared.config));
  if (!started) {
    gateway_->revoke(token);
    return std::move(started).error();
  }
  Live live{std::shared_ptr<tavik_provider::AgentSession>(std::move(started->session)), token,
            stored.status == orbrand_ipc::BotStatus::Interrupted};
  auto task = event_task(weak_from_this(), bot.id, token, std::move(started->events));
  asio::co_spawn(executor_, std::move(task), asio::detached);
  return live;
}

base::Result<void> Engine::handle(const std::string& bot, const std::string& token, const ProviderEvent& event) {
  using E = ProviderEvent;
  auto append = [&](model::ItemContent item) { return shared_->append(bot, item); };

  return std::visit(
      [&](const auto& e) -> base::Result<void> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SessionStarted>) {
          if (shared_->replaying(bot)) return {};
          return with_store([&](orbrand_store::Store& store) { return store.set_agent_session(bot, e.session_id); });
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Delta{bot, e.text}));
          return {};
        } else if constexpr (std::is_same_v<T, E::Message>) {
          if (base::utf8::trim_white_space(e.text).empty()) return {};
          return append(model::ItemContent(model::Assistant{e.text, e.parent_tool_use_id}));
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          if (base::utf8::trim_white_space(e.text).empty()) return {};
          return append(model::ItemContent(model::Thinking{e.text}));
        } else if constexpr (std::is_same_v<T, E::ToolUse>) {
          return append(model::ItemContent(model::ToolUse{e.id, e.name, e.input, e.parent_tool_use_id}));
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          return append(model::ItemContent(model::ToolResult{e.tool_use_id, e.text, e.is_error}));
        } else if constexpr (std::is_same_v<T, E::Permission>) {
          log()->warn("bot {}: refused permission for {}", bot, e.request.tool_name);
          // The lock is held for the answer, so a launch or restart cannot swap the session meanwhile.
          auto live = live_.lock();
          auto found = live->find(bot);
          if (found == live->end()) return {};
          return found->second.session->respond_permission(
              e.request.request_id, tavik_provider::PermissionReply::Deny{"Orbrand allows only its own tools."});
        } else if constexpr (std::is_same_v<T, E::Question>) {
          auto live = live_.lock();
          auto found = live->find(bot);
          if (found == live->end()) return {};
          return found->second.session->answer_question(e.request.request_id,
                                                        tavik_provider::QuestionAnswer::Cancelled{});
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          const auto run = shared_->run_of(bot);
          if (!run) return {};
          const auto tokens = static_cast<std::int64_t>(e.input_tokens + e.output_tokens + e.cache_read_tokens +
                                                        e.cache_write_tokens);
          struct Counted {
            std::int64_t total = 0;
            std::optional<std::int64_t> budget;
          };
          auto counted = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<Counted> {
            Counted out;
            out.total = TRY(store.add_run_tokens(*run, tokens));
            const auto record = TRY(store.bot(bot));
            const auto trigger = TRY(store.run_trigger(*run));
            std::optional<std::int64_t> own;
            if (record.run_token_budget) own = static_cast<std::int64_t>(*record.run_token_budget);
            std::optional<std::int64_t> task;
            if (trigger && trigger->starts_with("delegation:")) {
              if (auto delegation = store.delegation(std::string_view(*trigger).substr(11)))
                task = delegation->max_tokens;
            }
            if (own && task) {
              out.budget = std::min(*own, *task);
            } else {
              out.budget = own ? own : task;
            }
            return out;
          }));
          if (!counted.budget || counted.total <= *counted.budget) return {};
          if (!shared_->mark_over_budget(*run)) return {};
          // As the user's interrupt: an agent that goes on spending past it has its sandbox ended;
          // one that has just gone spends nothing more, and the notice is due all the same.
          TRY(interrupt(bot));
          return append_notice(*shared_, bot,
                               text_of("daemon.agent.over_budget",
                                       {{"total", counted.total}, {"budget", *counted.budget}}),
                               true);
        } else if constexpr (std::is_same_v<T, E::TurnEnded>) {
          return turn_ended(bot, e);
        } else if constexpr (std::is_same_v<T, E::Exited>) {
          return exited(bot, token, e);
        } else if constexpr (std::is_same_v<T, E::Notice>) {
          return append_notice(*shared_, bot, e.text, e.is_error);
        } else if constexpr (std::is_same_v<T, E::Warning>) {
          log()->warn("bot {}: {}", bot, e.text);
          return {};
        } else {
          return {};
        }
      },
      event.variant());
}

base::Result<void> Engine::end_run(const std::string& bot, std::string_view status, std::optional<double> cost,
                                   const std::optional<std::string>& error) {
  const auto run = shared_->run_of(bot);
  if (!run) return {};
  run_ended(*run);
  auto finished = with_store([&](orbrand_store::Store& store) { return store.finish_run(*run, status, cost, error); });
  shared_->end_run(bot);  // free once the store holds the run's end, as at a turn's end
  return finished;
}

base::Result<void> Engine::set_status(std::string_view bot, orbrand_ipc::BotStatus status) {
  TRY(with_store([&](orbrand_store::Store& store) { return store.set_status(bot, status); }));
  return shared_->emit_bot(bot);
}

base::Result<void> Engine::settle_status(std::string_view bot, orbrand_ipc::BotStatus status) {
  // A turn sets its run and `running` with `live` held, so the next run is either seen here or
  // begins after this status and sets its own.
  auto live = live_.lock();
  if (shared_->run_of(bot)) return {};
  return set_status(bot, status);
}

void Engine::run_ended(std::string_view run) {
  shared_->forget_over_budget(run);
  shared_->forget_run_case(run);
  shared_->forget_noticed_run(run);
  gateway_->run_ended(run);
}

}  // namespace orbrandd
