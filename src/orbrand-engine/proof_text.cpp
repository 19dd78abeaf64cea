/*
 * Writes an audit record out as the list of titled, plain and indented lines that the PDF layout
 * takes. describe puts the heading and scope first, then has describe_action add a section for
 * each action, and closes with the state of the audit chain and the signing key's fingerprint.
 * Labels come from the language catalogue by key, while the record's own texts are inserted as
 * they are or shortened. Times are shown in the machine's local zone.
 */
#include "orbrand_engine/proof_text.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/characters.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_engine::proof {
namespace {

namespace line = proof_pdf::line;
using orbrand_i18n::format;
using orbrand_i18n::Lang;
using orbrand_i18n::lookup;

// The arguments of a tool call and an audit entry's detail are shown only as far as these.
constexpr std::size_t args_shown = 200;
constexpr std::size_t detail_shown = 160;

// Joins lambdas into one visitor by inheriting the call operator of each. An alternative that no
// lambda accepts stops the build, so a new kind of trigger, reason or scope has to be given its
// text here.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// At most `limit` characters of the text. A text of no more bytes than that is whole, which spares
// reading the characters of the short texts nearly every record is made of.
std::string_view shown(std::string_view text, std::size_t limit) {
  // Text never has more characters than bytes, so the first test cannot pass a text that is too
  // long. The result is a view into `text` and must not outlive it.
  return text.size() <= limit ? text : base::first_characters(text, limit);
}

// Time of day without the date, for the dense source and audit lines; the action's own times go
// through local, which has both.
std::string clock(const base::TimeZone& zone, base::Instant time) {
  return base::format_time("%H:%M:%S", zone.local_time(time.to_sys_seconds()));
}

// The wire name is the tail of the catalogue key, so renaming one, or adding one, calls for a
// matching entry in the catalogue.
std::string keyed(Lang lang, std::string_view prefix, std::string_view name) {
  std::string key(prefix);
  key += name;
  return lookup(lang, key);
}

// The login is left out when it would only repeat the name: name "Desk" with login "desk1" gives
// "Desk (desk1)", while equal values, or an empty name, give a single word.
std::string account_text(const Account& account) {
  if (account.name.empty()) return account.login;
  if (account.name == account.login) return account.name;
  return account.name + " (" + account.login + ")";
}

std::string via_text(Lang lang, orbrand_ipc::DecidedVia via, const std::optional<std::string>& decided_by) {
  // The decider's name is used for this one channel only; for others it is ignored, and without a
  // name this channel too gets its plain label.
  if (via == orbrand_ipc::DecidedVia::Vendra && decided_by)
    return format(lang, "daemon.proof.via.vendra_by", {{"name", *decided_by}});
  return keyed(lang, "daemon.proof.via.", orbrand_ipc::wire_name(via));
}

// Joins up to three times with a middle dot. The channel is told only together with a decision
// time, while the execution time stands alone: an action executed without a recorded decision
// shows as proposed and executed.
std::string times_text(Lang lang, const base::TimeZone& zone, const ProofAction& action) {
  std::string out = format(lang, "daemon.proof.proposed", {{"at", local(zone, action.created_at)}});
  if (action.decided_at) {
    out += " \u00B7 ";
    const std::string at = local(zone, *action.decided_at);
    if (action.decided_via) {
      const std::string via = via_text(lang, *action.decided_via, action.decided_by);
      out += format(lang, "daemon.proof.decided_via", {{"at", at}, {"via", via}});
    } else {
      out += format(lang, "daemon.proof.decided", {{"at", at}});
    }
  }
  if (action.executed_at) {
    out += " \u00B7 ";
    out += format(lang, "daemon.proof.executed", {{"at", local(zone, *action.executed_at)}});
  }
  return out;
}

std::string trigger_text(Lang lang, const orbrand_ipc::Trigger& trigger) {
  namespace t = orbrand_ipc::trigger;
  // std::visit needs the same result type from each lambda, so a new case has to return what
  // lookup and format return.
  return std::visit(
      Overloaded{
          [&](const t::Message&) { return lookup(lang, "daemon.proof.trigger.message"); },
          [&](const t::Routine& r) { return format(lang, "daemon.proof.trigger.routine", {{"name", r.name}}); },
          [&](const t::Vendra&) { return lookup(lang, "daemon.proof.trigger.vendra"); },
          [&](const t::Task& r) { return format(lang, "daemon.proof.trigger.task", {{"from", r.from}}); },
          [&](const t::TaskReply& r) { return format(lang, "daemon.proof.trigger.task_reply", {{"to", r.to}}); },
          [&](const t::Replay&) { return lookup(lang, "daemon.proof.trigger.replay"); },
          [&](const t::Workspace& r) {
            return format(lang, "daemon.proof.trigger.workspace", {{"thread", r.thread}});
          },
          [&](const t::Other& r) {
            // A trigger of unknown kind with no text is told as no trigger at all.
            if (r.trigger.empty()) return lookup(lang, "daemon.proof.trigger.none");
            return format(lang, "daemon.proof.trigger.other", {{"trigger", r.trigger}});
          },
      },
      trigger);
}

// The text a routine or a task started the run with; none for other triggers.
const std::string* trigger_quote(const orbrand_ipc::Trigger& trigger) {
  // The pointer leads into the trigger itself and is valid only as long as that is;
  // describe_action copies the text at once.
  if (const auto* routine = std::get_if<orbrand_ipc::trigger::Routine>(&trigger)) return &routine->prompt;
  if (const auto* task = std::get_if<orbrand_ipc::trigger::Task>(&trigger)) return &task->task;
  return nullptr;
}

std::string reason_text(Lang lang, const orbrand_policy::Reason& reason) {
  namespace r = orbrand_policy::reason;
  return std::visit(
      Overloaded{
          [&](const r::Locked&) { return lookup(lang, "daemon.proof.reason.locked"); },
          [&](const r::Default&) { return lookup(lang, "daemon.proof.reason.default"); },
          [&](const r::ClassRule&) { return lookup(lang, "daemon.proof.reason.class"); },
          [&](const r::DomainRule& d) { return format(lang, "daemon.proof.reason.domain", {{"domain", d.domain}}); },
          [&](const r::Giver&) { return lookup(lang, "daemon.proof.reason.giver"); },
          [&](const r::Mandate&) { return lookup(lang, "daemon.proof.reason.mandate"); },
          [&](const r::OnlyTo& d) { return format(lang, "daemon.proof.reason.only_to", {{"domain", d.domain}}); },
          [&](const r::AlwaysAsks&) { return lookup(lang, "daemon.proof.reason.always_asks"); },
      },
      reason);
}

// Gives a line such as "14:03:07  tool (!)  {...}", where "(!)" marks a call that did not succeed.
// The arguments are dumped whole and then cut, so what is shown may end in the middle of the JSON.
std::string source_line(const base::TimeZone& zone, const Source& source) {
  // A value built by hand may hold a number JSON cannot write; it is then shown as nothing.
  const std::string args = source.args.has_non_finite_number() ? std::string() : source.args.dump();
  std::string out = clock(zone, source.at);
  out += "  ";
  out += source.tool;
  if (!source.ok) out += " (!)";
  out += "  ";
  out += shown(args, args_shown);
  return out;
}

// The separators are written even when the decision is left out. With kind "call" and detail
// "propose: x" the line reads "#12 14:03:07 call  propose: x", with two spaces before the detail.
std::string audit_line(const base::TimeZone& zone, const orbrand_store::AuditRecord& entry) {
  std::string out = "#" + std::to_string(entry.id) + " ";
  // The log keeps its own text of the time; one that does not read is shown as it stands.
  if (auto at = base::Instant::parse_rfc3339(entry.at)) {
    out += clock(zone, *at);
  } else {
    out += entry.at;
  }
  out += ' ';
  out += entry.kind;
  out += ' ';
  // The detail often begins with the decision ("propose: …"); it is not said twice.
  if (entry.decision && !entry.detail.starts_with(*entry.decision)) out += *entry.decision;
  out += ' ';
  out += shown(entry.detail, detail_shown);
  return out;
}

// Appends one action's section: what it was and when, what started it, the proposal as approved,
// the checks and rule, then its sources and audit entries. Optional parts add no line when absent,
// and the last two groups bring their own gap and label, so no empty label is left behind.
void describe_action(Lang lang, const base::TimeZone& zone, const ProofAction& action,
                     std::vector<proof_pdf::Line>& out) {
  out.emplace_back(line::Heading{action.proposal.title});
  const std::string status = keyed(lang, "daemon.proof.status.", orbrand_ipc::wire_name(action.status));
  out.emplace_back(line::Text{format(lang, "daemon.proof.what",
                                     {{"bot", action.bot_name},
                                      {"class", orbrand_policy::label(action.klass, lang)},
                                      {"status", status}})});
  out.emplace_back(line::Text{format(lang, "daemon.proof.id", {{"id", action.id}})});
  out.emplace_back(line::Text{times_text(lang, zone, action)});
  out.emplace_back(line::Text{trigger_text(lang, action.trigger)});
  if (const std::string* quote = trigger_quote(action.trigger)) out.emplace_back(line::Indented{cut(lang, *quote)});
  for (const auto& asked : action.asked) {
    out.emplace_back(line::Text{lookup(lang, "daemon.proof.asked")});
    out.emplace_back(line::Indented{cut(lang, asked)});
  }

  out.emplace_back(line::Gap{});
  out.emplace_back(line::Text{lookup(lang, "daemon.proof.approved")});
  const auto& proposal = action.proposal;
  if (!proposal.recipients.empty()) {
    // Recipients share one line, joined by commas, and are not cut; wrapping spreads a long list
    // over several lines.
    std::string to;
    for (const auto& recipient : proposal.recipients) {
      if (!to.empty()) to += ", ";
      to += recipient;
    }
    out.emplace_back(line::Indented{format(lang, "daemon.proof.to", {{"to", to}})});
  }
  if (proposal.subject)
    out.emplace_back(line::Indented{format(lang, "daemon.proof.subject", {{"subject", *proposal.subject}})});
  // A body of nothing but white space counts as none, and trimming comes before the cut so that
  // blank space does not use up the allowance.
  if (const std::string_view body = base::utf8::trim_white_space(proposal.body); !body.empty())
    out.emplace_back(line::Indented{cut(lang, body)});
  // Only the result is cut, before it goes into the sentence; the label around it always stays
  // whole.
  if (action.result)
    out.emplace_back(line::Text{format(lang, "daemon.proof.result", {{"result", cut(lang, *action.result)}})});

  out.emplace_back(line::Gap{});
  out.emplace_back(line::Text{lookup(lang, "daemon.proof.checks")});
  // The absence of warnings is stated, so the section never ends at its label.
  if (action.checks.empty()) out.emplace_back(line::Indented{lookup(lang, "daemon.proof.no_checks")});
  // The warning sign is outside the PDF's encoding; win_ansi draws it as "!".
  for (const auto& check : action.checks) out.emplace_back(line::Indented{"\u26A0 " + check});
  const std::string rule = keyed(lang, "daemon.proof.decision.", orbrand_policy::wire_name(action.decision)) +
                           ": " + reason_text(lang, orbrand_ipc::told_reason(action.reason, action.always_asks));
  out.emplace_back(line::Text{format(lang, "daemon.proof.rule", {{"rule", rule}})});

  if (!action.sources.empty()) {
    out.emplace_back(line::Gap{});
    out.emplace_back(line::Text{lookup(lang, "daemon.proof.sources")});
    for (const auto& source : action.sources) {
      // Two lines for each source. The hash is never cut, and its four leading spaces are repeated
      // by wrap_line on continuation lines, which keeps a broken hash set in under its source.
      out.emplace_back(line::Indented{source_line(zone, source)});
      out.emplace_back(line::Indented{"    sha256 " + source.sha256});
    }
  }
  if (!action.audit.empty()) {
    out.emplace_back(line::Gap{});
    out.emplace_back(line::Text{lookup(lang, "daemon.proof.audit")});
    for (const auto& entry : action.audit) {
      out.emplace_back(line::Indented{audit_line(zone, entry)});
      out.emplace_back(line::Indented{"    hash " + entry.hash});
    }
  }
}

}  // namespace

