// The audit record's JSON: the writer's orders and omissions, python3's json as an oracle of the
// encoding, and the strict readers.

#include <gtest/gtest.h>

#include <string>

#include "orbrand_engine/proof.hpp"
#include "proof_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace proof = orbrand_engine::proof;
using proof_fixtures::without_member;

// The expected text is spelled out, so a change of indent, order or spacing shows here without the
// reader or python3. An absent bot, account or head is written as null and not left out, and an
// empty list stays on its line as `[]`.
TEST(ProofWriter, BareRecordByteForByte) {
  EXPECT_EQ(proof::payload_text(proof_fixtures::bare_content()),
            "{\n"
            "  \"made_at\": \"2026-03-31T22:00:00Z\",\n"
            "  \"orbrand\": \"0.38.2\",\n"
            "  \"scope\": {\n"
            "    \"kind\": \"period\",\n"
            "    \"bot\": null,\n"
            "    \"from\": \"2026-02-28T23:00:00Z\",\n"
            "    \"to\": \"2026-03-31T22:00:00Z\"\n"
            "  },\n"
            "  \"account\": null,\n"
            "  \"actions\": [],\n"
            "  \"audit_head\": null,\n"
            "  \"audit_intact\": true\n"
            "}");
  proof::ProofFile file{1, "{}", {"ab", "cd"}};
  // The payload goes into the file as a JSON string, not as a nested object, which is why `{}`
  // stands in quotes.
  EXPECT_EQ(proof::file_text(file),
            "{\n  \"orbrand_proof\": 1,\n  \"payload\": \"{}\",\n  \"signature\": {\n    \"key\": \"ab\",\n"
            "    \"sig\": \"cd\"\n  }\n}\n");
}

// Member names in order, as python3's json reads them (object_pairs_hook keeps the order).
std::string key_orders(const std::string& payload) {
  // The hook runs when an object closes, so inner objects print before the one that holds them and
  // the content's own line comes last. Each object gives one line of names joined by commas.
  const auto out = testing_support::python(
      "import sys, json\n"
      "def keys(pairs):\n"
      "    print(','.join(k for k, v in pairs))\n"
      "    return dict(pairs)\n"
      "json.loads(sys.stdin.read(), object_pairs_hook=keys)\n",
      {}, payload);
  // Does not stop the test: a failing python3 is reported with its error output, and the caller
  // goes on with whatever was printed.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

TEST(ProofWriter, MembersInOrderAndDecidedByLeftOutWhenAbsent) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  auto content = proof_fixtures::rich_content();
  const std::string action_keys =
      "id,bot,bot_name,tool,class,proposal,payload,status,result,created_at,decided_at,decided_via,decided_by,"
      "executed_at,checks,trigger,asked,steps,sources,decision,reason,audit";
  const std::string content_keys = "made_at,orbrand,scope,account,actions,audit_head,audit_intact";
  auto orders = key_orders(proof::payload_text(content));
  // The line feed at the end of the searched text pins the end of the list: a member written after
  // `audit` would break the match.
  EXPECT_NE(orders.find(action_keys + "\n"), std::string::npos) << orders;
  EXPECT_NE(orders.find(content_keys + "\n"), std::string::npos) << orders;
  EXPECT_NE(orders.find("kind,id\n"), std::string::npos) << orders;       // the action scope
  EXPECT_NE(orders.find("login,name\n"), std::string::npos) << orders;    // the account
  EXPECT_NE(orders.find("at,tool,args,sha256,ok\n"), std::string::npos) << orders;
  EXPECT_NE(orders.find("id,at,kind,bot,run,tool,class,decision,detail,ok,prev_hash,hash\n"), std::string::npos);

  // Five optional members are cleared, but they are not written alike: `decided_by` disappears,
  // while the other four stay as null.
  auto& action = content.actions[0];
  action.decided_by.reset();
  action.decided_at.reset();
  action.decided_via.reset();
  action.executed_at.reset();
  action.result.reset();
  const std::string payload = proof::payload_text(content);
  orders = key_orders(payload);
  std::string without_decider = action_keys;
  // `decided_by,` with its comma is 11 characters; what remains is the same order with that one
  // name gone.
  without_decider.erase(without_decider.find("decided_by,"), 11);
  EXPECT_NE(orders.find(without_decider + "\n"), std::string::npos) << orders;
  // The members of an action stand at six spaces: two for `actions`, four for the object in the
  // list, six for its members.
  for (const char* member : {"result", "decided_at", "decided_via", "executed_at"})
    EXPECT_NE(payload.find("      \"" + std::string(member) + "\": null,\n"), std::string::npos) << member;
  EXPECT_EQ(payload.find("decided_by"), std::string::npos);
}

