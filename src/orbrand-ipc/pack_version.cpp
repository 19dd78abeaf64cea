#include "orbrand_ipc/pack_version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.hpp"

namespace orbrand_ipc::pack {
namespace {

struct Version {
  std::vector<std::uint64_t> release;
  std::optional<std::vector<std::string_view>> pre_release;
};

// Decimal digits that fit in 64 bits; anything else (a sign, a blank, an empty text) is not a number.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto found = text.find(at);
    parts.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return parts;
    text.remove_prefix(found + 1);
  }
}

// The parts point into `text`, which must outlive the result.
Version read(std::string_view text) {
  text = base::utf8::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('+'));

  Version version;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) version.pre_release = split(text.substr(dash + 1), '.');
  for (std::string_view part : split(text.substr(0, dash), '.')) version.release.push_back(whole_number(part).value_or(0));
  while (version.release.size() < 3) version.release.push_back(0);
  return version;
}

// Negative when a is older, positive when newer, zero when equal.
template <class T, class Compare>
int compare_lists(const std::vector<T>& a, const std::vector<T>& b, Compare compare) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (const int order = compare(a[i], b[i]); order != 0) return order;
  if (a.size() == b.size()) return 0;
  return a.size() > b.size() ? 1 : -1;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const auto number_a = whole_number(a);
  const auto number_b = whole_number(b);
  if (number_a && number_b) return *number_a == *number_b ? 0 : (*number_a > *number_b ? 1 : -1);
  if (number_a) return -1;  // a number is older than a word
  if (number_b) return 1;
  const int order = a.compare(b);  // byte by byte; a text that starts the other is older
  return order == 0 ? 0 : (order > 0 ? 1 : -1);
}

int compare(const Version& a, const Version& b) {
  const int release = compare_lists(a.release, b.release, [](std::uint64_t x, std::uint64_t y) {
    return x == y ? 0 : (x > y ? 1 : -1);
  });
  if (release != 0) return release;
  // A release without a pre-release is newer than the same release with one.
  if (!a.pre_release && !b.pre_release) return 0;
  if (!a.pre_release) return 1;
  if (!b.pre_release) return -1;
  return compare_lists(*a.pre_release, *b.pre_release, compare_identifiers);
}

}  // namespace

bool newer(std::string_view a, std::string_view b) { return compare(read(a), read(b)) > 0; }

}  // namespace orbrand_ipc::pack
