// The pack files tools on packs laid out on disk as an install leaves them: called on the
// connector directly, and behind the real tool gateway through the pinned MCP SDK's own client
// with a token issued for a bot.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "orbrand_engine/pack_files.hpp"
#include "orbrand_engine/packs.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace packs = orbrand_engine::packs;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;

struct Packs : shared_test::World {
  // The World base is built before this member, so `home` already exists when its path is passed
  // on.
  std::shared_ptr<packs::PackFiles> connector = std::make_shared<packs::PackFiles>(home.path());

  // A pack as an install leaves it: the record naming the bots, and the files below "files"
  // (those given as `on_disk` only are written without being listed).
  void pack(const std::string& id, const std::string& name, const std::vector<std::string>& bots,
            const std::vector<std::pair<std::string, std::string>>& files,
            const std::vector<std::pair<std::string, std::string>>& on_disk = {}) {
    // The record, installed.json, lies beside the "files" folder and not in it, so
    // "../installed.json" is a real file that a read must still refuse.
    const auto folder = packs::packs_folder(home.path()) / id;
    packs::Installed record{.name = name, .version = "1.0", .publisher = "Acme", .verified = std::nullopt};
    // Bots are keyed by invented recipe names: {"other", ada} gives "Recipe 0" for other and
    // "Recipe 1" for ada.
    for (std::size_t i = 0; i < bots.size(); ++i) record.bots["Recipe " + std::to_string(i)] = bots[i];
    for (const auto& [path, text] : files) record.files.push_back(path);
    for (const auto& group : {files, on_disk})
      for (const auto& [path, text] : group) {
        fs::create_directories((folder / "files" / path).parent_path());
        // Binary mode writes the bytes as given, which the cases with CR LF and with invalid UTF-8
        // depend on.
        std::ofstream(folder / "files" / path, std::ios::binary) << text;
      }
    // A pack without files never enters the loop, so its folder may not exist yet. Creating it
    // again does no harm.
    fs::create_directories(folder);
    MUST(packs::replace_file(folder / "installed.json", packs::write_installed(record)));
  }

  // Malformed JSON in `args` stops at MUST, as a mistake in the test itself. The tool's own result
  // is handed back unjudged, so a test can check its error text.
  base::Result<Outcome> call(const std::string& bot, const std::string& tool, const std::string& args) {
    return connector->call(bot, tool, MUST(base::json::Value::parse(args)));
  }
};

// What comes from a pack carries its source, which the gateway needs for the fence. The file list
// is the tool's own text and is compared as `plain`.
Outcome outside(const std::string& source, const std::string& text) { return Outcome(Outcome::Outside{source, text}); }
Outcome plain(const std::string& text) { return Outcome(Outcome::Text{text}); }

// Both ends are included and each line ends in a line feed: ("frist", 1, 2) gives "frist 1\nfrist
// 2\n".
std::string lines(const std::string& stem, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += stem + " " + std::to_string(i) + "\n";
  return out;
}
// The answer that a search gives for a file made by `lines`. Line feeds stand between the hits and
// not after the last: ("a.md", 1, 2) gives "a.md:1: frist 1\na.md:2: frist 2".
std::string hits(const std::string& path, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : "\n") + path + ":" + std::to_string(i) + ": frist " + std::to_string(i);
  return out;
}

TEST(PackFiles, ABotThatNoPackNamesHasNoFilesAndNoTools) {
  Packs w;
  const auto ada = w.bot("Ada");
  w.pack("no.acme.regnskap", "Regnskap", {"someone-else"}, {{"knowledge/a.md", "frist"}});
  EXPECT_FALSE(w.connector->available_for(ada));
  // The id in the record is enough; no bot called someone-else was created in this world.
  EXPECT_TRUE(w.connector->available_for("someone-else"));
  EXPECT_EQ(MUST(w.call(ada, "pack_files", "{}")), plain("Your packs have no files."));
  EXPECT_EQ(w.call(ada, "pack_read", R"({"path":"knowledge/a.md"})").error().to_string(),
            "no file «knowledge/a.md» in your packs: see pack_files");
  // A search without packs succeeds with an empty finding, and since there is no pack to name, the
  // source falls back to the word "pack". Reading a named file is an error instead.
  EXPECT_EQ(MUST(w.call(ada, "pack_search", R"({"query":"frist"})")), outside("pack «pack»", "Nothing found."));
  EXPECT_EQ(w.call(ada, "pack_zip", "{}").error().to_string(), "unknown tool pack_zip");
  EXPECT_EQ(w.connector->label(), "Pack");
  EXPECT_EQ(w.connector->describe(ada, "pack_read", base::json::Value()).title, "pack_read");
  EXPECT_EQ(w.connector->title_offline(ada, "pack_read", base::json::Value()), "pack_read");
}

