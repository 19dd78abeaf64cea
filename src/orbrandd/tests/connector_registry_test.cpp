// Every connector the engine puts in its 23 slots: each tool is named by its connector's id and
// "_", no tool name occurs twice, and the ids are in the order of every bot's tool list.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrand_engine/mail_questions.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrand_connectors::testing::Description;
using orbrand_connectors::testing::TestConnector;

// What breaks the naming rules, one line each; empty when nothing does.
std::vector<std::string> naming_faults(const orbrand_gateway::Connectors& connectors) {
  std::vector<std::string> faults;
  // Maps each tool name to the id of the connector that had it first, across the whole list, so a
  // clash between two connectors is found as well as one inside a single connector.
  std::map<std::string, std::string> owner;
  for (const auto& connector : connectors) {
    const std::string prefix = std::string(connector->id()) + "_";
    for (const auto& tool : connector->tools()) {
      // The size check catches a name that is the bare prefix: "mail_" starts with "mail_" but has
      // nothing after it.
      if (!tool.name.starts_with(prefix) || tool.name.size() == prefix.size()) {
        faults.push_back(tool.name + " is not named by " + std::string(connector->id()));
      }
      // emplace leaves an existing entry alone, so a third use of a name is also reported against
      // its first owner. A badly named tool is entered too and can yield two faults.
      const auto [at, fresh] = owner.emplace(tool.name, connector->id());
      if (!fresh) faults.push_back(tool.name + " of " + std::string(connector->id()) + " is also " + at->second + "'s");
    }
  }
  return faults;
}

// Builds a connector from an id and its tool names alone; the other fields of the description keep
// their defaults, so no mail question is scripted.
std::shared_ptr<TestConnector> connector(std::string id, std::vector<std::string> tools) {
  Description description{.id = std::move(id)};
  for (auto& name : tools) description.tools.push_back({.name = std::move(name)});
  return std::make_shared<TestConnector>(std::move(description));
}

TEST(ConnectorRegistry, TheRulesCatchWhatBreaksThem) {
  struct Case {
    std::string_view name;
    orbrand_gateway::Connectors connectors;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"well named", {connector("gmail", {"gmail_send", "gmail_list_inbox"}), connector("files", {"files_list"})}, {}},
      {"another connector's prefix", {connector("files", {"gmail_send"})}, {"gmail_send is not named by files"}},
      {"a prefix without the underscore", {connector("mail", {"mailsend", "mail_"})},
       {"mailsend is not named by mail", "mail_ is not named by mail"}},
      {"a name twice", {connector("mail", {"mail_send"}), connector("mail", {"mail_send"})},
       {"mail_send of mail is also mail's"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole lists, so the faults must also come in connector order and, within one
    // connector, in tool order.
    EXPECT_EQ(naming_faults(c.connectors), c.want);
  }
}

// The engine as it starts, with counting connectors in two of the mail slots: the slots keep
// the naming rules, and the engine's mail questions reach the mail slots in their order.
TEST(ConnectorRegistry, EverySlotOfTheEngine) {
  testing_support::TempHome home;
  const testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  const testing_support::ScopedEnv webhook("ORBRAND_WEBHOOK_PORT", "0");
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  auto outlook = connector("outlook", {"outlook_list_inbox"});
  Description testpost_description{.id = "testpost"};
  // Only testpost has mail scripted; outlook has none, so a search must pass over it to find these
  // two.
  testpost_description.find_mail = orbrand_connectors::testing::ScriptedService{.count = 2};
  testpost_description.tools.push_back({.name = "testpost_list_inbox"});
  auto testpost = std::make_shared<TestConnector>(std::move(testpost_description));
  orbrandd::StartOptions options;
  // The options get a copy of the pointer, so the test can still read the call counts once the
  // engine has the connectors.
  options.in_slot["outlook"] = outlook;
  options.in_slot["testpost"] = testpost;
  auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
  auto engine = MUST(runtime.block_on(std::move(start)));

  const auto& connectors = engine->connectors();
  // Fatal on a mismatch, because the loop below indexes connector_ids by the position in
  // connectors and would read past its end if the engine had more.
  ASSERT_EQ(connectors.size(), std::size(orbrandd::connector_ids));
  for (std::size_t i = 0; i < connectors.size(); ++i) EXPECT_EQ(connectors[i]->id(), orbrandd::connector_ids[i]);
  EXPECT_EQ(naming_faults(connectors), std::vector<std::string>{});

  const auto found = orbrand_engine::mail_questions::find_mail(engine->mail_list(), "bot-1", {}, 10);
  // The outer value says whether a connector answered at all, and must be there before it is
  // dereferenced; MUST then unwraps the answer itself.
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(MUST(*found).size(), 2u);
  EXPECT_EQ(MUST(*found).front().id, "testpost-1");
  // Outlook was asked once although the answer came from testpost, which shows that the search
  // went on past it.
  EXPECT_EQ(outlook->calls("find_mail").size(), 1u);
  // Neither connector has meetings scripted, so the question ends without an answer, yet testpost
  // must have been asked once.
  EXPECT_FALSE(orbrand_engine::mail_questions::meetings(engine->mail_list(), "bot-1", {}, {}).has_value());
  EXPECT_EQ(testpost->calls("meetings").size(), 1u);

  // The engine is shut down and destroyed while the runtime it was started on still exists; the
  // runtime is left last.
  engine->shutdown();
  engine.reset();
  runtime.leave();
}

}  // namespace
