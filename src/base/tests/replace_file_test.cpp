// Replacing a file whole: the old file or the new one after a failure or a kill at the rename, and
// no temporary of a dead writer left after the next write; the same with and without unnamed files.

#include "base/replace_file.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Replace = base::Result<void> (*)(const base::Folder&, std::string_view, std::string_view,
                                       const base::ReplaceOptions&);

// One way of replacing a file, so that a test can put both through the same checks. A call through
// a pointer has no default arguments, so the tests pass the options even when they are empty.
struct Way {
  const char* name;
  Replace replace;
};
// The order counts: the test of long names takes the unnamed way as ways[0].
const Way ways[] = {{"unnamed temporary", &base::replace_file}, {"named temporary", &base::replace_detail::replace_named}};

// A missing file reads as empty, so comparing with some expected text also shows that the file is
// there.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cuts an existing file to nothing first. The stream is a temporary object and closes at the end
// of the statement, so the content is in the file before the next step looks at it.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every entry of the folder but the ones named.
std::vector<std::string> others(const fs::path& folder, std::vector<std::string> known) {
  // Names that begin with a dot are listed too, which is how a leftover temporary shows up. The
  // order is unspecified, so callers count, sort, or compare with an empty list.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (std::find(known.begin(), known.end(), entry.path().filename()) == known.end())
      found.push_back(entry.path().filename());
  return found;
}

// Looks at the entry itself, not through a link, and drops the file type bits, so 0100640 becomes
// 0640. If the entry is missing, the failure is recorded and 0 comes back.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

base::Folder made(const fs::path& path) {
  fs::create_directories(path);
  return MUST(base::Folder::open(path));
}

// The members are built from top to bottom and the order matters: the path needs the home, and the
// folder is created and opened at that path. They go in reverse, the folder before the home. A
// fresh fixture for each case keeps one case's files from counting in the next.
struct Fixture {
  testing_support::TempHome home;
  fs::path folder_path = home.path() / "files";
  base::Folder folder = made(folder_path);
};

// With keep_mode the file being replaced decides the mode, and the mode given here counts when
// there is no such file.
base::ReplaceOptions with_mode(mode_t mode, bool keep_mode = false) {
  base::ReplaceOptions options;
  options.mode = mode;
  options.keep_mode = keep_mode;
  return options;
}

// Runs the replace in a child process that kills itself the moment the new file is whole under
// its temporary name, and reaps it.
void killed_before_rename(const Way& way, const base::Folder& folder, const std::string& name,
                          const std::string& content) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    base::ReplaceOptions options;
    // SIGKILL cannot be caught, so no destructor or cleanup runs in the child, and the folder
    // stays exactly as it is at this moment.
    options.before_rename = [](const fs::path&) -> base::Result<void> {
      ::raise(SIGKILL);
      return {};
    };
    (void)way.replace(folder, name, content, options);
    // Reached when the hook did not run. The child then ends without the signal and the last check
    // below fails. _Exit also keeps the child from running the test program's exit handlers.
    std::_Exit(1);
  }
  int status = 0;
  // Once the child is reaped, any file lock it held is gone, so the next write meets a dead
  // writer's temporary. A failed ASSERT leaves just this helper, and the calling test goes on to
  // its own checks.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ReplaceFile, WritesTheWholeFileAndKeepsOrSetsItsMode) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // the existing file's mode, none for a new file
    base::ReplaceOptions options;
    mode_t want;
  };
  const Case cases[] = {
      {"new file, mode given", std::nullopt, with_mode(0600), 0600},
      {"replaced file takes the mode given", 0640, with_mode(0600), 0600},
      {"replaced file keeps its own", 0640, with_mode(0600, true), 0640},
      {"new file with keep_mode takes the mode given", std::nullopt, with_mode(0604, true), 0604},
  };
  // The umask belongs to the whole process and would otherwise depend on who runs the test, so it
  // is fixed here and put back at the end. 022 takes no bit from the modes wanted: 0604 without
  // 022 is still 0604.
  const mode_t umask_was = ::umask(022);
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      Fixture at;
      const auto file = at.folder_path / "a.json";
      if (c.before) {
        // Longer than the new content, so writing over the old bytes without cutting the file
        // would show as "new old old old".
        write_file(file, "old old old old");
        ::chmod(file.c_str(), *c.before);
      }
      MUST(way.replace(at.folder, "a.json", "new", c.options));
      EXPECT_EQ(read_file(file), "new");
      EXPECT_EQ(mode_of(file), c.want);
      EXPECT_EQ(others(at.folder_path, {"a.json"}), std::vector<std::string>{});
    }
  }
  ::umask(umask_was);
}

