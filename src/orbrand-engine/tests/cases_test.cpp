// Cases over a real store: the bots' six tools behind the real tool gateway, the user's case
// operations with their events, the run-to-case mark that attaches a run's proposals, and the
// exported package read back with pdftotext, unzip and zipinfo.

#include "orbrand_engine/cases.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/agent/known.hpp"
#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "orbrand_i18n/lang.hpp"
#include "shared_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

using namespace shared_test;
using Json = nlohmann::ordered_json;
using orbrand_ipc::CaseEntryKind;
using orbrand_ipc::CaseStatus;
namespace cases = orbrand_engine::cases;
namespace fs = std::filesystem;

// A mail connector whose one send tool always becomes a proposal.
class Outbox final : public orbrand_connectors::Connector {
 public:
  std::string_view id() const override { return "mail"; }
  std::string label() const override { return "Mail"; }
  std::vector<orbrand_connectors::ToolSpec> tools() const override {
    // The class Send is what makes the gateway hold the call back as a proposal. The schema names
    // no properties, so a test may pass whatever arguments it likes.
    return {{"mail_send", "Send a mail.", base::json::from_raw(Json{{"type", "object"}}),
             orbrand_connectors::ActionClass::Send}};
  }
  // Fails on purpose: a send that reached the connector directly would show as an error and not as
  // a mail that seems sent.
  base::Result<orbrand_connectors::Outcome> call(std::string_view, std::string_view, const base::json::Value&) const override {
    return base::fail("only proposed");
  }
  // The card's title is how later tests recognise a proposal: {"subject": "Tilbud"} gives "Mail:
  // Tilbud". Without a subject the default leaves "Mail: ".
  orbrand_ipc::Proposal describe(std::string_view, std::string_view, const base::json::Value& args) const override {
    orbrand_ipc::Proposal card;
    card.title = "Mail: " + base::json::raw(args).value("subject", std::string());
    return card;
  }
};

// The fixture. World is the base and is built first, so `home`, `shared`, `store` and `clock`
// exist when these members are initialised. The members follow in the order they are declared: the
// environment comes first, then the connector and the event receiver, then the two bots.
struct Cases : World {
  // A loopback address, so a lookup made with this setting stays on the machine.
  testing_support::ScopedEnv brreg{"ORBRAND_BRREG_API", "http://127.0.0.1:9"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  // Written out in full because `folders` is declared further down and does not exist yet at this
  // point. The two must name the same directory, or the tests would put files where the engine
  // does not look.
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", (home.path() / "Orbrand").c_str()};
  // `cases::day` prints local time, so the zone is fixed; otherwise the expected day strings would
  // depend on the machine.
  testing_support::ScopedTz tz{"Europe/Oslo"};
  fs::path folders = home.path() / "Orbrand";
  // Shared with the gateway below, so a test can call the same connector through the gateway or
  // directly and see one state.
  std::shared_ptr<cases::Cases> connector = std::make_shared<cases::Cases>(shared);
  // Optional because starting a gateway can fail and takes the finished connector; the
  // constructor's body fills it in.
  std::optional<orbrand_gateway::Gateway> gateway;
  // Subscribed while the fixture is built, so events from a test's set-up calls wait here too. A
  // test that compares the exact kinds empties it first with event_kinds().
  base::Broadcast<orbrand_engine::EventLine>::Receiver events = shared->channels().events.subscribe();
  // What is kept is the bot's id, not its name. The tools take and print names, while the store's
  // members and the entries' `bot` hold ids.
  std::string ada = bot("Ada");
  std::string per = bot("Per");

  Cases() {
    // The language is one setting for the whole process, so each fixture sets it again and does
    // not inherit what an earlier test chose.
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    // Only Ada gets a folder here. A test that writes a file for another bot must create that
    // bot's folder first, since an ofstream makes no directories and fails silently.
    fs::create_directories(folders / "Ada");
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(store, {connector, std::make_shared<Outbox>()}, shared)));
  }

  // The agent's answer, or "error: " and the error's text.
  std::string call(const std::string& bot, std::string_view tool, const Json& args) {
    // Goes the whole way through the gateway, which is needed wherever a proposal should arise.
    // The answer may carry the gateway's fence, so exact comparisons of case text use text_of()
    // instead.
    auto out = gateway->core()->call(bot, tool, base::json::from_raw(args));
    if (!out) return "error: " + out.error().message();
    const auto* text = std::get_if<tavik_mcp::Output::Text>(&*out);
    return text ? text->text : "(a picture)";
  }
  // The connector's own outcome, without the gateway's fence.
  base::Result<orbrand_connectors::Outcome> direct(const std::string& bot, std::string_view tool, const Json& args) {
    return connector->call(bot, tool, base::json::from_raw(args));
  }
  // Folds success and failure into one string, so a table of calls can be checked with a single
  // comparison per row.
  std::string text_of(const std::string& bot, std::string_view tool, const Json& args) {
    auto out = direct(bot, tool, args);
    return out ? out->text() : "error: " + out.error().message();
  }
  // Opens a case by the bot with the others' names; its id.
  std::string open(const std::string& bot, const std::string& title, Json others = Json::array()) {
    const auto answer = text_of(bot, "cases_open", {{"title", title}, {"bots", others}});
    // Searches from the end, so a parenthesis in the title is not taken for the one around the id.
    const auto open_paren = answer.rfind('(');
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
    // string. With position 0, rfind looks only at the start of the answer.
    EXPECT_EQ(answer.rfind("Opened case «", 0), 0u) << answer;
    // Cuts out what lies between "(" and the closing ").". For an answer ending in "(abc)." six
    // characters remain from the parenthesis on, and 6 - 3 leaves the three of "abc".
    return answer.substr(open_paren + 1, answer.size() - open_paren - 3);
  }
  std::vector<orbrand_ipc::CaseEntry> entries(const std::string& id) { return MUST(store->lock()->case_entries(id)); }
  std::vector<std::string> entry_texts(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : entries(id)) out.push_back(e.text);
    return out;
  }
  // Takes the events out of the receiver as it reads them, so each call tells only what came since
  // the last one.
  std::vector<std::string> event_kinds() { return kinds(drain(events)); }
  // Moves the clock the fixture shares with the engine. The default of 60 seconds is the smallest
  // step that shows in `cases::day`, which prints no seconds.
  void tick(int seconds = 60) { clock->fetch_add(seconds); }
};

