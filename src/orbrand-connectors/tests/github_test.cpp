// The GitHub connector against tests/fakes/github.py on 127.0.0.1: every request the fake
// answered is read back from its log, so a test sees exactly what went over the wire.

#include "orbrand_connectors/github.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/characters.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/http_fake.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"
#include "peer_endings.hpp"
#include "rest_testing.hpp"

namespace {

using base::json::Value;
using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;
using namespace orbrand_connectors::github;
namespace fake = testing_support::http_fake;
using rest_testing::Bots;
using rest_testing::header;
using rest_testing::project_version;

// The connector takes its arguments as base::json::Value, while the fake's scripts and its log are
// nlohmann ordered_json. Crossing from one to the other goes through text, as when a recorded
// issue is dumped and parsed again here before issue_line reads it.
Value json(std::string_view text) { return MUST(Value::parse(text)); }

// Member order matters. github is built from vault and bots, so it is declared after both and
// destroyed before them, and github_fake comes first so that it outlives the environment override
// and the connector pointing at it. SetUp runs only after github is constructed, so the connector
// must look up ORBRAND_GITHUB_API when it sends and not when it is built.
class GitHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    // A failed ASSERT returns from SetUp at once, so the address is taken from the fake only once
    // it is known to be running.
    ASSERT_TRUE(github_fake.ok()) << github_fake.error();
    api.emplace("ORBRAND_GITHUB_API", github_fake.url().c_str());
    MUST(vault->set(vault_service, "ann", "tok-ann"));
    // The way from a bot to its token has two steps: bot b1 has the account ann, and the vault
    // holds tok-ann under that account. Tests break either step on purpose: bot nobody has no
    // account, and b2 has an account that the vault holds nothing for.
    bots->accounts["b1"] = "ann";
  }
  // The language is one global shared by the whole process, and the test for draft releases
  // switches it to Norwegian. Without this reset, tests that run later in the same process would
  // compare English texts with Norwegian ones.
  void TearDown() override { orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En); }

  // Queues answers, oldest first, each a JSON object of the fake's script.
  void answer(std::string_view answers) { fake::script(github_fake.url(), std::string(answers)); }

  // What the fake received since it started or was last reset, oldest first.
  std::vector<Json> requests() const { return rest_testing::requests(github_fake.url()); }
  // "METHOD target" of each request.
  std::vector<std::string> targets() const { return rest_testing::targets(github_fake.url()); }
  std::string outside_text(const base::Result<Outcome>& got) { return rest_testing::outside_text(got, "github"); }
  // A result that should have failed but did not comes back as "ok: " and its text, so the
  // comparison fails and shows what the tool said, with no attempt to read an error that is not
  // there.
  std::string error_of(const base::Result<Outcome>& got) { return got ? "ok: " + got.value().text() : got.error().message(); }

  // With nothing scripted, the fake answers GET /user with this login. The first test relies on
  // that when it calls profile_login before it queues an answer.
  testing_support::FakeService github_fake{"github", {"--login", "ann"}};
  // Optional because the override can only be made once the fake has an address that SetUp has
  // checked.
  std::optional<testing_support::ScopedEnv> api;
  std::shared_ptr<orbrand_vault::Memory> vault = std::make_shared<orbrand_vault::Memory>();
  std::shared_ptr<Bots> bots = std::make_shared<Bots>();
  GitHub github{vault, bots};
};

