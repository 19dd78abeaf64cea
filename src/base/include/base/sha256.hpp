#pragma once
// SHA-256 of bytes.

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 over bytes given piece by piece, for content too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the object is then spent.
  std::array<std::uint8_t, 32> finish();

 private:
  void* context_;  // the library's digest context
};

}  // namespace base
