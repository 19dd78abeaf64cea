#pragma once
// One small, strict, syntactic reading of mail addresses: no look-ups, no length limits.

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

  // Whether a domain is one that mail can go to: what valid_email asks of a domain part, and no
  // empty label ("firma..no"), no label beginning or ending with "-" ("-firma.no") and no "*",
  // which no host name has. What the user sets (a rule's domain without its leading "*.", a
  // bot's own address) is held to this; addresses that come from outside to valid_email only.
  static bool valid_domain(std::string_view domain);
  // A bare address that valid_email takes and whose domain valid_domain takes.
  static bool reachable(std::string_view address);

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Whether a recipient (anything `Mailbox::parse` accepts) is at a rule domain: the domain
// itself, or with a leading "*." that domain and all its sub-domains. Host and rule domain are
// both compared in full Unicode lower case, so "BLÅBÆR.NO" is the rule of mail to blåbær.no.
// An unparsable recipient is at no domain.
bool at_domain(std::string_view recipient, std::string_view rule_domain);

// Whether a rule domain can be at_domain of some address: a valid_domain, possibly after "*.".
bool valid_rule_domain(std::string_view rule_domain);

}  // namespace orbrand_policy
