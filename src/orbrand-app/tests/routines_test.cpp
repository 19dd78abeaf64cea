// The routine form's check, the routine operations against a recording daemon connection, and
// the chips and panel the page lays out.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "orbrand_app/routines.hpp"
#include "orbrand_ipc/request.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"

namespace {

using app_testing::event_line;
using app_testing::reply_line;
using app_testing::Window;
using json = nlohmann::ordered_json;
using orbrand::view::routines::Every;
using orbrand::view::routines::RoutineForm;
namespace routines = orbrand::view::routines;
constexpr auto EN = orbrand_i18n::Lang::En;

// Builds one routine as the daemon's JSON. The schedule and condition are pasted in as raw JSON,
// so they must be valid JSON themselves, with "null" for no condition; the other strings are
// quoted but not escaped. The doubled braces are fmt's way to write a single one.
std::string routine_json(std::string_view id, std::string_view bot, std::string_view name, bool enabled,
                         std::string_view created, std::string_view schedule = R"({"kind":"daily","time":"08:00","tz":""})",
                         std::string_view condition = "null") {
  return fmt::format(R"({{"id":"{}","bot":"{}","name":"{}","prompt":"Go","schedule":{},"condition":{},"enabled":{},)"
                     R"("next_run_at":null,"last_run_at":null,"created_by":"user","created_at":"{}"}})",
                     id, bot, name, schedule, condition, enabled ? "true" : "false", created);
}

// The JSON a valid form sends as schedule and condition, or the message.
std::string outcome(const RoutineForm& form) {
  auto made = routines::schedule(form, EN);
  if (!made) return made.error().message();
  // A valid form is sent through a connected window of its own, so the table compares the JSON
  // that goes out and not the structs. The first line sent is the create_routine request.
  Window w;
  w.view.send(orbrand_ipc::request::CreateRoutine{
      .bot = "a", .name = "n", .prompt = "p", .schedule = made->schedule, .condition = made->condition});
  const json params = json::parse(w.sent().at(0)).at("params");
  // A condition that is left out and one sent as null both read as "none".
  const bool none = !params.contains("condition") || params.at("condition").is_null();
  return params.at("schedule").dump() + " " + (none ? std::string("none") : params.at("condition").dump());
}

TEST(RoutineForm, ScheduleTable) {
  struct Case {
    std::string_view name;
    std::function<void(RoutineForm&)> given;
    std::string expect;
  };
  // These three helpers return a setter that holds its own copy of the text, since it runs long
  // after the helper has returned. The minutes helper also changes the kind, and the days helper
  // also ticks case_stalled, because otherwise the form would not look at those fields.
  const auto time = [](std::string t) { return [t](RoutineForm& f) { f.time.text = t; }; };
  const auto minutes = [](std::string m) {
    return [m](RoutineForm& f) {
      f.every = Every::Minutes;
      f.minutes.text = m;
    };
  };
  const auto days = [](std::string d) {
    return [d](RoutineForm& f) {
      f.case_stalled = true;
      f.days.text = d;
    };
  };
  const std::string weekdays_0805 = R"({"kind":"weekdays","time":"08:05","tz":""} none)";
  // Each row changes a fresh form and expects either the schedule, a space and the condition, or
  // the message with the text as typed. Two rows guard against numbers cut to 32 bits: 4294967304
  // is 2^32 + 8 and would pass as 08:00, and 4294967356 is 2^32 + 60 and would pass as 60 minutes.
  const std::vector<Case> cases = {
      {"fresh form", [](RoutineForm&) {}, R"({"kind":"weekdays","time":"08:00","tz":""} none)"},
      {"short time", time("8:5"), weekdays_0805},
      {"signed time", time("+8:05"), weekdays_0805},
      {"spaces around", time("  8:05 "), weekdays_0805},
      {"24:00", time("24:00"), "«24:00» is not a time: write it like 08:00"},
      {"12:60", time("12:60"), "«12:60» is not a time: write it like 08:00"},
      {"dot", time("7.30"), "«7.30» is not a time: write it like 08:00"},
      {"no minute", time("7:"), "«7:» is not a time: write it like 08:00"},
      {"no hour", time(":30"), "«:30» is not a time: write it like 08:00"},
      {"inner space", time("7 :30"), "«7 :30» is not a time: write it like 08:00"},
      {"empty time", time(""), "«» is not a time: write it like 08:00"},
      {"minus", time("-1:00"), "«-1:00» is not a time: write it like 08:00"},
      {"beyond 32 bits", time("4294967304:00"), "«4294967304:00» is not a time: write it like 08:00"},
      {"every day", [](RoutineForm& f) { f.every = Every::Day; }, R"({"kind":"daily","time":"08:00","tz":""} none)"},
      {"weekly on Sunday",
       [](RoutineForm& f) {
         // Weekdays count from Monday as 0, so Sunday is 6.
         f.every = Every::Week;
         f.weekday = 6;
         f.time.text = "9:15";
       },
       R"({"kind":"weekly","weekday":6,"time":"09:15","tz":""} none)"},
      {"5 minutes", minutes("5"), R"({"kind":"interval","minutes":5} none)"},
      {"1440 minutes", minutes("1440"), R"({"kind":"interval","minutes":1440} none)"},
      {"4 minutes", minutes("4"), "«4» is not a number of minutes from 5 to 1440"},
      {"1441 minutes", minutes("1441"), "«1441» is not a number of minutes from 5 to 1440"},
      {"fraction", minutes("60.5"), "«60.5» is not a number of minutes from 5 to 1440"},
      {"word", minutes("ten"), "«ten» is not a number of minutes from 5 to 1440"},
      {"lone plus", minutes("+"), "«+» is not a number of minutes from 5 to 1440"},
      {"two signs", minutes("++60"), "«++60» is not a number of minutes from 5 to 1440"},
      {"past 32 bits wraps to 60", minutes("4294967356"), "«4294967356» is not a number of minutes from 5 to 1440"},
      {"1 day", days("1"), R"({"kind":"weekdays","time":"08:00","tz":""} {"kind":"case_stalled","days":1})"},
      {"90 days", days("90"), R"({"kind":"weekdays","time":"08:00","tz":""} {"kind":"case_stalled","days":90})"},
      {"0 days", days("0"), "«0» is not a number of days from 1 to 90"},
      {"91 days", days("91"), "«91» is not a number of days from 1 to 90"},
      {"no days", days(""), "«» is not a number of days from 1 to 90"},
      {"stood still off ignores the days",
       [](RoutineForm& f) { f.days.text = "nonsense"; }, R"({"kind":"weekdays","time":"08:00","tz":""} none)"},
      {"time kinds ignore the minutes conditions",
       [](RoutineForm& f) {
         // Both flags belong to the interval kind; under a time kind they are neither sent nor
         // refused.
         f.new_mail = true;
         f.case_changed = true;
       },
       R"({"kind":"weekdays","time":"08:00","tz":""} none)"},
      {"minutes ignore stood still and a bad time",
       [](RoutineForm& f) {
         f.every = Every::Minutes;
         // Zero days is refused under a time kind, but an interval reads neither the days nor the
         // time. The 60 minutes expected are the fresh form's own.
         f.case_stalled = true;
         f.days.text = "0";
         f.time.text = "bad";
       },
       R"({"kind":"interval","minutes":60} none)"},
      {"new mail",
       [](RoutineForm& f) {
         f.every = Every::Minutes;
         f.new_mail = true;
       },
       R"({"kind":"interval","minutes":60} {"kind":"new_mail"})"},
      {"case changed",
       [](RoutineForm& f) {
         f.every = Every::Minutes;
         f.case_changed = true;
       },
       R"({"kind":"interval","minutes":60} {"kind":"case_changed"})"},
  };
  for (const auto& c : cases) {
    // A new form for each row, so no setting carries over from the row before.
    RoutineForm form = RoutineForm::fresh("a");
    c.given(form);
    EXPECT_EQ(outcome(form), c.expect) << c.name;
  }
}

// A connected window whose bot "a" has its settings page open, with two routines of "a" (given
// newest first) and one of another bot.
struct Panel : Window {
  // Bots, selection and form are put straight into the state, while the routines arrive as a
  // daemon reply and so pass through the view's own handling. With connect false the setup is the
  // same, but nothing can be sent.
  explicit Panel(bool connect = true) : Window(connect) {
    orbrand_ipc::Bot a;
    a.id = "a";
    a.name = "Writer";
    orbrand_ipc::Bot b;
    b.id = "b";
    b.name = "Inbox Manager";
    view.state().bots = {a, b};
    view.state().selected = "a";
    view.state().routine_form = RoutineForm::fresh("a");
    take(reply_line(14, "routines",
                    "[" + routine_json("r2", "a", "After inbox", false, "2025-03-02T08:00:00Z",
                                       R"({"kind":"weekdays","time":"07:00","tz":""})",
                                       R"({"kind":"run_finished","bot":"b"})") +
                        "," + routine_json("r1", "a", "Morning", true, "2025-03-01T08:00:00Z") + "," +
                        routine_json("r3", "b", "Other", true, "2025-02-01T08:00:00Z") + "]"));
    // Reading the sent lines also empties them, so methods() starts with what the test itself
    // causes.
    sent();
  }
  // A reference into the view's state: what a test writes here is what the next routines call
  // reads. The constructor has filled the optional, so it can be dereferenced.
  RoutineForm& form() { return *view.state().routine_form; }
  // Gives each request as its method, a space and its params, without the request id, so the tests
  // need not know the numbering. The ordered JSON keeps the keys as they were sent, so their order
  // is compared too. A second call lists only what was sent since the first.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& line : sent()) out.push_back(json::parse(line).at("method").get<std::string>() + " " + json::parse(line).at("params").dump());
    return out;
  }
};

