/*
 * Builds a small spreadsheet as flat OpenDocument XML text and runs the LibreOffice command line
 * over a list of files. The two functions share no state: the first only returns a string, so a
 * caller has to save it to disk before its path can be handed to the second. Everything a
 * conversion writes is directed below one folder supplied by the caller.
 */
#include "testing/workbooks.hpp"

namespace testing_support {

// Expects null_date as an ISO date, because it goes unescaped into the XML and is compared as
// text. Anything but 1904-01-01 takes the 1899-12-29 branch, which is serial -1 only when day zero
// is 1899-12-30.
std::string statement_fods(std::string_view null_date) {
  // The day before the system's first: a serial of -1.
  const std::string before = null_date == "1904-01-01" ? "1903-12-31" : "1899-12-29";
  // Attributes and text are pasted in without XML escaping, so callers must pass well-formed
  // fragments. Empty text gives a self-closing cell with no paragraph.
  auto cell = [](std::string_view attributes, std::string_view text = {}) {
    std::string out = "<table:table-cell " + std::string(attributes);
    if (text.empty()) return out + "/>";
    return out + "><text:p>" + std::string(text) + "</text:p></table:table-cell>";
  };
  auto text = [&](std::string_view value) { return cell(R"(office:value-type="string")", value); };
  auto amount = [&](std::string_view value) {
    // The raw string stops just after the opening quote of the value, so the closing quote is
    // appended here.
    return cell(R"(office:value-type="float" office:value=")" + std::string(value) + "\"");
  };
  auto row = [](const std::vector<std::string>& cells) {
    std::string out = "<table:table-row>";
    for (const auto& c : cells) out += c;
    return out + "</table:table-row>";
  };
  // Below the header, each row pairs a date case with its own amount: a plain day, a day with a
  // time, a date typed as text, a date-styled cell with no value, and the day before the null
  // date.
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
<number:date-style style:name="N2"><number:day number:style="long"/><number:text>.</number:text><number:month number:style="long"/><number:text>.</number:text><number:year number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/></number:date-style>
<style:style style:name="day" style:family="table-cell" style:data-style-name="N1"/>
<style:style style:name="moment" style:family="table-cell" style:data-style-name="N2"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:calculation-settings><table:null-date table:date-value=")") +
         std::string(null_date) + R"("/></table:calculation-settings>
<table:table table:name="Konto">)" +
         row({text("Dato"), text("Tekst"), text("Beløp")}) +
         row({cell(R"(table:style-name="day" office:value-type="date" office:date-value="2026-03-14")"), text("Acme AS"),
              amount("-149")}) +
         row({cell(R"(table:style-name="moment" office:value-type="date" office:date-value="2026-03-14T09:30:00")"),
              text("Figma"), amount("12.5")}) +
         row({cell(R"(table:style-name="day" office:value-type="string")", "14.03.2026"), text("Text date"),
              amount("-1")}) +
         row({cell(R"(table:style-name="day")"), text("No date"), amount("-2")}) +
         row({cell(R"(table:style-name="day" office:value-type="date" office:date-value=")" + before + "\""),
              text("Before"), amount("-3")}) +
         "</table:table>\n</office:spreadsheet></office:body>\n</office:document>\n";
}

RunOutput convert_with_libreoffice(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                                   std::string_view format) {
  std::vector<std::string> argv = {"/usr/bin/soffice",
                                   "-env:UserInstallation=file://" + (folder / "libreoffice-profile").string(),
                                   "--headless",
                                   "--convert-to",
                                   std::string(format),
                                   "--outdir",
                                   (folder / "out").string()};
  for (const auto& file : files) argv.push_back(file.string());
  return run(argv, {}, {"HOME=" + folder.string()});
}

}  // namespace testing_support
