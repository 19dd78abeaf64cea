// The test mailbox as a connector: its six mail tools, the approval cards and the carrying out of
// a send, the engine's mailbox questions and the test calendar. Everything reads the files
// afresh; tool calls, sends and queries hold the mailbox's lock while they do.

#include <algorithm>

#include "base/characters.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/testpost.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::testpost {

namespace {

using Json = nlohmann::ordered_json;

// The source put on mail text handed to a bot, marking it as outside content and not as the
// connector's own words.
constexpr std::string_view source = "testpost";
constexpr std::size_t preview_characters = 80;
constexpr std::size_t card_body_characters = 200;
// Both the limit used when `max` is missing or unusable and the highest one that can be asked for.
constexpr std::int64_t most_listed = 50;

using tool_parts::format;
using tool_parts::joined;
using tool_parts::list_property;
using tool_parts::lookup;
using tool_parts::object_schema;
using tool_parts::string_property;
using tool_parts::tool;

// The member when the arguments are an object holding it.
const Json* member(const base::json::Value& args, std::string_view name) {
  // The pointer leads into args itself, so it is valid only as long as the arguments are. A member
  // holding JSON null is found; only a missing one gives nullptr.
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(name);
  return found == json.end() ? nullptr : &*found;
}

// A member that is missing and one of another type give the same answer, so this suits optional
// arguments. Required ones go through arg_str, whose failure is passed on.
std::optional<std::string> string_member(const base::json::Value& args, std::string_view name) {
  const Json* found = member(args, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// `max`: a whole number of zero or more gives 1 to 50; anything else 50.
std::size_t list_limit(const base::json::Value& args) {
  const Json* max = member(args, "max");
  if (max == nullptr) return most_listed;
  // Stays negative unless a usable number is found, and the end of the function turns anything
  // negative into the default.
  std::int64_t wanted = -1;
  // The unsigned test must come first, because the JSON library also counts unsigned numbers as
  // integers.
  if (max->is_number_unsigned()) {
    // Cut down before the cast: a value beyond the signed range would otherwise turn negative and
    // be taken for unusable.
    wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(max->get<std::uint64_t>(), most_listed));
  } else if (max->is_number_integer()) {
    wanted = max->get<std::int64_t>();
  } else if (max->is_number_float()) {
    // Some callers send whole numbers as floats: 20.0 gives 20, while 2.5 is not whole and gives
    // 50. The cap of 1e15 keeps the cast within range for huge values, and these end at 50 as
    // well. NaN fails the first comparison.
    const double value = max->get<double>();
    if (value >= 0 && value == static_cast<double>(static_cast<std::int64_t>(std::min(value, 1e15))))
      wanted = static_cast<std::int64_t>(std::min(value, 1e15));
  }
  if (wanted < 0) return most_listed;
  // 0 becomes 1, 12 stays 12 and 200 becomes 50.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(wanted, 1, most_listed));
}

// Returns a pointer into the list it is given, so the caller must keep that list in a variable;
// passing inbox() directly would leave the pointer dangling. With a repeated id the first message
// wins.
const Message* find(const std::vector<Message>& messages, std::string_view id) {
  for (const auto& message : messages) {
    if (message.id == id) return &message;
  }
  return nullptr;
}

std::vector<std::string> attachment_names(const Message& message) {
  std::vector<std::string> out;
  for (const auto& attachment : message.attachments) out.push_back(attachment.name);
  return out;
}

// Gives "[m1] sender — subject — preview", with the number of attachments at the end when there
// are any. The id comes first because the other tools need it.
std::string list_line(const Message& message) {
  std::string preview(base::first_characters(message.body, preview_characters));
  // The listing puts one message on each line, so line breaks in the body must not show.
  std::replace(preview.begin(), preview.end(), '\n', ' ');
  std::string line = "[" + message.id + "] " + message.from + " — " + message.subject + " — " + preview;
  if (!message.attachments.empty()) line += " 📎 " + std::to_string(message.attachments.size());
  return line;
}

}  // namespace

std::string Testpost::label() const { return lookup("daemon.connector.testpost"); }

// The names here are matched as plain strings in run_tool, execute, describe and recipients, so a
// renamed tool must be changed there too. The class given with each tool states what kind of
// action it is, from Read to Send.
std::vector<ToolSpec> Testpost::tools() const {
  Json filters = base::json::raw(MailSearch::schema("Words that must all be in the subject or the sender"));
  Json list_schema = Json::object();
  list_schema["type"] = "object";
  // No required list is set: every filter may be left out, and a call without arguments lists the
  // inbox.
  list_schema["properties"] = std::move(filters);


  Json draft = Json::object();
  draft["to"] = list_property();
  draft["subject"] = string_property();
  draft["body"] = string_property();
  draft["in_reply_to"] = string_property();
  draft["in_reply_to"]["description"] = "id of the message this answers";

  Json send = Json::object();
  send["to"] = list_property();
  send["subject"] = string_property();
  send["body"] = string_property();
  send["in_reply_to"] = string_property();
  send["attachments"] = base::json::raw(attachments_schema());

  return {
      tool("testpost_list_inbox",
           "List the messages in the inbox (not archived), newest first: id, sender, subject, a short preview, 📎 "
           "and how many attachments. Narrow it with `query`, `since`, `before`, `include_archive` and "
           "`only_with_attachments`.",
           std::move(list_schema), ActionClass::Read),
      tool_parts::read_message_tool("testpost"),
      tool_parts::read_attachment_tool("testpost"),
      tool("testpost_create_draft", "Save a draft reply or new mail. Nothing is sent.",
           object_schema(std::move(draft), {"to", "subject", "body"}), ActionClass::Draft),
      tool("testpost_archive", "Archive a message (moves it out of the inbox).", tool_parts::id_schema(),
           ActionClass::Internal),
      tool("testpost_send",
           "Send a mail in the user's name, with files from your folder if you give `attachments`. It is queued "
           "for the user's approval and only sent if they approve.",
           object_schema(std::move(send), {"to", "subject", "body"}), ActionClass::Send),
  };
}

// No alias means no restriction: the checks below let such a bot see all the mail.
std::optional<std::string> Testpost::alias_for(std::string_view bot) const {
  if (!accounts_) return std::nullopt;
  return accounts_->alias_for(bot);
}

std::optional<std::filesystem::path> Testpost::folder_for(std::string_view bot) const {
  if (!accounts_) return std::nullopt;
  return accounts_->folder_for(bot);
}

// Without a filter set, the mailbox is offered to every bot.
bool Testpost::offered_to(std::string_view bot) const { return !offered_ || offered_(bot); }

bool Testpost::available_for(std::string_view bot) const { return offered_to(bot); }

// Looks at the arguments and not at the tool, so it covers every tool that names messages by id.
// run_tool makes no alias check when it reads or archives by id, so this must be asked before such
// a call.
std::optional<std::string> Testpost::refuse(std::string_view bot, std::string_view, const base::json::Value& args) const {
  if (auto reason = refuse_attachments(folder_for(bot), args)) return reason;
  const auto alias = alias_for(bot);
  if (!alias) return std::nullopt;
  const auto ids = named_ids(args);
  // Returns before the inbox is read from disk when there are no messages to check.
  if (ids.empty()) return std::nullopt;
  const auto messages = inbox();
  for (const auto& id : ids) {
    const Message* message = find(messages, id);
    // An unknown id is not refused here; the tool itself then answers that there is no such
    // message.
    if (message != nullptr && !to_alias(*alias, message->to))
      return "That message was not sent to your address " + *alias + ": you only see and handle mail sent there.";
  }
  return std::nullopt;
}

base::json::Value Testpost::prepare(std::string_view bot, std::string_view, const base::json::Value& args) const {
  return prepare_attachments(folder_for(bot), args);
}

// Lists the addressees for drafts as well as for sends, although saving a draft sends nothing.
std::vector<std::string> Testpost::recipients(std::string_view tool, const base::json::Value& args) const {
  if (tool == "testpost_create_draft" || tool == "testpost_send") return arg_list(args, "to");
  return {};
}

// Takes the lock for the whole call, so the load, change and write of a draft or an archiving
// cannot mix with another one in this object.
base::Result<Outcome> Testpost::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  const std::lock_guard held(lock_);
  return run_tool(bot, tool, args);
}

