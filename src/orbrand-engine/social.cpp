// The social posts: the platforms and their counting, the checks before a post is proposed, its
// card, the page it opens, and the two settings that shape it.

#include "orbrand_engine/social.hpp"

#include <array>

#include "base/characters.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_engine/shared.hpp"
#include "tool_support.hpp"

namespace orbrand_engine::social {

using namespace tool_support;
using orbrand_connectors::ActionClass;

namespace {

// Prepares a social post and opens the platform's page for the user, who publishes it there.
// `refuse` finds the platform, joins text and link and holds the length against the platform's
// limit; `describe` shows the same joined text and count on the card. `execute` builds the page's
// address, puts the text on the clipboard and then opens the browser. The Mastodon server and the
// X premium switch are read from the store at each use, so a changed setting takes effect at once,
// even between proposal and approval.
constexpr std::string_view post_description =
    "Write a post for the user's social media, for them to approve and publish: `platform` is linkedin, x, "
    "facebook, instagram, bluesky or mastodon; `text` the post as it should read there; `link` optional. "
    "Approved, the platform's own compose window opens in the user's browser with it, and the user publishes it "
    "themselves: you never post. Write for the platform: X {x} characters (a link counts as 23, an emoji as 2), "
    "Bluesky 300, Mastodon 500, Instagram 2200, LinkedIn 3000. Instagram needs a picture, which the user adds there.";
constexpr std::string_view no_server =
    "The user has not said which Mastodon server they post from. Ask them to set it (Settings → General, or orbrandd "
    "social mastodon-server <server>).";

// The order must match `Kind`, because `parse` casts the index to it, and `written` lists its
// names in that order too: "bluesky" at index 4 becomes kind 4 and is shown as "Bluesky".
constexpr std::array<std::string_view, 6> words = {"linkedin", "x", "facebook", "instagram", "bluesky", "mastodon"};
constexpr std::size_t link_weight = 23;

// Weighs one code point for X's count. Characters up to U+10FF, such as "é", and some punctuation,
// such as the en dash U+2013, weigh 1; the rest, such as "漢" at U+6F22, weigh 2.
std::size_t weight(char32_t cp) {
  const bool light = cp <= 0x10FF || (cp >= 0x2000 && cp <= 0x200D) || (cp >= 0x2010 && cp <= 0x201F) ||
                     (cp >= 0x2032 && cp <= 0x2037);
  return light ? 1 : 2;
}

// Needs the scheme at the very start of the word, so "example.com" is weighed character by
// character.
bool is_web_address(std::string_view word) { return word.starts_with("http://") || word.starts_with("https://"); }

// Only what a host name may hold, whatever was stored.
std::string host_only(std::string_view text) {
  std::string out;
  for (const char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') out += c;
  return out;
}

std::string strip_all(std::string text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

// Ignores case and outer white space and takes "twitter" as X. Text that cannot be lower-cased
// gives no platform, just like an unknown word.
std::optional<Platform> Platform::parse(std::string_view text) {
  auto lowered = base::utf8::lower_case(base::utf8::trim_white_space(text));
  if (!lowered) return std::nullopt;
  const std::string word = std::move(lowered).value();
  if (word == "twitter") return Platform(X);
  for (std::size_t i = 0; i < words.size(); ++i)
    if (word == words[i]) return Platform(static_cast<Kind>(i));
  return std::nullopt;
}

std::string_view Platform::written() const {
  constexpr std::array<std::string_view, 6> names = {"LinkedIn", "X", "Facebook", "Instagram", "Bluesky", "Mastodon"};
  return names[kind_];
}

// The premium flag changes only X's limit. Callers pass `is_x && x_premium()`, which spares the
// other platforms a read of the setting.
std::size_t Platform::limit(bool x_premium) const {
  switch (kind_) {
    case LinkedIn: return 3000;
    case X: return x_premium ? 25000 : 280;
    case Facebook: return 63206;
    case Instagram: return 2200;
    case Bluesky: return 300;
    case Mastodon: return 500;
  }
  return 0;
}

// The one place where text and link are joined, so that what is counted, shown, copied and opened
// is the same. On X a link adds 25: two line breaks and the fixed 23.
std::string post(const base::json::Value& args) {
  std::string text = trimmed_member(args, "text");
  const std::string link = trimmed_member(args, "link");
  if (!link.empty()) text += "\n\n" + link;
  return text;
}

std::size_t length(bool is_x, std::string_view text) {
  if (!is_x) return base::count_characters(text);
  // Each piece is a word and the one white-space character that ends it.
  std::size_t total = 0;
  std::size_t word_start = 0;
  std::size_t word_weight = 0;
  std::size_t pos = 0;
  auto end_word = [&](std::size_t word_end) {
    // The weight added up for the word is thrown away when the word turns out to be an address.
    total += is_web_address(text.substr(word_start, word_end - word_start)) ? link_weight : word_weight;
    word_weight = 0;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    // Bytes that do not decode count as the replacement character instead of stopping the count.
    const char32_t cp = base::utf8::decode(text, pos).value_or(base::utf8::replacement);
    if (base::utf8::is_white_space(cp)) {
      end_word(at);
      total += weight(cp);
      word_start = pos;
    } else {
      word_weight += weight(cp);
    }
  }
  // The last word has no white space after it to end it, so without this call it would be missing
  // from the total.
  end_word(text.size());
  return total;
}

// Prepares an address carrying the post and a shorter one without it, then picks by length.
// `with_text` records whether the opened page holds the post, and `execute` words its answer by
// it.
base::Result<Address> address(Platform platform, std::string_view post, std::string_view link,
                              const std::optional<std::string>& mastodon_server) {
  using orbrand_connectors::form::encode;
  const std::string text_query = encode({{"text", std::string(post)}});
  Address out;
  std::string without_text;
  switch (platform.kind()) {
    case Platform::LinkedIn:
      out.url = "https://www.linkedin.com/feed/?shareActive=true&" + text_query;
      without_text = "https://www.linkedin.com/feed/?shareActive=true";
      break;
    case Platform::X:
      out.url = "https://x.com/intent/post?" + text_query;
      without_text = "https://x.com/compose/post";
      break;
    case Platform::Facebook:
      // This page is given only the link, so the text has to be pasted even when a link is
      // present.
      out.url = link.empty() ? "https://www.facebook.com/"
                             : "https://www.facebook.com/sharer/sharer.php?" + encode({{"u", std::string(link)}});
      without_text = "https://www.facebook.com/";
      out.with_text = false;
      break;
    case Platform::Instagram:
      out.url = "https://www.instagram.com/";
      without_text = out.url;
      out.with_text = false;
      break;
    case Platform::Bluesky:
      out.url = "https://bsky.app/intent/compose?" + text_query;
      without_text = "https://bsky.app/";
      break;
    case Platform::Mastodon: {
      const std::string host = host_only(mastodon_server.value_or(""));
      // `refuse` already asks for a server, but the setting may have been cleared between proposal
      // and approval.
      if (host.empty()) return base::fail("no Mastodon server is set");
      out.url = "https://" + host + "/share?" + text_query;
      without_text = "https://" + host + "/publish";
      break;
    }
  }
  // Measured in bytes after encoding, where one character can take several: "é" becomes %C3%A9,
  // six bytes. A post within the platform's limit can therefore still be too long for an address,
  // and is then left to the clipboard.
  if (out.url.size() > longest_address) {
    out.url = std::move(without_text);
    out.with_text = false;
  }
  return out;
}

base::Result<std::optional<std::string>> mastodon_server(orbrand_store::SharedStore& store,
                                                         const std::optional<std::string>& server) {
  if (!server) return store.lock()->setting(mastodon_setting);
  const std::string_view trimmed = base::utf8::trim_white_space(*server);
  if (trimmed.empty()) {
    TRY(store.lock()->set_setting(mastodon_setting, std::nullopt));
    return store.lock()->setting(mastodon_setting);
  }
  std::string host = strip_all(strip_all(std::string(trimmed), "https://"), "http://");
  // Input made only of "@" becomes empty here and is refused below for lack of a dot.
  host.erase(0, host.find_first_not_of('@') == std::string::npos ? host.size() : host.find_first_not_of('@'));
  // The path must go before the search for the last "@": otherwise "example.org/@me" would be cut
  // down to "me".
  host = host.substr(0, host.find_first_of("/?#"));
  auto lowered = base::utf8::lower_case(host);
  if (!lowered) return std::move(lowered).error();
  host = std::move(lowered).value();
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  // `host_only` drops characters it does not allow, so a difference means that the host held one,
  // as the colon in "example.org:8080". A name without a dot, such as "localhost", is refused too.
  if (host.find('.') == std::string::npos || host_only(host) != host)
    return base::fail(format("daemon.social.bad_server", {{"server", *server}}));
  TRY(store.lock()->set_setting(mastodon_setting, host));
  return store.lock()->setting(mastodon_setting);
}

// On is stored as "1" and off removes the setting, so the answer depends on whether a value is
// present and not on what it says. Without an argument it only reads.
base::Result<bool> x_premium(orbrand_store::SharedStore& store, std::optional<bool> on) {
  if (on) TRY(store.lock()->set_setting(x_premium_setting, *on ? std::optional<std::string>("1") : std::nullopt));
  auto stored = TRY(store.lock()->setting(x_premium_setting));
  return stored.has_value();
}

std::string Social::label() const { return lookup("daemon.connector.social"); }

// A failed read looks the same as no server set, so `refuse` then asks for one.
std::optional<std::string> Social::mastodon() const {
  auto stored = shared_->store()->lock()->setting(mastodon_setting);
  if (!stored) return std::nullopt;
  return std::move(stored).value();
}

// A failed read counts as not premium, which leaves the lower limit in force.
bool Social::x_premium() const {
  auto stored = shared_->store()->lock()->setting(x_premium_setting);
  return stored && stored->has_value();
}

std::vector<orbrand_connectors::ToolSpec> Social::tools() const {
  std::string description(post_description);
  const std::string limit = std::to_string(Platform(Platform::X).limit(x_premium()));
  // The description must contain "{x}": without it `find` returns `npos` and `replace` throws. The
  // bot is thus told 280 or 25000, as the setting stands when the tools are listed.
  description.replace(description.find("{x}"), 3, limit);
  Json platforms = Json::array();
  for (const auto word : words) platforms.push_back(word);
  return {tool("social_post", std::move(description),
               object_schema({{"platform", property("string", {{"enum", std::move(platforms)}})},
                              {"text", property("string")},
                              {"link", property("string")}},
                             {"platform", "text"}),
               ActionClass::Send)};
}

// Each refusal says what to change, so the bot can propose again.
std::optional<std::string> Social::refuse(std::string_view, std::string_view, const base::json::Value& args) const {
  const std::string given = string_member(args, "platform").value_or("");
  const auto platform = Platform::parse(given);
  if (!platform)
    return "«" + given + "» is not one of linkedin, x, facebook, instagram, bluesky, mastodon.";
  const std::string text = post(args);
  if (text.empty()) return "The post has no text.";
  const bool is_x = platform->kind() == Platform::X;
  const std::size_t counted = length(is_x, text);
  const std::size_t limit = platform->limit(is_x && x_premium());
  // A post exactly at the limit passes: on X without premium 280 is accepted and 281 refused.
  if (counted > limit)
    return "That is " + std::to_string(counted) + " characters as " + std::string(platform->written()) +
           " counts them; it takes " + std::to_string(limit) + ". Shorten it and propose again.";
  if (platform->kind() == Platform::Mastodon && !mastodon()) return std::string(no_server);
  return std::nullopt;
}

base::Result<orbrand_connectors::Outcome> Social::call(std::string_view bot, std::string_view tool,
                                                       const base::json::Value& args) const {
  return as_outcome(execute(bot, tool, args));
}

// Counts the card's own body with the same functions as `refuse`, so the user sees the length that
// was checked. An unknown platform still gets a title and body, without the line on length.
orbrand_ipc::Proposal Social::describe(std::string_view bot, std::string_view tool,
                                       const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  card.title = title_offline(bot, tool, args);
  card.body = post(args);
  const auto platform = Platform::parse(string_member(args, "platform").value_or(""));
  if (!platform) return card;
  const bool is_x = platform->kind() == Platform::X;
  std::string subject = format("daemon.social.length", {{"length", length(is_x, card.body)},
                                                        {"limit", platform->limit(is_x && x_premium())}});
  if (is_x) subject += " · " + lookup("daemon.social.x_counting");
  if (platform->kind() == Platform::Facebook || platform->kind() == Platform::Instagram)
    subject += " · " + lookup("daemon.social.paste");
  if (platform->kind() == Platform::Instagram) subject += " · " + lookup("daemon.social.picture");
  card.subject = std::move(subject);
  return card;
}

// Works from the arguments alone, without the store; an unknown platform appears as it was
// written.
std::string Social::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  const std::string given = string_member(args, "platform").value_or("");
  const auto platform = Platform::parse(given);
  const std::string name = platform ? std::string(platform->written()) : given;
  return format("daemon.social.title", {{"platform", name}});
}

// The order matters: the address comes first, so a missing server fails before the clipboard is
// overwritten, and the copy comes before the opening, so the text is ready to paste when the page
// appears.
base::Result<std::string> Social::execute(std::string_view, std::string_view, const base::json::Value& args) const {
  const std::string given = TRY(orbrand_connectors::arg_str(args, "platform"));
  const auto platform = Platform::parse(given);
  if (!platform) return base::fail("«" + given + "» is not a platform Orbrand knows");
  const std::string text = post(args);
  const std::string link = trimmed_member(args, "link");
  const auto page = TRY(address(*platform, text, link, mastodon()));
  // Copied even when the address carries the post; a failed copy ends the call before a browser
  // opens.
  if (auto copied = desktop::copy(programs_, text); !copied)
    return base::fail("could not copy the post: " + copied.error().to_string());
  auto opened = desktop::open(programs_, page.url);
  if (!opened) return base::fail("could not open the browser: " + opened.error().to_string());
  // Opening can fail in two ways, with an error or with a plain false, and both must be reported
  // so that the bot does not tell the user a window is open.
  if (!opened.value()) return base::fail("could not open the browser");
  const std::string name(platform->written());
  if (!page.with_text)
    return name +
           " is open in the user's browser and the post is on the clipboard, to paste; they publish it there. It is "
           "not published until they do.";
  return name +
         "'s compose window is open in the user's browser with the post filled in; they publish it there. It is not "
         "published until they do.";
}

}  // namespace orbrand_engine::social
