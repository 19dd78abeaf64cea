// Deciding proposals and carrying them out: each step one conditional change in the store with its
// audit entry, in one transaction, then one word to the engine.

#include <utility>

#include "log.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/texts.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_gateway {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;

// The phrase carries no leading space, since `decider_text` adds one. The empty string after the
// switch is reached only by a value that has no case here.
std::string_view way_phrase(DecidedVia way) noexcept {
  switch (way) {
    case DecidedVia::App:
      return "in the app";
    case DecidedVia::Chat:
      return "on the chat's confirmation card";
    case DecidedVia::Phone:
      return "from the phone";
    case DecidedVia::Terminal:
      return "in the terminal";
    case DecidedVia::Rule:
      return "by the user's rule";
    case DecidedVia::Unanswered:
      return "unanswered";
    case DecidedVia::Vendra:
      return "in Vendra";
  }
  return "";
}

// Empty text counts as blank too, because the search then finds nothing. Only the six ASCII
// whitespace characters are skipped, so a no-break space counts as content.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// " in the app", " by Kari in Vendra", or nothing when it is not known where or by whom.
std::string decider_text(std::optional<DecidedVia> way, const std::optional<Decider>& decider) {
  std::string out;
  // Each part brings its own leading space, so the result can be appended straight after a short
  // id. The way comes first, then the person: `Phone` without a decider gives " from the phone".
  if (way) out += " " + std::string(way_phrase(*way));
  if (!decider) return out;
  out += " by " + decider->who;
  if (decider->note && !blank(*decider->note)) out += " («" + summarize_text(*decider->note) + "»)";
  return out;
}

// `CURRENT` is read on every call and nothing is cached here.
std::string text_of(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

// Builds a new error from the message alone; whatever else the old one carried does not reach the
// caller.
base::Error bare(const base::Error& error) { return base::fail(error.message()); }

}  // namespace

std::shared_ptr<orbrand_connectors::Connector> Core::connector_of(std::string_view tool) const {
  for (const auto& connector : connectors_) {
    const std::string_view id = connector->id();
    // The size test comes first so that `tool[id.size()]` stays inside the name. With the id
    // "mail", "mail_send" matches, while "mailbox_send" and plain "mail" do not.
    if (tool.size() > id.size() && tool.starts_with(id) && tool[id.size()] == '_') return connector;
  }
  return nullptr;
}

// `ok` is true for rejections and expiries as well: it says that the decision took effect, and
// `decision` says which one it was.
orbrand_store::AuditEntry Core::decision_entry(const Action& action, std::string_view decision, std::string detail) {
  return {.kind = "decision", .bot_id = action.bot, .run_id = action.run, .tool = action.tool,
          .klass = std::string(text(action.klass)), .decision = std::string(decision), .detail = std::move(detail),
          .ok = true};
}

orbrand_store::AuditEntry Core::execution_entry(const Action& action, std::string_view result, bool ok) {
  return {.kind = "execution", .bot_id = action.bot, .run_id = action.run, .tool = action.tool,
          .klass = std::string(text(action.klass)), .decision = std::nullopt,
          .detail = short_id(action.id) + ": " + std::string(result), .ok = ok};
}

// Both callbacks run while the store is locked and inside the transaction, so they work on the
// store they are handed. The lock ends on return, which lets callers run the hooks without it.
base::Result<std::optional<Action>> Core::with_entry(
    const std::function<base::Result<std::optional<Action>>(orbrand_store::Store&)>& change,
    const std::function<orbrand_store::AuditEntry(const Action&)>& entry) {
  std::optional<Action> changed;
  auto store = store_->lock();
  // If the transaction fails, `TRY` returns its error and the proposal already put in `changed` is
  // dropped, so no caller announces a change that was not kept.
  TRY(store->together([&]() -> base::Result<void> {
    changed = TRY(change(*store));
    if (changed) audit(*store, entry(*changed));
    return {};
  }));
  return changed;
}

