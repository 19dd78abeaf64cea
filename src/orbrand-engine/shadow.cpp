// Shadow mode's comparison: the mails a bot read, what its rehearsed proposals would have done
// with them, and what the mailbox says became of them.

#include "orbrand_engine/shadow.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "log.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::shadow {

namespace {

// Compares what a bot would have done with the mails it read against what the user did with them.
// mails_read and intents_of reduce calls and proposals to keys of mailbox and mail id; compare
// joins them, asks a Fate what became of each mail, and hands the result to count. The Tally that
// comes out feeds both the user's report and the request that lets the bot propose a change to its
// instructions. A mail whose fate is unknown is counted as unchecked, never as a difference.
constexpr std::string_view mailboxes[] = {"gmail", "outlook", "applemail", "testpost"};
// The answer's lines looked at for the sender.
constexpr std::size_t header_lines = 12;
// Measured in bytes on what flags::party returns; anything longer counts as no sender.
constexpr std::size_t longest_sender = 64;

using Key = std::pair<std::string, std::string>;

// The line's rest after the label when the trimmed line begins with it.
std::optional<std::string_view> labelled(std::string_view line, std::string_view label) {
  // The case of the label matters, while spaces around the line do not: "  Subject:  Invoice "
  // with the label "Subject:" gives "Invoice".
  const auto trimmed = base::utf8::trim_white_space(line);
  if (!trimmed.starts_with(label)) return std::nullopt;
  return base::utf8::trim_white_space(trimmed.substr(label.size()));
}

// The views point into `text`, which has to outlive them. "a\nb\n" gives "a", "b" and an empty
// last line, and empty text gives one empty line, so the result always has an element.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The first piece with an '@' decides. If its party is too long or has no dot, the answer is none
// and later pieces are not tried. Words of a display name without an '@' are passed over.
std::optional<std::string> sender_of(std::string_view from) {
  std::size_t start = 0;
  while (start < from.size()) {
    std::size_t end = start;
    // Pieces end at ASCII separators; White_Space beyond ASCII is split off below.
    while (end < from.size() && std::string_view(" \t\r\n\f\v,<>\"").find(from[end]) == std::string_view::npos) ++end;
    for (const auto piece : base::split_white_space(from.substr(start, end - start))) {
      if (piece.find('@') == std::string_view::npos) continue;
      auto party = orbrand_gateway::flags::party(piece);
      if (party.size() > longest_sender || party.find('.') == std::string::npos) return std::nullopt;
      return party;
    }
    // Steps over the separator; when several stand in a row, the pieces between them are empty and
    // yield nothing.
    start = end + 1;
  }
  return std::nullopt;
}

bool among(const std::set<Key>& set, const Key& key) { return set.contains(key); }

}  // namespace

// The underscore has to follow the mailbox's name at once: "gmail_send" gives "gmail", while
// "gmail" and "gmailx_send" give none. The size test comes first so that the index stays inside
// the name.
std::optional<std::string_view> mailbox_of(std::string_view tool) {
  for (const auto id : mailboxes) {
    if (tool.size() > id.size() && tool.starts_with(id) && tool[id.size()] == '_') return id;
  }
  return std::nullopt;
}

// `counter` points to the member of BySender to raise; a sender seen for the first time gets a new
// row. A mail without a sender is missing from these rows but still counts in the overall figures.
void tally(const Mail& mail, std::map<std::string, BySender>& by_sender, Counter counter) {
  if (!mail.sender) return;
  ++(by_sender[*mail.sender].*counter);
}

