// Program lookup on a temporary HOME, PATH and working folder, with the system folders passed in.

#include "tavik_provider/find_executable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// The argument order keeps the table short: {"p1/tool"} is a plain file with mode 0755,
// {"p1/tool", false} one with 0644, and a third argument makes it a link, for which the executable
// flag is not used.
struct File {
  File(std::string p, bool x = true, std::string l = {}) : path(std::move(p)), executable(x), link_to(std::move(l)) {}
  std::string path;  // below the case's root folder
  bool executable;
  std::string link_to;  // a symbolic link to this (relative to the link) instead of a file
};

// Each case gets a new root folder, so no case sees another's files. An empty `want` means the
// lookup must find nothing.
struct Case {
  std::string_view name;
  std::vector<File> files;
  std::optional<std::string> search_path;  // "{root}" replaced; none: PATH unset
  std::string program;                     // "{root}" replaced
  std::optional<std::string> want;         // below the root
};

// Replaces every marker, starting again from the front each time, so the root's own path must not
// contain the marker. With root /tmp/x, "{root}/p1:{root}/p2" becomes "/tmp/x/p1:/tmp/x/p2" in two
// passes.
std::string with_root(std::string text, const fs::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root.string());
  return text;
}

// HOME, PATH and the working folder belong to the whole process, and the cases change all three.
// They are saved before each test and put back after it, even when an ASSERT ends the test early.
class FindExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "PATH"}) {
      const char* value = std::getenv(name);
      // Copies the text, since getenv's pointer may not survive a later setenv, and keeps an unset
      // variable apart from an empty one so that TearDown can unset it again.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // The last case of SearchOrder leaves the process inside its temporary root.
    fs::current_path(saved_cwd_);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path saved_cwd_;
};

