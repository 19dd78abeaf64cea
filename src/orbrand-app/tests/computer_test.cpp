// The live browser view without a window: the waiting frame, the commands that opening, closing
// and taking over send, the texts it draws, allowing a refused host, the user's mouse and keys
// mapped onto the page, and the login card.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orbrand_app/computer.hpp"
#include "orbrand_app/live.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"

namespace {

using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
using nlohmann::json;
using orbrand::computer::Button;
using orbrand::computer::Live;
using orbrand::computer::MouseEvent;
namespace computer = orbrand::computer;
using Clock = std::chrono::steady_clock;

// `sites` goes into the JSON unquoted, so the caller passes the text of a whole array, such as
// "[]"; the doubled braces are how fmt writes a literal brace.
std::string bot_with_sites(std::string_view id, std::string_view sites) {
  return fmt::format(R"({{"id":"{0}","name":"Bot {0}","role":"","instructions":"","agent":"tavik","color":1,)"
                     R"("status":"idle","created_at":"2025-03-01T08:00:00Z","browser_domains":{1}}})",
                     id, sites);
}

// A window knowing bots a and b, with the start-up requests taken.
void with_bots(Window& w) {
  // The reply is fed in first, then the pending lines are read and dropped, so that a test's later
  // comparison holds just what its own steps sent.
  w.take(reply_line(901, "bots", list({bot_with_sites("a", R"(["example.com"])"), bot_with_sites("b", "[]")})));
  w.sent();
}

// The request lines sent since the last call, without their ids, as JSON.
std::vector<json> sent(Window& w) {
  // Ids count up with each request, so they are removed before comparing; the rest of a request
  // must still match exactly, including members a test did not expect.
  std::vector<json> out;
  for (const auto& line : w.sent()) {
    json request = json::parse(line);
    request.erase("id");
    out.push_back(std::move(request));
  }
  return out;
}

// Builds an expected request in the shape `sent` returns. nlohmann reads a braced list as an
// object when its elements are pairs that begin with a string, which is why the nested braces here
// become objects and not arrays.
json browser(std::string_view bot, json command) {
  return {{"method", "browser"}, {"params", {{"bot", bot}, {"command", std::move(command)}}}};
}
// `user` true asks for control for the user, false gives it back to the bot; `record` goes along
// in both directions.
json control(std::string_view bot, bool user, bool record) {
  return browser(bot, {{"do", "control"}, {"user", user}, {"record", record}});
}
json watch(std::string_view bot, bool on) { return browser(bot, {{"do", "watch"}, {"on", on}}); }

// A valid frame is put in place first, so that a refused text can be told from one that replaces
// the frame or clears it.
TEST(LivePicture, OnlyCanonicalBase64ChangesTheWaitingFrame) {
  Live live;
  live.push("Zm8=");
  const auto before = live.newest();
  // An invalid character, an inner line break, a missing "=", bits set after the last byte, and
  // white space at the end: each leaves the waiting frame and the release list as they were.
  for (const std::string_view text : {"Zm*=", "Zm9v\nZm8=", "Zm8", "Zh==", "Zm8= ", "Zg==Zg==", "Zm-v"}) {
    // The last two texts fail for reasons of their own: padding in the middle of the text, and
    // "-", which belongs to the URL alphabet of base64 and not the standard one. For bits after
    // the last byte, compare "Zh==" with "Zg==": h is 33, binary 100001, and its low four bits
    // must be zero, while g is 32, binary 100000, and passes.
    live.push(text);
    EXPECT_EQ(live.newest(), before) << text;
    EXPECT_TRUE(live.take_released().empty()) << text;
  }
  // The empty text is zero bytes, and still a frame.
  live.push("");
  // An assert and not an expect, since the next line dereferences the frame.
  ASSERT_TRUE(live.newest());
  EXPECT_EQ(live.newest()->jpeg, "");
  EXPECT_EQ(live.take_released(), std::vector<std::uint64_t>{before->hash}) << "replaced unseen";
}

// Follows pictures through two places, waiting and shown. A hash joins the release list when its
// picture leaves either place without moving on to the next, and `take_released` empties the list,
// so each check sees just what was released since the one before.
TEST(LivePicture, OneFrameWaitsAndReleasedPicturesAreHandedOver) {
  Live live;
  live.push("/9j/4AA=");
  const auto first = live.newest()->hash;
  live.push("/9j/4AE=");
  const auto second = live.newest()->hash;
  EXPECT_NE(first, second);
  // Pushing over a waiting frame replaces it; there is no queue, so a slow window skips to the
  // newest picture.
  EXPECT_EQ(live.take_released(), std::vector<std::uint64_t>{first}) << "the first is never shown";
  // Showing moves the waiting frame into the shown place. Nothing was shown before, so this step
  // releases nothing.
  ASSERT_TRUE(live.show_newest());
  EXPECT_EQ(live.shown()->hash, second);
  EXPECT_FALSE(live.newest());
  EXPECT_TRUE(live.take_released().empty());

  // Equal bytes, equal identities; the shown picture goes when a newer one is shown.
  live.push("/9j/4AA=");
  // The identity follows from the bytes, so a hash that was handed over for release earlier can
  // come back and be in use again.
  EXPECT_EQ(live.newest()->hash, first);
  ASSERT_TRUE(live.show_newest());
  // The second picture was on show until now; its release waits until the newer one has taken its
  // place.
  EXPECT_EQ(live.take_released(), std::vector<std::uint64_t>{second});

  // A frame the window cannot make a picture of goes; the shown one stays.
  live.push("/9j/4AE=");
  // The refused frame is released although it was never shown, and the shown place is left alone.
  live.refuse_newest();
  EXPECT_FALSE(live.newest());
  EXPECT_EQ(live.shown()->hash, first);
  EXPECT_EQ(live.take_released(), std::vector<std::uint64_t>{second});

  // Closing hands over both the waiting and the shown picture.
  live.push("Zg==");
  const auto waiting = live.newest()->hash;
  live.drop();
  // The order is part of the check: the waiting picture first, then the shown one.
  EXPECT_EQ(live.take_released(), (std::vector<std::uint64_t>{waiting, first}));
  EXPECT_FALSE(live.shown());
  EXPECT_FALSE(live.newest());
}

// Each case gets its own window, runs `before` to reach a state, then `act`, and compares the full
// list of requests in order. An empty `want` therefore checks that nothing at all was sent.
TEST(LiveView, OpeningClosingAndTakingOverSendTheirCommands) {
  struct Case {
    const char* name;
    std::function<void(Window&)> before;
    std::function<void(Window&)> act;
    std::vector<json> want;
  };
  // Opening sends a watch request of its own; it is drained here so that `want` lists only what
  // `act` causes.
  const auto open_a = [](Window& w) {
    w.view.open_computer("a");
    w.sent();
  };
  // The first case fixes the order when switching bots: control of A is given back, then A is no
  // longer watched, then B is. The second shows that the control request is left out when the bot
  // already has control. Giving back by hand differs: it sends its request even though the state
  // here still has the bot in control.
  const Case cases[] = {
      {"open B while the user controls A",
       [&](Window& w) {
         open_a(w);
         // Set directly in the state, after the drain, so no control request is left over from the
         // set-up.
         w.view.state().browsers["a"].user_in_control = true;
       },
       [](Window& w) { w.view.open_computer("b"); },
       {control("a", false, false), watch("a", false), watch("b", true)}},
      {"open B while the bot controls A", open_a, [](Window& w) { w.view.open_computer("b"); },
       {watch("a", false), watch("b", true)}},
      {"open the bot already open", open_a, [](Window& w) { w.view.open_computer("a"); }, {}},
      {"close while the bot controls", open_a, [](Window& w) { w.view.close_computer(); }, {watch("a", false)}},
      {"close with nothing open", [](Window&) {}, [](Window& w) { w.view.close_computer(); }, {}},
      {"take over", open_a, [](Window& w) { computer::take_over(w.view, true, false); }, {control("a", true, false)}},
      {"show the bot how", open_a, [](Window& w) { computer::take_over(w.view, true, true); },
       {control("a", true, true)}},
      {"give back", open_a, [](Window& w) { computer::take_over(w.view, false, false); },
       {control("a", false, false)}},
      {"take over with nothing open", [](Window&) {}, [](Window& w) { computer::take_over(w.view, true, false); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    with_bots(w);
    c.before(w);
    c.act(w);
    EXPECT_EQ(sent(w), c.want);
  }
}

// `live_focus` is a counter, so the test compares it with the value read after opening. Taking
// over raises it by one; giving back leaves it alone.
TEST(LiveView, TakingOverFocusesThePictureAndNothingGoesWhileDisconnected) {
  Window w;
  with_bots(w);
  w.view.open_computer("a");
  const auto focus = w.view.state().live_focus;
  computer::take_over(w.view, true, false);
  EXPECT_EQ(w.view.state().live_focus, focus + 1);
  computer::take_over(w.view, false, false);
  EXPECT_EQ(w.view.state().live_focus, focus + 1) << "giving back leaves the focus";

  Window offline(false);
  offline.view.open_computer("a");
  // With the user in control, closing would otherwise have a control request to send as well as
  // the watch request, so the silence below covers both.
  offline.view.state().browsers["a"].user_in_control = true;
  computer::take_over(offline.view, true, true);
  computer::allow_host(offline.view, "a", {}, "cdn.example.com");
  offline.view.close_computer();
  EXPECT_TRUE(offline.sent().empty());
}

TEST(LiveView, DrawnTextsFollowTheBrowserState) {
  Window w;
  with_bots(w);
  // The result is dereferenced unchecked because `with_bots` has just added "a". The reference
  // points into the state's own list, so it stays good only while that list is not replaced; the
  // steps below change just `browsers`.
  const orbrand_ipc::Bot& bot = *std::find_if(w.view.state().bots.begin(), w.view.state().bots.end(),
                                              [](const auto& b) { return b.id == "a"; });
  // Status and waiting texts are compared through their keys in English, so rewording a text in
  // the catalogue does not break those checks.
  const auto t = [](std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::Lang::En, key); };

  // Nothing known yet.
  auto drawn = computer::drawn(w.view, bot);
  // With no browser entry for the bot, the title falls back to a fixed word, the address is empty
  // and the bot counts as being in control.
  EXPECT_EQ(drawn.title, "Browser");
  EXPECT_EQ(drawn.url, "");
  EXPECT_EQ(drawn.waiting, "Opening the browser…");
  EXPECT_EQ(drawn.status, t("app.computer.bot_in_control"));
  EXPECT_FALSE(drawn.user_in_control);
  EXPECT_TRUE(drawn.refused.empty());

  // The waiting text depends on `open` alone. For the status, recording wins over who is in
  // control: the last row has `user` false and still reads as recording.
  struct Case {
    bool open, user, recording;
    std::string_view waiting, status;
  };
  const Case cases[] = {
      {true, false, false, "app.computer.waiting_for_frame", "app.computer.bot_in_control"},
      {true, true, false, "app.computer.waiting_for_frame", "app.computer.user_in_control"},
      {true, true, true, "app.computer.waiting_for_frame", "app.computer.recording"},
      {false, false, true, "app.computer.opening", "app.computer.recording"},
  };
  for (const auto& c : cases) {
    // The entry is created on first use and reset for each row, so no flag carries over from the
    // row before.
    auto& state = w.view.state().browsers["a"];
    state = {};
    state.open = c.open;
    state.user_in_control = c.user;
    state.recording = c.recording;
    state.title = "<b>Sign in</b> & more";
    // A hex escape takes as many hex digits as follow it. It ends here because "l" is not one; a
    // word starting with a to f would be swallowed into the character. The control character must
    // reach the drawn address unchanged.
    state.url = "https://example.com/\x01login";
    drawn = computer::drawn(w.view, bot);
    EXPECT_EQ(drawn.waiting, t(c.waiting));
    EXPECT_EQ(drawn.status, t(c.status));
    EXPECT_EQ(drawn.title, "<b>Sign in</b> & more") << "kept as it is; the view draws plain text";
    EXPECT_EQ(drawn.url, "https://example.com/\x01login");
  }

  // Refused hosts, as the sites reader takes them typed.
  w.view.state().browsers["a"].refused = {"cdn.example.net", "bad host", "localhost", "fonts.example.org"};
  drawn = computer::drawn(w.view, bot);
  // Refused hosts keep their number and order. One that cannot be allowed stays in the list with
  // `allowed` false, so the indexes below match those of the input.
  ASSERT_EQ(drawn.refused.size(), 4u);
  EXPECT_TRUE(drawn.refused[0].allowed);
  EXPECT_EQ(drawn.refused[0].label, "Allow cdn.example.net");
  EXPECT_FALSE(drawn.refused[1].allowed) << "two pieces are not one site";
  EXPECT_EQ(drawn.refused[1].host, "bad host");
  EXPECT_TRUE(drawn.refused[3].allowed);
  // The sites come from the bot's own `browser_domains`, not from the browser state, which holds
  // the refused hosts.
  EXPECT_EQ(drawn.sites, std::vector<std::string>{"example.com"});
}

// The request carries the complete new list, not just the addition. It is built from the list
// passed in: the second case passes none and gets only the new host, although bot a was loaded
// with "example.com".
TEST(LiveView, AllowingAHostAddsItLastAndChangesNothingElse) {
  struct Case {
    std::vector<std::string> sites;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"example.com", "portal.no"}, {"example.com", "portal.no", "cdn.example.net"}},
      {{}, {"cdn.example.net"}},
  };
  for (const auto& c : cases) {
    Window w;
    with_bots(w);
    computer::allow_host(w.view, "a", c.sites, "cdn.example.net");
    const auto requests = sent(w);
    // Stops the test here if there is no request, since the lines below index the first one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "update_bot");
    EXPECT_EQ(requests[0]["params"]["id"], "a");
    const json& patch = requests[0]["params"]["patch"];
    EXPECT_EQ(patch["browser_domains"], json(c.want));
    // The patch may name other members, but they have to be null; a value in one of them would
    // change something besides the sites.
    for (const auto& [member, value] : patch.items()) {
      if (member != "browser_domains") {
        EXPECT_TRUE(value.is_null()) << member;
      }
    }
  }
}

