/*
 * Starts an agent session by passing its configuration to the dialect that handles the kind, and
 * prepares the descriptors a child process inherits. HandOff::take consumes the descriptors, and
 * the Taken it returns then gives them their final numbers in the spawn, from 3 up and in order.
 * Taken has to outlive the use of those numbers, since place() passes only raw ones.
 */
#include "tavik_provider/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json_nlohmann.hpp"
#include "tavik_provider/dialects.hpp"

namespace tavik_provider {

HandOff::Descriptor::~Descriptor() {
  // A descriptor that a spawn already took yields a negative number here and is left alone.
  if (const int fd = take(); fd >= 0) ::close(fd);
}

base::Result<HandOff::Taken> HandOff::take(const std::optional<HandOff>& hand_off) {
  Taken taken;
  if (!hand_off) return taken;
  std::vector<Descriptor*> all = {hand_off->fd.get()};
  for (const auto& more : hand_off->more) all.push_back(more.get());
  // Each moved above the places, so that putting one in its place never overwrites another's
  // source; all are taken first, since a hand-off serves one spawn whatever becomes of it.
  const int above = 3 + static_cast<int>(all.size());
  std::vector<base::Fd> owned;
  for (Descriptor* descriptor : all) owned.emplace_back(descriptor ? descriptor->take() : -1);
  for (std::size_t i = 0; i < owned.size(); ++i) {
    if (!owned[i])
      return base::fail("the descriptor for the child's fd " + std::to_string(3 + i) + " was already used");
    // With two descriptors the places are 3 and 4, so the copies start at 5.
    base::Fd moved(::fcntl(owned[i].get(), F_DUPFD_CLOEXEC, above));
    if (!moved) return base::system_error(errno).context("placing the child's fd " + std::to_string(3 + i));
    taken.fds.push_back(std::move(moved));
  }
  return taken;
}

void HandOff::Taken::place(base::Spawn& spawn) const {
  for (std::size_t i = 0; i < fds.size(); ++i) spawn.dup2(fds[i].get(), 3 + static_cast<int>(i));
  // With no hand-off this closes from 3 up, leaving only the standard streams.
  spawn.close_from(3 + static_cast<int>(fds.size()));
}

// A token replaces the configured headers entirely; the two are not merged.
Pairs McpServer::http_headers() const {
  if (!token.empty()) return {{"Authorization", "Bearer " + token}};
  return headers;
}

base::json::Value json_map(const Pairs& pairs) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // ordered_json keeps a replaced key in its first place.
  for (const auto& [name, value] : pairs) object[name] = value;
  return base::json::from_raw(std::move(object));
}

const Dialects& built_in_dialects() {
  static const Dialects table{dialects::start_claude, dialects::start_tavik, dialects::start_pi, dialects::start_acp,
                              dialects::start_codex};
  return table;
}

base::Result<Started> start_session_with(const Dialects& table, ProviderKind kind, SessionConfig config) {
  switch (kind) {
    case ProviderKind::Claude: return table.claude(std::move(config));
    case ProviderKind::Tavik: return table.tavik(std::move(config));
    case ProviderKind::Pi: return table.pi(std::move(config));
    case ProviderKind::Gemini:
    case ProviderKind::Cursor:
    case ProviderKind::OpenCode:
    case ProviderKind::CustomAcp: return table.acp(kind, std::move(config));
    case ProviderKind::Codex: return table.codex(std::move(config));
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return base::fail("unknown agent kind " + std::to_string(static_cast<int>(kind)));
}

base::Result<Started> start_session(ProviderKind kind, SessionConfig config) {
  return start_session_with(built_in_dialects(), kind, std::move(config));
}

}  // namespace tavik_provider
