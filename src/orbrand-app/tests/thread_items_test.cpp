// The thread's rows without a window: tool names turned into labels and icons, saved files named
// by notices (against real files, links and a deleted file), the tool-call line's marks across
// runs, the queued note, turn summaries and file sizes in both languages, and Markdown made safe
// from hostile answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_app/markdown.hpp"
#include "orbrand_app/thread_items.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
namespace model = tavik_core::model;
using orbrand::view::ToolCallLine;
using orbrand::view::RowKind;
using orbrand_i18n::Lang;

// Drives the functions that turn a transcript into thread rows with hand-built items, bots and
// actions, and compares the kind, mark, label or text they return. Small builders make the items,
// and times are given as offsets from this one instant, which is also the default start of a bot's
// run. The functions take a row as an index into the item list, so a row is one less than the seq
// used here. The saved-file tests work on real files in a temporary home, and the last tests turn
// Markdown into HTML or plain text.
const base::Instant start = *base::Instant::from_unix(1740816000);  // the run's start

// Negative seconds give a time before the run. The nanoseconds are placed on top of the whole
// second, so at(2, 1) is the smallest step past at(2).
base::Instant at(std::int64_t seconds_after_start, std::int64_t nanos = 0) {
  return *base::Instant::from_unix(start.unix_seconds() + seconds_after_start, nanos);
}

// Items are made at the run's start unless a test passes another time, which matters only where a
// row is weighed against the current run.
model::TranscriptItem item(std::int64_t seq, model::ItemContent content, base::Instant made = start) {
  model::TranscriptItem out;
  out.seq = seq;
  out.content = std::move(content);
  out.created_at = made;
  return out;
}

// The input is parsed from JSON text, so a test can write a tool's arguments as they would appear
// in a call.
model::ItemContent call(std::string id, std::string name, std::string_view input = "{}") {
  return model::ToolUse{.tool_use_id = std::move(id), .name = std::move(name),
                        .input = MUST(base::json::Value::parse(input))};
}
model::ItemContent result(std::string id, bool error = false) {
  return model::ToolResult{.tool_use_id = std::move(id), .is_error = error};
}
model::ItemContent notice(std::string text) { return model::Notice{.text = std::move(text)}; }
// Only the request id is filled in, because the row kind of a question is expected to follow from
// the prefix of that id.
model::ItemContent question(std::string id) {
  model::Question asked;
  asked.request.request_id = std::move(id);
  return asked;
}

// Passing std::nullopt gives a bot with no known run start, a case that is separate from its
// status: a bot can be Running and still lack one.
orbrand_ipc::Bot bot(orbrand_ipc::BotStatus status, std::optional<base::Instant> started = start) {
  orbrand_ipc::Bot made;
  made.id = "a";
  made.status = status;
  made.run_started_at = started;
  return made;
}

