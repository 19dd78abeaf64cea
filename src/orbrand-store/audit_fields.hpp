#pragma once
// The ten hashed values of an audit row as views, so a walk over a million rows hashes the
// column texts where SQLite holds them.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbrand_store {

struct AuditFields {
  std::string_view prev_hash;
  std::string_view at;
  std::string_view kind;
  std::string_view bot_id;  // absent: empty
  std::string_view run_id;
  std::string_view tool;
  std::string_view klass;
  std::string_view decision;
  std::string_view detail;
  bool ok = false;
};

std::string audit_hash(const AuditFields& fields);
// The same hash written into 64 characters, without allocating.
void audit_hash_hex(const AuditFields& fields, char (&out)[64]);

// The bytes the hash is taken over: each value's length (8 bytes, little-endian) and then the
// value, for the ten values in order. `audit_input` writes exactly `audit_input_size` bytes.
std::size_t audit_input_size(const AuditFields& fields);
void audit_input(const AuditFields& fields, unsigned char* out);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
void sha256_hex(const unsigned char* data, std::size_t size, char (&out)[64]);

}  // namespace orbrand_store
