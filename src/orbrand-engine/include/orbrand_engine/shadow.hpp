#pragma once
// Shadow mode: what a bot in rehearsal would have done with the mail it read, set beside what
// the user did with the same mail. Nothing is stored: every tally is made from the recorded
// calls, the bot's proposals and the mailbox at the moment it is asked for.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_connectors/connector.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"

namespace orbrand_engine::shadow {

// How far back the comparison looks.
inline constexpr std::int64_t days = 14;
inline constexpr std::int64_t window_seconds = days * 24 * 60 * 60;
// Longest subject kept, in characters; the differences the report lists.
inline constexpr std::size_t subject_limit = 80;
inline constexpr std::size_t listed = 8;

// The mail connector a tool belongs to ("gmail", "outlook", "applemail", "testpost"), or none.
std::optional<std::string_view> mailbox_of(std::string_view tool);

// Per sender, in this order: the bot would have archived and the user kept; the user archived
// and the bot would not have; the bot would have answered and the user did not; the user
// answered and the bot would not have.
struct BySender {
  std::uint64_t would_archive = 0;
  std::uint64_t you_archived = 0;
  std::uint64_t would_reply = 0;
  std::uint64_t you_replied = 0;

  friend bool operator==(const BySender&, const BySender&) = default;
};
using Counter = std::uint64_t BySender::*;

// One mail compared. `archived` and `replied` are none when the mailbox could not tell.
struct Mail {
  std::string subject;
  std::optional<std::string> sender;
  std::optional<bool> archived;
  std::optional<bool> replied;
  bool would_archive = false;
  bool would_reply = false;
};

struct Tally {
  std::vector<std::string> would_archive;
  std::vector<std::string> you_archived;
  std::vector<std::string> would_reply;
  std::vector<std::string> you_replied;
  std::uint64_t mails_read = 0;
  std::uint64_t user_archived = 0;
  std::uint64_t both_archived = 0;
  std::uint64_t user_replied = 0;
  std::uint64_t both_replied = 0;
  std::uint64_t unchecked = 0;
  std::map<std::string, BySender> by_sender;
};

// Adds 1 to the counter of the mail's sender; a mail without sender counts nowhere.
void tally(const Mail& mail, std::map<std::string, BySender>& by_sender, Counter counter);

// A mail the bot read: its mailbox, id, subject and sender as the read's answer gives them.
struct Read {
  std::string mailbox;
  std::string id;
  std::string subject;
  std::optional<std::string> sender;
};

// The distinct mails read by calls that did not fail, in the order first read.
std::vector<Read> mails_read(const std::vector<replay::Call>& calls);
// The subject and the sender of a read's answer (the id stands in for a missing subject).
Read read_of(std::string mailbox, std::string id, std::string_view answer);

// (mailbox, message id) pairs by what the bot's proposals would have done with them.
struct Intents {
  std::vector<std::pair<std::string, std::string>> archive;
  std::vector<std::pair<std::string, std::string>> reply;
  std::vector<std::pair<std::string, std::string>> acted;  // handled for real: not compared
};
Intents intents_of(const std::vector<orbrand_ipc::Action>& proposals);

// What became of a mail: the mailbox's answer, none when no account of it has the bot, or the
// mailbox's error.
using Fate = std::function<orbrand_connectors::ServiceAnswer<orbrand_connectors::MessageFate>(
    std::string_view mailbox, std::string_view id)>;

// The comparison of the read mails (the acted-on ones left out), each mailbox asked once per
// mail, one after another. A mailbox error makes that mail unknown and is logged.
Tally compare(const std::vector<Read>& reads, const Intents& intents, const Fate& fate);

// Counts the mails, in order.
Tally count(const std::vector<Mail>& mails);

// The comparison as the bot's thread shows it, in the language.
std::string report(const Tally& tally, orbrand_i18n::Lang lang);

// The per-sender lines of the adjustment request; empty when no sender differs.
std::string adjustment_prompt(const Tally& tally);
// The whole request to the bot around those lines.
std::string adjustment_request(const Tally& tally, std::string_view lines);

// Asks each connector with the mailbox's id, in the given order, until one answers.
Fate fate_from(const std::vector<std::shared_ptr<orbrand_connectors::Connector>>& connectors, std::string bot);

}  // namespace orbrand_engine::shadow
