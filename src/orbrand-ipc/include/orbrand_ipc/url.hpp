#pragma once
// The WHATWG URL Standard's basic URL parser (without a base URL) and its serializer, so every
// place that reads or builds an address reads it the way the browser does: special and other
// schemes, user information, every host form (IDNA through ICU, IPv4 number forms, IPv6, opaque
// hosts), default ports, dot segments, and the percent-encoding of path, query and fragment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_ipc/url_host.hpp"

namespace orbrand_ipc::url {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;
  std::optional<Host> host;            // none: the URL has no host ("mailto:x", "a:/b")
  std::optional<std::uint16_t> port;   // none for no port and for the scheme's default
  std::vector<std::string> path;       // the segments, percent-encoded
  std::optional<std::string> opaque_path;  // set instead of `path` for "mailto:x" and the like
  std::optional<std::string> query;    // without the "?"
  std::optional<std::string> fragment; // without the "#"

  // The whole URL.
  std::string href() const;
  // The parts as a browser's URL object gives them.
  std::string protocol() const;  // "https:"
  std::string hostname() const;  // "" without a host
  std::string port_text() const; // "" without a port
  std::string pathname() const;
  std::string search() const;    // "" or "?" and the query
  std::string hash() const;      // "" or "#" and the fragment

  // The hash setter: a leading "#" is dropped and the rest percent-encoded; empty text removes
  // the fragment.
  void set_fragment(std::string_view text);

  friend bool operator==(const Url&, const Url&) = default;
};

// Whether the scheme is one of the special ones (ftp, file, http, https, ws, wss).
bool is_special(std::string_view scheme);

// The URL, or nothing when the Standard fails the parse (a relative address among them).
// Invalid UTF-8 reads as U+FFFD.
std::optional<Url> parse(std::string_view input);

}  // namespace orbrand_ipc::url
