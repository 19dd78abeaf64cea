// The mail helpers the Outlook tools share: address texts, whether a message was for the bot's
// alias, the Graph query of a mail list, the message object of a mail to write, and a message's
// attachments, one fetched, and the draft with the bot's files uploaded to it.

#include "base/base64.hpp"
#include "base/json_nlohmann.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "raw.hpp"

#include <cstdio>

namespace orbrand_connectors::outlook {
namespace {

using gmail::members::Json;
using gmail::members::list_member;
using gmail::members::member;
using gmail::members::string_member;

// The fields `find_mail` builds a hit from, plus the To and Cc lists its alias check reads. A
// field dropped here causes no error in the readers: it is taken as missing, so the hit shows a
// blank or the alias check sees fewer addresses.
constexpr std::string_view list_fields = "id,subject,from,receivedDateTime,bodyPreview,toRecipients,ccRecipients,hasAttachments";

// Month and day are padded with zeros, so 5 March 2024 gives `2024-03-05`, the form that both the
// `$filter` instants and the `$search` dates in `search_path` are built on.
std::string day(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string joined(const std::vector<std::string>& terms, std::string_view between) {
  std::string out;
  for (const auto& term : terms) {
    // The test is on the text so far, not on the position, so empty leading terms leave no
    // separator behind: "" and "received<2024-03-05" give just the second. `search_path` relies on
    // this when a query has no words left.
    if (!out.empty()) out += between;
    out += term;
  }
  return out;
}

// Each CR and each LF becomes its own space, so "a\r\nb" turns into "a  b" with two spaces and the
// length stays the same. `message` uses it to keep a subject on one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::string person(const base::json::Value& recipient) { return raw::person(base::json::raw(recipient)); }

std::string people(const base::json::Value& recipients) {
  const Json& list = base::json::raw(recipients);
  if (!list.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& element : list) out.push_back(raw::person(element));
  return joined(out, ", ");
}

bool to_alias_of(std::string_view alias, const base::json::Value& message) {
  return raw::to_alias_of(alias, base::json::raw(message));
}

std::string search_path(const MailSearch& filters, std::uint32_t count) {
  form::Pairs pairs;
  pairs.emplace_back("$top", std::to_string(count));
  pairs.emplace_back("$select", std::string(list_fields));
  std::vector<std::string> terms;
  // Graph does not take `$search` together with `$filter` or `$orderby` on messages, so one way or
  // the other is chosen here. With a query, the dates and the attachment condition have to become
  // words of the search text.
  if (!filters.query) {
    if (filters.since) terms.push_back("receivedDateTime ge " + day(*filters.since) + "T00:00:00Z");
    if (filters.before) terms.push_back("receivedDateTime lt " + day(*filters.before) + "T00:00:00Z");
    if (filters.only_with_attachments) {
      // Graph wants the property it sorts by to be in the filter too, and ahead of the others.
      // With no date given, this bound at the epoch puts `receivedDateTime` first without
      // narrowing the result in practice.
      if (!filters.since && !filters.before) terms.emplace_back("receivedDateTime ge 1970-01-01T00:00:00Z");
      terms.emplace_back("hasAttachments eq true");
    }
    // From 1 March to 1 April 2024 this reads `receivedDateTime ge 2024-03-01T00:00:00Z and
    // receivedDateTime lt 2024-04-01T00:00:00Z`: the first day counts, the `before` day does not.
    if (!terms.empty()) pairs.emplace_back("$filter", joined(terms, " and "));
    pairs.emplace_back("$orderby", "receivedDateTime desc");
  } else {
    std::string words;
    // The whole search is wrapped in double quotes below, so one inside the query would end it
    // early. The query `"blue" car` goes in as `blue car`.
    for (const char c : *filters.query) {
      if (c != '"') words += c;
    }
    terms.push_back(std::move(words));
    if (filters.since) terms.push_back("received>=" + day(*filters.since));
    if (filters.before) terms.push_back("received<" + day(*filters.before));
    if (filters.only_with_attachments) terms.emplace_back("hasattachments:true");
    pairs.emplace_back("$search", "\"" + joined(terms, " ") + "\"");
  }
  // The path is relative to the mailbox, the same form `find_mail` cuts out of a next-page link
  // after `/me/`. `messages` covers the whole mailbox, the other path the inbox alone.
  return std::string(filters.include_archive ? "messages" : "mailFolders/inbox/messages") + "?" + form::encode(pairs);
}

// Gives Graph's shape, `{"emailAddress": {"address": …, "name": …}}`, for each entry. The first
// entry that does not parse fails the whole list, so a mail never goes out to only some of those
// named.
base::Result<base::json::Value> recipients_of(const base::json::Value& args, std::string_view key) {
  Json out = Json::array();
  for (const auto& item : arg_list(args, key)) {
    const auto parsed = orbrand_policy::Mailbox::parse(item);
    if (!parsed) return base::fail("«" + item + "» is not an email address");
    Json email = Json::object();
    email["address"] = parsed->address;
    if (!parsed->name.empty()) email["name"] = parsed->name;
    Json recipient = Json::object();
    recipient["emailAddress"] = std::move(email);
    out.push_back(std::move(recipient));
  }
  return base::json::from_raw(std::move(out));
}

base::Result<base::json::Value> message(const base::json::Value& args, bool with_bcc, bool with_content) {
  Json out = Json::object();
  out["toRecipients"] = base::json::raw(TRY(recipients_of(args, "to")));
  // Only `to` must name somebody; empty `cc` and `bcc` lists are passed on as empty arrays.
  if (out["toRecipients"].empty()) return base::fail("missing `to`");
  out["ccRecipients"] = base::json::raw(TRY(recipients_of(args, "cc")));
  if (with_bcc) out["bccRecipients"] = base::json::raw(TRY(recipients_of(args, "bcc")));
  if (with_content) {
    out["subject"] = one_line(TRY(arg_str(args, "subject")));
    Json body = Json::object();
    body["contentType"] = "Text";
    body["content"] = TRY(arg_str(args, "body"));
    out["body"] = std::move(body);
  }
  return base::json::from_raw(std::move(out));
}

std::string upload_of(const Outgoing& file) {
  // Base64 needs no escaping in a JSON string, so it goes in as it is.
  std::string out;
  // Base64 writes 4 characters for each 3 bytes begun: 10 bytes give (10 + 2) / 3 * 4 = 16. The
  // 128 covers the fixed JSON text, and the doubling leaves room for escapes in name and type. It
  // is an estimate; the string still grows if needed.
  out.reserve(128 + 2 * (file.name.size() + file.mime.size()) + (file.data.size() + 2) / 3 * 4);
  out += R"({"@odata.type":"#microsoft.graph.fileAttachment","name":)";
  out += base::json::Value(file.name).dump();
  out += R"(,"contentType":)";
  out += base::json::Value(file.mime).dump();
  out += R"(,"contentBytes":")";
  base::base64::append(out, file.data);
  out += "\"}";
  return out;
}

// The body for both `createReply` and `reply`. The text goes in as `comment` and the message is
// built without content, because Graph refuses a reply that carries both a comment and a message
// body.
base::Result<base::json::Value> answer_body(const base::json::Value& args, bool with_bcc) {
  Json out = Json::object();
  out["message"] = base::json::raw(TRY(message(args, with_bcc, false)));
  out["comment"] = TRY(arg_str(args, "body"));
  return base::json::from_raw(std::move(out));
}

base::Result<std::vector<std::pair<std::string, std::string>>> Outlook::attachments(
    std::string_view bot, std::string_view message_id) const {
  // Selecting only id and name keeps the files' contents out of the listing. `fetch_attachment`
  // asks for the content of the one it wants.
  const auto answer =
      TRY(request(bot, Method::Get, "messages/" + id_segment(message_id) + "/attachments?$select=id,name"));
  std::vector<std::pair<std::string, std::string>> out;
  if (const Json* list = list_member(base::json::raw(answer), "value")) {
    for (const auto& item : *list) {
      const std::string* id = string_member(item, "id");
      const std::string* name = string_member(item, "name");
      if (id && name) out.emplace_back(*id, *name);
    }
  }
  return out;
}

base::Result<Attachment> Outlook::fetch_attachment(std::string_view bot, std::string_view message_id,
                                                   std::string_view file_name) const {
  const auto listed = TRY(attachments(bot, message_id));
  // Names are compared exactly, and when two attachments share a name the first one listed is
  // taken.
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) { return entry.second == file_name; });
  if (found == listed.end())
    return base::fail("message " + std::string(message_id) + " has no attachment «" + std::string(file_name) + "»");
  const std::string message_path = "messages/" + id_segment(message_id);
  const auto item = TRY(request(bot, Method::Get, message_path + "/attachments/" + id_segment(found->first)));
  const std::string* content = string_member(base::json::raw(item), "contentBytes");
  // Attached items and links carry no `contentBytes`, so they end in the same error as content
  // that does not decode.
  auto bytes = content ? base::base64::decode(*content) : std::nullopt;
  if (!bytes) return base::fail("«" + std::string(file_name) + "» is not a file Orbrand can read (an item or a link)");
  const auto sender = TRY(request(bot, Method::Get, message_path + "?$select=from"));
  const Json* from = member(base::json::raw(sender), "from");
  Attachment out;
  out.data.assign(bytes->begin(), bytes->end());
  out.from = from ? raw::person(*from) : std::string();
  return out;
}

