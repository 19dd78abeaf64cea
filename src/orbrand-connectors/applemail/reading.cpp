// The reading side of Mail on Mac: the tool list, listings (the plain newest-first list, or the
// whole-mailbox index filtered here and its chosen messages' details), reading one message and
// one attachment, and the engine's questions (matching mail, new mail, what became of a
// message). Every answer is read with the readers of the answer format; nothing is kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "base/uuid.hpp"
#include "orbrand_connectors/applemail.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::applemail {
namespace {

using tool_parts::Json;

// Names where a text came from, in the outcomes that carry mail content back to the bot.
constexpr std::string_view source = "Mail";

// Rows of the list and details scripts, and of the index script.
constexpr std::size_t shown_fields = 9;
// An index row holds, in order, the message's id, date, subject, sender and the mailbox part of
// its key.
constexpr std::size_t index_fields = 5;
// The answer must have all eight fields, although read_answer takes its values from the first
// seven.
constexpr std::size_t read_fields = 8;
// Candidates a filtered listing fetches details of, at most, when the bot's own address or the
// attachment filter may drop some.
constexpr std::size_t most_candidates = 60;

// The Mail id at the end of an index key.
std::string_view mail_id_of(std::string_view key) {
  // The last colon is the one that counts, so a mailbox part with colons in it does no harm:
  // "a:b:57" gives "57". A key without a colon is returned whole.
  const auto colon = key.rfind(':');
  return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

// Puts dated messages before undated ones and newer before older. Two undated messages are equal,
// since the first test answers false for both orders; sorting needs that consistency.
bool newer(const std::optional<base::Instant>& a, const std::optional<base::Instant>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

std::string time_text(const std::optional<base::Instant>& at) { return at ? at->to_rfc3339_offset() : std::string(); }

// Decides between the two ways of listing: without a filter the short newest-first list will do,
// and with one the whole index has to be searched.
bool any_filter(const MailSearch& search) {
  return search.query || search.since || search.before || search.include_archive || search.only_with_attachments;
}

// Copied into a string at once, because a later strerror call may overwrite the text it points to.
std::string system_text(int code) { return std::strerror(code); }

// A folder of its own for one fetched attachment: made private, never one that was there
// before, and removed with everything in it when the fetch ends.
class PrivateFolder {
 public:
  // Makes sure that the temporary directory exists, then makes one new folder with a random name
  // inside it.
  static base::Result<PrivateFolder> make() {
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) return base::fail(error.message());
    std::filesystem::create_directories(temporary, error);
    if (error) return base::fail(error.message());
    auto path = temporary / ("orbrand-mail-" + base::Uuid::v4().to_simple());
    // mkdir sets the private mode as it creates the folder and fails if the name exists in any
    // form, even as a link. create_directory would accept a directory that was already there.
    if (::mkdir(path.c_str(), 0700) != 0) return base::fail(system_text(errno));
    return PrivateFolder(std::move(path));
  }
  // The moved-from object is left with an empty path, so that its destructor does not delete the
  // folder the new owner still uses. make() depends on this when it hands the folder out inside a
  // Result.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Errors are dropped because a destructor must not throw; at worst the folder stays behind.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The file's bytes, never through a link.
base::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail if the file itself is a link. O_CLOEXEC keeps the descriptor
  // from being inherited by programs started meanwhile.
  const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::fail(system_text(errno));
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any byte came, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::fail(system_text(errno));
    }
    if (got == 0) break;
    // A read may return less than the buffer holds, so only the `got` bytes are added, and the
    // loop goes on until a read returns 0.
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

}  // namespace

// Turns the answer of the list or details script into rows, newest first. Records with fewer than
// nine fields are skipped, not reported.
std::vector<Listed> listed(std::string_view answer, base::Instant reference) {
  std::vector<Listed> out;
  for (auto& fields : records(answer)) {
    if (fields.size() < shown_fields) continue;
    Listed row;
    row.id = std::move(fields[0]);
    row.sender = unescaped(fields[1]);
    row.subject = std::move(fields[2]);
    // A date that cannot be read leaves this empty. The row is kept and sorted after all dated
    // ones.
    row.received = when(fields[3], reference);
    row.unread = fields[4] == "1";
    row.recipients = list(fields[5]);
    // Cc joins To in one list, so the check against the bot's own address covers both.
    for (auto& cc : list(fields[6])) row.recipients.push_back(std::move(cc));
    row.attachments = count_of(fields[8]);
    out.push_back(std::move(row));
  }
  // The stable sort leaves messages with equal or missing dates in the order Mail gave them.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return newer(a.received, b.received); });
  return out;
}

std::vector<IndexRow> indexed(std::string_view answer, base::Instant reference) {
  // Read in place: an index answer holds every message of every mailbox, so only the kept
  // texts are copied.
  std::vector<IndexRow> out;
  if (answer.empty()) return out;
  std::size_t start = 0;
  // The last record may end without a separator. `end` is then the size of the answer and `start`
  // becomes size + 1, which ends the loop. A separator at the very end yields one more empty
  // record, which is dropped for having too few fields.
  while (start <= answer.size()) {
    auto end = answer.find(RS, start);
    if (end == std::string_view::npos) end = answer.size();
    const std::string_view record = answer.substr(start, end - start);
    start = end + 1;
    std::string_view fields[index_fields];
    std::size_t n = 0;
    // Cuts at most five fields and ignores what follows them. Running out of separators early
    // leaves n below five, and the record is skipped.
    for (std::size_t at = 0; n < index_fields;) {
      const auto stop = record.find(FS, at);
      fields[n++] = record.substr(at, stop == std::string_view::npos ? record.npos : stop - at);
      if (stop == std::string_view::npos) break;
      at = stop + 1;
    }
    if (n < index_fields) continue;
    const auto received = when(fields[1], reference);
    // Unlike listed, this drops a message without a readable date: an index row always has one, as
    // the filters and the sorting use it.
    if (!received) continue;
    std::string key;
    key.reserve(fields[4].size() + 1 + fields[0].size());
    // The mailbox part comes first and the id last, so id "57" with mailbox part "3" gives "3:57",
    // and mail_id_of can take the id back off the end.
    key.append(fields[4]).append(1, ':').append(fields[0]);
    out.push_back({std::move(key), *received, std::string(fields[2]), unescaped(fields[3])});
  }
  return out;
}

// Picks the keys whose details will be fetched: rows that match the search, newest first, one for
// each run of equal Mail ids, at most `limit`.
std::vector<std::string> wanted(const std::vector<IndexRow>& rows, const MailSearch& search, std::size_t limit) {
  // Pointers into `rows` spare copying the texts of a whole index just to sort it; `rows` must
  // stay unchanged while they are in use.
  std::vector<const IndexRow*> kept;
  for (const auto& row : rows)
    if (search.matches(row.subject, row.sender, row.received)) kept.push_back(&row);
  std::stable_sort(kept.begin(), kept.end(), [](const IndexRow* a, const IndexRow* b) { return a->received > b->received; });
  std::vector<std::string> out;
  std::string_view last;
  bool any = false;
  for (const IndexRow* row : kept) {
    const std::string_view mail_id = mail_id_of(row->key);
    // One message can be listed under several mailboxes. With equal dates such rows lie next to
    // each other after the sort, so "3:57" followed by "8:57" gives only the first. `any` keeps
    // the first row from being compared with an empty `last`.
    if (any && mail_id == last) continue;
    any = true;
    last = mail_id;
    if (out.size() < limit) out.push_back(row->key);
  }
  return out;
}

// The answer is one record, split at each FS. Too few fields is an error here, as the caller asked
// for one particular message and there is no other row to go on with.
base::Result<Read> read_answer(std::string_view answer, base::Instant reference) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto end = answer.find(FS, start);
    fields.emplace_back(answer.substr(start, end == std::string_view::npos ? answer.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < read_fields) return base::fail("Mail gave back something unexpected.");
  Read out;
  out.sender = unescaped(fields[0]);
  out.to = list(fields[1]);
  out.cc = list(fields[2]);
  out.subject = std::move(fields[3]);
  out.received = when(fields[4], reference);
  std::string body;
  body.reserve(fields[5].size());
  const std::string& raw = fields[5];
  // Brings every line ending to a single line feed: "a\r\nb\rc" becomes "a\nb\nc".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      body += raw[i];
      continue;
    }
    body += '\n';
    // The line feed of a pair is skipped because the break was already written for its carriage
    // return; otherwise each such ending would give an empty line.
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  // Done after the line endings, so characters that unescaping brings back are not changed by the
  // loop.
  out.body = unescaped(body);
  out.attachments = list(fields[6]);
  return out;
}

