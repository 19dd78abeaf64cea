// Social posts: the platforms, X's weighted count against the twitter-text library, the checks
// before a post is proposed, its card, the address it opens (encoded as URLSearchParams encodes
// it), carrying it out with recorders for the clipboard and the browser, and the two settings.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json_nlohmann.hpp"
#include "orbrand_engine/social.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace social = orbrand_engine::social;
using Json = nlohmann::ordered_json;
using social::Platform;
using testing_support::ScopedEnv;

// Lets the tables below be written as JSON literals and still be passed in the type the connector
// takes.
base::json::Value args(const Json& json) { return base::json::from_raw(json); }

// Reads bytes unchanged. A file that does not exist gives an empty string, the same as an empty
// file, so a test that needs to tell them apart must check for existence.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs node with the script, the texts as a JSON array on standard input; one JSON answer.
Json node(const std::string& script, const Json& input) {
  const auto out = testing_support::run({"/usr/bin/node", "-e", script}, input.dump());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Parsing is told not to throw, so output that is no JSON gives a discarded value. Callers check
  // the type of the answer before they use it.
  return Json::parse(out.out, nullptr, false);
}

// Gives the whole encoded pair, name and equals sign included, so a test can append it to an
// address as it stands. Node's own implementation is the reference; if it gives no string, the
// result is empty.
std::string url_search_params(const std::string& name, const std::string& value) {
  const Json out = node(
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const [n,v]=JSON.parse(s);"
      "process.stdout.write(JSON.stringify(new URLSearchParams([[n,v]]).toString()))})",
      Json::array({name, value}));
  return out.is_string() ? out.get<std::string>() : "";
}

// Case and surrounding white space do not matter, and Twitter is another word for X. The word must
// otherwise match in full, so "x.com" is no platform.
TEST(SocialPlatform, ParsesTheSixWordsAndTwitter) {
  const struct {
    const char* text;
    std::optional<Platform> want;
  } cases[] = {
      {"linkedin", Platform::LinkedIn}, {"X", Platform::X},           {" x ", Platform::X},
      {"Twitter", Platform::X},         {"TWITTER", Platform::X},     {"facebook", Platform::Facebook},
      {"Instagram", Platform::Instagram}, {"bluesky", Platform::Bluesky}, {"Mastodon\n", Platform::Mastodon},
      {"myspace", std::nullopt},        {"", std::nullopt},           {"x.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Platform::parse(c.text), c.want);
  }
  EXPECT_EQ(Platform(Platform::LinkedIn).written(), "LinkedIn");
  // The argument says whether the user has X Premium, which raises the limit of X from 280 to
  // 25000.
  EXPECT_EQ(Platform(Platform::X).limit(false), 280u);
  EXPECT_EQ(Platform(Platform::X).limit(true), 25000u);
  EXPECT_EQ(Platform(Platform::Facebook).limit(true), 63206u);
}

// Runs the same texts through the library and through the engine's count. Texts where the two are
// meant to differ are in the next test, so a row added here must follow the rules they share.
TEST(SocialLength, XCountsAsTwitterTextWhereTheRulesAgree) {
  REQUIRE_PROGRAM("/usr/bin/node");
  const auto library = REQUIRE_PEER(testing_support::peers::twitter_text);
  const std::string link = "https://example.com/" + std::string(120, 'p');
  const std::vector<std::string> texts = {
      "Hello world",
      std::string(260, 'a') + " " + link,
      "日本語のテキストです",
      "😀",
      "Møte i morgen – “kl. 10” ′ok′",
      "two  spaces\tand a tab\nand a line",
  };
  // The library's folder is written into the script as a JSON string, which is also a valid
  // JavaScript literal, so quotes or backslashes in the path cannot break the script.
  const std::string script = "const tt=require(" + Json(library.parent_path().string()).dump() +
                             ");let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
                             "process.stdout.write(JSON.stringify(JSON.parse(s).map(t=>tt.parseTweet(t).weightedLength)))})";
  const Json want = node(script, Json(texts));
  // Has to abort on a bad answer, because the lines below index into the array.
  ASSERT_TRUE(want.is_array() && want.size() == texts.size()) << want.dump();
  // Checks the reference itself against a count made by hand: 260 letters, 1 space and 23 for the
  // link make 284, although the link is 140 characters long.
  EXPECT_EQ(want[1], 284);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(social::length(true, texts[i]), want[i].get<std::size_t>());
  }
}

