// The everyday words of the command line (ask, send, the proposal words, why, routines and the
// bot settings) run as the real program against tests/fakes/fake_daemon.py: what each prints
// on standard output and standard error, its exit status, and exactly what it sent.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using namespace command_line_test;
namespace model = tavik_core::model;

// A plain acknowledgement for steps where success is all that matters. It also serves as a reply
// of the wrong kind: `ask` then ends with "no bots", while `routines` and `why` print nothing and
// end with status 0.
const std::string ok = R"({"result":{"type":"ok"}})";

// The texts passed in end in Z, so the instant is UTC. A case that prints a clock time has to set
// TZ in its environment entry, or its expected text would depend on the machine.
base::Instant at(const char* text) { return MUST(base::Instant::parse_rfc3339(text)); }

std::string bots_json(const std::vector<Bot>& bots) { return result_json(Response{response::Bots{bots}}); }

// Requests are numbered along the connection, and the first one after `hello` carries 2. `ask`
// lists the bots first, so its subscribe is 3 and its send 4, while `send` skips the list and uses
// 2 and 3. A step added to a command moves the ids of those after it.
std::string list_bots_line(std::uint64_t id) { return request_line(id, Request{request::ListBots{}}); }
std::string subscribe_line(std::uint64_t id) { return request_line(id, Request{request::Subscribe{}}); }
std::string send_line(std::uint64_t id, std::string bot, std::string text, std::vector<std::string> files = {}) {
  return request_line(id, Request{request::Send{std::move(bot), std::move(text), std::move(files)}});
}

// A parent marks the words of a sub-agent. `ask` leaves such an item out when it picks the answer,
// so the one with parent "toolu_1" does not replace the bot's own earlier words.
model::ItemContent assistant(std::string text, std::optional<std::string> parent = std::nullopt) {
  return model::Assistant{std::move(text), std::move(parent)};
}
model::ItemContent approval(std::string id, std::optional<std::string> description) {
  model::Approval made;
  made.request_id = std::move(id);
  made.tool_name = "Bash";
  made.description = std::move(description);
  return made;
}
// The summary of the right bot is what normally ends `ask` and `send`. Either figure may be
// missing and is then printed by `send` as 0.0s or $0.0000; is_error turns "done" into "failed"
// without changing the exit status.
model::ItemContent summary(std::optional<std::uint64_t> ms, std::optional<double> cost, bool is_error = false) {
  model::TurnSummary made;
  made.duration_ms = ms;
  made.cost_usd = cost;
  made.is_error = is_error;
  return made;
}
// With is_error true the notice ends the command, with status 1 in `ask` but 0 in `send`. With
// false, `send` prints it as a note and goes on, and `ask` passes over it.
model::ItemContent notice(std::string text, bool is_error) { return model::Notice{std::move(text), is_error}; }

// `ask` keeps the latest answer and a count of approvals while it reads events, and prints them
// once the bot's summary arrives. In the first case "First answer" gives way to "  The
// answer\n\n", which is trimmed; the sub-agent's words and those of b2 are passed over; r1 and r2
// count while r9 belongs to b2, hence 2. Subscribing comes before sending, since a quick bot may
// answer before the reply to send is read.
TEST(EverydayCommandsTest, AskPrintsTheBotsFinalAnswer) {
  const std::string inbox = bots_json({bot("b1", "Inbox Manager", BotStatus::Idle, std::nullopt),
                                       bot("b2", "Scout", BotStatus::Idle, std::nullopt)});
  // The lines follow the request named before them, here send, when the program is already
  // subscribed. The case with an early answer builds its own script: send is null there, and the
  // reply with id 4 is placed by hand after the answer and one approval.
  const auto replies = [&](std::vector<std::string> lines) {
    return script({{"list_bots", inbox}, {"subscribe", ok}, {"send", ok}}, "send", lines);
  };
  // What goes out carries the id from the list, even when a name was typed: `--stdin` with "Inbox
  // Manager" still expects b1. The words after the bot are joined with single blanks into one
  // text, which may be empty.
  const auto sent = [&](std::string bot, std::string text) {
    return std::vector<std::string>{hello_line, list_bots_line(2), subscribe_line(3), send_line(4, bot, text)};
  };
  // Ends the wait; its time and cost show up nowhere in the output of `ask`. Without it the daemon
  // closes in mid-turn, and even an answer already received, such as "half", is not printed: the
  // command fails with status 1.
  const std::string done = item_line("b1", summary(1000, 0.5));

  // The fields of a case are its name, the words, the daemon's script, exit status, standard
  // output, standard error, the requests expected, then optionally standard input and environment.
  // An empty list of requests means that the command gave up before it said `hello`, as with the
  // missing colon; an unknown name is found out after the listing, so two requests are expected
  // there. With `--stdin` the split is at the first colon, so the one in 10:30 stays in the text.
  run_cases({
      {"the latest answer of the bot itself, trimmed, then the approvals waiting",
       {"ask", "b1", "what", "is", "waiting?"},
       replies({event_line(Event{event::Delta{"b1", "The"}}), item_line("b1", assistant("First answer")),
                item_line("b2", assistant("another bot")), item_line("b1", assistant("  The answer\n\n")),
                item_line("b1", assistant("a sub-agent's words", "toolu_1")), item_line("b1", approval("r1", "one")),
                item_line("b2", approval("r9", "not ours")), item_line("b1", notice("a note", false)),
                item_line("b1", approval("r2", std::nullopt)), item_line("b2", summary(1, 0.1)), done}),
       0, "The answer\n(2 waiting for your approval.)\n", "", sent("b1", "what is waiting?")},
      {"no assistant text prints an empty line; no approvals, no count",
       {"ask", "b1"}, replies({done}), 0, "\n", "", sent("b1", "")},
      {"--stdin: split at the first colon, both sides trimmed, the name matched",
       {"ask", "--stdin"}, replies({item_line("b1", assistant("Two mails.")), done}), 0, "Two mails.\n", "",
       sent("b1", "what is waiting? 10:30"), "Inbox Manager:  what is waiting? 10:30\n"},
      {"an answer that comes before the reply to send counts",
       {"ask", "b1", "hi"},
       script({{"list_bots", inbox}, {"subscribe", ok}, {"send", "null"}}, "send",
              {item_line("b1", assistant("Quick.")), item_line("b1", approval("r1", "one")),
               reply_line(4, Response{response::Ok{}}), done}),
       0, "Quick.\n(1 waiting for your approval.)\n", "", sent("b1", "hi")},
      {"--stdin without a colon", {"ask", "--stdin"}, "{}", 1, "",
       "Error: write the bot's name first: «Inbox Manager: what is waiting?»\n", {}, "Inbox Manager what is waiting\n"},
      {"an error notice of the bot ends the command with its text",
       {"ask", "b1", "hi"}, replies({item_line("b2", notice("not this one", true)), item_line("b1", notice("budget spent", true)), done}),
       1, "", "Error: budget spent\n", sent("b1", "hi")},
      {"the daemon refusing the message",
       {"ask", "b1", "hi"}, script({{"list_bots", inbox}, {"subscribe", ok}, {"send", R"({"error":"Scout is replaying"})"}}),
       1, "", "Error: Scout is replaying\n", sent("b1", "hi")},
      {"the daemon closing before the turn is over",
       {"ask", "b1", "hi"}, script({{"list_bots", inbox}, {"subscribe", ok}, {"send", ok}}, "send",
                                   {item_line("b1", assistant("half"))}) ,
       1, "", "Error: orbrandd closed the connection\n", sent("b1", "hi")},
      {"no bot by that id or name", {"ask", "Kari", "hi"}, script({{"list_bots", inbox}}), 1, "",
       "Error: no bot is called «Kari»\n", {hello_line, list_bots_line(2)}},
      {"a list of another kind", {"ask", "b1", "hi"}, script({{"list_bots", ok}}), 1, "", "Error: no bots\n",
       {hello_line, list_bots_line(2)}},
      {"ask alone", {"ask"}, "{}", 1, "", "Error: usage: orbrandd ask <bot> <text>\n", {}},
  });
}

