// Reading messages as the Gmail API gives them: headers, the readable text, the parts that carry
// files, HTML as text and the id check. Any member of any JSON type reads as absent, never a crash.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_nlohmann.hpp"
#include "base/json_value.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "testing/must.hpp"

namespace {

namespace gmail = orbrand_connectors::gmail;
using base::json::Value;

Value json(std::string_view text) { return MUST(Value::parse(text)); }

TEST(GmailRead, HeaderTakesTheFirstOfItsNameAndStopsThere) {
  // The repeated names test the order of the search. From and øl match nothing, so those two
  // searches run past the bare string and the header whose name is a number, and still end as
  // absent. In UTF-8, Ø is C3 98 and ø is C3 B8, the same 0x20 apart as ASCII cases, so folding
  // bytes without a range check would wrongly match them.
  const Value message = json(R"({"payload":{"headers":[
      {"name":"Received","value":"first"},{"name":"Subject","value":"Faktura"},{"name":"Received","value":"second"},
      {"name":"X-Count","value":7},{"name":"X-Count","value":"text after a number"},{"name":"Øl","value":"æ"},
      "not an object",{"name":5,"value":"no name"}]}})");
  const struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"subject", "Faktura"},
      {"SUBJECT", "Faktura"},
      {"Received", "first"},
      {"X-Count", std::nullopt},  // a number stops the search
      {"øl", std::nullopt},       // only ASCII letters compare without case
      {"Øl", "æ"},
      {"From", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gmail::header(message, c.name), c.want);
  }
  // The shapes break the way from the message to its header list at different steps: a root that
  // is no object, no payload, a payload or headers of the wrong type. The last one holds the
  // sought name as plain text, which must not count as a header.
  for (const char* shape : {"{}", "null", "[]", R"({"payload":[]})", R"({"payload":{"headers":{}}})",
                            R"({"payload":{"headers":"Subject"}})"}) {
    SCOPED_TRACE(shape);
    EXPECT_EQ(gmail::header(json(shape), "Subject"), std::nullopt);
  }
}

TEST(GmailRead, BodyTextPrefersPlainDepthFirstAndDecodesLeniently) {
  // An empty text and no text differ during the search though both come back as an empty string:
  // data of "" is a found plain part and hides the HTML after it, while S+Gk does not decode and
  // the search goes on to the next part. Depth comes before breadth, so the plain part nested in
  // multipart/mixed gives first, ahead of the one that follows it.
  const struct Case {
    const char* name;
    const char* payload;
    std::string want;
  } cases[] = {
      {"plain before HTML",
       R"({"mimeType":"multipart/alternative","parts":[{"mimeType":"text/html","body":{"data":"PGI-SHRtbDwvYj4"}},
           {"mimeType":"text/plain","body":{"data":"SGk"}}]})",
       "Hi"},
      {"only HTML is stripped",
       R"({"mimeType":"multipart/alternative","parts":[{"mimeType":"text/html","body":{"data":"PHA-SGk8L3A-"}}]})", "Hi"},
      {"an empty plain part wins over HTML",
       R"({"mimeType":"multipart/alternative","parts":[{"mimeType":"text/plain","body":{"data":""}},
           {"mimeType":"text/html","body":{"data":"PHA-SGk8L3A-"}}]})",
       ""},
      {"nested plain under mixed inside alternative",
       R"({"mimeType":"multipart/alternative","parts":[{"mimeType":"multipart/mixed","parts":[
           {"mimeType":"text/plain","body":{"data":"Zmlyc3Q"}}]},{"mimeType":"text/plain","body":{"data":"c2Vjb25k"}}]})",
       "first"},
      {"a part before its children",
       R"({"mimeType":"text/plain","body":{"data":"b3V0ZXI"},"parts":[{"mimeType":"text/plain","body":{"data":"aW5uZXI"}}]})",
       "outer"},
      {"padded data", R"({"mimeType":"text/plain","body":{"data":"SGk="}})", "Hi"},
      {"undecodable part is passed over",
       R"({"mimeType":"multipart/mixed","parts":[{"mimeType":"text/plain","body":{"data":"S+Gk"}},
           {"mimeType":"text/plain","body":{"data":"SGk"}}]})",
       "Hi"},
      {"invalid UTF-8 shows U+FFFD", R"({"mimeType":"text/plain","body":{"data":"_0hp"}})", "\xEF\xBF\xBDHi"},
      {"the type is compared exactly", R"({"mimeType":"Text/Plain","body":{"data":"SGk"}})", ""},
      {"data of another type", R"({"mimeType":"text/plain","body":{"data":5}})", ""},
      {"no payload", "null", ""},
      {"parts not a list", R"({"mimeType":"multipart/mixed","parts":{"mimeType":"text/plain"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gmail::body_text(json(c.payload)), c.want);
  }
}

