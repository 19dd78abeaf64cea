// The activity line of a working bot and the tool texts it is made of, in both languages where
// the catalogues differ.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "testing/must.hpp"

namespace {

namespace model = tavik_core::model;
using orbrand::view::activity_counts;
using orbrand::view::activity_line;
using orbrand::view::ActivityLine;
using orbrand::view::elapsed_text;
using orbrand::view::key_argument;
using orbrand::view::run_items;
using orbrand::view::service_of;
using orbrand::view::Thread;
using orbrand::view::tool_now;
using orbrand_i18n::Lang;

// 08:00:00 UTC. Times in these tests are offsets from this instant, so a case can say "3 s before
// the run" as -3 and an elapsed time can be read straight off the offset.
const base::Instant start = *base::Instant::from_unix(1740816000);  // the run's start

// A negative offset gives an instant before the run began, which is how items of an earlier run
// are made.
base::Instant at(std::int64_t seconds_after_start) {
  return *base::Instant::from_unix(start.unix_seconds() + seconds_after_start);
}

// std::string's count constructor repeats a single char, so a character of two bytes such as "ø"
// has to be appended as a whole string.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The sequence number and the creation time are set independently. With `made` left out the item
// is created exactly at the run's start, so it falls inside the run of a bot that started at
// `start`.
model::TranscriptItem item(std::int64_t seq, model::ItemContent content, std::int64_t made = 0) {
  model::TranscriptItem made_item;
  made_item.seq = seq;
  made_item.content = std::move(content);
  made_item.created_at = at(made);
  return made_item;
}

model::ItemContent user(std::string text = "hello") { return model::User{.text = std::move(text)}; }
// The default input is an empty object, in which key_argument finds nothing. The activity line
// then ends after the tool text, without guillemets.
model::ItemContent call(std::string id, std::string name, std::string_view input = "{}") {
  return model::ToolUse{.tool_use_id = std::move(id), .name = std::move(name), .input = json(input)};
}
// The id is the one link to a call. The cases below use both a matching id and a foreign one,
// "t0".
model::ItemContent result(std::string id) { return model::ToolResult{.tool_use_id = std::move(id)}; }

// Leaving the argument out gives a bot that started at `start`, while passing std::nullopt gives a
// running bot without a start time. The two take different paths in run_items and in the elapsed
// time.
orbrand_ipc::Bot running_bot(std::optional<base::Instant> started = start) {
  orbrand_ipc::Bot bot;
  bot.id = "a";
  bot.name = "Mail";
  bot.status = orbrand_ipc::BotStatus::Running;
  bot.run_started_at = started;
  return bot;
}

// The service is the part before the first underscore, compared with case. "gmail" has no
// underscore and "Gmail_send" has the wrong case, so both give nothing. The gateway's prefix is
// not removed here, unlike in key_argument and tool_now.
TEST(Activity, ServiceOf) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"gmail_send", "Gmail"},          {"outlook_list_inbox", "Outlook"}, {"testpost_read_message", "Testpost"},
      {"applemail_archive", "Mail"},    {"gmail", std::nullopt},           {"teams_send", std::nullopt},
      {"Gmail_send", std::nullopt},     {"", std::nullopt},                {"mcp__orbrand__gmail_send", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(service_of(name), want) << name;
}

