#pragma once
// The main window's view state, without any drawing: its own copy of the daemon's state (bots,
// threads, proposals, routines, cases and the per-bot lists of the settings page), the user's
// selection and inputs, the open forms, and the request ids whose replies it waits for. One
// connection keeps it current: `connect` asks for the starting state and `receive` applies each
// reply and event as it comes. Requests leave through a Sender; what the platform does (the
// menu-bar count, opening addresses and files, the one-second clock, the save dialog, drawing)
// goes through a Platform, so the whole state runs in tests without a window. Everything here
// runs on the UI thread.
//
// Light on purpose: the wire model's messages are only named here. Only the files that build
// requests or read messages include orbrand_ipc/protocol.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_app/approval.hpp"
#include "orbrand_app/client.hpp"
#include "orbrand_app/live.hpp"
#include "orbrand_app/pending.hpp"
#include "orbrand_app/view_forms.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_ipc {
struct Request;
struct Reply;
struct Event;
}  // namespace orbrand_ipc

namespace orbrand::view {

namespace composer {
struct Dictation;
}

// The daemon connection.
enum class Link { Connecting, Connected, Failed, Lost };

// What fills the content area, in the order the window tests for it.
enum class Page { NewBot, Queue, Cases, Settings, Connecting, Welcome, NoBot, Thread, Down };

// Where requests go while connected: the daemon's connection, or a recording one in tests.
class Sender {
 public:
  virtual ~Sender() = default;
  // Writes the request and returns its id at once; its reply, if any, comes through `receive`.
  virtual std::uint64_t send(orbrand_ipc::Request request) = 0;
};

// A Sender over the connection; dropping the last reference closes it.
std::shared_ptr<Sender> client_sender(std::unique_ptr<client::Client> client);

// What a message or an operation changed in the lists a window keeps open, so that their rows are
// updated in place rather than made anew (an open list keeps its scroll position). Rows added at
// the end of a thread are found by `sync_list`.
struct Changes {
  bool bots = false;  // a bot was added, removed, moved or changed
  bool actions = false;  // a proposal or action was added or changed...
  std::vector<std::string> action_ids;  // ...these ones, or all of them when `all_actions` is set
  bool all_actions = false;
  std::vector<std::pair<std::string, std::size_t>> items;  // thread items replaced in place: bot, index
  std::vector<std::string> streamed;  // bots whose streamed answer changed

  bool empty() const noexcept {
    return !bots && !actions && items.empty() && streamed.empty();
  }
  void clear() noexcept;
  // Adds what `other` holds.
  void merge(const Changes& other);
};

// What the view asks of the platform it runs on.
class Platform {
 public:
  virtual ~Platform() = default;
  // Starts reaching the daemon off the UI thread; the outcome comes back as `connected` or
  // `connect_failed`, and the connection's messages through `receive`.
  virtual void start_connection() = 0;
  // The menu-bar item's count of waiting proposals.
  virtual void set_pending(std::size_t count) = 0;
  // Hand an address or a file to the desktop, without waiting.
  virtual void open_url(std::string url) = 0;
  virtual void open_path(std::filesystem::path path) = 0;
  // Shows a file selected in the file manager, without waiting; the app's opener by default.
  virtual void reveal_path(std::filesystem::path path);
  // The wall clock, in UTC.
  virtual base::Instant now() = 0;
  // Calls `tick` every second on the UI thread until it returns false.
  virtual void start_clock(std::function<bool()> tick) = 0;
  // Offers a save dialog starting in `folder` with the suggested file name; `chosen` gets the
  // path, or nothing when the user cancels. It answers later, on the UI thread.
  virtual void choose_save_path(std::filesystem::path folder, std::string name,
                                std::function<void(std::optional<std::filesystem::path>)> chosen) = 0;
  // Offers an open dialog for one file; `chosen` gets its path, or nothing. Answers later, on the
  // UI thread; a platform without dialogs answers nothing.
  virtual void choose_open_path(std::function<void(std::optional<std::filesystem::path>)> chosen) {
    chosen(std::nullopt);
  }
  // Something that shows changed; `changes` says which rows of the open lists.
  virtual void render(const Changes& changes) = 0;
  // Runs `task` once on the UI thread after `delay` (the search's pause, a jump's highlight). A
  // platform without timers never runs it.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)delay;
    (void)task;
  }
};

