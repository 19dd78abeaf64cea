// The documents tools on a real store in a temporary home: names made safe, free names, the bot's
// folder and its sub-folders, appending, refused endings and sizes, links swapped in, attachments
// from the mail connectors in order, the notices in the bot's thread, and many savers at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/beneath.hpp"
#include "base/json_value.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_store/facts.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbrand_engine::documents;
using orbrand_connectors::Connector;
using orbrand_connectors::testing::TestConnector;
using shared_test::World;

// A file that cannot be opened reads as an empty string here, so a comparison with "" would not
// tell a missing file from an empty one. Binary mode keeps the bytes as they are on disk, which
// the PDF and invoice comparisons need.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A user's home with the bot "Regnskap" and its documents connector over the given mailboxes.
struct Desk {
  // The members are set up in the order they are declared, and that order carries the setup:
  // `world` gives the temporary home, `user` is a path in it, the environment then points there,
  // and only after that are the bot and the connector made. Moving a declaration can leave an
  // initializer reading a member that does not exist yet.
  explicit Desk(std::vector<std::shared_ptr<Connector>> mail = {})
      : user(world.home.path() / "me"),
        home_env("HOME", user.c_str()),
        folders_env("ORBRAND_FOLDERS", (user / "Orbrand").c_str()),
        convert_env("ORBRAND_CONVERT", (testing_support::binary_dir() / "src/orbrandd/orbrand-convert").c_str()),
        bot(world.bot("Regnskap")),
        documents(world.shared, std::move(mail)) {}

  // The arguments have to be valid JSON, since parsing goes through MUST. What comes back as an
  // error is therefore the tool's own refusal, and a success is reduced to its text so that tests
  // can compare plain strings.
  base::Result<std::string> call(std::string_view tool, std::string_view args) {
    auto outcome = documents.call(bot, tool, MUST(base::json::Value::parse(args)));
    if (!outcome) return std::move(outcome).error();
    return std::move(outcome).value().into_text();
  }
  base::Result<std::string> save(std::string_view args) { return call("documents_save", args); }
  fs::path folder() const { return user / "Orbrand" / "Regnskap"; }

  // The texts of the notices in the bot's thread, oldest first.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // At most 100 items are asked for, well above the sixteen notices of the largest test here. A
    // test that saves more than that has to raise the number before it can count notices.
    for (const auto& item : MUST(world.store->lock()->items(bot, std::nullopt, 100))) {
      if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) {
        // Every test that reads the notices also checks through this line that none of them is
        // marked as an error.
        EXPECT_FALSE(notice->is_error);
        out.push_back(notice->text);
      }
    }
    return out;
  }

  World world;
  fs::path user;
  // The environment belongs to the whole process, so two Desks must not be alive at the same time:
  // the later one would redirect the folders of the earlier. Tests that loop over cases make the
  // Desk inside the loop body, and any further one only after the loop.
  testing_support::ScopedEnv home_env;
  testing_support::ScopedEnv folders_env;
  testing_support::ScopedEnv convert_env;
  std::string bot;
  Documents documents;
};

// An unexpected success comes back as a bracketed text with the result in it, so a failed
// comparison shows what was saved instead of reading an error that is not there.
std::string error_of(const base::Result<std::string>& result) {
  return result ? "(no error: " + result.value() + ")" : result.error().message();
}

