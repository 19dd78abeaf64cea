// The model-free warnings on proposals: where values and recipients come from, changed bank
// accounts, check digits, organisations, invoices and national identity numbers.

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/local_zone.hpp"
#include "base/utf8.hpp"
#include "orbrand_gateway/check_digits.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/patterns.hpp"
#include "orbrand_gateway/redact.hpp"
#include "orbrand_gateway/warnings.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrand_store/store.hpp"
#include "text_case.hpp"

namespace orbrand_gateway {

using orbrand_ipc::Flag;
using orbrand_ipc::FlagKind;

namespace {

// Repair comes first, so the lower-casing works on well-formed UTF-8 and the result can be
// searched for other text made the same way.
std::string lower_text(std::string_view text) { return detail::lower(base::utf8::repair(text)); }

// Empty text passes, so callers that need a number check the length as well.
bool ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One element for each character, with U+FFFD standing in for bytes that do not decode. Distances
// and groups are then counted in characters, not bytes.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += base::utf8::decode(text, pos).value_or(base::utf8::replacement);
  return out;
}

// Letters and numbers of every script count, so internationalised domains stay whole. The asterisk
// is let through for wildcards such as *.example.com, which domains_in strips later.
bool domain_character(char32_t cp) {
  if (cp == '*' || cp == '-' || cp == '.') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The second argument is a set of characters, not a suffix: whatever mix of them stands at the end
// is removed.
std::string_view trim_end(std::string_view text, std::string_view characters) {
  while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date; none for a date that does not exist.
std::optional<std::int64_t> day_number(int year, unsigned month, unsigned day) {
  // Building the date checks nothing, so ok() has to turn down month 13 or the 30th of February
  // before the conversion to days.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

// The meaning of detail depends on the kind: a code word such as "iban" or "deleted", the source
// of a value, the sender of an account or the domain that is imitated. The previous field holds
// what the value is compared with, or a founding date.
Flag flag(FlagKind kind, std::string value, std::string detail = {}, std::optional<std::string> previous = {}) {
  return Flag{kind, std::move(value), std::move(detail), std::move(previous)};
}

}  // namespace

// --- the pieces ---

std::string formatted_account(std::string_view account) {
  // Eleven digits are grouped four, two and five, so 12345678903 becomes 1234 56 78903. Anything
  // else is treated like an IBAN.
  if (account.size() == 11 && ascii_digits(account)) {
    return std::string(account.substr(0, 4)) + " " + std::string(account.substr(4, 2)) + " " +
           std::string(account.substr(6));
  }
  const std::u32string upper = scalars(detail::upper(base::utf8::repair(account)));
  std::string out;
  // A space goes before every fourth character except the first, so fifteen characters come out as
  // 4, 4, 4 and 3.
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    base::utf8::append(out, upper[i]);
  }
  return out;
}

// Levenshtein distance in characters, kept in a single row of the table. Replacing one letter
// costs 1, while swapping two neighbours costs 2.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = scalars(a);
  const std::u32string y = scalars(b);
  std::vector<std::size_t> row(y.size() + 1);
  // Turning an empty prefix of x into the first j characters of y takes j insertions.
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // The row is overwritten in place, so the value up and to the left has to be saved before it
    // is lost.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are dropping a character of x, inserting one of y, and keeping or
      // replacing one. At this point row[j] still belongs to the previous row and row[j - 1]
      // already to this one.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// A domain also resembles itself, so the caller must rule out exact matches first. Equal
// looks_like forms are enough at any distance. Otherwise a known domain of up to seven bytes, such
// as abc.no, allows one edit and a longer one two, because two edits in a short name would match
// too much.
bool resembles(std::string_view domain, std::string_view known) {
  if (flags::looks_like(domain) == flags::looks_like(known)) return true;
  return edit_distance(domain, known) <= (known.size() <= 7 ? 1u : 2u);
}

// Appends the lower-case domains found in free text, duplicates included. A token with an at sign
// gives what follows the last one; a token without it must look like a bare domain from end to
// end.
void domains_in(std::string_view text, std::vector<std::string>& out) {
  const std::string repaired = base::utf8::repair(text);
  const std::string_view whole = repaired;
  std::size_t pos = 0;
  while (pos < whole.size()) {
    // One token: up to white space, ",", "<" or ">".
    const std::size_t start = pos;
    std::size_t end = pos;
    bool only_domain_characters = true;
    while (end < whole.size()) {
      std::size_t next = end;
      const char32_t cp = base::utf8::decode(whole, next).value_or(base::utf8::replacement);
      if (base::utf8::is_white_space(cp) || cp == ',' || cp == '<' || cp == '>') break;
      if (!domain_character(cp)) only_domain_characters = false;
      end = next;
    }
    const std::string_view token = whole.substr(start, end - start);
    // Stepping over the separator is what moves the outer loop on when the token is empty. The
    // token was cut before this, so it is not affected.
    if (end < whole.size()) (void)base::utf8::decode(whole, end);  // the separator
    pos = end;
    if (token.empty()) continue;
    if (const auto at = token.rfind('@'); at != std::string_view::npos) {
      // The domain ends where its characters do: a quote, a bracket or a parenthesis after an
      // address is not part of it.
      const std::string_view rest = token.substr(at + 1);
      // Marks the end of the last accepted character, while next has already passed the rejected
      // one. After the at sign, "example.com)." stops at the parenthesis and gives example.com.
      std::size_t stop = 0;
      for (std::size_t next = 0; next < rest.size();) {
        const char32_t cp = base::utf8::decode(rest, next).value_or(base::utf8::replacement);
        if (!domain_character(cp)) break;
        stop = next;
      }
      const std::string_view domain = trim_end(rest.substr(0, stop), ".");
      if (!domain.empty()) out.push_back(detail::lower(domain));
    } else if (token.size() >= 4 && token.find('.') != std::string_view::npos &&
               token.find('/') == std::string_view::npos && only_domain_characters) {
      // Wildcard marks and closing full stops go, so "*.example.com." is stored as example.com,
      // the form in which a recipient's domain is compared.
      std::string_view domain = token;
      while (domain.starts_with("*.")) domain.remove_prefix(2);
      domain = trim_end(domain, ".");
      if (!domain.empty()) out.push_back(detail::lower(domain));
    }
  }
}

std::string organisation_label(const orbrand_ipc::OrgStatus& status, std::string_view number) {
  const std::string grouped = flags::pretty_organisation(number);
  return status.name.empty() ? grouped : status.name + " (" + grouped + ")";
}

// The first four states exclude each other and the earliest wins, so a deleted unit that was also
// bankrupt is reported as deleted only. The VAT and age warnings can both appear for a unit that
// passes them.
std::vector<Flag> organisation_flags(const orbrand_ipc::OrgStatus& status, std::string_view number, bool vat_mark,
                                     int today_year, unsigned today_month, unsigned today_day) {
  const std::string label = organisation_label(status, number);
  if (!status.found) return {flag(FlagKind::Organisation, label, "unknown")};
  if (status.deleted) return {flag(FlagKind::Organisation, label, "deleted")};
  if (status.bankrupt) return {flag(FlagKind::Organisation, label, "bankrupt")};
  if (status.winding_up) return {flag(FlagKind::Organisation, label, "winding_up")};
  std::vector<Flag> out;
  // Only a register that says the unit is outside the VAT register counts; silence is no warning.
  if (vat_mark && status.vat == false) out.push_back(flag(FlagKind::Organisation, label, "not_vat"));
  if (status.founded) {
    const std::string_view date = *status.founded;
    // The shape is checked before the conversions below because std::stoi throws on text that is
    // not a number. A date of another shape gives no age warning.
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' && ascii_digits(date.substr(0, 4)) &&
                        ascii_digits(date.substr(5, 2)) && ascii_digits(date.substr(8, 2));
    if (shaped) {
      const auto founded = day_number(std::stoi(std::string(date.substr(0, 4))),
                                      static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2)))),
                                      static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2)))));
      const auto today = day_number(today_year, today_month, today_day);
      // The limit is 60 days in seconds: 59 days make 5,097,600 and count as new, 60 days make
      // exactly 5,184,000 and do not. A founding date after today gives a negative difference and
      // counts as new too.
      if (founded && today && (*today - *founded) * 86'400 < 5'184'000) {
        const std::string shown = std::string(date.substr(8, 2)) + "." + std::string(date.substr(5, 2)) + "." +
                                  std::string(date.substr(0, 4));
        out.push_back(flag(FlagKind::Organisation, label, "new", shown));
      }
    }
  }
  return out;
}

