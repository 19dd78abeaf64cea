// Outlook mail through proposals, the engine's mailbox questions and the Outlook calendar, against
// the fake Microsoft: what each operation asks Graph (every request recorded), what it makes of
// the answers, and the texts of its failures. Query strings are checked against Node's
// URLSearchParams.

#include "outlook_world.hpp"

#include "orbrand_i18n/lookup.hpp"
#include "peer_endings.hpp"

namespace {

using namespace outlook_world;
using orbrand_connectors::Meeting;
using orbrand_connectors::MessageFate;

// Both refuse and attachment answer with this text for a message that did not go to the bot's
// alias, and the tests compare it whole, so a changed word or address fails in both places.
constexpr const char* not_sent =
    "That message was not sent to your address faktura@firma.no: you only see and handle mail sent there.";

// A World signed in, its token cached, and the requests it makes from now on.
struct Signed : World {
  // Index into the recorded requests where the part a test cares about begins; asked returns what
  // lies from here on.
  std::size_t mark = 0;
  // Signs in and makes one throwaway request so that the token is already cached, then moves the
  // mark past all of it. Without that order the sign-in traffic would show up in the request lists
  // and counts that the tests compare exactly.
  Signed() {
    // A constructor cannot use ASSERT, so it returns early and leaves it to the ASSERT_TRUE at the
    // start of each test to report why the fake did not start.
    if (!microsoft.service.ok()) return;
    sign_in();
    (void)graph->request("ola", Method::Get, "chats");
    fresh();
  }
  // Tests call this again before each case, so that a case sees its own requests and not those of
  // the case before it.
  void fresh() { mark = graph_requests().size(); }
  // Copies the tail of the record. The min keeps the start iterator inside the vector if the
  // record is ever shorter than the mark, since stepping past its end would be undefined
  // behaviour.
  std::vector<Json> asked() const {
    auto all = graph_requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  // Gives each request as method, space and path, with the query string still on the path.
  // Comparing the whole list therefore checks the number and order of requests as well as their
  // targets.
  std::vector<std::string> asked_lines() const {
    std::vector<std::string> out;
    for (const auto& r : asked()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // The arguments with their `attachments` pinned to files of the bot's folder.
  base::json::Value pinned(std::string_view text) const {
    // The pins describe the files as they are at this moment, so a test has to write its files
    // first. Writing one again afterwards makes its pin stale, which is how the failure test
    // stages a file changed after approval.
    return orbrand_connectors::prepare_attachments(accounts->folder, value(text));
  }
  // Opening the stream truncates, so a second call with the same name replaces the file. Binary
  // mode keeps the size on disk equal to the size asked for, which the tests at the upload limit
  // depend on.
  void file(const std::string& name, std::size_t size, char fill = 'x') const {
    std::ofstream(accounts->folder / name, std::ios::binary) << std::string(size, fill);
  }
};

// Takes an array of [name, value] pairs rather than an object, so the order of the parameters is
// kept. With -e, Node puts the first extra argument at argv[1], and write adds no newline that
// would spoil the comparison.
std::string form_of(const Json& pairs) {
  const auto node = testing_support::run(
      {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams(JSON.parse(process.argv[1])).toString())",
       pairs.dump()});
  EXPECT_EQ(node.exit_code, 0) << node.err;
  return node.out;
}

// Accepts any RFC 3339 offset, so two spellings of the same moment compare equal: 10:00:00.5+01:00
// is 09:00:00.5Z.
base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }

// The cases fix the order of the checks: files first, without any request, then `id`, then
// `in_reply_to`, stopping at the first refusal. Here kari is a bot with an alias and ola one
// without.
TEST(OutlookProposals, RefuseChecksFilesThenEveryNamedMessageAgainstTheAlias) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.file("a.txt", 3);
  // The expected refusal is taken from refuse_attachments itself, so the test follows its wording.
  // It must not be empty, or the first case would compare against a text that says nothing.
  const std::string outside =
      orbrand_connectors::refuse_attachments(w.accounts->folder, value(R"({"attachments":["../x.txt"]})")).value_or("");
  ASSERT_FALSE(outside.empty());
  struct Case {
    const char* name;
    const char* bot;
    const char* args;
    std::optional<std::string> refusal;  // "404…" when it begins with the look-up's error
    std::vector<std::string> asked;
  };
  const std::string look = "GET /v1.0/me/messages/";
  const std::string fields = "?$select=toRecipients,ccRecipients";
  // Ids are trimmed before use, so " m40 " is looked up as m40, and encoded as one path segment,
  // so gone/1 becomes gone%2F1. A blank string or the number 7 names no message and costs no
  // request.
  const Case cases[] = {
      {"files outside the folder", "kari", R"({"attachments":["../x.txt"],"id":"m2"})", outside, {}},
      {"no alias: no look-up at all", "ola", R"({"id":"m1","in_reply_to":"m3","attachments":["a.txt"]})", std::nullopt,
       {}},
      {"id before in_reply_to, both to the alias", "kari", R"({"in_reply_to":" m40 ","id":"m2"})", std::nullopt,
       {look + "m2" + fields, look + "m40" + fields}},
      {"a message not for the alias ends the walk", "kari", R"({"id":"m1","in_reply_to":"m2"})", not_sent,
       {look + "m1" + fields}},
      {"the answered message is not for the alias", "kari", R"({"id":"m2","in_reply_to":"m3"})", not_sent,
       {look + "m2" + fields, look + "m3" + fields}},
      {"a failing look-up is the refusal", "kari", R"({"id":"gone/1"})", "Outlook answered 404 Not Found: ",
       {look + "gone%2F1" + fields}},
      {"blank ids are not named", "kari", R"({"id":"  ","in_reply_to":7})", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The made-up second tool name shows that the check goes by the arguments and not by which
    // tool they are for.
    for (const char* tool : {"outlook_send", "anything"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + tool);
      w.fresh();
      const auto got = w.graph->refuse(c.bot, tool, value(c.args));
      // Only the beginning of a look-up error is compared, because what follows the status is the
      // fake's own text.
      if (c.refusal && c.refusal->starts_with("Outlook answered")) {
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with(*c.refusal)) << *got;
      } else {
        EXPECT_EQ(got, c.refusal);
      }
      EXPECT_EQ(w.asked_lines(), c.asked);
    }
  }
}

TEST(OutlookProposals, PrepareRecipientsDescribeAndOfflineTitles) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.file("a.txt", 1500);
  // Mixes the accepted forms on purpose: a list with a blank entry, which is dropped, and one
  // string with two addresses separated by a comma. The empty subject and the line break in the
  // body must come through to the card unchanged.
  const auto send_args = value(
      R"({"to":["ola@x.no"," "],"cc":"per@x.no, kari@x.no","bcc":["skjult@x.no"],"subject":"","body":"Hei\nder","attachments":["a.txt"]})");

