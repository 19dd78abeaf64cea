// The main view's state and the operations that need no request: the page order, the render step
// with the placeholders that follow the language and the selected bot's work, the clock, the
// thread list's rows, and the list helpers the dispatch and the pages share.

#include "orbrand_app/view.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/utf8.hpp"
#include "orbrand_app/approval.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/search.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand::view {
namespace {

orbrand_i18n::Lang current_lang() noexcept { return orbrand_i18n::CURRENT.get(); }

std::string text_of(std::string_view key) { return keys::text(current_lang(), key); }

TextInput input(std::string_view placeholder_key) { return TextInput{{}, text_of(placeholder_key)}; }

// Changes only the grey text, so it can be used on an input that already holds typed text.
void put(TextInput& input, std::string_view placeholder_key) { input.placeholder = text_of(placeholder_key); }

bool any_running(const std::vector<orbrand_ipc::Bot>& bots) noexcept {
  return std::any_of(bots.begin(), bots.end(),
                     [](const orbrand_ipc::Bot& bot) { return bot.status == orbrand_ipc::BotStatus::Running; });
}

// A bot's place in the list: its last activity, else its creation.
base::Instant sort_time(const orbrand_ipc::Bot& bot) noexcept { return bot.last_activity_at.value_or(bot.created_at); }

// These two kinds of item mark the end of streamed text; put_item then drops what the thread
// gathered while streaming.
bool ends_streaming(const tavik_core::model::ItemContent& content) noexcept {
  return std::holds_alternative<tavik_core::model::Assistant>(content) ||
         std::holds_alternative<tavik_core::model::TurnSummary>(content);
}

}  // namespace

void Changes::clear() noexcept {
  bots = false;
  actions = false;
  action_ids.clear();
  all_actions = false;
  items.clear();
  streamed.clear();
}

// Flags are joined and lists appended without removing duplicates, so an id or a row can be named
// more than once.
void Changes::merge(const Changes& other) {
  bots = bots || other.bots;
  actions = actions || other.actions;
  all_actions = all_actions || other.all_actions;
  action_ids.insert(action_ids.end(), other.action_ids.begin(), other.action_ids.end());
  items.insert(items.end(), other.items.begin(), other.items.end());
  streamed.insert(streamed.end(), other.streamed.begin(), other.streamed.end());
}

NewBotForm NewBotForm::fresh() {
  NewBotForm form;
  form.put_placeholders();
  return form;
}

void NewBotForm::put_placeholders() {
  put(description, "app.new_bot.description_placeholder");
  put(name, "app.new_bot.name_placeholder");
  put(role, "app.new_bot.role_placeholder");
  put(instructions, "app.new_bot.instructions_placeholder");
}

cases::CasesView cases::CasesView::fresh() {
  CasesView view;
  view.put_placeholders();
  return view;
}

void cases::CasesView::put_placeholders() {
  put(title_input, "app.cases.title_placeholder");
  put(note_input, "app.cases.note_placeholder");
}

// Time, minutes and days start with a value and show the same value as their grey text, so an
// emptied field still displays the default. They are the same in each language, which is why
// put_placeholders leaves them out.
routines::RoutineForm routines::RoutineForm::fresh(std::string bot) {
  RoutineForm form;
  form.bot = std::move(bot);
  form.put_placeholders();
  form.time = TextInput{"08:00", "08:00"};
  form.minutes = TextInput{"60", "60"};
  form.days = TextInput{"7", "7"};
  return form;
}

void routines::RoutineForm::put_placeholders() {
  put(name, "app.routines.name_placeholder");
  put(prompt, "app.routines.prompt_placeholder");
}

// Replaces the bot with the same id or adds a new one, then puts the most recent first. Sorting
// can move any element, so pointers from selected_bot must not be kept across this call.
void upsert(std::vector<orbrand_ipc::Bot>& bots, orbrand_ipc::Bot bot) {
  const auto same = std::find_if(bots.begin(), bots.end(), [&](const orbrand_ipc::Bot& b) { return b.id == bot.id; });
  if (same != bots.end()) {
    *same = std::move(bot);
  } else {
    // Goes in at the front because the sort is stable: among bots with equal times, the new one
    // stays ahead.
    bots.insert(bots.begin(), std::move(bot));
  }
  std::stable_sort(bots.begin(), bots.end(),
                   [](const orbrand_ipc::Bot& a, const orbrand_ipc::Bot& b) { return sort_time(a) > sort_time(b); });
}

