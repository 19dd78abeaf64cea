// The why card's content and its two actions.

#include "orbrand_app/why.hpp"

#include <chrono>
#include <utility>

#include "base/time_format.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/request.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand::view::why {
namespace {

using orbrand_i18n::format;
using orbrand_i18n::lookup;
namespace trigger = orbrand_ipc::trigger;
namespace reason = orbrand_policy::reason;

// Inherits from every lambda it is given and merges their call operators into one overload set, so
// `std::visit` picks the lambda by the type the variant holds. An alternative that no lambda
// accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas in the braces, whose types cannot be written out by hand.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// How far back the period record reaches: 30 days.
constexpr std::chrono::seconds period{2'592'000};

}  // namespace

// Splits at each newline and drops one carriage return before it. The result has at least one
// line: an empty text gives one empty line, and "a\r\nb\n" gives "a", "b" and "".
Quote quote(std::string_view text) {
  Quote lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    // After a trailing newline `start` equals the text's size, which `find` and `substr` both
    // accept; the next pass adds the empty last line and ends the loop.
    start = end + 1;
  }
  return lines;
}

// Gives the sentence for what started the run, the quoted text behind it if there is one, and
// whether the run can be replayed. `face` copies that last value to decide on the replay action.
Started started(const orbrand_ipc::Trigger& trigger, orbrand_i18n::Lang lang) {
  return std::visit(
      Overloaded{
          [&](const trigger::Message&) { return Started{lookup(lang, "app.why.trigger_message"), {}, true}; },
          [&](const trigger::Routine& t) {
            return Started{format(lang, "app.why.trigger_routine", {{"name", t.name}}), quote(t.prompt), true};
          },
          [&](const trigger::Vendra& t) {
            // Stays unset without a task, since quoting an empty string would still give one blank
            // line.
            std::optional<Quote> detail;
            if (t.task) detail = quote(*t.task);
            return Started{lookup(lang, "app.why.trigger_vendra"), std::move(detail), true};
          },
          [&](const trigger::Task& t) {
            return Started{format(lang, "app.why.trigger_task", {{"from", t.from}}), quote(t.task), true};
          },
          [&](const trigger::TaskReply& t) {
            return Started{format(lang, "app.why.trigger_task_reply", {{"to", t.to}}), {}, true};
          },
          [&](const trigger::Replay&) { return Started{lookup(lang, "app.why.trigger_replay"), {}, false}; },
          [&](const trigger::Workspace&) { return Started{lookup(lang, "app.why.trigger_workspace"), {}, true}; },
          [&](const trigger::Other& t) {
            // An empty trigger has nothing to put in the sentence, so it gets a text of its own
            // and no replay.
            if (t.trigger.empty()) return Started{lookup(lang, "app.why.trigger_none"), {}, false};
            return Started{format(lang, "app.why.trigger_other", {{"trigger", t.trigger}}), {}, true};
          },
      },
      trigger);
}

// `Propose` leaves the switch for the final return, which also covers a value outside the
// enumerators. Without a default label, compilers can warn when a new decision is not handled
// here.
std::string decision_text(orbrand_policy::Decision decision, orbrand_i18n::Lang lang) {
  switch (decision) {
    case orbrand_policy::Decision::Allow: return lookup(lang, "app.why.allow");
    case orbrand_policy::Decision::AllowLogged: return lookup(lang, "app.why.allow_logged");
    case orbrand_policy::Decision::Propose: break;
  }
  return lookup(lang, "app.why.propose");
}

// Words the reason that `told_reason` returns for the recorded reason and the always-asks flag,
// not the recorded reason directly. Without a class, the label put into the default and class rule
// sentences is empty.
std::string rule_text(const orbrand_ipc::Explanation& explanation, std::optional<orbrand_policy::ActionClass> klass,
                      orbrand_i18n::Lang lang) {
  const std::string class_label = klass ? std::string(orbrand_policy::label(*klass, lang)) : std::string();
  const std::string decision = decision_text(explanation.decision, lang);
  // The giver's name is known only when a task started the run.
  const auto* task = std::get_if<trigger::Task>(&explanation.trigger);
  // Empty unless a task started the run; the giver, mandate and only-to sentences are the ones
  // that use it.
  const std::string name = task != nullptr ? task->from : std::string();
  return std::visit(
      Overloaded{
          [&](const reason::Locked&) { return lookup(lang, "app.why.locked"); },
          [&](const reason::Default&) {
            return format(lang, "app.why.default", {{"class", class_label}, {"decision", decision}});
          },
          [&](const reason::ClassRule&) {
            return format(lang, "app.why.class_rule", {{"class", class_label}, {"decision", decision}});
          },
          [&](const reason::DomainRule& r) {
            return format(lang, "app.why.domain_rule", {{"domain", r.domain}, {"decision", decision}});
          },
          [&](const reason::Giver&) { return format(lang, "app.why.giver", {{"name", name}}); },
          [&](const reason::Mandate& r) {
            return format(lang, r.mandate == orbrand_policy::Mandate::Look ? "app.why.mandate_look" : "app.why.mandate_draft",
                          {{"name", name}});
          },
          [&](const reason::OnlyTo& r) {
            return format(lang, "app.why.only_to", {{"name", name}, {"domain", r.domain}});
          },
          [&](const reason::AlwaysAsks&) { return lookup(lang, "app.why.always_asks"); },
      },
      orbrand_ipc::told_reason(explanation.reason, explanation.always_asks));
}

