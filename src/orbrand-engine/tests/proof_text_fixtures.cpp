/*
 * Builds a fixed audit record for the tests and turns a record's laid-out lines into plain strings
 * they can compare. A test takes the filled-in proposal, changes what it is about, and has it
 * wrapped in a constant frame of date, version and account. The frame takes its scope and newest
 * audit hash from the proposal, so the two agree. Changes to these values show up in the expected
 * texts of the tests that use them.
 */
#include "proof_text_fixtures.hpp"

#include <type_traits>
#include <variant>

#include "proof_fixtures.hpp"
#include "testing/must.hpp"

namespace proof_text_fixtures {

namespace proof = orbrand_engine::proof;
using proof_fixtures::at;

proof::ProofAction proposal() {
  proof::ProofAction a;
  a.id = "0190f0aa-1111-7000-8000-0000000abcde";
  a.bot = "bot-1";
  a.bot_name = "Inbox";
  a.tool = "mail_send";
  a.klass = orbrand_policy::ActionClass::Send;
  a.proposal.title = "Reply to Kari: invoice 1042";
  a.proposal.recipients = {"kari@example.no", "per@example.no"};
  a.proposal.subject = "Re: faktura 1042";
  // The white space around the body is there to be trimmed; the line break inside it must survive.
  a.proposal.body = " \n Hei Kari,\nbetalt i dag.\n\t";
  a.payload = MUST(base::json::Value::parse(R"({"to":["kari@example.no"]})"));
  a.status = orbrand_ipc::ActionStatus::Done;
  a.result = "sent";
  a.created_at = at("2026-03-01T09:10:00Z");
  a.decided_at = at("2026-03-01T09:15:02.700Z");
  a.decided_via = orbrand_ipc::DecidedVia::App;
  a.executed_at = at("2026-03-01T09:15:03Z");
  a.checks = {"First mail to kari@example.no", "The account number changed"};
  a.trigger = orbrand_ipc::trigger::Routine{"Morning mail", "Answer the invoices that came overnight."};
  a.asked = {"Svar Kari"};
  a.sources = {{at("2026-03-01T09:09:58.250Z"), "mail_search",
                MUST(base::json::Value::parse(R"({"q":"faktura","limit":5})")), std::string(64, 'a'), true},
               {at("2026-03-01T09:09:59Z"), "mail_read", MUST(base::json::Value::parse(R"({"id":"m1"})")),
                std::string(64, 'b'), false}};
  a.decision = orbrand_policy::Decision::Propose;
  a.reason = orbrand_policy::reason::DomainRule{"example.no"};
  const auto first =
      proof_fixtures::entry(1, std::string(orbrand_store::audit_start_hash), "tool_call", "mail_search q=faktura");
  // Chained to the first entry by its hash, so the order of these two matters.
  const auto second = proof_fixtures::entry(2, first.hash, "proposal", "propose: Reply to Kari");
  a.audit = {first, second};
  return a;
}

proof::ProofContent one(proof::ProofAction action) {
  proof::ProofContent c;
  c.made_at = at("2026-03-02T09:00:00Z");
  c.orbrand = "0.38.2";
  c.scope = proof::scope::Action{action.id};
  c.account = proof::Account{"ola", "Ola Nordmann"};
  // Read before the proposal is moved from below. Without audit entries a made-up hash of 64 f's
  // stands in.
  c.audit_head = proof::AuditHead{2, action.audit.empty() ? std::string(64, 'f') : action.audit.back().hash};
  c.actions = {std::move(action)};
  c.audit_intact = true;
  return c;
}

proof::ProofContent record() { return one(proposal()); }

std::vector<std::string> shown(const std::vector<orbrand_engine::proof_pdf::Line>& lines) {
  namespace line = orbrand_engine::proof_pdf::line;
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The lambda names its return type because std::visit needs one type for all kinds, and a bare
    // "gap" would be a character pointer.
    out.push_back(std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, line::Title>) return "title: " + v.text;
          if constexpr (std::is_same_v<T, line::Heading>) return "heading: " + v.text;
          if constexpr (std::is_same_v<T, line::Text>) return "text: " + v.text;
          if constexpr (std::is_same_v<T, line::Indented>) return "indented: " + v.text;
          if constexpr (std::is_same_v<T, line::Gap>) return "gap";
        },
        l));
  }
  return out;
}

}  // namespace proof_text_fixtures
