// Reading and acting on a page against a stand-in browser that records every command: what goes
// out for keys and mouse events, the screencast's acknowledgements and forwarding, the press's
// waits, and the actions that must send nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json_nlohmann.hpp"
#include "fake_browser.hpp"
#include "orbrand_browser/browser.hpp"
#include "testing/must.hpp"

namespace {

// Only the load limit is replaced; the other options keep their defaults. The navigation cases
// below pass five minutes, so a navigation that waited when it should not would stall the test
// rather than slip through on a short timeout.
orbrand_browser::LaunchOptions load_limit(std::chrono::milliseconds limit) {
  orbrand_browser::LaunchOptions options;
  options.load_limit = limit;
  return options;
}

using browser_testing::FakeBrowser;
using namespace orbrand_browser;
using namespace std::chrono_literals;

// The commands the page received, each without its id and session.
std::vector<nlohmann::ordered_json> sent(const FakeBrowser& fake) {
  // Parsing into ordered_json keeps the members in the order they were sent, so comparing dump()
  // texts also checks the order of the parameters.
  std::vector<nlohmann::ordered_json> out;
  for (const auto& text : fake.commands()) {
    auto command = nlohmann::ordered_json::parse(text);
    // Ids differ from call to call, so they are dropped to let the expected texts be written out
    // in full. Erasing a key that is not there does nothing, so a command without a session passes
    // too.
    command.erase("id");
    command.erase("sessionId");
    out.push_back(std::move(command));
  }
  return out;
}

// Gives the method names in the order the fake recorded them. Each command must have a "method":
// the lookup goes through a const reference, where a missing key is undefined behaviour, not a
// null.
std::vector<std::string> methods(const FakeBrowser& fake) {
  std::vector<std::string> out;
  for (const auto& command : sent(fake)) out.push_back(command["method"]);
  return out;
}

// A browser whose page answers Runtime.evaluate with `values[expression]` (a whole reply result),
// everything else with {}.
struct Page {
  // Guards `replies`, which on() changes from the test while the reply callback looks it up.
  std::mutex mutex;
  std::map<std::string, nlohmann::json> replies;  // by method, or "eval:" + expression
  // The answer to an expression that has no entry in `replies`. It has a type but no value, which
  // eval hands back as a null Json. A test that changes it does so without the lock, so it must be
  // set before the first command goes out.
  nlohmann::json eval_default = {{"result", {{"type", "undefined"}}}};
  // The callback uses the mutex, the replies and the default, so those are declared above it: they
  // exist before the fake starts and outlive it. For the same reason `browser` stands below, to be
  // destroyed before the fake it talks to.
  FakeBrowser fake{[this](FakeBrowser& browser, const nlohmann::json& command) {
    const std::string method = command["method"];
    nlohmann::json result = nlohmann::json::object();
    {
      // The result is copied under the lock and sent after this scope ends, so the lock is not
      // held while the reply is written.
      std::lock_guard lock(mutex);
      if (method == "Runtime.evaluate") {
        // The whole script text is the key, so an entry answers only an expression that matches it
        // character for character. Any other script gets eval_default.
        const auto it = replies.find("eval:" + command["params"]["expression"].get<std::string>());
        result = it != replies.end() ? it->second : eval_default;
      } else if (const auto it = replies.find(method); it != replies.end()) {
        result = it->second;
      }
    }
    browser.reply(command["id"], result);
  }};
  std::shared_ptr<Browser> browser;