// The page is 1280×800, scaled to fit the area and centred, with bars filling the rest. In
// 1600×800 the scale is 1 and the bars are 160 wide, so x 160 is page 0 and x 1440 is page 1280,
// both edges included. In 640×800 the scale is 0.5 and the picture 400 high with 200 above it, so
// y 400 becomes (400 - 200) / 0.5 = 400. With an offset area, (420 - 100) / 0.5 gives 640.
TEST(LiveInput, WindowPointsMapOntoThePage) {
  struct Case {
    computer::Bounds area;
    double x, y;
    std::optional<std::pair<double, double>> want;
  };
  const Case cases[] = {
      {{0, 0, 1600, 800}, 160, 0, std::pair{0.0, 0.0}},
      {{0, 0, 1600, 800}, 1440, 800, std::pair{1280.0, 800.0}},
      {{0, 0, 1600, 800}, 100, 400, std::nullopt},   // the bar on the left
      {{0, 0, 1600, 800}, 1441, 400, std::nullopt},  // the bar on the right
      {{0, 0, 640, 800}, 320, 400, std::pair{640.0, 400.0}},
      {{0, 0, 640, 800}, 320, 50, std::nullopt},  // the bar above
      {{100, 50, 640, 400}, 420, 250, std::pair{640.0, 400.0}},
      {{0, 0, 1280, 800}, 0.5, 0.25, std::pair{0.5, 0.25}},  // kept fractional
      {{0, 0, 0, 800}, 0, 0, std::nullopt},                   // not laid out yet
      {{0, 0, 640, 0}, 0, 0, std::nullopt},
  };
  // Exact comparison of doubles works here because the scales used, 1 and 0.5, have exact binary
  // forms; a row with another scale may need a tolerance.
  for (const auto& c : cases) {
    EXPECT_EQ(computer::page_point(c.area, c.x, c.y), c.want)
        << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height << " at " << c.x << "," << c.y;
  }
  // The sign is turned round, and a delta in lines counts 16 per line: 3 lines give -48. With the
  // flag false the amount is kept as it is, apart from the sign.
  EXPECT_EQ(computer::wheel_delta(3, true), -48);
  EXPECT_EQ(computer::wheel_delta(12.5, false), -12.5);
  EXPECT_EQ(computer::wheel_delta(-2, true), 32);
}

