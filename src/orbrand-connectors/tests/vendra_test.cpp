// The Vendra connector: its shared rules as tables, and every request against
// tests/fakes/vendra_api.py on 127.0.0.1, read back from the fake's record so a test sees exactly
// what went over the wire.

#include "orbrand_connectors/vendra.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"
#include "peer_endings.hpp"
#include "rest_testing.hpp"

namespace {

using base::json::Value;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;
using namespace orbrand_connectors::vendra;
using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::system_clock;
using std::chrono::year;
using std::chrono::year_month_day;
namespace fake = testing_support::http_fake;
using rest_testing::Bots;
using rest_testing::header;
using rest_testing::project_version;

// Unwraps the parse result, so the tables below can write arguments as literals and pass them on
// as the connector's own Value type. Json, the nlohmann type, is used for scripting the fake and
// for reading its record.
Value json(std::string_view text) { return MUST(Value::parse(text)); }

// The fixture's connector gets this as its clock, and the issue line table passes it in directly,
// so a text such as "due tomorrow" for 2026-05-15 is a constant and does not depend on the day the
// tests run.
constexpr year_month_day may_14{year(2026), month(5), day(14)};

// Takes a result of any value type. A success turns into "(ok)", so a test that expects an error
// fails with a readable difference and never asks a successful result for its error.
std::string message_of(const auto& result) { return result ? std::string("(ok)") : result.error().message(); }

// ---- The rules without a service. ----

TEST(VendraPaste, TheTokenAndTheUrlLinesInEveryForm) {
  // With its prefix this token has 23 characters. The "19 characters" row below counts the prefix
  // too and is refused for its length alone.
  const std::string token = "vat_0123456789abcdefXYZ";
  struct Case {
    std::string name;
    std::string pasted;
    // Two levels of absence: no Pasted at all means that no token was found, while a Pasted whose
    // URL is nullopt means a token was found without a usable URL line.
    std::optional<Pasted> want;
  };
  const std::vector<Case> cases = {
      {"after =", "VENDRA_URL=https://acme.vendra.example\nVENDRA_TOKEN=" + token,
       Pasted{token, "https://acme.vendra.example"}},
      {"double quotes", "VENDRA_URL=\"https://acme.vendra.example/\"\nVENDRA_TOKEN=\"" + token + "\"",
       Pasted{token, "https://acme.vendra.example"}},
      {"single quotes", "export VENDRA_URL='https://acme.vendra.example//'\nexport VENDRA_TOKEN='" + token + "'",
       Pasted{token, "https://acme.vendra.example"}},
      {"white space, text around", "Your token:\nVENDRA_URL  http://127.0.0.1:8080/\tVENDRA_TOKEN " + token + " keep it",
       Pasted{token, "http://127.0.0.1:8080"}},
      {"token line first", "VENDRA_TOKEN=" + token + "\u00a0VENDRA_URL=https://v.example/x/",
       Pasted{token, "https://v.example/x"}},
      {"bare token", "  " + token + "\n", Pasted{token, std::nullopt}},
      {"19 characters", "vat_0123456789abcde", std::nullopt},
      {"another prefix", "vdt_0123456789abcdefXYZ VENDRA_URL=https://v.example", std::nullopt},
      {"glued URL", "VENDRA_URL:https://v.example " + token, Pasted{token, std::nullopt}},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pasted(c.pasted), c.want) << c.name;
  // The vault keeps this exact text. The fixture's link() stores the same form, and the connector
  // reads the address and the token back from it for each request it makes for a bot.
  EXPECT_EQ(secret("https://v.example", token), R"({"url":"https://v.example","token":"vat_0123456789abcdefXYZ"})");
}

TEST(VendraRules, IssueKeys) {
  struct Case {
    std::string args;
    std::string want;  // the key, or the error
  };
  // The error quotes the key after cleaning, not as it was given. When the argument is missing, is
  // a list, or the arguments are not an object, there is nothing to quote and the brackets are
  // empty.
  const auto refused = [](std::string_view cleaned) {
    return "`issue` is Vendra's key, like ACM-231, not «" + std::string(cleaned) + "»";
  };
  // Cleaning trims white space, drops leading # signs and raises the case, so " ##acm-231 "
  // becomes ACM-231. What is left must be digits alone, or a letter followed by letters and
  // digits, one dash and a number. A JSON number is read as its digits, so 231 passes and -4 fails
  // on the dash.
  const std::vector<Case> cases = {
      {R"({"issue":" ##acm-231 "})", "ACM-231"}, {R"({"issue":231})", "231"},
      {R"({"issue":"231"})", "231"},             {R"({"issue":"a1b2-7"})", "A1B2-7"},
      {R"({"issue":"ACM"})", refused("ACM")},    {R"({"issue":"-231"})", refused("-231")},
      {R"({"issue":"ACM-"})", refused("ACM-")},  {R"({"issue":"1AB-2"})", refused("1AB-2")},
      {R"({"issue":"ACM-2-3"})", refused("ACM-2-3")}, {R"({"issue":-4})", refused("-4")},
      {R"({"issue":"ÅCM-2"})", refused("ÅCM-2")}, {R"({})", refused("")},
      {R"({"issue":["ACM-1"]})", refused("")},   {R"([1])", refused("")},
  };
  for (const auto& c : cases) {
    const auto got = issue(json(c.args));
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.args;
  }
}

TEST(VendraRules, StatusesAndHours) {
  const std::string list = "`status` is one of backlog, todo, in_progress, in_review, on_hold, done, canceled";
  // A status is matched exactly, unlike an issue key, which is cleaned first: " done" and "Done"
  // get the list of allowed values. Blank text, a missing member and a number all count as
  // missing, which is a different error.
  const std::vector<std::pair<std::string, std::string>> statuses_given = {
      {R"({"status":" done"})", list}, {R"({"status":"Done"})", list},      {R"({"status":"done"})", "done"},
      {R"({"status":"  "})", "missing `status`"}, {R"({})", "missing `status`"}, {R"({"status":3})", "missing `status`"},
  };
  for (const auto& [args, want] : statuses_given) {
    const auto got = status(json(args));
    EXPECT_EQ(got ? *got : got.error().message(), want) << args;
  }
  // Hours and minutes come from truncating division, so both parts carry the sign: -90 gives -1
  // hour and -30 minutes. A part that is zero is left out, as in 120 to "2h", except that 0 itself
  // must still print "0m".
  const std::vector<std::pair<std::int64_t, std::string>> minutes = {
      {0, "0m"},    {45, "45m"},      {59, "59m"},  {60, "1h"},     {90, "1h 30m"},
      {125, "2h 5m"}, {120, "2h"}, {-59, "-59m"}, {-90, "-1h -30m"}, {-120, "-2h"},
  };
  for (const auto& [m, want] : minutes) EXPECT_EQ(hours(m), want) << m;
}

TEST(VendraRules, IssueLines) {
  // The members every full row shares, without the braces, so that a row can add its own members
  // and close the object.
  const std::string head = R"("id":"ACM-1","status":"todo","priority":"high","title":"Fix it")";
  // Day counts are relative to may_14: the 19th is 5 days ahead, the 11th 3 days behind. Text that
  // is not a real date, 2026-02-30 included, is printed as it stands without a count. An estimate
  // given as the string "60" is ignored, so the row with 30 spent minutes says "30m logged" and
  // not "of 1h". Members of the wrong type read as missing and never fail the line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + head + R"(,"due_date":"2026-05-14"})", "ACM-1 [todo, high] Fix it — due today"},
      {"{" + head + R"(,"due_date":"2026-05-15"})", "ACM-1 [todo, high] Fix it — due tomorrow"},
      {"{" + head + R"(,"due_date":"2026-05-13"})", "ACM-1 [todo, high] Fix it — 1 day overdue (due 2026-05-13)"},
      {"{" + head + R"(,"due_date":"2026-05-11"})", "ACM-1 [todo, high] Fix it — 3 days overdue (due 2026-05-11)"},
      {"{" + head + R"(,"due_date":"2026-05-19"})", "ACM-1 [todo, high] Fix it — due 2026-05-19 (in 5 days)"},
      {"{" + head + R"(,"due_date":"next week"})", "ACM-1 [todo, high] Fix it — due next week"},
      {"{" + head + R"(,"due_date":"2026-02-30"})", "ACM-1 [todo, high] Fix it — due 2026-02-30"},
      {"{" + head + R"(,"estimate_minutes":120})", "ACM-1 [todo, high] Fix it — 0m of 2h logged"},
      {"{" + head + R"(,"spent_minutes":90})", "ACM-1 [todo, high] Fix it — 1h 30m logged"},
      {"{" + head + R"(,"spent_minutes":0,"estimate_minutes":0})", "ACM-1 [todo, high] Fix it"},
      {"{" + head +
           R"(,"project":{"name":"Web"},"due_date":"2026-05-20","spent_minutes":30,"estimate_minutes":"60"})",
       "ACM-1 [todo, high] Fix it — Web — due 2026-05-20 (in 6 days) — 30m logged"},
      {R"({"id":12,"status":null,"title":["x"],"project":"Web"})", "? [?, none] "},
      {"[]", "? [?, none] "},
  };
  for (const auto& [issue_json, want] : cases) EXPECT_EQ(issue_line(json(issue_json), may_14), want) << issue_json;
}

TEST(VendraRules, RankPutsDatedFirstThenDayThenPriorityAndKeepsTies) {
  // The order is mixed on purpose. The urgent issue without a date comes first here but must end
  // up behind the low one due 2026-06-01, which shows that having a date outweighs priority. The
  // two issues due 2026-05-20 differ only in priority.
  const std::vector<std::string> listed = {
      R"({"id":"undated-urgent","priority":"urgent"})",
      R"({"id":"dated-low","priority":"low","due_date":"2026-06-01"})",
      R"({"id":"same-day-high","priority":"high","due_date":"2026-05-20"})",
      R"({"id":"same-day-urgent","priority":"urgent","due_date":"2026-05-20"})",
      R"({"id":"tie-1","priority":"odd"})",
      R"({"id":"tie-2"})",
  };
  std::vector<std::pair<Rank, std::string>> ranked;
  for (const auto& item : listed) ranked.emplace_back(rank(json(item)), item);
  // The sort has to be stable: an unknown priority and a missing one rank the same, so tie-1 stays
  // ahead of tie-2 only because equal elements keep their listed order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  for (const auto& [key, item] : ranked) ids.push_back(Json::parse(item)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"same-day-urgent", "same-day-high", "dated-low", "undated-urgent", "tie-1",
                                           "tie-2"}));
}