  // The browser takes the session "S", so events a test writes for this page must name "S"; any
  // other session stands for a different page. `domains` is the list navigate checks addresses
  // against.
  explicit Page(std::vector<std::string> domains = {"example.org"}, LaunchOptions options = {}) {
    browser = Browser::adopt(MUST(Cdp::attach(fake.from_browser(), fake.to_browser())), "S", std::move(domains),
                             options);
  }
  // A second call with the same key replaces the first reply, which lets one test give the same
  // script several answers in turn, as the location checks do.
  void on(const std::string& key, nlohmann::json result) {
    std::lock_guard lock(mutex);
    replies[key] = std::move(result);
  }
  // Wraps a value the way Runtime.evaluate returns it. The type says "string" whatever the value
  // is: PageEval sends the number 7 through here and gets the number 7 back, so eval goes by the
  // value and not by the type.
  static nlohmann::json value(nlohmann::json v) { return {{"result", {{"type", "string"}, {"value", std::move(v)}}}}; }
};

// An exceptionDetails member turns the reply into an error even though a result stands beside it.
// Its text goes into the message when it is a string.
TEST(PageEval, ValuesAndFailures) {
  Page page;
  page.on("eval:1", Page::value(7));
  page.on("eval:throws", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}});
  // Here the text is the number 5, so the message falls back to "?" instead of failing on the
  // wrong type.
  page.on("eval:odd", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", 5}}}});
  EXPECT_EQ(MUST(page.browser->eval("1")), Json(7));
  // No reply is registered for this expression, so the default without a value comes back and must
  // read as null, not as an error.
  EXPECT_EQ(MUST(page.browser->eval("undefined")), Json());
  EXPECT_EQ(page.browser->eval("throws").error().message(), "page script failed: Uncaught");
  EXPECT_EQ(page.browser->eval("odd").error().message(), "page script failed: ?");

  const auto commands = sent(page.fake);
  ASSERT_FALSE(commands.empty());
  // returnByValue asks for the value itself instead of a handle to an object in the page, and
  // awaitPromise makes the browser settle a promise before it answers. The check is on the first
  // command, the one for "1".
  EXPECT_EQ(commands[0].dump(),
            R"({"method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true,"awaitPromise":true}})");

  // A location that is no text reads as two empty texts; one that is not two texts fails.
  const std::string where = "JSON.stringify([location.href, document.title])";
  page.on("eval:" + where, {{"result", {{"type", "number"}, {"value", 3}}}});
  EXPECT_EQ(MUST(page.browser->location()), (std::pair<std::string, std::string>{"", ""}));
  // The value is a text holding a JSON array, but its second entry is the number 4, so the whole
  // location fails instead of coming back with half of it filled in.
  page.on("eval:" + where, Page::value(R"(["http://a/", 4])"));
  EXPECT_FALSE(page.browser->location());
  page.on("eval:" + where, Page::value(R"(["http://a/", "A"])"));
  EXPECT_EQ(MUST(page.browser->location()), (std::pair<std::string, std::string>{"http://a/", "A"}));
}

// Each row runs one action on a fresh page and compares the complete list of commands, so an
// extra, missing or reordered command fails it.
TEST(PageInput, KeysAndMouseSendExactlyThis) {
  struct Row {
    std::function<void(Browser&)> act;
    // Its size is also the number of commands the loop waits for before it compares.
    std::vector<std::string> expected;
  };
  // JSON has no NaN, and nlohmann writes one as null, so the last row expects "x":null in the
  // command.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text with modifiers 0 or 8 goes out as insertText, while the same letter with modifiers 2
  // becomes a rawKeyDown and keyUp pair. Enter adds a char event with a carriage return after its
  // keyUp. Key names are matched by case: "enter" gets an empty code and key code 0, where "Enter"
  // gets 13. The deltas are sent for mouseWheel only, so the 120 given to mouseMoved is left out.
  const std::vector<Row> rows = {
      {[](Browser& b) { b.key("a", "a", 0); }, {R"({"method":"Input.insertText","params":{"text":"a"}})"}},
      {[](Browser& b) { b.key("A", "A", 8); }, {R"({"method":"Input.insertText","params":{"text":"A"}})"}},
      {[](Browser& b) { b.key("a", "a", 2); },
       {R"({"method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","key":"a","code":"","windowsVirtualKeyCode":0,"modifiers":2}})",
        R"({"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"a","code":"","windowsVirtualKeyCode":0,"modifiers":2}})"}},
      {[](Browser& b) { b.key("Enter", std::nullopt, 0); },
       {R"({"method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"modifiers":0}})",
        R"({"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"modifiers":0}})",
        R"({"method":"Input.dispatchKeyEvent","params":{"type":"char","text":"\r","unmodifiedText":"\r"}})"}},
      {[](Browser& b) { b.key("enter", "", 0); },
       {R"({"method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","key":"enter","code":"","windowsVirtualKeyCode":0,"modifiers":0}})",
        R"({"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"enter","code":"","windowsVirtualKeyCode":0,"modifiers":0}})"}},
      {[](Browser& b) { b.key("PageDown", std::nullopt, 9); },
       {R"({"method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","key":"PageDown","code":"PageDown","windowsVirtualKeyCode":34,"modifiers":9}})",
        R"({"method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"PageDown","code":"PageDown","windowsVirtualKeyCode":34,"modifiers":9}})"}},
      {[](Browser& b) { b.mouse("mouseWheel", "none", 0, 10, 20, 0, 120); },
       {R"({"method":"Input.dispatchMouseEvent","params":{"type":"mouseWheel","x":10.0,"y":20.0,"button":"none","clickCount":0,"deltaX":0.0,"deltaY":120.0}})"}},
      {[](Browser& b) { b.mouse("mouseMoved", "none", 0, 1.5, 2, 0, 120); },
       {R"({"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":1.5,"y":2.0,"button":"none","clickCount":0}})"}},
      {[nan](Browser& b) { b.mouse("mousePressed", "left", 1, nan, 5); },
       {R"({"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":null,"y":5.0,"button":"left","clickCount":1}})"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Page page;
    rows[i].act(*page.browser);
    // The actions' own results are dropped, so this wait is what ensures the commands have arrived
    // before they are compared.
    ASSERT_TRUE(page.fake.wait_for_commands(rows[i].expected.size())) << i;
    std::this_thread::sleep_for(50ms);  // nothing more may follow
    std::vector<std::string> got;
    for (const auto& command : sent(page.fake)) got.push_back(command.dump());
    EXPECT_EQ(got, rows[i].expected) << "row " << i;
  }
}