TEST(ThreadItemsTools, LabelsAndIcons) {
  struct Case {
    std::string name;
    std::string label;
    std::string icon;
  };
  // The mcp__orbrand__ prefix is dropped before the lookup, so both spellings of
  // gmail_create_draft agree. Mail services add their name in brackets, while teams_send gets the
  // bare label. Label and icon are found separately: browser_zoom has no label of its own and
  // shows its raw name, yet still gets the globe of the browser tools. A name with neither, such
  // as github_comment, keeps its raw name and the wrench.
  const std::vector<Case> cases = {
      {"gmail_list_inbox", "Looked through the inbox (Gmail)", "mail"},
      {"applemail_send", "Sending (Mail)", "send"},
      {"teams_send", "Sending", "send"},
      {"mcp__orbrand__gmail_create_draft", "Made a draft (Gmail)", "file-pen"},
      {"gmail_create_draft", "Made a draft (Gmail)", "file-pen"},
      {"testpost_read_message", "Read an email (Testpost)", "mail"},
      {"outlook_archive", "Archiving (Outlook)", "archive"},
      {"browser_click_at", "Clicked", "mouse-pointer-click"},
      {"browser_request_login", "Asked you to sign in", "log-in"},
      {"browser_snapshot", "Looked at the page", "globe"},
      {"browser_zoom", "browser_zoom", "globe"},
      {"github_comment", "github_comment", "wrench"},
      {"files_done", "Worked with a file", "wrench"},
      {"cases_note", "Worked in a case", "wrench"},
      {"pack_read", "Read in the pack", "wrench"},
      {"routines_create", "Set up a routine", "clock"},
      {"routines_list", "Checked the list", "clock"},
      {"memory_update", "Noted in memory", "brain"},
      {"memory_remember", "Noted in memory", "brain"},
      {"documents_save_attachment", "Saved an attachment", "wrench"},
      {"currency_rate", "Looked up an exchange rate", "wrench"},
      {"decide", "decide", "wrench"},
      // Shorter than the prefix.
      {"mcp__", "mcp__", "wrench"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orbrand::view::tool_label(Lang::En, c.name), c.label) << c.name;
    EXPECT_EQ(orbrand::view::tool_icon(c.name), c.icon) << c.name;
  }
  // Norwegian keeps the service after its own label.
  const std::string nb = orbrand::view::tool_label(Lang::Nb, "gmail_list_inbox");
  // Only the suffix and the difference from English are checked, so the Norwegian wording can
  // change without breaking this test.
  EXPECT_TRUE(nb.ends_with(" (Gmail)")) << nb;
  EXPECT_NE(nb, "Looked through the inbox (Gmail)");
}

// Gives each test a fresh home with one real file, a file outside that home, a link that works and
// a link whose target does not exist.
class SavedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "Documents");
    std::ofstream(home_ / "Documents/report.pdf") << "pdf";
    std::ofstream(dir_.path() / "outside.txt") << "x";
    fs::create_symlink(home_ / "Documents/report.pdf", home_ / "link.pdf");
    // Creating a link does not need its target, so this one exists as a directory entry while
    // following it finds nothing.
    fs::create_symlink(home_ / "gone.pdf", home_ / "dangling.pdf");
  }
  // The default argument stands for the test's own home. A null pointer is passed on as it is and
  // means that there is no HOME, so the two must not be swapped.
  std::optional<fs::path> saved(const std::string& text, const char* home = "") {
    return orbrand::view::saved_file(text, home != nullptr && *home == '\0' ? home_.c_str() : home);
  }

  testing_support::TempHome dir_;
  fs::path home_;
};

TEST_F(SavedFiles, PathsFromNoticeTexts) {
  const std::string outside = (dir_.path() / "outside.txt").string();
  const std::string report = (home_ / "Documents/report.pdf").string();
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // A path counts only in a text that opens with one of the two emoji. A ~/ path is looked for
  // first and runs to the end of the text, so words after it become part of the file name and the
  // file is not found; white space at the end is dropped. The path returned for a link is the
  // link's own, not its target's. Bytes that are not UTF-8 give no path, even where the dots would
  // lead back to a real file.
  const std::vector<Case> cases = {
      {"📄 Saved ~/Documents/report.pdf", report},
      {"📎 Attached " + outside, outside},
      {"📄 Saved ~/Documents/report.pdf  \n", report},
      {"Saved ~/Documents/report.pdf", std::nullopt},
      {"Attached " + outside, std::nullopt},
      {"📄 ~/Documents/report.pdf and " + outside, std::nullopt},  // the ~/ path runs to the end
      {"📎 " + outside + " then ~/Documents/report.pdf", report},     // ~/ wins over " /"
      {"📄 Saved ~/link.pdf", (home_ / "link.pdf").string()},        // a link is followed
      {"📄 Saved ~/dangling.pdf", std::nullopt},
      {"📄 Saved ~/Documents/missing.pdf", std::nullopt},
      {"📄 no path at all", std::nullopt},
      {"📄Saved/nothing", std::nullopt},
      {"📄", std::nullopt},
      {"", std::nullopt},
      {"📄 Saved ~/\xff\xfe/../Documents/report.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = saved(c.text);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.path) << c.text;
  }
  // Without a usable HOME a ~/ path names nothing; an absolute one still does.
  EXPECT_EQ(saved("📄 Saved ~/Documents/report.pdf", nullptr), std::nullopt);
  // A home directory that is not valid UTF-8 is treated like a missing one.
  EXPECT_EQ(saved("📄 Saved ~/Documents/report.pdf", "/tmp/\xff"), std::nullopt);
  EXPECT_EQ(saved("📎 At " + outside, nullptr), fs::path(outside));
}

TEST_F(SavedFiles, AnyBytesAfterTheEmojiCreateNothing) {
  // The entries are counted before and after, since a lookup that made a file or directory in the
  // home would change the number.
  const auto entries = std::distance(fs::directory_iterator(home_), fs::directory_iterator());
  // The s suffix keeps the null byte inside the first text; a plain literal would end there. The
  // other texts try a name longer than file systems commonly allow, a path below something that is
  // not a directory, dots that climb out of /proc, and a star that must not be expanded.
  for (const std::string& text : {"📄 ~/new/../../x\0y"s, "📄 ~/" + std::string(5000, 'a'), "📎 /dev/null/x"s,
                                 "📎 /proc/self/../../etc/passwd-no"s, "📄 ~/*"s}) {
    // The length is printed instead of the text, which may hold a null byte or thousands of
    // letters.
    EXPECT_EQ(saved(text), std::nullopt) << text.size();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()),
            entries);
}

