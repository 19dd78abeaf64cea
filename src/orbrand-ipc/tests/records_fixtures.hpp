/*
 * Builds the sample records that the error and oracle tests share. Each function returns a fresh
 * value, so a test can change its copy without touching another's. The fuller records start from
 * the plain ones: busy_bot() from quiet_bot() and decided_action() from pending_action(), so a
 * change to a plain record reaches both. Times and payloads go through at() and json(), which
 * unwrap their results unchecked and so need well-formed literals. The oracle test lists the
 * members these records are written with, so setting or clearing an optional field here can change
 * what it expects.
 */
#pragma once
// Sample records shared by the record tests.

#include <string>
#include <string_view>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_ipc/status.hpp"

namespace records_test {

inline base::Instant at(std::string_view rfc3339) { return base::Instant::parse_rfc3339(rfc3339).value(); }

inline base::json::Value json(std::string_view text) { return base::json::Value::parse(text).value(); }

// A bot with no model, no thread message, no budgets, no alias and no run going on.
inline orbrand_ipc::Bot quiet_bot() {
  orbrand_ipc::Bot bot;
  // The same id is the bot of pending_action(), so the two samples belong together.
  bot.id = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
  bot.name = "Post";
  bot.role = "Answers mail";
  bot.instructions = "Never pay anything.";
  bot.agent = orbrand_ipc::AgentKind::Claude;
  bot.color = 3;
  bot.status = orbrand_ipc::BotStatus::Idle;
  bot.created_at = at("2025-03-01T08:15:30Z");
  return bot;
}

// A bot with every field set, a run going on.
inline orbrand_ipc::Bot busy_bot() {
  // Only what differs from the quiet bot is set below. Id, role, instructions, agent, colour and
  // creation time are carried over.
  orbrand_ipc::Bot bot = quiet_bot();
  bot.model = "anthropic/claude-sonnet";
  bot.status = orbrand_ipc::BotStatus::Running;
  bot.last_line = "Sent the invoice to Kari.";
  bot.pending = 2;
  bot.last_activity_at = at("2025-03-02T09:00:00.120Z");
  // One rule without a recipient domain and one with it. The oracle test expects the member to be
  // left out of the first rule, so the order and content of these two decide its expected names.
  bot.policy.rules = {
      {orbrand_policy::ActionClass::Send, std::nullopt, orbrand_policy::Decision::Propose},
      {orbrand_policy::ActionClass::Send, "*.example.no", orbrand_policy::Decision::Allow},
  };
  bot.run_token_budget = 1000000;
  bot.daily_budget_usd = 2.5;
  bot.spent_today_usd = 0.75;
  bot.browser_domains = {"example.no", "finn.no"};
  bot.delegates = true;
  bot.rehearsal = true;
  bot.mail_alias = "post@example.no";
  bot.confidential = {"lawyer.no", "salary"};
  bot.redact_ids = false;
  // Written as a member only when set, which is why the oracle test adds run_started_at for this
  // bot and not for the quiet one.
  bot.run_started_at = at("2025-03-02T09:00:01.000001Z");
  return bot;
}

// A pending action made in a run, belonging to no case.
inline orbrand_ipc::Action pending_action() {
  orbrand_ipc::Action action;
  action.id = "0190a5c3-0000-7000-8000-000000000001";
  action.bot = "0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d";
  action.run = "0190a5c3-0000-7000-8000-0000000000aa";
  action.tool = "gmail_send";
  // Written as the member `class`, a word C++ reserves and so cannot use as a field name.
  action.klass = orbrand_policy::ActionClass::Send;
  // The members are deliberately not in alphabetical order, with b before a: the oracle test
  // expects them written in the order given here.
  action.payload = json(R"({"to":["kari@example.no"],"subject":"Hei","body":"Takk!","b":1,"a":2})");
  action.proposal.title = "Send mail to Kari";
  action.proposal.recipients = {"Kari Nordmann <kari@example.no>"};
  action.proposal.subject = "Hei";
  action.proposal.body = "Takk!";
  action.status = orbrand_ipc::ActionStatus::Pending;
  action.created_at = at("2025-03-01T10:00:00Z");
  return action;
}

// An action decided in Vendra, carried out, put in a case and with every optional field.
inline orbrand_ipc::Action decided_action() {
  orbrand_ipc::Action action = pending_action();
  action.status = orbrand_ipc::ActionStatus::Rejected;
  action.result = "taken back";
  action.decided_at = at("2025-03-01T10:05:00Z");
  action.executed_at = at("2025-03-01T10:06:00Z");
  action.execute_at = at("2025-03-01T10:07:00Z");
  action.decided_via = orbrand_ipc::DecidedVia::Vendra;
  action.decided_by = "Ola";
  // Written as the member `case`, another reserved word in C++.
  action.case_id = "0190a5c3-0000-7000-8000-0000000000cc";
  action.reject_reason = orbrand_ipc::RejectReason::WrongRecipient;
  action.proposal.attachments = {"faktura.pdf (12 KB)"};
  // The first flag has an empty detail and no previous value, the second has both. The oracle test
  // expects the empty detail to be written and the absent previous value to be left out.
  action.proposal.flags = {
      {orbrand_ipc::FlagKind::FirstRecipient, "kari@example.no", "", std::nullopt},
      {orbrand_ipc::FlagKind::AccountChanged, "1234.56.78903", "example.no", "9876.54.32109"},
  };
  return action;
}

inline orbrand_ipc::Explanation full_explanation() {
  orbrand_ipc::Explanation e;
  // The id of pending_action(), so the explanation refers to that sample.
  e.action = "0190a5c3-0000-7000-8000-000000000001";
  e.trigger = orbrand_ipc::trigger::Routine{"Morning mail", "Answer what came in overnight"};
  e.asked = {"Answer Kari"};
  // The second step has neither class nor decision. Unlike a rule's recipient domain, both members
  // are still expected in the written step.
  e.steps = {{at("2025-03-01T09:59:00Z"), "gmail_read", orbrand_policy::ActionClass::Read,
              orbrand_policy::Decision::Allow, "read 3 mails", true},
             {at("2025-03-01T10:00:00Z"), "gmail_send", std::nullopt, std::nullopt, "", false}};
  e.said = {"I drafted an answer."};
  e.decision = orbrand_policy::Decision::Propose;
  e.reason = orbrand_policy::reason::DomainRule{"*.example.no"};
  // Differs from the decision set above, so a mix-up of the two fields changes the record.
  e.decided_then = orbrand_policy::Decision::Allow;
  e.audit_intact = true;
  return e;
}

}  // namespace records_test
