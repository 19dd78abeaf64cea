// The browser tools of a bot and the approval half of its clicks.

#include "orbrand_engine/browser_tools.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cmath>

#include "base/hex.hpp"
#include "base/json_nlohmann.hpp"
#include "base/letters.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/url.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"

namespace orbrand_engine {

using orbrand_browser::FormField;
using orbrand_browser::Target;
using orbrand_connectors::Outcome;
using orbrand_connectors::ToolSpec;
using orbrand_policy::ActionClass;
using Json = nlohmann::ordered_json;

namespace {

// Words and phrases, English and Norwegian, that make a click a Send in click_class. Entries must
// be lower-case and free of punctuation, because they are searched for in the output of words_of,
// which lower-cases and turns punctuation into spaces.
constexpr std::string_view send_words[] = {
    "send",   "submit", "publish", "post",     "share",   "invite",  "connect", "reply",     "confirm",
    "approve", "sign",  "complete", "finish",  "register", "sende",  "send inn", "publiser", "del",
    "inviter", "koble til", "svar", "bekreft", "godkjenn", "signer", "lever",   "fullfør",   "registrer"};
constexpr std::string_view pay_words[] = {"pay",      "buy",   "order", "purchase", "checkout", "transfer",
                                          "subscribe", "betal", "kjøp",  "bestill",  "overfør",  "abonner"};
// An entry of several words matches only as a phrase: "avslutt konto" is found, "avslutt" alone is
// not.
constexpr std::string_view delete_words[] = {
    "delete",    "remove", "cancel",    "unsubscribe", "terminate", "deactivate",         "empty",
    "slett",     "fjern",  "si opp",    "avbestill",   "kanseller", "tøm",                "deaktiver",
    "avslutt abonnement", "avslutt avtale", "avslutt konto"};

constexpr std::string_view ref_schema = R"({"type":"string","description":"the [ref] from browser_snapshot, e.g. e7"})";

// The views do not own their text, so each must point at storage that lives as long as the
// catalogue: a literal or a string at namespace scope.
struct Tool {
  std::string_view name;
  ActionClass klass;
  std::string_view description;
  std::string_view schema;
};

// Must stay above catalogue. Objects at namespace scope in one source file are initialised in the
// order they are defined, and catalogue takes views into this string and click_schema; placed
// below it, they would be viewed before they were constructed.
const std::string fill_schema =
    std::string(R"({"type":"object","properties":{"ref":)") + std::string(ref_schema) +
    R"(,"text":{"type":"string"}},"required":["ref","text"]})";
const std::string click_schema =
    std::string(R"({"type":"object","properties":{"ref":)") + std::string(ref_schema) +
    R"(,"label":{"type":"string"}},"required":["ref","label"]})";
constexpr std::string_view no_arguments = R"({"type":"object","properties":{}})";

// tools() publishes this table and body() has a branch for each name in it, so a new entry needs a
// branch there too or it ends in the "unknown tool" error. The click tools stand here as Internal,
// but class_of works out a class for each click from the element it hits.
const Tool catalogue[] = {
    {"browser_open", ActionClass::Read, "Open a page in your browser. Only the sites you are allowed to use open.",
     R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})"},
    {"browser_snapshot", ActionClass::Read,
     "What is on the page now: its text, and every link, button and field with a [ref] to act on.", no_arguments},
    {"browser_read", ActionClass::Read, "The page's full visible text.", no_arguments},
    {"browser_fill", ActionClass::Draft,
     "Type text into a field (replacing what is there). Never passwords or codes: the user fills those.",
     fill_schema},
    {"browser_click", ActionClass::Internal,
     "Click a link or button. A click that sends, submits, pays, deletes or publishes waits for the user's "
     "approval. `label` is the element's text as the snapshot showed it.",
     click_schema},
    {"browser_screenshot", ActionClass::Read,
     "A picture of the page (1280 × 800). Only when browser_snapshot does not show what you need: a canvas, a "
     "map, an unusual widget. Costs far more than a snapshot.",
     no_arguments},
    {"browser_click_at", ActionClass::Internal,
     "Click a point on the page, in the screenshot's pixels, when there is no [ref] for it. Like browser_click, a "
     "click that sends, submits, pays, deletes or publishes waits for the user's approval, and so does one Orbrand "
     "cannot see into. `label` is what you see at that point.",
     R"({"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"},"label":{"type":"string"}},"required":["x","y","label"]})"},
    {"browser_type", ActionClass::Draft,
     "Type text where the cursor is, after browser_click_at on a field. Never passwords or codes.",
     R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})"},
    {"browser_back", ActionClass::Read, "Go back a page.", no_arguments},
    {"browser_request_login", ActionClass::Draft,
     "When a site needs the user to sign in: ask them to, in the browser, themselves. Then stop and wait until "
     "they say they are done. Never ask for passwords or codes in the chat.",
     R"({"type":"object","properties":{"site":{"type":"string"},"reason":{"type":"string"}},"required":["site","reason"]})"},
};

