// The confirmation card without a window: which proposals it lists and how, when it is open,
// declined or decided, what its button reads, and that only the waiting ones get a decision made
// in the chat.

#include "orbrand_app/confirmation.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"

namespace {

namespace confirmation = orbrand::view::confirmation;
using app_testing::Window;
using orbrand_i18n::Lang;

base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The text shown above the lines is the `header` of the first question, whose own `question` stays
// empty. `input` may be any JSON value, so cases can pass ones that are not objects. The markup in
// the title is there to check that it is kept as it is.
tavik_agent_types::QuestionRequest question(std::string_view input, std::string header = "Send these three?") {
  tavik_agent_types::QuestionRequest q;
  q.request_id = "confirm:0190a5c5-0000-7000-8000-000000000001";
  q.title = "Confirm <b>mail</b>";
  q.questions.push_back({.question = "", .header = std::move(header)});
  q.input = json(input);
  return q;
}

// The window's proposals: a waiting, b waiting, d done, r rejected, x expired, s scheduled.
void hold(Window& w) {
  // Proposals arrive as action events, one at a time, the same way later status changes do, so the
  // window holds them as it would in use. What was sent up to then is dropped afterwards.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "pending"}, {"b", "pending"}, {"d", "done"}, {"r", "rejected"}, {"x", "expired"}, {"s", "scheduled"}})
    w.take(app_testing::event_line("action", "\"action\":" + app_testing::action_json(id, status)));
  w.sent();
}

// A card lists the ids the window holds, in the order given, and skips unknown ones such as "zz".
// It is open while at least one listed proposal is pending and the user has not declined.
TEST(ConfirmationCard, LinesOpenAndButton) {
  struct Case {
    const char* name;
    std::string input;
    bool declined;
    std::vector<std::string> lines;
    bool open;
    std::string status;
    std::string confirm;
  };
  // A pending proposal has no suffix, done and rejected are named, and other statuses point to the
  // card. The button follows `approve`, which must be the boolean true: the string "true" and the
  // number 1 both read as a rejection. The status text is filled in even while the card is open.
  const Case cases[] = {
      {"three named, two held, both waiting", R"({"ids":["a","zz","b"],"approve":true})", false,
       {"• Send a", "• Send b"}, true, "Decided", "Confirm and send"},
      {"every status by its line", R"({"ids":["d","r","x","s","a"],"approve":false})", false,
       {"• Send d – done", "• Send r – rejected", "• Send x – see the card", "• Send s – see the card", "• Send a"}, true,
       "Decided", "Confirm rejection"},
      {"all decided before the user looks", R"({"ids":["d","r"],"approve":true})", false,
       {"• Send d – done", "• Send r – rejected"}, false, "Decided", "Confirm and send"},
      {"declined while one waits", R"({"ids":["a"],"approve":true})", true, {"• Send a"}, false, "No thanks",
       "Confirm and send"},
      {"empty ids", R"({"ids":[],"approve":true})", false, {}, false, "Decided", "Confirm and send"},
      {"no ids", R"({"approve":true})", false, {}, false, "Decided", "Confirm and send"},
      {"ids not an array", R"({"ids":"a","approve":true})", false, {}, false, "Decided", "Confirm and send"},
      {"only string elements count", R"({"ids":[1,null,["a"],{"id":"a"},"b"],"approve":true})", false, {"• Send b"},
       true, "Decided", "Confirm and send"},
      {"approve as the string \"true\" is false", R"({"ids":["a"],"approve":"true"})", false, {"• Send a"}, true,
       "Decided", "Confirm rejection"},
      {"approve as 1 is false", R"({"ids":["a"],"approve":1})", false, {"• Send a"}, true, "Decided",
       "Confirm rejection"},
      {"no approve", R"({"ids":["a"]})", false, {"• Send a"}, true, "Decided", "Confirm rejection"},
      {"input not an object", R"(["a"])", false, {}, false, "Decided", "Confirm rejection"},
      {"a listed id twice is listed twice", R"({"ids":["a","a"],"approve":true})", false, {"• Send a", "• Send a"},
       true, "Decided", "Confirm and send"},
  };
  // One window serves all cases, since the card is worked out from the actions passed in and each
  // case brings its own question.
  Window w;
  hold(w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = confirmation::card(question(c.input), w.view.state().actions, c.declined, Lang::En);
    EXPECT_EQ(shown.lines, c.lines);
    EXPECT_EQ(shown.open, c.open);
    EXPECT_EQ(shown.declined, c.declined);
    EXPECT_EQ(shown.status, c.status);
    EXPECT_EQ(shown.confirm, c.confirm);
    EXPECT_EQ(shown.title, "Confirm <b>mail</b>");
    EXPECT_EQ(shown.header, "Send these three?");
  }
  tavik_agent_types::QuestionRequest bare = question(R"({"ids":["a"]})");
  // With no questions there is no first one to take the header from, and the card must cope with
  // that.
  bare.questions.clear();
  EXPECT_EQ(confirmation::card(bare, w.view.state().actions, false, Lang::En).header, "");
}

TEST(ConfirmationCard, Answers) {
  const std::string id = "confirm:0190a5c5-0000-7000-8000-000000000001";
  // Builds the exact line, so the order of members matters too. The ids in the table start at 14,
  // the first one free after start-up in this fixture; another start-up request would shift them.
  const auto decide = [](std::uint64_t n, std::string_view action, bool approve) {
    return fmt::format(R"({{"id":{},"method":"decide","params":{{"action":"{}","approve":{},"payload":null,"via":"chat"}}}})",
                       n, action, approve);
  };
  struct Case {
    const char* name;
    std::string input;
    bool yes;
    bool connected;
    std::vector<std::string> want;
    bool declined;
  };
  // Decisions follow the order of `ids`, not that of the held proposals: with b, d, zz, a, the
  // requests are b as 14 and a as 15, as d is done and zz is unknown.
  const Case cases[] = {
      {"yes approves the waiting ones in order", R"({"ids":["b","d","zz","a"],"approve":true})", true, true,
       {decide(14, "b", true), decide(15, "a", true)}, false},
      {"yes with approve false rejects them", R"({"ids":["a","b"],"approve":false})", true, true,
       {decide(14, "a", false), decide(15, "b", false)}, false},
      {"the string \"true\" rejects", R"({"ids":["a"],"approve":"true"})", true, true, {decide(14, "a", false)}, false},
      {"one waiting and one done: only the waiting one", R"({"ids":["d","a"],"approve":true})", true, true,
       {decide(14, "a", true)}, false},
      {"nothing waiting sends nothing", R"({"ids":["d","r","s","x"],"approve":true})", true, true, {}, false},
      {"no sends nothing and declines", R"({"ids":["a","b"],"approve":true})", false, true, {}, true},
      {"no while not connected still declines", R"({"ids":["a"],"approve":true})", false, false, {}, true},
      {"yes while not connected sends nothing", R"({"ids":["a"],"approve":true})", true, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    hold(w);
    // An empty line puts the window in the state of not being connected. It comes after `hold`, so
    // the proposals are still known and only the sending is ruled out.
    if (!c.connected) w.take("");
    confirmation::confirm(w.view, id, json(c.input), c.yes);
    EXPECT_EQ(w.sent(), c.want);
    // Only a no closes the card locally, and it does so without a connection, since it sends
    // nothing.
    EXPECT_EQ(w.view.state().closed_cards.contains(id), c.declined);
    // Nothing changes locally: the proposals wait until the daemon reports them.
    EXPECT_EQ(w.view.pending_count(), 2u);
  }
}

TEST(ConfirmationCard, FollowsTheProposalsStatus) {
  Window w;
  hold(w);
  const auto q = question(R"({"ids":["a","b"],"approve":true})");
  // Works the card out anew from the current actions at each call, while the question stays the
  // same.
  const auto open = [&] { return confirmation::card(q, w.view.state().actions, false, Lang::En).open; };
  EXPECT_TRUE(open());
  // Decided elsewhere: the queue, the phone, the expiry.
  w.take(app_testing::event_line("action", "\"action\":" + app_testing::action_json("a", "scheduled")));
  // Proposal a is no longer waiting, but b is, and one is enough to keep the card open.
  EXPECT_TRUE(open());
  w.take(app_testing::event_line("action", "\"action\":" + app_testing::action_json("b", "expired")));
  EXPECT_FALSE(open());
  // One of them waiting again opens it again.
  w.take(app_testing::event_line("action", "\"action\":" + app_testing::action_json("b", "pending")));
  EXPECT_TRUE(open());
}

}  // namespace
