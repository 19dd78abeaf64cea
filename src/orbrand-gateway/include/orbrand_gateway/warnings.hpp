#pragma once
// Pieces of the model-free warnings on proposals that stand on their own: the check-digit step
// and the small formats and comparisons the warnings use. `Core::flags_for` puts them together.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbrand_ipc/proposal.hpp"
#include "orbrand_ipc/status.hpp"

namespace orbrand_gateway {

// At most this many organisation mentions and invoices are examined per proposal.
inline constexpr std::size_t max_examined = 6;

namespace flags {

// Account numbers and IBANs of the values (each tested once; one labelled as a KID is tested
// only as a KID), then the KIDs of the strings: a `bad_check_digit` warning for each whose check
// digits fail, in that order.
std::vector<orbrand_ipc::Flag> bad_check_digits(const std::vector<std::string>& strings,
                                                const std::vector<std::pair<std::string, bool>>& values);

}  // namespace flags

// An earlier account as shown beside a changed one: 11 digits as "4 2 5" groups, anything else
// upper-cased in groups of four.
std::string formatted_account(std::string_view account);

// Edit distance in Unicode scalar values (insertion, deletion, substitution each 1).
std::size_t edit_distance(std::string_view a, std::string_view b);

// Whether a recipient's domain resembles a known one: the same look-alike form, or an edit
// distance of at most 1 (known domain of at most 7 bytes) or 2 (longer).
bool resembles(std::string_view domain, std::string_view known);

// The mail domains a text of the user names: after the "@" of an address, and bare domains such
// as "*.example.no." written without their wildcard and trailing point, as domains are compared
// (`orbrand_policy::comparable_domain`).
void domains_in(std::string_view text, std::vector<std::string>& out);

// The organisation's label: "{name} ({number})" or the grouped number alone.
std::string organisation_label(const orbrand_ipc::OrgStatus& status, std::string_view number);

// The warnings a register status gives: none, one of "unknown", "deleted", "bankrupt",
// "winding_up", or "not_vat" (with the VAT mark) and/or "new" (founded less than 60 days before
// today, a year-month-day date; its previous is the date as day.month.year).
std::vector<orbrand_ipc::Flag> organisation_flags(const orbrand_ipc::OrgStatus& status, std::string_view number,
                                                  bool vat_mark, int today_year, unsigned today_month,
                                                  unsigned today_day);

}  // namespace orbrand_gateway
