// The engine's questions to a bot's Outlook mailbox: one attachment, a mail search, new mail since
// an instant and what became of a message. A bot without an Outlook account gets none, so the
// engine asks the next mail connector; any failed request is the whole answer, nothing gathered
// before it is kept, nothing retried.

#include "base/json_held.hpp"
#include "base/json_nlohmann.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "raw.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::outlook {
namespace {

using raw::Json;
using gmail::members::list_member;
using gmail::members::member;
using gmail::members::string_member;

// Messages asked for per page of a search.
constexpr std::uint32_t page_size = 100;
// Messages `new_mail` looks at.
constexpr std::string_view newest_looked_at = "50";
// What the message look-up of `message_fate` fails with when the message is gone.
constexpr std::string_view gone = "Outlook answered 404";

// A page read in place, asked what raw::JsonTree is asked of a parsed value.
struct HeldTree {
  using Node = std::optional<base::json::Held::Part>;
  const base::json::Held& held;
  Node member(Node object, std::string_view name) const { return object ? held.member(*object, name) : std::nullopt; }
  std::optional<std::string_view> text(Node value) const { return value ? held.string(*value) : std::nullopt; }
  std::optional<bool> boolean(Node value) const { return value ? held.boolean(*value) : std::nullopt; }
  std::vector<Node> elements(Node list) const {
    std::vector<Node> out;
    if (!list) return out;
    for (const auto part : held.elements(*list)) out.emplace_back(part);
    return out;
  }
};

// The message's `receivedDateTime` in UTC, or none when it is absent or does not read.
template <class Tree>
std::optional<base::Instant> received(const Tree& tree, typename Tree::Node message) {
  const auto text = tree.text(tree.member(message, "receivedDateTime"));
  if (!text) return std::nullopt;
  auto parsed = base::Instant::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed.value();
}

MailHit hit_of(const HeldTree& tree, HeldTree::Node message) {
  const auto id = tree.text(tree.member(message, "id"));
  const auto subject = tree.text(tree.member(message, "subject"));
  const auto from = tree.member(message, "from");
  MailHit out;
  out.id = id ? std::string(*id) : std::string();
  out.from = from ? raw::person(tree, from) : std::string();
  out.subject = subject ? std::string(*subject) : std::string();
  out.received = received(tree, message).value_or(base::Instant());
  out.attachments = tree.boolean(tree.member(message, "hasAttachments")).value_or(false) ? 1 : 0;
  return out;
}

// Whether a message is for the bot: always without an alias, else when sent (To or Cc) to it.
template <class Tree>
bool for_bot(const std::optional<std::string>& alias, const Tree& tree, typename Tree::Node message) {
  return !alias || raw::to_alias_of(*alias, tree, message);
}

using tool_parts::whole_seconds;

}  // namespace

std::string new_mail_path(base::Instant since) {
  return "mailFolders/inbox/messages?" + form::encode({{"$filter", "receivedDateTime gt " + whole_seconds(since)},
                                                       {"$select", "receivedDateTime,toRecipients,ccRecipients"},
                                                       {"$orderby", "receivedDateTime desc"},
                                                       {"$top", std::string(newest_looked_at)}});
}

ServiceAnswer<Attachment> Outlook::attachment(std::string_view bot, std::string_view message_id,
                                              std::string_view file_name) const {
  if (!accounts_->account_for(bot)) return std::nullopt;
  Json named = Json::object();
  named["id"] = std::string(message_id);
  if (auto refusal = refuse(bot, "", base::json::from_raw(std::move(named))))
    return base::Result<Attachment>(base::fail(std::move(*refusal)));
  return fetch_attachment(bot, message_id, file_name);
}

ServiceAnswer<std::vector<MailHit>> Outlook::find_mail(std::string_view bot, const MailSearch& search,
                                                       std::uint32_t limit) const {
  using Hits = base::Result<std::vector<MailHit>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  const auto alias = accounts_->alias_for(bot);
  std::vector<MailHit> hits;
  std::string path = search_path(search, page_size);
  while (true) {
    // Pages are read in place: a page of a hundred messages is never copied into values.
    const auto text = answer_text(bot, Method::Get, path);
    if (!text) return Hits(text.error());
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) break;  // an empty answer: no messages, no link
    auto page = base::json::Held::parse(*text, {.keep_duplicates = true});
    if (!page) return Hits(std::move(page).error());
    const HeldTree tree{*page};
    const HeldTree::Node root = base::json::Held::root;
    for (const auto& message : tree.elements(tree.member(root, "value"))) {
      if (for_bot(alias, tree, message)) hits.push_back(hit_of(tree, message));
    }
    const auto next = tree.text(tree.member(root, "@odata.nextLink"));
    const std::size_t me = next ? next->find("/me/") : std::string_view::npos;
    if (hits.size() >= limit || me == std::string_view::npos) break;
    path = std::string(next->substr(me + 4));
  }
  if (hits.size() > limit) hits.resize(limit);
  return Hits(std::move(hits));
}

ServiceAnswer<std::vector<base::Instant>> Outlook::new_mail(std::string_view bot, base::Instant since) const {
  using Arrivals = base::Result<std::vector<base::Instant>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  const auto alias = accounts_->alias_for(bot);
  auto listed = request(bot, Method::Get, new_mail_path(since));
  if (!listed) return Arrivals(std::move(listed).error());
  std::vector<base::Instant> arrivals;
  const raw::JsonTree tree;
  for (const auto message : tree.elements(tree.member(&base::json::raw(listed.value()), "value"))) {
    if (!for_bot(alias, tree, message)) continue;
    const auto at = received(tree, message);
    if (at && *at > since) arrivals.push_back(*at);
  }
  return Arrivals(std::move(arrivals));
}

ServiceAnswer<MessageFate> Outlook::message_fate(std::string_view bot, std::string_view message_id) const {
  using Fate = base::Result<MessageFate>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto message = request(bot, Method::Get,
                         "messages/" + id_segment(message_id) + "?$select=parentFolderId,conversationId,receivedDateTime");
  if (!message) {
    if (message.error().to_string().starts_with(gone)) return Fate(MessageFate{true, std::nullopt});
    return Fate(std::move(message).error());
  }
  auto inbox = request(bot, Method::Get, "mailFolders/inbox?$select=id");
  if (!inbox) return Fate(std::move(inbox).error());
  const Json& raw = base::json::raw(message.value());
  const Json* folder = member(raw, "parentFolderId");
  const Json* inbox_id = member(base::json::raw(inbox.value()), "id");
  MessageFate fate;
  fate.gone = (folder ? *folder : Json()) != (inbox_id ? *inbox_id : Json());
  const std::string* conversation = string_member(raw, "conversationId");
  if (!conversation) return Fate(fate);
  std::string quoted;
  for (const char c : *conversation) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  auto sent = request(bot, Method::Get,
                      "mailFolders/sentitems/messages?" +
                          form::encode({{"$filter", "conversationId eq '" + quoted + "'"}, {"$select", "sentDateTime"}}));
  if (!sent) return Fate(std::move(sent).error());
  const std::string* arrived = string_member(raw, "receivedDateTime");
  const std::string arrived_text = arrived ? *arrived : std::string();
  fate.answered = false;
  if (const Json* list = list_member(base::json::raw(sent.value()), "value")) {
    for (const auto& item : *list) {
      const std::string* at = string_member(item, "sentDateTime");
      if (at && *at > arrived_text) fate.answered = true;
    }
  }
  return Fate(fate);
}

}  // namespace orbrand_connectors::outlook