TEST(VendraRules, TheToolListNamesSevenToolsWithTheirSchemas) {
  // An empty vault and no linked bot are enough, since the tool list depends on neither of them.
  Vendra vendra{std::make_shared<orbrand_vault::Memory>(), std::make_shared<Bots>()};
  const auto tools = vendra.tools();
  ASSERT_EQ(tools.size(), 7u);
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vendra_my_issues", "vendra_search", "vendra_read_issue", "vendra_my_time",
                                             "vendra_comment", "vendra_set_status", "vendra_log_time"}));
  // The schema is compared as dumped text, so the order of the members and of the enum values is
  // part of what is checked. The enum has to hold the same seven values that status() accepts.
  EXPECT_EQ(tools[0].schema.dump(),
            R"({"type":"object","properties":{"status":{"type":"string","enum":["backlog","todo","in_progress",)"
            R"("in_review","on_hold","done","canceled"],"description":"Only this status, done ones too"}}})");
  // Only issue and duration are required. When spent_on is left out the connector reports today's
  // date, and a missing note is not sent.
  EXPECT_EQ(tools[6].schema.dump(),
            R"({"type":"object","properties":{"issue":{"type":"string","description":"Vendra's key, like ACM-231"},)"
            R"("duration":{"type":"string"},"spent_on":{"type":"string"},"note":{"type":"string"}},)"
            R"("required":["issue","duration"]})");
  // The indices follow the list of names above: 4 is vendra_comment, 3 is vendra_my_time and 5 is
  // vendra_set_status. Reordering the tools means changing these lines too.
  EXPECT_EQ(tools[4].klass, orbrand_connectors::ActionClass::Send);
  EXPECT_EQ(tools[3].klass, orbrand_connectors::ActionClass::Read);
  EXPECT_TRUE(tools[5].description.ends_with(
      "another status. It is queued for the user's approval and only done if they approve."));
}

// ---- Against the fake service. ----

class VendraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    // The service is a member, so it has been constructed before SetUp runs, and this only checks
    // that it came up. A fatal failure here keeps the test body from running against a dead
    // address.
    ASSERT_TRUE(service.ok()) << service.error();
    // The two trailing slashes are deliberate. Each test that compares a path therefore also shows
    // that the stored address is trimmed before /api/v1 is added.
    link("b1", service.url() + "//");
  }
  // The language is a global that outlives the test, and two tests below switch it to Norwegian.
  // Resetting it here works even when such a test stops at a failed assertion, and later tests
  // keep comparing English texts.
  void TearDown() override { orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En); }

  // A link has two halves: the vault entry that holds the address and token under an account name,
  // and the bot's record that names this account. Requests need both, and TheBotsLinkFromTheVault
  // shows the error when either is missing.
  void link(const std::string& bot, const std::string& url, const std::string& token = "vat_test") {
    MUST(vault->set(vault_service, bot + "@acme", secret(url, token)));
    bots->accounts[bot] = bot + "@acme";
  }
  // Takes a JSON array of answers that are used up in order, one per request. When none is left
  // the fake answers by itself, which several tests rely on for their last request.
  void answer(std::string_view answers) { fake::script(service.url(), std::string(answers)); }
  std::vector<Json> requests() const { return rest_testing::requests(service.url()); }
  // Each entry is the method, a space, and the path with its query, for example "GET /api/v1/me",
  // in the order sent since the last reset.
  std::vector<std::string> targets() const { return rest_testing::targets(service.url()); }
  // Reduces the outcome of a tool call to plain text for comparison. A failure becomes "error: "
  // followed by its message, so both kinds fit one expected string.
  std::string outside(const base::Result<Outcome>& got) { return rest_testing::outside_text(got, "vendra"); }

  testing_support::ScopedTz tz{"Europe/Oslo"};
  // With 700 issues there is more than the 300 and 250 that the paging test asks for, so there the
  // requested maximum ends the collection and not a lack of pages.
  testing_support::FakeService service{"vendra_api", {"--issues", "700"}};
  std::shared_ptr<orbrand_vault::Memory> vault = std::make_shared<orbrand_vault::Memory>();
  std::shared_ptr<Bots> bots = std::make_shared<Bots>();
  // Has to be declared after vault and bots, because members are initialised in the order of their
  // declaration and this one is built from both. The lambda replaces the real clock.
  Vendra vendra{vault, bots, [] { return may_14; }};
};

TEST_F(VendraTest, AServiceThatEndsMidSendGetsTheCommentOnceAndTheOutcomeIsUnknown) {
  const std::string path = "/api/v1/issues/ACM-1/comments";
  // The shared check drives the connector through these callbacks: one scripts the answers, one
  // counts the writes that arrived, one makes a plain read and one makes the write. The count
  // matters because a comment that is sent again after a lost answer could be posted twice.
  peer_endings::check({.service = "Vendra",
                       .path = path,
                       .script = [&](const Json& answers) { answer(answers.dump()); },
                       .sent = [&] {
                         const auto sent = targets();
                         // Matches the method and the whole path, so the GET requests made by the
                         // read callback are not counted as writes.
                         return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), "POST " + path));
                       },
                       .read = [&] { (void)vendra.call("b1", "vendra_my_issues", json("{}")); },
                       .send = [&] {
                         // The write goes through execute(), since call() refuses the tools that
                         // wait for approval.
                         return vendra.execute("b1", "vendra_comment", json(R"({"issue":"ACM-1","body":"x"})"));
                       }});
}

TEST_F(VendraTest, EveryRequestCarriesTheTokenTheHeadersAndOneSlashBeforeTheApi) {
  // Only the POST is scripted. The GET that follows is answered by the fake itself.
  answer(R"([{"status":201,"json":{"data":{"id":1}}}])");
  MUST(vendra.api("b1", Method::Post, "issues/ACM-1/comments", json(R"({"body":"Hei"})")));
  MUST(vendra.api("b1", Method::Get, "me", std::nullopt));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/api/v1/issues/ACM-1/comments");
  EXPECT_EQ(sent[0]["body"], R"({"body":"Hei"})");
  EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
  // A request without a body must not announce a content type. header() gives "(absent)" for a
  // header that was not sent, which sets it apart from an empty one.
  EXPECT_EQ(header(sent[1], "Content-Type"), "(absent)");
  EXPECT_EQ(sent[1]["method"], "GET");
  for (const auto& request : sent) {
    EXPECT_EQ(header(request, "Authorization"), "Bearer vat_test");
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "User-Agent"), "orbrandd/" + project_version());
  }
  EXPECT_EQ(user_agent(), "orbrandd/" + project_version());
}

TEST_F(VendraTest, AnswersAndTheirErrorTexts) {
  // The page has 12 + 400 + 14 = 426 characters, more than the 300 that an error quotes. The
  // expected text for "404 HTML" therefore ends among the x's.
  const std::string html = "<html><body>" + std::string(400, 'x') + "</body></html>";
  struct Case {
    std::string name;
    Json scripted;
    std::string want;  // the answer's compact JSON, or the error
  };
  // A blank body on success reads as null and is not an error. For a failure the text is the
  // message member if it is a string, otherwise the raw body, which is why the row with message 3
  // shows the JSON itself with the fake's spacing. A 401 ignores what the service says and tells
  // the user to connect again.
  const std::vector<Case> cases = {
      {"2xx blank", {{"status", 200}, {"body", " \n"}}, "null"},
      {"204", {{"status", 204}}, "null"},
      {"2xx JSON", {{"status", 200}, {"json", {{"data", 1}}}}, R"({"data":1})"},
      {"2xx not JSON", {{"status", 200}, {"body", "<p>hi</p>"}}, "Vendra: "},
      {"401", {{"status", 401}, {"json", {{"message", "whatever"}}}},
       "Vendra does not take the token any more (revoked, expired, or you left the workspace): make a new one and "
       "connect Vendra again in the bot's settings."},
      {"403", {{"status", 403}, {"json", {{"message", "This action is unauthorized."}}}},
       "Vendra refused it: This action is unauthorized.. A read token cannot write; make one with write."},
      {"404 JSON", {{"status", 404}, {"json", {{"message", "No query results"}}}},
       "Vendra has no such thing in this workspace: No query results"},
      {"404 HTML", {{"status", 404}, {"body", html}},
       "Vendra has no such thing in this workspace: " + html.substr(0, 300)},
      {"502 empty", {{"status", 502}, {"body", ""}}, "Vendra answered 502 Bad Gateway: "},
      {"500 message not a string", {{"status", 500}, {"json", {{"message", 3}}}},
       R"(Vendra answered 500 Internal Server Error: {"message": 3})"},
  };
  for (const auto& c : cases) {
    // One answer per row, and each row makes one request, so no answer is left over to reach the
    // next row.
    answer(Json::array({c.scripted}).dump());
    const auto got = vendra.api("b1", Method::Get, "issues/ACM-1", std::nullopt);
    const std::string text = got ? got->dump() : got.error().message();
    // What follows the prefix is the JSON parser's own wording, so the test only asks that there
    // is some and does not fix the text.
    if (c.name == "2xx not JSON")
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    else
      EXPECT_EQ(text, c.want) << c.name;
  }
  // No service is expected on port 1, so this is a failure to connect. It must come back as an
  // error with the same prefix, not as an exception.
  EXPECT_TRUE(message_of(request("http://127.0.0.1:1", "vat_x", Method::Get, "me", std::nullopt)).starts_with("Vendra: "));
}

