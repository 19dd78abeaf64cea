// The policy records' readers and writers, compiled once for every file that reads or writes
// one (their headers declare them with BASE_JSON_EXTERN).

#include "orbrand_policy/policy.hpp"
#include "orbrand_policy/reason.hpp"

BASE_JSON_COMPILE(orbrand_policy::Rule);
BASE_JSON_COMPILE(orbrand_policy::Policy);
BASE_JSON_COMPILE(orbrand_policy::reason::DomainRule);
BASE_JSON_COMPILE(orbrand_policy::reason::Mandate);
BASE_JSON_COMPILE(orbrand_policy::reason::OnlyTo);
BASE_JSON_COMPILE(orbrand_policy::Reason);