  const auto prepared = w.graph->prepare("ola", "outlook_send", send_args);
  const Json& pins = base::json::raw(prepared)["attachments"];
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]["name"], "a.txt");
  EXPECT_EQ(pins[0]["size"], 1500);
  // Arguments whose files cannot be pinned come back as they were, without an error from prepare;
  // refusing such paths is the work of refuse.
  EXPECT_EQ(w.graph->prepare("ola", "outlook_send", value(R"({"attachments":["../no"]})")),
            value(R"({"attachments":["../no"]})"));

  // The order is to, cc, bcc. Hidden recipients are included, so whoever approves the card sees
  // everyone the mail will reach.
  const std::vector<std::string> everyone = {"ola@x.no", "per@x.no", "kari@x.no", "skjult@x.no"};
  EXPECT_EQ(w.graph->recipients("outlook_send", send_args), everyone);
  EXPECT_EQ(w.graph->recipients("outlook_create_draft", send_args), everyone);
  // Archiving sends nothing to anyone, so a stray `to` among its arguments is not read as a
  // recipient.
  EXPECT_TRUE(w.graph->recipients("outlook_archive", value(R"({"id":"m1","to":["a@x.no"]})")).empty());

  w.fresh();
  const auto card = w.graph->describe("ola", "outlook_send", prepared);
  EXPECT_EQ(card.title, "Send mail to ola@x.no, per@x.no, kari@x.no, skjult@x.no");
  EXPECT_EQ(card.recipients, everyone);
  // An empty subject is still a subject. The card made from `"subject":5` has none at all, and
  // callers can tell the two apart.
  EXPECT_EQ(card.subject, std::optional<std::string>(""));
  EXPECT_EQ(card.body, "Hei\nder");
  // The pinned size of 1500 bytes is shown as 2 KB, so the size on the card is not simply cut down
  // to whole kilobytes.
  EXPECT_EQ(card.attachments, (std::vector<std::string>{"a.txt (2 KB)"}));
  EXPECT_TRUE(card.flags.empty());
  const auto bare = w.graph->describe("ola", "outlook_send", value(R"({"to":"a@x.no","subject":5,"body":[1]})"));
  EXPECT_EQ(bare.subject, std::nullopt);
  EXPECT_EQ(bare.body, "");
  EXPECT_TRUE(w.asked().empty()) << "the card of a mail is made without Graph";

  // Archive arguments hold only an id, so this card has to ask Graph what the message is. One
  // request fetches the subject, sender and preview, and the preview becomes the body with its
  // line breaks kept.
  const auto archive = w.graph->describe("ola", "outlook_archive", value(R"({"id":"m1"})"));
  EXPECT_EQ(archive.title, "Archive «Subject 1» from Ola <ola@example.no>");
  EXPECT_EQ(archive.body, "line one\r\nline two");
  EXPECT_EQ(archive.subject, std::nullopt);
  EXPECT_TRUE(archive.recipients.empty());
  EXPECT_EQ(w.asked_lines(),
            (std::vector<std::string>{"GET /v1.0/me/messages/m1?$select=subject,from,bodyPreview"}));
  // An id Graph does not know, an id that is not a string and a missing id all fall back to the
  // general title with an empty body. A card can always be shown, even when the look-up gives
  // nothing.
  for (const char* gone : {R"({"id":"nowhere"})", R"({"id":3})", "{}"}) {
    const auto unknown = w.graph->describe("ola", "outlook_archive", value(gone));
    EXPECT_EQ(unknown.title, "Archive a mail") << gone;
    EXPECT_EQ(unknown.body, "") << gone;
  }
  // A tool without a card of its own gets its name as title and its arguments as compact JSON for
  // a body; the space after `"to":` in the input is gone in the output.
  const auto other = w.graph->describe("ola", "outlook_create_draft", value(R"({"to": ["a@x.no"], "subject":"Hei"})"));
  EXPECT_EQ(other.title, "outlook_create_draft");
  EXPECT_EQ(other.body, R"({"to":["a@x.no"],"subject":"Hei"})");

  w.fresh();
  // Without Graph the subject and sender cannot be known, so even an existing message gets the
  // general title. A send title needs only the arguments and is the same as on the full card.
  EXPECT_EQ(w.graph->title_offline("ola", "outlook_archive", value(R"({"id":"m1"})")), "Archive a mail");
  EXPECT_EQ(w.graph->title_offline("ola", "outlook_send", send_args),
            "Send mail to ola@x.no, per@x.no, kari@x.no, skjult@x.no");
  EXPECT_EQ(w.graph->title_offline("ola", "outlook_create_draft", send_args), "outlook_create_draft");
  // A title made offline does not depend on the bot having an account.
  EXPECT_EQ(w.graph->title_offline("none", "outlook_archive", value(R"({"id":"m1"})")), "Archive a mail");
  EXPECT_TRUE(w.asked().empty()) << "no title made offline asks Graph";
}

