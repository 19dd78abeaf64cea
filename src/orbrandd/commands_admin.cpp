/*
 * Runs the administrative commands: audit records, connections and tokens, phone pushes, social
 * settings, skills, bot recipes, packs and monthly summaries. A command takes the parsed words and
 * flags, checks them, builds a typed Request, sends it to the daemon and prints the reply that
 * comes back. Verifying a record, showing the key, previewing a pack and importing a bot without
 * --yes work locally and send no request. File, standard input, vault and store access goes
 * through blocking() while the coroutine waits. Failures travel back as an error Result; commands
 * index some words unchecked, so their callers must have ensured the minimum word count.
 */
#include "commands_admin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/local_zone.hpp"
#include "base/replace_file.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/month_period.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"
#include "commands_everyday.hpp"
#include "orbrandd/client.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/wrong_value.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd::admin {
namespace {

namespace asio = boost::asio;
namespace proof_records = orbrand_engine::proof;
using client::Client;
using commands::call_once;
using commands::print;
using commands::read_all;
using orbrand_ipc::Request;
using orbrand_ipc::Response;
using base::Result;

using commands::english;

const std::string vendra_usage =
    "usage: orbrandd vendra connect <server> <daemon-token, or - to pipe it in> | status | disconnect";
constexpr const char* pack_usage =
    "usage: orbrandd pack [list] | preview <file> | install <file> [--no-rehearsal] | remove <id> | check | "
    "update <id>";

// A file's whole text, which must be UTF-8.
Result<std::string> read_file_text(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program this process might execute
  // while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(std::strerror(errno)).context("cannot read " + path);
  // Closed before the result is looked at, so a failed read releases the descriptor as well as a
  // good one.
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return std::move(text).context("cannot read " + path);
  // Checked once here, so that the callers can parse the text, or send it on, without a check of
  // their own.
  if (!base::utf8::is_valid(*text)) return base::fail(path + " is not UTF-8 text");
  return text;
}

// Holds path by reference through the whole wait, so the caller's string must live until the
// coroutine ends. The callers here pass a word out of args and await at once, which keeps it
// alive.
asio::awaitable<Result<std::string>> read_file(const std::string& path) {
  auto job = [&path] { return read_file_text(path); };
  co_return co_await blocking(job);
}

// Standard input read to its end; none when it is a terminal, where nothing was piped in. The
// text is a secret: no error names it.
asio::awaitable<Result<std::optional<std::string>>> piped_input() {
  // Has three outcomes that callers must keep apart: an error when reading fails, an empty
  // optional for a terminal, and a string, possibly empty, for a pipe or file. The terminal test
  // comes first because a read there would wait for someone to type.
  auto job = []() -> Result<std::optional<std::string>> {
    if (::isatty(STDIN_FILENO)) return std::optional<std::string>();
    auto text = read_all(STDIN_FILENO);
    if (!text) return std::move(text).error().context("cannot read standard input");
    return std::optional<std::string>(std::move(*text));
  };
  co_return co_await blocking(job);
}

// A token piped in, without white space at either end; none when nothing is left or stdin is a
// terminal.
asio::awaitable<Result<std::optional<std::string>>> piped_token() {
  // Narrows piped_input() to something usable as a token. Input of nothing but white space counts
  // as no token, just as a terminal does, so the caller decides what that means: connect() falls
  // back to a request without a token, vendra() answers with its usage. The usual newline at the
  // end of piped text goes in the trimming.
  auto input = co_await piped_input();
  if (!input) co_return std::move(input).error();
  if (!*input) co_return std::optional<std::string>();
  const auto trimmed = base::utf8::trim_white_space(**input);
  if (trimmed.empty()) co_return std::optional<std::string>();
  if (!base::utf8::is_valid(trimmed)) co_return base::fail("the token on standard input is not UTF-8 text");
  co_return std::optional<std::string>(std::string(trimmed));
}

// "on" and "off" as a switch, no word as no value; any other word fails, named with the words
// before it.
Result<std::optional<bool>> switch_value(const commands::Words& words, std::size_t at) {
  // `at` is the index of the word that may hold the switch and must be at least 1, since words[0]
  // is read for the message. With the words "ntfy chat maybe" and at 2, the loop builds "ntfy
  // chat" and on_off() gets that together with "maybe". TRY hands its error straight to the
  // caller. A missing word is a success with no value, which the commands send on as such.
  if (words.size() <= at) return std::optional<bool>();
  std::string word = words[0];
  for (std::size_t i = 1; i < at; ++i) word += " " + words[i];
  return std::optional<bool>(TRY(commands::on_off(word, words[at])));
}

// Entry numbers in brackets for a message: 3 and 17 give "[3, 17]", no entries give "[]".
std::string entry_list(const std::vector<std::int64_t>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + std::to_string(entries[i]);
  return out + "]";
}

// --- audit records ---

Done proof_key() {
  // Looks in this computer's vault directly, without the daemon. An error and a missing key are
  // different results: the first ends the command as a failure, the second is only reported and
  // the command still succeeds.
  auto job = []() -> Result<std::optional<std::string>> {
    const auto vault = orbrand_vault::default_vault();
    return proof_records::public_key(*vault);
  };
  auto key = co_await blocking(job);
  if (!key) co_return std::move(key).error();
  if (!*key)
    print("No audit record has been made on this computer yet, so it has no key.\n");
  else
    print(**key + "\nfingerprint " + proof_records::fingerprint(**key) + "\n");
  co_return Result<void>{};
}

// Asks the daemon to write a record; it answers with the paths of the PDF and the JSON file.
Done send_proof(Request request) {
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  // A reply of another type prints nothing and still counts as success; the same holds for most of
  // the commands below that pick their reply with get_if.
  if (const auto* made = std::get_if<orbrand_ipc::response::Proof>(&*reply)) print(made->pdf + "\n" + made->json + "\n");
  co_return Result<void>{};
}

// Digits only, at least one, read into an unsigned number.
std::optional<std::uint32_t> digits(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  // from_chars takes no leading white space and, for an unsigned type, no minus sign. A number too
  // large for 32 bits comes back as an error. The end pointer must reach the end of the text, or
  // "12x" would pass as 12.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A year as people write one to mean it: four digits, from 1970 on, before which nothing of
// this system happened. A shorter one ("26-01") is a slip that would name the first centuries.
std::optional<std::int32_t> full_year(std::string_view text) {
  const auto year = digits(text);
  // The length is tested on the text, not the number, so "02026" is refused although it reads as
  // 2026, and "0026" falls to the 1970 limit. Four digits give at most 9999, so the cast to a
  // signed type cannot overflow.
  if (!year || text.size() != 4 || *year < 1970) return std::nullopt;
  return static_cast<std::int32_t>(*year);
}

// Today, or this month, in the local zone.
base::LocalTime local_today() { return base::local_zone().local_time(base::Instant::now().to_sys_seconds()); }

// A flag's date as the start of that day in the local zone: "2026-10-01", month and day with
// one or two digits. A midnight that a clock change skips has no instant; one that comes twice
// gives the earlier. With `begun`, a day after today is refused whatever the zone: the period
// would begin after it ends, now.
Result<base::Instant> local_midnight(const std::string& flag, std::string_view value, bool begun) {
  // Built before any parsing because several checks below return this same error.
  const auto wanted = wrong_value(english, "proof " + flag, value, Takes::date);
  // For "2026-10-01" the dashes are at 4 and 7, which gives "2026", "10" and "01". With only one
  // dash, or none, second is npos. A third dash ends up in the day text, where digits() refuses
  // it.
  const auto first = value.find('-');
  const auto second = first == std::string_view::npos ? first : value.find('-', first + 1);
  if (second == std::string_view::npos) return wanted;
  const auto year = full_year(value.substr(0, first));
  const auto month_text = value.substr(first + 1, second - first - 1);
  const auto day_text = value.substr(second + 1);
  const auto month = digits(month_text);
  const auto day = digits(day_text);
  // The size limits refuse padded numbers such as "010", which digits() alone would read as 10.
  if (!year || !month || !day || month_text.size() > 2 || day_text.size() > 2) return wanted;
  const base::LocalTime midnight{*year, *month, *day, 0, 0, 0};
  // Asked of a default zone before the local one, so a date missing from the calendar, such as
  // 2026-02-30, is reported as a wrong value. A midnight missing only in the local zone gets its
  // own message further down.
  if (!base::TimeZone().instant_of(midnight)) return wanted;  // no such day in any zone
  const auto today = local_today();
  // Tuples compare year first, then month, then day: 2026-10-01 is after 2026-09-30 although its
  // day is smaller. The comparison is strict, so today itself is accepted. It uses calendar days
  // and not instants, and comes before the local midnight is looked up, so a future day gets this
  // message even where that lookup would fail.
  if (begun && std::tuple(midnight.year, midnight.month, midnight.day) > std::tuple(today.year, today.month, today.day))
    return wrong_value(english, "proof " + flag, value, Takes::day_begun);
  const auto local = base::local_zone().instant_of(midnight);
  if (!local) return base::fail(flag + ": no such time here");
  const auto instant = base::Instant::from_sys_seconds(*local);
  if (!instant) return wanted;
  return *instant;
}

// --- services and settings ---

Done print_vendra(Request request) {
  // Shared by status, connect and disconnect, which all show the link's state as the daemon
  // reports it after the request.
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* link = std::get_if<orbrand_ipc::response::Vendra>(&*reply);
  if (link == nullptr) co_return Result<void>{};
  const auto& state = link->data;
  // The order matters: the server is dereferenced in both later branches, so its absence must be
  // handled first. A known server without a connection is shown with the daemon's error if there
  // is one.
  if (!state.server)
    print("not connected\n");
  else if (state.connected)
    print("connected to " + *state.server + " (workspace " + state.workspace.value_or("?") + "), " +
          std::to_string(state.tasks) + " task(s) in hand\n");
  else
    print(*state.server + ": not connected" + (state.error ? ": " + *state.error : std::string()) + "\n");
  co_return Result<void>{};
}

// Skills as one indented JSON array, as listed or as left after a removal.
void print_skills(const Response& reply) {
  // Takes the whole reply so that both `skill list` and `skill remove` can pass theirs on
  // unexamined; another type of reply prints nothing.
  if (const auto* skills = std::get_if<orbrand_ipc::response::Skills>(&reply))
    print(base::json::write_pretty(skills->data) + "\n");
}

// One pack as an indented object, a list of them as an indented array.
Done print_packs(Request request) {
  // Serves every pack request that reaches the daemon. Which of the two shapes is printed depends
  // on the reply's type, not on the request sent.
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* one = std::get_if<orbrand_ipc::response::Pack>(&*reply)) {
    print(orbrand_ipc::pack::write_pretty(one->data) + "\n");
  } else if (const auto* list = std::get_if<orbrand_ipc::response::Packs>(&*reply)) {
    std::string compact = "[";
    // The bracket already in the string makes its size 1, so the first pack gets no comma and each
    // later one does: "[", "[A", "[A,B". An empty list becomes "[]". The joined text is indented
    // in one go at the end.
    for (const auto& info : list->data) compact += (compact.size() > 1 ? "," : "") + orbrand_ipc::pack::write(info);
    print(base::json::pretty(compact + "]") + "\n");
  }
  co_return Result<void>{};
}

// For requests whose reply holds nothing worth showing: whatever its type, a reply that is not an
// error prints "ok".
Done acknowledged(Request request) {
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("ok\n");
  co_return Result<void>{};
}

}  // namespace

