// The OAuth clients built from the environment or the client files, the start of a sign-in, and
// the token endpoint's requests over libcurl.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/curl.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "orbrand_ipc/url.hpp"

namespace orbrand_connectors::oauth {

// A client file, google.json or microsoft.json.
struct ClientFile {
  std::string client_id;
  // Only `google` takes the secret from the file and only `microsoft` the tenant; the other one is
  // ignored.
  std::optional<std::string> client_secret;
  std::optional<std::string> tenant;
};

}  // namespace orbrand_connectors::oauth

// Tells `base::json::read` how to fill the struct. A specialisation has to stand in a namespace
// that encloses base::json and before its first use, which is why the oauth namespace closes above
// and opens again below.
template <>
inline constexpr auto base::json::describe<orbrand_connectors::oauth::ClientFile> = base::json::record(
    "ClientFile", base::json::field("client_id", &orbrand_connectors::oauth::ClientFile::client_id),
    base::json::field("client_secret", &orbrand_connectors::oauth::ClientFile::client_secret),
    base::json::field("tenant", &orbrand_connectors::oauth::ClientFile::tenant));

// The OAuth standard lets a server leave out `expires_in`; the lifetime then counts as 3600
// seconds, one hour.
template <>
inline constexpr auto base::json::describe<orbrand_connectors::oauth::Tokens> = base::json::record(
    "Tokens", base::json::field("access_token", &orbrand_connectors::oauth::Tokens::access_token),
    base::json::field("refresh_token", &orbrand_connectors::oauth::Tokens::refresh_token),
    base::json::field("expires_in", &orbrand_connectors::oauth::Tokens::expires_in,
                      base::json::default_to(std::uint64_t{3600})));

