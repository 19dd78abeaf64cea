// explain_bounded for one tool call: 20 rules, 5 recipients, a delegated task's bound.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbrand_policy/explain.hpp"

namespace {

using namespace orbrand_policy;

// A busy bot: rules for every class, domain rules for send at several domains, the
// covering ones late in the list so every recipient is tested against most of them.
Policy twenty_rules(const std::string& domain) {
  Policy p;
  const char* others[] = {"partner.org", "*.vendor.net", "Clients.EXAMPLE", "*.mail.partner.org",
                          "elsewhere.no", "*.supplier.co.uk", "bank.example", "*.lists.example.org"};
  for (ActionClass c : all_action_classes) p.rules.push_back({c, std::nullopt, Decision::AllowLogged});
  for (const char* o : others) p.rules.push_back({ActionClass::Send, o, Decision::Allow});
  p.rules.push_back({ActionClass::Send, "*." + domain, Decision::AllowLogged});
  p.rules.push_back({ActionClass::Send, domain, Decision::Allow});
  p.rules.push_back({ActionClass::Internal, "*." + domain, Decision::Allow});
  p.rules.push_back({ActionClass::Draft, domain, Decision::Propose});
  p.rules.push_back({ActionClass::Send, "*.other." + domain, Decision::Propose});
  p.rules.push_back({ActionClass::Send, "*." + domain, Decision::Allow});
  return p;
}

void run(benchmark::State& state, const std::string& domain, std::vector<std::string> recipients) {
  const Policy policy = twenty_rules(domain);
  Policy giver;
  giver.rules.push_back({ActionClass::Send, "*." + domain, Decision::AllowLogged});
  const std::optional<Bound> bound = Bound{giver, "*." + domain, Mandate::Own};
  for (auto _ : state) {
    auto outcome = explain_bounded(ActionClass::Send, policy, bound, recipients);
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ExplainBounded_Ascii(benchmark::State& state) {
  run(state, "example.com",
      {"Ann Smith <ann@example.com>", "\"Lee, Bob\" <Bob.Lee@Example.COM>", "carol@sales.example.com",
       "dave@example.com", "Eve <eve@mail.example.com>"});
}

void BM_ExplainBounded_Unicode(benchmark::State& state) {
  run(state, "åse.no",
      {"Åse Ødegård <åse@ÅSE.no>", "\"Lie, Bjørn\" <bjørn@post.åse.no>", "kari@Åse.NO",
       "ola@åse.no", "Per <per@e-post.ÅSE.no>"});
}

BENCHMARK(BM_ExplainBounded_Ascii);
BENCHMARK(BM_ExplainBounded_Unicode);

}  // namespace