// Which bot `ask` picks: exact id or whole name in list order, then a name prefix, lower-cased
// in full Unicode (python3's str.lower() is the oracle for the lower-cased words).
TEST(EverydayCommandsTest, AskChoosesTheBotByIdThenNameThenPrefix) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Python writes the word without a line break, so its output is used as it stands. "İnbox"
  // becomes an i followed by a combining dot, and the last sigma of "ΣΑΣ" becomes ς while the
  // first becomes σ, which a letter-by-letter mapping blind to position would miss.
  const auto lower = [](const std::string& text) {
    const auto ran = testing_support::python("import sys\nsys.stdout.write(sys.argv[1].lower())\n", {text});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  };
  struct Pick {
    std::string name;
    std::vector<Bot> bots;
    std::string typed;
    std::string chosen;
  };
  // Ids and whole names are tried together down the list, which is why x1, named a7, beats the
  // later bot with id a7. Prefixes come after: "inbox" passes over Inbox Manager and takes the
  // whole name of c2. Trimming is for names alone: " c2" is not the id c2, but as a name it
  // becomes "c2", a prefix of "c2 helper". With "  INBOX " no whole name fits, so c1 wins as the
  // first with that prefix.
  const std::vector<Pick> picks = {
      {"an earlier whole name wins over a later id", {bot("x1", "a7", BotStatus::Idle, {}), bot("a7", "Other", BotStatus::Idle, {})}, "a7", "x1"},
      {"an id wins over an earlier prefix", {bot("c1", "Inbox Manager", BotStatus::Idle, {}), bot("inbox", "Other", BotStatus::Idle, {})}, "inbox", "inbox"},
      {"a whole name wins over an earlier prefix", {bot("c1", "Inbox Manager", BotStatus::Idle, {}), bot("c2", "Inbox", BotStatus::Idle, {})}, "inbox", "c2"},
      {"a trimmed, lower-cased prefix; the first of two", {bot("c0", "Calendar", BotStatus::Idle, {}), bot("c1", "Inbox Manager", BotStatus::Idle, {}), bot("c2", "Inbox Cleaner", BotStatus::Idle, {})}, "  INBOX ", "c1"},
      {"the id is compared untrimmed", {bot("c2", "Other", BotStatus::Idle, {}), bot("x2", "C2 helper", BotStatus::Idle, {})}, " c2", "x2"},
      {"a dotted capital I", {bot("d1", "Calendar", BotStatus::Idle, {}), bot("d2", "İnbox Manager", BotStatus::Idle, {})}, lower("İnbox"), "d2"},
      {"a final sigma", {bot("d1", "ΣΑΣ", BotStatus::Idle, {}), bot("d2", "ΣΑ", BotStatus::Idle, {})}, lower("ΣΑΣ"), "d1"},
      {"Norwegian letters", {bot("d1", "ÆØÅ-boten", BotStatus::Idle, {})}, lower("ÆØÅ-BOTEN"), "d1"},
  };
  std::vector<command_line_test::Case> cases;
  // The summary belongs to the expected bot, so a wrong pick shows twice: the send line names
  // another id, and the run does not get the summary it waits for. With no assistant text the
  // output is one empty line in every case.
  for (const auto& pick : picks)
    cases.push_back({pick.name,
                     {"ask", pick.typed, "hi"},
                     script({{"list_bots", bots_json(pick.bots)}, {"subscribe", ok}, {"send", ok}}, "send",
                            {item_line(pick.chosen, summary(1, 0.0))}),
                     0,
                     "\n",
                     "",
                     {hello_line, list_bots_line(2), subscribe_line(3), send_line(4, pick.chosen, "hi")}});
  run_cases(cases);
}

