// The EHF summary against the example invoice and a table of small documents, each first checked
// to be well-formed by xmllint.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orbrand_connectors/ehf.hpp"
#include "attachment_files.hpp"
#include "testing/support.hpp"

namespace {

using attachment_files::fixtures;
using attachment_files::slurp;

using orbrand_connectors::ehf::read;

// Goes straight after the root's own xmlns attribute, so each piece begins with the space that
// separates attributes. Without these declarations the cac: and cbc: elements in the bodies would
// not be namespace-well-formed.
constexpr const char* ubl_namespaces =
    R"( xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2")"
    R"( xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2")";

// The root's name is used twice, as the element and inside its namespace: "CreditNote" gives the
// namespace ending in CreditNote-2.
std::string document(std::string_view root, std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) +
         " xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:" + std::string(root) + "-2\"" + ubl_namespaces + ">" +
         std::string(body) + "</" + std::string(root) + ">";
}

std::string invoice(std::string_view body) { return document("Invoice", body); }

// xmllint must take the text as well-formed XML, so the table's cases are real documents.
void expect_well_formed(const std::string& text) {
  // Without xmllint only this check is dropped; the summaries are still compared.
  if (!testing_support::have_program("/usr/bin/xmllint")) return;
  const auto checked = testing_support::run({"/usr/bin/xmllint", "--noout", "-"}, text);
  EXPECT_EQ(checked.exit_code, 0) << checked.err << text;
}

// The role is the element's name, for example AccountingSupplierParty, and `inside` is what its
// cac:Party holds.
std::string party(std::string_view role, std::string_view inside) {
  return "<cac:" + std::string(role) + "><cac:Party>" + std::string(inside) + "</cac:Party></cac:" +
         std::string(role) + ">";
}

std::string head(std::string_view first_lines) {
  return "EHF invoice (Peppol BIS Billing 3.0), read from its XML:\n" + std::string(first_lines);
}

std::string many_lines(int count) {
  std::string body;
  for (int i = 1; i <= count; ++i)
    body += "<cac:InvoiceLine><cbc:LineExtensionAmount currencyID=\"NOK\">" + std::to_string(i) +
            ".00</cbc:LineExtensionAmount><cac:Item><cbc:Name>Item " + std::to_string(i) +
            "</cbc:Name></cac:Item></cac:InvoiceLine>";
  return body;
}

// Two units at 500.00 per 10 make the line amount 100.00. The amount stays 100.00 when a test
// passes a base quantity of 1, where the product would be 1000.00, so the expected summaries show
// that the amount is quoted from the document and not calculated.
std::string priced_line(std::string_view base_quantity) {
  return "<cac:InvoiceLine><cbc:InvoicedQuantity unitCode=\"EA\">2</cbc:InvoicedQuantity>"
         "<cbc:LineExtensionAmount currencyID=\"NOK\">100.00</cbc:LineExtensionAmount>"
         "<cac:Item><cbc:Name>Paper</cbc:Name></cac:Item><cac:Price>"
         "<cbc:PriceAmount currencyID=\"NOK\">500.00</cbc:PriceAmount>" +
         std::string(base_quantity) + "</cac:Price></cac:InvoiceLine>";
}

// Holds no hint of what kind of account it is, so the summary has to tell a Norwegian one from an
// IBAN by the number alone.
std::string account(std::string_view id) {
  return "<cac:PaymentMeans><cac:PayeeFinancialAccount><cbc:ID>" + std::string(id) +
         "</cbc:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>";
}

// The fullest summary in these tests, and the one that fixes the order of its parts. The
// nine-digit organisation numbers and the eleven-digit account are grouped with spaces, and only
// the supplier is marked as VAT-registered.
TEST(EhfRead, TheExampleInvoiceGivesItsTenLines) {
  const std::string text = slurp(fixtures() / "invoice.xml");
  expect_well_formed(text);
  EXPECT_EQ(read(text),
            "EHF invoice (Peppol BIS Billing 3.0), read from its XML:\n"
            "Invoice 1001, issued 2024-03-01, due 2024-03-15, currency NOK\n"
            "Supplier: Supplier AS, org.nr 999 888 777 MVA (VAT-registered), Storgata 1, 0150 Oslo, NO\n"
            "Buyer: Buyer AS, org.nr 912 345 678\n"
            "Pay to account 1234 56 78903, KID 123456789\n"
            "Payment terms: 14 days\n"
            "Amounts: lines 1000.00 NOK, without VAT 1000.00 NOK, VAT 250.00 NOK, with VAT 1250.00 NOK, to pay "
            "1250.00 NOK\n"
            "VAT 25 % (category S) on 1000.00 NOK = 250.00 NOK\n"
            "Lines:\n"
            "1. Consulting, 2 EA × 500.00 NOK = 1000.00 NOK (VAT 25 %)\n"
            "Note: Thank you");
}

