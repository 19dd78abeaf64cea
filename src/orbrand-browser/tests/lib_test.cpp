/*
 * Checks the site list and the protected port list through their public functions. Each host row
 * goes through both host_allowed and host_listed, which shows where suffix matching and exact
 * naming part ways; the address rows pass whole addresses to allowed. A seeded random run then
 * feeds arbitrary bytes in as hosts, addresses and list entries. The port tests share one
 * process-wide list, so each works in its own number range and filters the list to that range
 * before comparing contents.
 */
#include "orbrand_browser/lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace {

using orbrand_browser::allowed;
using orbrand_browser::host_allowed;
using orbrand_browser::host_listed;
using orbrand_browser::OwnPort;
using orbrand_browser::port_protected;
using orbrand_browser::protect_port;
using orbrand_browser::protected_ports;

using List = std::vector<std::string>;

// The two answers can differ either way: mail.example.com under example.com is allowed but not
// listed, while an empty host under a blank entry is listed but not allowed.
struct HostCase {
  List list;
  std::string host;
  bool allowed;
  bool listed;
};

TEST(SiteList, Hosts) {
  const List plain = {"Example.COM."};
  // A star entry also lets in example.com itself, yet host_listed is false in each of its rows.
  const List star = {"*.example.com"};
  const HostCase cases[] = {
      {plain, "example.com", true, true},
      {plain, "EXAMPLE.com.", true, true},
      {plain, "mail.example.com", true, false},
      {plain, "[example.com]", true, true},
      {plain, "badexample.com", false, false},
      {plain, "example.com.evil", false, false},
      {plain, "", false, false},
      {star, "example.com", true, false},
      {star, "a.b.example.com", true, false},
      {star, "xexample.com", false, false},
      {{"*.*.example.com"}, "a.example.com", true, false},
      {{"  example.com \t"}, "example.com", true, true},
      {{"   "}, "example.com", false, false},
      {{"   "}, "", false, true},  // an entry empty after trimming names only the empty host
      {{"*."}, "example.com", false, false},
      {{"*."}, "com", false, false},
      {{".example.com"}, "example.com", false, false},
      {{".example.com"}, "a.example.com", false, false},
      {{"a.com", "b.org"}, "x.b.org", true, false},
      {{"[::1]"}, "[::1]", false, false},  // brackets stay on the entry: an IPv6 entry never matches
      {{"::1"}, "[::1]", true, true},
      {{"10.0.0.1"}, "10.0.0.1", true, true},
      // The suffix rule holds for numbers too; stored lists carry four-part IPv4 entries only.
      {{"0.1"}, "10.0.0.1", true, false},
      {{"ex\xC3\xA4mple.com"}, "EX\xC3\x84MPLE.com", false, false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list) + " " + c.host);
    EXPECT_EQ(host_allowed(c.list, c.host), c.allowed);
    EXPECT_EQ(host_listed(c.list, c.host), c.listed);
  }
}

TEST(SiteList, Addresses) {
  const List list = {"example.com"};
  const List upper = {"EXAMPLE.COM"};
  const struct {
    List list;
    std::string address;
    bool allowed;
  } cases[] = {
      {{}, "about:blank", true},
      {list, "about:blank", true},
      {list, "about:blank#x", false},
      {list, "about:blank?x", false},
      {list, " about:blank", false},
      {list, "about:srcdoc", false},
      {list, "data:text/html,<p>hi</p>", false},
      {list, "file:///etc/passwd", false},
      {list, "javascript:alert(1)", false},
      {list, "chrome://settings/", false},
      {list, "chrome-extension://abc/x.html", false},
      {list, "ftp://example.com/", false},
      {list, "ws://example.com/", false},
      {list, "not a url", false},
      {list, "", false},
      {list, "//example.com/", false},
      {list, "example.com", false},
      {upper, "https://example.com:8443/path?q#f", true},
      {list, "https://EXAMPLE.com/", true},
      {list, "http://mail.example.com/", true},
      {list, "https://user:pw@example.com/", true},
      {list, "https://example.com.evil/", false},
      {list, "https://evil.com/?example.com", false},
      {list, "https://evil.com\\@example.com/", false},
      {list, "https://example.com\\@evil.com/", true},  // a backslash ends the host of a special URL
      {list, "https:\\\\example.com", true},
      {list, "https://ex%61mple.com/", true},
      {list, "https://example.com:99999/", false},
      {list, "https://[::1]/", false},
      {{"::1"}, "http://[::1]:8080/", true},
      {{"127.0.0.1"}, "http://0x7f.1/", true},
      {{"xn--mnchen-3ya.de"}, "https://münchen.de/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(allowed(c.list, c.address), c.allowed);
  }
}

// Matching never fails: whatever the text, an answer comes back.
TEST(SiteList, ArbitraryTextNeverFails) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const List list = {"example.com", "*.", " ", "[", "*.example.org."};
  for (int i = 0; i < 20000; ++i) {
    // Two texts in three get the prefix and so reach the host part; the rest (i = 0, 3, 6) are raw
    // bytes.
    std::string text = i % 3 ? "https://" : "";
    const int length = static_cast<int>(random() % 30);
    for (int j = 0; j < length; ++j) text += static_cast<char>(random() % 256);
    (void)host_allowed(list, text);
    (void)host_listed(list, text);
    (void)allowed(list, text);
    (void)allowed({text}, "https://example.com/");
    (void)host_allowed({text}, "example.com");
  }
}

TEST(ProtectedPorts, AddOnceAndDropEveryOccurrence) {
  protect_port(40001);
  protect_port(40002);
  protect_port(40001);
  protect_port(40003);
  // Keeps the list's own order, so the comparisons below check order as well as content.
  auto ours = [] {
    std::vector<std::uint16_t> mine;
    for (auto port : protected_ports())
      if (port >= 40001 && port <= 40003) mine.push_back(port);
    return mine;
  };
  EXPECT_EQ(ours(), (std::vector<std::uint16_t>{40001, 40002, 40003}));
  {
    OwnPort own(40002);
    OwnPort moved(std::move(own));  // only the moved-to registration removes the port
  }
  EXPECT_FALSE(port_protected(40002));
  EXPECT_EQ(ours(), (std::vector<std::uint16_t>{40001, 40003}));
  {
    // 40001 was passed to protect_port twice, yet one OwnPort going out of scope must remove it.
    OwnPort first(40001);
  }
  EXPECT_EQ(ours(), (std::vector<std::uint16_t>{40003}));
  { OwnPort last(40003); }
  EXPECT_TRUE(ours().empty());
}

TEST(ProtectedPorts, ThreadsAtOnceLeaveTheListConsistent) {
  protect_port(41000);  // a daemon port that nobody drops
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread 0 uses 41001 to 41010 and thread 7 uses 41071 to 41080. As no two threads share a
        // port, none can drop a port between another's protect_port and its check.
        const auto port = static_cast<std::uint16_t>(41001 + t * 10 + i % 10);
        protect_port(port);
        OwnPort own(port);
        EXPECT_TRUE(port_protected(port));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto ports = protected_ports();
  std::vector<std::uint16_t> mine;
  for (auto port : ports)
    if (port >= 41000 && port < 41100) mine.push_back(port);
  EXPECT_EQ(mine, std::vector<std::uint16_t>{41000});
  // adjacent_find sees only equal neighbours, hence the sort. This covers the whole list, not just
  // this test's range.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
}

}  // namespace