TEST(DocumentsNames, PlainFreeAndAttachmentNames) {
  // Slashes, backslashes and colons turn into "-", and dots and blanks are dropped from the front
  // in any mixture: "../a/b:c.md" loses its two dots and becomes "-a-b-c.md", and " . x" becomes
  // "x". A name of dots alone ends up empty, which callers have to handle.
  const std::pair<std::string_view, std::string_view> plain_cases[] = {
      {"../a/b:c.md", "-a-b-c.md"}, {".env.md", "env.md"}, {"  Rapport.md \n", "Rapport.md"},
      {"a\\b", "a-b"},             {"...", ""},           {" . x", "x"}};
  for (const auto& [given, want] : plain_cases) EXPECT_EQ(plain(given), want) << given;

  struct AttachmentCase {
    std::string_view name;
    std::optional<std::string> save_as;
    std::string want;  // the name, or the error
  };
  // The kind of file comes from the attachment's own name, never from `save_as`. The ending is
  // added in lower case unless the wanted name already has it in some case, so "Kvittering" gains
  // ".pdf", "Kvittering.Pdf" stays, and "../Kvittering.txt" becomes "-Kvittering.txt.pdf". A blank
  // `save_as` counts as none. The last row shows that the kind is judged before the leading dots
  // go: "....pdf" is accepted although the cleaned name "pdf" has no ending left.
  const AttachmentCase attachment_cases[] = {
      {"scan.PDF", "Kvittering", "Kvittering.pdf"},
      {"scan.PDF", "Kvittering.Pdf", "Kvittering.Pdf"},
      {"scan.pdf", "2026-05-14 Tornvang 1490 kr", "2026-05-14 Tornvang 1490 kr.pdf"},
      {"scan.pdf", "../Kvittering.txt", "-Kvittering.txt.pdf"},
      {"scan.pdf", "  ", "scan.pdf"},
      {"../scan.pdf", std::nullopt, "-scan.pdf"},
      {"faktura", std::nullopt, "«faktura» is not a kind of file Orbrand keeps (PDF, pictures, text, XML, Excel)"},
      {"run.exe", "x", "«run.exe» is not a kind of file Orbrand keeps (PDF, pictures, text, XML, Excel)"},
      {"....pdf", std::nullopt, "pdf"},
  };
  for (const auto& c : attachment_cases) {
    SCOPED_TRACE(std::string(c.name));
    // A null pointer stands for an absent `save_as`, which is a different input from a blank one
    // even though both fall back to the attachment's name.
    const auto got = attachment_name(c.name, c.save_as ? &*c.save_as : nullptr);
    EXPECT_EQ(got ? got.value() : got.error().message(), c.want);
  }

  // A new file takes the first free numbered name; a dangling link is something, never written
  // through.
  testing_support::TempHome temp;
  const auto folder = temp.path();
  const auto opened = MUST(base::Folder::open(folder));
  // The number goes between stem and ending. The plain name is free at first, then the link below
  // occupies number 2, so the second write lands on number 3.
  EXPECT_EQ(MUST(write_new(opened, "Utlegg oktober.xlsx", "1")), folder / "Utlegg oktober.xlsx");
  fs::create_symlink(folder / "nowhere", folder / "Utlegg oktober 2.xlsx");
  EXPECT_EQ(MUST(write_new(opened, "Utlegg oktober.xlsx", "3")), folder / "Utlegg oktober 3.xlsx");
  // The link's target must still be missing: had the write gone through the link, it would have
  // created this file.
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  std::ofstream(folder / "README") << "x";
  // Without an ending to keep in place, the number simply goes last.
  EXPECT_EQ(MUST(write_new(opened, "README", "2")), folder / "README 2");
  EXPECT_EQ(read_file(folder / "README"), "x");
}

TEST(DocumentsNames, ShownWritesHomeAsTilde) {
  const fs::path path = "/Users/me/Orbrand/Regnskap/x.md";
  {
    testing_support::ScopedEnv home("HOME", "/Users/me");
    EXPECT_EQ(Documents::shown(path), "~/Orbrand/Regnskap/x.md");
  }
  // An unset HOME and an empty one are treated alike. An empty prefix would otherwise match the
  // start of every path and put a tilde before the full path.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    testing_support::ScopedEnv unset("HOME", home);
    EXPECT_EQ(Documents::shown(path), "/Users/me/Orbrand/Regnskap/x.md");
  }
  testing_support::ScopedEnv home("HOME", "/Users/me");
  // The byte 0xff cannot occur in UTF-8, while file names may hold it. It is shown as the
  // replacement character U+FFFD, whose UTF-8 bytes are EF BF BD, so the shown text stays valid.
  EXPECT_EQ(Documents::shown(fs::path("/Users/me/bad\xff.md")), "~/bad\xEF\xBF\xBD.md");
}