// Expects the lock to be held already and does not take it. Each branch checks what it needs
// before writing, so a call that fails on its arguments leaves the files unchanged.
base::Result<Outcome> Testpost::run_tool(std::string_view bot, std::string_view tool,
                                         const base::json::Value& args) const {
  if (tool == "testpost_list_inbox") {
    const auto search = TRY(MailSearch::from_args(args));
    const std::size_t limit = list_limit(args);
    auto messages = inbox();
    // Newest first; the stable sort keeps messages with the same time in file order.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const Message& a, const Message& b) { return a.received_at > b.received_at; });
    const auto alias = alias_for(bot);
    std::string text;
    std::size_t listed = 0;
    for (const auto& message : messages) {
      // Counts only the messages that passed the filters, so a limit of 5 gives five matches even
      // when many others lie between them.
      if (listed == limit) break;
      if (message.archived && !search.include_archive) continue;
      if (alias && !to_alias(*alias, message.to)) continue;
      if (search.only_with_attachments && message.attachments.empty()) continue;
      const auto received = base::Instant::parse_rfc3339(message.received_at);
      // A message whose time does not parse is left out, even when no time filter was given.
      if (!received || !search.matches(message.subject, message.from, received.value())) continue;
      if (listed++ > 0) text += '\n';
      text += list_line(message);
    }
    if (listed == 0) text = nothing_found(search);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "testpost_read_message") {
    const auto id = TRY(arg_str(args, "id"));
    const auto messages = inbox();
    const Message* message = find(messages, id);
    if (message == nullptr) return base::fail("no message " + id);
    std::string text = "From: " + message->from + "\nTo: " + joined(message->to) + "\nSubject: " + message->subject +
                       "\nDate: " + message->received_at + "\n\n" + message->body +
                       attachments_line(attachment_names(*message));
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "testpost_read_attachment") {
    const auto name = TRY(arg_str(args, "name"));
    const auto id = TRY(arg_str(args, "id"));
    const auto attachment = TRY(fetch_attachment(id, name));
    return attachment.read(name, source);
  }
  if (tool == "testpost_create_draft") {
    auto drafts = load_drafts();
    Json draft = Json::object();
    // Numbered by the length of the list, so the third draft becomes d3. If the drafts file was
    // unreadable the list is empty, numbering starts at d1, and write_back keeps the old file
    // aside.
    draft["id"] = "d" + std::to_string(drafts.items.size() + 1);
    draft["to"] = arg_list(args, "to");
    draft["subject"] = TRY(arg_str(args, "subject"));
    draft["body"] = TRY(arg_str(args, "body"));
    const Json* in_reply_to = member(args, "in_reply_to");
    // The key is always written, with null when the draft answers no message.
    draft["in_reply_to"] = in_reply_to == nullptr ? Json(nullptr) : *in_reply_to;
    draft["created_at"] = base::Instant::now().to_rfc3339_offset();
    // Copied out now, because the draft is moved into the list on the next line.
    const std::string id = draft["id"].get<std::string>();
    drafts.items.push_back(base::json::from_raw(std::move(draft)));
    TRY(write_back(drafts_file, drafts));
    return Outcome(Outcome::Text{"Draft " + id + " saved. Nothing was sent."});
  }
  if (tool == "testpost_archive") {
    const auto id = TRY(arg_str(args, "id"));
    auto messages = load_inbox();
    auto found = std::find_if(messages.items.begin(), messages.items.end(),
                              [&id](const Message& message) { return message.id == id; });
    // An unreadable inbox loads as an empty list and so ends here, before anything is written over
    // it.
    if (found == messages.items.end()) return base::fail("no message " + id);
    // Archiving only sets a flag. The message stays in the file, can still be read by id, and is
    // listed again with include_archive.
    found->archived = true;
    TRY(write_back(inbox_file, messages));
    return Outcome(Outcome::Text{format("daemon.done.archived", {{"id", id}})});
  }
  // testpost_send lands here too: a plain call does not send, and only execute leads to send.
  return base::fail(std::string(tool) + " cannot be run directly");
}