// Pins the names, their order, the schemas and the classes. The schemas are compared as dumped
// text, so a reworded description or properties in another order fail here as well.
TEST(Cases, ToolListIsExact) {
  Cases t;
  const std::pair<std::string, std::string> want[] = {
      {"cases_list", R"({"type":"object","properties":{"all":{"type":"boolean","description":"Closed ones too"}}})"},
      {"cases_read",
       R"({"type":"object","properties":{"id":{"type":"string","description":"The case's id, from cases_list"}},"required":["id"]})"},
      {"cases_open",
       R"({"type":"object","properties":{"title":{"type":"string"},"bots":{"type":"array","items":{"type":"string"},)"
       R"("description":"The other bots' names"},"note":{"type":"string","description":"What it is about, to start with"}},)"
       R"("required":["title"]})"},
      {"cases_write",
       R"({"type":"object","properties":{"id":{"type":"string","description":"The case's id, from cases_list"},)"
       R"("text":{"type":"string"},"key":{"type":"string","description":"For a fact: what it is"}},"required":["id","text"]})"},
      {"cases_attach",
       R"({"type":"object","properties":{"id":{"type":"string","description":"The case's id, from cases_list"},)"
       R"("path":{"type":"string"}},"required":["id","path"]})"},
      {"cases_close",
       R"({"type":"object","properties":{"id":{"type":"string","description":"The case's id, from cases_list"},)"
       R"("text":{"type":"string"}},"required":["id","text"]})"},
  };
  const auto tools = t.connector->tools();
  // Must stop the test on a mismatch: the loop below runs over `tools` and indexes `want` with the
  // same number.
  ASSERT_EQ(tools.size(), std::size(want));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, want[i].first);
    EXPECT_EQ(tools[i].schema.dump(), want[i].second);
    // The first two tools, cases_list and cases_read, only read. The other four are Internal, not
    // Send, and the gateway carries such a call out at once: a later test gets "Written in"
    // straight back from cases_write.
    EXPECT_EQ(tools[i].klass, i < 2 ? orbrand_connectors::ActionClass::Read : orbrand_connectors::ActionClass::Internal);
  }
  EXPECT_EQ(t.connector->label(), "Cases");
  EXPECT_EQ(t.text_of(t.ada, "cases_fly", {}), "error: unknown tool cases_fly");
}

// Only the two cases_list calls at the top go through the gateway. The others ask the connector
// directly, so that its answers can be compared word for word without a fence around them.
TEST(Cases, OpenWriteReadAndCloseThroughTheGateway) {
  Cases t;
  EXPECT_EQ(t.call(t.ada, "cases_list", Json::object()), "You are in no open case.");
  EXPECT_EQ(t.call(t.ada, "cases_list", {{"all", true}}), "You are in no open case.");

  // A name of no bot fails before anything is stored.
  EXPECT_EQ(t.text_of(t.ada, "cases_open", {{"title", "X"}, {"bots", {"Per", " Nobody "}}}),
            "error: no bot called «Nobody»");
  // The title and the first name, Per, were both good, so a case stored before all the names were
  // checked would turn up here.
  EXPECT_TRUE(MUST(t.store->lock()->cases(std::nullopt, true)).empty());

  // The bots come as one string with commas, not as the array the schema describes, and are
  // accepted. "pER" finds Per whatever the case of its letters, and Ada, who opens the case, may
  // name herself without becoming a member twice.
  const auto answer = t.text_of(t.ada, "cases_open", {{"title", "  Storgata 12: varmekabler "},
                                                       {"bots", "pER, Ada"},
                                                       {"note", "Kabler i bad og gang."}});
  // Stops here if the case was not opened, as the next line reads the first case of the store and
  // would throw on an empty list.
  ASSERT_EQ(answer.rfind("Opened case «Storgata 12: varmekabler» (", 0), 0u) << answer;
  const auto id = MUST(t.store->lock()->cases(std::nullopt, false)).at(0).id;
  EXPECT_EQ(answer, "Opened case «Storgata 12: varmekabler» (" + id + ").");
  const auto opened = MUST(t.store->lock()->case_(id));
  // The opener stands first although the argument named Per first.
  EXPECT_EQ(opened.members, (std::vector<std::string>{t.ada, t.per}));
  EXPECT_EQ(opened.opened_by, t.ada);
  // The opening line is written before the note, so a case opened by a bot starts with one entry,
  // or two when a note was given.
  EXPECT_EQ(t.entry_texts(id), (std::vector<std::string>{"Opened the case.", "Kabler i bad og gang."}));
  const auto kinds = t.event_kinds();
  // At least one, not exactly one, so the test does not fix whether the opening and its note share
  // an event.
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), "case"), 1);

  // A minute later, so a case whose change time stayed at the opening would fail the "last
  // changed" comparison further down.
  t.tick();
  // The `key` is what turns the text into a fact; without one it is a note.
  EXPECT_EQ(t.text_of(t.per, "cases_write", {{"id", id}, {"text", "48 500 kr"}, {"key", "Tilbud"}}),
            "Written in «Storgata 12: varmekabler».");
  EXPECT_EQ(t.text_of(t.per, "cases_write", {{"id", id}, {"text", "52 000 kr"}, {"key", "Tilbud"}}),
            "Written in «Storgata 12: varmekabler».");
  // A key of nothing but spaces counts as no key, so this becomes a note and stores no key at all.
  EXPECT_EQ(t.text_of(t.per, "cases_write", {{"id", id}, {"text", "Venter på svar."}, {"key", "   "}}),
            "Written in «Storgata 12: varmekabler».");
  // Two entries from the opening and three written: both prices stay in the store, at index 2 and
  // 3, and the note is at 4. A newer fact does not overwrite the older one; it is the reading that
  // picks the latest.
  const auto stored = t.entries(id);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[3].kind, CaseEntryKind::Fact);
  EXPECT_EQ(stored[4].kind, CaseEntryKind::Note);
  EXPECT_EQ(stored[4].key, std::nullopt);
  EXPECT_EQ(stored[4].bot, t.per);

  // The list: one line per case, a closed one only with `all`.
  const auto line = id + " — «Storgata 12: varmekabler» — Ada, Per — last changed " + cases::day(t.now());
  EXPECT_EQ(t.text_of(t.ada, "cases_list", Json::object()), line);

  // Reading gives outside text from the case.
  const auto read = MUST(t.direct(t.ada, "cases_read", {{"id", id}}));
  const auto* outside = std::get_if<orbrand_connectors::Outcome::Outside>(&read.variant());
  // The pointer is null when the outcome is of another kind, and the lines below read through it.
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(outside->source, "case «Storgata 12: varmekabler»");
  // Of the two prices under "Tilbud" only the later one is shown, with the name of the bot that
  // wrote it.
  EXPECT_NE(outside->text.find("- Tilbud: 52 000 kr (Per, "), std::string::npos) << outside->text;
  EXPECT_EQ(outside->text.find("48 500"), std::string::npos) << outside->text;

  EXPECT_EQ(t.text_of(t.per, "cases_close", {{"id", id}, {"text", "Ferdig montert."}}),
            "Closed «Storgata 12: varmekabler».");
  EXPECT_EQ(MUST(t.store->lock()->case_(id)).status, CaseStatus::Closed);
  EXPECT_EQ(t.text_of(t.ada, "cases_list", Json::object()), "You are in no open case.");
  // Closing hides a case from the plain list but takes nobody out of it: with `all`, both members
  // are still named.
  EXPECT_EQ(t.text_of(t.ada, "cases_list", {{"all", true}}),
            id + " — «Storgata 12: varmekabler» (closed) — Ada, Per — last changed " + cases::day(t.now()));
}

