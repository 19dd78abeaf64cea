// Checking an audit record: its version, key and signature, then what this machine can add.

#include <algorithm>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_engine::proof {

namespace {

// Changes only A to Z, so "AB1" becomes "ab1" and bytes outside ASCII pass through as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Fails when the record itself cannot be accepted; disagreements with its own hashes or with this
// machine are reported inside Verified. A null store or vault skips its part, but a store read
// that errors fails the whole call.
base::Result<Verified> verify(std::string_view text, orbrand_store::Store* store, orbrand_vault::Vault* vault) {
  auto file = read_file(text);
  if (!file.ok()) return base::fail("not an audit record: " + file.error().to_string());
  if (file->orbrand_proof != version) return base::fail("an audit record of a version this Orbrand does not know");

  base::ed25519::PublicKey key{};
  const auto key_bytes = unhex(file->signature.key);
  // The length is checked before the copy, since the target array has a fixed size and std::copy
  // does not check it.
  if (!key_bytes || key_bytes->size() != key.size()) return base::fail("the record's key is not a key");
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!base::ed25519::is_point(key)) return base::fail("the record's key is not a key");

  base::ed25519::Signature signature{};
  const auto sig_bytes = base::base64::decode(base::utf8::trim_white_space(file->signature.sig));
  if (!sig_bytes || sig_bytes->size() != signature.size()) return base::fail("the record's signature is not a signature");
  std::copy(sig_bytes->begin(), sig_bytes->end(), signature.begin());

  // The signature covers the payload text as it stands in the file, so it is checked before that
  // text is parsed into content.
  if (!base::ed25519::verify(key, file->payload, signature))
    return base::fail("the signature does not match: the record has been changed");

  Verified verified;
  verified.content = TRY(read_content(file->payload));
  verified.key = file->signature.key;

  for (const auto& action : verified.content.actions)
    for (const auto& entry : action.audit)
      if (!entry.hash_checks_out()) verified.hash_mismatches.push_back(entry.id);

  if (vault != nullptr) {
    const auto mine = public_key(*vault);
    // Three outcomes: an error is kept as text, an empty result leaves this_mac unset, and a key
    // is compared with the record's key, trimmed and lowercased first.
    if (!mine)
      verified.key_unreadable = mine.error().to_string();
    else if (*mine)
      verified.this_mac = lower_ascii(base::utf8::trim_white_space(file->signature.key)) == **mine;
  }

  if (store != nullptr) {
    std::vector<std::int64_t> differs;
    for (const auto& action : verified.content.actions)
      for (const auto& entry : action.audit) {
        const auto held = TRY(store->audit_record(entry.id));
        // An entry the store does not hold counts as differing, just like one whose fields are not
        // equal.
        if (!held || *held != entry) differs.push_back(entry.id);
      }
    if (const auto& head = verified.content.audit_head) {
      const auto held = TRY(store->audit_record(head->id));
      if (!held || held->hash != head->hash) differs.push_back(head->id);
    }
    // Assigned even when empty, after the audit head has been compared by id and hash alone.
    verified.differs = std::move(differs);
    verified.log_intact = store->verify_audit().ok();
  }
  return verified;
}

}  // namespace orbrand_engine::proof
