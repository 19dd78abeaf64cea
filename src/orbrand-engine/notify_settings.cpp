// The push settings: fresh ones with a random topic, and turning pushes on and off.

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_engine/ntfy_settings.hpp"
#include "orbrand_store/shared_store.hpp"

namespace orbrand_engine {
namespace {

constexpr std::string_view topic_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six random bits a character: 62 and 63 are drawn again so every character is equally likely.
char random_character() {
  for (;;) {
    std::array<unsigned char, 4> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw std::runtime_error("the random source failed");  // never without a seeded OpenSSL
    std::uint32_t draw = 0;
    std::memcpy(&draw, bytes.data(), bytes.size());
    const std::uint32_t index = draw >> 26;
    if (index < topic_alphabet.size()) return topic_alphabet[index];
  }
}

}  // namespace

std::string random_topic() {
  std::string topic = "orbrand-";
  for (int i = 0; i < 32; ++i) topic += random_character();
  return topic;
}

NtfySettings NtfySettings::make(std::optional<std::string_view> server) {
  std::string chosen = server && !base::utf8::trim_white_space(*server).empty() ? std::string(*server)
                                                                                : std::string(default_ntfy_server);
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return NtfySettings{std::move(chosen), random_topic(), std::nullopt};
}

namespace notify {

base::Result<std::optional<NtfySettings>> change_ntfy(orbrand_store::SharedStore& store, Notifier& notifier,
                                                      std::optional<bool> enable,
                                                      const std::optional<std::string>& server) {
  if (!enable) return notifier.ntfy();
  // The store's lock is held from the decision to the change, so two requests at once end with
  // the notifier and the stored setting alike.
  auto locked = store.lock();
  if (!*enable) {
    if (auto deleted = locked->set_setting("ntfy", std::nullopt); !deleted) return std::move(deleted).error();
    notifier.set_ntfy(std::nullopt);
    return notifier.ntfy();
  }
  auto chosen = NtfySettings::make(server ? std::optional<std::string_view>(*server) : std::nullopt);
  if (auto current = notifier.ntfy(); current && current->server == chosen.server) chosen = std::move(*current);
  if (auto stored = locked->set_setting("ntfy", base::json::write(chosen)); !stored) return std::move(stored).error();
  notifier.set_ntfy(chosen);
  return notifier.ntfy();
}

}  // namespace notify
}  // namespace orbrand_engine
