// The Teams connector: three tools over the Graph client, the approval card of a message to
// write, and the writing itself. Nothing is kept between calls.

#include "orbrand_connectors/teams.hpp"

#include <algorithm>
#include <cmath>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::teams {
namespace {

using gmail::members::Json;
using gmail::members::list_member;
using gmail::members::member;
using gmail::members::string_member;
using outlook::Method;
using tool_parts::object_schema;
using tool_parts::string_property;
using tool_parts::tool;

// Lists chats, reads a chat's latest messages, and writes a message once it is approved. `call`
// serves the two reading tools and refuses teams_send; the message goes out only through
// `execute`, which hands other tools back to `call`. For the approval, `describe` asks Graph for
// the chat's name, while `title_offline` makes the same title from the bare id without a request.
// The card's body and the message sent both come from the argument `text`.
constexpr std::string_view source = "teams";

std::string text_of(const Json& value, std::string_view field) {
  const std::string* found = string_member(value, field);
  return found ? *found : std::string();
}

std::string name_of(const Json& chat) {
  // A topic that is missing, null or empty falls through to the members' names. Members without a
  // display name are skipped, and "a chat" remains when no name is left.
  if (const std::string* topic = string_member(chat, "topic"); topic && !topic->empty()) return *topic;
  std::vector<std::string> names;
  if (const Json* members = list_member(chat, "members")) {
    for (const auto& one : *members) {
      if (const std::string* name = string_member(one, "displayName")) names.push_back(*name);
    }
  }
  return names.empty() ? std::string("a chat") : tool_parts::joined(names);
}

// `max`: a whole number of at least 0, 0 read as 1 and above 50 as 50; anything else 20.
std::uint32_t page_size(const base::json::Value& args) {
  constexpr std::uint32_t otherwise = 20;
  const Json* max = member(base::json::raw(args), "max");
  if (!max || !max->is_number()) return otherwise;
  // Read as a double so that 10.0 counts as the whole number 10, as JSON makes no difference
  // between the two.
  const double n = max->get<double>();
  // Written as !(n >= 0) so that a NaN is refused too, which n < 0 would let through. Both -3 and
  // 2.5 give 20.
  if (!(n >= 0) || std::floor(n) != n) return otherwise;
  if (n == 0) return 1;
  // The cap is tested before the cast, because converting a double too large for the integer type
  // is undefined; 1e12 gives 50.
  return n > 50 ? 50 : static_cast<std::uint32_t>(n);
}

std::string message_line(const Json& message) {
  const Json* from = member(message, "from");
  // Each level may be missing or null, so each lookup depends on the one before; a message without
  // a user's display name is shown as from "someone".
  const Json* user = from ? member(*from, "user") : nullptr;
  const std::string* sender = user ? string_member(*user, "displayName") : nullptr;
  const Json* body = member(message, "body");
  std::string content = body ? text_of(*body, "content") : std::string();
  if (body && text_of(*body, "contentType") == "html") content = gmail::strip_html(content);
  return text_of(message, "createdDateTime") + " — " + (sender ? *sender : std::string("someone")) + ": " +
         std::string(base::utf8::trim_white_space(content));
}

// Unlike `arg_str`, this gives an empty string for a missing chat, since the card and the offline
// title have no way to return an error.
std::string chat_arg(const base::json::Value& args) { return text_of(base::json::raw(args), "chat"); }

}  // namespace

std::string segment(std::string_view chat_id) { return outlook::id_segment(chat_id); }

std::string chat_name(const base::json::Value& chat) { return name_of(base::json::raw(chat)); }

std::vector<ToolSpec> Teams::tools() const {
  Json chat = string_property();
  chat["description"] = "The chat's id, as list_chats shows it";
  Json max = Json::object();
  max["type"] = "integer";
  max["minimum"] = 1;
  max["maximum"] = 50;
  Json read = Json::object();
  read["chat"] = std::move(chat);
  read["max"] = std::move(max);
  Json send = Json::object();
  send["chat"] = string_property();
  send["text"] = string_property();
  return {
      tool("teams_list_chats", "Your Teams chats, the latest first: id, who or what it is, when it last changed.",
           object_schema(Json::object(), {}), ActionClass::Read),
      tool("teams_read_chat", "The latest messages in a Teams chat, oldest first.",
           object_schema(std::move(read), {"chat"}), ActionClass::Read),
      tool("teams_send",
           "Write in a Teams chat in the user's name. It is queued for the user's approval and only sent if they "
           "approve.",
           object_schema(std::move(send), {"chat", "text"}), ActionClass::Send),
  };
}

