#include "orbrand_engine/webhook.hpp"

#include <charconv>
#include <cstdlib>

namespace orbrand_engine::webhook {

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port() {
  const char* set = std::getenv("ORBRAND_WEBHOOK_PORT");
  return set ? read_port(set).value_or(default_port) : default_port;
}

}  // namespace orbrand_engine::webhook
