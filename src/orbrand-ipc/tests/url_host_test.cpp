#include "orbrand_ipc/url_host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "testing/support.hpp"

namespace {

using orbrand_ipc::url::HostKind;
using orbrand_ipc::url::parse_host;
using orbrand_ipc::url::parse_http_authority;

struct UrlCase {
  std::string rest;  // parsed as "http://" + rest + "/"
  std::optional<std::string> host;  // nothing: the parse fails
  std::optional<std::uint16_t> port = std::nullopt;
  std::string username = "";
  // Node's URL (ada 2.9) checks only part of the Bidi rule, and takes an "xn--" label that
  // decodes to ASCII alone; ICU, and the browsers built on it, refuse both, as UTS #46 does.
  bool node_differs = false;
};

std::string a_long_label() { return std::string(70, 'a') + ".com"; }

// Pieces of typed site lists as they reach the URL parser, with what browsers make of them.
const std::vector<UrlCase>& url_cases() {
  static const std::vector<UrlCase> cases = {
      // IDNA
      {"ExÄmple.com", "xn--exmple-cua.com"},
      {"faß.de", "xn--fa-hia.de"},  // nontransitional: ß stays a letter of its own
      {"xn--a.com", std::nullopt},
      {"xn--e0x-.com", std::nullopt, std::nullopt, "", true},
      {"münchen.de", "xn--mnchen-3ya.de"},
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"%F0%9F%98%80.com", "xn--e28h.com"},
      {"EXAMPLE.COM", "example.com"},
      {"Ⅷ.com", "viii.com"},
      {"a\u200Db.com", std::nullopt},  // a joiner outside its context
      {"0\u05D0.com", std::nullopt, std::nullopt, "", true},  // a label may not begin with a digit
      {"a\u05D0.com", std::nullopt, std::nullopt, "", true},  // nor mix left-to-right and right-to-left
      {"1.\u05D0", std::nullopt, std::nullopt, "", true},     // every label of a Bidi domain counts
      {"\u05D0a.com", std::nullopt},
      {"\u05D0.a1.com", "xn--4db.a1.com"},
      {"\u0627\u0031.com", "xn--1-ymc.com"},
      {"\u0308a.com", std::nullopt},  // a label may not begin with a combining mark
      {"-example.com", "-example.com"},  // hyphen rules are off
      {"ab--cd.com", "ab--cd.com"},
      {a_long_label(), a_long_label()},  // so are DNS lengths
      {"example..com", "example..com"},
      {"soft%C2%ADhyphen.com", "softhyphen.com"},
      {"%C2%AD", std::nullopt},  // maps to nothing
      // percent-decoding and forbidden code points
      {"ex%41mple.com", "example.com"},
      {"ex%00ample.com", std::nullopt},
      {"exa%zzmple.com", std::nullopt},
      {"ex%C3ample.com", std::nullopt},  // not UTF-8 once decoded
      {"exa mple.com", std::nullopt},
      {"exa^mple.com", std::nullopt},
      {"a[b].com", std::nullopt},
      {"exa_mple.com", "exa_mple.com"},
      {"exa*mple.com", "exa*mple.com"},
      // IPv4
      {"0x7f.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"1.2.3", "1.2.0.3"},
      {"1.256", "1.0.1.0"},
      {"0300.0250.1.1", "192.168.1.1"},
      {"0x.0X.0", "0.0.0.0"},
      {"１２７.０.０.１", "127.0.0.1"},
      {"0x100000000", std::nullopt},
      {"4294967295", "255.255.255.255"},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"09.1.1.1", std::nullopt},
      {"1..2", std::nullopt},
      {"foo.09", std::nullopt},
      {"foo.0x", std::nullopt},
      {"09.foo", "09.foo"},
      // IPv6
      {"[::1]", "[::1]"},
      {"[::ffff:192.168.1.1]", "[::ffff:c0a8:101]"},
      {"[0:0:1:0:0:0:0:1]", "[0:0:1::1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]"},
      {"[::1", std::nullopt},
      {"[g::1]", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"[::1.2.3.04]", std::nullopt},
      {"[::1]x", std::nullopt},
      // ports and user information
      {"example.com:80", "example.com"},
      {"example.com:0080", "example.com"},
      {"example.com:", "example.com"},
      {"example.com:8080", "example.com", 8080},
      {"[::1]:8080", "[::1]", 8080},
      {"example.com:65536", std::nullopt},
      {"example.com:8o", std::nullopt},
      {"user@example.com", "example.com", std::nullopt, "user"},
      {":@example.com", "example.com"},
      {"@@example.com", "example.com", std::nullopt, "%40"},
      {"a b@example.com", "example.com", std::nullopt, "a%20b"},
      {"@", std::nullopt},
      // backslashes and the like end the host, as slashes do
      {"exa\\mple.com", "exa"},
      {"\\example.com", "example.com"},
      {"ex\tam\rple.com", "example.com"},
      {"", std::nullopt},
  };
  return cases;
}

