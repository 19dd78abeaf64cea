// The user's private paths, the user's tavik folder and the hosts of each model provider.

#include "orbrand_engine/agent/prepared.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "agent/environment.hpp"

namespace orbrand_engine::agent {

namespace {

using namespace std::string_view_literals;

// Each provider's hosts: its API first, then where its agent signs in.
constexpr std::array claude_code{"api.anthropic.com"sv, "console.anthropic.com"sv, "claude.ai"sv};
constexpr std::array grok_build{"api.x.ai"sv, "accounts.x.ai"sv};
constexpr std::array openai_codex{"chatgpt.com"sv, "auth.openai.com"sv};
constexpr std::array anthropic{"api.anthropic.com"sv};
constexpr std::array openai{"api.openai.com"sv};
constexpr std::array google{"generativelanguage.googleapis.com"sv};
constexpr std::array xai{"api.x.ai"sv};
constexpr std::array groq{"api.groq.com"sv};
constexpr std::array mistral{"api.mistral.ai"sv};
constexpr std::array deepseek{"api.deepseek.com"sv};
constexpr std::array cerebras{"api.cerebras.ai"sv};
constexpr std::array together{"api.together.xyz"sv};
constexpr std::array fireworks{"api.fireworks.ai"sv};
constexpr std::array openrouter{"openrouter.ai"sv};
constexpr std::array huggingface{"router.huggingface.co"sv};

struct Provider {
  std::string_view label;
  std::span<const std::string_view> hosts;
};

constexpr Provider providers[] = {
    {"claude-code", claude_code}, {"grok-build", grok_build}, {"openai-codex", openai_codex},
    {"anthropic", anthropic},     {"openai", openai},         {"google", google},
    {"xai", xai},                 {"groq", groq},             {"mistral", mistral},
    {"deepseek", deepseek},       {"cerebras", cerebras},     {"together", together},
    {"fireworks", fireworks},     {"openrouter", openrouter}, {"huggingface", huggingface},
};

// Below HOME, one path a line: key pairs and sign-ins of clouds, code hosting, registries and
// databases, the user's own sign-ins of the agent programs, password stores and keyrings, browser
// and mail profiles (cookies, saved passwords), and histories, which keep typed secrets.
constexpr std::string_view private_in_home[] = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".claude",
    ".claude.json",
    ".codex",
    ".config/gh",
    ".netrc",
    ".local/share/keyrings",
    ".git-credentials",
    ".config/git/credentials",
    ".docker",
    ".kube",
    ".config/containers/auth.json",
    ".pgpass",
    ".my.cnf",
    ".password-store",
    ".local/share/password-store",
    ".mozilla",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".thunderbird",
    ".bash_history",
    ".zsh_history",
    ".python_history",
    ".psql_history",
    ".mysql_history",
    ".node_repl_history",
    ".lesshst",
    ".viminfo",
    ".config/rclone",
    ".azure",
    ".config/gcloud",
    ".terraform.d",
    ".npmrc",
    ".pypirc",
    ".cargo/credentials.toml",
};

// The hidden (dot) entries of HOME hold the sign-ins, keys, histories and profiles of every
// program the user runs, more than any list can name; all of them are hidden but these, which
// agent programs and their toolchains need to run. Each holds programs, settings or caches and
// no sign-in of its own; a path below a hidden entry is revealed again inside it.
constexpr std::string_view needed_in_home[] = {
    ".gitconfig",           // git's settings (name, mail, aliases); its credentials live elsewhere
    ".config/git",          // the same in the XDG place; the credentials file in it stays hidden
    ".local/bin",           // programs installed for the user alone (Claude Code's launcher)
    ".local/share/claude",  // Claude Code's own installs, one program per version
    ".local/lib",           // Python's user packages and npm's user prefix: programs only
    ".local/share/pnpm",    // pnpm's global programs and their packages
    ".npm-global",          // the user prefix npm suggests for global installs of agent programs
    ".nvm",                 // Node versions and their global packages, which agents run on
    ".volta",               // the same, installed by Volta
    ".bun",                 // Bun and its global packages
    ".rustup",              // Rust toolchains
    ".cargo/bin",           // programs cargo installed; cargo's credentials beside it stay hidden
};

// Inside the folders shown again, the files that keep a registry's sign-in (`_authToken` lines):
// npm's global npmrc of each Node prefix and pnpm's own. `*` stands for every entry of a folder
// (one per installed Node version).
constexpr std::string_view sign_ins_in_needed[] = {
    ".npm-global/etc/npmrc",
    ".nvm/versions/node/*/etc/npmrc",
    ".volta/tools/image/node/*/etc/npmrc",
    ".local/share/pnpm/.npmrc",
};

// The existing paths below `home` that the pattern names, in name order.
std::vector<std::filesystem::path> matching(const std::filesystem::path& home, std::string_view pattern) {
  std::vector<std::filesystem::path> found = {home};
  std::size_t at = 0;
  while (at <= pattern.size() && !found.empty()) {
    const auto slash = pattern.find('/', at);
    const auto part = pattern.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    std::vector<std::filesystem::path> next;
    for (const auto& folder : found) {
      if (part != "*") {
        next.push_back(folder / part);
        continue;
      }
      std::vector<std::filesystem::path> entries;
      std::error_code error;
      for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
      std::sort(entries.begin(), entries.end());
      next.insert(next.end(), entries.begin(), entries.end());
    }
    found = std::move(next);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::erase_if(found, [](const std::filesystem::path& path) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error));
  });
  return found;
}

