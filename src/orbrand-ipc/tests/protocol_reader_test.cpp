// The readers of request lines and of reply and event lines, with their exact refusals.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_ipc/protocol.hpp"
#include "protocol_fixtures.hpp"

namespace {

using namespace orbrand_ipc;

std::string names_list(const std::vector<std::string>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

// The kinds in the golden files' order, which is the protocol's.
std::string all_methods() {
  std::vector<std::string> names;
  for (const auto& line : protocol_test::golden_lines("requests.jsonl"))
    names.emplace_back(read_client_message(protocol_test::without_line_feed(line)).value().request.method());
  return names_list(names);
}

std::string all_reply_kinds() {
  std::vector<std::string> names;
  for (const auto& line : protocol_test::golden_lines("replies.jsonl")) {
    auto message = read_server_message(protocol_test::without_line_feed(line)).value();
    names.emplace_back(std::get<Reply>(message).result->type());
  }
  return names_list(names);
}

std::string all_event_kinds() {
  std::vector<std::string> names;
  for (const auto& line : protocol_test::golden_lines("events.jsonl")) {
    auto message = read_server_message(protocol_test::without_line_feed(line)).value();
    names.emplace_back(std::get<Event>(message).name());
  }
  return names_list(names);
}

// A line that reads, and the line it reads the same as.
struct Same {
  std::string_view name;
  std::string line;
  std::string as;
};

// A line that is refused, with the refusal's exact text.
struct Refused {
  std::string_view name;
  std::string line;
  std::string error;
};

void expect_client(const Same& c) {
  SCOPED_TRACE(c.name);
  auto got = read_client_message(c.line);
  auto want = read_client_message(c.as);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(want.ok()) << want.error().to_string();
  EXPECT_PRED2(protocol_test::same_request, *got, *want);
}

void expect_server(const Same& c) {
  SCOPED_TRACE(c.name);
  auto got = read_server_message(c.line);
  auto want = read_server_message(c.as);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(want.ok()) << want.error().to_string();
  EXPECT_PRED2(protocol_test::same_message, *got, *want);
}

TEST(ClientMessageReader, ReadsWhatTheRulesAllow) {
  const Same cases[] = {
      {"params before method", R"({"id":1,"params":{"bot":"b1"},"method":"delete_bot"})",
       R"({"id":1,"method":"delete_bot","params":{"bot":"b1"}})"},
      {"id last", R"({"method":"list_bots","id":1})", R"({"id":1,"method":"list_bots"})"},
      {"params null without params", R"({"id":1,"method":"list_bots","params":null})", R"({"id":1,"method":"list_bots"})"},
      {"{} for all-optional routines", R"({"id":1,"method":"routines","params":{}})",
       R"({"id":1,"method":"routines","params":{"bot":null}})"},
      {"{} for cases reads all false", R"({"id":1,"method":"cases","params":{}})",
       R"({"id":1,"method":"cases","params":{"all":false}})"},
      {"{} for waiting_times", R"({"id":1,"method":"waiting_times","params":{"remind_hours":null}})",
       R"({"id":1,"method":"waiting_times","params":{}})"},
      {"unknown keys ignored, even repeated", R"({"id":1,"trace":true,"method":"list_bots","trace":[1,{"a":2}]})",
       R"({"id":1,"method":"list_bots"})"},
      {"unknown params ignored, even repeated", R"({"id":1,"method":"delete_bot","params":{"force":1,"bot":"b1","force":{}}})",
       R"({"id":1,"method":"delete_bot","params":{"bot":"b1"}})"},
      {"largest id", R"({"id":18446744073709551615,"method":"status"})", R"({"method":"status","id":18446744073709551615})"},
      {"an offset is read as UTC", R"({"id":1,"method":"away","params":{"since":"2025-03-01T12:00:00+02:00"}})",
       R"({"id":1,"method":"away","params":{"since":"2025-03-01T10:00:00Z"}})"},
      {"optional null is left out", R"({"id":1,"method":"save_memory","params":{"bot":"b","id":null,"text":"t"}})",
       R"({"id":1,"method":"save_memory","params":{"bot":"b","text":"t"}})"},
      {"install_pack rehearsal by default", R"({"id":1,"method":"install_pack","params":{"pack":"p"}})",
       R"({"id":1,"method":"install_pack","params":{"pack":"p","rehearsal":true}})"},
      {"import_bot rehearsal by default", R"({"id":1,"method":"import_bot","params":{"recipe":{"orbrand_recipe":1,"name":"x"}}})",
       R"({"id":1,"method":"import_bot","params":{"recipe":{"orbrand_recipe":1,"name":"x"},"rehearsal":true}})"},
      {"send without files", R"({"id":1,"method":"send","params":{"bot":"b","text":"t"}})",
       R"({"id":1,"method":"send","params":{"bot":"b","text":"t","files":[]}})"},
      {"do as its number", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":4,"url":"https://x.no"}}})",
       R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"open","url":"https://x.no"}}})"},
      {"a condition's kind as its number", R"({"id":1,"method":"create_routine","params":{"bot":"b","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":1,"bot":"b2"}}})",
       R"({"id":1,"method":"create_routine","params":{"bot":"b","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"run_finished","bot":"b2"}}})"},
      {"a command as an array", R"({"id":1,"method":"browser","params":{"bot":"b","command":["open","https://x.no"]}})",
       R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"open","url":"https://x.no"}}})"},
      {"a mouse command's defaults", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"kind":"mouseMoved","x":10,"do":"mouse","y":20}}})",
       R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"mouse","kind":"mouseMoved","x":10.0,"y":20.0,"button":"","clicks":0,"dx":0,"dy":0}}})"},
      {"back ignores other keys", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"back","url":"x"}}})",
       R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"back"}}})"},
      {"decide payload null is none", R"({"id":1,"method":"decide","params":{"action":"a","approve":true,"payload":null}})",
       R"({"id":1,"method":"decide","params":{"action":"a","approve":true}})"},
      {"create_bot's record alone", R"({"id":1,"method":"create_bot","params":{"name":"Ada","role":"r","instructions":"i"}})",
       R"({"id":1,"method":"create_bot","params":{"name":"Ada","role":"r","instructions":"i","agent":null,"model":null}})"},
      {"trailing spaces and carriage return", "{\"id\":1,\"method\":\"list_bots\"}  \t\r", R"({"id":1,"method":"list_bots"})"},
  };
  for (const auto& c : cases) expect_client(c);
}

