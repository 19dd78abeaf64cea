// Reading and acting on a real page: Debian's Chromium behind its guard, fixture pages from
// tests/fakes/pages.py on 127.0.0.1, and page content the tests build in the page itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_browser/browser.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

// Changes the load limit alone; the other options keep their defaults until RealPage sets its own.
orbrand_browser::LaunchOptions load_limit(std::chrono::milliseconds limit) {
  orbrand_browser::LaunchOptions options;
  options.load_limit = limit;
  return options;
}

using namespace orbrand_browser;
using namespace std::chrono_literals;
using base::json::raw;
namespace fs = std::filesystem;

// Serves only to check that the browser is installed; RealPage launches the wrapper under
// tests/peers instead.
constexpr const char* chromium_binary = "/usr/lib/chromium/chromium";

// The width and height in a JPEG's frame header; nothing when it has none or is cut short.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(const std::string& jpeg) {
  // Plain char may be signed, in which case the byte 0xFF would compare as -1 and no marker would
  // ever match.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(jpeg[at]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  // The furthest byte read in a pass is at + 8, so this bound keeps a picture that is cut short
  // from being read past its end.
  while (at + 9 < jpeg.size()) {
    if (byte(at) != 0xFF) return std::nullopt;
    const unsigned marker = byte(at + 1);
    const std::size_t length = byte(at + 2) * 256u + byte(at + 3);
    // Markers C0 to CF start a frame, except C4, C8 and CC, which share the range but carry no
    // picture size. The height comes before the width in the header and the pair is returned the
    // other way round: width bytes 05 00 give 5 * 256 + 0 = 1280, height bytes 03 20 give 3 * 256
    // + 32 = 800.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return std::pair{byte(at + 7) * 256u + byte(at + 8), byte(at + 5) * 256u + byte(at + 6)};
    // The length counts its own two bytes but not the two of the marker. A segment of length 16 at
    // offset 2 therefore puts the next marker at 2 + 2 + 16 = 20.
    at += 2 + length;
  }
  return std::nullopt;
}

// A port nothing listens on (it was free a moment ago).
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero from the empty braces, so bind lets the kernel choose a free one and
  // getsockname reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// FF D9 is the marker that closes a JPEG. jpeg_size stops at the frame header, so this is what