// `send` does not look the bot up: the word goes to the daemon as typed, and an unknown bot comes
// back as the daemon's error. The bot's words go to standard output, while tools, approvals, notes
// and the closing line go to standard error, so the answer can be piped on its own.
TEST(EverydayCommandsTest, SendShowsTheRunLive) {
  // Relative files are joined to this directory, so the program has to run in the test's own.
  // Joining drops a leading "./" but keeps "..": "./sub/b.pdf" ends as /sub/b.pdf under it, and
  // "../d" as /../d.
  const std::string cwd = std::filesystem::current_path().string();
  const auto replies = [&](std::vector<std::string> lines) {
    return script({{"subscribe", ok}, {"send", ok}}, "send", lines);
  };
  const auto sent = [&](std::string text, std::vector<std::string> files = {}) {
    return std::vector<std::string>{hello_line, subscribe_line(2), send_line(3, "b1", text, files)};
  };
  model::ToolUse tool;
  tool.tool_use_id = "toolu_1";
  tool.name = "mail_send";
  // This text has blanks after its colons and commas, but the expected line has none: the program
  // prints the parsed value anew in compact form, with "to" still ahead of "n".
  tool.input = MUST(base::json::Value::parse(R"({"to": "kari@example.com", "n": [1, 2]})"));
  event::Frame frame;
  frame.bot = "b1";
  frame.jpeg = "AAAA";
  const std::string usage = "Error: usage: orbrandd send <bot> <text> [--file <path>]...\n";

  // "Hel" and "lo" build the answer, so the finished item "Hello" must not print it again. The
  // frame leaves no trace, and the reply with id 99 answers no request made here and is passed
  // over. The summary shows 12345 ms as 12.3s and 0.01234 as $0.0123, and ends the command, so the
  // delta "after" is not shown. If the connection drops instead, "par" stays as printed, without a
  // line break.
  run_cases({
      {"deltas on stdout as they come, what the bot does on stderr, to the turn summary",
       {"send", "b1", "Mail Kari the report"},
       replies({event_line(Event{event::Delta{"b1", "Hel"}}), event_line(Event{event::Delta{"b2", "other"}}),
                event_line(Event{event::Delta{"b1", "lo"}}), item_line("b1", assistant("Hello")),
                item_line("b2", assistant("Other bot")), event_line(Event{frame}),
                reply_line(99, Response{response::Ok{}}), item_line("b1", model::ItemContent{tool}),
                item_line("b1", approval("a1", "Mail to Kari")), item_line("b1", approval("a2", std::nullopt)),
                item_line("b1", notice("looking it up", false)), item_line("b2", summary(1, 1.0)),
                item_line("b1", summary(12345, 0.01234)), event_line(Event{event::Delta{"b1", "after"}})}),
       0, "Hello\n",
       "· mail_send {\"to\":\"kari@example.com\",\"n\":[1,2]}\n"
       "⏸ waiting for approval [a1]: Mail to Kari\n"
       "⏸ waiting for approval [a2]: \n"
       "note: looking it up\n"
       "— done in 12.3s, $0.0123\n",
       sent("Mail Kari the report")},
      {"a quick agent's words that come before the reply to send are shown all the same",
       {"send", "b1", "hi"},
       script({{"subscribe", ok}, {"send", "null"}}, "send",
              {event_line(Event{event::Delta{"b1", "Qu"}}), event_line(Event{event::Delta{"b1", "ick"}}),
               item_line("b1", assistant("Quick")), reply_line(3, Response{response::Ok{}}),
               item_line("b1", summary(100, 0.0))}),
       0, "Quick\n", "— done in 0.1s, $0.0000\n", sent("hi")},
      {"a summary without time and cost, a failed turn still ends with status 0",
       {"send", "b1", "hi"}, replies({item_line("b1", summary(std::nullopt, std::nullopt, true))}), 0, "",
       "— failed in 0.0s, $0.0000\n", sent("hi")},
      {"an error notice ends the command with status 0",
       {"send", "b1", "hi"}, replies({item_line("b1", notice("the agent crashed", true)), item_line("b1", summary(1, 1.0))}),
       0, "", "error: the agent crashed\n", sent("hi")},
      {"files made absolute against the working directory, in order",
       {"send", "b1", "hi", "--file", "a.txt", "--file", "./sub/b.pdf", "--file", "/tmp/c.txt", "--file", "../d"},
       replies({item_line("b1", summary(100, 0.0))}), 0, "", "— done in 0.1s, $0.0000\n",
       sent("hi", {cwd + "/a.txt", cwd + "/sub/b.pdf", "/tmp/c.txt", cwd + "/../d"})},
      {"an unknown bot", {"send", "nobody", "hi"}, script({{"subscribe", ok}, {"send", R"({"error":"no bot nobody"})"}}), 1, "",
       "Error: no bot nobody\n", {hello_line, subscribe_line(2), send_line(3, "nobody", "hi")}},
      {"the daemon going away during the run",
       {"send", "b1", "hi"}, replies({event_line(Event{event::Delta{"b1", "par"}})}), 1, "par",
       "Error: orbrandd closed the connection\n", sent("hi")},
      {"send with two words", {"send", "b1"}, "{}", 1, "", usage, {}},
      {"--file without a path", {"send", "b1", "hi", "--file", "a.pdf", "--file"}, "{}", 1, "",
       "Error: send: «--file» is not followed by its value (--file <path>)\n", {}},
      {"another flag", {"send", "b1", "hi", "--files", "a.pdf"}, "{}", 1, "",
       "Error: send: «--files» is not an option it takes (--file)\n", {}},
      {"a word after the text", {"send", "b1", "hi", "there"}, "{}", 1, "",
       "Error: send: «there» is not a word it takes (orbrandd send <bot> <text> [--file <path>]...)\n", {}},
      {"a path that is not UTF-8", {"send", "b1", "hi", "--file", "a\xff.pdf"}, "{}", 1, "",
       "Error: word 5 of the command line is not valid UTF-8 text\n", {}},
  });
}

// Bot and tool are the same throughout, as no expected output shows them. The defaults describe a
// waiting proposal, enough for the `actions` listing; the decide and undo cases vary the status,
// result and time.
Action action(std::string id, std::string title, std::optional<std::string> subject, std::string body,
              ActionStatus status = ActionStatus::Pending, std::optional<std::string> result = std::nullopt,
              std::optional<base::Instant> execute_at = std::nullopt) {
  Action made;
  made.id = std::move(id);
  made.bot = "b1";
  made.tool = "mail_send";
  made.proposal.title = std::move(title);
  made.proposal.subject = std::move(subject);
  made.proposal.body = std::move(body);
  made.status = status;
  made.result = std::move(result);
  made.execute_at = execute_at;
  return made;
}

// Decide and undo are answered with the action as it stands afterwards, and the printed status
// comes from that reply, not from the word typed: an `approve` answered with Failed prints
// "Failed: down" and still ends with status 0.
std::string action_json(Action made) { return result_json(Response{response::Action{std::move(made)}}); }

// Approving and rejecting are one request that differs in a flag. The two optional values stay
// empty, and a reason for rejecting travels in a request of its own.
std::string decide_line(std::uint64_t id, std::string action, bool approve) {
  return request_line(id, Request{request::Decide{std::move(action), approve, std::nullopt, std::nullopt,
                                                  DecidedVia::Terminal}});
}

