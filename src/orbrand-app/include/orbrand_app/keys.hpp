#pragma once
// Key bindings: which action a keystroke runs, given the key contexts that hold the focus.
// Keystrokes are written as "cmd-shift-a": modifiers first ("cmd" is the Control key here), then
// the key as printed, lower case; they are matched as written, never through the keyboard layout.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_i18n/lang.hpp"

namespace orbrand::keys {

struct Binding {
  std::string_view keystroke;
  std::string_view action;   // a registered action name (orbrand_app/actions.hpp)
  std::string_view context;  // empty: anywhere; else only inside an element declaring it
};

// The nine app-wide bindings, in registration order.
std::span<const Binding> app_bindings() noexcept;
// The settings window's two, registered after the app-wide ones.
std::span<const Binding> settings_bindings() noexcept;

class Keymap {
 public:
  void add(std::span<const Binding> bindings);

  // The binding a keystroke runs where focus sits inside elements declaring `contexts`, the
  // innermost first. A binding whose context holds the focus beats one without a context, an
  // inner context beats an outer one, and among equals the one registered last wins. Nothing
  // when no binding applies.
  std::optional<Binding> resolve(std::string_view keystroke, std::span<const std::string_view> contexts) const;

  // Whether any binding uses the keystroke, in any context.
  bool bound(std::string_view keystroke) const;

  // The keystroke of the last binding that runs the action without a context, as a menu shows it
  // beside the action; nothing when none does.
  std::optional<std::string_view> keystroke_for(std::string_view action) const;

 private:
  std::vector<Binding> bindings_;
};

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
};

// The keystroke text of a key with its modifiers: "cmd-shift-a", "cmd-,", "escape". `key` is the
// key's own name, lower case ("a", ",", "enter", "backspace", "escape").
std::string keystroke(Modifiers modifiers, std::string_view key);

// How a keystroke reads for people here: "cmd-shift-a" as "Ctrl+Shift+A", "cmd-," as "Ctrl+,".
std::string display(std::string_view keystroke);

// How the keystroke of the first of the app's or the settings window's bindings that runs the
// action reads ("Ctrl+F"); empty when none does.
std::string shown_for(std::string_view action);

// The catalogue text of the key in the language. The texts that name a key ("Search ({key})")
// get it from the bindings, so a hint always says the key that works.
std::string text(orbrand_i18n::Lang lang, std::string_view key);

}  // namespace orbrand::keys
