/*
 * Turns an absolute URL string into a Url record in one pass of a state machine, and joins such a
 * record back into text. parse() cleans and decodes the input, then walks one index over the code
 * points; a state either consumes the code point or steps the index back so that the next state
 * sees it again. Text gathers in one shared buffer, which a state empties before handing over,
 * except where file_host passes a drive letter on to path. Components are stored percent-encoded,
 * so href() and the getters only add separators.
 */
#include "orbrand_ipc/url.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "url_detail.hpp"

namespace orbrand_ipc::url {
namespace {

using detail::end_of_input;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

// Path encodes all that query does and more, and userinfo all that path does and more;
// special_query is query plus the apostrophe.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
  // Controls and everything above "~" are encoded in every set. "%" is in none of them, so an
  // escape already in the input, such as "%41", passes through without becoming "%2541".
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || (set == EncodeSet::special_query && c == '\'');
    case EncodeSet::path:
    case EncodeSet::userinfo:
      if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}') {
        return true;
      }
      // Userinfo also encodes the delimiters below, so a stored name or password cannot be read as
      // the end of the credentials when href() is parsed again.
      if (set == EncodeSet::path) return false;
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '^' || c == '|';
  }
  return true;
}

// A code point that in_set() lets through is at most 0x7E, so the cast to char loses nothing.
// Others are written as one escape per UTF-8 byte: U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string bytes;
  base::utf8::append(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The host of a URL whose scheme is not special: bracketed IPv6, or the text itself with the
// forbidden host code points refused and controls and non-ASCII percent-encoded.
std::optional<Host> parse_opaque_host(std::u32string_view input) {
  if (!input.empty() && input.front() == '[') return detail::parse_host_code_points(input);
  if (input.empty()) return Host{HostKind::empty, ""};
  std::string out;
  for (char32_t c : input) {
    if (c != '%' && detail::is_forbidden_host_code_point(c)) return std::nullopt;
    append_encoded(out, c, EncodeSet::c0_control);
  }
  return Host{HostKind::opaque, std::move(out)};
}

std::optional<Host> parse_any_host(std::u32string_view input, bool special) {
  if (!special) return parse_opaque_host(input);
  return detail::parse_host_code_points(input);
}

// Takes the raw spelling, where "|" may stand for ":". The path state rewrites it to ":", which is
// why the normalized check below accepts only that form.
bool is_windows_drive_letter(std::u32string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// Folds ASCII letters only, whatever the locale; it lets "%2E" match "%2e" in the dot-segment
// checks.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

// Escaped dots count as dots, so "/a/%2E%2e/b" shortens to "/b" just as "/a/../b" does.
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::u32string cleaned(std::string_view text, bool trim) {
  std::u32string in = detail::decode_lenient(text);
  std::size_t first = 0;
  std::size_t last = in.size();
  if (trim) {
    while (first < last && in[first] <= 0x20) ++first;
    while (last > first && in[last - 1] <= 0x20) --last;
  }
  std::u32string out;
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) out += in[i];
  }
  return out;
}

// Spaces in an opaque path are stored unencoded. With a query or fragment after them they are
// inside the URL, but at its very end the next parse would trim them, so they are dropped once
// neither remains.
void strip_trailing_spaces_from_opaque_path(Url& url) {
  if (!url.opaque_path || url.fragment || url.query) return;
  while (url.opaque_path->ends_with(' ')) url.opaque_path->pop_back();
}

}  // namespace

