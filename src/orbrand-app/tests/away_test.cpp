// The away summary on a main view without a window: presence, the threshold and the return, the
// reply rule, the panel's texts and rows, and its actions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "orbrand_app/away.hpp"
#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"

namespace {

using app_testing::bot_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
namespace away = orbrand::view::away;
using namespace std::chrono_literals;

// Sets ORBRAND_AWAY_SECONDS for one test, or unsets it, and puts it back.
class AwaySeconds {
 public:
  explicit AwaySeconds(const char* value) {
    // The old value is copied into a string before anything changes, because a later setenv or
    // unsetenv may invalidate the pointer getenv returned.
    if (const char* was = std::getenv(name)) was_ = was;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~AwaySeconds() {
    if (was_) {
      ::setenv(name, was_->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* name = "ORBRAND_AWAY_SECONDS";
  // No value means the variable was unset, which differs from being set to "": the destructor
  // unsets it in the first case and writes the empty text back in the second.
  std::optional<std::string> was_;
};

// One element of an "away" reply as JSON. The line goes in without quotes so that the default
// becomes a JSON null; a caller passing a text must bring its own quotes. The doubled braces are
// fmt's escape for literal ones.
std::string entry(std::string_view bot, std::string_view state, std::uint32_t pending, double cost,
                  std::string_view line = "null") {
  return fmt::format(R"({{"bot":"{}","state":"{}","line":{},"runs":1,"cost_usd":{},"pending":{}}})", bot, state, line,
                     cost, pending);
}

// Each value is checked twice, once handed to threshold and once through the environment. Text
// that is not wholly a 64-bit integer with at most one sign falls back to 600 seconds: "12s", "
// 30" and "+-3" do, and so does 9223372036854775808, one above the largest, instead of being
// clamped. Zero and negative numbers are taken as they stand.
TEST(Away, Threshold) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  const Case cases[] = {
      {nullptr, 600}, {"+30", 30},  {"30", 30},     {"", 600},   {"abc", 600},
      {"12s", 600},   {" 30", 600}, {"+", 600},     {"-", 600},  {"0", 0},
      {"-5", -5},     {"99999999999999999999", 600}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},           {"9223372036854775808", 600}, {"+-3", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(away::threshold(c.value == nullptr ? std::nullopt : std::optional<std::string_view>(c.value)), c.want);
    AwaySeconds env(c.value);
    EXPECT_EQ(away::threshold_now(), c.want);
  }
}

// The window goes inactive, the clock moves on, and it comes back.
std::vector<std::string> leave_and_return(Window& w, std::chrono::seconds gone) {
  away::activation_changed(w.view, false);
  const auto left = w.platform.clock_now;
  // The new instant is built from whole seconds, so the absence is exactly what the case asks for,
  // and 0s leaves the clock where it was.
  w.platform.clock_now = *base::Instant::from_unix(left.unix_seconds() + gone.count());
  away::activation_changed(w.view, true);
  return w.sent();
}

TEST(Away, PresenceAndTheReturn) {
  // A connected window has used the ids up to 13 when a test begins, so the first request here is
  // 14. The "since" below is the fixture's clock at the moment of leaving, not of the return.
  const std::string presence_off = R"({"id":14,"method":"presence","params":{"active":false}})";
  const std::string presence_on = R"({"id":15,"method":"presence","params":{"active":true}})";
  const std::string asks = R"({"id":16,"method":"away","params":{"since":"2025-03-01T08:00:00Z"}})";
  struct Case {
    const char* env;
    std::chrono::seconds gone;
    bool asks;
  };
  // The threshold itself counts as long enough: 600 s asks and 599 s does not. "12s" is unreadable
  // and so means 600, which is why 599 s stays silent. With 0 or -5 even an absence of no length
  // asks.
  const Case cases[] = {
      {nullptr, 599s, false}, {nullptr, 600s, true}, {"+30", 30s, true}, {"+30", 29s, false},
      {"12s", 599s, false},   {"0", 0s, true},       {"-5", 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} after {}s", c.env == nullptr ? "unset" : c.env, c.gone.count()));
    AwaySeconds env(c.env);
    Window w;
    const auto sent = leave_and_return(w, c.gone);
    std::vector<std::string> want{presence_off, presence_on};
    if (c.asks) want.push_back(asks);
    EXPECT_EQ(sent, want);
    // Asking keeps the instant until the reply; not asking forgets it.
    EXPECT_EQ(w.view.state().away_since.has_value(), c.asks);
  }
  // The start-up told the daemon the window is in use: gaining it then tells nothing new, and
  // neither does a second loss in a row.
  Window w;
  away::activation_changed(w.view, true);
  EXPECT_TRUE(w.sent().empty());
  away::activation_changed(w.view, false);
  away::activation_changed(w.view, false);
  EXPECT_EQ(w.sent(), std::vector<std::string>{R"({"id":14,"method":"presence","params":{"active":false}})"});
}

TEST(Away, NotConnectedKeepsTheInstantForTheNextChange) {
  // With a threshold of zero the absence is long enough by itself, so the missing connection is
  // what holds the request back.
  AwaySeconds env("0");
  Window w(false);
  away::activation_changed(w.view, false);
  away::activation_changed(w.view, true);
  EXPECT_TRUE(w.sender->lines().empty());
  EXPECT_TRUE(w.view.state().away_since);
}

TEST(Away, TheReplyRule) {
  AwaySeconds env("0");
  Window w;
  w.take(reply_line(901, "bots", list({bot_json("a")})));
  w.sent();
  // The clock stands one hour after the instant set below. The panel's duration is the difference
  // between the two at the time of the reply, hence 3600s.
  w.platform.clock_now = *base::Instant::from_unix(1740816000 + 3600);
  w.view.state().away_since = base::Instant::from_unix(1740816000);
  // No request was sent under id 70; the reply is taken because away_since holds an instant.
  w.take(reply_line(70, "away", list({entry("a", "finished", 0, 0.25)})));
  ASSERT_TRUE(w.view.state().away);
  EXPECT_EQ(w.view.state().away->second, 3600s);
  EXPECT_FALSE(w.view.state().away_since);
  // An empty list keeps the panel shown and still clears the instant.
  w.view.state().away_since = base::Instant::from_unix(1740816000);
  w.take(reply_line(71, "away", "[]"));
  ASSERT_TRUE(w.view.state().away);
  // The one entry from the first reply is still there: the empty list did not replace it.
  EXPECT_EQ(w.view.state().away->first.size(), 1u);
  EXPECT_FALSE(w.view.state().away_since);
  // A reply with nothing remembered brings nothing.
  w.take(reply_line(72, "away", list({entry("a", "failed", 0, 0), entry("a", "working", 0, 0)})));
  // The dropped reply carried two entries, so a size of one shows that the panel was left alone.
  EXPECT_EQ(w.view.state().away->first.size(), 1u);
  // An error leaves the instant for the next loss of the window.
  w.view.state().away_since = base::Instant::from_unix(1740816000);
  w.take(app_testing::error_line(73, "store: busy"));
  EXPECT_TRUE(w.view.state().away_since);
}

TEST(Away, Duration) {
  struct Case {
    std::chrono::nanoseconds away;
    std::string_view want;
  };
  // Below an hour the minutes are cut down, so 59min 59s gives 59. From 60 minutes on, hours are
  // rounded to the nearest with halves going up: 89min 59s gives 1, 90min gives 2 and 150min gives
  // 3. A negative span, as after a clock set back, reads as zero.
  const Case cases[] = {
      {0s, "0 min"},         {59s, "0 min"},           {59min + 59s, "59 min"}, {60min, "1 h"},
      {89min + 59s, "1 h"},  {90min, "2 h"},           {150min, "3 h"},         {2h + 29min, "2 h"},
      {-5s, "0 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away.count());
    EXPECT_EQ(away::duration_text(c.away, orbrand_i18n::Lang::En), c.want);
  }
  EXPECT_EQ(away::duration_text(90min, orbrand_i18n::Lang::Nb), "2 t");
}

TEST(Away, ThePanel) {
  Window w;
  w.take(reply_line(901, "bots", list({bot_json("a"), bot_json("b"), bot_json("c"), bot_json("d")})));
  EXPECT_FALSE(away::panel(w.view.state(), orbrand_i18n::Lang::En));
  // The last three values of an entry are its runs, its cost and its pending count. "gone" is not
  // among the four bots above, so it tests what an unknown bot adds to the sums and to the rows.
  w.view.state().away.emplace(
      std::vector<orbrand_ipc::AwayEntry>{
          {"b", orbrand_ipc::AwayState::NeedsYou, "Waiting on two invoices", 2, 1.5, 2},
          {"gone", orbrand_ipc::AwayState::NeedsYou, std::nullopt, 0, 0.004, 3},
          {"a", orbrand_ipc::AwayState::Failed, std::nullopt, 1, 0, 0},
          {"c", orbrand_ipc::AwayState::Working, "Reading mail", 1, 0, 0},
          {"d", orbrand_ipc::AwayState::Finished, "Done", 1, 0, 0},
      },
      std::chrono::nanoseconds(59min + 59s));
  const auto panel = away::panel(w.view.state(), orbrand_i18n::Lang::En);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "While you were away (59 min)");
  EXPECT_EQ(panel->queue, "5 waiting for you");  // the bot the window does not know counts too
  // The unknown bot's cost is part of the sum: 1.5 + 0.004 = 1.504, shown with two decimals.
  EXPECT_EQ(panel->spent, "Spent meanwhile: $1.50");
  std::vector<std::string> rows;
  for (const auto& row : panel->rows) rows.push_back(row.bot + ": " + row.label + " | " + row.line);
  // Rows keep the order of the entries and leave out the unknown bot. A waiting bot's label
  // carries its own count, and a missing line becomes an empty text.
  EXPECT_EQ(rows, (std::vector<std::string>{"b: 2 waiting for you | Waiting on two invoices", "a: failed | ",
                                            "c: working | Reading mail", "d: done | Done"}));
  // The entry holds just the id; the name comes from the window's list of bots.
  EXPECT_EQ(panel->rows[0].name, "Bot b");

  // Nothing waiting: no queue button; an unknown bot only: header and footer, no rows.
  w.view.state().away.emplace(std::vector<orbrand_ipc::AwayEntry>{{"gone", orbrand_ipc::AwayState::Finished,
                                                                   std::nullopt, 1, 0.126, 0}},
                              std::chrono::nanoseconds(2h));
  // The cost still counts although its row is dropped, and 0.126 rounds up to $0.13.
  const auto lone = away::panel(w.view.state(), orbrand_i18n::Lang::En);
  EXPECT_FALSE(lone->queue);
  EXPECT_TRUE(lone->rows.empty());
  EXPECT_EQ(lone->title, "While you were away (2 h)");
  EXPECT_EQ(lone->spent, "Spent meanwhile: $0.13");
}

TEST(Away, TheActions) {
  // Each action gets a fresh window with the panel shown and the cases open, since the actions
  // differ in what they do to the cases.
  const auto shown = [] {
    auto w = std::make_unique<Window>();
    w->take(reply_line(901, "bots", list({bot_json("a"), bot_json("b")})));
    w->sent();
    w->view.state().away.emplace(std::vector<orbrand_ipc::AwayEntry>{{"b", orbrand_ipc::AwayState::Finished}},
                                 std::chrono::nanoseconds(1h));
    w->view.open_cases();
    w->sent();
    return w;
  };
  {
    auto w = shown();
    away::close(w->view);
    EXPECT_FALSE(w->view.state().away);
    EXPECT_TRUE(w->view.cases_open());  // only the panel closes
  }
  {
    auto w = shown();
    // Read before the action, because the check below is that opening the queue raises this
    // number.
    const auto focus = w->view.queue_focus();
    away::open_queue(w->view);
    EXPECT_FALSE(w->view.state().away);
    EXPECT_TRUE(w->view.queue_open());
    EXPECT_FALSE(w->view.cases_open());
    EXPECT_GT(w->view.queue_focus(), focus);
  }
  {
    auto w = shown();
    away::open_bot(w->view, "b");
    EXPECT_FALSE(w->view.state().away);
    EXPECT_EQ(w->view.state().selected, "b");
    EXPECT_EQ(w->view.page(), orbrand::view::Page::Thread);
  }
}

}  // namespace