namespace orbrand_connectors::oauth {
namespace {

constexpr std::string_view google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view google_token_url = "https://oauth2.googleapis.com/token";
// Only the start of the address: `microsoft` adds the tenant and the path.
constexpr std::string_view microsoft_login = "https://login.microsoftonline.com";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing still counts as set and gives an empty string; callers that want it
  // treated as absent pass the result through `non_empty`.
  if (!value || !base::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// A file that is absent, cannot be opened or does not parse gives none without an error text, so
// the caller sees a service that is not configured.
std::optional<ClientFile> client_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto read = base::json::read<ClientFile>(text.str());
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Without this an empty secret would be sent to the token endpoint as a real one, and an empty
// tenant would leave a gap in the address instead of falling back to "common".
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

base::Error system_error(std::string_view doing, int error) {
  return base::fail(std::string(doing) + ": " + std::strerror(error));
}

// A listening TCP socket on a loopback address, non-blocking and closed on exec.
base::Result<base::Fd> listen_on(int family, std::uint16_t port) {
  // The Fd owns the socket from here on, so each failed step below closes it by returning.
  base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return system_error("opening the sign-in listener", errno);
  int bound = -1;
  if (family == AF_INET6) {
    // Holds the socket to IPv6 whatever the system's default is, since the IPv4 listener already
    // serves the same port number.
    const int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to loopback only, so no other machine can reach the listener. Address and port go in
    // network byte order; `in6addr_loopback` above is in that order already.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // `errno` is read while the error is built, before the closing of `fd` on return could change
  // it.
  if (bound != 0) return system_error("binding the sign-in listener", errno);
  if (::listen(fd.get(), 16) != 0) return system_error("listening for the sign-in", errno);
  return fd;
}

std::uint16_t port_of(const base::Fd& fd) {
  // Fits an IPv4 socket only, which is what `begin` passes. 0 can stand for failure because a
  // bound TCP socket has a real port, and `errno` then still tells the cause.
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// The status line's reason phrase, or the usual one when the server sent none (HTTP/2).
std::string reason_for(long status, const std::string& sent) {
  if (!sent.empty()) return sent;
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// CURLOPT_HEADERFUNCTION keeping the reason phrase of the last status line (after a 100 or a
// redirect, a new one follows).
std::size_t status_line(char* data, std::size_t size, std::size_t count, void* out) {
  // libcurl hands over one header line per call, without a terminating null, so the length has to
  // come from the two sizes.
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(out);
    reason.clear();
    // In "HTTP/1.1 400 Bad Request" the first space ends the version and the second the code,
    // leaving "Bad Request". A line without a second space leaves the phrase empty, and
    // `reason_for` fills it in. The npos test keeps `code + 1` from wrapping to 0 and searching
    // from the start again.
    const auto code = line.find(' ');
    const auto after = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (after != std::string_view::npos) {
      std::string_view rest = line.substr(after + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      reason = base::utf8::repair(rest);
    }
  }
  // Any other count would make libcurl abort the transfer, so lines of no interest are reported as
  // taken too.
  return size * count;
}

}  // namespace

// `n` counts random bytes, not characters: base64 makes 4 characters of 3 bytes, so 48 bytes give
// 64 and 24 give 32.
std::string random_token(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    std::abort();  // no secure randomness: nothing signed in without it can be trusted
  return base::base64::encode_url(bytes);
}

// The S256 method of PKCE: the encoding covers the 32 raw digest bytes, not their hex form.
// `begin` puts this value in the browser's address and hands the verifier itself to `Pending`.
std::string code_challenge(std::string_view verifier) {
  const auto digest = base::sha256(verifier);
  return base::base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<OAuthClient> OAuthClient::google(const std::filesystem::path& data_folder) {
  OAuthClient client;
  // The id decides the source: once the variable is set the file is not read, so an id from one
  // place is never paired with a secret from the other.
  if (auto id = variable("ORBRAND_GOOGLE_CLIENT_ID")) {
    client.client_id = std::move(*id);
    client.client_secret = non_empty(variable("ORBRAND_GOOGLE_CLIENT_SECRET"));
  } else {
    auto file = client_file(data_folder / "google.json");
    if (!file) return std::nullopt;
    client.client_id = std::move(file->client_id);
    client.client_secret = non_empty(std::move(file->client_secret));
  }
  // The endpoint variables apply whichever source gave the id.
  client.auth_url = variable("ORBRAND_GOOGLE_AUTH_URL").value_or(std::string(google_auth_url));
  client.token_url = variable("ORBRAND_GOOGLE_TOKEN_URL").value_or(std::string(google_token_url));
  client.redirect_host = "127.0.0.1";
  // Google hands out a refresh token only for offline access, and asking for consent each time
  // makes it do so again for a user who has already agreed once.
  client.extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  return client;
}

std::optional<OAuthClient> OAuthClient::microsoft(const std::filesystem::path& data_folder) {
  OAuthClient client;
  std::optional<std::string> tenant;
  if (auto id = variable("ORBRAND_MICROSOFT_CLIENT_ID")) {
    client.client_id = std::move(*id);
    tenant = non_empty(variable("ORBRAND_MICROSOFT_TENANT"));
  } else {
    auto file = client_file(data_folder / "microsoft.json");
    if (!file) return std::nullopt;
    client.client_id = std::move(file->client_id);
    tenant = non_empty(std::move(file->tenant));
  }
  const std::string login = variable("ORBRAND_MICROSOFT_LOGIN").value_or(std::string(microsoft_login));
  const std::string base = login + "/" + tenant.value_or("common") + "/oauth2/v2.0/";
  client.auth_url = base + "authorize";
  client.token_url = base + "token";
  // This name, unlike Google's numeric address, makes `begin` try an IPv6 listener as well. No
  // secret is set for this client, so `token_request` sends none.
  client.redirect_host = "localhost";
  // Shows the account picker even when the browser is already signed in, so the user can link
  // another account.
  client.extra_params = {{"prompt", "select_account"}};
  return client;
}

// Listens before it builds the address, because the redirect has to name a port that is already
// open when the browser comes back. The listeners, the verifier and the state then move into
// `Pending`, which needs them for the rest of the sign-in.
base::Result<Begun> OAuthClient::begin(const std::vector<std::string>& scopes) const {
  auto address = orbrand_ipc::url::parse(auth_url);
  if (!address || !address->host) return base::fail("the authorisation endpoint " + auth_url + " is not a valid address");

  // Port 0 lets the system choose a free one, read back on the next line.
  base::Fd v4 = TRY(listen_on(AF_INET, 0));
  const std::uint16_t port = port_of(v4);
  if (port == 0) return system_error("reading the sign-in listener's port", errno);
  // The browser may resolve "localhost" to ::1 first; without IPv6 the IPv4 listener serves alone.
  base::Fd v6;
  if (redirect_host == "localhost") {
    // Asks for the port the IPv4 listener got, since the redirect address can name only one.
    if (auto bound = listen_on(AF_INET6, port)) v6 = std::move(bound).value();
  }
  // Kept in `Pending` as well as sent, because the standard has the code exchange repeat the very
  // same address.
  std::string redirect_uri = "http://" + redirect_host + ":" + std::to_string(port);

  std::string verifier = random_token(48);
  std::string state = random_token(24);
  std::string scope;
  // Scopes are joined by single spaces, which the form encoding turns into "+".
  for (const auto& one : scopes) scope += (scope.empty() ? "" : " ") + one;
  form::Pairs query = {{"client_id", client_id},
                       {"redirect_uri", redirect_uri},
                       {"response_type", "code"},
                       {"scope", scope},
                       {"code_challenge", code_challenge(verifier)},
                       {"code_challenge_method", "S256"},
                       {"state", state}};
  query.insert(query.end(), extra_params.begin(), extra_params.end());
  const std::string encoded = form::encode(query);
  // A query already in the configured address is kept: "lang=no" becomes "lang=no&client_id=…".
  address->query = address->query && !address->query->empty() ? *address->query + "&" + encoded : encoded;

  // The strings may be moved now because the encoded query holds its own copies.
  return Begun{address->href(), Pending(*this, std::move(redirect_uri), std::move(verifier), std::move(state),
                                        std::move(v4), std::move(v6))};
}

base::Result<Tokens> OAuthClient::refresh(std::string_view refresh_token) const {
  // Gives back just what the endpoint answered; the old refresh token is not filled in when the
  // answer brings no new one.
  return token_request({{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

base::Result<Tokens> OAuthClient::token_request(form::Pairs pairs) const {
  const std::string host = service(token_url);
  // For failures without an answer from the service; an answer with an error status gets the
  // "refused" text further down.
  const auto contacting = [&](std::string cause) { return base::Error(std::move(cause)).context("contacting " + host); };
  // The client identifies itself in the body, not in an Authorization header, and a client without
  // a secret sends its id alone.
  pairs.emplace_back("client_id", client_id);
  if (client_secret) pairs.emplace_back("client_secret", *client_secret);
  const std::string body = form::encode(pairs);

  base::curl::global_init();
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  if (!easy) return contacting("the HTTP client could not make a request");
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  // "Expect:" with nothing after it removes that header, so libcurl does not hold the body back
  // waiting for a 100 answer.
  for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    // A failed append leaves the old list as it was, still owned by `headers` and freed on return.
    if (!grown) return contacting("out of memory");
    (void)headers.release();  // the list grew in place or was new: `grown` owns it all
    headers.reset(grown);
  }
  std::string answer, reason;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, token_url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so `body` has to live until the transfer is over. The explicit
  // size below spares it from looking for a terminating null.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // Covers the whole exchange, connecting included. The casts here and above matter because
  // curl_easy_setopt takes variable arguments and converts nothing.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request_limit.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &status_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  // The buffer holds the more exact message but may stay empty, and then the general text for the
  // code is used.
  if (const CURLcode code = curl_easy_perform(e); code != CURLE_OK)
    return contacting(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // libcurl follows no redirect unless told to, so a 3xx answer ends here too and the credentials
  // are not sent on to another address.
  if (status < 200 || status > 299) {
    std::string phrase = reason_for(status, reason);
    // The service's own answer goes into the text, repaired to valid UTF-8, because it usually
    // names the cause.
    return base::fail(host + " refused the token request (" + std::to_string(status) +
                      (phrase.empty() ? "" : " " + phrase) + "): " + base::utf8::repair(answer));
  }
  return base::json::read<Tokens>(answer);
}

std::string OAuthClient::service(std::string_view address) {
  // An address without a readable host is given back whole, so the messages built from it still
  // name something.
  auto parsed = orbrand_ipc::url::parse(address);
  if (!parsed || !parsed->host) return std::string(address);
  std::string host = parsed->hostname();
  if (host.empty()) return std::string(address);
  return host;
}

}  // namespace orbrand_connectors::oauth
