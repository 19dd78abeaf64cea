// The bots' browsers: start on first use, reuse with the current site list, idle closing,
// announcements, the apps' commands and the demonstrations recorded while the user drives.

#include "orbrand_engine/browsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/start_thread.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_browser/lib.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_ipc/event.hpp"

namespace orbrand_engine {

namespace cmd = orbrand_ipc::browser_command;
using orbrand_browser::Browser;

namespace {

// Taken when ORBRAND_BROWSER_IDLE_SECONDS is unset or is not a plain decimal number.
constexpr std::uint64_t default_idle_seconds = 600;
// Counted in characters, not bytes, after runs of white space have been joined. The "…" of a cut
// label comes on top of the 80.
constexpr std::size_t label_length = 80;
const char* const no_sites = "the bot has no sites it may use";

// A coordinate as a whole number; a point the page cannot have stays readable.
std::string whole(double value) {
  // Without this check NaN and the infinities would be printed as "nan" and "inf". Finite values
  // are rounded, so 12.7 becomes "13".
  if (!std::isfinite(value)) return "null";
  return fmt::format("{:.0f}", value);
}

// Removes the last character (not the last byte) of a text.
void drop_last_character(std::string& text) {
  // The size is unsigned, so size() - 1 below would wrap around for an empty text.
  if (text.empty()) return;
  // Walks back over UTF-8 continuation bytes (10xxxxxx) to the byte that starts the character. For
  // "é", bytes C3 A9, it begins at A9, steps to C3 and erases both.
  std::size_t end = text.size() - 1;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.erase(end);
}

// The page script behind `focused_field`: a JSON text, null when nothing but the body has the
// focus, else the field's label and whether it takes a secret.
const char* const focused_script = R"js((() => {
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return JSON.stringify(null);
  let label = '';
  const first = el.labels && el.labels.length ? el.labels[0] : null;
  if (first && first.innerText) label = first.innerText;
  if (!label) label = el.getAttribute('aria-label') || '';
  if (!label) label = el.getAttribute('placeholder') || '';
  if (!label) label = el.getAttribute('name') || '';
  if (!label) label = el.id || '';
  if (!label) label = el.tagName.toLowerCase();
  label = String(label).trim().slice(0, 80);
  const type = String(el.getAttribute('type') || '').toLowerCase();
  const complete = String(el.getAttribute('autocomplete') || '');
  const secret = type === 'password' || complete.includes('one-time-code') || complete.includes('cc-');
  return JSON.stringify([label, secret]);
})())js";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string short_label(std::string_view text) {
  // Works in two passes: the first rebuilds the text as words with one space between them, the
  // second copies characters until the limit. "  Log \n in " becomes "Log in".
  std::string joined;
  std::string word;
  std::size_t characters = 0;
  std::size_t pos = 0;
  bool cut = false;
  // An empty word adds nothing, which is why several white space characters in a row, or some at
  // either end, do not leave extra spaces.
  const auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  std::string out;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8::decode(text, pos);
    if (cp && base::utf8::is_white_space(*cp)) {
      flush();
      continue;
    }
    // Copies the bytes as they stood, so input that does not decode stays part of its word instead
    // of being dropped.
    word.append(text.substr(start, pos - start));
  }
  flush();
  // Cut after 80 characters of the joined text.
  pos = 0;
  while (pos < joined.size()) {
    // Tested before the next character is read: a text of exactly 80 characters ends the loop
    // without the mark, one of 81 gets it.
    if (characters == label_length) {
      cut = true;
      break;
    }
    const std::size_t start = pos;
    base::utf8::decode(joined, pos);
    out.append(joined, start, pos - start);
    ++characters;
  }
  if (cut) out += "…";
  return out;
}

std::string plain_address(std::string_view address) {
  // With neither "?" nor "#" the search gives npos and the whole text is kept; "/cart?id=7#top"
  // becomes "/cart". Recording compares these shortened forms, so a change of query or fragment
  // alone is not a new page there.
  return std::string(address.substr(0, address.find_first_of("?#")));
}

