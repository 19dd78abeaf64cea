#include "commands_everyday.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_ipc/budget.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrandd/client.hpp"
#include "orbrandd/wrong_value.hpp"

// g++ 12 pairs the aligned_alloc inside Asio's coroutine-frame allocator with the frame's own
// operator delete, which frees it correctly, and warns about the large frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orbrandd::commands {
namespace {

namespace asio = boost::asio;
namespace model = tavik_core::model;
using client::Client;
using orbrand_ipc::Request;
using orbrand_ipc::Response;

// The system's error number of the first write to standard output that failed; 0 while none
// has. A command's coroutine may resume on another thread of the runtime between two prints.
std::atomic<int> output_failure{0};

void print_error_stream(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The lines of a text: split at line feeds, a carriage return before a line feed dropped, a
// last line without a line feed kept, a final line feed making no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

std::string local(std::string_view pattern, const base::Instant& at) {
  return base::format_time(pattern, base::local_zone().local_time(at.to_sys_seconds()));
}

// "Done: result", or the Scheduled line for an approval that waits for its time.
std::string action_state(const orbrand_ipc::Action& action, bool may_be_scheduled) {
  if (may_be_scheduled && action.execute_at && action.status == orbrand_ipc::ActionStatus::Scheduled)
    return "Scheduled: goes at " + local("%H:%M:%S", *action.execute_at) + ". `orbrandd undo " + action.id +
           "` takes it back.\n";
  return std::string(orbrand_ipc::display_name(action.status)) + ": " + action.result.value_or(std::string()) + "\n";
}

// Everything left to read from the descriptor, as UTF-8 text; the system's text on a failure.
base::Result<std::string> read_all_text(int fd) {
  auto text = read_all(fd);
  if (text && !base::utf8::is_valid(*text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

base::Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(std::strerror(errno));
  auto text = read_all_text(fd);
  ::close(fd);
  return text;
}

// The path joined to the working directory when relative ("." steps dropped, links and ".."
// kept as they are); as typed when that cannot be done.
std::string absolute_path(const std::string& typed) {
  const std::filesystem::path path(typed);
  if (typed.empty() || path.is_absolute()) return typed;
  std::error_code error;
  std::filesystem::path joined = std::filesystem::current_path(error);
  if (error) return typed;
  for (const auto& step : path)
    if (step != ".") joined /= step;
  return joined.string();
}

template <class Kind>
const Kind* item_of(const orbrand_ipc::ServerMessage& message, std::string_view bot) {
  const auto* event = std::get_if<orbrand_ipc::Event>(&message);
  if (event == nullptr) return nullptr;
  const auto* item = std::get_if<orbrand_ipc::event::Item>(event);
  if (item == nullptr || item->bot != bot) return nullptr;
  return std::get_if<Kind>(&item->item.content);
}

// The bot the user means: an exact id or whole name first, then a name beginning with the
// words, names compared in full Unicode lower case; the first in the list wins each pass.
base::Result<std::string> choose_bot(const std::vector<orbrand_ipc::Bot>& bots, const std::string& typed) {
  auto wanted = base::utf8::lower_case(base::utf8::trim_white_space(typed));
  if (!wanted) return std::move(wanted).error();
  std::vector<std::string> names;
  names.reserve(bots.size());
  for (const auto& bot : bots) {
    auto name = base::utf8::lower_case(bot.name);
    if (!name) return std::move(name).error();
    names.push_back(std::move(name).value());
  }
  for (std::size_t i = 0; i < bots.size(); ++i)
    if (bots[i].id == typed || names[i] == *wanted) return bots[i].id;
  for (std::size_t i = 0; i < bots.size(); ++i)
    if (names[i].starts_with(*wanted)) return bots[i].id;
  return base::fail("no bot is called «" + typed + "»");
}

asio::awaitable<base::Result<void>> ask_bot(std::string typed, std::string text) {
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  Client& client = *connected;
  Request listing{orbrand_ipc::request::ListBots{}};
  auto listed = co_await client.call(std::move(listing));
  if (!listed) co_return std::move(listed).error();
  const auto* bots = std::get_if<orbrand_ipc::response::Bots>(&*listed);
  if (bots == nullptr) co_return base::fail("no bots");
  auto chosen = choose_bot(bots->data, typed);
  if (!chosen) co_return std::move(chosen).error();
  const std::string bot = std::move(chosen).value();

  Request subscribe{orbrand_ipc::request::Subscribe{}};
  if (auto subscribed = co_await client.call(std::move(subscribe)); !subscribed)
    co_return std::move(subscribed).error();
  client.keep_events();
  Request message{orbrand_ipc::request::Send{bot, std::move(text), {}}};
  if (auto sent = co_await client.call(std::move(message)); !sent) co_return std::move(sent).error();

  std::string answer;
  std::int32_t approvals = 0;
  for (;;) {
    auto received = co_await client.next();
    if (!received) co_return std::move(received).error();
    if (const auto* said = item_of<model::Assistant>(*received, bot)) {
      if (!said->parent_tool_use_id) answer = said->text;
    } else if (item_of<model::Approval>(*received, bot) != nullptr) {
      ++approvals;
    } else if (const auto* notice = item_of<model::Notice>(*received, bot)) {
      if (notice->is_error) co_return base::fail(notice->text);
    } else if (item_of<model::TurnSummary>(*received, bot) != nullptr) {
      print(std::string(base::utf8::trim_white_space(answer)) + "\n");
      if (approvals > 0) print("(" + std::to_string(approvals) + " waiting for your approval.)\n");
      co_return base::Result<void>{};
    }
  }
}

// Reads a number as the daemon's settings expect it, failing with the texts people know from
// the reader: a decimal floating-point number (signs, "inf", "infinity" and "nan" in any case).
base::Result<double> read_float(const std::string& text) {
  if (text.empty()) return base::fail("cannot parse float from empty string");
  std::string_view rest(text);
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  auto lower = std::string(rest);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool valid = lower == "inf" || lower == "infinity" || lower == "nan";
  if (!valid) {
    std::size_t at = 0, digits = 0;
    const auto digit_run = [&] {
      std::size_t run = 0;
      while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at, ++run;
      return run;
    };
    digits += digit_run();
    if (at < rest.size() && rest[at] == '.') {
      ++at;
      digits += digit_run();
    }
    valid = digits > 0;
    if (valid && at < rest.size() && (rest[at] == 'e' || rest[at] == 'E')) {
      ++at;
      if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) ++at;
      valid = digit_run() > 0;
    }
    valid = valid && at == rest.size();
  }
  if (!valid) return base::fail("invalid float literal");
  return std::strtod(text.c_str(), nullptr);
}

// An unsigned 64-bit decimal number, a leading "+" allowed.
base::Result<std::uint64_t> read_unsigned(const std::string& text) {
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  std::string_view digits(text);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return base::fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) too_large = true;
    value = value * 10 + digit;
  }
  if (too_large) return base::fail("number too large to fit in target type");
  return value;
}

// The value split at every comma, each piece trimmed; empty pieces stay.
std::vector<std::string> list_of(std::string_view value) {
  std::vector<std::string> list;
  for (;;) {
    const auto comma = value.find(',');
    list.emplace_back(base::utf8::trim_white_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) return list;
    value.remove_prefix(comma + 1);
  }
}

// Every action class by its wire name, as require-approval takes them.
std::string action_classes() {
  std::string names;
  for (const auto klass : orbrand_policy::all_action_classes)
    names += (names.empty() ? "" : ", ") + std::string(orbrand_policy::wire_name(klass));
  return names;
}

// The bot's rules with one more at the end, for the two words that add a rule.
asio::awaitable<base::Result<orbrand_policy::Policy>> policy_with(Client& client, const Words& words) {
  // Checked before anything is asked of the daemon. A rule for a domain no mail can go to (a
  // blank, a word without a dot, "firma..no", "-firma.no") would never apply, and the user would
  // think sending was allowed.
  if (words[0] == "allow-domain" && !orbrand_policy::valid_rule_domain(words[2]))
    co_return wrong_value(english, words[0], words[2], Takes::domain);
  Request listing{orbrand_ipc::request::ListBots{}};
  auto listed = co_await client.call(std::move(listing));
  if (!listed) co_return std::move(listed).error();
  const auto* bots = std::get_if<orbrand_ipc::response::Bots>(&*listed);
  if (bots == nullptr) co_return base::fail("no bots");
  const orbrand_ipc::Bot* found = nullptr;
  for (const auto& bot : bots->data) {
    if (bot.id == words[1]) {
      found = &bot;
      break;
    }
  }
  if (found == nullptr) co_return base::fail("no bot " + words[1]);
  orbrand_policy::Policy policy = found->policy;
  orbrand_policy::Rule rule;
  if (words[0] == "allow-domain") {
    rule.klass = orbrand_policy::ActionClass::Send;
    rule.recipient_domain = words[2];
    rule.decision = orbrand_policy::Decision::AllowLogged;
  } else {
    const auto klass = orbrand_policy::action_class_from_wire(words[2]);
    if (!klass) co_return wrong_value(english, words[0], words[2], Takes::action_class, action_classes());
    rule.klass = *klass;
    rule.decision = orbrand_policy::Decision::Propose;
  }
  policy.rules.push_back(std::move(rule));
  co_return policy;
}

// The patch of one setting word; a wrong value fails before anything but `hello` is sent.
asio::awaitable<base::Result<orbrand_ipc::BotPatch>> patch_of(Client& client, const Words& words) {
  const std::string& word = words[0];
  const std::string& value = words[2];
  orbrand_ipc::BotPatch patch;
  if (word == "daily") {
    if (value == "none") {
      patch.daily_budget_usd.emplace();
    } else {
      auto number = read_float(value);
      if (!number) co_return wrong_value(std::move(number).error(), english, word, value, Takes::dollars);
      // A negative, endless or not-a-number budget reads as a number but is no amount to spend.
      if (!orbrand_ipc::check_daily_budget(*number)) co_return wrong_value(english, word, value, Takes::dollars);
      patch.daily_budget_usd.emplace(*number);
    }
  } else if (word == "budget") {
    if (value == "none") {
      patch.run_token_budget.emplace();
    } else {
      auto number = read_unsigned(value);
      if (!number) co_return wrong_value(std::move(number).error(), english, word, value, Takes::tokens);
      patch.run_token_budget.emplace(*number);
    }
  } else if (word == "rehearsal" || word == "redact-ids") {
    auto on = on_off(word, value);
    if (!on) co_return std::move(on).error();
    (word == "rehearsal" ? patch.rehearsal : patch.redact_ids) = *on;
  } else if (word == "mail-alias") {
    // A blank clears the alias as "none" does; the daemon stores it trimmed, and empty as none.
    if (value == "none" || base::utf8::trim_white_space(value).empty()) {
      patch.mail_alias.emplace();
    } else {
      // The bot sees only mail sent to its alias: one that no mail can reach would hide all of it.
      if (!orbrand_policy::Mailbox::reachable(base::utf8::trim_white_space(value)))
        co_return wrong_value(english, word, value, Takes::address);
      patch.mail_alias.emplace(value);
    }
  } else if (word == "confidential") {
    if (value == "none") {
      patch.confidential.emplace();
    } else {
      // A list of only empty pieces would empty the list as "none" does, without being asked to.
      auto list = list_of(value);
      if (std::all_of(list.begin(), list.end(), [](const std::string& entry) { return entry.empty(); }))
        co_return wrong_value(english, word, value, Takes::confidential);
      patch.confidential = std::move(list);
    }
  } else if (word == "browser-domains") {
    patch.browser_domains = list_of(value);
  } else {
    auto policy = co_await policy_with(client, words);
    if (!policy) co_return std::move(policy).error();
    patch.policy = std::move(policy).value();
  }
  co_return patch;
}

std::string started_by(const orbrand_ipc::Trigger& trigger) {
  namespace t = orbrand_ipc::trigger;
  if (std::holds_alternative<t::Message>(trigger)) return "Started by your message.\n";
  if (const auto* routine = std::get_if<t::Routine>(&trigger))
    return "Started by the routine «" + routine->name + "»:\n" + quote_lines(routine->prompt);
  if (const auto* vendra = std::get_if<t::Vendra>(&trigger))
    return "Started by a Vendra task.\n" + (vendra->task ? quote_lines(*vendra->task) : std::string());
  if (const auto* task = std::get_if<t::Task>(&trigger))
    return "Started by a task from " + task->from + ":\n" + quote_lines(task->task);
  if (const auto* reply = std::get_if<t::TaskReply>(&trigger)) return "Started by " + reply->to + "'s answer to its task.\n";
  if (std::holds_alternative<t::Replay>(trigger)) return "A replay of an earlier run.\n";
  if (const auto* workspace = std::get_if<t::Workspace>(&trigger))
    return "Started when the coding task in Tavik Workspace (thread " + workspace->thread + ") was done.\n";
  const auto& other = std::get<t::Other>(trigger);
  return other.trigger.empty() ? "Not made in a run.\n" : "Started by " + other.trigger + ".\n";
}

std::string decision_words(orbrand_policy::Decision decision) {
  switch (decision) {
    case orbrand_policy::Decision::Allow:
      return "goes without asking";
    case orbrand_policy::Decision::AllowLogged:
      return "goes without asking, logged";
    case orbrand_policy::Decision::Propose:
      break;
  }
  return "asks first";
}

std::string reason_words(const orbrand_policy::Reason& reason) {
  namespace r = orbrand_policy::reason;
  if (std::holds_alternative<r::Locked>(reason)) return "money and deleting always ask";
  if (std::holds_alternative<r::Default>(reason)) return "no rule, so the default";
  if (std::holds_alternative<r::ClassRule>(reason)) return "a rule for the class";
  if (const auto* domain = std::get_if<r::DomainRule>(&reason)) return "a rule for mail to " + domain->domain;
  if (std::holds_alternative<r::Giver>(reason)) return "it is a task from a bot that may not do it without asking";
  if (const auto* mandate = std::get_if<r::Mandate>(&reason))
    return std::string("it is a task given only to ") +
           (mandate->mandate == orbrand_policy::Mandate::Look ? "look" : "read and draft");
  if (const auto* only_to = std::get_if<r::OnlyTo>(&reason)) return "it is a task given to mail only " + only_to->domain;
  return "the tool always asks, whatever the rules say";
}

}  // namespace