// notices a picture whose tail is missing.
bool ends_jpeg(const std::string& jpeg) {
  return jpeg.size() >= 2 && static_cast<unsigned char>(jpeg[jpeg.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(jpeg.back()) == 0xD9;
}

// One browser on the fixture page "/", listing 127.0.0.1.
struct RealPage {
  testing_support::FakeService pages{"pages"};
  testing_support::TempHome home;
  std::shared_ptr<Browser> browser;

  // Options are taken by value because attempts and the call limit are overwritten here whatever
  // the caller set; a load limit passes through to launch. If the fixture service did not start,
  // the constructor returns with browser still null, so pages.ok() has to be asserted before
  // anything else is used.
  explicit RealPage(LaunchOptions options = {}) {
    if (!pages.ok()) return;
    // Chromium is given two minutes to answer first and to answer each call: a busy machine starts
    // it slowly and lays out a large page slowly, and no row here times either.
    options.attempts = 1200;
    options.cdp.call_limit = std::chrono::minutes(2);
    const auto wrapper = (testing_support::source_dir() / "tests/peers/chromium").string();
    browser = MUST(Browser::launch(wrapper, home.path() / "profile", {"127.0.0.1"}, {}, options));
    MUST(browser->navigate(pages.url() + "/"));
  }
  ~RealPage() {
    // Members are destroyed after the destructor's body, so without this reset the profile
    // directory would be deleted while the test's browser still had it in use.
    browser.reset();
    fs::remove_all(home.path() / "profile");
  }
  // Replaces the body with `html` (and runs nothing else).
  void body(const std::string& html) {
    // dump() turns the markup into a quoted and escaped string literal, so quotes and line breaks
    // in it reach the page unharmed. The closing true becomes the script's result in place of the
    // whole markup.
    MUST(browser->eval("document.body.innerHTML = " + nlohmann::ordered_json(html).dump() + "; true"));
  }
  Json eval(const std::string& script) { return MUST(browser->eval(script)); }
};

// This has to be a macro: ASSERT_TRUE returns from the function it stands in, so inside a helper
// it would let the test run on with a null browser. The check for the program comes first, before
// anything is started.
#define REAL_PAGE(name, ...)                       \
  REQUIRE_PROGRAM(chromium_binary);                \
  RealPage name{__VA_ARGS__};                      \
  ASSERT_TRUE(name.pages.ok()) << name.pages.error()

TEST(RealPage, EvaluationAndLocation) {
  REAL_PAGE(page);
  auto& browser = *page.browser;
  EXPECT_EQ(MUST(browser.eval("undefined")), Json());
  // The promise is awaited, so the result is the settled value 6 * 7 = 42 and not the promise
  // object.
  EXPECT_EQ(MUST(browser.eval("Promise.resolve(6).then(v => v * 7)")), Json(42));
  EXPECT_EQ(MUST(browser.eval("({a: [1, 'b']})")).dump(), R"({"a":[1,"b"]})");
  // A thrown error and a syntax error both give the bare "Uncaught"; the rejected promise below
  // also brings the error's own text.
  EXPECT_EQ(browser.eval("throw new Error('nope')").error().message(), "page script failed: Uncaught");
  EXPECT_EQ(browser.eval("1 +* 2").error().message(), "page script failed: Uncaught");
  EXPECT_EQ(browser.eval("Promise.reject(new Error('nope'))").error().message(),
            "page script failed: Uncaught (in promise) Error: nope");
  EXPECT_EQ(MUST(browser.location()), (std::pair<std::string, std::string>{page.pages.url() + "/", "fixture"}));

  // A page that replaced JSON.stringify breaks every script-based reading with the reader's error.
  page.eval("JSON.stringify = () => '{'; true");
  // The lone brace returned by the replaced function is JSON that ends too early, so the parser's
  // message names a position. Looking for "at line" tells this failure from a script that threw.
  const auto reader_error = [](const auto& result) { return !result && result.error().message().find("at line") != std::string::npos; };
  EXPECT_TRUE(reader_error(browser.location())) << browser.location().error().to_string();
  EXPECT_TRUE(reader_error(browser.snapshot()));
  page.body("<button>b</button>");
  EXPECT_TRUE(reader_error(browser.target_at(5, 5)));
  EXPECT_TRUE(reader_error(browser.form_fields(std::nullopt, std::nullopt)));
}

TEST(RealPage, SnapshotOfTheSamplePage) {
  REAL_PAGE(page);
  page.body(R"(<a href="/">Home</a>
    <form action="/echo"><label for="q">Search</label> <input id="q" type="text" value="shoes">
    <input type="password" value="hunter2"> <input type="hidden" name="h" value="x">
    <button type="submit">Send</button></form><p>Some   text</p>)");
  const auto snapshot = MUST(page.browser->snapshot());
  const auto view = snapshot.render();
  // The rendered view is the title, the address and a blank line, then one line for each element,
  // then a line of three dashes and the page text. The test cuts the view at these marks.
  const std::string head = "fixture\n" + page.pages.url() + "/\n\n";
  ASSERT_EQ(view.substr(0, head.size()), head) << view;
  const auto rest = view.substr(head.size());
  EXPECT_EQ(rest.substr(0, rest.find("\n---\n")),
            "[e1] a \"Home\"\n"
            "[e2] input (text) \"Search\" = \"shoes\"\n"
            "[e3] input (password) \"\" = \"••••\" — password field: the user fills it in\n"
            "[e4] button (submit) \"Send\"\n");
  // Five is the length of the separator with its two line breaks; what follows must equal the text
  // field exactly.
  EXPECT_EQ(rest.substr(rest.find("\n---\n") + 5), snapshot.text);
  EXPECT_NE(snapshot.text.find("Some text"), std::string::npos);
  // The password's real value must appear nowhere in the view, neither in the element lines nor in
  // the text.
  EXPECT_EQ(view.find("hunter2"), std::string::npos);
  // The page has five controls, but the hidden input is left out and takes no ref, so the password
  // is at index 2 and the button is e4.
  ASSERT_EQ(snapshot.elements.size(), 4u);
  EXPECT_EQ(snapshot.elements[0].href, page.pages.url() + "/");
  EXPECT_TRUE(snapshot.elements[2].secret);
}

TEST(RealPage, SnapshotKindsVisibilityLimitsAndRefs) {
  REAL_PAGE(page);
  // The pre element sits in an ordinary string literal next to the raw one, so its \n are real
  // line breaks. In the raw part, the break inside the link's label is a real one too, and has to
  // come out as a single space.
  page.body(R"(<textarea aria-label="Note">hi</textarea><div role="button">Go</div>
    <select title="Size"><option>S</option><option selected>M</option></select>
    <input type="hidden"><button style="display:none">gone</button><button style="visibility:hidden">hid</button>
    <button style="width:0;height:0;padding:0;border:0;overflow:hidden"></button>
    <a href="/x"><span>  two
      words  </span></a>)" "<pre>a\n\n\n\n\nb</pre>");
  auto snapshot = MUST(page.browser->snapshot());
  // The textarea, the div with a button role, the select and the link count. The hidden input and
  // the buttons that are undisplayed, invisible or of zero size do not.
  ASSERT_EQ(snapshot.elements.size(), 4u) << snapshot.render();
  const auto view = snapshot.render();
  EXPECT_NE(view.find("[e1] textarea \"Note\" = \"hi\"\n"), std::string::npos) << view;
  EXPECT_NE(view.find("[e2] button \"Go\"\n"), std::string::npos) << view;
  EXPECT_NE(view.find("[e3] select (select-one) \"Size\" = \"M\"\n"), std::string::npos) << view;
  EXPECT_NE(view.find("[e4] a \"two words\"\n"), std::string::npos) << view;
  EXPECT_NE(snapshot.text.find("a\n\nb"), std::string::npos);
  EXPECT_EQ(snapshot.text.find("\n\n\n"), std::string::npos);

  // 300 matching elements list e1 to e250; text is cut at 4,000 UTF-16 units.
  page.eval(R"(document.body.innerHTML = '<button>b</button>'.repeat(300) + '<p>' + '€'.repeat(5000) + '</p>'; true)");
  snapshot = MUST(page.browser->snapshot());
  ASSERT_EQ(snapshot.elements.size(), 250u);
  EXPECT_EQ(snapshot.elements.back().ref, "e250");
  // Refs live in the page as attributes, so this shows that elements beyond the limit were not
  // marked either.
  EXPECT_EQ(page.eval("document.querySelectorAll('[data-orbrand-ref]').length"), Json(250));
  std::size_t units = 0;  // every character here is one UTF-16 unit
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: the euro sign, E2 82
  // AC, counts once.
  for (unsigned char c : snapshot.text) units += (c & 0xC0) != 0x80;
  EXPECT_EQ(units, 4000u);
  // A complete three-byte euro sign at the end shows that the cut did not split a character.
  EXPECT_EQ(snapshot.text.substr(snapshot.text.size() - 3), "€");

  // A new snapshot removes every older ref: a ref above the new count is gone, a lower one moved.
  page.eval("document.body.innerHTML = '<a href=\"/\">one</a><button>two</button>'; true");
  snapshot = MUST(page.browser->snapshot());
  EXPECT_EQ(page.browser->target("e7").error().message(), "e7 was not found; take a new snapshot of the page");
  EXPECT_EQ(MUST(page.browser->target("e2")).text, "two");
}

TEST(RealPage, TargetsAndFormFields) {
  REAL_PAGE(page);
  page.body(R"(<a href="/next" style="position:absolute;left:0;top:0;width:300px;height:100px;display:block">
      <span id="inner" style="position:absolute;left:10px;top:10px">inside</span></a>
    <iframe style="position:absolute;left:0;top:200px;width:100px;height:100px"></iframe>
    <svg style="position:absolute;left:200px;top:200px" width="50" height="50"><rect width="50" height="50"/></svg>
    <form action="/echo" method="post" style="position:absolute;left:0;top:400px">
      <input name="who" value="  ann  "><input type="checkbox" name="agree" checked>
      <input type="radio" name="r" value="a"><input type="radio" name="r" value="b" checked>
      <input name="card_cvc" value="123"><select name="s"><option>one</option><option selected>two</option></select>
      <button id="send">Send</button></form>
    <input name="outside" style="position:absolute;left:0;top:600px" value="o">)");
  auto& browser = *page.browser;
  EXPECT_EQ(browser.target("e999").error().message(), "e999 was not found; take a new snapshot of the page");

  // The point lies on the span, but the answer is the link around it. The coordinates stay those
  // asked for and do not move to the link's centre.
  const auto link = MUST(browser.target_at(20, 15));
  EXPECT_EQ(link.tag, "a");
  EXPECT_EQ(link.x, 20);
  EXPECT_EQ(link.y, 15);
  EXPECT_EQ(link.href, page.pages.url() + "/next");
  EXPECT_FALSE(link.opaque);
  EXPECT_FALSE(link.submits);
  EXPECT_EQ(browser.target_at(1300, 10).error().message(), "there is nothing at (1300, 10)");
  // Coordinates in the message keep a fraction when there is one and print a large number in full,
  // not as 1e+09.
  EXPECT_EQ(browser.target_at(12.5, 1e9).error().message(), "there is nothing at (12.5, 1000000000)");
  EXPECT_TRUE(MUST(browser.target_at(50, 250)).opaque);
  EXPECT_EQ(MUST(browser.target_at(225, 225)).tag, "rect");  // the hit itself; its root is checked next
  // describe is script source, so it is pasted in front of a call. It returns JSON text, which is
  // parsed within the page to get at the one field.
  EXPECT_TRUE(MUST(browser.eval("(() => { " + std::string(scripts::describe) +
                                " return JSON.parse(describe(document.querySelector('svg'), 0, 0)).opaque; })()")) ==
              Json(true));

  // The snapshot must come first: it writes the ref attribute that the next line reads from the
  // button.
  MUST(browser.snapshot());
  const auto send = MUST(browser.eval("document.getElementById('send').getAttribute('data-orbrand-ref')"));
  const auto button = MUST(browser.target(raw(send).get<std::string>()));
  EXPECT_TRUE(button.submits);
  EXPECT_EQ(button.form_action, page.pages.url() + "/echo");
  EXPECT_EQ(button.form_method, "post");
  EXPECT_TRUE(button.money);  // the form has a field named card_cvc

  const auto fields = MUST(browser.form_fields(raw(send).get<std::string>(), std::nullopt));
  std::vector<std::string> shown;
  for (const auto& field : fields) shown.push_back(field.label + "=" + field.value + (field.secret ? " secret" : ""));
  // Values are trimmed ("  ann  " becomes "ann"), a ticked box is shown as a mark, a radio group
  // gives one entry with the checked choice, and a select gives the chosen option. The button adds
  // no entry.
  EXPECT_EQ(shown, (std::vector<std::string>{"who=ann", "agree=☑", "r=b", "card_cvc=123 secret", "s=two"}));
  const auto whole = MUST(browser.form_fields(std::nullopt, std::nullopt));
  EXPECT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole.back().label, "outside");
  // The point (5, 605) hits the input named outside, so the answer covers the whole page: the
  // form's five fields plus that one. The point (5, 405) is in the form that starts at 400 and
  // gives just its five.
  EXPECT_EQ(MUST(browser.form_fields(std::nullopt, std::pair{5.0, 605.0})).size(), 6u);  // no form there
  EXPECT_EQ(MUST(browser.form_fields(std::nullopt, std::pair{5.0, 405.0})).size(), 5u);
}

TEST(RealPage, MoneyOnThePage) {
  REAL_PAGE(page);
  struct Row {
    std::string html;
    bool money;
  };
  // The near misses matter as much as the hits: "EUR 5" counts but "kroner 5" does not, and "19.99
  // usd" counts but "12.5 kr" does not.
  const std::vector<Row> rows = {
      {"<p>Total 1 234,50 kr</p>", true},       {"<p>Pay EUR 5 now</p>", true},
      {"<input name=\"cardNumber\">", true},    {"<input id=\"my-card\">", true},
      {"<input autocomplete=\"cc-exp\">", true}, {"<input autocomplete=\"transaction-amount\">", true},
      {"<p>Only 12.5 kr</p>", false},           {"<p>19.99 usd</p>", true},
      {"<p>kroner 5</p>", false},               {"<p>Nothing to pay</p>", false},
  };
  for (const auto& row : rows) {
    // The button comes first and has a fixed size, so (10, 10) hits it in each row. It says
    // nothing of money itself; the answer comes from the markup placed after it.
    page.body("<button style=\"width:100px;height:40px\">b</button>" + row.html);
    EXPECT_EQ(MUST(page.browser->target_at(10, 10)).money, row.money) << row.html;
  }
}

TEST(RealPage, TypingClickingAndFilling) {
  REAL_PAGE(page);
  auto& browser = *page.browser;
  // The submit handler records the value and returns false, which keeps the page in place so that
  // window.sent can be read afterwards.
  page.body(R"(<form id="f" onsubmit="window.sent = document.getElementById('q').value; return false">
      <input id="q" style="width:300px;height:30px"></form>
    <div id="big" style="position:absolute;left:0;top:100px;width:600px;height:300px"
         onclick="window.at = [event.clientX, event.clientY]"></div>
    <input id="card" autocomplete="cc-number" style="position:absolute;left:0;top:450px">
    <input id="code" autocomplete="one-time-code" style="position:absolute;left:0;top:500px">
    <input id="pw" type="password" style="position:absolute;left:0;top:550px">
    <input id="odd" style="position:absolute;left:0;top:600px">)");
  // Keys go to whatever has the focus, so the field must have it before the first one is sent.
  page.eval("document.getElementById('q').focus(); true");
  browser.key("h", "h", 0);
  browser.key("I", "I", 8);
  MUST(browser.type_text(" there"));
  EXPECT_EQ(page.eval("document.getElementById('q').value"), Json("hI there"));
  browser.key("Enter", std::nullopt, 0);
  // The value is read inside the page after 200 ms, which leaves time for Enter to submit the form
  // and run its handler.
  EXPECT_EQ(page.eval("new Promise(r => setTimeout(() => r(window.sent), 200))"), Json("hI there"));

  // click_at presses exactly at the point, not at the element's centre.
  const auto clicked = MUST(browser.click_at(25, 130));
  EXPECT_EQ(clicked.tag, "div");
  // The div spans 0 to 600 across and 100 to 400 down; a click at its centre would have recorded
  // [300,250].
  EXPECT_EQ(page.eval("window.at"), MUST(Json::parse("[25,130]")));

  // Gives the fields their refs; ref_of below reads them back from the attributes, so a snapshot
  // has to precede it.
  MUST(browser.snapshot());
  const auto ref_of = [&](const std::string& id) {
    return raw(page.eval("document.getElementById('" + id + "').getAttribute('data-orbrand-ref')")).get<std::string>();
  };
  const std::string refused = "password fields are filled in by the user, never by the bot";
  MUST(browser.fill(ref_of("card"), "4111 1111"));
  EXPECT_EQ(page.eval("document.getElementById('card').value"), Json("4111 1111"));
  EXPECT_EQ(browser.fill(ref_of("pw"), "hunter2").error().message(), refused);
  EXPECT_EQ(browser.fill(ref_of("code"), "123456").error().message(), refused);
  // A refusal must also leave the fields untouched, not merely report an error.
  EXPECT_EQ(page.eval("document.getElementById('pw').value + document.getElementById('code').value"), Json(""));
  // Typing names no ref and acts on the focused field, so each field is clicked first and the
  // focus confirmed. The card field is refused here although fill accepted it above: the two calls
  // do not share the same rule.
  for (const std::string id : {"card", "code", "pw"}) {
    MUST(browser.click(ref_of(id)));
    EXPECT_EQ(page.eval("document.activeElement.id"), Json(id));
    EXPECT_EQ(browser.type_text("9").error().message(), refused) << id;
  }
  EXPECT_EQ(page.eval("document.getElementById('card').value"), Json("4111 1111"));

  // A ref with quotes and a backslash reaches the fill script intact; filling replaces the content.
  page.eval(R"(const odd = document.getElementById('odd'); odd.value = 'old'; odd.setAttribute('data-orbrand-ref', 'a"b\\c'); true)");
  MUST(browser.fill("a\"b\\c", "new"));
  EXPECT_EQ(page.eval("document.getElementById('odd').value"), Json("new"));
  EXPECT_EQ(browser.fill("e999", "x").error().message(), "e999 was not found; take a new snapshot of the page");
}

TEST(RealPage, PressWaitsForTheLoadAndQuiet) {
  REAL_PAGE(page);
  auto& browser = *page.browser;
  MUST(browser.navigate(page.pages.url() + "/to-hang"));
  // A point that starts nothing: the load wait, then one evaluation of a complete page.
  auto before = browser.evaluations();
  MUST(browser.press(700, 600));
  // The counter keeps running across calls, so only the difference from the value saved before the
  // press is meaningful.
  EXPECT_EQ(browser.evaluations() - before, 1u);
  // A link to a page that never finishes: twenty evaluations, then success all the same.
  before = browser.evaluations();
  MUST(browser.press(100, 100));
  EXPECT_EQ(browser.evaluations() - before, 20u);
  // location runs a script of its own, so it is called only after the count has been compared.
  EXPECT_EQ(MUST(browser.location()).second, "hanging");
}

TEST(RealPage, NavigationText) {
  REQUIRE_PROGRAM(chromium_binary);
  // Every navigation here waits up to this limit, so it is long beside a page load on a busy
  // machine; the hanging page then takes the whole of it.
  const auto limit = 20s;
  RealPage page(load_limit(limit));
  ASSERT_TRUE(page.pages.ok()) << page.pages.error();
  auto& browser = *page.browser;
  EXPECT_EQ(MUST(browser.navigate(page.pages.url() + "/refused")),
            (std::pair<std::string, std::string>{page.pages.url() + "/refused", "refused"}));
  EXPECT_EQ(browser.navigate("http://example.org/").error().message(),
            "http://example.org/ is not on the list of sites the bot may use");
  EXPECT_EQ(MUST(browser.navigate("about:blank")).first, "about:blank");

  // A listed https: address with nothing listening: the guard answers the tunnel with 502.
  const std::string nobody = "https://127.0.0.1:" + std::to_string(unused_port()) + "/";
  EXPECT_EQ(browser.navigate(nobody).error().message(), "could not open " + nobody + ": net::ERR_TUNNEL_CONNECTION_FAILED");

  // A page whose body never ends returns when the load limit passes, as it is then.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(MUST(browser.navigate(page.pages.url() + "/hang")),
            (std::pair<std::string, std::string>{page.pages.url() + "/hang", "hanging"}));
  // Only a lower bound is checked: returning earlier would mean the load was not waited for, while
  // a busy machine may add any amount on top.
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);

  MUST(browser.navigate(page.pages.url() + "/"));
  EXPECT_EQ(MUST(browser.text()), "fixture page");
  // A megabyte of words. Chromium's own layout of 10 MB takes 5 s on an idle machine (one 10 MB word
  // 30 s), which on a loaded one runs into the call limit: that is then the page's time-out error.
  page.eval("document.body.textContent = 'word '.repeat(200 * 1024); true");
  // The page holds 5 * 204,800 = 1,024,000 characters, and the text is cut to 20,000. They are all
  // ASCII, so bytes and characters agree.
  EXPECT_EQ(MUST(browser.text()).size(), 20000u);
  // With the body gone, document.body is null; both readings must then give empty text and not a
  // script error.
  page.eval("document.body.remove(); true");
  EXPECT_EQ(MUST(browser.text()), "");
  EXPECT_EQ(MUST(browser.snapshot()).text, "");
}