TEST(Cases, RefusalsStoreNothing) {
  Cases t;
  const auto id = t.open(t.ada, "Årsoppgjør 2026: Acme AS");
  const auto other = t.bot("Kari");
  const auto before = t.entries(id).size();
  // The same words serve for a case that does not exist and for one the bot is not a member of, so
  // the answer does not tell an outsider that the id is real.
  const std::string not_in = "error: no case " + id + " that you are in: cases_list shows yours";
  struct Row {
    std::string bot;
    std::string tool;
    Json args;
    std::string want;
  };
  const Row rows[] = {
      {other, "cases_read", {{"id", id}}, not_in},
      {other, "cases_write", {{"id", id}, {"text", "x"}}, not_in},
      {t.ada, "cases_read", {{"id", "no-such"}}, "error: no case no-such that you are in: cases_list shows yours"},
      {t.ada, "cases_write", {{"id", id}}, "error: missing `text`"},
      {t.ada, "cases_write", {{"id", id}, {"text", "  "}}, "error: missing `text`"},
      {t.ada, "cases_write", {{"id", 7}, {"text", "x"}}, "error: missing `id`"},
      {t.ada, "cases_write", {{"id", id}, {"text", std::string(4001, 'x')}},
       "error: an entry can be at most 4000 characters"},
      {t.ada, "cases_open", {{"title", " "}}, "error: missing `title`"},
      {t.ada, "cases_close", {{"id", id}}, "error: missing `text`"},
  };
  // An argument that is absent, blank or of the wrong type gets the same "missing" answer: {"id":
  // 7} is refused as if no id had been given.
  for (const auto& row : rows) EXPECT_EQ(t.text_of(row.bot, row.tool, row.args), row.want) << row.args.dump();
  // One count after all the rows is enough, since an entry from any of the refused writes would
  // raise it.
  EXPECT_EQ(t.entries(id).size(), before);
  // The limit itself is allowed: 4000 characters are stored, while 4001 were refused above.
  EXPECT_EQ(t.text_of(t.ada, "cases_write", {{"id", id}, {"text", std::string(4000, 'x')}}),
            "Written in «Årsoppgjør 2026: Acme AS».");
  // A note of spaces writes no note.
  const auto quiet = t.open(t.ada, "Quiet");
  (void)t.text_of(t.ada, "cases_open", {{"title", "Quiet 2"}, {"note", "   "}});
  EXPECT_EQ(t.entry_texts(quiet), std::vector<std::string>{"Opened the case."});
}

TEST(Cases, AttachTakesOnlyRegularFilesInsideTheBotFolders) {
  Cases t;
  // "~/Orbrand" is the folder of bot folders, as the documents tools write it.
  const testing_support::ScopedEnv home("HOME", t.home.path().c_str());
  const auto id = t.open(t.ada, "Docs");
  std::ofstream(t.folders / "Ada" / "tilbud.pdf") << "pdf";
  std::ofstream(t.home.path() / "secret.txt") << "secret";
  // The link lies inside the folder while its target lies outside, so a check of the written path
  // alone would let it through.
  fs::create_symlink(t.home.path() / "secret.txt", t.folders / "Ada" / "link.txt");
  const auto inside = (t.folders / "Ada" / "tilbud.pdf").string();
  // The path is a good one, so only Per's missing membership can cause the refusal.
  EXPECT_EQ(t.text_of(t.per, "cases_attach", {{"id", id}, {"path", inside}}),
            "error: no case " + id + " that you are in: cases_list shows yours");
  // Spaces around the path are trimmed before it is looked up, and the entry below holds the
  // trimmed form.
  EXPECT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", "  " + inside + " "}}), "Attached to «Docs».");
  EXPECT_EQ(t.entries(id).back().text, inside);
  EXPECT_EQ(t.entries(id).back().kind, CaseEntryKind::Document);
  // With the file's identity, so a file put in its place later is not taken for it.
  struct stat attached {};
  ASSERT_EQ(::stat(inside.c_str(), &attached), 0);
  // The key is "device:inode" as stat reports them. The path alone would still match after another
  // file had taken its place.
  EXPECT_EQ(t.entries(id).back().key, std::to_string(attached.st_dev) + ":" + std::to_string(attached.st_ino));
  // The form documents_save reports is the same file, kept with the home folder written out.
  EXPECT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", "~/Orbrand/Ada/tilbud.pdf"}}), "Attached to «Docs».");
  EXPECT_EQ(t.entries(id).back().text, inside);
  // The refusal repeats the path exactly as it was given, "~" or ".." included, and not the
  // resolved one.
  const auto refusal = [&](const std::string& path) {
    return "error: " + path + " is not a file in " + t.folders.string() + ": attach what you saved with documents_save";
  };
  // Ways out of the folder by "..", a link, a directory, a file that is not there, and the folder
  // of folders itself, each in the absolute form, the "~" form or both.
  const std::string refused[] = {
      (t.folders / "Ada" / ".." / ".." / "secret.txt").string(),
      (t.folders / "Ada" / "link.txt").string(),
      (t.folders / "Ada").string(),
      (t.folders / "Ada" / "gone.pdf").string(),
      "~/Orbrand/../secret.txt",
      "~/Orbrand/Ada/../../secret.txt",
      "~/Orbrand/Ada/link.txt",
      "~/Orbrand/Ada/gone.pdf",
      "~/Orbrand",
      "~/secret.txt",
  };
  for (const auto& path : refused) EXPECT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", path}}), refusal(path));
  // The opening line and the two attachments; none of the refused paths left an entry.
  EXPECT_EQ(t.entries(id).size(), 3u);
}

