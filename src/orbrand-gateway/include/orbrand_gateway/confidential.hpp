#pragma once
// Material the user marked confidential: a bot's marks (senders, domains, words), the record
// that the bot read such material, kept for 24 hours, and the test whether an outward call would
// carry it to someone outside the user's own parties.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"

namespace orbrand_gateway {

// What the bot read and until when that counts, stored as compact JSON in the settings under
// `confidential_key`. Read from an object or from a two-element array of the same values.
struct Confidential {
  std::string what;
  base::Instant until;

  friend bool operator==(const Confidential&, const Confidential&) = default;
};

// How long a read of confidential material counts.
inline constexpr std::int64_t confidential_seconds = 86'400;

// "confidential:" and the bot id.
std::string confidential_key(std::string_view bot);
// {"what":…,"until":"…Z"}
std::string write_confidential(const Confidential& record);
// None for a text that is not a record.
std::optional<Confidential> read_confidential(std::string_view text);

// The sender of outside text: the bare lower-case address of the first line among the first 12
// that begins with exactly "From:"; empty when there is none.
std::string outside_sender(std::string_view text);

// What the bot read when the text matches one of its marks (the first in list order that does):
// "mail from {sender}" with the text's sender, or else the mark as the user wrote it. A mark
// with "@" matches that sender only, one with "." the sender's domain and its sub-domains, any
// other the word anywhere in the text; case never matters and leading "@" are ignored.
std::optional<std::string> confidential_match(const std::vector<std::string>& marks, std::string_view text);

// A call that would carry confidential material out.
struct Leak {
  std::string what;                     // what the bot read
  std::vector<std::string> recipients;  // bare addresses outside the own parties; empty: none named

  friend bool operator==(const Leak&, const Leak&) = default;
};

// The recipients that are not at one of the own parties (`flags::party`), as bare addresses; a
// recipient that is not one mailbox is never an own party.
std::vector<std::string> outside_recipients(const std::vector<std::string>& recipients,
                                            const std::vector<std::string>& own_parties);

}  // namespace orbrand_gateway