base::Result<Action> Core::decide(std::string_view id, bool approve, const std::optional<base::json::Value>& edited,
                                  std::optional<base::Instant> at, std::optional<DecidedVia> way,
                                  const std::optional<Decider>& decider) {
  // The lock lasts for this statement only, so the connector can describe edited arguments without
  // holding the store. Another decision may slip in meanwhile; the conditional `reject` or
  // `approve` below then changes nothing and the caller gets the "already decided" text.
  auto read = store_->lock()->action(id);
  if (!read.ok()) return bare(read.error());
  const Action& action = read.value();
  const std::string decided = decider_text(way, decider);
  const auto connector = connector_of(action.tool);
  // Checked before anything is written, and for a rejection as well as an approval.
  if (!connector) return base::fail("no connector for " + action.tool);
  // The store gets only the name; the decider's note goes into the audit detail through `decided`.
  const std::optional<std::string> who = decider ? std::optional<std::string>(decider->who) : std::nullopt;
  const std::string already = text_of("daemon.approval.already_decided");

  if (!approve) {
    auto rejected = with_entry([&](orbrand_store::Store& store) { return store.reject(id, way, who); },
                               [&](const Action& now) {
                                 return decision_entry(now, "rejected", "rejected " + short_id(action.id) + decided);
                               });
    if (!rejected.ok()) return bare(rejected.error());
    if (!rejected.value()) return base::fail(already);
    hooks_->action_changed(*rejected.value(), false);
    return std::move(*rejected.value());
  }

  // Edited arguments get the card the connector gives them; the first card's warnings were
  // about the arguments as proposed.
  orbrand_ipc::Proposal card = edited ? connector->describe(action.bot, action.tool, *edited) : action.proposal;
  // The comparison relies on the order of `ActionClass`: classes below `Send` never get an undo
  // window, whatever the connector says.
  const bool undoable = action.klass >= orbrand_policy::ActionClass::Send && connector->undoable(action.tool);

  auto approved = with_entry(
      [&](orbrand_store::Store& store) -> base::Result<std::optional<Action>> {
        std::optional<base::Instant> when = at;
        // A time the user chose is kept as it is, without the window added. Otherwise, with a
        // window of 30 seconds and a store clock at 12:00:00, the action is set for 12:00:30.
        if (!when && undoable && undo_window_) {
          when = store.now().plus(*undo_window_);
          // Returning before `approve` leaves the proposal undecided, so the user can still decide
          // it.
          if (!when) return base::fail("the undo window ends beyond the last time this system can write");
        }
        return store.approve(id, edited, card, when, way, who);
      },
      [&](const Action& now) {
        std::string detail = "approved " + short_id(now.id) + decided;
        if (edited) detail += " (edited)";
        if (now.status == ActionStatus::Scheduled && now.execute_at)
          detail += ", to be carried out at " + now.execute_at->to_rfc3339_offset();
        return decision_entry(now, "approved", std::move(detail));
      });
  if (!approved.ok()) return bare(approved.error());
  if (!approved.value()) return base::fail(already);
  Action now = std::move(*approved.value());
  hooks_->action_changed(now, false);
  // A scheduled action goes no further here; `execute_scheduled` claims it when it is due.
  if (now.status == ActionStatus::Scheduled) return now;
  return carry_out(now, *connector);
}

// Callers have let go of the store by now, so a slow service does not block it. The approval or
// claim is already committed, and the payload is the one that step returned, not an earlier
// reading.
base::Result<Action> Core::carry_out(const Action& action, const orbrand_connectors::Connector& connector) {
  auto executed = connector.execute(action.bot, action.tool, action.payload);
  const bool done = executed.ok();
  const std::string result = done ? std::move(executed).value() : executed.error().to_string();
  // A call that reached its service and lost the answer may have happened: the user is asked to
  // check, as after a stop in the middle, rather than told it failed and left to do it again.
  const ActionStatus status =
      done ? ActionStatus::Done : executed.error().outcome_unknown() ? ActionStatus::Uncertain : ActionStatus::Failed;
  auto finished = with_entry(
      [&](orbrand_store::Store& store) -> base::Result<std::optional<Action>> {
        // `finish_action` gives a proposal or an error, never none, so the entry is always written
        // and `finished` can be dereferenced after the error check.
        return std::optional<Action>(TRY(store.finish_action(action.id, status, result)));
      },
      [&](const Action&) { return execution_entry(action, result, done); });
  // The connector has already run by now, so an error here means that the outcome was not stored,
  // not that nothing happened.
  if (!finished.ok()) return bare(finished.error());
  hooks_->action_changed(*finished.value(), false);
  return std::move(*finished.value());
}