TEST(DocumentsSave, OneCallEach) {
  struct Case {
    std::string_view label;
    std::string_view args;
    std::string want;        // the result, or the error
    std::string file;        // relative to the bot's folder; empty: none
    std::string content;
  };
  // One byte over the limit, the smallest content that has to be refused.
  const std::string big(content_limit + 1, 'x');
  const std::string cases_big = R"({"name":"big.md","content":")" + big + R"("})";
  // Wrongly typed optional arguments are ignored, not refused: `append` as the string "true" gives
  // a plain save, and a `folder` of 3 or of blanks means the bot's own folder. A folder that only
  // becomes empty by cleaning, such as "...", is refused instead. Endings are compared without
  // regard to case, yet the name keeps the case it was given, as "Notat.TXT" shows.
  const Case cases[] = {
      {"unsafe name", R"({"name":"../a/b:c.md","content":"# Hei"})", "Saved ~/Orbrand/Regnskap/-a-b-c.md.", "-a-b-c.md",
       "# Hei"},
      {"hidden name", R"({"name":".env.md","content":"x"})", "Saved ~/Orbrand/Regnskap/env.md.", "env.md", "x"},
      {"upper-case text ending", R"({"name":"Notat.TXT","content":"hei\n"})", "Saved ~/Orbrand/Regnskap/Notat.TXT.",
       "Notat.TXT", "hei\n"},
      {"json as written", R"({"name":"a.json","content":"{\"a\":1}"})", "Saved ~/Orbrand/Regnskap/a.json.", "a.json",
       R"({"a":1})"},
      {"pdf refused", R"({"name":"Notat.PDF","content":"x"})",
       "Orbrand cannot make .pdf files: use .md, .txt, .csv, .html, .json, .docx, .rtf, .odt or .xlsx", "", ""},
      {"no ending", R"({"name":"Notat","content":"x"})", "the name needs an ending, such as .md, .docx or .xlsx", "", ""},
      {"empty ending", R"({"name":"Notat.","content":"x"})", "the name needs an ending, such as .md, .docx or .xlsx", "",
       ""},
      {"only dots", R"({"name":"...","content":"x"})", "the name needs an ending, such as .md, .docx or .xlsx", "", ""},
      {"missing name", R"({"content":"x"})", "missing `name`", "", ""},
      {"blank content", R"({"name":"a.md","content":"  "})", "missing `content`", "", ""},
      {"content not a string", R"({"name":"a.md","content":5})", "missing `content`", "", ""},
      {"append to xlsx", R"({"name":"x.xlsx","content":"a","append":true})",
       "only .csv, .md and .txt can be added to, not .xlsx", "", ""},
      {"append not a boolean", R"({"name":"k.csv","content":"a","append":"true"})",
       "Saved ~/Orbrand/Regnskap/k.csv.", "k.csv", "a"},
      {"folder of spaces", R"({"name":"a.md","content":"x","folder":"   "})", "Saved ~/Orbrand/Regnskap/a.md.", "a.md",
       "x"},
      {"folder of dots", R"({"name":"a.md","content":"x","folder":"..."})", "the folder's name is empty", "", ""},
      {"folder with a slash", R"({"name":"a.md","content":"x","folder":"a/b"})",
       "Saved ~/Orbrand/Regnskap/a-b/a.md.", "a-b/a.md", "x"},
      {"folder not a string", R"({"name":"a.md","content":"x","folder":3})", "Saved ~/Orbrand/Regnskap/a.md.", "a.md",
       "x"},
      {"text too large", cases_big, "the file is too large: at most 5 MB", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    // A new Desk for each case keeps names free and the thread empty. With a shared one, the
    // second save of "a.md" would become "a 2.md" and the notices would pile up.
    Desk desk;
    const auto got = desk.save(c.args);
    EXPECT_EQ(got ? got.value() : got.error().message(), c.want);
    if (!c.file.empty()) {
      EXPECT_EQ(read_file(desk.folder() / c.file), c.content);
      EXPECT_EQ(desk.notices(), std::vector<std::string>{"📄 Saved ~/Orbrand/Regnskap/" + c.file});
    } else {
      // A refused call must leave no notice, so the user is never told of a file that was not
      // saved.
      EXPECT_TRUE(desk.notices().empty());
    }
  }
  // An unknown tool, and arguments that are no object.
  Desk desk;
  EXPECT_EQ(error_of(desk.call("documents_delete", "{}")), "unknown tool documents_delete");
  // An array parses as JSON but has no members, so it fails on the first required argument like an
  // empty object would.
  EXPECT_EQ(error_of(desk.save("[1]")), "missing `name`");
}

