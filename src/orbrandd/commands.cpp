#include "orbrandd/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "commands_admin.hpp"
#include "command_words.hpp"
#include "commands_everyday.hpp"
#include "orbrandd/client.hpp"
#include "orbrandd/runtime.hpp"
#include "orbrandd/version.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd {
namespace {

namespace asio = boost::asio;
using client::Client;
using orbrand_ipc::Request;
using orbrand_ipc::Response;
using Words = std::vector<std::string>;
using commands::Args;
using commands::Grammar;
using Command = asio::awaitable<base::Result<void>> (*)(const Args&);
using namespace commands;

// The text padded with spaces to `width` code points (not bytes or display width); a longer
// text stays whole.
std::string pad_to(std::string_view text, std::size_t width) {
  std::size_t code_points = 0;
  for (const char byte : text)
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++code_points;
  std::string padded(text);
  if (code_points < width) padded.append(width - code_points, ' ');
  return padded;
}

asio::awaitable<base::Result<void>> bots(const Args&) {
  Request request{orbrand_ipc::request::ListBots{}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* listed = std::get_if<orbrand_ipc::response::Bots>(&*reply)) {
    for (const auto& bot : listed->data)
      print(bot.id + "  " + pad_to(orbrand_ipc::shown_name(bot.name), 20) + " " + std::string(orbrand_ipc::display_name(bot.status)) + "  " +
            bot.last_line.value_or(std::string()) + "\n");
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> new_bot(const Args& args) {
  orbrand_ipc::NewBot bot;
  bot.name = args.words[1];
  bot.role = args.words.size() > 2 ? args.words[2] : std::string();
  Request request{orbrand_ipc::request::CreateBot{std::move(bot)}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* made = std::get_if<orbrand_ipc::response::Bot>(&*reply)) print(made->data.id + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> delete_bot(const Args& args) {
  Request request{orbrand_ipc::request::DeleteBot{args.words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("Deleted. Its thread and audit trail are kept; its mail is disconnected.\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> status(const Args&) {
  Request request{orbrand_ipc::request::Status{}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* spoken = std::get_if<orbrand_ipc::response::Spoken>(&*reply)) print(spoken->data + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> suggest(const Args& args) {
  Request request{orbrand_ipc::request::SuggestBot{args.words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* suggestion = std::get_if<orbrand_ipc::response::Suggestion>(&*reply))
    print(base::json::write_pretty(suggestion->data) + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> remember(const Args& args) {
  Request request{orbrand_ipc::request::SaveMemory{args.words[1], std::nullopt, args.words[2]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("ok\n");
  co_return base::Result<void>{};
}

// Memories a bot wrote after reading outside text wait for the user; this keeps them as they are.
asio::awaitable<base::Result<void>> accept_memories(const Args& args) {
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  Request listing{orbrand_ipc::request::Memories{args.words[1]}};
  auto reply = co_await connected->call(std::move(listing));
  if (!reply) co_return std::move(reply).error();
  const auto* memories = std::get_if<orbrand_ipc::response::Memories>(&*reply);
  if (memories == nullptr) co_return base::Result<void>{};
  if (memories->data.empty()) {
    if (auto known = co_await listed_bot(*connected, args.words[1]); !known) co_return known;
  }
  for (const auto& memory : memories->data) {
    if (!memory.after_outside_text) continue;
    Request save{orbrand_ipc::request::SaveMemory{args.words[1], memory.id, memory.text}};
    auto saved = co_await connected->call(std::move(save));
    if (!saved) co_return std::move(saved).error();
  }
  print("ok\n");
  co_return base::Result<void>{};
}

// Reads the store without the daemon (read-only, so it works while the daemon is stopped or
// writing) and walks the audit log's hash chain.
asio::awaitable<base::Result<void>> verify_audit(const Args&) {
  auto walk = []() -> base::Result<std::uint64_t> {
    auto store = orbrand_store::Store::open_readonly(orbrand_ipc::database_path());
    if (!store) return std::move(store).error();
    return store->verify_audit();
  };
  auto walked = co_await blocking(walk);
  if (!walked) co_return std::move(walked).error();
  print(std::to_string(*walked) + " entries, chain intact\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> help(const Args&);
asio::awaitable<base::Result<void>> version(const Args&);

// One command word: its group and help line, the least number of words it needs (the command
// word included, options not counted) with the usage text it fails with on fewer, the command
// itself, and how it reads its words. The help is printed from this table, so a word cannot be
// left out of it.
struct Entry {
  std::string_view word;
  std::size_t least_words;
  std::string_view usage;  // "{}" stands for the command word
  Command command;
  std::string_view group;      // the heading the help lists it under; the table keeps groups together
  std::string_view arguments;  // as the help shows them after the word
  std::string_view summary;    // the help's one line
  Grammar grammar;
};

constexpr std::string_view bots_group = "Bots and messages";
constexpr std::string_view proposals_group = "Proposals";
constexpr std::string_view settings_group = "Routines and bot settings";
constexpr std::string_view services_group = "Connections and services";
constexpr std::string_view files_group = "Recipes, packs and summaries";
constexpr std::string_view audit_group = "The audit log and audit records";
constexpr std::string_view program_group = "This program";
constexpr std::string_view setting_usage = "usage: orbrandd {} <bot> <value>";
// Where a word beyond a command's places is refused: the rest of an unquoted text or list (a
// message, a memory, a role, a description, the sites or domains of a list), or a second thing
// to act on that would silently be left undone while the command says it is done (an action to
// take back, a service to take away, a class that should ask first). Elsewhere it is ignored.
constexpr Beyond refused = Beyond::refused;

constexpr Entry table[] = {
    {"bots", 1, "", &bots, bots_group, "", "lists the bots", {"", ""}},
    {"new", 2, "usage: orbrandd new <name> [role]", &new_bot,
     bots_group, "<name> [role]", "makes a bot and prints its id", {"ww", "", refused}},
    {"delete", 2, "usage: orbrandd delete <bot>", &delete_bot, bots_group, "<bot>", "deletes a bot", {"w", ""}},
    {"status", 1, "", &status, bots_group, "", "prints the daemon's short spoken summary", {"", ""}},
    {"suggest", 2, "usage: orbrandd suggest <description>", &suggest,
     bots_group, "<description>", "suggests a bot for the description, as JSON", {"v", "", refused}},
    {"remember", 3, "usage: orbrandd remember <bot> <text>", &remember,
     bots_group, "<bot> <text>", "saves a memory for a bot", {"wt", "", refused}},
    {"accept-memories", 2, "usage: orbrandd accept-memories <bot>", &accept_memories,
     bots_group, "<bot>", "accepts a bot's memories written after outside text", {"w", ""}},
    {"ask", 1, ask_usage, &ask,
     bots_group, "<bot> <text> | --stdin", "asks a bot and prints its answer", {"wt+", "--stdin"}},
    {"send", 3, "usage: orbrandd send <bot> <text> [--file <path>]...", &send,
     bots_group, "<bot> <text> [--file <path>]...", "sends a message and shows the run live",
     {"wt", "--file=<path>", refused}},

    {"actions", 1, "", &actions, proposals_group, "", "lists the proposals and actions", {"", ""}},
    {"approve", 2, "usage: orbrandd {} <id>", &decide, proposals_group, "<id>", "approves a proposal",
     {"w", "", refused}},
    {"reject", 2, "usage: orbrandd {} <id>", &decide,
     proposals_group, "<id> [--reason <reason>]", "rejects a proposal, with a reason if given",
     {"w", "--reason=<reason>"}},
    {"undo", 2, "usage: orbrandd undo <action>", &undo, proposals_group, "<action>", "takes an action back",
     {"w", "", refused}},
    {"why", 2, "usage: orbrandd why <action>", &why,
     proposals_group, "<action>", "explains why a proposal or action was made", {"w", ""}},
    {"replay", 2, "usage: orbrandd replay <run|action> [--model <model>] [--instructions <file>]", &replay,
     proposals_group, "<run|action> [--model <model>] [--instructions <file>]", "replays an earlier run",
     {"w", "--model=<model> --instructions=<file>", refused}},

    {"routines", 1, "", &routines, settings_group, "", "lists every bot's routines", {"", ""}},
    {"daily", 3, setting_usage, &patch, settings_group, "<bot> <usd>|none", "sets a bot's daily budget in USD",
     {"wv", ""}},
    {"budget", 3, setting_usage, &patch, settings_group, "<bot> <tokens>|none", "sets a bot's token budget per run",
     {"wv", ""}},
    {"rehearsal", 3, setting_usage, &patch, settings_group, "<bot> on|off", "switches a bot's rehearsal", {"wv", ""}},
    {"mail-alias", 3, setting_usage, &patch, settings_group, "<bot> <address>|none", "sets a bot's mail alias",
     {"wv", ""}},
    {"redact-ids", 3, setting_usage, &patch,
     settings_group, "<bot> on|off", "switches a bot's identity-number redaction", {"wv", ""}},
    {"confidential", 3, setting_usage, &patch,
     settings_group, "<bot> <domain,...>|none", "sets a bot's confidential domains", {"wv", "", refused}},
    {"browser-domains", 3, setting_usage, &patch,
     settings_group, "<bot> <site,...>", "sets the sites a bot's browser may open", {"wv", "", refused}},
    {"allow-domain", 3, setting_usage, &patch,
     settings_group, "<bot> <domain>", "lets mail to the domain go without asking", {"wv", ""}},
    {"require-approval", 3, setting_usage, &patch,
     settings_group, "<bot> <class>", "makes a class of action ask first", {"wv", "", refused}},

    {"connect", 3, "usage: orbrandd {} <bot> <connector>", &admin::connect,
     services_group, "<bot> <connector>", "connects a service for a bot (a token may be piped in)", {"ww", ""}},
    {"disconnect", 3, "usage: orbrandd {} <bot> <connector>", &admin::disconnect,
     services_group, "<bot> <connector>", "disconnects a service from a bot", {"ww", "", refused}},
    {"claude-token", 1, "", &admin::claude_token,
     services_group, "", "stores the Claude token read from standard input", {"", ""}},
    {"check", 2, "usage: orbrandd check <bot>", &admin::check, services_group, "<bot>", "checks a bot's mail set-up",
     {"w", ""}},
    {"vendra", 1, "", &admin::vendra,
     services_group, "[status] | connect <server> [<token>|-] | disconnect", "links to or shows Vendra", {"www", ""}},
    {"ntfy", 1, "", &admin::ntfy,
     services_group, "[on|off] [<server>] | chat [on|off]", "shows or sets phone pushes and phone chat", {"ww", ""}},
    {"social", 2, admin::social_usage, &admin::social,
     services_group, "mastodon-server [<server>] | x-premium [on|off]", "shows or sets the social settings",
     {"ww", ""}},
    {"skill", 3, admin::skill_usage, &admin::skill,
     services_group, "list <bot> | test <id> | remove <id>", "lists, tests or removes skills", {"ww", ""}},

    {"export", 2, "usage: orbrandd export <bot> [file]", &admin::export_bot,
     files_group, "<bot> [file]", "writes a bot as a recipe", {"ww", ""}},
    {"import", 2, "usage: orbrandd import <file> [--yes] [--live]", &admin::import_bot,
     files_group, "<file> [--yes] [--live]", "shows a recipe, and with --yes makes the bot", {"w", "--yes --live"}},
    {"pack", 1, "", &admin::pack,
     files_group, "[list] | preview <file> | install <file> [--no-rehearsal] | remove <id> | check | update <id>",
     "lists, previews, installs, checks, updates or removes packs", {"ww", "--no-rehearsal"}},
    {"summary", 1, "", &admin::summary, files_group, "[YYYY-MM]", "prints the summary of a month", {"v", ""}},

    {"verify-audit", 1, "", &verify_audit,
     audit_group, "", "checks the audit log's chain of hashes (no daemon needed)", {"", ""}},
    {"verify-proof", 2, "usage: orbrandd verify-proof <record.json>", &admin::verify_proof,
     audit_group, "<record.json>", "checks an audit record file (no daemon needed)", {"w", ""}},
    {"proof", 1, admin::proof_usage, &admin::proof,
     audit_group,
     "<proposal> | --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>] | key",
     "writes an audit record (asks the daemon), or prints this computer's audit key",
     {"w", "--from=YYYY-MM-DD --to=YYYY-MM-DD --bot=<bot>"}},

    {"help", 1, "", &help, program_group, "", "prints this list (also --help, -h)", {"", ""}},
    {"--version", 1, "", &version, program_group, "", "prints the version", {"", ""}},
};

// Where the help's summaries begin; a word whose arguments reach it has its summary on the next
// line.
constexpr std::size_t help_column = 36;

// The word with its arguments, as the help and the word's own help show it.
std::string call_of(const Entry& entry) {
  std::string call(entry.word);
  if (!entry.arguments.empty()) call += " " + std::string(entry.arguments);
  return call;
}

constexpr std::string_view serve_summary = "runs the daemon in the foreground";

asio::awaitable<base::Result<void>> help(const Args&) {
  std::string text = pad_to("Usage: orbrandd [serve]", help_column) + std::string(serve_summary) + "\n" +
                     pad_to("       orbrandd <command> ...", help_column) + "runs one command (most ask the daemon)\n";
  std::string_view group;
  for (const auto& entry : table) {
    if (entry.group != group) {
      group = entry.group;
      text += "\n" + std::string(group) + ":\n";
    }
    const std::string call = "  " + call_of(entry);
    text += call.size() + 2 > help_column ? call + "\n" + std::string(help_column, ' ') : pad_to(call, help_column);
    text += std::string(entry.summary) + "\n";
  }
  print(text);
  co_return base::Result<void>{};
}

// `<word> --help`: the word's line of the help, as a usage line and its summary.
std::string word_help(const Entry& entry) {
  return "usage: orbrandd " + call_of(entry) + "\n" + std::string(entry.summary) + "\n";
}


asio::awaitable<base::Result<void>> version(const Args&) {
  print("orbrandd " + std::string(VERSION) + "\n");
  co_return base::Result<void>{};
}

std::string usage_text(std::string_view usage, std::string_view word) {
  std::string text(usage);
  if (const auto braces = text.find("{}"); braces != std::string::npos) text.replace(braces, 2, word);
  return text;
}

}  // namespace

std::optional<std::string> serve_help(const std::vector<std::string>& words) {
  for (std::size_t at = 1; at < words.size() && words[at] != "--"; ++at)
    if (asks_for_help(words[at])) return "usage: orbrandd [serve]\n" + std::string(serve_summary) + "\n";
  return std::nullopt;
}

std::vector<std::string_view> command_words() {
  std::vector<std::string_view> words;
  for (const auto& entry : table) words.push_back(entry.word);
  return words;
}

asio::awaitable<base::Result<void>> run_command(std::vector<std::string> words) {
  const std::string& word = words.front();
  const std::string_view wanted = asks_for_help(word) ? std::string_view("help") : word;
  for (const auto& entry : table) {
    if (entry.word != wanted) continue;
    auto read = read_words(words, entry.grammar, call_of(entry));
    // Asked where an option may stand, help is all it gives: nothing is counted, read, sent or
    // changed, so `new Foo --help` makes no bot with the role "--help". A message is never help:
    // `send <bot> -h` sends "-h".
    if (read.help) {
      print(word_help(entry));
      co_return output_written();
    }
    if (read.refused) co_return std::move(*read.refused);
    if (read.args.words.size() < entry.least_words) co_return base::fail(usage_text(entry.usage, word));
    auto done = co_await entry.command(read.args);
    // Output that never arrived is the failure the user has to hear of, whatever came after it.
    if (auto written = output_written(); !written) co_return written;
    co_return done;
  }
  co_return base::fail("unknown command " + word + "; `orbrandd help` lists them");
}

}  // namespace orbrandd
