// The user's private paths, the user's tavik folder and the hosts of each model provider.

#include "orbrand_engine/agent/prepared.hpp"

#include <array>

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

}  // namespace

std::span<const std::string_view> private_paths_in_home() { return private_in_home; }

std::span<const std::string_view> provider_hosts(std::string_view label) {
  for (const auto& provider : providers)
    if (provider.label == label) return provider.hosts;
  return {};
}

orbrand_sandbox::seatbelt::Confinement hide_private(orbrand_sandbox::seatbelt::Confinement confinement) {
  if (const auto home = detail::home())
    for (const auto path : private_in_home) confinement = hide(std::move(confinement), *home / path);
  // The session bus, the key and password agents' sockets and the desktop's other per-login
  // services live here; a relative value names nothing a launch could resolve.
  if (auto runtime = detail::variable("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/'))
    confinement = hide(std::move(confinement), std::move(*runtime));
  return confinement;
}

std::optional<std::filesystem::path> user_tavik_dir() {
  if (auto folder = detail::variable("TAVIK_CODING_AGENT_DIR")) return std::filesystem::path(std::move(*folder));
  if (const auto home = detail::home()) return *home / ".tavik" / "agent";
  return std::nullopt;
}

}  // namespace orbrand_engine::agent
