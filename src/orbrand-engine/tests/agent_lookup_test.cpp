// Finding Grok Build, the PATH a script agent needs for its interpreter, and the not-installed
// message, over a temporary HOME and PATH with fake programs and version-manager trees.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tree.hpp"
#include "orbrand_engine/agent/lookup.hpp"
#include "orbrand_i18n/lang.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = orbrand_engine::agent;
using engine_tests::Tree;
using testing_support::ScopedEnv;

// How the daemon's environment looks for one row.
enum class Env {
  Usual,    // HOME and a PATH of two folders
  NoHome,   // PATH only
  NoPath,   // HOME only
  OddPath,  // a PATH with a folder name that is not UTF-8
};

// The script line most rows share. It names node through env, so such rows differ only in the
// folders around the program, never in how the interpreter is worked out.
const std::string env_node = "#!/usr/bin/env node\n";

// Sets HOME and PATH for one row from the row's Env, with a null pointer where the row has no such
// variable. The searches take neither as an argument, so an Environment must stand while they are
// called.
struct Environment {
  Environment(const Tree& tree, Env env)
      : path_value(env == Env::OddPath ? tree.at("bin1").native() + ":/nowhere/\xff"
                                       : tree.at("bin1").native() + ":" + tree.at("bin2").native()),
        home("HOME", env == Env::NoHome ? nullptr : tree.at("home").c_str()),
        path("PATH", env == Env::NoPath ? nullptr : path_value.c_str()) {}
  // Declared before `path` on purpose: members are initialised in the order of declaration, and
  // `path` is given the c_str() of this string. The test also reads it to build the PATH it
  // expects.
  std::string path_value;
  ScopedEnv home;
  ScopedEnv path;
};

// One row for path_for. Only the name, program, nodes and want must be given; the defaults are no
// setup, a usual environment and a program at agent/claude.
struct PathCase {
  std::string name;
  std::optional<std::string> program;  // the program's bytes; none: `setup` makes it
  std::vector<std::string> nodes;      // files named by their place below the tree
  std::optional<std::string> want;     // the interpreter's folder below the tree; none: no PATH
  // Runs after the program and the nodes are written, so it can link to them or put something in
  // the way.
  std::function<void(const Tree&)> setup = {};
  Env env = Env::Usual;
  // Where the program lies below the tree. Only the row whose own folder has a ":" in its name
  // moves it, as such a folder could not stand as one entry of a PATH.
  std::string at = "agent/claude";
};

// Every candidate folder in the order of the search.
const std::vector<std::string> interpreter_folders = {
    "agent",
    "home/Library/Application Support/Vinto/runtimes/node/22.1.0/arm64/bin",
    "home/.nvm/versions/node/v22.1.0/bin",
    "home/.vinto/bin",
    "home/.volta/bin",
    "home/.local/share/mise/shims",
    "home/.asdf/shims",
    "home/.bun/bin",
    "home/.local/bin",
    "sys1",
    "sys2",
};