// The id stands in brackets at the front because the bot passes it to the reading and archiving
// tools. The unread mark and the attachment count appear only when they apply, and a message
// without a date ends in an empty place after the last dash.
std::string line_of(const Listed& row) {
  std::string line = "[" + row.id + "] " + row.sender + " — " + row.subject + " — " + time_text(row.received);
  if (row.unread) line += " (unread)";
  if (row.attachments > 0) line += " 📎 " + std::to_string(row.attachments);
  return line;
}

AppleMail::AppleMail(std::shared_ptr<const Accounts> accounts, Runner runner)
    : accounts_(std::move(accounts)), runner_(std::move(runner)) {}

std::string AppleMail::label() const { return tool_parts::lookup("daemon.connector.applemail"); }

bool AppleMail::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

// Takes the runner as an argument and needs no connector, so access can be tried before any
// account is set up in one.
base::Result<std::vector<Account>> AppleMail::check_access(const Runner& runner) {
  const auto answer = TRY(run("accounts", {}, runner));
  std::vector<Account> out;
  for (auto& fields : records(answer)) {
    Account account{std::move(fields[0]), {}};
    // An account that Mail reports without an address field is still listed, with no addresses.
    if (fields.size() > 1) account.addresses = list(fields[1]);
    out.push_back(std::move(account));
  }
  return out;
}