TEST(RoutinePanel, ChipsAndRowsInCreationOrder) {
  Panel p;
  const auto chips = routines::chips(p.view.state(), "a", EN);
  // The reply lists r2, r1 and r3. r1 was created on 1 March and r2 on 2 March, so r1 comes first,
  // and r3 is left out because it belongs to "b".
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chips[0].id, "routine-r1");
  EXPECT_FALSE(chips[0].paused);
  // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
  // schedule's wording open.
  EXPECT_EQ(chips[0].text.rfind("Morning · ", 0), 0u) << chips[0].text;
  EXPECT_EQ(chips[1].id, "routine-r2");
  EXPECT_TRUE(chips[1].paused);
  // The condition holds only the id "b"; the chip shows that bot's name from the state.
  EXPECT_NE(chips[1].text.find("Inbox Manager"), std::string::npos) << chips[1].text;
  EXPECT_TRUE(chips[1].text.ends_with(" · paused")) << chips[1].text;

  const auto panel = routines::panel(p.view.state(), "a", EN);
  ASSERT_EQ(panel.rows.size(), 2u);
  // This is the text shown in place of rows, not a flag: it is unset here and holds a sentence for
  // a bot without routines, as checked below.
  EXPECT_FALSE(panel.empty);
  EXPECT_EQ(panel.rows[0].toggle_id, "routine-toggle-r1");
  EXPECT_EQ(panel.rows[0].toggle_label, "Pause");
  EXPECT_EQ(panel.rows[1].toggle_label, "Resume");
  EXPECT_EQ(panel.rows[1].delete_id, "routine-delete-r2");
  // The panel never names another bot.
  EXPECT_EQ(panel.rows[1].description.find("Inbox Manager"), std::string::npos) << panel.rows[1].description;
  EXPECT_NE(panel.rows[1].description.find("another bot"), std::string::npos) << panel.rows[1].description;

  EXPECT_TRUE(routines::chips(p.view.state(), "c", EN).empty());
  const auto none = routines::panel(p.view.state(), "c", EN);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.empty, "None. Make one here, or ask the bot (\"every Monday at 8, list the deadlines\").");
  EXPECT_FALSE(none.form_open);  // the form belongs to "a"
}