// Gives the waiting actions, oldest first. The pointers lead into the given map, so they may not
// outlive it or the entries in it.
std::vector<const orbrand_ipc::Action*> pending(const ById<orbrand_ipc::Action>& actions) {
  std::vector<const orbrand_ipc::Action*> waiting;
  for (const auto& [id, action] : actions) {
    if (action.status == orbrand_ipc::ActionStatus::Pending) waiting.push_back(&action);
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const orbrand_ipc::Action* a, const orbrand_ipc::Action* b) { return a->created_at < b->created_at; });
  return waiting;
}

// The first field of the account's comment is the full name, so "First Last,Room 4" gives "First
// Last". When it is blank or not valid UTF-8 the login name is used, and after that a fixed name.
std::string user_name_from(std::optional<std::string_view> gecos, std::optional<std::string_view> user) {
  if (gecos) {
    const std::string_view full = base::utf8::trim_white_space(gecos->substr(0, gecos->find(',')));
    if (!full.empty() && base::utf8::is_valid(full)) return std::string(full);
  }
  if (user && base::utf8::is_valid(*user)) return std::string(*user);
  return "Orbrand";
}

std::string find_user_name() {
  std::optional<std::string> gecos;
  std::vector<char> buffer(16384);
  // A database entry larger than the buffer gets a larger one, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      // The sizes tried are 16 KiB, 64 KiB, 256 KiB and 1 MiB.
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // Copied into a string, because the entry's pointers lead into the buffer.
    if (error == 0 && found != nullptr && found->pw_gecos != nullptr) gecos = found->pw_gecos;
    break;
  }
  const char* user = std::getenv("USER");
  return user_name_from(gecos, user ? std::optional<std::string_view>(user) : std::nullopt);
}

// Records the language the first grey texts were made in, so that follow_language does nothing
// until it really changes.
Orbrand::Orbrand(Platform& platform) : platform_(platform) {
  state_.composer = input("app.composer.placeholder");
  state_.search_input = input("app.sidebar.search");
  state_.user_name = find_user_name();
  state_.last_mouse_move = std::chrono::steady_clock::now();
  state_.ui_norwegian = current_lang() == orbrand_i18n::Lang::Nb;
}

// Null when nothing is selected and also when the selected id is not in the list, as after
// remove_bot, which leaves the selection as it is. The pointer leads into the list and holds until
// the list changes.
const orbrand_ipc::Bot* Orbrand::selected_bot() const noexcept {
  if (!state_.selected) return nullptr;
  for (const auto& bot : state_.bots) {
    if (bot.id == *state_.selected) return &bot;
  }
  return nullptr;
}

// Several views can be open at once, and the order of the checks decides which one shows: the
// new-bot form, the queue, the cases, the settings, and only then what the link's state calls for.
Page Orbrand::page() const noexcept {
  if (state_.new_bot) return Page::NewBot;
  if (state_.queue_open) return Page::Queue;
  // Before the link: the cases view stays up while the daemon is unreachable.
  if (state_.case_view) return Page::Cases;
  // A settings form shows only for the selected bot; another bot's stays open for later.
  if (state_.settings_form) {
    const orbrand_ipc::Bot* bot = selected_bot();
    if (bot != nullptr && state_.settings_form->bot == bot->id) return Page::Settings;
  }
  switch (state_.link) {
    case Link::Connecting: return Page::Connecting;
    case Link::Connected:
      if (selected_bot() != nullptr) return Page::Thread;
      return state_.bots.empty() ? Page::Welcome : Page::NoBot;
    case Link::Failed:
    case Link::Lost: return Page::Down;
  }
  return Page::Down;
}

// Tells whether one of the three views that page ranks above the bot's own hides it. The settings
// page does not count, as it belongs to the selected bot.
bool Orbrand::selected_out_of_view() const noexcept {
  if (selected_bot() == nullptr) return false;
  const Page shown = page();
  return shown == Page::NewBot || shown == Page::Queue || shown == Page::Cases;
}

std::string Orbrand::title() const {
  switch (page()) {
    case Page::NewBot: return text_of("app.new_bot.title");
    case Page::Queue: return text_of("app.queue.title");
    case Page::Cases: return text_of("app.cases.heading");
    default: break;
  }
  const orbrand_ipc::Bot* bot = selected_bot();
  return bot != nullptr ? orbrand_ipc::shown_name(bot->name) : "Orbrand";
}

void Orbrand::connect_failed(std::string message) {
  state_.link = Link::Failed;
  state_.failure = std::move(message);
  state_.sender.reset();
  render();
}