// The road depends on two things: whether `in_reply_to` is given and whether `attachments` is
// present. Without attachments a single request sends the mail; with them a draft is made, filled
// and then sent.
TEST(OutlookProposals, ExecuteSendsByTheRightRoad) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.file("a.txt", 5, 'a');
  w.file("b.txt", 3, 'b');
  const std::string to = R"("to":["Ola Nordmann <ola@x.no>"],"bcc":["skjult@x.no"])";
  // Bodies are compared as text, so the order of the members counts. An absent cc is still written
  // as an empty list, and an address given without a display name has no `name` member.
  const std::string ola_message =
      R"("toRecipients":[{"emailAddress":{"address":"ola@x.no","name":"Ola Nordmann"}}],"ccRecipients":[],"bccRecipients":[{"emailAddress":{"address":"skjult@x.no"}}])";
  struct Case {
    const char* name;
    std::string args;
    bool pin;
    std::vector<std::pair<std::string, std::string>> asked;  // request line and body
  };
  // The line break in "Om\nmøtet" becomes a space in the subject, while " Hei " keeps its spaces
  // in the body. The file contents are base64: three b give YmJi and five a give YWFhYWE=. The
  // fake numbers drafts as they are made, so the third case gets draft-1 and the fourth draft-2;
  // moving a case that makes a draft changes these paths.
  const Case cases[] = {
      {"a new mail goes through sendMail",
       "{" + to + R"(,"subject":"Om\nmøtet","body":" Hei ")" + "}", false,
       {{"POST /v1.0/me/sendMail",
         R"({"message":{)" + ola_message +
             R"(,"subject":"Om møtet","body":{"contentType":"Text","content":" Hei "}},"saveToSentItems":true})"}}},
      {"an answer goes through reply, subject left out",
       "{" + to + R"(,"subject":"Re","body":" Takk ","in_reply_to":"m/1"})", false,
       {{"POST /v1.0/me/messages/m%2F1/reply", R"({"message":{)" + ola_message + R"(},"comment":" Takk "})"}}},
      {"an empty file list still makes a draft and sends it",
       "{" + to + R"(,"subject":"S","body":"B","attachments":[]})", true,
       {{"POST /v1.0/me/messages",
         R"({)" + ola_message + R"(,"subject":"S","body":{"contentType":"Text","content":"B"}})"},
        {"POST /v1.0/me/messages/draft-1/send", "{}"}}},
      {"an answer with files: createReply, uploads in order, send",
       "{" + to + R"(,"body":"B","in_reply_to":"m1","attachments":["b.txt","a.txt"]})", true,
       {{"POST /v1.0/me/messages/m1/createReply", R"({"message":{)" + ola_message + R"(},"comment":"B"})"},
        {"POST /v1.0/me/messages/draft-2/attachments",
         R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"b.txt","contentType":"text/plain","contentBytes":"YmJi"})"},
        {"POST /v1.0/me/messages/draft-2/attachments",
         R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"a.txt","contentType":"text/plain","contentBytes":"YWFhYWE="})"},
        {"POST /v1.0/me/messages/draft-2/send", "{}"}}},
  };
  // The fake's mailbox has no "m/1": the answer to it is scripted.
  w.script(R"([{"path":"/v1.0/me/messages/m%2F1/reply","status":202,"body":""}])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.fresh();
    // Cases with an `attachments` member are pinned first, as prepare would do before approval.
    // The others go in as written, since adding the member would send them down the draft road.
    const auto args = c.pin ? w.pinned(c.args) : value(c.args);
    // All roads report the same way: the recipients with their display names, bcc included.
    EXPECT_EQ(MUST(w.graph->execute("ola", "outlook_send", args)), "Sent to Ola Nordmann <ola@x.no>, skjult@x.no");
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& r : w.asked())
      asked.emplace_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>(), r["body"]);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(OutlookProposals, AServiceThatEndsMidSendGetsTheMailOnceAndTheOutcomeIsUnknown) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  const std::string path = "/v1.0/me/sendMail";
  // The check is handed the means to script answers, count sends, make an ordinary read and make a
  // send. The count covers everything since the World signed in, because no callback moves the
  // mark, so it grows over the whole run.
  peer_endings::check({.service = "Outlook",
                       .path = path,
                       .script = [&](const Json& answers) { w.script(answers.dump()); },
                       .sent = [&] {
                         // Only POST requests to sendMail are counted, so the inbox listing made
                         // by the read callback cannot be mistaken for a second send.
                         const auto asked = w.asked_lines();
                         return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), "POST " + path));
                       },
                       .read = [&] { MUST(w.graph->call("ola", "outlook_list_inbox", value(R"({"max":1})"))); },
                       .send = [&] {
                         return w.graph->execute("ola", "outlook_send", value(R"({"to":"a@x.no","subject":"S","body":"B"})"));
                       }});
}