TEST_F(GitHubTest, EveryRequestCarriesTheTokenTheVersionAndTheApiHeaders) {
  // The pasted token has blanks and line breaks around it, and the header below must read exactly
  // "Bearer tok-pasted", so profile_login trims it before use. The 201 answer is queued after this
  // call, otherwise GET /user would take it.
  EXPECT_EQ(MUST(profile_login(" \n tok-pasted \n ")), "ann");
  answer(R"([{"status":201,"json":{"html_url":"https://example.test/c/1"}}])");
  MUST(github.execute("b1", "github_comment", json(R"({"repo":"octo/website","number":7,"body":"Thanks!"})")));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(header(request, "Accept"), "application/vnd.github+json");
    EXPECT_EQ(header(request, "X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(header(request, "User-Agent"), "orbrandd/" + project_version());
    // Some HTTP clients add "Expect: 100-continue" by themselves before sending a body. The
    // connector must send no such header, with a body or without one.
    EXPECT_EQ(header(request, "Expect"), "(absent)");
  }
  EXPECT_EQ(sent[0]["path"], "/user");
  EXPECT_EQ(header(sent[0], "Authorization"), "Bearer tok-pasted");
  // A request without a body names no content type. The POST below has one, and there the type is
  // application/json.
  EXPECT_EQ(header(sent[0], "Content-Type"), "(absent)");
  EXPECT_EQ(sent[0]["body"], "");
  EXPECT_EQ(sent[1]["method"], "POST");
  EXPECT_EQ(sent[1]["path"], "/repos/octo/website/issues/7/comments");
  EXPECT_EQ(header(sent[1], "Authorization"), "Bearer tok-ann");
  EXPECT_EQ(header(sent[1], "Content-Type"), "application/json");
  EXPECT_EQ(sent[1]["body"], R"({"body":"Thanks!"})");
  EXPECT_EQ(user_agent(), "orbrandd/" + project_version());
}

TEST_F(GitHubTest, AnswersBecomeValuesOrTheErrorTextForTheirStatus) {
  // The six characters of "<html>" and 497 times "å" make 1000 bytes but only 503 characters. A
  // cut at 300 characters keeps 294 of the "å" and is 594 bytes long, so a cut that counted bytes
  // would give a visibly shorter text.
  std::string page = "<html>";
  while (page.size() < 1000) page += "å";  // two bytes each: the cut counts characters
  const std::string page_start = std::string(base::first_characters(page, 300));
  struct Case {
    std::string name;
    std::string answer;  // one scripted answer
    std::string want;    // "= JSON" for a value, else the error text
  };
  // The status picks the text. 401 has one fixed sentence whatever the body says, while 403 and
  // 404 add a hint about the token's reach to what GitHub said. Other failures show the status and
  // what GitHub said, with no hint. What GitHub said is the body's `message` when that is a text,
  // even an empty one. Otherwise it is the raw body, as with a number for `message` or an array
  // for the body. A successful answer with a blank body becomes JSON null.
  const std::vector<Case> cases = {
      {"401 whatever the body", R"({"status":401,"json":{"message":"Requires authentication"}})",
       "GitHub does not take the token any more: make a new one and connect GitHub again in the bot's settings."},
      {"404 with GitHub's message", R"({"status":404,"json":{"message":"Not Found"}})",
       "GitHub answered 404 Not Found: Not Found. The token may not reach that repository, or not with that "
       "permission."},
      {"403 plain text", R"({"status":403,"body":"no"})",
       "GitHub answered 403 Forbidden: no. The token may not reach that repository, or not with that permission."},
      {"422 shows the message, not the list",
       R"({"status":422,"json":{"message":"Validation Failed","errors":[{"code":"invalid"}]}})",
       "GitHub answered 422 Unprocessable Entity: Validation Failed"},
      {"502 HTML page cut at 300 characters", Json({{"status", 502}, {"body", page}}).dump(),
       "GitHub answered 502 Bad Gateway: " + page_start},
      {"message a number", R"({"status":500,"body":"{\"message\": 5}"})",
       "GitHub answered 500 Internal Server Error: {\"message\": 5}"},
      {"body an array", R"({"status":400,"body":"[\"a\"]"})", "GitHub answered 400 Bad Request: [\"a\"]"},
      {"empty message counts", R"({"status":409,"json":{"message":""}})", "GitHub answered 409 Conflict: "},
      {"a code without a phrase", R"({"status":599,"body":"odd"})", "GitHub answered 599 <unknown status code>: odd"},
      {"204", R"({"status":204})", "= null"},
      {"empty 200", R"({"status":200,"body":""})", "= null"},
      {"blank 200", R"({"status":200,"body":" \n "})", "= null"},
      {"200 JSON", R"({"status":200,"json":{"a":[1,"é"]}})", R"(= {"a":[1,"é"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("[" + c.answer + "]");
    const auto got = request("tok", Method::Get, "anything", std::nullopt);
    // The leading "= " lets one column hold both kinds of result. What follows it is the exact
    // JSON dump, so the "é" must come out as it is and not as an escape.
    if (c.want.starts_with("= ")) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value().dump(), c.want.substr(2));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // A 200 whose body is not JSON is an error and not a null. Only the prefix is compared, because
  // the rest of the text comes from further down and is not the connector's to fix.
  answer(R"([{"status":200,"body":"{not json"}])");
  const auto broken = request("tok", Method::Get, "anything", std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("GitHub: ")) << broken.error().message();
}

TEST_F(GitHubTest, TheBaseIsTakenAsSetAndAFailureToSendIsNamed) {
  {
    // The base is joined to the target as it stands. A base that ends in a slash therefore gives
    // "//user", and no slash is taken away or collapsed. Whoever sets the variable must leave the
    // last slash out.
    testing_support::ScopedEnv slash("ORBRAND_GITHUB_API", (github_fake.url() + "/").c_str());
    (void)profile_login("tok");
  }
  EXPECT_EQ(targets(), std::vector<std::string>{"GET //user"});

  testing_support::ScopedEnv empty("ORBRAND_GITHUB_API", "");
  const auto got = profile_login("tok");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("GitHub: ")) << got.error().message();

  // A token with a line break would write a header of its own: it is not sent at all.
  testing_support::ScopedEnv back("ORBRAND_GITHUB_API", github_fake.url().c_str());
  const auto injected = request("tok\r\nX-Evil: 1", Method::Get, "user", std::nullopt);
  ASSERT_FALSE(injected.ok());
  EXPECT_TRUE(injected.error().message().starts_with("GitHub: "));
  // The one request is the "//user" from the start of the test. Neither of the two failed calls
  // after it reached the fake.
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(GitHubTest, ProfileLoginNeedsALoginText) {
  // Only the type of `login` is checked. A missing field, a number or an answer that is an array
  // all give the same error, while a text passes even when it is empty.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":200,"json":{"login":""}})", "= "},
      {R"({"status":200,"json":{"id":1}})", "GitHub did not say whose token it is"},
      {R"({"status":200,"json":{"login":7}})", "GitHub did not say whose token it is"},
      {R"({"status":200,"json":["ann"]})", "GitHub did not say whose token it is"},
  };
  for (const auto& [scripted, want] : cases) {
    SCOPED_TRACE(scripted);
    answer("[" + scripted + "]");
    const auto got = profile_login("tok");
    EXPECT_EQ(got ? "= " + got.value() : got.error().message(), want);
  }
}

TEST_F(GitHubTest, WithoutAConnectionOrATokenNothingIsSent) {
  bots->accounts["b2"] = "gone";  // connected, but the vault has no item for it
  // This one object holds every argument that a reading tool insists on. With one missing, that
  // tool would stop at its argument error, and the error about the connection would go untested.
  const Value reading = json(R"({"repo":"octo/website","number":7,"query":"x","from":"1.0"})");
  // The same for the writing tools. The label in `add` is needed for another reason: github_label
  // with nothing to add or remove succeeds without looking for a token, so without it this test
  // would get a success for that tool.
  const Value writing = json(R"({"repo":"octo/website","number":7,"body":"b","title":"t","tag":"v1","add":["a"]})");
  // Going through tools() means that a tool added later is tested here too. If it needs an
  // argument that neither object holds, its argument error will fail this test until the object
  // gets it.
  for (const auto& tool : github.tools()) {
    SCOPED_TRACE(tool.name);
    const bool reads = tool.klass == orbrand_policy::ActionClass::Read;
    for (const auto& [bot, want] : {std::pair<std::string, std::string>{"nobody", "the bot is not connected to GitHub"},
                                    {"b2", "no GitHub token in the keyring: connect GitHub again"}}) {
      if (reads) {
        EXPECT_EQ(error_of(github.call(bot, tool.name, reading)), want);
      } else {
        const auto got = github.execute(bot, tool.name, writing);
        EXPECT_EQ(got ? got.value() : got.error().message(), want);
      }
    }
  }
  // available_for looks at the account only. b2 counts as available although its token is gone,
  // and that loss first shows as an error when a tool is used.
  EXPECT_FALSE(github.available_for("nobody"));
  EXPECT_TRUE(github.available_for("b2"));
  EXPECT_TRUE(requests().empty());
}

// The file holds one tool a line, in the order of tools(), with the keys name, class, description
// and schema. The comparison is of exact text, so a change in wording, in key order or in the
// order of the tools needs the same change in the file.
TEST_F(GitHubTest, TheToolsAreTheGoldenCatalogue) {
  std::ifstream in(testing_support::source_dir() / "src/orbrand-connectors/tests/github_tools.jsonl");
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) golden.push_back(line);
  const auto tools = github.tools();
  std::vector<std::string> written;
  for (const auto& tool : tools) {
    // The catalogue knows two classes only: whatever is not Read is written as "send".
    const std::string klass = tool.klass == orbrand_policy::ActionClass::Read ? "read" : "send";
    written.push_back(R"({"name":)" + Value(tool.name).dump() + R"(,"class":")" + klass + R"(","description":)" +
                      Value(tool.description).dump() + R"(,"schema":)" + tool.schema.dump() + "}");
  }
  EXPECT_EQ(written, golden);
  // This is an ASSERT because the next line indexes the list. A new tool needs a new number here
  // as well as a new line in the file.
  ASSERT_EQ(tools.size(), 12u);
  EXPECT_EQ(tools[0].schema.dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(github.tools(), tools);
  EXPECT_EQ(github.id(), "github");
  EXPECT_EQ(github.label(), "GitHub");
}

TEST(GitHubArguments, RepoAndNumber) {
  // The text is trimmed before it is checked, and the error quotes the trimmed form: " octo/a b "
  // appears as «octo/a b». A good value has one slash, something on both sides of it, and a name
  // that is not "..", which would climb in the URL path. An owner of 40 characters is too long. A
  // blank text, another type or arguments that are not an object count as a missing `repo`, not as
  // a badly written one.
  const std::pair<std::string, std::string> repos[] = {
      {R"({"repo":" octo/website "})", "= octo/website"},
      {R"({"repo":"Octo-9/web_site.v2"})", "= Octo-9/web_site.v2"},
      {R"({"repo":"octo"})", "`repo` is the owner and the name, like octo/website, not «octo»"},
      {R"({"repo":"octo/web/site"})", "`repo` is the owner and the name, like octo/website, not «octo/web/site»"},
      {R"({"repo":")" + std::string(40, 'o') + R"(/x"})",
       "`repo` is the owner and the name, like octo/website, not «" + std::string(40, 'o') + "/x»"},
      {R"({"repo":"octo/.."})", "`repo` is the owner and the name, like octo/website, not «octo/..»"},
      {R"({"repo":" octo/a b "})", "`repo` is the owner and the name, like octo/website, not «octo/a b»"},
      {R"({"repo":"octo/"})", "`repo` is the owner and the name, like octo/website, not «octo/»"},
      {R"({"repo":"  "})", "missing `repo`"},
      {R"({"repo":3})", "missing `repo`"},
      {R"({})", "missing `repo`"},
      {R"([])", "missing `repo`"},
  };
  for (const auto& [args, want] : repos) {
    SCOPED_TRACE(args);
    const auto got = repo(json(args));
    EXPECT_EQ(got ? "= " + got.value() : got.error().message(), want);
  }
  // A number may be a JSON number or a text. From a text the blanks around it and the leading "#"
  // signs are dropped, so "##7" is 7. One "+" is accepted but two are not. The range is 1 to
  // 18446744073709551615, the largest 64-bit value, and one more than that is refused and does not
  // wrap round to 0. Zero, negative numbers and fractions are refused too, all with the same
  // message as a missing number.
  const std::pair<std::string, std::optional<std::uint64_t>> numbers[] = {
      {R"({"number":"#12"})", 12},  {R"({"number":" 12 "})", 12}, {R"({"number":"+12"})", 12},
      {R"({"number":12})", 12},     {R"({"number":"##7"})", 7},   {R"({"number":"18446744073709551615"})", UINT64_MAX},
      {R"({"number":"0"})", {}},    {R"({"number":0})", {}},      {R"({"number":"12a"})", {}},
      {R"({"number":"-3"})", {}},   {R"({"number":-3})", {}},     {R"({"number":12.5})", {}},
      {R"({"number":"++1"})", {}},  {R"({"number":"18446744073709551616"})", {}},
      {R"({"number":null})", {}},   {R"({})", {}},
  };
  for (const auto& [args, want] : numbers) {
    SCOPED_TRACE(args);
    const auto got = number(json(args));
    if (want) {
      EXPECT_EQ(MUST(got), *want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "missing `number`, the issue's or pull request's number");
    }
  }
}

TEST(GitHubArguments, PathSegmentsAndLabelNames) {
  // The result has to stay a single path segment, so "/" becomes %2F and a branch such as
  // feature/x does not turn into two segments. "." and ".." give an empty text, because a URL
  // parser would resolve them and move to another path, while "..." has no such meaning and
  // passes. Other characters are encoded byte by byte in UTF-8, so "ø" becomes %C3%B8.
  const std::pair<std::string, std::string> cases[] = {
      {"feature/x", "feature%2Fx"}, {"needs review", "needs%20review"}, {"v1.0", "v1.0"},
      {".", ""},                    {"..", ""},                         {"...", "..."},
      {"a#b?c%d", "a%23b%3Fc%25d"}, {"ø", "%C3%B8"},                    {"{x}|^`\\\"<>", "%7Bx%7D|%5E%60%5C%22%3C%3E"},
      {"tab\tdel\x7f", "tab%09del%7F"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(encode(text), want) << text;
}

TEST_F(GitHubTest, MaxPerToolAndTheQueryStringsOfUrlSearchParams) {
  REQUIRE_PROGRAM("/usr/bin/node");
  struct Case {
    std::string tool;
    std::string args;
    // These are kept as an ordered object, because the order of the pairs is part of the query
    // text that is compared.
    Json pairs;  // what URLSearchParams must write for the request's query
  };
  // A `max` that is a whole number is held between 1 and the tool's limit: 0 gives 1, and 500
  // gives 100 for issues. A text such as "10" or a fraction such as 2.5 is ignored, and the tool's
  // default is used, 30 for issues and 20 for search. `state` must match exactly, so "Closed"
  // falls back to open. Labels may be a list or a text with commas, and each is trimmed and
  // dropped when blank: "a, b ," gives "a,b". A blank `since` is still sent, as an empty value.
  const std::vector<Case> cases = {
      {"github_list_issues", R"({"repo":"octo/website","max":0})",
       {{"state", "open"}, {"sort", "updated"}, {"per_page", "1"}}},
      {"github_list_issues", R"({"repo":"octo/website","max":500,"state":"Closed"})",
       {{"state", "open"}, {"sort", "updated"}, {"per_page", "100"}}},
      {"github_list_issues",
       R"({"repo":"octo/website","max":"10","state":"all","labels":["urgent"," help wanted "],"since":" 2024-05-01T00:00:00Z "})",
       {{"state", "all"}, {"sort", "updated"}, {"per_page", "30"}, {"labels", "urgent,help wanted"}, {"since", "2024-05-01T00:00:00Z"}}},
      {"github_list_issues", R"({"repo":"octo/website","labels":"a, b ,","since":"  ","max":2.5})",
       {{"state", "open"}, {"sort", "updated"}, {"per_page", "30"}, {"labels", "a,b"}, {"since", ""}}},
      {"github_search", R"({"query":" is:open label:urgent ","repo":"octo/website"})",
       {{"q", "is:open label:urgent repo:octo/website"}, {"per_page", "20"}}},
      {"github_search", R"({"query":"ü & = + ~*","max":99})", {{"q", "ü & = + ~*"}, {"per_page", "50"}}},
      {"github_commits", R"({"repo":"octo/website","max":250,"to":" feature/x "})",
       {{"per_page", "100"}, {"sha", "feature/x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The log is emptied for every case, so the last request found below belongs to this case.
    // What the tool makes of the empty list does not matter here.
    fake::reset(github_fake.url());
    answer(R"([{"status":200,"json":[]}])");
    (void)github.call("b1", c.tool, json(c.args));
    // With -e there is no script file, so the first argument after the code is process.argv[1].
    // Node writes the query from the same pairs, which makes its own URLSearchParams the judge of
    // spaces, "&", "~", "*" and letters outside ASCII.
    const auto oracle = testing_support::run(
        {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams(JSON.parse(process.argv[1])).toString())",
         c.pairs.dump()});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const auto sent = targets();
    ASSERT_FALSE(sent.empty());
    const std::string& target = sent.back();
    // If the target had no "?", find would give npos, and npos + 1 is 0. The whole target would
    // then be compared and the case would fail, with no exception thrown.
    EXPECT_EQ(target.substr(target.find('?') + 1), oracle.out);
  }
  EXPECT_EQ(max(json(R"({"max":0})")), 1u);
  // A negative number is not raised to 1 as zero is. It counts as no usable value and gives the
  // default of 20.
  EXPECT_EQ(max(json(R"({"max":-4})")), 20u);
  EXPECT_EQ(max(json(R"({"max":50})")), 50u);
  // A query writes a space as "+", while encode writes %20 in a path. The two must not be swapped,
  // since "+" in a path is a plain plus sign.
  EXPECT_EQ(query({{"q", "a b/c"}}), "q=a+b%2Fc");
}

TEST_F(GitHubTest, ArgumentErrorsComeBeforeAnyRequestInTheirOrder) {
  // The arguments hold nothing but a bad number, so each reading tool must name its first missing
  // argument before it comes to the number. A github_ name that is not a reading tool gets the
  // text about approval, even when no such tool exists. A name without that prefix is an unknown
  // tool.
  const std::pair<std::string, std::string> cases[] = {
      {"github_list_issues", "missing `repo`"},
      {"github_read_issue", "missing `repo`"},
      {"github_search", "missing `query`"},
      {"github_commits", "missing `repo`"},
      {"github_releases", "missing `repo`"},
      {"github_comment", "github_comment waits for the user's approval"},
      {"github_anything", "github_anything waits for the user's approval"},
      {"gitlab_list", "unknown tool gitlab_list"},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(error_of(github.call("b1", tool, json(R"({"number":"x"})"))), want);
  EXPECT_EQ(error_of(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":"x"})"))),
            "missing `number`, the issue's or pull request's number");
  // `repo` is optional for a search, but once given it must be good: a blank one is an error and
  // does not widen the search to all of GitHub. The query is checked first, so the next case names
  // the query and not the bad repo.
  EXPECT_EQ(error_of(github.call("b1", "github_search", json(R"({"query":"x","repo":""})"))), "missing `repo`");
  EXPECT_EQ(error_of(github.call("b1", "github_search", json(R"({"query":"  ","repo":"bad"})"))), "missing `query`");
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitHubTest, IssueLinesListsAndSearch) {
  const std::string issue =
      R"({"number":12,"state":"open","title":"Crash on start","user":{"login":"ops-bot"},"labels":[{"name":"urgent"},{"name":"ui"}],"comments":3,"updated_at":"2024-05-01T10:00:00Z","repository_url":"https://api.github.com/repos/octo/website"})";
  // This one has nothing optional filled in. Without a user it says "someone", without labels that
  // part of the line goes, and the mere presence of `pull_request`, even as an empty object, turns
  // "issue" into "PR".
  const std::string bare =
      R"({"number":13,"state":"closed","title":"Typo","user":null,"labels":[],"comments":0,"updated_at":"2024-05-02T10:00:00Z","pull_request":{}})";
  answer(R"([{"status":200,"json":[)" + issue + "," + bare + R"(]},{"status":200,"json":{"total_count":1,"items":[)" +
         issue + "]}}]");
  EXPECT_EQ(outside_text(github.call("b1", "github_list_issues", json(R"({"repo":"octo/website"})"))),
            "#12 [issue, open] Crash on start — by ops-bot — labels: urgent, ui — 3 comments — updated "
            "2024-05-01T10:00:00Z\n"
            "#13 [PR, closed] Typo — by someone — 0 comments — updated 2024-05-02T10:00:00Z");
  // A search can span repositories, so each line starts with the repository, taken from the end of
  // `repository_url`. The list above leaves it out, as its caller already named the repository.
  EXPECT_EQ(outside_text(github.call("b1", "github_search", json(R"({"query":"crash"})"))),
            "octo/website#12 [issue, open] Crash on start — by ops-bot — labels: urgent, ui — 3 comments — updated "
            "2024-05-01T10:00:00Z");
  // Missing fields do not stop a line from being written: a missing number prints as null and a
  // missing text as nothing.
  EXPECT_EQ(issue_line(json("{}")), "#null [issue, ]  — by someone — null comments — updated ");
  // Only objects with a text in `name` count. The bare "b" and the number 3 are skipped.
  EXPECT_EQ(names(json(R"([{"name":"a"},"b",{"name":3},{"name":"c"}])")), "a, c");

  answer(R"([{"status":200,"json":[{"full_name":"octo/website","private":true,"open_issues_count":4,"description":"Site"},
             {"full_name":"octo/cli","private":"yes","open_issues_count":0,"description":null}]}])");
  // Only a JSON true makes a repository private, so the text "yes" reads as public. An empty
  // description leaves the separator at the end of the line.
  EXPECT_EQ(outside_text(github.call("b1", "github_list_repos", json("{}"))),
            "octo/website — private — 4 open issues and PRs — Site\nocto/cli — public — 0 open issues and PRs — ");
  EXPECT_EQ(targets()[0], "GET /repos/octo/website/issues?state=open&sort=updated&per_page=30");
  EXPECT_EQ(targets()[2], "GET /user/repos?per_page=50&sort=pushed");
}

TEST_F(GitHubTest, EmptyOrOddAnswersGiveTheFallbackText) {
  const std::pair<std::string, std::string> cases[] = {
      {"github_list_repos", "No repositories."}, {"github_list_issues", "No issues or pull requests."},
      {"github_search", "Nothing found."},       {"github_commits", "No commits."},
      {"github_releases", "No releases."},
  };
  // These are an empty list, an object whose lists have the wrong type, and null. To each tool
  // they all mean that there is nothing to show, not that something failed.
  for (const auto& body : {std::string("[]"), std::string(R"({"items":7,"commits":{}})"), std::string("null")}) {
    for (const auto& [tool, fallback] : cases) {
      SCOPED_TRACE(tool + " " + body);
      answer(R"([{"status":200,"json":)" + body + "}]");
      EXPECT_EQ(outside_text(github.call("b1", tool, json(R"({"repo":"octo/website","query":"x"})"))), fallback);
    }
  }
  // Only blank text falls back; one visible character keeps its spaces.
  EXPECT_EQ(std::get<Outcome::Outside>(external(" \n ", "No commits.").variant()).text, "No commits.");
  EXPECT_EQ(std::get<Outcome::Outside>(external(" x ", "No commits.").variant()).text, " x ");
}

TEST_F(GitHubTest, ReadIssueWithItsCommentsOldestFirst) {
  // Longer than the 8000 characters that the issue's own text may take. The second comment has
  // 4001, one over its limit of 4000. A cut text ends in "…", and the mark comes on top of the
  // limit.
  const std::string long_body(9000, 'b');
  answer(R"([{"status":200,"json":{"title":"Crash","state":"closed","state_reason":"completed","user":{"login":"ann"},
      "labels":[{"name":"bug"}],"created_at":"2024-01-01T00:00:00Z","body":")" +
         long_body + R"("}},
    {"status":200,"json":[{"user":{"login":"bo"},"created_at":"2024-01-02T00:00:00Z","body":"  first  "},
                          {"user":null,"created_at":"2024-01-03T00:00:00Z","body":")" +
         std::string(4001, 'c') + R"("},{"body":null}]}])");
  // The tool sends two requests, first the issue and then its comments, so the answers are queued
  // in that order. A `max` of 500 is brought down to 100 and sets the page size for the comments
  // only.
  const std::string text = outside_text(github.call("b1", "github_read_issue", json(R"({"repo":"octo/website","number":"#7","max":500})")));
  EXPECT_EQ(text, "octo/website#7: Crash\nState: closed (completed)\nBy: ann\nLabels: bug\nCreated: 2024-01-01T00:00:00Z\n\n" +
                      std::string(8000, 'b') + "…" + "\n\n— bo at 2024-01-02T00:00:00Z:\nfirst" +
                      "\n\n— someone at 2024-01-03T00:00:00Z:\n" + std::string(4000, 'c') + "…" +
                      "\n\n— someone at :\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /repos/octo/website/issues/7",
                                                 "GET /repos/octo/website/issues/7/comments?per_page=100"}));

  answer(R"([{"status":200,"json":{"title":"Blank","state":"open","body":null,"labels":"x"}},{"status":200,"json":{}},
             {"status":200,"json":{"title":"Spaces","state":"open","body":"   "}},{"status":200,"json":[]}])");
  // A `body` of null gives "(no text)", but a body of blanks is trimmed to nothing and leaves the
  // place empty, as the next check shows. Comments that are not a list are read as no comments.
  EXPECT_EQ(outside_text(github.call("b1", "github_read_issue", json(R"({"repo":"octo/website","number":8})"))),
            "octo/website#8: Blank\nState: open\nBy: someone\nLabels: \nCreated: \n\n(no text)");
  EXPECT_EQ(outside_text(github.call("b1", "github_read_issue", json(R"({"repo":"octo/website","number":9})"))),
            "octo/website#9: Spaces\nState: open\nBy: someone\nLabels: \nCreated: \n\n");

  // The comments failing fails the tool.
  answer(R"([{"status":200,"json":{}},{"status":500,"json":{"message":"boom"}}])");
  EXPECT_EQ(error_of(github.call("b1", "github_read_issue", json(R"({"repo":"octo/website","number":9})"))),
            "GitHub answered 500 Internal Server Error: boom");
}

TEST_F(GitHubTest, ReadPullWithFilesAndChecksOrWithoutChecks) {
  // The slash in `sha` is there to show that the value is encoded before it goes into the path of
  // the checks: abc/def must become abc%2Fdef.
  const std::string pull =
      R"({"status":200,"json":{"title":"Faster start","state":"open","draft":true,"merged":false,"user":{"login":"ann"},
         "head":{"label":"ann:fast","sha":"abc/def"},"base":{"ref":"main"},"additions":10,"deletions":2,"changed_files":2,
         "body":"Makes it fast."}})";
  const std::string files =
      R"({"status":200,"json":[{"filename":"src/a.cpp","status":"modified","additions":8,"deletions":2},
                               {"filename":"README.md","status":"added","additions":2,"deletions":0}]})";
  const std::string head =
      "octo/website#5 (pull request): Faster start\nState: open (draft)\nBy: ann\nFrom ann:fast into main\n"
      "+10 −2 in 2 files\n\nMakes it fast.\n\nFiles:\n- src/a.cpp (modified, +8 −2)\n- README.md (added, +2 −0)";
  answer("[" + pull + "," + files +
         R"(,{"status":200,"json":{"check_runs":[{"name":"build","conclusion":"failure","status":"completed"},
                                                {"name":"lint","conclusion":null,"status":"in_progress"},{}]}}])");
  // A check shows its `conclusion`, and while that is null, as for lint, its `status`. An item
  // with neither still gets its line.
  EXPECT_EQ(outside_text(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":5})"))),
            head + "\n\nChecks:\n- build: failure\n- lint: in_progress\n- : ");
  EXPECT_EQ(targets().back(), "GET /repos/octo/website/commits/abc%2Fdef/check-runs?per_page=50");

  // The checks are an extra. When GitHub refuses them or lists none, the tool leaves the whole
  // section out and still answers with the pull request and its files.
  answer("[" + pull + "," + files + R"(,{"status":403,"json":{"message":"Resource not accessible"}}])");
  EXPECT_EQ(outside_text(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":5})"))), head);
  answer("[" + pull + "," + files + R"(,{"status":200,"json":{"check_runs":[]}}])");
  EXPECT_EQ(outside_text(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":5})"))), head);

  answer(R"([{"status":200,"json":{"merged":true,"draft":true,"title":"M","state":"closed"}},{"status":200,"json":{}}])");
  // `merged` wins over `draft` when both are true. The heading "Files:" stays even with no files
  // below it, unlike the heading for the checks.
  EXPECT_EQ(outside_text(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":6})"))),
            "octo/website#6 (pull request): M\nState: closed (merged)\nBy: someone\nFrom  into \n+null −null in null "
            "files\n\n(no text)\n\nFiles:");
  answer(R"([{"status":200,"json":{}},{"status":404,"json":{"message":"Not Found"}}])");
  // The files are not an extra: if they cannot be read, the whole tool fails, unlike with the
  // checks.
  EXPECT_TRUE(error_of(github.call("b1", "github_read_pull", json(R"({"repo":"octo/website","number":6})")))
                  .starts_with("GitHub answered 404 Not Found: Not Found."));
}