TEST(RoutinePanel, ToggleSendsTheOppositeAndWaitsForTheEvent) {
  Panel p;
  routines::toggle_routine(p.view, "r1");
  routines::toggle_routine(p.view, "r2");
  // An id that is not in the state sends nothing, which is why two requests are expected for three
  // calls.
  routines::toggle_routine(p.view, "missing");
  EXPECT_EQ(p.methods(), (std::vector<std::string>{R"(set_routine_enabled {"id":"r1","enabled":false})",
                                                   R"(set_routine_enabled {"id":"r2","enabled":true})"}));
  // The request alone changes nothing on the page: r1 still counts as running until the daemon's
  // event brings the routine with enabled false.
  EXPECT_EQ(routines::panel(p.view.state(), "a", EN).rows[0].toggle_label, "Pause");
  p.take(event_line("routine", fmt::format(R"("routine":{})", routine_json("r1", "a", "Morning", false,
                                                                         "2025-03-01T08:00:00Z"))));
  EXPECT_EQ(routines::panel(p.view.state(), "a", EN).rows[0].toggle_label, "Resume");

  Panel offline(false);
  routines::toggle_routine(offline.view, "r1");
  EXPECT_TRUE(offline.sent().empty());
}

TEST(RoutinePanel, DeleteNeedsASecondPressOnTheSameRow) {
  Panel p;
  routines::press_delete(p.view, "r1");
  EXPECT_EQ(routines::panel(p.view.state(), "a", EN).rows[0].delete_label, "Delete it?");
  // The form keeps a single mark, so a press on r2 moves it there from r1. Two presses on
  // different rows therefore delete nothing.
  routines::press_delete(p.view, "r2");
  auto panel = routines::panel(p.view.state(), "a", EN);
  EXPECT_EQ(panel.rows[0].delete_label, "Delete");
  EXPECT_FALSE(panel.rows[0].delete_warning);
  EXPECT_TRUE(panel.rows[1].delete_warning);
  EXPECT_TRUE(p.methods().empty());
  routines::press_delete(p.view, "r2");
  EXPECT_EQ(p.methods(), (std::vector<std::string>{R"(delete_routine {"id":"r2"})"}));
  // The mark goes once the request is sent, so a further press would have to be confirmed anew.
  EXPECT_FALSE(p.form().confirm_delete);
  // The daemon's event takes the row out of the list, leaving r1.
  p.take(event_line("routine_deleted", R"("id":"r2","bot":"a")"));
  EXPECT_EQ(routines::panel(p.view.state(), "a", EN).rows.size(), 1u);

  Panel offline(false);
  routines::press_delete(offline.view, "r1");
  routines::press_delete(offline.view, "r1");
  EXPECT_FALSE(offline.form().confirm_delete);  // the mark clears though nothing can be sent
  EXPECT_TRUE(offline.sent().empty());
}

