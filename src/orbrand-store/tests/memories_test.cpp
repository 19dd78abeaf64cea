// A bot's memories and skills: limits, ownership, order, replacing a skill by its name.

#include "bots_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Bot;
using orbrand_ipc::Memory;
using orbrand_ipc::Skill;
using orbrand_store::NewSkill;

// Success gives a fixed text, so comparing a result with a wanted error fails with a readable
// mismatch when the call unexpectedly worked. The auto parameter lets results of memories, skills
// and lists all pass through here.
std::string error_of(const auto& result) { return result.ok() ? std::string("(no error)") : result.error().to_string(); }

// The count is of pieces, not bytes: 2000 times "ø" is 4000 bytes of UTF-8, and 2000 times "😀" is
// 8000.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(StoreMemories, TextIsTrimmedAndLimited) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the stored text, or the error
    bool ok;
  };
  // The limit counts characters after trimming, so 8000 bytes of four-byte characters pass while
  // 2001 plain letters fail. Trimming takes more than ASCII spaces: U+00A0 goes from the front of
  // an accepted text, and a text of blanks ending in U+3000 counts as empty.
  const Case cases[] = {
      {"trimmed", "  Åse likes tea.\n", "Åse likes tea.", true},
      {"2000 characters", repeated("a", 2000), repeated("a", 2000), true},
      {"2000 two-byte characters", repeated("ø", 2000), repeated("ø", 2000), true},
      {"2000 four-byte characters", repeated("😀", 2000), repeated("😀", 2000), true},
      {"2000 after trimming", " \u00a0" + repeated("a", 2000) + "\n", repeated("a", 2000), true},
      {"2001 characters", repeated("a", 2001), "a memory can be at most 2000 characters", false},
      {"2001 two-byte characters", repeated("ø", 2001), "a memory can be at most 2000 characters", false},
      {"empty", "", "an empty memory", false},
      {"spaces", " \t\n\u3000", "an empty memory", false},
  };
  StoreWithClock s;
  const Bot bot = s.make_bot("Keeper");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case, because the cases share one store and every accepted text
    // leaves its row behind.
    const std::string before = rows(s.store, "SELECT COUNT(*) FROM memories");
    auto saved = s.store.save_memory(bot.id, std::nullopt, c.text, "user", false);
    if (c.ok) {
      ASSERT_TRUE(saved.ok()) << saved.error().to_string();
      EXPECT_EQ(saved->text, c.want);
      // Read back by id and compared whole, so what the save returned must equal what the store
      // holds.
      EXPECT_EQ(*s.store.memory(saved->id), *saved);
    } else {
      EXPECT_EQ(error_of(saved), c.want);
      EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM memories"), before);
    }
  }
}

TEST(StoreMemories, SavingAgainChangesInPlaceAndKeepsTheOrder) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Keeper");
  // Each step below gets a time of its own, so a stored time tells which save wrote it.
  s.clock.set(at("2025-03-10T07:00:01+00:00"));
  const Memory a = *s.store.save_memory(bot.id, std::nullopt, "A", "user", false);
  s.clock.set(at("2025-03-10T07:00:02+00:00"));
  const Memory b = *s.store.save_memory(bot.id, std::nullopt, "B", "bot", true);
  // The store picks the id, so it is taken from the result; the other fields are checked against
  // what was passed in and the clock.
  EXPECT_EQ(b, (Memory{b.id, bot.id, "B", "bot", true, at("2025-03-10T07:00:02+00:00")}));

  s.clock.set(at("2025-03-10T07:00:03.5+00:00"));
  // Giving an id changes that row instead of adding one. The text is trimmed here too, and the
  // source, the flag and the time are replaced with it.
  auto changed = s.store.save_memory(bot.id, a.id, " A, changed ", "bot", true);
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(*changed, (Memory{a.id, bot.id, "A, changed", "bot", true, at("2025-03-10T07:00:03.5+00:00")}));
  auto list = s.store.memories(bot.id);
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // The first memory was changed last, at :03.5, yet still comes before the one saved at :02: a
  // change does not move a memory in the list.
  EXPECT_EQ(*list, (std::vector<Memory>{*changed, b}));
  // The time in Memory moved to :03.5 with the change, so the creation time, which must stay at
  // :01, is read from its column.
  EXPECT_EQ(rows(s.store, "SELECT created_at FROM memories WHERE id = '" + a.id + "'"), "2025-03-10T07:00:01+00:00\n");
}

