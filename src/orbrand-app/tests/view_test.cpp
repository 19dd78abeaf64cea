// The main view's state without a window: every kind of event and reply applied to it from the
// daemon's own lines, the waiting ids, the list helpers, the clock, the placeholders, the user's
// name, recipes and packs, and the live picture's frames.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "orbrand_app/approval.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_app/live.hpp"
#include "orbrand_app/rows.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "support/view_fixture.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using app_testing::action_json;
using app_testing::bot_json;
using app_testing::case_json;
using app_testing::error_line;
using app_testing::event_line;
using app_testing::item_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
using orbrand::view::Link;
using orbrand::view::ListSync;
using orbrand::view::Page;

// Lines in the daemon's own form are fed to a view inside a Window, and the outcome is read from
// the view's state, the request lines it sent and what the fake platform recorded. Tables of cases
// prepare a window, apply a message and check it, with waiting ids put into the state by hand so
// that a reply finds its request. A connected window has spent request ids 2 to 13 at start-up, so
// the ids in expected lines begin at 14. The language and the log capture outlive a single test,
// so a test that switches the language sets English again.
const testing_support::LogCapture& view_log() {
  // The capture is made at the first call and then lives as long as the process, so a test that
  // checks a warning calls this function before the warning can be logged. The pattern puts the
  // level in front of the text, which is why the checks look for lines such as "warning orbrandd:
  // no key".
  static const testing_support::LogCapture capture("orbrand::view", 256, "%l %v");
  return capture;
}

// The bots stand in the reply in the order of ids, and the view takes that order over, so a caller
// decides with it which bot comes first and is selected when none was.
std::string bots_reply(std::uint64_t id, const std::vector<std::string>& ids) {
  std::vector<std::string> bots;
  for (const auto& bot : ids) bots.push_back(bot_json(bot));
  return reply_line(id, "bots", list(bots));
}

// The seq is written into the text, so {1, 2} gives "old 1" and "old 2". An item from item_event
// says just "new" by default, which lets a check tell a replaced item from one that came with the
// page.
std::string items_reply(std::uint64_t id, const std::vector<std::int64_t>& seqs, std::string_view text = "old") {
  std::vector<std::string> items;
  for (const auto seq : seqs) items.push_back(item_json(seq, "user", fmt::format("{} {}", text, seq)));
  return reply_line(id, "items", list(items));
}

// The event names its bot itself, so unlike a page of items it needs no waiting request. The
// default text carries no seq: an event for seq 7 shows up in thread_of as "7:new".
std::string item_event(std::string_view bot, std::int64_t seq, std::string_view kind = "user",
                       std::string_view text = "new") {
  return event_line("item", fmt::format(R"("bot":"{}","item":{})", bot, item_json(seq, kind, text)));
}

// The text goes between the JSON quotes as it is, without escaping, so a caller must pass text
// free of quotes, backslashes and line breaks.
std::string delta_event(std::string_view bot, std::string_view text) {
  return event_line("delta", fmt::format(R"("bot":"{}","text":"{}")", bot, text));
}

// The thread of a bot as seq:text pairs.
std::vector<std::string> thread_of(const Window& w, const std::string& bot) {
  // A bot without a thread gives the same empty result as a thread without items. A test that must
  // tell the two apart looks in the threads map itself.
  std::vector<std::string> out;
  const auto found = w.view.state().threads.find(bot);
  if (found == w.view.state().threads.end()) return out;
  for (const auto& item : found->second.items) {
    std::string text;
    // Content other than a user's or an assistant's leaves the text empty, so a notice with seq 2
    // would read "2:". The seq is still there, which keeps the order and the number of items
    // checkable.
    if (const auto* user = std::get_if<tavik_core::model::User>(&item.content)) text = user->text;
    if (const auto* said = std::get_if<tavik_core::model::Assistant>(&item.content)) text = said->text;
    out.push_back(fmt::format("{}:{}", item.seq, text));
  }
  return out;
}

// A thread of bot "a" holding the items with these seqs, loaded through a waited-for page.
void load_thread(Window& w, const std::vector<std::int64_t>& seqs, std::string_view streamed = "") {
  // A page is dropped unless its id is waited for, so the id has to be filed under "a" before the
  // reply is taken. 900 lies far above the ids the view hands out in these tests, so the two
  // cannot be confused. Bot "a" is neither put into the bot list nor selected by this.
  w.view.state().items_requests[900] = "a";
  w.take(items_reply(900, seqs));
  // The delta comes after the page and adds to the loaded thread, so the case starts with both
  // items and half-streamed text.
  if (!streamed.empty()) w.take(delta_event("a", streamed));
}

// In a fresh window the first bot gets selected, which sends a request for its items. The closing
// sent() throws that line away, but its id 14 is spent and still waited for, so the next request a
// case sees has id 15.
void with_bots(Window& w, const std::vector<std::string>& ids) { w.take(bots_reply(901, ids)); w.sent(); }

// The ids keep the order of the view's list, so comparing the result checks the sorting as well as
// the membership.
std::vector<std::string> bot_ids(const Window& w) {
  std::vector<std::string> ids;
  for (const auto& bot : w.view.state().bots) ids.push_back(bot.id);
  return ids;
}

// A row may leave given null when a fresh window is enough, but expect must be set: run_cases
// calls it without asking, and an empty std::function throws when called.
struct MessageCase {
  std::string_view name;
  std::function<void(Window&)> given;
  std::string message;  // empty: the end of the connection's reading
  std::function<void(Window&)> expect;
};

void run_cases(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new window for each row keeps state and request ids from leaking between rows. This is why
    // many rows can expect the same id 14 or reuse the reply id 70.
    Window w;
    if (c.given) c.given(w);
    // Counted after given, because given may itself apply messages that report a count. Counting
    // earlier would let the row pass although the message under test reported nothing.
    const auto counts_before = w.platform.counts.size();
    w.take(c.message);
    c.expect(w);
    // The menu-bar count follows every message, the end included.
    ASSERT_GT(w.platform.counts.size(), counts_before);
    // The number shown on the platform and the view's own count are both compared with pending()
    // worked out afresh from the actions, so a count kept up to date wrongly in one place shows
    // up. The assertion before this has made sure that back() has an element to return.
    EXPECT_EQ(w.platform.counts.back(), orbrand::view::pending(w.view.state().actions).size());
    EXPECT_EQ(w.view.pending_count(), orbrand::view::pending(w.view.state().actions).size());
  }
}