void print(std::string_view text) {
  if (output_failure.load() != 0) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    output_failure.store(errno != 0 ? errno : EIO);
}

base::Result<void> output_written() {
  const int failure = output_failure.load();
  if (failure == 0) return {};
  return base::fail("writing output: " + std::string(std::strerror(failure)));
}

std::string quote_lines(std::string_view text) {
  std::string out;
  for (const auto line : lines_of(text)) out += "  > " + std::string(line) + "\n";
  return out;
}

base::Result<std::string> read_all(int fd) {
  std::string text;
  char piece[65536];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(std::strerror(errno));
    if (got == 0) return text;
    text.append(piece, static_cast<std::size_t>(got));
  }
}

base::Result<bool> on_off(std::string_view word, std::string_view value) {
  if (value == "on") return true;
  if (value == "off") return false;
  return wrong_value(english, word, value, Takes::on_off);
}

asio::awaitable<base::Result<Response>> call_once(Request request) {
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  co_return co_await connected->call(std::move(request));
}

asio::awaitable<base::Result<void>> listed_bot(Client& client, const std::string& bot) {
  Request listing{orbrand_ipc::request::ListBots{}};
  auto listed = co_await client.call(std::move(listing));
  if (!listed) co_return std::move(listed).error();
  const auto* bots = std::get_if<orbrand_ipc::response::Bots>(&*listed);
  if (bots == nullptr) co_return base::fail("no bots");
  for (const auto& one : bots->data)
    if (one.id == bot) co_return base::Result<void>{};
  co_return base::fail("no bot " + bot);
}

