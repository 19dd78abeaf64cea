// Outside text reaching a bot and the confidential-material test of outward calls.

#include <algorithm>

#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/note_seen.hpp"

namespace orbrand_gateway {

// Takes the text before any redaction and records its effects: the mark on the bot, a confidential
// record if a mark fits, the note of what was seen, and the run's outside material if there is a
// run.
void Core::outside_text(std::string_view bot, const std::optional<std::string>& run, std::string_view source,
                        std::string_view text, bool marks_run) {
  if (marks_run) hooks_->read_outside(bot);

  std::vector<std::string> marks;
  // If the bot cannot be read, `marks` stays empty and nothing matches.
  if (auto read = store_->lock()->bot(bot); read.ok()) marks = std::move(read.value().confidential);
  if (const auto what = confidential_match(marks, text)) {
    auto locked = store_->lock();
    if (const auto until = locked->now().plus_seconds(confidential_seconds)) {
      // A failed write is repeated at the next matching text or outward call.
      (void)locked->set_setting(confidential_key(bot), write_confidential({*what, *until}));
    }
  }

  note_seen(*store_, text);

  if (run) outside_.add(*run, source, text);
}

// Gives a value when the bot holds a current confidential record and the call would leave the
// user's own addresses; call() then turns it into a proposal.
std::optional<Leak> Core::confidential_leak(std::string_view bot, orbrand_policy::ActionClass klass,
                                            const std::vector<std::string>& recipients) {
  if (klass < orbrand_policy::ActionClass::Send) return std::nullopt;
  std::vector<std::string> own;
  std::string what;
  {
    auto locked = store_->lock();
    const auto key = confidential_key(bot);
    const auto stored = locked->setting(key);
    if (!stored.ok() || !stored.value()) return std::nullopt;
    auto record = read_confidential(*stored.value());
    if (!record) return std::nullopt;
    // A record whose end equals the present time has already run out.
    if (record->until <= locked->now()) {
      (void)locked->set_setting(key, std::nullopt);  // a failed delete is repeated next time
      return std::nullopt;
    }
    what = std::move(record->what);
    // If this lookup fails, fewer addresses count as the user's own, so the test becomes stricter
    // and not looser.
    if (auto connections = locked->connections(bot); connections.ok()) {
      for (const auto& connection : connections.value())
        if (connection.account.find('@') != std::string::npos) own.push_back(flags::party(connection.account));
    }
    if (auto read = locked->bot(bot); read.ok() && read.value().mail_alias)
      own.push_back(flags::party(*read.value().mail_alias));
  }
  auto outside = outside_recipients(recipients, own);
  // Only a call whose recipients are all the user's own passes. One that names no recipients is
  // still reported, with an empty list, because nothing shows where the material would go.
  if (outside.empty() && !recipients.empty()) return std::nullopt;
  return Leak{std::move(what), std::move(outside)};
}

}  // namespace orbrand_gateway
