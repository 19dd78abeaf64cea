/*
 * Builds a real folder tree for a test and runs the attachment functions against it, comparing
 * exact names, messages, JSON and bytes. The functions follow one mail: attached_files resolves
 * entries to files, refuse_attachments turns a failure into text, prepare_attachments replaces the
 * entries with pinned names, sizes and hashes, attachment_lines shows them, and outgoing reads the
 * content at send time. Later tests change the disk between pinning and sending, or between the
 * check of a file and its opening through ResolveSeam. Expected orders and texts lean on the
 * contents of Folder, so a file added there can shift several tables.
 */
#include "orbrand_connectors/outgoing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/beneath.hpp"
#include "testing/as_user.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using base::json::Value;
using namespace orbrand_connectors;
namespace fs = std::filesystem;

Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Creates missing parents and replaces the content of an existing file, so the same call sets up a
// file and later alters it. The stream is a temporary: it is closed at the end of its statement,
// and the bytes can be read back as soon as this returns.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file of that length that takes no room on disk, made by coreutils.
void sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const auto run = testing_support::run({"/usr/bin/truncate", "-s", std::to_string(size), path.string()});
  // ASSERT_EQ leaves this function but not the test that called it, so the test goes on without
  // the file. It also needs a void function.
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// A bot's folder beside a folder it must never reach:
//   outside/secret.txt
//   bot/a.txt, bot/.hidden.txt, bot/.hiddendir/f.txt, bot/onlyhidden/{.a,.b,sub/c.txt}
//   bot/Bilag okt/{x.pdf, y.pdf, .skjult, sub/z.txt, out -> outside/secret.txt, in -> a.txt}
//   bot/link_in -> a.txt, bot/link_out -> outside/secret.txt
//   bot/pipe, bot/Bilag okt/pipe (named pipes, as another writer of the folder may leave)
struct Folder {
  // Must stay the first member: bot and secret are initialised from its path, and members are
  // initialised in the order they are declared.
  testing_support::TempHome home;
  fs::path bot = home.path() / "Orbrand" / "Kari";
  fs::path secret = home.path() / "outside" / "secret.txt";

  Folder() {
    write(secret, "the user's secret");
    write(bot / "a.txt", "a");
    write(bot / ".hidden.txt", "h");
    write(bot / ".hiddendir" / "f.txt", "f");
    write(bot / "onlyhidden" / ".a", "1");
    write(bot / "onlyhidden" / ".b", "2");
    write(bot / "onlyhidden" / "sub" / "c.txt", "3");
    write(bot / "Bilag okt" / "x.pdf", "%PDF x");
    write(bot / "Bilag okt" / "y.pdf", "%PDF y");
    write(bot / "Bilag okt" / ".skjult", "s");
    write(bot / "Bilag okt" / "sub" / "z.txt", "z");
    // The links in this folder hold absolute targets, while link_in below holds a relative one
    // that is resolved from the bot's folder. Both kinds must end up at the same a.txt.
    fs::create_symlink(secret, bot / "Bilag okt" / "out");
    fs::create_symlink(bot / "a.txt", bot / "Bilag okt" / "in");
    fs::create_symlink("a.txt", bot / "link_in");
    fs::create_symlink(secret, bot / "link_out");
    // Opening a pipe for reading normally blocks until a writer comes, so code that opened one of
    // these without care would hang the test instead of failing it. EXPECT_EQ is used because the
    // ASSERT forms cannot return from a constructor.
    for (const auto& pipe : {bot / "pipe", bot / "Bilag okt" / "pipe"}) EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  }

  // The names attached_files takes for the arguments, or its error text.
  std::variant<std::vector<std::string>, std::string> names(const Value& args) const {
    auto files = attached_files(bot, args);
    if (!files) return files.error().message();
    std::vector<std::string> out;
    for (const auto& f : *files) out.push_back(f.attached.name);
    return out;
  }
};

using Names = std::vector<std::string>;
using Want = std::variant<Names, std::string>;

