// The Microsoft Graph client, the Outlook tools and the Teams connector against the fake
// Microsoft (tests/fakes/microsoft.py): its token endpoint judged by oauthlib after a real
// loopback sign-in, its small Graph recording every request. The token cache runs on a clock the
// test moves; the vault is the memory vault behind a counting wrapper.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "orbrand_connectors/teams.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

#include "outlook_world.hpp"
#include "peer_endings.hpp"

namespace {

using namespace outlook_world;
namespace teams = orbrand_connectors::teams;

// Two bots, "kari" and "ola", ask at the same moment through one client. Sharing is proved by
// counting: one refresh at the token endpoint, one vault read, and two Graph requests that carry
// the same Authorization header.
TEST(GraphClient, ThreadsOnOneAccountShareOneRefreshOneVaultReadAndItsToken) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();
  // Taken after sign_in, so whatever the sign-in itself reads is left out of the difference
  // checked below.
  const int reads_before = w.vault->reads;
  std::vector<std::thread> threads;
  // Atomic because both threads may add to it. The threads only count failures, and the assertion
  // waits until they are joined.
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; ++i) {
    // i is captured by value: the loop goes on changing it while a thread may not have started.
    // Everything else is by reference, so the threads must be joined before w and failed go away.
    threads.emplace_back([&, i] {
      if (!w.graph->request(i % 2 ? "kari" : "ola", Method::Get, "chats")) ++failed;
    });
  }
  // Nothing between the start of the threads and this join may return early. An ASSERT there would
  // destroy running std::thread objects, which ends the whole program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(w.refreshes(), 1);
  EXPECT_EQ(w.vault->reads - reads_before, 1);
  const auto used = w.graph_requests();
  // An ASSERT rather than an EXPECT, since the next lines index used[0] and used[1].
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(header_of(used[0], "Authorization"), header_of(used[1], "Authorization"));
  EXPECT_TRUE(header_of(used[0], "Authorization").starts_with("Bearer fake-access-"));
}

// refreshes() keeps adding up through the test, so the expected numbers tell the story: 1 and 2
// for the two requests around the 30 s token, 3 after the clock moves, still 3 for the cached
// token, and 4 after the 401.
TEST(GraphClient, TokensAreRefreshedWhenTheyEndOrAreRefusedAndTheVaultFollowsTheProvider) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();

  // A lifetime of 30 s: used for this request only, refreshed on the next.
  w.next_token(R"({"access_token":"short","token_type":"Bearer","expires_in":30})");
  // This request has no token in the cache, so it refreshes and receives the scripted "short",
  // which is good enough for the request that fetched it.
  MUST(w.graph->request("kari", Method::Get, "chats"));
  EXPECT_EQ(w.vault->writes, 0) << "an answer without a refresh token leaves the item";
  MUST(w.graph->request("kari", Method::Get, "chats"));
  // 30 s is less than the minute kept in reserve at the end of a token's life, so the second
  // request finds "short" already too old and refreshes again although the clock has not moved.
  EXPECT_EQ(w.refreshes(), 2);
  EXPECT_EQ(header_of(w.graph_requests()[0], "Authorization"), "Bearer short");

  // A new refresh token replaces the item.
  w.now += 3600;
  w.next_token(R"({"access_token":"long","token_type":"Bearer","expires_in":3600,"refresh_token":"rotated"})");
  MUST(w.graph->request("kari", Method::Get, "chats"));
  // Read through inner, behind the counting wrapper, so the check does not add to the counters.
  EXPECT_EQ(MUST(w.vault->inner.get(outlook::vault_service, account)), std::optional<std::string>("rotated"));
  MUST(w.graph->request("kari", Method::Get, "chats"));
  EXPECT_EQ(w.refreshes(), 3) << "a cached token is used until a minute before its end";

  // A 401 fails this call with the body and makes the next one refresh.
  w.script(R"([{"path":"/v1.0/me/chats","status":401,"body":"token expired"}])");
  // Waits at the token endpoint while the next call still goes out with the cached "long". That
  // call gets the 401, and this token is first fetched by the call after it.
  w.next_token(R"({"access_token":"after","token_type":"Bearer","expires_in":3600})");
  const auto refused = w.graph->request("kari", Method::Get, "chats");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Outlook answered 401 Unauthorized: token expired");
  MUST(w.graph->request("kari", Method::Get, "chats"));
  // One more than before for the two calls together: the refused call drops the cached token and
  // the following one pays for the new one.
  EXPECT_EQ(w.refreshes(), 4);
  EXPECT_EQ(header_of(w.graph_requests().back(), "Authorization"), "Bearer after");
}

