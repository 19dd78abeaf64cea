#pragma once
// Why an action was proposed or taken: what started the run, what the user wrote, what the bot
// did and said before it, and what the rules decide now.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/reason.hpp"

namespace orbrand_ipc {

namespace trigger {

// The user's message started the run.
struct Message {
  friend bool operator==(const Message&, const Message&) = default;
};
struct Routine {
  std::string name;
  std::string prompt;
  friend bool operator==(const Routine&, const Routine&) = default;
};
// A task taken from Vendra; none when the task is no longer known.
struct Vendra {
  std::optional<std::string> task;
  friend bool operator==(const Vendra&, const Vendra&) = default;
};
// A task given by another bot: its name (its id once it no longer exists) and the task.
struct Task {
  std::string from;
  std::string task;
  friend bool operator==(const Task&, const Task&) = default;
};
// The answer to a task this bot gave: the name (or id) of the bot that was given it.
struct TaskReply {
  std::string to;
  friend bool operator==(const TaskReply&, const TaskReply&) = default;
};
// A replay of an earlier run.
struct Replay {
  friend bool operator==(const Replay&, const Replay&) = default;
};
// A coding task the bot started in Tavik Workspace was done: the workspace thread's id.
struct Workspace {
  std::string thread;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
// Anything else, as recorded; an empty `trigger` means the action was not made in a run.
struct Other {
  std::string trigger;
  friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace trigger

// What started a run. Tagged by `kind` on the wire: "message", "routine", "vendra", "task",
// "task_reply", "replay", "workspace", "other".
using Trigger = std::variant<trigger::Message, trigger::Routine, trigger::Vendra, trigger::Task, trigger::TaskReply,
                             trigger::Replay, trigger::Workspace, trigger::Other>;

// One tool call of a run, as the audit log recorded it.
struct ExplainStep {
  base::Instant at;
  std::string tool;
  std::optional<orbrand_policy::ActionClass> klass;  // none when the log holds no known class
  std::optional<orbrand_policy::Decision> decision;  // none when the log holds no known decision
  std::string detail;
  bool ok = false;

  friend bool operator==(const ExplainStep&, const ExplainStep&) = default;
};

struct Explanation {
  std::string action;  // the id of the action explained
  Trigger trigger;
  std::vector<std::string> asked;     // the user's messages from the start of the run, oldest first
  std::vector<ExplainStep> steps;     // the run's logged tool calls up to the action
  std::vector<std::string> said;      // the bot's last messages in the run, at most three
  orbrand_policy::Decision decision = orbrand_policy::Decision::Propose;  // what the rules decide now
  orbrand_policy::Reason reason;
  std::optional<orbrand_policy::Decision> decided_then;  // given only when the rules changed since
  bool audit_intact = false;
  // The tool asks every time, whatever the rules say, and that, not the rules, makes it a
  // proposal: `decision` is then "propose" and `reason` what the rules would have given. Written
  // only when true, last, so that readers that do not know it skip it.
  bool always_asks = false;

  friend bool operator==(const Explanation&, const Explanation&) = default;
};

// The reason to tell people: that the tool always asks, where that and not the rules made the
// proposal, else the rules' own. The kind "always_asks" itself is only read now, from the replies
// and signed records of an earlier build: readers that know only the seven kinds before it refuse
// it.
inline orbrand_policy::Reason told_reason(const orbrand_policy::Reason& rules, bool always_asks) {
  return always_asks ? orbrand_policy::Reason(orbrand_policy::reason::AlwaysAsks{}) : rules;
}

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::Routine> = base::json::record(
    "Routine",
    base::json::field("name", &orbrand_ipc::trigger::Routine::name),
    base::json::field("prompt", &orbrand_ipc::trigger::Routine::prompt));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::Vendra> =
    base::json::record("Vendra", base::json::field("task", &orbrand_ipc::trigger::Vendra::task));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::Task> = base::json::record(
    "Task",
    base::json::field("from", &orbrand_ipc::trigger::Task::from),
    base::json::field("task", &orbrand_ipc::trigger::Task::task));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::TaskReply> =
    base::json::record("TaskReply", base::json::field("to", &orbrand_ipc::trigger::TaskReply::to));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::Workspace> =
    base::json::record("Workspace", base::json::field("thread", &orbrand_ipc::trigger::Workspace::thread));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::trigger::Other> =
    base::json::record("Other", base::json::field("trigger", &orbrand_ipc::trigger::Other::trigger));

// A protocol message may also give the kind as its number, 0 to 7.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::Trigger> =
    base::json::tagged_union<orbrand_ipc::Trigger>("Trigger", "kind", "message", "routine", "vendra", "task",
                                                   "task_reply", "replay", "workspace", "other")
        .accepts_position();

template <>
inline constexpr auto base::json::describe<orbrand_ipc::ExplainStep> = base::json::record(
    "ExplainStep",
    base::json::field("at", &orbrand_ipc::ExplainStep::at),
    base::json::field("tool", &orbrand_ipc::ExplainStep::tool),
    base::json::field("class", &orbrand_ipc::ExplainStep::klass),
    base::json::field("decision", &orbrand_ipc::ExplainStep::decision),
    base::json::field("detail", &orbrand_ipc::ExplainStep::detail),
    base::json::field("ok", &orbrand_ipc::ExplainStep::ok))
    .array_minimum(6);

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Explanation> = base::json::record(
    "Explanation",
    base::json::field("action", &orbrand_ipc::Explanation::action),
    base::json::field("trigger", &orbrand_ipc::Explanation::trigger),
    base::json::field("asked", &orbrand_ipc::Explanation::asked),
    base::json::field("steps", &orbrand_ipc::Explanation::steps),
    base::json::field("said", &orbrand_ipc::Explanation::said),
    base::json::field("decision", &orbrand_ipc::Explanation::decision),
    base::json::field("reason", &orbrand_ipc::Explanation::reason),
    base::json::field("decided_then", &orbrand_ipc::Explanation::decided_then),
    base::json::field("audit_intact", &orbrand_ipc::Explanation::audit_intact),
    base::json::field("always_asks", &orbrand_ipc::Explanation::always_asks, base::json::only_when_true));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::trigger::Routine);
BASE_JSON_EXTERN(orbrand_ipc::trigger::Vendra);
BASE_JSON_EXTERN(orbrand_ipc::trigger::Task);
BASE_JSON_EXTERN(orbrand_ipc::trigger::TaskReply);
BASE_JSON_EXTERN(orbrand_ipc::trigger::Workspace);
BASE_JSON_EXTERN(orbrand_ipc::trigger::Other);
BASE_JSON_EXTERN(orbrand_ipc::Trigger);
BASE_JSON_EXTERN(orbrand_ipc::ExplainStep);
BASE_JSON_EXTERN(orbrand_ipc::Explanation);