base::Result<std::string> Testpost::execute(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const {
  // call takes the lock itself, so this branch must come before the lock is taken below.
  if (tool != "testpost_send") {
    auto outcome = TRY(call(bot, tool, args));
    return std::move(outcome).into_text();
  }
  const std::lock_guard held(lock_);
  return send(bot, args);
}

// Expects the lock to be held. Delivery here means adding an entry to the outbox file. Recipients,
// files, subject and body are all settled before the write, so a failure in one of them records
// nothing.
base::Result<std::string> Testpost::send(std::string_view bot, const base::json::Value& args) const {
  const auto to = arg_list(args, "to");
  if (to.empty()) return base::fail("no recipients");
  const auto files = TRY(outgoing(folder_for(bot), args));
  auto outbox = load_outbox();
  Sent sent;
  sent.to = to;
  sent.subject = TRY(arg_str(args, "subject"));
  sent.body = TRY(arg_str(args, "body"));
  sent.in_reply_to = string_member(args, "in_reply_to");
  sent.sent_at = base::Instant::now().to_rfc3339_offset();
  // Only the names of the files are kept in the outbox, not their content.
  for (const auto& file : files) sent.attachments.push_back(file.name);
  outbox.items.push_back(std::move(sent));
  TRY(write_back(outbox_file, outbox));
  return format("daemon.mail.sent", {{"to", joined(to)}});
}

// Builds the card even from incomplete arguments: a missing body becomes empty and an unknown
// message gets a general title, as there is no way to return a failure.
orbrand_ipc::Proposal Testpost::describe(std::string_view, std::string_view tool, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  if (tool == "testpost_send") {
    card.recipients = arg_list(args, "to");
    card.title = format("daemon.mail.send", {{"to", joined(card.recipients)}});
    card.subject = string_member(args, "subject");
    card.body = string_member(args, "body").value_or("");
    card.attachments = attachment_lines(args);
    return card;
  }
  if (tool == "testpost_archive") {
    const auto id = string_member(args, "id").value_or("");
    const auto messages = inbox();
    if (const Message* message = find(messages, id)) {
      card.title = format("daemon.mail.archive", {{"subject", message->subject}, {"from", message->from}});
      // Shows the start of the message, so the user can recognise what is to be archived without
      // the card growing with the mail.
      card.body = std::string(base::first_characters(message->body, card_body_characters));
    } else {
      card.title = lookup("daemon.mail.archive_unknown");
    }
    return card;
  }
  // For the other tools the card shows the tool's name and the raw arguments.
  card.title = std::string(tool);
  card.body = args.dump();
  return card;
}

// Applies the same filters as the inbox listing, so keep the two in step. An empty optional says
// that the mailbox is not offered to this bot, which is different from an empty list of hits.
ServiceAnswer<std::vector<MailHit>> Testpost::find_mail(std::string_view bot, const MailSearch& search,
                                                        std::uint32_t limit) const {
  if (!offered_to(bot)) return std::nullopt;
  const std::lock_guard held(lock_);
  const auto alias = alias_for(bot);
  std::vector<MailHit> hits;
  for (const auto& message : inbox()) {
    if (message.archived && !search.include_archive) continue;
    if (alias && !to_alias(*alias, message.to)) continue;
    if (search.only_with_attachments && message.attachments.empty()) continue;
    const auto received = base::Instant::parse_rfc3339(message.received_at);
    if (!received || !search.matches(message.subject, message.from, received.value())) continue;
    hits.push_back({message.id, message.from, message.subject, received.value(),
                    static_cast<std::uint32_t>(message.attachments.size())});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const MailHit& a, const MailHit& b) { return a.received > b.received; });
  // Cut only after sorting, so the newest hits are kept: with 60 matches and a limit of 10, the 50
  // oldest are dropped.
  if (hits.size() > limit) hits.resize(limit);
  return base::Result<std::vector<MailHit>>(std::move(hits));
}