TEST_F(SavedFiles, TheBadgeMovesToTheEarlierFileWhenTheLaterGoes) {
  // last_saved_file and row_kind take no home argument, so the home has to come from the
  // environment here.
  testing_support::ScopedEnv home("HOME", home_.c_str());
  std::ofstream(home_ / "later.txt") << "later";
  const std::vector<model::TranscriptItem> items = {
      item(1, notice("📄 Saved ~/Documents/report.pdf")), item(2, notice("plain notice")),
      item(3, notice("📄 Saved ~/later.txt")), item(4, notice("📄 Saved ~/never-made.txt"))};
  // The result is an index into the list. Row 3 is newer but its file was never made, so the
  // search goes back to row 2.
  EXPECT_EQ(orbrand::view::last_saved_file(items), 2u);
  EXPECT_EQ(orbrand::view::row_kind(items, 2), RowKind::SavedFile);
  // Nothing in the transcript changes here, only the disk. The same call now gives row 0, and row
  // 2 turns back into an ordinary item, so an answer kept from before the removal would be wrong.
  fs::remove(home_ / "later.txt");
  EXPECT_EQ(orbrand::view::last_saved_file(items), 0u);
  EXPECT_EQ(orbrand::view::row_kind(items, 2), RowKind::Item);
  fs::remove(home_ / "Documents/report.pdf");
  EXPECT_EQ(orbrand::view::last_saved_file(items), std::nullopt);
}

TEST(ThreadItemsRows, KindByItem) {
  struct Case {
    model::ItemContent content;
    RowKind kind;
  };
  // For questions the prefix with its colon decides, even with nothing after it: "confirm:" is a
  // confirmation and "login:" a login, but "login" without the colon draws nothing, like any other
  // question. Tool results and thinking have no row of their own. A notice naming a file that does
  // not exist is still shown, as a plain item.
  const std::vector<Case> cases = {
      {model::User{.text = "hi"}, RowKind::Item},
      {model::Assistant{.text = "**hi**"}, RowKind::Item},
      {call("t1", "gmail_send"), RowKind::ToolCall},
      {result("t1"), RowKind::Empty},
      {model::Thinking{.text = "hm"}, RowKind::Empty},
      {model::Approval{.request_id = "p1"}, RowKind::Approval},
      {question("confirm:"), RowKind::Confirmation},
      {question("confirm:send-42"), RowKind::Confirmation},
      {question("confir"), RowKind::Empty},
      {question("login:"), RowKind::Login},
      {question("login:example.com"), RowKind::Login},
      {question("login"), RowKind::Empty},
      {question("abcde"), RowKind::Empty},
      {question("which"), RowKind::Empty},
      {notice("📄 Saved ~/does-not-exist-here.txt"), RowKind::Item},
      {notice("Done"), RowKind::Item},
      {model::TurnSummary{}, RowKind::Item},
      {model::RuleProposal{.rule = "r"}, RowKind::Item},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<model::TranscriptItem> items = {item(1, cases[i].content)};
    EXPECT_EQ(orbrand::view::row_kind(items, 0), cases[i].kind) << i;
  }
  // An empty list has no row 0, and the call must answer Empty instead of reading past the end.
  EXPECT_EQ(orbrand::view::row_kind({}, 0), RowKind::Empty);
}