TEST(DocumentsSave, NeverWritesOverAndAppendsLineByLine) {
  Desk desk;
  // The same call three times: the taken name moves on to 2 and then 3, and each reply gives the
  // name really used.
  for (const auto& want : {"Rapport.md", "Rapport 2.md", "Rapport 3.md"})
    EXPECT_EQ(MUST(desk.save(R"({"name":"Rapport.md","content":"tekst"})")),
              std::string("Saved ~/Orbrand/Regnskap/") + want + ".");
  EXPECT_EQ(read_file(desk.folder() / "Rapport 3.md"), "tekst");

  // Appending to a file that is not there makes it, and the reply is still "Added to". This text
  // has no line break at its end, so one is put after it. The next text brings its own and gets no
  // second one, which is why the file below holds exactly two lines.
  EXPECT_EQ(MUST(desk.save(R"({"name":"Kvitteringer.csv","content":"Dato,Beløp","append":true})")),
            "Added to ~/Orbrand/Regnskap/Kvitteringer.csv.");
  EXPECT_EQ(MUST(desk.save(R"({"name":"Kvitteringer.csv","content":"14.05.2026,1490\n","append":true})")),
            "Added to ~/Orbrand/Regnskap/Kvitteringer.csv.");
  EXPECT_EQ(read_file(desk.folder() / "Kvitteringer.csv"), "Dato,Beløp\n14.05.2026,1490\n");
  const auto notices = desk.notices();
  // Three saves and two appends make five notices, so index 3 is the first append. The size is
  // asserted because the next line indexes into the list.
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[3], "📄 Added to ~/Orbrand/Regnskap/Kvitteringer.csv");

  // A file to add to above the limit is left as it is.
  std::ofstream(desk.folder() / "stor.txt") << std::string(content_limit + 1, 'x');
  // The added text is a single byte, so it is the size of the existing file that causes the
  // refusal.
  EXPECT_EQ(error_of(desk.save(R"({"name":"stor.txt","content":"y","append":true})")),
            "the file is too large to add to: at most 5 MB");
  EXPECT_EQ(fs::file_size(desk.folder() / "stor.txt"), content_limit + 1);

  // HOME unset: the full path is shown.
  testing_support::ScopedEnv no_home("HOME", nullptr);
  // Only the display depends on HOME here. The file still goes to the Desk's folder, because
  // ORBRAND_FOLDERS names the place on its own.
  EXPECT_EQ(MUST(desk.save(R"({"name":"x.md","content":"x"})")), "Saved " + (desk.folder() / "x.md").string() + ".");
}

TEST(DocumentsSave, LinksOutOfTheFolderAreRefused) {
  Desk desk;
  testing_support::TempHome outside;
  // Nothing has been saved yet, so the bot's folder is made by hand to have somewhere to put the
  // links.
  fs::create_directories(desk.folder());
  fs::create_directory_symlink(outside.path(), desk.folder() / "Ut");
  EXPECT_EQ(error_of(desk.save(R"({"name":"a.md","content":"x","folder":"Ut"})")), "«Ut» is not a folder in yours");

  // A link at the name of a file to add to is not followed, whatever it points at.
  std::ofstream(outside.path() / "secret.md") << "kept";
  // The link points at a real Markdown file, a kind that may be appended to, so the refusal can
  // only come from its being a link.
  fs::create_symlink(outside.path() / "secret.md", desk.folder() / "Logg.md");
  EXPECT_EQ(error_of(desk.save(R"({"name":"Logg.md","content":"x","append":true})")),
            "«Logg.md» is a link, not a file in your folder");
  EXPECT_EQ(read_file(outside.path() / "secret.md"), "kept");
  // A new file of that name takes a free name beside the link.
  EXPECT_EQ(MUST(desk.save(R"({"name":"Logg.md","content":"x"})")), "Saved ~/Orbrand/Regnskap/Logg 2.md.");
  EXPECT_EQ(read_file(outside.path() / "secret.md"), "kept");
  // Both refusals left the thread untouched; the one notice belongs to "Logg 2.md".
  EXPECT_TRUE(desk.notices().size() == 1);
}