// Brings the derived state up to date and then hands the platform the gathered changes. While a
// message is being handled it returns at once and the changes pile up, until tail lowers the flag
// and calls it again.
void Orbrand::render() {
  // A message renders once, at its end, whatever its steps asked for.
  if (in_receive_) return;
  follow_language();
  follow_work();
  apply_suggestion();
  // A suggestion taken or dismissed changed the bot's rules: the open settings form starts again
  // from the bot as the list holds it.
  if (std::exchange(state_.reseed_settings, false) && state_.settings_form) {
    if (const orbrand_ipc::Bot* bot = selected_bot()) state_.settings_form = settings::SettingsForm::fresh(*bot);
  }
  platform_.render(changes_);
  // Cleared only after the platform has had them, so each change is reported in one render.
  changes_.clear();
}

void Orbrand::follow_language() {
  const bool norwegian = current_lang() == orbrand_i18n::Lang::Nb;
  if (norwegian == state_.ui_norwegian) return;
  state_.ui_norwegian = norwegian;
  put(state_.composer, "app.composer.placeholder");
  put(state_.search_input, "app.sidebar.search");
  // The open forms keep what was typed; only their grey texts change.
  if (state_.new_bot) state_.new_bot->put_placeholders();
  if (state_.case_view) state_.case_view->put_placeholders();
  if (state_.routine_form) state_.routine_form->put_placeholders();
  if (state_.settings_form) state_.settings_form->put_placeholders();
  if (state_.edit) state_.edit->subject_placeholder = approval::subject_placeholder(current_lang());
  // The menu-bar item's texts are in the language too.
  platform_.set_pending(waiting_count());
}

// Shows the selected bot's work in the composer's grey text. It runs after follow_language, which
// puts the idle text back; the language is part of WorkSeen, so a switch makes the text be worked
// out again.
void Orbrand::follow_work() {
  const orbrand_ipc::Bot* bot = selected_bot();
  const bool running = bot != nullptr && bot->status == orbrand_ipc::BotStatus::Running;
  // What the placeholder was last made from; a render that changes none of it looks nothing up.
  WorkSeen seen{running, running ? bot->name : std::string(), current_lang()};
  if (work_seen_ == seen) return;
  std::string wanted = running ? orbrand_i18n::format(seen.lang, "app.activity.composer", {{"name", seen.name}})
                               : text_of("app.composer.placeholder");
  work_seen_ = std::move(seen);
  if (wanted == state_.composer_placeholder) return;
  state_.composer.placeholder = wanted;
  state_.composer_placeholder = std::move(wanted);
}

// Fills name, role and instructions from a suggestion that has arrived, replacing what was there,
// and leaves the description alone.
void Orbrand::apply_suggestion() {
  if (!state_.new_bot || !state_.new_bot->suggestion) return;
  NewBotForm& form = *state_.new_bot;
  orbrand_ipc::Suggestion suggestion = std::move(*form.suggestion);
  // An optional that was moved from still counts as filled. Without the reset each render would
  // apply the suggestion again and overwrite what the user types.
  form.suggestion.reset();
  form.name.text = std::move(suggestion.bot.name);
  form.role.text = std::move(suggestion.bot.role);
  form.instructions.text = std::move(suggestion.bot.instructions);
  form.keep_routine = suggestion.routine.has_value();
  form.routine = std::move(suggestion.routine);
}

// The callback renders and answers true while any bot runs. When none does, it lowers
// clock_running before it answers false, so that tail can start a new clock later.
void Orbrand::keep_time() {
  platform_.start_clock([this] {
    if (any_running(state_.bots)) {
      render();
      return true;
    }
    state_.clock_running = false;
    return false;
  });
}

// Ends the handling of a message. The flag must fall first, or the render at the end would return
// without doing anything.
void Orbrand::tail() {
  in_receive_ = false;
  platform_.set_pending(waiting_count());
  if (!state_.clock_running && any_running(state_.bots)) {
    // Set before the clock starts, so later messages do not start a second one beside it.
    state_.clock_running = true;
    keep_time();
  }
  render();
}

// Compares the rows the list has with those the thread needs and tells how to catch up: a reset
// for another bot, an insertion when the same thread has grown. It also records the new state, so
// asking twice gives the change only once.
ListSync Orbrand::sync_list() {
  if (!state_.selected) return {};
  const auto thread = state_.threads.find(*state_.selected);
  // There is one row more than there are items, and it stays last. With 3 items the list has 4
  // rows; after 2 more arrive, 6 are wanted and 2 rows go in at index 3, before that last row.
  const std::size_t wanted = (thread == state_.threads.end() ? 0 : thread->second.items.size()) + 1;
  ListSync done;
  if (state_.list_bot != state_.selected) {
    done = {ListSync::Kind::Reset, 0, wanted};
  } else if (wanted > state_.list_rows) {
    done = {ListSync::Kind::Insert, state_.list_rows - 1, wanted - state_.list_rows};
  }
  state_.list_bot = state_.selected;
  state_.list_rows = wanted;
  return done;
}

