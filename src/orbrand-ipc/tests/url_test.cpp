/*
 * Compares the URL parser with Node's URL, which serves as the oracle. Hand-picked addresses and
 * seeded mutations of them go to one Node process per batch as JSON; ours and the script reduce
 * each address to an object with the same keys, or null when it is refused, and expect_agreement
 * compares the two. Mutations on which Node is known to differ are filtered out by
 * node_misreads_dots, and a table covers such cases directly. Random bytes, which JSON could not
 * carry, are checked without Node: what the parser serializes must parse back to the same text.
 */
#include "orbrand_ipc/url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <random>

#include "testing/support.hpp"

namespace {

using orbrand_ipc::url::parse;
using orbrand_ipc::url::Url;

// Addresses chosen to walk every state of the parser and every percent-encode set.
const std::vector<std::string>& inputs() {
  // Built once and shared by reference. The seeded tests pick entries by random() % size(), so
  // adding or removing one changes which texts they try.
  static const std::vector<std::string> cases = {
      // schemes and their special cases
      "https://example.com/", "HTTPS://EXAMPLE.COM/A/B", "http://example.com:80/", "https://example.com:443",
      "https://example.com:8443/x", "ws://h:80/", "wss://h:443/", "ftp://h:21/", "ftp://h:22/", "http://h:0/",
      "http://h:65535/", "http://h:65536/", "http://h:00080/", "http://h:8a/", "http://h:/", "http://h:/x",
      "https://example.com:4294967376/", "web+demo://h:80/p", "a1+-.z://x", "1http://x", "http//x", "http:x",
      "http:/x", "http:\\\\x\\y", "http:///x", "https:////example.com///a", "http://", "http:", "https://:80/",
      "http://@h/", "http://a@/", "http://a:b@h/", "http://a:@h/", "http://:b@h/", "http://a@b@h/",
      "http://a:b:c@h/", "http://us er:pa ss@h/", "http://ü:ß@h/", "http://a%40:b@h/", "http://a\\b@h/",
      "http://[::1]/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:2:3:4:5:6:7:8]/",
      "http://[::ffff:192.168.0.1]/", "http://[1::]/", "http://[1:0:0:2::3:0]/", "http://[::1/", "http://[:1]/",
      "http://[1:2:3:4:5:6:7:8:9]/", "http://[g::1]/", "http://[::1.2.3]/", "http://[::1]x/", "x://[::1]/",
      "x://[::1/", "x://[v1.x]/",
      // IPv4 forms
      "http://0x7f.1/", "http://2130706433/", "http://1.2.3/", "http://0300.0250.1.1/", "http://1.2.3.4.5/",
      "http://256.1.1.1/", "http://1.2.3.256/", "http://09.1.1.1/", "http://1.2.3.4./", "http://1.2.3.4../",
      "http://0x100000000/", "http://4294967295/", "http://１２７.０.０.１/", "http://foo.0x/", "http://foo.09/",
      "http://foo.1/", "x://1.2.3/", "file://1.2.3/x",
      // domains and IDNA
      "http://ExÄmple.com/", "http://faß.de/", "http://münchen.de/", "http://xn--mnchen-3ya.de/",
      "http://%F0%9F%98%80.com/", "http://Ⅷ.com/", "http://a\u200Db.com/", "http://xn--a.com/",
      "http://ex%41mple.com/", "http://ex%00ample.com/", "http://exa mple.com/", "http://exa^mple.com/",
      "http://exa_mple.com/", "http://exa*mple.com/", "http://example..com/", "http://example.com./",
      "http://soft%C2%ADhyphen.com/", "http://%C2%AD/", "http://a.b\u3002c/", "http://-x.com/",
      "http://a<b/", "http://a%b/", "http://a%25b/", "http://a|b/", "http://a{b}/", "http://a\"b/",
      "http://a`b/", "http://a'b/", "x://a b/", "x://a<b/", "x://a%zz/", "x://a%41/", "x://ü/", "x://a\"b/",
      "x://a{b}/", "x://a^b/", "x://a|b/",
      // trimming, tabs and newlines
      "  https://example.com/  ", "\x01\x02https://example.com/\x1f", "ht\ttp://exa\nmple.com/p\ra",
      "https://example.com/\t#\nfrag", "\t\n", "", " ", "https://exam\tple.com:8\n0/",
      // backslashes
      "https:\\\\example.com\\a\\b", "http://h/a\\b", "x://h/a\\b", "x:\\\\h\\a", "file:\\\\h\\x",
      // paths and dot segments
      "http://h/a/./b", "http://h/a/../b", "http://h/a/..", "http://h/a/.", "http://h/..", "http://h/../../x",
      "http://h/a/%2e/b", "http://h/a/%2E%2e/b", "http://h/a/.%2E/b", "http://h/a/%2e./b", "http://h/a/...",
      "http://h/a/..b", "http://h/a//b", "http://h//", "http://h/a/..?q", "http://h/a/.#f", "x:/a/../b",
      "x:/a/./b/..", "x:/.//p", "x:/..//p", "x:/a/..//b", "x://h/a/../../b", "x:///a",
      "http://h/ a\"b<c>d`e{f}g^h|i", "http://h/%", "http://h/%zz%2", "http://h/é/ß/😀", "http://h/\x7f",
      "http://h/a?b/c", "http://h/a#b/c", "http://h/;a=b,c", "http://h/[x]", "http://h/a'b", "http://h/@:",
      // queries and fragments
      "http://h/?a b\"c#d", "http://h/?a'b", "x://h/?a'b", "x:/p?a'b", "http://h/?<>`{}", "http://h/?é",
      "http://h/?", "http://h/#", "http://h/?#", "http://h/#a b\"c<d>e`f", "http://h/#é#x", "http://h/#%zz",
      "http://h?q", "http://h#f", "http://h/?q=1&r=2#f?g", "x:?q", "x:#f", "x:p?q#f",
      // opaque paths
      "mailto:user@example.com", "javascript:alert(1)", "data:text/html,<p>hi</p>", "about:blank",
      "about:blank#x", "chrome://settings/", "x:a b ", "x:a b #f", "x:a b ?q", "x: a", "sc:\x01\x7f é",
      "urn:isbn:0451450523", "tel:+1-555", "x:", "x:%zz", "javascript:/*x*/1",
      // file URLs
      "file:///tmp/x", "file://localhost/tmp", "file://LOCALHOST/tmp", "file://host/share/x", "file:/x",
      "file:x", "file:", "file://", "file:///", "file:///C:/x", "file:///C|/x", "file://C:/x", "file:C:/x",
      "file:///C:/../x", "file:///c:/a/../..", "file:///C:", "file://host/C|/x", "file:..", "file:/..",
      "file:///a/b/../../..", "file://[::1]/x", "file://ex%41mple/x", "file://a b/x", "file:///x?q#f",
      "FILE:///X", "file://h:80/x", "file://user@h/x",
      // non-special hosts and authority
      "x://", "x://h", "x://h:80", "x://h:/p", "x://:80", "x://@h", "x://u:p@h:1/p?q#f", "x://H.Example/P",
      "x://h/p/", "x:/", "x://h:99999", "x://h:1a", "sc://ñ.com/", "sc://%/", "sc://a%20b/", "sc://\x1f/",
      "sc://a#b", "sc://a?b", "sc://a:b@/", "git+ssh://git@host:repo.git", "x:/\\", "x://\\h/",
  };
  return cases;
}

// Text spliced into the inputs by the mutations: the characters the parser treats apart, a few
// non-ASCII letters, percent escapes and whole pieces of addresses.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> list = {
      "/", "\\", ":", "@", "?", "#", "[", "]", ".", "..", "%", "%2e", "%41", "%zz", " ", "\t", "\n", "'", "\"",
      "<", ">", "`", "{", "}", "^", "|", "0x", "0", "1", "255", "9", "::", "é", "ß", "😀", "ü", "\u00AD",
      "\u3002", "\uFF10", "a", "Z", "-", "_", "+", "http:", "file:", "//", "x:", "C:", "c|", "localhost",
      "\x01", "\x7f", "=", ";", ",", "~", "!", "$", "&", "(", "*"};
  return list;
}