base::Result<std::optional<Action>> Core::execute_scheduled(std::string_view id) {
  // The claim is what keeps two callers from carrying out the same proposal: the one that gets
  // none back stops here without an error.
  auto claimed = store_->lock()->claim_scheduled(id);
  if (!claimed.ok()) return bare(claimed.error());
  if (!claimed.value()) return std::optional<Action>();
  const Action& action = *claimed.value();
  // Left executing, it is marked uncertain at the next start: the user is asked to check.
  const auto connector = connector_of(action.tool);
  if (!connector) return base::fail("no connector for " + action.tool);
  // The engine hears of the action twice: now, as it starts, and again from `carry_out` with the
  // outcome.
  hooks_->action_changed(action, false);
  return std::optional<Action>(TRY(carry_out(action, *connector)));
}

base::Result<Action> Core::undo(std::string_view id) {
  const std::string undone_text = text_of("daemon.approval.undone");
  auto undone = with_entry([&](orbrand_store::Store& store) { return store.undo(id, undone_text); },
                           [](const Action& now) { return decision_entry(now, "undo", "undid " + short_id(now.id)); });
  if (!undone.ok()) return bare(undone.error());
  if (!undone.value()) {
    // An id that names no proposal says so, rather than that it went or was taken back.
    if (auto known = store_->lock()->action(id); !known.ok()) return bare(known.error());
    return base::fail(text_of("daemon.approval.too_late"));
  }
  hooks_->action_changed(*undone.value(), false);
  return std::move(*undone.value());
}

namespace {
std::string expired_detail(const Action& action) { return "set aside unanswered " + short_id(action.id); }
}  // namespace

base::Result<std::optional<Action>> Core::expire(std::string_view id) {
  auto expired = with_entry([&](orbrand_store::Store& store) { return store.expire(id); },
                            [](const Action& now) { return decision_entry(now, "expired", expired_detail(now)); });
  if (!expired.ok()) return bare(expired.error());
  // None is an ordinary answer here, unlike in `decide`, where a proposal already decided is an
  // error.
  if (!expired.value()) return std::optional<Action>();
  hooks_->action_changed(*expired.value(), false);
  return expired;
}

base::Result<void> Core::expire_all(std::span<const std::string> ids,
                                    const std::function<void(std::span<const Action>)>& told) {
  std::vector<Action> expired;
  std::optional<base::Error> stopped;
  {
    // Locks once for the whole batch instead of calling `with_entry`, which would make one
    // transaction per id. The enclosing block releases the lock before the hooks and `told` run.
    auto store = store_->lock();
    auto written = store->together([&]() -> base::Result<void> {
      for (const auto& id : ids) {
        auto one = store->expire(id);
        if (!one.ok()) {
          // The error is kept aside and the loop left, because returning it from here would fail
          // the transaction and undo the earlier ids. If the second of three ids fails, the first
          // is committed and told, the third is not tried, and the second's error is returned
          // last.
          stopped = bare(one.error());
          break;
        }
        if (!one.value()) continue;  // decided meanwhile
        audit(*store, decision_entry(*one.value(), "expired", expired_detail(*one.value())));
        expired.push_back(std::move(*one.value()));
      }
      return {};
    });
    // When the commit itself fails nothing was set aside, so neither the engine nor `told` hears
    // of the ids gathered in `expired`.
    if (!written.ok()) return bare(written.error());
  }
  if (!expired.empty()) {
    hooks_->actions_changed(expired);
    told(expired);
  }
  if (stopped) return *stopped;
  return {};
}

}  // namespace orbrand_gateway
