// The browser tools of a bot: the catalogue, which clicks need the user, the pinned form and its
// digest (against Python's hashlib and json), and the tools, cards and approved clicks on fixture
// pages in Debian's Chromium, directly and through the real gateway with the MCP SDK's client.

#include "orbrand_engine/browser_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "base/uuid.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_browser::FormField;
using orbrand_browser::Target;
using orbrand_engine::BrowserTools;
using orbrand_engine::Browsers;
using orbrand_policy::ActionClass;
using Json = nlohmann::ordered_json;
namespace cmd = orbrand_ipc::browser_command;

// The tests check for this path before they need a browser. Which program is launched is set apart
// from it, through ORBRAND_CHROME in ToolsWorld.
const char* const chromium = "/usr/lib/chromium/chromium";

// Lets a test write arguments as a JSON literal. Json is the ordered variant of nlohmann, so keys
// stay in the order written, which the tests comparing dumped text and key lists depend on.
base::json::Value value(const Json& json) { return base::json::from_raw(json); }

// A store and shared state with the bots' browsers and the tools over them; no browser starts
// until a test calls a tool.
struct ToolsWorld {
  // Members are built before this body runs, in the order they are declared: the environment
  // settings first, then the store and the page server. The browsers and the tools are made here
  // because they need the finished world.
  ToolsWorld() {
    orbrand_engine::BrowsersOptions options;
    // With an hour between ticks, none falls due during a test that ends sooner.
    options.tick = 1h;
    // Chromium given two minutes to answer first and a page a minute to load: a busy machine
    // starts it slowly, and no row here times either limit.
    options.launch.attempts = 1200;
    options.launch.load_limit = 60s;
    browsers = MUST(Browsers::make(world.shared, world.home.path(), std::move(options)));
    tools = std::make_shared<BrowserTools>(browsers, world.shared);
    // The bot may use the loopback address alone, where the fixture pages are served. So a fixture
    // page opens, while example.org serves as the site that is not listed.
    bot = world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  }
  // A destructor's body runs before the members are destroyed, so the browsers are closed while
  // the tools, the store and the page server still exist.
  ~ToolsWorld() { browsers->close_all(); }

  // Returns the result untouched, for tests that look at the kind of outcome. text() builds on it
  // and demands success; error() builds on it and demands failure.
  base::Result<orbrand_connectors::Outcome> call(const std::string& tool, const Json& args = Json::object()) {
    return tools->call(bot, tool, value(args));
  }
  std::string text(const std::string& tool, const Json& args = Json::object()) {
    return MUST(call(tool, args)).text();
  }
  // A call that unexpectedly succeeds becomes a text starting with "(no error: ", so the
  // comparison in the test fails and shows what the tool answered, instead of reading an error
  // that is not there.
  std::string error(const std::string& tool, const Json& args = Json::object()) {
    auto got = call(tool, args);
    if (got) return "(no error: " + got->text() + ")";
    return got.error().to_string();
  }
  // The state key is a decimal counter held as text. Opening, filling, typing, going back and
  // internal clicks raise it by one; reading, failed calls and an approved send click leave it
  // alone.
  std::uint64_t count() { return std::stoull(*tools->state_key(bot)); }
  // Runs a script straight in the bot's browser, past the tools. It therefore leaves the counter
  // as it was and also works while the user has control, which lets a test play the user or a page
  // script.
  Json eval(const std::string& script) {
    return base::json::raw(MUST(MUST(browsers->get(bot))->eval(script)));
  }
  // The ref the latest snapshot gave the first element whose line holds the text.
  std::string ref_of(const std::string& words) {
    // Takes a new snapshot of its own, so the ref belongs to the page as it is now. The search is
    // case-sensitive and stops at the first hit, so the words must be distinctive on that page.
    const auto snapshot = MUST(MUST(browsers->get(bot))->snapshot());
    for (const auto& element : snapshot.elements)
      if (element.name.find(words) != std::string::npos) return element.ref;
    // ADD_FAILURE marks the test as failed but does not leave it, so a ref must still be returned.
    // The rendered snapshot in the message shows which names the page did offer.
    ADD_FAILURE() << "no element " << words << " in\n" << snapshot.render();
    return "e0";
  }
  // Asks the page server how many POSTs it has received, which is the proof of whether a form was
  // really submitted. The request is made by a Python child process; if that prints nothing,
  // std::stoi throws and the test fails.
  int posts() {
    const auto got = testing_support::python(
        "import sys, urllib.request\nprint(urllib.request.urlopen(sys.argv[1]).read().decode())",
        {pages.url() + "/posts"});
    return std::stoi(got.out);
  }
  std::vector<tavik_core::model::TranscriptItem> thread() { return MUST(world.store->lock()->items(bot, std::nullopt, 100)); }