// One bot's conversation as the window holds it.
struct Thread {
  std::vector<tavik_core::model::TranscriptItem> items;  // oldest first
  std::string streamed;  // the answer being streamed, from `delta` events
  bool loaded = false;   // a history page arrived
  // The items rise by seq, as every page the daemon sends does and appending keeps them, so an
  // item that changed finds its place by halving instead of a scan.
  bool ordered = true;
};

// How `sync_list` changed the thread list's rows.
struct ListSync {
  enum class Kind { None, Reset, Insert };
  Kind kind = Kind::None;
  std::size_t at = 0;     // Insert: the first new row
  std::size_t count = 0;  // Reset: the rows now; Insert: the rows added

  friend bool operator==(const ListSync&, const ListSync&) = default;
};

template <class T>
using ById = std::unordered_map<std::string, T>;
template <class T>
using ByRequest = std::unordered_map<std::uint64_t, T>;

// Every field of the main window's state, with its initial value.
struct State {
  // The connection and the daemon's copies.
  Link link = Link::Connecting;
  std::string failure;              // the failed attempt's message, while Failed
  std::shared_ptr<Sender> sender;   // while Connected; every sender borrows it for one send
  std::vector<orbrand_ipc::Bot> bots;  // a full list keeps the daemon's order; `upsert` sorts
  ById<Thread> threads;
  // Every proposal and action reported, any status; the dispatch counts the pending ones as it
  // changes them.
  ById<orbrand_ipc::Action> actions;
  ById<orbrand_ipc::Routine> routines;
  ById<std::vector<orbrand_ipc::Connection>> connections;  // by bot
  ById<std::vector<orbrand_ipc::Memory>> memories;          // by bot
  ById<std::vector<orbrand_ipc::Skill>> skills;             // by bot
  ById<std::vector<orbrand_ipc::RuleSuggestion>> rule_suggestions;  // by bot
  // By proposal: an entry without a value was asked for and has not come.
  ById<std::optional<orbrand_ipc::Explanation>> explanations;
  ById<std::string> notices;  // by proposal: the line under its card
  ById<orbrand_ipc::BrowserState> browsers;  // by bot
  std::optional<std::vector<orbrand_ipc::AgentInfo>> agents;
  std::optional<std::vector<orbrand_ipc::ModelChoice>> models;
  std::vector<orbrand_ipc::PhoneInfo> phones;
  std::optional<std::pair<std::string, base::Instant>> phone_pairing;  // link, expiry
  std::optional<std::pair<std::string, std::string>> ntfy;  // server, topic; only when both are set
  bool phone_chat = false;
  std::vector<orbrand_ipc::Case> cases;  // most recently updated first, one per id
  std::vector<std::pair<std::string, std::string>> pack_updates;  // pack name, waiting version
  std::optional<std::pair<std::vector<orbrand_ipc::AwayEntry>, std::chrono::nanoseconds>> away;
  std::optional<base::Instant> away_since;
  std::optional<bool> presence_told;  // what this connection last told the daemon of the user's presence

  // Selection, composer, search and lists.
  std::optional<std::string> selected;
  bool queue_open = false;
  TextInput composer;
  std::string composer_placeholder;  // the placeholder last given to the composer
  std::vector<std::string> composer_files;
  std::optional<std::string> composer_notice;
  std::optional<std::string> listen_error;
  std::shared_ptr<composer::Dictation> listening;  // the running dictation
  TextInput search_input;
  std::string search_query;
  std::uint64_t search_seq = 0;
  std::optional<std::uint64_t> search_request;
  std::vector<orbrand_ipc::SearchHit> search_hits;
  std::optional<std::pair<std::string, std::string>> jump;  // bot, item
  std::optional<std::string> highlight;
  std::uint64_t highlight_seq = 0;  // raised by each jump that lights an item, so only its own timer clears it
  std::optional<std::string> list_bot;  // the bot the thread list was last filled for
  std::size_t list_rows = 0;            // its rows then: the items and the last row
  std::string user_name;
  bool ui_norwegian = false;  // the language the placeholders were last made for
  bool clock_running = false;
  bool reseed_settings = false;

