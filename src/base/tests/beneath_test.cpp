// Paths beneath a folder's descriptor: never through a link, never out of the folder, the same by
// openat2 and part by part; folders made the same way; names fitted to what a folder takes.

#include "base/beneath.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Resolve = std::function<base::Result<base::Fd>(int, const fs::path&, int, mode_t)>;

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_fd(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  return out;
}

// root/{file.txt, dir/inner.txt, links in and out}, beside outside/secret.
struct Tree {
  testing_support::TempHome temp;
  fs::path root = temp.path() / "root";
  fs::path outside = temp.path() / "outside";

  Tree() {
    fs::create_directories(root / "dir");
    fs::create_directories(outside);
    write_file(root / "file.txt", "inside");
    write_file(root / "dir" / "inner.txt", "inner");
    write_file(outside / "secret", "secret");
    fs::create_symlink("file.txt", root / "link-in");
    fs::create_symlink("dir", root / "dir-link");
    fs::create_symlink("../outside/secret", root / "link-out");
    fs::create_symlink(outside / "secret", root / "absolute-link-out");
    fs::create_symlink(outside, root / "folder-out");
  }
};

const std::pair<std::string_view, Resolve> resolvers[] = {
    {"openat2", [](int at, const fs::path& p, int flags, mode_t mode) { return base::open_beneath(at, p, flags, mode); }},
    {"part by part",
     [](int at, const fs::path& p, int flags, mode_t mode) {
       return base::beneath_detail::open_by_parts(at, p, flags, mode);
     }},
};

TEST(OpenBeneath, NeverThroughALinkNorOutOfTheFolder) {
  const std::string link(base::link_in_the_way), out(base::out_of_the_folder);
  struct Case {
    std::string_view name;
    std::string relative;
    int flags;
    std::string want;  // what was read, "opened" for a folder or a new file, or the failure
  };
  const Case cases[] = {
      {"a file", "file.txt", O_RDONLY, "inside"},
      {"a file in a folder", "dir/inner.txt", O_RDONLY, "inner"},
      {"the folder itself", ".", O_RDONLY | O_DIRECTORY, "opened"},
      {"a new file", "dir/new.txt", O_WRONLY | O_CREAT | O_EXCL, "opened"},
      {"a link that stays inside", "link-in", O_RDONLY, link},
      {"a link to a folder inside, on the way", "dir-link/inner.txt", O_RDONLY, link},
      {"a relative link out", "link-out", O_RDONLY, link},
      {"an absolute link out", "absolute-link-out", O_RDONLY, link},
      {"a link out on the way", "folder-out/secret", O_RDONLY, link},
      {"a link held as a path", "link-out", O_PATH, link},
      {"a link written to", "link-out", O_WRONLY | O_CREAT | O_TRUNC, link},
      {"a link created exclusively is taken", "link-out", O_WRONLY | O_CREAT | O_EXCL, "File exists"},
      {"a new file through a folder link", "folder-out/planted", O_WRONLY | O_CREAT | O_EXCL, link},
      {"up and out", "../outside/secret", O_RDONLY, out},
      {"down, up and out", "dir/../../outside/secret", O_RDONLY, out},
      {"up even where it stays inside", "dir/../file.txt", O_RDONLY, out},
      {"an absolute path", "/etc/hostname", O_RDONLY, out},
      {"nothing there", "missing.txt", O_RDONLY, "No such file or directory"},
      {"a file on the way", "file.txt/x", O_RDONLY, "Not a directory"},
  };
  for (const auto& [kind, resolve] : resolvers) {
    const Tree tree;
    const auto root = MUST(base::Folder::open(tree.root));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + std::string(c.name));
      fs::remove(tree.root / "dir" / "new.txt");
      const auto opened = resolve(root.fd(), c.relative, c.flags, 0600);
      std::string got;
      if (!opened) {
        got = opened.error().message();
      } else if ((c.flags & (O_WRONLY | O_DIRECTORY)) != 0) {
        got = "opened";
        EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      } else {
        got = read_fd(opened->get());
      }
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(read_file(tree.outside / "secret"), "secret");
    EXPECT_FALSE(fs::exists(tree.outside / "planted"));
    EXPECT_TRUE(fs::is_symlink(tree.root / "link-out"));
  }
}

