// How the command line reads the words after a command word, run as the real program against
// tests/fakes/fake_daemon.py: help only where an option may stand and "--" ending the options, so
// that a message or a memory that is "-h" is sent as it is; options a word does not know and
// options without their value refused before anything is sent; plain words beyond what a word
// reads ignored, unless they would be lost or widen what it does; years of four digits from 1970
// on; mail domains and aliases that no mail could ever reach refused, and a blank alias clearing
// the alias as "none" does.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child.hpp"
#include "command_line.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

// Named, as the test programs compile their sources together.
namespace command_words_test {
namespace {

using namespace orbrand_ipc;
using namespace command_line_test;
using namespace std::chrono_literals;
namespace model = tavik_core::model;

// The plain success reply, given by the scripts below to requests whose answer carries no data of
// its own. It must stay above send_script, which is built from it: constants at namespace scope in
// one source file are initialised in the order they are defined.
const std::string ok = R"({"result":{"type":"ok"}})";

// The request line for one message. Callers give the id because it depends on how many requests go
// before it: `send` has one between hello and the message and so uses 3, `ask` has two and uses 4.
// The last field stays empty, since no case here gets as far as sending with a --file.
std::string send_line(std::uint64_t id, std::string bot, std::string text) {
  return request_line(id, Request{request::Send{std::move(bot), std::move(text), {}}});
}
// The item that ends a turn. Its 100 is a duration in milliseconds and its 0.0 a cost in dollars,
// which `send` prints as "0.1s" and "$0.0000"; change either and send_done must change with it.
std::string summary_line(const std::string& bot) { return item_line(bot, model::TurnSummary{100, 0.0}); }

// The lines a `send` of the text sends, and its script: the turn ends at once.
std::vector<std::string> sent_by_send(const std::string& text) {
  // The order is part of what is checked: hello, then the subscription as request 2, then the
  // message as request 3. The subscription has to be in place before the message goes out, as the
  // script has the turn's end follow the send at once.
  return {hello_line, request_line(2, Request{request::Subscribe{}}), send_line(3, "b1", text)};
}
// Replies are keyed by method; the last two arguments name the request that sets off the items and
// the items themselves. Without the summary after "send" the turn would have no end for the
// command to wait for.
const std::string send_script = script({{"subscribe", ok}, {"send", ok}}, "send", {summary_line("b1")});
// What `send` writes when the turn from summary_line ends. The cases expect it on standard error,
// with standard output empty because the turn held no text.
const std::string send_done = "— done in 0.1s, $0.0000\n";

// The scripted answer to `list_bots`: a single idle bot, b1, with the name Kari. It serves the
// words that ask for the bots before they act, `ask` and `allow-domain`, as well as `bots`, whose
// printed row must match this name and status.
std::string bots_reply() {
  return result_json(Response{response::Bots{{bot("b1", "Kari", BotStatus::Idle, std::nullopt)}}});
}
// The update a setting sends, with b1 as its bot. The id is 2 when the update is the first request
// after hello, and 3 for `allow-domain`, which asks for the bots first.
std::string patch_line(std::uint64_t id, BotPatch patch) {
  return request_line(id, Request{request::UpdateBot{"b1", std::move(patch)}});
}

// What a refused command writes on standard error, for exact comparison. The line feed is added
// here, so the text passed in must not end with one.
std::string error(const std::string& text) { return "Error: " + text + "\n"; }

// One table covers how a word's place decides its meaning. In `send b1 -h` the flag stands where
// the message belongs and is sent; in `send -h hi` it stands where the bot belongs and is help; in
// `budget b1 -- -h` it comes after "--", so it is read as a value and refused as a number.
TEST(CommandWords, HelpOptionsExtraWordsYearsAndValues) {
  // `ask` needs a reply to `list_bots` before it subscribes and sends. The scripted turn has no
  // text, so the command prints a bare line feed, and unlike `send` it writes no closing line
  // about time and cost.
  const std::string ask_script =
      script({{"list_bots", bots_reply()}, {"subscribe", ok}, {"send", ok}}, "send", {summary_line("b1")});
  // The lines an `ask` sends for a question, as one text: the words after the bot are joined with
  // single blanks, so "what", "-h", "means" goes out as "what -h means".
  const auto asked = [](const std::string& text) {
    return std::vector<std::string>{hello_line, request_line(2, Request{request::ListBots{}}),
                                    request_line(3, Request{request::Subscribe{}}), send_line(4, "b1", text)};
  };
  // The lines a `remember` sends. There is no subscription, as no turn follows, so the memory is
  // request 2, straight after hello.
  const auto memory = [](const std::string& text) {
    return std::vector<std::string>{hello_line, request_line(2, Request{request::SaveMemory{"b1", std::nullopt, text}})};
  };
  const std::string remember_script = script({{"save_memory", ok}});
  // Help texts are compared in full, on standard output with exit code 0. A change to the usage of
  // these words in the program has to be made here too.
  const std::string send_help = "usage: orbrandd send <bot> <text> [--file <path>]...\nsends a message and shows the run live\n";
  const std::string remember_help = "usage: orbrandd remember <bot> <text>\nsaves a memory for a bot\n";
  const std::string budget_help = "usage: orbrandd budget <bot> <tokens>|none\nsets a bot's token budget per run\n";
  const std::string proof_options = "(--from, --to, --bot)";
  const std::string domain = "a mail domain such as example.com";
  const std::string address = "a mail address such as post@example.com, or none";
  // emplace() without an argument makes the patch carry the alias with an empty value. Leaving the
  // field unset would give a patch that does not mention the alias at all. Both "" and "  " are
  // expected to send this same patch.
  BotPatch cleared;
  cleared.mail_alias.emplace();
  // The patch carries a whole policy and not a single rule. The domain is expected exactly as
  // typed, BLÅBÆR.NO, and not in small letters.
  BotPatch capitals;
  capitals.policy = orbrand_policy::Policy{};
  capitals.policy->rules.push_back({orbrand_policy::ActionClass::Send, "BLÅBÆR.NO", orbrand_policy::Decision::AllowLogged});

  // Each case gives its name, the words, the script, the exit code, standard output, standard
  // error and the lines the daemon should receive, then standard input and environment where
  // needed. An empty list of lines means refused or answered before hello; a list with hello_line
  // alone means the command connected and then refused the value, as the settings do.
  run_cases({
      // A message, a memory or a question is whatever stands in its place: "-h" is sent.
      {"send with the message -h", {"send", "b1", "-h"}, send_script, 0, "", send_done, sent_by_send("-h")},
      {"send with the message --help", {"send", "b1", "--help"}, send_script, 0, "", send_done, sent_by_send("--help")},
      {"send after -- sends -h", {"send", "b1", "--", "-h"}, send_script, 0, "", send_done, sent_by_send("-h")},
      {"send with -- as the message after --", {"send", "b1", "--", "--"}, send_script, 0, "", send_done,
       sent_by_send("--")},
      {"remember the memory -h", {"remember", "b1", "-h"}, remember_script, 0, "ok\n", "", memory("-h")},
      {"remember after -- saves -h", {"remember", "b1", "--", "-h"}, remember_script, 0, "ok\n", "", memory("-h")},
      {"ask the question --help", {"ask", "b1", "--help"}, ask_script, 0, "\n", "", asked("--help")},
      {"ask a question of several words with -h among them", {"ask", "b1", "what", "-h", "means"}, ask_script, 0, "\n",
       "", asked("what -h means")},
      // Where an option may stand, help is help and nothing else happens.
      {"help after the message", {"send", "b1", "hi", "--help"}, "{}", 0, send_help, "", {}},
      {"help in the bot's place", {"send", "-h", "hi"}, "{}", 0, send_help, "", {}},
      {"help after the memory", {"remember", "b1", "tea", "-h"}, "{}", 0, remember_help, "", {}},
      {"help in place of a setting's bot", {"budget", "--help"}, "{}", 0, budget_help, "", {}},
      {"help in place of a setting's value", {"budget", "b1", "-h"}, "{}", 0, budget_help, "", {}},
      {"help after -- is a value", {"budget", "b1", "--", "-h"}, "{}", 1, "",
       error("budget: «-h» is not a whole number of tokens, or none\n\nCaused by:\n    invalid digit found in string"),
       {hello_line}},
      // An option the word does not know, an option without its value, a word too many.
      {"proof with a misspelt option writes no record for all bots",
       {"proof", "--from", "2026-12-01", "--bto", "b1"}, "{}", 1, "",
       error("proof: «--bto» is not an option it takes " + proof_options), {}},
      {"proof --bot without its value", {"proof", "--from", "2026-12-01", "--bot"}, "{}", 1, "",
       error("proof: «--bot» is not followed by its value (--bot <bot>)"), {}},
      {"proof --to followed by another option", {"proof", "--from", "2026-12-01", "--to", "--bot", "b1"}, "{}", 1, "",
       error("proof: «--to» is not followed by its value (--to YYYY-MM-DD)"), {}},
      {"proof with an unknown option and its value", {"proof", "--frob", "1"}, "{}", 1, "",
       error("proof: «--frob» is not an option it takes " + proof_options), {}},
      {"proof of a proposal with a period's option", {"proof", "a17", "--bot", "b1"}, "{}", 1, "",
       error("proof: «--bot» is not a word it takes (orbrandd proof <proposal>)"), {}},
      {"summary with an option", {"summary", "2026-12", "--bot", "b1"}, "{}", 1, "",
       error("summary: «--bot» is not an option it takes (it takes none)"), {}},
      {"approve with a reason", {"approve", "a1", "--reason", "spam"}, "{}", 1, "",
       error("approve: «--reason» is not an option it takes (it takes none)"), {}},
      {"reject --reason without its value", {"reject", "a1", "--reason"}, "{}", 1, "",
       error("reject: «--reason» is not followed by its value (--reason <reason>)"), {}},
      {"send with an option it does not know", {"send", "b1", "hi", "--files", "a.pdf"}, "{}", 1, "",
       error("send: «--files» is not an option it takes (--file)"), {}},
      {"send --file without its path", {"send", "b1", "hi", "--file"}, "{}", 1, "",
       error("send: «--file» is not followed by its value (--file <path>)"), {}},
      {"ask --stdin with a bot as well", {"ask", "--stdin", "b1"}, "{}", 1, "",
       error("ask: «b1» is not a word it takes (orbrandd ask --stdin)"), {}, "b1: hi\n"},
      {"pack list leaves nothing out of a rehearsal", {"pack", "list", "--no-rehearsal"}, "{}", 1, "",
       error("pack: «--no-rehearsal» is not a word it takes (orbrandd pack list)"), {}},
      {"import with an option it does not know", {"import", "bot.json", "--force"}, "{}", 1, "",
       error("import: «--force» is not an option it takes (--yes, --live)"), {}},
      // Years as people write them, from 1970 on.
      {"proof from a year of two digits", {"proof", "--from", "26-01-01"}, "{}", 1, "",
       error("proof --from: «26-01-01» is not a date such as 2026-10-01"), {}},
      {"proof from before 1970", {"proof", "--from", "1969-12-31"}, "{}", 1, "",
       error("proof --from: «1969-12-31» is not a date such as 2026-10-01"), {}},
      {"proof to a year of five digits", {"proof", "--from", "2026-01-01", "--to", "20260-01-01"}, "{}", 1, "",
       error("proof --to: «20260-01-01» is not a date such as 2026-10-01"), {}},
      {"summary of the year 0", {"summary", "0000-01"}, "{}", 1, "",
       error("summary: «0000-01» is not a month such as 2026-10"), {}},
      {"summary of 1969", {"summary", "1969-12"}, "{}", 1, "", error("summary: «1969-12» is not a month such as 2026-10"),
       {}},
      // Domains and aliases no mail could ever reach; only `hello` went out.
      {"allow-domain with two dots in a row", {"allow-domain", "b1", "firma..no"}, "{}", 1, "",
       error("allow-domain: «firma..no» is not " + domain), {hello_line}},
      {"allow-domain beginning with a hyphen", {"allow-domain", "b1", "-firma.no"}, "{}", 1, "",
       error("allow-domain: «-firma.no» is not " + domain), {hello_line}},
      {"allow-domain with a label ending in a hyphen", {"allow-domain", "b1", "firma-.no"}, "{}", 1, "",
       error("allow-domain: «firma-.no» is not " + domain), {hello_line}},
      {"allow-domain with a star inside", {"allow-domain", "b1", "a.*.no"}, "{}", 1, "",
       error("allow-domain: «a.*.no» is not " + domain), {hello_line}},
      {"mail-alias at a domain with two dots in a row", {"mail-alias", "b1", "a@firma..no"}, "{}", 1, "",
       error("mail-alias: «a@firma..no» is not " + address), {hello_line}},
      {"a blank alias clears it as none does", {"mail-alias", "b1", ""}, script({{"update_bot", ok}}), 0, "ok\n", "",
       {hello_line, patch_line(2, cleared)}},
      {"an alias of blanks clears it too", {"mail-alias", "b1", "  "}, script({{"update_bot", ok}}), 0, "ok\n", "",
       {hello_line, patch_line(2, cleared)}},
      {"allow-domain in capitals outside ASCII is taken as typed",
       {"allow-domain", "b1", "BLÅBÆR.NO"}, script({{"list_bots", bots_reply()}, {"update_bot", ok}}), 0, "ok\n", "",
       {hello_line, request_line(2, Request{request::ListBots{}}), patch_line(3, capitals)}},
  });
}

// A plain word beyond what a command reads is ignored: the same requests go out as without it.
// It is refused, before anything is sent, where it would be the rest of an unquoted text or list,
// a second thing to act on that would silently be left undone, or, after a record's period, a bot
// that ignoring would widen the signed record to every bot's.
TEST(CommandWords, PlainWordsBeyondWhatACommandReads) {
  // The general usage, taken from the program itself to compare with `help bots`. The check on its
  // beginning comes first, since two empty outputs would also be equal.
  const std::string help = run_orbrandd({"help"}).out;
  ASSERT_TRUE(help.starts_with("Usage: orbrandd")) << help;
  // Builds the bounds of the month in the summary case: 2025-01 becomes 2025-01-01T00:00:00Z to
  // 2025-02-01T00:00:00Z, the start of the next month. That case sets TZ=UTC because the bounds
  // follow local time; an hour east of UTC, January would begin at 23:00Z on 31 December.
  const auto instant = [](const char* text) { return MUST(base::Instant::parse_rfc3339(text)); };
  // The decision on a1 as request 2. It holds no reason: `reject --reason handled-by-me` sends the
  // reason separately, as request 3, after the decision.
  const auto decide = [](bool approve) {
    return request_line(2, Request{request::Decide{"a1", approve, std::nullopt, std::nullopt, DecidedVia::Terminal}});
  };
  // The patch expected from `daily b1 2.5 usd`: the amount alone, with the word after it dropped.
  BotPatch daily;
  daily.daily_budget_usd.emplace(2.5);
  // Written on standard error although the command succeeds with exit code 0, so the case that
  // passes a token as a word must expect it.
  const std::string token_warning =
      "warning: a token given as a word can be seen by other users of this computer; pipe it in instead\n";
  // Builds the refusal of a surplus word. With "undo", "a2" and "undo <action>" it gives: Error:
  // undo: «a2» is not a word it takes (orbrandd undo <action>). The call is passed without the
  // program's name, which is added here.
  const auto one_too_many = [](const std::string& word, const std::string& value, const std::string& call) {
    return error(word + ": «" + value + "» is not a word it takes (orbrandd " + call + ")");
  };

  // The ignored cases show that the extra word leaves no trace in the requests: `actions b1` sends
  // the same as `actions`, without narrowing to b1. Where the script answers a query such as
  // `summary` or `proof` with a plain ok, nothing is printed, as the reply has no data. In the
  // refused cases not even hello goes out.
  run_cases({
      // Ignored.
      {"bots with words after it", {"bots", "x", "y"}, script({{"list_bots", bots_reply()}}), 0,
       "b1  Kari                 Idle  \n", "", {hello_line, request_line(2, Request{request::ListBots{}})}},
      {"status now", {"status", "now"}, script({{"status", R"({"result":{"type":"spoken","data":"All quiet."}})"}}), 0,
       "All quiet.\n", "", {hello_line, request_line(2, Request{request::Status{}})}},
      {"summary of a month with a word after it", {"summary", "2025-01", "extra"}, script({{"summary", ok}}), 0, "", "",
       {hello_line,
        request_line(2, Request{request::Summary{instant("2025-01-01T00:00:00Z"), instant("2025-02-01T00:00:00Z")}})},
       "", {"TZ=UTC"}},
      {"actions with a word after it", {"actions", "b1"}, script({{"actions", ok}}), 0, "", "",
       {hello_line, request_line(2, Request{request::Actions{std::nullopt, false}})}},
      {"a setting with a word after its value", {"daily", "b1", "2.5", "usd"}, script({{"update_bot", ok}}), 0, "ok\n",
       "", {hello_line, patch_line(2, daily)}},
      {"delete with a second bot", {"delete", "b1", "b2"}, script({{"delete_bot", ok}}), 0,
       "Deleted. Its thread and audit trail are kept; its mail is disconnected.\n", "",
       {hello_line, request_line(2, Request{request::DeleteBot{"b1"}})}},
      {"reject with a word after the reason", {"reject", "a1", "--reason", "handled-by-me", "now"},
       script({{"decide", ok}, {"reject_reason", ok}}), 0, "Rejected.\n", "",
       {hello_line, decide(false), request_line(3, Request{request::RejectReason{"a1", RejectReason::HandledByMe}})}},
      {"the record of a proposal with a word after it", {"proof", "a17", "now"}, script({{"proof", ok}}), 0, "", "",
       {hello_line, request_line(2, Request{request::Proof{"a17", std::nullopt, std::nullopt, std::nullopt}})}},
      {"vendra connect with a word after the token", {"vendra", "connect", "https://v.example", "t0k3n", "x"},
       script({{"vendra_connect", ok}}), 0, "", token_warning,
       {hello_line, request_line(2, Request{request::VendraConnect{"https://v.example", "t0k3n"}})}},
      {"help with a word after it", {"help", "bots"}, "{}", 0, help, "", {}},
      // Refused.
      {"the rest of an unquoted memory", {"remember", "b1", "buy", "milk"}, "{}", 1, "",
       one_too_many("remember", "milk", "remember <bot> <text>"), {}},
      {"the rest of an unquoted role", {"new", "Scout", "Inbox", "sorter"}, "{}", 1, "",
       one_too_many("new", "sorter", "new <name> [role]"), {}},
      {"the rest of an unquoted description", {"suggest", "sorts", "mail"}, "{}", 1, "",
       one_too_many("suggest", "mail", "suggest <description>"), {}},
      {"the rest of an unquoted list", {"confidential", "b1", "a.no,", "b.no"}, "{}", 1, "",
       one_too_many("confidential", "b.no", "confidential <bot> <domain,...>|none"), {}},
      {"a second class that should ask first", {"require-approval", "b1", "draft", "internal"}, "{}", 1, "",
       one_too_many("require-approval", "internal", "require-approval <bot> <class>"), {}},
      {"a second action to take back", {"undo", "a1", "a2"}, "{}", 1, "", one_too_many("undo", "a2", "undo <action>"),
       {}},
      {"a second service to take away", {"disconnect", "b1", "gmail", "github"}, "{}", 1, "",
       one_too_many("disconnect", "github", "disconnect <bot> <connector>"), {}},
      {"a second proposal to approve", {"approve", "a1", "a2"}, "{}", 1, "", one_too_many("approve", "a2", "approve <id>"),
       {}},
      {"a word where the reason belongs", {"reject", "a1", "a2", "--reason", "spam"}, "{}", 1, "",
       one_too_many("reject", "a2", "reject <id> [--reason <reason>]"), {}},
      {"replay with a word after its model", {"replay", "r1", "--model", "small", "big"}, "{}", 1, "",
       one_too_many("replay", "big", "replay <run|action> [--model <model>] [--instructions <file>]"), {}},
      {"a record of a period with a bot not flagged", {"proof", "--from", "2026-12-01", "b1"}, "{}", 1, "",
       one_too_many("proof", "b1", "proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>]"), {}},
  });
}

// `serve` with help after it prints serve's usage and starts no daemon: nothing listens, and the
// home gets no run folder.
TEST(CommandWords, ServeWithHelpPrintsItsUsage) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    // A new home for each flag, so that folders left by one run cannot affect the checks on the
    // next. It is declared before the child and so is destroyed after it.
    testing_support::TempHome home;
    // Logging to a file is switched on so that the check for a missing logs folder means
    // something: with it off, a daemon could start and still leave none.
    orbrandd_test::Child served({{orbrandd_test::daemon_program(), "serve", flag},
                                 {{"ORBRAND_LOGIN_PATH", "off"}, {"ORBRAND_LOG_TO_FILE", "1"}}});
    ASSERT_TRUE(served.started()) << served.start_error();
    // A daemon in the foreground would keep running, so no exit status within the minute is taken
    // as the sign that one started. The status must be checked before it is read below.
    const auto status = served.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "a daemon started:\n" << served.err();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(served.out(), "usage: orbrandd [serve]\nruns the daemon in the foreground\n");
    EXPECT_EQ(served.err(), "");
    // Looked at after the process has ended, so nothing can still be creating these folders.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "run"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "logs"));
  }
}

}  // namespace
}  // namespace command_words_test
