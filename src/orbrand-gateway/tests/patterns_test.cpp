// The shared patterns: Unicode semantics, one compilation shared by racing threads, and the cap
// on match work for texts made to make a backtracking matcher crawl.

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "orbrand_gateway/redact.hpp"

namespace {

namespace flags = orbrand_gateway::flags;
using flags::Pattern;

// The whole first match and its first group that took part.
struct Found {
  // The two strings are copies, so a result can be kept and compared after the walk over the text
  // has ended. The group is empty when neither group 1 nor group 2 took part, as with the grouped
  // account and the link below.
  std::string whole;
  std::string group;
  // Lets EXPECT_EQ compare two optionals of this type: two empty ones are equal, and an empty one
  // never equals a match.
  friend bool operator==(const Found&, const Found&) = default;
};

// Gives nothing when the callback is never run, which is how the rows that want std::nullopt check
// that a pattern does not match.
std::optional<Found> first(Pattern pattern, std::string_view text) {
  std::optional<Found> found;
  flags::each_match(pattern, text, [&](const flags::Match& match) {
    // Group 2 is asked for only when group 1 took no part. In "974760673 MVA" the number stands in
    // group 2, and it still ends up in Found::group.
    const auto group = match.group(1) ? match.group(1) : match.group(2);
    found = Found{std::string(match.text()), std::string(group.value_or(""))};
    // Returning false stops the walk, so a later match cannot overwrite the first.
    return false;
  });
  return found;
}

// Returning true from the callback keeps the walk going to the end of the text. The matches come
// back in the order they were met, without their groups.
std::vector<std::string> all(Pattern pattern, std::string_view text) {
  std::vector<std::string> found;
  flags::each_match(pattern, text, [&](const flags::Match& match) {
    found.emplace_back(match.text());
    return true;
  });
  return found;
}

TEST(Patterns, UnicodeSemantics) {
  struct Case {
    std::string_view name;
    Pattern pattern;
    std::string text;
    std::optional<Found> want;
  };
  // A row wants both the extent of the match and its group. "til 8601 11 17947." must lose the
  // word before the number and the full stop after it, and a row that wants std::nullopt fails on
  // any match.
  const Case cases[] = {
      {"case folding of Å and a no-break space as \\s", Pattern::amount_to_pay, "Å\u00a0betale: 1 250,00",
       Found{"Å\u00a0betale: 1 250,00", "1 250,00"}},
      {"an em space is white space", Pattern::amount_to_pay, "amount\u2003due 5", Found{"amount\u2003due 5", "5"}},
      {"no word boundary after ø", Pattern::kid, "øKID 12", std::nullopt},
      {"a word boundary after a space", Pattern::kid, "ø KID 12", Found{"KID 12", "12"}},
      {"\\d takes any decimal digit", Pattern::kid, "KID ١٢", Found{"KID ١٢", "١٢"}},
      {"no word boundary after æ", Pattern::organisation_number, "æorg.nr 974760673", std::nullopt},
      {"case-insensitive label", Pattern::invoice_number, "FAKTURANUMMER: a1", Found{"FAKTURANUMMER: a1", "a1"}},
      {"the account pattern is case-sensitive", Pattern::account, "no9386011117947", std::nullopt},
      {"grouped account", Pattern::account, "til 8601 11 17947.", Found{"8601 11 17947", ""}},
      {"link stops at white space beyond ASCII", Pattern::link, "https://a.no/x\u00a0y", Found{"https://a.no/x", ""}},
      {"summary lines begin lines", Pattern::ehf_invoice, "x Invoice 5, y\nInvoice 6, z", Found{"Invoice 6,", "6"}},
      {"the amount to pay in a summary", Pattern::ehf_to_pay, "Amounts: net 1.00, to pay -12.50 NOK",
       Found{"Amounts: net 1.00, to pay -12.50", "-12.50"}},
      {"the supplier in a summary", Pattern::ehf_supplier, "Supplier: Firma AS, org.nr 974 760 673",
       Found{"Supplier: Firma AS, org.nr 974 760 673", "974 760 673"}},
      {"group 2 before MVA", Pattern::organisation_number, "974760673 MVA", Found{"974760673 MVA", "974760673"}},
      {"an address", Pattern::email, "skriv til Kari.N@Firma.no.", Found{"Kari.N@Firma.no", ""}},
      {"invalid UTF-8 is read as U+FFFD", Pattern::kid, "\xff KID: 12", Found{"KID: 12", "12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first(c.pattern, c.text), c.want);
  }
}

TEST(Patterns, SpansPointIntoTheRepairedText) {
  flags::each_match(Pattern::kid, "\xff\xfe KID 12", [](const flags::Match& match) {
    EXPECT_EQ(match.subject(), "\uFFFD\uFFFD KID 12");
    // The offset counts bytes of the repaired text: two replacement characters of three bytes each
    // and one space make 7. In the bytes passed in, KID begins at offset 3.
    EXPECT_EQ(match.start(), 7u);
    EXPECT_EQ(match.text(), "KID 12");
    return true;
  });
  // Characters outside the Basic Multilingual Plane take two UTF-16 units and four bytes.
  EXPECT_EQ(all(Pattern::kid, "😀KID 1 😀 KID 2"), (std::vector<std::string>{"KID 1", "KID 2"}));
}

// A mixed reading over every pattern, the same answer wherever and whenever it runs.
std::vector<std::string> reading() {
  // Holds something for several patterns at once, and a national ID in its last line for the
  // redaction step at the end of this function.
  const std::string mail =
      "From: Kari <kari@firma.no>\nFaktura nr. 10234\nÅ betale: kr 1 250,00\nKID: 1000 0004\n"
      "Konto 8601 11 17947, NO9386011117947, org.nr 974760673 MVA, https://firma.no/f.\n"
      "Fnr 15818610006\n";
  std::vector<std::string> out;
  // Counts on the values of Pattern running from 0 without gaps and on account being the last. A
  // pattern added after account would be left out here and in the other loops written like this
  // one.
  for (int p = 0; p <= static_cast<int>(Pattern::account); ++p) {
    // The pattern's number goes in front, so the same words found by two patterns remain two
    // different entries.
    for (auto& found : all(static_cast<Pattern>(p), mail)) out.push_back(std::to_string(p) + ":" + found);
  }
  for (auto amount : orbrand_gateway::amounts_in(mail)) out.push_back(std::to_string(amount));
  if (auto invoice = flags::invoice_in(mail)) out.push_back(invoice->supplier + invoice->number);
  out.push_back(orbrand_gateway::redact::national_ids(mail).text);
  return out;
}

TEST(Patterns, EightThreadsCompilingAndMatchingAtOnceAgree) {
  // ctest runs every test in a process of its own, so the patterns are first compiled here,
  // by whichever of the racing threads gets there first.
  constexpr int threads = 8;
  // Holds each worker until eight have arrived, so that their first readings overlap instead of
  // running one after another.
  std::latch start(threads);
  // Sized before the threads start, and each thread writes only its own element. That is why no
  // lock is needed; the elements are read after the joins.
  std::vector<std::vector<std::string>> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each round replaces the result of the one before, so the comparison below sees the
      // twentieth.
      for (int round = 0; round < 20; ++round) results[t] = reading();
    });
  }
  for (auto& worker : workers) worker.join();
  // The reference is read after the joins, on one thread, when nothing else is matching.
  const auto alone = reading();
  // Keeps the comparison from passing merely because every reading came out nearly empty.
  EXPECT_GT(alone.size(), 10u);
  // reading() joins supplier and number without a separator, so this is firma.no followed by
  // 10234.
  EXPECT_NE(std::find(alone.begin(), alone.end(), "firma.no10234"), alone.end());
  for (int t = 0; t < threads; ++t) EXPECT_EQ(results[t], alone) << "thread " << t;
}