// No load event is written in these cases, so the press has to come through without one. What
// varies is the answer to document.readyState, which it asks for after the wait.
TEST(PageInput, PressWaitsForTheLoadThenForQuiet) {
  {
    // Already complete: one evaluation after the load wait.
    Page page;
    page.on("eval:document.readyState", Page::value("complete"));
    MUST(page.browser->press(10, 20));
    // A press is two mouse events, down and up, and "complete" on the first question ends the
    // polling at once.
    EXPECT_EQ(methods(page.fake), (std::vector<std::string>{"Input.dispatchMouseEvent", "Input.dispatchMouseEvent",
                                                            "Runtime.evaluate"}));
    const auto commands = sent(page.fake);
    EXPECT_EQ(commands[0]["params"].dump(), R"({"type":"mousePressed","x":10.0,"y":20.0,"button":"left","clickCount":1})");
    EXPECT_EQ(commands[1]["params"]["type"], "mouseReleased");
  }
  {
    // Never complete: twenty evaluations, then success all the same.
    Page page;
    page.on("eval:document.readyState", Page::value("loading"));
    MUST(page.browser->press(1, 1));
    // Twenty is the cap on the polling. A page that keeps answering "loading" delays the press but
    // does not make it fail.
    EXPECT_EQ(page.browser->evaluations(), 20u);
  }
  {
    // The connection ended: the first mouse call's error, and no evaluation.
    Page page;
    // The fake leaves before the press begins, so the first mouse command already fails and
    // nothing after it may run.
    page.fake.exit();
    const auto pressed = page.browser->press(1, 1);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message(), "the browser closed");
    EXPECT_EQ(page.browser->evaluations(), 0u);
  }
}