// The moment is taken before the script starts and goes along with its answer, so the dates in it
// are read against the time of asking, however long the script took.
base::Result<std::pair<std::string, base::Instant>> AppleMail::timed(std::string_view name,
                                                                     const std::vector<std::string>& args) const {
  const auto reference = base::Instant::now();
  auto answer = TRY(run(name, args, runner_));
  return std::pair{std::move(answer), reference};
}

std::vector<ToolSpec> AppleMail::tools() const {
  using tool_parts::tool;
  Json list_schema = Json::object();
  list_schema["type"] = "object";
  list_schema["properties"] = base::json::raw(
      MailSearch::schema("Words that must all be in the subject or the sender, e.g. \"Databutikken\" or \"kvittering\""));
  // The draft tool is offered without bcc and the send tool with it; the flag makes that
  // difference.
  const auto mail_schema = [](bool with_bcc) {
    return base::json::raw(tool_parts::mail_schema(with_bcc, "id of the message this answers (keeps the thread)"));
  };
  // The last argument of each tool is its action class. Only applemail_send is of the class Send.
  return {
      tool("applemail_list_inbox",
           "List messages in Mail's inboxes, newest first: id, sender, subject, when, unread, 📎 and how many "
           "attachments. Narrow it with `query`, `since`, `before`, `include_archive` and `only_with_attachments` to "
           "find mail further back, such as receipts for a month.",
           std::move(list_schema), ActionClass::Read),
      tool_parts::read_message_tool("applemail"),
      tool_parts::read_attachment_tool("applemail"),
      tool("applemail_create_draft", "Open a draft in Mail for the user to finish and send. Nothing is sent.",
           mail_schema(false), ActionClass::Draft),
      tool("applemail_archive", "Archive a message (moves it to its account's archive mailbox).",
           tool_parts::id_schema(), ActionClass::Internal),
      tool("applemail_send",
           "Send a mail in the user's name, from Mail. It is queued for the user's approval and only sent if they "
           "approve.",
           mail_schema(true), ActionClass::Send),
  };
}

