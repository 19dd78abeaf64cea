// National-ID tokens kept per bot by the engine's shared state: numbering across texts, threads
// and restarts, the stored count, the run's one notice, and putting the numbers back.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.hpp"
#include "orbrand_gateway/redact.hpp"
#include "shared_support.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/must.hpp"

namespace {

using namespace shared_test;

// Valid identity numbers (their check digits hold).
const std::string first = "01019010046";
// The check digits can be followed by hand. Weights 3 7 6 1 8 9 4 5 2 over 020285100 give 129,
// which leaves 8 by 11, so the tenth digit is 3. Weights 5 4 3 2 7 6 5 4 3 2 over the first ten
// digits give 109, which leaves 10, so the last digit is 1.
const std::string second = "02028510031";
const std::string third = "31129910065";
const std::string fourth = "15057510061";

std::string token(int n) { return "[national ID #" + std::to_string(n) + "]"; }
base::json::Value json(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The count as text, straight from the settings, or nullopt when none has been written for the
// bot.
std::optional<std::string> stored(World& world, const std::string& bot) {
  return MUST(world.store->lock()->setting("id_tokens:" + bot));
}

// The texts of the thread's notices in thread order; other kinds of items are passed over.
std::vector<std::string> notices(World& world, const std::string& bot) {
  std::vector<std::string> out;
  for (const auto& item : MUST(world.store->lock()->items(bot, std::nullopt, 100)))
    if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back(notice->text);
  return out;
}

TEST(IdTokens, NumbersKeepTheirTokensAcrossTextsAndRestarts) {
  World world;
  const auto bot = world.bot();

  // The second number is written with a space and still counts as one number.
  auto got = world.shared->tokenize(bot, "Kari " + first + ", Ola 020285 10031.");
  EXPECT_EQ(got.text, "Kari " + token(1) + ", Ola " + token(2) + ".");
  EXPECT_EQ(got.count, 2u);
  EXPECT_EQ(stored(world, bot), "2");

  got = world.shared->tokenize(bot, "Igjen: " + second + " og " + first + " og " + first);
  EXPECT_EQ(got.text, "Igjen: " + token(2) + " og " + token(1) + " og " + token(1));
  // The count is of places replaced in this text, not of different numbers: one for the second
  // number and two for the first. The stored count stays at 2, as no new token was given.
  EXPECT_EQ(got.count, 3u);
  EXPECT_EQ(stored(world, bot), "2");

  // Both come back as eleven digits, the one met with a separator too; member names stay.
  const auto back = world.shared->restore(
      bot, json(R"({"to":["ann@example.com"],"body":"Fnr [national ID #1] og [national ID #2].",)"
                R"("n":3,"list":[null,true,"[national ID #2][national ID #9]"],"[national ID #1]":"x"})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value, json(R"({"to":["ann@example.com"],"body":"Fnr )" + first + " og " + second +
                              R"(.","n":3,"list":[null,true,")" + second +
                              R"([national ID #9]"],"[national ID #1]":"x"})"));
  // Three values were put back: #1 once and #2 twice. #9 was never given out, so it stays as
  // written and is not counted.
  EXPECT_EQ(back->count, 3u);
  // restore_ids answers nullopt when nothing was replaced, so a caller can tell "unchanged" from a
  // new value.
  EXPECT_EQ(world.shared->restore_ids(bot, json(R"({"[national ID #1]":"no token in a value"})")), std::nullopt);
  EXPECT_EQ(world.shared->restore_ids(bot, json(R"({"body":"nothing here"})")), std::nullopt);

  // A new shared state over the same store: numbering goes on after the stored count, and the
  // tokens of the earlier life are placeholders that stay as written.
  world.restart();
  EXPECT_EQ(world.shared->restore_ids(bot, json(R"({"body":"[national ID #1]"})")), std::nullopt);
  got = world.shared->tokenize(bot, "Ny: " + third);
  EXPECT_EQ(got.text, "Ny: " + token(3));
  EXPECT_EQ(stored(world, bot), "3");
  // Tokens from both lives in one text: the new state knows #3 alone, and the two older ones are
  // left standing beside it.
  EXPECT_EQ(world.shared->restore_ids(bot, json(R"({"body":"[national ID #1] [national ID #2] [national ID #3]"})")),
            json(R"({"body":"[national ID #1] [national ID #2] )" + third + R"("})"));
  // The number met in the earlier life is new in this one.
  EXPECT_EQ(world.shared->tokenize(bot, first).text, token(4));
}

TEST(IdTokens, TheBotsSettingAndUnreadableBots) {
  World world;
  // With the setting off, text passes through unchanged, nothing is counted or stored, and no
  // notice is written.
  const auto off = world.bot("Off", {.redact_ids = false});
  const auto got = world.shared->tokenize(off, "Fnr " + first);
  EXPECT_EQ(got.text, "Fnr " + first);
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(stored(world, off), std::nullopt);
  EXPECT_EQ(world.shared->redact(off, "Fnr " + first), "Fnr " + first);
  EXPECT_TRUE(notices(world, off).empty());
  EXPECT_EQ(world.shared->restore_ids(off, json(R"({"body":"[national ID #1]"})")), std::nullopt);

  // A bot that cannot be read is tokenized as if the setting were on.
  const std::string unknown = "0190b1a2-0000-7000-8000-00000000dead";
  // Failing to read the bot must not let a number through, and the count is stored under the
  // unknown id as well.
  EXPECT_EQ(world.shared->tokenize(unknown, "Fnr " + first).text, "Fnr " + token(1));
  EXPECT_EQ(stored(world, unknown), "1");
}

TEST(IdTokens, AStoredCountThatIsNotAPlainNumberCountsAsNothing) {
  // Each stored text with the token number that should follow. A leading plus is accepted; spaces,
  // a minus, a hex prefix or a value too large to hold make the numbering begin at 1.
  const std::vector<std::pair<std::string, int>> rows = {
      {"2", 3}, {"+2", 3}, {"0", 1}, {"abc", 1}, {"-1", 1}, {" 2", 1}, {"2 ", 1}, {"", 1}, {"0x2", 1},
      {"99999999999999999999999", 1}};
  for (const auto& [text, next] : rows) {
    SCOPED_TRACE(text);
    World world;
    const auto bot = world.bot();
    // Written before the first tokenize, because the count is taken up when the bot's list is
    // begun.
    MUST(world.store->lock()->set_setting("id_tokens:" + bot, text));
    EXPECT_EQ(world.shared->tokenize(bot, first).text, token(next));
    // Whatever was stored before, the setting is a plain number again after one new token.
    EXPECT_EQ(stored(world, bot), std::to_string(next));
  }
}

TEST(IdTokens, TheStoredCountNeverFalls) {
  World world;
  const auto bot = world.bot();
  world.shared->tokenize(bot, first);
  // Another writer raised it meanwhile: a later, smaller list does not lower it.
  MUST(world.store->lock()->set_setting("id_tokens:" + bot, "10"));
  // The list in memory holds one number, so the next is #2 although the store says 10: the stored
  // count is not read again once the list exists. Writing 2 back would lower it, so 10 stays.
  EXPECT_EQ(world.shared->tokenize(bot, second).text, token(2));
  EXPECT_EQ(stored(world, bot), "10");
}

TEST(IdTokens, OneNoticePerRunShowingTheFirstTextsCount) {
  World world;
  const auto bot = world.bot();
  // The notice is written in the current language, so it is fixed here for the texts to match.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto notice = [](int count) {
    return "🔒 National identity numbers were taken out before the text went to the model (" + std::to_string(count) +
           " so far in this run). The bot works with the rest; you see them here on this computer.";
  };
  world.shared->set_run(bot, "run-1");
  EXPECT_EQ(world.shared->redact(bot, "Ingen nummer her"), "Ingen nummer her");
  EXPECT_TRUE(notices(world, bot).empty());
  EXPECT_EQ(world.shared->redact(bot, first + " " + second), token(1) + " " + token(2));
  EXPECT_EQ(world.shared->redact(bot, third), token(3));
  // The first redacted text had two numbers. The third number comes later in the same run, and the
  // notice keeps saying 2.
  EXPECT_EQ(notices(world, bot), std::vector<std::string>{notice(2)});

  world.shared->end_run(bot);
  world.shared->redact(bot, first);  // outside a run: the empty run has its one notice too
  world.shared->redact(bot, first);
  world.shared->set_run(bot, "run-2");
  world.shared->redact(bot, fourth);
  // One notice each for run-1, for the time between the runs, and for run-2. The count begins anew
  // each time: the last two say 1 although the bot already has three or four tokens.
  EXPECT_EQ(notices(world, bot), (std::vector<std::string>{notice(2), notice(1), notice(1)}));
}

TEST(IdTokens, ThreadsTokenizingForOneBotNeverGiveANumberTwoTokens) {
  World world;
  const auto bot = world.bot();
  const std::vector<std::string> numbers = {first, second, third, fourth};
  constexpr int threads = 8;
  constexpr int rounds = 40;
  // Sized before the threads start, and each thread appends to its own entry alone, so no lock is
  // needed.
  std::vector<std::vector<std::pair<std::string, std::string>>> seen(threads);  // number, token
  std::atomic<bool> done{false};
  std::atomic<bool> fell{false};
  // Reads the stored count over and over while the workers run, and notes if it is ever lower than
  // the reading before. No setting yet counts as 0.
  std::thread watcher([&] {
    std::size_t last = 0;
    while (!done.load()) {
      const auto text = MUST(world.store->lock()->setting("id_tokens:" + bot));
      const std::size_t now = text ? std::stoul(*text) : 0;
      if (now < last) fell = true;
      last = now;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Each thread meets the numbers in its own order.
        const std::string& a = numbers[(t + r) % 4];
        // When r leaves 3 by 4, both indexes are equal: t = 0, r = 3 gives 3 and 7 % 4 = 3. Those
        // rounds put the same number twice in one text.
        const std::string& b = numbers[(t + 2 * r + 1) % 4];
        const auto got = world.shared->tokenize(bot, a + " og " + b);
        const auto tokens = orbrand_gateway::redact::tokens_in(got.text);
        // A text without exactly two tokens is skipped here and shows up later, as the thread then
        // has fewer than 2 * 40 = 80 pairs.
        if (tokens.size() != 2) continue;
        seen[t].emplace_back(a, got.text.substr(tokens[0].start, tokens[0].end - tokens[0].start));
        seen[t].emplace_back(b, got.text.substr(tokens[1].start, tokens[1].end - tokens[1].start));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Set after the workers are joined, so the watcher covers all their writes before it stops.
  done = true;
  watcher.join();

  std::map<std::string, std::string> token_of;
  std::map<std::string, std::string> number_of;
  for (const auto& pairs : seen) {
    EXPECT_EQ(pairs.size(), 2u * rounds);
    for (const auto& [number, given] : pairs) {
      // try_emplace keeps the entry already there, so the first sighting sets the token and later
      // ones are compared with it. The second map checks the other direction, that no token stands
      // for two numbers.
      EXPECT_EQ(token_of.try_emplace(number, given).first->second, given) << number;
      EXPECT_EQ(number_of.try_emplace(given, number).first->second, number) << given;
    }
  }
  EXPECT_EQ(token_of.size(), 4u);
  // Four numbers and four tokens: a number given two tokens in a race would have pushed the count
  // higher.
  EXPECT_EQ(stored(world, bot), "4");
  EXPECT_FALSE(fell.load());
}

}  // namespace