// The folder of bot folders is the user's to place, a link to a synced folder included; beneath it
// any writer of that folder may put a link, so none is followed, the bot's own folder's included.
TEST(DocumentsSave, TheFolderOfBotFoldersMayBeALinkNothingBeneathIt) {
  Desk desk;
  testing_support::TempHome synced, outside;
  // Desk only composes this path, and the link made next needs an existing directory to stand in.
  fs::create_directories(desk.user);
  fs::create_directory_symlink(synced.path(), desk.user / "Orbrand");
  EXPECT_EQ(MUST(desk.save(R"({"name":"x.md","content":"x"})")), "Saved ~/Orbrand/Regnskap/x.md.");
  EXPECT_EQ(MUST(desk.save(R"({"name":"x.docx","content":"x"})")), "Saved ~/Orbrand/Regnskap/x.docx.");
  EXPECT_EQ(MUST(desk.save(R"({"name":"x.md","content":"y","append":true})")), "Added to ~/Orbrand/Regnskap/x.md.");
  // A plain save stores "x" as given, without a line break, so the appended "y" continues that
  // same line and the break comes after it.
  EXPECT_EQ(read_file(synced.path() / "Regnskap" / "x.md"), "xy\n");
  EXPECT_TRUE(fs::exists(synced.path() / "Regnskap" / "x.docx"));

  // The real folder is moved aside and a link takes its name. The four calls below cover the
  // separate ways to write: text as it stands, a converted document, an append and a sub-folder.
  // Each has to stop at the link, and the empty directory afterwards shows that none got as far as
  // creating something behind it.
  fs::rename(synced.path() / "Regnskap", synced.path() / "Regnskap.moved");
  fs::create_directory_symlink(outside.path(), synced.path() / "Regnskap");
  for (const auto* args : {R"({"name":"y.md","content":"x"})", R"({"name":"y.docx","content":"x"})",
                           R"({"name":"x.md","content":"y","append":true})", R"({"name":"y.md","content":"x","folder":"Inner"})"})
    EXPECT_EQ(error_of(desk.save(args)), base::link_in_the_way) << args;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Names near the longest a folder takes: the first is saved as given, the next ones lose the end
// of their stem to their number, never their ending, and the reply names the file saved.
TEST(DocumentsSave, ANameNearTheLongestIsSavedTwice) {
  Desk desk;
  // 252 letters and ".md" make 255 bytes, the usual limit for one file name. A second save needs "
  // 2.md", five bytes, so the stem is cut to 250.
  const std::string stem(252, 'r');
  const std::string args = R"({"name":")" + stem + R"(.md","content":"x"})";
  EXPECT_EQ(MUST(desk.save(args)), "Saved ~/Orbrand/Regnskap/" + stem + ".md.");
  EXPECT_EQ(MUST(desk.save(args)), "Saved ~/Orbrand/Regnskap/" + stem.substr(0, 250) + " 2.md.");
  // ".docx" is five bytes long as well, so here even the first save is cut to a stem of 250,
  // without any number.
  EXPECT_EQ(MUST(desk.save(R"({"name":")" + stem + R"(.docx","content":"x"})")),
            "Saved ~/Orbrand/Regnskap/" + stem.substr(0, 250) + ".docx.");
  EXPECT_EQ(read_file(desk.folder() / (stem.substr(0, 250) + " 2.md")), "x");
}

TEST(DocumentsSave, EightSaversAtOnceMakeEightFiles) {
  // Eight write "Rapport.md" as written and eight make "Rapport.docx", all at the same moment.
  Desk desk;
  std::vector<std::thread> savers;
  // All sixteen slots exist before the first thread starts and each thread writes only its own, so
  // the results need no lock. They are read only after every thread is joined.
  std::vector<std::string> results(16);
  for (int i = 0; i < 16; ++i) {
    savers.emplace_back([&, i] {
      const auto kind = i < 8 ? "md" : "docx";
      const auto args = std::string(R"({"name":"Rapport.)") + kind + R"(","content":"saver )" + std::to_string(i) + "\"}";
      results[i] = MUST(desk.save(args));
    });
  }
  for (auto& saver : savers) saver.join();
  // Sixteen different replies mean that no two savers were given the same name. If a free name
  // were looked up first and taken in a separate step, two threads could both settle on it.
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), 16u);
  std::set<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    // Takes the file name out of the reply by cutting the fixed start and the final full stop:
    // "Saved ~/Orbrand/Regnskap/Rapport 2.md." gives "Rapport 2.md". Eight different contents then
    // show that no text file was overwritten by another saver.
    const auto file = results[i].substr(std::string("Saved ~/Orbrand/Regnskap/").size());
    contents.insert(read_file(desk.folder() / file.substr(0, file.size() - 1)));
  }
  EXPECT_EQ(contents.size(), 8u);
  EXPECT_TRUE(contents.contains("saver 0") && contents.contains("saver 7"));
  // No temporary file of the conversions is left.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(desk.folder())) {
    // A leftover working file would show up as a name starting with a dot. The count after the
    // loop also catches strays with other names: eight text files and eight documents, nothing
    // more.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 16u);
  EXPECT_EQ(desk.notices().size(), 16u);
}

