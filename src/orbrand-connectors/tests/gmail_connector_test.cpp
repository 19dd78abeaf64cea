// The Gmail connector against the fake Google (tests/fakes/google.py) with its mailbox and
// calendar: the tools, the refusal of foreign mail, the cards, the engine's mailbox questions and
// the calendar. The fake records every request; node's URLSearchParams is the oracle of the
// calendar query.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json_nlohmann.hpp"
#include "gmail_accounts.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "peer_endings.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using orbrand_connectors::MailSearch;
using orbrand_connectors::Meeting;
using orbrand_connectors::MessageFate;
using orbrand_connectors::Outcome;
using orbrand_connectors::gmail::Gmail;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;
namespace gmail = orbrand_connectors::gmail;

using gmail_test::account;
using gmail_test::FixedAccounts;

// Turns a literal into the argument type the connector's methods take. MUST unwraps the parse
// Result, so the text has to be valid JSON; what a test means to be wrong is the content, not the
// syntax.
base::json::Value value(std::string_view text) { return MUST(base::json::Value::parse(text)); }

Json header(std::string_view name, std::string_view text) { return Json{{"name", name}, {"value", text}}; }

// m1: to the alias, dated, two files; m2: to someone else, no date, no snippet, no files; m3:
// archived, delivered to the alias.
Json mailbox() {
  // Keyed by message id. The part data is base64, and the plain text it stands for turns up in the
  // expectations of later tests, so change both together. m1's third part is text/plain like its
  // body but carries a filename, which is what makes it an attachment.
  Json m = Json::object();
  m["m1"] = Json::parse(R"({"id":"m1","threadId":"t1","labelIds":["INBOX","UNREAD"],"internalDate":"1700000000123",
    "snippet":"Takk for handelen","payload":{"mimeType":"multipart/mixed","headers":[
      {"name":"From","value":"Butikk <post@butikk.no>"},{"name":"To","value":"Kari <kvittering@firma.no>"},
      {"name":"Subject","value":"Kvittering"},{"name":"Date","value":"Tue, 14 Nov 2023 22:13:20 +0000"}],
    "parts":[{"mimeType":"text/plain","filename":"","body":{"data":"SGVpIEthcmk"}},
      {"mimeType":"application/pdf","filename":"kvittering.pdf","body":{"data":"SGk"}},
      {"mimeType":"text/plain","filename":"note.txt","body":{"data":"bm90ZQ"}}]}})");
  m["m2"] = Json::parse(R"({"id":"m2","threadId":"t2","labelIds":["INBOX"],"payload":{"headers":[
      {"name":"From","value":"ola@example.no"},{"name":"To","value":"annen@firma.no"},
      {"name":"Subject","value":"Hei"}],"mimeType":"text/plain","body":{"data":"SGVp"}}})");
  // The To header names someone else and Delivered-To has the alias in capitals, so a match on
  // this message proves both that Delivered-To counts and that case does not. SENT without INBOX
  // keeps it out of the inbox listing.
  m["m3"] = Json::parse(R"({"id":"m3","threadId":"t1","labelIds":["SENT"],"internalDate":"1700000500000",
    "payload":{"headers":[{"name":"To","value":"x@y.no"},{"name":"Delivered-To","value":"KVITTERING@firma.no"}]}})");
  return m;
}

// A connected Gmail and everything it talks to. Members are built in this order and destroyed in
// reverse: home has to exist before google, which is started on files written there, and gmail
// comes last so that it goes away while the fake, the vault and the environment are still in
// place.
struct World {
  testing_support::TempHome home;
  ScopedEnv vault_env{"ORBRAND_VAULT", "memory"};
  testing_support::LoggedFake google;
  // Pointers because the value is the fake's URL, known once google is running; the constructor
  // body fills them in.
  std::unique_ptr<ScopedEnv> gmail_api;
  std::unique_ptr<ScopedEnv> gcal_api;
  std::shared_ptr<orbrand_vault::Memory> vault = std::make_shared<orbrand_vault::Memory>();
  std::shared_ptr<FixedAccounts> accounts = std::make_shared<FixedAccounts>();
  std::unique_ptr<Gmail> gmail;

  // The mailbox file is written while google's constructor arguments are evaluated, so it is there
  // before the fake starts. Both parameters are taken by value and moved on into that file.
  explicit World(Json messages = mailbox(), Json events = Json::array())
      : google(home.path(), "google", google_args(home.path(), std::move(messages), std::move(events))) {
    // Mail and calendar are both served by the one fake. The variables are set before Gmail is
    // built, so they are in place whenever it reads them.
    gmail_api = std::make_unique<ScopedEnv>("ORBRAND_GMAIL_API", google.url().c_str());
    gcal_api = std::make_unique<ScopedEnv>("ORBRAND_GCAL_API", google.url().c_str());
    accounts->folder = home.path() / "Post";
    fs::create_directories(accounts->folder);
    orbrand_connectors::oauth::OAuthClient client{.client_id = "orbrand-test.apps.googleusercontent.com",
                                                  .client_secret = "g-secret",
                                                  .auth_url = google.url() + "/o/oauth2/v2/auth",
                                                  .token_url = google.url() + "/token",
                                                  .redirect_host = "127.0.0.1"};
    // The connection is planted rather than made through a login: a refresh token under the shared
    // test account is what the connector trades at /token for the access token scripted below.
    MUST(vault->set(gmail::vault_service, account, "stored-refresh"));
    gmail = std::make_unique<Gmail>(client, vault, accounts);
    // One refresh, answered here; the token then stays cached for the test.
    script(Json::array({{{"path", "/token"}, {"json", {{"access_token", "at"}, {"expires_in", 3600}}}}}));
  }

  // Static because it runs in the member initialiser list, before most of World exists, so it can
  // use only what it is handed. The temporary ofstream is closed at the end of its statement,
  // which puts the whole file on disk before the arguments are returned.
  static std::vector<std::string> google_args(const fs::path& home, Json messages, Json events) {
    std::ofstream(home / "mailbox.json") << Json{{"messages", std::move(messages)}, {"events", std::move(events)}}.dump();
    return {"--client-id", "orbrand-test.apps.googleusercontent.com", "--client-secret", "g-secret", "--messages",
            (home / "mailbox.json").string()};
  }