// Day, month, year and time in the same order for each language; only the zone varies.
std::string local(const base::TimeZone& zone, base::Instant time) {
  return base::format_time("%d.%m.%Y %H:%M:%S", zone.local_time(time.to_sys_seconds()));
}

// A text within cut_length characters comes back unchanged. A longer one gets an ellipsis and a
// translated note in brackets, so the result can exceed cut_length. Comparing byte sizes is enough
// to tell, as `shown` returns a leading part of the text.
std::string cut(Lang lang, std::string_view text) {
  const std::string_view kept = shown(text, cut_length);
  if (kept.size() == text.size()) return std::string(text);
  std::string out(kept);
  out += "\u2026 (";
  out += lookup(lang, "daemon.proof.cut");
  out += ')';
  return out;
}

std::vector<proof_pdf::Line> describe(const ProofContent& content, std::string_view public_key_hex,
                                      const std::filesystem::path& json_path, std::string_view host_name,
                                      Lang lang) {
  // The zone is read once: a record of many proposals shows hundreds of times.
  const base::TimeZone zone = base::local_zone();
  std::vector<proof_pdf::Line> out;
  out.emplace_back(line::Title{lookup(lang, "daemon.proof.title")});
  out.emplace_back(line::Text{
      format(lang, "daemon.proof.made", {{"made", local(zone, content.made_at)}, {"version", content.orbrand}})});
  out.emplace_back(line::Text{lookup(lang, "daemon.proof.disclaimer")});
  // The host name belongs to the account's sentence, so without an account neither is shown.
  if (content.account)
    out.emplace_back(line::Text{format(lang, "daemon.proof.account",
                                       {{"account", account_text(*content.account)}, {"host", host_name}})});
  out.emplace_back(line::Gap{});

  const std::size_t count = content.actions.size();
  // A record of a single action needs no scope line, as its section says it all; the other two
  // scopes state their bounds or title and the number of actions.
  std::visit(Overloaded{
                 [](const scope::Action&) {},
                 [&](const scope::Period& period) {
                   out.emplace_back(line::Text{format(lang, "daemon.proof.period",
                                                      {{"from", local(zone, period.from)},
                                                       {"to", local(zone, period.to)},
                                                       {"count", count}})});
                 },
                 [&](const scope::Case& c) {
                   out.emplace_back(
                       line::Text{format(lang, "daemon.proof.case", {{"title", c.title}, {"count", count}})});
                 },
             },
             content.scope);

  if (content.actions.empty()) out.emplace_back(line::Text{lookup(lang, "daemon.proof.none")});
  for (const auto& action : content.actions) describe_action(lang, zone, action, out);

  out.emplace_back(line::Heading{lookup(lang, "daemon.proof.chain")});
  // The verdict is taken from the content as given; the chain is not checked again here.
  out.emplace_back(line::Text{lookup(lang, content.audit_intact ? "daemon.proof.intact" : "daemon.proof.broken")});
  if (content.audit_head)
    out.emplace_back(line::Text{format(lang, "daemon.proof.head",
                                       {{"id", content.audit_head->id}, {"hash", content.audit_head->hash}})});
  // The fingerprint is the first 16 hexadecimal digits of the SHA-256 of the key's bytes, in four
  // groups. A key text that is not hexadecimal leaves it empty.
  out.emplace_back(line::Text{format(lang, "daemon.proof.signed", {{"fingerprint", fingerprint(public_key_hex)}})});
  // Only the file's name is printed, so the reader's copy of the PDF does not reveal the folder it
  // was made in.
  out.emplace_back(line::Text{format(lang, "daemon.proof.verify", {{"file", json_path.filename().string()}})});
  return out;
}

// The text repeated at the foot of each page; the PDF writer adds the page number. Its time and
// version come from the content, so they match the opening lines of describe.
std::string footer(const ProofContent& content, Lang lang) {
  const base::TimeZone zone = base::local_zone();
  return format(lang, "daemon.proof.footer", {{"made", local(zone, content.made_at)}, {"version", content.orbrand}});
}

}  // namespace orbrand_engine::proof