namespace {

// A decimal number of seconds below 2^64 with at most one leading "+"; `otherwise` for anything else.
std::uint64_t seconds_from(const char* value, std::uint64_t otherwise) {
  if (value == nullptr) return otherwise;
  std::string_view text(value);
  // Just one sign is taken off: "+5" reads as 5, while "++5" fails at the digit check and "+"
  // alone at the empty check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return otherwise;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return otherwise;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks whether seconds * 10 + digit still fits before computing it. At 1844674407370955161 a
    // further 5 gives exactly the largest 64-bit value and passes, while a 6 is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return otherwise;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

}  // namespace

// "0" is a valid value and is returned as 0, not replaced by the default; close_idle then treats a
// browser as idle once more than zero time has passed since its use.
std::uint64_t idle_seconds_from(const char* value) { return seconds_from(value, default_idle_seconds); }

// Turns a waiting time into a number of tries, one per pause. "30" with a pause of 250
// milliseconds gives 30 * 1000 / 250 = 120.
int start_attempts_from(const char* value, const orbrand_browser::LaunchOptions& launch) {
  const auto seconds = seconds_from(value, 0);
  const auto pause = static_cast<std::uint64_t>(launch.pause.count());
  // Zero seconds also stands for an unset or unreadable value, and a zero pause would divide by
  // zero; both keep the attempts already in the options.
  if (seconds == 0 || pause == 0) return launch.attempts;
  // A day at most, which keeps the product of the seconds and 1000 far from overflowing.
  const std::uint64_t attempts = std::min<std::uint64_t>(seconds, 86'400) * 1000 / pause;
  // The lower bound matters when the pause is longer than the time given: 1 second with a pause of
  // 2000 milliseconds divides to 0 and becomes 1 attempt.
  return static_cast<int>(std::clamp<std::uint64_t>(attempts, 1, std::numeric_limits<int>::max()));
}

// Yields nothing both when the page cannot be asked and when no field has the focus; callers
// cannot tell the two apart.
std::optional<FocusedField> focused_field(Browser& browser) {
  auto value = browser.eval(focused_script);
  if (!value || !value->is_string()) return std::nullopt;
  // The answer is JSON twice over: the script returns a string that itself holds JSON. This step
  // unwraps the string, the next one reads the label and the flag inside it.
  auto text = base::json::read_value<std::string>(*value);
  if (!text) return std::nullopt;
  auto pair = base::json::read<std::optional<std::pair<std::string, bool>>>(*text);
  // The outer optional is empty when the text does not parse, the inner one when the script
  // answered null.
  if (!pair || !*pair) return std::nullopt;
  return FocusedField{std::move((*pair)->first), (*pair)->second};
}

// ---------------------------------------------------------------------------------------------
// Recording

Recording Recording::starting_at(std::string_view address) {
  Recording recording;
  // Set together with the first step, so that a later seen() with the same page does not add a
  // "Came to" step for it.
  recording.last = plain_address(address);
  recording.steps.push_back("Started at " + recording.last);
  return recording;
}

void Recording::flush_typing() {
  // Taking the run out first leaves `typing` empty on each path below, so calling this again adds
  // nothing. A run whose characters were all deleted with Backspace leaves no step.
  auto pending = std::exchange(typing, std::nullopt);
  if (!pending || pending->text.empty()) return;
  // For a secret field the collected characters go no further than this point; the step carries
  // the label alone.
  if (pending->secret)
    steps.push_back("Typed into «" + pending->label + "»: a secret, which the user types themselves");
  else
    steps.push_back("Typed «" + pending->text + "» into «" + pending->label + "»");
}

void Recording::seen(std::string_view address) {
  auto plain = plain_address(address);
  // The address is empty when the browser could not say where it is, and that must not be recorded
  // as a move.
  if (plain.empty() || plain == last) return;
  // The pending text was typed on the page being left, so its step has to stand before the arrival
  // at the new one.
  flush_typing();
  steps.push_back("Came to " + plain);
  last = std::move(plain);
}

void Recording::clicked(double x, double y, const std::optional<orbrand_browser::Target>& element) {
  // Typing before a click belongs before it in the steps, and the click may move the focus to
  // another field.
  flush_typing();
  // The step uses the best description there is: the element's text, else its tag with the
  // position, else the position alone.
  if (!element) {
    steps.push_back("Clicked at (" + whole(x) + ", " + whole(y) + ")");
  } else if (base::utf8::trim_white_space(element->text).empty()) {
    steps.push_back("Clicked a " + element->tag + " at (" + whole(x) + ", " + whole(y) + ")");
  } else {
    steps.push_back("Clicked «" + short_label(element->text) + "»" + (element->href ? " (a link)" : ""));
  }
}

void Recording::typed(std::string_view key, const std::optional<std::string>& text, std::uint32_t modifiers,
                      const std::optional<FocusedField>& field) {
  // These keys end the current run of typing, so the text is written first and the key press after
  // it.
  if (key == "Tab" || key == "Enter") {
    flush_typing();
    steps.push_back("Pressed " + std::string(key));
    return;
  }
  // Shortens the run still being collected. With no run open, for example straight after a click,
  // the key leaves no trace in the steps.
  if (key == "Backspace") {
    if (typing) drop_last_character(typing->text);
    return;
  }
  // Modifier bit 8 may accompany recorded text; with another bit set, as in 2 or 10, the key press
  // is left out. So is a key that yields no text or has no focused field.
  if (!text || text->empty() || !field || (modifiers & ~std::uint32_t{8}) != 0) return;
  auto label = short_label(field->label);
  // Another label than at the previous key means the focus went elsewhere, so the old run becomes
  // a step before a new one starts. Keys under the same label keep extending one run.
  if (!typing || typing->label != label) {
    flush_typing();
    typing = Typing{std::move(label), "", field->secret};
  }
  typing->text += *text;
}

// ---------------------------------------------------------------------------------------------
// The browsers

// What the browsers' refusal reporters hand over: the hosts each bot's browser was refused, and
// the bots whose state waits to be announced. Reporters hold it, never `Browsers` itself, so a
// reporter thread never ends up running the last release of a browser it belongs to.
struct Browsers::Inbox {
  // Guards the four members below. state() locks it too, so it must not be held when announce() is
  // called.
  std::mutex mutex;
  std::condition_variable changed;
  // Announced in the order of arrival; a bot may stand here more than once.
  std::deque<std::string> to_announce;
  // Hosts are added as they are refused and stay when the site list changes; state() leaves out
  // those that are allowed by then.
  std::map<std::string, std::set<std::string>> refused;
  // Ends announcer_loop at its next look, with bots still waiting in the queue left unannounced.
  bool stop = false;

  // Adds the bot without looking for one already waiting, unlike announce_soon.
  void announce_later(const std::string& bot) {
    {
      std::lock_guard lock(mutex);
      to_announce.push_back(bot);
    }
    changed.notify_all();
  }
};

Browsers::Browsers(std::shared_ptr<Shared> shared, std::filesystem::path home, BrowsersOptions options)
    : shared_(std::move(shared)), home_(std::move(home)), options_(std::move(options)),
      inbox_(std::make_shared<Inbox>()) {}

base::Result<std::shared_ptr<Browsers>> Browsers::make(std::shared_ptr<Shared> shared, std::filesystem::path home,
                                                       BrowsersOptions options) {
  std::shared_ptr<Browsers> made(new Browsers(std::move(shared), std::move(home), std::move(options)));
  // The environment is read once, here; a later change to the variables does not reach this
  // object.
  made->idle_seconds_ = idle_seconds_from(std::getenv("ORBRAND_BROWSER_IDLE_SECONDS"));
  made->options_.launch.attempts =
      start_attempts_from(std::getenv("ORBRAND_BROWSER_START_SECONDS"), made->options_.launch);
  // The threads use the record through `this`: both are joined before it goes, also when the
  // second cannot start.
  made->closer_ = TRY_CONTEXT("starting the bots' browsers", base::start_thread([raw = made.get()] { raw->closer_loop(); }));
  made->announcer_ =
      TRY_CONTEXT("starting the bots' browsers", base::start_thread([raw = made.get()] { raw->announcer_loop(); }));
  return made;
}

Browsers::~Browsers() {
  {
    std::lock_guard lock(stop_mutex_);
    // Set under the mutex that closer_loop waits with. Otherwise the flag could change between its
    // check and its sleep, and the wake-up would be lost.
    stopping_ = true;
  }
  stop_told_.notify_all();
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->stop = true;
  }
  inbox_->changed.notify_all();
  // A thread that was not started, because make() failed part way, is not joinable and must be
  // skipped.
  if (closer_.joinable()) closer_.join();
  if (announcer_.joinable()) announcer_.join();
  std::map<std::string, Forwarder> forwarders;
  {
    std::lock_guard lock(forwarders_mutex_);
    // Moves the forwarders out so that the joins below do not hold the mutex.
    forwarders.swap(forwarders_);
  }
  for (auto& [bot, forwarder] : forwarders) {
    *forwarder.stop = true;
    // A forwarder sees its stop flag after at most one 100 millisecond wait for a picture, apart
    // from the time spent on a picture in hand.
    forwarder.thread.join();
  }
  // Comes last, when the closer and announcer threads, which also use the open browsers, have
  // ended.
  close_all();
}

std::vector<std::string> Browsers::domains(const std::string& bot) {
  auto store = shared_->store()->lock();
  auto read = store->bot(bot);
  // A bot that cannot be read counts as one without sites, so get() refuses to open a browser for
  // it.
  if (!read) return {};
  return std::move(read->browser_domains);
}

bool Browsers::in_user_control(const std::string& bot) {
  std::lock_guard lock(control_mutex_);
  return control_.count(bot) > 0;
}

// Does not start a browser and does not count as use. The returned pointer keeps the object alive
// even if another thread closes the browser and drops the entry meanwhile.
std::shared_ptr<Browser> Browsers::running(const std::string& bot) {
  std::lock_guard lock(open_mutex_);
  const auto found = open_.find(bot);
  return found == open_.end() ? nullptr : found->second.browser;
}

// Enters a given browser the way get() enters one it launched: its use time is now, and the closer
// is told there is work.
void Browsers::adopt(const std::string& bot, std::shared_ptr<Browser> browser) {
  {
    std::lock_guard lock(open_mutex_);
    open_[bot] = Open{std::move(browser), options_.now()};
  }
  wake_closer();
}

void Browsers::wake_closer() {
  {
    std::lock_guard lock(stop_mutex_);
    // The flag stays set until the closer looks, so a call made while the closer is busy with a
    // pass is not lost.
    closer_has_work_ = true;
  }
  stop_told_.notify_all();
}

// Returns the bot's open browser or launches one. Each success refreshes the use time, which is
// what idle closing goes by.
base::Result<std::shared_ptr<Browser>> Browsers::get(const std::string& bot) {
  auto sites = domains(bot);
  if (sites.empty()) return base::Error(no_sites);
  const auto reuse = [&]() -> std::shared_ptr<Browser> {
    std::lock_guard lock(open_mutex_);
    const auto found = open_.find(bot);
    if (found == open_.end()) return nullptr;
    found->second.used = options_.now();
    // Passed on at each reuse, so a site list changed in the store takes effect without restarting
    // the browser.
    found->second.browser->set_domains(sites);
    return found->second.browser;
  };
  if (auto browser = reuse()) return browser;

  // Chromium locks its profile folder, so two launches of one bot would have one fail: the later
  // caller waits at the bot's gate and takes what the first one started.
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(gates_mutex_);
    // One gate per bot: launches of the same bot wait for one another, while different bots can
    // start at the same time.
    auto& slot = gates_[bot];
    if (!slot) slot = std::make_shared<std::mutex>();
    // A copy of the pointer lets gates_mutex_ go before waiting on the gate, which may last a
    // whole launch.
    gate = slot;
  }
  std::lock_guard launching(*gate);
  // Looks again, since the caller that held the gate before may have opened the browser in the
  // meantime.
  if (auto browser = reuse()) return browser;