  // Queues answers in the fake. An entry with a path waits for a request to that path, so it can
  // be set up well ahead; an entry without one answers whatever comes next. Once used up, the fake
  // answers from its mailbox again. A failed ASSERT here leaves this function but not the test
  // that called it.
  void script(const Json& answers) {
    const auto out = testing_support::run(
        {"/usr/bin/curl", "-s", "-X", "POST", "--data-binary", answers.dump(), google.url() + "/__fake__/script"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Answers the next request for this path (with its query) with the status and JSON.
  void answer(const std::string& path, int status, const Json& json) {
    script(Json::array({{{"path", path}, {"status", status}, {"json", json}}}));
  }

  // The requests to the mail and calendar APIs, "METHOD path".
  std::vector<std::string> asked() const {
    // Token requests and the calls to /__fake__/ are left out, so the counts and positions the
    // tests compare cover API traffic alone and do not shift when an answer is scripted.
    std::vector<std::string> out;
    for (const auto& line : google.requests()) {
      const auto r = Json::parse(line);
      const std::string path = r["path"];
      if (path.starts_with("/gmail/") || path.starts_with("/upload/") || path.starts_with("/calendar/"))
        out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // The log holds each request as JSON with its body as a string inside, hence two parses. It
  // takes the last logged request whatever its path, so call it straight after the request in
  // question, and only when that one had a JSON body.
  Json last_body() const {
    const auto lines = google.requests();
    return Json::parse(Json::parse(lines.back())["body"].get<std::string>());
  }

  base::Result<Outcome> call(std::string_view bot, std::string_view tool, std::string_view args) {
    return gmail->call(bot, tool, value(args));
  }
};

// In Gmail's API the user id "me" stands for the account the access token belongs to, so no
// address appears in these paths.
const std::string me = "/gmail/v1/users/me/";

// What World depends on: Python's oauthlib, and the curl that script() runs. A test that builds a
// World puts this first, before the constructor starts the fake.
#define REQUIRE_FAKE_PEERS()         \
  REQUIRE_PYTHON_MODULE("oauthlib"); \
  REQUIRE_PROGRAM("/usr/bin/curl")

// Folds success and failure into one string, so a refused call can be compared like an answered
// one, where MUST would not accept the error.
std::string text_of(const base::Result<Outcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  return outcome.value().text();
}

TEST(GmailTools, TheSixToolsAndTheirSchemas) {
  // No client, an empty vault and no World: the tool list has to be available before anything is
  // connected.
  Gmail gmail(std::nullopt, std::make_shared<orbrand_vault::Memory>(), std::make_shared<FixedAccounts>());
  const auto tools = gmail.tools();
  ASSERT_EQ(tools.size(), 6u);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gmail_list_inbox", "gmail_read_message", "gmail_read_attachment",
                                             "gmail_create_draft", "gmail_archive", "gmail_send"}));
  using orbrand_connectors::ActionClass;
  // The positions rely on the order of names checked just above. The class separates reading,
  // drafting, changes inside the mailbox, and sending.
  EXPECT_EQ(tools[0].klass, ActionClass::Read);
  EXPECT_EQ(tools[3].klass, ActionClass::Draft);
  EXPECT_EQ(tools[4].klass, ActionClass::Internal);
  EXPECT_EQ(tools[5].klass, ActionClass::Send);
  // The lengths pin the long descriptions without repeating them, so a change of wording that
  // alters the length shows up here. size() counts bytes, so a letter outside ASCII adds more than
  // one.
  EXPECT_EQ(tools[0].description.size(), 270u);
  EXPECT_EQ(tools[2].description.size(), 294u);
  EXPECT_EQ(tools[3].description, "Save a draft in Gmail. Nothing is sent.");

  const Json& list = base::json::raw(tools[0].schema);
  EXPECT_FALSE(list.contains("required"));
  const std::string query = list["properties"]["query"]["description"];
  for (const char* part : {"Gmail search syntax", "\"kvittering\"", "\"from:"}) EXPECT_NE(query.find(part), query.npos) << query;

  const Json& draft = base::json::raw(tools[3].schema);
  const Json& send = base::json::raw(tools[5].schema);
  // ordered_json keeps keys in the order they were inserted, so these vectors check the order of
  // the properties as well as their names. With plain nlohmann::json they would come out sorted.
  // Sending has the draft's six properties plus bcc at the end.
  std::vector<std::string> draft_keys, send_keys;
  for (const auto& [key, _] : draft["properties"].items()) draft_keys.push_back(key);
  for (const auto& [key, _] : send["properties"].items()) send_keys.push_back(key);
  EXPECT_EQ(draft_keys, (std::vector<std::string>{"to", "cc", "subject", "body", "in_reply_to", "attachments"}));
  EXPECT_EQ(send_keys, (std::vector<std::string>{"to", "cc", "subject", "body", "in_reply_to", "attachments", "bcc"}));
  EXPECT_EQ(send["required"], Json::parse(R"(["to","subject","body"])"));
  EXPECT_EQ(send["properties"]["in_reply_to"].dump(),
            R"x({"type":"string","description":"id of the message this answers (keeps the thread)"})x");
  EXPECT_EQ(send["properties"]["bcc"].dump(), R"({"type":"array","items":{"type":"string"}})");
  EXPECT_EQ(gmail.id(), "gmail");
  EXPECT_EQ(gmail.label(), "Gmail");
}

TEST(GmailTools, TheInboxListing) {
  REQUIRE_FAKE_PEERS();
  // A whole number is brought into 1 to 50: 0 becomes 1 and 75 becomes 50. Anything else, be it a
  // string, a negative number, 2.5 or even 3.0, counts as not given and yields the default of 20.
  // Including the archive drops the INBOX label from the query.
  const struct Case {
    const char* name;
    const char* args;
    std::string path;  // the list request, after "messages?"
  } limits[] = {
      {"none", "{}", "labelIds=INBOX&maxResults=20"},
      {"0", R"({"max":0})", "labelIds=INBOX&maxResults=1"},
      {"1", R"({"max":1})", "labelIds=INBOX&maxResults=1"},
      {"49", R"({"max":49})", "labelIds=INBOX&maxResults=49"},
      {"50", R"({"max":50})", "labelIds=INBOX&maxResults=50"},
      {"75", R"({"max":75})", "labelIds=INBOX&maxResults=50"},
      {"a string", R"({"max":"10"})", "labelIds=INBOX&maxResults=20"},
      {"negative", R"({"max":-3})", "labelIds=INBOX&maxResults=20"},
      {"a fraction", R"({"max":2.5})", "labelIds=INBOX&maxResults=20"},
      {"a point", R"({"max":3.0})", "labelIds=INBOX&maxResults=20"},
      {"the archive", R"({"include_archive":true,"max":2})", "maxResults=2"},
  };
  World w;
  for (const auto& c : limits) {
    SCOPED_TRACE(c.name);
    // The log grows through all the cases, so the length beforehand is the index of this call's
    // first request, the listing. The fetches of the single messages come after it.
    const auto before = w.asked().size();
    MUST(w.call("ola", "gmail_list_inbox", c.args));
    EXPECT_EQ(w.asked().at(before), "GET " + me + "messages?" + c.path);
  }

  const auto before = w.asked().size();
  const auto listed = MUST(w.call("ola", "gmail_list_inbox", "{}"));
  // The paper clip counts parts with a non-empty filename, so m1 shows 2 for its three parts. m2
  // shows how gaps read: a missing snippet leaves its separator with nothing behind it, while a
  // missing date and a count of zero drop out entirely. Outside marks the text as coming from the
  // mail, unlike the connector's own Text.
  EXPECT_EQ(listed, Outcome(Outcome::Outside{
                        "gmail",
                        "[m1] Butikk <post@butikk.no> — Kvittering — Takk for handelen — Tue, 14 Nov 2023 22:13:20 "
                        "+0000 📎 2\n[m2] ola@example.no — Hei — "}));
  // The fields parameter limits the reply to what a line of the listing needs, leaving out the
  // body data that format=full would bring. Filenames are asked for at three levels of nested
  // parts.
  const std::string fields =
      "?format=full&fields=snippet,payload(headers,filename,parts(filename,parts(filename,parts(filename))))";
  const auto asked = w.asked();
  ASSERT_EQ(asked.size(), before + 3);
  std::vector<std::string> fetched(asked.begin() + static_cast<long>(before) + 1, asked.end());
  std::sort(fetched.begin(), fetched.end());  // fetched a few at a time, in no fixed order
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET " + me + "messages/m1" + fields, "GET " + me + "messages/m2" + fields}));

  // One message that cannot be fetched fails the whole list.
  w.script(Json::array({{{"path", me + "messages/m2" + fields}, {"status", 500}, {"body", "down"}}}));
  EXPECT_EQ(text_of(w.call("ola", "gmail_list_inbox", "{}")), "error: Gmail answered 500 Internal Server Error: down");

  // No messages at all, with and without a filter; a listed id that is no Gmail id.
  w.answer(me + "messages?labelIds=INBOX&maxResults=20", 200, Json{{"resultSizeEstimate", 0}});
  EXPECT_EQ(MUST(w.call("ola", "gmail_list_inbox", "{}")), Outcome(Outcome::Outside{"gmail", "The inbox is empty."}));
  w.answer(me + "messages?labelIds=INBOX&maxResults=20&q=is%3Aunread", 200, Json::object());
  EXPECT_EQ(MUST(w.call("ola", "gmail_list_inbox", R"({"query":"is:unread"})")),
            Outcome(Outcome::Outside{"gmail", "No mail matches."}));
  // Ids end up in a request path, where "../drafts" would lead somewhere else. The ids are checked
  // before the first fetch, so the valid m1 ahead of it is not asked for either.
  w.answer(me + "messages?labelIds=INBOX&maxResults=20", 200,
           Json::parse(R"({"messages":[{"id":"m1"},{"id":"../drafts"}]})"));
  const auto asked_before = w.asked().size();
  EXPECT_EQ(text_of(w.call("ola", "gmail_list_inbox", "{}")), "error: «../drafts» is not a Gmail id");
  EXPECT_EQ(w.asked().size(), asked_before + 1) << "no message is fetched";
  // "error: " is seven characters long, so this checks that an unreadable date is refused and
  // leaves the wording open.
  EXPECT_EQ(text_of(w.call("ola", "gmail_list_inbox", R"({"since":"i går"})")).substr(0, 7), "error: ");
}

TEST(GmailTools, ReadingDraftingArchivingAndWhatCannotRunDirectly) {
  REQUIRE_FAKE_PEERS();
  World w;
  // Absent headers keep their line with nothing after the colon, so the layout is the same for
  // each message: here Cc and Date.
  EXPECT_EQ(MUST(w.call("ola", "gmail_read_message", R"({"id":"m2"})")),
            Outcome(Outcome::Outside{"gmail", "From: ola@example.no\nTo: annen@firma.no\nCc: \nSubject: Hei\nDate: \n\nHei"}));
  EXPECT_EQ(text_of(w.call("ola", "gmail_read_message", R"({"id":"m1"})")),
            "From: Butikk <post@butikk.no>\nTo: Kari <kvittering@firma.no>\nCc: \nSubject: Kvittering\nDate: Tue, 14 "
            "Nov 2023 22:13:20 +0000\n\nHei Kari\n\nAttachments (read with read_attachment): kvittering.pdf, note.txt");
  const auto attachment = MUST(w.call("ola", "gmail_read_attachment", R"({"id":"m1","name":"note.txt"})"));
  EXPECT_NE(attachment.text().find("note"), std::string::npos) << attachment.text();

  // The order of the checks shows in the first two: with both arguments absent, the name is
  // reported first. An id of blanks counts as missing, but an id with a blank in front is not
  // trimmed and is refused as it stands. Sending goes through execute() instead, so call() turns
  // it down just like a tool that does not exist.
  const struct Case {
    const char* tool;
    const char* args;
    std::string want;
  } errors[] = {
      {"gmail_read_attachment", "{}", "missing `name`"},
      {"gmail_read_attachment", R"({"name":"x.pdf","id":" "})", "missing `id`"},
      {"gmail_read_message", R"({"id":" m1"})", "« m1» is not a Gmail id"},
      {"gmail_archive", R"({"id":"m1?x"})", "«m1?x» is not a Gmail id"},
      {"gmail_send", R"({"to":"a@x.example","subject":"s","body":"b"})", "gmail_send cannot be run directly"},
      {"gmail_delete", "{}", "gmail_delete cannot be run directly"},
  };
  const auto before = w.asked().size();
  for (const auto& c : errors) EXPECT_EQ(text_of(w.call("ola", c.tool, c.args)), "error: " + c.want) << c.tool;
  EXPECT_EQ(w.asked().size(), before) << "no request for a refused argument";

  EXPECT_EQ(MUST(w.call("ola", "gmail_create_draft", R"({"to":"a@x.example","subject":"s","body":"b"})")),
            Outcome(Outcome::Text{"Draft draft-1 saved in Gmail. Nothing was sent."}));
  // The id in the answer belongs to the message inside, not to the draft, so it is not used and a
  // question mark takes its place. The draft was accepted, so this is still a success.
  w.answer(me + "drafts", 200, Json{{"message", {{"id", "x"}}}});
  EXPECT_EQ(text_of(w.call("ola", "gmail_create_draft", R"({"to":"a@x.example","subject":"s","body":"b"})")),
            "Draft ? saved in Gmail. Nothing was sent.");

  // Archiving in Gmail means taking the INBOX label off; the message itself stays. The same action
  // through execute() gives the bare string rather than an Outcome.
  EXPECT_EQ(MUST(w.call("ola", "gmail_archive", R"({"id":"m1"})")), Outcome(Outcome::Text{"Message m1 is archived."}));
  EXPECT_EQ(w.asked().back(), "POST " + me + "messages/m1/modify");
  EXPECT_EQ(w.last_body().dump(), R"({"removeLabelIds":["INBOX"]})");
  EXPECT_EQ(MUST(w.gmail->execute("ola", "gmail_archive", value(R"({"id":"m1"})"))), "Message m1 is archived.");
}

TEST(GmailTools, ABotWithAnAliasHandlesOnlyMailSentToIt) {
  REQUIRE_FAKE_PEERS();
  World w;
  // Headers alone are enough to decide whether a message may be handled, so the look-up asks for
  // the three that can name the alias and no content.
  const std::string metadata = "?format=metadata&metadataHeaders=To&metadataHeaders=Cc&metadataHeaders=Delivered-To";
  const std::string refusal =
      "That message was not sent to your address kvittering@firma.no: you only see and handle mail sent there.";
  // refuse() returns the reason, or nullopt when the call may go ahead. Both id and in_reply_to
  // are looked up, in that order: in "both named" m1 passes and m2 still refuses the call. A
  // malformed id is refused without a request, and a call without an id has nothing to look up.
  const struct Case {
    const char* name;
    const char* tool;
    const char* args;
    std::optional<std::string> want;
    std::vector<std::string> asked;  // message ids looked up
  } cases[] = {
      {"to the alias", "gmail_read_message", R"({"id":"m1"})", std::nullopt, {"m1"}},
      {"delivered to it, case apart", "gmail_archive", R"({"id":"m3"})", std::nullopt, {"m3"}},
      {"foreign", "gmail_read_message", R"({"id":"m2"})", refusal, {"m2"}},
      {"archive foreign", "gmail_archive", R"({"id":"m2"})", refusal, {"m2"}},
      {"answering foreign", "gmail_send", R"({"to":"a@x.example","in_reply_to":"m2"})", refusal, {"m2"}},
      {"both named", "gmail_create_draft", R"({"id":"m1","in_reply_to":"m2"})", refusal, {"m1", "m2"}},
      {"a bad id", "gmail_read_message", R"({"id":"a/b"})", "«a/b» is not a Gmail id", {}},
      {"no id", "gmail_list_inbox", "{}", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = w.asked().size();
    EXPECT_EQ(w.gmail->refuse("kari", c.tool, value(c.args)), c.want);
    std::vector<std::string> want;
    for (const auto& id : c.asked) want.push_back("GET " + me + "messages/" + id + metadata);
    // Everything logged since the call is compared, in order, so an extra look-up fails the case
    // just as a missing one does.
    const auto asked = w.asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(before), asked.end()), want);
  }
  // A bot without an alias is never refused on addresses and asks nothing.
  const auto before = w.asked().size();
  EXPECT_EQ(w.gmail->refuse("ola", "gmail_read_message", value(R"({"id":"m2"})")), std::nullopt);
  EXPECT_EQ(w.asked().size(), before);
  // A failing look-up refuses with its text; files outside the folder are refused.
  w.script(Json::array({{{"path", me + "messages/m1" + metadata}, {"status", 503}, {"body", "busy"}}}));
  EXPECT_EQ(w.gmail->refuse("kari", "gmail_read_message", value(R"({"id":"m1"})")),
            std::optional<std::string>("Gmail answered 503 Service Unavailable: busy"));
  // The bot has no alias, so this refusal rests on the attachment path alone: ".." leads out of
  // the folder.
  EXPECT_TRUE(w.gmail->refuse("ola", "gmail_send", value(R"({"to":"a@x.example","attachments":["../x.pdf"]})")));
  // The attachment question refuses a foreign message before fetching anything of it.
  const auto fetched = w.gmail->attachment("kari", "m2", "x.pdf");
  ASSERT_TRUE(fetched && !*fetched);
  EXPECT_EQ(fetched->error().to_string(), refusal);
  EXPECT_EQ(w.asked().back(), "GET " + me + "messages/m2" + metadata);
  const auto own = w.gmail->attachment("kari", "m1", "kvittering.pdf");
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(std::string((*own)->data.begin(), (*own)->data.end()), "Hi");
  EXPECT_EQ((*own)->from, "Butikk <post@butikk.no>");
}

TEST(GmailTools, CardsAndRecipients) {
  REQUIRE_FAKE_PEERS();
  World w;
  // Recipients may come as one comma-separated string or as an array; both forms are used here so
  // that the joined list shows them treated alike, in the order to, cc.
  const auto send = value(
      R"({"to":"a@x.example, b@x.example","cc":["c@x.example"],"subject":"Hei","body":"Tekst","attachments":["kvittering.pdf"]})");
  EXPECT_EQ(w.gmail->recipients("gmail_send", send),
            (std::vector<std::string>{"a@x.example", "b@x.example", "c@x.example"}));
  // The draft schema offers no bcc, yet one that is passed anyway is still listed, so no addressee
  // goes unseen.
  EXPECT_EQ(w.gmail->recipients("gmail_create_draft", value(R"({"to":"a@x.example","bcc":"d@x.example"})")),
            (std::vector<std::string>{"a@x.example", "d@x.example"}));
  EXPECT_TRUE(w.gmail->recipients("gmail_read_message", send).empty());

  auto card = w.gmail->describe("ola", "gmail_send", send);
  EXPECT_EQ(card.title, "Send mail to a@x.example, b@x.example, c@x.example");
  EXPECT_EQ(card.subject, std::optional<std::string>("Hei"));
  EXPECT_EQ(card.body, "Tekst");
  EXPECT_EQ(card.attachments, std::vector<std::string>{"kvittering.pdf"});
  // A subject that is not a string reads as no subject, and a missing body as an empty one;
  // neither stops the card from being made.
  card = w.gmail->describe("ola", "gmail_send", value(R"({"to":["a@x.example"],"subject":3})"));
  EXPECT_EQ(card.subject, std::nullopt);
  EXPECT_EQ(card.body, "");

  // The arguments hold only an id, so the card fetches sender and subject to show what is about to
  // be archived; the snippet becomes its body.
  card = w.gmail->describe("ola", "gmail_archive", value(R"({"id":"m1"})"));
  EXPECT_EQ(card.title, "Archive «Kvittering» from Butikk <post@butikk.no>");
  EXPECT_EQ(card.body, "Takk for handelen");
  EXPECT_EQ(w.asked().back(), "GET " + me + "messages/m1?format=metadata&metadataHeaders=From&metadataHeaders=Subject");
  // An unknown id, a malformed one and none at all give the same plain card. A failed look-up
  // costs the card its details but is not reported as an error.
  for (const char* args : {R"({"id":"nothing"})", R"({"id":"a b"})", "{}"}) {
    card = w.gmail->describe("ola", "gmail_archive", value(args));
    EXPECT_EQ(card.title, "Archive a mail") << args;
    EXPECT_EQ(card.body, "") << args;
  }
  // title_offline() works from the arguments alone. For sending they suffice and the title equals
  // the one on the card; for archiving it has to fall back to the general title, even though m1
  // exists.
  const auto before = w.asked().size();
  EXPECT_EQ(w.gmail->title_offline("ola", "gmail_archive", value(R"({"id":"m1"})")), "Archive a mail");
  EXPECT_EQ(w.gmail->title_offline("ola", "gmail_send", send), "Send mail to a@x.example, b@x.example, c@x.example");
  EXPECT_EQ(w.asked().size(), before);
  // A tool without a card of its own gets its name as title and its raw arguments as body.
  card = w.gmail->describe("ola", "gmail_create_draft", value(R"({"to":"a@x.example"})"));
  EXPECT_EQ(card.title, "gmail_create_draft");
  EXPECT_EQ(card.body, R"({"to":"a@x.example"})");

  // An approved send goes out and names Gmail's id.
  EXPECT_EQ(MUST(w.gmail->execute("ola", "gmail_send", value(R"({"to":"a@x.example","subject":"s","body":"b"})"))),
            "Sent to a@x.example (Gmail id sent-1)");
  EXPECT_EQ(w.asked().back(), "POST " + me + "messages/send");
  EXPECT_EQ(w.gmail->execute("ola", "gmail_send", value(R"({"subject":"s","body":"b"})")).error().to_string(),
            "missing `to`");
}

TEST(GmailTools, AServiceThatEndsMidSendGetsTheMailOnceAndTheOutcomeIsUnknown) {
  REQUIRE_FAKE_PEERS();
  World w;
  const std::string path = me + "messages/send";
  // The callbacks give the shared check its hold on this connector: queue answers, count the sends
  // that arrived, make an ordinary read and send one mail. They hold w and path by reference, so
  // they are good only during this call.
  peer_endings::check({.service = "Gmail",
                       .path = path,
                       .script = [&](const Json& answers) { w.script(answers); },
                       .sent = [&] {
                         // asked() returns a new vector each time, so it is kept in a variable;
                         // begin and end taken from two calls would belong to different vectors.
                         const auto asked = w.asked();
                         return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), "POST " + path));
                       },
                       .read = [&] { MUST(w.call("ola", "gmail_read_message", R"({"id":"m2"})")); },
                       .send = [&] {
                         return w.gmail->execute("ola", "gmail_send",
                                                 value(R"({"to":"a@x.example","subject":"s","body":"b"})"));
                       }});
}