// Seven frames go in. Six belong to this page and are acknowledged; three of those hold a usable
// picture and reach the receiver.
TEST(PageScreencast, AcknowledgesFirstAndForwardsOnlyGoodFramesOfThePage) {
  Page page;
  auto [sender, receiver] = frame_channel();
  // Held by pointer so that the test can destroy the receiver halfway through and see how the
  // forwarding task takes it.
  auto frames = std::make_unique<FrameReceiver>(std::move(receiver));
  MUST(page.browser->start_screencast(std::move(sender)));
  ASSERT_EQ(methods(page.fake), std::vector<std::string>{"Page.startScreencast"});
  // The 1280 by 800 asked for here is also the size a frame is given when it does not state its
  // own, as the first frame below shows.
  EXPECT_EQ(sent(page.fake)[0]["params"].dump(),
            R"({"format":"jpeg","quality":70,"maxWidth":1280,"maxHeight":800,"everyNthFrame":1})");

  // Two different things are called sessionId: the outer one names the page's session, and the one
  // inside `params` is the number the acknowledgement must repeat.
  const auto frame = [&](const std::string& session, nlohmann::json params) {
    page.fake.write(nlohmann::json{{"method", "Page.screencastFrame"}, {"sessionId", session}, {"params", params}}.dump());
  };
  // The bytes above 0x7F are not valid UTF-8, so the comparison further down shows that the
  // picture arrives as raw bytes and not as text.
  const std::string jpeg = "\xFF\xD8 picture \xFF\xD9";
  const auto data = base::base64::encode(jpeg);
  // Another session's frame is neither forwarded nor acknowledged, which is why the list of
  // acknowledgements starts at 2.
  frame("other", {{"data", data}, {"sessionId", 1}});
  frame("S", {{"data", data}, {"sessionId", 2}});
  // Frames 3, 4 and 5 carry data that cannot be decoded: not base64, one "=" too many, and a
  // number. Each is still acknowledged, since the browser holds back further frames until it hears
  // about those it sent.
  frame("S", {{"data", "not base64!"}, {"sessionId", 3}});
  frame("S", {{"data", data + "="}, {"sessionId", 4}});
  frame("S", {{"data", 17}, {"sessionId", 5}});
  // A size is cut to a whole number and kept within range: 640.9 becomes 640 and -3 becomes 0.
  frame("S", {{"data", data}, {"sessionId", 6}, {"metadata", {{"deviceWidth", 640.9}, {"deviceHeight", -3}}}});
  // Without a number of its own this frame is acknowledged with null. The width 1e12 is capped at
  // 4294967295, the largest 32-bit value, and the height, a text and not a number, falls back to
  // 800.
  frame("S", {{"data", data}, {"metadata", {{"deviceWidth", 1e12}, {"deviceHeight", "800"}}}});

  // The minute is only an upper bound for a slow machine; a frame that has arrived ends the wait.
  auto first = frames->receive_for(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->jpeg, jpeg);
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 800u);
  auto second = frames->receive_for(60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 640u);
  EXPECT_EQ(second->height, 0u);
  auto third = frames->receive_for(60s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width, 4294967295u);
  EXPECT_EQ(third->height, 800u);
  // Only the frames numbered 2 and 6 and the one without a number were good, so a fourth must not
  // turn up.
  EXPECT_FALSE(frames->receive_for(200ms));

  // One startScreencast and six acknowledgements make seven.
  ASSERT_TRUE(page.fake.wait_for_commands(7));
  std::vector<std::string> acks;
  for (const auto& command : sent(page.fake))
    if (command["method"] == "Page.screencastFrameAck") acks.push_back(command["params"].dump());
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"sessionId":2})", R"({"sessionId":3})", R"({"sessionId":4})",
                                             R"({"sessionId":5})", R"({"sessionId":6})", R"({"sessionId":null})"}));

  // Once the receiver is gone, one more frame is acknowledged and the task ends.
  frames.reset();
  frame("S", {{"data", data}, {"sessionId", 7}});
  // The eighth command is the acknowledgement of frame 7. It goes out before the task tries to
  // forward the picture and finds the receiver gone.
  ASSERT_TRUE(page.fake.wait_for_commands(8));
  frame("S", {{"data", data}, {"sessionId", 8}});
  // Gives a wrong ninth command time to show up. Frame 8 must go unanswered because the task has
  // ended.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page.fake.commands().size(), 8u);

  // Stopping must still work, and still send its command, after the forwarding task has ended by
  // itself.
  MUST(page.browser->stop_screencast());
  EXPECT_EQ(methods(page.fake).back(), "Page.stopScreencast");
}

