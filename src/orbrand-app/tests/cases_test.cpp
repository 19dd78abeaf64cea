// The cases view and the case page without a window: opening, picking and making cases as the
// daemon answers them, the list's order, the page's lists (facts, documents, notes, proposals
// merged with the window's copies, chips), the changes the page sends as the daemon reads them,
// a refused note coming back, and the case-wide approve (two presses) and reject.

#include "orbrand_app/cases.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"

namespace {

namespace cases = orbrand::view::cases;
using app_testing::case_json;
using app_testing::event_line;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
using orbrand_i18n::Lang;

// The entries and actions go in unchanged as JSON array text, so a caller passes something like
// the result of list(...). Left out, both are empty arrays and the page has only the case itself.
// Doubled braces in the format string come out as single ones.
std::string detail_json(std::string_view id, std::string_view entries = "[]", std::string_view actions = "[]") {
  return fmt::format(R"({{"case":{},"entries":{},"actions":{}}})", case_json(id), entries, actions);
}

// A proposal of a case, as the daemon writes it.
std::string in_case(std::string_view id, std::string_view case_id, std::string_view status = "pending",
                    std::string_view created = "2025-03-01T10:00:00Z") {
  // The action is built without a case first, because action_json takes no case id.
  std::string action = app_testing::action_json(id, status, created);
  // The insert lands just before the closing brace, so the text stays one JSON object: {"id":"p1"}
  // would become {"id":"p1","case":"c1"}. This needs action_json's text to end in that brace, with
  // nothing after it.
  action.insert(action.size() - 1, fmt::format(R"(,"case":"{}")", case_id));
  return action;
}

// The order is kept, so comparing the result checks how the list is sorted as well as which cases
// are in it.
std::vector<std::string> ids(const std::vector<orbrand_ipc::Case>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// Each row gets a fresh Window, feeds it daemon lines with take and reads the requests with sent,
// which hands over only what went out since it was last called. The first request of a fresh
// window has id 14, so the ids in replies are counted by hand from there and must be recounted
// when a step that sends is added or removed.
TEST(CasesView, OpeningPickingAndMaking) {
  struct Case {
    const char* name;
    std::function<void(Window&)> steps;
  };
  const Case table[] = {
      {"opening asks for the list; a list with cases shows its first without a click",
       [](Window& w) {
         w.view.open_cases();
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":14,"method":"cases","params":{"all":false}})"}));
         // The cases are given newest first. The first of them, c2, is the one the window fetches
         // by itself, with the next id, 15.
         w.take(reply_line(14, "cases", list({case_json("c2", "open", "2025-03-02T00:00:00Z"), case_json("c1")})));
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":15,"method":"case","params":{"id":"c2"}})"}));
         w.take(reply_line(15, "case", detail_json("c2")));
         EXPECT_EQ(w.view.state().case_view->detail->case_.id, "c2");
       }},
      {"an empty list asks nothing more",
       [](Window& w) {
         w.view.open_cases();
         // Takes the list request out of the way, so that the check below sees only what the empty
         // reply caused.
         w.sent();
         w.take(reply_line(14, "cases", "[]"));
         EXPECT_TRUE(w.sent().empty());
         EXPECT_FALSE(w.view.state().case_view->picked);
       }},
      {"opening again keeps the title, the page and show_closed, and asks again",
       [](Window& w) {
         w.view.open_cases();
         // The toggle sends a list request of its own. The ids run: opening 14, toggle 15, the
         // fetch of c1 that the list's reply causes 16, and the second opening 17.
         cases::toggle_closed(w.view);
         cases::title_typed(w.view, "Storgata 12");
         w.take(reply_line(15, "cases", list({case_json("c1")})));
         w.take(reply_line(16, "case", detail_json("c1")));
         w.sent();
         w.view.open_cases();
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":17,"method":"cases","params":{"all":true}})"}));
         // The detail is still c1's before any reply to request 17, so reopening keeps the old
         // page on show while it asks.
         const auto& open = *w.view.state().case_view;
         EXPECT_EQ(open.title_input.text, "Storgata 12");
         EXPECT_TRUE(open.show_closed);
         EXPECT_EQ(open.detail->case_.id, "c1");
       }},
      {"the new case's reply opens it though another was picked",
       [](Window& w) {
         w.view.open_cases();
         // This pick goes out as 15 and is never answered. The new case's reply therefore arrives
         // while c1 is still the picked one, and has to replace that pick.
         cases::pick_case(w.view, "c1");
         cases::title_typed(w.view, "  Tax 2024 \n");
         cases::new_case(w.view);
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":14,"method":"cases","params":{"all":false}})",
                                                       R"({"id":15,"method":"case","params":{"id":"c1"}})",
                                                       R"({"id":16,"method":"new_case","params":{"title":"Tax 2024"}})"}));
         // The input empties when the request is sent, before the daemon has answered.
         EXPECT_EQ(w.view.state().case_view->title_input.text, "");
         w.take(reply_line(16, "case", detail_json("c9")));
         EXPECT_EQ(w.view.state().case_view->detail->case_.id, "c9");
         EXPECT_EQ(w.view.state().case_view->picked, "c9");
         // No list reply was fed in, so c9 can be in the list only because the reply with its
         // detail put it there.
         EXPECT_EQ(w.view.state().cases.front().id, "c9");
       }},
      {"after two quick picks only the last one's reply shows",
       [](Window& w) {
         w.view.open_cases();
         cases::pick_case(w.view, "c1");
         cases::pick_case(w.view, "c2");
         // Reply 15 is for c1, but c2 is picked by now. The page stays empty, while the case in
         // the reply still enters the list.
         w.take(reply_line(15, "case", detail_json("c1")));
         EXPECT_FALSE(w.view.state().case_view->detail);
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c1"}));
         w.take(reply_line(16, "case", detail_json("c2")));
         EXPECT_EQ(w.view.state().case_view->detail->case_.id, "c2");
       }},
      {"a blank title sends nothing and keeps the input",
       [](Window& w) {
         w.view.open_cases();
         w.sent();
         // The last character is a no-break space, so the check for a blank title has to know more
         // than the ASCII blanks. The input is kept exactly as typed, not trimmed.
         cases::title_typed(w.view, " \t\u00a0");
         cases::new_case(w.view);
         EXPECT_TRUE(w.sent().empty());
         EXPECT_EQ(w.view.state().case_view->title_input.text, " \t\u00a0");
       }},
      {"a changed case whose page is shown is fetched again; another only moves",
       [](Window& w) {
         w.view.open_cases();
         w.take(reply_line(14, "cases", list({case_json("c2", "open", "2025-03-02T00:00:00Z"), case_json("c1")})));
         w.take(reply_line(15, "case", detail_json("c2")));
         w.sent();
         // c1's time moves to 3 March, later than c2's 2 March, so it goes to the front. The page
         // on show is c2's, so nothing is fetched.
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c1", "open", "2025-03-03T00:00:00Z"))));
         EXPECT_TRUE(w.sent().empty());
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c1", "c2"}));
         // Here the event names the case whose page is shown. The event line brings only the case,
         // not its entries and proposals, so the page is asked for again, with id 16.
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c2", "open", "2025-03-04T00:00:00Z"))));
         EXPECT_EQ(w.sent(), (std::vector<std::string>{R"({"id":16,"method":"case","params":{"id":"c2"}})"}));
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c2", "c1"}));
       }},
      {"closed by an event: drops out while closed cases are hidden, moves while they show",
       [](Window& w) {
         w.view.open_cases();
         w.take(reply_line(14, "cases", list({case_json("c3", "open", "2025-03-03T00:00:00Z"),
                                              case_json("c2", "open", "2025-03-02T00:00:00Z"), case_json("c1")})));
         // show_closed is still false here, so a case that turns closed leaves the list at once
         // instead of moving to the front with its newer time.
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c1", "closed", "2025-03-05T00:00:00Z"))));
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c3", "c2"}));
         cases::toggle_closed(w.view);
         // Id 14 was answered once already, and the toggle's own request has a later id. The list
         // is taken all the same, since c1 is back in the check that follows.
         w.take(reply_line(14, "cases", list({case_json("c3", "open", "2025-03-03T00:00:00Z"),
                                              case_json("c2", "open", "2025-03-02T00:00:00Z"), case_json("c1")})));
         // With closed cases showing, c2 stays in the list and its new time, 5 March, puts it
         // first.
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c2", "closed", "2025-03-05T00:00:00Z"))));
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c2", "c3", "c1"}));
         // Equal times keep their order; no id twice.
         w.take(event_line("case", fmt::format(R"("case":{})", case_json("c1", "open", "2025-03-03T00:00:00Z"))));
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c2", "c1", "c3"}));
       }},
      {"not connected: the view opens from its list and every press does nothing",
       [](Window& w) {
         // No view is open yet, and the window still keeps the list. That is what the view shows
         // later without a connection.
         w.take(reply_line(70, "cases", list({case_json("c1")})));
         // An empty line is how these tests tell the window that the connection has ended.
         w.take("");
         w.view.open_cases();
         ASSERT_TRUE(w.view.state().case_view);
         EXPECT_EQ(ids(w.view.state().cases), (std::vector<std::string>{"c1"}));
         cases::pick_case(w.view, "c1");
         cases::title_typed(w.view, "New");
         cases::new_case(w.view);
         cases::toggle_closed(w.view);
         cases::update_case(w.view, "c1", {.status = orbrand_ipc::CaseStatus::Closed, .add_member = std::nullopt, .remove_member = std::nullopt});
         cases::export_case(w.view, "c1");
         EXPECT_TRUE(w.sent().empty());
         const auto& open = *w.view.state().case_view;
         // With a connection, opening a list that has cases picks the first. Here c1 is listed and
         // still nothing is picked, neither by opening nor by the press on c1.
         EXPECT_FALSE(open.picked);
         EXPECT_FALSE(open.show_closed);
         EXPECT_EQ(open.title_input.text, "New");
       }},
  };
  // A new window for each row starts the ids at 14 again and keeps one row's list, pick and input
  // from reaching the next.
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Window w;
    c.steps(w);
  }
}

