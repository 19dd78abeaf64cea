/*
 * Builds audit record contents with fixed values, so that tests can compare the written JSON byte
 * for byte and read it back. The rich record starts from log entries whose hashes chain, puts them
 * in an action and the action in the content; the bare one leaves the optional parts unset. A text
 * helper cuts one member out of the indented JSON the writer gives. The benchmark record takes
 * another path: it fills a real store, reads entries back from it and signs the result with the
 * caller's vault.
 */
#include "proof_fixtures.hpp"

#include <sstream>

#include "orbrand_store/store.hpp"
#include "testing/must.hpp"

namespace proof_fixtures {

namespace proof = orbrand_engine::proof;

base::Instant at(std::string_view rfc3339) { return MUST(base::Instant::parse_rfc3339(rfc3339)); }

// The last digit of the id becomes the last digit of the seconds: id 12 is stamped 09:15:02, the
// same as id 2. The kind `tool_call` alone carries a tool.
orbrand_store::AuditRecord entry(std::int64_t id, std::string prev_hash, std::string kind, std::string detail,
                                 std::optional<std::string> run) {
  orbrand_store::AuditRecord record;
  record.id = id;
  record.at = "2026-03-01T09:15:0" + std::to_string(id % 10) + ".000000+00:00";
  record.kind = std::move(kind);
  record.bot = "bot-1";
  record.run = std::move(run);
  record.tool = record.kind == "tool_call" ? std::optional<std::string>("mail_send") : std::nullopt;
  record.klass = "send";
  record.decision = "propose";
  record.detail = std::move(detail);
  record.ok = true;
  record.prev_hash = std::move(prev_hash);
  // Hashed last, when the previous hash, the time and the other fields have their final values; a
  // field changed after this leaves a hash that no longer fits. The id is not handed to the hash.
  const orbrand_store::AuditEntry fields{record.kind, record.bot,      record.run,    record.tool,
                                         record.klass, record.decision, record.detail, record.ok};
  record.hash = orbrand_store::audit_hash(record.prev_hash, record.at, fields);
  return record;
}

proof::ProofAction action(std::string id, std::vector<orbrand_store::AuditRecord> audit) {
  proof::ProofAction a;
  a.id = std::move(id);
  a.bot = "bot-1";
  a.bot_name = "Inbox";
  a.tool = "mail_send";
  a.klass = orbrand_policy::ActionClass::Send;
  a.proposal.title = "Reply to Kari: invoice 1042";
  a.proposal.recipients = {"kari@example.no"};
  a.proposal.subject = "Re: faktura 1042";
  // Tab, line feeds, quotes, a backslash and two control characters need escaping in JSON; the
  // slash, the dash, the letters and the emoji may stand as they are.
  a.proposal.body = "Hei Kari,\n\ttakk – betalt i dag. \"Sitat\" \\ / æøå 🧾\u0001\u001f";
  a.proposal.flags = {{orbrand_ipc::FlagKind::FirstRecipient, "kari@example.no", "", std::nullopt},
                      {orbrand_ipc::FlagKind::AccountChanged, "1234.56.78903", "example.no", "9876.54.32109"}};
  a.payload = MUST(base::json::Value::parse(
      R"({"to":["kari@example.no"],"body":"Hei","cc":[],"headers":{},"count":3,"ratio":1.5,"draft":false,"none":null})"));
  a.status = orbrand_ipc::ActionStatus::Done;
  a.result = "sent";
  a.created_at = at("2026-03-01T09:15:02.481920Z");
  a.decided_at = at("2026-03-01T09:20:00Z");
  a.decided_via = orbrand_ipc::DecidedVia::Vendra;
  a.decided_by = "Ola Nordmann";
  a.executed_at = at("2026-03-01T09:20:00.5Z");
  a.checks = {"First mail to kari@example.no", "The account number changed"};
  a.trigger = orbrand_ipc::trigger::Routine{"Morning mail", "Answer invoices"};
  a.asked = {"Svar Kari"};
  // The second step has no class, no decision and an empty detail, and it failed, so one action
  // shows the optional members both filled and absent.
  a.steps = {{at("2026-03-01T09:15:00Z"), "mail_search", orbrand_policy::ActionClass::Read,
              orbrand_policy::Decision::Allow, "3 hits", true},
             {at("2026-03-01T09:15:01Z"), "mail_send", std::nullopt, std::nullopt, "", false}};
  a.sources = {{at("2026-03-01T09:15:00.123Z"), "mail_search", MUST(base::json::Value::parse(R"({"q":"faktura"})")),
                std::string(64, 'a'), true}};
  a.decision = orbrand_policy::Decision::Propose;
  a.reason = orbrand_policy::reason::DomainRule{"example.no"};
  a.audit = std::move(audit);
  return a;
}

proof::ProofContent rich_content() {
  proof::ProofContent c;
  c.made_at = at("2026-03-02T10:00:00.123456789Z");
  c.orbrand = "0.38.2";
  c.scope = proof::scope::Action{"0190f0aa-1111-7000-8000-000000000001"};
  c.account = proof::Account{"ola", "Ola Nordmann"};
  // The start hash opens the chain and the second entry takes over the first one's hash. The head
  // below has to name the last entry, id 2, with that entry's hash.
  const auto first = entry(1, std::string(orbrand_store::audit_start_hash), "tool_call", "mail_search");
  const auto second = entry(2, first.hash, "proposal", "proposed 00000001");
  c.actions = {action("0190f0aa-1111-7000-8000-000000000001", {first, second})};
  c.audit_head = proof::AuditHead{2, second.hash};
  c.audit_intact = true;
  return c;
}

proof::ProofContent bare_content() {
  proof::ProofContent c;
  c.made_at = at("2026-03-31T22:00:00Z");
  c.orbrand = "0.38.2";
  // At +01:00 the start is midnight before 1 March, and at +02:00 the end is midnight after 31
  // March: one local month across a change to summer time.
  c.scope = proof::scope::Period{std::nullopt, at("2026-02-28T23:00:00Z"), at("2026-03-31T22:00:00Z")};
  c.audit_intact = true;
  return c;
}

// Works on lines and parses nothing, so it needs one member to a line, as payload_text writes
// them. The indent tells members of the same name at different depths apart, and the first match
// alone is cut.
std::string without_member(std::string_view text, int indent, std::string_view name) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string opening = std::string(static_cast<std::size_t>(indent), ' ') + "\"" + std::string(name) + "\": ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(opening)) continue;
    std::size_t last = i;
    // The last character before a possible comma tells whether the value runs on. `[],` gives `]`
    // and ends on its own line; `{` runs to the `}` at the same indent, since nested closings
    // stand deeper.
    const char open = lines[i].back() == ',' ? lines[i][lines[i].size() - 2] : lines[i].back();
    if (open == '{' || open == '[') {
      const std::string closing = std::string(static_cast<std::size_t>(indent), ' ') + (open == '{' ? "}" : "]");
      while (last + 1 < lines.size() && !lines[last].starts_with(closing)) ++last;
    }
    // A member without a comma was the last of its object, so the line before must give up its
    // own. Cutting `audit_intact` from the bare record takes the comma after `"audit_head": null`.
    // Before an only member stands the opening brace, which has none to lose.
    const bool had_comma = lines[last].back() == ',';
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    if (!had_comma && i > 0 && lines[i - 1].back() == ',') lines[i - 1].pop_back();
    break;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  return out;
}

