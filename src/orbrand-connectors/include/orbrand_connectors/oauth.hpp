#pragma once
// Signing a Google or Microsoft account in for a bot: the OAuth 2.0 authorisation-code flow for
// native apps, with a loopback redirect and PKCE (S256). `begin` binds the loopback listener and
// gives the address the user's browser opens; `Pending::finish` waits for the browser's redirect,
// answers it with a small page and exchanges the code for tokens; `refresh` turns a kept refresh
// token into a new access token. Tokens, codes, the verifier, the state and the client secret
// never appear in an error text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/form.hpp"

namespace orbrand_connectors::oauth {

// The token endpoint's answer; other members are ignored.
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 3600;  // seconds
};

// n random bytes from OpenSSL's generator, in URL-safe base64 without padding.
std::string random_token(std::size_t n);

// The PKCE S256 challenge of a verifier: its SHA-256 in URL-safe base64 without padding.
std::string code_challenge(std::string_view verifier);

class Pending;
struct Begun;

// One provider's client settings; immutable once built and copied into each sign-in.
struct OAuthClient {
  std::string client_id;
  std::optional<std::string> client_secret;  // Google only; never empty
  std::string auth_url;
  std::string token_url;
  std::string redirect_host;  // "127.0.0.1" (Google) or "localhost" (Microsoft)
  form::Pairs extra_params;   // added to the authorisation address
  // The whole token request's limit, connecting included.
  std::chrono::milliseconds request_limit = std::chrono::seconds(30);

  // From ORBRAND_GOOGLE_* or google.json in the data folder; none when sign-in is not set up
  // (a client file that cannot be read or has no client_id included).
  static std::optional<OAuthClient> google(const std::filesystem::path& data_folder);
  // From ORBRAND_MICROSOFT_* or microsoft.json; a secret in the file is never used.
  static std::optional<OAuthClient> microsoft(const std::filesystem::path& data_folder);

  // Binds the loopback listener and gives the authorisation address with the waiting sign-in.
  base::Result<Begun> begin(const std::vector<std::string>& scopes) const;
  base::Result<Tokens> refresh(std::string_view refresh_token) const;
  // POSTs the pairs, then client_id (and client_secret), to the token endpoint.
  base::Result<Tokens> token_request(form::Pairs pairs) const;

  // The host of an address, for messages; the address itself when it has none.
  static std::string service(std::string_view address);
};

// A started sign-in: the loopback listeners wait for the browser's redirect.
class Pending {
 public:
  Pending(OAuthClient client, std::string redirect_uri, std::string verifier, std::string state, base::Fd v4,
          base::Fd v6);
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  ~Pending() = default;

  const std::string& redirect_uri() const { return redirect_uri_; }
  // Whether an IPv6 loopback listener shares the port.
  bool has_ipv6() const { return v6_.valid(); }

  // Waits at most `limit` for the redirect with the right state, answers the browser and
  // exchanges the code. Connections without the right state, idle or garbled ones never end the
  // wait. The listeners are closed when it returns, whatever the outcome.
  base::Result<Tokens> finish(std::chrono::milliseconds limit);
  // Ends a wait in `finish` within a tenth of a second; safe from any thread.
  void cancel() { cancelled_->store(true); }

 private:
  OAuthClient client_;
  std::string redirect_uri_;
  std::string verifier_;
  std::string state_;
  base::Fd v4_;
  base::Fd v6_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

struct Begun {
  std::string url;  // the address to open in the browser
  Pending pending;
};

}  // namespace orbrand_connectors::oauth