// Each case takes away one of the three things a request needs and leaves the other two in place,
// so the error can only come from the one that is gone.
TEST(GraphClient, FailsWithoutSignInItemOrConnectionBeforeAnyRequest) {
  REQUIRE_FAKE_PEERS();
  struct Case {
    const char* name;
    bool client;
    bool item;
    // "none" is a bot without a connection; "kari" has one, and the account's address is then part
    // of the vault error.
    const char* bot;
    const char* error;
  };
  const Case cases[] = {
      {"no connection", true, true, "none", "the bot is not connected to Outlook"},
      {"no Microsoft client", false, true, "kari", "Microsoft sign-in is not set up"},
      {"no vault item", true, false, "kari", "kari@firma.no must be connected again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.client);
    ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
    // Stored straight into the inner vault instead of through sign_in, because a sign-in would
    // itself send requests and the list checked at the end must be empty.
    if (c.item) MUST(w.vault->inner.set(outlook::vault_service, account, "stored"));
    const auto answer = w.graph->request(c.bot, Method::Get, "chats");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), c.error);
    EXPECT_TRUE(w.requests().empty());
  }
}

// Header names are compared as a full list in order, so a header that the HTTP library adds on its
// own, such as User-Agent or Accept, fails the test just as a missing one does.
TEST(GraphClient, SendsOnlyItsOwnHeadersAndReadsEveryKindOfAnswer) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();
  const auto body = value(R"({"destinationId":"archive"})");
  MUST(w.graph->request("kari", Method::Post, "messages/m3/move", &body));
  MUST(w.graph->request("kari", Method::Get, "chats"));
  const auto sent = w.graph_requests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> names;
  // The fake records headers as name and value pairs in the order they arrived; element 0 is the
  // name.
  for (const auto& pair : sent[0]["headers"]) names.push_back(pair[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Prefer", "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_of(sent[0], "Prefer"), "outlook.body-content-type=\"text\"");
  EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/json");
  EXPECT_EQ(sent[0]["body"], R"({"destinationId":"archive"})");
  names.clear();
  for (const auto& pair : sent[1]["headers"]) names.push_back(pair[0]);
  // A GET has no body, so both Content-Type and Content-Length are gone while the Prefer header
  // stays.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Prefer"}));

  // 204 and an empty 200 are null; a long error is cut at 300 code points; a 2xx that is no JSON
  // gives the parser's message.
  std::string long_body;
  // Even places hold "a" (one byte), odd places "é" (two bytes in UTF-8). A cut at 300 bytes would
  // keep only 200 code points, so this text tells counting bytes from counting code points.
  for (int i = 0; i < 1000; ++i) long_body += i % 2 ? "é" : "a";
  // The entries name no path and are used up in order, one for each of the four calls below.
  // Moving a call therefore changes which answer it gets.
  w.script(Json::array({{{"status", 204}, {"body", ""}},
                        {{"status", 200}, {"body", " \n"}},
                        {{"status", 500}, {"body", long_body}},
                        {{"status", 200}, {"body", "{not json"}}})
               .dump());
  EXPECT_TRUE(MUST(w.graph->request("kari", Method::Get, "chats")).is_null());
  // A body of only white space counts as empty, so it never reaches the JSON parser, which would
  // refuse it.
  EXPECT_TRUE(MUST(w.graph->request("kari", Method::Get, "chats")).is_null());
  const auto failed = w.graph->request("kari", Method::Get, "chats");
  ASSERT_FALSE(failed);
  std::string first300;
  // 300 code points of the same pattern, 450 bytes in all, which is what must be left of the 1000
  // sent.
  for (int i = 0; i < 300; ++i) first300 += i % 2 ? "é" : "a";
  EXPECT_EQ(failed.error().to_string(), "Outlook answered 500 Internal Server Error: " + first300);
  const auto not_json = w.graph->request("kari", Method::Get, "chats");
  ASSERT_FALSE(not_json);
  // The "Outlook answered" prefix belongs to refused requests. Here the status was 200 and only
  // the parsing failed, so the prefix must not appear.
  EXPECT_FALSE(not_json.error().to_string().starts_with("Outlook"));
}

// The base address is neither replaced by a default when it is empty nor tidied when it ends in a
// slash.
TEST(GraphClient, TheBaseIsTakenAsGiven) {
  REQUIRE_FAKE_PEERS();
  {
    // An empty base leaves a URL without a host. The inner block also ends this World before the
    // second one is made.
    World w(true, "");
    ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
    w.sign_in();
    const auto answer = w.graph->request("kari", Method::Get, "chats");
    ASSERT_FALSE(answer);
    // "Outlook: " marks a request that got no answer at all, as against "Outlook answered ..." for
    // an HTTP status.
    EXPECT_TRUE(answer.error().to_string().starts_with("Outlook: ")) << answer.error().to_string();
    EXPECT_TRUE(w.graph_requests().empty());
  }
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // Must come before the new Outlook below and stay alive through the request, so that the client
  // works with the base that ends in a slash.
  ScopedEnv slash("ORBRAND_GRAPH_API", (w.microsoft.url() + "/").c_str());
  // Replaces the client World made with its own base. It takes the same vault and accounts, so the
  // sign-in that follows serves this one.
  w.graph = std::make_unique<Outlook>(w.client, w.vault, w.accounts);
  w.sign_in();
  (void)w.graph->request("kari", Method::Get, "chats");
  // The double slash is the proof: the base's own "/" is followed by "/v1.0" and nothing trims it.
  // Whether the call succeeded does not matter here.
  EXPECT_EQ(w.graph_lines(), (std::vector<std::string>{"GET //v1.0/me/chats"}));
}