TEST(PageActions, RefusalsSendNothingAndLoadErrorsSkipTheWait) {
  {
    Page page({"example.org"});
    // One address has a host that is not listed, and the other two use schemes without a listed
    // host. All three must be refused with the address repeated in the message.
    for (const std::string address : {"http://other.test/", "file:///etc/passwd", "data:text/html,x"}) {
      const auto opened = page.browser->navigate(address);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), address + " is not on the list of sites the bot may use");
    }
    // The refusal comes before any command is written, so the browser never hears of the address.
    EXPECT_TRUE(page.fake.commands().empty());
  }
  {
    // The browser could not load it: no wait for a load, no reading of the page.
    Page page({"example.org"}, load_limit(std::chrono::minutes(5)));
    // The command itself succeeds here; the failure is told only by errorText inside its reply, so
    // navigate has to look there.
    page.on("Page.navigate", {{"frameId", "F"}, {"errorText", "net::ERR_TUNNEL_CONNECTION_FAILED"}});
    const auto opened = page.browser->navigate("https://example.org/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "could not open https://example.org/: net::ERR_TUNNEL_CONNECTION_FAILED");
    EXPECT_EQ(methods(page.fake), std::vector<std::string>{"Page.navigate"});
  }
  {
    // A load event of another session or another kind does not end the wait; the page's own does.
    Page page({"example.org"}, load_limit(std::chrono::minutes(5)));
    page.on("eval:JSON.stringify([location.href, document.title])", Page::value(R"(["https://example.org/","E"])"));
    // navigate blocks until the load event, so the events come from a second thread. It first
    // waits for one command, which makes sure that Page.navigate is out before any event arrives.
    std::thread events([&] {
      page.fake.wait_for_commands(1);
      page.fake.write(R"({"method":"Page.loadEventFired","sessionId":"other","params":{}})");
      page.fake.write(R"({"method":"Page.domContentEventFired","sessionId":"S","params":{}})");
      page.fake.write(R"({"method":"Page.frameStoppedLoading","sessionId":"S","params":{"frameId":"F"}})");
    });
    EXPECT_EQ(MUST(page.browser->navigate("https://example.org/")),
              (std::pair<std::string, std::string>{"https://example.org/", "E"}));
    // The thread refers to `page`, so it must be finished before the page goes out of scope.
    events.join();
  }
  {
    // A secret field is refused before any script fills it or any text is sent.
    Page page;
    // Set as the default so that the description script gets this answer without its text being
    // repeated here. The secret flag in it is what fill must act on.
    page.eval_default = Page::value(R"({"x":1,"y":2,"tag":"input","type":"password","secret":true})");
    const auto filled = page.browser->fill("e3", "hunter2");
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().message(), "password fields are filled in by the user, never by the bot");
    // The single evaluation is the one that described the field; a second one, or an Input
    // command, would mean that something was filled in.
    EXPECT_EQ(methods(page.fake), std::vector<std::string>{"Runtime.evaluate"});
  }
  {
    // A target the page cannot describe, and a screenshot reply without data.
    Page page;
    // Nothing is registered on this page, so scripts answer undefined and other commands answer
    // {}. Each of the three calls must turn that emptiness into its own message.
    EXPECT_EQ(page.browser->target("e999").error().message(), "e999 was not found; take a new snapshot of the page");
    EXPECT_EQ(page.browser->screenshot().error().message(), "no screenshot");
    EXPECT_EQ(page.browser->target_at(std::nan(""), 1).error().message(), "there is nothing at (nan, 1)");
  }
}

// Compares whole texts, so blank lines and the divider count as well.
TEST(PageSnapshot, RendersTheBotsView) {
  Snapshot snapshot{"http://127.0.0.1/", "Sample", {}, "Some text"};
  // With no elements, the blank line after the address is followed directly by the one before the
  // divider.
  EXPECT_EQ(snapshot.render(), "Sample\nhttp://127.0.0.1/\n\n\n---\nSome text");
  // The rows cover the choices render makes. A role replaces the tag, so the div e6 reads as
  // button. The type is left out when empty or the same as the tag, as for textarea. A value is
  // shown only when there is one and it is not empty, so e5 ends after its name. The link address
  // of e1 is not shown, and a secret field gets a note that the user fills it in.
  snapshot.elements = {
      {"e1", "a", "", "", "Home", std::nullopt, "http://127.0.0.1/", false},
      {"e2", "input", "", "text", "Search", "shoes", std::nullopt, false},
      {"e3", "input", "", "password", "", "••••", std::nullopt, true},
      {"e4", "button", "", "submit", "Send", std::nullopt, std::nullopt, false},
      {"e5", "textarea", "", "textarea", "Note", "", std::nullopt, false},
      {"e6", "div", "button", "", "Go", std::nullopt, std::nullopt, false},
      {"e7", "select", "", "select-one", "Size", "M", std::nullopt, false},
  };
  EXPECT_EQ(snapshot.render(),
            "Sample\nhttp://127.0.0.1/\n\n"
            "[e1] a \"Home\"\n"
            "[e2] input (text) \"Search\" = \"shoes\"\n"
            "[e3] input (password) \"\" = \"••••\" — password field: the user fills it in\n"
            "[e4] button (submit) \"Send\"\n"
            "[e5] textarea \"Note\"\n"
            "[e6] button \"Go\"\n"
            "[e7] select (select-one) \"Size\" = \"M\"\n"
            "\n---\nSome text");
}

}  // namespace
