// The command line's service, setting, skill, recipe, pack, summary and audit-record words, run
// as the real program: against tests/fakes/fake_daemon.py for the words that talk to the daemon,
// and with no daemon at all for verify-proof, proof key and pack preview. Instants come from
// python3's zoneinfo, indented JSON from python3's json, signatures from python3's nacl.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "command_line.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_ipc/describe.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_vault/vault.hpp"
#include "orbrandd/entry.hpp"
#include "proof_fixtures.hpp"
#include "support/fake_daemon.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_ipc;
using app_testing::FakeDaemon;
namespace proof = orbrand_engine::proof;

using command_line_test::Case;
using command_line_test::hello_line;
using command_line_test::result_json;
using command_line_test::run_orbrandd;

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script that answers each method with the result given.
std::string replies(const std::vector<std::pair<std::string, std::string>>& answers) {
  std::string out = R"({"replies":{)";
  for (std::size_t i = 0; i < answers.size(); ++i)
    out += (i ? "," : "") + app_testing::quoted(answers[i].first) + ":" + answers[i].second;
  return out + "}}";
}

std::string request_line(std::uint64_t id, const std::string& method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
         (params.empty() ? std::string() : ",\"params\":" + params) + "}";
}

// python3's indented form of the compact JSON text, and a line feed.
std::string python_pretty(const std::string& compact) {
  const auto oracle = testing_support::python(
      "import json, sys\n"
      "sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2, ensure_ascii=False) + '\\n')\n",
      {compact});
  EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
  return oracle.out;
}

// The JSON of the reply's result data, as the fake sends it.
std::string data_json(const std::string& result) {
  const auto oracle = testing_support::python(
      "import json, sys\n"
      "result = json.loads(sys.argv[1])['result']\n"
      "data = result['data'] if 'data' in result else {k: v for k, v in result.items() if k != 'type'}\n"
      "sys.stdout.write(json.dumps(data, ensure_ascii=False, separators=(',', ':')))\n",
      {result});
  EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
  return oracle.out;
}

// Local midnight of a date in a zone, as UTC RFC 3339 text, from python3's zoneinfo; the earlier
// one where the midnight comes twice.
std::string zone_midnight(const std::string& zone, int year, int month, int day) {
  const auto oracle = testing_support::python(
      "import sys, datetime, zoneinfo\n"
      "y, m, d = (int(x) for x in sys.argv[2:5])\n"
      "t = datetime.datetime(y, m, d, tzinfo=zoneinfo.ZoneInfo(sys.argv[1]), fold=0)\n"
      "sys.stdout.write(t.astimezone(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'))\n",
      {zone, std::to_string(year), std::to_string(month), std::to_string(day)});
  EXPECT_EQ(oracle.exit_code, 0) << oracle.err;
  return oracle.out;
}

// Whether python3's zoneinfo says that local midnight does not exist (a clock change skips it).
bool midnight_skipped(const std::string& zone, int year, int month, int day) {
  const auto oracle = testing_support::python(
      "import sys, datetime, zoneinfo\n"
      "z = zoneinfo.ZoneInfo(sys.argv[1])\n"
      "y, m, d = (int(x) for x in sys.argv[2:5])\n"
      "t = datetime.datetime(y, m, d, tzinfo=z)\n"
      "back = t.astimezone(datetime.timezone.utc).astimezone(z)\n"
      "print(back.replace(tzinfo=None) != t.replace(tzinfo=None))\n",
      {zone, std::to_string(year), std::to_string(month), std::to_string(day)});
  return oracle.out == "True\n";
}

Skill skill(std::string id, std::string name, std::string steps) {
  Skill made;
  made.id = std::move(id);
  made.bot = "b1";
  made.name = std::move(name);
  made.steps = std::move(steps);
  made.check = "The invoice is \"paid\"";
  made.updated_at = MUST(base::Instant::parse_rfc3339("2026-03-01T09:15:00Z"));
  return made;
}

pack::PackInfo pack_info(std::string id, std::optional<std::string> verified, bool with_update) {
  pack::PackInfo info;
  info.id = std::move(id);
  info.name = "Regnskap «Nord»";
  info.version = "1.2.0";
  info.publisher = "Korvanta AS";
  info.verified = std::move(verified);
  info.bots = {"b1", "b2"};
  info.bot_names = {"Bilag", "Faktura"};
  info.files = 3;
  if (with_update) {
    pack::PackChanges changes;
    changes.from = "1.2.0";
    changes.version = "1.3.0";
    changes.notes = {"New templates"};
    changes.added = {"templates/ny.md"};
    changes.changed = {pack::FileChange{"knowledge/mva.md", {"25 %"}, {"25 % (standard)"}}};
    info.update = std::move(changes);
  }
  return info;
}

// A recipe with a role, two routines, rules and instructions over two lines (one ending in CR LF);
// no floats, so python3 writes it as we do.
const std::string scout_recipe =
    R"({"orbrand_recipe":1,"name":"Scout","role":"Finds leads","instructions":"Be brief.\r\nAsk «first».",)"
    R"("agent":"claude","model":null,"policy":{"rules":[{"class":"send","recipient_domain":"acme.no","decision":"allow_logged"}]},)"
    R"("run_token_budget":50000,"daily_budget_usd":null,"browser_domains":["acme.no"],"delegates":false,"routines":[)"
    R"({"name":"Morning","prompt":"Look","schedule":{"kind":"daily","time":"07:30","tz":"Europe/Oslo"},"condition":null},)"
    R"({"name":"Hourly","prompt":"Check","schedule":{"kind":"interval","minutes":60},"condition":null}]})";

const std::string scout_preview =
    "«Scout» Finds leads\n"
    "Beyond the defaults, it may:\n"
    "  - Sends mail to acme.no without asking you (logged)\n"
    "  - Opens these sites in its own browser: acme.no\n"
    "  - Runs «Morning» by itself, every day at 07:30\n"
    "  - Runs «Hourly» by itself, every hour\n"
    "  - No limit on what its routines spend in a day\n"
    "\n"
    "Its instructions:\n"
    "  > Be brief.\n"
    "  > Ask «first».\n";

// The rows with dates read them in Oslo unless they say otherwise.
void run_cases_in_oslo(const std::vector<Case>& cases) {
  testing_support::ScopedEnv tz("TZ", "Europe/Oslo");
  command_line_test::run_cases(cases);
}

class AdminCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PYTHON_MODULE("zoneinfo");
  }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = files_.path() / name;
    write_text(path, text);
    return path;
  }
  testing_support::TempHome files_;
};

