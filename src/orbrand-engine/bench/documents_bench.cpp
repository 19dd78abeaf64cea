// The documents tools' conversions against the libraries they build on, in the same run: a 5 MiB
// CSV made into a workbook beside libxlsxwriter writing the same cells as plain strings, and
// 1 MiB of Markdown made into a .docx beside cmark-gfm's HTML rendering of it alone. Then what the
// tools' bounds cost: a small .docx made in orbrand-convert beside the same made in this process,
// and the look at a bot's folder of 10,000 files before a save beside writing one small file.

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fcntl.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/uuid.hpp"
#include "orbrand_engine/documents.hpp"

namespace {

namespace fs = std::filesystem;

// A bank-statement-like CSV of about `bytes` bytes.
std::string statement(std::size_t bytes) {
  // Each row has five fields split by semicolons and ends in a newline. cells_of relies on both,
  // and on no field being quoted or holding a semicolon.
  std::string csv = "Dato;Beløp;Tekst;Kontonummer;KID\n";
  // The size is tested before each row, so the text ends on a whole row and passes `bytes` by less
  // than one row.
  for (int i = 0; csv.size() < bytes; ++i) {
    // The added 100 and 10 keep the amount's last three digits and its two decimals at full width
    // without padding. For i = 1234 the row is 3.05.2026, then 1234 434,74, then the shop text,
    // then 12345678904 and 101234.
    csv += std::to_string(1 + i % 28) + ".05.2026;" + std::to_string(i % 9000) + " " + std::to_string(100 + i % 900) +
           "," + std::to_string(10 + i % 90) + ";Varekjøp hos butikk nummer " + std::to_string(i) + ";1234567890" +
           std::to_string(i % 10) + ";" + std::to_string(100000 + i) + "\n";
  }
  return csv;
}

// Splits the text at every semicolon and newline with no regard to quotes, which is enough for
// what statement() makes. The text must end in a newline, since whatever follows the last one is
// dropped.
std::vector<std::vector<std::string>> cells_of(const std::string& csv) {
  // Starts with one empty row so that rows.back() is valid for the first field.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  for (const char c : csv) {
    if (c == ';' || c == '\n') {
      rows.back().push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // gathered.
      field.clear();
      if (c == '\n') rows.emplace_back();
    } else {
      field += c;
    }
  }
  // The final newline has opened one more row that stays empty; without this the workbook loop
  // would see a row too many.
  rows.pop_back();
  return rows;
}

// Makes a new folder under a random name on each call, so benchmarks and parallel runs don't share
// files. It returns a path inside it without creating the file; the caller removes the folder
// through parent_path().
fs::path scratch(const char* name) {
  const auto folder = fs::temp_directory_path() / ("orbrand-bench-" + base::Uuid::v4().to_simple());
  fs::create_directories(folder);
  return folder / name;
}

void CsvToWorkbook(benchmark::State& state) {
  const auto csv = statement(5u << 20);
  const auto target = scratch("sheet.xlsx");
  for (auto _ : state) {
    // Each pass starts with no file at the target. The removal is timed too, and on the first pass
    // it finds nothing, which is not an error.
    fs::remove(target);
    // "Beløp" is the header that statement() gives its second column.
    if (!orbrand_engine::documents::from_csv(csv, target, {"Beløp"})) state.SkipWithError("from_csv failed");
  }
  // The throughput counts CSV bytes read, not workbook bytes written. WriterAlone counts the same
  // way, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
  fs::remove_all(target.parent_path());
}
BENCHMARK(CsvToWorkbook)->Unit(benchmark::kMillisecond);