// Each case gives the number of requests made before the failure. Zero shows that the mistake was
// found locally, before Graph could create a draft or send anything.
TEST(OutlookProposals, ExecuteFailuresStopWhereTheySay) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  w.file("small.txt", 10);
  // One file of exactly the limit and one a single byte above it. The error names only over.bin,
  // so the limit itself is allowed, and with no request made, every size is checked before the
  // first upload.
  w.file("exact.bin", outlook::upload_most_bytes);
  w.file("over.bin", outlook::upload_most_bytes + 1);
  const auto over = w.pinned(R"({"to":["a@x.no"],"subject":"S","body":"B","attachments":["exact.bin","over.bin"]})");
  // The pin is taken while the file holds 10 bytes, and the next step rewrites it with 11, so
  // execute finds a file that no longer matches what was approved.
  const auto changed = w.pinned(R"({"to":["a@x.no"],"subject":"S","body":"B","attachments":["small.txt"]})");
  w.file("small.txt", 11);
  struct Case {
    const char* name;
    base::json::Value args;
    std::string error;
    std::size_t requests;
  };
  // Where two things are wrong the order of the checks shows: an answer with neither `to` nor a
  // usable body is told about `to`. A blank body or subject counts as missing, and one unreadable
  // address stops the whole mail although the other is good.
  const Case cases[] = {
      {"a file over 3 MB, last in the list", over,
       "«over.bin» is larger than the 3 MB Orbrand can add to an Outlook mail", 0},
      {"a pinned file changed after approval", changed,
       "an attachment was changed, added or removed after the mail was approved, so nothing was sent. Propose it "
       "again.",
       0},
      {"a blank answer", value(R"({"to":["a@x.no"],"body":"  ","in_reply_to":"m1"})"), "missing `body`", 0},
      {"an answer without to fails on the message first", value(R"({"body":" ","in_reply_to":"m1"})"),
       "missing `to`", 0},
      {"an address that does not read", value(R"({"to":["a@x.no","ikke en adresse"],"subject":"S","body":"B"})"),
       "«ikke en adresse» is not an email address", 0},
      {"a new mail without subject", value(R"({"to":["a@x.no"],"subject":" ","body":"B"})"), "missing `subject`", 0},
      {"the answered message is gone", value(R"({"to":["a@x.no"],"body":"B","in_reply_to":"nowhere"})"),
       "Outlook answered 404 Not Found: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.fresh();
    const auto got = w.graph->execute("ola", "outlook_send", c.args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << got.error().to_string();
    EXPECT_EQ(w.asked().size(), c.requests);
  }

  // A failed upload leaves the draft and sends nothing.
  w.file("small.txt", 10);
  // The path names draft-1 because this is the first draft made in this World; none of the failing
  // cases above got as far as creating one.
  w.script(R"([{"path":"/v1.0/me/messages/draft-1/attachments","status":500,"body":"full"}])");
  w.fresh();
  const auto upload = w.graph->execute("ola", "outlook_send", w.pinned(R"({"to":["a@x.no"],"subject":"S","body":"B","attachments":["small.txt"]})"));
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().to_string(), "Outlook answered 500 Internal Server Error: full");
  // The list ends at the failed upload: no send request follows, and no request to remove the
  // draft either.
  EXPECT_EQ(w.asked_lines(),
            (std::vector<std::string>{"POST /v1.0/me/messages", "POST /v1.0/me/messages/draft-1/attachments"}));
}

// Tools other than outlook_send need no special road in execute: a change such as archiving and a
// plain read both give their usual answer, while a name that is not a tool is an error.
TEST(OutlookProposals, OtherToolsRunAsCallRunsThem) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  EXPECT_EQ(MUST(w.graph->execute("ola", "outlook_archive", value(R"({"id":"m3"})"))), "The message is archived.");
  EXPECT_EQ(w.asked_lines(), (std::vector<std::string>{"POST /v1.0/me/messages/m3/move"}));
  EXPECT_EQ(MUST(w.graph->execute("ola", "outlook_create_draft", value(R"({"to":"a@x.no","subject":"S","body":"B"})"))),
            "Draft saved in Outlook. Nothing was sent.");
  const auto unknown = w.graph->execute("ola", "outlook_fly", value("{}"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "outlook_fly cannot be run directly");
  EXPECT_NE(MUST(w.graph->execute("ola", "outlook_list_inbox", value(R"({"max":1})"))).find("[m1]"), std::string::npos);
}