// Events answer no request, so no waiting id is needed for them to be applied. What differs
// between the rows is mostly what the view already held: the same item is a replacement, an
// addition or dropped depending on the seqs in the thread.
TEST(ViewDispatch, Events) {
  const std::string routine = R"({"id":"r1","bot":"a","name":"Morning","prompt":"Go","schedule":{"kind":"daily",)"
                              R"("time":"08:00","tz":""},"condition":null,"enabled":true,"next_run_at":null,)"
                              R"("last_run_at":null,"created_by":"user","created_at":"2025-03-01T08:00:00Z"})";
  // Two phones are needed because the pairing offer depends on whether the list grew: going from
  // none to one must be told apart from going from two to one.
  const std::string phone = R"({"id":"p1","name":"Ann's phone","paired_at":"2025-03-01T08:15:30Z"})";
  const std::string phone2 = R"({"id":"p2","name":"Ola's phone","paired_at":"2025-03-01T08:15:30Z"})";
  const std::vector<MessageCase> cases = {
      {"item with the seq of a held item replaces it whole", [](Window& w) { load_thread(w, {1, 2, 3}); },
       item_event("a", 2, "assistant", "changed"),
       [](Window& w) {
         // The new item is the assistant's while the old one was the user's, so this also shows
         // that the content is exchanged with its kind and not merely its text. The place between
         // 1 and 3 is kept.
         EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"1:old 1", "2:changed", "3:old 3"}));
       }},
      {"item with a lower seq and no match is dropped", [](Window& w) { load_thread(w, {1, 3, 5}); },
       item_event("a", 2), [](Window& w) {
         // Seq 2 matches none of 1, 3 and 5 and lies below the last one, so it is not slipped in
         // between 1 and 3. Just a seq above the last, like 7 in the next row, is added at the
         // end.
         EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"1:old 1", "3:old 3", "5:old 5"}));
       }},
      {"item with a higher seq is appended", [](Window& w) { load_thread(w, {1, 3}); }, item_event("a", 7),
       [](Window& w) { EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"1:old 1", "3:old 3", "7:new"})); }},
      {"item replacing the last one", [](Window& w) { load_thread(w, {1, 3}); }, item_event("a", 3),
       [](Window& w) { EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"1:old 1", "3:new"})); }},
      {"item for a bot with no thread makes one, not loaded", nullptr, item_event("ghost", 4),
       [](Window& w) {
         EXPECT_EQ(thread_of(w, "ghost"), (std::vector<std::string>{"4:new"}));
         // A single item from an event is not the bot's history. The mark stays false because
         // select skips the fetch for a loaded thread, and the older items would then be missing
         // when the bot is opened.
         EXPECT_FALSE(w.view.state().threads.at("ghost").loaded);
       }},
      {"item out of order in a page is still found",
       [](Window& w) {
         // The page is kept in the order it came, 5, 2, 9, so the search for seq 2 must not count
         // on sorted items. A lower-bound search over these three would stop at 5 and miss the
         // match.
         w.view.state().items_requests[900] = "a";
         w.take(items_reply(900, {5, 2, 9}));
       },
       item_event("a", 2, "user", "found"),
       [](Window& w) { EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"5:old 5", "2:found", "9:old 9"})); }},
      {"assistant item empties the streamed text", [](Window& w) { load_thread(w, {1}, "Hel"); },
       item_event("a", 2, "assistant", "Hello"),
       [](Window& w) { EXPECT_EQ(w.view.state().threads.at("a").streamed, ""); }},
      {"turn summary empties the streamed text", [](Window& w) { load_thread(w, {1}, "Hel"); },
       item_event("a", 2, "turn_summary"), [](Window& w) { EXPECT_EQ(w.view.state().threads.at("a").streamed, ""); }},
      {"other kinds leave the streamed text", [](Window& w) { load_thread(w, {1}, "Hel"); },
       item_event("a", 2, "notice", "Saved"),
       [](Window& w) { EXPECT_EQ(w.view.state().threads.at("a").streamed, "Hel"); }},
      {"a dropped assistant item still empties the streamed text", [](Window& w) { load_thread(w, {1, 3}, "Hel"); },
       item_event("a", 2, "assistant", "late"),
       [](Window& w) {
         // Emptying the streamed text does not depend on the item being taken in. Seq 2 falls
         // between 1 and 3 and is dropped, yet the turn's text has been finished, and leaving
         // "Hel" would show a half answer for good.
         EXPECT_EQ(w.view.state().threads.at("a").streamed, "");
         EXPECT_EQ(thread_of(w, "a").size(), 2u);
       }},
      {"delta appends to the streamed text", [](Window& w) { load_thread(w, {1}, "Hel"); }, delta_event("a", "lo"),
       [](Window& w) { EXPECT_EQ(w.view.state().threads.at("a").streamed, "Hello"); }},
      {"delta for an unknown bot makes its thread, not loaded", nullptr, delta_event("ghost", "Hi"),
       [](Window& w) {
         const auto& thread = w.view.state().threads.at("ghost");
         EXPECT_EQ(thread.streamed, "Hi");
         // The text being streamed is held apart from the items, so a delta makes a thread with no
         // item in it. The item that ends the streaming comes as an event of its own.
         EXPECT_TRUE(thread.items.empty());
         EXPECT_FALSE(thread.loaded);
       }},
      {"bot is put in by its activity",
       [](Window& w) { with_bots(w, {"a", "b"}); },
       event_line("bot", fmt::format(R"("bot":{})", bot_json("c", "idle", "2025-03-02T00:00:00Z"))),
       [](Window& w) { EXPECT_EQ(bot_ids(w), (std::vector<std::string>{"c", "a", "b"})); }},
      {"bot_deleted of the selected bot selects the first one left",
       [](Window& w) {
         // The first bot is selected here, so "a" is the selected bot when it is deleted. The form
         // and the list are then tied to it by hand to show that both are let go.
         with_bots(w, {"a", "b", "c"});
         w.view.state().settings_form.emplace().bot = "a";
         w.view.state().list_bot = "a";
       },
       event_line("bot_deleted", R"("bot":"a")"),
       [](Window& w) {
         const auto& s = w.view.state();
         EXPECT_EQ(bot_ids(w), (std::vector<std::string>{"b", "c"}));
         // With "a" taken out the list is b, c, and its first bot takes over. Had the selection
         // stayed at "a", the page would have no bot to show.
         EXPECT_EQ(s.selected, "b");
         EXPECT_FALSE(s.settings_form);
         EXPECT_FALSE(s.list_bot);
         // The thread goes with the bot, so a deleted bot's items do not stay in memory or come
         // back under the same id.
         EXPECT_EQ(s.threads.count("a"), 0u);
         // Id 14 went to the items of "a" inside with_bots, so the request for the newly selected
         // "b" has 15.
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":15,"method":"items","params":{"bot":"b","before":null,"limit":200}})"}));
         // Chosen by the daemon, not the user: the keyboard stays where the user has it.
         EXPECT_EQ(s.composer_focus, 0u);
       }},
      {"bot_deleted of the last bot leaves nothing selected",
       [](Window& w) {
         with_bots(w, {"a"});
         w.view.state().settings_form.emplace().bot = "a";
       },
       event_line("bot_deleted", R"("bot":"a")"),
       [](Window& w) {
         EXPECT_TRUE(w.view.state().bots.empty());
         EXPECT_FALSE(w.view.state().selected);
         EXPECT_FALSE(w.view.state().settings_form);
         // There is no bot left to take over, so no items are asked for. Asking for the items of
         // an empty id would only bring an error back.
         EXPECT_TRUE(w.sent().empty());
         EXPECT_EQ(w.view.page(), Page::Welcome);
       }},
      {"bot_deleted of another bot keeps the selection and the form",
       [](Window& w) {
         with_bots(w, {"a", "b"});
         w.view.state().settings_form.emplace().bot = "a";
       },
       event_line("bot_deleted", R"("bot":"b")"),
       [](Window& w) {
         // The deleted bot is neither the selected one nor the one the form edits, so both stay.
         // Closing the form for another bot's sake would lose what the user had typed.
         EXPECT_EQ(w.view.state().selected, "a");
         EXPECT_TRUE(w.view.state().settings_form);
       }},
      {"action is kept by id and counted while pending", nullptr,
       event_line("action", fmt::format(R"("action":{})", action_json("p1"))),
       [](Window& w) { EXPECT_EQ(w.view.pending_count(), 1u); }},
      {"action that is no longer pending leaves the count",
       [](Window& w) { w.take(event_line("action", fmt::format(R"("action":{})", action_json("p1")))); },
       event_line("action", fmt::format(R"("action":{})", action_json("p1", "done"))),
       [](Window& w) {
         // A finished action stays in the map with its new status and drops out of the count
         // because the count looks at the status, not because the entry is removed.
         EXPECT_EQ(w.view.state().actions.at("p1").status, orbrand_ipc::ActionStatus::Done);
         EXPECT_EQ(w.view.pending_count(), 0u);
       }},
      {"routine is kept by id", nullptr, event_line("routine", fmt::format(R"("routine":{})", routine)),
       [](Window& w) { EXPECT_EQ(w.view.state().routines.at("r1").name, "Morning"); }},
      {"routine_deleted removes it",
       [routine](Window& w) { w.take(event_line("routine", fmt::format(R"("routine":{})", routine))); },
       event_line("routine_deleted", R"("id":"r1","bot":"a")"),
       [](Window& w) { EXPECT_TRUE(w.view.state().routines.empty()); }},
      {"frame of the watched bot goes to the live picture", [](Window& w) { w.view.state().live_bot = "a"; },
       event_line("frame", R"("bot":"a","jpeg":"/9j/4AA=","width":1280,"height":800)"),
       [](Window& w) {
         ASSERT_TRUE(w.view.state().live.newest());
         // The length is given because the picture's last byte is zero: a string made from the
         // literal alone would stop before it and be one byte short.
         EXPECT_EQ(w.view.state().live.newest()->jpeg, std::string("\xff\xd8\xff\xe0\x00", 5));
       }},
      {"frame of a bot not watched is dropped", [](Window& w) { w.view.state().live_bot = "b"; },
       event_line("frame", R"("bot":"a","jpeg":"/9j/4AA=","width":1280,"height":800)"),
       [](Window& w) { EXPECT_FALSE(w.view.state().live.newest()); }},
      {"browser state is kept by bot", nullptr,
       event_line("browser", R"("bot":"a","state":{"open":true,"url":"https://finn.no/","title":"FINN",)"
                             R"("user_in_control":true,"recording":false})"),
       [](Window& w) { EXPECT_TRUE(w.view.state().browsers.at("a").user_in_control); }},
      {"agents event", nullptr,
       event_line("agents", R"("agents":[{"kind":"claude","installed":true,"logged_in":false,"detail":""}])"),
       [](Window& w) { EXPECT_EQ(w.view.state().agents->size(), 1u); }},
      {"memories, skills and connections events are kept by bot", nullptr,
       event_line("skills", R"("bot":"a","skills":[])"),
       [](Window& w) { EXPECT_TRUE(w.view.state().skills.at("a").empty()); }},
      {"phones event with a longer list clears the pairing offer",
       [](Window& w) {
         w.view.state().phone_pairing.emplace("https://pair", base::Instant());
       },
       event_line("phones", fmt::format(R"("phones":[{}])", phone)),
       [](Window& w) {
         // The list went from no phones to one, which is the sign that the offer was used, so the
         // link is taken away.
         EXPECT_FALSE(w.view.state().phone_pairing);
         EXPECT_EQ(w.view.state().phones.size(), 1u);
       }},
      {"phones event with no more phones keeps the pairing offer",
       [phone, phone2](Window& w) {
         // The two phones are reported before the offer is made. The other way round, going from
         // none to two would already count as a longer list and clear the offer before the event
         // under test.
         w.take(event_line("phones", fmt::format(R"("phones":[{},{}])", phone, phone2)));
         w.view.state().phone_pairing.emplace("https://pair", base::Instant());
       },
       event_line("phones", fmt::format(R"("phones":[{}])", phone)),
       [](Window& w) {
         // Going from two phones to one is a removal and says nothing about the offer, so the link
         // stays up for the phone still to be paired.
         EXPECT_TRUE(w.view.state().phone_pairing);
         EXPECT_EQ(w.view.state().phones.size(), 1u);
       }},
      {"case event puts the case into the list", nullptr, event_line("case", fmt::format(R"("case":{})", case_json("c1"))),
       [](Window& w) { EXPECT_EQ(w.view.state().cases.size(), 1u); }},
      {"packs event keeps the packs with an update",
       nullptr,
       event_line("packs", R"("packs":[{"id":"no.a.one","name":"One","version":"1.0.0","publisher":"A","verified":null,)"
                           R"("bots":[],"files":1,"update":null},)"
                           R"({"id":"no.a.two","name":"Two","version":"1.0.0","publisher":"A","verified":null,)"
                           R"("bots":[],"files":1,"update":{"from":"1.0.0","version":"1.1.0","notes":[],"added":[],)"
                           R"("removed":[],"changed":[],"new_bots":[]}}])"),
       [](Window& w) {
         // The entry pairs the pack's name with the version it can go to, 1.1.0, not the one
         // installed. Pack "One" has a null update and leaves no entry.
         EXPECT_EQ(w.view.state().pack_updates,
                   (std::vector<std::pair<std::string, std::string>>{{"Two", "1.1.0"}}));
       }},
      {"the end loses the link and keeps the state",
       [](Window& w) {
         load_thread(w, {1, 2});
         w.take(event_line("action", fmt::format(R"("action":{})", action_json("p1"))));
       },
       "",
       [](Window& w) {
         // The lost link is the one thing that changes: the two items and the pending action are
         // still there to be read while the daemon is away, and a new connection can go on from
         // them.
         EXPECT_EQ(w.view.link(), Link::Lost);
         EXPECT_FALSE(w.view.is_connected());
         EXPECT_EQ(thread_of(w, "a").size(), 2u);
         EXPECT_EQ(w.view.pending_count(), 1u);
       }},
  };
  run_cases(cases);
}

