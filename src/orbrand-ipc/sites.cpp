#include "orbrand_ipc/sites.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/url_host.hpp"

namespace orbrand_ipc {
namespace {

constexpr std::string_view use_commas_key = "daemon.sites.use_commas";
constexpr std::string_view not_a_site_key = "daemon.sites.not_a_site";

bool is_separator(char c) { return c == '\t' || c == '\n' || c == ' ' || c == ',' || c == ';'; }

// The site a trimmed piece names, or nothing when it names none.
std::optional<std::string> site_of(std::string_view piece) {
  // JSON cannot carry invalid UTF-8, so such text was never typed as a site.
  if (!base::utf8::is_valid(piece)) return std::nullopt;

  if (piece.starts_with("https://")) {
    piece.remove_prefix(8);
  } else if (piece.starts_with("http://")) {
    piece.remove_prefix(7);
  }
  piece = piece.substr(0, piece.find_first_of("/?#"));
  while (piece.starts_with("*.")) piece.remove_prefix(2);
  while (piece.ends_with('.')) piece.remove_suffix(1);

  auto url = url::parse_http_authority("http://" + std::string(piece) + "/");
  if (!url || url->port || !url->username.empty()) return std::nullopt;
  // The host is checked again as the parser gives it: the parser still ends a host at "\" or
  // at an empty ":", so "github.io.:" or "localhost.:" reach it with their trailing dots, which
  // would pass the checks below and be refused when the stored list is read again.
  std::string host = std::move(url->host.text);
  while (host.ends_with('.')) host.pop_back();
  if (host.find('.') == std::string::npos) return std::nullopt;

  // "www." goes only when a dot remains: "www.com" is a name of its own, and cutting it to
  // "com" would open every .com site to the bot. It goes as often as it comes, like "*.": a list
  // holding "www.example.com" would become "example.com" when it is read again, widening what
  // the bot may open on an update that never touched its sites.
  while (host.starts_with("www.") && host.find('.', 4) != std::string::npos) host.erase(0, 4);

  if (std::find(shared_suffixes.begin(), shared_suffixes.end(), host) != shared_suffixes.end()) {
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::variant<std::vector<std::string>, SiteRefusal> sites_or_refusal(std::string_view text) {
  std::vector<std::string> sites;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view piece = base::utf8::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;

    auto site = site_of(piece);
    if (!site) {
      const bool use_commas = piece.find(':') != std::string_view::npos && piece.find("://") == std::string_view::npos;
      return SiteRefusal{use_commas ? use_commas_key : not_a_site_key, base::utf8::repair(piece)};
    }
    if (std::find(sites.begin(), sites.end(), *site) == sites.end()) sites.push_back(std::move(*site));
  }
  return sites;
}

base::Result<std::vector<std::string>> parse_sites(std::string_view text) {
  auto outcome = sites_or_refusal(text);
  if (auto* refusal = std::get_if<SiteRefusal>(&outcome)) {
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), refusal->key, {{"word", refusal->word}}));
  }
  return std::get<std::vector<std::string>>(std::move(outcome));
}

}  // namespace orbrand_ipc