// Checks the record in the file words[1] and prints the findings step by step. Success means that
// the entry hashes match and, where the record can be compared with this computer's log, that the
// entries agree and the log is whole. A foreign, missing or unreadable key is only reported,
// because a record may rightly be checked on another computer.
Done verify_proof(const Args& args) {
  const auto& words = args.words;
  auto text = co_await read_file(words[1]);
  if (!text) co_return std::move(text).error();
  // The store and the vault live inside the job, and verify() gets plain pointers to them, so the
  // call must finish before the job returns. The store pointer is null when the store could not be
  // opened. The text is captured by reference and stays in the waiting coroutine's frame.
  auto job = [&text]() -> Result<proof_records::Verified> {
    // Without a readable store the record is still checked, only not compared with this log.
    auto opened = orbrand_store::Store::open_readonly(orbrand_ipc::database_path());
    std::optional<orbrand_store::Store> store;
    if (opened) store.emplace(std::move(*opened));
    const auto vault = orbrand_vault::default_vault();
    return proof_records::verify(*text, store ? &*store : nullptr, vault.get());
  };
  auto checked = co_await blocking(job);
  if (!checked) co_return std::move(checked).error();
  const auto& content = checked->content;

  const auto made = base::local_zone().local_time(content.made_at.to_sys_seconds());
  // Printed without a further test, so it relies on verify() returning an error for a signature
  // that does not match.
  print("The signature checks out: the record is as it was made, " + base::format_time("%d.%m.%Y %H:%M", made) +
        " by Orbrand " + content.orbrand + ".\n");
  print("Key fingerprint " + proof_records::fingerprint(checked->key) + ".\n");
  // this_mac has three states: unset for no key here, true for this computer's key, false for
  // another one. An unreadable key is asked about first, since otherwise an unset this_mac would
  // be announced as having no key at all.
  if (checked->key_unreadable)
    print("Cannot compare it with this computer's key (" + *checked->key_unreadable +
          "): compare the fingerprint with the computer that made it.\n");
  else if (!checked->this_mac)
    print("This computer has no key of its own: compare the fingerprint with the computer that made it.\n");
  else if (*checked->this_mac)
    print("It is this computer's key.\n");
  else
    print("It is NOT this computer's key: compare the fingerprint with the computer that made it.\n");

  // Collected instead of returned at once, so that a record with both wrong hashes and entries
  // differing from the log has both lists printed before the command fails.
  bool fails = false;
  if (!checked->hash_mismatches.empty()) {
    print("Audit entries whose hash does not match: " + entry_list(checked->hash_mismatches) + "\n");
    fails = true;
  } else {
    std::size_t entries = 0;
    // Counts audit entries over all proposals: two proposals with 3 and 4 entries are reported as
    // 2 proposals and 7 entries.
    for (const auto& action : content.actions) entries += action.audit.size();
    print(std::to_string(content.actions.size()) + " proposal(s); the hashes of all " + std::to_string(entries) +
          " audit entries match their fields.\n");
  }
  // The comparison with the log is only shown for a record made with this computer's key; on
  // another computer the same entries would naturally be absent. An unset this_mac counts as false
  // here.
  if (checked->differs && checked->this_mac.value_or(false)) {
    if (!checked->differs->empty()) {
      print("Entries that differ from this computer's audit log, or are missing: " + entry_list(*checked->differs) + "\n");
      fails = true;
    } else {
      print("They are the entries in this computer's audit log.\n");
    }
    // A broken log fails the command even if the record itself matched, because agreement with
    // such a log proves nothing.
    if (!checked->log_intact) {
      print("This computer's audit log is BROKEN: run orbrandd verify-audit.\n");
      co_return base::fail("the record does not check out");
    }
    print("This computer's audit log is whole.\n");
  }
  if (fails) co_return base::fail("the record does not check out");
  co_return Result<void>{};
}