// Builds the rows in two parts: one per candidate folder, which together fix the whole order of
// the search, then hand-written ones for the first line's syntax, odd files and odd environments.
std::vector<PathCase> path_cases() {
  std::vector<PathCase> cases;
  // The order: node in one candidate folder and in every later one.
  for (std::size_t i = 0; i < interpreter_folders.size(); ++i) {
    // The order rows overlap: the one from sys1 has node in sys1 and sys2 and wants sys1, the one
    // from agent has it in all eleven folders and wants agent. A search that swapped two
    // neighbours would fail the row of the earlier one.
    PathCase c{"first of the candidates from " + interpreter_folders[i], env_node, {}, interpreter_folders[i]};
    for (std::size_t j = i; j < interpreter_folders.size(); ++j) c.nodes.push_back(interpreter_folders[j] + "/node");
    cases.push_back(std::move(c));
  }
  // The length is given because the bytes contain zeros; without it the string would end after
  // seven. The literal is in two pieces because the hex escape would otherwise take the E as a
  // further digit.
  const std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20);
  // Rows that want no PATH still have an interpreter lying ready, so the empty answer comes from
  // the rule under test and not from an empty tree. The 256-byte rows count from the start:
  // "#!/usr/bin/env" is 14 bytes, so 238 blanks and "node" end exactly at 256, while 242 blanks
  // push the name to byte 257. In byte order 9.0.0 stands above 22.1.0, as "9" is greater than
  // "2".
  std::vector<PathCase> more = {
      {"native program", elf, {"home/.local/bin/node"}, std::nullopt},
      {"fixed interpreter path", "#!/usr/bin/python3\nprint(1)\n", {"home/.local/bin/python3"}, std::nullopt},
      {"env -S with further options", "#!/usr/bin/env -S node --flag\n", {"home/.volta/bin/node"}, "home/.volta/bin"},
      {"a variable set before the name", "#!/usr/bin/env FOO=1 node\n", {"home/.asdf/shims/node"}, "home/.asdf/shims"},
      {"CR LF line end", "#!/usr/bin/env node\r\nconsole.log(1)\r\n", {"home/.bun/bin/node"}, "home/.bun/bin"},
      {"white space after #!", "#! \t/usr/bin/env node \n", {"home/.bun/bin/node"}, "home/.bun/bin"},
      {"no line feed at all", "#!/usr/bin/env node", {"sys1/node"}, "sys1"},
      {"env and nothing after", "#!/usr/bin/env\nnode\n", {"home/.local/bin/node"}, std::nullopt},
      {"env with options only", "#!/usr/bin/env -S FOO=1 -i\n", {"home/.local/bin/node"}, std::nullopt},
      {"another program than env", "#!/bin/env node\n", {"home/.local/bin/node"}, std::nullopt},
      {"no #! at the start", " #!/usr/bin/env node\n", {"home/.local/bin/node"}, std::nullopt},
      {"empty program", "", {"home/.local/bin/node"}, std::nullopt},
      {"node on the daemon's PATH, another in a version manager", env_node,
       {"bin2/node", "home/.nvm/versions/node/v22.1.0/bin/node"}, std::nullopt},
      {"a node folder on PATH is no node", env_node, {"home/.local/bin/node"}, "home/.local/bin",
       [](const Tree& t) { t.folder("bin1/node"); }},
      {"versions 9.0.0 and 22.1.0: byte order, highest first", env_node,
       {"home/.nvm/versions/node/9.0.0/bin/node", "home/.nvm/versions/node/22.1.0/bin/node"},
       "home/.nvm/versions/node/9.0.0/bin"},
      {"runtimes: version then build, each highest first", env_node,
       {"home/Library/Application Support/Vinto/runtimes/node/22.1.0/x/bin/node",
        "home/Library/Application Support/Vinto/runtimes/node/9.0.0/a/bin/node",
        "home/Library/Application Support/Vinto/runtimes/node/9.0.0/b/bin/node"},
       "home/Library/Application Support/Vinto/runtimes/node/9.0.0/b/bin"},
      {"beside the program and in a version manager", env_node,
       {"agent/node", "home/.nvm/versions/node/v22.1.0/bin/node"}, "agent"},
      {"an entry that is a link to a version folder counts", env_node, {"elsewhere/v5/bin/node"},
       "home/.nvm/versions/node/current/bin",
       [](const Tree& t) { t.link("home/.nvm/versions/node/current", t.at("elsewhere/v5")); }},
      {"an entry that is a file is passed over", env_node, {"home/.nvm/versions/node/1.0/bin/node"},
       "home/.nvm/versions/node/1.0/bin", [](const Tree& t) { t.file("home/.nvm/versions/node/zzz"); }},
      {"a bin that is a file holds nothing", env_node, {"home/.nvm/versions/node/v1/bin/node"},
       "home/.nvm/versions/node/v1/bin", [](const Tree& t) { t.file("home/.nvm/versions/node/v2/bin"); }},
      {"a runtimes folder that cannot be listed gives nothing", env_node,
       {"home/.nvm/versions/node/v1/bin/node"}, "home/.nvm/versions/node/v1/bin",
       [](const Tree& t) { t.file("home/Library/Application Support/Vinto/runtimes/node"); }},
      {"a version that cannot be listed gives nothing", env_node,
       {"home/Library/Application Support/Vinto/runtimes/node/8/x/bin/node"},
       "home/Library/Application Support/Vinto/runtimes/node/8/x/bin",
       [](const Tree& t) { t.file("home/Library/Application Support/Vinto/runtimes/node/9"); }},
      {"a node folder is no node", env_node, {"home/.local/bin/node"}, "home/.local/bin",
       [](const Tree& t) { t.folder("home/.volta/bin/node"); }},
      {"a link to node counts, a dangling one does not", env_node, {"elsewhere/node"}, "home/.bun/bin",
       [](const Tree& t) {
         // The agent folder is searched first, so taking the dangling link would give "agent" in
         // place of home/.bun/bin.
         t.link("agent/node", t.at("nowhere/node"));
         t.link("home/.bun/bin/node", t.at("elsewhere/node"));
       }},
      {"another interpreter name", "#!/usr/bin/env bun\n", {"home/.bun/bin/bun", "home/.local/bin/node"},
       "home/.bun/bin"},
      {"found folder contains \":\"", env_node, {"odd:folder/node", "home/.local/bin/node"}, std::nullopt, {},
       Env::Usual, "odd:folder/claude"},
      {"program is missing", std::nullopt, {"home/.local/bin/node"}, std::nullopt},
      {"program is a folder", std::nullopt, {"home/.local/bin/node"}, std::nullopt,
       [](const Tree& t) { t.folder("agent/claude"); }},
      {"program is a named pipe without a writer", std::nullopt, {"home/.local/bin/node"}, std::nullopt,
       [](const Tree& t) {
         // This row has no program, so nothing has made the agent folder yet, and mkfifo does not
         // make parents.
         t.folder("agent");
         // Opening a pipe for reading blocks until a writer comes, so a lookup that simply opened
         // the program would hang here. A failed ASSERT leaves only this lambda; the row would
         // still go on.
         ASSERT_EQ(::mkfifo(t.at("agent/claude").c_str(), 0600), 0);
       }},
      {"interpreter name ends at byte 256", "#!/usr/bin/env" + std::string(238, ' ') + "node",
       {"home/.local/bin/node"}, "home/.local/bin"},
      {"interpreter name beyond the first 256 bytes", "#!/usr/bin/env" + std::string(242, ' ') + "node\n",
       {"home/.local/bin/node"}, std::nullopt},
      {"a name with a slash is run without a search", "#!/usr/bin/env ./node\n", {"agent/node"}, std::nullopt},
      {"a name that climbs out of the candidate folders", "#!/usr/bin/env ../outside/node\n", {"outside/node"},
       std::nullopt},
      {"invalid UTF-8 in the first line is replaced", "#!/usr/bin/env \xff\n", {"home/.local/bin/\xEF\xBF\xBD"},
       "home/.local/bin"},
      {"without HOME only the program's and the system folders", env_node,
       {"home/.local/bin/node", "home/.nvm/versions/node/v1/bin/node", "sys2/node"}, "sys2", {}, Env::NoHome},
      {"without HOME nothing else", env_node, {"home/.local/bin/node"}, std::nullopt, {}, Env::NoHome},
      {"without PATH the folder alone", env_node, {"home/.local/bin/node"}, "home/.local/bin", {}, Env::NoPath},
      {"a PATH that is not UTF-8 is repaired", env_node, {"home/.local/bin/node"}, "home/.local/bin", {},
       Env::OddPath},
  };
  for (auto& c : more) cases.push_back(std::move(c));
  return cases;
}