// The comparison is case-sensitive; parse() lowercases the scheme before asking.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<Url> parse(std::string_view text) {
  const std::u32string input = cleaned(text, true);
  // Reading past the end gives a sentinel rather than a fault. The loop makes a step at that
  // position too, which is where the last component is flushed from the buffer.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : end_of_input; };
  auto remaining_starts_with = [&](std::size_t i, char32_t c) { return at(i + 1) == c; };

  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;

  // One step past the end, as the Standard's pointer goes; `p` may step back by one (wrapping
  // below zero for "start over", which never happens without a base URL).
  for (std::size_t p = 0; p <= input.size(); ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return std::nullopt;  // a relative address: no base to resolve it
        // Setting bit 0x20 lowercases an ASCII letter: "H" is 0x48 and becomes 0x68.
        buffer += c | 0x20;
        state = State::scheme;
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += is_ascii_alpha(c) ? (c | 0x20) : c;
        } else if (c == ':') {
          url.scheme = detail::encode(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            // An engaged opaque_path, even an empty one, marks a URL without path segments;
            // pathname() then returns it and ignores path.
            url.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code_point : buffer) {
            // Only the first colon separates name from password. Later ones fall through and are
            // stored as "%3A".
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, code_point, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_any_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // The delimiter is left for path_start, which decides by it whether a path, query or
          // fragment follows.
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_any_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          // Past 65535 the value only has to stay too large, not grow.
          port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 100000);
          port_digits = true;
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (port_digits) {
            if (port_value > 65535) return std::nullopt;
            if (default_port(url.scheme) == port_value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port_value);
            }
          }
          state = State::path_start;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.host = Host{HostKind::empty, ""};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = Host{HostKind::empty, ""};
            state = State::path_start;
          } else {
            auto host = detail::parse_host_code_points(buffer);
            if (!host) return std::nullopt;
            if (host->text == "localhost") host = Host{HostKind::empty, ""};
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != end_of_input) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == end_of_input || slash || c == '?' || c == '#') {
          // The buffer holds the segment percent-encoded already (see below).
          const std::string segment = detail::encode(buffer);
          if (is_double_dot(segment)) {
            shorten_path(url);
            // A final ".." or "." still names a directory, so an empty segment keeps the trailing
            // slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment provides it.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            std::string kept = segment;
            // Only the first segment of a file path can be a drive letter; its "|" is turned into
            // ":" so that shorten_path() recognizes it.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) kept[1] = ':';
            url.path.push_back(std::move(kept));
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::path);
          for (char b : encoded) buffer += static_cast<unsigned char>(b);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != end_of_input) {
          // Only controls and code points above "~" are encoded here, so "mailto:a b" keeps its
          // space.
          append_encoded(*url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        // A further "?" does not end the query: "a?b?c" yields the query "b?c".
        if (c == '#' || c == end_of_input) {
          for (char32_t q : buffer) {
            append_encoded(*url.query, q, special ? EncodeSet::special_query : EncodeSet::query);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::fragment:
        // The fragment runs to the end of the input, later "#" signs included.
        if (c != end_of_input) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
  }
  // Input that ends inside the scheme never met its ":".
  if (state == State::scheme_start || state == State::scheme) return std::nullopt;
  return url;
}

std::string Url::href() const {
  std::string out = protocol();
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }
std::string Url::hostname() const { return host ? host->text : ""; }
std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

// Every segment gets a slash before it, so a trailing slash exists only as a final empty segment:
// {"a", ""} is "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// A query that is present but empty gives "" here, while href() still writes its "?". hash()
// treats the fragment the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

// Empty text removes the fragment, while "#" alone leaves one that is present but empty. The reset
// has to come before the stripping, which does nothing as long as a fragment is set.
void Url::set_fragment(std::string_view text) {
  if (text.empty()) {
    fragment.reset();
    strip_trailing_spaces_from_opaque_path(*this);
    return;
  }
  if (text.front() == '#') text.remove_prefix(1);
  fragment.emplace();
  // Spaces at the ends are not trimmed here; they are stored as "%20".
  for (char32_t c : cleaned(text, false)) append_encoded(*fragment, c, EncodeSet::fragment);
}

// Accepts "http" only, not "https", and discards path, query and fragment. The port is empty both
// when none was given and when it was 80.
std::optional<HttpAuthority> parse_http_authority(std::string_view text) {
  auto url = parse(text);
  if (!url || url->scheme != "http" || !url->host) return std::nullopt;
  return HttpAuthority{std::move(url->username), std::move(url->password), std::move(*url->host), url->port};
}

}  // namespace orbrand_ipc::url
