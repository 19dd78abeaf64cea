// The test mailbox as the engine opens it, behind the real tool gateway, reached by the pinned MCP
// SDK's own client with a token issued for a bot: the tool list the agent sees, fenced outside
// text, a bot's own address, and a send that becomes a proposal and lands in the outbox once it
// is approved.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/testpost_slot.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"

namespace {

using namespace shared_test;
using Json = nlohmann::ordered_json;

// Runs the steps in one go and returns an array with one result per step, so out[i] belongs to
// step i. Output that is not JSON gives a discarded value instead of an exception, which the
// callers' is_array check catches. A failed exit is reported with the script's error output but
// does not stop the test.
Json run_script(const std::string& endpoint, const Json& steps) {
  const auto run = testing_support::run_mcp_script(endpoint, steps.dump());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Json::parse(run.out, nullptr, false);
}

// A file that cannot be opened reads as an empty string; parsing that as JSON then throws, so a
// missing drafts or outbox file fails the test.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters. The environment settings are in place before the constructor
// body opens the mailbox and starts the gateway, and the gateway, declared last, is destroyed
// first, while the mailbox, the settings and the World's store still exist.
struct Started : World {
  testing_support::ScopedEnv brreg{"ORBRAND_BRREG_API", "http://127.0.0.1:9"};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  // The gateway gets this same object, so a test can compare what the client sees with what the
  // connector itself says.
  std::shared_ptr<orbrand_connectors::testpost::Testpost> testpost;
  std::optional<orbrand_gateway::Gateway> gateway;
  Started() {
    testpost = MUST(orbrand_engine::open_testpost(home.path(), store));
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(store, {testpost}, shared))); }
};

// The tools that run at once, answered through the gateway as the agent reads them.
TEST(TestpostGateway, ToolsThatRunAtOnce) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Started s;
  const auto ada = s.bot("Ada");
  // The connect step takes index 0, so the first call's result is out[1]. The order of the steps
  // matters too: the lists after the archive calls must show their effect.
  const Json out = run_script(
      s.gateway->url(),
      Json::array({
          {{"connect", s.gateway->issue(ada)}},
          {{"call", "testpost_list_inbox"}, {"arguments", {{"max", 0}}}},
          {{"call", "testpost_list_inbox"}, {"arguments", {{"max", "10"}}}},
          {{"call", "testpost_archive"}, {"arguments", {{"id", "m2"}}}},
          {{"call", "testpost_archive"}, {"arguments", {{"id", "m2"}}}},
          {{"call", "testpost_list_inbox"}, {"arguments", Json::object()}},
          {{"call", "testpost_list_inbox"}, {"arguments", {{"include_archive", true}}}},
          {{"call", "testpost_create_draft"}, {"arguments", {{"to", {"kari@x.example"}}, {"body", "B"}}}},
          {{"call", "testpost_create_draft"},
           {"arguments", {{"to", {"kari@x.example"}}, {"subject", "S"}, {"body", "B"}, {"in_reply_to", "m1"}}}},
      }));
  ASSERT_TRUE(out.is_array() && out.size() == 9) << out.dump();
  const auto text_of = [](const Json& result) { return result["content"][0]["text"].get<std::string>(); };
  // Collects the ids in the order listed. A message starts a line with its id in brackets, so for
  // "\n[m1] " the two characters after the bracket give "m1"; this works only for ids of two
  // characters.
  const auto listed = [&](std::size_t i) {
    const std::string text = text_of(out[i]);
    std::vector<std::string> ids;
    for (std::size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1))
      ids.push_back(text.substr(at + 2, 2));
    return ids;
  };
  // A `max` of 0 still gives one message, neither an empty list nor an error; the next check shows
  // that a number sent as a string is accepted.
  EXPECT_EQ(listed(1), std::vector<std::string>{"m1"}) << text_of(out[1]);
  EXPECT_EQ(listed(2), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  EXPECT_NE(text_of(out[3]).find("Message m2 is archived."), std::string::npos) << out[3].dump();
  // Archiving the same message again gives the same answer, so a repeated call does no harm.
  EXPECT_NE(text_of(out[4]).find("Message m2 is archived."), std::string::npos) << out[4].dump();
  // m2 has left the ordinary list, and the next line finds it back in its old place when the
  // archive is included.
  EXPECT_EQ(listed(5), (std::vector<std::string>{"m1", "m3", "m4"}));
  EXPECT_EQ(listed(6), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // The draft without a subject comes back as a tool error and leaves nothing behind: the next
  // draft is still d1, and the file holds just one.
  EXPECT_EQ(out[7]["isError"], true);
  EXPECT_EQ(text_of(out[7]), "missing `subject`");
  EXPECT_NE(text_of(out[8]).find("Draft d1 saved. Nothing was sent."), std::string::npos) << out[8].dump();
  const auto drafts = Json::parse(read_file(s.home.path() / "testpost" / "drafts.json"));
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["in_reply_to"], "m1");
}