TEST(ClientMessageReader, KeepsThePatchsThreeStates) {
  const auto patch = [](std::string_view members) {
    auto m = read_client_message(R"({"id":5,"method":"update_bot","params":{"id":"b1","patch":{)" + std::string(members) +
                                 "}}}");
    EXPECT_TRUE(m.ok()) << m.error().to_string();
    return m.ok() ? std::get<Request::UpdateBot>(m->request).patch : BotPatch{};
  };
  EXPECT_EQ(patch(""), BotPatch{});
  EXPECT_EQ(patch(R"("role":null)"), BotPatch{});
  const BotPatch cleared = patch(R"("model":null,"run_token_budget":null,"daily_budget_usd":null,"mail_alias":null)");
  EXPECT_EQ(cleared.model, std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(cleared.run_token_budget, std::make_optional(std::optional<std::uint64_t>()));
  EXPECT_EQ(cleared.daily_budget_usd, std::make_optional(std::optional<double>()));
  EXPECT_EQ(cleared.mail_alias, std::make_optional(std::optional<std::string>()));
  const BotPatch set = patch(R"("model":"m","daily_budget_usd":2)");
  EXPECT_EQ(set.model, std::optional<std::optional<std::string>>("m"));
  EXPECT_EQ(set.daily_budget_usd, std::optional<std::optional<double>>(2.0));
}

TEST(ClientMessageReader, RefusesWithOneLineThatQuotesNothingFromTheLine) {
  const std::string methods = all_methods();
  const Refused cases[] = {
      {"unit kind with {}", R"({"id":1,"method":"list_bots","params":{}})",
       "invalid type: map, expected unit variant Request::ListBots"},
      {"unit kind with a list", R"({"id":1,"method":"subscribe","params":[]})",
       "invalid type: sequence, expected unit variant Request::Subscribe"},
      {"all-optional kind without params", R"({"id":1,"method":"routines"})", "missing field `params`"},
      {"cases params null", R"({"id":1,"method":"cases","params":null})",
       "invalid type: unit value, expected struct variant Request::Cases"},
      {"params missing", R"({"id":1,"method":"delete_bot"})", "missing field `params`"},
      {"array params", R"({"id":1,"method":"delete_bot","params":["b1"]})",
       "invalid type: sequence, expected struct variant Request::DeleteBot"},
      {"second id", R"({"id":1,"method":"list_bots","id":2})", "duplicate field `id` at line 1 column 35"},
      {"second method, same name", R"({"id":1,"method":"list_bots","method":"list_bots"})",
       "duplicate field `method` at line 1 column 49"},
      {"second params before method", R"({"id":1,"params":{"bot":"a"},"params":{"bot":"b"},"method":"delete_bot"})",
       "duplicate field `params` at line 1 column 39"},
      {"known field twice", R"({"id":1,"method":"delete_bot","params":{"bot":"b1","bot":"b2"}})", "duplicate field `bot`"},
      {"missing id", R"({"method":"list_bots"})", "missing field `id` at line 1 column 22"},
      {"missing method", R"({"id":1,"params":{"bot":"b1"}})", "missing field `method` at line 1 column 30"},
      {"missing required field", R"({"id":1,"method":"delete_bot","params":{"force":true}})", "missing field `bot`"},
      {"method in other case", R"({"id":1,"method":"List_bots"})", "unknown variant (9 bytes), expected " + methods},
      {"method not a string", R"({"id":1,"method":3})", "invalid type: integer `3`, expected variant identifier"},
      {"negative id", R"({"id":-1,"method":"list_bots"})", "invalid value: integer `-1`, expected u64"},
      {"fractional id", R"({"id":1.0,"method":"list_bots"})", "invalid type: floating point `1.0`, expected u64"},
      {"id beyond 64 bits", R"({"id":18446744073709551616,"method":"list_bots"})",
       "number out of range at line 1 column 26"},
      {"id as text", R"({"id":"7","method":"list_bots"})", "invalid type: string (1 byte), expected u64"},
      {"limit above u32", R"({"id":1,"method":"items","params":{"bot":"b","limit":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative limit", R"({"id":1,"method":"items","params":{"bot":"b","limit":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"before as text", R"({"id":1,"method":"items","params":{"bot":"b","before":"5","limit":1}})",
       "invalid type: string (1 byte), expected i64"},
      {"before above i64", R"({"id":1,"method":"items","params":{"bot":"b","before":9223372036854775808,"limit":1}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"days with a fraction", R"({"id":1,"method":"stats","params":{"days":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {"seq as text", R"({"id":1,"method":"decide_learned","params":{"bot":"b","seq":"12","keep":true}})",
       "invalid type: string (2 bytes), expected i64"},
      {"version below 0", R"({"id":1,"method":"hello","params":{"version":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {"time without offset", R"({"id":1,"method":"away","params":{"since":"2025-03-01T10:00:00"}})",
       "invalid RFC 3339 time: expected an offset (`Z`, `+hh:mm` or `-hh:mm`) at the end of the text"},
      {"boolean as 1", R"({"id":1,"method":"presence","params":{"active":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {"boolean as text", R"({"id":1,"method":"decide","params":{"action":"a","approve":"true"}})",
       "invalid type: string (4 bytes), expected a boolean"},
      {"all null", R"({"id":1,"method":"cases","params":{"all":null}})", "invalid type: unit value, expected a boolean"},
      {"rehearsal null", R"({"id":1,"method":"install_pack","params":{"pack":"p","rehearsal":null}})",
       "invalid type: unit value, expected a boolean"},
      {"enabled null", R"({"id":1,"method":"set_routine_enabled","params":{"id":"r","enabled":null}})",
       "invalid type: unit value, expected a boolean"},
      {"files null", R"({"id":1,"method":"send","params":{"bot":"b","text":"t","files":null}})",
       "invalid type: unit value, expected a sequence"},
      {"schedule null", R"({"id":1,"method":"create_routine","params":{"bot":"b","name":"n","prompt":"p","schedule":null}})",
       "invalid type: unit value, expected internally tagged enum Schedule"},
      {"a condition its reader refuses", R"({"id":1,"method":"create_routine","params":{"bot":"b","name":"n","prompt":"p","schedule":{"kind":"interval","minutes":5},"condition":{"kind":"webhook"}}})",
       "missing field `token`"},
      {"agent outside its list", R"({"id":1,"method":"models","params":{"agent":"gpt"}})",
       "unknown variant (3 bytes), expected one of `tavik`, `claude`, `grok`"},
      {"via outside its list", R"({"id":1,"method":"decide","params":{"action":"a","approve":true,"via":"email"}})",
       "unknown variant (5 bytes), expected one of `app`, `chat`, `phone`, `terminal`, `rule`, `unanswered`, `vendra`"},
      {"reason outside its list", R"({"id":1,"method":"reject_reason","params":{"action":"a","reason":"spam"}})",
       "unknown variant (4 bytes), expected one of `not_to_answer`, `wrong_recipient`, `handled_by_me`"},
      {"a policy its reader refuses", R"({"id":1,"method":"preview_rules","params":{"bot":"b","policy":{"rules":[{"class":"pay","decision":"allow"}]}}})",
       "unknown variant (3 bytes), expected one of `read`, `draft`, `internal`, `send`, `finance`, `destructive`"},
      {"a command its reader refuses", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"Open","url":"x"}}})",
       "unknown variant (4 bytes), expected one of `watch`, `control`, `mouse`, `key`, `open`, `back`"},
      {"a command without do", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"url":"x"}}})",
       "missing field `do`"},
      {"a command given as text", R"({"id":1,"method":"browser","params":{"bot":"b","command":"back"}})",
       "invalid type: string (4 bytes), expected internally tagged enum BrowserCommand"},
      {"only a key's text takes null", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"mouse","kind":"k","x":1,"y":2,"button":null}}})",
       "invalid type: unit value, expected a string"},
      {"watch without on", R"({"id":1,"method":"browser","params":{"bot":"b","command":{"do":"watch"}}})",
       "missing field `on`"},
      {"a new bot without a name", R"({"id":1,"method":"create_bot","params":{"role":"r","instructions":"i"}})",
       "missing field `name`"},
      {"a payload naming a member twice", R"({"id":1,"method":"decide","params":{"action":"a","approve":true,"payload":{"to":"x","to":"y"}}})",
       "duplicate field (2 bytes)"},
      {"trailing word", R"({"id":1,"method":"list_bots"} x)", "trailing characters at line 1 column 31"},
      {"empty line", "", "EOF while parsing a value at line 1 column 0"},
      {"not an object", "[1]", "invalid type: sequence, expected struct ClientMessage at line 1 column 1"},
      {"invalid UTF-8", "{\"id\":1,\"method\":\"send\",\"params\":{\"bot\":\"b\",\"text\":\"\xff\"}}",
       "invalid UTF-8 in string at line 1 column 53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_client_message(c.line);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
    EXPECT_EQ(read.error().to_log_string(), c.error);
  }
}