TEST(PackFiles, ListAndReadOnlyWhatTheRecordsName) {
  Packs w;
  const auto ada = w.bot("Ada");
  w.pack("no.b.lonn", "Lønn", {ada}, {{"knowledge/a.md", "Lønn a"}, {"knowledge/c.md", "c"}});
  w.pack("no.a.regnskap", "Regnskap", {"other", ada}, {{"templates/b.txt", "b"}, {"knowledge/a.md", "Regnskap a"}},
         {{"secret.txt", "hidden"}});
  // The packs come in order of their id, so no.a.regnskap is first although it was laid out last.
  // Within a pack the files keep the record's order, which is why templates/b.txt stands before
  // knowledge/a.md.
  EXPECT_EQ(MUST(w.call(ada, "pack_files", "{}")),
            plain("templates/b.txt  (Regnskap)\nknowledge/a.md  (Regnskap)\nknowledge/a.md  (Lønn)\nknowledge/c.md  (Lønn)"));

  struct Case {
    const char* name;
    std::string args;
    std::optional<Outcome> outcome;
    std::string error;
  };
  const auto regnskap = packs::packs_folder(w.home.path()) / "no.a.regnskap" / "files";
  // Removed only after the listing was checked. The record still names the file, so the read gets
  // past the record and reports the file system's own error.
  fs::remove(regnskap / "templates" / "b.txt");
  // A path is trimmed and then looked up in the records, not resolved on disk. That is why
  // secret.txt and ../installed.json, which both exist, get the same answer as a file that does
  // not. When two packs list the same path, the first in id order answers.
  const Case cases[] = {
      {"the first pack that lists the path", R"({"path":"knowledge/a.md"})",
       outside("pack «Regnskap»", "knowledge/a.md\n\nRegnskap a")},
      {"blanks around the path", R"({"path":"  knowledge/c.md \n"})", outside("pack «Lønn»", "knowledge/c.md\n\nc")},
      {"a file on disk the record does not list", R"({"path":"secret.txt"})", std::nullopt,
       "no file «secret.txt» in your packs: see pack_files"},
      {"a path out of the folder", R"({"path":"../installed.json"})", std::nullopt,
       "no file «../installed.json» in your packs: see pack_files"},
      {"a listed file gone from disk", R"({"path":"templates/b.txt"})", std::nullopt,
       (regnskap / "templates" / "b.txt").string() + ": No such file or directory"},
      {"no path", R"({})", std::nullopt, "missing `path`"},
      {"a blank path", R"({"path":"  "})", std::nullopt, "missing `path`"},
      {"a path that is no text", R"({"path":3})", std::nullopt, "missing `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = w.call(ada, "pack_read", c.args);
    if (c.outcome) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read.value(), *c.outcome);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
  // What the gateway's execute gives: the text without its source.
  EXPECT_EQ(MUST(w.connector->execute(ada, "pack_read", MUST(base::json::Value::parse(R"({"path":"knowledge/c.md"})")))),
            "knowledge/c.md\n\nc");
}

TEST(PackFiles, SearchFindsLinesWithEveryWordAndStopsAfterTheFortiethHitsPack) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> first;   // the files of the pack «Første»
    std::vector<std::pair<std::string, std::string>> second;  // of the pack «Andre»
    std::string query;
    std::optional<Outcome> outcome;
    std::string error;
  };
  // Neither ff nor fe can occur in UTF-8, so the whole file is skipped even though it holds the
  // word searched for.
  const std::string bad_utf8 = "frist \xff\xfe\n";
  // A search stops at forty hits and is labelled with the pack where the fortieth was found: 30
  // from a.md and 10 from b.md give «Andre», 50 in a.md give «Første». Below forty the first
  // pack's label is used, even if the hits are all in the second. Upper and lower case match
  // beyond ASCII too, including the Greek sigma, whose small form differs at the end of a word.
  const Case cases[] = {
      {"both words in other order and case, not one alone", {{"a.md", "Frist for MVA\nmva only\nfrist alone\n"}}, {},
       "mva FRIST", outside("pack «Første»", "a.md:1: Frist for MVA")},
      {"CR LF lines, blank lines counted, blanks stripped", {{"a.md", "x\r\n\r\n  MVA frist  \r\nlast frist"}}, {},
       "frist", outside("pack «Første»", "a.md:3: MVA frist\na.md:4: last frist")},
      {"letters beyond ASCII", {{"a.md", "ÆRLIG SKATT\nærlig\n"}}, {}, "ærlig skatt",
       outside("pack «Første»", "a.md:1: ÆRLIG SKATT")},
      {"letters beyond Latin-1", {{"a.md", "ПРИВЕТ ΟΔΟΣ\nпривет\n"}}, {}, "Привет οδος",
       outside("pack «Første»", "a.md:1: ПРИВЕТ ΟΔΟΣ")},
      {"a query in capitals beyond ASCII", {{"a.md", "Ærlig\n"}}, {}, "ÆRLIG", outside("pack «Første»", "a.md:1: Ærlig")},
      {"30 and 30: forty hits, the second pack's label", {{"a.md", lines("frist", 1, 30)}}, {{"b.md", lines("frist", 1, 30)}},
       "frist", outside("pack «Andre»", hits("a.md", 1, 30) + "\n" + hits("b.md", 1, 10))},
      {"50 in the first: its first forty, its label", {{"a.md", lines("frist", 1, 50)}}, {{"b.md", lines("frist", 1, 5)}},
       "frist", outside("pack «Første»", hits("a.md", 1, 40))},
      {"5 only in the second: the first pack's label", {{"a.md", "nothing\n"}}, {{"b.md", lines("frist", 1, 5)}}, "frist",
       outside("pack «Første»", hits("b.md", 1, 5))},
      {"a file that is not UTF-8 is passed over", {{"a.md", bad_utf8}, {"b.md", "frist 1\n"}}, {}, "frist",
       outside("pack «Første»", "b.md:1: frist 1")},
      {"no hit", {{"a.md", "x"}}, {}, "frist", outside("pack «Første»", "Nothing found.")},
      {"an empty query", {{"a.md", "x"}}, {}, "", std::nullopt, "missing `query`"},
      {"a query of blanks", {{"a.md", "x"}}, {}, " \t ", std::nullopt, "missing `query`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that packs laid out for one case cannot add hits or labels to
    // the next.
    Packs w;
    const auto ada = w.bot("Ada");
    w.pack("no.a.first", "Første", {ada}, c.first);
    if (!c.second.empty()) w.pack("no.b.second", "Andre", {ada}, c.second);
    // Built as JSON and not pasted into a string, so the tab in the query of blanks is escaped
    // properly.
    const auto found = w.call(ada, "pack_search", Json{{"query", c.query}}.dump());
    if (c.outcome) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(found.value(), *c.outcome);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().to_string(), c.error);
    }
  }
}

