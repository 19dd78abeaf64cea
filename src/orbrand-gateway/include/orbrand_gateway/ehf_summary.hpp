#pragma once
// The three lines of the text summary written for an EHF invoice that the invoice readers rely
// on. The attachment reader writes them and the readers here find them again, so both take
// their words from this one place.
//
//   Invoice 10234, issued 2024-05-02, due 2024-05-16
//   Supplier: Leverandør AS, org.nr 974 760 673
//   Amounts: net 1000.00, VAT 250.00, to pay 1250.00 NOK

#include <string_view>

namespace orbrand_gateway::flags::ehf_summary {

// Begins the first line of an invoice, followed by its ID and a comma.
inline constexpr std::string_view invoice_line = "Invoice ";
// Begins the first line of a credit note instead; the invoice readers do not take it as one.
inline constexpr std::string_view credit_note_line = "Credit note";
// Begins the supplier line, which names the organisation number after `organisation_label` as
// three groups of three digits separated by single spaces.
inline constexpr std::string_view supplier_line = "Supplier: ";
inline constexpr std::string_view organisation_label = "org.nr ";
// Begins the amounts line, where the amount to pay follows `to_pay_label` as a plain decimal
// number with a point, optionally followed by a space and the currency.
inline constexpr std::string_view amounts_line = "Amounts: ";
inline constexpr std::string_view to_pay_label = "to pay ";

}  // namespace orbrand_gateway::flags::ehf_summary
