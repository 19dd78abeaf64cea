// The Gmail connector's tools: the six tool specs, the refusal of mail that was not sent to the
// bot's own address, the calls that run at once, the approval cards and the carrying out of an
// approved call. Every call reads the mailbox afresh through the client; nothing is kept here.

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "tool_parts.hpp"
#include "members.hpp"
#include "tools.hpp"

namespace orbrand_connectors::gmail {
namespace {

using members::Json;
using members::list_member;
using members::member;
using members::string_member;

// The source name given to listings, messages and attachments handed to the bot, so all three are
// marked alike as text from outside.
constexpr std::string_view source = "gmail";

// What a listing asks for of each message: its preview, headers and the names of its files.
constexpr std::string_view list_fields =
    "?format=full&fields=snippet,payload(headers,filename,parts(filename,parts(filename,parts(filename))))";

using tool_parts::format;
using tool_parts::joined;
using tool_parts::list_property;
using tool_parts::lookup;
using tool_parts::object_schema;
using tool_parts::string_property;
using tool_parts::not_sent_to;
using tool_parts::tool;

using tool_parts::described;
using tool_parts::list_limit;

// Missing sender, subject or preview leaves an empty place between the dashes, while a missing
// date or a count of zero drops its whole part. Id "18a" with sender "Kari", subject "Hei" and
// nothing more gives "[18a] Kari — Hei — ".
std::string list_line(const std::string& id, const base::json::Value& message) {
  const Json& raw = base::json::raw(message);
  const std::string* snippet = string_member(raw, "snippet");
  std::string line = "[" + id + "] " + header(message, "From").value_or("") + " — " +
                     header(message, "Subject").value_or("") + " — " + (snippet ? *snippet : std::string());
  if (const auto date = header(message, "Date")) line += " — " + *date;
  // The count rests on the file names asked for in `list_fields`, which reach three levels of
  // parts below the payload; a file nested deeper is not in the answer and is not counted.
  const std::size_t files = attachment_parts(payload_of(message)).size();
  if (files > 0) line += " 📎 " + std::to_string(files);
  return line;
}

}  // namespace

// The result holds its own copy of the payload, so it stays valid after the message is gone.
base::json::Value payload_of(const base::json::Value& message) {
  const Json* payload = member(base::json::raw(message), "payload");
  return base::json::from_raw(payload ? *payload : Json());
}

// Gmail leaves `messages` out when nothing matches, so a missing list means no ids rather than an
// error. Elements without a string `id` are skipped.
std::vector<std::string> listed_ids(const base::json::Value& answer) {
  std::vector<std::string> out;
  if (const Json* messages = list_member(base::json::raw(answer), "messages")) {
    for (const auto& element : *messages) {
      if (const std::string* id = string_member(element, "id")) out.push_back(*id);
    }
  }
  return out;
}

base::json::Value mail_schema(bool with_bcc) {
  return tool_parts::mail_schema(with_bcc, "id of the message this answers (keeps the thread)");
}

// The names must match the strings compared in `call`, `describe`, `execute` and `recipients`; a
// tool added only here would end in the failure at the end of `call`.
std::vector<ToolSpec> Gmail::tools() const {
  Json list_schema = Json::object();
  list_schema["type"] = "object";
  list_schema["properties"] = base::json::raw(MailSearch::schema(
      "Gmail search syntax, e.g. \"kvittering\" or \"from:komplett.no\" (all mail from a web shop)"));

  return {
      tool("gmail_list_inbox",
           "List messages in the inbox, newest first: id, sender, subject, preview, 📎 and how many attachments. "
           "`query` takes Gmail search syntax (e.g. \"is:unread\"); `since`, `before`, `include_archive` (All Mail) "
           "and `only_with_attachments` narrow it, to find mail further back.",
           std::move(list_schema), ActionClass::Read),
      tool_parts::read_message_tool("gmail"),
      tool_parts::read_attachment_tool("gmail"),
      tool("gmail_create_draft", "Save a draft in Gmail. Nothing is sent.", base::json::raw(mail_schema(false)),
           ActionClass::Draft),
      tool("gmail_archive", "Archive a message (removes it from the inbox; it stays in All Mail).",
           tool_parts::id_schema(), ActionClass::Internal),
      tool("gmail_send",
           "Send a mail in the user's name. It is queued for the user's approval and only sent if they approve.",
           base::json::raw(mail_schema(true)), ActionClass::Send),
  };
}

bool Gmail::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

// Gives the reason to refuse a call, or none to let it go on. The attachments are judged first,
// before any message is requested. Then each message the call names, both `id` and `in_reply_to`,
// must be addressed to the alias.
std::optional<std::string> Gmail::refuse(std::string_view bot, std::string_view, const base::json::Value& args) const {
  if (auto reason = refuse_attachments(accounts_->folder_for(bot), args)) return reason;
  const auto alias = accounts_->alias_for(bot);
  // A bot without an address of its own has nothing to compare with, so its calls pass without a
  // look at the messages.
  if (!alias) return std::nullopt;
  for (const auto& named : named_ids(args)) {
    auto id = gmail_id(named);
    // The id is checked before it becomes part of a request path, and a bad one refuses the call.
    if (!id) return id.error().to_string();
    // Only headers are fetched, no body. Delivered-To is among them because mail that came by Bcc
    // or through a list need not name the alias in To or Cc.
    auto message = request(bot, Method::Get,
                           "messages/" + id.value() +
                               "?format=metadata&metadataHeaders=To&metadataHeaders=Cc&metadataHeaders=Delivered-To");
    // A message that cannot be looked up counts as a refusal, since its addressees are unknown.
    if (!message) return message.error().to_string();
    std::vector<std::string> addresses;
    for (const char* name : {"To", "Cc", "Delivered-To"}) {
      if (auto value = header(message.value(), name)) addresses.push_back(std::move(*value));
    }
    // One message sent elsewhere is enough: with a fitting `id` and an `in_reply_to` that was sent
    // to another address, the call is refused.
    if (!to_alias(*alias, addresses)) return not_sent_to(*alias);
  }
  return std::nullopt;
}

base::json::Value Gmail::prepare(std::string_view bot, std::string_view, const base::json::Value& args) const {
  return prepare_attachments(accounts_->folder_for(bot), args);
}

std::vector<std::string> Gmail::recipients(std::string_view tool, const base::json::Value& args) const {
  if (tool != "gmail_create_draft" && tool != "gmail_send") return {};
  return tool_parts::mail_recipients(args);
}

// Runs a tool at once; the first failing step ends it with that step's error. It does not ask
// `refuse` itself, so that has to happen before.
base::Result<Outcome> Gmail::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "gmail_list_inbox") {
    const std::uint32_t limit = list_limit(args);
    const auto search = TRY(MailSearch::from_args(args));
    const auto listed = TRY(request(bot, Method::Get, search_path(bot, search, limit, std::nullopt)));
    const auto ids = listed_ids(listed);
    // One request per message, several at a time; the lines keep Gmail's order and one failure
    // fails the whole list.
    const auto messages = TRY(fetch_each(*this, bot, ids, list_fields));
    std::string text;
    // `fetch_each` answers in the order of the ids, which is why the same index pairs an id with
    // its message.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) text += '\n';
      text += list_line(ids[i], messages[i]);
    }
    // The loop added nothing in this case; the search decides whether the text speaks of no match
    // or of an empty inbox.
    if (ids.empty()) text = nothing_found(search);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "gmail_read_message") {
    const auto id = TRY(gmail_id(TRY(arg_str(args, "id"))));
    const auto message = TRY(request(bot, Method::Get, "messages/" + id + "?format=full"));
    std::vector<std::string> names;
    const auto payload = payload_of(message);
    for (auto& part : attachment_parts(payload)) names.push_back(std::move(part.file_name));
    std::string text;
    // A header the message lacks still gets its line, such as "Cc: " with nothing after it, so the
    // block has five header lines whatever the mail holds.
    for (const char* name : {"From", "To", "Cc", "Subject", "Date"}) {
      if (!text.empty()) text += '\n';
      text += std::string(name) + ": " + header(message, name).value_or("");
    }
    text += "\n\n" + body_text(payload) + attachments_line(names);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "gmail_read_attachment") {
    const auto name = TRY(arg_str(args, "name"));
    const auto id = TRY(arg_str(args, "id"));
    const auto fetched = TRY(fetch_attachment(bot, id, name));
    return fetched.read(name, source);
  }
  if (tool == "gmail_create_draft") {
    // The last argument makes this a draft; `execute` passes false to send.
    const auto answer = TRY(deliver(bot, args, true));
    const std::string* id = string_member(base::json::raw(answer), "id");
    // The draft is already saved here, so an answer without an id shows "?" instead of failing.
    return Outcome(Outcome::Text{"Draft " + (id ? *id : std::string("?")) + " saved in Gmail. Nothing was sent."});
  }
  if (tool == "gmail_archive") {
    const auto id = TRY(gmail_id(TRY(arg_str(args, "id"))));
    Json body = Json::object();
    // Gmail archives by taking the INBOX label off; the message itself is not moved or deleted.
    body["removeLabelIds"] = Json::array({"INBOX"});
    const auto sent = base::json::from_raw(std::move(body));
    TRY(request(bot, Method::Post, "messages/" + id + "/modify", &sent));
    return Outcome(Outcome::Text{format("daemon.done.archived", {{"id", id}})});
  }
  // `gmail_send` has no branch above and so lands here along with unknown names: sending goes
  // through `execute` alone.
  return base::fail(std::string(tool) + " cannot be run directly");
}

