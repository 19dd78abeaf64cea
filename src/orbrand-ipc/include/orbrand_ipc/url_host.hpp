#pragma once
// The WHATWG URL Standard's host parser, and the host and port of an "http:" URL as its basic
// URL parser (orbrand_ipc/url.hpp) reads them. Browsers read the sites a bot may open this way, so the
// site list must too; RFC 3986 parsers disagree with them on IPv4 forms, backslashes and IDNA.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbrand_ipc::url {

// `opaque`: the host of a URL whose scheme is not special, kept percent-encoded as written;
// `empty`: the empty host of "file:///" and of non-special URLs such as "x://".
enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::domain;
  // The host as the Standard serialises it: a lower-case ASCII domain (internationalised
  // labels in their "xn--" form), dotted-decimal IPv4, or IPv6 in brackets.
  std::string text;

  friend bool operator==(const Host&, const Host&) = default;
};

// The host parser for a special URL (one with a scheme such as http): percent-decoding, IDNA
// (UTS #46 ToASCII, nontransitional, with the Bidi and joiner checks), the forbidden domain
// code points, IPv4 in every number form and bracketed IPv6. Nothing when the Standard fails
// the parse. Invalid UTF-8 in `input` reads as U+FFFD, which no host may hold.
std::optional<Host> parse_host(std::string_view input);

struct HttpAuthority {
  std::string username;  // percent-encoded, as the Standard keeps it
  std::string password;
  Host host;
  // Nothing for no port and for the scheme's default, 80.
  std::optional<std::uint16_t> port;
};

// Runs the basic URL parser (no base URL) over an "http:" URL (scheme letters in any case) and
// keeps its user information, host and port. Nothing when the parse fails or the scheme is not
// http.
std::optional<HttpAuthority> parse_http_authority(std::string_view url);

}  // namespace orbrand_ipc::url
