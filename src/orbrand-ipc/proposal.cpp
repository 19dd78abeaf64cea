/*
 * Turns flag kinds into wire names and back, and narrows a flag's detail to the words known for
 * its kind.
 */
#include "orbrand_ipc/proposal.hpp"

#include <algorithm>
#include <initializer_list>

namespace orbrand_ipc {

std::string_view wire_name(FlagKind kind) noexcept { return base::json::wire_name(kind); }

base::Result<FlagKind> flag_kind_from_wire(std::string_view text) {
  return base::json::from_wire_name<FlagKind>(text);
}

namespace {

std::string_view one_of(std::string_view detail, std::initializer_list<std::string_view> known,
                        std::string_view otherwise) {
  return std::find(known.begin(), known.end(), detail) != known.end() ? detail : otherwise;
}

}  // namespace

// A detail outside the list becomes the kind's fallback: for BadCheckDigit "iban" stays and "foo"
// becomes "account". Kinds without a list return their detail unchecked. The view may point into
// the flag, so the flag must outlive it.
std::string_view detail_word(const Flag& flag) noexcept {
  switch (flag.kind) {
    case FlagKind::BadCheckDigit: return one_of(flag.detail, {"account", "iban", "kid", "organisation"}, "account");
    case FlagKind::Organisation:
      return one_of(flag.detail, {"deleted", "bankrupt", "winding_up", "not_vat", "new", "unknown"}, "unknown");
    case FlagKind::Invoice: return one_of(flag.detail, {"double", "amount_changed", "unusual"}, "unusual");
    default: return flag.detail;
  }
}

}  // namespace orbrand_ipc

// The readers and writers their header declares compiled here, once.
BASE_JSON_COMPILE(orbrand_ipc::Flag);
BASE_JSON_COMPILE(orbrand_ipc::Proposal);
