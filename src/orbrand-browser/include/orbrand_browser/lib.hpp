#pragma once
// Which sites a bot's browser may open, and the ports on this machine no bot's browser may
// reach (the daemon's own listeners, guard proxies, browsers' debugging ports).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orbrand_browser {

// Whether the host is named in the list itself: entries beginning "*." name no host of their
// own here. Hosts and entries compare without brackets, trailing dots or ASCII case.
bool host_listed(const std::vector<std::string>& list, std::string_view host);

// Whether the browser may connect to the host: every entry admits its own name and every name
// below it, with or without a leading "*.". Blank entries admit nothing.
bool host_allowed(const std::vector<std::string>& list, std::string_view host);

// Whether a page address may be opened: "about:blank" exactly, or an http(s) URL whose host the
// list allows. Every other scheme and every text that is not a URL is refused.
bool allowed(const std::vector<std::string>& list, std::string_view address);

// Adds the port to the process's protected ports unless it is there already.
void protect_port(std::uint16_t port);

// Whether the port is protected.
bool port_protected(std::uint16_t port);

// The protected ports, in the order they were added.
std::vector<std::uint16_t> protected_ports();

// Keeps a port protected while it lives: made by the owner of a listening port right after
// `protect_port`; when it goes, every entry of that port leaves the list.
class OwnPort {
 public:
  explicit OwnPort(std::uint16_t port) : port_(port) {}
  OwnPort(OwnPort&& other) noexcept : port_(other.port_), owned_(other.owned_) { other.owned_ = false; }
  OwnPort& operator=(OwnPort&&) = delete;
  OwnPort(const OwnPort&) = delete;
  OwnPort& operator=(const OwnPort&) = delete;
  ~OwnPort();

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  bool owned_ = true;
};

}  // namespace orbrand_browser
