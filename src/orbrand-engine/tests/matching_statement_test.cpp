// Bank statements read into transactions: amounts with their signs, the six date layouts, names
// of counterparts, columns found by their headings or named, separators, encodings, workbooks
// from LibreOffice and openpyxl, the row limit, and which file a call may read.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_value.hpp"
#include "orbrand_engine/chat_files.hpp"
#include "orbrand_engine/matching.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbrand_engine::matching;
using std::chrono::year_month_day;

// Does not check that the day exists, so callers must pass real dates.
year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// Turns success into a fixed text, so a table can hold the expected outcome of each row as one
// string.
std::string error_of(const base::Result<std::vector<Transaction>>& result) {
  return result ? std::string("no error") : result.error().to_string();
}

fs::path fixtures() { return testing_support::source_dir() / "src/orbrand-engine/tests/matching"; }

// Binary mode keeps a workbook's bytes as they are. A file that cannot be opened gives an empty
// string, which then shows up as a failed read in the test.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Amounts are whole hundredths: "250,00" is 25000. A minus may stand before or after the number,
// as a hyphen or as U+2212, and brackets mean negative too.
TEST(SignedAmount, SignsMarksAndWords) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // A dash right after the decimal comma stands for no hundredths and is not a sign: "1 490,-" is
  // 149000, while "1 490,00-" is -149000. One decimal digit counts tenths, so "1490.5" is 149050.
  // Text without digits gives nothing instead of zero.
  const Case cases[] = {
      {"-1 490,00", -149000},       {"1 490,00-", -149000},   {"(1 490,00)", -149000},  {"kr 1 490,-", 149000},
      {"NOK", std::nullopt},        {"", std::nullopt},       {"250,00", 25000},        {"\u22121 490,00", -149000},
      {"1 490,00 \u2212", -149000}, {"1490.5", 149050},       {"  kr\u00a0-12,50 ", -1250}, {"1 490,\u2212", 149000},
      {"USD 12.50", 1250},          {"12,", 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signed_amount(c.text), c.want);
  }
}

