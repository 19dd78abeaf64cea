// The watched-folder tools on a real store and real folders: which folder a call means, what is
// listed, the names refused, reading through the attachment reader and moves into Done that never
// replace a file.

#include "orbrand_engine/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/beneath.hpp"
#include "base/json_nlohmann.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = orbrand_engine::files;
using orbrand_connectors::Outcome;
using orbrand_ipc::Condition;
using testing_support::ScopedEnv;

// The stream is a temporary that closes at the end of its statement, so the content is on disk
// before the caller lists or reads the file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The order of the members matters: `root` is built from the home in `world`, the environment
// variable from `root`, and the connector comes last, when the variable is already set. The root
// folder itself is not created here.
struct Folders {
  Folders() : root(world.home.path() / "Orbrand") {}
  shared_test::World world;
  fs::path root;
  ScopedEnv folders_env{"ORBRAND_FOLDERS", root.c_str()};
  files::Files connector{world.shared};

  // Makes one routine for each entry, repeats included, so a test can have several routines watch
  // the same folder.
  std::string watching(const std::vector<std::string>& folders, const std::string& name = "Ada") {
    const auto bot = world.bot(name);
    for (const auto& folder : folders)
      MUST(world.store->lock()->create_routine(bot, "watch " + folder, "look", tavik_core::orchestration::Interval{10},
                                               Condition(Condition::NewFiles{folder}), "user"));
    return bot;
  }
  base::Result<Outcome> call(const std::string& bot, std::string_view tool, std::string_view args) {
    return connector.call(bot, tool, json(args));
  }
  // An unexpected success gives an empty text besides the failed expectation, so the caller's
  // comparison with a message fails as well instead of reading an error that is not there.
  std::string error(const std::string& bot, std::string_view tool, std::string_view args) {
    auto got = call(bot, tool, args);
    EXPECT_FALSE(got) << args;
    return got ? std::string() : got.error().to_string();
  }
};

TEST(FilesTools, WhichFolderACallMeans) {
  Folders f;
  const auto one = f.watching({"Bilag"}, "One");
  // Utlegg comes first and twice, so the list below shows that folders are returned once each and
  // sorted, whatever the routines' order.
  const auto two = f.watching({"Utlegg", "Bilag", "Utlegg"}, "Two");
  const auto none = f.watching({}, "None");
  EXPECT_EQ(f.connector.folders(two), (std::vector<std::string>{"Bilag", "Utlegg"}));
  EXPECT_TRUE(f.connector.available_for(one));
  EXPECT_FALSE(f.connector.available_for(none));

  // With one watched folder the argument may be left out; with none or several the call has to say
  // which. A given name is trimmed and compared without regard to case, and the answer has the
  // watched spelling: " UTLEGG " gives Utlegg. A value that is not a text, such as 7, counts as
  // left out.
  struct Case {
    std::string bot;
    std::string args;
    std::string expected;  // the folder, or the error
  } cases[] = {
      {one, "{}", "Bilag"},
      {two, "{}", "say which folder: Bilag, Utlegg"},
      {none, "{}", "say which folder: "},
      {two, R"({"folder":" UTLEGG "})", "Utlegg"},
      {two, R"({"folder":"Kvitteringer"})", "«Kvitteringer» is not one of your folders: Bilag, Utlegg"},
      {one, R"({"folder":7})", "Bilag"},
  };
  for (const auto& c : cases) {
    auto got = f.connector.folder_arg(c.bot, json(c.args));
    EXPECT_EQ(got ? *got : got.error().to_string(), c.expected) << c.args;
  }
}

