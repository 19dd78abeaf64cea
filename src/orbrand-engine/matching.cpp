// The tool `mail_match_transactions`: a bank's transaction list set beside the bot's mailbox,
// searched once for the whole period, each transaction graded sure, likely or without mail.

#include "orbrand_engine/matching.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/chat_files.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_gateway/flags.hpp"
#include "orbrand_gateway/note_seen.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/paths.hpp"

namespace orbrand_engine::matching {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Connector;
using orbrand_connectors::MailHit;
using orbrand_connectors::Outcome;
using orbrand_connectors::ToolSpec;

constexpr std::string_view tool_name = "mail_match_transactions";
constexpr std::string_view source = "the mailbox, matched with the transaction list";
// Must stay the same, to the last space, as the line the connector's read tool writes: match cuts
// the attachment names out of the text right after it, and without a hit no attachment is read.
constexpr std::string_view attachments_marker = "Attachments (read with read_attachment): ";

// Words of card payments, company forms, currencies, mail services and cities: they name no one.
constexpr std::array<std::string_view, 63> stop_words = {
    "visa",     "mastercard", "kortkjøp", "varekjøp", "varer",     "betaling", "betalt",    "giro",  "nettgiro",
    "overføring", "avtalegiro", "efaktura", "kjøp",   "reservert", "valuta",   "kurs",      "nok",   "usd",
    "eur",      "sek",        "dkk",      "gbp",      "as",        "asa",      "ab",        "ltd",   "inc",
    "llc",      "gmbh",       "com",      "www",      "http",      "https",    "the",       "and",   "og",
    "for",      "til",        "fra",      "mail",     "noreply",   "reply",    "invoice",   "faktura", "kvittering",
    "receipt",  "order",      "ordre",    "din",      "your",      "bill",     "billing",   "info",  "post",
    "team",     "support",    "hello",    "hei",      "norge",     "norway",   "oslo",      "bergen", "trondheim"};

// Compares bytes, so the word must already be in lower case, as names makes it before asking.
bool is_stop_word(std::string_view word) {
  return std::find(stop_words.begin(), stop_words.end(), word) != stop_words.end();
}

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// The whole days since 1970-01-01 of a day.
std::int64_t day_number(std::chrono::year_month_day day) {
  return std::chrono::sys_days(day).time_since_epoch().count();
}
// The inverse of day_number. Windows are counted in these numbers because adding days to one
// crosses the ends of months and years by itself: 31 January 1970 is 30, and 30 + 1 gives back 1
// February.
std::chrono::year_month_day day_of(std::int64_t number) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(number)));
}

// Null both when the arguments are no object and when the name is missing. The pointer leads into
// args, so it is good only as long as they are.
const Json* member(const base::json::Value& args, std::string_view name) {
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(name);
  return found == json.end() ? nullptr : &*found;
}

// `from` or `to`: none when missing, blank or not a string; the day, or the call's error.
base::Result<std::optional<std::chrono::year_month_day>> day_argument(const base::json::Value& args,
                                                                      std::string_view name) {
  const Json* value = member(args, name);
  if (value == nullptr || !value->is_string()) return std::optional<std::chrono::year_month_day>();
  const auto text = base::utf8::trim_white_space(value->get_ref<const std::string&>());
  if (text.empty()) return std::optional<std::chrono::year_month_day>();
  auto day = iso_day(text);
  if (!day) return base::fail("`" + std::string(name) + "` is a day as YYYY-MM-DD, not «" + std::string(text) + "»");
  return day;
}

// A JSON integer held between 0 and `most`; the default for anything else.
std::int64_t days_argument(const base::json::Value& args, std::string_view name, std::int64_t fallback,
                           std::int64_t most) {
  const Json* value = member(args, name);
  if (value == nullptr) return fallback;
  // Asked before is_number_integer, which is true for unsigned numbers too. A value above the
  // signed range would turn negative when read as signed and be clamped to 0; here it gives the
  // default. With a most of 30, 45 becomes 30 and -3 becomes 0, while 5.0 or "5" gives the
  // default.
  if (value->is_number_unsigned()) {
    const auto wide = value->get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
    return std::min<std::int64_t>(static_cast<std::int64_t>(wide), most);
  }
  if (value->is_number_integer()) return std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, most);
  return fallback;
}

