/*
 * Turns the XML of a UBL invoice or credit note into a plain-text summary. read() is the guarded
 * way in: it has the document parsed, its root checked for namespace and name, and the root's
 * children indexed once, and then the lines are put together in a fixed order from heading to
 * note. Small path helpers fetch each value, and a missing element usually just drops its part of
 * the text. Amounts are shown as written and never recalculated. Nodes and name views point into
 * the parsed document, so they must not outlive it.
 */
#include "orbrand_connectors/ehf.hpp"

#include <charconv>
#include <cstddef>
#include <vector>

#include "base/utf8.hpp"
#include "xml_read.hpp"

namespace orbrand_connectors::ehf {
namespace {

// The words and element names in which the two document types differ, so the rest of the code can
// serve both. `line` and `quantity` are local names, without a prefix.
struct Kind {
  std::string_view title;
  std::string_view label;
  std::string_view line;
  std::string_view quantity;
};
constexpr Kind invoice{"invoice", "Invoice", "InvoiceLine", "InvoicedQuantity"};
constexpr Kind credit_note{"credit note", "Credit note", "CreditNoteLine", "CreditedQuantity"};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::size_t size = 0;
  // Counts one separator too many, which only reserves a little more than is needed.
  for (const auto& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

// Changes ASCII letters only. The bytes of longer UTF-8 characters lie outside a to z and pass
// through untouched, whatever the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Drops everything but ASCII digits: "NO 987 654 321 MVA" gives "987654321".
std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Byte offsets of each character's start, and the text's end.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  // decode() moves `pos` past one character, and that is what brings the loop to its end.
  while (pos < text.size()) {
    starts.push_back(pos);
    (void)base::utf8::decode(text, pos);
  }
  // With this last entry, character k runs from starts[k] to starts[k + 1] and the number of
  // characters is size() - 1. Empty text gives one entry and so zero characters.
  starts.push_back(text.size());
  return starts;
}

// The element's text trimmed, then " " and its `unitCode`, trimmed again ("2 EA", or "2").
std::string measured(pugi::xml_node element) {
  std::string out = trimmed(xml::own_text(element).value_or(""));
  out += ' ';
  // pugixml gives an empty string for a missing attribute; the space added before it is then
  // trimmed away.
  out += element.attribute("unitCode").value();
  return trimmed(out);
}

// Tells two things apart: whether the whole text is a number, and whether that number is 1. "1.00"
// and "+1" are both; "100" is only a number; "1 EA" is neither, because characters are left over.
bool reads_as_one(std::string_view text, bool& is_number) {
  double value = 0;
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so one is taken off first. A lone "+"
  // leaves nothing and does not count as a number.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  is_number = error == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  return is_number && value == 1.0;
}

// Builds a line such as "1. Consulting, 2 HUR × 500.00 NOK = 1000.00 NOK (VAT 25 %)". The number
// is the position given by the caller, not an ID from the document.
std::string item_line(pugi::xml_node line, const Kind& kind, std::size_t number) {
  std::string out = std::to_string(number) + ". " + text(line, "Item/Name").value_or("");
  const pugi::xml_node quantity = xml::child(line, kind.quantity);
  std::optional<std::string> price = amount(line, "Price/PriceAmount");
  if (price) {
    if (const auto base = at(line, "Price/BaseQuantity")) {
      bool is_number = false;
      // The base quantity is worth showing only when the price is for something other than one
      // unit: a base of 100 EA gives "500.00 NOK per 100 EA". A base of 1, or one that is not a
      // number, leaves the price as it is.
      const bool one = reads_as_one(trimmed(xml::own_text(*base).value_or("")), is_number);
      if (is_number && !one) *price += " per " + measured(*base);
    }
  }
  const std::string total = amount(line, "LineExtensionAmount").value_or("");
  // The multiplication needs both sides; when either is missing, only the line's total is shown.
  if (quantity && price)
    out += ", " + measured(quantity) + " × " + *price + " = " + total;
  else
    out += ", " + total;
  if (const auto percent = text(line, "Item/ClassifiedTaxCategory/Percent")) out += " (VAT " + *percent + " %)";
  return out;
}

// Makes one line from an account, a KID or both, and nothing when neither is there. White space in
// the account is dropped first. If only digits remain it is shown as an account, so "1234 5678903"
// becomes "Pay to account 1234 56 78903"; anything else is shown as an IBAN.
std::optional<std::string> payment_line(pugi::xml_node means) {
  std::vector<std::string> parts;
  if (const auto account = text(means, "PayeeFinancialAccount/ID")) {
    std::string compact;
    bool all_digits = true;
    std::size_t pos = 0;
    while (pos < account->size()) {
      const std::size_t start = pos;
      const auto cp = base::utf8::decode(*account, pos);
      if (cp && base::utf8::is_white_space(*cp)) continue;
      // Copies the original bytes, not the decoded character, so bytes that do not decode are kept
      // as they stand. They also count as something other than a digit.
      compact.append(*account, start, pos - start);
      if (!cp || *cp < U'0' || *cp > U'9') all_digits = false;
    }
    parts.push_back(all_digits ? "Pay to account " + grouped(compact) : "Pay to IBAN " + compact);
  }
  if (const auto kid = text(means, "PaymentID")) parts.push_back("KID " + *kid);
  if (parts.empty()) return std::nullopt;
  return join(parts, ", ");
}

std::string amounts_line(pugi::xml_node total, const std::optional<std::string>& vat) {
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {"lines", "LineExtensionAmount"}, {"without VAT", "TaxExclusiveAmount"},
      {"with VAT", "TaxInclusiveAmount"}, {"already paid", "PrepaidAmount"},
      {"rounded by", "PayableRoundingAmount"}, {"to pay", "PayableAmount"}};
  std::vector<std::string> parts;
  // The table's order is the order of the output, and amounts the document lacks are skipped.
  for (const auto& [label, element] : labels)
    if (const auto value = amount(total, element)) parts.push_back(std::string(label) + " " + *value);
  if (vat) {
    // The VAT goes after the first two amounts, normally "lines" and "without VAT", so that it
    // reads just before "with VAT". The place is counted and not looked up by label; with fewer
    // than two amounts it goes last, which also keeps the insert position within the list.
    const auto where = std::min<std::size_t>(parts.size(), 2);
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(where), "VAT " + *vat);
  }
  return "Amounts: " + join(parts, ", ");
}