TEST_F(GitHubTest, CommitsLatestOrBetweenTwoRefs) {
  // Each sha is "c", the number padded to six digits and "ffff", so the seven characters shown are
  // exactly the part that tells the commits apart: number 51 gives c000051. The message has a
  // Windows line ending and a second paragraph, and neither may reach the one-line result. With
  // `author` null, the name comes from inside `commit`.
  Json many = Json::array();
  for (int i = 1; i <= 300; ++i)
    many.push_back({{"sha", "c" + std::string(6 - std::to_string(i).size(), '0') + std::to_string(i) + "ffff"},
                    {"commit", {{"message", "Change " + std::to_string(i) + "\r\n\nmore"}, {"author", {{"name", "Ann"}}}}},
                    {"author", nullptr}});
  answer(R"([{"status":200,"json":{"commits":)" + many.dump() + "}}]");
  const std::string text =
      outside_text(github.call("b1", "github_commits", json(R"({"repo":"octo/website","from":"1.0","max":250})")));
  EXPECT_EQ(targets().back(), "GET /repos/octo/website/compare/1.0...HEAD");
  const auto first_line = text.substr(0, text.find('\n'));
  // Comparing two refs lists the oldest commit first, and the tool keeps the last ones. Of 300
  // commits and a max of 250, the first 50 are dropped, so the text runs from number 51 to number
  // 300, with 249 line breaks between 250 lines.
  EXPECT_EQ(first_line, "c000051 Change 51 — Ann");
  EXPECT_TRUE(text.ends_with("\nc000300 Change 300 — Ann")) << text.substr(text.size() - 60);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 249);

  answer(R"([{"status":200,"json":{"commits":[]}}])");
  (void)github.call("b1", "github_commits", json(R"({"repo":"octo/website","from":" feature/x ","to":"v2.0"})"));
  // Both refs are trimmed and encoded one by one, and the three dots between them stay as they
  // are. Without `to`, as above, the comparison ends at HEAD.
  EXPECT_EQ(targets().back(), "GET /repos/octo/website/compare/feature%2Fx...v2.0");

  answer(R"([{"status":200,"json":[{"sha":"0123456789","commit":{"message":"Fix it"},"author":{"login":"ann"}},
             {"sha":"abc","commit":{"author":{"name":"Bo"}}},{}]}])");
  // GitHub's login is preferred to the name inside the commit, and with neither the line says
  // "someone". The second line starts with two spaces because a sha of fewer than seven characters
  // prints as nothing, the same as a missing one.
  EXPECT_EQ(outside_text(github.call("b1", "github_commits", json(R"({"repo":"octo/website"})"))),
            "0123456 Fix it — ann\n  — Bo\n  — someone");
  EXPECT_EQ(targets().back(), "GET /repos/octo/website/commits?per_page=50");
}

