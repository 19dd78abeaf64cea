/*
 * Defines each reply as a small value struct, joins them into one variant, and gives each kind
 * with content the description that turns it into JSON. A reply is built as one of the structs in
 * `response`, converts to `Response` through the inherited variant constructors, and is written as
 * an object whose "type" names the kind and whose "data" holds its content. The variant's order is
 * the link between the two halves: the wire names at the end are matched to alternatives by
 * position. A new kind therefore needs its struct, a place in the variant, an alias in `Response`,
 * a description if it has content, and a wire name in the same place. The structs hold their
 * payloads by value and compare by value, so a reply can be copied and tested for equality without
 * shared state.
 */
#pragma once
// The answers to requests: one alternative per kind of reply, in the protocol's order. A kind
// carries its payload as `data` (or, for the records of their own, its fields). Included through
// orbrand_ipc/protocol.hpp only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_union.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_ipc/rule_suggestion.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_ipc/suggestion.hpp"
#include "orbrand_ipc/summary.hpp"
#include "tavik_core/model/transcript_item.hpp"

namespace orbrand_ipc {

// What one check of a bot's tools found, or why it failed.
namespace check {
// Both outcomes hold just a text, so the type is what tells success from failure; a bare string
// could not. The namespace of their own keeps this `Ok` apart from the `Ok` reply, which carries
// nothing.
struct Ok {
  std::string text;
  friend bool operator==(const Ok&, const Ok&) = default;
};
// The text here is the reason for the failure. Since `Ok` comes first in the variant below, a
// default-made outcome is a success with an empty text, so a failure has to be set explicitly.
struct Err {
  std::string text;
  friend bool operator==(const Err&, const Err&) = default;
};
}  // namespace check

// {"Ok": text} or {"Err": text}.
using CheckOutcome = std::variant<check::Ok, check::Err>;

namespace response {

// A default-made value has version 0, which is not the protocol's version, so whoever builds this
// reply must fill in the number.
struct Hello {
  std::uint32_t version = 0;  // the protocol version, 1
  std::string daemon_version;  // the daemon program's version text
  friend bool operator==(const Hello&, const Hello&) = default;
};
// An acknowledgement with nothing to report. It has no members, so any two of them are equal, and
// it has no description among those below.
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
// The plural kinds hold their elements in a vector, so order matters in comparison: the same bots
// in another order make an unequal reply. An empty vector is a valid answer meaning there are
// none.
struct Bots {
  std::vector<orbrand_ipc::Bot> data;
  friend bool operator==(const Bots&, const Bots&) = default;
};
// The payload type is written with its namespace because the struct has the same name: inside it,
// a bare `Bot` would mean this struct, which cannot contain itself. The other kinds named after
// their payload need the same qualification.
struct Bot {
  orbrand_ipc::Bot data;
  friend bool operator==(const Bot&, const Bot&) = default;
};
// The elements are the model's own transcript items and not a type made for this protocol, so a
// change to their JSON form also changes this reply on the wire.
struct Items {
  std::vector<tavik_core::model::TranscriptItem> data;
  friend bool operator==(const Items&, const Items&) = default;
};
// The one kind here with something to send outside its `data`. Both members count in comparison,
// so two replies with the same list but different `pending` values are unequal.
struct Actions {
  std::vector<orbrand_ipc::Action> data;
  // Every bot's pending proposals, when the list (the newest 500) left some of them out; written
  // beside `data`, where readers that do not know it skip it.
  std::optional<std::uint64_t> pending;
  friend bool operator==(const Actions&, const Actions&) = default;
};
struct Action {
  orbrand_ipc::Action data;
  friend bool operator==(const Action&, const Action&) = default;
};
struct Routines {
  std::vector<orbrand_ipc::Routine> data;
  friend bool operator==(const Routines&, const Routines&) = default;
};
struct Routine {
  orbrand_ipc::Routine data;
  friend bool operator==(const Routine&, const Routine&) = default;
};
struct Connections {
  std::vector<orbrand_ipc::Connection> data;
  friend bool operator==(const Connections&, const Connections&) = default;
};
struct Memories {
  std::vector<orbrand_ipc::Memory> data;
  friend bool operator==(const Memories&, const Memories&) = default;
};
// The list holds `Case` values while the single-case reply below holds a `CaseDetail`, so an
// element of this list cannot be passed on as that reply, unlike with bots, actions or routines.
struct Cases {
  std::vector<orbrand_ipc::Case> data;
  friend bool operator==(const Cases&, const Cases&) = default;
};
struct Case {
  orbrand_ipc::CaseDetail data;
  friend bool operator==(const Case&, const Case&) = default;
};
// The link and its end time travel together because the link is of use only until that moment; a
// reader showing the link needs both.
struct PhonePairing {
  std::string url;  // the link the phone opens to pair
  base::Instant until;  // when the link stops working
  friend bool operator==(const PhonePairing&, const PhonePairing&) = default;
};
struct Phones {
  std::vector<orbrand_ipc::PhoneInfo> data;
  friend bool operator==(const Phones&, const Phones&) = default;
};
struct Exported {
  std::string path;
  friend bool operator==(const Exported&, const Exported&) = default;
};
struct Summary {
  orbrand_ipc::Summary data;
  friend bool operator==(const Summary&, const Summary&) = default;
};
struct Skills {
  std::vector<orbrand_ipc::Skill> data;
  friend bool operator==(const Skills&, const Skills&) = default;
};
// `AwayEntry` can stand without its namespace, as `SearchHit` does further down, because no reply
// kind has that name to hide it.
struct Away {
  std::vector<AwayEntry> data;
  friend bool operator==(const Away&, const Away&) = default;
};
struct Browser {
  orbrand_ipc::BrowserState data;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Suggestion {
  orbrand_ipc::Suggestion data;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};
struct Models {
  std::vector<orbrand_ipc::ModelChoice> data;
  friend bool operator==(const Models&, const Models&) = default;
};
struct Agents {
  std::vector<orbrand_ipc::AgentInfo> data;
  friend bool operator==(const Agents&, const Agents&) = default;
};
struct SearchHits {
  std::vector<SearchHit> data;
  friend bool operator==(const SearchHits&, const SearchHits&) = default;
};
struct Stats {
  std::vector<orbrand_ipc::AgentStats> data;
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct Vendra {
  orbrand_ipc::VendraStatus data;
  friend bool operator==(const Vendra&, const Vendra&) = default;
};
struct RuleSuggestions {
  std::vector<orbrand_ipc::RuleSuggestion> data;
  friend bool operator==(const RuleSuggestions&, const RuleSuggestions&) = default;
};
struct Explanation {
  orbrand_ipc::Explanation data;
  friend bool operator==(const Explanation&, const Explanation&) = default;
};
// The signed record is carried as text and not as parsed JSON, so its characters stay as they were
// signed; parsing and writing it again could change spacing or key order and so the signed bytes.
struct Proof {
  std::string pdf;  // the audit record's PDF rendering
  std::string json;  // the signed JSON audit record
  friend bool operator==(const Proof&, const Proof&) = default;
};
// The reply is the bare flag. It has the same shape as `XPremium` and `PhoneChat`, so only the
// kind tells them apart: a true here never equals a true in one of those once they are inside a
// `Response`.
struct KeepAwake {
  bool data = false;
  friend bool operator==(const KeepAwake&, const KeepAwake&) = default;
};
struct WaitingTimes {
  orbrand_ipc::WaitingTimes data;
  friend bool operator==(const WaitingTimes&, const WaitingTimes&) = default;
};
// An absent value and an empty text are different answers here; test whether the optional has a
// value before reading it.
struct MastodonServer {
  std::optional<std::string> data;
  friend bool operator==(const MastodonServer&, const MastodonServer&) = default;
};
struct XPremium {
  bool data = false;
  friend bool operator==(const XPremium&, const XPremium&) = default;
};
struct Spoken {
  std::string data;
  friend bool operator==(const Spoken&, const Spoken&) = default;
};
// The single pack and the list of packs share `PackInfo`, so the one-pack reply carries no more
// detail than an element of the list.
struct Pack {
  orbrand_ipc::pack::PackInfo data;
  friend bool operator==(const Pack&, const Pack&) = default;
};
struct Packs {
  std::vector<orbrand_ipc::pack::PackInfo> data;
  friend bool operator==(const Packs&, const Packs&) = default;
};
// The two flags are independent: the switch can be on while the model is not available, and the
// other way round. A reader that wants to know whether the model can be used now has to check
// both.
struct LocalModel {
  bool available = false;  // the on-device model can be used on this Mac
  bool on = false;  // the user's switch
  friend bool operator==(const LocalModel&, const LocalModel&) = default;
};
struct RulePreview {
  orbrand_ipc::RulePreview data;
  friend bool operator==(const RulePreview&, const RulePreview&) = default;
};
struct PhoneChat {
  bool data = false;
  friend bool operator==(const PhoneChat&, const PhoneChat&) = default;
};
struct Recipe {
  orbrand_ipc::recipe::Recipe data;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};
// A list of pairs and not a map, so the results keep the order in which they were added and the
// same text can appear twice with different outcomes. One failed check is an `Err` in its pair and
// does not turn the whole reply into a failure.
struct Checked {
  std::vector<std::pair<std::string, CheckOutcome>> data;
  friend bool operator==(const Checked&, const Checked&) = default;
};
// Each part is optional by itself, so the type allows a server without a topic or a topic without
// a server; check each before use.
struct Ntfy {
  std::optional<std::string> server;
  std::optional<std::string> topic;
  friend bool operator==(const Ntfy&, const Ntfy&) = default;
};
struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};

}  // namespace response

using ResponseVariant = std::variant<
    response::Hello,
    response::Ok,
    response::Bots,
    response::Bot,
    response::Items,
    response::Actions,
    response::Action,
    response::Routines,
    response::Routine,
    response::Connections,
    response::Memories,
    response::Cases,
    response::Case,
    response::PhonePairing,
    response::Phones,
    response::Exported,
    response::Summary,
    response::Skills,
    response::Away,
    response::Browser,
    response::Suggestion,
    response::Models,
    response::Agents,
    response::SearchHits,
    response::Stats,
    response::Vendra,
    response::RuleSuggestions,
    response::Explanation,
    response::Proof,
    response::KeepAwake,
    response::WaitingTimes,
    response::MastodonServer,
    response::XPremium,
    response::Spoken,
    response::Pack,
    response::Packs,
    response::LocalModel,
    response::RulePreview,
    response::PhoneChat,
    response::Recipe,
    response::Checked,
    response::Ntfy,
    response::OpenUrl>;

// The result of a request that succeeded.
struct Response : ResponseVariant {
  using ResponseVariant::ResponseVariant;
  using ResponseVariant::operator=;

