/*
 * Pins down which texts are taken as folder names, which file names count as readable, and how a
 * name with forbidden characters is refused and displayed. The first two tests run yes-or-no
 * tables through valid_folder and readable_file. The third feeds the same input to shown_name and
 * check_name, because the refusal message must quote the name in its shown form. That test
 * compares English message text, so it sets the current language first.
 */
#include "orbrand_ipc/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orbrand_i18n/lookup.hpp"

namespace {

using orbrand_ipc::readable_file;
using orbrand_ipc::valid_folder;

struct Case {
  const char* name;
  std::string input;
  bool want;
};

TEST(Names, ValidFolder) {
  // The length limit is 64 bytes after trimming, not 64 characters: 32 letters of two bytes make
  // 64 and pass, 33 make 66 and fail. The row with a NUL gives its length, 7, because std::string
  // would otherwise stop at the NUL and test a plain "ok".
  const Case cases[] = {
      {"plain word", "Invoices", true},
      {"judged trimmed", "  Invoices\t", true},
      {"unicode", "Kvitteringer æøå", true},
      {"empty", "", false},
      {"blank", " \u00A0\t", false},
      {"leading dot", ".hidden", false},
      {"leading dot after blanks", "  .hidden", false},
      {"inner dot", "a.b", true},
      {"slash", "a/b", false},
      {"colon", "a:b", false},
      {"backslash", "a\\b", false},
      {"NUL", std::string("ok\0../x", 7), false},
      {"Done", "Done", false},
      {"done", "done", false},
      {"DONE", "DONE", false},
      {"dOnE with blanks", " dOnE ", false},
      {"Done with a digit", "Done2", true},
      {"Done in another script", "Dоne", true},  // Cyrillic о
      {"64 ASCII letters", std::string(64, 'a'), true},
      {"65 ASCII letters", std::string(65, 'a'), false},
      {"64 letters and blanks", "  " + std::string(64, 'a') + "  ", true},
      {"32 two-byte letters", [] { std::string s; for (int i = 0; i < 32; ++i) s += "ø"; return s; }(), true},
      {"33 two-byte letters", [] { std::string s; for (int i = 0; i < 33; ++i) s += "ø"; return s; }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_folder(c.input), c.want);
  }
}

TEST(Names, ReadableFile) {
  // Only the last path component counts, after trailing slashes and "." components are passed
  // over, and its extension is compared without regard to ASCII case. A leading dot alone starts
  // no extension, so ".pdf" fails, while "..pdf" has "." before its extension and passes.
  const Case cases[] = {
      {"upper-case PDF", "REPORT.PDF", true},
      {"mixed-case JPEG in a path", "/Users/kari/Pictures/Ferie.JpEg", true},
      {"every extension", "a.md", true},
      {"dot then extension only", ".pdf", false},
      {"no dot", "README", false},
      {"compressed archive", "notes.txt.gz", false},
      {"word-processor document", "letter.docx", false},
      {"ends in a dot", "letter.", false},
      {"htm", "page.htm", false},
      {"webp", "image.webp", false},
      {"trailing slash passed over", "dir/report.pdf/", true},
      {"trailing dot component passed over", "dir/report.pdf/.", true},
      {"ends in ..", "dir/report.pdf/..", false},
      {"only ..", "..", false},
      {"empty", "", false},
      {"root", "/", false},
      {"only .", ".", false},
      {"two leading dots", "..pdf", true},
      {"hidden file with extension", ".notes.md", true},
      {"extension of the last component only", "x.pdf/readme", false},
      {"invalid UTF-8 before the extension", "bad\xFF.csv", true},
      {"invalid UTF-8 in the extension", "bad.cs\xFF", false},
      {"upper-case HTML", "index.HTML", true},
      {"full case mapping: dotted capital I", "page.HTM\u0130", false},
      {"full-width letters are not ASCII", "a.\uFF50\uFF44\uFF46", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readable_file(c.input), c.want);
  }
  // A list of its own, so that an extension dropped from readable_file fails under its own name.
  for (const char* ext : {"md", "pdf", "txt", "csv", "tsv", "xml", "eml", "log", "jpg", "png", "gif", "tif", "json",
                          "html", "jpeg", "heic", "tiff", "xlsx", "xlsm"}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(readable_file(std::string("file.") + ext));
  }
}

// What may not stand inside a name, and how a name holding it is shown: on one line, each such
// character visible where it stood, every other character as it is.
TEST(Names, CheckedAndShown) {
  struct Shown {
    const char* name;
    std::string input;
    std::string shown;  // equal to the input: the name is taken
  };
  // Controls with a picture symbol, such as the line feed, show as that symbol; the others show as
  // their code point in angle brackets. The right-to-left mark U+200F is accepted, unlike the
  // embeddings, overrides and isolates.
  const Shown cases[] = {
      {"letters of any script, blanks and a right-to-left mark", "Åse مساعد\u200F 助手", "Åse مساعد\u200F 助手"},
      {"a line feed and a tab", "Post\nFaktura\tx", "Post␊Faktura␉x"},
      {"a NUL and an escape", std::string("a\0b\x1B", 4), "a␀b␛"},
      {"a delete and a next line", "a\x7F\u0085", "a<U+007F><U+0085>"},
      {"the line and paragraph separators", "a\u2028b\u2029", "a<U+2028>b<U+2029>"},
      {"embeddings and overrides", "\u202A\u202B\u202C\u202D\u202E", "<U+202A><U+202B><U+202C><U+202D><U+202E>"},
      {"isolates", "\u2066\u2067\u2068\u2069", "<U+2066><U+2067><U+2068><U+2069>"},
      {"invalid UTF-8 is shown repaired and taken", "a\xFF", "a\uFFFD"},
  };
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orbrand_ipc::shown_name(c.input), c.shown);
    const auto checked = orbrand_ipc::check_name(c.input);
    // The repaired row is the one case where input and shown text differ and the name is still
    // taken. Another row with invalid UTF-8 and a different shown text needs this condition
    // widened.
    const bool taken = c.input == c.shown || c.shown == "a\uFFFD";
    EXPECT_EQ(checked.ok(), taken);
    if (!taken) {
      // Quoting the shown form keeps the message on one line even when the name holds a line feed.
      EXPECT_EQ(checked.error().message(), "«" + c.shown +
                                               "» cannot be a name: names hold no line breaks, tabs or other control "
                                               "characters, nor characters that turn text around");
    }
  }
}

}  // namespace