TEST(ProofWriter, PayloadWithoutFinalLineFeedFileWithOne) {
  const std::string payload = proof::payload_text(proof_fixtures::rich_content());
  EXPECT_EQ(payload.back(), '}');
  const std::string file = proof::file_text({1, payload, {"k", "s"}});
  // Has to stop the test when it fails, because the size minus 2 below would wrap around for a
  // shorter text.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(file.size() - 2), "}\n");
  // The rich payload holds quotes, backslashes and line feeds that are escaped once more inside
  // the file's string; reading must undo exactly that one layer.
  EXPECT_EQ(MUST(proof::read_file(file)).payload, payload);
}

// Python's json.dumps(indent=2, ensure_ascii=False) writes the encoding the record uses; given
// our payload read back, it must give the same bytes.
TEST(ProofWriter, PythonRewritesThePayloadByteForByte) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<proof::ProofContent> contents = {proof_fixtures::rich_content(), proof_fixtures::bare_content()};
  auto odd = proof_fixtures::rich_content();
  // The text has 23 characters, and the length 24 takes in the literal's closing NUL, so the title
  // also ends in U+0000. Without the length the string would stop before it. Of these characters,
  // U+007F is one that python3 leaves unescaped.
  odd.actions[0].proposal.title = std::string("controls \x01\x02\x07\x08\x0b\x0c\x0e\x1b\x1f\x7f end", 24);
  odd.actions[0].result = "slash / back \\ quote \" tab \t cr \r lf \n æøå ÆØÅ 🙂👩‍💻 \u2028 \u00a0";
  // Empty objects and lists stay on one line at any depth, while filled ones break over several;
  // the nested list has both side by side.
  odd.actions[0].payload = MUST(base::json::Value::parse(R"({"empty":{},"list":[],"nested":[[],{},[{}]],"n":-7})"));
  odd.actions[0].checks = {};
  // One element that is an empty text, which must not be written like the list without elements
  // above.
  odd.actions[0].asked = {""};
  // A second action puts a comma between two objects of the list, and its own audit list is empty.
  odd.actions.push_back(proof_fixtures::action("second"));
  contents.push_back(odd);
  for (const auto& content : contents) {
    const std::string payload = proof::payload_text(content);
    // Reads and writes bytes and names UTF-8 itself, so the locale of the python3 process cannot
    // change the letters or the emoji.
    const auto out = testing_support::python(
        "import sys, json\n"
        "p = sys.stdin.buffer.read().decode('utf-8')\n"
        "sys.stdout.buffer.write(json.dumps(json.loads(p), indent=2, ensure_ascii=False).encode('utf-8'))\n",
        {}, payload);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, payload);
    // Equal bytes show the encoding alone; reading back also shows that no value is lost, down to
    // the nanoseconds in the rich record's `made_at`.
    EXPECT_EQ(MUST(proof::read_content(payload)), content);
  }
}

TEST(ProofReader, FileTable) {
  const std::string payload = proof::payload_text(proof_fixtures::bare_content());
  // The cut below starts 11 characters after the find, the length of `"payload": ` with its space,
  // and ends before the comma that leads to the signature. The search cannot hit inside the
  // payload, where each quote has a backslash before it.
  const std::string escaped = proof::file_text({1, payload, {"k", "s"}});
  // The payload's JSON string as it stands in the file.
  const std::string quoted = escaped.substr(escaped.find("\"payload\": ") + 11,
                                            escaped.find(",\n  \"signature\"") - escaped.find("\"payload\": ") - 11);
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown members are ignored but still checked: a name given twice inside one, or nesting that
  // is too deep, fails the whole file. Order is free, yet an array with the right values in the
  // right places is refused. The version must fit 32 bits without a sign, so 4294967296 is the
  // first number too large.
  const Row rows[] = {
      {"as written", escaped, ""},
      {"members in another order",
       "{\"signature\":{\"sig\":\"s\",\"key\":\"k\"},\"payload\":" + quoted + ",\"orbrand_proof\":1}", ""},
      {"unknown members ignored",
       "{\"x\":[1,{\"y\":2}],\"orbrand_proof\":1,\"payload\":" + quoted + ",\"signature\":{\"key\":\"k\",\"sig\":\"s\",\"z\":0}}",
       ""},
      {"white space after", escaped + " \n\t\n", ""},
      {"a member twice", "{\"orbrand_proof\":1,\"orbrand_proof\":1,\"payload\":\"\",\"signature\":{\"key\":\"\",\"sig\":\"\"}}",
       "duplicate field `orbrand_proof`"},
      {"a member twice, deeper",
       "{\"orbrand_proof\":1,\"payload\":\"\",\"signature\":{\"key\":\"\",\"sig\":\"\",\"x\":{\"a\":1,\"a\":2}}}",
       "duplicate field `a`"},
      {"signature missing", "{\"orbrand_proof\":1,\"payload\":\"\"}", "missing field `signature`"},
      {"sig missing", "{\"orbrand_proof\":1,\"payload\":\"\",\"signature\":{\"key\":\"\"}}", "missing field `sig`"},
      {"version 4294967296", "{\"orbrand_proof\":4294967296,\"payload\":\"\",\"signature\":{\"key\":\"\",\"sig\":\"\"}}",
       "u32"},
      {"version -1", "{\"orbrand_proof\":-1,\"payload\":\"\",\"signature\":{\"key\":\"\",\"sig\":\"\"}}", "u32"},
      {"version 1.5", "{\"orbrand_proof\":1.5,\"payload\":\"\",\"signature\":{\"key\":\"\",\"sig\":\"\"}}", "u32"},
      {"text after", escaped + "x", "trailing characters"},
      {"a second value after", escaped + "{}", "trailing characters"},
      {"an array instead", "[1," + quoted + ",{\"key\":\"\",\"sig\":\"\"}]", "struct ProofFile"},
      {"nesting deeper than 128", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion"},
      {"not JSON", "PK\x03\x04", "expected value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = proof::read_file(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().to_string();
    } else {
      // Ends the whole test, later rows included, since there is no error to look at when the text
      // was read.
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().to_string().find(row.error), std::string::npos) << read.error().to_string();
      // Errors of the file reader must also name a position; the content table below does not ask
      // for that.
      EXPECT_NE(read.error().to_string().find(" at line "), std::string::npos) << read.error().to_string();
    }
  }
}