TEST(StoreMemories, AnotherBotsMemoryIsNotThere) {
  StoreWithClock s;
  const Bot owner = s.make_bot("Owner");
  const Bot stranger = s.make_bot("Stranger");
  const Memory kept = *s.store.save_memory(owner.id, std::nullopt, "Owner's", "user", false);
  // Whole rows rather than a count, so a refused save that still altered a text or a time would
  // show.
  const std::string before = rows(s.store, "SELECT * FROM memories");
  // Another bot's memory gives the same error as an id that does not exist.
  EXPECT_EQ(error_of(s.store.save_memory(stranger.id, kept.id, "taken", "bot", false)), "no memory " + kept.id);
  EXPECT_EQ(error_of(s.store.save_memory(owner.id, std::string("no-such-id"), "x", "bot", false)),
            "no memory no-such-id");
  EXPECT_EQ(rows(s.store, "SELECT * FROM memories"), before);
  EXPECT_TRUE(s.store.memories(stranger.id)->empty());
  EXPECT_FALSE(s.store.save_memory("no-such-bot", std::nullopt, "x", "user", false).ok())
      << "the bot must exist";
}

TEST(StoreMemories, DeletingGivesTheLastContentOnce) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Forgetful");
  const Memory first = *s.store.save_memory(bot.id, std::nullopt, "first", "user", false);
  // Saved under the first one's id, so both values name one row and the delete below must return
  // this later content.
  const Memory last = *s.store.save_memory(bot.id, first.id, "last", "bot", false);
  auto deleted = s.store.delete_memory(first.id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  EXPECT_EQ(*deleted, last);
  // A second delete is an error, not a silent success.
  EXPECT_EQ(error_of(s.store.delete_memory(first.id)), "no memory " + first.id);
  EXPECT_EQ(error_of(s.store.memory(first.id)), "no memory " + first.id);
  EXPECT_TRUE(s.store.memories(bot.id)->empty());
}

TEST(StoreSkills, ANameMatchingIgnoringAsciiCaseReplacesTheSkill) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Skilled");
  s.clock.set(at("2025-03-10T07:00:01+00:00"));
  // The steps keep every space the agent wrote (indented code, a nested list); the other texts
  // are trimmed.
  const std::string steps = "    git pull\n  - open\n\t- compare\n";
  auto first = s.store.save_skill(NewSkill{bot.id, " Invoice check ", steps, " sums ", "", " ask "});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(*first, (Skill{first->id, bot.id, "Invoice check", steps, "sums", "", "ask",
                           at("2025-03-10T07:00:01+00:00")}));

  s.clock.set(at("2025-03-10T07:00:02+00:00"));
  // Trimmed and with ASCII case ignored, this is the first skill's name, so its id stays. The new
  // spelling and all texts replace the old ones, and empty ones clear what was there: "sums" and
  // "ask" are gone.
  auto second = s.store.save_skill(NewSkill{bot.id, "invoice CHECK", "3. pay", "", "no payments", ""});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(*second,
            (Skill{first->id, bot.id, "invoice CHECK", "3. pay", "", "no payments", "", at("2025-03-10T07:00:02+00:00")}));
  // With exactly one row, the plain column beside COUNT(*) is that row's value. Replacing kept the
  // creation time of :01.
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*), created_at FROM skills"), "1|2025-03-10T07:00:01+00:00\n");

  // SQLite's lower() leaves non-ASCII letters alone: these are two skills.
  ASSERT_TRUE(s.store.save_skill(NewSkill{bot.id, "ÅRSOPPGJØR", "a", "", "", ""}).ok());
  s.clock.set(at("2025-03-10T07:00:03+00:00"));
  ASSERT_TRUE(s.store.save_skill(NewSkill{bot.id, "årsoppgjør", "b", "", "", ""}).ok());
  auto list = s.store.skills(bot.id);
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  std::vector<std::string> names;
  for (const auto& skill : *list) names.push_back(skill.name);
  // The three were created at :01, :02 and :03, so the wanted list is in creation order; replacing
  // the first at :02 did not move it.
  EXPECT_EQ(names, (std::vector<std::string>{"invoice CHECK", "ÅRSOPPGJØR", "årsoppgjør"}));

  // Another bot's skill of the same name is its own.
  const Bot other = s.make_bot("Other");
  auto others = s.store.save_skill(NewSkill{other.id, "Invoice check", "x", "", "", ""});
  ASSERT_TRUE(others.ok());
  // Names are matched within one bot, so this save must make a new skill instead of replacing the
  // first bot's.
  EXPECT_NE(others->id, first->id);
}

