// Reading and acting on a bot's page: evaluation, the address, the screencast, keyboard and
// mouse, snapshots and element look-ups, and the page actions the bot's tools use.

#include "orbrand_browser/page.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "base/start_thread.hpp"
#include "orbrand_browser/browser.hpp"
#include "orbrand_browser/lib.hpp"
#include "watchers.hpp"

// The field names are the keys the snapshot script writes for each element. It leaves out value,
// href and secret where they do not apply, so a change to a key or to when it is written has to be
// made on both sides.
template <>
inline constexpr auto base::json::describe<orbrand_browser::Element> = base::json::record(
    "Element", base::json::field("ref", &orbrand_browser::Element::ref),
    base::json::field("tag", &orbrand_browser::Element::tag),
    base::json::field("role", &orbrand_browser::Element::role, base::json::default_when_missing),
    base::json::field("type", &orbrand_browser::Element::type, base::json::default_when_missing),
    base::json::field("name", &orbrand_browser::Element::name, base::json::default_when_missing),
    base::json::field("value", &orbrand_browser::Element::value, base::json::omit_when_absent),
    base::json::field("href", &orbrand_browser::Element::href, base::json::omit_when_absent),
    base::json::field("secret", &orbrand_browser::Element::secret, base::json::only_when_true));

template <>
inline constexpr auto base::json::describe<orbrand_browser::Snapshot> = base::json::record(
    "Snapshot", base::json::field("url", &orbrand_browser::Snapshot::url),
    base::json::field("title", &orbrand_browser::Snapshot::title),
    base::json::field("elements", &orbrand_browser::Snapshot::elements),
    base::json::field("text", &orbrand_browser::Snapshot::text));

// Read from the text the describe script returns. That script writes each of these keys every
// time, with null for form_action and form_method when the element has no form, and for href when
// it has no string href.
template <>
inline constexpr auto base::json::describe<orbrand_browser::Target> = base::json::record(
    "Target", base::json::field("x", &orbrand_browser::Target::x), base::json::field("y", &orbrand_browser::Target::y),
    base::json::field("tag", &orbrand_browser::Target::tag),
    base::json::field("type", &orbrand_browser::Target::type, base::json::default_when_missing),
    base::json::field("text", &orbrand_browser::Target::text, base::json::default_when_missing),
    base::json::field("submits", &orbrand_browser::Target::submits, base::json::only_when_true),
    base::json::field("form_action", &orbrand_browser::Target::form_action),
    base::json::field("form_method", &orbrand_browser::Target::form_method),
    base::json::field("secret", &orbrand_browser::Target::secret, base::json::only_when_true),
    base::json::field("href", &orbrand_browser::Target::href),
    base::json::field("opaque", &orbrand_browser::Target::opaque, base::json::only_when_true),
    base::json::field("money", &orbrand_browser::Target::money, base::json::only_when_true));

// The form_fields script adds the secret key only to a field it takes to be secret; the others
// carry just label and value.
template <>
inline constexpr auto base::json::describe<orbrand_browser::FormField> = base::json::record(
    "FormField", base::json::field("label", &orbrand_browser::FormField::label),
    base::json::field("value", &orbrand_browser::FormField::value),
    base::json::field("secret", &orbrand_browser::FormField::secret, base::json::only_when_true));

namespace orbrand_browser {

using namespace std::chrono_literals;
using base::json::from_raw;
using base::json::raw;
using ordered = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// The frame channel

FrameSender::~FrameSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    // Changed under the mutex that the receiver's wait tests it under, so the receiver cannot read
    // the old value and then sleep through the notification.
    queue_->sender_gone = true;
  }
  queue_->changed.notify_all();
}

bool FrameSender::send(Frame frame) {
  {
    std::lock_guard lock(queue_->mutex);
    // False tells the producer to give up; the screencast thread ends on it.
    if (queue_->receiver_gone) return false;
    queue_->frames.push_back(std::move(frame));
  }
  // Notified after the mutex is released, so the woken receiver does not run straight into a held
  // lock.
  queue_->changed.notify_all();
  return true;
}

