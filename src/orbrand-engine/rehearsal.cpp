// What a rehearsed run would have done, counted by class and listed by title.

#include "orbrand_engine/rehearsal.hpp"

#include <algorithm>
#include <array>

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_engine::rehearsal {

// A null trigger is allowed and counts as no match; "skill-test:abc" is reported even when
// rehearsal is false.
bool reported(bool rehearsal, const std::string* trigger) {
  return rehearsal || (trigger && trigger->starts_with("skill-test:"));
}

std::string report(const std::vector<orbrand_ipc::Action>& simulated, orbrand_i18n::Lang lang) {
  if (simulated.empty()) return orbrand_i18n::lookup(lang, "daemon.rehearsal.nothing");

  // Pointers into the caller's vector save copying the actions; they stay valid because that
  // vector is not changed here.
  std::vector<const orbrand_ipc::Action*> sorted;
  sorted.reserve(simulated.size());
  std::array<std::size_t, orbrand_policy::all_action_classes.size()> counts{};
  for (const auto& action : simulated) {
    sorted.push_back(&action);
    // The class's numeric value is the index, so the values must stay below the size of
    // all_action_classes.
    ++counts[static_cast<std::size_t>(action.klass)];
  }
  // Highest class value first; the stable sort keeps actions of one class in the order they were
  // given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->klass > b->klass; });

  std::string text = orbrand_i18n::lookup(lang, "daemon.rehearsal.report");
  text += '\n';
  bool first = true;
  for (auto klass = orbrand_policy::all_action_classes.rbegin(); klass != orbrand_policy::all_action_classes.rend();
       ++klass) {
    const std::size_t count = counts[static_cast<std::size_t>(*klass)];
    if (count == 0) continue;
    // The separator goes before each printed count except the first, so skipped zero counts leave
    // no stray dots.
    if (!first) text += " · ";
    first = false;
    text += orbrand_policy::label(*klass, lang);
    text += ": ";
    text += std::to_string(count);
  }
  const std::size_t shown = std::min(sorted.size(), listed);
  for (std::size_t i = 0; i < shown; ++i) {
    text += "\n• ";
    text += sorted[i]->proposal.title;
  }
  // With two more actions than listed, the titles stop at the limit and the last line gets a count
  // of 2.
  if (sorted.size() > listed) {
    text += '\n';
    text += orbrand_i18n::format(lang, "daemon.rehearsal.more", {{"count", sorted.size() - listed}});
  }
  return text;
}

}  // namespace orbrand_engine::rehearsal
