/*
 * Turns an attachment's bytes into an outcome a connector can hand on: text under a heading, or a
 * picture with a caption. The extension of the name, not the content, selects the reader. Text,
 * XML and workbooks end in text_result, which applies the size limit; images go to PictureFiles,
 * and so does a PDF that yields too little text. read wraps the whole path so that library
 * exceptions come back as failed results.
 */
#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/utf8.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_connectors/ehf.hpp"
#include "picture_files.hpp"

namespace orbrand_connectors::attachment {
namespace {

enum class Reader { Text, Xml, Workbook, Pdf, Picture, None };

Reader reader_for(std::string_view extension) {
  static constexpr std::pair<std::string_view, Reader> table[] = {
      {"md", Reader::Text},       {"txt", Reader::Text},     {"csv", Reader::Text},     {"tsv", Reader::Text},
      {"eml", Reader::Text},      {"log", Reader::Text},     {"json", Reader::Text},    {"html", Reader::Text},
      {"xml", Reader::Xml},       {"xlsx", Reader::Workbook}, {"xlsm", Reader::Workbook}, {"pdf", Reader::Pdf},
      {"jpg", Reader::Picture},   {"jpeg", Reader::Picture}, {"png", Reader::Picture},  {"gif", Reader::Picture},
      {"tif", Reader::Picture},   {"tiff", Reader::Picture}, {"heic", Reader::Picture}};
  // The match is exact, so the extension must already be in lower case, as extension_of gives it.
  for (const auto& [known, reader] : table)
    if (known == extension) return reader;
  return Reader::None;
}

// The heading, then the text cut on a character boundary at the limit.
Outcome text_result(std::string text, std::string_view heading, std::string source) {
  // The limit counts bytes of the text alone; the heading and the closing note come on top.
  if (text.size() > text_limit) {
    // text[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut moves
    // back to the start of that character: when "é" (C3 A9) straddles the limit, both bytes go.
    std::size_t cut = text_limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n[… the rest of the file is left out]";
  }
  return Outcome::Outside{std::move(source), std::string(heading) + text};
}

// Repairs only as much of a long text as can survive the cut: every input byte gives at least
// one output byte, so a few bytes past the limit are enough to know the text is longer, and
// any damage from splitting a character there falls beyond the cut.
std::string repaired_for_cut(std::string_view bytes) {
  constexpr std::size_t enough = text_limit + 4;
  return base::utf8::repair(bytes.substr(0, std::min(bytes.size(), enough)));
}

void quiet_poppler(const std::string&, void*) {}

// All text of the PDF, pages in order; absent when it cannot be read.
std::optional<std::string> pdf_text(std::string_view bytes) {
  static std::once_flag quiet;
  // Poppler's error function is shared by the whole process, so it is set once, even with several
  // threads reading.
  std::call_once(quiet, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
  // Poppler takes the length as an int, and a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  // A PDF that needs a password counts as unreadable, so read_file goes on to try a picture.
  if (!document || document->is_locked()) return std::nullopt;
  std::string text;
  for (int index = 0; index < document->pages(); ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    // A page that can't be loaded is skipped, and the others still give their text.
    if (!page) continue;
    const auto utf8 = page->text().to_utf8();
    if (index) text += '\n';
    text.append(utf8.data(), utf8.size());
  }
  return text;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // decode moves pos past one character, so the count is in characters, not bytes: "é" counts
  // once.
  for (std::size_t pos = 0; pos < text.size(); ++count) (void)base::utf8::decode(text, pos);
  return count;
}

}  // namespace

// Looks at the last path component alone, after dropping trailing slashes: "in/Report.PDF/" gives
// "pdf" and "a.tar.gz" gives "gz".
std::string extension_of(std::string_view name) {
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  const auto slash = name.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (component == "." || component == "..") return {};
  const auto dot = component.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".profile" gives an empty string.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string extension = base::utf8::repair(component.substr(dot + 1));
  auto lower = base::utf8::lower_case(extension);
  // If lower-casing fails, the repaired extension is kept as it was written.
  return lower ? std::move(lower).value() : extension;
}

namespace {

base::Result<Outcome> read_file(std::string_view name, std::string_view bytes, std::string_view heading,
                                std::string source, const Converters& converters) {
  const std::string extension = extension_of(name);
  switch (reader_for(extension)) {
    case Reader::None:
      return base::fail("Orbrand cannot read ." + extension + " files; ask the user");
    case Reader::Text:
      return text_result(repaired_for_cut(bytes), heading, std::move(source));
    case Reader::Xml: {
      // The whole text is repaired here, not just the part that survives the cut, because
      // ehf::read needs the complete document. When it gives a summary, that replaces the XML;
      // otherwise the XML itself is shown.
      std::string text = base::utf8::repair(bytes);
      if (auto summary = ehf::read(text)) text = std::move(*summary);
      return text_result(std::move(text), heading, std::move(source));
    }
    case Reader::Workbook: {
      auto csv = sheets(bytes);
      if (!csv) return base::fail(std::string(name) + " could not be read as an Excel sheet");
      return text_result(std::move(*csv), heading, std::move(source));
    }
    case Reader::Pdf:
      if (const auto text = pdf_text(bytes)) {
        const std::string_view trimmed = base::utf8::trim_white_space(*text);
        // White space around the text does not count towards the minimum. A PDF with too little
        // text, such as a scan, leaves the switch and is turned into a picture.
        if (scalar_count(trimmed) >= pdf_text_enough)
          return text_result(base::utf8::repair(trimmed), heading, std::move(source));
      }
      break;
    case Reader::Picture:
      break;
  }

  // PDFs without enough text and images meet here, and both fail when pictures are turned off.
  if (!converters.pictures) return base::fail("could not make a picture of the file");
  // The folder and the input copy last until this function returns, which covers the conversion
  // below.
  auto files = PictureFiles::make();
  if (!files) return std::move(files).error();
  auto input = files->write_input(extension, bytes);
  if (!input) return std::move(input).error();
  auto data = files->picture_of(*input, extension, converters);
  if (!data) return std::move(data).error();
  std::string caption(name);
  // The caption tells the reader that the rest of a PDF is not shown: "bill.pdf, a scan: its first
  // page." as against "photo.png."
  if (extension == "pdf") caption += ", a scan: its first page";
  caption += '.';
  return Outcome::Picture{std::move(source), std::move(*data), std::move(caption)};
}

}  // namespace

base::Result<Outcome> read(std::string_view name, std::string_view bytes, std::string_view heading,
                           std::string source, const Converters& converters) {
  // A gateway thread calls this with outside bytes; no library failure may escape to it.
  try {
    return read_file(name, bytes, heading, std::move(source), converters);
  } catch (const std::exception& failure) {
    return base::fail(std::string(name) + " could not be read: " + failure.what());
  }
}

}  // namespace orbrand_connectors::attachment