asio::awaitable<base::Result<void>> ask(const Args& args) {
  const Words& words = args.words;
  if (!args.has("--stdin")) {
    if (words.size() < 2) co_return base::fail(ask_usage);
    std::string question;
    for (std::size_t i = 2; i < words.size(); ++i) question += (i > 2 ? " " : "") + words[i];
    co_return co_await ask_bot(words[1], std::move(question));
  }
  // The bot and the question come from standard input; one named as well would be dropped.
  if (words.size() > 1) co_return one_too_many("ask", words[1], "ask --stdin");
  auto input = read_all_text(STDIN_FILENO);
  if (!input) co_return std::move(input).error();
  const std::string_view text = *input;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    co_return base::fail("write the bot's name first: «Inbox Manager: what is waiting?»");
  co_return co_await ask_bot(std::string(base::utf8::trim_white_space(text.substr(0, colon))),
                             std::string(base::utf8::trim_white_space(text.substr(colon + 1))));
}

// Shows the bot's run live: its words on standard output as they stream in, what it does on
// standard error, until its turn is over.
asio::awaitable<base::Result<void>> send(const Args& args) {
  const Words& words = args.words;
  std::vector<std::string> files;
  for (const auto& file : args.all("--file")) files.push_back(absolute_path(file));
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  Client& client = *connected;
  Request subscribe{orbrand_ipc::request::Subscribe{}};
  if (auto subscribed = co_await client.call(std::move(subscribe)); !subscribed)
    co_return std::move(subscribed).error();
  client.keep_events();
  const std::string& bot = words[1];
  Request message{orbrand_ipc::request::Send{bot, words[2], std::move(files)}};
  if (auto sent = co_await client.call(std::move(message)); !sent) co_return std::move(sent).error();

  for (;;) {
    auto received = co_await client.next();
    if (!received) co_return std::move(received).error();
    const auto* event = std::get_if<orbrand_ipc::Event>(&*received);
    if (event == nullptr) continue;
    if (const auto* delta = std::get_if<orbrand_ipc::event::Delta>(event)) {
      if (delta->bot == bot) print(delta->text);
      // Nobody reads the run any more; following it to its end would only hide the failure.
      if (auto written = output_written(); !written) co_return written;
      continue;
    }
    if (item_of<model::Assistant>(*received, bot) != nullptr) {
      print("\n");
    } else if (const auto* tool = item_of<model::ToolUse>(*received, bot)) {
      print_error_stream("· " + tool->name + " " + tool->input.dump() + "\n");
    } else if (const auto* approval = item_of<model::Approval>(*received, bot)) {
      print_error_stream("⏸ waiting for approval [" + approval->request_id + "]: " +
                         approval->description.value_or(std::string()) + "\n");
    } else if (const auto* summary = item_of<model::TurnSummary>(*received, bot)) {
      const double seconds = static_cast<double>(summary->duration_ms.value_or(0)) / 1000.0;
      print_error_stream(fmt::format("— {} in {:.1f}s, ${:.4f}\n", summary->is_error ? "failed" : "done", seconds,
                                     summary->cost_usd.value_or(0.0)));
      co_return base::Result<void>{};
    } else if (const auto* notice = item_of<model::Notice>(*received, bot)) {
      print_error_stream(std::string(notice->is_error ? "error: " : "note: ") + notice->text + "\n");
      if (notice->is_error) co_return base::Result<void>{};
    }
  }
}