// With true the count is that of X, with false it is plain code points. The rows give both for the
// same text, so a mix-up of the two shows.
TEST(SocialLength, XCountsByItsOwnRulesWhereTheLibraryDiffers) {
  // In the fourth row, "see " is 4, the links are 23 each and " and " is 5, which makes 55 for X
  // against 44 code points. The link in parentheses counts in full, 26, because its word begins
  // with a parenthesis. A bare scheme is already a link, so 8 characters count as 23.
  const struct {
    const char* text;
    std::size_t x;
    std::size_t characters;
  } cases[] = {
      // Each code point of a joined emoji: three people of 2 and two joiners of 1.
      {"👨\u200d👩\u200d👧", 8, 5},
      // Only words that begin with the scheme count as a link.
      {"www.example.com", 15, 15},
      {"(https://example.com/page)", 26, 26},
      {"see https://a.example/x and http://b.example", 4 + 23 + 5 + 23, 44},
      {"https://", 23, 8},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(social::length(true, c.text), c.x);
    EXPECT_EQ(social::length(false, c.text), c.characters);
  }
}

// The base is built first, so the store and the shared state exist by the time the bot and the
// connector are made from them. Both settings are written through the engine's own functions, as a
// user's change would be.
struct SocialWorld : shared_test::World {
  std::string ada = bot("Ada");
  social::Social connector{shared};
  void premium(bool on) { MUST(social::x_premium(*store, on)); }
  void server(const char* host) { MUST(social::mastodon_server(*store, std::optional<std::string>(host))); }
};