// Makes a record of one proposal or of a period, or shows the key. The two kinds of record share
// one request type: a proposal fills its first field only, a period leaves that empty and fills
// the start and, if given, the bot and the end.
Done proof(const Args& args) {
  const auto& words = args.words;
  // The first word after `proof` decides the form, as in `proof --from …` or `proof a17`.
  const bool period = !args.options.empty() && (words.size() < 2 || args.options.front().after == 0);
  if (!period) {
    if (words.size() < 2) co_return base::fail(proof_usage);
    const std::string& form = words[1];
    if (!args.options.empty())
      co_return commands::one_too_many("proof", args.options.front().name,
                                       form == "key" ? "proof key" : "proof <proposal>");
    if (form == "key") co_return co_await proof_key();
    Request request{orbrand_ipc::request::Proof{form, std::nullopt, std::nullopt, std::nullopt}};
    co_return co_await send_proof(std::move(request));
  }
  if (words.size() > 1)
    co_return commands::one_too_many("proof", words[1], "proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>]");

  // A flag given twice counts at its first appearance.
  const auto from_text = args.first("--from");
  const auto to_text = args.first("--to");
  // last_day keeps the start of the end day for the order check below, because `to` lies a day
  // later and would hide a slip. With --from 2026-10-02 and --to 2026-10-01, `to` would not be
  // before `from`, whereas last_day is. The same date for both flags passes and means that one
  // day.
  std::optional<base::Instant> from, last_day, to;
  if (from_text) {
    auto start = local_midnight("--from", *from_text, true);
    if (!start) co_return std::move(start).error();
    from = *start;
  }
  if (to_text) {
    auto end = local_midnight("--to", *to_text, false);
    if (!end) co_return std::move(end).error();
    last_day = *end;
    // The period takes in the whole end day; the last day there is ends with the last instant,
    // in every zone.
    to = base::Instant::from_unix(end->unix_seconds() + 86400).value_or(base::Instant::max());
  }
  // A period needs its start, so --bot or --to alone ends in the usage text. A malformed --to has
  // already been reported by then.
  if (!from) co_return base::fail(proof_usage);
  // An end day before the start day would make a record of a period that runs backwards.
  if (last_day && *last_day < *from)
    co_return wrong_value(english, "proof --to", *to_text, Takes::end_date, *from_text);
  Request request{orbrand_ipc::request::Proof{std::nullopt, args.first("--bot"), from, to}};
  co_return co_await send_proof(std::move(request));
}