TEST_F(GitHubTest, ReleasesAreBlocksSeparatedByABlankLine) {
  answer(R"([{"status":200,"json":[
      {"tag_name":"v2","name":"Two","draft":true,"prerelease":true,"created_at":"2024-02-01","body":")" +
         std::string(700, 'n') + R"("},
      {"tag_name":"v1","name":"One","prerelease":true,"published_at":"2024-01-01","created_at":"2023-12-31","body":null},
      {"tag_name":"v0","name":null,"published_at":null,"created_at":"2023-01-01","body":" Notes "}]}])");
  // A draft is called a draft even if it is also a pre-release, and the date is `published_at`, or
  // `created_at` when that is null. Notes are trimmed and cut at 600 characters. Each block is its
  // heading, a line break and its notes, so the empty notes of v1 give three line breaks in a row.
  // `max` sets the page size only: all three releases are shown although it comes to 1.
  EXPECT_EQ(outside_text(github.call("b1", "github_releases", json(R"({"repo":"octo/website","max":0})"))),
            "v2 — Two — draft — 2024-02-01\n" + std::string(600, 'n') + "…\n\nv1 — One — pre-release — 2024-01-01\n\n\n" +
                "v0 —  — published — 2023-01-01\nNotes");
  EXPECT_EQ(targets().back(), "GET /repos/octo/website/releases?per_page=1");
}