TEST(ThreadItemsRows, ToolCallMarksAcrossRuns) {
  // An earlier run left t0 unanswered; the current run (started at `start`) has t1 failed, t2
  // done, and t3 waiting. The result of t2 comes before a second call with the same id.
  const std::vector<model::TranscriptItem> items = {
      item(1, call("t0", "gmail_read_message"), at(-600)),
      item(2, model::TurnSummary{}, at(-590)),
      item(3, model::User{.text = "again"}, at(-1)),
      item(4, call("t1", "testpost_read_message", R"({"id":"m1"})"), at(1)),
      item(5, result("t1", true), at(2)),
      item(6, call("t2", "testpost_list_inbox", R"({"query":"invoices"})"), at(3)),
      item(7, result("t2"), at(4)),
      item(8, call("t3", "gmail_send", R"({"to":["a@example.com"]})"), at(5)),
      item(9, call("t2", "testpost_list_inbox"), at(6)),
  };
  // Built once from the whole transcript and then handed to each row, so that a call can be
  // matched with a result that comes after it.
  const orbrand::view::ToolResults results(items);
  const auto running = bot(orbrand_ipc::BotStatus::Running);
  const auto idle = bot(orbrand_ipc::BotStatus::Idle, std::nullopt);
  using Mark = ToolCallLine::Mark;
  struct Case {
    std::size_t row;
    const orbrand_ipc::Bot* bot;
    Mark mark;
    bool running;
    std::string label;
  };
  // Row 0 has no answer and dates from 600 seconds before the run, so it gets no mark even though
  // the bot is running. Row 8 reuses the id t2, but the result in row 6 comes before it and
  // belongs to row 5, so row 8 is still waiting. A waiting call shows as running only with a
  // running bot; with an idle bot or none, row 7 loses both the mark and the present-tense label.
  // A failure stays visible without a bot.
  const std::vector<Case> cases = {
      {0, &running, Mark::None, false, "Read an email (Gmail)"},
      {3, &running, Mark::Failed, false, "Read an email (Testpost)"},
      {5, &running, Mark::Done, false, "Looked through the inbox (Testpost)"},
      {7, &running, Mark::Running, true, orbrand::view::tool_now(Lang::En, "gmail_send")},
      {8, &running, Mark::Running, true, orbrand::view::tool_now(Lang::En, "testpost_list_inbox")},
      {7, &idle, Mark::None, false, "Sending (Gmail)"},
      {7, nullptr, Mark::None, false, "Sending (Gmail)"},
      {3, nullptr, Mark::Failed, false, "Read an email (Testpost)"},
  };
  for (const auto& c : cases) {
    const auto line = orbrand::view::tool_call_line(items, c.row, results, c.bot, {}, Lang::En);
    EXPECT_EQ(line.mark, c.mark) << c.row;
    EXPECT_EQ(line.running, c.running) << c.row;
    EXPECT_EQ(line.label, c.label) << c.row;
  }
  // The argument shown is picked out of the call's input: the query for an inbox search, the
  // recipient for a send.
  const auto inbox = orbrand::view::tool_call_line(items, 5, results, &running, {}, Lang::En);
  EXPECT_EQ(inbox.icon, "mail");
  EXPECT_EQ(inbox.argument, "invoices");
  EXPECT_EQ(orbrand::view::tool_call_line(items, 7, results, &running, {}, Lang::En).argument, "a@example.com");
  // A row that is not a tool call draws an empty line.
  EXPECT_EQ(orbrand::view::tool_call_line(items, 1, results, &running, {}, Lang::En), ToolCallLine{});
}

