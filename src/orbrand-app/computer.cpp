// The live browser view: control of the bot's browser, allowing refused hosts, the view's texts,
// the user's input mapped onto the page, and the login card.

#include "orbrand_app/computer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_nlohmann.hpp"
#include "orbrand_app/thread_items.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/request.hpp"
#include "orbrand_ipc/sites.hpp"

namespace orbrand::computer {
namespace {

namespace request = orbrand_ipc::request;
namespace command = orbrand_ipc::browser_command;
namespace model = tavik_core::model;

orbrand_i18n::Lang current_lang() noexcept { return orbrand_i18n::CURRENT.get(); }

std::string text_of(std::string_view key) { return orbrand_i18n::lookup(current_lang(), key); }

const orbrand_ipc::BrowserState* state_of(const view::Orbrand& view, const std::string& bot) {
  const auto found = view.state().browsers.find(bot);
  return found == view.state().browsers.end() ? nullptr : &found->second;
}

// The watched bot, while the user controls its browser.
const std::string* controlled(const view::Orbrand& view) {
  const auto& bot = view.state().live_bot;
  if (!bot) return nullptr;
  const orbrand_ipc::BrowserState* state = state_of(view, *bot);
  // The pointer leads into live_bot in the state, so it holds only until that changes. A bot
  // without a browser state counts as not controlled.
  return state != nullptr && state->user_in_control ? &*bot : nullptr;
}

std::string_view button_name(Button button) noexcept {
  switch (button) {
    case Button::Left: return "left";
    case Button::Right: return "right";
    case Button::Middle: return "middle";
    case Button::None:
    case Button::Back:
    case Button::Forward: break;
  }
  return "none";
}

// Pairs the name a key has in the window's events with the name that is sent to the page.
struct NamedKey {
  std::string_view window;
  std::string_view page;
};
// The count must match the entries: more would not compile, and fewer would leave pairs with empty
// names, which an empty key would match.
constexpr std::array<NamedKey, 13> named_keys = {{{"up", "ArrowUp"},
                                                  {"down", "ArrowDown"},
                                                  {"left", "ArrowLeft"},
                                                  {"right", "ArrowRight"},
                                                  {"home", "Home"},
                                                  {"end", "End"},
                                                  {"pageup", "PageUp"},
                                                  {"pagedown", "PageDown"},
                                                  {"tab", "Tab"},
                                                  {"enter", "Enter"},
                                                  {"escape", "Escape"},
                                                  {"delete", "Delete"},
                                                  {"backspace", "Backspace"}}};

// Whether the sites reader takes the host as exactly one site, as if the user typed it.
bool accepted_site(const std::string& host) {
  const auto sites = orbrand_ipc::parse_sites(host);
  // Text that reads as no site or as two is not accepted, since allow_host adds the host as one
  // entry.
  return sites.ok() && sites.value().size() == 1;
}

}  // namespace

void browser(view::Orbrand& view, const std::string& bot, orbrand_ipc::BrowserCommand command) {
  view.send(request::Browser{.bot = bot, .command = std::move(command)});
}

// Acts on the watched bot and does nothing when there is none. user_in_control is not set here:
// until the browser's state carries it, controlled() gives null and neither mouse nor keys are
// sent.
void take_over(view::Orbrand& view, bool on, bool record) {
  auto& state = view.state();
  if (!state.live_bot) return;
  browser(view, *state.live_bot, command::Control{.user = on, .record = record});
  if (on) ++state.live_focus;
  view.render();
}

// The patch holds the whole list and not just the addition, so sites must be the bot's current
// list; an entry missing from it would be missing from the request too. Duplicates are not
// filtered.
void allow_host(view::Orbrand& view, const std::string& bot, std::vector<std::string> sites, const std::string& host) {
  sites.push_back(host);
  orbrand_ipc::BotPatch patch;
  patch.browser_domains = std::move(sites);
  view.send(request::UpdateBot{.id = bot, .patch = std::move(patch)});
  view.render();
}

Drawn drawn(const view::Orbrand& view, const orbrand_ipc::Bot& bot) {
  static const orbrand_ipc::BrowserState none;
  const orbrand_ipc::BrowserState* found = state_of(view, bot.id);
  const orbrand_ipc::BrowserState& state = found != nullptr ? *found : none;
  Drawn out;
  out.title = state.title.empty() ? text_of("app.computer.browser") : state.title;
  out.url = state.url;
  out.user_in_control = state.user_in_control;
  out.recording = state.recording;
  out.waiting = text_of(state.open ? "app.computer.waiting_for_frame" : "app.computer.opening");
  // Recording is tested first, so a user who controls the browser while it records sees the
  // recording text and not the one about control.
  out.status = text_of(state.recording         ? "app.computer.recording"
                       : state.user_in_control ? "app.computer.user_in_control"
                                               : "app.computer.bot_in_control");
  out.refused.reserve(state.refused.size());
  for (const auto& host : state.refused) {
    Drawn::Refused entry{.host = host, .allowed = accepted_site(host), .label = {}};
    if (entry.allowed) entry.label = orbrand_i18n::format(current_lang(), "app.computer.allow", {{"host", host}});
    out.refused.push_back(std::move(entry));
  }
  out.sites = bot.browser_domains;
  return out;
}

// Takes the page as scaled to fit the area and centred in it. If the area is 100 wider than the
// page shown, each side bar is 50: at scale 0.5, a pointer 60 from the left edge is 10 into the
// page and gives 10 / 0.5 = 20. A point on a bar gives nullopt.
std::optional<std::pair<double, double>> page_point(const Bounds& area, double x, double y) {
  // Negated tests refuse NaN along with zero and negative sizes. The scale is a divisor below, so
  // it must be above 0.
  if (!(area.width > 0) || !(area.height > 0)) return std::nullopt;
  const double scale = std::min(area.width / page_width, area.height / page_height);
  const double shown_width = page_width * scale;
  const double shown_height = page_height * scale;
  const double px = x - area.x - (area.width - shown_width) / 2;
  const double py = y - area.y - (area.height - shown_height) / 2;
  if (px < 0 || py < 0 || px > shown_width || py > shown_height) return std::nullopt;
  return std::pair{px / scale, py / scale};
}

// Turns the sign as well as the unit: 12 pixels give -12, and 3 lines give -3 * pixels_per_line.
double wheel_delta(double amount, bool in_lines) { return -(in_lines ? amount * pixels_per_line : amount); }

void page_mouse(view::Orbrand& view, std::string_view kind, Button button, std::uint32_t clicks, double x, double y,
                double dx, double dy, std::chrono::steady_clock::time_point now) {
  const std::string* bot = controlled(view);
  if (bot == nullptr) return;
  auto& state = view.state();
  // Only moves are thinned out; presses, releases and the wheel pass at once. A dropped move is
  // not sent later, but each press brings its own position, so it does not depend on the last
  // move.
  if (kind == "mouseMoved") {
    // A clock that reads earlier than the last move counts as too soon.
    if (now < state.last_mouse_move || now - state.last_mouse_move < move_interval) return;
    state.last_mouse_move = now;
  }
  const auto point = page_point(state.live.bounds, x, y);
  if (!point) return;
  browser(view, *bot,
          command::Mouse{.kind = std::string(kind),
                         .x = point->first,
                         .y = point->second,
                         .button = std::string(button_name(button)),
                         .clicks = clicks,
                         .dx = dx,
                         .dy = dy});
}

void mouse_event(view::Orbrand& view, const MouseEvent& event, std::chrono::steady_clock::time_point now) {
  using Action = MouseEvent::Action;
  switch (event.action) {
    case Action::Press:
      // A press asks for the focus even while the bot is in control and page_mouse sends nothing.
      ++view.state().live_focus;
      view.render();
      page_mouse(view, "mousePressed", event.button, event.clicks, event.x, event.y, 0, 0, now);
      return;
    case Action::Release:
      if (event.button != Button::Left && event.button != Button::Right) return;
      page_mouse(view, "mouseReleased", event.button, event.clicks, event.x, event.y, 0, 0, now);
      return;
    case Action::Move:
      page_mouse(view, "mouseMoved", event.button, 0, event.x, event.y, 0, 0, now);
      return;
    case Action::Wheel:
      page_mouse(view, "mouseWheel", Button::None, 0, event.x, event.y, wheel_delta(event.wheel_x, event.wheel_in_lines),
                 wheel_delta(event.wheel_y, event.wheel_in_lines), now);
      return;
  }
}

// Named keys are matched first, so they reach the page even with ctrl or meta held, and they carry
// no text. Other keys need text: a plain "a" is sent, while ctrl with "c" gives nullopt.
std::optional<command::Key> page_key(std::string_view key, std::string_view text, std::uint32_t modifiers) {
  for (const auto& named : named_keys) {
    if (named.window == key) return command::Key{.key = std::string(named.page), .text = std::nullopt, .modifiers = modifiers};
  }
  // The window's own shortcuts keep working.
  if ((modifiers & (ctrl_bit | meta_bit)) != 0 || text.empty()) return std::nullopt;
  return command::Key{.key = std::string(key), .text = std::string(text), .modifiers = modifiers};
}

// True only when the key went to the page. False means that no bot is watched, the user is not in
// control, or page_key left the key to the window.
bool key_pressed(view::Orbrand& view, std::string_view key, std::string_view text, std::uint32_t modifiers) {
  const std::string* bot = controlled(view);
  if (bot == nullptr) return false;
  auto sent = page_key(key, text, modifiers);
  if (!sent) return false;
  browser(view, *bot, std::move(*sent));
  return true;
}

std::optional<LoginCard> login_card(const view::Thread& thread, std::size_t at) {
  // The bound is tested first because row_kind is given the index. The std::get below would throw
  // unless a Login row holds a Question.
  if (at >= thread.items.size() || view::row_kind(thread.items, at) != view::RowKind::Login) return std::nullopt;
  const auto& request = std::get<model::Question>(thread.items[at].content).request;
  LoginCard card{.request_id = request.request_id, .title = request.title, .question = {}, .site = {}, .done = false};
  if (!request.questions.empty()) card.question = request.questions.front().question;
  const auto& input = base::json::raw(request.input);
  if (input.is_object()) {
    const auto site = input.find("site");
    if (site != input.end() && site->is_string()) card.site = site->get<std::string>();
  }
  // Any user message after this row counts, not only the one from login_done. For the last row the
  // range is empty and done is false.
  card.done = std::any_of(thread.items.begin() + static_cast<std::ptrdiff_t>(at) + 1, thread.items.end(),
                          [](const model::TranscriptItem& item) { return std::holds_alternative<model::User>(item.content); });
  return card;
}

void login_open(view::Orbrand& view, const std::string& bot) {
  // Has to come first, since take_over acts on the watched bot and not on the one named here.
  view.open_computer(bot);
  take_over(view, true, false);
}

void login_done(view::Orbrand& view, const std::string& bot, const std::string& site) {
  // Sent to the named bot directly, because take_over would reach only the watched one. Control is
  // given back before the message goes out.
  browser(view, bot, command::Control{.user = false, .record = false});
  view.send(request::Send{.bot = bot,
                          .text = orbrand_i18n::format(current_lang(), "app.login_card.done_message", {{"site", site}}),
                          .files = {}});
  view.render();
}

}  // namespace orbrand::computer
