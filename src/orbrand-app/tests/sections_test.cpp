// The memory, skills and phone sections' texts and rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbrand_app/sections.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand::settings;
constexpr auto EN = orbrand_i18n::Lang::En;

// The held flag lands in after_outside_text, the one field that differs between the rows besides
// the id, so whatever sets two rows apart comes from it.
orbrand_ipc::Memory memory(std::string id, bool held) {
  orbrand_ipc::Memory m;
  m.id = std::move(id);
  m.bot = "a";
  m.text = "Invoices go to Kari";
  m.after_outside_text = held;
  return m;
}

TEST(MemorySection, HeldBackAndAcceptedRows) {
  const auto section = memory_section({memory("m1", true), memory("m2", false)}, EN);
  ASSERT_EQ(section.rows.size(), 2u);
  EXPECT_FALSE(section.empty);
  EXPECT_EQ(section.rows[0].held_back, "Written after outside text – not used until you accept it");
  // This has to stop the test on failure, because the next line reads through the optional.
  ASSERT_TRUE(section.rows[0].accept);
  EXPECT_EQ(section.rows[0].accept->id, "accept-m1");
  EXPECT_EQ(section.rows[0].forget.id, "forget-m1");
  EXPECT_FALSE(section.rows[1].held_back);
  EXPECT_FALSE(section.rows[1].accept);
  EXPECT_EQ(section.rows[1].forget.id, "forget-m2");

  const auto none = memory_section({}, EN);
  EXPECT_EQ(none.empty, "The bot remembers nothing yet.");
  EXPECT_EQ(none.add.id, "memory-add");  // the add row stays
}

TEST(SkillsSection, StepsCountLinesWithText) {
  // A line counts only if it holds something besides white space. In the first case two lines have
  // text, while the empty line and the one with three spaces add nothing. The carriage return in
  // the last case does not make a third line.
  const std::pair<std::string, std::size_t> cases[] = {
      {"Open the portal\nDownload the invoice\n\n   \n", 2},
      {"", 0},
      {"one", 1},
      {"\t\n\xe2\x80\x83\n", 0},  // a tab and an em space are white space too
      {"a\r\nb", 2},
  };
  for (const auto& [steps, count] : cases) EXPECT_EQ(step_count(steps), count) << steps;

  orbrand_ipc::Skill skill;
  skill.id = "s1";
  skill.name = "Fetch invoices";
  skill.steps = "a\n\nb";
  // The second argument is the outcome of a skill test and comes back unchanged as the notice. The
  // steps "a", blank, "b" give "2 steps".
  const auto section = skills_section({skill}, std::string("The skill test failed: no browser"), EN);
  ASSERT_EQ(section.rows.size(), 1u);
  EXPECT_EQ(section.rows[0].steps, "2 steps");
  EXPECT_EQ(section.rows[0].test.id, "skill-test-s1");
  EXPECT_EQ(section.rows[0].remove.id, "skill-delete-s1");
  EXPECT_EQ(section.notice, "The skill test failed: no browser");
  EXPECT_TRUE(skills_section({}, std::nullopt, EN).empty);
}

TEST(PhoneSection, OffShowsOnlyTheSwitchAndOnShowsTheSignedBlock) {
  // The zone is pinned because the section prints local times: 23:30 UTC becomes the next day in
  // Oslo, and 08:15 UTC becomes 09:15.
  const testing_support::ScopedTz tz("Europe/Oslo");
  app_testing::Window w;
  auto& s = w.view.state();
  s.phones = {orbrand_ipc::PhoneInfo{.id = "p1", .name = "Kari's phone",
                                     .paired_at = *base::Instant::from_unix(1740871800)}};  // 2025-03-01 23:30 UTC
  s.phone_pairing.emplace("https://pair.example.test/p?k=abc", *base::Instant::from_unix(1740816900));  // 08:15 UTC

  // The state already holds a phone and a pairing, but ntfy is not set. The section must leave
  // both out, so the empty results below come from the switch and not from missing data.
  const auto off = phone_section(s, EN);
  EXPECT_EQ(off.state, "Off");
  EXPECT_EQ(off.toggle.id, "ntfy-on");
  EXPECT_FALSE(off.signed_block);
  EXPECT_TRUE(off.phones.empty());
  EXPECT_FALSE(off.pairing);

  // Setting ntfy is the only change between the two calls. The subscribe address is the server and
  // the topic joined by a slash.
  s.ntfy.emplace("https://ntfy.sh", "orbrand-x1");
  const auto on = phone_section(s, EN);
  EXPECT_EQ(on.state, "On: subscribe to https://ntfy.sh/orbrand-x1 in the ntfy app");
  EXPECT_EQ(on.toggle.id, "ntfy-off");
  EXPECT_EQ(on.pair.label, "Pair another");
  EXPECT_TRUE(on.signed_text.starts_with("Decisions from the phone count only"));
  ASSERT_EQ(on.phones.size(), 1u);
  EXPECT_EQ(on.phones[0].paired, "paired 02.03.2025");  // 00:30 the next day in Oslo
  EXPECT_EQ(on.phones[0].remove.id, "remove-phone-p1");
  ASSERT_TRUE(on.pairing);
  EXPECT_EQ(on.pairing->until, "The code holds until 09:15.");
  ASSERT_TRUE(on.pairing->code);
  EXPECT_GT(on.pairing->code->side, 24);

  s.phones.clear();
  // The new pairing replaces the earlier one and keeps its end time. Since ntfy is still set, the
  // section stays on, and the empty phone list alone changes the pair label and the signed text.
  s.phone_pairing.emplace(std::string(3000, 'x'), *base::Instant::from_unix(1740816900));
  s.phone_chat = true;
  const auto unpaired = phone_section(s, EN);
  EXPECT_EQ(unpaired.pair.label, "Pair the phone");
  EXPECT_TRUE(unpaired.signed_text.starts_with("Without a paired phone"));
  ASSERT_TRUE(unpaired.pairing);
  EXPECT_FALSE(unpaired.pairing->code);  // too long: no code, the rest stays
  EXPECT_EQ(unpaired.pairing->until, "The code holds until 09:15.");
  EXPECT_TRUE(unpaired.chat);
}

}  // namespace
