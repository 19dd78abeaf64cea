#pragma once
// The one place where a file a bot reads (a mail attachment, a chat file, a watched-folder file)
// becomes something a model takes in: its text, or a JPEG picture. The reader is chosen by the
// file's extension; text is cut to a size a model can hold, workbooks become CSV per sheet, EHF
// invoices a short summary, and PDFs without enough text a picture of their first page. Nothing
// here keeps state; calls on several threads are independent.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_connectors::attachment {

// Text handed on is cut after this many bytes.
inline constexpr std::size_t text_limit = 204'800;
// A PDF whose trimmed text has fewer characters than this is shown as a picture.
inline constexpr std::size_t pdf_text_enough = 40;
// The largest ZIP member read; a larger one counts as missing.
inline constexpr std::size_t member_limit = 33'554'432;
// Rows of one sheet turned into text.
inline constexpr std::size_t rows_per_sheet = 5'000;
// Sheets are read until the text passes this size.
inline constexpr std::size_t sheets_text_limit = std::size_t{16} << 20;

// How pictures are made: Debian's converters from one folder, each run with a time limit.
struct Converters {
  std::filesystem::path folder = "/usr/bin";  // holds pdftoppm and convert
  std::chrono::milliseconds limit{60'000};
  bool pictures = true;  // false: what would become a picture fails as one that cannot be made
};

// The file as an outside-text outcome (the heading, then its text) or a picture outcome, or an
// error text for the bot. Never fails otherwise; blocks while a converter runs.
base::Result<Outcome> read(std::string_view name, std::string_view bytes, std::string_view heading,
                           std::string source, const Converters& converters = {});

// A JPEG of the picture or PDF (first page) at the path, at most 1600 pixels a side, in Base64;
// or an error text. The input file is left alone.
base::Result<std::string> picture(const std::filesystem::path& path, const Converters& converters = {});

// The lower-cased extension of a file name, empty when it has none (".bashrc", "README", "..").
std::string extension_of(std::string_view name);

// A ZIP archive held in memory.
class Archive {
 public:
  // Absent when the bytes are no ZIP archive. The bytes must outlive the archive.
  static std::optional<Archive> open(std::string_view bytes);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  struct Impl;

 private:
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend std::optional<std::string> part(const Archive& archive, std::string_view member);
};

// The member's content as text; absent when it is missing, encrypted, neither stored nor
// deflated, larger than `member_limit`, fails its check or is no UTF-8.
std::optional<std::string> part(const Archive& archive, std::string_view member);

// Every sheet of an Excel workbook, in workbook order, each as a heading line and its rows as
// CSV, separated by one empty line; absent when the workbook cannot be read or has no readable
// sheet.
std::optional<std::string> sheets(std::string_view bytes);

}  // namespace orbrand_connectors::attachment