// Unlike an event, a reply is matched with its request by id. A row puts a made-up id such as 70
// into the slot of the kind of request it is about, and a neighbouring row uses another id or
// leaves the slot empty to show that the reply is then dropped.
TEST(ViewDispatch, Replies) {
  // Starts the capture before any row logs. Without it the capture would be made inside the first
  // check for a warning, after that warning had gone by.
  view_log();
  const std::string suggestion =
      R"({"bot":{"name":"Post","role":"Answers mail","instructions":"Be brief.","agent":null,"model":null},)"
      R"("routine":{"name":"Morning mail","prompt":"Answer","schedule":{"kind":"daily","time":"08:00","tz":""},)"
      R"("condition":{"kind":"new_mail"}}})";
  const std::string explanation =
      R"({"action":"p1","trigger":{"kind":"message"},"asked":[],"steps":[],"said":[],"decision":"propose",)"
      R"("reason":{"kind":"default"},"decided_then":null,"audit_intact":true})";
  // A create request in flight with the routine of a suggestion, as the designer leaves it.
  const auto waiting_create = [suggestion](Window& w) {
    w.view.open_new_bot();
    // The id must agree with the reply below, or the suggestion is dropped and new_bot->routine
    // stays empty. Applying the reply also renders, and that is when the suggestion moves into the
    // form.
    w.view.state().new_bot->asked = 49;
    w.take(reply_line(49, "suggestion", suggestion));
    // The routine waits together with the id of the create request, because it cannot be made
    // until the daemon has answered with the new bot's id. The form may be gone by then, so the
    // pair holds what is needed.
    w.view.state().creating.emplace(50, w.view.state().new_bot->routine);
  };
  const std::vector<MessageCase> cases = {
      {"bots with a bot selected keeps the selection",
       [](Window& w) { with_bots(w, {"a"}); }, bots_reply(60, {"b", "a"}),
       [](Window& w) {
         // The reply puts "b" first, but a selection that is still in the list wins over the first
         // place. The user is not moved to another thread because the order changed.
         EXPECT_EQ(w.view.state().selected, "a");
         EXPECT_EQ(bot_ids(w), (std::vector<std::string>{"b", "a"}));  // the daemon's order
         EXPECT_TRUE(w.sent().empty());
       }},
      {"bots with none selected selects the first, leaving the keyboard where it is", nullptr,
       bots_reply(60, {"b", "a"}),
       [](Window& w) {
         EXPECT_EQ(w.view.state().selected, "b");
         EXPECT_EQ(w.view.state().composer_focus, 0u);
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":14,"method":"items","params":{"bot":"b","before":null,"limit":200}})"}));
         // The id the view gave its own request is filed with the bot. A page of items does not
         // say whose it is, so this entry is what later tells the view to put it into the thread
         // of "b".
         EXPECT_EQ(w.view.state().items_requests.at(14), "b");
       }},
      {"empty bots selects nothing", nullptr, bots_reply(60, {}),
       [](Window& w) { EXPECT_FALSE(w.view.state().selected); }},
      {"bot answering the create request, connected: the routine is made, the bot opened for typing",
       waiting_create, reply_line(50, "bot", bot_json("new")),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().creating);
         EXPECT_EQ(w.view.state().selected, "new");
         // The value is a counter, and a rise by one asks for the keyboard. The user made this bot
         // and wants to write to it, while a selection that follows from a list leaves the counter
         // at 0.
         EXPECT_EQ(w.view.state().composer_focus, 1u);
         const auto sent = w.sent();
         // The routine goes out first and the items after it. Their ids are 14 and 15, which also
         // shows that opening the designer sent nothing.
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent[0], R"({"id":14,"method":"create_routine","params":{"bot":"new","name":"Morning mail",)"
                            R"("prompt":"Answer","schedule":{"kind":"daily","time":"08:00","tz":""},)"
                            R"("condition":{"kind":"new_mail"}}})");
         EXPECT_EQ(sent[1], R"({"id":15,"method":"items","params":{"bot":"new","before":null,"limit":200}})");
       }},
      {"bot answering the create request, not connected: no routine, the bot selected",
       [waiting_create](Window& w) {
         waiting_create(w);
         // The end comes after the create request was set up, so the answer is applied while the
         // link is lost. Reversing the two would give the same link but not the order in which
         // this happens.
         w.take("");
       },
       reply_line(50, "bot", bot_json("new")),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().creating);
         EXPECT_EQ(w.view.state().selected, "new");
         // With no connection neither the routine nor the items can be asked for, yet the bot is
         // taken in and the waiting pair cleared, so nothing is left that a later bot reply could
         // match.
         EXPECT_TRUE(w.sent().empty());
       }},
      {"bot answering another request keeps the create request", waiting_create, reply_line(51, "bot", bot_json("x")),
       [](Window& w) {
         // The answer has id 51 while the create request has 50. Taking it as the answer would
         // hang the suggested routine on bot "x", so the pair has to stay and wait for its own
         // reply.
         EXPECT_TRUE(w.view.state().creating);
         EXPECT_EQ(w.view.state().selected, "x");
         EXPECT_EQ(w.view.state().composer_focus, 0u);
         EXPECT_EQ(w.sent().size(), 1u);  // only the new bot's items
       }},
      {"items for a waited request fill the thread", [](Window& w) {
         with_bots(w, {"a"});
         w.view.state().items_requests[70] = "a";
         w.view.state().list_bot = "a";
         // The streamed text comes before the page, as when a bot is writing while its history
         // loads. The page must fill the items without wiping it.
         w.take(delta_event("a", "streaming"));
       },
       items_reply(70, {4, 5}),
       [](Window& w) {
         const auto& s = w.view.state();
         EXPECT_EQ(thread_of(w, "a"), (std::vector<std::string>{"4:old 4", "5:old 5"}));
         EXPECT_TRUE(s.threads.at("a").loaded);
         EXPECT_EQ(s.threads.at("a").streamed, "streaming");
         EXPECT_FALSE(s.list_bot);  // the rows are made anew
         // An items id is used up by its reply, so a second page under id 70 would be dropped like
         // one nobody asked for.
         EXPECT_EQ(s.items_requests.count(70), 0u);
       }},
      {"items nobody waits for are dropped", nullptr, items_reply(70, {1}),
       [](Window& w) { EXPECT_TRUE(w.view.state().threads.empty()); }},
      {"search_hits nobody waits for are dropped", [](Window& w) { w.view.state().search_request = 71; },
       reply_line(70, "search_hits", R"([{"bot":"a","item":"0190a5c5-0000-7000-8000-000000000001","seq":1,)"
                                     R"("at":"2025-03-01T09:00:00Z","snippet":"x"}])"),
       [](Window& w) { EXPECT_TRUE(w.view.state().search_hits.empty()); }},
      {"search_hits for the latest search are kept, the id with them", [](Window& w) { w.view.state().search_request = 70; },
       reply_line(70, "search_hits", R"([{"bot":"a","item":"0190a5c5-0000-7000-8000-000000000001","seq":1,)"
                                     R"("at":"2025-03-01T09:00:00Z","snippet":"x"}])"),
       [](Window& w) {
         EXPECT_EQ(w.view.state().search_hits.size(), 1u);
         // Unlike an items id, the search's id stays after the answer. It marks which search is
         // the latest and goes away when the field is cleared.
         EXPECT_EQ(w.view.state().search_request, 70u);
       }},
      {"suggestion nobody waits for is dropped",
       [](Window& w) {
         w.view.open_new_bot();
         w.view.state().new_bot->asked = 71;
       },
       reply_line(70, "suggestion", suggestion),
       [](Window& w) {
         EXPECT_EQ(w.view.state().new_bot->asked, 71u);
         // Id 71 stands for a newer question, so the answer to 70 must leave the inputs alone and
         // the form must go on waiting. An old idea would otherwise write over the one the user is
         // waiting for.
         EXPECT_EQ(w.view.state().new_bot->name.text, "");
       }},
      {"suggestion for the designer goes into its inputs at the render",
       [](Window& w) {
         w.view.open_new_bot();
         w.view.state().new_bot->asked = 70;
         // Text typed while the suggestion was on its way is replaced, not kept or joined: the
         // name ends up as "Post".
         w.view.state().new_bot->name.text = "typed";
       },
       reply_line(70, "suggestion", suggestion),
       [](Window& w) {
         const auto& form = *w.view.state().new_bot;
         EXPECT_FALSE(form.asked);
         EXPECT_FALSE(form.suggestion);  // taken out once applied
         EXPECT_EQ(form.name.text, "Post");
         EXPECT_EQ(form.role.text, "Answers mail");
         EXPECT_EQ(form.instructions.text, "Be brief.");
         ASSERT_TRUE(form.routine);
         EXPECT_EQ(form.routine->name, "Morning mail");
         // The box for keeping the routine is ticked because the suggestion brought one. Its value
         // then decides nothing until the user creates the bot.
         EXPECT_TRUE(form.keep_routine);
       }},
      {"error to the suggestion shows in the designer",
       [](Window& w) {
         w.view.open_new_bot();
         w.view.state().new_bot->asked = 70;
       },
       error_line(70, "no model answered"),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().new_bot->asked);
         // Just the start is compared: the daemon's own words stand in brackets in the middle, and
         // what follows them is the rest of the translated text.
         EXPECT_TRUE(w.view.state().new_bot->error->starts_with("No suggestion this time (no model answered)."));
         EXPECT_TRUE(view_log().logged("warning orbrandd: no model answered"));
       }},
      {"explanation nobody waits for is dropped", [](Window& w) { w.view.state().explanations["p1"]; },
       reply_line(70, "explanation", explanation),
       [](Window& w) { EXPECT_FALSE(w.view.state().explanations.at("p1")); }},
      {"explanation for an open card fills it",
       [](Window& w) {
         w.view.state().explanations["p1"];
         w.view.state().explain_requests[70] = "p1";
       },
       reply_line(70, "explanation", explanation),
       [](Window& w) {
         EXPECT_TRUE(w.view.state().explanations.at("p1"));
         EXPECT_TRUE(w.view.state().explain_requests.empty());
       }},
      {"explanation for a closed card is dropped", [](Window& w) { w.view.state().explain_requests[70] = "p1"; },
       reply_line(70, "explanation", explanation),
       [](Window& w) {
         // The card was closed before the answer came, so there is a request but no entry. Writing
         // through [] would make the entry again and open the card by itself; here both maps end
         // up empty.
         EXPECT_TRUE(w.view.state().explanations.empty());
         EXPECT_TRUE(w.view.state().explain_requests.empty());
       }},
      {"error to an explain removes the slot and warns",
       [](Window& w) {
         w.view.state().explanations["p1"];
         w.view.state().explain_requests[70] = "p1";
       },
       error_line(70, "unknown action p1"),
       [](Window& w) {
         // The empty entry is removed along with the request. If it stayed, the card would look as
         // if its answer were still on the way.
         EXPECT_TRUE(w.view.state().explanations.empty());
         EXPECT_TRUE(w.view.state().explain_requests.empty());
         EXPECT_TRUE(view_log().logged("warning orbrandd: unknown action p1"));
       }},
      {"error nobody waits for is only logged", nullptr, error_line(70, "something else"),
       [](Window& w) {
         EXPECT_TRUE(view_log().logged("warning orbrandd: something else"));
         // No waiting id tells which card or form the error belongs to, so there is no place to
         // show it and the log alone carries it.
         EXPECT_TRUE(w.view.state().notices.empty());
       }},
      {"away with an empty list shows nothing and clears the start",
       [](Window& w) { w.view.state().away_since = base::Instant::from_unix(1740815000); },
       reply_line(70, "away", "[]"),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().away);
         // The start is cleared although there is nothing to show, so a later away reply cannot be
         // measured from an old absence.
         EXPECT_FALSE(w.view.state().away_since);
       }},
      {"away with entries shows them with the time away",
       [](Window& w) { w.view.state().away_since = base::Instant::from_unix(1740816000 - 700); },
       reply_line(70, "away", R"([{"bot":"a","state":"needs_you","line":null,"runs":2,"cost_usd":0.5,"pending":2}])"),
       [](Window& w) {
         ASSERT_TRUE(w.view.state().away);
         EXPECT_EQ(w.view.state().away->first.size(), 1u);
         EXPECT_EQ(w.view.state().away->second, std::chrono::seconds(700));
         EXPECT_FALSE(w.view.state().away_since);
       }},
      {"away without a start is dropped", nullptr,
       reply_line(70, "away", R"([{"bot":"a","state":"working","line":null,"runs":1,"cost_usd":0,"pending":0}])"),
       [](Window& w) { EXPECT_FALSE(w.view.state().away); }},
      {"rule_suggestions shorter than before reseeds the settings page",
       [](Window& w) {
         // Two blank suggestions stand for the earlier list. The reply has one, and 1 being less
         // than 2 is what makes the settings page start over from the bot.
         w.view.state().rule_suggestions["a"].resize(2);
         w.view.state().rule_suggestions_requests[70] = "a";
         orbrand_ipc::Bot bot;
         bot.id = "a";
         bot.name = "Bot a";
         w.view.state().bots.push_back(bot);
         w.view.state().selected = "a";
         w.view.state().settings_form = orbrand::settings::SettingsForm::fresh(bot);
         // Text that differs from the bot's name is put in last, so that a rebuilt form can be
         // told from one left alone: it reads "Bot a" again and not "typed".
         w.view.state().settings_form->name.text = "typed";
       },
       reply_line(70, "rule_suggestions", R"([{"key":"draft","class":"draft","domain":null,"approved":7}])"),
       [](Window& w) {
         // The message's render rebuilt the form from the bot and cleared the mark.
         EXPECT_FALSE(w.view.state().reseed_settings);
         EXPECT_EQ(w.view.state().settings_form->name.text, "Bot a");
         EXPECT_EQ(w.view.state().rule_suggestions.at("a").size(), 1u);
       }},
      {"first rule_suggestions reseeds nothing", [](Window& w) { w.view.state().rule_suggestions_requests[70] = "a"; },
       reply_line(70, "rule_suggestions", "[]"),
       [](Window& w) {
         // There was no earlier list for this bot, so an empty first answer is not a shorter one.
         // Treating it so would throw away what the user had typed as soon as the page had loaded.
         EXPECT_FALSE(w.view.state().reseed_settings);
         EXPECT_TRUE(w.view.state().rule_suggestions.at("a").empty());
       }},
      {"skills nobody waits for are dropped", nullptr, reply_line(70, "skills", "[]"),
       [](Window& w) { EXPECT_TRUE(w.view.state().skills.empty()); }},
      {"memories are filed under the bot asked", [](Window& w) { w.view.state().memories_requests[70] = "b"; },
       reply_line(70, "memories", "[]"),
       [](Window& w) {
         // The reply is a bare list without a bot, so the bot comes from the waiting entry. The
         // entry is taken out as it is used.
         EXPECT_EQ(w.view.state().memories.count("b"), 1u);
         EXPECT_TRUE(w.view.state().memories_requests.empty());
       }},
      {"actions replace the whole map",
       [](Window& w) { w.take(event_line("action", fmt::format(R"("action":{})", action_json("old")))); },
       reply_line(70, "actions", list({action_json("p1"), action_json("p2", "done"), action_json("p3")})),
       [](Window& w) {
         EXPECT_EQ(w.view.state().actions.size(), 3u);
         // The action "old" is missing from the reply and must go, which merging the new actions
         // into the map would not achieve. Of the three that came, p2 is done, so 2 are pending.
         EXPECT_EQ(w.view.state().actions.count("old"), 0u);
         EXPECT_EQ(w.view.pending_count(), 2u);
       }},
      {"actions naming one id twice keep the later one, counted once", nullptr,
       reply_line(70, "actions", list({action_json("p1"), action_json("p1", "done")})),
       [](Window& w) { EXPECT_EQ(w.view.pending_count(), 0u); }},
      {"action reply", nullptr, reply_line(70, "action", action_json("p1")),
       [](Window& w) { EXPECT_EQ(w.view.pending_count(), 1u); }},
      {"phone_pairing, phone_chat and ntfy", nullptr,
       reply_line(70, "phone_pairing", R"({"url":"https://ntfy.example.no/pair#k=abc","until":"2025-03-01T10:10:00Z"})"),
       [](Window& w) { EXPECT_EQ(w.view.state().phone_pairing->first, "https://ntfy.example.no/pair#k=abc"); }},
      {"ntfy with both set", nullptr, reply_line(70, "ntfy", R"({"server":"https://ntfy.sh","topic":"t"})"),
       [](Window& w) { EXPECT_EQ(w.view.state().ntfy, (std::pair<std::string, std::string>{"https://ntfy.sh", "t"})); }},
      {"ntfy with one missing is absent",
       [](Window& w) { w.view.state().ntfy.emplace("s", "t"); },
       reply_line(70, "ntfy", R"({"server":"https://ntfy.sh","topic":null})"),
       [](Window& w) { EXPECT_FALSE(w.view.state().ntfy); }},
      {"phone_chat", nullptr, reply_line(70, "phone_chat", "true"),
       [](Window& w) { EXPECT_TRUE(w.view.state().phone_chat); }},
      {"models", nullptr, reply_line(70, "models", R"([{"provider":"anthropic","id":"claude-sonnet"}])"),
       [](Window& w) { EXPECT_EQ(w.view.state().models->size(), 1u); }},
      {"open_url goes to the opener", nullptr, reply_line(70, "open_url", R"({"url":"https://github.com/settings/tokens"})"),
       [](Window& w) { EXPECT_EQ(w.platform.urls, (std::vector<std::string>{"https://github.com/settings/tokens"})); }},
      {"exported opens the path", nullptr, reply_line(70, "exported", R"({"path":"/home/ann/Orbrand/Cases/Invoice"})"),
       [](Window& w) {
         EXPECT_EQ(w.platform.paths, (std::vector<std::filesystem::path>{"/home/ann/Orbrand/Cases/Invoice"}));
       }},
      {"proof opens the PDF and notes it", [](Window& w) { w.view.state().proof_requests[70] = "p1"; },
       reply_line(70, "proof", R"({"pdf":"/home/ann/p.pdf","json":"/home/ann/p.json"})"),
       [](Window& w) {
         // The reply names a PDF and a JSON file, and the PDF alone is opened. The notice is filed
         // under the action's id from the waiting entry, since the reply does not name the action.
         EXPECT_EQ(w.platform.paths, (std::vector<std::filesystem::path>{"/home/ann/p.pdf"}));
         EXPECT_EQ(w.view.state().notices.at("p1"),
                   orbrand_i18n::lookup(orbrand_i18n::Lang::En, "app.why.proof_saved"));
       }},
      {"error to a proof becomes the notice", [](Window& w) { w.view.state().proof_requests[70] = "p1"; },
       error_line(70, "no key"),
       [](Window& w) {
         EXPECT_EQ(w.view.state().notices.at("p1"), "no key");
         EXPECT_TRUE(w.platform.paths.empty());
       }},
      {"replay started", [](Window& w) { w.view.state().replay_requests[70] = "p1"; }, reply_line(70, "ok"),
       [](Window& w) {
         EXPECT_EQ(w.view.state().notices.at("p1"),
                   orbrand_i18n::lookup(orbrand_i18n::Lang::En, "app.why.replay_started"));
         EXPECT_TRUE(w.view.state().replay_requests.empty());
       }},
      {"error to the routine form shows it again with the text",
       [](Window& w) {
         w.view.state().routine_form = orbrand::view::routines::RoutineForm::fresh("a");
         w.view.state().routine_form->pending = 70;
       },
       error_line(70, "a routine needs a name"),
       [](Window& w) {
         const auto& form = *w.view.state().routine_form;
         EXPECT_FALSE(form.pending);
         EXPECT_EQ(form.message, "a routine needs a name");
         // The form is open again with the error beside what was typed, so the user can correct it
         // and send it once more.
         EXPECT_TRUE(form.open);
       }},
      {"success to the routine form clears its message",
       [](Window& w) {
         w.view.state().routine_form = orbrand::view::routines::RoutineForm::fresh("a");
         w.view.state().routine_form->pending = 70;
         w.view.state().routine_form->message = "earlier";
       },
       reply_line(70, "routine", R"({"id":"r1","bot":"a","name":"Morning","prompt":"Go","schedule":{"kind":"daily",)"
                                 R"("time":"08:00","tz":""},"condition":null,"enabled":true,"next_run_at":null,)"
                                 R"("last_run_at":null,"created_by":"user","created_at":"2025-03-01T08:00:00Z"})"),
       [](Window& w) {
         // An earlier error is put in beforehand so that its removal can be seen. Left in place,
         // it would greet the user the next time the form is used.
         EXPECT_FALSE(w.view.state().routine_form->message);
         EXPECT_FALSE(w.view.state().routine_form->open);
         EXPECT_EQ(w.view.state().routines.count("r1"), 1u);
       }},
      {"error to the skill test", [](Window& w) { w.view.state().skill_test = 70; }, error_line(70, "the check failed"),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().skill_test);
         EXPECT_EQ(w.view.state().skill_notice, "the check failed");
       }},
      {"tokens with the settings page open",
       [](Window& w) {
         w.view.state().settings_form.emplace().bot = "a";
         w.view.state().settings_form->token_notice = "earlier";
         w.view.state().claude_token_request = 70;
         // Two token requests are under way at once, 70 and 71, each in a slot of its own. The
         // reply to 70 must settle its own slot and leave 71 waiting.
         w.view.state().token_request = 71;
       },
       reply_line(70, "agents", R"([{"kind":"claude","installed":true,"logged_in":true,"detail":""}])"),
       [](Window& w) {
         const auto& s = w.view.state();
         EXPECT_FALSE(s.claude_token_request);
         EXPECT_FALSE(s.settings_form->token_notice);
         EXPECT_EQ(s.token_request, 71u);
         EXPECT_TRUE(s.agents->front().logged_in);
       }},
      {"error to connect_token with the settings page open",
       [](Window& w) {
         w.view.state().settings_form.emplace().bot = "a";
         w.view.state().token_request = 71;
       },
       error_line(71, "the token was refused"),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().token_request);
         // This error goes to the connection's notice and not to token_notice, the field that
         // belongs to the other kind of token. The slot is emptied so that a new try can be made.
         EXPECT_EQ(w.view.state().settings_form->connect_notice, "the token was refused");
       }},
      {"recipe for the export offers the save dialog", [](Window& w) { w.view.state().exporting = 70; },
       reply_line(70, "recipe", R"({"orbrand_recipe":1,"name":"A/B: C","role":""})"),
       [](Window& w) {
         EXPECT_FALSE(w.view.state().exporting);
         ASSERT_EQ(w.platform.dialogs.size(), 1u);
         // The slash and the colon each become a dash, so "A/B: C" is offered as "A-B- C"; a slash
         // kept in the name would be read as a folder.
         EXPECT_EQ(w.platform.dialogs[0].name, "A-B- C.orbrand.json");
       }},
      {"recipe nobody waits for is dropped", [](Window& w) { w.view.state().exporting = 71; },
       reply_line(70, "recipe", R"({"orbrand_recipe":1,"name":"Post"})"),
       [](Window& w) { EXPECT_TRUE(w.platform.dialogs.empty()); }},
      {"hello and ok change nothing", nullptr, reply_line(70, "hello", R"({"version":1,"daemon_version":"0.38.2"})"),
       [](Window& w) { EXPECT_EQ(w.view.messages(), 1u); }},
  };
  run_cases(cases);
}