Read read_of(std::string mailbox, std::string id, std::string_view answer) {
  // Kept in a local because `lines` and the labels found in them are views into it; what is
  // returned has to be copied out.
  const std::string text = base::utf8::repair(answer);
  const auto lines = lines_of(text);
  Read out{std::move(mailbox), std::move(id), {}, std::nullopt};
  for (const auto line : lines) {
    if (auto subject = labelled(line, "Subject:")) {
      out.subject = std::string(base::first_characters(*subject, subject_limit));
      break;
    }
  }
  // The report lists mails by subject, so one without a subject shows its id instead of a blank.
  if (out.subject.empty()) out.subject = out.id;
  // The limit keeps a "From:" quoted further down in the mail's text from being taken as the
  // sender. The first such line ends the search even when it yields none.
  for (std::size_t i = 0; i < lines.size() && i < header_lines; ++i) {
    if (auto from = labelled(lines[i], "From:")) {
      out.sender = sender_of(*from);
      break;
    }
  }
  return out;
}

std::vector<Read> mails_read(const std::vector<replay::Call>& calls) {
  std::vector<Read> out;
  std::set<Key> seen;
  for (const auto& call : calls) {
    if (call.failed || !call.tool.ends_with("_read_message")) continue;
    const auto mailbox = mailbox_of(call.tool);
    if (!mailbox) continue;
    const auto& args = base::json::raw(call.args);
    if (!args.is_object()) continue;
    const auto id = args.find("id");
    if (id == args.end() || !id->is_string()) continue;
    Key key{std::string(*mailbox),
            base::utf8::repair(base::utf8::trim_white_space(id->get_ref<const std::string&>()))};
    // A mail read several times counts once, with the first successful answer. The set takes a
    // copy, which is why `key` can be moved from on the next line.
    if (!seen.insert(key).second) continue;
    out.push_back(read_of(std::move(key.first), std::move(key.second), call.answer));
  }
  return out;
}

Intents intents_of(const std::vector<orbrand_ipc::Action>& proposals) {
  Intents out;
  for (const auto& proposal : proposals) {
    const auto mailbox = mailbox_of(proposal.tool);
    if (!mailbox) continue;
    std::vector<Key>* into = nullptr;
    // Any status but Simulated puts the mails under `acted`, whatever the tool does, and compare
    // then leaves them out. This test has to come before those on the tool's name, or such a
    // proposal would pass for a rehearsed one.
    if (proposal.status != orbrand_ipc::ActionStatus::Simulated) {
      into = &out.acted;
    } else if (proposal.tool.ends_with("_archive")) {
      into = &out.archive;
    } else if (proposal.tool.ends_with("_send") || proposal.tool.ends_with("_create_draft")) {
      into = &out.reply;
    } else {
      continue;
    }
    // One proposal can name several mails: an archive proposal with three ids adds three keys, all
    // with the tool's mailbox.
    for (auto& id : orbrand_connectors::named_ids(proposal.payload)) into->emplace_back(std::string(*mailbox), std::move(id));
  }
  return out;
}

Tally compare(const std::vector<Read>& reads, const Intents& intents, const Fate& fate) {
  // Sets make each lookup below quick and drop mails named by more than one proposal.
  const std::set<Key> archive(intents.archive.begin(), intents.archive.end());
  const std::set<Key> reply(intents.reply.begin(), intents.reply.end());
  const std::set<Key> acted(intents.acted.begin(), intents.acted.end());
  std::vector<Mail> mails;
  mails.reserve(reads.size());
  for (const auto& read : reads) {
    const Key key{read.mailbox, read.id};
    // What happened to a mail outside the rehearsal may be the bot's doing, so it says nothing
    // certain about the user.
    if (among(acted, key)) continue;
    Mail mail{read.subject, read.sender, std::nullopt, std::nullopt, among(archive, key), among(reply, key)};
    // There are three outcomes: no answer, an error, and a fate. The first two leave `archived`
    // and `replied` unset, so count takes the mail as unchecked, and one failed lookup does not
    // stop the rest.
    if (auto answer = fate(read.mailbox, read.id)) {
      if (*answer) {
        mail.archived = answer->value().gone;
        mail.replied = answer->value().answered;
      } else {
        detail::log()->info("shadow: {} {}: {}", read.mailbox, read.id, answer->error().to_string());
      }
    }
    mails.push_back(std::move(mail));
  }
  return count(mails);
}

