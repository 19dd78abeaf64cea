/*
 * Gives each daemon operation a C++ type for its parameters and ties all of them into one value,
 * Request, that converts to and from JSON. A client fills a struct from namespace request and puts
 * it in a Request; on the wire that becomes an object with a "method" name and its "params", and
 * the daemon reads the name, picks the matching alternative and reads the parameters by that
 * struct's describe specialization. An operation is therefore spread over several lists that have
 * to agree: the struct, RequestVariant, the alias inside Request, the describe, the list of wire
 * names and, when it has parameters, a BASE_JSON_EXTERN line.
 */
#pragma once
// The requests a client sends the daemon: one alternative per operation, in the protocol's
// order, each with its parameters as named fields. Included by the daemon, its command line and
// the app only (through orbrand_ipc/protocol.hpp): the 77 descriptions are heavy to compile.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_union.hpp"
#include "base/json_value.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/browser.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/condition.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_policy/policy.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_ipc {
namespace request {

// Optional fields are none when left out or null, except where a comment says otherwise.
struct Hello {
  // The 0 is just a starting value: whoever builds a Hello fills in the real version, as nothing
  // here does it for them.
  std::uint32_t version = 0;  // the protocol version the client speaks
  // Compares member by member. Request's own comparison rests on this one, because std::variant
  // compares two held alternatives with their type's operator==, so each parameter struct needs
  // it. A new member whose type has no operator== would turn this defaulted operator into a
  // deleted one, and Requests could then no longer be compared.
  friend bool operator==(const Hello&, const Hello&) = default;
};
// Without members, two of these are always equal and the operation's name is all there is to say.
// The same goes for the other empty structs below; none of them has a describe specialization or a
// BASE_JSON_EXTERN line, so giving one its first member means adding both.
struct Subscribe {
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct ListBots {
  friend bool operator==(const ListBots&, const ListBots&) = default;
};
// Its params are the new bot's record itself.
struct CreateBot {
  NewBot bot;
  friend bool operator==(const CreateBot&, const CreateBot&) = default;
};
struct SuggestBot {
  std::string description;  // the user's own words on the role wanted
  friend bool operator==(const SuggestBot&, const SuggestBot&) = default;
};
// No starting value is written for agent, so code building one by hand should name it, as in
// Models{kind}. AgentLogin is the same.
struct Models {
  AgentKind agent;
  friend bool operator==(const Models&, const Models&) = default;
};
struct Agents {
  friend bool operator==(const Agents&, const Agents&) = default;
};
struct Search {
  std::string query;
  friend bool operator==(const Search&, const Search&) = default;
};
// The limits on days are not applied by this struct or its description: a 400 sent by a client is
// still 400 in the parsed request, and the code that answers must count it as 365, just as it must
// count 0 as 1.
struct Stats {
  std::uint32_t days = 0;  // 0 counts one day, more than 365 as 365
  friend bool operator==(const Stats&, const Stats&) = default;
};
// First step of a pair: the reply to this holds the keys that DecideRuleSuggestion sends back, so
// a client asks here before it can decide on anything.
struct RuleSuggestions {
  std::string bot;
  friend bool operator==(const RuleSuggestions&, const RuleSuggestions&) = default;
};
struct DecideRuleSuggestion {
  std::string bot;
  std::string key;  // a suggestion's key from a rule_suggestions reply
  // Starts as false, so code that forgets to set it turns the suggestion down instead of accepting
  // it.
  bool accept = false;
  friend bool operator==(const DecideRuleSuggestion&, const DecideRuleSuggestion&) = default;
};
// Connecting is the one operation of the three Vendra ones that names a server. VendraDisconnect
// and VendraStatus have no parameters, so a client cannot pick between several connections with
// them.
struct VendraConnect {
  std::string server;
  std::string token;  // the daemon token Vendra handed out for this Mac
  friend bool operator==(const VendraConnect&, const VendraConnect&) = default;
};
struct VendraDisconnect {
  friend bool operator==(const VendraDisconnect&, const VendraDisconnect&) = default;
};
struct VendraStatus {
  friend bool operator==(const VendraStatus&, const VendraStatus&) = default;
};
struct SetLanguage {
  std::string lang;  // a language code
  friend bool operator==(const SetLanguage&, const SetLanguage&) = default;
};
struct AgentLogin {
  AgentKind agent;
  friend bool operator==(const AgentLogin&, const AgentLogin&) = default;
};
// Carries no id, since the routine does not exist yet. SetRoutineEnabled and DeleteRoutine later
// name it by id alone, without the bot, so an id has to be enough to find a routine across all
// bots.
struct CreateRoutine {
  std::string bot;
  std::string name;
  std::string prompt;  // what the bot is told each time
  tavik_core::orchestration::Schedule schedule;
  std::optional<Condition> condition;  // none: the schedule alone
  friend bool operator==(const CreateRoutine&, const CreateRoutine&) = default;
};
// Names the bot by "id", where most other operations say "bot". The two spellings are part of the
// wire format, so making them alike would break clients. The id stays outside the patch, which
// keeps the question of which bot apart from what to change.
struct UpdateBot {
  std::string id;
  BotPatch patch;
  friend bool operator==(const UpdateBot&, const UpdateBot&) = default;
};
// Reads a thread page by page. The bound is exclusive: a client holding items 41 to 90 sends
// before = 41 and gets only items with seq 40 or less, so nothing comes twice. Sending 42 would
// repeat item 41. A larger limit, say 5000, is still parsed as 5000 here; the cut to 1000 belongs
// to the daemon's answer.
struct Items {
  std::string bot;
  std::optional<std::int64_t> before;  // only items whose seq is below it; none: no bound
  std::uint32_t limit = 0;  // the daemon sends at most 1000
  friend bool operator==(const Items&, const Items&) = default;
};
// Files go by path, not by content, so the request stays small, but the paths must mean something
// on the daemon's machine. As files is a vector and not an optional, it falls outside the rule
// above that null counts as none.
struct Send {
  std::string bot;
  std::string text;
  std::vector<std::string> files;  // left out when empty; paths on this Mac; null is refused
  friend bool operator==(const Send&, const Send&) = default;
};
// Has the same single field as Retry, Check, DeleteBot and others, yet each is its own type. The
// variant tells operations apart by type, and std::get or std::get_if by type needs that type to
// occur exactly once, so equal-looking structs must not be merged or made aliases of each other.
struct Interrupt {
  std::string bot;
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
struct Retry {
  std::string bot;
  friend bool operator==(const Retry&, const Retry&) = default;
};
// Three states in one field: left out or null asks for the present setting, true turns it on,
// false turns it off. Take care when testing it: `if (on)` asks whether a value is there, not
// whether it is true, so it also passes for false. Check has_value() first and then read *on.
// KeepAwake, XPremium and LocalModel work the same way.
struct PhoneChat {
  std::optional<bool> on;  // none: only read the switch
  friend bool operator==(const PhoneChat&, const PhoneChat&) = default;
};
struct KeepAwake {
  std::optional<bool> on;  // none: only read the switch
  friend bool operator==(const KeepAwake&, const KeepAwake&) = default;
};
struct XPremium {
  std::optional<bool> on;  // none: only read the switch
  friend bool operator==(const XPremium&, const XPremium&) = default;
};
// The optional is needed because the empty string already has a meaning. None reads the setting,
// "" clears it and any other text is a server to set, so turning a blank into none before sending
// would make a clear into a plain read.
struct MastodonServer {
  std::optional<std::string> server;  // none: only read; blank: clear
  friend bool operator==(const MastodonServer&, const MastodonServer&) = default;
};
// The two are separate optionals, so a client can send one without the other; a request with only
// remind_hours = 4 has no "expire_hours" member at all. Zero is a value and not the same as none.
struct WaitingTimes {
  std::optional<std::uint32_t> remind_hours;  // left out when none
  std::optional<std::uint32_t> expire_hours;  // left out when none
  friend bool operator==(const WaitingTimes&, const WaitingTimes&) = default;
};
struct DeleteBot {
  std::string bot;
  friend bool operator==(const DeleteBot&, const DeleteBot&) = default;
};
// The two fields narrow the list independently. With bot none and all false it is the pending
// proposals of every bot; with a bot given and all true it is that one bot's actions, pending or
// not. The word all is about an action's state, not about the bots.
struct Actions {
  std::optional<std::string> bot;  // none: every bot's
  bool all = false;  // false: pending proposals only
  friend bool operator==(const Actions&, const Actions&) = default;
};
struct Routines {
  std::optional<std::string> bot;  // none: every bot's
  friend bool operator==(const Routines&, const Routines&) = default;
};
// Sends the wanted state and not a toggle, so the same request sent twice asks for the same
// result, and two clients pressing the switch at once do not undo each other.
struct SetRoutineEnabled {
  std::string id;
  bool enabled = false;
  friend bool operator==(const SetRoutineEnabled&, const SetRoutineEnabled&) = default;
};
struct DeleteRoutine {
  std::string id;
  friend bool operator==(const DeleteRoutine&, const DeleteRoutine&) = default;
};
struct Connections {
  std::string bot;
  friend bool operator==(const Connections&, const Connections&) = default;
};
struct Check {
  std::string bot;
  friend bool operator==(const Check&, const Check&) = default;
};
struct Memories {
  std::string bot;
  friend bool operator==(const Memories&, const Memories&) = default;
};
// Both ends are plain Instants, in contrast to Proof, whose ends are optional: a client has to
// work out the whole span itself and there is no "until now" to fall back on.
struct Summary {
  base::Instant from;
  base::Instant to;
  friend bool operator==(const Summary&, const Summary&) = default;
};
struct PairPhone {
  friend bool operator==(const PairPhone&, const PairPhone&) = default;
};
struct Phones {
  friend bool operator==(const Phones&, const Phones&) = default;
};
struct RemovePhone {
  std::string id;
  friend bool operator==(const RemovePhone&, const RemovePhone&) = default;
};
// Lists cases, while Case below, with its id, asks for a single one. The wire names differ by one
// letter too, "cases" and "case", so mixing up the types compiles only until the fields are used.
struct Cases {
  bool all = false;  // left out: false: open cases only
  friend bool operator==(const Cases&, const Cases&) = default;
};
struct Case {
  std::string id;
  friend bool operator==(const Case&, const Case&) = default;
};
// Takes nothing but a title. Members, notes and a change of status go through UpdateCase
// afterwards, which needs the new case's id.
struct NewCase {
  std::string title;
  friend bool operator==(const NewCase&, const NewCase&) = default;
};
struct ExportCase {
  std::string id;
  friend bool operator==(const ExportCase&, const ExportCase&) = default;
};
// Each optional is a separate change, and several fit in one request, such as a status together
// with a note that explains it. Null means the same as left out, so it cannot be used to clear
// something. One request adds at most one member and removes at most one; bringing in three bots
// takes three requests.
struct UpdateCase {
  std::string id;
  std::optional<CaseStatus> status;
  std::optional<std::string> add_member;  // a bot's id
  std::optional<std::string> remove_member;  // a bot's id
  std::optional<std::string> note;
  friend bool operator==(const UpdateCase&, const UpdateCase&) = default;
};
// One operation reports both arriving and leaving, so a client sends it on each change: true when
// a user is there, false when not.
struct Presence {
  bool active = false;  // a user is at this client
  friend bool operator==(const Presence&, const Presence&) = default;
};
// A blank server picks the public one here, whereas a blank one in MastodonServer clears the
// setting, so the two must not share their handling of empty text. As with the other optional
// switches, enable has to be tested for presence before its value is read.
struct Ntfy {
  std::optional<bool> enable;  // none: change nothing
  std::optional<std::string> server;  // none or blank: the public server
  friend bool operator==(const Ntfy&, const Ntfy&) = default;
};
// The command stays nested in its own "command" member beside "bot", so its fields cannot clash
// with the bot's id.
struct Browser {
  std::string bot;
  BrowserCommand command;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Away {
  base::Instant since;  // when the user left
  friend bool operator==(const Away&, const Away&) = default;
};
// Covers both adding and changing: without an id the text becomes a new memory, with one it is
// meant for the memory of that id. A client that loses the id while editing would therefore add a
// second memory and leave the first as it was.
struct SaveMemory {
  std::string bot;
  std::optional<std::string> id;  // none: a new memory
  std::string text;
  friend bool operator==(const SaveMemory&, const SaveMemory&) = default;
};
// The id is enough, with no bot beside it, although SaveMemory and Memories both take the bot.
struct DeleteMemory {
  std::string id;
  friend bool operator==(const DeleteMemory&, const DeleteMemory&) = default;
};
struct TestInstructions {
  std::string action;  // a proposal to change the bot's instructions
  friend bool operator==(const TestInstructions&, const TestInstructions&) = default;
};
// All four fields are optional, so even empty params can be read, and it is up to the code that
// answers to settle which combinations make sense. A left out "to" stands for the moment of
// answering, so repeating such a request later can cover more.
struct Proof {
  std::optional<std::string> action;
  std::optional<std::string> bot;
  std::optional<base::Instant> from;
  std::optional<base::Instant> to;  // none: now
  friend bool operator==(const Proof&, const Proof&) = default;
};
struct ShadowReport {
  std::string bot;
  friend bool operator==(const ShadowReport&, const ShadowReport&) = default;
};
struct ShadowAdjust {
  std::string bot;
  friend bool operator==(const ShadowAdjust&, const ShadowAdjust&) = default;
};
struct Skills {
  std::string bot;
  friend bool operator==(const Skills&, const Skills&) = default;
};
struct DeleteSkill {
  std::string id;
  friend bool operator==(const DeleteSkill&, const DeleteSkill&) = default;
};
struct TestSkill {
  std::string id;
  friend bool operator==(const TestSkill&, const TestSkill&) = default;
};
// bot and connector together name a connection; there is no separate id for it. The connector is a
// free string and not an enum, so any word passes the parsing, and the code that answers must deal
// with one it does not know.
struct Connect {
  std::string bot;
  std::string connector;  // a service's word, such as "gmail"
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
  std::string bot;
  std::string connector;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
// Repeats the pair from Connect and adds a token, so a connection made by pasting one is named,
// and ended through Disconnect, by the same bot and connector.
struct ConnectToken {
  std::string bot;
  std::string connector;
  std::string token;  // what the user pasted
  friend bool operator==(const ConnectToken&, const ConnectToken&) = default;
};
// Settles one proposal. approve starts as false, so a Decide whose answer was never filled in does
// not approve. Because null reads as none for an optional, a text with "payload": null means the
// arguments as proposed and cannot stand for arguments edited to null; an edited empty object {}
// is a value and does replace them.
struct Decide {
  std::string action;
  bool approve = false;
  std::optional<base::json::Value> payload;  // edited arguments; none: as proposed
  std::optional<base::Instant> at;  // left out when none; carry it out then
  std::optional<DecidedVia> via;  // left out when none
  friend bool operator==(const Decide&, const Decide&) = default;
};
struct RejectReason {
  std::string action;
  // The full name is needed: inside this struct plain RejectReason means the struct itself, and a
  // type cannot hold a member of its own type.
  orbrand_ipc::RejectReason reason;
  friend bool operator==(const RejectReason&, const RejectReason&) = default;
};
struct Undo {
  std::string action;
  friend bool operator==(const Undo&, const Undo&) = default;
};
struct Explain {
  std::string action;
  friend bool operator==(const Explain&, const Explain&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
// The pack travels as one string, so its JSON is not looked at while the request is read. A broken
// pack still arrives as a well-formed request, and the error comes only when the text itself is
// parsed. ImportBot differs here.
struct InstallPack {
  std::string pack;  // the pack file's whole text
  // True in two places, here for code that builds the struct and in the describe below for JSON
  // without the member. Change them together, or a client in C++ and one writing JSON by hand
  // would get different results from leaving it out.
  bool rehearsal = true;  // left out: true
  friend bool operator==(const InstallPack&, const InstallPack&) = default;
};
struct Packs {
  friend bool operator==(const Packs&, const Packs&) = default;
};
struct RemovePack {
  std::string id;
  friend bool operator==(const RemovePack&, const RemovePack&) = default;
};
struct CheckPacks {
  friend bool operator==(const CheckPacks&, const CheckPacks&) = default;
};
struct UpdatePack {
  std::string id;
  friend bool operator==(const UpdatePack&, const UpdatePack&) = default;
};
struct ClaudeToken {
  std::string token;  // the pasted text holding the token
  friend bool operator==(const ClaudeToken&, const ClaudeToken&) = default;
};
struct LocalModel {
  std::optional<bool> on;  // none: only read the switch
  friend bool operator==(const LocalModel&, const LocalModel&) = default;
};
// Holds a whole policy and not a patch, unlike UpdateBot: whatever the sender leaves at its
// starting value counts as part of the rules being previewed.
struct PreviewRules {
  std::string bot;
  orbrand_policy::Policy policy;
  friend bool operator==(const PreviewRules&, const PreviewRules&) = default;
};
// bot and seq together point at the item to decide on, where DecideRuleSuggestion uses a key. keep
// starts as false, so it has to be set on purpose to hold on to what was learned.
struct DecideLearned {
  std::string bot;
  std::int64_t seq = 0;  // the learned suggestion's item in the thread
  bool keep = false;
  friend bool operator==(const DecideLearned&, const DecideLearned&) = default;
};
struct ExportBot {
  std::string bot;
  friend bool operator==(const ExportBot&, const ExportBot&) = default;
};
// The recipe is parsed as part of the request, so a malformed one makes the whole request
// unreadable, in contrast to InstallPack, whose text is checked later.
struct ImportBot {
  orbrand_ipc::recipe::Recipe recipe;
  bool rehearsal = true;  // left out: true
  friend bool operator==(const ImportBot&, const ImportBot&) = default;
};
// Runs with the bot's own settings unless told otherwise, each override on its own: a model given
// and instructions none tries another model on unchanged instructions. An empty string is not
// none, so a client with an empty input field should leave the member out, or it asks for empty
// instructions.
struct Replay {
  std::string of;  // a proposal's or a run's id
  std::optional<std::string> instructions;  // none: the bot's own
  std::optional<std::string> model;  // none: the bot's own
  friend bool operator==(const Replay&, const Replay&) = default;
};

}  // namespace request

// One operation with its parameters; `Request::DeleteBot` names the parameters of "delete_bot".
using RequestVariant = std::variant<
    request::Hello,
    request::Subscribe,
    request::ListBots,
    request::CreateBot,
    request::SuggestBot,
    request::Models,
    request::Agents,
    request::Search,
    request::Stats,
    request::RuleSuggestions,
    request::DecideRuleSuggestion,
    request::VendraConnect,
    request::VendraDisconnect,
    request::VendraStatus,
    request::SetLanguage,
    request::AgentLogin,
    request::CreateRoutine,
    request::UpdateBot,
    request::Items,
    request::Send,
    request::Interrupt,
    request::Retry,
    request::PhoneChat,
    request::KeepAwake,
    request::XPremium,
    request::MastodonServer,
    request::WaitingTimes,
    request::DeleteBot,
    request::Actions,
    request::Routines,
    request::SetRoutineEnabled,
    request::DeleteRoutine,
    request::Connections,
    request::Check,
    request::Memories,
    request::Summary,
    request::PairPhone,
    request::Phones,
    request::RemovePhone,
    request::Cases,
    request::Case,
    request::NewCase,
    request::ExportCase,
    request::UpdateCase,
    request::Presence,
    request::Ntfy,
    request::Browser,
    request::Away,
    request::SaveMemory,
    request::DeleteMemory,
    request::TestInstructions,
    request::Proof,
    request::ShadowReport,
    request::ShadowAdjust,
    request::Skills,
    request::DeleteSkill,
    request::TestSkill,
    request::Connect,
    request::Disconnect,
    request::ConnectToken,
    request::Decide,
    request::RejectReason,
    request::Undo,
    request::Explain,
    request::Status,
    request::InstallPack,
    request::Packs,
    request::RemovePack,
    request::CheckPacks,
    request::UpdatePack,
    request::ClaudeToken,
    request::LocalModel,
    request::PreviewRules,
    request::DecideLearned,
    request::ExportBot,
    request::ImportBot,
    request::Replay>;

// Deriving from the variant, instead of naming it by an alias, makes room for the nested names,
// method() and functions defined elsewhere. The two using lines bring in the variant's converting
// constructor and assignment, so Request r = Request::Undo{"a1"}; works and picks the alternative
// by type. Hello comes first among the alternatives, and the first is what a std::variant holds
// when it is default constructed.
struct Request : RequestVariant {
  using RequestVariant::RequestVariant;
  using RequestVariant::operator=;