// A window watching bot a, its picture area 1600×800 at (0, 0), the user in control.
struct Controlled : Window {
  // The picture area is written by hand since no window lays it out, and the last step drops the
  // watch request that opening sent. Tests built on this start with an empty list.
  Controlled() {
    with_bots(*this);
    view.open_computer("a");
    view.state().browsers["a"].user_in_control = true;
    view.state().live.bounds = {0, 0, 1600, 800};
    sent();
  }
};

// Coordinates are doubles here, while a parsed line may hold whole numbers; nlohmann compares the
// two by value, so 0 and 0.0 are equal.
json mouse(std::string_view kind, double x, double y, std::string_view button, int clicks, double dx = 0,
           double dy = 0) {
  return browser("a", {{"do", "mouse"}, {"kind", kind}, {"x", x}, {"y", y}, {"button", button},
                       {"clicks", clicks}, {"dx", dx}, {"dy", dy}});
}

// Presses, releases and wheel turns may share one moment, as they do here at 0 ms; the minimum
// interval applies to moves.
TEST(LiveInput, MouseEventsBecomePageCommands) {
  using A = MouseEvent::Action;
  Controlled w;
  // Times are counted from the window's own last move, one second on, so the first move is never
  // too early whatever the state started with.
  const Clock::time_point start = w.view.state().last_mouse_move + std::chrono::seconds(1);
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  computer::mouse_event(w.view, {A::Press, Button::Left, 2, 160, 0}, at(0));
  computer::mouse_event(w.view, {A::Release, Button::Left, 2, 1440, 800}, at(0));
  computer::mouse_event(w.view, {A::Press, Button::Right, 1, 100, 400}, at(0));  // over the bar
  computer::mouse_event(w.view, {A::Release, Button::Middle, 1, 800, 400}, at(0));
  computer::mouse_event(w.view, {A::Release, Button::Back, 1, 800, 400}, at(0));
  computer::mouse_event(w.view, {A::Press, Button::Back, 1, 800, 400}, at(0));
  computer::mouse_event(w.view, {A::Wheel, Button::None, 0, 800, 400, 0, 3, true}, at(0));
  computer::mouse_event(w.view, {A::Wheel, Button::None, 0, 800, 400, -1, 12.5, false}, at(0));
  // Eight events give five commands. The right press falls on the bar, and the middle and back
  // releases, which have no sent press before them, are left out too. The back press goes as
  // "none". The last wheel event is not in lines, so -1 and 12.5 become 1 and -12.5.
  EXPECT_EQ(sent(w), (std::vector<json>{mouse("mousePressed", 0, 0, "left", 2),
                                        mouse("mouseReleased", 1280, 800, "left", 2),
                                        mouse("mousePressed", 640, 400, "none", 1),
                                        mouse("mouseWheel", 640, 400, "none", 0, 0, -48),
                                        mouse("mouseWheel", 640, 400, "none", 0, 1, -12.5)}));

  // Moves: 20 ms apart pass once, 40 ms apart twice; a clock behind the last move passes none.
  struct Case {
    std::vector<int> times;
    std::size_t want;
  };
  // The interval lies above 20 ms and is at most 33 ms, as three moves 33 ms apart pass. The
  // negative time in the last row is the clock running backwards.
  const Case moves[] = {{{0, 20}, 1}, {{0, 40}, 2}, {{0, 33, 66}, 3}, {{0, -10}, 1}};
  for (const auto& c : moves) {
    // A new window for each row, because the time of the last move is kept in the state.
    Controlled m;
    const Clock::time_point base = m.view.state().last_mouse_move + std::chrono::seconds(1);
    for (const int t : c.times) {
      computer::mouse_event(m.view, {A::Move, Button::Left, 0, 800, 400}, base + std::chrono::milliseconds(t));
    }
    const auto lines = sent(m);
    EXPECT_EQ(lines.size(), c.want) << c.times.size() << " moves, last at " << c.times.back();
    if (!lines.empty()) {
      // A move carries the button held down, so dragging reaches the page as dragging; its click
      // count is 0.
      EXPECT_EQ(lines[0], mouse("mouseMoved", 640, 400, "left", 0));
    }
  }
  // A move the bars drop still counts for the interval.
  Controlled m;
  // The first move, at x 10, lies in the left bar and is not sent, but its time is noted. The
  // second is over the picture yet only 10 ms later, so it is dropped as well.
  const Clock::time_point base = m.view.state().last_mouse_move + std::chrono::seconds(1);
  computer::mouse_event(m.view, {A::Move, Button::None, 0, 10, 400}, base);
  computer::mouse_event(m.view, {A::Move, Button::None, 0, 800, 400}, base + std::chrono::milliseconds(10));
  EXPECT_TRUE(m.sent().empty());
}

