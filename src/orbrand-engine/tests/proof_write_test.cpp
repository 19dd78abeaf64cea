// Writing audit records over a real store in a temporary home, the memory vault and a double of
// the explanations (fixed explanations and recorded calls): what one record holds, the labels and
// file names, the period's selection, refusals and failures that leave no file, the notice in the
// bot's thread, concurrent writes of one label, and the files checked by python3's json, hashlib
// and nacl and by pdftotext.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "orbrand_engine/proof_write.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace proof = orbrand_engine::proof;
using orbrand_ipc::Action;
using orbrand_ipc::ActionStatus;
using orbrand_ipc::DecidedVia;

base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }
base::json::Value js(std::string_view text) { return MUST(base::json::read<base::json::Value>(text)); }

// Fixed explanations and recorded calls; counts how often each bot's calls were read.
class Double final : public proof::Explanations {
 public:
  // Answers any action id with the same fixed explanation, so a record's trigger, asked and steps
  // are known in advance. Only the id and decided_then vary. The lock is needed because several
  // writers may share one double at once.
  base::Result<orbrand_ipc::Explanation> explain(std::string_view action) override {
    std::lock_guard lock(mutex_);
    if (explain_error) return base::fail(*explain_error);
    orbrand_ipc::Explanation e;
    e.action = std::string(action);
    e.trigger = orbrand_ipc::trigger::Routine{"Morning mail", "Read the inbox"};
    e.asked = {"Answer Kari"};
    e.steps = {orbrand_ipc::ExplainStep{at("2026-03-02T08:00:05Z"), "testpost_read", orbrand_policy::ActionClass::Read,
                                        orbrand_policy::Decision::Allow, "read 2 mails", true}};
    e.decision = orbrand_policy::Decision::Propose;
    // Copied even when unset. A test that sets it to AllowLogged, while decision stays Propose,
    // can tell which of the two the record took.
    e.decided_then = decided_then;
    return e;
  }
  // Returns one list per window, in the order of the windows. Both ends of a window count: for
  // 08:00:00 to 08:00:12 a call at 08:00:12 is in and one at 08:00:12.5 is out.
  base::Result<std::vector<std::vector<proof::RecordedCall>>> calls_in(orbrand_store::Store&, std::string_view bot,
                                                                       std::span<const proof::Window> windows) override {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so a read that fails is counted too.
    ++reads[std::string(bot)];
    if (calls_error) return base::fail(*calls_error);
    std::vector<std::vector<proof::RecordedCall>> out;
    for (const auto& window : windows) {
      // The list is added before the calls are filtered, so a window without calls still has its
      // empty list and result i keeps belonging to window i.
      auto& list = out.emplace_back();
      // Indexing the map adds an empty list for a bot the test gave no calls, so such a bot gets
      // empty lists and not an error.
      for (const auto& call : calls[std::string(bot)])
        if (call.at >= window.from && call.at <= window.until) list.push_back(call);
    }
    return out;
  }

  // Held inside the two methods only. Tests set the members below directly, so they must do that
  // before any writer runs in another thread.
  std::mutex mutex_;
  std::optional<std::string> explain_error;
  std::optional<std::string> calls_error;
  std::optional<orbrand_policy::Decision> decided_then;
  // Keyed by bot id. A test fills it after making its bots, since the ids come from the store.
  std::map<std::string, std::vector<proof::RecordedCall>> calls;
  std::map<std::string, int> reads;
};

// A keychain that cannot be reached.
class UnreachableVault final : public orbrand_vault::Vault {
 public:
  base::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return base::fail("the keychain is locked");
  }
  base::Result<void> set(std::string_view, std::string_view, std::string_view) override {
    return base::fail("the keychain is locked");
  }
  base::Result<void> delete_(std::string_view, std::string_view) override { return base::fail("the keychain is locked"); }
};

// Everything one test needs, each with its own home. The order of the members matters: later
// initialisers use earlier ones (folders uses home, signing_vault uses vault), and destruction
// runs backwards, so the home goes after the world's hold on the store.
struct World {
  testing_support::TempHome home;
  // Labels carry local days, so the zone is fixed rather than taken from the machine. Oslo is one
  // hour ahead of UTC in winter and two from 29 March 2026, and the tests use dates on both sides
  // of that change.
  testing_support::ScopedTz tz{"Europe/Oslo"};
  // The store's time in whole seconds. It stands still until a test sets it, and it is atomic
  // because the store reads it through its own callback.
  std::shared_ptr<std::atomic<std::int64_t>> clock =
      std::make_shared<std::atomic<std::int64_t>>(at("2026-03-02T08:00:00Z").unix_seconds());
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  // Kept for the life of the world, so that the receiving ends made together with shared are not
  // destroyed while writers use it.
  std::optional<orbrand_engine::Shared::Receivers> receivers;
  std::shared_ptr<orbrand_vault::Memory> vault = std::make_shared<orbrand_vault::Memory>();
  // The vault handed to the writer. It starts as the same object as vault; a test may replace it
  // to make signing fail, while verified() goes on reading vault.
  std::shared_ptr<orbrand_vault::Vault> signing_vault = vault;
  std::shared_ptr<Double> explanations = std::make_shared<Double>();
  fs::path folders = home.path() / "Orbrand";
  fs::path records = folders / "Audit records";
  // The PDF step. A test replaces it to fail, or to look at the folder in the middle of a write.
  proof::Render render = orbrand_engine::proof_pdf::render;

