#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "audit_fields.hpp"
#include "orbrand_store/audit.hpp"

namespace orbrand_store {
namespace {

std::string_view view(const std::optional<std::string>& value) { return value ? std::string_view(*value) : std::string_view(); }

const EVP_MD* sha256() {
  // Fetched once: looking the digest up again for each of a million rows shows in a walk.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

void audit_hash_hex(const AuditFields& fields, char (&out)[64]) {
  const std::string_view ok = fields.ok ? "1" : "0";
  const std::initializer_list<std::string_view> values = {
      fields.prev_hash, fields.at,    fields.kind,     fields.bot_id, fields.run_id,
      fields.tool,      fields.klass, fields.decision, fields.detail, ok};

  // One context per thread, reused: the walk hashes every row of the log.
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), sha256(), nullptr);
  // The whole input laid out once and hashed in one update when it fits on the stack, as a row
  // of the log does: twenty small updates a row cost a walk more than the hashing itself.
  std::size_t total = 0;
  for (const std::string_view value : values) total += 8 + value.size();
  unsigned char input[2048];
  unsigned char* at = input;
  for (const std::string_view value : values) {
    // Each value's length in front of it keeps the boundaries apart: "ab"+"c" is not "a"+"bc".
    unsigned char length[8];
    std::uint64_t size = value.size();
    for (unsigned char& byte : length) {
      byte = static_cast<unsigned char>(size & 0xFF);
      size >>= 8;
    }
    if (total <= sizeof input) {
      std::memcpy(at, length, sizeof length);
      if (!value.empty()) std::memcpy(at + sizeof length, value.data(), value.size());
      at += sizeof length + value.size();
    } else {
      EVP_DigestUpdate(context.get(), length, sizeof length);
      EVP_DigestUpdate(context.get(), value.data(), value.size());
    }
  }
  if (total <= sizeof input) EVP_DigestUpdate(context.get(), input, total);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size);

  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
}

std::string audit_hash(const AuditFields& fields) {
  char out[64];
  audit_hash_hex(fields, out);
  return std::string(out, sizeof out);
}

std::string audit_hash(std::string_view prev_hash, std::string_view at, const AuditEntry& entry) {
  return audit_hash(AuditFields{prev_hash, at, entry.kind, view(entry.bot_id), view(entry.run_id), view(entry.tool),
                                view(entry.klass), view(entry.decision), entry.detail, entry.ok});
}

bool AuditRecord::hash_checks_out() const {
  return audit_hash(AuditFields{prev_hash, at, kind, view(bot), view(run), view(tool), view(klass), view(decision),
                                detail, ok}) == hash;
}

}  // namespace orbrand_store