// An empty answer means the post may be proposed; otherwise the text tells the bot what is wrong
// and what to do about it.
TEST(SocialRefuse, PlatformTextLengthAndServer) {
  SocialWorld w;
  const std::string no_server =
      "The user has not said which Mastodon server they post from. Ask them to set it (Settings → General, or orbrandd "
      "social mastodon-server <server>).";
  // A null server stands for none set, and an empty expected answer for a post that is accepted.
  struct Case {
    std::string name;
    Json given;
    bool premium = false;
    const char* server = nullptr;
    std::optional<std::string> want;
  };
  // The checks run in order: platform, text, length, server. That is why 501 characters for
  // Mastodon are refused for their length although no server is set, and 500 for the server. In
  // the link row 256 letters, a blank line of 2 and a link of 23 make 281, one too many. Missing
  // arguments and ones of the wrong type count as empty, not as errors of their own.
  const Case cases[] = {
      {"unknown platform", {{"platform", "myspace"}, {"text", "hi"}}, false, nullptr,
       "«myspace» is not one of linkedin, x, facebook, instagram, bluesky, mastodon."},
      {"platform kept as written", {{"platform", " MySpace "}, {"text", "hi"}}, false, nullptr,
       "« MySpace » is not one of linkedin, x, facebook, instagram, bluesky, mastodon."},
      {"platform missing", {{"text", "hi"}}, false, nullptr,
       "«» is not one of linkedin, x, facebook, instagram, bluesky, mastodon."},
      {"platform not a string", {{"platform", 7}, {"text", "hi"}}, false, nullptr,
       "«» is not one of linkedin, x, facebook, instagram, bluesky, mastodon."},
      {"no text", {{"platform", "x"}, {"text", "  \n"}}, false, nullptr, "The post has no text."},
      {"text not a string", {{"platform", "x"}, {"text", 5}}, false, nullptr, "The post has no text."},
      {"X 280", {{"platform", "x"}, {"text", std::string(280, 'a')}}, false, nullptr, std::nullopt},
      {"X 281 without Premium", {{"platform", "twitter"}, {"text", std::string(281, 'a')}}, false, nullptr,
       "That is 281 characters as X counts them; it takes 280. Shorten it and propose again."},
      {"X 281 with Premium", {{"platform", "x"}, {"text", std::string(281, 'a')}}, true, nullptr, std::nullopt},
      {"X link counts 23", {{"platform", "x"}, {"text", std::string(256, 'a')}, {"link", "https://x.example/" + std::string(300, 'l')}},
       false, nullptr, "That is 281 characters as X counts them; it takes 280. Shorten it and propose again."},
      {"Bluesky 301", {{"platform", "bluesky"}, {"text", std::string(301, 'b')}}, false, nullptr,
       "That is 301 characters as Bluesky counts them; it takes 300. Shorten it and propose again."},
      {"Mastodon 501 before the server", {{"platform", "mastodon"}, {"text", std::string(501, 'm')}}, false, nullptr,
       "That is 501 characters as Mastodon counts them; it takes 500. Shorten it and propose again."},
      {"Mastodon 500 without a server", {{"platform", "mastodon"}, {"text", std::string(500, 'm')}}, false, nullptr,
       no_server},
      {"Mastodon 500 with a server", {{"platform", "mastodon"}, {"text", std::string(500, 'm')}}, false,
       "mastodon.example", std::nullopt},
      {"arguments not an object", Json::array(), false, nullptr,
       "«» is not one of linkedin, x, facebook, instagram, bluesky, mastodon."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both settings stay in the store between rows, so they are set for every row; an empty server
    // clears what the row before left.
    w.premium(c.premium);
    w.server(c.server ? c.server : "");
    EXPECT_EQ(w.connector.refuse(w.ada, "social_post", args(c.given)), c.want);
  }
}

TEST(SocialTools, TheDescriptionCarriesTheXLimitInForce) {
  SocialWorld w;
  // Asks for the tools anew at each call, since the limit in the description is taken from the
  // setting at that moment. A description kept from before would go on telling the bot the old
  // limit.
  const auto described = [&] { return w.connector.tools().at(0).description; };
  EXPECT_NE(described().find("X 280 characters (a link counts as 23"), std::string::npos) << described();
  w.premium(true);
  EXPECT_NE(described().find("X 25000 characters (a link counts as 23"), std::string::npos) << described();
  const auto spec = w.connector.tools().at(0);
  EXPECT_EQ(spec.name, "social_post");
  EXPECT_EQ(spec.klass, orbrand_connectors::ActionClass::Send);
  // The schema offers six words. "twitter" is understood when given, but is not offered as a
  // choice.
  EXPECT_EQ(base::json::raw(spec.schema)["properties"]["platform"]["enum"],
            Json({"linkedin", "x", "facebook", "instagram", "bluesky", "mastodon"}));
  EXPECT_TRUE(w.connector.always_ask("social_post"));
  EXPECT_FALSE(w.connector.undoable("social_post"));
}

// The card shows the post as it will be published: the text trimmed, then a blank line and the
// link if there is one.
TEST(SocialCard, TitleBodyAndSubject) {
  SocialWorld w;
  // For X, "Hei" and the space are 4 and the emoji 2, so 6. For LinkedIn the link counts in full:
  // 4 for the text, 2 for the blank line and 17 for the link make 23, which is not the 23 that X
  // gives to a link. An unknown platform still gets a card, titled with the word as given, but has
  // no limit to show as subject.
  const struct {
    Json given;
    std::string title;
    std::string body;
    std::optional<std::string> subject;
  } cases[] = {
      {{{"platform", "x"}, {"text", " Hei 😀 "}}, "Publish on X", "Hei 😀",
       "6 of 280 characters · a link counts as 23, an emoji as 2"},
      {{{"platform", "linkedin"}, {"text", "Nytt"}, {"link", " https://a.example "}}, "Publish on LinkedIn",
       "Nytt\n\nhttps://a.example", "23 of 3000 characters"},
      {{{"platform", "facebook"}, {"text", "Hei"}}, "Publish on Facebook", "Hei",
       "3 of 63206 characters · the text is copied, to paste"},
      {{{"platform", "Instagram"}, {"text", "Hei"}}, "Publish on Instagram", "Hei",
       "3 of 2200 characters · the text is copied, to paste · add a picture there"},
      {{{"platform", "friendster"}, {"text", "Hei"}}, "Publish on friendster", "Hei", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    const auto card = w.connector.describe(w.ada, "social_post", args(c.given));
    EXPECT_EQ(card.title, c.title);
    EXPECT_EQ(card.body, c.body);
    EXPECT_EQ(card.subject, c.subject);
    EXPECT_TRUE(card.recipients.empty());
    EXPECT_EQ(w.connector.title_offline(w.ada, "social_post", args(c.given)), c.title);
  }
  // The connector made before this change already shows the new limit, so it reads the setting for
  // each card.
  w.premium(true);
  EXPECT_EQ(w.connector.describe(w.ada, "social_post", args({{"platform", "x"}, {"text", "a"}})).subject,
            "1 of 25000 characters · a link counts as 23, an emoji as 2");
}

TEST(SocialAddress, ThePageOfEachPlatformWithThePostEncoded) {
  REQUIRE_PROGRAM("/usr/bin/node");
  // Holds characters on which encoders disagree: URLSearchParams writes a space as a plus sign,
  // keeps the asterisk, and encodes the tilde, the apostrophe and the parentheses.
  const std::string post = "Hei & velkommen!\n\nSe https://a.example/?q=1#x 😀 *-._ ~'()";
  const std::string link = "https://a.example/?q=1&r=2";
  const std::string text = url_search_params("text", post);
  // An empty reference would turn the expected addresses below into ones without the post.
  ASSERT_FALSE(text.empty());
  // Four platforms take the text in the address. Facebook takes just the link and Instagram
  // nothing, so for these two the caller is told that the text is not included and must reach the
  // user another way.
  const struct {
    Platform platform;
    std::string url;
    bool with_text;
  } cases[] = {
      {Platform::LinkedIn, "https://www.linkedin.com/feed/?shareActive=true&" + text, true},
      {Platform::X, "https://x.com/intent/post?" + text, true},
      {Platform::Facebook, "https://www.facebook.com/sharer/sharer.php?" + url_search_params("u", link), false},
      {Platform::Instagram, "https://www.instagram.com/", false},
      {Platform::Bluesky, "https://bsky.app/intent/compose?" + text, true},
      {Platform::Mastodon, "https://social.example/share?" + text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Platform(c.platform).written()));
    const auto got = MUST(social::address(c.platform, post, link, "social.example"));
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.with_text, c.with_text);
  }
  // With no link to share there is nothing to give the share page, so the front page opens
  // instead.
  EXPECT_EQ(MUST(social::address(Platform::Facebook, post, "", std::nullopt)).url, "https://www.facebook.com/");
  // A stored server is cleaned to a host name before it is used.
  EXPECT_EQ(MUST(social::address(Platform::Mastodon, "a", "", "evil.example/@x?y#z")).url,
            "https://evil.examplexyz/share?text=a");
  EXPECT_EQ(social::address(Platform::Mastodon, "a", "", std::nullopt).error().to_string(), "no Mastodon server is set");
  // Nothing is left of this server once it is cleaned, which gives the same error as having none.
  EXPECT_EQ(social::address(Platform::Mastodon, "a", "", "/?#").error().to_string(), "no Mastodon server is set");

  // Over 8000 bytes the page opens without the text.
  const std::string long_post(2700, 'a');
  // Written in UTF-8 this text is 2700 bytes, as many as the 2700 letters above. Encoded, a letter
  // stays 1 byte while this character becomes 9, so it reaches 8100 and passes the limit. The
  // limit therefore applies to the encoded form.
  const std::string long_cjk = [] {
    std::string out;
    for (int i = 0; i < 900; ++i) out += "日";
    return out;
  }();
  // Facebook and Instagram are left out because their addresses do not carry the text at whatever
  // length.
  const struct {
    Platform platform;
    std::string url;
  } long_cases[] = {
      {Platform::LinkedIn, "https://www.linkedin.com/feed/?shareActive=true"},
      {Platform::X, "https://x.com/compose/post"},
      {Platform::Bluesky, "https://bsky.app/"},
      {Platform::Mastodon, "https://social.example/publish"},
  };
  for (const auto& c : long_cases) {
    SCOPED_TRACE(std::string(Platform(c.platform).written()));
    const auto got = MUST(social::address(c.platform, long_cjk, "", "social.example"));
    EXPECT_EQ(got.url, c.url);
    EXPECT_FALSE(got.with_text);
  }
  // 2700 letters stay well under the limit.
  EXPECT_TRUE(MUST(social::address(Platform::LinkedIn, long_post, "", std::nullopt)).with_text);
}