TEST_F(GitHubTest, RefusalsNameTheFirstBadArgument) {
  // refuse checks the repo first, then the number, and only for tools that write and need them.
  // That is why a bad number does not matter to a draft release. Other gaps, such as an issue
  // without a title, give no refusal here and come up in execute. Reading tools are not refused,
  // even with a bad repo.
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"github_create_issue", R"({"repo":"octo"})", "`repo` is the owner and the name, like octo/website, not «octo»"},
      {"github_comment", R"({"repo":"octo/website","number":"abc"})",
       "missing `number`, the issue's or pull request's number"},
      {"github_close", R"({"number":"abc"})", "missing `repo`"},
      {"github_label", R"({"repo":"octo/website","number":3})", std::nullopt},
      {"github_create_issue", R"({"repo":"octo/website"})", std::nullopt},
      {"github_draft_release", R"({"repo":"octo/website","number":"abc"})", std::nullopt},
      {"github_list_issues", R"({})", std::nullopt},
      {"github_read_issue", R"({"repo":"octo"})", std::nullopt},
  };
  for (const auto& [tool, args, want] : cases) EXPECT_EQ(github.refuse("b1", tool, json(args)), want) << tool << args;
}

TEST_F(GitHubTest, CardsNameTheIssueWhenGitHubCanBeRead) {
  const Value comment = json(R"({"repo":"octo/website","number":7,"body":" Thanks "})");
  answer(R"([{"status":200,"json":{"title":"Crash on start"}}])");
  // describe asks GitHub for the issue so that the card can show its title to the person who
  // decides. The body is shown untrimmed, just as execute will send it.
  const auto card = github.describe("b1", "github_comment", comment);
  EXPECT_EQ(card.title, "Comment on GitHub: octo/website#7 «Crash on start»");
  EXPECT_EQ(card.body, " Thanks ");
  EXPECT_EQ(card.subject, std::nullopt);
  EXPECT_TRUE(card.recipients.empty() && card.attachments.empty() && card.flags.empty());
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /repos/octo/website/issues/7"});

  answer(R"([{"status":500,"json":{"message":"down"}},{"status":200,"json":{"title":""}}])");
  // A card must appear even when the title cannot be had. An error from GitHub, an empty title and
  // a bot without a connection all leave out the part in « » and nothing else. The last of the
  // three sends no request.
  EXPECT_EQ(github.describe("b1", "github_comment", comment).title, "Comment on GitHub: octo/website#7");
  EXPECT_EQ(github.describe("b1", "github_comment", comment).title, "Comment on GitHub: octo/website#7");
  EXPECT_EQ(github.describe("nobody", "github_comment", comment).title, "Comment on GitHub: octo/website#7");
  // Three requests by now, one for the first card and two for the next ones. The number must be
  // the same after the loop below.
  const std::size_t sent = targets().size();

  struct Case {
    std::string tool;
    std::string args;
    std::string title;
    std::optional<std::string> subject;
    std::string body;
  };
  // The card follows the same exact match on `reason` as closing does, so "Not_planned" and "
  // not_planned" are shown as a plain close. Arguments that do not parse still give a title, with
  // "#0" for the number. The tag is shown with its blanks, as it will be sent. A new issue without
  // a title has an empty subject, while a release with an empty name has none.
  const std::vector<Case> cases = {
      {"github_comment", R"({"repo":"octo/website","number":7})", "Comment on GitHub: octo/website#7", {}, ""},
      {"github_close", R"({"repo":"octo/website","number":7,"reason":"not_planned","comment":"Dup of #3"})",
       "Close as not planned on GitHub: octo/website#7", {}, "Dup of #3"},
      {"github_close", R"({"repo":"octo/website","number":7,"reason":"Not_planned"})", "Close on GitHub: octo/website#7", {}, ""},
      {"github_close", R"({"repo":"octo/website","number":7,"reason":" not_planned"})", "Close on GitHub: octo/website#7", {}, ""},
      {"github_label", R"({"repo":"octo/website","number":7,"add":"urgent, ui","remove":["wip"]})",
       "Change labels on GitHub: octo/website#7", {}, "+ urgent, ui\n− wip"},
      {"github_label", R"({"repo":"octo/website","number":7,"remove":["wip","old"]})",
       "Change labels on GitHub: octo/website#7", {}, "− wip, old"},
      {"github_label", R"({"repo":"bad","number":"x"})", "Change labels on GitHub: #0", {}, ""},
      {"github_create_issue", R"({"repo":"octo/website","title":" T ","body":"B","labels":["bug"]})",
       "Open an issue in octo/website", " T ", "B"},
      {"github_create_issue", R"({"repo":"octo/website"})", "Open an issue in octo/website", "", ""},
      {"github_draft_release", R"({"repo":"octo/website","tag":"1.2.0","name":"","target":" main "})",
       "A draft release 1.2.0 in octo/website", {}, ""},
      {"github_draft_release", R"({"repo":"octo/website","tag":" v2 ","name":"Two","body":"Notes"})",
       "A draft release  v2  in octo/website", "Two", "Notes"},
      {"github_list_issues", R"({"repo":"octo/website"})", "github_list_issues", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const auto offline = github.title_offline("b1", c.tool, json(c.args));
    EXPECT_EQ(offline, c.title);
    // For these tools describe would ask GitHub for the issue's title and upset the request count
    // checked after the loop. Their subject and body in the table are therefore not compared here,
    // and cards for labels and closing are checked below with scripted answers.
    if (c.tool == "github_comment" || c.tool == "github_close" || c.tool == "github_label") continue;
    const auto got = github.describe("b1", c.tool, json(c.args));
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.subject, c.subject);
    EXPECT_EQ(got.body, c.body);
  }
  // Offline titles and the cards of tools that name no issue make no request.
  EXPECT_EQ(targets().size(), sent);

  answer(R"([{"status":200,"json":{"title":"Crash"}},{"status":200,"json":{"title":"Crash"}}])");
  EXPECT_EQ(github.describe("b1", "github_label", json(R"({"repo":"octo/website","number":7,"add":"urgent, ui","remove":["wip"]})")).body,
            "+ urgent, ui\n− wip");
  EXPECT_EQ(github.describe("b1", "github_close", json(R"({"repo":"octo/website","number":7,"reason":"not_planned"})")).title,
            "Close as not planned on GitHub: octo/website#7 «Crash»");
}

