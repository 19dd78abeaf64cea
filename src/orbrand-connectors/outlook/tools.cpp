// The Outlook connector's tools: the six tool specs and the calls that run at once (list, read a
// message, read an attachment, save a draft, archive). Every call reads the mailbox afresh
// through the Graph client; nothing is kept here.

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::outlook {
namespace {

using gmail::members::Json;
using gmail::members::list_member;
using gmail::members::member;
using gmail::members::string_member;
using tool_parts::list_property;
using tool_parts::object_schema;
using tool_parts::string_property;
using tool_parts::tool;

// Turns the Outlook tools' names and JSON arguments into Graph requests, and the answers into text
// for the bot. `call` picks its branch by tool name, and a step that fails inside TRY leaves at
// once with its error, so a result is built only after the requests behind it succeeded. Text read
// from the mailbox goes back as Outside under this source name, while drafting and archiving
// return a looked-up confirmation as Text. Sending is offered in the tool list but has no branch
// in `call`, so it ends in the error at the bottom.
constexpr std::string_view source = "outlook";
constexpr std::uint32_t most_listed = 50;

using tool_parts::described;
using tool_parts::list_limit;

std::string text_of(const Json& value, std::string_view field) {
  const std::string* found = string_member(value, field);
  return found ? *found : std::string();
}

// A missing member becomes JSON null, so `person` and `people` get a value to read even when Graph
// left the field out.
base::json::Value member_value(const Json& value, std::string_view field) {
  const Json* found = member(value, field);
  return base::json::from_raw(found ? *found : Json());
}

std::string list_line(const Json& message) {
  std::string preview = text_of(message, "bodyPreview");
  // An entry of the list is one line, so line breaks in the preview become spaces; "\r\n" turns
  // into two of them.
  for (char& c : preview) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string line = "[" + text_of(message, "id") + "] " + person(member_value(message, "from")) + " — " +
                     text_of(message, "subject") + " — " + preview;
  if (const std::string* when = string_member(message, "receivedDateTime")) line += " — " + *when;
  const Json* clip = member(message, "hasAttachments");
  // The type is checked before get<bool>(), which throws on a value of another type. A missing or
  // non-boolean member counts as no attachments.
  if (clip && clip->is_boolean() && clip->get<bool>()) line += " 📎";
  return line;
}

}  // namespace

base::json::Value mail_schema(bool with_bcc) {
  return tool_parts::mail_schema(with_bcc, "id of the message this answers (keeps the conversation)");
}

std::vector<ToolSpec> Outlook::tools() const {
  Json list_schema = Json::object();
  list_schema["type"] = "object";
  list_schema["properties"] =
      base::json::raw(MailSearch::schema("Words Outlook's search looks for in the mail, e.g. \"kvittering\""));
  return {
      tool("outlook_list_inbox",
           "List messages in the Outlook inbox, newest first: id, sender, subject, preview, when, 📎 when it has "
           "attachments. `query` searches; `since`, `before`, `include_archive` (every folder) and "
           "`only_with_attachments` narrow it, to find mail further back.",
           std::move(list_schema), ActionClass::Read),
      tool_parts::read_message_tool("outlook"),
      tool_parts::read_attachment_tool("outlook"),
      tool("outlook_create_draft", "Save a draft in Outlook. Nothing is sent.", base::json::raw(mail_schema(false)),
           ActionClass::Draft),
      tool("outlook_archive", "Move a message to the Archive folder.", tool_parts::id_schema(), ActionClass::Internal),
      tool("outlook_send",
           "Send a mail in the user's name. It is queued for the user's approval and only sent if they approve.",
           base::json::raw(mail_schema(true)), ActionClass::Send),
  };
}

bool Outlook::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

base::Result<Outcome> Outlook::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "outlook_list_inbox") {
    const auto alias = accounts_->alias_for(bot);
    const std::uint32_t limit = list_limit(args);
    const auto search = TRY(MailSearch::from_args(args));
    // With an alias, messages to other addresses are dropped only after the answer is here, so the
    // request asks for 50 whatever the limit. Asking for just 5 could bring back 5 messages of
    // which none is for the alias.
    const auto answer = TRY(request(bot, Method::Get, search_path(search, alias ? most_listed : limit)));
    std::string text;
    std::uint32_t used = 0;
    if (const Json* list = list_member(base::json::raw(answer), "value")) {
      for (const auto& message : *list) {
        // The limit counts the messages kept, not the ones looked at. With an alias and a limit of
        // 2, a list of other, own, other, own, own gives the second and fourth and stops at the
        // fifth.
        if (used == limit) break;
        if (alias && !to_alias_of(*alias, base::json::from_raw(message))) continue;
        if (used++ > 0) text += '\n';
        text += list_line(message);
      }
    }
    // Covers an answer without a `value` list, an empty list, and a list in which no message was
    // for the alias.
    if (used == 0) text = nothing_found(search);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "outlook_read_message") {
    const auto id = TRY(arg_str(args, "id"));
    // Graph returns just the selected fields, so a field used further down must also be named
    // here; otherwise it reads as missing and its line comes out empty.
    const auto answer = TRY(request(bot, Method::Get,
                                    "messages/" + id_segment(id) +
                                        "?$select=subject,from,toRecipients,ccRecipients,receivedDateTime,body,"
                                        "hasAttachments"));
    const Json& message = base::json::raw(answer);
    std::vector<std::string> names;
    const Json* clip = member(message, "hasAttachments");
    if (clip && clip->is_boolean() && clip->get<bool>()) {
      // A second request, made only when the message says it has attachments. If it fails, the
      // whole read fails instead of showing the message without its attachment names.
      for (auto& entry : TRY(attachments(bot, id))) names.push_back(std::move(entry.second));
    }
    const Json* body = member(message, "body");
    std::string content = body ? text_of(*body, "content") : std::string();
    // Only a body marked exactly "html" is stripped; one with another or no content type is shown
    // as it came, apart from the trimming below.
    if (body && text_of(*body, "contentType") == "html") content = gmail::strip_html(content);
    std::string text = "From: " + person(member_value(message, "from")) +
                       "\nTo: " + people(member_value(message, "toRecipients")) +
                       "\nCc: " + people(member_value(message, "ccRecipients")) +
                       "\nSubject: " + text_of(message, "subject") + "\nDate: " + text_of(message, "receivedDateTime") +
                       "\n\n" + std::string(base::utf8::trim_white_space(content));
    if (!names.empty()) text += "\n\nAttachments (read with read_attachment): " + tool_parts::joined(names);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "outlook_read_attachment") {
    // Both arguments are read before anything is fetched, so a missing one costs no request.
    const auto name = TRY(arg_str(args, "name"));
    const auto id = TRY(arg_str(args, "id"));
    const auto fetched = TRY(fetch_attachment(bot, id, name));
    return fetched.read(name, source);
  }
  if (tool == "outlook_create_draft") {
    TRY(draft_with_attachments(bot, args, false));
    return Outcome(Outcome::Text{tool_parts::lookup("daemon.done.draft_outlook")});
  }
  if (tool == "outlook_archive") {
    const auto id = TRY(arg_str(args, "id"));
    Json body = Json::object();
    body["destinationId"] = "archive";
    // The request takes a pointer to the body, so it needs a named value that lives until the call
    // returns.
    const auto sent = base::json::from_raw(std::move(body));
    TRY(request(bot, Method::Post, "messages/" + id_segment(id) + "/move", &sent));
    return Outcome(Outcome::Text{tool_parts::lookup("daemon.done.archived_one")});
  }
  // Reached by outlook_send, which has to wait for the user's approval, and by a name that is no
  // tool of this connector.
  return base::fail(std::string(tool) + " cannot be run directly");
}

}  // namespace orbrand_connectors::outlook