TEST(GmailRead, AttachmentPartsListNamedPartsInTreeOrder) {
  // The empty filename and the numeric one are left out, and three parts stay. logo.png comes
  // first because its multipart/related parent stands before the two PDFs. Neither inline data nor
  // a missing body keeps a named part off the list.
  const Value payload = json(R"({"mimeType":"multipart/mixed","parts":[
      {"mimeType":"text/plain","filename":"","body":{"data":"SGk"}},
      {"mimeType":"multipart/related","parts":[{"mimeType":"image/png","filename":"logo.png","body":{"attachmentId":"A1"}}]},
      {"mimeType":"application/pdf","filename":"faktura.pdf","body":{"data":"JVBERg"}},
      {"mimeType":"application/pdf","filename":"no body.pdf"},
      {"mimeType":"application/pdf","filename":7,"body":{}}]})");
  const auto parts = gmail::attachment_parts(payload);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].file_name, "logo.png");
  EXPECT_EQ(parts[0].body, json(R"({"attachmentId":"A1"})"));
  EXPECT_EQ(parts[1].file_name, "faktura.pdf");
  EXPECT_EQ(parts[2].file_name, "no body.pdf");
  EXPECT_TRUE(parts[2].body.is_null());
  EXPECT_TRUE(gmail::attachment_parts(json("null")).empty());
  EXPECT_TRUE(gmail::attachment_parts(json(R"({"filename":""})")).empty());
}

TEST(GmailRead, StripHtmlDropsTagsStylesAndScriptsAndDecodesSixEntities) {
  // The escaped case fixes the order of the steps: &amp;lt;b&amp;gt; becomes &lt;b&gt; and then a
  // b in angle brackets. So &amp; must be decoded before &lt; and &gt;, and tags must be gone
  // before either, or that b would be dropped as a tag. In the script case the less-than sign
  // inside the condition must not open a tag, and tag names match in any letter case.
  const struct Case {
    const char* name;
    const char* html;
    const char* want;
  } cases[] = {
      {"paragraph, style and break",
       "<p>Hello&nbsp;<b>world</b></p><style>p { color: red }</style><br>Bye &amp; thanks", "Hello world\nBye & thanks"},
      {"other entities kept", "caf&eacute; &#233; &#39;x&#39; &quot;y&quot;", "caf&eacute; &#233; 'x' \"y\""},
      {"an escaped entity ends as its letter", "&amp;lt;b&amp;gt;", "<b>"},
      {"script with its content", "a<SCRIPT type=x>if (a < b) {}</Script>b", "ab"},
      {"pre gives a line feed too", "one<pre>two</pre>", "one\ntwo"},
      {"blank lines and spaces", "  <p>  a \r\n\r\n b  </p>\n\u00a0", "a\nb"},
      {"non-ASCII letters kept", "<div>Bl\u00e5b\u00e6r</div>", "Bl\u00e5b\u00e6r"},
      {"an unclosed style eats the rest", "keep<style>gone", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gmail::strip_html(c.html), c.want);
  }
}