// Builds the card the user is shown for a call. It has no way to fail, so trouble with a lookup
// yields a plainer card.
orbrand_ipc::Proposal Gmail::describe(std::string_view bot, std::string_view tool,
                                      const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  const Json& raw = base::json::raw(args);
  if (tool == "gmail_send") return tool_parts::send_card(args);
  if (tool == "gmail_archive") {
    // Set before the lookup so that a missing id, a bad id or a failed request each return a card
    // that still has a title.
    card.title = lookup("daemon.mail.archive_unknown");
    const std::string* given = string_member(raw, "id");
    if (!given) return card;
    const auto id = gmail_id(*given);
    if (!id) return card;
    const auto message = request(
        bot, Method::Get, "messages/" + id.value() + "?format=metadata&metadataHeaders=From&metadataHeaders=Subject");
    if (!message) return card;
    card.title = format("daemon.mail.archive", {{"subject", header(message.value(), "Subject").value_or("")},
                                                {"from", header(message.value(), "From").value_or("")}});
    const std::string* snippet = string_member(base::json::raw(message.value()), "snippet");
    card.body = snippet ? *snippet : std::string();
    return card;
  }
  // Other tools have no card text of their own and show their name and raw arguments.
  card.title = std::string(tool);
  card.body = args.dump();
  return card;
}

