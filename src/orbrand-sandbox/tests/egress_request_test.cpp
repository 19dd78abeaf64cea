// Reading request heads, normalizing and matching hosts, and the debug form of outside text.

#include <random>

#include <gtest/gtest.h>

#include "orbrand_sandbox/egress.hpp"

namespace {

namespace egress = orbrand_sandbox::egress;

// The fields a successfully parsed head is compared with. The two optionals keep absent apart from
// empty: credentials holding only a user expect no secret, while a user followed by an empty
// password expects secret "".
struct Wanted {
  std::string method;
  std::string host;
  std::uint16_t port;
  std::optional<std::string> bot;
  std::optional<std::string> secret;
};

TEST(EgressParse, Table) {
  struct Case {
    std::string_view name;
    // Owns its text because connect and with_auth return temporaries; a string_view here would
    // dangle once the row was built.
    std::string head;
    // Decides how the row is checked: a value is compared field by field, an empty optional means
    // parse must fail with the error below.
    std::optional<Wanted> want;  // else the error
    std::string error;
  };
  // Appends only the blank line that ends a head, so each header passed in must bring its own
  // "\r\n". With no headers the result ends in "\r\n\r\n".
  const auto connect = [](std::string_view target, std::string_view headers = "") {
    return "CONNECT " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
  };
  // Keeps the target fixed so that rows differ only in the header value. Credentials that cannot
  // be read are not a parse error: those rows still expect example.com and 443, just without a
  // bot.
  const auto with_auth = [&](std::string_view value) {
    return connect("example.com:443", "Host: example.com:443\r\nProxy-Authorization: " + std::string(value) + "\r\n");
  };
  // A target is split at its last colon, so "::1:443" gives host "::1" and port 443. Ports run
  // from 0 to 65535 and may carry leading zeros or a single plus sign, which is why "a:+443"
  // passes and "a:++443" does not. Only the absolute-form URLs and the bare CONNECT name fall back
  // to port 80.
  const Case cases[] = {
      {"host normalized", connect("Example.COM.:443"), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"no port is 80", connect("example.com"), Wanted{"CONNECT", "example.com", 80, {}, {}}, ""},
      {"bracketed IPv6", connect("[::1]:443"), Wanted{"CONNECT", "::1", 443, {}, {}}, ""},
      {"bare IPv6 without port", connect("[::1]"), {}, R"(bad target: "[::1]")"},
      {"IPv6 without brackets takes the last colon", connect("::1:443"), Wanted{"CONNECT", "::1", 443, {}, {}}, ""},
      // An IPv6 zone is any text after "%": it would make a listed name out of an address.
      {"IPv6 zone", connect("[::1%x.example.com]:443"), {}, R"(bad target: "[::1%x.example.com]:443")"},
      {"IPv6 zone without brackets", connect("fe80::1%eth0:443"), {}, R"(bad target: "fe80::1%eth0:443")"},
      {"percent in a name", connect("a%2e.example.com:443"), {}, R"(bad target: "a%2e.example.com:443")"},
      {"percent in an absolute-form URL's host", "GET http://a%b:80/ HTTP/1.1\r\n\r\n", {},
       R"(bad target: "http://a%b:80/")"},
      {"percent after the host is no part of it", "GET http://a:80/%41 HTTP/1.1\r\n\r\n",
       Wanted{"GET", "a", 80, {}, {}}, ""},
      {"leading zero", connect("a:0443"), Wanted{"CONNECT", "a", 443, {}, {}}, ""},
      {"plus sign", connect("a:+443"), Wanted{"CONNECT", "a", 443, {}, {}}, ""},
      {"port 0", connect("a:0"), Wanted{"CONNECT", "a", 0, {}, {}}, ""},
      {"port 65535", connect("a:65535"), Wanted{"CONNECT", "a", 65535, {}, {}}, ""},
      {"port 65536", connect("a:65536"), {}, R"(bad target: "a:65536")"},
      {"negative port", connect("a:-1"), {}, R"(bad target: "a:-1")"},
      {"lone plus", connect("a:+"), {}, R"(bad target: "a:+")"},
      {"two plus signs", connect("a:++443"), {}, R"(bad target: "a:++443")"},
      {"empty port", connect("a:"), {}, R"(bad target: "a:")"},
      {"empty host", connect(":443"), {}, R"(bad target: ":443")"},
      {"HTTP/2", "CONNECT a:443 HTTP/2\r\n\r\n", {}, R"(malformed request line: "CONNECT a:443 HTTP/2")"},
      {"four parts", "CONNECT a:443 HTTP/1.1 x\r\n\r\n", {}, R"(malformed request line: "CONNECT a:443 HTTP/1.1 x")"},
      {"two spaces", "CONNECT  a:443 HTTP/1.1\r\n\r\n", {}, R"(malformed request line: "CONNECT  a:443 HTTP/1.1")"},
      {"empty target", "CONNECT  HTTP/1.1\r\n\r\n", {}, R"(malformed request line: "CONNECT  HTTP/1.1")"},
      {"empty line", "\r\n\r\n", {}, R"(malformed request line: "")"},
      {"control characters quoted", "CONNECT\ta:443\x01 HTTP/1.1\r\n\r\n", {},
       R"(malformed request line: "CONNECT\ta:443\u{1} HTTP/1.1")"},
      {"lower-case method is read", "connect a:443 HTTP/1.1\r\n\r\n", Wanted{"connect", "a", 443, {}, {}}, ""},
      {"HTTP/1.0", "CONNECT a:443 HTTP/1.0\r\n\r\n", Wanted{"CONNECT", "a", 443, {}, {}}, ""},
      {"absolute-form GET", "GET http://Example.COM:8080/path?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       Wanted{"GET", "example.com", 8080, {}, {}}, ""},
      {"absolute-form GET without port", "GET http://example.com/ HTTP/1.1\r\n\r\n",
       Wanted{"GET", "example.com", 80, {}, {}}, ""},
      {"bot only", with_auth("Basic YjE="), Wanted{"CONNECT", "example.com", 443, "b1", {}}, ""},
      {"bot and password", with_auth("Basic YjE6YW55dGhpbmc="), Wanted{"CONNECT", "example.com", 443, "b1", "anything"},
       ""},
      {"empty password", with_auth("Basic YjE6"), Wanted{"CONNECT", "example.com", 443, "b1", ""}, ""},
      {"scheme in any case", with_auth("bAsIc YjE="), Wanted{"CONNECT", "example.com", 443, "b1", {}}, ""},
      {"empty user is no bot", with_auth("Basic Ong="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"Bearer", with_auth("Bearer YjE="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"padding missing", with_auth("Basic YjE"), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"padding misplaced", with_auth("Basic Yj=E"), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"padding doubled", with_auth("Basic YjE=="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"unused bits set", with_auth("Basic YjF="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"URL-safe alphabet", with_auth("Basic _w=="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"not UTF-8 once decoded", with_auth("Basic /w=="), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"no space after the scheme", with_auth("Basic"), Wanted{"CONNECT", "example.com", 443, {}, {}}, ""},
      {"first header decides",
       connect("a:443", "Proxy-Authorization: Bearer x\r\nProxy-Authorization: Basic YjE=\r\n"),
       Wanted{"CONNECT", "a", 443, {}, {}}, ""},
      {"name trimmed and in any case", connect("a:443", "no colon here\r\n  PROXY-authorization \t:  Basic  YjE=  \r\n"),
       Wanted{"CONNECT", "a", 443, "b1", {}}, ""},
      {"other headers pass", connect("a:443", "X-Proxy-Authorization: Basic YjE=\r\n"), Wanted{"CONNECT", "a", 443, {}, {}},
       ""},
      // The line feed ends what a reason quotes, so credentials behind it never reach a log.
      {"credentials behind a bare line feed", "CONNECT a:443 HTTP/1.1\nProxy-Authorization: Basic YjE6czNjcmV0\r\n\r\n",
       {}, R"(malformed request line: "CONNECT a:443 HTTP/1.1"…)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = egress::parse(c.head);
    if (!c.want) {
      // ASSERT leaves the whole test on failure, so error() below is read only from a failed
      // result. The price is that later rows do not run.
      ASSERT_FALSE(got.ok());
      // Compares the full text, which also pins the quoting: the target appears as it was sent,
      // not normalized, and control characters appear escaped.
      EXPECT_EQ(got.error().to_string(), c.error);
      // The checks below dereference want, which is empty for this row.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->method, c.want->method);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
    // Compares the optionals themselves, so a missing bot and an empty one count as different.
    EXPECT_EQ(got->bot, c.want->bot);
    EXPECT_EQ(got->secret, c.want->secret);
  }
}

TEST(EgressNormalize, Table) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  const Case cases[] = {
      {"Example.COM.", "example.com"},
      {" \t\r\n\v\fexample.com... ", "example.com"},
      {"\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\u0085host\u0085", "host"},  // all White_Space
      {"\u200Bhost\uFEFF", "\u200Bhost\uFEFF"},  // zero-width space and BOM are not White_Space
      {"ÄBC.Ünï", "Äbc.Ünï"},                    // only ASCII letters are lowered
      {"...", ""},
      {"", ""},
      {"a.\u00A0.", "a.\u00A0"},  // white space first, then the dots
      {"a. ", "a"},
      {"\xff.A.", "\xff.a"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(egress::normalize(c.host), c.want);
  }
}

TEST(EgressAllowlist, Matches) {
  // Both parts must agree: the host has to match an entry and the port has to be listed.
  // "*.example.com" needs at least one label in front, so "a.example.com" passes while
  // "example.com" and ".example.com" do not.
  const egress::Allowlist list{{"api.example.org", "*.example.com"}, {443}};
  const egress::Allowlist catch_nothing{{"*."}, {443}};
  // An empty port list refuses the listed host too; it does not stand for any port.
  const egress::Allowlist no_ports{{"api.example.org"}, {}};
  const egress::Allowlist addresses{{"*.0.1", "*.1", "*.8.8", "10.0.0.1", "::1", "*.::1", "*.ffff:127.0.0.1"}, {443}};
  struct Case {
    std::string_view name;
    // A reference, so the lists above must be declared before the table and outlive it.
    const egress::Allowlist& list;
    std::string_view host;
    std::uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"exact", list, "api.example.org", 443, true},
      {"exact, upper case and trailing dot", list, "API.Example.ORG.", 443, true},
      {"exact, other port", list, "api.example.org", 80, false},
      {"exact, other host", list, "www.example.org", 443, false},
      {"one label below", list, "a.example.com", 443, true},
      {"two labels below", list, "a.b.example.com", 443, true},
      {"the domain itself", list, "example.com", 443, false},
      {"only a dot in front", list, ".example.com", 443, false},
      {"suffix without a dot", list, "aexample.com", 443, false},
      {"pattern on port 80", list, "a.example.com", 80, false},
      {"empty host", list, "", 443, false},
      {"\"*.\" matches nothing", catch_nothing, "a.b", 443, false},
      {"\"*.\" and a dot host", catch_nothing, "..", 443, false},
      {"no ports", no_ports, "api.example.org", 443, false},
      // An address passes only an entry that names it exactly, never a pattern it happens to end with.
      {"IPv4 address under a pattern", addresses, "127.0.0.1", 443, false},
      {"public IPv4 address under a pattern", addresses, "8.8.8.8", 443, false},
      {"IPv4 address listed exactly", addresses, "10.0.0.1", 443, true},
      {"IPv6 address listed exactly", addresses, "::1", 443, true},
      {"IPv4-mapped IPv6 address under a pattern", addresses, "::ffff:127.0.0.1", 443, false},
      {"a name ending like an address still matches", addresses, "host.0.1", 443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list.matches(c.host, c.port), c.want);
  }
}

TEST(EgressDebugForm, QuotesAndEscapes) {
  EXPECT_EQ(egress::debug_form(""), R"("")");
  EXPECT_EQ(egress::debug_form("a\"b\\c\r\n\t\x01\x1b\x7f\u0085é ✓"), R"("a\"b\\c\r\n\t\u{1}\u{1b}\u{7f}\u{85}é ✓")");
  // The explicit length is needed: built from the bare literal, the view would stop at the NUL and
  // be empty.
  EXPECT_EQ(egress::debug_form(std::string_view("\0", 1)), R"("\u{0}")");
  EXPECT_EQ(egress::optional_debug_form(std::optional<std::string>("b\"1")), R"(Some("b\"1"))");
  // None carries no quotes, so it cannot be confused with a present value spelling the same word.
  EXPECT_EQ(egress::optional_debug_form(std::optional<std::string>()), "None");
}

TEST(EgressSecret, ConstantTimeComparison) {
  struct Case {
    std::string_view expected, given;
    bool want;
  };
  // The near misses differ in one letter's case, or are one character too short or too long, which
  // catches a comparison that stops at the shorter length. Two empty strings do not match, so an
  // empty expected secret cannot be met by sending nothing.
  const Case cases[] = {
      {"s3cret", "s3cret", true}, {"s3cret", "s3creT", false}, {"s3cret", "s3cre", false},
      {"s3cret", "s3crets", false}, {"s3cret", "", false},     {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " / " + std::string(c.given));
    EXPECT_EQ(egress::secret_matches(c.expected, c.given), c.want);
  }
}

// Random and mutated heads: parse answers every one with a request or an error, never throws,
// and what it reads is consistent (a normalized host, a bot only with credentials).
TEST(EgressParse, RandomAndMutatedHeads) {
  // Well-formed starting points for three target forms, so that a few edits often leave a head
  // that gets past the request line and reaches target and credential reading.
  const std::string seeds[] = {
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic YjE6eA==\r\n\r\n",
      "GET http://example.com:8080/a/b HTTP/1.1\r\nProxy-Authorization: basic YjE=\r\n\r\n",
      "CONNECT [::1]:443 HTTP/1.1\r\n\r\n",
  };
  // Mixes separators with bytes that form valid and broken UTF-8. The literal is split after \x80
  // because the C that follows is a hex digit and would be read as part of the escape.
  const std::string alphabet = std::string("[]:+/=*. \r\n\t\x01\xff\xc3\xa9\x80" "CONNECTHPaBasic0123456789");
  // A fixed seed repeats the same heads on each run of one build, so a failing round can be
  // reproduced.
  std::mt19937 random(20240531);
  // Returns an index from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest
  // size_t.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 30000; ++round) {
    std::string head;
    // Rounds 0, 4, 8 and so on, 7500 of the 30000, use purely random bytes; the others edit a
    // seed.
    if (round % 4 == 0) {
      // Gives 0 to 199, so empty heads are tried as well.
      const std::size_t size = pick(200);
      for (std::size_t i = 0; i < size; ++i) head.push_back(static_cast<char>(pick(256)));
    } else {
      head = seeds[pick(std::size(seeds))];
      const std::size_t edits = 1 + pick(6);
      // An erase can empty the head, and pick must not be called with 0, so the edits stop there.
      for (std::size_t e = 0; e < edits && !head.empty(); ++e) {
        const std::size_t at = pick(head.size());
        switch (pick(4)) {
          case 0: head[at] = alphabet[pick(alphabet.size())]; break;
          // erase cuts the count off at the end of the string, so a position near the end is fine.
          case 1: head.erase(at, 1 + pick(4)); break;
          case 2: head.insert(at, 1, alphabet[pick(alphabet.size())]); break;
          // Repeats up to seven characters from elsewhere in the head. substr returns a copy, so
          // inserting into the same string is sound. The two picks may be evaluated in either
          // order, so another compiler can produce other heads from the same seed.
          default: head.insert(at, head.substr(pick(head.size()), pick(8))); break;
        }
      }
    }
    SCOPED_TRACE(egress::debug_form(head));
    // Declared outside the assertion so the checks below can use it. The placeholder message
    // matches neither accepted prefix, so it could not pass for an answer from parse.
    base::Result<egress::ProxyRequest> got = base::fail("not run");
    ASSERT_NO_THROW(got = egress::parse(head));
    if (!got.ok()) {
      const std::string& error = got.error().message();
      // The opening quote is part of each prefix, so an error must also go on to quote the input.
      EXPECT_TRUE(error.starts_with("malformed request line: \"") || error.starts_with("bad target: \"")) << error;
      continue;
    }
    // Normalizing again must change nothing; an upper-case letter or a trailing dot left in the
    // host would show up here.
    EXPECT_EQ(egress::normalize(got->host), got->host);
    EXPECT_FALSE(got->method.empty());
    EXPECT_TRUE(got->bot.value_or("x") != "") << "an empty user is no bot";
    EXPECT_TRUE(got->bot || !got->secret) << "a secret only with a bot";
  }
}

}  // namespace