FrameReceiver::~FrameReceiver() {
  if (!queue_) return;
  // Declared before the lock and so destroyed after it: the frames are freed once the mutex is
  // released, and a sender does not wait for that.
  std::deque<Frame> dropped;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  dropped.swap(queue_->frames);
}

std::optional<Frame> FrameReceiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  queue_->changed.wait_for(lock, limit, [&] { return !queue_->frames.empty() || queue_->sender_gone; });
  // The queue is looked at before the sender's state, so frames sent before the sender went away
  // are still handed out. An empty result means that the limit passed, or that the sender is gone
  // and nothing is left.
  if (queue_->frames.empty()) return std::nullopt;
  Frame frame = std::move(queue_->frames.front());
  queue_->frames.pop_front();
  return frame;
}

std::size_t FrameReceiver::waiting() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->frames.size();
}

std::pair<FrameSender, FrameReceiver> frame_channel() {
  // Both ends share ownership of the queue, so either one may be destroyed first.
  auto queue = std::make_shared<detail::FrameQueue>();
  return {FrameSender(queue), FrameReceiver(queue)};
}

// ---------------------------------------------------------------------------------------------
// Snapshot text

std::string Snapshot::render() const {
  std::string out = title + "\n" + url + "\n\n";
  // A button with ref e3, type submit, name Send and no role comes out as [e3] button (submit)
  // "Send".
  for (const auto& element : elements) {
    out += "[" + element.ref + "] " + (element.role.empty() ? element.tag : element.role);
    // A type equal to the tag, as on a textarea, would only repeat it.
    if (!element.type.empty() && element.type != element.tag) out += " (" + element.type + ")";
    out += " \"" + element.name + "\"";
    if (element.value && !element.value->empty()) out += " = \"" + *element.value + "\"";
    if (element.secret) out += " — password field: the user fills it in";
    out += "\n";
  }
  out += "\n---\n";
  out += text;
  return out;
}