// 160 messages "n0" … "n159", newest first, each with one file; "n1" has no internalDate.
Json many() {
  // The insertion order kept by ordered_json is what makes the listing newest first; sorted keys
  // would put n10 before n2. Dates fall by one second per message, from 1,700,000,000,000 ms for
  // n0 to 159 seconds earlier for n159.
  Json m = Json::object();
  for (int i = 0; i < 160; ++i) {
    Json message = {{"id", "n" + std::to_string(i)}, {"labelIds", {"INBOX"}}};
    if (i != 1) message["internalDate"] = std::to_string(1'700'000'000'000LL - i * 1000LL);
    // In these initialisers a pair that starts with a string becomes an object member, and the
    // extra layer of braces makes parts an array holding one object. As a bare object it would
    // count as no attachments, as the message "odd" shows further down.
    message["payload"] = {{"headers", {header("From", "f" + std::to_string(i) + "@x.no"), header("Subject", "s")}},
                          {"parts", {{{"filename", "a.pdf"}, {"body", {{"data", "SGk"}}}}}}};
    m["n" + std::to_string(i)] = std::move(message);
  }
  return m;
}

TEST(GmailQueries, FindingMail) {
  REQUIRE_FAKE_PEERS();
  World w(many());
  const auto none = MUST(*w.gmail->find_mail("ola", MailSearch{}, 0));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(w.asked().empty()) << "a limit of 0 asks nothing";
  EXPECT_EQ(w.gmail->find_mail("none", MailSearch{}, 5), std::nullopt);

  // 150 takes two pages: 100 ids from the first and 50 of the 60 on the second, so the last ten
  // are listed but not fetched. The hits keep the order of the listing, and n1, whose missing date
  // reads as 1970, stays in second place.
  const auto hits = MUST(*w.gmail->find_mail("ola", MailSearch{}, 150));
  ASSERT_EQ(hits.size(), 150u);
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].id, "n" + std::to_string(i));
  EXPECT_EQ(hits[0].from, "f0@x.no");
  EXPECT_EQ(hits[0].subject, "s");
  EXPECT_EQ(hits[0].attachments, std::optional<std::uint32_t>(1));
  EXPECT_EQ(hits[0].received.to_rfc3339(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(hits[1].received.to_rfc3339(), "1970-01-01T00:00:00Z");
  std::vector<std::string> lists;
  for (const auto& a : w.asked()) {
    if (a.find("messages?") != std::string::npos) lists.push_back(a);
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"GET " + me + "messages?labelIds=INBOX&maxResults=100",
                                             "GET " + me + "messages?labelIds=INBOX&maxResults=100&pageToken=100"}));
  EXPECT_EQ(w.asked().size(), 152u) << "one request per hit and per page, none past the limit";

  // A service that keeps handing out empty pages is left after ten of them.
  World empty(Json::object());
  Json page = {{"nextPageToken", "again"}};
  // Twelve pages are queued, two more than the search takes, so the count of 10 comes from its own
  // limit and not from running out of answers. The first request carries no page token, the others
  // the one they were handed.
  for (int i = 0; i < 12; ++i) empty.answer(me + "messages?labelIds=INBOX&maxResults=100" + (i ? "&pageToken=again" : ""), 200, page);
  EXPECT_TRUE(MUST(*empty.gmail->find_mail("ola", MailSearch{}, 10)).empty());
  EXPECT_EQ(empty.asked().size(), 10u);

  // A failing message fails the search; a listed id that is no Gmail id too.
  World failing(many());
  // n3 lies within the first five, so it is among those fetched. The fields differ from those of
  // the inbox listing: the date in place of the snippet.
  failing.script(Json::array({{{"path", me + "messages/n3?format=full&fields=internalDate,payload(headers,filename,"
                                        "parts(filename,parts(filename,parts(filename))))"},
                               {"status", 403},
                               {"body", "no"}}}));
  EXPECT_EQ(failing.gmail->find_mail("ola", MailSearch{}, 5)->error().to_string(), "Gmail answered 403 Forbidden: no");
  failing.answer(me + "messages?labelIds=INBOX&maxResults=100", 200, Json::parse(R"({"messages":[{"id":"a?b"}]})"));
  EXPECT_EQ(failing.gmail->find_mail("ola", MailSearch{}, 5)->error().to_string(), "«a?b» is not a Gmail id");
}

