/*
 * Matches hosts and addresses against lists of entries, and keeps one process-wide set of ports.
 * Both sides of a host comparison are first cut down to a normal form: host_listed then wants the
 * whole host to be equal, while host_allowed also takes subdomains. An address goes through
 * allowed, which parses it and hands its host to host_allowed. The port functions and OwnPort's
 * destructor work on the same vector and take the same mutex each time.
 */
#include "orbrand_browser/lib.hpp"

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "orbrand_ipc/url.hpp"

namespace orbrand_browser {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal once ASCII letters are lower-cased; other bytes compare unchanged.
bool same_ascii_case_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view without_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// The normal forms below stay views of the caller's text and are compared case-folded, so a
// look-up allocates nothing.
std::string_view normal_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return without_trailing_dots(host);
}

std::string_view listed_form(std::string_view entry) {
  return without_trailing_dots(base::utf8::trim_white_space(entry));
}

std::string_view allowed_form(std::string_view entry) {
  // White space goes first, or a leading blank would hide the "*." prefix. With the prefix gone,
  // "*.example.com" and "example.com" mean the same to host_allowed, bare domain included.
  entry = base::utf8::trim_white_space(entry);
  while (entry.starts_with("*.")) entry.remove_prefix(2);
  return without_trailing_dots(entry);
}

struct OwnPorts {
  std::mutex mutex;
  std::vector<std::uint16_t> ports;
};

OwnPorts& own_ports() {
  // Built on first use, which C++ makes safe between threads, so it does not depend on the order
  // in which other static objects start.
  static OwnPorts instance;
  return instance;
}

}  // namespace

bool host_listed(const std::vector<std::string>& list, std::string_view host) {
  const std::string_view wanted = normal_host(host);
  for (const auto& entry : list) {
    const std::string_view form = listed_form(entry);
    // A wildcard entry has no meaning in an exact look-up and is passed over here.
    if (form.starts_with("*.")) continue;
    if (same_ascii_case_folded(form, wanted)) return true;
  }
  return false;
}

bool host_allowed(const std::vector<std::string>& list, std::string_view host) {
  const std::string_view wanted = normal_host(host);
  for (const auto& entry : list) {
    const std::string_view form = allowed_form(entry);
    // An entry of blanks, of dots or of just "*." shrinks to nothing and would otherwise equal an
    // empty host.
    if (form.empty()) continue;
    if (same_ascii_case_folded(wanted, form)) return true;
    // The byte before the suffix must be a dot. For the entry "example.com" (11 bytes),
    // "a.example.com" (13) has a dot at index 1 and matches; "badexample.com" (14) has "d" at
    // index 2 and does not.
    if (wanted.size() > form.size() && wanted[wanted.size() - form.size() - 1] == '.' &&
        same_ascii_case_folded(wanted.substr(wanted.size() - form.size()), form)) {
      return true;
    }
  }
  return false;
}

bool allowed(const std::vector<std::string>& list, std::string_view address) {
  // Let through before parsing, as it has no host to look up.
  if (address == "about:blank") return true;
  auto url = orbrand_ipc::url::parse(address);
  if (!url || (url->scheme != "https" && url->scheme != "http") || !url->host) return false;
  return host_allowed(list, url->host->text);
}

void protect_port(std::uint16_t port) {
  auto& own = own_ports();
  std::lock_guard lock(own.mutex);
  if (std::find(own.ports.begin(), own.ports.end(), port) == own.ports.end()) own.ports.push_back(port);
}

bool port_protected(std::uint16_t port) {
  auto& own = own_ports();
  std::lock_guard lock(own.mutex);
  return std::find(own.ports.begin(), own.ports.end(), port) != own.ports.end();
}

std::vector<std::uint16_t> protected_ports() {
  auto& own = own_ports();
  std::lock_guard lock(own.mutex);
  // A copy, so the caller can go through it without holding the mutex.
  return own.ports;
}

OwnPort::~OwnPort() {
  if (!owned_) return;
  auto& own = own_ports();
  std::lock_guard lock(own.mutex);
  std::erase(own.ports, port_);
}

}  // namespace orbrand_browser