TEST(ReplaceFile, ReplacesALinkAtTheNameNeverItsTarget) {
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture at;
    write_file(at.home.path() / "elsewhere", "kept");
    fs::create_symlink(at.home.path() / "elsewhere", at.folder_path / "a.json");
    // A rename takes over the name in the folder, whatever stood there. Opening the name for
    // writing would instead follow the link and put "new" into the other file.
    MUST(way.replace(at.folder, "a.json", "new", {}));
    EXPECT_FALSE(fs::is_symlink(at.folder_path / "a.json"));
    EXPECT_EQ(read_file(at.folder_path / "a.json"), "new");
    EXPECT_EQ(read_file(at.home.path() / "elsewhere"), "kept");
  }
}

TEST(ReplaceFile, AtAPathFollowsItsLinksAndKeepsTheFilesMode) {
  Fixture at;
  const auto real = at.folder_path / "recipe.json";
  write_file(real, "old old old");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, at.home.path() / "link.json");
  base::ReplaceOptions options;
  options.keep_mode = true;
  // Unlike a replace by folder and name, this follows the link and replaces the file it leads to,
  // so the link must still be a link afterwards.
  MUST(base::replace_file_at(at.home.path() / "link.json", "new", options));
  EXPECT_TRUE(fs::is_symlink(at.home.path() / "link.json"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
  // With keep_mode but no file to take a mode from, the write still succeeds and makes the file.
  MUST(base::replace_file_at(at.folder_path / "fresh.json", "made", options));
  EXPECT_EQ(read_file(at.folder_path / "fresh.json"), "made");
  EXPECT_EQ(others(at.folder_path, {"recipe.json", "fresh.json"}), std::vector<std::string>{});
  const auto missing = base::replace_file_at(at.home.path() / "nowhere" / "x.json", "x", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

TEST(ReplaceFile, AFailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture at;
    write_file(at.folder_path / "a.json", "old");
    fs::path seen;
    base::ReplaceOptions options;
    // The unnamed way has given its file a temporary name by now as well, since the hook can read
    // it by path. The error returned here stops the rename and must reach the caller unchanged.
    options.before_rename = [&](const fs::path& temporary) -> base::Result<void> {
      seen = temporary;
      EXPECT_EQ(read_file(temporary), "new");
      return base::fail("No space left on device");
    };
    const auto failed = way.replace(at.folder, "a.json", "new", options);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "No space left on device");
    EXPECT_TRUE(base::temporary_of(seen.filename().native(), "a.json")) << seen;
    EXPECT_EQ(read_file(at.folder_path / "a.json"), "old");
    EXPECT_EQ(others(at.folder_path, {"a.json"}), std::vector<std::string>{});
  }
}

// The fault this guards: a writer killed between its write and its rename left its temporary
// behind, one more with every kill.
TEST(ReplaceFile, AKillBeforeTheRenameLeavesTheOldFileWholeAndTheNextWriteSweepsTheTemporary) {
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture at;
    MUST(way.replace(at.folder, "outbox.json", "[1]", {}));
    // Each killed write takes the one before it away: one temporary at most, never a pile.
    for (int kill = 0; kill < 3; ++kill) {
      killed_before_rename(way, at.folder, "outbox.json", "[1, 2]");
      EXPECT_EQ(read_file(at.folder_path / "outbox.json"), "[1]");
      const auto left = others(at.folder_path, {"outbox.json"});
      // An ASSERT, because the lines below read left[0].
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(base::temporary_of(left[0], "outbox.json")) << left[0];
      EXPECT_EQ(read_file(at.folder_path / left[0]), "[1, 2]");
    }
    // Another file's write leaves them to their own file's next write.
    MUST(way.replace(at.folder, "inbox.json", "[]", {}));
    EXPECT_EQ(others(at.folder_path, {"outbox.json", "inbox.json"}).size(), 1u);

    MUST(way.replace(at.folder, "outbox.json", "[1, 2, 3]", {}));
    EXPECT_EQ(read_file(at.folder_path / "outbox.json"), "[1, 2, 3]");
    EXPECT_EQ(others(at.folder_path, {"outbox.json", "inbox.json"}), std::vector<std::string>{});
  }
}

