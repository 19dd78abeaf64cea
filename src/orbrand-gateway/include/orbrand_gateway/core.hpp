#pragma once
// The gateway's shared state and the host of its MCP server: the connectors in the engine's
// order, the shared store, the engine's hooks, the session tokens and the undo window. Called at
// once from the MCP server's connection threads and from the engine.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbrand_gateway/confidential.hpp"
#include "orbrand_gateway/hooks.hpp"
#include "orbrand_gateway/outside.hpp"
#include "orbrand_gateway/tool_list.hpp"
#include "base/instant.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrand_store/shared_store.hpp"
#include "tavik_mcp/handler.hpp"

namespace orbrand_gateway {

// What `initialize` answers: the server's name, the build's version and what the agent is told
// about the tools.
tavik_mcp::ServerInfo server_info();

// Who decided a proposal, when the decision names a person (a Vendra member), and what they wrote.
struct Decider {
  std::string who;
  std::optional<std::string> note;
};

// One line of a bot's service check: the service and "ok …" or the error it gave.
struct CheckLine {
  std::string label;
  bool ok = false;
  std::string text;

  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

class Core final : public tavik_mcp::Handler {
 public:
  Core(std::shared_ptr<orbrand_store::SharedStore> store, Connectors connectors, std::shared_ptr<Hooks> hooks,
       std::optional<std::chrono::seconds> undo_window);

  // --- session tokens: in memory only, so a restart of the daemon ends them all ---

  // A new token for one agent session of the bot: "ogw_" and the 32 hex digits of a random
  // UUID. A bot may hold several at once.
  std::string issue(std::string_view bot);
  // The token stops working at once; an unknown one is ignored.
  void revoke(std::string_view token);

  // --- the MCP server's host operations ---

  // The bot the token was issued for; none for any other token.
  std::optional<std::string> authorize(std::string_view token) override;
  tavik_mcp::ServerInfo info() override;
  // The bot's tools in list order, descriptions marked where calls wait for the user.
  std::vector<tavik_mcp::Tool> tools(std::string_view bot) override;
  // One tool call of the bot's agent: found, classed, decided by the rules, made stricter where
  // confidential material, identity numbers or the connector ask for it, checked against the
  // run's ledger so an outward call is not carried out twice, then run, proposed, scheduled or
  // written down as rehearsed, with one audit entry. Errors reach the agent as their bare text.
  base::Result<tavik_mcp::Output> call(std::string_view bot, std::string_view tool, base::json::Value args) override;

  // Appends the entry to the audit log; a failure is only logged, the caller goes on.
  void audit(const orbrand_store::AuditEntry& entry);
  // The same inside the caller's hold of the store, so that the entry goes into the transaction of
  // the change it tells of; a failed entry takes back nothing but itself.
  static void audit(orbrand_store::Store& store, const orbrand_store::AuditEntry& entry);
  // The entry that tells how carrying out the proposal ended: "{short id}: {result}".
  static orbrand_store::AuditEntry execution_entry(const orbrand_ipc::Action& action, std::string_view result,
                                                   bool ok);

  // --- proposals ---

  // The writes that close a call (its ledger step, its audit entry), given the text or error the
  // call ends with; made in the transaction of what the call stores.
  using Closing = std::function<void(orbrand_store::Store&, const base::Result<std::string>&)>;

  // Stores the call as a proposal with its card and warnings (or meets the equal one the store
  // holds) and tells the agent, in a sentence, that nothing happened yet. `closing` is written
  // with the proposal.
  base::Result<std::string> propose(std::string_view bot, const std::optional<std::string>& run,
                                    const orbrand_connectors::Connector& connector, std::string_view tool,
                                    orbrand_policy::ActionClass klass, const base::json::Value& args,
                                    const Closing& closing = {});
  // A call the user's rules let go: stored as approved by the rule and scheduled to go when the
  // undo window ends, so the user can still take it back. `closing` is written with it.
  base::Result<std::string> schedule_unasked(std::string_view bot, const std::optional<std::string>& run,
                                             const orbrand_connectors::Connector& connector, std::string_view tool,
                                             orbrand_policy::ActionClass klass, const base::json::Value& args,
                                             std::chrono::seconds window, const Closing& closing = {});
  // A new proposal of a run that works on a case (`case_id`, asked of the hooks before the store
  // was taken) is recorded in that case.
  static orbrand_ipc::Action in_case(orbrand_store::Store& store, const std::optional<std::string>& case_id,
                                     orbrand_ipc::Action action, bool is_new);

  // --- decisions and carrying out ---