bool is_click(std::string_view tool) { return tool == "browser_click" || tool == "browser_click_at"; }

// If lower-casing fails even after the repair, the text comes back unchanged, so callers have no
// error to handle.
std::string lower(std::string_view text) {
  auto lowered = base::utf8::lower_case(base::utf8::repair(text));
  return lowered ? std::move(*lowered) : std::string(text);
}

// " words " of the text: lower-cased, every character that is not a letter or number one space.
std::string words_of(std::string_view text) {
  // "Pay-now" becomes " pay now ". The space at each end lets any_matches find the first and last
  // word in the same way as one in the middle.
  const std::string lowered = lower(text);
  std::string out = " ";
  std::size_t at = 0;
  while (at < lowered.size()) {
    const std::size_t start = at;
    // decode moves `at` past the character it reads. Bytes it cannot read count as the replacement
    // character, which is neither letter nor number and so becomes a space.
    const char32_t cp = base::utf8::decode(lowered, at).value_or(base::utf8::replacement);
    const bool alnum = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) ||
                       (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
    if (alnum)
      out.append(lowered, start, at - start);
    else
      out.push_back(' ');
  }
  out.push_back(' ');
  return out;
}

// The spaces around the entry make it match whole words only: "del" is found in " del " but not in
// " delete ".
template <std::size_t N>
bool any_matches(const std::string& words, const std::string_view (&list)[N]) {
  for (const auto entry : list)
    if (words.find(" " + std::string(entry) + " ") != std::string::npos) return true;
  return false;
}

// Counts characters, not bytes: "kjøp" gives 4 although it takes 5 bytes in UTF-8. The loop ends
// because decode moves `at` forward.
std::size_t scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) (void)base::utf8::decode(text, at);
  return count;
}

std::string trimmed_lower(std::string_view text) { return lower(base::utf8::trim_white_space(text)); }

// The pointer leads into args, so it may be used only while args is alive. It is null if args is
// not an object or lacks the member.
const Json* member(const base::json::Value& args, std::string_view name) {
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return nullptr;
  const auto found = json.find(name);
  return found == json.end() ? nullptr : &*found;
}

