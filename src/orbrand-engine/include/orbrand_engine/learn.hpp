#pragma once
// What the user's answers teach: lines the user keeps adding to or removing from drafted mail,
// openings the user keeps changing, and parties the user keeps rejecting proposals to, each
// turned into an instruction offered to the user for the bot. Pure functions over texts.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbrand_ipc/action.hpp"

namespace orbrand_engine::learn {

// One edit of a drafted mail: the body as proposed and as the user approved it.
struct Edit {
  std::string original;
  std::string approved;
};

// Where and in which edits one line text was seen.
struct Seen {
  std::vector<std::uint32_t> edits;  // ascending, no repeats
  std::uint32_t first_edit = 0;      // the newest edit that noted the line
  std::uint32_t position = 0;        // its place in that edit's line list
};
using SeenMap = std::map<std::string, Seen>;

// One instruction offered to the user: `instruction` is what the bot is told when the user keeps
// it (fixed English), `notice` what the user reads (in the user's language).
struct Learned {
  std::string instruction;
  std::string notice;
  friend bool operator==(const Learned&, const Learned&) = default;
};

// The edits read per pass, newest first; older ones are never looked at.
inline constexpr std::uint32_t edits_read = 20;
// How many edits or rejections make a pattern.
inline constexpr std::uint32_t agreement = 3;
// The rejections with a reason read per pass, newest decision first.
inline constexpr std::uint32_t rejections_read = 30;

// The text cut at line feeds (a CR before the LF belongs to the break), each line trimmed of
// white space, keeping the lines of at least two characters.
std::vector<std::string> lines(std::string_view text);
// Records that `line` was seen in edit `edit` at `position`.
void note(SeenMap& seen, const std::string& line, std::uint32_t edit, std::uint32_t position);
// The lines seen in at least three edits and not excluded, grouped into blocks of adjacent lines
// changed together in the same edits: each block's lines in order and its number of edits.
std::vector<std::pair<std::vector<std::string>, std::uint32_t>> agreed(const SeenMap& seen,
                                                                       const std::set<std::string>& excluded);
// The whole pass over the edits, newest first (only the first twenty are read): changed
// openings, then removed blocks, then added blocks.
std::vector<Learned> learn(const std::vector<Edit>& edits);

// Proposals rejected for a reason, counted per (reason, party).
using RejectionCounts = std::map<std::pair<orbrand_ipc::RejectReason, std::string>, std::uint32_t>;
// The parties that one rejected proposal reaches under its reason: the bare address for a wrong
// recipient, else the party (domain, or the address at a public mail provider); no repeats.
std::vector<std::string> parties(orbrand_ipc::RejectReason reason, const std::vector<std::string>& recipients);
// One instruction per count of at least three, in the counts' order.
std::vector<Learned> learn_rejections(const RejectionCounts& counts);

// The setting value of offered instructions: a JSON array of texts. Anything else reads empty.
std::set<std::string> read_set(std::string_view value);
// The set as a compact JSON array, sorted byte-wise.
std::string write_set(const std::set<std::string>& set);

}  // namespace orbrand_engine::learn
