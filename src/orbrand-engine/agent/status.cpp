// The status of each agent family and the list of refused logins.

#include "orbrand_engine/agent/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "agent/child.hpp"
#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "agent/log.hpp"
#include "agent/preparing.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_engine/agent/claude_token.hpp"
#include "orbrand_engine/agent/lookup.hpp"
#include "orbrand_engine/agent/prepared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_sandbox/env.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_engine {

namespace {

namespace fs = std::filesystem;
using orbrand_ipc::AgentInfo;
using orbrand_ipc::AgentKind;

std::string text(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

// A JSON object's member, or null when the text is no such object.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found == json.end() ? nullptr : &*found;
}

std::vector<AgentKind> refused_in(orbrand_store::Store& store) {
  const auto stored = store.setting(refused_setting);
  if (!stored.ok()) {
    agent::detail::log()->warn("reading which logins were refused: {}", stored.error().to_string());
    return {};
  }
  if (!stored->has_value()) return {};
  const auto parsed = base::json::Value::parse(**stored);
  if (!parsed.ok() || !base::json::raw(*parsed).is_array()) return {};
  std::vector<AgentKind> kinds;
  for (const auto& element : base::json::raw(*parsed)) {
    if (!element.is_string()) return {};
    const auto kind = orbrand_ipc::agent_kind_from_wire(element.get_ref<const std::string&>());
    if (!kind.ok()) return {};
    kinds.push_back(*kind);
  }
  return kinds;
}

// ["claude","grok"]: the names need no escaping.
std::string compact(const std::vector<AgentKind>& kinds) {
  std::string out = "[";
  for (const auto kind : kinds) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += orbrand_ipc::wire_name(kind);
    out += '"';
  }
  return out + "]";
}

bool token_in_vault(orbrand_vault::Vault& vault) {
  const auto token = vault.get(claude_token_service, claude_token_account);
  return token.ok() && token->has_value();
}

}  // namespace

std::vector<AgentKind> refused_logins(orbrand_store::SharedStore& store) { return refused_in(*store.lock()); }

bool set_refused(orbrand_store::SharedStore& store, AgentKind kind, bool refused) {
  base::Result<void> written;
  {
    // The read and the write under one hold, so that two turns ending at once (one per kind)
    // cannot undo each other's change.
    auto locked = store.lock();
    auto kinds = refused_in(*locked);
    const bool listed = std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    if (listed == refused) return false;
    std::erase(kinds, kind);
    if (refused) kinds.push_back(kind);
    written = locked->set_setting(refused_setting,
                                  kinds.empty() ? std::nullopt : std::optional<std::string>(compact(kinds)));
  }
  if (!written.ok()) agent::detail::log()->warn("keeping which logins were refused: {}", written.error().to_string());
  return true;
}

std::vector<AgentInfo> all_agents(const fs::path& home, orbrand_store::SharedStore& store,
                                  orbrand_vault::Vault& vault, const ProgramRuns& runs) {
  const auto refused = refused_logins(store);
  const auto kept = store.lock()->setting(claude_token_kept_setting);

  std::vector<AgentInfo> agents;
  agents.push_back(agent::tavik_status());
  // A kept token counts only while the vault still holds it: a session would be started without
  // it otherwise (a memory vault loses it with every restart).
  if (kept.ok() && kept->has_value() && token_in_vault(vault)) {
    agents.push_back({AgentKind::Claude, agent::detail::family_program(AgentKind::Claude).ok(), true,
                      text("daemon.agent.claude_token")});
  } else {
    agents.push_back(agent::claude_status(home, runs));
  }
  agents.push_back(agent::grok_status(home));

  for (auto& info : agents) {
    if (info.logged_in && std::find(refused.begin(), refused.end(), info.kind) != refused.end()) {
      info.logged_in = false;
      info.detail = text("daemon.agent.login_refused");
    }
  }
  return agents;
}

