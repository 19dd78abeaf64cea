// A bot's tool list over test connectors: order, availability, look-up and the approval mark.

#include <gtest/gtest.h>

#include "orbrand_gateway/core.hpp"
#include "support.hpp"

namespace {

using namespace gateway_test;
using orbrand_gateway::Core;
using orbrand_policy::Decision;
using orbrand_policy::Policy;
using orbrand_policy::Rule;

// Mail is offered only to bot-1; files to everyone; notes too, and it also names a tool like one
// of mail's.
struct Family {
  // With no `available_to` list, a connector is offered to every bot, so both bots' lists open
  // with the two files tools.
  std::shared_ptr<TestConnector> files = connector(R"({"id":"files","tools":[
      {"name":"files_list","class":"read","description":"Lists files"},
      {"name":"files_move","class":"internal","description":"Moves a file"}]})");
  std::shared_ptr<TestConnector> mail = connector(R"({"id":"mail","available_to":["bot-1"],"tools":[
      {"name":"mail_read","class":"read","description":"Reads mail",
       "schema":{"type":"object","properties":{"id":{"type":"string"}},"required":["id"]}},
      {"name":"mail_draft","class":"draft","description":"Drafts a reply"},
      {"name":"mail_send","class":"send","description":"Sends mail"}]})");
  std::shared_ptr<TestConnector> notes = connector(R"({"id":"notes","tools":[
      {"name":"mail_read","class":"read","description":"A notes tool with a taken name"},
      {"name":"notes_pay","class":"finance","description":"Pays"},
      {"name":"notes_wipe","class":"destructive","description":"Wipes"}]})");
  StoreHome home;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // The connector order given here is the order of the lists, and it decides which `mail_read` a
  // look-up returns. The core is declared last because it is built from the store, connectors and
  // hooks above it. The test keeps its own pointers to the connectors and hooks, so it can change
  // and count them after the core exists.
  Core core{home.store, {files, mail, notes}, hooks, std::nullopt};
};

// The connector id goes in front because mail and notes both have a `mail_read`; the bare names
// could not show which of them is meant.
std::vector<std::string> names(const std::vector<orbrand_gateway::ToolEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::string(e.connector->id()) + ":" + e.spec.name);
  return out;
}

TEST(ToolList, OrderAvailabilityAndLookUp) {
  Family f;
  struct Case {
    const char* bot;
    std::vector<std::string> want;
  };
  // bot-1 gets 2 + 3 + 3 = 8 tools and bot-2 gets 2 + 3 = 5. The shared name stays in bot-1's list
  // twice: a list drops no duplicates, only a look-up picks one.
  const Case cases[] = {
      {"bot-1",
       {"files:files_list", "files:files_move", "mail:mail_read", "mail:mail_draft", "mail:mail_send", "notes:mail_read",
        "notes:notes_pay", "notes:notes_wipe"}},
      {"bot-2", {"files:files_list", "files:files_move", "notes:mail_read", "notes:notes_pay", "notes:notes_wipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bot);
    EXPECT_EQ(names(f.core.tools_for(c.bot)), c.want);
  }

  // The earlier connector's tool wins a shared name; an unavailable connector's tools are not found.
  const auto taken = f.core.find("bot-1", "mail_read");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->connector, f.mail);
  EXPECT_EQ(taken->spec.description, "Reads mail");
  // For bot-2 mail is out of the running, so the same name falls through to the notes tool.
  const auto other = f.core.find("bot-2", "mail_read");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->connector, f.notes);
  EXPECT_FALSE(f.core.find("bot-2", "mail_send"));
  EXPECT_FALSE(f.core.find("bot-1", "mail_sen")) << "names match exactly";
  EXPECT_FALSE(f.core.find("bot-1", "Mail_send"));
}

TEST(ToolList, AskedAfreshEveryTime) {
  Family f;
  EXPECT_EQ(f.core.tools_for("bot-1").size(), 8u);
  // `pop_back` drops `mail_send`, the last of mail's tools, and `tools[0]` is `mail_read`. The
  // core was built before this change, so the shorter list shows that it keeps no copy of the
  // tools.
  f.mail->update([](auto& d) {
    d.tools.pop_back();
    d.tools[0].description = "Reads one mail";
  });
  const auto again = f.core.tools_for("bot-1");
  EXPECT_EQ(again.size(), 7u);
  // Index 2 is `mail_read`, because the two files tools come first.
  EXPECT_EQ(again[2].spec.description, "Reads one mail");
  // Mail now belongs to bot-2 alone, which leaves bot-1 with 2 files tools and 3 notes tools.
  f.mail->update([](auto& d) { d.available_to = std::vector<std::string>{"bot-2"}; });
  EXPECT_EQ(f.core.tools_for("bot-1").size(), 5u);
  // Three lists were made, but the third found mail unavailable and did not ask for its tools.
  // Availability comes first, hence three availability calls against two for tools.
  EXPECT_EQ(f.mail->calls("tools").size(), 2u) << "asked once per list it was part of";
  EXPECT_EQ(f.mail->calls("available_for").size(), 3u);
}

