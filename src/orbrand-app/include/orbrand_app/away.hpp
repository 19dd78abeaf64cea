#pragma once
// The away summary: the main window tells the daemon whether the user is at it, and on coming
// back after a while away asks what the bots did and spent meanwhile; the panel over the content
// area shows that until the user closes it, goes to the queue or opens a bot.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/away.hpp"

namespace orbrand::view {

class Orbrand;
struct State;

namespace away {

// The seconds away that count as a while: the whole text a decimal integer with an optional sign
// that fits 64 bits, else 600 (unset, empty, a lone sign, other characters, overflow).
std::int64_t threshold(std::optional<std::string_view> value) noexcept;
// The same from ORBRAND_AWAY_SECONDS, read anew at each return.
std::int64_t threshold_now();

// The main window became active or inactive.
void activation_changed(Orbrand& view, bool active);

// "{minutes} min" under an hour, else "{hours} h" with the hours rounded, halves up.
std::string duration_text(std::chrono::nanoseconds away, orbrand_i18n::Lang lang);

// The panel as drawn, while there is a summary.
struct Row {
  std::string bot;
  std::string name;
  std::string color;   // the avatar's
  std::string letter;  // the avatar's
  orbrand_ipc::AwayState state = orbrand_ipc::AwayState::Finished;
  std::string label;  // the state's text
  std::string line;   // the bot's last line; empty when it wrote none
  friend bool operator==(const Row&, const Row&) = default;
};
struct Panel {
  std::string title;
  std::optional<std::string> queue;  // the button to the queue, while proposals wait
  std::vector<Row> rows;             // only bots the window knows, in the reply's order
  std::string spent;
  friend bool operator==(const Panel&, const Panel&) = default;
};
std::optional<Panel> panel(const State& state, orbrand_i18n::Lang lang);

// The panel's actions: close it; close it and show the approval queue; close it and open a bot.
void close(Orbrand& view);
void open_queue(Orbrand& view);
void open_bot(Orbrand& view, const std::string& bot);

}  // namespace away
}  // namespace orbrand::view