TEST_F(VendraTest, ATokenTravelsOnlyOverHttpsOrToThisMachine) {
  // Two of these only begin like a local address: 127.0.0.1.evil.example and localhostile.example
  // are other hosts, so the rule has to compare the whole host name and not its start. The rest
  // have another scheme, no scheme or no text at all.
  for (const std::string url : {"http://vendra.example", "http://127.0.0.1.evil.example", "http://localhostile.example/",
                                "ftp://v.example", "", "vendra.example"}) {
    // The error names the address after its trailing slash has been removed, so the expected text
    // has to be trimmed the same way.
    const std::string trimmed = url.ends_with("/") ? url.substr(0, url.size() - 1) : url;
    EXPECT_EQ(message_of(request(url, "vat_x", Method::Get, "me", std::nullopt)),
              "Vendra must be reached over https (or on this machine): " + trimmed)
        << url;
    // whoami() takes the address and token directly instead of from the vault, and it must apply
    // the same rule before it sends anything.
    EXPECT_EQ(message_of(whoami(url, "vat_0123456789abcdefXYZ")),
              "Vendra must be reached over https (or on this machine): " + trimmed);
  }
  EXPECT_TRUE(targets().empty());
  // https is taken (nothing listens there; the failure is the connection's).
  EXPECT_TRUE(message_of(request("https://127.0.0.1:1", "vat_x", Method::Get, "me", std::nullopt)).starts_with("Vendra: "));
  // A token that would write headers of its own is never sent.
  EXPECT_NE(message_of(request(service.url(), "vat_x\r\nX-Evil: 1", Method::Get, "me", std::nullopt)), "(ok)");
  // This time the address was the fake's own, so a request would have been recorded. The empty
  // record shows that the token was rejected before sending and not by the service.
  EXPECT_TRUE(targets().empty());
}

TEST_F(VendraTest, WhoamiNeedsAWriteToken) {
  const std::string read_only =
      "That token can only read: make one with write in Vendra → Settings → API tokens, so the bot can propose "
      "comments and hours (each after you approve it).";
  // The answer is read with or without the "data" wrapper. The abilities must be a list that holds
  // exactly "write": the bare string "write" and the entry "Write" both count as read only. A
  // missing e-mail or workspace name becomes "?" and does not stop the link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"user":{"email":"kari@acme.example"},"workspace":{"name":"Acme"},"token":{"abilities":["read","write"]}}})",
       "kari@acme.example · Acme"},
      {R"({"user":{"email":"kari@acme.example"},"workspace":{"name":"Acme"},"token":{"abilities":["write"]}})",
       "kari@acme.example · Acme"},
      {R"({"user":{},"workspace":{"name":"Acme"},"token":{"abilities":["write"]}})", "? · Acme"},
      {R"({"user":{"email":1},"token":{"abilities":["write"]}})", "? · ?"},
      {R"({"data":{"user":{"email":"k@a"},"token":{"abilities":["read"]}}})", read_only},
      {R"({"data":{"user":{"email":"k@a"},"token":{"abilities":"write"}}})", read_only},
      {R"({"data":{"user":{"email":"k@a"},"token":{"abilities":["Write", 1]}}})", read_only},
      {R"([])", read_only},
  };
  for (const auto& [me_answer, want] : cases) {
    answer(Json::array({{{"status", 200}, {"json", Json::parse(me_answer)}}}).dump());
    // The trailing slash given here must not show in the path, which is checked after the loop.
    const auto got = whoami(service.url() + "/", "vat_0123456789abcdefXYZ");
    EXPECT_EQ(got ? *got : got.error().message(), want) << me_answer;
  }
  EXPECT_EQ(targets().back(), "GET /api/v1/me");
}

TEST_F(VendraTest, TheBotsLinkFromTheVault) {
  EXPECT_EQ(message_of(vendra.api("nobody", Method::Get, "me", std::nullopt)), "the bot is not connected to Vendra");
  // Now the bot names an account, but the vault has nothing under it. Text in the vault that is
  // not JSON gives the same message, because the remedy for the user is the same.
  bots->accounts["b2"] = "gone";
  EXPECT_EQ(message_of(vendra.api("b2", Method::Get, "me", std::nullopt)),
            "no Vendra token in the keyring: connect Vendra again");
  MUST(vault->set(vault_service, "gone", "not json"));
  EXPECT_EQ(message_of(vendra.api("b2", Method::Get, "me", std::nullopt)),
            "no Vendra token in the keyring: connect Vendra again");
  // Members of other types read as empty text, which no request can use.
  MUST(vault->set(vault_service, "gone", R"({"url":5,"token":"vat_x"})"));
  EXPECT_EQ(message_of(vendra.api("b2", Method::Get, "me", std::nullopt)),
            "Vendra must be reached over https (or on this machine): ");
  // Each failure above is settled before a request goes out, so a bot with a broken link never
  // reaches the service.
  EXPECT_TRUE(targets().empty());
  EXPECT_FALSE(vendra.available_for("nobody"));
  EXPECT_TRUE(vendra.available_for("b1"));
}