TEST_F(GitHubTest, CommentAndCloseCarriedOut) {
  answer(R"([{"status":201,"json":{"html_url":"https://example.test/octo/website/issues/7#c1"}}])");
  EXPECT_EQ(MUST(github.execute("b1", "github_comment", json(R"({"repo":"octo/website","number":"7","body":" Hi "})"))),
            "Commented: https://example.test/octo/website/issues/7#c1");
  // A body is judged blank by its trimmed form but sent as it was written, so " Hi " keeps its
  // spaces while " " is refused as missing.
  EXPECT_EQ(requests().back()["body"], R"({"body":" Hi "})");
  EXPECT_EQ(github.execute("b1", "github_comment", json(R"({"repo":"octo/website","number":7,"body":" "})")).error().message(),
            "missing `body`");
  EXPECT_EQ(github.execute("b1", "github_comment", json(R"({"repo":"octo/website","body":"x"})")).error().message(),
            "missing `number`, the issue's or pull request's number");
  // The repo is checked before the tool's name is looked at, so an unknown tool with a bad repo is
  // told about the repo. Only with a good one does it hear that the tool is not carried out.
  EXPECT_EQ(github.execute("b1", "github_merge", json(R"({"repo":"octo"})")).error().message(),
            "`repo` is the owner and the name, like octo/website, not «octo»");
  EXPECT_EQ(github.execute("b1", "github_merge", json(R"({"repo":"octo/website"})")).error().message(),
            "github_merge is not carried out");
  EXPECT_EQ(targets().size(), 1u);

  struct Case {
    std::string args;
    std::string reason;
  };
  // Only the exact text not_planned is passed on. Another case, a blank in front, another type or
  // no reason at all closes the issue as completed.
  const Case closes[] = {{R"("reason":"not_planned")", "not_planned"}, {R"("reason":"Not_planned")", "completed"},
                         {R"("reason":" not_planned")", "completed"},  {R"("reason":7)", "completed"},
                         {R"("other":1)", "completed"}};
  for (const auto& c : closes) {
    SCOPED_TRACE(c.args);
    fake::reset(github_fake.url());
    answer(R"([{"status":200,"json":{}}])");
    EXPECT_EQ(MUST(github.execute("b1", "github_close", json(R"({"repo":"octo/website","number":7,)" + c.args + "}"))),
              "Closed octo/website#7.");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PATCH");
    EXPECT_EQ(sent[0]["path"], "/repos/octo/website/issues/7");
    EXPECT_EQ(sent[0]["body"], R"({"state":"closed","state_reason":")" + c.reason + R"("})");
  }

  // The comment goes first; when it fails, the issue stays open.
  fake::reset(github_fake.url());
  answer(R"([{"status":201,"json":{}},{"status":200,"json":{}}])");
  MUST(github.execute("b1", "github_close", json(R"({"repo":"octo/website","number":7,"comment":"Dup of #3"})")));
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /repos/octo/website/issues/7/comments",
                                                 "PATCH /repos/octo/website/issues/7"}));
  fake::reset(github_fake.url());
  answer(R"([{"status":422,"json":{"message":"Body is too long"}}])");
  // Nothing has changed on GitHub when the comment itself is refused, so this is GitHub's plain
  // error, without the "but the rest failed" wording used further on.
  EXPECT_EQ(github.execute("b1", "github_close", json(R"({"repo":"octo/website","number":7,"comment":"x"})")).error().message(),
            "GitHub answered 422 Unprocessable Entity: Body is too long");
  EXPECT_EQ(targets(), std::vector<std::string>{"POST /repos/octo/website/issues/7/comments"});
}

TEST_F(GitHubTest, AServiceThatEndsMidSendGetsTheCommentOnceAndTheOutcomeIsUnknown) {
  const std::string path = "/repos/octo/website/issues/7/comments";
  peer_endings::check({.service = "GitHub",
                       .path = path,
                       .script = [&](const Json& answers) { answer(answers.dump()); },
                       .sent = [&] {
                         // Only the POSTs to this path are counted, because the `read` step below
                         // sends a GET /user that would otherwise be taken for a second comment.
                         const auto sent = targets();
                         return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), "POST " + path));
                       },
                       .read = [&] { (void)profile_login("tok-ann"); },
                       .send = [&] {
                         return github.execute("b1", "github_comment",
                                               json(R"({"repo":"octo/website","number":7,"body":"Thanks!"})"));
                       }});
}