TEST(RealPage, ScreenshotAndScreencast) {
  REAL_PAGE(page);
  auto& browser = *page.browser;
  const auto picture = base::base64::decode(MUST(browser.screenshot()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(jpeg_size(*picture), (std::pair{1280u, 800u}));
  EXPECT_TRUE(ends_jpeg(*picture));

  // The background changes with each animation frame, since a page that stays still gives the
  // screencast no new pictures to send.
  page.eval(R"(let hue = 0; (function spin() { document.body.style.background = `hsl(${hue = (hue + 7) % 360}, 80%, 50%)`;
      requestAnimationFrame(spin); })(); true)");
  // The sending end moves into the browser and the test keeps the receiving end, from which it
  // takes the frames.
  auto [sender, receiver] = frame_channel();
  MUST(browser.start_screencast(std::move(sender)));
  int frames = 0;
  // Ends at five frames or after about 30 seconds. A second without a frame is no failure, just
  // another turn of the loop; the count after the loop decides.
  for (const auto deadline = std::chrono::steady_clock::now() + 30s; frames < 5 && std::chrono::steady_clock::now() < deadline;) {
    auto frame = receiver.receive_for(1s);
    if (!frame) continue;
    ++frames;
    const auto size = jpeg_size(frame->jpeg);
    ASSERT_TRUE(size);
    EXPECT_TRUE(ends_jpeg(frame->jpeg));
    // The size stated beside the frame must match the one in the JPEG's own header. It may be
    // smaller than the 1280 by 800 page, but not larger.
    EXPECT_EQ(size->first, frame->width);
    EXPECT_EQ(size->second, frame->height);
    EXPECT_LE(frame->width, 1280u);
    EXPECT_LE(frame->height, 800u);
  }
  EXPECT_EQ(frames, 5);
  MUST(browser.stop_screencast());
}

