// Starting the gateway, and the views of a bot's tool list that the engine asks for.

#include "orbrand_gateway/gateway.hpp"

#include <cstdlib>
#include <utility>

#include "log.hpp"
#include "orbrand_gateway/fingerprint.hpp"
#include "orbrand_gateway/undo.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_gateway {
namespace {

// Keeps an unset variable (none) apart from one set to nothing (an empty view). The view points
// into the process environment, so use it before the variable can change.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

base::Result<Gateway> Gateway::start(std::shared_ptr<orbrand_store::SharedStore> store, Connectors connectors,
                                     std::shared_ptr<Hooks> hooks) {
  // A proposal the last stop cut off may or may not have happened; the user is asked to check.
  // Each one's audit entry, as for any end of carrying out, goes in with the marking.
  const std::string uncertain = orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.approval.uncertain");
  // Runs before the server exists, so no call from an agent can be under way in this gateway while
  // proposals are marked. The lambda confines the lock, which is taken again below for the clock.
  const std::uint64_t changed = TRY([&] {
    auto locked = store->lock();
    orbrand_store::Store& held = *locked;
    return held.mark_executing_uncertain(uncertain, [&](const orbrand_ipc::Action& cut) -> base::Result<void> {
      Core::audit(held, Core::execution_entry(cut, uncertain, false));
      return {};
    });
  }());
  if (changed > 0)
    detail::log()->warn("{} proposal(s) were being carried out when the daemon stopped; marked uncertain", changed);

  // Must come before the next line, which moves `store` away.
  const auto undo = undo_window_from(environment("ORBRAND_UNDO_SECONDS"), store->lock()->now());
  auto core = std::make_shared<Core>(std::move(store), std::move(connectors), std::move(hooks), undo);
  // The server and the returned gateway share this one core, so both see the same tokens and
  // outside texts.
  auto server = TRY(tavik_mcp::Server::start(0, core));
  return Gateway(std::move(server), std::move(core));
}

std::vector<std::string> Gateway::agent_tool_names(std::string_view bot) const {
  std::vector<std::string> names;
  // These are the names after `agent_tool_name`; `tool_catalog` gives them as the connector's spec
  // has them.
  for (const auto& entry : core_->tools_for(bot)) names.push_back(agent_tool_name(entry.spec.name));
  return names;
}

std::vector<CatalogEntry> Gateway::tool_catalog(std::string_view bot) const {
  std::vector<CatalogEntry> catalog;
  for (auto& entry : core_->tools_for(bot)) {
    auto& spec = entry.spec;
    std::vector<std::string> arguments = argument_names(spec.schema);
    // Taken while `spec` is still whole: the next line moves its name out.
    std::string print = catalog_fingerprint(spec);
    catalog.push_back({std::move(spec.name), std::move(arguments), std::move(print)});
  }
  return catalog;
}

std::vector<std::string> Gateway::recipients(std::string_view bot, std::string_view tool,
                                             const base::json::Value& args) const {
  const auto entry = core_->find(bot, tool);
  // An unknown tool gives the same empty list as a call that names nobody.
  if (!entry) return {};
  return entry->connector->recipients(tool, args);
}

std::optional<CallSummary> Gateway::summarize_call(std::string_view bot, std::string_view tool,
                                                   const base::json::Value& args) const {
  const auto entry = core_->find(bot, tool);
  if (!entry) return std::nullopt;
  // The fingerprint orders members by name, so {"b":1,"a":2} and {"a":2,"b":1} give the same one
  // for the same tool.
  return CallSummary{entry->connector->title_offline(bot, tool, args), entry->spec.klass, fingerprint(tool, args)};
}

}  // namespace orbrand_gateway
