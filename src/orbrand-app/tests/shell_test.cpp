// The app shell's rules without a display: key bindings and their contexts, the URLs handed to
// the app, the tray's texts, and the logger's colour setting.

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "orbrand_app/actions.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/tray_face.hpp"
#include "orbrand_app/urls.hpp"

namespace {

using orbrand::keys::Keymap;

// Registers the app's bindings before the settings window's. Some keystrokes are in both tables,
// so the tests need them together in one keymap to see which binding wins.
Keymap app_keymap() {
  Keymap keymap;
  keymap.add(orbrand::keys::app_bindings());
  keymap.add(orbrand::keys::settings_bindings());
  return keymap;
}

TEST(Keys, TheTableInRegistrationOrder) {
  // Each row is keystroke, action and context with spaces between, so a binding without a context
  // ends in a space. Comparing the whole list catches an added, lost or moved binding as well as a
  // changed one.
  std::vector<std::string> rows;
  for (const auto& b : orbrand::keys::app_bindings())
    rows.push_back(std::string(b.keystroke) + " " + std::string(b.action) + " " + std::string(b.context));
  for (const auto& b : orbrand::keys::settings_bindings())
    rows.push_back(std::string(b.keystroke) + " " + std::string(b.action) + " " + std::string(b.context));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "cmd-q orbrand::Quit ",
                      "cmd-n orbrand::NewBotAction ",
                      "cmd-, orbrand::OpenSettings ",
                      "cmd-shift-a orbrand::OpenQueue ",
                      "cmd-f orbrand::FocusSearch ",
                      "cmd-k orbrand::TogglePalette ",
                      "cmd-enter orbrand::ApproveFirst Queue",
                      "cmd-enter orbrand::OpenFolder ",
                      "cmd-backspace orbrand::RejectFirst Queue",
                      "cmd-, orbrand_settings::CloseSettings Settings",
                      "escape orbrand_settings::CloseSettings Settings",
                  }));
}