  const auto program = orbrand_browser::find_chrome(options_.chrome_paths);
  if (!program) return base::Error("found no Chrome or Chromium on this computer");
  const auto profile = home_ / "browsers" / bot;
  Browser::Changes changes = [inbox = inbox_, bot](const std::string& host) {
    {
      std::lock_guard lock(inbox->mutex);
      // insert() reports whether the host is new for this bot. A repeated refusal changes nothing
      // in the state and so queues no announcement.
      if (!inbox->refused[bot].insert(host).second) return;
      inbox->to_announce.push_back(bot);
    }
    inbox->changed.notify_all();
  };
  // `sites` is moved away here, and `reuse` refers to it, so `reuse` must not be called after this
  // line.
  auto launched = Browser::launch(*program, profile, std::move(sites), std::move(changes), options_.launch);
  if (!launched) return std::move(launched).error();
  std::shared_ptr<Browser> browser = std::move(*launched);
  // Declared outside the locked block so that, if it holds the last reference to an older browser,
  // that object is destroyed after open_mutex_ is released.
  std::shared_ptr<Browser> replaced;
  {
    std::lock_guard lock(open_mutex_);
    auto& entry = open_[bot];
    replaced = std::exchange(entry.browser, browser);
    entry.used = options_.now();
  }
  wake_closer();
  return browser;
}