TEST(AttachedFiles, ResolvesStrictlyInsideTheFolder) {
  const Folder f;
  struct Case {
    std::string_view name;
    std::string_view args;
    Want want;
  };
  // Spaces and slashes are stripped from the ends of an entry only: " /Bilag okt/x.pdf/ " becomes
  // "Bilag okt/x.pdf", but a double slash inside is refused. Messages quote the entry as it was
  // written, hence « // ». An unusable entry that was named fails the whole list, as nope.pdf does
  // beside a.txt, whereas an unusable member of a named folder is passed over. In the pinned case
  // {"size":1} and 7 give no entry, the size 9 is not compared with the file, and link_in is a.txt
  // again, so one name remains.
  const Case cases[] = {
      {"an empty string is one entry", R"({"attachments":""})", "«» is not a place in your folder"},
      {"a comma is part of the name", R"({"attachments":"a,b.pdf"})", "there is no «a,b.pdf» in your folder"},
      {"spaces and slashes around", R"({"attachments":" /Bilag okt/x.pdf/ "})", Names{"Bilag okt/x.pdf"}},
      {"dot-dot inside", R"({"attachments":"a/../b"})", "«a/../b» is not a place in your folder"},
      {"dot-dot leading back in", R"({"attachments":"Bilag okt/../a.txt"})",
       "«Bilag okt/../a.txt» is not a place in your folder"},
      {"two slashes in a row", R"({"attachments":"Bilag okt//x.pdf"})",
       "«Bilag okt//x.pdf» is not a place in your folder"},
      {"a hidden file", R"({"attachments":".hidden.txt"})", "«.hidden.txt» is not a place in your folder"},
      {"in a hidden folder", R"({"attachments":".hiddendir/f.txt"})",
       "«.hiddendir/f.txt» is not a place in your folder"},
      {"only slashes and spaces", R"({"attachments":[" // "]})", "« // » is not a place in your folder"},
      {"nothing there", R"({"attachments":["a.txt","nope.pdf"]})", "there is no «nope.pdf» in your folder"},
      {"a link leading out, named", R"({"attachments":"link_out"})", "«link_out» is not in your folder"},
      {"a link inside takes the file's own place", R"({"attachments":"link_in"})", Names{"a.txt"}},
      // Members by name: "in" (a link to a.txt, which it is then named by), "out" (skipped), x, y.
      {"a folder: its visible files, links out skipped, no descent", R"({"attachments":"Bilag okt"})",
       Names{"a.txt", "Bilag okt/x.pdf", "Bilag okt/y.pdf"}},
      {"a folder and one of its files: taken once", R"({"attachments":["Bilag okt","Bilag okt/x.pdf"]})",
       Names{"a.txt", "Bilag okt/x.pdf", "Bilag okt/y.pdf"}},
      {"the file first, then its folder", R"({"attachments":["Bilag okt/y.pdf","Bilag okt"]})",
       Names{"Bilag okt/y.pdf", "a.txt", "Bilag okt/x.pdf"}},
      {"a folder of hidden files alone", R"({"attachments":"onlyhidden"})",
       "the folder named in `attachments` has no files"},
      {"a folder of hidden files beside a file", R"({"attachments":["onlyhidden","a.txt"]})", Names{"a.txt"}},
      {"pinned objects name their entries", R"({"attachments":[{"name":"a.txt","size":9},{"size":1},7,"link_in"]})",
       Names{"a.txt"}},
      {"a named pipe", R"({"attachments":"pipe"})", "«pipe» is not a file in your folder"},
      {"a named pipe beside a file", R"({"attachments":["a.txt","pipe"]})", "«pipe» is not a file in your folder"},
      {"no member", R"({"to":"x"})", Names{}},
      {"another shape", R"({"attachments":3})", Names{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.names(json(c.args)), c.want);
  }
}

TEST(AttachedFiles, NamesThatAreNotUtf8AreRepaired) {
  const Folder f;
  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // reported name differs from the name on disk, while the valid "rå" before it is kept.
  write(f.bot / "rå" / "\xff.txt", "x");
  EXPECT_EQ(f.names(json(R"({"attachments":"rå"})")), Want(Names{"rå/\xEF\xBF\xBD.txt"}));
}

TEST(AttachedFiles, LimitsOfOneMail) {
  REQUIRE_PROGRAM("/usr/bin/truncate");
  const Folder f;
  // Empty files count towards the limit on number without adding to the size. Starting at 1000
  // gives names of equal length, f1000 to f1099.
  for (int i = 0; i < 100; ++i) write(f.bot / "hundred" / ("f" + std::to_string(1000 + i)), "");
  sparse(f.bot / "big" / "one", 16'777'216);
  // The two sizes add up to 26'214'400 bytes, which is 25 times 1'048'576 and so exactly the
  // limit. That total is accepted, and the one byte of "tiny" further down takes it over.
  sparse(f.bot / "big" / "two", 26'214'400 - 16'777'216);
  sparse(f.bot / "huge", std::uint64_t{1} << 30);
  // Returns the number of files instead of their names, so a failed comparison doesn't print a
  // hundred of them.
  const auto count = [&](const Value& args) -> std::variant<std::size_t, std::string> {
    auto files = attached_files(f.bot, args);
    if (!files) return files.error().message();
    return files->size();
  };
  EXPECT_EQ(count(json(R"({"attachments":"hundred"})")), (std::variant<std::size_t, std::string>(std::size_t{100})));
  // The hundred files alone are accepted, so the limit is inclusive and a.txt is the file that
  // breaks it.
  EXPECT_EQ(count(json(R"({"attachments":["hundred","a.txt"]})")),
            (std::variant<std::size_t, std::string>("at most 100 files in one mail")));
  EXPECT_EQ(count(json(R"({"attachments":"big"})")), (std::variant<std::size_t, std::string>(std::size_t{2})));
  write(f.bot / "tiny", "1");
  EXPECT_EQ(count(json(R"({"attachments":["big","tiny"]})")),
            (std::variant<std::size_t, std::string>("the attachments are too large together: at most 25 MB in one mail")));
  // A gigabyte (sparse) is refused by its size before a byte of it is read.
  EXPECT_EQ(count(json(R"({"attachments":"huge"})")),
            (std::variant<std::size_t, std::string>("the attachments are too large together: at most 25 MB in one mail")));
}

TEST(RefuseAttachments, Table) {
  const Folder f;
  // This path is never created. It stands for a bot whose folder is configured but not there yet,
  // which gets another text than having no folder at all.
  const fs::path missing = f.home.path() / "Orbrand" / "Nobody";
  struct Case {
    std::string_view name;
    std::optional<fs::path> folder;
    std::string_view args;
    std::optional<std::string> want;
  };
  // An empty result means there is nothing to refuse. Entries are what make the folder matter: a
  // mail without them passes with no folder, and an array in place of the arguments object counts
  // as having none.
  const Case cases[] = {
      {"no entries, no folder", std::nullopt, R"({"to":"a@b.example"})", std::nullopt},
      {"entries, no folder", std::nullopt, R"({"attachments":"a.txt"})", "you have no folder to attach files from"},
      {"the folder is missing", missing, R"({"attachments":"a.txt"})", "your folder has no files to attach yet"},
      {"resolving fails", f.bot, R"({"attachments":"link_out"})", "«link_out» is not in your folder"},
      {"fine", f.bot, R"({"attachments":["a.txt","Bilag okt"]})", std::nullopt},
      {"not an object", f.bot, R"(["a.txt"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refuse_attachments(c.folder, json(c.args)), c.want);
  }
}

TEST(PrepareAttachments, PinsNameSizeAndHashInOrder) {
  REQUIRE_PROGRAM("/usr/bin/sha256sum");
  const Folder f;
  // "Bilag okt" lists "in" (a link to a.txt) before x.pdf; y.pdf, named first, is taken once.
  const Value args = json(R"({"to":"a@b.example","attachments":["Bilag okt/y.pdf","Bilag okt"],"body":"hei"})");
  const Value prepared = prepare_attachments(f.bot, args);
  // The expected hash comes from a separate program, so the digest under test isn't compared with
  // itself. sha256sum prints 64 hex digits before the file name, and substr keeps just those. The
  // lambda returns a string, which rules out ASSERT_EQ here.
  const auto sum = [&](const std::string& place) {
    const auto run = testing_support::run({"/usr/bin/sha256sum", (f.bot / place).string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out.substr(0, 64);
  };
  // The comparison is on the dumped text, so the order of members counts too: "attachments" keeps
  // its place between "to" and "body". The folder has been replaced by its files, and a.txt stands
  // under its own name, not as "Bilag okt/in".
  const std::string want = R"({"to":"a@b.example","attachments":[)"
                           R"({"name":"Bilag okt/y.pdf","size":6,"sha256":")" + sum("Bilag okt/y.pdf") + R"("},)"
                           R"({"name":"a.txt","size":1,"sha256":")" + sum("a.txt") + R"("},)"
                           R"({"name":"Bilag okt/x.pdf","size":6,"sha256":")" + sum("Bilag okt/x.pdf") + R"("}],"body":"hei"})";
  EXPECT_EQ(prepared.dump(), want);

  // Every other case gives the arguments back unchanged.
  const std::string unchanged[] = {R"({"to":"a@b.example"})", R"({"attachments":"link_out"})", R"("a.txt")", "null"};
  for (const auto& text : unchanged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(prepare_attachments(f.bot, json(text)), json(text));
    EXPECT_EQ(prepare_attachments(std::nullopt, json(text)), json(text));
  }
  EXPECT_EQ(prepare_attachments(std::nullopt, args), args);
}

TEST(AttachmentLines, SizesAndUnpinnedEntries) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::vector<std::string> want;
  };
  // The two-digit hash is enough because the line shows just the name and size. No folder is
  // passed to attachment_lines, so f.pdf need not exist.
  const auto pinned = [](std::uint64_t size) {
    return R"({"attachments":[{"name":"f.pdf","size":)" + std::to_string(size) + R"(,"sha256":"00"}]})";
  };
  // Kilobytes are rounded up: 1 byte shows as 1 KB and 1025 as 2 KB, while 0 stays 0. The unit
  // changes at 1'048'576 bytes, so one byte less still reads 1024 KB. Megabytes carry one decimal:
  // 2'621'440 / 1'048'576 = 2.5.
  const std::string rows[][2] = {{pinned(0), "f.pdf (0 KB)"},         {pinned(1), "f.pdf (1 KB)"},
                                 {pinned(1024), "f.pdf (1 KB)"},      {pinned(1025), "f.pdf (2 KB)"},
                                 {pinned(1'048'575), "f.pdf (1024 KB)"}, {pinned(1'048'576), "f.pdf (1.0 MB)"},
                                 {pinned(2'621'440), "f.pdf (2.5 MB)"},  {pinned(26'214'400), "f.pdf (25.0 MB)"}};
  for (const auto& [args, line] : rows) {
    SCOPED_TRACE(line);
    EXPECT_EQ(attachment_lines(json(args)), std::vector<std::string>{line});
  }
  // Entries that aren't pinned keep their outer spaces and slashes, unlike the names from
  // attached_files. It takes a hash to be pinned: with a name and size alone, the line has no
  // size.
  const Case cases[] = {
      {"unpinned entries as written", R"({"attachments":[" Bilag okt/ ","a.txt"]})", {" Bilag okt/ ", "a.txt"}},
      {"one string", R"({"attachments":"a,b"})", {"a,b"}},
      {"an object without a hash is not pinned", R"({"attachments":[{"name":"a.txt","size":1}]})", {"a.txt"}},
      {"none", R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_lines(json(c.args)), c.want);
  }
}

TEST(AttachmentsLineAndSchema, Texts) {
  // An empty list adds nothing, not even the blank line. With files, the text brings its own two
  // newlines and can be appended directly to a body.
  EXPECT_EQ(attachments_line({}), "");
  EXPECT_EQ(attachments_line({"a.pdf", "b.png"}), "\n\nAttachments (read with read_attachment): a.pdf, b.png");
  EXPECT_EQ(attachments_schema().dump(),
            R"({"type":"array","items":{"type":"string"},"description":"Files in your folder (~/Orbrand/<your name>) )"
            R"(to attach, by their place in it: \"Kostnader okt.xlsx\", \"Bilag okt/2026-10-03 Taxi.pdf\", or a folder )"
            R"(in it (\"Bilag okt\") for every file there."})");
}

TEST(Outgoing, ChecksThePinnedFilesAtSendTime) {
  const std::string changed =
      "an attachment was changed, added or removed after the mail was approved, so nothing was sent. Propose it again.";
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& bot)> after_approval;
    std::optional<std::string> error;  // none: sent
  };
  // The edits are chosen so that a weaker check would miss them. "%PDF X" is as long as "%PDF x",
  // so the size is no help and the hash must differ. The renamed file keeps its content, so the
  // pinned name must count as well.
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, std::nullopt},
      {"one byte changed", [](const fs::path& bot) { write(bot / "Bilag okt" / "x.pdf", "%PDF X"); }, changed},
      {"a file of the folder renamed, same content",
       [](const fs::path& bot) { fs::rename(bot / "Bilag okt" / "y.pdf", bot / "Bilag okt" / "w.pdf"); }, changed},
      {"a file deleted", [](const fs::path& bot) { fs::remove(bot / "Bilag okt" / "y.pdf"); }, changed},
      {"a named file gone", [](const fs::path& bot) { fs::remove(bot / "a.txt"); }, changed},
      {"a pinned file turned into a link to the same content",
       [](const fs::path& bot) {
         // Reading a.txt through the link would give the same byte and the same hash, yet the mail
         // is refused: a pinned place must still be the file itself, even when the link stays
         // inside the folder.
         fs::rename(bot / "a.txt", bot / "b.txt");
         fs::create_symlink("b.txt", bot / "a.txt");
       },
       changed},
      {"a pinned file turned into a folder",
       [](const fs::path& bot) {
         // The file has to go first, since a directory can't be created where a regular file has
         // the same name.
         fs::remove(bot / "a.txt");
         write(bot / "a.txt" / "inside.txt", "a");
       },
       changed},
      // The folder's entry was replaced by its files when they were pinned: what the user approved
      // goes, and a file that came later stays behind.
      {"a file added to the folder", [](const fs::path& bot) { write(bot / "Bilag okt" / "v.pdf", "v"); },
       std::nullopt},
      {"a hidden file added", [](const fs::path& bot) { write(bot / "Bilag okt" / ".v", "v"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, because after_approval alters it and the next case must start from
    // the original files.
    const Folder f;
    // With this link in place the folder would list a.txt first, and the later "a.txt" would be
    // dropped as a duplicate. Without it the pinned order is x.pdf, y.pdf, a.txt, which the
    // indexes below rely on.
    fs::remove(f.bot / "Bilag okt" / "in");
    const Value stored = prepare_attachments(f.bot, json(R"({"attachments":["Bilag okt","a.txt"]})"));
    c.after_approval(f.bot);
    const auto sent = outgoing(f.bot, stored);
    if (c.error) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().message(), *c.error);
    } else {
      const auto files = MUST(sent);
      // The paths in the result have their links resolved, so the expected ones must start from
      // the canonical folder too. They would differ wherever the temporary home lies behind a
      // link.
      const fs::path bot = fs::canonical(f.bot);
      ASSERT_EQ(files.size(), 3u);
      // The name sent is the last part of the place, "x.pdf" and not "Bilag okt/x.pdf". The full
      // path is kept in the last field.
      EXPECT_EQ(files[0], (Outgoing{"x.pdf", "application/pdf", "%PDF x", bot / "Bilag okt" / "x.pdf"}));
      EXPECT_EQ(files[1], (Outgoing{"y.pdf", "application/pdf", "%PDF y", bot / "Bilag okt" / "y.pdf"}));
      EXPECT_EQ(files[2], (Outgoing{"a.txt", "text/plain", "a", bot / "a.txt"}));
    }
  }
}