// Both functions read and write: without a value they return what is stored, with one they change
// it first.
TEST(SocialSettings, MastodonServerAndXPremium) {
  SocialWorld w;
  const std::string bad_tail = " is not a Mastodon server: write it like mastodon.social";
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> stored;  // after the call
    std::string error;
  } cases[] = {
      {"https://Mastodon.Example/@someone/123", "mastodon.example", ""},
      {std::nullopt, "mastodon.example", ""},
      {"https://https://http://hachyderm.io?x#y", "hachyderm.io", ""},
      {"http://https://hachyderm.io", "hachyderm.io", "«http://https://hachyderm.io»" + bad_tail},
      {"@someone@Social.Example", "social.example", ""},
      {"no dot", "social.example", "«no dot»" + bad_tail},
      {"a b.example", "social.example", "«a b.example»" + bad_tail},
      {"ex_ample.org", "social.example", "«ex_ample.org»" + bad_tail},
      {"https://", "social.example", "«https://»" + bad_tail},
      {"  ", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    const auto got = social::mastodon_server(*w.store, c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.stored);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
    // The store and the connector are checked after refusals too, where they must still hold the
    // earlier server.
    EXPECT_EQ(MUST(w.store->lock()->setting(social::mastodon_setting)), c.stored);
    EXPECT_EQ(w.connector.mastodon(), c.stored);
  }
  // Off is stored as no setting at all, not as a zero, so turning it off and never having turned
  // it on look the same in the store.
  for (const auto& [given, want] : std::vector<std::pair<std::optional<bool>, bool>>{
           {std::nullopt, false}, {true, true}, {std::nullopt, true}, {true, true}, {false, false}, {std::nullopt, false}}) {
    EXPECT_EQ(MUST(social::x_premium(*w.store, given)), want);
    EXPECT_EQ(w.connector.x_premium(), want);
    EXPECT_EQ(MUST(w.store->lock()->setting(social::x_premium_setting)),
              want ? std::optional<std::string>("1") : std::nullopt);
  }
}