// A mailbox whose one attachment is the given bytes.
class OneAttachment final : public Connector {
 public:
  explicit OneAttachment(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view id() const override { return "testpost"; }
  std::string label() const override { return "Test mailbox"; }
  std::vector<orbrand_connectors::ToolSpec> tools() const override { return {}; }
  // The arguments are ignored, so whatever message and name a test asks for, it gets the same
  // bytes.
  orbrand_connectors::ServiceAnswer<orbrand_connectors::Attachment> attachment(std::string_view, std::string_view,
                                                                               std::string_view) const override {
    orbrand_connectors::Attachment attachment;
    attachment.data.assign(bytes_.begin(), bytes_.end());
    attachment.from = "faktura@supplier.no";
    return base::Result<orbrand_connectors::Attachment>(std::move(attachment));
  }
  // Saving an attachment goes through `attachment` alone, so this fails and `describe` returns an
  // empty proposal; they are here because the interface requires them.
  base::Result<orbrand_connectors::Outcome> call(std::string_view, std::string_view, const base::json::Value&) const override {
    return base::fail("no tools");
  }
  orbrand_ipc::Proposal describe(std::string_view, std::string_view, const base::json::Value&) const override { return {}; }

 private:
  std::string bytes_;
};

// A description without "attachment" gives a mailbox that has no answer, "count" gives an
// attachment of that many "x" bytes, and "error" gives a refusal with that text.
std::shared_ptr<TestConnector> mailbox(std::string_view json) { return MUST(TestConnector::from_json(json)); }

TEST(DocumentsAttachments, AskTheMailboxesInOrder) {
  const auto none = mailbox(R"({"id":"gmail"})");
  const auto three = mailbox(R"({"id":"outlook","attachment":{"count":3}})");
  const auto later = mailbox(R"({"id":"applemail","attachment":{"count":5}})");
  // The order of this list is the order of asking. The first has no answer, so the question passes
  // on to the second, whose three bytes are the "xxx" read back below. The third must never be
  // asked.
  Desk desk({none, three, later});
  EXPECT_EQ(MUST(desk.call("documents_save_attachment", R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering"})")),
            "Saved «scan.PDF» as ~/Orbrand/Regnskap/Kvittering.pdf.");
  EXPECT_EQ(read_file(desk.folder() / "Kvittering.pdf"), "xxx");
  EXPECT_EQ(MUST(desk.call("documents_save_attachment",
                           R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering.Pdf","folder":"Bilag"})")),
            "Saved «scan.PDF» as ~/Orbrand/Regnskap/Bilag/Kvittering.Pdf.");
  // Free names are counted per folder: the file in "Bilag" plays no part, and it is the first save
  // in the bot's own folder that makes this one number 2.
  EXPECT_EQ(MUST(desk.call("documents_save_attachment", R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering"})")),
            "Saved «scan.PDF» as ~/Orbrand/Regnskap/Kvittering 2.pdf.");
  EXPECT_EQ(desk.notices(), (std::vector<std::string>{"📎 Saved ~/Orbrand/Regnskap/Kvittering.pdf",
                                                      "📎 Saved ~/Orbrand/Regnskap/Bilag/Kvittering.Pdf",
                                                      "📎 Saved ~/Orbrand/Regnskap/Kvittering 2.pdf"}));
  // The five-byte mailbox stayed unasked through all three saves, since an answer ends the search.
  EXPECT_TRUE(later->calls("attachment").empty());

  // A name that is no kept kind is refused before any mailbox is asked.
  none->clear_calls();
  EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"id":"m1","name":"faktura"})")),
            "«faktura» is not a kind of file Orbrand keeps (PDF, pictures, text, XML, Excel)");
  EXPECT_TRUE(none->calls("attachment").empty());
  EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"name":"a.pdf"})")), "missing `id`");
}