TEST_F(VendraTest, PagingStopsAtTheMostAndAtTheLastPage) {
  // At 100 a page, 300 items take exactly three requests, and there must be no fourth even though
  // the fake has more. The path already has a query, so the paging parameters are joined with &,
  // while the plain "issues" below gets a question mark.
  const auto items = MUST(vendra.all("b1", "issues?assignee=user:7", 300));
  ASSERT_EQ(items.size(), 300u);
  EXPECT_EQ(base::json::raw(items.back())["id"], "ACM-300");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/issues?assignee=user:7&per_page=100&page=1",
                                                 "GET /api/v1/issues?assignee=user:7&per_page=100&page=2",
                                                 "GET /api/v1/issues?assignee=user:7&per_page=100&page=3"}));
  fake::reset(service.url());
  // 250 is not a multiple of the page size: three pages bring 300 items, and the surplus 50 must
  // be cut off.
  EXPECT_EQ(MUST(vendra.all("b1", "issues", 250)).size(), 250u);
  EXPECT_EQ(targets().front(), "GET /api/v1/issues?per_page=100&page=1");

  // No meta: one page; an error on a later page drops what was collected.
  fake::reset(service.url());
  answer(R"([{"status":200,"json":{"data":[1,2]}}])");
  EXPECT_EQ(MUST(vendra.all("b1", "time-entries", 500)).size(), 2u);
  EXPECT_EQ(targets().size(), 1u);
  // The first answer promises three pages, so a second request is made, and that one fails. The
  // result is the error alone, because a partial list would look like a complete one.
  answer(R"([{"status":200,"json":{"data":[1],"meta":{"last_page":3}}},{"status":500,"json":{"message":"down"}}])");
  EXPECT_EQ(message_of(vendra.all("b1", "time-entries", 500)), "Vendra answered 500 Internal Server Error: down");
  // A last page below 1 makes no sense, yet the page that was already fetched still counts, and
  // paging ends there.
  answer(R"([{"status":200,"json":{"data":[1],"meta":{"last_page":-3}}}])");
  EXPECT_EQ(MUST(vendra.all("b1", "x", 5)).size(), 1u);
}

TEST_F(VendraTest, MyIssues) {
  const std::string me_answer =
      R"({"status":200,"json":{"data":{"user":{"id":7,"name":"Kari"},"workspace":{"name":"Acme"},"token":{}}}})";
  // ACM-4 and ACM-6 are done and canceled, so they are left out when no status is asked for, even
  // though ACM-4 is urgent and has the earliest date. The others are sorted by due date, the 11th
  // before the 15th, with the undated ACM-3 last. None of them arrives in that order.
  answer("[" + me_answer + R"(,{"status":200,"json":{"data":[
      {"id":"ACM-3","status":"todo","priority":"low","title":"Later"},
      {"id":"ACM-4","status":"done","priority":"urgent","title":"Finished","due_date":"2026-05-01"},
      {"id":"ACM-5","status":"in_progress","priority":"high","title":"Soon","due_date":"2026-05-15"},
      {"id":"ACM-6","status":"canceled","title":"Dropped"},
      {"id":"ACM-7","status":"in_review","priority":"urgent","title":"Late","due_date":"2026-05-11","estimate_minutes":60}
    ],"meta":{"last_page":1}}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json("{}"))),
            "Today is 2026-05-14. Assigned to Kari in Acme:\n"
            "ACM-7 [in_review, urgent] Late — 3 days overdue (due 2026-05-11) — 0m of 1h logged\n"
            "ACM-5 [in_progress, high] Soon — due tomorrow\n"
            "ACM-3 [todo, low] Later");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/me",
                                                 "GET /api/v1/issues?assignee=user:7&per_page=100&page=1"}));

  // Asked for done ones: they are asked of the service and shown.
  fake::reset(service.url());
  answer("[" + me_answer + R"(,{"status":200,"json":{"data":[{"id":"ACM-4","status":"done","title":"Finished"}]}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json(R"({"status":"done"})"))),
            "Today is 2026-05-14. Assigned to Kari in Acme:\nACM-4 [done, none] Finished");
  // The status filter is part of the request, placed before the paging parameters, so the service
  // does the selecting and done issues are not hidden afterwards.
  EXPECT_EQ(targets().back(), "GET /api/v1/issues?assignee=user:7&status=done&per_page=100&page=1");

  // Nothing left; defaults for the names.
  answer(R"([{"status":200,"json":{"user":{"id":7}}},{"status":200,"json":{"data":[{"id":"A-1","status":"done"}]}}])");
  // The service did return an issue, but it is done. The sentence for an empty list therefore has
  // to depend on what remains after filtering.
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json("{}"))), "Nothing is assigned to you.");
  answer(R"([{"status":200,"json":{"user":{"id":7}}},{"status":200,"json":{"data":[{"id":"A-1"}]}}])");
  // An issue without a status is not treated as closed, so it is listed, with "?" for the status
  // and "none" for the priority.
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json("{}"))),
            "Today is 2026-05-14. Assigned to you in Vendra:\nA-1 [?, none] ");

  // Without a user id, and with a status outside the seven.
  for (const std::string who : {R"({"data":{"user":{"id":"7"}}})", R"({"user":{}})", "null"}) {
    answer(Json::array({{{"status", 200}, {"json", Json::parse(who)}}}).dump());
    EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json("{}"))), "error: Vendra did not say who the token is");
  }
  answer("[" + me_answer + "]");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_issues", json(R"({"status":"Done"})"))),
            "error: `status` is one of backlog, todo, in_progress, in_review, on_hold, done, canceled");
}

TEST_F(VendraTest, SearchWritesItsQueryAsUrlSearchParamsDoes) {
  REQUIRE_PROGRAM("/usr/bin/node");
  // These characters are where form encoding differs from other URL encodings: a space becomes +,
  // a literal + becomes %2B, * stays as it is, and ~ ' ( ) ! are escaped. The second query should
  // come out as +%C3%B8+%26+%3D+%2B+%7E*%27%28%29%21.
  for (const std::string query : {"login bug", " ø & = + ~*'()!", "100%"}) {
    fake::reset(service.url());
    answer(R"([{"status":200,"json":{"data":[]}}])");
    EXPECT_EQ(outside(vendra.call("b1", "vendra_search", base::json::from_raw(Json{{"query", query}}))),
              "Nothing found.");
    // Node's URLSearchParams builds the expected query, so the encoding rules are not repeated
    // here by hand. With -e the first extra argument is argv[1], and the ordered JSON type keeps q
    // ahead of per_page, which the comparison of whole strings needs.
    const auto oracle = testing_support::run(
        {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams(JSON.parse(process.argv[1])).toString())",
         Json{{"q", query}, {"per_page", "25"}}.dump()});
    // Stops the test if node fails, since its output would then be a useless value to compare
    // with.
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /api/v1/issues?" + oracle.out});
  }
  answer(R"([{"status":200,"json":{"data":[{"id":"ACM-9","status":"todo","title":"B"},{"id":"ACM-2","title":"A"}]}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_search", json(R"({"query":"x"})"))),
            "ACM-9 [todo, none] B\nACM-2 [?, none] A");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_search", json(R"({"query":"  "})"))), "error: missing `query`");
}

