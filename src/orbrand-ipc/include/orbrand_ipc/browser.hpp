#pragma once
// The bot's own browser: what it is doing now (daemon to app) and one thing to do with it (app
// to daemon). Pictures of the page travel separately.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace orbrand_ipc {

struct BrowserState {
  bool open = false;  // the bot's browser is running
  std::string url;    // "" when no browser runs or the address cannot be read
  std::string title;  // "" in the same cases
  bool user_in_control = false;  // while true the bot sees and does nothing in the browser
  bool recording = false;        // the user's steps are recorded as a demonstration
  std::vector<std::string> refused;  // hosts the page tried to reach outside the bot's sites

  friend bool operator==(const BrowserState&, const BrowserState&) = default;
};

namespace browser_command {

// Start (true) or stop (false) watching; on start the daemon opens the browser if needed.
struct Watch {
  bool on = false;
  friend bool operator==(const Watch&, const Watch&) = default;
};
// Take the browser over (true) or give it back (false); with `record`, the user's steps go to
// the bot when the user gives back.
struct Control {
  bool user = false;
  bool record = false;
  friend bool operator==(const Control&, const Control&) = default;
};
// One mouse event, in the DevTools protocol's words, in pixels of the page's 1280 by 800 view.
struct Mouse {
  std::string kind;  // "mousePressed", "mouseReleased", "mouseMoved", "mouseWheel"; passed on as is
  double x = 0;
  double y = 0;
  std::string button;  // "left", "right", "middle", "none"
  std::uint32_t clicks = 0;
  double dx = 0;  // wheel deltas
  double dy = 0;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// One key press, or text typed.
struct Key {
  std::string key;                   // "Enter", "ArrowLeft", … or the keyboard event's name
  std::optional<std::string> text;   // none for the named keys
  std::uint32_t modifiers = 0;       // 1 Alt, 2 Control, 4 Meta, 8 Shift
  friend bool operator==(const Key&, const Key&) = default;
};
struct Open {
  std::string url;
  friend bool operator==(const Open&, const Open&) = default;
};
// Back in the browser's history.
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};

}  // namespace browser_command

// Tagged by `do` on the wire: "watch", "control", "mouse", "key", "open", "back".
using BrowserCommand = std::variant<browser_command::Watch, browser_command::Control, browser_command::Mouse,
                                    browser_command::Key, browser_command::Open, browser_command::Back>;

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::BrowserState> = base::json::record(
    "BrowserState",
    base::json::field("open", &orbrand_ipc::BrowserState::open),
    base::json::field("url", &orbrand_ipc::BrowserState::url),
    base::json::field("title", &orbrand_ipc::BrowserState::title),
    base::json::field("user_in_control", &orbrand_ipc::BrowserState::user_in_control),
    base::json::field("recording", &orbrand_ipc::BrowserState::recording, base::json::default_when_missing),
    base::json::field("refused", &orbrand_ipc::BrowserState::refused, base::json::omit_when_empty));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::browser_command::Watch> =
    base::json::record("Watch", base::json::field("on", &orbrand_ipc::browser_command::Watch::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::browser_command::Control> = base::json::record(
    "Control",
    base::json::field("user", &orbrand_ipc::browser_command::Control::user),
    base::json::field("record", &orbrand_ipc::browser_command::Control::record, base::json::default_when_missing));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::browser_command::Mouse> = base::json::record(
    "Mouse",
    base::json::field("kind", &orbrand_ipc::browser_command::Mouse::kind),
    base::json::field("x", &orbrand_ipc::browser_command::Mouse::x),
    base::json::field("y", &orbrand_ipc::browser_command::Mouse::y),
    base::json::field("button", &orbrand_ipc::browser_command::Mouse::button, base::json::default_when_missing),
    base::json::field("clicks", &orbrand_ipc::browser_command::Mouse::clicks, base::json::default_when_missing),
    base::json::field("dx", &orbrand_ipc::browser_command::Mouse::dx, base::json::default_when_missing),
    base::json::field("dy", &orbrand_ipc::browser_command::Mouse::dy, base::json::default_when_missing));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::browser_command::Key> = base::json::record(
    "Key",
    base::json::field("key", &orbrand_ipc::browser_command::Key::key),
    base::json::field("text", &orbrand_ipc::browser_command::Key::text),
    base::json::field("modifiers", &orbrand_ipc::browser_command::Key::modifiers, base::json::default_when_missing));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::browser_command::Open> =
    base::json::record("Open", base::json::field("url", &orbrand_ipc::browser_command::Open::url));

// A protocol message may also give `do` as the variant's number, 0 to 5.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::BrowserCommand> =
    base::json::tagged_union<orbrand_ipc::BrowserCommand>("BrowserCommand", "do", "watch", "control", "mouse", "key",
                                                          "open", "back")
        .accepts_position();

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::BrowserState);
BASE_JSON_EXTERN(orbrand_ipc::browser_command::Watch);
BASE_JSON_EXTERN(orbrand_ipc::browser_command::Control);
BASE_JSON_EXTERN(orbrand_ipc::browser_command::Mouse);
BASE_JSON_EXTERN(orbrand_ipc::browser_command::Key);
BASE_JSON_EXTERN(orbrand_ipc::browser_command::Open);
BASE_JSON_EXTERN(orbrand_ipc::BrowserCommand);