TEST_F(FindExecutable, SearchOrder) {
  const File x_on_p1{"p1/tool"}, x_on_p2{"p2/tool"};
  // Files are listed in the reverse of the expected order in several cases, so creation order
  // cannot produce the right answer by chance. Folders named in a search path need not exist: p1
  // is made only when a case puts a file below it.
  const Case cases[] = {
      {"executable on PATH", {x_on_p1}, "{root}/p1:{root}/p2", "tool", "p1/tool"},
      {"PATH in order", {x_on_p1, x_on_p2}, "{root}/p2:{root}/p1", "tool", "p2/tool"},
      {"not executable on PATH is skipped", {{"p1/tool", false}, x_on_p2}, "{root}/p1:{root}/p2", "tool", "p2/tool"},
      {"not executable on PATH, the same below home is taken without the execute test",
       {{"p1/tool", false}, {"home/.local/bin/tool", false}}, "{root}/p1", "tool", "home/.local/bin/tool"},
      {"a folder is not a file", {{"p1/tool/inside"}, x_on_p2}, "{root}/p1:{root}/p2", "tool", "p2/tool"},
      {"a link to an executable counts, as the link", {{"real/tool-1.0"}, {"p1/tool", true, "../real/tool-1.0"}},
       "{root}/p1", "tool", "p1/tool"},
      {"a dangling link does not", {{"p1/tool", true, "../nowhere"}, x_on_p2}, "{root}/p1:{root}/p2", "tool", "p2/tool"},
      {"~ in PATH is the home folder", {{"home/tools/tool"}}, "{root}/p1:~/tools", "tool", "home/tools/tool"},
      {"PATH before the install folders", {x_on_p1, {"home/.local/bin/tool"}}, "{root}/p1", "tool", "p1/tool"},
      {".local/bin before the system folders", {{"home/.local/bin/tool"}, {"opt/tool"}}, "{root}/p1", "tool",
       "home/.local/bin/tool"},
      {".{name}/local first", {{"home/.claude/local/claude", false}, {"home/.local/bin/claude"}}, "{root}/p1", "claude",
       "home/.claude/local/claude"},
      {".npm-global/bin before .bun/bin", {{"home/.bun/bin/tool"}, {"home/.npm-global/bin/tool"}}, "{root}/p1", "tool",
       "home/.npm-global/bin/tool"},
      {".bun/bin before .volta/bin", {{"home/.volta/bin/tool"}, {"home/.bun/bin/tool"}}, "{root}/p1", "tool",
       "home/.bun/bin/tool"},
      {".volta/bin", {{"home/.volta/bin/tool", false}}, "{root}/p1", "tool", "home/.volta/bin/tool"},
      {"system folders in the order given", {{"usr-local/tool"}, {"opt/tool", false}}, "{root}/p1", "tool", "opt/tool"},
      {"the second system folder", {{"usr-local/tool"}}, "{root}/p1", "tool", "usr-local/tool"},
      {"no PATH: install folders only", {x_on_p1, {"home/.local/bin/tool"}}, std::nullopt, "tool",
       "home/.local/bin/tool"},
      {"an absolute path", {{"abs/tool"}}, "{root}/p1", "{root}/abs/tool", "abs/tool"},
      {"a relative path from the working folder", {{"sub/tool"}}, "{root}/p1", "sub/tool", "sub/tool"},
      {"a relative path that is no executable goes on to the install folders",
       {{"sub/tool", false}, {"home/.local/bin/sub/tool"}}, "{root}/p1", "sub/tool", "home/.local/bin/sub/tool"},
      {"a path is not searched on PATH", {{"p1/sub/tool"}}, "{root}/p1", "sub/tool", std::nullopt},
      {"nothing anywhere", {}, "{root}/p1", "tool", std::nullopt},
      {"empty name", {x_on_p1}, "{root}/p1", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome temp;
    // Links in the temporary path are resolved up front, because the final comparison is by text
    // and a lookup from the working folder may yield the resolved path.
    const fs::path root = fs::canonical(temp.path());
    for (const auto& f : c.files) {
      const fs::path path = root / f.path;
      // Creating the parents is also what turns p1/tool into a folder in the case that lists
      // p1/tool/inside.
      fs::create_directories(path.parent_path());
      if (!f.link_to.empty()) {
        // The target is relative to the link's folder: "../real/tool-1.0" in p1 leads to
        // real/tool-1.0. It need not exist, which gives the dangling case. Skipping the rest
        // matters, as writing and chmod would both follow the link.
        fs::create_symlink(f.link_to, path);
        continue;
      }
      // The unnamed stream is closed at the end of this statement, so the file is complete before
      // chmod sets its exact mode whatever the umask is.
      std::ofstream(path) << "#!/bin/sh\n";
      ::chmod(path.c_str(), f.executable ? 0755 : 0644);
    }
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    // An unset PATH is a case of its own, different from a PATH that names empty folders.
    if (c.search_path)
      ::setenv("PATH", with_root(*c.search_path, root).c_str(), 1);
    else
      ::unsetenv("PATH");
    // Relative programs such as sub/tool are looked up from here.
    fs::current_path(root);
    // The order is part of the test: opt comes before usr-local, so opt/tool wins when both exist.
    const fs::path system[] = {root / "opt", root / "usr-local"};

    // Passing the case's own system folders keeps programs installed on the machine out of the
    // result.
    const auto found = tavik_provider::find_executable(with_root(c.program, root), system);
    if (c.want) {
      ASSERT_TRUE(found.has_value());
      // Normalising works on the text alone and follows no link, so a link that was found must be
      // reported as p1/tool and not as its target.
      EXPECT_EQ(found->lexically_normal(), (root / *c.want).lexically_normal());
    } else {
      // The message is evaluated only when the expectation fails, and then `found` does hold a
      // path.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

TEST_F(FindExecutable, DefaultSystemFolders) {
  EXPECT_EQ(std::vector<fs::path>(std::begin(tavik_provider::default_system_folders),
                                  std::end(tavik_provider::default_system_folders)),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
  // The real search finds a real program on the real PATH.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // /usr/bin is named first, so it must win even where /bin holds the same program.
  EXPECT_EQ(tavik_provider::find_executable("env"), fs::path("/usr/bin/env"));
}

}  // namespace
