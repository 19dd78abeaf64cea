// The away summary: presence, the return after a while away, and the panel.

#include "orbrand_app/away.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "orbrand_app/sidebar.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view::away {
namespace {

// In seconds, as activation_changed compares it: ten minutes.
constexpr std::int64_t default_threshold = 600;

std::string state_label(const orbrand_ipc::AwayEntry& entry, orbrand_i18n::Lang lang) {
  switch (entry.state) {
    case orbrand_ipc::AwayState::NeedsYou:
      return orbrand_i18n::format(lang, "app.away.needs_you", {{"count", entry.pending}});
    case orbrand_ipc::AwayState::Failed: return orbrand_i18n::lookup(lang, "app.away.failed");
    case orbrand_ipc::AwayState::Working: return orbrand_i18n::lookup(lang, "app.away.working");
    case orbrand_ipc::AwayState::Finished: return orbrand_i18n::lookup(lang, "app.away.finished");
  }
  // A state outside the enum gets an empty label.
  return {};
}

}  // namespace

// Reads a whole number of seconds and falls back to the default unless the entire text fits: "+30"
// gives 30 and "-5" gives -5, while "", "10s", "+-5" and a number too large for 64 bits all give
// 600.
std::int64_t threshold(std::optional<std::string_view> value) noexcept {
  if (!value) return default_threshold;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no "+" and would read "-" itself; the sign is ours, the digits its.
  if (text.empty() || text.front() < '0' || text.front() > '9') return default_threshold;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return default_threshold;
  // The negative side reaches one further than the positive. Its last magnitude has no positive
  // counterpart in int64_t, so it is returned as INT64_MIN directly instead of being negated,
  // which would overflow.
  constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) return magnitude <= most ? static_cast<std::int64_t>(magnitude) : default_threshold;
  if (magnitude > most + 1) return default_threshold;
  return magnitude == most + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

std::int64_t threshold_now() {
  const char* value = std::getenv("ORBRAND_AWAY_SECONDS");
  return threshold(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

// Leaving the window notes the time; coming back compares it with the limit and either forgets it
// or asks the daemon for a summary since then.
void activation_changed(Orbrand& view, bool active) {
  State& s = view.state();
  // Each change reaches the daemon once: the start-up already said the window is in use.
  if (s.presence_told != active && view.send(orbrand_ipc::request::Presence{active})) s.presence_told = active;
  if (!active) {
    s.away_since = view.now();
    return;
  }
  if (!s.away_since) return;
  const std::int64_t limit = threshold_now();
  const auto since = view.now().since(*s.away_since);
  const std::int64_t elapsed =
      since ? std::chrono::duration_cast<std::chrono::seconds>(*since).count() : 0;  // toward zero
  // With the limit at 600, 599 seconds away are forgotten and 600 ask for the summary. A limit of
  // zero or less lets even the shortest absence through.
  if (elapsed < limit) {
    s.away_since.reset();
    return;
  }
  // The instant stays until the reply; without a connection it waits for the next change.
  view.send(orbrand_ipc::request::Away{*s.away_since});
  view.render();
}

std::string duration_text(std::chrono::nanoseconds away, orbrand_i18n::Lang lang) {
  // Seconds are cut off first, then whole hours are rounded: 59 min 59 s shows as 59 minutes, 89
  // minutes as 1 hour and 90 minutes as 2.
  const std::int64_t minutes = std::chrono::duration_cast<std::chrono::seconds>(away).count() / 60;
  const double hours = static_cast<double>(minutes) / 60.0;
  if (hours < 1) return orbrand_i18n::format(lang, "app.time.minutes", {{"minutes", minutes}});
  return orbrand_i18n::format(lang, "app.time.hours", {{"hours", static_cast<std::int64_t>(std::llround(hours))}});
}

// Builds the panel's texts from the stored summary, or nothing when there is none to show.
std::optional<Panel> panel(const State& state, orbrand_i18n::Lang lang) {
  if (!state.away) return std::nullopt;
  const auto& [entries, duration] = *state.away;
  std::uint64_t pending = 0;
  double cost = 0;
  Panel out;
  for (const auto& entry : entries) {
    // Added up before the bot is looked up, so an entry whose bot is no longer in the state has no
    // row but still counts in the totals.
    pending += entry.pending;
    cost += entry.cost_usd;
    const auto bot = std::find_if(state.bots.begin(), state.bots.end(),
                                  [&](const orbrand_ipc::Bot& held) { return held.id == entry.bot; });
    if (bot == state.bots.end()) continue;
    out.rows.push_back(Row{entry.bot, orbrand_ipc::shown_name(bot->name), avatar_color(bot->color), avatar_letter(bot->name), entry.state,
                           state_label(entry, lang), entry.line.value_or(std::string())});
  }
  out.title = orbrand_i18n::format(lang, "app.away.title", {{"duration", duration_text(duration, lang)}});
  // With nothing pending the queue text is not set.
  if (pending > 0) out.queue = orbrand_i18n::format(lang, "app.away.needs_you", {{"count", pending}});
  out.spent = orbrand_i18n::format(lang, "app.away.spent", {{"cost", fmt::format("{:.2f}", cost)}});
  return out;
}

void close(Orbrand& view) {
  view.state().away.reset();
  view.render();
}

void open_queue(Orbrand& view) {
  // The summary is dropped before the view changes, so it is no longer in the state when the queue
  // is shown.
  view.state().away.reset();
  // The queue step: the queue in the content area, the cases view and designer closed, its focus.
  view.show_queue();
}

void open_bot(Orbrand& view, const std::string& bot) {
  view.state().away.reset();
  view.open_bot(bot);
}

}  // namespace orbrand::view::away