bool Teams::available_for(std::string_view bot) const { return graph_->accounts().account_for(bot).has_value(); }

base::Result<Outcome> Teams::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "teams_list_chats") {
    // The members are expanded because `name_of` needs them for chats without a topic. One page of
    // at most 25 chats is read, and no further page is asked for.
    const auto answer = TRY(graph_->request(
        bot, Method::Get, "chats?$expand=members&$top=25&$orderby=lastMessagePreview/createdDateTime%20desc"));
    std::string text;
    if (const Json* chats = list_member(base::json::raw(answer), "value")) {
      for (const auto& chat : *chats) {
        if (!text.empty()) text += '\n';
        text += "[" + text_of(chat, "id") + "] " + name_of(chat) + " — " + text_of(chat, "chatType") + " — " +
                text_of(chat, "lastUpdatedDateTime");
      }
    }
    if (text.empty()) text = "No chats.";
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "teams_read_chat") {
    const auto chat = TRY(arg_str(args, "chat"));
    const auto answer = TRY(graph_->request(
        bot, Method::Get, "chats/" + segment(chat) + "/messages?$top=" + std::to_string(page_size(args))));
    std::vector<std::string> lines;
    if (const Json* messages = list_member(base::json::raw(answer), "value")) {
      for (const auto& message : *messages) {
        const Json* type = member(message, "messageType");
        // Entries of another type are dropped after Graph has cut the page, so a `max` of 20 can
        // show fewer than 20 messages. An entry without a string type is kept.
        if (type && type->is_string() && type->get<std::string>() != "message") continue;
        lines.push_back(message_line(message));
      }
    }
    // The answer has the newest message first, while the tool promises the oldest first: messages
    // of 10:02, 10:01 and 10:00 are shown from 10:00 on.
    std::reverse(lines.begin(), lines.end());
    std::string text;
    // A line from `message_line` has its separators even when the fields are empty, so `text` is
    // empty only before the first line and no line break is lost.
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    if (lines.empty()) text = "No messages.";
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  // Keeps a direct call from writing without approval; the writing is left to `execute`.
  if (tool == "teams_send") return base::fail("teams_send waits for the user's approval");
  return base::fail("unknown tool " + std::string(tool));
}

orbrand_ipc::Proposal Teams::describe(std::string_view bot, std::string_view, const base::json::Value& args) const {
  const std::string chat = chat_arg(args);
  const auto answer = graph_->request(bot, Method::Get, "chats/" + segment(chat) + "?$expand=members");
  orbrand_ipc::Proposal card;
  // A failed lookup does not stop the card: the title then shows the chat's id in place of its
  // name.
  card.title = tool_parts::format("daemon.teams.propose", {{"chat", answer ? chat_name(answer.value()) : chat}});
  card.body = text_of(base::json::raw(args), "text");
  return card;
}

std::string Teams::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  return tool_parts::format("daemon.teams.propose", {{"chat", chat_arg(args)}});
}

base::Result<std::string> Teams::execute(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const {
  if (tool != "teams_send") {
    // The reading tools give the same result here as in `call`, reduced to its text.
    auto outcome = TRY(call(bot, tool, args));
    return std::move(outcome).into_text();
  }
  const auto chat = TRY(arg_str(args, "chat"));
  const auto text = TRY(arg_str(args, "text"));
  Json content = Json::object();
  // Marked as plain text, so markup in the message is shown as typed: "<b>" stays those three
  // characters.
  content["contentType"] = "text";
  content["content"] = text;
  Json body = Json::object();
  body["body"] = std::move(content);
  const auto sent = base::json::from_raw(std::move(body));
  // A failure leaves here with the client's error, so the confirmation below is returned only
  // after the request succeeded.
  TRY(graph_->request(bot, Method::Post, "chats/" + segment(chat) + "/messages", &sent));
  return tool_parts::lookup("daemon.done.teams_written");
}

}  // namespace orbrand_connectors::teams