// The file name `file` names: trimmed, leading "/" dropped, no empty or hidden part.
base::Result<std::string> file_argument(const base::json::Value& args) {
  const auto given = TRY(orbrand_connectors::arg_str(args, "file"));
  std::string_view name = base::utf8::trim_white_space(given);
  while (name.starts_with('/')) name.remove_prefix(1);
  bool fine = !name.empty();
  // Running while start is at most the size, not below it, gives a name that ends in "/" one last
  // empty part, which is refused. "/lists/may.csv" has become "lists/may.csv" by now and passes;
  // "a//b", ".hidden" and "../x" do not, since a part that begins with a dot covers ".." as well.
  for (std::size_t start = 0; fine && start <= name.size();) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    fine = !part.empty() && !part.starts_with('.');
    start = end + 1;
  }
  if (!fine) return base::fail("«" + given + "» is not a file in your folder");
  return std::string(name);
}

// The whole file behind a descriptor.
// Everything, or the first bytes past `limit` when there is more.
base::Result<std::string> read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max() - 1) {
  // Stops once one byte more than the limit is held, which is how a caller tells a file that is
  // too long from one that just fits. The default limit is one below the largest size so that
  // limit + 1 does not wrap to 0.
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    // Inside the loop the count asked for is at least 1, so a read of 0 bytes means the end of the
    // file and not an empty request.
    const auto got = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::system_error(errno);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The list in the bot's folder: the folder reached from the folder of bot folders and the file
// from the bot's folder, none of it through a link, so a link swapped in between cannot bring in a
// file from outside. None when there is no such file.
std::optional<base::Result<std::string>> read_inside(const fs::path& folders, const std::string& bot_folder,
                                                     const std::string& name) {
  auto root = base::Folder::open(folders);
  auto folder = root ? root->folder(bot_folder) : base::Result<base::Folder>(base::fail(""));
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a named pipe; the check
  // for a regular file below then turns it away. A failure in any of the three steps gives none,
  // whereas a failed read of an opened file is returned as an error.
  auto file = folder ? folder->open(name, O_RDONLY | O_NONBLOCK) : base::Result<base::Fd>(base::fail(""));
  if (!file) return std::nullopt;
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  return read_all(file->get());
}

// A chat file, which the engine made as a plain copy in a folder that is the agent's: opened from
// the folder's descriptor, never through a link, and nothing larger than a sent file can be is
// read into the daemon.
base::Result<std::string> read_chat_file(const base::Folder& folder, const std::string& name) {
  const auto file = TRY(folder.open(name, O_RDONLY | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return base::system_error(errno);
  if (!S_ISREG(opened.st_mode)) return base::fail("«" + name + "» is not a file");
  if (static_cast<std::uint64_t>(opened.st_size) > chat_files::max_bytes)
    return base::fail("«" + name + "» is larger than a file sent in the chat can be");
  // The size was checked before reading, but the file may grow meanwhile, so the read is bounded
  // too and its length checked again.
  auto bytes = TRY(read_all(file.get(), chat_files::max_bytes));
  if (bytes.size() > chat_files::max_bytes)
    return base::fail("«" + name + "» is larger than a file sent in the chat can be");
  return bytes;
}

// Where an amount was found: the mail's text, or the attachment of that name.
struct Found {
  // Empty for the mail's own text. That entry comes first in a Reading, so an amount that stands
  // in both the mail and its attachment is reported as being in the mail.
  std::optional<std::string> attachment;
};
using Reading = std::vector<std::pair<Found, std::vector<std::int64_t>>>;

std::string mail_line(const MailHit& hit) {
  return "id " + hit.id + " · " + hit.from + " · «" + hit.subject + "» · " + day_text(local_day(hit.received));
}

}  // namespace

// The calendar day in the daemon's time zone, not in UTC: with a zone two hours ahead, mail
// received at 23:30 UTC counts for the next day. The index and the lines shown both use it, so a
// mail is matched by the same day the reader sees.
std::chrono::year_month_day local_day(base::Instant instant) {
  const auto local = base::local_zone().local_time(instant.to_sys_seconds());
  return {std::chrono::year(local.year), std::chrono::month(local.month), std::chrono::day(local.day)};
}

std::string day_text(std::chrono::year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// Cuts the lower-cased text into runs of letters and digits and keeps those that can name someone:
// at least 3 characters, not digits alone, no stop word. "Visa 4821 Blomster Blomster AS" gives
// just "blomster". Transactions and mail go through the same cut, without which their names would
// not meet. Text that cannot be lower-cased is cut as it stands.
std::vector<std::string> names(std::string_view text) {
  auto lowered = base::utf8::lower_case(text);
  const std::string lower = lowered ? std::move(lowered).value() : std::string(text);
  std::vector<std::string> found;
  std::string piece;
  std::size_t characters = 0;
  bool beyond_digits = false;
  const auto end_piece = [&] {
    if (characters >= 3 && beyond_digits && !is_stop_word(piece)) found.push_back(piece);
    piece.clear();
    characters = 0;
    beyond_digits = false;
  };
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto start = pos;
    // Moves pos past the character, so start to pos are its bytes. Bytes that do not decode end
    // the piece, as a space or a sign would.
    const auto cp = base::utf8::decode(lower, pos);
    const auto c = cp ? static_cast<UChar32>(*cp) : UChar32(-1);
    if (cp && (u_isalpha(c) || u_isdigit(c))) {
      piece.append(lower, start, pos - start);
      ++characters;
      if (c < '0' || c > '9') beyond_digits = true;
    } else {
      end_piece();
    }
  }
  end_piece();
  // One entry per name: candidates adds a point for each entry of a transaction, so a word
  // repeated in its text would otherwise count twice.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// The scratch arrays take their size from the member hits_, as the parameter of the type has been
// moved from by then. Members are set up in the order they are declared, so hits_ has to be
// declared before score_ and seen_.
HitIndex::HitIndex(std::vector<IndexedHit> hits)
    : hits_(std::move(hits)), score_(hits_.size(), 0), seen_(hits_.size(), 0) {
  // The keys are views into the names held by hits_, which must not change while the map is in
  // use. The map walks its keys in byte order, so sorted_ comes out ready for binary search, and
  // holders_ at a position belongs to the name in sorted_ at that position.
  std::map<std::string_view, std::vector<std::pair<std::int64_t, std::size_t>>> by_name;
  for (std::size_t h = 0; h < hits_.size(); ++h)
    for (const auto& name : hits_[h].names) by_name[name].emplace_back(hits_[h].day, h);
  sorted_.reserve(by_name.size());
  holders_.reserve(by_name.size());
  for (auto& [name, holders] : by_name) {
    std::sort(holders.begin(), holders.end());
    sorted_.emplace_back(name);
    holders_.push_back(std::move(holders));
  }
}

// More shared names win over nearness: a score of 2 nine days away beats a score of 1 on the same
// day. The hit's own number settles the remaining ties, the earlier in the search result first, so
// equal mails come out in the same order each time.
bool HitIndex::better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.distance != b.distance) return a.distance < b.distance;
  return a.hit < b.hit;
}

// Gives the mails inside the window that share at least one name with the transaction, as a heap
// to be drained with next, not as a sorted list. Though const, it works in arrays that belong to
// the index, so two calls on one index must not run at the same time.
std::vector<Candidate> HitIndex::candidates(const std::vector<std::string>& names, std::int64_t day,
                                            std::int64_t days_before, std::int64_t days_after) const {
  const auto exact = [this](std::string_view name) -> std::optional<std::size_t> {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), name);
    if (at == sorted_.end() || *at != name) return std::nullopt;
    return static_cast<std::size_t>(at - sorted_.begin());
  };
  touched_.clear();
  // Every mail inside the window that has a matching name gains one point per transaction name,
  // however many of its names that transaction name matches. The holders of a name stand in
  // order of their day, so only those inside the window are looked at.
  const std::pair<std::int64_t, std::size_t> first{day - days_before, 0};
  // Both ends of the window count. The lower bound pairs its day with 0, the smallest hit number,
  // so no mail of that day is passed over. For day 20000 with 5 before and 14 after, mail of days
  // 19995 to 20014 is looked at.
  const std::int64_t last = day + days_after;
  const auto count = [&](std::size_t at) {
    const auto& holders = holders_[at];
    for (auto it = std::lower_bound(holders.begin(), holders.end(), first); it != holders.end() && it->first <= last; ++it) {
      const auto hit = it->second;
      // One transaction name can reach a mail through several of its names, as "blom" does through
      // "blomst" and "blomster"; the mark lets only the first of them score.
      if (seen_[hit] == mark_) continue;
      seen_[hit] = mark_;
      // The step from 0 is the mail's first point in this call, so touched_ lists each scored mail
      // once and only those need resetting afterwards.
      if (score_[hit]++ == 0) touched_.push_back(hit);
    }
  };
  for (const auto& name : names) {
    // A new mark for each name makes all earlier entries in seen_ stale at once, which saves
    // clearing the array.
    ++mark_;
    // A name under 4 bytes has to be equal: "bok" does not match "bokhandel". From 4 bytes on, the
    // beginning is enough in either direction: "blom" finds "blomster", and "blomsterhuset" finds
    // "blomster" when its first 8 bytes are looked up.
    if (name.size() < 4) {
      if (auto at = exact(name)) count(*at);
      continue;
    }
    // Mail names that begin with it (itself included) stand together in byte order.
    for (auto at = std::lower_bound(sorted_.begin(), sorted_.end(), name);
         at != sorted_.end() && std::string_view(*at).starts_with(name); ++at)
      count(static_cast<std::size_t>(at - sorted_.begin()));
    // Mail names of more than 3 bytes that it begins with.
    for (std::size_t length = 4; length < name.size(); ++length)
      if (auto at = exact(std::string_view(name).substr(0, length))) count(*at);
  }
  std::vector<Candidate> out;
  out.reserve(touched_.size());
  for (const auto hit : touched_) {
    const auto received = hits_[hit].day;
    out.push_back(Candidate{.hit = hit, .score = score_[hit], .distance = received > day ? received - day : day - received});
    // Back to 0 for the next transaction, which would otherwise start with these points and miss
    // the mail in touched_.
    score_[hit] = 0;
  }
  // Callers mostly take the best two, so the rest is only made a heap.
  std::make_heap(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return better(b, a); });
  return out;
}

