// Approvals given in Vendra: which proposals a person there may decide, what they are shown of
// them, and the answers that heartbeats bring, decided through the gateway's common path.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine::vendra {
namespace {

using detail::log;

// bodies_budget is divided among the proposals that can be decided in Vendra, and details_limit
// then caps the whole text, titles and headings included. The other two cap what a person there
// supplied before it is shown in the bot's conversation.
constexpr std::size_t details_limit = 8000;
constexpr std::size_t bodies_budget = 6000;
constexpr std::size_t name_limit = 100;
constexpr std::size_t comment_limit = 500;

std::string text(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args = {}) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

bool blank(const std::optional<std::string>& value) {
  return !value || base::utf8::trim_white_space(*value).empty();
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  return fmt::format("{}", fmt::join(parts, between));
}

}  // namespace

// Gives the reason why a proposal must be decided in Orbrand, or none when a person in Vendra may
// decide it. details() shows by this rule and answer() decides by it, so a change here alters
// both. A new kind of flag keeps its proposal here unless it is added to the two exceptions in the
// loop.
std::optional<std::string> decided_here(const orbrand_ipc::Action& proposal) {
  if (orbrand_policy::is_locked(proposal.klass)) {
    const std::string label(orbrand_policy::label(proposal.klass, orbrand_i18n::CURRENT.get()));
    return text("daemon.vendra.details.why_class", {{"class", label}});
  }
  if (proposal.tool == "instructions_propose") return text("daemon.vendra.details.why_instructions");
  for (const auto& flag : proposal.proposal.flags) {
    if (flag.kind != orbrand_ipc::FlagKind::Outside && flag.kind != orbrand_ipc::FlagKind::FirstRecipient)
      return text("daemon.vendra.details.why_flag");
  }
  return std::nullopt;
}

// Proposals keep their order and are numbered from 1. One that must be decided here shows only its
// title and the reason; its recipients, subject and body are left out of the text.
std::string details(const std::vector<orbrand_ipc::Action>& pending) {
  std::vector<std::optional<std::string>> reasons;
  reasons.reserve(pending.size());
  // Counts the proposals without a reason, that is, those Vendra may decide. Zero is tested first
  // below, so an empty list gets the "only_here" text.
  std::size_t remote = 0;
  for (const auto& proposal : pending) {
    reasons.push_back(decided_here(proposal));
    if (!reasons.back()) ++remote;
  }
  std::string out = text(remote == 0                ? "daemon.vendra.details.only_here"
                         : remote == pending.size() ? "daemon.vendra.details.intro"
                                                    : "daemon.vendra.details.some_here");
  // With three such proposals each body may take 6000 / 3 = 2000. The max avoids a division by
  // zero when there are none.
  const std::size_t budget = bodies_budget / std::max<std::size_t>(remote, 1);

  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& card = pending[i].proposal;
    out += "\n\n" + std::to_string(i + 1) + ". " + card.title;
    if (reasons[i]) {
      out += "\n" + text("daemon.vendra.details.here", {{"why", *reasons[i]}});
      continue;
    }
    if (!card.recipients.empty()) out += "\n" + text("daemon.vendra.details.to", {{"to", joined(card.recipients, ", ")}});
    if (card.subject && !card.subject->empty())
      out += "\n" + text("daemon.vendra.details.subject", {{"subject", *card.subject}});
    if (!card.attachments.empty())
      out += "\n" + text("daemon.vendra.details.attachments", {{"files", joined(card.attachments, ", ")}});
    // Only Outside and FirstRecipient flags can get here; any other kind gave the proposal a
    // reason and was handled above.
    for (const auto& flag : card.flags) out += "\n⚠ " + flag_warning(flag);
    const auto body = base::utf8::trim_white_space(card.body);
    if (!body.empty()) out += "\n\n" + orbrand_vendra::cut(body, budget);
  }
  // The headings and titles are not counted in the budget, so a long list can still exceed the
  // limit and lose its end here.
  return orbrand_vendra::cut(out, details_limit);
}

// Tells a repeated answer from a new one: the same task answered at another time gives another
// key. Answers without a time share one key per task.
std::string answer_key(const orbrand_vendra::Answer& answer) {
  return answer.task + " " + answer.answered_at.value_or("");
}

std::string who_answered(const orbrand_vendra::Answer& answer) {
  const auto name = base::utf8::trim_white_space(answer.answered_by.name);
  if (name.empty()) return text("daemon.vendra.someone");
  return orbrand_vendra::cut(name, name_limit);
}