TEST(OutlookQueries, AttachmentsForTheEngineKeepToTheAlias) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // These questions answer in two layers. The outer one is empty when the bot has no Outlook
  // account; the inner one is the result or the error from Graph. That is why the later calls
  // dereference before they look at the outcome.
  EXPECT_FALSE(w.graph->attachment("none", "m1", "faktura.txt"));
  EXPECT_FALSE(w.graph->find_mail("none", {}, 5));
  EXPECT_FALSE(w.graph->new_mail("none", at("2026-01-01T00:00:00Z")));
  EXPECT_FALSE(w.graph->message_fate("none", "m1"));
  EXPECT_FALSE(w.graph->meetings("none", at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z")));
  EXPECT_FALSE(w.graph->create_event("none", Meeting{}));
  EXPECT_TRUE(w.asked().empty()) << "a bot without an account costs no request";

  const auto refused = *w.graph->attachment("kari", "m1", "faktura.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), not_sent);
  // Only the address fields were asked for: the alias is checked before anything is read of the
  // attachments.
  EXPECT_EQ(w.asked_lines(), (std::vector<std::string>{"GET /v1.0/me/messages/m1?$select=toRecipients,ccRecipients"}));

  const auto fetched = MUST(*w.graph->attachment("ola", "m1", "faktura.txt"));
  EXPECT_EQ(std::string(fetched.data.begin(), fetched.data.end()), "hello world");
  EXPECT_EQ(fetched.from, "Ola <ola@example.no>");
  // Attachment names are matched exactly, so a capital F is enough to miss faktura.txt. The error
  // repeats the name as it was asked for.
  const auto missing = *w.graph->attachment("ola", "m1", "Faktura.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "message m1 has no attachment «Faktura.txt»");
}

TEST(OutlookQueries, FindMailFollowsGraphsPagesToTheMaximum) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // Builds one scripted answer; without a next link it is the last page.
  const auto page = [](std::vector<Json> items, std::optional<std::string> next) {
    Json out = {{"value", items}};
    if (next) out["@odata.nextLink"] = *next;
    return Json{{"status", 200}, {"json", out}};
  };
  // A message without `when` has no received time at all, which must read as a default Instant
  // rather than drop the hit.
  const auto item = [](const std::string& id, const std::string& to, bool clip, std::optional<std::string> when) {
    Json out = {{"id", id},
                {"subject", "S " + id},
                {"from", recipient("ola@x.no", "Ola")},
                {"toRecipients", Json::array({recipient(to)})},
                {"hasAttachments", clip}};
    if (when) out["receivedDateTime"] = *when;
    return out;
  };
  const std::string first = "/v1.0/me/mailFolders/inbox/messages?%24top=100&%24select=";

  // The alias drops what was not sent to it; the next link is followed while hits are missing.
  w.script(Json::array({page({item("a", alias, true, "2026-12-01T10:00:00.5+01:00"), item("b", account, false, "x")},
                             "https://graph.example/v1.0/me/messages?%24skip=2"),
                        page({item("c", alias, false, std::nullopt), item("d", alias, false, std::nullopt)},
                             "https://graph.example/v1.0/me/messages?%24skip=4")})
               .dump());
  // With a maximum of 2, a counts and b is dropped because it went to the account and not to the
  // alias, so one hit is still missing and the next page is fetched. There c fills the list, d is
  // cut off, and the link to a third page is left alone.
  const auto hits = MUST(*w.graph->find_mail("kari", {}, 2));
  ASSERT_EQ(hits.size(), 2u);
  // The received time is converted from +01:00 to UTC with its half second kept, and
  // `hasAttachments` gives the last member: 1 for true, 0 for false.
  EXPECT_EQ(hits[0], (orbrand_connectors::MailHit{"a", "Ola <ola@x.no>", "S a", at("2026-12-01T09:00:00.5Z"), 1}));
  EXPECT_EQ(hits[1], (orbrand_connectors::MailHit{"c", "Ola <ola@x.no>", "S c", base::Instant(), 0}));
  auto lines = w.asked_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("GET " + first)) << lines[0];
  // Only the part of the next link from /me/ on is used, put after the client's own base, so the
  // host named in the link plays no part.
  EXPECT_EQ(lines[1], "GET /v1.0/me/messages?%24skip=2");

  struct Case {
    const char* name;
    std::uint32_t max;
    Json pages;
    std::size_t hits;
    std::size_t requests;
  };
  // A next link is followed only if it contains /me/ and hits are still missing. In the last case
  // the repeated members resolve to their final values: two messages and a link without /me/,
  // hence two hits and one request.
  const Case cases[] = {
      {"maximum 0: one request, no hits", 0, Json::array({page({item("a", account, false, "x")}, "/me/next")}), 0, 1},
      {"a next link without /me/ ends it", 5,
       Json::array({page({item("a", account, false, "x")}, "https://graph.example/v1.0/users/x/messages")}), 1, 1},
      {"no next link ends it", 5, Json::array({page({item("a", account, false, "x")}, std::nullopt)}), 1, 1},
      {"answers of another shape read as empty", 5,
       Json::array({{{"status", 200}, {"json", {{"value", 3}, {"@odata.nextLink", 4}}}}}), 0, 1},
      {"an empty answer has no messages and no link", 5, Json::array({{{"status", 200}, {"body", " \n"}}}), 0, 1},
      {"a member given twice counts with its last value", 5,
       Json::array({{{"status", 200},
                     {"body", R"({"value":[{"id":"x"}],"@odata.nextLink":"/me/more","value":[{"id":"a"},{"id":"b"}],)"
                              R"("@odata.nextLink":"/users/x"})"}}}),
       2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.script(c.pages.dump());
    w.fresh();
    EXPECT_EQ(MUST(*w.graph->find_mail("ola", {}, c.max)).size(), c.hits);
    EXPECT_EQ(w.asked().size(), c.requests);
  }

  // A failing page drops what the earlier pages gave.
  w.script(Json::array({page({item("a", account, false, "x")}, "/me/more"), {{"status", 503}, {"body", "busy"}}}).dump());
  // An error on a later page is the result of the whole search, so a caller never takes a partial
  // list for a complete one.
  const auto failed = *w.graph->find_mail("ola", {}, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Outlook answered 503 Service Unavailable: busy");

  // A page that is not JSON is the answer, with where its text went wrong.
  w.script(Json::array({{{"status", 200}, {"body", "{\"value\": [\n{\"id\": \"a\"}"}}}).dump());
  const auto unread = *w.graph->find_mail("ola", {}, 5);
  ASSERT_FALSE(unread);
  // The position is counted in the answer's own text: its second line, {"id": "a"}, is 11
  // characters long and the list is still open when the text ends there.
  EXPECT_EQ(unread.error().to_string(), "EOF while parsing a list at line 2 column 11");
}

// Requests reuse the connection handles that earlier ones gave back: nothing of a request (its
// method, body or headers) may reach the next.
TEST(OutlookClient, AHandleGivenBackCarriesNothingIntoTheNextRequest) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // Header names do not depend on case, so the recorded name is lowered before comparing, and
  // callers must pass `name` in lower case. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  const auto header = [](const Json& request, std::string_view name) -> std::optional<std::string> {
    for (const auto& pair : request["headers"]) {
      std::string given = pair[0].get<std::string>();
      for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (given == name) return pair[1].get<std::string>();
    }
    return std::nullopt;
  };
  const std::string mail = R"({"message":{"subject":"Hei"},"saveToSentItems":true})";
  // Two rounds cover both directions: a GET after a POST in each round, and in the second a POST
  // after the GET that ended the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    w.fresh();
    MUST(w.graph->request_text("ola", outlook::Method::Post, "sendMail", &mail));
    MUST(w.graph->request("ola", outlook::Method::Get, "mailFolders/inbox?$select=id"));
    const auto asked = w.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["method"], "POST");
    EXPECT_EQ(asked[0]["body"], mail);
    EXPECT_EQ(header(asked[0], "content-type"), "application/json");
    EXPECT_EQ(asked[1]["method"], "GET");
    EXPECT_EQ(asked[1]["path"], "/v1.0/me/mailFolders/inbox?$select=id");
    EXPECT_EQ(asked[1]["body"], "");
    // A GET has no body, so either of these headers here would be left over from the POST before
    // it.
    EXPECT_EQ(header(asked[1], "content-type"), std::nullopt);
    EXPECT_EQ(header(asked[1], "content-length"), std::nullopt);
    EXPECT_TRUE(header(asked[1], "authorization").value_or("").starts_with("Bearer ")) << asked[1].dump();
  }
}

