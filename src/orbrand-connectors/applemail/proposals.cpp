// The outward side of Mail on Mac: refusing calls about mail that was not sent to the bot's own
// address, pinning outgoing files, the approval cards, carrying out an approved call, the
// attachment the engine's receipt matching fetches, and composing a mail in Mail, which the
// compose script checks against what was approved before it sends anything.

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::applemail {
namespace {

using gmail::members::string_member;
using tool_parts::Json;

// Characters of a message's text an archive card shows.
constexpr std::size_t card_text = 200;

// The first `n` characters of a text.
std::string first_characters(std::string_view text, std::size_t n) {
  // `pos` counts bytes and `taken` counts characters. For "æbc" and n = 2, pos goes from 0 to 2
  // and then to 3, giving "æb". The cut falls between characters, so a card never ends in half of
  // one, and a shorter text is returned whole.
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
    (void)base::utf8::decode(text, pos);  // past one character, or one invalid sequence
  }
  return std::string(text.substr(0, pos));
}

// An empty list gives an empty text, which compose_args relies on to notice that there are no
// recipients.
std::string joined_by(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// Returns the reason to refuse, or nullopt when the call may go on. The attachments are checked
// first, as that needs no question to Mail; after that each message the call names is read to see
// whom it was sent to.
std::optional<std::string> AppleMail::refuse(std::string_view bot, std::string_view,
                                             const base::json::Value& args) const {
  if (auto reason = refuse_attachments(accounts_->folder_for(bot), args)) return reason;
  const auto alias = accounts_->alias_for(bot);
  // A bot without an address of its own has no such limit, so none of the messages is read.
  if (!alias) return std::nullopt;
  for (const auto& id : named_ids(args)) {
    auto message = read(id);
    // A message that cannot be read cannot be checked, so the call is refused with Mail's error
    // instead of let through.
    if (!message) return message.error().to_string();
    auto addresses = message.value().to;
    // To and Cc are checked as one list, so mail that only copies in the bot's address counts as
    // sent to it.
    addresses.insert(addresses.end(), message.value().cc.begin(), message.value().cc.end());
    if (!to_alias(*alias, addresses)) return tool_parts::not_sent_to(*alias);
  }
  return std::nullopt;
}

base::json::Value AppleMail::prepare(std::string_view bot, std::string_view, const base::json::Value& args) const {
  return prepare_attachments(accounts_->folder_for(bot), args);
}

// The card for an archive is the one that needs Mail, since its title and text come from the
// message. An unfamiliar tool falls through to its bare name and arguments.
orbrand_ipc::Proposal AppleMail::describe(std::string_view, std::string_view tool, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  const Json& raw = base::json::raw(args);
  if (tool == "applemail_send" || tool == "applemail_create_draft") return tool_parts::send_card(args);
  if (tool == "applemail_archive") {
    // Set before the message is looked up, so that both early returns below still give a card with
    // a title when the id is missing or Mail does not answer.
    card.title = tool_parts::lookup("daemon.mail.archive_unknown");
    const std::string* id = string_member(raw, "id");
    if (!id) return card;
    const auto message = read(*id);
    if (!message) return card;
    card.title = tool_parts::format("daemon.mail.archive",
                                    {{"subject", message.value().subject}, {"from", message.value().sender}});
    card.body = first_characters(message.value().body, card_text);
    return card;
  }
  card.title = std::string(tool);
  card.body = args.dump();
  return card;
}

// Must not ask Mail anything. Archive is the tool for which describe reads a message, so it gets
// the general title here and the others can use describe.
std::string AppleMail::title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "applemail_archive") return tool_parts::lookup("daemon.mail.archive_unknown");
  return describe(bot, tool, args).title;
}

// Sending has its own branch because call() refuses applemail_send; the other tools run there just
// as they do without an approval.
base::Result<std::string> AppleMail::execute(std::string_view bot, std::string_view tool,
                                             const base::json::Value& args) const {
  if (tool == "applemail_send") {
    // TRY returns on failure, so the text that says the mail was sent is built only after the
    // script succeeded.
    TRY(compose(bot, "send", args));
    return tool_parts::format("daemon.mail.sent", {{"to", tool_parts::joined(recipients(tool, args))}});
  }
  auto outcome = TRY(call(bot, tool, args));
  return std::move(outcome).into_text();
}

// nullopt means that the bot has no mail account here, while a refusal or a failed fetch comes
// back as an error inside the Result.
ServiceAnswer<Attachment> AppleMail::attachment(std::string_view bot, std::string_view message_id,
                                                std::string_view file_name) const {
  if (!accounts_->account_for(bot)) return std::nullopt;
  // The id is wrapped as a tool call would carry it, so that refuse makes the same address check
  // as for the bot's own calls. The tool name can stay empty because refuse does not use it.
  Json id = Json::object();
  id["id"] = std::string(message_id);
  if (auto refusal = refuse(bot, "", base::json::from_raw(std::move(id))))
    return base::Result<Attachment>(base::fail(std::move(*refusal)));
  return fetch_attachment(message_id, file_name);
}

// Builds the compose script's arguments, which go by position: mode, To, Cc, Bcc, subject, body,
// the message answered and the file paths. A missing optional one is passed as an empty text so
// that those after it keep their places.
base::Result<std::vector<std::string>> AppleMail::compose_args(std::string_view bot, std::string_view mode,
                                                               const base::json::Value& args) const {
  std::vector<std::string> lists;
  for (const char* name : {"to", "cc", "bcc"}) {
    std::vector<std::string> addresses;
    for (const auto& item : arg_list(args, name)) {
      auto mailbox = orbrand_policy::Mailbox::parse(item);
      if (!mailbox) return base::fail("«" + item + "» is not an email address");
      // Only the address itself goes on; whatever else the parsed entry held, such as a display
      // name, is dropped.
      addresses.push_back(std::move(mailbox->address));
    }
    lists.push_back(joined_by(addresses, LS));
  }
  // lists[0] is To, as the loop above takes the names in that order. Cc or Bcc alone is not
  // enough.
  if (lists[0].empty()) return base::fail("no recipients");
  const Json& raw = base::json::raw(args);
  const std::string* answered = string_member(raw, "in_reply_to");
  // The files are resolved against the bot's own folder, and one that fails ends the call here.
  const auto files = TRY(outgoing(accounts_->folder_for(bot), args));
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path.string());
  auto subject = TRY(arg_str(args, "subject"));
  auto body = TRY(arg_str(args, "body"));
  return std::vector<std::string>{std::string(mode), std::move(lists[0]), std::move(lists[1]), std::move(lists[2]),
                                  std::move(subject), std::move(body),     answered ? *answered : std::string(),
                                  joined_by(paths, LS)};
}

// The arguments are complete before the script starts, so a bad address or file stops the mail
// before Mail is involved. `mode` is "send" or "draft".
base::Result<std::string> AppleMail::compose(std::string_view bot, std::string_view mode,
                                             const base::json::Value& args) const {
  const auto arguments = TRY(compose_args(bot, mode, args));
  return run("compose", arguments, runner_);
}

}  // namespace orbrand_connectors::applemail
