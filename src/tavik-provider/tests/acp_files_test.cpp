// The agent's file requests: line selection, plan mode, and paths that must stay inside the
// working folder whatever ".." or symbolic links they go through.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "acp_helpers.hpp"
#include "held_state.hpp"
#include "testing/support.hpp"

namespace {

using namespace acp_test;
using tavik_provider::PermissionMode;
namespace acp = tavik_provider::acp;
namespace fs = std::filesystem;

// Binary mode puts the given bytes on disk unchanged, "\r\n" and a byte that isn't UTF-8 included;
// opening also empties a file that was there before.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that can't be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A working folder with a five-line file, a file beside it outside, and links pointing out.
struct Files : ::testing::Test {
  // Declared first because work and outside are initialised from it, and members are initialised
  // in the order in which they stand here.
  testing_support::TempHome temp;
  fs::path work = temp.path() / "work";
  fs::path outside = temp.path() / "outside";
  provider_test::Held<acp::State> state = provider_test::held(acp::State{});

  // Runs before each TEST_F on a new fixture, so a test may overwrite five.txt or move the folder
  // without upsetting the others.
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(outside);
    write_file(work / "five.txt", "one\ntwo\nthree\nfour\nfive\n");
    write_file(outside / "secret.txt", "keep out\n");
    // One level above the working folder: the file that "../x" and "sub/../../x" lead to.
    write_file(temp.path() / "x", "beside the folder\n");
    fs::create_symlink(outside / "secret.txt", work / "link.txt");
    fs::create_symlink(outside, work / "outdir");
    fs::create_symlink(work / "five.txt", work / "inside-link.txt");
    state->cwd = work;
  }

  Json read(std::string params) {
    return acp::read_text_file(state, json("1"), json(params));
  }
  Json write(std::string params) {
    return acp::write_text_file(state, json("2"), json(params));
  }
  // Joins code and message, as in "-32002 /etc/hostname: outside the working folder". A frame
  // without an error comes back as its own text, so a failed comparison shows what was answered
  // instead.
  std::string error_of(const Json& frame) {
    if (!frame.contains("error")) return "no error: " + frame.dump();
    return std::to_string(frame["error"]["code"].get<int>()) + " " + frame["error"]["message"].get<std::string>();
  }
};

