// Creating, changing and deleting bots, with their running parts (live agent, run, browser,
// connections) and the apps' view of them kept in step.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <string_view>
#include <tuple>

#include "orbrand_engine/browsers.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/sites.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/logging.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_provider/session.hpp"
#include "turn_parts.hpp"

namespace orbrandd {
namespace {

using turns::text_of;

// The connectors a deleted bot is disconnected from, in order.
constexpr std::string_view disconnected_on_delete[] = {"gmail",  "outlook",   "applemail", "teams",
                                                       "github", "workspace", "vendra"};

// A model id that names its provider ("provider/model") must name the agent's own; a plain name
// is left to the agent program.
base::Result<void> check_model(orbrand_ipc::AgentKind agent, const std::optional<std::string>& model) {
  if (!model || model->find('/') == std::string::npos) return {};
  std::string_view shown, prefix, key;
  switch (agent) {
    case orbrand_ipc::AgentKind::Tavik: return {};
    case orbrand_ipc::AgentKind::Claude:
      shown = "Claude Code", prefix = "anthropic/", key = "daemon.agent.only_anthropic";
      break;
    case orbrand_ipc::AgentKind::Grok:
      shown = "Grok Build", prefix = "xai/", key = "daemon.agent.only_xai";
      break;
  }
  if (model->starts_with(prefix)) return {};
  return base::fail(text_of(key, {{"agent", shown}, {"model", *model}}));
}

}  // namespace

base::Result<orbrand_ipc::Bot> Engine::create_bot(const orbrand_ipc::NewBot& bot) {
  auto made = TRY(with_store([&](orbrand_store::Store& store) { return store.create_bot(bot); }));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{made}));
  return made;
}

base::Result<orbrand_ipc::Bot> Engine::patched(orbrand_store::Store& store, const orbrand_ipc::Bot& current,
                                               orbrand_ipc::BotPatch& patch) {
  TRY(check_model(patch.agent.value_or(current.agent), patch.model ? *patch.model : current.model));
  if (patch.browser_domains)
    patch.browser_domains = TRY(orbrand_ipc::parse_sites(fmt::format("{}", fmt::join(*patch.browser_domains, ","))));
  return store.update_bot(current, patch);
}

base::Result<orbrand_ipc::Bot> Engine::update_bot(const std::string& id, const orbrand_ipc::BotPatch& given) {
  orbrand_ipc::BotPatch patch = given;
  // One hold of the store: the bot as it stands is read once, checked against, changed and read
  // back.
  auto updated = TRY(with_store([&](orbrand_store::Store& store) -> base::Result<orbrand_ipc::Bot> {
    return patched(store, TRY(store.bot(id)), patch);
  }));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Bot{updated}));

  if (patch.browser_domains && bot_browsers_) bot_browsers_->sites_changed(id, *patch.browser_domains);
  if (patch.agent || patch.model || patch.name || patch.role || patch.instructions) restart_idle_agent(id);
  return updated;
}

base::Result<void> Engine::delete_bot(const std::string& bot) {
  // An id the store does not hold is refused, rather than "deleted" with an event for the apps.
  TRY(with_store([&](orbrand_store::Store& store) { return store.bot(bot); }));
  {
    auto live = live_.lock();
    if (auto found = live->find(bot); found != live->end()) {
      gateway_->revoke(found->second.token);
      if (found->second.session) found->second.session->shutdown();
      live->erase(found);
    }
  }
  // The run it was in ends with it, as the daemon's next start would find it, rather than staying
  // "running" until then: the agent's end that follows finds no session to end it.
  if (const auto run = shared_->run_of(bot)) {
    run_ended(*run);
    if (auto ended = with_store([&](orbrand_store::Store& store) {
          return store.finish_run(*run, "interrupted", std::nullopt, std::nullopt);
        });
        !ended)
      log()->error("bot {}: {}", bot, ended.error().to_string());
  }
  shared_->end_run(bot);
  if (bot_browsers_) bot_browsers_->close(bot);
  for (auto connector : disconnected_on_delete) TRY(disconnect(bot, std::string(connector)));
  TRY(with_store([&](orbrand_store::Store& store) { return store.archive_bot(bot); }));
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::BotDeleted{bot}));
  return {};
}

}  // namespace orbrandd