// The scheduled line needs both the status Scheduled and a time. Scheduled without a time, or
// Failed with one, falls back to the status, a colon and the result, with nothing after the blank
// when there is no result. `undo` uses that plain form even when both are present.
TEST(EverydayCommandsTest, ProposalWords) {
  const std::string actions_line = R"({"id":2,"method":"actions","params":{"bot":null,"all":false}})";
  // Bodies are split at \n, with a \r just before it dropped. "one\n\n two\n" gives three lines,
  // the middle one empty and the last keeping its leading blank; the closing line break adds no
  // fourth. A \r on its own, as in "a\rb", does not split and stays. An empty body or a missing
  // subject adds no line.
  const std::string listed = result_json(Response{response::Actions{.data = {
      action("a1", "Mail to Kari", "The report", "Hello\r\nBye"),
      action("a2", "Post on Mastodon", std::nullopt, ""),
      action("a3", "Book a room", std::nullopt, "one\n\n two\n"),
      action("a4", "Lone CR", std::nullopt, "a\rb"),
  }, .pending = std::nullopt}});
  // An unknown reason is refused before `hello`, so these cases expect no request. That order
  // matters, because the rejection goes out ahead of its reason: a later check would let a
  // mistyped command reject the action.
  const std::string reason_text = "Error: the reason is not-to-answer, wrong-recipient or handled-by-me\n";
  // Id 3, because the decision has taken 2. Dashes and underscores are both read, so
  // wrong-recipient and wrong_recipient lead to this same request, but capitals are refused.
  const auto reason_line = [](RejectReason reason) {
    return request_line(3, Request{request::RejectReason{"a1", reason}});
  };
  // Oslo is two hours ahead of UTC in June, so 12:05:00Z is printed as 14:05:00.
  const std::string oslo = "TZ=Europe/Oslo";
  // With `--reason` both requests are sent even when the decision fails with this error, and one
  // success is enough for "Rejected." and status 0. When both fail, the error shown is the second
  // one's, "no such action", not this text.
  const std::string failed = R"({"error":"already decided"})";

  run_cases({
      {"actions: id and title, the subject, body lines without carriage returns",
       {"actions"}, script({{"actions", listed}}), 0,
       "a1  Mail to Kari\n    Subject: The report\n    | Hello\n    | Bye\n"
       "a2  Post on Mastodon\n"
       "a3  Book a room\n    | one\n    | \n    |  two\n"
       "a4  Lone CR\n    | a\rb\n",
       "", {hello_line, actions_line}},
      {"actions: none", {"actions"}, script({{"actions", R"({"result":{"type":"actions","data":[]}})"}}), 0, "", "",
       {hello_line, actions_line}},
      {"approve: scheduled, in local time",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Scheduled, {}, at("2026-06-01T12:05:00Z")))}}),
       0, "Scheduled: goes at 14:05:00. `orbrandd undo a1` takes it back.\n", "", {hello_line, decide_line(2, "a1", true)},
       "", {oslo}},
      {"approve: scheduled in winter, UTC",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Scheduled, {}, at("2026-01-10T23:59:58Z")))}}),
       0, "Scheduled: goes at 23:59:58. `orbrandd undo a1` takes it back.\n", "", {hello_line, decide_line(2, "a1", true)},
       "", {"TZ=UTC"}},
      {"approve: carried out at once, with a result",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Done, "sent to kari@example.com"))}}),
       0, "Done: sent to kari@example.com\n", "", {hello_line, decide_line(2, "a1", true)}},
      {"approve: carried out, no result",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Done))}}), 0, "Done: \n", "",
       {hello_line, decide_line(2, "a1", true)}},
      {"approve: scheduled without a time",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Scheduled))}}), 0, "Scheduled: \n", "",
       {hello_line, decide_line(2, "a1", true)}},
      {"approve: a time but not scheduled",
       {"approve", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Failed, "down", at("2026-06-01T12:05:00Z")))}}),
       0, "Failed: down\n", "", {hello_line, decide_line(2, "a1", true)}},
      {"approve: a reply of another kind", {"approve", "a1"}, script({{"decide", ok}}), 0, "", "", {hello_line, decide_line(2, "a1", true)}},
      {"approve: the daemon's error", {"approve", "a1"}, script({{"decide", failed}}), 1, "", "Error: already decided\n",
       {hello_line, decide_line(2, "a1", true)}},
      {"reject", {"reject", "a1"}, script({{"decide", action_json(action("a1", "t", {}, "", ActionStatus::Rejected))}}), 0, "Rejected: \n", "",
       {hello_line, decide_line(2, "a1", false)}},
      {"reject with a reason in dashes",
       {"reject", "a1", "--reason", "wrong-recipient"}, script({{"decide", ok}, {"reject_reason", ok}}), 0, "Rejected.\n", "",
       {hello_line, decide_line(2, "a1", false), reason_line(RejectReason::WrongRecipient)}},
      {"reject with a reason in its wire form",
       {"reject", "a1", "--reason", "wrong_recipient"}, script({{"decide", ok}, {"reject_reason", ok}}), 0, "Rejected.\n", "",
       {hello_line, decide_line(2, "a1", false), reason_line(RejectReason::WrongRecipient)}},
      {"the reason is kept when the decision fails",
       {"reject", "a1", "--reason", "handled-by-me"}, script({{"decide", failed}, {"reject_reason", ok}}), 0, "Rejected.\n", "",
       {hello_line, decide_line(2, "a1", false), reason_line(RejectReason::HandledByMe)}},
      {"the decision is kept when the reason fails",
       {"reject", "a1", "--reason", "not-to-answer"}, script({{"decide", ok}, {"reject_reason", R"({"error":"no such action"})"}}), 0,
       "Rejected.\n", "", {hello_line, decide_line(2, "a1", false), reason_line(RejectReason::NotToAnswer)}},
      {"both failing ends with the reason's failure",
       {"reject", "a1", "--reason", "not-to-answer"}, script({{"decide", failed}, {"reject_reason", R"({"error":"no such action"})"}}), 1,
       "", "Error: no such action\n", {hello_line, decide_line(2, "a1", false), reason_line(RejectReason::NotToAnswer)}},
      {"an unknown reason", {"reject", "a1", "--reason", "spam"}, "{}", 1, "", reason_text, {}},
      {"a reason in the wrong case", {"reject", "a1", "--reason", "Wrong-Recipient"}, "{}", 1, "", reason_text, {}},
      {"--reason without a reason", {"reject", "a1", "--reason"}, "{}", 1, "",
       "Error: reject: «--reason» is not followed by its value (--reason <reason>)\n", {}},
      {"another flag", {"reject", "a1", "--why", "spam"}, "{}", 1, "",
       "Error: reject: «--why» is not an option it takes (--reason)\n", {}},
      {"approve with a third word", {"approve", "a1", "now"}, "{}", 1, "",
       "Error: approve: «now» is not a word it takes (orbrandd approve <id>)\n", {}},
      {"approve alone", {"approve"}, "{}", 1, "", "Error: usage: orbrandd approve <id>\n", {}},
      {"reject alone", {"reject"}, "{}", 1, "", "Error: usage: orbrandd reject <id>\n", {}},
      {"undo", {"undo", "a1"},
       script({{"undo", action_json(action("a1", "t", {}, "", ActionStatus::Rejected, "Taken back before it went."))}}), 0,
       "Rejected: Taken back before it went.\n", "", {hello_line, R"({"id":2,"method":"undo","params":{"action":"a1"}})"}},
      {"undo never prints the scheduled line",
       {"undo", "a1"}, script({{"undo", action_json(action("a1", "t", {}, "", ActionStatus::Scheduled, {}, at("2026-06-01T12:05:00Z")))}}),
       0, "Scheduled: \n", "", {hello_line, R"({"id":2,"method":"undo","params":{"action":"a1"}})"}},
      {"undo: the daemon's error", {"undo", "a1"}, script({{"undo", R"({"error":"too late to take it back"})"}}), 1, "",
       "Error: too late to take it back\n", {hello_line, R"({"id":2,"method":"undo","params":{"action":"a1"}})"}},
      {"undo alone", {"undo"}, "{}", 1, "", "Error: usage: orbrandd undo <action>\n", {}},
  });
}

