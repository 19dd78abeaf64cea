#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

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

std::size_t audit_input_size(const AuditFields& fields) {
  return 10 * 8 + fields.prev_hash.size() + fields.at.size() + fields.kind.size() + fields.bot_id.size() +
         fields.run_id.size() + fields.tool.size() + fields.klass.size() + fields.decision.size() +
         fields.detail.size() + 1;
}

void audit_input(const AuditFields& fields, unsigned char* out) {
  const std::string_view ok = fields.ok ? "1" : "0";
  const std::initializer_list<std::string_view> values = {
      fields.prev_hash, fields.at,    fields.kind,     fields.bot_id, fields.run_id,
      fields.tool,      fields.klass, fields.decision, fields.detail, ok};
  for (const std::string_view value : values) {
    // Each value's length in front of it keeps the boundaries apart: "ab"+"c" is not "a"+"bc".
    std::uint64_t size = value.size();
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &size, 8);
      out += 8;
    } else {
      for (int i = 0; i < 8; ++i) {
        *out++ = static_cast<unsigned char>(size & 0xFF);
        size >>= 8;
      }
    }
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    out += value.size();
  }
}

void sha256_hex(const unsigned char* data, std::size_t size, char (&out)[64]) {
  // One context per thread, reused: a walk hashes every row of the log.
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), sha256(), nullptr);
  EVP_DigestUpdate(context.get(), data, size);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < 32; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0x0F];
  }
}

void audit_hash_hex(const AuditFields& fields, char (&out)[64]) {
  // The input laid out once and hashed in one update: twenty small updates a row cost a walk
  // more than the hashing itself. A row's input fits on the stack; a longer one goes into this
  // thread's buffer, which keeps its size for the next.
  const std::size_t size = audit_input_size(fields);
  unsigned char small[2048];
  thread_local std::vector<unsigned char> large;
  unsigned char* input = small;
  if (size > sizeof small) {
    if (large.size() < size) large.resize(size);
    input = large.data();
  }
  audit_input(fields, input);
  sha256_hex(input, size, out);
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
