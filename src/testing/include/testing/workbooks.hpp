#pragma once
// Workbooks written by LibreOffice for the tests of the readers that take them: a bank statement
// as a flat OpenDocument spreadsheet, and LibreOffice's headless conversion of such files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support.hpp"

namespace testing_support {

// A bank statement (the sheet «Konto»: Dato, Tekst, Beløp) whose days are a date cell and a
// date-time cell, then a text in a date cell, an empty date cell and a day before the first of
// the date system, all counted from `null_date`: "1899-12-30" (the usual system) or "1904-01-01".
std::string statement_fods(std::string_view null_date);

// Converts the files with /usr/bin/soffice, headless, to `format` (for example "xlsx"), each into
// `folder`/out under its own base name; LibreOffice's profile and HOME are kept in `folder`.
RunOutput convert_with_libreoffice(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                                   std::string_view format);

}  // namespace testing_support
