// Debian's Python reads every written record: valid JSON, members in the expected order, no
// member twice, and the same text when Python writes it back compactly.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "records_fixtures.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using namespace records_test;

// For each line: "ok", then the member names of every object in the order Python closes them
// (inner objects first), then Python's own compact writing of the value.
constexpr const char* read_lines = R"PY(
import json, re, sys
for line in sys.stdin.read().split("\n")[:-1]:
    shapes = []
    def pairs(items):
        names = [k for k, _ in items]
        if len(set(names)) != len(names):
            raise ValueError("repeated member in " + ",".join(names))
        shapes.append(",".join(names))
        return dict(items)
    try:
        value = json.loads(line, object_pairs_hook=pairs)
        print("ok")
        print(";".join(shapes))
        # Python writes exponents as e-07 and e+21; the shortest form that reads back is e-7 and e21.
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        print(re.sub(r"(?<=[0-9])e\+?(-?)0*(?=[0-9])", r"e\1", text))
    except Exception as e:
        print("error: " + str(e))
        print("")
        print("")
)PY";

// Pairs a record already written by the C++ writer with the member names Python should find in it.
// The text serves twice, as the input to Python and as the exact text Python has to give back.
struct Sample {
  std::string_view name;
  std::string text;
  std::string shape;  // every object's members, inner objects first
};

// Writes the record at once and keeps only the text, so temporaries can be passed and records of
// different types fit in one list.
template <class T>
Sample sample(std::string_view name, const T& value, std::string shape) {
  return {name, base::json::write(value), std::move(shape)};
}

// The order is part of the check. The members are those written for every bot, and run_started_at
// is added by the samples that have it set.
constexpr std::string_view bot_members =
    "id,name,role,instructions,agent,model,color,status,last_line,pending,last_activity_at,created_at,policy,"
    "run_token_budget,daily_budget_usd,spent_today_usd,browser_domains,delegates,rehearsal,mail_alias,"
    "confidential,redact_ids";
// The four members about the decision are missing here because a pending action is written without
// them. The decided sample adds them at the end.
constexpr std::string_view action_members =
    "id,bot,run,tool,class,payload,proposal,status,result,created_at,decided_at,executed_at,execute_at";