// These rows also fix which requests a message sets off, because several of these replies lead
// straight to another request or must be kept from doing so.
TEST(ViewDispatch, CasesAndSettingsHooks) {
  struct Case {
    std::string_view name;
    std::function<void(Window&)> given;
    std::string message;
    // The exact lines sent from the last sent() on, with their ids. A given that causes requests
    // must therefore call sent() itself, or its own lines would be compared as well. An empty list
    // demands that nothing is sent.
    std::vector<std::string> sent;
    std::function<void(Window&)> expect;
  };
  // The two previews differ in their unasked list: empty means the change can go ahead, one entry
  // means that the user has to look first.
  const std::string preview_empty = R"({"days":30,"calls":12,"unasked":[],"asked":1})";
  const std::string preview_some = R"({"days":30,"calls":12,"unasked":[{"title":"Send mail to Kari",)"
                                   R"("at":"2025-03-01T10:00:00Z","first_recipient":false,"was":null}],"asked":0})";
  // Puts a form into the state whose patch is held back until the preview with id 70 has come. One
  // name is changed, so in the line sent later the other fields of the patch are null.
  const auto pending_save = [](Window& w) {
    auto& form = w.view.state().settings_form.emplace();
    form.bot = "a";
    form.pending.emplace();
    form.pending->request = 70;
    form.pending->patch.name = "Renamed";
  };
  const Case cases[] = {
      {"cases with the view open and nothing picked asks for the first",
       [](Window& w) {
         w.view.open_cases();
         // Opening the view asks for the cases with id 14, and this throws that line away. The
         // request for the first case, which the row expects, has id 15.
         w.sent();
       },
       reply_line(70, "cases", list({case_json("c2", "open", "2025-03-02T00:00:00Z"), case_json("c1")})),
       {R"({"id":15,"method":"case","params":{"id":"c2"}})"},
       [](Window& w) {
         EXPECT_EQ(w.view.state().cases.size(), 2u);
         // Nothing was picked, so the first case of the reply is taken, which is c2. The pick is
         // set along with the request, so the answer for c2 will find it.
         EXPECT_EQ(w.view.state().case_view->picked, "c2");
       }},
      {"cases with the view closed only fill the list", nullptr, reply_line(70, "cases", list({case_json("c1")})), {},
       [](Window& w) { EXPECT_EQ(w.view.state().cases.size(), 1u); }},
      {"empty cases ask for nothing",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
       },
       reply_line(70, "cases", "[]"), {}, [](Window& w) { EXPECT_FALSE(w.view.state().case_view->picked); }},
      {"case for the new case opens it",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
         w.view.state().case_view->awaiting_new_case = 70;
         // Another case is picked while the new one is being made. The answer under the awaited id
         // still opens c1, because the user asked for it.
         w.view.state().case_view->picked = "c9";
       },
       reply_line(70, "case", fmt::format(R"({{"case":{},"entries":[],"actions":[]}})", case_json("c1"))), {},
       [](Window& w) {
         const auto& view = *w.view.state().case_view;
         EXPECT_FALSE(view.awaiting_new_case);
         EXPECT_EQ(view.picked, "c1");
         ASSERT_TRUE(view.detail);
         EXPECT_EQ(view.detail->case_.id, "c1");
         // The new case is put into the list from this answer, without another request for the
         // whole list.
         EXPECT_EQ(w.view.state().cases.front().id, "c1");
       }},
      {"case for a case no longer picked only updates the list",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
         w.view.state().case_view->picked = "c2";
       },
       reply_line(70, "case", fmt::format(R"({{"case":{},"entries":[],"actions":[]}})", case_json("c1"))), {},
       [](Window& w) {
         // The user has gone on to c2, so the late page of c1 must not take its place. Its head is
         // still news for the list, which gets the one case.
         EXPECT_FALSE(w.view.state().case_view->detail);
         EXPECT_EQ(w.view.state().cases.size(), 1u);
       }},
      {"changed case whose page is shown is fetched again",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
         w.view.state().case_view->picked = "c1";
         // The page of c1 must be on show before the change comes; with a pick but no page yet the
         // row would test something else. Taking this reply sends nothing, so the next id is still
         // 15.
         w.take(reply_line(70, "case", fmt::format(R"({{"case":{},"entries":[],"actions":[]}})", case_json("c1"))));
       },
       event_line("case", fmt::format(R"("case":{})", case_json("c1", "open", "2025-03-03T00:00:00Z"))),
       {R"({"id":15,"method":"case","params":{"id":"c1"}})"}, nullptr},
      {"closed case drops out of a list of open cases",
       [](Window& w) { w.take(event_line("case", fmt::format(R"("case":{})", case_json("c1")))); },
       event_line("case", fmt::format(R"("case":{})", case_json("c1", "closed"))), {},
       [](Window& w) { EXPECT_TRUE(w.view.state().cases.empty()); }},
      {"closed case stays while closed cases are shown, placed by its time",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
         // Set before the events, because a closed case is otherwise removed from the list, as the
         // row before this one shows.
         w.view.state().case_view->show_closed = true;
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c1", "open", "2025-03-01T00:00:00Z"))));
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c2", "open", "2025-03-02T00:00:00Z"))));
       },
       event_line("case", fmt::format(R"("case":{})", case_json("c1", "closed", "2025-03-03T00:00:00Z"))), {},
       [](Window& w) {
         ASSERT_EQ(w.view.state().cases.size(), 2u);
         // After the first two events the order is c2, c1, by 2 March and 1 March. Closing c1 on 3
         // March makes it the newest, so it moves to the front and does not stay in its old place.
         EXPECT_EQ(w.view.state().cases[0].id, "c1");
         EXPECT_EQ(w.view.state().cases[0].status, orbrand_ipc::CaseStatus::Closed);
       }},
      {"preview without calls that would go unasked sends the patch and closes the page", pending_save,
       reply_line(70, "rule_preview", preview_empty),
       {R"({"id":14,"method":"update_bot","params":{"id":"a","patch":{"name":"Renamed","role":null,"instructions":null,)"
        R"("policy":null,"browser_domains":null,"agent":null,"delegates":null,"rehearsal":null,"confidential":null,)"
        R"("redact_ids":null}}})"},
       [](Window& w) { EXPECT_FALSE(w.view.state().settings_form); }},
      {"preview with calls that would go unasked waits for the user", pending_save,
       reply_line(70, "rule_preview", preview_some), {},
       [](Window& w) {
         const auto& form = w.view.state().settings_form;
         ASSERT_TRUE(form && form->pending);
         // The patch is still held and the preview is kept with it, so the page can list the call
         // and the user can decide. Nothing has been sent.
         ASSERT_TRUE(form->pending->preview);
         EXPECT_EQ(form->pending->preview->unasked.size(), 1u);
       }},
      {"preview for another request is ignored", pending_save, reply_line(71, "rule_preview", preview_empty), {},
       [](Window& w) { EXPECT_TRUE(w.view.state().settings_form->pending); }},
      {"preview while not connected drops the patch and keeps the page",
       [pending_save](Window& w) {
         pending_save(w);
         w.view.connect_failed("gone");
       },
       reply_line(70, "rule_preview", preview_empty), {},
       [](Window& w) {
         ASSERT_TRUE(w.view.state().settings_form);
         // The preview would have let the change through, but there is no connection to send it
         // on. The patch is dropped so that the form does not wait for ever, and the page stays
         // with what was typed.
         EXPECT_FALSE(w.view.state().settings_form->pending);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Window w;
    if (c.given) c.given(w);
    w.take(c.message);
    // Compared before expect runs, while the record still holds just what the message led to.
    EXPECT_EQ(w.sent(), c.sent);
    // Here expect may be null, for a row whose whole point is the request sent.
    if (c.expect) c.expect(w);
  }
}