// The root's children by local name, gathered in one pass: a long invoice has thousands of
// children, and most root paths would otherwise walk past all of them.
struct RootIndex {
  // Holds the first child of each name. The names are views into the document, and lookups walk
  // this list, which stays short because no name is entered twice.
  std::vector<std::pair<std::string_view, pugi::xml_node>> first;  // in document order
  std::vector<pugi::xml_node> payment_means;
  std::vector<pugi::xml_node> lines;

  RootIndex(pugi::xml_node root, std::string_view line_element) {
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
      if (node.type() != pugi::node_element) continue;
      const std::string_view local = xml::local_name(node.name());
      // Item lines are kept only in `lines`; looking up their name with operator[] finds nothing.
      // Keeping them out also spares thousands of comparisons with the names already seen.
      if (local == line_element) {
        lines.push_back(node);
        continue;
      }
      // Goes into both lists: all of them are needed for the payment lines, while the due date is
      // read from the first.
      if (local == "PaymentMeans") payment_means.push_back(node);
      bool seen = false;
      for (const auto& entry : first) seen = seen || entry.first == local;
      if (!seen) first.emplace_back(local, node);
    }
  }

  // A name that is not there gives an empty node, which tests false.
  pugi::xml_node operator[](std::string_view local) const {
    for (const auto& [name, node] : first)
      if (name == local) return node;
    return {};
  }
};

}  // namespace

// Turns pugixml's empty node into an empty optional.
std::optional<pugi::xml_node> child(pugi::xml_node element, std::string_view local) {
  const pugi::xml_node found = xml::child(element, local);
  if (!found) return std::nullopt;
  return found;
}

// Follows one child per step and never goes back to try a sibling. For "Item/Name" it moves to
// Item, cuts the path down to "Name", and returns that child because no slash is left.
std::optional<pugi::xml_node> at(pugi::xml_node start, std::string_view path) {
  pugi::xml_node node = start;
  while (true) {
    const auto slash = path.find('/');
    node = xml::child(node, path.substr(0, slash));
    if (!node) return std::nullopt;
    if (slash == std::string_view::npos) return node;
    path.remove_prefix(slash + 1);
  }
}