TEST(RecordsOracle, PythonFindsEveryWrittenTextValidInOrderWithoutRepeats) {
  // Comes first because everything after it is of use only with the interpreter there to run.
  REQUIRE_PROGRAM("/usr/bin/python3");

  // Most unset fields of a patch are still written, but run_token_budget, left unset here, is
  // missing from the expected names, while the budget and alias set below are present.
  BotPatch patch;
  patch.rehearsal = true;
  // Makes the member present with a default-constructed value, which is not the same as leaving it
  // unset.
  patch.mail_alias.emplace();
  patch.daily_budget_usd = std::optional<double>(0.1);

  Bot odd_texts = busy_bot();
  // The space after \x01 is needed: a hex escape takes in every hex digit that follows, so the c
  // of "ctrl" would become part of it.
  odd_texts.name = "Tab\there \"quoted\" back\\slash \x01 ctrl, æøå, 日本, 😀";
  // The line break has to be escaped by the writer, or this record would be split over two input
  // lines.
  odd_texts.instructions = "line one\nline two\r\n\x7f";
  odd_texts.last_line = "broken \xC3\x28 and cut \xE2\x82";  // repaired by the writer
  // Python writes this as 1e-07, and the script's substitution drops the zero to give 1e-7.
  odd_texts.daily_budget_usd = 1e-7;
  odd_texts.spent_today_usd = 123.456;

  Action action = decided_action();
  action.payload = json(R"({"z":1,"a":{"y":[1,2.5,{"q":null}],"b":true},"m":"\u00e6"})");

  const std::string step = "at,tool,class,decision,detail,ok";
  // Nested objects come before the one that holds them: the busy bot gives its two rules, then the
  // policy, then the bot. The script's exponent substitution also runs over strings, so sample
  // texts must not have a digit, an e and then a plus sign or a leading zero, as "3e07" would come
  // back as "3e7".
  const std::vector<Sample> samples = {
      sample("quiet bot", quiet_bot(), std::string("rules;") + std::string(bot_members)),
      sample("busy bot", busy_bot(),
             "class,decision;class,recipient_domain,decision;rules;" + std::string(bot_members) + ",run_started_at"),
      sample("bot with odd texts", odd_texts,
             "class,decision;class,recipient_domain,decision;rules;" + std::string(bot_members) + ",run_started_at"),
      sample("new bot", NewBot{"n", "r", "i", AgentKind::Grok, "m"}, "name,role,instructions,agent,model"),
      sample("patch", patch,
             "name,role,instructions,policy,daily_budget_usd,browser_domains,agent,delegates,rehearsal,mail_alias,"
             "confidential,redact_ids"),
      sample("agent info", AgentInfo{}, "kind,installed,logged_in,detail"),
      sample("agent stats", AgentStats{},
             "agent,model,runs,completed,untouched,cost_usd,proposals,approved_unchanged,approved_edited,rejected"),
      sample("model choice", ModelChoice{}, "provider,id"),
      sample("pending action", pending_action(),
             "to,subject,body,b,a;title,recipients,subject,body;" + std::string(action_members)),
      sample("decided action", action,
             "q;y,b;z,a,m;kind,value,detail;kind,value,detail,previous;title,recipients,subject,body,attachments,"
             "flags;" +
                 std::string(action_members) + ",decided_via,decided_by,case,reject_reason"),
      sample("explanation", full_explanation(),
             "kind,name,prompt;" + step + ";" + step +
                 ";kind,domain;action,trigger,asked,steps,said,decision,reason,decided_then,audit_intact"),
      sample("task trigger", Trigger{trigger::Task{"a", "b"}}, "kind,from,task"),
      sample("task reply trigger", Trigger{trigger::TaskReply{"a"}}, "kind,to"),
      sample("replay trigger", Trigger{trigger::Replay{}}, "kind"),
      sample("workspace trigger", Trigger{trigger::Workspace{"t"}}, "kind,thread"),
      sample("browser state", BrowserState{true, "u", "t", true, true, {"h"}},
             "open,url,title,user_in_control,recording,refused"),
      sample("control", BrowserCommand{browser_command::Control{true, true}}, "do,user,record"),
      sample("mouse", BrowserCommand{browser_command::Mouse{"mouseMoved", 0.5, 799, "none", 2, 1e-3, -3}},
             "do,kind,x,y,button,clicks,dx,dy"),
      sample("key", BrowserCommand{browser_command::Key{"a", "a", 9}}, "do,key,text,modifiers"),
      sample("open", BrowserCommand{browser_command::Open{"https://example.no/"}}, "do,url"),
      sample("connection", Connection{"b", "c", "a", at("0001-01-01T00:00:00Z")}, "bot,connector,account,connected_at"),
      sample("phone", PhoneInfo{"i", "n", at("9999-12-31T23:59:59.999999999Z")}, "id,name,paired_at"),
      sample("memory", Memory{}, "id,bot,text,written_by,after_outside_text,updated_at"),
      sample("skill", Skill{}, "id,bot,name,steps,check,boundary,on_failure,updated_at"),
      sample("vendra status", VendraStatus{"s", "w", true, "e", 4294967295u}, "server,workspace,connected,error,tasks"),
      sample("waiting times", WaitingTimes{4, 72}, "remind_hours,expire_hours"),
      sample("organisation", OrgStatus{true, "AS", true, true, true, false, "2020-01-01"},
             "found,name,deleted,bankrupt,winding_up,vat,founded"),
  };

  // One record per line. The last one needs its line break too, because the script drops the piece
  // after the final break.
  std::string input;
  for (const auto& s : samples) input += s.text + "\n";
  const auto result = testing_support::python(read_lines, {}, input);
  // A record Python cannot read is caught in the script and printed as an error line, so another
  // exit code means the script itself did not run through.
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::istringstream lines(result.out);
  // The script prints three lines for each record, with two empty ones after an error, so a bad
  // record does not shift the results of those after it.
  for (const auto& s : samples) {
    SCOPED_TRACE(s.name);
    // Declared inside the loop so that they start empty. If the output ends early, the checks fail
    // instead of comparing the previous record's lines.
    std::string status, shape, rewritten;
    std::getline(lines, status);
    std::getline(lines, shape);
    std::getline(lines, rewritten);
    EXPECT_EQ(status, "ok") << s.text;
    EXPECT_EQ(shape, s.shape);
    // Compares the text exactly, so spacing, escapes and number forms have to agree with Python's
    // compact writing as well as the values.
    EXPECT_EQ(rewritten, s.text);
  }
}

}  // namespace
