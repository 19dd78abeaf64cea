// Which addresses a tunnel to a name may go to: those of the public internet only.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "orbrand_sandbox/egress.hpp"

namespace orbrand_sandbox::egress {

namespace {

struct Block {
  std::uint32_t network;
  int prefix;
};

// IPv4 blocks that are not globally reachable: this network, private, shared (carrier NAT),
// loopback, link-local (cloud metadata among them), protocol assignments, documentation, the
// old 6to4 relays, benchmarking, multicast and the reserved rest up to the broadcast address.
constexpr Block not_public_v4[] = {
    {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
    {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0586300, 24}, {0xc0a80000, 16},
    {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
};

bool public_v4(std::uint32_t address) {
  for (const Block& block : not_public_v4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((address & mask) == block.network) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<unsigned char, 16>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

bool starts_with(const std::array<unsigned char, 16>& bytes, std::initializer_list<unsigned char> prefix) {
  std::size_t i = 0;
  for (const unsigned char byte : prefix)
    if (bytes[i++] != byte) return false;
  return true;
}

// Global unicast (2000::/3) only, without the protocol assignments (2001::/23, Teredo among
// them), documentation (2001:db8::/32, 3fff::/20) and 6to4 (2002::/16), whose embedded IPv4
// address may be anything. IPv4-mapped addresses and the well-known NAT64 prefix lead to their
// IPv4 address, and are judged by it.
bool public_v6(const std::array<unsigned char, 16>& bytes) {
  if (starts_with(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return public_v4(v4_at(bytes, 12));
  if (starts_with(bytes, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return public_v4(v4_at(bytes, 12));
  if ((bytes[0] & 0xe0) != 0x20) return false;
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] < 0x02) return false;
  if (starts_with(bytes, {0x20, 0x01, 0x0d, 0xb8}) || starts_with(bytes, {0x20, 0x02})) return false;
  if (bytes[0] == 0x3f && bytes[1] == 0xff && bytes[2] < 0x10) return false;
  return true;
}

}  // namespace

bool public_address(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return public_v4(v4_at(bytes, 0));
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return public_v6(bytes);
  return false;
}

}  // namespace orbrand_sandbox::egress
