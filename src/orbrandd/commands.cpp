#include "orbrandd/commands.hpp"

#include <cstdio>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "commands_admin.hpp"
#include "commands_everyday.hpp"
#include "orbrandd/client.hpp"
#include "orbrandd/runtime.hpp"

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
using Command = asio::awaitable<base::Result<void>> (*)(const Words&);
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

asio::awaitable<base::Result<void>> bots(const Words&) {
  Request request{orbrand_ipc::request::ListBots{}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* listed = std::get_if<orbrand_ipc::response::Bots>(&*reply)) {
    for (const auto& bot : listed->data)
      print(bot.id + "  " + pad_to(bot.name, 20) + " " + std::string(orbrand_ipc::display_name(bot.status)) + "  " +
            bot.last_line.value_or(std::string()) + "\n");
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> new_bot(const Words& words) {
  orbrand_ipc::NewBot bot;
  bot.name = words[1];
  bot.role = words.size() > 2 ? words[2] : std::string();
  Request request{orbrand_ipc::request::CreateBot{std::move(bot)}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* made = std::get_if<orbrand_ipc::response::Bot>(&*reply)) print(made->data.id + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> delete_bot(const Words& words) {
  Request request{orbrand_ipc::request::DeleteBot{words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("Deleted. Its thread and audit trail are kept; its mail is disconnected.\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> status(const Words&) {
  Request request{orbrand_ipc::request::Status{}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* spoken = std::get_if<orbrand_ipc::response::Spoken>(&*reply)) print(spoken->data + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> suggest(const Words& words) {
  Request request{orbrand_ipc::request::SuggestBot{words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* suggestion = std::get_if<orbrand_ipc::response::Suggestion>(&*reply))
    print(base::json::write_pretty(suggestion->data) + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> remember(const Words& words) {
  Request request{orbrand_ipc::request::SaveMemory{words[1], std::nullopt, words[2]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("ok\n");
  co_return base::Result<void>{};
}

// Memories a bot wrote after reading outside text wait for the user; this keeps them as they are.
asio::awaitable<base::Result<void>> accept_memories(const Words& words) {
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  Request listing{orbrand_ipc::request::Memories{words[1]}};
  auto reply = co_await connected->call(std::move(listing));
  if (!reply) co_return std::move(reply).error();
  const auto* memories = std::get_if<orbrand_ipc::response::Memories>(&*reply);
  if (memories == nullptr) co_return base::Result<void>{};
  for (const auto& memory : memories->data) {
    if (!memory.after_outside_text) continue;
    Request save{orbrand_ipc::request::SaveMemory{words[1], memory.id, memory.text}};
    auto saved = co_await connected->call(std::move(save));
    if (!saved) co_return std::move(saved).error();
  }
  print("ok\n");
  co_return base::Result<void>{};
}

// Reads the store without the daemon (read-only, so it works while the daemon is stopped or
// writing) and walks the audit log's hash chain.
asio::awaitable<base::Result<void>> verify_audit(const Words&) {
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

struct Entry {
  std::string_view word;
  std::size_t least_words;  // the command word included
  std::string_view usage;   // "{}" stands for the command word
  Command command;
};

constexpr Entry table[] = {
    {"bots", 1, "", &bots},
    {"new", 2, "usage: orbrandd new <name> [role]", &new_bot},
    {"delete", 2, "usage: orbrandd delete <bot>", &delete_bot},
    {"status", 1, "", &status},
    {"suggest", 2, "usage: orbrandd suggest <description>", &suggest},
    {"remember", 3, "usage: orbrandd remember <bot> <text>", &remember},
    {"accept-memories", 2, "usage: orbrandd accept-memories <bot>", &accept_memories},
    {"verify-audit", 1, "", &verify_audit},
    {"verify-proof", 2, "usage: orbrandd verify-proof <record.json>", &admin::verify_proof},
    {"proof", 2, admin::proof_usage, &admin::proof},
    {"connect", 3, "usage: orbrandd {} <bot> <connector>", &admin::connect},
    {"disconnect", 3, "usage: orbrandd {} <bot> <connector>", &admin::disconnect},
    {"claude-token", 1, "", &admin::claude_token},
    {"check", 2, "usage: orbrandd check <bot>", &admin::check},
    {"vendra", 1, "", &admin::vendra},
    {"ntfy", 1, "", &admin::ntfy},
    {"social", 2, admin::social_usage, &admin::social},
    {"skill", 3, admin::skill_usage, &admin::skill},
    {"export", 2, "usage: orbrandd export <bot> [file]", &admin::export_bot},
    {"import", 2, "usage: orbrandd import <file> [--yes] [--live]", &admin::import_bot},
    {"pack", 1, "", &admin::pack},
    {"summary", 1, "", &admin::summary},
    {"ask", 2, "usage: orbrandd ask <bot> <text>", &ask},
    {"send", 3, "usage: orbrandd send <bot> <text> [--file <path>]...", &send},
    {"actions", 1, "", &actions},
    {"approve", 2, "usage: orbrandd {} <id>", &decide},
    {"reject", 2, "usage: orbrandd {} <id>", &decide},
    {"undo", 2, "usage: orbrandd undo <action>", &undo},
    {"replay", 2, "usage: orbrandd replay <run|action> [--model <model>] [--instructions <file>]", &replay},
    {"why", 2, "usage: orbrandd why <action>", &why},
    {"routines", 1, "", &routines},
    {"daily", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"budget", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"rehearsal", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"mail-alias", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"redact-ids", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"confidential", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"browser-domains", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"allow-domain", 3, "usage: orbrandd {} <bot> <value>", &patch},
    {"require-approval", 3, "usage: orbrandd {} <bot> <value>", &patch},
};

std::string usage_text(std::string_view usage, std::string_view word) {
  std::string text(usage);
  if (const auto braces = text.find("{}"); braces != std::string::npos) text.replace(braces, 2, word);
  return text;
}

}  // namespace

asio::awaitable<base::Result<void>> run_command(std::vector<std::string> words) {
  const std::string& word = words.front();
  for (const auto& entry : table) {
    if (entry.word != word) continue;
    if (words.size() < entry.least_words) co_return base::fail(usage_text(entry.usage, word));
    co_return co_await entry.command(words);
  }
  co_return base::fail("unknown command " + word);
}

}  // namespace orbrandd
