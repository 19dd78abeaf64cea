#pragma once
// The paired phone: pairing a P-256 key through a one-time link, the list of paired phones in the
// setting "phone_keys", the replies the phone publishes on the reply topic, and the check of its
// signed replies (each counted at most once, within ten minutes of its own time stamp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_engine/ntfy_settings.hpp"
#include "orbrand_ipc/connection.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::phone {

// One paired phone as the setting "phone_keys" keeps it.
struct PhoneKey {
  std::string id;    // 16 lower-case hex digits: the first 8 bytes of SHA-256 over the raw key
  std::string name;  // at most 60 characters
  std::string key;   // the 65-byte uncompressed P-256 point in unpadded base64url, as the phone sent it
  base::Instant paired_at;

  friend bool operator==(const PhoneKey&, const PhoneKey&) = default;
};

// How long a pairing link and a signed reply's time stamp stay good, and how long a nonce is kept.
inline constexpr std::int64_t pairing_seconds = 600;
inline constexpr std::int64_t signed_window_seconds = 600;
inline constexpr std::int64_t nonce_keep_seconds = 1200;
inline constexpr std::size_t name_limit = 60;

// The replies the phone publishes on the reply topic.
struct Approve {
  std::string id;
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct Reject {
  std::string id;
  friend bool operator==(const Reject&, const Reject&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Pair {
  std::string key, mac, name;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct SignedReply {
  std::string id, signature, payload;
  friend bool operator==(const SignedReply&, const SignedReply&) = default;
};
using PhoneReply = std::variant<Approve, Reject, Chat, Pair, SignedReply>;

// "approve <id>" or "reject <id>" (lower case, two words, the id at least 20 bytes); none else.
std::optional<PhoneReply> parse_reply(std::string_view text);
// Any reply; a malformed decision (short id, capital letter, a third word) is none, never chat.
std::optional<PhoneReply> read_reply(std::string_view text);

// What a verified signed payload asks for.
struct Decide {
  std::string id;
  bool approve = false;
  friend bool operator==(const Decide&, const Decide&) = default;
};
struct Say {
  std::string text;
  friend bool operator==(const Say&, const Say&) = default;
};
using Signed = std::variant<Decide, Say>;

// "decide approve|reject <id> <t> <nonce>" or "say <t> <nonce> <text>", with its time stamp and
// nonce; none when it does not read.
struct Payload {
  Signed what;
  std::int64_t t = 0;
  std::string nonce;
  friend bool operator==(const Payload&, const Payload&) = default;
};
std::optional<Payload> read_payload(std::string_view payload);

// Whether `signature` (64 bytes r‖s, unpadded base64url) is an ECDSA P-256 SHA-256 signature of the
// payload's bytes by `key` (the 65-byte uncompressed point, unpadded base64url).
bool signature_holds(std::string_view key, std::string_view signature, std::string_view payload);

// HMAC-SHA256 keyed with the secret over "pair|<key>|<name>", raw bytes.
std::string pairing_mac(std::string_view secret, std::string_view key, std::string_view name);

// The lower-case hex of the first 8 bytes of SHA-256 over the raw key.
std::string key_id(std::string_view raw_key);

// The phone page address with the fragment s, t, p (and k with a token) form-encoded in place of
// its own; the address parser's refusal when the page is no absolute URL.
base::Result<std::string> pairing_link(std::string_view page, const NtfySettings& settings, std::string_view secret);

std::vector<orbrand_ipc::PhoneInfo> phones_of(const std::vector<PhoneKey>& keys);

// The list of paired phones as stored: absent, readable, or there but unreadable (a store error
// or text that does not read). An unreadable list keeps the phone door shut: nothing from the
// phone counts until the user pairs again.
struct StoredKeys {
  std::vector<PhoneKey> keys;
  bool unreadable = false;
};

// What the engine keeps of the phones for the daemon's life: the one pairing that may complete,
// the nonces seen, the list's setting and the notifier's `paired` flag.
class PhoneState {
 public:
  using Clock = std::function<base::Instant()>;
  explicit PhoneState(std::shared_ptr<Shared> shared, Clock now = &base::Instant::now);

  struct Pairing {
    std::string url;
    base::Instant until;
  };
  // A fresh secret pending for ten minutes (the earlier one dropped) and the link carrying it.
  base::Result<Pairing> pair();
  // Completes the pending pairing when the message holds; refusals are logged only.
  void paired(const std::string& key, const std::string& mac, const std::string& name);

  StoredKeys stored() const;
  // The readable list; empty when absent or unreadable.
  std::vector<PhoneKey> keys() const;
  // Stores the list (an empty one deletes the setting), sets `paired` and announces the phones.
  base::Result<void> save(const std::vector<PhoneKey>& keys);
  // At start: `paired` from the stored list, the nonces from "phone_nonces".
  void load();
  std::vector<orbrand_ipc::PhoneInfo> phones() const;
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> remove(const std::string& id);

  // The signed reply's request when it is from a paired phone, its signature holds, it reads, its
  // time stamp is within ten minutes and its nonce is new; none (the reason logged) otherwise.
  std::optional<Signed> check_signed(const std::string& id, const std::string& signature, const std::string& payload);

  // The switch of chat from the phone ("phone_chat"): changed when `on` is given, then read.
  base::Result<bool> chat(std::optional<bool> on);

 private:
  struct Pending {
    std::string secret;
    base::Instant until;
  };
  std::shared_ptr<Shared> shared_;
  Clock now_;
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  std::mutex nonces_mutex_;
  std::map<std::string, std::int64_t> nonces_;
};

}  // namespace orbrand_engine::phone

template <>
inline constexpr auto base::json::describe<orbrand_engine::phone::PhoneKey> = base::json::record(
    "PhoneKey", base::json::field("id", &orbrand_engine::phone::PhoneKey::id),
    base::json::field("name", &orbrand_engine::phone::PhoneKey::name),
    base::json::field("key", &orbrand_engine::phone::PhoneKey::key),
    base::json::field("paired_at", &orbrand_engine::phone::PhoneKey::paired_at));