TEST_F(VendraTest, ReadIssueWithCriteriaAndComments) {
  // The first answer is the issue, the second its comments. HTML is turned into text: tags go,
  // script content goes with them, and &amp; becomes &. Criteria may be strings or objects with a
  // text, and other entries are skipped. Only withdrawn set to true hides a comment, so the one
  // with "yes" is still shown, with "someone" as its author and an empty time and body.
  answer(R"([{"status":200,"json":{"data":{"id":"ACM-231","status":"todo","priority":"high","title":"Login",
               "type":"bug","assignee":{"name":"Ola"},
               "description":"<p>It <b>breaks</b>.</p><script>x()</script>",
               "acceptance_criteria":["Works", {"text":"Is fast"}, 3, {"done":true}]}}},
             {"status":200,"json":{"data":[
               {"author":{"name":"Kari"},"created_at":"2026-05-01T10:00:00Z","body":"<p>Seen it &amp; fixed</p>"},
               {"author":{"name":"Per"},"created_at":"x","body":"oops","withdrawn":true},
               {"withdrawn":"yes"}]}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_read_issue", json(R"({"issue":"acm-231"})"))),
            "ACM-231 [todo, high] Login\nType: bug\nAssignee: Ola\n\nIt breaks.\n\n"
            "Acceptance criteria:\n- Works\n- Is fast\n\n"
            "— Kari at 2026-05-01T10:00:00Z:\nSeen it & fixed\n\n— someone at :\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/issues/ACM-231", "GET /api/v1/issues/ACM-231/comments"}));

  // Answers without content still give a readable issue made of defaults. The sections for
  // criteria and comments are left out altogether when they would be empty.
  answer(R"([{"status":200,"json":{}},{"status":200,"json":null}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_read_issue", json(R"({"issue":7})"))),
            "? [?, none] \nType: ?\nAssignee: nobody\n\n(no description)");
  // Nothing is scripted here, so the "Not found" is the fake's own answer for a key it does not
  // have.
  EXPECT_EQ(outside(vendra.call("b1", "vendra_read_issue", json(R"({"issue":"ACM-404"})"))),
            "error: Vendra has no such thing in this workspace: Not found");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_read_issue", json(R"({})"))),
            "error: `issue` is Vendra's key, like ACM-231, not «»");
}

TEST_F(VendraTest, MyTimeByDayWithTheTimer) {
  // The minutes add up to 90 + 30 + 45 + 15 = 180, hence 3h. Entries are grouped by day and the
  // days sorted, with the entry that has no day under "?" at the end. The label is the issue key,
  // else the subject, else empty, and an empty note gets no brackets.
  answer(R"([{"status":200,"json":{"data":[
               {"minutes":90,"spent_on":"2026-05-13","issue":"ACM-1","title":"Login","note":"review"},
               {"minutes":30,"issue":"ACM-2","title":"Docs"},
               {"minutes":45,"spent_on":"2026-05-12","subject":"Meeting","note":""},
               {"minutes":15,"spent_on":"2026-05-13","title":"Mail"}]}},
             {"status":200,"json":{"data":{"issue":"ACM-1","started_at":"09:12"}}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_time", json(R"({"from":" 2026-05-12 ","to":"2026-05-13"})"))),
            "Time you logged from 2026-05-12 to 2026-05-13: 3h\n"
            "2026-05-12:\n  45m Meeting — \n"
            "2026-05-13:\n  1h 30m ACM-1 — Login (review)\n  15m  — Mail\n"
            "?:\n  30m ACM-2 — Docs\n"
            "A timer is running on ACM-1 since 09:12.");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET /api/v1/time-entries?mine=1&from=2026-05-12&to=2026-05-13&per_page=100&page=1",
                                      "GET /api/v1/timer"}));

  // Defaults to today, from later than to passes unchanged, a failing timer is ignored.
  fake::reset(service.url());
  // Neither "May" nor the number 5 is a date, so both ends fall back to the injected today,
  // 2026-05-14. The timer is only an extra line, so its error must not cost the user the list of
  // hours.
  answer(R"([{"status":200,"json":{"data":[]}},{"status":500,"json":{"message":"timer down"}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_time", json(R"({"from":"May","to":5})"))),
            "Time you logged from 2026-05-14 to 2026-05-14: 0m");
  answer(R"([{"status":200,"json":{"data":[]}}])");
  EXPECT_EQ(outside(vendra.call("b1", "vendra_my_time", json(R"({"from":"2026-05-20","to":"2026-05-01"})"))),
            "Time you logged from 2026-05-20 to 2026-05-01: 0m");
  EXPECT_EQ(targets().back(), "GET /api/v1/timer");
}

TEST_F(VendraTest, CallRefusesWriteToolsAndStrangers) {
  // call() serves only the reading tools. Any other name that starts with vendra_ gets the
  // approval message, even one that does not exist, and a name with another prefix is reported as
  // unknown. The empty record below shows that none of them sent anything.
  EXPECT_EQ(message_of(vendra.call("b1", "vendra_comment", json(R"({"issue":"ACM-1","body":"x"})"))),
            "vendra_comment waits for the user's approval");
  EXPECT_EQ(message_of(vendra.call("b1", "vendra_frobnicate", json("{}"))), "vendra_frobnicate waits for the user's approval");
  EXPECT_EQ(message_of(vendra.call("b1", "github_search", json("{}"))), "unknown tool github_search");
  EXPECT_TRUE(targets().empty());
}