  // Made, copied, moved and destroyed in protocol_request_values.cpp: every file holding
  // one would otherwise compile that code for all 77 kinds again.
  Request();
  // All of these go together. Declaring a copy constructor removes the implicit default one, which
  // is why Request() is listed too, and declaring a move operation alone would delete the copies.
  // The using line above does not help, because a base's default, copy and move constructors are
  // not inherited as such.
  Request(const Request&);
  // noexcept matters to containers: a std::vector<Request> that grows moves its elements only when
  // this cannot throw and otherwise copies them, with all their strings and policies.
  Request(Request&&) noexcept;
  Request& operator=(const Request&);
  Request& operator=(Request&&) noexcept;
  // Not virtual, and neither is the variant's, so a Request must not be deleted through a
  // RequestVariant pointer.
  ~Request();

  using Hello = request::Hello;
  using Subscribe = request::Subscribe;
  using ListBots = request::ListBots;
  using CreateBot = request::CreateBot;
  using SuggestBot = request::SuggestBot;
  using Models = request::Models;
  using Agents = request::Agents;
  using Search = request::Search;
  using Stats = request::Stats;
  using RuleSuggestions = request::RuleSuggestions;
  using DecideRuleSuggestion = request::DecideRuleSuggestion;
  using VendraConnect = request::VendraConnect;
  using VendraDisconnect = request::VendraDisconnect;
  using VendraStatus = request::VendraStatus;
  using SetLanguage = request::SetLanguage;
  using AgentLogin = request::AgentLogin;
  using CreateRoutine = request::CreateRoutine;
  using UpdateBot = request::UpdateBot;
  using Items = request::Items;
  using Send = request::Send;
  using Interrupt = request::Interrupt;
  using Retry = request::Retry;
  using PhoneChat = request::PhoneChat;
  using KeepAwake = request::KeepAwake;
  using XPremium = request::XPremium;
  using MastodonServer = request::MastodonServer;
  using WaitingTimes = request::WaitingTimes;
  using DeleteBot = request::DeleteBot;
  using Actions = request::Actions;
  using Routines = request::Routines;
  using SetRoutineEnabled = request::SetRoutineEnabled;
  using DeleteRoutine = request::DeleteRoutine;
  using Connections = request::Connections;
  using Check = request::Check;
  using Memories = request::Memories;
  using Summary = request::Summary;
  using PairPhone = request::PairPhone;
  using Phones = request::Phones;
  using RemovePhone = request::RemovePhone;
  using Cases = request::Cases;
  using Case = request::Case;
  using NewCase = request::NewCase;
  using ExportCase = request::ExportCase;
  using UpdateCase = request::UpdateCase;
  using Presence = request::Presence;
  using Ntfy = request::Ntfy;
  using Browser = request::Browser;
  using Away = request::Away;
  using SaveMemory = request::SaveMemory;
  using DeleteMemory = request::DeleteMemory;
  using TestInstructions = request::TestInstructions;
  using Proof = request::Proof;
  using ShadowReport = request::ShadowReport;
  using ShadowAdjust = request::ShadowAdjust;
  using Skills = request::Skills;
  using DeleteSkill = request::DeleteSkill;
  using TestSkill = request::TestSkill;
  using Connect = request::Connect;
  using Disconnect = request::Disconnect;
  using ConnectToken = request::ConnectToken;
  using Decide = request::Decide;
  using RejectReason = request::RejectReason;
  using Undo = request::Undo;
  using Explain = request::Explain;
  using Status = request::Status;
  using InstallPack = request::InstallPack;
  using Packs = request::Packs;
  using RemovePack = request::RemovePack;
  using CheckPacks = request::CheckPacks;
  using UpdatePack = request::UpdatePack;
  using ClaudeToken = request::ClaudeToken;
  using LocalModel = request::LocalModel;
  using PreviewRules = request::PreviewRules;
  using DecideLearned = request::DecideLearned;
  using ExportBot = request::ExportBot;
  using ImportBot = request::ImportBot;
  using Replay = request::Replay;