asio::awaitable<base::Result<void>> actions(const Args&) {
  Request request{orbrand_ipc::request::Actions{std::nullopt, false}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* listed = std::get_if<orbrand_ipc::response::Actions>(&*reply);
  if (listed == nullptr) co_return base::Result<void>{};
  for (const auto& action : listed->data) {
    std::string text = action.id + "  " + orbrand_ipc::shown_name(action.proposal.title) + "\n";
    if (action.proposal.subject) text += "    Subject: " + *action.proposal.subject + "\n";
    for (const auto line : lines_of(action.proposal.body)) text += "    | " + std::string(line) + "\n";
    for (const auto& file : action.proposal.attachments) text += "    📎 " + file + "\n";
    print(text);
  }
  co_return base::Result<void>{};
}

// `approve <id>`, `reject <id>` and `reject <id> --reason <reason>`, marked as decided in the
// terminal.
asio::awaitable<base::Result<void>> decide(const Args& args) {
  const Words& words = args.words;
  const bool approve = words[0] == "approve";
  // A word where the reason's flag belongs would be another proposal to reject, left pending;
  // after the reason, words are not read.
  for (const auto& left : args.left)
    if (left.after == 0) co_return one_too_many(words[0], left.word, "reject <id> [--reason <reason>]");
  std::optional<orbrand_ipc::RejectReason> reason;
  if (const auto given = args.first("--reason")) {
    std::string wire = *given;
    for (char& c : wire)
      if (c == '-') c = '_';
    auto read = orbrand_ipc::reject_reason_from_wire(wire);
    if (!read) co_return base::fail("the reason is not-to-answer, wrong-recipient or handled-by-me");
    reason = *read;
  }
  const std::string& id = words[1];
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  Request decision{orbrand_ipc::request::Decide{id, approve, std::nullopt, std::nullopt,
                                                orbrand_ipc::DecidedVia::Terminal}};
  auto decided = co_await connected->call(std::move(decision));
  if (!reason) {
    if (!decided) co_return std::move(decided).error();
    if (const auto* action = std::get_if<orbrand_ipc::response::Action>(&*decided))
      print(action_state(action->data, true));
    co_return base::Result<void>{};
  }
  // The reason is kept even when the decision itself failed (already decided, for one).
  Request why{orbrand_ipc::request::RejectReason{id, *reason}};
  auto kept = co_await connected->call(std::move(why));
  if (!decided && !kept) co_return std::move(kept).error();
  print("Rejected.\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> undo(const Args& args) {
  Request request{orbrand_ipc::request::Undo{args.words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (const auto* action = std::get_if<orbrand_ipc::response::Action>(&*reply)) print(action_state(action->data, false));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> replay(const Args& args) {
  orbrand_ipc::request::Replay replay;
  replay.of = args.words[1];
  // A later --model or --instructions replaces an earlier one.
  replay.model = args.last("--model");
  if (const auto file = args.last("--instructions")) {
    auto text = read_text_file(*file);
    if (!text) co_return std::move(text).error();
    replay.instructions = std::move(text).value();
  }
  Request request{std::move(replay)};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("Replaying. The comparison comes in the bot's thread when it is done.\n");
  co_return base::Result<void>{};
}

// Why a proposal or action was made: what started the run, what the user wrote, what the bot
// did and said, and how its rules decide it.
asio::awaitable<base::Result<void>> why(const Args& args) {
  Request request{orbrand_ipc::request::Explain{args.words[1]}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* explained = std::get_if<orbrand_ipc::response::Explanation>(&*reply);
  if (explained == nullptr) co_return base::Result<void>{};
  const auto& explanation = explained->data;
  print(started_by(explanation.trigger));
  if (!explanation.asked.empty()) {
    print("\nYou wrote:\n");
    for (const auto& text : explanation.asked) print(quote_lines(text));
  }
  if (!explanation.steps.empty()) {
    print("\nWhat it did:\n");
    for (const auto& step : explanation.steps)
      print("  " + local("%H:%M:%S", step.at) + "  " + step.tool + (step.ok ? "" : " (failed)") + "  " + step.detail +
            "\n");
  }
  if (!explanation.said.empty()) {
    print("\nIt said:\n");
    for (const auto& text : explanation.said) print(quote_lines(text));
  }
  const auto told = orbrand_ipc::told_reason(explanation.reason, explanation.always_asks);
  print("\nUnder the bot's rules it " + decision_words(explanation.decision) + ": " + reason_words(told) + ".\n");
  if (explanation.decided_then)
    print("When it was proposed, it was " + std::string(orbrand_policy::display_name(*explanation.decided_then)) +
          "; the rules have changed since.\n");
  print(std::string("The audit log ") + (explanation.audit_intact ? "checks out" : "is broken: run orbrandd verify-audit") +
        ".\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> routines(const Args&) {
  Request request{orbrand_ipc::request::Routines{std::nullopt}};
  auto reply = co_await call_once(std::move(request));
  if (!reply) co_return std::move(reply).error();
  const auto* listed = std::get_if<orbrand_ipc::response::Routines>(&*reply);
  if (listed == nullptr) co_return base::Result<void>{};
  for (const auto& routine : listed->data)
    print(routine.id + "  «" + orbrand_ipc::shown_name(routine.name) + "» " + orbrand_ipc::describe_routine(english, routine) +
          (routine.enabled ? "" : " (paused)") + "  next " +
          (routine.next_run_at ? local("%Y-%m-%d %H:%M", *routine.next_run_at) : std::string("-")) + "\n");
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> patch(const Args& args) {
  const Words& words = args.words;
  auto connected = co_await Client::connect();
  if (!connected) co_return std::move(connected).error();
  auto made = co_await patch_of(*connected, words);
  if (!made) co_return std::move(made).error();
  Request request{orbrand_ipc::request::UpdateBot{words[1], std::move(made).value()}};
  auto reply = co_await connected->call(std::move(request));
  if (!reply) co_return std::move(reply).error();
  print("ok\n");
  co_return base::Result<void>{};
}

}  // namespace orbrandd::commands
