#pragma once
// The live browser view's operations on the main view: taking the bot's browser over and giving
// it back, allowing a refused host, what the view draws for a bot, the user's mouse and keys
// mapped onto the page, and the login card. Plain C++: the window's adapter turns its events into
// these calls. Everything here runs on the UI thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/live.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand::computer {

// The size at which the daemon runs every bot's page, whatever the frames measure.
inline constexpr double page_width = 1280;
inline constexpr double page_height = 800;
// Moves closer together than this are not forwarded.
inline constexpr std::chrono::milliseconds move_interval{33};
// A scroll given in lines counts this many pixels a line.
inline constexpr double pixels_per_line = 16;

// The modifier bits of a key or mouse event, as the page's input takes them.
inline constexpr std::uint32_t alt_bit = 1;
inline constexpr std::uint32_t ctrl_bit = 2;
inline constexpr std::uint32_t meta_bit = 4;
inline constexpr std::uint32_t shift_bit = 8;

// Sends `browser` with the command for the bot while connected; nothing otherwise, and nothing is
// kept or queued.
void browser(view::Orbrand& view, const std::string& bot, orbrand_ipc::BrowserCommand command);

// Asks for control of the watched bot's browser (on, optionally recording the user's steps) or
// gives it back (on false); asking moves the focus to the picture. Nothing while none is watched.
void take_over(view::Orbrand& view, bool on, bool record);

// The "Allow" button: asks the daemon to add the host at the end of the bot's sites as they were
// drawn, changing nothing else of the bot. Sends nothing while not connected.
void allow_host(view::Orbrand& view, const std::string& bot, std::vector<std::string> sites, const std::string& host);

// What the live view draws for a bot.
struct Drawn {
  struct Refused {
    std::string host;
    bool allowed = false;  // a button "Allow {host}"; else the host as plain text
    std::string label;     // the button's text, when allowed
  };

  std::string title;  // the page's title, else "Browser"
  std::string url;
  bool user_in_control = false;
  bool recording = false;
  std::string waiting;  // the text in place of the picture until one has been prepared
  std::string status;
  std::vector<Refused> refused;
  std::vector<std::string> sites;  // the bot's sites, which an allow button extends
};
Drawn drawn(const view::Orbrand& view, const orbrand_ipc::Bot& bot);

// The mouse buttons the window reports.
enum class Button { None, Left, Right, Middle, Back, Forward };

// The page point under a window point, or nothing over the bars beside or above the picture or
// while the area has no size. The picture is the page scaled to fit the area, centred.
std::optional<std::pair<double, double>> page_point(const Bounds& area, double x, double y);

// The scroll amount a wheel event sends: negated, lines made pixels.
double wheel_delta(double amount, bool in_lines);

// Sends a mouse event over the picture area for the watched bot, while the user controls its
// browser and the point lies on the picture. Moves pass at most once per `move_interval` by
// `now`, a monotonic clock.
void page_mouse(view::Orbrand& view, std::string_view kind, Button button, std::uint32_t clicks, double x, double y,
                double dx, double dy, std::chrono::steady_clock::time_point now);

// A window mouse event over the picture area.
struct MouseEvent {
  enum class Action { Press, Release, Move, Wheel };
  Action action = Action::Move;
  Button button = Button::None;  // pressed or released; for a move, the one held
  std::uint32_t clicks = 0;
  double x = 0;  // window pixels
  double y = 0;
  double wheel_x = 0;  // the scroll, as the window reports it
  double wheel_y = 0;
  bool wheel_in_lines = false;
};
// Turns the window event into its `page_mouse` call: presses of any button, releases of the left
// and right one, moves with the held button, and wheels with the scroll negated. A press moves
// the focus to the picture first, whoever controls the browser.
void mouse_event(view::Orbrand& view, const MouseEvent& event, std::chrono::steady_clock::time_point now);

// What a key typed on the picture becomes: the window's key name ("left", "enter", "a"), the text
// it produces (empty for none) and the modifier bits held. Nothing leaves the key to the window.
std::optional<orbrand_ipc::browser_command::Key> page_key(std::string_view key, std::string_view text,
                                                          std::uint32_t modifiers);
// Sends the key for the watched bot while the user controls its browser; whether it was sent
// (and so goes no further in the window).
bool key_pressed(view::Orbrand& view, std::string_view key, std::string_view text, std::uint32_t modifiers);

// The login card of a question item asking the user to sign in.
struct LoginCard {
  std::string request_id;
  std::string title;
  std::string question;  // the first question's text, else empty
  std::string site;      // the input's "site", else empty
  bool done = false;     // a message of the user follows it in the thread
};
// The card of the thread's item at `at`, when that item is a login question.
std::optional<LoginCard> login_card(const view::Thread& thread, std::size_t at);
// "Open the browser": the bot's live view opens and the user takes its browser over.
void login_open(view::Orbrand& view, const std::string& bot);
// "Done, continue": the browser goes back to the bot, and the bot is told, in the current
// language, that the user has signed in to the site.
void login_done(view::Orbrand& view, const std::string& bot, const std::string& site);

}  // namespace orbrand::computer
