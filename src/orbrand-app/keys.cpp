/*
 * Turns key presses into actions, and actions back into the key names shown in the app's texts. A
 * press is written by `keystroke` in the same spelling as the tables, and a `Keymap` resolves it
 * against the focused contexts. The other way round, `text` finds the placeholders of a translated
 * text, looks up each action's binding in the tables and writes it with `display`. Both ways share
 * that spelling, so the modifier order must be the same throughout.
 */
#include "orbrand_app/keys.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "orbrand_app/actions.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::keys {
namespace {

// "cmd-enter" stands here twice: with "Queue" among the focused contexts `Keymap::resolve` picks
// ApproveFirst, otherwise OpenFolder.
constexpr std::array<Binding, 9> app = {{
    {"cmd-q", view::Quit, ""},
    {"cmd-n", view::NewBotAction, ""},
    {"cmd-,", view::OpenSettings, ""},
    {"cmd-shift-a", view::OpenQueue, ""},
    {"cmd-f", view::FocusSearch, ""},
    {"cmd-k", view::TogglePalette, ""},
    {"cmd-enter", view::ApproveFirst, "Queue"},
    {"cmd-enter", view::OpenFolder, ""},
    {"cmd-backspace", view::RejectFirst, "Queue"},
}};

constexpr std::array<Binding, 2> settings = {{
    {"cmd-,", settings_window::CloseSettings, "Settings"},
    {"escape", settings_window::CloseSettings, "Settings"},
}};

// The texts that show a key, each placeholder with the action whose key fills it.
struct Hint {
  std::string_view text;
  std::string_view placeholder;
  std::string_view action;
};

// A text with two placeholders takes two rows, and `text` collects them all. The placeholder must
// be spelled as in the translations.
constexpr Hint hints[] = {
    {"app.sidebar.profile_tooltip", "key", view::OpenSettings},
    {"app.sidebar.search", "key", view::FocusSearch},
    {"app.sidebar.new_bot", "key", view::NewBotAction},
    {"app.queue.shortcuts", "approve", view::ApproveFirst},
    {"app.queue.shortcuts", "reject", view::RejectFirst},
    {"app.thread.open_folder", "key", view::OpenFolder},
    {"app.settings_window.close_hint", "key", settings_window::CloseSettings},
};

}  // namespace

std::span<const Binding> app_bindings() noexcept { return app; }
std::span<const Binding> settings_bindings() noexcept { return settings; }

void Keymap::add(std::span<const Binding> bindings) { bindings_.insert(bindings_.end(), bindings.begin(), bindings.end()); }

std::optional<Binding> Keymap::resolve(std::string_view keystroke,
                                       std::span<const std::string_view> contexts) const {
  // Rank: 0 for no context, else how far out the context is from the root (the innermost ranks
  // highest); a context that holds no focus does not apply.
  std::optional<Binding> best;
  std::size_t best_rank = 0;
  for (const auto& binding : bindings_) {
    if (binding.keystroke != keystroke) continue;
    std::size_t rank = 0;
    if (!binding.context.empty()) {
      const auto found = std::find(contexts.begin(), contexts.end(), binding.context);
      if (found == contexts.end()) continue;
      // With two contexts, a match at index 0 ranks 2 and one at index 1 ranks 1. A match is never
      // 0, so it beats a binding without a context.
      rank = static_cast<std::size_t>(contexts.end() - found);
    }
    // With equal rank the later binding wins, so bindings added later override earlier ones.
    if (!best || rank >= best_rank) {
      best = binding;
      best_rank = rank;
    }
  }
  return best;
}

// Looks at no context: true also for a key that would resolve to nothing where the focus is now.
bool Keymap::bound(std::string_view keystroke) const {
  return std::any_of(bindings_.begin(), bindings_.end(),
                     [&](const Binding& binding) { return binding.keystroke == keystroke; });
}

// Skips bindings tied to a context. The last match wins, in line with how `resolve` settles equal
// ranks.
std::optional<std::string_view> Keymap::keystroke_for(std::string_view action) const {
  std::optional<std::string_view> found;
  for (const auto& binding : bindings_)
    if (binding.action == action && binding.context.empty()) found = binding.keystroke;
  return found;
}

// `resolve` compares whole strings, so this order is fixed: Control, Shift and "a" give
// "cmd-shift-a", as in the table, while "shift-cmd-a" would match nothing.
std::string keystroke(Modifiers modifiers, std::string_view key) {
  std::string text;
  if (modifiers.control) text += "cmd-";
  if (modifiers.alt) text += "alt-";
  if (modifiers.shift) text += "shift-";
  if (modifiers.super) text += "super-";
  text += key;
  return text;
}

std::string display(std::string_view keystroke) {
  static constexpr std::pair<std::string_view, std::string_view> modifiers[] = {
      {"cmd-", "Ctrl+"}, {"alt-", "Alt+"}, {"shift-", "Shift+"}, {"super-", "Meta+"}};
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"enter", "Enter"}, {"backspace", "Backspace"}, {"escape", "Esc"}, {"tab", "Tab"}, {"space", "Space"},
      {"delete", "Del"},  {"up", "Up"},               {"down", "Down"},  {"left", "Left"}, {"right", "Right"}};
  std::string text;
  // Modifiers come first and each ends with "-"; what follows is the key, "-" itself included.
  for (bool more = true; more;) {
    more = false;
    for (const auto& [written, shown] : modifiers) {
      // The strict comparison leaves at least one character for the key: "cmd--" loses "cmd-" once
      // and is shown as "Ctrl+-".
      if (keystroke.size() > written.size() && keystroke.substr(0, written.size()) == written) {
        text += shown;
        keystroke.remove_prefix(written.size());
        more = true;
      }
    }
  }
  for (const auto& [written, shown] : named)
    if (keystroke == written) return text + std::string(shown);
  // Only ASCII letters are raised, so the bytes of other UTF-8 characters pass unchanged:
  // "cmd-shift-a" becomes "Ctrl+Shift+A".
  for (const char c : keystroke) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

// Unlike `Keymap::keystroke_for`, this takes bindings of any context, so ApproveFirst gives
// "Ctrl+Enter". The first match wins, with the app's table before the settings'; an unbound action
// gives an empty string.
std::string shown_for(std::string_view action) {
  for (const auto bindings : {app_bindings(), settings_bindings()})
    for (const auto& binding : bindings)
      if (binding.action == action) return display(binding.keystroke);
  return {};
}

std::string text(orbrand_i18n::Lang lang, std::string_view key) {
  // Every text of the app comes through here; most show no key.
  if (std::none_of(std::begin(hints), std::end(hints), [&](const Hint& hint) { return hint.text == key; }))
    return orbrand_i18n::lookup(lang, key);
  std::vector<std::string> shown;
  std::vector<orbrand_i18n::Arg> args;
  // Room for every row up front: `push_back` then never moves the strings that entries in `args`
  // may refer to.
  shown.reserve(std::size(hints));
  for (const auto& hint : hints) {
    if (hint.text != key) continue;
    shown.push_back(shown_for(hint.action));
    args.push_back({hint.placeholder, shown.back()});
  }
  return orbrand_i18n::format(lang, key, std::span<const orbrand_i18n::Arg>(args));
}

}  // namespace orbrand::keys