  // The environment settings stand before the world and the browsers so that they are in force
  // before either is made and, as members are destroyed in reverse, are put back after both are
  // gone.
  testing_support::ScopedEnv chrome{"ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str()};
  testing_support::ScopedEnv fonts{"FONTCONFIG_PATH", "/etc/fonts"};
  shared_test::World world;
  std::shared_ptr<Browsers> browsers;
  std::shared_ptr<BrowserTools> tools;
  std::string bot;
  testing_support::FakeService pages{"pages"};
};

// A macro and not a function, because ASSERT_TRUE returns from the function it is written in and
// must end the test itself. The program check comes before the world is declared, and the last
// line has no semicolon so that the caller can add one.
#define CHROMIUM_WORLD(name)      \
  REQUIRE_PROGRAM(chromium);      \
  ToolsWorld name;                \
  ASSERT_TRUE(name.pages.ok()) << name.pages.error()

// ---------------------------------------------------------------------------------------------
// Without a browser

TEST(BrowserCatalogue, TheTenToolsInOrderWithTheirClassesAndSchemas) {
  shared_test::World world;
  BrowserTools tools(MUST(Browsers::make(world.shared, world.home.path())), world.shared);
  EXPECT_EQ(tools.id(), "browser");
  EXPECT_EQ(tools.label(), "Browser");
  // The order of the rows is part of what is tested: row i is compared with the tool at position
  // i. A new tool needs its row at the same place as in the catalogue.
  const struct {
    const char* name;
    ActionClass klass;
    const char* description;
  } want[] = {
      {"browser_open", ActionClass::Read, "Open a page in your browser. Only the sites you are allowed to use open."},
      {"browser_snapshot", ActionClass::Read,
       "What is on the page now: its text, and every link, button and field with a [ref] to act on."},
      {"browser_read", ActionClass::Read, "The page's full visible text."},
      {"browser_fill", ActionClass::Draft,
       "Type text into a field (replacing what is there). Never passwords or codes: the user fills those."},
      {"browser_click", ActionClass::Internal,
       "Click a link or button. A click that sends, submits, pays, deletes or publishes waits for the user's "
       "approval. `label` is the element's text as the snapshot showed it."},
      {"browser_screenshot", ActionClass::Read,
       "A picture of the page (1280 × 800). Only when browser_snapshot does not show what you need: a canvas, a "
       "map, an unusual widget. Costs far more than a snapshot."},
      {"browser_click_at", ActionClass::Internal,
       "Click a point on the page, in the screenshot's pixels, when there is no [ref] for it. Like browser_click, "
       "a click that sends, submits, pays, deletes or publishes waits for the user's approval, and so does one "
       "Orbrand cannot see into. `label` is what you see at that point."},
      {"browser_type", ActionClass::Draft,
       "Type text where the cursor is, after browser_click_at on a field. Never passwords or codes."},
      {"browser_back", ActionClass::Read, "Go back a page."},
      {"browser_request_login", ActionClass::Draft,
       "When a site needs the user to sign in: ask them to, in the browser, themselves. Then stop and wait until "
       "they say they are done. Never ask for passwords or codes in the chat."},
  };
  const auto specs = tools.tools();
  // An ASSERT, because the loop below indexes `want` by the number of specs and would read past
  // its end if the catalogue had grown.
  ASSERT_EQ(specs.size(), std::size(want));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(specs[i].name, want[i].name);
    EXPECT_EQ(specs[i].klass, want[i].klass);
    EXPECT_EQ(specs[i].description, want[i].description);
    EXPECT_TRUE(base::json::raw(specs[i].schema).is_object());
  }
  // Comparing the dumped text makes the order of the keys count as well as their content. Three
  // shapes are pinned in full: text arguments here, then numbers, then a tool that takes no
  // arguments.
  EXPECT_EQ(specs[3].schema.dump(),
            R"({"type":"object","properties":{"ref":{"type":"string","description":"the [ref] from browser_snapshot, )"
            R"(e.g. e7"},"text":{"type":"string"}},"required":["ref","text"]})");
  // The coordinates are "number" and not "integer", in keeping with point(), which accepts a
  // fraction such as 12.5.
  EXPECT_EQ(specs[6].schema.dump(),
            R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"label":{"type":"string"}},)"
            R"("required":["x","y","label"]})");
  EXPECT_EQ(specs[1].schema.dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(base::json::raw(specs[4].schema)["properties"]["ref"], base::json::raw(specs[3].schema)["properties"]["ref"]);
}

// Builds a target with just the traits a row needs. The method is set even when the element does
// not submit, so that a plain button inside a post form can be described; the action address is
// set for submitting elements alone.
Target element(std::string text, bool submits = false, std::optional<std::string> method = std::nullopt,
               bool opaque = false, bool money = false) {
  Target t;
  t.text = std::move(text);
  t.submits = submits;
  t.form_method = std::move(method);
  if (submits) t.form_action = "https://x.test/go";
  t.opaque = opaque;
  t.money = money;
  return t;
}

