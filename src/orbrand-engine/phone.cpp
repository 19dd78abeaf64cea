// The paired phone: replies read, pairings checked, keys kept and signed replies verified.

#include "orbrand_engine/phone.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/base64.hpp"
#include "base/characters.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_ipc/url.hpp"

namespace orbrand_engine::phone {

using detail::log;

namespace {

// Reads what a phone sends and decides which of it to act on. read_reply sorts a text into a
// decision, a pairing, a signed reply or chat, and PhoneState handles the pairings and the signed
// replies. pair() has to come before paired(), which checks the phone's code against the pending
// secret, and load() brings back the nonces by which check_signed knows a repeat from an earlier
// run. Keys, nonces and the chat switch are kept as settings in the store; the pending secret
// stays in memory only. The pending secret and the nonces each have their own mutex.
constexpr std::size_t min_id_bytes = 20;

// Splits at single spaces into at most `parts` pieces; the last holds the rest unsplit.
std::vector<std::string_view> split_spaces(std::string_view text, std::size_t parts) {
  std::vector<std::string_view> out;
  // Stops one piece short, because the push after the loop adds the last: "a b c d" with 3 parts
  // gives "a", "b" and "c d". Two spaces in a row give an empty piece, and too few spaces give
  // fewer pieces, so callers check the count. The pieces are views into the caller's text.
  while (out.size() + 1 < parts) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  out.push_back(text);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole number of seconds in decimal with an optional sign.
std::optional<std::int64_t> read_time(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a second one is refused here; from_chars alone would accept the
  // minus in "+-5".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 9223372036854775807 is reported as out of range and gives nothing, so negating
  // the value below cannot overflow.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::string text_of(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The public key of an uncompressed P-256 point; none when it is not one on the curve.
std::unique_ptr<EVP_PKEY, PkeyFree> p256_key(const std::string& point) {
  // 65 bytes are the leading 4, which marks the uncompressed form, then 32 bytes each for x and y.
  if (point.size() != 65 || point[0] != 4) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!build) return nullptr;
  // The builder keeps pointers to the group name and the point, so both must live until
  // OSSL_PARAM_BLD_to_param has copied them. The length 0 given for the name means it is measured
  // up to its terminating zero.
  char group[] = "prime256v1";
  if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                       &EVP_PKEY_CTX_free);
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// r‖s (32 bytes each, big-endian) as the DER signature OpenSSL verifies.
std::optional<std::string> der_of(const std::string& fixed) {
  if (fixed.size() != 64) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(fixed.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return std::nullopt;
  BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then they are freed here by
  // hand; afterwards ECDSA_SIG_free releases them with the signature.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Takes exactly two words, with the first in lower case: "approve" and an id of at least
// min_id_bytes. "approve it" fails on the length of its id.
std::optional<PhoneReply> parse_reply(std::string_view text) {
  const auto words = base::split_white_space(text);
  if (words.size() != 2 || words[1].size() < min_id_bytes) return std::nullopt;
  if (words[0] == "approve") return Approve{std::string(words[1])};
  if (words[0] == "reject") return Reject{std::string(words[1])};
  return std::nullopt;
}

// Tries the strictest form first and chat last, so whatever is not a command, or a failed attempt
// at one, becomes chat.
std::optional<PhoneReply> read_reply(std::string_view text) {
  if (auto decision = parse_reply(text)) return decision;
  const std::string_view trimmed = base::utf8::trim_white_space(text);
  if (trimmed.starts_with("pair ")) {
    // The limit of 3 leaves the spaces in the name alone: "pair K M My phone" gives "K", "M" and
    // "My phone".
    const auto parts = split_spaces(trimmed.substr(5), 3);
    if (parts.size() < 3) return std::nullopt;
    const auto name = base::utf8::trim_white_space(parts[2]);
    if (name.empty()) return std::nullopt;
    return Pair{std::string(parts[0]), std::string(parts[1]), std::string(name)};
  }
  if (trimmed.starts_with("signed ")) {
    // The payload is taken exactly as signed: only the white space before the word goes, so a
    // signed text that ends in spaces still verifies (and a "say" of spaces reads as nothing).
    const std::string_view signed_text = text.substr(text.find("signed "));
    const auto parts = split_spaces(signed_text.substr(7), 3);
    if (parts.size() < 3) return std::nullopt;
    return SignedReply{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  }
  if (trimmed.empty()) return std::nullopt;
  const auto words = base::split_white_space(trimmed);
  const std::string first = ascii_lower(words.empty() ? std::string_view() : words[0]);
  // A decision word that did not parse above is dropped and not passed on as chat: "Reject 12"
  // gives nothing, while "rejected twice" is chat.
  if (first == "approve" || first == "reject") return std::nullopt;
  return Chat{std::string(trimmed)};
}

// Reads the two signed forms, "decide approve|reject id time nonce" and "say time nonce text". The
// time and the nonce come back beside the action, so that check_signed can test them before it
// hands the action on.
std::optional<Payload> read_payload(std::string_view payload) {
  if (payload.starts_with("decide ")) {
    const auto parts = split_spaces(payload, 5);
    // The fifth piece holds all that is left, so a space in it means a sixth word, and the payload
    // is refused.
    if (parts.size() != 5 || (parts[1] != "approve" && parts[1] != "reject") || parts[2].size() < min_id_bytes ||
        parts[4].empty() || parts[4].find(' ') != std::string_view::npos)
      return std::nullopt;
    const auto t = read_time(parts[3]);
    if (!t) return std::nullopt;
    return Payload{Decide{std::string(parts[2]), parts[1] == "approve"}, *t, std::string(parts[4])};
  }
  if (payload.starts_with("say ")) {
    // Here the rest is wanted whole: "say 1700 n1 two words" gives the time 1700, the nonce "n1"
    // and the text "two words".
    const auto parts = split_spaces(payload, 4);
    if (parts.size() != 4 || parts[2].empty()) return std::nullopt;
    const auto t = read_time(parts[1]);
    const auto text = base::utf8::trim_white_space(parts[3]);
    if (!t || text.empty()) return std::nullopt;
    return Payload{Say{std::string(text)}, *t, std::string(parts[2])};
  }
  return std::nullopt;
}

// The key and the signature arrive as URL-style base64 and the payload as plain text. A part that
// does not decode or has the wrong size counts as a signature that does not hold.
bool signature_holds(std::string_view key, std::string_view signature, std::string_view payload) {
  const auto point = base::base64::decode_url(key);
  const auto fixed = base::base64::decode_url(signature);
  if (!point || !fixed) return false;
  const auto der = der_of(*fixed);
  auto public_key = p256_key(*point);
  if (!der || !public_key) return false;
  std::unique_ptr<EVP_MD_CTX, MdFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, public_key.get()) != 1)
    return false;
  // The result is 1 for a match, 0 for a mismatch and can be negative for an error, so it is
  // compared with 1 and not taken as a truth value.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

// The code is HMAC-SHA256 over "pair|key|name", returned as raw bytes. The key goes in as the
// base64 text the phone sent, not decoded, and the name at its full length.
std::string pairing_mac(std::string_view secret, std::string_view key, std::string_view name) {
  std::string message = "pair|";
  message.append(key).append("|").append(name);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length))
    return {};
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The first 8 bytes of the key's SHA-256 give an id of 16 hex digits. It depends on the key alone,
// so a phone that pairs again with the same key gets the same id.
std::string key_id(std::string_view raw_key) {
  const auto digest = base::sha256(raw_key);
  return base::hex::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

base::Result<std::string> pairing_link(std::string_view page, const NtfySettings& settings, std::string_view secret) {
  auto url = orbrand_ipc::url::parse(page);
  if (!url) return base::fail("the phone page \"" + base::utf8::repair(page) + "\" is not a valid URL");
  orbrand_connectors::form::Pairs pairs{
      {"s", settings.server}, {"t", settings.topic}, {"p", base::base64::encode_url(secret)}};
  if (settings.token) pairs.emplace_back("k", *settings.token);
  // The values go into the fragment, which a browser does not send to the server when it opens the
  // page, so the secret and the token stay out of that request.
  url->set_fragment(orbrand_connectors::form::encode(pairs));
  return url->href();
}

// What leaves here for events and callers is the id, the name and the pairing time; the key itself
// is left out.
std::vector<orbrand_ipc::PhoneInfo> phones_of(const std::vector<PhoneKey>& keys) {
  std::vector<orbrand_ipc::PhoneInfo> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back({key.id, key.name, key.paired_at});
  return out;
}

PhoneState::PhoneState(std::shared_ptr<Shared> shared, Clock now) : shared_(std::move(shared)), now_(std::move(now)) {}

base::Result<PhoneState::Pairing> PhoneState::pair() {
  const auto settings = shared_->notifier()->ntfy();
  if (!settings) return base::fail(text_of("daemon.phone.ntfy_off"));
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1)
    return base::fail("no random bytes for the pairing secret");
  // A time too far ahead to be represented becomes the latest possible instant.
  const auto until = now_().plus_seconds(pairing_seconds).value_or(base::Instant::max());
  {
    std::lock_guard lock(pending_mutex_);
    // Replaces a pairing still pending, so the secret in an earlier link no longer works.
    pending_ = Pending{secret, until};
  }
  auto url = TRY(pairing_link(notify::phone_page(), *settings, secret));
  return Pairing{std::move(url), until};
}

void PhoneState::paired(const std::string& key, const std::string& mac, const std::string& name) {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(pending_mutex_);
    // Works on a copy, so the mutex is not held during the checks below.
    pending = pending_;
  }
  if (!pending) {
    log()->warn("phone: a pairing came, but none was asked for");
    return;
  }
  const auto now = now_();
  const auto given = base::base64::decode_url(mac);
  const std::string expected = pairing_mac(pending->secret, key, name);
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; it takes the same time wherever they differ. A refusal leaves the pending secret in
  // place, so the awaited phone can still pair until the time runs out.
  if (now > pending->until || !given || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    log()->warn("phone: a pairing that does not hold was refused");
    return;
  }
  const auto raw = base::base64::decode_url(key);
  if (!raw || raw->size() != 65 || (*raw)[0] != 4) {
    log()->warn("phone: the pairing's key is not an uncompressed P-256 key");
    return;
  }
  {
    std::lock_guard lock(pending_mutex_);
    // The secret serves one pairing. It is gone even if saving the key fails below, and then
    // pair() must be called again.
    pending_.reset();
  }
  const auto stored = this->stored();
  if (stored.unreadable) log()->info("phone: the unreadable paired phones are replaced by this pairing");
  auto keys = stored.keys;
  const std::string id = key_id(*raw);
  // A key already in the list is replaced with its new name and time, so ids stay unique.
  std::erase_if(keys, [&](const PhoneKey& entry) { return entry.id == id; });
  // Shortened only now, since the code checked above covers the full name.
  const std::string kept(base::first_characters(name, name_limit));
  keys.push_back({id, kept, key, now});
  if (auto saved = save(keys); !saved) {
    log()->error("phone: keeping the key: {}", saved.error().to_string());
    return;
  }
  log()->info("phone: paired «{}»", kept);
  shared_->notifier()->send_to_phone(
      {"Orbrand", orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.phone.paired", {{"name", kept}}),
       std::nullopt});
}

// Tells "no phones" from "cannot tell": a missing setting is an empty list, while a failed read or
// text that does not parse sets unreadable. load() relies on the difference.
StoredKeys PhoneState::stored() const {
  auto read = [&] { return shared_->store()->lock()->setting("phone_keys"); }();
  if (!read) return {{}, true};
  if (!read.value()) return {};
  auto keys = base::json::read<std::vector<PhoneKey>>(*read.value());
  if (!keys) return {{}, true};
  return {std::move(keys).value(), false};
}

std::vector<PhoneKey> PhoneState::keys() const { return stored().keys; }

base::Result<void> PhoneState::save(const std::vector<PhoneKey>& keys) {
  {
    auto store = shared_->store()->lock();
    const std::optional<std::string> value =
        keys.empty() ? std::nullopt : std::optional<std::string>(base::json::write(keys));
    // A failure returns here, so the paired flag and the event below follow only a list that was
    // stored.
    TRY(store->set_setting("phone_keys", value));
  }
  shared_->notifier()->paired().store(!keys.empty());
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Phones{phones_of(keys)}));
  return {};
}

void PhoneState::load() {
  const auto stored = this->stored();
  if (stored.unreadable) {
    std::string why = "the setting \"phone_keys\" does not read";
    // stored() reports only that reading failed, so the setting is read again to find the reason
    // for the log.
    if (auto read = shared_->store()->lock()->setting("phone_keys"); !read) {
      why = read.error().to_string();
    } else if (read.value()) {
      if (auto keys = base::json::read<std::vector<PhoneKey>>(*read.value()); !keys) why = keys.error().to_string();
    }
    log()->error("phone: the paired phones cannot be read: {}", why);
  }
  // An unreadable list counts as paired, because damaged data does not show that the phones were
  // removed.
  shared_->notifier()->paired().store(stored.unreadable || !stored.keys.empty());
  std::map<std::string, std::int64_t> nonces;
  if (auto read = shared_->store()->lock()->setting("phone_nonces"); read && read.value()) {
    if (auto map = base::json::read<std::map<std::string, std::int64_t>>(*read.value())) nonces = std::move(map).value();
  }
  // The map is filled before the lock is taken, so the store is not read while nonces_mutex_ is
  // held.
  std::lock_guard lock(nonces_mutex_);
  nonces_ = std::move(nonces);
}

std::vector<orbrand_ipc::PhoneInfo> PhoneState::phones() const { return phones_of(keys()); }

base::Result<std::vector<orbrand_ipc::PhoneInfo>> PhoneState::remove(const std::string& id) {
  auto keys = this->keys();
  const auto removed = std::erase_if(keys, [&](const PhoneKey& entry) { return entry.id == id; });
  // An unknown id fails before anything is saved or announced.
  if (removed == 0) return base::fail("no phone " + id);
  TRY(save(keys));
  if (keys.empty()) log()->info("phone: no phone is paired; the buttons are back");
  return phones_of(keys);
}

std::optional<Signed> PhoneState::check_signed(const std::string& id, const std::string& signature,
                                               const std::string& payload) {
  const auto keys = this->keys();
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const PhoneKey& entry) { return entry.id == id; });
  if (found == keys.end()) {
    log()->warn("phone: signed by a key that is not paired");
    return std::nullopt;
  }
  // The signature is checked before the payload is read, so text from someone without a paired key
  // can neither be parsed nor use up a nonce.
  if (!signature_holds(found->key, signature, payload)) {
    log()->warn("phone: a signature that does not hold was refused");
    return std::nullopt;
  }
  auto read = read_payload(payload);
  if (!read) {
    log()->warn("phone: a signed reply that does not read was refused");
    return std::nullopt;
  }
  const std::int64_t now = now_().unix_seconds();
  // Differences beyond the range of a time stamp are simply too far off.
  const bool off = read->t > now ? read->t - now > signed_window_seconds
                                 : read->t < now - (INT64_MAX / 2) || now - read->t > signed_window_seconds;
  // A difference of exactly signed_window_seconds still passes. For a time near the lowest 64-bit
  // value, now - t would overflow; the comparison with now - INT64_MAX / 2 settles that case
  // before the subtraction is reached.
  if (off) {
    log()->warn("phone: a signed reply too old or too new was refused");
    return std::nullopt;
  }
  std::string stored;
  {
    std::lock_guard lock(nonces_mutex_);
    // Entries hold the time of arrival. A reply stamped a full window ahead stays acceptable for
    // two windows after it arrives, so a repeat is caught throughout only if nonce_keep_seconds is
    // at least twice signed_window_seconds.
    std::erase_if(nonces_, [&](const auto& entry) { return entry.second < now - nonce_keep_seconds; });
    // The second result is true only for a new entry. The phone's id is part of the name, so two
    // phones may use the same nonce.
    const auto [at, fresh] = nonces_.insert_or_assign(id + ":" + read->nonce, now);
    (void)at;
    if (!fresh) {
      log()->warn("phone: a signed reply sent again was refused");
      return std::nullopt;
    }
    stored = base::json::write(nonces_);
  }
  // Without a stored nonce a restart would forget this reply, so it is refused. The nonce stays in
  // memory, and sending the same reply again does not help; it needs a new one.
  if (auto kept = shared_->store()->lock()->set_setting("phone_nonces", stored); !kept) {
    log()->warn("phone: keeping the nonce: {}", kept.error().to_string());
    return std::nullopt;
  }
  return std::move(read->what);
}

// Without a value this only reads the switch. On is stored as "1" and off as no value, so the
// answer depends on whether the setting exists and not on its text.
base::Result<bool> PhoneState::chat(std::optional<bool> on) {
  auto store = shared_->store()->lock();
  if (on) TRY(store->set_setting("phone_chat", *on ? std::optional<std::string>("1") : std::nullopt));
  const auto value = TRY(store->setting("phone_chat"));
  return value.has_value();
}

}  // namespace orbrand_engine::phone
