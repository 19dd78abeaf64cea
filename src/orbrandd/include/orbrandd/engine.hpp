#pragma once
// The engine the daemon serves: one object per daemon, made only by `Engine::start`, held in a
// shared pointer by the connections, by the engine's own tasks and (through its shared state)
// by the tool gateway. Start repairs what the last stop left, starts the egress proxy and the
// gateway, builds the connectors in their fixed order and sets the background work going.
// Heavy (Asio): daemon sources only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/instant.hpp"
#include "base/thread_set.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_engine/bot_egress.hpp"
#include "orbrand_engine/engine_tasks.hpp"
#include "orbrand_engine/happened.hpp"
#include "orbrand_engine/keep_awake.hpp"
#include "orbrand_engine/learn.hpp"
#include "orbrand_engine/ntfy_settings.hpp"
#include "orbrand_engine/packs.hpp"
#include "orbrand_engine/phone.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_sandbox/egress.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_vault/vault.hpp"
#include "orbrandd/connect_services.hpp"
#include "orbrandd/event_channels.hpp"
#include "tavik_provider/events.hpp"

namespace tavik_provider {
class AgentSession;
}
namespace orbrand_engine::vendra {
class Link;
}
namespace orbrand_engine::shadow {
struct Tally;
}
namespace orbrand_ipc {
struct Memory;
struct Skill;
struct Explanation;
struct RulePreview;
struct Action;
struct AgentStats;
struct AwayEntry;
struct SearchHit;
struct Summary;
}  // namespace orbrand_ipc
namespace tavik_core::model {
struct TranscriptItem;
}
namespace orbrand_engine {
class Browsers;
class ModelCache;
class SignIns;
namespace local_model {
struct State;
}
}  // namespace orbrand_engine
namespace orbrand_engine::notify {
class PhoneListener;
struct ReplyMessage;
}
namespace orbrand_ipc::response {
struct PhonePairing;
}
namespace orbrand_browser {
class Browser;
}

namespace orbrandd {

class BrowserControl;

// (source label, text) of outside text that came with a turn.
using OutsideTexts = std::vector<std::pair<std::string, std::string>>;

// A follow-up that came for a session whose agent had already ended (its program gone, or its
// input without a reader): the agent never had it. It waits for that end, which gives it to a
// fresh agent, unless the bot's next message finds the ended session first and takes it along. A
// message the agent did take in is never given to another: whatever the agent did of it before
// it ended (a mail, a proposal) would be done again.
struct Held {
  std::string prompt;  // with the notes put before it, not yet tokenized
  std::vector<tavik_provider::events::ImageAttachment> pictures;
  OutsideTexts outside;
  std::string trigger;
};

// A bot's live agent session, the gateway token issued for it, whether the bot's last run was
// cut off before this session started (the next prompt then says so), and the messages that
// wait for its end.
struct Live {
  std::shared_ptr<tavik_provider::AgentSession> session;
  std::string token;
  bool interrupted = false;
  std::vector<Held> held{};
};

// What became of a turn that was not an error: handed to the agent (a new run or steered into
// the one going on), refused for the day's spent budget, or not started because the agent could
// not be launched (the reason is then in the thread).
enum class TurnOutcome { Given, OverBudget, NotLaunched };
// A routine's turn refused for the spent budget counts as run, so the same news does not ask
// again at every due time of that day; one whose agent could not be launched never started.
constexpr bool counts_as_run(TurnOutcome outcome) { return outcome != TurnOutcome::NotLaunched; }

// What a bot's last turn was started with, so that a retry can start it again.
struct LastTurn {
  std::string text;
  std::vector<tavik_provider::events::ImageAttachment> pictures;
  OutsideTexts outside;
  std::string trigger;
};

// What only tests set.
struct StartOptions {
  StartOptions() {}  // not an aggregate: it is passed by value into a coroutine
  // Connectors put into the slots of these ids in place of what start builds there.
  std::map<std::string, std::shared_ptr<orbrand_connectors::Connector>> in_slot;
  // The program that keeps the machine awake.
  std::filesystem::path keep_awake_program = orbrand_engine::KeepAwake::inhibit_program;
  // The programs that turn the pictures a user sends into what the agent is shown.
  orbrand_connectors::attachment::Converters converters;
  // The bots' browsers; none: the `browser` request fails.
  std::shared_ptr<BrowserControl> browsers;
  // How long the designer agent may take over a suggestion, from its prompt on.
  std::chrono::seconds suggestion_deadline{180};
  // The services behind connecting a bot; none: the daemon's own.
  std::shared_ptr<ConnectServices> services;
};

// The connector ids in the order of every bot's tool list.
inline constexpr std::string_view connector_ids[] = {
    "browser", "gmail",   "outlook", "applemail", "testpost", "teams",     "workspace",    "vendra",
    "github",  "calendar", "routines", "approvals", "memory",  "team",      "cases",        "files",
    "mail",    "currency", "documents", "pack",    "instructions", "skills", "social"};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Takes over the home folder and the opened store; gives the one shared engine, or the error
  // that stopped the start (what earlier steps wrote stays written).
  static boost::asio::awaitable<base::Result<std::shared_ptr<Engine>>> start(std::filesystem::path home,
                                                                              orbrand_store::Store store);
  static boost::asio::awaitable<base::Result<std::shared_ptr<Engine>>> start(std::filesystem::path home,
                                                                              orbrand_store::Store store,
                                                                              StartOptions options);