TEST_F(VendraTest, RefuseDescribeAndTitleOffline) {
  const std::string bad_key = "`issue` is Vendra's key, like ACM-231, not «ACM»";
  const std::string list = "`status` is one of backlog, todo, in_progress, in_review, on_hold, done, canceled";
  struct Case {
    std::string tool;
    std::string args;
    std::optional<std::string> reason;
  };
  // refuse() looks at the key and the status before the user is asked. A missing duration or body
  // passes here, as the rows with only an issue show, and is caught by execute() instead. A null
  // reason means that there is no objection.
  const std::vector<Case> refusals = {
      {"vendra_set_status", R"({"issue":"ACM-231","status":"Done"})", list},
      {"vendra_set_status", R"({"issue":"ACM-231","status":"done"})", std::nullopt},
      {"vendra_set_status", R"({"issue":"ACM","status":"done"})", bad_key},
      {"vendra_set_status", R"({"issue":"ACM-231"})", "missing `status`"},
      {"vendra_log_time", R"({"issue":"ACM-231"})", std::nullopt},
      {"vendra_log_time", R"({"issue":"ACM"})", bad_key},
      {"vendra_comment", R"({"issue":"ACM-231"})", std::nullopt},
      {"vendra_comment", R"({"issue":"ACM","body":"x"})", bad_key},
      {"vendra_search", R"({})", std::nullopt},
  };
  for (const auto& c : refusals) EXPECT_EQ(vendra.refuse("b1", c.tool, json(c.args)), c.reason) << c.tool << c.args;

  // describe() asks the service for the issue's title so that the card can name it. The key is
  // cleaned for the title, but the body is shown exactly as it was given, spaces included, because
  // that is the text that will be sent.
  answer(R"([{"status":200,"json":{"data":{"title":"Login breaks"}}}])");
  auto card = vendra.describe("b1", "vendra_comment", json(R"({"issue":"acm-231","body":" Looking at it "})"));
  EXPECT_EQ(card.title, "Comment in Vendra: ACM-231 «Login breaks»");
  EXPECT_EQ(card.body, " Looking at it ");
  EXPECT_TRUE(card.recipients.empty());
  EXPECT_FALSE(card.subject.has_value());
  // The service cannot name it: the bare key; a bad key: nothing, and no request.
  answer(R"([{"status":500,"body":""}])");
  EXPECT_EQ(vendra.describe("b1", "vendra_comment", json(R"({"issue":"ACM-231"})")).title, "Comment in Vendra: ACM-231");
  answer(R"([{"status":200,"json":{"data":{"title":5}}}])");
  EXPECT_EQ(vendra.describe("b1", "vendra_set_status", json(R"({"issue":"ACM-231","status":"done"})")).title,
            "Move ACM-231 to done in Vendra");
  // The earlier cards did send requests, so the record is not empty, and the later checks compare
  // its length with this count.
  const auto before = targets().size();
  EXPECT_EQ(vendra.describe("b1", "vendra_comment", json(R"({"issue":"ACM"})")).title, "Comment in Vendra: ");
  EXPECT_EQ(targets().size(), before);

  // Offline titles never ask the service.
  const std::vector<std::pair<std::string, std::string>> offline = {
      {R"({"tool":"vendra_comment","args":{"issue":"ACM-231"}})", "Comment in Vendra: ACM-231"},
      {R"({"tool":"vendra_log_time","args":{"issue":"ACM-231","duration":"1h 30m","note":"n"}})",
       "Log 1h 30m on ACM-231 for 2026-05-14"},
      {R"({"tool":"vendra_log_time","args":{"issue":"x","duration":3,"spent_on":" 2026-05-01"}})",
       "Log  on  for  2026-05-01"},
      {R"({"tool":"vendra_set_status","args":{"issue":"ACM-231","status":" todo"}})", "Move ACM-231 to  todo in Vendra"},
      {R"({"tool":"vendra_search","args":{}})", "vendra_search"},
  };
  for (const auto& [given, want] : offline) {
    const Json c = Json::parse(given);
    EXPECT_EQ(vendra.title_offline("b1", c["tool"].get<std::string>(), base::json::from_raw(c["args"])), want);
  }
  // A bot without a link still gets a card: the title lookup fails quietly, and the note becomes
  // the body.
  EXPECT_EQ(vendra.describe("nobody", "vendra_log_time", json(R"({"issue":"ACM-231","duration":"2h","note":"n"})")).body,
            "n");
  EXPECT_EQ(targets().size(), before);

  // Changed after the connector was built, so this also shows that the language is looked up when
  // the title is made. TearDown sets it back.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  EXPECT_EQ(vendra.title_offline("b1", "vendra_log_time", json(R"({"issue":"ACM-231","duration":"2h"})")),
            "Før 2h på ACM-231 for 2026-05-14");
}