TEST(ToolList, McpListMarksToolsThatWait) {
  const Rule read_proposes{ActionClass::Read, std::nullopt, Decision::Propose};
  // `tools` is given a bot and no arguments, so no domain is known when the list is made. A
  // propose rule for a single domain must therefore mark the tool already.
  const Rule read_proposes_for_a_domain{ActionClass::Read, "example.com", Decision::Propose};
  const Rule read_logged{ActionClass::Read, std::nullopt, Decision::AllowLogged};
  const Rule internal_proposes{ActionClass::Internal, std::nullopt, Decision::Propose};
  const Rule send_allowed{ActionClass::Send, std::nullopt, Decision::Allow};
  const Rule finance_allowed{ActionClass::Finance, std::nullopt, Decision::Allow};
  struct Case {
    const char* name;
    Policy policy;
    // Bare names in list order, so a marked read class shows `mail_read` twice, once for mail and
    // once for notes.
    std::vector<std::string> marked;  // on bot-1's list
  };
  // Send, finance and destructive tools are marked in all of these cases. The rules can only add
  // marks to lower classes, and a rule for one class leaves the others alone: `internal` marks
  // `files_move` but not `mail_draft`.
  const Case cases[] = {
      {"empty policy: send and above", {}, {"mail_send", "notes_pay", "notes_wipe"}},
      {"read → propose marks the reads", {{read_proposes}}, {"files_list", "mail_read", "mail_send", "mail_read",
                                                             "notes_pay", "notes_wipe"}},
      {"whatever domain the rule names", {{read_proposes_for_a_domain}},
       {"files_list", "mail_read", "mail_send", "mail_read", "notes_pay", "notes_wipe"}},
      {"read → allow_logged marks nothing more", {{read_logged}}, {"mail_send", "notes_pay", "notes_wipe"}},
      {"internal → propose: not the draft", {{internal_proposes}}, {"files_move", "mail_send", "notes_pay", "notes_wipe"}},
      {"rules cannot unmark send and above", {{send_allowed, finance_allowed}}, {"mail_send", "notes_pay", "notes_wipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh family for each case keeps one case's policy and its count of policy reads out of
    // the next.
    Family f;
    f.hooks->set_policy("bot-1", c.policy);
    const auto listed = f.core.tools("bot-1");
    // The unmarked entries are the reference, matched by index. The size check after this must
    // stop the test on a mismatch, or the loop would read past the shorter list. The policy count
    // at the end covers this call too, so `tools_for` may not read the policy.
    const auto entries = f.core.tools_for("bot-1");
    ASSERT_EQ(listed.size(), entries.size());
    std::vector<std::string> marked;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE(listed[i].name);
      const auto& spec = entries[i].spec;
      EXPECT_EQ(listed[i].name, spec.name);
      EXPECT_EQ(listed[i].input_schema, spec.schema) << "the schema passes unchanged";
      // The mark is nothing but this sentence at the end of the description. The other branch
      // demands the plain description, so a mark in other words fails instead of passing as
      // unmarked.
      if (listed[i].description == spec.description + " Waits for the user's approval.") {
        marked.push_back(spec.name);
      } else {
        EXPECT_EQ(listed[i].description, spec.description);
      }
    }
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(f.hooks->policy_calls(), 1) << "the policy is read once for the list";
  }
}

TEST(ToolList, AnotherBotsPolicyDoesNotCount) {
  Family f;
  // On bot-1 the same rule would mark `files_list`, as the read cases above show; set for bot-2 it
  // must leave bot-1's description plain.
  f.hooks->set_policy("bot-2", {{{ActionClass::Read, std::nullopt, Decision::Propose}}});
  for (const auto& tool : f.core.tools("bot-1")) {
    if (tool.name == "files_list") {
      EXPECT_EQ(tool.description, "Lists files");
    }
  }
}

}  // namespace