TEST(DocumentsAttachments, TheFirstAnswerDecides) {
  struct Case {
    std::string_view label;
    std::vector<std::string_view> mailboxes;
    std::string want;
  };
  // Having no answer and having failed are different things. Silent mailboxes are passed over, and
  // if all are silent the reply is the same as with no mailbox at all. An error ends the search,
  // so the third mailbox's good attachment is not used in its place. The size case is 25 * 1024 *
  // 1024 + 1 bytes, one over the limit.
  const Case cases[] = {
      {"nobody answers", {R"({"id":"gmail"})", R"({"id":"outlook"})"}, "you have no mailbox to take attachments from"},
      {"no mailbox at all", {}, "you have no mailbox to take attachments from"},
      {"an error is the answer",
       {R"({"id":"gmail"})", R"({"id":"outlook","attachment":{"error":"no message m1"}})",
        R"({"id":"testpost","attachment":{"count":1}})"},
       "no message m1"},
      {"too large", {R"({"id":"gmail","attachment":{"count":26214401}})"}, "the attachment is too large: at most 25 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    std::vector<std::shared_ptr<Connector>> mail;
    for (const auto json : c.mailboxes) mail.push_back(mailbox(json));
    Desk desk(mail);
    EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"id":"m1","name":"scan.pdf"})")), c.want);
    EXPECT_FALSE(fs::exists(desk.folder() / "scan.pdf"));
    EXPECT_TRUE(desk.notices().empty());
  }
  // Exactly at the limit it is saved.
  Desk desk({mailbox(R"({"id":"gmail","attachment":{"count":26214400}})")});
  MUST(desk.call("documents_save_attachment", R"({"id":"m1","name":"scan.pdf"})"));
  EXPECT_EQ(fs::file_size(desk.folder() / "scan.pdf"), attachment_limit);
}

TEST(DocumentsAttachments, AnInvoiceSavedCountsAsSeen) {
  const auto invoice = read_file(testing_support::source_dir() / "src/orbrand-connectors/tests/attachment/invoice.xml");
  // `read_file` gives an empty string for a missing file, so without this stop a wrong path would
  // only show later as a puzzling failure in the store.
  ASSERT_FALSE(invoice.empty());
  Desk desk({std::make_shared<OneAttachment>(invoice)});
  const auto result = MUST(desk.call("documents_save_attachment", R"({"id":"m1","name":"faktura.xml"})"));
  // The bot is told where it went, never what it says.
  EXPECT_EQ(result, "Saved «faktura.xml» as ~/Orbrand/Regnskap/faktura.xml.");
  EXPECT_EQ(read_file(desk.folder() / "faktura.xml"), invoice);
  // Nothing but the save has touched the store, so finding the account and the matching number
  // here shows that saving the XML also read it as an invoice and recorded what it says.
  const auto seen = MUST(desk.world.store->lock()->seen(orbrand_store::SeenBy::Account, "12345678903"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].other, "999888777");
  EXPECT_FALSE(MUST(desk.world.store->lock()->invoices_of("999888777")).empty());
}

// The test mailbox as the mailbox asked: a PDF kept beside its inbox, a text attachment, and
// the mailbox's own refusals passed on unchanged.
TEST(DocumentsAttachments, FromTheTestMailbox) {
  testing_support::TempHome mail_home;
  const fs::path folder = mail_home.path() / "testpost";
  // The mailbox is opened before its files are written, so the test also relies on the inbox being
  // read when an attachment is asked for, not at opening.
  const auto testpost = MUST(orbrand_connectors::testpost::Testpost::open(folder));
  const std::string pdf = "%PDF-1.4\n% invoice 1043\n%%EOF\n";
  std::ofstream(folder / "faktura-1043.pdf", std::ios::binary) << pdf;
  // Three kinds of attachment record: one naming a file beside the inbox, one with its text
  // inline, and one whose path climbs out of the folder.
  std::ofstream(folder / "inbox.json") << R"([{"id":"m7","from":"Per <per@leverandor.example>","to":["du@orbrand.example"],)"
                                          R"("subject":"Faktura 1043","body":"Vedlagt.","received_at":"2025-10-01T08:00:00+00:00",)"
                                          R"("attachments":[{"name":"Faktura 1043.pdf","file":"faktura-1043.pdf"},)"
                                          R"({"name":"notat.txt","text":"Husk forfall."},)"
                                          R"({"name":"lurt.pdf","file":"../faktura-1043.pdf"}]}])";
  Desk desk({testpost});
  EXPECT_EQ(MUST(desk.call("documents_save_attachment", R"({"id":"m7","name":"Faktura 1043.pdf"})")),
            "Saved «Faktura 1043.pdf» as ~/Orbrand/Regnskap/Faktura 1043.pdf.");
  EXPECT_EQ(read_file(desk.folder() / "Faktura 1043.pdf"), pdf);
  EXPECT_EQ(MUST(desk.call("documents_save_attachment", R"({"id":"m7","name":"notat.txt","save_as":"Forfall"})")),
            "Saved «notat.txt» as ~/Orbrand/Regnskap/Forfall.txt.");
  EXPECT_EQ(read_file(desk.folder() / "Forfall.txt"), "Husk forfall.");
  // A path in the mailbox's record reaches no file outside its folder; unknown ids and names are
  // the mailbox's own answers.
  EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"id":"m7","name":"lurt.pdf"})")),
            "the attachment «lurt.pdf» has no content");
  EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"id":"m8","name":"a.pdf"})")), "no message m8");
  EXPECT_EQ(error_of(desk.call("documents_save_attachment", R"({"id":"m7","name":"b.pdf"})")),
            "message m7 has no attachment «b.pdf»");
  // Only the two successful saves appear; the three refusals left no notice.
  EXPECT_EQ(desk.notices(), (std::vector<std::string>{"📎 Saved ~/Orbrand/Regnskap/Faktura 1043.pdf",
                                                      "📎 Saved ~/Orbrand/Regnskap/Forfall.txt"}));
}