// Takes the best candidate out and leaves the rest a heap. The comparison has to be the one
// candidates built the heap with, arguments swapped because the library keeps the largest on top,
// and the vector must not be reordered between calls.
std::optional<Candidate> HitIndex::next(std::vector<Candidate>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::pop_heap(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return better(b, a); });
  const auto best = candidates.back();
  candidates.pop_back();
  return best;
}

Matching::Matching(fs::path home, std::vector<std::shared_ptr<Connector>> mail, std::shared_ptr<Shared> shared,
                   Clock clock)
    : home_(std::move(home)), mail_(std::move(mail)), shared_(std::move(shared)), clock_(std::move(clock)) {
  // An empty clock becomes the steady one, which does not jump when the system time is set, so the
  // time spent reading in match is measured truly.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string Matching::label() const {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connector.matching");
}

std::vector<ToolSpec> Matching::tools() const {
  Json columns{{"type", "object"},
               {"properties",
                {{"date", Json{{"type", "string"}}},
                 {"amount", Json{{"type", "string"}}},
                 {"text", Json{{"type", "string"}}},
                 {"original", Json{{"type", "string"}}}}},
               {"description",
                "The columns by their heading, when Orbrand cannot tell: date, amount, text, original (the amount in "
                "the currency paid)"}};
  // The limits and defaults here and for days_after are told to the model only; match passes the
  // same numbers to days_argument, which enforces them. Change them in both places.
  Json before{{"type", "integer"},
              {"minimum", 0},
              {"maximum", 30},
              {"description", "Mail this many days before a transaction counts (default 5)"}};
  Json after{{"type", "integer"},
             {"minimum", 0},
             {"maximum", 60},
             {"description", "Mail this many days after counts (default 14)"}};
  Json schema{{"type", "object"},
              {"properties",
               {{"file", property("string", "The list's name, e.g. \"transactions.csv\"")},
                {"from", property("string", "Only transactions on or after this day, YYYY-MM-DD")},
                {"to", property("string", "Only transactions on or before this day, YYYY-MM-DD")},
                {"columns", std::move(columns)},
                {"days_before", std::move(before)},
                {"days_after", std::move(after)}}},
              {"required", {"file"}}};
  return {ToolSpec{
      .name = std::string(tool_name),
      .description =
          "Match a bank's transaction list with the receipts in your mailbox, done by Orbrand in one go: give the "
          "list's file (CSV or Excel, in your folder or sent in the chat). It searches the mail for the weeks the list "
          "covers, sets each transaction beside mail whose sender or subject shares a name with it (from `days_before` "
          "to `days_after` around its date), reads the best of them and their first attachment, and looks for the "
          "amount. You get: sure (the amount is in the mail or attachment, with the message id and the attachment's "
          "name, ready for documents_save_attachment), likely (name and date fit), and none found. Use this instead of "
          "searching for each transaction yourself.",
      .schema = base::json::from_raw(std::move(schema)),
      .klass = orbrand_policy::ActionClass::Read,
  }};
}

