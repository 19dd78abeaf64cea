// bubblewrap's arguments for a Confinement over a small tree of real folders, files and links:
// which paths appear, in which order, as which mounts. Nothing is started.

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "orbrand_sandbox/seatbelt.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_sandbox::seatbelt::Confinement;
using Args = std::vector<std::string>;

// bwrap applies its mounts in the order given, so the read-only root comes first and /tmp, /dev
// and /proc are laid over it. /dev turns read-only only after /dev/shm is bound inside it; a
// remount does not reach into mounts beneath, so /dev/shm stays writable. Every expected list in
// these tests starts with these options.
const Args fixed = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                    "--unshare-cgroup-try", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
                    "--new-session", "--as-pid-1", "--ro-bind", "/", "/", "--bind", "/dev/shm/tmp", "/tmp", "--dev",
                    "/dev", "--bind", "/dev/shm/shm", "/dev/shm", "--remount-ro", "/dev", "--proc", "/proc",
                    "--remount-ro", "/proc"};

// Quotes, a line feed and a byte that is not UTF-8, in one folder name.
const std::string odd_name = "odd \"name\"\nwith \xff byte";

// A small tree that the tests name by relative paths. at() is public because the table's lambdas
// call it through a plain reference to this class, which protected access would not allow from a
// test's derived class.
class Arguments : public ::testing::Test {
 public:
  // The path of `relative` inside the tree.
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

 protected:
  void SetUp() override {
    // Resolved once here, because the expected arguments name resolved paths: with a link in the
    // temporary folder's own path, at() would otherwise give a different spelling.
    root_ = fs::canonical(home_.path());
    for (const char* folder : {"home/bots/b1", "home/agents/claude", "home/bin", "user/.ssh", "work/inside", "c", "a",
                               "b", "d"})
      fs::create_directories(root_ / folder);
    fs::create_directories(root_ / odd_name);
    // The content does not matter, only that these are files: a hidden folder is covered by a
    // tmpfs, a hidden file by /dev/null.
    for (const char* file : {"home/orbrand.db", "home/agents/claude/settings.json", "home/bin/orbrand-confine",
                             "user/.ssh/id_test", "user/.netrc", "work/file"})
      std::ofstream(root_ / file) << "x";
    // A second name for `home`, for the case where a link is hidden.
    fs::create_directory_symlink(root_ / "home", root_ / "link");
  }

  testing_support::TempHome home_;
  fs::path root_;
};