  // The engine's part of the daemon's orderly stop: the live sessions are shut down and their
  // tokens revoked. A second call finds nothing left. Never fails.
  void shutdown();

  // Without a choice the stored setting "keep_awake" decides; a yes is stored once the lock is
  // held, a no at once. Gives the resulting state, or why the machine could not be kept awake.
  base::Result<bool> keep_awake(std::optional<bool> choice);
  // Stores "nb" or "en" for the code and switches the process-wide language.
  base::Result<void> set_language(const std::string& code);

  // Social posts: the user's Mastodon server and whether the X account is Premium, read and set.
  base::Result<std::optional<std::string>> mastodon_server(const std::optional<std::string>& server);
  base::Result<bool> x_premium(std::optional<bool> on);

  // Drops the bot's agent so that its next turn starts a fresh one; a bot in a run is only
  // marked, and restarted when its turn ends.
  void restart_idle_agent(const std::string& bot);
  // Gives the bot whose coding thread ended a turn with the agent's last reply.
  base::Result<void> coding_done(const orbrand_engine::Finished& finished);

  // The callback for finished coding threads that the workspace connector holds: it tells the
  // user and the bot's thread, and queues the record for the bot's next turn.
  orbrand_connectors::workspace::OnFinished on_finished();

  const std::filesystem::path& home() const { return home_; }

  // The agent programs: the models each family offers, every program's sign-in state, starting a
  // sign-in, keeping a pasted Claude Code token, and the on-device model's switch. These start
  // programs and wait for them: call them from the blocking pool.
  base::Result<std::vector<orbrand_ipc::ModelChoice>> models(orbrand_ipc::AgentKind agent);
  std::vector<orbrand_ipc::AgentInfo> all_agents();
  base::Result<void> agent_login(orbrand_ipc::AgentKind agent);
  base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(const std::string& pasted);
  base::Result<orbrand_engine::local_model::State> local_model(std::optional<bool> on);