TEST(PackFiles, ThroughTheGatewayOnlyABotOfAPackIsOfferedTheToolsAndItsTextIsFenced) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Packs w;
  const auto ada = w.bot("Ada");
  const auto bo = w.bot("Bo");
  w.pack("no.a.regnskap", "Regnskap", {ada}, {{"knowledge/a.md", "Frist for MVA\n"}});
  auto gateway = MUST(orbrand_gateway::Gateway::start(w.store, {w.connector}, w.shared));
  // Each step gives one result at the same index: Ada's connect, list, read and search are 0 to 3,
  // Bo's connect, list and call are 4 to 6. A step added in between shifts the indexes used below.
  const auto run = testing_support::run_mcp_script(gateway.url(), Json::array({
                                                                       {{"connect", gateway.issue(ada)}},
                                                                       {{"list", true}},
                                                                       {{"call", "pack_read"}, {"arguments", {{"path", " knowledge/a.md "}}}},
                                                                       {{"call", "pack_search"}, {"arguments", {{"query", "mva"}}}},
                                                                       {{"connect", gateway.issue(bo)}},
                                                                       {{"list", true}},
                                                                       {{"call", "pack_files"}, {"arguments", Json::object()}},
                                                                   })
                                                                       .dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto out = Json::parse(run.out);
  ASSERT_EQ(out.size(), 7u) << out.dump();

  std::vector<std::string> names;
  for (const auto& tool : out[1]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"pack_files", "pack_read", "pack_search"}));
  const auto specs = w.connector->tools();
  // The schemas are compared as text, so the gateway must pass them on with their keys in the same
  // order. The loop stops at the shorter list to keep both indexes within range.
  for (std::size_t i = 0; i < specs.size() && i < out[1]["tools"].size(); ++i)
    EXPECT_EQ(out[1]["tools"][i]["inputSchema"].dump(), specs[i].schema.dump());

  const auto text_of = [](const Json& result) { return result["content"][0]["text"].get<std::string>(); };
  const auto read = text_of(out[2]);
  // The tag is matched by its beginning alone, and the next check starts at its source attribute,
  // so what stands between the two is left open.
  EXPECT_TRUE(read.starts_with("<external-")) << read;
  EXPECT_NE(read.find("source=\"pack «Regnskap»\">\nknowledge/a.md\n\nFrist for MVA\n"), std::string::npos) << read;
  const auto searched = text_of(out[3]);
  EXPECT_NE(searched.find("source=\"pack «Regnskap»\">\nknowledge/a.md:1: Frist for MVA\n"), std::string::npos)
      << searched;

  // Bo is named by no pack, so the tools are left out of his listing, and calling one by name
  // fails as well: being unlisted is enforced, not just hidden.
  EXPECT_TRUE(out[5]["tools"].empty()) << out[5].dump();
  // -32602 is JSON-RPC's code for invalid parameters. The message is matched by its end, which
  // allows for text put in front of it.
  EXPECT_EQ(out[6]["error"]["code"], -32602) << out[6].dump();
  EXPECT_TRUE(out[6]["error"]["message"].get<std::string>().ends_with("unknown tool: pack_files")) << out[6].dump();
}

}  // namespace