TEST(OutlookQueries, NewMailKeepsWhatCameAfterTheInstant) {
  REQUIRE_FAKE_PEERS();
  REQUIRE_PROGRAM("/usr/bin/node");
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  const auto since = at("2026-12-01T10:00:00.250Z");
  // The filter is cut to whole seconds, so 10:00:00.250 asks for what is later than 10:00:00.
  // Graph may then return mail slightly too old, and the exact comparison with the instant has to
  // be made on the answer.
  EXPECT_EQ(outlook::new_mail_path(since),
            "mailFolders/inbox/messages?" +
                form_of(Json::array({{"$filter", "receivedDateTime gt 2026-12-01T10:00:00Z"},
                                     {"$select", "receivedDateTime,toRecipients,ccRecipients"},
                                     {"$orderby", "receivedDateTime desc"},
                                     {"$top", "50"}})));
  const auto mail = [](const std::string& when, const std::string& to) {
    return Json{{"receivedDateTime", when}, {"toRecipients", Json::array({recipient(to)})}};
  };
  // Of the six entries, the one at .1 s is before the instant of .250 s, one has an unreadable
  // time and one has none, so these three are dropped. The first went to the account, so ola gets
  // three times and kari only the two sent to the alias.
  const Json listed = {{"value", Json::array({mail("2026-12-01T10:00:09Z", account), mail("2026-12-01T11:00:05+01:00", alias),
                                              mail("2026-12-01T10:00:00.5Z", alias), mail("2026-12-01T10:00:00.1Z", alias),
                                              mail("not a time", alias), {{"toRecipients", 5}}})}};
  // The same answer is scripted twice because each of the two calls below makes one request.
  w.script(Json::array({{{"status", 200}, {"json", listed}}, {{"status", 200}, {"json", listed}}}).dump());
  EXPECT_EQ(MUST(*w.graph->new_mail("ola", since)),
            (std::vector<base::Instant>{at("2026-12-01T10:00:09Z"), at("2026-12-01T10:00:05Z"),
                                        at("2026-12-01T10:00:00.5Z")}));
  EXPECT_EQ(MUST(*w.graph->new_mail("kari", since)),
            (std::vector<base::Instant>{at("2026-12-01T10:00:05Z"), at("2026-12-01T10:00:00.5Z")}));
  EXPECT_EQ(w.asked_lines(), (std::vector<std::string>(2, "GET /v1.0/me/" + outlook::new_mail_path(since))));
  w.script(R"([{"status":500,"body":"down"}])");
  const auto failed = *w.graph->new_mail("ola", since);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Outlook answered 500 Internal Server Error: down");
}