base::Result<base::json::Value> Outlook::draft_with_attachments(std::string_view bot, const base::json::Value& args,
                                                                bool with_bcc) const {
  const auto files = TRY(outgoing(accounts_->folder_for(bot), args));
  // Sizes are checked before anything is created, so a file that is too large leaves no draft in
  // the mailbox. A file of exactly `upload_most_bytes` still passes.
  for (const auto& file : files) {
    if (file.data.size() > upload_most_bytes)
      return base::fail("«" + file.name + "» is larger than the 3 MB Orbrand can add to an Outlook mail");
  }
  base::json::Value draft;
  const std::string* answered = string_member(base::json::raw(args), "in_reply_to");
  // An empty `in_reply_to` counts as absent and makes a new mail, the same test `execute` applies.
  if (answered && !answered->empty()) {
    const auto sent = TRY(answer_body(args, with_bcc));
    draft = TRY(request(bot, Method::Post, "messages/" + id_segment(*answered) + "/createReply", &sent));
  } else {
    const auto sent = TRY(message(args, with_bcc, true));
    draft = TRY(request(bot, Method::Post, "messages", &sent));
  }
  const std::string* id = string_member(base::json::raw(draft), "id");
  const std::string uploads = "messages/" + id_segment(id ? *id : std::string()) + "/attachments";
  for (const auto& file : files) {
    // Built inside the loop, so only one encoded file is held at a time.
    const std::string sent = upload_of(file);
    TRY(request_text(bot, Method::Post, uploads, &sent));
  }
  // This is Graph's answer from before the uploads. Its id is what `execute` needs to send the
  // draft.
  return draft;
}

}  // namespace orbrand_connectors::outlook
