#pragma once
// Bots: a bot as the daemon keeps and sends it, what is needed to make one, and a change to its
// settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_policy/policy.hpp"

namespace orbrand_ipc {

enum class BotStatus : std::uint8_t {
  Idle,         // no run, nothing waits for the user
  Running,      // a run is going on
  Waiting,      // the last run ended with proposals that wait for the user
  Failed,       // the last run failed
  Interrupted,  // the daemon stopped while the bot was running or waiting
};

struct Bot {
  std::string id;  // a version-7 UUID made by the store
  std::string name;
  std::string role;          // "" when none
  std::string instructions;  // "" when none
  AgentKind agent = AgentKind::Tavik;
  std::optional<std::string> model;  // none: the agent program's default
  std::uint8_t color = 0;            // an index into the app's palette, 0 to 7
  BotStatus status = BotStatus::Idle;
  std::optional<std::string> last_line;  // preview of the latest message in the bot's thread
  std::uint32_t pending = 0;             // proposals waiting for the user, counted on reading
  std::optional<base::Instant> last_activity_at;
  base::Instant created_at;
  orbrand_policy::Policy policy;
  std::optional<std::uint64_t> run_token_budget;  // none: no limit
  std::optional<double> daily_budget_usd;         // none: no daily limit
  double spent_today_usd = 0;
  std::vector<std::string> browser_domains;  // empty: the bot has no browser
  bool delegates = false;
  bool rehearsal = false;
  std::optional<std::string> mail_alias;  // none: the whole inbox
  std::vector<std::string> confidential;  // senders and words that make mail confidential
  bool redact_ids = true;                 // the one flag that is on unless said otherwise
  std::optional<base::Instant> run_started_at;  // absent when no run is going on

  friend bool operator==(const Bot&, const Bot&) = default;
};

// The parameters of `create_bot`, and the proposed bot of a suggestion.
struct NewBot {
  std::string name;
  std::string role;
  std::string instructions;
  std::optional<AgentKind> agent;    // none: tavik
  std::optional<std::string> model;  // none or blank: the agent program's default

  friend bool operator==(const NewBot&, const NewBot&) = default;
};

// A change to a bot's settings. A plain field is unchanged when none (written as null) and set
// otherwise; the bot always holds a value for it. A clearable field has a third state: an outer
// none is unchanged (left out when written), an inner none clears it (written as null).
struct BotPatch {
  template <class T>
  using Clearable = std::optional<std::optional<T>>;

  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> instructions;
  Clearable<std::string> model;  // cleared: the agent program's default
  std::optional<orbrand_policy::Policy> policy;
  Clearable<std::uint64_t> run_token_budget;  // cleared: no limit
  Clearable<double> daily_budget_usd;         // cleared: no daily limit
  std::optional<std::vector<std::string>> browser_domains;
  std::optional<AgentKind> agent;
  std::optional<bool> delegates;
  std::optional<bool> rehearsal;
  Clearable<std::string> mail_alias;  // cleared: the whole inbox
  std::optional<std::vector<std::string>> confidential;
  std::optional<bool> redact_ids;