TEST(CasePage, ChangesAndNotes) {
  struct Case {
    const char* name;
    std::function<void(Window&)> press;
    // The exact lines the press must send; an empty vector means that it must send nothing.
    std::vector<std::string> want;
  };
  // The shared start of each update_case line. A row adds the four remaining fields and the two
  // closing braces. Fields that are not being changed go out as null and are not left out, so a
  // new field in the request changes each of these rows.
  const std::string head = R"({"id":16,"method":"update_case","params":{"id":"c1",)";
  const Case table[] = {
      {"close", [](Window& w) { cases::update_case(w.view, "c1", {.status = orbrand_ipc::CaseStatus::Closed, .add_member = std::nullopt, .remove_member = std::nullopt}); },
       {head + R"("status":"closed","add_member":null,"remove_member":null,"note":null}})"}},
      {"add a bot", [](Window& w) { cases::update_case(w.view, "c1", {.status = std::nullopt, .add_member = "b", .remove_member = std::nullopt}); },
       {head + R"("status":null,"add_member":"b","remove_member":null,"note":null}})"}},
      {"take a bot out", [](Window& w) { cases::update_case(w.view, "c1", {.status = std::nullopt, .add_member = std::nullopt, .remove_member = "a"}); },
       {head + R"("status":null,"add_member":null,"remove_member":"a","note":null}})"}},
      {"a note, trimmed",
       [](Window& w) {
         // A note travels as the note field of update_case, with the blanks and the line feed
         // around it removed and the three other changes null.
         cases::note_typed(w.view, "  Called the plumber.\n");
         cases::write_note(w.view);
         EXPECT_EQ(w.view.state().case_view->note_input.text, "");
       },
       {head + R"("status":null,"add_member":null,"remove_member":null,"note":"Called the plumber."}})"}},
      {"a blank note sends nothing", [](Window& w) {
         cases::note_typed(w.view, "   ");
         cases::write_note(w.view);
       }, {}},
      {"export", [](Window& w) { cases::export_case(w.view, "c1"); },
       {R"({"id":16,"method":"export_case","params":{"id":"c1"}})"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Window w;
    w.view.open_cases();
    cases::pick_case(w.view, "c1");
    w.take(reply_line(15, "case", detail_json("c1")));
    // Opening used id 14 and the pick id 15. Draining both here leaves the press as the only thing
    // checked, with id 16.
    w.sent();
    c.press(w);
    EXPECT_EQ(w.sent(), c.want);
  }

  // A note the daemon refuses comes back with the daemon's words, unless something was typed since.
  const std::string refusal = "an entry can be at most 4000 characters";
  // One character more than the refusal names. The refusal itself is the error line fed in below,
  // so the length has no effect on when it comes.
  const std::string long_note(4001, 'n');
  for (const bool typed_since : {false, true}) {
    SCOPED_TRACE(typed_since ? "typed since" : "nothing typed since");
    Window w;
    w.view.open_cases();
    cases::pick_case(w.view, "c1");
    w.take(reply_line(15, "case", detail_json("c1")));
    w.sent();
    cases::note_typed(w.view, long_note);
    cases::write_note(w.view);
    EXPECT_EQ(w.view.state().case_view->note_input.text, "");
    // The input was emptied when the note was sent, so any text in it when the refusal arrives was
    // typed afterwards.
    if (typed_since) cases::note_typed(w.view, "Something else");
    // Id 16 is the note's own request, after 14 for the list and 15 for the case. The id is what
    // ties the refusal to the note that has to come back.
    w.take(app_testing::error_line(16, refusal));
    const auto& open = *w.view.state().case_view;
    // Text typed since wins over the refused note, which is then not put back. The error is shown
    // in both cases.
    EXPECT_EQ(open.note_input.text, typed_since ? "Something else" : long_note);
    EXPECT_EQ(open.note_error, refusal);
    // The next note that goes through clears the error.
    cases::write_note(w.view);
    // The note just sent is whatever the input held, the long note again or the newer text.
    // Neither is blank, so a request with id 17 goes out both times and this reply answers it.
    w.take(reply_line(17, "case", detail_json("c1")));
    EXPECT_FALSE(w.view.state().case_view->note_error);
    EXPECT_EQ(w.view.state().case_view->note_input.text, "");
  }
}

// The name is the last part of the path once trailing slashes and single dots are dropped: /x/y/./
// loses the slash, then the dot, and gives y. A path without such a part comes back whole, as with
// x/.. or a lone slash, so only an empty path gives an empty name.
TEST(CasePage, DocumentNames) {
  const std::pair<const char*, const char*> table[] = {
      {"/x/folder/", "folder"}, {"/x/file.pdf", "file.pdf"}, {"x/..", "x/.."},     {"", ""},
      {"/", "/"},               {".", "."},                  {"/x/y/./", "y"},     {"name", "name"},
      {"/x/a <b>.pdf", "a <b>.pdf"}, {"//", "//"}, {"a/./.", "a"},
  };
  for (const auto& [path, want] : table) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cases::document_name(path), want);
  }
}

