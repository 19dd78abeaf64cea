#pragma once
// Turns the sites a user types into the domains a bot's browser may open (with subdomains).

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace orbrand_ipc {

// Names under which anyone can register or be given a name, so none of them is a site of its
// own: two-label country suffixes and hosting platforms' default suffixes.
inline constexpr std::array<std::string_view, 39> shared_suffixes = {
    "co.uk",     "org.uk",      "me.uk",          "ltd.uk",       "plc.uk",       "ac.uk",
    "gov.uk",    "com.au",      "net.au",         "org.au",       "co.nz",        "org.nz",
    "co.jp",     "ne.jp",       "or.jp",          "com.br",       "com.cn",       "com.mx",
    "com.tr",    "com.sg",      "com.hk",         "co.za",        "co.in",        "co.kr",
    "priv.no",   "github.io",   "gitlab.io",      "netlify.app",  "vercel.app",   "web.app",
    "firebaseapp.com", "pages.dev", "workers.dev", "herokuapp.com", "blogspot.com", "appspot.com",
    "s3.amazonaws.com", "azurewebsites.net", "cloudfront.net"};

// The first piece of the text that is not a site, and which message tells the user so.
struct SiteRefusal {
  // "daemon.sites.use_commas" when the piece holds ":" but not "://" (the user probably wrote
  // "a.com:b.com"), else "daemon.sites.not_a_site".
  std::string_view key;
  // The piece as the user typed it, trimmed (invalid UTF-8 repaired).
  std::string word;

  friend bool operator==(const SiteRefusal&, const SiteRefusal&) = default;
};

// Splits the text at tabs, line feeds, spaces, "," and ";" and reads each piece as a site:
// "https://" or "http://" (exactly, lower case), a path, query or fragment, leading "*." and
// trailing "." are dropped; the rest must be the host of an http URL as browsers read it, with
// no user name and no port but 80, holding a "."; a leading "www." goes when a "." remains;
// a shared suffix alone is refused; repeats are dropped. The first refused piece decides and no
// list is returned then.
std::variant<std::vector<std::string>, SiteRefusal> sites_or_refusal(std::string_view text);

// The same, with a refusal as its message for the user in the current language.
base::Result<std::vector<std::string>> parse_sites(std::string_view text);

}  // namespace orbrand_ipc
