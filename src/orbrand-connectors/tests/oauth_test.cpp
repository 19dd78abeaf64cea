// The loopback sign-in against the fakes of Google's and Microsoft's endpoints, whose token
// requests python3-oauthlib judges (PKCE required): the clients from the environment and the
// client files, the authorisation address against node's URLSearchParams, the redirect driven by
// curl and socat (stray, idle and garbled callers among them), and the token endpoint's answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "orbrand_i18n/lang.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_connectors::form::Pairs;
using orbrand_connectors::oauth::OAuthClient;
using orbrand_connectors::oauth::Pending;
using orbrand_connectors::oauth::Tokens;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// Where a test starts a fake with --client-id, it passes the same constant that the client is set
// up with, because the two sides have to agree on the id.
constexpr const char* google_id = "orbrand-test.apps.googleusercontent.com";
constexpr const char* microsoft_id = "00000000-0000-0000-0000-0000000000aa";

// ClientEnv clears exactly these names. A variable that OAuthClient reads but this list lacks
// would let a value from the tester's own environment into the cases.
constexpr const char* variables[] = {"ORBRAND_GOOGLE_CLIENT_ID",    "ORBRAND_GOOGLE_CLIENT_SECRET",
                                     "ORBRAND_GOOGLE_AUTH_URL",     "ORBRAND_GOOGLE_TOKEN_URL",
                                     "ORBRAND_MICROSOFT_CLIENT_ID", "ORBRAND_MICROSOFT_TENANT",
                                     "ORBRAND_MICROSOFT_LOGIN"};

// Every client variable unset, then the given ones set, for one scope.
using Vars = std::map<std::string, std::string>;