  // The user's chat message with up to five files: copies kept in the bot's folder, the message
  // stored in the thread, then a turn with the files' texts and pictures. Refusals carry the
  // user's text.
  base::Result<void> send_with(const std::string& bot, const std::string& text,
                               const std::vector<std::filesystem::path>& files);
  // The one door through which anything becomes a turn of the bot's agent: steered into the run
  // going on, or a new run started (the agent launched first when it has no live session). A
  // failed launch is a notice in the thread and the bot `failed`, not an error.
  base::Result<void> turn_with(const std::string& bot, std::string prompt,
                               std::vector<tavik_provider::events::ImageAttachment> pictures, OutsideTexts outside,
                               const std::string& trigger);
  // `turn_with` telling what became of the turn, for callers that record what they handed over.
  base::Result<TurnOutcome> give_turn(const std::string& bot, std::string prompt,
                               std::vector<tavik_provider::events::ImageAttachment> pictures, OutsideTexts outside,
                               const std::string& trigger);
  // Starts the bot's agent under the sandbox with the egress proxy and the gateway as its only
  // MCP server, and the task that hands its events to `handle`. Called with `live` locked.
  base::Result<Live> launch(const orbrand_ipc::Bot& bot, bool resume);
  // One event of the session that holds `token`: thread items, live text, token counts and the
  // refusals that keep the agent on the bot's own tools.
  base::Result<void> handle(const std::string& bot, const std::string& token,
                            const tavik_provider::events::ProviderEvent& event);
  // The agent finished (or failed) its turn: failures told in the user's words, the turn's
  // summary, the run ended and handed on, waiting routines woken, the delegating bot answered,
  // the bot's status set and its agent restarted when that was asked for. The steps that
  // release the bot always run; the first failing step's error is returned at the end.
  base::Result<void> turn_ended(const std::string& bot, const tavik_provider::events::provider_event::TurnEnded& event);
  // The session holding `token` ended: its token revoked, and when it was still the bot's live
  // session, its run failed with the exit text and the user told. Nothing the agent was given
  // goes to another agent; the messages held for this end (the agent never had them) are turns
  // of a fresh agent after the failed run. The bot's last turn stays for a retry.
  base::Result<void> exited(const std::string& bot, const std::string& token,
                            const tavik_provider::events::provider_event::Exited& event);
  // The delegated task's run ended: the delegation "done" or "failed" and the asking bot told
  // and given a turn. `reason` indexes "it could not start", "the run failed", "its agent stopped".
  base::Result<void> task_ended(const std::string& delegation, bool success, int reason);
  // Makes due the routines that wait for the bot's runs, unless the run that ended was itself
  // started by a finished run.
  base::Result<void> wake_waiting(const std::string& bot, const std::optional<std::string>& trigger);
  // "Try again": the agent started anew and the bot's last turn repeated (or the last routine,
  // or the last user text); nothing while the bot is in a run.
  base::Result<void> retry(const std::string& bot);
  // Stops the turn the bot's agent works on; nothing without an agent. An agent that has not
  // ended its turn `interrupt_grace` later has its sandbox ended, and with it the run.
  base::Result<void> interrupt(const std::string& bot);
  static constexpr std::chrono::seconds interrupt_grace{3};
  // Stores the bot's status and tells the apps.
  base::Result<void> set_status(std::string_view bot, orbrand_ipc::BotStatus status);
  // The status a run's end leaves, unless a message has started the bot's next run meanwhile.
  base::Result<void> settle_status(std::string_view bot, orbrand_ipc::BotStatus status);
  // Forgets what the engine and the gateway kept for the run.
  void run_ended(std::string_view run);

  // --- explanations, rule previews and tool change notes (engine_explain.cpp) ---
  // Why the proposal exists and how the bot's rules decide it today, read from one state of the
  // store: its lock is held for the whole reading.
  base::Result<orbrand_ipc::Explanation> explain(const std::string& action);
  // How the policy would have treated the bot's tool calls of the last 30 days.
  base::Result<orbrand_ipc::RulePreview> preview_rules(const std::string& bot, const orbrand_policy::Policy& policy);
  // The note that starts the bot's turn when its tools changed since its last one. Never fails.
  std::optional<std::string> tool_changes(const std::string& bot);
  // --- Replays of earlier runs and tests of proposed instructions (engine_replay.cpp) ---
  // Runs the bot again on the start of the run (or the proposal's run), with other instructions
  // or model when given, reading only what that run read and carrying nothing out.
  base::Result<void> replay(const std::string& of, const std::optional<std::string>& instructions,
                            const std::optional<std::string>& model);
  // The text that started the run.
  base::Result<std::string> prompt_of(const orbrand_store::RunInfo& run);
  // At the end of every run: a replay's session ended, the two runs compared in the thread, and
  // an instruction test moved on. Nothing for a bot not being replayed. Never fails.
  void end_replay(const std::string& bot, const std::string& run);
  // The outward calls of two runs side by side, as the bot's tools see them today.
  orbrand_engine::replay::Comparison compare(const std::string& bot, const std::vector<orbrand_engine::replay::Call>& then,
                                             const std::vector<orbrand_engine::replay::Call>& now);
  // Replays the bot's last runs with a proposed change of its instructions, one after another;
  // gives their number.
  base::Result<std::size_t> test_instructions(const std::string& action);
  // The next replay of the bot's instruction test, from the batch task; a replay that cannot
  // start ends the test with an error notice.
  boost::asio::awaitable<void> next_in_batch(std::string bot);
  void replay_next(const std::string& bot);
  // The bot's live session revoked, shut down and forgotten; false, with it left, when its agent
  // has ended and messages wait for that end.
  bool drop_live(const std::string& bot);
  orbrand_engine::replay::Summarize summarizer(const std::string& bot);
  // --- The app's read-only queries (engine_queries.cpp) ---
  // Each takes the store's mutex once, reads and returns; nothing is written or broadcast, and
  // a store error is the answer.