// Connects the bot words[1] to the connector words[2], with a token if one was piped in and
// otherwise by a plain request, which the daemon may answer with a page to open.
Done connect(const Args& args) {
  const auto& words = args.words;
  const std::string& bot = words[1];
  const std::string& connector = words[2];
  // Standard input is read for these three connectors only. The read goes on to the end of the
  // input, so for any other connector an open pipe with nothing to say would hold up the command
  // for no purpose.
  if (connector == "github" || connector == "vendra" || connector == "workspace") {
    auto token = co_await piped_token();
    if (!token) co_return std::move(token).error();
    // With a terminal or an empty pipe the code falls through to the request without a token.
    if (*token) {
      Request request{orbrand_ipc::request::ConnectToken{bot, connector, std::move(**token)}};
      co_return co_await acknowledged(std::move(request));
    }
  }
  Request request{orbrand_ipc::request::Connect{bot, connector}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* page = std::get_if<orbrand_ipc::response::OpenUrl>(&*reply))
    print(page->url + "\n");
  else if (connector == "applemail")
    print("Asking Mail; the answer comes in the bot's thread.\n");
  else
    print("ok\n");
  co_return Result<void>{};
}

// Needs the bot in words[1] and the connector in words[2]. As with connect(), the daemon may
// answer with a page, whose address is printed instead of "ok".
Done disconnect(const Args& args) {
  const auto& words = args.words;
  Request request{orbrand_ipc::request::Disconnect{words[1], words[2]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* page = std::get_if<orbrand_ipc::response::OpenUrl>(&*reply))
    print(page->url + "\n");
  else
    print("ok\n");
  co_return Result<void>{};
}

Done claude_token(const Args&) {
  // The pasted text goes as it is: the daemon finds the token in it.
  auto job = []() -> Result<std::string> {
    // Unlike piped_input(), this reads from a terminal too, so the text can be pasted there and
    // closed with an end-of-file. It is checked for UTF-8 but not trimmed.
    auto text = read_all(STDIN_FILENO);
    if (!text) return std::move(text).context("cannot read standard input");
    if (!base::utf8::is_valid(*text)) return base::fail("standard input is not UTF-8 text");
    return text;
  };
  auto token = co_await blocking(job);
  if (!token) co_return std::move(token).error();
  Request request{orbrand_ipc::request::ClaudeToken{std::move(*token)}};
  co_return co_await acknowledged(std::move(request));
}

Done check(const Args& args) {
  const auto& words = args.words;
  Request request{orbrand_ipc::request::Check{words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* checked = std::get_if<orbrand_ipc::response::Checked>(&*reply);
  if (checked == nullptr) co_return Result<void>{};
  if (checked->data.empty()) print("no mail connection\n");
  for (const auto& [name, outcome] : checked->data) {
    // The outcome is a variant whose alternatives all have a text member, so one generic lambda
    // reads whichever is held. It returns a reference into the reply, which outlives the loop.
    const auto& text = std::visit([](const auto& either) -> const std::string& { return either.text; }, outcome);
    print(name + ": " + text + "\n");
  }
  co_return Result<void>{};
}

// `vendra` alone is the same as `vendra status`. The forms with a fixed word count are tested
// first; what remains must be `connect` with at least a server in words[2], or the usage text is
// the answer.
Done vendra(const Args& args) {
  const auto& words = args.words;
  const std::size_t count = words.size();
  if (count == 1 || (count == 2 && words[1] == "status")) {
    Request request{orbrand_ipc::request::VendraStatus{}};
    co_return co_await print_vendra(std::move(request));
  }
  if (count == 2 && words[1] == "disconnect") {
    Request request{orbrand_ipc::request::VendraDisconnect{}};
    co_return co_await print_vendra(std::move(request));
  }
  if (count < 3 || words[1] != "connect") co_return base::fail(vendra_usage);

  // A token typed as a word shows in the process list and the shell's history; piped in, it
  // shows nowhere.
  std::string token;
  // `vendra connect <server>` and the same with "-" both read standard input. If nothing was piped
  // in there is no token to send, so the usage text comes back and no request is made.
  if (count == 3 || words[3] == "-") {
    auto piped = co_await piped_token();
    if (!piped) co_return std::move(piped).error();
    if (!*piped) co_return base::fail(vendra_usage);
    token = std::move(**piped);
  } else {
    std::fputs("warning: a token given as a word can be seen by other users of this computer; pipe it in instead\n",
               stderr);
    token = words[3];
  }
  Request request{orbrand_ipc::request::VendraConnect{words[2], std::move(token)}};
  co_return co_await print_vendra(std::move(request));
}

// Two commands in one: `ntfy chat [on|off]` governs whether the phone may write to the bots, every
// other form concerns the pushes. `chat` has to be tested first, since the code below takes
// words[1] for the switch and words[2] for the server.
Done ntfy(const Args& args) {
  const auto& words = args.words;
  if (words.size() > 1 && words[1] == "chat") {
    // Without a third word the request carries no value, and the reply is printed in the same way,
    // so the sentence always shows the state the daemon answered with.
    auto on = switch_value(words, 2);
    if (!on) co_return std::move(on).error();
    Request request{orbrand_ipc::request::PhoneChat{*on}};
    auto reply = co_await call_once(std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (const auto* chat = std::get_if<orbrand_ipc::response::PhoneChat>(&*reply))
      print(std::string("The phone may ") + (chat->data ? "" : "not ") + "write to the bots.\n");
    co_return Result<void>{};
  }
  std::optional<bool> enable;
  if (words.size() > 1 && (words[1] == "on" || words[1] == "off")) enable = words[1] == "on";
  std::optional<std::string> server;
  if (words.size() > 2) server = words[2];
  Request request{orbrand_ipc::request::Ntfy{enable, std::move(server)}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* pushes = std::get_if<orbrand_ipc::response::Ntfy>(&*reply)) {
    // An address can only be put together from both parts, server and topic; with either one
    // absent the pushes are shown as off.
    if (pushes->server && pushes->topic)
      print(*pushes->server + "/" + *pushes->topic + "\n");
    else
      print("off\n");
  }
  co_return Result<void>{};
}

// Both settings send an optional value, unset when no word follows, and print the value in the
// daemon's reply, not the word that was typed.
Done social(const Args& args) {
  const auto& words = args.words;
  if (words[1] == "x-premium") {
    auto on = switch_value(words, 2);
    if (!on) co_return std::move(on).error();
    Request request{orbrand_ipc::request::XPremium{*on}};
    auto reply = co_await call_once(std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (const auto* premium = std::get_if<orbrand_ipc::response::XPremium>(&*reply))
      print(premium->data ? "on\n" : "off\n");
    co_return Result<void>{};
  }
  if (words[1] == "mastodon-server") {
    std::optional<std::string> server;
    if (words.size() > 2) server = words[2];
    Request request{orbrand_ipc::request::MastodonServer{std::move(server)}};
    auto reply = co_await call_once(std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (const auto* mastodon = std::get_if<orbrand_ipc::response::MastodonServer>(&*reply))
      print(mastodon->data.value_or(std::string()) + "\n");
    co_return Result<void>{};
  }
  co_return base::fail(social_usage);
}

// words[2] is read in each form without a check, so three words are needed; it names the subject
// of the request, which for `list` is the bot.
Done skill(const Args& args) {
  const auto& words = args.words;
  if (words[1] == "test") {
    Request request{orbrand_ipc::request::TestSkill{words[2]}};
    co_return co_await acknowledged(std::move(request));
  }
  if (words[1] == "list") {
    // Opens its own client where the other commands use call_once(), because an empty list may
    // need a second question on the same connection.
    auto connected = co_await Client::connect();
    if (!connected) co_return std::move(connected).error();
    Request request{orbrand_ipc::request::Skills{words[2]}};
    auto reply = co_await connected->call(std::move(request));
    if (!reply) co_return std::move(reply).error();
    const auto* skills = std::get_if<orbrand_ipc::response::Skills>(&*reply);
    // An empty list could mean a bot without skills or a bot that does not exist. listed_bot()
    // settles which, and its error is returned in place of a misleading "[]".
    if (skills != nullptr && skills->data.empty()) {
      if (auto known = co_await commands::listed_bot(*connected, words[2]); !known) co_return known;
    }
    print_skills(*reply);
    co_return Result<void>{};
  }
  if (words[1] == "remove") {
    Request request{orbrand_ipc::request::DeleteSkill{words[2]}};
    auto reply = co_await call_once(std::move(request));
    if (!reply) co_return std::move(reply).error();
    print_skills(*reply);
    co_return Result<void>{};
  }
  co_return base::fail(skill_usage);
}

// Prints the recipe of the bot words[1], or writes it to the file words[2] if one is given. The
// confirmation is printed only in the second case, so that standard output holds nothing but the
// recipe in the first and can be redirected.
Done export_bot(const Args& args) {
  const auto& words = args.words;
  Request request{orbrand_ipc::request::ExportBot{words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* exported = std::get_if<orbrand_ipc::response::Recipe>(&*reply);
  // An error here, where other commands stay silent, because without a recipe there is nothing to
  // print or write and success would suggest an export had been made.
  if (exported == nullptr) co_return base::fail("no recipe came back");
  const std::string text = orbrand_ipc::recipe::write_pretty(exported->data) + "\n";
  if (words.size() < 3) {
    print(text);
    co_return Result<void>{};
  }
  const std::string& path = words[2];
  // Replaced whole: an export stopped half way leaves the file that was there, never half a recipe.
  auto job = [&path, &text]() -> Result<void> {
    base::ReplaceOptions options;
    options.keep_mode = true;
    return base::replace_file_at(path, text, options).context("cannot write " + path);
  };
  auto wrote = co_await blocking(job);
  if (!wrote) co_return std::move(wrote).error();
  print("Wrote " + path + ": role, instructions, rules and " + std::to_string(exported->data.routines.size()) +
        " routine(s). No memories, logins or webhook keys.\n");
  co_return Result<void>{};
}

// Works in two steps: the first run only parses the file and prints what the bot would be allowed
// to do, and a second run with --yes repeats that and creates it. Without --yes nothing is sent to
// the daemon.
Done import_bot(const Args& args) {
  const bool yes = args.has("--yes");
  const bool live = args.has("--live");
  auto text = co_await read_file(args.words[1]);
  if (!text) co_return std::move(text).error();
  auto parsed = orbrand_ipc::recipe::Recipe::parse(*text);
  if (!parsed) co_return std::move(parsed).error();
  // A reference into parsed, whose contents are moved into the request further down. Whatever is
  // to be shown of the recipe must be printed before that.
  auto& recipe = *parsed;

  print("«" + orbrand_ipc::shown_name(recipe.name) + "» " + recipe.role + "\n");
  const auto asks = recipe.asks(english);
  if (asks.empty()) {
    print("It asks for nothing beyond the defaults: everything that leaves waits for you.\n");
  } else {
    print("Beyond the defaults, it may:\n");
    for (const auto& ask : asks) print("  - " + orbrand_ipc::recipe::describe_ask(english, ask) + "\n");
  }
  if (!base::utf8::trim_white_space(recipe.instructions).empty()) {
    print("\nIts instructions:\n" + commands::quote_lines(recipe.instructions));
  }
  if (!yes) {
    print(std::string("\nRun again with --yes to make it") + (live ? "" : ", in rehearsal") + ".\n");
    co_return Result<void>{};
  }
  // The second field asks for rehearsal, so it is the opposite of --live: without the flag the bot
  // is made in rehearsal.
  Request request{orbrand_ipc::request::ImportBot{std::move(recipe), !live}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* made = std::get_if<orbrand_ipc::response::Bot>(&*reply);
  if (made == nullptr) co_return base::fail("no bot came back");
  // Name and rehearsal are taken from the daemon's reply, so the line shows the bot as it was
  // made. The recipe has been moved from by now and can no longer be read.
  print("Made " + orbrand_ipc::shown_name(made->data.name) + " (" + made->data.id + ")" + (made->data.rehearsal ? ", in rehearsal" : "") +
        ".\n");
  co_return Result<void>{};
}

Done pack(const Args& args) {
  const auto& words = args.words;
  const std::size_t count = words.size();
  // A view into the word list, valid as long as args is. `pack` alone means `pack list`.
  const std::string_view form = count > 1 ? std::string_view(words[1]) : std::string_view("list");
  // Only an installed pack has a rehearsal to leave out.
  if (args.has("--no-rehearsal") && form != "install") {
    // The message shows the call as it would be right without the flag: `pack remove x
    // --no-rehearsal` is answered with "pack remove <id>".
    const std::string call = form == "remove" || form == "update" ? "pack " + std::string(form) + " <id>"
                             : form == "preview"                   ? std::string("pack preview <file>")
                                                                   : "pack " + std::string(form);
    co_return commands::one_too_many("pack", "--no-rehearsal", call);
  }
  // Stays empty unless the form and its word count both fit. So `pack list extra` matches nothing
  // and reaches the usage text at the end, and `pack remove` without an id gets it from the count
  // check below.
  std::optional<Request> request;
  if (form == "list" && count <= 2) request.emplace(orbrand_ipc::request::Packs{});
  if (form == "check" && count == 2) request.emplace(orbrand_ipc::request::CheckPacks{});
  if (count >= 3 && form == "remove") request.emplace(orbrand_ipc::request::RemovePack{words[2]});
  if (count >= 3 && form == "update") request.emplace(orbrand_ipc::request::UpdatePack{words[2]});
  if (request) co_return co_await print_packs(std::move(*request));
  if (count < 3) co_return base::fail(pack_usage);
  if (form == "install") {
    auto text = co_await read_file(words[2]);
    if (!text) co_return std::move(text).error();
    // The file's text goes to the daemon unparsed. The second field asks for rehearsal, which
    // --no-rehearsal turns off.
    Request install{orbrand_ipc::request::InstallPack{std::move(*text), !args.has("--no-rehearsal")}};
    co_return co_await print_packs(std::move(install));
  }
  if (form == "preview") {
    auto text = co_await read_file(words[2]);
    if (!text) co_return std::move(text).error();
    // The preview is made here from the file alone, so it needs no running daemon and installs
    // nothing.
    auto job = [&text]() -> Result<std::string> {
      auto opened = orbrand_ipc::pack::open(*text);
      if (!opened) return std::move(opened).error();
      return orbrand_ipc::pack::write_pretty(opened->preview(english));
    };
    auto preview = co_await blocking(job);
    if (!preview) co_return std::move(preview).error();
    print(*preview + "\n");
    co_return Result<void>{};
  }
  co_return base::fail(pack_usage);
}

Done summary(const Args& args) {
  const auto& words = args.words;
  const auto wrong_month = [](std::string_view given) { return wrong_value(english, "summary", given, Takes::month); };
  std::int32_t year = 0;
  std::uint32_t month = 0;
  // Read once and used both for today's month and for the end of the period, so the two cannot
  // disagree when the month turns while the command runs.
  const auto now = base::Instant::now();
  const auto today = base::local_zone().local_time(now.to_sys_seconds());
  if (words.size() < 2) {
    year = today.year;
    month = today.month;
  } else {
    // "YYYY-MM" exactly: a full year and two digits of the month; a month of one digit is a slip
    // that could mean either.
    const std::string_view word = words[1];
    // The length is tested before word[4] is read. "2026-01" splits into "2026" and "01"; "2026-1"
    // has six characters and is refused.
    const bool shaped = word.size() == 7 && word[4] == '-';
    const auto four = shaped ? full_year(word.substr(0, 4)) : std::nullopt;
    const auto two = shaped ? digits(word.substr(5)) : std::nullopt;
    if (!four || !two) co_return wrong_month(word);
    year = *four;
    month = *two;
    // A month still to come would be summed up from its start to now, before it; and far enough
    // ahead, its end would not be a time at all in some zones and would in others.
    if (month >= 1 && month <= 12 && std::pair(year, month) > std::pair(today.year, today.month))
      co_return wrong_value(english, "summary", word, Takes::month_begun);
  }
  const auto period = orbrand_ipc::month_period(year, month);
  if (!period) co_return wrong_month(words.size() > 1 ? words[1] : std::string());
  // A past month runs to its own end; the running month stops at now, since the rest of it has not
  // happened yet.
  const auto end = std::min(period->second, now);
  Request request{orbrand_ipc::request::Summary{period->first, end}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* summed = std::get_if<orbrand_ipc::response::Summary>(&*reply))
    print(orbrand_ipc::describe_summary(english, summed->data) + "\n");
  co_return Result<void>{};
}

}  // namespace orbrandd::admin
