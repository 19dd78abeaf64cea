#pragma once
// What the mail connectors build their tool lists and approval cards from: the small JSON Schema
// pieces, a tool spec from a schema, the user's texts in the daemon's current language, and a
// list of addresses as one line. Private to the connectors library.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_connectors::tool_parts {

using Json = nlohmann::ordered_json;

inline Json string_property() {
  Json out = Json::object();
  out["type"] = "string";
  return out;
}

// An array of strings.
inline Json list_property() {
  Json out = Json::object();
  out["type"] = "array";
  out["items"] = string_property();
  return out;
}

inline Json described(Json property, std::string_view description) {
  property["description"] = description;
  return property;
}

// An object schema with these properties, and `required` when any is.
inline Json object_schema(Json properties, std::vector<std::string> required) {
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

// The schema of a mail to write; `in_reply_to` says what answering keeps together in this
// service's words, and `bcc` comes last when asked.
inline base::json::Value mail_schema(bool with_bcc, std::string_view in_reply_to) {
  Json properties = Json::object();
  properties["to"] = list_property();
  properties["cc"] = list_property();
  properties["subject"] = string_property();
  properties["body"] = described(string_property(), "Plain text");
  properties["in_reply_to"] = described(string_property(), in_reply_to);
  properties["attachments"] = base::json::raw(attachments_schema());
  if (with_bcc) properties["bcc"] = list_property();
  return base::json::from_raw(object_schema(std::move(properties), {"to", "subject", "body"}));
}

// A listing's `max`: a whole number that is not negative, 0 read as 1 and above 50 as 50;
// anything else (absent, negative, a fraction, a text) 20.
inline std::uint32_t list_limit(const base::json::Value& args) {
  constexpr std::uint32_t most = 50;
  constexpr std::uint32_t otherwise = 20;
  const Json& raw = base::json::raw(args);
  if (!raw.is_object()) return otherwise;
  const auto max = raw.find("max");
  if (max == raw.end() || !max->is_number_integer()) return otherwise;
  if (max->is_number_unsigned()) {
    const std::uint64_t n = max->get<std::uint64_t>();
    return n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, most));
  }
  const std::int64_t n = max->get<std::int64_t>();
  if (n < 0) return otherwise;
  return n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(n, most));
}

inline ToolSpec tool(std::string name, std::string description, Json schema, ActionClass klass) {
  return {std::move(name), std::move(description), base::json::from_raw(std::move(schema)), klass};
}

inline std::string lookup(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }
inline std::string format(std::string_view key, std::initializer_list<orbrand_i18n::Arg> args) {
  return orbrand_i18n::format(orbrand_i18n::CURRENT.get(), key, args);
}

// The parts joined by a comma and a space.
inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// An instant in RFC 3339, UTC, to whole seconds (a fraction dropped), ending "Z".
inline std::string whole_seconds(base::Instant at) {
  return base::Instant::from_unix(at.unix_seconds()).value_or(at).to_rfc3339();
}

// The refusal of a message that was not sent to the bot's own address.
inline std::string not_sent_to(std::string_view alias) {
  return "That message was not sent to your address " + std::string(alias) +
         ": you only see and handle mail sent there.";
}

// The addresses a mail reaches: `to`, then `cc`, then `bcc`, as written.
inline std::vector<std::string> mail_recipients(const base::json::Value& args) {
  auto out = arg_list(args, "to");
  for (const char* name : {"cc", "bcc"}) {
    auto more = arg_list(args, name);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

// The card of a mail to send: every address it reaches in the title, the subject when it is a
// string (an empty one kept), the body, and a line per pinned file. Made without the service.
inline orbrand_ipc::Proposal send_card(const base::json::Value& args) {
  orbrand_ipc::Proposal card;
  card.recipients = mail_recipients(args);
  card.title = format("daemon.mail.send", {{"to", joined(card.recipients)}});
  if (const std::string* subject = gmail::members::string_member(base::json::raw(args), "subject")) card.subject = *subject;
  const std::string* body = gmail::members::string_member(base::json::raw(args), "body");
  card.body = body ? *body : std::string();
  card.attachments = attachment_lines(args);
  return card;
}

// The schema of a tool that takes one message id.
inline Json id_schema() {
  Json properties = Json::object();
  properties["id"] = string_property();
  return object_schema(std::move(properties), {"id"});
}

// "{connector}_read_message": one message in full.
inline ToolSpec read_message_tool(std::string_view connector) {
  return tool(std::string(connector) + "_read_message", "Read one message in full.", id_schema(), ActionClass::Read);
}

// "{connector}_read_attachment": one attachment of a message by the name its read tool lists.
inline ToolSpec read_attachment_tool(std::string_view connector) {
  Json properties = Json::object();
  properties["id"] = string_property();
  properties["name"] = string_property();
  return tool(std::string(connector) + "_read_attachment",
              "Read an attachment of a message, by the name read_message lists: a PDF as its text (a scanned one as a "
              "picture of its first page), a picture as a picture, an Excel sheet (.xlsx) as CSV, an EHF invoice as "
              "what it says, a text file as text. To keep the file itself, use documents_save_attachment.",
              object_schema(std::move(properties), {"id", "name"}), ActionClass::Read);
}

}  // namespace orbrand_connectors::tool_parts
