/*
 * Turns what the user did to proposed mail into rules, each an English instruction paired with a
 * text in the current language. `learn` compares the original and approved lines of each edit,
 * collects the removed and the added ones in two `SeenMap`s through `note`, and has `agreed` keep
 * those found in enough edits and join neighbours into groups. Changed first lines are handled
 * before that and excluded from both maps' results, so that one habit does not give several rules.
 * `learn_rejections` applies the same `agreement` threshold to counts already made by reason and
 * party. `read_set` and `write_set` turn a set of strings into JSON text and back.
 */
#include "orbrand_engine/learn.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::learn {
namespace {

// Counts no further than 2, since `lines` only asks whether a line has at least two characters; a
// long line costs no more than a short one.
std::size_t scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < 2;) {
    (void)base::utf8::decode(text, pos);
    ++count;
  }
  return count;
}

// Puts a group on one line for the rule's text: "Regards" and "Anna" become "Regards / Anna".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += " / ";
    out += line;
  }
  return out;
}

// Which lines of `from` the other list lacks, noted in `seen`.
void note_missing(SeenMap& seen, const std::vector<std::string>& from, const std::set<std::string_view>& other,
                  std::uint32_t edit) {
  for (std::size_t j = 0; j < from.size(); ++j) {
    if (!other.contains(from[j])) note(seen, from[j], edit, static_cast<std::uint32_t>(j));
  }
}

}  // namespace

// The trimmed lines of at least two characters, in order. Blank lines are dropped before anything
// is numbered, so a position is an index into this result: in "Hello", blank, "Bye", the last has
// position 1, not 2.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality is let in so that a text ending in a line feed ends on an empty piece, which the
  // length check drops.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Trimming takes a CR before the line feed along, as it is white space.
    const auto line = base::utf8::trim_white_space(piece);
    if (scalars(line) >= 2) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The first sighting fixes the edit and position that `agreed` sorts and groups by; later ones
// only add their edit.
void note(SeenMap& seen, const std::string& line, std::uint32_t edit, std::uint32_t position) {
  auto [at, fresh] = seen.try_emplace(line);
  if (fresh) {
    at->second.first_edit = edit;
    at->second.position = position;
  }
  auto& edits = at->second.edits;
  // A line that occurs twice in one edit counts once. Only the last entry is compared, so edits
  // must be noted one after another, in order, as `learn` does.
  if (edits.empty() || edits.back() != edit) edits.push_back(edit);
}

// Lines noted in at least `agreement` edits, grouped where they stood together, each group with
// its number of edits. A line noted in edits 0 and 2 at position 3 and another noted in the same
// edits at position 4 become one group with the count 2.
std::vector<std::pair<std::vector<std::string>, std::uint32_t>> agreed(const SeenMap& seen,
                                                                       const std::set<std::string>& excluded) {
  // Pointers into `seen`, which saves copying the lines; they hold as the map is not changed here.
  std::vector<std::pair<const std::string*, const Seen*>> kept;
  for (const auto& [line, s] : seen) {
    if (s.edits.size() >= agreement && !excluded.contains(line)) kept.emplace_back(&line, &s);
  }
  // The map is ordered by text. Grouping looks only at the previous group, so the lines must first
  // be put back in the order they had in the mail.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second->first_edit, a.second->position) < std::pair(b.second->first_edit, b.second->position);
  });
  struct Group {
    std::vector<std::string> lines;
    const Seen* seen;
  };
  std::vector<Group> groups;
  for (const auto& [line, s] : kept) {
    if (!groups.empty()) {
      auto& last = groups.back();
      // `last.seen` belongs to the group's first line, so the next position is that one plus the
      // group's size: a group of two starting at 3 takes the line at 5 minus nothing skipped, that
      // is position 5. The lists of edits must be equal too, or the shared count would be wrong
      // for some line.
      if (last.seen->edits == s->edits && last.seen->first_edit == s->first_edit &&
          s->position == last.seen->position + last.lines.size()) {
        last.lines.push_back(*line);
        continue;
      }
    }
    groups.push_back(Group{{*line}, s});
  }
  std::vector<std::pair<std::vector<std::string>, std::uint32_t>> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.emplace_back(std::move(g.lines), static_cast<std::uint32_t>(g.seen->edits.size()));
  return out;
}