bool Matching::available_for(std::string_view bot) const {
  return std::any_of(mail_.begin(), mail_.end(), [bot](const auto& mail) { return mail->available_for(bot); });
}

base::Result<Outcome> Matching::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool != tool_name) return base::fail("unknown tool " + std::string(tool));
  auto text = TRY(match(bot, args));
  // Returned as Outside with its source, because the text carries senders and subjects that other
  // people wrote.
  return Outcome(Outcome::Outside{std::string(source), std::move(text)});
}

base::Result<std::string> Matching::execute(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const {
  return TRY(call(bot, tool, args)).into_text();
}

orbrand_ipc::Proposal Matching::describe(std::string_view, std::string_view, const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  card.title = args.dump();
  return card;
}

std::string Matching::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  return args.dump();
}

// The newest copy of a file sent under this name, as the entry's name inside the chat folder; none
// when the folder cannot be opened or listed, or nothing fits.
std::optional<std::string> Matching::list(std::string_view bot, std::string_view file_name) const {
  const auto folder = chat_folder(bot);
  if (!folder) return std::nullopt;
  // Listed through the folder's descriptor: the agent may have put a link where the folder was.
  const auto entries = folder->entries();
  if (!entries) return std::nullopt;
  std::optional<std::string> newest;
  struct timespec newest_time {};
  for (const auto& name : *entries) {
    // Only the first dash separates the prefix, so dashes in the sent name do no harm:
    // "1a2b3c4d-may-june.csv" is compared with the prefix "1a2b3c4d-" put before the name asked
    // for.
    const auto dash = name.find('-');
    // Kept as "<8 hex>-<name>", the name shortened as the copy was when it was near the longest.
    if (dash == std::string::npos || name != base::fitted_name(name.substr(0, dash + 1), file_name)) continue;
    struct stat status {};
    // Asks about the entry itself and not a link's target, relative to the open folder. An entry
    // that has gone since the listing is passed over.
    if (::fstatat(folder->fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto& modified = status.st_mtim;
    // Nanoseconds decide between copies of the same second; with equal times the one listed first
    // stays.
    if (!newest || modified.tv_sec > newest_time.tv_sec ||
        (modified.tv_sec == newest_time.tv_sec && modified.tv_nsec > newest_time.tv_nsec)) {
      newest = name;
      newest_time = modified;
    }
  }
  return newest;
}

std::optional<base::Folder> Matching::chat_folder(std::string_view bot) const {
  auto folder = chat_files::folder(home_, bot);
  if (!folder) return std::nullopt;
  auto opened = base::Folder::at(home_, *folder);
  if (!opened) return std::nullopt;
  return std::move(opened).value();
}

base::Result<std::vector<Transaction>> Matching::read_list(std::string_view bot, const base::json::Value& args,
                                                           const Period& period) const {
  const auto name = TRY(file_argument(args));
  const auto stored = TRY(shared_->store()->lock()->bot(bot));
  std::optional<base::Result<std::string>> bytes =
      read_inside(orbrand_ipc::folders_dir(), documents::plain(stored.name), name);
  // The chat is tried only when the bot's folder has no such file. One that is there but could not
  // be read keeps its error, which is returned below, rather than being replaced by a sent file of
  // the same name.
  if (!bytes) {
    if (auto sent = list(bot, name))
      if (const auto folder = chat_folder(bot)) bytes = read_chat_file(*folder, *sent);
  }
  if (!bytes) {
    const Json* given = member(args, "file");
    return base::fail("there is no «" + given->get<std::string>() + "» in your folder or among the files sent in the chat");
  }
  const auto content = TRY(std::move(*bytes));
  // Gets the name asked for, not that of the chat copy with its prefix.
  const auto text = TRY(list_text(name, content));
  base::json::Value named;
  if (const Json* given = member(args, "columns"); given != nullptr && given->is_object())
    named = base::json::from_raw(*given);
  return transactions(text, named, period);
}

// Reads the list, searches the mailbox once for its whole span, then grades each transaction in
// turn. Names and dates choose at most two mails, and only those are opened to look for the
// amount, so the costly reads stay few.
base::Result<std::string> Matching::match(std::string_view bot, const base::json::Value& args) const {
  Period period;
  period.from = TRY(day_argument(args, "from"));
  period.to = TRY(day_argument(args, "to"));
  const auto days_before = days_argument(args, "days_before", 5, 30);
  const auto days_after = days_argument(args, "days_after", 14, 60);
  const auto list = TRY(read_list(bot, args, period));
  // Relies on read_list giving at least one transaction. The rows need not be in order of date, so
  // both ends are looked for.
  auto first_day = list.front().date;
  auto last_day = list.front().date;
  for (const auto& transaction : list) {
    first_day = std::min(first_day, transaction.date);
    last_day = std::max(last_day, transaction.date);
  }

  // Only the first mailbox open to the bot is searched; later ones are not asked.
  const auto mailbox = std::find_if(mail_.begin(), mail_.end(), [bot](const auto& mail) { return mail->available_for(bot); });
  if (mailbox == mail_.end()) return base::fail("you have no mailbox");
  const Connector& mail = **mailbox;
  orbrand_connectors::MailSearch search;
  // For a list from 10 to 20 May with the defaults, since is 5 May and before is 4 June, one day
  // after the 3 June that the summary names as the last day searched.
  search.since = day_of(day_number(first_day) - days_before);
  search.before = day_of(day_number(last_day) + days_after + 1);
  search.include_archive = true;
  auto answer = mail.find_mail(bot, search, search_limit);
  // Two layers: no answer at all means this connector has no search to offer, while a search that
  // failed is passed on with its own error by the next line.
  if (!answer) return base::fail("you have no mailbox to search");
  const auto hits = TRY(std::move(*answer));

  // Taken after the search, so a slow search does not use up the time for reading.
  const auto started = clock_();
  std::vector<IndexedHit> indexed;
  indexed.reserve(hits.size());
  // Filled in the order of hits, so a candidate's number also finds its mail in hits.
  for (const auto& hit : hits)
    indexed.push_back(IndexedHit{.day = day_number(local_day(hit.received)), .names = names(hit.from + " " + hit.subject)});
  const HitIndex index(std::move(indexed));

  const std::string read_tool = std::string(mail.id()) + "_read_message";
  std::unordered_map<std::string, bool> readable;
  std::unordered_map<std::string, Reading> readings;
  // Reads a mail once, however many transactions point to it. A failed read is kept as an empty
  // reading and not tried again. The reference returned stays good when more mails are added, as
  // an unordered_map does not move its elements.
  const auto read = [&](const MailHit& hit) -> const Reading& {
    if (auto known = readings.find(hit.id); known != readings.end()) return known->second;
    Reading reading;
    const auto id_args = base::json::from_raw(Json{{"id", hit.id}});
    if (auto result = mail.call(bot, read_tool, id_args)) {
      const std::string text = std::move(result).value().into_text();
      reading.emplace_back(Found{}, orbrand_gateway::amounts_in(text));
      // The last occurrence is used, so the same words earlier in the text do not hide the list.
      if (const auto marker = text.rfind(attachments_marker); marker != std::string::npos) {
        const auto rest = base::utf8::trim_white_space(std::string_view(text).substr(marker + attachments_marker.size()));
        for (std::size_t start = 0; start <= rest.size();) {
          auto end = rest.find(", ", start);
          if (end == std::string_view::npos) end = rest.size();
          const std::string name(rest.substr(start, end - start));
          start = end + 2;
          if (!orbrand_ipc::readable_file(name)) continue;
          // Only the first readable name is tried, whatever becomes of it.
          auto fetched = mail.attachment(bot, hit.id, name);
          if (fetched && *fetched) {
            auto outcome = fetched->value().read(name, "attachment");
            if (outcome) {
              if (const auto* outside = std::get_if<Outcome::Outside>(&outcome.value().variant())) {
                orbrand_gateway::note_seen(*shared_->store(), outside->text);
                reading.emplace_back(Found{name}, orbrand_gateway::amounts_in(outside->text));
              }
            }
          }
          break;
        }
      }
    }
    return readings.emplace(hit.id, std::move(reading)).first->second;
  };

  std::vector<std::string> sure;
  std::vector<std::string> likely;
  std::vector<std::string> none;
  std::size_t unread = 0;
  for (const auto& transaction : list) {
    const std::string line = "row " + std::to_string(transaction.row) + " · " + day_text(transaction.date) + " · " +
                             orbrand_gateway::flags::pretty_amount(transaction.amount) + " · " + transaction.text;
    auto candidates = index.candidates(names(transaction.text), day_number(transaction.date), days_before, days_after);
    std::vector<const MailHit*> kept;
    // Goes on past mails the bot is refused until two are kept or none are left. A refused mail is
    // therefore not read, and not shown as likely either. The answer is remembered by message id,
    // as the same mail can come up for many transactions.
    while (auto candidate = HitIndex::next(candidates)) {
      const MailHit& hit = hits[candidate->hit];
      auto known = readable.find(hit.id);
      if (known == readable.end()) {
        const auto id_args = base::json::from_raw(Json{{"id", hit.id}});
        known = readable.emplace(hit.id, !mail.refuse(bot, read_tool, id_args).has_value()).first;
      }
      if (known->second) kept.push_back(&hit);
      if (kept.size() == 2) break;
    }
    if (kept.empty()) {
      none.push_back("- " + line);
      continue;
    }
    // The sign is dropped, so a payment listed as a negative amount can meet the positive one on
    // its receipt. The amount in the currency paid, when the list has it, counts just as well.
    std::vector<std::int64_t> sought{transaction.amount < 0 ? -transaction.amount : transaction.amount};
    if (transaction.original) sought.push_back(*transaction.original);
    // Checked once per transaction, before its mails are read, so reads already begun are
    // finished. After that, transactions with a mail still get their best one as likely, and the
    // count tells the reader how many went unchecked.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock_() - started) >= reading_budget) {
      likely.push_back("- " + line + " → " + mail_line(*kept.front()));
      ++unread;
      continue;
    }
    std::optional<std::string> found;
    // Best mail first, and within it the text before the attachment; the first place that holds
    // the amount ends the search. A mail is not used up by this, so two transactions can name the
    // same one.
    for (const MailHit* hit : kept) {
      for (const auto& [where, amounts] : read(*hit)) {
        const bool has = std::any_of(amounts.begin(), amounts.end(), [&](std::int64_t amount) {
          return std::find(sought.begin(), sought.end(), amount) != sought.end();
        });
        if (!has) continue;
        found = "- " + line + " → " + mail_line(*hit) + " · the amount is in " +
                (where.attachment ? "the attachment «" + *where.attachment + "»" : std::string("the mail"));
        break;
      }
      if (found) break;
    }
    if (found)
      sure.push_back(std::move(*found));
    else
      likely.push_back("- " + line + " → " + mail_line(*kept.front()));
  }

  const auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
    return out;
  };
  // The three groups together hold each transaction once, so their counts add up to the number
  // given here.
  std::string text = std::to_string(list.size()) + " transactions from " + day_text(first_day) + " to " +
                     day_text(last_day) + "; " + std::to_string(hits.size()) + " mails searched from " +
                     day_text(day_of(day_number(first_day) - days_before)) + " to " +
                     day_text(day_of(day_number(last_day) + days_after)) + ".\n";
  text += "\nSure: the amount is in the mail or its attachment (" + std::to_string(sure.size()) + "):\n" + joined(sure);
  text += "\n\nLikely: name and date fit, the amount not found (" + std::to_string(likely.size()) + "):\n" + joined(likely);
  text += "\n\nNo mail found (" + std::to_string(none.size()) + "):\n" + joined(none);
  if (unread > 0)
    text += "\n\n" + std::to_string(unread) +
            " of the likely were not read for their amount: time ran out. Call again with `from` and `to` for those "
            "days to check them.";
  text += "\n\nSave a receipt with documents_save_attachment (id, the attachment's name, save_as, folder); for one with "
          "its amount only in the mail, read it to see what it is. A foreign amount: currency_rate.";
  return text;
}

}  // namespace orbrand_engine::matching
