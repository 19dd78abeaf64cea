// Attachment readers against the bare work beneath them: `sheets` against unzipping and parsing
// the sheet part alone, the EHF summary against parsing the XML alone, `picture` against running
// the same converter command directly, and the peak memory of reading a 25 MiB text file.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orbrand_connectors/attachment.hpp"
#include "orbrand_connectors/ehf.hpp"
#include "xml_read.hpp"

// POSIX leaves it to the program to declare this; posix_spawn below passes it on so the converter
// sees the same environment.
extern char** environ;

namespace {

namespace attachment = orbrand_connectors::attachment;

// A folder for the run's files, removed when the program ends.
struct Scratch {
  Scratch() {
    // mkdtemp writes the final name over the X's, so it needs a buffer of its own that it may
    // change.
    std::string pattern = (std::filesystem::temp_directory_path() / "attachment-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    // The overload with an error code doesn't throw on a file system failure, which in a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& scratch() {
  // Made on first use and destroyed at normal program exit, so the files in it last through all
  // the benchmarks.
  static const Scratch folder;
  return folder.path;
}

// A file that can't be opened reads as empty text, not as an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Shared by the workbook's builder and the baseline that unzips this part alone. The relationship
// target "worksheets/sheet1.xml" has to lead to the same name.
const char* const sheet_member = "xl/worksheets/sheet1.xml";

// A 5,000 × 50 workbook, numbers and shared strings, zipped with deflate.
const std::string& workbook() {
  // Built once and kept, so the benchmarks that use it read identical bytes.
  static const std::string bytes = [] {
    std::string sheet =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (int row = 1; row <= 5000; ++row) {
      sheet += "<row r=\"" + std::to_string(row) + "\">";
      for (int col = 0; col < 50; ++col) {
        const std::string ref = std::string(1, static_cast<char>('A' + col % 26)) +
                                (col >= 26 ? std::string(1, 'A') : std::string()) + std::to_string(row);
        // Ten of the 50 cells in a row point into the shared strings, and col % 3 stays within the
        // three entries there. The rest are numbers: row 2, col 3 holds 2 × 50 + 3, written
        // "103.25".
        if (col % 5 == 0)
          sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(col % 3) + "</v></c>";
        else
          sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(row * 50 + col) + ".25</v></c>";
      }
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    // There is no styles part, so no cell is treated as a date. "beta, gamma" carries a comma on
    // purpose of the CSV path: it has to be quoted on output.
    const std::pair<const char*, std::string> members[] = {
        {"xl/workbook.xml",
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/sharedStrings.xml",
         "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>alpha</t></si>"
         "<si><t>beta, gamma</t></si><si><t>delta</t></si></sst>"},
        {sheet_member, sheet}};
    const auto path = scratch() / "bench.xlsx";
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, text] : members) {
      // libzip doesn't copy the text here and reads it during zip_close, so `members` must stay
      // alive until then.
      zip_source_t* source = zip_source_buffer(zip, text.data(), text.size(), 0);
      zip_file_add(zip, name, source, ZIP_FL_OVERWRITE);
    }
    // The archive is written at this point, so the file can't be read back any earlier.
    zip_close(zip);
    return slurp(path);
  }();
  return bytes;
}

// ru_maxrss is a high-water mark that never falls. Registered ahead of the others, because a
// larger peak reached earlier in the same process would hide the growth measured here.
void BM_ReadTextPeakMemory(benchmark::State& state) {
  // Filled before the first reading, so the 25 MiB of input count towards the baseline and the
  // growth is what `read` adds.
  const std::string text(25u << 20, 'x');
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto result = attachment::read("big.txt", text, "", "bench");
    benchmark::DoNotOptimize(result);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["file_MiB"] = 25;
  // Linux reports ru_maxrss in KiB, so dividing by 1,024 gives MiB.
  state.counters["peak_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadTextPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Sheets(benchmark::State& state) {
  // Fetched before the loop, which keeps building and zipping the workbook out of the timing.
  const std::string& bytes = workbook();
  for (auto _ : state) {
    auto text = attachment::sheets(bytes);
    if (!text) state.SkipWithError("no text");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Sheets)->Unit(benchmark::kMillisecond);

// The floor for BM_Sheets: open, unzip and parse the one large part. The difference is the cost of
// the smaller parts, the cell lookups and the CSV text.
void BM_SheetPartUnzipAndParse(benchmark::State& state) {
  const std::string& bytes = workbook();
  for (auto _ : state) {
    const auto archive = attachment::Archive::open(bytes);
    const auto text = attachment::part(*archive, sheet_member);
    pugi::xml_document document;
    if (!orbrand_connectors::xml::parse(document, *text)) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_SheetPartUnzipAndParse)->Unit(benchmark::kMillisecond);

const std::string& invoice() {
  static const std::string text = [] {
    std::string lines;
    for (int i = 1; i <= 100; ++i)
      lines += "<cac:InvoiceLine><cbc:ID>" + std::to_string(i) +
               "</cbc:ID><cbc:InvoicedQuantity unitCode=\"EA\">2</cbc:InvoicedQuantity>"
               "<cbc:LineExtensionAmount currencyID=\"NOK\">1000.00</cbc:LineExtensionAmount><cac:Item>"
               "<cbc:Name>Consulting</cbc:Name><cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>25"
               "</cbc:Percent></cac:ClassifiedTaxCategory></cac:Item><cac:Price><cbc:PriceAmount currencyID=\"NOK\">"
               "500.00</cbc:PriceAmount></cac:Price></cac:InvoiceLine>";
    std::string whole = slurp(std::filesystem::path(ORBRAND_ATTACHMENT_FIXTURES) / "invoice.xml");
    // The lines go in just before the last closing tag, so the document stays well formed. If the
    // fixture lacked that exact tag, rfind would return npos and insert would throw.
    whole.insert(whole.rfind("</Invoice>"), lines);
    return whole;
  }();
  return text;
}

void BM_EhfRead(benchmark::State& state) {
  for (auto _ : state) {
    auto summary = orbrand_connectors::ehf::read(invoice());
    if (!summary) state.SkipWithError("no summary");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_EhfRead)->Unit(benchmark::kMicrosecond);

// Parses the same text as BM_EhfRead, so the gap between the two is the work of making the
// summary.
void BM_EhfParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document document;
    if (!orbrand_connectors::xml::parse(document, invoice())) state.SkipWithError("no parse");
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_EhfParseOnly)->Unit(benchmark::kMicrosecond);

// A 12-megapixel photograph-like JPEG made by ImageMagick.
const std::filesystem::path& photo() {
  // Made once by the converter, and the program aborts if that fails, since neither picture
  // benchmark can run without the file.
  static const std::filesystem::path path = [] {
    auto out = scratch() / "photo.jpg";
    const std::string command = "/usr/bin/convert -size 4000x3000 plasma:fractal -quality 92 '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return out;
  }();
  return path;
}

void BM_Picture(benchmark::State& state) {
  for (auto _ : state) {
    auto data = attachment::picture(photo());
    if (!data) state.SkipWithError(data.error().to_string().c_str());
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_Picture)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ConvertDirectly(benchmark::State& state) {
  // The "jpeg:" prefix fixes the format whatever the file is called, and "[0]" takes the first
  // image alone.
  const std::string input = "jpeg:" + photo().string() + "[0]";
  const std::string output = "jpeg:" + (scratch() / "direct.jpg").string();
  for (auto _ : state) {
    // ">" shrinks larger pictures and leaves smaller ones as they are: 4000 × 3000 becomes 1600 ×
    // 1200. No shell is involved, so it needs no quoting. The null ends the list.
    const char* argv[] = {"/usr/bin/convert", input.c_str(), "-resize", "1600x1600>", "-quality", "80",
                          output.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so anything but 0 means no child was started.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) std::abort();
    int status = 0;
    // Waiting puts the converter's whole run inside the timing and keeps one round from
    // overlapping the next.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ConvertDirectly)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
