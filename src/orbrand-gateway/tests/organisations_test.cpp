// Organisation numbers, senders and invoices read from outside text, EHF summaries included.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orbrand_gateway/ehf_summary.hpp"
#include "orbrand_gateway/flags.hpp"

namespace {

namespace flags = orbrand_gateway::flags;
namespace ehf = orbrand_gateway::flags::ehf_summary;
using flags::Invoice;
using flags::OrgMention;

// The three lines the attachment reader writes for an EHF invoice, around some lines of its own.
std::string ehf_invoice_summary(std::string_view id, std::string_view amount) {
  // The labels come from the shared constants rather than being typed out here, so the samples
  // keep to the wording the parser looks for. The organisation number is spaced on purpose, since
  // the parser has to squeeze it.
  return "EHF invoice from Leverandør AS\n" + std::string(ehf::invoice_line) + std::string(id) +
         ", issued 2024-05-02, due 2024-05-16\n" + std::string(ehf::supplier_line) + "Leverandør AS, " +
         std::string(ehf::organisation_label) + "974 760 673\n" + std::string(ehf::amounts_line) +
         "net 1000.00, VAT 250.00, " + std::string(ehf::to_pay_label) + std::string(amount) + " NOK\nLines: 2\n";
}

std::string ehf_credit_note_summary() {
  // The first line has the credit note label in place of the invoice one, while the supplier and
  // amount lines keep their form. The supplier can therefore still be read as the sender, but the
  // summary must not count as an invoice.
  return std::string(ehf::credit_note_line) + " CN-77, issued 2024-05-02\n" + std::string(ehf::supplier_line) +
         "Leverandør AS, " + std::string(ehf::organisation_label) + "974 760 673\n" + std::string(ehf::amounts_line) +
         std::string(ehf::to_pay_label) + "-1250.00 NOK\n";
}

TEST(OrganisationsIn, FindsNumbersAfterLabelsAndBeforeMva) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> texts;
    std::vector<OrgMention> want;
  };
  // Each expected mention holds the number as written, its bare digits, whether it is valid, and
  // whether MVA follows it. The last digit is a modulus 11 check with weights 3, 2, 7, 6, 5, 4, 3,
  // 2. For 974760673 the sum is 173, which leaves 8, and 11 - 8 = 3 matches; ending in 4 it fails,
  // yet is still listed as invalid. A repeated number stays one entry, keeping its first spelling
  // and place, and gains the mark if any mention has it.
  const Case cases[] = {
      {"after Org.nr:", {"Firma AS, Org.nr: 974 760 673."}, {{"974 760 673", "974760673", true, false}}},
      {"after a long label", {"Organisasjonsnummer: 988077917"}, {{"988077917", "988077917", true, false}}},
      {"after NO, with MVA", {"NO 974760673 MVA"}, {{"974760673", "974760673", true, true}}},
      {"before MVA", {"923609016 MVA"}, {{"923609016", "923609016", true, true}}},
      {"before mva after a no-break space", {"923609016\u00a0mva"}, {{"923609016", "923609016", true, true}}},
      {"check digit fails", {"org.nr. 974760674"}, {{"974760674", "974760674", false, false}}},
      {"first digit not 8 or 9", {"org.nr 812345679"}, {{"812345679", "812345679", false, false}}},
      {"a repeat merges its VAT mark",
       {"Org.nr 923609016", "923 609 016 MVA"},
       {{"923609016", "923609016", true, true}}},
      {"order of first appearance across texts",
       {"org 988077917 og org 974760673", "org 988077917 MVA"},
       {{"988077917", "988077917", true, true}, {"974760673", "974760673", true, false}}},
      {"no label", {"974760673"}, {}},
      {"label glued to a letter before it", {"\u00e6org.nr 974760673 and BONO974760673"}, {}},
      {"ten digits", {"Org.nr 9747606731"}, {}},
      {"VAT in English is no mark", {"Org.nr 974760673, VAT"}, {{"974760673", "974760673", true, false}}},
      {"nothing", {"", "\xff\xfe"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All texts of a case go in together, since merging and order of appearance work across them.
    EXPECT_EQ(flags::organisations_in(c.texts), c.want);
  }
}

TEST(PrettyOrganisation, GroupsNineCharacters) {
  EXPECT_EQ(flags::pretty_organisation("974760673"), "974 760 673");
  // Eight or ten characters come back unchanged; the grouping is only for exactly nine.
  EXPECT_EQ(flags::pretty_organisation("97476067"), "97476067");
  EXPECT_EQ(flags::pretty_organisation("9747606730"), "9747606730");
  EXPECT_EQ(flags::pretty_organisation(""), "");
  // Nine bytes that are not nine characters are left whole rather than split inside one.
  EXPECT_EQ(flags::pretty_organisation("\u00e6\u00f8\u00e5abc"), "\u00e6\u00f8\u00e5abc");
}

TEST(SenderOf, EhfSupplierThenFromLineThenTheOneOrganisation) {
  struct Case {
    std::string_view name;
    // An owned string, because some of the texts are put together at run time.
    std::string text;
    std::optional<std::string> want;
  };
  // The sources are tried in order, and a later one counts only when the earlier ones give
  // nothing. A company address is reduced to its domain in lower case, so colleagues share one
  // key. At a public provider the whole address is kept, since the domain is shared by strangers.
  // Organisation numbers decide only when exactly one is found and it is valid; with two there is
  // no telling which one sent the text.
  const Case cases[] = {
      {"EHF summary", ehf_invoice_summary("10234", "1250.00"), "974760673"},
      {"EHF supplier beats a From line", "From: kari@firma.no\n" + ehf_invoice_summary("1", "1.00"), "974760673"},
      {"From with a display name", "From: Kari Nordmann <Kari@Firma.no>\r\nHei", "firma.no"},
      {"From at a public provider", "From: Ola <ola@gmail.com>\nHei", "ola@gmail.com"},
      {"From without an address falls to the organisations", "From: noen\nOrg.nr 974760673", "974760673"},
      {"From must begin the first line", "Hei\nFrom: kari@firma.no", std::nullopt},
      {"From in lower case is no From line", "from: kari@firma.no", std::nullopt},
      {"one valid organisation", "Faktura fra Firma AS, org.nr 974760673", "974760673"},
      {"one invalid organisation", "org.nr 974760674", std::nullopt},
      {"two organisations and no From line", "Org.nr 974760673 og org.nr 923609016", std::nullopt},
      {"nothing to go by", "Hei, her er fakturaen.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags::sender_of(c.text), c.want);
  }
}

TEST(InvoiceIn, EhfSummaryOrLabelledTextWithAKnownSender) {
  // The hyphen after the number is there to be trimmed: the expected number is 10234.
  const std::string plain = "Fakturanummer: 10234-\nÅ betale: kr 1 250,00\n";
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<Invoice> want;
  };
  // Amounts are in hundredths, so "99.5" is 9950, "1.000,50" is 100050 and "5" is 500. A number
  // from plain text is put in upper case and loses trailing punctuation, "ab-77/" giving "AB-77",
  // while one from an EHF summary stays as written. With several amounts the last readable one
  // wins: ",-" holds no digits, so 250,50 is taken over 100,00. An EHF invoice whose amount does
  // not read ends the search, even though labelled text follows. A credit note does not, and its
  // supplier line then serves as the sender for that text.
  const Case cases[] = {
      {"EHF summary", ehf_invoice_summary("10234", "1250.00"), Invoice{"974760673", "10234", 125000}},
      {"EHF invoice number kept as written", ehf_invoice_summary("inv-7/a", "99.5"), Invoice{"974760673", "inv-7/a", 9950}},
      {"EHF amount that does not read gives nothing, not the text's own label",
       ehf_invoice_summary("1", "99999999999999999999") + plain, std::nullopt},
      {"credit note reads as plain text", ehf_credit_note_summary() + plain, Invoice{"974760673", "10234", 125000}},
      {"credit note without labels", ehf_credit_note_summary(), std::nullopt},
      {"known sender", "From: Leverandør <faktura@leverandor.no>\n" + plain, Invoice{"leverandor.no", "10234", 125000}},
      {"unknown sender", plain, std::nullopt},
      {"sender by organisation number", "Leverandør AS, org.nr 974760673\n" + plain,
       Invoice{"974760673", "10234", 125000}},
      {"number in upper case", "From: a@firma.no\nInvoice no. ab-77/\nAmount due: 10.00", Invoice{"firma.no", "AB-77", 1000}},
      {"a candidate without a digit is skipped",
       "From: a@firma.no\nInvoice number: ABC\nFakturanr 991\nTotal due: 5", Invoice{"firma.no", "991", 500}},
      {"the last amount to pay that reads",
       "From: a@firma.no\nInvoice #12\nAmount due: 100,00\nBalance due: 250,50\nTil betaling: ,-",
       Invoice{"firma.no", "12", 25050}},
      {"amount with VAT words", "From: a@firma.no\nFaktura nr. 5\nÅ betale inkl. mva.: kr 1.000,50",
       Invoice{"firma.no", "5", 100050}},
      {"no amount", "From: a@firma.no\nFakturanummer: 10234", std::nullopt},
      {"no invoice number", "From: a@firma.no\nÅ betale: 100", std::nullopt},
      {"label glued to a word", "From: a@firma.no\nXfakturanummer: 10234\nÅ betale: 100", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole optional, so a case wanting nothing fails if even a partly filled invoice
    // comes back.
    EXPECT_EQ(flags::invoice_in(c.text), c.want);
  }
}

}  // namespace
