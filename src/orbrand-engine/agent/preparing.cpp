// The steps every agent family's preparation shares, and the common last one: the launcher.

#include "agent/preparing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ranges>
#include <string_view>

#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/agent/lookup.hpp"

// Prepares what a launch needs before it starts: a bot's folder under the home, the agent
// program's path, the environment pairs and the sandbox's confinement. The folder functions check
// or build a path first and then work through folder descriptors, so a later step acts on the
// folder already opened. Finding a program goes from the agent kind through a table row to the set
// variable or the finder. The confinement functions take the value by move and hand it back with
// reveals added, so a caller has to keep the returned one.
extern char** environ;

namespace orbrand_engine::agent::detail {

namespace fs = std::filesystem;

base::Result<fs::path> bot_folder(const fs::path& home, std::string_view id) {
  const fs::path folder = home / "bots" / std::string(id);
  // The id becomes one path component, so anything that could climb or branch is refused: ".."
  // would give the home itself and "a/b" a folder inside another bot's. Joining the path
  // beforehand touches nothing on disk and lets the message name it.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return base::fail("not a bot id that names a folder").context("creating " + folder.string());
  return folder;
}

base::Result<base::Folder> make_bot_folder(const fs::path& home, std::string_view id) {
  const fs::path folder = TRY(bot_folder(home, id));
  // Only the user may enter them, also when an earlier launch made them with wider rights; the
  // rights go on the folders the descriptors hold, never on what a link points to.
  auto bots = TRY(make_folder(home, folder.parent_path()));
  // A creation mode counts only for a folder that is new, and the umask can narrow it; fchmod sets
  // exactly 0700 either way. The parent is closed to others before the bot's folder is made in it.
  if (::fchmod(bots.fd(), 0700) != 0)
    return base::fail(std::strerror(errno)).context("creating " + bots.path().string());
  auto made = TRY(own_folder(bots, std::string(id), 0700));
  if (::fchmod(made.fd(), 0700) != 0) return base::fail(std::strerror(errno)).context("creating " + folder.string());
  return made;
}

base::Result<base::Folder> make_agent_folder(const fs::path& home, std::string_view name) {
  const fs::path folder = home / "agents" / std::string(name);
  // The context names the family's folder although this step makes its parent, so the message says
  // what the launch was after.
  const auto agents = TRY(base::Folder::made_at(home, folder.parent_path()).context("creating " + folder.string()));
  return own_folder(agents, std::string(name));
}

std::string comma_joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // Testing the output rather than an index puts commas between names only: "read" and "write"
    // give "read,write", and an empty list gives an empty text.
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::string text_of(const fs::path& path) { return base::utf8::repair(path.native()); }

std::optional<fs::path> agent_program(const char* variable, const std::function<std::optional<fs::path>()>& find) {
  std::optional<fs::path> program;
  if (auto named = detail::variable(variable)) {
    program = fs::path(std::move(*named));
  } else {
    program = find();
  }
  if (!program) return std::nullopt;
  std::error_code error;
  // canonical follows links and needs the file to exist. A link in a bin folder becomes the real
  // file, so code that looks beside the program starts from its real folder. When it fails, the
  // path goes back as named and the missing file shows only when something uses it.
  auto canonical = fs::canonical(*program, error);
  if (error) return program;
  return canonical;
}

base::Result<fs::path> family_program(orbrand_ipc::AgentKind kind) {
  struct Family {
    orbrand_ipc::AgentKind kind;
    const char* variable;
    std::string_view agent;    // the name the user knows it by
    std::string_view program;  // the file looked for
    std::optional<fs::path> (*find)();
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in the row.
  // A finder runs only for the row that matches, and only when that row's variable is not set.
  static const Family families[] = {
      {orbrand_ipc::AgentKind::Tavik, "ORBRAND_AGENT_TAVIK", "Tavik", "tavik",
       [] { return tavik_provider::find_executable("tavik"); }},
      {orbrand_ipc::AgentKind::Claude, "ORBRAND_AGENT_CLAUDE", "Claude Code", "claude",
       [] { return tavik_provider::find_executable("claude"); }},
      {orbrand_ipc::AgentKind::Grok, "ORBRAND_AGENT_GROK", "Grok Build", "grok", [] { return find_grok(); }},
  };
  for (const auto& family : families) {
    if (family.kind != kind) continue;
    if (auto program = agent_program(family.variable, family.find)) return std::move(*program);
    return missing(family.agent, family.program);
  }
  // Reached only by a kind without a row above, so a new agent kind needs its row here before it
  // can launch.
  return base::fail("unknown agent kind");
}

void set_search_path(tavik_provider::Pairs& env, const fs::path& program) {
  // Asked before the erase, so that having no answer leaves the existing PATH pairs in place.
  auto search = path_for(program);
  if (!search) return;
  std::erase_if(env, [](const auto& pair) { return pair.first == "PATH"; });
  env.emplace_back("PATH", std::move(*search));
}

void append_mock_variables(tavik_provider::Pairs& env) {
  // environ itself can be null, for instance after clearenv, hence the first test; the list
  // otherwise ends with a null entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    if (!pair.starts_with("MOCK_")) continue;
    // The first "=" ends the name, so a value may hold more of them: "MOCK_REPLY=a=b" gives
    // MOCK_REPLY and "a=b".
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
}

namespace {

// The path as the sandbox resolves it when it exists, else as given.
std::string resolved(const fs::path& path) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  return error ? path.lexically_normal().native() : canonical.native();
}

// Compares whole components, not just text: "/tmp" holds "/tmp" and "/tmp/x" but not "/tmpfile".
// An outer path ending in "/", such as the root, needs no further separator. Both paths should be
// resolved alike first, since links are not followed here.
bool inside(const std::string& outer, const std::string& inner) {
  if (outer.empty() || !inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

}  // namespace

orbrand_sandbox::seatbelt::Confinement show_again_in_tmp(orbrand_sandbox::seatbelt::Confinement confinement,
                                                         const std::optional<fs::path>& program) {
  auto show = [&](const fs::path& path, bool with_folder) {
    std::error_code error;
    const auto real = fs::canonical(path, error);
    // The real location decides, so a link under /tmp that leads elsewhere is passed over. /tmp
    // itself is refused because revealing it would bring back the host's whole folder.
    if (error || real == "/tmp" || !inside("/tmp", real.native())) return;
    // /tmp/build/tavik reveals /tmp/build, while /tmp/tavik reveals just that file, as its folder
    // would be /tmp.
    const bool folder = with_folder && real.parent_path() != "/tmp";
    confinement = reveal(std::move(confinement), folder ? real.parent_path() : real);
  };
  if (program) {
    show(*program, true);
    // As it is named, too: a link on the search path to a program elsewhere.
    if (program->is_absolute() && program->has_parent_path()) show(program->parent_path(), false);
  }
  // Without its parent, which could hold other users' folders.
  if (const auto user_home = home()) show(*user_home, false);
  // The agent's search path is the daemon's: its folders under /tmp hold what the program runs.
  if (const auto path = variable("PATH"))
    for (const auto part : std::views::split(std::string_view(*path), ':'))
      if (const std::string_view folder(part.begin(), part.end()); folder.starts_with('/')) show(folder, false);
  return confinement;
}

orbrand_sandbox::seatbelt::Confinement reveal_program(orbrand_sandbox::seatbelt::Confinement confinement,
                                                      const fs::path& program) {
  const std::string where = resolved(program);
  // Judged by the hidden paths present at this moment, so it has to run after the caller's last
  // hide. Both sides are resolved, so a hidden path spelled through a link still matches.
  const bool hidden = std::any_of(confinement.hidden.begin(), confinement.hidden.end(),
                                  [&](const fs::path& path) { return inside(resolved(path), where); });
  if (hidden) confinement = reveal(std::move(confinement), fs::path(where).parent_path());
  return confinement;
}

}  // namespace orbrand_engine::agent::detail