// Checks account numbers, IBANs and payment references, each distinct number once. The references
// are gathered from the strings first, because the same digits may also appear among the values
// marked as accounts, where the account rule would be the wrong test.
std::vector<Flag> flags::bad_check_digits(const std::vector<std::string>& strings,
                                          const std::vector<std::pair<std::string, bool>>& values) {
  std::vector<Flag> out;
  std::unordered_set<std::string> kids;
  std::vector<std::string> kid_texts;
  for (const auto& text : strings) {
    each_match(Pattern::kid, text, [&](const Match& match) {
      if (const auto number = match.group(1)) {
        kids.insert(digits(*number));
        kid_texts.emplace_back(*number);
      }
      return true;
    });
  }
  std::unordered_set<std::string> tested;
  for (const auto& [value, is_account] : values) {
    if (!is_account) continue;
    std::string d = digits(value);
    // Digits that also stand as a payment reference are left to the last loop. The insertion fails
    // for digits already met, so one number written in two ways gives one warning, showing the
    // first spelling.
    if (kids.contains(d) || !tested.insert(d).second) continue;
    // Eleven digits are tested as an account number and two leading letters as an IBAN. A value of
    // any other form has no check digit rule here and gives no warning.
    if (d.size() == 11 && ascii_digits(d)) {
      if (!account_number_valid(d)) out.push_back(flag(FlagKind::BadCheckDigit, value, "account"));
    } else if (d.size() >= 2 && ascii_letter(d[0]) && ascii_letter(d[1])) {
      if (!iban_valid(d)) out.push_back(flag(FlagKind::BadCheckDigit, value, "iban"));
    }
  }
  for (const auto& number : kid_texts) {
    const std::string written(base::utf8::trim_white_space(number));
    const std::string d = digits(written);
    // The prefix keeps references apart from accounts in the shared set, so neither kind can hide
    // the other.
    if (!tested.insert("kid:" + d).second) continue;
    if (!kid_valid(d)) out.push_back(flag(FlagKind::BadCheckDigit, written, "kid"));
  }
  return out;
}

