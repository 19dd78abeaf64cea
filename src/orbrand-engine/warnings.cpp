// The warning sentences of a proposal's flags, as the user reads them in a notification.

#include <string>

#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/proposal.hpp"

namespace orbrand_engine {
namespace {

using orbrand_ipc::FlagKind;

// The catalogue key of a flag, by its kind and for three kinds by its detail word.
std::string_view key_of(const orbrand_ipc::Flag& flag) {
  const std::string_view detail = orbrand_ipc::detail_word(flag);
  switch (flag.kind) {
    case FlagKind::Outside: return "daemon.approval.flag.outside";
    case FlagKind::FirstRecipient: return "daemon.approval.flag.first_recipient";
    case FlagKind::Lookalike: return "daemon.approval.flag.lookalike";
    case FlagKind::AccountChanged: return "daemon.approval.flag.account_changed";
    // A detail word not listed here falls to the general account sentence, so the flag still gets
    // a warning.
    case FlagKind::BadCheckDigit:
      if (detail == "iban") return "daemon.approval.flag.bad_iban";
      if (detail == "kid") return "daemon.approval.flag.bad_kid";
      if (detail == "organisation") return "daemon.approval.flag.bad_org";
      return "daemon.approval.flag.bad_account";
    case FlagKind::Confidential: return "daemon.approval.flag.confidential";
    // As with check digits, an unlisted word has a sentence of its own to fall back on, here the
    // one for an unknown organisation.
    case FlagKind::Organisation:
      if (detail == "new") return "daemon.approval.flag.org_new";
      if (detail == "deleted") return "daemon.approval.flag.org_deleted";
      if (detail == "not_vat") return "daemon.approval.flag.org_not_vat";
      if (detail == "bankrupt") return "daemon.approval.flag.org_bankrupt";
      if (detail == "winding_up") return "daemon.approval.flag.org_winding_up";
      return "daemon.approval.flag.org_unknown";
    case FlagKind::NationalId: return "daemon.approval.flag.national_id";
    case FlagKind::Invoice:
      if (detail == "double") return "daemon.approval.flag.invoice_double";
      if (detail == "amount_changed") return "daemon.approval.flag.invoice_amount_changed";
      return "daemon.approval.flag.invoice_unusual";
  }
  // Reached only by a value outside the listed kinds, as each case returns. The switch has no
  // default, which lets a compiler warn when a new kind is not handled.
  return "daemon.approval.flag.outside";
}

}  // namespace

// The meaning of `value`, `detail` and `previous` depends on the kind: `detail` is the source for
// `Outside`, the known name for `Lookalike` and the domain for `AccountChanged`. The placeholder
// names must match those in the catalogue sentence that `key_of` picks.
std::string flag_warning(const orbrand_ipc::Flag& flag) {
  const auto lang = orbrand_i18n::CURRENT.get();
  const std::string_view key = key_of(flag);
  // A missing earlier value becomes empty text, so the sentence can still be formatted.
  const std::string previous = flag.previous.value_or(std::string());
  switch (flag.kind) {
    case FlagKind::Outside:
      return orbrand_i18n::format(lang, key, {{"value", flag.value}, {"source", flag.detail}});
    case FlagKind::Lookalike:
      return orbrand_i18n::format(lang, key, {{"value", flag.value}, {"known", flag.detail}});
    case FlagKind::AccountChanged:
      return orbrand_i18n::format(lang, key, {{"value", flag.value}, {"domain", flag.detail}, {"old", previous}});
    case FlagKind::Confidential:
      return orbrand_i18n::format(lang, key, {{"source", flag.detail}, {"to", flag.value}});
    case FlagKind::NationalId: return orbrand_i18n::format(lang, key, {{"count", flag.value}});
    // The same two values serve all six organisation sentences; `previous` carries the date here.
    case FlagKind::Organisation:
      return orbrand_i18n::format(lang, key, {{"value", flag.value}, {"date", previous}});
    case FlagKind::Invoice:
      return orbrand_i18n::format(lang, key, {{"value", flag.value}, {"previous", previous}});
    // Left for the kinds whose sentence needs only the value: `FirstRecipient` and
    // `BadCheckDigit`.
    default: return orbrand_i18n::format(lang, key, {{"value", flag.value}});
  }
}

// Adds one line for each flag, in their order, then a single line for all attachments. Two flags
// with a.pdf and b.pdf add three lines, the last listing "a.pdf, b.pdf". Without either, the text
// comes back unchanged.
std::string with_warnings(std::string text, const orbrand_ipc::Action& proposal) {
  for (const auto& flag : proposal.proposal.flags) {
    text += "\n⚠ ";
    text += flag_warning(flag);
  }
  const auto& attachments = proposal.proposal.attachments;
  if (!attachments.empty()) {
    text += "\n📎 ";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      if (i > 0) text += ", ";
      text += attachments[i];
    }
  }
  return text;
}

}  // namespace orbrand_engine
