/*
 * Makes, reads and prints UUIDs held as 16 bytes. v4 and v7 draw random bytes and pass them to
 * v4_from and v7_from, which do the layout without touching the clock or the random source.
 * Parsing accepts the hyphenated and the plain form, and both printers share one formatter.
 */
#include "base/uuid.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/instant.hpp"

namespace base {
namespace {

// Fills `out` from OpenSSL's random source, falling back to the kernel's. An identifier made
// from anything weaker could collide, so when neither source works the process stops.
void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder.
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      std::fputs("fatal: no random source for UUIDs\n", stderr);
      std::abort();
    }
  }
}

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const Uuid::Bytes& bytes, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give the groups 8-4-4-4-12.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += hex_digits[bytes[i] >> 4];
    out += hex_digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

Uuid Uuid::v7() {
  std::array<std::uint8_t, 10> random{};
  random_bytes(random.data(), random.size());
  const std::int64_t millis = Instant::now().unix_millis();
  // A clock before 1970 would turn into a huge number when cast to unsigned, so it counts as 0.
  return v7_from(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), random);
}

Uuid Uuid::v4() {
  Bytes random{};
  random_bytes(random.data(), random.size());
  return v4_from(random);
}

Uuid Uuid::v7_from(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
  Bytes b{};
  // The highest byte comes first, so comparing bytes compares times; bits above the 48th are
  // dropped. For 0x017F22E279B0 the shifts 40 to 0 give 01 7F 22 E2 79 B0.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_millis >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0F));
  b[7] = random[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
  // The top four bits of random[0] and the top two of random[2] are overwritten by version and
  // variant, leaving 74 random bits.
  for (std::size_t i = 3; i < random.size(); ++i) b[i + 6] = random[i];
  return Uuid(b);
}

Uuid Uuid::v4_from(const Bytes& random) {
  Bytes b = random;
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  // The length alone picks the form. Both lengths hold exactly 32 digits besides the hyphens, so
  // the reads below stay inside the text.
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) {
    return fail("invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found " +
                std::to_string(text.size()));
  }
  Bytes bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return fail("invalid UUID: expected `-` at position " + std::to_string(pos + 1));
      ++pos;
    }
    const int high = hex_value(text[pos]);
    const int low = hex_value(text[pos + 1]);
    if (high < 0 || low < 0) {
      // `pos` is that of the high digit, counted from 0, while messages count from 1; the high
      // digit is reported first if both are wrong.
      return fail("invalid UUID: expected a hexadecimal digit at position " + std::to_string(pos + (high < 0 ? 1 : 2)));
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::to_string() const { return format(bytes_, true); }

std::string Uuid::to_simple() const { return format(bytes_, false); }

std::optional<std::uint64_t> Uuid::v7_millis() const {
  if (version() != 7) return std::nullopt;
  std::uint64_t millis = 0;
  for (int i = 0; i < 6; ++i) millis = millis << 8 | bytes_[static_cast<std::size_t>(i)];
  return millis;
}

}  // namespace base
