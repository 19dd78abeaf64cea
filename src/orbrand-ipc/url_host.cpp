/*
 * Turns the host of a URL into its kind and one normal spelling. Bracketed input is parsed as
 * IPv6; anything else is percent-decoded, mapped to ASCII by ICU's IDNA functions, and only then
 * tested for being an IPv4 address. That order matters, because digits written as escapes or as
 * full-width characters show themselves as digits only after the mapping. Failure at any step
 * gives nullopt, with no second try as another kind.
 */
#include "orbrand_ipc/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <vector>

#include "base/utf8.hpp"
#include "url_detail.hpp"

namespace orbrand_ipc::url {
namespace detail {
namespace {

// Does not check its argument: callers test is_ascii_hex_digit() first, as another character would
// give a meaningless value.
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::u32string decode_lenient(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The loop relies on decode() to move pos forward, for invalid bytes as well as valid ones.
  while (pos < text.size()) {
    auto cp = base::utf8::decode(text, pos);
    out += cp.value_or(base::utf8::replacement);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) base::utf8::append(out, c);
  return out;
}

// "%" is not listed, as an opaque host may carry escapes. The domain check below adds it, since a
// domain has been decoded by then.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

namespace {

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------

// Numbers grow no further than this, so long digit runs cannot overflow; anything this large
// already fails every range check.
constexpr std::uint64_t number_cap = std::uint64_t{1} << 40;

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. Nothing on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is a failure, which is what refuses "1..2.3".
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A single "0" does not get here, as it is too short for either
  // prefix and is read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix != 16 && c >= '0' && c < '0' + radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // With value held at 2^40 or less, multiplying by 16 and adding a digit stays far inside 64
    // bits.
    value = value * radix + digit;
    if (value > number_cap) value = number_cap;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    // One trailing dot is ignored, so "1.2.3.4." is still a number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last fills all the bytes the others leave. "127.1" is 127
// in the top byte plus 1 in the lower three, so 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number has 5 - n bytes to itself: below 2^32 when alone, below 2^24 with two parts,
  // below 256 with four. The limit of four parts above keeps the shift positive.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills pieces from the left and notes in compress the index just after a "::"; the pieces found
// after it are moved to the right end at the close. Nullopt for any malformed text.
std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : end_of_input; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one zero piece, so it has to stand for at least one.
    compress = ++piece;
  }
  while (at(p) != end_of_input) {
    // Guards the writes to address[piece] below.
    if (piece == 8) return std::nullopt;
    // The colon after a piece was consumed with that piece, so one seen here is the second of a
    // "::". Only one such gap is allowed, as two would leave their lengths open.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four digits are taken; a fifth is neither ":" nor the end and fails below.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so they are read again as decimal. Two free pieces
      // are needed, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != end_of_input) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 and 168 give 192 * 0x100 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The pieces are already stored, so the common store below must be skipped.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused; in "1::" another colon follows and the
      // loop goes on.
      if (at(p) == end_of_input) return std::nullopt;
    } else if (at(p) != end_of_input) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first, swapping with zeros. For "::1",
    // piece is 2 and compress is 1, so one swap takes the 1 from index 1 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero written as "0", and the strict comparison lets the first of
  // two equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // Away from the start, the piece before has already written one colon, so one more completes
      // the "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    unsigned v = address[i];
    // Runs at least once, so a zero piece outside the gap prints "0".
    do {
      digits.insert(digits.begin(), hex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += digits;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ----------------------------------------------------------------------------

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

const UIDNA* uts46() {
  // The Standard's flags: CheckBidi, CheckJoiners and nontransitional processing, without the
  // STD3 rules; CheckHyphens and VerifyDnsLength are off, which ICU has no options for, so
  // their errors are ignored below. The instance is immutable and shared by all threads.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    // A failure to open is kept as null for the life of the process, and domain_to_ascii() then
    // refuses every domain.
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

constexpr std::uint32_t ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  // The size limit keeps the conversions to int32_t below in range.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs, so the second attempt has a large enough
    // buffer.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // The mapping can remove everything, for instance from a host made up only of soft hyphens.
    if (out.empty()) return std::nullopt;
    for (char ch : out) {
      const auto c = static_cast<unsigned char>(ch);
      // Tested after decoding and mapping, since both can produce delimiters: "a%2Fb" has become
      // "a/b" by now and must not pass as a host.
      if (c >= 0x80 || is_forbidden_domain_code_point(c)) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Host> parse_host_code_points(std::u32string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (input.empty()) return std::nullopt;
  // Percent-decoding may leave bytes that are not UTF-8; they become U+FFFD, which IDNA refuses.
  const std::string domain = base::utf8::repair(percent_decode(encode(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace detail

// Applies the rules of special schemes, so an empty host is refused.
std::optional<Host> parse_host(std::string_view input) {
  return detail::parse_host_code_points(detail::decode_lenient(input));
}

}  // namespace orbrand_ipc::url
