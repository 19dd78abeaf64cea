#pragma once
// What the store's operations on skills, connections and the facts met in outside text take
// and give, where no shared record fits.

#include <cstdint>
#include <string>

#include "base/instant.hpp"
#include "orbrand_ipc/status.hpp"

namespace orbrand_store {

// What the skills tool hands over once the user approved a skill.
struct NewSkill {
  std::string bot;
  std::string name;
  std::string steps;
  std::string check;
  std::string boundary;
  std::string on_failure;
};

// A connection taken away from a bot.
struct RemovedConnection {
  std::string account;
  // Whether another bot still works as this account on the same connector; only when none does
  // may its login leave the vault.
  bool still_used = false;

  friend bool operator==(const RemovedConnection&, const RemovedConnection&) = default;
};

struct SeenInvoice {
  std::string number;
  std::int64_t amount = 0;  // hundredths of the currency unit
  base::Instant first_seen;

  friend bool operator==(const SeenInvoice&, const SeenInvoice&) = default;
};

// Which side of a met (counterparty, bank account) pair a lookup starts from.
enum class SeenBy : std::uint8_t {
  Counterparty,  // gives the accounts met with a counterparty
  Account,       // gives the counterparties met with an account number
};

// The other side of a met pair, and when the pair was first met.
struct SeenPair {
  std::string other;
  base::Instant first_seen;

  friend bool operator==(const SeenPair&, const SeenPair&) = default;
};

// A business-register record as stored, with the time it was fetched; the caller judges its age.
struct StoredOrganisation {
  orbrand_ipc::OrgStatus status;
  base::Instant fetched_at;

  friend bool operator==(const StoredOrganisation&, const StoredOrganisation&) = default;
};

}  // namespace orbrand_store