TEST(ViewDispatch, TwoSearchesOnlyTheLatestAnswerCounts) {
  Window w;
  const std::string hit = R"([{"bot":"a","item":"0190a5c5-0000-7000-8000-000000000001","seq":1,)"
                          R"("at":"2025-03-01T09:00:00Z","snippet":"x"}])";
  w.view.state().search_request = 20;
  // There is one slot for the latest search, so the second id overwrites the first. The answer to
  // 20 then finds 21 in the slot and is dropped, however late or early it arrives.
  w.view.state().search_request = 21;  // a second search went out before the first answer
  w.take(reply_line(20, "search_hits", hit));
  EXPECT_TRUE(w.view.state().search_hits.empty());
  w.take(reply_line(21, "search_hits", hit));
  EXPECT_EQ(w.view.state().search_hits.size(), 1u);
}

TEST(ViewSearchField, ClearingDropsTheHitsAndALateAnswer) {
  Window w;
  const std::string hit = R"([{"bot":"a","item":"0190a5c5-0000-7000-8000-000000000001","seq":1,)"
                          R"("at":"2025-03-01T09:00:00Z","snippet":"x"}])";
  // The white space at both ends is cut off, the tab included, leaving "invoice". The rise of
  // search_seq to 1 records that the field has changed.
  w.view.search_changed("  invoice \t");
  EXPECT_EQ(w.view.state().search_query, "invoice");
  EXPECT_EQ(w.view.state().search_seq, 1u);
  // The test files the id itself in place of a sent search, so the hits below are accepted.
  w.view.state().search_request = 40;
  w.take(reply_line(40, "search_hits", hit));
  ASSERT_EQ(w.view.state().search_hits.size(), 1u);

  // Only white space left counts as cleared.
  w.view.state().search_request = 41;
  // Three spaces are cut down to nothing and count as a cleared field: the hits go and so does the
  // waiting id 41. With the id still in place, the answer below would fill the list under an empty
  // field.
  w.view.search_changed("   ");
  EXPECT_EQ(w.view.state().search_query, "");
  EXPECT_EQ(w.view.state().search_seq, 2u);
  EXPECT_TRUE(w.view.state().search_hits.empty());
  EXPECT_FALSE(w.view.state().search_request.has_value());
  w.take(reply_line(41, "search_hits", hit));
  EXPECT_TRUE(w.view.state().search_hits.empty());
}

TEST(ViewDispatch, WaitingIdsWithoutAReplyGrowNothingElse) {
  Window w;
  w.view.state().items_requests[30] = "a";
  w.view.state().skill_test = 31;
  // A hundred deltas to one bot lengthen one thread's text and open no new entries, so the maps do
  // not grow with the traffic.
  for (int i = 0; i < 100; ++i) w.take(delta_event("a", "x"));
  w.take("");
  // Neither the deltas nor the end of the connection answers these requests, so the ids stay as
  // they were. An id is bounded by the request that made it, not by the messages that pass.
  EXPECT_EQ(w.view.state().items_requests.size(), 1u);
  EXPECT_EQ(w.view.state().skill_test, 31u);
  EXPECT_EQ(w.view.state().threads.size(), 1u);
}

TEST(ViewDispatch, ChangesNameTheRowsThatChanged) {
  Window w;
  load_thread(w, {1, 2, 3});
  // Loading the thread has already named changes. They are thrown away so that the checks below
  // see the effect of one message at a time.
  w.platform.changes.clear();
  w.take(item_event("a", 2));
  // The second value is the row's index and not the seq: seq 2 is the second of three items and
  // has index 1. With it just that row need be measured again.
  EXPECT_EQ(w.platform.changes.items, (std::vector<std::pair<std::string, std::size_t>>{{"a", 1}}));
  w.take(item_event("a", 4));  // appended: found by sync_list, not here
  EXPECT_EQ(w.platform.changes.items.size(), 1u);
  w.take(delta_event("a", "x"));
  EXPECT_EQ(w.platform.changes.streamed, (std::vector<std::string>{"a"}));
  w.take(event_line("action", fmt::format(R"("action":{})", action_json("p1"))));
  EXPECT_TRUE(w.platform.changes.actions);
  EXPECT_EQ(w.platform.changes.action_ids, (std::vector<std::string>{"p1"}));
  // One action came by event, so its id is enough. Marking all of them would make rows be drawn
  // again that had not changed.
  EXPECT_FALSE(w.platform.changes.all_actions);
  EXPECT_FALSE(w.platform.changes.bots);
}