orbrand_ipc::BrowserState Browsers::state(const std::string& bot) {
  orbrand_ipc::BrowserState state;
  // Uses running() and not get(), so asking for the state neither starts a browser nor keeps one
  // from becoming idle.
  const auto browser = running(bot);
  state.open = browser != nullptr;
  if (browser)
    if (auto where = browser->location()) std::tie(state.url, state.title) = std::move(*where);
  const auto sites = domains(bot);
  {
    std::lock_guard lock(inbox_->mutex);
    // Checks the remembered hosts against the present sites: a host refused earlier but allowed
    // since is no longer listed.
    if (const auto found = inbox_->refused.find(bot); found != inbox_->refused.end())
      for (const auto& host : found->second)
        if (!orbrand_browser::host_allowed(sites, host)) state.refused.push_back(host);
  }
  // The parts are read under separate locks, one after the other, so the state is not a snapshot
  // of a single moment.
  state.user_in_control = in_user_control(bot);
  {
    std::lock_guard lock(recording_mutex_);
    state.recording = recording_.count(bot) > 0;
  }
  return state;
}

// state() takes the locks for the open browsers, the inbox, control and recording in turn, so the
// caller must hold none of them.
void Browsers::announce(const std::string& bot) {
  shared_->emit(orbrand_ipc::Event(orbrand_ipc::Event::Browser{bot, state(bot)}));
}

