#pragma once
// What the user is shown to decide on, with the model-free warnings the proposal checks found.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orbrand_ipc {

// What a warning is about. What `value`, `detail` and `previous` carry depends on the kind.
enum class FlagKind : std::uint8_t {
  Outside,         // value: a value taken from outside text; detail: where it came from
  FirstRecipient,  // value: a recipient nothing was sent to before
  Lookalike,       // value: the look-alike recipient; detail: the known one it resembles
  AccountChanged,  // value: the new account; detail: the sender's domain; previous: the old account
  BadCheckDigit,   // value: the number; detail: "account", "iban", "kid" or "organisation"
  Confidential,    // value: the outside recipients ("" when unseen); detail: what was read
  Organisation,    // value: the number; detail: "deleted", "bankrupt", "winding_up", "not_vat",
                   // "new" (previous: the founding date) or "unknown"
  NationalId,      // value: how many identity numbers were put back, in digits
  Invoice,         // value: the invoice number; detail: "double", "amount_changed" or "unusual";
                   // previous: the other invoice, the earlier amount or the usual amount
};

struct Flag {
  FlagKind kind = FlagKind::Outside;
  std::string value;
  std::string detail;                   // "" when the kind has nothing to add
  std::optional<std::string> previous;  // an earlier value to compare with

  friend bool operator==(const Flag&, const Flag&) = default;
};

struct Proposal {
  std::string title;                    // the heading of its card
  std::vector<std::string> recipients;  // mail addresses as the connector gives them
  std::optional<std::string> subject;
  std::string body;                      // what the user reviews
  std::vector<std::string> attachments;  // one line per file: its name and size
  std::vector<Flag> flags;               // in the order the checks found them

  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// "outside", "first_recipient", "lookalike", "account_changed", "bad_check_digit",
// "confidential", "organisation", "national_id", "invoice".
std::string_view wire_name(FlagKind kind) noexcept;
// The exact wire value, or the reader's "unknown variant" error.
base::Result<FlagKind> flag_kind_from_wire(std::string_view text);

// The flag's detail as the flag texts read it: for "bad_check_digit", "organisation" and
// "invoice" a word outside the kind's list reads as "account", "unknown" and "unusual"; other
// kinds keep their detail as it is.
std::string_view detail_word(const Flag& flag) noexcept;

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::FlagKind> = base::json::enumeration<orbrand_ipc::FlagKind>(
    "outside", "first_recipient", "lookalike", "account_changed", "bad_check_digit", "confidential", "organisation",
    "national_id", "invoice");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Flag> = base::json::record(
    "Flag",
    base::json::field("kind", &orbrand_ipc::Flag::kind),
    base::json::field("value", &orbrand_ipc::Flag::value),
    base::json::field("detail", &orbrand_ipc::Flag::detail, base::json::default_when_missing),
    base::json::field("previous", &orbrand_ipc::Flag::previous, base::json::omit_when_absent));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Proposal> = base::json::record(
    "Proposal",
    base::json::field("title", &orbrand_ipc::Proposal::title),
    base::json::field("recipients", &orbrand_ipc::Proposal::recipients, base::json::default_when_missing),
    base::json::field("subject", &orbrand_ipc::Proposal::subject),
    base::json::field("body", &orbrand_ipc::Proposal::body, base::json::default_when_missing),
    base::json::field("attachments", &orbrand_ipc::Proposal::attachments, base::json::omit_when_empty),
    base::json::field("flags", &orbrand_ipc::Proposal::flags, base::json::omit_when_empty));

// Compiled once, in proposal.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Flag);
BASE_JSON_EXTERN(orbrand_ipc::Proposal);
