#pragma once
// Turns one tool call into a decision with its reason, without any model.

#include <optional>
#include <span>
#include <string>

#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/mandate.hpp"
#include "orbrand_policy/policy.hpp"
#include "orbrand_policy/reason.hpp"

namespace orbrand_policy {

// The limits of a run that works on a task delegated by another bot. In memory only.
struct Bound {
  Policy giver_policy;
  std::optional<std::string> only_to;  // a mail domain every recipient of a sent mail must be at
  Mandate mandate = Mandate::Look;

  friend bool operator==(const Bound&, const Bound&) = default;
};

struct Outcome {
  Decision decision = Decision::Propose;
  Reason reason;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The decision the bot's own rules give a call. `recipients` are mail addresses as the
// connector gives them, possibly "Name <address>"; one that is not a mail address is at no domain.
// Never fails.
Outcome explain(ActionClass klass, const Policy& policy, std::span<const std::string> recipients);

// `explain`, then the bound's limits tried in the order only-to, mandate, giver; the first that
// makes the decision stricter is reported. A call already proposed keeps its own reason.
// Without a bound this is exactly `explain`. Never fails.
Outcome explain_bounded(ActionClass klass, const Policy& policy, const std::optional<Bound>& bound,
                        std::span<const std::string> recipients);

}  // namespace orbrand_policy