TEST(DocumentsConnector, ToolsAndCardsWithoutTheNetwork) {
  Desk desk;
  const auto tools = desk.documents.tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "documents_save");
  EXPECT_EQ(tools[1].name, "documents_save_attachment");
  for (const auto& tool : tools) EXPECT_EQ(tool.klass, orbrand_policy::ActionClass::Draft);
  // The schema is compared as one string, so the order of the keys and the wording of the
  // descriptions count too. A change to either in the tool has to be repeated here.
  EXPECT_EQ(tools[0].schema.dump(),
            R"({"type":"object","properties":{"name":{"type":"string","description":"The file's name, e.g. \"Utlegg oktober.xlsx\""},)"
            R"("content":{"type":"string","description":"The text: Markdown for .docx/.rtf/.odt, CSV for .xlsx"},)"
            R"("append":{"type":"boolean","description":"For .csv, .md and .txt: add to the end of the file of that name (made if it is not there), e.g. one row per receipt"},)"
            R"("folder":{"type":"string","description":"A folder for it inside yours, one level, e.g. \"Bilag apr-okt 2026\": made if it is not there"},)"
            R"("totals":{"type":"array","items":{"type":"string"},"description":"For .xlsx: the columns (by their heading in the first row) to sum in a row at the end, e.g. [\"Beløp\"]"}},)"
            R"("required":["name","content"]})");
  EXPECT_EQ(desk.documents.id(), "documents");
  EXPECT_EQ(desk.documents.label(), "Documents");

  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string title;
  };
  // The title for a plain save shows the name exactly as the bot gave it, uncleaned, and is empty
  // when the name is not a string. For an attachment it shows the name the file would get, and
  // falls back to the attachment's own name when that kind is refused, since a title has no way to
  // report an error.
  const Case cases[] = {
      {"documents_save", R"({"name":"../Rapport.md"})", "Save «../Rapport.md»"},
      {"documents_save", R"({"name":7})", "Save «»"},
      {"documents_save_attachment", R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering"})", "Save «Kvittering.pdf»"},
      {"documents_save_attachment", R"({"id":"m1","name":"faktura"})", "Save «faktura»"},
  };
  for (const auto& c : cases) {
    const auto args = MUST(base::json::Value::parse(c.args));
    EXPECT_EQ(desk.documents.describe(desk.bot, c.tool, args).title, c.title);
    // Both ways of making a title must agree, so that a card reads the same whichever one produced
    // it.
    EXPECT_EQ(desk.documents.title_offline(desk.bot, c.tool, args), c.title);
  }
  // Carried out after approval it does what a call does.
  EXPECT_EQ(MUST(desk.documents.execute(desk.bot, "documents_save",
                                        MUST(base::json::Value::parse(R"({"name":"a.md","content":"x"})")))),
            "Saved ~/Orbrand/Regnskap/a.md.");
}

}  // namespace