TEST(GmailRead, GmailIdsAreLettersDigitsHyphensAndUnderscores) {
  EXPECT_EQ(MUST(gmail::gmail_id("A-b_9")), "A-b_9");
  // Ids are refused, not trimmed: a space at either end fails, and the message quotes the text
  // with that space. Letters mean ASCII ones, so æ fails too, as do the slash and the question
  // mark, which have a meaning of their own in an address.
  for (const char* bad : {"", " abc", "a/b", "a?b", "æ", "abc "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(gmail::gmail_id(bad).error().to_string(), std::string("«") + bad + "» is not a Gmail id");
  }
}

TEST(GmailRead, DataDecodesWithAndWithoutPaddingInTheUrlSafeAlphabetOnly) {
  EXPECT_EQ(gmail::decode_data("SGk"), std::optional<std::string>("Hi"));
  EXPECT_EQ(gmail::decode_data("SGk="), std::optional<std::string>("Hi"));
  EXPECT_EQ(gmail::decode_data("SA=="), std::optional<std::string>("H"));
  EXPECT_EQ(gmail::decode_data("-_8"), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(gmail::decode_data(""), std::optional<std::string>(""));
  // In the standard base64 alphabet +/8 spells the same bits as -_8 above, and it is refused for
  // its characters alone. A lone S carries six bits, too few for one byte, while the two
  // characters of SA== carry twelve and give H with four bits to spare.
  for (const char* bad : {"+/8", "S Gk", "SGk$", "S"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(gmail::decode_data(bad), std::nullopt);
  }
}

// Every member of a full message, replaced in turn by a value of every JSON type: the readers
// never throw.
TEST(GmailRead, AnyShapeReadsAsAbsentNeverACrash) {
  using Json = nlohmann::ordered_json;
  const Json fixture = Json::parse(R"({"id":"m1","payload":{"mimeType":"multipart/mixed","headers":[
      {"name":"From","value":"Ola <ola@example.no>"},{"name":"Subject","value":"Hei"}],"parts":[
      {"mimeType":"text/plain","filename":"","body":{"data":"SGk"}},
      {"mimeType":"text/html","body":{"data":"PHA-SGk8L3A-"}},
      {"mimeType":"application/pdf","filename":"a.pdf","body":{"attachmentId":"A1","size":3}}]}})");
  const Json shapes[] = {nullptr, true, 1, -2.5, "text", Json::array(), Json::object(), Json::array({1, "x"})};
  std::vector<Json::json_pointer> pointers;
  const Json flat = fixture.flatten();
  for (const auto& [path, leaf] : flat.items()) {
    // flatten lists the leaves, so the walk to the parents is what adds the objects and lists
    // between. /payload/headers/0/name gives itself, /payload/headers/0, /payload/headers and
    // /payload; the empty pointer, the root, ends the walk. A shared parent is listed once for
    // each leaf below it, which repeats work but changes no result.
    for (Json::json_pointer pointer(path); !pointer.empty(); pointer = pointer.parent_pointer())
      pointers.push_back(pointer);
  }
  std::size_t tried = 0;
  for (const auto& pointer : pointers) {
    for (const auto& shape : shapes) {
      Json mutated = fixture;
      mutated[pointer] = shape;
      const Value message = base::json::from_raw(mutated);
      const Value payload =
          base::json::from_raw(mutated.is_object() && mutated.contains("payload") ? mutated["payload"] : Json());
      EXPECT_NO_THROW({
        (void)gmail::header(message, "From");
        (void)gmail::header(message, "Subject");
        (void)gmail::body_text(payload);
        (void)gmail::attachment_parts(payload);
      }) << pointer.to_string();
      ++tried;
    }
  }
  // Guards against loops that ran over nothing and so proved nothing. The 15 leaves give 59
  // pointers, and with eight shapes for each that makes 472 rounds.
  EXPECT_GT(tried, 100u);
}

}  // namespace
