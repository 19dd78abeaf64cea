#include "orbrand_policy/mailbox.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace orbrand_policy {

namespace {

using base::utf8::trim_white_space;

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether the text is valid UTF-8 without control characters.
bool free_of_controls(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::utf8::decode(text, pos);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

bool part_passes(std::string_view part) noexcept {
  if (part.empty() || part.front() == '.' || part.back() == '.') return false;
  constexpr std::u32string_view forbidden = U"@<>()[],;:\\\"";
  std::size_t pos = 0;
  while (pos < part.size()) {
    auto c = base::utf8::decode(part, pos);
    if (!c || base::utf8::is_white_space(*c) || is_control(*c) ||
        forbidden.find(*c) != std::u32string_view::npos)
      return false;
  }
  return true;
}

// Checks the display part before "<" and, when `name` is given, stores the name it gives.
bool read_display(std::string_view display, std::string* name) {
  if (display.empty() || display.front() != '"') {
    if (display.find_first_of("\",:;<>@\\") != std::string_view::npos) return false;
    if (name) name->assign(display);
    return true;
  }
  if (display.size() < 2 || display.back() != '"') return false;
  const std::string_view inner = display.substr(1, display.size() - 2);
  if (name) name->clear();
  std::size_t pos = 0;
  while (pos < inner.size()) {
    const char c = inner[pos];
    if (c == '\\') {
      // The escaped character is taken whole, even when it is several bytes long.
      std::size_t next = pos + 1;
      if (next == inner.size() || !base::utf8::decode(inner, next)) return false;
      if (name) name->append(inner.substr(pos + 1, next - pos - 1));
      pos = next;
      continue;
    }
    if (c == '"' || c == '<' || c == '>') return false;
    if (name) name->push_back(c);
    ++pos;
  }
  return true;
}

// The bare address of a recipient, pointing into `text`, or nothing. The name is built only
// when asked for, so testing a domain allocates nothing here.
std::optional<std::string_view> parse_address(std::string_view text, std::string* name) {
  text = trim_white_space(text);
  // Invalid UTF-8 is no mail address either.
  if (!free_of_controls(text)) return std::nullopt;
  std::string_view address = text;
  if (!text.empty() && text.back() == '>') {
    const std::string_view body = text.substr(0, text.size() - 1);
    const std::size_t open = body.rfind('<');
    if (open == std::string_view::npos) return std::nullopt;
    if (!read_display(trim_white_space(body.substr(0, open)), name)) return std::nullopt;
    address = trim_white_space(body.substr(open + 1));
  } else if (name) {
    name->clear();
  }
  if (!Mailbox::valid_email(address)) return std::nullopt;
  return address;
}


}  // namespace

std::optional<Mailbox> Mailbox::parse(std::string_view text) {
  Mailbox mailbox;
  auto address = parse_address(text, &mailbox.name);
  if (!address) return std::nullopt;
  mailbox.address.assign(*address);
  return mailbox;
}

bool Mailbox::valid_email(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view domain = address.substr(at + 1);
  return part_passes(address.substr(0, at)) && part_passes(domain) &&
         domain.find('.') != std::string_view::npos;
}

bool Mailbox::valid_domain(std::string_view domain) { return mail_domain(domain).has_value(); }

bool Mailbox::reachable(std::string_view address) {
  return valid_email(address) && valid_domain(address.substr(address.find('@') + 1));
}

bool at_domain(std::string_view recipient, std::string_view rule_domain) {
  auto address = parse_address(recipient, nullptr);
  if (!address) return false;
  const std::string host = comparable_domain(address->substr(address->rfind('@') + 1));
  if (host.empty()) return false;

  const std::string rule = comparable_rule_domain(rule_domain);
  if (rule.starts_with("*.")) {
    const std::string_view rest = std::string_view(rule).substr(2);
    if (rest.empty()) return false;
    if (host == rest) return true;
    // A sub-domain at any depth, but not a longer name that merely ends with the same letters.
    return host.size() > rest.size() && host[host.size() - rest.size() - 1] == '.' && host.ends_with(rest);
  }
  return !rule.empty() && host == rule;
}

bool valid_rule_domain(std::string_view rule_domain) {
  std::string_view rule = trim_white_space(rule_domain);
  if (rule.starts_with("*.")) rule.remove_prefix(2);
  return Mailbox::valid_domain(rule);
}

}  // namespace orbrand_policy
