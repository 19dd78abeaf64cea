// The records of a prepared run, the user's private paths, the user's tavik folder and the hosts
// of each model provider.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_engine/agent/known.hpp"
#include "orbrand_engine/agent/prepared.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = orbrand_engine::agent;
using orbrand_sandbox::seatbelt::Confinement;
using testing_support::ScopedEnv;

// A label must match in full to get any hosts: the last rows show that another case, a trailing
// space, a shortened name, an empty label and a name the table lacks each give an empty list, not
// a default or an error.
TEST(ProviderHosts, ByExactLabel) {
  struct Case {
    std::string_view label;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"claude-code", {"api.anthropic.com", "console.anthropic.com", "claude.ai"}},
      {"grok-build", {"api.x.ai", "accounts.x.ai"}},
      {"openai-codex", {"chatgpt.com", "auth.openai.com"}},
      {"anthropic", {"api.anthropic.com"}},
      {"openai", {"api.openai.com"}},
      {"google", {"generativelanguage.googleapis.com"}},
      {"xai", {"api.x.ai"}},
      {"groq", {"api.groq.com"}},
      {"mistral", {"api.mistral.ai"}},
      {"deepseek", {"api.deepseek.com"}},
      {"cerebras", {"api.cerebras.ai"}},
      {"together", {"api.together.xyz"}},
      {"fireworks", {"api.fireworks.ai"}},
      {"openrouter", {"openrouter.ai"}},
      {"huggingface", {"router.huggingface.co"}},
      {"Anthropic", {}},
      {"", {}},
      {"claude-code ", {}},
      {"claude", {}},
      {"ollama", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto hosts = agent::provider_hosts(c.label);
    // The copy into a vector makes the comparison one of order as well as content, so hosts that
    // come back in another order fail the row.
    EXPECT_EQ(std::vector<std::string_view>(hosts.begin(), hosts.end()), c.want);
  }
}