// Makes one to three random edits to its own copy of the text. The generator is taken by reference
// so that its state moves on; a copy would repeat the same edits for each call.
std::string mutate(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 3);
  for (int e = 0; e < edits; ++e) {
    // The end of the text counts as a position, so a piece can be appended. Empty text is handled
    // apart and draws no random number here.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    // Cut only at UTF-8 boundaries, so the oracle gets text it can take.
    auto boundary = [&](std::size_t i) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      return i;
    };
    // In "é" (C3 A9) an at of 1 lands on A9, a continuation byte, so start moves on to 2, the end
    // of the letter.
    const std::size_t start = boundary(at);
    switch (random() % 4) {
      // Two of the four values insert, so texts tend to grow rather than wear away.
      case 0:
      case 1:
        text.insert(start, pieces()[random() % pieces().size()]);
        break;
      case 2:
        // boundary(start + 1) finds the end of the character: for "😀" at 0 it returns 4 and all
        // four bytes go. At the end of the text there is nothing to erase, and the edit does
        // nothing.
        if (start < text.size()) text.erase(start, boundary(start + 1) - start);
        break;
      default:
        if (start < text.size()) text.replace(start, boundary(start + 1) - start, pieces()[random() % pieces().size()]);
    }
  }
  return text;
}

// Covers the spellings of ".." that the parser treats alike, in either case: "%2E." is lowered to
// "%2e.". The lowering is done by hand for ASCII, so neither the locale nor bytes above 0x7F
// affect it.
bool is_double_dot(std::string_view segment) {
  std::string lower;
  for (char c : segment) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Node's URL (ada 2.9) leaves some paths with a ".." segment unnormalised where the Standard
// removes a segment: beside a segment that only begins with "." (".b", ".^."), after a segment
// that begins with a drive letter ("c:a"), and a ".." at the end of a path of a scheme that is
// not special. Browsers and this parser follow the Standard; such inputs stay out of the
// comparison and the Standard's answers for them are in their own table.
bool node_misreads_dots(const std::string& input) {
  // Starts with one empty segment so that back() is valid from the first character. The whole
  // input is split, scheme and host included, which is coarser than the parser; a wrong guess
  // costs a comparison but hides no failure in the inputs that are kept.
  std::vector<std::string> segments(1);
  for (char c : input) {
    if (c == '/' || c == '\\' || c == '?' || c == '#') {
      segments.emplace_back();
    } else {
      segments.back() += c;
    }
  }
  // Without a ".." segment none of the known differences can arise, so the input is compared.
  if (std::none_of(segments.begin(), segments.end(), [](const auto& s) { return is_double_dot(s); })) return false;
  for (const auto& segment : segments) {
    // ".b" and "..." count here; "." and the spellings of ".." do not.
    const bool dotted = segment.starts_with('.') && segment != "." && !is_double_dot(segment);
    // More than two characters are required, so "C:" alone does not count but "c:a" does. The cast
    // is needed because isalpha is undefined for negative values, which bytes above 0x7F can be
    // where char is signed.
    const bool drive = segment.size() > 2 && std::isalpha(static_cast<unsigned char>(segment[0])) &&
                       (segment[1] == ':' || segment[1] == '|');
    if (dotted || drive) return true;
  }
  // Leaves out any address of a non-special scheme with a ".." segment, wherever it stands, which
  // is wider than the end-of-path case named above. An input this parser refuses is kept, so Node
  // must refuse it as well.
  auto scheme = parse(input);
  return scheme && !orbrand_ipc::url::is_special(scheme->scheme);
}

// The fragment set through the hash setter before serializing again.
const std::string new_fragment = "#x y\"<>`é#\t";

// The object's keys must match those the Node script writes, or every accepted address would
// differ. Each setter works on its own copy, so that clearing the fragment starts from the parsed
// address and not from the changed one. Setting "" must remove the "#" as well, as it does in
// Node.
nlohmann::json ours(const std::string& input) {
  auto url = parse(input);
  if (!url) return nullptr;
  Url changed = *url;
  changed.set_fragment(new_fragment);
  Url cleared = *url;
  cleared.set_fragment("");
  return {{"href", url->href()},         {"protocol", url->protocol()}, {"hostname", url->hostname()},
          {"port", url->port_text()},    {"pathname", url->pathname()}, {"search", url->search()},
          {"hash", url->hash()},         {"with_hash", changed.href()}, {"without_hash", cleared.href()}};
}

// Asks Node about all the addresses in one run, as starting a process for each would be slow. The
// answers keep the order of the input, with null where the URL constructor throws.
nlohmann::json node_answers(const std::vector<std::string>& urls) {
  const char* script = R"(
const fragment = process.argv[1];
let text = '';
process.stdin.on('data', d => text += d);
process.stdin.on('end', () => {
  const out = JSON.parse(text).map(s => {
    let u;
    try { u = new URL(s); } catch (e) { return null; }
    const r = {href: u.href, protocol: u.protocol, hostname: u.hostname, port: u.port,
               pathname: u.pathname, search: u.search, hash: u.hash};
    const changed = new URL(u.href); changed.hash = fragment; r.with_hash = changed.href;
    const cleared = new URL(u.href); cleared.hash = ''; r.without_hash = cleared.href;
    return r;
  });
  process.stdout.write(JSON.stringify(out));
});
)";
  // With -e there is no script path, so the first extra argument is process.argv[1]. The addresses
  // travel over stdin as JSON, which keeps control characters intact; dump() throws on invalid
  // UTF-8, which is why mutate cuts at character boundaries.
  auto run = testing_support::run({"/usr/bin/node", "-e", script, new_fragment}, nlohmann::json(urls).dump());
  // ASSERT cannot be used in a function that returns a value. After a failed run the empty array
  // makes the size check in expect_agreement stop the test, instead of parsing output that may not
  // be JSON.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json::array();
}