// Each row builds a Confinement and names only the mounts that it adds. The loop at the end puts
// the fixed options before them and the command after them, then compares the whole list, so a
// missing, extra or misplaced argument fails the row.
TEST_F(Arguments, Table) {
  struct Case {
    std::string_view name;
    std::function<Confinement(const Arguments&)> confinement;
    std::string confine;  // relative to the tree, or absolute
    std::function<Args(const Arguments&)> mounts;
    // The ports expected after clean-up; left empty, the command has nothing between "--ports" and
    // "--".
    Args ports = {};
  };
  using orbrand_sandbox::seatbelt::hide;
  using orbrand_sandbox::seatbelt::reveal;
  using orbrand_sandbox::seatbelt::writable;
  // Most rows use an absolute path for orbrand-confine that lies in no hidden folder and not under
  // /tmp, so it adds no mount of its own.
  const Case cases[] = {
      {"empty: the fixed options and orbrand-confine with no port",
       [](const Arguments&) { return Confinement{}; }, "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments&) { return Args{}; }},
      {"ports: 0 and repeats dropped, first order kept",
       [](const Arguments&) {
         Confinement c;
         // The 0 goes and the second 8080 and 443 go, which leaves 8080, 443, 1 in the order of
         // first appearance, not sorted.
         c.ports = {8080, 0, 443, 8080, 443, 1};
         return c;
       },
       "/usr/lib/orbrand/orbrand-confine", [](const Arguments&) { return Args{}; }, {"8080", "443", "1"}},
      {"hidden folder with a writable bot folder and a revealed file inside, a hidden file",
       [](const Arguments& t) {
         return reveal(writable(hide(hide(Confinement{}, t.at("home")), t.at("user/.netrc")), t.at("home/bots/b1")),
                       t.at("home/agents/claude/settings.json"));
       },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // Shallow paths come first: `home` is one level down, `user/.netrc` two, the bot folder
         // three and the settings file four. Were the tmpfs mounted after the bot folder, it would
         // cover it. `home` is made read-only last, since the mount points inside the tmpfs must
         // be created while it can still be written.
         return Args{"--tmpfs", t.at("home"),
                     "--ro-bind", "/dev/null", t.at("user/.netrc"),
                     "--bind", t.at("home/bots/b1"), t.at("home/bots/b1"),
                     "--ro-bind", t.at("home/agents/claude/settings.json"), t.at("home/agents/claude/settings.json"),
                     "--remount-ro", t.at("home")};
       }},
      {"equal depth: hidden, then writable, then revealed; list order within a kind",
       [](const Arguments& t) {
         return reveal(writable(hide(hide(Confinement{}, t.at("c")), t.at("a")), t.at("b")), t.at("d"));
       },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // All four lie at one depth, so kind decides, then list order: `c` stays ahead of `a`.
         // Nothing is mounted inside these two hidden folders, so each is made read-only right
         // after its tmpfs.
         return Args{"--tmpfs", t.at("c"), "--remount-ro", t.at("c"), "--tmpfs", t.at("a"), "--remount-ro", t.at("a"),
                     "--bind", t.at("b"), t.at("b"), "--ro-bind", t.at("d"), t.at("d")};
       }},
      {"deeper lists first in the arguments when given first",
       [](const Arguments& t) { return writable(hide(Confinement{}, t.at("home/bots/b1")), t.at("a")); },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // Depth outweighs kind: `a` is one level down and `home/bots/b1` three, so the writable
         // mount precedes the hidden one although hidden comes first at equal depth.
         return Args{"--bind", t.at("a"), t.at("a"), "--tmpfs", t.at("home/bots/b1"), "--remount-ro",
                     t.at("home/bots/b1")};
       }},
      {"paths that do not exist are left out; a link is resolved",
       [](const Arguments& t) {
         // A missing path is dropped from each of the three lists. `link` points to `home`, so the
         // mount names `home`.
         return reveal(writable(hide(hide(Confinement{}, t.at("missing")), t.at("link")), t.at("missing/too")),
                       t.at("nothing.txt"));
       },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) { return Args{"--tmpfs", t.at("home"), "--remount-ro", t.at("home")}; }},
      {"revealed at or beneath a writable path keeps write access",
       [](const Arguments& t) {
         return reveal(reveal(reveal(writable(Confinement{}, t.at("work")), t.at("work")), t.at("work/inside")),
                       t.at("d"));
       },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // `work` is bound writable a second time for its reveal, and `work/inside` is writable
         // too because it lies beneath it. Only `d`, outside the writable path, becomes read-only.
         // `d` precedes `work/inside` because it is less deep.
         return Args{"--bind", t.at("work"), t.at("work"), "--bind", t.at("work"), t.at("work"),
                     "--ro-bind", t.at("d"), t.at("d"), "--bind", t.at("work/inside"), t.at("work/inside")};
       }},
      {"nested hidden folders: the inner one made read-only first",
       [](const Arguments& t) {
         return reveal(hide(hide(Confinement{}, t.at("home")), t.at("home/agents")),
                       t.at("home/agents/claude/settings.json"));
       },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // The file has to be bound before `home/agents` becomes read-only, and the inner folder
         // is closed before the outer one, the reverse of the order in which they were mounted.
         return Args{"--tmpfs", t.at("home"), "--tmpfs", t.at("home/agents"),
                     "--ro-bind", t.at("home/agents/claude/settings.json"), t.at("home/agents/claude/settings.json"),
                     "--remount-ro", t.at("home/agents"), "--remount-ro", t.at("home")};
       }},
      {"a path given twice gives its mount twice",
       [](const Arguments& t) { return hide(hide(Confinement{}, t.at("c")), t.at("c")); },
       "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) {
         // Repeated paths are not merged, unlike repeated ports; the second tmpfs simply covers
         // the first.
         return Args{"--tmpfs", t.at("c"), "--remount-ro", t.at("c"), "--tmpfs", t.at("c"), "--remount-ro", t.at("c")};
       }},
      {"quotes, a line feed and bytes that are not UTF-8 stay one argument",
       [](const Arguments& t) { return hide(Confinement{}, t.at(odd_name)); }, "/usr/lib/orbrand/orbrand-confine",
       [](const Arguments& t) { return Args{"--tmpfs", t.at(odd_name), "--remount-ro", t.at(odd_name)}; }},
      {"orbrand-confine inside a hidden folder is revealed",
       [](const Arguments& t) { return hide(Confinement{}, t.at("home")); }, "home/bin/orbrand-confine",
       [](const Arguments& t) {
         // bwrap has to start orbrand-confine inside the sandbox, where the tmpfs over `home`
         // would hide it. So its file is bound back, after the tmpfs and before the folder is made
         // read-only.
         return Args{"--tmpfs", t.at("home"), "--ro-bind", t.at("home/bin/orbrand-confine"),
                     t.at("home/bin/orbrand-confine"), "--remount-ro", t.at("home")};
       }},
      {"orbrand-confine under the host's /tmp, which the sandbox does not see, is shown there again",
       [](const Arguments&) { return Confinement{}; }, "work/file",
       [](const Arguments& t) {
         // The tree lies in the host's /tmp unless TMPDIR puts it elsewhere.
         if (!t.at("work/file").starts_with("/tmp/")) return Args{};
         // `work/file` stands in for the program. The fixed options bind another folder over /tmp,
         // so a program beneath the host's /tmp needs its own mount to be found.
         return Args{"--ro-bind", t.at("work/file"), t.at("work/file")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string confine = c.confine.starts_with("/") ? c.confine : at(c.confine);
    Args want = fixed;
    for (auto& a : c.mounts(*this)) want.push_back(a);
    // The first "--" ends bwrap's own options and starts the command. The second, after the ports,
    // is where the program to run would follow.
    want.insert(want.end(), {"--", confine, "--ports"});
    want.insert(want.end(), c.ports.begin(), c.ports.end());
    want.push_back("--");
    EXPECT_EQ(orbrand_sandbox::seatbelt::bwrap_arguments(c.confinement(*this), confine), want);
  }
}

// What was opened is shown from where orbrand-confine stages the descriptors 4, 5, … (beneath
// /dev/shm/given, at the places named): what lies beneath a hidden folder comes with that folder's
// staged place bound over its tmpfs, anything else is bound on its own, read-only even beneath a
// writable path. A file replaced since it was opened and a folder removed since are left out, as
// is a second entry at one place and one beneath or above an earlier one.
TEST_F(Arguments, OpenedEntriesAreShownFromWhereTheyAreStaged) {
  using orbrand_sandbox::seatbelt::hide;
  using orbrand_sandbox::seatbelt::reveal_opened;
  using orbrand_sandbox::seatbelt::writable;
  // Opens the entry now and shares ownership of the descriptor, so it stays open while any copy of
  // the Confinement holds it.
  auto opened = [&](const std::string& relative) {
    return std::make_shared<const base::Fd>(::open(at(relative).c_str(), O_RDONLY | O_CLOEXEC));
  };
  // The new content goes to another file that is renamed over the old one. Writing into the old
  // file would keep the same inode, and the descriptor would still match the path.
  std::ofstream(root_ / "c" / "replaced.txt") << "as it was opened";
  auto replaced = opened("c/replaced.txt");
  std::ofstream(root_ / "c" / "replaced.new") << "another file by that name";
  fs::rename(root_ / "c" / "replaced.new", root_ / "c" / "replaced.txt");
  fs::create_directories(root_ / "e");
  // The descriptor stays valid after the folder is removed, so the entry can only be dropped by
  // noticing that the folder is gone.
  auto removed = opened("e");
  fs::remove(root_ / "e");
  Confinement c = hide(writable(Confinement{}, at("work")), at("home"));
  // This entry claims `home/shown/file`. The later ones at `home/shown` lie above it and the last
  // one lies beneath it, so they conflict with it.
  c = reveal_opened(std::move(c), opened("work/file"), at("home/shown/file"));
  c = reveal_opened(std::move(c), removed, at("home/removed"));
  c = reveal_opened(std::move(c), replaced, at("home/replaced.txt"));
  c = reveal_opened(std::move(c), opened("a"), at("home/shown"));
  c = reveal_opened(std::move(c), opened("d"), at("work/d"));
  c = reveal_opened(std::move(c), opened("b"), at("home/shown"));
  c = reveal_opened(std::move(c), opened("work/file"), at("home/shown/file/beneath"));
  Args want = fixed;
  // Entries under `home` get no arguments of their own: the one bind of the staged `home` brings
  // them all. `work/d` is outside it and gets its own read-only bind, after the writable `work`
  // that would otherwise cover it.
  for (const auto& a : Args{"--tmpfs", at("home"), "--bind-try", "/dev/shm/given" + at("home"), at("home"),
                            "--bind", at("work"), at("work"),
                            "--ro-bind-try", "/dev/shm/given" + at("work/d"), at("work/d"),
                            "--remount-ro", at("home")})
    want.push_back(a);
  want.insert(want.end(), {"--", "/usr/lib/orbrand/orbrand-confine", "--ports", "--"});
  EXPECT_EQ(orbrand_sandbox::seatbelt::bwrap_arguments(c, "/usr/lib/orbrand/orbrand-confine"), want);
}

// The helpers only append: a repeated "/b" stays twice and a relative path stays as written.
// Resolving paths and dropping missing ones shows only in the arguments built later.
TEST_F(Arguments, ChainingKeepsEveryListInOrder) {
  using orbrand_sandbox::seatbelt::hide;
  using orbrand_sandbox::seatbelt::reveal;
  using orbrand_sandbox::seatbelt::writable;
  // Nested calls run from the inside out: "/b" writable, "/h" hidden, "/r" revealed, then "/b"
  // writable again.
  Confinement c = writable(reveal(hide(writable(Confinement{}, "/b"), "/h"), "/r"), "/b");
  c = hide(std::move(c), "relative/h");
  EXPECT_EQ(c.writable, (std::vector<fs::path>{"/b", "/b"}));
  EXPECT_EQ(c.hidden, (std::vector<fs::path>{"/h", "relative/h"}));
  EXPECT_EQ(c.revealed, (std::vector<fs::path>{"/r"}));
  EXPECT_TRUE(c.ports.empty());
}

}  // namespace