TEST_F(AdminCommands, ProofWordsAskForTheRightRecord) {
  const std::string made = result_json(Response{response::Proof{"/r/Audit record a17.pdf", "/r/Audit record a17.json"}});
  const std::string script = replies({{"proof", made}});
  const std::string two_lines = "/r/Audit record a17.pdf\n/r/Audit record a17.json\n";
  const std::string usage =
      "Error: usage: orbrandd proof <proposal> | orbrandd proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>] | "
      "orbrandd proof key\n";
  const auto not_a_date = [](std::string flag, std::string value) {
    return "Error: proof " + flag + ": «" + value + "» is not a date such as 2026-10-01\n";
  };
  auto proof_params = [](const std::string& action, const std::string& bot, const std::string& from,
                         const std::string& to) {
    return R"({"action":)" + action + R"(,"bot":)" + bot + R"(,"from":)" + from + R"(,"to":)" + to + "}";
  };
  const std::string oslo_from = zone_midnight("Europe/Oslo", 2026, 10, 1);
  const std::string oslo_to = zone_midnight("Europe/Oslo", 2026, 11, 1);  // the whole of 31 October
  const std::string havana = zone_midnight("America/Havana", 2015, 11, 1);
  ASSERT_EQ(oslo_from, "2026-09-30T22:00:00Z");
  ASSERT_EQ(oslo_to, "2026-10-31T23:00:00Z");
  ASSERT_EQ(havana, "2015-11-01T04:00:00Z");
  ASSERT_TRUE(midnight_skipped("America/Sao_Paulo", 2018, 11, 4));

  const std::vector<Case> cases = {
      {"a proposal", {"proof", "a17"}, script, 0, two_lines, "",
       {hello_line, request_line(2, "proof", proof_params(R"("a17")", "null", "null", "null"))}},
      {"a one-character word is a proposal too", {"proof", "-"}, script, 0, two_lines, "",
       {hello_line, request_line(2, "proof", proof_params(R"("-")", "null", "null", "null"))}},
      {"a reply of another kind prints nothing", {"proof", "a17"}, replies({{"proof", R"({"result":{"type":"ok"}})"}}),
       0, "", "", {hello_line, request_line(2, "proof", proof_params(R"("a17")", "null", "null", "null"))}},
      {"the daemon's error", {"proof", "a17"}, replies({{"proof", R"({"error":"no proposal a17"})"}}), 1, "",
       "Error: no proposal a17\n", {hello_line, request_line(2, "proof", proof_params(R"("a17")", "null", "null", "null"))}},
      {"a period in Oslo, the end day whole", {"proof", "--from", "2026-10-01", "--to", "2026-10-31"}, script, 0,
       two_lines, "",
       {hello_line, request_line(2, "proof", proof_params("null", "null", app_testing::quoted(oslo_from), app_testing::quoted(oslo_to)))}},
      {"a month that does not exist", {"proof", "--from", "2026-13-01"}, script, 1, "",
       not_a_date("--from", "2026-13-01"), {}},
      {"a day that does not exist", {"proof", "--from", "2026-02-29"}, script, 1, "", not_a_date("--from", "2026-02-29"),
       {}},
      {"not a date", {"proof", "--from", "1 October"}, script, 1, "", not_a_date("--from", "1 October"), {}},
      {"a bad start is told before a bad end", {"proof", "--to", "x", "--from", "y"}, script, 1, "",
       not_a_date("--from", "y"), {}},
      {"a bad end", {"proof", "--from", "2026-10-01", "--to", "2026-10-32"}, script, 1, "",
       not_a_date("--to", "2026-10-32"), {}},
      {"one day, its end the same day", {"proof", "--from", "2026-10-01", "--to", "2026-10-01"}, script, 0, two_lines,
       "",
       {hello_line, request_line(2, "proof", proof_params("null", "null", app_testing::quoted(oslo_from),
                                                          app_testing::quoted(zone_midnight("Europe/Oslo", 2026, 10, 2))))}},
      // A period that runs backwards is refused, not written as a record of no days.
      {"an end before the start", {"proof", "--from", "2026-10-01", "--to", "2026-09-30"}, script, 1, "",
       "Error: proof --to: «2026-09-30» is not a date on or after 2026-10-01\n", {}},
      {"an end a year before the start", {"proof", "--to", "2025-01-01", "--from", "2026-01-01"}, script, 1, "",
       "Error: proof --to: «2025-01-01» is not a date on or after 2026-01-01\n", {}},
      {"an end alone", {"proof", "--to", "2026-10-31"}, script, 1, "", usage, {}},
      {"a flag as the last word lacks its value", {"proof", "--bot", "b1", "--from"}, script, 1, "",
       "Error: proof: «--from» is not followed by its value (--from YYYY-MM-DD)\n", {}},
      {"proof alone", {"proof"}, script, 1, "", usage, {}},
      {"a midnight skipped by the clock change", {"proof", "--from", "2018-11-04"}, script, 1, "",
       "Error: --from: no such time here\n", {}, "", {"TZ=America/Sao_Paulo"}},
      {"a midnight that comes twice gives the earlier, and the bot as given",
       {"proof", "--from", "2015-11-01", "--bot", "b1"}, script, 0, two_lines, "",
       {hello_line, request_line(2, "proof", proof_params("null", R"("b1")", app_testing::quoted(havana), "null"))}, "",
       {"TZ=America/Havana"}},
  };
  run_cases_in_oslo(cases);
}

// A month or a start day still to come is refused in every zone, before any time is reckoned
// from it, so no summary or record runs from a start after its end; an end day far ahead is
// taken in every zone, the last day there is ending with the last instant. The years are far
// enough ahead (and behind) for the rows to hold whenever they run.
TEST_F(AdminCommands, MonthsAndDaysToComeGiveOneAnswerInEveryZone) {
  const std::string made = result_json(Response{response::Proof{"/r/a.pdf", "/r/a.json"}});
  const std::string script = replies({{"proof", made}, {"summary", R"({"result":{"type":"ok"}})"}});
  const std::string usage =
      "Error: usage: orbrandd proof <proposal> | orbrandd proof --from YYYY-MM-DD [--to YYYY-MM-DD] [--bot <bot>] | "
      "orbrandd proof key\n";
  const auto month_to_come = [](const std::string& value) {
    return "Error: summary: «" + value + "» is not this month or an earlier one\n";
  };
  const std::string day_to_come = "Error: proof --from: «2099-01-01» is not today or an earlier day\n";
  const auto period = [](const std::string& from, const std::string& to) {
    return request_line(2, "proof", R"({"action":null,"bot":null,"from":)" + app_testing::quoted(from) +
                                        R"(,"to":)" + app_testing::quoted(to) + "}");
  };
  const std::string last_instant = "9999-12-31T23:59:59.999999999Z";
  ASSERT_EQ(zone_midnight("Europe/Oslo", 9999, 12, 31), "9999-12-30T23:00:00Z");
  const std::string zones[] = {"UTC", "America/New_York", "Europe/Oslo"};
  const std::string oslo_last_day_ends = "9999-12-31T23:00:00Z";  // that midnight and one day

  std::vector<Case> cases;
  for (const auto& zone : zones) {
    const std::string tz = "TZ=" + zone;
    const std::string from = zone_midnight(zone, 2000, 1, 1);
    const std::string to = zone == "Europe/Oslo" ? oslo_last_day_ends : last_instant;
    const std::vector<Case> in_zone = {
        {zone + ": summary of a month to come", {"summary", "2099-12"}, script, 1, "", month_to_come("2099-12"), {},
         "", {tz}},
        {zone + ": summary of the last month there is", {"summary", "9999-12"}, script, 1, "",
         month_to_come("9999-12"), {}, "", {tz}},
        {zone + ": a record from a day to come", {"proof", "--from", "2099-01-01"}, script, 1, "", day_to_come, {}, "",
         {tz}},
        {zone + ": a record to the last day there is", {"proof", "--from", "2000-01-01", "--to", "9999-12-31"}, script,
         0, "/r/a.pdf\n/r/a.json\n", "", {hello_line, period(from, to)}, "", {tz}},
        {zone + ": the last day there is as an end alone", {"proof", "--to", "9999-12-31"}, script, 1, "", usage, {},
         "", {tz}},
    };
    cases.insert(cases.end(), in_zone.begin(), in_zone.end());
  }
  command_line_test::run_cases(cases);
}