TEST(Keys, AContextHoldingTheFocusTakesPrecedence) {
  const Keymap keymap = app_keymap();
  struct Case {
    std::string_view name;
    std::string_view keystroke;
    std::vector<std::string_view> contexts;  // innermost first
    std::string_view action;                 // empty: nothing runs
  };
  // A binding for a focused context beats one without a context, and the innermost context is
  // asked first. With "cmd-," and the contexts Queue and Settings, Queue has no such binding, so
  // Settings closes the window. With Queue alone the binding without a context opens the settings
  // instead.
  const Case cases[] = {
      {"approve inside the queue", "cmd-enter", {"Queue"}, orbrand::view::ApproveFirst},
      {"reveal the folder elsewhere", "cmd-enter", {}, orbrand::view::OpenFolder},
      {"reject inside the queue", "cmd-backspace", {"Queue"}, orbrand::view::RejectFirst},
      {"reject only inside the queue", "cmd-backspace", {}, ""},
      {"settings closes from inside", "cmd-,", {"Settings"}, orbrand::settings_window::CloseSettings},
      {"settings opens elsewhere", "cmd-,", {"Queue"}, orbrand::view::OpenSettings},
      {"escape closes the settings", "escape", {"Settings"}, orbrand::settings_window::CloseSettings},
      {"escape means nothing elsewhere", "escape", {}, ""},
      {"the inner context wins", "cmd-enter", {"Queue", "Settings"}, orbrand::view::ApproveFirst},
      {"an outer context still applies", "cmd-,", {"Queue", "Settings"}, orbrand::settings_window::CloseSettings},
      {"quit anywhere", "cmd-q", {"Settings"}, orbrand::view::Quit},
      {"queue", "cmd-shift-a", {}, orbrand::view::OpenQueue},
      {"no binding", "cmd-shift-q", {}, ""},
      {"no modifier", "q", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto binding = keymap.resolve(c.keystroke, c.contexts);
    // No binding is read as an empty action, which is how the table writes that nothing runs.
    EXPECT_EQ(binding ? binding->action : std::string_view(), c.action);
  }
  // Asks whether a keystroke is bound in some context, not whether it would run now: escape is
  // bound only inside the settings and still counts.
  EXPECT_TRUE(keymap.bound("escape"));
  EXPECT_FALSE(keymap.bound("cmd-shift-q"));
}

TEST(Keys, KeystrokeText) {
  using orbrand::keys::keystroke;
  // The control key is written "cmd", the same word the binding tables use. A keystroke spelled
  // any other way would match no binding.
  EXPECT_EQ(keystroke({.control = true, .shift = true}, "a"), "cmd-shift-a");
  EXPECT_EQ(keystroke({.control = true}, ","), "cmd-,");
  EXPECT_EQ(keystroke({}, "escape"), "escape");
  // The modifiers come in one fixed order, cmd, alt, shift and super, so a combination has a
  // single spelling to look up.
  EXPECT_EQ(keystroke({.control = true, .alt = true, .shift = true, .super = true}, "enter"),
            "cmd-alt-shift-super-enter");
}

TEST(Keys, WhatAMenuShowsBesideAnAction) {
  const Keymap keymap = app_keymap();
  // The binding without a context: Ctrl+, opens the settings anywhere; inside them it closes them.
  EXPECT_EQ(keymap.keystroke_for(orbrand::view::OpenSettings), "cmd-,");
  EXPECT_EQ(keymap.keystroke_for(orbrand::view::Quit), "cmd-q");
  EXPECT_EQ(keymap.keystroke_for(orbrand::view::OpenFolder), "cmd-enter");
  // Approving is bound only inside the queue. A menu that promised the key everywhere would
  // mislead, so the answer is the same as for an unknown action.
  EXPECT_EQ(keymap.keystroke_for(orbrand::view::ApproveFirst), std::nullopt);
  EXPECT_EQ(keymap.keystroke_for("orbrand::NoSuchAction"), std::nullopt);

  using orbrand::keys::display;
  // In "cmd--" the last dash is the key itself, so the text cannot simply be split at every dash.
  // Single letters are shown as capitals, super as Meta and escape as Esc.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cmd-,", "Ctrl+,"},           {"cmd-q", "Ctrl+Q"},         {"cmd-shift-a", "Ctrl+Shift+A"},
      {"cmd-enter", "Ctrl+Enter"},   {"cmd-backspace", "Ctrl+Backspace"}, {"escape", "Esc"},
      {"cmd--", "Ctrl+-"},           {"alt-super-k", "Alt+Meta+K"},
  };
  for (const auto& [keystroke, shown] : cases) EXPECT_EQ(display(keystroke), shown) << keystroke;
}