// Only the first `edits_read` edits are looked at. Rules come out as openings, then removed lines,
// then added lines.
std::vector<Learned> learn(const std::vector<Edit>& edits) {
  SeenMap removed;
  SeenMap added;
  std::map<std::string, std::vector<std::string>> openings;
  const auto count = std::min<std::size_t>(edits.size(), edits_read);
  for (std::size_t e = 0; e < count; ++e) {
    const auto o = lines(edits[e].original);
    const auto a = lines(edits[e].approved);
    // These sets hold views into `o` and `a`, which must stay unchanged while they are in use.
    const std::set<std::string_view> in_o(o.begin(), o.end());
    const std::set<std::string_view> in_a(a.begin(), a.end());
    note_missing(removed, o, in_a, static_cast<std::uint32_t>(e));
    note_missing(added, a, in_o, static_cast<std::uint32_t>(e));
    // A changed first line is noted here as well as in the maps above; `excluded` sorts out the
    // overlap later.
    if (!o.empty() && !a.empty() && o[0] != a[0]) openings[o[0]].push_back(a[0]);
  }

  const auto lang = orbrand_i18n::CURRENT.get();
  std::vector<Learned> out;
  std::set<std::string> excluded;
  for (const auto& [opening, replacements] : openings) {
    // Each edit that changed this opening adds one replacement, equal or not, so "Dear Sir"
    // changed once to "Hi" and once to "Hello" counts 2. The example shown is the one from the
    // earliest edit in the list.
    if (replacements.size() < agreement) continue;
    out.push_back(
        {fmt::format("Do not open mail with «{}»: the user changes it, for example to «{}».", opening,
                     replacements.front()),
         orbrand_i18n::format(lang, "daemon.learn.opening",
                              {{"line", opening}, {"count", replacements.size()}, {"example", replacements.front()}})});
    // Without this the same habit would come back as a removed line and an added line.
    excluded.insert(opening);
    excluded.insert(replacements.begin(), replacements.end());
  }
  for (const auto& [group, n] : agreed(removed, excluded)) {
    const auto text = joined(group);
    out.push_back({group.size() == 1
                       ? fmt::format("Leave the line «{}» out of mail you write: the user removes it.", text)
                       : fmt::format("Leave the lines «{}» out of mail you write: the user removes them.", text),
                   orbrand_i18n::format(lang, "daemon.learn.removed", {{"line", text}, {"count", n}})});
  }
  for (const auto& [group, n] : agreed(added, excluded)) {
    const auto text = joined(group);
    out.push_back({group.size() == 1 ? fmt::format("Put the line «{}» in mail you write: the user adds it.", text)
                                     : fmt::format("Put the lines «{}» in mail you write: the user adds them.", text),
                   orbrand_i18n::format(lang, "daemon.learn.added", {{"line", text}, {"count", n}})});
  }
  return out;
}

// The distinct parties among the recipients, in order of first appearance. A wrong recipient is
// reduced by `flags::bare`, the other reasons by `flags::party`, and duplicates are judged after
// that reduction.
std::vector<std::string> parties(orbrand_ipc::RejectReason reason, const std::vector<std::string>& recipients) {
  std::vector<std::string> out;
  for (const auto& recipient : recipients) {
    auto party = reason == orbrand_ipc::RejectReason::WrongRecipient ? orbrand_gateway::flags::bare(recipient)
                                                                      : orbrand_gateway::flags::party(recipient);
    if (std::find(out.begin(), out.end(), party) == out.end()) out.push_back(std::move(party));
  }
  return out;
}

std::vector<Learned> learn_rejections(const RejectionCounts& counts) {
  const auto lang = orbrand_i18n::CURRENT.get();
  std::vector<Learned> out;
  for (const auto& [key, count] : counts) {
    // Too few rejections of one party for one reason give no rule; counts for different reasons
    // are not added up.
    if (count < agreement) continue;
    const auto& [reason, who] = key;
    switch (reason) {
      case orbrand_ipc::RejectReason::NotToAnswer:
        out.push_back(
            {fmt::format("Do not propose replies to mail from {}: the user does not answer it. Leave it be.", who),
             orbrand_i18n::format(lang, "daemon.learn.not_to_answer", {{"count", count}, {"who", who}})});
        break;
      case orbrand_ipc::RejectReason::WrongRecipient:
        out.push_back({fmt::format("Do not send to {}: it is the wrong recipient. If you are unsure who should have "
                                   "it, ask the user.",
                                   who),
                       orbrand_i18n::format(lang, "daemon.learn.wrong_recipient", {{"count", count}, {"who", who}})});
        break;
      case orbrand_ipc::RejectReason::HandledByMe:
        out.push_back({fmt::format("The user handles {0} themselves: propose nothing to {0}; at most tell the user "
                                   "something came.",
                                   who),
                       orbrand_i18n::format(lang, "daemon.learn.handled_by_me", {{"count", count}, {"who", who}})});
        break;
    }
  }
  return out;
}

// Text that does not read as a JSON list of strings gives an empty set, not an error, and repeated
// entries collapse into one.
std::set<std::string> read_set(std::string_view value) {
  auto read = base::json::read<std::vector<std::string>>(value);
  if (!read) return {};
  return std::set<std::string>(std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
}

// Written in the set's sorted order, so equal sets give equal text.
std::string write_set(const std::set<std::string>& set) {
  return base::json::write(std::vector<std::string>(set.begin(), set.end()));
}

}  // namespace orbrand_engine::learn