// An id from Graph may hold characters that would change the meaning of a path. The slash in
// "AAk/b+c==" becomes %2F, so the id stays one segment, while "+", "=", ":" and "@" are left as
// they are.
TEST(GraphClient, IdSegmentEncodesOnePathSegment) {
  // "." and ".." come out empty because URL handling would resolve them as steps in the path,
  // whereas "..." has no such meaning and stays. Tab, line feed and carriage return are dropped,
  // but other control characters are encoded, and "é" gives one escape for each of its two UTF-8
  // bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"AAk/b+c==", "AAk%2Fb+c=="}, {".", ""}, {"..", ""}, {"a\tb\nc\rd", "abcd"}, {"a b", "a%20b"},
      {"é", "%C3%A9"}, {"#?%\"<>`{}\\", "%23%3F%25%22%3C%3E%60%7B%7D%5C"}, {"...", "..."}, {"\x7f\x01", "%7F%01"},
      {"19:a@thread.v2", "19:a@thread.v2"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(outlook::id_segment(id), want) << id;
}

// profile_address takes an access token directly, so no sign-in, vault or account plays a part in
// this test.
TEST(GraphClient, ProfileAddressPrefersMailThenThePrincipalName) {
  REQUIRE_FAKE_PEERS();
  struct Case {
    const char* name;
    // Extra arguments for starting the fake; "--mail-null" makes its profile answer carry no mail.
    std::vector<std::string> args;
    std::string script;
    // Only the beginning of the result, because the text after "Microsoft: " in the server error
    // case is not fixed here.
    std::string want;
  };
  // In "neither" the principal name is the number 5: a value that is not a string is treated like
  // a missing one and is not turned into text.
  const Case cases[] = {
      {"mail", {}, "", "kari@firma.no"},
      {"mail null", {"--mail-null"}, "", "kari@firma.onmicrosoft.com"},
      {"neither", {}, R"([{"status":200,"json":{"mail":null,"userPrincipalName":5}}])",
       "Microsoft did not say which address it is"},
      {"not an object", {}, R"([{"status":200,"json":["kari@firma.no"]}])",
       "Microsoft did not say which address it is"},
      {"server error", {}, R"([{"status":500,"body":"down"}])", "Microsoft: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(true, std::nullopt, c.args);
    ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
    if (!c.script.empty()) w.script(c.script);
    const auto address = outlook::profile_address("access-1");
    // Folds the address and the error into one string, so a single prefix check serves both kinds
    // of case.
    const std::string got = address ? address.value() : address.error().to_string();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    const auto sent = w.graph_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/v1.0/me");
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer access-1");
    // The header that asks for message bodies as text goes with mailbox requests and is absent
    // from this one.
    EXPECT_EQ(header_of(sent[0], "Prefer"), "");
  }
}

// Node's own URLSearchParams acts as the judge, so the expected encoding is not written by hand: a
// space must become "+" and "$" must become "%24", as a browser's form encoding does it.
TEST(OutlookMail, SearchPathsAreFormEncodedLikeUrlSearchParams) {
  REQUIRE_PROGRAM("/usr/bin/node");
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const auto d = [](int y, unsigned m, unsigned dd) { return std::chrono::year_month_day{year(y), month(m), day(dd)}; };
  const std::string select = "id,subject,from,receivedDateTime,bodyPreview,toRecipients,ccRecipients,hasAttachments";
  struct Case {
    const char* name;
    MailSearch search;
    const char* folder;
    // Built with Json::array because nlohmann turns a bare list of pairs that each begin with a
    // string into an object. An array also fixes the order of the parameters, which the comparison
    // depends on.
    Json pairs;  // the pairs node serialises
  };
  // Without a query the conditions go into $filter and the result is sorted. With a query they all
  // move into the $search phrase, and $filter and $orderby disappear. That phrase is itself
  // quoted, so quotes in the user's text are removed: "kvittering" fra ola becomes kvittering fra
  // ola. The attachment filter alone still gets a lower bound of 1970, so the filter begins with
  // the field that is sorted on. The before day is exclusive: "lt" and "<".
  const Case cases[] = {
      {"nothing", {}, "mailFolders/inbox/messages",
       Json::array({{"$top", "7"}, {"$select", select}, {"$orderby", "receivedDateTime desc"}})},
      {"days and attachments",
       {.since = d(2026, 1, 2), .before = d(2026, 2, 3), .only_with_attachments = true},
       "mailFolders/inbox/messages",
       Json::array({{"$top", "7"},
                    {"$select", select},
                    {"$filter",
                     "receivedDateTime ge 2026-01-02T00:00:00Z and receivedDateTime lt 2026-02-03T00:00:00Z and "
                     "hasAttachments eq true"},
                    {"$orderby", "receivedDateTime desc"}})},
      {"attachments alone", {.only_with_attachments = true}, "mailFolders/inbox/messages",
       Json::array({{"$top", "7"},
                    {"$select", select},
                    {"$filter", "receivedDateTime ge 1970-01-01T00:00:00Z and hasAttachments eq true"},
                    {"$orderby", "receivedDateTime desc"}})},
      {"query with quotes, every folder",
       {.query = "\"kvittering\" fra ola & co", .since = d(2026, 3, 4), .before = d(2026, 4, 5),
        .include_archive = true, .only_with_attachments = true},
       "messages",
       Json::array({{"$top", "7"},
                    {"$select", select},
                    {"$search", "\"kvittering fra ola & co received>=2026-03-04 received<2026-04-05 hasattachments:true\""}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With -e there is no script name, so the first extra argument is process.argv[1].
    // stdout.write adds no line break, and the output can be compared as it is.
    const auto node = testing_support::run(
        {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams(JSON.parse(process.argv[1])).toString())",
         c.pairs.dump()});
    ASSERT_EQ(node.exit_code, 0) << node.err;
    // The 7 is the page size and comes back as the first pair, $top.
    EXPECT_EQ(outlook::search_path(c.search, 7), std::string(c.folder) + "?" + node.out);
  }
}

TEST(OutlookMail, AddressesAndMessageObjects) {
  EXPECT_EQ(outlook::person(value(R"({"emailAddress":{"address":"a@x.no","name":"Ola"}})")), "Ola <a@x.no>");
  EXPECT_EQ(outlook::person(value(R"({"emailAddress":{"address":"a@x.no","name":"a@x.no"}})")), "a@x.no");
  EXPECT_EQ(outlook::person(value(R"({"emailAddress":{"address":"a@x.no","name":"A@x.no"}})")), "A@x.no <a@x.no>");
  // No address and a name that is not text leave nothing to show, which gives an empty string and
  // not an error.
  EXPECT_EQ(outlook::person(value(R"({"emailAddress":{"name":7}})")), "");
  EXPECT_EQ(outlook::people(value(R"([{"emailAddress":{"address":"a@x.no"}},{"emailAddress":{"address":"b@x.no","name":"B"}}])")),
            "a@x.no, B <b@x.no>");
  EXPECT_EQ(outlook::people(value(R"({"a":1})")), "");
  // Both sides are compared without regard to case, and white space around the alias is ignored. A
  // hit among the cc recipients is enough.
  EXPECT_TRUE(outlook::to_alias_of(" Faktura@Firma.no ", value(R"({"ccRecipients":[{"emailAddress":{"address":"FAKTURA@firma.no"}}]})")));
  // The alias as sender or bcc recipient does not count as mail sent to it.
  EXPECT_FALSE(outlook::to_alias_of("faktura@firma.no", value(R"({"bccRecipients":[{"emailAddress":{"address":"faktura@firma.no"}}],"from":{"emailAddress":{"address":"faktura@firma.no"}}})")));

  const auto made = MUST(outlook::message(
      value(R"({"to":["Ola Nordmann <ola@x.no>"],"cc":"per@x.no","bcc":["b@x.no"],"subject":"a\r\nb","body":"x\ny"})"),
      true, true));
  EXPECT_EQ(made.dump(),
            R"({"toRecipients":[{"emailAddress":{"address":"ola@x.no","name":"Ola Nordmann"}}],)"
            R"("ccRecipients":[{"emailAddress":{"address":"per@x.no"}}],"bccRecipients":[{"emailAddress":{"address":"b@x.no"}}],)"
            R"("subject":"a  b","body":{"contentType":"Text","content":"x\ny"}})");
  // A subject of only white space and a body that is a number are both reported as missing, with
  // the same words as an absent field.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"subject":"s","body":"b"})", "missing `to`"},
      {R"({"to":["nobody"],"subject":"s","body":"b"})", "«nobody» is not an email address"},
      {R"({"to":["a@x.no"],"subject":" ","body":"b"})", "missing `subject`"},
      {R"({"to":["a@x.no"],"subject":"s","body":7})", "missing `body`"},
  };
  for (const auto& [args, error] : bad) {
    const auto failed = outlook::message(value(args), false, true);
    ASSERT_FALSE(failed) << args;
    EXPECT_EQ(failed.error().to_string(), error);
  }
}

TEST(OutlookTools, TheCatalogueIsExact) {
  // Made without a Microsoft client: the catalogue is fixed data and needs neither sign-in nor the
  // fake's answers.
  World w(false);
  Json got = Json::array();
  for (const auto& spec : w.graph->tools()) {
    got.push_back({{"name", spec.name}, {"description", spec.description}, {"schema", base::json::raw(spec.schema)}});
  }
  std::ifstream in(std::string(ORBRAND_CONNECTORS_TESTS_DIR) + "/outlook_tools.json");
  // If the file cannot be opened the stream is empty and parse throws, so the test fails instead
  // of comparing against nothing.
  const Json want = Json::parse(in);
  // Compared as indented text so that gtest can point to the lines that differ.
  EXPECT_EQ(got.dump(2), want.dump(2));
  std::vector<orbrand_connectors::ActionClass> classes;
  for (const auto& spec : w.graph->tools()) classes.push_back(spec.klass);
  using orbrand_connectors::ActionClass;
  // The class is not part of the JSON file, so it is checked here, in the order tools() lists
  // them. A change of class or of order has to be made in this list too.
  EXPECT_EQ(classes, (std::vector<ActionClass>{ActionClass::Read, ActionClass::Read, ActionClass::Read,
                                               ActionClass::Draft, ActionClass::Internal, ActionClass::Send}));
}

// Runs the listing with different values of max and compares both the page size asked of Graph and
// the number of lines shown.
TEST(OutlookTools, ListingCountsFiltersAndLines) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();
  // One mail is one line: id, sender, subject, preview and time, with the paper clip for
  // attachments. The preview must hold no line break, since the cases below count lines.
  const std::string first = "[m1] Ola <ola@example.no> — Subject 1 — line one  line two — 2026-12-01T10:00:00Z 📎";
  struct Case {
    const char* name;
    const char* bot;
    const char* args;
    std::size_t lines;
    const char* top;
  };
  // Whole numbers are brought into 1 to 50, so 0 asks for 1 and 51 for 50. Text, fractions and
  // negative numbers give the default of 20. "kari" reads through an alias: the filter works on
  // the page already fetched, so 50 are asked for, and the two that match stay below the max of 3.
  const Case cases[] = {
      {"max 0", "ola", R"({"max":0})", 1, "%24top=1&"},
      {"max 51", "ola", R"({"max":51})", 50, "%24top=50&"},
      {"max as text", "ola", R"({"max":"5"})", 20, "%24top=20&"},
      {"max 5.5", "ola", R"({"max":5.5})", 20, "%24top=20&"},
      {"max -1", "ola", R"({"max":-1})", 20, "%24top=20&"},
      {"alias, max 3", "kari", R"({"max":3})", 2, "%24top=50&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's list grows from case to case, so each case measures its own requests against this
    // number.
    const std::size_t before = w.graph_requests().size();
    const auto outcome = MUST(w.graph->call(c.bot, "outlook_list_inbox", value(c.args)));
    const auto* outside = std::get_if<Outcome::Outside>(&outcome);
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->source, "outlook");
    // Lines are separated, not ended, by a line break, so the count is one more than the number of
    // breaks.
    EXPECT_EQ(static_cast<std::size_t>(std::count(outside->text.begin(), outside->text.end(), '\n')) + 1, c.lines);
    const std::string want_first = std::string(c.bot) == "ola" ? first : "[m2] ola@example.no — Subject 2 — ";
    EXPECT_TRUE(outside->text.starts_with(want_first)) << outside->text;
    const auto sent = w.graph_requests();
    // Exactly one request, also for the alias: when too few mails match, no further page is
    // fetched.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(sent.back()["path"].get<std::string>().starts_with("/v1.0/me/mailFolders/inbox/messages?" + std::string(c.top)));
  }
  // Nothing found: a page without `value`, with and without filters.
  w.script(R"([{"status":200,"json":{"value":"no"}},{"status":200,"json":{}}])");
  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_list_inbox", value("{}")))), "outlook|The inbox is empty.");
  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_list_inbox", value(R"({"query":"x"})")))),
            "outlook|No mail matches.");
  // Month 13 is an error, not a filter quietly left out, which would show mail the caller did not
  // ask for.
  const auto bad_day = w.graph->call("ola", "outlook_list_inbox", value(R"({"since":"2026-13-01"})"));
  EXPECT_FALSE(bad_day);
}

TEST(OutlookTools, ReadingMessagesAndAttachments) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();
  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_read_message", value(R"({"id":"m1"})")))),
            "outlook|From: Ola <ola@example.no>\nTo: kari@firma.no\nCc: \nSubject: Subject 1\n"
            "Date: 2026-12-01T10:00:00Z\n\nHei Kari\nFaktura\n\n"
            "Attachments (read with read_attachment): faktura.txt, item.eml, link.txt");
  // The body mentions a PDF, but the message has no attachments: the list of attachments comes
  // from Graph and never from the text.
  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_read_message", value(R"({"id":"m2"})")))),
            "outlook|From: ola@example.no\nTo: faktura@firma.no\nCc: \nSubject: Subject 2\n"
            "Date: 2026-12-01T10:00:00Z\n\nmentions faktura.pdf");
  // Three requests for two messages: the attachment names are fetched only for m1, where the
  // message says there are some.
  EXPECT_EQ(w.graph_lines(),
            (std::vector<std::string>{
                "GET /v1.0/me/messages/m1?$select=subject,from,toRecipients,ccRecipients,receivedDateTime,body,hasAttachments",
                "GET /v1.0/me/messages/m1/attachments?$select=id,name",
                "GET /v1.0/me/messages/m2?$select=subject,from,toRecipients,ccRecipients,receivedDateTime,body,hasAttachments"}));
  // Spaces in an id are kept and encoded, so "  m1" does not find m1.
  const auto spaced = w.graph->call("ola", "outlook_read_message", value(R"({"id":"  m1"})"));
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(w.graph_lines().back().starts_with("GET /v1.0/me/messages/%20%20m1?"));

  // Takes a name, not an id. The attachments are listed to find the id, the file is fetched by it,
  // and the message is asked for its sender, which is shown with the text.
  const auto read = MUST(w.graph->call("ola", "outlook_read_attachment", value(R"({"id":"m1","name":"faktura.txt"})")));
  const auto* outside = std::get_if<Outcome::Outside>(&read);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->source, "outlook");
  EXPECT_NE(outside->text.find("hello world"), std::string::npos) << outside->text;
  EXPECT_NE(outside->text.find("Ola <ola@example.no>"), std::string::npos) << outside->text;
  const auto lines = w.graph_lines();
  // Only the last three requests belong to this call; the earlier reads are still in the list. The
  // id "a/1==" goes out with its slash encoded.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"GET /v1.0/me/messages/m1/attachments?$select=id,name",
                                      "GET /v1.0/me/messages/m1/attachments/a%2F1==",
                                      "GET /v1.0/me/messages/m1?$select=from"}));

  // The name must match in upper and lower case, so "Faktura.txt" is not "faktura.txt". Attached
  // items and links are found by name but refused, as they hold no file content to read.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"m1"})", "missing `name`"},
      {R"({"name":"x"})", "missing `id`"},
      {R"({"id":"m1","name":"Faktura.txt"})", "message m1 has no attachment «Faktura.txt»"},
      {R"({"id":"m1","name":"item.eml"})", "«item.eml» is not a file Orbrand can read (an item or a link)"},
      {R"({"id":"m1","name":"link.txt"})", "«link.txt» is not a file Orbrand can read (an item or a link)"},
  };
  for (const auto& [args, error] : failures) {
    const auto failed = w.graph->call("ola", "outlook_read_attachment", value(args));
    ASSERT_FALSE(failed) << args;
    EXPECT_EQ(failed.error().to_string(), error);
  }
}