  // Open views and forms, and their helpers.
  std::optional<NewBotForm> new_bot;
  std::optional<cases::CasesView> case_view;
  std::optional<routines::RoutineForm> routine_form;
  std::optional<settings::SettingsForm> settings_form;
  // The update_bot request a saved settings form sent, and that form: a refusal opens it again.
  std::optional<std::pair<std::uint64_t, settings::SettingsForm>> updating;
  // The create_bot request in flight and the routine to make for its bot; outlives the designer.
  std::optional<std::pair<std::uint64_t, std::optional<orbrand_ipc::SuggestedRoutine>>> creating;
  // The import_bot request in flight: the designer closes when it is sent, and may be open again
  // by the time the bot comes.
  std::optional<std::uint64_t> importing;
  bool palette_open = false;
  std::optional<std::string> open_choice;   // the proposal whose later choice is open
  std::optional<approval::EditForm> edit;   // the one open edit form of an approval card
  std::optional<std::string> confirm_case;  // the case whose approve-all waits for a second press
  std::unordered_set<std::string> closed_cards;  // confirmation cards answered "No", by request id
  computer::Live live;
  std::optional<std::string> live_bot;  // frames of other bots are dropped
  std::uint64_t queue_focus = 0;   // grows each time the approval queue should take the focus
  std::uint64_t search_focus = 0;  // grows each time the search field should take the focus
  std::uint64_t live_focus = 0;    // grows each time the live picture should take the focus
  std::uint64_t new_bot_focus = 0;  // grows each time a fresh designer's description takes the focus
  std::uint64_t composer_focus = 0;  // grows each time the composer should take the focus
  std::chrono::steady_clock::time_point last_mouse_move{};

  // Waiting ids.
  std::optional<std::uint64_t> skill_test;
  std::optional<std::string> skill_notice;  // the last skill test's error, under the skills
  std::optional<std::uint64_t> exporting;   // export_bot, answered with the recipe to save
  std::optional<std::uint64_t> token_request;         // connect_token
  std::optional<std::uint64_t> claude_token_request;  // claude_token
  ByRequest<std::string> items_requests;             // to the bot
  ByRequest<std::string> skills_requests;            // to the bot
  ByRequest<std::string> memories_requests;          // to the bot
  ByRequest<std::string> connections_requests;       // to the bot
  ByRequest<std::string> rule_suggestions_requests;  // to the bot
  ByRequest<std::string> explain_requests;           // to the proposal
  ByRequest<std::string> replay_requests;            // to the proposal
  ByRequest<std::string> proof_requests;             // to the proposal
};

// Puts a bot into the list: in place of the one with its id, else at the front; then sorts the
// list, stably, newest activity (else creation) first.
void upsert(std::vector<orbrand_ipc::Bot>& bots, orbrand_ipc::Bot bot);

// The proposals waiting for the user, oldest first (equal times in the map's order).
std::vector<const orbrand_ipc::Action*> pending(const ById<orbrand_ipc::Action>& actions);

// The name of the sidebar's profile row: the account's full name (the password database's GECOS
// field up to its first comma, trimmed) when there is one, else USER as given (even empty), else
// "Orbrand". Texts that are not UTF-8 count as missing.
std::string user_name_from(std::optional<std::string_view> gecos, std::optional<std::string_view> user);
// The same for this process's user and environment.
std::string find_user_name();

// The file name a recipe is offered under: its name with "/" and ":" made "-", then ".orbrand.json".
std::string recipe_file_name(std::string_view recipe_name);