  // The operation's wire name, such as "delete_bot".
  std::string_view method() const noexcept;

  // Compares the variant base, as Request has no members of its own: two are equal when they hold
  // the same operation and equal parameters. An Interrupt and a Retry for the same bot differ,
  // though their fields match.
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace orbrand_ipc

// These specializations stand outside the namespaces with full names, as a specialization must sit
// in a namespace enclosing its template. Each has to come before the first use that would
// instantiate the general template for its type, so they precede the describe of Request and the
// BASE_JSON_EXTERN lines.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Hello> = base::json::record(
    "Hello",
    base::json::field("version", &orbrand_ipc::request::Hello::version));
// A newtype has no member of its own in the text: the params of "create_bot" are the fields of
// NewBot directly, with no "bot" around them. Switching to record, say to add a second field,
// would move them one level down and change the format for every client.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::CreateBot> = base::json::newtype(&orbrand_ipc::request::CreateBot::bot);
// The first string is the struct's name and not the operation's; the wire says "suggest_bot",
// which comes from the list at Request. The field strings, however, are the wire names, so
// renaming a C++ member must leave its string alone.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::SuggestBot> = base::json::record(
    "SuggestBot",
    base::json::field("description", &orbrand_ipc::request::SuggestBot::description));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Models> = base::json::record(
    "Models",
    base::json::field("agent", &orbrand_ipc::request::Models::agent));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Search> = base::json::record(
    "Search",
    base::json::field("query", &orbrand_ipc::request::Search::query));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Stats> = base::json::record(
    "Stats",
    base::json::field("days", &orbrand_ipc::request::Stats::days));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::RuleSuggestions> = base::json::record(
    "RuleSuggestions",
    base::json::field("bot", &orbrand_ipc::request::RuleSuggestions::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DecideRuleSuggestion> = base::json::record(
    "DecideRuleSuggestion",
    base::json::field("bot", &orbrand_ipc::request::DecideRuleSuggestion::bot),
    base::json::field("key", &orbrand_ipc::request::DecideRuleSuggestion::key),
    base::json::field("accept", &orbrand_ipc::request::DecideRuleSuggestion::accept));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::VendraConnect> = base::json::record(
    "VendraConnect",
    base::json::field("server", &orbrand_ipc::request::VendraConnect::server),
    base::json::field("token", &orbrand_ipc::request::VendraConnect::token));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::SetLanguage> = base::json::record(
    "SetLanguage",
    base::json::field("lang", &orbrand_ipc::request::SetLanguage::lang));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::AgentLogin> = base::json::record(
    "AgentLogin",
    base::json::field("agent", &orbrand_ipc::request::AgentLogin::agent));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::CreateRoutine> = base::json::record(
    "CreateRoutine",
    base::json::field("bot", &orbrand_ipc::request::CreateRoutine::bot),
    base::json::field("name", &orbrand_ipc::request::CreateRoutine::name),
    base::json::field("prompt", &orbrand_ipc::request::CreateRoutine::prompt),
    base::json::field("schedule", &orbrand_ipc::request::CreateRoutine::schedule),
    base::json::field("condition", &orbrand_ipc::request::CreateRoutine::condition));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::UpdateBot> = base::json::record(
    "UpdateBot",
    base::json::field("id", &orbrand_ipc::request::UpdateBot::id),
    base::json::field("patch", &orbrand_ipc::request::UpdateBot::patch));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Items> = base::json::record(
    "Items",
    base::json::field("bot", &orbrand_ipc::request::Items::bot),
    base::json::field("before", &orbrand_ipc::request::Items::before),
    base::json::field("limit", &orbrand_ipc::request::Items::limit));
// With no files the member is not written at all, giving {"bot":"b1","text":"hi"}, and such a text
// reads back as an empty list, so a Send survives the round trip unchanged.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Send> = base::json::record(
    "Send",
    base::json::field("bot", &orbrand_ipc::request::Send::bot),
    base::json::field("text", &orbrand_ipc::request::Send::text),
    base::json::field("files", &orbrand_ipc::request::Send::files, base::json::omit_when_empty));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Interrupt> = base::json::record(
    "Interrupt",
    base::json::field("bot", &orbrand_ipc::request::Interrupt::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Retry> = base::json::record(
    "Retry",
    base::json::field("bot", &orbrand_ipc::request::Retry::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::PhoneChat> = base::json::record(
    "PhoneChat",
    base::json::field("on", &orbrand_ipc::request::PhoneChat::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::KeepAwake> = base::json::record(
    "KeepAwake",
    base::json::field("on", &orbrand_ipc::request::KeepAwake::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::XPremium> = base::json::record(
    "XPremium",
    base::json::field("on", &orbrand_ipc::request::XPremium::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::MastodonServer> = base::json::record(
    "MastodonServer",
    base::json::field("server", &orbrand_ipc::request::MastodonServer::server));
// Both fields carry omit_when_absent, so a request that sets neither is written as an empty
// object. The other optionals in this header mostly go without the option, and it only affects
// writing a none; a value is written either way.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::WaitingTimes> = base::json::record(
    "WaitingTimes",
    base::json::field("remind_hours", &orbrand_ipc::request::WaitingTimes::remind_hours, base::json::omit_when_absent),
    base::json::field("expire_hours", &orbrand_ipc::request::WaitingTimes::expire_hours, base::json::omit_when_absent));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DeleteBot> = base::json::record(
    "DeleteBot",
    base::json::field("bot", &orbrand_ipc::request::DeleteBot::bot));
// all has no default option here, in contrast to the same-named field of Cases, so a client should
// always send it.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Actions> = base::json::record(
    "Actions",
    base::json::field("bot", &orbrand_ipc::request::Actions::bot),
    base::json::field("all", &orbrand_ipc::request::Actions::all));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Routines> = base::json::record(
    "Routines",
    base::json::field("bot", &orbrand_ipc::request::Routines::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::SetRoutineEnabled> = base::json::record(
    "SetRoutineEnabled",
    base::json::field("id", &orbrand_ipc::request::SetRoutineEnabled::id),
    base::json::field("enabled", &orbrand_ipc::request::SetRoutineEnabled::enabled));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DeleteRoutine> = base::json::record(
    "DeleteRoutine",
    base::json::field("id", &orbrand_ipc::request::DeleteRoutine::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Connections> = base::json::record(
    "Connections",
    base::json::field("bot", &orbrand_ipc::request::Connections::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Check> = base::json::record(
    "Check",
    base::json::field("bot", &orbrand_ipc::request::Check::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Memories> = base::json::record(
    "Memories",
    base::json::field("bot", &orbrand_ipc::request::Memories::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Summary> = base::json::record(
    "Summary",
    base::json::field("from", &orbrand_ipc::request::Summary::from),
    base::json::field("to", &orbrand_ipc::request::Summary::to));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::RemovePhone> = base::json::record(
    "RemovePhone",
    base::json::field("id", &orbrand_ipc::request::RemovePhone::id));
// Lets a client send params without "all" and get the open cases only, the same answer as with
// false.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Cases> = base::json::record(
    "Cases",
    base::json::field("all", &orbrand_ipc::request::Cases::all, base::json::default_when_missing));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Case> = base::json::record(
    "Case",
    base::json::field("id", &orbrand_ipc::request::Case::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::NewCase> = base::json::record(
    "NewCase",
    base::json::field("title", &orbrand_ipc::request::NewCase::title));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ExportCase> = base::json::record(
    "ExportCase",
    base::json::field("id", &orbrand_ipc::request::ExportCase::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::UpdateCase> = base::json::record(
    "UpdateCase",
    base::json::field("id", &orbrand_ipc::request::UpdateCase::id),
    base::json::field("status", &orbrand_ipc::request::UpdateCase::status),
    base::json::field("add_member", &orbrand_ipc::request::UpdateCase::add_member),
    base::json::field("remove_member", &orbrand_ipc::request::UpdateCase::remove_member),
    base::json::field("note", &orbrand_ipc::request::UpdateCase::note));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Presence> = base::json::record(
    "Presence",
    base::json::field("active", &orbrand_ipc::request::Presence::active));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Ntfy> = base::json::record(
    "Ntfy",
    base::json::field("enable", &orbrand_ipc::request::Ntfy::enable),
    base::json::field("server", &orbrand_ipc::request::Ntfy::server));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Browser> = base::json::record(
    "Browser",
    base::json::field("bot", &orbrand_ipc::request::Browser::bot),
    base::json::field("command", &orbrand_ipc::request::Browser::command));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Away> = base::json::record(
    "Away",
    base::json::field("since", &orbrand_ipc::request::Away::since));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::SaveMemory> = base::json::record(
    "SaveMemory",
    base::json::field("bot", &orbrand_ipc::request::SaveMemory::bot),
    base::json::field("id", &orbrand_ipc::request::SaveMemory::id),
    base::json::field("text", &orbrand_ipc::request::SaveMemory::text));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DeleteMemory> = base::json::record(
    "DeleteMemory",
    base::json::field("id", &orbrand_ipc::request::DeleteMemory::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::TestInstructions> = base::json::record(
    "TestInstructions",
    base::json::field("action", &orbrand_ipc::request::TestInstructions::action));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Proof> = base::json::record(
    "Proof",
    base::json::field("action", &orbrand_ipc::request::Proof::action),
    base::json::field("bot", &orbrand_ipc::request::Proof::bot),
    base::json::field("from", &orbrand_ipc::request::Proof::from),
    base::json::field("to", &orbrand_ipc::request::Proof::to));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ShadowReport> = base::json::record(
    "ShadowReport",
    base::json::field("bot", &orbrand_ipc::request::ShadowReport::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ShadowAdjust> = base::json::record(
    "ShadowAdjust",
    base::json::field("bot", &orbrand_ipc::request::ShadowAdjust::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Skills> = base::json::record(
    "Skills",
    base::json::field("bot", &orbrand_ipc::request::Skills::bot));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DeleteSkill> = base::json::record(
    "DeleteSkill",
    base::json::field("id", &orbrand_ipc::request::DeleteSkill::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::TestSkill> = base::json::record(
    "TestSkill",
    base::json::field("id", &orbrand_ipc::request::TestSkill::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Connect> = base::json::record(
    "Connect",
    base::json::field("bot", &orbrand_ipc::request::Connect::bot),
    base::json::field("connector", &orbrand_ipc::request::Connect::connector));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Disconnect> = base::json::record(
    "Disconnect",
    base::json::field("bot", &orbrand_ipc::request::Disconnect::bot),
    base::json::field("connector", &orbrand_ipc::request::Disconnect::connector));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ConnectToken> = base::json::record(
    "ConnectToken",
    base::json::field("bot", &orbrand_ipc::request::ConnectToken::bot),
    base::json::field("connector", &orbrand_ipc::request::ConnectToken::connector),
    base::json::field("token", &orbrand_ipc::request::ConnectToken::token));
// Only at and via are left out when none; payload is not marked so. Keep that difference when
// adding a field, since the written text is what the other side sees.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Decide> = base::json::record(
    "Decide",
    base::json::field("action", &orbrand_ipc::request::Decide::action),
    base::json::field("approve", &orbrand_ipc::request::Decide::approve),
    base::json::field("payload", &orbrand_ipc::request::Decide::payload),
    base::json::field("at", &orbrand_ipc::request::Decide::at, base::json::omit_when_absent),
    base::json::field("via", &orbrand_ipc::request::Decide::via, base::json::omit_when_absent));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::RejectReason> = base::json::record(
    "RejectReason",
    base::json::field("action", &orbrand_ipc::request::RejectReason::action),
    base::json::field("reason", &orbrand_ipc::request::RejectReason::reason));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Undo> = base::json::record(
    "Undo",
    base::json::field("action", &orbrand_ipc::request::Undo::action));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Explain> = base::json::record(
    "Explain",
    base::json::field("action", &orbrand_ipc::request::Explain::action));
// default_to(true) and not default_when_missing, because a missing rehearsal has to become true
// while a bool's plain default is false. With the other option, leaving the member out would
// install for real.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::InstallPack> = base::json::record(
    "InstallPack",
    base::json::field("pack", &orbrand_ipc::request::InstallPack::pack),
    base::json::field("rehearsal", &orbrand_ipc::request::InstallPack::rehearsal, base::json::default_to(true)));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::RemovePack> = base::json::record(
    "RemovePack",
    base::json::field("id", &orbrand_ipc::request::RemovePack::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::UpdatePack> = base::json::record(
    "UpdatePack",
    base::json::field("id", &orbrand_ipc::request::UpdatePack::id));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ClaudeToken> = base::json::record(
    "ClaudeToken",
    base::json::field("token", &orbrand_ipc::request::ClaudeToken::token));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::LocalModel> = base::json::record(
    "LocalModel",
    base::json::field("on", &orbrand_ipc::request::LocalModel::on));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::PreviewRules> = base::json::record(
    "PreviewRules",
    base::json::field("bot", &orbrand_ipc::request::PreviewRules::bot),
    base::json::field("policy", &orbrand_ipc::request::PreviewRules::policy));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::DecideLearned> = base::json::record(
    "DecideLearned",
    base::json::field("bot", &orbrand_ipc::request::DecideLearned::bot),
    base::json::field("seq", &orbrand_ipc::request::DecideLearned::seq),
    base::json::field("keep", &orbrand_ipc::request::DecideLearned::keep));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ExportBot> = base::json::record(
    "ExportBot",
    base::json::field("bot", &orbrand_ipc::request::ExportBot::bot));
// The same default as for InstallPack and for the same reason: an import is carried out for real
// only when the client writes "rehearsal": false.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::ImportBot> = base::json::record(
    "ImportBot",
    base::json::field("recipe", &orbrand_ipc::request::ImportBot::recipe),
    base::json::field("rehearsal", &orbrand_ipc::request::ImportBot::rehearsal, base::json::default_to(true)));
template <>
inline constexpr auto base::json::describe<orbrand_ipc::request::Replay> = base::json::record(
    "Replay",
    base::json::field("of", &orbrand_ipc::request::Replay::of),
    base::json::field("instructions", &orbrand_ipc::request::Replay::instructions),
    base::json::field("model", &orbrand_ipc::request::Replay::model));

// The names carry no types, so they match the alternatives of RequestVariant purely by position:
// "hello" is the first of both lists and "replay" the 77th. A new operation goes in at the same
// place in both. Swapping two names can go unnoticed by the compiler: "undo" and "explain" both
// take just an action, so after a swap a client asking for an explanation would have the action
// undone. A written request looks like {"method":"delete_bot","params":{"bot":"b1"}}.
template <>
inline constexpr auto base::json::describe<orbrand_ipc::Request> = base::json::adjacently_tagged<orbrand_ipc::Request>(
    "Request", "method", "params",
    "hello", "subscribe", "list_bots", "create_bot", "suggest_bot", "models", "agents", "search", "stats",
    "rule_suggestions", "decide_rule_suggestion", "vendra_connect", "vendra_disconnect", "vendra_status",
    "set_language", "agent_login", "create_routine", "update_bot", "items", "send", "interrupt", "retry",
    "phone_chat", "keep_awake", "x_premium", "mastodon_server", "waiting_times", "delete_bot", "actions",
    "routines", "set_routine_enabled", "delete_routine", "connections", "check", "memories", "summary",
    "pair_phone", "phones", "remove_phone", "cases", "case", "new_case", "export_case", "update_case", "presence",
    "ntfy", "browser", "away", "save_memory", "delete_memory", "test_instructions", "proof", "shadow_report",
    "shadow_adjust", "skills", "delete_skill", "test_skill", "connect", "disconnect", "connect_token", "decide",
    "reject_reason", "undo", "explain", "status", "install_pack", "packs", "remove_pack", "check_packs",
    "update_pack", "claude_token", "local_model", "preview_rules", "decide_learned", "export_bot", "import_bot",
    "replay")
    .without_array_form();

// The parameters of each operation are read and written in protocol_request_params.cpp, once.
BASE_JSON_EXTERN(orbrand_ipc::request::Hello);
// One line for each type with a describe above, 67 in all; the ten operations without parameters
// make up the rest of the 77. A new struct with fields needs its line here and its counterpart in
// protocol_request_params.cpp, so that files including this header use that one copy of the
// reading and writing code.
BASE_JSON_EXTERN(orbrand_ipc::request::CreateBot);
BASE_JSON_EXTERN(orbrand_ipc::request::SuggestBot);
BASE_JSON_EXTERN(orbrand_ipc::request::Models);
BASE_JSON_EXTERN(orbrand_ipc::request::Search);
BASE_JSON_EXTERN(orbrand_ipc::request::Stats);
BASE_JSON_EXTERN(orbrand_ipc::request::RuleSuggestions);
BASE_JSON_EXTERN(orbrand_ipc::request::DecideRuleSuggestion);
BASE_JSON_EXTERN(orbrand_ipc::request::VendraConnect);
BASE_JSON_EXTERN(orbrand_ipc::request::SetLanguage);
BASE_JSON_EXTERN(orbrand_ipc::request::AgentLogin);
BASE_JSON_EXTERN(orbrand_ipc::request::CreateRoutine);
BASE_JSON_EXTERN(orbrand_ipc::request::UpdateBot);
BASE_JSON_EXTERN(orbrand_ipc::request::Items);
BASE_JSON_EXTERN(orbrand_ipc::request::Send);
BASE_JSON_EXTERN(orbrand_ipc::request::Interrupt);
BASE_JSON_EXTERN(orbrand_ipc::request::Retry);
BASE_JSON_EXTERN(orbrand_ipc::request::PhoneChat);
BASE_JSON_EXTERN(orbrand_ipc::request::KeepAwake);
BASE_JSON_EXTERN(orbrand_ipc::request::XPremium);
BASE_JSON_EXTERN(orbrand_ipc::request::MastodonServer);
BASE_JSON_EXTERN(orbrand_ipc::request::WaitingTimes);
BASE_JSON_EXTERN(orbrand_ipc::request::DeleteBot);
BASE_JSON_EXTERN(orbrand_ipc::request::Actions);
BASE_JSON_EXTERN(orbrand_ipc::request::Routines);
BASE_JSON_EXTERN(orbrand_ipc::request::SetRoutineEnabled);
BASE_JSON_EXTERN(orbrand_ipc::request::DeleteRoutine);
BASE_JSON_EXTERN(orbrand_ipc::request::Connections);
BASE_JSON_EXTERN(orbrand_ipc::request::Check);
BASE_JSON_EXTERN(orbrand_ipc::request::Memories);
BASE_JSON_EXTERN(orbrand_ipc::request::Summary);
BASE_JSON_EXTERN(orbrand_ipc::request::RemovePhone);
BASE_JSON_EXTERN(orbrand_ipc::request::Cases);
BASE_JSON_EXTERN(orbrand_ipc::request::Case);
BASE_JSON_EXTERN(orbrand_ipc::request::NewCase);
BASE_JSON_EXTERN(orbrand_ipc::request::ExportCase);
BASE_JSON_EXTERN(orbrand_ipc::request::UpdateCase);
BASE_JSON_EXTERN(orbrand_ipc::request::Presence);
BASE_JSON_EXTERN(orbrand_ipc::request::Ntfy);
BASE_JSON_EXTERN(orbrand_ipc::request::Browser);
BASE_JSON_EXTERN(orbrand_ipc::request::Away);
BASE_JSON_EXTERN(orbrand_ipc::request::SaveMemory);
BASE_JSON_EXTERN(orbrand_ipc::request::DeleteMemory);
BASE_JSON_EXTERN(orbrand_ipc::request::TestInstructions);
BASE_JSON_EXTERN(orbrand_ipc::request::Proof);
BASE_JSON_EXTERN(orbrand_ipc::request::ShadowReport);
BASE_JSON_EXTERN(orbrand_ipc::request::ShadowAdjust);
BASE_JSON_EXTERN(orbrand_ipc::request::Skills);
BASE_JSON_EXTERN(orbrand_ipc::request::DeleteSkill);
BASE_JSON_EXTERN(orbrand_ipc::request::TestSkill);
BASE_JSON_EXTERN(orbrand_ipc::request::Connect);
BASE_JSON_EXTERN(orbrand_ipc::request::Disconnect);
BASE_JSON_EXTERN(orbrand_ipc::request::ConnectToken);
BASE_JSON_EXTERN(orbrand_ipc::request::Decide);
BASE_JSON_EXTERN(orbrand_ipc::request::RejectReason);
BASE_JSON_EXTERN(orbrand_ipc::request::Undo);
BASE_JSON_EXTERN(orbrand_ipc::request::Explain);
BASE_JSON_EXTERN(orbrand_ipc::request::InstallPack);
BASE_JSON_EXTERN(orbrand_ipc::request::RemovePack);
BASE_JSON_EXTERN(orbrand_ipc::request::UpdatePack);
BASE_JSON_EXTERN(orbrand_ipc::request::ClaudeToken);
BASE_JSON_EXTERN(orbrand_ipc::request::LocalModel);
BASE_JSON_EXTERN(orbrand_ipc::request::PreviewRules);
BASE_JSON_EXTERN(orbrand_ipc::request::DecideLearned);
BASE_JSON_EXTERN(orbrand_ipc::request::ExportBot);
BASE_JSON_EXTERN(orbrand_ipc::request::ImportBot);
BASE_JSON_EXTERN(orbrand_ipc::request::Replay);