// Words are matched whole and without regard to case: "SEND" is Send, but "Sender" and "Deleted
// items" stay Internal. Where two words compete the graver one wins, so "Delete and send" is
// Destructive. Without a telling word the behaviour decides: a submitting POST is Send, and
// Finance when there is money on the page. Money alone does not raise an element that does not
// submit, while an opaque one is at least Send.
TEST(ClickClass, WordsThenWhatTheElementDoes) {
  const struct {
    const char* name;
    Target target;
    ActionClass klass;
  } rows[] = {
      {"Send inn", element("Send inn!"), ActionClass::Send},
      {"SEND", element("SEND"), ActionClass::Send},
      {"Godkjenn", element("Godkjenn"), ActionClass::Send},
      {"Del", element("Del"), ActionClass::Send},
      {"E-post", element("E-post"), ActionClass::Send},
      {"Delete", element("Delete"), ActionClass::Destructive},
      {"Fjern", element("Fjern"), ActionClass::Destructive},
      {"Avslutt konto", element("Avslutt konto"), ActionClass::Destructive},
      {"two spaces are two non-letters", element("Avslutt  konto"), ActionClass::Internal},
      {"Betal nå", element("Betal nå"), ActionClass::Finance},
      {"Kjøp", element("KJØP"), ActionClass::Finance},
      {"Subscribe", element("Subscribe"), ActionClass::Finance},
      {"Submit order", element("Submit order"), ActionClass::Finance},
      {"Cancel order", element("Cancel order"), ActionClass::Finance},
      {"Delete and send", element("Delete and send"), ActionClass::Destructive},
      {"Deleted items", element("Deleted items"), ActionClass::Internal},
      {"Sender", element("Sender"), ActionClass::Internal},
      {"Postnummer", element("Postnummer"), ActionClass::Internal},
      {"a Next link", element("Next"), ActionClass::Internal},
      {"Next submitting a post form", element("Next", true, "POST"), ActionClass::Send},
      {"Next of a post form, card on the page", element("Next", true, "post", false, true), ActionClass::Finance},
      {"Next of a get form without money", element("Next", true, "get"), ActionClass::Internal},
      {"a method of another length", element("Next", true, "posts"), ActionClass::Internal},
      {"a post form's button that does not submit", element("Next", false, "post"), ActionClass::Internal},
      {"a get submit on a page with money", element("Next", true, "get", false, true), ActionClass::Finance},
      {"canvas", element("", false, std::nullopt, true), ActionClass::Send},
      {"iframe with money", element("", false, std::nullopt, true, true), ActionClass::Finance},
      {"a link on a page with money", element("Next", false, std::nullopt, false, true), ActionClass::Internal},
      {"Greek capitals lower-case", element("ΔΙΑΓΡΑΦΗ send"), ActionClass::Send},
      {"digits join words", element("send2"), ActionClass::Internal},
      {"Arabic-Indic digits are numbers", element("send٣"), ActionClass::Internal},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which failed.
  // For example, "Next" with submits set and method "POST" has no telling word, so the method
  // decides and the class is Send.
  for (const auto& row : rows) EXPECT_EQ(orbrand_engine::click_class(row.target), row.klass) << row.name;
}

TEST(FormDigest, MatchesPythonsHashOfTheCompactArrays) {
  // Python computes the expected digest, so the C++ code is held to an independent implementation
  // of both the JSON escaping and the hash.
  REQUIRE_PROGRAM("/usr/bin/python3");
  // The fields cover where JSON writers differ: quotes and backslashes, control characters with
  // and without a short escape, 0x7f, which Python leaves as it is, and text outside ASCII. "ø2"
  // is two characters but three bytes in UTF-8, so a length counted in bytes would give another
  // digest.
  const std::vector<FormField> fields = {
      {"Name", "Ada", false},
      {"Say \"hi\"\\now", "tab\there\nline\rret\bback\fform\x01\x1f\x7f", false},
      {"Passord", "hemmelig", true},
      {"PIN", "ø2", true},
      {"Tom", "", false},
      {"Ærlig 😀", "日本 ☑", false},
  };
  Json rows = Json::array();
  for (const auto& f : fields) rows.push_back({f.label, f.value, f.secret});
  // Each field becomes one compact array, and the arrays are joined with nothing between them
  // before a single hash. A plain field reads ["Name","Ada",false]; the secret "ø2" reads
  // ["PIN","2 characters",true], so its value never enters the digest.
  const auto oracle = testing_support::python(
      "import hashlib, json, sys\n"
      "rows = json.load(sys.stdin)\n"
      "parts = [json.dumps([l, (str(len(v)) + ' characters') if s else v, s], ensure_ascii=False, "
      "separators=(',', ':')) for l, v, s in rows]\n"
      "print(hashlib.sha256(''.join(parts).encode('utf-8')).hexdigest())\n",
      {}, rows.dump());
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  // The newline is added because Python's print ends its output with one.
  EXPECT_EQ(orbrand_engine::form_digest(fields) + "\n", oracle.out);

  // A secret enters by its length alone; any other change moves the digest.
  auto same_length = fields;
  // "hemmelig" and "passord1" both have eight characters, so both enter as "8 characters" and the
  // digest stays. "passord12" has nine, which changes the text that is hashed.
  same_length[2].value = "passord1";
  EXPECT_EQ(orbrand_engine::form_digest(same_length), orbrand_engine::form_digest(fields));
  auto longer = fields;
  longer[2].value = "passord12";
  EXPECT_NE(orbrand_engine::form_digest(longer), orbrand_engine::form_digest(fields));
  // The dropped field is an ordinary one at the end of the list, which shows that the digest
  // covers the set of fields and not just the values of those that remain.
  auto fewer = fields;
  fewer.pop_back();
  EXPECT_NE(orbrand_engine::form_digest(fewer), orbrand_engine::form_digest(fields));
  // A form without fields still has a digest here and is no error. Leaving the pin out in that
  // case is up to prepare().
  EXPECT_EQ(orbrand_engine::form_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BrowserArguments, PointsLabelsAndOfflineTitles) {
  // JSON text cannot express infinity, but a value built in memory can hold it, so point() has to
  // refuse it itself.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    Json args;
    const char* error;  // "" when it reads
  } points[] = {
      {"integers", {{"x", 640}, {"y", 12.5}}, ""},
      {"minus zero", {{"x", -0.0}, {"y", 0}}, ""},
      {"negative x", {{"x", -1}, {"y", 3}}, "x is missing or not valid"},
      {"x as digits", {{"x", "640"}, {"y", 3}}, "x is missing or not valid"},
      {"no y", {{"x", 1}}, "y is missing or not valid"},
      {"both bad, x first", {{"x", nullptr}, {"y", -2}}, "x is missing or not valid"},
      {"infinite y", {{"x", 1}, {"y", inf}}, "y is missing or not valid"},
      {"not an object", Json::array({1, 2}), "x is missing or not valid"},
  };
  // A point reads when x and y are both JSON numbers, finite and not below zero; -0.0 counts as
  // zero. x is checked first, so a call with two bad values names x. Digits in a string are not
  // converted, and an array has no x at all.
  for (const auto& row : points) {
    const auto got = orbrand_engine::point(value(row.args));
    EXPECT_EQ(got ? "" : got.error().to_string(), row.error) << row.name;
  }

  const struct {
    const char* name;
    Target target;
    Json args;
    const char* error;
  } labels[] = {
      {"label inside the text, any case", element("Send invoice"), {{"label", " send "}}, ""},
      {"text inside the label", element("Send"), {{"label", "Send it now"}}, ""},
      {"no label", element("Send"), Json::object(), ""},
      {"an element without text", element(""), {{"label", "Delete"}}, ""},
      {"an opaque element", element("Map", false, std::nullopt, true), {{"label", "Delete"}}, ""},
      {"another element",
       element("Send"),
       {{"label", " Delete "}},
       "the element is now called «Send», not «delete»; the page has changed, take a new browser_snapshot"},
  };
  // The label is trimmed and lower-cased, then either text may contain the other: " send " is
  // found in "Send invoice", and "Send" is found in "Send it now". There is nothing to compare
  // when the label is missing, the element has no text or it is opaque, so those pass. The error
  // quotes the element's text as it stands but the label in its reduced form, hence «delete».
  for (const auto& row : labels) {
    const auto got = BrowserTools::check_label(row.target, value(row.args));
    EXPECT_EQ(got ? "" : got.error().to_string(), row.error) << row.name;
  }

  shared_test::World world;
  BrowserTools tools(MUST(Browsers::make(world.shared, world.home.path())), world.shared);
  // The offline title is made from the arguments alone, with no browser and with a bot id the
  // store does not know. An empty label, or arguments that are not an object, give the general
  // title.
  EXPECT_EQ(tools.title_offline("b", "browser_click", value({{"label", "Send"}})), "Click «Send» in the browser");
  EXPECT_EQ(tools.title_offline("b", "browser_fill", value({{"label", ""}})), "Click in the browser");
  EXPECT_EQ(tools.title_offline("b", "browser_click", value(Json(3))), "Click in the browser");
  EXPECT_EQ(tools.state_key("b"), "0");
  EXPECT_EQ(tools.class_of("b", "browser_open", value({{"url", "x"}})), std::nullopt);
  // Pins supplied by the bot go, whatever the tool; the browser is not needed for that.
  EXPECT_EQ(tools.prepare("b", "browser_fill", value({{"ref", "e1"}, {"form", 1}, {"page", 2}, {"text", "x"}})),
            value({{"ref", "e1"}, {"text", "x"}}));
  // Arguments that are not an object have no pins to remove and come back unchanged.
  EXPECT_EQ(tools.prepare("b", "browser_fill", value(Json("text"))), value(Json("text")));
  // An unknown bot counts as one without sites. The listed site alone is enough to make the tools
  // available to the bot below, before any browser has started.
  EXPECT_FALSE(tools.available_for("b"));
  const auto bot = world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
  EXPECT_TRUE(tools.available_for(bot));
}

// ---------------------------------------------------------------------------------------------
// With Chromium

TEST(BrowserToolsInChromium, EveryToolOnFixturePages) {
  CHROMIUM_WORLD(w);
  // Subscribed before the first tool call, so that the count of announcements at the end can take
  // in all ten calls.
  auto events = w.world.shared->channels().events.subscribe();
  const std::string form = w.pages.url() + "/form";
  EXPECT_EQ(w.text("browser_open", {{"url", form}}), "Opened «Fixture» (" + form + "). Use browser_snapshot to see it.");
  EXPECT_EQ(w.count(), 1u);

  const auto snapshot = MUST(w.call("browser_snapshot"));
  // Text from a page comes back as the Outside kind with its source named, which keeps it apart
  // from the tool's own words. std::get throws if the outcome is of another kind.
  const auto& outside = std::get<orbrand_connectors::Outcome::Outside>(snapshot.variant());
  EXPECT_EQ(outside.source, "web page " + form);
  EXPECT_NE(outside.text.find("Fixture form"), std::string::npos) << outside.text;
  const auto read = MUST(w.call("browser_read"));
  EXPECT_EQ(std::get<orbrand_connectors::Outcome::Outside>(read.variant()).source, "web page " + form);
  EXPECT_NE(read.text().find("Next page"), std::string::npos);
  const auto picture = MUST(w.call("browser_screenshot"));
  const auto& shot = std::get<orbrand_connectors::Outcome::Picture>(picture.variant());
  EXPECT_EQ(shot.source, "web page " + form);
  // The picture travels as base64. A JPEG file begins with the bytes FF D8 FF, which encode as
  // "/9j/", and rfind from position 0 makes this a test of the beginning.
  EXPECT_EQ(shot.data.rfind("/9j/", 0), 0u) << "a JPEG";
  EXPECT_EQ(shot.text, "Screenshot of «Fixture» (" + form + "), 1280 × 800. Use its pixels with browser_click_at.");
  EXPECT_EQ(w.count(), 1u) << "reading changes nothing";

  const auto name = w.ref_of("Name");
  EXPECT_EQ(w.text("browser_fill", {{"ref", name}, {"text", "Ada"}}), "Filled in.");
  // The value is read from the page itself, since the tool's answer alone would not show that the
  // text arrived.
  EXPECT_EQ(w.eval("document.querySelector('[name=name]').value"), "Ada");
  EXPECT_EQ(w.count(), 2u);

  // A field found by its point, then typed into.
  const Json box = w.eval("(() => { const r = document.querySelector('[name=email]').getBoundingClientRect();"
                          " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  const double x = box[0].get<double>();
  const double y = box[1].get<double>();
  // The answer must repeat the very numbers that were passed in, so the expected text is formatted
  // from the same doubles. The click also leaves the cursor in the field, which browser_type needs
  // next.
  EXPECT_EQ(w.text("browser_click_at", {{"x", x}, {"y", y}, {"label", ""}}),
            fmt::format("Clicked at ({}, {}). Now on «Fixture» ({}).", x, y, form));
  EXPECT_EQ(w.count(), 3u) << "a click on a field is internal";
  EXPECT_EQ(w.text("browser_type", {{"text", "ada@example.com"}}), "Typed.");
  EXPECT_EQ(w.eval("document.querySelector('[name=email]').value"), "ada@example.com");
  EXPECT_EQ(w.count(), 4u);

  // A link is an internal click; back returns.
  w.ref_of("Next page");
  // The lower-case label "next" passes because it is contained in "Next page". The ref comes from
  // a snapshot taken just before the click, while the link is still on the page.
  EXPECT_EQ(w.text("browser_click", {{"ref", w.ref_of("Next page")}, {"label", "next"}}),
            "Clicked. Now on «Next» (" + w.pages.url() + "/next).");
  EXPECT_EQ(w.count(), 5u);
  EXPECT_EQ(w.text("browser_back"), "Went back.");
  EXPECT_EQ(w.count(), 6u);
  // The answer to "back" may come before the earlier page is in place, so the title is polled for
  // up to 1200 × 50 ms, one minute. The check after the loop then reports a page that never came.
  for (int i = 0; i < 1200 && MUST(MUST(w.browsers->get(w.bot))->location()).second != "Fixture"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(MUST(MUST(w.browsers->get(w.bot))->location()).second, "Fixture");

  // The sign-in card: a confirm question in the thread.
  EXPECT_EQ(w.text("browser_request_login", {{"site", "bank.example"}, {"reason", "The bank wants you."}}),
            "Asked the user to sign in to bank.example in your browser. Stop now and wait: they will tell you when "
            "they are done.");
  const auto items = w.thread();
  ASSERT_FALSE(items.empty());
  const auto* question = std::get_if<tavik_core::model::Question>(&items.back().content);
  ASSERT_NE(question, nullptr);
  const auto& request = question->request;
  // Has to hold before the substr below: "login:" is six characters long, and what follows it is
  // parsed as a UUID.
  ASSERT_EQ(request.request_id.rfind("login:", 0), 0u);
  const auto uuid = base::Uuid::parse(request.request_id.substr(6));
  ASSERT_TRUE(uuid.ok()) << request.request_id;
  // Only a version 7 UUID carries its creation time in milliseconds, so a value here proves the
  // version.
  EXPECT_TRUE(uuid->v7_millis().has_value());
  EXPECT_EQ(request.kind, tavik_agent_types::QuestionKind::Confirm);
  EXPECT_EQ(request.title, "Sign in to bank.example");
  EXPECT_EQ(request.input.dump(), R"({"site":"bank.example"})");
  ASSERT_EQ(request.questions.size(), 1u);
  EXPECT_EQ(request.questions[0], (tavik_agent_types::Question{.question = "The bank wants you.", .header = "bank.example"}));
  EXPECT_FALSE(question->answer.has_value());
  // Asking for a sign-in is a Draft tool like browser_fill, yet it does not touch the page, so the
  // counter stays at six.
  EXPECT_EQ(w.count(), 6u);

  // Every call asks for an announcement of the bot's browser. Calls close together share one (the
  // waiting announcement tells the state the page is in when it goes), so one to ten arrive: read
  // until ten came or a second passed without another.
  std::size_t announced = 0;
  // The loop gives up after 600 × 50 ms, thirty seconds. Twenty quiet rounds in a row, one second,
  // end it earlier.
  for (int i = 0, quiet = 0; i < 600 && announced < 10 && quiet < 20; ++i) {
    std::size_t arrived = 0;
    for (const auto& event : shared_test::drain(events))
      if (const auto* browser = std::get_if<orbrand_ipc::Event::Browser>(&event); browser && browser->bot == w.bot)
        ++arrived;
    announced += arrived;
    // The quiet rounds are counted only once something has arrived, so a slow first announcement
    // does not end the wait. Every arrival sets the count back to zero.
    quiet = arrived == 0 && announced > 0 ? quiet + 1 : 0;
    if (announced < 10) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(announced, 1u);
  EXPECT_LE(announced, 10u) << "at most one for each of the ten calls";
}

TEST(BrowserToolsInChromium, FailuresLeaveTheBrowserAndTheCount) {
  CHROMIUM_WORLD(w);
  const std::string form = w.pages.url() + "/form";
  (void)w.text("browser_open", {{"url", form}});
  // The refs are taken before the failing calls and must stay usable through them: a row that
  // reached the wrong check would show it by its error text.
  const auto send = w.ref_of("Send");
  const auto name = w.ref_of("Name");
  (void)w.text("browser_fill", {{"ref", name}, {"text", "Ada"}});
  // Kept to compare by pointer after each row: the same object means that a failed call neither
  // closed the browser nor started another.
  const auto browser = MUST(w.browsers->get(w.bot));
  // A ref of 200,000 characters must be looked up and quoted back in full in the error, without
  // harm to the browser.
  const std::string huge(200000, 'x');
  // The rows fail at different stages: reading the arguments, the list of sites, finding the
  // element, comparing its label, and the name of the tool. Text made up of spaces counts as
  // missing.
  const struct {
    const char* name;
    const char* tool;
    Json args;
    std::string error;
  } rows[] = {
      {"blank fill text", "browser_fill", {{"ref", name}, {"text", "  "}}, "missing `text`"},
      {"arguments not an object", "browser_open", Json::array({"x"}), "missing `url`"},
      {"a site not listed", "browser_open", {{"url", "https://example.org/"}},
       "https://example.org/ is not on the list of sites the bot may use"},
      {"a ref no snapshot gave", "browser_click", {{"ref", "e999"}, {"label", "x"}},
       "e999 was not found; take a new snapshot of the page"},
      {"another element's label", "browser_click", {{"ref", send}, {"label", "Delete"}},
       "the element is now called «Send», not «delete»; the page has changed, take a new browser_snapshot"},
      {"x below zero", "browser_click_at", {{"x", -1}, {"y", 5}, {"label", ""}}, "x is missing or not valid"},
      {"x as a string", "browser_click_at", {{"x", "640"}, {"y", 5}, {"label", ""}}, "x is missing or not valid"},
      {"y not a number", "browser_click_at", {{"x", 1}, {"y", nullptr}, {"label", ""}}, "y is missing or not valid"},
      {"an unknown tool", "browser_zoom", Json::object(), "unknown tool browser_zoom"},
      {"no reason", "browser_request_login", {{"site", "x"}}, "missing `reason`"},
      {"a huge ref", "browser_fill", {{"ref", huge}, {"text", "x"}}, huge + " was not found; take a new snapshot of the page"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = w.count();
    EXPECT_EQ(w.error(row.tool, row.args), row.error);
    EXPECT_EQ(w.count(), before);
    EXPECT_EQ(w.browsers->running(w.bot), browser);
  }
  EXPECT_EQ(w.eval("document.querySelector('[name=name]').value"), "Ada") << "a blank fill clears nothing";
  EXPECT_EQ(w.posts(), 0) << "nothing was clicked";
  // The refused browser_open must not have left the page either.
  EXPECT_EQ(MUST(browser->location()).first, form);

  // While the user drives, every tool is refused at once and no class is given.
  auto events = w.world.shared->channels().events.subscribe();
  (void)MUST(w.browsers->command(w.bot, cmd::Control{.user = true, .record = false}));
  // Empties the queue of what taking control may itself have announced, so that the check below
  // concerns the refused calls alone.
  shared_test::drain(events);
  // One set of arguments serves all the tools, so the refusal cannot be mistaken for a complaint
  // about a missing argument.
  for (const auto& tool : {"browser_open", "browser_snapshot", "browser_read", "browser_fill", "browser_click",
                           "browser_screenshot", "browser_click_at", "browser_type", "browser_back",
                           "browser_request_login"})
    EXPECT_EQ(w.error(tool, {{"url", form}, {"ref", send}, {"text", "x"}, {"x", 1}, {"y", 1}, {"site", "s"},
                             {"reason", "r"}}),
              "The user is controlling the browser now. Wait until the user says so before you use it again.")
        << tool;
  EXPECT_EQ(w.tools->class_of(w.bot, "browser_click", value({{"ref", send}})), std::nullopt);
  // Announcements may be held back for a moment so that calls can share one. Without this wait the
  // queue could look empty merely because it was read too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(shared_test::drain(events).empty()) << "nothing announced while the user drives";
  (void)MUST(w.browsers->command(w.bot, cmd::Control{.user = false, .record = false}));

  // A bot without sites.
  const auto bare = w.world.bot("Bare");
  EXPECT_FALSE(w.tools->available_for(bare));
  EXPECT_EQ(w.tools->call(bare, "browser_snapshot", value(Json::object())).error().to_string(),
            "the bot has no sites it may use");
  // When the element cannot be looked at, as here without a browser, the class falls back to Send,
  // so the click waits for the user. That differs from the missing class while the user is
  // driving.
  EXPECT_EQ(w.tools->class_of(bare, "browser_click", value({{"ref", "e1"}})), ActionClass::Send);
}

TEST(BrowserToolsInChromium, ClassesCardsAndApprovedClicks) {
  CHROMIUM_WORLD(w);
  const std::string form = w.pages.url() + "/form";
  (void)w.text("browser_open", {{"url", form}});
  (void)w.text("browser_fill", {{"ref", w.ref_of("Name")}, {"text", "Ada"}});
  (void)w.eval("document.querySelector('[name=password]').value = 'abcdefgh'; true");
  const auto send = w.ref_of("Send");
  const auto next = w.ref_of("Next page");
  EXPECT_EQ(w.tools->class_of(w.bot, "browser_click", value({{"ref", send}, {"label", "Send"}})), ActionClass::Send);
  EXPECT_EQ(w.tools->class_of(w.bot, "browser_click", value({{"ref", next}})), ActionClass::Internal);
  // A ref that no snapshot gave is also classed Send: what cannot be judged is treated as needing
  // approval and not as harmless.
  EXPECT_EQ(w.tools->class_of(w.bot, "browser_click", value({{"ref", "e999"}})), ActionClass::Send);

  // The arguments already carry a made-up `form`, to show that a pin supplied by the bot does not
  // survive prepare().
  const Json args = {{"ref", send}, {"label", "Send"}, {"form", {{"sha256", "0"}}}};
  const auto prepared = w.tools->prepare(w.bot, "browser_click", value(args));
  const auto& pinned = base::json::raw(prepared);
  std::vector<std::string> keys;
  for (const auto& [key, _] : pinned.items()) keys.push_back(key);
  // The supplied pin is dropped and the real ones are appended, so `form` and `page` come last,
  // after the bot's own arguments in their order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ref", "label", "form", "page"}));
  // form_fields() reads the same form again, and hashing the complete list must give the pinned
  // digest. That ties the pin to the page and not to the shortened list shown on the card.
  const auto fields = MUST(w.tools->form_fields(w.bot, "browser_click", value(args)));
  EXPECT_EQ(pinned["form"]["sha256"], orbrand_engine::form_digest(fields));
  EXPECT_EQ(pinned["page"], (Json{{"url", form}, {"text", "Send"}, {"action", w.pages.url() + "/submitted"}}));

  const auto card = w.tools->describe(w.bot, "browser_click", prepared);
  EXPECT_EQ(card.title, "Click «Send» on 127.0.0.1");
  // The expected text shows what the card leaves out: the email field is empty and is not listed,
  // so the password comes directly after the name. A password appears as bullets, and an unticked
  // box as ☐.
  EXPECT_EQ(card.body, "Page: " + form + "\nSubmits the form (POST) to " + w.pages.url() +
                           "/submitted\n\nFilled in on the form (clicked only if it still holds this):\n  " +
                           pinned["form"]["fields"][0]["label"].get<std::string>() + ": Ada\n  " +
                           pinned["form"]["fields"][1]["label"].get<std::string>() + ": ••••\n  " +
                           pinned["form"]["fields"][2]["label"].get<std::string>() + ": ☐");
  EXPECT_NE(pinned["form"]["fields"][0]["label"].get<std::string>().find("Name"), std::string::npos);
  EXPECT_TRUE(card.recipients.empty());
  // These arguments were never prepared and their ref does not exist, so there is no page to
  // describe. The card then shows the raw arguments, and the title does not repeat the bot's
  // label.
  const auto elsewhere = w.tools->describe(w.bot, "browser_click", value({{"ref", "e999"}, {"label", "Pay"}}));
  EXPECT_EQ(elsewhere.title, "Click in the browser");
  EXPECT_EQ(elsewhere.body, R"({"ref":"e999","label":"Pay"})");

  // The user changes a field and gives control back: the form no longer holds what was approved.
  (void)MUST(w.browsers->command(w.bot, cmd::Control{.user = true, .record = false}));
  (void)w.eval("document.querySelector('[name=name]').value = 'Eve'; true");
  (void)MUST(w.browsers->command(w.bot, cmd::Control{.user = false, .record = false}));
  // execute() reads the form again before clicking and compares its digest with the pinned one.
  // Here the name went from "Ada" to "Eve" after the card was made.
  EXPECT_EQ(w.tools->execute(w.bot, "browser_click", prepared).error().to_string(), orbrand_engine::form_changed);
  // So does a page script, or a field that appears.
  (void)w.eval("document.querySelector('[name=name]').value = 'Ada'; document.querySelector('[name=email]').value = 'x'; true");
  // The name is "Ada" again, so the difference left is the email field. It was empty and not on
  // the card, but the digest covers it all the same.
  EXPECT_EQ(w.tools->execute(w.bot, "browser_click", prepared).error().to_string(), orbrand_engine::form_changed);
  (void)w.eval("document.querySelector('[name=email]').value = '';"
               "document.querySelector('form').insertAdjacentHTML('afterbegin', '<input name=extra>'); true");
  // The email is empty again and the new field holds nothing, yet one more field is enough to
  // change the digest.
  EXPECT_EQ(w.tools->execute(w.bot, "browser_click", prepared).error().to_string(), orbrand_engine::form_changed);
  (void)w.eval("document.querySelector('[name=extra]').remove(); true");
  // The three refusals came before any click, so the server has seen no POST.
  EXPECT_EQ(w.posts(), 0);
  // A password changed to another of the same length: only its length counts.
  (void)w.eval("document.querySelector('[name=name]').value = 'Ada';"
               "document.querySelector('[name=password]').value = 'hgfedcba'; true");
  const auto count = w.count();
  // "hgfedcba" has eight characters, as "abcdefgh" had, so the digest matches again and the same
  // prepared arguments that were refused three times now go through.
  EXPECT_EQ(MUST(w.tools->execute(w.bot, "browser_click", prepared)),
            "Clicked. Now on «Thanks» (" + w.pages.url() + "/submitted).");
  EXPECT_EQ(w.posts(), 1);
  EXPECT_EQ(w.count(), count) << "a send-class click is no change";
}

TEST(BrowserToolsInChromium, AnApprovedClickOnAPageThatMovedOnIsRefused) {
  CHROMIUM_WORLD(w);
  (void)w.text("browser_open", {{"url", w.pages.url() + "/button"}});
  const auto send = w.ref_of("Send");
  // The empty label gives the label check nothing to go on, so the refusal below has to come from
  // the pinned page.
  const Json args = {{"ref", send}, {"label", ""}};
  const auto prepared = w.tools->prepare(w.bot, "browser_click", value(args));
  EXPECT_FALSE(base::json::raw(prepared).contains("form")) << "no fields, no digest";
  EXPECT_EQ(base::json::raw(prepared)["page"]["text"], "Send");

  // Another page, whose own snapshot gives the same ref to another button.
  (void)w.text("browser_open", {{"url", w.pages.url() + "/next"}});
  // The test means something only if both pages give the same ref to different buttons, hence the
  // ASSERT. A ref by itself does not say which element was approved.
  ASSERT_EQ(w.ref_of("Delete account"), send);
  // This click has no form pin, so the page pin decides: the approval was for "Send" on the button
  // page, and the ref now leads to "Delete account" on another.
  EXPECT_EQ(w.tools->execute(w.bot, "browser_click", prepared).error().to_string(), orbrand_engine::page_changed);
  EXPECT_EQ(MUST(MUST(w.browsers->get(w.bot))->location()).second, "Next") << "nothing was clicked";

  // Back on the page the user saw, the click goes.
  (void)w.text("browser_open", {{"url", w.pages.url() + "/button?again=1"}});
  ASSERT_EQ(w.ref_of("Send"), send);
  // The pinned address has no query string while the page now has one. The click still goes, so a
  // difference in the query alone does not count as another page.
  EXPECT_EQ(MUST(w.tools->execute(w.bot, "browser_click", prepared)),
            "Clicked. Now on «Button» (" + w.pages.url() + "/button?again=1).");
}

TEST(BrowserToolsInChromium, APinnedFormHoldsThirtyOfItsFieldsAndDigestsAll) {
  CHROMIUM_WORLD(w);
  (void)w.text("browser_open", {{"url", w.pages.url() + "/"}});
  (void)w.eval(
      "(() => { let h = '<form method=post action=/submitted>';"
      " for (let i = 1; i <= 36; i++) h += `<label>F${i} <input name=f${i} value=\"${i === 36 ? '' : 'v' + i}\"></label>`;"
      " h += '<label>Short <input type=password name=p1 value=ab></label>';"
      " h += '<label>Long <input type=password name=p2 value=abcdefgh></label>';"
      " document.body.innerHTML = h + '<button>Go</button></form>'; return true; })()");
  const auto go = w.ref_of("Go");
  const auto prepared = base::json::raw(w.tools->prepare(w.bot, "browser_click", value({{"ref", go}})));
  const auto fields = MUST(w.tools->form_fields(w.bot, "browser_click", value({{"ref", go}})));
  // 36 text fields and two passwords make 38; the button is not counted as a field.
  ASSERT_EQ(fields.size(), 38u);
  // 37 fields hold something, the 35 filled text fields and the two passwords, and the list stops
  // at the first thirty. Its last entry is therefore F30.
  EXPECT_EQ(prepared["form"]["fields"].size(), 30u);
  EXPECT_EQ(prepared["form"]["fields"][29]["value"], "v30");
  EXPECT_EQ(prepared["form"]["sha256"], orbrand_engine::form_digest(fields));
  // The two passwords at the end and the empty field count only in the digest.
  auto without_empty = fields;
  // Index 35 is F36, the empty field. The pinned list never shows it, but taking it out changes
  // the digest, so the digest does cover it.
  without_empty.erase(without_empty.begin() + 35);
  EXPECT_NE(orbrand_engine::form_digest(without_empty), prepared["form"]["sha256"].get<std::string>());
  // Both passwords, of 2 and 8 characters, show four bullets.
  (void)w.eval("for (let i = 1; i <= 35; i++) document.querySelector(`[name=f${i}]`).value = ''; true");
  // With F1 to F35 emptied as well, the two passwords are the only fields that hold anything. They
  // move up into the pinned list, where their masking can be checked.
  const auto secrets = base::json::raw(w.tools->prepare(w.bot, "browser_click", value({{"ref", go}})));
  ASSERT_EQ(secrets["form"]["fields"].size(), 2u);
  // The bullets are four whatever the length, so the card does not give away how long a password
  // is.
  EXPECT_EQ(secrets["form"]["fields"][0]["value"], "••••");
  EXPECT_EQ(secrets["form"]["fields"][1]["value"], "••••");
}

// ---------------------------------------------------------------------------------------------
// Through the gateway

struct GatewayWorld : ToolsWorld {
  // ToolsWorld is complete before this runs, and so are the settings below, so the gateway starts
  // with both variables in place. It shares the store and the tools with the test, which can
  // therefore look at the same browser directly.
  GatewayWorld() {
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(world.store, {tools}, world.shared)));
  }
  // The gateway goes first, before the base destructor closes the browsers its tools work on.
  ~GatewayWorld() { gateway.reset(); }
  // Runs the steps through the MCP client and returns one result per step, so entry 0 belongs to
  // "connect" and the first call is entry 1. Empty output is read as an empty list, which keeps a
  // failed run from ending in a parse error that would hide its message.
  Json script(const Json& steps) {
    auto run = testing_support::run_mcp_script(gateway->url(), steps.dump());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Json::parse(run.out.empty() ? "[]" : run.out);
  }
  std::vector<orbrand_ipc::Action> actions() { return MUST(world.store->lock()->actions(bot, true)); }

  // Points at the local machine, so that this setting does not make the test depend on an outside
  // service.
  testing_support::ScopedEnv brreg{"ORBRAND_BRREG_API", "http://127.0.0.1:9"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "-1"};
  std::optional<orbrand_gateway::Gateway> gateway;
};

TEST(BrowserToolsThroughTheGateway, ListsFencesProposalsDecisionsAndTheLedger) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  REQUIRE_PROGRAM(chromium);
  GatewayWorld w;
  ASSERT_TRUE(w.pages.ok()) << w.pages.error();
  const std::string form = w.pages.url() + "/form";

  // A bot without sites sees none of the tools; with sites, the ten.
  const auto bare = w.world.bot("Bare");
  auto listed = w.script(Json::array({{{"connect", w.gateway->issue(bare)}}, {{"list", true}}}));
  for (const auto& tool : listed[1]["tools"]) EXPECT_NE(tool["name"].get<std::string>().rfind("browser_", 0), 0u);
  (void)MUST(w.world.store->lock()->update_bot(bare, {.browser_domains = std::vector<std::string>{"127.0.0.1"}}));
  // The list is fetched again over a new connection with a new token, after the bot has been given
  // a site.
  listed = w.script(Json::array({{{"connect", w.gateway->issue(bare)}}, {{"list", true}}}));
  std::vector<std::string> names;
  for (const auto& tool : listed[1]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"browser_open", "browser_snapshot", "browser_read", "browser_fill",
                                              "browser_click", "browser_screenshot", "browser_click_at",
                                              "browser_type", "browser_back", "browser_request_login"}));

  // In a run: read, fill, then the Send click twice becomes one proposal.
  const auto who = MUST(w.world.store->lock()->bot(w.bot));
  const auto run = MUST(w.world.store->lock()->start_run(who, "manual"));
  // The run must be set before the calls, since the ledger answers a repeated call by what was
  // done earlier in the same run. The one token issued below serves all the scripts, so their
  // calls belong together.
  w.world.shared->set_run(w.bot, run);
  const auto token = w.gateway->issue(w.bot);
  auto got = w.script(Json::array({
      {{"connect", token}},
      {{"call", "browser_open"}, {"arguments", {{"url", form}}}},
      {{"call", "browser_snapshot"}, {"arguments", Json::object()}},
      {{"call", "browser_screenshot"}, {"arguments", Json::object()}},
  }));
  EXPECT_EQ(got[1]["content"][0]["text"], "Opened «Fixture» (" + form + "). Use browser_snapshot to see it.");
  // Through the gateway the page's text arrives with its source named beside it, so both must be
  // found in the same block.
  const std::string fenced = got[2]["content"][0]["text"];
  EXPECT_NE(fenced.find("web page " + form), std::string::npos) << fenced;
  EXPECT_NE(fenced.find("Fixture form"), std::string::npos) << fenced;
  ASSERT_EQ(got[3]["content"][0]["type"], "image") << got[3].dump();
  EXPECT_EQ(got[3]["content"][0]["mimeType"], "image/jpeg");

  // These refs are taken directly from the browser that the gateway's tools use, so they are valid
  // in the calls that follow.
  const auto name = w.ref_of("Name");
  const auto send = w.ref_of("Send");
  (void)w.eval("document.querySelector('[name=password]').value = 'abcdefgh'; true");  // the user's part
  // The fill raises the counter to two, and a click that waits for approval leaves it there. The
  // two identical clicks therefore share a ledger key, and the second is answered from the ledger
  // without a second proposal.
  got = w.script(Json::array({
      {{"connect", token}},
      {{"call", "browser_fill"}, {"arguments", {{"ref", name}, {"text", "Ada"}}}},
      {{"call", "browser_click"}, {"arguments", {{"ref", send}, {"label", "Send"}, {"form", {{"sha256", "x"}}}}}},
      {{"call", "browser_click"}, {"arguments", {{"ref", send}, {"label", "Send"}, {"form", {{"sha256", "x"}}}}}},
  }));
  EXPECT_EQ(got[1]["content"][0]["text"], "Filled in.");
  auto actions = w.actions();
  ASSERT_EQ(actions.size(), 1u) << got.dump();
  EXPECT_EQ(actions[0].status, orbrand_ipc::ActionStatus::Pending);
  EXPECT_EQ(actions[0].proposal.title, "Click «Send» on 127.0.0.1");
  EXPECT_NE(actions[0].proposal.body.find("  Password: ••••"), std::string::npos) << actions[0].proposal.body;
  // The payload kept for approval carries the digest of the real form and not the "x" the client
  // sent.
  EXPECT_NE(base::json::raw(actions[0].payload)["form"]["sha256"], "x");
  EXPECT_NE(got[3]["content"][0]["text"].get<std::string>().find("Already done earlier in this run"), std::string::npos)
      << got[3].dump();

  // A change in between gives the same click a new ledger key: it is proposed again (and meets
  // the equal proposal still waiting) rather than answered from the ledger.
  EXPECT_EQ(w.tools->state_key(w.bot), "2");
  // The field already holds "Ada", but the counter counts successful fills and not differences, so
  // it goes from two to three. The results have one entry fewer than before: the click is entry 2.
  got = w.script(Json::array({
      {{"connect", token}},
      {{"call", "browser_fill"}, {"arguments", {{"ref", name}, {"text", "Ada"}}}},
      {{"call", "browser_click"}, {"arguments", {{"ref", send}, {"label", "Send"}}}},
  }));
  EXPECT_EQ(w.tools->state_key(w.bot), "3");
  EXPECT_EQ(got[2]["content"][0]["text"].get<std::string>().find("Already done earlier"), std::string::npos)
      << got[2].dump();
  EXPECT_EQ(w.actions().size(), 1u);

  // Approved: one POST.
  auto& core = *w.gateway->core();
  (void)MUST(core.decide(actions[0].id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App, std::nullopt));
  // Read from the store again, because `actions` is a copy from before the decision and still says
  // Pending.
  EXPECT_EQ(MUST(w.world.store->lock()->action(actions[0].id)).status, orbrand_ipc::ActionStatus::Done);
  // Three click calls and one approval led to exactly one submission, so the waiting and repeated
  // calls never reached the page.
  EXPECT_EQ(w.posts(), 1);
}

}  // namespace