TEST(HidePrivate, AppendsTheUsersPrivatePathsAndLeavesTheRest) {
  // That the table holds the user's credentials is shown through the real sandbox (the prepared
  // run tests); here, that each of its paths is hidden below HOME, in its order.
  std::vector<fs::path> in_home;
  // The expected paths are built from the table itself, so an entry added to it needs no change
  // here.
  for (const auto path : agent::private_paths_in_home()) in_home.push_back(fs::path("/u") / path);
  // With an empty table the rows with HOME would still pass while showing nothing about private
  // paths, so the test stops here.
  ASSERT_FALSE(in_home.empty());
  struct Case {
    std::string_view name;
    // Null and "" are separate rows on purpose: the first stands for a variable that is absent,
    // the second for one that is there but empty, and both must count as no folder.
    const char* home;
    const char* runtime;
    std::vector<fs::path> added;
  };
  // The user's runtime folder is hidden with the folder of all users' runtime folders, with
  // XDG_RUNTIME_DIR or without it.
  const fs::path by_user = "/run/user/" + std::to_string(::geteuid());
  // Only this parent is expected when the variable points below it: for user 1000, /run/user/1000
  // is covered by /run/user and gets no entry of its own. /run/user/../me begins with the same
  // text but leads to /run/me, so it must be listed as well.
  const fs::path runtimes = "/run/user";
  // The first list is taken by value, so each row extends its own copy and in_home stays as it was
  // for the rows after it.
  const auto with = [&](std::vector<fs::path> paths, std::initializer_list<fs::path> more) {
    paths.insert(paths.end(), more);
    return paths;
  };
  const Case cases[] = {
      {"HOME and the runtime folder the system made", "/u", by_user.c_str(), with(in_home, {runtimes})},
      {"HOME and a runtime folder elsewhere", "/u", "/var/run/me", with(in_home, {runtimes, "/var/run/me"})},
      {"HOME only: the user's runtime folder all the same", "/u", nullptr, with(in_home, {runtimes})},
      {"a relative runtime folder names nothing", "/u", "run/user/1000", with(in_home, {runtimes})},
      {"an empty runtime folder names nothing", "/u", "", with(in_home, {runtimes})},
      {"the runtime folder without HOME", nullptr, by_user.c_str(), {runtimes}},
      {"a runtime folder named with a way up", nullptr, "/run/user/../me", {runtimes, "/run/user/../me"}},
      {"an empty HOME is no HOME", "", "/var/run/me", {runtimes, "/var/run/me"}},
      {"neither", nullptr, nullptr, {runtimes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards need names: an unnamed one would be destroyed at the end of its statement, before
    // hide_private reads the environment.
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    // Every field compared below gets a value first, so a field that was dropped or reset would
    // show. /u/.ssh lies below the HOME of some rows, to show that a path hidden beforehand keeps
    // its place at the front.
    Confinement before;
    before.writable = {"/w"};
    before.hidden = {"/h", "/u/.ssh"};
    before.revealed = {"/r"};
    before.ports = {7, 8};

    const Confinement after = agent::hide_private(before);
    std::vector<fs::path> hidden = before.hidden;
    // What the caller had hidden comes first and the additions follow, with no sorting and no
    // merging of duplicates.
    hidden.insert(hidden.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(after.hidden, hidden);
    EXPECT_EQ(after.writable, before.writable);
    EXPECT_EQ(after.revealed, before.revealed);
    EXPECT_EQ(after.ports, before.ports);
  }
}

TEST(HidePrivate, HidesEveryHiddenEntryOfHomeButWhatProgramsNeed) {
  testing_support::TempHome scratch;
  // HOME is a folder of its own below the scratch folder, so the only entries found in it are the
  // ones made here.
  const fs::path home = scratch.path() / "user";
  for (const char* folder : {".cargo/bin", ".config/git", ".config/doctl", ".nvm/versions", ".ssh", ".var/app",
                             "snap/firefox", "Documents", ".local/share/claude/versions", ".local/bin", ".local/state"})
    fs::create_directories(home / folder);
  // Opening the stream is enough to create the file; the contents stay empty because only the
  // names matter here.
  for (const char* file : {".cargo/credentials", ".gitconfig", ".vault-token", "notes.txt"}) std::ofstream(home / file);
  const ScopedEnv user_home("HOME", home.c_str());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);

  const Confinement after = agent::hide_private(Confinement{});
  std::vector<fs::path> hidden;
  // The table's paths are expected whether or not they exist in this home; most were never
  // created.
  for (const auto path : agent::private_paths_in_home()) hidden.push_back(home / path);
  // In name order; .ssh is named already, the needed ones and the visible folders stay.
  for (const char* name : {".cargo", ".config", ".local", ".var", ".vault-token", "snap"}) hidden.push_back(home / name);
  hidden.push_back("/run/user");
  EXPECT_EQ(after.hidden, hidden);
  // These are the openings made again inside hidden folders. .cargo/bin comes back but
  // .cargo/credentials does not, and .local/share/claude is revealed as a whole, not just its
  // versions folder. The order is compared too, and it is not by name.
  EXPECT_EQ(after.revealed, (std::vector<fs::path>{home / ".config/git", home / ".local/bin",
                                                   home / ".local/share/claude", home / ".cargo/bin"}));
  // Revealing a path must not make it writable.
  EXPECT_TRUE(after.writable.empty());
}

// The variable's value is returned as it stands, with nothing appended and no check that the
// folder exists; .tavik/agent is added only to HOME. With neither set there is no folder at all,
// rather than a relative path.
TEST(UserTavikDir, TheVariableWinsOverHome) {
  struct Case {
    std::string_view name;
    const char* variable;
    const char* home;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"the variable, though it names no folder", "/nowhere/agent", "/u", fs::path("/nowhere/agent")},
      {"the variable without HOME", "/nowhere/agent", nullptr, fs::path("/nowhere/agent")},
      {"HOME's .tavik/agent", nullptr, "/u", fs::path("/u/.tavik/agent")},
      {"an empty variable is not set", "", "/u", fs::path("/u/.tavik/agent")},
      {"neither", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv variable("TAVIK_CODING_AGENT_DIR", c.variable);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(agent::user_tavik_dir(), c.want);
  }
}

// The files a bot is given are the document entries of the cases it is in, closed ones too, and
// of no other case, each with the identity its case kept; notes and facts that name a path give
// nothing.
TEST(KnownOf, GivesTheDocumentsOfTheBotsCases) {
  testing_support::TempHome home;
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  // Returns the new bot's id, since cases, entries and memories refer to a bot by id and not by
  // its name.
  const auto made = [&](const char* name) {
    return MUST(store.create_bot({name, "role", "instructions", std::nullopt, std::nullopt})).id;
  };
  const std::string ledger = made("Ledger"), regnskap = made("Regnskap"), other = made("Other");
  // No author means the user wrote the entry. The key is what comes back as the file's identity.
  const auto entry = [&](const std::string& in, const std::optional<std::string>& by, orbrand_ipc::CaseEntryKind kind,
                         const std::string& text, std::optional<std::string> key = std::nullopt) {
    MUST(store.add_case_entry(in, by, kind, key, text, false));
  };
  using Kind = orbrand_ipc::CaseEntryKind;
  const auto shared = MUST(store.open_case("Invoices", regnskap, {ledger, regnskap})).id;
  entry(shared, regnskap, Kind::Document, "/o/Regnskap/given.md", "2049:77");
  entry(shared, regnskap, Kind::Note, "/o/Regnskap/named-in-a-note.md");
  entry(shared, ledger, Kind::Document, "/o/Ledger/own.md");
  // The entry goes in while the case is open and the case is closed afterwards, so the document
  // has to be found through a closed case.
  const auto closed = MUST(store.open_case("Last year", ledger, {ledger})).id;
  entry(closed, std::nullopt, Kind::Document, "/o/Regnskap/from-last-year.md");  // the user's
  MUST(store.set_case_status(closed, orbrand_ipc::CaseStatus::Closed));
  // Regnskap is in this case and also shares one with Ledger. That must not be enough: only the
  // asking bot's own membership counts.
  const auto not_in = MUST(store.open_case("Not ours", other, {other, regnskap})).id;
  entry(not_in, other, Kind::Document, "/o/Other/secret.md");
  MUST(store.save_memory(ledger, std::nullopt, "The books close on Fridays.", "user", false));

  const auto known = MUST(agent::known_of(store, ledger));
  std::vector<std::pair<fs::path, std::optional<std::string>>> given;
  for (const auto& file : known.given_files) given.emplace_back(file.path, file.identity);
  // Sorted by path because the order in which the files are returned is not part of what is
  // checked.
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, (std::vector<std::pair<fs::path, std::optional<std::string>>>{
                       {"/o/Ledger/own.md", std::nullopt},
                       {"/o/Regnskap/from-last-year.md", std::nullopt},
                       {"/o/Regnskap/given.md", "2049:77"}}));
  ASSERT_EQ(known.memories.size(), 1u);
  EXPECT_EQ(known.memories[0].text, "The books close on Fridays.");
  // A bot in no case gets an empty list, not an error.
  EXPECT_TRUE(MUST(agent::known_of(store, made("Alone"))).given_files.empty());
}

// A std::vector that grows moves its elements only if their move cannot throw, and otherwise
// copies them where it can. These checks stop the build if a new member takes that away.
static_assert(std::is_nothrow_move_constructible_v<agent::Prepared>);
static_assert(std::is_nothrow_move_assignable_v<agent::Prepared>);
static_assert(std::is_nothrow_move_constructible_v<agent::Known>);

TEST(Prepared, MovesWithEverythingItHolds) {
  // Declared outside the inner block so that the source is already destroyed when the values are
  // read; anything still pointing into it would be left dangling.
  agent::Prepared moved;
  {
    std::string label = "claude-code";
    agent::Prepared prepared;
    prepared.config.cwd = "/bots/b1/work";
    prepared.config.env = {{"HOME", "/u"}, {"PATH", "/usr/bin"}};
    // Far too long for a string's inline buffer, so the text sits on the heap and its ownership
    // has to pass along with the move.
    prepared.config.extra_args = {"--system-prompt", std::string(100'000, 'p')};
    prepared.label = label;
    prepared.confinement = orbrand_sandbox::seatbelt::writable(Confinement{}, "/bots/b1");
    // Changing the string after it was assigned shows that the label is held as a copy: a mere
    // view would no longer read claude-code below.
    label.assign("changed");
    moved = std::move(prepared);
  }
  EXPECT_EQ(moved.config.cwd, "/bots/b1/work");
  EXPECT_EQ(moved.config.env, (tavik_provider::Pairs{{"HOME", "/u"}, {"PATH", "/usr/bin"}}));
  ASSERT_EQ(moved.config.extra_args.size(), 2u);
  EXPECT_EQ(moved.config.extra_args[1].size(), 100'000u);
  EXPECT_EQ(moved.label, "claude-code");
  EXPECT_EQ(moved.confinement.writable, std::vector<fs::path>{"/bots/b1"});
  EXPECT_TRUE(moved.confinement.ports.empty());
}

}  // namespace