TEST(ClientMessageReader, RefusesDeepNestingWithoutExhaustingTheStack) {
  const std::string deep(1 << 20, '[');
  auto read = read_client_message(deep);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "recursion limit exceeded at line 1 column 129");
  const std::string deep_params = R"({"id":1,"method":"decide","params":{"action":"a","approve":true,"payload":)" +
                                  std::string(200, '[') + std::string(200, ']') + "}}";
  EXPECT_FALSE(read_client_message(deep_params).ok());
}

TEST(ReplyReader, ReadsResultsAsTheRulesSay) {
  const Same cases[] = {
      {"data before type", R"({"kind":"reply","id":1,"result":{"data":true,"type":"keep_awake"}})",
       R"({"kind":"reply","id":1,"result":{"type":"keep_awake","data":true}})"},
      {"ok with data null", R"({"kind":"reply","id":1,"result":{"type":"ok","data":null}})",
       R"({"kind":"reply","id":1,"result":{"type":"ok"}})"},
      {"mastodon_server without data", R"({"kind":"reply","id":1,"result":{"type":"mastodon_server"}})",
       R"({"kind":"reply","id":1,"result":{"type":"mastodon_server","data":null}})"},
      {"an empty bots list", R"({"kind":"reply","id":1,"result":{"type":"bots","data":[]}})",
       R"({"kind":"reply","id":1,"result":["bots",[]]})"},
      {"extra keys ignored", R"({"kind":"reply","id":1,"result":{"type":"hello","x":1,"data":{"v":2,"version":1,"daemon_version":"d"}}})",
       R"({"kind":"reply","id":1,"result":{"type":"hello","data":{"version":1,"daemon_version":"d"}}})"},
      {"ntfy from an empty object", R"({"kind":"reply","id":1,"result":{"type":"ntfy","data":{}}})",
       R"({"kind":"reply","id":1,"result":{"type":"ntfy","data":{"server":null,"topic":null}}})"},
      {"the array form", R"({"kind":"reply","id":1,"result":["keep_awake",true]})",
       R"({"kind":"reply","id":1,"result":{"type":"keep_awake","data":true}})"},
      {"the count of waiting proposals first", R"({"kind":"reply","id":1,"result":{"pending":501,"data":[],"type":"actions"}})",
       R"({"kind":"reply","id":1,"result":{"type":"actions","data":[],"pending":501}})"},
      {"a count of null", R"({"kind":"reply","id":1,"result":{"type":"actions","data":[],"pending":null}})",
       R"({"kind":"reply","id":1,"result":{"type":"actions","data":[]}})"},
      {"a list in the array form has no count", R"({"kind":"reply","id":1,"result":["actions",[]]})",
       R"({"kind":"reply","id":1,"result":{"type":"actions","data":[]}})"},
      {"a count beside another kind is skipped", R"({"kind":"reply","id":1,"result":{"type":"bots","data":[],"pending":3}})",
       R"({"kind":"reply","id":1,"result":{"type":"bots","data":[]}})"},
  };
  for (const auto& c : cases) expect_server(c);
}