TEST(ViewLink, ConnectingFailingAndLosing) {
  // The false keeps the window from connecting by itself, so the steps can be taken one by one
  // here.
  Window w(false);
  EXPECT_EQ(w.view.link(), Link::Connecting);
  // The fake platform counts the call and gives no answer, so the link stays at Connecting until
  // the test reports a failure or hands over a sender.
  w.view.connect();
  EXPECT_EQ(w.platform.connections, 1);
  EXPECT_EQ(w.view.page(), Page::Connecting);
  w.view.connect_failed("orbrandd was not found next to the app");
  EXPECT_EQ(w.view.link(), Link::Failed);
  EXPECT_EQ(w.view.failure(), "orbrandd was not found next to the app");
  EXPECT_EQ(w.view.page(), Page::Down);
  EXPECT_TRUE(w.sent().empty());  // a failed attempt sends nothing
  w.view.connect();
  EXPECT_EQ(w.platform.connections, 2);
  EXPECT_EQ(w.view.link(), Link::Connecting);
  // The old reason is cleared as the new attempt starts; it would otherwise stand there while the
  // view is connecting.
  EXPECT_TRUE(w.view.failure().empty());
  w.view.connected(w.sender);
  EXPECT_EQ(w.view.link(), Link::Connected);
  EXPECT_EQ(w.sent().size(), 12u);
  w.take("");
  EXPECT_EQ(w.view.link(), Link::Lost);
  EXPECT_EQ(w.view.page(), Page::Down);
  // No automatic retry.
  EXPECT_EQ(w.platform.connections, 2);

  // A failure while a connection is up: that connection's end, coming after, leaves the failure.
  w.view.connect();
  w.view.connected(w.sender);
  // The failure is reported while the old connection has not yet delivered its end. That end
  // follows as an empty message, and it must not turn Failed into Lost, or the reason would
  // disappear from the page.
  w.view.connect_failed("orbrandd was not found next to the app");
  w.take("");
  EXPECT_EQ(w.view.link(), Link::Failed);
  EXPECT_EQ(w.view.failure(), "orbrandd was not found next to the app");
  EXPECT_EQ(w.view.page(), Page::Down);
}

TEST(ViewLink, StartUpRequestsFollowTheLanguage) {
  Window w(false);
  // The language is set before connected, because that is when the requests are written. It is set
  // back right after and before the assertions, since a failed ASSERT leaves the test at once and
  // later tests would run in Norwegian.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  w.view.connected(w.sender);
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 12u);
  // The language is the second of the twelve requests. The first one has id 2, so this one has id
  // 3.
  EXPECT_EQ(sent[1], R"({"id":3,"method":"set_language","params":{"lang":"nb"}})");
}

TEST(ViewPages, WhatFillsTheContentArea) {
  Window w(false);
  EXPECT_EQ(w.view.page(), Page::Connecting);
  w.view.connected(w.sender);
  EXPECT_EQ(w.view.page(), Page::Welcome);
  with_bots(w, {"a"});
  EXPECT_EQ(w.view.page(), Page::Thread);
  // An id that is not in the list gives a different page from an empty list: there are bots to
  // choose from, so the page is NoBot and not Welcome.
  w.view.state().selected = "gone";
  EXPECT_EQ(w.view.page(), Page::NoBot);

  w.view.open_cases();
  EXPECT_EQ(w.view.page(), Page::Cases);
  w.view.connect_failed("orbrandd was not found next to the app");
  EXPECT_EQ(w.view.page(), Page::Cases);  // the cases view stays up while the daemon is away

  // Read before the step, because the counter's start value is of no interest. One step raises it
  // by one to ask for the keyboard.
  const auto focus = w.view.queue_focus();
  w.view.show_queue();
  EXPECT_EQ(w.view.page(), Page::Queue);
  // Opening the queue closes the cases view. If both stayed open, leaving the queue would bring
  // the old page back unasked.
  EXPECT_FALSE(w.view.cases_open());
  EXPECT_EQ(w.view.queue_focus(), focus + 1);

  w.view.open_new_bot();
  EXPECT_EQ(w.view.page(), Page::NewBot);  // the designer comes before the queue
  w.view.show_queue();                     // the queue step closes it
  EXPECT_EQ(w.view.page(), Page::Queue);
  EXPECT_FALSE(w.view.new_bot_open());

  w.view.toggle_palette();
  EXPECT_TRUE(w.view.palette_open());
  w.view.toggle_palette();
  EXPECT_FALSE(w.view.palette_open());
}

TEST(ViewSelect, ClosesThePagesAndAsksForItemsOnce) {
  Window w;
  with_bots(w, {"a", "b"});
  // The files and the notice belong to a message being written to "a". They have to be gone after
  // the switch, or the files would be sent to "b".
  w.view.state().composer_files = {"/tmp/a.pdf"};
  w.view.state().composer_notice = "too many";
  w.view.show_queue();
  w.view.select("b");
  const auto& s = w.view.state();
  EXPECT_FALSE(s.queue_open);
  EXPECT_TRUE(s.composer_files.empty());
  EXPECT_FALSE(s.composer_notice);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":15,"method":"items","params":{"bot":"b","before":null,"limit":200}})"}));
  // Waiting still: selected again, asked again.
  w.view.select("b");
  EXPECT_EQ(w.sent().size(), 1u);
  // The first request for "b" was 15 and the second 16, and the answer to the second is enough to
  // mark the thread as loaded. The request with 15 is still open at this point.
  w.take(items_reply(16, {1}));
  w.view.select("b");
  EXPECT_TRUE(w.sent().empty());  // loaded: not fetched again
}

TEST(ViewSelect, AnotherBotClosesTheLiveView) {
  Window w;
  with_bots(w, {"a", "b"});
  w.view.state().live_bot = "a";
  // The user has taken over the browser of "a", so leaving must hand the control back as well as
  // stop the pictures.
  w.view.state().browsers["a"].user_in_control = true;
  w.view.state().live.push("/9j/4AA=");
  w.view.select("b");
  EXPECT_FALSE(w.view.state().live_bot);
  EXPECT_FALSE(w.view.state().live.newest());
  const auto sent = w.sent();
  // The order matters: control is given back first, then the watching of "a" is stopped, and last
  // the items of "b" are asked for. Bot "a" is thus free to go on before its picture is dropped.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"id":15,"method":"browser","params":{"bot":"a","command":{"do":"control","user":false,"record":false}}})");
  EXPECT_EQ(sent[1], R"({"id":16,"method":"browser","params":{"bot":"a","command":{"do":"watch","on":false}}})");
  EXPECT_EQ(sent[2], R"({"id":17,"method":"items","params":{"bot":"b","before":null,"limit":200}})");
}