class ClientEnv {
 public:
  // Walks the fixed list and not the given map, so a name in the map that is missing from
  // variables is ignored without a word. A null pointer stands for unset, which is kept apart from
  // an empty value: the Clients cases set an empty secret and an empty tenant.
  explicit ClientEnv(const Vars& set = {}) {
    for (const char* name : variables) {
      auto found = set.find(name);
      env_.emplace_back(std::make_unique<ScopedEnv>(name, found == set.end() ? nullptr : found->second.c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The temporary stream is closed at the end of the statement, so the text is written out before
// the caller goes on. Binary mode keeps bytes such as \x01\x02 as they are.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A fake provider (google.py, microsoft.py or the bare http_fake.py) logging every request.
struct Provider : testing_support::LoggedFake {
  Provider(testing_support::TempHome& home, const std::string& name, std::vector<std::string> args = {})
      : LoggedFake(home.path(), name, std::move(args)) {}
  // Each line of the log is one JSON value, and the order of the log is kept; callers index the
  // result, so element 0 is the first request.
  std::vector<Json> parsed() const {
    std::vector<Json> out;
    for (const auto& line : LoggedFake::requests()) out.push_back(Json::parse(line));
    return out;
  }
};

std::uint16_t port_of(const std::string& redirect_uri) {
  // The last colon is the one before the port, as the scheme has a colon too: an address ending in
  // :41234 gives 41234. Without a port the text after the scheme's colon would reach stoi, which
  // throws when it finds no number.
  return static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
}

// Whether a TCP connection to the loopback port is refused.
bool refused(std::uint16_t port, bool ipv6 = false) {
  base::Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Another failure, such as a machine without IPv6, is not taken as refused. errno is still that
  // of connect here, because the result is worked out before fd is closed on the way out.
  return rc != 0 && errno == ECONNREFUSED;
}

bool machine_has_ipv6() {
  base::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Port 0 asks the kernel for a free port, so the bind tests the address and does not clash with
  // a port in use. A socket alone would not be proof enough, as the system can know IPv6 while the
  // loopback address is missing.
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The raw bytes a client gets back for what it sends to the loopback port (socat, which ends when
// the sign-in closes the connection).
std::string talk(std::uint16_t port, const std::string& request) {
  // The request is the whole of socat's input, so its sending side ends at once; -t gives the
  // answer up to ten more seconds after that, and -T ends the call after twenty seconds of
  // silence. A connection dropped without an answer comes back as an empty string, which the stray
  // callers' table relies on.
  const auto out =
      testing_support::run({"/usr/bin/socat", "-t", "10", "-T", "20", "-", "TCP:127.0.0.1:" + std::to_string(port)},
                           request);
  return out.out;
}

// The query pairs as python3's urllib reads them: an oracle independent of ours.
Pairs python_query(const std::string& url) {
  // keep_blank_values matters, since parse_qsl drops members with an empty value by default and a
  // comparison would then miss them.
  const auto out = testing_support::python(
      "import json, sys, urllib.parse\n"
      "print(json.dumps(urllib.parse.parse_qsl(urllib.parse.urlsplit(sys.argv[1]).query, keep_blank_values=True)))",
      {url});
  Pairs pairs;
  for (const auto& pair : Json::parse(out.out)) pairs.emplace_back(pair[0], pair[1]);
  return pairs;
}

// node's URLSearchParams serialisation of the pairs.
std::string node_form(const Pairs& pairs) {
  Json list = Json::array();
  // The inner braces become an array of two, giving a list of [name, value] arrays, a form
  // URLSearchParams takes and one that keeps order and repeated names. list starts as an array so
  // that having no pairs dumps as [] and not as null.
  for (const auto& [name, value] : pairs) list.push_back({name, value});
  const auto out = testing_support::run(
      {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams(JSON.parse(process.argv[1])).toString())",
       list.dump()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

std::vector<std::string> names(const Pairs& pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs) out.push_back(pair.first);
  return out;
}

// An empty text passes as well, so the callers check the length beside it.
bool url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

std::string page(const std::string& text) {
  // The whole answer is built, head included, so that tests compare raw bytes without parsing.
  // Content-Length counts bytes, which is what size() gives even for text outside ASCII.
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Orbrand</title><body style=\"font:16px -apple-system;margin:4em\">" +
      text + "</body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The Google client of the fake, from the variables.
OAuthClient google_client(const testing_support::TempHome& home, const Provider& fake,
                          std::optional<std::string> secret = std::nullopt) {
  std::map<std::string, std::string> set = {{"ORBRAND_GOOGLE_CLIENT_ID", google_id},
                                            {"ORBRAND_GOOGLE_AUTH_URL", fake.url() + "/o/oauth2/v2/auth"},
                                            {"ORBRAND_GOOGLE_TOKEN_URL", fake.url() + "/token"}};
  if (secret) set["ORBRAND_GOOGLE_CLIENT_SECRET"] = *secret;
  // Lives until the return value has been built, so google() reads the fake's endpoints from the
  // variables; later calls on the client go by what it took over then.
  ClientEnv env(set);
  return OAuthClient::google(home.path()).value();
}

// The redirect the fake's authorisation endpoint answers for an address (with the code and the
// state), without following it.
std::string redirect_of(const std::string& url) {
  // Without -L curl stops at the redirect; %{redirect_url} prints where it would have gone, and
  // the body goes to /dev/null so that the address is all that comes back.
  const auto out = testing_support::run({"/usr/bin/curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w",
                                         "%{redirect_url}", url});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// finish on a thread of its own, as the engine runs it.
std::future<base::Result<Tokens>> finishing(Pending& pending, std::chrono::milliseconds limit = 60s) {
  // launch::async is needed: a deferred call would not start until get, and wait_for would report
  // it as deferred. pending is held by reference and must outlive the call. Callers declare the
  // future after begun, so on an early return the future is destroyed first, and its destructor
  // waits for finish to end.
  return std::async(std::launch::async, [&pending, limit] { return pending.finish(limit); });
}

#define REQUIRE_FAKE_PEERS()                     \
  REQUIRE_PYTHON_MODULE("oauthlib");             \
  REQUIRE_PROGRAM("/usr/bin/curl");              \
  REQUIRE_PROGRAM("/usr/bin/socat");             \
  REQUIRE_PROGRAM("/usr/bin/node")

TEST(Form, WritesWhatUrlSearchParamsWritesAndReadsItBack) {
  REQUIRE_PROGRAM("/usr/bin/node");
  // The values touch the places where form encoding parts from plain percent-encoding: a space
  // becomes +, so a real + must be escaped, * stays and ~ is escaped. The line feed in a name is
  // escaped as it is, with no carriage return added.
  const Pairs pairs = {{"plain", "abcXYZ019"},
                       {"kept", "*-._"},
                       {"space and plus", "a b+c"},
                       {"reserved", "~!'()&=?/:#[]@$,;%"},
                       {"unicode", "blåbær ✓ 𝄞"},
                       {"", ""},
                       {"new\nline", "tab\there\r"}};
  const std::string encoded = orbrand_connectors::form::encode(pairs);
  EXPECT_EQ(encoded, node_form(pairs));
  EXPECT_EQ(orbrand_connectors::form::decode(encoded), pairs) << encoded;

  // Reading is lenient and drops just the empty pieces: && leaves no pair, c without = has an
  // empty value, and =d has an empty name. Broken escapes such as %zz and %4 stay as typed, while
  // %ff%fe, valid escapes for bytes that are not UTF-8, become one U+FFFD each.
  const struct {
    const char* text;
    Pairs want;
  } reads[] = {
      {"a=1&&b=&c&=d", {{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}}},
      {"x=%zz%4&y=%41%c3%a5+", {{"x", "%zz%4"}, {"y", "Aå "}}},
      {"bad=%ff%fe", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"state=one&state=two", {{"state", "one"}, {"state", "two"}}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(orbrand_connectors::form::decode(r.text), r.want);
  }
  EXPECT_EQ(orbrand_connectors::form::first(orbrand_connectors::form::decode("state=one&state=two"), "state"), "one");
}

TEST(Clients, ComeFromTheVariablesOrTheClientFiles) {
  testing_support::TempHome home;
  struct Want {
    std::string id;
    std::optional<std::string> secret;
    std::string auth, token;
  };
  // Rows without a want expect no client at all: an id that is missing, not text or not UTF-8 and
  // a file that does not parse end the same way, with no error to tell them apart. An empty secret
  // or tenant counts as not set. The endpoint variables work beside an id from the file too, so
  // the two sources mix.
  const struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;
    bool microsoft;
    std::optional<Want> want;
  } cases[] = {
      {"google: nothing set and no file", {}, {}, false, std::nullopt},
      {"google: id with an empty secret has no secret",
       {{"ORBRAND_GOOGLE_CLIENT_ID", "gid"}, {"ORBRAND_GOOGLE_CLIENT_SECRET", ""}},
       {},
       false,
       Want{"gid", std::nullopt, "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token"}},
      {"google: the variable wins over the file",
       {{"ORBRAND_GOOGLE_CLIENT_ID", "gid"}, {"ORBRAND_GOOGLE_CLIENT_SECRET", "gs"}},
       {{"google.json", R"({"client_id":"file-id","client_secret":"file-secret"})"}},
       false,
       Want{"gid", "gs", "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token"}},
      {"google: the file, with the endpoints replaced",
       {{"ORBRAND_GOOGLE_AUTH_URL", "http://127.0.0.1:9/auth"}, {"ORBRAND_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/tok"}},
       {{"google.json", R"({"client_id":"file-id","client_secret":"file-secret","project_id":"x"})"}},
       false,
       Want{"file-id", "file-secret", "http://127.0.0.1:9/auth", "http://127.0.0.1:9/tok"}},
      {"google: an empty secret in the file is none",
       {},
       {{"google.json", R"({"client_id":"file-id","client_secret":""})"}},
       false,
       Want{"file-id", std::nullopt, "https://accounts.google.com/o/oauth2/v2/auth",
            "https://oauth2.googleapis.com/token"}},
      {"google: a file without client_id", {}, {{"google.json", R"({"client_secret":"s"})"}}, false, std::nullopt},
      {"google: a file that is not JSON", {}, {{"google.json", "client_id = x"}}, false, std::nullopt},
      {"google: a file whose client_id is no text", {}, {{"google.json", R"({"client_id":7})"}}, false, std::nullopt},
      {"google: an id that is not UTF-8 is not set",
       {{"ORBRAND_GOOGLE_CLIENT_ID", "\xff"}},
       {},
       false,
       std::nullopt},
      {"microsoft: nothing set and no file", {}, {}, true, std::nullopt},
      {"microsoft: an empty tenant is common",
       {{"ORBRAND_MICROSOFT_CLIENT_ID", "mid"}, {"ORBRAND_MICROSOFT_TENANT", ""}},
       {},
       true,
       Want{"mid", std::nullopt, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
            "https://login.microsoftonline.com/common/oauth2/v2.0/token"}},
      {"microsoft: tenant and login from the variables",
       {{"ORBRAND_MICROSOFT_CLIENT_ID", "mid"},
        {"ORBRAND_MICROSOFT_TENANT", "contoso.no"},
        {"ORBRAND_MICROSOFT_LOGIN", "http://127.0.0.1:9"}},
       {},
       true,
       Want{"mid", std::nullopt, "http://127.0.0.1:9/contoso.no/oauth2/v2.0/authorize",
            "http://127.0.0.1:9/contoso.no/oauth2/v2.0/token"}},
      {"microsoft: the file's secret is never used",
       {},
       {{"microsoft.json", R"({"client_id":"file-mid","client_secret":"never","tenant":"t1"})"}},
       true,
       Want{"file-mid", std::nullopt, "https://login.microsoftonline.com/t1/oauth2/v2.0/authorize",
            "https://login.microsoftonline.com/t1/oauth2/v2.0/token"}},
      {"microsoft: a file without client_id", {}, {{"microsoft.json", R"({"tenant":"t1"})"}}, true, std::nullopt},
      {"microsoft: an unreadable file", {}, {{"microsoft.json", "\x01\x02"}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, because the rows share one home and a google.json left by an
    // earlier row would supply a client to one that expects none.
    fs::remove(home.path() / "google.json");
    fs::remove(home.path() / "microsoft.json");
    for (const auto& [file, text] : c.files) write(home.path() / file, text);
    ClientEnv env(c.env);
    const auto client = c.microsoft ? OAuthClient::microsoft(home.path()) : OAuthClient::google(home.path());
    ASSERT_EQ(client.has_value(), c.want.has_value());
    if (!client) continue;
    EXPECT_EQ(client->client_id, c.want->id);
    EXPECT_EQ(client->client_secret, c.want->secret);
    EXPECT_EQ(client->auth_url, c.want->auth);
    EXPECT_EQ(client->token_url, c.want->token);
    EXPECT_EQ(client->redirect_host, c.microsoft ? "localhost" : "127.0.0.1");
    // Google hands out a refresh token for access_type=offline, and prompt=consent makes it do so
    // again for a user who has agreed before. Microsoft goes by the offline_access scope instead,
    // so there the extra member just lets the user pick an account.
    const Pairs extra = c.microsoft ? Pairs{{"prompt", "select_account"}}
                                    : Pairs{{"access_type", "offline"}, {"prompt", "consent"}};
    EXPECT_EQ(client->extra_params, extra);
  }
}

TEST(Begin, TheAddressCarriesTheMembersInOrderEncodedAsABrowserWould) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  // The S256 example of RFC 7636.
  EXPECT_EQ(orbrand_connectors::oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // The Google address already has a query of its own, so the members are joined on with &; the
  // Microsoft one has none, and they start after a ?. The Google client id holds a space, ~, *, ',
  // ! and æ, characters that encoders treat differently.
  const struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool microsoft;
    std::vector<std::string> scopes;
    std::string address_start;
    Pairs extra;
  } cases[] = {
      {"google",
       {{"ORBRAND_GOOGLE_CLIENT_ID", "id ~*'!æ"}, {"ORBRAND_GOOGLE_AUTH_URL", "http://127.0.0.1:9/auth?hd=example.com"}},
       false,
       {"https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/calendar.events"},
       "http://127.0.0.1:9/auth?hd=example.com&client_id=",
       {{"access_type", "offline"}, {"prompt", "consent"}}},
      {"microsoft",
       {{"ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id}, {"ORBRAND_MICROSOFT_TENANT", "organizations"}},
       true,
       {"offline_access", "User.Read", "Chat.ReadWrite"},
       "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize?client_id=",
       {{"prompt", "select_account"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientEnv env(c.env);
    const auto client = c.microsoft ? OAuthClient::microsoft(home.path()) : OAuthClient::google(home.path());
    ASSERT_TRUE(client);
    auto begun = MUST(client->begin(c.scopes));
    EXPECT_TRUE(begun.url.starts_with(c.address_start)) << begun.url;

    Pairs query = python_query(begun.url);
    if (!c.microsoft) query.erase(query.begin());  // the endpoint's own member stays first
    std::vector<std::string> want_names = {"client_id",      "redirect_uri",          "response_type", "scope",
                                           "code_challenge", "code_challenge_method", "state"};
    for (const auto& [name, value] : c.extra) want_names.push_back(name);
    // Stops here on a mismatch, as the checks below go by position: 0 is client_id, 4 the
    // challenge, 6 the state, and the client's extra members follow from 7.
    ASSERT_EQ(names(query), want_names);
    EXPECT_EQ(query[0].second, client->client_id);
    const std::string redirect = begun.pending.redirect_uri();
    EXPECT_EQ(query[1].second, redirect);
    EXPECT_TRUE(redirect.starts_with(c.microsoft ? "http://localhost:" : "http://127.0.0.1:")) << redirect;
    EXPECT_EQ(query[2].second, "code");
    std::string joined;
    for (const auto& s : c.scopes) joined += (joined.empty() ? "" : " ") + s;
    EXPECT_EQ(query[3].second, joined);
    // SHA-256 gives 32 bytes, which is 256 bits; at six bits a character and without padding that
    // takes 43 characters.
    EXPECT_EQ(query[4].second.size(), 43u);
    EXPECT_TRUE(url_safe(query[4].second)) << query[4].second;
    EXPECT_EQ(query[5].second, "S256");
    EXPECT_EQ(query[6].second.size(), 32u);
    EXPECT_TRUE(url_safe(query[6].second)) << query[6].second;
    EXPECT_EQ(Pairs(query.begin() + 7, query.end()), c.extra);
    // Byte for byte what URLSearchParams writes for the same pairs.
    const auto ours = begun.url.substr(begun.url.find("client_id="));
    // Python decoded the query and node encodes it again, so equal text means that both the values
    // and their spelling are right. The cut at client_id= leaves out the endpoint's own member,
    // which was also erased from query.
    EXPECT_EQ(ours, node_form(query));

    const auto port = port_of(redirect);
    // The listener is open as soon as begin returns, before finish is called, so a quick redirect
    // finds a port to connect to.
    EXPECT_FALSE(refused(port));
    EXPECT_EQ(begun.pending.has_ipv6(), c.microsoft && machine_has_ipv6());
    if (begun.pending.has_ipv6()) {
      EXPECT_FALSE(refused(port, true));
    }
  }

  // Two sign-ins never share a state or a port.
  ClientEnv env(Vars{{"ORBRAND_GOOGLE_CLIENT_ID", "x"}});
  const auto client = OAuthClient::google(home.path()).value();
  auto one = MUST(client.begin({"s"}));
  auto two = MUST(client.begin({"s"}));
  EXPECT_NE(python_query(one.url)[6], python_query(two.url)[6]);
  // Both sign-ins are still pending and hold their ports, so the kernel cannot give the second the
  // port of the first.
  EXPECT_NE(one.pending.redirect_uri(), two.pending.redirect_uri());

  // An authorisation endpoint that is no address binds nothing.
  ClientEnv bad(Vars{{"ORBRAND_GOOGLE_CLIENT_ID", "x"}, {"ORBRAND_GOOGLE_AUTH_URL", "not an address"}});
  // google() still returns a client for the bad address; the error comes from begin.
  EXPECT_EQ(OAuthClient::google(home.path())->begin({"s"}).error().to_string(),
            "the authorisation endpoint not an address is not a valid address");
}

// The whole hand-off as a browser does it: the address is followed with curl -sL, the fake signs
// in at once and redirects to the loopback port, the page says so, and oauthlib accepts the code
// exchange with the verifier, the redirect address and the client's credentials.
TEST(Finish, TheBrowsersRedirectEndsInTokensTheProviderAccepted) {
  REQUIRE_FAKE_PEERS();
  testing_support::TempHome home;
  const struct Case {
    const char* name;
    bool microsoft;
    std::optional<std::string> secret;
    orbrand_i18n::Lang lang;
    const char* text;
  } cases[] = {
      {"google with a secret", false, "s3cret-value", orbrand_i18n::Lang::En,
       "<b>Orbrand is connected.</b> You can close this tab."},
      {"google without a secret", false, std::nullopt, orbrand_i18n::Lang::Nb,
       "<b>Orbrand er koblet til.</b> Du kan lukke denne fanen."},
      {"microsoft", true, std::nullopt, orbrand_i18n::Lang::En, "<b>Orbrand is connected.</b> You can close this tab."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before finish starts, since the page it serves is written in the current language.
    orbrand_i18n::CURRENT.set(c.lang);
    std::vector<std::string> args = {"--client-id", c.microsoft ? microsoft_id : google_id};
    if (c.secret) args.insert(args.end(), {"--client-secret", *c.secret});
    if (c.microsoft) args.insert(args.end(), {"--tenant", "contoso"});
    Provider fake(home, c.microsoft ? "microsoft" : "google", args);
    ASSERT_TRUE(fake.service.ok()) << fake.service.error();
    std::optional<OAuthClient> client;
    if (c.microsoft) {
      ClientEnv env(Vars{{"ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id},
                     {"ORBRAND_MICROSOFT_TENANT", "contoso"},
                     {"ORBRAND_MICROSOFT_LOGIN", fake.url()}});
      client = OAuthClient::microsoft(home.path());
    } else {
      client = google_client(home, fake, c.secret);
    }
    auto begun = MUST(client->begin({"scope.one", "scope.two"}));
    const auto port = port_of(begun.pending.redirect_uri());
    // finish has to be running before curl starts: run waits for curl, and curl waits for the page
    // that finish serves.
    auto finished = finishing(begun.pending);

    const auto browser = testing_support::run({"/usr/bin/curl", "-sL", "-i", "--max-time", "30", begun.url});
    ASSERT_EQ(browser.exit_code, 0) << browser.err;
    // The last answer the browser shows is the page, head and body as written.
    EXPECT_TRUE(browser.out.ends_with(page(c.text))) << browser.out;

    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    const auto tokens = MUST(finished.get());
    EXPECT_TRUE(tokens.access_token.starts_with("fake-access-")) << tokens.access_token;
    EXPECT_TRUE(tokens.refresh_token && tokens.refresh_token->starts_with("fake-refresh-"));
    EXPECT_EQ(tokens.expires_in, 3600u);

    const auto requests = fake.parsed();
    // The first request is the authorisation address, the second the token exchange. The page came
    // from the loopback port and is not in the fake's log.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["status"], 200) << requests[1].dump();
    const Pairs form = orbrand_connectors::form::decode(requests[1]["body"].get<std::string>());
    std::vector<std::string> want = {"grant_type", "code", "code_verifier", "redirect_uri", "client_id"};
    if (c.secret) want.push_back("client_secret");
    EXPECT_EQ(names(form), want);
    EXPECT_EQ(form[0].second, "authorization_code");
    EXPECT_EQ(form[2].second.size(), 64u);
    EXPECT_TRUE(url_safe(form[2].second));
    // A provider compares this with the address sent in the authorisation request, so it must be
    // the very same text, port included.
    EXPECT_EQ(form[3].second, begun.pending.redirect_uri());
    // Both listeners are closed once it ended.
    EXPECT_TRUE(refused(port));
    if (c.microsoft && machine_has_ipv6()) {
      EXPECT_TRUE(refused(port, true));
    }
  }
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// Stray callers on the redirect port: a wrong state is told 404, the right state without code or
// error is closed unanswered, idle and garbled connections are dropped; none ends the sign-in,
// and the browser's real redirect still completes it. Then the cancelled and timed-out endings.
TEST(Finish, StrayIdleAndGarbledCallersNeverEndTheSignIn) {
  REQUIRE_FAKE_PEERS();
  testing_support::TempHome home;
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  Provider fake(home, "google", {"--client-secret", "s3cret-value"});
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  const auto client = google_client(home, fake, "s3cret-value");
  auto begun = MUST(client.begin({"scope"}));
  const auto port = port_of(begun.pending.redirect_uri());
  const std::string state = python_query(begun.url)[6].second;
  // The fake issues a real code now, and it is held back until the strays are done. Nothing
  // touches the loopback port here, so finish need not be running yet.
  const std::string redirect = redirect_of(begun.url);  // with the fake's code, not yet delivered
  ASSERT_NE(redirect.find("code="), std::string::npos) << redirect;
  auto finished = finishing(begun.pending);

  // Held open and silent for the whole test: it must not stand in the way.
  base::Fd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // A 404 goes to callers whose line can be read but whose state does not match; the rest are
  // closed with nothing sent. The wrong state is the right one moved by a character, so its length
  // is the same and the text itself must be compared. 9000 bytes without a line end go past the
  // 8192 limit, and the garbage is given its length of 7 because it holds zero bytes.
  const struct Stray {
    const char* name;
    std::string request;
    std::string answer;
  } strays[] = {
      {"a wrong state", "GET /?code=stolen&state=" + state.substr(1) + "x HTTP/1.1\r\nHost: x\r\n\r\n", not_found},
      {"no state", "GET /?code=stolen HTTP/1.1\r\n\r\n", not_found},
      {"a second state member does not count", "GET /?state=wrong&state=" + state + "&code=c HTTP/1.1\r\n\r\n",
       not_found},
      {"the favicon", "GET /favicon.ico HTTP/1.1\r\n\r\n", not_found},
      {"a bare word", "HELLO\r\n", not_found},
      {"the right state without code or error", "GET /?state=" + state + " HTTP/1.1\r\n\r\n", ""},
      {"a line that is not UTF-8", "GET /?state=" + state + "&error=\xff\xfe HTTP/1.1\r\n\r\n", ""},
      {"no line in the first 8192 bytes", std::string(9000, 'A'), ""},
      {"garbage bytes and an early close", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), ""},
      {"nothing at all", "", ""},
  };
  for (const auto& s : strays) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(talk(port, s.request), s.answer);
    // A wait of zero just looks: timeout means that finish is still running and this caller has
    // not ended it.
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  }

  const auto browser = testing_support::run({"/usr/bin/curl", "-s", "--max-time", "30", redirect});
  EXPECT_EQ(browser.exit_code, 0) << browser.err;
  // Says that the text stands directly behind the opening b. If neither were found it would still
  // fail, as npos + 3 wraps round to 2, which is not npos.
  EXPECT_EQ(browser.out.find("Orbrand is connected"), browser.out.find("<b>") + 3) << browser.out;
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(MUST(finished.get()).refresh_token);
  EXPECT_TRUE(refused(port));
  char byte;
  // recv gives 0 when the other side has closed in order; on a connection still open and silent it
  // would block.
  EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);  // the idle one was closed too
}

TEST(Finish, CancelledTimedOutAndRefusedSignInsEndWithTheirTextsAndTheListenersClosed) {
  REQUIRE_FAKE_PEERS();
  testing_support::TempHome home;
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  Provider fake(home, "google");
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();
  const auto client = google_client(home, fake);

  {
    SCOPED_TRACE("cancelled in the browser");
    auto begun = MUST(client.begin({"scope"}));
    const auto port = port_of(begun.pending.redirect_uri());
    const std::string state = python_query(begun.url)[6].second;
    auto finished = finishing(begun.pending);
    // An error member with the right state does end the sign-in, unlike the strays above, and the
    // caller still gets a full page with status 200.
    EXPECT_EQ(talk(port, "GET /?error=access_denied&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n"),
              page("The sign-in was cancelled. You can close this tab."));
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(finished.get().error().to_string(), "127.0.0.1: access_denied");
    EXPECT_TRUE(refused(port));
  }
  {
    SCOPED_TRACE("denied at the provider, through the browser");
    Provider denying(home, "google", {"--deny"});
    ASSERT_TRUE(denying.service.ok()) << denying.service.error();
    // The client is a temporary and gone after this line, while the sign-in is finished later, so
    // what begin returns has to hold all that finish needs.
    auto begun = MUST(google_client(home, denying).begin({"scope"}));
    auto finished = finishing(begun.pending);
    const auto browser = testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", begun.url});
    EXPECT_NE(browser.out.find("The sign-in was cancelled."), std::string::npos) << browser.out;
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(finished.get().error().to_string(), "127.0.0.1: access_denied");
  }
  {
    SCOPED_TRACE("no redirect in time");
    auto begun = MUST(client.begin({"scope"}));
    const auto port = port_of(begun.pending.redirect_uri());
    // Runs on this thread, as no caller is going to come and the limit itself is what ends it. The
    // second call below finds a sign-in that is over and gets another text, not a second timeout.
    EXPECT_EQ(begun.pending.finish(1500ms).error().to_string(), "the sign-in was not completed in time");
    EXPECT_TRUE(refused(port));
    EXPECT_EQ(begun.pending.finish(1s).error().to_string(), "the sign-in has already ended");
  }
  {
    SCOPED_TRACE("no redirect in time, in Norwegian, with both listeners");
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
    ClientEnv env(Vars{{"ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id}, {"ORBRAND_MICROSOFT_LOGIN", fake.url()}});
    auto begun = MUST(OAuthClient::microsoft(home.path())->begin({"User.Read"}));
    const auto port = port_of(begun.pending.redirect_uri());
    EXPECT_EQ(begun.pending.finish(1s).error().to_string(), "innloggingen ble ikke fullført i tide");
    EXPECT_TRUE(refused(port));
    if (begun.pending.has_ipv6()) {
      EXPECT_TRUE(refused(port, true));
    }
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  }
  {
    SCOPED_TRACE("stopped from another thread");
    auto begun = MUST(client.begin({"scope"}));
    auto finished = finishing(begun.pending);
    // The thread may not have reached finish yet, so cancel must work before it as well as during
    // it. The wait of 30 seconds is shorter than finish's limit of 60, so running out of time
    // cannot pass for being stopped.
    begun.pending.cancel();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(finished.get().error().to_string(), "the sign-in was stopped");
  }
  {
    SCOPED_TRACE("a code the provider does not know");
    auto begun = MUST(client.begin({"scope"}));
    const auto port = port_of(begun.pending.redirect_uri());
    const std::string state = python_query(begun.url)[6].second;
    auto finished = finishing(begun.pending);
    // The page answers the arrival of a code with the right state and does not depend on the
    // exchange, so the caller reads that Orbrand is connected although the provider then refuses
    // the code.
    EXPECT_EQ(talk(port, "GET /?code=made-up-code&state=" + state + " HTTP/1.1\r\n\r\n"),
              page("<b>Orbrand is connected.</b> You can close this tab."));
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
    const auto error = finished.get().error().to_string();
    EXPECT_TRUE(error.starts_with("127.0.0.1 refused the token request (400 Bad Request): {")) << error;
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
    // The error quotes the provider's answer, and neither the state nor the code that was sent may
    // appear along with it.
    for (const auto& secret : {state, std::string("made-up-code")}) EXPECT_EQ(error.find(secret), std::string::npos);
  }
}

// The token endpoint's answers, from a scenario on the bare HTTP fake.
TEST(TokenRequest, AnswersOfEveryShapeGiveTokensOrTheReadersMessage) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  testing_support::TempHome home;
  const auto scenario = home.path() / "scenario.json";
  // path is a pattern, anchored at both ends so that one rule serves one address. /flaky fails on
  // its first call and answers after that; /stall waits 4 seconds, longer than the client's limit
  // below.
  write(scenario, R"([
    {"method": "POST", "path": "^/refused$", "status": 400,
     "json": {"error": "invalid_grant", "error_description": "Bad Request"}},
    {"path": "^/unavailable$", "status": 503, "body": "try later"},
    {"path": "^/no-access$", "json": {"token_type": "Bearer", "refresh_token": "rt-in-answer"}},
    {"path": "^/no-expiry$", "json": {"access_token": "at-1", "scope": "x"}},
    {"path": "^/full$", "json": {"access_token": "at-2", "refresh_token": "rt-2", "expires_in": 120}},
    {"path": "^/wrong-types$", "json": {"access_token": ["at-secret"], "expires_in": "soon"}},
    {"path": "^/negative$", "json": {"access_token": "at-secret", "expires_in": -5}},
    {"path": "^/not-json$", "body": "<html>at-secret</html>"},
    {"path": "^/stall$", "delay": 4, "json": {"access_token": "late"}},
    {"path": "^/flaky$", "json": {"access_token": "at-3"}, "fail": {"call": 1, "status": 500, "body": "oops"}}
  ])");
  Provider fake(home, "http_fake", {"--scenario", scenario.string()});
  ASSERT_TRUE(fake.service.ok()) << fake.service.error();

  // A port nothing listens on.
  base::Fd closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(closed.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&a), &size);
  // The socket is bound but never listens, so connections are refused, and holding it open keeps
  // the port from going to another program meanwhile. Port 0 let the kernel choose, and
  // getsockname told which one, in network byte order, hence ntohs.
  const std::string nothing = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  OAuthClient client;
  client.client_id = "cid";
  client.client_secret = "csecret-value";
  client.redirect_host = "127.0.0.1";
  // Must stay below the 4 seconds of /stall, or that row would get its token and not the timeout.
  client.request_limit = 1500ms;
  // The columns count the body as the fake writes it, with a space after each colon and comma. In
  // /no-access the missing member is known at the closing brace, character 57; in /wrong-types the
  // [ is character 18, after the brace, the 14 characters of the quoted name, a colon and a space.
  // The two /flaky rows must stay in this order, as the first uses up the failure.
  const struct Case {
    const char* name;
    std::string url;
    std::optional<Tokens> tokens;
    std::string error_start;  // the error's beginning, when it fails
  } cases[] = {
      {"400 with a JSON body", fake.url() + "/refused", std::nullopt,
       "127.0.0.1 refused the token request (400 Bad Request): "
       "{\"error\": \"invalid_grant\", \"error_description\": \"Bad Request\"}"},
      {"503 with text", fake.url() + "/unavailable", std::nullopt,
       "127.0.0.1 refused the token request (503 Service Unavailable): try later"},
      {"nothing listening", nothing + "/token", std::nullopt, "contacting 127.0.0.1: Failed to connect"},
      {"no access_token", fake.url() + "/no-access", std::nullopt, "missing field `access_token` at line 1 column 57"},
      {"no expires_in is an hour", fake.url() + "/no-expiry", Tokens{"at-1", std::nullopt, 3600}, ""},
      {"every member", fake.url() + "/full", Tokens{"at-2", "rt-2", 120}, ""},
      {"members of the wrong type", fake.url() + "/wrong-types", std::nullopt,
       "invalid type: sequence, expected a string at line 1 column 18"},
      {"a negative lifetime", fake.url() + "/negative", std::nullopt, "invalid value: integer `-5`, expected u64"},
      {"not JSON", fake.url() + "/not-json", std::nullopt, "expected value at line 1 column 1"},
      {"a stall past the limit", fake.url() + "/stall", std::nullopt, "contacting 127.0.0.1: Operation timed out"},
      {"the first call fails", fake.url() + "/flaky", std::nullopt,
       "127.0.0.1 refused the token request (500 Internal Server Error): oops"},
      {"the second call passes", fake.url() + "/flaky", Tokens{"at-3", std::nullopt, 3600}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.token_url = c.url;
    const auto got = client.refresh("rt-kept-secret");
    if (c.tokens) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->access_token, c.tokens->access_token);
      EXPECT_EQ(got->refresh_token, c.tokens->refresh_token);
      EXPECT_EQ(got->expires_in, c.tokens->expires_in);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string error = got.error().to_string();
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // Neither what was sent nor a token found in a bad answer may show up in an error, even where
    // the reader complains about the very member that holds it.
    for (const char* secret : {"rt-kept-secret", "csecret-value", "at-secret", "rt-in-answer"})
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }

  // What refresh sends: its two members, then the client's, form-encoded.
  const auto requests = fake.parsed();
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request["method"], "POST");
    const Pairs form = orbrand_connectors::form::decode(request["body"].get<std::string>());
    EXPECT_EQ(form, (Pairs{{"grant_type", "refresh_token"},
                           {"refresh_token", "rt-kept-secret"},
                           {"client_id", "cid"},
                           {"client_secret", "csecret-value"}}));
    // The request carries other headers as well, so one match is enough; each is logged as a pair
    // of name and value.
    bool form_type = false;
    for (const auto& header : request["headers"])
      form_type = form_type || (header[0] == "Content-Type" && header[1] == "application/x-www-form-urlencoded");
    EXPECT_TRUE(form_type) << request.dump();
  }
}

}  // namespace