void Browsers::announce_soon(const std::string& bot) {
  {
    // One waiting announcement already tells the apps the state the page is in when it goes.
    std::lock_guard lock(inbox_->mutex);
    // announcer_loop takes a bot off the queue before it reads its state, so a change that comes
    // during that reading finds no entry here and queues a new one.
    if (std::find(inbox_->to_announce.begin(), inbox_->to_announce.end(), bot) != inbox_->to_announce.end()) return;
    inbox_->to_announce.push_back(bot);
  }
  inbox_->changed.notify_all();
}

void Browsers::sites_changed(const std::string& bot, std::vector<std::string> sites) {
  const auto browser = running(bot);
  // Nothing to update when no browser is open: get() reads the sites from the store when it starts
  // one.
  if (!browser) return;
  browser->set_domains(std::move(sites));
  // Reading the page's address waits on the browser, so the announcement is the announcer's.
  inbox_->announce_later(bot);
}

void Browsers::close(const std::string& bot) {
  std::lock_guard lock(open_mutex_);
  const auto found = open_.find(bot);
  if (found == open_.end()) return;
  // Closed while open_mutex_ is held, so a concurrent get() cannot pick the browser up between its
  // closing and its removal.
  found->second.browser->close();
  open_.erase(found);
}

void Browsers::close_all() {
  std::lock_guard lock(open_mutex_);
  for (auto& [bot, entry] : open_) entry.browser->close();
  open_.clear();
}

