// Claude Code's and Grok Build's preparation, the dispatch of tavik bots, and the sandbox
// launcher every run gets last.

#include "orbrand_engine/agent/prepare.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "agent/log.hpp"
#include "agent/preparing.hpp"
#include "orbrand_engine/agent/lookup.hpp"
#include "orbrand_engine/agent/prompt.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_sandbox/bounds.hpp"
#include "orbrand_sandbox/env.hpp"

namespace orbrand_engine::agent {

namespace fs = std::filesystem;
namespace seatbelt = orbrand_sandbox::seatbelt;
using tavik_provider::PermissionMode;

const std::string_view grok_config =
    "# Written by Orbrand at every start; changes here are replaced.\n"
    "[features]\n"
    "telemetry = false\n"
    "\n"
    "[telemetry]\n"
    "trace_upload = false\n"
    "\n"
    "[sandbox]\n"
    "profile = \"off\"\n"
    "\n"
    "[permission]\n"
    "rules = [\n"
    "  { action = \"deny\", tool = \"bash\" },\n"
    "  { action = \"deny\", tool = \"read\" },\n"
    "  { action = \"deny\", tool = \"edit\" },\n"
    "  { action = \"deny\", tool = \"grep\" },\n"
    "  { action = \"deny\", tool = \"webfetch\" },\n"
    "  { action = \"deny\", tool = \"websearch\" },\n"
    "  { action = \"allow\", tool = \"mcp\" },\n"
    "]\n";

namespace {

// The model without the provider prefix the agent program does not take.
std::optional<std::string> without_prefix(const std::optional<std::string>& model, std::string_view prefix) {
  if (!model) return std::nullopt;
  if (model->starts_with(prefix)) return model->substr(prefix.size());
  return model;
}

// The user's Tavik folder holds the keys of every provider the user signed in to with tavik; an
// agent of another family has no reason to read it.
seatbelt::Confinement hide_user_tavik(seatbelt::Confinement confinement) {
  if (auto folder = user_tavik_dir()) confinement = seatbelt::hide(std::move(confinement), std::move(*folder));
  return confinement;
}

// Writable B and the agent folder A; hidden H; revealed B and A.
seatbelt::Confinement bot_confinement(const fs::path& home, const fs::path& bot, const fs::path& agent) {
  auto confinement = seatbelt::writable(seatbelt::writable({}, bot), agent);
  confinement = seatbelt::hide(std::move(confinement), home);
  return seatbelt::reveal(seatbelt::reveal(std::move(confinement), bot), agent);
}

// B with its home, work and temporary folders, then the family's agent folder H/agents/`name`.
struct Folders {
  base::Folder bot;
  base::Folder agent;
};
base::Result<Folders> make_folders(const fs::path& home, const orbrand_ipc::Bot& bot, std::string_view name) {
  auto b = TRY(detail::make_bot_folder(home, bot.id));
  for (const char* own : {"home", "work", "work/tmp"}) TRY(detail::mend_folder(b, own));
  auto agent = TRY(detail::make_agent_folder(home, name));
  return Folders{std::move(b), std::move(agent)};
}

base::Result<Prepared> prepare_claude(const fs::path& home, const orbrand_ipc::Bot& bot, const fs::path& program,
                                      std::optional<std::string> session, const std::optional<std::string>& proxy,
                                      const std::vector<std::string>& tools, const Known& known) {
  const auto folders = TRY(make_folders(home, bot, "claude"));
  const fs::path& folder = folders.bot.path();
  const fs::path& agent_folder = folders.agent.path();

  const bool substitute = detail::variable("ORBRAND_AGENT_CLAUDE").has_value();

  // The prompt goes in a file: a command line is readable by every local account and one
  // argument is limited to 128 KiB, which a bot with many memories would pass.
  const fs::path instructions = folder / "instructions.md";
  TRY(detail::clear_way(folders.bot, "instructions.md"));
  TRY(detail::replace_file(folders.bot, "instructions.md", system_prompt(bot, !tools.empty(), known)));

  auto env = orbrand_sandbox::env::for_run(detail::home().value_or(folder / "home"), folder / "work" / "tmp", proxy);
  detail::set_search_path(env, program);
  env.emplace_back("CLAUDE_CONFIG_DIR", detail::text_of(agent_folder));
  env.emplace_back("DISABLE_AUTOUPDATER", "1");
  env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  env.emplace_back("DISABLE_TELEMETRY", "1");
  env.emplace_back("DISABLE_ERROR_REPORTING", "1");
  if (substitute) detail::append_mock_variables(env);

  auto confinement = hide_user_tavik(hide_private(bot_confinement(home, folder, agent_folder)));
  confinement = detail::reveal_program(std::move(confinement), program);

  std::vector<std::string> args = {"--strict-mcp-config", "--tools", "", "--setting-sources", "",
                                   "--system-prompt-file", detail::text_of(instructions)};
  if (!tools.empty()) args.insert(args.end(), {"--allowedTools", detail::comma_joined(tools)});

  Prepared prepared;
  auto& config = prepared.config;
  config.cwd = folder / "work";
  config.env = std::move(env);
  config.extra_args = std::move(args);
  config.model = without_prefix(bot.model, "anthropic/");
  config.resume = std::move(session);
  config.program = program;
  config.clear_env = true;
  config.no_skip_permissions = true;
  config.permission_mode = PermissionMode::Ask;
  prepared.label = "claude-code";
  prepared.confinement = std::move(confinement);
  return prepared;
}

base::Result<Prepared> prepare_grok(const fs::path& home, const orbrand_ipc::Bot& bot, const fs::path& program,
                                    std::optional<std::string> session, const std::optional<std::string>& proxy,
                                    const std::vector<std::string>& tools, const Known& known) {
  const auto folders = TRY(make_folders(home, bot, "grok"));
  const fs::path& folder = folders.bot.path();
  const fs::path& agent_folder = folders.agent.path();
  TRY(detail::clear_way(folders.agent, "config.toml"));
  TRY(detail::replace_file(folders.agent, "config.toml", grok_config));

  auto env = orbrand_sandbox::env::for_run(folder / "home", folder / "work" / "tmp", proxy);
  detail::set_search_path(env, program);
  env.emplace_back("GROK_HOME", detail::text_of(agent_folder));
  env.emplace_back("GROK_TELEMETRY_ENABLED", "false");
  env.emplace_back("GROK_SANDBOX", "off");

  auto confinement = bot_confinement(home, folder, agent_folder);
  if (const auto user_home = detail::home()) confinement = seatbelt::hide(std::move(confinement), *user_home / ".grok");
  confinement = detail::reveal_program(hide_user_tavik(hide_private(std::move(confinement))), program);

  auto model = without_prefix(bot.model, "xai/");
  std::vector<std::string> args = {"agent"};
  if (model) args.insert(args.end(), {"--model", *model});
  args.emplace_back("stdio");

  Prepared prepared;
  auto& config = prepared.config;
  config.cwd = folder / "work";
  config.program = program;
  config.args = std::move(args);
  config.env = std::move(env);
  config.model = std::move(model);
  config.resume = std::move(session);
  config.instructions = system_prompt(bot, !tools.empty(), known);
  config.clear_env = true;
  config.no_client_files = true;
  config.permission_mode = PermissionMode::Ask;
  prepared.label = "grok-build";
  prepared.confinement = std::move(confinement);
  return prepared;
}

// The user's folder of bot folders, as the documents and files tools place it; none when there is
// no home folder to place it in (or only a relative one).
std::optional<fs::path> folders_root() {
  auto environment = orbrand_ipc::PathEnvironment::of_process();
  const bool placed = environment.variable("ORBRAND_FOLDERS") || environment.variable("HOME") ||
                      environment.account_home();
  if (!placed) return std::nullopt;
  fs::path root = orbrand_ipc::folders_dir(environment);
  if (!root.is_absolute()) return std::nullopt;
  return root;
}

// Other bots' folders under the user's folder of bot folders are none of this agent's business:
// that folder is hidden (made first: only a path that exists can be hidden, and one made later
// would be seen whole), and inside it the bot's own folder and each file given to the bot (its
// cases' documents) are readable again, read-only; the bot writes there through its tools. Both
// are opened here from the folder of bot folders without following a link (another writer of that
// folder may put one anywhere in it, at any moment) and mounted from what was opened.
base::Result<seatbelt::Confinement> hide_other_bots(seatbelt::Confinement confinement, const orbrand_ipc::Bot& bot,
                                                    const Known& known) {
  const auto root = folders_root();
  if (!root) return confinement;
  // The user may have made it a link to a folder elsewhere: that folder is the one hidden.
  std::error_code error;
  fs::create_directories(*root, error);
  if (error) return base::fail(error.message()).context("creating " + root->string());
  confinement = seatbelt::hide(std::move(confinement), *root);
  const auto folders = TRY(base::Folder::open(*root).context("opening " + root->string()));
  const auto real = TRY(folders.location().context("opening " + root->string()));
  auto show = [&](base::Fd opened, const fs::path& relative) {
    confinement = seatbelt::reveal_opened(std::move(confinement), std::make_shared<const base::Fd>(std::move(opened)),
                                          real / relative);
  };
  // A name with nothing safe in it would name the folder of bot folders itself.
  const std::string own = documents::plain(bot.name);
  if (!own.empty()) {
    if (auto folder = folders.folder(own)) {
      show(std::move(folder).value().descriptor(), own);
    } else if (errno != ENOENT) {
      detail::log()->warn("bot {}: its folder {} is left out of its agent's sandbox: {}", bot.id,
                          (*root / own).string(), folder.error().to_string());
    }
  }
  // A given document is shown only while it is the file that was attached: the folders it lies
  // in may have changed since, and a link or another file in its place is not what was given.
  // Each file is shown once however often, and under whichever names, its cases give it (two
  // mounts at one place would end the launch), one in the bot's own folder not at all (that
  // folder shows it), and no more of them than a launch shows.
  std::set<fs::path> named;
  std::set<std::pair<dev_t, ino_t>> shown;
  for (const auto& given : known.given_files) {
    auto left_out = [&](const std::string& why) {
      detail::log()->warn("bot {}: the case document {} is left out of its agent's sandbox: {}", bot.id,
                          given.path.string(), why);
    };
    const auto relative = documents::beneath_folders(folders, given.path);
    if (relative && (*relative->begin() == own || !named.insert(*relative).second)) continue;
    if (shown.size() == orbrand_sandbox::bounds::given_documents) {
      left_out("a launch shows at most " + std::to_string(orbrand_sandbox::bounds::given_documents) +
               " case documents");
      continue;
    }
    auto opened = documents::open_given(folders, given.path, given.identity);
    if (!opened) {
      left_out(opened.error().to_string());
      continue;
    }
    struct stat status {};
    if (::fstat(opened->file.get(), &status) != 0) {
      left_out(std::strerror(errno));
      continue;
    }
    if (!shown.emplace(status.st_dev, status.st_ino).second) continue;
    show(std::move(opened->file), opened->relative);
  }
  return confinement;
}

}  // namespace

base::Result<Prepared> prepare(const fs::path& home, const orbrand_ipc::Bot& bot, std::optional<std::string> session,
                               const std::optional<std::string>& proxy, const std::vector<std::string>& tools,
                               const Known& known, std::span<const std::uint16_t> ports) {
  const fs::path program = TRY(detail::family_program(bot.agent));
  auto prepared = TRY([&]() -> base::Result<Prepared> {
    switch (bot.agent) {
      case orbrand_ipc::AgentKind::Tavik:
        return prepare_tavik(home, bot, program, std::move(session), proxy, tools, known);
      case orbrand_ipc::AgentKind::Claude:
        return prepare_claude(home, bot, program, std::move(session), proxy, tools, known);
      case orbrand_ipc::AgentKind::Grok:
        return prepare_grok(home, bot, program, std::move(session), proxy, tools, known);
    }
    return base::fail("unknown agent kind");
  }());

  prepared.confinement = TRY(hide_other_bots(std::move(prepared.confinement), bot, known));

  // The launcher reaches the caller's ports too; the result's own confinement stays without them.
  auto with_ports = prepared.confinement;
  with_ports.ports.insert(with_ports.ports.end(), ports.begin(), ports.end());
  with_ports = detail::show_again_in_tmp(std::move(with_ports), prepared.config.program);
  const auto launcher = TRY(with_ports.launcher());
  launcher.configure(prepared.config);
  return prepared;
}

}  // namespace orbrand_engine::agent
