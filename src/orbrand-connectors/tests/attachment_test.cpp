// Reading files for bots: the choice of reader, the text cut, PDFs and pictures. Pictures are
// made with Debian's ImageMagick and libheif and checked with `identify`; every call runs with
// its own temporary folder, which must be empty again afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_connectors/ehf.hpp"
#include "testing/must.hpp"
#include "attachment_files.hpp"
#include "testing/support.hpp"

namespace {

using attachment_files::fixtures;
using attachment_files::slurp;

namespace attachment = orbrand_connectors::attachment;
using orbrand_connectors::Outcome;

void spill(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A scratch folder for the test and a private temporary folder for the reader, which must be
// left empty by every call.
class AttachmentRead : public ::testing::Test {
 protected:
  AttachmentRead() : tmpdir_("TMPDIR", (home_.path() / "tmp").c_str()) {
    std::filesystem::create_directories(home_.path() / "tmp");
    std::filesystem::create_directories(scratch());
  }
  // A sibling of the temporary folder, so the fixtures made here never count as left behind.
  std::filesystem::path scratch() const { return home_.path() / "scratch"; }
  std::filesystem::path temporary() const { return home_.path() / "tmp"; }
  // Lists folders as well as files, at every depth. Names are returned and not a count, so a
  // failed comparison prints what was left.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary()))
      names.push_back(entry.path().string());
    return names;
  }

  // Width, height and JPEG quality of a Base64 picture, as ImageMagick reads it.
  std::string identify(const std::string& data) {
    const auto jpeg = base::base64::decode(data);
    // An EXPECT with a fallback below, because gtest's ASSERT macros work only in functions that
    // return void. Bad Base64 thus gives an empty file and a second failure from identify.
    EXPECT_TRUE(jpeg.has_value());
    const auto path = scratch() / "out.jpg";
    spill(path, jpeg.value_or(""));
    const auto ran = testing_support::run({"/usr/bin/identify", "-format", "%m %w %h %Q", path.string()});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  // Runs Debian's ImageMagick to make a fixture.
  std::string made(const std::vector<std::string>& args, const std::string& output) {
    // The output path goes last and its extension picks the format ImageMagick writes. The file
    // also stays in scratch() after its bytes are returned; the HEIC fixture and the rename of
    // "plain.png" need it there.
    std::vector<std::string> argv = {"/usr/bin/convert"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((scratch() / output).string());
    const auto ran = testing_support::run(argv);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return slurp(scratch() / output);
  }

  // Must stay declared before tmpdir_: members are constructed in order of declaration, and the
  // initializer of tmpdir_ already reads home_.path().
  testing_support::TempHome home_;
  testing_support::ScopedEnv tmpdir_;
};

// Null means either a failed read or an outcome of another kind, which is why callers print the
// error only when the result holds one. The pointer leads into `result`, so the result has to
// outlive it.
const Outcome::Outside* as_text(const base::Result<Outcome>& result) {
  return result ? std::get_if<Outcome::Outside>(&result->variant()) : nullptr;
}
// Same contract as as_text: null for a failure or another kind, and valid only as long as
// `result`.
const Outcome::Picture* as_picture(const base::Result<Outcome>& result) {
  return result ? std::get_if<Outcome::Picture>(&result->variant()) : nullptr;
}

TEST_F(AttachmentRead, ReaderByExtension) {
  const std::string invoice = slurp(fixtures() / "invoice.xml");
  // Its text is exactly 40 characters long (26 letters, 10 digits, 4 letters), which is enough to
  // be read as text; scan39.pdf further down is not.
  const std::string pdf = slurp(fixtures() / "scan40.pdf");
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> text;  // the outside text; else the error below
    std::string error;
  };
  // The extension is taken from the last path component and lower-cased, Æ, Ø and Å included.
  // ".bashrc", "README" and ".." have none, so the message shows a bare dot. XML becomes the EHF
  // summary when there is one and otherwise stays as it is. In bad.txt the stray byte and the
  // unfinished three-byte character each turn into one U+FFFD; its literals are split so that "b"
  // is not read as another hex digit.
  const Case cases[] = {
      {"notes.TXT", "hello", "From: a\n\nhello"},
      {"Report.PDF", pdf, "From: a\n\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"},
      {"dir.v2/data.json", "{}", "From: a\n\n{}"},
      {".bashrc", "x", std::nullopt, "Orbrand cannot read . files; ask the user"},
      {"README", "x", std::nullopt, "Orbrand cannot read . files; ask the user"},
      {"..", "x", std::nullopt, "Orbrand cannot read . files; ask the user"},
      {"archive.tar.gz", "x", std::nullopt, "Orbrand cannot read .gz files; ask the user"},
      {"page.htm", "x", std::nullopt, "Orbrand cannot read .htm files; ask the user"},
      {"photo.webp", "x", std::nullopt, "Orbrand cannot read .webp files; ask the user"},
      {"SCAN.ÆØÅ", "x", std::nullopt, "Orbrand cannot read .æøå files; ask the user"},
      {"invoice.XML", invoice, "From: a\n\n" + *orbrand_connectors::ehf::read(invoice)},
      {"other.xml", "<note>hi</note>", "From: a\n\n<note>hi</note>"},
      {"bad.txt", "a\xff" "b\xe2\x82", "From: a\n\na\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"book.xlsx", "not a workbook", std::nullopt, "book.xlsx could not be read as an Excel sheet"},
      // A workbook LibreOffice saved: its date cell reads as the day.
      {"Kontoer.XLSX", slurp(fixtures() / "book.xlsx"),
       "From: a\n\nSheet «Kontoer» (as CSV):\nKonto,Dato,Tid,Betalt,Beløp\n\"Leie, kontor\",2024-03-01,"
       "1899-12-31 12:00,TRUE,1490.5\n\"Strøm \"\"fast\"\"\",,,FALSE,-12\n\nSheet «Notater» (as CSV):\n\"to\nlinjer\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The heading is put before text from every reader, and the source is handed through
    // unchanged.
    const auto result = attachment::read(c.name, c.bytes, "From: a\n\n", "mail");
    if (c.text) {
      const auto* text = as_text(result);
      ASSERT_NE(text, nullptr) << (result ? "not text" : result.error().to_string());
      EXPECT_EQ(text->source, "mail");
      EXPECT_EQ(text->text, *c.text);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  // Checked once after the loop, so a leftover of any case above is found here.
  EXPECT_EQ(left_behind(), std::vector<std::string>());
}

TEST_F(AttachmentRead, TextIsCutOnACharacterBoundary) {
  const std::string marker = "\n[… the rest of the file is left out]";
  const std::string limit(attachment::text_limit, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // The limit counts bytes of the repaired text, without heading or marker. "é" takes two bytes:
  // starting at limit - 1 it would end one past the limit, so it is dropped whole and limit - 1
  // bytes remain. The lone \xff brings the input to exactly the limit, but its replacement is
  // three bytes long, which makes limit + 2 and forces the cut. Cutting before repairing would
  // miss that case.
  const Case cases[] = {
      {"exactly the limit", limit, limit},
      {"one byte more", limit + "b", limit + marker},
      {"a character across the limit", std::string(attachment::text_limit - 1, 'a') + "é" + "b",
       std::string(attachment::text_limit - 1, 'a') + marker},
      {"a character ending at the limit", std::string(attachment::text_limit - 2, 'a') + "é",
       std::string(attachment::text_limit - 2, 'a') + "é"},
      {"an invalid byte repaired across the limit", std::string(attachment::text_limit - 1, 'a') + "\xff",
       std::string(attachment::text_limit - 1, 'a') + marker},
      {"a long file", std::string(3 * attachment::text_limit, 'c'), std::string(attachment::text_limit, 'c') + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = attachment::read("big.log", c.bytes, "H:", "files");
    const auto* text = as_text(result);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "H:" + c.text);
  }
}

TEST_F(AttachmentRead, PdfWithTooLittleTextBecomesAPictureOfItsFirstPage) {
  REQUIRE_PROGRAM("/usr/bin/pdftoppm");
  REQUIRE_PROGRAM("/usr/bin/identify");
  const auto result = attachment::read("scan39.pdf", slurp(fixtures() / "scan39.pdf"), "From: a\n\n", "mail");
  const auto* picture = as_picture(result);
  ASSERT_NE(picture, nullptr) << (result ? "not a picture" : result.error().to_string());
  EXPECT_EQ(picture->source, "mail");
  EXPECT_EQ(picture->text, "scan39.pdf, a scan: its first page.");
  // identify() prints format, width, height and quality separated by spaces, which is the order of
  // the extractions below.
  std::istringstream seen(identify(picture->data));
  std::string format;
  int width = 0, height = 0, quality = 0;
  seen >> format >> width >> height >> quality;
  EXPECT_EQ(format, "JPEG");
  // An A4 page: its long side scaled to 1600.
  EXPECT_EQ(height, 1600);
  // 1600 × 210 / 297 is about 1131.3; the tolerance of 2 leaves room for rounding of the page size
  // and of the scaling.
  EXPECT_NEAR(width, 1600.0 * 210 / 297, 2);
  EXPECT_EQ(quality, 80);
  EXPECT_EQ(left_behind(), std::vector<std::string>());
}

TEST_F(AttachmentRead, PicturesAreShrunkToJpegOfQuality80) {
  REQUIRE_PROGRAM("/usr/bin/convert");
  REQUIRE_PROGRAM("/usr/bin/identify");
  REQUIRE_PROGRAM("/usr/bin/heif-enc");
  struct Case {
    std::string name;
    std::string bytes;
    int width, height;
  };
  // Made before the table because heif-enc reads small.png from scratch() next, and the
  // "small.png" row uses the same bytes.
  const std::string png = made({"-size", "100x80", "gradient:red-blue"}, "small.png");
  const auto heic_made = testing_support::run(
      {"/usr/bin/heif-enc", "-q", "60", (scratch() / "small.png").string(), "-o", (scratch() / "small.heic").string()});
  ASSERT_EQ(heic_made.exit_code, 0) << heic_made.err;
  // The long side shrinks to 1600 and the other in proportion: 4000x3000 times 0.4 is 1600x1200,
  // 900x2000 times 0.8 is 720x1600. Pictures of 100x80 are not enlarged. The GIF has two frames
  // and still gives one picture.
  const Case cases[] = {
      {"scan.jpg", made({"-size", "4000x3000", "plasma:fractal"}, "big.jpg"), 1600, 1200},
      {"tall.JPEG", made({"-size", "900x2000", "xc:white"}, "tall.jpg"), 720, 1600},
      {"small.png", png, 100, 80},
      {"moving.gif",
       made({"-delay", "10", "-size", "3000x300", "xc:red", "-size", "3000x300", "xc:blue", "-loop", "0"}, "moving.gif"),
       1600, 160},
      {"page.tif", made({"-size", "2000x1000", "xc:green"}, "page.tif"), 1600, 800},
      {"photo.heic", slurp(scratch() / "small.heic"), 100, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = attachment::read(c.name, c.bytes, "From: a\n\n", "mail");
    const auto* picture = as_picture(result);
    ASSERT_NE(picture, nullptr) << (result ? "not a picture" : result.error().to_string());
    EXPECT_EQ(picture->text, c.name + ".");
    EXPECT_TRUE(base::base64::decode(picture->data).has_value()) << "standard Base64 with padding";
    std::istringstream seen(identify(picture->data));
    std::string format;
    int width = 0, height = 0, quality = 0;
    seen >> format >> width >> height >> quality;
    EXPECT_EQ(format, "JPEG");
    // The bound on the long side is exact, while the expected sizes below allow one pixel of
    // rounding.
    EXPECT_LE(std::max(width, height), 1600);
    EXPECT_NEAR(width, c.width, 1);
    EXPECT_NEAR(height, c.height, 1);
    EXPECT_EQ(quality, 80);
    EXPECT_EQ(left_behind(), std::vector<std::string>());
  }
}

TEST_F(AttachmentRead, PictureOfAFileOnDisk) {
  REQUIRE_PROGRAM("/usr/bin/convert");
  REQUIRE_PROGRAM("/usr/bin/identify");
  // A name that ImageMagick would otherwise read as a coder and a frame list.
  const std::string png = made({"-size", "300x200", "xc:yellow"}, "plain.png");
  // Made under a plain name and renamed afterwards, since convert would read "gif:" in an output
  // name as the format to write.
  std::filesystem::rename(scratch() / "plain.png", scratch() / "gif:odd[1].png");
  const auto path = scratch() / "gif:odd[1].png";
  const auto data = attachment::picture(path);
  ASSERT_TRUE(data.ok()) << data.error().to_string();
  EXPECT_EQ(identify(*data), "JPEG 300 200 80");
  EXPECT_EQ(slurp(path), png) << "the input is left alone";
  // A file that is not there gives the same message as one that cannot be converted.
  EXPECT_EQ(attachment::picture(scratch() / "missing.png").error().to_string(), "could not make a picture of the file");
  EXPECT_EQ(left_behind(), std::vector<std::string>());
}

TEST_F(AttachmentRead, ConverterFailuresLeaveNoFileBehind) {
  REQUIRE_PROGRAM("/usr/bin/convert");
  const std::string jpeg = made({"-size", "400x300", "plasma:fractal"}, "whole.jpg");
  // This and the MVG below are drawing instructions that name a local file. Under a picture's
  // extension they have to fail as that format, not be recognized by their content and drawn.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><image href=\"/etc/passwd\"/></svg>";
  const std::string mvg = "push graphic-context\nviewbox 0 0 10 10\nimage over 0,0 0,0 'text:/etc/passwd'\npop graphic-context\n";
  // An empty folder given as the place of the converters, so that starting one fails with "No such
  // file or directory". The rows with {} use the defaults.
  const std::filesystem::path nowhere = scratch() / "no-converters";
  std::filesystem::create_directories(nowhere);
  struct Case {
    const char* what;
    std::string name;
    std::string bytes;
    attachment::Converters converters;
    std::string error;
  };
  // The first three rows fail inside a converter and share one message; the last two never get it
  // started, and the message names the program. scan39.pdf is the PDF with too little text, so it
  // gets as far as pdftoppm.
  const Case cases[] = {
      {"a truncated JPEG", "cut.jpg", jpeg.substr(0, 200), {}, "could not make a picture of the file"},
      {"SVG named .jpg", "drawing.jpg", svg, {}, "could not make a picture of the file"},
      {"MVG named .png", "drawing.png", mvg, {}, "could not make a picture of the file"},
      {"no convert", "scan.jpg", jpeg, {nowhere}, "could not run convert: No such file or directory"},
      {"no pdftoppm", "scan39.pdf", slurp(fixtures() / "scan39.pdf"), {nowhere},
       "could not run pdftoppm: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = attachment::read(c.name, c.bytes, "", "mail", c.converters);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(left_behind(), std::vector<std::string>());
  }
}

// A stand-in converter shows how it was started: its folder's and input's modes and what it
// read from standard input; another hangs with a child of its own and is killed at the limit.
TEST_F(AttachmentRead, ConvertersRunConfinedAndWithinTheirLimit) {
  REQUIRE_PROGRAM("/bin/sh");
  const auto stand_ins = scratch() / "stand-ins";
  std::filesystem::create_directories(stand_ins);
  const auto seen = scratch() / "seen";
  // The first argument has the form format:path[0], so the script strips everything up to the
  // first colon and then the frame number. It records the modes of the folder and the file, up to
  // five bytes of standard input, and the environment without the variables the shell sets itself.
  // Leaving with 3 makes the read fail. The path of `seen` is written into the script because the
  // environment cannot be counted on to carry it.
  spill(stand_ins / "convert",
        "#!/bin/sh\nin=${1#*:}\nin=${in%\\[0\\]}\n"
        "stat -c %a \"$(dirname \"$in\")\" \"$in\" > '" + seen.string() + "'\n"
        "echo \"stdin:$(head -c 5)\" >> '" + seen.string() + "'\n"
        "env | sort | grep -v '^PWD=\\|^SHLVL=\\|^_=' >> '" + seen.string() + "'\nexit 3\n");
  std::filesystem::permissions(stand_ins / "convert", std::filesystem::perms::owner_all);

  const auto failed = attachment::read("scan.png", "not really a png", "", "mail", {stand_ins});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "could not make a picture of the file");
  // Folder 700 and input 600 keep other users out, and nothing after "stdin:" means standard input
  // was empty.
  std::string expected = "700\n600\nstdin:\n";
  const std::string lines = slurp(seen);
  EXPECT_TRUE(lines.starts_with(expected)) << lines;
  EXPECT_NE(lines.find("PATH=/usr/bin:/bin\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ORBRAND_HOME"), std::string::npos) << "the daemon's environment is not passed on";
  EXPECT_EQ(left_behind(), std::vector<std::string>());

  const auto sleeper_pid = scratch() / "sleeper";
  // The shell waits for a background sleep, so killing the shell alone would leave the sleep
  // running; $! records the pid of that child. The rewritten file is still executable from before.
  spill(stand_ins / "convert", "#!/bin/sh\nsleep 120 &\necho $! > '" + sleeper_pid.string() + "'\nwait\n");
  const auto hung = attachment::read("scan.png", "x", "", "mail", {stand_ins, std::chrono::milliseconds(500)});
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().to_string(), "could not make a picture of the file");
  EXPECT_EQ(left_behind(), std::vector<std::string>());
  // The converter's own child went with its process group.
  const std::string pid = slurp(sleeper_pid);
  ASSERT_FALSE(pid.empty());
  // stoi stops at the newline that echo wrote after the number.
  const auto stat = std::filesystem::path("/proc") / std::to_string(std::stoi(pid)) / "stat";
  bool gone = false;
  // Up to 1200 rounds of 50 ms make 60 seconds, half of the sleep's 120, so a child that was not
  // killed is still alive at the end and cannot pass by finishing on its own.
  for (int i = 0; i < 1200 && !gone; ++i) {
    // An empty read means the process has no /proc entry any more. Otherwise the state letter
    // stands two places after the last ")", searched from the end because the command name may
    // contain one itself. Z is a killed process that its parent has not collected yet, and counts
    // as gone.
    const std::string state = slurp(stat);
    const auto close = state.rfind(')');
    gone = state.empty() || (close != std::string::npos && state.substr(close + 2, 1) == "Z");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