  // Made, copied, moved and destroyed in protocol_reply_values.cpp: every file holding
  // one would otherwise compile that code for all 43 kinds again.
  Response();
  // The inherited variant constructors make a response out of one kind, but default, copy and move
  // constructors are never inherited, so the class has its own. The moves are `noexcept`, which
  // lets a `std::vector` of responses move its elements when it grows instead of copying every
  // payload; it also means that an exception thrown while moving would end the program.
  Response(const Response&);
  Response(Response&&) noexcept;
  Response& operator=(const Response&);
  Response& operator=(Response&&) noexcept;
  ~Response();

  using Hello = response::Hello;
  using Ok = response::Ok;
  using Bots = response::Bots;
  using Bot = response::Bot;
  using Items = response::Items;
  using Actions = response::Actions;
  using Action = response::Action;
  using Routines = response::Routines;
  using Routine = response::Routine;
  using Connections = response::Connections;
  using Memories = response::Memories;
  using Cases = response::Cases;
  using Case = response::Case;
  using PhonePairing = response::PhonePairing;
  using Phones = response::Phones;
  using Exported = response::Exported;
  using Summary = response::Summary;
  using Skills = response::Skills;
  using Away = response::Away;
  using Browser = response::Browser;
  using Suggestion = response::Suggestion;
  using Models = response::Models;
  using Agents = response::Agents;
  using SearchHits = response::SearchHits;
  using Stats = response::Stats;
  using Vendra = response::Vendra;
  using RuleSuggestions = response::RuleSuggestions;
  using Explanation = response::Explanation;
  using Proof = response::Proof;
  using KeepAwake = response::KeepAwake;
  using WaitingTimes = response::WaitingTimes;
  using MastodonServer = response::MastodonServer;
  using XPremium = response::XPremium;
  using Spoken = response::Spoken;
  using Pack = response::Pack;
  using Packs = response::Packs;
  using LocalModel = response::LocalModel;
  using RulePreview = response::RulePreview;
  using PhoneChat = response::PhoneChat;
  using Recipe = response::Recipe;
  using Checked = response::Checked;
  using Ntfy = response::Ntfy;
  using OpenUrl = response::OpenUrl;

