// The launcher of a launch: the availability check and its catalogue text, the launcher's command
// and hand-off, descriptors over many launches, and an agent session started through it.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "detail.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_sandbox/seatbelt.hpp"
#include "process_helpers.hpp"
#include "sandbox_helpers.hpp"
#include "tavik_provider/process.hpp"
#include "testing/as_user.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sandbox_test;
using orbrand_sandbox::seatbelt::Confinement;
using tavik_provider_test::all_events;
using tavik_provider_test::exit_text;
using tavik_provider_test::message_per_line;
using tavik_provider_test::messages;

const testing_support::LogCapture& log_sink() {
  static const testing_support::LogCapture capture("orbrand_sandbox", 1000, "%l %v");
  return capture;
}

class ScopedLang {
 public:
  explicit ScopedLang(orbrand_i18n::Lang lang) : previous_(orbrand_i18n::CURRENT.get()) {
    orbrand_i18n::CURRENT.set(lang);
  }
  ~ScopedLang() { orbrand_i18n::CURRENT.set(previous_); }

 private:
  orbrand_i18n::Lang previous_;
};

// A stand-in for bubblewrap: a shell script that counts its runs and says `words` on standard
// error, ending with `status`.
fs::path fake_bwrap(const fs::path& folder, const std::string& words, int status) {
  const fs::path script = folder / ("bwrap-" + std::to_string(status));
  std::ofstream(script) << "#!/bin/sh\necho run >> \"" << (folder / "runs").string() << "\"\n"
                        << "printf '%s\\n' '" << words << "' >&2\nexit " << status << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// How a Python script run in the sandbox `confinement` makes, with one argument, went: what it
// printed and how it ended.
auto in_sandbox(const Confinement& confinement, const orbrand_sandbox::Tools& tools, const std::string& script,
                const std::string& argument) {
  const auto launcher = MUST(confinement.launcher(tools));
  tavik_provider::SessionConfig config;
  launcher.configure(config);
  tavik_provider::process::Spawn spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {"-c", script, argument};
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.on_line = message_per_line();
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  return all_events(events);
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

TEST(Availability, FailuresCarryTheCatalogueTextAndStartNothing) {
  REQUIRE_PROGRAM("/usr/bin/bwrap");
  testing_support::TempHome folder;
  struct Case {
    std::string_view name;
    orbrand_sandbox::Tools tools;
    std::string reason;
  };
  const Case cases[] = {
      {"no bubblewrap", {"/nonexistent/bwrap", built_tools().confine},
       "orbrand-confine: cannot run /nonexistent/bwrap: No such file or directory"},
      {"bubblewrap cannot make its namespaces",
       {fake_bwrap(folder.path(), "bwrap: setting up uid map: Permission denied", 1), built_tools().confine},
       "bwrap: setting up uid map: Permission denied"},
      {"bubblewrap fails without a word", {fake_bwrap(folder.path(), "", 3), built_tools().confine},
       "bwrap exited with status 3"},
      {"no orbrand-confine", {"/usr/bin/bwrap", "/nonexistent/orbrand-confine"},
       "/nonexistent/orbrand-confine: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t descriptors = open_descriptors();
    Confinement confinement;
    confinement.ports = {8080};
    {
      ScopedLang english(orbrand_i18n::Lang::En);
      const auto launched = confinement.launcher(c.tools);
      ASSERT_FALSE(launched.ok());
      EXPECT_EQ(launched.error().to_string(),
                "Agents cannot be started safely here: the sandbox (bubblewrap) does not work. " + c.reason);
    }
    {
      ScopedLang norwegian(orbrand_i18n::Lang::Nb);
      const auto checked = orbrand_sandbox::available(c.tools);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().to_string(),
                "Agenter kan ikke startes trygt her: sandkassen (bubblewrap) virker ikke. " + c.reason);
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "a failed launcher leaves nothing open";
  }
  // Checked once per pair of programs: the fake ran for its first launcher only.
  EXPECT_EQ(lines_in(folder.path() / "runs"), 2u);
}

// A check that failed for want of processes or descriptors (a fork bomb elsewhere, say) is tried
// again by the next launch; any other failure is kept.
TEST(Availability, AFailureThatMayPassIsTriedAgain) {
  REQUIRE_PROGRAM("/usr/bin/bwrap");
  struct Case {
    std::string_view name;
    std::string words;
    std::size_t runs;
  };
  const Case cases[] = {
      {"out of processes", "bwrap: Creating new namespace failed: Resource temporarily unavailable", 3},
      {"out of descriptors", "bwrap: Too many open files", 3},
      {"no user namespaces", "bwrap: setting up uid map: Permission denied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome folder;
    const orbrand_sandbox::Tools tools{fake_bwrap(folder.path(), c.words, 1), built_tools().confine};
    for (int launch = 0; launch < 3; ++launch) EXPECT_FALSE(orbrand_sandbox::available(tools).ok());
    EXPECT_EQ(lines_in(folder.path() / "runs"), c.runs);
  }
}

class Launches : public ::testing::Test {
 protected:
  void SetUp() override {
    log_sink();
    REQUIRE_SANDBOX();
  }
};

// A launch's process group stays empty until its orbrand-confine joins it: another launch made
// meanwhile (two designers at once) must leave it in place.
TEST_F(Launches, AGroupNotJoinedYetOutlivesTheNextLaunch) {
  testing_support::TempHome folder;
  Confinement confinement = orbrand_sandbox::seatbelt::writable(Confinement{}, folder.path());
  const auto first = MUST(confinement.launcher(built_tools()));
  const auto joined_by_first = group_of(first);
  if (!joined_by_first) GTEST_SKIP() << "launches here have no process group";
  const auto second = MUST(confinement.launcher(built_tools()));
  EXPECT_TRUE(std::filesystem::exists(*joined_by_first)) << *joined_by_first;
  ASSERT_TRUE(group_of(second));
  EXPECT_NE(*group_of(second), *joined_by_first);
}

TEST_F(Launches, LauncherCommandAndHandOff) {
  testing_support::TempHome folder;
  Confinement confinement = orbrand_sandbox::seatbelt::writable(Confinement{}, folder.path());
  confinement.ports = {4321, 4321};
  const auto launcher = MUST(confinement.launcher(built_tools()));
  std::vector<std::string> bwrap = {"/usr/bin/bwrap"};
  const auto arguments = orbrand_sandbox::seatbelt::bwrap_arguments(confinement, built_tools().confine);
  bwrap.insert(bwrap.end(), arguments.begin(), arguments.end());
  // orbrand-confine's step before the sandbox, which joins the launch's process group where it
  // has one, runs bubblewrap.
  EXPECT_EQ(launcher.command.program, built_tools().confine);
  std::vector<std::string> got = launcher.command.args;
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "--outside");
  std::size_t at = 1;
  if (const auto group = group_of(launcher)) {
    EXPECT_TRUE(group->ends_with("/cgroup.procs")) << *group;
    EXPECT_TRUE(std::filesystem::exists(*group)) << *group;
    at = 3;
  }
  ASSERT_GT(got.size(), at);
  EXPECT_EQ(got[at], "--");
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  EXPECT_EQ(got, bwrap);
  ASSERT_TRUE(launcher.hand_off.fd);
  EXPECT_TRUE(launcher.hand_off.keep_alive);

  tavik_provider::SessionConfig config;
  launcher.configure(config);
  EXPECT_EQ(config.launcher, launcher.command);
  ASSERT_TRUE(config.hand_off);
  EXPECT_EQ(config.hand_off->fd, launcher.hand_off.fd);
  EXPECT_EQ(config.hand_off->keep_alive, launcher.hand_off.keep_alive);
  const int fd = config.hand_off->fd->take();
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  ::close(fd);
  EXPECT_FALSE(log_sink().logged("lists no loopback port"));
}

TEST_F(Launches, NoPortsReachesNoneWithAWarning) {
  const HostListener host(echo_with_pong());
  Confinement confinement;
  confinement.ports = {0};
  const auto launcher = MUST(confinement.launcher(built_tools()));
  EXPECT_TRUE(log_sink().logged("the agent's sandbox lists no loopback port: it reaches none of the host's services"));

  tavik_provider::SessionConfig config;
  launcher.configure(config);
  tavik_provider::process::Spawn spawn;
  spawn.program = "/usr/bin/python3";
  spawn.args = {"-c",
                "import json, socket\ntry:\n    socket.create_connection(('127.0.0.1', " + std::to_string(host.port()) +
                    "), 10)\n    print(json.dumps('connected'))\nexcept OSError as e:\n    print(json.dumps(e.strerror))"};
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.on_line = message_per_line();
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  const auto got = all_events(events);
  EXPECT_EQ(messages(got), std::vector<std::string>{R"("Connection refused")"});
  EXPECT_EQ(exit_text(got), std::nullopt);
}

TEST_F(Launches, OrbrandConfineFailuresReachTheExitText) {
  // A busy host port is no problem (the sandbox has its own); a missing agent program is.
  Confinement confinement;
  confinement.ports = {4321};
  const auto launcher = MUST(confinement.launcher(built_tools()));
  tavik_provider::SessionConfig config;
  launcher.configure(config);
  tavik_provider::process::Spawn spawn;
  spawn.program = "/nonexistent/agent";
  spawn.launch = tavik_provider::process::Launch::of(config);
  spawn.on_line = message_per_line();
  auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
  EXPECT_EQ(exit_text(all_events(events)),
            "agent exited with exit status: 126. orbrand-confine: cannot run /nonexistent/agent: No such file or "
            "directory");
}

// A folder and a file opened beneath a hidden folder, then swapped by another writer before the
// launch: the folder is shown as it was opened (its new name's content, not the link's), the file,
// replaced since, is left out, the secret behind either link is not in the sandbox, and no
// descriptor of what was shown reaches the agent.
TEST_F(Launches, WhatWasOpenedIsWhatIsMounted) {
  testing_support::TempHome temp;
  const fs::path shared = fs::canonical(temp.path()) / "shared", secret = fs::canonical(temp.path()) / "secret";
  fs::create_directories(shared / "Bot");
  fs::create_directories(secret);
  std::ofstream(shared / "Bot" / "note.md") << "the bot's note";
  std::ofstream(shared / "given.md") << "the given document";
  std::ofstream(secret / "note.md") << "the user's secret";
  std::ofstream(secret / "key") << "the user's key";
  auto opened = [](const fs::path& path) {
    return std::make_shared<const base::Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  };
  Confinement confinement = orbrand_sandbox::seatbelt::hide(Confinement{}, shared);
  confinement = orbrand_sandbox::seatbelt::reveal_opened(std::move(confinement), opened(shared / "Bot"), shared / "Bot");
  confinement = orbrand_sandbox::seatbelt::reveal_opened(std::move(confinement), opened(shared / "given.md"),
                                                         shared / "given.md");
  // Large (sparse, so no disk is spent), shown as any other.
  std::ofstream(shared / "large.bin") << "x";
  fs::resize_file(shared / "large.bin", std::uintmax_t{40} << 20);
  confinement = orbrand_sandbox::seatbelt::reveal_opened(std::move(confinement), opened(shared / "large.bin"),
                                                         shared / "large.bin");
  fs::rename(shared / "Bot", shared / "Bot.moved");
  fs::create_directory_symlink(secret, shared / "Bot");
  fs::create_symlink(secret / "key", shared / "given.tmp");
  fs::rename(shared / "given.tmp", shared / "given.md");

  const auto got = in_sandbox(
      confinement, built_tools(),
      "import json, os, sys\n"
      "def read(path):\n"
      "    try:\n"
      "        return open(path).read()\n"
      "    except OSError as e:\n"
      "        return type(e).__name__\n"
      "def write(path):\n"
      "    try:\n"
      "        open(path, 'a').write('x')\n"
      "        return 'written'\n"
      "    except OSError as e:\n"
      "        return e.errno\n"
      "print(json.dumps({'note': read(sys.argv[1] + '/Bot/note.md'), 'given': read(sys.argv[1] + '/given.md'),"
      " 'large': os.path.getsize(sys.argv[1] + '/large.bin'), 'written': write(sys.argv[1] + '/given.md'),"
      " 'listed': sorted(os.listdir(sys.argv[1])), 'fds': sorted(int(f) for f in os.listdir('/proc/self/fd'))}))",
      shared.string());
  EXPECT_EQ(exit_text(got), std::nullopt);
  EXPECT_EQ(messages(got), std::vector<std::string>{
                              R"({"note":"the bot's note","given":"FileNotFoundError","large":41943040,"written":30,)"
                              R"("listed":["Bot","large.bin"],"fds":[0,1,2,3]})"});
}

// An ordinary user's home mounted noexec: what was opened there is shown all the same (a mount
// staged in a user namespace of its own keeps the flags it came with, or the kernel refuses it).
TEST_F(Launches, WhatWasOpenedIsWhatIsMountedFromANoexecFolderAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the noexec folder needs root";
  const testing_support::TempHome temp;
  struct Mounted {
    fs::path at;
    bool mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64m,mode=1777") == 0;
    ~Mounted() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } noexec{temp.path()};
  ASSERT_TRUE(noexec.mounted) << std::strerror(errno);
  RUN_TEST_AS(testing_support::ordinary_uid(), "Launches.WhatWasOpenedIsWhatIsMounted",
              {"TMPDIR=" + temp.path().string()});
}

// Another writer renames a file over a given document after orbrand-confine staged it and before
// bubblewrap mounts it (a bubblewrap that does so first stands in for that moment): the sandbox
// starts all the same and shows the document as it was opened, read-only.
TEST_F(Launches, AGivenFileRenamedOverAsTheSandboxIsMadeIsShownAsItWasOpened) {
  testing_support::TempHome temp;
  const fs::path shared = fs::canonical(temp.path()) / "shared";
  fs::create_directories(shared / "Faktura");
  std::ofstream(shared / "Faktura" / "given.md") << "as it was opened";
  fs::create_hard_link(shared / "Faktura" / "given.md", shared / "Faktura" / ".kept");
  const fs::path bwrap = fs::canonical(temp.path()) / "bwrap";
  std::ofstream(bwrap) << "#!/bin/sh\nmv -f '" << (shared / "Faktura" / "anew").string() << "' '"
                       << (shared / "Faktura" / "given.md").string() << "' 2>/dev/null\nexec /usr/bin/bwrap \"$@\"\n";
  fs::permissions(bwrap, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const orbrand_sandbox::Tools tools{bwrap, built_tools().confine};
  // The checks that a launch runs bubblewrap in first, before there is anything to rename.
  MUST(Confinement{}.launcher(tools));
  std::ofstream(shared / "Faktura" / "anew") << "written anew";

  Confinement confinement = orbrand_sandbox::seatbelt::hide(Confinement{}, shared);
  confinement = orbrand_sandbox::seatbelt::reveal_opened(
      std::move(confinement),
      std::make_shared<const base::Fd>(::open((shared / "Faktura" / "given.md").c_str(), O_RDONLY | O_CLOEXEC)),
      shared / "Faktura" / "given.md");
  const auto got = in_sandbox(
      confinement, tools,
      "import json, sys\n"
      "path = sys.argv[1]\n"
      "try:\n"
      "    open(path, 'a').write('x')\n"
      "    written = 'written'\n"
      "except OSError as e:\n"
      "    written = e.errno\n"
      "print(json.dumps({'given': open(path).read(), 'written': written}))",
      (shared / "Faktura" / "given.md").string());
  EXPECT_EQ(exit_text(got), std::nullopt);
  EXPECT_EQ(messages(got), std::vector<std::string>{R"({"given":"as it was opened","written":30})"});
  std::ifstream now(shared / "Faktura" / "given.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "written anew");
}

TEST_F(Launches, AGivenFileRenamedOverAsTheSandboxIsMadeIsShownAsItWasOpenedAsAnOrdinaryUser) {
  RUN_TEST_AS(testing_support::ordinary_uid(), "Launches.AGivenFileRenamedOverAsTheSandboxIsMadeIsShownAsItWasOpened");
}

TEST_F(Launches, AHundredLaunchesLeaveTheDescriptorsAsTheyWere) {
  const HostListener host(echo_with_pong());
  auto launch_once = [&] {
    Confinement confinement;
    confinement.ports = {host.port()};
    const auto launcher = MUST(confinement.launcher(built_tools()));
    tavik_provider::SessionConfig config;
    launcher.configure(config);
    tavik_provider::process::Spawn spawn;
    spawn.program = "/bin/echo";
    spawn.args = {"{}"};
    spawn.launch = tavik_provider::process::Launch::of(config);
    spawn.on_line = message_per_line();
    auto [process, events] = MUST(tavik_provider::process::JsonlProcess::spawn(std::move(spawn)));
    const auto got = all_events(events);
    EXPECT_EQ(messages(got), std::vector<std::string>{"{}"});
    EXPECT_EQ(exit_text(got), std::nullopt);
  };
  launch_once();  // the relay's thread and its own descriptors start here
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) launch_once();
  // The last child's reader threads let go of their pipes just after its exit is reported.
  EXPECT_TRUE(tavik_provider_test::eventually([&] { return open_descriptors() == before; }))
      << open_descriptors() << " open, " << before << " before";
}

}  // namespace