base::Result<Read> AppleMail::read(std::string_view id) const {
  const auto [answer, reference] = TRY(timed("read", {std::string(id)}));
  return read_answer(answer, reference);
}

// The message is read first because the attachment is returned with its sender; if that fails, no
// folder is made and no script writes anything.
base::Result<Attachment> AppleMail::fetch_attachment(std::string_view id, std::string_view name) const {
  const auto message = TRY(read(id));
  auto folder = TRY(PrivateFolder::make());
  // The file always gets this fixed name, so the name from the mail goes to the script as an
  // argument and never becomes part of a path here.
  const auto target = folder.path() / "attachment";
  TRY(run("attachment", {std::string(id), std::string(name), target.string()}, runner_));
  // The bytes are in memory before the function returns, which is when the folder and the file in
  // it are deleted.
  auto bytes = TRY(read_file(target));
  return Attachment{std::move(bytes), message.sender};
}

// Without a filter one script gives the rows. With one, the index is searched here and details are
// fetched for the chosen keys only. Both ways end in the same loop, which applies the bot's
// address and the attachment filter, as these need details the index does not have.
base::Result<std::string> AppleMail::listing(std::string_view bot, const base::json::Value& args) const {
  const std::size_t count = tool_parts::list_limit(args);
  const auto search = TRY(MailSearch::from_args(args));
  std::vector<Listed> rows;
  if (!any_filter(search)) {
    const auto [answer, reference] = TRY(timed("list", {std::to_string(count)}));
    rows = listed(answer, reference);
  } else {
    std::size_t limit = count;
    // Rows may still be dropped after the details arrive, so three times as many are fetched, up
    // to 60: a count of 10 asks for 30, and a count of 25 asks for 60 instead of 75.
    if (search.only_with_attachments || accounts_->alias_for(bot)) limit = std::min(3 * count, most_candidates);
    const std::string archives = search.include_archive ? "1" : "0";
    const auto [index, reference] = TRY(timed("index", {archives}));
    const auto keys = wanted(indexed(index, reference), search, limit);
    // When nothing matched there is nothing to ask for, so the second script is not run and the
    // empty rows lead to the nothing-found text.
    if (!keys.empty()) {
      std::string items;
      for (const auto& key : keys) {
        if (!items.empty()) items += LS;
        items += key;
      }
      // Gets the same archive flag as the index the keys came from. This is a second script run,
      // so it has its own reference time.
      const auto [details, at] = TRY(timed("details", {items, archives}));
      // listed sorts again, so the order in which Mail returns the details does not matter.
      rows = listed(details, at);
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    // Stops once enough lines are made, since the filtered way may have fetched more rows than
    // were asked for.
    if (lines.size() >= count) break;
    if (const auto alias = accounts_->alias_for(bot); alias && !to_alias(*alias, row.recipients)) continue;
    if (search.only_with_attachments && row.attachments == 0) continue;
    lines.push_back(line_of(row));
  }
  if (lines.empty()) return nothing_found(search);
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// Runs the tools that need no approval of their own, and the archive. Mail content leaves as
// Outside, marked with its source, while our own messages leave as Text.
base::Result<Outcome> AppleMail::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "applemail_list_inbox") {
    auto text = TRY(listing(bot, args));
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "applemail_read_message") {
    const auto id = TRY(arg_str(args, "id"));
    const auto message = TRY(read(id));
    std::string text = "From: " + message.sender + "\nTo: " + tool_parts::joined(message.to) + "\nCc: " +
                       tool_parts::joined(message.cc) + "\nSubject: " + message.subject + "\nDate: " +
                       time_text(message.received) + "\n\n" + message.body + attachments_line(message.attachments);
    return Outcome(Outcome::Outside{std::string(source), std::move(text)});
  }
  if (tool == "applemail_read_attachment") {
    const auto name = TRY(arg_str(args, "name"));
    const auto id = TRY(arg_str(args, "id"));
    const auto fetched = TRY(fetch_attachment(id, name));
    return fetched.read(name, source);
  }
  if (tool == "applemail_archive") {
    const auto id = TRY(arg_str(args, "id"));
    // The script answers with the mailbox the message went into, which the confirmation repeats.
    const auto into = TRY(run("archive", {id}, runner_));
    return Outcome(Outcome::Text{tool_parts::format("daemon.done.archived_in", {{"id", id}, {"into", into}})});
  }
  if (tool == "applemail_create_draft") {
    TRY(compose(bot, "draft", args));
    return Outcome(Outcome::Text{"The draft is open in Mail for the user. Nothing was sent."});
  }
  // applemail_send ends here along with unknown names, as there is no branch for it: a mail is
  // sent only through execute.
  return base::fail(std::string(tool) + " cannot be run directly");
}

