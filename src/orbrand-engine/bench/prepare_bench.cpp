// Preparing a tavik bot's run with 50 memories and 10 skills (it runs at every agent launch),
// beside writing the same settings.json and instructions.md and making the two sign-in links
// alone, in the same scratch folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orbrand_engine/agent/prepare.hpp"
#include "orbrand_engine/agent/prompt.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = orbrand_engine::agent;

// Makes the parent folders first, so callers can name a deep path in a fresh root. The stream
// closes within the statement, so the file is complete on return.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A daemon home, a user with a signed-in Tavik folder, an installed tavik with its MCP extension,
// and a bot that knows 50 memories and 10 skills.
struct Fixture {
  // The process id keeps two runs at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("orbrand-prepare-bench-" + std::to_string(::getpid()));
  orbrand_ipc::Bot bot;
  agent::Known known;
  std::vector<std::string> tools = {"mail_read", "mail_send", "calendar_read", "files_read"};
  std::vector<std::uint16_t> ports = {41000, 41001};

  // Lays out the files first, then points HOME and PATH at them. The environment belongs to the
  // whole process and is not put back, so whatever runs later in it sees these values too.
  Fixture() {
    const fs::path user_tavik = root / "user/.tavik/agent";
    write(user_tavik / "auth.json", R"({"anthropic":{"type":"api_key","key":"sk-bench"}})");
    write(user_tavik / "models.json", "{}");
    write(user_tavik / "settings.json", R"({"defaultProvider":"anthropic","defaultModel":"claude-sonnet"})");
    const fs::path program = root / "tavik/lib/cli/bin/tavik";
    write(program, "#!/usr/bin/python3\n");
    // A file made by a stream is not executable, and a search through PATH passes over one that is
    // not.
    fs::permissions(program, fs::perms::owner_all);
    write(root / "tavik/lib/cli/node_modules/@tavikcode/mcp/extensions/index.ts", "export {};\n");
    ::setenv("HOME", (root / "user").c_str(), 1);
    ::setenv("PATH", (program.parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("TAVIK_CODING_AGENT_DIR");
    ::unsetenv("ORBRAND_AGENT_TAVIK");
    ::setenv("ORBRAND_CONFINE", (fs::path(ORBRAND_BINARY_DIR) / "src/orbrandd/orbrand-confine").c_str(), 1);

    // Set before the loops below, which copy it into each memory and skill. It also names the
    // bot's folder under H/bots, where the plain benchmark looks for settings.json.
    bot.id = "0190c2a4-0000-7000-8000-00000000be01";
    bot.name = "Ledger";
    bot.role = "keeps the books";
    bot.instructions = std::string(2000, 'i');
    bot.agent = orbrand_ipc::AgentKind::Tavik;
    bot.model = "anthropic/claude-sonnet";
    for (int i = 0; i < 50; ++i)
      known.memories.push_back({"m" + std::to_string(i), bot.id,
                                "Memory " + std::to_string(i) + ": " + std::string(300, 'm'), "user", false, {}});
    for (int i = 0; i < 10; ++i)
      known.skills.push_back({"s" + std::to_string(i), bot.id, "Skill " + std::to_string(i),
                              std::string(600, 's'), "it worked", "ask first", "tell the user", {}});
  }
  // The error code overload reports a failed removal without throwing, which in a destructor would
  // end the process.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Made by the first call, which both benchmarks make before their loop, so the setup is not timed.
Fixture& fixture() {
  static Fixture made;
  return made;
}

void BM_PrepareTavik(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Each round prepares into the same H, so from the second round on the bot's folder is already
    // there.
    auto prepared = agent::prepare(f.root / "H", f.bot, std::nullopt, "http://bot:x@127.0.0.1:41000", f.tools,
                                   f.known, f.ports);
    if (!prepared.ok()) {
      state.SkipWithError(prepared.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PrepareTavik)->Unit(benchmark::kMicrosecond);

// The same two files and links, written plainly with their texts made beforehand.
void BM_WriteFilesAlone(benchmark::State& state) {
  auto& f = fixture();
  // Kept apart from H, so the plain writes leave the prepared files alone.
  const fs::path folder = f.root / "plain";
  fs::create_directories(folder / "agent");
  // The texts a preparation writes.
  if (!agent::prepare(f.root / "H", f.bot, std::nullopt, std::nullopt, f.tools, f.known, f.ports).ok()) std::abort();
  // This is the file the preparation just above wrote, which is why a failed one aborts: an empty
  // text would make the plain write look faster than it is.
  std::ifstream in(f.root / "H/bots" / f.bot.id / "agent/settings.json", std::ios::binary);
  const std::string settings((std::istreambuf_iterator<char>(in)), {});
  // Made once outside the loop, so the cost of building the prompt counts for the preparation and
  // not for the plain write.
  const std::string instructions = agent::system_prompt(f.bot, true, f.known);
  const fs::path user_tavik = f.root / "user/.tavik/agent";
  for (auto _ : state) {
    // Each stream is a temporary, so opening, writing and closing are all within the measured
    // time.
    std::ofstream(folder / "agent/settings.json", std::ios::binary | std::ios::trunc) << settings;
    std::ofstream(folder / "instructions.md", std::ios::binary | std::ios::trunc) << instructions;
    for (const char* name : {"auth.json", "models.json"}) {
      ::unlink((folder / "agent" / name).c_str());
      // symlink fails when the name exists, so from the second round on the old link has to go
      // first. In the first round there is nothing to unlink, and that failure is ignored.
      if (::symlink((user_tavik / name).c_str(), (folder / "agent" / name).c_str()) != 0) std::abort();
    }
  }
}
BENCHMARK(BM_WriteFilesAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
