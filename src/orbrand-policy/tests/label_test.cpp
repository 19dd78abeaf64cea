/*
 * Checks that label gives the catalogue's text for each action class and language, and that
 * repeated calls hand out the same stored text. The first test compares addresses across threads,
 * the second compares the texts themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orbrand_i18n/lookup.hpp"
#include "orbrand_policy/action_class.hpp"

namespace {

using orbrand_i18n::Lang;
using orbrand_policy::ActionClass;
using orbrand_policy::all_action_classes;
using orbrand_policy::label;

// Each test runs in its own process, so these threads make the very first calls.
TEST(Label, ConcurrentFirstCallsShareOneFilling) {
  constexpr int threads = 8;
  std::vector<std::vector<const char*>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // No lock is needed: the outer vector has its full size already and each thread appends only
    // to its own element. `t` is copied because the loop goes on changing it.
    pool.emplace_back([&seen, t] {
      for (Lang lang : orbrand_i18n::LANGS)
        for (ActionClass c : all_action_classes) seen[t].push_back(label(c, lang).data());
    });
  }
  for (auto& th : pool) th.join();
  // These are pointers, so equal text from a second filling would still fail.
  for (int t = 1; t < threads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

TEST(Label, HoldsTheCatalogueTextOfEachLanguage) {
  const std::string_view english[] = {"Read",    "Draft",  "Change internally",
                                      "Send",    "Finance", "Delete and publish"};
  for (std::size_t i = 0; i < all_action_classes.size(); ++i)
    EXPECT_EQ(label(all_action_classes[i], Lang::En), english[i]);

  for (Lang lang : orbrand_i18n::LANGS) {
    for (ActionClass c : all_action_classes) {
      const std::string key = "daemon.class." + std::string(wire_name(c));
      SCOPED_TRACE(key);
      const std::string_view first = label(c, lang);
      EXPECT_EQ(first, orbrand_i18n::lookup(lang, key));
      EXPECT_EQ(label(c, lang).data(), first.data());  // the held text, not a fresh copy
    }
  }
  // Would catch Norwegian falling back to English, which the comparison with lookup alone lets
  // through.
  EXPECT_NE(label(ActionClass::Destructive, Lang::Nb), label(ActionClass::Destructive, Lang::En));
}

}  // namespace