TEST(ReplaceFile, TheSweepLeavesALiveWritersTemporaryAndWhatIsNotATemporary) {
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Fixture at;
    // A writer still at it holds its temporary locked.
    const std::string live = ".a.json.0123456789abcdef.tmp";
    write_file(at.folder_path / live, "half");
    // A flock lock belongs to the open file and not to the process, so a second open of the same
    // file conflicts with it even within this one process. That lets the test play the live writer
    // itself.
    base::Fd held(::open((at.folder_path / live).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Each name misses the pattern in one way: no middle part, no leading dot, letters that are
    // not hex digits, another file's name, and an ending after ".tmp".
    const std::vector<std::string> kept = {".a.json.tmp", "a.json.0123.tmp", ".a.json.XYZ.tmp", ".b.json.01.tmp",
                                           ".a.json.01.tmp.keep"};
    for (const auto& name : kept) write_file(at.folder_path / name, "x");
    // A folder may bear a temporary's name; it must stay, and the write must still succeed.
    fs::create_directory(at.folder_path / ".a.json.02.tmp");
    // An older build's temporaries (decimal numbers and dots) are swept as they are dead.
    write_file(at.folder_path / ".a.json.4242.7.99.tmp", "old build");
    // And what a caller names as its older writer's.
    write_file(at.folder_path / "a.json.partial", "older still");
    base::ReplaceOptions options;
    // This name does not fit the temporary pattern, so it is swept on the word of this predicate
    // alone.
    options.also_leftover = [](std::string_view entry) { return entry == "a.json.partial"; };

    MUST(way.replace(at.folder, "a.json", "new", options));
    auto left = others(at.folder_path, {"a.json"});
    std::sort(left.begin(), left.end());
    auto want = kept;
    want.push_back(live);
    want.push_back(".a.json.02.tmp");
    std::sort(want.begin(), want.end());
    // Equality shows both sides: the near misses, the locked file and the folder are still there,
    // while the older build's temporary and "a.json.partial", absent from the wanted list, are
    // gone.
    EXPECT_EQ(left, want);

    // Closing the descriptor gives up the lock. The same file now counts as a dead writer's, and
    // the next write removes it.
    held.reset();
    MUST(way.replace(at.folder, "a.json", "newer", options));
    EXPECT_FALSE(fs::exists(at.folder_path / live));
  }
}

TEST(ReplaceFile, KnowsItsOwnTemporaries) {
  struct Case {
    const char* entry;
    const char* name;
    bool want;
  };
  // The pattern is a dot, the file's name, a dot, a middle part and ".tmp". The middle must not be
  // empty and may hold lowercase hex digits and dots, so "1234.5.678" passes while
  // "0123456789ABCDEF" and "0123-4" do not.
  const Case cases[] = {
      {".a.json.0123456789abcdef.tmp", "a.json", true},
      {".a.json.1234.5.678.tmp", "a.json", true},
      {".a.json..tmp", "a.json", false},
      {".a.json.tmp", "a.json", false},
      {".a.json.0123456789ABCDEF.tmp", "a.json", false},
      {".a.json.0123-4.tmp", "a.json", false},
      {".a.jsonx.01.tmp", "a.json", false},
      {".b.json.01.tmp", "a.json", false},
      {"a.json.01.tmp", "a.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(base::temporary_of(c.entry, c.name), c.want);
  }
}

TEST(ReplaceFile, ALongNameStillGetsATemporaryThatFitsAndIsSwept) {
  Fixture at;
  // A name of the greatest length leaves no room for the dots, digits and ".tmp" around it, so the
  // temporary cannot carry it whole. It must still be recognised as belonging to this name, or it
  // would never be swept.
  const std::string name(base::longest_name, 'n');
  killed_before_rename(ways[0], at.folder, name, "new");
  const auto left = others(at.folder_path, {name});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_LE(left[0].size(), base::longest_name);
  EXPECT_TRUE(base::temporary_of(left[0], name));
  MUST(base::replace_file(at.folder, name, "newer"));
  EXPECT_EQ(others(at.folder_path, {name}), std::vector<std::string>{});
  EXPECT_EQ(read_file(at.folder_path / name), "newer");
}

// --- New files: whole before they have a name, and never in place of what is there ---

using WriteNew = base::Result<base::NewFile> (*)(const base::Folder&, const base::NewNames&, const base::NewFill&,
                                                 const base::NewFileOptions&);
// The counterpart of Way for files that must not exist yet: the caller gives a source of names and
// a function that writes the content to a descriptor.
struct NewWay {
  const char* name;
  WriteNew write;
};
const NewWay new_ways[] = {{"unnamed file", &base::write_new_file},
                           {"named temporary", &base::replace_detail::write_new_named}};

// "a.pdf", "a 2.pdf", ... up to "a 5.pdf".
std::string numbered(unsigned number) {
  // An empty name ends the list. Numbers start at 1, which gives the plain name, and 2 gives "a
  // 2.pdf".
  if (number > 5) return {};
  return number == 1 ? "a.pdf" : "a " + std::to_string(number) + ".pdf";
}

// The returned function owns its copy of the text, so it stays usable after the argument is gone.
// A short write counts as a failure, so half the content is never reported as success.
base::NewFill filling(std::string text) {
  return [text = std::move(text)](int fd) -> base::Result<void> {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return base::system_error(errno);
    return {};
  };
}

TEST(WriteNewFile, TakesTheFirstFreeNameAndNeverReplacesWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // what stands at "a.pdf" before
    const char* want;                              // the name written
  };
  const Case cases[] = {
      {"free name", [](const fs::path&) {}, "a.pdf"},
      {"a file there", [](const fs::path& at) { write_file(at, "theirs"); }, "a 2.pdf"},
      {"a link there", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "target", at); }, "a 2.pdf"},
      {"a folder there", [](const fs::path& at) { fs::create_directory(at); }, "a 2.pdf"},
  };
  const mode_t umask_was = ::umask(022);
  for (const auto& way : new_ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      Fixture at;
      c.before(at.folder_path / "a.pdf");
      // Asked before the write and without following links, so it is true for the plain file case
      // alone and not for the link or the folder.
      const bool was_file = fs::is_regular_file(fs::symlink_status(at.folder_path / "a.pdf"));
      // Counts the calls for content. It must stay at 1 even when "a.pdf" is taken: the file is
      // filled once and then tried under one name after another.
      int fills = 0;
      base::NewFileOptions options;
      options.mode = 0640;
      auto made = MUST(way.write(
          at.folder, numbered,
          [&](int fd) {
            ++fills;
            return filling("new")(fd);
          },
          options));
      EXPECT_EQ(made.name, c.want);
      EXPECT_EQ(fills, 1);
      EXPECT_EQ(read_file(at.folder_path / made.name), "new");
      EXPECT_EQ(mode_of(at.folder_path / made.name), 0640u);
      if (was_file) EXPECT_EQ(read_file(at.folder_path / "a.pdf"), "theirs");
      // The link at "a.pdf" points to a file that does not exist. Had the write gone through the
      // link, that target would now be there.
      EXPECT_FALSE(fs::exists(at.home.path() / "files" / "target"));
      // What was written reads back through the file held, whatever the name shows.
      char back[8] = {};
      // Reads from offset 0 whatever position the writing left behind. Eight bytes are asked for
      // and three come back, the length of "new"; the zeroed buffer ends the string.
      EXPECT_EQ(::pread(made.file.get(), back, sizeof back, 0), 3);
      EXPECT_EQ(std::string(back), "new");
      EXPECT_EQ(others(at.folder_path, {"a.pdf", "a 2.pdf"}), std::vector<std::string>{});
    }
    // One name only: taken is EEXIST, and the file there stays as it was.
    Fixture at;
    write_file(at.folder_path / "b.json", "theirs");
    const auto taken = base::write_new_file(at.folder, "b.json", "new");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().to_string(), std::strerror(EEXIST));
    EXPECT_EQ(read_file(at.folder_path / "b.json"), "theirs");
    // Every name taken.
    for (unsigned n = 1; n <= 5; ++n) write_file(at.folder_path / numbered(n), "theirs");
    // With all five names taken, numbered(6) gives the empty name, and the write must fail rather
    // than take a name in use.
    EXPECT_FALSE(way.write(at.folder, numbered, filling("new"), {}).ok());
    EXPECT_EQ(others(at.folder_path, {"b.json", "a.pdf", "a 2.pdf", "a 3.pdf", "a 4.pdf", "a 5.pdf"}),
              std::vector<std::string>{});
  }
  ::umask(umask_was);
}