std::string large_log_record(const std::filesystem::path& database, orbrand_vault::Vault& vault) {
  auto store = orbrand_store::Store::open(database);
  if (!store.ok()) std::abort();
  for (int i = 0; i < 100000; ++i) {
    orbrand_store::AuditEntry entry{i % 3 == 0 ? "tool_call" : "proposal", "bot-" + std::to_string(i % 50),
                                    "run-" + std::to_string(i / 20), "mail_send", "send", "propose",
                                    "entry " + std::to_string(i) + " of the benchmark log", true};
    if (!store->audit(entry).ok()) std::abort();
  }
  proof::ProofContent content;
  content.made_at = base::Instant::now();
  content.orbrand = "bench";
  content.scope = proof::scope::Period{std::nullopt, base::Instant::now(), base::Instant::now()};
  for (int a = 0; a < 20; ++a) {
    proof::ProofAction action;
    action.id = "action-" + std::to_string(a);
    action.bot = action.bot_name = "bot";
    action.tool = "mail_send";
    action.proposal.title = "Reply";
    action.trigger = orbrand_ipc::trigger::Message{};
    action.reason = orbrand_policy::reason::Default{};
    // Takes every 50th entry and counts on ids that run from 1 without gaps: proposal 0 starts at
    // id 1, proposal 1 at 5001, and the last quote is 1 + 1999 * 50 = 99951, still inside the log.
    for (int e = 0; e < 100; ++e) action.audit.push_back(**store->audit_record(1 + (a * 100 + e) * 50));
    content.actions.push_back(std::move(action));
  }
  // Read after the last append, so that the head names the end of the log. The intact flag below
  // is set by hand; the chain is not walked here.
  const auto head = *store->audit_head();
  content.audit_head = proof::AuditHead{head->id, head->hash};
  content.audit_intact = true;
  return MUST(proof::signed_file(content, vault));
}

}  // namespace proof_fixtures