// A missing value and one of another type both read as empty, so callers cannot tell them from an
// empty string.
std::string text_of(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

// Without a host to show, the whole address is returned, so the card's title still has something
// to name.
std::string site_of(const std::string& address) {
  if (const auto url = orbrand_ipc::url::parse(address); url && url->host) return url->hostname();
  return address;
}

orbrand_i18n::Lang lang() { return orbrand_i18n::CURRENT.get(); }

Outcome said(std::string text) { return Outcome::Text{std::move(text)}; }

// Invalid UTF-8 is replaced here; with nlohmann's default handler, dump would throw on it.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The order of the tests decides when several words match: pay words win over delete words, and
// both over send words. "Cancel order" holds "cancel" and "order" and is Finance, "Confirm" on a
// plain button is Send, and "Next page" on a plain link is Internal.
ActionClass click_class(const Target& target) {
  const std::string words = words_of(target.text);
  bool sends = any_matches(words, send_words);
  // Nothing shows what a click on an opaque element would do, so it counts as sending.
  if (!sends) sends = target.opaque;
  // A submit button with a neutral name still sends if its form uses POST. One in a GET form, such
  // as a simple search, stays Internal unless its words or the money flag say otherwise.
  if (!sends && target.submits && target.form_method) {
    const auto& method = *target.form_method;
    sends = method.size() == 4 && lower(method) == "post";
  }
  if (any_matches(words, pay_words)) return ActionClass::Finance;
  if (any_matches(words, delete_words)) return ActionClass::Destructive;
  // The money flag raises a submit or a send to Finance without any pay word: "Confirm" with money
  // set is Finance, not Send. On an element that does neither, the flag changes nothing.
  if (target.money && (target.submits || sends)) return ActionClass::Finance;
  return sends ? ActionClass::Send : ActionClass::Internal;
}

// prepare stores this digest and execute computes it again, so both must hash in exactly the same
// way. Field order counts, and each field goes in as a JSON array, whose quoting keeps label "a"
// with value "bc" apart from label "ab" with value "c".
std::string form_digest(const std::vector<FormField>& fields) {
  base::Sha256 digest;
  for (const auto& field : fields) {
    // A secret field is hashed by its length: eight characters go in as "8 characters", and the
    // content stays out of the digest.
    const std::string shown =
        field.secret ? fmt::format("{} characters", scalars(field.value)) : field.value;
    digest.update(dump(Json::array({field.label, shown, field.secret})));
  }
  const auto bytes = digest.finish();
  return base::hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Both coordinates must be finite numbers of zero or more: x 12.5 with y 0 passes, while -1 or the
// string "12" fails with the name of the argument. No upper bound is checked here.
base::Result<std::pair<double, double>> point(const base::json::Value& args) {
  double out[2] = {0, 0};
  const char* names[] = {"x", "y"};
  for (int i = 0; i < 2; ++i) {
    const Json* value = member(args, names[i]);
    // is_number has to come before get<double>, which throws on a value such as a string.
    const bool valid = value && value->is_number() && std::isfinite(value->get<double>()) && value->get<double>() >= 0;
    if (!valid) return base::fail(fmt::format("{} is missing or not valid", names[i]));
    out[i] = value->get<double>();
  }
  return std::pair{out[0], out[1]};
}

BrowserTools::BrowserTools(std::shared_ptr<Browsers> browsers, std::shared_ptr<Shared> shared)
    : browsers_(std::move(browsers)), shared_(std::move(shared)) {}

std::string BrowserTools::label() const { return orbrand_i18n::lookup(lang(), "daemon.connector.browser"); }

// A schema that does not parse becomes a default Value, so a typo in the catalogue gives no error
// here; the tool is still listed.
std::vector<ToolSpec> BrowserTools::tools() const {
  std::vector<ToolSpec> out;
  for (const auto& tool : catalogue) {
    auto schema = base::json::Value::parse(tool.schema);
    out.push_back(ToolSpec{std::string(tool.name), std::string(tool.description),
                           schema ? std::move(*schema) : base::json::Value(), tool.klass});
  }
  return out;
}

// The browser is available only to a bot with at least one domain.
bool BrowserTools::available_for(std::string_view bot) const { return !browsers_->domains(std::string(bot)).empty(); }

// Compares the label the agent saw with the element's text now, trimmed and without regard to
// case. It is enough that one contains the other: "send" fits "Send message", but "Send" does not
// fit "Delete". An opaque element or an empty label is not compared.
base::Result<void> BrowserTools::check_label(const Target& target, const base::json::Value& args) {
  const std::string wanted = trimmed_lower(text_of(member(args, "label")));
  const std::string current = trimmed_lower(target.text);
  if (target.opaque || wanted.empty() || wanted.find(current) != std::string::npos ||
      current.find(wanted) != std::string::npos)
    return {};
  return base::fail(fmt::format(
      "the element is now called «{}», not «{}»; the page has changed, take a new browser_snapshot", target.text,
      wanted));
}

// Looks the element up in the live page on each call, so two calls with the same ref can give
// different elements. class_of, prepare, describe and execute all build on this.
base::Result<std::pair<Target, std::string>> BrowserTools::target(std::string_view bot, std::string_view tool,
                                                                  const base::json::Value& args) const {
  auto browser = TRY(browsers_->get(std::string(bot)));
  Target found;
  if (tool == "browser_click_at") {
    const auto [x, y] = TRY(point(args));
    found = TRY(browser->target_at(x, y));
  } else {
    const auto ref = TRY(orbrand_connectors::arg_str(args, "ref"));
    found = TRY(browser->target(ref));
  }
  // An unreadable location does not fail the lookup; the address is then empty.
  auto where = browser->location();
  return std::pair{std::move(found), where ? std::move(where->first) : std::string()};
}

// Passes on either the ref or the point, never both, depending on the click tool.
base::Result<std::vector<FormField>> BrowserTools::form_fields(std::string_view bot, std::string_view tool,
                                                                const base::json::Value& args) const {
  auto browser = TRY(browsers_->get(std::string(bot)));
  if (tool == "browser_click_at") {
    const auto at = TRY(point(args));
    return browser->form_fields(std::nullopt, at);
  }
  const auto ref = TRY(orbrand_connectors::arg_str(args, "ref"));
  return browser->form_fields(std::string_view(ref), std::nullopt);
}

// Every tool call goes through here, approved clicks included, since execute ends in it. That
// makes this the place where the browser is refused to the agent while the user controls it.
base::Result<Outcome> BrowserTools::call(std::string_view bot_id, std::string_view tool,
                                         const base::json::Value& args) const {
  const std::string bot(bot_id);
  if (browsers_->in_user_control(bot)) return base::fail(std::string(user_controls_browser));
  // For these tools a successful call counts as a change. Clicks start as false, and body sets the
  // flag through the reference once it knows the element. Reading tools and the login request do
  // not count.
  bool counts = tool == "browser_open" || tool == "browser_fill" || tool == "browser_type" || tool == "browser_back";
  auto result = body(bot, tool, args, counts);
  // A failed call leaves the count alone. The lock is needed because state_key reads the same map.
  if (result && counts) {
    std::lock_guard lock(counts_mutex_);
    ++change_counts_[bot];
  }
  // Runs after failures too, since a call that failed may still have changed the page.
  browsers_->announce_soon(bot);
  // Only the error's own message reaches the agent, not the causes behind it.
  if (!result) return base::fail(result.error().message());
  return result;
}

// TRY returns the error at once, so the steps after a failed one do not run. In the click branches
// this keeps the click from happening when the lookup or the label check fails.
base::Result<Outcome> BrowserTools::body(const std::string& bot, std::string_view tool,
                                         const base::json::Value& args, bool& counts) const {
  auto browser = TRY(browsers_->get(bot));
  // Failure gives two empty strings instead of an error. A click that has already happened is then
  // still reported as done, only without address and title.
  const auto location = [&] {
    auto where = browser->location();
    return where ? std::move(*where) : std::pair<std::string, std::string>();
  };

  if (tool == "browser_open") {
    const auto url = TRY(orbrand_connectors::arg_str(args, "url"));
    const auto [address, title] = TRY(browser->navigate(url));
    return said(fmt::format("Opened «{}» ({}). Use browser_snapshot to see it.", title, address));
  }
  if (tool == "browser_snapshot") {
    const auto snapshot = TRY(browser->snapshot());
    // Text taken from a page goes out as Outside with its source named, unlike the messages
    // written here, which go out as Text.
    return Outcome(Outcome::Outside{"web page " + snapshot.url, snapshot.render()});
  }
  if (tool == "browser_read") {
    const auto address = location().first;
    auto text = TRY(browser->text());
    return Outcome(Outcome::Outside{"web page " + address, std::move(text)});
  }
  if (tool == "browser_fill") {
    const auto ref = TRY(orbrand_connectors::arg_str(args, "ref"));
    const auto text = TRY(orbrand_connectors::arg_str(args, "text"));
    TRY(browser->fill(ref, text));
    return said("Filled in.");
  }
  if (tool == "browser_click") {
    const auto ref = TRY(orbrand_connectors::arg_str(args, "ref"));
    const auto target = TRY(browser->target(ref));
    TRY(check_label(target, args));
    // Worked out before the click, because afterwards the element may be gone. Only an Internal
    // click counts as a change: "Next page" on a plain link does, "Send" does not.
    counts = click_class(target) == ActionClass::Internal;
    TRY(browser->click(ref));
    const auto [address, title] = location();
    return said(fmt::format("Clicked. Now on «{}» ({}).", title, address));
  }
  if (tool == "browser_screenshot") {
    const auto [address, title] = location();
    auto data = TRY(browser->screenshot());
    return Outcome(Outcome::Picture{
        "web page " + address, std::move(data),
        fmt::format("Screenshot of «{}» ({}), 1280 × 800. Use its pixels with browser_click_at.", title, address)});
  }
  if (tool == "browser_click_at") {
    const auto [x, y] = TRY(point(args));
    // The element under the point is fetched only for the label check and the class; the click
    // itself goes to the coordinates.
    const auto target = TRY(browser->target_at(x, y));
    TRY(check_label(target, args));
    counts = click_class(target) == ActionClass::Internal;
    TRY(browser->click_at(x, y));
    const auto [address, title] = location();
    return said(fmt::format("Clicked at ({}, {}). Now on «{}» ({}).", x, y, title, address));
  }
  if (tool == "browser_type") {
    const auto text = TRY(orbrand_connectors::arg_str(args, "text"));
    TRY(browser->type_text(text));
    return said("Typed.");
  }
  if (tool == "browser_back") {
    TRY(browser->eval("history.back()"));
    return said("Went back.");
  }
  if (tool == "browser_request_login") {
    const auto site = TRY(orbrand_connectors::arg_str(args, "site"));
    const auto reason = TRY(orbrand_connectors::arg_str(args, "reason"));
    // The login request is a question added to the bot's conversation. Nothing waits for the
    // answer here: the call returns at once, and the reply tells the agent to stop.
    tavik_core::model::Question question;
    // A fresh UUID gives each request its own id, even when the same site is asked for twice.
    question.request.request_id = "login:" + base::Uuid::v7().to_string();
    question.request.kind = tavik_agent_types::QuestionKind::Confirm;
    question.request.title = orbrand_i18n::format(lang(), "daemon.browser.sign_in", {{"site", site}});
    question.request.input = base::json::from_raw(Json{{"site", site}});
    tavik_agent_types::Question asked;
    asked.question = reason;
    asked.header = site;
    question.request.questions.push_back(std::move(asked));
    TRY(shared_->append(bot, tavik_core::model::ItemContent(std::move(question))));
    return said(fmt::format(
        "Asked the user to sign in to {} in your browser. Stop now and wait: they will tell you when they are done.",
        site));
  }
  return base::fail(fmt::format("unknown tool {}", tool));
}

// ---------------------------------------------------------------------------------------------
// Clicks that need approval

std::optional<ActionClass> BrowserTools::class_of(std::string_view bot, std::string_view tool,
                                                  const base::json::Value& args) const {
  // Only clicks get their class from the page; for every other tool there is no answer here.
  if (!is_click(tool)) return std::nullopt;
  // No lookup is made while the user has control; call refuses the click in that state anyway.
  if (browsers_->in_user_control(std::string(bot))) return std::nullopt;
  auto found = target(bot, tool, args);
  // An element that cannot be seen is proposed under the default policy.
  if (!found) return ActionClass::Send;
  return click_class(found->first);
}

base::json::Value BrowserTools::prepare(std::string_view bot, std::string_view tool,
                                        const base::json::Value& args) const {
  // Arguments that are not an object have no room for pins and go back unchanged.
  if (!base::json::raw(args).is_object()) return args;
  Json copy = base::json::raw(args);
  // The pins are the system's own: no agent supplies them.
  copy.erase("form");
  // Both pins are erased before the test for a click, so they are removed from the arguments of
  // every tool.
  copy.erase("page");
  if (!is_click(tool)) return base::json::from_raw(std::move(copy));

  // The lookups below use this copy, so they work on the agent's own arguments while pins are
  // being added to `copy`.
  const base::json::Value stripped = base::json::from_raw(copy);
  if (auto fields = form_fields(bot, tool, stripped); fields && !fields->empty()) {
    Json shown = Json::array();
    for (const auto& field : *fields) {
      // Empty fields are left off the card and at most 30 are shown, with secret values masked.
      // The digest below still covers the whole list, so a change in a field that is not shown is
      // noticed as well.
      if (field.value.empty()) continue;
      if (shown.size() == 30) break;
      shown.push_back({{"label", field.label}, {"value", field.secret ? std::string("••••") : field.value}});
    }
    copy["form"] = Json{{"fields", std::move(shown)}, {"sha256", form_digest(*fields)}};
  }
  // After approval the same ref or point may be another button on another page; the card's page,
  // element and form destination are pinned so that such a click is refused.
  if (auto found = target(bot, tool, stripped)) {
    const auto& [element, address] = *found;
    // A missing form action is stored as null. execute reads null back as no value, which equals
    // an element that still has no action.
    copy["page"] = Json{{"url", address},
                        {"text", element.text},
                        {"action", element.form_action ? Json(*element.form_action) : Json(nullptr)}};
  }
  return base::json::from_raw(std::move(copy));
}

orbrand_ipc::Proposal BrowserTools::describe(std::string_view bot, std::string_view tool,
                                             const base::json::Value& args) const {
  orbrand_ipc::Proposal card;
  auto found = target(bot, tool, args);
  // Without an element to describe, the card falls back to a general title and the raw arguments,
  // so there is still something to show.
  if (!is_click(tool) || !found) {
    card.title = orbrand_i18n::lookup(lang(), "daemon.browser.click_somewhere");
    card.body = dump(base::json::raw(args));
    return card;
  }
  const auto& [element, address] = *found;
  const std::string site = site_of(address);
  std::string body = orbrand_i18n::format(lang(), "daemon.browser.page", {{"url", address}});
  // The destination is shown only for an element that submits and has a known action. The method
  // is upper-cased for display, so "post" reads "POST"; if that fails it is shown as it was.
  if (element.submits && element.form_action) {
    std::string method;
    if (element.form_method) {
      auto upper = base::utf8::upper_case(*element.form_method);
      method = upper ? *upper : *element.form_method;
    }
    body += "\n" + orbrand_i18n::format(lang(), "daemon.browser.submits",
                                        {{"method", method}, {"action", *element.form_action}});
  }
  if (tool == "browser_click_at") {
    // Rounded to whole pixels for the card only: 411.6 is shown as 412, while the click uses the
    // exact argument.
    const std::string x = fmt::format("{:.0f}", element.x);
    const std::string y = fmt::format("{:.0f}", element.y);
    body += "\n" + orbrand_i18n::format(lang(), "daemon.browser.point", {{"x", x}, {"y", y}});
  }
  if (element.opaque) body += "\n" + orbrand_i18n::lookup(lang(), "daemon.browser.opaque");
  // The fields come from the form pinned by prepare, not from a new look at the page, so the card
  // shows the values that were read together with the digest.
  if (const Json* form = member(args, "form"); form && form->is_object()) {
    const auto fields = form->find("fields");
    if (fields != form->end() && fields->is_array() && !fields->empty()) {
      body += "\n\n" + orbrand_i18n::lookup(lang(), "daemon.browser.form");
      for (const auto& entry : *fields) {
        // An entry of the wrong shape gives an empty part instead of an exception from nlohmann.
        const auto part = [&](const char* name) {
          if (!entry.is_object()) return std::string();
          const auto found_part = entry.find(name);
          return found_part != entry.end() && found_part->is_string() ? found_part->get<std::string>() : "";
        };
        body += "\n  " + part("label") + ": " + part("value");
      }
    }
  }
  // The element's own text goes before the agent's label, which is used only when the element has
  // no text.
  const std::string label = !element.text.empty() ? element.text : text_of(member(args, "label"));
  card.title = orbrand_i18n::format(lang(), "daemon.browser.click", {{"label", label}, {"host", site}});
  card.body = std::move(body);
  return card;
}

// Works from the arguments alone and never touches the browser, so it can be called when there is
// no page to look at.
std::string BrowserTools::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  const std::string label = text_of(member(args, "label"));
  if (!label.empty()) return orbrand_i18n::format(lang(), "daemon.browser.click_label", {{"label", label}});
  return orbrand_i18n::lookup(lang(), "daemon.browser.click_somewhere");
}

// The number of counted changes as text. A bot without any gives "0", and each successful call
// that counts raises it by one, so an equal key means no counted change in between.
std::optional<std::string> BrowserTools::state_key(std::string_view bot) const {
  std::lock_guard lock(counts_mutex_);
  const auto found = change_counts_.find(bot);
  return std::to_string(found == change_counts_.end() ? 0 : found->second);
}

base::Result<std::string> BrowserTools::execute(std::string_view bot, std::string_view tool,
                                                const base::json::Value& args) const {
  // Carries out a click in a fixed order: form digest, then page pins, then the call. A pin that
  // does not hold ends it before anything is clicked.
  if (const Json* form = member(args, "form"); form && form->is_object()) {
    const auto stored = form->find("sha256");
    if (stored != form->end() && stored->is_string()) {
      auto fields = form_fields(bot, tool, args);
      if (!fields) return base::fail(fields.error().message());
      // The fields are read again from the page, so one edited value, or one field more or less,
      // gives another digest and the click is refused.
      if (form_digest(*fields) != stored->get<std::string>()) return base::fail(std::string(form_changed));
    }
  }
  if (const Json* page = member(args, "page"); page && page->is_object()) {
    // null, a missing member and a value of another type all read as no value.
    const auto pinned = [&](const char* name) -> std::optional<std::string> {
      const auto found = page->find(name);
      if (found == page->end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    auto now = target(bot, tool, args);
    // All four conditions must hold: the element is found, the addresses agree after
    // plain_address, the text is identical and the form action is the same. The text test is
    // stricter than check_label: "Send" pinned against "Send all" now is refused, though one
    // contains the other.
    const bool same = now && plain_address(now->second) == plain_address(pinned("url").value_or("")) &&
                      now->first.text == pinned("text").value_or("") && now->first.form_action == pinned("action");
    if (!same) {
      // While the user drives the browser the click is refused as any call is.
      if (browsers_->in_user_control(std::string(bot))) return base::fail(std::string(user_controls_browser));
      return base::fail(std::string(page_changed));
    }
  }
  // call does its own checks again, so user control and the label are tested once more just before
  // the click.
  auto done = call(bot, tool, args);
  if (!done) return std::move(done).error();
  return std::move(*done).into_text();
}

}  // namespace orbrand_engine