TEST_F(Files, ReadSelectsLines) {
  write_file(work / "crlf.txt", "a\r\nb\r\nc\r");
  struct Case {
    std::string_view name;
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {"line 3, limit 2", R"({"path":"five.txt","line":3,"limit":2})", "three\nfour"},
      {"line 1 without a limit: the file unchanged", R"({"path":"five.txt","line":1})", "one\ntwo\nthree\nfour\nfive\n"},
      {"line 0 counts as 1", R"({"path":"five.txt","line":0})", "one\ntwo\nthree\nfour\nfive\n"},
      {"neither", R"({"path":"five.txt"})", "one\ntwo\nthree\nfour\nfive\n"},
      {"a limit alone", R"({"path":"five.txt","limit":2})", "one\ntwo"},
      {"from line 4 to the end", R"({"path":"five.txt","line":4})", "four\nfive"},
      {"limit 0", R"({"path":"five.txt","line":2,"limit":0})", ""},
      {"past the end", R"({"path":"five.txt","line":9,"limit":2})", ""},
      {"mistyped line and limit are ignored", R"({"path":"five.txt","line":"3","limit":-1})",
       "one\ntwo\nthree\nfour\nfive\n"},
      {"carriage returns before line feeds are dropped", R"({"path":"crlf.txt","line":2})", "b\nc\r"},
      {"an absolute path inside", R"({"path":")" + (work / "five.txt").string() + R"(","line":5})", "five"},
      {"a link that stays inside", R"({"path":"inside-link.txt","line":2,"limit":1})", "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json frame = read(c.params);
    // Must come before the lookups below: frame is const, and a const nlohmann value may not be
    // indexed with a key it lacks.
    ASSERT_TRUE(frame.contains("result")) << frame.dump();
    EXPECT_EQ(frame["result"]["content"], c.want);
    EXPECT_EQ(frame["id"], 1);
  }
}

TEST_F(Files, ReadFailures) {
  // 0xE9 opens a three-byte sequence in UTF-8, but a line feed follows it, so the text can't be
  // decoded.
  write_file(work / "latin1.txt", "caf\xe9\n");
  const std::string w = work.string();
  struct Case {
    std::string_view name;
    std::string params;
    std::string want;
  };
  // Messages carry the path as joined to the folder, with ".." left in; an absolute path stands
  // alone. A missing path is taken as empty and so names the folder itself. "sub" doesn't exist,
  // yet "sub/../../x" is reported as outside and not as missing, so the check can't depend on the
  // parts being there.
  const Case cases[] = {
      {"missing", R"({"path":"nope.txt"})", "-32002 " + w + "/nope.txt: No such file or directory"},
      {"not UTF-8", R"({"path":"latin1.txt"})", "-32002 " + w + "/latin1.txt: stream did not contain valid UTF-8"},
      {"a folder", R"({"path":"."})", "-32002 " + w + "/.: Is a directory"},
      {"no path", R"({})", "-32002 " + w + "/: Is a directory"},
      {"../x", R"({"path":"../x"})", "-32002 " + w + "/../x: outside the working folder"},
      {"/etc/hostname", R"({"path":"/etc/hostname"})", "-32002 /etc/hostname: outside the working folder"},
      {"a link pointing out", R"({"path":"link.txt"})", "-32002 " + w + "/link.txt: outside the working folder"},
      {"through a folder link", R"({"path":"outdir/secret.txt"})",
       "-32002 " + w + "/outdir/secret.txt: outside the working folder"},
      {"in and out again", R"({"path":"sub/../../x"})", "-32002 " + w + "/sub/../../x: outside the working folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read(c.params)), c.want);
  }
}

TEST_F(Files, Write) {
  // Neither sub nor sub/deeper exists yet; the write makes both.
  EXPECT_TRUE(write(R"({"path":"sub/deeper/new.txt","content":"hello"})")["result"].is_null());
  EXPECT_EQ(read_file(work / "sub/deeper/new.txt"), "hello");

  // A file written over is replaced whole, keeping its permission bits, with nothing left beside it.
  fs::permissions(work / "five.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const Json replaced = write(R"({"path":"five.txt","content":"short"})");
  EXPECT_EQ(replaced.dump(), R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_EQ(read_file(work / "five.txt"), "short");
  EXPECT_EQ(fs::status(work / "five.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const auto& entry : fs::directory_iterator(work))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".five.txt")) << entry.path();

  // Content that isn't a string counts as empty text and still makes the file.
  EXPECT_TRUE(write(R"({"path":"empty.txt","content":7})")["result"].is_null());
  EXPECT_EQ(read_file(work / "empty.txt"), "");

  // The write goes through to the link's target, which held "short" until now.
  EXPECT_TRUE(write(R"({"path":"inside-link.txt","content":"via link"})")["result"].is_null());
  EXPECT_EQ(read_file(work / "five.txt"), "via link");
}

TEST_F(Files, WriteRefusals) {
  const std::string w = work.string();
  struct Case {
    std::string_view name;
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {"../x", R"({"path":"../x","content":"overwritten"})", "-32002 " + w + "/../x: outside the working folder"},
      {"/etc/hostname", R"({"path":"/etc/hostname","content":"overwritten"})",
       "-32002 /etc/hostname: outside the working folder"},
      {"a link pointing out", R"({"path":"link.txt","content":"overwritten"})",
       "-32002 " + w + "/link.txt: outside the working folder"},
      {"a new file through a folder link", R"({"path":"outdir/made/new.txt","content":"x"})",
       "-32002 " + w + "/outdir/made/new.txt: outside the working folder"},
      {"a folder", R"({"path":"sub2/","content":"x"})", "-32002 " + w + "/sub2/: Is a directory"},
  };
  // Has to be there before the loop, since "sub2/" is refused for being a folder.
  fs::create_directories(work / "sub2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(write(c.params)), c.want);
  }
  // An error answer alone wouldn't prove that nothing was written, so the targets are read again
  // after the whole table.
  EXPECT_EQ(read_file(temp.path() / "x"), "beside the folder\n");
  EXPECT_EQ(read_file(outside / "secret.txt"), "keep out\n");
  // Missing parents are made for an allowed write, so the refusal has to come before that step;
  // otherwise "made" would appear outside.
  EXPECT_FALSE(fs::exists(outside / "made"));
  // The link must still be a link: replacing it with a regular file would also leave secret.txt
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(work / "link.txt"));
}

// The link's target doesn't exist, so there is no real file whose place could be compared with the
// folder. Following the link would create planted.txt outside.
TEST_F(Files, DanglingLinkIsNotFollowed) {
  fs::create_symlink(outside / "planted.txt", work / "dangling.txt");
  const Json frame = write(R"({"path":"dangling.txt","content":"x"})");
  EXPECT_EQ(frame["error"]["code"], -32002) << frame.dump();
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

// The working folder is the agent's own: one it swapped for a link to a folder outside is neither
// read nor written through.
TEST_F(Files, AWorkingFolderSwappedForALinkIsNotUsed) {
  // state->cwd still holds the same path, which now names the link. secret.txt does exist behind
  // it, so a read that followed the link would succeed.
  fs::rename(work, temp.path() / "work.moved");
  fs::create_directory_symlink(outside, work);
  EXPECT_EQ(error_of(read(R"({"path":"secret.txt"})")), "-32002 " + work.string() + "/secret.txt: a link stands in the way");
  EXPECT_EQ(error_of(write(R"({"path":"planted.txt","content":"x"})")),
            "-32002 " + work.string() + "/planted.txt: a link stands in the way");
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

TEST_F(Files, PlanModeWritesNothing) {
  state->mode = PermissionMode::Plan;
  // Plan mode has its own code, -32003, apart from the -32002 of the path and file errors above.
  EXPECT_EQ(error_of(write(R"({"path":"plans/new.txt","content":"x"})")),
            "-32003 " + work.string() + "/plans/new.txt: the thread is in plan mode, which doesn't change files");
  // The mode is checked before parent folders are made, or "plans" would be left behind.
  EXPECT_FALSE(fs::exists(work / "plans"));
  // Reading is still allowed.
  EXPECT_TRUE(read(R"({"path":"five.txt"})").contains("result"));
}

}  // namespace