  // The user's (or a Vendra member's) decision on a pending proposal: approved (with edited
  // arguments, or for a time) or rejected. An approval without a time is carried out at once
  // unless it waits in the undo window. Without `way` it is stored as made nowhere in particular.
  base::Result<orbrand_ipc::Action> decide(std::string_view id, bool approve,
                                           const std::optional<base::json::Value>& edited,
                                           std::optional<base::Instant> at, std::optional<orbrand_ipc::DecidedVia> way,
                                           const std::optional<Decider>& decider);
  // Runs an executing proposal through its connector and stores the outcome: a connector error
  // makes it failed, not an error of this operation.
  base::Result<orbrand_ipc::Action> carry_out(const orbrand_ipc::Action& action,
                                              const orbrand_connectors::Connector& connector);
  // The scheduled proposal when its time has come, carried out; none when it is not due, was
  // taken back or claimed already.
  base::Result<std::optional<orbrand_ipc::Action>> execute_scheduled(std::string_view id);
  // Takes a scheduled proposal back before it goes.
  base::Result<orbrand_ipc::Action> undo(std::string_view id);
  // Sets a pending proposal aside unanswered; none when it was decided meanwhile.
  base::Result<std::optional<orbrand_ipc::Action>> expire(std::string_view id);
  // `expire` of each id in turn, with one store commit for the batch: every proposal set aside
  // gets its audit entry in the same transaction; once committed, the engine is told of them
  // and `told` gets them, in the order of `ids`. A store error stops the batch: those set aside
  // before it stay so and are told, then the error is returned.
  base::Result<void> expire_all(std::span<const std::string> ids,
                                const std::function<void(std::span<const orbrand_ipc::Action>)>& told);
  // The first connector whose id and "_" begin the tool name; none when no connector has it.
  std::shared_ptr<orbrand_connectors::Connector> connector_of(std::string_view tool) const;

  // --- outside the call pipeline ---

  // One line per service the bot is connected to, read anew; a failing service gives its error.
  std::vector<CheckLine> check(std::string_view bot);
  // Describes anew every pending proposal whose card is titled with its bare tool name.
  void redescribe_pending();

  // --- the bot's tool list ---

  // The tools of every connector available to the bot, in connector order and then in each
  // connector's order, asked afresh on every call.
  std::vector<ToolEntry> tools_for(std::string_view bot) const;
  // The first entry of that list with exactly this name.
  std::optional<ToolEntry> find(std::string_view bot, std::string_view tool) const;

  // --- outside text, confidential material and the warnings on proposals ---

  // Outside text that reaches the bot (a read tool's result, a mail handed to it): marks the run
  // as having read outside text, records a read of confidential material for 24 hours, notes the
  // accounts and invoices it names, and keeps it for the run's warnings. Never fails. The
  // caller that marks the run itself (the user's own demonstration) passes `marks_run` false.
  void outside_text(std::string_view bot, const std::optional<std::string>& run, std::string_view source,
                    std::string_view text, bool marks_run = true);
  // Whether a call of the class to these recipients would carry confidential material the bot
  // read to someone outside the user's own parties. A call without recipients leaks with an
  // empty list. An expired record is deleted here.
  std::optional<Leak> confidential_leak(std::string_view bot, orbrand_policy::ActionClass klass,
                                        const std::vector<std::string>& recipients);
  // The model-free warnings on a proposed call, in their fixed order. Never fails: a store read
  // that fails counts as empty. Holds neither the store's lock nor the outside-text lock while
  // the hooks look organisations up.
  std::vector<orbrand_ipc::Flag> flags_for(std::string_view bot, const std::optional<std::string>& run,
                                           const orbrand_connectors::Connector& connector, std::string_view tool,
                                           const base::json::Value& args);
  // The run's outside texts are no longer needed.
  void run_ended(std::string_view run) { outside_.drop(run); }
  const Outside& outside() const noexcept { return outside_; }

  const Connectors& connectors() const noexcept { return connectors_; }
  orbrand_store::SharedStore& store() const noexcept { return *store_; }
  Hooks& hooks() const noexcept { return *hooks_; }
  // None: actions a rule lets go are carried out at once. Read once, at start.
  std::optional<std::chrono::seconds> undo_window() const noexcept { return undo_window_; }

 private:
  const std::shared_ptr<orbrand_store::SharedStore> store_;
  const Connectors connectors_;
  const std::shared_ptr<Hooks> hooks_;
  const std::optional<std::chrono::seconds> undo_window_;

  Outside outside_;

  std::mutex tokens_mutex_;
  std::unordered_map<std::string, std::string> tokens_;  // token → bot id

  // What `written_with` gives: the call's text or error, and whether its writes are in the file.
  struct Written {
    base::Result<std::string> text;
    bool kept = false;
  };
  // Runs `writes`, which give the call's text or error, and `closing` with that outcome, in one
  // transaction (a failed write takes back only itself). When the transaction itself fails,
  // nothing of it is kept and `closing` is written alone, with that failure.
  Written written_with(const std::function<base::Result<std::string>(orbrand_store::Store&)>& writes,
                       const Closing& closing);
  // The card of a proposed or rehearsed call with the gateway's warnings.
  orbrand_ipc::Proposal card(std::string_view bot, const std::optional<std::string>& run,
                             const orbrand_connectors::Connector& connector, std::string_view tool,
                             orbrand_policy::ActionClass klass, const base::json::Value& args);
  // Makes `change` and, when it changed a proposal, the audit entry `entry` gives for it, in one
  // transaction: a stop between the two cannot leave the change without its entry. The proposal as
  // the change left it; none when it changed nothing.
  base::Result<std::optional<orbrand_ipc::Action>> with_entry(
      const std::function<base::Result<std::optional<orbrand_ipc::Action>>(orbrand_store::Store&)>& change,
      const std::function<orbrand_store::AuditEntry(const orbrand_ipc::Action&)>& entry);
  static orbrand_store::AuditEntry decision_entry(const orbrand_ipc::Action& action, std::string_view decision,
                                                  std::string detail);
};

}  // namespace orbrand_gateway