std::vector<std::string> Browsers::close_idle() {
  // The two sets are copied first, so that their locks are not held together with open_mutex_.
  std::set<std::string> watched;
  {
    std::lock_guard lock(watching_mutex_);
    watched = watching_;
  }
  std::set<std::string> controlled;
  {
    std::lock_guard lock(control_mutex_);
    controlled = control_;
  }
  // Beyond this many seconds no elapsed time can count as idle.
  constexpr std::uint64_t never = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  std::vector<std::string> closed;
  {
    std::lock_guard lock(open_mutex_);
    const auto now = options_.now();
    for (auto it = open_.begin(); it != open_.end();) {
      // A clock that stands at or before the last use counts as zero time passed, not as a
      // negative duration.
      const auto elapsed = now > it->second.used ? now - it->second.used : Clock::duration::zero();
      // `never` is 9223372036, about the most seconds whose nanoseconds fit a signed 64-bit
      // number. From that value on nothing is idle, and the conversion on the right is not
      // reached.
      const bool idle = idle_seconds_ < never &&
                        elapsed > std::chrono::seconds(static_cast<std::int64_t>(idle_seconds_));
      // A browser someone watches or drives stays open however long ago its last use was.
      if (idle && !watched.count(it->first) && !controlled.count(it->first)) {
        it->second.browser->close();
        closed.push_back(it->first);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Announced after open_mutex_ is released: announce() reads the state, which locks it again, and
  // a std::mutex locked twice by one thread deadlocks.
  for (const auto& bot : closed) announce(bot);
  return closed;
}

// Makes one pass per tick while a browser is open. If the tick were 60 seconds and the idle time
// 600, an unused browser would close roughly 600 to 660 seconds after its last use.
void Browsers::closer_loop() {
  std::unique_lock lock(stop_mutex_);
  while (!stopping_) {
    // With no browser open there is nothing to close: the loop sleeps until one opens, so an idle
    // daemon is not woken for it.
    stop_told_.wait(lock, [&] { return stopping_ || closer_has_work_; });
    // Cleared before the pass, not after it, so that a browser opened during the pass sets it
    // again for the next round.
    closer_has_work_ = false;
    // The next wait starts only after this pass, announcements included, has finished.
    if (stop_told_.wait_for(lock, options_.tick, [&] { return stopping_; })) return;
    // Released for the pass because wake_closer() needs this mutex, and callers of get() would
    // otherwise wait for closings and announcements.
    lock.unlock();
    close_idle();
    bool still_open = false;
    {
      std::lock_guard open(open_mutex_);
      still_open = !open_.empty();
    }
    lock.lock();
    // Only ever set here: a browser opened meanwhile has set it already.
    if (still_open) closer_has_work_ = true;
  }
}

void Browsers::announcer_loop() {
  std::unique_lock lock(inbox_->mutex);
  while (true) {
    inbox_->changed.wait(lock, [&] { return inbox_->stop || !inbox_->to_announce.empty(); });
    if (inbox_->stop) return;
    auto bot = std::move(inbox_->to_announce.front());
    inbox_->to_announce.pop_front();
    // announce() locks the inbox to read the refused hosts, and the refusal reporters need it too,
    // so it cannot be held across the call.
    lock.unlock();
    announce(bot);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// The apps' commands

std::optional<std::vector<std::string>> Browsers::take_demonstration(const std::string& bot) {
  // Hands a finished demonstration over once: the steps are removed, and a second call gets
  // nothing until another recording has ended.
  std::lock_guard lock(demonstrations_mutex_);
  const auto found = demonstrations_.find(bot);
  if (found == demonstrations_.end()) return std::nullopt;
  auto steps = std::move(found->second);
  demonstrations_.erase(found);
  return steps;
}

void Browsers::touch(const std::string& bot) {
  std::lock_guard lock(open_mutex_);
  if (const auto found = open_.find(bot); found != open_.end()) found->second.used = options_.now();
}

void Browsers::stop_forwarder(const std::string& bot) {
  // Taken out of the map under the lock and joined outside it, so other bots' forwarders can be
  // handled meanwhile.
  std::optional<Forwarder> stopped;
  {
    std::lock_guard lock(forwarders_mutex_);
    if (const auto found = forwarders_.find(bot); found != forwarders_.end()) {
      stopped = std::move(found->second);
      forwarders_.erase(found);
    }
  }
  if (!stopped) return;
  *stopped->stop = true;
  // Once this returns, that thread emits no more pictures for the bot.
  stopped->thread.join();
}

base::Result<void> Browsers::watch(const std::string& bot, bool on) {
  const auto browser = TRY(get(bot));
  if (on) {
    bool inserted = false;
    {
      std::lock_guard lock(watching_mutex_);
      inserted = watching_.insert(bot).second;
    }
    // Watching is a mark and not a count: a second "on" changes nothing, and one "off" ends it.
    if (!inserted) return {};
    // The browser gets the sending end and the forwarder thread the receiving end.
    auto [frames, received] = orbrand_browser::frame_channel();
    TRY(browser->start_screencast(std::move(frames)));
    // Each picture is encoded once and goes on the frame channel, which drops pictures for an app
    // that does not keep up rather than hold up the others.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto forwarder = base::start_thread([shared = shared_, bot, stop, received = std::move(received)]() mutable {
      while (!*stop) {
        // The limited wait lets the loop look at its stop flag even when the page produces no
        // pictures.
        auto frame = received.receive_for(std::chrono::milliseconds(100));
        if (!frame) continue;
        shared->emit(orbrand_ipc::Event(
            orbrand_ipc::Event::Frame{bot, base::base64::encode(frame->jpeg), frame->width, frame->height}));
      }
    });
    // Takes back both the mark and the screencast; with the mark left in place, the next attempt
    // to watch would return early without starting a forwarder.
    if (!forwarder) {
      {
        std::lock_guard lock(watching_mutex_);
        watching_.erase(bot);
      }
      static_cast<void>(browser->stop_screencast());
      return std::move(forwarder).error().context("passing the pictures on");
    }
    // emplace() does not replace an existing entry, so an earlier forwarder has to be joined and
    // removed first.
    stop_forwarder(bot);
    std::lock_guard lock(forwarders_mutex_);
    forwarders_.emplace(bot, Forwarder{std::move(stop), std::move(*forwarder)});
    return {};
  }
  bool was = false;
  {
    std::lock_guard lock(watching_mutex_);
    was = watching_.erase(bot) > 0;
  }
  if (!was) return {};
  // The result is kept and not returned at once, so the forwarder is stopped even when the browser
  // reports an error.
  auto stopped = browser->stop_screencast();
  stop_forwarder(bot);
  return stopped;
}

base::Result<void> Browsers::mouse(const std::string& bot, const cmd::Mouse& mouse) {
  // Input without the user in control is dropped and still counts as success.
  if (!in_user_control(bot)) return {};
  const std::string button = mouse.button.empty() ? "none" : mouse.button;
  const auto browser = TRY(get(bot));
  bool recorded = false;
  // Moves, releases and wheel turns go to the page without leaving a step.
  if (mouse.kind == "mousePressed") {
    std::lock_guard lock(recording_mutex_);
    recorded = recording_.count(bot) > 0;
  }
  if (recorded) {
    // Written before the press goes out, so the step names what was under the pointer.
    std::string address;
    if (auto where = browser->location()) address = std::move(where->first);
    std::optional<orbrand_browser::Target> element;
    if (auto found = browser->target_at(mouse.x, mouse.y)) element = std::move(*found);
    // Locked again after the browser was asked, which may take time. The recording is looked up
    // anew because it may have ended in between.
    std::lock_guard lock(recording_mutex_);
    if (const auto found = recording_.find(bot); found != recording_.end()) {
      // A page change since the last step goes before the click made on the new page.
      found->second.seen(address);
      found->second.clicked(mouse.x, mouse.y, element);
    }
  }
  browser->mouse(mouse.kind, button, mouse.clicks, mouse.x, mouse.y, mouse.dx, mouse.dy);
  return {};
}

base::Result<void> Browsers::key(const std::string& bot, const cmd::Key& key) {
  if (!in_user_control(bot)) return {};
  const auto browser = TRY(get(bot));
  bool recorded = false;
  {
    std::lock_guard lock(recording_mutex_);
    recorded = recording_.count(bot) > 0;
  }
  // Recorded before the key is sent, because a key such as Tab can move the focus and the wrong
  // field would then be read.
  if (recorded) {
    // The field is asked without the lock; a recording ended meanwhile is not written to.
    const auto field = focused_field(*browser);
    std::lock_guard lock(recording_mutex_);
    if (const auto found = recording_.find(bot); found != recording_.end())
      found->second.typed(key.key, key.text, key.modifiers, field);
  }
  std::optional<std::string_view> text;
  if (key.text) text = *key.text;
  browser->key(key.key, text, key.modifiers);
  return {};
}

void Browsers::control(const std::string& bot, bool on, bool record, base::Result<void>& failed) {
  if (on) {
    {
      std::lock_guard lock(control_mutex_);
      // Control is given even if the recording cannot be started below; that failure is reported
      // through `failed`.
      control_.insert(bot);
    }
    if (!record) return;
    auto browser = get(bot);
    if (!browser) {
      failed = std::move(browser).error();
      return;
    }
    std::string address;
    if (auto where = (*browser)->location()) address = std::move(where->first);
    std::lock_guard lock(recording_mutex_);
    // Starting again while a recording runs throws the earlier steps away.
    recording_.insert_or_assign(bot, Recording::starting_at(address));
    return;
  }
  {
    std::lock_guard lock(control_mutex_);
    // Withdrawn before the recording is finished, so that mouse and key commands arriving from now
    // on are ignored.
    control_.erase(bot);
  }
  std::string address;
  // Uses the running browser, if there is one, rather than starting one just to read its address;
  // seen() ignores an empty address.
  if (const auto browser = running(bot))
    if (auto where = browser->location()) address = std::move(where->first);
  std::lock_guard lock(recording_mutex_);
  const auto found = recording_.find(bot);
  if (found == recording_.end()) return;
  auto finished = std::move(found->second);
  recording_.erase(found);
  finished.seen(address);
  // seen() writes pending text just when the page has changed; this covers text typed on the last
  // page.
  finished.flush_typing();
  std::lock_guard handed(demonstrations_mutex_);
  // Replaces a demonstration of the same bot that has not been collected yet.
  demonstrations_.insert_or_assign(bot, std::move(finished.steps));
}

base::Result<orbrand_ipc::BrowserState> Browsers::command(const std::string& bot,
                                                          const orbrand_ipc::BrowserCommand& command) {
  base::Result<void> done;
  std::visit(
      [&](const auto& given) {
        using C = std::decay_t<decltype(given)>;
        if constexpr (std::is_same_v<C, cmd::Watch>) {
          done = watch(bot, given.on);
        } else if constexpr (std::is_same_v<C, cmd::Control>) {
          control(bot, given.user, given.record, done);
        } else if constexpr (std::is_same_v<C, cmd::Mouse>) {
          done = mouse(bot, given);
        } else if constexpr (std::is_same_v<C, cmd::Key>) {
          done = key(bot, given);
        } else if constexpr (std::is_same_v<C, cmd::Open>) {
          // Opening refuses an address off the bot's sites before anything is sent.
          auto browser = get(bot);
          if (!browser) {
            done = std::move(browser).error();
          } else if (auto opened = (*browser)->navigate(given.url); !opened) {
            done = std::move(opened).error();
          }
        } else {
          // Takes whatever alternative is not named above and goes one page back. A command type
          // added to the variant would land here without a compile error unless it gets its own
          // branch.
          auto browser = get(bot);
          if (!browser) {
            done = std::move(browser).error();
          } else if (auto back = (*browser)->eval("history.back()"); !back) {
            done = std::move(back).error();
          }
        }
      },
      command);
  // A failed command returns without refreshing the use time and without an announcement at this
  // point.
  if (!done) return std::move(done).error();
  // Idle time counts from the user's last command.
  touch(bot);
  announce(bot);
  return state(bot);
}

}  // namespace orbrand_engine