TEST(ViewLists, Upsert) {
  struct Case {
    std::string_view name;
    std::vector<std::string> bots;  // id@activity or id (no activity, created at 08:00)
    std::string put;
    std::vector<std::string> want;
  };
  // Builds a bot from a short text such as "c@2025-03-02T12:00:00Z". Without an @ find gives npos,
  // so substr takes the whole text as the id and the bot has no activity.
  const auto bot = [](const std::string& spec) {
    orbrand_ipc::Bot b;
    const auto at = spec.find('@');
    b.id = spec.substr(0, at);
    // The creation time lies before every activity time in the table. A bot without activity
    // therefore sorts last: "b" comes after "a", which was active on 3 March.
    b.created_at = MUST(base::Instant::parse_rfc3339("2025-03-01T08:00:00Z"));
    if (at != std::string::npos) b.last_activity_at = MUST(base::Instant::parse_rfc3339(spec.substr(at + 1)));
    return b;
  };
  const Case cases[] = {
      {"new bot goes in at the front, then sorts", {"a@2025-03-03T00:00:00Z", "b@2025-03-02T00:00:00Z"},
       "c@2025-03-02T12:00:00Z", {"a", "c", "b"}},
      {"a changed bot moves up", {"a@2025-03-03T00:00:00Z", "b@2025-03-02T00:00:00Z"}, "b@2025-03-04T00:00:00Z",
       {"b", "a"}},
      {"no activity sorts by creation", {"a@2025-03-03T00:00:00Z"}, "b", {"a", "b"}},
      {"equal times keep their order", {"a@2025-03-02T00:00:00Z", "b@2025-03-02T00:00:00Z"},
       "c@2025-03-02T00:00:00Z", {"c", "a", "b"}},
      {"replaced in place keeps its place among equals", {"a@2025-03-02T00:00:00Z", "b@2025-03-02T00:00:00Z"},
       "b@2025-03-02T00:00:00Z", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<orbrand_ipc::Bot> bots;
    for (const auto& spec : c.bots) bots.push_back(bot(spec));
    // The list is changed in place. With three equal times the new "c" ends in front of a and b,
    // because it is put in at the front and the sorting keeps the order of equals; a bot already
    // there is exchanged where it stands.
    orbrand::view::upsert(bots, bot(c.put));
    std::vector<std::string> ids;
    for (const auto& b : bots) ids.push_back(b.id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(ViewLists, Pending) {
  struct Case {
    std::string_view name;
    std::vector<std::string> actions;  // id:status:created
    std::vector<std::string> want;
  };
  // In the first row p2 and p4 fall away by their status, and p3 from 08:00 comes before p1 from
  // 10:00. The input has p1 first, so the order must come from the times. A scheduled action does
  // not count as pending.
  const Case cases[] = {
      {"only pending ones, oldest first",
       {"p1:pending:2025-03-01T10:00:00Z", "p2:done:2025-03-01T09:00:00Z", "p3:pending:2025-03-01T08:00:00Z",
        "p4:scheduled:2025-03-01T07:00:00Z"},
       {"p3", "p1"}},
      {"none pending", {"p1:rejected:2025-03-01T10:00:00Z", "p2:expired:2025-03-01T10:00:00Z"}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    orbrand::view::ById<orbrand_ipc::Action> actions;
    for (const auto& spec : c.actions) {
      const auto first = spec.find(':');
      // Just the first two colons divide the text, since the time has colons of its own. In
      // "p1:pending:2025-03-01T10:00:00Z" they stand at 2 and 10, so the status is the 7
      // characters from 3.
      const auto second = spec.find(':', first + 1);
      orbrand_ipc::Action action;
      action.id = spec.substr(0, first);
      action.status = MUST(orbrand_ipc::action_status_from_wire(spec.substr(first + 1, second - first - 1)));
      action.created_at = MUST(base::Instant::parse_rfc3339(spec.substr(second + 1)));
      // The id is read to find the place in the map before the assignment empties action, so the
      // key is still whole.
      actions[action.id] = std::move(action);
    }
    std::vector<std::string> ids;
    for (const auto* action : orbrand::view::pending(actions)) ids.push_back(action->id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(ViewLists, SyncList) {
  struct Case {
    std::string_view name;
    std::function<void(Window&)> given;
    // The operation with its kind, place and number of rows. A default one means that the shown
    // list is left alone.
    ListSync want;
    // The row count the view must remember afterwards: one for each item and one more for the last
    // row, so two items make 3 and a bot without a thread makes 1.
    std::size_t rows;
  };
  const Case cases[] = {
      {"nothing selected does nothing", nullptr, {}, 0},
      {"a bot without a thread has the last row only",
       [](Window& w) { w.view.state().selected = "a"; }, {ListSync::Kind::Reset, 0, 1}, 1},
      {"another bot resets",
       [](Window& w) {
         load_thread(w, {1, 2});
         w.view.state().selected = "a";
         w.view.state().list_bot = "b";
         // The 9 rows belong to the list of "b" and must not be compared with the 3 of "a".
         // Another bot means a reset whatever the two counts are.
         w.view.state().list_rows = 9;
       },
       {ListSync::Kind::Reset, 0, 3}, 3},
      {"more items insert before the last row",
       [](Window& w) {
         load_thread(w, {1, 2, 3});
         w.view.state().selected = "a";
         w.view.state().list_bot = "a";
         // Two rows are shown, one item and the last row, while three items need four. The two new
         // rows go in at index 1, in front of the last row, so that it stays at the bottom.
         w.view.state().list_rows = 2;
       },
       {ListSync::Kind::Insert, 1, 2}, 4},
      {"the same count changes nothing",
       [](Window& w) {
         load_thread(w, {1, 2});
         w.view.state().selected = "a";
         w.view.state().list_bot = "a";
         w.view.state().list_rows = 3;
       },
       {}, 3},
      {"fewer never shrink the list",
       [](Window& w) {
         load_thread(w, {1});
         w.view.state().selected = "a";
         w.view.state().list_bot = "a";
         // Five rows are remembered and one item needs two. No operation comes of it, while the
         // remembered count still becomes 2.
         w.view.state().list_rows = 5;
       },
       {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Window w;
    if (c.given) c.given(w);
    EXPECT_EQ(w.view.sync_list(), c.want);
    // Read after sync_list, which updates the count as it works out the operation. Calling it
    // twice would thus find nothing to do the second time.
    EXPECT_EQ(w.view.state().list_rows, c.rows);
    if (w.view.state().selected) {
      EXPECT_EQ(w.view.state().list_bot, w.view.state().selected);
    }
  }
}

TEST(ViewLists, RowOperations) {
  struct Case {
    std::string_view name;
    std::vector<std::string> shown;
    std::vector<std::string> wanted;
    std::size_t ops;  // how many operations at most
  };
  // A move goes towards the front, which explains the limits. Turning a, b, c into b, c, a takes
  // two moves, b to 0 and then c to 1. Reversing four takes three: d to 0, c to 1 and b to 2.
  const Case cases[] = {
      {"equal", {"a", "b", "c"}, {"a", "b", "c"}, 0},
      {"one inserted in the middle", {"a", "c"}, {"a", "b", "c"}, 1},
      {"a run inserted at the front", {"c"}, {"a", "b", "c"}, 1},
      {"all new", {}, {"a", "b", "c"}, 1},
      {"one removed", {"a", "b", "c"}, {"a", "c"}, 1},
      {"neighbours removed at once", {"a", "b", "c", "d"}, {"a", "d"}, 1},
      {"all removed", {"a", "b"}, {}, 1},
      {"one moved to the front", {"a", "b", "c"}, {"c", "a", "b"}, 1},
      {"one moved down", {"a", "b", "c"}, {"b", "c", "a"}, 2},
      {"reversed", {"a", "b", "c", "d"}, {"d", "c", "b", "a"}, 3},
      {"mixed", {"a", "b", "c", "d", "e"}, {"e", "x", "b", "y", "d"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::vector<std::string> rows = c.shown;
    // The operations are worked out from the two lists and then played back on a copy of the shown
    // one, so the test checks that they lead to the wanted rows and leaves their exact choice
    // open.
    const auto ops = orbrand::view::row_ops(c.shown, c.wanted);
    // An upper limit, so that fewer operations pass as well. Replacing the whole list would also
    // end in the right rows, and this is what rules it out.
    EXPECT_LE(ops.size(), c.ops);
    for (const auto& op : ops) {
      switch (op.kind) {
        case orbrand::view::RowOp::Kind::Remove:
          // The positions refer to the rows as the earlier operations left them, not to the list
          // at the start. The range is checked first because an iterator past the end is undefined
          // behaviour.
          ASSERT_LE(op.at + op.count, rows.size());
          rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(op.at),
                     rows.begin() + static_cast<std::ptrdiff_t>(op.at + op.count));
          break;
        case orbrand::view::RowOp::Kind::Insert:
          ASSERT_LE(op.at, rows.size());
          // One index serves both lists: the rows come from the same place in wanted where they go
          // in rows. This fits because the rows in front of that place are already the wanted
          // ones.
          rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(op.at),
                      c.wanted.begin() + static_cast<std::ptrdiff_t>(op.at),
                      c.wanted.begin() + static_cast<std::ptrdiff_t>(op.at + op.count));
          break;
        case orbrand::view::RowOp::Kind::Move: {
          // The target lies before the source, so erasing the row first does not shift the place
          // where it goes in.
          ASSERT_LT(op.to, op.at);
          ASSERT_LT(op.at, rows.size());
          // Copied before the erase, which would leave a reference pointing at another row.
          std::string key = rows[op.at];
          rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(op.at));
          rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(op.to), key);
          break;
        }
      }
    }
    EXPECT_EQ(rows, c.wanted);
  }
}

TEST(ViewClock, OneClockWhileBotsRun) {
  Window w;
  w.take(bots_reply(60, {}));
  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("a", "running"))));
  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("b", "running"))));
  w.take(delta_event("a", "x"));
  // Two bots were started and a delta followed, each with a render that could have asked for a
  // clock. Two clocks would draw twice a second and each would have to be stopped.
  ASSERT_EQ(w.platform.clocks.size(), 1u);  // several bots running, one clock
  EXPECT_TRUE(w.view.state().clock_running);
  const int renders = w.platform.renders;
  // The platform keeps the tick function, and its answer says whether to call it again. The test
  // calls it by hand, so no time has to pass.
  EXPECT_TRUE(w.platform.clocks[0]());  // a tick while bots run renders and goes on
  EXPECT_EQ(w.platform.renders, renders + 1);

  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("a", "idle"))));
  EXPECT_TRUE(w.platform.clocks[0]());  // one still runs
  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("b", "waiting"))));
  // The next tick, within a second of the last one stopping, ends the clock.
  EXPECT_FALSE(w.platform.clocks[0]());
  // Cleared as the last tick says no. If it stayed set, the next run would find a clock supposedly
  // going and start none.
  EXPECT_FALSE(w.view.state().clock_running);

  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("a", "running"))));
  EXPECT_EQ(w.platform.clocks.size(), 2u);  // a new run, a new clock
}

TEST(ViewPlaceholders, FollowTheWorkAndTheLanguage) {
  Window w;
  // As the app shows them: the search's with its key from the bindings.
  const auto en = [](std::string_view key) { return orbrand::keys::text(orbrand_i18n::Lang::En, key); };
  const auto nb = [](std::string_view key) { return orbrand::keys::text(orbrand_i18n::Lang::Nb, key); };
  EXPECT_EQ(w.view.state().composer.placeholder, en("app.composer.placeholder"));
  EXPECT_EQ(w.view.state().search_input.placeholder, en("app.sidebar.search"));
  with_bots(w, {"a"});
  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("a", "running"))));
  const std::string working = orbrand_i18n::format(orbrand_i18n::Lang::En, "app.activity.composer", {{"name", "Bot a"}});
  EXPECT_EQ(w.view.state().composer.placeholder, working);
  // The view keeps the text it last set beside the input itself. Comparing with this copy tells it
  // whether the input has to be touched.
  EXPECT_EQ(w.view.state().composer_placeholder, working);

  // An unchanged text touches nothing.
  w.view.state().composer.placeholder = "marked";
  w.take(delta_event("a", "x"));
  EXPECT_EQ(w.view.state().composer.placeholder, "marked");

  const auto counts = w.platform.counts.size();
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  w.view.language_changed();
  // English is back at once, but the view keeps its Norwegian texts until the next render, so the
  // checks below still see them.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  EXPECT_TRUE(w.view.state().ui_norwegian);
  EXPECT_EQ(w.view.state().composer.placeholder,
            orbrand_i18n::format(orbrand_i18n::Lang::Nb, "app.activity.composer", {{"name", "Bot a"}}));
  EXPECT_EQ(w.view.state().search_input.placeholder, nb("app.sidebar.search"));
  EXPECT_EQ(w.platform.counts.size(), counts + 1);  // the menu-bar item is labelled anew

  // This one message brings two changes: the bot has stopped, so the working text goes, and the
  // render notices that the language is another one than it last used.
  w.take(event_line("bot", fmt::format(R"("bot":{})", bot_json("a", "idle"))));  // back in English
  EXPECT_FALSE(w.view.state().ui_norwegian);
  EXPECT_EQ(w.view.state().composer.placeholder, en("app.composer.placeholder"));
  EXPECT_EQ(w.view.state().search_input.placeholder, en("app.sidebar.search"));
}

// Every open form's grey texts follow a switch of the language; what was typed stays.
TEST(ViewPlaceholders, EveryOpenFormFollowsASwitch) {
  Window w;
  with_bots(w, {"a"});
  w.view.open_settings();
  w.view.open_new_bot();
  w.view.open_cases();
  auto& s = w.view.state();
  // The routine form and the ones after it are put straight into the state, so that every form
  // stands open for the same switch whichever pages the steps above may have closed.
  s.routine_form = orbrand::view::routines::RoutineForm::fresh("a");
  // The edit form keeps its placeholder as a plain string and not in a TextInput, so it starts
  // with "old" and is checked apart from the table.
  s.edit = orbrand::view::approval::EditForm{.id = "p1", .subject = "Hei", .body = "", .subject_placeholder = "old"};
  s.new_bot = orbrand::view::NewBotForm::fresh();
  s.new_bot->name.text = "typed";
  s.settings_form->memory.text = "remember";
  s.case_view->title_input.text = "Storgata";

  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  w.view.language_changed();
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto nb = [](std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::Lang::Nb, key); };
  struct Case {
    std::string_view key;
    // A reference into the form, so the table must be made after the last step that could build a
    // form anew. Here the language switch is already done.
    const orbrand::view::TextInput& input;
  };
  const auto& form = *s.settings_form;
  const Case cases[] = {
      {"app.new_bot.description_placeholder", s.new_bot->description},
      {"app.new_bot.name_placeholder", s.new_bot->name},
      {"app.new_bot.role_placeholder", s.new_bot->role},
      {"app.new_bot.instructions_placeholder", s.new_bot->instructions},
      {"app.cases.title_placeholder", s.case_view->title_input},
      {"app.cases.note_placeholder", s.case_view->note_input},
      {"app.routines.name_placeholder", s.routine_form->name},
      {"app.routines.prompt_placeholder", s.routine_form->prompt},
      {"app.settings.name", form.name},
      {"app.settings.role", form.role},
      {"app.settings.instructions_placeholder", form.instructions},
      {"app.settings.model_placeholder", form.model},
      {"app.settings.no_limit", form.run_tokens},
      {"app.settings.no_limit", form.daily_budget},
      {"app.settings.domains_placeholder", form.domains},
      {"app.settings.sites_placeholder", form.sites},
      {"app.settings.alias_placeholder", form.alias},
      {"app.settings.confidential_placeholder", form.confidential},
      {"app.memory.placeholder", form.memory},
      {"app.agents.claude_token_placeholder", form.claude_token},
      {"app.connections.github_placeholder", form.tokens.at(0).second},
      {"app.connections.workspace_placeholder", form.tokens.at(1).second},
      {"app.connections.vendra_placeholder", form.tokens.at(2).second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Compared with the plain lookup, since none of these texts has a shortcut in it. Two amounts
    // share one key, so both inputs must show the same text.
    EXPECT_EQ(c.input.placeholder, nb(c.key));
  }
  EXPECT_EQ(s.edit->subject_placeholder, nb("app.approval.subject_placeholder"));
  EXPECT_EQ(s.new_bot->name.text, "typed");
  EXPECT_EQ(form.memory.text, "remember");
  EXPECT_EQ(s.case_view->title_input.text, "Storgata");
  EXPECT_EQ(s.edit->subject, "Hei");
}