void WriterAlone(benchmark::State& state) {
  const auto csv = statement(5u << 20);
  // The split is done before the loop, so only the library's own work is timed here, while
  // CsvToWorkbook pays for its reading of the CSV in each pass.
  const auto rows = cells_of(csv);
  const auto target = scratch("plain.xlsx");
  for (auto _ : state) {
    lxw_workbook* book = workbook_new(target.c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    // Rows and columns count from zero, and the header goes in as row 0 like the others. Amounts
    // and dates are written as strings with no format.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = 0; j < rows[i].size(); ++j)
        worksheet_write_string(sheet, static_cast<lxw_row_t>(i), static_cast<lxw_col_t>(j), rows[i][j].c_str(), nullptr);
    }
    // Closing is what writes the file and frees the book with its sheets, so it belongs in the
    // timed part and neither pointer may be used after it.
    workbook_close(book);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
  fs::remove_all(target.parent_path());
}
BENCHMARK(WriterAlone)->Unit(benchmark::kMillisecond);

// Repeats one section with a heading, inline styles, a link, a table, a nested list and a quote
// until `bytes` is reached, so the cost is spread over many kinds of node. The last section is
// always whole.
std::string report(std::size_t bytes) {
  std::string markdown;
  for (int i = 0; markdown.size() < bytes; ++i) {
    markdown += "## Avsnitt " + std::to_string(i) + "\n\nTekst med **fet** og *kursiv* skrift, `kode` og en "
                "[lenke](https://example.com/" + std::to_string(i) + "). Blåbær og æøå.\n\n"
                "| Dato | Beløp | Tekst |\n|---|--:|---|\n| 14.05.2026 | 1 490,00 | Taxi |\n| 15.05.2026 | 75 | Kaffe |\n\n"
                "- ett\n- to\n  - tre\n\n> sitat\n\n";
  }
  return markdown;
}

void MarkdownToDocx(benchmark::State& state) {
  const auto markdown = report(1u << 20);
  for (auto _ : state) {
    // The document is made in memory and no file is written, so disk time plays no part in this
    // figure.
    auto bytes = orbrand_engine::documents::word_document(markdown, "docx");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(MarkdownToDocx)->Unit(benchmark::kMillisecond);

void RenderingAlone(benchmark::State& state) {
  const auto markdown = report(1u << 20);
  // Must come before the lookup of "table" below, which finds only registered extensions. Without
  // that extension the pipe tables would be parsed as ordinary paragraphs.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_UNSAFE);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    char* html = cmark_render_html(document, CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    // The parser was made with the default allocator, so the HTML has to go back to that same one.
    // The parser is freed last because it owns the extension list that the rendering uses.
    cmark_get_default_mem_allocator()->free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * markdown.size()));
}
BENCHMARK(RenderingAlone)->Unit(benchmark::kMillisecond);

// The two small .docx benchmarks and WritingASmallFile all use this one text, so their times
// differ by the work done and not by the input.
const std::string letter = "# Brev\n\nHei Kari,\n\nTakk for sist. Her er **utleggene** for oktober:\n\n"
                           "| Dato | Beløp |\n|---|--:|\n| 14.05.2026 | 1 490,00 |\n| 15.05.2026 | 75 |\n\nHilsen Ola\n";

void SmallDocxInTheHelper(benchmark::State& state) {
  ::setenv("ORBRAND_CONVERT", (fs::path(ORBRAND_BINARY_DIR) / "src/orbrandd/orbrand-convert").c_str(), 1);
  // Made after ORBRAND_CONVERT is set and kept for all passes, so its construction is not timed.
  orbrand_engine::documents::Conversions conversions;
  const auto target = scratch("brev.docx");
  for (auto _ : state) {
    fs::remove(target);
    if (!conversions.make("bot", "docx", letter, {}, target)) state.SkipWithError("the helper failed");
  }
  fs::remove_all(target.parent_path());
}
BENCHMARK(SmallDocxInTheHelper)->Unit(benchmark::kMillisecond);

// Does the same removal and makes the same document as SmallDocxInTheHelper, so the difference
// between them is the cost of going through the helper.
void SmallDocxInThisProcess(benchmark::State& state) {
  const auto target = scratch("brev.docx");
  for (auto _ : state) {
    fs::remove(target);
    if (!orbrand_engine::documents::from_markdown(letter, "docx", target)) state.SkipWithError("from_markdown failed");
  }
  fs::remove_all(target.parent_path());
}
BENCHMARK(SmallDocxInThisProcess)->Unit(benchmark::kMillisecond);

// A bot's folder of 10,000 receipts, 100 to a folder.
fs::path full_folder() {
  // Only the folder is wanted; the file name given to scratch() is never used.
  const auto folder = scratch("x").parent_path();
  // This gives 99 folders with 100 files each: 9,900 files, or 9,999 entries with the folders
  // counted.
  for (int f = 0; f < 99; ++f) {
    fs::create_directories(folder / std::to_string(f));
    // The unnamed stream closes at the end of the statement, so no more than one of these files is
    // open at a time.
    for (int i = 0; i < 100; ++i) std::ofstream(folder / std::to_string(f) / (std::to_string(i) + ".pdf")) << "%PDF";
  }
  return folder;
}

// The room a save asks for in that folder: only the disk's, whatever the folder holds.
void RoomInAFullFolder(benchmark::State& state) {
  const auto folder = full_folder();
  const base::Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const orbrand_engine::documents::KeepFree keep_free{.bytes = 0, .files = 0};
  for (auto _ : state) {
    if (!orbrand_engine::documents::room_for(opened.get(), 1000, keep_free)) state.SkipWithError("no room");
  }
  // The directory descriptor is still open here, which POSIX allows when a directory is removed.
  fs::remove_all(folder);
}
BENCHMARK(RoomInAFullFolder)->Unit(benchmark::kMicrosecond);

void WritingASmallFile(benchmark::State& state) {
  const auto folder = scratch("x").parent_path();
  auto opened = base::Folder::open(folder);
  // Without a folder there is nothing to dereference in the loop. Returning before the loop is
  // allowed once SkipWithError has been called.
  if (!opened) {
    state.SkipWithError("the folder could not be opened");
    return;
  }
  for (auto _ : state) {
    // Removes the file of the pass before, so write_new meets a free name every time. The measured
    // time is therefore one removal and one write.
    fs::remove(folder / "a.md");
    if (!orbrand_engine::documents::write_new(*opened, "a.md", letter)) state.SkipWithError("write_new failed");
  }
  fs::remove_all(folder);
}
BENCHMARK(WritingASmallFile)->Unit(benchmark::kMicrosecond);

}  // namespace
