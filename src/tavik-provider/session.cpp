#include "tavik_provider/session.hpp"

#include <unistd.h>

#include "base/json_nlohmann.hpp"
#include "tavik_provider/dialects.hpp"

namespace tavik_provider {

HandOff::Descriptor::~Descriptor() {
  if (const int fd = take(); fd >= 0) ::close(fd);
}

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
  return base::fail("unknown agent kind " + std::to_string(static_cast<int>(kind)));
}

base::Result<Started> start_session(ProviderKind kind, SessionConfig config) {
  return start_session_with(built_in_dialects(), kind, std::move(config));
}

}  // namespace tavik_provider