TEST(Patterns, EveryPatternCompiles) {
  for (int p = 0; p <= static_cast<int>(Pattern::account); ++p) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(flags::source(static_cast<Pattern>(p)).empty());
  }
  // Between \Q and \E the label is taken literally, so the full stop in "org.nr" matches only a
  // full stop. (?m) lets ^ match at the start of any line, not just of the text.
  EXPECT_EQ(flags::source(Pattern::ehf_supplier), R"((?m)^\QSupplier: \E.*?\Qorg.nr \E(\d{3} \d{3} \d{3}))");
}

TEST(Patterns, OrdinaryLongTextIsReadWhole) {
  // Ends in a newline, so each copy starts on a fresh line and patterns tied to line starts see
  // the same text in each copy.
  const std::string unit =
      "From: Kari <kari@firma.no>\nHei! Faktura nr. 10234 fra Firma AS, org.nr 974760673 MVA, ligger ved.\n"
      "Å betale: kr 1 250,00 til konto 8601 11 17947 innen 14 dager, KID 1000004. Se https://firma.no/f.\n"
      "Med vennlig hilsen, Kari Nordmann, tlf 22 33 44 55, ordrenummer 55512, antall 3 stk.\n";
  std::string text;
  constexpr int units = 20000;  // about 5 MB
  for (int i = 0; i < units; ++i) text += unit;
  for (int p = 0; p <= static_cast<int>(Pattern::account); ++p) {
    SCOPED_TRACE(p);
    const auto pattern = static_cast<Pattern>(p);
    // The count must grow exactly with the copies. A reading cut short by the cap would find
    // fewer, and a match formed across the seam of two copies would change the count too.
    EXPECT_EQ(all(pattern, text).size(), all(pattern, unit).size() * units);
  }
}

TEST(Patterns, LongRunsOfDigitsOrLettersEndWithinTheCap) {
  // Backtracking over such runs takes time that grows with the square of their length; the
  // cap ends the reading instead. Nothing is asserted about time, only that it ends.
  const std::string digits(300'000, '7');
  EXPECT_TRUE(orbrand_gateway::amounts_in(digits).empty());
  EXPECT_FALSE(flags::invoice_in(digits).has_value());
  // There is no @ anywhere, so no address can be completed from any starting letter.
  const std::string letters(300'000, 'a');
  EXPECT_TRUE(all(Pattern::email, letters).empty());
}

}  // namespace