void expect_agreement(const std::vector<std::string>& urls) {
  auto answers = node_answers(urls);
  // Needed before indexing: reading past the end of a non-const JSON array fills it with nulls,
  // which would pass for refusals by Node.
  ASSERT_EQ(answers.size(), urls.size());
  int disagreements = 0;
  // Stops after 200 disagreements, so that one broken rule does not flood the log with thousands
  // of entries.
  for (std::size_t i = 0; i < urls.size() && disagreements < 200; ++i) {
    const auto mine = ours(urls[i]);
    if (mine != answers[i]) {
      ++disagreements;
      // Printing the input as JSON shows tabs and newlines as escapes, so it can be copied into a
      // table.
      ADD_FAILURE() << "input " << nlohmann::json(urls[i]).dump() << "\n  node: " << answers[i].dump()
                    << "\n  ours: " << mine.dump();
    }
  }
}

// Node's URL follows the same Standard and was written by nobody on this project.
TEST(Url, HandPickedInputsAgreeWithNode) {
  REQUIRE_PROGRAM("/usr/bin/node");
  // This list is not filtered, so an entry added to inputs() must be one on which Node and the
  // Standard agree.
  expect_agreement(inputs());
}

TEST(Url, MutatedInputsAgreeWithNode) {
  REQUIRE_PROGRAM("/usr/bin/node");
  std::mt19937 random(4242);
  std::vector<std::string> urls;
  // Counts the addresses that are kept, so the batch holds 4000 however many the filter turns
  // away.
  while (urls.size() < 4000) {
    auto url = mutate(inputs()[random() % inputs().size()], random);
    if (!node_misreads_dots(url)) urls.push_back(std::move(url));
  }
  expect_agreement(urls);
}