// Blanks in front are skipped and whatever follows the first word is ignored, so a time or a note
// after the day does no harm.
TEST(StatementDay, SixLayoutsFirstWordOnly) {
  struct Case {
    std::string_view cell;
    std::optional<year_month_day> want;
  };
  // Two-digit years are read only with dots, so "14/05/26" gives nothing; 69 becomes 1969 and 68
  // becomes 2068. The whole word must fit a layout, which rules out the final dot in "14.05.2026."
  // and the three-digit month. "31.02.2026" fits one but is no calendar day.
  const Case cases[] = {
      {"2026-05-14", ymd(2026, 5, 14)},      {"14.05.2026 10:32", ymd(2026, 5, 14)},
      {"14.05.26", ymd(2026, 5, 14)},        {"1.2.69", ymd(1969, 2, 1)},
      {"1.2.68", ymd(2068, 2, 1)},           {"14/05/2026", ymd(2026, 5, 14)},
      {"2026/5/4", ymd(2026, 5, 4)},         {"14-05-2026", ymd(2026, 5, 14)},
      {"  2026-05-14\tbokført", ymd(2026, 5, 14)},
      {"14/05/26", std::nullopt},            {"31.02.2026", std::nullopt},
      {"Sum", std::nullopt},                 {"", std::nullopt},
      {"20260514", std::nullopt},            {"2026-005-14", std::nullopt},
      {"14.05.2026.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(statement_day(c.cell), c.want);
  }
}

// The result is lower-cased, sorted by bytes and free of duplicates, so the expected lists must be
// written in that order: æ comes before ø.
TEST(Names, WordsThatCanNameACounterpart) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // Words of digits alone are dropped, but "a1b" stays because it has letters. Card and payment
  // words, company forms, the city and the currency go as well, so a text made of nothing else
  // gives an empty list. Lower-casing has to reach beyond ASCII, as the Greek row and Ø show.
  const Case cases[] = {
      {"VISA 1234 Tornvang AS OSLO", {"tornvang"}},
      {"Kortkjøp REMA 1000 Grünerløkka", {"grünerløkka", "rema"}},
      {"Faktura fra Ørsted Æbeltoft", {"æbeltoft", "ørsted"}},
      {"noreply@tornvang.no", {"tornvang"}},
      {"abc abc ABC 12345 a1b", {"a1b", "abc"}},
      {"Σοφία Αθήνα", {"αθήνα", "σοφία"}},
      {"VISA 4321 AS ASA OSLO NOK", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(names(c.text), c.want);
  }
}

// A table of whole lists: each gives the transactions it reads, or its error.
TEST(Statement, ColumnsSeparatorsAndRows) {
  struct Case {
    std::string_view name;
    std::string text;
    // JSON text as a call would send it; null names no columns, so they are all found by their
    // headings.
    std::string columns = "null";
    // Empty by default, which leaves both ends open.
    Period period = {};
    std::vector<Transaction> want = {};
    // A row that expects an error leaves `want` empty, and it is then not compared.
    std::string error = "no error";
  };
  // A Transaction lists the foreign amount, text, row, amount and day. The heading is row 1 and
  // skipped rows still count, so in the list with unreadable rows the only one kept is row 7. An
  // amount in an out column is made negative: "1 490,00" becomes -149000, and "3,00" under `Ut`
  // gives -300 when `Beløp` is empty. A named column is trimmed and lower-cased to find its
  // heading, but the error quotes it as given. Both ends of a period belong to it.
  const Case cases[] = {
      {.name = "Norwegian bank, out and in columns, interest date passed over",
       .text = "Dato;Forklaring;Rentedato;Ut fra konto;Inn på konto\n"
               "14.05.2026;VISA Tornvang;15.05.2026;1 490,00;\n"
               "16.05.2026;Lønn;16.05.2026;;250,00\n",
       .want = {{std::nullopt, "VISA Tornvang", 2, -149000, ymd(2026, 5, 14)},
                {std::nullopt, "Lønn", 3, 25000, ymd(2026, 5, 16)}}},
      {.name = "only a value date",
       .text = "Valørdato;Tekst;Beløp\n03.05.2026;Kiwi;-12,00\n",
       .want = {{std::nullopt, "Kiwi", 2, -1200, ymd(2026, 5, 3)}}},
      {.name = "English export with a foreign amount",
       .text = "Date,Description,Amount,Amount in foreign currency\n"
               "2026-05-14,Figma,\"-1 301,50\",\"USD 120.00\"\n",
       .want = {{12000, "Figma", 2, -130150, ymd(2026, 5, 14)}}},
      {.name = "tabs",
       .text = "Bokført\tMottaker\tSum\n2026-05-14\t Tornvang \t-5,00\r\n",
       .want = {{std::nullopt, "Tornvang", 2, -500, ymd(2026, 5, 14)}}},
      {.name = "a named date column, trimmed and lower-cased",
       .text = "Dato;Bokført;Tekst;Beløp\n01.01.2026;14.05.2026;A;1,00\n",
       .columns = R"({"date":" Bokført "})",
       .want = {{std::nullopt, "A", 2, 100, ymd(2026, 5, 14)}}},
      {.name = "a named column that no heading equals",
       .text = "Dato;Bokført;Tekst;Beløp\n01.01.2026;14.05.2026;A;1,00\n",
       .columns = R"({"date":"Day"})",
       .error = "there is no column «Day» in the first row"},
      {.name = "a named column that is not there",
       .text = "Bokført;Tekst;Beløp\n01.01.2026;A;1,00\n",
       .columns = R"({"date":" Day"})",
       .error = "there is no column « Day» in the first row"},
      {.name = "named keys that are not strings are passed over",
       .text = "Dato;Tekst;Beløp\n01.01.2026;A;1,00\n",
       .columns = R"({"date":5,"text":null})",
       .want = {{std::nullopt, "A", 2, 100, ymd(2026, 1, 1)}}},
      {.name = "no date column", .text = "Tekst;Beløp\nA;1\n", .error = "found no date column; name it in `columns`"},
      {.name = "the date's error before the text's",
       .text = "Beløp\n1\n",
       .error = "found no date column; name it in `columns`"},
      {.name = "no text column", .text = "Dato;Beløp\n1.1.2026;1\n", .error = "found no text column; name it in `columns`"},
      {.name = "no amount column",
       .text = "Dato;Tekst;Valutabeløp\n1.1.2026;A;1\n",
       .error = "found no amount column; name it in `columns`"},
      {.name = "empty", .text = "", .error = "the list is empty"},
      {.name = "a heading row that does not read", .text = "\"Dato;Tekst\n", .error = "the list is not valid CSV: "
                                                                                   "the quoted field on line 1 is not closed"},
      {.name = "rows that do not read are skipped, later rows kept",
       .text = "Dato;Tekst;Beløp\n"
               "Sum;;-10,00\n"
               "\n"
               "14.05.2026;\"broken\"x;1,00\n"
               "… 3 more rows left out\n"
               "15.05.2026;Kiwi;ingen\n"
               "16.05.2026;\"Rema; 1000\";-2,50\n",
       .want = {{std::nullopt, "Rema; 1000", 7, -250, ymd(2026, 5, 16)}}},
      {.name = "short rows read as empty cells",
       .text = "Dato;Tekst;Beløp;Ut\n14.05.2026\n15.05.2026;A;;3,00\n",
       .want = {{std::nullopt, "A", 3, -300, ymd(2026, 5, 15)}}},
      {.name = "the period",
       .text = "Dato;Tekst;Beløp\n13.05.2026;A;1\n14.05.2026;B;2\n15.05.2026;C;3\n",
       .period = {ymd(2026, 5, 14), ymd(2026, 5, 14)},
       .want = {{std::nullopt, "B", 3, 200, ymd(2026, 5, 14)}}},
      {.name = "from after to",
       .text = "Dato;Tekst;Beløp\n13.05.2026;A;1\n",
       .period = {ymd(2026, 5, 14), ymd(2026, 5, 1)},
       .error = "No transactions with a day and an amount were found in the list (or in the days asked for)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = transactions(c.text, MUST(base::json::Value::parse(c.columns)), c.period);
    // The error is compared first and for every row, so an unexpected failure shows its own text.
    EXPECT_EQ(error_of(got), c.error);
    if (got) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// The heading alone decides. Amounts with a decimal comma make commas common in the rows, so
// counting there would mislead.
TEST(Statement, SeparatorChosenFromTheFirstLine) {
  // Commas inside the texts of a semicolon list, and a tab list with one semicolon in its heading.
  const auto semicolons = MUST(transactions("Dato;Tekst;Beløp\n14.05.2026;A, B, C;1,50\n", {}, {}));
  // The data row has three commas against two semicolons; splitting at commas would cut the text
  // into pieces.
  EXPECT_EQ(semicolons.at(0).text, "A, B, C");
  EXPECT_EQ(semicolons.at(0).amount, 150);
  // Two tabs outweigh the one semicolon in the heading, and the semicolon in the cell then stays
  // part of the text.
  const auto tabs = MUST(transactions("Dato\tTekst; mer\tBeløp\n14.05.2026\tA;B\t2,00\n", {}, {}));
  EXPECT_EQ(tabs.at(0).text, "A;B");
  // In a comma list the decimal comma needs quotes, which are removed before the amount is read.
  const auto commas = MUST(transactions("Dato,Tekst,Beløp\n14.05.2026,A,\"2,00\"\n", {}, {}));
  EXPECT_EQ(commas.at(0).amount, 200);
}

// A longer list is cut at the limit and not refused, and the rows kept are the first ones.
TEST(Statement, TheFirstTwoThousandRows) {
  std::string text = "Dato;Tekst;Beløp\n";
  for (int i = 0; i < 2500; ++i) text += "14.05.2026;Row " + std::to_string(i) + ";-" + std::to_string(i) + ",00\n";
  const auto list = MUST(transactions(text, {}, {}));
  ASSERT_EQ(list.size(), transaction_limit);
  // "Row i" stands on row i + 2, after the heading and counting from 1, so the last one kept, i =
  // 1999, is row 2001.
  EXPECT_EQ(list.back().text, "Row 1999");
  EXPECT_EQ(list.back().row, 2001u);
}

TEST(ListText, EncodingsAndWorkbooks) {
  // UTF-8 with byte-order marks, and the same export as Windows-1252 made by iconv.
  const std::string utf8 = "\xEF\xBB\xBF\xEF\xBB\xBF" "Dato;Beskrivelse;Beløp\n14.05.2026;Blåbær;-1,00\n";
  // Both marks have to go: one left in front of "Dato" would keep the date heading from being
  // recognised.
  const auto from_utf8 = MUST(transactions(MUST(list_text("a.csv", utf8)), {}, {}));
  EXPECT_EQ(from_utf8.at(0).text, "Blåbær");

  REQUIRE_PROGRAM("/usr/bin/iconv");
  testing_support::TempHome temp;
  const auto source = temp.path() / "utf8.csv";
  // Skips the two marks of three bytes each, since Windows-1252 has no such character. The unnamed
  // stream closes at the end of the statement, so the file is complete before iconv opens it.
  std::ofstream(source, std::ios::binary) << utf8.substr(6);
  const auto run = testing_support::run({"/usr/bin/iconv", "-f", "UTF-8", "-t", "WINDOWS-1252", source.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // This byte never occurs in valid UTF-8, so finding it proves that the input really is in the
  // other encoding.
  ASSERT_NE(run.out.find('\xF8'), std::string::npos);  // ø as one byte
  // The upper-case ending must be accepted too.
  const auto text = MUST(list_text("eksport.CSV", run.out));
  EXPECT_NE(text.find("Beløp"), std::string::npos) << text;
  const auto from_latin = MUST(transactions(text, {}, {}));
  // Whole transactions are compared, so days, amounts and row numbers must agree as well as the
  // texts.
  EXPECT_EQ(from_latin, from_utf8);
}

// A workbook is first turned into list text and then read like any other export, so both steps are
// tested together.
TEST(ListText, LibreOfficeWorkbookFirstSheetOnly) {
  const auto text = MUST(list_text("Kontoutskrift.XLSX", slurp(fixtures() / "statement_libreoffice.xlsx")));
  const auto list = MUST(transactions(text, {}, {}));
  ASSERT_EQ(list.size(), 2u) << text;
  EXPECT_EQ(list[0], (Transaction{std::nullopt, "VISA 1234 Tornvang AS OSLO", 2, -149000, ymd(2026, 5, 14)}));
  EXPECT_EQ(list[1].amount, 25050);
  // Counting transactions would not be enough, since rows of another sheet might have been skipped
  // for other reasons; the text itself must lack them.
  EXPECT_EQ(text.find("Gammel rad"), std::string::npos);
}

TEST(ListText, OpenpyxlWorkbookAndUnreadableWorkbooks) {
  // The name's ending sends this text to the workbook reader. Placed before the module check, so
  // it runs even where openpyxl is not installed.
  EXPECT_EQ(list_text("a.xlsm", "not a workbook").error().to_string(), "the Excel file could not be read");
  REQUIRE_PYTHON_MODULE("openpyxl");
  testing_support::TempHome temp;
  const auto path = temp.path() / "book.xlsx";
  // Amounts are stored as numbers here and not as text, so this covers cells without any Norwegian
  // formatting.
  const auto made = testing_support::python(
      "import openpyxl, sys\n"
      "book = openpyxl.Workbook()\n"
      "first = book.active\n"
      "first.title = 'Konto'\n"
      "first.append(['Dato', 'Tekst', 'Beløp', 'Valutabeløp'])\n"
      "first.append(['14.05.2026', 'Figma', -1301.5, 120])\n"
      "first.append(['Sum', None, -1301.5, None])\n"
      "other = book.create_sheet('Annet')\n"
      "other.append(['Dato', 'Tekst', 'Beløp'])\n"
      "other.append(['15.05.2026', 'Second sheet', -5])\n"
      "book.save(sys.argv[1])\n",
      {path.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto list = MUST(transactions(MUST(list_text("book.xlsx", slurp(path))), {}, {}));
  // The "Sum" row has an amount but no day and is skipped; the second sheet's row would read well,
  // so a count of one shows that it was left out.
  ASSERT_EQ(list.size(), 1u);
  // The number -1301.5 becomes -130150, and 120 under `Valutabeløp` becomes the foreign amount
  // 12000.
  EXPECT_EQ(list[0], (Transaction{12000, "Figma", 2, -130150, ymd(2026, 5, 14)}));
}

// The bot "Regnskap" with its folder under a temporary user home, and its chat files.
struct Desk {
  // Members are initialised in the order they are declared below, whatever the order here: the
  // home path must exist before the two variables that point into it, and these are set before the
  // bot and the Matching are made.
  Desk()
      : user(world.home.path() / "me"),
        home_env("HOME", user.c_str()),
        folders_env("ORBRAND_FOLDERS", (user / "Orbrand").c_str()),
        bot(world.bot("Regnskap")),
        matching(world.home.path(), {}, world.shared) {
    fs::create_directories(folder());
  }
  fs::path folder() const { return user / "Orbrand" / "Regnskap"; }
  // Only gives the path; a test that puts files there creates the folder first.
  fs::path chat() const { return MUST(orbrand_engine::chat_files::folder(world.home.path(), bot)); }
  // The name goes through dump(), so quotes or backslashes in it cannot break the JSON around it.
  base::Result<std::vector<Transaction>> read(std::string_view file) {
    base::json::Value args = MUST(base::json::Value::parse(R"({"file":)" + base::json::Value(file).dump() + "}"));
    return matching.read_list(bot, args, {});
  }

  // First, because the user's folder, the bot and the Matching are all built from it, and so
  // destroyed last.
  shared_test::World world;
  fs::path user;
  testing_support::ScopedEnv home_env;
  testing_support::ScopedEnv folders_env;
  std::string bot;
  Matching matching;
};

// A list of one valid row; its text tells which of several files was read.
std::string statement(std::string_view text) { return "Dato;Tekst;Beløp\n14.05.2026;" + std::string(text) + ";-1,00\n"; }

TEST(StatementFile, NamesThatAreRefused) {
  Desk desk;
  std::ofstream(desk.folder() / "transactions.csv") << statement("Mine");
  // A leading slash means the bot's own folder, not the root of the file system.
  EXPECT_EQ(MUST(desk.read("/transactions.csv")).at(0).text, "Mine");
  // Blanks around the name are trimmed before it is looked up.
  EXPECT_EQ(MUST(desk.read(" transactions.csv ")).at(0).text, "Mine");
  // Parent steps, empty parts, "." parts and hidden names are refused by their form alone, before
  // it matters whether such a file exists.
  for (const std::string_view name : {"../other.csv", "a//b.csv", ".hidden.csv", "a/./b.csv", "/", " "}) {
    SCOPED_TRACE(name);
    // Trimmed, this name is empty and so counts as not given, with a different error from a
    // refused one.
    const bool blank = name == " ";
    EXPECT_EQ(error_of(desk.read(name)), blank ? std::string("missing `file`")
                                               : "«" + std::string(name) + "» is not a file in your folder");
  }
  // A well-formed name gets this far and fails only in the lookup, which covers both the folder
  // and the chat files.
  EXPECT_EQ(error_of(desk.read("nothing.csv")), "there is no «nothing.csv» in your folder or among the files sent in the chat");
  // A value that is not a string is treated like a missing one.
  EXPECT_EQ(error_of(desk.matching.read_list(desk.bot, MUST(base::json::Value::parse(R"({"file":5})")), {})),
            "missing `file`");
}

// Chat files are stored with eight hex digits and a hyphen in front of the sent name, and are
// found by the sent name, so two of them can match one request.
TEST(StatementFile, ChatFilesNewestFirstWhenTheFolderHasNone) {
  Desk desk;
  fs::create_directories(desk.chat());
  std::ofstream(desk.chat() / "0a0a0a0a-konto.csv") << statement("Old");
  std::ofstream(desk.chat() / "1b1b1b1b-konto.csv") << statement("New");
  // Keeps its fresh write time and so is the newest of the three; if the ending were not compared
  // in full, "Other" would win.
  std::ofstream(desk.chat() / "2c2c2c2c-konto.csv.bak") << statement("Other");
  const auto now = fs::file_time_type::clock::now();
  // Set by hand, since files written one after another may get times too close to tell apart.
  fs::last_write_time(desk.chat() / "0a0a0a0a-konto.csv", now - std::chrono::hours(2));
  fs::last_write_time(desk.chat() / "1b1b1b1b-konto.csv", now - std::chrono::hours(1));
  EXPECT_EQ(MUST(desk.read("konto.csv")).at(0).text, "New");
  // Makes the file with the lower prefix the newest, which shows that the write time decides and
  // not the stored name.
  fs::last_write_time(desk.chat() / "0a0a0a0a-konto.csv", now);
  EXPECT_EQ(MUST(desk.read("konto.csv")).at(0).text, "Old");
  // The bot's own folder comes first.
  std::ofstream(desk.folder() / "konto.csv") << statement("Folder");
  EXPECT_EQ(MUST(desk.read("konto.csv")).at(0).text, "Folder");
  // A link among the chat files is not followed.
  fs::create_symlink(desk.folder() / "konto.csv", desk.chat() / "3d3d3d3d-lenke.csv");
  // The link's target is a valid list that was read just above, so only the link itself can be the
  // reason for the error.
  EXPECT_NE(error_of(desk.read("lenke.csv")), "no error");
  // The folder is the agent's: a file larger than any sent one (here a sparse 8 GiB) is not
  // read into the daemon.
  {
    std::ofstream(desk.chat() / "4e4e4e4e-stor.csv") << statement("Huge");
    // Extends the file without writing the data. The 64-bit type is needed, as 8 << 30 does not
    // fit in an int.
    fs::resize_file(desk.chat() / "4e4e4e4e-stor.csv", std::uintmax_t{8} << 30);
  }
  // The file is found and then refused for its size, so the error quotes its stored name, prefix
  // included.
  EXPECT_EQ(error_of(desk.read("stor.csv")), "«4e4e4e4e-stor.csv» is larger than a file sent in the chat can be");
}

TEST(StatementFile, LinksThatLeaveTheFolderAreNotRead) {
  Desk desk;
  // Lies in the user's home but above the bot's folder, and holds a valid list, so following the
  // link would succeed visibly.
  const auto outside = desk.user / "secret.csv";
  std::ofstream(outside) << statement("Secret");
  fs::create_symlink(outside, desk.folder() / "out.csv");
  // The same words as for a file that does not exist.
  EXPECT_EQ(error_of(desk.read("out.csv")), "there is no «out.csv» in your folder or among the files sent in the chat");
  // A sub-folder is fine; a link is not followed even where it stays inside, since whoever else
  // writes the folder of bot folders may turn it to the outside at any moment.
  fs::create_directories(desk.folder() / "2026");
  std::ofstream(desk.folder() / "2026" / "mai.csv") << statement("Inside");
  fs::create_symlink(desk.folder() / "2026" / "mai.csv", desk.folder() / "in.csv");
  EXPECT_EQ(error_of(desk.read("in.csv")), "there is no «in.csv» in your folder or among the files sent in the chat");
  // The target of the refused link reads well under its own path, so the link alone made the
  // difference.
  EXPECT_EQ(MUST(desk.read("2026/mai.csv")).at(0).text, "Inside");
  // A folder or a pipe by the name is no list.
  EXPECT_NE(error_of(desk.read("2026")), "no error");
  // Opening a pipe for reading normally waits for a writer, and there is none here: a plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((desk.folder() / "pipe.csv").c_str(), 0600), 0);
  EXPECT_EQ(error_of(desk.read("pipe.csv")), "there is no «pipe.csv» in your folder or among the files sent in the chat");
}

// Another writer swaps the list for a link to a secret and back between the check and the read:
// the call gets either the list or the refusal, never the outside one.
TEST(StatementFile, ALinkSwappedWhileReadingNeverReadsOutside) {
  Desk desk;
  const auto outside = desk.user / "secret.csv";
  std::ofstream(outside) << statement("Secret");
  std::ofstream(desk.folder() / "inside.csv") << statement("Inside");
  const auto link = desk.folder() / "swap.csv";
  // A hard link is an ordinary file to the reader, so swap.csv starts out as a list that may be
  // read.
  fs::create_hard_link(desk.folder() / "inside.csv", link);
  std::atomic<bool> done{false};
  // Works on this test's local variables by reference, so it must be joined before they go out of
  // scope.
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      const auto temporary = desk.folder() / ".swap";
      // The calls below report through this instead of throwing, since an exception leaving the
      // thread would end the whole program.
      std::error_code error;
      // Clears whatever a failed round left behind, as neither kind of link can be created over an
      // existing name.
      fs::remove(temporary, error);
      // Even rounds prepare the link to the secret, odd rounds the harmless list.
      if (i % 2 == 0) fs::create_symlink(outside, temporary, error);
      else fs::create_hard_link(desk.folder() / "inside.csv", temporary, error);
      // Renaming replaces the name in one step, so the reader finds one file or the other and
      // never a gap.
      fs::rename(temporary, link, error);
    }
  });
  int inside = 0;
  int leaked = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto got = desk.read("swap.csv");
    // Refusals count on neither side; any text other than "Inside" counts as leaked.
    if (got) ++(got.value().at(0).text == "Inside" ? inside : leaked);
  }
  // The thread is stopped and joined before the checks, so nothing is still changing the folder
  // when the test ends.
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Without this, a reader that refused all 2000 calls would pass.
  EXPECT_GT(inside, 0);
}

}  // namespace