// Recorders in place of the clipboard and the browser: each writes its arguments, one a line,
// and its standard input into files named after it.
struct Recorders {
  // The order of these members matters: the folder is derived from the home, and the constructor
  // then fills the programs with paths inside that folder.
  testing_support::TempHome home;
  std::filesystem::path folder = home.path() / "recorders";
  orbrand_engine::desktop::Programs programs;

  Recorders() {
    std::filesystem::create_directories(folder);
    programs.wl_copy = recorder("wl-copy", 0);
    programs.xclip = recorder("xclip", 0);
    programs.opener = recorder("xdg-open", 0);
  }
  // The script overwrites its two files at each run, so they tell of the latest run only. Given no
  // arguments, printf still writes one newline, so an empty call leaves a single line break.
  // Reading the input to its end lets the caller finish writing.
  std::filesystem::path recorder(const std::string& name, int exit_code) {
    const auto path = folder / name;
    // The stream is a temporary and closes at the end of this statement. Linux refuses to run a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder / (name + ".args")).string() << "'\ncat > '"
                        << (folder / (name + ".in")).string() << "'\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string args_of(const std::string& name) const { return read_file(folder / (name + ".args")); }
  std::string input_of(const std::string& name) const { return read_file(folder / (name + ".in")); }
  // Needed because reading a file that was never written gives the same empty text as a run
  // without input.
  bool ran(const std::string& name) const { return std::filesystem::exists(folder / (name + ".args")); }
};

// Carrying out a post copies it and opens a page. The answer to the bot depends on whether the
// address held the text: either the compose window is filled in, or the user has to paste.
TEST(SocialExecute, CopiesThePostAndOpensThePlatform) {
  REQUIRE_PROGRAM("/bin/sh");
  REQUIRE_PROGRAM("/usr/bin/node");
  SocialWorld w;
  w.server("social.example");
  Recorders r;
  const social::Social connector(w.shared, r.programs);
  // Without a Wayland display and with an X11 one, the copy must go through xclip; the check after
  // the loop confirms that wl-copy did not run.
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", ":42");
  const std::string compose =
      "'s compose window is open in the user's browser with the post filled in; they publish it there. It is not "
      "published until they do.";
  const std::string paste =
      " is open in the user's browser and the post is on the clipboard, to paste; they publish it there. It is not "
      "published until they do.";
  // Shell words in the post stay text: it only ever reaches standard input and a query value.
  const std::string post = "Hei; $(touch x) `id` && 'quoted' \"q\"\nlinje to 😀";
  const std::string link = "https://a.example/?q=1&r=2";
  // The clipboard gets the full post even where the address carries it. In the last row 2700
  // number signs are within LinkedIn's 3000 characters, but become 3 bytes each when encoded. That
  // makes 8100, over the 8000 allowed, so the page opens without the text and the answer says to
  // paste.
  const struct {
    Json given;
    std::string url;
    std::string copied;
    std::string answer;
  } cases[] = {
      {{{"platform", "bluesky"}, {"text", post}}, "https://bsky.app/intent/compose?" + url_search_params("text", post),
       post, "Bluesky" + compose},
      {{{"platform", "Twitter"}, {"text", post}, {"link", " " + link + " "}},
       "https://x.com/intent/post?" + url_search_params("text", post + "\n\n" + link), post + "\n\n" + link,
       "X" + compose},
      {{{"platform", "mastodon"}, {"text", post}}, "https://social.example/share?" + url_search_params("text", post),
       post, "Mastodon" + compose},
      {{{"platform", "facebook"}, {"text", post}, {"link", link}},
       "https://www.facebook.com/sharer/sharer.php?" + url_search_params("u", link), post + "\n\n" + link,
       "Facebook" + paste},
      {{{"platform", "facebook"}, {"text", post}}, "https://www.facebook.com/", post, "Facebook" + paste},
      {{{"platform", "instagram"}, {"text", post}}, "https://www.instagram.com/", post, "Instagram" + paste},
      {{{"platform", "linkedin"}, {"text", std::string(2700, '#')}},
       "https://www.linkedin.com/feed/?shareActive=true", std::string(2700, '#'), "LinkedIn" + paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(MUST(connector.execute(w.ada, "social_post", args(c.given))), c.answer);
    // One line in the file means that the opener got the address as a single argument, not split
    // at special characters.
    EXPECT_EQ(r.args_of("xdg-open"), c.url + "\n");
    EXPECT_EQ(r.args_of("xclip"), "-selection\nclipboard\n");
    EXPECT_EQ(r.input_of("xclip"), c.copied);
    // Goes through the general entry point, which posts a second time and must give the same
    // answer.
    EXPECT_TRUE(MUST(connector.call(w.ada, "social_post", args(c.given))).text() == c.answer);
  }
  EXPECT_FALSE(r.ran("wl-copy"));
  // The post contains a command that would create this file in the working directory if a shell
  // ever evaluated it.
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(SocialExecute, Failures) {
  REQUIRE_PROGRAM("/bin/sh");
  SocialWorld w;
  Recorders r;
  const Json post = {{"platform", "x"}, {"text", "Hei"}};
  // Turns both outcomes into text, with a prefix for success, so that one comparison covers them.
  // The connector is made anew for each call because the programs differ.
  const auto failure = [&](const orbrand_engine::desktop::Programs& programs, const Json& given) {
    const auto done = social::Social(w.shared, programs).execute(w.ada, "social_post", args(given));
    return done ? "done: " + *done : done.error().to_string();
  };
  {
    // Both displays are set here, as under a Wayland session that also runs X11 programs, and
    // wl-copy must be the one chosen.
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-9");
    ScopedEnv display("DISPLAY", ":42");
    EXPECT_EQ(failure(r.programs, post).rfind("done: ", 0), 0u);
    EXPECT_EQ(r.input_of("wl-copy"), "Hei");
    EXPECT_EQ(r.args_of("wl-copy"), "\n");  // no arguments
    EXPECT_FALSE(r.ran("xclip"));
  }
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  {
    // An empty display variable counts as no display, and without a clipboard to copy to the post
    // stops with an error.
    ScopedEnv display("DISPLAY", "");
    EXPECT_EQ(failure(r.programs, post), "could not copy the post: no graphical session");
  }
  ScopedEnv display("DISPLAY", ":42");
  // Starts from the working recorders and replaces a single program, so the failure can come from
  // nothing else. A copier that cannot be started stops the post, unlike one that runs and fails.
  auto missing = r.programs;
  missing.xclip = r.folder / "no-xclip";
  EXPECT_EQ(failure(missing, post).rfind("could not copy the post: ", 0), 0u) << failure(missing, post);
  missing = r.programs;
  missing.opener = r.folder / "no-opener";
  EXPECT_EQ(failure(missing, post).rfind("could not open the browser: ", 0), 0u) << failure(missing, post);
  auto failing = r.programs;
  // An opener that runs and exits with 3 gives the bare message, while one that could not be
  // started has the reason added after a colon.
  failing.opener = r.recorder("failing-open", 3);
  EXPECT_EQ(failure(failing, post), "could not open the browser");
  // A copier that fails or does not read its input does not stop the post.
  auto copier = r.programs;
  copier.xclip = r.recorder("failing-copy", 1);
  EXPECT_EQ(failure(copier, post).rfind("done: ", 0), 0u);
  // Executing checks its arguments by itself and has its own wording, since this path does not go
  // through the refusal check. A blank platform counts as missing, and an unknown one is named in
  // the error.
  const struct {
    Json given;
    std::string error;
  } refused[] = {
      {{{"text", "Hei"}}, "missing `platform`"},
      {{{"platform", "  "}, {"text", "Hei"}}, "missing `platform`"},
      {{{"platform", "myspace"}, {"text", "Hei"}}, "«myspace» is not a platform Orbrand knows"},
      {{{"platform", "mastodon"}, {"text", "Hei"}}, "no Mastodon server is set"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(failure(r.programs, c.given), c.error);
  }
}

}  // namespace
