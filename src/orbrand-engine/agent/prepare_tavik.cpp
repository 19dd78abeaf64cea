// The tavik agent's preparation: its settings, the links to the user's sign-in, the bot's
// instructions file, and the run of the tavik program with the MCP extension found beside it.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "agent/preparing.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_engine/agent/lookup.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_engine/agent/prompt.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_sandbox/env.hpp"

namespace orbrand_engine::agent {

namespace fs = std::filesystem;
namespace seatbelt = orbrand_sandbox::seatbelt;
using Json = nlohmann::ordered_json;

namespace {

// Larger user settings than this count as none.
constexpr std::size_t settings_limit = std::size_t{4} << 20;

std::string text(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

// The user's settings object; null for a file that is missing, unreadable, too large, not JSON
// (as strict as every record: no duplicate keys, no nesting beyond the toolkit's cap) or not an
// object.
base::json::Value user_settings(const fs::path& folder) {
  const auto content = detail::small_file(folder / "settings.json", settings_limit);
  if (!content) return {};
  auto parsed = base::json::Value::parse(*content);
  if (!parsed.ok() || !parsed->is_object()) return {};
  return std::move(parsed).value();
}

// The agent's own settings: every extra of the tavik program off, and the user's choice of
// provider, model and thinking level.
std::string agent_settings(const base::json::Value& user) {
  Json settings = Json::object();
  settings["providerFailover"] = false;
  settings["oracle"] = Json::object({{"enabled", false}});
  settings["cacheWarming"] = Json::object({{"enabled", false}});
  settings["smartRouting"] = false;
  settings["codebaseMemory"] = false;
  settings["decisionLog"] = "off";
  settings["routingLedger"] = false;
  settings["enableInstallTelemetry"] = false;
  settings["autoSkills"] = false;
  settings["autoExtensions"] = false;
  const auto& raw = base::json::raw(user);
  if (raw.is_object())
    for (const char* key : {"defaultProvider", "defaultModel", "defaultThinkingLevel"})
      if (const auto found = raw.find(key); found != raw.end()) settings[key] = *found;
  return base::json::from_raw(std::move(settings)).pretty();
}

// The provider before the model's first "/", else the user's default provider when it is text.
std::optional<std::string> tavik_label(const std::optional<std::string>& model, const base::json::Value& user) {
  if (model) {
    if (const auto slash = model->find('/'); slash != std::string::npos) return model->substr(0, slash);
  }
  const auto& raw = base::json::raw(user);
  if (raw.is_object())
    if (const auto found = raw.find("defaultProvider"); found != raw.end() && found->is_string())
      return found->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> tavik_mcp_extension(const fs::path& program) {
  const fs::path d1 = program.parent_path();
  const fs::path d2 = d1.parent_path();
  const fs::path d3 = d2.parent_path();
  // Each must be a folder of its own: climbing past the root gives the root again.
  if (d1.empty() || d1 == program || d2.empty() || d2 == d1 || d3.empty() || d3 == d2) return std::nullopt;
  for (const fs::path& candidate :
       {d2 / "node_modules" / "@tavikcode" / "mcp" / "extensions" / "index.ts", d3 / "mcp" / "extensions" / "index.ts"})
    if (detail::regular_file(candidate)) return candidate;
  return std::nullopt;
}

base::Result<Prepared> prepare_tavik(const fs::path& home, const orbrand_ipc::Bot& bot, const fs::path& program,
                                     std::optional<std::string> session, const std::optional<std::string>& proxy,
                                     const std::vector<std::string>& tools, const Known& known) {
  const auto bot_folder = TRY(detail::make_bot_folder(home, bot.id));
  const fs::path& folder = bot_folder.path();
  const fs::path agent_folder = folder / "agent";
  const fs::path sessions = agent_folder / "sessions";
  const auto agent = TRY(detail::mend_folder(bot_folder, "agent"));
  for (const char* own : {"home", "work", "work/tmp"}) TRY(detail::mend_folder(bot_folder, own));
  TRY(detail::mend_folder(agent, "sessions"));

  const auto user_folder = user_tavik_dir();
  if (!user_folder) return base::fail("found no Tavik configuration");

  const auto user = user_settings(*user_folder);
  TRY(detail::clear_way(agent, "settings.json"));
  TRY(detail::replace_file(agent, "settings.json", agent_settings(user)));

  // The user's sign-in, linked so that signing in or out with tavik reaches every bot at its next
  // launch; a link left from a sign-in that is gone is removed. Both in the agent folder the
  // descriptor holds, whatever the agent put at its path.
  std::vector<fs::path> linked;
  for (const char* name : {"auth.json", "models.json"}) {
    const fs::path link = agent_folder / name;
    const fs::path target = *user_folder / name;
    TRY(detail::clear_way(agent, name));
    ::unlinkat(agent.fd(), name, 0);
    std::error_code error;
    if (!fs::exists(target, error)) continue;
    if (::symlinkat(target.c_str(), agent.fd(), name) != 0)
      return base::fail(std::strerror(errno)).context("linking " + link.string() + " to " + target.string());
    linked.push_back(target);
  }
  const bool substitute = detail::variable("ORBRAND_AGENT_TAVIK").has_value();
  if (linked.empty() && !substitute) return base::fail(text("daemon.agent.tavik_not_signed_in"));

  const fs::path instructions = folder / "instructions.md";
  TRY(detail::clear_way(bot_folder, "instructions.md"));
  TRY(detail::replace_file(bot_folder, "instructions.md", system_prompt(bot, !tools.empty(), known)));

  auto label = tavik_label(bot.model, user);

  auto env = orbrand_sandbox::env::for_run(folder / "home", folder / "work" / "tmp", proxy);
  env.emplace_back("TAVIK_CODING_AGENT_DIR", detail::text_of(agent_folder));
  env.emplace_back("TAVIK_OFFLINE", "1");
  if (substitute) detail::append_mock_variables(env);

  auto confinement = seatbelt::reveal(seatbelt::hide(seatbelt::writable({}, folder), home), folder);
  confinement = hide_private(seatbelt::hide(std::move(confinement), *user_folder));
  for (const auto& file : linked) confinement = seatbelt::reveal(std::move(confinement), file);

  confinement = detail::reveal_program(std::move(confinement), program);
  detail::set_search_path(env, program);

  std::vector<std::string> args = {"--no-extensions", "--no-context-files", "--no-skills", "--no-prompt-templates"};
  if (!tools.empty()) {
    if (!substitute) {
      const auto extension = tavik_mcp_extension(program);
      if (!extension) return base::fail(text("daemon.agent.tavik_mcp_missing"));
      args.insert(args.end(), {"-e", detail::text_of(*extension)});
    }
    args.insert(args.end(), {"--tools", detail::comma_joined(tools)});
  } else {
    args.emplace_back("--no-tools");
  }
  args.insert(args.end(),
              {"--system-prompt", detail::text_of(instructions), "--session-dir", detail::text_of(sessions)});

  Prepared prepared;
  auto& config = prepared.config;
  config.cwd = folder / "work";
  config.extra_args = std::move(args);
  config.env = std::move(env);
  config.model = bot.model;
  config.resume = std::move(session);
  config.program = program;
  config.clear_env = true;
  prepared.label = std::move(label);
  prepared.confinement = std::move(confinement);
  return prepared;
}

}  // namespace orbrand_engine::agent