TEST_F(AdminCommands, ServiceAndSettingWords) {
  auto vendra = [](std::optional<std::string> server, std::optional<std::string> workspace, bool connected,
                   std::optional<std::string> error, std::uint32_t tasks) {
    return result_json(Response{response::Vendra{VendraStatus{server, workspace, connected, error, tasks}}});
  };
  Skill plain = skill("s1", "Pay", "Open the bank\nPay");
  const std::string skills_reply = result_json(Response{response::Skills{{plain, skill("s2", "File", "Move it")}}});
  const std::string vendra_usage =
      "Error: usage: orbrandd vendra connect <server> <daemon-token, or - to pipe it in> | status | disconnect\n";
  const std::string social_usage = "Error: usage: orbrandd social mastodon-server [<server>] | x-premium [on|off]\n";
  const std::string skill_usage = "Error: usage: orbrandd skill list <bot> | test <id> | remove <id>\n";
  const std::string warning =
      "warning: a token given as a word can be seen by other users of this computer; pipe it in instead\n";
  const std::string connected = "connected to https://v.example (workspace ?), 0 task(s) in hand\n";
  const std::string connect_line =
      request_line(2, "vendra_connect", R"({"server":"https://v.example","token":"tok"})");
  const std::string ok = R"({"result":{"type":"ok"}})";

  const std::vector<Case> cases = {
      {"check with no checks", {"check", "mybot"}, replies({{"check", result_json(Response{response::Checked{}})}}), 0,
       "no mail connection\n", "", {hello_line, request_line(2, "check", R"({"bot":"mybot"})")}},
      {"check lists passed and failed alike",
       {"check", "mybot"},
       replies({{"check", result_json(Response{response::Checked{
                              {{"Mail", check::Ok{"signed in as kari@acme.no"}}, {"Calendar", check::Err{"no access"}}}}})}}),
       0, "Mail: signed in as kari@acme.no\nCalendar: no access\n", "",
       {hello_line, request_line(2, "check", R"({"bot":"mybot"})")}},
      {"check alone", {"check"}, "{}", 1, "", "Error: usage: orbrandd check <bot>\n", {}},
      {"vendra alone, never linked", {"vendra"},
       replies({{"vendra_status", vendra(std::nullopt, std::nullopt, false, std::nullopt, 0)}}), 0, "not connected\n", "",
       {hello_line, request_line(2, "vendra_status", "")}},
      {"vendra status, linked without a workspace", {"vendra", "status"},
       replies({{"vendra_status", vendra("https://v.example", std::nullopt, true, std::nullopt, 0)}}), 0, connected, "",
       {hello_line, request_line(2, "vendra_status", "")}},
      {"vendra disconnect, with the last error", {"vendra", "disconnect"},
       replies({{"vendra_disconnect", vendra("https://v.example", "Acme", false, "token refused", 4)}}), 0,
       "https://v.example: not connected: token refused\n", "", {hello_line, request_line(2, "vendra_disconnect", "")}},
      {"vendra linked with a workspace", {"vendra"},
       replies({{"vendra_status", vendra("https://v.example", "Acme", true, std::nullopt, 12)}}), 0,
       "connected to https://v.example (workspace Acme), 12 task(s) in hand\n", "",
       {hello_line, request_line(2, "vendra_status", "")}},
      {"vendra not connected without an error", {"vendra"},
       replies({{"vendra_status", vendra("https://v.example", std::nullopt, false, std::nullopt, 0)}}), 0,
       "https://v.example: not connected\n", "", {hello_line, request_line(2, "vendra_status", "")}},
      {"vendra status now", {"vendra", "status", "now"}, "{}", 1, "", vendra_usage, {}},
      {"vendra disconnect now", {"vendra", "disconnect", "now"}, "{}", 1, "", vendra_usage, {}},
      {"vendra link", {"vendra", "link"}, "{}", 1, "", vendra_usage, {}},
      {"vendra connect without a server", {"vendra", "connect"}, "{}", 1, "", vendra_usage, {}},
      {"vendra connect with nothing piped in", {"vendra", "connect", "https://v.example"}, "{}", 1, "", vendra_usage, {}},
      {"vendra connect with only white space piped in", {"vendra", "connect", "https://v.example"}, "{}", 1, "",
       vendra_usage, {}, " \n\t "},
      {"vendra connect with the token piped in",
       {"vendra", "connect", "https://v.example"},
       replies({{"vendra_connect", vendra("https://v.example", std::nullopt, true, std::nullopt, 0)}}), 0, connected, "",
       {hello_line, connect_line}, "  tok \n"},
      {"vendra connect with - and the token piped in",
       {"vendra", "connect", "https://v.example", "-"},
       replies({{"vendra_connect", vendra("https://v.example", std::nullopt, true, std::nullopt, 0)}}), 0, connected, "",
       {hello_line, connect_line}, "tok\n"},
      {"vendra connect with a typed token still works, with a warning",
       {"vendra", "connect", "https://v.example", "tok"},
       replies({{"vendra_connect", vendra("https://v.example", std::nullopt, true, std::nullopt, 0)}}), 0, connected,
       warning, {hello_line, connect_line}},
      {"vendra connect: the daemon's error", {"vendra", "connect", "https://v.example"},
       replies({{"vendra_connect", R"({"error":"Vendra refused the token"})"}}), 1, "",
       "Error: Vendra refused the token\n", {hello_line, connect_line}, "tok"},
      {"ntfy alone reads the setting, off without a topic", {"ntfy"},
       replies({{"ntfy", result_json(Response{response::Ntfy{"https://ntfy.sh", std::nullopt}})}}), 0, "off\n", "",
       {hello_line, request_line(2, "ntfy", R"({"enable":null,"server":null})")}},
      {"ntfy on", {"ntfy", "on"},
       replies({{"ntfy", result_json(Response{response::Ntfy{"https://ntfy.sh", "orbrand-7f3a"}})}}), 0,
       "https://ntfy.sh/orbrand-7f3a\n", "", {hello_line, request_line(2, "ntfy", R"({"enable":true,"server":null})")}},
      {"ntfy off with a server", {"ntfy", "off", "https://push.acme.no"},
       replies({{"ntfy", result_json(Response{response::Ntfy{std::nullopt, std::nullopt}})}}), 0, "off\n", "",
       {hello_line, request_line(2, "ntfy", R"({"enable":false,"server":"https://push.acme.no"})")}},
      {"ntfy keep myserver sends the server without enable", {"ntfy", "keep", "myserver"},
       replies({{"ntfy", result_json(Response{response::Ntfy{"myserver", "t1"}})}}), 0, "myserver/t1\n", "",
       {hello_line, request_line(2, "ntfy", R"({"enable":null,"server":"myserver"})")}},
      {"ntfy chat reads the switch", {"ntfy", "chat"},
       replies({{"phone_chat", result_json(Response{response::PhoneChat{true}})}}), 0,
       "The phone may write to the bots.\n", "", {hello_line, request_line(2, "phone_chat", R"({"on":null})")}},
      {"ntfy chat off", {"ntfy", "chat", "off"},
       replies({{"phone_chat", result_json(Response{response::PhoneChat{false}})}}), 0,
       "The phone may not write to the bots.\n", "", {hello_line, request_line(2, "phone_chat", R"({"on":false})")}},
      {"ntfy chat maybe", {"ntfy", "chat", "maybe"}, "{}", 1, "", "Error: ntfy chat: «maybe» is not on or off\n", {}},
      {"social alone", {"social"}, "{}", 1, "", social_usage, {}},
      {"social with another setting", {"social", "bluesky"}, "{}", 1, "", social_usage, {}},
      {"social x-premium reads it", {"social", "x-premium"},
       replies({{"x_premium", result_json(Response{response::XPremium{true}})}}), 0, "on\n", "",
       {hello_line, request_line(2, "x_premium", R"({"on":null})")}},
      {"social x-premium off", {"social", "x-premium", "off"},
       replies({{"x_premium", result_json(Response{response::XPremium{false}})}}), 0, "off\n", "",
       {hello_line, request_line(2, "x_premium", R"({"on":false})")}},
      {"social x-premium yes", {"social", "x-premium", "yes"}, "{}", 1, "",
       "Error: social x-premium: «yes» is not on or off\n", {}},
      {"social mastodon-server, none set", {"social", "mastodon-server"},
       replies({{"mastodon_server", result_json(Response{response::MastodonServer{std::nullopt}})}}), 0, "\n", "",
       {hello_line, request_line(2, "mastodon_server", R"({"server":null})")}},
      {"social mastodon-server sets it", {"social", "mastodon-server", "mastodon.social"},
       replies({{"mastodon_server", result_json(Response{response::MastodonServer{"mastodon.social"}})}}), 0,
       "mastodon.social\n", "", {hello_line, request_line(2, "mastodon_server", R"({"server":"mastodon.social"})")}},
      {"skill list without a bot", {"skill", "list"}, "{}", 1, "", skill_usage, {}},
      {"skill with another word", {"skill", "run", "s1"}, "{}", 1, "", skill_usage, {}},
      {"skill list", {"skill", "list", "b1"}, replies({{"skills", skills_reply}}), 0,
       python_pretty(data_json(skills_reply)), "", {hello_line, request_line(2, "skills", R"({"bot":"b1"})")}},
      {"skill remove prints the skills left", {"skill", "remove", "s2"},
       replies({{"delete_skill", result_json(Response{response::Skills{}})}}), 0, "[]\n", "",
       {hello_line, request_line(2, "delete_skill", R"({"id":"s2"})")}},
      {"skill remove answered ok prints nothing", {"skill", "remove", "s2"}, replies({{"delete_skill", ok}}), 0, "", "",
       {hello_line, request_line(2, "delete_skill", R"({"id":"s2"})")}},
      {"skill test is acknowledged", {"skill", "test", "s1"}, replies({{"test_skill", ok}}), 0, "ok\n", "",
       {hello_line, request_line(2, "test_skill", R"({"id":"s1"})")}},
  };
  run_cases_in_oslo(cases);
}

TEST_F(AdminCommands, RecipePackAndSummaryWords) {
  const auto recipe = MUST(recipe::Recipe::parse(scout_recipe));
  const std::string recipe_reply = result_json(Response{response::Recipe{recipe}});
  const auto bot_json = files_.path() / "bot.json";
  write("bot.json", scout_recipe);
  const auto plain = write("plain.json", R"({"orbrand_recipe":1,"name":"Post","role":"","instructions":" \n\t "})");
  // Instructions ending in a line feed, as an editor saves them: no empty quoted line, as `why`.
  const auto ending = write("ending.json", R"({"orbrand_recipe":1,"name":"Post","role":"","instructions":"One.\n\nTwo.\n"})");
  const auto broken = write("broken.json", R"({"orbrand_recipe":1})");
  // The parser's error as the program prints every error.
  const auto broken_message = orbrandd::error_report(recipe::Recipe::parse(R"({"orbrand_recipe":1})").error());
  const auto missing = (files_.path() / "missing.json").string();
  const auto pack_file = write("p.pack", R"({"orbrand_pack":1,"payload":"{}"})");
  const auto not_a_pack = write("notes.txt", "Just notes\n");
  const auto not_a_pack_message = orbrandd::error_report(pack::open("Just notes\n").error());
  ASSERT_NE(not_a_pack_message, "");

  Bot made;
  made.id = "b7";
  made.name = "Scout";
  made.rehearsal = true;
  const std::string made_rehearsal = result_json(Response{response::Bot{made}});
  made.rehearsal = false;
  const std::string made_live = result_json(Response{response::Bot{made}});
  const std::string import_live = request_line(2, "import_bot", R"({"recipe":)" + recipe::write(recipe) + R"(,"rehearsal":false})");
  const std::string import_rehearsal =
      request_line(2, "import_bot", R"({"recipe":)" + recipe::write(recipe) + R"(,"rehearsal":true})");

  const std::string one_pack = result_json(Response{response::Pack{pack_info("no.acme.regnskap", "Korvanta AS", true)}});
  const std::string two_packs = result_json(Response{response::Packs{
      {pack_info("no.acme.regnskap", std::nullopt, false), pack_info("no.acme.lonn", "Korvanta AS", true)}}});
  const std::string no_packs = result_json(Response{response::Packs{}});
  const std::string pack_usage =
      "Error: usage: orbrandd pack [list] | preview <file> | install <file> [--no-rehearsal] | remove <id> | check | "
      "update <id>\n";
  const std::string pack_text = R"({"orbrand_pack":1,"payload":"{}"})";

  Summary summed;
  summed.from = MUST(base::Instant::parse_rfc3339("2025-01-31T23:00:00Z"));
  summed.to = MUST(base::Instant::parse_rfc3339("2025-02-28T23:00:00Z"));
  summed.runs = 14;
  summed.mails_read = 120;
  summed.drafts = 3;
  const std::string summary_reply = result_json(Response{response::Summary{summed}});
  std::string summary_out;
  {
    testing_support::ScopedEnv oslo("TZ", "Europe/Oslo");
    summary_out = describe_summary(orbrand_i18n::Lang::En, summed) + "\n";
  }
  ASSERT_EQ(summary_out.substr(0, summary_out.find('\n')), "What the bots did from 01.02.2025 to 28.02.2025:");
  ASSERT_NE(summary_out.find("14"), std::string::npos);
  const std::string february = request_line(
      2, "summary",
      R"({"from":)" + app_testing::quoted(zone_midnight("Europe/Oslo", 2025, 2, 1)) + R"(,"to":)" +
          app_testing::quoted(zone_midnight("Europe/Oslo", 2025, 3, 1)) + "}");
  ASSERT_EQ(february, request_line(2, "summary", R"({"from":"2025-01-31T23:00:00Z","to":"2025-02-28T23:00:00Z"})"));
  const auto not_a_month = [](std::string value) {
    return "Error: summary: «" + value + "» is not a month such as 2026-10\n";
  };

  const std::vector<Case> cases = {
      {"export prints the recipe", {"export", "mybot"}, replies({{"export_bot", recipe_reply}}), 0,
       python_pretty(data_json(recipe_reply)), "", {hello_line, request_line(2, "export_bot", R"({"bot":"mybot"})")}},
      {"export answered with something else", {"export", "mybot"}, replies({{"export_bot", R"({"result":{"type":"ok"}})"}}),
       1, "", "Error: no recipe came back\n", {hello_line, request_line(2, "export_bot", R"({"bot":"mybot"})")}},
      {"export alone", {"export"}, "{}", 1, "", "Error: usage: orbrandd export <bot> [file]\n", {}},
      {"import shows the recipe and sends nothing", {"import", bot_json.string()}, "{}", 0,
       scout_preview + "\nRun again with --yes to make it, in rehearsal.\n", "", {}},
      {"import --live", {"import", bot_json.string(), "--live"}, "{}", 0,
       scout_preview + "\nRun again with --yes to make it.\n", "", {}},
      {"import of a recipe asking nothing, instructions blank", {"import", plain.string()}, "{}", 0,
       "«Post» \nIt asks for nothing beyond the defaults: everything that leaves waits for you.\n"
       "\nRun again with --yes to make it, in rehearsal.\n",
       "", {}},
      {"import of instructions ending in a line feed", {"import", ending.string()}, "{}", 0,
       "«Post» \nIt asks for nothing beyond the defaults: everything that leaves waits for you.\n"
       "\nIts instructions:\n  > One.\n  > \n  > Two.\n"
       "\nRun again with --yes to make it, in rehearsal.\n",
       "", {}},
      {"import --live --yes makes the bot live", {"import", bot_json.string(), "--live", "--yes"},
       replies({{"import_bot", made_live}}), 0, scout_preview + "Made Scout (b7).\n", "", {hello_line, import_live}},
      {"import --yes makes it in rehearsal", {"import", bot_json.string(), "--yes"},
       replies({{"import_bot", made_rehearsal}}), 0, scout_preview + "Made Scout (b7), in rehearsal.\n", "",
       {hello_line, import_rehearsal}},
      {"import --yes answered with something else", {"import", bot_json.string(), "--yes"},
       replies({{"import_bot", R"({"result":{"type":"ok"}})"}}), 1, scout_preview, "Error: no bot came back\n",
       {hello_line, import_rehearsal}},
      {"import of a file that is not there", {"import", missing, "--yes"}, "{}", 1, "",
       "Error: cannot read " + missing + "\n\nCaused by:\n    No such file or directory\n", {}},
      {"import of a folder", {"import", files_.path().string(), "--yes"}, "{}", 1, "",
       "Error: cannot read " + files_.path().string() + "\n\nCaused by:\n    Is a directory\n", {}},
      {"import of a recipe that does not read", {"import", broken.string(), "--yes"}, "{}", 1, "",
       broken_message, {}},
      {"import alone", {"import"}, "{}", 1, "", "Error: usage: orbrandd import <file> [--yes] [--live]\n", {}},
      {"pack alone lists, none installed", {"pack"}, replies({{"packs", no_packs}}), 0, "[]\n", "",
       {hello_line, request_line(2, "packs", "")}},
      {"pack list", {"pack", "list"}, replies({{"packs", two_packs}}), 0, python_pretty(data_json(two_packs)), "",
       {hello_line, request_line(2, "packs", "")}},
      {"pack check", {"pack", "check"}, replies({{"check_packs", two_packs}}), 0, python_pretty(data_json(two_packs)), "",
       {hello_line, request_line(2, "check_packs", "")}},
      {"pack remove", {"pack", "remove", "no.acme.lonn"}, replies({{"remove_pack", no_packs}}), 0, "[]\n", "",
       {hello_line, request_line(2, "remove_pack", R"({"id":"no.acme.lonn"})")}},
      {"pack update", {"pack", "update", "no.acme.regnskap"}, replies({{"update_pack", two_packs}}), 0,
       python_pretty(data_json(two_packs)), "", {hello_line, request_line(2, "update_pack", R"({"id":"no.acme.regnskap"})")}},
      {"pack install --no-rehearsal sends the file's text", {"pack", "install", pack_file.string(), "--no-rehearsal"},
       replies({{"install_pack", one_pack}}), 0, python_pretty(data_json(one_pack)), "",
       {hello_line, request_line(2, "install_pack", R"({"pack":)" + app_testing::quoted(pack_text) + R"(,"rehearsal":false})")}},
      {"pack install in rehearsal, another reply prints nothing", {"pack", "install", pack_file.string()},
       replies({{"install_pack", R"({"result":{"type":"ok"}})"}}), 0, "", "",
       {hello_line, request_line(2, "install_pack", R"({"pack":)" + app_testing::quoted(pack_text) + R"(,"rehearsal":true})")}},
      {"pack install of a file that is not there", {"pack", "install", missing}, "{}", 1, "",
       "Error: cannot read " + missing + "\n\nCaused by:\n    No such file or directory\n", {}},
      {"pack preview of a file that is not a pack", {"pack", "preview", not_a_pack.string()}, "{}", 1, "",
       not_a_pack_message, {}},
      {"pack list with more words", {"pack", "list", "all"}, "{}", 1, "", pack_usage, {}},
      {"pack check with more words", {"pack", "check", "now"}, "{}", 1, "", pack_usage, {}},
      {"pack remove without an id", {"pack", "remove"}, "{}", 1, "", pack_usage, {}},
      {"pack update without an id", {"pack", "update"}, "{}", 1, "", pack_usage, {}},
      {"pack install without a file", {"pack", "install"}, "{}", 1, "", pack_usage, {}},
      {"pack preview without a file", {"pack", "preview"}, "{}", 1, "", pack_usage, {}},
      {"pack with another word", {"pack", "show", "x"}, "{}", 1, "", pack_usage, {}},
      {"summary of February in Oslo", {"summary", "2025-02"}, replies({{"summary", summary_reply}}), 0, summary_out, "",
       {hello_line, february}},
      // A month is four digits of the year and two of the month, nothing else.
      {"summary with plus signs", {"summary", "+2025-+2"}, "{}", 1, "", not_a_month("+2025-+2"), {}},
      {"summary with a year of two digits", {"summary", "25-02"}, "{}", 1, "", not_a_month("25-02"), {}},
      {"summary with a month of one digit", {"summary", "2025-2"}, "{}", 1, "", not_a_month("2025-2"), {}},
      {"summary before the year 1", {"summary", "-001-02"}, "{}", 1, "", not_a_month("-001-02"), {}},
      {"summary of a year", {"summary", "2026"}, "{}", 1, "", not_a_month("2026"), {}},
      {"summary of month 13", {"summary", "2026-13"}, "{}", 1, "", not_a_month("2026-13"), {}},
      {"summary of month 0", {"summary", "2026-0"}, "{}", 1, "", not_a_month("2026-0"), {}},
      {"summary of words", {"summary", "May-2026"}, "{}", 1, "", not_a_month("May-2026"), {}},
      {"summary with a month that does not read", {"summary", "2026-02x"}, "{}", 1, "", not_a_month("2026-02x"), {}},
  };
  run_cases_in_oslo(cases);
}

// The recipe, packs, a preview and skills as python3 indents them, each key in its place: an
// update only where one waits, `verified` null where none, empty lists as [].
TEST_F(AdminCommands, IndentedOutputHasTheRecordsKeysInOrder) {
  testing_support::TempHome home;
  testing_support::ScopedEnv tz("TZ", "UTC");
  const auto recipe = MUST(recipe::Recipe::parse(scout_recipe));
  const std::string packs_reply = result_json(Response{response::Packs{
      {pack_info("no.acme.regnskap", std::nullopt, false), pack_info("no.acme.lonn", "Korvanta AS", true)}}});
  FakeDaemon fake(home.path(), replies({{"export_bot", result_json(Response{response::Recipe{recipe}})},
                                        {"packs", packs_reply}}));
  ASSERT_TRUE(fake.ok()) << fake.error();

  const auto exported = run_orbrandd({"export", "mybot"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto keys = testing_support::python(
      "import json, sys\n"
      "text = sys.stdin.read()\n"
      "data = json.loads(text)\n"
      "assert text == json.dumps(data, indent=2, ensure_ascii=False) + '\\n'\n"
      "print(' '.join(data))\n",
      {}, exported.out);
  EXPECT_EQ(keys.out,
            "orbrand_recipe name role instructions agent model policy run_token_budget daily_budget_usd "
            "browser_domains delegates routines\n")
      << keys.err;

  const auto listed = run_orbrandd({"pack"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto shape = testing_support::python(
      "import json, sys\n"
      "text = sys.stdin.read()\n"
      "packs = json.loads(text)\n"
      "assert text == json.dumps(packs, indent=2, ensure_ascii=False) + '\\n'\n"
      "for p in packs: print(' '.join(p), repr(p['verified']))\n"
      "print(json.dumps(packs[1]['update']['removed']))\n",
      {}, listed.out);
  EXPECT_EQ(shape.out,
            "id name version publisher verified bots bot_names files None\n"
            "id name version publisher verified bots bot_names files update 'Korvanta AS'\n"
            "[]\n")
      << shape.err;
  EXPECT_NE(listed.out.find("\n      \"removed\": [],\n"), std::string::npos);
}

// Written to a file, the recipe is the same bytes as printed; only the Wrote line is printed.
TEST_F(AdminCommands, ExportToAFile) {
  testing_support::TempHome home;
  const std::string reply = result_json(Response{response::Recipe{MUST(recipe::Recipe::parse(scout_recipe))}});
  FakeDaemon fake(home.path(), replies({{"export_bot", reply}}));
  ASSERT_TRUE(fake.ok()) << fake.error();
  const auto printed = run_orbrandd({"export", "mybot"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;

  const auto file = files_.path() / "out.json";
  write("out.json", "an older, longer text that must go entirely\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
  // What an export killed before its rename left; the file itself stayed whole.
  write(".out.json.0123456789abcdef.tmp", "{\"name\": ");
  const auto wrote = run_orbrandd({"export", "mybot", file.string()});
  EXPECT_FALSE(std::filesystem::exists(files_.path() / ".out.json.0123456789abcdef.tmp"));
  EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "Wrote " + file.string() +
                           ": role, instructions, rules and 2 routine(s). No memories, logins or webhook keys.\n");
  EXPECT_EQ(read_text(file), printed.out);

  const auto nowhere = (files_.path() / "no such folder" / "out.json").string();
  const auto failed = run_orbrandd({"export", "mybot", nowhere});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: cannot write " + nowhere + "\n\nCaused by:\n    No such file or directory\n");
}

// `summary` alone sums up this month from its local start to now.
TEST_F(AdminCommands, SummaryAloneIsThisMonthUpToNow) {
  testing_support::TempHome home;
  testing_support::ScopedEnv tz("TZ", "America/New_York");
  FakeDaemon fake(home.path(), replies({{"summary", R"({"result":{"type":"ok"}})"}}));
  ASSERT_TRUE(fake.ok()) << fake.error();
  const auto before = base::Instant::now();
  const auto ran = run_orbrandd({"summary"});
  const auto after = base::Instant::now();
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  const auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto sent = testing_support::python(
      "import json, sys, datetime, zoneinfo\n"
      "p = json.loads(sys.argv[1])['params']\n"
      "now = datetime.datetime.fromtimestamp(int(sys.argv[2]), zoneinfo.ZoneInfo('America/New_York'))\n"
      "start = now.replace(day=1, hour=0, minute=0, second=0, microsecond=0)\n"
      "print(p['from'] == start.astimezone(datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ'))\n"
      "print(p['to'])\n",
      {lines[1], std::to_string(before.unix_seconds())});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::istringstream out(sent.out);
  std::string matches, to_text;
  std::getline(out, matches);
  std::getline(out, to_text);
  EXPECT_EQ(matches, "True");
  const auto to = MUST(base::Instant::parse_rfc3339(to_text));
  EXPECT_GE(to.unix_seconds(), before.unix_seconds());
  EXPECT_LE(to.unix_seconds(), after.unix_seconds());
}

// A pack signed by a publisher this build does not know opens unverified and is shown without a
// daemon; python3 nacl signs it.
TEST_F(AdminCommands, PackPreviewNeedsNoDaemon) {
  REQUIRE_PYTHON_MODULE("nacl");
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  const auto file = files_.path() / "signed.pack";
  const auto made = testing_support::python(
      "import json, sys, base64, nacl.signing\n"
      "recipe = {'orbrand_recipe': 1, 'name': 'Bilag', 'role': 'Files receipts', 'browser_domains': ['altinn.no']}\n"
      "payload = json.dumps({'id': 'no.acme.regnskap', 'version': '1.0.0', 'name': 'Regnskap', 'publisher': 'Acme',\n"
      "  'description': 'For «small» firms', 'recipes': [recipe, {'orbrand_recipe': 1, 'name': 'Post'}],\n"
      "  'confidential': ['lonn@acme.no'],\n"
      "  'files': {'templates/faktura.md': 'x', 'knowledge/mva.md': '25 %', 'knowledge/a.md': 'a'}},\n"
      "  ensure_ascii=False)\n"
      "key = nacl.signing.SigningKey(bytes(range(32)))\n"
      "sig = base64.b64encode(key.sign(payload.encode()).signature).decode()\n"
      "pack = {'orbrand_pack': 1, 'payload': payload,\n"
      "  'signature': {'publisher': 'Acme', 'key': key.verify_key.encode().hex(), 'sig': sig}}\n"
      "open(sys.argv[1], 'w', encoding='utf-8').write(json.dumps(pack, ensure_ascii=False))\n",
      {file.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const auto shown = run_orbrandd({"pack", "preview", file.string()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const auto checked = testing_support::python(
      "import json, sys\n"
      "text = sys.stdin.read()\n"
      "p = json.loads(text)\n"
      "assert text == json.dumps(p, indent=2, ensure_ascii=False) + '\\n'\n"
      "print(list(p))\n"
      "print(p['id'], p['verified'], p['description'])\n"
      "print(p['bots'])\n"
      "print(p['knowledge'], p['templates'], p['confidential'])\n",
      {}, shown.out);
  EXPECT_EQ(checked.out,
            "['id', 'name', 'version', 'publisher', 'verified', 'description', 'bots', 'knowledge', 'templates', "
            "'confidential']\n"
            "no.acme.regnskap None For «small» firms\n"
            "[['Bilag', ['Opens these sites in its own browser: altinn.no']], ['Post', []]]\n"
            "['knowledge/a.md', 'knowledge/mva.md'] ['templates/faktura.md'] ['lonn@acme.no']\n")
      << checked.err;
}

// Tokens come from standard input only when something is piped in, and never show in the output.
TEST_F(AdminCommands, TokensArePipedInNeverShown) {
  const std::string script = replies({{"connect_token", R"({"result":{"type":"ok"}})"},
                                      {"connect", R"({"result":{"type":"ok"}})"},
                                      {"disconnect", R"({"result":{"type":"ok"}})"},
                                      {"claude_token", R"({"result":{"type":"ok"}})"}});
  // How the program's standard input is set up: a pipe holding the text, /dev/null, or a terminal.
  enum class Stdin { Pipe, DevNull, Terminal };
  struct Row {
    std::string name;
    std::vector<std::string> words;
    Stdin stdin_kind;
    std::string input;
    std::string out;
    std::string sent;  // the second request line
  };
  const std::vector<Row> rows = {
      {"github with a token piped in", {"connect", "mybot", "github"}, Stdin::Pipe, "  tok \n", "ok\n",
       request_line(2, "connect_token", R"({"bot":"mybot","connector":"github","token":"tok"})")},
      {"workspace with a token piped in", {"connect", "mybot", "workspace"}, Stdin::Pipe, "tok", "ok\n",
       request_line(2, "connect_token", R"({"bot":"mybot","connector":"workspace","token":"tok"})")},
      {"github with an empty pipe", {"connect", "mybot", "github"}, Stdin::Pipe, "", "ok\n",
       request_line(2, "connect", R"({"bot":"mybot","connector":"github"})")},
      {"github with /dev/null", {"connect", "mybot", "github"}, Stdin::DevNull, "", "ok\n",
       request_line(2, "connect", R"({"bot":"mybot","connector":"github"})")},
      {"vendra on a terminal", {"connect", "mybot", "vendra"}, Stdin::Terminal, "", "ok\n",
       request_line(2, "connect", R"({"bot":"mybot","connector":"vendra"})")},
      {"gmail ignores what is piped in", {"connect", "mybot", "gmail"}, Stdin::Pipe, "tok\n", "ok\n",
       request_line(2, "connect", R"({"bot":"mybot","connector":"gmail"})")},
      {"applemail", {"connect", "mybot", "applemail"}, Stdin::Pipe, "", "Asking Mail; the answer comes in the bot's thread.\n",
       request_line(2, "connect", R"({"bot":"mybot","connector":"applemail"})")},
      {"disconnect applemail", {"disconnect", "mybot", "applemail"}, Stdin::Pipe, "", "ok\n",
       request_line(2, "disconnect", R"({"bot":"mybot","connector":"applemail"})")},
      {"claude-token sends its input unchanged", {"claude-token"}, Stdin::Pipe, "  sk-ant-tok\n", "ok\n",
       request_line(2, "claude_token", R"({"token":"  sk-ant-tok\n"})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempHome home;
    FakeDaemon fake(home.path(), script);
    ASSERT_TRUE(fake.ok()) << fake.error();
    testing_support::RunOutput ran;
    if (row.stdin_kind == Stdin::Pipe) {
      ran = run_orbrandd(row.words, row.input);
    } else {
      // python3 runs the program with /dev/null or the far end of a pseudo-terminal as its input.
      std::vector<std::string> args{row.stdin_kind == Stdin::Terminal ? "pty" : "null", orbrandd_test::daemon_program()};
      args.insert(args.end(), row.words.begin(), row.words.end());
      const auto wrapped = testing_support::python(
          "import os, subprocess, sys\n"
          "if sys.argv[1] == 'pty':\n"
          "    far, near = os.openpty()\n"
          "    source = near\n"
          "else:\n"
          "    source = subprocess.DEVNULL\n"
          "done = subprocess.run(sys.argv[2:], stdin=source, capture_output=True, timeout=60)\n"
          "print(os.isatty(source) if source != subprocess.DEVNULL else False, done.returncode)\n"
          "sys.stdout.write(done.stdout.decode())\n"
          "sys.stderr.write(done.stderr.decode())\n",
          args);
      const auto first_line = wrapped.out.find('\n');
      ASSERT_NE(first_line, std::string::npos) << wrapped.err;
      EXPECT_EQ(wrapped.out.substr(0, first_line),
                std::string(row.stdin_kind == Stdin::Terminal ? "True" : "False") + " 0");
      ran.exit_code = 0;
      ran.out = wrapped.out.substr(first_line + 1);
      ran.err = wrapped.err;
    }
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, row.out);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{hello_line, row.sent}));
  }
}

// While the client waits for the link, its command line holds the server but not the token.
TEST_F(AdminCommands, APipedVendraTokenIsNotOnTheCommandLine) {
  testing_support::TempHome home;
  const std::string reply =
      result_json(Response{response::Vendra{VendraStatus{"https://v.example", "Acme", true, std::nullopt, 2}}});
  const std::string line = R"({"kind":"reply","id":2,)" + reply.substr(1);
  FakeDaemon fake(home.path(), R"({"replies":{"vendra_connect":null},"after":{"vendra_connect":[{"sleep":3},{"line":)" +
                                   app_testing::quoted(line) + "}]}}");
  ASSERT_TRUE(fake.ok()) << fake.error();
  const std::string token = "secret-daemon-token-51";
  // The shell's own command line holds no token either: it comes through a file.
  const auto token_file = write("token", token + "\n");
  orbrandd_test::Child client({{"/bin/sh", "-c", "exec \"$0\" vendra connect https://v.example < \"$1\"",
                                orbrandd_test::daemon_program(), token_file.string()},
                               {}});
  ASSERT_TRUE(client.started()) << client.start_error();
  ASSERT_TRUE(app_testing::eventually([&] { return fake.lines().size() == 2; }, std::chrono::seconds(60)));
  std::ifstream in("/proc/" + std::to_string(client.pid()) + "/cmdline", std::ios::binary);
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  EXPECT_NE(cmdline.str().find("https://v.example"), std::string::npos) << "not the waiting client";
  EXPECT_EQ(cmdline.str().find(token), std::string::npos);
  ASSERT_EQ(client.wait_exit(), 0) << client.err();
  EXPECT_EQ(client.out(), "connected to https://v.example (workspace Acme), 2 task(s) in hand\n");
  EXPECT_EQ(client.err(), "");
  EXPECT_EQ(fake.lines().at(1),
            request_line(2, "vendra_connect", R"({"server":"https://v.example","token":")" + token + "\"}"));
}

// --- audit records, with this machine's key in a GNOME keyring on a private session bus ---

constexpr const char* seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

class AuditRecordCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PROGRAM("/usr/bin/sqlite3");
    REQUIRE_PYTHON_MODULE("nacl");
    REQUIRE_KEYRING_PROGRAMS();
    keyring_.emplace();
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    const auto key = testing_support::python(
        "import sys, hashlib, nacl.signing\n"
        "k = nacl.signing.SigningKey(bytes.fromhex(sys.argv[1])).verify_key.encode()\n"
        "f = hashlib.sha256(k).hexdigest()[:16]\n"
        "print(k.hex())\n"
        "print(' '.join(f[i:i + 4] for i in range(0, 16, 4)))\n",
        {seed_hex});
    ASSERT_EQ(key.exit_code, 0) << key.err;
    key_hex_ = key.out.substr(0, 64);
    fingerprint_ = key.out.substr(65, 19);
  }

  // The seed goes into the keyring where the program looks for this machine's key.
  void store_seed() {
    const auto stored = keyring_->secret_tool(
        {"store", "--label=Orbrand audit record key", "service", std::string(proof::key_service), "account",
         std::string(proof::key_account)},
        seed_hex);
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  testing_support::RunOutput run(const std::vector<std::string>& words) {
    return run_orbrandd(words, {}, keyring_->environment());
  }

  testing_support::TempHome files_;
  std::optional<testing_support::KeyringSession> keyring_;
  testing_support::ScopedEnv keyring_vault_{"ORBRAND_VAULT", nullptr};
  testing_support::ScopedEnv tz_{"TZ", "Europe/Oslo"};
  std::string key_hex_;
  std::string fingerprint_;
};

TEST_F(AuditRecordCommands, ProofKeyPrintsThisMachinesKey) {
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  const auto none = run({"proof", "key"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No audit record has been made on this computer yet, so it has no key.\n");
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", std::string(proof::key_service), "account",
                                   std::string(proof::key_account)}).out,
            "")
      << "asking for the key made one";

  store_seed();
  const auto some = run({"proof", "key"});
  EXPECT_EQ(some.exit_code, 0) << some.err;
  EXPECT_EQ(some.out, key_hex_ + "\nfingerprint " + fingerprint_ + "\n");

  // With the keyring gone, the vault's error.
  keyring_->stop();
  const auto unreachable = run({"proof", "key"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_EQ(unreachable.out, "");
  const auto message = orbrand_vault::SecretService().get(proof::key_service, proof::key_account).error().to_string();
  EXPECT_NE(unreachable.err.find(message), std::string::npos) << unreachable.err;
}

TEST_F(AuditRecordCommands, VerifyProofChecksRecordsAgainstThisMachine) {
  testing_support::TempHome home;
  testing_support::ScopedEnv socket("ORBRAND_SOCKET", (home.path() / "nobody.sock").c_str());
  store_seed();

  // A log of five entries; the record quotes entries 2 and 3 for one proposal and 4 for another.
  const auto database = orbrand_ipc::database_path();
  std::vector<orbrand_store::AuditRecord> log;
  {
    auto store = MUST(orbrand_store::Store::open(database));
    for (int i = 1; i <= 5; ++i) {
      orbrand_store::AuditEntry entry;
      entry.kind = "tool_call";
      entry.bot_id = "bot-1";
      entry.detail = "entry " + std::to_string(i);
      entry.ok = true;
      ASSERT_TRUE(store.audit(entry));
    }
    for (int i = 1; i <= 5; ++i) log.push_back(*MUST(store.audit_record(i)));
  }
  proof::ProofContent content;
  content.made_at = MUST(base::Instant::parse_rfc3339("2026-07-01T10:05:00Z"));
  content.orbrand = "0.38.2";
  content.scope = proof::scope::Period{std::nullopt, MUST(base::Instant::parse_rfc3339("2026-06-01T00:00:00Z")),
                                       MUST(base::Instant::parse_rfc3339("2026-07-01T00:00:00Z"))};
  content.actions = {proof_fixtures::action("p1", {log[1], log[2]}), proof_fixtures::action("p2", {log[3]})};
  content.audit_head = proof::AuditHead{5, log[4].hash};
  content.audit_intact = true;

  orbrand_vault::SecretService keyring;
  const auto record = files_.path() / "Audit record.json";
  write_text(record, MUST(proof::signed_file(content, keyring)));
  orbrand_vault::Memory elsewhere;
  const auto foreign = files_.path() / "foreign.json";
  write_text(foreign, MUST(proof::signed_file(content, elsewhere)));

  // Entry 3's detail changed inside the record and signed again with this machine's seed.
  const auto changed = files_.path() / "changed.json";
  const auto resigned = testing_support::python(
      "import json, sys, base64, nacl.signing\n"
      "record = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "payload = record['payload']\n"
      "assert payload.count('\"detail\": \"entry 3\"') == 1\n"
      "payload = payload.replace('\"detail\": \"entry 3\"', '\"detail\": \"entry 3, changed\"')\n"
      "key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[3]))\n"
      "record['payload'] = payload\n"
      "record['signature']['sig'] = base64.b64encode(key.sign(payload.encode()).signature).decode()\n"
      "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(record, indent=2, ensure_ascii=False) + '\\n')\n",
      {record.string(), changed.string(), seed_hex});
  ASSERT_EQ(resigned.exit_code, 0) << resigned.err;

  // One byte of the file changed: a digit inside the signed payload.
  std::string text = read_text(record);
  const auto digit = text.find("entry 4");
  ASSERT_NE(digit, std::string::npos);
  text[digit + 6] = '9';
  const auto flipped = files_.path() / "flipped.json";
  write_text(flipped, text);
  const auto signature_error = proof::verify(text, nullptr, nullptr).error().to_string();
  EXPECT_NE(signature_error.find("signature"), std::string::npos) << signature_error;

  // python3's nacl judges the signatures as the command does.
  const auto nacl = testing_support::python(
      "import json, sys, base64, nacl.signing, nacl.exceptions\n"
      "for path in sys.argv[1:]:\n"
      "    r = json.load(open(path, encoding='utf-8'))\n"
      "    key = nacl.signing.VerifyKey(bytes.fromhex(r['signature']['key']))\n"
      "    try:\n"
      "        key.verify(r['payload'].encode(), base64.b64decode(r['signature']['sig']))\n"
      "        print('good')\n"
      "    except nacl.exceptions.BadSignatureError:\n"
      "        print('bad')\n",
      {record.string(), changed.string(), flipped.string()});
  EXPECT_EQ(nacl.out, "good\ngood\nbad\n") << nacl.err;

  // Homes beside the real one: a copy whose log was changed behind its triggers, one without a
  // database, one whose database is not a database.
  const auto tampered_home = home.path() / "tampered";
  std::filesystem::create_directories(tampered_home);
  std::filesystem::copy_file(database, tampered_home / database.filename());
  const auto tampering = testing_support::run(
      {"/usr/bin/sqlite3", (tampered_home / database.filename()).string(),
       "DROP TRIGGER audit_log_no_update; UPDATE audit_log SET detail = 'rewritten' WHERE id = 1;"});
  ASSERT_EQ(tampering.exit_code, 0) << tampering.err;
  const auto empty_home = home.path() / "empty";
  std::filesystem::create_directories(empty_home);
  const auto garbage_home = home.path() / "garbage";
  std::filesystem::create_directories(garbage_home);
  write_text(garbage_home / database.filename(), "this is not a database, just some text of no use at all\n");

  const std::string signature = "The signature checks out: the record is as it was made, 01.07.2026 12:05 by Orbrand 0.38.2.\n";
  const std::string fingerprint = "Key fingerprint " + fingerprint_ + ".\n";
  const std::string ours = "It is this computer's key.\n";
  const std::string matching = "2 proposal(s); the hashes of all 3 audit entries match their fields.\n";
  const std::string same = "They are the entries in this computer's audit log.\n";
  const std::string whole = "This computer's audit log is whole.\n";
  const std::string does_not = "Error: the record does not check out\n";

  struct Row {
    std::string name;
    std::filesystem::path file;
    std::filesystem::path home;
    std::optional<std::string> vault;  // ORBRAND_VAULT for the command
    int status;
    std::string out;
    std::string err;
  };
  const auto other_fingerprint = proof::fingerprint(MUST(proof::public_key(elsewhere)).value());
  const std::vector<Row> rows = {
      {"this machine's, intact", record, home.path(), std::nullopt, 0,
       signature + fingerprint + ours + matching + same + whole, ""},
      {"made with the memory vault", foreign, home.path(), std::nullopt, 0,
       signature + "Key fingerprint " + other_fingerprint + ".\n" +
           "It is NOT this computer's key: compare the fingerprint with the computer that made it.\n" + matching,
       ""},
      {"verified with the memory vault", record, home.path(), "memory", 0,
       signature + fingerprint + "This computer has no key of its own: compare the fingerprint with the computer that made it.\n" +
           matching,
       ""},
      {"an entry changed and signed again", changed, home.path(), std::nullopt, 1,
       signature + fingerprint + ours + "Audit entries whose hash does not match: [3]\n" +
           "Entries that differ from this computer's audit log, or are missing: [3]\n" + whole,
       does_not},
      {"this machine's log tampered with", record, tampered_home, std::nullopt, 1,
       signature + fingerprint + ours + matching + same + "This computer's audit log is BROKEN: run orbrandd verify-audit.\n",
       does_not},
      {"no database here", record, empty_home, std::nullopt, 0, signature + fingerprint + ours + matching, ""},
      {"a database that does not open", record, garbage_home, std::nullopt, 0, signature + fingerprint + ours + matching,
       ""},
      {"one byte changed", flipped, home.path(), std::nullopt, 1, "", "Error: " + signature_error + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScopedEnv row_home("ORBRAND_HOME", row.home.c_str());
    testing_support::ScopedEnv row_vault("ORBRAND_VAULT", row.vault ? row.vault->c_str() : nullptr);
    const auto ran = run({"verify-proof", row.file.string()});
    EXPECT_EQ(ran.exit_code, row.status);
    EXPECT_EQ(ran.out, row.out);
    EXPECT_EQ(ran.err, row.err);
  }

  const auto missing = (files_.path() / "missing.json").string();
  const auto unread = run({"verify-proof", missing});
  EXPECT_EQ(unread.exit_code, 1);
  EXPECT_EQ(unread.err, "Error: cannot read " + missing + "\n\nCaused by:\n    No such file or directory\n");
  const auto alone = run({"verify-proof"});
  EXPECT_EQ(alone.err, "Error: usage: orbrandd verify-proof <record.json>\n");

  // With the keyring gone the record is checked all the same, and the comparison with this
  // computer's key is said to be impossible, with the vault's reason.
  keyring_->stop();
  const auto unreachable = run({"verify-proof", record.string()});
  EXPECT_EQ(unreachable.exit_code, 0) << unreachable.err;
  EXPECT_EQ(unreachable.err, "");
  const auto message = orbrand_vault::SecretService().get(proof::key_service, proof::key_account).error().to_string();
  const std::string cannot = "Cannot compare it with this computer's key (";
  EXPECT_EQ(unreachable.out.substr(0, (signature + fingerprint + cannot).size()), signature + fingerprint + cannot);
  EXPECT_NE(unreachable.out.find(cannot + message + "): compare the fingerprint with the computer that made it.\n"),
            std::string::npos)
      << unreachable.out;
  EXPECT_TRUE(unreachable.out.ends_with("made it.\n" + matching)) << unreachable.out;

  // No session bus at all, as on a server: the same, and a record that was changed still fails.
  const auto no_bus = files_.path() / "no-bus";
  std::filesystem::create_directories(no_bus);
  testing_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing_support::ScopedEnv display("DISPLAY", nullptr);
  testing_support::ScopedEnv runtime("XDG_RUNTIME_DIR", no_bus.c_str());
  const auto bare = run_orbrandd({"verify-proof", record.string()});
  EXPECT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_TRUE(bare.out.starts_with(signature + fingerprint + cannot)) << bare.out;
  EXPECT_TRUE(bare.out.ends_with("made it.\n" + matching)) << bare.out;
  const auto bare_changed = run_orbrandd({"verify-proof", changed.string()});
  EXPECT_EQ(bare_changed.exit_code, 1);
  EXPECT_TRUE(bare_changed.out.ends_with("Audit entries whose hash does not match: [3]\n")) << bare_changed.out;
  EXPECT_EQ(bare_changed.err, does_not);
}

}  // namespace