// Snap's per-application homes hold whole browser and messenger profiles, as Flatpak's do in the
// hidden entry .var.
constexpr std::string_view application_homes[] = {"snap"};

bool needed(std::string_view relative) {
  return std::find(std::begin(needed_in_home), std::end(needed_in_home), relative) != std::end(needed_in_home);
}

bool hidden_already(const orbrand_sandbox::seatbelt::Confinement& confinement, const std::filesystem::path& path) {
  const auto normal = path.lexically_normal();
  return std::any_of(confinement.hidden.begin(), confinement.hidden.end(),
                     [&](const std::filesystem::path& hidden) { return hidden.lexically_normal() == normal; });
}

// Every hidden entry of the home and the applications' homes, but the needed ones, in name order;
// then the needed paths below those, revealed again.
orbrand_sandbox::seatbelt::Confinement hide_unknown(orbrand_sandbox::seatbelt::Confinement confinement,
                                                    const std::filesystem::path& home) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().native();
    const bool application_home = std::find(std::begin(application_homes), std::end(application_homes), name) !=
                                  std::end(application_homes);
    if ((name.starts_with('.') || application_home) && !needed(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    if (!hidden_already(confinement, home / name)) confinement = hide(std::move(confinement), home / name);
  for (const auto path : needed_in_home) {
    const auto top = path.substr(0, path.find('/'));
    std::error_code missing;
    if (top != path && std::binary_search(names.begin(), names.end(), top) && std::filesystem::exists(home / path, missing))
      confinement = reveal(std::move(confinement), home / path);
  }
  for (const auto pattern : sign_ins_in_needed)
    for (auto& path : matching(home, pattern)) confinement = hide(std::move(confinement), std::move(path));
  return confinement;
}

}  // namespace

std::span<const std::string_view> private_paths_in_home() { return private_in_home; }

std::span<const std::string_view> provider_hosts(std::string_view label) {
  for (const auto& provider : providers)
    if (provider.label == label) return provider.hosts;
  return {};
}

orbrand_sandbox::seatbelt::Confinement hide_private(orbrand_sandbox::seatbelt::Confinement confinement) {
  if (const auto home = detail::home()) {
    for (const auto path : private_in_home) confinement = hide(std::move(confinement), *home / path);
    confinement = hide_unknown(std::move(confinement), *home);
  }
  // The session bus, the key and password agents' sockets, registry sign-ins and the desktop's
  // other per-login services live in the user's runtime folder, /run/user/<uid>, whether or not the
  // daemon was given XDG_RUNTIME_DIR. The folder of all users' runtime folders is hidden rather than
  // the user's own: it stays while the system runs, whereas a user's comes and goes with its logins,
  // and a hidden folder gone between the check and the mount would fail the launch. A variable
  // naming another place hides that one too (a relative value names nothing a launch could resolve).
  const std::filesystem::path runtime_folders = "/run/user";
  confinement = hide(std::move(confinement), runtime_folders);
  if (auto runtime = detail::variable("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    const auto inside = std::filesystem::path(*runtime).lexically_normal().lexically_relative(runtime_folders);
    if (inside.empty() || *inside.begin() == "..") confinement = hide(std::move(confinement), std::move(*runtime));
  }
  return confinement;
}

std::optional<std::filesystem::path> user_tavik_dir() {
  if (auto folder = detail::variable("TAVIK_CODING_AGENT_DIR")) return std::filesystem::path(std::move(*folder));
  if (const auto home = detail::home()) return *home / ".tavik" / "agent";
  return std::nullopt;
}

}  // namespace orbrand_engine::agent