namespace {

// One side of a mail (archiving or answering): what the user did beside what the bot would have.
struct Side {
  // Pointers to members let count_side serve archiving and answering with the same code. The
  // constants below fill them by position, and neighbours of the same type, such as `user` and
  // `both`, could be swapped without an error from the compiler.
  std::uint64_t Tally::*user;
  std::uint64_t Tally::*both;
  std::vector<std::string> Tally::*would_list;
  std::vector<std::string> Tally::*you_list;
  Counter would;
  Counter you;
};
constexpr Side archiving{&Tally::user_archived, &Tally::both_archived, &Tally::would_archive,
                         &Tally::you_archived, &BySender::would_archive, &BySender::you_archived};
constexpr Side answering{&Tally::user_replied, &Tally::both_replied, &Tally::would_reply,
                         &Tally::you_replied, &BySender::would_reply, &BySender::you_replied};

// Both did it: `user` and `both` rise. Only the user: `user` rises and the mail goes to
// `you_list`. Only the bot: the mail goes to `would_list`. Neither: nothing. So `user` equals
// `both` plus the length of `you_list`.
void count_side(Tally& out, const Mail& mail, const Side& side, bool user_did, bool bot_would) {
  if (user_did) {
    ++(out.*side.user);
    if (bot_would) {
      ++(out.*side.both);
    } else {
      (out.*side.you_list).push_back(mail.subject);
      tally(mail, out.by_sender, side.you);
    }
  } else if (bot_would) {
    (out.*side.would_list).push_back(mail.subject);
    tally(mail, out.by_sender, side.would);
  }
}

}  // namespace

Tally count(const std::vector<Mail>& mails) {
  Tally out;
  out.mails_read = mails.size();
  for (const auto& mail : mails) {
    // Without a known fate neither side can be compared, so the mail is counted once as unchecked
    // and skipped. It is still part of `mails_read`.
    if (!mail.archived) {
      ++out.unchecked;
      continue;
    }
    // Archiving is counted before `replied` is looked at, so a mail that is gone with its answer
    // unknown adds to the archive figures and to `unchecked` as well.
    count_side(out, mail, archiving, *mail.archived, mail.would_archive);
    if (!mail.replied) {
      // Only a mail that is gone could not be checked in full; one still in place adds nothing.
      if (*mail.archived) ++out.unchecked;
      continue;
    }
    count_side(out, mail, answering, *mail.replied, mail.would_reply);
  }
  return out;
}

std::string report(const Tally& tally, orbrand_i18n::Lang lang) {
  using orbrand_i18n::format;
  if (tally.mails_read == 0) return format(lang, "daemon.shadow.nothing", {{"days", days}});
  std::vector<std::string> lines;
  lines.push_back(format(lang, "daemon.shadow.report", {{"days", days}, {"read", tally.mails_read}}));
  lines.push_back(format(lang, "daemon.shadow.archived", {{"user", tally.user_archived}, {"both", tally.both_archived}}));
  if (!tally.would_archive.empty())
    lines.push_back(format(lang, "daemon.shadow.archived_extra", {{"count", tally.would_archive.size()}}));
  lines.push_back(format(lang, "daemon.shadow.replied", {{"user", tally.user_replied}, {"both", tally.both_replied}}));
  if (!tally.would_reply.empty())
    lines.push_back(format(lang, "daemon.shadow.replied_extra", {{"count", tally.would_reply.size()}}));
  if (tally.unchecked != 0) lines.push_back(format(lang, "daemon.shadow.unknown", {{"count", tally.unchecked}}));

  // The order here is the order of the report, and also decides which mails are left out when
  // there are more than `listed`.
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&tally.would_archive, "daemon.shadow.would_archive"},
      {&tally.you_archived, "daemon.shadow.you_archived"},
      {&tally.would_reply, "daemon.shadow.would_reply"},
      {&tally.you_replied, "daemon.shadow.you_replied"},
  };
  std::size_t total = 0;
  for (const auto& [list, key] : lists) total += list->size();
  if (total > 0) {
    lines.emplace_back();
    lines.push_back(orbrand_i18n::lookup(lang, "daemon.shadow.differences"));
    std::size_t shown = 0;
    // The limit is shared by all four lists. With lists of 2 and 5 mails and a limit of 4, both of
    // the first and two of the second are shown, and the closing line counts 7 - 4 = 3 more.
    for (const auto& [list, key] : lists) {
      if (shown == listed) break;
      const std::string label = orbrand_i18n::lookup(lang, key);
      for (const auto& subject : *list) {
        if (shown == listed) break;
        lines.push_back("• " + label + ": " + subject);
        ++shown;
      }
    }
    if (total > listed) lines.push_back(format(lang, "daemon.rehearsal.more", {{"count", total - listed}}));
  }
  std::string text;
  // Joined by index, not by testing for empty text, which keeps the blank line before the
  // differences.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Gives one line for each sender, in the map's sorted order, such as "3 you would have archived,