// Most documents hold just the elements their case is about, so the summary also shows that a part
// without data leaves no line behind. The first line after the heading is always there: without an
// ID it is "Invoice " with the space kept.
TEST(EhfRead, EdgeCases) {
  struct Case {
    const char* what;
    std::string xml;
    std::string summary;
  };
  // The first hundred lines as they should be printed. The case has 101, so the last one is only
  // counted in "… and 1 more lines".
  std::string hundred_lines = "Lines:";
  for (int i = 1; i <= 100; ++i)
    hundred_lines += "\n" + std::to_string(i) + ". Item " + std::to_string(i) + ", " + std::to_string(i) + ".00 NOK";
  // A base quantity equal to 1 is not mentioned, and " 1.0 " counts as 1. A quantity without a
  // price is left out too. White space is removed from an account before it is judged: "8601 11
  // 17947" becomes eleven digits and is grouped again, while dots stay and make the number an
  // IBAN. A Norwegian VAT id is recognized in lower case as well. The VAT amount comes third in
  // the example invoice, but second when only one other amount is present.
  const Case cases[] = {
      {"no ID, only the issue date", invoice("<cbc:IssueDate>2024-03-01</cbc:IssueDate>"),
       head("Invoice , issued 2024-03-01")},
      {"nothing but the root", invoice(""), head("Invoice ")},
      {"due date from the payment means",
       invoice("<cbc:ID>7</cbc:ID><cac:PaymentMeans><cbc:PaymentDueDate>2024-04-01</cbc:PaymentDueDate>"
               "</cac:PaymentMeans>"),
       head("Invoice 7, due 2024-04-01")},
      {"101 lines", invoice(many_lines(101)), head("Invoice \n" + hundred_lines + "\n… and 1 more lines")},
      {"base quantity 10", invoice(priced_line("<cbc:BaseQuantity unitCode=\"EA\">10</cbc:BaseQuantity>")),
       head("Invoice \nLines:\n1. Paper, 2 EA × 500.00 NOK per 10 EA = 100.00 NOK")},
      {"base quantity 1", invoice(priced_line("<cbc:BaseQuantity unitCode=\"EA\">1</cbc:BaseQuantity>")),
       head("Invoice \nLines:\n1. Paper, 2 EA × 500.00 NOK = 100.00 NOK")},
      {"base quantity 1.0", invoice(priced_line("<cbc:BaseQuantity> 1.0 </cbc:BaseQuantity>")),
       head("Invoice \nLines:\n1. Paper, 2 EA × 500.00 NOK = 100.00 NOK")},
      {"a line without price shows its amount alone",
       invoice("<cac:InvoiceLine><cbc:InvoicedQuantity>3</cbc:InvoicedQuantity>"
               "<cbc:LineExtensionAmount>30</cbc:LineExtensionAmount></cac:InvoiceLine>"),
       head("Invoice \nLines:\n1. , 30")},
      {"missing percent",
       invoice("<cac:TaxTotal><cac:TaxSubtotal><cbc:TaxableAmount currencyID=\"NOK\">100.00</cbc:TaxableAmount>"
               "<cbc:TaxAmount currencyID=\"NOK\">0.00</cbc:TaxAmount><cac:TaxCategory><cbc:ID>Z</cbc:ID>"
               "</cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>"),
       head("Invoice \nVAT 0 % (category Z) on 100.00 NOK = 0.00 NOK")},
      {"IBAN with spaces", invoice(account("NO93 8601 1117 947")), head("Invoice \nPay to IBAN NO9386011117947")},
      {"dots are no white space", invoice(account("8601.11.17947")), head("Invoice \nPay to IBAN 8601.11.17947")},
      {"a Norwegian account with spaces", invoice(account("8601 11 17947")),
       head("Invoice \nPay to account 8601 11 17947")},
      {"lower-case VAT id",
       invoice(party("AccountingSupplierParty",
                     "<cac:PartyName><cbc:Name>Lower AS</cbc:Name></cac:PartyName><cac:PartyTaxScheme>"
                     "<cbc:CompanyID>no999888777mva</cbc:CompanyID></cac:PartyTaxScheme>")),
       head("Invoice \nSupplier: Lower AS, org.nr 999 888 777 MVA (VAT-registered)")},
      {"Swedish party",
       invoice(party("AccountingSupplierParty",
                     "<cac:PartyName><cbc:Name>X</cbc:Name></cac:PartyName><cac:PostalAddress><cac:Country>"
                     "<cbc:IdentificationCode>SE</cbc:IdentificationCode></cac:Country></cac:PostalAddress>"
                     "<cac:PartyTaxScheme><cbc:CompanyID>SE556677889901</cbc:CompanyID></cac:PartyTaxScheme>"
                     "<cac:PartyLegalEntity><cbc:CompanyID>5566778899</cbc:CompanyID></cac:PartyLegalEntity>")),
       head("Invoice \nSupplier: X, company id 5566778899 (not Norwegian), VAT id SE556677889901, SE")},
      {"8-digit Norwegian company id",
       invoice(party("AccountingCustomerParty",
                     "<cac:PartyLegalEntity><cbc:RegistrationName>Kort AS</cbc:RegistrationName>"
                     "<cbc:CompanyID schemeID=\"0192\">12345678</cbc:CompanyID></cac:PartyLegalEntity>"
                     "<cac:PartyTaxScheme><cbc:CompanyID>NO999888777MVA</cbc:CompanyID></cac:PartyTaxScheme>")),
       head("Invoice \nBuyer: Kort AS, VAT id NO999888777MVA")},
      {"empty legal monetary total", invoice("<cac:LegalMonetaryTotal/>"), head("Invoice \nAmounts: ")},
      {"VAT amount after the first part when there is only one",
       invoice("<cac:TaxTotal><cbc:TaxAmount currencyID=\"EUR\">5</cbc:TaxAmount></cac:TaxTotal>"
               "<cac:LegalMonetaryTotal><cbc:PayableAmount>25</cbc:PayableAmount></cac:LegalMonetaryTotal>"),
       head("Invoice \nAmounts: to pay 25, VAT 5 EUR")},
      {"credit note",
       document("CreditNote",
                "<cbc:ID>CN-1</cbc:ID><cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>1001</cbc:ID>"
                "</cac:InvoiceDocumentReference></cac:BillingReference><cac:CreditNoteLine>"
                "<cbc:CreditedQuantity unitCode=\"EA\">1</cbc:CreditedQuantity>"
                "<cbc:LineExtensionAmount currencyID=\"NOK\">100.00</cbc:LineExtensionAmount>"
                "<cac:Item><cbc:Name>Refund</cbc:Name></cac:Item>"
                "<cac:Price><cbc:PriceAmount currencyID=\"NOK\">100.00</cbc:PriceAmount></cac:Price>"
                "</cac:CreditNoteLine>"),
       "EHF credit note (Peppol BIS Billing 3.0), read from its XML:\nCredit note CN-1\n"
       "Invoice it credits: 1001\nLines:\n1. Refund, 1 EA × 100.00 NOK = 100.00 NOK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comes before the comparison, so a typing error in a row is reported as malformed XML and not
    // only as a wrong summary.
    expect_well_formed(c.xml);
    EXPECT_EQ(read(c.xml), c.summary);
  }
}

TEST(EhfRead, DocumentsThatAreNoEhfGiveNoSummary) {
  // Entity a is ten characters and each of the eight after it repeats the one before ten times, so
  // &i; would expand to 10^9 characters. Apart from its document type declaration this is an
  // invoice in the right namespace, so the declaration is what has to turn it away, before
  // anything is expanded.
  const std::string billion_laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Invoice [\n<!ENTITY a \"aaaaaaaaaa\">\n"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">\n]>\n"
      "<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"><cbc:Note "
      "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">&i;</cbc:Note></Invoice>";
  // "Order" gets a proper UBL namespace from document(), so it is refused for its root alone. The
  // 200 characters of the cut document end inside the root's start tag, before the cbc prefix is
  // declared.
  const std::pair<const char*, std::string> cases[] = {
      {"no namespace", "<Invoice><ID>1</ID></Invoice>"},
      {"another namespace", "<Invoice xmlns=\"urn:example:invoice\"><ID>1</ID></Invoice>"},
      {"another root", document("Order", "<cbc:ID>1</cbc:ID>")},
      {"a prefixed root whose prefix is not declared", "<ubl:Invoice><ID>1</ID></ubl:Invoice>"},
      {"not XML", "Invoice 1001, 1250 NOK"},
      {"cut short", invoice("<cbc:ID>1</cbc:ID>").substr(0, 200)},
      {"a document type declaration", billion_laughs},
  };
  for (const auto& [what, xml] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(read(xml), std::nullopt);
  }
  // A prefixed root in the UBL namespace is read.
  const std::string prefixed =
      "<ubl:Invoice xmlns:ubl=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\""
      " xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\">"
      "<cbc:ID>9</cbc:ID></ubl:Invoice>";
  // Gives the same first line as an unprefixed root would: the namespace behind the prefix counts,
  // not the way the name is written.
  EXPECT_EQ(read(prefixed), head("Invoice 9"));
}

TEST(EhfRead, GroupingOfNumbers) {
  using orbrand_connectors::ehf::grouped;
  // Nine digits are grouped 3-3-3 like an organisation number, eleven digits 4-2-5 like a
  // Norwegian account.
  EXPECT_EQ(grouped("123456789"), "123 456 789");
  EXPECT_EQ(grouped("12345678903"), "1234 56 78903");
  // Lengths 8, 10 and 12 lie right beside the two that are grouped, and the empty string must come
  // through as well.
  for (const char* unchanged : {"", "12345678", "1234567890", "123456789012"}) EXPECT_EQ(grouped(unchanged), unchanged);
}

}  // namespace