// Only the two tools that compose a mail have recipients; any other gives an empty list.
std::vector<std::string> AppleMail::recipients(std::string_view tool, const base::json::Value& args) const {
  if (tool != "applemail_create_draft" && tool != "applemail_send") return {};
  return tool_parts::mail_recipients(args);
}

// Searches the index alone, without fetching details. nullopt means that the bot has no account,
// and an error means that Mail could not be asked.
ServiceAnswer<std::vector<MailHit>> AppleMail::find_mail(std::string_view bot, const MailSearch& search,
                                                         std::uint32_t limit) const {
  using Hits = base::Result<std::vector<MailHit>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto answer = timed("index", {search.include_archive ? "1" : "0"});
  if (!answer) return Hits(std::move(answer).error());
  std::vector<MailHit> hits;
  for (auto& row : indexed(answer.value().first, answer.value().second)) {
    if (!search.matches(row.subject, row.sender, row.received)) continue;
    // The mailbox part is left out and a colon is put after the id, so "3:57" becomes "57:". The
    // same message found in two mailboxes thus gets the same hit id.
    hits.push_back({std::string(mail_id_of(row.key)) + ":", std::move(row.sender), std::move(row.subject),
                    row.received, std::nullopt});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const MailHit& a, const MailHit& b) { return a.received > b.received; });
  std::vector<MailHit> out;
  for (auto& hit : hits) {
    if (out.size() >= limit) break;
    // Compared with the last hit kept; after sorting by date, copies of one message with the same
    // date lie together.
    if (!out.empty() && out.back().id == hit.id) continue;
    out.push_back(std::move(hit));
  }
  return Hits(std::move(out));
}

// Returns only arrival times. The comparison is strict, so a message that came exactly at `since`
// is not counted.
ServiceAnswer<std::vector<base::Instant>> AppleMail::new_mail(std::string_view bot, base::Instant since) const {
  using Arrivals = base::Result<std::vector<base::Instant>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto answer = timed("dates", {});
  if (!answer) return Arrivals(std::move(answer).error());
  std::vector<base::Instant> out;
  const std::string_view text = answer.value().first;
  std::size_t start = 0;
  // The same walk as in indexed: the final piece needs no separator, and a piece without a
  // readable date is passed over.
  while (start <= text.size()) {
    auto end = text.find(RS, start);
    if (end == std::string_view::npos) end = text.size();
    if (const auto at = when(text.substr(start, end - start), answer.value().second); at && *at > since)
      out.push_back(*at);
    start = end + 1;
  }
  return Arrivals(std::move(out));
}

ServiceAnswer<MessageFate> AppleMail::message_fate(std::string_view bot, std::string_view message_id) const {
  using Fate = base::Result<MessageFate>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto answer = run("fate", {std::string(message_id)}, runner_);
  // A failed script stays an error, so trouble with Mail is not mistaken for a message that has
  // left the inbox.
  if (!answer) return Fate(std::move(answer).error());
  const auto fields = records(answer.value());
  // Only one record of exactly two fields starting with "inbox" counts as still there, and its
  // second field is then read as a yes or no. Every other answer, an empty one too, gives the
  // other fate, where that second value is unknown.
  if (fields.size() == 1 && fields[0].size() == 2 && fields[0][0] == "inbox")
    return Fate(MessageFate{false, fields[0][1] == "1"});
  return Fate(MessageFate{true, std::nullopt});
}

}  // namespace orbrand_connectors::applemail