TEST(ThreadItemsRows, ACallThatMadeAProposalIsDoneWhenTheProposalIsCarriedOut) {
  // Two sends run side by side, each answered with its own proposal; a read's answer happens to
  // hold a bracketed word that is the tail of a send's id, but the read made no proposal.
  const auto answered = [](std::string id, std::string text) {
    return model::ToolResult{.tool_use_id = std::move(id), .content = std::move(text)};
  };
  // The answers arrive in another order than the calls, s2 before s1, so matching by position
  // would give each send the other's proposal. The read's answer holds (aaaaaa), the same word as
  // in the answer to s1, and must not be tied to that action.
  const std::vector<model::TranscriptItem> items = {
      item(1, call("s1", "mcp__orbrand__testpost_send")),
      item(2, call("s2", "mcp__orbrand__testpost_send")),
      item(3, call("r1", "testpost_read_message")),
      item(4, answered("r1", "Re: the invoice (aaaaaa)")),
      item(5, answered("s2", "Queued for the user's approval (bbbbbb): Mail to Ann. Nothing has been done yet")),
      item(6, answered("s1", "Allowed by the user's rules (aaaaaa): Mail to Bo goes out in 30 seconds")),
  };
  const orbrand::view::ToolResults results(items);
  // The id is both the key of the map and a field of the action, so the pair is made from one
  // value to keep them equal.
  const auto action = [](std::string id, orbrand_ipc::ActionStatus status) {
    orbrand_ipc::Action made;
    made.id = std::move(id);
    made.tool = "testpost_send";
    made.status = status;
    return std::pair{made.id, made};
  };
  using Mark = ToolCallLine::Mark;
  using Status = orbrand_ipc::ActionStatus;
  struct Case {
    std::string name;
    Status first;
    Status second;
    Mark s1;
    Mark s2;
  };
  // Once a proposal is found, its status replaces the mark that the tool result alone would give.
  // Only Done and Failed produce a mark. The other statuses leave the line blank, because an
  // answered call only means that the proposal was made, not that the mail went out.
  const std::vector<Case> cases = {
      {"both wait", Status::Scheduled, Status::Pending, Mark::None, Mark::None},
      {"being carried out", Status::Executing, Status::Executing, Mark::None, Mark::None},
      {"one sent, one failed", Status::Done, Status::Failed, Mark::Done, Mark::Failed},
      {"taken back, set aside", Status::Rejected, Status::Expired, Mark::None, Mark::None},
      {"rehearsed, or lost in a stop", Status::Simulated, Status::Uncertain, Mark::None, Mark::None},
  };
  const auto idle = bot(orbrand_ipc::BotStatus::Idle, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers quote just the end of an action's id: (aaaaaa) belongs to 0193-first-aaaaaa and
    // (bbbbbb) to 0193-second-bbbbbb.
    const orbrand::view::ActionsById actions = {action("0193-first-aaaaaa", c.first),
                                                action("0193-second-bbbbbb", c.second)};
    EXPECT_EQ(orbrand::view::tool_call_line(items, 0, results, &idle, actions, Lang::En).mark, c.s1);
    EXPECT_EQ(orbrand::view::tool_call_line(items, 1, results, &idle, actions, Lang::En).mark, c.s2);
    // The read stays done in each case, even while the first action is Scheduled and would blank
    // it if the bracketed word alone were trusted.
    EXPECT_EQ(orbrand::view::tool_call_line(items, 2, results, &idle, actions, Lang::En).mark, Mark::Done);
  }
  // A proposal the window does not hold leaves the call's own mark; the label is the call's.
  const auto unknown = orbrand::view::tool_call_line(items, 0, results, &idle, {}, Lang::En);
  EXPECT_EQ(unknown.mark, Mark::Done);
  EXPECT_EQ(unknown.label, "Sending (Testpost)");
}

