// Confidential marks and the record that a bot read marked material.

#include "orbrand_gateway/confidential.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/utf8.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "text_case.hpp"

// Writing and reading a record both go through this description, so its field names are part of
// the format kept in the store's settings.
template <>
inline constexpr auto base::json::describe<orbrand_gateway::Confidential> = base::json::record(
    "Confidential", base::json::field("what", &orbrand_gateway::Confidential::what),
    base::json::field("until", &orbrand_gateway::Confidential::until));

namespace orbrand_gateway {

namespace {

std::string lower_text(std::string_view text) { return detail::lower(base::utf8::repair(text)); }

}  // namespace

std::string confidential_key(std::string_view bot) { return "confidential:" + std::string(bot); }

std::string write_confidential(const Confidential& record) { return base::json::write(record); }

// Text that cannot be read gives no record, and confidential_leak() then treats the bot as having
// none.
std::optional<Confidential> read_confidential(std::string_view text) {
  auto record = base::json::read<Confidential>(text);
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

// Looks for a line starting with exactly "From:" among the first twelve lines and gives an empty
// string if there is none. The limit keeps a "From:" further down, such as in a quoted message,
// from being taken as the sender.
std::string outside_sender(std::string_view text) {
  std::size_t start = 0;
  for (int line = 0; line < 12 && start <= text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view current = text.substr(start, end - start);
    if (current.starts_with("From:")) return flags::bare(base::utf8::trim_white_space(current.substr(5)));
    if (end == text.size()) break;
    start = end + 1;
  }
  return {};
}

// The form of a mark decides how it is compared: with "@" against the sender's address, with "."
// against the sender's domain, otherwise as a piece of the whole text regardless of case. The
// first mark that fits ends the search.
std::optional<std::string> confidential_match(const std::vector<std::string>& marks, std::string_view text) {
  if (marks.empty()) return std::nullopt;
  const std::string sender = outside_sender(text);
  const auto at = sender.rfind('@');
  // This is a view into `sender`, which must therefore stay unchanged until the loop is over.
  const std::string_view domain = at == std::string::npos ? std::string_view{} : std::string_view(sender).substr(at + 1);
  const std::string lower = lower_text(text);
  for (const auto& written : marks) {
    std::string_view trimmed = base::utf8::trim_white_space(written);
    while (trimmed.starts_with('@')) trimmed.remove_prefix(1);
    const std::string mark = lower_text(trimmed);
    bool match = false;
    // An empty mark would be found in every text, so a blank entry has to be stopped here.
    if (mark.empty()) {
      match = false;
    } else if (mark.find('@') != std::string::npos) {
      match = flags::bare(trimmed) == sender;
    } else if (mark.find('.') != std::string::npos) {
      // Compared as the sender's domain is: a mark written in capitals or in its "xn--" form
      // still names that domain.
      const std::string marked = orbrand_policy::comparable_domain(base::utf8::repair(trimmed));
      // The domain itself or a subdomain fits. With the mark "example.com", "mail.example.com"
      // fits because a dot stands before the ending, while "notexample.com" does not.
      match = at != std::string::npos &&
              (domain == marked || (domain.size() > marked.size() && domain.ends_with(marked) &&
                                    domain[domain.size() - marked.size() - 1] == '.'));
    } else {
      match = lower.find(mark) != std::string::npos;
    }
    if (match) return sender.empty() ? written : "mail from " + sender;
  }
  return std::nullopt;
}

// `own_parties` must already have gone through flags::party, since recipients are compared in that
// form. A recipient that does not parse as a mailbox counts as outside.
std::vector<std::string> outside_recipients(const std::vector<std::string>& recipients,
                                            const std::vector<std::string>& own_parties) {
  std::vector<std::string> out;
  for (const auto& recipient : recipients) {
    const bool own = orbrand_policy::Mailbox::parse(recipient).has_value() &&
                     std::find(own_parties.begin(), own_parties.end(), flags::party(recipient)) != own_parties.end();
    if (!own) out.push_back(flags::bare(recipient));
  }
  return out;
}

}  // namespace orbrand_gateway