TEST_F(GitHubTest, LabelsAddedInOneRequestAndRemovedInOrder) {
  answer(R"([{"status":200,"json":[]},{"status":200,"json":[]},{"status":404,"json":{"message":"Label does not exist"}},
             {"status":200,"json":[]}])");
  // The added labels go in one POST, while each removal is a DELETE of its own with the label as
  // an encoded path segment. The 404 for "gone" means that the label is not on the issue, which is
  // what was asked for, so the next removal still goes out and the call succeeds.
  EXPECT_EQ(MUST(github.execute("b1", "github_label",
                                json(R"({"repo":"octo/website","number":7,"add":"urgent, ui","remove":["wip","gone","needs review"]})"))),
            "Labels changed on octo/website#7.");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["body"], R"({"labels":["urgent","ui"]})");
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST /repos/octo/website/issues/7/labels",
                                                 "DELETE /repos/octo/website/issues/7/labels/wip",
                                                 "DELETE /repos/octo/website/issues/7/labels/gone",
                                                 "DELETE /repos/octo/website/issues/7/labels/needs%20review"}));
  // A DELETE carries no body and, like a GET, names no content type.
  EXPECT_EQ(sent[1]["body"], "");
  EXPECT_EQ(header(sent[1], "Content-Type"), "(absent)");

  // Only a 404 is passed over: another failure whose message mentions 404 stops the call.
  fake::reset(github_fake.url());
  answer(R"([{"status":500,"json":{"message":"upstream said 404"}}])");
  EXPECT_EQ(github.execute("b1", "github_label", json(R"({"repo":"octo/website","number":7,"remove":["a","b"]})")).error().message(),
            "GitHub answered 500 Internal Server Error: upstream said 404");
  // The removal of "b" is not tried after "a" has failed.
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /repos/octo/website/issues/7/labels/a"});

  // Once something changed, a later failure leaves the call partly done: not a plain failure.
  const struct Partly {
    const char* name;
    const char* tool;
    const char* args;
    const char* answers;
    const char* said;
  } partly[] = {
      {"labels added, a removal refused", "github_label", R"({"repo":"octo/website","number":7,"add":["x"],"remove":["a"]})",
       R"([{"status":200,"json":[]},{"status":500,"json":{"message":"down"}}])",
       "Some labels on octo/website#7 are changed, but the rest failed: GitHub answered 500 Internal Server Error: down"},
      {"one removal done, the next refused", "github_label", R"({"repo":"octo/website","number":7,"remove":["a","b"]})",
       R"([{"status":200,"json":[]},{"status":500,"json":{"message":"down"}}])",
       "Some labels on octo/website#7 are changed, but the rest failed: GitHub answered 500 Internal Server Error: down"},
      {"commented, closing refused", "github_close", R"({"repo":"octo/website","number":7,"comment":"Dup"})",
       R"([{"status":201,"json":{}},{"status":500,"json":{"message":"down"}}])",
       "The comment is posted on octo/website#7, but the rest failed: GitHub answered 500 Internal Server Error: down"},
  };
  for (const auto& c : partly) {
    SCOPED_TRACE(c.name);
    fake::reset(github_fake.url());
    answer(c.answers);
    const auto got = github.execute("b1", c.tool, json(c.args));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.said);
    // The flag tells the caller that something may have happened on GitHub. If it were lost, a
    // repeat of the call could, for example, post the same comment twice.
    EXPECT_TRUE(got.error().outcome_unknown());
    EXPECT_EQ(targets().size(), 2u);
  }

  // A failed add removes nothing.
  fake::reset(github_fake.url());
  answer(R"([{"status":422,"json":{"message":"bad"}}])");
  // The labels are added before the first removal, and a failure there ends the call, so the log
  // holds the POST alone.
  EXPECT_FALSE(github.execute("b1", "github_label", json(R"({"repo":"octo/website","number":7,"add":["x"],"remove":["a"]})")));
  EXPECT_EQ(targets().size(), 1u);

  fake::reset(github_fake.url());
  // A text of commas and blanks holds no labels, so there is nothing to do and the call succeeds
  // without a request. The next check shows that the token is looked up only when something is to
  // be sent: even a bot with no connection succeeds.
  EXPECT_EQ(MUST(github.execute("b1", "github_label", json(R"({"repo":"octo/website","number":7,"add":[],"remove":" , "})"))),
            "Labels changed on octo/website#7.");
  EXPECT_EQ(MUST(github.execute("nobody", "github_label", json(R"({"repo":"octo/website","number":7})"))),
            "Labels changed on octo/website#7.");
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitHubTest, NewIssuesAndDraftReleases) {
  answer(R"([{"status":201,"json":{"number":42,"html_url":"https://example.test/octo/website/issues/42"}},
             {"status":201,"json":{"number":43}}])");
  EXPECT_EQ(MUST(github.execute("b1", "github_create_issue", json(R"({"repo":"octo/website","title":" Crash ","labels":" "})"))),
            "Opened #42: https://example.test/octo/website/issues/42");
  // Without `html_url` in the answer the text simply ends after the colon. The issue has been
  // created by then, so a gap in the answer must not be reported as a failure.
  EXPECT_EQ(MUST(github.execute("b1", "github_create_issue",
                                json(R"({"repo":"octo/website","title":"T","body":"B","labels":["bug"," ui "]})"))),
            "Opened #43: ");
  auto sent = requests();
  // `body` is sent even when it was not given, but `labels` is left out when no label remains
  // after trimming. The title keeps its blanks, while each label loses them, as " ui " does in the
  // next request.
  EXPECT_EQ(sent[0]["body"], R"({"title":" Crash ","body":""})");
  EXPECT_EQ(sent[1]["body"], R"({"title":"T","body":"B","labels":["bug","ui"]})");
  EXPECT_EQ(sent[1]["path"], "/repos/octo/website/issues");
  EXPECT_EQ(github.execute("b1", "github_create_issue", json(R"({"repo":"octo/website","title":" "})")).error().message(),
            "missing `title`");

  fake::reset(github_fake.url());
  answer(R"([{"status":201,"json":{"html_url":"https://example.test/releases/1"}},{"status":201,"json":{}}])");
  EXPECT_EQ(MUST(github.execute("b1", "github_draft_release",
                                json(R"({"repo":"octo/website","tag":"1.2.0","name":"","target":" main "})"))),
            "A draft release 1.2.0 is ready to publish: https://example.test/releases/1");
  // The texts that a tool returns follow the current language at the time of the call, and so do
  // the titles of the cards. The requests are the same in both languages.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  EXPECT_EQ(MUST(github.execute("b1", "github_draft_release",
                                json(R"({"repo":"octo/website","tag":" v2 ","name":"Two","body":"N","target":"  "})"))),
            "Et utkast til release  v2  er klart til publisering: ");
  sent = requests();
  // An empty name is replaced by the tag. The target branch is trimmed, and left out when blank as
  // in the next request, but the tag is sent with its blanks. `draft` is true in both requests:
  // the tool prepares a release and leaves the publishing to the user.
  EXPECT_EQ(sent[0]["body"], R"({"tag_name":"1.2.0","name":"1.2.0","body":"","draft":true,"target_commitish":"main"})");
  EXPECT_EQ(sent[1]["body"], R"({"tag_name":" v2 ","name":"Two","body":"N","draft":true})");
  EXPECT_EQ(sent[1]["path"], "/repos/octo/website/releases");
  EXPECT_EQ(github.execute("b1", "github_draft_release", json(R"({"repo":"octo/website","tag":" "})")).error().message(),
            "missing `tag`");
  EXPECT_EQ(github.title_offline("b1", "github_comment", json(R"({"repo":"octo/website","number":7})")),
            "Kommenter på GitHub: octo/website#7");
  EXPECT_EQ(requests().size(), 2u);
}