// Runs the same input in two states that must behave alike: the bot is known to be in control, or
// there is no browser entry at all. Of the four mouse events only the press moves the focus, which
// is why the counter ends exactly one higher.
TEST(LiveInput, NothingGoesWhileTheBotControlsButAPressFocuses) {
  using A = MouseEvent::Action;
  for (const bool known : {true, false}) {
    Controlled w;
    if (known) {
      w.view.state().browsers["a"].user_in_control = false;
    } else {
      w.view.state().browsers.erase("a");
    }
    const auto focus = w.view.state().live_focus;
    const auto now = w.view.state().last_mouse_move + std::chrono::seconds(1);
    computer::mouse_event(w.view, {A::Press, Button::Left, 1, 800, 400}, now);
    computer::mouse_event(w.view, {A::Release, Button::Left, 1, 800, 400}, now);
    computer::mouse_event(w.view, {A::Move, Button::None, 0, 800, 400}, now);
    computer::mouse_event(w.view, {A::Wheel, Button::None, 0, 800, 400, 0, 1, true}, now);
    // A false result means the key was not taken for the page, so the window may use it.
    EXPECT_FALSE(computer::key_pressed(w.view, "a", "a", 0));
    EXPECT_FALSE(computer::key_pressed(w.view, "enter", "\r", 0));
    EXPECT_TRUE(w.sent().empty());
    EXPECT_EQ(w.view.state().live_focus, focus + 1);
  }
  // Nor with no view open, or before the area has been laid out.
  Controlled w;
  // The user is in control here, so it is the empty area alone that stops the press: no point maps
  // onto the page.
  w.view.state().live.bounds = {};
  computer::mouse_event(w.view, {A::Press, Button::Left, 1, 0, 0}, Clock::now());
  EXPECT_TRUE(w.sent().empty());
  w.view.close_computer();
  // Drops the requests that closing sends. The area is then restored, which leaves the missing
  // open view as the only reason for silence.
  w.sent();
  w.view.state().live.bounds = {0, 0, 1600, 800};
  computer::mouse_event(w.view, {A::Press, Button::Left, 1, 800, 400}, Clock::now());
  EXPECT_FALSE(computer::key_pressed(w.view, "a", "a", 0));
  EXPECT_TRUE(w.sent().empty());
}