TEST(RealPage, HostilePagesGiveErrorsOrBoundedResults) {
  REAL_PAGE(page);
  auto& browser = *page.browser;
  // 100,000 elements.
  page.eval("document.body.innerHTML = '<button>b</button>'.repeat(100000); true");
  EXPECT_EQ(MUST(browser.snapshot()).elements.size(), 250u);
  // A document that rewrites itself while it is being read.
  page.eval(R"(new MutationObserver(() => { if (document.body.childElementCount < 5)
      document.body.append(document.createElement('button')); }).observe(document.body, {attributes: true, subtree: true});
      setInterval(() => { document.body.innerHTML = '<a href="/">' + Math.random() + '</a>'; }, 1); true)");
  // The observer watches attributes, so the refs a snapshot writes can themselves set off more
  // buttons, while a timer keeps replacing the body. What is found cannot be foretold, so each of
  // the five tries must only succeed and stay within 250 elements.
  for (int i = 0; i < 5; ++i) {
    const auto snapshot = browser.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_LE(snapshot->elements.size(), 250u);
  }
  // Loading the page again gives a new document, free of the timer and the observer, which would
  // otherwise replace the input used next.
  MUST(browser.navigate(page.pages.url() + "/"));
  // Getters that throw.
  page.body("<input value='v'>");
  // The getter is replaced on the prototype, so reading the value of the input above throws. Both
  // readers must pass that on as a script error and not return partial results.
  page.eval("Object.defineProperty(HTMLInputElement.prototype, 'value', {get() { throw new Error('no'); }}); true");
  EXPECT_EQ(browser.snapshot().error().message(), "page script failed: Uncaught");
  EXPECT_EQ(browser.form_fields(std::nullopt, std::nullopt).error().message(), "page script failed: Uncaught");
}

}  // namespace