TEST(OutlookQueries, MessageFateFromTheFolderAndTheSentItems) {
  REQUIRE_FAKE_PEERS();
  REQUIRE_PROGRAM("/usr/bin/node");
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  const std::string look = "GET /v1.0/me/messages/m%2F1?$select=parentFolderId,conversationId,receivedDateTime";
  const std::string inbox = "GET /v1.0/me/mailFolders/inbox?$select=id";
  // The conversation id is placed between single quotes in the filter, so a caller passes it as it
  // should stand there, with any quote already doubled.
  const auto sent_items = [](const std::string& conversation) {
    return "GET /v1.0/me/mailFolders/sentitems/messages?" +
           form_of(Json::array({{"$filter", "conversationId eq '" + conversation + "'"}, {"$select", "sentDateTime"}}));
  };
  const auto ok = [](Json value) { return Json{{"status", 200}, {"json", std::move(value)}}; };
  // The folder id matches the id that the scripted inbox look-up returns; it is this comparison
  // that decides whether the message has left the inbox.
  const Json in_inbox = {{"parentFolderId", "inbox"}, {"conversationId", "c1"}, {"receivedDateTime", "2026-12-01T10:00:00Z"}};
  struct Case {
    const char* name;
    Json answers;
    std::optional<MessageFate> fate;  // none: an error
    std::vector<std::string> asked;
  };
  // The first member of a fate tells whether the message has left the inbox; the second whether it
  // was answered, or nothing when that cannot be known. A sent mail counts as an answer only if it
  // is later than the message: 10:00:01 does against 10:00:00, the day before does not. Without a
  // usable conversation id the sent items are not asked, and a 404 on the message ends the walk at
  // once.
  const Case cases[] = {
      {"deleted: left, undetermined", Json::array({{{"status", 404}, {"body", "gone"}}}), MessageFate{true, std::nullopt},
       {look}},
      {"moved: left, not answered",
       Json::array({ok({{"parentFolderId", "archive"}, {"conversationId", "c1"}, {"receivedDateTime", "2026-12-01T10:00:00Z"}}),
                    ok({{"id", "inbox"}}), ok({{"value", Json::array()}})}),
       MessageFate{true, false}, {look, inbox, sent_items("c1")}},
      {"answered after it came",
       Json::array({ok(in_inbox), ok({{"id", "inbox"}}),
                    ok({{"value", Json::array({{{"sentDateTime", "2026-11-30T10:00:00Z"}},
                                               {{"sentDateTime", "2026-12-01T10:00:01Z"}}})}})}),
       MessageFate{false, true}, {look, inbox, sent_items("c1")}},
      {"only earlier sent mail",
       Json::array({ok(in_inbox), ok({{"id", "inbox"}}),
                    ok({{"value", Json::array({{{"sentDateTime", "2026-11-30T10:00:00Z"}}, {{"sentDateTime", 5}}})}})}),
       MessageFate{false, false}, {look, inbox, sent_items("c1")}},
      {"no conversation: undetermined", Json::array({ok({{"conversationId", 4}}), ok(Json::object())}),
       MessageFate{false, std::nullopt}, {look, inbox}},
      {"a quote in the conversation id is doubled",
       Json::array({ok({{"parentFolderId", "inbox"}, {"conversationId", "o'neil"}}), ok({{"id", "inbox"}}),
                    ok({{"value", Json::array({{{"sentDateTime", "2026"}}})}})}),
       MessageFate{false, true}, {look, inbox, sent_items("o''neil")}},
      {"another failure is the error", Json::array({{{"status", 500}, {"body", "down"}}}), std::nullopt, {look}},
      {"a failing inbox look-up is the error", Json::array({ok(in_inbox), {{"status", 403}, {"body", "no"}}}),
       std::nullopt, {look, inbox}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.script(c.answers.dump());
    w.fresh();
    const auto got = *w.graph->message_fate("ola", "m/1");
    if (c.fate) {
      EXPECT_EQ(MUST(got), *c.fate);
    } else {
      // Only a 404 on the message itself says something about its fate. Other failures must stay
      // errors, or an outage would look like a message that was moved or answered.
      EXPECT_FALSE(got);
    }
    EXPECT_EQ(w.asked_lines(), c.asked);
  }
}

TEST(OutlookCalendar, MeetingsAreReadAsUtcAndOddEventsLeftOut) {
  REQUIRE_FAKE_PEERS();
  REQUIRE_PROGRAM("/usr/bin/node");
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // The fraction .9 is cut off and not rounded up: the range in the query starts at 08:00:00, so
  // it never begins later than asked.
  const auto from = at("2026-12-01T08:00:00.9Z");
  const auto to = at("2026-12-08T08:00:00Z");
  EXPECT_EQ(outlook::calendar_path(from, to),
            "calendarView?" +
                form_of(Json::array({{"startDateTime", "2026-12-01T08:00:00Z"},
                                     {"endDateTime", "2026-12-08T08:00:00Z"},
                                     {"$select", "id,subject,start,end,organizer,attendees,location,bodyPreview,isAllDay,isCancelled"},
                                     {"$orderby", "start/dateTime"},
                                     {"$top", "50"}})));
  // The start is labelled Europe/Oslo although the expected result is the same clock time in UTC,
  // so the label is not used to shift it.
  const auto event = [](const std::string& id, const std::string& start) {
    return Json{{"id", id},
                {"subject", "Møte " + id},
                {"start", {{"dateTime", start}, {"timeZone", "Europe/Oslo"}}},
                {"end", {{"dateTime", "2026-12-02T11:00:00.0000000"}, {"timeZone", "UTC"}}}};
  };
  // One character over the limit for notes. The blanks around the preview are trimmed first, then
  // the text is cut to 2000 characters and an ellipsis is added; the event with exactly 2000 keeps
  // its text untouched.
  std::string long_preview(2001, 'p');
  Json full = event("full", "2026-12-02T10:00:00.1234567");
  full["organizer"] = recipient("leder@firma.no", "Leder");
  // Two of the four attendees have no address, one with only a name and one with no `emailAddress`
  // at all. They are passed over and the others keep their order.
  full["attendees"] = Json::array({recipient("a@x.no"), {{"emailAddress", {{"name", "Uten"}}}}, {{"type", "required"}},
                                   recipient("b@x.no")});
  full["location"] = {{"displayName", "Rom 1"}};
  full["bodyPreview"] = "  " + long_preview + " ";
  full["isAllDay"] = false;
  Json whole = event("whole", "2026-12-02T10:00:00");
  whole["bodyPreview"] = std::string(2000, 'q');
  Json all_day = event("allday", "2026-12-02T00:00:00");
  all_day["isAllDay"] = true;
  Json cancelled = event("cancelled", "2026-12-02T09:00:00");
  cancelled["isCancelled"] = true;
  Json no_id = event("x", "2026-12-02T09:00:00");
  no_id["id"] = 5;
  // Only full and whole remain. All-day and cancelled events and one without a text id are left
  // out, and so are start times that carry their own Z or offset or have a space instead of the T,
  // as the reader expects a bare date and time.
  Json events = Json::array({full, all_day, cancelled, no_id, event("zulu", "2026-12-02T10:00:00Z"),
                             event("offset", "2026-12-02T10:00:00+01:00"), event("bad", "2026-12-02 10:00:00"), whole});
  w.script(Json::array({{{"status", 200}, {"json", {{"value", events}}}}}).dump());
  const auto got = MUST(*w.graph->meetings("ola", from, to));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "full");
  EXPECT_EQ(got[0].subject, "Møte full");
  EXPECT_EQ(got[0].start, at("2026-12-02T10:00:00.1234567Z"));
  EXPECT_EQ(got[0].end, at("2026-12-02T11:00:00Z"));
  EXPECT_EQ(got[0].organizer, "leder@firma.no");
  EXPECT_EQ(got[0].attendees, (std::vector<std::string>{"a@x.no", "b@x.no"}));
  EXPECT_EQ(got[0].location, "Rom 1");
  EXPECT_EQ(got[0].notes, std::string(2000, 'p') + "…");
  EXPECT_EQ(got[1].id, "whole");
  EXPECT_EQ(got[1].notes, std::string(2000, 'q'));
  EXPECT_EQ(got[1].organizer, "");
  EXPECT_EQ(w.asked_lines(), (std::vector<std::string>{"GET /v1.0/me/" + outlook::calendar_path(from, to)}));

  // More than fifty in the answer: the first fifty.
  Json many = Json::array();
  // The query already asks for at most fifty, but the answer is cut to fifty as well, so a longer
  // one cannot get through. With ids from e0, the last one kept is e49.
  for (int i = 0; i < 51; ++i) many.push_back(event("e" + std::to_string(i), "2026-12-02T10:00:00"));
  w.script(Json::array({{{"status", 200}, {"json", {{"value", many}}}}}).dump());
  const auto fifty = MUST(*w.graph->meetings("ola", from, to));
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.back().id, "e49");
}