TEST(Outgoing, UnpinnedListsAndMissingFolders) {
  const Folder f;
  // A draft saved at once names files that were never pinned: they go as they are now.
  const Value draft = json(R"({"attachments":"Bilag okt/x.pdf"})");
  write(f.bot / "Bilag okt" / "x.pdf", "changed since");
  const auto files = MUST(outgoing(f.bot, draft));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].data, "changed since");

  // Without entries a missing folder is no error and the list is just empty. The next line shows
  // that a single entry is enough to make it one.
  EXPECT_TRUE(MUST(outgoing(std::nullopt, json(R"({"to":"x"})"))).empty());
  EXPECT_EQ(outgoing(std::nullopt, draft).error().message(), "there is no folder to attach files from");
  EXPECT_EQ(outgoing(f.home.path() / "none", draft).error().message(), "your folder has no files to attach yet");
  EXPECT_EQ(outgoing(f.bot, json(R"({"attachments":"link_out"})")).error().message(), "«link_out» is not in your folder");
  EXPECT_EQ(outgoing(f.bot, json(R"({"attachments":"pipe"})")).error().message(), "«pipe» is not a file in your folder");
}

// A file of a named folder exchanged for a named pipe between the listing and its opening is no
// longer one of the folder's files: it is left out, never sent as an empty file.
TEST(Outgoing, AFileExchangedForANamedPipeAfterTheListingIsLeftOut) {
  const Folder f;
  // The seam hands over resolved paths, so the target has to be canonical for the comparison in
  // the hook to match.
  const fs::path target = fs::canonical(f.bot) / "Bilag okt" / "y.pdf";
  ResolveSeam seam;
  seam.before_open = [&](const fs::path& checked) {
    // The hook also runs for the other files of the folder, and they must be left alone.
    if (checked != target) return;
    fs::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  };
  const auto sent = MUST(outgoing(f.bot, json(R"({"attachments":"Bilag okt"})"), seam));
  std::vector<std::string> names;
  for (const auto& file : sent) names.push_back(file.name);
  // The exchanged member is dropped and the rest still goes, as if the pipe had been there at the
  // listing. a.txt comes first because the link "in" sorts before x.pdf.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "x.pdf"}));
}

