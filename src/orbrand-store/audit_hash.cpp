#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "audit_fields.hpp"
#include "orbrand_store/audit.hpp"

namespace orbrand_store {
namespace {

std::string_view view(const std::optional<std::string>& value) { return value ? std::string_view(*value) : std::string_view(); }

}  // namespace

std::string audit_hash(const AuditFields& fields) {
  const std::string_view ok = fields.ok ? "1" : "0";
  const std::initializer_list<std::string_view> values = {
      fields.prev_hash, fields.at,    fields.kind,     fields.bot_id, fields.run_id,
      fields.tool,      fields.klass, fields.decision, fields.detail, ok};

  // Each value's length in front of it keeps the boundaries apart: "ab"+"c" is not "a"+"bc".
  std::string input;
  std::size_t total = 0;
  for (const std::string_view value : values) total += 8 + value.size();
  input.reserve(total);
  for (const std::string_view value : values) {
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i, size >>= 8) input += static_cast<char>(size & 0xFF);
    input += value;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // The digest is fetched once: looking it up again for each of a million rows shows in a walk.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, sha256, nullptr);

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest_size);
  for (unsigned int i = 0; i < digest_size; ++i) {
    const unsigned char byte = digest[i];
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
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