TEST(OutlookTools, DraftsUploadPinnedFilesArchiveMovesAndSendingWaits) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in();
  // The sentences compared below are English, so the language is set first.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  // Each temporary stream closes at the end of its statement, so the file is complete on disk
  // before the tool reads it.
  std::ofstream(w.accounts->folder / "a.txt") << "first";
  // Exactly the limit, followed by one byte more, so the test holds the boundary from both sides.
  std::ofstream(w.accounts->folder / "full.bin") << std::string(outlook::upload_most_bytes, 'x');
  std::ofstream(w.accounts->folder / "over.bin") << std::string(outlook::upload_most_bytes + 1, 'x');
  // Builds the arguments of a draft the way they look once the files are prepared. The keys of
  // extra replace the defaults, so {"subject":""} empties the subject, and the names are looked up
  // in the accounts' folder.
  const auto pinned = [&](std::vector<std::string> names, std::string extra) {
    Json args = Json::parse(R"({"to":["ola@x.no"],"subject":"Hei","body":"Tekst"})");
    const Json more = Json::parse(extra);
    for (const auto& [k, v] : more.items()) args[k] = v;
    args["attachments"] = Json::array();
    for (const auto& name : names) args["attachments"].push_back(name);
    return orbrand_connectors::prepare_attachments(w.accounts->folder, base::json::from_raw(args));
  };

  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_create_draft", pinned({"a.txt", "full.bin"}, "{}")))),
            "Draft saved in Outlook. Nothing was sent.");
  auto sent = w.graph_requests();
  // One request makes the draft and each file is then uploaded on its own, to the id that the
  // first answer gave.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["path"], "/v1.0/me/messages");
  EXPECT_EQ(sent[0]["body"],
            R"({"toRecipients":[{"emailAddress":{"address":"ola@x.no"}}],"ccRecipients":[],"subject":"Hei","body":{"contentType":"Text","content":"Tekst"}})");
  EXPECT_EQ(sent[1]["path"], "/v1.0/me/messages/draft-1/attachments");
  EXPECT_EQ(sent[1]["body"],
            R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"a.txt","contentType":"text/plain","contentBytes":"Zmlyc3Q="})");
  // Base64 writes 4 characters for every 3 bytes: 3145728 bytes give 4194304 characters. A file
  // cut short on the way would give a smaller number.
  EXPECT_EQ(Json::parse(sent[2]["body"].get<std::string>())["contentBytes"].get<std::string>().size(), 4194304u);

  // Over 3 MB stops before any request, even as the last file.
  const auto before = w.graph_requests().size();
  // a.txt would be accepted and comes first. All sizes are checked before the draft is made, so no
  // half-finished draft is left in the mailbox.
  const auto over = w.graph->call("ola", "outlook_create_draft", pinned({"a.txt", "over.bin"}, "{}"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "«over.bin» is larger than the 3 MB Orbrand can add to an Outlook mail");
  EXPECT_EQ(w.graph_requests().size(), before);

  // An answer goes through createReply with the body as its comment.
  // A message the mailbox does not have: Graph's answer is the error, nothing is uploaded.
  const auto unknown = w.graph->call("ola", "outlook_create_draft", pinned({"a.txt"}, R"({"in_reply_to":"m/2","subject":""})"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("Outlook answered 404 Not Found: ")) << unknown.error().to_string();
  sent = w.graph_requests();
  EXPECT_EQ(sent.back()["path"], "/v1.0/me/messages/m%2F2/createReply");
  w.script(R"([{"path":"/v1.0/me/messages/m2/createReply","status":201,"json":{"id":"d"}}])");
  MUST(w.graph->call("ola", "outlook_create_draft", pinned({}, R"({"in_reply_to":"m2"})")));
  // Subject and body are left out of the message object: the subject comes from the mail being
  // answered, and the text travels as the comment.
  EXPECT_EQ(w.graph_requests().back()["body"],
            R"({"message":{"toRecipients":[{"emailAddress":{"address":"ola@x.no"}}],"ccRecipients":[]},"comment":"Tekst"})");

  EXPECT_EQ(text_of(MUST(w.graph->call("ola", "outlook_archive", value(R"({"id":"m3"})")))), "The message is archived.");
  EXPECT_EQ(w.graph_requests().back()["path"], "/v1.0/me/messages/m3/move");
  EXPECT_EQ(w.graph_requests().back()["body"], R"({"destinationId":"archive"})");

  const auto count = w.graph_requests().size();
  // Sending and an unknown name get the same refusal from call, and the count below shows that
  // neither reached Graph.
  for (const char* tool : {"outlook_send", "outlook_unknown"}) {
    const auto refused = w.graph->call("ola", tool, value(R"({"to":["a@x.no"],"subject":"s","body":"b"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), std::string(tool) + " cannot be run directly");
  }
  EXPECT_EQ(w.graph_requests().size(), count);
}

// ---- Teams ----

struct TeamsWorld : World {
  // Hides World::client, which is the Microsoft client. That is why the constructor has to write
  // World::client when it needs the inherited one.
  std::shared_ptr<Outlook> client;
  std::unique_ptr<teams::Teams> connector;
  TeamsWorld() {
    client = std::make_shared<Outlook>(World::client, vault, accounts);
    // Teams keeps its sign-in under its own vault service. The tests must pass the same name to
    // sign_in, or this client would find no item.
    client->set_service(std::string(outlook::teams_vault_service));
    connector = std::make_unique<teams::Teams>(client);
  }
};

TEST(TeamsChats, ListsAndReadsChats) {
  REQUIRE_FAKE_PEERS();
  TeamsWorld w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in(outlook::teams_vault_service);
  // A chat is named by its topic, else by its members, else "a chat". A missing type or time
  // leaves its place empty, so the dashes stay.
  EXPECT_EQ(text_of(MUST(w.connector->call("ola", "teams_list_chats", value("{}")))),
            "teams|[19:a@thread.v2] Styret — group — 2026-12-02\n"
            "[19:b@thread.v2] Ola, Per — oneOnOne — \n"
            "[19:c@thread.v2] a chat —  — ");
  EXPECT_EQ(w.graph_lines().back(),
            "GET /v1.0/me/chats?$expand=members&$top=25&$orderby=lastMessagePreview/createdDateTime%20desc");
  // A message without a sender's name is shown as from "someone", and markup in a message is
  // passed on as it stands.
  EXPECT_EQ(text_of(MUST(w.connector->call("ola", "teams_read_chat", value(R"({"chat":"19:a@thread.v2"})")))),
            "teams|t1 — someone: <b>gammel</b>\nt3 — Per: ny");
  EXPECT_EQ(text_of(MUST(w.connector->call("ola", "teams_read_chat", value(R"({"chat":"19:b@thread.v2","max":0})")))),
            "teams|No messages.");
  // The same bounds as for the inbox. 7.0 counts as the whole number 7, while 2.5 falls back to
  // 20.
  const std::pair<const char*, const char*> pages[] = {
      {R"({"chat":"c","max":0})", "$top=1"},   {R"({"chat":"c","max":51})", "$top=50"},
      {R"({"chat":"c","max":-1})", "$top=20"}, {R"({"chat":"c","max":2.5})", "$top=20"},
      {R"({"chat":"c","max":"10"})", "$top=20"}, {R"({"chat":"c"})", "$top=20"},
      {R"({"chat":"c","max":7.0})", "$top=7"},  {R"({"chat":" c "})", "$top=20"}};
  for (const auto& [args, top] : pages) {
    (void)w.connector->call("ola", "teams_read_chat", value(args));
    // Spaces around the chat id are kept and encoded, so " c " must show up as %20c%20. Only the
    // request matters in this loop, not the answer.
    const std::string chat = std::string(args).find(" c ") != std::string::npos ? "%20c%20" : "c";
    EXPECT_EQ(w.graph_lines().back(), "GET /v1.0/me/chats/" + chat + "/messages?" + top) << args;
  }
  const auto count = w.graph_requests().size();
  // An id of nothing but spaces is missing, although spaces around a real id are kept.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"chat":"   "})", "missing `chat`"}, {R"({})", "missing `chat`"}};
  for (const auto& [args, error] : failures) {
    const auto failed = w.connector->call("ola", "teams_read_chat", value(args));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), error);
  }
  // Through call the sending tool only reports that it waits; execute is the way that posts. The
  // count further down shows that nothing was sent.
  const auto waiting = w.connector->call("ola", "teams_send", value(R"({"chat":"c","text":"hei"})"));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().to_string(), "teams_send waits for the user's approval");
  const auto unknown = w.connector->call("ola", "teams_other", value("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown tool teams_other");
  EXPECT_EQ(w.graph_requests().size(), count);

  const auto outside = w.connector->call("none", "teams_list_chats", value("{}"));
  ASSERT_FALSE(outside);
  // Teams works through the shared Outlook client, so the missing connection is reported with that
  // client's words.
  EXPECT_EQ(outside.error().to_string(), "the bot is not connected to Outlook");
  EXPECT_FALSE(w.connector->available_for("none"));
  EXPECT_TRUE(w.connector->available_for("ola"));
}

TEST(TeamsChats, WritingWaitsForApprovalThenPostsTheText) {
  REQUIRE_FAKE_PEERS();
  TeamsWorld w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in(outlook::teams_vault_service);
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  const auto args = value(R"({"chat":"19:a@thread.v2","text":"Hei alle"})");
  // The offline title makes no request and can only show the chat's id. describe asks Graph and
  // shows the topic instead.
  EXPECT_EQ(w.connector->title_offline("ola", "teams_send", args), "Write in Teams: 19:a@thread.v2");
  EXPECT_EQ(w.connector->title_offline("ola", "teams_send", value("{}")), "Write in Teams: ");
  EXPECT_TRUE(w.graph_requests().empty());
  const auto card = w.connector->describe("ola", "teams_send", args);
  EXPECT_EQ(card.title, "Write in Teams: Styret");
  EXPECT_EQ(card.body, "Hei alle");
  EXPECT_EQ(w.graph_lines().back(), "GET /v1.0/me/chats/19:a@thread.v2?$expand=members");
  // When the chat cannot be looked up, the card falls back to the id instead of failing.
  EXPECT_EQ(w.connector->describe("ola", "teams_send", value(R"({"chat":"19:zz","text":"x"})")).title,
            "Write in Teams: 19:zz");

  EXPECT_EQ(MUST(w.connector->execute("ola", "teams_send", args)), "Written in the chat.");
  EXPECT_EQ(w.graph_lines().back(), "POST /v1.0/me/chats/19:a@thread.v2/messages");
  EXPECT_EQ(w.graph_requests().back()["body"], R"({"body":{"contentType":"text","content":"Hei alle"}})");
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::Nb);
  // The same client answers in Norwegian after the switch, so the sentence is chosen when the call
  // runs.
  EXPECT_EQ(MUST(w.connector->execute("ola", "teams_send", args)), "Skrevet i chatten.");
  // Set back to English so that the rest of the test runs in the language it began with.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  // Text of only white space is refused as missing, so no blank message is posted.
  const auto missing = w.connector->execute("ola", "teams_send", value(R"({"chat":"c","text":" "})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing `text`");
}

TEST(TeamsChats, AChatThatEndsMidSendGetsTheTextOnceAndTheOutcomeIsUnknown) {
  REQUIRE_FAKE_PEERS();
  TeamsWorld w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.sign_in(outlook::teams_vault_service);
  const auto args = value(R"({"chat":"19:a@thread.v2","text":"Hei alle"})");
  const std::string path = "/v1.0/me/chats/19:a@thread.v2/messages";
  // The shared check works only through these four hooks: script queues the fake's answers, sent
  // counts what arrived, read makes a plain request and send posts the text. They capture by
  // reference, so w, args and path must outlive the call.
  peer_endings::check({.service = "Outlook",
                       .path = path,
                       .script = [&](const Json& answers) { w.script(answers.dump()); },
                       .sent = [&] {
                         // Kept in a local so that begin and end belong to the same vector.
                         const auto lines = w.graph_lines();
                         // Counts only POSTs to this chat, so the GET that describe makes is not
                         // taken for a sent text.
                         return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "POST " + path));
                       },
                       .read = [&] { (void)w.connector->describe("ola", "teams_send", args); },
                       .send = [&] { return w.connector->execute("ola", "teams_send", args); }});
}

}  // namespace