namespace {

// A text as a JavaScript (and JSON) string literal.
std::string literal(std::string_view text) {
  // dump adds the quotes and escapes quotes, backslashes and line breaks, so the text cannot end
  // the literal early in the script it is pasted into. The replace handler swaps invalid UTF-8 for
  // U+FFFD, where the default handler would throw.
  return ordered(std::string(text)).dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// A coordinate in its shortest decimal form ("640", "12.5").
std::string number(double value) {
  // Fixed notation avoids an exponent but can need more than 300 characters, for 1e308 as well as
  // for tiny fractions; 400 holds any double, so the call cannot run out of room.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

// A number for the browser; JSON has no room for infinities or NaN.
ordered finite(double value) { return std::isfinite(value) ? ordered(value) : ordered(nullptr); }

ordered mouse_params(std::string_view type, std::string_view button, std::uint32_t clicks, double x, double y) {
  return {{"type", std::string(type)}, {"x", finite(x)}, {"y", finite(y)}, {"button", std::string(button)},
          {"clickCount", clicks}};
}

// A size from the frame's metadata: truncated and saturated; negative and NaN give 0.
std::uint32_t frame_size(const ordered& metadata, const char* name, std::uint32_t fallback) {
  if (!metadata.is_object()) return fallback;
  const auto it = metadata.find(name);
  if (it == metadata.end() || !it->is_number()) return fallback;
  const double value = it->get<double>();
  // Written as a negation because NaN fails every comparison: value <= 0 would be false for it and
  // let it through to the cast.
  if (!(value > 0)) return 0;
  // Tested before the cast, since converting a double beyond the integer's range is undefined. A
  // value of 1280.7 gets past this and becomes 1280.
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The key name is also sent as the event's code, and the number as its windowsVirtualKeyCode.
struct NamedKey {
  std::string_view key;
  int code;
};
constexpr NamedKey named_keys[] = {{"Enter", 13},    {"Tab", 9},      {"Backspace", 8},  {"Escape", 27},
                                   {"Delete", 46},   {"ArrowLeft", 37}, {"ArrowUp", 38}, {"ArrowRight", 39},
                                   {"ArrowDown", 40}, {"Home", 36},   {"End", 35},       {"PageUp", 33},
                                   {"PageDown", 34}};

bool for_page(const cdp::Event& event, const std::string& session, std::initializer_list<std::string_view> methods) {
  // One subscription can carry events of several sessions, so the same method on another page must
  // not count.
  if (event.session != session) return false;
  for (auto method : methods)
    if (event.method == method) return true;
  return false;
}

// Takes events until one of the methods arrives on the page's session, the subscription ends or
// the deadline passes.
void wait_for(cdp::Subscription& subscription, const std::string& session,
              std::initializer_list<std::string_view> methods, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so a stream of unrelated events cannot push the deadline
    // back. Less than one whole millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    auto got = subscription.receive_for(left);
    if (!got) return;
    auto read = cdp::read_received(std::move(*got));
    // A message that cannot be read is skipped, and the wait goes on with the time that is left.
    if (!read) continue;
    // Index 0 holds an event; the other alternative ends the wait, as it also ends the screencast
    // thread.
    if (read->index() == 1) return;
    if (for_page(std::get<0>(*read), session, methods)) return;
  }
}

constexpr const char* password_refused = "password fields are filled in by the user, never by the bot";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation, address and screencast

base::Result<Json> Browser::eval(std::string_view expression) {
  // Counted before the call, so an evaluation that fails counts too.
  ++evaluations_;
  // returnByValue brings the result back as JSON instead of a handle to an object in the page, and
  // awaitPromise has the browser wait until a promise settles.
  ordered params = {{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply = TRY(page("Runtime.evaluate", from_raw(std::move(params))));
  const auto& result = raw(reply);
  if (!result.is_object()) return Json();
  // A script that throws still gets an ordinary reply, with the exception only in this key, so TRY
  // above does not catch it and it has to be looked for before the value.
  if (const auto details = result.find("exceptionDetails"); details != result.end()) {
    std::string text = "?";
    if (details->is_object())
      if (const auto it = details->find("text"); it != details->end() && it->is_string()) text = it->get<std::string>();
    return base::Error("page script failed: " + text);
  }
  if (const auto value = result.find("result"); value != result.end() && value->is_object())
    if (const auto it = value->find("value"); it != value->end()) return from_raw(*it);
  // A script result of undefined arrives without a value key and ends up here. Callers that expect
  // text test is_string() and treat anything else as nothing found.
  return Json();
}

base::Result<std::pair<std::string, std::string>> Browser::location() {
  // Read in one evaluation, so the address and the title belong to the same document.
  const auto value = TRY(eval("JSON.stringify([location.href, document.title])"));
  if (!value.is_string()) return std::pair<std::string, std::string>{};
  return base::json::read<std::pair<std::string, std::string>>(raw(value).get<std::string>());
}

base::Result<void> Browser::start_screencast(FrameSender frames) {
  // The subscription and the task exist before the browser is asked, so no frame is missed.
  auto subscription = std::make_shared<cdp::Subscription>(cdp_->events());
  // The thread keeps its own copies of both pointers, so the subscription and the sender live on
  // after this method returns.
  auto sender = std::make_shared<FrameSender>(std::move(frames));
  {
    std::lock_guard lock(watchers_->screencasts_mutex);
    // The thread does not hold the Browser: the connection and the session are copied in. The
    // watchers are taken by reference, so they must outlive the thread.
    auto screencast = base::start_thread([&watchers = *watchers_, subscription, sender, connection = cdp_,
                                          session = session_] {
      while (!watchers.stop) {
        // The short limit lets the loop look at the stop flag about every 100 ms even when no
        // events come in.
        auto got = subscription->receive_for(100ms);
        if (!got) continue;
        auto read = cdp::read_received(std::move(*got));
        if (!read) continue;
        if (read->index() == 1) return;
        const auto& event = std::get<0>(*read);
        if (event.method != "Page.screencastFrame" || event.session != session) continue;
        const auto& params = raw(event.params);
        // Acknowledged first, so the browser goes on with the next frame whatever happens here.
        ordered id = nullptr;
        if (params.is_object())
          if (const auto it = params.find("sessionId"); it != params.end()) id = *it;
        // Two ids are in play: the sessionId in the parameters is the one the frame itself
        // brought, while the last argument names the page's session that the command goes to.
        connection->send("Page.screencastFrameAck", from_raw({{"sessionId", std::move(id)}}), session);
        if (!params.is_object()) continue;
        const auto data = params.find("data");
        if (data == params.end() || !data->is_string()) continue;
        auto jpeg = base::base64::decode(data->get_ref<const std::string&>());
        if (!jpeg) continue;
        const auto metadata = params.find("metadata");
        const ordered none;
        // Without metadata the null value makes frame_size return its fallbacks, 1280 and 800,
        // which are also the largest size asked for below.
        const auto& sizes = metadata == params.end() ? none : *metadata;
        Frame frame{std::move(*jpeg), frame_size(sizes, "deviceWidth", 1280), frame_size(sizes, "deviceHeight", 800)};
        // The receiver is gone, so there is nobody left to decode frames for.
        if (!sender->send(std::move(frame))) return;
      }
    });
    if (!screencast) return std::move(screencast).error();
    watchers_->screencasts.push_back(std::move(*screencast));
  }
  // The mutex is free again by now, so waiting for the browser's reply does not block others who
  // need the list of screencasts.
  ordered params = {{"format", "jpeg"}, {"quality", 70}, {"maxWidth", 1280}, {"maxHeight", 800}, {"everyNthFrame", 1}};
  TRY(page("Page.startScreencast", from_raw(std::move(params))));
  return {};
}

base::Result<void> Browser::stop_screencast() {
  // Stops the flow of frames, not the thread that start_screencast began. That one runs until the
  // stop flag is set, its connection reports the end or a send finds the receiver gone.
  TRY(page("Page.stopScreencast", from_raw(ordered::object())));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Input

void Browser::key(std::string_view key, std::optional<std::string_view> text, std::uint32_t modifiers) {
  // Text is inserted directly unless a modifier other than 8, Shift in the DevTools protocol, is
  // held. Modifiers of 8 leave 0 and insert; 10 leaves 2, so the key goes out as key events, as a
  // shortcut needs.
  if (text && !text->empty() && (modifiers & ~std::uint32_t{8}) == 0) {
    cdp_->send("Input.insertText", from_raw({{"text", std::string(*text)}}), session_);
    return;
  }
  // A key outside the table keeps these values and is still sent, by its name alone.
  std::string code;
  int virtual_code = 0;
  for (const auto& named : named_keys)
    if (named.key == key) {
      code = std::string(named.key);
      virtual_code = named.code;
    }
  for (const char* type : {"rawKeyDown", "keyUp"}) {
    ordered params = {{"type", type},
                      {"key", std::string(key)},
                      {"code", code},
                      {"windowsVirtualKeyCode", virtual_code},
                      {"modifiers", modifiers}};
    cdp_->send("Input.dispatchKeyEvent", from_raw(std::move(params)), session_);
  }
  // rawKeyDown carries no text, so the carriage return that Enter types goes out in a char event
  // of its own.
  if (key == "Enter") {
    ordered params = {{"type", "char"}, {"text", "\r"}, {"unmodifiedText", "\r"}};
    cdp_->send("Input.dispatchKeyEvent", from_raw(std::move(params)), session_);
  }
}

void Browser::mouse(std::string_view type, std::string_view button, std::uint32_t click_count, double x, double y,
                    double delta_x, double delta_y) {
  auto params = mouse_params(type, button, click_count, x, y);
  // The deltas count only for the wheel; with any other type the two arguments are ignored.
  if (type == "mouseWheel") {
    params["deltaX"] = finite(delta_x);
    params["deltaY"] = finite(delta_y);
  }
  // No outcome is passed on from here; press() goes through page() instead, so that its caller
  // learns of an error.
  cdp_->send("Input.dispatchMouseEvent", from_raw(std::move(params)), session_);
}

base::Result<void> Browser::press(double x, double y) {
  // Subscribed before the click, so that the load it starts cannot be missed.
  auto subscription = cdp_->events();
  TRY(page("Input.dispatchMouseEvent", from_raw(mouse_params("mousePressed", "left", 1, x, y))));
  TRY(page("Input.dispatchMouseEvent", from_raw(mouse_params("mouseReleased", "left", 1, x, y))));
  // A click that starts no load uses up the whole 500 ms. Without this wait, wait_for_quiet could
  // find the old document still "complete" and return before the new one has begun.
  wait_for(subscription, session_, {"Page.frameStartedLoading"}, std::chrono::steady_clock::now() + 500ms);
  wait_for_quiet();
  return {};
}

void Browser::wait_for_quiet() {
  // Twenty tries with 150 ms between them come to about 3 seconds, plus the evaluations
  // themselves. After that it returns all the same, and the caller is not told whether the page
  // was complete.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto state = eval("document.readyState");
    // A failed evaluation, which can happen while one document replaces another, counts as not
    // ready and is tried again.
    if (state && *state == Json("complete")) return;
    std::this_thread::sleep_for(150ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Snapshots, targets and form fields

base::Result<Snapshot> Browser::snapshot() {
  // The script removes the old refs and numbers from e1 again, so a ref kept from an earlier
  // snapshot may now name another element or none.
  const auto value = TRY(eval(scripts::snapshot));
  if (value.is_string()) return base::json::read<Snapshot>(raw(value).get<std::string>());
  return base::json::read_value<Snapshot>(value);
}

base::Result<Target> Browser::target(std::string_view ref) {
  // describe is declared inside the wrapping function, where the finder can see it without a
  // global being left in the page. The ref goes in as an escaped literal.
  const auto value = TRY(eval(std::string("(() => { ") + scripts::describe + " return " + scripts::ref_finder + "(" +
                              literal(ref) + "); })()"));
  // The finder returns null when no element carries the ref.
  if (!value.is_string()) return base::Error(std::string(ref) + " was not found; take a new snapshot of the page");
  return base::json::read<Target>(raw(value).get<std::string>());
}

base::Result<Target> Browser::target_at(double x, double y) {
  // Built up front because both refusals below return it.
  const auto nothing = base::Error("there is nothing at (" + number(x) + ", " + number(y) + ")");
  // number() would write "nan" or "inf" into the script, which are not JavaScript numbers, and the
  // caller would get a script error instead of this message.
  if (!std::isfinite(x) || !std::isfinite(y)) return nothing;
  const auto value = TRY(eval(std::string("(() => { ") + scripts::describe + " return " + scripts::point_finder + "(" +
                              number(x) + ", " + number(y) + "); })()"));
  if (!value.is_string()) return nothing;
  return base::json::read<Target>(raw(value).get<std::string>());
}

base::Result<std::vector<FormField>> Browser::form_fields(std::optional<std::string_view> ref,
                                                          std::optional<std::pair<double, double>> point) {
  // With null the script reads the fields of the whole document. That also happens for a point
  // that is not finite.
  std::string element = "null";
  // A ref wins over a point. It is quoted twice, inside for the CSS selector and outside for
  // JavaScript: e5 gives the selector [data-orbrand-ref="e5"], which then becomes a string literal
  // itself.
  if (ref)
    element = "document.querySelector(" + literal("[data-orbrand-ref=" + literal(*ref) + "]") + ")";
  else if (point && std::isfinite(point->first) && std::isfinite(point->second))
    element = "document.elementFromPoint(" + number(point->first) + ", " + number(point->second) + ")";
  const auto value = TRY(eval(std::string("(() => { return ") + scripts::form_fields + "(" + element + "); })()"));
  if (!value.is_string()) return std::vector<FormField>{};
  return base::json::read<std::vector<FormField>>(raw(value).get<std::string>());
}

// ---------------------------------------------------------------------------------------------
// Page actions

base::Result<std::pair<std::string, std::string>> Browser::navigate(std::string_view url) {
  // Refused before anything is sent to the browser.
  if (!allowed(domains(), url)) return base::Error(std::string(url) + " is not on the list of sites the bot may use");
  // Subscribed before the request, as the load may be over by the time the reply has been read.
  auto subscription = cdp_->events();
  const auto reply = TRY(page("Page.navigate", from_raw({{"url", std::string(url)}})));
  // The browser answers Page.navigate normally even when the page could not be opened, and puts
  // the reason in errorText.
  if (const auto& result = raw(reply); result.is_object())
    if (const auto error = result.find("errorText"); error != result.end() && error->is_string())
      return base::Error("could not open " + std::string(url) + ": " + error->get<std::string>());
  wait_for_load(subscription);
  // Asked of the page instead of repeating the url, so a redirect shows in the result. If the load
  // ran into its limit, this is the address as it stands then.
  return location();
}

void Browser::wait_for_load(cdp::Subscription& subscription) {
  // Whichever event comes first ends the wait, and reaching the limit is not reported.
  wait_for(subscription, session_, {"Page.loadEventFired", "Page.frameStoppedLoading"},
           std::chrono::steady_clock::now() + load_limit_);
}

base::Result<std::string> Browser::text() {
  const auto value = TRY(eval(scripts::page_text));
  if (value.is_string()) return raw(value).get<std::string>();
  return std::string();
}

base::Result<void> Browser::fill(std::string_view ref, std::string_view text) {
  // Looked up first for its secret flag; an unknown ref also fails here, before the focus has
  // moved.
  const auto found = TRY(target(ref));
  if (found.secret) return base::Error(password_refused);
  // The script focuses the element and selects its content, so the insertion below replaces the
  // old text instead of adding to it.
  const auto selected = TRY(eval(std::string(scripts::fill) + "(" + literal(ref) + ")"));
  if (selected != Json(true)) return base::Error("could not select " + std::string(ref));
  // insertText names no element and writes wherever the focus is, so it must come right after the
  // script above.
  TRY(page("Input.insertText", from_raw({{"text", std::string(text)}})));
  return {};
}

base::Result<Target> Browser::click(std::string_view ref) {
  // The look-up scrolls the element to the middle of the view and gives its centre after that, so
  // the coordinates hold only until the page scrolls or moves again.
  auto found = TRY(target(ref));
  TRY(press(found.x, found.y));
  // Describes the element as it was before the click, which may have changed or replaced it.
  return found;
}

base::Result<Target> Browser::click_at(double x, double y) {
  auto found = TRY(target_at(x, y));
  // Presses the given point itself, though the description may be of a clickable element around
  // it.
  TRY(press(x, y));
  return found;
}

base::Result<void> Browser::type_text(std::string_view text) {
  // The text will go to whatever has the focus, so that is what gets checked, directly before the
  // insertion.
  const auto secret = TRY(eval(scripts::focused_secret));
  if (secret == Json(true)) return base::Error(password_refused);
  TRY(page("Input.insertText", from_raw({{"text", std::string(text)}})));
  return {};
}

base::Result<std::string> Browser::screenshot() {
  const auto reply = TRY(page("Page.captureScreenshot", from_raw({{"format", "jpeg"}, {"quality", 70}})));
  const auto& result = raw(reply);
  // The image stays in the base64 form the browser sends, unlike screencast frames, which are
  // decoded.
  if (result.is_object())
    if (const auto data = result.find("data"); data != result.end() && data->is_string()) return data->get<std::string>();
  return base::Error("no screenshot");
}

}  // namespace orbrand_browser