// The new-bot form and the cases view are closed; page ranks the form above the queue, so it would
// otherwise stay in front.
void Orbrand::show_queue() {
  state_.queue_open = true;
  state_.case_view.reset();
  state_.new_bot.reset();
  ++state_.queue_focus;
  render();
}

// Starts with an empty form even if one was open. queue_open is left as it is, so a queue that was
// showing is there again once the form is gone.
void Orbrand::open_new_bot() {
  state_.new_bot = NewBotForm::fresh();
  ++state_.new_bot_focus;
  state_.case_view.reset();
  render();
}

void Orbrand::focus_search() {
  ++state_.search_focus;
  render();
}

// Keeps the text as typed but searches with the trimmed one. The number rises with each change and
// goes along with the delayed search, which ties that search to the text it was started for.
void Orbrand::search_changed(std::string_view text) {
  state_.search_input.text = std::string(text);
  state_.search_query = std::string(base::utf8::trim_white_space(text));
  ++state_.search_seq;
  if (state_.search_query.empty()) {
    state_.search_hits.clear();
    state_.search_request.reset();
  } else {
    search::start_debounce(*this, state_.search_seq);
  }
  render();
}

// With seqs 1, 2 and 5 held, an item with seq 6 is appended, one with 2 replaces the item at index
// 1, and one with 3 is dropped because there is nothing to change.
void Orbrand::put_item(const std::string& bot, tavik_core::model::TranscriptItem item) {
  Thread& thread = state_.threads[bot];
  if (ends_streaming(item.content) && !thread.streamed.empty()) {
    thread.streamed.clear();
    changes_.streamed.push_back(bot);
  }
  auto& items = thread.items;
  if (items.empty() || items.back().seq < item.seq) {
    // Not noted in changes_, since sync_list sees the growth from the number of items.
    items.push_back(std::move(item));
    return;
  }
  // An item whose seq the thread has reached is a change of the item with that seq, if any.
  auto same = items.end();
  // The binary search needs seqs in rising order; a thread not marked as ordered is searched from
  // start to end.
  if (thread.ordered) {
    same = std::lower_bound(items.begin(), items.end(), item.seq,
                            [](const tavik_core::model::TranscriptItem& held, std::int64_t seq) { return held.seq < seq; });
    if (same != items.end() && same->seq != item.seq) same = items.end();
  } else {
    same = std::find_if(items.begin(), items.end(),
                        [&](const tavik_core::model::TranscriptItem& held) { return held.seq == item.seq; });
  }
  if (same == items.end()) return;
  *same = std::move(item);
  changes_.items.emplace_back(bot, static_cast<std::size_t>(same - items.begin()));
}

// Stores an action and keeps pending_count_ right by taking the old copy out of the count and
// adding the new one: pending to decided gives -1, pending to pending gives 0. A fresh entry is
// only default-made, so its status must not be counted, hence the test of added.
void Orbrand::hold_action(orbrand_ipc::Action action) {
  auto [held, added] = state_.actions.try_emplace(action.id);
  if (added) unlisted_.take(action);
  if (!added && held->second.status == orbrand_ipc::ActionStatus::Pending) --pending_count_;
  if (action.status == orbrand_ipc::ActionStatus::Pending) ++pending_count_;
  held->second = std::move(action);
}

void Orbrand::put_action(orbrand_ipc::Action action) {
  changes_.actions = true;
  // The id is copied before the action is moved away in the next line.
  changes_.action_ids.push_back(action.id);
  hold_action(std::move(action));
}

// Map and count are emptied first, because hold_action adjusts them from what they hold. unlisted_
// is reset with the final count and map, so that has to come after the loop. all_actions stands in
// for single ids here.
void Orbrand::replace_actions(std::vector<orbrand_ipc::Action> actions, std::optional<std::uint64_t> pending) {
  state_.actions.clear();
  pending_count_ = 0;
  unlisted_ = {};
  // The same id twice in one list: the later copy stands.
  for (auto& action : actions) hold_action(std::move(action));
  unlisted_.reset(pending, pending_count_, state_.actions);
  changes_.actions = true;
  changes_.all_actions = true;
}

// The selection is left alone: if it named this bot, selected_bot gives null, and a connected view
// then shows the welcome page or the one for no bot.
void Orbrand::remove_bot(const std::string& bot) {
  std::erase_if(state_.bots, [&](const orbrand_ipc::Bot& held) { return held.id == bot; });
  state_.threads.erase(bot);
  changes_.bots = true;
}

}  // namespace orbrand::view
