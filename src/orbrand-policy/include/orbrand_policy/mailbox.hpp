#pragma once
// One small, strict, syntactic reading of mail addresses (no look-ups, no length limits), and the
// one form every mail domain is checked and compared in.

#include <optional>
#include <string>
#include <string_view>

namespace orbrand_policy {

struct Mailbox {
  std::string name;     // display name without quotes and backslash escapes; empty when none
  std::string address;  // local part, at sign and domain exactly as written, blanks trimmed

  // One address, bare or as `Display Name <address>` (the name possibly in double quotes).
  // Nothing when the text is not exactly one mail address or is not valid UTF-8.
  static std::optional<Mailbox> parse(std::string_view text);

  // Whether a bare address has a local part and a domain holding a dot, each without white
  // space, control characters or any of @ < > ( ) [ ] , ; : \ " and not beginning or ending
  // with a dot.
  static bool valid_email(std::string_view address);

  // Whether a domain is one that mail can go to: one that mail_domain takes. What the user sets
  // (a rule's domain without its leading "*.", a bot's own address) is held to this; addresses
  // that come from outside to valid_email only.
  static bool valid_domain(std::string_view domain);
  // A bare address that valid_email takes and whose domain valid_domain takes.
  static bool reachable(std::string_view address);

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// A domain that mail can go to, in the one form it is checked, kept for comparison and matched
// in: IDNA2008 with the UTS #46 mapping, non-transitional, as the Debian libidn2 does it, then
// back in Unicode labels. So "BLÅBÆR.NO", "ｂｌåｂæｒ.no" and "xn--blbr-roah.no" are all
// "blåbær.no", while "straße.de" stays apart from "strasse.de", which is another domain. Nothing
// for a domain no mail can reach: a character IDNA refuses ("☃.no"), a malformed "xn--" label,
// one outside letters, digits and "-" once mapped ("a_b.no", "firma.no/x"), an empty label, a
// label beginning or ending with "-", one longer than 63 bytes or a name longer than 253 in its
// ASCII form, a single label, or a last label of digits only ("10.0.0.1").
std::optional<std::string> mail_domain(std::string_view domain);

// How two domains are compared: mail_domain's form, or the text in full Unicode lower case when
// it has none (a host read from outside, or a rule stored before the check), so that those still
// meet exactly as they always did. Empty for text that is not UTF-8.
std::string comparable_domain(std::string_view domain);

// A bare address as addresses are compared: the local part in full Unicode lower case, the "@",
// and comparable_domain of what follows the last "@". Text without an "@" in lower case.
std::string comparable_address(std::string_view address);

// A rule domain as it is matched: trimmed, its leading "*." kept and comparable_domain of the rest.
std::string comparable_rule_domain(std::string_view rule_domain);

// A rule domain or a bare address in full Unicode lower case, as they are kept and shown,
// unless lowering would change the domain they name ("STRAẞE.DE" is strasse.de, while
// "straße.de" is another; a last "Σ" of a label would become "ς"): then as written.
std::string lowered_rule_domain(std::string_view rule_domain);
std::string lowered_address(std::string_view address);

// Whether a recipient (anything `Mailbox::parse` accepts) is at a rule domain: the domain
// itself, or with a leading "*." that domain and all its sub-domains. Host and rule domain are
// compared as comparable_domain makes them, so a rule reaches its domain however either is
// written. An unparsable recipient is at no domain.
bool at_domain(std::string_view recipient, std::string_view rule_domain);

// Whether a rule domain can be at_domain of some address: a valid_domain, possibly after "*.".
bool valid_rule_domain(std::string_view rule_domain);

}  // namespace orbrand_policy