TEST(ProofReader, ContentTable) {
  // The rich record serves the rows about the account and the actions, the bare one those about
  // the period, whose scope the rich record does not have.
  const std::string rich = proof::payload_text(proof_fixtures::rich_content());
  const std::string bare = proof::payload_text(proof_fixtures::bare_content());
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Being null when written does not make a member optional when read: the bare record has null
  // for both `account` and `audit_head`, but only `account` may be missing. The indents are 2 for
  // the content, 4 inside the scope and the account, 6 for an action and 10 for a source in its
  // list.
  const Row rows[] = {
      {"account missing: no account", without_member(rich, 2, "account"), ""},
      {"the period's bot missing: every bot", without_member(bare, 4, "bot"), ""},
      {"result missing", without_member(rich, 6, "result"), ""},
      {"decided_at missing", without_member(rich, 6, "decided_at"), ""},
      {"decided_via missing", without_member(rich, 6, "decided_via"), ""},
      {"decided_by missing", without_member(rich, 6, "decided_by"), ""},
      {"executed_at missing", without_member(rich, 6, "executed_at"), ""},
      {"made_at missing", without_member(rich, 2, "made_at"), "missing field `made_at`"},
      {"audit_head missing", without_member(bare, 2, "audit_head"), "missing field `audit_head`"},
      {"audit_intact missing", without_member(bare, 2, "audit_intact"), "missing field `audit_intact`"},
      {"actions missing", without_member(bare, 2, "actions"), "missing field `actions`"},
      {"scope missing", without_member(bare, 2, "scope"), "missing field `scope`"},
      {"the period's from missing", without_member(bare, 4, "from"), "missing field `from`"},
      {"an action's payload missing", without_member(rich, 6, "payload"), "missing field `payload`"},
      {"an action's checks missing", without_member(rich, 6, "checks"), "missing field `checks`"},
      {"an action's audit missing", without_member(rich, 6, "audit"), "missing field `audit`"},
      {"a source's sha256 missing", without_member(rich, 10, "sha256"), "missing field `sha256`"},
      {"the account's name missing", without_member(rich, 4, "name"), "missing field `name`"},
      {"a member twice inside the proposal",
       [&] {
         // The second title goes in right before the first, on the same line, so the text stays
         // valid JSON and the repeated name is its one defect.
         std::string t = rich;
         t.insert(t.find("\"title\": "), "\"title\": \"again\", ");
         return t;
       }(),
       "duplicate field `title`"},
      {"an unknown scope", [&] {
         // Replaces 8 characters, the word with both quotes. The first hit is the scope's kind, so
         // the rest of the scope still has the form of a period.
         std::string t = bare;
         t.replace(t.find("\"period\""), 8, "\"month\"");
         return t;
       }(),
       "unknown variant `month`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = proof::read_content(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().to_string();
    } else {
      // As in the file table, a row that reads when it should fail ends the test here.
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().to_string().find(row.error), std::string::npos) << read.error().to_string();
    }
  }
  // What the optional members read as.
  const auto no_account = MUST(proof::read_content(without_member(rich, 2, "account")));
  // The rich record has an account, so the empty value comes from the missing member and not from
  // a null in the text.
  EXPECT_EQ(no_account.account, std::nullopt);
  const auto every_bot = MUST(proof::read_content(without_member(bare, 4, "bot")));
  // std::get throws if the scope was read as another kind, so this line also checks that it is
  // still a period without its bot.
  EXPECT_EQ(std::get<proof::scope::Period>(every_bot.scope).bot, std::nullopt);
  const auto undecided = MUST(proof::read_content(without_member(rich, 6, "decided_by")));
  // The reader's side of the writer's omission: a record written without a decider reads back as
  // one that has none.
  EXPECT_EQ(undecided.actions[0].decided_by, std::nullopt);
}

}  // namespace