class Orbrand {
 public:
  // The view for a new main window. Its owner calls `connect` once it is ready to serve the
  // platform's calls.
  explicit Orbrand(Platform& platform);
  Orbrand(const Orbrand&) = delete;
  Orbrand& operator=(const Orbrand&) = delete;

  // A handle that stops reaching the view once it is gone, for callbacks that may outlive it.
  std::weak_ptr<Orbrand> weak() const noexcept { return self_; }

  const State& state() const noexcept { return state_; }
  Platform& platform() noexcept { return platform_; }
  // For the operations of the window's views; a change that shows is followed by `render`.
  State& state() noexcept { return state_; }

  Link link() const noexcept { return state_.link; }
  const std::string& failure() const noexcept { return state_.failure; }
  bool is_connected() const noexcept { return state_.link == Link::Connected && state_.sender != nullptr; }
  bool queue_open() const noexcept { return state_.queue_open; }
  bool cases_open() const noexcept { return state_.case_view.has_value(); }
  bool new_bot_open() const noexcept { return state_.new_bot.has_value(); }
  bool palette_open() const noexcept { return state_.palette_open; }
  std::uint64_t queue_focus() const noexcept { return state_.queue_focus; }
  std::uint64_t search_focus() const noexcept { return state_.search_focus; }
  std::uint64_t composer_focus() const noexcept { return state_.composer_focus; }
  // How many messages the daemon's connections brought so far.
  std::uint64_t messages() const noexcept { return messages_; }
  // The number of proposals `pending` returns.
  std::size_t pending_count() const noexcept { return pending_count_; }
  // Every waiting proposal, also those the daemon's list left out: the number the tray shows.
  std::size_t waiting_count() const noexcept { return pending_count_ + unlisted_.count(); }
  Page page() const noexcept;
  // The selected bot, when it is among the bots.
  const orbrand_ipc::Bot* selected_bot() const noexcept;
  // Whether the page shows neither the selected bot's thread nor its settings, though one is
  // selected: the designer, the queue or the cases view fills the content area.
  bool selected_out_of_view() const noexcept;
  // The window's title, saying what the page shows: the selected bot's name on its thread and its
  // settings, the queue's, the cases view's or the designer's title there, else "Orbrand".
  std::string title() const;

  // The daemon link. `connect` drops the current connection, goes to Connecting and asks the
  // platform for a new one; `connected` sends the start-up requests on it and keeps it.
  void connect();
  void connected(std::shared_ptr<Sender> sender);
  void connect_failed(std::string message);
  // Applies one message; the end of the connection's reading loses the link. Then the tail: the
  // menu-bar count, the clock, and a render.
  void receive(client::Incoming incoming);
  // Fits the thread list to the selected thread: reset for another bot, grown by the rows
  // inserted before its last one, never shrunk.
  ListSync sync_list();
  // Sends the request while connected; its id, or nothing when not connected.
  std::optional<std::uint64_t> send(orbrand_ipc::Request request);

  // Renders now (outside a message: a message renders once, at its end).
  void render();
  // The app's language changed: the placeholders and the menu-bar item follow, and what the
  // daemon worded in the old language (the agents' states) is asked again in the new one.
  void language_changed();
  // Run before every render: the placeholders follow the language and the selected bot's work,
  // and a suggestion that came is put into the designer's inputs.
  void follow_language();
  void follow_work();
  void apply_suggestion();
  // Starts the one-second clock, which renders while a bot runs and stops when none does.
  void keep_time();