// The flags and the file are dealt with before connecting: a missing file, one that is not UTF-8
// or a stray word sends nothing, not even `hello`. After that one request is made, and a
// successful reply of another kind, such as `spoken`, prints the same line as `ok`.
TEST(EverydayCommandsTest, ReplayReadsItsPairs) {
  testing_support::TempHome files;
  const auto instructions = files.path() / "instructions.txt";
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the program opens the file.
  std::ofstream(instructions) << "Be brief.\nSign as Kari.\n";
  const auto not_utf8 = files.path() / "latin1.txt";
  // In UTF-8 \xe5 opens a three-byte sequence, which the line break right after it cuts short.
  std::ofstream(not_utf8) << "bl\xe5\n";
  const std::string usage = "Error: usage: orbrandd replay <run|action> [--model <model>] [--instructions <file>]\n";
  const std::string replaying = "Replaying. The comparison comes in the bot's thread when it is done.\n";
  // An absent flag goes out as an empty value. The file's text is sent whole, its last line break
  // included, and of `--model small` and `--model large` the later one is kept.
  const auto line = [](std::optional<std::string> text, std::optional<std::string> model) {
    return request_line(2, Request{request::Replay{"r1", std::move(text), std::move(model)}});
  };

  run_cases({
      {"the run alone", {"replay", "r1"}, script({{"replay", ok}}), 0, replaying, "", {hello_line, line({}, {})}},
      {"a model and instructions from a file; a later pair replaces an earlier one",
       {"replay", "r1", "--model", "small", "--instructions", instructions.string(), "--model", "large"},
       script({{"replay", R"({"result":{"type":"spoken","data":"x"}})"}}), 0, replaying, "",
       {hello_line, line("Be brief.\nSign as Kari.\n", "large")}},
      {"any reply, an error too, is the daemon's", {"replay", "r1"}, script({{"replay", R"({"error":"no run r1"})"}}), 1, "",
       "Error: no run r1\n", {hello_line, line({}, {})}},
      {"a flag without its word", {"replay", "r1", "--model"}, "{}", 1, "",
       "Error: replay: «--model» is not followed by its value (--model <model>)\n", {}},
      {"another word", {"replay", "r1", "small"}, "{}", 1, "",
       "Error: replay: «small» is not a word it takes (orbrandd replay <run|action> [--model <model>] "
       "[--instructions <file>])\n",
       {}},
      {"another flag", {"replay", "r1", "--modell", "small"}, "{}", 1, "",
       "Error: replay: «--modell» is not an option it takes (--model, --instructions)\n", {}},
      {"a missing file", {"replay", "r1", "--instructions", "missing.txt"}, "{}", 1, "", "Error: No such file or directory\n", {}},
      {"a file that is not UTF-8", {"replay", "r1", "--instructions", not_utf8.string()}, "{}", 1, "",
       "Error: stream did not contain valid UTF-8\n", {}},
      {"replay alone", {"replay"}, "{}", 1, "", usage, {}},
  });
}

// Fills in what the verdict needs. What was asked, done and said stays empty, so those headed
// sections are left out of the output, and so is the sentence about an earlier decision.
Explanation explanation(Trigger trigger, orbrand_policy::Reason reason,
                        orbrand_policy::Decision decision = orbrand_policy::Decision::Propose) {
  Explanation made;
  made.action = "a1";
  made.trigger = std::move(trigger);
  made.reason = std::move(reason);
  made.decision = decision;
  made.audit_intact = true;
  return made;
}