TEST(RoutinePanel, FormChoices) {
  Panel p;
  routines::open_form(p.view);
  auto panel = routines::panel(p.view.state(), "a", EN);
  EXPECT_TRUE(panel.form_open);
  ASSERT_EQ(panel.kinds.size(), 4u);
  EXPECT_EQ(panel.kinds[0].id, "every-weekday");
  EXPECT_TRUE(panel.kinds[0].on);
  EXPECT_TRUE(panel.weekdays.empty());
  // Under a time kind the only condition offered is the one for a case that stood still.
  ASSERT_EQ(panel.conditions.size(), 1u);
  EXPECT_EQ(panel.conditions[0].id, "routine-case-stalled");

  // Picking a day also makes the form weekly. Otherwise the next call would be a change of kind
  // and set the day back to 0, as the two calls after it show.
  routines::choose_weekday(p.view, 3);
  routines::choose_every(p.view, Every::Week);  // already weekly: the day stays
  EXPECT_EQ(p.form().weekday, 3);
  routines::choose_every(p.view, Every::Day);
  routines::choose_every(p.view, Every::Week);  // from another kind: Monday
  EXPECT_EQ(p.form().weekday, 0);
  // A panel is a copy made from the state at the time of the call, so it is built again after the
  // changes.
  panel = routines::panel(p.view.state(), "a", EN);
  ASSERT_EQ(panel.weekdays.size(), 7u);
  EXPECT_EQ(panel.weekdays[6].id, "weekday-6");
  EXPECT_EQ(panel.weekdays[6].label, "Sun");
  EXPECT_TRUE(panel.weekdays[0].on);

  routines::choose_every(p.view, Every::Minutes);
  routines::toggle_new_mail(p.view);
  // The two interval conditions exclude each other: turning one on turns the other off.
  routines::toggle_case_changed(p.view);
  EXPECT_FALSE(p.form().new_mail);
  EXPECT_TRUE(p.form().case_changed);
  routines::toggle_new_mail(p.view);
  EXPECT_TRUE(p.form().new_mail);
  EXPECT_FALSE(p.form().case_changed);
  // A second press on the one that is on turns it off and does not bring the other back, so a form
  // with neither is possible.
  routines::toggle_new_mail(p.view);
  EXPECT_FALSE(p.form().new_mail);
  EXPECT_FALSE(p.form().case_changed);
  panel = routines::panel(p.view.state(), "a", EN);
  // With an interval these two take the place of the stood still condition.
  ASSERT_EQ(panel.conditions.size(), 2u);
  EXPECT_EQ(panel.conditions[0].id, "routine-new-mail");
  EXPECT_EQ(panel.conditions[1].id, "routine-case-changed");

  // Set by hand to show that cancelling removes an old message as well as closing the form.
  p.form().message = "old";
  routines::cancel(p.view);
  EXPECT_FALSE(p.form().open);
  EXPECT_FALSE(p.form().message);
}