ServiceAnswer<std::vector<base::Instant>> Testpost::new_mail(std::string_view bot, base::Instant since) const {
  if (!offered_to(bot)) return std::nullopt;
  const std::lock_guard held(lock_);
  const auto alias = alias_for(bot);
  std::vector<base::Instant> arrivals;
  for (const auto& message : inbox()) {
    if (message.archived) continue;
    if (alias && !to_alias(*alias, message.to)) continue;
    const auto received = base::Instant::parse_rfc3339(message.received_at);
    // Strictly later: a message received exactly at since is not counted, so a caller can pass the
    // time of the last one it saw without getting it again.
    if (received && received.value() > since) arrivals.push_back(received.value());
  }
  return base::Result<std::vector<base::Instant>>(std::move(arrivals));
}

// Gone means archived here. An id that is not in the inbox file at all is a failure and not a
// fate.
ServiceAnswer<MessageFate> Testpost::message_fate(std::string_view bot, std::string_view message_id) const {
  if (!offered_to(bot)) return std::nullopt;
  const std::lock_guard held(lock_);
  const auto messages = inbox();
  const Message* message = find(messages, message_id);
  if (message == nullptr) return base::Result<MessageFate>(base::fail("no message " + std::string(message_id)));
  MessageFate fate;
  fate.gone = message->archived;
  fate.answered = false;
  for (const auto& sent : outbox()) {
    // Any outbox entry naming this message counts as the answer. A mail sent without in_reply_to
    // does not, even if it went to the same person.
    if (sent.in_reply_to && *sent.in_reply_to == message_id) fate.answered = true;
  }
  return base::Result<MessageFate>(fate);
}

