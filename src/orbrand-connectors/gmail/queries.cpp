// The engine's questions to a bot's Gmail mailbox: matching mail, new mail since an instant and
// what became of a message. A bot without a Google account gets none, so the engine asks the next
// mail connector; any failed request is the whole answer, partial results dropped, nothing retried.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "members.hpp"
#include "tools.hpp"

namespace orbrand_connectors::gmail {
namespace {

using members::Json;
using members::list_member;
using members::member;
using members::string_member;

// Requests of one listing in flight at once.
constexpr std::size_t at_once = 8;
// Messages asked for per page of a search.
constexpr std::uint32_t page_size = 100;
// Pages in a row without any message after which a search gives up asking for more.
constexpr int most_empty_pages = 10;
// Messages `new_mail` looks at, whatever the time span.
constexpr std::uint32_t newest_looked_at = 20;

// Query suffix `find_mail` hands to `fetch_each`. The field mask keeps the date, the headers and
// the file names, so attachments can be counted without transferring bodies. It names parts three
// levels deep; file names nested deeper are not in the answer and so not in the count.
constexpr std::string_view hit_fields =
    "?format=full&fields=internalDate,payload(headers,filename,parts(filename,parts(filename,parts(filename))))";

// A date that is missing, unreadable or out of range becomes the default instant, so the hit stays
// in the search result; `new_mail` skips such messages instead.
base::Instant received(const base::json::Value& message) {
  const auto millis = internal_millis(message);
  if (!millis) return base::Instant();
  return base::Instant::from_unix_millis(*millis).value_or(base::Instant());
}

// An absent `labelIds` reads as carrying no label, which `message_fate` takes as out of the inbox.
bool has_label(const Json& value, std::string_view label) {
  const Json* labels = list_member(value, "labelIds");
  if (!labels) return false;
  return std::any_of(labels->begin(), labels->end(), [&](const Json& l) { return l.is_string() && l == label; });
}

}  // namespace

// Accepts only a JSON string holding one optional sign and then decimal digits to its end: "-1500"
// gives -1500 and "+12" gives 12, while "12a", "+-5", a lone sign and a JSON number all read as
// absent.
std::optional<std::int64_t> internal_millis(const base::json::Value& message) {
  const std::string* text = string_member(base::json::raw(message), "internalDate");
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is the same for both signs, so the negation below cannot overflow; the lowest 64-bit
  // value itself reads as absent.
  if (magnitude > most) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

// Fetches all messages or none, in the order of `ids`, which lets callers pair both lists by
// index. Every id is checked before the first request, because it is pasted into the request path.
// No ids give an empty list without a request.
base::Result<std::vector<base::json::Value>> fetch_each(const Gmail& gmail, std::string_view bot,
                                                        const std::vector<std::string>& ids, std::string_view query) {
  for (const auto& id : ids) TRY(gmail_id(id));
  std::vector<std::optional<base::Result<base::json::Value>>> answers(ids.size());
  // The counter hands each index out once, so every thread writes to slots of its own and
  // `answers`, sized beforehand, needs no lock.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // `failed` is read before an index is drawn, so a drawn index is always asked. A failure stops
    // new requests only; those in flight still finish.
    for (std::size_t i; !failed && (i = next++) < ids.size();) {
      answers[i] = gmail.request(bot, Method::Get, "messages/" + ids[i] + std::string(query));
      if (!*answers[i]) failed = true;
    }
  };
  // The calling thread works too: 20 ids start 7 helpers, 3 ids start 2, and one or none starts no
  // thread.
  const std::size_t helpers = std::min(ids.size(), at_once) > 1 ? std::min(ids.size(), at_once) - 1 : 0;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  try {
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers than wanted (the user out of processes): this thread and those started
    // ask for the rest.
  }
  work();
  // No slot may be read before this point, as helpers could still be writing.
  threads.clear();  // joins
  std::vector<base::json::Value> out;
  out.reserve(ids.size());
  for (auto& answer : answers) {
    if (!answer) continue;  // not asked once another failed
    // With several failures, the first in the order of `ids` is reported, not the first in time.
    if (!*answer) return std::move(*answer).error();
    out.push_back(std::move(answer->value()));
  }
  if (out.size() != ids.size()) return base::fail("Gmail: the listing stopped early");
  return out;
}

// Collects hits page by page in the order listed. A limit of 0 gives an empty list without a
// request.
ServiceAnswer<std::vector<MailHit>> Gmail::find_mail(std::string_view bot, const MailSearch& search,
                                                     std::uint32_t limit) const {
  using Hits = base::Result<std::vector<MailHit>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  std::vector<MailHit> hits;
  std::optional<std::string> page;
  int empty_pages = 0;
  while (hits.size() < limit) {
    auto listed = request(bot, Method::Get, search_path(bot, search, page_size, page));
    if (!listed) return Hits(std::move(listed).error());
    auto ids = listed_ids(listed.value());
    // Cut before fetching, so no message beyond the limit is requested: with a limit of 150 and
    // two full pages of 100, the second is cut to 50.
    if (ids.size() > limit - hits.size()) ids.resize(limit - hits.size());
    auto messages = fetch_each(*this, bot, ids, hit_fields);
    if (!messages) return Hits(std::move(messages).error());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& message = messages.value()[i];
      hits.push_back({ids[i], header(message, "From").value_or(""), header(message, "Subject").value_or(""),
                      received(message), static_cast<std::uint32_t>(attachment_parts(payload_of(message)).size())});
    }
    // A listing may give a next page even when the current one is empty; a page with messages
    // restarts the count.
    empty_pages = ids.empty() ? empty_pages + 1 : 0;
    const std::string* token = string_member(base::json::raw(listed.value()), "nextPageToken");
    if (!token || empty_pages >= most_empty_pages) break;
    page = *token;
  }
  return Hits(std::move(hits));
}