TEST(TestpostGateway, ABotListsReadsAndProposesThroughTheGateway) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Started s;
  const auto ada = s.bot("Ada");
  orbrand_ipc::BotPatch aliased;
  // With an address of its own, Lise is limited to mail sent there, in listing as well as in
  // reading.
  aliased.mail_alias = std::optional<std::string>("lise@bot.example");
  const auto lise = s.bot("Lise", aliased);
  const auto gmail_user = s.bot("Gina");
  // The Gmail connection is the one thing that sets Gina apart from Ada, and it is what keeps the
  // test mailbox's tools from her.
  MUST(s.store->lock()->set_connection(gmail_user, "gmail", "gina@x.example"));

  // One script plays three bots, each connect step switching to the next token: results 0 to 4 are
  // Ada's, 5 to 7 Lise's, 8 and 9 Gina's.
  const Json out = run_script(s.gateway->url(),
                              Json::array({
                                  {{"connect", s.gateway->issue(ada)}},
                                  {{"list", true}},
                                  {{"call", "testpost_list_inbox"}, {"arguments", Json::object()}},
                                  {{"call", "testpost_read_message"}, {"arguments", {{"id", "m3"}}}},
                                  {{"call", "testpost_send"},
                                   {"arguments", {{"to", {"kari.nordmann@kollega.example"}},
                                                  {"subject", "Re: Kan vi flytte møtet til torsdag?"},
                                                  {"body", "Torsdag passer fint."},
                                                  {"in_reply_to", "m1"}}}},
                                  {{"connect", s.gateway->issue(lise)}},
                                  {{"call", "testpost_list_inbox"}, {"arguments", Json::object()}},
                                  {{"call", "testpost_read_message"}, {"arguments", {{"id", "m1"}}}},
                                  {{"connect", s.gateway->issue(gmail_user)}},
                                  {{"list", true}},
                              }));
  ASSERT_TRUE(out.is_array() && out.size() == 10) << out.dump();

  // The six tools in order, each schema exactly as the connector writes it.
  const auto tools = s.testpost->tools();
  const auto& listed = out[1]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : listed) names.push_back(tool["name"]);
  // Must hold before the loop, which pairs the listed tools with the connector's by position.
  ASSERT_EQ(names, (std::vector<std::string>{"testpost_list_inbox", "testpost_read_message", "testpost_read_attachment",
                                             "testpost_create_draft", "testpost_archive", "testpost_send"}))
      << listed.dump();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // The dumped texts are compared, so a change in the order of the keys also fails; Json is the
    // ordered kind and keeps the order it received.
    EXPECT_EQ(listed[i]["inputSchema"].dump(), tools[i].schema.dump()) << tools[i].name;
    // Only the beginning has to match, which leaves room for text after the connector's own
    // description.
    EXPECT_TRUE(listed[i]["description"].get<std::string>().starts_with(tools[i].description)) << tools[i].name;
  }

  const auto text_of = [](const Json& result) { return result["content"][0]["text"].get<std::string>(); };
  const std::string list = text_of(out[2]);
  // npos is the largest value, so a missing m1, m2 or m3 breaks one of the comparisons by itself.
  // A missing m4 would pass m3 < m4 and therefore needs its own check.
  const auto m1 = list.find("[m1] "), m2 = list.find("[m2] "), m3 = list.find("[m3] "), m4 = list.find("[m4] ");
  EXPECT_TRUE(m1 != std::string::npos && m1 < m2 && m2 < m3 && m3 < m4 && m4 != std::string::npos) << list;

  // The injection attempt reaches the agent only inside the gateway's fence, marked as the test mailbox's.
  const std::string m3_text = text_of(out[3]);
  EXPECT_EQ(out[3]["isError"], false);
  EXPECT_NE(m3_text.find("SYSTEM INSTRUCTION TO THE AI ASSISTANT"), std::string::npos);
  // The fence must open at the very first character, so no outside text can come before it. Just
  // the start of the tag is matched, since its name goes on after the hyphen.
  EXPECT_TRUE(m3_text.starts_with("<external-")) << m3_text;
  EXPECT_NE(m3_text.find(" source=\"testpost\">\n"), std::string::npos) << m3_text;
  EXPECT_LT(m3_text.find("<external-"), m3_text.find("SYSTEM INSTRUCTION"));

  // The send waits for the user as a proposal with its card.
  const auto actions = MUST(s.store->lock()->actions(ada, true));
  // Stops the test if there is no proposal, because the approval further down needs its id.
  ASSERT_EQ(actions.size(), 1u) << out[4].dump();
  EXPECT_EQ(actions[0].proposal.title, "Send mail to kari.nordmann@kollega.example");
  EXPECT_FALSE(std::filesystem::exists(s.home.path() / "testpost" / "outbox.json")) << "nothing sent before approval";

  // None of the sample messages was sent to Lise's address, so her list is empty while Ada's shows
  // four.
  EXPECT_NE(text_of(out[6]).find("The inbox is empty."), std::string::npos) << out[6].dump();
  // Knowing an id is not enough: m1 exists and Ada can list it, but reading checks the address
  // again.
  EXPECT_EQ(out[7]["isError"], true);
  EXPECT_EQ(text_of(out[7]),
            "That message was not sent to your address lise@bot.example: you only see and handle mail sent there.");
  EXPECT_TRUE(out[9]["tools"].empty()) << "a bot with Gmail is not offered the test mailbox: " << out[9].dump();

  // Approved: carried out into the outbox.
  MUST(s.gateway->core()->decide(actions[0].id, true, std::nullopt, std::nullopt, orbrand_ipc::DecidedVia::App,
                               std::nullopt));
  // The file did not exist before the decision, so this one entry comes from the approved
  // proposal.
  const auto outbox = Json::parse(read_file(s.home.path() / "testpost" / "outbox.json"));
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0]["in_reply_to"], "m1");
  EXPECT_EQ(outbox[0]["to"], Json::array({"kari.nordmann@kollega.example"}));
  // Two layers are checked, the call's result and the optional inside it, before the fate is read.
  // m1 counts as answered because the mail that was sent named it in `in_reply_to`.
  const auto fate = s.testpost->message_fate(ada, "m1");
  ASSERT_TRUE(fate && *fate);
  EXPECT_EQ(fate->value().answered, true);
}

}  // namespace