// Lays out a tree per row, sets the environment, and compares the whole optional, so "no PATH" and
// a wrong PATH both fail.
TEST(PathFor, OneTableOverProgramsAndFolders) {
  for (const auto& c : path_cases()) {
    SCOPED_TRACE(c.name);
    // A tree of the row's own: a node left from an earlier row could otherwise answer for this
    // one.
    const Tree tree;
    // These exist even when the row puts nothing in them. The agent folder is not among them; it
    // appears with the program or a node.
    for (const char* folder : {"bin1", "bin2", "sys1", "sys2", "home"}) tree.folder(folder);
    if (c.program) tree.file(c.at, *c.program);
    for (const auto& node : c.nodes) tree.file(node);
    // Must follow the files and come before the call: some setups link to a file written just
    // above.
    if (c.setup) c.setup(tree);
    const Environment environment(tree, c.env);
    // The system folders are passed in, which lets the test point them into the tree, so that a
    // node installed on the machine plays no part.
    const fs::path system[] = {tree.at("sys1"), tree.at("sys2")};

    std::optional<std::string> want;
    if (c.want) {
      // The wanted PATH is the found folder, then the daemon's own PATH. For "sys1" in a usual
      // environment that is sys1, bin1 and bin2, all below the tree and joined by ":".
      want = tree.at(*c.want).native();
      // The lone byte FF comes back as the three bytes of U+FFFD. Without PATH nothing is added,
      // not even the ":", since an empty entry in a PATH means the current folder.
      if (c.env == Env::OddPath)
        *want += ":" + tree.at("bin1").native() + ":/nowhere/\xEF\xBF\xBD";
      else if (c.env != Env::NoPath)
        *want += ":" + environment.path_value;
    }
    EXPECT_EQ(agent::path_for(tree.at(c.at), system), want);
  }
}

// One row for find_grok. Unlike a PathCase, what is wanted is the file itself and not the folder
// it lies in.
struct GrokCase {
  std::string name;
  std::vector<std::string> groks;  // files named grok, by their place below the tree
  std::optional<std::string> want;  // the file found, below the tree
  std::function<void(const Tree&)> setup = {};
  Env env = Env::Usual;
};