ServiceAnswer<std::vector<base::Instant>> Gmail::new_mail(std::string_view bot, base::Instant since) const {
  using Arrivals = base::Result<std::vector<base::Instant>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  // The search takes whole seconds, so the exact comparison with `since` follows below: for 10.5 s
  // it asks for mail after 10, then drops a message of 10.2 s and keeps one of 10.7 s.
  std::string search = "after:" + std::to_string(since.unix_seconds());
  // Braces mean "or" in a Gmail search: with an alias, mail counts only if delivered to, addressed
  // to or copied to it.
  if (const auto alias = accounts_->alias_for(bot))
    search += " {deliveredto:" + *alias + " to:" + *alias + " cc:" + *alias + "}";
  const std::string path = "messages?labelIds=INBOX&maxResults=" + std::to_string(newest_looked_at) + "&" +
                           form::encode({{"q", search}});
  auto listed = request(bot, Method::Get, path);
  if (!listed) return Arrivals(std::move(listed).error());
  auto messages = fetch_each(*this, bot, listed_ids(listed.value()), "?format=minimal");
  if (!messages) return Arrivals(std::move(messages).error());
  std::vector<base::Instant> arrivals;
  for (const auto& message : messages.value()) {
    const auto millis = internal_millis(message);
    if (!millis) continue;
    const auto at = base::Instant::from_unix_millis(*millis);
    if (at && *at > since) arrivals.push_back(*at);
  }
  return Arrivals(std::move(arrivals));
}

ServiceAnswer<MessageFate> Gmail::message_fate(std::string_view bot, std::string_view message_id) const {
  using Fate = base::Result<MessageFate>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto id = gmail_id(message_id);
  if (!id) return Fate(std::move(id).error());
  auto message = request(bot, Method::Get, "messages/" + id.value() + "?format=minimal");
  if (!message) {
    // A deleted message is recognised by the opening words of the error text, so this must match
    // what `request` writes; otherwise deletion would be reported as a failure.
    if (message.error().to_string().starts_with("Gmail answered 404")) return Fate(MessageFate{true, std::nullopt});
    return Fate(std::move(message).error());
  }
  const Json& raw = base::json::raw(message.value());
  MessageFate fate;
  // A message that still exists outside the inbox, such as an archived one, counts as gone too,
  // and its thread is still examined for an answer.
  fate.gone = !has_label(raw, "INBOX");
  const std::string* thread_id = string_member(raw, "threadId");
  if (!thread_id) return Fate(fate);
  auto thread_checked = gmail_id(*thread_id);
  if (!thread_checked) return Fate(std::move(thread_checked).error());
  auto thread = request(bot, Method::Get, "threads/" + thread_checked.value() + "?format=minimal");
  if (!thread) return Fate(std::move(thread).error());
  // Without a readable date this is 0, so any sent message with a positive date counts as later.
  const std::int64_t own = internal_millis(message.value()).value_or(0);
  fate.answered = false;
  if (const Json* others = list_member(base::json::raw(thread.value()), "messages")) {
    for (const auto& other : *others) {
      const std::int64_t at = internal_millis(base::json::from_raw(other)).value_or(0);
      // The strict comparison keeps a sent message from counting as the answer to itself.
      if (at > own && has_label(other, "SENT")) fate.answered = true;
    }
  }
  return Fate(fate);
}

}  // namespace orbrand_connectors::gmail
