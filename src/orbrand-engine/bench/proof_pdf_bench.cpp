// The PDF writer's time per page for a short and a long document (it should not grow with the
// length), and an audit record of 500 proposals: its lines made and rendered, beside rendering
// the same lines alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbrand_engine/proof_pdf.hpp"
#include "orbrand_engine/proof_text.hpp"

namespace {

namespace pdf = orbrand_engine::proof_pdf;
namespace line = orbrand_engine::proof_pdf::line;
namespace proof = orbrand_engine::proof;

// Lines much like a record's: a heading, wrapped text, indented entries and gaps.
std::vector<pdf::Line> document(int blocks) {
  // One title and then seven lines a block, so 70 blocks make 491 lines.
  std::vector<pdf::Line> lines{line::Title{"Audit record"}};
  for (int b = 0; b < blocks; ++b) {
    lines.emplace_back(line::Heading{"Reply to Kari: invoice " + std::to_string(b)});
    lines.emplace_back(line::Text{"Bot: Inbox \u00B7 Kind: Send \u00B7 Status: carried out"});
    lines.emplace_back(line::Text{"Proposed 01.03.2026 10:10:00 \u00B7 decided 01.03.2026 10:15:02 in the app"});
    lines.emplace_back(line::Indented{"Hei Kari, takk for fakturaen. Bel\u00F8p 1 490 \u20AC er betalt i dag; "
                                      "kvitteringen (mai) ligger ved. Ha en fin dag videre, og god helg!"});
    lines.emplace_back(line::Gap{});
    lines.emplace_back(line::Indented{"\u26A0 First mail to kari@example.no"});
    // The 64 letters are as long as a SHA-256 in hex and have no space to break at, unlike the
    // text above.
    lines.emplace_back(line::Indented{"    sha256 " + std::string(64, 'a')});
  }
  return lines;
}

void render_pages(benchmark::State& state) {
  // The number of pages asked for, 10 or 1000 from the Arg calls below.
  const auto wanted = static_cast<std::size_t>(state.range(0));
  // A block takes about a seventh of a page; the count is then set so that the pages come out
  // exactly as wanted.
  int blocks = static_cast<int>(wanted) * 7;
  // Starts at 70 blocks for 10 pages and 7000 for 1000. The first loop below adds blocks until
  // there are enough pages, the second takes them away while there are too many. Both assign
  // `lines` as they go, so the lines rendered are the ones last counted.
  auto lines = document(blocks);
  auto pages = pdf::layout(lines).size();
  while (pages < wanted) pages = pdf::layout(lines = document(++blocks)).size();
  while (pages > wanted) pages = pdf::layout(lines = document(--blocks)).size();
  for (auto _ : state) {
    auto file = pdf::render("Audit record", "Orbrand audit record", lines);
    benchmark::DoNotOptimize(file);
  }
  state.counters["pages"] = static_cast<double>(pages);
  // The flags multiply the pages by the iterations, divide by the time and turn the result over,
  // which leaves seconds per page: 10 pages in 20 ms give 0.002.
  state.counters["time_per_page"] = benchmark::Counter(static_cast<double>(pages),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(render_pages)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// Everything that varies comes from n, so each run builds the same record.
proof::ProofAction action(int n) {
  proof::ProofAction a;
  // Adding n to a twelve-digit number keeps the last group of the id at twelve digits.
  a.id = "0190f0aa-1111-7000-8000-" + std::to_string(100000000000 + n);
  a.bot = "bot-1";
  a.bot_name = "Inbox";
  a.tool = "mail_send";
  a.klass = orbrand_policy::ActionClass::Send;
  a.proposal.title = "Reply to Kari: invoice " + std::to_string(n);
  a.proposal.recipients = {"kari@example.no"};
  a.proposal.subject = "Re: faktura";
  a.proposal.body = "Hei Kari,\ntakk for fakturaen. Bel\u00F8p 1 490 \u20AC er betalt i dag.\nHilsen Ola";
  a.status = orbrand_ipc::ActionStatus::Done;
  a.result = "sent";
  // Actions lie a minute apart, so the last, n = 499, comes 8 hours and 19 minutes after the
  // first. Each is decided 302 seconds after it was made and carried out one second later.
  const auto start = *base::Instant::from_unix(1772356200 + n * 60);
  a.created_at = start;
  a.decided_at = *start.plus_seconds(302);
  a.decided_via = orbrand_ipc::DecidedVia::App;
  a.executed_at = *start.plus_seconds(303);
  a.checks = {"First mail to kari@example.no"};
  a.trigger = orbrand_ipc::trigger::Routine{"Morning mail", "Answer the invoices that came overnight."};
  a.asked = {"Svar Kari"};
  // Three lookups, 10, 9 and 8 seconds before the proposal, so they come before what they led to.
  for (int s = 0; s < 3; ++s)
    a.sources.push_back({*start.plus_seconds(-10 + s), "mail_search",
                         base::json::Value::parse(R"({"q":"faktura","limit":5})").value(), std::string(64, 'a'),
                         true});
  a.reason = orbrand_policy::reason::DomainRule{"example.no"};
  for (int e = 0; e < 3; ++e) {
    orbrand_store::AuditRecord entry;
    // Three ids for each action with no overlap: action 0 has 0 to 2 and action 499 has 1497 to
    // 1499. That makes 1,500 entries, the number given to the audit head below.
    entry.id = n * 3 + e;
    // The digit is put after a fixed 0, so this gives a valid second only while e stays below 10.
    entry.at = "2026-03-01T09:15:0" + std::to_string(e) + ".000000+00:00";
    entry.kind = e == 0 ? "tool_call" : "proposal";
    entry.decision = "propose";
    entry.detail = "propose: mail_send to kari@example.no";
    entry.hash = std::string(64, 'c');
    a.audit.push_back(entry);
  }
  return a;
}

struct Record {
  proof::ProofContent content;
  std::vector<pdf::Line> lines;
  std::string footer;

  // The time zone is set before any text is made, so local times come out the same on any machine.
  // It stays set for the rest of the process.
  Record() {
    ::setenv("TZ", "Europe/Oslo", 1);
    // A day after the first action and later than the last one, so the record is made after all it
    // tells of.
    content.made_at = *base::Instant::from_unix(1772442000);
    content.orbrand = "0.38.2";
    content.scope = proof::scope::Period{std::nullopt, content.made_at, content.made_at};
    content.account = proof::Account{"ola", "Ola Nordmann"};
    for (int n = 0; n < 500; ++n) content.actions.push_back(action(n));
    content.audit_head = proof::AuditHead{1500, std::string(64, 'c')};
    content.audit_intact = true;
    // Lines and footer are made last, because they are drawn from the finished content.
    lines = proof::describe(content, std::string(64, '0'), "Audit record.json", "studio", orbrand_i18n::Lang::En);
    footer = proof::footer(content, orbrand_i18n::Lang::En);
  }
};

// Built by the first call, which comes before the timed loop, and then shared unchanged by both
// benchmarks below.
const Record& record() {
  static const Record r;
  return r;
}

// Lines and footer are ready beforehand, so this is the rendering alone. Taking its time from that
// of the next benchmark leaves the cost of making the text.
void render_record_lines(benchmark::State& state) {
  const auto& r = record();
  for (auto _ : state) {
    auto file = pdf::render("Audit record", r.footer, r.lines);
    benchmark::DoNotOptimize(file);
  }
  state.counters["lines"] = static_cast<double>(r.lines.size());
}
BENCHMARK(render_record_lines)->Unit(benchmark::kMillisecond);

void describe_and_render_record(benchmark::State& state) {
  const auto& r = record();
  for (auto _ : state) {
    // The same arguments as in Record, so both benchmarks render the same lines and their times
    // can be compared.
    const auto lines = proof::describe(r.content, std::string(64, '0'), "Audit record.json", "studio", orbrand_i18n::Lang::En);
    auto file = pdf::render("Audit record", proof::footer(r.content, orbrand_i18n::Lang::En), lines);
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(describe_and_render_record)->Unit(benchmark::kMillisecond);

}  // namespace