// The window's title says what the content area shows, in the language in force.
TEST(ViewTitle, SaysWhatThePageShows) {
  struct Case {
    std::string_view name;
    std::function<void(orbrand::view::Orbrand&)> open;
    std::string en, nb;
  };
  const Case cases[] = {
      {"the thread", [](orbrand::view::Orbrand&) {}, "Bot a", "Bot a"},
      {"the bot's settings", [](orbrand::view::Orbrand& v) { v.open_settings(); }, "Bot a", "Bot a"},
      {"the approval queue", [](orbrand::view::Orbrand& v) { v.show_queue(); }, "Approvals", "Godkjenninger"},
      {"the cases view", [](orbrand::view::Orbrand& v) { v.open_cases(); }, "Cases", "Saker"},
      {"the designer", [](orbrand::view::Orbrand& v) { v.open_new_bot(); }, "New bot", "Ny bot"},
      {"no bot selected", [](orbrand::view::Orbrand& v) { v.state().selected = "gone"; }, "Orbrand", "Orbrand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    with_bots(w, {"a"});
    c.open(w.view);
    EXPECT_EQ(w.view.title(), c.en);
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
    // The title is worked out when it is asked for, so the changed language shows without
    // language_changed being called. English is set again before the next row starts.
    EXPECT_EQ(w.view.title(), c.nb);
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  }
  // Before any bot: the app's name.
  Window empty;
  EXPECT_EQ(empty.view.title(), "Orbrand");
}

TEST(ViewSuggestion, TheSecondOverwritesTheFirstAndWhatWasTyped) {
  Window w;
  w.view.open_new_bot();
  // Files the id as the one waited for and then answers it, so that the suggestion is accepted
  // each time. The form stays the same through all three calls, which is what lets one suggestion
  // follow another.
  const auto suggest = [&](std::uint64_t id, std::string_view name, bool routine) {
    w.view.state().new_bot->asked = id;
    // The routine part starts with its own comma and is set in behind the bot object, so both
    // forms give valid JSON. Without a routine the member is there with null and is not left out.
    const std::string with = routine ? R"(,"routine":{"name":"R","prompt":"P","schedule":{"kind":"interval","minutes":60},"condition":null})"
                                     : R"(,"routine":null)";
    w.take(reply_line(id, "suggestion",
                      fmt::format(R"({{"bot":{{"name":"{}","role":"r","instructions":"i","agent":null,"model":null}}{}}})",
                                  name, with)));
  };
  suggest(30, "First", true);
  EXPECT_EQ(w.view.state().new_bot->name.text, "First");
  EXPECT_TRUE(w.view.state().new_bot->keep_routine);
  // The user unticks the box and types a name, so the next suggestion meets a form that was
  // changed by hand.
  w.view.state().new_bot->keep_routine = false;
  w.view.state().new_bot->name.text = "typed meanwhile";
  suggest(31, "Second", false);
  EXPECT_EQ(w.view.state().new_bot->name.text, "Second");
  // The first suggestion's routine has to go as well. Kept, it would be made together with a bot
  // it was not meant for.
  EXPECT_FALSE(w.view.state().new_bot->routine);
  EXPECT_FALSE(w.view.state().new_bot->keep_routine);
  suggest(32, "Third", true);
  EXPECT_TRUE(w.view.state().new_bot->keep_routine);  // a routine came: ticked again
}

TEST(ViewUserName, Table) {
  struct Case {
    std::string_view name;
    // Absent means that the account has no entry, which is something else than an empty text,
    // though both end at USER.
    std::optional<std::string_view> gecos;
    std::optional<std::string_view> user;
    std::string want;
  };
  // The name is what stands before the first comma, without the white space around it: "  Kari
  // Berg \t,Room 4" gives "Kari Berg". If that is empty or not UTF-8, USER is taken as it is, even
  // when empty. The app's name is left for a USER that is unset or not UTF-8.
  const Case cases[] = {
      {"a normal full name", "Kari Berg", "kari", "Kari Berg"},
      {"office and phone after commas", "Kari Berg,,,", "kari", "Kari Berg"},
      {"white space around", "  Kari Berg \t,Room 4", "kari", "Kari Berg"},
      {"only spaces gives USER", "   ", "kari", "kari"},
      {"empty gives USER", "", "kari", "kari"},
      {"a comma first gives USER", ",Room 4", "kari", "kari"},
      {"no entry gives USER", std::nullopt, "kari", "kari"},
      {"USER empty is taken as given", std::nullopt, "", ""},
      {"no USER either", "   ", std::nullopt, "Orbrand"},
      {"not UTF-8", "K\xe5ri", "kari", "kari"},
      {"USER not UTF-8", std::nullopt, "k\xffri", "Orbrand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(orbrand::view::user_name_from(c.gecos, c.user), c.want);
  }
}

TEST(ViewUserName, ThisAccountAsPythonReadsIt) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  // Python's pwd module reads the same database; the name rule is applied to its answer.
  const auto gecos = testing_support::python("import os, pwd, sys; sys.stdout.write(pwd.getpwuid(os.getuid()).pw_gecos)");
  ASSERT_EQ(gecos.exit_code, 0) << gecos.err;
  {
    // A name that is not the account's own, so that a fallback to USER can be told from a name
    // read elsewhere. The block ends its life before USER is unset for the second check.
    testing_support::ScopedEnv user("USER", "someone-else");
    EXPECT_EQ(orbrand::view::find_user_name(), orbrand::view::user_name_from(gecos.out, "someone-else"));
  }
  // The null pointer stands for no USER at all, which the rule takes differently from an empty
  // one. Asking again also shows that the first answer is not kept.
  testing_support::ScopedEnv user("USER", nullptr);
  EXPECT_EQ(orbrand::view::find_user_name(), orbrand::view::user_name_from(gecos.out, std::nullopt));
}

TEST(ViewRecipe, SavedAsIndentedJsonInDownloads) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  view_log();
  testing_support::TempHome home;
  // The folder offered is found through HOME, so it is pointed at the temporary home before the
  // recipe comes. The account's real Downloads stays out of it.
  testing_support::ScopedEnv home_env("HOME", home.path().c_str());
  Window w;
  w.view.state().exporting = 40;
  // One line with the members in a fixed order, including a null, a fraction, an escaped line
  // break and empty lists. The result is compared with this very text at the end, so it has to be
  // in the compact form that Python writes.
  const std::string recipe = R"({"orbrand_recipe":1,"name":"Inbox Manager","role":"Sorts mail","instructions":"Be brief.\nNever pay.",)"
                             R"("agent":"claude","model":null,"policy":{"rules":[]},"run_token_budget":null,)"
                             R"("daily_budget_usd":2.5,"browser_domains":["finn.no"],"delegates":false,"routines":[]})";
  w.take(reply_line(40, "recipe", recipe));
  ASSERT_EQ(w.platform.dialogs.size(), 1u);
  EXPECT_EQ(w.platform.dialogs[0].folder, home.path() / "Downloads");
  EXPECT_EQ(w.platform.dialogs[0].name, "Inbox Manager.orbrand.json");

  const auto file = home.path() / "Inbox Manager.orbrand.json";
  // Calls what the view left with the dialog, as if the user had picked a place. It is not the
  // folder offered, so the file must go where the user says.
  w.platform.dialogs[0].chosen(file);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string written = text.str();
  ASSERT_FALSE(written.empty());
  // The text ends with a line break, which the JSON writer's own output does not have; the Python
  // check below counts on it too.
  EXPECT_EQ(written.back(), '\n');
  // Python's json reads it back as the same recipe, members in the same order, indented by two.
  const auto check = testing_support::python(
      "import json, sys\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "sys.stdout.write(json.dumps(json.loads(text), separators=(',', ':'), ensure_ascii=False))\n"
      "assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False) + '\\n', 'indent'\n",
      {file.string()});
  // The script fails by its own assertion when the indent differs, so the exit code checks the
  // layout. The output compared next checks the content and the order of the members.
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, recipe);

  // Cancelled: nothing written. Unwritable: only a warning.
  w.platform.dialogs[0].chosen(std::nullopt);
  // The folder in this path does not exist and must not be made. The failure reaches the log with
  // the system's own words, and the callback returns as usual.
  const auto nowhere = home.path() / "missing" / "x.orbrand.json";
  w.platform.dialogs[0].chosen(nowhere);
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_TRUE(view_log().logged("warning saving the recipe to " + nowhere.string() + ": No such file or directory"));
}

TEST(ViewRecipe, FileNames) {
  // Just the slash and the colon are replaced. The backslash and the Norwegian letters are kept,
  // and an empty name leaves the ending alone, with no name made up for it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Inbox Manager", "Inbox Manager.orbrand.json"},
      {"A/B: C", "A-B- C.orbrand.json"},
      {"Æøå \\ x", "Æøå \\ x.orbrand.json"},
      {"", ".orbrand.json"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(orbrand::view::recipe_file_name(name), want) << name;
}

TEST(ViewLive, TheWaitingFrame) {
  orbrand::computer::Live live;
  live.push("Zg==");
  // Kept in order to recognise the frame when it is given back, since the frame itself is gone
  // from the waiting place by then.
  const auto first = live.newest()->hash;
  live.push("not base64");  // dropped
  // The text that could not be decoded left the waiting frame as it was, so one bad frame does not
  // blank the picture.
  EXPECT_EQ(live.newest()->jpeg, "f");
  live.push("Zm8=");  // replaces the waiting one, which is released
  // A waiting frame that is replaced before it was shown must still be handed back, or whatever is
  // stored under its hash would stay for good.
  EXPECT_EQ(live.take_released(), (std::vector<std::uint64_t>{first}));
  // The waiting frame becomes the shown one and its place is empty afterwards, so a second call
  // has nothing to show and says false.
  EXPECT_TRUE(live.show_newest());
  EXPECT_FALSE(live.newest());
  EXPECT_EQ(live.shown()->jpeg, "fo");
  EXPECT_FALSE(live.show_newest());
  live.push("Zm9v");
  live.drop();
  // The shown frame "fo" and the waiting one both come back. The count is 2 and not 3, so the
  // earlier call emptied the list as it returned it.
  EXPECT_EQ(live.take_released().size(), 2u);
  EXPECT_FALSE(live.shown());
}

}  // namespace