TEST(Outgoing, AFileExchangedForANamedPipeAfterTheListingIsLeftOutAsAnOrdinaryUser) {
  // The test to run is named by a string, so the compiler won't notice when that test is renamed.
  // Both have to be changed together.
  RUN_TEST_AS(testing_support::ordinary_uid(), "Outgoing.AFileExchangedForANamedPipeAfterTheListingIsLeftOut");
}

TEST(AttachedFiles, ResolvesStrictlyInsideTheFolderAsAnOrdinaryUser) {
  // Root passes file permission checks that stop other users, so a run as root alone can't show
  // that the table holds for an ordinary account.
  RUN_TEST_AS(testing_support::ordinary_uid(), "AttachedFiles.ResolvesStrictlyInsideTheFolder");
}

// An agent that can write in its folder swaps the checked file (or a folder on the way) for a
// link to the outside between the check and the open: the call fails and nothing from outside is
// read. Once the link is in place, the check itself refuses it or skips the member.
TEST(Outgoing, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string swapped;  // the place, in the bot's folder, turned into a link
    std::string_view error;  // the text for the link met
    Want afterwards;
  };
  const Case cases[] = {
      {"a named file", R"({"attachments":"a.txt"})", "a.txt", base::link_in_the_way, "«a.txt» is not in your folder"},
      {"a file of a named folder", R"({"attachments":"Bilag okt"})", "Bilag okt/y.pdf", base::link_in_the_way,
       Names{"a.txt", "Bilag okt/x.pdf"}},
      {"the folder on the way", R"({"attachments":"Bilag okt/x.pdf"})", "Bilag okt", base::link_in_the_way,
       "«Bilag okt/x.pdf» is not in your folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder f;
    const fs::path target = fs::canonical(f.bot) / c.swapped;
    const fs::path outside = f.home.path() / "outside";
    // Gives the outside folder a file with the name that is asked for. Once "Bilag okt" points
    // here, following the link would find an x.pdf and succeed, so a failure can't be put down to
    // a missing file.
    write(outside / "x.pdf", "the user's secret");
    bool swapped = false;
    ResolveSeam seam;
    seam.before_open = [&](const fs::path& checked) {
      // Acts once, on the target itself or on something beneath it. For the case of the folder on
      // the way, the checked path is "Bilag okt/x.pdf" while the target is "Bilag okt". The added
      // slash keeps a sibling whose name merely begins the same from matching.
      if (swapped || (checked != target && !checked.string().starts_with(target.string() + "/"))) return;
      swapped = true;
      // Must be read before the rename, after which nothing is left at target to ask about.
      const bool folder = fs::is_directory(target);
      fs::rename(target, f.home.path() / "moved-away");
      fs::create_symlink(folder ? outside : f.secret, target);
    };
    const auto sent = outgoing(f.bot, json(c.args), seam);
    // Proves that the hook fired, so the error below comes from the exchange and not from some
    // earlier refusal.
    EXPECT_TRUE(swapped);
    ASSERT_FALSE(sent.ok());
    // The whole call fails even when the exchanged file is one member among several, unlike a
    // member that becomes a pipe, which is merely left out.
    EXPECT_EQ(sent.error().message(), c.error);
    // Resolves the same arguments again with the link now in place: y.pdf, reached through its
    // folder, is skipped, while a place named directly is refused.
    EXPECT_EQ(f.names(json(c.args)), c.afterwards);
  }
}

}  // namespace