  // The language is global to the process, so it is set here and again in the destructor. A test
  // that switches to Norwegian then leaves nothing behind for the next one, even when an assertion
  // ends it early.
  World() {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    // The callback captures this copy of the pointer and not the world itself, so the clock lives
    // at least as long as the store that calls it.
    auto source = clock;
    store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(
        home.path() / "orbrand.db", {.clock = [source] { return *base::Instant::from_unix(source->load()); }})));
    auto made = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>());
    shared = std::move(made.shared);
    receivers.emplace(std::move(made.receivers));
  }
  ~World() { orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En); }

  // Time may be set backwards as well as forwards. Tests use that to store proposals in another
  // order than that of their decisions.
  void set_clock(std::string_view time) { clock->store(at(time).unix_seconds()); }

  // Built anew for each write from the members as they are then, so a vault or render function
  // replaced beforehand takes effect in the next call.
  proof::Writer writer() {
    return proof::Writer({shared, signing_vault, explanations, "0.38.2", folders, render});
  }

  std::string bot(const std::string& name) { return MUST(store->lock()->create_bot(
        orbrand_ipc::NewBot{name, "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id; }
  // The run begins at the given time because the clock is set first. That start matters later: it
  // opens the window of calls a record counts as sources.
  std::string run(const std::string& bot, std::string_view when) {
    set_clock(when);
    auto locked = store->lock();
    return MUST(locked->start_run(MUST(locked->bot(bot)), "routine:r1"));
  }
  // The entry carries no time of its own here; it is placed in time by setting the clock before
  // the store writes it.
  void audit(std::string_view when, orbrand_store::AuditEntry entry) {
    set_clock(when);
    MUST(store->lock()->audit(entry));
  }
  // A pending proposal made at the time.
  Action propose(const std::string& bot, std::optional<std::string> run, std::string_view when,
                 const std::string& title = "Send the answer", std::vector<orbrand_ipc::Flag> flags = {}) {
    set_clock(when);
    orbrand_store::NewAction a;
    a.bot = bot;
    a.run = std::move(run);
    a.tool = "testpost_send";
    a.proposal.title = title;
    a.proposal.recipients = {"kari@example.no"};
    a.proposal.subject = "Re: invoice";
    a.proposal.body = "Paid.";
    a.proposal.flags = std::move(flags);
    // Stands in for a content hash: title and time together, so proposals that differ in either
    // have different values.
    a.content_hash = title + std::string(when);
    a.payload = js(R"({"to":"kari@example.no","text":"Paid."})");
    a.klass = orbrand_policy::ActionClass::Send;
    return MUST(store->lock()->propose(a)).action;
  }
  // Approved (carried out later) or rejected at the time.
  Action decide(const Action& a, std::string_view when, bool approve = true) {
    // The decision time comes from the clock, so it must be set before the store is called. An
    // approval is given the proposal's own text back and no time to carry it out, which leaves the
    // action Executing rather than Scheduled.
    set_clock(when);
    auto locked = store->lock();
    if (approve) return *MUST(locked->approve(a.id, std::nullopt, a.proposal, std::nullopt, DecidedVia::App, std::nullopt));
    return *MUST(locked->reject(a.id, DecidedVia::Terminal, std::nullopt));
  }
  Action decided(const std::string& bot, std::optional<std::string> run, std::string_view made, std::string_view when,
                 const std::string& title = "Send the answer") {
    // Sets the clock twice: to made for the proposal, then to when for the decision. It is left
    // standing at when.
    return decide(propose(bot, std::move(run), made, title), when);
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A folder not yet made counts as having no files, which is what a refused or failed first
    // write should show.
    if (!fs::exists(records)) return names;
    for (const auto& entry : fs::directory_iterator(records)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The notices in the bot's thread.
  std::vector<std::string> notices(const std::string& bot) {
    std::vector<std::string> texts;
    // Reads up to 100 items of the thread and keeps the text of the notices, passing over every
    // other kind of item.
    for (const auto& item : MUST(store->lock()->items(bot, std::nullopt, 100)))
      if (auto* n = std::get_if<tavik_core::model::Notice>(&item.content)) texts.push_back(n->text);
    return texts;
  }
};

// Opened as binary so that the bytes are those on disk; the signature depends on them. A file that
// cannot be opened reads as an empty string, which then fails where it is parsed or compared.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two layers are read: the outer file, and then the content held as text in its payload. The
// signature is not checked here; verified() does that.
proof::ProofContent content_of(const fs::path& json) {
  const auto file = MUST(proof::read_file(read_text(json)));
  return MUST(proof::read_content(file.payload));
}

// Checks a record against both the store and the vault, which is what lets the result say whether
// this machine signed it and which actions differ. It holds the store's lock throughout, so the
// caller must not be holding it.
proof::Verified verified(World& w, const fs::path& json) {
  auto locked = w.store->lock();
  return MUST(proof::verify(read_text(json), &*locked, w.vault.get()));
}

// The dash sends the text to standard output, and the layout option keeps the page's arrangement
// of lines. A failed run is reported, but the test goes on with whatever text came out.
std::string pdf_text(const fs::path& pdf) {
  const auto ran = testing_support::run({"/usr/bin/pdftotext", "-layout", pdf.string(), "-"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  return ran.out;
}

// One decided proposal made in a run: every member of its record.
TEST(ProofWrite, ARecordOfOneProposalHoldsWhatLedToIt) {
  REQUIRE_PYTHON_MODULE("nacl");
  REQUIRE_PROGRAM("/usr/bin/pdftotext");
  World w;
  const std::string bot = w.bot("Inbox");
  const std::string other_bot = w.bot("Other");
  const std::string run = w.run(bot, "2026-03-02T08:00:00Z");
  const std::string other_run = w.run(other_bot, "2026-03-02T08:00:00Z");
  w.audit("2026-03-02T08:00:03Z", {.kind = "tool_call", .bot_id = bot, .run_id = run, .tool = "testpost_read",
                                   .klass = "read", .decision = "allow", .detail = "read mail 1", .ok = true});
  // Same bot and within the time window, but from another run: the record must choose by run as
  // well as by bot.
  w.audit("2026-03-02T08:00:04Z", {.kind = "tool_call", .bot_id = bot, .run_id = other_run,
                                   .tool = "testpost_read", .detail = "another run's call", .ok = true});
  const orbrand_ipc::Flag flag{orbrand_ipc::FlagKind::FirstRecipient, "kari@example.no", "", std::nullopt};
  Action a = w.propose(bot, run, "2026-03-02T08:00:10Z", "Answer Kari", {flag});
  // The last six characters of the id. A log entry that mentions them counts as naming the
  // proposal.
  const std::string tail = a.id.substr(a.id.size() - 6);
  // The proposal was made at 08:00:10, so the window ends at 08:00:12. This entry at 08:00:11
  // belongs in the record; the next, at 08:00:13, does not.
  w.audit("2026-03-02T08:00:11Z", {.kind = "tool_call", .bot_id = bot, .run_id = run, .tool = "testpost_read",
                                   .detail = "within two seconds", .ok = true});
  w.audit("2026-03-02T08:00:13Z", {.kind = "tool_call", .bot_id = bot, .run_id = run, .tool = "testpost_read",
                                   .detail = "after the window", .ok = true});
  // Well after the window, yet kept because its detail holds the end of the proposal's id. The
  // note one second later names nothing and is left out.
  w.audit("2026-03-02T08:00:20Z", {.kind = "proposal", .bot_id = bot, .run_id = run, .tool = "testpost_send",
                                   .decision = "propose", .detail = "proposed " + tail, .ok = true});
  w.audit("2026-03-02T08:00:21Z", {.kind = "note", .bot_id = bot, .run_id = run, .detail = "says nothing of it", .ok = true});
  // The decided action replaces the pending one, since the status compared further down is the one
  // after the decision.
  a = w.decide(a, "2026-03-02T09:00:00Z");
  w.explanations->decided_then = orbrand_policy::Decision::AllowLogged;
  // The window is 08:00:00 to 08:00:12. The first call is one second early, the second is inside,
  // the third is exactly on the end and the fourth half a second past it, so two remain. The last
  // member marks a call that failed.
  w.explanations->calls[bot] = {
      {at("2026-03-02T07:59:59Z"), "testpost_read", js(R"({"n":0})"), "before the run", false},
      {at("2026-03-02T08:00:02Z"), "testpost_read", js(R"({"n":1})"), "Hei, fakturaen", false},
      {at("2026-03-02T08:00:12Z"), "testpost_search", js(R"({"q":"x"})"), "ingen treff ✓", true},
      {at("2026-03-02T08:00:12.5Z"), "testpost_read", js(R"({"n":2})"), "too late", false}};

  const auto written = MUST(w.writer().proof(a.id, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(written.json, w.records / "Audit record 2026-03-02 Answer Kari.json");
  EXPECT_EQ(written.pdf, w.records / "Audit record 2026-03-02 Answer Kari.pdf");
  EXPECT_EQ(w.files(), (std::vector<std::string>{"Audit record 2026-03-02 Answer Kari.json",
                                                 "Audit record 2026-03-02 Answer Kari.pdf"}));
  // Readable by all and writable by the owner only, mode 0644. The mask drops any special bits
  // before comparing.
  EXPECT_EQ(fs::status(written.json).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  const auto v = verified(w, written.json);
  EXPECT_EQ(v.this_mac, std::optional<bool>(true));
  // An empty list, not an absent one: the record was compared with the store and no action
  // differed.
  EXPECT_EQ(v.differs, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  EXPECT_TRUE(v.hash_mismatches.empty());
  EXPECT_TRUE(v.log_intact);

  const auto& c = v.content;
  EXPECT_EQ(c.orbrand, "0.38.2");
  EXPECT_EQ(c.scope, proof::Scope(proof::scope::Action{a.id}));
  EXPECT_EQ(c.account, proof::Account::current());
  EXPECT_TRUE(c.audit_intact);
  // Read after the write and still equal to the head in the record, so writing a record adds
  // nothing to the audit log.
  const auto head = MUST(w.store->lock()->audit_head());
  // Stops the test here if either is missing, since both are dereferenced in the lines after.
  ASSERT_TRUE(c.audit_head && head);
  EXPECT_EQ(c.audit_head->id, head->id);
  EXPECT_EQ(c.audit_head->hash, head->hash);
  ASSERT_EQ(c.actions.size(), 1u);
  const auto& p = c.actions[0];
  EXPECT_EQ(p.id, a.id);
  EXPECT_EQ(p.bot, bot);
  EXPECT_EQ(p.bot_name, "Inbox");
  EXPECT_EQ(p.tool, "testpost_send");
  EXPECT_EQ(p.klass, orbrand_policy::ActionClass::Send);
  EXPECT_EQ(p.proposal, a.proposal);
  // Compared as text, which also holds the order of the members: "to" stays before "text" as in
  // the proposal.
  EXPECT_EQ(base::json::write(p.payload), R"({"to":"kari@example.no","text":"Paid."})");
  EXPECT_EQ(p.status, a.status);
  EXPECT_EQ(p.created_at, at("2026-03-02T08:00:10Z"));
  EXPECT_EQ(p.decided_at, std::optional<base::Instant>(at("2026-03-02T09:00:00Z")));
  EXPECT_EQ(p.decided_via, std::optional<DecidedVia>(DecidedVia::App));
  EXPECT_EQ(p.decided_by, std::nullopt);
  EXPECT_EQ(p.checks, std::vector<std::string>{orbrand_engine::flag_warning(flag)});
  EXPECT_EQ(p.trigger, orbrand_ipc::Trigger(orbrand_ipc::trigger::Routine{"Morning mail", "Read the inbox"}));
  EXPECT_EQ(p.asked, std::vector<std::string>{"Answer Kari"});
  ASSERT_EQ(p.steps.size(), 1u);
  EXPECT_EQ(p.decision, orbrand_policy::Decision::AllowLogged);  // the decision at the time

  // The calls from the run's start to two seconds after the proposal, with their answers' hashes.
  ASSERT_EQ(p.sources.size(), 2u);
  EXPECT_EQ(p.sources[0].tool, "testpost_read");
  EXPECT_EQ(p.sources[0].at, at("2026-03-02T08:00:02Z"));
  EXPECT_EQ(base::json::write(p.sources[0].args), R"({"n":1})");
  EXPECT_TRUE(p.sources[0].ok);
  EXPECT_EQ(p.sources[1].tool, "testpost_search");
  EXPECT_FALSE(p.sources[1].ok);
  // The hashes are worked out by a second implementation over the UTF-8 bytes. The second answer
  // has a character outside ASCII, so a hash taken over another encoding would differ.
  const auto hashes = testing_support::python(
      "import hashlib,sys\nfor t in sys.argv[1:]: print(hashlib.sha256(t.encode()).hexdigest())",
      {"Hei, fakturaen", "ingen treff ✓"});
  EXPECT_EQ(hashes.out, p.sources[0].sha256 + "\n" + p.sources[1].sha256 + "\n");

  // The run's tool calls up to the window's end and the entries that name the proposal.
  std::vector<std::string> details;
  for (const auto& e : p.audit) details.push_back(e.detail);
  EXPECT_EQ(details, (std::vector<std::string>{"read mail 1", "within two seconds", "proposed " + tail}));

  // python3-nacl checks the signature over the payload's bytes with the record's own key.
  const auto nacl = testing_support::run(
      {"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-engine/tests/proof_nacl.py").string(),
       written.json.string(), "actions.0.id", "actions.0.sources.1.sha256", "actions.0.decided_via"});
  // The script prints the values at the three given paths, so beyond the signature this shows that
  // another JSON reader finds the same members.
  EXPECT_EQ(nacl.exit_code, 0) << nacl.err;
  EXPECT_EQ(nacl.out, a.id + " " + p.sources[1].sha256 + " app\n");

  // The PDF shows the record's lines, and how to check the JSON file beside it.
  const std::string text = pdf_text(written.pdf);
  EXPECT_NE(text.find("Answer Kari"), std::string::npos) << text;
  EXPECT_NE(text.find("Check it with: orbrandd verify-proof \"Audit record 2026-03-02 Answer Kari.json\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(p.sources[0].sha256), std::string::npos) << text;

  // The bot's thread says where the record is.
  EXPECT_EQ(w.notices(bot), std::vector<std::string>{"🧾 Audit record saved: " + written.pdf.string() +
                                                     ", with the signed Audit record 2026-03-02 Answer Kari.json "
                                                     "beside it."});
}

// What is refused, and what is written, by the status of the proposal or the words of the request.
TEST(ProofWrite, WhatIsRecordedAndWhatIsRefused) {
  World w;
  const std::string bot = w.bot("Inbox");
  const Action pending = w.propose(bot, std::nullopt, "2026-03-02T08:00:00Z", "pending one");
  orbrand_store::NewAction rehearsal;
  rehearsal.bot = bot;
  rehearsal.tool = "testpost_send";
  rehearsal.proposal.title = "rehearsed";
  // A simulated action is never put up for decision, so it is refused with the same words as a
  // pending one.
  const Action simulated = MUST(w.store->lock()->simulate(rehearsal));
  Action scheduled = w.propose(bot, std::nullopt, "2026-03-02T08:01:00Z", "scheduled one");
  scheduled = *MUST(w.store->lock()->approve(scheduled.id, std::nullopt, scheduled.proposal,
                                            at("2026-03-09T08:00:00Z"), DecidedVia::App, std::nullopt));
  const Action executing = w.decided(bot, std::nullopt, "2026-03-02T08:02:00Z", "2026-03-02T08:03:00Z", "executing one");
  // Makes sure each proposal really has the status its row is named after; otherwise a row could
  // pass for the wrong reason.
  ASSERT_EQ(scheduled.status, ActionStatus::Scheduled);
  ASSERT_EQ(executing.status, ActionStatus::Executing);
  ASSERT_EQ(simulated.status, ActionStatus::Simulated);

  const std::string not_decided = "That proposal has not been decided yet: an audit record is of what was decided.";
  struct Row {
    std::string name;
    // The first three arguments of proof(), in order. The fourth, the end, is left out in every
    // row.
    std::optional<std::string> action, bot;
    std::optional<base::Instant> from;
    std::string error;  // empty: written
  };
  // The last row also gives a bot that does not exist and a start in 2030. Neither is refused,
  // because a proposal's id takes precedence over bot and period. A bot without a start is not
  // enough to say what to record.
  const std::vector<Row> rows = {
      {"pending", pending.id, std::nullopt, std::nullopt, not_decided},
      {"rehearsed", simulated.id, std::nullopt, std::nullopt, not_decided},
      {"unknown proposal", "no-such-id", std::nullopt, std::nullopt, "no proposal no-such-id"},
      {"neither proposal nor start", std::nullopt, bot, std::nullopt,
       "an audit record of what: a proposal, or from when"},
      {"unknown bot", std::nullopt, "no-such-bot", at("2026-03-01T00:00:00Z"), "no bot no-such-bot"},
      {"scheduled", scheduled.id, std::nullopt, std::nullopt, ""},
      {"executing", executing.id, "ignored-bot", at("2030-01-01T00:00:00Z"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = w.files();
    const auto written = w.writer().proof(row.action, row.bot, row.from, std::nullopt);
    if (row.error.empty()) {
      ASSERT_TRUE(written) << written.error().to_string();
      // One JSON file and one PDF more. A refusal, in the other branch, must leave the listing
      // exactly as it was.
      EXPECT_EQ(w.files().size(), before.size() + 2);
      EXPECT_EQ(content_of(written.value().json).actions.at(0).id, *row.action);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().to_string(), row.error);
      EXPECT_EQ(w.files(), before);
    }
  }
  // Only the two written records were announced.
  EXPECT_EQ(w.notices(bot).size(), 2u);
}

// A period: decided proposals of the bot (or all bots) in [from, to), oldest decision first.
TEST(ProofWrite, APeriodRecordsWhatWasDecidedInIt) {
  REQUIRE_PROGRAM("/usr/bin/pdftotext");
  World w;
  const std::string inbox = w.bot("Inbox");
  const std::string other = w.bot("Books");
  // Decided exactly at the start of the period, which counts as inside it.
  const Action at_start = w.decided(inbox, std::nullopt, "2026-02-27T10:00:00Z", "2026-02-28T23:00:00Z", "at start");
  const Action later = w.decided(other, std::nullopt, "2026-03-05T10:00:00Z", "2026-03-05T11:00:00Z", "later");
  // Made before the period but decided in it: the selection goes by the decision. It is also
  // stored after the 5 March decision, so the expected order below cannot come from the order of
  // storing.
  const Action made_before = w.decided(inbox, std::nullopt, "2026-02-20T10:00:00Z", "2026-03-03T10:00:00Z", "old");
  (void)w.decided(inbox, std::nullopt, "2026-03-10T10:00:00Z", "2026-03-31T12:00:00Z", "at the end");
  (void)w.propose(inbox, std::nullopt, "2026-03-06T10:00:00Z", "still pending");
  (void)w.decided(inbox, std::nullopt, "2026-02-01T10:00:00Z", "2026-02-28T22:59:59Z", "before");

  const base::Instant from = at("2026-02-28T23:00:00Z");  // 1 March in Oslo
  // 14:00 on 31 March in Oslo, by then on summer time. The decision made at exactly this moment is
  // left out, while the file name still shows 31 March as the last day.
  const base::Instant to = at("2026-03-31T12:00:00Z");
  auto ids = [](const proof::ProofContent& c) {
    std::vector<std::string> out;
    for (const auto& a : c.actions) out.push_back(a.id);
    return out;
  };

  const auto one_bot = MUST(w.writer().proof(std::nullopt, inbox, from, to));
  EXPECT_EQ(one_bot.json.filename(), "Audit record Inbox 2026-03-01\u20132026-03-31.json");
  const auto c = content_of(one_bot.json);
  EXPECT_EQ(ids(c), (std::vector<std::string>{at_start.id, made_before.id}));
  EXPECT_EQ(c.scope, proof::Scope(proof::scope::Period{inbox, from, to}));

  const auto all = MUST(w.writer().proof(std::nullopt, std::nullopt, from, to));
  EXPECT_EQ(all.json.filename(), "Audit record All bots 2026-03-01\u20132026-03-31.json");
  // By decision time: 28 February, 3 March, 5 March, across both bots.
  EXPECT_EQ(ids(content_of(all.json)), (std::vector<std::string>{at_start.id, made_before.id, later.id}));
  EXPECT_EQ(content_of(all.json).scope, proof::Scope(proof::scope::Period{std::nullopt, from, to}));
  // A record of every bot goes to no bot's thread.
  EXPECT_EQ(w.notices(inbox).size(), 1u);
  EXPECT_TRUE(w.notices(other).empty());

  // Without an end: up to now.
  const auto to_now = MUST(w.writer().proof(std::nullopt, inbox, at("2026-03-31T00:00:00Z"), std::nullopt));
  const auto open = content_of(to_now.json);
  // The decision at 31 March 12:00 UTC, left out above as the period's end, is now inside. The
  // store's clock stands at 28 February, so the end comes from the system clock, which must be
  // past that decision.
  EXPECT_EQ(open.actions.size(), 1u);
  const auto& scope = std::get<proof::scope::Period>(open.scope);
  EXPECT_LE(scope.to, base::Instant::now());
  // The end and the time of making are both taken during the write, so they may differ a little; a
  // minute is ample room.
  EXPECT_GE(scope.to, *open.made_at.minus(std::chrono::minutes(1)));

  // Nothing decided: an empty list, and a PDF that says so.
  const auto none = MUST(w.writer().proof(std::nullopt, other, at("2026-01-01T00:00:00Z"), at("2026-01-31T00:00:00Z")));
  // The payload is JSON text held in a JSON string, so its quotes appear escaped in the file.
  EXPECT_NE(read_text(none.json).find("\\\"actions\\\": [],"), std::string::npos);
  EXPECT_TRUE(content_of(none.json).actions.empty());
  EXPECT_NE(pdf_text(none.pdf).find("Nothing was decided in this period."), std::string::npos);
  EXPECT_EQ(verified(w, none.json).this_mac, std::optional<bool>(true));
}

// Labels and names: local days, the title's first 60 characters, characters a file name cannot
// hold, numbers after taken names, and the Norwegian names.
TEST(ProofWrite, LabelsAndFileNames) {
  World w;
  const std::string bot = w.bot("Inbox");
  // 23:30 UTC on 1 March is 2 March in Oslo.
  const std::string long_title = "Pay invoice 2026/114: " + std::string(37, 'x') + "ø" + std::string(20, 'y');
  const Action a = w.decided(bot, std::nullopt, "2026-03-01T23:30:00Z", "2026-03-02T08:00:00Z", long_title);
  const std::string cut = "Pay invoice 2026-114- " + std::string(37, 'x') + "ø";  // 60 characters
  // The label keeps the slash and colon of the title. They become dashes only when a file name is
  // made from it.
  EXPECT_EQ(proof::action_label(a), "2026-03-02 Pay invoice 2026/114: " + std::string(37, 'x') + "ø");
  const auto first = MUST(w.writer().proof_of_action(a.id));
  EXPECT_EQ(first.json.filename(), "Audit record 2026-03-02 " + cut + ".json");

  // With X.pdf and "X 2.json" present the next record is "X 3".
  const std::string x = "Audit record 2026-03-02 " + cut;
  // Leaves the PDF without its JSON file. Either file of a pair makes the number taken: the plain
  // name falls to the PDF, number 2 to the foreign JSON file below.
  fs::remove(first.json);
  std::ofstream(w.records / (x + " 2.json")) << "someone else's";
  const auto third = MUST(w.writer().proof_of_action(a.id));
  EXPECT_EQ(third.json.filename(), x + " 3.json");
  EXPECT_EQ(third.pdf.filename(), x + " 3.pdf");
  EXPECT_EQ(read_text(w.records / (x + " 2.json")), "someone else's");

  struct Row {
    std::string title, label, base;
  };
  // Slash, colon, backslash and the NUL byte each become a dash. Spaces and dots at the ends are
  // dropped, but the inner double space of the last row stays. The NUL row gives its length, 8,
  // because a plain literal would end at the third letter.
  const std::vector<Row> names = {
      {"Audit record", "a/b:c\\d", "Audit record a-b-c-d"},
      {"", "  ..hidden  ", "hidden"},
      {"", std::string("nul\0here", 8), "nul-here"},
      {"Audit record", " x ", "Audit record  x"},
  };
  for (const auto& row : names) EXPECT_EQ(proof::base_name(row.title, row.label), row.base) << row.label;

  // In Norwegian the folder, the file names and the notice are Norwegian.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // The folder's name follows the language too, so this record goes beside the English folder, not
  // into it, and its numbering starts afresh.
  const auto nb = MUST(w.writer().proof(std::nullopt, std::nullopt, at("2026-02-28T23:00:00Z"), at("2026-03-31T12:00:00Z")));
  EXPECT_EQ(nb.json, w.folders / "Revisjonsbilag" / "Revisjonsbilag Alle boter 2026-03-01\u20132026-03-31.json");
  const auto nb_one = MUST(w.writer().proof(a.id, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(w.notices(bot).back(), "🧾 Revisjonsbilag lagret: " + nb_one.pdf.string() + ", med den signerte " +
                                       nb_one.json.filename().string() + " ved siden av.");
}

// A proposal outside a run has no sources and no audit entries; a deleted bot is named by its id;
// each bot's recorded calls are read once per record.
TEST(ProofWrite, ProposalsOutsideRunsOfGoneBotsAndOneReadPerBot) {
  World w;
  const std::string inbox = w.bot("Inbox");
  const std::string books = w.bot("Books");
  const std::string run = w.run(inbox, "2026-03-02T07:00:00Z");
  const std::string books_run = w.run(books, "2026-03-02T07:00:00Z");
  w.audit("2026-03-02T07:00:01Z", {.kind = "tool_call", .bot_id = inbox, .run_id = run, .detail = "r", .ok = true});
  const Action outside = w.decided(inbox, std::nullopt, "2026-03-02T08:00:00Z", "2026-03-02T08:10:00Z", "outside");
  (void)w.decided(inbox, run, "2026-03-02T08:01:00Z", "2026-03-02T08:11:00Z", "in run 1");
  (void)w.decided(inbox, run, "2026-03-02T08:02:00Z", "2026-03-02T08:12:00Z", "in run 2");
  (void)w.decided(books, books_run, "2026-03-02T08:03:00Z", "2026-03-02T08:13:00Z", "books");
  w.explanations->calls[inbox] = {{at("2026-03-02T07:30:00Z"), "testpost_read", {}, "a", false}};

  // The store no longer has the bot "Books".
  MUST(w.store->lock()->audit({.kind = "x", .detail = "keeps the log non-empty", .ok = true}));
  const auto db = (w.home.path() / "orbrand.db").string();
  // With foreign keys off, only the bot's own row goes; its run and its decided proposal stay
  // behind, which is the state wanted here.
  const auto dropped = testing_support::run(
      {"/usr/bin/sqlite3", db}, "PRAGMA foreign_keys=OFF; DELETE FROM bots WHERE id='" + books + "';");
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;

  const auto written = MUST(w.writer().proof(std::nullopt, std::nullopt, at("2026-03-02T00:00:00Z"),
                                             at("2026-03-03T00:00:00Z")));
  const auto c = content_of(written.json);
  // Ordered by decision: outside at 08:10, the two in the run at 08:11 and 08:12, and the gone
  // bot's at 08:13.
  ASSERT_EQ(c.actions.size(), 4u);
  EXPECT_EQ(c.actions[0].id, outside.id);
  EXPECT_TRUE(c.actions[0].sources.empty());
  EXPECT_TRUE(c.actions[0].audit.empty());
  EXPECT_EQ(c.actions[1].sources.size(), 1u);
  EXPECT_EQ(c.actions[1].audit.size(), 1u);
  EXPECT_EQ(c.actions[3].bot_name, books);
  // Inbox has two proposals made in a run but one read: their windows are handed over together.
  // The deleted bot's calls are still asked for, by its id.
  EXPECT_EQ(w.explanations->reads, (std::map<std::string, int>{{books, 1}, {inbox, 1}}));
}

// Every failure ends the write with its own message; before the JSON file nothing is left, after
// it the JSON file stays and the next record of the label takes the next number.
TEST(ProofWrite, FailuresLeaveNoFileBeforeTheRecord) {
  World w;
  const std::string bot = w.bot("Inbox");
  const std::string run = w.run(bot, "2026-03-02T07:00:00Z");
  const Action a = w.decided(bot, run, "2026-03-02T08:00:00Z", "2026-03-02T08:10:00Z", "Answer");

  struct Row {
    std::string name;
    std::function<void(World&)> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a damaged key", [](World& w) { MUST(w.vault->set(proof::key_service, proof::key_account, "not hex")); },
       "the audit record key in the keyring is damaged"},
      {"a keychain that cannot be reached",
       [](World& w) { w.signing_vault = std::make_shared<UnreachableVault>(); }, "the keychain is locked"},
      {"an explanation that fails", [](World& w) { w.explanations->explain_error = "no explanation here"; },
       "no explanation here"},
      {"recorded calls that cannot be read", [](World& w) { w.explanations->calls_error = "thread unreadable"; },
       "thread unreadable"},
      {"a store error", [](World& w) {
         const auto r = testing_support::run({"/usr/bin/sqlite3", (w.home.path() / "orbrand.db").string()},
                                             "DROP TABLE audit_log;");
         // An assertion inside a lambda ends only the lambda. The row would go on, with this
         // failure already reported.
         ASSERT_EQ(r.exit_code, 0) << r.err;
       }, "no such table: audit_log"},
      {"a folder that cannot be made", [](World& w) {
         fs::create_directories(w.folders);
         std::ofstream(w.records) << "a file where the folder goes";
       }, "making the folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a world of its own, so one arranged failure cannot reach the next row.
    World fresh;
    const std::string b = fresh.bot("Inbox");
    const std::string r = fresh.run(b, "2026-03-02T07:00:00Z");
    const Action x = fresh.decided(b, r, "2026-03-02T08:00:00Z", "2026-03-02T08:10:00Z", "Answer");
    row.arrange(fresh);
    const auto written = fresh.writer().proof(x.id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(written);
    // Searches for the words inside the message, since the error may have more text around them.
    EXPECT_NE(written.error().to_string().find(row.error), std::string::npos) << written.error().to_string();
    // In that row the folder's path is an ordinary file, which exists but cannot be listed, so
    // files() would throw.
    if (row.name != "a folder that cannot be made") {
      EXPECT_TRUE(fresh.files().empty());
    }
    EXPECT_TRUE(fresh.notices(b).empty());
  }

  // The PDF fails: the JSON file stays, alone; the next record takes number 2.
  w.render = [](std::string_view, std::string_view, std::span<const orbrand_engine::proof_pdf::Line>)
      -> base::Result<std::string> { return base::fail("out of paper"); };
  const auto failed = w.writer().proof_of_action(a.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "making the PDF: out of paper");
  EXPECT_EQ(w.files(), std::vector<std::string>{"Audit record 2026-03-02 Answer.json"});
  EXPECT_EQ(verified(w, w.records / "Audit record 2026-03-02 Answer.json").this_mac, std::optional<bool>(true));
  w.render = orbrand_engine::proof_pdf::render;
  // The lone JSON file holds the plain name, so both new files take number 2. With the earlier one
  // that makes three.
  const auto next = MUST(w.writer().proof_of_action(a.id));
  EXPECT_EQ(next.pdf.filename(), "Audit record 2026-03-02 Answer 2.pdf");
  EXPECT_EQ(w.files().size(), 3u);
}

// Each file of the pair has its name only once it is whole. While the PDF is made the JSON record
// is already whole under its name and no PDF file is there yet: a kill then leaves the record
// without its PDF, never an empty or half file. A PDF name taken meanwhile by another program
// moves the record to the next pair and leaves that file as it was.
TEST(ProofWrite, EachFileOfThePairIsNamedOnlyWhole) {
  World w;
  const std::string bot = w.bot("Inbox");
  const std::string run = w.run(bot, "2026-03-02T07:00:00Z");
  const Action a = w.decided(bot, run, "2026-03-02T08:00:00Z", "2026-03-02T08:10:00Z", "Answer");
  const std::string x = "Audit record 2026-03-02 Answer";
  int renders = 0;
  w.render = [&](std::string_view title, std::string_view footer,
                 std::span<const orbrand_engine::proof_pdf::Line> lines) -> base::Result<std::string> {
    // Looks and interferes in the first rendering only; the second goes straight through to the
    // real one.
    if (++renders == 1) {
      EXPECT_EQ(w.files(), std::vector<std::string>{x + ".json"});
      // Takes the store's lock in the middle of a write, so the writer must not be holding it
      // while the PDF is made.
      EXPECT_EQ(verified(w, w.records / (x + ".json")).this_mac, std::optional<bool>(true));
      // Written after the checks above, so the name becomes taken between the JSON file and the
      // writer's own PDF.
      std::ofstream(w.records / (x + ".pdf")) << "another program's";
    }
    return orbrand_engine::proof_pdf::render(title, footer, lines);
  };
  const auto written = MUST(w.writer().proof_of_action(a.id));
  // The PDF names the JSON file beside it, so moving to number 2 means rendering again, not just
  // renaming the first result.
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(written.json.filename(), x + " 2.json");
  EXPECT_EQ(written.pdf.filename(), x + " 2.pdf");
  EXPECT_EQ(read_text(w.records / (x + ".pdf")), "another program's");
  // The first JSON file is gone: the abandoned pair leaves nothing of its own. A space sorts
  // before a full stop, so the numbered names come first.
  EXPECT_EQ(w.files(), (std::vector<std::string>{x + " 2.json", x + " 2.pdf", x + ".pdf"}));
  EXPECT_EQ(verified(w, written.json).this_mac, std::optional<bool>(true));
  EXPECT_NE(pdf_text(written.pdf).find(x + " 2.json"), std::string::npos);
}

// Eight writes of one label at once: eight whole pairs under eight names, each record verifying.
TEST(ProofWrite, ConcurrentWritesOfOneLabelNeverShareAName) {
  World w;
  const std::string bot = w.bot("Inbox");
  const std::string run = w.run(bot, "2026-03-02T07:00:00Z");
  const Action a = w.decided(bot, run, "2026-03-02T08:00:00Z", "2026-03-02T08:10:00Z", "Answer");
  constexpr int writers = 8;
  // Starts with failures, so a slot no thread filled would show up as an error below.
  std::vector<base::Result<proof::Written>> results(writers, base::fail("not run"));
  std::atomic<int> ready = 0;
  {
    // These threads join when destroyed, so the end of this block waits for all eight before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        // Each thread counts itself and then spins until all eight have started, so the writes
        // truly overlap.
        ++ready;
        while (ready.load() < writers) std::this_thread::yield();
        // Each thread writes its own element, so the vector needs no lock; i is captured by value
        // because the loop goes on changing it.
        results[i] = w.writer().proof_of_action(a.id);
      });
    }
  }
  std::set<fs::path> jsons;
  for (auto& result : results) {
    ASSERT_TRUE(result) << result.error().to_string();
    jsons.insert(result.value().json);
    EXPECT_TRUE(fs::exists(result.value().pdf));
    EXPECT_GT(fs::file_size(result.value().pdf), 0u);
    EXPECT_EQ(verified(w, result.value().json).this_mac, std::optional<bool>(true));
  }
  EXPECT_EQ(jsons.size(), static_cast<std::size_t>(writers));
  // Exactly 16 files also means that no temporary file is left in the folder.
  EXPECT_EQ(w.files().size(), 2u * writers);
}

// The account is the effective user's login and the full name from the user database.
TEST(ProofWrite, TheAccountIsTheEffectiveUser) {
  REQUIRE_PROGRAM("/usr/bin/id");
  const auto login = testing_support::run({"/usr/bin/id", "-un"});
  // The full name is the first comma-separated part of the user's entry, trimmed of spaces.
  const auto gecos = testing_support::python("import os,pwd\nprint(pwd.getpwuid(os.geteuid()).pw_gecos.split(',')[0].strip())");
  ASSERT_EQ(login.exit_code, 0);
  const auto account = proof::Account::current();
  ASSERT_TRUE(account);
  // Both programs end their output with a newline, so one is added before comparing.
  EXPECT_EQ(account->login + "\n", login.out);
  EXPECT_EQ(account->name + "\n", gecos.out);
}

}  // namespace