TEST(FilesTools, ListingShowsWaitingFilesWithTheirSize) {
  Folders f;
  const auto bot = f.watching({"Bilag", "Utlegg"});
  const auto bilag = f.root / "Bilag";
  // The four sizes show that kB are rounded up: 0 bytes give 0, 1 byte gives 1, 1024 give 1 and
  // 1025 give 2.
  write_file(bilag / "a0.txt", "");
  write_file(bilag / "b1.txt", "x");
  write_file(bilag / "c1024.bin", std::string(1024, 'x'));
  write_file(bilag / "d1025.bin", std::string(1025, 'x'));
  // This hidden file, the subfolder and the link below must all be missing from the listing, which
  // shows ordinary files directly in the folder.
  write_file(bilag / ".hidden", "secret");
  write_file(bilag / "sub" / "inner.txt", "inner");
  write_file(f.world.home.path() / "outside.txt", "outside");
  fs::create_symlink(f.world.home.path() / "outside.txt", bilag / "link.txt");
  // Utlegg does not exist yet: listing makes it.
  const auto listed = MUST(f.call(bot, "files_list", "{}"));
  EXPECT_EQ(listed, Outcome(Outcome::Outside{"files",
                                             "Bilag: \n- a0.txt (0 kB)\n- b1.txt (1 kB)\n- c1024.bin (1 kB)\n"
                                             "- d1025.bin (2 kB)\nUtlegg: empty"}));
  EXPECT_TRUE(fs::is_directory(f.root / "Utlegg"));
  EXPECT_EQ(MUST(f.call(bot, "files_list", R"({"folder":"utlegg"})")), Outcome(Outcome::Outside{"files", "Utlegg: empty"}));
  EXPECT_EQ(f.error(bot, "files_list", R"({"folder":"Andre"})"), "«Andre» is not one of your folders: Bilag, Utlegg");
  // Names that are not UTF-8 are listed with replacement characters.
  write_file(f.root / "Utlegg" / "kvittering-\xff.pdf", "x");
  // The byte 0xFF can never occur in UTF-8; it comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(MUST(files::waiting("Utlegg")), (std::set<std::string>{"kvittering-\xEF\xBF\xBD.pdf"}));
}

TEST(FilesTools, NamesAreConfinedToTheFolder) {
  Folders f;
  const auto bot = f.watching({"Bilag"});
  const auto bilag = f.root / "Bilag";
  write_file(bilag / "note.txt", "Beløp: 120 kr");
  write_file(bilag / "sub" / "inner.txt", "inner");
  write_file(f.world.home.path() / "outside.txt", "outside");
  fs::create_symlink(f.world.home.path() / "outside.txt", bilag / "link.txt");
  // Done has to exist here, so that its refusal is about being a folder and not about being
  // absent, which has another message.
  fs::create_directories(bilag / "Done");

  // The names are pasted into JSON as they stand, so a backslash is escaped twice: once for C++
  // and once for JSON. The four backslashes in the source reach the tool as the single one in the
  // expected message.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a/b", "«a/b» is not a file name in the folder"},
      {"..", "«..» is not a file name in the folder"},
      {".x", "«.x» is not a file name in the folder"},
      {"a\\\\b", "«a\\b» is not a file name in the folder"},
      {"  ", "missing `name`"},
      {"link.txt", "«link.txt» is not a file in Bilag"},
      {"sub", "«sub» is not a file in Bilag"},
      {"Done", "«Done» is not a file in Bilag"},
      {"gone.txt", "there is no «gone.txt» in Bilag; see files_list"},
  };
  for (const auto& c : cases) {
    const auto args = R"({"name":")" + c.name + "\"}";
    // Both tools must give the same answer for each name, so that moving a file is confined just
    // as reading one is.
    EXPECT_EQ(f.error(bot, "files_read", args), c.expected) << c.name;
    EXPECT_EQ(f.error(bot, "files_done", args), c.expected) << c.name;
  }
  EXPECT_EQ(f.error(bot, "files_read", "{}"), "missing `name`");
  EXPECT_EQ(f.error(bot, "files_read", R"({"name":""})"), "missing `name`");
  EXPECT_EQ(f.error(bot, "nope", "{}"), "unknown tool nope");
  // Called directly, `inside` treats an empty name as a bad file name; through the tools the same
  // name is reported as missing before it gets that far.
  auto empty = files::inside("Bilag", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "«» is not a file name in the folder");
  // Spaces around the name are trimmed before the path is built.
  EXPECT_EQ(MUST(files::inside("Bilag", " note.txt ")), bilag / "note.txt");
  EXPECT_TRUE(fs::exists(f.world.home.path() / "outside.txt")) << "nothing outside was moved";

  const auto read = MUST(f.call(bot, "files_read", R"({"folder":"BILAG","name":"note.txt"})"));
  const auto* outside = std::get_if<Outcome::Outside>(&read.variant());
  ASSERT_NE(outside, nullptr);
  // The source gives the folder's watched spelling, Bilag, although the call said BILAG.
  EXPECT_EQ(outside->source, "file Bilag/note.txt");
  EXPECT_NE(outside->text.find("Beløp: 120 kr"), std::string::npos) << outside->text;
}

