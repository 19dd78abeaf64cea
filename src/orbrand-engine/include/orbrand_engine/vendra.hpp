#pragma once
// The daemon link to Vendra: the settings file `vendra.json`, connecting and disconnecting this
// machine, the link's status, the bots offered as agents, and the plain thread "vendra" that runs
// one session at a time while the settings file exists. A session registers the bots, heartbeats,
// claims tasks and keeps them in the store, and turns what the bots write into progress messages.
//
// The link thread never runs on the daemon's runtime: a slow service holds up only this thread.
// It meets the rest of the daemon only in the status mutex, the store's mutex, the vault and the
// settings file, each held for one call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/broadcast.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "orbrand_engine/event_channels.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_vendra/client.hpp"

namespace orbrand_vault {
class Vault;
}

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::vendra {

// The keyring service of the daemon token; the account is the server.
inline constexpr std::string_view vault_service = "no.orbrand.vendra";
// Every daemon token the service hands out begins with this.
inline constexpr std::string_view token_prefix = "vdt_";
inline constexpr std::chrono::milliseconds default_tick{2000};

struct Settings {
  std::string server;     // trimmed, without trailing "/"; also the token's keyring account
  std::string daemon_id;  // a version-4 UUID, lower case, made at the first connect
  std::string name;       // this machine's name at the service, made at the first connect

  friend bool operator==(const Settings&, const Settings&) = default;
};

std::filesystem::path settings_path(const std::filesystem::path& home);
// The settings in the folder, or none: a missing file, a read failure, text that is not UTF-8
// and a file that does not read as the settings (a key missing or given twice) all count as none.
std::optional<Settings> settings(const std::filesystem::path& home);
// Written pretty through a temporary file and a rename, so a reader sees the old file or the new.
base::Result<void> write_settings(const std::filesystem::path& home, const Settings& settings);

// The tick from the text of ORBRAND_VENDRA_TICK_MS: decimal digits with an optional leading "+",
// within 64 bits; anything else (or none) gives the default.
std::chrono::milliseconds tick_from(std::optional<std::string_view> value);
std::chrono::milliseconds tick_from_environment();

// The machine's name for the service from its host name: the first label, trimmed; "orbrand"
// when that is empty or not UTF-8.
std::string machine_name(std::string_view host_name);
// gethostname(), or "" when it fails.
std::string system_host_name();

// A workspace slug as it may stand in a bot's prompt: letters, digits, "-", "_" and "." stay,
// every other character becomes "-", cut to 64 characters.
std::string safe_slug(std::string_view slug);
// A tool's name without every leading "mcp__orbrand__".
std::string_view bare_tool_name(std::string_view name);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  std::chrono::milliseconds tick = default_tick;
  std::function<std::string()> host_name = system_host_name;
  // What the session's timers read; the steady clock unless a test moves time itself.
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::string version{orbrand_vendra::daemon_version()};
  std::chrono::milliseconds call_limit = orbrand_vendra::Client::default_limit;
};

// What the link asks of the engine's bots. The daemon gives its engine before the thread starts;
// a link without them starts no turn (the task stays claimed) and decides nothing.
struct EngineCalls {
  // A turn of the bot with the prompt (also its one outside source "Vendra") and the trigger.
  std::function<base::Result<void>(const std::string& bot, const std::string& prompt, const std::string& trigger)>
      turn_with;
  // Stops the bot's running turn.
  std::function<base::Result<void>(const std::string& bot)> interrupt;
  // The gateway's common decision path, decided in Vendra by `who`.
  std::function<base::Result<orbrand_ipc::Action>(const std::string& id, bool approve, const std::string& who,
                                                  const std::optional<std::string>& reason)>
      decide_by;
  // Posts the bot's new rule suggestions into its thread; never fails.
  std::function<void(const std::string& bot)> announce_rule_suggestions;
};

// The task's proposals: the titles still to be decided, and one line for each decided one.
struct Decisions {
  std::vector<std::string> pending;
  std::vector<std::string> decided;
};

// Why the proposal may only be decided in the app, in the current language; none when an answer
// in Vendra may decide it.
std::optional<std::string> decided_here(const orbrand_ipc::Action& proposal);
// What a person in Vendra is shown of the task's pending proposals, at most 8,000 characters.
std::string details(const std::vector<orbrand_ipc::Action>& pending);
// The answer's key in the set of handled answers: its task and its time.
std::string answer_key(const orbrand_vendra::Answer& answer);
// The person who answered, trimmed and cut to 100 characters, or "Someone in Vendra".
std::string who_answered(const orbrand_vendra::Answer& answer);

// One task the session holds.
struct Running {
  orbrand_store::VendraTask task;
  std::vector<orbrand_vendra::Message> queue;  // not yet sent to the service, in order
  std::chrono::steady_clock::time_point last;  // the last report to the service about it
};