  friend bool operator==(const BotPatch&, const BotPatch&) = default;
};

// "idle", "running", "waiting", "failed", "interrupted".
std::string_view wire_name(BotStatus status) noexcept;
// The exact wire value, or the reader's "unknown variant" error.
base::Result<BotStatus> bot_status_from_wire(std::string_view text);
// "Idle", "Running", "Waiting", "Failed", "Interrupted": what log lines show.
std::string_view display_name(BotStatus status) noexcept;

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::BotStatus> =
    base::json::enumeration<orbrand_ipc::BotStatus>("idle", "running", "waiting", "failed", "interrupted");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Bot> = base::json::record(
    "Bot",
    base::json::field("id", &orbrand_ipc::Bot::id),
    base::json::field("name", &orbrand_ipc::Bot::name),
    base::json::field("role", &orbrand_ipc::Bot::role),
    base::json::field("instructions", &orbrand_ipc::Bot::instructions),
    base::json::field("agent", &orbrand_ipc::Bot::agent),
    base::json::field("model", &orbrand_ipc::Bot::model),
    base::json::field("color", &orbrand_ipc::Bot::color),
    base::json::field("status", &orbrand_ipc::Bot::status),
    base::json::field("last_line", &orbrand_ipc::Bot::last_line),
    base::json::field("pending", &orbrand_ipc::Bot::pending, base::json::default_when_missing),
    base::json::field("last_activity_at", &orbrand_ipc::Bot::last_activity_at),
    base::json::field("created_at", &orbrand_ipc::Bot::created_at),
    base::json::field("policy", &orbrand_ipc::Bot::policy, base::json::default_when_missing),
    base::json::field("run_token_budget", &orbrand_ipc::Bot::run_token_budget),
    base::json::field("daily_budget_usd", &orbrand_ipc::Bot::daily_budget_usd),
    base::json::field("spent_today_usd", &orbrand_ipc::Bot::spent_today_usd, base::json::default_when_missing),
    base::json::field("browser_domains", &orbrand_ipc::Bot::browser_domains, base::json::default_when_missing),
    base::json::field("delegates", &orbrand_ipc::Bot::delegates, base::json::default_when_missing),
    base::json::field("rehearsal", &orbrand_ipc::Bot::rehearsal, base::json::default_when_missing),
    base::json::field("mail_alias", &orbrand_ipc::Bot::mail_alias),
    base::json::field("confidential", &orbrand_ipc::Bot::confidential, base::json::default_when_missing),
    base::json::field("redact_ids", &orbrand_ipc::Bot::redact_ids, base::json::default_to(true)),
    base::json::field("run_started_at", &orbrand_ipc::Bot::run_started_at, base::json::omit_when_absent))
    .array_minimum(12);

template <>
inline constexpr auto base::json::describe<orbrand_ipc::NewBot> = base::json::record(
    "NewBot",
    base::json::field("name", &orbrand_ipc::NewBot::name),
    base::json::field("role", &orbrand_ipc::NewBot::role),
    base::json::field("instructions", &orbrand_ipc::NewBot::instructions),
    base::json::field("agent", &orbrand_ipc::NewBot::agent),
    base::json::field("model", &orbrand_ipc::NewBot::model))
    .array_minimum(5);

template <>
inline constexpr auto base::json::describe<orbrand_ipc::BotPatch> = base::json::record(
    "BotPatch",
    base::json::field("name", &orbrand_ipc::BotPatch::name),
    base::json::field("role", &orbrand_ipc::BotPatch::role),
    base::json::field("instructions", &orbrand_ipc::BotPatch::instructions),
    base::json::field("model", &orbrand_ipc::BotPatch::model, base::json::omit_when_absent),
    base::json::field("policy", &orbrand_ipc::BotPatch::policy),
    base::json::field("run_token_budget", &orbrand_ipc::BotPatch::run_token_budget, base::json::omit_when_absent),
    base::json::field("daily_budget_usd", &orbrand_ipc::BotPatch::daily_budget_usd, base::json::omit_when_absent),
    base::json::field("browser_domains", &orbrand_ipc::BotPatch::browser_domains),
    base::json::field("agent", &orbrand_ipc::BotPatch::agent),
    base::json::field("delegates", &orbrand_ipc::BotPatch::delegates),
    base::json::field("rehearsal", &orbrand_ipc::BotPatch::rehearsal),
    base::json::field("mail_alias", &orbrand_ipc::BotPatch::mail_alias, base::json::omit_when_absent),
    base::json::field("confidential", &orbrand_ipc::BotPatch::confidential),
    base::json::field("redact_ids", &orbrand_ipc::BotPatch::redact_ids));

// Compiled once, in bot.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Bot);
BASE_JSON_EXTERN(orbrand_ipc::NewBot);
BASE_JSON_EXTERN(orbrand_ipc::BotPatch);