// Builds the whole card from one explanation. With none yet, it returns a default `Face` before
// `ready` is set. `decided` becomes the proof flag, and `notice` is optional text that takes the
// place of the blurb.
Face face(const orbrand_ipc::Explanation* explanation, std::optional<orbrand_policy::ActionClass> klass, bool decided,
          const std::string* notice, orbrand_i18n::Lang lang, const base::TimeZone& zone) {
  Face shown;
  if (explanation == nullptr) return shown;
  shown.ready = true;
  shown.action = explanation->action;
  shown.started = started(explanation->trigger, lang);
  for (const auto& text : explanation->asked) shown.asked.push_back(quote(text));
  shown.steps.reserve(explanation->steps.size());
  const std::string failed = lookup(lang, "app.why.failed");
  // A failed step keeps its place in the list and gets the failure word after the tool's name, as
  // in "shell (failed)" for a tool named "shell". Times are shown in the zone passed in.
  for (const auto& step : explanation->steps) {
    shown.steps.push_back(StepLine{
        .time = base::format_time("%H:%M:%S", zone.local_time(step.at.to_sys_seconds())),
        .tool = step.ok ? step.tool : step.tool + " (" + failed + ")",
        .failed = !step.ok,
        .detail = step.detail,
    });
  }
  for (const auto& text : explanation->said) shown.said.push_back(quote(text));
  shown.rule = rule_text(*explanation, klass, lang);
  // Set only when the explanation carries a second decision, so the card has no such line
  // otherwise.
  if (explanation->decided_then) {
    shown.changed = format(lang, "app.why.changed", {{"decision", decision_text(*explanation->decided_then, lang)}});
  }
  shown.audit_intact = explanation->audit_intact;
  shown.audit = lookup(lang, explanation->audit_intact ? "app.why.audit_ok" : "app.why.audit_broken");
  shown.replay = shown.started.replay;
  shown.proof = decided;
  // The notice wins over both blurbs, and the replay blurb wins over the proof one. A decided
  // action that can be replayed therefore shows the replay blurb until a notice exists.
  if (notice != nullptr) {
    shown.below = *notice;
  } else if (shown.replay) {
    shown.below = lookup(lang, "app.why.replay_blurb");
  } else if (shown.proof) {
    shown.below = lookup(lang, "app.why.proof_blurb");
  }
  // Without any action there is no row for the notice to sit under.
  if (!shown.replay && !shown.proof) shown.below.clear();
  return shown;
}

// Records the action under the request's id, so that the reply can be matched to it. Without a
// connection `send` returns no id, and the old notice stays.
void replay(Orbrand& view, const std::string& action) {
  State& s = view.state();
  if (const auto request =
          view.send(orbrand_ipc::request::Replay{.of = action, .instructions = std::nullopt, .model = std::nullopt})) {
    s.replay_requests[*request] = action;
    s.notices.erase(action);
  }
  view.render();
}

// With an action, asks for the proof of that one; without, asks for the record of the selected bot
// over the whole period. Does nothing while disconnected, not even a render.
void proof(Orbrand& view, std::optional<std::string> action) {
  if (!view.is_connected()) return;
  State& s = view.state();
  if (action) {
    const auto request = view.send(orbrand_ipc::request::Proof{
        .action = *action, .bot = std::nullopt, .from = std::nullopt, .to = std::nullopt});
    if (request) {
      s.proof_requests[*request] = *action;
      // `face` shows this in place of the blurb once it is passed in as the notice.
      s.notices[*action] = lookup(orbrand_i18n::CURRENT.get(), "app.why.proof_making");
    }
  } else {
    // Seconds are subtracted from the view's clock: at 1,700,000,000 the record starts at
    // 1,697,408,000. The end is left open.
    const auto from = base::Instant::from_unix(view.now().unix_seconds() - period.count());
    view.send(orbrand_ipc::request::Proof{.action = std::nullopt, .bot = s.selected, .from = from, .to = std::nullopt});
  }
  view.render();
}

}  // namespace orbrand::view::why