TEST(ThreadItemsRows, QueuedNote) {
  const auto running = bot(orbrand_ipc::BotStatus::Running);
  struct Case {
    orbrand_ipc::Bot bot;
    base::Instant sent;
    bool queued;
  };
  // A message counts as queued when it was made more than two seconds after the start of the
  // current run. Exactly two seconds is not enough, and one nanosecond more is. An idle bot, or a
  // running one with no known start, has nothing to queue behind.
  const std::vector<Case> cases = {
      {running, at(1), false},
      {running, at(2), false},
      {running, at(2, 1), true},
      {running, at(3), true},
      {running, at(-5), false},
      {bot(orbrand_ipc::BotStatus::Idle), at(3), false},
      {bot(orbrand_ipc::BotStatus::Running, std::nullopt), at(3), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(orbrand::view::queued(&cases[i].bot, item(1, model::User{.text = "x"}, cases[i].sent)), cases[i].queued)
        << i;
  }
  EXPECT_FALSE(orbrand::view::queued(nullptr, item(1, model::User{.text = "x"}, at(3))));
}

TEST(ThreadItemsRows, TurnSummaries) {
  struct Case {
    std::optional<std::uint64_t> duration_ms;
    std::optional<double> cost_usd;
    bool is_error;
    Lang lang;
    std::string mark;
    std::string text;
  };
  // Duration and cost are each left out when absent, and the dot between them appears only when
  // both are there. A duration of 0 is present, so it is written as 0.0 s. 12345 ms becomes 12.3
  // s, with a comma in Norwegian, while the cost keeps its point and four decimals in both
  // languages. The mark depends on the error flag alone.
  const std::vector<Case> cases = {
      {12345, 0.5, false, Lang::En, "✓", "12.3 s · $0.5000"},
      {12345, 0.5, false, Lang::Nb, "✓", "12,3 s · $0.5000"},
      {0, std::nullopt, true, Lang::En, "✗", "0.0 s"},
      {std::nullopt, 0.01234, false, Lang::Nb, "✓", "$0.0123"},
      {std::nullopt, std::nullopt, false, Lang::En, "✓", ""},
      {std::nullopt, std::nullopt, true, Lang::Nb, "✗", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    model::TurnSummary summary;
    summary.duration_ms = cases[i].duration_ms;
    summary.cost_usd = cases[i].cost_usd;
    summary.is_error = cases[i].is_error;
    const auto line = orbrand::view::summary_line(summary, cases[i].lang);
    EXPECT_EQ(line.mark, cases[i].mark) << i;
    EXPECT_EQ(line.text, cases[i].text) << i;
  }
}

TEST(ThreadItemsFiles, SizesAndPictures) {
  // Kilobytes are rounded up, so 1 byte shows as 1 KB and 1025 bytes as 2 KB. Megabytes begin at
  // exactly 1048576 bytes and have one decimal: 1572864 / 1048576 is 1.5. One byte below that
  // limit still reads 1024 KB.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 KB"},          {1, "1 KB"},          {1024, "1 KB"},         {1025, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"},     {10 * 1048576ull, "10.0 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(orbrand::view::file_size_text(bytes), text) << bytes;
  // The type is compared with its letter case, so image/heic is left out but image/HEIC is not.
  // The slash is needed too: a bare "image" is no picture.
  for (const auto& [type, picture] : std::vector<std::pair<std::string, bool>>{
           {"image/png", true}, {"image/jpeg", true}, {"image/heic", false}, {"image/HEIC", true},
           {"application/pdf", false}, {"image", false}, {"", false}}) {
    EXPECT_EQ(orbrand::view::shown_as_picture(type), picture) << type;
  }
}

TEST(ThreadMarkdown, ExtensionsAndSafety) {
  struct Case {
    std::string markdown;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Tables, strikethrough and bare web addresses are turned into HTML. Raw HTML tags are dropped
  // while the prose around them stays. An image is replaced by its alternative text, also when one
  // image is nested in another, so that showing an answer loads nothing. Links to javascript,
  // file, ftp and data addresses lose the address but keep their words.
  const std::vector<Case> cases = {
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", {"<table", "<td>1</td>"}, {}},
      {"~~gone~~", {"<del>gone</del>"}, {}},
      {"see https://example.com/x now", {R"(<a href="https://example.com/x">)"}, {}},
      {"[site](https://example.com)", {R"(<a href="https://example.com">site</a>)"}, {}},
      {"<script>alert(1)</script>", {}, {"<script"}},
      {"before <img src=\"http://127.0.0.1:9/pixel\"> after", {"before", "after"}, {"<img", "127.0.0.1"}},
      {"![secret](file:///etc/passwd)", {"secret"}, {"<img", "/etc/passwd"}},
      {"![a ![b](http://x/b.png)](http://x/a.png)", {"a", "b"}, {"<img", "http://x"}},
      {"[click](javascript:alert(1))", {"click"}, {"javascript"}},
      {"[local](file:///etc/passwd)", {"local"}, {"/etc/passwd"}},
      {"[other](ftp://example.com/f)", {"other"}, {"ftp:"}},
      {"[data](data:text/html,x)", {"data"}, {"data:text"}},
      {"<a href=\"http://127.0.0.1:9/\">x</a>", {}, {"<a href=\"http://127.0.0.1"}},
  };
  for (const auto& c : cases) {
    const auto made = orbrand::markdown::to_html(c.markdown);
    // The input must still count as Markdown here; falling back to plain text would meet many of
    // the "lacks" checks without testing the filter.
    EXPECT_TRUE(made.rich) << c.markdown;
    for (const auto& part : c.has) EXPECT_NE(made.text.find(part), std::string::npos) << c.markdown << " → " << made.text;
    for (const auto& part : c.lacks) EXPECT_EQ(made.text.find(part), std::string::npos) << c.markdown << " → " << made.text;
  }
}

TEST(ThreadMarkdown, HostileSizesBecomePlainText) {
  // Each text is refused for its own reason: a line of over five million bytes that opens list
  // after list, 200 nested quotes, a list that grows deeper line by line, and bytes that are not
  // UTF-8.
  std::vector<std::string> hostile;
  std::string lists;
  while (lists.size() < 5u << 20) lists += "* + ";
  hostile.push_back(lists + "x\n");
  std::string quotes;
  for (int i = 0; i < 200; ++i) quotes += "> ";
  hostile.push_back(quotes + "deep\n");
  // Nesting built over lines, each within the per-line limit.
  std::string stairs;
  // Line i is indented by 2 * i spaces, which puts the last item 80 levels deep. The whole text is
  // only 6640 bytes, so it is the depth and not the size that has to be noticed.
  for (int i = 0; i < 80; ++i) stairs += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
  hostile.push_back(stairs);
  hostile.push_back("bad \xff\xfe bytes");
  for (const auto& text : hostile) {
    const auto made = orbrand::markdown::to_html(text);
    EXPECT_FALSE(made.rich) << text.substr(0, 40);
    // The plain text is cut as well: at most 65536 bytes and three more, which the five-megabyte
    // input would otherwise exceed by far.
    EXPECT_LE(made.text.size(), 64u * 1024 + 3);
    EXPECT_EQ(made.text.find('<'), std::string::npos);
  }
  // A long answer of ordinary prose stays Markdown.
  std::string prose;
  // 2000 paragraphs of 28 bytes make 56000 bytes, a long answer with no deep nesting.
  for (int i = 0; i < 2000; ++i) prose += "A line with **bold** text.\n\n";
  EXPECT_TRUE(orbrand::markdown::to_html(prose).rich);
}

}  // namespace
