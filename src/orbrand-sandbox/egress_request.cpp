// Reading a proxy request head, normalizing and matching hosts, and the debug form of outside
// text in reasons and log lines.

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/utf8.hpp"
#include "orbrand_sandbox/egress.hpp"

namespace orbrand_sandbox::egress {

namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Outside text as a reason quotes it. A request line never holds a line feed, so what follows
// one belongs to the header lines (a client's credentials among them) and is left out.
std::string quoted_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return debug_form(text);
  return debug_form(text.substr(0, lf)) + "…";
}

// Standard Base64 with "=" exactly where RFC 4648 puts it and unused bits zero; nothing else.
std::optional<std::string> decode_base64(std::string_view text) {
  static constexpr auto values = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t fill = 0;
    if (last && text[at + 3] == '=') fill = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (i >= 4 - fill) {
        group <<= 6;
        continue;
      }
      const int value = values[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;  // "=" in the middle lands here too
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    if ((fill == 1 && (group & 0xFF) != 0) || (fill == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (fill < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (fill < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// The port text: one or more decimal digits after an optional "+", at most 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct Target {
  std::string_view host;
  std::uint16_t port = 0;
};

std::optional<Target> read_target(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  std::string_view authority = target;
  if (target.size() > 6 && target.starts_with(scheme)) {
    authority = target.substr(scheme.size());
    authority = authority.substr(0, authority.find('/'));
  }
  Target read;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find("]:", 1);
    if (close == std::string_view::npos) return std::nullopt;
    read.host = authority.substr(1, close - 1);
    const auto port = read_port(authority.substr(close + 2));
    if (!port) return std::nullopt;
    read.port = *port;
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    read.host = authority.substr(0, colon);
    const auto port = read_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    read.port = *port;
  } else {
    read.host = authority;
    read.port = 80;
  }
  // A zone ("%eth0") turns any text after an IPv6 address into a literal for Asio, so
  // "::1%x.example.com" would pass a "*.example.com" entry as a name and connect to ::1.
  if (read.host.empty() || read.host.find('%') != std::string_view::npos) return std::nullopt;
  return read;
}

// The bot and secret of the first Proxy-Authorization header among the lines after the request line.
void read_credentials(std::string_view lines, ProxyRequest& request) {
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(base::utf8::trim_white_space(line.substr(0, colon)), "proxy-authorization"))
      continue;
    const std::string_view value = base::utf8::trim_white_space(line.substr(colon + 1));
    const std::size_t space = value.find(' ');
    if (space == std::string_view::npos || !equals_ignoring_ascii_case(value.substr(0, space), "basic")) return;
    const auto decoded = decode_base64(base::utf8::trim_white_space(value.substr(space + 1)));
    if (!decoded || !base::utf8::is_valid(*decoded)) return;
    const std::size_t split = decoded->find(':');
    std::string bot = decoded->substr(0, split);
    if (bot.empty()) return;
    request.bot = std::move(bot);
    if (split != std::string::npos) request.secret = decoded->substr(split + 1);
    return;
  }
}

// An IPv4 or IPv6 address as the system reads one: no zone, no shortened IPv4 forms.
bool address_literal(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

std::string debug_form(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const char32_t c = base::utf8::decode(text, at).value_or(base::utf8::replacement);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          base::utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string optional_debug_form(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_form(*text) + ")" : "None";
}

std::string normalize(std::string_view host) {
  std::string_view trimmed = base::utf8::trim_white_space(host);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string out(trimmed);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Allowlist::matches(std::string_view host, std::uint16_t port) const {
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) return false;
  const std::string name = normalize(host);
  // An address is never a name below a listed domain ("*.0.1" would take 127.0.0.1): it passes
  // only when it is listed as it is.
  const bool literal = address_literal(name);
  for (const std::string& entry : hosts) {
    if (entry.starts_with("*.")) {
      if (literal) continue;
      const std::string_view suffix = std::string_view(entry).substr(2);
      if (name.size() >= suffix.size() + 2 && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.')
        return true;
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

base::Result<ProxyRequest> parse(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);

  std::string_view parts[3];
  std::size_t count = 0;
  for (std::string_view rest = line;; ++count) {
    const std::size_t space = rest.find(' ');
    if (count < 3) parts[count] = rest.substr(0, space);
    if (space == std::string_view::npos) {
      ++count;
      break;
    }
    rest.remove_prefix(space + 1);
  }
  if (count != 3 || parts[0].empty() || parts[1].empty() || !parts[2].starts_with("HTTP/1."))
    return base::fail("malformed request line: " + quoted_line(line));

  const auto target = read_target(parts[1]);
  if (!target) return base::fail("bad target: " + quoted_line(parts[1]));

  ProxyRequest request;
  request.method = std::string(parts[0]);
  request.host = normalize(target->host);
  request.port = target->port;
  if (line_end != std::string_view::npos) read_credentials(head.substr(line_end + 2), request);
  return request;
}

bool secret_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace orbrand_sandbox::egress