// Another writer exchanges a folder on the way with a link out, again and again, while files
// beneath it are opened: each open finds the folder or fails, and never reads the outside.
TEST(OpenBeneath, AFolderSwappedForALinkInALoopNeverLeadsOut) {
  for (const auto& [kind, resolve] : resolvers) {
    SCOPED_TRACE(kind);
    const Tree tree;
    write_file(tree.outside / "inner.txt", "outside");
    fs::create_symlink(tree.outside, tree.root / "spare");
    const auto root = MUST(base::Folder::open(tree.root));
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) ::renameat2(AT_FDCWD, (tree.root / "dir").c_str(), AT_FDCWD, (tree.root / "spare").c_str(), RENAME_EXCHANGE);
    });
    int inner = 0, refused = 0, leaked = 0;
    for (int i = 0; i < 2000000 && (inner < 100 || refused < 100); ++i) {
      const auto opened = resolve(root.fd(), "dir/inner.txt", O_RDONLY, 0);
      if (!opened) {
        ++refused;
        continue;
      }
      ++(read_fd(opened->get()) == "inner" ? inner : leaked);
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaked, 0);
    EXPECT_GT(inner, 0);
    EXPECT_GT(refused, 0);
  }
}

TEST(Folder, MakesEachPartAsARealFolder) {
  const Tree tree;
  const auto root = MUST(base::Folder::open(tree.root));
  const auto made = MUST(root.make("a/b/c", 0700));
  EXPECT_EQ(made.path(), tree.root / "a/b/c");
  EXPECT_TRUE(fs::is_directory(tree.root / "a/b/c"));
  EXPECT_EQ(fs::status(tree.root / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  MUST(made.open("x", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(fs::exists(tree.root / "a/b/c/x"));
  // An existing one is opened again; a file or a link on the way is no folder of it.
  EXPECT_EQ(MUST(root.make("a/b")).path(), tree.root / "a/b");
  EXPECT_EQ(root.make("folder-out/made").error().message(), base::link_in_the_way);
  EXPECT_EQ(root.make("dir-link").error().message(), base::link_in_the_way);
  EXPECT_EQ(root.make("file.txt/x").error().message(), "Not a directory");
  EXPECT_EQ(root.make("../made").error().message(), base::out_of_the_folder);
  EXPECT_FALSE(fs::exists(tree.outside / "made"));
  EXPECT_FALSE(fs::exists(tree.temp.path() / "made"));

  // From a root and a path beneath it as written; one that is not beneath is refused.
  EXPECT_EQ(MUST(base::Folder::made_at(tree.root, tree.root / "d/e")).path(), tree.root / "d/e");
  EXPECT_EQ(MUST(base::Folder::at(tree.root, tree.root / "d")).path(), tree.root / "d");
  EXPECT_EQ(base::Folder::at(tree.root, tree.outside).error().message(), base::out_of_the_folder);
  EXPECT_EQ(base::Folder::made_at(tree.root, tree.root / "folder-out" / "x").error().message(), base::link_in_the_way);
  // The root itself is the caller's: its link is followed, unless it may be none.
  EXPECT_EQ(MUST(base::Folder::open(tree.root / "folder-out")).path(), tree.root / "folder-out");
  EXPECT_EQ(base::Folder::open(tree.root / "folder-out", base::Folder::Last::NoLink).error().message(),
            base::link_in_the_way);
}

// Every failure of a Folder leaves errno as the system's code for it, whatever errno held before:
// callers tell a missing folder from the others by it.
TEST(Folder, FailuresLeaveErrnoAsTheSystemsCode) {
  const Tree tree;
  const auto root = MUST(base::Folder::open(tree.root));
  struct Case {
    std::string_view name;
    std::function<bool()> fails;  // true when the operation failed
    int code;
  };
  const Case cases[] = {
      {"open: missing", [&] { return !base::Folder::open(tree.root / "missing").ok(); }, ENOENT},
      {"open: a file", [&] { return !base::Folder::open(tree.root / "file.txt").ok(); }, ENOTDIR},
      {"open: a link that may be none",
       [&] { return !base::Folder::open(tree.root / "folder-out", base::Folder::Last::NoLink).ok(); }, ELOOP},
      {"at: not beneath the root", [&] { return !base::Folder::at(tree.root, tree.outside).ok(); }, EXDEV},
      {"at: missing", [&] { return !base::Folder::at(tree.root, tree.root / "missing").ok(); }, ENOENT},
      {"at: through a link", [&] { return !base::Folder::at(tree.root, tree.root / "folder-out").ok(); }, ELOOP},
      {"made_at: not beneath the root", [&] { return !base::Folder::made_at(tree.root, tree.outside).ok(); }, EXDEV},
      {"folder: missing", [&] { return !root.folder("missing").ok(); }, ENOENT},
      {"make: through a file", [&] { return !root.make("file.txt/x").ok(); }, ENOTDIR},
      {"make: out of the folder", [&] { return !root.make("../made").ok(); }, EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = EPERM;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.code) << std::strerror(errno);
  }
}

// The folder stays the one opened when its path is given to something else: a file made through
// `through` lands in it, and `location` says where it lies now.
TEST(Folder, ThroughAndLocationFollowTheOpenedFolder) {
  const Tree tree;
  const auto dir = MUST(base::Folder::open(tree.root / "dir"));
  fs::rename(tree.root / "dir", tree.root / "moved");
  fs::create_directory_symlink(tree.outside, tree.root / "dir");
  FILE* file = std::fopen(dir.through("made.txt").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("made", file);
  std::fclose(file);
  EXPECT_EQ(read_file(tree.root / "moved" / "made.txt"), "made");
  EXPECT_FALSE(fs::exists(tree.outside / "made.txt"));
  EXPECT_EQ(MUST(dir.location()), fs::canonical(tree.root / "moved"));
  // Its listing is the opened folder's, the link now at its old path not followed; listing twice
  // reads it afresh and leaves the descriptor usable.
  fs::create_directory_symlink(tree.outside, tree.root / "moved" / "link");
  for (int round = 0; round < 2; ++round) {
    auto names = MUST(dir.entries());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inner.txt", "link", "made.txt"}));
  }
  EXPECT_EQ(base::entries_of(-1).error().message(), std::strerror(EBADF));
  // A walk its caller stops is a success, whatever a call of the caller's left in errno.
  int seen = 0;
  EXPECT_TRUE(base::each_entry(dir.fd(), [&](std::string_view, unsigned char) {
                ++seen;
                errno = ENOENT;
                return false;
              }).ok());
  EXPECT_EQ(seen, 1);
}

TEST(FittedName, KeepsPrefixSuffixAndEndingWithinTheLongestName) {
  const std::string long_stem(300, 's');
  const std::string o_slashes = [] {
    std::string out;
    for (int i = 0; i < 200; ++i) out += "\xC3\xB8";  // "ø", two bytes each
    return out;
  }();
  struct Case {
    std::string_view name;
    std::string prefix, given, suffix;
    std::string want_start, want_end;
  };
  const Case cases[] = {
      {"short, unchanged", "", "Rapport.md", "", "Rapport.md", "Rapport.md"},
      {"numbered before the ending", "", "Rapport.md", " 2", "Rapport 2.md", "Rapport 2.md"},
      {"without an ending", "", "README", " 2", "README 2", "README 2"},
      {"a copy's prefix", "0a1b2c3d-", std::string(250, 'n') + ".pdf", "", "0a1b2c3d-nnn", "nnn.pdf"},
      {"numbered near the longest", "", std::string(250, 'n') + ".md", " 2", "nnn", "n 2.md"},
      {"a number in front", "2 ", long_stem, "", "2 sss", "sss"},
      {"characters are never cut in half", "", o_slashes + ".txt", " 3", "\xC3\xB8", "\xC3\xB8 3.txt"},
      {"an ending that leaves no room is cut as a whole", "", "a." + long_stem, "", "a.sss", "sss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = base::fitted_name(c.prefix, c.given, c.suffix);
    EXPECT_LE(got.size(), base::longest_name);
    EXPECT_TRUE(base::utf8::is_valid(got));
    EXPECT_TRUE(got.starts_with(c.want_start)) << got;
    EXPECT_TRUE(got.ends_with(c.want_end)) << got;
    if (c.prefix.size() + c.given.size() + c.suffix.size() <= base::longest_name)
      EXPECT_EQ(got.size(), c.prefix.size() + c.given.size() + c.suffix.size());
    else
      EXPECT_GE(got.size(), base::longest_name - 1);
  }
  // A fitted name is one a folder takes.
  const Tree tree;
  const auto root = MUST(base::Folder::open(tree.root));
  for (const auto& suffix : {"", " 2", " 10"})
    MUST(root.open(base::fitted_name("", std::string(255, 'x') + ".md", suffix), O_WRONLY | O_CREAT | O_EXCL, 0600));
}

}  // namespace
