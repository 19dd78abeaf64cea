#pragma once
// Which hosts each bot's agent may reach through the egress proxy. A launch of a bot's agent (or
// the bot designer, under the key "designer") sets the bot's hosts together with a secret made
// for that launch; the proxy asks `allows` for every CONNECT, and only a request that carries the
// bot's current secret is measured against its list, so no other local process can borrow a
// bot's allow-list by naming the bot.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_sandbox/egress.hpp"

namespace orbrand_engine {

class BotEgress final : public orbrand_sandbox::egress::EgressPolicy {
 public:
  // A launch's secret: 32 bytes from OpenSSL's random source as 64 lower-case hex digits. Fails
  // when the random source does; there is no fallback secret.
  static base::Result<std::string> new_secret();

  // Replaces the key's hosts (normalized, in order, port 443 only) and secret. Never fails.
  void set(std::string_view key, const std::vector<std::string>& hosts, std::string secret);
  // Drops the key, so its secret lets nothing through any more (a run that is over).
  void forget(std::string_view key);

  // No for a request without a bot or with a secret other than the bot's current one; else
  // whether the bot's list takes the host on the port.
  bool allows(const std::optional<std::string>& bot, const std::optional<std::string>& secret, std::string_view host,
              std::uint16_t port) const override;

 private:
  struct Entry {
    orbrand_sandbox::egress::Allowlist allowed;
    std::string secret;
  };
  mutable std::mutex mutex_;
  // An entry is replaced whole, never changed in place: a reader holding the old one keeps a
  // list and secret that belong together.
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

}  // namespace orbrand_engine