// Decides what the answer covers and leaves one notice in the bot's conversation. Each proposal is
// checked afresh against decided_here, so one answer can settle some and leave others waiting in
// Orbrand.
void Session::answer(const orbrand_vendra::Answer& answer) {
  const auto held = running_.find(answer.task);
  // Tested before the key is remembered, so an answer that comes while the task is not waiting can
  // still be used if it comes again later.
  if (held == running_.end() || held->second.task.status != "waiting") {
    log()->info("vendra: an answer for task {} we do not hold", answer.task);
    return;
  }
  const std::string key = answer_key(answer);
  // handled_ is the set owned by Link::thread_main, so a repeated answer stops here even after a
  // new session has begun. The answers ignored below stay in it too and are logged once.
  if (!handled_.insert(key).second) return;
  const std::string bot = held->second.task.bot_id;

  auto actions = link_.shared()->store()->lock()->actions_for_trigger("vendra:" + answer.task);
  if (!actions) {
    log()->error("vendra: task {}: {}", answer.task, actions.error().to_string());
    // Left unhandled, so the answer is acted on when it comes again.
    handled_.erase(key);
    return;
  }

  const std::string who = who_answered(answer);
  if (answer.waiting_for != "approval") {
    log()->warn("vendra: {} answered task {} with {} «{}», but it waits for approvals only; ignored", who, answer.task,
                answer.waiting_for, answer.text.value_or(""));
    return;
  }
  if (!answer.decision) {
    log()->warn("vendra: {}'s answer to task {} decides nothing; ignored", who, answer.task);
    return;
  }

  // Both lists point into actions, which must therefore stay unchanged until the end of the
  // method. Actions no longer pending go into neither.
  std::vector<const orbrand_ipc::Action*> kept, remote;
  for (const auto& action : actions.value()) {
    if (action.status != orbrand_ipc::ActionStatus::Pending) continue;
    (decided_here(action) ? kept : remote).push_back(&action);
  }
  // No action of this task is pending any more, so there is nothing left for the answer to decide.
  if (kept.empty() && remote.empty()) {
    too_late(bot, who);
    return;
  }

  const bool approve = *answer.decision == orbrand_vendra::Verdict::approve;
  // A comment of nothing but white space counts as no reason.
  const std::optional<std::string> reason = blank(answer.comment) ? std::nullopt : answer.comment;
  const auto& engine = link_.engine();
  std::vector<std::string> decided_titles;
  // Each proposal is decided on its own, and one failure does not stop the rest. Only titles whose
  // decision stands reach the notice.
  for (const auto* proposal : remote) {
    auto decided = engine.decide_by ? engine.decide_by(proposal->id, approve, who, reason)
                                    : base::Result<orbrand_ipc::Action>(base::fail("the daemon decides nothing here"));
    if (decided) {
      if (engine.announce_rule_suggestions) engine.announce_rule_suggestions(decided->bot);
      decided_titles.push_back(proposal->proposal.title);
      continue;
    }
    const std::string why = decided.error().to_string();
    // An error alone does not tell whether the decision was recorded, so the action is read again:
    // if it was decided via Vendra, only what followed the decision failed.
    auto now = link_.shared()->store()->lock()->action(proposal->id);
    if (now && now->decided_via == orbrand_ipc::DecidedVia::Vendra) {
      // The decision stands; carrying it out failed.
      log()->warn("vendra: carrying out {}, approved by {}: {}", proposal->id, who, why);
      decided_titles.push_back(proposal->proposal.title);
    } else {
      log()->info("vendra: {}'s answer for {} not used: {}", who, proposal->id, why);
    }
  }

  std::vector<std::string> lines;
  if (!decided_titles.empty()) {
    lines.push_back(text(approve ? "daemon.vendra.approved_there" : "daemon.vendra.rejected_there",
                         {{"who", who}, {"titles", joined(decided_titles, "; ")}}));
    if (reason) {
      const std::string comment = orbrand_vendra::cut(base::utf8::trim_white_space(*reason), comment_limit);
      lines.push_back(text("daemon.vendra.comment", {{"comment", comment}}));
    }
  }
  if (!kept.empty()) {
    std::vector<std::string> titles;
    for (const auto* proposal : kept) titles.push_back(proposal->proposal.title);
    lines.push_back(text("daemon.vendra.kept_here", {{"who", who}, {"titles", joined(titles, "; ")}}));
  }
  // Reached when nothing was kept here and no decision made through Vendra stands, for example
  // because every proposal was settled elsewhere in the meantime.
  if (lines.empty()) {
    too_late(bot, who);
    return;
  }
  log()->info("vendra: task {} answered in Vendra by {}: {} decided, {} kept here", answer.task, who,
              decided_titles.size(), kept.size());
  notice(bot, joined(lines, "\n"));
}

void Session::too_late(const std::string& bot, const std::string& who) {
  log()->info("vendra: {} answered in Vendra after it was decided in Orbrand; ignored", who);
  notice(bot, text("daemon.vendra.too_late", {{"who", who}}));
}

// A failure to append is only logged, as the decisions the line reports have already been made.
void Session::notice(const std::string& bot, const std::string& line) {
  const tavik_core::model::ItemContent item = tavik_core::model::Notice{.text = line, .is_error = false};
  if (auto appended = link_.shared()->append(bot, item); !appended)
    log()->error("vendra: {}", appended.error().to_string());
}

}  // namespace orbrand_engine::vendra
