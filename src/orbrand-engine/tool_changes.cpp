/*
 * Tells a bot, once for each change, how its tools differ from those it had before. The note
 * function builds a catalog from the current entries, reads the one kept for that bot in the
 * store's settings, replaces it, and then compares the two. Tools are matched by name, and a
 * different fingerprint marks one as changed. Without a readable older catalog, a bot that has a
 * recorded run gets a general note and a bot without one gets none. The store stays locked from
 * the read to the write, so no other holder of the lock can come between them.
 */
#include "orbrand_engine/tool_changes.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_store/store.hpp"

namespace orbrand_engine::tool_changes {
namespace {

// Tool name → (its parameter names, its fingerprint), in byte order of the names; stored as
// one compact JSON object.
using Catalog = std::map<std::string, std::pair<std::vector<std::string>, std::string>>;

// A list shows this many entries, then how many more there are.
constexpr std::size_t shown = 20;

constexpr std::string_view updated_note =
    "[Orbrand] Orbrand has been updated, and your tools may have changed since you last worked. Read their "
    "definitions again before you use them: what you found or said earlier about what you cannot do may no "
    "longer hold.";

// With 23 entries this gives the first 20 and then " and 3 more"; with exactly 20 there is no
// tail.
std::string listed(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += entries[i];
  }
  if (entries.size() > shown) out += " and " + std::to_string(entries.size() - shown) + " more";
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// None when nothing changed.
std::optional<std::string> compare(const Catalog& old, const Catalog& now) {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> gone;
  for (const auto& [name, tool] : now) {
    const auto before = old.find(name);
    if (before == old.end()) {
      added.push_back(name);
      continue;
    }
    // The fingerprint alone decides whether a tool changed. The parameter names only help to
    // describe the change.
    if (before->second.second == tool.second) continue;
    std::vector<std::string> grown;
    for (const auto& parameter : tool.first) {
      if (std::find(before->second.first.begin(), before->second.first.end(), parameter) ==
          before->second.first.end())
        grown.push_back(parameter);
    }
    // Only gained parameters are named: a tool "read" that went from (path) to (path, limit)
    // becomes "read (new: limit)". One that lost a parameter, or changed in some other way, is
    // listed by its bare name.
    changed.push_back(grown.empty() ? name : name + " (new: " + joined(grown) + ")");
  }
  for (const auto& [name, tool] : old) {
    if (!now.contains(name)) gone.push_back(name);
  }
  if (added.empty() && changed.empty() && gone.empty()) return std::nullopt;

  std::string sentences;
  auto sentence = [&](std::string_view lead, const std::vector<std::string>& entries) {
    // An empty group writes nothing. The early return above ensures that at least one group has
    // entries.
    if (entries.empty()) return;
    if (!sentences.empty()) sentences += ' ';
    sentences += lead;
    sentences += listed(entries);
    sentences += '.';
  };
  sentence("New: ", added);
  sentence("Changed: ", changed);
  sentence("No longer there: ", gone);
  return "[Orbrand] Your tools have changed since you last worked (Orbrand was updated). " + sentences +
         " Read their definitions again before you use them: what you found or said earlier about what you cannot "
         "do may no longer hold.";
}

}  // namespace

std::optional<std::string> note(orbrand_store::SharedStore& shared_store, std::string_view bot,
                                const std::vector<orbrand_gateway::CatalogEntry>& catalog) {
  Catalog now;
  // emplace keeps the first entry when two have the same name.
  for (const auto& entry : catalog) now.emplace(entry.name, std::make_pair(entry.arguments, entry.fingerprint));
  const std::string key = std::string(setting_prefix) + std::string(bot);

  auto store = shared_store.lock();
  std::optional<Catalog> old;
  // The read must succeed and a value must exist. Text that does not parse as a catalog leaves old
  // empty, just as if nothing had been stored.
  if (auto stored = store->setting(key); stored && stored.value()) {
    if (auto read = base::json::read<Catalog>(*stored.value())) old = std::move(read).value();
  }
  const auto runs = store->recent_runs(bot, 1);
  // A failed lookup counts as not having worked, so the bot then gets no general note.
  const bool worked = runs && !runs.value().empty();
  // Stored before the note is made, so each change is told once; a failure only means the next
  // turn compares with an older catalog.
  (void)store->set_setting(key, base::json::write(now));

  if (old) return compare(*old, now);
  if (worked) return std::string(updated_note);
  return std::nullopt;
}

}  // namespace orbrand_engine::tool_changes