TEST(OutlookCalendar, RefusalsOfTheCalendarAreNamedByWhatWasRefused) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  const std::string read = "Outlook does not let Orbrand read the calendar: the connection was made before it asked "
                           "for that. Connect Outlook again in the bot's settings.";
  const std::string write = "Outlook does not let Orbrand write to the calendar: the connection was made before it "
                            "asked for that. Connect Outlook again in the bot's settings.";
  struct Case {
    int status;
    const char* body;
    std::string reading;
    std::string writing;
  };
  // A 403 counts as a missing permission whatever its body says, and so does ErrorAccessDenied
  // under another status. The word Forbidden in a 400 is taken that way only when reading; writing
  // passes the plain answer on. Other failures keep Graph's status and text in both.
  const Case cases[] = {
      {403, "x", read, write},
      {400, "ErrorAccessDenied", read, write},
      {400, "Forbidden", read, "Outlook answered 400 Bad Request: Forbidden"},
      {500, "down", "Outlook answered 500 Internal Server Error: down", "Outlook answered 500 Internal Server Error: down"},
  };
  const auto day = at("2026-12-01T00:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Json answer = Json::array({{{"status", c.status}, {"body", c.body}}});
    w.script(answer.dump());
    const auto meetings = *w.graph->meetings("ola", day, day);
    ASSERT_FALSE(meetings);
    EXPECT_EQ(meetings.error().to_string(), c.reading);
    // Scripted again because the read above has used up the first copy.
    w.script(answer.dump());
    const auto created = *w.graph->create_event("ola", Meeting{.start = day, .end = day});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), c.writing);
  }
}

TEST(OutlookCalendar, CreateEventWritesTheEventInUtcToWholeSeconds) {
  REQUIRE_FAKE_PEERS();
  Signed w;
  ASSERT_TRUE(w.microsoft.service.ok()) << w.microsoft.service.error();
  // The id and organizer are filled in to show that they do not reach the request. The start has
  // both an offset and a fraction: 09:30:00.75+01:00 must be written as 08:30:00 in UTC.
  Meeting meeting{.id = "ignored",
                  .subject = "Budsjett",
                  .start = at("2026-12-03T09:30:00.75+01:00"),
                  .end = at("2026-12-03T09:30:00Z"),
                  .organizer = "ignored@x.no",
                  .attendees = {"a@x.no", "b@x.no"},
                  .location = "Rom 2",
                  .notes = "Agenda"};
  EXPECT_EQ(MUST(*w.graph->create_event("ola", meeting)), "Put in the calendar (event-1); Outlook has invited the attendees.");
  meeting.attendees.clear();
  // An answer without an id is still a success, since Graph accepted the event; the parentheses in
  // the text are just empty.
  w.script(R"([{"status":201,"json":{"name":"no id"}}])");
  EXPECT_EQ(MUST(*w.graph->create_event("ola", meeting)), "Put in the calendar (); Outlook has invited the attendees.");
  const auto asked = w.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["path"], "/v1.0/me/events");
  // The whole body is compared as text, member order included. Each time goes out without Z or
  // offset, with the zone named beside it, and every attendee is marked as required.
  EXPECT_EQ(asked[0]["body"],
            R"({"subject":"Budsjett","body":{"contentType":"text","content":"Agenda"},)"
            R"("start":{"dateTime":"2026-12-03T08:30:00","timeZone":"UTC"},"end":{"dateTime":"2026-12-03T09:30:00","timeZone":"UTC"},)"
            R"("location":{"displayName":"Rom 2"},"attendees":[{"emailAddress":{"address":"a@x.no"},"type":"required"},)"
            R"({"emailAddress":{"address":"b@x.no"},"type":"required"}]})");
  // An empty attendee list is written out as [] and not left out of the event.
  EXPECT_NE(asked[1]["body"].get<std::string>().find(R"("attendees":[])"), std::string::npos);
}

}  // namespace