TEST(CasePage, ListsFromTheDetailAndTheWindow) {
  Window w;
  // The bots known to the window are a, b and c. They give the names shown, and the bots that are
  // not yet members are picked from them.
  w.take(reply_line(70, "bots", list({app_testing::bot_json("a"), app_testing::bot_json("b"), app_testing::bot_json("c")})));
  // The window's copies: p1 approved since the detail came; p4 attached to the case since.
  w.take(event_line("action", "\"action\":" + in_case("p1", "c1", "scheduled", "2025-03-01T09:00:00Z")));
  w.take(event_line("action", "\"action\":" + in_case("p4", "c1", "pending", "2025-03-01T08:00:00Z")));
  // p5 is among the window's proposals but belongs to another case, so it must appear in neither
  // list of the page.
  w.take(event_line("action", "\"action\":" + in_case("p5", "other", "pending")));
  // The key zeta is stated by a and later by b, to show which one is kept. Entry 7 is a fact
  // without a key, entry 8 has a key that begins outside ASCII, and entry 6 comes from a bot that
  // is not in the window's list.
  const std::string entries = R"([
      {"id":1,"bot":"a","kind":"fact","key":"zeta","text":"first","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":2,"bot":null,"kind":"note","key":null,"text":"hello","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":3,"bot":"a","kind":"fact","key":"Alpha","text":"A","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":4,"bot":"b","kind":"fact","key":"zeta","text":"second","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":5,"bot":"b","kind":"document","key":null,"text":"/d/x.pdf","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":6,"bot":"zz","kind":"status","key":null,"text":"Waiting","outside":true,"created_at":"2025-03-01T08:00:00Z"},
      {"id":7,"bot":"a","kind":"fact","key":null,"text":"no key","outside":false,"created_at":"2025-03-01T08:00:00Z"},
      {"id":8,"bot":"a","kind":"fact","key":"ære","text":"æ","outside":false,"created_at":"2025-03-01T08:00:00Z"}])";
  // p1 is still pending here, while the window's copy is scheduled. p2 and p3 are known only from
  // this detail, and p4 only from the window.
  const std::string actions = list({in_case("p1", "c1", "pending", "2025-03-01T09:00:00Z"),
                                    in_case("p2", "c1", "done", "2025-03-01T07:00:00Z"),
                                    in_case("p3", "c1", "pending", "2025-03-01T11:00:00Z")});
  std::string detail = detail_json("c1", entries, actions);
  // case_json writes an empty member list, and 12 is the length of that piece of text. The id gone
  // has no bot in the window's list.
  detail.replace(detail.find(R"("members":[])"), 12, R"("members":["c","gone","a"])");
  w.view.open_cases();
  cases::pick_case(w.view, "c1");
  w.take(reply_line(15, "case", detail));
  const auto& shown = *w.view.state().case_view->detail;
  // The page's lists hold pointers, not copies. Nothing is fed to the window between here and the
  // checks, so what they point at stays in place.
  const cases::Page page = cases::derive(shown, w.view.state().actions, w.view.state().bots);

  std::vector<std::string> facts;
  for (const auto* entry : page.facts) facts.push_back(entry->key.value_or("") + "=" + entry->text);
  // Each key appears once, with the text of its latest entry, so zeta gives second. The fact
  // without a key comes first and the key starting with æ comes after zeta.
  EXPECT_EQ(facts, (std::vector<std::string>{"=no key", "Alpha=A", "zeta=second", "ære=æ"}));
  ASSERT_EQ(page.documents.size(), 1u);
  EXPECT_EQ(page.documents[0]->id, 5);
  ASSERT_EQ(page.notes.size(), 2u);
  // Entry 6 is of kind status and stands among the notes, after the plain note with the lower id.
  EXPECT_EQ(page.notes[1]->text, "Waiting");
  const auto action_ids = [](const std::vector<const orbrand_ipc::Action*>& list) {
    std::vector<std::string> out;
    for (const auto* action : list) out.push_back(action->id + ":" + std::string(orbrand_ipc::wire_name(action->status)));
    return out;
  };
  // Both lists run from the oldest: p4 from 08:00 before p3 from 11:00, then p2 from 07:00 before
  // p1 from 09:00. p1 counts as decided because the window's copy wins over the detail's.
  EXPECT_EQ(action_ids(page.waiting), (std::vector<std::string>{"p4:pending", "p3:pending"}));
  EXPECT_EQ(action_ids(page.decided), (std::vector<std::string>{"p2:done", "p1:scheduled"}));
  // Members keep the daemon's order, and one without a known bot stays in. Taking c, gone and a
  // away from the known bots leaves b for the others.
  EXPECT_EQ(page.members, (std::vector<std::string>{"c", "gone", "a"}));
  EXPECT_EQ(page.others, (std::vector<std::string>{"b"}));
  const auto bots = cases::bots_by_id(w.view.state().bots);
  // An entry without a bot was written by the user. A bot that is no longer known is shown by its
  // id, so the line never lacks an author.
  EXPECT_EQ(cases::who(std::nullopt, bots, Lang::En), "you");
  EXPECT_EQ(cases::who("gone", bots, Lang::En), "gone");
  EXPECT_EQ(cases::who("a", bots, Lang::En), "Bot a");
}