namespace agent {

namespace {

// The providers the user has signed in to with tavik: the member names of the JSON object in
// `auth.json`, in file order.
std::vector<std::string> tavik_providers() {
  const auto folder = user_tavik_dir();
  if (!folder) return {};
  const auto content = detail::small_file(*folder / "auth.json", child::output_limit);
  if (!content) return {};
  const auto parsed = base::json::Value::parse(*content);
  if (!parsed.ok() || !base::json::raw(*parsed).is_object()) return {};
  std::vector<std::string> names;
  for (const auto& [name, value] : base::json::raw(*parsed).items()) names.push_back(name);
  return names;
}

// `claude auth status --json` run as a Claude Code agent would be: the daemon's home hidden, the
// daemon's Claude Code folder writable (settings an agent put there run inside the sandbox, not
// outside), the user's private files hidden, no port reached, and the run environment with that
// folder as its configuration.
base::Result<child::Output> ask_claude(const fs::path& home, const fs::path& program, const ProgramRuns& runs) {
  const fs::path folder = home / "agents" / "claude";
  const fs::path tmp = folder / "tmp";
  TRY(detail::mend_folder(TRY(detail::make_agent_folder(home, "claude")), "tmp"));

  namespace seatbelt = orbrand_sandbox::seatbelt;
  const auto confinement = detail::show_again_in_tmp(
      hide_private(seatbelt::reveal(seatbelt::hide(seatbelt::writable({}, folder), home), folder)), program);
  const auto launcher = TRY(runs.sandbox ? confinement.launcher(*runs.sandbox) : confinement.launcher());

  child::Command command;
  command.program = program;
  command.args = {"auth", "status", "--json"};
  command.launcher = launcher.command;
  command.hand_off = launcher.hand_off;
  command.cwd = folder;
  command.clear_env = true;
  command.env = orbrand_sandbox::env::for_run(detail::home().value_or(folder), tmp, std::nullopt);
  command.env.emplace_back("CLAUDE_CONFIG_DIR", folder.native());
  return child::run(command, runs.time_limit);
}

}  // namespace

// Each family's program is found as a run finds it (its ORBRAND_AGENT_ variable first), so the
// status never says "not installed" of the program every turn runs.
AgentInfo tavik_status() {
  AgentInfo info{AgentKind::Tavik, detail::family_program(AgentKind::Tavik).ok(), false, {}};
  const auto providers = tavik_providers();
  info.logged_in = !providers.empty();
  if (!info.installed) {
    info.detail = text("daemon.agent.not_installed");
  } else if (providers.empty()) {
    info.detail = text("daemon.agent.tavik_sign_in_first");
  } else {
    for (const auto& name : providers) {
      if (!info.detail.empty()) info.detail += ", ";
      info.detail += name;
    }
  }
  return info;
}

AgentInfo claude_status(const fs::path& home, const ProgramRuns& runs) {
  const auto program = detail::family_program(AgentKind::Claude);
  if (!program.ok()) return {AgentKind::Claude, false, false, text("daemon.agent.not_installed")};
  AgentInfo info{AgentKind::Claude, true, false, text("daemon.agent.not_connected")};

  const auto said = ask_claude(home, program.value(), runs);
  if (!said.ok()) {
    detail::log()->warn("checking Claude Code's sign-in: {}", said.error().to_string());
    return info;
  }
  const auto parsed = base::json::Value::parse(said->out);
  if (!parsed.ok()) return info;
  const auto* logged_in = member(base::json::raw(*parsed), "loggedIn");
  if (logged_in == nullptr || !logged_in->is_boolean() || !logged_in->get<bool>()) return info;
  info.logged_in = true;
  const auto* email = member(base::json::raw(*parsed), "email");
  info.detail = email != nullptr && email->is_string() ? email->get<std::string>()
                                                         : text("daemon.agent.signed_in_someone");
  return info;
}

AgentInfo grok_status(const fs::path& home) {
  AgentInfo info{AgentKind::Grok, detail::family_program(AgentKind::Grok).ok(),
                 detail::regular_file(home / "agents" / "grok" / "auth.json"), {}};
  if (!info.installed) {
    info.detail = text("daemon.agent.grok_not_installed");
  } else {
    info.detail = text(info.logged_in ? "daemon.agent.signed_in" : "daemon.agent.not_connected");
  }
  return info;
}

}  // namespace agent

}  // namespace orbrand_engine