TEST(Keys, TextsShowTheKeysTheBindingsUse) {
  using orbrand_i18n::Lang;
  struct Case {
    std::string_view key;
    Lang lang;
    std::string_view want;
  };
  // The shown keys have to match the binding tables in both languages. A change to a binding for
  // one of these actions therefore needs a look at these texts too.
  const Case cases[] = {
      {"app.sidebar.search", Lang::En, "Search (Ctrl+F)"},
      {"app.sidebar.new_bot", Lang::Nb, "Ny bot (Ctrl+N)"},
      {"app.sidebar.profile_tooltip", Lang::En, "Settings (Ctrl+,)"},
      {"app.queue.shortcuts", Lang::En, "Ctrl+Enter approve top · Ctrl+Backspace reject top"},
      {"app.queue.shortcuts", Lang::Nb, "Ctrl+Enter godkjenn øverste · Ctrl+Backspace avvis øverste"},
      {"app.thread.open_folder", Lang::En, "Ctrl+Enter Show in the file manager"},
      {"app.settings_window.close_hint", Lang::Nb, "Ctrl+, eller Esc lukker"},
      // Every other text is the catalogue's own.
      {"app.sidebar.approvals", Lang::En, "Approvals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::string(c.lang.code()));
    EXPECT_EQ(orbrand::keys::text(c.lang, c.key), c.want);
  }
  // Unlike the menu lookup, this also finds a binding tied to a context. Closing the settings has
  // two keys, and the one registered first, "cmd-,", is shown rather than Esc.
  EXPECT_EQ(orbrand::keys::shown_for(orbrand::settings_window::CloseSettings), "Ctrl+,");
  EXPECT_EQ(orbrand::keys::shown_for("orbrand::NoSuchAction"), "");
}

TEST(Tray, TheFaceForEachCount) {
  using orbrand_i18n::Lang;
  struct Case {
    // Empty stands for a count that was never set, which must look the same as zero.
    std::optional<std::uint64_t> count;
    Lang lang;
    std::string_view title, badge, waiting, open, quit;
  };
  // The title starts with a space and the badge is the bare number, and both are empty when
  // nothing waits. One approval has its own singular wording, and large counts get no grouping.
  // The bytes C3 85 are the UTF-8 form of the Norwegian capital letter in "Open"; the escape ends
  // at the p because that is not a hex digit.
  const Case cases[] = {
      {std::nullopt, Lang::En, "", "", "No approvals waiting", "Open Orbrand", "Quit Orbrand"},
      {0, Lang::En, "", "", "No approvals waiting", "Open Orbrand", "Quit Orbrand"},
      {1, Lang::En, " 1", "1", "1 approval waiting", "Open Orbrand", "Quit Orbrand"},
      {12, Lang::En, " 12", "12", "12 approvals waiting", "Open Orbrand", "Quit Orbrand"},
      {10000, Lang::En, " 10000", "10000", "10000 approvals waiting", "Open Orbrand", "Quit Orbrand"},
      {0, Lang::Nb, "", "", "Ingen godkjenninger venter", "\xC3\x85pne Orbrand", "Avslutt Orbrand"},
      {1, Lang::Nb, " 1", "1", "1 godkjenning venter", "\xC3\x85pne Orbrand", "Avslutt Orbrand"},
      {12, Lang::Nb, " 12", "12", "12 godkjenninger venter", "\xC3\x85pne Orbrand", "Avslutt Orbrand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang.code()) + " " + (c.count ? std::to_string(*c.count) : "never set"));
    const auto face = orbrand::tray::face(c.count, c.lang);
    EXPECT_EQ(face.title, c.title);
    // The badge is worked out from the finished face and not from the count, so the two cannot
    // disagree about the number.
    EXPECT_EQ(orbrand::tray::badge(face), c.badge);
    EXPECT_EQ(face.waiting, c.waiting);
    EXPECT_EQ(face.open, c.open);
    EXPECT_EQ(face.quit, c.quit);
  }
}

TEST(Urls, OnlyTheQueueUrlOpensTheQueue) {
  struct Case {
    std::string_view url;
    bool queue;
  };
  // Slashes at the end are ignored, but a query or a further path part makes it another address.
  // Capitals are not folded, neither in the scheme nor in the word after it, so the match is
  // stricter than the usual reading of a URL.
  const Case cases[] = {
      {"orbrand://queue", true},
      {"orbrand://queue/", true},
      {"orbrand://queue///", true},
      {"orbrand://queue?focus=1", false},
      {"orbrand://queue/first", false},
      {"ORBRAND://QUEUE", false},
      {"orbrand://Queue", false},
      {"orbrand://", false},
      {"https://orbrand.no/queue", false},
      {"", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orbrand::queue_requested(c.url), c.queue) << c.url;
}

TEST(Log, ColourStyle) {
  using orbrand::log::Style;
  using orbrand::log::style_from;
  // Only the exact lower-case words are understood. Anything else, including "Never", an empty
  // value or no value at all, falls back to automatic instead of failing.
  EXPECT_EQ(style_from("never"), Style::Never);
  EXPECT_EQ(style_from("always"), Style::Always);
  EXPECT_EQ(style_from("auto"), Style::Automatic);
  EXPECT_EQ(style_from("Never"), Style::Automatic);
  EXPECT_EQ(style_from(""), Style::Automatic);
  EXPECT_EQ(style_from(std::nullopt), Style::Automatic);
}

}  // namespace
