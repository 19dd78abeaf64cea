// Tool change notes over a real store: the stored catalog compared with the one a turn starts
// with, the fixed note after an update without a stored catalog, and what is stored each time.

#include <gtest/gtest.h>

#include <thread>

#include "explain_world.hpp"
#include "orbrand_engine/tool_changes.hpp"
#include "orbrand_store/store.hpp"
#include "testing/must.hpp"

namespace explain_test {
namespace {

using orbrand_gateway::CatalogEntry;
using Catalog = std::vector<CatalogEntry>;

// The expected texts are written out in full here, so any change in the wording that the bot reads
// fails these tests.
constexpr std::string_view lead = "[Orbrand] Your tools have changed since you last worked (Orbrand was updated). ";
constexpr std::string_view tail =
    " Read their definitions again before you use them: what you found or said earlier about what you cannot do may "
    "no longer hold.";
// Used when there is no readable catalog to compare with: it can say that tools may have changed,
// but not which.
constexpr std::string_view updated =
    "[Orbrand] Orbrand has been updated, and your tools may have changed since you last worked. Read their "
    "definitions again before you use them: what you found or said earlier about what you cannot do may no longer "
    "hold.";

// Puts the variable sentences between the fixed parts, so a case needs to state only something
// like "New: b_new."
std::string noted(std::string_view sentences) { return std::string(lead) + std::string(sentences) + std::string(tail); }

struct NoteWorld : World {
  std::string id = bot();
  // A call stands for the start of a turn: it compares the catalog with the stored one and also
  // stores the new one, so calling it again is never neutral.
  std::optional<std::string> note(const Catalog& catalog) {
    return orbrand_engine::tool_changes::note(*store, id, catalog);
  }
  // The setting's key ends in the bot's id, so each bot has its own catalog.
  std::optional<std::string> stored() { return MUST(store->lock()->setting("tools_seen:" + id)); }
  void store_text(const std::string& text) { MUST(store->lock()->set_setting("tools_seen:" + id, text)); }
  // Leaves one finished run behind, which is what tells a bot that worked before the update from a
  // new one.
  void worked() { finish(run(id, "routine:r1", "2026-03-01T08:00:00Z"), "2026-03-01T08:01:00Z"); }
};

TEST(ToolChanges, TheFirstTurnAndTheTurnAfterAnUpdate) {
  const Catalog catalog = {{"mail_send", {"to", "body"}, "f1"}, {"mail_read", {}, "f2"}};
  struct Case {
    std::string name;
    bool worked;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // Without a readable catalog the earlier run decides: a bot that has worked gets the fixed note,
  // a new one gets nothing. A wrong shape counts as no catalog, so [1,2] without a run is silent
  // as well.
  const std::vector<Case> cases = {
      {"a new bot", false, std::nullopt, std::nullopt},
      {"a bot that worked before the update", true, std::nullopt, std::string(updated)},
      {"a stored plain list of names", true, R"(["mail_send","mail_read"])", std::string(updated)},
      {"a stored text that is not JSON", true, "mail_send", std::string(updated)},
      {"a stored value of another shape", true, R"({"mail_send":["to","f1"]})", std::string(updated)},
      {"a wrong shape and no run", false, R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoteWorld w;
    if (c.worked) w.worked();
    if (c.stored) w.store_text(*c.stored);
    EXPECT_EQ(w.note(catalog), c.expected);
    // Keys in byte order, compact: the next turn compares with it.
    EXPECT_EQ(w.stored(), R"({"mail_read":[[],"f2"],"mail_send":[["to","body"],"f1"]})");
    // Whatever was stored before, the first call replaced it with a readable catalog, so the same
    // tools now give no note.
    EXPECT_EQ(w.note(catalog), std::nullopt);
  }
  EXPECT_EQ(updated.size(), 216u);
}

TEST(ToolChanges, WhatChangedIsToldOnceInThreeSentences) {
  std::vector<CatalogEntry> many;
  // The names run from t10 to t32, all of the same length, so sorting them as text keeps their
  // numeric order.
  for (int i = 0; i < 23; ++i) many.push_back({"t" + std::to_string(10 + i), {}, "f"});
  std::string first_twenty;
  // Builds "t10, t11" and so on up to t29. Twenty names are written out, and the remaining three
  // of the 23 become "and 3 more".
  for (int i = 0; i < 20; ++i) first_twenty += (i ? ", t" : "t") + std::to_string(10 + i);

  struct Case {
    std::string name;
    Catalog before;
    Catalog now;
    std::optional<std::string> expected;
  };
  // A tool counts as changed even if just its third field differs. Added parameters are named,
  // removed ones are not: going from {a, b} to {a} gives a bare "a_x". Order does not matter, so
  // {y, x} after {x} reports only y. Names come out sorted, b_old and a_old as "a_old, b_old".
  const std::vector<Case> cases = {
      {"nothing changed", {{"a_x", {"a"}, "f1"}}, {{"a_x", {"a"}, "f1"}}, std::nullopt},
      {"23 new tools", {}, many, noted("New: " + first_twenty + " and 3 more.")},
      {"parameters grew", {{"a_x", {"a"}, "f1"}}, {{"a_x", {"a", "b", "c"}, "f2"}},
       noted("Changed: a_x (new: b, c).")},
      {"parameters shrank", {{"a_x", {"a", "b"}, "f1"}}, {{"a_x", {"a"}, "f2"}}, noted("Changed: a_x.")},
      {"only the description", {{"a_x", {"a"}, "f1"}}, {{"a_x", {"a"}, "f2"}}, noted("Changed: a_x.")},
      {"new, changed and gone",
       {{"b_old", {}, "f"}, {"c_kept", {"x"}, "f1"}, {"d_same", {}, "f"}},
       {{"a_new", {}, "f"}, {"c_kept", {"y", "x"}, "f2"}, {"d_same", {}, "f"}},
       noted("New: a_new. Changed: c_kept (new: y). No longer there: b_old.")},
      {"every tool gone", {{"b_old", {}, "f"}, {"a_old", {}, "f"}}, {}, noted("No longer there: a_old, b_old.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoteWorld w;
    EXPECT_EQ(w.note(c.before), std::nullopt);  // the bot's first turn
    EXPECT_EQ(w.note(c.now), c.expected);
    EXPECT_EQ(w.note(c.now), std::nullopt);  // told once
  }

  NoteWorld gone;
  gone.note({{"a_old", {}, "f"}});
  gone.note({});
  // An empty catalog is stored as an empty object and the setting is not removed, so a bot that
  // lost all its tools is not mistaken for one without a stored catalog.
  EXPECT_EQ(gone.stored(), "{}");
}

TEST(ToolChanges, TwoTurnsStartingTogetherTellTheChangeOnce) {
  NoteWorld w;
  w.note({{"a_x", {}, "f"}});
  const Catalog now = {{"a_x", {}, "f"}, {"b_new", {}, "f"}};
  std::optional<std::string> first, second;
  {
    // Both threads write to their own variable and are joined when the block ends, so reading the
    // two afterwards is free of races.
    std::jthread one([&] { first = w.note(now); });
    std::jthread two([&] { second = w.note(now); });
  }
  // The sum is 1 only if exactly one thread got the note. Comparing and storing must therefore
  // happen as one step: if both turns could read the old catalog before either stored the new one,
  // the sum would be 2.
  EXPECT_EQ(first.has_value() + second.has_value(), 1);
  // Either thread may win, so the text is taken from whichever has it.
  EXPECT_EQ(first.value_or(second.value_or("")), noted("New: b_new."));
}

}  // namespace
}  // namespace explain_test
