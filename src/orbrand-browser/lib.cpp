#include "orbrand_browser/lib.hpp"

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "orbrand_ipc/url.hpp"

namespace orbrand_browser {
namespace {

void lower_ascii(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string_view without_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string normal_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  std::string out(without_trailing_dots(host));
  lower_ascii(out);
  return out;
}

std::string_view trimmed(std::string_view entry) { return base::utf8::trim_white_space(entry); }

std::string listed_form(std::string_view entry) {
  std::string out(without_trailing_dots(trimmed(entry)));
  lower_ascii(out);
  return out;
}

std::string allowed_form(std::string_view entry) {
  entry = trimmed(entry);
  while (entry.starts_with("*.")) entry.remove_prefix(2);
  std::string out(without_trailing_dots(entry));
  lower_ascii(out);
  return out;
}

struct OwnPorts {
  std::mutex mutex;
  std::vector<std::uint16_t> ports;
};

OwnPorts& own_ports() {
  static OwnPorts instance;
  return instance;
}

}  // namespace

bool host_listed(const std::vector<std::string>& list, std::string_view host) {
  const std::string wanted = normal_host(host);
  for (const auto& entry : list) {
    const std::string form = listed_form(entry);
    if (form.starts_with("*.")) continue;
    if (form == wanted) return true;
  }
  return false;
}

bool host_allowed(const std::vector<std::string>& list, std::string_view host) {
  const std::string wanted = normal_host(host);
  for (const auto& entry : list) {
    const std::string form = allowed_form(entry);
    if (form.empty()) continue;
    if (wanted == form) return true;
    if (wanted.size() > form.size() && wanted.ends_with(form) && wanted[wanted.size() - form.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool allowed(const std::vector<std::string>& list, std::string_view address) {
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
  return own.ports;
}

OwnPort::~OwnPort() {
  if (!owned_) return;
  auto& own = own_ports();
  std::lock_guard lock(own.mutex);
  std::erase(own.ports, port_);
}

}  // namespace orbrand_browser