// The fault this guards: a new file written in place under its name, and the writer killed half
// way, left a torn file that looked like a finished one.
TEST(WriteNewFile, AKillWhileWritingOrBeforeTheLinkLeavesNoFileUnderTheName) {
  struct Point {
    const char* name;
    bool in_fill;  // killed half way through the content, else once it is whole
  };
  const Point points[] = {{"while writing", true}, {"before the link", false}};
  for (const auto& way : new_ways) {
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(way.name) + ": " + point.name);
      Fixture at;
      // The second round starts with whatever the first kill left in the folder, so the count
      // below also shows that leftovers do not add up.
      for (int kill = 0; kill < 2; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          base::NewFileOptions options;
          options.before_link = []() -> base::Result<void> {
            ::raise(SIGKILL);
            return {};
          };
          const bool in_fill = point.in_fill;
          (void)way.write(
              at.folder, numbered,
              [in_fill](int fd) -> base::Result<void> {
                (void)::write(fd, "%PDF-1.7 half", 13);
                // The 13 bytes are already in the file when the signal comes, so there is torn
                // content that could appear under a name.
                if (in_fill) ::raise(SIGKILL);
                return {};
              },
              options);
          std::_Exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // A torn or unlinked file must not show here in either case: the name is given after the
        // content is whole, and both kills come before that.
        EXPECT_FALSE(fs::exists(at.folder_path / "a.pdf"));
        // A named temporary may stay, one at most; it is never mistaken for the file.
        const auto left = others(at.folder_path, {});
        // At most one rather than exactly one, because a file that never had a name is freed by
        // the kernel when its last descriptor closes, and then nothing is left.
        EXPECT_LE(left.size(), 1u);
        for (const auto& entry : left) EXPECT_TRUE(base::temporary_of(entry, "a.pdf")) << entry;
      }
      // The write gets "a.pdf" and not "a 2.pdf", so the killed attempts did not use up the name,
      // and it clears away what they left.
      const auto made = MUST(way.write(at.folder, numbered, filling("whole"), {}));
      EXPECT_EQ(made.name, "a.pdf");
      EXPECT_EQ(read_file(at.folder_path / "a.pdf"), "whole");
      EXPECT_EQ(others(at.folder_path, {"a.pdf"}), std::vector<std::string>{});
    }
  }
}

TEST(WriteNewFile, AFailureLeavesNoFileUnderAnyName) {
  struct Case {
    const char* name;
    bool in_fill;
  };
  const Case cases[] = {{"the content cannot be written", true}, {"failure before the link", false}};
  for (const auto& way : new_ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      Fixture at;
      base::NewFileOptions options;
      // The hook is set just for the failure before the link. In the other case the content
      // function returns the same error, so one set of checks serves both.
      if (!c.in_fill) options.before_link = [] { return base::Result<void>(base::fail("No space left on device")); };
      const bool in_fill = c.in_fill;
      const auto failed = way.write(
          at.folder, numbered,
          [in_fill](int fd) -> base::Result<void> {
            (void)::write(fd, "half", 4);
            if (in_fill) return base::fail("No space left on device");
            return {};
          },
          options);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().to_string(), "No space left on device");
      // No name is excused here, so a leftover temporary would fail the test as much as a file
      // called "a.pdf".
      EXPECT_EQ(others(at.folder_path, {}), std::vector<std::string>{});
    }
  }
}

}  // namespace