namespace {

// A missing element, one without text and one with only white space all give nullopt, so callers
// need a single test to leave a part out.
std::optional<std::string> text_of(std::optional<pugi::xml_node> element) {
  if (!element) return std::nullopt;
  const auto own = xml::own_text(*element);
  if (!own) return std::nullopt;
  std::string value = trimmed(*own);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> amount_of(std::optional<pugi::xml_node> element) {
  if (!element) return std::nullopt;
  const auto own = xml::own_text(*element);
  if (!own) return std::nullopt;
  std::string value = trimmed(*own);
  if (const pugi::xml_attribute currency = element->attribute("currencyID")) {
    value += ' ';
    value += currency.value();
  }
  return value;
}

}  // namespace

std::optional<std::string> text(pugi::xml_node start, std::string_view path) { return text_of(at(start, path)); }

std::optional<std::string> amount(pugi::xml_node start, std::string_view path) { return amount_of(at(start, path)); }

// Nine characters are split 3-3-3 ("987 654 321") and eleven 4-2-5 ("1234 56 78903"); other
// lengths come back unchanged. It counts characters and not bytes, so a cut never falls inside a
// UTF-8 character.
std::string grouped(std::string_view digits) {
  const auto starts = char_starts(digits);
  const std::size_t count = starts.size() - 1;
  auto piece = [&](std::size_t from, std::size_t to) {
    return std::string(digits.substr(starts[from], starts[to] - starts[from]));
  };
  if (count == 9) return piece(0, 3) + " " + piece(3, 6) + " " + piece(6, 9);
  if (count == 11) return piece(0, 4) + " " + piece(4, 6) + " " + piece(6, 11);
  return std::string(digits);
}

// Describes a supplier or buyer in one line: name, registration, then address. The trading name is
// preferred and the registered name is the fallback.
std::string party(pugi::xml_node party) {
  std::string out = text(party, "PartyName/Name").value_or(text(party, "PartyLegalEntity/RegistrationName").value_or(""));

  const auto vat = text(party, "PartyTaxScheme/CompanyID");
  const std::string vat_upper = ascii_upper(vat.value_or(""));
  const bool vat_norwegian = vat_upper.size() >= 2 && vat_upper.starts_with("NO");
  const bool registered = vat_norwegian && vat_upper.size() >= 3 && vat_upper.ends_with("MVA");
  const auto country = text(party, "PostalAddress/Country/IdentificationCode");
  // A party without a country code is taken to be in Norway.
  const bool in_norway = !country || ascii_upper(*country) == "NO";

  const std::string vat_digits = vat_norwegian ? digits_of(vat_upper) : std::string();
  // The digits of a Norwegian VAT id serve as the organisation number until a Norwegian legal id
  // replaces them below.
  std::string digits = vat_digits;
  std::optional<std::string> foreign;
  if (const auto legal = at(party, "PartyLegalEntity/CompanyID")) {
    const pugi::xml_attribute scheme = legal->attribute("schemeID");
    // A schemeID, when present, decides alone; the country is asked only without one.
    const bool norwegian = scheme ? std::string_view(scheme.value()) == "0192" : in_norway;
    const auto own = xml::own_text(*legal);
    if (norwegian) {
      if (own) digits = digits_of(*own);
    } else if (own) {
      if (std::string id = trimmed(*own); !id.empty()) foreign = std::move(id);
    }
  }

  // Only exactly nine digits are shown as an organisation number: "NO987654321MVA" gives "org.nr
  // 987 654 321 MVA (VAT-registered)". The foreign id and the raw VAT id are written only when
  // there are no such nine digits.
  if (digits.size() == 9) {
    out += ", org.nr " + grouped(digits);
    if (registered) out += " MVA (VAT-registered)";
  } else {
    if (foreign) out += ", company id " + *foreign + " (not Norwegian)";
    if (vat) out += ", VAT id " + *vat;
  }

  std::vector<std::string> address;
  if (auto street = text(party, "PostalAddress/StreetName")) address.push_back(std::move(*street));
  const auto zone = text(party, "PostalAddress/PostalZone");
  const auto city = text(party, "PostalAddress/CityName");
  // Postcode and city share one part ("0150 Oslo"); when only one of them is there, it stands
  // alone.
  if (zone && city)
    address.push_back(*zone + " " + *city);
  else if (zone || city)
    address.push_back(zone ? *zone : *city);
  if (country) address.push_back(*country);
  if (!address.empty()) out += ", " + join(address, ", ");
  return out;
}

namespace {

std::optional<std::string> summary_of(std::string_view document) {
  // Must stay alive for the whole function: the index and every node below point into it. The
  // finished lines are copies.
  pugi::xml_document parsed;
  if (!xml::parse(parsed, document)) return std::nullopt;
  const pugi::xml_node root = parsed.document_element();
  const std::string_view qualified(root.name());
  // "ubl:Invoice" has the prefix "ubl". A name without a colon gives an empty prefix, with which
  // the default namespace is looked up.
  const auto colon = qualified.rfind(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
  const auto uri = xml::namespace_uri(root, prefix);
  // Matching a part of the namespace lets invoices and credit notes through the same test; the
  // local name then decides which of the two it is.
  if (!uri || uri->find("ubl:schema:xsd") == std::string_view::npos) return std::nullopt;
  const std::string_view local = xml::local_name(root.name());
  const Kind* kind = local == "Invoice" ? &invoice : local == "CreditNote" ? &credit_note : nullptr;
  if (!kind) return std::nullopt;

  const RootIndex index(root, kind->line);
  // A path from the root, its first step taken from the index.
  auto root_at = [&](std::string_view path) -> std::optional<pugi::xml_node> {
    const auto slash = path.find('/');
    const pugi::xml_node first = index[path.substr(0, slash)];
    if (!first) return std::nullopt;
    if (slash == std::string_view::npos) return first;
    return at(first, path.substr(slash + 1));
  };
  auto root_text = [&](std::string_view path) { return text_of(root_at(path)); };

  std::vector<std::string> lines;
  lines.push_back("EHF " + std::string(kind->title) + " (Peppol BIS Billing 3.0), read from its XML:");

  std::string heading = std::string(kind->label) + " " + root_text("ID").value_or("");
  if (const auto issued = root_text("IssueDate")) heading += ", issued " + *issued;
  auto due = root_text("DueDate");
  // Falls back on the first PaymentMeans when the root has no due date of its own.
  if (!due) due = root_text("PaymentMeans/PaymentDueDate");
  if (due) heading += ", due " + *due;
  if (const auto currency = root_text("DocumentCurrencyCode")) heading += ", currency " + *currency;
  lines.push_back(std::move(heading));

  if (const auto supplier = root_at("AccountingSupplierParty/Party")) lines.push_back("Supplier: " + party(*supplier));
  if (const auto buyer = root_at("AccountingCustomerParty/Party")) lines.push_back("Buyer: " + party(*buyer));

  static constexpr std::pair<std::string_view, std::string_view> references[] = {
      {"Buyer's reference", "BuyerReference"},
      {"Order", "OrderReference/ID"},
      {"Invoice it credits", "BillingReference/InvoiceDocumentReference/ID"}};
  for (const auto& [label, path] : references)
    if (const auto value = root_text(path)) lines.push_back(std::string(label) + ": " + *value);

  for (const pugi::xml_node means : index.payment_means)
    if (auto line = payment_line(means)) lines.push_back(std::move(*line));

  if (const auto terms = root_text("PaymentTerms/Note")) lines.push_back("Payment terms: " + *terms);
  if (const pugi::xml_node total = index["LegalMonetaryTotal"])
    lines.push_back(amounts_line(total, amount_of(root_at("TaxTotal/TaxAmount"))));

  if (const pugi::xml_node tax = index["TaxTotal"]) {
    for (pugi::xml_node sub = tax.first_child(); sub; sub = sub.next_sibling()) {
      // Skips comments, stray text and the other children of TaxTotal. Each subtotal gives a line
      // such as "VAT 25 % (category S) on 1000.00 NOK = 250.00 NOK", with 0 for a missing
      // percentage.
      if (sub.type() != pugi::node_element || xml::local_name(sub.name()) != "TaxSubtotal") continue;
      lines.push_back("VAT " + text(sub, "TaxCategory/Percent").value_or("0") + " % (category " +
                      text(sub, "TaxCategory/ID").value_or("") + ") on " + amount(sub, "TaxableAmount").value_or("") +
                      " = " + amount(sub, "TaxAmount").value_or(""));
    }
  }

  // Keeps the summary of a very long invoice within bounds: of 250 lines, 1 to 100 are shown,
  // followed by "… and 150 more lines".
  constexpr std::size_t shown_lines = 100;
  if (!index.lines.empty()) lines.push_back("Lines:");
  for (std::size_t k = 0; k < index.lines.size() && k < shown_lines; ++k)
    lines.push_back(item_line(index.lines[k], *kind, k + 1));
  if (index.lines.size() > shown_lines)
    lines.push_back("… and " + std::to_string(index.lines.size() - shown_lines) + " more lines");

  if (const auto note = root_text("Note")) lines.push_back("Note: " + *note);
  return join(lines, "\n");
}

}  // namespace

// nullopt covers both a failure and a document that is not a UBL invoice or credit note; the
// caller cannot tell them apart.
std::optional<std::string> read(std::string_view document) {
  // Outside text: a failure beneath (memory, most likely) makes no summary, and the file is
  // shown as text.
  try {
    return summary_of(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace orbrand_connectors::ehf
