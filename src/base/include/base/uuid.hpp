#pragma once
// UUIDs: time-ordered version 7 for the identifiers the system makes, random version 4 for
// tokens, and reading any UUID back from text.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID, all zeros.
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Version 7: the current Unix time in milliseconds, then random bits from the system's
  // cryptographic random source. Ids made in later milliseconds sort after earlier ones.
  static Uuid v7();
  // Version 4: random.
  static Uuid v4();

  // Version 7 from a given time and random bytes: the low 48 bits of `unix_millis`, the version,
  // 12 bits from random[0..1], the variant, 62 bits from random[2..9]. The bits the version and
  // variant take are dropped from random[0] and random[2].
  static Uuid v7_from(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random);
  // Version 4 from random bytes; the version and variant bits replace some of them.
  static Uuid v4_from(const Bytes& random);

  // The 36-character hyphenated form or the 32-digit form, hexadecimal digits in either case.
  static Result<Uuid> parse(std::string_view text);

  // "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"
  std::string to_string() const;
  // "017f22e279b07cc398c4dc0c0c07398f"
  std::string to_simple() const;

  const Bytes& bytes() const { return bytes_; }
  std::uint8_t version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }
  // The Unix milliseconds of a version 7 UUID; nothing for other versions.
  std::optional<std::uint64_t> v7_millis() const;

  // Byte order, which for version 7 is time order.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace base
