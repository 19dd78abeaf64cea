// Reading a pasted Claude Code token, keeping it, and handing it to Claude Code sessions.

#include "orbrand_engine/agent/claude_token.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_engine {

namespace {

// Finds a Claude Code token in pasted text, keeps it, and puts it into the environment of Claude
// sessions. The vault holds the token itself, while the store holds only a setting that says one
// is kept. set_claude_token writes the vault first and the setting second; with_claude_token asks
// in the reverse order, so the vault is not read unless the setting is there. A paste without a
// usable token fails before anything is stored or removed.
bool token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_token_characters(std::string_view text) { return std::all_of(text.begin(), text.end(), token_character); }

// The views point into `text`, which must outlive them. There is at least one line even for an
// empty text, and a closing newline adds an empty one: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

base::Error not_a_token() {
  return base::fail(orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.agent.claude_token_bad"));
}

}  // namespace

base::Result<std::string> claude_token_from(std::string_view pasted) {
  const auto lines = lines_of(pasted);
  const auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return base::utf8::trim_white_space(line).find(claude_token_prefix) != std::string_view::npos;
  });
  if (first == lines.end()) return not_a_token();

  // The search kept the untrimmed line. With trailing white space left on, `end` could not reach
  // the line's size below and a wrapped token would lose its later lines.
  const std::string_view line = base::utf8::trim_white_space(*first);
  const std::size_t begin = line.find(claude_token_prefix);
  std::size_t end = begin;
  while (end < line.size() && token_character(line[end])) ++end;
  std::string token(line.substr(begin, end - begin));
  // A token that runs to the end of its line may go on in the next ones: the terminal wrapped it.
  if (end == line.size()) {
    // A blank line, or one with a space or other foreign character inside, ends the token, so a
    // sentence printed after it is not joined on.
    for (auto next = first + 1; next != lines.end(); ++next) {
      const std::string_view more = base::utf8::trim_white_space(*next);
      if (more.empty() || !all_token_characters(more)) break;
      token += more;
    }
  }
  // Measured only after joining, since the first piece of a wrapped token may be short by itself.
  if (token.size() < claude_token_shortest) return not_a_token();
  return token;
}

base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(
    std::string_view pasted, const std::filesystem::path& home, orbrand_store::SharedStore& store,
    orbrand_vault::Vault& vault, const EventSink& events, const RestartIdleAgent& restart_idle_agent,
    const ProgramRuns& runs) {
  const auto token = TRY(claude_token_from(pasted));
  // When the vault fails, the setting is not written, so it does not announce a token that was
  // never stored.
  TRY(vault.set(claude_token_service, claude_token_account, token));
  TRY(store.lock()->set_setting(claude_token_kept_setting, std::optional<std::string>("1")));
  // The folder's own sign-in would otherwise stand beside the token; whether it could be removed
  // changes nothing about the token being kept. A link is removed, not what it points to.
  ::unlink((home / "agents" / "claude" / ".credentials.json").c_str());
  set_refused(store, orbrand_ipc::AgentKind::Claude, false);

  // A failure from here on is returned although the token is already kept.
  const auto bots = TRY(store.lock()->bots());
  for (const auto& bot : bots)
    if (bot.agent == orbrand_ipc::AgentKind::Claude && restart_idle_agent) restart_idle_agent(bot.id);

  auto agents = all_agents(home, store, vault, runs);
  if (events) events(orbrand_ipc::Event(orbrand_ipc::Event::Agents{agents}));
  return agents;
}

// Leaves the config as it was when no token is marked as kept or either read fails; the caller is
// not told.
void with_claude_token(orbrand_ipc::AgentKind kind, tavik_provider::SessionConfig& config,
                       orbrand_store::SharedStore& store, orbrand_vault::Vault& vault) {
  if (kind != orbrand_ipc::AgentKind::Claude) return;
  const auto kept = store.lock()->setting(claude_token_kept_setting);
  if (!kept.ok() || !kept->has_value()) return;
  auto token = vault.get(claude_token_service, claude_token_account);
  if (!token.ok() || !token->has_value()) return;
  // Pairs of that name set earlier go first, so the kept token is the only value the session gets.
  std::erase_if(config.env, [](const auto& pair) { return pair.first == claude_token_variable; });
  config.env.emplace_back(std::string(claude_token_variable), std::move(**token));
}

}  // namespace orbrand_engine