class Link;

// One connected stretch of the link, run on the link thread.
class Session {
 public:
  // Start-up: the token from the vault, the client, the subscription to all events, the
  // registration, the status set connected, and every stored task held. Any failure ends it.
  static base::Result<std::unique_ptr<Session>> start(Link& link, Settings settings,
                                                      std::set<std::string>& handled);

  // One pass; false when the settings are gone or changed (the session is over), an error when a
  // call to the service failed.
  base::Result<bool> pass();

  // Start-up, then passes one tick apart until the settings go or change, an error ends it, or
  // the link stops.
  static base::Result<void> run(Link& link, const Settings& settings, std::set<std::string>& handled);

  // Held tasks by their id at the service.
  const std::map<std::string, Running>& running() const noexcept { return running_; }

  // --- the held tasks' state machines (vendra_tasks.cpp) ---
  // One step of every held task; an error other than a task gone at the service ends the session.
  base::Result<void> step();
  // Completes the held task with its summary and its run's cost, then forgets it.
  orbrand_vendra::Reply<orbrand_vendra::Done> finish(const std::string& ulid, const std::string& trigger);
  // The bot's last reply trimmed, then one line for each decided proposal.
  base::Result<std::string> summary(const std::string& trigger);
  base::Result<Decisions> decisions(const std::string& trigger);
  // Stores the task; a failure is logged only.
  void save(const orbrand_store::VendraTask& task);
  // Out of the running map and out of the store; a failing delete is ignored.
  void forget(const std::string& ulid);

  // --- people's answers (vendra_answers.cpp) ---
  // One answer that a heartbeat brought: the pending proposals it may decide are decided through
  // the gateway, the rest stay for the app, and the bot's thread is told.
  void answer(const orbrand_vendra::Answer& answer);
  // The notice that an answer came after everything was decided here.
  void too_late(const std::string& bot, const std::string& who);
  // A notice (not an error) in the bot's thread; a failure is logged only.
  void notice(const std::string& bot, const std::string& text);

  Session(Link& link, Settings settings, orbrand_vendra::Client client,
          base::Broadcast<EventLine>::Receiver events, std::set<std::string>& handled);

 private:
  void read_events();
  void mirror(std::string_view line);
  base::Result<void> take_in(const orbrand_vendra::Task& task);
  orbrand_vendra::Reply<orbrand_vendra::Done> step_one(Running& held);

  Link& link_;
  Settings settings_;
  orbrand_vendra::Client client_;
  base::Broadcast<EventLine>::Receiver events_;
  std::map<std::string, Running> running_;
  std::set<std::string>& handled_;  // answers already handled, kept by the link thread
  std::vector<orbrand_vendra::Actor> registered_;
  std::chrono::steady_clock::time_point beat_at_, claim_at_, refresh_at_;
};

// The engine's side of the link: connect, disconnect, status, the agents list and the thread.
class Link {
 public:
  Link(std::filesystem::path home, std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<Shared> shared,
       Options options = {});
  // Stops and joins the thread.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Registers this machine with the service under the token and keeps the token and the
  // settings; nothing is kept when the token's form is wrong or the registration fails.
  base::Result<orbrand_ipc::VendraStatus> connect(std::string_view server, std::string_view token);
  base::Result<void> disconnect();
  orbrand_ipc::VendraStatus status();
  // The bots offered to the service, in the store's order; empty when the store cannot say.
  std::vector<orbrand_vendra::Actor> actors();

  // Starts the thread "vendra" once; it runs a session whenever the settings exist. The reason
  // when the system refuses the thread (the user out of processes, say): a later call may start
  // it. A link that stops starts nothing.
  base::Result<void> start();
  // Asks the thread to end after the call it is in, and joins it. Idempotent.
  void stop();

  const std::filesystem::path& home() const noexcept { return home_; }
  const std::shared_ptr<orbrand_vault::Vault>& vault() const noexcept { return vault_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  const Options& options() const noexcept { return options_; }
  // The engine's calls; set once, before `start`.
  void use_engine(EngineCalls calls) { engine_ = std::move(calls); }
  const EngineCalls& engine() const noexcept { return engine_; }
  base::Guarded<orbrand_ipc::VendraStatus>& status_record() noexcept { return status_; }

  // Waits this long unless the link stops first; false once it is stopping.
  bool pause(std::chrono::milliseconds length);
  bool stopping();

 private:
  void thread_main();

  std::filesystem::path home_;
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<Shared> shared_;
  Options options_;
  EngineCalls engine_;
  base::Guarded<orbrand_ipc::VendraStatus> status_;

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orbrand_engine::vendra
