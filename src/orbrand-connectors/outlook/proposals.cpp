// Outlook mail that leaves only through proposals: what the gateway asks before a call is proposed
// (refused, pinned files, addresses reached, the card, a title without network access) and the
// carrying out of an approved call. A new mail goes out through sendMail, an answer through
// Graph's reply operations, and a mail with files as a draft that is then sent.

#include "base/json_nlohmann.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "raw.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::outlook {
namespace {

using gmail::members::Json;
using gmail::members::member;
using gmail::members::string_member;
using tool_parts::format;
using tool_parts::joined;
using tool_parts::lookup;

}  // namespace

// None means no objection; a text is the reason for refusing. The files are checked first, as that
// may settle it before a request is made for each message. `attachment` also calls this, with just
// an id and an empty tool name.
std::optional<std::string> Outlook::refuse(std::string_view bot, std::string_view,
                                           const base::json::Value& args) const {
  if (auto reason = refuse_attachments(accounts_->folder_for(bot), args)) return reason;
  const auto alias = accounts_->alias_for(bot);
  // A bot without an alias is not limited to certain messages, so none are looked up.
  if (!alias) return std::nullopt;
  for (const auto& id : named_ids(args)) {
    auto found = request(bot, Method::Get, "messages/" + id_segment(id) + "?$select=toRecipients,ccRecipients");
    // A failed look-up refuses too, since it leaves unknown whom the message was sent to.
    if (!found) return found.error().to_string();
    if (!to_alias_of(*alias, found.value())) return tool_parts::not_sent_to(*alias);
  }
  return std::nullopt;
}

base::json::Value Outlook::prepare(std::string_view bot, std::string_view, const base::json::Value& args) const {
  return prepare_attachments(accounts_->folder_for(bot), args);
}

std::vector<std::string> Outlook::recipients(std::string_view tool, const base::json::Value& args) const {
  // Other tools report no addresses reached.
  if (tool != "outlook_send" && tool != "outlook_create_draft") return {};
  return tool_parts::mail_recipients(args);
}

orbrand_ipc::Proposal Outlook::describe(std::string_view bot, std::string_view tool,
                                        const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  const Json& raw = base::json::raw(args);
  // The send card is made from the arguments alone, which lets `title_offline` come through here
  // without a request.
  if (tool == "outlook_send") return tool_parts::send_card(args);
  if (tool == "outlook_archive") {
    // Set before the look-up, so a missing id or a failed request still returns a card with a
    // title, only without a body.
    card.title = lookup("daemon.mail.archive_unknown");
    const std::string* id = string_member(raw, "id");
    if (!id) return card;
    const auto found = request(bot, Method::Get, "messages/" + id_segment(*id) + "?$select=subject,from,bodyPreview");
    if (!found) return card;
    const Json& message = base::json::raw(found.value());
    const std::string* subject = string_member(message, "subject");
    const Json* from = member(message, "from");
    card.title = format("daemon.mail.archive",
                        {{"subject", subject ? *subject : std::string()},
                         {"from", from ? raw::person(*from) : std::string()}});
    const std::string* preview = string_member(message, "bodyPreview");
    card.body = preview ? *preview : std::string();
    return card;
  }
  // Any other tool shows its name and its arguments as JSON.
  card.title = std::string(tool);
  card.body = args.dump();
  return card;
}

std::string Outlook::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  // Archiving is the one case where `describe` asks Graph, so it is answered here first. A new
  // request in `describe` needs its own case here to keep this title offline.
  if (tool == "outlook_archive") return lookup("daemon.mail.archive_unknown");
  return describe(bot, tool, args).title;
}

base::Result<std::string> Outlook::execute(std::string_view bot, std::string_view tool,
                                           const base::json::Value& args) const {
  if (tool != "outlook_send") {
    auto outcome = TRY(call(bot, tool, args));
    return std::move(outcome).into_text();
  }
  const Json& raw = base::json::raw(args);
  const std::string* answered = string_member(raw, "in_reply_to");
  // Tested before `in_reply_to`, because `draft_with_attachments` handles new mails and answers
  // alike. The presence of the member decides, so an empty list also goes by way of a draft.
  if (member(raw, "attachments")) {
    const auto draft = TRY(draft_with_attachments(bot, args, true));
    const std::string* id = string_member(base::json::raw(draft), "id");
    const auto nothing = base::json::from_raw(Json::object());
    // The draft already holds recipients, text and files, so the send request carries only an
    // empty object.
    TRY(request(bot, Method::Post, "messages/" + id_segment(id ? *id : std::string()) + "/send", &nothing));
  } else if (answered && !answered->empty()) {
    const auto sent = TRY(answer_body(args, true));
    // `reply` sends at once, unlike the `createReply` used for a draft, so no second request
    // follows.
    TRY(request(bot, Method::Post, "messages/" + id_segment(*answered) + "/reply", &sent));
  } else {
    Json body = Json::object();
    // Here the message carries its own subject and body, as there is no earlier mail to take them
    // from.
    body["message"] = base::json::raw(TRY(message(args, true, true)));
    body["saveToSentItems"] = true;
    const auto sent = base::json::from_raw(std::move(body));
    TRY(request(bot, Method::Post, "sendMail", &sent));
  }
  // Each `TRY` above returns on failure, so this text is reached only after Graph has accepted the
  // send.
  return format("daemon.mail.sent", {{"to", joined(recipients(tool, args))}});
}

}  // namespace orbrand_connectors::outlook