TEST(ReplyReader, RefusesWithTheReadersTexts) {
  const Refused cases[] = {
      {"repeated type", R"({"kind":"reply","id":1,"result":{"type":"ok","type":"ok"}})", "duplicate field `type`"},
      {"repeated data", R"({"kind":"reply","id":1,"result":{"type":"spoken","data":"a","data":"b"}})",
       "duplicate field `data`"},
      {"no type", R"({"kind":"reply","id":1,"result":{"data":1}})", "missing field `type`"},
      {"repeated count", R"({"kind":"reply","id":1,"result":{"type":"actions","data":[],"pending":1,"pending":1}})",
       "duplicate field `pending`"},
      {"a negative count", R"({"kind":"reply","id":1,"result":{"type":"actions","data":[],"pending":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"bots without data", R"({"kind":"reply","id":1,"result":{"type":"bots"}})", "missing field `data`"},
      {"ok with {}", R"({"kind":"reply","id":1,"result":{"type":"ok","data":{}}})",
       "invalid type: map, expected unit variant Response::Ok"},
      {"Hello", R"({"kind":"reply","id":1,"result":{"type":"Hello","data":{}}})",
       "unknown variant `Hello`, expected " + all_reply_kinds()},
      {"no element", R"({"kind":"reply","id":1,"result":[]})",
       "invalid length 0, expected adjacently tagged enum Response"},
      {"one element", R"({"kind":"reply","id":1,"result":["ok"]})",
       "invalid length 1, expected adjacently tagged enum Response"},
      {"three elements", R"({"kind":"reply","id":1,"result":["ok",null,1]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"a text result", R"({"kind":"reply","id":1,"result":"ok"})",
       "invalid type: string \"ok\", expected adjacently tagged enum Response"},
      {"version -1", R"({"kind":"reply","id":1,"result":{"type":"hello","data":{"version":-1,"daemon_version":"d"}}})",
       "invalid value: integer `-1`, expected u32"},
      {"version as text", R"({"kind":"reply","id":1,"result":{"type":"hello","data":{"version":"1","daemon_version":"d"}}})",
       "invalid type: string \"1\", expected u32"},
      {"hello as an array", R"({"kind":"reply","id":1,"result":{"type":"hello","data":[1,"d"]}})",
       "invalid type: sequence, expected struct variant Response::Hello"},
      {"hello without daemon_version", R"({"kind":"reply","id":1,"result":{"type":"hello","data":{"version":1}}})",
       "missing field `daemon_version`"},
      {"local_model {}", R"({"kind":"reply","id":1,"result":{"type":"local_model","data":{}}})",
       "missing field `available`"},
      {"local_model with only on", R"({"kind":"reply","id":1,"result":{"type":"local_model","data":{"on":true}}})",
       "missing field `available`"},
      {"phone_pairing null", R"({"kind":"reply","id":1,"result":{"type":"phone_pairing","data":null}})",
       "invalid type: unit value, expected struct variant Response::PhonePairing"},
      {"a boolean kind", R"({"kind":"reply","id":1,"result":{"type":"phone_chat","data":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {"a string kind", R"({"kind":"reply","id":1,"result":{"type":"spoken","data":null}})",
       "invalid type: unit value, expected a string"},
      {"a list kind", R"({"kind":"reply","id":1,"result":{"type":"bots","data":{}}})",
       "invalid type: map, expected a sequence"},
      {"a record kind", R"({"kind":"reply","id":1,"result":{"type":"bot","data":null}})",
       "invalid type: unit value, expected struct Bot"},
      {"a routine null", R"({"kind":"reply","id":1,"result":{"type":"routine","data":null}})",
       "invalid type: unit value, expected struct Routine"},
      {"a carried record null", R"({"kind":"reply","id":1,"result":{"type":"recipe","data":null}})",
       "invalid type: unit value, expected struct Recipe"},
      {"a check with both", R"({"kind":"reply","id":1,"result":{"type":"checked","data":[["Gmail",{"Ok":"a","Err":"b"}]]}})",
       "invalid value: map, expected map with a single key"},
      {"a check of another kind", R"({"kind":"reply","id":1,"result":{"type":"checked","data":[["Gmail",{"Maybe":"a"}]]}})",
       "unknown variant `Maybe`, expected one of `Ok`, `Err`"},
      {"a check without its label", R"({"kind":"reply","id":1,"result":{"type":"checked","data":[[{"Ok":"a"}]]}})",
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_server_message(c.line);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

TEST(EventReader, ReadsEventsInAnyOrder) {
  const Same cases[] = {
      {"fields before event", R"({"text":"Hi","bot":"b1","kind":"event","event":"delta"})",
       R"({"kind":"event","event":"delta","bot":"b1","text":"Hi"})"},
      {"an extra key", R"({"kind":"event","event":"delta","bot":"b1","text":"Hi","extra":[1,2]})",
       R"({"kind":"event","event":"delta","bot":"b1","text":"Hi"})"},
      {"the largest width", R"({"kind":"event","event":"frame","bot":"b","jpeg":"","width":4294967295,"height":0})",
       R"({"kind":"event","height":0,"event":"frame","jpeg":"","bot":"b","width":4294967295})"},
  };
  for (const auto& c : cases) expect_server(c);
}

TEST(EventReader, RefusesWithTheReadersTexts) {
  const Refused cases[] = {
      {"Delta", R"({"kind":"event","event":"Delta","bot":"b1","text":"Hi"})",
       "unknown variant `Delta`, expected " + all_event_kinds()},
      {"text null", R"({"kind":"event","event":"delta","bot":"b1","text":null})",
       "invalid type: null, expected a string"},
      {"width above u32", R"({"kind":"event","event":"frame","bot":"b","jpeg":"","width":4294967296,"height":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative width", R"({"kind":"event","event":"frame","bot":"b","jpeg":"","width":-1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {"width with a point", R"({"kind":"event","event":"frame","bot":"b","jpeg":"","width":1280.0,"height":1})",
       "invalid type: floating point `1280.0`, expected u32"},
      {"no width or height", R"({"kind":"event","event":"frame","bot":"b","jpeg":""})", "missing field `width`"},
      {"no event", R"({"kind":"event","bot":"b"})", "missing field `event`"},
      {"event twice", R"({"kind":"event","event":"bot_deleted","event":"bot_deleted","bot":"b"})",
       "duplicate field `event`"},
      {"event null", R"({"kind":"event","event":null})", "invalid type: null, expected variant identifier"},
      {"event as a number", R"({"kind":"event","event":2,"bot":"b"})",
       "invalid type: integer `2`, expected variant identifier"},
      {"a field twice", R"({"kind":"event","event":"delta","bot":"a","bot":"b","text":""})", "duplicate field `bot`"},
      {"a list as an object", R"({"kind":"event","event":"phones","phones":{}})", "invalid type: map, expected a sequence"},
      {"a record its reader refuses", R"({"kind":"event","event":"browser","bot":"b","state":{"open":true}})",
       "missing field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_server_message(c.line);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

TEST(ServerMessageReader, ReadsTheEnvelope) {
  const Same cases[] = {
      {"kind last", R"({"id":3,"result":{"type":"ok"},"kind":"reply"})", R"({"kind":"reply","id":3,"result":{"type":"ok"}})"},
      {"result null is no result", R"({"kind":"reply","id":3,"result":null})", R"({"kind":"reply","id":3})"},
      {"error null is no error", R"({"kind":"reply","id":3,"error":null})", R"({"kind":"reply","id":3})"},
      {"other keys skipped, even repeated", R"({"kind":"reply","x":1,"id":3,"x":[2]})", R"({"kind":"reply","id":3})"},
      {"trailing white space", "{\"kind\":\"reply\",\"id\":3}  \r\n", R"({"kind":"reply","id":3})"},
  };
  for (const auto& c : cases) expect_server(c);

  auto both = read_server_message(R"({"kind":"reply","id":3,"error":"no bot b1","result":{"type":"ok"}})");
  ASSERT_TRUE(both.ok());
  EXPECT_PRED2(protocol_test::same_message, *both, ServerMessage(Reply{3, Response::Ok{}, "no bot b1"}));
  auto neither = read_server_message(R"({"kind":"reply","id":3})");
  ASSERT_TRUE(neither.ok());
  EXPECT_PRED2(protocol_test::same_message, *neither, ServerMessage(Reply{3, {}, {}}));
}

// Errors of the line and its kind carry a position; errors inside the reply or event do not.
TEST(ServerMessageReader, RefusesWithPositionsOnlyWhereTheLineItselfFails) {
  const Refused cases[] = {
      {"no kind", R"({"id":3})", "missing field `kind` at line 1 column 8"},
      {"kind twice", R"({"kind":"reply","id":3,"kind":"reply"})", "duplicate field `kind` at line 1 column 37"},
      {"another kind", R"({"kind":"answer","id":3})",
       "unknown variant `answer`, expected one of `reply`, `event` at line 1 column 16"},
      {"kind not a text", R"({"kind":1,"id":3})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"trailing characters", R"({"kind":"reply","id":3}x)", "trailing characters at line 1 column 24"},
      {"empty line", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"kind":"reply","id":)", "EOF while parsing a value at line 1 column 21"},
      {"a text", R"("reply")", "invalid type: string \"reply\", expected internally tagged enum ServerMessage at line 1 column 7"},
      {"null", "null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"no id", R"({"kind":"reply"})", "missing field `id`"},
      {"id twice", R"({"kind":"reply","id":3,"id":3})", "duplicate field `id`"},
      {"result twice", R"({"kind":"reply","id":3,"result":null,"result":null})", "duplicate field `result`"},
      {"error twice", R"({"kind":"reply","id":3,"error":"a","error":"b"})", "duplicate field `error`"},
      {"negative id", R"({"kind":"reply","id":-3})", "invalid value: integer `-3`, expected u64"},
      {"error not a text", R"({"kind":"reply","id":3,"error":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_server_message(c.line);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

// The command line shows the exact text; the log gets the same words with every text from the
// line replaced by its size, so no token in a refused line reaches a log file.
TEST(ServerMessageReader, GivesLogsARenderingWithoutTheLinesTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"reply","id":"sk-ant-oat01-secret"})", "invalid type: string (19 bytes), expected u64"},
      {R"({"kind":"sk-ant-oat01-secret"})",
       "unknown variant (19 bytes), expected one of `reply`, `event` at line 1 column 29"},
      {R"({"kind":"reply","id":1,"result":{"type":"sk-ant-oat01-secret"}})",
       "unknown variant (19 bytes), expected " + all_reply_kinds()},
      {R"({"kind":"reply","id":1,"result":{"type":"recipe","data":{"a":"sk-ant-oat01-secret","a":1}}})",
       "duplicate field (1 byte)"},
      {R"({"kind":"event","event":"frame","bot":"b","jpeg":"","width":"sk-ant-oat01-secret","height":1})",
       "invalid type: string (19 bytes), expected u32"},
  };
  for (const auto& [line, log] : cases) {
    SCOPED_TRACE(line);
    auto read = read_server_message(line);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_log_string(), log);
  }
  auto shown = read_server_message(R"({"kind":"reply","id":"sk-ant-oat01-secret"})");
  EXPECT_EQ(shown.error().to_string(), "invalid type: string \"sk-ant-oat01-secret\", expected u64");
}

}  // namespace
