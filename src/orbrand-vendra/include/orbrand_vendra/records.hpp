#pragma once
// Every record that crosses the daemon link to Vendra's daemon API, in both directions. Answers
// are read from an already parsed JSON value; bodies are compact with members in declaration order.
// The descriptions live in records.cpp so that the toolkit is instantiated once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_vendra {

// ---- Read from the service

struct Agent {
  std::optional<std::string> external_id;
  std::string name;
  std::optional<std::string> instructions;
};

struct Workspace {
  std::string slug;
  std::optional<std::string> context;
};

struct Issue {
  std::string identifier;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> acceptance_criteria;
  std::optional<std::string> priority;
};

struct Task {
  std::string id;
  std::optional<std::string> lease_token;
  Agent agent;
  Workspace workspace;
  std::optional<Issue> issue;
};

struct WorkspaceRef {
  std::string slug;
};

struct AgentRef {
  std::optional<std::string> external_id;
  std::string name;
};

struct Registered {
  WorkspaceRef workspace;
  std::vector<AgentRef> agents;
};

enum class Verdict { approve, deny };

struct AnsweredBy {
  std::string name;
};

struct Answer {
  std::string task;
  std::string waiting_for;
  std::optional<Verdict> decision;
  std::optional<std::string> comment;
  std::optional<std::string> text;
  AnsweredBy answered_by;
  std::optional<std::string> answered_at;
};

struct Resumed {
  std::string lease_token;
  bool cancel_requested = false;
  std::optional<Answer> answer;
};

struct Ack {
  bool cancel_requested = false;
};

// ---- Written by the daemon

struct Actor {
  std::string external_id;
  std::string name;
  std::optional<std::string> description;
};

struct Message {
  std::uint32_t seq = 0;
  std::string type;
  std::optional<std::string> tool;
  std::optional<std::string> content;
};

struct Waiting {
  std::string waiting_for;
  std::string summary;
  std::vector<std::string> options;
  std::optional<std::string> details;

  // The body of "/tasks/{id}/await": the summary, details and options cut to what people are
  // shown, blank details and options left out. Never fails.
  base::json::Value body() const;
};

// The result of a heartbeat: the answers in the reply's order, or `gone` when the service no
// longer knows this daemon.
struct Beat {
  std::vector<Answer> answers;
  bool gone = false;
};

// ---- Reading answers (the whole record or an error with the reading rule's message)

base::Result<Task> read_task(const base::json::Value& value);
base::Result<Registered> read_registered(const base::json::Value& value);
base::Result<Resumed> read_resumed(const base::json::Value& value);
base::Result<Ack> read_ack(const base::json::Value& value);
base::Result<Answer> read_answer(const base::json::Value& value);

// The answers inside a heartbeat reply; entries that do not read are skipped. Never fails.
std::vector<Answer> answers(const base::json::Value& reply);

// At most `max` Unicode code points: a longer text keeps its first max - 1 and gets "…".
std::string cut(std::string_view text, std::size_t max);

// The `message` member of an error answer, when the text is a JSON object holding it as a string.
std::optional<std::string> refusal_message(std::string_view text);
// The `data` member of a claim's answer; null when the answer is no object or lacks it.
base::json::Value data_member(const base::json::Value& answer);

// ---- Request bodies, compact JSON

std::string register_body(std::string_view daemon_id, std::string_view name, std::string_view version,
                          const std::vector<Actor>& actors);
std::string daemon_id_body(std::string_view daemon_id);
std::string messages_body(const std::vector<Message>& messages);
std::string resume_body(std::string_view daemon_id, bool in_runtime);
std::string complete_body(std::string_view summary, std::optional<double> cost);
std::string fail_body(std::string_view error, bool retryable);
std::string await_body(const Waiting& waiting);

// The cost in US dollars as whole millionths, halves away from zero; none for a cost that is
// negative, infinite or not a number (negative zero counts as zero).
std::optional<std::uint64_t> cost_micros(double dollars);

}  // namespace orbrand_vendra