TEST(RoutinePanel, SaveSendsClearsAndReopensOnARefusal) {
  Panel p;
  routines::open_form(p.view);
  // A name of spaces only counts as no name. The form then stays open with the message, and no
  // request goes out.
  p.form().name.text = "   ";
  p.form().prompt.text = "List the deadlines";
  routines::save(p.view);
  EXPECT_EQ(p.form().message, "A routine needs a name and what the bot does.");
  EXPECT_TRUE(p.form().open);
  EXPECT_TRUE(p.methods().empty());

  p.form().name.text = " Deadlines ";
  p.form().time.text = "24:00";
  routines::save(p.view);
  EXPECT_EQ(p.form().message, "«24:00» is not a time: write it like 08:00");
  // A refused form keeps its text as typed; the outer spaces are dropped only in the request,
  // where the name is "Deadlines".
  EXPECT_EQ(p.form().name.text, " Deadlines ");
  EXPECT_TRUE(p.methods().empty());

  p.form().time.text = "9:15";
  // The change from weekdays to weekly sets the day to Monday, hence "weekday":0 in the request,
  // and 9:15 goes out as 09:15.
  routines::choose_every(p.view, Every::Week);
  routines::save(p.view);
  EXPECT_EQ(p.methods(), (std::vector<std::string>{
                             R"(create_routine {"bot":"a","name":"Deadlines","prompt":"List the deadlines",)"
                             R"("schedule":{"kind":"weekly","weekday":0,"time":"09:15","tz":""},"condition":null})"}));
  // The form closes as soon as the request is sent, without waiting for the answer. Name and
  // prompt are emptied, while the time stays as typed.
  EXPECT_FALSE(p.form().open);
  EXPECT_FALSE(p.form().message);
  EXPECT_TRUE(p.form().name.text.empty());
  EXPECT_TRUE(p.form().prompt.text.empty());
  EXPECT_EQ(p.form().time.text, "9:15");
  // Holds the id of the request under way, by which the daemon's error is matched to this form.
  ASSERT_TRUE(p.form().pending);

  // A refusal by the daemon opens the form again with the daemon's own words, and the chosen kind
  // is still there.
  p.take(app_testing::error_line(*p.form().pending, "a routine named «Deadlines» exists"));
  EXPECT_TRUE(p.form().open);
  EXPECT_EQ(routines::panel(p.view.state(), "a", EN).message, "a routine named «Deadlines» exists");
  EXPECT_EQ(p.form().every, Every::Week);

  // The form is valid here, so it is the lack of a connection that stops the request, and this
  // leaves no message in the form.
  Panel offline(false);
  offline.form().name.text = "n";
  offline.form().prompt.text = "p";
  routines::save(offline.view);
  EXPECT_TRUE(offline.sent().empty());
  EXPECT_FALSE(offline.form().message);
}

}  // namespace