TEST(Activity, KeyArgument) {
  // The two lengths stand on either side of the limit: 45 characters pass whole, while 46 are cut
  // to 44 plus an ellipsis, which is again 45 characters.
  const std::string forty_five(45, 'x');
  const std::string forty_six(46, 'x');
  struct Case {
    std::string_view what;
    std::string_view name;
    std::string input;
    std::optional<std::string> want;
  };
  // The tool name picks which keys are read. Inbox, send, draft and currency tools look at their
  // own keys and do not fall back: a blank currency beside a name still gives nothing. Other tools
  // take the first non-blank text in a fixed order, where save_as and name come before title and
  // label comes before query. An empty list of recipients after numbers are dropped gives "",
  // which is not the same as std::nullopt. Length is counted in characters: 46 "ø" are 92 bytes,
  // and 44 of them are kept. "\r\n" turns into two spaces, one for each character.
  const std::vector<Case> cases = {
      {"inbox query, trimmed", "gmail_list_inbox", R"({"query":"  from:kari  ","since":"2025-01-01"})", "from:kari"},
      {"inbox: blank query, since and before", "gmail_list_inbox", R"({"query":" ","since":"1 Mar","before":"5 Mar"})",
       "1 Mar – 5 Mar"},
      {"inbox: only since", "gmail_list_inbox", R"({"since":"1 Mar"})", "1 Mar –"},
      {"inbox: only before", "outlook_list_inbox", R"({"before":"5 Mar","since":"  "})", "– 5 Mar"},
      {"inbox: nothing", "gmail_list_inbox", R"({"title":"x"})", std::nullopt},
      {"send: a string untrimmed", "gmail_send", R"({"to":" kari@example.com "})", " kari@example.com "},
      {"send: an empty string", "gmail_send", R"({"to":""})", ""},
      {"send: a list joined", "outlook_send", R"({"to":["a@example.com",3,"b@example.com"]})",
       "a@example.com, b@example.com"},
      {"send: a list of numbers", "gmail_send", R"({"to":[1,2]})", ""},
      {"send: no to", "gmail_send", R"({"title":"x"})", std::nullopt},
      {"send: to an object", "gmail_send", R"({"to":{"a":1}})", std::nullopt},
      {"draft", "gmail_create_draft", R"({"to":["kari@example.com"],"title":"x"})", "kari@example.com"},
      {"currency upper-cased", "currency_rate", R"({"currency":" eur "})", "EUR"},
      {"currency blank", "currency_rate", R"({"currency":"  ","name":"x"})", std::nullopt},
      {"first non-blank in order", "files_save", R"({"title":"T","name":" ","save_as":"out.pdf"})", "out.pdf"},
      {"name before title", "memory_remember", R"({"title":"T","name":"N"})", "N"},
      {"url", "browser_open", R"({"url":"https://example.com"})", "https://example.com"},
      {"label then query", "x_y", R"({"query":"q","label":"L"})", "L"},
      {"a number is not text", "x_y", R"({"name":5})", std::nullopt},
      {"not an object", "gmail_send", R"(["to"])", std::nullopt},
      {"a string input", "x_y", R"("name")", std::nullopt},
      {"45 characters whole", "x_y", "{\"name\":\"" + forty_five + "\"}", forty_five},
      {"46 cut to 44 and an ellipsis", "x_y", "{\"name\":\"" + forty_six + "\"}", std::string(44, 'x') + "…"},
      {"46 letters of two bytes", "x_y", "{\"name\":\"" + repeat("ø", 46) + "\"}", repeat("ø", 44) + "…"},
      {"line breaks become spaces", "x_y", R"({"title":"one\ntwo\r\nthree"})", "one two  three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    EXPECT_EQ(key_argument(c.name, json(c.input)), c.want);
    // The gateway's prefix changes nothing.
    EXPECT_EQ(key_argument("mcp__orbrand__" + std::string(c.name), json(c.input)), c.want);
  }
}

// The text comes from the tool's family or its verb, and the service is added in brackets when
// service_of knows the prefix. "files_save" gets the family's text but a bare "save" gets the
// verb's. "teams_send" keeps the mail text without a service, and "gmail_frobnicate" gets the
// general text with one.
TEST(Activity, ToolNow) {
  const std::vector<std::pair<std::string_view, std::string_view>> english = {
      {"gmail_read_message", "Reading an email (Gmail)"},
      {"outlook_send", "Preparing a mail (Outlook)"},
      {"applemail_list_inbox", "Looking through the inbox (Mail)"},
      {"testpost_list_inbox", "Looking through the inbox (Testpost)"},
      {"gmail_create_draft", "Making a draft (Gmail)"},
      {"browser_click", "Using its browser"},
      {"files_done", "Working with a file"},
      {"cases_note", "Working in a case"},
      {"pack_read", "Reading in the pack"},
      {"memory_update", "Noting in memory"},
      {"memory_remember", "Noting in memory"},
      {"currency_rate", "Looking up an exchange rate"},
      {"files_save", "Working with a file"},
      {"gmail_archive", "Archiving (Gmail)"},
      {"gmail_read_attachment", "Reading an attachment (Gmail)"},
      {"gmail_save_attachment", "Saving an attachment (Gmail)"},
      {"teams_send", "Preparing a mail"},
      {"save", "Saving a file"},
      {"nounderscore", "Using a tool"},
      {"gmail_frobnicate", "Using a tool (Gmail)"},
  };
  for (const auto& [name, want] : english) {
    EXPECT_EQ(tool_now(Lang::En, name), want) << name;
    // With the prefix in front, service_of alone would find nothing, so an equal result shows that
    // the prefix is taken off before the service is looked up.
    EXPECT_EQ(tool_now(Lang::En, "mcp__orbrand__" + std::string(name)), want) << name;
  }
  // The other language's own texts, with the same service rule.
  EXPECT_EQ(tool_now(Lang::Nb, "gmail_read_message"),
            orbrand_i18n::format(Lang::Nb, "app.tools.with_service",
                                 {{"what", orbrand_i18n::lookup(Lang::Nb, "app.tools.now.read_message")},
                                  {"service", "Gmail"}}));
  // The comparison above would also hold if both sides fell back to English, so this one checks
  // that the two catalogues really give different texts.
  EXPECT_NE(tool_now(Lang::Nb, "browser_click"), tool_now(Lang::En, "browser_click"));
}

TEST(Activity, RunItems) {
  // The offsets surround the cutoff of two seconds before the start: -3 falls outside it and -1
  // inside. The turn summary at number 2 is the boundary used when the bot has no start time.
  const std::vector<model::TranscriptItem> items = {
      item(1, user("old"), -60), item(2, model::TurnSummary{}, -50), item(3, user("3 s before"), -3),
      item(4, user("1 s before"), -1), item(5, call("t1", "gmail_send"), 4),
  };
  // Reduces a run to its sequence numbers, so that a failed comparison prints which items were
  // kept.
  const auto seqs = [](std::span<const model::TranscriptItem> run) {
    std::vector<std::int64_t> out;
    for (const auto& i : run) out.push_back(i.seq);
    return out;
  };
  // The run starts at 0 and the cutoff is -2, so item 3 at -3 is left out and item 4 at -1 is
  // kept. The slack lets in the user's message that was made just before the run began.
  EXPECT_EQ(seqs(run_items(items, running_bot())), (std::vector<std::int64_t>{4, 5}));
  // Exactly two seconds before still counts.
  EXPECT_EQ(seqs(run_items(items, running_bot(at(-1)))), (std::vector<std::int64_t>{3, 4, 5}));
  // Without a start: after the last turn summary, or everything without one.
  EXPECT_EQ(seqs(run_items(items, running_bot(std::nullopt))), (std::vector<std::int64_t>{3, 4, 5}));
  // Dropping the first two items removes the turn summary, so there is no boundary left and the
  // whole span is the run.
  EXPECT_EQ(seqs(run_items(std::span(items).subspan(2), running_bot(std::nullopt))),
            (std::vector<std::int64_t>{3, 4, 5}));
  // Here the turn summary is the last item, so nothing follows it and the run is empty.
  EXPECT_EQ(seqs(run_items(std::span(items).first(2), running_bot(std::nullopt))), (std::vector<std::int64_t>{}));
  // A start after every item: an empty run.
  EXPECT_TRUE(run_items(items, running_bot(at(100))).empty());
  EXPECT_TRUE(run_items({}, running_bot()).empty());
}

TEST(Activity, Line) {
  // The streamed text is empty unless given. Any text there outranks the items, as the streaming
  // case shows.
  const auto thread = [](std::vector<model::TranscriptItem> items, std::string streamed = {}) {
    Thread t;
    t.items = std::move(items);
    t.streamed = std::move(streamed);
    return t;
  };
  struct Case {
    std::string_view what;
    std::optional<Thread> thread;
    std::optional<ActivityLine> want;
  };
  // Each expected line holds the text, the number of tool calls in the run and the seconds since
  // the start. The last item that is not a user message decides the text, unless text is being
  // streamed. Ids are not paired: a result for "t0" after the call "t1" still reads as something
  // that came back. An approval counts as such too, but adds no step. The call at -30 lies before
  // the cutoff, so it gives neither text nor step.
  const std::vector<Case> cases = {
      {"no thread held", std::nullopt, ActivityLine{"Starting and reading your message…", 0, 5}},
      {"only the user's message", thread({item(1, user(), 0)}), ActivityLine{"Starting and reading your message…", 0, 5}},
      {"streaming wins over a call", thread({item(1, call("t1", "gmail_send", R"({"to":"k@example.com"})"), 1)}, "Dear"),
       ActivityLine{"Writing the answer…", 1, 5}},
      {"a call with its result", thread({item(1, call("t1", "gmail_send"), 1), item(2, result("t1"), 2)}),
       ActivityLine{"Working on what came back…", 1, 5}},
      {"a call without result, with argument",
       thread({item(1, call("t1", "mcp__orbrand__testpost_list_inbox", R"({"query":"invoices"})"), 1)}),
       ActivityLine{"Looking through the inbox (Testpost): «invoices»…", 1, 5}},
      {"a call without argument", thread({item(1, call("t1", "browser_click"), 1)}), ActivityLine{"Using its browser…", 1, 5}},
      {"a list of numbers gives empty guillemets", thread({item(1, call("t1", "gmail_send", R"({"to":[1]})"), 1)}),
       ActivityLine{"Preparing a mail (Gmail): «»…", 1, 5}},
      {"a newer user message does not hide the call",
       thread({item(1, call("t1", "gmail_read_message"), 1), item(2, user("also this"), 2)}),
       ActivityLine{"Reading an email (Gmail)…", 1, 5}},
      {"a result of another call", thread({item(1, call("t1", "gmail_send"), 1), item(2, result("t0"), 2)}),
       ActivityLine{"Working on what came back…", 1, 5}},
      {"an approval", thread({item(1, model::Approval{}, 1)}), ActivityLine{"Working on what came back…", 0, 5}},
      {"thinking", thread({item(1, call("t1", "x_y"), 1), item(2, result("t1"), 2), item(3, model::Thinking{}, 3)}),
       ActivityLine{"Thinking…", 1, 5}},
      {"an assistant line", thread({item(1, model::Assistant{.text = "ok"}, 1), item(2, model::Notice{}, 2)}),
       ActivityLine{"Thinking…", 0, 5}},
      {"an earlier run's call is not counted",
       thread({item(1, call("t0", "gmail_send"), -30), item(2, user(), 0)}),
       ActivityLine{"Starting and reading your message…", 0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // The pointer goes into the case's own optional, which outlives the call. An empty optional
    // becomes a null thread, which reads the same as a run that has just started.
    EXPECT_EQ(activity_line(running_bot(), c.thread ? &*c.thread : nullptr, at(5), Lang::En), c.want);
  }
  // Only a running bot has a line, whatever its thread holds.
  const Thread busy = thread({item(1, call("t1", "gmail_send"), 1)}, "text");
  for (const auto status : {orbrand_ipc::BotStatus::Idle, orbrand_ipc::BotStatus::Waiting,
                            orbrand_ipc::BotStatus::Failed, orbrand_ipc::BotStatus::Interrupted}) {
    // A fresh copy keeps the start time and the name as they were, so the status is the one thing
    // that can take the line away.
    auto bot = running_bot();
    bot.status = status;
    EXPECT_EQ(activity_line(bot, &busy, at(5), Lang::En), std::nullopt);
  }
  // The time: none without a start, negative for a start in the future (shown as 0:00), whole
  // seconds cut toward zero.
  EXPECT_EQ(activity_line(running_bot(std::nullopt), nullptr, at(5), Lang::En)->elapsed, 0);
  const auto early = activity_line(running_bot(at(30)), nullptr, at(5), Lang::En);
  // The difference is kept negative here, 5 - 30 = -25. It is raised to zero when the text is
  // made, not when the line is.
  EXPECT_EQ(early->elapsed, -25);
  EXPECT_EQ(activity_counts(*early, Lang::En), "0 steps · 0:00");
  // The second argument of -1 puts the instant just short of six seconds after the start, so
  // rounding to nearest would give 6 and cutting gives 5.
  const auto almost = activity_line(running_bot(), nullptr, *base::Instant::from_unix(start.unix_seconds() + 6, -1), Lang::En);
  EXPECT_EQ(almost->elapsed, 5);
}

TEST(Activity, CountsAndElapsed) {
  // Hours appear from 3600 on, and minutes are padded to two digits from then on. They do not roll
  // over into days: 90061 is 25 × 3600 + 61, so it reads 25:01:01. Negative values read as zero.
  const std::vector<std::pair<std::int64_t, std::string_view>> times = {
      {0, "0:00"},        {5, "0:05"},       {59, "0:59"},         {60, "1:00"},         {3599, "59:59"},
      {3600, "1:00:00"},  {3661, "1:01:01"}, {86399, "23:59:59"},  {90061, "25:01:01"},  {-1, "0:00"},
      {-4000, "0:00"},
  };
  for (const auto& [seconds, want] : times) EXPECT_EQ(elapsed_text(seconds), want) << seconds;
  EXPECT_EQ(activity_counts({"x", 1, 5}, Lang::En), "1 step · 0:05");
  EXPECT_EQ(activity_counts({"x", 0, 3661}, Lang::En), "0 steps · 1:01:01");
  // The expected text is built from the catalogue's own plural form, so this checks the joining
  // and the separator and not the Norwegian wording.
  EXPECT_EQ(activity_counts({"x", 2, 5}, Lang::Nb),
            orbrand_i18n::plural(Lang::Nb, "app.activity.steps", 2) + " · 0:05");
}

}  // namespace