  // The bots not archived, most recently active first.
  base::Result<std::vector<orbrand_ipc::Bot>> bots();
  // The same, each handed to `take` as it is read and dropped after.
  base::Result<void> each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take);
  // Fails with "no bot {id}" for a bot that does not exist: the requests that act on a bot answer
  // so before anything else, not with the store's text. The lists of a bot (its thread, routines,
  // memories and skills) do not ask it, an unknown bot having none, nor interrupt, which stops
  // nothing for a bot without a session and answers ok.
  base::Result<void> known_bot(const std::string& bot);
  // A page of the bot's thread: at most `max_items` (a larger limit is lowered to it) numbered
  // below `before`, oldest first.
  static constexpr std::uint32_t max_items = 1000;
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items(const std::string& bot,
                                                                     std::optional<std::int64_t> before,
                                                                     std::uint32_t limit);
  // One bot's or every bot's proposals, pending only unless `all`, newest first, at most 500.
  base::Result<std::vector<orbrand_ipc::Action>> actions(const std::optional<std::string>& bot, bool all);
  // The same list and, when it is every bot's and left pending proposals out, how many are pending
  // in all, read under one lock: a client adds the `action` events that follow to that number.
  struct CountedActions {
    std::vector<orbrand_ipc::Action> actions;
    std::optional<std::uint64_t> pending;
  };
  base::Result<CountedActions> counted_actions(const std::optional<std::string>& bot, bool all);
  // The best 40 matches over every thread.
  static constexpr std::uint32_t max_hits = 40;
  base::Result<std::vector<orbrand_ipc::SearchHit>> search(const std::string& query);
  // Runs and proposals per agent and model over the last `days` days, counted as 1 to 365.
  base::Result<std::vector<orbrand_ipc::AgentStats>> stats(std::uint32_t days);
  // What the bots did in [from, to), counted from the audit log, the runs, the cases and the
  // decided proposals.
  base::Result<orbrand_ipc::Summary> summary(base::Instant from, base::Instant to);
  // The bots with something to tell since the time.
  base::Result<std::vector<orbrand_ipc::AwayEntry>> away(base::Instant since);
  // A short text to be read aloud in the user's language: what waits for the user, and which
  // bots are working.
  base::Result<std::string> spoken_status();
  // The same text without waiting, when it is known: the last one made, while the store is free
  // and nothing was committed to it since, in the same language. Nothing otherwise.
  std::optional<std::string> spoken_status_at_once();

  // Runs `call` with the store, held under its mutex for the whole call.
  template <class F>
  auto with_store(F&& call) {
    auto locked = shared_->store()->lock();
    return std::forward<F>(call)(*locked);
  }

  orbrand_gateway::Gateway& gateway() { return *gateway_; }
  const std::shared_ptr<orbrand_engine::Shared>& shared() const { return shared_; }
  EventChannels& channels() { return shared_->channels(); }
  std::atomic<unsigned>& present_clients() { return shared_->notifier()->presence(); }

  const std::shared_ptr<orbrand_engine::BotEgress>& egress() const { return egress_; }
  const orbrand_sandbox::egress::EgressProxy& egress_proxy() const { return *egress_proxy_; }
  const orbrand_gateway::Connectors& connectors() const { return connectors_; }
  // gmail, outlook, applemail, testpost: the same connectors as in the list.
  const orbrand_gateway::Connectors& mail_list() const { return mail_list_; }
  const std::shared_ptr<orbrand_vault::Vault>& vault() const { return vault_; }
  base::Guarded<std::map<std::string, Live>>& live() { return live_; }
  base::Guarded<std::map<std::string, LastTurn>>& last_turns() { return last_turns_; }
  orbrand_engine::UnreachableMap& unreachable() { return *unreachable_; }
  // The daemon link to Vendra: connect, disconnect, status and its thread.
  orbrand_engine::vendra::Link& vendra() { return *vendra_; }

  // A bot proposed from the user's description: by the on-device model when it is on and gives a
  // readable answer, else by a one-off designer agent under the sandbox. Waits without holding a
  // thread of the runtime; the designer's session is shut down and its child reaped before this
  // ends, whatever became of it.
  boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>> suggest_bot(std::string description);
  // One command on the bot's browser; a demonstration the command finished is handed to the bot
  // as a notice in its thread and a manual turn. Gives the browser's state.
  boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> browser(std::string bot,
                                                                          orbrand_ipc::BrowserCommand command);
  // --- Connecting services and the bots' lifecycle (engine_connect.cpp, engine_bots.cpp) ---

  // Starts a connection that needs the user's browser or the Mail app: gives the address the app
  // opens (a sign-in page, GitHub's token page), or "" for the Mail check. A sign-in and a Mail
  // check finish on a thread of their own, each ending in an audit entry, a notice in the bot's
  // thread and `connections_changed`.
  base::Result<std::string> connect(const std::string& bot, const std::string& connector);
  // Connects GitHub, Tavik Workspace or Vendra with what the user pasted, checked against the
  // service first; gives the account connected. A refusal is audited and returned.
  base::Result<std::string> connect_token(const std::string& bot, const std::string& connector,
                                          const std::string& pasted);
  // Removes the bot's connection and, when no other bot uses its account, its vault item.
  base::Result<void> disconnect(const std::string& bot, const std::string& connector);
  base::Result<std::vector<orbrand_ipc::Connection>> connections(const std::string& bot);
  // An audit entry of kind "connection"; a failure is logged, never returned.
  void audit_connection(const std::string& bot, const std::string& text, bool ok);
  // Tells the apps the bot's connections and gives the bot a fresh agent at its next turn.
  void connections_changed(const std::string& bot);
  // A new bot with its thread, announced to the apps.
  base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot& bot);
  // Checks the model against the agent and the site list, stores the patch, announces the bot,
  // brings an open browser's sites up to date and restarts the agent when what it is told changed.
  base::Result<orbrand_ipc::Bot> update_bot(const std::string& id, const orbrand_ipc::BotPatch& patch);
  // The store's half of that: the patch checked and stored on the bot as the caller, who holds
  // the store's lock, has just read it. The site list comes back in the patch as it was stored.
  static base::Result<orbrand_ipc::Bot> patched(orbrand_store::Store& store, const orbrand_ipc::Bot& current,
                                                orbrand_ipc::BotPatch& patch);
  // Ends the bot's agent, run and browser, disconnects every service and archives the bot. A
  // failing disconnect stops there; the bot stays listed and can be deleted again.
  base::Result<void> delete_bot(const std::string& bot);
  // --- Phone pushes: the ntfy settings (engine_ntfy.cpp) ---
  // Reads or changes where pushes go; the settings now in force, none while pushes are off.
  base::Result<std::optional<orbrand_engine::NtfySettings>> ntfy(std::optional<bool> enable,
                                                                 const std::optional<std::string>& server);
  // --- The bots' own browsers (engine_browsers.cpp) ---
  // Started with the engine and kept for its life; the apps' `browser` request reaches them.
  const std::shared_ptr<orbrand_engine::Browsers>& browsers() const { return bot_browsers_; }
  // Makes them and the `browser` request's way to them (`given` in their place when set).
  void start_browsers(std::shared_ptr<BrowserControl> given, std::shared_ptr<orbrand_engine::Browsers> browsers);
  // The threads that finish sign-ins and Mail checks.
  Attempts& attempts() { return attempts_; }

  // --- Routines: made, listed, switched on or off and deleted (engine_routines.cpp) ---
  // An empty zone of a clock schedule becomes the machine's; the store's refusals come back
  // unchanged. A new_files routine's folder is made and the bot's idle agent restarted.
  base::Result<orbrand_ipc::Routine> create_routine(const std::string& bot, const std::string& name,
                                                    const std::string& prompt,
                                                    const tavik_core::orchestration::Schedule& schedule,
                                                    const std::optional<orbrand_ipc::Condition>& condition);
  base::Result<std::vector<orbrand_ipc::Routine>> routines(const std::optional<std::string>& bot);
  base::Result<orbrand_ipc::Routine> set_routine_enabled(const std::string& id, bool enabled);
  base::Result<void> delete_routine(const std::string& id);
  // --- The bots' memories and skills for the app (engine_bot_tools.cpp) ---
  // The bot's memories, oldest first.
  base::Result<std::vector<orbrand_ipc::Memory>> memories(const std::string& bot);
  // Written by the user and not held: a new memory without an id, else the bot's memory with it
  // (saving a held memory is how the user accepts it). Then `memories_changed`.
  base::Result<void> save_memory(const std::string& bot, const std::optional<std::string>& id,
                                 const std::string& text);
  base::Result<void> delete_memory(const std::string& id);
  // Tells the apps the bot's memories and restarts its idle agent, so its next prompt holds them.
  void memories_changed(const std::string& bot);
  // The bot's skills, oldest first.
  base::Result<std::vector<orbrand_ipc::Skill>> skills(const std::string& bot);
  // Deletes the skill; gives the skills its bot has left.
  base::Result<std::vector<orbrand_ipc::Skill>> delete_skill(const std::string& id);
  // A rehearsal turn that tests the skill; refused while its bot is in a run.
  base::Result<void> test_skill(const std::string& id);
  // --- Cases: the user's case operations and exported case packages (engine_cases.cpp) ---
  base::Result<std::vector<orbrand_ipc::Case>> cases(bool all);
  base::Result<orbrand_ipc::CaseDetail> case_detail(const std::string& id);
  base::Result<orbrand_ipc::CaseDetail> new_case(const std::string& title);
  base::Result<orbrand_ipc::CaseDetail> update_case(const std::string& id, std::optional<orbrand_ipc::CaseStatus> status,
                                                    const std::optional<std::string>& add_member,
                                                    const std::optional<std::string>& remove_member,
                                                    const std::optional<std::string>& note);
  // The case's package folder under the folder of bot folders, its zip beside it; the folder's path.
  base::Result<std::filesystem::path> export_case(const std::string& id);

  // --- Due routines and their conditions (engine_due_routines.cpp) ---
  // One pass over the routines due at `now`: busy bots skipped, conditions asked for news, turns
  // given, what was handed over recorded, every routine moved to its next time. A store error
  // ends the pass; the routines not yet handled stay due.
  base::Result<void> run_due_routines(base::Instant now);
  // The routine's message (its frame, news and prompt) as a turn of its bot, after the start notice.
  base::Result<TurnOutcome> run_routine(const orbrand_ipc::Routine& routine,
                                 const std::optional<orbrand_engine::Happened>& news);
  // Records the news as handed over (the watermark and the seen-set of its kind). Only for a turn
  // that counts as run: news of a turn that never started is offered again at the next time.
  base::Result<void> record_news(const orbrand_ipc::Routine& routine, const orbrand_engine::Happened& news,
                                 base::Instant now);
  // What the routine's condition has seen since the routine last ran; none without news. Reads only.
  base::Result<std::optional<orbrand_engine::Happened>> fresh(const orbrand_ipc::Routine& routine, base::Instant now);
  // --- Deciding proposals, learning from edits and rejections, rule suggestions (engine_learn.cpp) ---
  // The gateway's decision (no decider name); after one that went through, the bot's rule
  // suggestions are announced and an approval with edited arguments teaches from the edits.
  // Learning never changes the result.
  base::Result<orbrand_ipc::Action> decide(const std::string& action, bool approve,
                                           const std::optional<base::json::Value>& payload,
                                           std::optional<base::Instant> at, std::optional<orbrand_ipc::DecidedVia> via);
  void learn_from_edits(const std::string& bot);
  base::Result<orbrand_ipc::Action> reject_reason(const std::string& action, orbrand_ipc::RejectReason reason);
  std::vector<std::pair<orbrand_ipc::RejectReason, std::vector<std::string>>> learn_from_rejections(
      const std::string& bot);
  // Posts each instruction not offered before and stores the offered set. Never fails.
  void suggest_among(const std::string& bot, const std::vector<orbrand_engine::learn::Learned>& list,
                     std::set<std::string> offered);
  base::Result<void> decide_learned(const std::string& bot, std::int64_t seq, bool keep);
  base::Result<std::vector<orbrand_ipc::RuleSuggestion>> rule_suggestions(const std::string& bot);
  base::Result<void> decide_rule_suggestion(const std::string& bot, const std::string& key, bool accept);
  // Never fails; each suggestion is announced once per bot.
  void announce_rule_suggestions(const std::string& bot);
  std::set<std::string> keys(const std::string& setting);
  base::Result<void> add_key(const std::string& setting, const std::string& key);
  // --- Bots as recipes and installed packs (engine_recipes.cpp, engine_packs.cpp) ---
  base::Result<orbrand_ipc::recipe::Recipe> export_recipe(const std::string& bot);
  // A new bot with a unique name, its settings (and the given confidential words), the routines
  // that can be made and their notices, all in one transaction with whatever `also` writes of the
  // bot: a refused setting, or the daemon's end at any moment, leaves no bot behind.
  using AlsoWritten = std::function<base::Result<void>(orbrand_store::Store&, const orbrand_ipc::Bot&)>;
  base::Result<orbrand_ipc::Bot> import_recipe(const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal,
                                               const std::vector<std::string>& confidential = {},
                                               const AlsoWritten& also = {});
  base::Result<orbrand_ipc::pack::PackInfo> pack_info(const std::string& id,
                                                      const orbrand_engine::packs::Installed& installed);
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> packs();
  base::Result<orbrand_ipc::pack::PackInfo> install_pack(const std::string& text, bool rehearsal);
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> update_pack(const std::string& id);
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> remove_pack(const std::string& id);
  // --- The pack feed and its watcher (engine_pack_feed.cpp) ---
  // Reads the feed, saves each newer verified version as the pack's waiting update, tells the
  // apps when one was saved and gives every installed pack.
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> check_packs();
  // Starts the task that checks the feed a while after start and then at a fixed period.
  void watch_packs();
  // At shutdown: a check under way gives up at its next transfer step, later ones at once, so
  // the daemon never waits out a slow feed.
  void stop_pack_checks() { pack_checks_stopped_->store(true); }
  std::shared_ptr<std::atomic<bool>> pack_checks_stopped_ = std::make_shared<std::atomic<bool>>(false);

  // --- The paired phone: pairing, paired keys, signed replies, chat and the listener (engine_phone.cpp) ---
  base::Result<orbrand_ipc::response::PhonePairing> pair_phone();
  // A "pair" message from the reply topic; refusals are logged only.
  void phone_paired(const std::string& key, const std::string& mac, const std::string& name);
  std::vector<orbrand_engine::phone::PhoneKey> phone_keys();
  base::Result<void> save_phone_keys(const std::vector<orbrand_engine::phone::PhoneKey>& keys);
  // At start: whether a phone is paired, and the nonces already seen.
  void load_phones();
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> phones();
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> remove_phone(const std::string& id);
  std::optional<orbrand_engine::phone::Signed> phone_signed(const std::string& id, const std::string& signature,
                                                            const std::string& payload);
  // Chat from the phone to the bot whose name it starts with, when the user allowed it.
  void from_phone(const std::string& text);
  base::Result<bool> phone_chat(std::optional<bool> on);
  // One message of the reply topic, on the listener's thread.
  void phone_reply(const orbrand_engine::notify::ReplyMessage& message);
  // Makes the listener on the reply topic, which start() then starts and `shutdown` stops.
  void listen_to_phone();
  // The answer of a turn that came from the phone, pushed to it on a thread of its own.
  void reply_to_phone(const std::string& bot);
  std::shared_ptr<orbrand_engine::phone::PhoneState> phone_state_;
  std::shared_ptr<orbrand_engine::notify::PhoneListener> phone_listener_;
  base::ThreadSet phone_replies_;

  // --- Vendra tasks as bot runs and approvals given in Vendra (engine_vendra_tasks.cpp) ---
  // Gives the daemon link its way to the bots' turns, their interruption and the gateway's
  // decisions; called once, before the link's thread starts.
  void link_vendra_tasks();

  // --- The tick, waiting proposals, delegated tasks and scheduled actions (engine_tick.cpp) ---
  // Starts the tick task (period ORBRAND_TICK_SECONDS, default 20 s); once, by the daemon's
  // start-up, on the runtime.
  static void schedule(const std::shared_ptr<Engine>& engine);
  // One pass: due routines, then the waiting proposals, then the delegated tasks; the first
  // failing step ends it.
  base::Result<void> tick_pass();
  // Stores the times given and reads both back (defaults 4 and 72 hours).
  base::Result<orbrand_ipc::WaitingTimes> waiting_times(const orbrand_ipc::WaitingTimes& change);
  // Sets aside the proposals older than the expiry time, then reminds of those older than the
  // reminder time, as of `now`.
  base::Result<void> tend_waiting(const orbrand_ipc::WaitingTimes& times, base::Instant now);
  // Starts the pending delegated tasks, oldest first, as turns of the bots asked.
  base::Result<void> start_delegations();
  // Carries out the stored scheduled proposals whose time passed, in their order, and queues the
  // rest; then carries out each queued one at its time. The store lets each go once.
  static void run_scheduled(const std::shared_ptr<Engine>& engine,
                            orbrand_engine::Queue<orbrand_engine::ScheduledAction>::Receiver actions);
  // On a thread of its own: tells the user a routine run finished, with the on-device model's
  // summary of the last reply when summaries are on, else the fallback.
  void notify_routine_done(const std::string& bot, std::string fallback, std::string last_reply);
  // The tick's passes ended so far, whatever they returned.
  std::uint64_t tick_passes() const { return tick_passes_.load(); }
  std::atomic<std::uint64_t> tick_passes_{0};
  // After each tick's pass, busy or not: the store's handles keep only the pages they used last
  // and give the older ones back, and the allocator gives back what it holds unused once that is
  // more than it has in use.
  void rest();
  // The rests so far.
  std::uint64_t rests() const { return rests_.load(); }
  std::atomic<std::uint64_t> rests_{0};
  // --- Rehearsal reports and shadow mode (engine_shadow.cpp) ---
  // At the end of a rehearsed run or a skill test, what it would have done, as a notice in the
  // bot's thread. Never fails; any other run is left alone.
  void report_rehearsal(const std::string& bot, const std::string& run);
  // What the bot would have done with the mail it read in the last 14 days, beside what became
  // of that mail in the mailbox.
  base::Result<orbrand_engine::shadow::Tally> shadow_tally(const std::string& bot);
  // The comparison as a notice in the bot's thread.
  base::Result<void> shadow_report(const std::string& bot);
  // A turn (trigger "shadow") asking the bot for one lasting change of its instructions from the
  // per-sender differences; an error and no turn when no known sender differs.
  base::Result<void> shadow_adjust(const std::string& bot);
  // After a "shadow" run: the test of the instructions it proposed starts as its own task.
  void test_adjustment(const std::string& bot, const std::string& run);

  struct Parts;
  explicit Engine(Parts parts);
  ~Engine();

 private:
  std::filesystem::path home_;
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<orbrand_engine::Shared> shared_;
  std::optional<orbrand_gateway::Gateway> gateway_;
  std::shared_ptr<orbrand_engine::BotEgress> egress_;
  std::optional<orbrand_sandbox::egress::EgressProxy> egress_proxy_;
  base::Guarded<std::map<std::string, Live>> live_;
  // The last spoken status made, with the store's data version and the language it was made
  // in; read and written under the store's lock only.
  struct SpokenStatus {
    std::uint32_t data_version = 0;
    orbrand_i18n::Lang lang;
    std::string text;
  };
  std::optional<SpokenStatus> spoken_;
  orbrand_gateway::Connectors connectors_;
  orbrand_gateway::Connectors mail_list_;
  base::Guarded<std::set<std::string>> restart_after_run_;
  base::Guarded<std::map<std::string, LastTurn>> last_turns_;
  // The tokens of the sessions ended because their agent ignored an interrupt, until their end
  // is handled: the run's error then says so rather than how the killed agent exited.
  base::Guarded<std::set<std::string>> ignored_interrupt_;
  // Ends the session `live` unless the bot's run `run` has ended `interrupt_grace` from now.
  void end_unless_stopped(const std::string& bot, const Live& live, const std::string& run);
  // The handle lists of bots are read on, opened at the first list; none when the store has no
  // file of its own to open again.
  struct BotsReader {
    bool tried = false;
    std::optional<orbrand_store::Store> store;
  };
  base::Guarded<BotsReader> bots_reader_;
  std::shared_ptr<orbrand_engine::UnreachableMap> unreachable_;
  orbrand_engine::KeepAwake caffeinate_;
  base::Guarded<std::set<std::string>> phone_turns_;
  std::unique_ptr<orbrand_engine::vendra::Link> vendra_;
  // tavik's model table, kept for a while.
  std::unique_ptr<orbrand_engine::ModelCache> model_cache_;
  // The coding-done queue's sender, for the workspace connector's callback.
  orbrand_engine::Queue<orbrand_engine::Finished>::Sender coding_done_;
  std::once_flag shut_down_;
  boost::asio::any_io_executor executor_;
  orbrand_connectors::attachment::Converters converters_;
  std::shared_ptr<BrowserControl> browser_control_;
  std::chrono::seconds suggestion_deadline_{180};
  // Numbers each designer run, whose egress key is "designer-" and its number.
  std::atomic<std::uint64_t> designer_runs_{0};

  // A run of the bot ends here until its turn-end handling lands in full.
  base::Result<void> end_run(const std::string& bot, std::string_view status, std::optional<double> cost,
                             const std::optional<std::string>& error);

  // Connecting services and the bots' lifecycle.
  std::shared_ptr<ConnectServices> services_ = std::make_shared<ConnectServices>();
  std::shared_ptr<orbrand_engine::Browsers> bot_browsers_;
  void finish_sign_in(const std::string& bot, const std::string& connector, PendingSignIn& pending);
  void finish_mail_check(const std::string& bot);
  // The sign-in programs under way; their threads use the store and the vault, so it goes first.
  std::unique_ptr<orbrand_engine::SignIns> sign_ins_;
  // Declared last: its threads are joined before anything they use goes.
  Attempts attempts_;
};

}  // namespace orbrandd