// --- the whole computation ---

namespace {

// The accounts of the arguments, each once, in the order of their digits: (as written, digits).
std::vector<std::pair<std::string, std::string>> accounts_in(const std::vector<std::pair<std::string, bool>>& values) {
  std::vector<std::pair<std::string, std::string>> accounts;
  for (const auto& [value, is_account] : values)
    if (is_account) accounts.emplace_back(value, flags::digits(value));
  // Sorting puts equal digits side by side, as std::unique needs. It must be stable so that the
  // spelling that came first in the arguments is the one kept.
  std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  accounts.erase(std::unique(accounts.begin(), accounts.end(),
                             [](const auto& a, const auto& b) { return a.second == b.second; }),
                 accounts.end());
  return accounts;
}

// An account the same sender gave before this one.
std::vector<Flag> changed_accounts(orbrand_store::Store& store, const std::vector<std::pair<std::string, bool>>& values,
                                   std::string_view own_digits) {
  // For each account, finds who has given it and which other account that sender gave most
  // recently before it. A store read that fails yields no warning for that account or sender. The
  // store is passed in by reference, and flags_for calls this while holding its lock.
  std::vector<Flag> out;
  for (const auto& [written, digits] : accounts_in(values)) {
    // An account the user wrote needs no warning. Empty digits are found in any text, so they are
    // skipped here too.
    if (own_digits.find(digits) != std::string_view::npos) continue;
    auto senders = store.seen(orbrand_store::SeenBy::Account, digits);
    if (!senders.ok()) continue;
    for (const auto& sender : senders.value()) {
      auto accounts = store.seen(orbrand_store::SeenBy::Counterparty, sender.other);
      if (!accounts.ok()) continue;
      // Points into the rows of accounts, so it is valid only within this pass of the loop.
      const orbrand_store::SeenPair* picked = nullptr;
      for (const auto& row : accounts.value()) {
        // Only accounts first seen strictly before this one from the same sender qualify. If a
        // sender gave A, then B, then C, a check of C picks B, and a check of A picks nothing.
        // With equal times the later row wins.
        if (row.other == digits || !(row.first_seen < sender.first_seen)) continue;
        if (picked == nullptr || picked->first_seen <= row.first_seen) picked = &row;
      }
      if (picked != nullptr)
        out.push_back(flag(FlagKind::AccountChanged, written, sender.other, formatted_account(picked->other)));
    }
  }
  return out;
}

// Lower-case text and digits of each outside source, made only when a value asks for them.
class SourceForms {
 public:
  // Keeps a reference to the sources, which must outlive this object. The pointers the searches
  // return lead into the same sources.
  explicit SourceForms(const OutsideTexts& sources) : sources_(sources), lower_(sources.size()), digits_(sources.size()) {}