// `why` builds its report from one reply: the start, what was written, done and said, then the
// verdict and the state of the audit log. The rows vary the trigger, the reason and the decision
// one at a time; the last row fills all the sections together.
TEST(EverydayCommandsTest, WhyExplainsAnAction) {
  namespace t = trigger;
  namespace r = orbrand_policy::reason;
  using orbrand_policy::Decision;
  // The leading line break makes the blank line between the start and the verdict, so the text put
  // before it has to end with a line break of its own.
  const std::string tail = "\nUnder the bot's rules it asks first: no rule, so the default.\nThe audit log checks out.\n";
  struct Row {
    std::string name;
    Explanation explained;
    std::string out;
  };
  // Quoted text gets "  > " before each line, loses the \r of a \r\n pair, and its closing line
  // break adds no empty quote. An absent value changes the wording rather than leaving a gap: a
  // Vendra task without text has no quote, and Other with an empty string reads "Not made in a
  // run."
  std::vector<Row> rows = {
      {"your message", explanation(t::Message{}, r::Default{}), "Started by your message.\n" + tail},
      {"a routine, its prompt quoted",
       explanation(t::Routine{"Morning mail", "Sort the inbox.\r\nThen report.\n"}, r::Default{}),
       "Started by the routine «Morning mail»:\n  > Sort the inbox.\n  > Then report.\n" + tail},
      {"a Vendra task with its text", explanation(t::Vendra{"Fix the invoice"}, r::Default{}),
       "Started by a Vendra task.\n  > Fix the invoice\n" + tail},
      {"a Vendra task without text", explanation(t::Vendra{std::nullopt}, r::Default{}), "Started by a Vendra task.\n" + tail},
      {"a task from another bot", explanation(t::Task{"Scout", "Find the report"}, r::Default{}),
       "Started by a task from Scout:\n  > Find the report\n" + tail},
      {"a task's answer", explanation(t::TaskReply{"Scout"}, r::Default{}), "Started by Scout's answer to its task.\n" + tail},
      {"a replay", explanation(t::Replay{}, r::Default{}), "A replay of an earlier run.\n" + tail},
      {"a coding task", explanation(t::Workspace{"th-7"}, r::Default{}),
       "Started when the coding task in Tavik Workspace (thread th-7) was done.\n" + tail},
      {"something else", explanation(t::Other{"a webhook"}, r::Default{}), "Started by a webhook.\n" + tail},
      {"not in a run", explanation(t::Other{""}, r::Default{}), "Not made in a run.\n" + tail},
  };
  // Draft and Own give the same words, so the two rows built from them also share a name, and a
  // failure in one has to be told from the other by its place.
  const std::vector<std::pair<orbrand_policy::Reason, std::string>> reasons = {
      {r::Locked{}, "money and deleting always ask"},
      {r::ClassRule{}, "a rule for the class"},
      {r::DomainRule{"example.com"}, "a rule for mail to example.com"},
      {r::Giver{}, "it is a task from a bot that may not do it without asking"},
      {r::Mandate{orbrand_policy::Mandate::Look}, "it is a task given only to look"},
      {r::Mandate{orbrand_policy::Mandate::Draft}, "it is a task given only to read and draft"},
      {r::Mandate{orbrand_policy::Mandate::Own}, "it is a task given only to read and draft"},
      {r::OnlyTo{"firm.no"}, "it is a task given to mail only firm.no"},
  };
  // The tail is not reused here, because the reason's words stand in the middle of it. The full
  // stop after them is added here, so the table leaves it out.
  for (const auto& [reason, words] : reasons)
    rows.push_back({"reason: " + words, explanation(t::Message{}, reason),
                    "Started by your message.\n\nUnder the bot's rules it asks first: " + words + ".\nThe audit log checks out.\n"});
  for (const auto& [decision, words] : std::vector<std::pair<Decision, std::string>>{
           {Decision::Allow, "goes without asking"}, {Decision::AllowLogged, "goes without asking, logged"}})
    rows.push_back({"decision: " + words, explanation(t::Message{}, r::Default{}, decision),
                    "Started by your message.\n\nUnder the bot's rules it " + words +
                        ": no rule, so the default.\nThe audit log checks out.\n"});

  Explanation whole = explanation(t::Message{}, r::ClassRule{}, Decision::Allow);
  // Two messages share one heading, and the second splits in two at its \r\n, so three quoted
  // lines follow.
  whole.asked = {"Mail Kari the report", "Two lines\r\nhere\n"};
  // The two empty fields do not show in the output. The last field is the outcome: false adds
  // "(failed)" after the tool's name. The times are UTC and the row runs in Oslo time, so 12:05:07
  // is printed as 14:05:07.
  whole.steps = {ExplainStep{at("2026-06-01T12:05:07Z"), "files_read", {}, {}, "report.pdf", true},
                 ExplainStep{at("2026-06-01T12:06:00Z"), "mail_send", {}, {}, "to kari@example.com", false}};
  whole.said = {"Sent it."};
  // Differs from the present decision, Allow, and so brings out the sentence about changed rules.
  // The rows above do not set it and get no such sentence.
  whole.decided_then = Decision::Propose;
  whole.audit_intact = false;
  rows.push_back({"everything: what you wrote, the steps in local time, what it said, the earlier decision", whole,
                  "Started by your message.\n"
                  "\nYou wrote:\n  > Mail Kari the report\n  > Two lines\n  > here\n"
                  "\nWhat it did:\n  14:05:07  files_read  report.pdf\n  14:06:00  mail_send (failed)  to kari@example.com\n"
                  "\nIt said:\n  > Sent it.\n"
                  "\nUnder the bot's rules it goes without asking: a rule for the class.\n"
                  "When it was proposed, it was Propose; the rules have changed since.\n"
                  "The audit log is broken: run orbrandd verify-audit.\n"});

  const std::string explain_line = R"({"id":2,"method":"explain","params":{"action":"a1"}})";
  std::vector<command_line_test::Case> cases;
  // The reference is not const, as each explanation is moved into its reply; the name and the
  // expected text are separate members and stay whole. The explanations in `rows` must not be read
  // after this loop.
  for (auto& row : rows)
    cases.push_back({row.name, {"why", "a1"},
                     script({{"explain", result_json(Response{response::Explanation{std::move(row.explained)}})}}), 0,
                     row.out, "", {hello_line, explain_line}, "", {"TZ=Europe/Oslo"}});
  cases.push_back({"a reply of another kind", {"why", "a1"}, script({{"explain", ok}}), 0, "", "", {hello_line, explain_line}});
  cases.push_back({"an unknown action", {"why", "a1"}, script({{"explain", R"({"error":"no action a1"})"}}), 1, "",
                   "Error: no action a1\n", {hello_line, explain_line}});
  cases.push_back({"why alone", {"why"}, "{}", 1, "", "Error: usage: orbrandd why <action>\n", {}});
  run_cases(cases);
}

// A routine gives one line, with the next run in local time down to the minute. A disabled one is
// marked "(paused)", and a missing next run is shown as a dash.
TEST(EverydayCommandsTest, RoutinesListEveryBotsRoutines) {
  const auto routine = [](std::string id, std::string name, bool enabled, std::optional<base::Instant> next) {
    Routine made;
    made.id = std::move(id);
    made.bot = "b1";
    made.name = std::move(name);
    made.prompt = "Sort the inbox";
    // The schedule carries a zone of its own, so "every day at 09:00" reads the same wherever the
    // program runs, while the next run follows TZ.
    made.schedule = tavik_core::orchestration::Daily{"09:00", "Europe/Oslo"};
    made.enabled = enabled;
    made.next_run_at = next;
    return made;
  };
  // The second name holds guillemets itself; they are printed as they are inside the outer pair,
  // without escaping.
  const std::string listed = result_json(Response{response::Routines{{
      routine("r1", "Morning mail", true, at("2026-06-01T07:00:00Z")),
      routine("r2", "Night «check»", false, std::nullopt),
  }}});
  const std::string routines_line = R"({"id":2,"method":"routines","params":{"bot":null}})";
  // The same instant, 07:00Z, is 09:00 in Oslo and 03:00 in New York, as summer time puts them two
  // hours ahead of UTC and four behind it.
  run_cases({
      {"local next run, paused, no next run",
       {"routines"}, script({{"routines", listed}}), 0,
       "r1  «Morning mail» every day at 09:00  next 2026-06-01 09:00\n"
       "r2  «Night «check»» every day at 09:00 (paused)  next -\n",
       "", {hello_line, routines_line}, "", {"TZ=Europe/Oslo"}},
      {"the same in New York", {"routines"}, script({{"routines", listed}}), 0,
       "r1  «Morning mail» every day at 09:00  next 2026-06-01 03:00\n"
       "r2  «Night «check»» every day at 09:00 (paused)  next -\n",
       "", {hello_line, routines_line}, "", {"TZ=America/New_York"}},
      {"none", {"routines"}, script({{"routines", R"({"result":{"type":"routines","data":[]}})"}}), 0, "", "",
       {hello_line, routines_line}},
      {"a reply of another kind", {"routines"}, script({{"routines", ok}}), 0, "", "", {hello_line, routines_line}},
  });
}