// Where Node departs from the Standard (see node_misreads_dots), the Standard's answer.
TEST(Url, DotSegmentsWhereNodeDeparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"x:/a/..", "x:/"},
      {"hta://h/..", "hta://h/"},
      {"x:/a/.b/..", "x:/a/"},
      {"x:/a/.]/b/..", "x:/a/.]/"},
      {"file:///c:a/../..", "file:///"},
      {"file:///C:\u00AD/../x", "file:///x"},
      {"file:///::a/b/.^./../.a", "file:///::a/b/.a"},
  };
  for (const auto& [input, href] : cases) {
    SCOPED_TRACE(input);
    // Ties the table to the filter: a row that the filter would let through belongs among the
    // inputs compared with Node.
    EXPECT_TRUE(node_misreads_dots(input));
    auto url = parse(input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), href);
  }
}

// What a caller reads off the parts, beyond the serialized text.
TEST(Url, Parts) {
  // One address touches each part: scheme and host are lowered, 8443 stays because it is not the
  // default for https, and "a/.." cancels out, leaving the single segment "b". The parts are held
  // without their delimiters.
  auto url = parse("HTTPS://u:p@EXAMPLE.com:8443/a/../b?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host->kind, orbrand_ipc::url::HostKind::domain);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, std::vector<std::string>{"b"});
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  // Hosts of schemes that are not special are kept as opaque text rather than read as domains.
  EXPECT_EQ(parse("x://h")->host->kind, orbrand_ipc::url::HostKind::opaque);
  // An empty host is present and differs from no host at all, which is what mailto gives on the
  // next line.
  EXPECT_EQ(parse("file:///x")->host->kind, orbrand_ipc::url::HostKind::empty);
  EXPECT_FALSE(parse("mailto:x")->host.has_value());
  EXPECT_EQ(parse("mailto:x")->opaque_path, "x");
  // parse takes no base address, so a relative reference has nothing to resolve against.
  EXPECT_FALSE(parse("/relative").has_value());
}

// No text crashes the parser or makes it loop, and what it serializes parses back to itself.
TEST(Url, RandomBytesAreHandled) {
  std::mt19937 random(99);
  for (int i = 0; i < 20000; ++i) {
    std::string input = i % 2 ? mutate(inputs()[random() % inputs().size()], random) : std::string("http://");
    const int extra = static_cast<int>(random() % 12);
    // Up to 11 bytes go in anywhere, even inside the scheme or a UTF-8 character. Such text need
    // not be valid UTF-8, which is no trouble here because it is not sent to Node.
    for (int j = 0; j < extra; ++j) input.insert(random() % (input.size() + 1), 1, static_cast<char>(random() % 256));
    SCOPED_TRACE(testing::PrintToString(input));
    auto url = parse(input);
    if (!url) continue;
    const std::string href = url->href();
    auto again = parse(href);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(again.has_value()) << href;
    EXPECT_EQ(again->href(), href);
  }
}

}  // namespace