TEST(GmailQueries, NewMailLooksAtTheNewestTwentyAfterTheInstant) {
  REQUIRE_FAKE_PEERS();
  World w(many());
  // Arrivals after 1,699,999,999,500 ms: n0 (…000,000) is later, n1 has no date, n2 (…999,998,000) is earlier.
  const auto since = *base::Instant::from_unix_millis(1'699'999'999'500LL);
  const auto arrivals = MUST(*w.gmail->new_mail("kari", since));
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].to_rfc3339(), "2023-11-14T22:13:20Z");
  const auto asked = w.asked();
  ASSERT_EQ(asked.size(), 21u) << "the list and twenty messages";
  // The search takes whole seconds, so 1,699,999,999,500 ms is cut to 1699999999. Inside braces
  // Gmail matches any one of the terms, so mail that reached the alias by To, Cc or delivery is
  // found. The fake lists older messages as well, which leaves the exact comparison to the
  // connector.
  EXPECT_EQ(asked[0], "GET " + me +
                          "messages?labelIds=INBOX&maxResults=20&q=after%3A1699999999+%7Bdeliveredto%3Akvittering%40"
                          "firma.no+to%3Akvittering%40firma.no+cc%3Akvittering%40firma.no%7D");
  // The messages are fetched a few at a time, so in no fixed order.
  std::vector<std::string> fetched(asked.begin() + 1, asked.end()), want;
  for (int i = 0; i < 20; ++i) want.push_back("GET " + me + "messages/n" + std::to_string(i) + "?format=minimal");
  std::sort(fetched.begin(), fetched.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fetched, want);

  // The same second, a few milliseconds after the message: left out.
  World same(many());
  // The query is cut to second 1700000000, which would let n0 at …000,000 through although it came
  // 3 ms before the instant. Comparing internalDate in milliseconds is what drops it.
  const auto later = *base::Instant::from_unix_millis(1'700'000'000'003LL);
  EXPECT_TRUE(MUST(*same.gmail->new_mail("ola", later)).empty());
  EXPECT_EQ(same.asked()[0], "GET " + me + "messages?labelIds=INBOX&maxResults=20&q=after%3A1700000000");
  EXPECT_EQ(same.gmail->new_mail("none", later), std::nullopt);
}