// Each setting word changes exactly one field of the bot; a value that does not read changes
// nothing and sends nothing after `hello`.
TEST(EverydayCommandsTest, SettingWordsPatchOneField) {
  const auto update = [](std::uint64_t id, BotPatch patch) {
    return request_line(id, Request{request::UpdateBot{"b1", std::move(patch)}});
  };
  // A fresh patch changes nothing until `set` touches it. A clearable field has three states: left
  // alone it is unchanged, emplace with a value sets it, and emplace without arguments clears it,
  // which goes out as null. For the plain fields null means unchanged instead, as the two cases
  // with the full wire form show.
  const auto with = [&](auto set) {
    BotPatch patch;
    set(patch);
    return std::vector<std::string>{hello_line, update(2, patch)};
  };
  // These cases expect `hello` and nothing more: the value is judged after the greeting but before
  // an update or a listing is sent. The usage errors at the end of the table differ, as they come
  // before `hello` too.
  const auto failing = [](std::string word, std::string value, std::string text) {
    return command_line_test::Case{word + " " + value, {word, "b1", value}, "{}", 1, "", "Error: " + text + "\n", {hello_line}};
  };
  // What a number reader refused, beneath what the word takes.
  const auto not_a_number = [&](std::string word, std::string value, std::string takes, std::string reason) {
    // `failing` adds "Error: " and the last line break, so the cause is joined on inside the text.
    // A cause appears where the number cannot be read at all; -3, nan and 1e400 are refused for
    // their value instead, so those cases call `failing` directly.
    return failing(word, value, word + ": «" + value + "» is not " + takes + "\n\nCaused by:\n    " + reason);
  };
  const std::string dollars = "an amount of US dollars such as 2.5, or none";
  const std::string tokens = "a whole number of tokens, or none";
  const std::string address = "a mail address such as post@example.com, or none";
  const std::string senders = "a list of senders, domains or words, separated by commas, or none";
  // The update is judged by success alone: this reply is of another kind than `ok`, and the
  // command still prints "ok".
  const std::string patched = script({{"update_bot", R"({"result":{"type":"spoken","data":"x"}})"}});
  const std::string acked = script({{"update_bot", ok}});
  const auto setting = [&](std::string word, std::string value, std::vector<std::string> sent) {
    return command_line_test::Case{word + " " + value, {word, "b1", value}, acked, 0, "ok\n", "", std::move(sent)};
  };

  Bot with_rules = bot("b1", "Scout", BotStatus::Idle, std::nullopt);
  // This is the very rule that `allow-domain` adds for example.com, so that case ends with two
  // equal rules: the command appends without looking for duplicates.
  with_rules.policy.rules = {{orbrand_policy::ActionClass::Send, "example.com", orbrand_policy::Decision::AllowLogged}};
  // The first bot bears the name b1 while its id is b0. The policy words go by id alone, so they
  // must pass it over and take the rules of the second, where `ask` would have stopped at the
  // first. For the same reason "Scout" is refused.
  const std::string listed = bots_json({bot("b0", "b1", BotStatus::Idle, std::nullopt), with_rules});
  const auto with_rule = [&](orbrand_policy::Rule rule) {
    BotPatch patch;
    // The patch carries a whole policy, not a change to one, so the present policy is copied in
    // first and the rule added at its end; with the new rule alone the old ones would be missing
    // from it. That is why these words list the bots first, and why the update has id 3.
    patch.policy = with_rules.policy;
    patch.policy->rules.push_back(std::move(rule));
    return std::vector<std::string>{hello_line, list_bots_line(2), update(3, patch)};
  };
  using orbrand_policy::ActionClass;
  using orbrand_policy::Decision;

  // "+.5", "1." and "25E-1" are read as 0.5, 1 and 2.5, but a blank, a comma or hex is refused.
  // 18446744073709551615 is the largest 64-bit count, and one more does not fit. Lists are cut at
  // each comma and trimmed: "a, ,b," gives four entries, two of them empty, and passes because a
  // and b are there. "none" empties `confidential` but is an ordinary entry in `browser-domains`.
  // An alias is sent with its blanks and capitals. A bad domain is refused before the listing, an
  // unknown class after it.
  run_cases({
      // The wire form itself for two of them: only the one field, the other clearable ones left out.
      {"daily none clears the budget", {"daily", "b1", "none"}, acked, 0, "ok\n", "",
       {hello_line, R"({"id":2,"method":"update_bot","params":{"id":"b1","patch":{"name":null,"role":null,"instructions":null,"policy":null,"daily_budget_usd":null,"browser_domains":null,"agent":null,"delegates":null,"rehearsal":null,"confidential":null,"redact_ids":null}}})"}},
      {"daily 2.5, any successful reply", {"daily", "b1", "2.5"}, patched, 0, "ok\n", "",
       {hello_line, R"({"id":2,"method":"update_bot","params":{"id":"b1","patch":{"name":null,"role":null,"instructions":null,"policy":null,"daily_budget_usd":2.5,"browser_domains":null,"agent":null,"delegates":null,"rehearsal":null,"confidential":null,"redact_ids":null}}})"}},
      setting("daily", "+.5", with([](BotPatch& p) { p.daily_budget_usd.emplace(0.5); })),
      setting("daily", "1.", with([](BotPatch& p) { p.daily_budget_usd.emplace(1.0); })),
      setting("daily", "25E-1", with([](BotPatch& p) { p.daily_budget_usd.emplace(2.5); })),
      not_a_number("daily", "abc", dollars, "invalid float literal"),
      not_a_number("daily", "", dollars, "cannot parse float from empty string"),
      not_a_number("daily", "2,5", dollars, "invalid float literal"),
      not_a_number("daily", " 2.5", dollars, "invalid float literal"),
      not_a_number("daily", ".", dollars, "invalid float literal"),
      not_a_number("daily", "1e", dollars, "invalid float literal"),
      not_a_number("daily", "0x10", dollars, "invalid float literal"),
      // A budget that cannot be meant is refused before it is sent: negative, or not a finite number.
      failing("daily", "-3", "daily: «-3» is not " + dollars),
      failing("daily", "-0.01", "daily: «-0.01» is not " + dollars),
      failing("daily", "nan", "daily: «nan» is not " + dollars),
      failing("daily", "inf", "daily: «inf» is not " + dollars),
      failing("daily", "-Infinity", "daily: «-Infinity» is not " + dollars),
      failing("daily", "1e400", "daily: «1e400» is not " + dollars),
      setting("daily", "0", with([](BotPatch& p) { p.daily_budget_usd.emplace(0.0); })),
      setting("budget", "+1000", with([](BotPatch& p) { p.run_token_budget.emplace(1000); })),
      setting("budget", "none", with([](BotPatch& p) { p.run_token_budget.emplace(); })),
      setting("budget", "18446744073709551615", with([](BotPatch& p) { p.run_token_budget.emplace(UINT64_MAX); })),
      not_a_number("budget", "-5", tokens, "invalid digit found in string"),
      not_a_number("budget", "+", tokens, "invalid digit found in string"),
      not_a_number("budget", "1.5", tokens, "invalid digit found in string"),
      not_a_number("budget", "", tokens, "cannot parse integer from empty string"),
      not_a_number("budget", "18446744073709551616", tokens, "number too large to fit in target type"),
      setting("rehearsal", "on", with([](BotPatch& p) { p.rehearsal = true; })),
      setting("rehearsal", "off", with([](BotPatch& p) { p.rehearsal = false; })),
      failing("rehearsal", "maybe", "rehearsal: «maybe» is not on or off"),
      failing("rehearsal", "On", "rehearsal: «On» is not on or off"),
      setting("redact-ids", "off", with([](BotPatch& p) { p.redact_ids = false; })),
      failing("redact-ids", "no", "redact-ids: «no» is not on or off"),
      setting("mail-alias", "none", with([](BotPatch& p) { p.mail_alias.emplace(); })),
      setting("mail-alias", "kari+bot@example.com", with([](BotPatch& p) { p.mail_alias.emplace("kari+bot@example.com"); })),
      setting("mail-alias", " Kari@Example.com ", with([](BotPatch& p) { p.mail_alias.emplace(" Kari@Example.com "); })),
      // An alias that is no address would hide all of the bot's mail; clearing it is "none".
      failing("mail-alias", "None", "mail-alias: «None» is not " + address),
      failing("mail-alias", "kari", "mail-alias: «kari» is not " + address),
      failing("mail-alias", "kari@localhost", "mail-alias: «kari@localhost» is not " + address),
      // A blank clears it, as "none" does.
      setting("mail-alias", " ", with([](BotPatch& p) { p.mail_alias.emplace(); })),
      failing("mail-alias", "kari@firma..no", "mail-alias: «kari@firma..no» is not " + address),
      setting("confidential", "a, ,b,", with([](BotPatch& p) { p.confidential = std::vector<std::string>{"a", "", "b", ""}; })),
      setting("confidential", "a.no, b.no", with([](BotPatch& p) { p.confidential = std::vector<std::string>{"a.no", "b.no"}; })),
      setting("confidential", "none", with([](BotPatch& p) { p.confidential = std::vector<std::string>{}; })),
      // Nothing but commas and blanks would empty the list as "none" does, unasked.
      failing("confidential", "", "confidential: «» is not " + senders),
      failing("confidential", " , ,", "confidential: « , ,» is not " + senders),
      setting("browser-domains", "none", with([](BotPatch& p) { p.browser_domains = std::vector<std::string>{"none"}; })),
      setting("browser-domains", " nav.no ,finn.no", with([](BotPatch& p) { p.browser_domains = std::vector<std::string>{"nav.no", "finn.no"}; })),
      {"allow-domain appends a rule, even one already there", {"allow-domain", "b1", "example.com"},
       script({{"list_bots", listed}, {"update_bot", ok}}), 0, "ok\n", "",
       with_rule({ActionClass::Send, "example.com", Decision::AllowLogged})},
      {"allow-domain with a domain and its sub-domains", {"allow-domain", "b1", "*.example.no"},
       script({{"list_bots", listed}, {"update_bot", ok}}), 0, "ok\n", "",
       with_rule({ActionClass::Send, "*.example.no", Decision::AllowLogged})},
      // Refused before the bots are listed: only `hello` went out.
      failing("allow-domain", "not a domain", "allow-domain: «not a domain» is not a mail domain such as example.com"),
      failing("allow-domain", "example", "allow-domain: «example» is not a mail domain such as example.com"),
      failing("allow-domain", "kari@example.com", "allow-domain: «kari@example.com» is not a mail domain such as example.com"),
      {"require-approval reads every class", {"require-approval", "b1", "finance"},
       script({{"list_bots", listed}, {"update_bot", ok}}), 0, "ok\n", "", with_rule({ActionClass::Finance, std::nullopt, Decision::Propose})},
      {"require-approval with an unknown class", {"require-approval", "b1", "x"}, script({{"list_bots", listed}}), 1, "",
       "Error: require-approval: «x» is not an action class (read, draft, internal, send, finance, destructive)\n",
       {hello_line, list_bots_line(2)}},
      {"allow-domain by a bot's name", {"allow-domain", "Scout", "example.com"}, script({{"list_bots", listed}}), 1, "",
       "Error: no bot Scout\n", {hello_line, list_bots_line(2)}},
      {"allow-domain with a list of another kind", {"allow-domain", "b1", "example.com"}, script({{"list_bots", ok}}), 1, "",
       "Error: no bots\n", {hello_line, list_bots_line(2)}},
      {"the daemon's error", {"rehearsal", "b1", "on"}, script({{"update_bot", R"({"error":"no bot b1"})"}}), 1, "",
       "Error: no bot b1\n", with([](BotPatch& p) { p.rehearsal = true; })},
      {"daily with one word", {"daily", "mybot"}, "{}", 1, "", "Error: usage: orbrandd daily <bot> <value>\n", {}},
      {"require-approval with one word", {"require-approval", "b1"}, "{}", 1, "",
       "Error: usage: orbrandd require-approval <bot> <value>\n", {}},
  });
}

}  // namespace