// the user kept; 1 the user answered, you would not have" after the sender. Counts of zero are
// left out, and the result is empty when no sender has a difference.
std::string adjustment_prompt(const Tally& tally) {
  static constexpr std::pair<Counter, std::string_view> parts[] = {
      {&BySender::would_archive, "you would have archived, the user kept"},
      {&BySender::you_archived, "the user archived, you would not have"},
      {&BySender::would_reply, "you would have answered, the user did not"},
      {&BySender::you_replied, "the user answered, you would not have"},
  };
  std::string out;
  for (const auto& [sender, counts] : tally.by_sender) {
    std::string line;
    for (const auto& [counter, label] : parts) {
      const auto n = counts.*counter;
      if (n == 0) continue;
      if (!line.empty()) line += "; ";
      line += std::to_string(n) + " " + std::string(label);
    }
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- " + sender + ": " + line;
  }
  return out;
}

std::string adjustment_request(const Tally& tally, std::string_view lines) {
  std::string out =
      "[Orbrand] Shadow mode: the user compared what you would have done with the mail you read in rehearsal over "
      "the last ";
  out += std::to_string(days);
  out +=
      " days with what they did with the same mail. Orbrand counted where you differed, by sender (only the "
      "sender's domain, or the address at a free-mail service; nothing from the mails themselves):\n";
  out += lines;
  out += "\n\nOverall the user archived ";
  // The bot's figures are the shared ones, hence "of them": 10 archived by the user and 7 by both
  // reads as 7 of those 10. What only the bot would have done appears in `lines` alone.
  out += std::to_string(tally.user_archived) + " and you would have archived " + std::to_string(tally.both_archived) +
         " of them; the user answered " + std::to_string(tally.user_replied) + " and you would have answered " +
         std::to_string(tally.both_replied);
  out +=
      " of them.\n\nIf a lasting rule in your instructions would make you do as the user did, propose it with "
      "instructions_propose: keep the rest of your instructions as they are, and say in `why` which senders it is "
      "about. It will be tested on your last runs. If there is no clear pattern, say so and propose nothing.";
  return out;
}

// The returned function holds its own copies of the connector pointers and the bot's id, so it can
// be used after the arguments are gone.
Fate fate_from(const std::vector<std::shared_ptr<orbrand_connectors::Connector>>& connectors, std::string bot) {
  return [connectors, bot = std::move(bot)](std::string_view mailbox, std::string_view id)
             -> orbrand_connectors::ServiceAnswer<orbrand_connectors::MessageFate> {
    for (const auto& connector : connectors) {
      if (connector->id() != mailbox) continue;
      // A connector with no answer lets the search go on, while an error counts as an answer and
      // is returned at once. If no connector answers, the result is none.
      if (auto answer = connector->message_fate(bot, id)) return answer;
    }
    return std::nullopt;
  };
}

}  // namespace orbrand_engine::shadow