// The order of this search: the two folders of PATH, then those below HOME, then the system
// folders.
const std::vector<std::string> grok_folders = {
    "bin1", "bin2", "home/.grok/bin", "home/.local/bin", "home/.npm-global/bin", "home/.bun/bin", "sys1", "sys2",
};

// Built like path_cases: overlapping rows for the order, then single rows for what counts as a
// grok and for a missing HOME or PATH.
std::vector<GrokCase> grok_cases() {
  std::vector<GrokCase> cases;
  for (std::size_t i = 0; i < grok_folders.size(); ++i) {
    // From sys1, for example, the files are sys1/grok and sys2/grok, and sys1/grok is wanted.
    GrokCase c{"first of the folders from " + grok_folders[i], {}, grok_folders[i] + "/grok"};
    for (std::size_t j = i; j < grok_folders.size(); ++j) c.groks.push_back(grok_folders[j] + "/grok");
    cases.push_back(std::move(c));
  }
  std::vector<GrokCase> more = {
      {"nowhere", {}, std::nullopt},
      {"a folder named grok is passed over", {"home/.bun/bin/grok"}, "home/.bun/bin/grok",
       [](const Tree& t) {
         // Both folders come before home/.bun/bin in the search, one by PATH and one by HOME, so a
         // test for mere existence would stop at either.
         t.folder("bin1/grok");
         t.folder("home/.grok/bin/grok");
       }},
      {"the execute bit is not required", {"bin2/grok"}, "bin2/grok",
       [](const Tree& t) { fs::permissions(t.at("bin2/grok"), fs::perms::owner_read | fs::perms::owner_write); }},
      {"a link counts as the file it names, a dangling one not at all", {"elsewhere/grok"}, "home/.local/bin/grok",
       [](const Tree& t) {
         // bin1 is the first place looked at; the search must go on past a link that leads
         // nowhere.
         t.link("bin1/grok", t.at("nowhere/grok"));
         t.link("home/.local/bin/grok", t.at("elsewhere/grok"));
       }},
      {"without HOME: PATH, then the system folders", {"home/.grok/bin/grok", "home/.local/bin/grok", "sys2/grok"},
       "sys2/grok", {}, Env::NoHome},
      {"without HOME nothing in it", {"home/.grok/bin/grok"}, std::nullopt, {}, Env::NoHome},
      {"without PATH: HOME's folders first", {"bin1/grok", "home/.npm-global/bin/grok"}, "home/.npm-global/bin/grok",
       {}, Env::NoPath},
  };
  for (auto& c : more) cases.push_back(std::move(c));
  return cases;
}

TEST(FindGrok, FolderOrderAndWhatCounts) {
  for (const auto& c : grok_cases()) {
    SCOPED_TRACE(c.name);
    const Tree tree;
    for (const auto& grok : c.groks) tree.file(grok, "#!/bin/sh\n");
    // After the files, because the row that takes the execute bit away needs bin2/grok to exist:
    // fs::permissions throws otherwise.
    if (c.setup) c.setup(tree);
    const Environment environment(tree, c.env);
    const fs::path system[] = {tree.at("sys1"), tree.at("sys2")};
    const auto want = c.want ? std::optional<fs::path>(tree.at(*c.want)) : std::nullopt;
    EXPECT_EQ(agent::find_grok(system), want);
  }
}

// Checks the wording for two languages and that nothing is chained below it.
TEST(Missing, WordsTheErrorInTheDaemonsLanguage) {
  struct Case {
    orbrand_i18n::Lang lang;
    std::string_view agent, program, want;
  };
  // "Claude Code" and "claude" differ, so a swap of the display name and the program name would
  // show.
  const Case cases[] = {
      {orbrand_i18n::Lang::En, "Claude Code", "claude", "Claude Code (`claude`) is not on the PATH"},
      {orbrand_i18n::Lang::Nb, "Claude Code", "claude", "Claude Code (`claude`) finnes ikke på PATH"},
      {orbrand_i18n::Lang::En, "Grok Build", "grok", "Grok Build (`grok`) is not on the PATH"},
      {orbrand_i18n::Lang::Nb, "Tavik", "tavik", "Tavik (`tavik`) finnes ikke på PATH"},
  };
  // Kept to be put back at the end, since CURRENT outlives this test. The loop uses EXPECT only,
  // so a failed row does not return before that.
  const auto before = orbrand_i18n::CURRENT.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // missing() is given no language; it has to find it here, so this comes before the call.
    orbrand_i18n::CURRENT.set(c.lang);
    const auto error = agent::missing(c.agent, c.program);
    EXPECT_EQ(error.message(), c.want);
    EXPECT_TRUE(error.causes().empty());
  }
  orbrand_i18n::CURRENT.set(before);
}

}  // namespace
