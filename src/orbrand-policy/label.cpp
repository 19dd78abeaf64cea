/*
 * Turns an action class into its display text by filling one table per language on first use, then
 * indexing it by the class's value.
 */
#include <array>
#include <iterator>
#include <mutex>
#include <string>

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"

namespace orbrand_policy {

std::string_view label(ActionClass klass, orbrand_i18n::Lang lang) {
  using Table = std::array<std::string, all_action_classes.size()>;
  constexpr std::size_t languages = std::size(orbrand_i18n::LANGS);
  // Filled once per language and never changed, so readers need no lock once filled.
  static std::array<std::once_flag, languages> filled;
  static std::array<Table, languages> tables;

  const std::size_t l = static_cast<orbrand_i18n::Lang::Value>(lang);
  Table& table = tables[l];
  // Concurrent first callers wait here; if a lookup throws, the flag stays unset and the next call
  // refills.
  std::call_once(filled[l], [&] {
    for (std::size_t i = 0; i < table.size(); ++i) {
      std::string key = "daemon.class.";
      key += wire_name(all_action_classes[i]);
      table[i] = orbrand_i18n::lookup(lang, key);
    }
  });
  // Relies on all_action_classes keeping enumerator order: Send is 3, and slot 3 was filled from
  // "daemon.class.send".
  return table[static_cast<std::size_t>(klass)];
}

}  // namespace orbrand_policy