TEST_F(VendraTest, ExecuteSendsEachWriteOnce) {
  struct Case {
    std::string tool;
    std::string args;
    std::string scripted;  // the answer, or empty for none expected
    std::string want;      // result or error
    std::string request;   // "METHOD path body", or empty when nothing may be sent
  };
  // The comment and the duration are sent as given, while spent_on and the note are trimmed. A
  // blank spent_on is still sent as "", but one of the wrong type is left out, as is a note that
  // is blank or not text. The confirmation uses the minutes and day from the answer, so "90m" is
  // reported as 1h 30m, and with an empty answer it says 0m and today's date.
  const std::vector<Case> cases = {
      {"vendra_comment", R"({"issue":"acm-231","body":" Fixed in 2.1 "})", R"({"status":201,"json":{"data":{}}})",
       "Commented on ACM-231.", R"(POST /api/v1/issues/ACM-231/comments {"body":" Fixed in 2.1 "})"},
      {"vendra_set_status", R"({"issue":"ACM-231","status":"done"})", R"({"status":200,"json":{"data":{}}})",
       "ACM-231 is done now.", R"(PATCH /api/v1/issues/ACM-231 {"status":"done"})"},
      {"vendra_log_time", R"({"issue":"ACM-231","duration":" 1h 30m ","spent_on":" 2026-05-13 ","note":"  review  "})",
       R"({"status":201,"json":{"data":{"minutes":90,"spent_on":"2026-05-13"}}})", "Logged 1h 30m on ACM-231 for 2026-05-13.",
       R"(POST /api/v1/issues/ACM-231/time {"duration":" 1h 30m ","spent_on":"2026-05-13","note":"review"})"},
      {"vendra_log_time", R"({"issue":"ACM-231","duration":"90m","spent_on":"  ","note":"   "})",
       R"({"status":201,"json":{"data":{"minutes":90}}})", "Logged 1h 30m on ACM-231 for 2026-05-14.",
       R"(POST /api/v1/issues/ACM-231/time {"duration":"90m","spent_on":""})"},
      {"vendra_log_time", R"({"issue":"ACM-231","duration":"2h","spent_on":7,"note":4})", R"({"status":201})",
       "Logged 0m on ACM-231 for 2026-05-14.", R"(POST /api/v1/issues/ACM-231/time {"duration":"2h"})"},
      {"vendra_log_time", R"({"issue":"ACM-231"})", "", "missing `duration`", ""},
      {"vendra_log_time", R"({"issue":"ACM-231","duration":"  "})", "", "missing `duration`", ""},
      {"vendra_comment", R"({"issue":"ACM-231","body":"  "})", "", "missing `body`", ""},
      {"vendra_set_status", R"({"issue":"ACM-231","status":"Done"})", "",
       "`status` is one of backlog, todo, in_progress, in_review, on_hold, done, canceled", ""},
      {"vendra_comment", R"({"issue":"ACM-","body":"x"})", "", "`issue` is Vendra's key, like ACM-231, not «ACM-»", ""},
      {"vendra_search", R"({"query":"x"})", "", "vendra_search is not carried out", ""},
      {"vendra_comment", R"({"issue":"ACM-231","body":"x"})", R"({"status":403,"json":{"message":"Read only"}})",
       "Vendra refused it: Read only. A read token cannot write; make one with write.",
       R"(POST /api/v1/issues/ACM-231/comments {"body":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    fake::reset(service.url());
    // Rows that must fail before sending have nothing scripted. Their proof is the empty record
    // checked below.
    if (!c.scripted.empty()) answer("[" + c.scripted + "]");
    const auto got = vendra.execute("b1", c.tool, json(c.args));
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
    const auto sent = requests();
    if (c.request.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      // Exactly one request, also for the row answered with 403, so a refused write is not tried
      // again. Fatal, because the next line reads the first entry.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["method"].get<std::string>() + " " + sent[0]["path"].get<std::string>() + " " +
                    sent[0]["body"].get<std::string>(),
                c.request);
    }
  }

  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // One answer for each of the three writes below, in their order. The first two have no body,
  // which is enough, since their sentences are built from the arguments alone.
  answer(R"([{"status":201},{"status":200},{"status":201,"json":{"data":{"minutes":90,"spent_on":"2026-05-14"}}}])");
  EXPECT_EQ(MUST(vendra.execute("b1", "vendra_comment", json(R"({"issue":"ACM-231","body":"x"})"))), "Kommenterte ACM-231.");
  EXPECT_EQ(MUST(vendra.execute("b1", "vendra_set_status", json(R"({"issue":"ACM-231","status":"done"})"))),
            "ACM-231 har nå status done.");
  EXPECT_EQ(MUST(vendra.execute("b1", "vendra_log_time", json(R"({"issue":"ACM-231","duration":"1h 30m"})"))),
            "Førte 1h 30m på ACM-231 for 2026-05-14.");
}

// Every answer of an unexpected shape, to every tool: a result or an error, never a throw.
TEST_F(VendraTest, AnswersOfEveryShapeNeverThrow) {
  // The first shapes replace the whole answer, and the later ones put a wrong type in the members
  // the tools read. 18446744073709551615 is the largest unsigned 64-bit number and does not fit a
  // signed one, so reading it as minutes or as a user id must not go wrong.
  const std::vector<std::string> shapes = {
      "null", "[]", "\"x\"", "3", "-1", "true", "{}", R"({"data":"x"})", R"({"data":[1,"x",null,[],{}]})",
      R"({"data":{"user":[],"title":{},"minutes":"9","spent_on":3,"issue":[]},"meta":{"last_page":"2"}})",
      R"({"data":[{"id":[],"status":1,"priority":{},"due_date":5,"spent_minutes":"x","estimate_minutes":-5,
                  "minutes":18446744073709551615,"spent_on":null,"note":7,"withdrawn":1,"author":"x"}]})",
      R"({"data":{"user":{"id":18446744073709551615},"acceptance_criteria":{"text":"x"},"assignee":1}})",
  };
  // Covers all seven tools, with vendra_my_issues twice because asking for a status takes another
  // path through it.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"vendra_my_issues", "{}"},         {"vendra_my_issues", R"({"status":"todo"})"},
      {"vendra_search", R"({"query":"x"})"}, {"vendra_read_issue", R"({"issue":"ACM-1"})"},
      {"vendra_my_time", "{}"},           {"vendra_comment", R"({"issue":"ACM-1","body":"x"})"},
      {"vendra_set_status", R"({"issue":"ACM-1","status":"done"})"},
      {"vendra_log_time", R"({"issue":"ACM-1","duration":"1h"})"},
  };
  for (const auto& shape : shapes) {
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(tool + " " + shape);
      fake::reset(service.url());
      const Json one = {{"status", 200}, {"json", Json::parse(shape)}};
      // A tool may need more than one request, such as the user first and then the issues. Several
      // copies let those later requests meet the odd shape as well, instead of a proper answer
      // from the fake.
      answer(Json::array({one, one, one, one}).dump());
      // Each tool goes through all three entry points, whether or not it belongs there: a refusal
      // is as good an outcome as a result, so the values are thrown away.
      EXPECT_NO_THROW({
        (void)vendra.call("b1", tool, json(args));
        (void)vendra.describe("b1", tool, json(args));
        (void)vendra.execute("b1", tool, json(args));
      });
    }
  }
}

TEST(VendraToday, TheLocalDateFollowsTheZone) {
  // The UTC date is taken before the two local ones. If midnight UTC passes in between, the checks
  // still hold: the eastern date can only move further ahead, and the western one then still shows
  // the earlier day.
  const auto now = std::chrono::floor<days>(system_clock::now());
  testing_support::ScopedTz east{"Pacific/Kiritimati"};  // UTC+14
  const auto east_day = local_today();
  // Replaces the first zone while that guard is still alive. local_today() has to look up the zone
  // at each call, since a remembered one would give the same date twice.
  testing_support::ScopedTz west{"Pacific/Pago_Pago"};  // UTC−11
  const auto west_day = local_today();
  // The two zones are 25 hours apart: never on the same date, and around the UTC date.
  EXPECT_NE(sys_days(east_day), sys_days(west_day));
  // At 12:00 UTC on the 14th it is 01:00 on the 14th in the west and 02:00 on the 15th in the
  // east. At 10:30 UTC it is still the 13th in the west, so either local date may equal the UTC
  // date, but neither may cross it.
  EXPECT_LE(sys_days(west_day), now);
  EXPECT_GE(sys_days(east_day), now);
}

}  // namespace