// No value means the key stays with the window. A key that types a character goes with its text,
// unless Ctrl or the platform key is held, which keeps shortcuts working. Named keys such as the
// arrows go with their page name and any modifiers, and without text, even when the window
// supplies one, as for Enter and Tab.
TEST(LiveInput, KeysAreNamedForThePageOrLeftToTheWindow) {
  using computer::alt_bit;
  using computer::ctrl_bit;
  using computer::meta_bit;
  using computer::shift_bit;
  using Key = orbrand_ipc::browser_command::Key;
  struct Case {
    std::string_view key, text;
    std::uint32_t modifiers;
    std::optional<Key> want;
  };
  const Case cases[] = {
      {"a", "a", 0, Key{"a", "a", 0}},
      {"a", "A", shift_bit, Key{"a", "A", shift_bit}},
      {"c", "c", ctrl_bit, std::nullopt},
      {"c", "c", meta_bit, std::nullopt},
      {"left", "", meta_bit, Key{"ArrowLeft", std::nullopt, meta_bit}},
      {"enter", "\r", 0, Key{"Enter", std::nullopt, 0}},
      {"tab", "\t", shift_bit, Key{"Tab", std::nullopt, shift_bit}},
      {"backspace", "", ctrl_bit, Key{"Backspace", std::nullopt, ctrl_bit}},
      {"pagedown", "", 0, Key{"PageDown", std::nullopt, 0}},
      {"a", "å", alt_bit, Key{"a", "å", alt_bit}},
      {"f5", "", 0, std::nullopt},  // no character
      {"space", " ", 0, Key{"space", " ", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(computer::page_key(c.key, c.text, c.modifiers), c.want) << c.key;

  Controlled w;
  // The result tells whether the key was taken, and it has to agree with what was sent: two of
  // these three calls return true, and two commands follow.
  EXPECT_TRUE(computer::key_pressed(w.view, "a", "A", shift_bit));
  EXPECT_FALSE(computer::key_pressed(w.view, "c", "c", ctrl_bit));
  EXPECT_TRUE(computer::key_pressed(w.view, "left", "", meta_bit));
  // Shift is 8 and the platform key 4 in the command, and a key without text sends null, not an
  // empty string.
  EXPECT_EQ(sent(w), (std::vector<json>{
                         browser("a", {{"do", "key"}, {"key", "a"}, {"text", "A"}, {"modifiers", 8}}),
                         browser("a", {{"do", "key"}, {"key", "ArrowLeft"}, {"text", nullptr}, {"modifiers", 4}}),
                     }));
}

// `seq` also forms the end of the id, padded with zeros to 12 digits, so items differ by it.
// `input` is inserted as raw JSON, which lets a case pass null; `question` goes between quotes
// unescaped and must hold no quotes or backslashes.
std::string login_item(std::int64_t seq, std::string_view input, std::string_view question = "Sign in to read mail") {
  return fmt::format(
      R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000","seq":{},)"
      R"("content":{{"kind":"question","request":{{"request_id":"login:0190a5c5-1111-7000-8000-000000000001",)"
      R"("kind":"confirm","title":"Sign in needed","questions":[{{"question":"{}","header":"","options":[],)"
      R"("multi_select":false,"prefill":"","multiline":false}}],"input":{}}},"answer":null}},)"
      R"("created_at":"2025-03-01T09:00:00Z"}})",
      seq, seq, question, input);
}

// A message from the user after the question marks the card done whatever it says, while one from
// the bot does not. A site that is missing, not a string, or without any input reads as empty, and
// the card is still made.
TEST(LoginCard, ReadsTheQuestionAndIsDoneOnceTheUserWritesAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string site;
    bool done;
  };
  using app_testing::item_json;
  const Case cases[] = {
      {"last item", {login_item(1, R"({"site":"portal.example.no"})")}, "portal.example.no", false},
      {"a bot answer after it", {login_item(1, R"({"site":"a.no"})"), item_json(2, "assistant", "waiting")}, "a.no",
       false},
      {"an unrelated user message", {login_item(1, R"({"site":"a.no"})"), item_json(2, "user", "hello")}, "a.no",
       true},
      {"no site", {login_item(1, "{}")}, "", false},
      {"a site that is no text", {login_item(1, R"({"site":42})")}, "", false},
      {"no input", {login_item(1, "null")}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.take(reply_line(901, "bots", list({app_testing::bot_json("a")})));
    w.view.select("a");
    // The reply has to carry the id of the request that `select` just sent, which is one below the
    // next id to be given out.
    const auto request = w.sender->next_id() - 1;
    w.take(reply_line(request, "items", list(c.items)));
    const auto& thread = w.view.state().threads.at("a");
    // Makes sure the items were taken in before one is indexed, so a fault in the test data shows
    // here and not as a missing card.
    ASSERT_EQ(thread.items.size(), c.items.size());
    const auto card = computer::login_card(thread, 0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->request_id, "login:0190a5c5-1111-7000-8000-000000000001");
    EXPECT_EQ(card->title, "Sign in needed");
    EXPECT_EQ(card->question, "Sign in to read mail");
    EXPECT_EQ(card->site, c.site);
    EXPECT_EQ(card->done, c.done);
    // Index 1 is past the end in some cases and an ordinary message in others; neither gives a
    // card.
    EXPECT_FALSE(computer::login_card(thread, 1));
  }
}

// Opening sends watch before control. Done sends the control request before the message, so the
// bot has its browser back by the time it is told to go on.
TEST(LoginCard, OpenTakesOverAndDoneGivesBackThenTellsTheBot) {
  Window w;
  with_bots(w);
  computer::login_open(w.view, "b");
  EXPECT_EQ(w.view.state().live_bot, "b");
  EXPECT_EQ(sent(w), (std::vector<json>{watch("b", true), control("b", true, false)}));
  // Again: the view stays, control is asked for again.
  computer::login_open(w.view, "b");
  EXPECT_EQ(sent(w), (std::vector<json>{control("b", true, false)}));

  // The message to the bot is an ordinary `send` request, with the same text a user could have
  // typed.
  const auto done = [](std::string_view bot, std::string_view text) {
    return json{{"method", "send"}, {"params", {{"bot", bot}, {"text", text}}}};
  };
  computer::login_done(w.view, "b", "portal.example.no");
  EXPECT_EQ(sent(w), (std::vector<json>{control("b", false, false), done("b", "I've signed in to portal.example.no. Go on.")}));
  EXPECT_EQ(w.view.state().live_bot, "b") << "the view stays open";

  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // The view still shows b, yet the control request names a: the bot passed in decides, not the
  // one on view. The language is global, so it is set back at once; the text was already made
  // during the call.
  computer::login_done(w.view, "a", "");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  EXPECT_EQ(sent(w), (std::vector<json>{control("a", false, false), done("a", "Jeg har logget inn på . Fortsett.")}));

  Window offline(false);
  computer::login_open(offline.view, "a");
  computer::login_done(offline.view, "a", "x.no");
  EXPECT_TRUE(offline.sent().empty());
}

}  // namespace