  // Makes the bot the selected one, closing the designer, the queue, the cases view and another
  // bot's live view, and asks for its latest items once.
  void select(const std::string& bot);
  // The user opens a bot's thread (a sidebar row, the palette, a row of the away summary, a search
  // hit, a bot just made): the bot is selected and its composer takes the keyboard focus, so that
  // what the user types next goes to the bot.
  void open_bot(const std::string& bot);
  // The user closed the page over the selected bot's thread (the designer, the bot's settings):
  // the thread's composer takes the keyboard focus from the closed page's button, as when the
  // thread is opened.
  void back_to_thread();
  // Closes the live browser view.
  void close_computer();
  // Opens the live browser view for the bot and asks the daemon for its pictures.
  void open_computer(const std::string& bot);
  // Opens the selected bot's settings page with a fresh form, closing the designer, the queue and
  // the cases view; nothing while none is selected.
  void open_settings();
  // The queue step: shows the approval queue, closes the cases view and the designer, and moves
  // the focus to the queue.
  void show_queue();
  void toggle_palette();
  // Opens the new-bot designer afresh and closes the cases view.
  void open_new_bot();
  // Opens the cases view in place of the queue and the designer, and asks for the case list.
  void open_cases();
  void focus_search();
  // The search field's text changed: the query follows it, trimmed. An emptied field drops the
  // hits at once and stops waiting for the last search, so its late answer is ignored.
  void search_changed(std::string_view text);
  // Reveals the selected bot's last saved file, else its folder; nothing while none is selected.
  void open_folder();
  // Approves or rejects the oldest waiting proposal; nothing while none waits.
  void decide_first(bool approve);
  // The conversation's buttons: each sends its request only while connected, without waiting for
  // the answer (its outcome comes as events), and renders in any case.
  void interrupt(const std::string& bot);
  void retry(const std::string& bot);
  // The learned-rule card's answer, for the selected bot; nothing while none is selected.
  void decide_learned(std::int64_t seq, bool keep);

  // What the bot is doing now, while it runs, as the clock and the language stand.
  std::optional<ActivityLine> activity_line(const orbrand_ipc::Bot& bot) const;
  // The platform's clock, for the time texts of the lists.
  base::Instant now() const { return platform_.now(); }
  // Hands a file to the platform's opener, without waiting.
  void open_path(std::filesystem::path path) { platform_.open_path(std::move(path)); }

  // What the dispatch hands the other views.
  void cases_came(std::vector<orbrand_ipc::Case> cases);
  void case_came(std::uint64_t reply, orbrand_ipc::CaseDetail detail);
  void case_changed(orbrand_ipc::Case changed);
  void upsert_case(orbrand_ipc::Case changed);
  void packs_came(const std::vector<orbrand_ipc::pack::PackInfo>& packs);
  void preview_came(std::uint64_t reply, orbrand_ipc::RulePreview preview);
  // Offers the save dialog in the Downloads folder and writes the recipe as two-space indented
  // JSON and a line feed; a failure is only logged.
  void save_recipe(const orbrand_ipc::recipe::Recipe& recipe);

 private:
  void apply(orbrand_ipc::Event& event);
  void apply(orbrand_ipc::Reply& reply);
  void reply_prelude(const orbrand_ipc::Reply& reply);
  void put_item(const std::string& bot, tavik_core::model::TranscriptItem item);
  void hold_action(orbrand_ipc::Action action);
  void put_action(orbrand_ipc::Action action);
  void replace_actions(std::vector<orbrand_ipc::Action> actions, std::optional<std::uint64_t> pending);
  void remove_bot(const std::string& bot);
  void send_create_routine(const std::string& bot, orbrand_ipc::SuggestedRoutine routine);
  void tail();

  // What the composer's placeholder was last made from.
  struct WorkSeen {
    bool running = false;
    std::string name;
    orbrand_i18n::Lang lang;
    friend bool operator==(const WorkSeen&, const WorkSeen&) = default;
  };

  Platform& platform_;
  std::shared_ptr<Orbrand> self_{this, [](Orbrand*) {}};  // owns nothing; expires with the view
  State state_;
  std::optional<WorkSeen> work_seen_;
  Changes changes_;
  std::size_t pending_count_ = 0;  // kept by hold_action
  pending::Unlisted unlisted_;
  std::uint64_t messages_ = 0;
  bool in_receive_ = false;
};

}  // namespace orbrand::view