TEST(StoreSkills, UnknownIdsAndDeleting) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Skilled");
  EXPECT_EQ(error_of(s.store.skill("no-such-id")), "no skill no-such-id");
  EXPECT_EQ(error_of(s.store.delete_skill("no-such-id")), "no skill no-such-id");
  const Skill saved = *s.store.save_skill(NewSkill{bot.id, "Close month", "steps", "", "", ""});
  // Deleting returns the skill as it was stored.
  EXPECT_EQ(*s.store.delete_skill(saved.id), saved);
  EXPECT_EQ(error_of(s.store.delete_skill(saved.id)), "no skill " + saved.id);
  EXPECT_TRUE(s.store.skills(bot.id)->empty());
}

// A time another program wrote badly fails the whole list, naming the time's position.
TEST(StoreMemoriesAndSkills, UnreadableTimesFailTheWholeRead) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Broken");
  const Memory memory = *s.store.save_memory(bot.id, std::nullopt, "m", "user", false);
  const Skill skill = *s.store.save_skill(NewSkill{bot.id, "s", "x", "", "", ""});
  // A healthy second memory beside the one damaged below: the list must fail as a whole, not skip
  // the bad row and return this one.
  ASSERT_TRUE(s.store.save_memory(bot.id, std::nullopt, "fine", "user", false).ok());
  // Written with plain SQL, since saves take their time from the clock. One value is no time at
  // all; the other has the right shape but a month 13.
  exec(s.store, "UPDATE memories SET updated_at = 'later' WHERE id = '" + memory.id + "'");
  exec(s.store, "UPDATE skills SET updated_at = '2025-13-01T00:00:00+00:00' WHERE id = '" + skill.id + "'");
  // Positions count from 0: the time is the sixth value of a memory, so index 5, and the eighth of
  // a skill, so index 7. Only the start of the message is compared.
  EXPECT_TRUE(error_of(s.store.memories(bot.id)).starts_with("Conversion error from type Text at index: 5, "))
      << error_of(s.store.memories(bot.id));
  EXPECT_TRUE(error_of(s.store.memory(memory.id)).starts_with("Conversion error from type Text at index: 5, "));
  EXPECT_TRUE(error_of(s.store.skills(bot.id)).starts_with("Conversion error from type Text at index: 7, "))
      << error_of(s.store.skills(bot.id));
  // A delete returns the content it removes, so a time it cannot read fails the delete as well,
  // and the row must survive.
  EXPECT_TRUE(error_of(s.store.delete_skill(skill.id)).starts_with("Conversion error from type Text at index: 7, "));
  EXPECT_EQ(rows(s.store, "SELECT COUNT(*) FROM skills"), "1\n") << "a row that cannot be read is not deleted";
}

}  // namespace
}  // namespace store_tests