TEST(UrlHost, ParsesTheTable) {
  for (const auto& c : url_cases()) {
    SCOPED_TRACE(c.rest);
    auto got = parse_http_authority("http://" + c.rest + "/");
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host.text, *c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->username, c.username);
  }
}

TEST(UrlHost, KindsAndOtherSchemes) {
  EXPECT_EQ(parse_host("0x7f.1")->kind, HostKind::ipv4);
  EXPECT_EQ(parse_host("[::1]")->kind, HostKind::ipv6);
  EXPECT_EQ(parse_host("example.com")->kind, HostKind::domain);
  EXPECT_FALSE(parse_host("").has_value());
  EXPECT_EQ(parse_http_authority("HTTP://Example.com")->host.text, "example.com");
  EXPECT_EQ(parse_http_authority("  http:example.com/x ")->host.text, "example.com");
  EXPECT_FALSE(parse_http_authority("https://example.com/").has_value());
  EXPECT_FALSE(parse_http_authority("example.com").has_value());
  EXPECT_FALSE(parse_http_authority("http://").has_value());
}

// Node's URL implements the Standard: every case of the table, in one run.
TEST(UrlHost, AgreesWithNode) {
  REQUIRE_PROGRAM("/usr/bin/node");
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& c : url_cases()) {
    if (!c.node_differs) urls.push_back("http://" + c.rest + "/");
  }
  const char* script = R"(
let text = '';
process.stdin.on('data', d => text += d);
process.stdin.on('end', () => {
  const out = JSON.parse(text).map(s => {
    try { const u = new URL(s); return {host: u.hostname, port: u.port, username: u.username}; }
    catch (e) { return null; }
  });
  process.stdout.write(JSON.stringify(out));
});
)";
  auto run = testing_support::run({"/usr/bin/node", "-e", script}, urls.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto answers = nlohmann::json::parse(run.out);
  ASSERT_EQ(answers.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string url = urls[i];
    SCOPED_TRACE(url);
    auto ours = parse_http_authority(url);
    ASSERT_EQ(ours.has_value(), !answers[i].is_null());
    if (!ours) continue;
    EXPECT_EQ(ours->host.text, answers[i]["host"].get<std::string>());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", answers[i]["port"].get<std::string>());
    EXPECT_EQ(ours->username, answers[i]["username"].get<std::string>());
  }
}

// No byte string crashes the parser or makes it loop; what it accepts is a fixed point.
TEST(UrlHost, RandomBytesAreHandled) {
  const std::string alphabet = "0123456789abcdefxX.:[]%@\\/ \t-_*";
  const std::string odd[] = {"\xC3\xA4", "\xE2\x80\x8D", "\xD7\x90", "\xFF", "\xC3", "%00", "%C3", "xn--", "::", "0x"};
  std::mt19937 random(1729);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) {
      switch (random() % 4) {
        case 0: input += static_cast<char>(random() % 256); break;
        case 1: input += odd[random() % std::size(odd)]; break;
        default: input += alphabet[random() % alphabet.size()];
      }
    }
    SCOPED_TRACE(testing::PrintToString(input));
    if (auto host = parse_host(input)) {
      for (unsigned char c : host->text) ASSERT_LT(c, 0x80);
      auto again = parse_host(host->text);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *host);
    }
    (void)parse_http_authority("http://" + input + "/");
    (void)parse_http_authority(input);
  }
}

}  // namespace