  // The kind's wire name, such as "bots".
  std::string_view type() const noexcept;

  // Compares the variant underneath: two responses are equal when they hold the same kind and the
  // payloads are equal. `KeepAwake` with true and `XPremium` with true are unequal although both
  // hold the same flag. Each payload type must be comparable for this to compile.
  friend bool operator==(const Response&, const Response&) = default;
};

}  // namespace orbrand_ipc

// The descriptions stand outside `orbrand_ipc` because a template can be specialized only in a
// namespace that encloses its own, and the global one encloses `base::json`. `inline` is needed
// since a full specialization is not inline by itself and this header is included in many places.
// `newtype` drops the struct from the JSON: the value is written as its one member, here a plain
// string.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::check::Ok> = base::json::newtype(&orbrand_ipc::check::Ok::text);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::check::Err> =
    base::json::newtype(&orbrand_ipc::check::Err::text);
// The names go by position in the variant, "Ok" for the first and "Err" for the second. With the
// newtype forms above, `check::Err` holding "timed out" becomes {"Err": "timed out"}, with no
// inner "text" key.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::CheckOutcome> =
    base::json::externally_tagged<orbrand_ipc::CheckOutcome>("CheckOutcome", "Ok", "Err");

// A record becomes an object with named keys, so the greeting's content reads like {"version": 1,
// "daemon_version": "..."}. The key strings are what the other side reads: renaming a C++ member
// is harmless, while changing a key breaks the peers.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Hello> = base::json::record(
    "Hello",
    base::json::field("version", &orbrand_ipc::response::Hello::version),
    base::json::field("daemon_version", &orbrand_ipc::response::Hello::daemon_version));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Bots> = base::json::newtype(&orbrand_ipc::response::Bots::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Bot> = base::json::newtype(&orbrand_ipc::response::Bot::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Items> = base::json::newtype(&orbrand_ipc::response::Items::data);
// Only the list becomes the content. `pending` is left out of this description on purpose of the
// format, since "data" has to stay a plain array, and is supplied by the specialization that
// follows.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Actions> = base::json::newtype(&orbrand_ipc::response::Actions::data);
// Adds the members that go next to "data" and not inside it. With 612 pending proposals the reply
// has "type" as "actions", the array under "data" and "pending" as 612 at the same level. When the
// optional is empty the key is left out altogether and not written as null. Without this
// specialization the count would not reach the wire.
template <>
inline constexpr auto base::json::beside_content<orbrand_ipc::response::Actions> = base::json::record(
    "Actions",
    base::json::field("pending", &orbrand_ipc::response::Actions::pending, base::json::omit_when_absent));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Action> = base::json::newtype(&orbrand_ipc::response::Action::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Routines> = base::json::newtype(&orbrand_ipc::response::Routines::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Routine> = base::json::newtype(&orbrand_ipc::response::Routine::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Connections> = base::json::newtype(&orbrand_ipc::response::Connections::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Memories> = base::json::newtype(&orbrand_ipc::response::Memories::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Cases> = base::json::newtype(&orbrand_ipc::response::Cases::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Case> = base::json::newtype(&orbrand_ipc::response::Case::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::PhonePairing> = base::json::record(
    "PhonePairing",
    base::json::field("url", &orbrand_ipc::response::PhonePairing::url),
    base::json::field("until", &orbrand_ipc::response::PhonePairing::until));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Phones> = base::json::newtype(&orbrand_ipc::response::Phones::data);
// A record even with a single member, so the content is {"path": "..."} and not a bare string.
// `OpenUrl` does the same with its link, while `Spoken` sends its text bare; turning one form into
// the other changes the protocol.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Exported> = base::json::record(
    "Exported",
    base::json::field("path", &orbrand_ipc::response::Exported::path));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Summary> = base::json::newtype(&orbrand_ipc::response::Summary::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Skills> = base::json::newtype(&orbrand_ipc::response::Skills::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Away> = base::json::newtype(&orbrand_ipc::response::Away::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Browser> = base::json::newtype(&orbrand_ipc::response::Browser::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Suggestion> = base::json::newtype(&orbrand_ipc::response::Suggestion::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Models> = base::json::newtype(&orbrand_ipc::response::Models::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Agents> = base::json::newtype(&orbrand_ipc::response::Agents::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::SearchHits> = base::json::newtype(&orbrand_ipc::response::SearchHits::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Stats> = base::json::newtype(&orbrand_ipc::response::Stats::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Vendra> = base::json::newtype(&orbrand_ipc::response::Vendra::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::RuleSuggestions> = base::json::newtype(&orbrand_ipc::response::RuleSuggestions::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Explanation> = base::json::newtype(&orbrand_ipc::response::Explanation::data);
// Both members are strings, so under the "json" key stands a string with the audit record's text
// escaped inside it, not a nested object. A reader has to decode the outer message first and then
// treat that string as a document of its own.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Proof> = base::json::record(
    "Proof",
    base::json::field("pdf", &orbrand_ipc::response::Proof::pdf),
    base::json::field("json", &orbrand_ipc::response::Proof::json));
// The content is the flag itself, so the whole reply is {"type": "keep_awake", "data": false} when
// it is off.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::KeepAwake> = base::json::newtype(&orbrand_ipc::response::KeepAwake::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::WaitingTimes> = base::json::newtype(&orbrand_ipc::response::WaitingTimes::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::MastodonServer> = base::json::newtype(&orbrand_ipc::response::MastodonServer::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::XPremium> = base::json::newtype(&orbrand_ipc::response::XPremium::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Spoken> = base::json::newtype(&orbrand_ipc::response::Spoken::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Pack> = base::json::newtype(&orbrand_ipc::response::Pack::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Packs> = base::json::newtype(&orbrand_ipc::response::Packs::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::LocalModel> = base::json::record(
    "LocalModel",
    base::json::field("available", &orbrand_ipc::response::LocalModel::available),
    base::json::field("on", &orbrand_ipc::response::LocalModel::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::RulePreview> = base::json::newtype(&orbrand_ipc::response::RulePreview::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::PhoneChat> = base::json::newtype(&orbrand_ipc::response::PhoneChat::data);
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Recipe> = base::json::newtype(&orbrand_ipc::response::Recipe::data);
// Relies on the description of `CheckOutcome` given earlier for the second half of each pair. That
// one must stay above this line, as a specialization has to be declared before anything first uses
// it.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Checked> = base::json::newtype(&orbrand_ipc::response::Checked::data);
// Neither field asks to be omitted when absent, unlike `pending` of `Actions`, so both keys are
// written each time and a missing server or topic shows as null.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::Ntfy> = base::json::record(
    "Ntfy",
    base::json::field("server", &orbrand_ipc::response::Ntfy::server),
    base::json::field("topic", &orbrand_ipc::response::Ntfy::topic));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::response::OpenUrl> = base::json::record(
    "OpenUrl",
    base::json::field("url", &orbrand_ipc::response::OpenUrl::url));

// Ties the kinds to the wire: "type" and "data" are the two keys, and the names after them pair
// with the variant's alternatives one by one, 43 of each. The first alternative, `Hello`, is
// "hello", the third, `Bots`, is "bots" and the fourth, `Bot`, is "bot". All names are plain
// strings, so swapping two of them still compiles but sends each of those payloads under the
// other's name. This comes last because it builds on the descriptions of the kinds above.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::Response> = base::json::adjacently_tagged<orbrand_ipc::Response>(
    "Response", "type", "data",
    "hello", "ok", "bots", "bot", "items", "actions", "action", "routines", "routine", "connections", "memories",
    "cases", "case", "phone_pairing", "phones", "exported", "summary", "skills", "away", "browser", "suggestion",
    "models", "agents", "search_hits", "stats", "vendra", "rule_suggestions", "explanation", "proof", "keep_awake",
    "waiting_times", "mastodon_server", "x_premium", "spoken", "pack", "packs", "local_model", "rule_preview",
    "phone_chat", "recipe", "checked", "ntfy", "open_url");