TEST(GmailQueries, WhatBecameOfAMessage) {
  REQUIRE_FAKE_PEERS();
  // Threads decide who was answered. In t2 the reply was sent 1 ms after the message. In t3 one
  // sent message is older and one has the very same time, so neither counts: an answer has to be
  // strictly later. "lone" has no thread at all.
  Json box = Json::object();
  box["inbox"] = Json::parse(R"({"id":"inbox","threadId":"t1","labelIds":["INBOX","UNREAD"],"internalDate":"2000"})");
  box["sent"] = Json::parse(R"({"id":"sent","threadId":"t9","labelIds":["SENT"],"internalDate":"100"})");
  box["asked"] = Json::parse(R"({"id":"asked","threadId":"t2","labelIds":["IMPORTANT"],"internalDate":"+5000"})");
  box["reply"] = Json::parse(R"({"id":"reply","threadId":"t2","labelIds":["SENT"],"internalDate":"5001"})");
  box["older"] = Json::parse(R"({"id":"older","threadId":"t3","labelIds":["INBOX"],"internalDate":"7000"})");
  box["same"] = Json::parse(R"({"id":"same","threadId":"t3","labelIds":["SENT"],"internalDate":"7000"})");
  box["early"] = Json::parse(R"({"id":"early","threadId":"t3","labelIds":["SENT"],"internalDate":"6000"})");
  box["lone"] = Json::parse(R"({"id":"lone","labelIds":["INBOX"]})");
  box["badthread"] = Json::parse(R"({"id":"badthread","threadId":"t/1","labelIds":[]})");
  World w(box);
  // Queued now but used several cases later, as the entry waits for its own path.
  w.script(Json::array({{{"path", me + "messages/forbidden?format=minimal"}, {"status", 403}, {"body", "x"}}}));
  // The first flag is set once the message is out of the inbox, the second once something was sent
  // later in its thread. The second is unknown when there is no thread to look in. A message that
  // no longer exists is not an error but counts as out of the inbox, whereas a 403 is one.
  const struct Case {
    const char* id;
    std::optional<MessageFate> fate;
    std::string error;
  } cases[] = {
      {"inbox", MessageFate{false, false}, ""},
      {"sent", MessageFate{true, false}, ""},
      {"asked", MessageFate{true, true}, ""},
      {"older", MessageFate{false, false}, ""},
      {"lone", MessageFate{false, std::nullopt}, ""},
      {"gone", MessageFate{true, std::nullopt}, ""},
      {"forbidden", std::nullopt, "Gmail answered 403 Forbidden: x"},
      {"badthread", std::nullopt, "«t/1» is not a Gmail id"},
      {"a.b", std::nullopt, "«a.b» is not a Gmail id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto fate = w.gmail->message_fate("ola", c.id);
    ASSERT_TRUE(fate);
    if (c.fate) {
      ASSERT_TRUE(*fate) << fate->error().to_string();
      EXPECT_EQ(fate->value(), *c.fate);
    } else {
      EXPECT_EQ(fate->error().to_string(), c.error);
    }
  }
  EXPECT_EQ(w.gmail->message_fate("none", "inbox"), std::nullopt);
}

TEST(GmailQueries, AnswersOfAnyShapeReadAsAbsentMembers) {
  REQUIRE_FAKE_PEERS();
  // Each member has a type other than Gmail's: a number for the thread, a string for the label
  // list, a number for the date, an object for the parts. None may throw; the checks below expect
  // each to read as if it were absent.
  Json box = Json::object();
  box["odd"] = Json::parse(R"({"id":"odd","threadId":7,"labelIds":"INBOX","internalDate":1700000000000,
    "snippet":["x"],"payload":{"headers":"From: x","parts":{"filename":"a.pdf"}}})");
  // Only e2 survives. The first three are not objects, and e1 has a start that is a string instead
  // of an object with a dateTime. e2 has usable times and an id, so its other members of the wrong
  // type are simply left empty.
  World w(box, Json::parse(R"([1, null, "e", {"id":"e1","start":"2025-03-03T09:00:00Z","end":{"dateTime":5}},
    {"id":"e2","status":7,"summary":5,"start":{"dateTime":"2025-03-03T09:00:00Z"},"end":{"dateTime":"2025-03-03T10:00:00Z"},
     "organizer":"boss","attendees":{"email":"a@x.example"},"location":[],"description":{}}])"));
  // Each answer is used up by one call. After the loop the fake answers from its own mailbox again
  // and the odd message is listed, with sender, subject and snippet all empty.
  for (const char* listing : {R"({"messages":"m1"})", R"({"messages":[1,null,{"id":5},["m1"]]})", "[]", "null"}) {
    SCOPED_TRACE(listing);
    w.answer(me + "messages?labelIds=INBOX&maxResults=20", 200, Json::parse(listing));
    EXPECT_EQ(text_of(w.call("ola", "gmail_list_inbox", "{}")), "The inbox is empty.");
  }
  EXPECT_EQ(text_of(w.call("ola", "gmail_list_inbox", "{}")), "[odd]  —  — ");
  const auto hits = MUST(*w.gmail->find_mail("ola", MailSearch{}, 5));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].received.to_rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(hits[0].attachments, std::optional<std::uint32_t>(0));
  EXPECT_EQ(MUST(*w.gmail->message_fate("ola", "odd")), (MessageFate{true, std::nullopt}));
  const auto meetings = MUST(*w.gmail->meetings("ola", base::Instant(), *base::Instant::from_unix(1'800'000'000)));
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0], (Meeting{.id = "e2",
                                  .start = *base::Instant::from_unix(1'740'992'400),
                                  .end = *base::Instant::from_unix(1'740'996'000)}));
}

Json event(std::string_view text) { return Json::parse(text); }

TEST(GmailCalendar, MeetingsOfThePrimaryCalendar) {
  REQUIRE_FAKE_PEERS();
  std::string long_notes(2100, 'n');
  // e1 and e5 are the two that count. The others each lack one thing: e2 is cancelled, e3 is a
  // whole-day event with a date and no time, e4 has a start that cannot be parsed, and the last
  // has no id.
  Json events = Json::array({
      event(R"({"id":"e1","status":"confirmed","summary":"Planlegging","start":{"dateTime":"2025-03-03T09:00:00+01:00"},
        "end":{"dateTime":"2025-03-03T10:00:00+01:00"},"organizer":{"email":"sjef@firma.no"},
        "attendees":[{"email":"a@x.example"},{"displayName":"Uten adresse"},{"email":"b@x.example"}],
        "location":"Rom 2","description":"  Agenda  "})"),
      event(R"({"id":"e2","status":"cancelled","start":{"dateTime":"2025-03-03T11:00:00Z"},"end":{"dateTime":"2025-03-03T12:00:00Z"}})"),
      event(R"({"id":"e3","summary":"Fridag","start":{"date":"2025-03-04"},"end":{"date":"2025-03-05"}})"),
      event(R"({"id":"e4","start":{"dateTime":"i morgen"},"end":{"dateTime":"2025-03-03T12:00:00Z"}})"),
      event(R"({"id":"e5","start":{"dateTime":"2025-03-05T08:00:00Z"},"end":{"dateTime":"2025-03-05T08:30:00Z"}})"),
      event(R"({"start":{"dateTime":"2025-03-05T08:00:00Z"},"end":{"dateTime":"2025-03-05T08:30:00Z"}})"),
  });
  // Index 4 is e5; an event put in ahead of it moves the long notes elsewhere. At 2100 letters
  // they exceed the limit of 2000, where they are cut and an ellipsis is added on top.
  events[4]["description"] = long_notes;
  World w(mailbox(), events);
  // The half second is there to be dropped: the query compared below asks from 00:00:00Z.
  const auto from = *base::Instant::from_unix_millis(1'740'960'000'500LL);  // 2025-03-03T00:00:00.5Z
  const auto to = *base::Instant::from_unix(1'741'219'200);                 // 2025-03-06T00:00:00Z
  const auto meetings = MUST(*w.gmail->meetings("ola", from, to));
  ASSERT_EQ(meetings.size(), 2u);
  EXPECT_EQ(meetings[0].id, "e1");
  EXPECT_EQ(meetings[0].subject, "Planlegging");
  // 09:00 at +01:00 is 08:00 in UTC, so the offset has been applied and not merely cut off.
  EXPECT_EQ(meetings[0].start.to_rfc3339(), "2025-03-03T08:00:00Z");
  EXPECT_EQ(meetings[0].end.to_rfc3339(), "2025-03-03T09:00:00Z");
  EXPECT_EQ(meetings[0].organizer, "sjef@firma.no");
  // The attendee with a display name and no address is left out, as there is nowhere to write to.
  EXPECT_EQ(meetings[0].attendees, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  EXPECT_EQ(meetings[0].location, "Rom 2");
  EXPECT_EQ(meetings[0].notes, "Agenda");
  EXPECT_EQ(meetings[1].subject, "");
  EXPECT_TRUE(meetings[1].attendees.empty());
  EXPECT_EQ(meetings[1].notes, std::string(2000, 'n') + "…");

  // Node is asked for only here, after the checks that can do without it. Its output fixes both
  // the order of the parameters and how the colons in the times are escaped.
  REQUIRE_PROGRAM("/usr/bin/node");
  const auto node = testing_support::run(
      {"/usr/bin/node", "-e",
       "process.stdout.write(new URLSearchParams({timeMin: '2025-03-03T00:00:00Z', timeMax: '2025-03-06T00:00:00Z', "
       "singleEvents: 'true', orderBy: 'startTime', maxResults: '50'}).toString())"});
  ASSERT_EQ(node.exit_code, 0) << node.err;
  // This is the request of the meetings() call further up, so nothing that reaches the API may be
  // put in between.
  EXPECT_EQ(w.asked().back(), "GET /calendar/v3/calendars/primary/events?" + node.out);

  // A 403 means a lacking permission whatever its body says, and a 400 that speaks of insufficient
  // scopes gets the same advice. The last case has 403 in its text but status 500, and has to stay
  // an ordinary error: the digits in a body decide nothing.
  const struct Case {
    int status;
    const char* body;
    std::string want;
  } failures[] = {
      {403, "forbidden",
       "Gmail does not let Orbrand read the calendar: the connection was made before it asked for that. Connect Gmail "
       "again in the bot's settings."},
      {400, "insufficient scopes",
       "Gmail does not let Orbrand read the calendar: the connection was made before it asked for that. Connect Gmail "
       "again in the bot's settings."},
      {500, "error 403 upstream", "Gmail answered 500 Internal Server Error: error 403 upstream"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.status);
    // No path is given, so this answers whichever request comes next, here the calendar query.
    w.script(Json::array({{{"status", c.status}, {"body", c.body}}}));
    EXPECT_EQ(w.gmail->meetings("ola", from, to)->error().to_string(), c.want);
  }
  EXPECT_EQ(w.gmail->meetings("none", from, to), std::nullopt);
}

TEST(GmailCalendar, BookingAMeetingInvitesItsAttendees) {
  REQUIRE_FAKE_PEERS();
  World w;
  // id and organizer do not appear in the body that is sent. The start has 250 ms, which are
  // dropped: 1,741,000,000 is 11:06:40Z.
  Meeting meeting{.id = "ignored",
                  .subject = "Lunsj",
                  .start = *base::Instant::from_unix_millis(1'741'000'000'250LL),
                  .end = *base::Instant::from_unix(1'741'003'600),
                  .organizer = "ignored@x.example",
                  .attendees = {"a@x.example", "b@x.example"},
                  .location = "Kantina",
                  .notes = "Ta med kaffe"};
  EXPECT_EQ(MUST(*w.gmail->create_event("ola", meeting)), "Put in the calendar (event-1); Google has invited the attendees.");
  // sendUpdates=all is what makes Google mail the invitations, which the answer to the user relies
  // on.
  EXPECT_EQ(w.asked().back(), "POST /calendar/v3/calendars/primary/events?sendUpdates=all");
  // Compared as text, so the order of the members is fixed too.
  EXPECT_EQ(w.last_body().dump(),
            R"({"summary":"Lunsj","description":"Ta med kaffe","location":"Kantina","start":{"dateTime":"2025-03-03T11:06:40Z"},)"
            R"("end":{"dateTime":"2025-03-03T12:06:40Z"},"attendees":[{"email":"a@x.example"},{"email":"b@x.example"}]})");
  // Status 200 means the event was made, so an answer without an id is still reported as a
  // success, with nothing between the parentheses.
  w.script(Json::array({{{"status", 200}, {"json", {{"kind", "calendar#event"}}}}}));
  EXPECT_EQ(MUST(*w.gmail->create_event("ola", meeting)), "Put in the calendar (); Google has invited the attendees.");
  w.script(Json::array({{{"status", 403}, {"body", "no"}}}));
  EXPECT_EQ(w.gmail->create_event("ola", meeting)->error().to_string(),
            "Gmail does not let Orbrand write to the calendar: the connection was made before it asked for that. "
            "Connect Gmail again in the bot's settings.");
  // A bot without an account gets nullopt, not an error, so a caller can tell "not connected" from
  // "failed".
  EXPECT_EQ(w.gmail->create_event("none", meeting), std::nullopt);
  EXPECT_FALSE(w.gmail->available_for("none"));
  EXPECT_TRUE(w.gmail->available_for("ola"));
}

}  // namespace