TEST(FilesTools, AFileTooLargeIsRefusedBeforeReading) {
  Folders f;
  const auto bot = f.watching({"Bilag"});
  const auto big = f.root / "Bilag" / "huge.txt";
  write_file(big, "x");
  // The size follows `read_limit`, one byte over it, but the 100 MB in the expected message is
  // fixed text and has to be changed along with the limit.
  fs::resize_file(big, files::read_limit + 1);  // sparse: no real 100 MB written
  EXPECT_EQ(f.error(bot, "files_read", R"({"name":"huge.txt"})"), "«huge.txt» is too large to read: at most 100 MB");
}

TEST(FilesTools, DoneNeverReplacesAFile) {
  Folders f;
  const auto bot = f.watching({"Bilag"});
  const auto bilag = f.root / "Bilag";
  // Done already holds "name" and "2 name", so the number has to count on to 3 instead of stopping
  // at the first try.
  write_file(bilag / "name", "new");
  write_file(bilag / "Done" / "name", "first");
  write_file(bilag / "Done" / "2 name", "second");
  // The leading space is trimmed to find the file, but the message repeats the name as it was
  // given, hence the two spaces after "Moved".
  EXPECT_EQ(MUST(f.call(bot, "files_done", R"({"name":" name"})")), Outcome(Outcome::Text{"Moved  name to Done in Bilag."}));
  EXPECT_FALSE(fs::exists(bilag / "name"));
  std::ifstream first(bilag / "Done" / "name"), third(bilag / "Done" / "3 name");
  // Both contents are checked: the older file must still say "first", and the moved one must have
  // arrived whole under the new name.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(third), {}), "new");
  // The folder counts as empty although Done now holds three files, because what lies in a
  // subfolder is not waiting.
  EXPECT_EQ(MUST(files::waiting("Bilag")), std::set<std::string>{});

  // The card is made from the arguments alone: no a.pdf exists here, and none is needed. Below, a
  // name that is not a text and a folder left out become blanks, even though the bot watches just
  // one folder that could have been filled in.
  const auto card = f.connector.describe(bot, "files_done", json(R"({"name":"a.pdf","folder":"Bilag"})"));
  EXPECT_EQ(card.title, "Move «a.pdf» to Done in Bilag");
  EXPECT_EQ(f.connector.describe(bot, "files_done", json(R"({"name":3})")).title, "Move «» to Done in ");
}

// Another writer of the folder of bot folders puts links where the folders were: the watched
// folder itself, or its Done. Nothing is listed, read or moved through either, and nothing of the
// user's folder outside moves.
TEST(FilesTools, FoldersSwappedForLinksAreNotFollowed) {
  Folders f;
  const auto bot = f.watching({"Bilag", "Utlegg"});
  const auto outside = f.world.home.path() / "private";
  write_file(outside / "letter.txt", "the user's letter");
  // Writing this file also creates the root and Bilag, which must exist before the links can be
  // put inside them.
  write_file(f.root / "Bilag" / "note.txt", "a note");
  fs::create_directory_symlink(outside, f.root / "Utlegg");
  fs::create_directory_symlink(outside, f.root / "Bilag" / "Done");
  const std::string link = std::string(base::link_in_the_way);
  // The refusal comes from the step that makes sure the folder exists, which listing and reading
  // both go through first. That is why a mere listing reports an error about making a folder.
  EXPECT_EQ(f.error(bot, "files_list", R"({"folder":"Utlegg"})"),
            "making the folder " + (f.root / "Utlegg").string() + ": " + link);
  EXPECT_EQ(f.error(bot, "files_read", R"({"folder":"Utlegg","name":"letter.txt"})"),
            "making the folder " + (f.root / "Utlegg").string() + ": " + link);
  // Here the watched folder and the file are both in order and only Done is a link, so the move
  // must stop before the file leaves its place.
  EXPECT_EQ(f.error(bot, "files_done", R"({"folder":"Bilag","name":"note.txt"})"),
            "making " + (f.root / "Bilag" / "Done").string() + ": " + link);
  EXPECT_TRUE(fs::exists(f.root / "Bilag" / "note.txt"));
  // Exactly one entry means that the letter is still there and that nothing was added beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(FilesTools, AMissingRootIsMadeAndAFolderThatCannotBeMadeIsAnError) {
  Folders f;
  // Only the parent of `root` is created as a folder; `root` itself becomes a file, so no folder
  // can be made beneath it.
  write_file(f.root, "a file where the root should be");
  auto listed = files::waiting("Bilag");
  ASSERT_FALSE(listed);
  // Just the opening words are compared, and the full message is printed if they are not found.
  EXPECT_NE(listed.error().to_string().find("making the folder"), std::string::npos) << listed.error().to_string();
}

}  // namespace