// Every file under the folder of bot folders is inside it; only the bot's own and what its cases
// already gave it are the bot's to hand on. What it is refused never reaches its sandbox.
TEST(Cases, AttachTakesOnlyWhatTheBotReadsItself) {
  Cases t;
  const testing_support::ScopedEnv home("HOME", t.home.path().c_str());
  const auto other = t.bot("Other");
  const auto id = t.open(t.ada, "Shared", {"Per"});
  // The fixture makes only Ada's folder, and the files below need all three. Other is the one bot
  // here that is not a member of the case.
  for (const auto* folder : {"Ada", "Per", "Other"}) fs::create_directories(t.folders / folder);
  std::ofstream(t.folders / "Ada" / "own.md") << "ada's";
  std::ofstream(t.folders / "Per" / "given.md") << "per's, given";
  std::ofstream(t.folders / "Per" / "kept.md") << "per's, kept";
  std::ofstream(t.folders / "Other" / "private.txt") << "the other bot's canary";
  fs::create_symlink(t.folders / "Other" / "private.txt", t.folders / "Ada" / "link.txt");
  // Per hands one of its files to the case, as the case is meant to be used.
  ASSERT_EQ(t.text_of(t.per, "cases_attach", {{"id", id}, {"path", "~/Orbrand/Per/given.md"}}), "Attached to «Shared».");

  // The two refusals differ: NotAFile means the path names no regular file of the folder,
  // NotReadable that the file is there but is not this bot's to pass on.
  enum class Want { Attached, NotReadable, NotAFile };
  struct Case {
    std::string name;
    std::string path;
    Want want;
  };
  const Case cases[] = {
      {"its own file", "~/Orbrand/Ada/own.md", Want::Attached},
      {"a document its case gave it", (t.folders / "Per" / "given.md").string(), Want::Attached},
      {"the same document by another spelling", "~/Orbrand/Ada/../Per/given.md", Want::Attached},
      {"another bot's file", "~/Orbrand/Other/private.txt", Want::NotReadable},
      {"a file of a fellow member it was never given", "~/Orbrand/Per/kept.md", Want::NotReadable},
      {"another bot's file through its own folder", (t.folders / "Ada" / ".." / "Other" / "private.txt").string(),
       Want::NotReadable},
      // A link is no file of the folder of bot folders, wherever it points.
      {"a link in its own folder to another bot's file", "~/Orbrand/Ada/link.txt", Want::NotAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each row, because the accepted rows add to the case as the loop goes on.
    const auto before = t.entries(id).size();
    const auto answer = t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", c.path}});
    switch (c.want) {
      case Want::Attached: EXPECT_EQ(answer, "Attached to «Shared»."); break;
      case Want::NotReadable:
        EXPECT_EQ(answer, "error: " + c.path +
                              " is not in your folder or among your cases' documents: attach what you saved with "
                              "documents_save");
        break;
      case Want::NotAFile:
        EXPECT_EQ(answer, "error: " + c.path + " is not a file in " + t.folders.string() +
                              ": attach what you saved with documents_save");
        break;
    }
    // An accepted path adds exactly one entry, even when the document is already in the case:
    // given.md is attached under two spellings and gives two more entries.
    EXPECT_EQ(t.entries(id).size(), before + (c.want == Want::Attached ? 1 : 0));
  }
  // Per's document stays Per's to attach again elsewhere; the other bot still reads its own.
  EXPECT_EQ(t.text_of(other, "cases_attach", {{"id", t.open(other, "Mine")}, {"path", "~/Orbrand/Other/private.txt"}}),
            "Attached to «Mine».");

  // Ada's next launch: what its cases give it, and what the sandbox reveals of the folder of bot
  // folders, hold nothing of the other bot's folder.
  const auto given = MUST(orbrand_engine::agent::given_files(*t.store->lock(), t.ada));
  // Looks at what Ada is given after all the refused attempts, so a refused path that had been
  // recorded anyway would show up.
  for (const auto& file : given)
    EXPECT_FALSE(orbrand_engine::documents::stays_in(t.folders / "Other", file.path)) << file.path;
  // Asked for only at this point, so the checks above do not depend on bwrap being installed.
  REQUIRE_PROGRAM("/usr/bin/bwrap");
  // /bin/true does nothing, which is enough: the test looks only at the confinement that was
  // prepared.
  const testing_support::ScopedEnv agent("ORBRAND_AGENT_CLAUDE", "/bin/true");
  const testing_support::ScopedEnv confine(
      "ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str());
  auto bot = MUST(t.store->lock()->bot(t.ada));
  // Set on the local copy of the bot; nothing here writes it back to the store.
  bot.agent = orbrand_ipc::AgentKind::Claude;
  orbrand_engine::agent::Known known;
  known.given_files = given;
  const auto prepared = MUST(orbrand_engine::agent::prepare(t.home.path() / "daemon", bot, std::nullopt, std::nullopt,
                                                            {}, known, {}));
  // Paths can reach the sandbox by two lists, `revealed` and `opened`. They are joined so that the
  // check below covers both.
  std::vector<fs::path> revealed = prepared.confinement.revealed;
  for (const auto& opened : prepared.confinement.opened) revealed.push_back(opened.at);
  for (const auto& path : revealed) EXPECT_FALSE(orbrand_engine::documents::stays_in(t.folders / "Other", path)) << path;
  // The counterpart to the loop above, which would also pass if nothing were revealed at all. The
  // path is made canonical because the temporary home may itself lie behind a link.
  EXPECT_NE(std::find(revealed.begin(), revealed.end(), fs::canonical(t.folders / "Per" / "given.md")), revealed.end())
      << "the document Per gave the case";
}

TEST(Cases, DescribeKeepsTheLatestFactAndTheLast60Notes) {
  Cases t;
  const auto archived = t.bot("Old");
  // Built by hand and never stored, as `describe` works from the case, the entries and the names
  // it is handed.
  orbrand_ipc::Case c{.id = "c1", .title = "T", .status = CaseStatus::Closed, .members = {t.ada, archived},
                      .created_at = t.now(), .updated_at = t.now()};
  // Once archived, the bot has no name in `cases::names`, so the text below falls back to its id,
  // both among the members and beside its fact.
  MUST(t.store->lock()->archive_bot(archived));
  std::vector<orbrand_ipc::CaseEntry> entries;
  // Three facts under two keys, since "b" and "B" are different: "second" replaces "first" in the
  // text, while "upper" stands on its own. An entry without a bot is shown as the user's.
  entries.push_back({.id = 1, .bot = t.ada, .kind = CaseEntryKind::Fact, .key = "b", .text = "first", .created_at = t.now()});
  entries.push_back({.id = 2, .bot = archived, .kind = CaseEntryKind::Fact, .key = "b", .text = "second", .created_at = t.now()});
  entries.push_back({.id = 3, .kind = CaseEntryKind::Fact, .key = "B", .text = "upper", .created_at = t.now()});
  entries.push_back({.id = 4, .bot = t.ada, .kind = CaseEntryKind::Document, .text = "/x/a.pdf", .created_at = t.now()});
  // One more than the 60 that are shown. Notes and status lines alternate and are counted
  // together, and the last one has no bot, so it should read "the user".
  for (int i = 0; i < 61; ++i)
    entries.push_back({.id = 10 + i, .bot = i == 60 ? std::nullopt : std::optional<std::string>(t.ada),
                       .kind = i % 2 ? CaseEntryKind::Status : CaseEntryKind::Note, .text = "n" + std::to_string(i),
                       .created_at = t.now()});
  const auto d = cases::day(t.now());
  const auto text = cases::describe(c, entries, cases::names(*t.store));
  // The facts come sorted by key and not by time: capital "B" sorts before "b" although it was
  // written last.
  std::string want = "Case «T» (c1), closed since " + d + ". Members: Ada, " + archived + ".\n\nFacts (the latest for each):\n" +
                     "- B: upper (the user, " + d + ")\n- b: second (" + archived + ", " + d + ")\n\nDocuments:\n- /x/a.pdf (Ada, " +
                     d + ")\n\nNotes, oldest first:\n(1 earlier left out)";
  // Starts at 1 because n0 is the single entry left out; n1 to n60 make the 60 lines that remain.
  for (int i = 1; i < 61; ++i) want += "\n- " + d + " " + (i == 60 ? "the user" : "Ada") + ": n" + std::to_string(i);
  EXPECT_EQ(text, want);
  // 18.10. 14:05 in Oslo (summer time) is 12:05 UTC.
  EXPECT_EQ(cases::day(*base::Instant::from_unix(1'760'789'100)), "18.10. 14:05");
}

TEST(Cases, CardsAndExecute) {
  Cases t;
  const auto title = [&](const Json& args) { return t.connector->describe(t.ada, "cases_open", base::json::from_raw(args)).title; };
  // The title goes before the text when both are there.
  EXPECT_EQ(title({{"title", "A"}, {"text", "B"}}), "cases_open: A");
  EXPECT_EQ(title({{"text", "B"}}), "cases_open: B");
  // A title of the wrong type gives an empty card and does not fall back to the text, unlike a
  // title that is absent.
  EXPECT_EQ(title({{"title", 3}, {"text", "B"}}), "cases_open: ");
  EXPECT_EQ(title(Json::object()), "cases_open: ");
  // The same form of title from title_offline as from describe, here taken from the text because
  // there is no title.
  EXPECT_EQ(t.connector->title_offline(t.ada, "cases_close", base::json::from_raw(Json{{"text", "done"}})),
            "cases_close: done");
  EXPECT_EQ(MUST(t.connector->execute(t.ada, "cases_list", base::json::from_raw(Json::object()))),
            "You are in no open case.");
}

TEST(Cases, TheRunWorkingInACaseAttachesItsProposals) {
  Cases t;
  const auto id = t.open(t.ada, "Mail case");
  // No run: nothing is marked.
  EXPECT_EQ(t.text_of(t.ada, "cases_write", {{"id", id}, {"text", "outside a run"}}), "Written in «Mail case».");
  // The mark belongs to a run: opening and writing to a case without one leaves the bot with no
  // current case.
  EXPECT_EQ(t.shared->case_of(t.ada), std::nullopt);

  const auto ada = MUST(t.store->lock()->bot(t.ada));
  const auto run = MUST(t.store->lock()->start_run(ada, "manual"));
  // The run must be made known to the shared state as well as to the store, since `case_of` reads
  // the mark from the shared state.
  t.shared->set_run(t.ada, run);
  EXPECT_EQ(t.call(t.ada, "cases_write", {{"id", id}, {"text", "Sending the offer."}}), "Written in «Mail case».");
  // The write during the run set the mark, and the proposal made next picks it up although the
  // mail tool itself knows nothing of cases.
  EXPECT_EQ(t.shared->case_of(t.ada), id);
  (void)t.call(t.ada, "mail_send", {{"subject", "Tilbud"}});
  const auto detail = MUST(cases::detail(*t.shared, id));
  ASSERT_EQ(detail.actions.size(), 1u);
  EXPECT_EQ(detail.actions[0].proposal.title, "Mail: Tilbud");
  EXPECT_EQ(detail.actions[0].case_id, id);
}

TEST(Cases, TheUsersOperations) {
  Cases t;
  (void)t.event_kinds();
  // A refused title sends no event either, which the next line checks against the receiver emptied
  // above.
  EXPECT_EQ(cases::open_new(*t.shared, "   ").error().message(), "a case needs a title");
  EXPECT_TRUE(t.event_kinds().empty());

  const auto made = MUST(cases::open_new(*t.shared, " Invoice 4711 "));
  EXPECT_EQ(made.case_.title, "Invoice 4711");
  // Unlike a case opened by a bot, the user's starts with no members, no "Opened the case." line
  // and no opener.
  EXPECT_TRUE(made.case_.members.empty());
  EXPECT_TRUE(made.entries.empty());
  EXPECT_EQ(made.case_.opened_by, std::nullopt);
  EXPECT_EQ(t.event_kinds(), std::vector<std::string>{"case"});
  // Ada is not a member, so even with `all` the user's case does not show in her list.
  EXPECT_EQ(t.text_of(t.ada, "cases_list", {{"all", true}}), "You are in no open case.");
  const auto id = made.case_.id;

  // An id that belongs to no bot. Taking it out is accepted and the line shows the bare id for
  // want of a name, whereas adding an unknown bot fails further down.
  const std::string gone = "0190a5c2-0000-7000-8000-00000000dead";
  struct Step {
    cases::Change change;
    std::vector<std::string> added;  // the entries it writes
  };
  // Asking twice for the same thing writes the line twice, and a blank note writes nothing. In a
  // step that both adds and removes, the adding comes first.
  const Step steps[] = {
      {{.add_member = t.ada}, {"Added Ada to the case."}},
      {{.add_member = t.ada}, {"Added Ada to the case."}},
      {{.note = "   "}, {}},
      {{.note = " Paid on 3 March. "}, {"Paid on 3 March."}},
      {{.status = CaseStatus::Closed}, {"Closed the case."}},
      {{.status = CaseStatus::Closed}, {"Closed the case."}},
      {{.status = CaseStatus::Open}, {"Opened the case again."}},
      {{.add_member = t.per, .remove_member = t.ada}, {"Added Per to the case.", "Took Ada out of the case."}},
      {{.remove_member = gone}, {"Took " + gone + " out of the case."}},
  };
  std::vector<std::string> want;
  for (const auto& step : steps) {
    const auto after = MUST(cases::update(*t.shared, id, step.change));
    want.insert(want.end(), step.added.begin(), step.added.end());
    EXPECT_EQ(t.entry_texts(id), want);
    // One event per update, however many lines it wrote: two for the step that adds Per and takes
    // Ada out, none for the blank note.
    EXPECT_EQ(t.event_kinds(), std::vector<std::string>{"case"});
    EXPECT_EQ(after.entries.size(), want.size());
  }
  const auto now = MUST(t.store->lock()->case_(id));
  // Ada was added twice and taken out once, and is gone: the repeated adding wrote a line but made
  // no second membership.
  EXPECT_EQ(now.members, std::vector<std::string>{t.per});
  for (const auto& e : t.entries(id)) EXPECT_EQ(e.bot, std::nullopt);

  // Failures send no event; earlier steps stay.
  EXPECT_EQ(cases::update(*t.shared, "nope", {.note = "x"}).error().message(), "no case nope");
  EXPECT_EQ(cases::update(*t.shared, id, {.add_member = "ghost"}).error().message(), "no bot ghost");
  // The parts of a change are carried out one by one, not as a whole. Per is taken out before the
  // note is found too long, and that removal stays although the call fails and sends no event.
  EXPECT_EQ(cases::update(*t.shared, id, {.remove_member = t.per, .note = std::string(4001, 'x')}).error().message(),
            "an entry can be at most 4000 characters");
  EXPECT_TRUE(t.event_kinds().empty());
  EXPECT_EQ(t.entry_texts(id).back(), "Took Per out of the case.");
  EXPECT_EQ(cases::detail(*t.shared, "nope").error().message(), "no case nope");

  // The lines are the user's, in the language the daemon was told: read in the Norwegian interface.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // The words are fixed when the line is written and stored as text. Switching back to English
  // below does not translate these four, nor did Norwegian change the earlier ones.
  MUST(cases::update(*t.shared, id, {.add_member = t.ada, .remove_member = t.per}));
  MUST(cases::update(*t.shared, id, {.status = CaseStatus::Closed}));
  MUST(cases::update(*t.shared, id, {.status = CaseStatus::Open}));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto texts = t.entry_texts(id);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
            (std::vector<std::string>{"La Ada til i saken.", "Tok Per ut av saken.", "Lukket saken.", "Åpnet saken igjen."}));

  // The list: open only, or all; most recently changed first.
  t.tick();
  // The clock has just moved a minute, so this case's change time is later than the first one's
  // and the order checked below does not rest on a tie.
  const auto second = MUST(cases::open_new(*t.shared, "Second")).case_.id;
  MUST(cases::update(*t.shared, second, {.status = CaseStatus::Closed}));
  const auto open = MUST(cases::list(*t.shared, false));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, id);
  const auto all = MUST(cases::list(*t.shared, true));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, second);
}

}  // namespace

namespace {

constexpr const char* pdftotext = "/usr/bin/pdftotext";
constexpr const char* unzip = "/usr/bin/unzip";
constexpr const char* zipinfo = "/usr/bin/zipinfo";

// A record writer that writes a stand-in JSON file and remembers what it was given.
struct Records {
  std::vector<std::vector<std::string>> given;  // the ids of each call's proposals
  // The writer keeps a pointer to this object, so the Records must outlive every export it is
  // given to.
  cases::RecordWriter writer() {
    return [this](const orbrand_ipc::Case&, const std::vector<orbrand_ipc::Action>& decided,
                  const base::Folder& folder) -> base::Result<fs::path> {
      std::vector<std::string> ids;
      for (const auto& a : decided) ids.push_back(a.id);
      given.push_back(ids);
      const auto path = folder.path("record.json");
      // The stream is a temporary: it is written out and closed at the end of this statement, so
      // the file is complete before its path is returned.
      std::ofstream(path) << "{}";
      return path;
    };
  }
};

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison with the expected content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "-" sends the text to standard output, and UTF-8 is asked for so that the Norwegian letters
// can be compared.
std::string pdf_text(const fs::path& pdf) {
  const auto out = testing_support::run({pdftotext, "-enc", "UTF-8", pdf.string(), "-"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

TEST(CasePackages, FolderDocumentsPdfZipAndEntry) {
  REQUIRE_PROGRAM(pdftotext);
  REQUIRE_PROGRAM(unzip);
  REQUIRE_PROGRAM(zipinfo);
  Cases t;
  const auto id = t.open(t.ada, "Storgata 12: varmekabler", {"Per"});
  fs::create_directories(t.folders / "Per");
  // Two documents of the same name from different folders, so the package has to keep them apart.
  std::ofstream(t.folders / "Ada" / "tilbud.pdf") << "ada's offer";
  std::ofstream(t.folders / "Per" / "tilbud.pdf") << "per's offer";
  std::ofstream(t.folders / "Ada" / "moved.txt") << "soon gone";
  std::ofstream(t.folders / "Ada" / "link.txt") << "harmless";
  std::ofstream(t.home.path() / "secret.txt") << "secret";
  // Each file is attached by the bot whose folder it lies in, since a bot is refused a fellow
  // member's file that the case has not already given it.
  for (const std::string name : {"Ada/tilbud.pdf", "Per/tilbud.pdf", "Ada/moved.txt", "Ada/link.txt"})
    ASSERT_EQ(t.text_of(name.starts_with("Per/") ? t.per : t.ada, "cases_attach",
                        {{"id", id}, {"path", (t.folders / name).string()}}),
              "Attached to «Storgata 12: varmekabler».");
  // Since attached: one file moved away, one replaced by a link to a file outside.
  fs::remove(t.folders / "Ada" / "moved.txt");
  fs::remove(t.folders / "Ada" / "link.txt");
  // The path is the one that was attached and it opens without trouble; following it would copy
  // the outside file into the package.
  fs::create_symlink(t.home.path() / "secret.txt", t.folders / "Ada" / "link.txt");
  (void)t.text_of(t.per, "cases_write", {{"id", id}, {"text", "48 500 kr"}, {"key", "Tilbud"}});

  // Two proposals of a run working in the case: one left pending, one rejected.
  const auto ada = MUST(t.store->lock()->bot(t.ada));
  const auto run = MUST(t.store->lock()->start_run(ada, "manual"));
  t.shared->set_run(t.ada, run);
  (void)t.call(t.ada, "cases_read", {{"id", id}});
  (void)t.call(t.ada, "mail_send", {{"subject", "Venter"}});
  t.tick();
  (void)t.call(t.ada, "mail_send", {{"subject", "Avslått"}});
  // The run ends before the proposals are read, so what ties them to the case must be stored with
  // them and not only in the run's mark.
  t.shared->end_run(t.ada);
  const auto attached = MUST(cases::detail(*t.shared, id)).actions;
  ASSERT_EQ(attached.size(), 2u);
  // Only the second proposal is decided, with `false` for a rejection; the first stays waiting.
  const auto decided = MUST(t.gateway->core()->decide(attached[1].id, false, std::nullopt, std::nullopt,
                                                      orbrand_ipc::DecidedVia::App, std::nullopt));
  (void)t.event_kinds();

  Records records;
  const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  // A colon does not go into the folder's name: "Storgata 12: " becomes "Storgata 12 - ". The PDF
  // keeps the title as it was written.
  EXPECT_EQ(folder, t.folders / "Cases" / "Storgata 12 - varmekabler");
  ASSERT_EQ(records.given.size(), 1u);
  // The record writer is given only what has been decided. The waiting proposal is left out here
  // but still appears in the PDF below.
  EXPECT_EQ(records.given[0], std::vector<std::string>{decided.id});

  const auto documents = folder / "Documents";
  EXPECT_EQ(read_file(documents / "tilbud.pdf"), "ada's offer");
  // The second file of the same name gets a number in front, which leaves its extension as it was.
  EXPECT_EQ(read_file(documents / "2 tilbud.pdf"), "per's offer");
  EXPECT_FALSE(fs::exists(documents / "moved.txt"));
  EXPECT_FALSE(fs::exists(documents / "link.txt"));

  const auto text = pdf_text(folder / "Case.pdf");
  // The two documents that could not be copied are still listed, with the reason, and keep their
  // lines in the timeline, so the package shows what it lacks.
  for (const std::string want : {
           "Storgata 12: varmekabler",
           "Open. Opened ",
           " by Ada; last changed ",
           "Bots in the case: Ada, Per",
           "Tilbud: 48 500 kr",
           "tilbud.pdf (in the Documents folder)",
           "moved.txt (no longer where it was saved: not copied)",
           "link.txt (no longer where it was saved: not copied)",
           "Mail: Venter",
           "waiting, decided –",
           "rejected, decided ",
           "Timeline",
           "Attached moved.txt",
           "record.json",
           "Orbrand case package, made ",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  fs::path archive = folder;
  // Appends to the name without a separator, so the archive lies beside the folder. Setting an
  // extension instead would cut a title that contains a dot.
  archive += ".zip";
  const auto tested = testing_support::run({unzip, "-t", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  const auto listed = testing_support::run({zipinfo, "-1", archive.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream names(listed.out);
  std::set<std::string> tops;
  // Keeps what stands before the first slash of each name, so the set shows whether everything
  // unpacks into a single folder.
  for (std::string line; std::getline(names, line);) tops.insert(line.substr(0, line.find('/')));
  EXPECT_EQ(tops, std::set<std::string>{"Storgata 12 - varmekabler"});
  EXPECT_NE(listed.out.find("Storgata 12 - varmekabler/Documents/2 tilbud.pdf"), std::string::npos) << listed.out;

  EXPECT_EQ(t.entries(id).back().text, "The case package was exported: " + folder.string());
  EXPECT_EQ(t.entries(id).back().bot, std::nullopt);
  EXPECT_EQ(t.event_kinds(), std::vector<std::string>{"case"});

  // A second export lies beside the first.
  const auto again = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  // A folder takes its number at the end, a document at the front, and the first package is left
  // as it was.
  EXPECT_EQ(again, t.folders / "Cases" / "Storgata 12 - varmekabler 2");
  EXPECT_TRUE(fs::exists(folder / "Case.pdf"));
  EXPECT_TRUE(fs::exists(again / "Case.pdf"));
}

// A small file system mounted where the packages go, for as long as the object lives: a tmpfs of
// `bytes`, which root alone may mount. Empty (and a skip) for anyone else.
class SmallFileSystem {
 public:
  // Never fails the test by itself: without root, or when the mount is refused, `mounted_` stays
  // false and the test decides what to do.
  SmallFileSystem(const fs::path& at, std::size_t bytes) : at_(at) {
    if (::geteuid() != 0) return;
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree at once even if something in it is still open, so
    // the temporary home can be removed afterwards.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time, and by then that could hit something else
  // mounted there.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A document larger than a package copies (a sparse file that reads as endless zeros, or one
// byte past the limit) is left out of the package, listed as not copied; the rest of the case is
// exported whole, with its entry.
TEST(CasePackages, ADocumentLargerThanTheLimitIsLeftOutOfAWholePackage) {
  REQUIRE_PROGRAM(pdftotext);
  Cases t;
  std::ofstream(t.folders / "Ada" / "note.md") << "a small note";
  struct Case {
    std::string_view name;
    std::uintmax_t size;
  };
  // The array is called `cases` like the namespace. That works because a name before "::" is
  // looked up among namespaces and types only, so `cases::document_limit` still means the
  // engine's.
  const Case cases[] = {
      {"a sparse 20 GB document", std::uintmax_t{20} << 30},
      {"a document one byte past the limit", cases::document_limit + 1},
  };
  Records records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto large = t.folders / "Ada" / "Bilag.pdf";
    std::ofstream(large) << "%PDF";
    // Grows the file without writing its content, so a size of 20 GB takes up next to no disk
    // where sparse files are supported.
    fs::resize_file(large, c.size);
    const auto id = t.open(t.ada, std::string(c.name));
    // Attaching sets no such limit: the large document is accepted into the case, and only the
    // export leaves it out.
    for (const auto& path : {large, t.folders / "Ada" / "note.md"})
      ASSERT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", path.string()}}),
                "Attached to «" + std::string(c.name) + "».");
    const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
    EXPECT_EQ(read_file(folder / "Documents" / "note.md"), "a small note");
    EXPECT_FALSE(fs::exists(folder / "Documents" / "Bilag.pdf"));
    const auto text = pdf_text(folder / "Case.pdf");
    // The PDF uses the same words as for a document that has gone, so this line does not tell the
    // reader that size was the reason.
    for (const std::string want : {"Bilag.pdf (no longer where it was saved: not copied)",
                                   "note.md (in the Documents folder)", "Attached Bilag.pdf"})
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(t.entry_texts(id).back(), "The case package was exported: " + folder.string());
    fs::remove(large);
  }
}

// The packages' folder is a file system of 8 MiB. A document of 12 MiB fails the export, named,
// before a byte of it is copied; nothing of the export is left, and the next export of a case
// that fits is whole.
TEST(CasePackages, ADocumentLargerThanTheDiskIsRefusedAndNothingIsLeft) {
  Cases t;
  // Declared after the fixture and so destroyed before it: the mount is gone by the time the
  // temporary home is cleared away. "Cases" is the packages' folder in English, the language the
  // fixture sets.
  const SmallFileSystem small(t.folders / "Cases", std::size_t{8} << 20);
  if (!small.mounted()) GTEST_SKIP() << "skipped: mounting a small file system takes root";
  const auto dense = t.folders / "Ada" / "Opptak.mov";
  // Written with real bytes, unlike the sparse file above, and kept in Ada's folder, which is not
  // on the small file system.
  std::ofstream(dense, std::ios::binary) << std::string(std::size_t{12} << 20, 'm');
  std::ofstream(t.folders / "Ada" / "note.md") << "a small note";
  Records records;
  {
    const auto id = t.open(t.ada, "Too large");
    // The small note is attached ahead of the large file, so the export meets a document that fits
    // before the one that does not.
    for (const auto& path : {t.folders / "Ada" / "note.md", dense})
      ASSERT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", path.string()}}), "Attached to «Too large».");
    const auto exported = cases::export_case(*t.shared, id, records.writer(), "1.2.3");
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().message(),
              "copying «" + dense.string() + "» into the case package: No space left on device");
    // Nothing else writes to this fresh mount, so anything found here would be a leftover of the
    // failed export, its folder included.
    EXPECT_TRUE(fs::is_empty(t.folders / "Cases")) << "what the export made is taken away";
    // The case must not claim a package that does not exist: its last entry is still the
    // attachment.
    EXPECT_NE(t.entry_texts(id).back().rfind("The case package was exported", 0), 0u);
  }
  const auto id = t.open(t.ada, "Fits");
  ASSERT_EQ(t.text_of(t.ada, "cases_attach", {{"id", id}, {"path", (t.folders / "Ada" / "note.md").string()}}),
            "Attached to «Fits».");
  const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  EXPECT_EQ(read_file(folder / "Documents" / "note.md"), "a small note");
}

// The archive reads each file when it is closed, and holds one file open at a time: a package of
// more documents than the process may hold descriptors is zipped whole.
TEST(CasePackages, AZipOfMoreFilesThanTheProcessMayHoldOpen) {
  REQUIRE_PROGRAM(unzip);
  REQUIRE_PROGRAM(zipinfo);
  testing_support::TempHome home;
  // zip_folder needs only the parent folder and a name, so this test does without the fixture, its
  // store and its case.
  const fs::path package = home.path() / "Many";
  fs::create_directories(package / "Documents");
  constexpr int files = 300;
  for (int i = 0; i < files; ++i) std::ofstream(package / "Documents" / ("d" + std::to_string(i) + ".txt")) << "file " << i;
  const auto parent = MUST(base::Folder::open(home.path()));
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::size_t open_now = 0;
    // Counts the descriptors open now. The iterator's own is among them and is closed again after
    // the loop.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit tight = before;
    // Only the soft limit is lowered, so it can be raised again without root. With 10 descriptors
    // open it becomes 74, far below the 300 files; the minimum keeps it from going above what was
    // allowed before.
    tight.rlim_cur = std::min<rlim_t>(before.rlim_cur, open_now + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The result is kept and checked only after the limit is restored. An ASSERT here would leave
    // the test early and the tight limit in force for the rest of the process.
    const bool zipped = cases::zip_folder(parent, "Many");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(zipped);
  }
  const auto tested = testing_support::run({unzip, "-t", (home.path() / "Many.zip").string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  const auto listed = testing_support::run({zipinfo, "-1", (home.path() / "Many.zip").string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // 300 files and two lines for the folders "Many/" and "Many/Documents/" themselves, 302 in all.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), files + 2) << listed.out;
  const auto one = testing_support::run({unzip, "-p", (home.path() / "Many.zip").string(), "Many/Documents/d123.txt"});
  EXPECT_EQ(one.out, "file 123");
}

TEST(CasePackages, NorwegianEmptyCaseWithoutRecordAndAZipThatCannotBeWritten) {
  REQUIRE_PROGRAM(pdftotext);
  testing_support::LogCapture log("orbrand_engine::cases", 16);
  Cases t;
  // Set after the fixture is built, as its constructor sets English.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  const auto id = MUST(cases::open_new(*t.shared, "Tom sak")).case_.id;
  // A directory already stands where the zip would go.
  fs::create_directories(t.folders / "Saker" / "Tom sak.zip");
  Records records;
  // Succeeds although the zip cannot be written: the folder is the package itself, and the archive
  // beside it is an extra whose failure is only logged.
  const auto folder = MUST(cases::export_case(*t.shared, id, records.writer(), "1.2.3"));
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  // The folders' and the PDF's names follow the language at the time of the export, so packages
  // made in Norwegian go under "Saker" and not "Cases".
  EXPECT_EQ(folder, t.folders / "Saker" / "Tom sak");
  EXPECT_TRUE(fs::is_directory(folder / "Dokumenter"));
  // With nothing decided the record writer is not called at all, and the PDF says in a sentence
  // why there is no record.
  EXPECT_TRUE(records.given.empty());
  EXPECT_TRUE(log.logged("case package: could not zip " + folder.string()));
  const auto text = pdf_text(folder / "Sak.pdf");
  for (const std::string want : {"Åpen. Opprettet ", " av deg; sist endret ", "Tidslinje",
                                 "Ingenting ble avgjort i saken, så det er ikke noe revisjonsbilag."})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // A section without content is left out with its heading, and this case has no facts.
  EXPECT_EQ(text.find("Fakta"), std::string::npos);
  EXPECT_EQ(t.entries(id).back().text, "Sakspakken ble eksportert: " + folder.string());

  EXPECT_EQ(cases::export_case(*t.shared, "nope", records.writer(), "1").error().message(), "no case nope");
}

}  // namespace
