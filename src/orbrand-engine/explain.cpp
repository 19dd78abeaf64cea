#include "orbrand_engine/explain.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/characters.hpp"
#include "base/utf8.hpp"
#include "orbrand_policy/explain.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_engine::explain {
namespace {

namespace trigger = orbrand_ipc::trigger;
using tavik_core::model::TranscriptItem;

// What follows the prefix, when the text begins with it.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// The bot's name, or its id when it can no longer be read.
std::string name_of(orbrand_store::Store& store, const std::string& bot) {
  auto read = store.bot(bot);
  return read ? read.value().name : bot;
}

// What a run's trigger text stands for. What can no longer be read falls back to `other`.
orbrand_ipc::Trigger resolve(orbrand_store::Store& store, const std::string& text) {
  const trigger::Other other{text};
  if (text == "manual") return trigger::Message{};
  if (after(text, "replay:")) return trigger::Replay{};
  if (auto id = after(text, "routine:")) {
    auto routine = store.routine(*id);
    if (!routine) return other;
    return trigger::Routine{routine.value().name, routine.value().prompt};
  }
  if (auto id = after(text, "delegation-reply:")) {
    auto delegation = store.delegation(*id);
    if (!delegation) return other;
    return trigger::TaskReply{name_of(store, delegation.value().to_bot)};
  }
  if (auto id = after(text, "delegation:")) {
    auto delegation = store.delegation(*id);
    if (!delegation) return other;
    return trigger::Task{name_of(store, delegation.value().from_bot), delegation.value().task};
  }
  if (auto thread = after(text, "workspace:")) return trigger::Workspace{std::string(*thread)};
  if (auto id = after(text, "vendra:")) {
    trigger::Vendra vendra;
    if (auto tasks = store.vendra_tasks()) {
      for (auto& task : tasks.value()) {
        if (task.ulid == *id) {
          vendra.task = std::move(task.prompt);
          break;
        }
      }
    }
    return vendra;
  }
  return other;
}

// What the user wrote and the bot's last replies, from the run's first item on.
void collect(const std::vector<TranscriptItem>& items, base::Instant started, bool manual,
             orbrand_ipc::Explanation& out) {
  std::size_t start = 0;
  while (start < items.size() && items[start].created_at < started) ++start;
  if (start == items.size()) return;
  if (manual) {
    // The message that started the run was stored just before it began.
    for (std::size_t i = start; i-- > 0;) {
      if (std::holds_alternative<tavik_core::model::User>(items[i].content)) {
        start = i;
        break;
      }
    }
  }
  std::vector<std::string> said;
  for (std::size_t i = start; i < items.size(); ++i) {
    const auto& content = items[i].content;
    if (const auto* user = std::get_if<tavik_core::model::User>(&content)) {
      out.asked.push_back(cut(user->text));
    } else if (const auto* reply = std::get_if<tavik_core::model::Assistant>(&content)) {
      if (reply->parent_tool_use_id) continue;
      const auto trimmed = base::utf8::trim_white_space(reply->text);
      if (!trimmed.empty()) said.push_back(cut(trimmed));
    }
  }
  const std::size_t drop = said.size() > replies_kept ? said.size() - replies_kept : 0;
  out.said.assign(std::make_move_iterator(said.begin() + static_cast<std::ptrdiff_t>(drop)),
                  std::make_move_iterator(said.end()));
}

}  // namespace

std::string cut(std::string_view text) {
  const auto kept = base::first_characters(text, quote_characters);
  if (kept.size() == text.size()) return std::string(text);
  return std::string(kept) + "\u2026";
}

base::Result<orbrand_ipc::Explanation> explain(orbrand_store::Store& store, std::string_view id,
                                               const BoundOf& bound_of, bool always_asks) {
  const auto action = TRY(store.action(id));
  const auto bot = TRY(store.bot(action.bot));
  const base::Instant until = action.created_at.plus_seconds(2).value_or(base::Instant::max());

  orbrand_ipc::Explanation out;
  out.action = action.id;
  out.trigger = trigger::Other{""};

  std::optional<orbrand_store::RunStart> run;
  if (action.run) run = TRY(store.run_started(*action.run));
  if (run) {
    out.trigger = resolve(store, run->trigger);
    const auto items = TRY(store.items_until(action.bot, action.created_at, thread_items));
    collect(items, run->started_at, run->trigger == "manual", out);
  }

  if (action.run) {
    for (auto& call : TRY(store.run_calls(*action.run, until))) {
      orbrand_ipc::ExplainStep step;
      step.at = call.at;
      step.tool = call.tool.value_or("");
      if (call.klass) step.klass = orbrand_policy::action_class_from_wire(*call.klass);
      if (call.decision) step.decision = orbrand_policy::decision_from_wire(*call.decision);
      step.detail = std::move(call.detail);
      step.ok = call.ok;
      out.steps.push_back(std::move(step));
    }
  }

  std::optional<orbrand_policy::Bound> bound;
  if (run && bound_of) bound = bound_of(store, run->trigger);
  auto outcome = orbrand_policy::explain_bounded(action.klass, bot.policy, bound, action.proposal.recipients);
  // As the gateway decides: a tool that always asks is proposed whatever the rules give. The
  // rules' reason stays, one of the kinds every reader knows; the member beside it tells that the
  // tool asked. A call the rules propose anyway is theirs alone.
  if (always_asks && outcome.decision != orbrand_policy::Decision::Propose) {
    outcome.decision = orbrand_policy::Decision::Propose;
    out.always_asks = true;
  }
  out.decision = outcome.decision;
  out.reason = outcome.reason;

  for (auto step = out.steps.rbegin(); step != out.steps.rend(); ++step) {
    if (step->tool != action.tool) continue;
    if (step->decision != out.decision) out.decided_then = step->decision;
    break;
  }

  out.audit_intact = store.audit_intact();
  return out;
}

}  // namespace orbrand_engine::explain