// Archiving is answered first because its branch in `describe` requests the message; the remaining
// branches there work from the arguments alone.
std::string Gmail::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "gmail_archive") return lookup("daemon.mail.archive_unknown");
  return describe(bot, tool, args).title;
}

// Carries out an approved call: sending is done here, and the other tools run through `call` with
// their outcome turned into text.
base::Result<std::string> Gmail::execute(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const {
  if (tool != "gmail_send") {
    auto outcome = TRY(call(bot, tool, args));
    return std::move(outcome).into_text();
  }
  const auto answer = TRY(deliver(bot, args, false));
  const std::string* id = string_member(base::json::raw(answer), "id");
  // The mail has gone out by now, so a missing id becomes "?" and not an error that would make it
  // look unsent.
  return format("daemon.mail.sent_gmail", {{"to", joined(recipients(tool, args))}, {"id", id ? *id : "?"}});
}

// No value means the bot has no Gmail account, which differs from an error: a refusal or failed
// fetch is returned as a failed result.
ServiceAnswer<Attachment> Gmail::attachment(std::string_view bot, std::string_view message_id,
                                            std::string_view file_name) const {
  if (!accounts_->account_for(bot)) return std::nullopt;
  // `refuse` reads message ids from tool arguments, so the bare id is wrapped in the same shape to
  // put it under the same alias rule before the fetch.
  Json id = Json::object();
  id["id"] = std::string(message_id);
  if (auto refusal = refuse(bot, "gmail_read_attachment", base::json::from_raw(std::move(id))))
    return base::Result<Attachment>(base::fail(std::move(*refusal)));
  return fetch_attachment(bot, message_id, file_name);
}

}  // namespace orbrand_connectors::gmail