  // Sources are tried in order and the search stops at the first hit, so later ones are not
  // converted until a value needs them.
  const OutsideText* with_digits(std::string_view digits) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!digits_[i]) digits_[i] = flags::digits(sources_[i]->text);
      if (digits_[i]->find(digits) != std::string::npos) return sources_[i].get();
    }
    return nullptr;
  }
  // The argument must already have been through lower_text, since only the source side is
  // converted here.
  const OutsideText* with_text(std::string_view lower) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!lower_[i]) lower_[i] = lower_text(sources_[i]->text);
      if (lower_[i]->find(lower) != std::string::npos) return sources_[i].get();
    }
    return nullptr;
  }

 private:
  const OutsideTexts& sources_;
  // An unset entry means not converted yet, which differs from a source whose converted text is
  // empty.
  std::vector<std::optional<std::string>> lower_;
  std::vector<std::optional<std::string>> digits_;
};

}  // namespace

// Gathers the warnings group by group and joins them at the end in a fixed order. The store's lock
// is held in two separate blocks, and the slow register look-ups run between them with the lock
// released.
std::vector<Flag> Core::flags_for(std::string_view bot, const std::optional<std::string>& run,
                                  const orbrand_connectors::Connector& connector, std::string_view tool,
                                  const base::json::Value& args) {
  const std::vector<std::string> recipients = connector.recipients(tool, args);
  std::vector<std::pair<std::string, bool>> values;
  flags::values(args, values);

  // What the user wrote to or about the bot, what was sent before and where, under the store's lock.
  std::string own;
  std::unordered_set<std::string> sent;
  // Ordered, so that when several known domains resemble a recipient's, the same one is named each
  // time.
  std::set<std::string> known;
  std::vector<Flag> changed;
  base::Instant now;
  std::string own_digits;
  std::string own_lower;
  {
    // Each read below is optional: one that fails leaves its part empty and the rest goes on.
    auto store = store_->lock();
    now = store->now();
    if (auto read = store->bot(bot); read.ok()) {
      own = read.value().instructions;
      for (const auto& rule : read.value().policy.rules) {
        if (!rule.recipient_domain) continue;
        // The line break keeps the end of one text and the start of the next from being read as
        // one domain.
        own += '\n';
        own += *rule.recipient_domain;
      }
    }
    if (auto texts = store->user_texts(bot, 500); texts.ok()) {
      for (const auto& text : texts.value()) {
        own += '\n';
        own += text;
      }
    }
    if (auto memories = store->memories(bot); memories.ok()) {
      for (const auto& memory : memories.value()) {
        // A memory made after outside text was read may repeat that text, so it cannot count as
        // the user's own words. Otherwise a copied value would vouch for itself.
        if (memory.after_outside_text) continue;
        own += '\n';
        own += memory.text;
      }
    }
    if (auto addresses = store->sent_recipients(); addresses.ok()) {
      for (const auto& address : addresses.value()) sent.insert(flags::bare(address));
    }
    for (const auto& address : sent)
      if (const auto at = address.rfind('@'); at != std::string::npos) known.insert(address.substr(at + 1));
    if (auto connections = store->connections(bot); connections.ok()) {
      for (const auto& connection : connections.value())
        if (const auto at = connection.account.rfind('@'); at != std::string::npos)
          known.insert(lower_text(std::string_view(connection.account).substr(at + 1)));
    }
    std::vector<std::string> named;
    domains_in(own, named);
    known.insert(named.begin(), named.end());
    own_digits = flags::digits(own);
    own_lower = lower_text(own);
    // Done inside this block because it reads the store, and after own_digits is filled because it
    // leaves out accounts the user wrote.
    changed = changed_accounts(*store, values, own_digits);
  }

  // Values copied from outside text the run read. The run's texts are taken as they stand now;
  // they stay readable after the record's lock is let go.
  const OutsideTexts sources = run ? outside_.texts(*run) : OutsideTexts{};
  std::vector<Flag> from_outside;
  if (!sources.empty()) {
    SourceForms forms(sources);
    // Values that differ only in letter case are examined once, and the first spelling is the one
    // shown.
    std::unordered_set<std::string> met;
    for (const auto& [value, is_account] : values) {
      std::string lower = lower_text(value);
      if (!met.insert(lower).second) continue;
      const OutsideText* source = nullptr;
      // Accounts are compared by their digits, so spacing does not hide a match; other values by
      // lower-case text. In both cases a value found in the user's own words is not looked for in
      // the sources.
      if (is_account) {
        const std::string digits = flags::digits(value);
        if (own_digits.find(digits) == std::string::npos) source = forms.with_digits(digits);
      } else if (own_lower.find(lower) == std::string::npos) {
        source = forms.with_text(lower);
      }
      if (source != nullptr) from_outside.push_back(flag(FlagKind::Outside, value, source->source));
    }
  }

  // First-time and look-alike recipients.
  std::vector<Flag> to_recipients;
  for (const auto& recipient : recipients) {
    const std::string address = flags::bare(recipient);
    if (address.empty()) continue;
    // Independent of the look-alike test below, so one recipient can get both warnings.
    if (!sent.contains(address)) to_recipients.push_back(flag(FlagKind::FirstRecipient, address));
    if (!orbrand_policy::Mailbox::parse(address)) continue;
    const auto at = address.rfind('@');
    const std::string domain = at == std::string::npos ? std::string{} : lower_text(address.substr(at + 1));
    // An exactly known domain is no look-alike, and this must be settled before resembles, which
    // accepts equal domains.
    if (known.empty() || known.contains(domain)) continue;
    for (const auto& candidate : known) {
      if (resembles(domain, candidate)) {
        to_recipients.push_back(flag(FlagKind::Lookalike, domain, candidate));
        break;
      }
    }
  }

  // Numbers, organisations, invoices and identity numbers in the arguments and the run's texts.
  std::vector<std::string> strings;
  flags::strings(args, strings);
  std::vector<Flag> checks = flags::bad_check_digits(strings, values);
  // These are views into strings and the sources, so neither may change while texts is in use.
  std::vector<std::string_view> texts(strings.begin(), strings.end());
  for (const auto& source : sources) texts.push_back(source->text);

  std::vector<flags::OrgMention> mentions = flags::organisations_in(texts);
  // The cap also bounds the number of threads started below.
  if (mentions.size() > max_examined) mentions.resize(max_examined);
  // The register may be slow (a look-up can wait seconds for the network), so the mentions are
  // looked up at once, each on its own thread, with no lock held.
  std::vector<std::future<std::optional<orbrand_ipc::OrgStatus>>> statuses(mentions.size());
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    // The future of an invalid number stays empty. The loop that collects the answers must skip
    // the same entries, since get() on an empty future is not allowed.
    if (!mentions[i].valid) continue;
    // The number is copied into the task. The captured object stays in use until the look-up ends,
    // and futures from std::async wait in their destructors, so no look-up outlives this call.
    auto ask = [this, number = mentions[i].number] { return hooks_->organisation(number); };
    try {
      statuses[i] = std::async(std::launch::async, ask);
    } catch (const std::system_error&) {
      statuses[i] = std::async(std::launch::deferred, ask);  // no thread to be had: ask in turn
    }
  }
  // The age of an organisation is counted in calendar days of the local zone.
  const base::LocalTime today = base::local_zone().local_time(now.to_sys_seconds());
  std::vector<Flag> organisations;
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const auto& mention = mentions[i];
    if (!mention.valid) {
      organisations.push_back(flag(FlagKind::BadCheckDigit, mention.written, "organisation"));
      continue;
    }
    std::optional<orbrand_ipc::OrgStatus> status;
    try {
      // Answers are collected in the order of the mentions, whichever look-up ends first. A
      // deferred one runs here.
      status = statuses[i].get();
    } catch (...) {
      status.reset();  // hooks report no errors; a look-up that throws knows nothing
    }
    // No answer gives no warning, unlike an answer that the number was not found, which is
    // reported as unknown.
    if (!status) continue;
    for (auto& found : organisation_flags(*status, mention.number, mention.vat, today.year, today.month, today.day))
      organisations.push_back(std::move(found));
  }

  std::vector<flags::Invoice> invoices;
  for (const auto text : texts) {
    if (invoices.size() >= max_examined) break;
    auto invoice = flags::invoice_in(text);
    if (invoice && std::find(invoices.begin(), invoices.end(), *invoice) == invoices.end())
      invoices.push_back(std::move(*invoice));
  }
  std::vector<Flag> billed;
  if (!invoices.empty()) {
    auto store = store_->lock();
    const base::Instant at = store->now();
    for (const auto& invoice : invoices) {
      std::vector<orbrand_store::SeenInvoice> history;
      if (auto read = store->invoices_of(invoice.supplier); read.ok()) history = std::move(read.value());
      // An invoice already on record is judged as of the time it was first seen, a new one as of
      // now. Without this, invoices recorded later would count against an older one that is
      // checked again.
      base::Instant reference = at;
      for (const auto& row : history) {
        if (row.number == invoice.number && row.amount == invoice.amount) {
          reference = row.first_seen;
          break;
        }
      }
      const std::string label = invoice.number + " (" + flags::pretty_amount(invoice.amount) + ")";
      std::vector<const orbrand_store::SeenInvoice*> earlier;
      for (const auto& row : history)
        if (row.first_seen < reference) earlier.push_back(&row);
      // At most one warning for each invoice, tried in this order: same number with another
      // amount, same amount under another number, then an amount far above the usual.
      std::optional<Flag> found;
      for (const auto* row : earlier) {
        if (row->number == invoice.number && row->amount != invoice.amount) {
          found = flag(FlagKind::Invoice, label, "amount_changed", flags::pretty_amount(row->amount));
          break;
        }
      }
      if (!found) {
        for (const auto* row : earlier) {
          // The window is 14 days: an equal amount 13 days earlier counts as a double, one exactly
          // 14 days earlier does not.
          if (row->number != invoice.number && row->amount == invoice.amount &&
              reference.seconds_since(row->first_seen) < 1'209'600) {
            found = flag(FlagKind::Invoice, label, "double", row->number);
            break;
          }
        }
      }
      if (!found) {
        std::vector<std::int64_t> amounts;
        for (const auto* row : earlier)
          if (row->number != invoice.number) amounts.push_back(row->amount);
        // Fewer than three earlier amounts say too little about what is usual.
        if (amounts.size() >= 3) {
          std::sort(amounts.begin(), amounts.end());
          // The median, or the upper of the two middle values: 100, 200, 300 and 400 give 300. An
          // invoice of 901 is then unusual and one of 900 is not.
          const std::int64_t usual = amounts[amounts.size() / 2];
          // The upper bound keeps the multiplication by three from overflowing, and a usual amount
          // below 1 gives no basis for comparison.
          if (usual >= 1 && usual <= (std::numeric_limits<std::int64_t>::max() / 3) && usual * 3 < invoice.amount)
            found = flag(FlagKind::Invoice, label, "unusual", flags::pretty_amount(usual));
        }
      }
      if (found) billed.push_back(std::move(*found));
    }
  }

  std::size_t ids = 0;
  // Only the strings of the arguments are counted here, not the outside texts. The warning carries
  // the count alone, so the identity numbers are not repeated in it.
  for (const auto& text : strings) ids += redact::national_ids(text).count;

  std::vector<Flag> out;
  out.reserve(from_outside.size() + to_recipients.size() + changed.size() + checks.size() + organisations.size() +
              billed.size() + 1);
  // This order is the order in which the caller gets the warnings; the extra place reserved above
  // is for the identity number warning.
  for (auto* part : {&from_outside, &to_recipients, &changed, &checks, &organisations, &billed})
    for (auto& item : *part) out.push_back(std::move(item));
  if (ids > 0) out.push_back(flag(FlagKind::NationalId, std::to_string(ids)));
  return out;
}

}  // namespace orbrand_gateway