TEST(CaseButtons, TextsAndTwoPresses) {
  struct Case {
    std::size_t count;
    std::optional<std::string> armed;
    bool shown;
    std::string approve;
  };
  // The buttons need at least two waiting proposals; with one they stay hidden even when the case
  // is armed. The last two rows differ only in which case is armed: c1's own arming changes the
  // text, c2's does not.
  const Case table[] = {
      {0, std::nullopt, false, ""}, {1, std::nullopt, false, ""}, {1, "c1", false, ""},
      {2, std::nullopt, true, "Approve all 2"}, {3, "c1", true, "Press again to approve all 3"},
      {3, "c2", true, "Approve all 3"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.count);
    const auto buttons = cases::case_buttons(c.armed, "c1", c.count, Lang::En);
    EXPECT_EQ(buttons.shown, c.shown);
    EXPECT_EQ(buttons.approve, c.approve);
    EXPECT_EQ(buttons.reject, c.shown ? "Reject all" : "");
  }

  // Boils each sent line down to the proposal's id and a sign: an approval of a1 gives a1+, a
  // rejection a1-. A line that does not say it came via the app gets a question mark as well,
  // which no row expects, so that field is checked too.
  const auto decided = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      // The 10 skips the searched text itself, up to and including the quote that opens the id.
      // The id then runs to the next quote.
      const auto action = line.find(R"("action":")") + 10;
      out.push_back(line.substr(action, line.find('"', action) - action) + (line.find(R"("approve":true)") != std::string::npos ? "+" : "-") +
                    (line.find(R"("via":"app")") != std::string::npos ? "" : "?"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Flow {
    const char* name;
    std::function<void(Window&)> steps;
    std::vector<std::string> want;  // sorted: the map gives no order
    std::optional<std::string> armed;
  };
  const Flow flows[] = {
      {"the first press only arms", [](Window& w) { cases::decide_case(w.view, "A", true); }, {}, "A"},
      {"the second press approves the waiting ones, one that came since included, one decided since not",
       [](Window& w) {
         cases::decide_case(w.view, "A", true);
         // Between the presses a3 arrives and a2 is done. The second press goes by the proposals
         // as they are then, not as they were when it was armed, so it sends a1 and a3.
         w.take(event_line("action", "\"action\":" + in_case("a3", "A")));
         w.take(event_line("action", "\"action\":" + in_case("a2", "A", "done")));
         cases::decide_case(w.view, "A", true);
       },
       {"a1+", "a3+"}, std::nullopt},
      {"arming B disarms A", [](Window& w) {
         cases::decide_case(w.view, "A", true);
         // The state holds a single armed case, so a press on B replaces A. Going back to A would
         // need two presses again.
         cases::decide_case(w.view, "B", true);
       }, {}, "B"},
      {"reject all acts at once and disarms any case",
       [](Window& w) {
         cases::decide_case(w.view, "B", true);
         // Rejecting needs no arming of its own, and it clears the arming of B although the press
         // was on A.
         cases::decide_case(w.view, "A", false);
       },
       {"a1-", "a2-"}, std::nullopt},
      {"not connected: the first press arms, the second only disarms",
       [](Window& w) {
         w.take("");
         cases::decide_case(w.view, "A", true);
         // Arming is the window's own state and needs no daemon, so it still happens after the
         // connection has ended.
         EXPECT_EQ(w.view.state().confirm_case, "A");
         cases::decide_case(w.view, "A", true);
       },
       {}, std::nullopt},
  };
  for (const auto& f : flows) {
    SCOPED_TRACE(f.name);
    Window w;
    // Case A has one proposal in each of five rows, and only the two pending ones may be decided.
    // B's proposals and the one without a case must stay untouched by a press on A.
    for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "pending"}, {"a2", "pending"}, {"s", "scheduled"}, {"e", "executing"}, {"f", "failed"}})
      w.take(event_line("action", "\"action\":" + in_case(id, "A", status)));
    w.take(event_line("action", "\"action\":" + in_case("b1", "B")));
    w.take(event_line("action", "\"action\":" + in_case("b2", "B")));
    w.take(event_line("action", "\"action\":" + app_testing::action_json("free")));
    // Empties the record of sent lines, so that the steps alone account for what is compared.
    w.sent();
    f.steps(w);
    EXPECT_EQ(decided(w.sent()), f.want);
    EXPECT_EQ(w.view.state().confirm_case, f.armed);
  }
}

}  // namespace