// Answers recorded from GitHub itself (the @octokit/fixtures scenarios), so the readers meet
// real-shaped JSON with every field GitHub sends.
TEST_F(GitHubTest, AnswersRecordedFromGitHubReadAsLines) {
  const std::filesystem::path package = REQUIRE_PEER("node_modules/@octokit/fixtures/package.json");
  // A scenario file is a list of recorded exchanges. This takes one of them and keeps its status
  // and response, renamed to the two keys that the fake's script uses. A missing file or index
  // throws and fails the test.
  const auto recorded = [&](const std::string& scenario, std::size_t index) {
    std::ifstream in(package.parent_path() / "scenarios/api.github.com" / scenario / "normalized-fixture.json");
    const Json exchange = Json::parse(in).at(index);
    return Json({{"status", exchange.at("status")}, {"json", exchange.at("response")}});
  };
  const auto replay = [&](const Json& answers) { answer(answers.dump()); };

  replay(Json::array({recorded("search-issues", 0)}));
  EXPECT_EQ(outside_text(github.call("b1", "github_search",
                                     json(R"({"query":"sesame","repo":"octokit-fixture-org/search-issues"})"))),
            "octokit-fixture-org/search-issues#2 [issue, open] Sesame seeds split without a pop! — by "
            "octokit-fixture-user-b — 42 comments — updated 2017-10-10T16:00:00Z\n"
            "octokit-fixture-org/search-issues#1 [issue, open] The doors don’t open — by octokit-fixture-user-a — 42 "
            "comments — updated 2017-10-10T16:00:00Z");

  replay(Json::array({recorded("paginate-issues", 0)}));
  EXPECT_EQ(outside_text(github.call("b1", "github_list_issues",
                                     json(R"({"repo":"octokit-fixture-org/paginate-issues","max":3})"))),
            "#13 [issue, open] Test issue 13 — by octokit-fixture-user-a — 42 comments — updated 2017-10-10T16:00:00Z\n"
            "#12 [issue, open] Test issue 12 — by octokit-fixture-user-a — 42 comments — updated 2017-10-10T16:00:00Z\n"
            "#11 [issue, open] Test issue 11 — by octokit-fixture-user-a — 42 comments — updated 2017-10-10T16:00:00Z");

  // One issue with the labels GitHub answered when they were added.
  Json issue = recorded("paginate-issues", 0)["json"][0];
  // The recorded issue has no labels of its own to show, so those from another scenario are put in
  // to bring real label objects through issue_line.
  issue["labels"] = recorded("add-labels-to-issue", 1)["json"];
  EXPECT_EQ(issue_line(json(issue.dump())),
            "#13 [issue, open] Test issue 13 — by octokit-fixture-user-a — labels: Foo, bAr, baZ — 42 comments — updated "
            "2017-10-10T16:00:00Z");

  Json releases = recorded("release-assets", 0);
  // The recording holds a single release, but the tool reads a list, so the answer is wrapped in
  // one. The repository further down is wrapped for the same reason.
  releases["json"] = Json::array({releases["json"]});
  replay(Json::array({releases}));
  EXPECT_EQ(outside_text(github.call("b1", "github_releases", json(R"({"repo":"octokit-fixture-org/release-assets"})"))),
            "v1.0.0 — Version 1.0.0 — published — 2017-10-10T16:00:00Z\nInitial release");

  Json repositories = recorded("get-repository", 0);
  repositories["json"] = Json::array({repositories["json"]});
  replay(Json::array({repositories}));
  EXPECT_EQ(outside_text(github.call("b1", "github_list_repos", json("{}"))),
            "octokit-fixture-org/hello-world — public — 42 open issues and PRs — ");

  replay(Json::array({recorded("add-labels-to-issue", 0), recorded("errors", 0)}));
  EXPECT_EQ(MUST(github.execute("b1", "github_create_issue",
                                json(R"({"repo":"octokit-fixture-org/add-labels-to-issue","title":"Issue without labels"})"))),
            "Opened #1: https://github.com/octokit-fixture-org/add-labels-to-issue/issues/1");
  // The recorded error also carries details of what was wrong, and only its `message` may reach
  // the text.
  EXPECT_EQ(github.execute("b1", "github_label", json(R"({"repo":"octokit-fixture-org/errors","number":1,"add":["x"]})"))
                .error()
                .message(),
            "GitHub answered 422 Unprocessable Entity: Validation Failed");
}

// Every member GitHub sends replaced by a value of every JSON type: each reading tool and each
// card still answers (text or an error), and none throws.
TEST_F(GitHubTest, AnswersOfEveryShapeNeverThrow) {
  // One object holds the fields of an issue, a pull request, a file, a check, a commit, a release
  // and a repository together, so the same item can be given to every tool below. A field that a
  // reader starts to use must be added here, or its odd values go untested.
  const Json whole = {
      {"number", 12},       {"state", "open"},         {"title", "T"},          {"user", {{"login", "ann"}}},
      {"labels", {{{"name", "a"}}}}, {"comments", 1},  {"updated_at", "2024"},  {"pull_request", Json::object()},
      {"repository_url", "https://x/repos/o/r"},       {"body", "b"},           {"state_reason", "completed"},
      {"created_at", "2024"}, {"merged", false},       {"draft", false},        {"head", {{"label", "l"}, {"sha", "abc1234"}}},
      {"base", {{"ref", "main"}}}, {"additions", 1},   {"deletions", 1},        {"changed_files", 1},
      {"filename", "f"},    {"status", "s"},           {"check_runs", {{{"name", "n"}, {"conclusion", "ok"}}}},
      {"sha", "0123456789"}, {"commit", {{"message", "m"}, {"author", {{"name", "n"}}}}},
      {"author", {{"login", "l"}}}, {"commits", Json::array()}, {"tag_name", "v1"}, {"name", "n"},
      {"prerelease", false}, {"published_at", "2024"}, {"full_name", "o/r"}, {"private", false},
      {"open_issues_count", 1}, {"description", "d"}, {"items", Json::array()}, {"html_url", "u"}};
  // The eight values cover each JSON type, and the last is an object whose `login` and `name` have
  // the wrong types themselves. With 36 fields that makes 288 changed items. The eight values are
  // also used alone as whole items, so 296 shapes go through nine calls each.
  const Json values = {nullptr, true, 3, -1.5, "s", Json::array(), Json::array({1, "x", Json::object()}),
                       Json::object({{"login", 5}, {"name", Json::array()}})};
  std::vector<Json> answers;
  for (const auto& [key, _] : whole.items()) {
    for (const auto& value : values) {
      Json changed = whole;
      changed[key] = value;
      answers.push_back(changed);
    }
  }
  for (const auto& value : values) answers.push_back(value);
  // `from` sends github_commits down the path that compares two refs, where the list sits under
  // `commits`.
  const Value args = json(R"({"repo":"o/r","number":1,"from":"v1"})");
  for (const auto& shape : answers) {
    const auto ok = [](const Json& body) { return Json({{"status", 200}, {"json", body}}); };
    const Json list = ok(Json::array({shape}));
    // Each tool's requests in order, each answered in the shape the tool reads, holding the item.
    const std::pair<std::string, Json> calls[] = {
        {"github_list_repos", {list}},
        {"github_list_issues", {list}},
        {"github_search", {ok({{"items", Json::array({shape})}})}},
        {"github_read_issue", {ok(shape), list}},
        {"github_read_pull", {ok(shape), list, ok({{"check_runs", Json::array({shape})}})}},
        {"github_commits", {ok({{"commits", Json::array({shape})}})}},
        {"github_releases", {list}},
        {"github_comment", {ok(shape)}},
        {"github_create_issue", {ok(shape)}},
    };
    // Nothing is compared: the results are dropped, and the test fails only if a call throws or
    // crashes. The trace names the tool and the shape, which is all that is needed to repeat a
    // failing case.
    for (const auto& [tool, replies] : calls) {
      SCOPED_TRACE(tool + " " + shape.dump());
      fake::reset(github_fake.url());
      answer(replies.dump());
      if (tool == "github_comment")
        (void)github.describe("b1", tool, args);
      else if (tool == "github_create_issue")
        (void)github.execute("b1", tool, json(R"({"repo":"o/r","title":"t"})"));
      else
        (void)github.call("b1", tool, args);
    }
  }
}

// The one client serves many threads at once: their easy handles share its connections.
TEST_F(GitHubTest, ManyThreadsShareTheClient) {
  constexpr int threads = 8;
  constexpr int calls = 10;
  Json answers = Json::array();
  // There are 80 answers, all alike, because the threads reach the fake in no fixed order and each
  // must be content with whichever answer it gets.
  for (int i = 0; i < threads * calls; ++i)
    answers.push_back({{"status", 200}, {"json", Json::array({{{"full_name", "o/r"}, {"open_issues_count", 1}}})}});
  answer(answers.dump());
  // The threads only count their right answers, and the checks are made on the main thread after
  // the join. The lambdas hold references to this counter and to the fixture, so they must have
  // ended before the test returns.
  std::atomic<int> right{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        const auto got = github.call("b1", "github_list_repos", Value());
        if (got && got.value().text() == "o/r — public — 1 open issues and PRs — ") ++right;
      }
    });
  for (auto& thread : running) thread.join();
  EXPECT_EQ(right.load(), threads * calls);
  // Exactly one request for each call: none was lost and none was sent again when the connections
  // were shared.
  EXPECT_EQ(requests().size(), static_cast<std::size_t>(threads * calls));
}

}  // namespace
