#pragma once
// Norwegian electronic invoices and credit notes (UBL 2.1 documents in the EHF format) read as a
// short plain-text summary: number and dates, both parties with their organisation numbers, how
// to pay, the totals, the VAT breakdown and the lines. A document that is none of these gives no
// summary, and the caller shows the file as text.

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace orbrand_connectors::ehf {

// The summary, lines joined with "\n"; absent when the text is no XML document (a document type
// declaration counts as none) or its root is no `Invoice` or `CreditNote` in a UBL namespace.
std::optional<std::string> read(std::string_view document);

// One line describing a `Party` element: name, organisation number or foreign ids, address.
std::string party(pugi::xml_node party);

// Walks local names separated by "/", each step taking the first child element of that name.
std::optional<pugi::xml_node> at(pugi::xml_node start, std::string_view path);
std::optional<pugi::xml_node> child(pugi::xml_node element, std::string_view local);
// The element's text trimmed; absent when missing or empty.
std::optional<std::string> text(pugi::xml_node start, std::string_view path);
// The element's trimmed text (possibly empty) and, when it has one, " " and its `currencyID`.
std::optional<std::string> amount(pugi::xml_node start, std::string_view path);
// 9 characters as 3 3 3, 11 as 4 2 5; anything else unchanged.
std::string grouped(std::string_view digits);

}  // namespace orbrand_connectors::ehf