ServiceAnswer<Attachment> Testpost::attachment(std::string_view bot, std::string_view message_id,
                                               std::string_view file_name) const {
  if (!offered_to(bot)) return std::nullopt;
  // Dressed up as the arguments of a tool call, so refuse applies the same alias check as it does
  // for bots reading an attachment.
  Json id = Json::object();
  id["id"] = std::string(message_id);
  if (auto refusal = refuse(bot, "testpost_read_attachment", base::json::from_raw(std::move(id))))
    return base::Result<Attachment>(base::fail(std::move(*refusal)));
  // Taken here because fetch_attachment does not lock.
  const std::lock_guard held(lock_);
  return fetch_attachment(message_id, file_name);
}

ServiceAnswer<std::vector<Meeting>> Testpost::meetings(std::string_view bot, base::Instant from,
                                                       base::Instant to) const {
  if (!offered_to(bot)) return std::nullopt;
  const std::lock_guard held(lock_);
  std::vector<Meeting> out;
  for (auto& meeting : calendar()) {
    // Goes by the start alone, with both ends included: for 9 to 12, a meeting starting at 12 is
    // in, and one that began at 8 and is still running is not.
    if (meeting.start >= from && meeting.start <= to) out.push_back(std::move(meeting));
  }
  std::stable_sort(out.begin(), out.end(), [](const Meeting& a, const Meeting& b) { return a.start < b.start; });
  return base::Result<std::vector<Meeting>>(std::move(out));
}

ServiceAnswer<std::string> Testpost::create_event(std::string_view bot, const Meeting& meeting) const {
  if (!offered_to(bot)) return std::nullopt;
  const std::lock_guard held(lock_);
  // Loaded with its flag, so an unreadable calendar is kept aside when the new list is written.
  auto calendar = load_calendar();
  Meeting booked = meeting;
  // Replaces any id the caller gave. With two meetings in the file the new one becomes c3.
  booked.id = "c" + std::to_string(calendar.items.size() + 1);
  const std::string id = booked.id;
  calendar.items.push_back(std::move(booked));
  if (auto written = write_back(calendar_file, calendar); !written)
    return base::Result<std::string>(std::move(written).error());
  return base::Result<std::string>("Put in the calendar (" + id + "); the attendees are invited.");
}

}  // namespace orbrand_connectors::testpost
